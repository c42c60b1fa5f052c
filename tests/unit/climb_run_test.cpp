// The climb driver's exit from a failed batch: spline steps that the batch
// recorded must not change the pair's live lattice once they run.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
