// The POS-GIFT detector through the C API: its structure read-out and the
// settings behind it, detection (levels, borders, descriptors, maps,
// frames), the checks a match makes of the held detection, and the
// recovery of known poses, across rotations and modalities, on synthetic
// pairs whose pose is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/host.h"

namespace {

using namespace testsupport;

// Fewer keypoints, trials and levels (scales 1 and 1.5) than the defaults,
// and a smaller guided ring, so that images of a few hundred pixels run in
// seconds.
const std::string kFast = R"({"pg_max_points":250,"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1)";

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The sanitizer build checks memory and behaviour rather than accuracy, and
// each end-to-end run there takes minutes: it runs a third of the rotation
// sweep and one of the two remapped pairs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::array<double, 9> pose(tvk_engine* e) {
  std::array<double, 9> H;
  tvk_get_pose(e, H.data());
  return H;
}

TEST(PosGift, InfoFollowsTheSettings) {
  Handle e;
  double v[5] = {};
  EXPECT_EQ(tvk_pg_info(e, v), -1);
  EXPECT_EQ(takeError(e), "pg_info: DetectFirst");
  // Too small for any level's rings: detection makes the detector but no
  // keypoints.
  const Image small = texture(24, 24, 2);
  setPair(e, small, small);
  struct Row {
    const char* json;
    std::array<double, 5> want;
    const char* detect_error;
  } rows[] = {
      {"{}", {6, 12, 3, 224, 10}, ""},
      {R"({"pg_n_orient":5,"pg_p1":7})", {6, 12, 3, 224, 7}, ""},
      {R"({"pg_n_orient":7,"pg_p1":100})", {8, 16, 3, 392, 32}, ""},
      {R"({"pg_n_orient":3,"pg_p1":10})", {4, 8, 3, 100, 10}, ""},
      {R"({"pg_n_orient":6,"pg_n_rings":2})", {6, 12, 2, 152, 10}, ""},
      {R"({"pg_n_rings":3,"pg_released":true,"pg_p1":7})", {6, 12, 3, 224, 16}, ""},
      // The largest structure's descriptors (520 floats for 65,536 slots)
      // exceed one storage binding of this device.
      {R"({"pg_released":false,"pg_p1":10,"pg_n_orient":100,"pg_n_rings":4})",
       {8, 16, 4, 520, 10},
       "detect: OutOfMemory"},
      {R"({"pg_n_orient":6,"pg_n_rings":3})", {6, 12, 3, 224, 10}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    configure(e, r.json);
    tvk_detect_result d{};
    if (*r.detect_error) {
      EXPECT_EQ(tvk_detect(e, &d), -1);
      EXPECT_EQ(takeError(e), r.detect_error);
    } else {
      ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
      EXPECT_EQ(d.n1 + d.n2 + d.levels1 + d.levels2, 0u);
    }
    ASSERT_EQ(tvk_pg_info(e, v), 0) << takeError(e);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], r.want[i]) << i;
  }
  tvk_match_result m{};
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");
}

