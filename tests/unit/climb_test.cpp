// The refinement climb's host-side parts: the step ladder and the spline
// stage's bending energy (against a direct sum of squared differences).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "climb.h"
#include "gclimb.h"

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

// The discrete thin-plate energy of a lattice field in pixels, summed
// directly from its second differences.
double thinPlate(const std::vector<double>& c, uint32_t g, uint32_t w, uint32_t h) {
  const double hx = std::max(w - 1.0, 1.0) / (g - 1.0), hy = std::max(h - 1.0, 1.0) / (g - 1.0);
  double e = 0;
  for (uint32_t k = 0; k < 2; ++k) {
    const double px = (k == 0 ? w : h) / 2.0;  // pixels per normalised unit
    auto v = [&](uint32_t i, uint32_t j) { return px * c[2 * (j * g + i) + k]; };
    for (uint32_t j = 0; j < g; ++j)
      for (uint32_t i = 0; i < g; ++i) {
        if (i > 0 && i + 1 < g) e += hy / (hx * hx * hx) * std::pow(v(i - 1, j) - 2 * v(i, j) + v(i + 1, j), 2);
        if (j > 0 && j + 1 < g) e += hx / (hy * hy * hy) * std::pow(v(i, j - 1) - 2 * v(i, j) + v(i, j + 1), 2);
        if (i + 1 < g && j + 1 < g)
          e += 2 / (hx * hy) * std::pow(v(i, j) - v(i + 1, j) - v(i, j + 1) + v(i + 1, j + 1), 2);
      }
  }
  return e;
}

double quadratic(const std::vector<float>& R, const std::vector<double>& c) {
  const size_t P = c.size();
  double s = 0;
  for (size_t a = 0; a < P; ++a)
    for (size_t b = 0; b < P; ++b) s += c[a] * double(R[a * P + b]) * c[b];
  return s;
}

TEST(BendingEnergy, SymmetricAndTheThinPlateSumOfTheField) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uni(-0.05, 0.05);
  struct Size {
    uint32_t g, w, h;
  };
  for (const Size z : {Size{2, 64, 48}, Size{4, 100, 80}, Size{7, 257, 129}}) {
    SCOPED_TRACE(z.g);
    auto R = gclimb::bendingEnergy(z.g, z.w, z.h);
    ASSERT_TRUE(R.ok());
    const size_t P = 2 * z.g * z.g;
    ASSERT_EQ(R->size(), P * P);
    for (size_t a = 0; a < P; ++a)
      for (size_t b = 0; b < a; ++b) ASSERT_EQ((*R)[a * P + b], (*R)[b * P + a]);
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<double> c(P);
      for (double& v : c) v = uni(rng);
      const double want = thinPlate(c, z.g, z.w, z.h);
      EXPECT_NEAR(quadratic(*R, c), want, 1e-5 * want);  // a sum of squares: R is positive semi-definite
    }
    // Constant and ramp fields bend nothing.
    std::vector<double> flat(P);
    for (uint32_t j = 0; j < z.g; ++j)
      for (uint32_t i = 0; i < z.g; ++i) {
        flat[2 * (j * z.g + i)] = 0.03 + 0.01 * i - 0.02 * j;
        flat[2 * (j * z.g + i) + 1] = -0.01 + 0.004 * j + 0.002 * i;
      }
    // (Zero up to the f32 rounding of R, against the energy of a rough field
    // of the same size.)
    std::vector<double> rough(P);
    for (double& v : rough) v = uni(rng);
    const double tol = 1e-6 * thinPlate(rough, z.g, z.w, z.h);
    EXPECT_NEAR(quadratic(*R, std::vector<double>(P, 0.05)), 0.0, tol);
    EXPECT_NEAR(quadratic(*R, flat), 0.0, tol);
  }
  // A 2 x 2 lattice has only border points: only the mixed term, which a
  // bilinear field (x = i j) feels.
  auto R2 = gclimb::bendingEnergy(2, 33, 17);
  ASSERT_TRUE(R2.ok());
  const std::vector<double> bilinear = {0, 0, 0, 0, 0, 0, 0.1, 0};
  const double hx = 32, hy = 16, px = 33 / 2.0;
  EXPECT_NEAR(quadratic(*R2, bilinear), 2 / (hx * hy) * std::pow(px * 0.1, 2), 1e-9);
}

TEST(SplineWeights, StepCapAndStiffness) {
  EXPECT_FLOAT_EQ(gclimb::splineStepCap(2), 0.4f);
  EXPECT_FLOAT_EQ(gclimb::splineStepCap(5), 0.1f);
  const double tp = 2 * M_PI;
  const double want = std::pow(0.15, 4) * 99 * 79 / (std::pow(tp, 4) * 0.22979087931468883 * 0.25 * 100 * 80);
  EXPECT_FLOAT_EQ(gclimb::splineStiffness(0.15, 100, 80), float(want));
}

}  // namespace
