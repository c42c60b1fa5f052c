// Fast sample consensus on the GPU and the fit of the pooled list, on a
// real device: the winning hypothesis against a CPU recomputation of every
// hypothesis, recovery of a known pose despite outliers, degenerate slices,
// determinism, pooling in query order past the list's capacity, the mutual
// filter, the trial cap, the readiness check, and fitCorr with each method.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "gpu/native.h"
#include "support/device.h"
#include "match/fit.h"
#include "support/host.h"

namespace {

using engine::Engine;
using gls::Kp;
using lie::Mat3;
using match::kNone;

const Mat3 kAffine = {0.95, -0.2, 30, 0.18, 1.02, -12, 0, 0, 1};
const Mat3 kHomography = {0.9, -0.1, 20, 0.12, 1.05, -15, 2e-4, -1e-4, 1};

// Largest distance between where A and B map the corners of a 300 x 300
// image.
double cornerError(const Mat3& A, const Mat3& B) { return testsupport::cornerError(A.data(), B.data(), 300, 300); }

// Least-squares affine map of src onto dst: the 3 x 3 normal equations of
// each output coordinate, solved by Cramer's rule.
Mat3 lsAffine(const std::vector<lie::Vec2>& src, const std::vector<lie::Vec2>& dst) {
  double n[3][3] = {}, bx[3] = {}, by[3] = {};
  for (size_t k = 0; k < src.size(); ++k) {
    const double r[3] = {src[k][0], src[k][1], 1};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) n[i][j] += r[i] * r[j];
      bx[i] += r[i] * dst[k][0];
      by[i] += r[i] * dst[k][1];
    }
  }
  auto det3 = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double d = det3(n);
  Mat3 H = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int c = 0; c < 3; ++c) {
    double mx[3][3], my[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        mx[i][j] = j == c ? bx[i] : n[i][j];
        my[i][j] = j == c ? by[i] : n[i][j];
      }
    H[c] = det3(mx) / d;
    H[3 + c] = det3(my) / d;
  }
  return H;
}

// ---- CPU recomputation of the hypotheses ---------------------------------------------

uint32_t pcg(uint32_t n) {
  const uint32_t x = n * 747796405u + 2891336453u;
  const uint32_t w = ((x >> ((x >> 28u) + 4u)) ^ x) * 277803737u;
  return (w >> 22u) ^ w;
}

struct Hyp {
  bool ok = false;
  float a = 0, b = 0, tx = 0, c = 0, d = 0, ty = 0;
};

// The affine map through three point pairs by Cramer's rule in double,
// gated as the kernel gates it.
Hyp solve(const std::array<Kp, 3>& p, const std::array<Kp, 3>& q, float lo, float hi) {
  const double det = p[0].x * (p[1].y - p[2].y) - p[1].x * (p[0].y - p[2].y) + p[2].x * (p[0].y - p[1].y);
  Hyp h;
  if (!(std::fabs(det) >= 1e-8)) return h;
  auto row = [&](double u0, double u1, double u2, float& a, float& b, float& t) {
    a = float((u0 * (p[1].y - p[2].y) - u1 * (p[0].y - p[2].y) + u2 * (p[0].y - p[1].y)) / det);
    b = float((p[0].x * (u1 - u2) - p[1].x * (u0 - u2) + p[2].x * (u0 - u1)) / det);
    t = float((p[0].x * (p[1].y * u2 - p[2].y * u1) - p[1].x * (p[0].y * u2 - p[2].y * u0) +
               p[2].x * (p[0].y * u1 - p[1].y * u0)) /
              det);
  };
  row(q[0].x, q[1].x, q[2].x, h.a, h.b, h.tx);
  row(q[0].y, q[1].y, q[2].y, h.c, h.d, h.ty);
  const double lin = double(h.a) * h.d - double(h.b) * h.c;
  h.ok = lin > 0 && std::sqrt(lin) >= lo && std::sqrt(lin) <= hi;
  return h;
}

// A slice of the match table as the kernels see it.
struct Slice {
  std::vector<Kp> kps, kps_b;
  std::vector<uint32_t> match_j;  // every query slot
  uint32_t q_offset = 0, n_query = 0, db_offset = 0, n_db = 0;

  uint32_t partner(uint32_t i) const {
    if (i < q_offset || i - q_offset >= n_query || !(kps[i].score > 0)) return kNone;
    const uint32_t j = match_j[i];
    if (j == kNone || j < db_offset || j - db_offset >= n_db || !(kps_b[j].score > 0)) return kNone;
    return j;
  }
};

