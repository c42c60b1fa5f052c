// PSD and Radiance HDR files for the example host's tests, written byte by
// byte so that every header field and coding the readers meet can be set:
// PSD big-endian, raw or PackBits (runs and literals), with any version,
// channel count, depth, colour mode, compression code and section lengths;
// HDR with any first line, header lines, resolution line (one of the eight
// scanline orders) and coding per scanline (run-length by component, flat,
// flat with old-style runs of repeated pixels).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "example/files.h"

namespace layouts {

using examplefiles::Pixels;

// ---- PSD ----

struct PsdOptions {
  uint16_t version = 1;
  std::optional<uint16_t> channels;  // the count, else the pixels'; channels past the pixels' hold a pattern
  uint16_t depth = 0;        // the header's bits per channel; 0: the pixels' own (the data has the pixels' depth)
  uint16_t mode = 3;         // the colour mode: 3 RGB, 1 grayscale, ...
  uint16_t compression = 0;  // 0 raw, 1 PackBits; the data of any other code is written raw
  uint32_t colourModeData = 0, resources = 0, layers = 0;  // the sections' lengths; their bytes are a pattern
  uint32_t width = 0, height = 0;                          // the header's size when not 0, else the pixels'
  bool noops = false;                                      // PackBits: each row starts with code 128 (nothing)
  int firstRowDelta = 0;             // PackBits: the first row coded with a byte more (+1) or less (-1) than it holds
  std::vector<uint8_t> lastRowTail;  // PackBits: codes after the last row's own, counted in its byte count
};

// PackBits: runs of 3 to 128 equal bytes as 257 - n and the byte, the rest
// as literals of up to 128 bytes (n - 1 and the bytes).
inline std::vector<uint8_t> packBits(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  auto runAt = [&](size_t i) {
    size_t n = 1;
    while (i + n < row.size() && n < 128 && row[i + n] == row[i]) ++n;
    return n;
  };
  for (size_t i = 0; i < row.size();) {
    if (const size_t run = runAt(i); run >= 3) {
      out.insert(out.end(), {uint8_t(257 - run), row[i]});
      i += run;
      continue;
    }
    size_t n = 0;
    while (i + n < row.size() && n < 128 && (n == 0 || runAt(i + n) < 3)) ++n;
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), row.begin() + long(i), row.begin() + long(i + n));
    i += n;
  }
  return out;
}

// A PSD of the pixels (one sample a channel, 8 or 16 bits), planar, with
// the header, sections and compression of the options.
inline void writePsdLayout(const std::string& path, const Pixels& p, const PsdOptions& o = {}) {
  std::vector<uint8_t> out;
  auto be = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  };
  auto section = [&](uint32_t len) {
    be(len, 4);
    for (uint32_t i = 0; i < len; ++i) out.push_back(uint8_t(0xA5 ^ i));
  };
  const uint32_t channels = o.channels.value_or(uint16_t(p.channels));
  out.insert(out.end(), {'8', 'B', 'P', 'S'});
  be(o.version, 2);
  be(0, 6);
  be(channels, 2);
  be(o.height != 0 ? o.height : p.h, 4);
  be(o.width != 0 ? o.width : p.w, 4);
  be(o.depth != 0 ? o.depth : uint64_t(p.depth), 2);
  be(o.mode, 2);
  section(o.colourModeData);
  section(o.resources);
  section(o.layers);
  be(o.compression, 2);

  auto sample = [&](uint32_t c, uint32_t x, uint32_t y) -> uint16_t {
    if (c < p.channels) return p.v[(size_t(y) * p.w + x) * p.channels + c];
    const uint16_t pattern = uint16_t((x * 7 + y * 13 + c * 31) & 255);
    return p.depth == 16 ? uint16_t(pattern * 257) : pattern;
  };
  const bool rle = o.compression == 1;
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t y = 0; y < p.h; ++y) {
      std::vector<uint8_t> r;
      for (uint32_t x = 0; x < p.w; ++x) {
        const uint16_t s = sample(c, x, y);
        if (p.depth == 16) r.push_back(uint8_t(s >> 8));
        r.push_back(uint8_t(s));
      }
      if (!rle) {
        rows.push_back(r);
        continue;
      }
      if (rows.empty() && o.firstRowDelta > 0) r.push_back(r.back());
      if (rows.empty() && o.firstRowDelta < 0) r.pop_back();
      std::vector<uint8_t> packed = packBits(r);
      if (o.noops) packed.insert(packed.begin(), 128);
      rows.push_back(packed);
    }
  if (rle && !rows.empty()) rows.back().insert(rows.back().end(), o.lastRowTail.begin(), o.lastRowTail.end());
  if (rle)
    for (const auto& r : rows) be(r.size(), 2);
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  testsupport::writeFile(path, out);
}

