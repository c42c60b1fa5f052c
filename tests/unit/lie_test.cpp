// Pose algebra against independent references: long-double products,
// closed-form exponentials, first-order changes of the inverse pose, and the
// geometry of the canvas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "lie.h"

namespace {

using lie::Group;
using lie::Mat3;
using lie::Tangent;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A well-conditioned pose in pixel units: rotation, anisotropic scale, shear,
// a translation of up to 100 pixels and, for homographies, a mild
// perspective.
Mat3 randomPose(std::mt19937_64& rng, bool projective) {
  std::uniform_real_distribution<double> u(-1, 1);
  // Scales are exponentials of ±0.5, so each lies in about [0.61, 1.65], and the angle spans ±3
  // radians. The determinant of the 2x2 block is sx·(sy − sh·sin th), which is at least 0.61·(0.61
  // − 0.3) ≈ 0.19, so the pose never comes near singular.
  const double th = u(rng) * 3, sx = std::exp(u(rng) * 0.5), sy = std::exp(u(rng) * 0.5), sh = u(rng) * 0.3;
  const double c = std::cos(th), s = std::sin(th);
  // Row-major layout: the translation sits in entries 2 and 5, and the projective row in entries 6
  // to 8. Braced initialisers evaluate left to right, so the draws from rng come in a fixed order
  // and the test runs repeat exactly.
  Mat3 H = {c * sx, -s * sy + sh, u(rng) * 100, s * sx, c * sy, u(rng) * 100, 0, 0, 1};
  if (projective) {
    // Perspective terms of at most 1e-3 change the denominator by at most about 0.2 over the
    // 100-pixel translations, and H[8] stays within [0.8, 1.2].
    H[6] = u(rng) * 1e-3;
    H[7] = u(rng) * 1e-3;
    H[8] = 1 + u(rng) * 0.2;
  }
  return H;
}

// The reference product accumulates in long double, so it shares no rounding path with lie::mul3.
// Entry (i, j) of a row-major matrix is index 3·i + j.
Mat3 refProduct(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      long double acc = 0;
      for (int k = 0; k < 3; ++k) acc += static_cast<long double>(a[3 * i + k]) * b[3 * k + j];
      r[3 * i + j] = static_cast<double>(acc);
    }
  return r;
}

