// The POS-GIFT detector: keypoints on a phase-congruency map over an image
// pyramid, ring-sampled descriptors over the orientation channels of a
// log-Gabor filter bank, pooled nearest-neighbour matching with a global
// rotation search, and a guided re-matching that ends in a homography.
//
// One detector per engine, created on first use. Its kernels live in
// "pos_gift.wgsl", built per descriptor structure; its matching kernels are
// those of "gls_mift.wgsl" built for its descriptor length. Detection writes
// keypoints into the GLS core's keypoint buffers (side 0: kps, side 1:
// kps_b) and descriptors into the detector's own side buffers.
//
// Files: core.cpp (settings, structure, texts, dispatch, buffers),
// detect.cpp (pyramid, phase congruency, selection), describe.cpp (ring
// geometry, channel normalisation, descriptors), match.cpp (pooled matching
// and the rotation search), guided.cpp (guided re-matching and the final
// homography).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fft/fft.h"
#include "gls.h"
#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "lie.h"
#include "match/nn.h"
#include "result.h"

namespace settings {
struct Settings;
}

namespace posgift {

using gpu::gpu::Buf;

inline constexpr uint32_t kSlots = 65536;         // keypoint slots per side
inline constexpr uint32_t kRunning = 0xFFFFFFFF;  // kp_offset: the running slot offset
inline constexpr uint32_t kTrialCap = 100000;     // hypotheses the GPU trial buffers hold

enum class Rotation : uint8_t { search = 0, upright = 1, released = 2 };
enum class DetMap : uint8_t { pcsum = 0, min_moment = 1 };
enum class DescNorm : uint8_t { raw = 0, range = 2 };
enum class MatchMode : uint8_t { octave = 0, ratio = 1 };
enum class PosMode : uint8_t { pick = 0 };

// The detector's settings, mapped from the engine settings at every use.
struct Settings {
  double mult = 1.6;
  double p1 = 10;
  double min_contrast = 0.01;
  double inlier_px = 10;
  double gsig = 3;
  double search_max_scale = 1.5;
  double pc_g = 3;
  double cutoff = 0.5;
  double pc_k = 1;
  double min_wl = 3;
  double sigma_onf = 0.75;
  double desc_pow = 1.5;
  double ratio = 0.6;
  double max_ssd = 0.04;
  double ss_w = 0.3;
  double pos_p1 = 20;
  uint32_t n_scales = 4;
  uint32_t max_points = 5000;
  uint32_t n_octaves = 3;
  uint32_t pos_k = 20;
  uint32_t n_rings = 3;
  uint32_t desc_ss = 0;
  uint32_t n_orient = 6;
  uint32_t pos_win = 12;
  uint32_t search_keep = 3;
  uint32_t search_trials = 100000;
  uint32_t n_trials = 100000;
  uint32_t seed = 12345;
  PosMode pos_mode = PosMode::pick;
  bool pos = true;
  MatchMode match = MatchMode::octave;
  DetMap det_map = DetMap::min_moment;
  DescNorm desc_norm = DescNorm::range;
  bool search_global = false;
  bool search_half = true;
  bool pos_affine = false;
  bool fsc_cover = false;
  Rotation rotation = Rotation::search;
};

// The largest keypoint count per image that the selection grid holds: the
// grid has ceil(sqrt(max_points)) cells per side and the GLS core's cell
// buffers 8,100 cells.
inline constexpr uint32_t kMaxPointsCap = 8100;

// The detector settings of the engine settings s.
Settings mapSettings(const settings::Settings& s);

// The descriptor structure.
struct Struct {
  uint32_t ns = 4;     // log-Gabor scales
  uint32_t no = 6;     // orientation channels
  uint32_t ndir = 12;  // sampling directions, 2 * no
  uint32_t nring = 3;  // rings
  uint32_t npt = 37;   // sample points, ndir * nring + 1
  uint32_t dp = 224;   // stored descriptor length in f32, 4 * dq
  uint32_t dq = 56;    // u32 words of the 8-bit copy
  uint32_t knn = 20;   // neighbours of the guided re-matching
  uint32_t ssn = 0;    // self-similarity values

