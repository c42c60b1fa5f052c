// The scored pair: a pose scored forward, inverse or symmetric, and the FFD
// lattice it carries.
#pragma once

#include <cstdint>

#include "moments.h"
#include "result.h"

namespace pose {
struct PoseGpu;
}
namespace smi {
struct Features;
}

namespace pair {

// The score settings of the pair, derived from the engine's settings.
struct Settings {
  moments::Family family = moments::Family::smi;
  bool exact = true;
  bool edge = false;  // the metric is smi_edge
  bool symmetric = true;
};

// The FFD lattice: g x g control points, each a displacement pair (x, y) in
// normalised units, row-major.
struct Ffd {
  static constexpr uint32_t kMaxValues = 512;
  uint32_t g = 4;
  float cps[kMaxValues] = {};
  bool on = false;
  bool source = false;  // lattice on the moving image (else on the fixed image)

  uint32_t count() const { return 2 * g * g; }
};

struct Pair {
  Settings set;
  pose::PoseGpu* passes = nullptr;
  smi::Features* feats = nullptr;  // both sides' score features
  Ffd* ffd = nullptr;

  void init(pose::PoseGpu& passes_, smi::Features* feats_, Ffd& ffd_) {
    passes = &passes_;
    feats = feats_;
    ffd = &ffd_;
  }
  void deinit() {}
};

}  // namespace pair
