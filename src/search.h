// Global searches: registration from scratch.
//
// The sweep scores a grid of rotation, scale, shear and stretch candidates
// about a base pose for every shift at once, by FFT correlation of both
// images' weighted feature stacks on a coarse canvas (Sweep, kernels in
// shaders/sweep.wgsl); its best local maxima are suppressed, screened and
// climbed together by batched Gauss-Newton steps (gnBatch), and the best
// finalist becomes the pose when it beats the start pose (runSweep). The
// cloud scatters seeded poses (and lattices) around a base pose and climbs
// them all together along their ascent directions (runCloud).
//
// Files: search/geometry.cpp (candidate geometry, grid, suppression),
// search/sweep.cpp (the GPU sweep), search/climb.cpp (gnBatch, simOf),
// search/driver.cpp (runSweep, events), search/cloud.cpp (runCloud).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "drive.h"
#include "fft/fft.h"
#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "lie.h"
#include "pair.h"
#include "result.h"
#include "smi.h"

namespace search {

// ---- Candidate geometry ------------------------------------------------------------

// A 2x2 linear part, row-major.
using Mat2 = std::array<double, 4>;

// sigma R(theta) [[a, a h], [0, 1/a]] from c = sigma cos(theta) and
// sn = sigma sin(theta), shear h and stretch a.
Mat2 candLinear(double c, double sn, double h, double a);
// The larger and the smaller singular value.
std::array<double, 2> sv2(const Mat2& L);
// The pose that applies L about the point (cx, cy).
lie::Mat3 aboutC(const Mat2& L, double cx, double cy);
// The FFT plane side for n lags: the first of a ladder of sizes from 32 to
// 512 that holds n, above that the smallest smooth multiple of 16.
uint32_t ladderSize(uint32_t n);

// ---- The candidate grid ------------------------------------------------------------

// The grid settings, clamped.
struct GridOpts {
  double rot_lo = -180, rot_hi = 180;  // degrees
  double s_min = 0.5, s_max = 2;
  double shear_max = 0, aniso_max = 0;
  uint32_t n_theta = 90, n_sigma = 20, n_shear = 1, n_aniso = 1;
};

// A candidate's linear part is sigma R(theta) [[a, a h], [0, 1/a]]; grid
// order is theta outermost, then sigma, shear and stretch.
struct Grid {
  std::vector<double> thetas;  // radians
  std::vector<double> sigmas;
  std::vector<double> shears;
  std::vector<double> anisos;
  bool wrap = false;  // the thetas cover the full circle

