#include "match/robust/model.h"

#include <cmath>

namespace match {

namespace {

lie::Vec2 src(const Pts& pts, uint32_t i) { return {pts.px[i], pts.py[i]}; }
lie::Vec2 dst(const Pts& pts, uint32_t i) { return {pts.qx[i], pts.qy[i]}; }

// A triangle that is too small in either image, or mirrored between them.
bool flatOrMirrored(const Pts& pts, uint32_t i, uint32_t j, uint32_t l) {
  const double o1 = orient(src(pts, i), src(pts, j), src(pts, l));
  const double o2 = orient(dst(pts, i), dst(pts, j), dst(pts, l));
  return !(std::fabs(o1) >= 2) || !(std::fabs(o2) >= 2) || sign(o1) != sign(o2);
}

// Whether p lies inside (or on) the triangle a, b, c.
bool inside(const lie::Vec2& p, const lie::Vec2& a, const lie::Vec2& b, const lie::Vec2& c) {
  const double u = orient(a, b, p), v = orient(b, c, p), w = orient(c, a, p);
  return (u >= 0 && v >= 0 && w >= 0) || (u <= 0 && v <= 0 && w <= 0);
}

double denominator(const Mat3& H, const Pts& pts, uint32_t i) { return H[6] * pts.px[i] + H[7] * pts.py[i] + H[8]; }

// Moves the points to their centroid and scales them to a mean distance of
// sqrt 2 from it, in place; returns the matrix that does so.
Mat3 normalise(std::vector<lie::Vec2>& p) {
  if (p.empty()) return lie::kIdentity;
  double cx = 0, cy = 0;
  for (const lie::Vec2& v : p) cx += v[0], cy += v[1];
  cx /= p.size();
  cy /= p.size();
  double m = 0;
  for (const lie::Vec2& v : p) m += std::hypot(v[0] - cx, v[1] - cy);
  m /= p.size();
  const double k = m > 0 && std::isfinite(m) ? std::sqrt(2.0) / m : 1.0;
  for (lie::Vec2& v : p) v = {(v[0] - cx) * k, (v[1] - cy) * k};
  return {k, 0, -k * cx, 0, k, -k * cy, 0, 0, 1};
}

}  // namespace

double orient(const lie::Vec2& a, const lie::Vec2& b, const lie::Vec2& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

int sign(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

bool geometricOk(const Pts& pts, std::span<const uint32_t> s) {
  const size_t m = s.size();
  for (size_t i = 0; i < m; ++i)
    for (size_t j = i + 1; j < m; ++j)
      for (size_t l = j + 1; l < m; ++l)
        if (flatOrMirrored(pts, s[i], s[j], s[l])) return false;
  if (m == 4) {
    for (size_t k = 0; k < 4; ++k) {
      const uint32_t p = s[k], a = s[(k + 1) % 4], b = s[(k + 2) % 4], c = s[(k + 3) % 4];
      if (inside(src(pts, p), src(pts, a), src(pts, b), src(pts, c))) return false;
      if (inside(dst(pts, p), dst(pts, a), dst(pts, b), dst(pts, c))) return false;
    }
  }
  return true;
}

double reproj2(const Mat3& H, const Pts& pts, size_t i) { return resid2(H, pts.px[i], pts.py[i], pts.qx[i], pts.qy[i]); }

void residuals(const Mat3& H, const Pts& pts, std::span<double> r2) {
  for (size_t i = 0; i < r2.size(); ++i) r2[i] = reproj2(H, pts, i);
}

bool cheiralityOk(const Mat3& H, const Pts& pts, std::span<const uint32_t> idx) {
  if (idx.empty()) return true;
  const int first = sign(denominator(H, pts, idx[0]));
  for (uint32_t i : idx) {
    const double w = denominator(H, pts, i);
    if (!(std::fabs(w) >= 1e-10) || sign(w) != first) return false;
  }
  return true;
}

bool scaleOk(const Mat3& H, double lo, double hi) {
  const double d = std::fabs(H[8]) > 1e-12 ? H[8] : 1.0;
  const double det = (H[0] / d) * (H[4] / d) - (H[1] / d) * (H[3] / d);
  if (!(det > 0)) return false;
  const double s = std::sqrt(det);
  return lo <= s && s <= hi;
}

bool modelOk(const Mat3& H, const Pts& pts, std::span<const uint32_t> idx, double lo, double hi) {
  for (double v : H)
    if (!std::isfinite(v)) return false;
  return cheiralityOk(H, pts, idx) && scaleOk(H, lo, hi);
}

std::optional<Mat3> fitListed(Scratch& s, const Pts& pts, std::span<const uint32_t> idx,
                              std::span<const double> w, bool homog) {
  s.src.resize(idx.size());
  s.dst.resize(idx.size());
  for (size_t k = 0; k < idx.size(); ++k) {
    s.src[k] = src(pts, idx[k]);
    s.dst[k] = dst(pts, idx[k]);
  }
  if (!homog) return lie::HAffineFromPts(s.src, s.dst, w);
  // The DLT minimises an algebraic error whose terms grow with the fourth
  // power of the coordinates: in pixels of a few hundred its normal matrix
  // is too ill-conditioned to determine the projective terms. It is solved
  // on points moved to their centroid and scaled to a mean distance of
  // sqrt 2, and the normalisation undone on the result.
  const Mat3 Ts = normalise(s.src), Td = normalise(s.dst);
  const std::optional<Mat3> Hn = lie::HHomographyFromPts(s.src, s.dst, w);
  if (!Hn) return std::nullopt;
  Mat3 H = lie::mul3(lie::inv3(Td), lie::mul3(*Hn, Ts));
  if (std::fabs(H[8]) > 1e-12)
    for (double& v : H) v /= H[8];
  return H;
}

}  // namespace match
