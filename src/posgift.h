// The POS-GIFT detector.
#pragma once

#include "gpu/gpu.h"

namespace posgift {

// The engine's last POS-GIFT detection (host-side level lists only).
struct Detection {
  void deinit() {}
};

// The detector, created on first use.
struct PosGift {
  void deinit(gpu::gpu::Gpu& g) {}
};

}  // namespace posgift
