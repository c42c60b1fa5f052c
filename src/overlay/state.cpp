// The overlay state's kernel modules and release.
#include <new>

#include "gls.h"
#include "prep.h"
#include "overlay.h"
#include "shaders.h"

namespace overlay {

// Builds the ncc module once, then a warp and an ffd module per precision: slot 0 gets the 32-bit
// prelude, slot 1 the 16-bit one.
Status State::init(gpu::gpu::Gpu& g) {
  try {
    ncc.init(g, "", "ncc/", std::string(shaders::find("ncc")));
    for (const bool half : {false, true}) {
      std::string text(half ? prep::kPrelude16 : prep::kPrelude32);
      text += shaders::find("warp");
      // The ffd source is the warp source plus the ffd shader, so it must be copied here, before
      // the next line moves the warp text away.
      std::string lattice = text + std::string(shaders::find("ffd"));
      warp[half ? 1 : 0].init(g, std::string(gls::Gls::kFile), "", std::move(text));
      ffd[half ? 1 : 0].init(g, "", half ? "ffd16/" : "ffd32/", std::move(lattice));
    }
  } catch (const std::bad_alloc&) {
    // Building the shader strings can throw; the failure is reported instead of escaping.
    return Error::OutOfMemory;
  }
  return {};
}

void State::deinit(gpu::gpu::Gpu& g) {
  for (gpu::gpu::Buf* b : {&m, &f, &read, &a32, &b32, &part, &spec_a, &spec_b, &tile_ns}) g.release(*b);
  // With n_cap at 0, the next shift map reallocates both spectra, whatever their size.
  n_cap = 0;
  ncc.deinit();
  for (gpu::gpu::Kernels* k : {&warp[0], &warp[1], &ffd[0], &ffd[1]}) k->deinit();
}

}  // namespace overlay