struct Best {
  uint32_t score = 0;
  uint32_t trial = kNone;
  Hyp hyp;
  std::vector<uint32_t> valid;  // the trials whose hypothesis is valid, ascending
};

// Every hypothesis of the slice drawn and counted on the host: the best
// score and, among equal scores, the lowest trial.
Best reference(const Slice& s, uint32_t seed, uint32_t n_trials, float inlier2, float lo, float hi) {
  std::vector<std::array<float, 4>> pts;
  for (uint32_t i = s.q_offset; i < s.q_offset + s.n_query; ++i)
    if (uint32_t j = s.partner(i); j != kNone) pts.push_back({s.kps[i].x, s.kps[i].y, s.kps_b[j].x, s.kps_b[j].y});
  Best best;
  for (uint32_t t = 0; t < n_trials && s.n_query >= 3; ++t) {
    uint32_t r = pcg(seed + 17u * t + 1u);
    Hyp h;
    for (int k = 0; k < 24; ++k) {
      uint32_t i[3], j[3];
      for (uint32_t& v : i) v = (r = pcg(r)) % s.n_query;
      if (i[0] == i[1] || i[0] == i[2] || i[1] == i[2]) continue;
      for (int u = 0; u < 3; ++u) j[u] = s.partner(s.q_offset + i[u]);
      if (j[0] == kNone || j[1] == kNone || j[2] == kNone) continue;
      if (j[0] == j[1] || j[0] == j[2] || j[1] == j[2]) continue;
      h = solve({s.kps[s.q_offset + i[0]], s.kps[s.q_offset + i[1]], s.kps[s.q_offset + i[2]]},
                {s.kps_b[j[0]], s.kps_b[j[1]], s.kps_b[j[2]]}, lo, hi);
      break;
    }
    if (!h.ok) continue;
    best.valid.push_back(t);
    uint32_t n = 0;
    for (const auto& p : pts) {
      const float ex = h.a * p[0] + h.b * p[1] + h.tx - p[2];
      const float ey = h.c * p[0] + h.d * p[1] + h.ty - p[3];
      n += ex * ex + ey * ey < inlier2 ? 1 : 0;
    }
    if (n > best.score) {
      best.score = n;
      best.trial = t;
      best.hyp = h;
    }
  }
  return best;
}

// ---- The device -----------------------------------------------------------------------

class Fsc : public testsupport::EngineSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(e_, nullptr);
    core().p = gls::Params{};
    e_->g.clear(core().counters);
  }

  static gls::Gls& core() { return e_->gls; }
  static gpu::gpu::Gpu& gpu() { return e_->g; }

  // Uploads the slice's keypoints and its whole match table (kNone beyond).
  static void upload(const Slice& s) {
    gpu().write(core().kps.id, s.kps.data(), s.kps.size() * sizeof(Kp));
    gpu().write(core().kps_b.id, s.kps_b.data(), s.kps_b.size() * sizeof(Kp));
    std::vector<uint32_t> mj(match::kMaxKps, kNone);
    std::copy(s.match_j.begin(), s.match_j.end(), mj.begin());
    gpu().write(core().match_j.id, mj.data(), mj.size() * 4);
    gls::Params& p = core().p;
    p.q_offset = s.q_offset;
    p.n_query = s.n_query;
    p.db_offset = s.db_offset;
    p.n_db = s.n_db;
  }

  static std::vector<uint32_t> words(const gpu::gpu::Buf& b, size_t n) {
    auto r = core().readU32(b, n);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::vector<uint32_t>(r->begin(), r->end()) : std::vector<uint32_t>(n);
  }
  static std::vector<uint32_t> counters() { return words(core().counters, 8); }

  // FSC over the current slice with inlier2, reduced; the transform read.
  static Mat3 fsc(uint32_t n_trials) {
    EXPECT_TRUE(match::fscTrials(core(), core().p.n_query, n_trials).ok());
    EXPECT_TRUE(match::fscReduce(core()).ok());
    auto H = match::readH(core());
    EXPECT_TRUE(H.ok()) << errorName(H.error());
    return H.ok() ? *H : Mat3{};
  }
};

