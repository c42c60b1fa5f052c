// The CPU robust fitter against synthetic correspondences with an exact
// known transform: recovery from minimal sets and from noisy pairs with
// outliers, the PROSAC order and pool growth, the degeneracy, model and
// scale refusals, determinism, and the descriptor scores.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "match/fit.h"
#include "support/host.h"
#include "match/robust/model.h"
#include "match/robust/quality.h"
#include "match/robust/rng.h"
#include "match/robust/sampler.h"

namespace {

using lie::Mat3;
using match::Fit;
using match::Method;
using match::Options;
using match::Pts;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Mat3 kAffine = {0.95, -0.2, 12, 0.18, 1.02, -8, 0, 0, 1};
const Mat3 kHomography = {0.9, -0.1, 20, 0.12, 1.05, -15, 2e-4, -1e-4, 1};

// Largest distance between where A and B map the corners of a 300 x 300
// image.
double cornerError(const Mat3& A, const Mat3& B) { return testsupport::cornerError(A.data(), B.data(), 300, 300); }

// n pairs over a 300 x 300 image: a share of them maps through H with
// Gaussian noise of `noise` px on the target, the rest (spread evenly
// through the list) go to random targets.
struct Synthetic {
  Pts pts;
  std::vector<bool> inlier;
};

Synthetic synthetic(const Mat3& H, size_t n, double outlier_share, double noise, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> at(1.0, 300.0);
  std::normal_distribution<double> jitter(0.0, 1.0);  // scaled by noise, which may be 0
  Synthetic s;
  double owed = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = at(gen), y = at(gen);
    owed += outlier_share;
    const bool out = owed >= 1.0;
    if (out) owed -= 1.0;
    const lie::Vec2 q = lie::mapPt(H, x, y);
    if (out) {
      s.pts.push(x, y, at(gen), at(gen));
    } else {
      s.pts.push(x, y, q[0] + (noise > 0 ? noise * jitter(gen) : 0), q[1] + (noise > 0 ? noise * jitter(gen) : 0));
    }
    s.inlier.push_back(!out);
  }
  return s;
}

Fit fit(const Pts& pts, const Options& o, std::span<const double> scores = {}) {
  auto r = match::fitRobust(pts, scores, o);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Fit{};
}

bool same(const Fit& a, const Fit& b) {
  return a.H == b.H && a.quality == b.quality && a.ninl == b.ninl && a.trials == b.trials;
}

// ---- Building blocks ------------------------------------------------------------------------

