// What the host benchmarks share: wall-clock timing, engine creation and the
// engine's error text.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "tarvik.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

#ifdef TVK_LIB_DIR
// An engine on the build's WebGPU library, or null after printing why not.
inline tvk_engine* createEngine() {
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) {
    char why[512];
    const size_t n = tvk_create_error(why, sizeof why);
    std::fprintf(stderr, "no engine: %.*s\n", int(n), why);
  }
  return e;
}
#endif

inline std::string lastError(tvk_engine* e) {
  char buf[1024];
  return std::string(buf, tvk_error(e, buf, sizeof(buf)));
}

}  // namespace bench