  bool operator==(const Struct&) const = default;
  static Struct of(const Settings& s);
};

// The 128-byte uniform block of every POS-GIFT kernel (struct PG of the
// kernel text).
struct U {
  uint32_t w = 0, h = 0, nn = 0, o = 0;
  uint32_t sw = 0, sh = 0, axis = 0, hsize = 0;
  uint32_t kp_offset = 0, n_kp = 0, ring = 0, mode = 0;
  uint32_t ma = 0, pad0 = 0, n_b = 0, maxd = 0;
  float scale = 0, rscale = 0, mult = 0, sigma_onf = 0;
  float min_wl = 0, k = 0, cutoff = 0, g = 0;
  float gsig = 0, thr2 = 0, cth = 0, sth = 0;
  float ssw = 0;
  uint32_t dflags = 0;
  float dpow = 0;
  uint32_t pad4 = 0;
};
static_assert(sizeof(U) == 128);

inline constexpr uint32_t kStaged = 16;  // dflags: descriptors sampled ring by ring

// Descriptor modes of the description kernels.
inline constexpr uint32_t kModeRedescribe = 1;  // a given point list, direction ma
inline constexpr uint32_t kModeReleased = 3;    // per-keypoint gradient orientations
inline constexpr uint32_t kModeUpright = 4;     // upright keypoints of a level

// The four descriptor sides.
enum class SideId : uint8_t { a = 0, b = 1, b0 = 2, b15 = 3 };

// One side's descriptor buffers and scale-1 channel maps. The per-slot
// buffers hold `slots` slots, at least as many as the side's detection
// filled; the orientation words keep their fixed layout of three blocks of
// kSlots, which the kernels index directly.
struct SideBufs {
  Buf des;             // dp f32 per slot
  Buf desq;            // dq u32 per slot
  Buf dsc;             // f32 per slot
  Buf ori;             // 3 blocks of 65,536 u32
  Buf cs0;             // no planes of the scale-1 amplitude sums
  uint64_t cs0n = 0;   // element capacity of cs0
  uint32_t slots = 0;  // slot capacity of des, desq and dsc
};

// Ring radii and the Gaussian kernel sizes of the ring maps.
struct Radii {
  double R[8] = {};
  uint32_t G[8] = {};
  uint32_t n = 0;
};
// R_i = p * (i + 1)(i + 2) / 2 (10, 30, 60 for p = 10), G_i = ceil(R_i / 2).
Radii radii(double p, uint32_t n);
// The ring maps' Gaussian kernel of `size` taps, exp(-(k - (size-1)/2)^2 /
// (2 gsig^2)), in f32, followed by the weights' serial sum.
std::vector<float> gaussWeights(uint32_t size, double gsig);
// The (dx, dy) offset of ring r, direction a of ndir.
std::array<int32_t, 2> ringOffset(double R, uint32_t a, uint32_t ndir);

// One described pyramid level of an image.
struct Level {
  double scale = 1;
  uint32_t offset = 0;
  uint32_t count = 0;  // slots, extra orientations included
  uint32_t base = 0;   // keypoints without the extra orientations
  uint32_t w = 0, h = 0;
};

// The detection of one image.
struct Det {
  std::vector<Level> levels;
  uint32_t n = 0;
  uint32_t w = 0, h = 0;

  void deinit() { levels = {}; }
  // The first level of scale 1, or none.
  const Level* scale1() const;
};

// One pyramid image during detection.
struct Img {
  Buf buf;
  double scale = 1;
  uint32_t w = 0, h = 0;
};

// The sizes of a detection's pyramid: the images in level order.
struct PyrSize {
  double scale;
  uint32_t w, h;
};
std::vector<PyrSize> pyramidSizes(uint32_t w, uint32_t h, uint32_t n_octaves);
// Whether a w x h pyramid image is described: its outer ring (radius
// `outer`) fits around a pixel with room to spare.
inline bool describable(uint32_t w, uint32_t h, double outer) { return std::min(w, h) > 2 * outer + 4; }

// A frame of the fixed image for the rotation search.
struct Frame {
  double deg = 0;
  Buf kps;
  uint8_t det = 0;  // 0: dr, 1: dr15
  SideId side = SideId::b0;
};

// The engine's last POS-GIFT detection (host-side records only).
struct Detection {
  Det dl, dr, dr15;
  Frame frames[2];
  Struct structure;
  double p1 = 10;  // the ring step the keypoints were described with
  uint32_t n_frames = 0;
  Rotation rotation = Rotation::upright;

  void deinit() {
    dl.deinit();
    dr.deinit();
    dr15.deinit();
  }
  const Det& frameDet(const Frame& f) const { return f.det == 0 ? dr : dr15; }
};

// The result of one POS-GIFT match.
struct MatchOut {
  std::array<double, 9> H = lie::kIdentity;
  std::array<double, 9> Haff = lie::kIdentity;
  std::optional<double> rot_deg;
  double frame_deg = 0;
  uint32_t pooled = 0;
  uint32_t ninl_aff = 0;
  uint32_t fixed_aff = 0;  // distinct fixed points the pooled fit's inliers land on, up to 5
  uint32_t pos_n = 0;
  uint32_t pos_inl = 0;
  uint32_t pos_pred = 0;
  bool pos_ran = false;
  bool pos_h = false;
};

// What a match leaves for the read-outs.
struct Last {
  Buf kps_b;
  std::optional<std::array<double, 9>> back;
  double deg = 0;
  uint32_t n1 = 0, n2 = 0;
  uint32_t turn = 0;
  SideId dirs = SideId::b;
};

// The detector.
class PosGift {
 public:
  // A staged-sampling request: the sampling kernel runs after each ring.
  struct Stage {
    std::vector<gpu::api::Bind> binds;
    U p;
    uint32_t groups = 0;
  };
  // One rotation hypothesis of the search.
  struct Hyp {
    double deg = 0;
    uint32_t frame = 0;
    uint32_t k = 0;
    uint32_t coarse = 0;
    std::optional<uint32_t> full;
  };
  // The result of a pooled fit.
  struct Fit {
    std::array<double, 9> Haff = lie::kIdentity;
    uint32_t pooled = 0;
    uint32_t ninl_aff = 0;
    uint32_t fixed_aff = 0;  // distinct fixed points of its inliers, up to 5
  };

