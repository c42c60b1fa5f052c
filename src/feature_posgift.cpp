// The POS-GIFT branches of the feature drivers: the detector's creation and
// settings, the detection of both images, the match that sets the pose, and
// the read-outs of descriptors, channel maps, structure and keypoint frames.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "feature.h"
#include "fft/fft.h"
#include "match/fit.h"

namespace feature {

namespace {

// The GLS core's uniform block, put back when the scope ends.
struct SavedParams {
  gls::Gls& core;
  gls::Params saved;
  explicit SavedParams(gls::Gls& c) : core(c), saved(c.p) {}
  ~SavedParams() { core.p = saved; }
};

// The shortest positional decimal that reads back as the same double
// (15 prints as 15, 22.5 as 22.5).
std::string shortest(double v) { return fft::jsNum(v); }

}  // namespace

Result<posgift::PosGift*> posGift(const Context& ctx) {
  if (!ctx.pg) {
    auto made = posgift::PosGift::create(ctx.g, ctx.gls, ctx.fft_plans);
    if (!made) return made.error();
    ctx.pg.reset(*made);
  }
  ctx.pg->set = posgift::mapSettings(ctx.set);
  return ctx.pg.get();
}

Result<DetectResult> detectPosGift(const Context& ctx) {
  auto pr_ = posGift(ctx);
  if (!pr_) return pr_.error();
  posgift::PosGift& d = **pr_;
  // detect() has dropped the held detection and the keypoint counts.
  ctx.events.log(d.set.rotation == posgift::Rotation::search ? "detect POS-GIFT with rotation search"
                                                             : "detect POS-GIFT upright");
  auto changed = d.setStructure();
  if (!changed) return changed.error();
  // The match that usually follows has its pipelines built during this
  // detection's waits.
  d.prepareMatch();
  Kept& kept = ctx.kept;
  const bool same = !*changed && kept.detector == settings::Detector::pos_gift && kept.half == ctx.gls.half &&
                    kept.det.structure == d.S && sameDetection(kept.pg, d.set);
  const bool reuse[2] = {same && kept.side[0], same && kept.side[1]};
  kept.drop();

  using posgift::SideId;
  const bool search = d.set.rotation == posgift::Rotation::search;
  auto det = std::make_unique<posgift::Detection>();
  try {
    if (reuse[0]) det->dl = kept.det.dl;
    if (reuse[1]) {
      det->dr = kept.det.dr;
      det->dr15 = kept.det.dr15;
      std::copy(std::begin(kept.det.frames), std::end(kept.det.frames), std::begin(det->frames));
      det->n_frames = kept.det.n_frames;
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  {
    SavedParams keep(ctx.gls);
    ctx.gls.p = d.enterParams();
    if (!reuse[0]) {
      auto dl = d.detect(ctx.sides[0].det, ctx.sides[0].w, ctx.sides[0].h, ctx.gls.kps, 0.0, SideId::a);
      if (!dl) return dl.error();
      det->dl = std::move(*dl);
    }
    const posgift::SideBufs& b = d.sides[static_cast<uint8_t>(SideId::b)];
    if (reuse[1] && search) {
      // A match turned side b's descriptors to its winning direction; the
      // upright copy puts back what detection left.
      d.copySlots(d.sides[static_cast<uint8_t>(SideId::b0)], b, det->dr.n);
    }
    if (!reuse[1]) {
      auto dr = d.detect(ctx.sides[1].det, ctx.sides[1].w, ctx.sides[1].h, ctx.gls.kps_b, 0.0, SideId::b);
      if (!dr) return dr.error();
      det->dr = std::move(*dr);
    }
    if (!reuse[1] && search) {
      // The upright copy of side b's descriptors: the rotation search turns
      // side b from it, and a later detection that keeps side b restores it.
      auto b0 = d.side(SideId::b0, det->dr.n);
      if (!b0) return b0.error();
      d.copySlots(b, **b0, det->dr.n);
      det->frames[0] = posgift::Frame{0.0, ctx.gls.kps_b, 0, SideId::b0};
      det->n_frames = 1;
      if (d.set.search_half) {
        if (d.kps_b15.id == 0) d.kps_b15 = ctx.g.storage(uint64_t{posgift::kSlots} * 16);
        if (d.kps_b15.id == 0) return Error::OutOfMemory;
        const double deg = 180.0 / d.S.ndir;
        auto dr15 = d.detect(ctx.sides[1].det, ctx.sides[1].w, ctx.sides[1].h, d.kps_b15, deg, SideId::b15);
        if (!dr15) return dr15.error();
        det->dr15 = std::move(*dr15);
        det->frames[1] = posgift::Frame{deg, d.kps_b15, 1, SideId::b15};
        det->n_frames = 2;
      }
    }
    det->structure = d.S;
    det->p1 = d.set.p1;
    det->rotation = d.set.rotation;
  }
  try {
    kept.det = *det;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  kept.detector = settings::Detector::pos_gift;
  kept.half = ctx.gls.half;
  kept.pg = d.set;
  kept.side[0] = kept.side[1] = true;

  const DetectResult r{det->dl.n, det->dr.n, static_cast<uint32_t>(det->dl.levels.size()),
                       static_cast<uint32_t>(det->dr.levels.size())};
  ctx.kp_n[0] = r.n1;
  ctx.kp_n[1] = r.n2;
  std::string line = "kps " + std::to_string(r.n1) + "/" + std::to_string(r.n2) + "  levels " +
                     std::to_string(r.levels1) + "/" + std::to_string(r.levels2);
  if (det->n_frames == 2) line += "  + " + shortest(det->frames[1].deg) + "\u00b0 frame";
  ctx.pg_det = std::move(det);
  ctx.events.log("%s", line.c_str());
  return r;
}

bool sameDetection(const posgift::Settings& a, const posgift::Settings& b) {
  return a.mult == b.mult && a.p1 == b.p1 && a.min_contrast == b.min_contrast && a.gsig == b.gsig &&
         a.pc_g == b.pc_g && a.cutoff == b.cutoff && a.pc_k == b.pc_k && a.min_wl == b.min_wl &&
         a.sigma_onf == b.sigma_onf && a.desc_pow == b.desc_pow && a.ss_w == b.ss_w && a.n_scales == b.n_scales &&
         a.max_points == b.max_points && a.n_octaves == b.n_octaves && a.pos_k == b.pos_k &&
         a.n_rings == b.n_rings && a.desc_ss == b.desc_ss && a.n_orient == b.n_orient && a.det_map == b.det_map &&
         a.desc_norm == b.desc_norm && a.rotation == b.rotation && a.search_half == b.search_half;
}

Result<MatchResult> matchPosGift(const Context& ctx) {
  auto pr_ = posGift(ctx);
  if (!pr_) return pr_.error();
  posgift::PosGift& d = **pr_;
  const posgift::Detection& det = *ctx.pg_det;
  if (det.rotation != d.set.rotation) return Error::PosGiftRotationChangedSinceDetect;
  auto changed = d.setStructure();
  if (!changed) return changed.error();
  // The ring step is not checked: matching compares the descriptors the
  // detection wrote and never reads it (the frames keep the detection's).
  if (*changed || !(det.structure == d.S)) {
    // The new structure released the descriptors the detection wrote: the
    // detection is gone, so that no later match (even after the structure
    // returns) reads descriptor buffers nobody has written.
    ctx.dropPosGift();
    ctx.kp_n[0] = ctx.kp_n[1] = 0;
    ctx.matched = false;
    return Error::PosGiftStructureChangedSinceDetect;
  }

  // A failed match leaves no match state that the read-outs would accept.
  ctx.match_pos = false;
  ctx.matched = false;
  posgift::MatchOut out;
  {
    SavedParams keep(ctx.gls);
    ctx.gls.p = d.enterParams();
    d.last = posgift::Last{ctx.gls.kps_b, std::nullopt, 0.0, det.dl.n, det.dr.n, 0, posgift::SideId::b};
    auto r = d.match(det, ctx.sides[0].w, ctx.sides[0].h, ctx.sides[1].w, ctx.sides[1].h);
    if (!r) {
      d.last = posgift::Last{};
      return r.error();
    }
    out = *r;
  }
  // Neither the pooled fit nor the guided re-matching found a model: the
  // transform is the identity that stands for none. A pooled fit whose
  // inliers land on no more distinct fixed points than determine an affine
  // map has no real support, and the guided re-matching, which searches
  // only near it and may not stray from it, cannot give it any.
  const bool unsupported = out.ninl_aff > 0 && !match::supports(out.fixed_aff, false);
  if ((out.ninl_aff == 0 && !out.pos_h) || unsupported) {
    d.last = posgift::Last{};
    return Error::NoModel;
  }
  ctx.setPose(out.H);
  ctx.match_pos = true;
  ctx.matched = true;

  std::string line = "match POS-GIFT";
  if (out.rot_deg) line += "  rotation " + shortest(*out.rot_deg) + "\u00b0";
  line += "  pooled " + std::to_string(out.pooled) + "  affine inliers " + std::to_string(out.ninl_aff);
  if (out.pos_ran) line += "  POS " + std::to_string(out.pos_n) + " \u2192 " + std::to_string(out.pos_inl) + " inliers";
  ctx.events.log("%s", line.c_str());

  MatchResult m;
  m.H = out.H;
  m.ninl = out.pos_h ? out.pos_inl : out.ninl_aff;
  m.n_corr = out.pooled;
  m.ninl_aff = out.ninl_aff;
  m.pos_n = out.pos_n;
  m.pos_inl = out.pos_inl;
  m.has_rot = out.rot_deg ? 1 : 0;
  m.rot_deg = out.rot_deg.value_or(0.0);
  return m;
}

Result<int32_t> pgDescriptors(const Context& ctx, uint32_t side, float* out, size_t len) {
  if (side > 1 || !ctx.pg_det || !ctx.pg) return Error::DetectFirst;
  const uint32_t count = side == 0 ? ctx.pg_det->dl.n : ctx.pg_det->dr.n;
  const uint64_t n = uint64_t{count} * ctx.pg->S.dp;
  if (len < n) return Error::BufferTooSmall;
  if (n == 0) return static_cast<int32_t>(count);
  const posgift::SideBufs& sb = ctx.pg->sides[side];
  if (sb.des.id == 0 || sb.des.size < n * 4) return Error::DetectFirst;
  if (out == nullptr) return Error::BufferTooSmall;
  ctx.g.read(sb.des.id, 0, out, n * 4);
  TVK_TRY(ctx.g.wait());
  return static_cast<int32_t>(count);
}

Status pgMaps(const Context& ctx, uint32_t side, float* out, size_t len) {
  if (side > 1 || !ctx.pg_det || !ctx.pg) return Error::DetectFirst;
  const uint64_t n = uint64_t{ctx.sides[side].w} * ctx.sides[side].h * ctx.pg->S.no;
  if (len < n) return Error::BufferTooSmall;
  const posgift::SideBufs& sb = ctx.pg->sides[side];
  // No scale-1 level was described (an image too small for the rings).
  if (sb.cs0.id == 0 || sb.cs0n < n) return Error::DetectFirst;
  if (out == nullptr) return Error::BufferTooSmall;
  ctx.g.read(sb.cs0.id, 0, out, n * 4);
  return ctx.g.wait();
}

Status pgInfo(const Context& ctx, double out[5]) {
  if (!ctx.pg) return Error::DetectFirst;
  out[0] = ctx.pg->S.no;
  out[1] = ctx.pg->S.ndir;
  out[2] = ctx.pg->S.nring;
  out[3] = ctx.pg->S.dp;
  out[4] = ctx.pg->set.p1;
  return {};
}

Status pgFrames(const Context& ctx, uint32_t side, std::span<const gls::Kp> records, mift::KpFrame* out) {
  posgift::PosGift& d = *ctx.pg;
  posgift::SideId id = side == 0 ? posgift::SideId::a : posgift::SideId::b;
  uint32_t turn = 0;
  double deg = 0;
  if (side == 1 && ctx.match_pos) {
    id = d.last.dirs;
    turn = d.last.turn;
    deg = d.last.deg;
  }
  const size_t n = records.size();
  if (n == 0) return {};
  const posgift::SideBufs& sb = d.sides[static_cast<uint8_t>(id)];
  if (sb.ori.id == 0) return Error::DetectFirst;
  std::vector<uint32_t> dirs(n);
  ctx.g.read(sb.ori.id, uint64_t{2} * posgift::kSlots * 4, dirs.data(), n * 4);
  TVK_TRY(ctx.g.wait());
  // The disks the detection described, whatever the ring step is now.
  const posgift::Radii r = posgift::radii(ctx.pg_det->p1, d.S.nring);
  const double outer = r.R[d.S.nring - 1];
  const double G = std::ceil(outer / 2.0 - 1e-9);
  const double pi = std::numbers::pi;
  for (size_t i = 0; i < n; ++i) {
    out[i].angle = static_cast<float>(2.0 * pi * (turn + dirs[i]) / d.S.ndir + pi - deg * pi / 180.0);
    out[i].radius = static_cast<float>(records[i].pad * (outer + G / 2.0));
  }
  return {};
}

}  // namespace feature