// One upright detection of a 500 x 400 pair: the levels, the keypoints'
// borders and frames, the descriptors' norms and the maps.
TEST(PosGift, DetectionReadOuts) {
  Handle e;
  const Image img = shapes(500, 400, 4);
  setPair(e, img, img);
  configure(e, R"({"pg_search":false,"pg_max_points":250})");
  events(e);
  tvk_detect_result d{};
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_EQ(d.levels1, 4u);  // scales 1, 1.5, 2, 3; the 4 and 6 levels are below 125 pixels
  EXPECT_EQ(d.levels2, 4u);
  EXPECT_EQ(d.n1, d.n2);
  ASSERT_GT(d.n1, 200u);
  const std::string log = events(e);
  EXPECT_NE(log.find("detect POS-GIFT upright"), std::string::npos) << log;
  EXPECT_NE(log.find("kps " + std::to_string(d.n1) + "/" + std::to_string(d.n2) + "  levels 4/4"), std::string::npos)
      << log;

  // Keypoints: on the level grid, at least the border (61) plus one from
  // every edge of their level.
  const uint32_t n = d.n1;
  std::vector<float> kp(4 * size_t(n));
  ASSERT_EQ(tvk_keypoints(e, 0, kp.data(), n), int32_t(n));
  const double level_w[] = {500, 334, 250, 167}, level_h[] = {400, 267, 200, 134};
  const double scales[] = {1, 1.5, 2, 3};
  for (uint32_t i = 0; i < n; ++i) {
    const float* k = &kp[4 * size_t(i)];
    int lv = -1;
    for (int l = 0; l < 4; ++l)
      if (k[3] == scales[l]) lv = l;
    ASSERT_GE(lv, 0) << "scale " << k[3];
    const double x = k[0] / k[3], y = k[1] / k[3];
    EXPECT_EQ(x, std::round(x));
    EXPECT_GT(k[2], 0.0f);
    EXPECT_GE(x, 62) << i;
    EXPECT_LE(x, level_w[lv] - 61) << i;
    EXPECT_GE(y, 62) << i;
    EXPECT_LE(y, level_h[lv] - 61) << i;
  }
  // Frames: upright, radius 75 pixels per unit of scale.
  std::vector<float> fr(2 * size_t(n));
  ASSERT_EQ(tvk_keypoint_frames(e, 0, fr.data(), n), int32_t(n));
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_FLOAT_EQ(fr[2 * i], float(M_PI));
    EXPECT_FLOAT_EQ(fr[2 * i + 1], 75.0f * kp[4 * i + 3]);
  }

  // Descriptors: 224 floats a slot, unit length (or all 0), non-negative,
  // the two padding elements 0.
  const size_t dp = 224;
  std::vector<float> des(n * dp, -1.0f);
  EXPECT_EQ(tvk_pg_descriptors(e, 0, des.data(), des.size() - 1), -1);
  EXPECT_EQ(takeError(e), "pg_descriptors: BufferTooSmall");
  EXPECT_EQ(des[0], -1.0f);
  EXPECT_EQ(tvk_pg_descriptors(e, 2, des.data(), des.size()), -1);
  EXPECT_EQ(takeError(e), "pg_descriptors: DetectFirst");
  ASSERT_EQ(tvk_pg_descriptors(e, 0, des.data(), des.size()), int32_t(n)) << takeError(e);
  for (uint32_t i = 0; i < n; ++i) {
    double ss = 0;
    for (size_t k = 0; k < dp; ++k) {
      ASSERT_GE(des[i * dp + k], 0.0f);
      ss += double(des[i * dp + k]) * des[i * dp + k];
    }
    EXPECT_TRUE(std::fabs(ss - 1) < 1e-4 || ss == 0) << i << ": " << ss;
    EXPECT_EQ(des[i * dp + 222], 0.0f);
    EXPECT_EQ(des[i * dp + 223], 0.0f);
  }
  std::vector<float> des_b(n * dp);
  ASSERT_EQ(tvk_pg_descriptors(e, 1, des_b.data(), des_b.size()), int32_t(n));
  EXPECT_EQ(des, des_b);  // the same image on both sides

  // Maps: six full-resolution planes of amplitude sums.
  std::vector<float> maps(500 * 400 * 6, -1.0f);
  EXPECT_EQ(tvk_pg_maps(e, 0, maps.data(), maps.size() - 1), -1);
  EXPECT_EQ(takeError(e), "pg_maps: BufferTooSmall");
  ASSERT_EQ(tvk_pg_maps(e, 1, maps.data(), maps.size()), 0) << takeError(e);
  double sum = 0;
  for (float v : maps) {
    ASSERT_GE(v, 0.0f);
    sum += v;
  }
  EXPECT_GT(sum, 0);
}

