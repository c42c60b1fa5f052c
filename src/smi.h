// The score state and the per-side score features: a rank transform of the
// intensities, powers of the rank and its gradient magnitude, jointly
// whitened per image (or normal scores of the rank for the copula families).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "fft/fft.h"
#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "lie.h"
#include "moments.h"
#include "result.h"

namespace smi {

// The 64-byte uniform block of every kernel of the score module. A dispatch
// writes a whole block: the defaults below with the fields it names
// overridden (designated initialisers, e.g. U{.w = w, .h = h}).
struct U {
  uint32_t w = 1;
  uint32_t h = 1;
  uint32_t n = 1;
  uint32_t cw = 1;
  uint32_t ch = 1;
  uint32_t plane = 0;
  uint32_t plane_b = 0;
  uint32_t min_n = 12;
  float mean = 0.0f;
  float stdv = 1.0f;
  float scale = 1.0f;
  float ridge = 1e-4f;
  uint32_t gx = 0;
  uint32_t gy = 0;
  uint32_t theme = 0;
  uint32_t n_keys = 0;
};
static_assert(sizeof(U) == 64);

// Which feature-plane correlations make up the moment sums of a score map.
// From a stack [s0..s4] the correlation uses real planes 0..4 (the stack)
// and 5..14 (the ten products s(1+i)*s(1+j)/s0, i <= j). Moment plane k of
// the 45-sum layout is the correlation of one (moving, fixed) real-plane
// pair; two moment planes share one complex inverse FFT, so output o holds
// (ra1, rb1, 2o, ra2, rb2, 2o + 1), the second triple being (0, 0,
// 0xFFFFFFFF) when 2o + 1 is past the last moment plane.
struct CorrPlan {
  static constexpr uint32_t kMaxPairs = 138;
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  uint32_t n_real = 0;  // real planes per side: 5 global, 15 exact
  uint32_t n_corr = 0;  // moment planes: 25 global, 45 exact
  uint32_t n_out = 0;   // complex outputs: ceil(n_corr / 2)
  uint32_t pairs[kMaxPairs] = {};

  // The global plan (sums 0..24) or the exact plan (all 45 sums).
  static CorrPlan make(bool exact);
};

// The options of a shift or roto-scale score map.
struct MapOptions {
  double min_overlap = 0;  // least overlap as a fraction of the canvas cells (shift map; 0 = none)
  moments::Family family = moments::Family::smi;
  uint32_t cap = 0;  // largest FFT grid side asked for; 0 = the automatic grid
  bool exact = false;       // per-overlap whitening (SMI only)
  bool calibrated = false;  // calibrated score (SMI with exact only)
  bool edge = false;        // edge-weighted stacks

