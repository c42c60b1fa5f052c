// Image intake exports.
#include "exports.h"

using engine::Engine;
using exports::eng;
using exports::guard;

extern "C" {

TVK_API int32_t tvk_set_image(tvk_engine* h, uint32_t side, const float* data, uint32_t w, uint32_t hgt) {
  Engine& e = eng(h);
  // The pixel count is formed in 64 bits so w*hgt cannot wrap: 70000×70000 is 4.9e9, which exceeds
  // 2^32.
  return exports::run(e, "set_image", [&] { return e.setImage(side, data, uint64_t{w} * hgt, w, hgt); });
}

TVK_API int32_t tvk_set_image_gray(tvk_engine* h, uint32_t side, const float* data, uint32_t w, uint32_t hgt,
                                   uint32_t preprocess) {
  Engine& e = eng(h);
  return exports::run(e, "set_image_gray",
                      [&] { return e.setImageGray(side, data, uint64_t{w} * hgt, w, hgt, preprocess != 0); });
}

TVK_API int32_t tvk_set_image_rgba(tvk_engine* h, uint32_t side, const uint8_t* data, uint32_t w, uint32_t hgt) {
  Engine& e = eng(h);
  // The RGBA variant passes only w and hgt, with no separate element count.
  return exports::run(e, "set_image_rgba", [&] { return e.setImageRgba(side, data, w, hgt); });
}

// len counts floats in out and is handed to workImage unchanged.
TVK_API int32_t tvk_work_image(tvk_engine* h, uint32_t side, float* out, size_t len) {
  Engine& e = eng(h);
  return exports::run(e, "work_image", [&] { return e.workImage(side, out, len); });
}

// Returns nothing, so the caller gets no status from the swap.
TVK_API void tvk_swap(tvk_engine* h) { guard([&] { eng(h).swap(); }); }

}  // extern "C"