// Absolute, unscaled difference, so tolerances built on it must already suit the magnitude of the
// entries.
double maxDiff(const Mat3& a, const Mat3& b) {
  double m = 0;
  for (int i = 0; i < 9; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Divides every entry by H[8], so homographies that differ only by an overall factor compare
// equal. H[8] must be nonzero.
Mat3 normalised(const Mat3& H) {
  Mat3 r;
  for (int i = 0; i < 9; ++i) r[i] = H[i] / H[8];
  return r;
}

TEST(Lie, InverseTimesPoseIsIdentity) {
  std::mt19937_64 rng(11);
  for (int t = 0; t < 300; ++t) {
    // Odd iterations draw a projective pose and even ones an affine pose, so both kinds are
    // checked on both sides of the product.
    const Mat3 H = randomPose(rng, t % 2 == 1);
    const Mat3 Hi = lie::inv3(H);
    EXPECT_LT(maxDiff(lie::mul3(Hi, H), lie::kIdentity), 1e-12) << t;
    EXPECT_LT(maxDiff(lie::mul3(H, Hi), lie::kIdentity), 1e-12) << t;
  }
}

TEST(Lie, InverseOfNearSingularAndSingular) {
  // det = 1e-20: divided by 1e-18 with the sign kept, so the adjugate comes
  // out scaled by 1e18 and the sign of the determinant survives.
  for (double sgn : {1.0, -1.0}) {
    const Mat3 m = {sgn * 1e-20, 0, 0, 0, 1, 0, 0, 0, 1};
    const Mat3 inv = lie::inv3(m);
    EXPECT_TRUE(std::isfinite(inv[0]));
    EXPECT_EQ(lie::sign(inv[0]), sgn);
  }
  // The second row is twice the first, so the determinant is exactly 0. The test only requires
  // that at least one entry of the result is non-finite.
  const Mat3 singular = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  bool nonFinite = false;
  for (double v : lie::inv3(singular)) nonFinite |= !std::isfinite(v);
  EXPECT_TRUE(nonFinite);
}

TEST(Lie, ProductMatchesExplicitProductAndMapsInOrder) {
  std::mt19937_64 rng(12);
  for (int t = 0; t < 100; ++t) {
    const Mat3 a = randomPose(rng, true), b = randomPose(rng, true);
    const Mat3 ab = lie::mul3(a, b);
    const Mat3 ref = refProduct(a, b);
    // The tolerance is relative: 1e-13·(1 + |ref|) lets entries near 100, such as the
    // translations, differ by about 1e-11.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(ab[i], ref[i], 1e-13 * (1 + std::fabs(ref[i])));
    // b is applied first.
    const lie::Vec2 p = lie::mapPt(b, 12.5, -7.25);
    const lie::Vec2 q = lie::mapPt(a, p[0], p[1]);
    const lie::Vec2 r = lie::mapPt(ab, 12.5, -7.25);
    // Looser than the matrix check, because each mapPt divides by its own projective denominator
    // and two successive maps compound the rounding.
    EXPECT_NEAR(q[0], r[0], 1e-9 * (1 + std::fabs(q[0])));
    EXPECT_NEAR(q[1], r[1], 1e-9 * (1 + std::fabs(q[1])));
  }
}

TEST(Lie, MapPointFloorsTheDenominatorPositive) {
  // The denominator for any point is H[8] = -1e-9. The expected 2e8 equals 2 / 1e-8, so the floor
  // replaces the denominator with 1e-8, not merely with its absolute value.
  const Mat3 H = {1, 0, 0, 0, 1, 0, 0, 0, -1e-9};
  const lie::Vec2 p = lie::mapPt(H, 2, 3);
  EXPECT_DOUBLE_EQ(p[0], 2e8);
  EXPECT_DOUBLE_EQ(p[1], 3e8);
}

TEST(Lie, MovingCentroidIsTheMappedImageCentre) {
  const Mat3 shift = {2, 0, 10, 0, 2, -4, 0, 0, 1};
  // Pixel centres run from 1 to 9 and from 1 to 5, which gives the centre (5, 3). Mapped by the
  // shift, it becomes (2·5 + 10, 2·3 − 4) = (20, 2).
  const lie::Vec2 c = lie::movingCentroid(shift, 9, 5);
  // Centre of the pixel centres (5, 3), scaled by 2 and shifted.
  EXPECT_DOUBLE_EQ(c[0], 20);
  EXPECT_DOUBLE_EQ(c[1], 2);
}

TEST(Lie, NormalisedUnitsPutImageEdgesAtPlusMinusOne) {
  struct Case {
    double w, h;
  };
  for (Case c : {Case{640, 480}, Case{1, 1}, Case{7, 300}}) {
    // The map is x → (2x − (w + 1)) / w. Pixel edges 0.5 and w + 0.5 land on −1 and +1, and pixel
    // w lands on (w − 1)/w, for example 639/640 when the width is 640.
    const Mat3 N = lie::destN(c.w, c.h);
    EXPECT_DOUBLE_EQ(lie::mapPt(N, 0.5, 0.5)[0], -1);
    EXPECT_DOUBLE_EQ(lie::mapPt(N, 0.5, 0.5)[1], -1);
    EXPECT_DOUBLE_EQ(lie::mapPt(N, c.w + 0.5, c.h + 0.5)[0], 1);
    EXPECT_DOUBLE_EQ(lie::mapPt(N, c.w + 0.5, c.h + 0.5)[1], 1);
    EXPECT_NEAR(lie::mapPt(N, c.w, 1)[0], (c.w - 1) / c.w, 1e-15);
  }
  // Sizes below 1 count as 1.
  EXPECT_EQ(lie::destN(0, -3), lie::destN(1, 1));
}

TEST(Lie, HatAndVeeAreInverseOnTheAlgebra) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> u(-2, 2);
  for (Group g : {Group::affine, Group::homography}) {
    for (int t = 0; t < 20; ++t) {
      Tangent x{};
      // Only the group's first nKeys entries are filled. The next check compares all 8, so vee
      // must leave the unused keys at zero.
      for (size_t k = 0; k < lie::nKeys(g); ++k) x[k] = u(rng);
      const Tangent y = lie::vee(lie::hat(x, g), g);
      for (int k = 0; k < 8; ++k) EXPECT_NEAR(y[k], x[k], 1e-14);
    }
  }
  // The identity is pure trace. The homography generators have no trace part, so vee gives all
  // zeros. In the affine group the 2x2 identity block is the scale generator, so key 3 reads 1.
  const Tangent ih = lie::vee(lie::kIdentity, Group::homography);
  for (double v : ih) EXPECT_NEAR(v, 0, 1e-16);
  const Tangent ia = lie::vee(lie::kIdentity, Group::affine);
  EXPECT_DOUBLE_EQ(ia[3], 1);
}

// The exponential of each generator alone has a closed form.
TEST(Lie, ExponentialOfSingleGeneratorsHasItsClosedForm) {
  struct Case {
    Group g;
    int key;
    double t;
  };
  // Keys 0–1 translate, 2 rotates, 3 scales, 4 stretches anisotropically, 5 shears symmetrically,
  // and 6–7 fill the projective row. The homography scale is traceless, diag(1/3, 1/3, −2/3),
  // hence the factors e^(t/3) and e^(−2t/3).
  auto closed = [](const Case& c) -> Mat3 {
    const double t = c.t;
    switch (c.key) {
      case 0: return {1, 0, t, 0, 1, 0, 0, 0, 1};
      case 1: return {1, 0, 0, 0, 1, t, 0, 0, 1};
      case 2: return {std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1};
      case 3:
        if (c.g == Group::affine) return {std::exp(t), 0, 0, 0, std::exp(t), 0, 0, 0, 1};
        return {std::exp(t / 3), 0, 0, 0, std::exp(t / 3), 0, 0, 0, std::exp(-2 * t / 3)};
      case 4: return {std::exp(t), 0, 0, 0, std::exp(-t), 0, 0, 0, 1};
      case 5: return {std::cosh(t), std::sinh(t), 0, std::sinh(t), std::cosh(t), 0, 0, 0, 1};
      case 6: return {1, 0, 0, 0, 1, 0, t, 0, 1};
      default: return {1, 0, 0, 0, 1, 0, 0, t, 1};
    }
  };
  // Rotations by ±3 and 2.2 radians push the exponential well past small arguments. Keys 6 and 7
  // appear only with the homography group.
  const Case cases[] = {
      {Group::affine, 0, 0.3},      {Group::affine, 1, -1.7},    {Group::affine, 2, 0.4},
      {Group::affine, 2, 3.0},      {Group::affine, 2, -3.0},    {Group::affine, 3, 0.25},
      {Group::homography, 3, 1.2},  {Group::affine, 4, -0.8},    {Group::affine, 5, 0.6},
      {Group::homography, 6, 0.05}, {Group::homography, 7, -2.5}, {Group::homography, 2, 2.2},
  };
  for (const Case& c : cases) {
    Tangent x{};
    x[c.key] = c.t;
    const Mat3 E = lie::expm3(lie::hat(x, c.g));
    const Mat3 ref = closed(c);
    EXPECT_LT(maxDiff(E, ref), 1e-13) << "key " << c.key << " t " << c.t;
  }
}

TEST(Lie, ExponentialOfGeneralMatrices) {
  std::mt19937_64 rng(14);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double scale : {0.1, 0.5, 2.0, 8.0}) {
    Mat3 A;
    // Entries scale up to 8 in size; the tolerance of the next check grows as e^(2·scale),
    // matching how the entries of exp(A) can grow.
    for (double& a : A) a = u(rng) * scale;
    const Mat3 E = lie::expm3(A);
    Mat3 negA;
    for (int i = 0; i < 9; ++i) negA[i] = -A[i];
    // exp(A) exp(-A) = I and det exp(A) = e^tr(A).
    EXPECT_LT(maxDiff(lie::mul3(E, lie::expm3(negA)), lie::kIdentity), 1e-9 * std::exp(2 * scale));
    // Cofactor expansion along the first row.
    const double det = E[0] * (E[4] * E[8] - E[5] * E[7]) - E[1] * (E[3] * E[8] - E[5] * E[6]) +
                       E[2] * (E[3] * E[7] - E[4] * E[6]);
    EXPECT_NEAR(det / std::exp(A[0] + A[4] + A[8]), 1, 1e-11);
  }
  // The zero matrix must give the identity exactly, not just to rounding.
  EXPECT_EQ(lie::expm3(Mat3{}), lie::kIdentity);
}

