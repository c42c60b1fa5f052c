// Pose fits from point pairs against independent least-squares solves: a
// Householder QR of the weighted affine design, and a Jacobi eigen-solve of
// the weighted DLT normal matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "lie.h"

namespace {

using lie::Mat3;
using lie::Vec2;

// Feeds the non-finite point and weight cases in DegenerateInputFails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Parallel lists where index i of src, dst and w describes one pair; the fits receive them as
// separate vectors.
struct Pairs {
  std::vector<Vec2> src, dst;
  std::vector<double> w;
};

Vec2 mapped(const Mat3& H, const Vec2& p) { return lie::mapPt(H, p[0], p[1]); }

// Rotation by up to 1 rad, scale in about [0.74, 1.35] from exp(±0.3), each diagonal term nudged
// by up to ±0.1 so the map is not a pure similarity, and translation up to ±40; the bottom row
// stays 0 0 1.
Mat3 randomAffine(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  const double th = u(rng), c = std::cos(th), s = std::sin(th), k = std::exp(u(rng) * 0.3);
  return {k * c + 0.1 * u(rng), -k * s, 40 * u(rng), k * s, k * c + 0.1 * u(rng), 40 * u(rng), 0, 0, 1};
}

// Perspective terms of at most 4e-4 keep |H[6] x + H[7] y| at or below 0.16 over [0, 200]^2, so
// the third mapped coordinate stays within 1 ± 0.16.
Mat3 randomHomography(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  Mat3 H = randomAffine(rng);
  H[6] = 4e-4 * u(rng);
  H[7] = 4e-4 * u(rng);
  return H;
}

// Destinations are the exact image of each source plus Gaussian noise with standard deviation
// `noise` per coordinate; weights are uniform in [0.2, 3).
Pairs randomPairs(std::mt19937_64& rng, const Mat3& H, size_t n, double noise, double extent = 200) {
  std::uniform_real_distribution<double> u(0, extent), wd(0.2, 3);
  std::normal_distribution<double> e(0, 1);
  // The first four points near the corners keep small samples well spread.
  std::uniform_real_distribution<double> jit(0.05 * extent, 0.25 * extent);
  Pairs p;
  // Each point draws its two uniform coordinates even when the corner rule then replaces them, so
  // later draws stay in step.
  for (size_t i = 0; i < n; ++i) {
    Vec2 s = {u(rng), u(rng)};
    // With extent 200, point 0 lands in [10, 50]^2, point 1 has x in [150, 190] and y in [10, 50],
    // point 2 lies in [150, 190]^2, and point 3 has x in [10, 50] and y in [150, 190].
    if (i < 4) {
      s = {jit(rng), jit(rng)};
      if (i == 1 || i == 2) s[0] = extent - s[0];
      if (i >= 2) s[1] = extent - s[1];
    }
    Vec2 d = mapped(H, s);
    d[0] += noise * e(rng);
    d[1] += noise * e(rng);
    p.src.push_back(s);
    p.dst.push_back(d);
    p.w.push_back(wd(rng));
  }
  return p;
}

// Least squares min ||A x - b|| by Householder QR (A is m x n, row-major).
std::vector<double> lsqQR(std::vector<double> A, std::vector<double> b, size_t m, size_t n) {
  // Column k is reflected onto the diagonal, and the same reflection I - 2 v v^T / vv is applied
  // to b. Columns before k are already zero in rows k and below, so they are left alone.
  for (size_t k = 0; k < n; ++k) {
    double norm = 0;
    for (size_t i = k; i < m; ++i) norm += A[i * n + k] * A[i * n + k];
    norm = std::sqrt(norm);
    // Taking alpha with the sign opposite to the pivot keeps v[k] = A[k][k] - alpha free of
    // cancellation.
    const double alpha = A[k * n + k] > 0 ? -norm : norm;
    std::vector<double> v(m, 0);
    for (size_t i = k; i < m; ++i) v[i] = A[i * n + k];
    v[k] -= alpha;
    double vv = 0;
    for (size_t i = k; i < m; ++i) vv += v[i] * v[i];
    // vv is zero only when the column is zero from row k down, so there is nothing to reflect.
    if (vv == 0) continue;
    for (size_t j = k; j < n; ++j) {
      double d = 0;
      for (size_t i = k; i < m; ++i) d += v[i] * A[i * n + j];
      for (size_t i = k; i < m; ++i) A[i * n + j] -= 2 * d / vv * v[i];
    }
    double d = 0;
    for (size_t i = k; i < m; ++i) d += v[i] * b[i];
    for (size_t i = k; i < m; ++i) b[i] -= 2 * d / vv * v[i];
  }
  std::vector<double> x(n);
  // Back substitution on the upper triangle R in rows 0..n-1. The `i-- > 0` form counts down to 0
  // without unsigned wraparound, and rows n..m-1 of b hold only the residual, which is never read.
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t j = i + 1; j < n; ++j) s -= A[i * n + j] * x[j];
    x[i] = s / A[i * n + i];
  }
  return x;
}

