// The moment passes of the per-pose GPU passes, their host and GPU roads to
// scores and coefficients, and the lane buffers.
#include <algorithm>
#include <new>
#include <string_view>

#include "pose/pose.h"
#include "shaders.h"

namespace pose {
namespace {

using gpu::gpu::Buf;

// Rounds up, e.g. ceilDiv(5, 2) = 3; b must be nonzero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The moments_coefs entry point of a score family: one per family, so that
// each pipeline compiles only its own family's code.
std::string_view coefsEntry(moments::Family f) {
  // Families other than e4 and lmax, smi included, share the generic entry.
  switch (f) {
    case moments::Family::e4:
      return "moments_coefs_e4";
    case moments::Family::lmax:
      return "moments_coefs_lmax";
    default:
      return "moments_coefs";
  }
}

}  // namespace

// want is the larger of two counts. The first is the rows needed so each covers at most
// px_per_thread * 256 pixels. The second is the rows per pose needed to reach fill_wg workgroups
// over n poses. The cap is ceil(px / 16384), at most 1024. Example with defaults, px = 1,000,000
// and n = 1: per = 262144 gives 4 and fill gives 64, so want = 64, capped to 62.
uint32_t momentRows(uint64_t px, uint64_t n) {
  const uint64_t per = std::max<uint64_t>(px_per_thread.load(std::memory_order_relaxed), 1) * 256;
  const uint64_t fill = fill_wg.load(std::memory_order_relaxed);
  const uint64_t hi = std::max<uint64_t>(1, std::min<uint64_t>(1024, ceilDiv(px, 16384)));
  const uint64_t want = std::max(ceilDiv(px, per), ceilDiv(fill, std::max<uint64_t>(n, 1)));
  return static_cast<uint32_t>(std::clamp<uint64_t>(want, 1, hi));
}

// Rows per pose: enough to cover px at tg_px * 256 pixels each, limited to tg_cap / n, and kept
// within 1..1024. Example with defaults, px = 1,000,000: n = 1 gives 245 rows, and n = 4 gives the
// budget, 64.
uint32_t tangentRows(uint64_t px, uint64_t n) {
  const uint64_t cap = tg_cap.load(std::memory_order_relaxed);
  const uint64_t per = std::max<uint64_t>(tg_px.load(std::memory_order_relaxed), 1) * 256;
  const uint64_t budget = std::max<uint64_t>(cap / std::max<uint64_t>(n, 1), 1);
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(1024, std::min(budget, ceilDiv(px, per)))));
}

// Sums the p partial rows of kMomentRow floats first. SMI always gets its coefficients, with
// kRidge; the copula families compute them only when coefs is set.
moments::Stats hostStats(const float* rows, uint32_t p, const Cfg& cfg, bool coefs) {
  const moments::Sums s = moments::sumPart(rows, p, kMomentRow);
  if (cfg.family == moments::Family::smi) return moments::scoreFromMoments(s, cfg.exact, moments::kRidge);
  return moments::copulaFromMoments(s, cfg.family, coefs);
}

// ---- Lifecycle ----------------------------------------------------------------------

void PoseGpu::prepare(moments::Family family) {
  // Costliest to build first. The other families' gradients take the host
  // road.
  k.prepare({coefsEntry(family)});
  if (family == moments::Family::smi) k.prepare({"tangent_grad"});
  k.prepare({"overlap_moments", "gather_sel"});
}

// Appends the passes' shader text to the score module's text, so both compile as one module. It
// gives each lane its generator block and records zeroing of cps0.
void PoseGpu::init(smi::Smi& s) {
  smi = &s;
  g = s.g;
  std::string text = s.k.text();
  text += shaders::find("smi_pose");
  k.init(*g, "smi.wgsl", "smi/", std::move(text));
  for (Lane& l : lanes) l.gens = g->storage(kGensBytes);
  cps0 = g->storage(kCpsBytes);
  g->clear(cps0);  // recorded; reaches the GPU with the first submit
}

// The null check makes a second call, or a call without init, do nothing. g is cleared last, after
// every lane buffer, the shared buffers and the kernels are released.
void PoseGpu::deinit() {
  if (g == nullptr) return;
  for (Lane& l : lanes) {
    for (Buf* b : {&l.hs, &l.part, &l.tpart, &l.cmb, &l.gens, &l.sc, &l.selb, &l.ffdp, &l.ffdq}) g->release(*b);
    l.raw = {};
    l.raw2 = {};
  }
  g->release(cps0);
  g->release(ffd_parts);
  k.deinit();
  g = nullptr;
}

