// tvk_search as a host drives it: the sweep finds pairs turned and scaled far
// from the identity start (also across modalities), the cloud refines a
// nearby pose, a good pose is never given up for a worse one, a cancel from
// another thread ends the search with an honest result, and the record and
// the event lines (read by Python's strict JSON reader) say what happened.
// Poses are checked against the exact pose the test warped with.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/tools.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A small sweep: 10-degree and 18 % steps on a 32-cell canvas, 8 peaks kept,
// up to 4 finalists, a 4-rung ladder.
const std::string kSmall =
    R"({"sw_grid":32,"sw_nth":36,"sw_ns":7,"sw_smin":0.6,"sw_smax":1.6,"sw_k":8,"sw_fin":2,"g_steps":4})";

std::array<double, 9> pose(tvk_engine* e) {
  std::array<double, 9> H;
  tvk_get_pose(e, H.data());
  return H;
}

double scoreOf(tvk_engine* e, const double H[9]) {
  double s[3] = {};
  EXPECT_EQ(tvk_score(e, H, s), 0) << takeError(e);
  return s[0];
}

// Shapes rather than smooth blobs: on blobs alone a larger overlap scores
// higher by chance than the true pose of a reduced moving image.
PosedPair pairOf(double deg, double s, bool inverted) {
  const Image big = shapes(192, 192, 5);
  PosedPair p = posedPair(big, 96, 96, 64, 64, deg, s, 3, -2);
  if (inverted) p.fixed = testsupport::inverted(p.fixed);
  return p;
}

struct Turn {
  double deg, s;
  bool inverted;
  const char* group;
};

void PrintTo(const Turn& t, std::ostream* os) {
  *os << t.deg << "deg x" << t.s << (t.inverted ? " inverted " : " ") << t.group;
}

class SweepFinds : public ::testing::TestWithParam<Turn> {};

TEST_P(SweepFinds, TheTurnAndScaleFromTheIdentity) {
  const Turn t = GetParam();
  if (kSanitized && t.deg != 100) GTEST_SKIP() << "one turn in the sanitizer build";
  Handle e;
  const PosedPair p = pairOf(t.deg, t.s, t.inverted);
  setPair(e, p.moving, p.fixed);
  configure(e, kSmall);
  configure(e, std::string(R"({"group":")") + t.group + "\"}");
  tvk_search_result r{};
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(r.improved, 1u);
  EXPECT_GT(r.score, r.prev);
  EXPECT_LE(cornerError(r.H, p.H, 64, 64), 2.0);
  EXPECT_EQ(pose(e), std::to_array(r.H));
  EXPECT_GE(r.count_a, 1u);
  EXPECT_LE(r.count_a, 8u);
  EXPECT_GE(r.count_b, 1u);
  EXPECT_LE(r.count_b, 4u);
  EXPECT_NEAR(scoreOf(e, r.H), r.score, 1e-6 * r.score);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SweepFinds,
                         ::testing::Values(Turn{40, 0.7, false, "affine"}, Turn{100, 1.4, false, "homography"},
                                           Turn{170, 1.0, false, "affine"}, Turn{-130, 1.2, true, "affine"}),
                         [](const ::testing::TestParamInfo<Turn>& i) {
                           const Turn& t = i.param;
                           return (t.deg < 0 ? "minus" : "") + std::to_string(int(std::fabs(t.deg))) + "deg_scale" +
                                  std::to_string(int(std::lround(t.s * 100))) + (t.inverted ? "_inverted_" : "_") +
                                  t.group;
                         });

// The cloud refines a pose a few pixels off, and reports its seeds and
// evaluations.
TEST(Cloud, RefinesANearbyPose) {
  Handle e;
  const PosedPair p = pairOf(25, 1.1, false);
  setPair(e, p.moving, p.fixed);
  double a[9], b[9], start[9];  // 2.5 px in x, 1.5 px in y, 0.02 rad
  stepPose(p.H, 0, 2.5 / 48, true, 96, 96, a);
  stepPose(a, 1, -1.5 / 48, true, 96, 96, b);
  stepPose(b, 2, 0.02, true, 96, 96, start);
  const double before = cornerError(start, p.H, 64, 64);
  ASSERT_GT(before, 2.0);
  tvk_set_pose(e, start);
  configure(e, R"({"search_mode":"cloud","hho_auto":false,"hho_n":24,"hho_t":12,"g_steps":4})");
  tvk_search_result r{};
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(r.improved, 1u);
  EXPECT_GT(r.score, r.prev);
  EXPECT_NEAR(r.prev, scoreOf(e, start), 1e-6 * r.prev);
  EXPECT_LT(cornerError(r.H, p.H, 64, 64), 1.0);
  EXPECT_EQ(pose(e), std::to_array(r.H));
  EXPECT_EQ(r.count_b, 24u);
  EXPECT_GT(r.count_a, 24u);
}

