// The fits of a pose to point pairs: weighted least-squares affine
// transforms and the weighted direct linear transform of a homography, with
// the checks that refuse pairs which determine no pose.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lie.h"

namespace lie {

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