// ---- Bindings --------------------------------------------------------------------------

Weights PoseGpu::weights(const smi::Features& a, const smi::Features& b, bool edge) {
  // Without edge, the feature planes are bound with flag 0, so slots 12 and 13 always have a
  // buffer.
  if (edge) return Weights{a.mag, b.mag, 1};
  return Weights{a.feat, b.feat, 0};
}

// A lattice buffer with id 0 counts as absent, and the zero lattice is bound instead.
const Buf& PoseGpu::cpsBuf(const Cfg& cfg) const { return cfg.ffd.cps.id != 0 ? cfg.ffd.cps : cps0; }

// Callers override fields per kernel, such as n, n_keys and plane. theme is set only for a source
// lattice of at least 2 columns.
smi::U PoseGpu::pairU(const smi::Features& a, const smi::Features& b, const Cfg& cfg, const Weights& wt) const {
  return smi::U{.w = b.w,
                .h = b.h,
                .n = 1,
                .cw = a.w,
                .ch = a.h,
                .plane = cfg.ffd.per_pose ? 1u : 0u,
                .plane_b = wt.flag,
                .min_n = 12,
                .gx = cfg.ffd.gx,
                .gy = cfg.ffd.gy,
                .theme = cfg.ffd.source && cfg.ffd.gx >= 2 ? 1u : 0u,
                .n_keys = 0};
}

// ---- Moment passes -----------------------------------------------------------------