  // The exact correlation plan (all 45 sums): lambda-max, and exact SMI.
  bool planExact() const;
  // The kernel mode: 0 global SMI, 1 exact SMI, 2 E4, 3 lambda-max.
  uint32_t mode() const;
  // Calibration is applied only to exact SMI with calibrated set.
  bool calib() const;
};

// The log-polar grid of a roto-scale map: row y samples the radius
// exp(log0 + (y + 0.5) / n_lam * span), column x the angle (x + 0.5) * dth.
struct LogPolar {
  double log0 = 0;
  double span = 0;
  double dlam = 0;  // span / n_lam
  double dth = 0;   // 2 pi / n_th
};

// A shift map's grid: nx x ny cells, the canvas resampled onto the top-left
// cw x ch of them.
struct Grid {
  uint32_t nx = 0;
  uint32_t ny = 0;
  uint32_t cw = 0;
  uint32_t ch = 0;
};

// What a shift map was computed on.
struct ShiftPlan {
  Grid grid;
  lie::Frame fr;  // the canvas
  bool exact = false;
  bool calibrated = false;  // calibrated scores were computed
};

// What a roto-scale map was computed on.
struct RsPlan {
  double log0 = 0;
  double span = 0;
  double dlam = 0;
  double r0 = 0;  // inner radius used, canvas pixels
  double r1 = 0;  // outer radius used
  double cx = 0;  // centre, 0-based canvas pixels
  double cy = 0;
  uint32_t n = 0;  // grid side
  uint32_t n_th = 0;
  uint32_t n_lam = 0;
  lie::Frame fr;
  bool calibrated = false;
};

// The automatic grid of a W x H canvas: cells of e x e pixels, e the
// smallest power of two that leaves at most 256 cells along the longer side;
// each grid side the smallest power of two not below 2 * cells - 1, within
// [128, 512].
Grid autoShiftPlan(uint32_t W, uint32_t H);

// The largest grid side for a cap: min(cap, hw_max_n), halved while above 64
// and while the work and moment buffers of a t x t grid (64 and 4 * n_corr
// bytes per cell) exceed `max_binding`, then cut down to a smooth length.
uint32_t capSide(uint32_t cap, uint32_t hw_max_n, uint64_t max_binding, uint32_t n_corr);

// The least weighted count of a shift map cell: min_overlap of the cw x ch
// cells (when min_overlap > 0), at least 12.
uint32_t minCount(double min_overlap, uint32_t cw, uint32_t ch);

// The grid of a shift map of a W x H canvas: the automatic grid for side 0,
// else the linear-correlation plan under that side limit.
Grid shiftGrid(uint32_t W, uint32_t H, uint32_t side);

// The geometry of a roto-scale map about the canvas point (mx, my) (0-based):
// radii, log-polar grid and grid side. side 0 selects the automatic side (a
// power of two in [128, 512]), else the side is at most `side`.
struct RsGeometry {
  double r0 = 0;  // inner radius used
  double r1 = 0;  // outer radius used
  LogPolar lp;
  uint32_t n = 0;
  uint32_t n_lam = 0;
};
RsGeometry rsGeometry(const lie::Frame& fr, double mx, double my, std::optional<double> r0_opt,
                      std::optional<double> r1_opt, uint32_t side);

// One image's score features on the GPU.
struct Features {
  gpu::gpu::Buf feat;        // four feature planes, plane-major
  gpu::gpu::Buf mag;         // Sobel magnitude of the rank image
  gpu::gpu::Buf acf;         // normalised autocorrelation, 17 x 17 lags x 4 planes
  gpu::gpu::Buf stack;       // [w, w*f0, w*f1, w*f2, w*f3] with weight 1
  gpu::gpu::Buf stack_edge;  // the same weighted by mag; built on first use
  uint32_t w = 0;
  uint32_t h = 0;
  bool normal = false;  // feat holds normal scores (copula families)
  // Which build of the engine's feature sets this is (0 = none yet).
  uint64_t generation = 0;

  void deinit(gpu::gpu::Gpu& g);
};

// The score state, one per engine.
struct Smi {
  static constexpr uint64_t kPrmBytes = 64;
  static constexpr uint64_t kPairPrmBytes = 16;
  static constexpr uint64_t kPartBytes = 24576;
  static constexpr uint64_t kStatsBytes = 96;
  static constexpr uint64_t kLinvBytes = 96;
  static constexpr uint64_t kHistBytes = 1040;
  static constexpr uint64_t kCdfBytes = 1040;
  static constexpr uint64_t kArgBytes = 512;
  static constexpr uint64_t kResBytes = 16;
  static constexpr uint64_t kAcfBytes = 289 * 4 * 4;

  gpu::gpu::Gpu* g = nullptr;
  // The module: the copula functions, the feature kernels, the per-lag
  // scores and the map kernels; pipelines "smi/<entry>". The per-pose
  // passes build their kernels from this text with theirs added (pose.h).
  gpu::gpu::Kernels k;
  uint64_t builds = 0;    // feature sets built so far; numbers each set's generation
  uint32_t hw_max_n = 0;  // largest FFT line length the device allows
  CorrPlan plans[2];      // global, exact
  gpu::gpu::Buf pairs[2]; // the plans' pair lists, same order

