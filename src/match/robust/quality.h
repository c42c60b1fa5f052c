// The quality of a model over all pairs: its inlier count (PROSAC), or the
// sum of MAGSAC-style weights that fall from 1 at zero residual to 0 at the
// inlier radius.
#pragma once

#include <cstdint>
#include <span>

#include "match/fit.h"

namespace match {

struct Score {
  double q = 0;       // the quality
  uint32_t ninl = 0;  // pairs with r2 < tau2 (prosac) or a positive weight (magsac)
};

// (1 - r2/tau2)^2 inside the radius, else 0.
inline double magWeight(double r2, double tau2) {
  if (!(r2 < tau2)) return 0;
  const double t = 1.0 - r2 / tau2;
  return t * t;
}

Score scoreH(std::span<const double> r2, double tau2, Method method);

}  // namespace match