// RGB PSDs of no width and of no height.
inline void writePsdNoWidth(const std::string& path) { writePsdLayout(path, Pixels{0, 24, 3, 8, {}}); }
inline void writePsdNoHeight(const std::string& path) { writePsdLayout(path, Pixels{40, 0, 3, 8, {}}); }

// ---- Radiance HDR ----

// How a scanline is coded: run-length by component (its width must be 8 to
// 32767), flat 4-byte pixels, or flat with old-style runs (1, 1, 1, n: the
// pixel before repeated, the count's bytes in runs that follow each other,
// least significant first; a scanline may start with a run of the last
// one's last pixel).
enum class Coding { runs, flat, oldRuns };

struct HdrOptions {
  std::string signature = "#?RADIANCE";
  std::vector<std::string> lines = {"FORMAT=32-bit_rle_rgbe"};  // the header's lines before its empty line
  int shown = 1;                                  // the orientation (Exif numbering) whose resolution line is written
  std::string resolution;                         // when not empty, the resolution line written instead
  std::vector<Coding> codings = {Coding::runs};   // scanline y is coded as codings[y % size]
  std::optional<std::vector<uint8_t>> scanlines;  // when set, the bytes written after the resolution line
};

// The resolution line's axes for each orientation: the slow axis (a
// scanline per step) first. Y grows upward, X rightward.
inline std::string resolutionLine(int shown, uint32_t scanlines, uint32_t values) {
  static const char* const kAxes[9][2] = {{"", ""},     {"-Y", "+X"}, {"-Y", "-X"}, {"+Y", "-X"}, {"+Y", "+X"},
                                          {"+X", "-Y"}, {"-X", "-Y"}, {"-X", "+Y"}, {"+X", "+Y"}};
  return std::string(kAxes[shown][0]) + " " + std::to_string(scanlines) + " " + kAxes[shown][1] + " " +
         std::to_string(values);
}

// Each of the four components as runs (130 to 255: 2 to 127 equal values)
// and literals (1 to 128 values).
inline void hdrRuns(std::vector<uint8_t>& out, const uint8_t* px, size_t n) {
  out.insert(out.end(), {2, 2, uint8_t(n >> 8), uint8_t(n & 255)});
  for (size_t k = 0; k < 4; ++k) {
    auto runAt = [&](size_t i) {
      size_t m = 1;
      while (i + m < n && m < 127 && px[4 * (i + m) + k] == px[4 * i + k]) ++m;
      return m;
    };
    for (size_t i = 0; i < n;) {
      if (const size_t run = runAt(i); run >= 3) {
        out.insert(out.end(), {uint8_t(128 + run), px[4 * i + k]});
        i += run;
        continue;
      }
      size_t m = 0;
      while (i + m < n && m < 128 && (m == 0 || runAt(i + m) < 3)) ++m;
      out.push_back(uint8_t(m));
      for (size_t j = i; j < i + m; ++j) out.push_back(px[4 * j + k]);
      i += m;
    }
  }
}

