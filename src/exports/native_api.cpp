/*
 * Keeps the process-wide reason for the most recent failed tvk_create, together with the lifecycle
 * exports that fill, read and use it. tvk_create clears the text, opens the native device from the
 * optional library name, then creates the engine, and records the name of whichever step's error
 * stopped it. When creation returns null but no reason was recorded, it stores an out-of-memory
 * reason instead. tvk_create_error copies the text out under the same mutex the setters take, so a
 * reader never sees a half-written reason.
 */
#include "native_api.h"

#include <cstring>
#include <mutex>
#include <new>

#include "exports.h"

namespace native_api {
namespace {

// The reason the last tvk_create failed. One per process; guarded so that
// engines may be created on several threads at once.
std::mutex create_mu;
char create_err[512];
size_t create_err_len = 0;

}  // namespace

void clearCreateError() {
  std::lock_guard<std::mutex> lock(create_mu);
  create_err_len = 0;
}

bool createErrorEmpty() {
  std::lock_guard<std::mutex> lock(create_mu);
  return create_err_len == 0;
}

void setCreateError(std::string_view prefix, std::string_view name) {
  std::lock_guard<std::mutex> lock(create_mu);
  create_err_len = 0;
  if (prefix.size() + name.size() > sizeof(create_err)) return;
  std::memcpy(create_err, prefix.data(), prefix.size());
  std::memcpy(create_err + prefix.size(), name.data(), name.size());
  create_err_len = prefix.size() + name.size();
}

}  // namespace native_api

using engine::Engine;

extern "C" {

TVK_API tvk_engine* tvk_create(const char* lib) {
  native_api::clearCreateError();
  // The engine pointer itself becomes the opaque handle, and tvk_destroy casts it back to Engine.
  tvk_engine* made = exports::guard(static_cast<tvk_engine*>(nullptr), [&]() -> tvk_engine* {
    auto dev = gpu::native::Device::init(lib == nullptr ? std::string_view() : std::string_view(lib));
    if (!dev) {
      native_api::setCreateError("GPU init failed: ", errorName(dev.error()));
      return nullptr;
    }
    auto e = Engine::create(std::move(*dev));
    if (!e) {
      native_api::setCreateError("engine init failed: ", errorName(e.error()));
      return nullptr;
    }
    return reinterpret_cast<tvk_engine*>(*e);
  });
  // Only something thrown leaves a failure without a reason.
  if (made == nullptr && native_api::createErrorEmpty())
    native_api::setCreateError("engine init failed: ", errorName(Error::OutOfMemory));
  return made;
}

// Returns the bytes copied, at most cap; a null buf gives 0.
TVK_API size_t tvk_create_error(char* buf, size_t cap) {
  return exports::guard(size_t{0}, [&] {
    std::lock_guard<std::mutex> lock(native_api::create_mu);
    return exports::copyOut(buf, cap, native_api::create_err, native_api::create_err_len);
  });
}

TVK_API void tvk_destroy(tvk_engine* e) {
  exports::guard([&] { Engine::destroy(reinterpret_cast<Engine*>(e)); });
}

TVK_API const char* tvk_version(void) { return TVK_VERSION; }

}  // extern "C"