// The unknowns are (a, b, tx, c, d, ty) in the row-major order of the returned matrix. Scaling
// both rows by sqrt(w) makes each squared residual count w times.
Mat3 refAffine(const Pairs& p, bool weighted) {
  std::vector<double> A, b;
  size_t m = 0;
  for (size_t i = 0; i < p.src.size(); ++i) {
    const double w = weighted ? p.w[i] : 1.0;
    // Skips weights of 0 or below, and NaN too, since comparisons with NaN are false.
    if (!(w > 0)) continue;
    const double s = std::sqrt(w), x = p.src[i][0], y = p.src[i][1];
    const double r1[6] = {s * x, s * y, s, 0, 0, 0}, r2[6] = {0, 0, 0, s * x, s * y, s};
    A.insert(A.end(), r1, r1 + 6);
    A.insert(A.end(), r2, r2 + 6);
    b.push_back(s * p.dst[i][0]);
    b.push_back(s * p.dst[i][1]);
    m += 2;
  }
  const std::vector<double> x = lsqQR(A, b, m, 6);
  return {x[0], x[1], x[2], x[3], x[4], x[5], 0, 0, 1};
}

// The unit vector minimising the weighted algebraic error: the eigenvector of
// the smallest eigenvalue of the DLT normal matrix, by cyclic Jacobi.
Mat3 refHomography(const Pairs& p, bool weighted) {
  // M accumulates w (r1 r1^T + r2 r2^T). It is symmetric and positive semidefinite, and r1·h is
  // zero when u times the third mapped coordinate equals the first.
  double M[9][9] = {};
  for (size_t i = 0; i < p.src.size(); ++i) {
    const double w = weighted ? p.w[i] : 1.0;
    if (!(w > 0)) continue;
    const double x = p.src[i][0], y = p.src[i][1], u = p.dst[i][0], v = p.dst[i][1];
    const double r1[9] = {-x, -y, -1, 0, 0, 0, u * x, u * y, u};
    const double r2[9] = {0, 0, 0, -x, -y, -1, v * x, v * y, v};
    for (int a = 0; a < 9; ++a)
      for (int c = 0; c < 9; ++c) M[a][c] += w * (r1[a] * r1[c] + r2[a] * r2[c]);
  }
  double V[9][9] = {};
  for (int i = 0; i < 9; ++i) V[i][i] = 1;
  // Each rotation forms J^T M J with angle phi = 0.5 atan2(2 M[p][q], M[q][q] - M[p][p]), which
  // makes the new M[p][q] zero. V collects the same rotations, so its columns become eigenvectors.
  for (int sweep = 0; sweep < 100; ++sweep) {
    for (int pI = 0; pI < 9; ++pI)
      for (int q = pI + 1; q < 9; ++q) {
        // Skips pairs already at zero. Once every off-diagonal entry is exactly zero, the
        // remaining sweeps of the fixed 100 do nothing.
        if (M[pI][q] == 0) continue;
        const double phi = 0.5 * std::atan2(2 * M[pI][q], M[q][q] - M[pI][pI]);
        const double c = std::cos(phi), s = std::sin(phi);
        for (int k = 0; k < 9; ++k) {
          const double a = M[k][pI], b = M[k][q];
          M[k][pI] = c * a - s * b;
          M[k][q] = s * a + c * b;
        }
        for (int k = 0; k < 9; ++k) {
          const double a = M[pI][k], b = M[q][k];
          M[pI][k] = c * a - s * b;
          M[q][k] = s * a + c * b;
        }
        for (int k = 0; k < 9; ++k) {
          const double a = V[k][pI], b = V[k][q];
          V[k][pI] = c * a - s * b;
          V[k][q] = s * a + c * b;
        }
      }
  }
  // After the sweeps the diagonal holds the eigenvalues, so the smallest one picks the column that
  // minimises the algebraic error.
  int best = 0;
  for (int i = 1; i < 9; ++i)
    if (M[i][i] < M[best][best]) best = i;
  Mat3 H;
  // Dividing by the last component sets H[8] to 1, the same scale the fit under test returns.
  for (int k = 0; k < 9; ++k) H[k] = V[k][best] / V[8][best];
  return H;
}

