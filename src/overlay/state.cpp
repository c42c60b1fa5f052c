// The overlay state's release.
#include "overlay.h"

namespace overlay {

void State::deinit(gpu::gpu::Gpu& g) {
  for (gpu::gpu::Buf* b : {&m, &f, &read, &a32, &b32, &part, &spec_a, &spec_b, &tile_ns}) g.release(*b);
  n_cap = 0;
  ffd_text[0] = {};
  ffd_text[1] = {};
}

}  // namespace overlay
