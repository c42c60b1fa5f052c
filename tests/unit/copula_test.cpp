// Copula scores (E4 and lambda-max) against closed forms for Gaussian pairs
// and direct recomputations from the sample pairs, their coefficients
// against finite differences, and the WGSL twin against the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "gpu/native.h"
#include "linalg.h"
#include "moments.h"
#include "shaders.h"
#include "unit/moment_samples.h"

namespace {

using moments::Family;
using moments::Stats;
using moments::Sums;
using samples::Sample;

using M3 = linalg::Mat3;
using linalg::mul;
using linalg::transpose;

// Gaussian pairs with correlation rho, as normal-score power features.
std::vector<Sample> gaussianPairs(std::mt19937_64& rng, size_t N, double rho) {
  std::normal_distribution<double> g(0, 1);
  std::vector<Sample> v;
  v.reserve(N);
  for (size_t i = 0; i < N; ++i) {
    const double x = g(rng), e = g(rng);
    v.push_back(samples::powers(x, rho * x + std::sqrt(1 - rho * rho) * e));
  }
  return v;
}

// A skewed, heavy-tailed and nonlinearly dependent pair.
std::vector<Sample> bentPairs(std::mt19937_64& rng, size_t N) {
  std::normal_distribution<double> g(0, 1);
  std::uniform_real_distribution<double> wd(0.5, 1.5);
  std::vector<Sample> v;
  for (size_t i = 0; i < N; ++i) {
    const double a = g(rng), h = g(rng);
    const double x = a + 0.3 * a * a;
    const double y = 0.5 * x + 0.6 * h + 0.15 * h * h * h + 0.2 * a * a;
    v.push_back(samples::powers(x, y, wd(rng)));
  }
  return v;
}

// E4 from the samples: standardise, whiten y against x, take the cumulants
// of the whitened pair directly, and apply the negentropy polynomials.
double directE4(const std::vector<Sample>& v) {
  double n = 0, mx = 0, my = 0;
  for (const Sample& p : v) {
    n += p.w;
    mx += p.w * p.a[0];
    my += p.w * p.b[0];
  }
  mx /= n;
  my /= n;
  double vx = 0, vy = 0, cxy = 0;
  for (const Sample& p : v) {
    vx += p.w * (p.a[0] - mx) * (p.a[0] - mx) / n;
    vy += p.w * (p.b[0] - my) * (p.b[0] - my) / n;
    cxy += p.w * (p.a[0] - mx) * (p.b[0] - my) / n;
  }
  const double rho = cxy / std::sqrt(vx * vy), d = std::sqrt(1 - rho * rho);
  double m[5][5] = {}, ty3 = 0, ty4 = 0;  // m[p][q] = E[u^p v^q]
  for (const Sample& p : v) {
    const double u = (p.a[0] - mx) / std::sqrt(vx), t = (p.b[0] - my) / std::sqrt(vy);
    const double w = (t - rho * u) / d;
    for (int a = 0; a <= 4; ++a)
      for (int b = 0; a + b <= 4; ++b) m[a][b] += p.w * std::pow(u, a) * std::pow(w, b) / n;
    ty3 += p.w * t * t * t / n;
    ty4 += p.w * t * t * t * t / n;
  }
  // (u, w) has zero means, unit variances and no correlation.
  const double w30 = m[3][0], w21 = m[2][1], w12 = m[1][2], w03 = m[0][3];
  const double w40 = m[4][0] - 3, w31 = m[3][1], w22 = m[2][2] - 1, w13 = m[1][3], w04 = m[0][4] - 3;
  return -0.5 * std::log(1 - rho * rho) + moments::jointNegentropy(w30, w21, w12, w03, w40, w31, w22, w13, w04) -
         moments::marginalNegentropy(w30, w40) - moments::marginalNegentropy(ty3, ty4 - 3);
}

// Ridged covariances of [z, z^2, z^3] per side and their cross-covariance,
// by two passes over the samples.
struct Cov3 {
  M3 GA{}, GB{}, Cr{};
};

Cov3 cov3(const std::vector<Sample>& v, double ridge) {
  double n = 0, ma[3] = {}, mb[3] = {};
  for (const Sample& p : v) {
    n += p.w;
    for (int i = 0; i < 3; ++i) {
      ma[i] += p.w * p.a[i];
      mb[i] += p.w * p.b[i];
    }
  }
  for (int i = 0; i < 3; ++i) {
    ma[i] /= n;
    mb[i] /= n;
  }
  Cov3 c;
  for (const Sample& p : v)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        c.GA[3 * i + j] += p.w * (p.a[i] - ma[i]) * (p.a[j] - ma[j]) / n;
        c.GB[3 * i + j] += p.w * (p.b[i] - mb[i]) * (p.b[j] - mb[j]) / n;
        c.Cr[3 * i + j] += p.w * (p.a[i] - ma[i]) * (p.b[j] - mb[j]) / n;
      }
  for (int i = 0; i < 3; ++i) {
    c.GA[4 * i] *= 1 + ridge;
    c.GB[4 * i] *= 1 + ridge;
  }
  return c;
}