// A slice at offsets 100 (queries) and 50 (database): `n` queries, a share
// of outliers, some queries without a partner or with a zero score.
Slice makeSlice(const Mat3& H, uint32_t n, double outlier_share, double noise, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> at(1.0f, 300.0f);
  std::normal_distribution<double> jitter(0.0, 1.0);  // scaled by noise, which may be 0
  Slice s;
  s.q_offset = 100;
  s.n_query = n;
  s.db_offset = 50;
  s.n_db = n;
  s.kps.resize(100 + n);
  s.kps_b.resize(50 + n);
  s.match_j.assign(100 + n, kNone);
  double owed = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = 100 + k, j = 50 + (k * 7919u) % n;  // a permutation of the database slice
    const float x = at(gen), y = at(gen);
    s.kps[i] = Kp{x, y, 1, 0};
    owed += outlier_share;
    const lie::Vec2 q = lie::mapPt(H, x, y);
    if (owed >= 1.0) {
      owed -= 1.0;
      s.kps_b[j] = Kp{at(gen), at(gen), 1, 0};
    } else {
      s.kps_b[j] = Kp{float(q[0] + noise * jitter(gen)), float(q[1] + noise * jitter(gen)), 1, 0};
    }
    s.match_j[i] = j;
    if (k % 29 == 3) s.match_j[i] = kNone;
    if (k % 31 == 5) s.kps[i].score = 0;
  }
  return s;
}

// The usable pairs of the slice within the inlier radius of H, in query
// order: what keep_corr pools.
std::vector<match::Corr> inliersOf(const Slice& s, const Mat3& H, float inlier2) {
  std::vector<match::Corr> out;
  for (uint32_t i = s.q_offset; i < s.q_offset + s.n_query; ++i) {
    const uint32_t j = s.partner(i);
    if (j == kNone) continue;
    const float ex = float(H[0]) * s.kps[i].x + float(H[1]) * s.kps[i].y + float(H[2]) - s.kps_b[j].x;
    const float ey = float(H[3]) * s.kps[i].x + float(H[4]) * s.kps[i].y + float(H[5]) - s.kps_b[j].y;
    if (ex * ex + ey * ey < inlier2) out.push_back({i, j});
  }
  return out;
}

std::vector<match::Corr> corrList(const std::vector<uint32_t>& w) {
  std::vector<match::Corr> out(w.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) out[k] = {w[2 * k], w[2 * k + 1]};
  return out;
}

TEST_F(Fsc, FindsTheReferenceWinnerAndRecoversThePose) {
  const Slice s = makeSlice(kAffine, 400, 0.4, 0.3, 3);
  upload(s);
  gls::Params& p = core().p;
  p.seed = 777;
  p.inlier2 = 9.0f;
  const uint32_t trials = 3000;
  const Mat3 H = fsc(trials);
  const Best ref = reference(s, p.seed, trials, p.inlier2, p.scale_lo, p.scale_hi);
  ASSERT_NE(ref.trial, kNone);
  EXPECT_EQ(counters()[1], ref.score);
  const std::array<double, 6> want = {ref.hyp.a, ref.hyp.b, ref.hyp.tx, ref.hyp.c, ref.hyp.d, ref.hyp.ty};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(H[k], want[k], 1e-4 * std::max(1.0, std::fabs(want[k]))) << k;
  EXPECT_EQ((std::array<double, 3>{H[6], H[7], H[8]}), (std::array<double, 3>{0, 0, 1}));
  EXPECT_LT(cornerError(H, kAffine), 3.0);

  // Every valid hypothesis is listed once, in whatever order the drawing
  // threads took their places.
  std::vector<uint32_t> listed = words(core().fsc.list, counters()[4]);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ref.valid);

  // The inliers of the winner are pooled in query order.
  ASSERT_TRUE(match::keepCorr(core()).ok());
  const uint32_t pooled = counters()[3];
  const std::vector<match::Corr> list = corrList(words(core().fsc.corr, 2 * pooled));
  EXPECT_EQ(list, inliersOf(s, H, p.inlier2));
  EXPECT_GT(pooled, 180u);  // about 240 usable true pairs

  // The same seed and slice give the same bits and the same pool, also
  // with the reduction and the pooling in one dispatch.
  for (bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "reduce_keep_corr" : "fsc_reduce, keep_corr");
    gpu().clear(core().counters);
    ASSERT_TRUE(match::fscTrials(core(), core().p.n_query, trials).ok());
    ASSERT_TRUE((fused ? match::reduceKeepCorr(core()) : match::fscReduce(core())).ok());
    if (!fused) {
      ASSERT_TRUE(match::keepCorr(core()).ok());
    }
    const auto again = match::readH(core());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, H);
    EXPECT_EQ(corrList(words(core().fsc.corr, 2 * pooled)), list);
    EXPECT_EQ(counters()[3], pooled);
  }
}

