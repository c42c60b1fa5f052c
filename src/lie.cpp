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
  const double mag = std::isnan(det) ? 1e-18 : std::max(std::fabs(det), 1e-18);
  const double s = 1.0 / (mag * sign(det));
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
  for (int i = 0; i < 9; ++i) corr[i] = (i % 4 == 0 ? 2.0 : 0.0) - corr[i];
  return mul3(inv, corr);
}

Vec2 mapPt(const Mat3& H, double x, double y) {
  const double X = (H[0] * x + H[1] * y) + H[2];
  const double Y = (H[3] * x + H[4] * y) + H[5];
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
  return {1 / sx, 0, (-0.5 * (w + 1)) / sx, 0, 1 / sy, (-0.5 * (h + 1)) / sy, 0, 0, 1};
}

Mat3 hat(const Tangent& x, Group g) {
  Mat3 A{};
  double iso;
  if (g == Group::homography) {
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
  if (m > 0.5) s = static_cast<int>(std::clamp(std::ceil(std::log2(2 * m)), 0.0, 10.0));
  const Mat3 A = scaled(A0, std::pow(0.5, s));
  Mat3 E = kIdentity;
  Mat3 T = kIdentity;
  for (int k = 1; k <= 13; ++k) {
    T = scaled(mul3(T, A), 1.0 / k);
    for (int i = 0; i < 9; ++i) E[i] += T[i];
  }
  for (int i = 0; i < s; ++i) E = mul3(E, E);
  return E;
}

Mat3 projectGroup(const Mat3& H, Group g) {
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
  const Mat3 step = mul3(mul3(inv3(N), expm3(hat(x, g))), N);
  return projectGroup(mul3(step, H0), g);
}

std::array<Mat3, 8> generators(Group g, std::optional<Vec2> dest) {
  std::array<Mat3, 8> G{};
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
    if (!(std::fabs(p) >= 1e-300) || !std::isfinite(p)) return std::nullopt;
    for (size_t r = 0; r < n; ++r) {
      if (r == k) continue;
      const double f = A[r * n + k] / p;
      if (f == 0) continue;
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
    if (!std::isnan(X)) {
      minX = std::min(minX, X);
      maxX = std::max(maxX, X + 1);
    }
    if (!std::isnan(Y)) {
      minY = std::min(minY, Y);
      maxY = std::max(maxY, Y + 1);
    }
  }
  const double lim = 2.0 * std::max({lw, rw, lh, rh, 8u});
  minX = std::clamp(minX, -lim, lim);
  minY = std::clamp(minY, -lim, lim);
  maxX = std::clamp(maxX, -lim, lim);
  maxY = std::clamp(maxY, -lim, lim);
  const double ox = std::min(std::floor(minX), 0.0);
  const double oy = std::min(std::floor(minY), 0.0);
  const double w = std::max(std::max(std::ceil(maxX), double(rw)) - ox, 8.0);
  const double h = std::max(std::max(std::ceil(maxY), double(rh)) - oy, 8.0);
  return Frame{static_cast<int32_t>(ox), static_cast<int32_t>(oy), static_cast<uint32_t>(w),
               static_cast<uint32_t>(h)};
}

Mat3 canvasH(const Mat3& H, const Frame& fr) {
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
  if (std::isinf(m)) return kInf;
  if (nan) return kNaN;
  if (m == 0) return 0;
  double sum = 0, comp = 0;
  for (double x : values) {
    const double q = std::fabs(x) / m;
    const double y = q * q - comp;
    const double t = sum + y;
    comp = (t - sum) - y;
    sum = t;
  }
  return m * std::sqrt(sum);
}

double jsHypot(double a, double b) {
  const double v[2] = {a, b};
  return jsHypotN(v);
}

// ---- Fits ---------------------------------------------------------------------

namespace {

// Which pairs take part in a fit, and whether the input is usable at all.
struct Usable {
  size_t count = 0;  // pairs with positive weight
  bool ok = false;   // lengths fit and every value that matters is finite
};

bool takesPart(std::span<const double> w, size_t i) { return w.empty() || w[i] > 0; }

Usable checkPairs(std::span<const Vec2> src, std::span<const Vec2> dst, std::span<const double> w) {
  Usable u;
  const size_t n = src.size();
  if (dst.size() < n || (!w.empty() && w.size() < n)) return u;
  for (size_t i = 0; i < n; ++i) {
    if (!w.empty() && !std::isfinite(w[i])) return u;
    if (!takesPart(w, i)) continue;
    if (!std::isfinite(src[i][0]) || !std::isfinite(src[i][1]) || !std::isfinite(dst[i][0]) ||
        !std::isfinite(dst[i][1]))
      return u;
    ++u.count;
  }
  u.ok = true;
  return u;
}

// Weighted centroid and spread of the usable points of one side.
struct Spread {
  double cx = 0, cy = 0;
  double sxx = 0, syy = 0, sxy = 0;  // weighted second central moments
};

Spread spreadOf(std::span<const Vec2> p, std::span<const double> w, size_t n) {
  Spread s;
  double sw = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!takesPart(w, i)) continue;
    const double wi = w.empty() ? 1.0 : w[i];
    sw += wi;
    s.cx += wi * p[i][0];
    s.cy += wi * p[i][1];
  }
  s.cx /= sw;
  s.cy /= sw;
  for (size_t i = 0; i < n; ++i) {
    if (!takesPart(w, i)) continue;
    const double wi = w.empty() ? 1.0 : w[i];
    const double dx = p[i][0] - s.cx, dy = p[i][1] - s.cy;
    s.sxx += wi * dx * dx;
    s.syy += wi * dy * dy;
    s.sxy += wi * dx * dy;
  }
  s.sxx /= sw;
  s.syy /= sw;
  s.sxy /= sw;
  return s;
}