  // Fixed buffers, created with the state.
  gpu::gpu::Buf prm;       // per-image statistics: 0 mean, 1 the constant 1.0, 2 spread,
                           // 4 to 7 the percentile search, 8 and 9 the intensity fences
  gpu::gpu::Buf pair_prm;  // slot 0: the pair's correlation area in pixels^2
  gpu::gpu::Buf part;      // per-workgroup partial results
  gpu::gpu::Buf stats;     // 21 finished moment sums
  gpu::gpu::Buf linv;      // whitening matrix (16) and feature means (4)
  gpu::gpu::Buf hist;      // 256-bin rank histogram
  gpu::gpu::Buf cdf;       // 257 exclusive prefix sums of hist
  gpu::gpu::Buf arg;       // map argmax partials
  gpu::gpu::Buf res;       // map argmax result

  // Scratch planes of the image being prepared, grown on demand.
  gpu::gpu::Buf z;
  gpu::gpu::Buf rank;
  gpu::gpu::Buf wgt;

  // Scratch of the correlation maps, grown on demand. smp, spec_a, spec_b,
  // work and corr are slots of the GPU front-end's shared scratch, taken
  // again by every map (ensureCorr, packFft); the others are the state's.
  gpu::gpu::Buf smp, cstack, cstack_b, spec_a, spec_b, work, corr, ns, lp_a, lp_b, ns_inv, ns_rs;
  // The engine's FFT plans, which the map grids take theirs from.
  fft::PlanCache* ffts = nullptr;

  // Created with the engine, after the GPU front-end and its plan cache.
  // Records no work.
  void init(gpu::gpu::Gpu& g, fft::PlanCache& fft_plans);
  void deinit();

  // Records the rebuild of `out` from a w x h f32 image. No wait.
  void prepare(const gpu::gpu::Buf& gray, uint32_t w, uint32_t h, Features& out, bool normal);
  // Records the search for the robust fences of a w x h f32 image (prm
  // slots 8 and 9): three times the range between its 1st and 99th
  // percentiles beyond each of them, or the whole f32 range when that range
  // is empty.
  void fences(const gpu::gpu::Buf& gray, uint32_t w, uint32_t h);
  // Records the w x h f32 image clamped at the fences that the last
  // prepare found (call it right after preparing that image) into the
  // scratch plane z, and returns z: valid until the next preparation. An
  // image with no value beyond the fences comes back bit for bit.
  const gpu::gpu::Buf& winsorised(const gpu::gpu::Buf& gray, uint32_t w, uint32_t h);
  // Records the correlation-area kernel of the two sides' features.
  void pairArea(const Features& a, const Features& b);
  // The weighted stack of `f`, with edge weights when `edge`.
  gpu::gpu::Buf stackOf(Features& f, bool edge);

  // ---- Correlation score maps (none of these waits) ----

  // The FFT plan of nx x ny planes from the engine's cache.
  Result<const fft::BatchFft*> fft2(uint32_t nx, uint32_t ny);
  // Grows the spectra, the product batch and the moment planes for an
  // nx x ny grid; OutOfMemory when one of them exceeds a storage binding.
  Status ensureCorr(uint32_t nx, uint32_t ny, const CorrPlan& plan);
  // Whether a buffer of `bytes` can be created and bound whole.
  bool fits(uint64_t bytes) const;
  // The largest usable grid side for the cap cap0.
  uint32_t capN(const CorrPlan& plan, uint32_t cap0) const;

