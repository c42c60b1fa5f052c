/*
 * Refits a model on the pairs whose squared residual is below tau2, optionally weighting each by
 * magWeight. It returns the model only when at least 3 (affine) or 4 (homography) pairs remain and
 * modelOk accepts it on them.
 */
#include "match/robust/local.h"

#include "match/robust/quality.h"

namespace match {

std::optional<Mat3> refit(Scratch& s, const Pts& pts, std::span<const double> r2, double tau2, bool homog,
                          bool weighted, double lo, double hi) {
  s.idx.clear();
  s.w.clear();
  for (size_t i = 0; i < r2.size(); ++i) {
    // Written as a negated comparison, so a NaN residual is also skipped.
    if (!(r2[i] < tau2)) continue;
    const double w = weighted ? magWeight(r2[i], tau2) : 1.0;
    if (!(w > 0)) continue;
    s.idx.push_back(static_cast<uint32_t>(i));
    if (weighted) s.w.push_back(w);
  }
  // Fewer than three pairs cannot determine an affine map, and fewer than four cannot determine a
  // homography.
  if (s.idx.size() < (homog ? 4u : 3u)) return std::nullopt;
  std::optional<Mat3> H = fitListed(s, pts, s.idx, s.w, homog);
  if (!H || !modelOk(*H, pts, s.idx, lo, hi)) return std::nullopt;
  return H;
}

}  // namespace match
