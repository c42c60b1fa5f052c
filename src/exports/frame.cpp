// Lifecycle, diagnostics and registration-state exports.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "exports.h"

using engine::Engine;
using exports::eng;
using exports::guard;

namespace exports {

// Copies at most cap of the n source bytes and returns how many were copied, not n; for example,
// cap 10 and n 25 copy 10 bytes and return 10. A null dst copies nothing and returns 0.
size_t copyOut(void* dst, size_t cap, const void* src, size_t n) {
  if (dst == nullptr) return 0;
  const size_t k = std::min(cap, n);
  if (k > 0) std::memcpy(dst, src, k);
  return k;
}

// Like copyOut, but cap and n count elements of elem bytes each: cap 4, n 9 and elem 4 copy 16
// bytes and return 4.
size_t copyOutElems(void* dst, size_t cap, const void* src, size_t n, size_t elem) {
  if (dst == nullptr) return 0;
  const size_t k = std::min(cap, n);
  if (k > 0) std::memcpy(dst, src, k * elem);
  return k;
}

}  // namespace exports

extern "C" {

// Fixed byte sizes of the three result structs; the 616 agrees with the size asserted for
// tvk_grad_result, and the fourth slot is 0.
TVK_API void tvk_result_sizes(uint32_t out[4]) {
  if (out == nullptr) return;
  out[0] = 88;   // shift-map result
  out[1] = 96;   // roto-scale result
  out[2] = 616;  // gradient result
  out[3] = 0;
}

// Returns the bytes actually copied, capped by cap, with size_t{0} as the fallback value given to
// guard.
TVK_API size_t tvk_adapter(tvk_engine* h, char* buf, size_t cap) {
  return guard(size_t{0}, [&] {
    std::string_view info = eng(h).dev->info();
    return exports::copyOut(buf, cap, info.data(), info.size());
  });
}

TVK_API size_t tvk_error(tvk_engine* h, char* buf, size_t cap) {
  Engine& e = eng(h);
  // Appends the parts to the pending text, whole or not at all.
  auto append = [&e](std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (auto p : parts) n += p.size();
    // The whole length is checked before any copy, so err_len never exceeds kErrMax and a suffix
    // is never cut partway.
    if (e.err_len + n > Engine::kErrMax) return false;
    for (auto p : parts) {
      std::memcpy(e.err_buf + e.err_len, p.data(), p.size());
      e.err_len += p.size();
    }
    return true;
  };
  const size_t copied = guard(size_t{0}, [&] {
    if (auto over = e.g.takeOversize()) {
      // " (<pipeline>: X×Y×Z workgroups, limit 65535 per dimension)".
      char counts[64];
      std::snprintf(counts, sizeof(counts), "%u\xC3\x97%u\xC3\x97%u", over->n[0], over->n[1], over->n[2]);
      append({" (", e.g.pipeName(over->pipe), ": ", counts, " workgroups, limit ", "65535", " per dimension)"});
    }
    // " (<device message>)" when a device error failed the wait behind the
    // text; the device error is then handed out with it.
    const std::string fault = e.dev->takeFault();
    // The device message is attached only to existing text. If the append does not fit, the device
    // error is not taken here and stays pending for a later call.
    if (e.err_len > 0 && !fault.empty() && append({" (", fault, ")"})) (void)e.dev->takeError();
    // Pending text takes priority; the device's own error is returned only when no text is
    // pending.
    if (e.err_len > 0) return exports::copyOut(buf, cap, e.err_buf, e.err_len);
    const std::string dev_err = e.dev->takeError();
    return exports::copyOut(buf, cap, dev_err.data(), dev_err.size());
  });
  // Cleared even when buf is null or too small, so each text is handed out once and whatever did
  // not fit is lost.
  e.err_len = 0;
  return copied;
}

TVK_API int32_t tvk_compile_wgsl(tvk_engine* h, const char* wgsl, size_t wgsl_len, const char* entry,
                                 size_t entry_len, char* msg, size_t cap) {
  Engine& e = eng(h);
  // Returns 0 on success; any failure returns at least 1, so a null or zero-capacity msg still
  // signals the failure.
  return guard(int32_t{1}, [&] {
    const std::string_view text = wgsl == nullptr ? std::string_view() : std::string_view(wgsl, wgsl_len);
    const std::string_view ep = entry == nullptr ? std::string_view() : std::string_view(entry, entry_len);
    // A check only: the device keeps nothing of the build.
    if (e.dev->checkPipeline(text, ep)) return int32_t{0};
    std::string_view why = e.dev->failMessage();
    if (why.empty()) why = "failed";
    const size_t copied = exports::copyOut(msg, cap, why.data(), why.size());
    (void)e.dev->takeError();  // handed out here, not again by tvk_error
    // Without the max, a failure with nothing copied would return 0, which reads as success.
    return static_cast<int32_t>(std::max<size_t>(copied, 1));
  });
}

TVK_API void tvk_cancel(tvk_engine* h) { eng(h).cancel.store(true); }

TVK_API size_t tvk_events(tvk_engine* h, char* buf, size_t cap) {
  // A null buf returns 0 without calling take.
  return guard(size_t{0}, [&] { return buf == nullptr ? size_t{0} : eng(h).events.take(buf, cap); });
}

TVK_API void tvk_get_pose(tvk_engine* h, double out[9]) {
  // Copies the whole stored pose matrix H, sizeof(H) bytes.
  if (out != nullptr) std::memcpy(out, eng(h).H.data(), sizeof(eng(h).H));
}

TVK_API void tvk_set_pose(tvk_engine* h, const double pose[9]) {
  if (pose != nullptr) guard([&] { eng(h).setPose(exports::poseOf(pose)); });
}

TVK_API size_t tvk_get_ffd(tvk_engine* h, float* out, size_t cap) {
  const pair::Ffd& f = eng(h).ffd;
  exports::copyOutElems(out, cap, f.cps, f.count(), sizeof(float));
  // Returns the lattice's full count even when fewer values fit, so a call with a null out or cap
  // 0 can size the buffer.
  return f.count();
}

TVK_API int32_t tvk_set_ffd(tvk_engine* h, const float* values, size_t count) {
  Engine& e = eng(h);
  return exports::run(e, "set_ffd", [&] { return e.setFfdCps(values, count); });
}

TVK_API void tvk_image_size(tvk_engine* h, uint32_t side, uint32_t out[2]) {
  if (out == nullptr) return;
  const Engine& e = eng(h);
  // side must be 0 or 1 and that side must hold an image; any other case reports 0×0.
  if (side < 2 && e.sides[side].has) {
    out[0] = e.sides[side].w;
    out[1] = e.sides[side].h;
  } else {
    out[0] = out[1] = 0;
  }
}

}  // extern "C"
