// Gray values for the preparation filters: the robust span of an image's
// values, and the linear map that brings an image in another range into
// [0, 1] before the filters clamp it there.
#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "prep.h"

namespace prep {

Span fencedSpan(std::span<float> values) {
  // The two percentiles by rank, as the score features' fences pick them:
  // ranks lo and last - lo of the values in order.
  const uint64_t last = values.size() - 1;
  const auto lo_rank = static_cast<uint64_t>(static_cast<float>(last) * kFenceTail);
  const auto at = [&](uint64_t rank) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
  };
  const float p_lo = at(lo_rank);
  const float p_hi = at(last - lo_rank);
  const float range = p_hi - p_lo;
  float f_lo = -FLT_MAX, f_hi = FLT_MAX;
  if (range > 0.0f && range <= FLT_MAX) {
    f_lo = std::max(p_lo - kFenceReach * range, -FLT_MAX);
    f_hi = std::min(p_hi + kFenceReach * range, FLT_MAX);
  }
  Span s{FLT_MAX, -FLT_MAX};
  for (float v : values)
    if (v >= f_lo && v <= f_hi) {
      s.lo = std::min(s.lo, v);
      s.hi = std::max(s.hi, v);
    }
  return s;
}

Result<bool> intoUnitRange(std::span<const float> px, std::vector<float>& out) {
  if (std::all_of(px.begin(), px.end(), [](float v) { return v >= 0.0f && v <= 1.0f; })) return false;
  std::vector<float> mapped;
  try {
    mapped.assign(px.begin(), px.end());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const Span s = fencedSpan(mapped);
  if ((s.lo >= 0.0f && s.hi <= 1.0f) || !(s.hi > s.lo)) return false;
  // In f64, rounded once to f32: a correctly rounded quotient, so that a
  // span of [0, 255] gives exactly v / 255 as f32 division would.
  const double lo = s.lo, range = static_cast<double>(s.hi) - lo, top = FLT_MAX;
  for (size_t i = 0; i < px.size(); ++i) mapped[i] = static_cast<float>(std::clamp((px[i] - lo) / range, -top, top));
  out = std::move(mapped);
  return true;
}

}  // namespace prep
