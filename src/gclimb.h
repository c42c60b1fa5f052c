// The GPU refinement climb: moves the engine's pose (and, with the lattice
// on, its control points) uphill on the similarity score entirely on the GPU
// between two read-backs. Its kernels (shaders/climb.wgsl) make every
// decision in f32, interleaved with the per-pose score passes; one state
// buffer carries the pose, its score, gradient, bookkeeping and a trail of
// accepted moves. The host records eight gated iterations at a time and
// reads the state once per batch.
//
// Files: gclimb/kernels.cpp (pipelines, dispatch of the climb's own kernels,
// buffers), gclimb/stages.cpp (scored stages, Gauss-Newton blocks, hops, one
// iteration), gclimb/spline.cpp (bending energy and the spline stage),
// gclimb/run.cpp (set-up, batches, events, result).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "climb.h"
#include "drive.h"
#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "lie.h"
#include "pose/pose.h"
#include "result.h"

namespace gclimb {

// The uniform block of the climb's kernels (binding 0), 112 bytes.
struct CU {
  uint32_t n = 0;      // candidates of the stage; the current pose is candidate n
  uint32_t nk = 0;     // tangent coordinates: 6 affine, 8 homography
  uint32_t homog = 0;  // 1 for the homography group
  uint32_t sym = 0;    // 1: two scoring directions
  uint32_t hop = 0;    // 1: a hop is on
  uint32_t kind = 0;   // stage kind (below); for ls_cands the ladder (0 first, 1 second)
  uint32_t n_iters = 0;
  uint32_t np = 0;      // tangent rows of direction 0; spline parameters
  uint32_t stride = 0;  // reserved
  uint32_t mx = 0;      // shift map width; roto-scale map side; lattice side
  uint32_t my = 0;      // shift map height; angle samples per turn; lattice side
  uint32_t cw = 0;      // shift map cells across the canvas
  uint32_t ch = 0;
  uint32_t fw = 0;  // canvas size in pixels
  uint32_t fh = 0;
  uint32_t iter0 = 0;          // 1 in the start pose's stage, which records the start score
  float rw = 0, rh = 0;        // fixed image size
  float lw = 0, lh = 0;        // moving image size
  float ox = 0, oy = 0;        // canvas origin; rotation centre (fixed-image pixels)
  float p0 = 0;                // log-scale step per roto-scale map row; spline step cap
  float p1 = 0;                // spline stiffness factor
  uint32_t np1 = 0;            // tangent rows of direction 1
  uint32_t gate = 0xFFFFFFFF;  // state word that also switches a kernel off
  uint32_t pad1 = 0, pad2 = 0;
};
static_assert(sizeof(CU) == 112);

// Stage kinds (also the kinds of trail records).
enum Kind : uint32_t { rescore = 0, shift_hop = 1, gauss_newton = 2, spline_step = 3, rs_hop = 4, grad_step = 5 };

// The state buffer: 4,784 f32.
inline constexpr uint32_t kStateFloats = 4784;
inline constexpr uint32_t S_DONE = 0;      // > 0.5: the climb has stopped
inline constexpr uint32_t S_CUR = 1;       // score of the current pose
inline constexpr uint32_t S_MOVED = 2;     // a stage moved in this iteration
inline constexpr uint32_t S_STALL = 3;     // iterations in a row without a move
inline constexpr uint32_t S_ITER = 4;      // iterations done
inline constexpr uint32_t S_GNSTOP = 5;    // a Gauss-Newton or line-search stage beat nothing
inline constexpr uint32_t S_NREC = 6;      // trail records written
inline constexpr uint32_t S_FWD = 7;       // forward score of the current pose
inline constexpr uint32_t S_INV = 8;       // inverse score (0 when not symmetric)
inline constexpr uint32_t S_START = 9;     // score of the start pose
inline constexpr uint32_t S_KEPT = 10;     // the last spline stage kept the lattice
inline constexpr uint32_t S_H = 16;        // current pose, 9 values
inline constexpr uint32_t S_HI = 25;       // its inverse
inline constexpr uint32_t S_G = 40;        // gradient (8)
inline constexpr uint32_t S_A = 48;        // Gauss-Newton matrix, nk x nk
inline constexpr uint32_t S_MU = 112;      // step factor per candidate of the last stage
inline constexpr uint32_t S_REC = 128;     // trail records, kMaxRec x kRec
inline constexpr uint32_t S_AMPS = 4224;   // first line-search ladder (16)
inline constexpr uint32_t S_SAMPS = 4240;  // second line-search ladder (16)
inline constexpr uint32_t S_LAM = 4256;    // spline weight lambda (< 0: not set yet)
inline constexpr uint32_t S_FOK = 4257;    // the spline step solved
inline constexpr uint32_t S_FD = 4272;     // spline step, up to 512 values

inline constexpr float kNoScore = -3.0e38f;  // a score that is not defined
inline constexpr uint32_t kNoFlag = 0xFFFFFFFF;
inline constexpr uint32_t kRec = 16;  // trail record: kind, iteration, score, fwd, inv, factor, 0, pose
inline constexpr uint32_t kMaxRec = 256;
inline constexpr uint32_t kBatch = 8;  // iterations recorded per read-back
inline constexpr uint32_t kPacks = 7;  // lattice packs of a spline stage (6 steps and the lattice itself)

// ---- The climb's kernels --------------------------------------------------------

// The climb's module on g: climb.wgsl, pipelines "climb/<entry>", a failed
// build logged as "climb.wgsl <entry>: <error>". OutOfMemory.
Status initKernels(gpu::gpu::Kernels& k, gpu::gpu::Gpu& g);
// One climb kernel as a single workgroup, never through the gate: the
// kernels switch themselves off. With `cu`, the block is staged at binding 0
// with its gate word replaced by the gate's current extra flag word.
void k1(gpu::gpu::Kernels& k, std::string_view entry, const CU* cu, std::span<const gpu::api::Bind> binds);
inline void k1(gpu::gpu::Kernels& k, std::string_view entry, const CU* cu,
               std::initializer_list<gpu::api::Bind> binds) {
  k1(k, entry, cu, std::span(binds.begin(), binds.size()));
}

// ---- The spline stage's host side -----------------------------------------------

// The thin-plate bending energy R (P x P, P = 2 g^2, row-major) of a g x g
// lattice on a w x h image: c^T R c is the discrete bending energy of the
// displacement in pixels. OutOfMemory.
Result<std::vector<float>> bendingEnergy(uint32_t g, uint32_t w, uint32_t h);
// The largest move of any parameter along the step ladder (0.2 lattice
// spacings in normalised units).
float splineStepCap(uint32_t g);
// The factor that scales the trace of the assembled matrix into lambda.
float splineStiffness(double stiffness, uint32_t w, uint32_t h);

// ---- The climb ------------------------------------------------------------------

// Prepares (Gpu::prepare) the pipelines that a climb from c's settings asks
// for in its first batch, but for the lattice's and the roto-scale map's.
void prepare(const drive::Context& c);

// Whether the climb steps by line search (the metric has no Gauss-Newton
// matrix: e4) rather than by Gauss-Newton.
inline bool lineSearch(const settings::Settings& set) { return set.metric == settings::Metric::e4; }

// One climb's context.
struct Run {
  const drive::Context* ctx = nullptr;
  gpu::gpu::Gpu* g = nullptr;
  pose::Dir dirs[2];     // the live lattice: 0 moving on fixed, 1 fixed on moving
  pose::Dir dirs_pk[2];  // the same with one lattice per candidate
  size_t n_dirs = 1;
  gpu::gpu::Buf gn, work, rmat, pen, state, pick, hc;
  CU base;
  CU spline_u;  // base with n 6, np P, mx = my = g, p0, p1
  uint32_t n_amps = 0, n_samps = 0, npar = 0;
  lie::Group group = lie::Group::homography;
  bool line_search = false;  // the metric has no Gauss-Newton matrix (e4)
  bool lattice = false;
  uint32_t iter0 = 0;  // 1 while the start pose's stage is recorded
  // Scores that a stage would only compute again are reused: the second
  // line-search ladder after a first that beat nothing, and the re-scoring
  // after a spline step that kept the lattice. Set where every stage that
  // scores the pose again sums its moments in the same partial rows, so
  // that the saved score and gradient are the very values the repeat would
  // give.
  bool reuse_ladder = false;
  bool reuse_spline = false;

