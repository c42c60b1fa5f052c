// The feature drivers of the engine: detection of keypoints on both images
// with the configured detector, matching of the last detection with a robust
// fit that sets the pose, and the read-outs of keypoints, keypoint frames,
// match tables and match scores. None of the read-outs checks or prepares
// the images; they only read what detection and matching left.
//
// After a failed detection no keypoints are held (both counts 0, no levels,
// no match); after a failed match no match is held, while the pose and the
// keypoints stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "events.h"
#include "fft/fft.h"
#include "gls.h"
#include "gpu/gpu.h"
#include "lie.h"
#include "mift.h"
#include "posgift/posgift.h"
#include "result.h"
#include "settings.h"
#include "side.h"

namespace feature {

// What the last successful detection leaves for the next one: per side
// whether its result still stands in the buffers (the side's image was not
// set or prepared again since), the settings it was detected with and the
// host records that hand it out again. A detection whose settings match
// reuses the standing sides and detects only the others.
struct Kept {
  bool side[2] = {false, false};
  settings::Detector detector = settings::Detector::pos_gift;
  bool half = false;      // the texel width detected on
  posgift::Settings pg;   // POS-GIFT: the settings it was detected with
  mift::Settings gls;     // GLS-MIFT: the settings it was detected with
  uint32_t kp_n[2] = {0, 0};
  std::vector<gls::Level> levels[2];  // GLS-MIFT levels per side
  double nt[2] = {0, 0};              // GLS-MIFT feature-map thresholds per side
  posgift::Detection det;             // POS-GIFT: the host records of both sides

