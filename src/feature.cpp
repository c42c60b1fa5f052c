#include "feature.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "match/fit.h"
#include "match/pair.h"

namespace feature {
namespace {

using engine::Engine;

constexpr uint32_t kNone = 0xFFFFFFFF;

// Forgets every keypoint and match, so that a later match answers
// DetectFirst and the read-outs answer 0.
void forgetKeypoints(Engine& e) {
  e.kp_n[0] = e.kp_n[1] = 0;
  e.levels[0].clear();
  e.levels[1].clear();
  e.matched = false;
}

const char* methodName(settings::MatchMethod m) {
  switch (m) {
    case settings::MatchMethod::prosac:
      return "prosac";
    case settings::MatchMethod::magsac:
      return "magsac";
    default:
      return "lofsc";
  }
}

Result<DetectResult> detectGls(Engine& e) {
  const mift::Settings s = glsSettings(e.set);
  mift::applySettings(e.gls, s);
  auto changed = mift::setStructure(e.gls, s.structure);
  if (!changed) return changed.error();
  if (*changed) {
    const gls::Structure& st = e.gls.structure;
    e.events.log("GLS-MIFT structure: %u scales, %u orientations (%u sectors), %u rings \xE2\x86\x92 %u-float descriptor",
                 st.n_sigma, st.n_angle, 2 * st.n_angle, st.n_r, e.gls.des_dim);
  }
  e.gls.nt_used.clear();
  for (uint32_t side = 0; side < 2; ++side) {
    const engine::Side& sd = e.sides[side];
    auto n = mift::detect(e.gls, sd.work, sd.w, sd.h, side);
    if (!n) return n.error();
    try {
      e.levels[side] = e.gls.last_levels;
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    e.kp_n[side] = *n;
  }
  const auto nt = [&](size_t i) { return i < e.gls.nt_used.size() ? e.gls.nt_used[i] : 0.0; };
  e.events.log("kps %u/%u  threshold %.5f / %.5f", e.kp_n[0], e.kp_n[1], nt(0), nt(1));
  return DetectResult{e.kp_n[0], e.kp_n[1], static_cast<uint32_t>(e.levels[0].size()),
                      static_cast<uint32_t>(e.levels[1].size())};
}

Result<MatchResult> matchGls(Engine& e) {
  // NaN in the descriptor radius, the inlier radius or the scale bounds
  // leaves nothing to compare: every match and every model would be
  // refused, and the failure would only show as a missing fit.
  for (double v : {e.set.radius, e.set.inlier_px, e.set.scale_lo, e.set.scale_hi})
    if (std::isnan(v)) return Error::InvalidNumber;
  mift::applySettings(e.gls, glsSettings(e.set));
  match::MatchOptions opt;
  opt.method = e.set.match_method;
  opt.homography = e.set.group == lie::Group::homography;
  opt.mutual = e.set.mutual;
  opt.per_octave = e.set.per_octave;
  auto fit = match::matchPair(e.gls, e.kp_n[0], e.kp_n[1], e.sides[0].w, e.sides[0].h, e.sides[1].w, e.sides[1].h,
                              opt, e.levels[0], e.levels[1]);
  if (!fit) return fit.error();
  // No pair supports the transform: the fitter found no model (too few
  // pairs, or no sample passed its checks) and handed back the identity,
  // which must not become the pose. Nor may a model whose inliers land on
  // fewer distinct fixed points than determine it, however many they are.
  if (fit->ninl == 0 || !fit->supported) return Error::NoModel;
  e.setPose(fit->H);
  e.matched = true;
  e.events.log("match %s %s  corr %u  inliers %u", methodName(opt.method), opt.per_octave ? "per-octave" : "global",
               e.gls.fsc.corr_count, fit->ninl);
  MatchResult r;
  r.H = fit->H;
  r.ninl = fit->ninl;
  r.n_corr = e.gls.fsc.corr_count;
  return r;
}

}  // namespace

mift::Settings glsSettings(const settings::Settings& s) {
  mift::Settings g;
  g.min_contrast = s.min_contrast;
  g.radius = s.radius;
  g.tau = s.tau;
  g.nt = s.nt;
  g.inlier_px = s.inlier_px;
  g.scale_lo = s.scale_lo;
  g.scale_hi = s.scale_hi;
  g.n_octaves = s.n_octaves;
  g.max_points = s.max_points;
  g.structure = gls::Structure{s.n_sigma, s.n_angle, s.n_r};
  g.n_trials = s.n_trials;
  g.seed = s.seed;
  g.auto_nt = s.auto_nt;
  g.second_ori = s.second_ori;
  return g;
}

Result<DetectResult> detect(Engine& e) {
  TVK_TRY(e.needImages());
  // Refused before anything is dropped or built: the last detection stays.
  if (e.set.detector == settings::Detector::gls_mift)
    TVK_TRY(mift::checkStructure(gls::Structure{e.set.n_sigma, e.set.n_angle, e.set.n_r}));
  e.dropPosGift();
  forgetKeypoints(e);
  auto r = e.set.detector == settings::Detector::pos_gift ? detectPosGift(e) : detectGls(e);
  if (!r) forgetKeypoints(e);
  return r;
}

Result<uint32_t> keypoints(Engine& e, uint32_t side, gls::Kp* out, size_t cap) {
  if (side > 1) return Error::BadSide;
  // After a POS-GIFT match the fixed side's keypoints are those of the
  // frame the match used, carried back onto the fixed image.
  const bool frame = side == 1 && e.match_pos && e.pg;
  const uint32_t count = frame ? e.pg->last.n2 : e.kp_n[side];
  const size_t n = out == nullptr ? 0 : std::min<size_t>(count, cap);
  if (n > 0) {
    const gls::Buf& src = frame ? e.pg->last.kps_b : (side == 0 ? e.gls.kps : e.gls.kps_b);
    e.g.read(src.id, 0, out, n * sizeof(gls::Kp));
    TVK_TRY(e.g.wait());
    if (frame && e.pg->last.back) {
      const auto& b = *e.pg->last.back;
      for (size_t i = 0; i < n; ++i) {
        const double x = out[i].x, y = out[i].y, c = b[6] * x + b[7] * y + b[8];
        out[i].x = static_cast<float>((b[0] * x + b[1] * y + b[2]) / c);
        out[i].y = static_cast<float>((b[3] * x + b[4] * y + b[5]) / c);
      }
    }
  }
  return count;
}

Result<uint32_t> keypointFrames(Engine& e, uint32_t side, mift::KpFrame* out, size_t cap) {
  // The count is the one tvk_keypoints reports: after a POS-GIFT match the
  // fixed side's is that of the frame the match used.
  auto count = keypoints(e, side, nullptr, 0);
  if (!count) return count.error();
  const size_t n = out == nullptr ? 0 : std::min<size_t>(*count, cap);
  if (n == 0) return *count;
  std::vector<gls::Kp> records;
  try {
    records.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  auto got = keypoints(e, side, records.data(), n);
  if (!got) return got.error();
  if (e.pg_det) {
    TVK_TRY(pgFrames(e, side, records, out));
    return *count;
  }
  auto frames = mift::kpFrames(e.gls, side, records);
  if (!frames) return frames.error();
  std::copy(frames->begin(), frames->end(), out);
  return *count;
}

Result<uint32_t> matches(Engine& e, uint32_t* out, size_t cap) {
  const size_t n = out == nullptr ? 0 : std::min<size_t>(e.kp_n[0], cap);
  if (n == 0 || !e.matched) return 0u;
  e.g.read(e.gls.match_j.id, 0, out, n * 4);
  TVK_TRY(e.g.wait());
  return static_cast<uint32_t>(n);
}

Result<MatchResult> match(Engine& e) {
  TVK_TRY(e.needImages());
  if (e.kp_n[0] == 0 || e.kp_n[1] == 0) return Error::DetectFirst;
  // Keypoints must come from the configured detector.
  if (e.set.detector == settings::Detector::pos_gift) {
    if (!e.pg_det) return Error::DetectFirst;
    return matchPosGift(e);
  }
  if (e.pg_det) return Error::DetectFirst;
  // The tables are rewritten from here on: until the match succeeds, none is held.
  e.matched = false;
  return matchGls(e);
}

Result<uint32_t> matchScores(Engine& e, float* out, size_t cap) {
  if (!e.matched || out == nullptr) return 0u;
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(e.kp_n[0], cap));
  // After a POS-GIFT match the database is the frame the match used.
  const bool pos = e.match_pos && e.pg;
  const uint32_t n = pos ? e.pg->last.n2 : e.kp_n[1];
  if (count == 0 || n == 0) return 0u;
  const uint32_t D = pos ? e.pg->S.dp : e.gls.des_dim;
  const gls::Buf& q_des = pos ? e.pg->sides[0].des : e.gls.des;
  const gls::Buf& d_des = pos ? e.pg->sides[1].des : e.gls.des_b;
  std::vector<uint32_t> mj;
  std::vector<float> qd, dd;
  try {
    mj.resize(count);
    qd.resize(uint64_t{count} * D);
    dd.resize(uint64_t{n} * D);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  e.g.read(e.gls.match_j.id, 0, mj.data(), mj.size() * 4);
  if (D > 0) {
    e.g.read(q_des.id, 0, qd.data(), qd.size() * 4);
    e.g.read(d_des.id, 0, dd.data(), dd.size() * 4);
  }
  TVK_TRY(e.g.wait());
  for (uint32_t& j : mj)
    if (j != kNone && j >= n) j = kNone;
  match::matchDots(qd, dd, n, D, mj, std::span<float>(out, count));
  return count;
}

}  // namespace feature