TEST(PosGift, MatchChecksTheHeldDetection) {
  Handle e;
  const Image img = shapes(256, 256, 6);
  setPair(e, img, img);
  configure(e, kFast + R"(,"pg_search":false})");
  tvk_detect_result d{};
  tvk_match_result m{};
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  ASSERT_GT(d.n1, 0u);
  const double start[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};
  tvk_set_pose(e, start);
  auto poseKept = [&] {
    const auto H = pose(e);
    return std::memcmp(H.data(), start, sizeof start) == 0;
  };

  // Keypoints of the other detector.
  configure(e, R"({"detector":"gls_mift"})");
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");
  configure(e, R"({"detector":"pos_gift","pg_search":true})");
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: PosGiftRotationChangedSinceDetect");
  configure(e, R"({"pg_search":false,"pg_pos_k":12})");
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: PosGiftStructureChangedSinceDetect");
  EXPECT_TRUE(poseKept());

  // Detect with 6 orientations, match with 8: refused; back to 6, the
  // detection whose descriptors the change released is gone too.
  configure(e, R"({"pg_pos_k":20})");
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  ASSERT_EQ(tvk_match(e, &m), 0) << takeError(e);
  EXPECT_LT(cornerError(m.H, kIdentity, 256, 256), 1.0);
  tvk_set_pose(e, start);

  // Another ring step between detection and match: matching compares the
  // descriptors the detection wrote and does not read the step, so the
  // match runs and gives the same record as without the change. The
  // frames keep the radii of the detection's step: rings of radius p,
  // 3p and 6p, the last blurred over ceil(3p) pixels, give
  // scale * (6p + ceil(3p) / 2).
  auto frameRadius = [](double p1, float scale) { return float(scale * (6 * p1 + std::ceil(3 * p1) / 2)); };
  std::vector<float> frames(2 * size_t(d.n2)), frames_after(2 * size_t(d.n2)), kp(4 * size_t(d.n2));
  ASSERT_EQ(tvk_keypoint_frames(e, 1, frames.data(), d.n2), int32_t(d.n2));
  ASSERT_EQ(tvk_keypoints(e, 1, kp.data(), d.n2), int32_t(d.n2));
  configure(e, R"({"pg_p1":12})");
  tvk_match_result changed{};
  ASSERT_EQ(tvk_match(e, &changed), 0) << takeError(e);
  EXPECT_EQ(std::memcmp(&changed, &m, sizeof m), 0);
  ASSERT_EQ(tvk_keypoint_frames(e, 1, frames_after.data(), d.n2), int32_t(d.n2));
  EXPECT_EQ(frames, frames_after);
  for (uint32_t i = 0; i < d.n2; ++i) ASSERT_EQ(frames_after[2 * i + 1], frameRadius(10, kp[4 * i + 3])) << i;
  // A detection at the new step describes on its disks.
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  ASSERT_GT(d.n2, 0u);
  kp.resize(4 * size_t(d.n2));
  frames_after.resize(2 * size_t(d.n2));
  ASSERT_EQ(tvk_keypoints(e, 1, kp.data(), d.n2), int32_t(d.n2));
  ASSERT_EQ(tvk_keypoint_frames(e, 1, frames_after.data(), d.n2), int32_t(d.n2));
  for (uint32_t i = 0; i < d.n2; ++i) ASSERT_EQ(frames_after[2 * i + 1], frameRadius(12, kp[4 * i + 3])) << i;
  configure(e, R"({"pg_p1":10})");
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  ASSERT_EQ(tvk_match(e, &m), 0) << takeError(e);
  tvk_set_pose(e, start);
  configure(e, R"({"pg_n_orient":8})");
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: PosGiftStructureChangedSinceDetect");
  configure(e, R"({"pg_n_orient":6})");
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");
  EXPECT_TRUE(poseKept());
  uint32_t words[4];
  EXPECT_EQ(tvk_matches(e, words, 4), 0);
  EXPECT_EQ(tvk_keypoints(e, 0, nullptr, 0), 0);
  float buf[4];
  EXPECT_EQ(tvk_pg_descriptors(e, 0, buf, 4), -1);
  EXPECT_EQ(takeError(e), "pg_descriptors: DetectFirst");

  // GLS-MIFT keypoints, POS-GIFT match.
  configure(e, R"({"detector":"gls_mift"})");
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  configure(e, R"({"detector":"pos_gift"})");
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");
  EXPECT_TRUE(poseKept());
}

// ---- Known poses ------------------------------------------------------------------------

constexpr uint32_t kSide = 320;

// The moving image of a pair: the fixed scene under H, optionally remapped
// in intensity.
enum class Remap { none, invert, wave };
Image movingOf(const Image& fixed, const double H[9], Remap r) {
  Image m = warpToMoving(fixed, H, kSide, kSide);
  for (float& v : m.px) {
    if (r == Remap::invert) v = 1.0f - v;
    // Not monotonic: dark and bright both map to low values.
    if (r == Remap::wave) v = 0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 1.3f * v);
  }
  return m;
}

