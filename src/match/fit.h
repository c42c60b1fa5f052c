// Robust fits of a transform to point correspondences.
//
// On the host: `fitRobust` draws minimal samples in PROSAC order (best
// scored correspondences first, the pool growing with the trial count),
// refuses degenerate samples by geometry, fits an affine map (3 pairs) or a
// homography (4 pairs), scores each model by its inlier count (PROSAC) or by
// residual-weighted inliers (MAGSAC), improves it by a least-squares refit on
// its inliers, keeps the best over a fixed number of trials and ends by
// refitting the best on its inliers until they settle. Deterministic for a
// given seed.
//
// On the GPU: fast sample consensus (FSC) over the keypoint buffers of the
// GLS core: many three-point affine hypotheses drawn in parallel from the
// match table or from the pooled correspondence list, scored by counting
// inliers and reduced to the best one in the core's `affine` buffer; the
// pooled list `corr` that the feature pipelines fill level pair by level
// pair; and `fitCorr`, which fits the final transform to that list and
// rewrites the match table with its one-to-one inliers.
//
// Points are 1-based full-resolution pixels; a transform maps image-1 (the
// moving image, side 0, the queries) points to image-2 (the fixed image,
// side 1, the database) points in homogeneous form, row-major 3x3.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gls.h"
#include "lie.h"
#include "result.h"
#include "settings.h"

namespace match {

using lie::Mat3;

// ---- Trial budgets and fixed capacities -----------------------------------

// Hypotheses the GPU trial buffers hold (`trials`, `list` of the consensus); the GPU
// fitters cap every budget they are given to this.
inline constexpr uint32_t kMaxTrials = 100000;
// Trials of the CPU fitter when it serves `fitCorr` or the match driver.
inline constexpr uint32_t kMaxCpuTrials = 8192;
// Records of the pooled correspondence list `corr`.
inline constexpr uint32_t kMaxCorr = 65536;
// Keypoint slots per side, and so queries per slice.
inline constexpr uint32_t kMaxKps = 65536;
// "No partner" in the match tables.
inline constexpr uint32_t kNone = 0xFFFFFFFF;

// ---- The CPU fitter ------------------------------------------------------------

// Correspondences: pair i maps (px[i], py[i]) in image 1 to (qx[i], qy[i])
// in image 2. The four arrays have the same length.
struct Pts {
  std::vector<double> px, py, qx, qy;