TEST(Lie, ComposeStepsOnTheFixedSideInNormalisedUnits) {
  std::mt19937_64 rng(15);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  for (Group g : {Group::affine, Group::homography}) {
    const Mat3 H0 = randomPose(rng, g == Group::homography);
    const double dw = 320, dh = 200;
    // Zero step: the pose projected onto the group.
    EXPECT_LT(maxDiff(lie::composeN(H0, Tangent{}, g, dw, dh), lie::projectGroup(H0, g)), 1e-12);
    // A translation step of 1 moves by half the fixed image's width.
    Tangent tx{};
    tx[0] = 1;
    const Mat3 Ht = lie::composeN(lie::kIdentity, tx, g, dw, dh);
    // destN scales x by 2/w, so a normalised step of 1 is w/2 = 160 pixels. Point (5, 5) therefore
    // moves to x = 165.
    EXPECT_NEAR(lie::mapPt(Ht, 5, 5)[0], 5 + dw / 2, 1e-12);
    // A general step equals expm of the pixel-space generators applied on
    // the left.
    Tangent x{};
    for (size_t k = 0; k < lie::nKeys(g); ++k) x[k] = u(rng);
    // Pixel-space generators for the 320 x 200 fixed size. Keys past nKeys contribute nothing,
    // because their entries in x are zero.
    const auto G = lie::generators(g, lie::Vec2{dw, dh});
    Mat3 A{};
    for (size_t k = 0; k < 8; ++k)
      for (int i = 0; i < 9; ++i) A[i] += x[k] * G[k][i];
    // The step multiplies H0 from the left, on the fixed side. Both results are divided by entry 8
    // before comparison, since the homography is only defined up to scale.
    const Mat3 ref = lie::projectGroup(refProduct(lie::expm3(A), H0), g);
    EXPECT_LT(maxDiff(normalised(lie::composeN(H0, x, g, dw, dh)), normalised(ref)), 1e-9);
  }
}

