// Scores, gradients and moment sums of explicit poses through the C API:
// tangent and lattice gradients against central finite differences of
// tvk_score, the symmetric combination, the lattice against an equivalent
// translation, the score memo, a few extreme pixels, and the error
// conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/host.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

constexpr uint32_t kFw = 64, kFh = 56, kMw = 60, kMh = 52;
constexpr const char* kDefaults =
    R"({"metric": "smi", "exact": true, "symmetric": true, "group": "homography", "ffd": false, "ffd_grid": 4,
        "ffd_source": false})";

// A pair with a known pose and a start pose some pixels and degrees away.
class ScoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    e_ = new Handle;
    fixed_ = new Image(texture(kFw, kFh, 3));
    double H[9];
    similarity(5, 1.03, 0.4, -0.3, kFw / 2.0, kFh / 2.0, H);
    const Image moving = warpToMoving(*fixed_, H, kMw, kMh);
    setPair(*e_, moving, *fixed_);
  }
  static void TearDownTestSuite() {
    delete e_;
    delete fixed_;
  }
  void SetUp() override {
    configure(*e_, kDefaults);
    similarity(3, 1.0, 1.4, -0.8, kFw / 2.0, kFh / 2.0, H0);
  }

  static std::vector<float> lattice(uint32_t g, float amp, float phase = 0.3f) {
    std::vector<float> v(2 * g * g);
    for (size_t i = 0; i < v.size(); ++i) v[i] = amp * std::sin(1.7f * i + phase);
    return v;
  }
  static void setLattice(const std::vector<float>& v) {
    ASSERT_EQ(tvk_set_ffd(*e_, v.data(), v.size()), 0) << takeError(*e_);
  }
  static double score(const double H[9]) {
    double out[3];
    EXPECT_EQ(tvk_score(*e_, H, out), 0) << takeError(*e_);
    return out[0];
  }

  static inline Handle* e_ = nullptr;
  static inline Image* fixed_ = nullptr;
  double H0[9];
};

