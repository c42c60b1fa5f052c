// The engine: the object behind every handle of the C API. It owns the
// device wrapper, the GPU front-end, the settings, both image slots and
// every module's state, and is created and destroyed in one fixed order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "climb.h"
#include "drive.h"
#include "events.h"
#include "export/field.h"
#include "feature.h"
#include "fft/fft.h"
#include "gls.h"
#include "gpu/gpu.h"
#include "gpu/native.h"
#include "map_records.h"
#include "overlay.h"
#include "pair.h"
#include "pose/pose.h"
#include "posgift/posgift.h"
#include "prep.h"
#include "result.h"
#include "search.h"
#include "settings.h"
#include "side.h"
#include "smi.h"

namespace engine {

// A signed lag of a map: column and row, each wrapped above half the side.
struct Lag {
  int64_t c = 0;
  int64_t r = 0;
};

struct Engine;
}  // namespace engine

namespace engine {

// One step of the engine's teardown, run when the engine goes. The engine
// declares one right after each part that holds GPU buffers, kernels or
// plans, so that the parts are released in reverse order of building, by
// the engine's destructor; a failed creation releases the same way (every
// step is harmless on a part that was never built).
class Release {
 public:
  using Step = void (*)(Engine&);
  Release(Engine& e, Step step) : e_(e), step_(step) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { step_(e_); }

 private:
  Engine& e_;
  Step step_;
};

struct Engine {
  static constexpr size_t kErrMax = 1024;

  // ---- Host state ----
  // Declared before the parts, so that it outlives their releases (some
  // of which reset it).
  settings::Settings set;
  lie::Mat3 H = lie::kIdentity;  // the pose, moving to fixed, 1-based pixels
  pair::Ffd ffd;
  std::vector<gls::Level> levels[2];
  uint32_t kp_n[2] = {0, 0};
  events::Sink events;
  size_t err_len = 0;
  char err_buf[kErrMax] = {};
  std::atomic<bool> cancel{false};
  bool match_pos = false;
  bool matched = false;
  feature::Kept kept;  // the sides a detection may reuse

  // ---- The parts, in order of building ----
  // The device goes last, after the front-end and everything on it.
  std::unique_ptr<gpu::native::Device> dev;
  gpu::gpu::Gpu g;
  // Hands recorded work and released buffers to the GPU, then closes.
  Release g_end{*this, [](Engine& e) {
                  e.g.submit();
                  e.g.deinit();
                }};
  fft::PlanCache fft_plans;  // every FFT plan: score maps, sweep, overlay, POS-GIFT, FFT exports
  Release fft_plans_end{*this, [](Engine& e) { e.fft_plans.deinit(e.g); }};
  smi::Smi smi;
  Release smi_end{*this, [](Engine& e) { e.smi.deinit(); }};
  prep::Prep prep;
  Release prep_end{*this, [](Engine& e) { e.prep.deinit(); }};
  gls::Gls gls;
  Release gls_end{*this, [](Engine& e) { e.gls.deinit(e.g); }};
  overlay::State ov;
  Release ov_end{*this, [](Engine& e) { e.ov.deinit(e.g); }};
  pose::PoseGpu pose;
  Release pose_end{*this, [](Engine& e) { e.pose.deinit(); }};
  pair::Pair pr;
  Release pr_end{*this, [](Engine& e) { e.pr.deinit(); }};
  std::unique_ptr<search::Sweep> sw;  // created on first use (sweeper)
  Release sw_end{*this, [](Engine& e) {
                   if (e.sw) e.sw->deinit();
                 }};
  std::unique_ptr<posgift::PosGift> pg;  // created on first use
  Release pg_end{*this, [](Engine& e) {
                   if (e.pg) e.pg->deinit();
                 }};
  std::unique_ptr<posgift::Detection> pg_det;
  Release pg_det_end{*this, [](Engine& e) { e.dropPosGift(); }};
  Side sides[2];
  Release sides_end{*this, [](Engine& e) {
                      for (uint32_t side = 0; side < 2; ++side) e.releaseSide(side);
                    }};
  smi::Features feats[2];
  Release feats_end{*this, [](Engine& e) {
                      for (smi::Features& f : e.feats) f.deinit(e.g);
                    }};

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Builds an engine on an open device wrapper, which it then owns. On
  // failure everything built so far is released, the device wrapper too.
  static Result<Engine*> create(std::unique_ptr<gpu::native::Device> dev);
  // Frees the engine: its parts release themselves in reverse order of
  // building, the device wrapper last.
  static void destroy(Engine* e) { delete e; }

  // Replaces the error text with "<op>: <error name>" (empty when it does
  // not fit).
  void fail(std::string_view op, Error e);
  std::string_view errorText() const { return std::string_view(err_buf, err_len); }

  // The one write of the pose.
  void setPose(const lie::Mat3& h) { H = h; }
  // BadControlPoints unless count is 2*g*g for the lattice's g.
  Status setFfdCps(const float* values, size_t count);
  // Derives the pair's score settings and the lattice size and switches
  // from the settings.
  void syncSettings();
  // Applies a JSON settings object (settings::Settings::apply), then derives
  // the pair's settings and the lattice from the whole record, also when
  // the call fails: the members before a bad one stay set, and the derived
  // state follows them.
  Status configure(std::string_view text);
  // Whether the working texels' width differs from the one `half` asks for
  // on this device; the next operation that reads images rebuilds them.
  bool texelsStale() const;
  // Gives the GLS core its image preparation and takes the modules of its
  // kernel family (preparation, overlay warps) into it.
  void joinGlsFamily();
  // Forgets the last POS-GIFT detection.
  void dropPosGift();
  // Releases a side's image buffers.
  void releaseSide(uint32_t side);

