// PROSAC sampling: minimal samples are drawn from a pool of the best-ranked
// pairs that grows with the trial count, so that the most trusted pairs are
// tried first and every pair is reached by the end of the trial budget.
#pragma once

#include <cstdint>
#include <span>

#include "match/robust/rng.h"

namespace match {

class Prosac {
 public:
  // n pairs, ranked best first; samples of m pairs; `budget` trials in all.
  Prosac(uint32_t n, uint32_t m, uint32_t budget);

  // Grows the pool for trial t (1, 2, ...). With T_k = budget C(k, m) /
  // C(n, m), the number of the budget's samples that a uniform draw from
  // all n pairs would take from the best k alone, pair k (0-based) joins
  // the pool at the first trial after T'_k, where T'_m = 1 and T'_k+1 =
  // T'_k + ceil(T_k+1 - T_k): one pair a trial while the expected samples
  // of a larger pool stay below one, then in step with T_k, so that the pool
  // holds all n pairs by about the last trial of the budget.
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
  double t_k_;        // T_k of the current pool size
  double grow_after_;  // T'_k: the trial after which the pool grows next
};

}  // namespace match
