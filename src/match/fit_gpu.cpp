// Fast sample consensus on the GPU: recording of the hypothesis, counting,
// reduction and pooling kernels, and the host side of the fitted transform.
#include <algorithm>
#include <cmath>

#include "match/fit.h"

namespace match {

namespace {

using gpu::gpu::Buf;

uint32_t groups(uint32_t n, uint32_t per) { return (n + per - 1) / per; }

// Whether buf exists, holds at least `need` bytes and can be bound whole.
bool holds(const gls::Gls& g, const Buf& buf, uint64_t need) {
  const uint64_t limit = g.g->limits().max_storage_binding;
  return buf.id != 0 && buf.size >= need && (limit == 0 || buf.size <= limit);
}

}  // namespace

Status fscReady(const gls::Gls& g) {
  if (g.g == nullptr) return Error::OutOfMemory;
  // The keypoint handles may point at other detectors' keypoint buffers,
  // which the kernels read only below their counts.
  const bool ok = holds(g, g.kps, 16) && holds(g, g.kps_b, 16) &&
                  holds(g, g.match_j, uint64_t{kMaxKps} * 4) && holds(g, g.match_rev, uint64_t{kMaxKps} * 4) &&
                  holds(g, g.corr, uint64_t{kMaxCorr} * sizeof(Corr)) && holds(g, g.fsc_xy, uint64_t{kMaxKps} * 16) &&
                  holds(g, g.fsc_ok, uint64_t{kMaxKps} * 4) && holds(g, g.fsc_list, uint64_t{kMaxTrials} * 4) &&
                  holds(g, g.trials, uint64_t{kMaxTrials} * sizeof(Trial)) && holds(g, g.affine, 36) &&
                  holds(g, g.counters, 264 * 4);
  return ok ? Status{} : Status{Error::OutOfMemory};
}

Status fscTrials(gls::Gls& g, uint32_t n_query, uint32_t n_trials) {
  TVK_TRY(fscReady(g));
  gls::Params q = g.p;
  q.n_query = std::min(n_query, kMaxKps);
  q.n_trials = std::min(n_trials, kMaxTrials);
  const auto P = g.Pwith(q);
  g.run32("zero_pack", 1, 1, {g.counters.at(9)});
  g.run32("pack_fsc", groups(q.n_query, 64), 1,
          {P, g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.match_j.at(14), g.fsc_xy.at(30), g.fsc_ok.at(32)});
  g.run32("fsc_hyps", groups(q.n_trials, 64), 1,
          {P, g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.trials.at(15), g.fsc_ok.at(32), g.fsc_list.at(33)});
  return countTrials(g, q.n_trials);
}

Status countTrials(gls::Gls& g, uint32_t n_trials) {
  TVK_TRY(fscReady(g));
  g.run32("fsc_trial", groups(std::min(n_trials, kMaxTrials), 256), 1,
          {g.P(), g.counters.at(9), g.trials.at(15), g.fsc_xy.at(30), g.fsc_list.at(33)});
  return {};
}

Status fscReduce(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  g.run32("fsc_reduce", 1, 1, {g.counters.at(9), g.trials.at(15), g.affine.at(16)});
  g.affine_host.reset();
  return {};
}

Status keepCorr(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  g.run32("keep_corr", 1, 1,
          {g.P(), g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.match_j.at(14), g.affine.at(16), g.corr.at(28)});
  return {};
}

Status appendCorr(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  g.run32("append_corr", 1, 1, {g.P(), g.kps.at(7), g.counters.at(9), g.kps_b.at(12), g.match_j.at(14), g.corr.at(28)});
  return {};
}

Status keepMutual(gls::Gls& g) {
  TVK_TRY(fscReady(g));
  g.run32("keep_mutual", groups(std::min(g.p.n_query, kMaxKps), 64), 1,
          {g.P(), g.match_j.at(14), g.match_rev.at(23)});
  return {};
}

void writeH(gls::Gls& g, const Mat3& H) {
  std::array<float, 9> f;
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(H[i]);
  g.g->write(g.affine.id, f.data(), sizeof f);
  g.affine_host = f;
}

Result<Mat3> readH(gls::Gls& g) {
  Mat3 H;
  if (g.affine_host) {
    for (int i = 0; i < 9; ++i) H[i] = (*g.affine_host)[i];
    return H;
  }
  auto v = g.readF32(g.affine, 9);
  if (!v) return v.error();
  for (int i = 0; i < 9; ++i) H[i] = (*v)[i];
  return H;
}

double resid2(const Mat3& H, double px, double py, double qx, double qy) {
  double w = H[6] * px + H[7] * py + H[8];
  if (std::fabs(w) < 1e-12) w = 1e-12;
  const double u = (H[0] * px + H[1] * py + H[2]) / w - qx;
  const double v = (H[3] * px + H[4] * py + H[5]) / w - qy;
  return u * u + v * v;
}

}  // namespace match
