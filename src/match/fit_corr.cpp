// The fit of the pooled correspondence list: GPU sample consensus on the
// list and a least-squares refit, or the CPU robust fitter; then the
// one-to-one inliers into the match table.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "match/fit.h"
#include "match/robust/model.h"

namespace match {

namespace {

// The radius (squared, px^2) within which the GPU fits of the pooled list
// count inliers.
constexpr float kFscInlier2 = 100.0f;

// A pooled correspondence with its squared residual under the fit and its
// place in the list.
struct Pair {
  double e2 = 0;
  uint32_t qi = 0;
  uint32_t dj = 0;
  uint32_t k = 0;
};

bool finite(const Mat3& H) {
  for (double v : H)
    if (!std::isfinite(v)) return false;
  return true;
}

// match_j[0 .. max(n1, 1)) = kNone.
void fillMatchJ(gls::Gls& g, uint32_t n1) {
  const std::vector<uint32_t> none(std::max(n1, 1u), kNone);
  g.g->write(g.match_j.id, none.data(), none.size() * 4);
}

// The one-to-one selection: pairs by ascending residual (list order on
// ties); each query takes the first partner within the block's inlier
// radius. Writes match_j[0 .. n1) and the transform; returns the selected
// pairs' count and the distinct fixed points they land on.
Inliers writeMatches(gls::Gls& g, uint32_t n1, const Mat3& H, const std::vector<Corr>& list, const Pts& pts) {
  std::vector<Pair> pairs(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    const double e2 = resid2(H, pts.px[k], pts.py[k], pts.qx[k], pts.qy[k]);
    pairs[k] = Pair{std::isnan(e2) ? HUGE_VAL : e2, list[k].q, list[k].d, static_cast<uint32_t>(k)};
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.e2 < b.e2; });
  std::vector<uint32_t> mj(n1, kNone);
  std::vector<lie::Vec2> fixed;
  const double thr = g.p.inlier2;
  for (const Pair& p : pairs) {
    if (p.e2 < thr && mj[p.qi] == kNone) {
      mj[p.qi] = p.dj;
      fixed.push_back({pts.qx[p.k], pts.qy[p.k]});
    }
  }
  if (n1 > 0) g.g->write(g.match_j.id, mj.data(), mj.size() * 4);
  writeH(g, H);
  return Inliers{static_cast<uint32_t>(fixed.size()), distinctPoints(fixed, std::sqrt(thr), kSupportPoints)};
}

// GPU sample consensus on the first m records of the (sorted) list, inliers
// within 10 px, then one least-squares affine refit on the pairs within
// max(inlier2, 100), unless the refit fails the hypotheses' gate. Leaves the block's slices and trial count as set here.
Result<Mat3> fscOnList(gls::Gls& g, uint32_t m, uint32_t n2, uint32_t n_trials, const Pts& pts) {
  gls::Params& p = g.p;
  p.n_query = m;
  p.n_db = n2;
  p.q_offset = 0;
  p.db_offset = 0;
  p.n_trials = std::min(n_trials, kMaxTrials);
  const float saved = p.inlier2;
  p.inlier2 = kFscInlier2;
  Status st = corrTrials(g);
  if (st) st = countTrials(g, p.n_trials);
  if (st) st = fscReduce(g);
  p.inlier2 = saved;
  TVK_TRY(st);
  auto fsc = readH(g);
  if (!fsc) return fsc.error();
  Mat3 H = *fsc;

  const double thr = std::max(static_cast<double>(p.inlier2), static_cast<double>(kFscInlier2));
  std::vector<lie::Vec2> src, dst;
  for (size_t k = 0; k < pts.size(); ++k) {
    if (resid2(H, pts.px[k], pts.py[k], pts.qx[k], pts.qy[k]) < thr) {
      src.push_back({pts.px[k], pts.py[k]});
      dst.push_back({pts.qx[k], pts.qy[k]});
    }
  }
  if (src.size() >= 3) {
    if (std::optional<Mat3> A = lie::HAffineFromPts(src, dst); A && refitOk(p, *A)) H = *A;
  }
  return H;
}

// The descriptor similarity of each listed pair (matchDots of the pair).
std::vector<double> similarity(const Descriptors& des, const std::vector<Corr>& list) {
  std::vector<double> scores(list.size());
  const std::span<const float> db(des.d);
  for (size_t k = 0; k < list.size(); ++k) {
    const uint64_t at = uint64_t{list[k].q} * des.D;
    float dot = -1e9f;
    if (at + des.D <= des.q.size())
      matchDots(std::span<const float>(des.q).subspan(at, des.D), db, static_cast<uint32_t>(des.d.size() / std::max(des.D, 1u)),
                des.D, std::span<const uint32_t>(&list[k].d, 1), std::span<float>(&dot, 1));
    scores[k] = dot;
  }
  return scores;
}

Result<Inliers> fitPooled(gls::Gls& g, uint32_t n1, uint32_t n2, settings::MatchMethod method, bool homography,
                           uint32_t n_trials, const Descriptors* des) {
  uint32_t counts[4] = {};
  std::vector<Corr> raw(kMaxCorr);
  std::vector<gls::Kp> k1(std::max(n1, 1u)), k2(std::max(n2, 1u));
  g.g->read(g.counters.id, 0, counts, sizeof counts);
  g.g->read(g.fsc.corr.id, 0, raw.data(), raw.size() * sizeof(Corr));
  g.g->read(g.kps.id, 0, k1.data(), k1.size() * sizeof(gls::Kp));
  g.g->read(g.kps_b.id, 0, k2.data(), k2.size() * sizeof(gls::Kp));
  TVK_TRY(g.g->wait());

  g.fsc.corr_count = std::min(counts[3], kMaxCorr);
  auto identity = [&]() {
    writeH(g, lie::kIdentity);
    fillMatchJ(g, n1);
    return Inliers{};
  };
  if (counts[3] <= 2) return identity();

  std::vector<Corr> list;
  list.reserve(g.fsc.corr_count);
  for (uint32_t k = 0; k < g.fsc.corr_count; ++k)
    if (raw[k].q < n1 && raw[k].d < n2) list.push_back(raw[k]);
  std::sort(list.begin(), list.end(), [](const Corr& a, const Corr& b) { return a.q < b.q || (a.q == b.q && a.d < b.d); });
  const uint32_t m = static_cast<uint32_t>(list.size());
  Pts pts;
  for (const Corr& c : list) pts.push(k1[c.q].x, k1[c.q].y, k2[c.d].x, k2[c.d].y);
  if (m > 0) g.g->write(g.fsc.corr.id, list.data(), list.size() * sizeof(Corr));
  if (m <= 2) return identity();

  Mat3 H;
  if (method == settings::MatchMethod::lofsc) {
    auto r = fscOnList(g, m, n2, n_trials, pts);
    if (!r) return r.error();
    H = *r;
  } else {
    // Without a ranking PROSAC would draw only from the first pairs of the
    // list, which is sorted by query slot and so by place in the image.
    const std::vector<double> scores = des != nullptr ? similarity(*des, list) : std::vector<double>{};
    auto fit = fitRobust(pts, scores, optionsFrom(g.p, method, homography));
    if (!fit) return fit.error();
    // No model passed the fitter's checks: its identity is no fit, and no
    // pair is an inlier of it.
    if (fit->ninl == 0) return identity();
    H = fit->H;
  }
  if (!finite(H)) H = lie::kIdentity;
  return writeMatches(g, n1, H, list, pts);
}

}  // namespace

bool refitOk(const gls::Params& p, const Mat3& H) { return finite(H) && scaleOk(H, p.scale_lo, p.scale_hi); }

Result<Inliers> fitCorr(gls::Gls& g, uint32_t n1, uint32_t n2, settings::MatchMethod method, bool homography,
                        uint32_t n_trials, const Descriptors* des) {
  TVK_TRY(fscReady(g));
  // Counts beyond what the keypoint buffers hold are cut to it.
  n1 = static_cast<uint32_t>(std::min<uint64_t>({n1, kMaxKps, g.kps.size / sizeof(gls::Kp)}));
  n2 = static_cast<uint32_t>(std::min<uint64_t>({n2, kMaxKps, g.kps_b.size / sizeof(gls::Kp)}));
  try {
    return fitPooled(g, n1, n2, method, homography, n_trials, des);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace match
