// The GLS module core: shared gray-image kernels and buffers.
#pragma once

#include "gpu/gpu.h"
#include "result.h"

namespace gls {

struct Gls {
  Status init(gpu::gpu::Gpu& g, bool half) { return {}; }
  void deinit(gpu::gpu::Gpu& g) {}
};

}  // namespace gls
