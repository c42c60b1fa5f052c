// The GLS module core: the owner of the WGSL module "gls_mift.wgsl" (the
// GLS-MIFT detection and description kernels), its pipelines, its uniform
// block, per-size scratch buffers and the buffers of detection and matching.
// The kernels that left this module for their own (image preparation,
// prep.h; the nearest-neighbour matcher, match/nn.h; the sample consensus,
// match/fsc.h; the overlay's warps) stay in its family: their pipelines are
// named and their failed builds logged as the core's, under the core's
// structure.
// One core per engine; a new texel width means a new core.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "match/fsc.h"
#include "match/nn.h"
#include "prep.h"
#include "result.h"

namespace gls {

using gpu::gpu::Buf;

// The descriptor structure the module texts are built for.
struct Structure {
  uint32_t n_sigma = 4;
  uint32_t n_angle = 6;
  uint32_t n_r = 3;
};

// The 128-byte uniform block at binding 0 of every kernel of the module
// (field by field the WGSL structure "Params"). The matchers' settings
// (inlier2 .. n_trials, q_offset, db_offset, scale_lo, scale_hi) ride in it
// for the host: the matcher and the consensus build their own blocks from
// them (match/nn.h, match/fsc.h). The reserved words keep the layout.
struct Params {
  uint32_t w = 1;
  uint32_t h = 1;
  uint32_t src_w = 1;
  uint32_t src_h = 1;
  uint32_t n_sigma = 4;
  uint32_t n_angle = 6;
  uint32_t n_r = 3;
  uint32_t max_points = 2000;
  float tau = 0.8f;
  float radius = 36.0f;
  float min_contrast = 0.01f;
  float scale = 1.0f;
  float nt = 0.0f;
  float inlier2 = 25.0f;
  uint32_t n_query = 0;
  uint32_t n_db = 0;
  uint32_t seed = 1;
  uint32_t n_trials = 100000;
  uint32_t grid = 45;
  uint32_t kp_offset = 0;
  uint32_t q_offset = 0;
  uint32_t db_offset = 0;
  uint32_t flags = 1;
  uint32_t reserved0 = 0;
  float scale_lo = 0.2f;
  float scale_hi = 5.0f;
  uint32_t level = 0;   // level_done: the level it closes
  uint32_t extras = 0;  // level_done: 1 when the level keeps extra orientations
  int32_t border = 0;
  uint32_t reserved3 = 0;
  uint32_t reserved4 = 0;
  uint32_t reserved5 = 0;
};
static_assert(sizeof(Params) == 128);

// A keypoint record on the GPU: 1-based full-resolution position, score and
// pyramid scale.
struct Kp {
  float x = 0, y = 0, score = 0, pad = 0;
};
static_assert(sizeof(Kp) == 16);

// One GLS-MIFT pyramid level of a side: its keypoints occupy slots
// offset .. offset + count - 1.
struct Level {
  double scale = 1.0;
  uint32_t offset = 0;
  uint32_t count = 0;
};

// One scratch set for a w x h image.
struct Scratch {
  Buf a, b, fmap;       // texels
  Buf sr;               // w*h u32
  Buf scores;           // texels
};

struct Gls {
  static constexpr std::string_view kFile = "gls_mift.wgsl";
  gpu::gpu::Gpu* g = nullptr;
  prep::Prep* prep = nullptr;  // the image preparation the pyramid blurs and resizes with
  // The family's modules outside the core, with their texel widths.
  struct Member {
    gpu::gpu::Kernels* kernels = nullptr;
    bool sixteen = false;
  };
  std::vector<Member> family;
  bool half = false;           // 16-bit texels
  bool packed_dot = false;  // the device has a packed 8-bit dot product
  Structure structure;
  uint32_t des_dim = 216;
  // The module with the working texels; pipelines are cached under
  // pipeKey, failed builds logged under kFile.
  gpu::gpu::Kernels k;
  // The nearest-neighbour matcher built for des_dim, its pipelines named in
  // the family with the working texel width.
  match::Nn nn;
  // The sample consensus, its pipelines named in the family with 32-bit
  // texels.
  match::Fsc fsc;
  Params p;
  std::unordered_map<uint64_t, Scratch> scratch;
  std::vector<float> host_f32;
  std::vector<uint32_t> host_u32;