  uint64_t size() const { return uint64_t{thetas.size()} * sigmas.size() * shears.size() * anisos.size(); }
};

double clampF(double x, double lo, double hi);
// n values from lo to hi, both ends included; one value: the middle.
std::vector<double> linspace(double lo, double hi, uint32_t n);
// The upper end of the rotation range in degrees: rot_hi moved above rot_lo
// by a turn when below it, and at most one turn past rot_lo.
double rotEnd(double rot_lo, double rot_hi);
// OutOfMemory when an array cannot be had.
Result<Grid> sweepGrid(const GridOpts& o);

// The settings' largest counts of angles and scales and their largest
// canvas side (the shear and stretch counts go up to 15 each).
inline constexpr uint32_t kMaxThetas = 720, kMaxSigmas = 129, kMaxCanvas = 256;

// The most canvas cells one sweep may score, summed over its candidates
// (each candidate's FFT planes grow with the G x G canvas): the largest
// grid without shear and stretch on the largest canvas, 720 x 129 x 256^2 =
// 6,086,983,680 cells. So every angle and scale count runs on every canvas,
// and the candidates (angles x scales x shears x stretches) may number up
// to 92,880 on 256 cells, 371,520 on 128, 1,486,080 on 64 and 5,944,320 on
// 32. A bound on the running time: on a CPU device (Mesa's lavapipe) a
// candidate of the 128-cell canvas costs 11 to 17 ms, so a sweep at the
// limit runs for over an hour there, while the clamps with 15 shears and 15
// stretches would allow grids of 20 million candidates (days of work).
inline constexpr uint64_t kMaxSweepCells = uint64_t{kMaxThetas} * kMaxSigmas * kMaxCanvas * kMaxCanvas;
static_assert(kMaxSweepCells == 6'086'983'680);

// BadSetting when the grid of G x G canvases holds more than kMaxSweepCells
// cells.
Status checkGridSize(const Grid& grid, uint32_t G);

// ---- The GPU sweep -----------------------------------------------------------------

// The 96-byte uniform block of every sweep kernel.
struct SU {
  uint32_t nx = 0;
  uint32_t win_x = 0;
  uint32_t n_real = 0;
  uint32_t n_cplx = 0;
  uint32_t n_out = 0;
  uint32_t src_w = 0;
  uint32_t src_h = 0;
  uint32_t min_n = 12;
  float ox = 0;
  float oy = 0;
  float cell = 1;
  float ridge = 1e-4f;
  uint32_t mode = 0;
  uint32_t cand0 = 0;
  uint32_t n_peak = 4;
  uint32_t n_corr = 0;
  uint32_t ny = 0;
  uint32_t win_y = 0;
  uint32_t fx0 = 0;
  uint32_t fy0 = 0;
  uint32_t grid = 0;
  uint32_t p0 = 0, p1 = 0, p2 = 0;
};
static_assert(sizeof(SU) == 96);

// One local maximum of a candidate's score over shifts.
struct Peak {
  double score = 0;  // fixed-pixel units (cells times cell area)
  double th = 0;     // the candidate's theta and sigma
  double s = 0;
  lie::Mat3 H{};  // the peak's pose
  uint32_t cand = 0;  // candidate index in grid order
  uint32_t it = 0, is = 0, ik = 0, ia = 0;
  int32_t sx = 0, sy = 0;  // canvas shift in cells
};

struct SweepOut {
  std::vector<Peak> peaks;
  std::vector<float> best;  // per candidate in grid order: its best peak score, 0 without peak
  double cell = 0;          // cell side, fixed pixels
  uint32_t n = 0;           // largest plane side among candidates with a peak
  uint32_t nc = 0;          // candidates swept
};

struct SweepOpts {
  lie::Mat3 H0 = lie::kIdentity;  // base pose
  const Grid* grid = nullptr;
  double min_overlap = 0.05;  // fraction of the fixed image, already clamped to [0, 0.5]
  uint32_t G = 128;           // canvas side in cells
  uint32_t mode = 1;          // 0 global SMI, 1 exact SMI, 2 E4, 3 lambda-max
  uint32_t n_peak = 4;
  uint32_t batch = 64;  // most candidates per FFT batch
  // Most candidates whose poses and peaks are held on the GPU at once; 0:
  // as many as the device's bindings hold. Longer lists run in several
  // uploads, still with one wait.
  uint64_t chunk = 0;
};

// The feature set a sweep stack is made from: its generation (0: none, or
// unknown) and whether it is the edge-weighted stack.
struct StackSource {
  uint64_t generation = 0;
  bool edge = false;
  bool operator==(const StackSource&) const = default;
};

struct Sweep {
  // One candidate.
  struct Cd {
    double th = 0, s = 0;
    lie::Mat3 H{};
    uint32_t it = 0, is = 0, ik = 0, ia = 0;
    uint32_t gx0 = 0, gy0 = 0;  // first canvas cell of its window
    uint32_t nx = 0, ny = 0;    // its plane size
    float taps = 1;
  };

  gpu::gpu::Gpu* g = nullptr;
  smi::Smi* smi = nullptr;
  gpu::gpu::Kernels k;  // sweep.wgsl with the copula functions, pipelines "sweep/<entry>"
  gpu::gpu::Buf il[2];  // interleaved stacks, moving and fixed; kept, grown only
  StackSource il_source[2];  // what each interleaved stack was made from
  gpu::gpu::Buf poses, pose_fixed, spec_b, spec_a, work, ns, peaks;  // per sweep
  uint32_t img[2][2] = {{0, 0}, {0, 0}};              // size of each interleaved stack

  void init(gpu::gpu::Gpu& gpu, smi::Smi& score);
  // OutOfMemory unless the interleaved stack of a w x h image, which the
  // kernels bind whole, fits one binding of the device.
  static Status stackFits(const gpu::api::Limits& lim, uint32_t w, uint32_t h);
  // Records the interleave of a side's 5-plane stack (w x h), which
  // stackFits has accepted; nothing when the side's interleaved stack was
  // made from the same known source (a generation above 0) already.
  void setImage(uint32_t side, const gpu::gpu::Buf& stack, uint32_t w, uint32_t h, StackSource source = {});
  // The whole sweep, with its one wait.
  Result<SweepOut> sweep(const SweepOpts& o);
  // Releases the per-sweep buffers; keeps the stacks (the FFT plans are the
  // engine's).
  void release();
  void deinit();

  // The bytes of the largest buffer a sweep binds whole.
  uint64_t cap() const;
};

// ---- Batched Gauss-Newton climb ----------------------------------------------------

// A climbed pose and its score (-infinity until scored).
struct Cand {
  lie::Mat3 H{};
  double score = 0;
};

// Climbs every start pose together for at most `iters` steps: per step one
// gradient batch (with the Gauss-Newton matrix) for the poses still moving,
// ascent trials along the unit gradient for every amplitude of the ladder
// and Gauss-Newton trials at 0.5 to 8 times the damped solve (tangent norm
// at most 0.25), one score batch for all trials; a pose takes its first
// trial that beats its score and stops moving when none does. The stop flag
// is read before every step. Tangent steps are in the normalised units of a
// rw x rh image.
Result<std::vector<Cand>> gnBatch(pair::Pair& pr, std::span<const lie::Mat3> starts, uint32_t iters,
                                    lie::Group group, double rw, double rh, std::span<const double> amps,
                                    const std::atomic<bool>* stop);

// The rotation (radians) and isotropic scale of H relative to H0 at the
// point (x, y).
std::array<double, 2> simOf(const lie::Mat3& H, const lie::Mat3& H0, double x, double y);

// ---- Drivers -----------------------------------------------------------------------

// The cloud's random numbers (mulberry32): each draw u is in [0, 1); seed 0
// counts as 1.
struct Mulberry32 {
  uint32_t s;
  explicit Mulberry32(uint32_t seed) : s(seed == 0 ? 1 : seed) {}
  double next() {
    s += 0x6D2B79F5u;
    uint32_t t = (s ^ (s >> 15)) * (s | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return double(t ^ (t >> 14)) / 4294967296.0;
  }
};

// The result of tvk_search (104 bytes, tvk_search_result).
struct Outcome {
  lie::Mat3 H = lie::kIdentity;  // the engine's pose after the search
  double score = 0;
  double prev = 0;        // the score of the pose the search started from
  uint32_t improved = 0;  // 1 when the engine's pose changed
  uint32_t count_a = 0;   // sweep: peaks kept; cloud: evaluations
  uint32_t count_b = 0;   // sweep: finalists climbed; cloud: seeds
  uint32_t pad = 0;
};
static_assert(sizeof(Outcome) == 104);

// Keeps at most k peaks, best first: a peak is dropped when a kept one lies
// within 2 theta steps (around the circle when the grid wraps), 2 sigma
// steps, 1 shear and 1 stretch step and 4 cells of shift.
Result<std::vector<Peak>> nms4(std::span<const Peak> peaks, const Grid& grid, uint32_t k);

// The search of tvk_search on prepared images: the cloud or the sweep as
// "search_mode" says. The sweep takes its state from `sweeper`, which makes
// it on first use.
Result<Outcome> run(const drive::Context& ctx, const std::function<Sweep&()>& sweeper);
Result<Outcome> runSweep(const drive::Context& ctx, const std::function<Sweep&()>& sweeper);
Result<Outcome> runCloud(const drive::Context& ctx);

// The "trail" and "pose" events of a pose the search has just applied.
Status trail(const drive::Context& ctx, std::string_view label, const lie::Mat3& H);

}  // namespace search
