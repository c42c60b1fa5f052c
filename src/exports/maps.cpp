// Score map exports: shift maps, roto-scale maps and the score features.
#include <cstddef>
#include <cstring>

#include "exports.h"

using engine::Engine;
using exports::eng;

// Each map export fills the caller's struct with one memcpy of the engine result, so these asserts
// tie the sizes and several field offsets of the C and engine structs together.
static_assert(sizeof(tvk_shift_result) == sizeof(engine::ShiftResult));
static_assert(offsetof(tvk_shift_result, dx) == offsetof(engine::ShiftResult, dx));
static_assert(offsetof(tvk_shift_result, corr_area_px) == offsetof(engine::ShiftResult, corr_area_px));
static_assert(offsetof(tvk_shift_result, n_y) == offsetof(engine::ShiftResult, n_y));
static_assert(sizeof(tvk_rs_result) == sizeof(engine::RsResult));
static_assert(offsetof(tvk_rs_result, dlam) == offsetof(engine::RsResult, dlam));
static_assert(offsetof(tvk_rs_result, dsg) == offsetof(engine::RsResult, dsg));
static_assert(offsetof(tvk_rs_result, calibrated) == offsetof(engine::RsResult, calibrated));

extern "C" {

TVK_API int32_t tvk_shift_map(tvk_engine* h, const double H[9], uint32_t flags, uint32_t cap, tvk_shift_result* out,
                              float* map, size_t map_len) {
  Engine& e = eng(h);
  return exports::run(e, "shift_map", [&]() -> Status {
    // A null pose or a null out struct is reported as BufferTooSmall.
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    smi::MapOptions opt = e.mapOpts();
    // Unlike tvk_shift_map_set, this export overrides the engine options: min_overlap becomes 0,
    // cap 0 means 1024, bit 0 of flags sets exact and bit 1 sets calibrated. For example, flags 3
    // sets both bits and any other bits are ignored.
    opt.min_overlap = 0;
    opt.cap = cap == 0 ? 1024 : cap;
    opt.exact = (flags & 1u) != 0;
    opt.calibrated = (flags & 2u) != 0;
    auto r = e.shiftMapOpts(exports::poseOf(H), opt, map, map_len);
    if (!r) return r.error();
    std::memcpy(out, &*r, sizeof(*out));
    return {};
  });
}

// Takes the engine's configured map options unchanged; with the ncc metric the map comes from the
// overlay context instead.
TVK_API int32_t tvk_shift_map_set(tvk_engine* h, const double H[9], tvk_shift_result* out, float* map,
                                  size_t map_len) {
  Engine& e = eng(h);
  return exports::run(e, "shift_map", [&]() -> Status {
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    const lie::Mat3 pose = exports::poseOf(H);
    // The metric ncc maps the overlay canvas by normalised cross-correlation.
    auto r = e.set.metric == settings::Metric::ncc ? overlay::nccShiftMap(e.overlayContext(), pose, map, map_len)
                                                   : e.shiftMapOpts(pose, e.mapOpts(), map, map_len);
    if (!r) return r.error();
    std::memcpy(out, &*r, sizeof(*out));
    return {};
  });
}

TVK_API int32_t tvk_rs_map(tvk_engine* h, const double H[9], const double c[2], uint32_t symmetric,
                           tvk_rs_result* out, float* map, float* fwd, float* inv) {
  Engine& e = eng(h);
  return exports::run(e, "rs_map", [&]() -> Status {
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    // c and the three output buffers go to rsMap unchecked; any nonzero symmetric counts as true.
    auto r = e.rsMap(exports::poseOf(H), c, symmetric != 0, map, fwd, inv);
    if (!r) return r.error();
    std::memcpy(out, &*r, sizeof(*out));
    return {};
  });
}

TVK_API int32_t tvk_features(tvk_engine* h, uint32_t side, float* out, size_t len) {
  Engine& e = eng(h);
  // len is passed to features unchanged, with side and out.
  return exports::run(e, "features", [&] { return e.features(side, out, len); });
}

}  // extern "C"
