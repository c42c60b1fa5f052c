// The climb driver's exit from a failed batch: spline steps that the batch
// recorded must not change the pair's live lattice once they run. The
// reuse of saved scores: the same state as scoring again, with the repeated
// stages running no workgroup. The reuse of the fixed side's shift-map
// spectra: the same state and maps as making them again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine.h"
#include "gclimb.h"
#include "support/host.h"

namespace {

using namespace testsupport;

engine::Engine& eng(tvk_engine* h) { return *reinterpret_cast<engine::Engine*>(h); }

TEST(ClimbRun, AnAbandonedBatchLeavesTheLiveLatticeAsTheEngineHasIt) {
  Handle h;
  engine::Engine& e = eng(h);
  // A smooth bump between the images, which the first spline step reduces.
  const uint32_t n = 96;
  const Image fixed = texture(n, n, 4);
  Image moving{n, n, std::vector<float>(n * n)};
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const double b = 2.5 * std::sin(M_PI * x / (n - 1)) * std::sin(M_PI * y / (n - 1));
      moving.px[y * n + x] = bilinear(fixed, x + b, y - 0.6 * b);
    }
  setPair(h, moving, fixed);
  configure(h, R"({"ffd": true, "ffd_grid": 4, "hop": false})");
  ASSERT_TRUE(e.needImages().ok());
  const uint32_t P = e.ffd.count();

  // Records one iteration and ends the batch normally or abandons it; then
  // reads the live lattice once the recorded work has run.
  auto liveAfter = [&](bool abandon) {
    const drive::Context ctx = e.driveContext();
    gclimb::Run r;
    r.ctx = &ctx;
    r.g = &e.g;
    EXPECT_TRUE(r.setup().ok());
    const lie::Mat3 H = e.H;
    e.g.beginGate(r.state, gclimb::S_DONE);
    EXPECT_TRUE(r.iteration(lie::regFrame(H, n, n, n, n), e.rsCenter(H), true).ok());
    r.endIteration();
    if (abandon) {
      r.abandon();
    } else {
      e.g.endGate();
      r.release();
    }
    std::vector<float> live(P), adj(P);
    e.g.read(e.pr.cps.id, 0, live.data(), P * 4);
    e.g.read(e.pr.cps_adj.id, 0, adj.data(), P * 4);
    EXPECT_TRUE(e.g.wait().ok());
    live.insert(live.end(), adj.begin(), adj.end());
    return live;
  };
  // A completed iteration makes a spline step live...
  const std::vector<float> stepped = liveAfter(false);
  float largest = 0;
  for (float v : stepped) largest = std::max(largest, std::fabs(v));
  EXPECT_GT(largest, 1e-3f);
  // ... an abandoned one leaves the engine's lattice (all zero) live.
  for (float v : liveAfter(true)) EXPECT_EQ(std::fabs(v), 0.0f);
}

// One iteration from the optimum (the pair is one image and its negative,
// the pose the identity), where the first ladder of a line search beats
// nothing and the spline step keeps the lattice: the second ladder and the
// re-scoring after the spline stage would only score the unchanged pose
// again. With the reuse on and off the state must be the same to the bit
// (but for the step factors of the last stage's candidates, which only its
// own pick reads); with it on, more of the gate's dispatches are left
// without workgroups.
TEST(ClimbRun, ReusedScoresLeaveTheSameStateAndSkipTheRepeatedStages) {
  Handle h;
  engine::Engine& e = eng(h);
  const uint32_t n = 96;
  const Image fixed = texture(n, n, 7);
  Image moving = fixed;
  for (float& v : moving.px) v = 1 - v;  // another modality, the same geometry
  setPair(h, moving, fixed);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  tvk_set_pose(h, identity);
  struct Case {
    const char* json;
    bool gclimb::Run::*reuse;
    uint32_t flag;  // the state word that switches the repeat off
  };
  for (const Case& c :
       {Case{R"({"metric": "e4", "ffd": false, "hop": false})", &gclimb::Run::reuse_ladder, gclimb::S_GNSTOP},
        Case{R"({"metric": "smi", "ffd": true, "ffd_grid": 4, "hop": false})", &gclimb::Run::reuse_spline,
             gclimb::S_KEPT}}) {
    SCOPED_TRACE(c.json);
    configure(h, c.json);
    ASSERT_TRUE(e.needImages().ok());
    struct Out {
      std::vector<float> state, lattice;
      uint32_t idle = 0;  // gated dispatches of the iteration that ran no workgroup
    };
    auto iterate = [&](bool reuse) {
      const drive::Context ctx = e.driveContext();
      gclimb::Run r;
      r.ctx = &ctx;
      r.g = &e.g;
      EXPECT_TRUE(r.setup().ok());
      EXPECT_TRUE(r.*c.reuse);  // equal partial rows at this size
      r.*c.reuse = reuse;
      const lie::Mat3 H = e.H;
      e.g.beginGate(r.state, gclimb::S_DONE);
      EXPECT_TRUE(r.iteration(lie::regFrame(H, n, n, n, n), e.rsCenter(H), true).ok());
      r.endIteration();
      const uint32_t slots = e.g.gateSlots();
      e.g.endGate();
      Out out;
      out.state.resize(gclimb::kStateFloats);
      out.lattice.resize(e.ffd.on ? e.ffd.count() : 0);
      std::vector<uint32_t> counts(3 * size_t{slots});
      e.g.read(r.state.id, 0, out.state.data(), out.state.size() * 4);
      if (!out.lattice.empty()) e.g.read(e.pr.cps.id, 0, out.lattice.data(), out.lattice.size() * 4);
      e.g.read(e.g.gate_live.id, 0, counts.data(), counts.size() * 4);
      EXPECT_TRUE(e.g.wait().ok());
      r.release();
      for (uint32_t s = 0; s < slots; ++s) out.idle += counts[3 * s] * counts[3 * s + 1] * counts[3 * s + 2] == 0;
      return out;
    };
    Out again = iterate(false);
    Out reused = iterate(true);
    EXPECT_EQ(again.state[c.flag], 1.0f);
    for (Out* o : {&again, &reused}) std::fill(o->state.begin() + gclimb::S_MU, o->state.begin() + gclimb::S_REC, 0.0f);
    EXPECT_EQ(std::memcmp(again.state.data(), reused.state.data(), again.state.size() * 4), 0);
    EXPECT_EQ(again.lattice, reused.lattice);
    EXPECT_GT(reused.idle, again.idle);
  }
}

