// Per-pose GPU passes: explicit poses of the image pair scored on the GPU.
// For a batch of poses the moment pass accumulates, per pose, the 45
// weighted moment sums of the overlap (layout in moments.h); they become the
// score and the 102 gradient coefficients either on the host (the host road)
// or on the GPU (moments_coefs, the GPU road), and the coefficients drive
// the gradient passes over the pose's tangent coordinates and over the
// control points of the free-form lattice, and the climb's stages.
//
// Two lanes: lane 0 is the forward direction (the moving image sampled on
// the fixed grid), lane 1 the inverse direction (the fixed image sampled on
// the moving grid under the inverse pose). Every kernel is an entry point of
// the score module (smi.h) with the passes' own kernels added.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "lie.h"
#include "moments.h"
#include "result.h"
#include "smi.h"

namespace pose {

// Process-wide tuning of the passes (tvk_tune_parts): reference pixels per
// thread and least workgroups of a batch of the moment pass, pixels per
// thread and the workgroup budget of the tangent pass.
inline std::atomic<uint64_t> px_per_thread{1024};
inline std::atomic<uint64_t> fill_wg{64};
inline std::atomic<uint64_t> tg_px{16};
inline std::atomic<uint64_t> tg_cap{256};

inline constexpr uint64_t kCpsBytes = 2048;   // 512 f32 control-point values
inline constexpr uint64_t kCoefBytes = 408;   // 102 f32 coefficients per pose
inline constexpr uint64_t kGensBytes = 288;   // 8 generators of 9 f32
inline constexpr uint64_t kSelBytes = 672;    // a selection block (at least 664 bytes)
inline constexpr uint64_t kSelCoef = 64;      // float offset of its coefficients
inline constexpr uint32_t kFfdCell = 332;     // cell sums per lattice cell
inline constexpr uint32_t kChunkPoints = 16;  // control points per ffd_grad chunk
inline constexpr uint32_t kMomentRow = 45;    // floats per moment partial row
inline constexpr uint32_t kTangentRow = 44;   // floats per tangent partial row

// One direction's buffers. Each grows on demand and never shrinks; a grown
// buffer's old content is gone (every pass writes before it reads).
struct Lane {
  gpu::gpu::Buf hs;              // poses, 9 f32 each
  gpu::gpu::Buf part;            // moment partial rows (45 f32)
  gpu::gpu::Buf tpart;           // tangent partial rows (44 f32)
  gpu::gpu::Buf cmb;             // coefficient rows, 102 f32 per pose
  gpu::gpu::Buf gens;            // the generator block, 8 x 9 f32
  gpu::gpu::Buf sc;              // one score per pose (moments_coefs), NO_SCORE when undefined
  gpu::gpu::Buf selb;            // the climb's selection block: pose at float 0, coefficients at kSelCoef
  gpu::gpu::Buf ffdp;            // spline cell sums, kFfdCell per cell
  gpu::gpu::Buf ffdq;            // their chunks
  std::vector<float> raw, raw2;  // read-back destinations
  uint32_t nparts = 0;           // partial rows per pose of the lane's last moment pass
};

// A lattice bound to a pass.
struct FfdBind {
  gpu::gpu::Buf cps;  // x, y per control point, row-major, destN units of the lattice's image
  uint32_t gx = 0;    // lattice size; 0 = no lattice
  uint32_t gy = 0;
  bool source = false;    // the lattice lies on the sampled image
  bool per_pose = false;  // one lattice of gx*gy*2 values per pose, pose after pose
};

// How one direction is scored.
struct Cfg {
  FfdBind ffd;
  moments::Family family = moments::Family::smi;
  bool exact = false;  // exact per-overlap whitening of the SMI score
  bool edge = false;   // edge-weighted pixel pairs
};

// One scoring direction: features `a` sampled on the grid of `b` under the
// poses Hs (a-pixels to b-pixels).
struct Dir {
  const smi::Features* a = nullptr;
  const smi::Features* b = nullptr;
  std::span<const lie::Mat3> Hs;
  Cfg cfg;
};

// The score's gradient at one pose over the tangent coordinates of
// lie::generators (destN units of the reference image); entries from the
// group's nKeys on are 0. hess: the Gauss-Newton matrix packed k x k
// row-major (k = nKeys) in the first k*k entries.
struct Grad {
  double score = 0;
  double n = 0;  // sum of pair weights
  lie::Tangent grad{};
  std::optional<std::array<double, 64>> hess;
};

// The weight planes of a pass and the flag that switches them on.
struct Weights {
  gpu::gpu::Buf wa;
  gpu::gpu::Buf wb;
  uint32_t flag = 0;
};

// Partial rows per pose of a moment pass over px reference pixels for n poses.
uint32_t momentRows(uint64_t px, uint64_t n);
// Partial rows per pose of a tangent pass.
uint32_t tangentRows(uint64_t px, uint64_t n);
// One pose's score and coefficients on the host from its p moment partial
// rows: SMI with full coefficients, the copula families with coefficients
// only when `coefs`.
moments::Stats hostStats(const float* rows, uint32_t p, const Cfg& cfg, bool coefs);

struct PoseGpu {
  smi::Smi* smi = nullptr;
  gpu::gpu::Gpu* g = nullptr;
  // The score module with the passes' kernels added (smi_pose.wgsl), kept
  // apart so that building a preparation pipeline does not compile them;
  // pipelines "smi/<entry>" like the rest of the score module's.
  gpu::gpu::Kernels k;
  Lane lanes[2];
  gpu::gpu::Buf cps0;       // zeros, bound as the lattice of passes without one
  gpu::gpu::Buf ffd_parts;  // the chunks of the control-point partial rows