TEST_F(Fsc, DegenerateSlicesGiveTheIdentity) {
  struct Case {
    const char* what;
    Mat3 map;
    uint32_t n;
    bool same_partner, collinear;
  } cases[] = {
      {"two queries", kAffine, 2, false, false},
      {"one database entry for all", kAffine, 40, true, false},
      {"collinear queries", kAffine, 40, false, true},
      {"mirroring map", {-1, 0, 300, 0, 1, 0, 0, 0, 1}, 40, false, false},
      {"scale beyond the bounds", {8, 0, 0, 0, 8, 0, 0, 0, 1}, 40, false, false},
  };
  for (const Case& c : cases) {
    Slice s = makeSlice(c.map, c.n, 0.0, 0.0, 5);
    for (uint32_t k = 0; k < c.n; ++k) {
      const uint32_t i = s.q_offset + k;
      if (c.same_partner) s.match_j[i] = s.db_offset;
      if (c.collinear && s.match_j[i] != kNone) {  // whole pixels: the determinant is exactly 0
        s.kps[i].x = std::round(s.kps[i].x);
        s.kps[i].y = 2 * s.kps[i].x + 1;
        const lie::Vec2 q = lie::mapPt(c.map, s.kps[i].x, s.kps[i].y);
        s.kps_b[s.match_j[i]] = Kp{float(q[0]), float(q[1]), 1, 0};
      }
    }
    SetUp();
    upload(s);
    core().p.inlier2 = 9.0f;
    const Mat3 H = fsc(500);
    EXPECT_EQ(H, lie::kIdentity) << c.what;
    ASSERT_TRUE(match::keepCorr(core()).ok());
    const std::vector<uint32_t> n = counters();
    EXPECT_EQ(n[1], 0u) << c.what;
    EXPECT_EQ(n[3], 0u) << c.what;  // nothing pooled without a fit
  }
}

TEST_F(Fsc, PoolingPastTheCapacityKeepsTheFirstQueries) {
  const Slice s = makeSlice(kAffine, 3000, 0.0, 0.0, 9);
  upload(s);
  core().p.inlier2 = 9.0f;
  for (bool fit : {true, false}) {
    SCOPED_TRACE(fit ? "keep_corr" : "append_corr");
    // Six records left before the list is full; the fit is the true map.
    std::vector<uint32_t> c(264, 0);
    c[1] = 1;
    c[3] = match::kMaxCorr - 6;
    gpu().write(core().counters.id, c.data(), c.size() * 4);
    match::writeH(core(), kAffine);
    ASSERT_TRUE((fit ? match::keepCorr(core()) : match::appendCorr(core())).ok());
    const std::vector<match::Corr> want = fit ? inliersOf(s, kAffine, 9.0f) : inliersOf(s, kAffine, INFINITY);
    ASSERT_GT(want.size(), 2000u);
    EXPECT_EQ(counters()[3], match::kMaxCorr - 6 + want.size());
    const std::vector<match::Corr> all = corrList(words(core().fsc.corr, 2 * match::kMaxCorr));
    EXPECT_EQ(std::vector<match::Corr>(all.end() - 6, all.end()), std::vector<match::Corr>(want.begin(), want.begin() + 6));
  }
}

TEST_F(Fsc, MutualFilterKeepsPartnersThatChoseTheQuery) {
  // Queries 10..14 of the slice, database slice 20..29.
  std::vector<uint32_t> mj(match::kMaxKps, kNone), rev(match::kMaxKps, kNone);
  mj[10] = 20, rev[20] = 10;  // mutual
  mj[11] = 21, rev[21] = 12;  // the partner prefers another query
  mj[12] = 35, rev[35] = 12;  // partner outside the database slice
  mj[13] = kNone;
  mj[14] = 29, rev[29] = 14;  // mutual, last of the slice
  mj[15] = 22, rev[22] = 99;  // outside the query slice: untouched
  gpu().write(core().match_j.id, mj.data(), mj.size() * 4);
  gpu().write(core().match_rev.id, rev.data(), rev.size() * 4);
  gls::Params& p = core().p;
  p.q_offset = 10, p.n_query = 5, p.db_offset = 20, p.n_db = 10;
  ASSERT_TRUE(match::keepMutual(core()).ok());
  const std::vector<uint32_t> got = words(core().match_j, 16);
  EXPECT_EQ(std::vector<uint32_t>(got.begin() + 10, got.end()),
            (std::vector<uint32_t>{20, kNone, kNone, kNone, 29, 22}));
}

