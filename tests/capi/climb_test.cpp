// The refinement climb through the C API: convergence from a start pose
// some degrees, a scale step and pixels away on synthetic pairs with an
// exact pose (one image an intensity remap of the other for the
// multimodal cases), an optimal start left alone, a known smooth
// deformation reduced by the spline stage, batches, waits, cancel from
// another thread, the event grammar and the error conventions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

constexpr uint32_t kF = 128, kM = 80;
constexpr const char* kDefaults =
    R"({"metric": "smi", "exact": true, "symmetric": true, "group": "homography", "hop": true, "hop_fm": false,
        "g_a0": 0.08, "g_decay": 0.5, "g_steps": 7, "g_iters": 20, "map_res": 0, "ffd": false})";

float nonMonotonic(float v) { return 4 * v * (1 - v); }

// A fixed texture, the true pose and the moving image it gives, with the
// moving intensities remapped for a second modality.
struct Pair {
  Image fixed, moving;
  double truth[9];
};

Pair makePair(uint32_t seed, float (*remap)(float) = nullptr) {
  Pair p;
  p.fixed = texture(kF, kF, seed);
  similarity(6, 0.97, 3.0, -2.0, kF / 2.0, kF / 2.0, p.truth);
  p.moving = warpToMoving(p.fixed, p.truth, kM, kM);
  if (remap)
    for (float& v : p.moving.px) v = remap(v);
  return p;
}

// The start pose: the true pose turned by 3 degrees, scaled by 1.02 and
// shifted by (4, -2) pixels about the fixed image's centre.
void startPose(const double truth[9], double H[9]) {
  double off[9];
  similarity(3, 1.02, 4, -2, kF / 2.0, kF / 2.0, off);
  mul3(off, truth, H);
}

// Each event line's kind by its prefix, and the order the kinds must come
// in: the start log (and the ladder log of a line search), then per batch
// its steps, the pose and the batch log, then the stop log when cancelled
// and the done log.
struct Token {
  const char* prefix;
  char token;
};
const Token kEventTable[] = {
    {R"({"kind":"log","text":"ascent homography score )", 'S'},
    {R"({"kind":"log","text":"ascent affine score )", 'S'},
    {R"({"kind":"log","text":"line search α₀=)", 'L'},
    {R"({"kind":"trail","label":"shift hop","score":)", 'T'},
    {R"({"kind":"trail","label":"GN ×)", 'T'},
    {R"({"kind":"trail","label":"spline","score":)", 'T'},
    {R"({"kind":"trail","label":"roto-scale hop","score":)", 'T'},
    {R"({"kind":"trail","label":"grad α=)", 'T'},
    {R"({"kind":"pose","H":[)", 'P'},
    {R"({"kind":"log","text":"ascent stopped  score )", 'X'},
    {R"({"kind":"log","text":"ascent done  score )", 'D'},
    {R"({"kind":"log","text":"ascent )", 'B'},  // "ascent <i>/<n> score ..."
};
const char* kEventOrder = "SL?(T*PB)+X?D";

// The events' kinds in order; fails on a line of no known kind.
std::string eventTokens(const std::string& text) {
  std::string tokens;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    char t = '?';
    for (const Token& k : kEventTable)
      if (line.rfind(k.prefix, 0) == 0) {
        t = k.token;
        break;
      }
    EXPECT_NE(t, '?') << line;
    tokens += t;
  }
  EXPECT_TRUE(std::regex_match(tokens, std::regex(kEventOrder))) << tokens << "\n" << text;
  return tokens;
}

size_t count(const std::string& s, char c) { return size_t(std::count(s.begin(), s.end(), c)); }

class ClimbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { e_ = new Handle; }
  static void TearDownTestSuite() { delete e_; }
  void SetUp() override {
    configure(*e_, kDefaults);
    events(*e_);
  }
  static tvk_climb_result climb() {
    tvk_climb_result r{};
    EXPECT_EQ(tvk_climb(*e_, &r), 0) << takeError(*e_);
    return r;
  }
  static double score(const double H[9]) {
    double out[3] = {};
    EXPECT_EQ(tvk_score(*e_, H, out), 0) << takeError(*e_);
    return out[0];
  }
  static inline Handle* e_ = nullptr;
};