  gpu::gpu::Kernels k;  // the climb's module (initKernels)

  void k1(std::string_view entry, const CU* cu, std::initializer_list<gpu::api::Bind> binds) {
    gclimb::k1(k, entry, cu, binds);
  }
  // Releases the climb's buffers.
  void release();
  // The exit of a failed climb: ends an active gate, makes the engine's
  // lattice (that of the last completed batch) the GPU's live lattice
  // again, so that spline steps recorded by an unfinished batch leave no
  // trace once they run, and releases the buffers.
  void abandon();
  // 1 state, 2 and 3 the lanes' pose lists.
  std::array<gpu::api::Bind, 3> genBinds() const;
  // A candidate kernel with the shared bindings and up to kMaxExtra of its
  // own (checked when compiling).
  static constexpr size_t kMaxExtra = 5;
  void cands(std::string_view entry, const CU* cu) { candsWith(entry, cu, {}); }
  template <size_t N>
  void cands(std::string_view entry, const CU* cu, const gpu::api::Bind (&extra)[N]) {
    static_assert(N <= kMaxExtra, "a candidate kernel takes at most kMaxExtra bindings of its own");
    candsWith(entry, cu, std::span<const gpu::api::Bind>(extra, N));
  }
  void candsWith(std::string_view entry, const CU* cu, std::span<const gpu::api::Bind> extra);