// A listed hypothesis as the GPU left it in `trials`, beside its score
// recomputed on the host over the slice's usable pairs: the inlier count,
// or with `cover` (cells of an 8 x 8 grid over the 300 x 300 side-0 image
// holding an inlier) << 16 | the count.
struct Scored {
  uint32_t trial = 0;
  uint32_t gpu = 0;  // trials[t].n_inl
  uint32_t host = 0;
  std::array<float, 6> map{};
};

Scored score(const Slice& s, uint32_t t, const uint32_t* rec, float inlier2, bool cover) {
  Scored sc{t, rec[0], 0, {}};
  std::memcpy(sc.map.data(), &rec[2], sizeof sc.map);
  const std::array<float, 6>& m = sc.map;
  const auto cell = [](float v) { return uint32_t(std::clamp(v / 300.0f * 8.0f, 0.0f, 7.0f)); };
  uint64_t cells = 0;
  for (uint32_t i = s.q_offset; i < s.q_offset + s.n_query; ++i) {
    const uint32_t j = s.partner(i);
    if (j == kNone) continue;
    const float ex = m[0] * s.kps[i].x + m[1] * s.kps[i].y + m[2] - s.kps_b[j].x;
    const float ey = m[3] * s.kps[i].x + m[4] * s.kps[i].y + m[5] - s.kps_b[j].y;
    if (!(ex * ex + ey * ey < inlier2)) continue;
    ++sc.host;
    cells |= uint64_t{1} << (cell(s.kps[i].y) * 8 + cell(s.kps[i].x));
  }
  if (cover) sc.host = (uint32_t(std::popcount(cells)) << 16) | std::min(sc.host, 65535u);
  return sc;
}

TEST_F(Fsc, StoppingHopelessCountsKeepsTheWinnerAndItsTies) {
  // Exact pairs and few outliers: many hypotheses tie at the highest count
  // and most of the others fall hopelessly behind early. With coverage
  // scoring every hypothesis counts in full.
  const Slice s = makeSlice(kAffine, 1500, 0.2, 0.0, 21);
  for (bool cover : {false, true}) {
    SCOPED_TRACE(cover ? "coverage" : "inlier count");
    SetUp();
    upload(s);
    gls::Params& p = core().p;
    p.inlier2 = 9.0f;
    p.seed = 99;
    p.flags = cover ? 4 : 0;
    p.src_w = 300, p.src_h = 300;
    const Mat3 H = fsc(20000);
    const std::vector<uint32_t> n = counters();
    const std::vector<uint32_t> list = words(core().fsc.list, n[4]);
    const std::vector<uint32_t> trials = words(core().fsc.trials, size_t{match::kMaxTrials} * 8);
    std::vector<Scored> all;
    for (uint32_t t : list) all.push_back(score(s, t, &trials[size_t{t} * 8], p.inlier2, cover));
    ASSERT_GT(all.size(), 5000u);

    // The winner: the highest host score, the lowest trial among ties.
    const Scored* best = &all[0];
    for (const Scored& sc : all)
      if (sc.host > best->host || (sc.host == best->host && sc.trial < best->trial)) best = &sc;
    EXPECT_EQ(n[1], best->host);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(float(H[k]), best->map[k]) << k;

    // A count is cut short only where even the full count falls below the
    // winner's.
    uint32_t ties = 0, cut = 0;
    for (const Scored& sc : all) {
      ties += sc.host == best->host;
      if (sc.gpu == sc.host) continue;
      ++cut;
      EXPECT_FALSE(cover) << sc.trial;
      EXPECT_LT(sc.gpu, sc.host) << sc.trial;
      EXPECT_LT(sc.host, best->host) << sc.trial;
    }
    EXPECT_GT(ties, 10u);
    if (!cover) {
      EXPECT_GT(cut, all.size() / 4);  // the hopeless ones stop
    }
  }
}

