// Detection, matching and their read-outs through the C API: errors and
// counts of tvk_detect, the read-out rules, keypoint frames, tvk_match's
// errors and its effect on the pose, the state after failures, log lines,
// and end to end on synthetic pairs with an exact known pose (a 90-degree
// turn, an affine warp, each also against an inverted modality), with
// determinism, and a few hot pixels that neither detector lets set its
// contrast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

#include "support/host.h"

namespace {

using namespace testsupport;

constexpr uint32_t kNone = 0xFFFFFFFF;
// Small detections keep the tests quick.
const std::string kSmall = R"({"detector":"gls_mift","max_points":200,"n_octaves":2,"n_trials":1000})";

// A photo-like scene: shapes under smooth shading.
Image photoLike(uint32_t n) {
  Image img = shapes(n, n, 3);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const double u = double(x) / n, v = double(y) / n;
      img.px[size_t(y) * n + x] *= float(0.75 + 0.35 * u * (1 - 0.5 * v) + 0.1 * std::sin(3 * v));
    }
  return img;
}

std::vector<float> keypoints(tvk_engine* e, uint32_t side, uint32_t n) {
  std::vector<float> kp(4 * size_t(n));
  EXPECT_EQ(tvk_keypoints(e, side, kp.data(), n), int32_t(n));
  return kp;
}