// One convergence case: settings over the defaults, the moving image's
// intensity remap (none: monomodal) and the corner error allowed.
struct ConvergeCase {
  const char* name;
  const char* json;
  float (*remap)(float);
  double tol;  // pixels
};
void PrintTo(const ConvergeCase& c, std::ostream* os) { *os << c.name; }

class ClimbConverges : public ClimbTest, public ::testing::WithParamInterface<ConvergeCase> {};

TEST_P(ClimbConverges, FromAnOffStartPose) {
  const ConvergeCase& c = GetParam();
  configure(*e_, c.json);
  const Pair p = makePair(5, c.remap);
  setPair(*e_, p.moving, p.fixed);
  double H0[9];
  startPose(p.truth, H0);
  ASSERT_GT(cornerError(H0, p.truth, kM, kM), 9.0);
  tvk_set_pose(*e_, H0);
  const double before = score(H0);
  const tvk_climb_result r = climb();
  EXPECT_LT(cornerError(r.H, p.truth, kM, kM), c.tol);
  EXPECT_EQ(r.moved, 1u);
  EXPECT_GT(r.iterations, 0u);
  EXPECT_LE(r.iterations, 20u);
  double now[9];
  tvk_get_pose(*e_, now);
  EXPECT_EQ(std::vector<double>(now, now + 9), std::vector<double>(r.H, r.H + 9));
  // The climb's f32 score against the host's score of the final pose.
  EXPECT_NEAR(r.score, score(r.H), 1e-3 * std::fabs(r.score));
  EXPECT_GT(r.score, before);
  const std::string tokens = eventTokens(events(*e_));
  EXPECT_EQ(count(tokens, 'B'), (r.iterations + 7) / 8);
}

float inverted(float v) { return 1 - v; }

INSTANTIATE_TEST_SUITE_P(
    Pairs, ClimbConverges,
    ::testing::Values(
        ConvergeCase{"monomodal", "{}", nullptr, 0.5},
        ConvergeCase{"monomodal_affine_one_direction_no_hop",
                     R"({"group": "affine", "symmetric": false, "hop": false})", nullptr, 0.5},
        ConvergeCase{"monomodal_roto_scale_hop", R"({"hop": false, "hop_fm": true})", nullptr, 0.5},
        ConvergeCase{"inverted", R"({"hop": false})", inverted, 1.0},
        ConvergeCase{"non_monotonic", R"({"hop": false})", nonMonotonic, 1.0},
        ConvergeCase{"inverted_line_search_e4", R"({"hop": false, "metric": "e4"})", inverted, 2.25}),
    [](const ::testing::TestParamInfo<ConvergeCase>& i) { return std::string(i.param.name); });

TEST_F(ClimbTest, AnOptimalStartDoesNotMove) {
  const Pair p = makePair(8);
  setPair(*e_, p.moving, p.fixed);
  double H0[9];
  startPose(p.truth, H0);
  tvk_set_pose(*e_, H0);
  const tvk_climb_result first = climb();
  ASSERT_LT(cornerError(first.H, p.truth, kM, kM), 0.5);
  events(*e_);
  // From where the climb ended nothing beats the pose: with the hop on, two
  // iterations without a step, no trail, the pose exactly as it was.
  const tvk_climb_result again = climb();
  EXPECT_EQ(again.moved, 0u);
  EXPECT_EQ(again.iterations, 2u);
  EXPECT_EQ(std::vector<double>(again.H, again.H + 9), std::vector<double>(first.H, first.H + 9));
  EXPECT_FLOAT_EQ(float(again.score), float(first.score));
  const std::string tokens = eventTokens(events(*e_));
  EXPECT_EQ(count(tokens, 'T'), 0u);
}

