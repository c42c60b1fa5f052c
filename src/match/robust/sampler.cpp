#include "match/robust/sampler.h"

#include <algorithm>
#include <cmath>

namespace match {

namespace {
constexpr int kMaxDraws = 80;
}

Prosac::Prosac(uint32_t n, uint32_t m, uint32_t budget) : n_(n), m_(m), k_(m), t_k_(budget), grow_after_(1.0) {
  // T_m = budget / C(n, m), formed factor by factor so that it neither
  // overflows nor loses its digits for large n.
  for (uint32_t i = 0; i < m && n > i; ++i) t_k_ = t_k_ * (m - i) / (n - i);
}

void Prosac::grow(uint32_t t) {
  if (static_cast<double>(t) > grow_after_ && k_ < n_) {
    ++k_;
    const double next = t_k_ * k_ / (k_ - m_);
    grow_after_ += std::max(1.0, std::ceil(next - t_k_));
    t_k_ = next;
  }
}

bool Prosac::draw(Rng& rng, std::span<uint32_t> sample) const {
  const bool grown = k_ > m_;
  const uint32_t range = grown ? k_ - 1 : k_;
  size_t have = 0;
  for (int d = 0; d < kMaxDraws && have < m_; ++d) {
    uint32_t pick;
    if (grown && have + 1 == m_) {
      pick = k_ - 1;
    } else {
      pick = static_cast<uint32_t>(rng.uniform() * range);
    }
    bool dup = false;
    for (size_t i = 0; i < have; ++i) dup = dup || sample[i] == pick;
    if (!dup) sample[have++] = pick;
  }
  return have == m_;
}

}  // namespace match