  // Forgets both sides: the next detection detects both.
  void drop() { side[0] = side[1] = false; }
};

// Whether two POS-GIFT settings detect alike: every value that the
// pyramid, the phase congruency, the selection, the description and the
// turned frame of the fixed image read, the structure included.
bool sameDetection(const posgift::Settings& a, const posgift::Settings& b);
// The same for GLS-MIFT: threshold, contrast, pyramid, budget, descriptor
// radius and structure, second orientations.
bool sameDetection(const mift::Settings& a, const mift::Settings& b);

// What the engine lends the feature drivers: the GPU front-end, the GLS core
// and the FFT plans, the settings, both sides' prepared images, the
// keypoints (counts and pyramid levels per side), the POS-GIFT detector and
// its last detection, the match flags, the pose's setter, the event sink,
// and the engine's image check (engine::Engine::needImages) and its way to
// forget a POS-GIFT detection (engine::Engine::dropPosGift). The engine
// builds it (engine::Engine::featureContext).
struct Context {
  gpu::gpu::Gpu& g;
  gls::Gls& gls;
  fft::PlanCache& fft_plans;
  const settings::Settings& set;
  const engine::Side (&sides)[2];
  uint32_t (&kp_n)[2];
  std::vector<gls::Level> (&levels)[2];
  std::unique_ptr<posgift::PosGift>& pg;
  std::unique_ptr<posgift::Detection>& pg_det;
  bool& match_pos;  // the held match is a POS-GIFT one
  bool& matched;    // a match is held
  std::function<void(const lie::Mat3&)> setPose;
  events::Sink& events;
  std::function<Status()> needImages;
  std::function<void()> dropPosGift;
  Kept& kept;
};

// The C record of tvk_detect.
struct DetectResult {
  uint32_t n1 = 0;       // keypoint slots of side 0, extra orientations included
  uint32_t n2 = 0;       // keypoint slots of side 1
  uint32_t levels1 = 0;  // pyramid levels of side 0
  uint32_t levels2 = 0;  // pyramid levels of side 1
};
static_assert(sizeof(DetectResult) == 16);

// The C record of tvk_match.
struct MatchResult {
  lie::Mat3 H = lie::kIdentity;  // the fitted transform, also the engine's new pose
  uint32_t ninl = 0;      // final inliers
  uint32_t n_corr = 0;    // pooled correspondences of the last pooled fit
  uint32_t ninl_aff = 0;  // POS-GIFT: one-to-one inliers of the pooled affine fit
  uint32_t pos_n = 0;     // POS-GIFT: guided matches
  uint32_t pos_inl = 0;   // POS-GIFT: points of the guided final refit
  uint32_t has_rot = 0;   // POS-GIFT: a rotation search ran
  double rot_deg = 0;     // POS-GIFT: the winning rotation in degrees
};
static_assert(sizeof(MatchResult) == 104);

// The GLS-MIFT settings from the engine settings, key for key.
mift::Settings glsSettings(const settings::Settings& s);

// Detects keypoints on both images with the configured detector and
// replaces the keypoints; forgets the last match. Errors: those of
// the image check (NoImages first); for GLS-MIFT those of
// mift::checkDetection (BadSetting, InvalidNumber), returned before
// anything is dropped; OutOfMemory, ShaderConstant, the waits'.
Result<DetectResult> detect(const Context& ctx);

// The side's keypoint count; copies the first min(count, cap) records (x, y,
// score, scale) to out (null: none). BadSide for a side above 1.
Result<uint32_t> keypoints(const Context& ctx, uint32_t side, gls::Kp* out, size_t cap);
// The side's keypoint count; copies the frames (angle, radius) of the first
// min(count, cap) keypoints to out (null: none). BadSide for a side above 1.
Result<uint32_t> keypointFrames(const Context& ctx, uint32_t side, mift::KpFrame* out, size_t cap);
// The first min(side-0 count, cap) entries of the match table (the matched
// side-1 slot, 0xFFFFFFFF for none) and their number; 0 without a match.
Result<uint32_t> matches(const Context& ctx, uint32_t* out, size_t cap);

// Matches the keypoints of the last detection and fits the model robustly;
// the transform becomes the pose. Errors: those of the image check,
// DetectFirst (no keypoints on a side, or keypoints from the other
// detector), OutOfMemory, the waits' and the fitters'.
Result<MatchResult> match(const Context& ctx);
// Per side-0 keypoint of the last match (the first min(count, cap)), the
// descriptor dot product with its partner, -1e9 without one; 0 scores
// without a match.
Result<uint32_t> matchScores(const Context& ctx, float* out, size_t cap);

// ---- The POS-GIFT branches (feature_posgift.cpp) ----

// The engine's POS-GIFT detector, created on first use, with the settings
// mapped into it. OutOfMemory, ShaderConstant.
Result<posgift::PosGift*> posGift(const Context& ctx);
// Detects both images and, with the rotation search, the fixed image turned
// by half a direction step; detect() checks the images and forgets the old
// keypoints and detection first.
Result<DetectResult> detectPosGift(const Context& ctx);
// Matches the held POS-GIFT detection (PosGiftRotationChangedSinceDetect,
// PosGiftStructureChangedSinceDetect when the detector changed since) and
// sets the pose.
Result<MatchResult> matchPosGift(const Context& ctx);
// A side's POS-GIFT descriptors (count * dp floats); returns the count.
// DetectFirst without a POS-GIFT detection or for a side above 1,
// BufferTooSmall when len is short.
Result<int32_t> pgDescriptors(const Context& ctx, uint32_t side, float* out, size_t len);
// A side's scale-1 amplitude-sum maps, no planes of w x h. Errors as above.
Status pgMaps(const Context& ctx, uint32_t side, float* out, size_t len);
// {no, ndir, nring, dp, p1} of the detector; DetectFirst before it exists.
Status pgInfo(const Context& ctx, double out[5]);
// The frames of POS-GIFT keypoint records of a side: direction from the
// side's direction words, radius from the outer ring and the record's scale.
Status pgFrames(const Context& ctx, uint32_t side, std::span<const gls::Kp> records, mift::KpFrame* out);

}  // namespace feature
