// Registration driver exports: the refinement climb and the automatic path.
#include <cstddef>
#include <cstring>

#include "exports.h"

using engine::Engine;
using exports::eng;

namespace {

static_assert(sizeof(tvk_climb_result) == sizeof(climb::Result));
static_assert(offsetof(tvk_climb_result, score) == offsetof(climb::Result, score));
static_assert(offsetof(tvk_climb_result, iterations) == offsetof(climb::Result, iterations));
static_assert(offsetof(tvk_climb_result, moved) == offsetof(climb::Result, moved));

// Runs a registration driver of the engine and copies its record out on
// success; a null record is refused before any work.
int32_t runDriver(tvk_engine* h, tvk_climb_result* out, std::string_view op,
                  Result<climb::Result> (Engine::*driver)()) {
  Engine& e = eng(h);
  return exports::run(e, op, [&]() -> Status {
    if (out == nullptr) return Error::BufferTooSmall;
    auto r = (e.*driver)();
    if (!r) return r.error();
    std::memcpy(out, &*r, sizeof(tvk_climb_result));
    return {};
  });
}

}  // namespace

extern "C" {

TVK_API int32_t tvk_climb(tvk_engine* h, tvk_climb_result* out) { return runDriver(h, out, "climb", &Engine::climb); }

TVK_API int32_t tvk_auto(tvk_engine* h, tvk_climb_result* out) {
  return runDriver(h, out, "auto", &Engine::autoRegister);
}

}  // extern "C"
