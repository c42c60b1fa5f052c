// PROSAC sampling: minimal samples are drawn from a pool of the best-ranked
// pairs that grows with the trial count, so that the most trusted pairs are
// tried first and every pair is reached eventually.
#pragma once

#include <cstdint>
#include <span>

#include "match/robust/rng.h"

namespace match {

class Prosac {
 public:
  // n pairs, ranked best first; samples of m pairs.
  Prosac(uint32_t n, uint32_t m) : n_(n), m_(m), k_(m) {}

  // Grows the pool for trial t (1, 2, ...): pair k joins at the first trial
  // after C(k, m), so with m = 3 the pool grows at t = 2, 5, 11, 21, 36, ...
  void grow(uint32_t t);
  // Draws m distinct pairs into sample (sample.size() == m) with at most 80
  // draws: the newest pool member completes every sample once the pool has
  // grown, the others are uniform over the rest of the pool. False when the
  // draws do not give m distinct pairs.
  bool draw(Rng& rng, std::span<uint32_t> sample) const;

  uint32_t pool() const { return k_; }

 private:
  uint32_t n_;
  uint32_t m_;
  uint32_t k_;
  double tn_ = 1.0;  // C(k, m): the trial after which the pool grows next
};

}  // namespace match
