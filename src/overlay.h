// The overlay canvas of the registered pair and its measures.
#pragma once

#include <cstdint>
#include <span>

#include "gpu/gpu.h"
#include "lie.h"
#include "result.h"

namespace engine {
struct Engine;
}

namespace overlay {

// The engine's overlay buffers and plans; empty until an overlay is made.
struct State {
  gpu::gpu::Buf tile_ns;  // tile heat values, 2 G^2 f32 (2,048 bytes), created on first use

  void deinit(gpu::gpu::Gpu& g) { g.release(tile_ns); }
};

// The tile heat map of pose H: per tile of a G x G tiling (G = grid clamped
// to [2, 16]) of the fixed image (dest) and of the moving image (src), the
// global SMI score of the other image sampled there; a tile with fewer than
// min_n valid pixels is 0. Returns the mean of both maps (0 when not
// finite). BufferTooSmall when dest or src holds fewer than G^2 values.
Result<double> tileHeat(engine::Engine& e, const lie::Mat3& H, uint32_t grid, uint32_t min_n, std::span<float> dest,
                        std::span<float> src);

}  // namespace overlay