// Largest distance between the points that a and b map a grid over
// [lo, hi]^2 to.
double mapDiff(const Mat3& a, const Mat3& b, double lo = 0, double hi = 200) {
  // Samples a 5 x 5 grid. With the default range the points sit at 0, 50, 100, 150 and 200 on each
  // axis, so the difference is in destination units rather than in matrix entries.
  double m = 0;
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 4; ++j) {
      const Vec2 p = {lo + (hi - lo) * i / 4, lo + (hi - lo) * j / 4};
      const Vec2 qa = mapped(a, p), qb = mapped(b, p);
      m = std::max(m, std::hypot(qa[0] - qb[0], qa[1] - qb[1]));
    }
  return m;
}

TEST(LieFit, AffineRecoversExactPoses) {
  std::mt19937_64 rng(21);
  // Starts at 3 pairs, the fewest that fix the six affine unknowns at two equations per pair. With
  // zero noise, any positive weighting must give the exact pose as well.
  for (size_t n : {3u, 4u, 10u, 200u}) {
    for (int t = 0; t < 5; ++t) {
      const Mat3 A = randomAffine(rng);
      const Pairs p = randomPairs(rng, A, n, 0);
      const auto fit = lie::HAffineFromPts(p.src, p.dst);
      ASSERT_TRUE(fit.has_value()) << n;
      EXPECT_LT(mapDiff(*fit, A), 1e-9) << n;
      const auto wfit = lie::HAffineFromPts(p.src, p.dst, p.w);
      ASSERT_TRUE(wfit.has_value()) << n;
      EXPECT_LT(mapDiff(*wfit, A), 1e-9) << n;
    }
  }
}

TEST(LieFit, AffineMatchesWeightedLeastSquares) {
  std::mt19937_64 rng(22);
  for (int t = 0; t < 10; ++t) {
    const Pairs p = randomPairs(rng, randomAffine(rng), 30, 2.0);
    const auto plain = lie::HAffineFromPts(p.src, p.dst);
    const auto weighted = lie::HAffineFromPts(p.src, p.dst, p.w);
    ASSERT_TRUE(plain && weighted);
    EXPECT_LT(mapDiff(*plain, refAffine(p, false)), 1e-10);
    EXPECT_LT(mapDiff(*weighted, refAffine(p, true)), 1e-10);
    // Unweighted and weighted results must differ, so a fit that ignored w could not pass both
    // reference checks.
    EXPECT_GT(mapDiff(*plain, *weighted), 1e-6);  // the weights do matter
  }
}

TEST(LieFit, HomographyRecoversExactPoses) {
  std::mt19937_64 rng(23);
  // Starts at 4 pairs, the fewest that fix a homography's eight degrees of freedom.
  for (size_t n : {4u, 5u, 12u, 200u}) {
    for (int t = 0; t < 5; ++t) {
      const Mat3 H = randomHomography(rng);
      const Pairs p = randomPairs(rng, H, n, 0);
      const auto fit = lie::HHomographyFromPts(p.src, p.dst);
      ASSERT_TRUE(fit.has_value()) << n;
      EXPECT_LT(mapDiff(*fit, H), 1e-8) << n;
      EXPECT_EQ((*fit)[8], 1);
      const auto wfit = lie::HHomographyFromPts(p.src, p.dst, p.w);
      ASSERT_TRUE(wfit.has_value()) << n;
      EXPECT_LT(mapDiff(*wfit, H), 1e-8) << n;
    }
  }
}

