/*
 * Scores a model from its squared residuals: MAGSAC sums the weights, while PROSAC uses the count
 * of pairs inside the radius as the quality.
 */
#include "match/robust/quality.h"

namespace match {

Score scoreH(std::span<const double> r2, double tau2, Method method) {
  Score s;
  for (double r : r2) {
    if (method == Method::magsac) {
      const double w = magWeight(r, tau2);
      s.q += w;
      s.ninl += w > 0 ? 1 : 0;
    } else {
      s.ninl += r < tau2 ? 1 : 0;
    }
  }
  if (method == Method::prosac) s.q = s.ninl;
  return s;
}

}  // namespace match
