// The score state and the per-side score features.
#pragma once

#include "gpu/gpu.h"

namespace smi {

// One image's score features on the GPU.
struct Features {
  void deinit(gpu::gpu::Gpu& g) {}
};

// The score state, one per engine.
struct Smi {
  void init(gpu::gpu::Gpu& g) {}
  void deinit(gpu::gpu::Gpu& g) {}
};

}  // namespace smi