struct Outcome {
  tvk_match_result m{};
  std::string log;
};

Outcome detectAndMatch(tvk_engine* e, const Image& moving, const Image& fixed, const std::string& json) {
  Outcome r;
  setPair(e, moving, fixed);
  configure(e, json);
  tvk_detect_result d{};
  EXPECT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_EQ(tvk_match(e, &r.m), 0) << takeError(e);
  r.log = events(e);
  return r;
}

// The smallest angle between two directions in degrees.
double angleGap(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// The rotation search from any angle: the reported angle within half a
// hypothesis step of the truth, the pose within 3 pixels at the corners
// (1 to 2.7 measured at this size: the guided matches lie in the central
// region that the outer ring leaves, and the corners extrapolate them).
class PosGiftRotation : public ::testing::TestWithParam<int> {};

TEST_P(PosGiftRotation, RecoversTheTurn) {
  const int deg = GetParam();
  if (kSanitized && deg % 120 != 0) GTEST_SKIP() << "a third of the sweep in the sanitizer build";
  Handle e;
  const Image fixed = shapes(kSide, kSide, 11);
  double H[9];
  similarity(deg, 1.0, 5, -3, kSide / 2.0, kSide / 2.0, H);
  const Outcome r = detectAndMatch(e, movingOf(fixed, H, Remap::none), fixed, kFast + R"(,"group":"affine"})");
  EXPECT_EQ(r.m.has_rot, 1u);
  EXPECT_LE(angleGap(r.m.rot_deg, deg), 7.5) << r.m.rot_deg;
  EXPECT_LT(cornerError(r.m.H, H, kSide, kSide), 3.0) << r.log;
  EXPECT_EQ(std::memcmp(pose(e).data(), r.m.H, sizeof r.m.H), 0);
  EXPECT_NE(r.log.find("match POS-GIFT  rotation "), std::string::npos) << r.log;
}

INSTANTIATE_TEST_SUITE_P(Sweep, PosGiftRotation, ::testing::Range(0, 360, 30));

struct PoseCase {
  const char* name;
  double H[9];
  Remap remap;
  const char* json;  // added to kFast
  double tolerance;  // corner error in pixels
};

// Names the case in test output (ctest would otherwise list its raw bytes).
void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

class PosGiftPose : public ::testing::TestWithParam<PoseCase> {};

TEST_P(PosGiftPose, RecoversTheKnownPose) {
  const PoseCase& c = GetParam();
  if (kSanitized && c.remap == Remap::wave) GTEST_SKIP() << "the inverted pair covers it in the sanitizer build";
  Handle e;
  const Image fixed = shapes(kSide, kSide, 12);
  const Outcome r = detectAndMatch(e, movingOf(fixed, c.H, c.remap), fixed, kFast + c.json);
  EXPECT_LT(cornerError(r.m.H, c.H, kSide, kSide), c.tolerance);
  EXPECT_GT(r.m.ninl, 20u);
  // A perspective pose is the guided homography's: the pooled fit is affine.
  if (c.H[6] != 0) {
    EXPECT_NE(r.m.H[6], 0.0);
  }
  EXPECT_GE(r.m.ninl_aff, r.m.ninl > 0 ? 3u : 0u);
}

// An affine map and a homography about the image centre (160, 160).
constexpr double kAffine[9] = {1.08, 0.10, -27.1, -0.06, 0.95, 17.6, 0, 0, 1};
constexpr double kPersp[9] = {1.02, 0.04, -4.0, -0.03, 0.99, 6.0, 1.2e-4, -0.8e-4, 1};

INSTANTIATE_TEST_SUITE_P(
    Cases, PosGiftPose,
    ::testing::Values(
        PoseCase{"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, Remap::none, R"(,"pg_search":false})", 0.5},
        PoseCase{"affine",
                 {kAffine[0], kAffine[1], kAffine[2], kAffine[3], kAffine[4], kAffine[5], 0, 0, 1},
                 Remap::none,
                 R"(,"group":"affine"})",
                 2.0},
        PoseCase{"perspective",
                 {kPersp[0], kPersp[1], kPersp[2], kPersp[3], kPersp[4], kPersp[5], kPersp[6], kPersp[7], 1},
                 Remap::none,
                 R"(,"pg_search":false,"group":"homography"})",
                 4.0},
        PoseCase{
            "inverted", {0.98, -0.17, 30.0, 0.17, 0.98, -23.0, 0, 0, 1}, Remap::invert, R"(,"group":"affine"})", 5.0},
        PoseCase{
            "remapped", {0.98, -0.17, 30.0, 0.17, 0.98, -23.0, 0, 0, 1}, Remap::wave, R"(,"group":"affine"})", 5.0}),
    [](const ::testing::TestParamInfo<PoseCase>& i) { return std::string(i.param.name); });

// The same images and settings give bit-identical results (with the
// rotation search, upright in the sanitizer build).
// Released mode describes each keypoint at its gradient directions, the
// second and third directions in extra slots after the level's keypoints.
TEST(PosGift, ReleasedDetectionDescribesEveryDirection) {
  Handle e;
  const Image img = shapes(500, 400, 4);
  setPair(e, img, img);
  configure(e, R"({"pg_released":true})");
  tvk_detect_result d{};
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_EQ(d.levels1, 3u);  // rings of 96 pixels: scales 1, 1.5 and 2
  EXPECT_EQ(d.n1, d.n2);
  ASSERT_GT(d.n1, 100u);
  const uint32_t n = d.n1;
  std::vector<float> kp(4 * size_t(n)), fr(2 * size_t(n));
  ASSERT_EQ(tvk_keypoints(e, 0, kp.data(), n), int32_t(n));
  ASSERT_EQ(tvk_keypoint_frames(e, 0, fr.data(), n), int32_t(n)) << takeError(e);
  const size_t dp = 224;
  std::vector<float> des(n * dp);
  ASSERT_EQ(tvk_pg_descriptors(e, 0, des.data(), des.size()), int32_t(n)) << takeError(e);
  int described = 0;
  for (uint32_t i = 0; i < n; ++i) {
    double ss = 0;
    for (size_t k = 0; k < dp; ++k) ss += double(des[i * dp + k]) * des[i * dp + k];
    if (kp[4 * i + 2] > 0) {
      EXPECT_NEAR(ss, 1, 1e-4) << i;
      ++described;
    } else {
      EXPECT_EQ(ss, 0) << i;  // no qualifying direction
    }
  }
  EXPECT_GT(described, int(n / 2));
  // Slots described more than once: the same point in several directions.
  int repeated = 0;
  for (uint32_t i = 1; i < n; ++i) {
    for (uint32_t j = 0; j < i && repeated == 0; ++j)
      if (kp[4 * i] == kp[4 * j] && kp[4 * i + 1] == kp[4 * j + 1] && kp[4 * i + 3] == kp[4 * j + 3] &&
          fr[2 * i] != fr[2 * j])
        ++repeated;
  }
  EXPECT_GT(repeated, 0);
}

TEST(PosGift, RepeatsBitForBit) {
  Handle e;
  const uint32_t n = 256;
  const Image fixed = shapes(n, n, 13);
  double H[9];
  similarity(75, 1.0, 4, 2, n / 2.0, n / 2.0, H);
  const Image moving = warpToMoving(fixed, H, n, n);
  const std::string json = kFast + (kSanitized ? R"(,"pg_search":false})" : R"(,"group":"affine"})");
  const Outcome a = detectAndMatch(e, moving, fixed, json);
  std::vector<float> kp_a(4 * 400);
  const int32_t n_a = tvk_keypoints(e, 1, kp_a.data(), 400);
  auto descriptors = [&] {
    std::vector<float> d(224 * size_t(tvk_keypoints(e, 0, nullptr, 0)));
    EXPECT_GE(tvk_pg_descriptors(e, 0, d.data(), d.size()), 0) << takeError(e);
    return d;
  };
  const std::vector<float> des_a = descriptors();
  std::vector<float> sc_a(400);
  const int32_t s_a = tvk_match_scores(e, sc_a.data(), sc_a.size());
  const Outcome b = detectAndMatch(e, moving, fixed, json);
  std::vector<float> kp_b(4 * 400), sc_b(400);
  EXPECT_EQ(tvk_keypoints(e, 1, kp_b.data(), 400), n_a);
  EXPECT_EQ(tvk_match_scores(e, sc_b.data(), sc_b.size()), s_a);
  EXPECT_EQ(std::memcmp(&a.m, &b.m, sizeof a.m), 0);
  EXPECT_EQ(kp_a, kp_b);
  EXPECT_EQ(des_a, descriptors());
  EXPECT_EQ(sc_a, sc_b);
  EXPECT_EQ(a.log, b.log);
  // Unit-length descriptors: a partner scores at most about 1.
  ASSERT_GT(s_a, 0);
  int partners = 0;
  for (int32_t i = 0; i < s_a; ++i) {
    if (sc_a[i] == -1e9f) continue;
    ++partners;
    EXPECT_GE(sc_a[i], 0.0f);
    EXPECT_LE(sc_a[i], 1.001f);
  }
  EXPECT_GT(partners, 5);
}

// What one registration leaves for the read-outs: the match, both sides'
// descriptors and the shift map at the matched pose.
struct Registered {
  Outcome o;
  std::vector<float> des[2];
  tvk_shift_result map_r{};
  std::vector<float> map;
};

Registered registerPair(tvk_engine* e, const Image& moving, const Image& fixed, const std::string& json) {
  Registered r;
  r.o = detectAndMatch(e, moving, fixed, json);
  for (uint32_t side = 0; side < 2; ++side) {
    // After a rotation search side 1's keypoints are those of the winning
    // frame; the descriptors are the upright detection's.
    r.des[side].resize(224 * 4096);
    const int32_t n = tvk_pg_descriptors(e, side, r.des[side].data(), r.des[side].size());
    EXPECT_GE(n, 0) << takeError(e);
    r.des[side].resize(224 * size_t(std::max(n, 0)));
  }
  r.map.resize(512 * 512);
  EXPECT_EQ(tvk_shift_map_set(e, r.o.m.H, &r.map_r, r.map.data(), r.map.size()), 0) << takeError(e);
  r.map.resize(size_t{r.map_r.n} * r.map_r.n_y);
  return r;
}

void expectSame(const Registered& a, const Registered& b) {
  EXPECT_EQ(std::memcmp(&a.o.m, &b.o.m, sizeof a.o.m), 0);
  EXPECT_EQ(a.o.log, b.o.log);
  EXPECT_EQ(a.des[0], b.des[0]);
  EXPECT_EQ(a.des[1], b.des[1]);
  EXPECT_EQ(std::memcmp(&a.map_r, &b.map_r, sizeof a.map_r), 0);
  EXPECT_EQ(a.map, b.map);
}

// Detection and the score maps share scratch, and each side keeps only the
// descriptor slots it filled: registrations of pairs of other sizes and
// keypoint counts in between, which grow and reuse all of it, change
// nothing in what a registration finds.
TEST(PosGift, RegistrationsInBetweenChangeNothing) {
  const std::string json = kFast + (kSanitized ? R"(,"pg_search":false})" : "}");
  double H[9];
  const Image big = shapes(256, 256, 17);
  similarity(40, 1.0, 6, -4, 128, 128, H);
  const Image big_moving = warpToMoving(big, H, 256, 256);
  const Image small = shapes(176, 160, 23);
  similarity(-25, 1.1, 3, 5, 88, 80, H);
  const Image small_moving = warpToMoving(small, H, 176, 160);

  Handle e;
  const Registered first = registerPair(e, big_moving, big, json);
  ASSERT_GT(first.des[0].size(), 0u);
  const Registered between = registerPair(e, small_moving, small, json);
  expectSame(first, registerPair(e, big_moving, big, json));
  Handle alone;
  expectSame(between, registerPair(alone, small_moving, small, json));
}

// ---- Guarding the pose -------------------------------------------------------------------

// With the default ring radius of the guided re-matching only a central
// patch of these scenes can be re-described, and a homography fitted to
// the points there bends away from the pooled fit: through infinity on the
// 256 px scene, and over 100 px off at the corners of the 320 px one,
// where the pooled affine fit is within 6. The pooled fit stays, and the
// climb of tvk_auto then starts close enough to finish under a pixel.
struct Scene {
  uint32_t side, seed;
};
void PrintTo(const Scene& s, std::ostream* os) { *os << s.side << "px seed " << s.seed; }
class PosGiftGuided : public ::testing::TestWithParam<Scene> {};

TEST_P(PosGiftGuided, KeepsThePooledFitWhereTheModelStraysFromIt) {
  const Scene sc = GetParam();
  Handle e;
  const Image fixed = shapes(sc.side, sc.side, sc.seed);
  double H[9];
  similarity(10, 1.0, 0, 0, (sc.side + 1) / 2.0, (sc.side + 1) / 2.0, H);
  const Image moving = warpToMoving(fixed, H, sc.side, sc.side);
  const Outcome r = detectAndMatch(e, moving, fixed, R"({"n_trials":4000,"pg_n_octaves":1,"pg_search":false})");
  EXPECT_LT(cornerError(r.m.H, H, sc.side, sc.side), 6.0) << r.log;
  EXPECT_EQ(r.m.ninl, r.m.ninl_aff) << "the pooled fit is the pose";
  tvk_climb_result c{};
  ASSERT_EQ(tvk_auto(e, &c), 0) << takeError(e);
  EXPECT_LT(cornerError(c.H, H, sc.side, sc.side), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Scenes, PosGiftGuided, ::testing::Values(Scene{256, 1}, Scene{320, 1}),
                         [](const ::testing::TestParamInfo<Scene>& i) {
                           return std::to_string(i.param.side) + "px_seed" + std::to_string(i.param.seed);
                         });

// A match won on the turned frame of the rotation search: the fixed side's
// keypoints are that frame's, and the frames read-out gives as many, none
// past them, also when asked for the count alone.
TEST(PosGift, FramesOfTheTurnedFrameFollowItsCount) {
  Handle e;
  const Image fixed = shapes(kSide, kSide, 11);
  double H[9];
  similarity(15, 1.0, 0, 0, kSide / 2.0, kSide / 2.0, H);
  // Without kFast's point budget, which both frames would fill alike.
  const Outcome r = detectAndMatch(e, movingOf(fixed, H, Remap::none), fixed,
                                   R"({"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1})");
  ASSERT_EQ(std::fmod(r.m.rot_deg, 30.0), 15.0) << "won on the frame turned by 15 degrees";
  const int32_t n = tvk_keypoints(e, 1, nullptr, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(tvk_keypoint_frames(e, 1, nullptr, 0), n);
  const float unwritten = -7.0f;
  std::vector<float> frames(2 * (size_t(n) + 300), unwritten);
  EXPECT_EQ(tvk_keypoint_frames(e, 1, frames.data(), size_t(n) + 300), n);
  for (int32_t i = 0; i < n; ++i) EXPECT_GT(frames[2 * i + 1], 0.0f) << i;
  for (size_t i = 2 * size_t(n); i < frames.size(); ++i) ASSERT_EQ(frames[i], unwritten) << i;
}

// Unrelated images of different sizes: the pooled fit maps the moving image
// at the smallest allowed scale near one spot of the fixed image, where
// about 200 moving keypoints find their nearest partner among four fixed
// points within 6 px, all inside the 10 px inlier radius: no real support.
// The match fails (also after the rotation search), keeps the pose and
// holds no match.
TEST(PosGift, UnrelatedImagesGiveNoModel) {
  Handle e;
  setPair(e, shapes(260, 260, 21), texture(130, 130, 22));
  const double start[9] = {1, 0, 2, 0, 1, -3, 0, 0, 1};
  for (const char* json : {R"({"n_trials":4000,"pg_search":false})", R"({"n_trials":4000,"pg_search":true})"}) {
    configure(e, json);
    tvk_detect_result d{};
    ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
    tvk_set_pose(e, start);
    tvk_match_result m{};
    EXPECT_EQ(tvk_match(e, &m), -1) << json << ": " << m.ninl << " inliers";
    EXPECT_EQ(takeError(e), "match: NoModel") << json;
    EXPECT_EQ(std::memcmp(pose(e).data(), start, sizeof start), 0) << json;
    uint32_t words[4];
    EXPECT_EQ(tvk_matches(e, words, 4), 0) << json;
  }
}

}  // namespace
