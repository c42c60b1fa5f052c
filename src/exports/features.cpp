// Feature exports: detection, matching and their read-outs.
#include "exports.h"
#include "feature.h"

using engine::Engine;
using exports::eng;

// These layout checks let the exports copy internal records byte for byte into the C structs; for
// the match record the rot_deg offset is checked as well as the size.
static_assert(sizeof(tvk_detect_result) == sizeof(feature::DetectResult));
static_assert(sizeof(tvk_match_result) == sizeof(feature::MatchResult));
static_assert(offsetof(tvk_match_result, rot_deg) == offsetof(feature::MatchResult, rot_deg));

extern "C" {

TVK_API int32_t tvk_detect(tvk_engine* h, tvk_detect_result* out) {
  Engine& e = eng(h);
  return exports::run(e, "detect", [&]() -> Status {
    auto r = feature::detect(e.featureContext());
    if (!r) return r.error();
    // The sizes are asserted equal, so the whole record is copied; on failure out is left
    // untouched.
    exports::copyOut(out, sizeof *out, &*r, sizeof *r);
    return {};
  });
}

TVK_API int32_t tvk_keypoints(tvk_engine* h, uint32_t side, float* out, size_t cap_points) {
  Engine& e = eng(h);
  return exports::run(e, "keypoints", [&]() -> Result<int32_t> {
    // The caller's float array is viewed as gls::Kp records, so cap_points counts records, not
    // floats; the count found is returned as the export's value.
    auto n = feature::keypoints(e.featureContext(), side, reinterpret_cast<gls::Kp*>(out), cap_points);
    if (!n) return n.error();
    return static_cast<int32_t>(*n);
  });
}

TVK_API int32_t tvk_keypoint_frames(tvk_engine* h, uint32_t side, float* out, size_t cap_points) {
  Engine& e = eng(h);
  return exports::run(e, "keypoint_frames", [&]() -> Result<int32_t> {
    // The same for keypoint frames, with the array viewed as mift::KpFrame records.
    auto n = feature::keypointFrames(e.featureContext(), side, reinterpret_cast<mift::KpFrame*>(out), cap_points);
    if (!n) return n.error();
    return static_cast<int32_t>(*n);
  });
}

TVK_API int32_t tvk_matches(tvk_engine* h, uint32_t* out, size_t cap) {
  Engine& e = eng(h);
  return exports::run(e, "matches", [&]() -> Result<int32_t> {
    // The number found is returned through run as the export's result.
    auto n = feature::matches(e.featureContext(), out, cap);
    if (!n) return n.error();
    return static_cast<int32_t>(*n);
  });
}

TVK_API int32_t tvk_match(tvk_engine* h, tvk_match_result* out) {
  Engine& e = eng(h);
  return exports::run(e, "match", [&]() -> Status {
    // Matching goes through the engine rather than straight to feature, unlike the read-outs.
    auto r = e.match();
    if (!r) return r.error();
    exports::copyOut(out, sizeof *out, &*r, sizeof *r);
    return {};
  });
}

TVK_API int32_t tvk_match_scores(tvk_engine* h, float* out, size_t cap) {
  Engine& e = eng(h);
  return exports::run(e, "match_scores", [&]() -> Result<int32_t> {
    auto n = feature::matchScores(e.featureContext(), out, cap);
    if (!n) return n.error();
    return static_cast<int32_t>(*n);
  });
}

TVK_API int32_t tvk_pg_descriptors(tvk_engine* h, uint32_t side, float* out, size_t len) {
  Engine& e = eng(h);
  // The Status or Result of pgDescriptors goes straight to run, which turns it into 0, a count, or
  // -1.
  return exports::run(e, "pg_descriptors", [&] { return feature::pgDescriptors(e.featureContext(), side, out, len); });
}

TVK_API int32_t tvk_pg_maps(tvk_engine* h, uint32_t side, float* out, size_t len) {
  Engine& e = eng(h);
  return exports::run(e, "pg_maps", [&] { return feature::pgMaps(e.featureContext(), side, out, len); });
}

TVK_API int32_t tvk_pg_info(tvk_engine* h, double out[5]) {
  Engine& e = eng(h);
  return exports::run(e, "pg_info", [&]() -> Status {
    // The five values land in a local array first, so out is written only after pgInfo succeeds,
    // and then all 40 bytes at once.
    double v[5];
    TVK_TRY(feature::pgInfo(e.featureContext(), v));
    exports::copyOut(out, sizeof v, v, sizeof v);
    return {};
  });
}

}  // extern "C"