M3 inv3(const M3& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
          (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

// K = GA^-1 Cr GB^-1 Cr^T; its largest eigenvalue is lambda^2.
M3 canonicalK(const Cov3& c) { return mul(mul(mul(inv3(c.GA), c.Cr), inv3(c.GB)), transpose(c.Cr)); }

// Largest eigenvalue of K by power iteration (K is similar to a symmetric
// positive semi-definite matrix).
double topEigPower(const M3& K) {
  double u[3] = {1, 0.5, 0.25}, lam = 0;
  for (int it = 0; it < 2000; ++it) {
    double v[3] = {};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) v[i] += K[3 * i + j] * u[j];
    lam = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i) u[i] = v[i] / lam;
  }
  return lam;
}

TEST(Copula, GaussianPairsGiveTheClosedForm) {
  std::mt19937_64 rng(41);
  for (double rho : {0.0, 0.3, 0.6, 0.9}) {
    const Sums s = samples::sumsOf(gaussianPairs(rng, 200000, rho));
    const double I0 = -0.5 * std::log(1 - rho * rho);
    EXPECT_NEAR(moments::e4FromSums(s), I0, 0.005 + 0.02 * I0) << rho;
    EXPECT_NEAR(moments::lmaxFromSums(s, 1e-4), I0, 0.005 + 0.02 * I0) << rho;
    EXPECT_NEAR(moments::copulaScore(s, Family::lmax), s[0] * moments::lmaxFromSums(s, 1e-4), 1e-9 * s[0]);
    EXPECT_NEAR(moments::copulaScore(s, Family::e4), s[0] * moments::e4FromSums(s), 1e-9 * s[0]);
  }
}

TEST(Copula, E4MatchesDirectCumulants) {
  std::mt19937_64 rng(42);
  const std::vector<Sample> v = bentPairs(rng, 20000);
  const double ref = directE4(v);
  EXPECT_GT(ref, 0.1);
  EXPECT_NEAR(moments::e4FromSums(samples::sumsOf(v)), ref, 1e-8 * ref);
}

