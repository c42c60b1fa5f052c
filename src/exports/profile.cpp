// GPU profiling and counter exports.
#include <string>

#include "exports.h"

using engine::Engine;
using exports::eng;
using exports::guard;

extern "C" {

// Returns 1 when setProfile reports true, otherwise 0; any nonzero on counts as enabling.
TVK_API int32_t tvk_profile(tvk_engine* h, uint32_t on) { return eng(h).g.setProfile(on != 0) ? 1 : 0; }

// Returns the bytes copied, not the full report length, so a truncated report cannot be told apart
// by size.
TVK_API size_t tvk_profile_report(tvk_engine* h, char* buf, size_t cap) {
  return guard(size_t{0}, [&] {
    const std::string text = eng(h).g.profileReport();
    return exports::copyOut(buf, cap, text.data(), text.size());
  });
}

TVK_API void tvk_gpu_counts(tvk_engine* h, tvk_counts* out) {
  if (out == nullptr) return;
  // The four counters are copied field by field rather than with memcpy.
  const gpu::gpu::Counts c = eng(h).g.countsTake();
  out->dispatches = c.dispatches;
  out->submits = c.submits;
  out->reads = c.reads;
  out->waits = c.waits;
}

}  // extern "C"