TEST(Features, DetectAndReadOutRules) {
  Handle e;
  tvk_detect_result d{};
  tvk_match_result m{};
  EXPECT_EQ(tvk_detect(e, &d), -1);
  EXPECT_EQ(takeError(e), "detect: NoImages");
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: NoImages");

  const Image fixed = texture(128, 112, 5);
  double H[9];
  similarity(90, 1.0, 0, 0, 64.5, 56.5, H);
  setPair(e, warpToMoving(fixed, H, 128, 112), fixed);
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");

  // POS-GIFT (the default) describes no level whose shorter side is at most
  // 124 pixels (twice its outer ring radius plus 4): no keypoints, so a
  // match has nothing to work on.
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_EQ(d.n1, 0u);
  EXPECT_EQ(d.n2, 0u);
  EXPECT_EQ(d.levels1, 0u);
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");
  configure(e, kSmall);
  events(e);
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_GT(d.n1, 0u);
  EXPECT_GT(d.n2, 0u);
  EXPECT_EQ(d.levels1, 4u);  // two octaves of a base and an intermediate level
  EXPECT_EQ(d.levels2, 4u);
  const std::string log = events(e);
  EXPECT_NE(log.find("\"kps " + std::to_string(d.n1) + "/" + std::to_string(d.n2) + "  threshold 0."),
            std::string::npos)
      << log;

  // The read-out rules, one row each: the call, its result, its error text,
  // and whether it may write into the buffer.
  std::vector<float> buf(8 * size_t(d.n2) + 64, -7.0f);
  std::vector<uint32_t> words(d.n1 + 16, 7);
  struct Got {
    int32_t r;
    std::string error;
  };
  auto call = [&](int32_t r) { return Got{r, r < 0 ? takeError(e) : std::string()}; };
  struct Row {
    const char* what;
    Got got;
    int32_t want;
    const char* error;
  } rows[] = {
      {"keypoints cap 0", call(tvk_keypoints(e, 0, buf.data(), 0)), int32_t(d.n1), ""},
      {"keypoints null", call(tvk_keypoints(e, 1, nullptr, 100)), int32_t(d.n2), ""},
      {"keypoints side 2", call(tvk_keypoints(e, 2, buf.data(), 10)), -1, "keypoints: BadSide"},
      {"frames cap 0", call(tvk_keypoint_frames(e, 1, buf.data(), 0)), int32_t(d.n2), ""},
      {"frames side 2", call(tvk_keypoint_frames(e, 2, buf.data(), 10)), -1, "keypoint_frames: BadSide"},
      {"matches before a match", call(tvk_matches(e, words.data(), words.size())), 0, ""},
      {"scores before a match", call(tvk_match_scores(e, buf.data(), buf.size())), 0, ""},
      {"pg descriptors", call(tvk_pg_descriptors(e, 0, buf.data(), buf.size())), -1, "pg_descriptors: DetectFirst"},
      {"pg descriptors side 2", call(tvk_pg_descriptors(e, 2, buf.data(), 0)), -1, "pg_descriptors: DetectFirst"},
      {"pg maps", call(tvk_pg_maps(e, 1, buf.data(), buf.size())), -1, "pg_maps: DetectFirst"},
      // The POS-GIFT detector exists since the first detection above.
      {"pg info", call(tvk_pg_info(e, nullptr)), 0, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.r, r.want) << r.what;
    EXPECT_EQ(r.got.error, r.error) << r.what;
  }
  for (float v : buf) ASSERT_EQ(v, -7.0f) << "a read-out wrote with no room or on failure";
  for (uint32_t v : words) ASSERT_EQ(v, 7u);

  // A larger capacity writes the count's records only.
  EXPECT_EQ(tvk_keypoints(e, 1, buf.data(), d.n2 + 4), int32_t(d.n2));
  for (size_t i = 4 * size_t(d.n2); i < buf.size(); ++i) ASSERT_EQ(buf[i], -7.0f);
  // Records: 1-based full-resolution positions on the level's pixel grid,
  // positive scores, scales of the four levels.
  for (uint32_t i = 0; i < d.n2; ++i) {
    const float x = buf[4 * i], y = buf[4 * i + 1], s = buf[4 * i + 3];
    EXPECT_TRUE(s == 1.0f || s == 1.5f || s == 2.0f || s == 3.0f) << s;
    EXPECT_GT(buf[4 * i + 2], 0.0f);
    EXPECT_EQ(std::fmod(x / s, 1.0f), 0.0f);
    EXPECT_EQ(std::fmod(y / s, 1.0f), 0.0f);
    EXPECT_TRUE(x >= 1 && x <= 128 && y >= 1 && y <= 112) << x << "," << y;
  }
  // Frames: radius (1 + 1/n_r^2) * radius = 40 times the scale, angles on the
  // sector grid of pi/6.
  const std::vector<float> kp = keypoints(e, 0, d.n1);
  std::vector<float> fr(2 * size_t(d.n1));
  ASSERT_EQ(tvk_keypoint_frames(e, 0, fr.data(), d.n1), int32_t(d.n1));
  for (uint32_t i = 0; i < d.n1; ++i) {
    EXPECT_NEAR(fr[2 * i + 1], 40.0f * kp[4 * i + 3], 1e-4f);
    const double k = fr[2 * i] / (M_PI / 6);
    EXPECT_NEAR(k, std::round(k), 1e-5);
    EXPECT_TRUE(fr[2 * i] >= 0 && k < 11.5) << fr[2 * i];
  }

  // A match sets the pose to its transform and enables the match read-outs.
  ASSERT_EQ(tvk_match(e, &m), 0) << takeError(e);
  double pose[9];
  tvk_get_pose(e, pose);
  EXPECT_EQ(std::memcmp(pose, m.H, sizeof pose), 0);
  EXPECT_EQ(m.ninl_aff + m.pos_n + m.pos_inl + m.has_rot, 0u);
  EXPECT_EQ(m.rot_deg, 0.0);
  EXPECT_NE(events(e).find("\"match lofsc per-octave  corr " + std::to_string(m.n_corr) + "  inliers " +
                           std::to_string(m.ninl) + "\""),
            std::string::npos);
  ASSERT_EQ(tvk_matches(e, words.data(), 10), 10);
  ASSERT_EQ(tvk_matches(e, words.data(), words.size()), int32_t(d.n1));
  uint32_t matched = 0;
  for (uint32_t i = 0; i < d.n1; ++i) matched += words[i] != kNone ? 1 : 0;
  EXPECT_EQ(matched, m.ninl);  // the one-to-one inliers of the final fit
  std::vector<float> scores(d.n1);
  ASSERT_EQ(tvk_match_scores(e, scores.data(), scores.size()), int32_t(d.n1));
  for (uint32_t i = 0; i < d.n1; ++i) {
    if (words[i] == kNone)
      EXPECT_EQ(scores[i], -1e9f);
    else
      EXPECT_TRUE(scores[i] > 0 && scores[i] <= 1.0001f) << scores[i];
  }

  // Setting an image again forgets the keypoints: matching needs a new
  // detection, the pose stays, the match read-outs answer 0.
  ASSERT_EQ(tvk_set_image(e, 1, fixed.px.data(), fixed.w, fixed.h), 0);
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");
  double after[9];
  tvk_get_pose(e, after);
  EXPECT_EQ(std::memcmp(pose, after, sizeof pose), 0);
  EXPECT_EQ(tvk_matches(e, words.data(), words.size()), 0);
  EXPECT_EQ(tvk_keypoints(e, 1, nullptr, 0), 0);

  // A detection that fails leaves no keypoints behind: a descriptor
  // structure too large for the device.
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  configure(e, R"({"n_r":12,"n_angle":16})");
  EXPECT_EQ(tvk_detect(e, &d), -1);
  EXPECT_EQ(takeError(e), "detect: OutOfMemory");
  EXPECT_EQ(tvk_keypoints(e, 0, nullptr, 0), 0);
  EXPECT_EQ(tvk_keypoints(e, 1, nullptr, 0), 0);
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");

  // A new structure is logged once.
  configure(e, R"({"n_r":3,"n_angle":8})");
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  std::string text = events(e);
  EXPECT_NE(text.find("GLS-MIFT structure: 4 scales, 8 orientations (16 sectors), 3 rings \xE2\x86\x92 384-float "
                      "descriptor"),
            std::string::npos)
      << text;
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_EQ(events(e).find("GLS-MIFT structure"), std::string::npos);
}

