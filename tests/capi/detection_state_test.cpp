// What one engine keeps between detections: keypoint and descriptor buffers
// sized by the point budget and grown when a later detection needs more,
// and each side's detection, reused while its image and the detection
// settings stay; always with the same results as on a fresh engine.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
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
  std::string log;            // the events of the detection and the match
  unsigned dispatches = 0;    // GPU dispatches of the detection
};

Snapshot detectAndMatch(tvk_engine* e, bool pos_gift) {
  Snapshot s;
  events(e);
  tvk_counts c{};
  tvk_gpu_counts(e, &c);
  EXPECT_EQ(tvk_detect(e, &s.d), 0) << takeError(e);
  tvk_gpu_counts(e, &c);
  s.dispatches = c.dispatches;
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
  s.log = events(e);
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
  EXPECT_EQ(a.log, b.log);
}

// A 256-pixel pair under a known similarity.
struct Pair {
  Image moving, fixed;
};
Pair turnedPair(double deg = 20) {
  Pair p;
  p.fixed = shapes(256, 256, 13);
  double H[9];
  similarity(deg, 1.05, 4, -3, 128, 128, H);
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
      {"pos_gift", R"({"pg_max_points":64,"n_trials":2000,"pg_pos_p1":10,"pg_n_octaves":1,"group":"affine"})",
       R"({"pg_max_points":400})", 2 * 64, true},
      // Two levels of at most 16 or 300 points, each with a second orientation.
      {"gls_mift", R"({"detector":"gls_mift","max_points":16,"n_octaves":1,"n_trials":2000,"group":"affine"})",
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

// One side set again: only that side is detected again, and everything read
// out afterwards is what a fresh engine reads; a changed detection setting
// detects both sides again, a setting only the match reads does not.
struct KeptCase {
  const char* name;
  std::string json, detection_change, match_change;
  bool pos_gift;
  bool sides_alike;  // both sides cost the same detection
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
class DetectionKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(DetectionKept, OnlyTheSideSetAgainIsDetected) {
  const KeptCase& r = GetParam();
  const Pair first = turnedPair(20), second = turnedPair(-35);
  Handle kept;
  configure(kept, r.json);
  setPair(kept, first.moving, first.fixed);
  const Snapshot both = detectAndMatch(kept, r.pos_gift);
  ASSERT_GT(both.d.n1, 20u);

  // Side 0 anew: side 1 is kept.
  ASSERT_EQ(tvk_set_image(kept, 0, second.moving.px.data(), second.moving.w, second.moving.h), 0);
  const Snapshot one = detectAndMatch(kept, r.pos_gift);
  Handle fresh;
  configure(fresh, r.json);
  setPair(fresh, second.moving, second.fixed);
  const Snapshot full = detectAndMatch(fresh, r.pos_gift);
  expectSame(one, full);
  EXPECT_LT(one.dispatches, full.dispatches);
  EXPECT_EQ(both.dispatches, full.dispatches);
  if (r.sides_alike) {
    EXPECT_EQ(2 * one.dispatches, full.dispatches);
  }

  // Side 1 anew: side 0 is kept.
  ASSERT_EQ(tvk_set_image(kept, 1, second.fixed.px.data(), second.fixed.w, second.fixed.h), 0);
  EXPECT_LT(detectAndMatch(kept, r.pos_gift).dispatches, full.dispatches);

  // Nothing set again: a setting only the match reads keeps both sides, a
  // detection setting detects both again.
  configure(kept, r.match_change);
  configure(fresh, r.match_change);
  const Snapshot none = detectAndMatch(kept, r.pos_gift);
  EXPECT_EQ(none.dispatches, 0u);
  expectSame(none, detectAndMatch(fresh, r.pos_gift));
  configure(kept, r.detection_change);
  configure(fresh, r.detection_change);
  const Snapshot changed = detectAndMatch(kept, r.pos_gift);
  const Snapshot changed_fresh = detectAndMatch(fresh, r.pos_gift);
  EXPECT_EQ(changed.dispatches, changed_fresh.dispatches);
  expectSame(changed, changed_fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Detectors, DetectionKept,
    ::testing::Values(
        // The rotation search: the fixed side is detected upright and turned,
        // and the match turns its descriptors, which a kept side gets back.
        KeptCase{"pos_gift_search",
                 R"({"pg_max_points":250,"n_trials":2000,"pg_pos_p1":10,"pg_n_octaves":1,"group":"affine"})",
                 R"({"pg_min_contrast":0.02})", R"({"n_trials":1500})", true, false},
        KeptCase{"pos_gift_upright", R"({"pg_max_points":250,"n_trials":2000,"pg_n_octaves":1,"pg_search":false})",
                 R"({"pg_n_rings":2})", R"({"seed":7})", true, true},
        KeptCase{"gls_mift",
                 R"({"detector":"gls_mift","max_points":300,"n_octaves":1,"n_trials":2000,"group":"affine"})",
                 R"({"radius":30})", R"({"inlier_px":4})", false, true}),
    [](const ::testing::TestParamInfo<KeptCase>& i) { return std::string(i.param.name); });

// A failed detection keeps nothing: the next one detects both sides.
TEST(DetectionKeptAfterFailure, NothingIsKept) {
  const Pair pair = turnedPair();
  Handle e;
  configure(e, R"({"pg_max_points":100,"pg_n_octaves":1,"pg_search":false})");
  setPair(e, pair.moving, pair.fixed);
  const Snapshot first = detectAndMatch(e, true);
  // The largest structure is refused before either side is detected.
  configure(e, R"({"pg_n_orient":8,"pg_n_rings":4})");
  tvk_detect_result d{};
  EXPECT_EQ(tvk_detect(e, &d), -1);
  EXPECT_EQ(takeError(e), "detect: OutOfMemory");
  configure(e, R"({"pg_n_orient":6,"pg_n_rings":3})");
  const Snapshot again = detectAndMatch(e, true);
  EXPECT_EQ(again.dispatches, first.dispatches);
  expectSame(again, first);
}

}  // namespace
