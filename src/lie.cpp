/*
 * Implements the pose algebra declared in lie.h on row-major 3x3 f64 matrices, with no shared
 * state. A tangent step goes through hat, then expm3, then conjugation by destN's normalisation,
 * then a left product with the pose, then projectGroup; composeN takes exactly this path. vee and
 * generators give the reverse map and the basis matrices that adjointGrad conjugates. inv3 feeds
 * both composeN and adjointGrad, so its determinant floor shapes their results. regFrame and
 * canvasH turn a pose into the canvas both images share.
 */
#include "lie.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace lie {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Mat3 scaled(const Mat3& m, double s) {
  Mat3 r;
  for (int i = 0; i < 9; ++i) r[i] = m[i] * s;
  return r;
}

// Projective denominator floor shared by point mapping and the canvas frame.
double floorZ(double z) { return std::fabs(z) < 1e-8 ? 1e-8 : z; }

}  // namespace

size_t nKeys(Group g) { return g == Group::affine ? 6 : 8; }

Mat3 mul3(const Mat3& a, const Mat3& b) { return linalg::mul(a, b); }

// NaN fails both comparisons and so gives 0, which inv3 relies on.
double sign(double x) {
  if (x > 0) return 1;
  if (x < 0) return -1;
  return 0;
}

Mat3 inv3(const Mat3& m) {
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  // A NaN or exactly zero determinant leaves sign(det) at 0, so s becomes infinite; a tiny one
  // such as 1e-20 is raised to 1e-18, giving s = 1e18.
  const double mag = std::isnan(det) ? 1e-18 : std::max(std::fabs(det), 1e-18);
  const double s = 1.0 / (mag * sign(det));
  // Transpose of the cofactor matrix; the first column reuses the first-row cofactors from the
  // determinant.
  const Mat3 adj = {c00,
                    m[2] * m[7] - m[1] * m[8],
                    m[1] * m[5] - m[2] * m[4],
                    c01,
                    m[0] * m[8] - m[2] * m[6],
                    m[2] * m[3] - m[0] * m[5],
                    c02,
                    m[1] * m[6] - m[0] * m[7],
                    m[0] * m[4] - m[1] * m[3]};
  const Mat3 inv = scaled(adj, s);
  // One Newton step: inv (2I - m inv).
  Mat3 corr = mul3(m, inv);
  // Indices 0, 4 and 8 are the diagonal, so corr becomes 2I - m inv.
  for (int i = 0; i < 9; ++i) corr[i] = (i % 4 == 0 ? 2.0 : 0.0) - corr[i];
  return mul3(inv, corr);
}

Vec2 mapPt(const Mat3& H, double x, double y) {
  // The parentheses fix the summation order, so results match bit for bit wherever this is
  // compared.
  const double X = (H[0] * x + H[1] * y) + H[2];
  const double Y = (H[3] * x + H[4] * y) + H[5];
  // The floor replaces small negative denominators too: -1e-9 becomes +1e-8, which flips the
  // point's side.
  const double z = floorZ((H[6] * x + H[7] * y) + H[8]);
  return {X / z, Y / z};
}

Vec2 movingCentroid(const Mat3& H, double w, double h) {
  const double cx[4] = {1, w, w, 1};
  const double cy[4] = {1, 1, h, h};
  double sx = 0, sy = 0;
  for (int k = 0; k < 4; ++k) {
    const Vec2 p = mapPt(H, cx[k], cy[k]);
    sx += p[0];
    sy += p[1];
  }
  return {sx * 0.25, sy * 0.25};
}

Mat3 destN(double w0, double h0) {
  const double w = std::max(w0, 1.0), h = std::max(h0, 1.0);
  const double sx = 0.5 * w, sy = 0.5 * h;
  // For w = 4 this gives x -> (x - 2.5) / 2, so the outer edges 0.5 and 4.5 of pixels 1..4 land on
  // -1 and +1.
  return {1 / sx, 0, (-0.5 * (w + 1)) / sx, 0, 1 / sy, (-0.5 * (h + 1)) / sy, 0, 0, 1};
}

