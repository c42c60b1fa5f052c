// What the host benchmarks share: wall-clock timing and the engine's error
// text.
#pragma once

#include <chrono>
#include <string>

#include "tarvik.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline std::string lastError(tvk_engine* e) {
  char buf[1024];
  return std::string(buf, tvk_error(e, buf, sizeof(buf)));
}

}  // namespace bench