TEST_F(Fsc, TrialBudgetIsCappedAndMissingBuffersAreRefused) {
  const Slice s = makeSlice(kAffine, 12, 0.25, 0.0, 13);
  upload(s);
  core().p.inlier2 = 9.0f;
  const Mat3 capped = fsc(match::kMaxTrials);
  const uint32_t score = counters()[1];
  gpu().clear(core().counters);
  EXPECT_EQ(fsc(5 * match::kMaxTrials), capped);  // no dispatch beyond the trial buffers
  EXPECT_EQ(counters()[1], score);

  gpu::gpu::Buf& trials = core().fsc.trials;
  const gpu::gpu::Buf kept = trials;
  trials.size = 16;  // as if the buffer could not be had at full size
  gpu().countsTake();
  EXPECT_EQ(match::fscTrials(core(), 12, 100).error(), Error::OutOfMemory);
  EXPECT_EQ(match::fitCorr(core(), 12, 12, settings::MatchMethod::lofsc, false, 100).error(), Error::OutOfMemory);
  const gpu::gpu::Counts n = gpu().countsTake();
  EXPECT_EQ(n.dispatches, 0u);
  EXPECT_EQ(n.reads, 0u);
  trials = kept;
}

// ---- The pooled list -----------------------------------------------------------------

// n keypoints per side; query k's true partner is database slot (k * 7) % n
// under H. The list holds true pairs, outliers, near misses (5 px off),
// duplicates and records beyond the counts, shuffled.
struct Pooled {
  std::vector<Kp> kps, kps_b;
  std::vector<match::Corr> list;
  std::vector<uint32_t> truth;  // per query: the partner it should keep, or kNone
};

Pooled makePooled(const Mat3& H, uint32_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> at(1.0f, 300.0f);
  std::normal_distribution<double> jitter(0.0, 0.3);
  Pooled p;
  p.kps.resize(n);
  p.kps_b.resize(n);
  p.truth.assign(n, kNone);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t j = (k * 7) % n;
    const float x = at(gen), y = at(gen);
    p.kps[k] = Kp{x, y, 1, 0};
    const lie::Vec2 q = lie::mapPt(H, x, y);
    if (k % 4 == 1) {  // outlier, at least 30 px off
      do {
        p.kps_b[j] = Kp{at(gen), at(gen), 1, 0};
      } while (std::hypot(p.kps_b[j].x - q[0], p.kps_b[j].y - q[1]) < 30);
    } else if (k % 10 == 2) {  // near miss: within 10 px, beyond 2 px
      p.kps_b[j] = Kp{float(q[0] + 5), float(q[1]), 1, 0};
    } else {
      p.kps_b[j] = Kp{float(q[0] + jitter(gen)), float(q[1] + jitter(gen)), 1, 0};
      p.truth[k] = j;
    }
    p.list.push_back({k, j});
    if (k % 9 == 0) p.list.push_back({k, j});                  // duplicate
    if (k % 13 == 0) p.list.push_back({k, (j + 1) % n});       // a second, wrong partner (checked below)
    if (k % 17 == 0) p.list.push_back({k + n, j});             // query beyond n1
    if (k % 19 == 0) p.list.push_back({k, j + n});             // database slot beyond n2
  }
  // Wrong partners that happen to lie near the true place are dropped, so
  // that every record is either within 6 px of the truth or beyond 30 px.
  std::erase_if(p.list, [&](const match::Corr& r) {
    if (r.q >= n || r.d >= n || r.d == (r.q * 7) % n) return false;
    const lie::Vec2 q = lie::mapPt(H, p.kps[r.q].x, p.kps[r.q].y);
    return std::hypot(p.kps_b[r.d].x - q[0], p.kps_b[r.d].y - q[1]) < 30;
  });
  std::shuffle(p.list.begin(), p.list.end(), gen);
  return p;
}

class FitCorr : public Fsc {
 protected:
  static void pool(const Pooled& p) {
    gpu().write(core().kps.id, p.kps.data(), p.kps.size() * sizeof(Kp));
    gpu().write(core().kps_b.id, p.kps_b.data(), p.kps_b.size() * sizeof(Kp));
    gpu().write(core().fsc.corr.id, p.list.data(), p.list.size() * sizeof(match::Corr));
    std::vector<uint32_t> c(264, 0);
    c[3] = static_cast<uint32_t>(p.list.size());
    gpu().write(core().counters.id, c.data(), c.size() * 4);
    std::vector<uint32_t> mj(match::kMaxKps, 12345);  // stale entries
    gpu().write(core().match_j.id, mj.data(), mj.size() * 4);
  }
};