TEST_F(ScoreTest, GradientMatchesFiniteDifferencesOfTheScore) {
  struct Case {
    const char* json;
    bool lattice;
  } cases[] = {
      {R"({"symmetric": false})", false},
      {R"({"symmetric": true})", false},
      {R"({"group": "affine"})", false},
      {R"({"exact": false, "symmetric": false})", false},
      {R"({"metric": "smi_edge"})", false},
      {R"({"ffd": true, "ffd_grid": 3, "ffd_source": false})", true},
      {R"({"ffd": true, "ffd_grid": 3, "ffd_source": true, "symmetric": false})", true},
      {R"({"metric": "lmax"})", false},
      {R"({"metric": "e4", "group": "affine"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    configure(*e_, kDefaults);
    configure(*e_, c.json);
    if (c.lattice) setLattice(lattice(3, 0.01f));
    const bool homography = std::string(c.json).find("affine") == std::string::npos;
    tvk_grad_result g{};
    ASSERT_EQ(tvk_gradient(*e_, H0, 1, &g), 0) << takeError(*e_);
    ASSERT_EQ(g.nk, homography ? 8u : 6u);
    double largest = 0;
    for (uint32_t k = 0; k < g.nk; ++k) largest = std::max(largest, std::fabs(g.grad[k]));
    ASSERT_GT(largest, 0);
    for (uint32_t k = 0; k < g.nk; ++k) {
      const double t = 2.5e-4;
      double Hp[9], Hm[9];
      stepPose(H0, k, t, homography, kFw, kFh, Hp);
      stepPose(H0, k, -t, homography, kFw, kFh, Hm);
      const double fd = (score(Hp) - score(Hm)) / (2 * t);
      EXPECT_NEAR(g.grad[k], fd, 0.01 * largest) << "coordinate " << k;
    }
    EXPECT_NEAR(g.score, score(H0), 1e-9 * std::fabs(g.score));
  }
}

TEST_F(ScoreTest, GaussNewtonMatrixByFamilyAndGroup) {
  auto gradient = [&](uint32_t hess) {
    tvk_grad_result g{};
    EXPECT_EQ(tvk_gradient(*e_, H0, hess, &g), 0) << takeError(*e_);
    return g;
  };
  auto symmetricMatrix = [](const tvk_grad_result& g) {
    for (uint32_t i = 0; i < g.nk; ++i)
      for (uint32_t j = 0; j < g.nk; ++j)
        EXPECT_NEAR(g.hess[i * g.nk + j], g.hess[j * g.nk + i], 1e-9 * std::fabs(g.hess[i * g.nk + i]) + 1e-9);
  };

  // Global SMI: Q = C C^T, so the matrix is positive semi-definite: its
  // Cholesky factorisation with a relative ridge of 1e-9 exists.
  configure(*e_, R"({"exact": false})");
  tvk_grad_result g = gradient(1);
  ASSERT_EQ(g.has_hess, 1u);
  symmetricMatrix(g);
  double L[64] = {}, ridge = 0;
  for (uint32_t i = 0; i < 8; ++i) ridge += g.hess[i * 9];
  ridge *= 1e-9;
  for (uint32_t i = 0; i < 8; ++i)
    for (uint32_t j = 0; j <= i; ++j) {
      double s = g.hess[i * 8 + j] + (i == j ? ridge : 0);
      for (uint32_t k = 0; k < j; ++k) s -= L[i * 8 + k] * L[j * 8 + k];
      if (i == j) {
        ASSERT_GT(s, 0) << "pivot " << i;
        L[i * 8 + i] = std::sqrt(s);
      } else {
        L[i * 8 + j] = s / L[j * 8 + j];
      }
    }

  // Not asked: no matrix, all zero.
  g = gradient(0);
  EXPECT_EQ(g.has_hess, 0u);
  for (double v : g.hess) EXPECT_EQ(v, 0.0);

  // Exact SMI, symmetric: the combined matrix stays symmetric.
  configure(*e_, kDefaults);
  symmetricMatrix(gradient(1));

  // Affine: 6 x 6 in the first 36 entries, zeros after; no gradient past 6.
  configure(*e_, R"({"group": "affine"})");
  g = gradient(1);
  EXPECT_EQ(g.nk, 6u);
  EXPECT_EQ(g.has_hess, 1u);
  EXPECT_NE(g.hess[35], 0.0);
  for (int i = 36; i < 64; ++i) EXPECT_EQ(g.hess[i], 0.0);
  EXPECT_EQ(g.grad[6], 0.0);
  EXPECT_EQ(g.grad[7], 0.0);
  symmetricMatrix(g);

  // E4 has no Gauss-Newton weight; lambda-max has one.
  configure(*e_, R"({"group": "homography", "metric": "e4"})");
  EXPECT_EQ(gradient(1).has_hess, 0u);
  configure(*e_, R"({"metric": "lmax"})");
  g = gradient(1);
  EXPECT_EQ(g.has_hess, 1u);
  EXPECT_GT(g.hess[0], 0.0);
}

TEST_F(ScoreTest, LatticeGradientMatchesFiniteDifferences) {
  struct Case {
    uint32_t g;
    bool source;
    bool symmetric;
  } cases[] = {{2, false, true}, {3, true, true}, {5, false, false}, {5, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("g " + std::to_string(c.g) + (c.source ? " on the moving image" : " on the fixed image") +
                 (c.symmetric ? ", symmetric" : ""));
    configure(*e_, R"({"ffd": true, "ffd_grid": )" + std::to_string(c.g) + R"(, "ffd_source": )" +
                       (c.source ? "true" : "false") + R"(, "symmetric": )" + (c.symmetric ? "true" : "false") + "}");
    std::vector<float> v = lattice(c.g, 0.01f);
    setLattice(v);
    std::vector<double> grad(v.size());
    double s = 0;
    ASSERT_EQ(tvk_ffd_gradient(*e_, H0, &s, grad.data(), grad.size()), 0) << takeError(*e_);
    EXPECT_NEAR(s, score(H0), 1e-9 * std::fabs(s));
    double largest = 0;
    for (double x : grad) largest = std::max(largest, std::fabs(x));
    ASSERT_GT(largest, 0);
    const float h = 2e-3f;
    for (size_t j = 0; j < v.size(); ++j) {
      std::vector<float> w = v;
      const float hi = v[j] + h, lo = v[j] - h;
      w[j] = hi;
      setLattice(w);
      const double up = score(H0);
      w[j] = lo;
      setLattice(w);
      const double dn = score(H0);
      const double fd = (up - dn) / (double(hi) - double(lo));
      EXPECT_NEAR(grad[j], fd, 0.02 * largest) << "value " << j;
    }
  }
}

TEST_F(ScoreTest, LatticeOfEqualPointsScoresAsATranslation) {
  // Every control point displaced by (dx, dy) in normalised units moves every
  // point of the lattice's image by (dx w/2, dy h/2) pixels.
  const float dx = 0.03f, dy = -0.02f;
  for (bool source : {false, true}) {
    SCOPED_TRACE(source ? "lattice on the moving image" : "lattice on the fixed image");
    configure(*e_, std::string(R"({"ffd": true, "ffd_grid": 4, "ffd_source": )") + (source ? "true" : "false") + "}");
    std::vector<float> v(32);
    for (size_t i = 0; i < v.size(); i += 2) v[i] = dx, v[i + 1] = dy;
    setLattice(v);
    double with[3];
    ASSERT_EQ(tvk_score(*e_, H0, with), 0) << takeError(*e_);
    // Lattice on the fixed image: the sample of fixed pixel x is H^-1(x + d),
    // the pose T(-d) H. On the moving image: H^-1(x) + d, the pose H T(-d).
    const double px = source ? dx * kMw / 2.0 : dx * kFw / 2.0;
    const double py = source ? dy * kMh / 2.0 : dy * kFh / 2.0;
    const double T[9] = {1, 0, -px, 0, 1, -py, 0, 0, 1};
    double H[9];
    if (source)
      mul3(H0, T, H);
    else
      mul3(T, H0, H);
    configure(*e_, R"({"ffd": false})");
    double without[3];
    ASSERT_EQ(tvk_score(*e_, H, without), 0) << takeError(*e_);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(with[k], without[k], 2e-5 * std::fabs(without[k])) << k;
  }
}

TEST_F(ScoreTest, SymmetricScoreIsTheMeanOfBothDirections) {
  double out[3];
  ASSERT_EQ(tvk_score(*e_, H0, out), 0) << takeError(*e_);
  EXPECT_DOUBLE_EQ(out[0], (out[1] + out[2]) / 2);
  EXPECT_NE(out[1], out[2]);

  // The inverse direction is the forward direction of the swapped pair
  // under the inverse pose.
  double Hi[9], swapped[3];
  inv3(H0, Hi);
  tvk_swap(*e_);
  const int rc = tvk_score(*e_, Hi, swapped);
  tvk_swap(*e_);
  ASSERT_EQ(rc, 0) << takeError(*e_);
  EXPECT_NEAR(swapped[1], out[2], 1e-5 * std::fabs(out[2]));
  EXPECT_NEAR(swapped[2], out[1], 1e-5 * std::fabs(out[1]));

  configure(*e_, R"({"symmetric": false})");
  ASSERT_EQ(tvk_score(*e_, H0, out), 0) << takeError(*e_);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[0], out[1]);

  // The ncc metric scores by the overlay canvas's correlation, one part.
  configure(*e_, R"({"metric": "ncc", "symmetric": true})");
  ASSERT_EQ(tvk_score(*e_, H0, out), 0) << takeError(*e_);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_GT(out[0], 0.2);
  EXPECT_LE(out[0], 1.0);
}

TEST_F(ScoreTest, MemoAnswersARepeatedPoseWithoutGpuWork) {
  tvk_counts c;
  double first[3], again[3];
  ASSERT_EQ(tvk_score(*e_, H0, first), 0);
  tvk_gpu_counts(*e_, &c);
  ASSERT_EQ(tvk_score(*e_, H0, again), 0);
  tvk_gpu_counts(*e_, &c);
  EXPECT_EQ(c.dispatches, 0u);
  EXPECT_EQ(c.waits, 0u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(first[k], again[k]);

  // A setting that changes the score changes the key.
  configure(*e_, R"({"exact": false})");
  ASSERT_EQ(tvk_score(*e_, H0, again), 0);
  EXPECT_NE(again[0], first[0]);
  configure(*e_, R"({"exact": true})");

  // After 32 further poses the entry is gone and the pose is scored again.
  for (int i = 1; i <= 32; ++i) {
    double H[9], out[3];
    similarity(3, 1.0, 1.4 + 0.01 * i, -0.8, kFw / 2.0, kFh / 2.0, H);
    ASSERT_EQ(tvk_score(*e_, H, out), 0);
  }
  tvk_gpu_counts(*e_, &c);
  ASSERT_EQ(tvk_score(*e_, H0, again), 0);
  tvk_gpu_counts(*e_, &c);
  EXPECT_GT(c.dispatches, 0u);
  EXPECT_EQ(again[0], first[0]);
}

TEST(ScoreMemo, NeverAnswersANewImageWithAnOldScore) {
  // Replaced feature sets reuse released buffer ids; every image set here
  // has the size of the first, so only the features tell them apart. Each
  // new image must be scored on the GPU, never answered from the memo.
  const Image fixed = texture(kFw, kFh, 3);
  double H[9];
  similarity(2, 1.0, 0.5, 0.5, kFw / 2.0, kFh / 2.0, H);
  Handle e;
  setPair(e, texture(kMw, kMh, 10), fixed);
  double first[3], out[3];
  ASSERT_EQ(tvk_score(e, H, first), 0) << takeError(e);
  Image last;
  for (uint32_t seed = 11; seed < 17; ++seed) {
    last = texture(kMw, kMh, seed);
    ASSERT_EQ(tvk_set_image(e, 0, last.px.data(), kMw, kMh), 0);
    tvk_counts c;
    tvk_gpu_counts(e, &c);
    ASSERT_EQ(tvk_score(e, H, out), 0) << takeError(e);
    tvk_gpu_counts(e, &c);
    EXPECT_GT(c.dispatches, 0u) << "image " << seed;
    EXPECT_NE(out[0], first[0]);
  }
  Handle other;
  setPair(other, last, fixed);
  double fresh[3];
  ASSERT_EQ(tvk_score(other, H, fresh), 0) << takeError(other);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], fresh[k]);
}