TEST(Features, SmallImagesAndPointBudgets) {
  Handle e;
  configure(e, kSmall);
  // A shorter side below 16 yields no level: success with zero counts.
  const Image tiny = texture(40, 12, 2);
  setPair(e, tiny, tiny);
  tvk_detect_result d{1, 1, 1, 1};
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_EQ(d.n1 + d.n2 + d.levels1 + d.levels2, 0u);
  tvk_match_result m{};
  EXPECT_EQ(tvk_match(e, &m), -1);
  EXPECT_EQ(takeError(e), "match: DetectFirst");

  // A flat image has no corners; a budget beyond the selection buffers is
  // served up to their 8,100 cells per level without overrunning them.
  const Image flat{64, 64, std::vector<float>(64 * 64, 0.5f)};
  const Image tex = texture(96, 96, 8);
  setPair(e, flat, tex);
  configure(e, R"({"max_points":100000,"n_octaves":1,"second_ori":false})");
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  EXPECT_EQ(d.n1, 0u);
  EXPECT_EQ(d.levels1, 2u);
  EXPECT_GT(d.n2, 200u);
  EXPECT_LE(d.n2, 2u * 8100u);
  // Without second orientations every keypoint of a level sits at its own pixel.
  const std::vector<float> kp = keypoints(e, 1, d.n2);
  for (uint32_t i = 1; i < d.n2; ++i)
    EXPECT_FALSE(kp[4 * i] == kp[4 * i - 4] && kp[4 * i + 1] == kp[4 * i - 3] && kp[4 * i + 3] == kp[4 * i - 1]);
}

