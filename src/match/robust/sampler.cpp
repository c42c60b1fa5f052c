/*
 * Grows the PROSAC pool of best-ranked pairs with the trial count and draws minimal samples from
 * it, skipping duplicate picks within a fixed draw budget.
 */
#include "match/robust/sampler.h"

namespace match {

namespace {
constexpr int kMaxDraws = 80;
}

void Prosac::grow(uint32_t t) {
  if (static_cast<double>(t) > tn_ && k_ < n_) {
    ++k_;
    // Turns C(k-1, m) into C(k, m): with m = 3, tn_ goes 1, 4, 10.
    tn_ = tn_ * k_ / (k_ - m_);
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