Mat3 hat(const Tangent& x, Group g) {
  Mat3 A{};
  double iso;
  if (g == Group::homography) {
    // The homography algebra is trace-free, so the scale coordinate spreads as x3/3, x3/3 and -2
    // x3/3 over the diagonal.
    iso = x[3] / 3;
    A[8] = -2 * iso;
    A[6] = x[6];
    A[7] = x[7];
  } else {
    iso = x[3];
  }
  A[0] = iso + x[4];
  A[4] = iso - x[4];
  A[1] = x[5] - x[2];
  A[3] = x[2] + x[5];
  A[2] = x[0];
  A[5] = x[1];
  return A;
}

Tangent vee(const Mat3& A0, Group g) {
  Mat3 A = A0;
  Tangent r{};
  if (g == Group::homography) {
    // Removing the trace share from A0 and A4 projects off the identity direction, which is not in
    // the algebra; for a hat output t is 0 and r3 returns x3 exactly.
    const double t = (A[0] + A[4] + A[8]) / 3;
    A[0] -= t;
    A[4] -= t;
    r[3] = (A[0] + A[4]) * 0.5 * 3;
    r[6] = A[6];
    r[7] = A[7];
  } else {
    r[3] = (A[0] + A[4]) * 0.5;
  }
  r[0] = A[2];
  r[1] = A[5];
  r[2] = (A[3] - A[1]) * 0.5;
  r[4] = (A[0] - A[4]) * 0.5;
  r[5] = (A[3] + A[1]) * 0.5;
  return r;
}

Mat3 expm3(const Mat3& A0) {
  double m = 0;
  for (double a : A0) m = std::max(m, std::fabs(a));
  int s = 0;
  // Halving s times keeps the largest entry at or below 0.5; for m = 3, s = ceil(log2 6) = 3, so
  // entries are scaled by 1/8.
  if (m > 0.5) s = static_cast<int>(std::clamp(std::ceil(std::log2(2 * m)), 0.0, 10.0));
  const Mat3 A = scaled(A0, std::pow(0.5, s));
  Mat3 E = kIdentity;
  Mat3 T = kIdentity;
  for (int k = 1; k <= 13; ++k) {
    // T carries A^k / k!, built from the previous term instead of from fresh powers.
    T = scaled(mul3(T, A), 1.0 / k);
    for (int i = 0; i < 9; ++i) E[i] += T[i];
  }
  for (int i = 0; i < s; ++i) E = mul3(E, E);
  return E;
}

Mat3 projectGroup(const Mat3& H, Group g) {
  // A near-zero H8 leaves the entries unscaled rather than dividing by it.
  const double d = std::fabs(H[8]) > 1e-12 ? H[8] : 1.0;
  Mat3 r = H;
  for (int i = 0; i < 6; ++i) r[i] = H[i] / d;
  if (g == Group::homography) {
    for (int i = 6; i < 9; ++i) r[i] = H[i] / d;
  } else {
    r[6] = 0;
    r[7] = 0;
    r[8] = 1;
  }
  return r;
}

Mat3 composeN(const Mat3& H0, const Tangent& x, Group g, double dw, double dh) {
  const Mat3 N = destN(dw, dh);
  // Multiplying on the left applies the step after H0, in fixed-image pixels.
  const Mat3 step = mul3(mul3(inv3(N), expm3(hat(x, g))), N);
  return projectGroup(mul3(step, H0), g);
}

