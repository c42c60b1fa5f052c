// The engine's POS-GIFT branches: the detector's creation and settings, the
// detection of both images, the match that sets the pose, and the read-outs
// of descriptors, channel maps and structure.
#include <cmath>
#include <cstdio>
#include <string>

#include "engine.h"
#include "settings.h"

namespace engine {
namespace {

// The GLS core's uniform block, put back when the scope ends.
struct SavedParams {
  // Copies the core's uniform block when built and writes it back when destroyed, so every exit
  // from a scope that replaces gls.p with enterParams, early error returns included, leaves the
  // GLS core's parameters as they were.
  gls::Gls& core;
  gls::Params saved;
  explicit SavedParams(gls::Gls& c) : core(c), saved(c.p) {}
  ~SavedParams() { core.p = saved; }
};

// The shortest positional decimal that reads back as the same double
// (15 prints as 15, 22.5 as 22.5).
std::string shortest(double v) { return fft::jsNum(v); }

}  // namespace

// Creates the detector on first call only; if creation fails pg stays null and the error is
// returned. The settings are mapped again from `set` on every call, so a configure between calls
// reaches the next detection or match.
Result<posgift::PosGift*> Engine::posGift() {
  if (!pg) {
    auto made = posgift::PosGift::create(g, gls);
    if (!made) return made.error();
    pg.reset(*made);
  }
  pg->set = posgift::mapSettings(set);
  return pg.get();
}

Result<DetectResult> Engine::detectPosGift() {
  auto pr_ = posGift();
  if (!pr_) return pr_.error();
  posgift::PosGift& d = **pr_;
  // The keypoint buffers are rewritten from here on: nothing may take the
  // old counts for them, also when this detection fails.
  dropPosGift();
  // Counts are zeroed before any stage runs, so a detection that fails part way leaves no keypoint
  // counts and no match behind.
  matched = false;
  kp_n[0] = kp_n[1] = 0;
  events.log(d.set.rotation == posgift::Rotation::search ? "detect POS-GIFT with rotation search"
                                                           : "detect POS-GIFT upright");
  levels[0].clear();
  levels[1].clear();
  TVK_TRY(d.setStructure());

  // The detection is built locally and becomes pg_det only after every stage has succeeded; on any
  // failure pg_det stays empty, as dropPosGift left it.
  auto det = std::make_unique<posgift::Detection>();
  {
    SavedParams keep(gls);
    gls.p = d.enterParams();
    auto dl = d.detect(sides[0].work, sides[0].w, sides[0].h, gls.kps, 0.0, posgift::SideId::a);
    if (!dl) return dl.error();
    det->dl = std::move(*dl);
    auto dr = d.detect(sides[1].work, sides[1].w, sides[1].h, gls.kps_b, 0.0, posgift::SideId::b);
    if (!dr) return dr.error();
    det->dr = std::move(*dr);
    // With rotation search, the upright descriptors of side b are also copied into the b0 buffers
    // as frame 0. The copy length is the smallest of dr.n * dp * 4 bytes and both buffer sizes, so
    // it never runs past either buffer.
    if (d.set.rotation == posgift::Rotation::search) {
      auto b0 = d.side(posgift::SideId::b0);
      if (!b0) return b0.error();
      const posgift::SideBufs& b = d.sides[static_cast<uint8_t>(posgift::SideId::b)];
      g.copy(b.des, (*b0)->des, 0, std::min<uint64_t>(uint64_t{det->dr.n} * d.S.dp * 4,
                                                      std::min(b.des.size, (*b0)->des.size)));
      det->frames[0] = posgift::Frame{0.0, gls.kps_b, 0, posgift::SideId::b0};
      det->n_frames = 1;
      // A second frame of side b is detected at half a direction step: with ndir = 8 it is 180 / 8
      // = 22.5 degrees. Its keypoint buffer is allocated once and kept for later detections; an id
      // still 0 after allocation means OutOfMemory.
      if (d.set.search_half) {
        if (d.kps_b15.id == 0) d.kps_b15 = g.storage(uint64_t{posgift::kSlots} * 16);
        if (d.kps_b15.id == 0) return Error::OutOfMemory;
        const double deg = 180.0 / d.S.ndir;
        auto dr15 = d.detect(sides[1].work, sides[1].w, sides[1].h, d.kps_b15, deg, posgift::SideId::b15);
        if (!dr15) return dr15.error();
        det->dr15 = std::move(*dr15);
        det->frames[1] = posgift::Frame{deg, d.kps_b15, 1, posgift::SideId::b15};
        det->n_frames = 2;
      }
    }
    det->structure = d.S;
    det->rotation = d.set.rotation;
  }

  const DetectResult r{det->dl.n, det->dr.n, static_cast<uint32_t>(det->dl.levels.size()),
                       static_cast<uint32_t>(det->dr.levels.size())};
  kp_n[0] = r.n1;
  kp_n[1] = r.n2;
  std::string line = "kps " + std::to_string(r.n1) + "/" + std::to_string(r.n2) + "  levels " +
                     std::to_string(r.levels1) + "/" + std::to_string(r.levels2);
  if (det->n_frames == 2) line += "  + " + shortest(det->frames[1].deg) + "\u00b0 frame";
  pg_det = std::move(det);
  events.log("%s", line.c_str());
  return r;
}

Result<MatchResult> Engine::matchPosGift() {
  auto pr_ = posGift();
  if (!pr_) return pr_.error();
  posgift::PosGift& d = **pr_;
  const posgift::Detection& det = *pg_det;
  // The match needs the detection taken with the current rotation mode and structure; d.S is
  // compared after setStructure, so changing either since the detection is an error, not a silent
  // mismatch.
  if (det.rotation != d.set.rotation) return Error::PosGiftRotationChangedSinceDetect;
  TVK_TRY(d.setStructure());
  if (!(det.structure == d.S)) return Error::PosGiftStructureChangedSinceDetect;

  // A failed match leaves no match state that the read-outs would accept.
  match_pos = false;
  matched = false;
  posgift::MatchOut out;
  {
    SavedParams keep(gls);
    gls.p = d.enterParams();
    // The last-match record is set before matching and reset to empty when the match fails.
    d.last = posgift::Last{gls.kps_b, std::nullopt, 0.0, det.dl.n, det.dr.n, 0, posgift::SideId::b};
    auto r = d.match(det, sides[0].w, sides[0].h, sides[1].w, sides[1].h);
    if (!r) {
      d.last = posgift::Last{};
      return r.error();
    }
    out = *r;
  }
  // The pose and both match flags are written only after a successful match.
  std::copy(out.H.begin(), out.H.end(), H);
  match_pos = true;
  matched = true;

  std::string line = "match POS-GIFT";
  if (out.rot_deg) line += "  rotation " + shortest(*out.rot_deg) + "\u00b0";
  line += "  pooled " + std::to_string(out.pooled) + "  affine inliers " + std::to_string(out.ninl_aff);
  if (out.pos_ran)
    line += "  POS " + std::to_string(out.pos_n) + " \u2192 " + std::to_string(out.pos_inl) + " inliers";
  events.log("%s", line.c_str());

  MatchResult m;
  std::copy(out.H.begin(), out.H.end(), m.H);
  // The inlier count reported is the POS fit's when it produced a homography, otherwise the affine
  // fit's.
  m.ninl = out.pos_h ? out.pos_inl : out.ninl_aff;
  m.n_corr = out.pooled;
  m.ninl_aff = out.ninl_aff;
  m.pos_n = out.pos_n;
  m.pos_inl = out.pos_inl;
  m.has_rot = out.rot_deg ? 1 : 0;
  m.rot_deg = out.rot_deg.value_or(0.0);
  return m;
}

// Returns the keypoint count of the side; the descriptors are count * dp floats. With zero
// keypoints the count is returned before the buffers or out are checked, so a null out is accepted
// then.
Result<int32_t> Engine::pgDescriptors(uint32_t side, float* out, size_t len) {
  if (side > 1 || !pg_det || !pg) return Error::DetectFirst;
  const uint32_t count = side == 0 ? pg_det->dl.n : pg_det->dr.n;
  const uint64_t n = uint64_t{count} * pg->S.dp;
  if (len < n) return Error::BufferTooSmall;
  if (n == 0) return static_cast<int32_t>(count);
  const posgift::SideBufs& sb = pg->sides[side];
  if (sb.des.id == 0 || sb.des.size < n * 4) return Error::DetectFirst;
  if (out == nullptr) return Error::BufferTooSmall;
  g.read(sb.des.id, 0, out, n * 4);
  TVK_TRY(g.wait());
  return static_cast<int32_t>(count);
}

// The channel maps hold w * h * no floats of the side's scale-1 level.
Status Engine::pgMaps(uint32_t side, float* out, size_t len) {
  if (side > 1 || !pg_det || !pg) return Error::DetectFirst;
  const uint64_t n = uint64_t{sides[side].w} * sides[side].h * pg->S.no;
  if (len < n) return Error::BufferTooSmall;
  const posgift::SideBufs& sb = pg->sides[side];
  // No scale-1 level was described (an image too small for the rings).
  if (sb.cs0.id == 0 || sb.cs0n < n) return Error::DetectFirst;
  if (out == nullptr) return Error::BufferTooSmall;
  g.read(sb.cs0.id, 0, out, n * 4);
  return g.wait();
}

// Needs only the detector, not a detection: writes no, ndir, nring, dp and the setting p1, in that
// order.
Status Engine::pgInfo(double out[5]) {
  if (!pg) return Error::DetectFirst;
  out[0] = pg->S.no;
  out[1] = pg->S.ndir;
  out[2] = pg->S.nring;
  out[3] = pg->S.dp;
  out[4] = pg->set.p1;
  return {};
}

}  // namespace engine
