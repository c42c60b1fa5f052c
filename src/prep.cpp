/*
 * Records GPU work that turns gray or RGBA images into working texels, which are halves when the
 * device allows f16 and floats otherwise, then blurs, resizes and filters them. init sets the
 * device and builds two kernel sets: k at the working texel width, and k32 at f32 for steps that
 * must stay in float. Uploads write floats and pack them into halves when needed. bandpass and
 * invert read texels back, wait, work on the host and record a write back through writeGray.
 * Scratch buffers (dog, blur_tmp, gray_up, rgba, clahe_*) persist between calls until deinit
 * releases them.
 */
#include "prep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "shaders.h"

namespace prep {
namespace {

using gpu::gpu::Dims;

// Rounds up to whole 8-wide workgroups, so 17 gives 3.
uint32_t groups8(uint32_t n) { return (n + 7) / 8; }

// IEEE half to float, exact.
float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t man = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts the mantissa until the hidden bit 0x400 appears, with e counting the extra shifts.
      // For h = 0x0001 this takes 10 shifts, so e = 9 and the exponent field is 103, which gives
      // 2^-24, the smallest half subnormal.
      int e = -1;
      do {
        ++e;
        man <<= 1;
      } while ((man & 0x400u) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (man & 0x3FFu) << 13;
    }
  } else if (exp == 0x1F) {
    // An all-ones exponent becomes the float infinity or NaN, and a NaN keeps its payload bits.
    bits = sign | 0x7F800000u | man << 13;
  } else {
    // Rebiases the exponent from 15 to 127 and moves the 10 mantissa bits to the top of the
    // float's 23. For 0x3C00, exponent 15 becomes 127, which gives 1.0f.
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// clamp(v, 0, 1) in which a NaN counts as 1.
float unit(float v) {
  if (v >= 0.0f) return v <= 1.0f ? v : 1.0f;
  // A NaN fails both comparisons and so returns 1.
  return v < 0.0f ? 0.0f : 1.0f;
}

}  // namespace

// ---- Creation and release -------------------------------------------------------

Status Prep::init(gpu::gpu::Gpu& gpu, bool want_half, std::string_view label) {
  g = &gpu;
  // Halves are used only when they are asked for and the device reports f16 support.
  half = want_half && gpu.limits().has_f16 != 0;
  try {
    const std::string_view text = shaders::find("prep");
    std::string text32(kPrelude32);
    text32 += text;
    // texts is built from a copy of text32 before text32 is moved away below, so with f32 texels k
    // and k32 get the same text.
    std::string texts = half ? std::string(kPrelude16) + std::string(text) : text32;
    k.init(gpu, std::string(label), "", std::move(texts));
    k32.init(gpu, std::string(label), "", std::move(text32));
  } catch (const std::bad_alloc&) {
    // g is already set here, so deinit releases whatever was built.
    deinit();
    return Error::OutOfMemory;
  }
  // These fixed 65536-byte buffers are made once and reused by every clahe call.
  clahe_hist = g->storage(65536);
  clahe_cdf = g->storage(65536);
  return {};
}

void Prep::deinit() {
  // Before init, or after a failure before g was set, there is nothing to release.
  if (g == nullptr) return;
  for (Buf* b : {&dog[0], &dog[1], &dog[2], &dog[3], &gray_up, &rgba, &clahe_hist, &clahe_cdf, &clahe_out})
    g->release(*b);
  for (auto& [key, b] : blur_tmp) g->release(b);
  blur_tmp = {};
  // A zero dog_n makes the next ensureDog allocate again.
  dog_n = 0;
  k.deinit();
  k32.deinit();
}

uint64_t Prep::heldBytes() const {
  uint64_t sum = 0;
  for (const Buf* b : {&dog[0], &dog[1], &dog[2], &dog[3], &gray_up, &rgba, &clahe_hist, &clahe_cdf, &clahe_out})
    sum += b->size;
  for (const auto& [key, b] : blur_tmp) sum += b.size;
  return sum;
}

// ---- Intake and texel conversions -------------------------------------------------------------

Gray Prep::uploadGray(const float* pixels, uint32_t w, uint32_t h) {
  // Computes the pixel count in 64 bits so that w * h cannot wrap.
  const uint64_t n = uint64_t{w} * h;
  Buf f32 = g->storage(n * 4);
  g->write(f32.id, pixels, n * 4);
  // With f32 texels the upload itself is the texel image, and the empty raw32 makes Gray::f32
  // return raw.
  if (!half) return Gray{f32, Buf{}, w, h};
  Buf tex = storageTexels(n);
  packTexels(f32, tex, n, 0, 0);
  return Gray{tex, f32, w, h};
}

Gray Prep::uploadRgba(const uint8_t* rgba8, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t{w} * h;
  // The rgba staging buffer is shared by all uploads and grown by ensure.
  g->ensure(rgba, n * 4);
  g->write(rgba.id, rgba8, n * 4);
  Buf f32 = g->storage(n * 4);
  // The conversion runs in k32 because its output is f32 in either mode.
  k32.run("rgba_to_gray_buf", {groups8(w), groups8(h)}, U{.w = w, .h = h}, {f32.at(2), rgba.at(4)});
  if (!half) return Gray{f32, Buf{}, w, h};
  Buf tex = storageTexels(n);
  packTexels(f32, tex, n, 0, 0);
  return Gray{tex, f32, w, h};
}

void Prep::writeGray(const Buf& dst, const float* values, uint64_t n) {
  if (!half) {
    g->write(dst.id, values, n * 4);
    return;
  }
  // Floats are staged in gray_up and packed into dst's halves on the device.
  g->ensure(gray_up, n * 4);
  g->write(gray_up.id, values, n * 4);
  packTexels(gray_up, dst, n, 0, 0);
}

void Prep::packTexels(const Buf& src, const Buf& dst, uint64_t n, uint32_t src_off, uint32_t dst_off) {
  const U u{.n = static_cast<uint32_t>(n), .off_src = src_off, .off_dst = dst_off};
  // The offsets count values, not bytes.
  k.run("f32_to_texel", Dims::cover(n), u, {dst.at(2), src.at(26)});
}

void Prep::promoteTexels(const Buf& src, const Buf& dst, uint64_t n, uint32_t src_off, uint32_t dst_off) {
  if (!half) {
    // With f32 texels the promotion is a byte copy, with the offsets scaled by 4 bytes.
    g->copy(src, uint64_t{src_off} * 4, dst, uint64_t{dst_off} * 4, n * 4);
    return;
  }
  const U u{.n = static_cast<uint32_t>(n), .off_src = src_off, .off_dst = dst_off};
  k.run("texel_to_f32", Dims::cover(n), u, {src.at(1), dst.at(26)});
}

Status Prep::readTexels(const Buf& src, uint64_t n, float* out) {
  if (!half) {
    g->read(src.id, 0, out, n * 4);
    // The wait makes out valid on return.
    return g->wait();
  }
  std::vector<uint16_t> bits;
  try {
    bits.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // Halves are read as raw bits, 2 bytes each, and converted on the host after the wait.
  g->read(src.id, 0, bits.data(), n * 2);
  TVK_TRY(g->wait());
  for (uint64_t i = 0; i < n; ++i) out[i] = halfToFloat(bits[i]);
  return {};
}

// ---- Blur and resize ------------------------------------------------------------------------

Status Prep::gauss(const Buf& src, const Buf& dst, uint32_t w, uint32_t h) {
  // The width goes in the high 32 bits and the height in the low bits, so each image size has its
  // own intermediate buffer.
  const uint64_t key = uint64_t{w} << 32 | h;
  Buf* tmp = nullptr;
  try {
    // operator[] inserts an empty Buf with id 0 for a new size, and that insertion may throw.
    tmp = &blur_tmp[key];
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  if (tmp->id == 0) *tmp = storageTexels(uint64_t{w} * h);
  const U u{.w = w, .h = h};
  k.run("gauss_h", {groups8(w), groups8(h)}, u, {src.at(1), tmp->at(2)});
  k.run("gauss_v", {groups8(w), groups8(h)}, u, {tmp->at(1), dst.at(2)});
  return {};
}

void Prep::resize(const Buf& src, const Buf& dst, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  k.run("resize_bilinear", {groups8(dw), groups8(dh)}, U{.w = dw, .h = dh, .src_w = sw, .src_h = sh},
        {src.at(1), dst.at(2)});
}

// ---- Preparation filters ---------------------------------------------------------------------

ClaheLayout claheLayout(uint32_t w, uint32_t h, uint32_t bins, uint32_t grid) {
  ClaheLayout l;
  // The grid is limited to [2, 8], with 0 to 2 all giving 2. The bins are limited to [8, 256].
  l.g = grid < 3 ? 2 : grid > 8 ? 8 : grid;
  l.bins = bins < 9 ? 8 : bins > 256 ? 256 : bins;
  // Pads the height to a multiple of g, so h = 100 with g = 8 gives 4 rows and th = 13. The outer
  // % g makes the padding 0 when h already divides evenly.
  l.h_pad = (l.g - h % l.g) % l.g;
  l.w_pad = (l.g - w % l.g) % l.g;
  l.th = std::max<uint32_t>((h + l.h_pad) / l.g, 1);
  l.tw = std::max<uint32_t>((w + l.w_pad) / l.g, 1);
  return l;
}

void Prep::clahe(const Buf& src32, const Buf& dst, uint32_t w, uint32_t h, float clip, uint32_t bins,
                 uint32_t grid) {
  const ClaheLayout l = claheLayout(w, h, bins, grid);
  const U u{.w = w,
            .h = h,
            .bins = l.bins,
            .tile_h = l.th,
            .tile_w = l.tw,
            .tiles_y = l.g,
            .tiles_x = l.g,
            .pad_top = l.h_pad,
            .pad_left = l.w_pad,
            .clip = clip};
  const uint64_t n = uint64_t{w} * h;
  Buf out = dst;
  // With halves, the f32 result goes through clahe_out and is then packed into dst.
  if (half) {
    g->ensure(clahe_out, n * 4);
    out = clahe_out;
  }
  // The histogram buffer is cleared before each run so earlier counts do not carry over.
  g->clear(clahe_hist);
  k32.run("clahe_hist", {groups8(w + l.w_pad), groups8(h + l.h_pad)}, u, {src32.at(1), clahe_hist.at(24)});
  // Uses one workgroup per 16 tiles, so g = 8 gives 64 tiles and 4 groups.
  k32.run("clahe_cdf", {(l.g * l.g + 15) / 16}, u, {clahe_hist.at(24), clahe_cdf.at(25)});
  k32.run("clahe_apply", {groups8(w), groups8(h)}, u, {src32.at(1), out.at(2), clahe_cdf.at(25)});
  if (half) packTexels(clahe_out, dst, n, 0, 0);
}

BandPasses bandPasses(double fine, double coarse) {
  const double f = fine > 0 ? fine : 1.0;
  // lo is the square of fine, rounded and limited to [1, 16]. hi is the square of coarse, capped
  // at 64 and kept at least lo + 1. Fine 1 and coarse 6 give 1 and 36; fine 3 and coarse 2 give 9
  // and 10.
  const double lo = std::max(std::min(std::round(f * f), 16.0), 1.0);
  const double c = coarse > 0 ? coarse : 6.0;
  const double hi = std::max(std::min(std::round(c * c), 64.0), lo + 1.0);
  return BandPasses{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
}

Status Prep::bandpass(const Buf& buf, uint32_t w, uint32_t h, double fine, double coarse) {
  const BandPasses bp = bandPasses(fine, coarse);
  const uint64_t n = uint64_t{w} * h;
  ensureDog(w, h);
  // dog[2] holds lo passes and dog[3] continues from it to hi in total. blurPasses only uses
  // dog[0] and dog[1] as intermediates, so both results survive.
  TVK_TRY(blurPasses(buf, dog[2], w, h, bp.lo));
  TVK_TRY(blurPasses(dog[2], dog[3], w, h, bp.hi - bp.lo));
  std::vector<float> a, b;
  try {
    a.resize(n);
    b.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  TVK_TRY(readTexels(dog[2], n, a.data()));
  TVK_TRY(readTexels(dog[3], n, b.data()));
  float lo = 0, hi = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const float d = unit(a[i]) - unit(b[i]);
    a[i] = d;
    if (i == 0 || d < lo) lo = d;
    if (i == 0 || d > hi) hi = d;
  }
  // Stretches the difference to [0, 1], and a flat difference maps to all zeros.
  const float s = hi > lo ? 1.0f / (hi - lo) : 0.0f;
  for (uint64_t i = 0; i < n; ++i) a[i] = (a[i] - lo) * s;
  writeGray(buf, a.data(), n);
  return {};
}

Status Prep::invert(const Buf& buf, uint64_t n) {
  std::vector<float> v;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  TVK_TRY(readTexels(buf, n, v.data()));
  // Clamps before flipping, so a NaN becomes 0.
  for (float& x : v) x = 1.0f - unit(x);
  writeGray(buf, v.data(), n);
  return {};
}

Status Prep::blurPasses(const Buf& src, const Buf& dst, uint32_t w, uint32_t h, uint32_t passes) {
  if (passes == 0) {
    if (src.id != dst.id) g->copy(src, dst, 0, texelBytes(uint64_t{w} * h));
    return {};
  }
  ensureDog(w, h);
  Buf cur = src;
  for (uint32_t i = 0; i < passes; ++i) {
    // The last pass writes dst and earlier passes alternate between dog[0] and dog[1]. Three
    // passes go src, dog[0], dog[1], dst.
    const Buf target = i + 1 == passes ? dst : dog[i % 2];
    TVK_TRY(gauss(cur, target, w, h));
    cur = target;
  }
  return {};
}

void Prep::ensureDog(uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t{w} * h;
  // The buffers are reused when the pixel count matches, even if the width and height differ.
  if (dog_n == n && dog[0].id != 0) return;
  for (Buf& b : dog) {
    g->release(b);
    b = storageTexels(n);
  }
  dog_n = static_cast<uint32_t>(n);
}

}  // namespace prep
