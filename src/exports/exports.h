// Shared conventions of the exported functions, one file per family in this
// folder. Every export runs its body inside one of the guards below, so no
// C++ exception ever crosses the C boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "engine.h"
#include "lie.h"
#include "tarvik.h"

namespace exports {

inline engine::Engine& eng(tvk_engine* h) { return *reinterpret_cast<engine::Engine*>(h); }

// Records "<op>: <error name>" as the engine's error text.
inline void failed(engine::Engine& e, std::string_view op, Error err) { e.fail(op, err); }

// The guard of an export that cannot fail or that returns a count: runs the
// body and turns anything thrown inside into `fallback` (a safe no-op for the
// exports that return nothing).
template <class R, class F>
R guard(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}
template <class F>
void guard(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// The guard of a fallible export whose body returns a Status or a
// Result<int32_t>: 0 (or the count) on success, -1 with the engine's error
// text "<op>: <error>" on failure. Anything thrown inside counts as
// OutOfMemory: the standard library throws only when an allocation or a
// container size fails.
template <class F>
int32_t run(engine::Engine& e, std::string_view op, F&& body) noexcept {
  try {
    auto r = body();
    if (!r.ok()) {
      failed(e, op, r.error());
      return -1;
    }
    if constexpr (std::is_same_v<decltype(r), Status>)
      return 0;
    else
      return *r;
  } catch (...) {
    failed(e, op, Error::OutOfMemory);
    return -1;
  }
}

// A pose handed in by the host: nine doubles, row-major.
inline lie::Mat3 poseOf(const double* H) {
  lie::Mat3 m;
  std::memcpy(m.data(), H, sizeof(double) * 9);
  return m;
}

// Copies min(n, cap) bytes and returns the number copied; a null destination
// counts as capacity 0.
size_t copyOut(void* dst, size_t cap, const void* src, size_t n);

// The same for arrays: copies min(n, cap) elements of `elem` bytes each and
// returns the number of elements copied, without multiplying the capacity
// (a huge capacity cannot wrap).
size_t copyOutElems(void* dst, size_t cap, const void* src, size_t n, size_t elem);

}  // namespace exports