// The negentropy of a whitened pair does not depend on the orientation of its
// axes: rotating the cumulant tensors leaves the joint polynomial unchanged,
// and independent axes give the sum of the marginal terms.
TEST(Copula, JointNegentropyIsRotationInvariant) {
  std::mt19937_64 rng(43);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int t = 0; t < 20; ++t) {
    double T3[2][2][2], T4[2][2][2][2];
    const double k3[4] = {u(rng), u(rng), u(rng), u(rng)};          // w30 w21 w12 w03
    const double k4[5] = {u(rng), u(rng), u(rng), u(rng), u(rng)};  // w40 w31 w22 w13 w04
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 2; ++c) {
          T3[a][b][c] = k3[a + b + c];
          for (int d = 0; d < 2; ++d) T4[a][b][c][d] = k4[a + b + c + d];
        }
    const double th = u(rng) * 3, R[2][2] = {{std::cos(th), -std::sin(th)}, {std::sin(th), std::cos(th)}};
    double r3[4] = {}, r4[5] = {};
    // Rotated entries with indices (0...0, 1...1) in the order the polynomial takes.
    for (int ones = 0; ones <= 3; ++ones) {
      int idx[3];
      for (int k = 0; k < 3; ++k) idx[k] = k >= 3 - ones;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          for (int c = 0; c < 2; ++c) r3[ones] += R[idx[0]][a] * R[idx[1]][b] * R[idx[2]][c] * T3[a][b][c];
    }
    for (int ones = 0; ones <= 4; ++ones) {
      int idx[4];
      for (int k = 0; k < 4; ++k) idx[k] = k >= 4 - ones;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          for (int c = 0; c < 2; ++c)
            for (int d = 0; d < 2; ++d)
              r4[ones] += R[idx[0]][a] * R[idx[1]][b] * R[idx[2]][c] * R[idx[3]][d] * T4[a][b][c][d];
    }
    const double J = moments::jointNegentropy(k3[0], k3[1], k3[2], k3[3], k4[0], k4[1], k4[2], k4[3], k4[4]);
    const double Jr = moments::jointNegentropy(r3[0], r3[1], r3[2], r3[3], r4[0], r4[1], r4[2], r4[3], r4[4]);
    EXPECT_NEAR(Jr, J, 1e-12 * (1 + std::fabs(J))) << t;
    const double Ji = moments::jointNegentropy(k3[0], 0, 0, k3[3], k4[0], 0, 0, 0, k4[4]);
    EXPECT_NEAR(Ji, moments::marginalNegentropy(k3[0], k4[0]) + moments::marginalNegentropy(k3[3], k4[4]), 1e-12);
  }
}

TEST(Copula, LmaxMatchesDirectCanonicalCorrelation) {
  std::mt19937_64 rng(44);
  const std::vector<Sample> v = bentPairs(rng, 20000);
  const Sums s = samples::sumsOf(v);
  const Cov3 c = cov3(v, 1e-4);
  const M3 K = canonicalK(c);
  const double l2 = topEigPower(K);
  EXPECT_NEAR(moments::lmaxFromSums(s, 1e-4), -0.5 * std::log(1 - l2), 1e-9);
  // The Gauss-Newton weight is c a a^T with a the moving side's canonical
  // direction scaled to a^T GA a = 1, and c = l2 / (2 (1 - l2)).
  const moments::Mat4 Q = moments::lmaxQ(s, 1e-4);
  M3 Q3;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Q3[3 * i + j] = Q[4 * i + j];
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(Q[4 * 3 + k], 0);
    EXPECT_EQ(Q[4 * k + 3], 0);
  }
  const M3 QG = mul(Q3, c.GA);
  const double cc = l2 / (2 * (1 - l2));
  EXPECT_NEAR(QG[0] + QG[4] + QG[8], cc, 1e-8 * cc);
  const M3 KQ = mul(K, Q3);
  double scale = 0;
  for (double q : Q3) scale = std::max(scale, std::fabs(q));
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(KQ[k], l2 * Q3[k], 1e-8 * scale) << k;
}

