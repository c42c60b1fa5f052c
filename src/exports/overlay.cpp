// Overlay and export exports: the canvas geometry, the overlay planes, the
// dense displacement field and the export bundle.
#include <cstring>

#include "lie.h"

#include "export/bundle.h"
#include "exports.h"
#include "overlay.h"

using engine::Engine;
using exports::eng;
using exports::poseOf;

// Only the size is checked, yet out is filled with a memcpy of a whole Canvas, so the two layouts
// must match byte for byte.
static_assert(sizeof(tvk_canvas_info) == sizeof(overlay::Canvas));

extern "C" {

TVK_API int32_t tvk_canvas(tvk_engine* h, const double H[9], uint32_t inverse, tvk_canvas_info* out) {
  Engine& e = eng(h);
  return exports::run(e, "canvas", [&]() -> Status {
    // Images are checked before the pointers, so with no images NoImages is returned even when out
    // is null.
    if (!e.hasImages()) return Error::NoImages;
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    const overlay::Canvas c = overlay::canvas(e.overlayContext(), poseOf(H), inverse != 0);
    std::memcpy(out, &c, sizeof c);
    return {};
  });
}

TVK_API int32_t tvk_overlay(tvk_engine* h, const double H[9], uint32_t inverse, tvk_canvas_info* out,
                            float* moving, float* fixed, size_t len) {
  Engine& e = eng(h);
  return exports::run(e, "overlay", [&]() -> Status {
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    auto c = overlay::overlay(e.overlayContext(), poseOf(H), inverse != 0, moving, fixed, len);
    if (!c) return c.error();
    std::memcpy(out, &*c, sizeof *c);
    return {};
  });
}

TVK_API int32_t tvk_displacement(tvk_engine* h, float* out, size_t len) {
  Engine& e = eng(h);
  return exports::run(e, "displacement", [&]() -> Status {
    if (!e.hasImages()) return Error::NoImages;
    const exporter::Opts o = e.warpOpts();
    // len counts floats and must hold at least fieldValues() of them; only that many are written.
    if (out == nullptr || len < o.fieldValues()) return Error::BufferTooSmall;
    // The finiteness check runs before anything is written, so on failure out is left untouched.
    TVK_TRY(exporter::checkFinite(o));
    exporter::displacementField(o, std::span<float>(out, o.fieldValues()));
    return {};
  });
}

// On success, returns the archive length even when out is null or cap is too small (nothing is
// written then), so a first call can size the buffer; any failure returns -1.
TVK_API int64_t tvk_export_warp(tvk_engine* h, const char* stem, size_t stem_len, uint8_t* out, size_t cap) {
  Engine& e = eng(h);
  int64_t length = -1;
  const int32_t st = exports::run(e, "export_warp", [&]() -> Status {
    if (!e.hasImages()) return Error::NoImages;
    // A null stem with a nonzero length is refused; a null stem with length 0 gives an empty name.
    if (stem == nullptr && stem_len > 0) return Error::BadStem;
    const std::string_view name = stem == nullptr ? std::string_view() : std::string_view(stem, stem_len);
    auto bundle = exporter::Bundle::plan(name, e.warpOpts());
    if (!bundle) return bundle.error();
    // Whole or nothing: a buffer too small for the archive gets no byte.
    // The archive is written straight into the caller's buffer.
    if (out != nullptr && cap >= bundle->length()) bundle->writeTo(out);
    length = static_cast<int64_t>(bundle->length());
    return {};
  });
  return st == 0 ? length : -1;
}

}  // extern "C"
