// Global searches.
#pragma once

#include "gpu/gpu.h"

namespace search {

// The state of the global sweep, built on the first sweep.
struct Sweep {
  void deinit(gpu::gpu::Gpu& g) {}
};

}  // namespace search
