// The automatic path through the C API: tvk_auto registers synthetic pairs
// with an exact known pose (a similarity, a perspective pose, a remapped
// second modality, hot pixels, also with the default settings and with
// GLS-MIFT, and gray values in other ranges than [0, 1] prepared with the
// filters) to under a pixel at the corners, queues its stages'
// events in order, reports any stage's failure as "auto: <Error>" and
// honours a cancel raised while it is still detecting.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "support/host.h"

namespace {

using namespace testsupport;

constexpr uint32_t kSide = 256;

// Fewer keypoints, trials and pyramid levels than the defaults, so that a
// pair of this size registers in seconds.
const std::string kFast = R"({"pg_max_points":250,"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1})";

std::array<double, 9> pose(tvk_engine* e) {
  std::array<double, 9> H;
  tvk_get_pose(e, H.data());
  return H;
}

// wave: a non-monotonic remap of the intensities; hot: a few hot pixels at
// the 16-bit float limit and a saturated speck, as sensors leave them;
// hot10: ten hot pixels strewn over the image.
enum class Remap { none, wave, hot, hot10 };

// The gray values as a host hands them over. as_is: set without the
// preparation filters; the others with them (tvk_set_image_gray): times 255
// or 4095, 4000 v - 1000, and 8-bit values with ten hot pixels in the
// moving image.
enum class Range { as_is, x255, x4095, signed_4000, eight_bit_hot };

Image inRange(Image img, Range r) {
  for (float& v : img.px) {
    if (r == Range::x255) v *= 255.0f;
    if (r == Range::x4095) v *= 4095.0f;
    if (r == Range::signed_4000) v = 4000.0f * v - 1000.0f;
    if (r == Range::eight_bit_hot) v = std::round(255.0f * v);
  }
  return img;
}

