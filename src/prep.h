// Image preparation: the intake of gray and RGBA images into working texels
// (16-bit halves or 32-bit floats), the texel conversions, and the filters
// that prepare a working image (CLAHE, band-pass, inversion) or build an
// image pyramid (Gaussian blur, bilinear resize). Its kernels are
// shaders/prep.wgsl; they belong to the GLS kernel family, so their
// pipelines are named and their failed builds logged as the GLS module
// core's are (gls.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "result.h"

namespace prep {

using gpu::gpu::Buf;

// The texel type and to_texel, the conversion of an f32 value to a texel,
// for every kernel text built for one texel width. A 16-bit texel saturates
// at the largest half (65,504) instead of becoming infinite: 16-bit camera
// images reach 65,535.
inline constexpr std::string_view kPrelude32 =
    "alias Texel = f32;\n"
    "fn to_texel(v: f32) -> Texel { return v; }\n";
inline constexpr std::string_view kPrelude16 =
    "enable f16;\n"
    "alias Texel = f16;\n"
    "fn to_texel(v: f32) -> Texel { return Texel(clamp(v, -65504.0, 65504.0)); }\n";

// The 64-byte uniform block of every kernel (the WGSL structure "U").
struct U {
  uint32_t w = 1;         // image (destination) width
  uint32_t h = 1;         // image (destination) height
  uint32_t src_w = 1;     // resize: source width
  uint32_t src_h = 1;     // resize: source height
  uint32_t n = 0;         // texel conversions: values converted
  uint32_t off_src = 0;   // texel conversions: first source value
  uint32_t off_dst = 0;   // texel conversions: first destination value
  uint32_t bins = 64;     // CLAHE: histogram bins
  uint32_t tile_h = 1;    // CLAHE: tile height in padded pixels
  uint32_t tile_w = 1;    // CLAHE: tile width in padded pixels
  uint32_t tiles_y = 1;   // CLAHE: tile rows
  uint32_t tiles_x = 1;   // CLAHE: tile columns
  uint32_t pad_top = 0;   // CLAHE: rows mirrored above the image
  uint32_t pad_left = 0;  // CLAHE: columns mirrored left of the image
  float clip = 40.0f;     // CLAHE: clip factor
  uint32_t pad = 0;
};
static_assert(sizeof(U) == 64);

// An uploaded gray image: texels, plus an f32 copy with 16-bit texels.
struct Gray {
  Buf raw;
  Buf raw32;  // absent with 32-bit texels, where raw is already f32
  uint32_t w = 0;
  uint32_t h = 0;

  const Buf& f32() const { return raw32.id != 0 ? raw32 : raw; }
};

// The pass counts of the band-pass: fine (lo) and fine plus coarse (hi)
// numbers of sigma-1 blurs, from the two widths in pixels.
struct BandPasses {
  uint32_t lo = 1;
  uint32_t hi = 36;
};
BandPasses bandPasses(double fine, double coarse);

// The CLAHE layout of a w x h image: tiles per side g, bins B, rows and
// columns added above and left, tile height and width in padded pixels.
struct ClaheLayout {
  uint32_t g = 4, bins = 64, h_pad = 0, w_pad = 0, th = 1, tw = 1;
};
ClaheLayout claheLayout(uint32_t w, uint32_t h, uint32_t bins, uint32_t grid);

struct Prep {
  gpu::gpu::Gpu* g = nullptr;
  bool half = false;  // 16-bit texels
  // The kernels with the working texels and with 32-bit texels (the same
  // text and pipelines when the texels are 32-bit).
  gpu::gpu::Kernels k;
  gpu::gpu::Kernels k32;

  Buf dog[4];  // band-pass and blur chain images
  uint32_t dog_n = 0;
  std::unordered_map<uint64_t, Buf> blur_tmp;  // the blur's intermediate image, per image size
  Buf gray_up;     // f32 values on their way to 16-bit texels
  Buf rgba;        // an uploaded RGBA image
  Buf clahe_hist;  // CLAHE tile histograms
  Buf clahe_cdf;   // CLAHE tile mappings
  Buf clahe_out;   // CLAHE's f32 result on its way to 16-bit texels