  // Detection and matching: per-side keypoint and descriptor buffers (side
  // 0 plain, side 1 with the _b suffix) and fixed working buffers.
  Buf kps, kps_b;
  Buf match_j, match_rev;
  Buf mag_hist;
  Buf counters, extrema;
  Buf cell_best, cell_pix, cell_kp;
  Buf ori2, kdir, kdir_b, dsc, dsc_b;
  Buf des, des_b, desq, desq_b;
  Buf ones;
  Buf disk;                     // the descriptors' sampling disk, for disk_radius and disk_structure
  float disk_radius = -1.0f;
  Structure disk_structure;
  uint32_t n_octaves = 3;
  bool second_ori = true;
  bool auto_nt = true;
  float nt_conf = 0;  // the configured feature-map threshold, used when auto_nt is off
  double last_nt = 0;
  std::vector<double> nt_used;
  std::vector<Level> last_levels;

  // Creates the core on g; `half` is the setting (16-bit texels only when
  // the device also grants shader-f16). OutOfMemory or ShaderConstant; on
  // failure whatever was created is released again.
  Status init(gpu::gpu::Gpu& g, bool half);
  // Takes a module of the family into it: its pipelines are named
  // "gls16/" (sixteen) or "gls32/", the structure and the entry point, now
  // and after every rebuild.
  void attach(gpu::gpu::Kernels& member, bool sixteen);
  // "gls16/" or "gls32/" and the structure "n_sigma.n_angle.n_r/".
  std::string familyPrefix(bool sixteen) const;
  // Releases (deferred to the next submit) every buffer and frees the texts
  // and host lists. The core is empty afterwards.
  void deinit(gpu::gpu::Gpu& g);

  // Builds the texts of k and nn for `structure`, with the key
  // prefixes of the structure (also the family's), and sets des_dim.
  Status buildCode();
  // `text` with the value of the structure constant `name` replaced.
  static Result<std::string> sub(std::string_view text, std::string_view name, uint32_t value);
  // A buildable module from a constant-substituted "gls_mift.wgsl" text:
  // the prelude, the dot product function and the text. Throws
  // std::bad_alloc.
  std::string moduleText(std::string_view prelude, std::string_view text) const;
  // The packed 8-bit dot product function for this device.
  std::string_view dot4q() const;
  // Makes a side's two descriptor buffers (des and desq, or their _b
  // twins) hold `slots` slots (at most 65,536) of des_dim; none exist before
  // the side's first GLS-MIFT detection, and they grow, losing their
  // contents, when a detection needs more. OutOfMemory, with neither of the
  // side's two kept.
  Status allocDescriptors(uint32_t side, uint32_t slots);

  // The cache key of an entry point: "gls", the texel width, "/", the
  // structure "n_sigma.n_angle.n_r", "/", the entry point.
  std::string pipeKey(std::string_view entry, bool force32) const;

  gpu::api::Bind P() { return Pwith(p); }
  gpu::api::Bind Pwith(const Params& over);
  void run(std::string_view entry, uint32_t x, uint32_t y, std::initializer_list<gpu::api::Bind> binds) {
    k.run(entry, {x, y}, binds);
  }

  uint64_t texelBytes(uint64_t n) const { return n * (half ? 2 : 4); }
  Buf storageTexels(uint64_t n) { return g->storage(texelBytes(n)); }
  // The scratch set for w x h, created on first use.
  Result<Scratch*> ensure(uint32_t w, uint32_t h);

  // Read n words of buf back into host_u32 / host_f32 and wait.
  Result<std::span<const uint32_t>> readU32(const Buf& buf, size_t n);
  Result<std::span<const float>> readF32(const Buf& buf, size_t n);

  // Exchanges the per-side detection buffers of the two sides.
  void swapSides();

  // Bytes of all GPU buffers the core holds.
  uint64_t heldBytes() const;
};

}  // namespace gls