TEST(Lie, AffineGroupDropsTheProjectiveRow) {
  // H8 = 2, so the affine projection drops entries 6 and 7 and divides by 2. Entry 0 becomes 2/2 =
  // 1 and the x translation becomes 4/2 = 2.
  const Mat3 H = {2, 0, 4, 0, 2, 6, 0.01, 0.02, 2};
  const Mat3 P = lie::composeN(H, Tangent{}, Group::affine, 100, 100);
  EXPECT_NEAR(P[0], 1, 1e-14);
  EXPECT_NEAR(P[2], 2, 1e-12);
  EXPECT_EQ(P[6], 0);
  EXPECT_EQ(P[7], 0);
  EXPECT_EQ(P[8], 1);
  // Homography: divided by H8 unless it is tiny.
  EXPECT_EQ(lie::projectGroup(H, Group::homography)[8], 1);
  // With H8 = 1e-13, dividing by it would blow up the entries, so the matrix comes back unchanged.
  const Mat3 tiny = {1, 0, 0, 0, 1, 0, 1, 0, 1e-13};
  EXPECT_EQ(lie::projectGroup(tiny, Group::homography), tiny);
}

TEST(Lie, GeneratorsPerGroup) {
  auto nonZero = [](const Mat3& m) {
    for (double v : m)
      if (v != 0) return true;
    return false;
  };
  const auto Ga = lie::generators(Group::affine, std::nullopt);
  // The affine group has six generators; keys 6 and 7 are all-zero matrices.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(nonZero(Ga[k]), k < 6) << k;
  const auto Gh = lie::generators(Group::homography, std::nullopt);
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(nonZero(Gh[k])) << k;
  EXPECT_NEAR(Gh[3][0] + Gh[3][4] + Gh[3][8], 0, 1e-16);  // traceless scale
  // The pixel-space generators are conjugated by destN.
  const Mat3 N = lie::destN(50, 30);
  const auto Gp = lie::generators(Group::homography, lie::Vec2{50, 30});
  for (int k = 0; k < 8; ++k)
    EXPECT_LT(maxDiff(refProduct(N, Gp[k]), refProduct(Gh[k], N)), 1e-14) << k;
  const auto Gpa = lie::generators(Group::affine, lie::Vec2{50, 30});
  // Conjugation keeps the affine group's unused projective generator at zero.
  EXPECT_FALSE(nonZero(Gpa[6]));
}