  // ---- Images: intake, working texels and preparation ----
  // Sets a side from gray values (at least w*h of them) or RGBA8 pixels,
  // then prepares it. Gray values that the filters will see and that lie in
  // another range than [0, 1] are mapped into it first
  // (prep::intoUnitRange).
  Status setImageGray(uint32_t side, const float* pixels, uint64_t count, uint32_t w, uint32_t h, bool preprocess);
  Status setImage(uint32_t side, const float* pixels, uint64_t count, uint32_t w, uint32_t h) {
    return setImageGray(side, pixels, count, w, h, false);
  }
  Status setImageRgba(uint32_t side, const uint8_t* rgba8, uint32_t w, uint32_t h);
  // Whether a w x h image fits the device and the kernels.
  bool imageFits(uint32_t w, uint32_t h) const;
  // Rebuilds the GLS core and both sides' texels for the current `half`.
  Status rebuildTexels();
  // Side s becomes img, not yet prepared; `preprocess` stays as set.
  void setSide(uint32_t side, const prep::Gray& img);
  // Replaces a side's image by a freshly uploaded one and prepares it.
  Status replaceSide(uint32_t side, const prep::Gray& img, bool preprocess);
  // The same without preparing: the side holds img, not yet prepared.
  void installSide(uint32_t side, const prep::Gray& img, bool preprocess);
  // Texel rebuild when stale, then lazy re-preparation.
  Status refreshImages();
  // Reads a side's prepared working image as f32.
  Status workImage(uint32_t side, float* out, size_t len);
  // Exchanges the two sides with everything that belongs to them.
  void swap();

  // Prepares side s: filters, working texels, f32 copy, score features.
  Status bake(uint32_t side);
  BakeKey bakeKey() const;
  // Prepares again each side that is not prepared or whose preparation
  // settings changed.
  Status ensureBaked();
  // Entry check of operations that read image content.
  Status needImages();
  // Rebuilds score features whose kind no longer matches the metric.
  void syncFeatures();
  bool hasImages() const { return sides[0].has && sides[1].has; }
  // What the exporters read: the pose, the lattice's control points when it
  // is on (also when they are all zero) and both image sizes.
  exporter::Opts warpOpts() const;
  // Bytes of the GPU buffers held for both sides' images, their score
  // features and the GLS core.
  uint64_t imageBytes() const;

  // ---- Score maps (none changes the pose or the lattice) ----
  // The map options of the settings.
  smi::MapOptions mapOpts() const;
  // The default centre of a roto-scale map: the moving image's corner
  // centroid under H, 1-based fixed-image pixels.
  lie::Vec2 rsCenter(const lie::Mat3& H) const;
  // The lag of flat index i on an nx x ny map.
  static Lag peakLag(uint32_t i, uint32_t nx, uint32_t ny);
  // The shift map of pose H; map (may be null) receives the n * n_y scores
  // and must hold them (MapTooSmall).
  Result<ShiftResult> shiftMapOpts(const lie::Mat3& H, const smi::MapOptions& opt, float* map, size_t map_len);
  // The roto-scale map of pose H about c (1-based fixed pixels; null: the
  // default centre), symmetric or not; each buffer given receives n * n
  // scores: the finished map, the forward map and the inverse-frame map.
  Result<RsResult> rsMap(const lie::Mat3& H, const double* c, bool symmetric, float* map, float* fwd, float* inv);
  // Copies a side's four feature planes (4 * w * h floats) into out.
  Status features(uint32_t side, float* out, size_t len);

  // ---- Registration ----
  // Matching (tvk_match). The climb that usually follows has its pipelines
  // prepared, so that they are built while the matching's work runs.
  Result<feature::MatchResult> match();
  // The refinement climb from the current pose (tvk_climb). A cancel raised
  // before this call began is cleared; one raised during it stops the climb
  // after its current batch.
  Result<::climb::Result> climb();
  // The automatic path (tvk_auto): keypoints on both images, matching with
  // the robust fit that sets the pose, then the climb from that pose. The
  // first failing stage ends it; what earlier stages changed stays. A
  // cancel raised before the call is cleared; one raised at any later time,
  // also while detecting or matching, stops the climb after its first batch.
  Result<::climb::Result> autoRegister();

  // ---- Global search ----
  // The sweep state, created on first use.
  search::Sweep& sweeper();
  // tvk_search: checks both images, lowers the cancel flag, runs the sweep
  // or the cloud, as "search_mode" says.
  Result<search::Outcome> search();

  // ---- What the drivers below the engine are lent ----
  // The registration drivers' context: the climb's and the search's.
  drive::Context driveContext();
  // The overlay's context.
  overlay::Context overlayContext();
  // The feature drivers' context (src/feature.h).
  feature::Context featureContext();
};

}  // namespace engine