// End to end: each pair's fitted transform against the exact pose, with
// both images seen as they are and with the moving image inverted.
TEST(Features, RecoversKnownPosesAcrossModalities) {
  Handle e;
  const uint32_t n = 256;
  const Image fixed = texture(n, n, 11);
  struct Case {
    const char* what;
    double deg, scale, tx, ty;
    const char* settings;
  } cases[] = {
      {"quarter turn", 90, 1.0, 0, 0, R"({"match_method":"lofsc","mutual":false,"n_trials":2000})"},
      // Keypoints of levels 1.5 or 2 apart in scale meet here; the mutual
      // filter keeps the pooled list clean enough for an accurate fit.
      {"affine warp", 20, 1.25, 6, -4, R"({"match_method":"magsac","group":"affine","mutual":true,"n_trials":8192})"},
  };
  configure(e, R"({"detector":"gls_mift","max_points":500,"n_octaves":2})");
  for (const Case& c : cases) {
    double H[9];
    similarity(c.deg, c.scale, c.tx, c.ty, n / 2 + 0.5, n / 2 + 0.5, H);
    const Image moving = warpToMoving(fixed, H, n, n);
    configure(e, c.settings);
    for (bool invert : {false, true}) {
      setPair(e, invert ? inverted(moving) : moving, fixed);
      tvk_detect_result d{};
      ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
      tvk_match_result m{};
      ASSERT_EQ(tvk_match(e, &m), 0) << takeError(e);
      EXPECT_LE(cornerError(m.H, H, n, n), 2.0) << c.what << (invert ? ", inverted" : "") << ", " << m.ninl
                                                << " inliers";
      if (!invert || c.deg != 90) continue;
      // The same detection and settings give the same record, bit for bit.
      tvk_match_result again{};
      ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
      ASSERT_EQ(tvk_match(e, &again), 0) << takeError(e);
      EXPECT_EQ(std::memcmp(&m, &again, sizeof m), 0) << c.what;
    }
  }
}

// The CPU fitters on a photo-like pair related by a similarity, pooled per
// level pair or matched globally. They rank the pairs by descriptor
// similarity (in list order, the pooled list would give samples from the
// top of the image only: 200 px off at 160, no model for homographies),
// and the best-ranked crowd parts of the image; the best model is refitted
// on its inliers until they settle, so a homography drawn from one part of
// the image comes to hold for all of it (one refit: 75 px on the global
// path at 256). The GPU fit of the same pool (lofsc) is 2.8 px off at 256
// and 3.6 px at 160.
TEST(Features, CpuFittersRecoverAPhotoLikePair) {
  struct Fit {
    const char* json;
    double tolerance;
  };
  struct Case {
    uint32_t n;
    const char* detection;  // settings of the detection, then of each match
    std::vector<Fit> fits;
  } cases[] = {
      {256,
       R"({"detector":"gls_mift","max_points":500,"n_octaves":2})",
       {{R"({"match_method":"prosac","group":"homography","per_octave":true})", 6.0},
        {R"({"match_method":"magsac","group":"homography","per_octave":true})", 5.0},
        {R"({"match_method":"prosac","group":"affine","per_octave":true})", 3.0},
        {R"({"match_method":"prosac","group":"homography","per_octave":false})", 5.0},
        {R"({"match_method":"magsac","group":"homography","per_octave":false})", 5.0}}},
      {256,
       R"({"detector":"gls_mift","max_points":5000,"n_octaves":3})",
       {{R"({"match_method":"magsac","group":"affine","per_octave":true})", 4.0}}},
      {160,
       R"({"detector":"gls_mift","max_points":500,"n_octaves":2})",
       {{R"({"match_method":"prosac","group":"homography","per_octave":true})", 6.0},
        {R"({"match_method":"magsac","group":"homography","per_octave":true})", 5.0}}},
  };
  for (const Case& c : cases) {
    const uint32_t n = c.n;
    Handle e;
    const Image fixed = photoLike(n);
    double H[9];
    similarity(12, 1.1, 5, -4, (n + 1) / 2.0, (n + 1) / 2.0, H);
    setPair(e, warpToMoving(fixed, H, n, n), fixed);
    configure(e, c.detection);
    tvk_detect_result d{};
    ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
    for (const Fit& f : c.fits) {
      configure(e, f.json);
      tvk_match_result m{};
      ASSERT_EQ(tvk_match(e, &m), 0) << takeError(e);
      EXPECT_LT(cornerError(m.H, H, n, n), f.tolerance) << n << " " << c.detection << " " << f.json << ", " << m.ninl
                                                       << " inliers";
    }
  }
}

