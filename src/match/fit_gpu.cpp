// Fast sample consensus on the GPU: recording of the hypothesis, counting,
// reduction and pooling kernels, and the host side of the fitted transform.
#include <algorithm>
#include <cmath>

#include "match/fit.h"

namespace match {

namespace {

using gpu::gpu::Buf;

// Ceiling division giving the workgroups needed to cover n items at `per` each: n = 1500 and per =
// 1024 give 2, and n = 0 gives 0.
uint32_t groups(uint32_t n, uint32_t per) { return (n + per - 1) / per; }

// Block flags bit: score hypotheses by inlier coverage.
constexpr uint32_t kFscCover = 4;
// Hypotheses per counting workgroup (FSC_WG of the kernels).
constexpr uint32_t kFscGroup = 1024;
// Hypotheses per drawing workgroup: 64 threads of FSC_HYPS_PER each.
constexpr uint32_t kFscHypsGroup = 64 * 16;

// The consensus block of the core's block.
FscU block(const gls::Params& p) {
  // Copies into the 48-byte uniform block the fields that gls::Params shares with FscU. Callers
  // that clamp n_query or n_trials overwrite them on the copy afterwards, so g.p itself keeps the
  // unclamped values.
  return FscU{.n_query = p.n_query,
              .n_db = p.n_db,
              .q_offset = p.q_offset,
              .db_offset = p.db_offset,
              .n_trials = p.n_trials,
              .seed = p.seed,
              .inlier2 = p.inlier2,
              .flags = p.flags,
              .scale_lo = p.scale_lo,
              .scale_hi = p.scale_hi,
              .src_w = p.src_w,
              .src_h = p.src_h};
}

// Whether buf exists, holds at least `need` bytes and can be bound whole.
bool holds(const gls::Gls& g, const Buf& buf, uint64_t need) {
  // A binding limit of 0 counts as no limit. Otherwise a buffer larger than the limit fails, even
  // when it is big enough.
  const uint64_t limit = g.g->limits().max_storage_binding;
  return buf.id != 0 && buf.size >= need && (limit == 0 || buf.size <= limit);
}

}  // namespace

// Gives OutOfMemory when there is no GPU handle or when any buffer bound by the consensus kernels
// is missing, too small for the largest counts (kMaxKps keypoints, kMaxCorr records, kMaxTrials
// hypotheses) or too large to bind. Every recording entry point below calls it first, so no kernel
// is recorded against an unusable buffer.
Status fscReady(const gls::Gls& g) {
  if (g.g == nullptr) return Error::OutOfMemory;
  // The keypoint handles may point at other detectors' keypoint buffers,
  // which the kernels read only below their counts.
  const Fsc& f = g.fsc;
  const bool ok = holds(g, g.kps, 16) && holds(g, g.kps_b, 16) &&
                  holds(g, g.match_j, uint64_t{kMaxKps} * 4) && holds(g, g.match_rev, uint64_t{kMaxKps} * 4) &&
                  holds(g, f.corr, uint64_t{kMaxCorr} * sizeof(Corr)) && holds(g, f.xy, uint64_t{kMaxKps} * 16) &&
                  holds(g, f.ok, uint64_t{kMaxKps} * 4) && holds(g, f.list, uint64_t{kMaxTrials} * 4) &&
                  holds(g, f.trials, uint64_t{kMaxTrials} * sizeof(Trial)) && holds(g, f.affine, 36) &&
                  holds(g, g.counters, 264 * 4);
  return ok ? Status{} : Status{Error::OutOfMemory};
}

// Records the packing of the slice into xy and ok, the drawing of hypotheses into trials and list,
// and then their scoring. Each step reads what the one before wrote, so the order is fixed. Both
// counts are clamped to the capacities that fscReady checked.
Status fscTrials(gls::Gls& g, uint32_t n_query, uint32_t n_trials) {
  TVK_TRY(fscReady(g));
  Fsc& f = g.fsc;
  FscU u = block(g.p);
  u.n_query = std::min(n_query, kMaxKps);
  u.n_trials = std::min(n_trials, kMaxTrials);
  f.k.run("pack_fsc", {}, u,
          {g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.match_j.at(14), f.xy.at(30), f.ok.at(32)});
  // One drawing workgroup covers kFscHypsGroup = 1024 hypotheses, so 5000 trials dispatch
  // groups(5000, 1024) = 5 workgroups.
  f.k.run("fsc_hyps", {groups(u.n_trials, kFscHypsGroup)}, u,
          {g.kps.at(7), g.counters.at(9), g.kps_b.at(12), f.trials.at(15), f.ok.at(32), f.list.at(33)});
  return countTrials(g, u.n_trials);
}

// Chooses the coverage-scoring kernel when bit kFscCover (value 4) is set in g.p.flags, and the
// plain count otherwise. It dispatches one workgroup per 1024 hypotheses after clamping to
// kMaxTrials. The uniform block comes from g.p as it stands, so inlier2 must already be set there.
Status countTrials(gls::Gls& g, uint32_t n_trials) {
  TVK_TRY(fscReady(g));
  Fsc& f = g.fsc;
  const bool cover = (g.p.flags & kFscCover) != 0;
  f.k.run(cover ? "fsc_trial_cover" : "fsc_trial", {groups(std::min(n_trials, kMaxTrials), kFscGroup)}, block(g.p),
          {g.counters.at(9), f.trials.at(15), f.xy.at(30), f.list.at(33)});
  return {};
}

// fsc_reduce rewrites affine on the GPU from the trials, so the host copy is dropped. The next
// readH then reads the buffer back instead of returning a matrix from an earlier writeH.
Status fscReduce(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  Fsc& f = g.fsc;
  f.k.run("fsc_reduce", {}, {g.counters.at(9), f.trials.at(15), f.affine.at(16)});
  f.affine_host.reset();
  return {};
}

Status keepCorr(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  Fsc& f = g.fsc;
  f.k.run("keep_corr", {}, block(g.p),
          {g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.match_j.at(14), f.affine.at(16), f.corr.at(28)});
  return {};
}

// Binds trials, affine and corr in one kernel. Like fscReduce, it drops the host copy because
// affine may have been rewritten on the GPU.
Status reduceKeepCorr(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  Fsc& f = g.fsc;
  f.k.run("reduce_keep_corr", {}, block(g.p),
          {g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.match_j.at(14), f.trials.at(15), f.affine.at(16),
           f.corr.at(28)});
  f.affine_host.reset();
  return {};
}

Status appendCorr(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  g.fsc.k.run("append_corr", {}, block(g.p),
              {g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.match_j.at(14), g.fsc.corr.at(28)});
  return {};
}

// Dispatches one 64-thread group per 64 queries after clamping to kMaxKps, so 130 queries give 3
// groups. Only match_j and match_rev are bound, so both must already hold the forward and reverse
// matches.
Status keepMutual(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  g.fsc.k.run("keep_mutual", {groups(std::min(g.p.n_query, kMaxKps), 64)}, block(g.p),
              {g.match_j.at(14), g.match_rev.at(23)});
  return {};
}

// Unlike fscTrials, it neither clamps the counts nor scores the hypotheses; scoring needs a
// separate countTrials.
Status corrTrials(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  Fsc& f = g.fsc;
  const FscU u = block(g.p);
  f.k.run("pack_corr", {groups(u.n_query, 64)}, u,
          {g.kps.at(7), g.counters.at(9), g.kps_b.at(12), f.corr.at(28), f.xy.at(30)});
  f.k.run("fsc_hyps_corr", {groups(u.n_trials, kFscHypsGroup)}, u,
          {g.kps.at(7), g.counters.at(9), g.kps_b.at(12), f.trials.at(15), f.corr.at(28), f.list.at(33)});
  return {};
}

// Narrows the matrix to floats, uploads them and keeps the same floats on the host. A later readH
// therefore returns exactly what affine holds, without a read-back.
void writeH(gls::Gls& g, const Mat3& H) {
  std::array<float, 9> f;
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(H[i]);
  g.g->write(g.fsc.affine.id, f.data(), sizeof f);
  g.fsc.affine_host = f;
}

// Read errors are passed to the caller. The host path never fails.
Result<Mat3> readH(gls::Gls& g) {
  Mat3 H;
  if (g.fsc.affine_host) {
    for (int i = 0; i < 9; ++i) H[i] = (*g.fsc.affine_host)[i];
    return H;
  }
  auto v = g.readF32(g.fsc.affine, 9);
  if (!v) return v.error();
  for (int i = 0; i < 9; ++i) H[i] = (*v)[i];
  return H;
}

// Squared distance between H applied to p (with the projective divide) and q. A denominator within
// 1e-12 of zero becomes +1e-12, dropping its sign. For example, identity H, p = (10, 20) and q =
// (13, 24) give 3² + 4² = 25.
double resid2(const Mat3& H, double px, double py, double qx, double qy) {
  double w = H[6] * px + H[7] * py + H[8];
  if (std::fabs(w) < 1e-12) w = 1e-12;
  const double u = (H[0] * px + H[1] * py + H[2]) / w - qx;
  const double v = (H[3] * px + H[4] * py + H[5]) / w - qy;
  return u * u + v * v;
}

}  // namespace match