  // Records the canvas stacks of pose H: the moving features' stack warped
  // onto the canvas of H (cstack) and the fixed stack pasted into it
  // (cstack_b). OutOfMemory, with nothing recorded, when a canvas stack
  // exceeds the device's buffer or binding size.
  Result<lie::Frame> poseStacks(Features& a, Features& b, const lie::Mat3& H, bool edge);
  // The same with the canvas pose (9 f32) already bound at binding 3; with
  // fixed_kept the fixed stack is not pasted again (see shiftMapAt).
  Status poseStacksOn(Features& a, Features& b, const lie::Frame& fr, const gpu::api::Bind& hc, bool edge,
                      bool fixed_kept = false);
  // Resamples a w x h stack onto the cw x ch cells of an nx x ny grid (into
  // smp, cw x ch cells per plane), packs its real planes two to a complex
  // plane into dst and transforms them.
  void packFft(const gpu::gpu::Buf& stack, uint32_t w, uint32_t h, const Grid& grid, const gpu::gpu::Buf& dst,
               uint32_t n_real, const fft::BatchFft& f, const LogPolar* lp);
  // The moment planes of every lag from the two spectra, and every cell's
  // score into dst.
  // The correlation plan is the one opt asks for (MapOptions::planExact).
  void correlate(const Grid& grid, const MapOptions& opt, uint32_t min_n, const LogPolar* lp, double area_scale,
                 const gpu::gpu::Buf& dst, const fft::BatchFft& f);
  // The peak of an nx x ny map into res: (value, index bits, value at index 0).
  void argmax(const gpu::gpu::Buf& map, uint32_t nx, uint32_t ny);
  // The shift map of the current canvas stacks into ns and its peak into res;
  // with fixed_kept the fixed side's spectra in spec_b are used as they are.
  Result<ShiftPlan> shiftMapFrom(const lie::Frame& fr, const MapOptions& opt, bool fixed_kept = false);
  // Prepares (Gpu::prepare) the pipelines of shiftMapAt, but for the FFT's,
  // which depend on the canvas.
  void prepareShiftMap(const MapOptions& opt);
  // poseStacksOn with the canvas pose in the first 9 f32 of buffer hc, then
  // shiftMapFrom. The fixed side's canvas stack and spectra depend only on
  // the frame, the options and the fixed features: fixed_kept says that the
  // previous call made them for the same ones and that nothing has written
  // cstack_b or spec_b since, so that this call makes only the moving side's.
  Result<ShiftPlan> shiftMapAt(Features& a, Features& b, const lie::Frame& fr, uint32_t hc, const MapOptions& opt,
                               bool fixed_kept = false);

  // The roto-scale map of the current canvas stacks about (cx, cy), 1-based
  // fixed-image pixels, into dst (grown here). No peak search.
  Result<RsPlan> rsMapFrom(const lie::Frame& fr, std::optional<double> r0_opt, std::optional<double> r1_opt,
                           const MapOptions& opt, double cx, double cy, gpu::gpu::Buf& dst);
  // poseStacksOn with the canvas pose in buffer hc, then rsMapFrom.
  Result<RsPlan> rsMapAt(Features& a, Features& b, const lie::Frame& fr, uint32_t hc, const MapOptions& opt,
                         double cx, double cy, gpu::gpu::Buf& dst);
  // The finished roto-scale map into ns_rs: the mean with the inverse-frame
  // map when inv is given, cells outside the scale window [smin, smax] set
  // to 0; then its peak into res.
  void rsFinish(const gpu::gpu::Buf& fwd, const gpu::gpu::Buf* inv, bool mirror_theta, uint32_t n, double dlam,
                double smin, double smax);

  // Dispatches of the module's kernels: the block u at binding 0 (none for
  // runBare), (x, y, z) workgroups or, for run1, a one-dimensional kernel of
  // 256 invocations per workgroup over `count` invocations.
  void run(std::string_view entry, uint32_t x, uint32_t y, uint32_t z, const U& u,
           std::initializer_list<gpu::api::Bind> binds) {
    k.run(entry, {x, y, z}, u, binds);
  }
  void runBare(std::string_view entry, uint32_t x, uint32_t y, uint32_t z,
               std::initializer_list<gpu::api::Bind> binds) {
    k.run(entry, {x, y, z}, binds);
  }
  void run1(std::string_view entry, uint32_t count, const U& u, std::initializer_list<gpu::api::Bind> binds) {
    k.run(entry, gpu::gpu::Dims::cover(count), u, binds);
  }
};

}  // namespace smi
