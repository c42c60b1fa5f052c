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
#include <span>

#include "engine.h"
#include "lie.h"
#include "mift.h"
#include "result.h"
#include "settings.h"

namespace feature {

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
// replaces the engine's keypoints; forgets the last match. Errors: those of
// the image check (NoImages first), OutOfMemory, ShaderConstant, the waits'.
Result<DetectResult> detect(engine::Engine& e);

// The side's keypoint count; copies the first min(count, cap) records (x, y,
// score, scale) to out (null: none). BadSide for a side above 1.
Result<uint32_t> keypoints(engine::Engine& e, uint32_t side, gls::Kp* out, size_t cap);
// The side's keypoint count; copies the frames (angle, radius) of the first
// min(count, cap) keypoints to out (null: none). BadSide for a side above 1.
Result<uint32_t> keypointFrames(engine::Engine& e, uint32_t side, mift::KpFrame* out, size_t cap);
// The first min(side-0 count, cap) entries of the match table (the matched
// side-1 slot, 0xFFFFFFFF for none) and their number; 0 without a match.
Result<uint32_t> matches(engine::Engine& e, uint32_t* out, size_t cap);

// Matches the keypoints of the last detection and fits the model robustly;
// the transform becomes the engine's pose. Errors: those of the image check,
// DetectFirst (no keypoints on a side, or keypoints from the other
// detector), OutOfMemory, the waits' and the fitters'.
Result<MatchResult> match(engine::Engine& e);
// Per side-0 keypoint of the last match (the first min(count, cap)), the
// descriptor dot product with its partner, -1e9 without one; 0 scores
// without a match.
Result<uint32_t> matchScores(engine::Engine& e, float* out, size_t cap);

// ---- The POS-GIFT branches (feature_posgift.cpp) ----

// The engine's POS-GIFT detector, created on first use, with the settings
// mapped into it. OutOfMemory, ShaderConstant.
Result<posgift::PosGift*> posGift(engine::Engine& e);
// Detects both images and, with the rotation search, the fixed image turned
// by half a direction step; detect() checks the images and forgets the old
// keypoints and detection first.
Result<DetectResult> detectPosGift(engine::Engine& e);
// Matches the held POS-GIFT detection (PosGiftRotationChangedSinceDetect,
// PosGiftStructureChangedSinceDetect when the detector changed since) and
// sets the pose.
Result<MatchResult> matchPosGift(engine::Engine& e);
// A side's POS-GIFT descriptors (count * dp floats); returns the count.
// DetectFirst without a POS-GIFT detection or for a side above 1,
// BufferTooSmall when len is short.
Result<int32_t> pgDescriptors(engine::Engine& e, uint32_t side, float* out, size_t len);
// A side's scale-1 amplitude-sum maps, no planes of w x h. Errors as above.
Status pgMaps(engine::Engine& e, uint32_t side, float* out, size_t len);
// {no, ndir, nring, dp, p1} of the detector; DetectFirst before it exists.
Status pgInfo(engine::Engine& e, double out[5]);
// The frames of POS-GIFT keypoint records of a side: direction from the
// side's direction words, radius from the outer ring and the record's scale.
Status pgFrames(engine::Engine& e, uint32_t side, std::span<const gls::Kp> records, mift::KpFrame* out);

}  // namespace feature
