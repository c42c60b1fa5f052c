// The engine's refinement climb.
#include "engine.h"
#include "gclimb.h"

namespace engine {

Result<::climb::Result> Engine::climb() {
  cancel.store(false);
  TVK_TRY(needImages());
  return gclimb::run(*this);
}

}  // namespace engine