// A start at the true pose: the sweep ends no worse (kept, or a pose that
// scores at least as well and lies next to it); the cloud seeded about the
// identity, far from it, keeps the pose and the lattice untouched and
// compares against the pose it started from.
TEST(Search, NeverGivesUpABetterPose) {
  Handle e;
  const PosedPair p = pairOf(30, 1.0, false);
  setPair(e, p.moving, p.fixed);
  tvk_set_pose(e, p.H);
  const double truth = scoreOf(e, p.H);
  configure(e, kSmall);
  configure(e, R"({"group":"affine"})");
  tvk_search_result r{};
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_NEAR(r.prev, truth, 1e-9 * truth);
  EXPECT_EQ(pose(e), std::to_array(r.H));
  if (r.improved) {
    EXPECT_GT(scoreOf(e, r.H), truth);
    EXPECT_LT(cornerError(r.H, p.H, 64, 64), 1.0);
  } else {
    EXPECT_EQ(pose(e), std::to_array(p.H));
  }

  events(e);
  tvk_set_pose(e, p.H);
  configure(e, R"({"search_mode":"cloud","hho_auto":false,"hho_n":8,"hho_t":3,"hho_rel":false,"ffd":true})");
  std::vector<float> cps(2 * 4 * 4);
  for (size_t i = 0; i < cps.size(); ++i) cps[i] = 0.001f * float(i % 5);
  ASSERT_EQ(tvk_set_ffd(e, cps.data(), cps.size()), 0) << takeError(e);
  const double with_lattice = scoreOf(e, p.H);
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(r.improved, 0u);
  EXPECT_LT(r.score, r.prev);
  EXPECT_NEAR(r.prev, with_lattice, 1e-9 * with_lattice);
  EXPECT_EQ(pose(e), std::to_array(p.H));
  EXPECT_EQ(std::to_array(r.H), std::to_array(p.H));
  std::vector<float> after(cps.size());
  EXPECT_EQ(tvk_get_ffd(e, after.data(), after.size()), cps.size());
  EXPECT_EQ(after, cps);
  const std::string ev = events(e);
  EXPECT_EQ(ev.find("\"kind\":\"trail\""), std::string::npos) << "nothing was adopted";
}

// tvk_cancel from a second thread while the sweep or its climbs run: the
// search returns 0 with a finite score; the pose changed only with
// `improved`, and then to one that beats the start; the events stay JSON.
TEST(Search, CancelFromAnotherThreadEndsHonestly) {
  Handle e;
  const PosedPair p = pairOf(120, 1.2, false);
  setPair(e, p.moving, p.fixed);
  const std::array<double, 9> start = pose(e);
  // A raised flag before the call is lowered by the search itself.
  tvk_cancel(e);
  configure(e, kSmall);
  for (int delay_ms : {150, 1500}) {
    SCOPED_TRACE(delay_ms);
    tvk_set_pose(e, start.data());
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
      while (!done.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      tvk_cancel(e);
    });
    tvk_search_result r{};
    const int32_t rc = tvk_search(e, &r);
    done = true;
    canceller.join();
    ASSERT_EQ(rc, 0) << takeError(e);
    EXPECT_TRUE(std::isfinite(r.score)) << r.score;
    EXPECT_TRUE(std::isfinite(r.prev));
    EXPECT_EQ(pose(e), std::to_array(r.H));
    if (r.improved) {
      EXPECT_GT(r.score, r.prev);
      EXPECT_NEAR(scoreOf(e, r.H), r.score, 1e-6 * r.score);
    } else {
      EXPECT_EQ(pose(e), start);
    }
    const std::string ev = events(e);
    if (!python().empty()) {
      EXPECT_NE(pythonJsonMembers(ev), "") << ev;
    }
  }
}

