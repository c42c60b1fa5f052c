// Global search export: the sweep or the cloud, as "search_mode" says.
#include <cstddef>

#include "exports.h"

using engine::Engine;
using exports::eng;

// tvk_search fills out with one memcpy of the Outcome, so the size and the offsets of score,
// improved and pad must match.
static_assert(sizeof(tvk_search_result) == sizeof(search::Outcome));
static_assert(offsetof(tvk_search_result, score) == offsetof(search::Outcome, score));
static_assert(offsetof(tvk_search_result, improved) == offsetof(search::Outcome, improved));
static_assert(offsetof(tvk_search_result, pad) == offsetof(search::Outcome, pad));

extern "C" {

TVK_API int32_t tvk_search(tvk_engine* h, tvk_search_result* out) {
  Engine& e = eng(h);
  return exports::run(e, "search", [&]() -> Status {
    // A null out is refused before the search runs.
    if (out == nullptr) return Error::BufferTooSmall;
    auto r = e.search();
    if (!r) return r.error();
    std::memcpy(out, &*r, sizeof(*out));
    return {};
  });
}

}  // extern "C"
