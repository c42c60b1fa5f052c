/*
 * Builds the geometric ladder of climb step lengths in a caller's fixed 12-slot buffer and returns
 * a view of just the rungs it filled.
 */
#include "climb.h"

#include <algorithm>
#include <cmath>

namespace climb {

double geoRatio(double decay) { return decay > 0 ? std::clamp(decay, 0.2, 0.95) : 0.5; }

std::span<const double> geoAmps(double a0, double decay, uint32_t steps, std::span<double, kMaxRungs> buf) {
  const double first = a0 > 0 ? a0 : 0.08;
  const double ratio = geoRatio(decay);
  uint32_t n = std::min(steps, kMaxRungs);
  // Steps of 0 or 1 still yield two rungs; for example a0 0 and decay 0 give 0.08 then 0.04.
  if (n < 3) n = 2;
  for (uint32_t i = 0; i < n; ++i) buf[i] = first * std::pow(ratio, i);
  return std::span<const double>(buf.data(), n);
}

}  // namespace climb
