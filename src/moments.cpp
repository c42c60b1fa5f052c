/*
 * Turns the 45 accumulated moment sums of two four-component sides into dependence scores. One
 * score comes from the cross-covariance, either plain or whitened by both sides' ridged
 * covariances. Two copula scores come from a cumulant expansion of the mutual information and from
 * the top squared canonical correlation of three components. Each result also carries a linear
 * form of the score in the sums, plus matrices for the GPU, packed into a fixed coef layout whose
 * word 101 marks moment (0) or copula (1) results. Copula gradients come from central differences
 * of the score, and copulaWgsl prefixes the copula shader with the shared constants.
 */
#include "moments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "shaders.h"

namespace moments {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The undefined result: score 0, n as given, no coefficients.
Stats undefinedStats(double n) {
  Stats st;
  st.n = n;
  return st;
}

void put4(std::array<float, kCoefs>& c, size_t at, const Mat4& m) {
  for (size_t k = 0; k < 16; ++k) c[at + k] = static_cast<float>(m[k]);
}

}  // namespace

// Adds per-workgroup partial sums in double; each group's 45 floats begin stride floats after
// those of the previous group.
Sums sumPart(const float* parts, size_t groups, size_t stride) {
  Sums s{};
  for (size_t p = 0; p < groups; ++p)
    for (size_t k = 0; k < 45; ++k) s[k] += static_cast<double>(parts[p * stride + k]);
  return s;
}

Stats scoreFromMoments(const Sums& s, bool exact, double ridge) {
  const double n = s[0];
  // The test is negated so that a NaN count also gives the undefined result.
  if (!(n >= kMinCount)) return undefinedStats(n);
  double muA[4], muB[4];
  for (int i = 0; i < 4; ++i) {
    muA[i] = s[1 + i] / n;
    muB[i] = s[5 + i] / n;
  }
  Mat4 C;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) C[4 * i + j] = s[9 + 4 * i + j] / n - muA[i] * muB[j];
  Mat4 W = C, Mh{}, Nh{};
  double phi = 0;
  if (!exact) {
    // Plain score: the squared Frobenius norm of C.
    for (double c : C) phi += c * c;
  } else {
    Mat4 GA, GB;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        GA[4 * i + j] = s[25 + tri(i, j)] / n - muA[i] * muA[j];
        GB[4 * i + j] = s[35 + tri(i, j)] / n - muB[i] * muB[j];
      }
    // The ridge is scaled by the mean diagonal and floored at kTraceFloor: a mean variance of 2
    // with ridge 0.01 adds 0.02 to each diagonal entry.
    const double rA = ridge * std::max((GA[0] + GA[5] + GA[10] + GA[15]) * 0.25, kTraceFloor);
    const double rB = ridge * std::max((GB[0] + GB[5] + GB[10] + GB[15]) * 0.25, kTraceFloor);
    for (int i = 0; i < 4; ++i) {
      GA[5 * i] += rA;
      GB[5 * i] += rB;
    }
    const std::optional<Mat4> LA = linalg::chol(GA), LB = linalg::chol(GB);
    // A Gram matrix that is not positive definite gives no score.
    if (!LA || !LB) return undefinedStats(n);
    const Mat4 GAi = linalg::cholInverse(*LA), GBi = linalg::cholInverse(*LB);
    // W = GA^-1 C GB^-1, so phi = tr(W^T C) = tr(GA^-1 C GB^-1 C^T), the whitened counterpart of
    // the plain norm.
    W = linalg::mul(linalg::mul(GAi, C), GBi);
    for (int k = 0; k < 16; ++k) phi += W[k] * C[k];
    Mh = linalg::mul(linalg::mul(W, linalg::transpose(C)), GAi);
    Nh = linalg::mul(linalg::mul(linalg::transpose(W), C), GBi);
    // Mh and Nh gain the ridge share of their mean diagonal, as the Gram matrices did.
    const double tM = ((Mh[0] + Mh[5] + Mh[10] + Mh[15]) * ridge) * 0.25;
    const double tN = ((Nh[0] + Nh[5] + Nh[10] + Nh[15]) * ridge) * 0.25;
    for (int i = 0; i < 4; ++i) {
      Mh[5 * i] += tM;
      Nh[5 * i] += tN;
    }
  }
  // The score grows with the count: n * phi.
  const double score = n * phi;
  if (!std::isfinite(score)) return undefinedStats(n);

  Stats st;
  st.score = score;
  st.n = n;
  put4(st.coef, 0, W);
  put4(st.coef, 20, Mh);
  for (int i = 0; i < 4; ++i) {
    st.coef[16 + i] = static_cast<float>(muB[i]);
    st.coef[36 + i] = static_cast<float>(muA[i]);
  }
  // g is the score's linear form in the sums: coefficients 1 to 44 come from W, Mh and Nh, and
  // g[0] absorbs the remainder.
  double g[45] = {};
  for (int i = 0; i < 4; ++i) {
    double ga = 0, gb = 0;
    for (int j = 0; j < 4; ++j) {
      ga += -2 * W[4 * i + j] * muB[j] + 2 * Mh[4 * i + j] * muA[j];
      gb += -2 * W[4 * j + i] * muA[j] + 2 * Nh[4 * i + j] * muB[j];
    }
    g[1 + i] = ga;
    g[5 + i] = gb;
    for (int j = 0; j < 4; ++j) g[9 + 4 * i + j] = 2 * W[4 * i + j];
    for (int j = i; j < 4; ++j) {
      // An off-diagonal triangle sum stands for two symmetric entries, so its coefficient is
      // doubled.
      const double f = i == j ? 1.0 : 2.0;
      g[25 + tri(i, j)] = -f * Mh[4 * i + j];
      g[35 + tri(i, j)] = -f * Nh[4 * i + j];
    }
  }
  double rest = 0;
  for (int k = 1; k < 45; ++k) rest += g[k] * s[k];
  // Chosen so that the sum of g[k] * s[k] over all 45 sums equals the score exactly.
  g[0] = (score - rest) / n;
  for (int k = 0; k < 45; ++k) st.coef[40 + k] = static_cast<float>(g[k]);
  if (exact) {
    put4(st.coef, 85, Mh);
  } else {
    // Without whitening, this slot holds C C^T instead of Mh.
    put4(st.coef, 85, linalg::mul(C, linalg::transpose(C)));
  }
  st.coef[101] = 0;
  return st;
}