std::array<Mat3, 8> generators(Group g, std::optional<Vec2> dest) {
  std::array<Mat3, 8> G{};
  // These match hat term by term, so with no dest hat(x) equals the sum of x_k G[k].
  G[0][2] = 1;
  G[1][5] = 1;
  G[2][3] = 1;
  G[2][1] = -1;
  if (g == Group::homography) {
    G[3][0] = 1.0 / 3;
    G[3][4] = 1.0 / 3;
    G[3][8] = -2.0 / 3;
    G[6][6] = 1;
    G[7][7] = 1;
  } else {
    G[3][0] = 1;
    G[3][4] = 1;
  }
  G[4][0] = 1;
  G[4][4] = -1;
  G[5][1] = 1;
  G[5][3] = 1;
  if (dest) {
    const Mat3 N = destN((*dest)[0], (*dest)[1]);
    const Mat3 Ni = inv3(N);
    for (size_t k = 0; k < nKeys(g); ++k) G[k] = mul3(mul3(Ni, G[k]), N);
  }
  return G;
}

Tangent adjointGrad(const Tangent& g_inv, const Mat3& H, Group g, double movW, double movH, double fixW,
                    double fixH) {
  const Mat3 Hi = inv3(H);
  const Mat3 Nm = destN(movW, movH);
  const Mat3 Nf = destN(fixW, fixH);
  // M maps fixed-normalised to moving-normalised units; a forward step exp(e G_i) turns the
  // inverse pose into a moving-side step exp(-e M G_i M^-1), hence the minus sign and the
  // chain-rule sum below.
  const Mat3 M = mul3(mul3(Nm, Hi), inv3(Nf));
  const Mat3 Mi = inv3(M);
  const std::array<Mat3, 8> G = generators(g, std::nullopt);
  const size_t n = nKeys(g);
  Tangent out{};
  for (size_t i = 0; i < n; ++i) {
    const Tangent r = vee(mul3(mul3(M, G[i]), Mi), g);
    double acc = 0;
    for (size_t k = 0; k < n; ++k) acc -= g_inv[k] * r[k];
    out[i] = acc;
  }
  return out;
}

Tangent unitAscent(const Tangent& g, Group grp) {
  const size_t n = nKeys(grp);
  Tangent u{};
  double ss = 0;
  for (size_t i = 0; i < n; ++i) {
    u[i] = g[i];
    ss += g[i] * g[i];
  }
  const double nrm = std::sqrt(ss);
  // A zero or tiny gradient is returned as is rather than divided; (3, 4, 0, ...) otherwise
  // becomes (0.6, 0.8, 0, ...).
  if (nrm < 1e-18) return u;
  for (size_t i = 0; i < n; ++i) u[i] /= nrm;
  return u;
}

std::optional<std::array<double, 8>> solveLinear(const double* A0, const double* b0, size_t n) {
  if (n > 8) return std::nullopt;
  double A[64];
  std::array<double, 8> b{};
  for (size_t i = 0; i < n * n; ++i) A[i] = A0[i];
  for (size_t i = 0; i < n; ++i) b[i] = b0[i];
  for (size_t k = 0; k < n; ++k) {
    size_t piv = k;
    for (size_t r = k + 1; r < n; ++r)
      if (std::fabs(A[r * n + k]) > std::fabs(A[piv * n + k])) piv = r;
    if (piv != k) {
      for (size_t c = 0; c < n; ++c) std::swap(A[k * n + c], A[piv * n + c]);
      std::swap(b[k], b[piv]);
    }
    const double p = A[k * n + k];
    // The negated comparison also rejects a NaN pivot.
    if (!(std::fabs(p) >= 1e-300) || !std::isfinite(p)) return std::nullopt;
    for (size_t r = 0; r < n; ++r) {
      if (r == k) continue;
      const double f = A[r * n + k] / p;
      if (f == 0) continue;
      // Every other row is cleared, above and below, so A ends diagonal and each x[i] needs only
      // one division.
      for (size_t c = k; c < n; ++c) A[r * n + c] -= f * A[k * n + c];
      b[r] -= f * b[k];
    }
  }
  std::array<double, 8> x{};
  for (size_t i = 0; i < n; ++i) {
    x[i] = b[i] / A[i * n + i];
    if (!std::isfinite(x[i])) return std::nullopt;
  }
  return x;
}

