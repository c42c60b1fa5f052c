// The engine's refinement climb and the automatic path that ends in it.
#include "engine.h"
#include "feature.h"
#include "gclimb.h"

namespace engine {

Result<::climb::Result> Engine::climb() {
  cancel.store(false);
  TVK_TRY(needImages());
  return gclimb::run(*this);
}

Result<::climb::Result> Engine::autoRegister() {
  // Lowered here only, not before the climb: detection and matching do not
  // test the flag, so a cancel raised while they run must reach the climb.
  cancel.store(false);
  TVK_TRY(feature::detect(*this));
  TVK_TRY(feature::match(*this));
  TVK_TRY(needImages());
  return gclimb::run(*this);
}

}  // namespace engine