  size_t size() const { return px.size(); }
  // Appends one pair; may throw std::bad_alloc.
  void push(double x1, double y1, double x2, double y2) {
    px.push_back(x1);
    py.push_back(y1);
    qx.push_back(x2);
    qy.push_back(y2);
  }
};

// How a model is scored: prosac by its inlier count, magsac by the sum of
// the residual weights (1 - r2/tau2)^2 of its inliers, with weighted refits.
enum class Method : uint8_t { prosac = 0, magsac = 1 };

struct Options {
  double inlier_px = 5.0;  // inlier radius in pixels; tau2 = inlier_px^2
  double scale_lo = 0.2;   // allowed isotropic scale sqrt(det) of a model
  double scale_hi = 5.0;
  uint32_t n_trials = kMaxCpuTrials;  // sampling iterations, all of them run
  uint32_t seed = 1;
  Method method = Method::prosac;
  bool homography = false;  // fit a homography (4 pairs) instead of an affine map (3)
  // The image-1 (moving) size: a model that fails oneSignOver on it is
  // never taken. 0 in either: no image to test against.
  uint32_t img_w = 0, img_h = 0;
};

// The options both GLS callers build from the core's uniform block:
// inlier_px = sqrt(inlier2), scale bounds and seed of the block, n_trials =
// min(block's n_trials, kMaxCpuTrials), magsac for the magsac setting, else
// prosac; the image size is the block's src_w x src_h.
Options optionsFrom(const gls::Params& p, settings::MatchMethod method, bool homography);

// Whether the projective denominator H[6] x + H[7] y + H[8] keeps one sign,
// nonzero, over a w x h image (1-based pixels). It is linear in the point,
// so one sign at the corners (1, 1), (w, 1), (1, h), (w, h) is one sign over
// the image. A transform that fails sends part of the image through
// infinity: it folds the image over and is no pose. Affine maps pass.
bool oneSignOver(const Mat3& H, uint32_t w, uint32_t h);

struct Fit {
  Mat3 H = lie::kIdentity;  // an affine result has last row 0, 0, 1
  double quality = 0;      // score of the best model found while sampling
  uint32_t ninl = 0;       // pairs within inlier_px under the returned H
  uint32_t trials = 0;     // models that passed every check and were scored
};

// Fits a transform to pts robustly. `scores` (one per pair, higher = more
// trustworthy) set the PROSAC order when they hold at least pts.size()
// values; otherwise the input order is used. Results without an error:
// fewer pairs than a minimal sample -> identity, quality 0; n_trials 0 ->
// identity, quality -1; no sample passing the checks -> identity, quality
// -1, trials 0. The returned H is always finite: the best sampled model,
// refitted on its inliers, then on the inliers of that refit, until a refit
// is fitted to the same pairs as the one before (at most 32 rounds), each
// taken without comparing scores; quality stays the best sampled score.
// With an image size in the options, no model that fails oneSignOver on it
// is taken (as the best, as a refit or as a final round); when none
// remains the result is the identity with quality -1 and ninl 0.
// OutOfMemory when a host array cannot be had.
Result<Fit> fitRobust(const Pts& pts, std::span<const double> scores, const Options& opt);

// Least-squares refit on the pairs with r2 < tau2 (weighted by
// (1 - r2/tau2)^2 when `weighted`), in ascending pair order. No value when
// fewer than 3 (affine) or 4 (homography) pairs are selected, when the fit
// is refused, or when the model fails the model check on the selected pairs
// with scale bounds lo, hi.
Result<std::optional<Mat3>> loFit(const Pts& pts, std::span<const double> r2, double tau2, bool homog,
                                  bool weighted, double lo, double hi);

// The affine (or, with homog, homography) fit of the listed pairs, in list
// order, with one weight per listed pair or none. No value when the fit
// determines no transform (too few or collinear pairs, non-finite input).
Result<std::optional<Mat3>> fitPts(const Pts& pts, std::span<const uint32_t> idx, std::span<const double> w,
                                   bool homog);

// ---- Support of a fitted model ---------------------------------------------------

// Pairs a minimal sample of the model holds, and so the distinct points
// that determine it: 4 for a homography, 3 for an affine map.
constexpr uint32_t minimalSample(bool homography) { return homography ? 4 : 3; }

// Whether inliers that land on this many distinct fixed points support the
// model: more than its minimal sample. A model always fits the sample it was
// drawn from, so inliers on no more points than that are no evidence.
constexpr bool supports(uint32_t fixed_points, bool homography) { return fixed_points > minimalSample(homography); }
// How far distinct fixed points are counted: enough for supports to decide
// for either model.
inline constexpr uint32_t kSupportPoints = minimalSample(true) + 1;

// The number of distinct points among pts, counted up to `enough` (at most
// 8): a point closer than `apart` to one counted already is that point
// again.
uint32_t distinctPoints(std::span<const lie::Vec2> pts, double apart, uint32_t enough);

// The inliers of a fit: their number, and the distinct fixed-image points
// they land on, counted up to kSupportPoints, where points closer than the
// inlier radius count as one: a query predicted within the radius of one
// of them is about as near the other, so the fit cannot tell them apart. A
// model whose inliers land on no more distinct fixed points than
// minimalSample has no real support (supports), however many they are:
// nearest-neighbour matching lets many moving points pick the same few
// fixed points, and a fit that maps much of the moving image near them
// counts all of those pairs.
struct Inliers {
  uint32_t count = 0;
  uint32_t fixed_points = 0;
};

// Descriptor similarity of each query with its partner: out[i] = the dot
// product of query descriptor i (des[i*D ..]) and database descriptor j =
// match_j[i] (des_db[j*D ..]), each product formed in f32 and summed in f64,
// rounded to f32; -1e9 when j is kNone, not below n_db, or a descriptor lies
// outside the given arrays. Fills out.size() queries (match_j must hold as
// many entries; missing entries count as kNone).
void matchDots(std::span<const float> des, std::span<const float> des_db, uint32_t n_db, uint32_t D,
               std::span<const uint32_t> match_j, std::span<float> out);

// ---- Fast sample consensus on the GPU ---------------------------------------------
//
// All of these work on the GLS core's keypoints, match tables and
// consensus (`fsc`, match/fsc.h), with the consensus block taken from the
// core's uniform block `p` as it is at each dispatch. Kernels are those of
// "fsc.wgsl", named in the GLS family with 32-bit texels.
//
// Counter words used: [1] score of the last reduction's best hypothesis (0 =
// none), [2] points packed into `xy`, [3] correspondences appended to
// `corr` (keeps counting past kMaxCorr), [4] valid hypotheses listed, [5]
// the highest inlier count reached so far while counting.
//
// Calling order for one level pair: set the slices, seed, n_trials and
// thresholds in the block, fscTrials, fscReduce, then keepCorr (the last
// two in one dispatch: reduceKeepCorr), or appendCorr without a fit. After
// all pairs: fitCorr, then readH.

// A pooled correspondence: query slot in `kps`, database slot in `kps_b`.
struct Corr {
  uint32_t q = 0;
  uint32_t d = 0;