// neff is the count per unit of area, with the area at least 1. The capped V becomes an F-like
// statistic, which is mapped to a normal z by a cube-root approximation with 16 and 4 * (neff - 5)
// degrees of freedom. A negative or NaN z gives 0.
double calibrated(double V, double n, double area) {
  const double neff = n / std::max(area, 1.0);
  if (!(neff > kCalMinEff)) return 0;
  const double v = std::min(V, kCalVCap);
  const double F = ((neff - 5) * 0.25) * v / (4 - v);
  const double a = 2.0 / (9 * 16);
  const double b = 2.0 / (9 * 4 * (neff - 5));
  const double c = std::cbrt(std::max(F, 0.0));
  const double z = ((1 - b) * c - (1 - a)) / std::sqrt(b * c * c + a);
  if (std::isnan(z)) return 0;
  return std::max(z, 0.0);
}

// ---- Copula families ---------------------------------------------------------

double ipow(double x, int p) {
  // A non-positive power gives 1.
  double r = 1;
  for (int i = 0; i < p; ++i) r *= x;
  return r;
}

// Approximate negentropy of one standardized variable from its skewness l3 and its excess kurtosis
// l4.
double marginalNegentropy(double l3, double l4) {
  return l3 * l3 / 12 + l4 * l4 / 48 - l3 * l3 * l4 / 8 + ipow(l3, 4) * 7 / 48;
}

