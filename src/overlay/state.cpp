// The overlay state's kernel modules and release.
#include <new>

#include "prep.h"
#include "overlay.h"
#include "shaders.h"

namespace overlay {

Status State::init(gpu::gpu::Gpu& g) {
  try {
    ncc.init(g, "", "ncc/", std::string(shaders::find("ncc")));
    // The lattice warp shares the pose warp helpers of warp.wgsl.
    for (const bool half : {false, true}) {
      std::string text(half ? prep::kPrelude16 : prep::kPrelude32);
      text += shaders::find("ffd");
      text += shaders::find("warp");
      ffd[half ? 1 : 0].init(g, "", half ? "ffd16/" : "ffd32/", std::move(text));
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

void State::deinit(gpu::gpu::Gpu& g) {
  for (gpu::gpu::Buf* b : {&m, &f, &read, &a32, &b32, &part, &spec_a, &spec_b, &tile_ns}) g.release(*b);
  for (auto& [n, plan] : ffts) plan.deinit(g);
  ffts = {};
  n_cap = 0;
  ncc.deinit();
  for (gpu::gpu::Kernels& k : ffd) k.deinit();
}

}  // namespace overlay
