// The 97 tunable values of one engine, in declaration order (which is also
// the order of the settings document), with their defaults. Values are
// stored as the host gave them; operations clamp where they use them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lie.h"
#include "moments.h"
#include "result.h"

namespace settings {

enum class Metric : uint8_t { smi = 0, smi_edge = 1, e4 = 2, lmax = 3, ncc = 4 };
enum class Detector : uint8_t { pos_gift = 0, gls_mift = 1 };
enum class MatchMethod : uint8_t { lofsc = 0, prosac = 1, magsac = 2 };
enum class SearchMode : uint8_t { sweep = 0, cloud = 1 };

struct Settings {
  // similarity measure: SMI on rank features, SMI on edge features, the E4 and λ-max moment families (whose score features are the normal-score kind), or NCC on the overlay canvas
  Metric metric = Metric::smi;
  // exact (whitened) form of the SMI score instead of the global form
  bool exact = true;
  // calibrated form of the map scores
  bool calibrated = true;
  // also score the inverse direction and combine both
  bool symmetric = true;
  // pose group of gradients, fits, climb and searches
  lie::Group group = lie::Group::homography;
  // largest FFT size of the score maps; 0 lets the map choose its grid
  uint32_t map_res = 0;
  // smallest overlap fraction that the score maps and the sweep accept (a NaN fails the sweep with NotFinite)
  double min_overlap = 0.05;
  // smallest scale of the rotation-and-scale map
  double rs_smin = 0.2;
  // largest scale of the rotation-and-scale map
  double rs_smax = 5.0;
  // FFD lattice on
  bool ffd = false;
  // lattice size g (control points per side)
  uint32_t ffd_grid = 4;
  // the lattice lies on the moving image (false: on the fixed image)
  bool ffd_source = false;
  // bending-energy weight of the climb's spline stage
  double ffd_stiffness = 0.15;
  // climb: shift hop to the shift map's peak
  bool hop = true;
  // climb: rotation-and-scale hop to that map's peak
  bool hop_fm = false;
  // first rung of the step-length ladder of the climb and the searches
  double g_a0 = 0.08;
  // ratio between rungs of the ladder
  double g_decay = 0.5;
  // number of rungs of the ladder
  uint32_t g_steps = 7;
  // iteration limit of the climb
  uint32_t g_iters = 20;
  // contrast-limited adaptive histogram equalisation of the sides that the preparation filters apply to
  bool clahe = true;
  // CLAHE tiles per side
  uint32_t clahe_grid = 4;
  // CLAHE histogram bins
  uint32_t clahe_bins = 64;
  // band-pass filter on
  bool band = false;
  // fine scale of the band-pass
  double bp_fine = 1.0;
  // coarse scale of the band-pass
  double bp_coarse = 6.0;
  // invert the prepared image
  bool invert = false;
  // 16-bit float texels where the device offers them
  bool half = true;
  // feature detector
  Detector detector = Detector::pos_gift;
  // GLS-MIFT pyramid octaves
  uint32_t n_octaves = 3;
  // GLS-MIFT keypoints kept per pyramid level and image (16 to 8,100; values outside act as the nearest bound)
  uint32_t max_points = 2000;
  // GLS-MIFT contrast floor of keypoints (NaN fails detection with InvalidNumber)
  double min_contrast = 0.01;
  // GLS-MIFT base filter scale (NaN fails detection with InvalidNumber)
  double tau = 0.8;
  // GLS-MIFT descriptor radius in pixels (finite and positive; its sampling disk, of outer radius radius * (1 + 1/n_r^2), at most twice a working image's diagonal, sides below 16 counting as 16, and at most 32767: otherwise detection fails with BadSetting)
  double radius = 36.0;
  // GLS-MIFT noise threshold of the feature map (used with auto_nt off; NaN then fails detection with InvalidNumber)
  double nt = 0.0;
  // GLS-MIFT chooses the noise threshold per image
  bool auto_nt = true;
  // GLS-MIFT also describes a keypoint at its second orientation
  bool second_ori = true;
  // inlier distance in pixels of the robust fit
  double inlier_px = 5.0;
  // smallest scale allowed for a fitted model
  double scale_lo = 0.2;
  // largest scale allowed for a fitted model
  double scale_hi = 5.0;
  // trials of the robust fit (the GPU fits and POS-GIFT's guided homography use at most 100,000; 0 means 100,000 for POS-GIFT)
  uint32_t n_trials = 100000;
  // seed of the robust fit's random numbers
  uint32_t seed = 12345;
  // GLS-MIFT descriptor structure: scales (2 to 8; 0 and 1 fail detection with BadSetting, values above act as 8)
  uint32_t n_sigma = 4;
  // GLS-MIFT descriptor structure: orientations (2 to 16; 0 and 1 fail detection with BadSetting, values above act as 16)
  uint32_t n_angle = 6;
  // GLS-MIFT descriptor structure: rings (at least 1, 0 acts as 1; a descriptor too long for the device fails with OutOfMemory)
  uint32_t n_r = 3;
  // robust fit: GPU fast sample consensus with least-squares refit, or PROSAC or MAGSAC on the host
  MatchMethod match_method = MatchMethod::lofsc;
  // GLS-MIFT matches within each octave (false: over all keypoints)
  bool per_octave = true;
  // keep only mutual nearest neighbours
  bool mutual = false;
  // POS-GIFT pyramid octaves
  uint32_t pg_n_octaves = 3;
  // POS-GIFT keypoints kept per pyramid level and image (64 to 8,100, the selection grid's capacity; values outside act as the nearest bound)
  uint32_t pg_max_points = 5000;
  // POS-GIFT contrast floor of keypoints
  double pg_min_contrast = 0.01;
  // base ring radius of the POS-GIFT descriptor
  double pg_p1 = 10.0;
  // POS-GIFT rotation search (false: upright matching)
  bool pg_search = true;
  // POS-GIFT detection map from the minimum moment (false: from the phase-congruency sum)
  bool pg_corners = true;
  // power applied to the POS-GIFT descriptor values
  double pg_desc_pow = 1.5;
  // POS-GIFT filter orientations
  uint32_t pg_n_orient = 6;
  // POS-GIFT descriptor rings
  uint32_t pg_n_rings = 3;
  // POS-GIFT filter scales
  uint32_t pg_n_scales = 4;
  // smallest filter wavelength in pixels
  double pg_min_wl = 3.0;
  // ratio between successive filter wavelengths
  double pg_mult = 1.6;
  // filter bandwidth (ratio of the filter's spread to its centre frequency)
  double pg_sigma_onf = 0.75;
  // noise factor of the phase congruency
  double pg_pc_k = 1.0;
  // frequency-spread cutoff of the phase congruency
  double pg_cutoff = 0.5;
  // frequency-spread gain of the phase congruency
  double pg_pc_g = 3.0;
  // spread of the Gaussian that smooths the ring maps
  double pg_gsig = 3.0;
  // base ring radius of the guided re-matching descriptors
  double pg_pos_p1 = 20.0;
  // neighbours considered by the guided re-matching
  uint32_t pg_pos_k = 20;
  // POS-GIFT variant with fixed parameters and its own orientation and matching rules
  bool pg_released = false;
  // global search: the sweep or the cloud
  SearchMode search_mode = SearchMode::sweep;
  // cells per side of the sweep canvas (32, 64, 128 or 256; others act as 128). The sweep's candidates (sw_nth x sw_ns, times sw_nshear and sw_naniso where on, after the clamps) times sw_grid^2 may be at most 720 x 129 x 256^2 = 6,086,983,680: every sw_nth and sw_ns runs on every canvas, and the candidates may number up to 92,880 on 256 cells, 371,520 on 128, 1,486,080 on 64 and 5,944,320 on 32; a larger grid (from the shear and anisotropy samples) fails the search with BadSetting before any work
  uint32_t sw_grid = 128;
  // rotation samples of the sweep (1 to 720; with the scale, shear and stretch samples and the canvas: see sw_grid)
  uint32_t sw_nth = 90;
  // rotation extent of the sweep in degrees (0 to 180; NaN or infinite fails the search with NotFinite)
  double sw_rot = 180.0;
  // use the explicit rotation range `sw_rot_lo` to `sw_rot_hi`
  bool sw_rot_range = false;
  // lower end of the explicit rotation range in degrees (-360 to 360; NaN or infinite fails the search with NotFinite)
  double sw_rot_lo = -180.0;
  // upper end of the explicit rotation range in degrees (as sw_rot_lo)
  double sw_rot_hi = 180.0;
  // sweep over shear too
  bool sw_shear = false;
  // largest shear of the sweep (0 to 1; NaN or infinite fails the search with NotFinite)
  double sw_shear_max = 0.1;
  // shear samples of the sweep (1 to 15)
  uint32_t sw_nshear = 3;
  // sweep over anisotropy too
  bool sw_aniso = false;
  // largest anisotropy of the sweep (0 to 1; NaN or infinite fails the search with NotFinite)
  double sw_aniso_max = 0.1;
  // anisotropy samples of the sweep (1 to 15)
  uint32_t sw_naniso = 3;
  // scale samples of the sweep (1 to 129)
  uint32_t sw_ns = 20;
  // smallest scale of the sweep (0.05 to 1; NaN or infinite fails the search with NotFinite)
  double sw_smin = 0.5;
  // largest scale of the sweep (1 to 20; NaN or infinite fails the search with NotFinite)
  double sw_smax = 2.0;
  // peaks kept after suppression
  uint32_t sw_k = 32;
  // finalists climbed
  uint32_t sw_fin = 4;
  // sweep about the current pose instead of its own start pose
  bool sw_rel = false;
  // cloud: built-in seed count, step count and seed box instead of `hho_n` to `hho_phi`
  bool hho_auto = true;
  // cloud: number of seeds
  uint32_t hho_n = 100;
  // cloud: number of steps
  uint32_t hho_t = 20;
  // cloud: extent of the seed box along the scale coordinate
  double hho_sg = 0.01;
  // cloud: extent of the seed box along the stretch and shear coordinates
  double hho_sh = 0.01;
  // cloud: extent of the seed box along the two projective coordinates
  double hho_p = 0.0001;
  // cloud: extent of the seed box along the two translation coordinates
  double hho_tx = 0.01;
  // cloud: extent of the seed box along the rotation coordinate
  double hho_th = 0.01;
  // cloud: size of the random offsets given to the seeds' control points when the lattice is on (0 or less: none)
  double hho_phi = 0.01;
  // cloud: seed of its random numbers
  uint32_t hho_seed = 1;
  // cloud: seed box about the current pose (false: about the identity)
  bool hho_rel = true;

  // Reads `text` as one JSON object and stores its members, in the order in
  // which they stand, into the fields of the same names. The whole text is
  // parsed first: a syntax error, an early end or a member named twice
  // applies nothing. A member that names no field or whose value does not
  // convert stops the call; the members before it stay applied.
  Status apply(std::string_view text);

  // The whole record as one compact JSON object, members in declaration
  // order (1,453 bytes with the defaults). A non-finite number is written as
  // the string "nan", "-nan", "inf" or "-inf", which apply reads back.
  Result<std::vector<char>> toJson() const;

  // The score family of the metric (SMI for smi, smi_edge and ncc).
  moments::Family family() const {
    switch (metric) {
      case Metric::e4:
        return moments::Family::e4;
      case Metric::lmax:
        return moments::Family::lmax;
      default:
        return moments::Family::smi;
    }
  }
};

}  // namespace settings
