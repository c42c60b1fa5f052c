// What the refinement climb shares with the searches and the C API: the
// geometric ladder of step lengths and the climb's result record.
#pragma once

#include <cstdint>
#include <span>

#include "lie.h"

namespace climb {

// The C record of a climb (tvk_climb_result): 88 bytes.
struct Result {
  lie::Mat3 H = lie::kIdentity;  // final pose, moving to fixed, 1-based pixels
  double score = 0;                            // score of the final pose (0 when undefined)
  uint32_t iterations = 0;                     // iterations finished
  uint32_t moved = 0;                          // 1: at least one step, and above the start score
};
static_assert(sizeof(Result) == 88);

inline constexpr uint32_t kMaxRungs = 12;

// The ratio of a ladder: decay clamped to [0.2, 0.95], or 0.5 when decay is
// not positive.
double geoRatio(double decay);

// The geometric ladder of step lengths, written into `buf` and returned as
// the run it fills: the first rung a0 (0.08 when a0 is not positive), each
// next one geoRatio(decay) times the one before, min(steps, 12) rungs but at
// least 2.
std::span<const double> geoAmps(double a0, double decay, uint32_t steps, std::span<double, kMaxRungs> buf);

}  // namespace climb