TEST(ScoreOutliers, AFewExtremePixelsKeepTheScore) {
  // A few hot pixels or a saturated speck in an image of values in [0, 1]
  // must not squeeze the other pixels into one rank bin: the score at the
  // true pose stays that of the clean pair, with either texel width.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, float>> px;
    bool half;
  };
  std::vector<std::pair<uint32_t, float>> speck;
  for (uint32_t y = 40; y < 44; ++y)
    for (uint32_t x = 20; x < 24; ++x) speck.push_back({y * 128 + x, 1e4f});
  const Case cases[] = {
      {"one at 1e4", {{5000, 1e4f}}, false},
      {"three at 65504, 16-bit", {{5000, 65504.0f}, {9000, 65504.0f}, {12000, 65504.0f}}, true},
      {"one at 1e20", {{5000, 1e20f}}, false},
      {"a saturated speck, 16-bit", speck, true},
  };
  const Image t = texture(144, 144, 8);
  const Image fixed = crop(t, 8, 8, 128, 128);
  const Image clean = crop(t, 10, 5, 128, 128);
  const double H[9] = {1, 0, 2, 0, 1, -3, 0, 0, 1};
  Handle e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(e, c.half ? R"({"half": true})" : R"({"half": false})");
    setPair(e, clean, fixed);
    double ref[3], out[3];
    ASSERT_EQ(tvk_score(e, H, ref), 0) << takeError(e);
    Image moving = clean;
    for (const auto& [i, v] : c.px) moving.px[i] = v;
    ASSERT_EQ(tvk_set_image(e, 0, moving.px.data(), moving.w, moving.h), 0) << takeError(e);
    ASSERT_EQ(tvk_score(e, H, out), 0) << takeError(e);
    EXPECT_GT(out[0], 0.97 * ref[0]);
  }
}

