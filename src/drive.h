// What the engine lends its registration drivers (the refinement climb and
// the global search): the GPU front-end, the score state and the scored pair
// with both sides' score features, the settings, the pose and the lattice,
// the event sink and the cancel flag. The engine builds it for each call
// (engine::Engine::driveContext); a driver reads the pose freely and writes
// it through setPose alone.
#pragma once

#include <atomic>
#include <functional>

#include "events.h"
#include "gpu/gpu.h"
#include "lie.h"
#include "pair.h"
#include "pose/pose.h"
#include "settings.h"
#include "smi.h"

namespace drive {

struct Context {
  gpu::gpu::Gpu& g;
  smi::Smi& smi;
  pose::PoseGpu& pose;
  pair::Pair& pr;
  const settings::Settings& set;
  smi::Features (&feats)[2];  // moving, fixed
  smi::MapOptions map_opts;   // the settings' score map options
  pair::Ffd& ffd;             // the lattice; its values move in place
  const lie::Mat3& H;         // the pose
  std::function<void(const lie::Mat3&)> setPose;
  events::Sink& events;
  std::atomic<bool>& cancel;
};

}  // namespace drive