  // Created with the engine after the score state: clears cps0 on the GPU
  // (recorded, nothing submitted).
  void init(smi::Smi& s);
  void deinit();

  // ---- Moment passes and coefficients ----
  // Writes the poses into the lane's hs and records the moment pass into its
  // part; sets its nparts. OutOfMemory for the host pose block.
  Status momentsPass(uint32_t lane, const Dir& d);
  // Records overlap_moments for n >= 1 poses in `hs` into `part` and returns
  // the partial rows per pose.
  uint32_t momentsOn(const smi::Features& a, const smi::Features& b, const gpu::gpu::Buf& hs, uint32_t n,
                     const Cfg& cfg, gpu::gpu::Buf& part);
  // The host road: one moment pass per lane with poses, one wait, then each
  // pose's score and coefficients on the host (copula coefficients only
  // unless score_only). out[i] receives one entry per pose of dirs[i].
  Status stats2(std::span<const Dir> dirs, bool score_only, std::span<std::vector<moments::Stats>> out);
  // The scores only.
  Status scores2(std::span<const Dir> dirs, std::span<std::vector<double>> out);
  // Uploads coefficient rows into the lane's cmb.
  Status writeCoefs(uint32_t lane, std::span<const moments::Stats> stats);
  // Records the family's moments_coefs kernel for n poses of the listed
  // lanes (one or two) in one dispatch; parts[i] holds np[i] partial rows
  // per pose of lanes[i].
  void coefsLanes(std::span<const uint32_t> which, std::span<const gpu::gpu::Buf> parts, uint32_t n, uint32_t np0,
                  uint32_t np1, moments::Family family, bool exact);
  void coefsOn(uint32_t lane, uint32_t n, uint32_t np, moments::Family family, bool exact);
  // The weight planes of a pass: the Sobel magnitudes with edge, else the
  // feature planes as placeholders.
  static Weights weights(const smi::Features& a, const smi::Features& b, bool edge);
  // The lattice buffer of cfg, or cps0.
  const gpu::gpu::Buf& cpsBuf(const Cfg& cfg) const;
  // The 45 forward moment sums of one pose (tvk_moments).
  Result<moments::Sums> momentSums(const Dir& d);
  // `iters` moment passes of d's poses on lane 0, nothing read back, then one
  // wait (tvk_bench_moments).
  Status benchMoments(const Dir& d, uint32_t iters);

  // ---- Pose gradients ----
  // The group's generators for a wb x hb reference image, as f32, into the
  // lane's gens.
  void writeGens(uint32_t lane, lie::Group group, uint32_t wb, uint32_t hb);
  // Records tangent_grad for n poses (pose binding at slot 3, coefficient
  // binding at slot 10) into the lane's tpart; returns the rows per pose.
  uint32_t tangentOn(uint32_t lane, const Dir& d, const gpu::api::Bind& hs, const gpu::api::Bind& cmb, uint32_t n,
                     lie::Group group, bool hess);
  // The gradients of every lane's poses: on the GPU road (family smi in every
  // lane) with one wait, else on the host road (coefficients from the host).
  Status grads2(std::span<const Dir> dirs, lie::Group group, bool hess, std::span<std::vector<Grad>> out);

  // Prepares (Gpu::prepare) the pipelines that scoring poses of a family
  // and their gradients ask for.
  void prepare(moments::Family family);

  // ---- Control-point gradients and climb stages ----
  // Scores (n) and lattice gradients (n * gx * gy * 2, x then y per point) of
  // the poses of one direction with a lattice, on lane 0. The gradients are
  // zeroed first; without poses or lattice the scores stay unwritten.
  // BufferTooSmall (nothing written) when the lists are shorter.
  Status ffdGrads(const Dir& d, std::span<double> scores, std::span<double> grads);
  // Scores and coefficients of n poses per lane that the climb wrote into the
  // lanes' hs; nothing is read back.
  void stageScores(std::span<const Dir> dirs, uint32_t n);
  gpu::api::Bind selPose(uint32_t lane) const;
  gpu::api::Bind selCoef(uint32_t lane) const;
  // Gathers the pose whose index the pick buffer holds (float 0) and its
  // coefficients into the lanes' selection blocks, then records the tangent
  // pass with the Gauss-Newton matrix for it; returns each lane's rows.
  std::array<uint32_t, 2> stageGrad(const gpu::gpu::Buf& pick, lie::Group group, std::span<const Dir> dirs);
  // Records the spline cell sums of the lane's selected pose into its ffdp.
  void stageFfdCells(uint32_t lane, const Dir& d);
  // One pose's record from its t tangent rows (44 f32 each); zero gradient
  // below 12 weighted samples.
  static Grad makeGrad(double score, double n, const float* rows, uint32_t t, lie::Group group, bool with_hess);

 private:
  // The uniform block shared by the pixel-pair kernels.
  smi::U pairU(const smi::Features& a, const smi::Features& b, const Cfg& cfg, const Weights& wt) const;
  // Writes the poses as f32 into the lane's hs.
  Status writePoses(uint32_t lane, std::span<const lie::Mat3> Hs);
};

}  // namespace pose
