// Rounding of f32 values to IEEE half precision (round to nearest even), as
// 16-bit working texels store them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace testsupport {

inline uint16_t halfBits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t a = x & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return sign | 0x7E00u;  // NaN
  if (a >= 0x477FF000u) return sign | 0x7C00u;  // rounds to infinity
  if (a < 0x38800000u) {                         // half subnormal or zero
    float v;
    std::memcpy(&v, &a, 4);
    return sign | static_cast<uint16_t>(std::nearbyint(v * 16777216.0f));
  }
  uint32_t h = ((a >> 23) - 112) << 10 | (a & 0x7FFFFFu) >> 13;
  const uint32_t rem = a & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

inline float halfValue(uint16_t h) {
  const float mag = (h & 0x7C00u) == 0 ? std::ldexp(static_cast<float>(h & 0x3FFu), -24)
                    : (h & 0x7C00u) == 0x7C00u
                        ? ((h & 0x3FFu) ? NAN : INFINITY)
                        : std::ldexp(static_cast<float>((h & 0x3FFu) | 0x400u), ((h >> 10) & 0x1F) - 25);
  return (h & 0x8000u) ? -mag : mag;
}

// f rounded to the nearest half-precision value.
inline float toHalf(float f) { return halfValue(halfBits(f)); }

}  // namespace testsupport