// True when the points all lie on one line (or one point): the smaller
// principal spread is a negligible fraction of the larger.
bool collinear(const Spread& s) {
  const double tr = s.sxx + s.syy;
  const double det = s.sxx * s.syy - s.sxy * s.sxy;
  return !(tr > 0) || !(det > 1e-12 * tr * tr);
}

bool allFinite(const Mat3& H) {
  for (double v : H)
    if (!std::isfinite(v)) return false;
  return true;
}

double det3(const Mat3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The two DLT rows of one pair.
void dltRows(double x, double y, double u, double v, double r1[9], double r2[9]) {
  const double a[9] = {-x, -y, -1, 0, 0, 0, u * x, u * y, u};
  const double b[9] = {0, 0, 0, -x, -y, -1, v * x, v * y, v};
  for (int k = 0; k < 9; ++k) {
    r1[k] = a[k];
    r2[k] = b[k];
  }
}

// Eigenvalues (ascending) and the eigenvector of the smallest one of a
// symmetric 9x9 matrix, by cyclic Jacobi rotations.
void jacobi9(std::array<double, 81> A, std::array<double, 9>& eig, std::array<double, 9>& v0) {
  std::array<double, 81> V{};
  for (int i = 0; i < 9; ++i) V[i * 9 + i] = 1;
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0, diag = 0;
    for (int i = 0; i < 9; ++i) {
      diag += A[i * 9 + i] * A[i * 9 + i];
      for (int j = i + 1; j < 9; ++j) off += A[i * 9 + j] * A[i * 9 + j];
    }
    if (!(off > 1e-32 * diag)) break;
    for (int p = 0; p < 9; ++p) {
      for (int q = p + 1; q < 9; ++q) {
        const double apq = A[p * 9 + q];
        if (apq == 0) continue;
        const double theta = (A[q * 9 + q] - A[p * 9 + p]) / (2 * apq);
        const double t = sign(theta == 0 ? 1.0 : theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 9; ++k) {  // columns p, q
          const double akp = A[k * 9 + p], akq = A[k * 9 + q];
          A[k * 9 + p] = c * akp - s * akq;
          A[k * 9 + q] = s * akp + c * akq;
        }
        for (int k = 0; k < 9; ++k) {  // rows p, q
          const double apk = A[p * 9 + k], aqk = A[q * 9 + k];
          A[p * 9 + k] = c * apk - s * aqk;
          A[q * 9 + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 9; ++k) {
          const double vkp = V[k * 9 + p], vkq = V[k * 9 + q];
          V[k * 9 + p] = c * vkp - s * vkq;
          V[k * 9 + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  int order[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::sort(order, order + 9, [&](int a, int b) { return A[a * 9 + a] < A[b * 9 + b]; });
  for (int i = 0; i < 9; ++i) eig[i] = A[order[i] * 9 + order[i]];
  for (int k = 0; k < 9; ++k) v0[k] = V[k * 9 + order[0]];
}

// True when the usable pairs determine no proper homography: in
// coordinates normalised to zero mean and unit spread per side, the
// algebraic error has a null space of two or more dimensions (coincident or
// collinear points), or its minimiser is a singular matrix (three of four
// source points collinear while their destinations are not, and the like).
bool homographyDegenerate(std::span<const Vec2> src, std::span<const Vec2> dst, std::span<const double> w,
                          size_t n) {
  const Spread ss = spreadOf(src, w, n), sd = spreadOf(dst, w, n);
  const double ks = std::sqrt(ss.sxx + ss.syy), kd = std::sqrt(sd.sxx + sd.syy);
  if (!(ks > 0) || !(kd > 0)) return true;
  std::array<double, 81> ata{};
  for (size_t i = 0; i < n; ++i) {
    if (!takesPart(w, i)) continue;
    const double wi = w.empty() ? 1.0 : w[i];
    double r1[9], r2[9];
    dltRows((src[i][0] - ss.cx) / ks, (src[i][1] - ss.cy) / ks, (dst[i][0] - sd.cx) / kd,
            (dst[i][1] - sd.cy) / kd, r1, r2);
    for (int a = 0; a < 9; ++a)
      for (int b = 0; b < 9; ++b) ata[a * 9 + b] += wi * (r1[a] * r1[b] + r2[a] * r2[b]);
  }
  std::array<double, 9> eig, v;
  jacobi9(ata, eig, v);
  if (!(eig[1] > 1e-10 * eig[8])) return true;
  const Mat3 Hn = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};  // unit norm
  return !(std::fabs(det3(Hn)) > 1e-9);
}

}  // namespace

std::optional<Mat3> HAffineFromPts(std::span<const Vec2> src, std::span<const Vec2> dst,
                                   std::span<const double> w) {
  const Usable use = checkPairs(src, dst, w);
  if (!use.ok || use.count < 3) return std::nullopt;
  const size_t n = src.size();
  if (collinear(spreadOf(src, w, n)) || collinear(spreadOf(dst, w, n))) return std::nullopt;

  double ata[6][6] = {}, atb[6] = {};
  for (size_t i = 0; i < n; ++i) {
    double s = 1;
    if (!w.empty()) {
      const double wp = std::max(w[i], 0.0);
      if (wp == 0) continue;
      s = std::sqrt(wp);
    }
    const double X = s * src[i][0], Y = s * src[i][1];
    const double r1[6] = {X, Y, s, 0, 0, 0};
    const double r2[6] = {0, 0, 0, X, Y, s};
    const double t1 = s * dst[i][0], t2 = s * dst[i][1];
    for (int a = 0; a < 6; ++a) {
      for (int b = 0; b < 6; ++b) ata[a][b] += r1[a] * r1[b] + r2[a] * r2[b];
      atb[a] += r1[a] * t1 + r2[a] * t2;
    }
  }
  for (int i = 0; i < 6; ++i) {
    int piv = i;
    for (int r = i + 1; r < 6; ++r)
      if (std::fabs(ata[r][i]) > std::fabs(ata[piv][i])) piv = r;
    if (piv != i) {
      for (int c = 0; c < 6; ++c) std::swap(ata[i][c], ata[piv][c]);
      std::swap(atb[i], atb[piv]);
    }
    double d = ata[i][i];
    if (d == 0) d = 1e-12;
    for (int c = i; c < 6; ++c) ata[i][c] /= d;
    atb[i] /= d;
    for (int r = 0; r < 6; ++r) {
      if (r == i) continue;
      const double f = ata[r][i];
      for (int c = i; c < 6; ++c) ata[r][c] -= ata[i][c] * f;
      atb[r] -= f * atb[i];
    }
  }
  const Mat3 H = {atb[0], atb[1], atb[2], atb[3], atb[4], atb[5], 0, 0, 1};
  if (!allFinite(H)) return std::nullopt;
  return H;
}

std::array<double, 9> solveSquare9(const std::array<double, 81>& A0, const std::array<double, 9>& b0) {
  std::array<double, 81> A = A0;
  std::array<double, 9> b = b0;
  for (int i = 0; i < 9; ++i) {
    int piv = i;
    for (int r = i + 1; r < 9; ++r)
      if (std::fabs(A[r * 9 + i]) > std::fabs(A[piv * 9 + i])) piv = r;
    if (piv != i) {
      for (int c = 0; c < 9; ++c) std::swap(A[i * 9 + c], A[piv * 9 + c]);
      std::swap(b[i], b[piv]);
    }
    double d = A[i * 9 + i];
    if (d == 0) d = 1e-18;
    for (int c = i; c < 9; ++c) A[i * 9 + c] /= d;
    b[i] /= d;
    for (int r = 0; r < 9; ++r) {
      if (r == i) continue;
      const double f = A[r * 9 + i];
      for (int c = i; c < 9; ++c) A[r * 9 + c] -= A[i * 9 + c] * f;
      b[r] -= f * b[i];
    }
  }
  return b;
}

std::optional<Mat3> HHomographyFromPts(std::span<const Vec2> src, std::span<const Vec2> dst,
                                       std::span<const double> w) {
  const Usable use = checkPairs(src, dst, w);
  if (!use.ok || use.count < 4) return std::nullopt;
  const size_t n = src.size();
  if (homographyDegenerate(src, dst, w, n)) return std::nullopt;

  std::array<double, 81> ata{};
  for (size_t i = 0; i < n; ++i) {
    const double wi = w.empty() ? 1.0 : w[i];
    if (!(wi > 0)) continue;
    double r1[9], r2[9];
    dltRows(src[i][0], src[i][1], dst[i][0], dst[i][1], r1, r2);
    for (int a = 0; a < 9; ++a)
      for (int b = 0; b < 9; ++b) ata[a * 9 + b] += wi * (r1[a] * r1[b] + r2[a] * r2[b]);
  }
  for (int i = 0; i < 9; ++i) ata[i * 9 + i] += 1e-12;
  std::array<double, 9> h = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int it = 0; it < 48; ++it) {
    h = solveSquare9(ata, h);
    double ss = 0;
    for (double v : h) ss += v * v;
    double nrm = std::sqrt(ss);
    if (nrm == 0) nrm = 1;
    for (double& v : h) v /= nrm;
  }
  const Mat3 H = projectGroup({h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]}, Group::homography);
  if (!allFinite(H)) return std::nullopt;
  return H;
}

}  // namespace lie
