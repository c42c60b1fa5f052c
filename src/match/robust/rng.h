// The seeded generator of the CPU fitter: a 32-bit integer hash applied to
// its own output. Every fit starts a new one from its seed, so a fit draws
// the same numbers on every run.
#pragma once

#include <cstdint>

namespace match {

struct Rng {
  uint32_t s = 1;  // the state: the last hash value before its final xor-shift

  // Seed 0 behaves as seed 1.
  static Rng init(uint32_t seed) { return Rng{seed == 0 ? 1u : seed}; }

  uint32_t next() {
    uint32_t x = s;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    s = x;
    return x ^ (x >> 16);
  }

  // A uniform number in [0, 1).
  double uniform() { return static_cast<double>(next()) * 0x1p-32; }
};

}  // namespace match