// The adjoint map against the first-order change of the inverse pose: a
// forward step eps*e_i changes H^-1 like the inverse-direction step
// -eps*vee(M G_i M^-1), whose coordinates adjointGrad(e_k)[i] hands out.
TEST(Lie, AdjointGradMatchesFirstOrderChangeOfTheInversePose) {
  std::mt19937_64 rng(16);
  // Moving and fixed sizes differ, so a mix-up between the two size conversions would show.
  const double movW = 120, movH = 90, fixW = 200, fixH = 150;
  // The second-order error scales as eps², about 1e-6 of the first-order change. The 1e-4 factor
  // in the check leaves room for that.
  const double eps = 1e-6;
  for (Group g : {Group::affine, Group::homography}) {
    const size_t n = lie::nKeys(g);
    const Mat3 H = randomPose(rng, g == Group::homography);
    std::array<Tangent, 8> cols{};
    for (size_t k = 0; k < n; ++k) {
      Tangent e{};
      e[k] = 1;
      // cols[k] is the gradient map applied to unit vector e_k. Reading cols[k][i] across k below
      // gives its transpose, which is the forward map of step e_i.
      cols[k] = lie::adjointGrad(e, H, g, movW, movH, fixW, fixH);
    }
    for (size_t i = 0; i < n; ++i) {
      Tangent x{};
      x[i] = eps;
      // The forward step is composed on the fixed side with the fixed size. The predicted change
      // of the inverse is composed on the moving side with the moving size.
      const Mat3 after = lie::inv3(lie::composeN(H, x, g, fixW, fixH));
      Tangent y{};
      for (size_t k = 0; k < n; ++k) y[k] = eps * cols[k][i];
      const Mat3 pred = lie::composeN(lie::inv3(H), y, g, movW, movH);
      const Mat3 a = normalised(after), b = normalised(pred), base = normalised(lie::inv3(H));
      // Agreement to second order, far below the first-order change itself.
      EXPECT_LT(maxDiff(a, b), 1e-4 * maxDiff(a, base) + 1e-13) << "group " << int(g) << " key " << i;
      // Without a visible first-order change, the agreement check above would pass for any
      // gradient map.
      EXPECT_GT(maxDiff(a, base), 0);
    }
    // In the affine group, keys 6 and 7 of the first column stay zero.
    for (size_t k = n; k < 8; ++k) EXPECT_EQ(cols[0][k], 0);
  }
  // Identity pose on equal sizes: the gradient changes sign.
  const Tangent gi = {0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7, -0.8};
  const Tangent out = lie::adjointGrad(gi, lie::kIdentity, Group::homography, 64, 48, 64, 48);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(out[k], -gi[k], 1e-14);
}

TEST(Lie, UnitAscent) {
  const Tangent g = {3, 4, 0, 0, 0, 0, 99, 99};
  // The norm is taken only over the affine group's six keys: √(3² + 4²) = 5 gives 0.6 and 0.8.
  // Including the 99s would have given a norm of about 140.
  const Tangent u = lie::unitAscent(g, Group::affine);
  EXPECT_DOUBLE_EQ(u[0], 0.6);
  EXPECT_DOUBLE_EQ(u[1], 0.8);
  EXPECT_EQ(u[6], 0);  // past the group's keys
  const Tangent tiny = {1e-19, 0, 0, 0, 0, 0, 0, 0};
  // A gradient this small is returned as it is, not scaled up to unit length.
  EXPECT_EQ(lie::unitAscent(tiny, Group::homography), tiny);
}