Frame regFrame(const Mat3& H, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh) {
  const double cx[4] = {1, double(lw), double(lw), 1};
  const double cy[4] = {1, 1, double(lh), double(lh)};
  // The canvas spans [min, max) in 0-based fixed pixels: the fixed image
  // [0, rw) x [0, rh), and the pixel columns and rows of the moving image's
  // corner centres, from floor(X) through ceil(X) inclusive. The right and
  // lower ends therefore take X + 1, so that a moving image sticking out
  // right of or below the fixed one keeps its last column and row.
  double minX = 0, maxX = rw, minY = 0, maxY = rh;
  for (int k = 0; k < 4; ++k) {
    const double x = cx[k], y = cy[k];
    const double z = floorZ(H[6] * x + H[7] * y + H[8]);
    // The corner pixel's centre in 0-based fixed pixels.
    const double X = (H[0] * x + H[1] * y + H[2]) / z - 1;
    const double Y = (H[3] * x + H[4] * y + H[5]) / z - 1;
    // A NaN corner is skipped; an infinite one is bounded by the clamps below.
    if (!std::isnan(X)) {
      minX = std::min(minX, X);
      maxX = std::max(maxX, X + 1);
    }
    if (!std::isnan(Y)) {
      minY = std::min(minY, Y);
      maxY = std::max(maxY, Y + 1);
    }
  }
  // For 100x80 and 640x480 images lim is 1280.
  const double lim = 2.0 * std::max({lw, rw, lh, rh, 8u});
  minX = std::clamp(minX, -lim, lim);
  minY = std::clamp(minY, -lim, lim);
  maxX = std::clamp(maxX, -lim, lim);
  maxY = std::clamp(maxY, -lim, lim);
  const double ox = std::min(std::floor(minX), 0.0);
  const double oy = std::min(std::floor(minY), 0.0);
  // With a 640-wide fixed image and a corner at X = -10.3, ox = -11 and w = 640 + 11 = 651.
  const double w = std::max(std::max(std::ceil(maxX), double(rw)) - ox, 8.0);
  const double h = std::max(std::max(std::ceil(maxY), double(rh)) - oy, 8.0);
  return Frame{static_cast<int32_t>(ox), static_cast<int32_t>(oy), static_cast<uint32_t>(w),
               static_cast<uint32_t>(h)};
}

Mat3 canvasH(const Mat3& H, const Frame& fr) {
  // Canvas pixel i is fixed pixel i + ox, so subtracting ox (adding 11 when ox = -11) moves mapped
  // points onto the canvas.
  const Mat3 T = {1, 0, -double(fr.ox), 0, 1, -double(fr.oy), 0, 0, 1};
  return mul3(T, H);
}

double jsRound(double x) {
  const double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

double mround(double x) { return sign(x) * std::floor(std::fabs(x) + 0.5); }

double jsHypotN(std::span<const double> values) {
  double m = 0;
  bool nan = false;
  for (double x : values) {
    if (std::isnan(x))
      nan = true;
    else
      m = std::max(m, std::fabs(x));
  }
  // Infinity is checked before NaN so that it wins, and an empty span returns 0.
  if (std::isinf(m)) return kInf;
  if (nan) return kNaN;
  if (m == 0) return 0;
  double sum = 0, comp = 0;
  for (double x : values) {
    // Each q is at most 1, so the squares cannot overflow; for (3, 4), m = 4 and the sum is
    // 1.5625, giving 4 * 1.25 = 5.
    const double q = std::fabs(x) / m;
    const double y = q * q - comp;
    const double t = sum + y;
    // comp holds the rounding lost by the last addition (Kahan summation), and the next term
    // subtracts it back.
    comp = (t - sum) - y;
    sum = t;
  }
  return m * std::sqrt(sum);
}

double jsHypot(double a, double b) {
  const double v[2] = {a, b};
  return jsHypotN(v);
}

}  // namespace lie
