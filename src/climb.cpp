#include "climb.h"

#include <algorithm>

namespace climb {

std::span<const double> geoAmps(double a0, double decay, uint32_t steps, double (&buf)[kMaxAmps]) {
  const double first = a0 > 0 ? a0 : 0.08;
  const double ratio = decay > 0 ? std::clamp(decay, 0.2, 0.95) : 0.5;
  uint32_t n = std::min(steps, kMaxAmps);
  if (n < 3) n = 2;
  double a = first;
  for (uint32_t i = 0; i < n; ++i, a *= ratio) buf[i] = a;
  return std::span<const double>(buf, n);
}

}  // namespace climb