// The record's failures and the event lines of a search.
TEST(Search, RecordsAndEvents) {
  Handle e;
  tvk_search_result r{};
  r.score = 42;
  EXPECT_EQ(tvk_search(e, &r), -1);
  EXPECT_EQ(takeError(e), "search: NoImages");
  EXPECT_EQ(r.score, 42);  // untouched on failure

  const PosedPair p = pairOf(60, 1.0, false);
  setPair(e, p.moving, p.fixed);
  EXPECT_EQ(tvk_search(e, nullptr), -1);
  EXPECT_EQ(takeError(e), "search: BufferTooSmall");
  configure(e, R"({"metric":"ncc"})");
  EXPECT_EQ(tvk_search(e, &r), -1);
  EXPECT_EQ(takeError(e), "search: SweepNeedsMomentScore");
  EXPECT_EQ(events(e), "");

  // Shear and stretch on: their part of the summary; a full record.
  configure(e, R"({"metric":"smi","sw_grid":32,"sw_nth":12,"sw_ns":3,"sw_smin":0.8,"sw_smax":1.25,"sw_shear":true,)"
               R"("sw_aniso":true,"sw_k":8,"sw_fin":1,"g_steps":3,"ffd":true})");
  std::vector<float> cps(32, 0.002f);
  ASSERT_EQ(tvk_set_ffd(e, cps.data(), cps.size()), 0);
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(r.pad, 0u);
  const std::string ev = events(e);
  EXPECT_NE(ev.find("search  12θ -180°…180° × 3σ 0.8–1.25 × 3 shear ±0.1 × 3 stretch ≤1.100  324 maps  32² grid ("),
            std::string::npos)
      << ev;
  EXPECT_NE(ev.find("exact  " + std::to_string(r.count_a) + " peaks"), std::string::npos) << ev;
  EXPECT_NE(ev.find("search  screen " + std::to_string(r.count_a) + " × 4 steps  best nS "), std::string::npos);
  EXPECT_NE(ev.find("search  climb " + std::to_string(r.count_b) + " × ≤25 GN  nS "), std::string::npos);
  ASSERT_EQ(r.improved, 1u) << ev;
  EXPECT_NE(ev.find("  spline reset\"}"), std::string::npos) << ev;
  std::vector<float> after(32, 1.0f);
  tvk_get_ffd(e, after.data(), after.size());
  EXPECT_EQ(after, std::vector<float>(32, 0.0f));  // the sweep's pose was scored without the lattice

  const std::string members = pythonJsonMembers(ev);
  if (python().empty()) GTEST_SKIP() << "python3 not installed";
  EXPECT_EQ(members,
            "log:kind,text\nlog:kind,text\nlog:kind,text\n"
            "sweep:kind,thetas,sigmas,wrap,best,top,finalists,result,cands,applied\n"
            "trail:kind,label,score,fwd,inv,H,cps\npose:kind,H,cps\nlog:kind,text\n");
  EXPECT_NE(ev.find("\"applied\":0}"), std::string::npos);
  EXPECT_NE(ev.find("\"label\":\"search\""), std::string::npos);

  // No peak: an 8 x 8 moving image covers far less of the fixed image than
  // half of it; the pose stays.
  configure(e, R"({"min_overlap":0.5})");
  const Image tiny = crop(p.moving, 20, 20, 8, 8);
  ASSERT_EQ(tvk_set_image(e, 0, tiny.px.data(), 8, 8), 0);
  const std::array<double, 9> before = pose(e);
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(r.improved, 0u);
  EXPECT_EQ(r.count_a, 0u);
  EXPECT_EQ(r.count_b, 0u);
  EXPECT_EQ(r.score, r.prev);
  EXPECT_EQ(pose(e), before);
  const std::string none = events(e);
  EXPECT_NE(none.find("search  no peak above the overlap floor"), std::string::npos) << none;
  EXPECT_NE(none.find("\"top\":[],\"finalists\":[],\"result\":null,\"cands\":[],\"applied\":-1}"), std::string::npos)
      << none;

  // The cloud's lines: seeds, steps, swarms and its summary.
  ASSERT_EQ(tvk_set_image(e, 0, p.moving.px.data(), 64, 64), 0);
  configure(e, R"({"search_mode":"cloud","hho_auto":false,"hho_n":6,"hho_t":2,"ffd":false,"min_overlap":0.05})");
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(r.count_b, 6u);
  const std::string cloud = events(e);
  EXPECT_NE(cloud.find("climb  6 seeds × 2 steps  mean SMI  around H₀  nS "), std::string::npos) << cloud;
  EXPECT_NE(cloud.find("\"kind\":\"swarm\",\"scores\":["), std::string::npos);
  EXPECT_NE(cloud.find("climb done  nS "), std::string::npos);
  EXPECT_NE(cloud.find(" " + std::to_string(r.count_a) + " evals  "), std::string::npos) << cloud;
}

