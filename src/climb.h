// The refinement climb's shared pieces: the geometric ladder of step
// lengths that the climb and both global searches try along an ascent
// direction.
#pragma once

#include <cstdint>
#include <span>

namespace climb {

// The ladder's most rungs.
inline constexpr uint32_t kMaxAmps = 12;

// Writes the ladder into `buf` and returns the rungs used: first step a0
// (0.08 unless a0 > 0), ratio decay clamped to [0.2, 0.95] (0.5 unless
// decay > 0), min(steps, 12) rungs, at least 2 when fewer than 3 are asked;
// rung i = first * ratio^i.
std::span<const double> geoAmps(double a0, double decay, uint32_t steps, double (&buf)[kMaxAmps]);

}  // namespace climb