TEST_F(FitCorr, EachMethodFitsThePoolAndKeepsOneToOneInliers) {
  struct Case {
    settings::MatchMethod method;
    bool homography;
  } cases[] = {
      {settings::MatchMethod::lofsc, false},
      {settings::MatchMethod::prosac, false},
      {settings::MatchMethod::magsac, true},
      {settings::MatchMethod::prosac, true},
  };
  const uint32_t n = 240;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << int(c.method) << " homography " << c.homography);
    const Mat3& truth = c.homography ? kHomography : kAffine;
    const Pooled p = makePooled(truth, n, 17);
    SetUp();
    pool(p);
    core().p.inlier2 = 4.0f;  // 2 px: the near misses are no inliers
    core().p.n_trials = 500;
    auto got = match::fitCorr(core(), n, n, c.method, c.homography, 4000);
    ASSERT_TRUE(got.ok()) << errorName(got.error());
    EXPECT_EQ(core().fsc.corr_count, p.list.size());
    const uint32_t kept = static_cast<uint32_t>(std::count_if(p.truth.begin(), p.truth.end(), [](uint32_t j) { return j != kNone; }));
    EXPECT_EQ(got->count, kept);
    EXPECT_EQ(got->fixed_points, match::kSupportPoints);  // counted as far as support is decided
    EXPECT_EQ(words(core().match_j, n + 1), [&] {
      std::vector<uint32_t> w = p.truth;
      w.push_back(12345);  // beyond n1: untouched
      return w;
    }());
    auto H = match::readH(core());
    ASSERT_TRUE(H.ok());
    if (c.method == settings::MatchMethod::lofsc) {
      // The GPU method refits on every record within 10 px, near misses
      // and duplicates included.
      std::vector<lie::Vec2> src, dst;
      for (const match::Corr& r : p.list) {
        if (r.q >= n || r.d >= n) continue;
        const lie::Vec2 q = lie::mapPt(truth, p.kps[r.q].x, p.kps[r.q].y);
        if (std::hypot(q[0] - p.kps_b[r.d].x, q[1] - p.kps_b[r.d].y) < 10) {
          src.push_back({p.kps[r.q].x, p.kps[r.q].y});
          dst.push_back({p.kps_b[r.d].x, p.kps_b[r.d].y});
        }
      }
      EXPECT_LT(cornerError(*H, lsAffine(src, dst)), 1e-3);
    } else {
      EXPECT_LT(cornerError(*H, truth), 0.5);
    }

    // The list left in corr: the records within the counts, sorted.
    std::vector<match::Corr> want;
    for (const match::Corr& r : p.list)
      if (r.q < n && r.d < n) want.push_back(r);
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.q < b.q || (a.q == b.q && a.d < b.d); });
    EXPECT_EQ(corrList(words(core().fsc.corr, 2 * want.size())), want);
  }
}