  Buf gm, planes;
  Settings set;
  Last last;
  Buf score_buf;
  // The detector's kernels with 32- and 16-bit texels (pipelines
  // "pg32/<structure>/<entry>", "pg16/..."), and the nearest-neighbour
  // matcher (nn.wgsl) built for the descriptor length
  // ("pgm/<length>/<entry>").
  gpu::gpu::Kernels k32, k16, km;
  Buf spectrum, hist, tv, mm, sig;
  fft::PlanCache* ffts = nullptr;  // the engine's FFT plans
  uint64_t cap = 0;
  Buf kps_b15;
  gls::Gls* gls = nullptr;
  gpu::gpu::Gpu* g = nullptr;
  Buf cs, en, wt, pc, tmp;
  std::map<uint64_t, Buf> offs_cache;
  Buf vecs, lv_a, lv_b, gray32, gbin;
  SideBufs sides[4];
  // The descriptors of the detection in progress, written level after
  // level at the running slot offset before the keypoint count is known:
  // room for every slot the image can fill (des, desq and dsc only; des and
  // desq are slots of the GPU front-end's shared scratch, as are planes, cs
  // and en). The detected side then takes a copy of the slots filled, so
  // that the four sides hold what they use rather than each the bound.
  SideBufs fresh;
  uint32_t cap_n = 0;
  Struct S;
  bool have_s = false;

  // ---- Core (core.cpp) ----
  // A new detector on the engine's GPU front-end, GLS core and FFT plans,
  // with texts built for the built-in defaults. OutOfMemory, ShaderConstant.
  static Result<PosGift*> create(gpu::gpu::Gpu& g, gls::Gls& core, fft::PlanCache& plans);
  // Brings S and the kernel texts up to date with `set` and tells whether
  // the structure changed; a change releases every side's buffers and the
  // ring offsets.
  Result<bool> setStructure();
  // Prepares (Gpu::prepare) the pipelines that a match with this structure
  // and these settings asks for, so that a detection's waits build them.
  void prepareMatch();
  // Dispatches a POS-GIFT kernel with the block p at slot 0.
  void run(std::string_view entry, uint32_t x, uint32_t y, uint32_t z, U p,
           std::initializer_list<gpu::api::Bind> binds);
  void run(std::string_view entry, uint32_t x, uint32_t y, uint32_t z, U p, std::span<const gpu::api::Bind> binds);
  // The side's buffers with room for at least `slots` slots (at most
  // kSlots), created on first use and grown when they hold fewer; a grown
  // side's old descriptors are gone, so only a writer of all the slots it
  // uses grows it (a detection, or the direction shift of a frame into side
  // b). OutOfMemory when a descriptor buffer exceeds the device's storage
  // binding or cannot be made; the side then holds no buffers.
  Result<SideBufs*> side(SideId id, uint32_t slots);
  // Copies the descriptors of the first n slots (floats, 8-bit copies and
  // their scales) from one set of buffers to another, as far as both hold.
  void copySlots(const SideBufs& from, const SideBufs& to, uint32_t n);
  // The most keypoint slots a detection of a w x h image can fill under
  // the current settings: max_points for every pyramid level large enough
  // to be described, times the six directions a keypoint can take in
  // released mode, at most kSlots.
  uint32_t slotsFor(uint32_t w, uint32_t h) const;
  void releaseWork();
  void releaseSides();
  void releaseOffs();
  void deinit();

  // ---- Detection (detect.cpp) ----
  // Detects and describes one image (working texels `img`, w x h) into the
  // keypoint buffer `kps` and the descriptor side `id`, turned by `deg`
  // degrees first. One wait, at the end.
  Result<Det> detect(const Buf& img, uint32_t w, uint32_t h, const Buf& kps, double deg, SideId id);
  // The keypoints selected on the normalised map fmap of a level.
  void select(const gls::Scratch& sc, uint32_t w, uint32_t h, double scale, const Buf& kps, uint32_t border);