// A second search on the same images interleaves neither stack again; a new
// moving image is interleaved, the fixed one still not.
TEST(Search, InterleavesEachImageOnce) {
  Handle e;
  if (tvk_profile(e, 1) != 1) GTEST_SKIP() << "no timestamp queries";
  const PosedPair p = pairOf(40, 1.0, false);
  setPair(e, p.moving, p.fixed);
  configure(e, kSmall);
  tvk_search_result r{};
  dispatches(e);
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(dispatchesOf(dispatches(e), "/interleave"), 2u);
  const std::array<double, 9> found = pose(e);
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  tvk_set_pose(e, id);
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(dispatchesOf(dispatches(e), "/interleave"), 0u);
  EXPECT_EQ(pose(e), found);
  ASSERT_EQ(tvk_set_image(e, 0, p.moving.px.data(), p.moving.w, p.moving.h), 0) << takeError(e);
  tvk_set_pose(e, id);
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_EQ(dispatchesOf(dispatches(e), "/interleave"), 1u);
  EXPECT_EQ(pose(e), found);
}

// Settings the sweep cannot run with are refused before any GPU work, with
// the pose, the lattice and the event queue as they were: a bound of the
// grid that is NaN or infinite, a NaN overlap floor, a base pose that is not
// finite, and a grid beyond the budget of 720 x 129 x 256^2 canvas cells,
// which only shear and stretch samples reach. Bounds of a part of the grid
// that is off are not read.
TEST(Search, RefusesWhatCannotRun) {
  Handle e;
  const PosedPair p = pairOf(60, 1.0, false);
  setPair(e, p.moving, p.fixed);
  configure(e, R"({"ffd":true})");
  std::vector<float> cps(32);
  for (size_t i = 0; i < cps.size(); ++i) cps[i] = 0.001f * float(i % 7);
  ASSERT_EQ(tvk_set_ffd(e, cps.data(), cps.size()), 0);
  double start[9];
  similarity(10, 1.1, 2, -1, 48, 48, start);
  const std::string base(tvk_settings(e, nullptr, 0), '\0');
  tvk_settings(e, const_cast<char*>(base.data()), base.size());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double nan_pose[9] = {1, 0, nan, 0, 1, 0, 0, 0, 1};
  const double inf_pose[9] = {1, 0, 0, 0, std::numeric_limits<double>::infinity(), 0, 0, 0, 1};
  const struct {
    std::string settings;
    const double* pose;  // null: `start`
    const char* error;
  } rows[] = {
      {R"({"sw_smin":"nan"})", nullptr, "NotFinite"},
      {R"({"sw_smax":"inf"})", nullptr, "NotFinite"},
      {R"({"sw_rot":"nan"})", nullptr, "NotFinite"},
      {R"({"sw_rot":"-inf"})", nullptr, "NotFinite"},
      {R"({"sw_rot_range":true,"sw_rot_lo":"nan"})", nullptr, "NotFinite"},
      {R"({"sw_rot_range":true,"sw_rot_hi":"inf"})", nullptr, "NotFinite"},
      {R"({"sw_shear":true,"sw_shear_max":"nan","sw_nshear":4294967295})", nullptr, "NotFinite"},
      {R"({"sw_aniso":true,"sw_aniso_max":"inf","sw_naniso":4294967295})", nullptr, "NotFinite"},
      {R"({"min_overlap":"nan"})", nullptr, "NotFinite"},
      {R"({"sw_rel":true})", nan_pose, "NotFinite"},
      {R"({"sw_rel":true})", inf_pose, "NotFinite"},
      {R"({"sw_shear":true,"sw_nshear":4294967295,"sw_aniso":true,"sw_naniso":4294967295})", nullptr,
       "BadSetting"},  // 90 x 20 x 15 x 15 candidates on 128 cells: 405,000 of 371,520
      {R"({"sw_grid":256,"sw_nth":720,"sw_ns":129,"sw_shear":true,"sw_nshear":2})", nullptr,
       "BadSetting"},  // 185,760 candidates on 256 cells: two shears past the largest plain grid
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    configure(e, base);
    configure(e, row.settings);
    const double* pose = row.pose != nullptr ? row.pose : start;
    tvk_set_pose(e, pose);
    events(e);
    tvk_counts before{};
    tvk_gpu_counts(e, &before);
    tvk_search_result r{};
    r.score = 42;
    EXPECT_EQ(tvk_search(e, &r), -1);
    EXPECT_EQ(takeError(e), std::string("search: ") + row.error);
    EXPECT_EQ(r.score, 42);
    tvk_counts c{};
    tvk_gpu_counts(e, &c);
    EXPECT_EQ(c.dispatches + c.submits + c.reads + c.waits, 0u);
    double now[9];
    tvk_get_pose(e, now);
    EXPECT_EQ(std::memcmp(now, pose, sizeof now), 0);
    std::vector<float> after(cps.size());
    tvk_get_ffd(e, after.data(), after.size());
    EXPECT_EQ(after, cps);
    EXPECT_EQ(events(e), "");
  }

  // Bounds of a part of the grid that is off are not read.
  configure(e, base);
  configure(e, R"({"sw_grid":32,"sw_nth":12,"sw_ns":3,"sw_k":8,"sw_fin":1,"g_steps":3,"sw_rot_range":true,)"
               R"("sw_rot":"nan","sw_shear_max":"nan","sw_aniso_max":"inf"})");
  tvk_set_pose(e, nan_pose);  // the grid is laid about the centring shift
  tvk_search_result r{};
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_GE(r.count_a, 1u);
}

