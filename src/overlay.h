// The overlay: both working images on one common canvas under a pose, and
// the NCC measures on that canvas. One side (the warped side) is resampled
// through the pose, composed with the FFD lattice when that is on and not
// zero; the other (the reference side) is copied unchanged at its offset.
// The canvas is the reference side's plane, enlarged so that the warped side
// fits as well.
//
//   inverse   warped side        reference side    pose used
//   false     0, the moving      1, the fixed      H
//   true      1, the fixed       0, the moving     the inverse of H
//
// The code lives in overlay/: the state (state.cpp), the canvas and its
// rendering (canvas.cpp), the NCC measures (ncc.cpp) and the tile heat map
// (tile_heat.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "lie.h"
#include "map_records.h"
#include "pair.h"
#include "pose/pose.h"
#include "prep.h"
#include "result.h"
#include "side.h"
#include "smi.h"

namespace overlay {

// The placement of the canvas under a pose; also the C record of
// tvk_canvas and tvk_overlay (tvk_canvas_info, 88 bytes).
struct Canvas {
  int32_t ox = 0;  // origin in the reference side's 0-based pixels (<= 0)
  int32_t oy = 0;
  uint32_t ow = 0;  // size in pixels (>= 8)
  uint32_t oh = 0;
  // The pose (or its inverse) followed by the shift to the canvas origin: a
  // warped-side pixel (x + 1, y + 1, 1) to the canvas pixel in that form.
  double Hc[9] = {};
};
static_assert(sizeof(Canvas) == 88);

// The 32-byte uniform block of the warp kernels (the WGSL structure "WarpU"
// of warp.wgsl).
struct WarpU {
  uint32_t w = 0;      // canvas width
  uint32_t h = 0;      // canvas height
  uint32_t src_w = 0;  // source side's width
  uint32_t src_h = 0;  // source side's height
  int32_t off_x = 0;   // paste: canvas column of the source's first column
  int32_t off_y = 0;   // paste: canvas row of the source's first row
  uint32_t pad0 = 0;
  uint32_t pad1 = 0;
};
static_assert(sizeof(WarpU) == 32);

// The lattice handed to the warp: g*g (x, y) pairs in normalised units (one
// unit is half the width or height of the image that carries it), and
// whether it lies on the warped side's own pixels (source) or on the
// reference side's, that is on the canvas.
struct Spline {
  std::vector<float> cps;
  uint32_t g = 0;
  bool source = false;
};

// The engine's overlay state: every buffer is created on first use and
// grown on demand, never shrunk; empty when the engine is created.
struct State {
  gpu::gpu::Buf m;       // the warped side on the canvas, working texels
  gpu::gpu::Buf f;       // the reference side on the canvas, working texels
  gpu::gpu::Buf read;    // read-back of both planes as f32, one after the other
  gpu::gpu::Buf a32;     // f32 copy of m
  gpu::gpu::Buf b32;     // f32 copy of f
  gpu::gpu::Buf part;    // NCC partial sums: 64 workgroups x 5 f32 (1,280 bytes)
  gpu::gpu::Buf spec_a;  // NCC spectra: n x n complex f32 each
  gpu::gpu::Buf spec_b;
  gpu::gpu::Buf tile_ns;  // tile heat values, 2 G^2 f32 (2,048 bytes)
  uint32_t n_cap = 0;     // the transform size spec_a and spec_b were made for
  // The NCC kernels (pipelines "ncc/<entry>"), the warps (warp.wgsl) and the
  // lattice warp (the warps with ffd.wgsl; "ffd32/warp_ffd",
  // "ffd16/warp_ffd"), each with 32- and 16-bit texels at index 0 and 1. The
  // warps belong to the GLS family (gls::Gls::attach); the NCC and the
  // lattice warp log no failed build of their own.
  gpu::gpu::Kernels ncc;
  gpu::gpu::Kernels warp[2];
  gpu::gpu::Kernels ffd[2];