// The CPU fitters with 32 trials (n_trials 0 is raised to that) on the
// photo-like pair: the homographies they drew from the best-scored pairs
// sent part of the moving image through infinity (h31 = -0.03, h32 = 0.015,
// 375 px off per level pair; 310 px globally), which is no pose. A match
// either keeps one side of infinity over the moving image or fails with
// NoModel and keeps the pose.
TEST(Features, FittedPosesKeepOneSideOfInfinity) {
  const uint32_t n = 256;
  Handle e;
  const Image fixed = photoLike(n);
  double H[9];
  similarity(12, 1.1, 5, -4, (n + 1) / 2.0, (n + 1) / 2.0, H);
  setPair(e, warpToMoving(fixed, H, n, n), fixed);
  configure(e, R"({"detector":"gls_mift"})");
  tvk_detect_result d{};
  ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  const double start[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};
  for (const char* path : {"true", "false"})
    for (const char* method : {"prosac", "magsac"}) {
      const std::string json =
          std::string(R"({"n_trials":0,"per_octave":)") + path + R"(,"match_method":")" + method + "\"}";
      configure(e, json);
      tvk_set_pose(e, start);
      tvk_match_result m{};
      double pose[9];
      if (tvk_match(e, &m) != 0) {
        EXPECT_EQ(takeError(e), "match: NoModel") << json;
        tvk_get_pose(e, pose);
        EXPECT_EQ(std::memcmp(pose, start, sizeof pose), 0) << json;
        continue;
      }
      int sign = 0;
      for (double x : {1.0, double(n)})
        for (double y : {1.0, double(n)}) {
          const double w = m.H[6] * x + m.H[7] * y + m.H[8];
          EXPECT_NE(w, 0.0) << json;
          if (sign == 0) sign = w > 0 ? 1 : -1;
          EXPECT_EQ(w > 0 ? 1 : -1, sign) << json << ": h31 " << m.H[6] << ", h32 " << m.H[7];
        }
    }
}

// A match without a model fails and keeps the pose; so does one whose
// settings leave nothing to compare.
TEST(Features, MatchWithoutAModelKeepsThePose) {
  Handle e;
  Image square{96, 96, std::vector<float>(96 * 96, 0.5f)};
  for (int y = 40; y < 52; ++y)
    for (int x = 30; x < 42; ++x) square.px[size_t(y) * 96 + x] = 0.9f;
  setPair(e, square, texture(96, 96, 3));
  const double start[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};
  auto poseKept = [&] {
    double H[9];
    tvk_get_pose(e, H);
    return std::memcmp(H, start, sizeof H) == 0;
  };
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      // Unrelated images and almost no trials: no sample gives a model.
      {R"({"per_octave":false,"match_method":"prosac","group":"homography","n_trials":0})",
       "match: NoModel"},
      {R"({"radius":"nan"})", "match: InvalidNumber"},
      {R"({"inlier_px":"nan"})", "match: InvalidNumber"},
      {R"({"scale_lo":"nan"})", "match: InvalidNumber"},
  };
  for (const Case& c : cases) {
    configure(e, R"({"detector":"gls_mift","second_ori":false,"n_octaves":1})");
    tvk_detect_result d{};
    ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
    configure(e, c.json);
    tvk_set_pose(e, start);
    tvk_match_result m{};
    EXPECT_EQ(tvk_match(e, &m), -1) << c.json;
    EXPECT_EQ(takeError(e), c.error);
    EXPECT_TRUE(poseKept()) << c.json;
    uint32_t words[4];
    EXPECT_EQ(tvk_matches(e, words, 4), 0) << "no match is held";
    configure(e, R"({"radius":36,"inlier_px":5,"scale_lo":0.2,"n_trials":100000,"per_octave":true,"match_method":"lofsc"})");
  }
  // The automatic path names the failing stage.
  configure(e, R"({"per_octave":false,"match_method":"prosac","group":"homography","n_trials":0})");
  tvk_climb_result r{};
  EXPECT_EQ(tvk_auto(e, &r), -1);
  EXPECT_EQ(takeError(e), "auto: NoModel");
  EXPECT_TRUE(poseKept());
}

