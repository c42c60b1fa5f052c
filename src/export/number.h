// The exact decimal number writer of every exported text: a 64-bit float
// printed with exactly 17 significant digits, computed exactly from its
// stored value with wide unsigned integers (floating point only estimates
// the decimal exponent). Seventeen digits tell every double from its
// neighbours, so a reader gets back the very same double.
#pragma once

#include <cstdint>
#include <span>

#include "export/text.h"
#include "result.h"

namespace exporter {

// An unsigned integer of 1,536 bits, 32-bit limbs, least significant first:
// wide enough for every intermediate value of the digit computation (the
// largest, for the smallest subnormal, is below 2^1200).
struct Wide {
  static constexpr int kLimbs = 48;
  uint32_t limb[kLimbs] = {};

  static Wide of(uint64_t v);
};

// 10^k (k >= 0) as a wide integer, by repeated multiplication by ten.
Wide pow10(uint32_t k);

// The 17 significant digits of |x| (finite, nonzero): n in [10^16, 10^17 - 1]
// and the decimal exponent e of the first digit, so |x| ~ n * 10^(e - 16).
// |x| is rounded to 17 digits with halves going up in magnitude.
struct Digits {
  uint64_t n = 0;
  int32_t e = 0;
};
Digits digits17(double x);

// One value: "0" for NaN and infinities, "0.0000000000000000" for either
// zero, else 17 significant digits in fixed form for exponents -6 to 16 and
// in the form d.dddddddddddddddde+-X otherwise.
Status fmtNum(Text& w, double v);
// The values in order, separated by one blank; nothing for an empty list.
Status params(Text& w, std::span<const double> values);

}  // namespace exporter