  // The kernel modules on g; no buffer is created. OutOfMemory.
  Status init(gpu::gpu::Gpu& g);
  // Releases every buffer; valid on the empty state.
  void deinit(gpu::gpu::Gpu& g);
};

// What the engine lends the overlay: the GPU front-end, the overlay's state,
// the image preparation (texel width, f32 copies), both sides' prepared
// images and score features, the lattice, the FFT plans, the per-pose score
// kernels (tile heat) and the engine's image check (engine::Engine::
// needImages), which the measures run first. The engine builds it
// (engine::Engine::overlayContext).
struct Context {
  gpu::gpu::Gpu& g;
  State& ov;
  prep::Prep& prep;
  const engine::Side (&sides)[2];
  const smi::Features (&feats)[2];
  const pair::Ffd& ffd;
  fft::PlanCache& fft_plans;
  pose::PoseGpu& pose;
  std::function<Status()> needImages;
};

// ---- The canvas (canvas.cpp) ----

// The canvas geometry of pose H: no GPU work.
Canvas canvas(const Context& ctx, const lie::Mat3& H, bool inverse);
// The lattice the warp applies: none when the engine's lattice is off or
// all its values are within 1e-12 of zero; else its values, negated under
// `inverse`, on the image it was defined on.
std::optional<Spline> spline(const Context& ctx, bool inverse);
// OutOfMemory when a buffer of `bytes_per_pixel` bytes per canvas pixel
// would not fit one buffer binding of the device: a pose that spreads the
// warped side far enough makes a canvas of up to 16 times the largest image
// side squared.
Status fits(const Context& ctx, const Canvas& c, uint64_t bytes_per_pixel);
// Records the rendering of the warped side into m and of the reference side
// into f (cleared first) and returns the canvas. Nothing is waited for.
// OutOfMemory (nothing recorded) when the canvas's f32 planes would not fit
// a buffer binding.
Result<Canvas> assemble(const Context& ctx, const lie::Mat3& H, bool inverse);
// Records the f32 copies a32 and b32 of the first w*h texels of m and f.
void assembledF32(const Context& ctx, uint32_t w, uint32_t h);
// tvk_overlay: the two canvas planes, ow*oh f32 each, clamped to [0, 1] (NaN
// becomes 1): `moving` the warped side, `fixed` the reference side; `len` is
// each buffer's capacity in floats (BufferTooSmall below ow*oh or for a null
// buffer). Returns the canvas; errors of the image check, of fits (for both
// planes in one read-back buffer) and of the wait.
Result<Canvas> overlay(const Context& ctx, const lie::Mat3& H, bool inverse, float* moving, float* fixed, size_t len);

// ---- NCC measures on the canvas (ncc.cpp) ----

// The 48-byte uniform block of every NCC kernel.
struct NU {
  uint32_t src_w = 0;  // pack: canvas width; moments: pixel count; reduce: 1
  uint32_t src_h = 0;  // pack: canvas height; otherwise 1
  uint32_t n = 0;      // square transform size (moments: 1)
  uint32_t cw = 0;     // content size inside the n x n grid (moments: 1)
  uint32_t ch = 0;
  uint32_t mode = 0;  // reduce: 0 sum of real parts inside cw x ch, 1 sum of squares over n x n
  uint32_t p1 = 0;
  uint32_t p2 = 0;
  float mean = 0;  // pack: subtracted from every resampled sample
  float s0 = 0, s1 = 0, s2 = 0;
};
static_assert(sizeof(NU) == 48);

// Workgroups of the NCC reductions: each leaves this many partial sums.
inline constexpr uint32_t kNccGroups = 64;
// Records the sum over the first n x n complex values of a spectrum (mode 0
// the real parts inside the cw x ch content, mode 1 the squared real parts)
// as partial sums in the slot-th of the four slots of the part buffer, read
// into `part` at the next wait.
void nccReduce(const Context& ctx, const gpu::gpu::Buf& spectrum, uint32_t n, uint32_t cw, uint32_t ch, uint32_t mode,
               uint32_t slot, std::span<float, kNccGroups> part);
// Records the resampling of an ow x oh f32 canvas into the cw x ch content
// of an n x n complex grid (zero elsewhere), `mean` subtracted.
void nccPack(const Context& ctx, const gpu::gpu::Buf& canvas, uint32_t ow, uint32_t oh, uint32_t n, uint32_t cw,
             uint32_t ch, const gpu::gpu::Buf& spectrum, double mean);
// The normalised cross-correlation of the two canvas planes under H (every
// canvas pixel counts), clamped to [-1.5, 1.5]; tvk_score's value for the
// metric ncc. Errors of the image check and of the wait.
Result<double> nccScore(const Context& ctx, const lie::Mat3& H);
// The NCC of the two canvas planes over all translations, by FFT
// correlation of zero-mean resampled grids, and its first largest peak;
// tvk_shift_map_set's result for the metric ncc. `map` (null: none) receives
// the n x n values when map_len >= n * n, else MapTooSmall. Errors of the
// image check, of the FFT plan and of the waits; OutOfMemory.
Result<engine::ShiftResult> nccShiftMap(const Context& ctx, const lie::Mat3& H, float* map, size_t map_len);

// ---- Tile heat map (tile_heat.cpp) ----

// The tile heat map of pose H: per tile of a G x G tiling (G = grid clamped
// to [2, 16]) of the fixed image (dest) and of the moving image (src), the
// global SMI score of the other image sampled there; a tile with fewer than
// min_n valid pixels is 0. Returns the mean of both maps (0 when not
// finite). BufferTooSmall when dest or src holds fewer than G^2 values;
// errors of the wait. The caller checks the images.
Result<double> tileHeat(const Context& ctx, const lie::Mat3& H, uint32_t grid, uint32_t min_n, std::span<float> dest,
                        std::span<float> src);

}  // namespace overlay