// The two-variable counterpart, over the standardized third (w30 to w03) and fourth (w40 to w04)
// cumulants.
double jointNegentropy(double w30, double w21, double w12, double w03, double w40, double w31, double w22,
                       double w13, double w04) {
  const double a = w30 * w30, b = w21 * w21, c = w12 * w12, d = w03 * w03;
  double J = kJ7over48 * (a * a + d * d) + 9.0 / 16 * (b * b + c * c) + 2 * b * c;
  J += 7.0 / 8 * (a * b + d * c) + 1.0 / 8 * (a * c + d * b);
  J += 1.0 / 12 * (a + d) + 1.0 / 4 * (b + c);
  J += 3.0 / 2 * (w30 * b * w12 + w03 * c * w21) + 1.0 / 3 * (w30 * c * w12 + w03 * b * w21) +
       1.0 / 4 * w30 * w21 * w12 * w03;
  J += 1.0 / 48 * (w40 * w40 + w04 * w04) + 1.0 / 12 * (w31 * w31 + w13 * w13) + 1.0 / 8 * w22 * w22;
  J -= 1.0 / 8 * (a * w40 + d * w04) + 1.0 / 8 * (b * w40 + c * w04) + 1.0 / 2 * (b + c) * w22;
  J -= 1.0 / 2 * (w30 * w21 * w31 + w03 * w12 * w13) + 1.0 / 2 * w21 * w12 * (w31 + w13) +
       1.0 / 4 * (w30 * w12 + w03 * w21) * w22;
  return J;
}

namespace {

// raw(p, q) = E[x^p y^q] from the sums.
double raw(const Sums& s, double n, int p, int q) {
  // For this family the sides hold the powers x to x^4 and y to y^4, so the cross block is indexed
  // by both exponents: E[x^2 y^3] is s[9 + 4 + 2] / n.
  if (p == 0 && q == 0) return 1;
  if (q == 0) return s[p] / n;
  if (p == 0) return s[4 + q] / n;
  return s[9 + 4 * (p - 1) + (q - 1)] / n;
}

double binom(int n, int k) {
  static constexpr double kRows[5][5] = {
      {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 2, 1, 0, 0}, {1, 3, 3, 1, 0}, {1, 4, 6, 4, 1}};
  return kRows[n][k];
}

double central(const Sums& s, double n, double mx, double my, int p, int q) {
  double acc = 0;
  // Binomial expansion of E[(x - mx)^p (y - my)^q] in raw moments.
  for (int i = 0; i <= p; ++i)
    for (int j = 0; j <= q; ++j)
      acc += binom(p, i) * binom(q, j) * raw(s, n, i, j) * ipow(-mx, p - i) * ipow(-my, q - j);
  return acc;
}

}  // namespace

double e4FromSums(const Sums& s) {
  const double n = s[0];
  if (!(n >= kMinCount)) return kNaN;
  const double mx = raw(s, n, 1, 0), my = raw(s, n, 0, 1);
  auto mu = [&](int p, int q) { return central(s, n, mx, my, p, q); };
  const double k20 = mu(2, 0), k02 = mu(0, 2), k11 = mu(1, 1);
  // Near-constant variables give NaN rather than huge standardized cumulants.
  if (!(k20 > kE4VarFloor && k02 > kE4VarFloor)) return kNaN;
  const double sx = std::sqrt(k20), sy = std::sqrt(k02);
  const double rho = k11 / (sx * sy);
  const double det = 1 - rho * rho;
  // Near-perfect correlation would make the decorrelation below divide by almost zero.
  if (!(det > kE4DetFloor)) return kNaN;

  // Third cumulants, standardized by the standard deviations.
  const double k30 = mu(3, 0) / (sx * sx * sx);
  const double k21 = mu(2, 1) / (sx * sx * sy);
  const double k12 = mu(1, 2) / (sx * sy * sy);
  const double k03 = mu(0, 3) / (sy * sy * sy);
  // Fourth cumulants: the fourth central moments less their Gaussian parts, then standardized.
  const double k40 = (mu(4, 0) - 3 * k20 * k20) / (sx * sx * sx * sx);
  const double k31 = (mu(3, 1) - 3 * k20 * k11) / (sx * sx * sx * sy);
  const double k22 = (mu(2, 2) - k20 * k02 - 2 * k11 * k11) / (sx * sx * sy * sy);
  const double k13 = (mu(1, 3) - 3 * k02 * k11) / (sx * sy * sy * sy);
  const double k04 = (mu(0, 4) - 3 * k02 * k02) / (sy * sy * sy * sy);

  // Cumulants of (x, (y - rho x) / sqrt(det)).
  const double r = -rho, d = std::sqrt(det);
  const double w30 = k30;
  const double w21 = (k21 + r * k30) / d;
  const double w12 = (k12 + 2 * r * k21 + r * r * k30) / (d * d);
  const double w03 = (k03 + 3 * r * k12 + 3 * r * r * k21 + r * r * r * k30) / (d * d * d);
  const double w40 = k40;
  const double w31 = (k31 + r * k40) / d;
  const double w22 = (k22 + 2 * r * k31 + r * r * k40) / (d * d);
  const double w13 = (k13 + 3 * r * k22 + 3 * r * r * k31 + r * r * r * k40) / (d * d * d);
  const double w04 =
      (k04 + 4 * r * k13 + 6 * r * r * k22 + 4 * r * r * r * k31 + r * r * r * r * k40) / (d * d * d * d);

  // -0.5 log(1 - rho^2) is the Gaussian mutual information; the joint negentropy less both
  // marginal negentropies adds the non-Gaussian part.
  return -0.5 * std::log(det) + jointNegentropy(w30, w21, w12, w03, w40, w31, w22, w13, w04) -
         marginalNegentropy(k30, k40) - marginalNegentropy(k03, k04);
}

