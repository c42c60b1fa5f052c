#include "export/field.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace exporter {
namespace {

// A double as f32; beyond the f32 range an infinity of its sign.
float toF32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Below this, |det| of a pose whose columns are scaled to unit size is
// rounding noise: the columns are dependent to working precision. Genuine
// poses, strong perspective and tiny scales included, stay many orders of
// magnitude above it.
constexpr double kSingular = 1e-12;

// Whether a finite H is singular relative to its scale. Each column is first
// scaled by a power of two to a largest magnitude in [0.5, 1), which is exact
// and keeps the products below in range for entries of 1e200 or 1e-200;
// |det| is then compared with the product of the column norms, its largest
// possible value (Hadamard's bound): the ratio is 1 for orthogonal columns,
// 0 for dependent ones, and does not change when a column (an axis of the
// moving image, or the whole pose) is scaled.
bool singular(const lie::Mat3& H) {
  lie::Mat3 S;
  double norms = 1;
  for (int c = 0; c < 3; ++c) {
    const double top = std::max({std::fabs(H[c]), std::fabs(H[3 + c]), std::fabs(H[6 + c])});
    if (top == 0) return true;
    int e = 0;
    std::frexp(top, &e);
    for (int r = 0; r < 3; ++r) S[3 * r + c] = std::ldexp(H[3 * r + c], -e);
    norms *= std::sqrt(S[c] * S[c] + S[3 + c] * S[3 + c] + S[6 + c] * S[6 + c]);
  }
  const double det = S[0] * (S[4] * S[8] - S[5] * S[7]) - S[1] * (S[3] * S[8] - S[5] * S[6]) +
                     S[2] * (S[3] * S[7] - S[4] * S[6]);
  return !(std::fabs(det) > kSingular * norms);
}

// Whether some fixed pixel has a mapped position under Hi, the fixed ->
// moving pose. The denominator s is affine in the point, so its largest
// magnitude over a rectangle is at one of its corners. A lattice on the
// fixed image moves each pixel by at most its largest control point times
// half the image size (the B-spline weights are non-negative and sum to 1),
// so the rectangle grows by that much.
bool mapsAPixel(const Opts& o, const lie::Mat3& Hi) {
  if (o.rw == 0 || o.rh == 0) return true;  // no pixel to map, nothing to lose
  double gx = 0, gy = 0;
  if (o.lattice() && !o.source) {
    const size_t n = std::min<size_t>(o.cps->size(), 2 * size_t{o.g} * o.g);
    for (size_t i = 0; i + 1 < n; i += 2) {
      gx = std::max(gx, std::fabs(double{(*o.cps)[i]}) * o.rw / 2);
      gy = std::max(gy, std::fabs(double{(*o.cps)[i + 1]}) * o.rh / 2);
    }
  }
  for (double y : {1 - gy, o.rh + gy})
    for (double x : {1 - gx, o.rw + gx})
      if (apply3(Hi, x, y)) return true;
  return false;
}

}  // namespace

Status checkFinite(const Opts& o) {
  for (double v : o.H)
    if (!std::isfinite(v)) return Error::NotFinite;
  if (o.cps) {
    const size_t n = std::min<size_t>(o.cps->size(), 2 * size_t{o.g} * o.g);
    for (size_t i = 0; i < n; ++i)
      if (!std::isfinite((*o.cps)[i])) return Error::NotFinite;
  }
  // A pose that maps no pixel would give the field of zeros, the identity.
  if (singular(o.H)) return Error::NotFinite;
  const lie::Mat3 Hi = lie::inv3(o.H);
  for (double v : Hi)
    if (!std::isfinite(v)) return Error::NotFinite;
  if (!mapsAPixel(o, Hi)) return Error::NotFinite;
  return {};
}

std::optional<lie::Vec2> apply3(const lie::Mat3& M, double x, double y) {
  const double s = M[6] * x + M[7] * y + M[8];
  if (!(std::fabs(s) >= 1e-12)) return std::nullopt;  // also for a NaN denominator
  return lie::Vec2{(M[0] * x + M[1] * y + M[2]) / s - 1, (M[3] * x + M[4] * y + M[5]) / s - 1};
}

void cubicW(double t, double w[4]) {
  const double t2 = t * t, t3 = t2 * t, u = 1 - t;
  w[0] = u * u * u / 6;
  w[1] = (3 * t3 - 6 * t2 + 4) / 6;
  w[2] = (-3 * t3 + 3 * t2 + 3 * t + 1) / 6;
  w[3] = t3 / 6;
}

