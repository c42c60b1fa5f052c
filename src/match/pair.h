// The GLS-MIFT match driver: matches the keypoints of the moving image
// (side 0, the queries in kps) against those of the fixed image (side 1,
// the database in kps_b) and fits the transform between them, either per
// pair of pyramid levels (nearest neighbours, a GPU sample-consensus fit per
// pair, pooling of its inliers, then a fit of the pooled list) or once over
// all keypoints (one GPU sample-consensus fit and a least-squares affine
// refit, or the CPU robust fitter on pairs ordered by descriptor
// similarity). Every match starts from a clean state: counters zeroed,
// corr_count 0, match_j all 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gls.h"
#include "lie.h"
#include "match/fit.h"
#include "result.h"
#include "settings.h"

namespace match {

// How to match and fit.
struct MatchOptions {
  settings::MatchMethod method = settings::MatchMethod::lofsc;
  bool homography = false;  // the CPU fitters fit a homography
  bool mutual = false;      // keep only mutual nearest neighbours
  bool per_octave = true;   // match level pair by level pair
};
static_assert(sizeof(MatchOptions) == 4);

// The fitted transform (moving to fixed, 1-based pixels), its inliers, and
// whether they give it real support: they land on more distinct
// fixed-image points than a minimal sample of the fitted model holds
// (supports; a homography only from the CPU fitters, every other fit is
// affine), and the transform keeps one side of infinity over the moving
// image (oneSignOver).
struct PairFit {
  lie::Mat3 H = lie::kIdentity;
  uint32_t ninl = 0;
  bool supported = false;
};

// Matches n1 side-0 keypoints against n2 side-1 keypoints of a lw x lh
// moving and a rw x rh fixed image. The level lists are those of the last
// detection. Leaves match_j, corr, corr_count and the transform for the
// read-outs: after the per-level path match_j holds the one-to-one inliers
// of the final fit, after a global path the nearest-neighbour partners;
// n_trials in the block stays capped at 100,000 and inlier2 is restored.
// Errors: OutOfMemory, the waits', those of the fitters.
Result<PairFit> matchPair(gls::Gls& c, uint32_t n1, uint32_t n2, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh,
                          const MatchOptions& opt, std::span<const gls::Level> lev0, std::span<const gls::Level> lev1);

// The steps of matchPair.
// Per level pair: nearest neighbours (mutual when asked), a GPU FSC of the
// pair counting inliers within 10 px and pooling of its inliers within
// max(inlier radius, 10 px); then fitCorr (the CPU methods with the pooled
// pairs ranked by descriptor similarity). Level pair k uses seed + 10007 k;
// levels with fewer than 3 keypoints are skipped without advancing k.
Result<Inliers> matchPerOctave(gls::Gls& c, uint32_t n1, uint32_t n2, const MatchOptions& opt,
                               std::span<const gls::Level> lev0, std::span<const gls::Level> lev1);
// Reverse nearest neighbours of the current slices, then "keep_mutual".
Status mutualSlice(gls::Gls& c);
// The CPU robust fit of the matched pairs ordered by descriptor similarity;
// writes the transform and returns its inliers (the pairs within the inlier
// radius under it).
Result<Inliers> fitMatchesJs(gls::Gls& c, uint32_t n1, uint32_t n2, const MatchOptions& opt);
// The least-squares affine refit of the global FSC transform on the matched
// pairs within accept_px, kept when refitOk; writes the transform (unless
// fewer than 3 pairs are matched) and returns its inliers, the pairs
// within accept_px under it.
Result<Inliers> refineAffine(gls::Gls& c, uint32_t n1, uint32_t n2, double accept_px);

// Host copies of the float descriptors of the first n1 side-0 and n2
// side-1 slots, read with one wait.
Result<Descriptors> readDescriptors(gls::Gls& c, uint32_t n1, uint32_t n2);

// Host copies of the first keypoint records and match-table entries, read
// with one wait.
struct MatchedKps {
  std::vector<gls::Kp> q;  // side 0
  std::vector<gls::Kp> d;  // side 1
  std::vector<uint32_t> j; // match_j
};
Result<MatchedKps> readKps(gls::Gls& c, uint32_t n1, uint32_t n2);

}  // namespace match