TEST(Copula, TopEigenvalueOfSymmetric3x3) {
  EXPECT_DOUBLE_EQ(moments::topEig3({0.7, 0, 0, 0, 0.7, 0, 0, 0, 0.7}), 0.7);
  std::mt19937_64 rng(45);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int t = 0; t < 50; ++t) {
    M3 S;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) S[3 * i + j] = S[3 * j + i] = u(rng);
    const double l = moments::topEig3(S);
    M3 D = S;
    for (int i = 0; i < 3; ++i) D[4 * i] -= l;
    const double det = D[0] * (D[4] * D[8] - D[5] * D[7]) - D[1] * (D[3] * D[8] - D[5] * D[6]) +
                       D[2] * (D[3] * D[7] - D[4] * D[6]);
    EXPECT_NEAR(det, 0, 1e-12);
    // S - l I is negative semi-definite: no eigenvalue lies above l.
    for (int k = 0; k < 20; ++k) {
      const double x[3] = {u(rng), u(rng), u(rng)};
      double q = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) q += x[i] * D[3 * i + j] * x[j];
      EXPECT_LE(q, 1e-12);
    }
  }
}

// Sums of zero-mean unit-covariance sides with the given 3x3 cross-covariance
// of [z, z^2, z^3]: the lambda-max parts see S = Cr Cr^T / (1 + ridge)^2.
Sums whiteSums(const M3& Cr, double n) {
  Sums s{};
  s[0] = n;
  for (int i = 0; i < 4; ++i) {
    s[25 + moments::tri(i, i)] = n;
    s[35 + moments::tri(i, i)] = n;
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s[9 + 4 * i + j] = n * Cr[3 * i + j];
  return s;
}

TEST(Copula, LmaxEdgeCases) {
  // lambda^2 at or above the clamp: -1/2 ln(1 - 0.999999).
  std::mt19937_64 rng(46);
  std::vector<Sample> same = gaussianPairs(rng, 5000, 0.0);
  for (Sample& p : same) p.b = p.a;
  EXPECT_NEAR(moments::lmaxFromSums(samples::sumsOf(same), 0.0), 6.907755278967759, 1e-9);
  // The ridge keeps identical sides below the clamp.
  EXPECT_LT(moments::lmaxFromSums(samples::sumsOf(same), 1e-4), 4.7);
  // No cross-covariance: lambda^2 = 0, score 0 and no coefficients.
  const Sums zero = whiteSums({0, 0, 0, 0, 0, 0, 0, 0, 0}, 100);
  EXPECT_EQ(moments::lmaxFromSums(zero, 1e-4), 0);
  const Stats st = moments::copulaFromMoments(zero, Family::lmax, true);
  EXPECT_EQ(st.score, 0);
  for (float c : st.coef) EXPECT_EQ(c, 0);
  // A repeated top eigenvalue (S = diag(0.5, 0.5, 0.1) up to the ridge): the
  // weight comes from a vector of the top eigenspace.
  const double a = std::sqrt(0.5), b = std::sqrt(0.1);
  const moments::Mat4 Q = moments::lmaxQ(whiteSums({a, 0, 0, 0, a, 0, 0, 0, b}, 100), 1e-4);
  const double l2 = 0.5 / ((1 + 1e-4) * (1 + 1e-4));
  const double cc = l2 / (2 * (1 - l2));
  EXPECT_NEAR((Q[0] + Q[5]) * (1 + 1e-4), cc, 1e-7);
  EXPECT_NEAR(Q[10], 0, 1e-12);
  EXPECT_NEAR(Q[2], 0, 1e-12);
  // Fewer than 12 samples or a failed factorisation: zero weight.
  for (double v : moments::lmaxQ(whiteSums({a, 0, 0, 0, a, 0, 0, 0, b}, 11), 1e-4)) EXPECT_EQ(v, 0);
  Sums bad = whiteSums({a, 0, 0, 0, a, 0, 0, 0, b}, 100);
  bad[25] = -1;
  for (double v : moments::lmaxQ(bad, 1e-4)) EXPECT_EQ(v, 0);
  EXPECT_TRUE(std::isnan(moments::lmaxFromSums(bad, 1e-4)));
}

TEST(Copula, E4UndefinedCases) {
  std::mt19937_64 rng(47);
  std::vector<Sample> same = gaussianPairs(rng, 2000, 0.0);
  for (Sample& p : same) p.b = p.a;  // rho = 1
  EXPECT_TRUE(std::isnan(moments::e4FromSums(samples::sumsOf(same))));
  EXPECT_EQ(moments::copulaScore(samples::sumsOf(same), Family::e4), 0);
  std::vector<Sample> flat = gaussianPairs(rng, 2000, 0.0);
  for (Sample& p : flat) p.b = samples::powers(0, 0.25).b;  // constant fixed side
  EXPECT_TRUE(std::isnan(moments::e4FromSums(samples::sumsOf(flat))));
  Sums few = samples::sumsOf(gaussianPairs(rng, 11, 0.5));
  EXPECT_TRUE(std::isnan(moments::e4FromSums(few)));
  for (Family f : {Family::e4, Family::lmax})
    for (bool grad : {false, true}) {
      const Stats st = moments::copulaFromMoments(few, f, grad);
      EXPECT_EQ(st.score, 0);
      EXPECT_EQ(st.n, 11);
      for (float c : st.coef) EXPECT_EQ(c, 0);
    }
}

TEST(Copula, CoefficientLayout) {
  std::mt19937_64 rng(48);
  const Sums s = samples::sumsOf(bentPairs(rng, 3000));
  for (Family f : {Family::e4, Family::lmax}) {
    const Stats none = moments::copulaFromMoments(s, f, false);
    EXPECT_EQ(none.score, moments::copulaScore(s, f));
    EXPECT_GT(none.score, 0);
    for (float c : none.coef) EXPECT_EQ(c, 0);

    const Stats st = moments::copulaFromMoments(s, f, true);
    EXPECT_EQ(st.score, none.score);
    EXPECT_EQ(st.coef[101], 1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(st.coef[16 + i], 0);
      EXPECT_EQ(st.coef[36 + i], 0);
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(st.coef[4 * i + j], static_cast<float>(0.5 * double(st.coef[40 + 9 + 4 * i + j])));
        const double gm = st.coef[40 + 25 + moments::tri(i, j)];
        EXPECT_NEAR(st.coef[20 + 4 * i + j], i == j ? -gm : -0.5 * gm, 1e-6 * (1 + std::fabs(gm)));
      }
    }
    const moments::Mat4 Q = moments::lmaxQ(s, 1e-4);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(st.coef[85 + k], f == Family::lmax ? static_cast<float>(Q[k]) : 0.0f);
    if (f == Family::e4) {
      for (int k = 25; k < 45; ++k) EXPECT_EQ(st.coef[40 + k], 0) << k;
      for (int k = 20; k < 36; ++k) EXPECT_EQ(st.coef[k], 0) << k;
    }
  }
}