TEST_F(ScoreTest, MomentPassTuningChangesNoResult) {
  double base[45], tuned[45];
  ASSERT_EQ(tvk_moments(*e_, H0, base), 0) << takeError(*e_);
  tvk_tune_parts(0, 0, 0, 0);  // changes nothing
  ASSERT_EQ(tvk_moments(*e_, H0, tuned), 0);
  for (int k = 0; k < 45; ++k) EXPECT_EQ(base[k], tuned[k]);
  // Many partial rows of few pixels each: only the f32 summation order moves.
  tvk_tune_parts(1, 1024, 1, 4096);
  ASSERT_EQ(tvk_moments(*e_, H0, tuned), 0);
  tvk_grad_result a{}, b{};
  ASSERT_EQ(tvk_gradient(*e_, H0, 1, &a), 0);
  tvk_tune_parts(1024, 64, 16, 256);
  ASSERT_EQ(tvk_gradient(*e_, H0, 1, &b), 0);
  for (int k = 0; k < 45; ++k) EXPECT_NEAR(base[k], tuned[k], 1e-5 * std::fabs(base[0])) << k;
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(a.grad[k], b.grad[k], 1e-4 * std::fabs(b.grad[k]) + 1e-3) << k;
  EXPECT_EQ(tvk_bench_moments(*e_, 0, 2), 0) << takeError(*e_);
  EXPECT_EQ(tvk_bench_moments(*e_, 16, 1), 0) << takeError(*e_);
}

