// The engine's registration drivers: the refinement climb, the automatic
// path that ends in it, and the global search.
#include "engine.h"
#include "feature.h"
#include "gclimb.h"

namespace engine {

Result<feature::MatchResult> Engine::match() {
  gclimb::prepare(driveContext());
  return feature::match(featureContext());
}

Result<::climb::Result> Engine::climb() {
  cancel.store(false);
  TVK_TRY(needImages());
  return gclimb::run(driveContext());
}

Result<::climb::Result> Engine::autoRegister() {
  // Lowered here only, not before the climb: detection and matching do not
  // test the flag, so a cancel raised while they run must reach the climb.
  cancel.store(false);
  TVK_TRY(feature::detect(featureContext()));
  TVK_TRY(match());
  TVK_TRY(needImages());
  return gclimb::run(driveContext());
}

Result<search::Outcome> Engine::search() {
  TVK_TRY(needImages());
  cancel.store(false);
  return search::run(driveContext(), [this]() -> search::Sweep& { return sweeper(); });
}

}  // namespace engine
