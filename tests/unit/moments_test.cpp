// SMI scores from moment sums against a direct two-pass recomputation from
// the sample pairs, the gradient coefficients against finite differences,
// and the calibrated score against its null distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "linalg.h"
#include "moments.h"
#include "unit/moment_samples.h"

namespace {

using moments::Stats;
using moments::Sums;
using samples::Sample;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using M4 = linalg::Mat4;
using linalg::mul;
using linalg::transpose;

// Inverse by Gauss-Jordan elimination with partial pivoting.
M4 inverse(M4 A) {
  M4 X{};
  for (int i = 0; i < 4; ++i) X[5 * i] = 1;
  for (int k = 0; k < 4; ++k) {
    int pr = k;
    for (int r = k + 1; r < 4; ++r)
      if (std::fabs(A[4 * r + k]) > std::fabs(A[4 * pr + k])) pr = r;
    for (int c = 0; c < 4; ++c) {
      std::swap(A[4 * k + c], A[4 * pr + c]);
      std::swap(X[4 * k + c], X[4 * pr + c]);
    }
    const double p = A[5 * k];
    for (int c = 0; c < 4; ++c) {
      A[4 * k + c] /= p;
      X[4 * k + c] /= p;
    }
    for (int r = 0; r < 4; ++r) {
      if (r == k) continue;
      const double f = A[4 * r + k];
      for (int c = 0; c < 4; ++c) {
        A[4 * r + c] -= f * A[4 * k + c];
        X[4 * r + c] -= f * X[4 * k + c];
      }
    }
  }
  return X;
}

// Weighted means and covariances by two passes over the samples.
struct Direct {
  double n = 0;
  std::array<double, 4> ma{}, mb{};
  M4 C{}, GA{}, GB{};
};

Direct direct(const std::vector<Sample>& v) {
  Direct d;
  for (const Sample& p : v) {
    d.n += p.w;
    for (int i = 0; i < 4; ++i) {
      d.ma[i] += p.w * p.a[i];
      d.mb[i] += p.w * p.b[i];
    }
  }
  for (int i = 0; i < 4; ++i) {
    d.ma[i] /= d.n;
    d.mb[i] /= d.n;
  }
  for (const Sample& p : v)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        d.C[4 * i + j] += p.w * (p.a[i] - d.ma[i]) * (p.b[j] - d.mb[j]) / d.n;
        d.GA[4 * i + j] += p.w * (p.a[i] - d.ma[i]) * (p.a[j] - d.ma[j]) / d.n;
        d.GB[4 * i + j] += p.w * (p.b[i] - d.mb[i]) * (p.b[j] - d.mb[j]) / d.n;
      }
  return d;
}

M4 ridged(M4 G, double ridge) {
  const double r = ridge * std::max((G[0] + G[5] + G[10] + G[15]) / 4, 1e-12);
  for (int i = 0; i < 4; ++i) G[5 * i] += r;
  return G;
}

// n ||C||^2, or n tr(C^T GA^-1 C GB^-1) = n ||L_A^-1 C L_B^-T||^2.
double directScore(const Direct& d, bool exact) {
  if (!exact) {
    double s = 0;
    for (double c : d.C) s += c * c;
    return d.n * s;
  }
  const M4 P = mul(mul(mul(transpose(d.C), inverse(ridged(d.GA, 1e-4))), d.C), inverse(ridged(d.GB, 1e-4)));
  return d.n * (P[0] + P[5] + P[10] + P[15]);
}

// Four moving features and four fixed ones; fixed feature j follows moving
// feature j with correlation rho[j], through a nonlinearity when bent.
std::vector<Sample> correlated(std::mt19937_64& rng, size_t N, const double rho[4], bool bent, bool weighted) {
  std::normal_distribution<double> g(0, 1);
  std::uniform_real_distribution<double> wd(0.5, 1.5);
  std::vector<Sample> v(N);
  for (Sample& p : v) {
    p.w = weighted ? wd(rng) : 1.0;
    for (int j = 0; j < 4; ++j) {
      const double x = g(rng), e = g(rng);
      p.a[j] = bent ? x + 0.3 * x * x : x;
      p.b[j] = rho[j] * x + std::sqrt(1 - rho[j] * rho[j]) * e + (bent ? 0.5 : 0.0);
    }
  }
  return v;
}

bool allCoefsZero(const Stats& st) {
  for (float c : st.coef)
    if (c != 0) return false;
  return true;
}