// A fixed image of a few small spots on a flat ground and nothing else
// strong enough to keep (high min_contrast), against texture: every fixed
// keypoint lies within 4 px of a spot's centre. On one spot the global
// path's GPU and CPU fits mapped much of the moving image near it and
// reported some 90 inliers on that one place; on three spots every affine
// fit took the one sample drawn from them, which it fits exactly, with up
// to 71 inliers. And a running-bond brick wall under perspective, matched
// with 32 trials: the best homography was held only by the four pairs it
// was drawn from, 687 px off. A model always fits its own minimal sample,
// so inliers on no more distinct fixed points than that are no support:
// each match fails with NoModel, keeps the pose and holds no match.
TEST(Features, InliersOnAMinimalSampleOfFixedPointsGiveNoModel) {
  auto spots = [](uint32_t count) {
    const uint32_t n = 96;
    const double at[4][2] = {{40, 44}, {72, 20}, {20, 70}, {74, 72}};
    Image img{n, n, std::vector<float>(size_t(n) * n, 0.5f)};
    for (uint32_t k = 0; k < count; ++k)
      for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
          const double dx = x - at[k][0], dy = y - at[k][1];
          img.px[size_t(y) * n + x] += 0.4f * float(std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5)));
        }
    return img;
  };
  // Every method on both paths, for each group.
  auto everyFit = [](std::vector<const char*> groups) {
    std::vector<std::string> out;
    for (const char* path : {"true", "false"})
      for (const char* method : {"lofsc", "prosac", "magsac"})
        for (const char* group : groups)
          out.push_back(std::string(R"({"per_octave":)") + path + R"(,"match_method":")" + method +
                        R"(","group":")" + group + "\"}");
    return out;
  };
  const uint32_t wall = 512;
  Image bricks{wall, wall, std::vector<float>(size_t(wall) * wall)};
  for (uint32_t y = 0; y < wall; ++y)
    for (uint32_t x = 0; x < wall; ++x) {
      const uint32_t row = y / 24, off = (row % 2) * 28;
      const bool mortar = y % 24 < 3 || (x + off) % 56 < 3;
      bricks.px[size_t(y) * wall + x] = mortar ? 0.85f : 0.45f + 0.02f * float((row * 7 + (x + off) / 56) % 3);
    }
  double H[9];
  similarity(8, 1.05, 5, -3, (wall + 1) / 2.0, (wall + 1) / 2.0, H);
  const double mid = (wall + 1) / 2.0, P[9] = {1, 0, 0, 0, 1, 0, 1.2e-4, -0.8e-4, 1 - 0.4e-4 * mid};
  mul3(P, H, H);

  const struct {
    const char* what;
    Image moving, fixed;
    const char* detect;
    std::vector<std::string> matches;
  } rows[] = {
      {"one spot", texture(96, 96, 3), spots(1), R"({"min_contrast":0.3})", everyFit({"affine", "homography"})},
      {"three spots", texture(96, 96, 3), spots(3), R"({"min_contrast":0.3})", everyFit({"affine", "homography"})},
      {"four spots", texture(96, 96, 3), spots(4), R"({"min_contrast":0.3})", everyFit({"homography"})},
      {"brick wall", warpToMoving(bricks, H, wall, wall), bricks, R"({"group":"homography"})",
       {R"({"n_trials":0,"per_octave":true,"match_method":"prosac","seed":17})",
        R"({"n_trials":0,"per_octave":true,"match_method":"magsac","seed":17})"}},
  };
  const double start[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};
  for (const auto& r : rows) {
    Handle e;
    setPair(e, r.moving, r.fixed);
    configure(e, R"({"detector":"gls_mift"})");
    configure(e, r.detect);
    tvk_detect_result d{};
    ASSERT_EQ(tvk_detect(e, &d), 0) << r.what << ": " << takeError(e);
    for (const std::string& json : r.matches) {
      SCOPED_TRACE(std::string(r.what) + " " + json);
      configure(e, json);
      tvk_set_pose(e, start);
      tvk_match_result m{};
      EXPECT_EQ(tvk_match(e, &m), -1) << m.ninl << " inliers";
      EXPECT_EQ(takeError(e), "match: NoModel");
      double pose[9];
      tvk_get_pose(e, pose);
      EXPECT_EQ(std::memcmp(pose, start, sizeof pose), 0);
      uint32_t words[4];
      EXPECT_EQ(tvk_matches(e, words, 4), 0);
    }
  }
}


