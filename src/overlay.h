// The overlay canvas of the registered pair and its measures.
#pragma once

#include "gpu/gpu.h"

namespace overlay {

// The engine's overlay buffers and plans; empty until an overlay is made.
struct State {
  void deinit(gpu::gpu::Gpu& g) {}
};

}  // namespace overlay
