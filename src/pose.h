// Per-pose GPU passes: batches of poses scored on the GPU.
#pragma once

#include "gpu/gpu.h"

namespace pose {

struct PoseGpu {
  static constexpr uint64_t kCpsBytes = 2048;  // 512 f32 control-point values
  gpu::gpu::Buf cps;  // the lattice's control points; all zero until set

  void init(gpu::gpu::Gpu& g);
  void deinit(gpu::gpu::Gpu& g);
};

}  // namespace pose