  bool operator==(const Corr&) const = default;
};
static_assert(sizeof(Corr) == 8);

// One hypothesis record on the GPU (the `trials` buffer): its score
// (0 = invalid or no inliers; a count that stopped early because it could
// not reach the best holds what it had reached), a scratch word, and the
// affine map (a, b, tx; c, d, ty).
struct Trial {
  uint32_t n_inl = 0;
  uint32_t pad = 0;
  float a = 0, b = 0, tx = 0, c = 0, d = 0, ty = 0;
};
static_assert(sizeof(Trial) == 32);

// OutOfMemory unless every buffer the FSC kernels bind exists, holds its
// full capacity and fits the device's storage binding limit. Every GPU
// operation below checks it first and records nothing when it fails.
Status fscReady(const gls::Gls& g);

// Records one FSC over the current match slice (block fields n_query,
// q_offset, n_db, db_offset, seed, inlier2, scale_lo, scale_hi, flags):
// "pack_fsc" (which also zeroes counter words 4 and 5), "fsc_hyps" and
// countTrials. n_query (at most kMaxKps) and n_trials (capped to
// kMaxTrials) are written into the staged block; the core's own block is
// left alone. The caller records fscReduce.
Status fscTrials(gls::Gls& g, uint32_t n_query, uint32_t n_trials);
// Records "pack_corr" and "fsc_hyps_corr": the hypotheses of one FSC over
// the first n_query records of the pooled list (the block's n_query,
// n_trials, seed and scale bounds). The caller records countTrials.
Status corrTrials(gls::Gls& g);
// Records "fsc_trial": counts the inliers of every listed hypothesis, each
// hypothesis stopping once it cannot reach the highest count reached, which
// leaves the reduction's result as with full counts ("fsc_trial_cover",
// counting in full, when the block's flags have bit 2: score by coverage).
// Follows fscTrials or corrTrials.
Status countTrials(gls::Gls& g, uint32_t n_trials);
// Records "fsc_reduce": the best hypothesis (highest score, lowest trial
// index on ties) into `affine` and counter 1, the identity and 0 when none
// scores; forgets affine_host so that readH reads the GPU.
Status fscReduce(gls::Gls& g);
// Records "keep_corr": appends to `corr` every usable pair of the query
// slice whose squared residual under `affine` is below the block's inlier2;
// nothing when counter 1 is 0. Appends in query order, so the records
// stored when more than kMaxCorr are pooled do not depend on scheduling.
Status keepCorr(gls::Gls& g);
// Records "reduce_keep_corr": fscReduce and then keepCorr, in one dispatch
// (the reduction reads no inlier radius, so the block's inlier2 is that of
// the pooling).
Status reduceKeepCorr(gls::Gls& g);
// Records "append_corr": appends every usable pair of the query slice.
Status appendCorr(gls::Gls& g);
// Records "keep_mutual": a query of the slice keeps its partner j only when
// j lies in the database slice and match_rev[j] is the query itself.
Status keepMutual(gls::Gls& g);

// Records a write of H (as f32) into `affine` and keeps the same nine f32
// as affine_host.
void writeH(gls::Gls& g, const Mat3& H);
// The current transform: affine_host when present, else `affine` read back
// (one wait). OutOfMemory or the wait's errors.
Result<Mat3> readH(gls::Gls& g);
// Squared transfer residual of (px, py) -> (qx, qy) under H; a projective
// denominator below 1e-12 in magnitude becomes +1e-12.
double resid2(const Mat3& H, double px, double py, double qx, double qy);
// Whether a least-squares refit may replace the sample-consensus transform
// it refines: every entry finite, and the gate each hypothesis passed (the
// linear part keeps orientation, its isotropic scale within the block's
// scale_lo .. scale_hi). A refit on pairs that crowd onto a few points can
// collapse to a near-singular map that no hypothesis could be.
bool refitOk(const gls::Params& p, const Mat3& H);

// Host copies of both sides' descriptors, D floats per keypoint slot.
struct Descriptors {
  std::vector<float> q, d;  // side 0 (the queries), side 1 (the database)
  uint32_t D = 0;
};

// Fits the pooled list. n1, n2: keypoint counts of side 0 and side 1
// (at most kMaxKps are used); method lofsc: GPU FSC on the list (inliers
// within 10 px) and one least-squares affine refit on the pairs within
// max(inlier2, 100), kept when refitOk; prosac, magsac: fitRobust with
// optionsFrom (homography applies only here), the pairs ranked by the dot
// product of their descriptors when `des` is given, else in list order;
// n_trials: the GPU budget (capped to kMaxTrials).
// Then the one-to-one selection: pairs by ascending residual (stable, list
// order on ties), each query takes the first partner within inlier2; the
// result counts them and the distinct fixed points they land on.
// Effects: `corr` holds the list sorted by (q, d), corr_count =
// min(counter 3, kMaxCorr), match_j[0 .. n1) holds the one-to-one inliers
// (kNone elsewhere), `affine` and affine_host hold the transform. With
// fewer than three usable records: identity, match_j[0 .. max(n1, 1))
// cleared, no inliers; so too when the CPU fitters find no model. Returns
// the one-to-one inliers. Errors:
// OutOfMemory, the wait's errors, those of fitRobust; on an error neither
// match_j nor the transform is rewritten.
Result<Inliers> fitCorr(gls::Gls& g, uint32_t n1, uint32_t n2, settings::MatchMethod method, bool homography,
                        uint32_t n_trials, const Descriptors* des = nullptr);

}  // namespace match