TEST(Lie, SolveLinear) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-1, 1);
  for (size_t n = 1; n <= 8; ++n) {
    double A[64], b[8];
    for (size_t i = 0; i < n * n; ++i) A[i] = u(rng);
    // Adding 3 to each diagonal entry keeps random matrices away from singular up to n = 8.
    for (size_t i = 0; i < n; ++i) A[i * n + i] += 3;  // well conditioned
    for (size_t i = 0; i < n; ++i) b[i] = u(rng);
    const auto x = lie::solveLinear(A, b, n);
    ASSERT_TRUE(x.has_value()) << n;
    for (size_t i = 0; i < n; ++i) {
      double r = -b[i];
      for (size_t j = 0; j < n; ++j) r += A[i * n + j] * (*x)[j];
      EXPECT_NEAR(r, 0, 1e-14) << n;
    }
  }
  // A zero column, a non-finite entry and an oversized system fail.
  const double zc[4] = {0, 1, 0, 2}, b2[2] = {1, 1};
  // Row-major entries 0 and 2 form the first column, which is zero, so no pivot exists.
  EXPECT_FALSE(lie::solveLinear(zc, b2, 2).has_value());
  const double nf[4] = {1, 0, 0, kNaN};
  EXPECT_FALSE(lie::solveLinear(nf, b2, 2).has_value());
  double big[81] = {}, b9[9] = {};
  // n = 9 is refused even though the arrays are large enough; the largest size tested to succeed
  // is 8.
  EXPECT_FALSE(lie::solveLinear(big, b9, 9).has_value());
  // Needs a row exchange.
  const double sw[4] = {0, 1, 1, 0};
  // A[0] = 0 forces a pivot swap. The rows read x1 = 2 and x0 = 3, and both come back exactly.
  const auto xs = lie::solveLinear(sw, std::array<double, 2>{2, 3}.data(), 2);
  ASSERT_TRUE(xs.has_value());
  EXPECT_EQ((*xs)[0], 3);
  EXPECT_EQ((*xs)[1], 2);
}

TEST(Lie, RegFrameSmallAndDegenerateCases) {
  const lie::Frame id = lie::regFrame(lie::kIdentity, 64, 48, 64, 48);
  EXPECT_EQ(id.ox, 0);
  EXPECT_EQ(id.oy, 0);
  EXPECT_EQ(id.w, 64u);
  EXPECT_EQ(id.h, 48u);
  const lie::Frame small = lie::regFrame(lie::kIdentity, 5, 5, 5, 5);
  // A 5 x 5 pair still gets an 8 x 8 canvas.
  EXPECT_EQ(small.w, 8u);
  EXPECT_EQ(small.h, 8u);
  // A corner sent to z ~ 0 is clamped to +-2 max(sizes, 8).
  const Mat3 horizon = {1, 0, 0, 0, 1, 0, -1.0 / 64, 0, 1};
  const lie::Frame f = lie::regFrame(horizon, 64, 64, 32, 32);
  EXPECT_GE(f.ox, -128);
  EXPECT_LE(f.w, 128u + 128u + 1u);
  EXPECT_LE(int64_t(f.ox) + int64_t(f.w), 129);
  // A NaN pose still gives a frame around the fixed image.
  const Mat3 nan = {kNaN, 0, 0, 0, kNaN, 0, 0, 0, 1};
  // The frame falls back to the fixed image alone: origin 0 and size 20 x 16.
  const lie::Frame fn = lie::regFrame(nan, 10, 10, 20, 16);
  EXPECT_EQ(fn.ox, 0);
  EXPECT_EQ(fn.w, 20u);
  EXPECT_EQ(fn.h, 16u);
}

// Every pixel of both images lands inside the canvas: the 1-based canvas
// coordinate of each pixel centre lies within [0.5, size + 0.5].
TEST(Lie, RegFrameKeepsEveryPixelOfBothImages) {
  struct Case {
    const char* name;
    Mat3 H;
    // lw and lh are the moving image's size, and rw and rh the fixed image's, in the argument
    // order of regFrame.
    uint32_t lw, lh, rw, rh;
  };
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Case cases[] = {
      {"wider and taller moving image", lie::kIdentity, 20, 14, 10, 10},
      {"shifted right and down", {1, 0, 7, 0, 1, 5, 0, 0, 1}, 16, 16, 16, 16},
      {"shifted right by a fraction", {1, 0, 3.6, 0, 1, 2.7, 0, 0, 1}, 16, 16, 16, 16},
      {"shifted left and up", {1, 0, -7.4, 0, 1, -5.5, 0, 0, 1}, 16, 16, 16, 16},
      {"rotated", {c, -s, 4, s, c, -2, 0, 0, 1}, 40, 30, 36, 36},
      {"scaled up", {1.5, 0, 0, 0, 1.5, 0, 0, 0, 1}, 24, 24, 24, 24},
      {"perspective", {1, 0.1, 2, 0, 1.1, 1, 0.002, 0.001, 1}, 50, 40, 45, 45},
  };
  for (const Case& cs : cases) {
    const lie::Frame f = lie::regFrame(cs.H, cs.lw, cs.lh, cs.rw, cs.rh);
    const Mat3 Hc = lie::canvasH(cs.H, f);
    auto inside = [&](const lie::Vec2& p) {
      return p[0] >= 0.5 && p[0] <= f.w + 0.5 && p[1] >= 0.5 && p[1] <= f.h + 0.5;
    };
    uint32_t lost = 0;
    // Moving pixel centres are 1-based, so the outer pixels sit half a pixel inside the [0.5, size
    // + 0.5] bounds.
    for (uint32_t y = 1; y <= cs.lh; ++y)
      for (uint32_t x = 1; x <= cs.lw; ++x) lost += !inside(lie::mapPt(Hc, x, y));
    EXPECT_EQ(lost, 0u) << cs.name;
    // The fixed pixel (x, y), 1-based, is canvas pixel (x - ox, y - oy).
    EXPECT_LE(f.ox, 0) << cs.name;
    // Since canvas x is x − ox, the fixed pixel rw fits only if rw − ox ≤ w.
    EXPECT_GE(int64_t(f.w) + f.ox, int64_t(cs.rw)) << cs.name;
    EXPECT_GE(int64_t(f.h) + f.oy, int64_t(cs.rh)) << cs.name;
  }
}