// The generic coefficients predict how the score changes with one sample's
// weight and with its moving features (flag 1 adds g_1..4).
TEST(Copula, CoefficientsPredictPerSampleChanges) {
  std::mt19937_64 rng(49);
  const std::vector<Sample> v = bentPairs(rng, 600);
  const Sums s = samples::sumsOf(v);
  const std::array<double, 4> da = {0.4, -0.3, 0.2, 0.1};
  for (Family f : {Family::e4, Family::lmax}) {
    const Stats st = moments::copulaFromMoments(s, f, true);
    for (size_t idx : {3u, 100u, 599u}) {
      const Sample p = v[idx];
      auto scoreWith = [&](const Sample& q) {
        Sums t = s;
        const Sums old = samples::sumsOf({p}), now = samples::sumsOf({q});
        for (int k = 0; k < 45; ++k) t[k] += now[k] - old[k];
        return moments::copulaScore(t, f);
      };
      const double eps = 1e-4;
      Sample up = p, dn = p;
      for (int i = 0; i < 4; ++i) {
        up.a[i] += eps * da[i];
        dn.a[i] -= eps * da[i];
      }
      const double fd = (scoreWith(up) - scoreWith(dn)) / (2 * eps);
      EXPECT_NEAR(samples::featureRule(st, p, da), fd, 1e-3 * (1 + std::fabs(fd))) << int(f) << " " << idx;
      Sample wu = p, wd = p;
      wu.w += 1e-3;
      wd.w -= 1e-3;
      const double fw = (scoreWith(wu) - scoreWith(wd)) / 2e-3;
      EXPECT_NEAR(samples::perWeight(samples::gradOf(st), p), fw, 1e-3 * (1 + std::fabs(fw))) << int(f) << " " << idx;
    }
  }
}