std::optional<LmaxParts> lmaxParts(const Sums& s, double ridge) {
  const double n = s[0];
  if (!(n >= kMinCount)) return std::nullopt;
  // Only the first three components of each side enter this family.
  double muA[3], muB[3];
  for (int i = 0; i < 3; ++i) {
    muA[i] = s[1 + i] / n;
    muB[i] = s[5 + i] / n;
  }
  Mat3 GA, GB, Cr;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      GA[3 * i + j] = s[25 + tri(i, j)] / n - muA[i] * muA[j];
      GB[3 * i + j] = s[35 + tri(i, j)] / n - muB[i] * muB[j];
      Cr[3 * i + j] = s[9 + 4 * i + j] / n - muA[i] * muB[j];
    }
  for (int i = 0; i < 3; ++i) {
    // The ridge is relative here: ridge 0.01 scales each variance by 1.01.
    GA[4 * i] *= 1 + ridge;
    GB[4 * i] *= 1 + ridge;
  }
  const std::optional<Mat3> LA = linalg::chol(GA), LB = linalg::chol(GB);
  if (!LA || !LB) return std::nullopt;
  const Mat3& A = *LA;
  const Mat3& B = *LB;
  // X = L_A^-1 Cr, column by column.
  Mat3 X;
  // Forward substitution with the lower-triangular L_A, stored row-major.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) {
      double v = Cr[3 * i + c];
      for (int k = 0; k < i; ++k) v -= A[3 * i + k] * X[3 * k + c];
      X[3 * i + c] = v / A[3 * i + i];
    }
  // M = X L_B^-T: each row m solves L_B m^T = x^T.
  Mat3 M;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 3; ++i) {
      double v = X[3 * r + i];
      for (int k = 0; k < i; ++k) v -= B[3 * i + k] * M[3 * r + k];
      M[3 * r + i] = v / B[3 * i + i];
    }
  // S = M M^T = L_A^-1 Cr GB^-1 Cr^T L_A^-T; its eigenvalues are the squared canonical
  // correlations of the ridged sides.
  LmaxParts out;
  out.LA = A;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double acc = 0;
      for (int k = 0; k < 3; ++k) acc += M[3 * i + k] * M[3 * j + k];
      out.S[3 * i + j] = acc;
    }
  return out;
}

// Largest eigenvalue of a symmetric 3 x 3 matrix by the trigonometric closed form.
double topEig3(const Mat3& S) {
  const double q = (S[0] + S[4] + S[8]) / 3;
  const double p2 = (S[0] - q) * (S[0] - q) + (S[4] - q) * (S[4] - q) + (S[8] - q) * (S[8] - q) +
                    2 * (S[1] * S[1] + S[2] * S[2] + S[5] * S[5]);
  // When all eigenvalues are nearly equal, their mean is the top one.
  if (p2 < kEigFlat) return q;
  const double p = std::sqrt(p2 / 6);
  Mat3 B;
  for (int i = 0; i < 9; ++i) B[i] = (S[i] - (i % 4 == 0 ? q : 0.0)) / p;
  const double det = B[0] * (B[4] * B[8] - B[5] * B[7]) - B[1] * (B[3] * B[8] - B[5] * B[6]) +
                     B[2] * (B[3] * B[7] - B[4] * B[6]);
  // Clamped against rounding that falls just outside the domain of acos.
  const double r = std::clamp(det / 2, -1.0, 1.0);
  // Example: S = diag(3, 1, 1) gives q = 5/3, p = 2/3, det(B) = 2 and r = 1, so the result is q +
  // 2p = 3.
  return q + 2 * p * std::cos(std::acos(r) / 3);
}

