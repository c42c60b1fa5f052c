/*
 * Drives one match on the GLS core. matchPair resets the counters, corr_count and match_j, then
 * takes one of two paths. The first loops over level pairs: a GPU consensus per pair pools its
 * inliers, and fitCorr fits the pooled list. The second matches all keypoints at once and fits
 * with the GPU consensus and refineAffine, or with fitRobust. The core's block p is shared,
 * mutable state: each step rewrites its slice fields, seed and inlier2, and KeepInlier2 restores
 * inlier2 on every return path. The transform is then read back through readH.
 */
#include "match/pair.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "match/fit.h"
#include "match/nn.h"

namespace match {
namespace {

// Every GPU sample-consensus fit of this driver counts inliers within 10 px.
constexpr float kFscInlier2 = 100.0f;

// Restores the block's inlier2 on every exit.
struct KeepInlier2 {
  gls::Gls& c;
  float saved;
  // inlier2 is saved at construction, so the destructor undoes changes made in the scope,
  // including on early returns through TVK_TRY.
  explicit KeepInlier2(gls::Gls& core) : c(core), saved(core.p.inlier2) {}
  ~KeepInlier2() { c.p.inlier2 = saved; }
};

}  // namespace

// Each vector gets at least one element, so every read has a nonzero size even for n1 or n2 of 0.
// All three reads finish at the single wait.
Result<MatchedKps> readKps(gls::Gls& c, uint32_t n1, uint32_t n2) {
  MatchedKps m;
  try {
    m.q.resize(std::max<uint32_t>(n1, 1));
    m.d.resize(std::max<uint32_t>(n2, 1));
    m.j.resize(std::max<uint32_t>(n1, 1));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  c.g->read(c.kps.id, 0, m.q.data(), m.q.size() * sizeof(gls::Kp));
  c.g->read(c.kps_b.id, 0, m.d.data(), m.d.size() * sizeof(gls::Kp));
  c.g->read(c.match_j.id, 0, m.j.data(), m.j.size() * 4);
  TVK_TRY(c.g->wait());
  return m;
}

// Reads n × des_dim floats per side; n1 = 500 with 128 floats reads 256,000 bytes. An empty side
// skips its read, but the wait still runs.
Result<Descriptors> readDescriptors(gls::Gls& c, uint32_t n1, uint32_t n2) {
  Descriptors des;
  des.D = c.des_dim;
  try {
    des.q.resize(uint64_t{n1} * des.D);
    des.d.resize(uint64_t{n2} * des.D);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  if (!des.q.empty()) c.g->read(c.des.id, 0, des.q.data(), des.q.size() * 4);
  if (!des.d.empty()) c.g->read(c.des_b.id, 0, des.d.data(), des.d.size() * 4);
  TVK_TRY(c.g->wait());
  return des;
}

Status mutualSlice(gls::Gls& c) {
  matchNN(c, true);
  return keepMutual(c);
}

Result<Inliers> matchPerOctave(gls::Gls& c, uint32_t n1, uint32_t n2, const MatchOptions& opt,
                               std::span<const gls::Level> lev0, std::span<const gls::Level> lev1) {
  gls::Params& p = c.p;
  const uint32_t base = p.seed;
  uint32_t k = 0;
  for (const gls::Level& a : lev0) {
    // Levels with fewer than 3 keypoints are skipped before k advances, so they do not shift the
    // seeds of later pairs.
    if (a.count < 3) continue;
    for (const gls::Level& b : lev1) {
      if (b.count < 3) continue;
      p.n_query = a.count;
      p.n_db = b.count;
      p.q_offset = a.offset;
      p.db_offset = b.offset;
      // Pair k = 2 draws with seed base + 20014. The sum wraps modulo 2^32.
      p.seed = base + 10007u * k;
      matchNN(c, false);
      if (opt.mutual) TVK_TRY(mutualSlice(c));
      // Built anew in each iteration, so inlier2 returns to the caller's value before the next
      // pair. Trials count within 10 px, and pooling uses the larger radius: a caller's inlier2 of
      // 25 pools within 10 px, one of 400 within 20 px.
      KeepInlier2 keep(c);
      p.inlier2 = kFscInlier2;
      TVK_TRY(fscTrials(c, a.count, p.n_trials));
      p.inlier2 = std::max(keep.saved, kFscInlier2);
      TVK_TRY(reduceKeepCorr(c));
      ++k;
    }
  }
  // Resets the slice to the whole sets, so that fitCorr and readDescriptors see every keypoint.
  p.seed = base;
  p.q_offset = p.db_offset = 0;
  p.n_query = n1;
  p.n_db = n2;
  // Only the CPU methods get descriptors, which they use for their draw order.
  if (opt.method == settings::MatchMethod::lofsc) return fitCorr(c, n1, n2, opt.method, opt.homography, p.n_trials);
  // The CPU fitters draw the pooled pairs in the order of their
  // descriptor similarity, as on the global path.
  auto des = readDescriptors(c, n1, n2);
  if (!des) return des.error();
  return fitCorr(c, n1, n2, opt.method, opt.homography, p.n_trials, &*des);
}

// Skips pairs whose partner is kNone or outside n2, so points and scores stay aligned index by
// index. The count comes from the fitter. The support points are recounted under the final H with
// a strict < inlier_px² test and thinned by distinctPoints.
Result<Inliers> fitMatchesJs(gls::Gls& c, uint32_t n1, uint32_t n2, const MatchOptions& opt) {
  auto m = readKps(c, n1, n2);
  if (!m) return m.error();
  auto des = readDescriptors(c, n1, n2);
  if (!des) return des.error();
  std::vector<float> dots;
  try {
    dots.resize(n1);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  matchDots(des->q, des->d, n2, des->D, std::span<const uint32_t>(m->j.data(), n1), dots);
  Pts pts;
  std::vector<double> scores;
  try {
    for (uint32_t i = 0; i < n1; ++i) {
      const uint32_t j = m->j[i];
      if (j == kNone || j >= n2) continue;
      pts.push(m->q[i].x, m->q[i].y, m->d[j].x, m->d[j].y);
      scores.push_back(dots[i]);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const Options o = optionsFrom(c.p, opt.method, opt.homography);
  auto fit = fitRobust(pts, scores, o);
  if (!fit) return fit.error();
  writeH(c, fit->H);
  std::vector<lie::Vec2> fixed;
  try {
    for (size_t k = 0; k < pts.size(); ++k)
      if (resid2(fit->H, pts.px[k], pts.py[k], pts.qx[k], pts.qy[k]) < o.inlier_px * o.inlier_px)
        fixed.push_back({pts.qx[k], pts.qy[k]});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Inliers{fit->ninl, distinctPoints(fixed, o.inlier_px, kSupportPoints)};
}

// Takes the consensus transform from readH, either as the host copy or read back. Inliers are
// pairs with squared residual below accept_px², so accept_px = 5 keeps a pair at 4.9 px. The
// inliers are counted twice: once to pick the refit's points, and again under whichever transform
// is kept.
Result<Inliers> refineAffine(gls::Gls& c, uint32_t n1, uint32_t n2, double accept_px) {
  auto fsc = readH(c);
  if (!fsc) return fsc.error();
  lie::Mat3 H = *fsc;
  auto m = readKps(c, n1, n2);
  if (!m) return m.error();
  std::vector<lie::Vec2> p, q;
  try {
    for (uint32_t i = 0; i < n1; ++i) {
      const uint32_t j = m->j[i];
      if (j == kNone || j >= n2) continue;
      p.push_back({m->q[i].x, m->q[i].y});
      q.push_back({m->d[j].x, m->d[j].y});
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  if (p.size() < 3) return Inliers{};
  const double thr = accept_px * accept_px;
  std::vector<lie::Vec2> pi, qi;
  try {
    for (size_t k = 0; k < p.size(); ++k)
      if (resid2(H, p[k][0], p[k][1], q[k][0], q[k][1]) < thr) {
        pi.push_back(p[k]);
        qi.push_back(q[k]);
      }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // A refit that determines no affine map, or one that no hypothesis could
  // be, keeps the FSC transform.
  if (pi.size() >= 3)
    if (auto refit = lie::HAffineFromPts(pi, qi); refit && refitOk(c.p, *refit)) H = *refit;
  std::vector<lie::Vec2> fixed;
  try {
    for (size_t k = 0; k < p.size(); ++k)
      if (resid2(H, p[k][0], p[k][1], q[k][0], q[k][1]) < thr) fixed.push_back(q[k]);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  writeH(c, H);
  return Inliers{static_cast<uint32_t>(fixed.size()), distinctPoints(fixed, accept_px, kSupportPoints)};
}

// Clamps both counts to kMaxKps and n_trials to kMaxTrials. It fills every match_j slot with
// kNone, so queries that are skipped or unmatched read as kNone on every path.
Result<PairFit> matchPair(gls::Gls& c, uint32_t n1, uint32_t n2, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh,
                          const MatchOptions& opt, std::span<const gls::Level> lev0, std::span<const gls::Level> lev1) {
  gls::Params& p = c.p;
  n1 = std::min(n1, kMaxKps);
  n2 = std::min(n2, kMaxKps);
  p.n_query = n1;
  p.n_db = n2;
  p.q_offset = p.db_offset = 0;
  p.w = rw;
  p.h = rh;
  p.src_w = lw;
  p.src_h = lh;
  p.n_trials = std::min(p.n_trials, kMaxTrials);
  c.g->clear(c.counters);
  c.fsc.corr_count = 0;
  {
    std::vector<uint32_t> none;
    try {
      none.assign(kMaxKps, kNone);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    c.g->write(c.match_j.id, none.data(), none.size() * 4);
  }

  Inliers inl;
  // The level-pair path needs both level lists to be non-empty; otherwise the global path runs.
  if (opt.per_octave && !lev0.empty() && !lev1.empty()) {
    auto r = matchPerOctave(c, n1, n2, opt, lev0, lev1);
    if (!r) return r.error();
    inl = *r;
  } else {
    if (n1 > 0 && n2 > 0) {
      matchNN(c, false);
      if (opt.mutual) TVK_TRY(mutualSlice(c));
    }
    if (opt.method != settings::MatchMethod::lofsc) {
      auto r = fitMatchesJs(c, n1, n2, opt);
      if (!r) return r.error();
      inl = *r;
    } else if (n1 >= 3 && n2 >= 3) {
      {
        KeepInlier2 keep(c);
        p.inlier2 = kFscInlier2;
        TVK_TRY(fscTrials(c, n1, p.n_trials));
        TVK_TRY(fscReduce(c));
      }
      auto r = refineAffine(c, n1, n2, std::sqrt(std::max(static_cast<double>(p.inlier2), 1e-8)));
      if (!r) return r.error();
      inl = *r;
    } else {
      // With fewer than 3 keypoints on a side, the identity is written and the inlier count stays
      // 0.
      writeH(c, lie::kIdentity);
    }
  }
  PairFit out;
  out.ninl = inl.count;
  // The consensus fit is always affine, so homography support applies only to the CPU methods.
  const bool homography = opt.homography && opt.method != settings::MatchMethod::lofsc;
  auto H = readH(c);
  if (!H) return H.error();
  out.H = *H;
  // A transform that sends part of the moving image through infinity is no
  // pose, whichever fitter made it.
  out.supported = supports(inl.fixed_points, homography) && oneSignOver(out.H, lw, lh);
  return out;
}

}  // namespace match
