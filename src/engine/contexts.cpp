// The contexts that the engine lends its drivers: references to exactly the
// parts each driver reads and writes, and the few engine steps it needs (the
// pose's setter, the image check, forgetting a POS-GIFT detection).
#include "engine.h"
#include "feature.h"

namespace engine {

drive::Context Engine::driveContext() {
  return drive::Context{
      g, smi, pose, pr, set, feats, mapOpts(), ffd, H, [this](const lie::Mat3& h) { setPose(h); }, events, cancel};
}

overlay::Context Engine::overlayContext() {
  return overlay::Context{g, ov, prep, sides, feats, ffd, fft_plans, pose, [this] { return needImages(); }};
}

feature::Context Engine::featureContext() {
  return feature::Context{g,
                          gls,
                          fft_plans,
                          set,
                          sides,
                          kp_n,
                          levels,
                          pg,
                          pg_det,
                          match_pos,
                          matched,
                          [this](const lie::Mat3& h) { setPose(h); },
                          events,
                          [this] { return needImages(); },
                          [this] { dropPosGift(); },
                          kept};
}

}  // namespace engine
