#include "pose.h"

namespace pose {

void PoseGpu::init(gpu::gpu::Gpu& g) {
  cps = g.storage(kCpsBytes);
  g.clear(cps);  // recorded; reaches the GPU with the first submit
}

void PoseGpu::deinit(gpu::gpu::Gpu& g) { g.release(cps); }

}  // namespace pose