TEST(Moments, ScoresMatchDirectRecomputation) {
  std::mt19937_64 rng(31);
  const double rho[4] = {0.8, 0.5, 0.3, 0.0};
  struct Case {
    bool bent, weighted;
  };
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    const std::vector<Sample> v = correlated(rng, 20000, rho, c.bent, c.weighted);
    const Sums s = samples::sumsOf(v);
    const Direct d = direct(v);
    for (bool exact : {false, true}) {
      const Stats st = moments::scoreFromMoments(s, exact, 1e-4);
      const double ref = directScore(d, exact);
      EXPECT_NEAR(st.score, ref, 1e-9 * ref) << "exact " << exact << " bent " << c.bent;
      EXPECT_DOUBLE_EQ(st.n, d.n);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(st.coef[36 + i], d.ma[i], 1e-6 * (1 + std::fabs(d.ma[i])));
        EXPECT_NEAR(st.coef[16 + i], d.mb[i], 1e-6 * (1 + std::fabs(d.mb[i])));
      }
      // W is C (global) or GA^-1 C GB^-1 (exact); Q is C C^T or M-hat.
      const M4 W = exact ? mul(mul(inverse(ridged(d.GA, 1e-4)), d.C), inverse(ridged(d.GB, 1e-4))) : d.C;
      const M4 CCt = mul(d.C, transpose(d.C));
      for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(st.coef[k], W[k], 1e-6 * (1 + std::fabs(W[k])));
        if (exact) {
          EXPECT_EQ(st.coef[85 + k], st.coef[20 + k]);
        } else {
          EXPECT_NEAR(st.coef[85 + k], CCt[k], 1e-6 * (1 + std::fabs(CCt[k])));
          EXPECT_EQ(st.coef[20 + k], 0);
        }
      }
      EXPECT_EQ(st.coef[101], 0);
    }
    // With Gaussian features the exact score per sample tends to the sum of
    // the squared correlations.
    if (!c.bent) {
      EXPECT_NEAR(moments::scoreFromMoments(s, true, 1e-4).score / d.n, 0.98, 0.03);
    }
  }
}

TEST(Moments, UndefinedScores) {
  std::mt19937_64 rng(32);
  const double rho[4] = {0.5, 0.5, 0.5, 0.5};
  const Sums good = samples::sumsOf(correlated(rng, 100, rho, false, false));
  struct Case {
    const char* name;
    double n;          // replaces s0 unless NaN-free case below
    double varA0;      // replaces sum a0 a0 (exact score only)
    bool exactOnly;
  };
  const Case cases[] = {
      {"n = 11.9", 11.9, -1, false},
      {"n = NaN", kNaN, -1, false},
      {"n = 0", 0, -1, false},
      {"negative variance", 100, -50, true},
      {"NaN variance", 100, kNaN, true},
  };
  for (const Case& c : cases) {
    Sums s = good;
    if (c.n != 100) {
      const double f = c.n / s[0];
      for (double& v : s) v *= std::isnan(f) ? 1 : f;
      s[0] = c.n;
    }
    if (c.varA0 != -1) s[25] = c.varA0;
    for (bool exact : {false, true}) {
      if (c.exactOnly && !exact) continue;
      const Stats st = moments::scoreFromMoments(s, exact, 1e-4);
      EXPECT_EQ(st.score, 0) << c.name;
      if (std::isnan(c.n))
        EXPECT_TRUE(std::isnan(st.n)) << c.name;
      else
        EXPECT_EQ(st.n, c.n) << c.name;
      EXPECT_TRUE(allCoefsZero(st)) << c.name;
    }
  }
}

TEST(Moments, IndependentAndConstantFeatures) {
  // Every combination of two levels per feature: C is exactly 0.
  std::vector<Sample> v;
  for (int m = 0; m < 256; ++m) {
    Sample p;
    for (int i = 0; i < 4; ++i) {
      p.a[i] = (m >> i) & 1 ? 1.5 : -0.5 + i;
      p.b[i] = (m >> (4 + i)) & 1 ? 2.0 : -1.0 - i;
    }
    v.push_back(p);
  }
  for (bool exact : {false, true}) {
    const Stats st = moments::scoreFromMoments(samples::sumsOf(v), exact, 1e-4);
    EXPECT_EQ(st.score, 0);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(st.coef[k], 0);
    for (int k = 9; k < 25; ++k) EXPECT_EQ(st.coef[40 + k], 0);
    EXPECT_EQ(st.coef[40], 0);
  }
  // A constant fixed side: no correlation, and the ridge keeps the exact
  // score's whitening defined.
  std::mt19937_64 rng(33);
  std::normal_distribution<double> g(0, 1);
  std::vector<Sample> c(500);
  for (Sample& p : c) {
    for (double& a : p.a) a = g(rng);
    p.b = {0.5, 0.5, 0.5, 0.5};
  }
  const Sums sc = samples::sumsOf(c);
  EXPECT_NEAR(moments::scoreFromMoments(sc, false, 1e-4).score, 0, 1e-20);
  const Stats ex = moments::scoreFromMoments(sc, true, 1e-4);
  EXPECT_TRUE(std::isfinite(ex.score));
  EXPECT_NEAR(ex.score, 0, 1e-6);
}