// FNV-1a of a byte range, continuing from h.
uint64_t fnv1a(uint64_t h, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Ten hot pixels at the 16-bit float limit in a moving image of values in
// [0, 1] set neither detector's contrast: each image is detected clamped at
// its robust fences, so the keypoints away from the hot pixels stay where
// the clean image has them (before the clamp, POS-GIFT found 17% of them
// again and GLS-MIFT 62%). An image without such pixels is detected as it
// is: the clean pair's detect record, keypoints, frames and POS-GIFT
// descriptors hash to the digest recorded from the detection without the
// clamp.
TEST(Features, AFewHotPixelsMoveNoOtherKeypoint) {
  struct Case {
    const char* name;
    const char* settings;
    uint64_t digest;  // of the clean pair's read-outs
  };
  const Case cases[] = {
      {"POS-GIFT", "{}", 0xd7aed7418dee08b1ull},
      {"GLS-MIFT", R"({"detector":"gls_mift"})", 0xcd2e9ea6f1db5becull},
  };
  const uint32_t n = 256;
  const Image fixed = shapes(n, n, 21);
  double H[9];
  similarity(12, 1.05, -4, 7, (n + 1) / 2.0, (n + 1) / 2.0, H);
  const Image moving = warpToMoving(fixed, H, n, n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool pos_gift = c.name[0] == 'P';
    Handle e;
    configure(e, c.settings);
    setPair(e, moving, fixed);
    tvk_detect_result d{};
    ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
    uint64_t digest = fnv1a(0xcbf29ce484222325ull, &d, sizeof d);
    double info[5] = {};
    if (pos_gift) {
      ASSERT_EQ(tvk_pg_info(e, info), 0) << takeError(e);
    }
    for (uint32_t side = 0; side < 2; ++side) {
      const uint32_t count = side == 0 ? d.n1 : d.n2;
      const std::vector<float> kp = keypoints(e, side, count);
      std::vector<float> frames(2 * size_t(count)), des(size_t(info[3]) * count);
      EXPECT_EQ(tvk_keypoint_frames(e, side, frames.data(), count), int32_t(count)) << takeError(e);
      if (pos_gift) {
        EXPECT_EQ(tvk_pg_descriptors(e, side, des.data(), des.size()), int32_t(count)) << takeError(e);
      }
      digest = fnv1a(digest, kp.data(), kp.size() * 4);
      digest = fnv1a(digest, frames.data(), frames.size() * 4);
      digest = fnv1a(digest, des.data(), des.size() * 4);
    }
    EXPECT_EQ(digest, c.digest) << std::hex << digest;

    const std::vector<float> clean = keypoints(e, 0, d.n1);
    const Image hot = withHotPixels(moving, 10, 31);
    ASSERT_EQ(tvk_set_image(e, 0, hot.px.data(), n, n), 0) << takeError(e);
    ASSERT_EQ(tvk_detect(e, &d), 0) << takeError(e);
    const std::vector<float> kp = keypoints(e, 0, d.n1);
    size_t again = 0;
    for (size_t i = 0; i < clean.size(); i += 4)
      for (size_t j = 0; j < kp.size(); j += 4)
        if (kp[j + 3] == clean[i + 3] && std::hypot(kp[j] - clean[i], kp[j + 1] - clean[i + 1]) <= 1.0f) {
          ++again;
          break;
        }
    EXPECT_GE(again, 0.75 * double(clean.size() / 4)) << again << " of " << clean.size() / 4;
  }
}

}  // namespace