  // ---- Description (describe.cpp) ----
  // The ring-offset buffer for inner radius p, cached.
  Result<Buf> offs(double p);
  // The ring maps of the channel planes `maps` into gm; with a stage, one
  // ring at a time followed by the stage's sampling.
  void ringMaps(const Buf& maps, uint32_t w, uint32_t h, double p, uint32_t mode, const Stage* stage);
  // Spectral norms of the no planes of cs into sig.
  void spectralNorms(uint32_t w, uint32_t h);
  // Ring maps of `maps` staged ring by ring into the descriptor slots of
  // the points, then the descriptors finished (block u: size, points,
  // mode, direction).
  void describeStaged(const Buf& maps, U u, double p, uint32_t groups, const Buf& offsets, const Buf& pts,
                      const Buf& des, const Buf& ori, const Buf& desq, const Buf& dsc);
  // Describes the keypoints the level just selected.
  Status describeLevel(const Img& lv, const Buf& kps, SideBufs& sb, const Buf& offsets);

  // ---- Matching (match.cpp) ----
  // Pools the matches of every level pair of L and R; reset_table first
  // clears the whole match table (the final fits read all of it).
  Status matchPooled(const Det& L, const Det& R, uint32_t n_trials, double max_scale, bool reset_table = true);
  Result<Fit> fitPooled(uint32_t n1, uint32_t n2, uint32_t n_trials);
  Status use(const Detection& d, const Frame& f, uint32_t k);
  Status registerSearch(const Detection& d, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh, uint32_t n_trials,
                        MatchOut& out);
  // The whole match of a detection: upright path or rotation search, then
  // the guided re-matching.
  Result<MatchOut> match(const Detection& d, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh);

  // ---- Guided re-matching (guided.cpp) ----
  Status pos(const Det& L, const Det& R, const std::array<double, 9>& H, uint32_t lw, uint32_t lh, uint32_t rw,
             uint32_t rh, SideId dirs, MatchOut& out, const std::optional<std::array<double, 9>>& back);
  // Re-describes n points of `pts` from the channel maps `maps` (w x h).
  Status redescribe(const Buf& maps, uint32_t w, uint32_t h, double p1, uint32_t ma, const Buf& pts, uint32_t n,
                    const Buf& des, const Buf& ori, const Buf& q, const Buf& s);
  // The scale-1 channel maps of a side; b0 reads those of b.
  const Buf& cs0Of(SideId id) const;

  // The GLS core's block while a POS-GIFT detection or match runs.
  gls::Params enterParams() const;

 private:
  // The per-slot buffers of `s` (des, desq, dsc) with room for at least
  // `slots` slots, grown when they hold fewer; OutOfMemory as side(), with
  // the three released.
  Status holdSlots(SideBufs& s, uint32_t slots);
  // The module of the core's texel width: 16-bit or 32-bit planes.
  gpu::gpu::Kernels& kernels() { return gls->half ? k16 : k32; }
  // `fresh` with room for at least `slots` slots; OutOfMemory as side().
  Status takeFresh(uint32_t slots);
  Status ensureWork(uint32_t w, uint32_t h, uint32_t nn);
  Status phaseCong(const Img& lv, const gls::Scratch& sc);
  Status buildTexts(const Struct& s);
  uint64_t bindingLimit() const;
};

// ---- Host model fits of the guided re-matching ----

// Inlier flags of the best of up to `budget` four-point homographies (fixed
// generator, restarted at every call). x1..y2 hold n >= 4 points each.
std::vector<uint8_t> ransacHomography(std::span<const double> x1, std::span<const double> y1,
                                      std::span<const double> x2, std::span<const double> y2, uint32_t budget);
// Whether the guided model G may replace the pooled fit A on a lw x lh
// moving image: G's projective denominator has one sign (no zero) at the
// image's four corners, and G maps each corner within tol pixels of A.
bool guidedModelSound(const lie::Mat3& G, const std::array<double, 9>& A, uint32_t lw, uint32_t lh, double tol);
// The homography of four normalised point pairs (h8 = 1), or none.
std::optional<std::array<double, 8>> h4(const std::array<lie::Vec2, 4>& p, const std::array<lie::Vec2, 4>& q);
// The least-squares homography from p to q, fitted in normalised
// coordinates; none when the fit is undetermined.
std::optional<lie::Mat3> homographyLsq(std::span<const lie::Vec2> p, std::span<const lie::Vec2> q);

// The rotation in degrees, in [0, 360), from the moving image onto the fixed
// image of a hypothesis that matched under a direction shift of shift_deg
// against the fixed image turned by frame_deg.
double hypothesisDeg(double shift_deg, double frame_deg);

// The direction shift and the mean scale read off an affine fit.
struct RotScale {
  uint32_t ma = 0;
  double scale = 1;
};
RotScale rotScale(const std::array<double, 9>& H, uint32_t ndir);

}  // namespace posgift