// ---- WGSL twin ----------------------------------------------------------------

// The constants come from the host alone: the shader file declares none,
// every one it uses is declared in front of it, with the host's value.
TEST(CopulaWgsl, ConstantsComeFromTheHost) {
  const std::string_view file = shaders::find("copula");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::string(file).find("const "), std::string::npos);
  const std::string text = moments::copulaWgsl();
  const std::string prelude = text.substr(0, text.size() - file.size());
  std::set<std::string> used, declared;
  const std::regex name("COPULA_[A-Z0-9_]+");
  const std::string f(file);
  for (auto it = std::sregex_iterator(f.begin(), f.end(), name); it != std::sregex_iterator(); ++it)
    used.insert(it->str());
  const std::regex decl("const (COPULA_[A-Z0-9_]+): (f32|u32) = ([-0-9.e+]+)u?;");
  std::map<std::string, double> value;
  for (auto it = std::sregex_iterator(prelude.begin(), prelude.end(), decl); it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[1].str());
    value[(*it)[1].str()] = std::stod((*it)[3].str());
  }
  for (const std::string& u : used) EXPECT_TRUE(declared.count(u)) << u;
  EXPECT_EQ(value["COPULA_MIN_COUNT"], moments::kMinCount);
  EXPECT_EQ(static_cast<float>(value["COPULA_UNDEF"]), moments::kNoScore);
  EXPECT_EQ(value["COPULA_E4_VAR_FLOOR"], moments::kE4VarFloorGpu);
  EXPECT_EQ(value["COPULA_E4_DET_FLOOR"], moments::kE4DetFloorGpu);
  EXPECT_EQ(value["COPULA_J7_48"], moments::kJ7over48Gpu);
  EXPECT_EQ(value["COPULA_LAMBDA2_MAX"], moments::kLambda2MaxGpu);
  EXPECT_EQ(value["COPULA_DIFF_STEP"], moments::kDiffStepGpu);
  EXPECT_EQ(value["COPULA_POWER_ITERS"], moments::kPowerItersGpu);
}

