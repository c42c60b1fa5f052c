// Registration driver exports: the refinement climb.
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

}  // namespace

extern "C" {

TVK_API int32_t tvk_climb(tvk_engine* h, tvk_climb_result* out) {
  Engine& e = eng(h);
  return exports::run(e, "climb", [&]() -> Status {
    if (out == nullptr) return Error::BufferTooSmall;
    auto r = e.climb();
    if (!r) return r.error();
    std::memcpy(out, &*r, sizeof(tvk_climb_result));
    return {};
  });
}

}  // extern "C"
