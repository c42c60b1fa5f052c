// Settings exports.
#include "exports.h"

using engine::Engine;
using exports::eng;
using exports::guard;

extern "C" {

TVK_API int32_t tvk_configure(tvk_engine* h, const char* json, size_t len) {
  Engine& e = eng(h);
  // A null json gives empty text whatever len says.
  const std::string_view text = json == nullptr ? std::string_view() : std::string_view(json, len);
  return exports::run(e, "configure", [&] { return e.configure(text); });
}

// Returns the full document length even when fewer bytes fit, so a return larger than cap means
// truncation; 0 means toJson failed.
TVK_API size_t tvk_settings(tvk_engine* h, char* buf, size_t cap) {
  return guard(size_t{0}, [&]() -> size_t {
    auto doc = eng(h).set.toJson();
    if (!doc) return 0;
    exports::copyOut(buf, cap, doc->data(), doc->size());
    return doc->size();
  });
}

}  // extern "C"

