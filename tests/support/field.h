// A host computation of the dense displacement field, written from the
// definitions: the fixed pixel's moving position under the inverse pose
// (adjugate over determinant in long double) and the lattice's displacement
// as a sum of centred cubic B-spline kernels over the nodes, the lattice
// extended by repeating its border nodes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/host.h"

namespace testsupport {

// A g x g lattice: (x, y) per node, row-major, in units of half the image
// size; on the moving image (source) or the fixed image.
struct Lattice {
  uint32_t g = 4;
  std::vector<float> cps;
  bool source = false;
};

// Switches the engine's lattice on (g x g, on the moving image when
// `source`) and sets smooth control values of at most `amp` (that many half
// image sizes); returns the lattice.
inline Lattice setLattice(tvk_engine* e, uint32_t g, bool source, float amp = 0.04f) {
  configure(e, "{\"ffd\":true,\"ffd_grid\":" + std::to_string(g) + ",\"ffd_source\":" +
                   (source ? "true" : "false") + "}");
  Lattice l{g, std::vector<float>(2 * g * g), source};
  for (uint32_t j = 0; j < g; ++j)
    for (uint32_t i = 0; i < g; ++i) {
      l.cps[2 * (j * g + i)] = amp * std::sin(1.3f * i + 0.7f * j);
      l.cps[2 * (j * g + i) + 1] = amp * std::cos(0.9f * i - 1.1f * j);
    }
  EXPECT_EQ(tvk_set_ffd(e, l.cps.data(), l.cps.size()), 0) << takeError(e);
  return l;
}

// The centred cubic B-spline kernel.
inline double beta3(double t) {
  t = std::fabs(t);
  if (t < 1) return 2.0 / 3.0 - t * t + t * t * t / 2;
  if (t < 2) return (2 - t) * (2 - t) * (2 - t) / 6;
  return 0;
}

// The lattice displacement in pixels at the 0-based point (x, y) of a w x h
// image; the nodes sit on the pixel centres from 0 to w - 1 (h - 1).
inline void latticeShift(const Lattice& l, double x, double y, double w, double h, double& dx, double& dy) {
  dx = dy = 0;
  if (!(x >= 0 && y >= 0 && x <= w - 1 && y <= h - 1)) return;
  const int g = int(l.g);
  const double u = x * (g - 1) / std::max(w - 1, 1.0), v = y * (g - 1) / std::max(h - 1, 1.0);
  for (int j = -2; j <= g + 1; ++j)
    for (int i = -2; i <= g + 1; ++i) {
      const double b = beta3(u - i) * beta3(v - j);
      if (b == 0) continue;
      const size_t k = 2 * (size_t(std::clamp(j, 0, g - 1)) * g + size_t(std::clamp(i, 0, g - 1)));
      dx += b * l.cps[k] * w / 2;
      dy += b * l.cps[k + 1] * h / 2;
    }
}

// The inverse of a 3 x 3 matrix by its adjugate.
inline void inverse3(const double m[9], double out[9]) {
  const long double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const long double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const long double det = a * A + b * B + c * C;
  const long double adj[9] = {A, -(b * i - c * h), b * f - c * e, B, a * i - c * g, -(a * f - c * d),
                              C, -(a * h - b * g), a * e - b * d};
  for (int k = 0; k < 9; ++k) out[k] = double(adj[k] / det);
}

// The 0-based moving position T of the 0-based fixed point (x, y) under the
// pose H (moving -> fixed, 1-based pixels) and the lattice on a lw x lh
// moving or rw x rh fixed image: a fixed-image lattice displaces (x, y)
// before the inverse pose maps it, a moving-image lattice displaces the
// mapped position. False where the pose gives no position.
inline bool movingPosition(const double Hi[9], uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh,
                           const Lattice* lat, double x, double y, double& tx, double& ty) {
  auto map = [&](double X, double Y) {
    const double s = Hi[6] * X + Hi[7] * Y + Hi[8];
    if (std::fabs(s) < 1e-12) return false;
    tx = (Hi[0] * X + Hi[1] * Y + Hi[2]) / s - 1;
    ty = (Hi[3] * X + Hi[4] * Y + Hi[5]) / s - 1;
    return true;
  };
  double dx = 0, dy = 0;
  if (lat != nullptr && !lat->source) {
    latticeShift(*lat, x, y, rw, rh, dx, dy);
    return map(x + 1.0 + dx, y + 1.0 + dy);
  }
  if (!map(x + 1.0, y + 1.0)) return false;
  if (lat != nullptr) {
    latticeShift(*lat, tx, ty, lw, lh, dx, dy);
    tx += dx;
    ty += dy;
  }
  return true;
}

// 2 * rw * rh values (dx, dy per fixed pixel, row-major): T(P) - P with T
// the 0-based moving position of the fixed pixel P; (0, 0) where the pose
// gives no position.
inline std::vector<double> referenceField(const double H[9], uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh,
                                          const Lattice* lat) {
  double Hi[9];
  inverse3(H, Hi);
  std::vector<double> out(2 * size_t(rw) * rh, 0.0);
  for (uint32_t y = 0; y < rh; ++y)
    for (uint32_t x = 0; x < rw; ++x) {
      double tx, ty;
      if (!movingPosition(Hi, lw, lh, rw, rh, lat, x, y, tx, ty)) continue;
      const size_t k = 2 * (size_t(y) * rw + x);
      out[k] = tx - x;
      out[k + 1] = ty - y;
    }
  return out;
}

}  // namespace testsupport
