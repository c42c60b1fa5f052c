// Pooled matching level pair by level pair, the affine fit of the pooled
// list, and the rotation search: every frame of the fixed image under every
// direction shift is matched coarsely, the best few are matched and fitted
// in full, and the one with most inliers wins.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "match/fit.h"
#include "match/nn.h"
#include "posgift/posgift.h"

namespace posgift {
namespace {

uint32_t groups64(uint32_t n) { return std::max<uint32_t>(1, (n + 63) / 64); }

// The GLS core's fixed-image keypoint handle, put back when the scope ends.
struct KeepKpsB {
  gls::Gls& core;
  Buf saved;
  explicit KeepKpsB(gls::Gls& c) : core(c), saved(c.kps_b) {}
  ~KeepKpsB() { core.kps_b = saved; }
};

// What a full fit of a guess leaves in the GLS core for the guided
// re-matching and the read-outs: on the GPU the counters, the match table,
// the pooled list and the transform (the consensus's scratch buffers are
// written afresh before any later read); on the host the uniform block, the
// pooled count and the transform's copy. A copy of it is
// taken when a guess leads and put back when a later guess did not win.
class FitState {
 public:
  explicit FitState(gls::Gls& c) : core_(c) {}
  ~FitState() {
    for (Buf& b : copies_) core_.g->release(b);
  }
  void save() {
    const auto bufs = buffers();
    for (size_t i = 0; i < bufs.size(); ++i) {
      core_.g->ensure(copies_[i], bufs[i]->size);
      core_.g->copy(*bufs[i], copies_[i], 0, bufs[i]->size);
    }
    p_ = core_.p;
    corr_count_ = core_.fsc.corr_count;
    affine_host_ = core_.fsc.affine_host;
  }
  void restore() {
    const auto bufs = buffers();
    for (size_t i = 0; i < bufs.size(); ++i) core_.g->copy(copies_[i], *bufs[i], 0, bufs[i]->size);
    core_.p = p_;
    core_.fsc.corr_count = corr_count_;
    core_.fsc.affine_host = affine_host_;
  }

