// One image slot of the engine (side 0 moving, side 1 fixed): the uploaded
// image, its prepared working images and the settings it was prepared with.
// The drivers that read the prepared images (features, overlay) see it too.
#pragma once

#include <cstdint>
#include <optional>

#include "gpu/gpu.h"
#include "prep.h"

namespace engine {

// The preparation settings a side was prepared with, as given (unclamped).
struct BakeKey {
  double fine = 0;    // bp_fine
  double coarse = 0;  // bp_coarse
  uint32_t grid = 0;  // clahe_grid
  uint32_t bins = 0;  // clahe_bins
  bool clahe = false;
  bool band = false;
  bool invert = false;

  // Bit-wise equality, so that a NaN setting equals itself and a side is
  // not prepared again at every call.
  bool same(const BakeKey& o) const;
};

// One image slot (side 0 moving, side 1 fixed).
struct Side {
  prep::Gray img;                // the uploaded gray image
  gpu::gpu::Buf work;            // prepared working image, texels
  gpu::gpu::Buf work32;          // prepared working image, f32
  gpu::gpu::Buf det;             // what detection reads: the working image clamped at its
                                 // robust fences (smi::Smi::winsorised), texels
  std::optional<BakeKey> baked;  // settings of the last completed preparation (filtered sides)
  uint32_t w = 0;
  uint32_t h = 0;
  bool preprocess = true;  // the preparation filters apply to this side
  bool has = false;        // the side holds an image
  bool ready = false;      // work, work32, det and the score features belong to this image
};

}  // namespace engine
