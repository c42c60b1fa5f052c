// The example host's image readers, called in the test's own process:
// each file decoded as the host decodes it, its gray values and size, or
// the sentence that refuses it; and the sample's gray pixels, whole or as
// a block, to make fixtures from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "example/files.h"

extern "C" {
#include "../examples/images/readers.h"
}

namespace examplereaders {

using examplefiles::Pixels;

// What the host makes of an image file: its read code (0, -1, or
// READ_ASK_DEVICE), the sentence that refuses it, its size and gray values.
struct Read {
  int rc = -1;
  std::string why;
  uint32_t w = 0, h = 0;
  std::vector<float> px;
};

// The room every device holds, or a device's of `pixels` pixels.
inline Room everyDevice() { return room_of_every_device(); }
inline Room deviceOf(uint64_t pixels) { return Room{pixels, 1}; }

inline Read decode(const std::string& path, const Room& room = everyDevice()) {
  Image im{nullptr, 0, 0};
  char why[WHY_LEN] = "";
  Read r;
  r.rc = decode_image(path.c_str(), &room, &im, why);
  r.why = why;
  r.w = im.w;
  r.h = im.h;
  if (im.px != nullptr) r.px.assign(im.px, im.px + size_t(im.w) * im.h);
  free(im.px);
  return r;
}

// Expects the file read, w x h, as the gray values `want` (the caller
// names the case with SCOPED_TRACE).
inline void expectReads(const std::string& path, uint32_t w, uint32_t h, const std::vector<float>& want) {
  const Read r = decode(path);
  ASSERT_EQ(r.rc, 0) << r.why;
  EXPECT_EQ(r.w, w);
  EXPECT_EQ(r.h, h);
  EXPECT_EQ(r.px, want);
}

// Expects the file refused with the code `rc` and a sentence that holds
// `says` (the caller names the case with SCOPED_TRACE).
inline void expectRefused(const std::string& path, int rc, const std::string& says, const Room& room = everyDevice()) {
  const Read r = decode(path, room);
  EXPECT_EQ(r.rc, rc) << r.why;
  EXPECT_NE(r.why.find(says), std::string::npos) << r.why;
  EXPECT_TRUE(r.px.empty());
}

// A file's size in bytes.
inline size_t sizeOf(const std::string& path) { return testsupport::readFile(path).size(); }

// A refusal of a table: a fixture of the pixels (the table's own when not
// given) written with the options, then damaged when `damage` is set, and
// the code it is read with and words its sentence holds.
template <class Options>
struct Refusal {
  const char* name;
  Options o;
  std::function<void(const std::string& path)> damage;
  int rc;
  std::string says;
  std::optional<Pixels> p = std::nullopt;
  Room room = everyDevice();
};

// The gray values the host gives 8-bit samples (1 channel, or the first
// three of 3 or 4), computed here as the host documents it.
inline std::vector<float> grayOf(const Pixels& p) {
  std::vector<float> out;
  const double top = p.depth == 16 ? 65535.0 : 255.0;
  for (size_t i = 0; i < size_t(p.w) * p.h; ++i) {
    const uint16_t* s = &p.v[i * p.channels];
    const double r = s[0], g = p.channels >= 3 ? s[1] : s[0], b = p.channels >= 3 ? s[2] : s[0];
    out.push_back(float((0.299 * r + 0.587 * g + 0.114 * b) / top));
  }
  return out;
}

// The sample's gray pixels (the fixed image unless `moving`), and a w x h
// block of them whose top-left pixel is (x0, y0): a small, non-square
// picture with structure, in which a turned or mirrored reading shows.
inline Pixels sample(bool moving = false) {
  return examplefiles::readGray8(std::string(TVK_SAMPLE_DIR) + (moving ? "/moving.png" : "/fixed.png"));
}
inline Pixels sampleBlock(uint32_t w = 40, uint32_t h = 24, uint32_t x0 = 120, uint32_t y0 = 100) {
  const Pixels p = sample();
  Pixels out{w, h, 1, 8, {}};
  for (uint32_t y = y0; y < y0 + h; ++y)
    for (uint32_t x = x0; x < x0 + w; ++x) out.v.push_back(p.v[size_t(y) * p.w + x]);
  return out;
}

// The pixels a file stores when it says it is shown `shown` (the Exif
// numbering) and shows shown_pixels: those turned back. Quarter turns
// undo each other; every other orientation undoes itself.
inline Pixels storedFor(const Pixels& shown_pixels, int shown) {
  static const int kInverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  const Pixels& s = shown_pixels;
  const int inv = kInverse[shown];
  const bool swaps = inv >= 5;
  Pixels out{swaps ? s.h : s.w, swaps ? s.w : s.h, s.channels, s.depth, {}};
  out.v.resize(s.v.size());
  for (uint32_t y = 0; y < out.h; ++y)
    for (uint32_t x = 0; x < out.w; ++x) {
      uint32_t sx = x, sy = y;
      switch (inv) {
        case 2: sx = s.w - 1 - x; break;
        case 3: sx = s.w - 1 - x, sy = s.h - 1 - y; break;
        case 4: sy = s.h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = s.h - 1 - x; break;
        case 7: sx = s.w - 1 - y, sy = s.h - 1 - x; break;
        case 8: sx = s.w - 1 - y, sy = x; break;
      }
      for (uint32_t c = 0; c < s.channels; ++c)
        out.v[(size_t(y) * out.w + x) * s.channels + c] = s.v[(size_t(sy) * s.w + sx) * s.channels + c];
    }
  return out;
}

}  // namespace examplereaders