TEST_F(ClimbTest, SplineStageReducesASmoothDeformation) {
  // The moving image is the fixed one under a smooth bump of up to 2.5
  // pixels: moving(m) = fixed(m + u(m)); the true field of a fixed pixel x
  // is then T(x) - x with T(x) + u(T(x)) = x.
  const Image fixed = texture(kF, kF, 4);
  auto u = [](double x, double y, double out[2]) {
    const double b = std::sin(M_PI * x / (kF - 1)) * std::sin(M_PI * y / (kF - 1));
    out[0] = 2.5 * b * std::cos(0.02 * y);
    out[1] = -1.5 * b;
  };
  Image moving{kF, kF, std::vector<float>(kF * kF)};
  for (uint32_t y = 0; y < kF; ++y)
    for (uint32_t x = 0; x < kF; ++x) {
      double d[2];
      u(x, y, d);
      moving.px[y * kF + x] = bilinear(fixed, x + d[0], y + d[1]);
    }
  setPair(*e_, moving, fixed);
  configure(*e_, R"({"ffd": true, "ffd_grid": 5, "ffd_source": false, "hop": false})");
  const std::vector<float> zeros(50, 0.0f);
  ASSERT_EQ(tvk_set_ffd(*e_, zeros.data(), zeros.size()), 0);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  tvk_set_pose(*e_, identity);

  // Root-mean-square error of the engine's displacement field against the
  // true one, away from the border.
  auto fieldError = [&] {
    std::vector<float> field(2 * kF * kF);
    EXPECT_EQ(tvk_displacement(*e_, field.data(), field.size()), 0) << takeError(*e_);
    double ss = 0;
    int n = 0;
    for (uint32_t y = 16; y < kF - 16; ++y)
      for (uint32_t x = 16; x < kF - 16; ++x) {
        double t[2] = {double(x), double(y)}, d[2];
        for (int k = 0; k < 20; ++k) {
          u(t[0], t[1], d);
          t[0] = x - d[0], t[1] = y - d[1];
        }
        const size_t i = 2 * (size_t(y) * kF + x);
        ss += std::pow(field[i] - (t[0] - x), 2) + std::pow(field[i + 1] - (t[1] - y), 2);
        ++n;
      }
    return std::sqrt(ss / n);
  };
  const double before = fieldError();
  ASSERT_GT(before, 1.0);
  const tvk_climb_result r = climb();
  EXPECT_EQ(r.moved, 1u);
  const double after = fieldError();
  EXPECT_LT(after, 0.25 * before) << before;
  std::vector<float> cps(50);
  ASSERT_EQ(tvk_get_ffd(*e_, cps.data(), cps.size()), 50u);
  double largest = 0;
  for (float v : cps) largest = std::max(largest, double(std::fabs(v)));
  EXPECT_GT(largest, 0.01);
  const std::string text = events(*e_);
  EXPECT_NE(text.find(R"("label":"spline")"), std::string::npos);
  EXPECT_NE(text.find("+spline (GPU)"), std::string::npos);
  eventTokens(text);
}

TEST_F(ClimbTest, BatchesOfEightWithOneWaitEach) {
  // Tiny line-search steps keep the climb moving in every iteration.
  const Pair p = makePair(5, [](float v) { return 1 - v; });
  setPair(*e_, p.moving, p.fixed);
  configure(*e_, R"({"metric": "e4", "hop": false, "g_a0": 0.0004, "g_steps": 2})");
  struct Case {
    uint32_t iters, want;
  };
  for (const Case c : {Case{20, 20}, Case{0, 1}}) {
    SCOPED_TRACE(c.iters);
    configure(*e_, "{\"g_iters\": " + std::to_string(c.iters) + "}");
    double H0[9];
    startPose(p.truth, H0);
    tvk_set_pose(*e_, H0);
    tvk_cancel(*e_);  // raised before the call: cleared by it
    tvk_counts counts;
    tvk_gpu_counts(*e_, &counts);
    const tvk_climb_result r = climb();
    tvk_gpu_counts(*e_, &counts);
    EXPECT_EQ(r.iterations, c.want);
    const uint32_t batches = (c.want + 7) / 8;
    EXPECT_EQ(counts.waits, batches);
    const std::string text = events(*e_);
    const std::string tokens = eventTokens(text);
    EXPECT_EQ(count(tokens, 'B'), batches);
    EXPECT_EQ(count(tokens, 'X'), 0u);
    EXPECT_NE(text.find("line search α₀=0.0004"), std::string::npos);
    EXPECT_NE(text.find("ascent " + std::to_string(c.want) + "/" + std::to_string(std::max(c.iters, 1u)) + " score"),
              std::string::npos);
  }
}