// Identical feature sets: the exact score per sample is the sum of
// (lambda / (lambda + r))^2 over the covariance's eigenvalues, i.e.
// tr((G (G + rI)^-1)^2), below 4.
TEST(Moments, IdenticalSidesSaturateBelowFour) {
  std::mt19937_64 rng(34);
  std::normal_distribution<double> g(0, 1);
  std::vector<Sample> v(3000);
  for (Sample& p : v) {
    const double x = g(rng), y = g(rng);
    p.a = {x, y, x + 0.5 * y, 0.01 * g(rng)};
    p.b = p.a;
  }
  const Direct d = direct(v);
  const M4 P = mul(d.GA, inverse(ridged(d.GA, 1e-4)));
  const M4 P2 = mul(P, P);
  const double ref = P2[0] + P2[5] + P2[10] + P2[15];
  const Stats st = moments::scoreFromMoments(samples::sumsOf(v), true, 1e-4);
  EXPECT_NEAR(st.score / st.n, ref, 1e-9);
  // Two unit-variance directions count nearly 1 each, the exact combination
  // 0, and the feature of variance 1e-4 is damped by the ridge to about 0.3.
  EXPECT_GT(st.score / st.n, 2.2);
  EXPECT_LT(st.score / st.n, 2.4);
}

TEST(Moments, ScoreIsHomogeneousAndSumsItsGradient) {
  std::mt19937_64 rng(35);
  const double rho[4] = {0.7, -0.4, 0.2, 0.1};
  const Sums s = samples::sumsOf(correlated(rng, 2000, rho, true, true));
  for (bool exact : {false, true}) {
    const Stats a = moments::scoreFromMoments(s, exact, 1e-4);
    Sums t = s;
    for (double& v : t) v *= 3.7;
    const Stats b = moments::scoreFromMoments(t, exact, 1e-4);
    EXPECT_NEAR(b.score, 3.7 * a.score, 1e-12 * b.score);
    for (size_t k = 0; k < moments::kCoefs; ++k)
      EXPECT_NEAR(b.coef[k], a.coef[k], 1e-5 * (1 + std::fabs(a.coef[k]))) << k;
    double dot = 0, mag = 0;
    for (int k = 0; k < 45; ++k) {
      dot += double(a.coef[40 + k]) * s[k];
      mag += std::fabs(double(a.coef[40 + k]) * s[k]);
    }
    EXPECT_NEAR(dot, a.score, 1e-6 * mag);
  }
}

// g_k is the derivative of the score by sum k.
TEST(Moments, GradientCoefficientsMatchFiniteDifferences) {
  std::mt19937_64 rng(36);
  const double rho[4] = {0.6, 0.3, -0.5, 0.2};
  const Sums s = samples::sumsOf(correlated(rng, 1500, rho, true, true));
  for (bool exact : {false, true}) {
    const Stats st = moments::scoreFromMoments(s, exact, 1e-4);
    for (int k = 0; k < 45; ++k) {
      const double h = 1e-6 * std::max(std::fabs(s[k]), 1.0);
      Sums up = s, dn = s;
      up[k] += h;
      dn[k] -= h;
      const double fd = (moments::scoreFromMoments(up, exact, 1e-4).score -
                         moments::scoreFromMoments(dn, exact, 1e-4).score) /
                        (2 * h);
      EXPECT_NEAR(st.coef[40 + k], fd, 1e-5 * (1 + std::fabs(fd))) << "exact " << exact << " sum " << k;
    }
  }
}