TEST_F(FitCorr, EqualResidualsTakeTheLowestDatabaseSlot) {
  Pooled p = makePooled(kAffine, 60, 23);
  // Query 0's partner 0 also sits, at the same place, in slot 59.
  p.kps_b[59] = p.kps_b[0];
  p.list.push_back({0, 59});
  pool(p);
  core().p.inlier2 = 4.0f;
  auto got = match::fitCorr(core(), 60, 60, settings::MatchMethod::lofsc, false, 2000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(words(core().match_j, 1)[0], 0u);
}

TEST_F(FitCorr, TooFewRecordsGiveTheIdentity) {
  struct Case {
    const char* what;
    std::vector<match::Corr> list;
    uint32_t n1;
  } cases[] = {
      {"two records", {{0, 0}, {1, 1}}, 5},
      {"records beyond the counts", {{0, 9}, {7, 1}, {8, 2}, {9, 9}, {1, 1}}, 5},
      {"no queries", {{0, 0}, {1, 1}}, 0},
  };
  for (const Case& c : cases) {
    Pooled p = makePooled(kAffine, 10, 29);
    p.list = c.list;
    SetUp();
    pool(p);
    match::writeH(core(), kAffine);
    auto got = match::fitCorr(core(), c.n1, 5, settings::MatchMethod::lofsc, false, 100);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(got->count, 0u) << c.what;
    EXPECT_EQ(got->fixed_points, 0u) << c.what;
    auto H = match::readH(core());
    ASSERT_TRUE(H.ok());
    EXPECT_EQ(*H, lie::kIdentity) << c.what;
    const std::vector<uint32_t> mj = words(core().match_j, 7);
    const uint32_t cleared = std::max(c.n1, 1u);
    for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(mj[k], k < cleared ? kNone : 12345u) << c.what << " entry " << k;
  }
}

// The pooled pairs follow a homography whose denominator 1 - x/200 is
// positive where the queries lie (x <= 90) but vanishes inside a 300 px
// moving image: the CPU fitters take no model there, and the match has no
// inliers, although the identity holds the pairs near the origin within
// the radius. Over a 100 px moving image the same pairs give the
// homography.
TEST_F(FitCorr, NoModelOverTheMovingImageGivesNoInliers) {
  const Mat3 through = {1, 0, 0, 0, 1, 0, -0.005, 0, 1};
  const uint32_t n = 40;
  std::mt19937 gen(37);
  std::uniform_real_distribution<float> near(2.0f, 8.0f), at(2.0f, 90.0f);
  Pooled p;
  for (uint32_t k = 0; k < n; ++k) {
    const float x = k < 8 ? near(gen) : at(gen), y = k < 8 ? near(gen) : at(gen);
    const lie::Vec2 q = lie::mapPt(through, x, y);
    p.kps.push_back(Kp{x, y, 1, 0});
    p.kps_b.push_back(Kp{float(q[0]), float(q[1]), 1, 0});
    p.list.push_back({k, k});
  }
  for (settings::MatchMethod method : {settings::MatchMethod::prosac, settings::MatchMethod::magsac})
    for (uint32_t side : {300u, 100u}) {
      SCOPED_TRACE(testing::Message() << "method " << int(method) << ", image " << side);
      SetUp();
      pool(p);
      core().p.inlier2 = 4.0f;
      core().p.n_trials = 500;
      core().p.src_w = core().p.src_h = side;
      auto got = match::fitCorr(core(), n, n, method, true, 500);
      ASSERT_TRUE(got.ok()) << errorName(got.error());
      auto H = match::readH(core());
      ASSERT_TRUE(H.ok());
      const std::vector<uint32_t> mj = words(core().match_j, n);
      if (side == 300) {
        EXPECT_EQ(got->count, 0u);
        EXPECT_EQ(*H, lie::kIdentity);
        for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(mj[k], kNone) << k;
      } else {
        EXPECT_EQ(got->count, n);
        EXPECT_LT(cornerError(*H, through), 0.01);
      }
    }
}

// Many inliers, few fixed points: the queries sit in two tight groups
// about moving points A and B and a few about C, and their partners are the
// fixed points a, b and c = a + (4, 0) that the true map takes them to.
// Every pair is an inlier, but within a 10 px radius c is a again: the
// inliers land on two distinct fixed points.
TEST_F(FitCorr, InliersOnFewFixedPointsCountAsFew) {
  const lie::Vec2 A = {60, 70}, B = {240, 200};
  const lie::Vec2 a = lie::mapPt(kAffine, A[0], A[1]), b = lie::mapPt(kAffine, B[0], B[1]);
  const lie::Vec2 c = {a[0] + 4, a[1]};
  const lie::Vec2 C = lie::mapPt(lie::inv3(kAffine), c[0], c[1]);
  Pooled p;
  p.kps_b = {Kp{float(a[0]), float(a[1]), 1, 0}, Kp{float(b[0]), float(b[1]), 1, 0}, Kp{float(c[0]), float(c[1]), 1, 0}};
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> off(-1.5, 1.5);
  for (uint32_t k = 0; k < 70; ++k) {
    const uint32_t j = k < 30 ? 0 : k < 60 ? 1 : 2;
    const lie::Vec2& at = j == 0 ? A : j == 1 ? B : C;
    p.kps.push_back(Kp{float(at[0] + off(gen)), float(at[1] + off(gen)), 1, 0});
    p.list.push_back({k, j});
  }
  pool(p);
  core().p.inlier2 = 100.0f;
  auto got = match::fitCorr(core(), 70, 3, settings::MatchMethod::lofsc, false, 2000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->count, 70u);
  EXPECT_EQ(got->fixed_points, 2u);
}

TEST_F(FitCorr, ReadingTheTransformAfterAWriteNeedsNoGpuRead) {
  const Mat3 H = {1.0 / 3.0, 0.1, 7.25, -0.2, 0.9, 1e-3, 0, 0, 1};
  match::writeH(core(), H);
  gpu().countsTake();
  auto got = match::readH(core());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(gpu().countsTake().reads, 0u);
  for (int k = 0; k < 9; ++k) EXPECT_EQ((*got)[k], double(float(H[k])));
  // After a reduction the GPU is read, and holds what was written.
  core().fsc.affine_host.reset();
  auto gpu_copy = match::readH(core());
  ASSERT_TRUE(gpu_copy.ok());
  EXPECT_EQ(*gpu_copy, *got);
}

}  // namespace