TEST_F(ClimbTest, CancelFromAnotherThreadEndsAfterTheBatch) {
  const Pair p = makePair(5, [](float v) { return 1 - v; });
  setPair(*e_, p.moving, p.fixed);
  configure(*e_, R"({"metric": "e4", "hop": false, "g_a0": 0.0004, "g_steps": 2, "g_iters": 4000})");
  double H0[9];
  startPose(p.truth, H0);
  tvk_set_pose(*e_, H0);
  std::atomic<bool> running{true};
  std::thread canceller([&] {
    while (running.load()) {
      tvk_cancel(*e_);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  tvk_climb_result r{};
  const int32_t rc = tvk_climb(*e_, &r);
  running.store(false);
  canceller.join();
  ASSERT_EQ(rc, 0) << takeError(*e_);
  // The first batch runs whole, then the climb stops with a complete record.
  EXPECT_EQ(r.iterations, 8u);
  EXPECT_EQ(r.moved, 1u);
  double now[9];
  tvk_get_pose(*e_, now);
  EXPECT_EQ(std::vector<double>(now, now + 9), std::vector<double>(r.H, r.H + 9));
  EXPECT_LT(cornerError(r.H, p.truth, kM, kM), cornerError(H0, p.truth, kM, kM));
  EXPECT_NEAR(r.score, score(r.H), 1e-3 * std::fabs(r.score));
  const std::string tokens = eventTokens(events(*e_));
  EXPECT_EQ(tokens.substr(tokens.size() - 2), "XD");
}

TEST_F(ClimbTest, NoDefinedScoreGivesTheHostsZero) {
  // The moving image placed far off the fixed one: no pose the climb
  // reaches overlaps, and the record's score is 0, not the GPU's sentinel.
  const Pair p = makePair(5);
  setPair(*e_, p.moving, p.fixed);
  configure(*e_, R"({"hop": false})");
  const double far[9] = {1, 0, 5000, 0, 1, 5000, 0, 0, 1};
  tvk_set_pose(*e_, far);
  const tvk_climb_result r = climb();
  EXPECT_EQ(r.score, 0.0);
  EXPECT_EQ(r.moved, 0u);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(std::vector<double>(r.H, r.H + 9), std::vector<double>(far, far + 9));
  const std::string text = events(*e_);
  EXPECT_NE(text.find("ascent done  score 0.0000"), std::string::npos) << text;
  eventTokens(text);
}

TEST(ClimbErrors, NoImagesAndNoRecord) {
  Handle e;
  const Image img = texture(64, 64, 1);
  ASSERT_EQ(tvk_set_image(e, 1, img.px.data(), img.w, img.h), 0);
  tvk_counts counts;
  tvk_gpu_counts(e, &counts);
  tvk_climb_result r{};
  r.iterations = 77;
  EXPECT_EQ(tvk_climb(e, &r), -1);
  EXPECT_EQ(takeError(e), "climb: NoImages");
  EXPECT_EQ(r.iterations, 77u);
  tvk_gpu_counts(e, &counts);
  EXPECT_EQ(counts.dispatches, 0u);
  EXPECT_EQ(counts.waits, 0u);

  ASSERT_EQ(tvk_set_image(e, 0, img.px.data(), img.w, img.h), 0);
  const double H[9] = {1, 0, 0.5, 0, 1, 0, 0, 0, 1};
  tvk_set_pose(e, H);
  EXPECT_EQ(tvk_climb(e, nullptr), -1);
  EXPECT_EQ(takeError(e), "climb: BufferTooSmall");
  double now[9];
  tvk_get_pose(e, now);
  EXPECT_EQ(std::vector<double>(now, now + 9), std::vector<double>(H, H + 9));
  EXPECT_EQ(events(e), "");
}

}  // namespace