TEST_F(ScoreTest, LatticeOffGivesAZeroGradient) {
  configure(*e_, R"({"ffd_grid": 3})");
  std::vector<double> grad(18, 7.0);
  double s = 7;
  ASSERT_EQ(tvk_ffd_gradient(*e_, H0, &s, grad.data(), grad.size()), 0) << takeError(*e_);
  EXPECT_EQ(s, 0.0);
  for (double v : grad) EXPECT_EQ(v, 0.0);
}

TEST(ScoreApi, GradientRecordLayout) {
  uint32_t sizes[4];
  tvk_result_sizes(sizes);
  EXPECT_EQ(sizes[2], sizeof(tvk_grad_result));
  EXPECT_EQ(sizeof(tvk_grad_result), 616u);
  EXPECT_EQ(offsetof(tvk_grad_result, n), 24u);
  EXPECT_EQ(offsetof(tvk_grad_result, grad), 32u);
  EXPECT_EQ(offsetof(tvk_grad_result, hess), 96u);
  EXPECT_EQ(offsetof(tvk_grad_result, has_hess), 608u);
  EXPECT_EQ(offsetof(tvk_grad_result, nk), 612u);
}

TEST(ScoreApi, ErrorsLeaveOutputsUntouched) {
  Handle empty;
  Handle e;
  setPair(e, texture(kMw, kMh, 11), texture(kFw, kFh, 3));
  configure(e, R"({"ffd": true, "ffd_grid": 3})");
  const double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double kNanPose[9] = {1, 0, nan, 0, 1, 0, 0, 0, 1};
  const double kInfPose[9] = {1, 0, 0, 0, 1, inf, 0, 0, 1};
  const double kSingular[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  const double kHuge[9] = {1e39, 0, 0, 0, 1e39, 0, 0, 0, 1};
  const double sentinel = 123.5;
  double out[45], s;
  std::vector<double> grad(64);
  float dest[256], src[256];
  tvk_grad_result rec;
  auto reset = [&] {
    std::fill(std::begin(out), std::end(out), sentinel);
    std::fill(grad.begin(), grad.end(), sentinel);
    std::fill(std::begin(dest), std::end(dest), float(sentinel));
    std::fill(std::begin(src), std::end(src), float(sentinel));
    s = sentinel;
    rec.score = sentinel;
  };
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    const char* error;
  } cases[] = {
      {"score without images", [&] { return tvk_score(empty, H, out); }, "score: NoImages"},
      {"gradient without images", [&] { return tvk_gradient(empty, H, 1, &rec); }, "gradient: NoImages"},
      {"ffd gradient without images", [&] { return tvk_ffd_gradient(empty, H, &s, grad.data(), 64); },
       "ffd_gradient: NoImages"},
      {"moments without images", [&] { return tvk_moments(empty, H, out); }, "moments: NoImages"},
      {"bench without images", [&] { return tvk_bench_moments(empty, 4, 1); }, "bench_moments: NoImages"},
      {"tile heat without images", [&] { return tvk_tile_heat(empty, H, 4, 1, &s, dest, src, 256); },
       "tile_heat: NoImages"},
      {"score into null", [&] { return tvk_score(e, H, nullptr); }, "score: BufferTooSmall"},
      {"score of a null pose", [&] { return tvk_score(e, nullptr, out); }, "score: BufferTooSmall"},
      {"gradient into null", [&] { return tvk_gradient(e, H, 1, nullptr); }, "gradient: BufferTooSmall"},
      {"moments into null", [&] { return tvk_moments(e, H, nullptr); }, "moments: BufferTooSmall"},
      {"ffd gradient below 2 g^2", [&] { return tvk_ffd_gradient(e, H, &s, grad.data(), 17); },
       "ffd_gradient: BufferTooSmall"},
      {"ffd gradient into null", [&] { return tvk_ffd_gradient(e, H, &s, nullptr, 64); },
       "ffd_gradient: BufferTooSmall"},
      {"ffd gradient, null score", [&] { return tvk_ffd_gradient(e, H, nullptr, grad.data(), 64); },
       "ffd_gradient: BufferTooSmall"},
      {"tile heat below G^2 (grid 40 is 16)", [&] { return tvk_tile_heat(e, H, 40, 1, &s, dest, src, 255); },
       "tile_heat: BufferTooSmall"},
      {"tile heat below G^2 (grid 1 is 2)", [&] { return tvk_tile_heat(e, H, 1, 1, &s, dest, src, 3); },
       "tile_heat: BufferTooSmall"},
      {"tile heat into null", [&] { return tvk_tile_heat(e, H, 4, 1, &s, nullptr, src, 256); },
       "tile_heat: BufferTooSmall"},
      // Poses whose gradient cannot be finite: entries that are not finite
      // (also as the f32 the GPU reads) or, with the symmetric score, no
      // inverse to score the other direction with.
      {"gradient of a NaN pose", [&] { return tvk_gradient(e, kNanPose, 1, &rec); }, "gradient: NotFinite"},
      {"gradient of an infinite pose", [&] { return tvk_gradient(e, kInfPose, 1, &rec); }, "gradient: NotFinite"},
      {"gradient of a singular pose", [&] { return tvk_gradient(e, kSingular, 1, &rec); }, "gradient: NotFinite"},
      {"gradient of a pose beyond f32", [&] { return tvk_gradient(e, kHuge, 0, &rec); }, "gradient: NotFinite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    EXPECT_EQ(c.call(), -1);
    const bool no_images = std::string(c.what).find("without images") != std::string::npos;
    EXPECT_EQ(takeError(no_images ? empty : e), c.error);
    EXPECT_EQ(s, sentinel);
    EXPECT_EQ(rec.score, sentinel);
    for (double v : out) ASSERT_EQ(v, sentinel);
    for (double v : grad) ASSERT_EQ(v, sentinel);
    for (float v : dest) ASSERT_EQ(v, float(sentinel));
  }

  // Without the symmetric score only the pose itself must be finite.
  configure(e, R"({"symmetric": false})");
  EXPECT_EQ(tvk_gradient(e, kSingular, 1, &rec), 0) << takeError(e);
  EXPECT_EQ(tvk_gradient(e, kNanPose, 1, &rec), -1);
  EXPECT_EQ(takeError(e), "gradient: NotFinite");
  configure(e, R"({"symmetric": true})");

  // The length check follows the lattice's own size, which follows the
  // settings in force, also those a failed configure left.
  const char bad[] = R"({"ffd_grid": 5, "no_such_setting": 1})";
  ASSERT_EQ(tvk_configure(e, bad, sizeof bad - 1), -1);
  takeError(e);
  ASSERT_EQ(tvk_get_ffd(e, nullptr, 0), 50u);
  EXPECT_EQ(tvk_ffd_gradient(e, H, &s, grad.data(), 49), -1);
  EXPECT_EQ(takeError(e), "ffd_gradient: BufferTooSmall");
  EXPECT_EQ(tvk_ffd_gradient(e, H, &s, grad.data(), 50), 0) << takeError(e);
  configure(e, R"({"ffd_grid": 1})");  // clamped to 2
  ASSERT_EQ(tvk_get_ffd(e, nullptr, 0), 8u);
  EXPECT_EQ(tvk_ffd_gradient(e, H, &s, grad.data(), 8), 0) << takeError(e);
  // grid 1 and 40 clamp to 2 and 16.
  EXPECT_EQ(tvk_tile_heat(e, H, 1, 0, &s, dest, src, 4), 0) << takeError(e);
  EXPECT_EQ(tvk_tile_heat(e, H, 40, 0, &s, dest, src, 256), 0) << takeError(e);
}

}  // namespace