// What the coefficients mean to the gradient passes: the change of the score
// by one sample's weight and by its moving features.
TEST(Moments, CoefficientsPredictPerSampleChanges) {
  std::mt19937_64 rng(37);
  const double rho[4] = {0.6, 0.3, -0.5, 0.2};
  std::vector<Sample> v = correlated(rng, 400, rho, true, true);
  const Sums s = samples::sumsOf(v);
  const std::array<double, 4> da = {0.3, -0.7, 0.5, 0.4};
  for (bool exact : {false, true}) {
    const Stats st = moments::scoreFromMoments(s, exact, 1e-4);
    for (size_t idx : {0u, 17u, 255u}) {
      const Sample p = v[idx];
      const double eps = 1e-5;
      Sample up = p, dn = p;
      for (int i = 0; i < 4; ++i) {
        up.a[i] += eps * da[i];
        dn.a[i] -= eps * da[i];
      }
      auto scoreWith = [&](const Sample& q) {
        Sums t = s;
        const Sums old = samples::sumsOf({p}), now = samples::sumsOf({q});
        for (int k = 0; k < 45; ++k) t[k] += now[k] - old[k];
        return moments::scoreFromMoments(t, exact, 1e-4).score;
      };
      const double fd = (scoreWith(up) - scoreWith(dn)) / (2 * eps);
      EXPECT_NEAR(samples::featureRule(st, p, da), fd, 1e-4 * (1 + std::fabs(fd))) << exact << " " << idx;
      Sample wu = p, wd = p;
      wu.w += 1e-4;
      wd.w -= 1e-4;
      const double fw = (scoreWith(wu) - scoreWith(wd)) / 2e-4;
      EXPECT_NEAR(samples::perWeight(samples::gradOf(st), p), fw, 1e-4 * (1 + std::fabs(fw))) << exact << " " << idx;
    }
  }
}

TEST(Moments, SumPartWidensBeforeAdding) {
  // Three partial rows of 45 with stride 45: in f32 the two ones would be lost.
  std::vector<float> parts(3 * 45, 0.0f);
  parts[0] = 16777216.0f;
  parts[45] = 1.0f;
  parts[90] = 1.0f;
  for (int k = 1; k < 45; ++k)
    for (int p = 0; p < 3; ++p) parts[p * 45 + k] = 0.25f * k + p;
  const Sums s = moments::sumPart(parts.data(), 3, 45);
  EXPECT_EQ(s[0], 16777218.0);
  for (int k = 1; k < 45; ++k) EXPECT_EQ(s[k], 0.75 * k + 3) << k;
}

TEST(Moments, CalibratedScoreEdges) {
  EXPECT_EQ(moments::calibrated(2.0, 10, 1), 0);    // n_eff = 10
  EXPECT_EQ(moments::calibrated(2.0, 40, 4), 0);    // n_eff = 10
  EXPECT_GT(moments::calibrated(2.0, 40, 0.5), 0);  // area below 1 counts as 1
  EXPECT_EQ(moments::calibrated(0.0, 500, 1), 0);   // F = 0
  EXPECT_EQ(moments::calibrated(kNaN, 500, 1), 0);
  EXPECT_EQ(moments::calibrated(5.0, 500, 1), moments::calibrated(4 - 1e-4, 500, 1));  // V capped
  double prev = 0;
  for (double V : {0.1, 0.2, 0.4, 0.8, 1.6, 3.2}) {
    const double z = moments::calibrated(V, 300, 2);
    EXPECT_GE(z, prev) << V;
    prev = z;
  }
}

// Under independence the Wilson-Hilferty z of Pillai's F is close to a
// standard normal: about half the cells score 0 and the mean of max(z, 0) is
// near 1/sqrt(2 pi).
TEST(Moments, CalibratedScoreIsStandardUnderIndependence) {
  std::mt19937_64 rng(38);
  std::normal_distribution<double> g(0, 1);
  const int trials = 3000, n = 200;
  int zeros = 0;
  double sum = 0;
  for (int t = 0; t < trials; ++t) {
    std::vector<Sample> v(n);
    for (Sample& p : v)
      for (int i = 0; i < 4; ++i) {
        p.a[i] = g(rng);
        p.b[i] = g(rng);
      }
    const Stats st = moments::scoreFromMoments(samples::sumsOf(v), true, 1e-4);
    const double z = moments::calibrated(st.score / st.n, st.n, 1);
    zeros += z == 0;
    sum += z;
  }
  EXPECT_NEAR(double(zeros) / trials, 0.5, 0.05);
  EXPECT_NEAR(sum / trials, 1 / std::sqrt(2 * M_PI), 0.05);
}

}  // namespace
