// Moment-sum scores.
#pragma once

#include <cstdint>

namespace moments {

// The score family: SMI, or the E4 and lambda-max copula families.
enum class Family : uint8_t { smi = 0, e4 = 1, lmax = 2 };

}  // namespace moments