// Flat pixels, each one equal to the pixel before it (`last`, the image's
// last so far, at the scanline's start) coded in old-style runs.
inline void hdrOldRuns(std::vector<uint8_t>& out, const uint8_t* px, size_t n, const uint8_t*& last) {
  for (size_t i = 0; i < n;) {
    size_t same = 0;
    while (last != nullptr && i + same < n && std::equal(last, last + 4, px + 4 * (i + same))) ++same;
    if (same == 0) {
      out.insert(out.end(), px + 4 * i, px + 4 * i + 4);
      last = px + 4 * i++;
      continue;
    }
    for (size_t count = same; count > 0; count >>= 8) out.insert(out.end(), {1, 1, 1, uint8_t(count & 255)});
    i += same;
  }
}

// A Radiance file of RGBE pixels (4 channels of 8 bits: R, G, B and the
// exponent) as stored, scanline by scanline, with the options' header,
// resolution line and codings.
inline void writeHdr(const std::string& path, const Pixels& rgbe, const HdrOptions& o = {}) {
  std::string head = o.signature + "\n";
  for (const std::string& line : o.lines) head += line + "\n";
  head += "\n" + (o.resolution.empty() ? resolutionLine(o.shown, rgbe.h, rgbe.w) : o.resolution) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  if (o.scanlines) {
    out.insert(out.end(), o.scanlines->begin(), o.scanlines->end());
  } else {
    if (rgbe.channels != 4 || rgbe.v.size() != size_t(rgbe.w) * rgbe.h * 4)
      throw std::invalid_argument("writeHdr: the pixels are not w x h RGBE ones");
    const std::vector<uint8_t> bytes(rgbe.v.begin(), rgbe.v.end());
    const uint8_t* last = nullptr;
    for (uint32_t y = 0; y < rgbe.h; ++y) {
      const uint8_t* px = bytes.data() + size_t(y) * rgbe.w * 4;
      switch (o.codings[y % o.codings.size()]) {
        case Coding::runs:
          hdrRuns(out, px, rgbe.w);
          break;
        case Coding::flat:
          out.insert(out.end(), px, px + size_t(rgbe.w) * 4);
          break;
        case Coding::oldRuns:
          hdrOldRuns(out, px, rgbe.w, last);
          break;
      }
      last = px + (size_t(rgbe.w) - 1) * 4;
    }
  }
  testsupport::writeFile(path, out);
}

// RGBE pixels made from 8-bit gray ones, whose three components differ and
// whose exponents vary (0, the value 0, for every seventh gray level); none
// starts as a run (1, 1, 1) or as run-length coding (2, 2) does.
inline Pixels rgbeOf(const Pixels& gray) {
  Pixels out{gray.w, gray.h, 4, 8, {}};
  for (uint16_t g : gray.v)
    out.v.insert(out.v.end(), {g, uint16_t(255 - g), uint16_t((g * 3) & 255), uint16_t(g % 7 == 0 ? 0 : 126 + g % 5)});
  return out;
}

// A header whose resolution line gives no scanlines ("-Y 0 +X 320"), and a
// file that stores the rows of the RGBE picture `shown` bottom-up ("+Y h
// +X w"), which reads as that picture.
inline void writeHdrNoScanlines(const std::string& path) {
  writeHdr(path, Pixels{320, 0, 4, 8, {}}, HdrOptions{.resolution = "-Y 0 +X 320"});
}
inline void writeHdrBottomUp(const std::string& path, const Pixels& shown) {
  Pixels stored = shown;
  const size_t row = size_t(shown.w) * 4;
  for (uint32_t y = 0; y < shown.h; ++y)
    std::copy_n(shown.v.begin() + long((shown.h - 1 - y) * row), row, stored.v.begin() + long(y * row));
  writeHdr(path, stored, HdrOptions{.shown = 4});
}

}  // namespace layouts
