// The refinement climb's host-side pieces: the step ladder.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "climb.h"

namespace {

TEST(GeoAmps, Table) {
  struct Case {
    double a0, decay;
    uint32_t steps;
    size_t n;
    double first, ratio;
  };
  const Case cases[] = {
      {0.08, 0.5, 7, 7, 0.08, 0.5},   // the defaults
      {0.08, 0.5, 0, 2, 0.08, 0.5},   // 0, 1 and 2 rungs give 2
      {0.08, 0.5, 1, 2, 0.08, 0.5},
      {0.08, 0.5, 2, 2, 0.08, 0.5},
      {0.08, 0.5, 3, 3, 0.08, 0.5},
      {0.08, 0.5, 20, 12, 0.08, 0.5},  // at most 12
      {0.1, 0.1, 4, 4, 0.1, 0.2},      // ratio clamped to [0.2, 0.95]
      {0.1, 0.99, 4, 4, 0.1, 0.95},
      {0.1, 2.0, 4, 4, 0.1, 0.95},
      {0.1, 0.0, 4, 4, 0.1, 0.5},  // no decay: 0.5
      {0.1, -1.0, 4, 4, 0.1, 0.5},
      {0.0, 0.5, 4, 4, 0.08, 0.5},  // no first step: 0.08
      {-3.0, 0.5, 4, 4, 0.08, 0.5},
  };
  for (const Case& c : cases) {
    std::array<double, climb::kMaxRungs> buf{};
    const auto amps = climb::geoAmps(c.a0, c.decay, c.steps, buf);
    ASSERT_EQ(amps.size(), c.n) << c.a0 << " " << c.decay << " " << c.steps;
    EXPECT_EQ(amps.data(), buf.data());
    double want = c.first;
    for (size_t i = 0; i < amps.size(); ++i, want *= c.ratio) EXPECT_NEAR(amps[i], want, 1e-15 * want) << i;
    EXPECT_EQ(climb::geoRatio(c.decay), c.ratio);
  }
  std::array<double, climb::kMaxRungs> buf{};
  const auto amps = climb::geoAmps(0.08, 0.5, 7, buf);
  EXPECT_EQ(std::vector<double>(amps.begin(), amps.end()),
            (std::vector<double>{0.08, 0.04, 0.02, 0.01, 0.005, 0.0025, 0.00125}));
}

}  // namespace
