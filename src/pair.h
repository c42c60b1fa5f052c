// The scored pair: the engine's two score feature sets (side 0 moving, side
// 1 fixed), the free-form lattice and the pair's score settings, turned into
// the configurations of the per-pose passes. It scores single poses and
// batches, forward only or symmetric (the forward and the inverse direction
// averaged), computes pose and control-point gradients, and remembers the
// last 32 single-pose scores so that a pose scored again is not recomputed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "gpu/gpu.h"
#include "lie.h"
#include "moments.h"
#include "pose/pose.h"
#include "result.h"
#include "smi.h"

namespace pair {

// The score settings of the pair, derived from the engine's settings.
struct Settings {
  moments::Family family = moments::Family::smi;
  bool exact = false;
  bool edge = false;  // the metric is smi_edge
  bool symmetric = true;
};

// The FFD lattice: g x g control points, each a displacement pair (x, y) in
// destN units of the image that carries it (1 = half its width or height),
// row-major.
struct Ffd {
  static constexpr uint32_t kMaxValues = 512;
  uint32_t g = 4;
  float cps[kMaxValues] = {};
  bool on = false;
  bool source = false;  // lattice on the moving image (else on the fixed image)

  // Values in use: 2 g^2.
  uint32_t count() const { return 2 * g * g; }
  // On, with some value above 1e-12 in magnitude.
  bool live() const;
};

// One remembered single-pose score.
struct Memo {
  lie::Mat3 H{};
  uint64_t ctx = 0;
  double fwd = 0;
  std::optional<double> inv;
};

// One pose's score: the forward part, the inverse part (symmetric only) and
// their mean.
struct Parts {
  double fwd = 0;
  std::optional<double> inv;
  double mean = 0;
};

// The refinement climb's configurations: the shared lattice and per-pose
// lattice packs, each direction.
struct ClimbCfgs {
  pose::Cfg fwd, inv, fwd_pk, inv_pk;
};

// A score a beats b when a > b + max(1e-6 |b|, 1e-12); NaN never beats and is
// never beaten, equal scores keep the current pose.
bool beats(double a, double b);

struct Pair {
  static constexpr uint32_t kMemo = 32;

  pose::PoseGpu* pg = nullptr;
  smi::Features* a = nullptr;  // moving
  smi::Features* b = nullptr;  // fixed
  Ffd* ffd = nullptr;
  gpu::gpu::Buf cps, cps_adj;            // the lattice and its negation (the inverse direction's)
  gpu::gpu::Buf cps_pose, cps_pose_adj;  // per-pose lattices and their negations
  Memo memo[kMemo];
  uint32_t memo_len = 0;
  uint32_t memo_next = 0;
  Settings set;

  void init(pose::PoseGpu& passes, smi::Features& moving, smi::Features& fixed, Ffd& lattice);
  void deinit();

  // ---- Configurations; each uploads the lattice values it binds ----
  pose::Cfg base() const;
  pose::Cfg fwdCfg();
  pose::Cfg invCfg();
  // Per-pose lattices (2 g^2 values each), forward and inverse.
  Result<std::array<pose::Cfg, 2>> poseCfgs(std::span<const float> values);
  // The climb's four configurations; the pack buffers are sized for `packs`
  // lattices and written by the climb on the GPU.
  Result<ClimbCfgs> climbCfgs(uint32_t packs);

  // The memo key of the current settings, feature sets and lattice.
  uint64_t ctx() const;

  // ---- Scores ----
  // One pose, from the memo when the same pose was scored in the same state.
  Result<Parts> parts(const lie::Mat3& H);
  // A batch (the memo is written, never read); with per-pose lattices when
  // `values` is given (2 g^2 per pose, else BadControlPoints). A part that
  // is not finite counts as 0. Outputs are one per pose (BufferTooSmall when
  // shorter), here and below.
  Status scorePoses(std::span<const lie::Mat3> Hs, std::optional<std::span<const float>> values, std::span<double> out);

  // ---- Pose gradients ----
  Status gradBoth(std::span<const lie::Mat3> Hs, lie::Group group, bool hess, const pose::Cfg& fcfg,
                  const std::optional<pose::Cfg>& icfg, std::span<pose::Grad> out, bool remember);
  Status gradBatch(std::span<const lie::Mat3> Hs, lie::Group group, bool hess, std::span<pose::Grad> out);
  Status gradBatchCps(std::span<const lie::Mat3> Hs, std::optional<std::span<const float>> values, lie::Group group,
                      bool hess, std::span<pose::Grad> out);
  Result<pose::Grad> grad(const lie::Mat3& H, lie::Group group, bool hess);

  // ---- Control-point gradients ----
  // The score of one pose and its 2 g^2 lattice gradient values (zeros and
  // score 0 with the lattice off).
  Result<double> ffdGrad(const lie::Mat3& H, std::span<double> grads);
  // Per pose with per-pose lattices (2 g^2 values each, else
  // BadControlPoints): its score and 2 g^2 gradient values.
  Status ffdGradBatch(std::span<const lie::Mat3> Hs, std::span<const float> values, std::span<double> scores,
                      std::span<double> grads);

 private:
  std::optional<Parts> recall(uint64_t key, const lie::Mat3& H) const;
  void remember(const lie::Mat3& H, uint64_t key, double fwd, std::optional<double> inv);
  // The symmetric record of a forward and an inverse gradient at H.
  pose::Grad sym(const pose::Grad& F, const pose::Grad& I, const lie::Mat3& H, lie::Group group) const;
  pose::Dir forward(std::span<const lie::Mat3> Hs, const pose::Cfg& cfg) const { return {a, b, Hs, cfg}; }
  pose::Dir inverse(std::span<const lie::Mat3> Hs, const pose::Cfg& cfg) const { return {b, a, Hs, cfg}; }
  gpu::gpu::Gpu& gpu() const { return *pg->g; }
};

}  // namespace pair