// Shift-hop iterations on a sequence of canvas frames, the fixed side's
// canvas spectra reused where a frame repeats the one before it, or made
// again for every map: the state, the last shift map and its peak must be
// the same to the bit, with fewer dispatches when reused. The sequence
// returns to a frame after another one, where spectra kept from the first
// visit would be stale; with the roto-scale map on, which writes the same
// buffers, nothing may be reused.
TEST(ClimbRun, ReusedFixedSpectraLeaveTheSameStateAndMaps) {
  Handle h;
  engine::Engine& e = eng(h);
  const uint32_t n = 96;
  const Image fixed = texture(n, n, 5);
  const double shift[9] = {1, 0, 4.5, 0, 1, -3, 0, 0, 1};
  setPair(h, warpToMoving(fixed, shift, n, n), fixed);
  struct Out {
    std::vector<float> state, map, peak;
    uint32_t dispatches = 0;
  };
  auto iterate = [&](bool reuse, std::initializer_list<lie::Frame> frames) {
    const drive::Context ctx = e.driveContext();
    gclimb::Run r;
    r.ctx = &ctx;
    r.g = &e.g;
    EXPECT_TRUE(r.setup().ok());
    e.g.countsTake();
    e.g.beginGate(r.state, gclimb::S_DONE);
    for (const lie::Frame& fr : frames) {
      if (!reuse) r.fixed_frame.reset();
      EXPECT_TRUE(r.iteration(fr, e.rsCenter(e.H), true).ok());
    }
    r.endIteration();
    e.g.endGate();
    Out out;
    out.dispatches = e.g.countsTake().dispatches;
    out.state.resize(gclimb::kStateFloats);
    out.map.resize(e.smi.ns.size / 4);
    out.peak.resize(3);
    e.g.read(r.state.id, 0, out.state.data(), out.state.size() * 4);
    e.g.read(e.smi.ns.id, 0, out.map.data(), out.map.size() * 4);
    e.g.read(e.smi.res.id, 0, out.peak.data(), out.peak.size() * 4);
    EXPECT_TRUE(e.g.wait().ok());
    r.release();
    return out;
  };
  for (const bool fm : {false, true}) {
    SCOPED_TRACE(fm ? "with the roto-scale map" : "shift map only");
    configure(
        h, fm ? R"({"hop": true, "hop_fm": true, "ffd": false})" : R"({"hop": true, "hop_fm": false, "ffd": false})");
    ASSERT_TRUE(e.needImages().ok());
    const lie::Frame f1 = lie::regFrame(e.H, n, n, n, n);
    const lie::Frame f2{f1.ox - 6, f1.oy - 4, f1.w + 12, f1.h + 8};
    for (auto frames : {std::initializer_list<lie::Frame>{f1, f1, f2, f1}, {f1, f1, f2}}) {
      const Out again = iterate(false, frames);
      const Out reused = iterate(true, frames);
      EXPECT_EQ(std::memcmp(again.state.data(), reused.state.data(), again.state.size() * 4), 0);
      EXPECT_EQ(std::memcmp(again.map.data(), reused.map.data(), again.map.size() * 4), 0);
      EXPECT_EQ(again.peak, reused.peak);
      if (fm)
        EXPECT_EQ(reused.dispatches, again.dispatches);
      else
        EXPECT_LT(reused.dispatches, again.dispatches);
    }
  }
}

}  // namespace