TEST(Lie, CanvasPoseShiftsIntoTheCanvas) {
  const Mat3 H = {1, 0, -3.5, 0, 1, -2.25, 0.001, 0, 1};
  const lie::Frame f{-4, -3, 50, 40};
  const Mat3 Hc = lie::canvasH(H, f);
  // The canvas pose is the pose followed by a shift of (−ox, −oy) = (4, 3). Because the shift is
  // applied after the projective division, the offset is exact even with a perspective term.
  const lie::Vec2 p = lie::mapPt(H, 10, 20), q = lie::mapPt(Hc, 10, 20);
  EXPECT_NEAR(q[0], p[0] + 4, 1e-12);
  EXPECT_NEAR(q[1], p[1] + 3, 1e-12);
}

TEST(Lie, RoundingHalves) {
  struct Case {
    double x, js, m;
  };
  // jsRound sends halves toward +∞ (−2.5 → −2), while mround sends them away from zero (−2.5 →
  // −3). Since 1e15 + 0.5 is exactly representable in a double, the tie there is a real tie.
  const Case cases[] = {
      {2.5, 3, 3},   {-2.5, -2, -3}, {0.5, 1, 1},     {-0.5, 0, -1},  {1.5, 2, 2},
      {-1.5, -1, -2}, {0, 0, 0},     {2.4999, 2, 2},  {-2.4999, -2, -2}, {-2.5001, -3, -3},
      {7, 7, 7},     {-7, -7, -7},   {1e15 + 0.5, 1e15 + 1, 1e15 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lie::jsRound(c.x), c.js) << c.x;
    EXPECT_EQ(lie::mround(c.x), c.m) << c.x;
  }
  EXPECT_TRUE(std::isnan(lie::jsRound(kNaN)));
  EXPECT_EQ(lie::sign(kNaN), 0);
}

TEST(Lie, Hypotenuse) {
  EXPECT_EQ(lie::jsHypot(3, 4), 5);
  // An infinite argument gives +∞ even when the other is NaN. Otherwise a NaN argument gives NaN.
  EXPECT_EQ(lie::jsHypot(kNaN, kInf), kInf);
  EXPECT_EQ(lie::jsHypot(-kInf, kNaN), kInf);
  EXPECT_TRUE(std::isnan(lie::jsHypot(kNaN, 1)));
  EXPECT_EQ(lie::jsHypot(0, 0), 0);
  EXPECT_EQ(lie::jsHypotN({}), 0);
  // Scaled: no overflow or underflow at the ends of the range.
  EXPECT_NEAR(lie::jsHypot(1e300, 1e300) / 1e300, std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(lie::jsHypot(3e-310, 4e-310) / 5e-310, 1, 1e-12);
  // Compensated: many small terms after a large one are not lost.
  std::vector<double> v(1, 1.0);
  // Each square, 1e-18, is below half an ulp of 1 (about 1.1e-16), so adding them one by one to 1
  // drops them all. Together they sum to 1e-13, which moves the result by about 5e-14.
  v.insert(v.end(), 100000, 1e-9);
  const long double exact = std::sqrt(1.0L + 100000.0L * 1e-18L);
  EXPECT_NEAR(lie::jsHypotN(v), static_cast<double>(exact), 2e-16);
}

}  // namespace