Status PoseGpu::writePoses(uint32_t lane, std::span<const lie::Mat3> Hs) {
  Lane& l = lanes[lane];
  // 36 bytes is 9 f32 per pose. It is grown before the try, and growth drops the old content,
  // which is rewritten below.
  g->ensure(l.hs, Hs.size() * 36);
  try {
    std::vector<float> block(Hs.size() * 9);
    for (size_t i = 0; i < Hs.size(); ++i)
      for (size_t k = 0; k < 9; ++k) block[9 * i + k] = static_cast<float>(Hs[i][k]);
    g->writeSlice(l.hs.id, block.data(), block.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

// nparts is reset first so that an empty pose list leaves the lane reporting no rows.
Status PoseGpu::momentsPass(uint32_t lane, const Dir& d) {
  Lane& l = lanes[lane];
  l.nparts = 0;
  if (d.Hs.empty()) return {};  // a pass of no poses would run one workgroup on no pose
  TVK_TRY(writePoses(lane, d.Hs));
  l.nparts = momentsOn(*d.a, *d.b, l.hs, static_cast<uint32_t>(d.Hs.size()), d.cfg, l.part);
  return {};
}

uint32_t PoseGpu::momentsOn(const smi::Features& a, const smi::Features& b, const Buf& hs, uint32_t n, const Cfg& cfg,
                            Buf& part) {
  // The buffer needs n * p * 45 floats; for example, n = 2 and p = 62 need 22320 bytes.
  const uint32_t p = momentRows(uint64_t{b.w} * b.h, n);
  g->ensure(part, uint64_t{n} * p * kMomentRow * 4);
  const Weights wt = weights(a, b, cfg.edge);
  smi::U u = pairU(a, b, cfg, wt);
  // In this kernel n_keys carries the pose count.
  u.n_keys = n;
  k.run("overlap_moments", {p, 1, n}, u,
        {a.feat.at(1), b.feat.at(2), hs.at(3), part.at(4), cpsBuf(cfg).at(11), wt.wa.at(12), wt.wb.at(13)});
  return p;
}

// Only the first two dirs are used. A lane without poses leaves its out entry untouched. If no
// lane has poses, nothing is recorded and there is no wait.
Status PoseGpu::stats2(std::span<const Dir> dirs, bool score_only, std::span<std::vector<moments::Stats>> out) {
  bool any = false;
  for (size_t i = 0; i < dirs.size() && i < 2; ++i) {
    if (dirs[i].Hs.empty()) continue;
    TVK_TRY(momentsPass(static_cast<uint32_t>(i), dirs[i]));
    Lane& l = lanes[i];
    const size_t floats = dirs[i].Hs.size() * l.nparts * kMomentRow;
    try {
      l.raw.resize(floats);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    // Only recorded here; l.raw holds the data once the wait below returns.
    g->read(l.part.id, 0, l.raw.data(), floats * 4);
    any = true;
  }
  if (!any) return {};
  TVK_TRY(g->wait());
  try {
    for (size_t i = 0; i < dirs.size() && i < 2; ++i) {
      const Dir& d = dirs[i];
      if (d.Hs.empty()) continue;
      const Lane& l = lanes[i];
      out[i].resize(d.Hs.size());
      for (size_t z = 0; z < d.Hs.size(); ++z)
        out[i][z] = hostStats(l.raw.data() + z * l.nparts * kMomentRow, l.nparts, d.cfg, !score_only);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

Status PoseGpu::scores2(std::span<const Dir> dirs, std::span<std::vector<double>> out) {
  try {
    std::vector<moments::Stats> stats[2];
    // The span is cut to at most two entries to match the lanes stats2 fills.
    TVK_TRY(stats2(dirs, true, std::span(stats, std::min<size_t>(dirs.size(), 2))));
    for (size_t i = 0; i < dirs.size() && i < 2; ++i) {
      if (dirs[i].Hs.empty()) continue;
      out[i].resize(stats[i].size());
      for (size_t z = 0; z < stats[i].size(); ++z) out[i][z] = stats[i][z].score;
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

Status PoseGpu::writeCoefs(uint32_t lane, std::span<const moments::Stats> stats) {
  Lane& l = lanes[lane];
  // At least one row, so an empty stats list still leaves a nonempty buffer.
  g->ensure(l.cmb, std::max<uint64_t>(stats.size(), 1) * kCoefBytes);
  try {
    std::vector<float> block(stats.size() * moments::kCoefs);
    for (size_t z = 0; z < stats.size(); ++z)
      std::copy(stats[z].coef.begin(), stats[z].coef.end(), block.begin() + z * moments::kCoefs);
    g->writeSlice(l.cmb.id, block.data(), block.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

// With one lane, l1 is the other lane, 1 - which[0], and only fills the second slots. ch = 0 marks
// it as unused, and the dispatch's second dimension is 1. np0 travels in n, np1 in n_keys, and
// exact in plane.
void PoseGpu::coefsLanes(std::span<const uint32_t> which, std::span<const Buf> parts, uint32_t n, uint32_t np0,
                         uint32_t np1, moments::Family family, bool exact) {
  const bool two = which.size() >= 2;
  Lane& l0 = lanes[which[0]];
  Lane& l1 = lanes[two ? which[1] : 1 - which[0]];
  for (Lane* l : {&l0, &l1}) {
    g->ensure(l->cmb, std::max<uint64_t>(n, 1) * kCoefBytes);
    // The score buffer holds at least 4 floats even for fewer poses.
    g->ensure(l->sc, std::max<uint64_t>(n, 4) * 4);
  }
  const smi::U u{.w = 1,
                 .h = 1,
                 .n = np0,
                 .cw = n,
                 .ch = two ? n : 0,
                 .plane = exact ? 1u : 0u,
                 .plane_b = 0,
                 .min_n = 12,
                 .gx = 0,
                 .gy = 0,
                 .theme = 0,
                 .n_keys = np1};
  k.run(coefsEntry(family), {n, two ? 2u : 1u}, u,
        {parts[0].at(1), (two ? parts[1] : parts[0]).at(3), l0.cmb.at(4), l0.sc.at(5), l1.cmb.at(14), l1.sc.at(15)});
}

// Passes the same row count as np0 and np1; the second is unused with a single lane.
void PoseGpu::coefsOn(uint32_t lane, uint32_t n, uint32_t np, moments::Family family, bool exact) {
  const uint32_t which[1] = {lane};
  const Buf parts[1] = {lanes[lane].part};
  coefsLanes(which, parts, n, np, np, family, exact);
}

// Sums only the first nparts rows, which are the first pose's rows, after a wait.
Result<moments::Sums> PoseGpu::momentSums(const Dir& d) {
  TVK_TRY(momentsPass(0, d));
  Lane& l = lanes[0];
  const size_t floats = size_t{l.nparts} * kMomentRow;
  try {
    l.raw.resize(floats);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  g->read(l.part.id, 0, l.raw.data(), floats * 4);
  TVK_TRY(g->wait());
  return moments::sumPart(l.raw.data(), l.nparts, kMomentRow);
}

Status PoseGpu::benchMoments(const Dir& d, uint32_t iters) {
  // Each pass rewrites lane 0's hs and part; nothing waits in between.
  for (uint32_t i = 0; i < iters; ++i) TVK_TRY(momentsPass(0, d));
  // A wait blocks only for read-backs: one row's first floats make it cover
  // the passes.
  float head[4];
  // A zero iteration count records no read, so the wait below has nothing of the passes to cover.
  if (iters > 0) g->read(lanes[0].part.id, 0, head, sizeof head);
  return g->wait();
}

}  // namespace pose
