// The GLS-MIFT keypoint detector on the GLS module core: its settings, the
// automatic feature-map threshold, the two-chain image pyramid and, per
// level, the recorded sequence of feature map, corner test, grid-cell
// selection, description and level bookkeeping, all on the GPU without a
// read-back between levels. Also the keypoint frames of described keypoints.
//
// Side 0 (the moving image) fills the core's kps, des, desq, dsc and kdir;
// side 1 (the fixed image) their _b twins. Keypoint records hold 1-based
// full-resolution positions, the corner score and the level's scale.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gls.h"
#include "result.h"

namespace mift {

using gpu::gpu::Buf;

// Keypoint slots of one side.
inline constexpr uint32_t kMaxKps = 65536;
// Cells of the selection buffers (a 90 x 90 grid): the largest number of
// primary keypoints a level can keep.
inline constexpr uint32_t kMaxCells = 8100;
// Level records the counters buffer holds per side.
inline constexpr uint32_t kMaxLevels = 64;
// The largest structure values the orientation words can carry (4 bits per
// scale in a 32-bit word; orientations in 4 bits).
inline constexpr uint32_t kMaxSigma = 8;
inline constexpr uint32_t kMaxAngle = 16;

// The detector and fitter settings, key for key from the engine settings.
struct Settings {
  double min_contrast = 0.01;
  double radius = 36;
  double tau = 0.8;
  double nt = 0;
  double inlier_px = 5;
  double scale_lo = 0.2;
  double scale_hi = 5;
  uint32_t n_octaves = 3;
  uint32_t max_points = 2000;
  gls::Structure structure;
  uint32_t n_trials = 100000;
  uint32_t seed = 12345;
  bool auto_nt = true;
  bool second_ori = true;
};

// One level dispatched for a side, in dispatch order; octave_end marks the
// last level of each octave.
struct Lv {
  double scale = 1;
  bool octave_end = false;
};

// The display frame of a keypoint: the direction (radians, from +x towards
// +y in image rows) of its descriptor's start sector and the full-resolution
// radius of the disk it was described from.
struct KpFrame {
  float angle = 0;
  float radius = 0;
};
static_assert(sizeof(KpFrame) == 8);

// The buffers one side's detection writes.
struct SideBufs {
  Buf kps, des, desq, dsc, kdir;
};
SideBufs sideBufs(const gls::Gls& c, uint32_t side);

// The fewest scales and orientations the kernels are built for: the feature
// map's width term divides by the number of scales less one, and the
// orientation votes compare two orientations.
inline constexpr uint32_t kMinSigma = 2;
inline constexpr uint32_t kMinAngle = 2;

// BadSetting for a structure the detector cannot run: fewer than kMinSigma
// scales or fewer than kMinAngle orientations. No rings act as one.
Status checkStructure(const gls::Structure& s);

// The structure with every value at least 1, the scales at most kMaxSigma
// and the orientations at most kMaxAngle.
gls::Structure clampStructure(gls::Structure s);

// The outer radius of the descriptors' sampling disk, R + R / n_r^2 with the
// clamped structure's rings, in f32 as the disk table is built.
float diskOuterRadius(double radius, const gls::Structure& s);
// The largest offset the disk table holds (16-bit signed).
inline constexpr uint32_t kMaxDiskOffset = 32767;
// The sides below which the detector describes no level: a smaller working
// image is measured as this many pixels by checkRadius.
inline constexpr uint32_t kMinLevelSide = 16;
// BadSetting unless the radius is finite and positive and its sampling disk
// works on a w x h working image: an outer radius of at least 1 (below it
// every ring falls on the keypoint's own pixel, and all descriptors are
// alike), of at most twice the image's diagonal (sides below kMinLevelSide
// measured as kMinLevelSide) and within the table's 16-bit offsets. Samples
// off the image read its border, so a disk may reach past the image (the
// default disk, outer radius 40, is sampled on levels of 16 pixels); beyond
// twice the diagonal its outer half, three quarters of its samples, lies off
// the image around every keypoint.
Status checkRadius(double radius, const gls::Structure& s, uint32_t w, uint32_t h);
// Checks a GLS-MIFT detection before any work, for the working image sizes
// of both sides: checkStructure, checkRadius for each side, then
// InvalidNumber for a NaN tau, min_contrast, or nt when auto_nt is off.
Status checkDetection(const Settings& s, std::span<const std::array<uint32_t, 2>> sizes);

// Writes the settings into the core and its uniform block: n_octaves at
// least 1, max_points in [16, kMaxCells], n_trials in [32, 100000], inlier2
// = inlier_px^2, scale bounds (non-positive values take the defaults 0.2 and
// 5, scale_hi at least scale_lo), grid = ceil(sqrt(max_points)).
void applySettings(gls::Gls& c, const Settings& s);

// Rebuilds the kernel texts and descriptor buffers when the (clamped)
// structure differs from the core's and returns true; false when it is the
// same. OutOfMemory when the descriptor buffers of that structure exceed the
// device's buffer or binding limits; ShaderConstant or OutOfMemory from the
// text build. On failure the core keeps its old structure.
Result<bool> setStructure(gls::Gls& c, gls::Structure s);

// The most keypoint slots a detection of a w x h image can fill: two
// levels per octave (octaves while the base image keeps both sides at 16
// pixels or more, at most n_octaves), each keeping at most max_points
// keypoints and one second orientation per keypoint; at most kMaxKps.
uint32_t slotBound(uint32_t w, uint32_t h, uint32_t n_octaves, uint32_t max_points);
// Detects one side on its w x h working image (texels): clears the side's
// keypoint, descriptor and scale buffers, sets the threshold, runs the
// pyramid and reads the level records back into last_levels. Returns the
// side's slot count (at most kMaxKps). Errors: OutOfMemory and the waits'.
Result<uint32_t> detect(gls::Gls& c, const Buf& gray, uint32_t w, uint32_t h, uint32_t side);

// The automatic threshold of one image: the median of the steered filter
// magnitudes, interpolated in log2 within its histogram bin (one wait).
Result<float> medianAbsResponse(gls::Gls& c, const Buf& img, uint32_t w, uint32_t h);
// The median of a 256-bin magnitude histogram (bins of 1/8 in log2 from
// 2^-20; bin 0 holds the zeros), 0 for an empty histogram.
float histogramMedian(std::span<const uint32_t> bins);

// The descriptors' sampling disk for radius R and a structure: every offset
// (ox, oy) with |ox|, |oy| <= ceil(R + R / n_r^2) and length at most that,
// as two words: the offset as two 16-bit integers, and its tangential
// sector (bits 0-7), quadrant (bits 8-9), first ring (bits 10-25) and the
// rings it counts in from there (bits 26-28). A leading pair holds the
// number of entries. Computed in f32.
std::vector<uint32_t> diskTable(float radius, gls::Structure s);
// Uploads the disk table when the radius or the structure changed.
void ensureDisk(gls::Gls& c);

// Records the zeroing of the running slot offset (counters words 6, 7).
void beginLevels(gls::Gls& c);
// Records the whole sequence of one level (nothing read back).
Status detectLevel(gls::Gls& c, const Buf& gray, uint32_t w, uint32_t h, double scale, uint32_t level,
                   const SideBufs& b);
// Records "level_done" for `level`, counting extra orientations when `extras`.
void levelDone(gls::Gls& c, uint32_t level, bool extras);
// Reads the level records of the dispatched levels (one wait) into
// last_levels and returns the side's slot count.
Result<uint32_t> readLevels(gls::Gls& c, std::span<const Lv> lvs);

// The frames of the first records.size() keypoints of a side from their start
// sectors (one wait when records is not empty).
Result<std::vector<KpFrame>> kpFrames(gls::Gls& c, uint32_t side, std::span<const gls::Kp> records);

}  // namespace mift
