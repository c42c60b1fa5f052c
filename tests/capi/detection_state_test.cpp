// What one engine keeps between detections: keypoint and descriptor buffers
// sized by the point budget and grown when a later detection needs more,
// with the same results as on a fresh engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/host.h"

namespace {

using namespace testsupport;

// Everything a host can read after a detection and a match.
struct Snapshot {
  tvk_detect_result d{};
  tvk_match_result m{};
  std::vector<float> kps[2], frames[2], des[2], scores;
  std::vector<uint32_t> table;
};

Snapshot detectAndMatch(tvk_engine* e, bool pos_gift) {
  Snapshot s;
  EXPECT_EQ(tvk_detect(e, &s.d), 0) << takeError(e);
  for (uint32_t side = 0; side < 2; ++side) {
    const uint32_t n = side == 0 ? s.d.n1 : s.d.n2;
    s.kps[side].resize(4 * size_t(n));
    s.frames[side].resize(2 * size_t(n));
    EXPECT_EQ(tvk_keypoints(e, side, s.kps[side].data(), n), int32_t(n));
    EXPECT_EQ(tvk_keypoint_frames(e, side, s.frames[side].data(), n), int32_t(n));
    if (pos_gift) {
      s.des[side].resize(224 * size_t(n));
      EXPECT_EQ(tvk_pg_descriptors(e, side, s.des[side].data(), s.des[side].size()), int32_t(n)) << takeError(e);
    }
  }
  EXPECT_EQ(tvk_match(e, &s.m), 0) << takeError(e);
  s.table.resize(s.d.n1);
  s.scores.resize(s.d.n1);
  EXPECT_EQ(tvk_matches(e, s.table.data(), s.table.size()), int32_t(s.d.n1));
  EXPECT_EQ(tvk_match_scores(e, s.scores.data(), s.scores.size()), int32_t(s.d.n1));
  return s;
}

void expectSame(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(std::memcmp(&a.d, &b.d, sizeof a.d), 0);
  EXPECT_EQ(std::memcmp(&a.m, &b.m, sizeof a.m), 0);
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(a.kps[side], b.kps[side]) << "side " << side;
    EXPECT_EQ(a.frames[side], b.frames[side]) << "side " << side;
    EXPECT_EQ(a.des[side], b.des[side]) << "side " << side;
  }
  EXPECT_EQ(a.table, b.table);
  EXPECT_EQ(a.scores, b.scores);
}

// A 256-pixel pair under a known similarity.
struct Pair {
  Image moving, fixed;
};
Pair turnedPair() {
  Pair p;
  p.fixed = shapes(256, 256, 13);
  double H[9];
  similarity(20, 1.05, 4, -3, 128, 128, H);
  p.moving = warpToMoving(p.fixed, H, 256, 256);
  return p;
}

// A detection that fills more slots than the budget of an earlier one made
// room for: the engine grows its buffers and gives what a fresh engine
// gives, keypoints, descriptors and match alike.
TEST(DetectionBuffers, GrowForALargerBudgetWithFreshResults) {
  const Pair pair = turnedPair();
  struct Row {
    const char* name;
    std::string small, large;
    uint32_t small_slots;  // slots a side of the small budget can fill
    bool pos_gift;
  } rows[] = {
      // Two described levels (scales 1 and 1.5) of at most 64 or 400 points.
      {"pos_gift", R"({"pg_max_points":64,"n_trials":4000,"pg_pos_p1":10,"pg_n_octaves":1,"group":"affine"})",
       R"({"pg_max_points":400})", 2 * 64, true},
      // Two levels of at most 16 or 300 points, each with a second orientation.
      {"gls_mift", R"({"detector":"gls_mift","max_points":16,"n_octaves":1,"n_trials":4000,"group":"affine"})",
       R"({"max_points":300})", 2 * 16 * 2, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Handle grown;
    setPair(grown, pair.moving, pair.fixed);
    configure(grown, r.small);
    const Snapshot before = detectAndMatch(grown, r.pos_gift);
    EXPECT_LE(before.d.n1, r.small_slots);
    configure(grown, r.large);
    const Snapshot after = detectAndMatch(grown, r.pos_gift);
    EXPECT_GT(after.d.n1, r.small_slots);
    EXPECT_GT(after.d.n2, r.small_slots);

    Handle fresh;
    setPair(fresh, pair.moving, pair.fixed);
    configure(fresh, r.small);
    configure(fresh, r.large);
    expectSame(after, detectAndMatch(fresh, r.pos_gift));
  }
}

}  // namespace
