// The refinement climb through the C API.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

constexpr uint32_t kF = 128, kM = 112;

struct Pair {
  Image fixed, moving;
  double truth[9];
};

Pair makePair(uint32_t seed) {
  Pair p;
  p.fixed = texture(kF, kF, seed);
  similarity(6, 0.97, 3.0, -2.0, kF / 2.0, kF / 2.0, p.truth);
  p.moving = warpToMoving(p.fixed, p.truth, kM, kM);
  return p;
}

// The start pose: the true pose turned by 3 degrees, scaled by 1.02 and
// shifted by (4, -2) pixels about the fixed image's centre.
void startPose(const double truth[9], double H[9]) {
  double off[9];
  similarity(3, 1.02, 4, -2, kF / 2.0, kF / 2.0, off);
  mul3(off, truth, H);
}

TEST(Climb, Smoke) {
  Handle e;
  const Pair p = makePair(5);
  setPair(e, p.moving, p.fixed);
  double H0[9];
  startPose(p.truth, H0);
  tvk_set_pose(e, H0);
  tvk_climb_result r{};
  tvk_profile(e, 1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(tvk_climb(e, &r), 0) << takeError(e);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  printf("time %.1f ms iters %u moved %u score %f err %f start err %f\n", ms, r.iterations, r.moved, r.score,
         cornerError(r.H, p.truth, kM, kM), cornerError(H0, p.truth, kM, kM));
  std::vector<char> rep(1 << 16);
  size_t n = tvk_profile_report(e, rep.data(), rep.size());
  printf("%.*s\n", int(n), rep.data());
  tvk_counts c;
  tvk_gpu_counts(e, &c);
  printf("disp %u submits %u reads %u waits %u\n", c.dispatches, c.submits, c.reads, c.waits);
}

}  // namespace