 private:
  static constexpr size_t kBufs = 4;
  std::array<Buf*, kBufs> buffers() {
    match::Fsc& f = core_.fsc;
    return {&core_.counters, &core_.match_j, &f.corr, &f.affine};
  }
  gls::Gls& core_;
  std::array<Buf, kBufs> copies_{};
  gls::Params p_;
  uint32_t corr_count_ = 0;
  std::optional<std::array<float, 9>> affine_host_;
};

std::array<double, 9> byLast(const lie::Mat3& m) {
  std::array<double, 9> r = m;
  for (double& v : r) v /= m[8];
  return r;
}

}  // namespace

double hypothesisDeg(double shift_deg, double frame_deg) {
  // The frame is the fixed image turned by frame_deg, so a match under a
  // direction shift of shift_deg turns the moving image by shift_deg onto
  // the frame and by shift_deg - frame_deg onto the fixed image.
  const double d = shift_deg - frame_deg;
  return d < 0 ? d + 360.0 : d;
}

Status PosGift::matchPooled(const Det& L, const Det& R, uint32_t n_trials, double max_scale, bool reset_table) {
  gls::Gls& c = *gls;
  g->clear(c.counters);
  if (reset_table) {
    static const std::vector<uint32_t> none(kSlots, 0xFFFFFFFFu);
    g->write(c.match_j.id, none.data(), none.size() * 4);
  }
  gls::Params& p = c.p;
  const uint32_t seed0 = p.seed;
  p.src_w = L.w;
  p.src_h = L.h;
  p.n_trials = std::min(n_trials, kTrialCap);
  const bool ratio = set.match == MatchMode::ratio;
  const SideBufs& a = sides[static_cast<uint8_t>(SideId::a)];
  const SideBufs& b = sides[static_cast<uint8_t>(SideId::b)];
  uint32_t k = 0;
  for (const Level& la : L.levels) {
    if (la.count < 3 || la.scale > max_scale) continue;
    for (const Level& lb : R.levels) {
      if (lb.count < 3 || lb.scale > max_scale) continue;
      p.n_query = la.count;
      p.n_db = lb.count;
      p.q_offset = la.offset;
      p.db_offset = lb.offset;
      const match::NnU q{.n_query = la.count,
                         .n_db = lb.count,
                         .q_offset = la.offset,
                         .db_offset = lb.offset,
                         .ratio = static_cast<float>(set.ratio),
                         .max_ssd = static_cast<float>(set.max_ssd)};
      match::record(km, c.nn.part, q, {c.kps, a.des, b.des, a.desq, b.desq, a.dsc, b.dsc},
                    ratio ? match::Pick::ratio : match::Pick::nearest, c.match_j);
      if (ratio) {
        TVK_TRY(match::appendCorr(c));
        continue;
      }
      // Per pair: a three-point affine consensus within 10 pixels, then
      // only its inliers are pooled.
      const float saved = p.inlier2;
      p.inlier2 = 100.0f;
      p.seed = seed0 + 10007u * k;
      Status st = match::fscTrials(c, la.count, p.n_trials);
      p.inlier2 = std::max(saved, 100.0f);
      if (st) st = match::reduceKeepCorr(c);
      p.inlier2 = saved;
      if (!st) {
        p.seed = seed0;
        return st.error();
      }
      ++k;
    }
  }
  p.seed = seed0;
  return {};
}

Result<PosGift::Fit> PosGift::fitPooled(uint32_t n1, uint32_t n2, uint32_t n_trials) {
  const uint32_t trials = std::min(n_trials, kTrialCap);
  gls->p.n_trials = trials;
  auto inl = match::fitCorr(*gls, n1, n2, settings::MatchMethod::lofsc, false, trials);
  if (!inl) return inl.error();
  auto H = match::readH(*gls);
  if (!H) return H.error();
  return Fit{*H, gls->fsc.corr_count, inl->count, inl->fixed_points};
}

Status PosGift::use(const Detection& d, const Frame& f, uint32_t k) {
  gls->kps_b = f.kps;
  const uint32_t n = d.frameDet(f).n;
  auto from = side(f.side, n);
  if (!from) return from.error();
  auto to = side(SideId::b, n);
  if (!to) return to.error();
  U u;
  u.n_kp = n;
  u.ma = k;
  run("pg_shift", groups64(n), 1, 1, u,
      {(*to)->des.at(16), (*to)->desq.at(19), (*to)->dsc.at(21), (*from)->des.at(23)});
  return {};
}

Status PosGift::registerSearch(const Detection& d, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh,
                               uint32_t n_trials, MatchOut& out) {
  KeepKpsB keep(*gls);
  const uint32_t ndir = S.ndir;
  const uint32_t nf = d.n_frames;
  const double step = 360.0 / ndir;
  g->ensure(score_buf, uint64_t{ndir} * nf * 16);

  for (uint32_t f = 0; f < nf; ++f)
    for (uint32_t k = 0; k < ndir; ++k) {
      TVK_TRY(use(d, d.frames[f], k));
      // Each level pair's pick writes the table rows its consensus reads,
      // so a guess that only counts its pool needs no table reset.
      TVK_TRY(matchPooled(d.dl, d.frameDet(d.frames[f]), set.search_trials, set.search_max_scale, false));
      g->copy(gls->counters, score_buf, uint64_t{f * ndir + k} * 16, 16);
    }
  auto words = gls->readU32(score_buf, uint64_t{ndir} * nf * 4);
  if (!words) return words.error();

  std::vector<Hyp> hyps;
  for (uint32_t f = 0; f < nf; ++f)
    for (uint32_t k = 0; k < ndir; ++k)
      hyps.push_back(
          Hyp{hypothesisDeg(k * step, d.frames[f].deg), f, k, (*words)[(f * ndir + k) * 4 + 3], std::nullopt});
  std::stable_sort(hyps.begin(), hyps.end(), [](const Hyp& x, const Hyp& y) { return x.coarse > y.coarse; });
  uint32_t keep_n = hyps.size() > 1 && hyps[0].coarse < 2u * hyps[1].coarse ? set.search_keep : 1;
  keep_n = std::min<uint32_t>(keep_n, static_cast<uint32_t>(hyps.size()));

  auto fitOf = [&](const Hyp& h) -> Result<Fit> {
    const Frame& fr = d.frames[h.frame];
    TVK_TRY(use(d, fr, h.k));
    TVK_TRY(matchPooled(d.dl, d.frameDet(fr), n_trials, std::numeric_limits<double>::infinity()));
    return fitPooled(d.dl.n, d.frameDet(fr).n, n_trials);
  };
  uint32_t best = 0;
  Fit best_fit;
  FitState kept(*gls);
  for (uint32_t i = 0; i < keep_n; ++i) {
    auto fit = fitOf(hyps[i]);
    if (!fit) return fit.error();
    hyps[i].full = fit->ninl_aff;
    if (i == 0 || fit->ninl_aff > *hyps[best].full) {
      best = i;
      best_fit = *fit;
      if (i + 1 < keep_n) kept.save();
    }
  }
  // What follows reads the winner's state: side b's descriptors under its
  // direction shift, the kps_b binding and what its fit left in the core.
  // The fit is seeded and reads nothing a later guess changed, so fitting
  // the winner again would leave exactly the state kept after its fit and
  // the same Fit; the kept copy is put back instead, and the shift (one
  // cheap pass) is applied again.
  if (best + 1 != keep_n) {
    kept.restore();
    TVK_TRY(use(d, d.frames[hyps[best].frame], hyps[best].k));
  }

  const Hyp& win = hyps[best];
  const Frame& fr = d.frames[win.frame];
  const double a = std::numbers::pi * fr.deg / 180.0, cs_ = std::cos(a), sn = std::sin(a);
  const double cx = (rw - 1) * 0.5 + 1, cy = (rh - 1) * 0.5 + 1;
  const lie::Mat3 M = {cs_, -sn, cx - cs_ * cx + sn * cy, sn, cs_, cy - sn * cx - cs_ * cy, 0, 0, 1};
  const lie::Mat3 back = lie::inv3(M);

  last =
      Last{fr.kps, std::nullopt, fr.deg, d.dl.n, d.frameDet(fr).n, win.k, fr.side == SideId::b0 ? SideId::b : fr.side};
  if (fr.deg != 0.0) last.back = back;

  const std::array<double, 9> Hb = byLast(lie::mul3(back, best_fit.Haff));
  out = MatchOut{};
  out.H = Hb;
  out.Haff = Hb;
  out.rot_deg = win.deg;
  out.frame_deg = fr.deg;
  out.pooled = best_fit.pooled;
  out.ninl_aff = best_fit.ninl_aff;
  out.fixed_aff = best_fit.fixed_aff;
  if (set.pos) TVK_TRY(pos(d.dl, d.frameDet(fr), best_fit.Haff, lw, lh, rw, rh, fr.side, out, back));
  return {};
}

void PosGift::prepareMatch() {
  // Costliest to build first: a wait may have room for a few builds only.
  km.prepare({"match_nnq"});
  gls->fsc.prepare();
  km.prepare({"match_nnq_pick"});
  gpu::gpu::Kernels& k = kernels();
  if (set.rotation == Rotation::search) k.prepare({"pg_shift"});
  if (set.pos) k.prepare({"pg_pos_pick"});
}

Result<MatchOut> PosGift::match(const Detection& d, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh) {
  const uint32_t n_trials = std::min(set.n_trials, kTrialCap);
  MatchOut out;
  if (set.rotation == Rotation::search && d.n_frames > 0) {
    TVK_TRY(registerSearch(d, lw, lh, rw, rh, n_trials, out));
    return out;
  }
  TVK_TRY(matchPooled(d.dl, d.dr, n_trials, std::numeric_limits<double>::infinity()));
  auto fit = fitPooled(d.dl.n, d.dr.n, n_trials);
  if (!fit) return fit.error();
  out.H = fit->Haff;
  out.Haff = fit->Haff;
  out.pooled = fit->pooled;
  out.ninl_aff = fit->ninl_aff;
  out.fixed_aff = fit->fixed_aff;
  if (set.pos) TVK_TRY(pos(d.dl, d.dr, fit->Haff, lw, lh, rw, rh, SideId::b, out, std::nullopt));
  return out;
}

}  // namespace posgift