lie::Vec2 ffdDisp(std::span<const float> cps, uint32_t gx, uint32_t gy, double x, double y, double w, double h) {
  if (gx < 2 || gy < 2 || cps.size() < 2 * size_t{gx} * gy) return {0, 0};
  // Written so that a NaN position counts as outside.
  if (!(x >= 0 && y >= 0 && x <= w - 1 && y <= h - 1)) return {0, 0};
  const double sx = std::max(w - 1, 1.0) / (gx - 1), sy = std::max(h - 1, 1.0) / (gy - 1);
  const double u = x / sx, v = y / sy;
  const double iu = std::floor(u), iv = std::floor(v);
  double bu[4], bv[4];
  cubicW(std::clamp(u - iu, 0.0, 1.0), bu);
  cubicW(std::clamp(v - iv, 0.0, 1.0), bv);
  const int64_t iu0 = static_cast<int64_t>(iu), iv0 = static_cast<int64_t>(iv);
  double dx = 0, dy = 0;
  for (int jj = 0; jj < 4; ++jj) {
    const int64_t j = std::clamp<int64_t>(iv0 - 1 + jj, 0, gy - 1);
    for (int ii = 0; ii < 4; ++ii) {
      const int64_t i = std::clamp<int64_t>(iu0 - 1 + ii, 0, gx - 1);
      const double wt = bu[ii] * bv[jj];
      const size_t k = 2 * static_cast<size_t>(j * gx + i);
      dx += wt * double{cps[k]} * (w / 2);
      dy += wt * double{cps[k + 1]} * (h / 2);
    }
  }
  return {dx, dy};
}

void displacementField(const Opts& o, std::span<float> out, uint64_t first) {
  if (o.rw == 0) return;
  const lie::Mat3 Hi = lie::inv3(o.H);  // fixed -> moving, 1-based
  const bool lattice = o.cps.has_value();
  const std::span<const float> cps = lattice ? *o.cps : std::span<const float>();
  for (size_t k = 0; k + 1 < out.size(); k += 2) {
    const uint64_t pixel = first + k / 2;
    const double x = double(pixel % o.rw), y = double(pixel / o.rw);
    std::optional<lie::Vec2> t;
    if (!lattice) {
      t = apply3(Hi, x + 1, y + 1);
    } else if (!o.source) {
      // A target lattice moves the fixed pixel first; the pose then maps
      // the displaced point, as the overlay's warp does.
      const lie::Vec2 d = ffdDisp(cps, o.g, o.g, x, y, o.rw, o.rh);
      t = apply3(Hi, x + 1 + d[0], y + 1 + d[1]);
    } else {
      t = apply3(Hi, x + 1, y + 1);
      if (t) {
        const lie::Vec2 d = ffdDisp(cps, o.g, o.g, (*t)[0], (*t)[1], o.lw, o.lh);
        t = lie::Vec2{(*t)[0] + d[0], (*t)[1] + d[1]};
      }
    }
    out[k] = t && std::isfinite((*t)[0]) ? toF32((*t)[0] - x) : 0.0f;
    out[k + 1] = t && std::isfinite((*t)[1]) ? toF32((*t)[1] - y) : 0.0f;
  }
}

lie::Mat3 H0FromH(const lie::Mat3& H) {
  const lie::Mat3 back = {1, 0, -1, 0, 1, -1, 0, 0, 1};
  const lie::Mat3 fwd = {1, 0, 1, 0, 1, 1, 0, 0, 1};
  return lie::mul3(lie::mul3(back, H), fwd);
}

lie::Mat3 normalised(const lie::Mat3& H) {
  const double s = H[8];
  if (!std::isfinite(s) || std::fabs(s) <= 1e-12) return H;
  lie::Mat3 r;
  for (int i = 0; i < 9; ++i) r[i] = H[i] / s;
  return r;
}

bool isAffineH(const lie::Mat3& M) {
  return std::fabs(M[6]) < 1e-8 && std::fabs(M[7]) < 1e-8 && std::fabs(M[8] - 1) < 1e-5;
}

bool isAffineHomography(const lie::Mat3& H) {
  const lie::Mat3 n = normalised(H);
  return isAffineH(n) && isAffineH(H0FromH(n));
}

}  // namespace exporter