TEST(LieFit, HomographyMatchesWeightedAlgebraicMinimiser) {
  std::mt19937_64 rng(24);
  for (int t = 0; t < 10; ++t) {
    // Unit-scale coordinates, where the algebraic error is well conditioned.
    Pairs p = randomPairs(rng, randomHomography(rng), 25, 1.5);
    // Maps [0, 200] onto [-1, 1] through q / 100 - 1; the noise of 1.5 becomes 0.015.
    for (auto* pts : {&p.src, &p.dst})
      for (Vec2& q : *pts) q = {q[0] / 100 - 1, q[1] / 100 - 1};
    const auto plain = lie::HHomographyFromPts(p.src, p.dst);
    const auto weighted = lie::HHomographyFromPts(p.src, p.dst, p.w);
    ASSERT_TRUE(plain && weighted);
    EXPECT_LT(mapDiff(*plain, refHomography(p, false), -1, 1), 1e-8);
    EXPECT_LT(mapDiff(*weighted, refHomography(p, true), -1, 1), 1e-8);
    EXPECT_GT(mapDiff(*plain, *weighted, -1, 1), 1e-6);
  }
}

// Weights act as multiplicities, a common factor changes nothing, and pairs
// with weight 0 or below take no part.
TEST(LieFit, WeightsAreHonoured) {
  std::mt19937_64 rng(25);
  const Mat3 H = randomHomography(rng);
  Pairs p = randomPairs(rng, H, 12, 0.02, 2.0);
  Pairs dup = p;
  std::vector<double> mult(p.src.size());
  for (size_t i = 0; i < p.src.size(); ++i) {
    // Gives multiplicities 1, 2, 3, 1, 2, 3, and so on. The loop below adds mult[i] - 1 extra
    // copies of pair i to dup.
    mult[i] = double(1 + i % 3);
    for (int k = 1; k < int(mult[i]); ++k) {
      dup.src.push_back(p.src[i]);
      dup.dst.push_back(p.dst[i]);
    }
  }
  std::vector<double> scaled = mult;
  for (double& v : scaled) v *= 7.5;
  // Outliers switched off by zero and negative weights.
  Pairs out = p;
  std::vector<double> wout(p.src.size(), 1.0);
  for (int k = 0; k < 4; ++k) {
    // Four far-off pairs with weights 0, -2, 0, -2. Every original pair keeps weight 1, so the
    // result must equal the unweighted fit of p.
    out.src.push_back({0.1 * k, 0.3});
    out.dst.push_back({5.0 + k, -4.0});
    wout.push_back(k % 2 == 0 ? 0.0 : -2.0);
  }

  const auto aMult = lie::HAffineFromPts(p.src, p.dst, mult);
  const auto aDup = lie::HAffineFromPts(dup.src, dup.dst);
  const auto aScaled = lie::HAffineFromPts(p.src, p.dst, scaled);
  ASSERT_TRUE(aMult && aDup && aScaled);
  EXPECT_LT(mapDiff(*aMult, *aDup, 0, 2), 1e-12);
  EXPECT_LT(mapDiff(*aScaled, *aDup, 0, 2), 1e-12);
  const auto aOut = lie::HAffineFromPts(out.src, out.dst, wout);
  const auto aPlain = lie::HAffineFromPts(p.src, p.dst);
  ASSERT_TRUE(aOut && aPlain);
  EXPECT_LT(mapDiff(*aOut, *aPlain, 0, 2), 1e-12);

  const auto hMult = lie::HHomographyFromPts(p.src, p.dst, mult);
  const auto hDup = lie::HHomographyFromPts(dup.src, dup.dst);
  const auto hScaled = lie::HHomographyFromPts(p.src, p.dst, scaled);
  ASSERT_TRUE(hMult && hDup && hScaled);
  EXPECT_LT(mapDiff(*hMult, *hDup, 0, 2), 1e-8);
  EXPECT_LT(mapDiff(*hScaled, *hDup, 0, 2), 1e-8);  // the fixed ridge
  const auto hOut = lie::HHomographyFromPts(out.src, out.dst, wout);
  const auto hPlain = lie::HHomographyFromPts(p.src, p.dst);
  ASSERT_TRUE(hOut && hPlain);
  EXPECT_LT(mapDiff(*hOut, *hPlain, 0, 2), 1e-8);
}