  // Creates the module on g; `half` is the setting (16-bit texels only when
  // the device also grants shader-f16). Failed builds are logged under
  // `label`; the pipelines' key prefixes are set by the GLS core
  // (gls::Gls::attach). OutOfMemory; on failure whatever was created is
  // released again.
  Status init(gpu::gpu::Gpu& g, bool half, std::string_view label);
  // Releases (deferred to the next submit) every buffer and frees the
  // texts. The module is empty afterwards.
  void deinit();

  uint64_t texelBytes(uint64_t n) const { return n * (half ? 2 : 4); }
  Buf storageTexels(uint64_t n) { return g->storage(texelBytes(n)); }

  // Image intake.
  Gray uploadGray(const float* pixels, uint32_t w, uint32_t h);
  Gray uploadRgba(const uint8_t* rgba8, uint32_t w, uint32_t h);
  // Records the write of n f32 values into the texels of dst.
  void writeGray(const Buf& dst, const float* values, uint64_t n);
  // Records texels from f32 values (src_off, dst_off in values) and back.
  void packTexels(const Buf& src, const Buf& dst, uint64_t n, uint32_t src_off, uint32_t dst_off);
  void promoteTexels(const Buf& src, const Buf& dst, uint64_t n, uint32_t src_off, uint32_t dst_off);
  // Reads n texels back as f32 into out and waits.
  Status readTexels(const Buf& src, uint64_t n, float* out);

  // Separable Gaussian blur (sigma 1, radius 3, clamped edges).
  Status gauss(const Buf& src, const Buf& dst, uint32_t w, uint32_t h);
  // Bilinear resize of sw x sh texels to dw x dh.
  void resize(const Buf& src, const Buf& dst, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);

  // Preparation filters.
  void clahe(const Buf& src32, const Buf& dst, uint32_t w, uint32_t h, float clip, uint32_t bins, uint32_t grid);
  Status bandpass(const Buf& buf, uint32_t w, uint32_t h, double fine, double coarse);
  Status invert(const Buf& buf, uint64_t n);
  Status blurPasses(const Buf& src, const Buf& dst, uint32_t w, uint32_t h, uint32_t passes);
  void ensureDog(uint32_t w, uint32_t h);

  // Bytes of all GPU buffers the module holds.
  uint64_t heldBytes() const;
};

// ---- Gray values for the filters (prep/range.cpp) ----------------------------------

// The robust fences: the percentiles this fraction in from each end, each
// moved out by this many times the range between them. The score features'
// kernels winsorise at the same fences (FENCE_TAIL and FENCE_REACH in the
// smi module).
inline constexpr float kFenceTail = 0.01f;
inline constexpr float kFenceReach = 3.0f;

// Where the bulk of an image's values lie: the smallest and the largest
// value inside its robust fences, the 1st and the 99th percentile each
// moved out by three times the range between them (open when that range is
// empty).
struct Span {
  float lo = 0.0f;
  float hi = 0.0f;
};
// The span of the values, which it reorders. At least one value.
Span fencedSpan(std::span<float> values);

// The preparation filters work on [0, 1] and clamp their input to it, so a
// gray image in another range (8-bit or 12-bit data as floats, signed
// values) would reach them saturated. Such an image is mapped linearly so
// that its fenced span becomes [0, 1]: 8-bit data holding 0 and 255 is
// divided by 255, exactly. Values beyond the fences map beyond [0, 1], where
// the filters' clamp takes them, and stay finite; a few extreme pixels thus
// squash nothing. Returns false, leaving `out` alone, for an image used as
// it is: every value in [0, 1], a span within [0, 1] (strays beyond the
// fences are the clamp's), or a span of one value. Otherwise true with the
// px.size() mapped values in `out`. OutOfMemory.
Result<bool> intoUnitRange(std::span<const float> px, std::vector<float>& out);

}  // namespace prep