// Runs the WGSL functions on the GPU for a few sets of sums and compares
// them with the host's f64 results within f32 precision.
TEST(CopulaWgsl, GpuMatchesHost) {
  auto dev = gpu::native::Device::init(TVK_LIB_DIR);
  ASSERT_TRUE(dev.ok()) << errorName(dev.error());
  gpu::native::Device& d = **dev;

  const std::string kernel = moments::copulaWgsl() + R"(
@group(0) @binding(0) var<storage, read> sums: array<f32>;
@group(0) @binding(1) var<storage, read_write> res: array<f32>;

@compute @workgroup_size(1)
fn main(@builtin(workgroup_id) wid: vec3<u32>) {
  let c = wid.x;
  var s: array<f32, 45>;
  for (var k = 0u; k < 45u; k = k + 1u) {
    s[k] = sums[c * 45u + k];
  }
  let o = c * 20u;
  res[o] = copula_score_sums(s, 2u, 1e-4);
  res[o + 1u] = copula_score_sums(s, 3u, 1e-4);
  var m = s;
  for (var k = 1u; k < 45u; k = k + 1u) {
    m[k] = m[k] / s[0];
  }
  let q = copula_lmax_q(m, 1e-4);
  for (var k = 0u; k < 16u; k = k + 1u) {
    res[o + 2u + k] = q[k];
  }
  res[o + 18u] = copula_e4(m);
  res[o + 19u] = copula_diff_step(s[9], s[0]);
}
)";
  std::mt19937_64 rng(50);
  std::vector<Sums> cases;
  cases.push_back(samples::sumsOf(gaussianPairs(rng, 4000, 0.6)));
  cases.push_back(samples::sumsOf(bentPairs(rng, 4000)));
  cases.push_back(samples::sumsOf(gaussianPairs(rng, 11, 0.6)));  // too few samples
  std::vector<Sample> same = gaussianPairs(rng, 2000, 0.0);
  for (Sample& p : same) p.b = p.a;  // E4 undefined, lambda-max defined
  cases.push_back(samples::sumsOf(same));
  // Sums as the GPU holds them, and the host working on the same values.
  std::vector<float> in;
  for (Sums& s : cases)
    for (double& v : s) {
      in.push_back(static_cast<float>(v));
      v = in.back();
    }
  const size_t n = cases.size();
  const uint32_t bin = d.createBuffer(in.size() * 4, gpu::api::Usage::storage);
  const uint32_t bout = d.createBuffer(n * 20 * 4, gpu::api::Usage::storage);
  d.writeBuffer(bin, 0, in.data(), in.size() * 4);
  auto pipe = d.createPipeline(kernel, "main");
  ASSERT_TRUE(pipe.ok()) << d.failMessage();
  const gpu::api::Bind binds[2] = {{0, bin, 0, 0}, {1, bout, 0, 0}};
  d.dispatch(*pipe, uint32_t(n), 1, 1, binds, 2);
  std::vector<float> out(n * 20, -1.0f);
  d.readBuffer(bout, 0, out.data(), out.size() * 4);
  ASSERT_TRUE(d.wait().ok());

  for (size_t c = 0; c < n; ++c) {
    const Sums& s = cases[c];
    const float* r = &out[c * 20];
    const double e4 = moments::copulaScore(s, Family::e4), lm = moments::copulaScore(s, Family::lmax);
    EXPECT_NEAR(r[0], e4, 5e-5 * (1 + std::fabs(e4))) << "case " << c;
    // With identical sides lambda^2 is near 1, where -1/2 ln(1 - lambda^2)
    // magnifies the f32 rounding of lambda^2 some 2500 times.
    const double tol = c == 3 ? 1e-3 : 5e-5;
    EXPECT_NEAR(r[1], lm, tol * (1 + std::fabs(lm))) << "case " << c;
    // The weight where the top eigenvalue stands apart (with identical sides
    // all three coincide, and any vector of their eigenspace will do).
    if (c < 2) {
      const moments::Mat4 Q = moments::lmaxQ(s, 1e-4);
      double qs = 0;
      for (double v : Q) qs = std::max(qs, std::fabs(v));
      for (int k = 0; k < 16; ++k) EXPECT_NEAR(r[2 + k], Q[k], 5e-5 * qs) << "case " << c << " Q " << k;
    }
    const double I = moments::e4FromSums(s);
    if (std::isnan(I) && s[0] >= 12) {
      EXPECT_EQ(r[18], moments::kNoScore) << "case " << c;
    }
    const double h = moments::kDiffStepGpu * std::max(std::max(std::fabs(s[9]), 1e-3 * s[0]), 1e-6);
    EXPECT_NEAR(r[19], h, 1e-6 * h);
  }
  EXPECT_EQ(out[2 * 20], 0);      // n < 12
  EXPECT_EQ(out[2 * 20 + 1], 0);
  EXPECT_EQ(out[3 * 20], 0);      // E4 undefined
  EXPECT_GT(out[3 * 20 + 1], 0);  // lambda-max defined
}

}  // namespace