// An image whose interleaved stack (32 bytes a pixel, bound whole) passes
// the device's binding limit (128 MiB here: 2048 x 2048 pixels) is refused
// before any work, also with the largest grids that the budget admits, and
// a following search of a small pair on the same engine runs. (The GPU's preparation of the large image is what takes
// this test's time.)
TEST(Search, ImageBeyondTheSweepsBindingIsRefusedFirst) {
  Handle e;
  const PosedPair p = pairOf(60, 1.0, false);
  const uint32_t wide = 2049;
  std::vector<float> big(size_t(wide) * wide);
  for (size_t i = 0; i < big.size(); ++i) big[i] = float(i % 251) / 251.0f;
  ASSERT_EQ(tvk_set_image(e, 0, p.moving.px.data(), p.moving.w, p.moving.h), 0) << takeError(e);
  ASSERT_EQ(tvk_set_image(e, 1, big.data(), wide, wide), 0) << takeError(e);
  double start[9];
  similarity(10, 1.1, 2, -1, 48, 48, start);
  tvk_set_pose(e, start);
  tvk_counts c{};
  tvk_gpu_counts(e, &c);
  tvk_search_result r{};
  // The image check follows the grid's budget: the largest grids without
  // shear and stretch pass the budget and reach it.
  for (const char* grid : {"{}", R"({"sw_nth":720,"sw_ns":129})", R"({"sw_grid":256,"sw_nth":720,"sw_ns":129})"}) {
    SCOPED_TRACE(grid);
    configure(e, grid);
    r.score = 42;
    EXPECT_EQ(tvk_search(e, &r), -1);
    EXPECT_EQ(takeError(e), "search: OutOfMemory");
    EXPECT_EQ(r.score, 42);
    tvk_gpu_counts(e, &c);
    EXPECT_EQ(c.dispatches + c.submits + c.reads + c.waits, 0u);
    double now[9];
    tvk_get_pose(e, now);
    EXPECT_EQ(std::memcmp(now, start, sizeof now), 0);
  }

  setPair(e, p.moving, p.fixed);
  configure(e, kSmall);
  ASSERT_EQ(tvk_search(e, &r), 0) << takeError(e);
  EXPECT_GE(r.count_a, 1u);
}

}  // namespace
