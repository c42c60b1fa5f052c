// The detector's core: settings mapping, descriptor structure, generated
// kernel texts, the two dispatch helpers, side buffers and lifetime.
#include <algorithm>
#include <cmath>
#include <new>

#include "posgift/posgift.h"
#include "settings.h"
#include "shaders.h"

namespace posgift {
namespace {

// The source name both detector kernel sets are registered under; the matcher kernels get their
// own name in buildTexts.
constexpr std::string_view kFile = "pos_gift.wgsl";
// The amplitude histograms of pg_orient: 4,096 u32 bins for each of at most
// eight orientations, in eight copies.
constexpr uint64_t kHistBytes = uint64_t{8} * 8 * 4096 * 4;

double clampD(double v, double lo, double hi) { return std::clamp(v, lo, hi); }
uint32_t clampU(uint32_t v, uint32_t lo, uint32_t hi) { return std::clamp(v, lo, hi); }

// `text` with each structure constant replaced, in order.
Result<std::string> substitute(std::string_view text,
                               std::initializer_list<std::pair<std::string_view, uint32_t>> steps) {
  std::string out(text);
  for (const auto& [name, value] : steps) {
    auto next = gls::Gls::sub(out, name, value);
    // The first substitution that fails ends the loop and its error is returned, so no partly
    // substituted text leaves this function.
    if (!next) return next.error();
    out = std::move(*next);
  }
  return out;
}

}  // namespace

// Released mode (pg_released) pins p1 to 16, desc_pow to 1 and max_points to 5000, and it forces
// ratio matching, the pcsum map, raw descriptors and released rotation. Every other tunable value
// is clamped to a fixed range in both modes.
Settings mapSettings(const settings::Settings& s) {
  Settings o;
  const bool rel = s.pg_released;
  o.mult = clampD(s.pg_mult, 1.2, 3);
  o.p1 = rel ? 16 : clampD(s.pg_p1, 4, 32);
  o.min_contrast = clampD(s.pg_min_contrast, 0.001, 0.2);
  o.inlier_px = 10;
  o.gsig = clampD(s.pg_gsig, 1, 10);
  o.search_max_scale = 1.5;
  o.pc_g = clampD(s.pg_pc_g, 1, 20);
  o.cutoff = clampD(s.pg_cutoff, 0, 1);
  o.pc_k = clampD(s.pg_pc_k, 0, 5);
  o.min_wl = clampD(s.pg_min_wl, 2, 12);
  o.sigma_onf = clampD(s.pg_sigma_onf, 0.3, 0.95);
  o.desc_pow = rel ? 1 : clampD(s.pg_desc_pow, 0.5, 4);
  o.ratio = 0.6;
  o.max_ssd = 0.04;
  o.ss_w = 0.3;
  o.pos_p1 = clampD(s.pg_pos_p1, 4, 40);
  o.n_scales = clampU(s.pg_n_scales, 2, 6);
  o.max_points = rel ? 5000 : clampU(s.pg_max_points, 64, kMaxPointsCap);
  o.n_octaves = clampU(s.pg_n_octaves, 1, 4);
  o.pos_k = clampU(s.pg_pos_k, 4, 64);
  o.n_rings = clampU(s.pg_n_rings, 2, 4);
  o.desc_ss = 0;
  const uint32_t no = clampU(s.pg_n_orient, 4, 8);
  // An odd count is raised to the next even one, so after the 4..8 clamp n_orient is always 4, 6
  // or 8: 5 becomes 6 and 7 becomes 8.
  o.n_orient = no + (no & 1);
  o.pos_win = 12;
  o.search_keep = 3;
  o.search_trials = kTrialCap;
  // Zero trials means the cap, and a zero seed becomes 1.
  o.n_trials = s.n_trials == 0 ? kTrialCap : s.n_trials;
  o.seed = s.seed == 0 ? 1 : s.seed;
  o.pos_mode = PosMode::pick;
  o.pos = true;
  o.match = rel ? MatchMode::ratio : MatchMode::octave;
  // pg_corners selects the min_moment map only outside released mode.
  o.det_map = rel ? DetMap::pcsum : (s.pg_corners ? DetMap::min_moment : DetMap::pcsum);
  o.desc_norm = rel ? DescNorm::raw : DescNorm::range;
  o.search_global = false;
  o.search_half = true;
  // The guided refit is affine only outside released mode and only when the group is affine.
  o.pos_affine = !rel && s.group == lie::Group::affine;
  o.fsc_cover = false;
  o.rotation = rel ? Rotation::released : (s.pg_search ? Rotation::search : Rotation::upright);
  return o;
}

Struct Struct::of(const Settings& s) {
  Struct t;
  t.ns = s.n_scales;
  t.no = s.n_orient;
  t.ndir = 2 * t.no;
  t.nring = s.n_rings;
  t.npt = t.ndir * t.nring + 1;
  t.ssn = s.desc_ss * t.ndir * t.nring;
  // dq counts groups of four values, rounded up, and dp is the padded length. For example, no 6
  // and 3 rings with desc_ss 0 give ndir 12, npt 37 and 222 values, so dq is (222+3)/4 = 56 and dp
  // is 224.
  t.dq = (t.no * t.npt + t.ssn + 3) / 4;
  t.dp = 4 * t.dq;
  t.knn = s.pos_k;
  return t;
}

// ---- Creation, structure and texts --------------------------------------------

Result<PosGift*> PosGift::create(gpu::gpu::Gpu& gpu, gls::Gls& core, fft::PlanCache& plans) {
  // The object is allocated without throwing, so a failed allocation becomes OutOfMemory instead
  // of an exception.
  PosGift* d = new (std::nothrow) PosGift();
  if (d == nullptr) return Error::OutOfMemory;
  d->g = &gpu;
  d->gls = &core;
  d->ffts = &plans;
  d->hist = gpu.storage(kHistBytes);
  d->tv = gpu.storage(64);
  d->mm = gpu.storage(16);
  d->sig = gpu.storage(64);
  d->last = Last{};
  // This builds the kernels for the structure of the current settings. On failure everything
  // acquired above is released before the object is deleted.
  if (auto st = d->setStructure(); !st) {
    d->deinit();
    delete d;
    return st.error();
  }
  return d;
}

// The pos_gift text is compiled twice, behind the 32-bit and 16-bit preludes. The matcher text is
// generated for dp-value descriptors. Each cache key carries the structure, so different
// structures never share kernels.
Status PosGift::buildTexts(const Struct& s) {
  auto pg = substitute(shaders::find("pos_gift"), {{"NS", s.ns},
                                                   {"NO", s.no},
                                                   {"NDIR", s.ndir},
                                                   {"NRING", s.nring},
                                                   {"NPT", s.npt},
                                                   {"DP", s.dp},
                                                   {"DQ", s.dq},
                                                   {"KNN", s.knn},
                                                   {"SSN", s.ssn}});
  if (!pg) return pg.error();
  auto m = match::nnText(s.dp, s.dq, 4, gls->dot4q());
  if (!m) return m.error();
  try {
    std::string c32, c16, mc;
    c32.append(prep::kPrelude32).append(*pg);
    c16.append(prep::kPrelude16).append(*pg);
    mc = std::move(*m);
    std::string shape;
    // The shape key joins ns, no, nring, knn and ssn: 4, 6, 3, 16 and 0 give "4.6.3.16.0".
    for (uint32_t v : {s.ns, s.no, s.nring, s.knn}) shape += std::to_string(v) + ".";
    shape += std::to_string(s.ssn);
    const std::string dp = std::to_string(s.dp);
    k32.init(*g, std::string(kFile), "pg32/" + shape + "/", std::move(c32));
    k16.init(*g, std::string(kFile), "pg16/" + shape + "/", std::move(c16));
    km.init(*g, "gls_mift.wgsl (" + dp + ")", "pgm/" + dp + "/", std::move(mc));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

Result<bool> PosGift::setStructure() {
  const Struct s = Struct::of(set);
  // An unchanged structure rebuilds nothing and reports false.
  if (have_s && s == S) return false;
  // If the build fails, S and have_s keep their old values.
  TVK_TRY(buildTexts(s));
  S = s;
  have_s = true;
  // Side buffers, offset tables and work capacities are all sized for the old structure, so they
  // are dropped. Zeroing cap and cap_n makes ensureWork allocate again.
  releaseSides();
  releaseOffs();
  cap = 0;
  cap_n = 0;
  return true;
}

// ---- Dispatch ----------------------------------------------------------------------

void PosGift::run(std::string_view entry, uint32_t x, uint32_t y, uint32_t z, U p,
                  std::initializer_list<gpu::api::Bind> binds) {
  run(entry, x, y, z, p, std::span<const gpu::api::Bind>(binds.begin(), binds.size()));
}

void PosGift::run(std::string_view entry, uint32_t x, uint32_t y, uint32_t z, U p,
                  std::span<const gpu::api::Bind> binds) {
  // Every dispatch writes the settings' filter and descriptor values over whatever the caller put
  // in these fields.
  p.mult = static_cast<float>(set.mult);
  p.sigma_onf = static_cast<float>(set.sigma_onf);
  p.min_wl = static_cast<float>(set.min_wl);
  p.k = static_cast<float>(set.pc_k);
  p.cutoff = static_cast<float>(set.cutoff);
  p.g = static_cast<float>(set.pc_g);
  p.gsig = static_cast<float>(set.gsig);
  p.ssw = static_cast<float>(set.ss_w);
  p.dpow = static_cast<float>(set.desc_pow);
  // Of the caller's dflags only the kStaged bit survives. The det_map value goes into the bits
  // above it, shifted left by one.
  p.dflags = (p.dflags & kStaged) | (static_cast<uint32_t>(set.det_map) * 2);

  kernels().run(entry, {x, y, z}, p, binds);
}

gls::Params PosGift::enterParams() const {
  gls::Params q = gls->p;
  // The inlier radius is squared: 10 pixels gives 100.
  q.inlier2 = static_cast<float>(set.inlier_px * set.inlier_px);
  q.seed = set.seed;
  q.scale_lo = 0.2f;
  q.scale_hi = 5.0f;
  q.flags = set.fsc_cover ? 1 : 0;
  q.nt = 0;
  return q;
}

// ---- Buffers -----------------------------------------------------------------------

uint64_t PosGift::bindingLimit() const { return g->limits().bindable(); }

Status PosGift::holdSlots(SideBufs& s, uint32_t slots) {
  // Slots are clamped to 1..kSlots, so a request for 0 holds one slot.
  slots = std::clamp<uint32_t>(slots, 1, kSlots);
  // Buffers only grow: a side that already holds enough slots keeps them.
  if (s.des.id != 0 && s.slots >= slots) return {};
  // A structure is refused when its descriptors for every slot a side can
  // have would not fit one binding, whatever this detection needs.
  if (uint64_t{S.dp} * 4 * kSlots > bindingLimit()) return Error::OutOfMemory;
  Buf* per_slot[] = {&s.des, &s.desq, &s.dsc};
  // The old buffers are released before the new ones are made, so their contents are not carried
  // over.
  for (Buf* b : per_slot) g->release(*b);
  s.slots = 0;
  s.des = g->storage(uint64_t{S.dp} * 4 * slots);
  s.desq = g->storage(uint64_t{S.dq} * 4 * slots);
  s.dsc = g->storage(uint64_t{4} * slots);
  // On any failure all three buffers are released and slots stays 0, so the next call starts from
  // scratch.
  if (s.des.id == 0 || s.desq.id == 0 || s.dsc.id == 0) {
    for (Buf* b : per_slot) g->release(*b);
    return Error::OutOfMemory;
  }
  s.slots = slots;
  return {};
}

Status PosGift::takeFresh(uint32_t slots) {
  slots = std::clamp<uint32_t>(slots, 1, kSlots);
  if (uint64_t{S.dp} * 4 * kSlots > bindingLimit()) return Error::OutOfMemory;
  using gpu::gpu::Shared;
  // des and desq come from shared scratch slots rather than owned buffers; this is why
  // releaseSides releases only fresh.dsc. dsc is grown in place by ensure.
  fresh.des = g->shared(Shared::moments, uint64_t{S.dp} * 4 * slots);
  fresh.desq = g->shared(Shared::spectra_a, uint64_t{S.dq} * 4 * slots);
  g->ensure(fresh.dsc, uint64_t{4} * slots);
  if (fresh.des.id == 0 || fresh.desq.id == 0 || fresh.dsc.id == 0) return Error::OutOfMemory;
  fresh.slots = slots;
  return {};
}

Result<SideBufs*> PosGift::side(SideId id, uint32_t slots) {
  SideBufs& s = sides[static_cast<uint8_t>(id)];
  Status st = holdSlots(s, slots);
  // The orientation buffer is made once, at 12 bytes for each of kSlots slots, so it never needs
  // to grow.
  if (st && s.ori.id == 0) {
    s.ori = g->storage(12 * kSlots);
    if (s.ori.id == 0) st = Error::OutOfMemory;
  }
  // On failure the whole side is emptied, including ori.
  if (!st) {
    for (Buf* b : {&s.des, &s.desq, &s.dsc, &s.ori}) g->release(*b);
    s.slots = 0;
    return st.error();
  }
  return &s;
}

void PosGift::copySlots(const SideBufs& from, const SideBufs& to, uint32_t n) {
  // The smallest of n and the two slot counts is copied, so a short target truncates the copy
  // instead of overrunning; an n of 0 copies nothing.
  const uint64_t slots = std::min({uint64_t{n}, uint64_t{from.slots}, uint64_t{to.slots}});
  if (slots == 0) return;
  g->copy(from.des, to.des, 0, slots * S.dp * 4);
  g->copy(from.desq, to.desq, 0, slots * S.dq * 4);
  g->copy(from.dsc, to.dsc, 0, slots * 4);
}

uint32_t PosGift::slotsFor(uint32_t w, uint32_t h) const {
  // A keypoint takes at most six of the twelve orientation bins as
  // directions in released mode: a direction is a strict local peak.
  constexpr uint64_t kMaxDirections = 6;
  // The outer ring radius decides which levels are describable, the same test detect applies.
  const double outer = radii(set.p1, S.nring).R[S.nring - 1];
  uint64_t levels = 0;
  for (const PyrSize& l : pyramidSizes(w, h, set.n_octaves))
    if (describable(l.w, l.h, outer)) ++levels;
  const uint64_t per_point = set.rotation == Rotation::released ? kMaxDirections : 1;
  // For example, 4 describable levels with 5000 points in released mode need 4×5000×6 = 120,000
  // slots, then capped at kSlots.
  return static_cast<uint32_t>(std::min<uint64_t>(levels * set.max_points * per_point, kSlots));
}

const Buf& PosGift::cs0Of(SideId id) const {
  // Side b0 has no channel maps of its own and reads side b's scale-1 maps.
  const SideId from = id == SideId::b0 ? SideId::b : id;
  return sides[static_cast<uint8_t>(from)].cs0;
}

void PosGift::releaseWork() {
  for (Buf* b : {&spectrum, &wt, &pc, &tmp, &gm, &vecs, &lv_a, &lv_b, &gray32, &gbin}) g->release(*b);
  // Shared scratch is forgotten rather than released, because its memory is not owned here.
  for (Buf* b : {&planes, &cs, &en}) *b = Buf{};  // shared scratch
}

void PosGift::releaseSides() {
  g->release(fresh.dsc);
  fresh = SideBufs{};  // des and desq are shared scratch
  for (SideBufs& s : sides) {
    for (Buf* b : {&s.des, &s.desq, &s.dsc, &s.ori, &s.cs0}) g->release(*b);
    s = SideBufs{};
  }
}

void PosGift::releaseOffs() {
  // The tables depend on nring and ndir, which is why setStructure clears this cache.
  for (auto& [key, b] : offs_cache) g->release(b);
  offs_cache.clear();
}

void PosGift::deinit() {
  // With have_s cleared, the next setStructure rebuilds even for an equal structure.
  for (Buf* b : {&hist, &tv, &mm, &sig, &score_buf, &kps_b15}) g->release(*b);
  releaseWork();
  releaseSides();
  releaseOffs();
  for (gpu::gpu::Kernels* k : {&k32, &k16, &km}) k->deinit();
  have_s = false;
}

}  // namespace posgift