TEST(MatchRng, SeedZeroDrawsAsSeedOne) {
  match::Rng a = match::Rng::init(0), b = match::Rng::init(1), c = match::Rng::init(2);
  bool differs = false;
  for (int i = 0; i < 16; ++i) {
    const uint32_t va = a.next();
    EXPECT_EQ(va, b.next());
    differs = differs || va != c.next();
  }
  EXPECT_TRUE(differs);
  match::Rng u = match::Rng::init(7);
  for (int i = 0; i < 1000; ++i) {
    const double v = u.uniform();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
}

// Pair k (0-based) joins the pool at the first trial after C(k, m).
TEST(MatchProsac, PoolGrowsAfterEachBinomialAndEndsAtN) {
  struct Case {
    uint32_t m, n;
    std::vector<uint32_t> grows_at;  // trials at which the pool gains a pair
  } cases[] = {
      {3, 9, {2, 5, 11, 21, 36, 57}},  // C(k, 3) for k = 3 .. 8
      {4, 8, {2, 6, 16, 36}},          // C(k, 4) for k = 4 .. 7
  };
  for (const Case& c : cases) {
    match::Prosac s(c.n, c.m);
    std::vector<uint32_t> got;
    for (uint32_t t = 1; t <= 200; ++t) {
      const uint32_t before = s.pool();
      s.grow(t);
      if (s.pool() != before) got.push_back(t);
    }
    EXPECT_EQ(got, c.grows_at) << "m = " << c.m;
    EXPECT_EQ(s.pool(), c.n);
  }
}

TEST(MatchProsac, SamplesAreDistinctAndEndWithTheNewestPair) {
  match::Prosac s(50, 3);
  match::Rng rng = match::Rng::init(5);
  std::array<uint32_t, 3> sample{};
  for (uint32_t t = 1; t <= 400; ++t) {
    s.grow(t);
    ASSERT_TRUE(s.draw(rng, sample));
    EXPECT_NE(sample[0], sample[1]);
    EXPECT_NE(sample[0], sample[2]);
    EXPECT_NE(sample[1], sample[2]);
    for (uint32_t v : sample) EXPECT_LT(v, s.pool());
    if (s.pool() > 3) {
      EXPECT_EQ(sample[2], s.pool() - 1);
    }
  }
}

TEST(MatchModel, GeometryRefusesFlatMirroredAndNonConvexSamples) {
  struct Case {
    const char* what;
    std::vector<std::array<double, 4>> pairs;  // x1, y1, x2, y2
    bool ok;
  } cases[] = {
      {"triangle", {{0, 0, 0, 0}, {10, 0, 10, 0}, {0, 10, 0, 10}}, true},
      {"collinear in image 1", {{0, 0, 0, 0}, {10, 0, 10, 0}, {20, 0, 0, 10}}, false},
      {"collinear in image 2", {{0, 0, 0, 0}, {10, 0, 10, 0}, {0, 10, 20, 0}}, false},
      {"area below 1 px^2", {{0, 0, 0, 0}, {1.9, 0, 10, 0}, {0, 1, 0, 10}}, false},
      {"area 1 px^2", {{0, 0, 0, 0}, {2, 0, 10, 0}, {0, 1, 0, 10}}, true},
      {"mirrored", {{0, 0, 0, 0}, {10, 0, 0, 10}, {0, 10, 10, 0}}, false},
      {"convex quad", {{0, 0, 0, 0}, {10, 0, 10, 0}, {10, 10, 10, 10}, {0, 10, 0, 10}}, true},
      // Triples that keep their orientation keep convexity too, so a point
      // inside the others' triangle is inside in both images.
      {"point inside the others", {{0, 0, 0, 0}, {10, 0, 20, 0}, {3, 3, 6, 3}, {0, 10, 0, 10}}, false},
      {"point inside, last in the sample", {{0, 0, 0, 0}, {10, 0, 20, 0}, {0, 10, 0, 10}, {3, 3, 6, 3}}, false},
  };
  for (const Case& c : cases) {
    Pts pts;
    std::vector<uint32_t> sample;
    for (const auto& p : c.pairs) {
      sample.push_back(static_cast<uint32_t>(pts.size()));
      pts.push(p[0], p[1], p[2], p[3]);
    }
    EXPECT_EQ(match::geometricOk(pts, sample), c.ok) << c.what;
  }
}

TEST(MatchModel, ModelCheckRefusesNonFiniteMirroredScaledAndSplitModels) {
  Pts pts;
  pts.push(10, 10, 0, 0);
  pts.push(200, 50, 0, 0);
  pts.push(50, 200, 0, 0);
  const std::vector<uint32_t> all = {0, 1, 2};
  struct Case {
    const char* what;
    Mat3 H;
    bool ok;
  } cases[] = {
      {"similarity", {1.2, -0.3, 5, 0.3, 1.2, 7, 0, 0, 1}, true},
      {"not a number in the last row", {1, 0, 0, 0, 1, 0, 0, kNan, 1}, false},
      {"infinite translation", {1, 0, kInf, 0, 1, 0, 0, 0, 1}, false},
      {"not a number in the linear part", {1, 0, 0, 0, kNan, 0, 0, 0, 1}, false},
      {"mirror", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {"scale 6", {6, 0, 0, 0, 6, 0, 0, 0, 1}, false},
      {"scale 0.1", {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}, false},
      // The projective denominator changes sign between the pairs.
      {"split by the horizon", {1, 0, 0, 0, 1, 0, -0.01, 0, 1}, false},
      // Scale judged after dividing by H8: 4/2 = 2 in both directions.
      {"scaled representative", {4, 0, 0, 0, 4, 0, 0, 0, 2}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(match::modelOk(c.H, pts, all, 0.2, 5.0), c.ok) << c.what;
}

TEST(MatchQuality, ProsacCountsAndMagsacWeighs) {
  const std::vector<double> r2 = {0.0, 1.0, 3.99, 4.0, 9.0};
  const match::Score p = match::scoreH(r2, 4.0, Method::prosac);
  EXPECT_EQ(p.ninl, 3u);
  EXPECT_EQ(p.q, 3.0);
  const match::Score m = match::scoreH(r2, 4.0, Method::magsac);
  EXPECT_EQ(m.ninl, 3u);
  const double w399 = (1 - 3.99 / 4.0) * (1 - 3.99 / 4.0);
  EXPECT_DOUBLE_EQ(m.q, 1.0 + 0.5625 + w399);
}

// ---- The fitter ------------------------------------------------------------------

TEST(MatchFit, MinimalSetsAreFittedExactly) {
  struct Case {
    bool homography;
    Mat3 truth;
  } cases[] = {{false, kAffine}, {true, kHomography}};
  const double corners[4][2] = {{20, 30}, {270, 25}, {260, 280}, {30, 250}};
  for (const Case& c : cases) {
    Synthetic s;
    for (int i = 0; i < (c.homography ? 4 : 3); ++i) {
      const lie::Vec2 q = lie::mapPt(c.truth, corners[i][0], corners[i][1]);
      s.pts.push(corners[i][0], corners[i][1], q[0], q[1]);
    }
    Options o;
    o.homography = c.homography;
    o.n_trials = 20;
    const Fit f = fit(s.pts, o);
    EXPECT_LT(cornerError(f.H, c.truth), 1e-6) << "homography " << c.homography;
    EXPECT_EQ(f.ninl, s.pts.size());
    EXPECT_GT(f.trials, 0u);
    if (!c.homography) {
      EXPECT_EQ((std::array<double, 3>{f.H[6], f.H[7], f.H[8]}), (std::array<double, 3>{0, 0, 1}));
    }
  }
}

// A least-squares homography does not depend on where the pixels are
// counted from: shifting both images' points by the same offset shifts the
// fit with them. An algebraic fit in raw pixel coordinates is not so (its
// terms grow with the fourth power of the coordinates); one on normalised
// points is, up to rounding.
TEST(MatchFit, HomographyRefitFollowsAShiftOfTheCoordinates) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> at(10, 290);
  std::normal_distribution<double> noise(0, 1.5);
  Pts near, far;
  const double dx = 3000, dy = 2000;
  std::vector<uint32_t> idx;
  for (uint32_t i = 0; i < 40; ++i) {
    const double x = at(gen), y = at(gen);
    const lie::Vec2 q = lie::mapPt(kHomography, x, y);
    const double u = q[0] + noise(gen), v = q[1] + noise(gen);
    near.push(x, y, u, v);
    far.push(x + dx, y + dy, u + dx, v + dy);
    idx.push_back(i);
  }
  const auto a = match::fitPts(near, idx, {}, true);
  const auto b = match::fitPts(far, idx, {}, true);
  ASSERT_TRUE(a.ok() && b.ok() && *a && *b);
  // b carried back to the unshifted frame: T^-1 b T.
  const Mat3 T = {1, 0, dx, 0, 1, dy, 0, 0, 1}, Ti = {1, 0, -dx, 0, 1, -dy, 0, 0, 1};
  EXPECT_LT(cornerError(**a, lie::mul3(Ti, lie::mul3(**b, T))), 1e-6);
  EXPECT_LT(cornerError(**a, kHomography), 5.0);
}

// A least-squares refit may replace the consensus transform only when the
// consensus could have drawn it.
TEST(MatchFit, RefitPassesTheHypothesisGate) {
  gls::Params p;
  p.scale_lo = 0.2f;
  p.scale_hi = 5.0f;
  struct Case {
    const char* name;
    Mat3 H;
    bool ok;
  } cases[] = {
      {"similarity", kAffine, true},
      {"collapsed onto a few points", {0.012, 0.001, 40, -0.002, 0.012, 60, 0, 0, 1}, false},
      {"mirrored", {-1, 0, 300, 0, 1, 0, 0, 0, 1}, false},
      {"too large", {6, 0, 0, 0, 6, 0, 0, 0, 1}, false},
      {"just above the lower bound", {0.21, 0, 0, 0, 0.21, 0, 0, 0, 1}, true},
      {"not a number", {kNan, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {"infinite shift", {1, 0, kInf, 0, 1, 0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(match::refitOk(p, c.H), c.ok) << c.name;
}

TEST(MatchFit, RecoversThePoseDespiteOutliersAndNoise) {
  struct Case {
    Method method;
    bool homography;
  } cases[] = {{Method::prosac, false}, {Method::magsac, false}, {Method::prosac, true}, {Method::magsac, true}};
  for (const Case& c : cases) {
    const Mat3& truth = c.homography ? kHomography : kAffine;
    const Synthetic s = synthetic(truth, 200, 0.3, 0.5, 11);
    Options o;
    o.inlier_px = 3.0;
    o.method = c.method;
    o.homography = c.homography;
    o.n_trials = 300;
    o.seed = 99;
    const Fit f = fit(s.pts, o);
    SCOPED_TRACE(testing::Message() << "magsac " << (c.method == Method::magsac) << " homography " << c.homography);
    EXPECT_LT(cornerError(f.H, truth), 0.6);
    // 140 true inliers; noise of 0.5 px keeps nearly all within 3 px, and
    // few random targets fall that close.
    EXPECT_GE(f.ninl, 135u);
    EXPECT_LE(f.ninl, 145u);
    if (c.method == Method::magsac) {
      EXPECT_GT(f.quality, 0.0);
      EXPECT_LT(f.quality, 140.0);  // weights below 1 for every noisy inlier
    } else {
      EXPECT_GE(f.quality, 135.0);
    }
    EXPECT_GT(f.trials, 0u);
    // ninl counts the pairs within the radius under the returned model (a
    // refit of the best sampled one, whose score `quality` keeps).
    std::vector<double> r2(s.pts.size());
    match::residuals(f.H, s.pts, r2);
    EXPECT_EQ(match::scoreH(r2, 9.0, Method::prosac).ninl, f.ninl);
  }
}

// A homography where the ranking of the pairs misleads PROSAC, as the
// descriptor similarity of real matches does: the best-ranked pairs are
// true but crowd one corner of the image, and with few trials every sample
// comes from there. A homography through them bends away elsewhere, so its
// inliers and a single refit on them cover only that corner (20 to 30 px
// off at the far corners); the refits that follow take in the rest.
TEST(MatchFit, RecoversAHomographyDrawnFromACrowdedCorner) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> at(1.0, 300.0), corner(10.0, 100.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  auto pushTrue = [&](double x, double y, Pts& pts) {
    const lie::Vec2 q = lie::mapPt(kHomography, x, y);
    pts.push(x, y, q[0] + noise(gen), q[1] + noise(gen));
  };
  Pts pts;
  for (int i = 0; i < 12; ++i) pushTrue(corner(gen), corner(gen), pts);
  for (int i = 0; i < 300; ++i) i % 2 ? pts.push(at(gen), at(gen), at(gen), at(gen)) : pushTrue(at(gen), at(gen), pts);
  for (Method method : {Method::prosac, Method::magsac}) {
    Options o;
    o.inlier_px = 3.0;
    o.homography = true;
    o.method = method;
    o.n_trials = 12;
    const Fit f = fit(pts, o);
    EXPECT_LT(cornerError(f.H, kHomography), 2.0) << "magsac " << (method == Method::magsac);
    EXPECT_GE(f.ninl, 140u);
  }
}

// The denominator's sign at the four corners of a 300 x 200 image.
TEST(MatchFit, OneSignOverTheImage) {
  struct Case {
    const char* what;
    Mat3 H;
    bool ok;
  } cases[] = {
      {"affine", kAffine, true},
      {"mild perspective", kHomography, true},
      {"negative everywhere", {-1, 0, 0, 0, -1, 0, 0, 0, -1}, true},
      {"changes sign inside", {1, 0, 0, 0, 1, 0, -0.007, 0.004, 1}, false},
      {"zero at corner (300, 1)", {1, 0, 0, 0, 1, 0, -1.0 / 300, 0, 1}, false},
      {"zero at the far corner only", {1, 0, 0, 0, 1, 0, 0, -1.0 / 200, 1}, false},
      {"not a number", {1, 0, 0, 0, 1, 0, kNan, 0, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(match::oneSignOver(c.H, 300, 200), c.ok) << c.what;
}

// Two groups of exact pairs over a 300 x 300 image: 15 follow a homography
// whose denominator 1 - x/200 vanishes inside the image (their points keep
// x <= 120, where it is positive), 7 follow an affine map. The fitter
// prefers the larger group unless told the image, when no model that
// crosses infinity over it may be taken; with the larger group alone no
// model remains.
TEST(MatchFit, ModelsThroughInfinityOverTheImageAreNotTaken) {
  const Mat3 through = {1, 0, 0, 0, 1, 0, -0.005, 0, 1};
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> near(10, 120), at(10, 290);
  Pts mixed, crossing;
  for (int i = 0; i < 22; ++i) {
    const bool a = i % 3 != 2;  // 15 of the 22
    const double x = a ? near(gen) : at(gen), y = at(gen);
    const lie::Vec2 q = lie::mapPt(a ? through : kAffine, x, y);
    mixed.push(x, y, q[0], q[1]);
    if (a) crossing.push(x, y, q[0], q[1]);
  }
  for (Method method : {Method::prosac, Method::magsac}) {
    Options o;
    o.homography = true;
    o.method = method;
    o.inlier_px = 1.0;
    o.n_trials = 8192;
    SCOPED_TRACE(testing::Message() << "magsac " << (method == Method::magsac));
    const Fit blind = fit(mixed, o);
    EXPECT_LT(cornerError(blind.H, through), 1e-6);
    EXPECT_EQ(blind.ninl, 15u);
    o.img_w = o.img_h = 300;
    const Fit f = fit(mixed, o);
    EXPECT_LT(cornerError(f.H, kAffine), 1e-6);
    EXPECT_EQ(f.ninl, 7u);
    const Fit none = fit(crossing, o);
    EXPECT_EQ(none.H, lie::kIdentity);
    EXPECT_EQ(none.quality, -1.0);
    EXPECT_EQ(none.ninl, 0u);
  }
}

TEST(MatchFit, RefusalsAndEdgeResults) {
  Options o;
  o.n_trials = 200;
  // Too few pairs for the model: identity, quality 0.
  {
    const Synthetic s = synthetic(kHomography, 3, 0.0, 0.0, 1);
    Options h = o;
    h.homography = true;
    const Fit f = fit(s.pts, h);
    EXPECT_EQ(f.H, lie::kIdentity);
    EXPECT_EQ(f.quality, 0.0);
    EXPECT_EQ(f.trials, 0u);
  }
  // No trials: identity, quality -1.
  {
    Options z = o;
    z.n_trials = 0;
    const Fit f = fit(synthetic(kAffine, 20, 0.0, 0.0, 1).pts, z);
    EXPECT_EQ(f.H, lie::kIdentity);
    EXPECT_EQ(f.quality, -1.0);
  }
  // No sample survives: collinear points, a mirroring map, a scale beyond
  // the bounds. Each gives the identity with quality -1 and no trials.
  Pts line, mirror, big;
  for (int i = 0; i < 30; ++i) {
    const double x = 5 + 9 * i, y = 3 + 7 * ((i * 13) % 30);
    line.push(x, 2 * x + 1, x + 3, 2 * x + 5);
    mirror.push(x, y, 300 - x, y);
    big.push(x, y, 10 * x, 10 * y);
  }
  for (const Pts* p : {&line, &mirror, &big}) {
    const Fit f = fit(*p, o);
    EXPECT_EQ(f.H, lie::kIdentity);
    EXPECT_EQ(f.quality, -1.0);
    EXPECT_EQ(f.ninl, 0u);
    EXPECT_EQ(f.trials, 0u);
  }
  // The same scale inside wider bounds is found.
  Options wide = o;
  wide.scale_hi = 20;
  const Fit f = fit(big, wide);
  EXPECT_LT(cornerError(f.H, Mat3{10, 0, 0, 0, 10, 0, 0, 0, 1}), 1e-6);
  EXPECT_EQ(f.ninl, 30u);
}

TEST(MatchFit, SameSeedSameFitAndSeedZeroIsSeedOne) {
  const Synthetic s = synthetic(kHomography, 120, 0.4, 0.7, 21);
  Options o;
  o.homography = true;
  o.method = Method::magsac;
  o.n_trials = 150;
  o.seed = 0;
  const Fit a = fit(s.pts, o);
  EXPECT_TRUE(same(a, fit(s.pts, o)));
  o.seed = 1;
  EXPECT_TRUE(same(a, fit(s.pts, o)));
  for (double v : a.H) EXPECT_TRUE(std::isfinite(v));
}

// With one trial the sample is the three best-ranked pairs, so the result
// shows the order: group A (input order first) follows one affine map,
// group B another.
TEST(MatchFit, ScoresSetTheSamplingOrder) {
  const Mat3 b_map = {1.1, 0.1, -20, -0.1, 0.9, 30, 0, 0, 1};
  const Synthetic a = synthetic(kAffine, 6, 0.0, 0.0, 4);
  const Synthetic b = synthetic(b_map, 6, 0.0, 0.0, 5);
  Pts pts = a.pts;
  for (size_t i = 0; i < b.pts.size(); ++i) pts.push(b.pts.px[i], b.pts.py[i], b.pts.qx[i], b.pts.qy[i]);
  Options o;
  o.n_trials = 1;
  const std::vector<double> favour_b = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  const std::vector<double> equal(12, 3.0);
  const std::vector<double> nan_on_a = {kNan, kNan, kNan, kNan, kNan, kNan, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<double> scores;
    const Mat3* expect;
  } cases[] = {
      {"no scores", {}, &kAffine},
      {"B scored higher", favour_b, &b_map},
      {"scores shorter than the pairs", std::vector<double>(favour_b.begin(), favour_b.end() - 1), &kAffine},
      {"equal scores keep the input order", equal, &kAffine},
      {"scores that are not numbers rank last", nan_on_a, &b_map},
  };
  for (const Case& c : cases) {
    const Fit f = fit(pts, o, c.scores);
    EXPECT_LT(cornerError(f.H, *c.expect), 1e-6) << c.what;
    EXPECT_EQ(f.ninl, 6u) << c.what;
  }
}

TEST(MatchFit, LocalFitNeedsEnoughInliers) {
  const Synthetic s = synthetic(kAffine, 10, 0.0, 0.0, 8);
  std::vector<double> r2(10, 100.0);
  r2[0] = r2[3] = 0.1;
  auto two = match::loFit(s.pts, r2, 1.0, false, false, 0.2, 5.0);
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->has_value());
  r2[7] = 0.5;
  for (bool weighted : {false, true}) {
    auto three = match::loFit(s.pts, r2, 1.0, false, weighted, 0.2, 5.0);
    ASSERT_TRUE(three.ok());
    ASSERT_TRUE(three->has_value());
    EXPECT_LT(cornerError(**three, kAffine), 1e-6);
  }
  // A homography needs four.
  auto homog = match::loFit(s.pts, r2, 1.0, true, false, 0.2, 5.0);
  ASSERT_TRUE(homog.ok());
  EXPECT_FALSE(homog->has_value());
}

// The support of a fit: points closer than the given distance are one.
TEST(MatchSupport, DistinctPointsMergeThoseCloserThanTheRadius) {
  struct Case {
    const char* what;
    std::vector<lie::Vec2> pts;
    double apart;
    uint32_t enough, want;
  } cases[] = {
      {"none", {}, 1, 4, 0},
      {"one point many times", {{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}}, 1, 4, 1},
      {"three clusters of near points", {{5, 5}, {5.6, 5.3}, {50, 9}, {49.4, 9.5}, {20, 80}, {20.7, 80}}, 1, 4, 3},
      {"just over the distance apart", {{5, 5}, {6.01, 5}}, 1, 4, 2},
      // Four points within 6 px, as the inliers of a fit that squeezed the
      // moving image onto one spot: one point at a radius of 10 px.
      {"a blob within the radius", {{62, 63}, {64, 68}, {65, 64}, {68, 65}}, 10, 4, 1},
      {"counted up to enough", {{1, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}}, 1, 4, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(match::distinctPoints(c.pts, c.apart, c.enough), c.want) << c.what;
  EXPECT_EQ(match::minimalSample(false), 3u);
  EXPECT_EQ(match::minimalSample(true), 4u);
}

// A model fits the minimal sample it was drawn from exactly, whatever the
// sample: only inliers on more distinct points than that support it.
TEST(MatchSupport, OnlyMoreThanAMinimalSampleSupportsAModel) {
  const struct {
    uint32_t points;
    bool affine, homography;
  } rows[] = {{0, false, false}, {2, false, false}, {3, false, false}, {4, true, false}, {5, true, true}};
  for (const auto& r : rows) {
    EXPECT_EQ(match::supports(r.points, false), r.affine) << r.points;
    EXPECT_EQ(match::supports(r.points, true), r.homography) << r.points;
  }
  // Distinct points are counted far enough to decide for either model.
  const std::vector<lie::Vec2> six = {{1, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}};
  EXPECT_TRUE(match::supports(match::distinctPoints(six, 1, match::kSupportPoints), true));
}

TEST(MatchDots, DotProductsOfMatchedDescriptors) {
  const uint32_t D = 3;
  const std::vector<float> des = {1, 2, 3, 0.5f, 0.5f, 0.5f, 1, 0, 0, 2, 2, 2};
  const std::vector<float> db = {1, 1, 1, -1, 0, 4};
  const std::vector<uint32_t> mj = {1, 0, match::kNone, 2};
  std::vector<float> out(5);
  match::matchDots(des, db, 2, D, mj, out);
  EXPECT_EQ(out[0], 11.0f);  // (1, 2, 3) . (-1, 0, 4)
  EXPECT_EQ(out[1], 1.5f);
  EXPECT_EQ(out[2], -1e9f);  // no partner
  EXPECT_EQ(out[3], -1e9f);  // partner beyond the database
  EXPECT_EQ(out[4], -1e9f);  // no entry in the table, no descriptor
}

}  // namespace
