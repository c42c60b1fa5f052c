// Shared conventions of the exported functions.
#pragma once

#include <new>
#include <string_view>

#include "engine.h"
#include "tarvik.h"

namespace exports {

inline engine::Engine& eng(tvk_engine* h) { return *reinterpret_cast<engine::Engine*>(h); }

// Records "<op>: <error name>" as the engine's error text.
inline void failed(engine::Engine& e, std::string_view op, Error err) { e.fail(op, err); }

// Runs an operation that returns a Status or a Result<int32_t>: 0 (or the
// count) on success, -1 with the engine's error text on failure. Running out
// of host memory anywhere inside counts as OutOfMemory.
template <class F>
int32_t run(engine::Engine& e, std::string_view op, F&& f) {
  try {
    auto r = f();
    if (!r.ok()) {
      failed(e, op, r.error());
      return -1;
    }
    if constexpr (std::is_same_v<decltype(r), Status>)
      return 0;
    else
      return *r;
  } catch (const std::bad_alloc&) {
    failed(e, op, Error::OutOfMemory);
    return -1;
  }
}

// Copies min(n, cap) bytes and returns the number copied.
size_t copyOut(void* dst, size_t cap, const void* src, size_t n);

}  // namespace exports