  // Set-up: the kernels, settings, ladders, directions, buffers, host
  // state, the start pose's stage. Records GPU work; submits nothing itself.
  Status setup();
  // Whether the current pose scores to the same bits in stages of each of
  // these sizes (candidates with the current pose), in every direction.
  bool sameRows(std::initializer_list<uint32_t> sizes) const;
  // One scored stage of n candidates and the current pose, with the
  // gradient and Gauss-Newton matrix at the pick.
  void stage(uint32_t n, uint32_t kind);
  void stageOn(uint32_t n, uint32_t kind, std::span<const pose::Dir> ds, bool with_grad);
  // One Gauss-Newton block (line searches with the e4 metric).
  void gnBlock();
  // One iteration on the batch's canvas frame and roto-scale centre. Its
  // stopping rule runs with the start of the next iteration, or with
  // endIteration after the last of a batch.
  Status iteration(const lie::Frame& fr, lie::Vec2 centre, bool mirror);
  void endIteration();
  // The turn between iterations: the end of the open one, the start of
  // the next.
  void turn(bool begin);
  bool open_iteration = false;  // an iteration whose end is not recorded yet
  // The frame whose fixed-side canvas stack and spectra the last shift map
  // left in place (none once the roto-scale map has written them).
  std::optional<lie::Frame> fixed_frame;
  // One spline step at the current pose.
  void splineStage();
};

// Refines the pose (and lattice) from the pose; both images must be present
// and prepared (engine::Engine::needImages). After every completed batch the
// pose and lattice are replaced and the batch's events queued. The climb
// tests the cancel flag once per batch and leaves the flag alone: the caller
// lowers it when its call begins. Errors of the waits and the score maps;
// OutOfMemory.
Result<climb::Result> run(const drive::Context& c);

}  // namespace gclimb
