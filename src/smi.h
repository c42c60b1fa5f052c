// The score state and the per-side score features: a rank transform of the
// intensities, powers of the rank and its gradient magnitude, jointly
// whitened per image (or normal scores of the rank for the copula families).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "gpu/gpu.h"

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
  std::string_view wgsl;  // the module text the pipelines are built from
  std::string pose_wgsl;  // that module with the per-pose passes' kernels and the copula functions
  uint64_t builds = 0;    // feature sets built so far; numbers each set's generation
  uint32_t hw_max_n = 0;  // largest FFT line length the device allows
  CorrPlan plans[2];      // global, exact
  gpu::gpu::Buf pairs[2]; // the plans' pair lists, same order

  // Fixed buffers, created with the state.
  gpu::gpu::Buf prm;       // per-image statistics: 0 mean, 1 the constant 1.0, 2 spread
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

  // Scratch of the correlation maps, grown on demand.
  gpu::gpu::Buf smp, cstack, cstack_b, spec_a, spec_b, work, corr, ns, lp_a, lp_b, ns_inv, ns_rs;

  // Created with the engine, after the GPU front-end. Records no work.
  void init(gpu::gpu::Gpu& g);
  void deinit();

  // Records the rebuild of `out` from a w x h f32 image. No wait.
  void prepare(const gpu::gpu::Buf& gray, uint32_t w, uint32_t h, Features& out, bool normal);
  // Records the correlation-area kernel of the two sides' features.
  void pairArea(const Features& a, const Features& b);
  // The weighted stack of `f`, with edge weights when `edge`.
  gpu::gpu::Buf stackOf(Features& f, bool edge);

  // The pipeline "smi/<entry>" (from pose_wgsl for the per-pose passes'
  // kernels); on failure logs "smi.wgsl <entry>: <error>"
  // and returns Gpu::kBadPipe, whose dispatches are skipped and make the
  // next wait fail.
  uint32_t pipe(std::string_view entry);
  // Stages u at binding 0 and dispatches (x, y, z) workgroups of entry.
  void run(std::string_view entry, uint32_t x, uint32_t y, uint32_t z, const U& u,
           std::initializer_list<gpu::api::Bind> binds);
  // The same for a kernel that reads no uniform block.
  void runBare(std::string_view entry, uint32_t x, uint32_t y, uint32_t z,
               std::initializer_list<gpu::api::Bind> binds);
  // A one-dimensional kernel of 256 invocations per workgroup over `count`
  // invocations, the workgroups split over x and y by Gpu::flat.
  void run1(std::string_view entry, uint32_t count, const U& u, std::initializer_list<gpu::api::Bind> binds);
};

}  // namespace smi