struct Case {
  const char* name;
  double deg, scale, tx, ty;
  double px, py;  // perspective terms
  Remap remap;
  const char* settings = nullptr;  // kFast when not given
  bool gls_mift = false;           // the settings choose GLS-MIFT
  Range range = Range::as_is;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AutoPose : public ::testing::TestWithParam<Case> {};

TEST_P(AutoPose, RegistersToUnderAPixel) {
  const Case& c = GetParam();
  Handle e;
  const Image fixed = shapes(kSide, kSide, 21);
  double H[9];
  const double mid = (kSide + 1) / 2.0;
  similarity(c.deg, c.scale, c.tx, c.ty, mid, mid, H);
  const double P[9] = {1, 0, 0, 0, 1, 0, c.px, c.py, 1 - c.px * mid - c.py * mid};
  mul3(P, H, H);
  Image moving = warpToMoving(fixed, H, kSide, kSide);
  // Not monotonic: dark and bright both map to low values.
  if (c.remap == Remap::wave)
    for (float& v : moving.px) v = 0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 1.3f * v);
  if (c.remap == Remap::hot) {
    for (uint32_t i : {1000u, 20000u, 41234u, 60001u}) moving.px[i] = 65504.0f;
    for (uint32_t y = 100; y < 103; ++y)
      for (uint32_t x = 50; x < 53; ++x) moving.px[y * kSide + x] = 4000.0f;
  }
  if (c.remap == Remap::hot10) moving = withHotPixels(moving, 10, 31);
  if (c.range == Range::as_is) {
    setPair(e, moving, fixed);
  } else {
    moving = inRange(moving, c.range);
    if (c.range == Range::eight_bit_hot) moving = withHotPixels(moving, 10, 31);
    const Image fixed_in = inRange(fixed, c.range);
    ASSERT_EQ(tvk_set_image_gray(e, 0, moving.px.data(), kSide, kSide, 1), 0) << takeError(e);
    ASSERT_EQ(tvk_set_image_gray(e, 1, fixed_in.px.data(), kSide, kSide, 1), 0) << takeError(e);
  }
  configure(e, c.settings != nullptr ? c.settings : kFast);
  tvk_climb_result r{};
  ASSERT_EQ(tvk_auto(e, &r), 0) << takeError(e);
  const std::string log = events(e);
  EXPECT_LT(cornerError(r.H, H, kSide, kSide), 1.0) << log;
  EXPECT_EQ(std::memcmp(pose(e).data(), r.H, sizeof r.H), 0);
  EXPECT_GE(r.iterations, 1u);
  // The stages' events in the order they ran.
  const size_t detect = log.find(c.gls_mift ? "\"kps " : "\"detect POS-GIFT"),
               match = log.find(c.gls_mift ? "\"match " : "\"match POS-GIFT"), climb = log.find("\"ascent "),
               done = log.find("\"ascent done");
  ASSERT_NE(detect, std::string::npos) << log;
  EXPECT_LT(detect, match) << log;
  EXPECT_LT(match, climb) << log;
  EXPECT_NE(done, std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Pairs, AutoPose,
                         ::testing::Values(Case{"similarity", 25, 1.2, 9, -6, 0, 0, Remap::none},
                                           Case{"perspective", 10, 1.05, -5, 4, 1.5e-4, -1e-4, Remap::none},
                                           Case{"remapped", 15, 1.1, 6, 5, 0, 0, Remap::wave},
                                           Case{"hot_pixels", 12, 0.95, -4, 7, 0, 0, Remap::hot},
                                           // The default settings; before detection clamped the
                                           // images at their robust fences, POS-GIFT found no model.
                                           Case{"hot_pixels_defaults", 12, 1.05, -4, 7, 0, 0, Remap::hot10, "{}"},
                                           Case{"hot_pixels_gls_mift", 12, 1.05, -4, 7, 0, 0, Remap::hot10,
                                                R"({"detector":"gls_mift"})", true},
                                           // With the filters, which clamp to [0, 1]: before values in
                                           // other ranges were mapped into it, they saturated.
                                           Case{"filters_x255", 12, 1.05, -4, 7, 0, 0, Remap::none, nullptr,
                                                false, Range::x255},
                                           Case{"filters_x4095", 12, 1.05, -4, 7, 0, 0, Remap::none, nullptr,
                                                false, Range::x4095},
                                           Case{"filters_4000v_minus_1000", 12, 1.05, -4, 7, 0, 0, Remap::none,
                                                nullptr, false, Range::signed_4000},
                                           Case{"filters_8_bit_hot_pixels_defaults", 12, 1.05, -4, 7, 0, 0,
                                                Remap::none, "{}", false, Range::eight_bit_hot}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Auto, FailuresNameTheStageError) {
  Handle e;
  const double start[9] = {1.01, 0, 2, 0, 0.99, -3, 0, 0, 1};
  tvk_set_pose(e, start);
  tvk_climb_result r{};
  r.iterations = 77;
  // Nothing runs without images.
  EXPECT_EQ(tvk_auto(e, &r), -1);
  EXPECT_EQ(takeError(e), "auto: NoImages");
  // A featureless pair leaves no keypoints to match: the match's error, the
  // pose and the record untouched, and the climb never runs.
  const Image flat{kSide, kSide, std::vector<float>(size_t(kSide) * kSide, 0.5f)};
  setPair(e, flat, flat);
  configure(e, kFast);
  events(e);
  EXPECT_EQ(tvk_auto(e, &r), -1);
  EXPECT_EQ(takeError(e), "auto: DetectFirst");
  EXPECT_EQ(std::memcmp(pose(e).data(), start, sizeof start), 0);
  EXPECT_EQ(r.iterations, 77u);
  EXPECT_EQ(events(e).find("ascent"), std::string::npos);
  // A null record is refused before any work.
  EXPECT_EQ(tvk_auto(e, nullptr), -1);
  EXPECT_EQ(takeError(e), "auto: BufferTooSmall");
  EXPECT_EQ(events(e), "");
}

// A cancel raised while the call is still detecting (the engine's first
// detection, which also builds its pipelines, takes far longer than the
// wait) reaches the climb: it stops after its first batch of eight
// iterations with a complete record. A cancel raised before the call is
// forgotten: the same climb then runs past that batch. Small line-search
// steps make the climb long.
TEST(Auto, CancelWhileDetectingStopsTheClimb) {
  Handle e;
  const Image fixed = shapes(kSide, kSide, 22);
  double H[9];
  similarity(12, 1.0, 4, -3, kSide / 2.0, kSide / 2.0, H);
  setPair(e, warpToMoving(fixed, H, kSide, kSide), fixed);
  configure(e, kFast.substr(0, kFast.size() - 1) + R"(,"metric":"e4","hop":false,"g_a0":0.0005,"g_steps":2,)"
                                                   R"("g_iters":16})");
  for (bool during : {true, false}) {
    std::thread canceller;
    if (during)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tvk_cancel(e);
      });
    else
      tvk_cancel(e);
    tvk_climb_result r{};
    const int32_t rc = tvk_auto(e, &r);
    if (canceller.joinable()) canceller.join();
    ASSERT_EQ(rc, 0) << takeError(e);
    const std::string log = events(e);
    EXPECT_NE(log.find("\"ascent done"), std::string::npos);
    if (during) {
      EXPECT_NE(log.find("\"ascent stopped"), std::string::npos) << log;
      EXPECT_LE(r.iterations, 8u);
    } else {
      EXPECT_EQ(log.find("\"ascent stopped"), std::string::npos) << log;
      EXPECT_GT(r.iterations, 8u) << log;
    }
    EXPECT_EQ(std::memcmp(pose(e).data(), r.H, sizeof r.H), 0);
  }
}

}  // namespace