// Input that determines no pose is reported as a failed fit.
TEST(LieFit, DegenerateInputFails) {
  // sqd is the exact affine image x * 1.1 + 1, y * 1.1 + 2; for example, (5, 3) maps to (6.5,
  // 5.3).
  const std::vector<Vec2> sq = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 3}};
  const std::vector<Vec2> sqd = {{1, 2}, {12, 2}, {12, 13}, {1, 13}, {6.5, 5.3}};
  const std::vector<Vec2> line = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 7}};
  const std::vector<Vec2> same = {{4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}};
  // Three of four collinear on the source side only: no proper homography.
  const std::vector<Vec2> three = {{0, 0}, {5, 0}, {10, 0}, {3, 8}};
  const std::vector<Vec2> threeD = {{0, 0}, {5, 1}, {10, 0}, {3, 8}};
  // Both helpers copy: cut keeps the first n entries, and `with` replaces entry i.
  auto cut = [](const std::vector<Vec2>& v, size_t n) { return std::vector<Vec2>(v.begin(), v.begin() + n); };
  auto with = [](std::vector<Vec2> v, size_t i, Vec2 p) {
    v[i] = p;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<Vec2> src, dst;
    std::vector<double> w;
    bool affineFails, homographyFails;
  };
  // An empty weight list is what each case with no weights passes. "two usable of four" shows that
  // a negative weight, like zero, removes its pair.
  const Case cases[] = {
      {"no pairs", {}, {}, {}, true, true},
      {"two pairs", cut(sq, 2), cut(sqd, 2), {}, true, true},
      {"three pairs", cut(sq, 3), cut(sqd, 3), {}, false, true},
      {"three usable of four", cut(sq, 4), cut(sqd, 4), {1, 1, 0, 1}, false, true},
      {"two usable of four", cut(sq, 4), cut(sqd, 4), {1, -1, 0, 1}, true, true},
      {"collinear source", line, sqd, {}, true, true},
      {"collinear destination", sq, line, {}, true, true},
      {"coincident source", same, sqd, {}, true, true},
      {"coincident destination", sq, same, {}, true, true},
      {"three of four collinear", three, threeD, {}, false, true},
      {"NaN source", with(sq, 2, {kNaN, 1}), sqd, {}, true, true},
      {"infinite destination", sq, with(sqd, 1, {1, kInf}), {}, true, true},
      {"NaN weight", sq, sqd, {1, 1, kNaN, 1, 1}, true, true},
      {"infinite weight", sq, sqd, {1, kInf, 1, 1, 1}, true, true},
      {"destination list too short", sq, cut(sqd, 4), {}, true, true},
      {"weight list too short", sq, sqd, {1, 1, 1}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!lie::HAffineFromPts(c.src, c.dst, c.w).has_value(), c.affineFails) << c.name;
    EXPECT_EQ(!lie::HHomographyFromPts(c.src, c.dst, c.w).has_value(), c.homographyFails) << c.name;
  }
  // A non-finite point whose pair has weight 0 takes no part.
  const std::vector<double> skip = {1, 1, 0, 1, 1};
  EXPECT_TRUE(lie::HAffineFromPts(with(sq, 2, {kNaN, 1}), sqd, skip).has_value());
  EXPECT_TRUE(lie::HHomographyFromPts(with(sq, 2, {kNaN, 1}), sqd, skip).has_value());
}

// Thin but proper configurations are still fitted.
TEST(LieFit, ThinConfigurationsStillFit) {
  std::mt19937_64 rng(26);
  const Mat3 A = randomAffine(rng);
  const Mat3 H = randomHomography(rng);
  for (double thickness : {1.0, 0.1, 0.01}) {
    std::vector<Vec2> src;
    // (5i) % 3 runs 0, 2, 1, 0, 2, 1, 0, 2, so the y offsets are 0, 2t and t around 50 while x
    // runs from 10 to 220. At t = 0.01 the points spread only 0.02 off a line.
    for (int i = 0; i < 8; ++i) src.push_back({10.0 + 30 * i, 50 + thickness * ((i * 5) % 3)});
    std::vector<Vec2> da, dh;
    for (const Vec2& s : src) {
      da.push_back(mapped(A, s));
      dh.push_back(mapped(H, s));
    }
    const auto fa = lie::HAffineFromPts(src, da);
    ASSERT_TRUE(fa.has_value()) << thickness;
    // The tolerance grows as the spread shrinks: 1e-6, 1e-5 and 1e-4 for thickness 1, 0.1 and
    // 0.01.
    EXPECT_LT(mapDiff(*fa, A), 1e-6 / thickness) << thickness;
    EXPECT_TRUE(lie::HHomographyFromPts(src, dh).has_value()) << thickness;
  }
}

}  // namespace