namespace {

double clampLambda2(double l2) {
  if (!(l2 >= 0)) return 0;  // callers have ruled out NaN
  return l2 >= kLambda2Max ? kLambda2Max : l2;
}

}  // namespace

double lmaxFromSums(const Sums& s, double ridge) {
  const std::optional<LmaxParts> parts = lmaxParts(s, ridge);
  if (!parts) return kNaN;
  const double l2raw = topEig3(parts->S);
  if (std::isnan(l2raw)) return kNaN;
  const double l2 = clampLambda2(l2raw);
  // The Gaussian mutual information of the top canonical pair: l2 = 0.75 gives ln 2, about 0.693.
  return -0.5 * std::log(1 - l2);
}

Mat4 lmaxQ(const Sums& s, double ridge) {
  Mat4 Q{};
  const std::optional<LmaxParts> parts = lmaxParts(s, ridge);
  if (!parts) return Q;
  const Mat3& S = parts->S;
  const Mat3& L = parts->LA;
  const double raw2 = topEig3(S);
  if (std::isnan(raw2)) return Q;
  const double l2 = clampLambda2(raw2);

  using V3 = std::array<double, 3>;
  auto row = [&](int i) { return V3{S[3 * i] - (i == 0 ? l2 : 0), S[3 * i + 1] - (i == 1 ? l2 : 0),
                                    S[3 * i + 2] - (i == 2 ? l2 : 0)}; };
  auto cross = [](const V3& a, const V3& b) {
    return V3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  auto sq = [](const V3& a) { return a[0] * a[0] + a[1] * a[1] + a[2] * a[2]; };
  const V3 r0 = row(0), r1 = row(1), r2 = row(2);
  const V3 c01 = cross(r0, r1), c02 = cross(r0, r2), c12 = cross(r1, r2);
  V3 u = c01;
  if (sq(c02) > sq(c01)) u = c02;
  if (sq(c12) > std::max(sq(c01), sq(c02))) u = c12;
  const double sc = std::max(std::fabs(S[0]) + std::fabs(S[4]) + std::fabs(S[8]), kNormFloor);
  // Cross products scale as the fourth power of S's entries, hence the threshold in sc^4.
  if (!(sq(u) > kRepeatedEig * sc * sc * sc * sc)) {
    // The top eigenvalue is repeated: any vector of its eigenspace will do.
    u = {1, 1, 1};
    for (int it = 0; it < kPowerIters; ++it) {
      const V3 v = {S[0] * u[0] + S[1] * u[1] + S[2] * u[2], S[3] * u[0] + S[4] * u[1] + S[5] * u[2],
                    S[6] * u[0] + S[7] * u[1] + S[8] * u[2]};
      const double nv = std::max(std::sqrt(sq(v)), kNormFloor);
      u = {v[0] / nv, v[1] / nv, v[2] / nv};
    }
  }
  const double nu = std::sqrt(sq(u));
  u = {u[0] / nu, u[1] / nu, u[2] / nu};
  // a = L_A^-T u: the moving side's canonical direction.
  const double a2 = u[2] / L[8];
  // Back substitution with L_A^T, reading the lower triangle's row-major entries and solving the
  // last component first.
  const double a1 = (u[1] - L[7] * a2) / L[4];
  const double a0 = (u[0] - L[3] * a1 - L[6] * a2) / L[0];
  const double a[3] = {a0, a1, a2};
  // Example: l2 = 0.5 gives c = 0.5.
  const double c = l2 / (2 * (1 - l2));
  // Only the upper-left 3 x 3 block of Q is filled.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Q[4 * i + j] = c * a[i] * a[j];
  // Any non-finite entry makes the result all zeros.
  for (double v : Q)
    if (!std::isfinite(v)) return Mat4{};
  return Q;
}

double copulaScore(const Sums& s, Family fam) {
  const double I = fam == Family::e4 ? e4FromSums(s) : lmaxFromSums(s, kRidge);
  // An undefined information value scores 0.
  if (!std::isfinite(I)) return 0;
  return s[0] * I;
}

Stats copulaFromMoments(const Sums& s, Family fam, bool with_grad) {
  const double n = s[0];
  Stats st;
  st.n = n;
  st.score = copulaScore(s, fam);
  // No gradient is computed when none is asked for, with too few samples, or for a zero score.
  if (!with_grad || !(n >= kMinCount) || st.score == 0) return st;

  // e4 reads only sums 0 to 24, so the other sums need no difference.
  const int K = fam == Family::e4 ? 25 : 45;
  double g[45] = {};
  Sums x = s;
  for (int k = 0; k < K; ++k) {
    // The step is proportional to the largest of the sum's size, a share of the count and an
    // absolute floor.
    const double h = std::max(std::max(std::fabs(s[k]), kDiffRelN * n), kDiffAbs) * kDiffStep;
    x[k] = s[k] + h;
    const double up = copulaScore(x, fam);
    x[k] = s[k] - h;
    const double dn = copulaScore(x, fam);
    x[k] = s[k];
    g[k] = (up - dn) / (2 * h);
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Halved to match the factor 2 on W in the moment layout.
      st.coef[4 * i + j] = static_cast<float>(0.5 * g[9 + 4 * i + j]);
      const double gm = g[25 + tri(i, j)];
      // Off-diagonal triangle sums cover two entries, so their share is halved, mirroring the
      // doubling in the moment layout.
      st.coef[20 + 4 * i + j] = static_cast<float>(i == j ? -gm : -0.5 * gm);
    }
  for (int k = 0; k < 45; ++k) st.coef[40 + k] = static_cast<float>(g[k]);
  // Only lmax has a Q matrix; for e4 this slot is left untouched.
  if (fam != Family::e4) put4(st.coef, 85, lmaxQ(s, kRidge));
  st.coef[101] = 1;
  return st;
}

// ---- WGSL -------------------------------------------------------------------

namespace {

// Shortest round-trip decimal form of v (double or float).
template <class T>
void appendNumber(std::string& out, T v) {
  char buf[64];
  // to_chars with no format argument gives the shortest form that reads back to the same value.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

template <class T>
void constF32(std::string& out, const char* name, T v) {
  out += "const ";
  out += name;
  out += ": f32 = ";
  appendNumber(out, v);
  out += ";\n";
}

// The u suffix makes the literal a WGSL u32.
void constU32(std::string& out, const char* name, int v) {
  out += "const ";
  out += name;
  out += ": u32 = ";
  out += std::to_string(v);
  out += "u;\n";
}

}  // namespace

std::string copulaWgsl() {
  std::string t;
  t += "// Constants of the copula functions below.\n";
  // The constants are emitted before the shader text so that its functions can use them.
  constF32(t, "COPULA_UNDEF", kNoScore);
  constF32(t, "COPULA_MIN_COUNT", kMinCount);
  constF32(t, "COPULA_E4_VAR_FLOOR", kE4VarFloorGpu);
  constF32(t, "COPULA_E4_DET_FLOOR", kE4DetFloorGpu);
  constF32(t, "COPULA_J7_48", kJ7over48Gpu);
  constF32(t, "COPULA_EIG_FLAT", kEigFlatGpu);
  constF32(t, "COPULA_LAMBDA2_MAX", kLambda2MaxGpu);
  constF32(t, "COPULA_REPEATED_EIG", kRepeatedEigGpu);
  constF32(t, "COPULA_NORM_FLOOR", kNormFloorGpu);
  constU32(t, "COPULA_POWER_ITERS", kPowerItersGpu);
  constF32(t, "COPULA_BOUND", kCopulaBoundGpu);
  constF32(t, "COPULA_DIFF_STEP", kDiffStepGpu);
  constF32(t, "COPULA_DIFF_REL_N", kDiffRelN);
  constF32(t, "COPULA_DIFF_ABS", kDiffAbs);
  t += shaders::find("copula");
  return t;
}

}  // namespace moments
