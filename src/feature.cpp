#include "feature.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <vector>

#include "match/fit.h"
#include "match/pair.h"

namespace feature {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// Forgets every keypoint and match, so that a later match answers
// DetectFirst and the read-outs answer 0.
void forgetKeypoints(const Context& ctx) {
  ctx.kp_n[0] = ctx.kp_n[1] = 0;
  ctx.levels[0].clear();
  ctx.levels[1].clear();
  ctx.matched = false;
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

Result<DetectResult> detectGls(const Context& ctx) {
  const mift::Settings s = glsSettings(ctx.set);
  mift::applySettings(ctx.gls, s);
  auto changed = mift::setStructure(ctx.gls, s.structure);
  if (!changed) return changed.error();
  if (*changed) {
    const gls::Structure& st = ctx.gls.structure;
    ctx.events.log(
        "GLS-MIFT structure: %u scales, %u orientations (%u sectors), %u rings \xE2\x86\x92 %u-float descriptor",
        st.n_sigma, st.n_angle, 2 * st.n_angle, st.n_r, ctx.gls.des_dim);
  }
  // The match that usually follows has its pipelines built during this
  // detection's waits, costliest first.
  ctx.gls.nn.k.prepare({"match_nnq"});
  ctx.gls.fsc.prepare();
  ctx.gls.nn.k.prepare({"match_nnq_pick"});
  Kept& kept = ctx.kept;
  const bool same = !*changed && kept.detector == settings::Detector::gls_mift && kept.half == ctx.gls.half &&
                    sameDetection(kept.gls, s);
  ctx.gls.nt_used.clear();
  for (uint32_t side = 0; side < 2; ++side) {
    if (same && kept.side[side]) {
      // The side's keypoints and descriptors still stand in its buffers.
      try {
        ctx.levels[side] = kept.levels[side];
        ctx.gls.nt_used.push_back(kept.nt[side]);
      } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
      }
      ctx.kp_n[side] = kept.kp_n[side];
      continue;
    }
    kept.side[side] = false;
    const engine::Side& sd = ctx.sides[side];
    auto n = mift::detect(ctx.gls, sd.det, sd.w, sd.h, side);
    if (!n) return n.error();
    try {
      ctx.levels[side] = ctx.gls.last_levels;
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    ctx.kp_n[side] = *n;
  }
  const auto nt = [&](size_t i) { return i < ctx.gls.nt_used.size() ? ctx.gls.nt_used[i] : 0.0; };
  try {
    for (uint32_t side = 0; side < 2; ++side) {
      kept.levels[side] = ctx.levels[side];
      kept.kp_n[side] = ctx.kp_n[side];
      kept.nt[side] = nt(side);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  kept.detector = settings::Detector::gls_mift;
  kept.half = ctx.gls.half;
  kept.gls = s;
  kept.side[0] = kept.side[1] = true;
  ctx.events.log("kps %u/%u  threshold %.5f / %.5f", ctx.kp_n[0], ctx.kp_n[1], nt(0), nt(1));
  return DetectResult{ctx.kp_n[0], ctx.kp_n[1], static_cast<uint32_t>(ctx.levels[0].size()),
                      static_cast<uint32_t>(ctx.levels[1].size())};
}

Result<MatchResult> matchGls(const Context& ctx) {
  // NaN in the descriptor radius, the inlier radius or the scale bounds
  // leaves nothing to compare: every match and every model would be
  // refused, and the failure would only show as a missing fit.
  for (double v : {ctx.set.radius, ctx.set.inlier_px, ctx.set.scale_lo, ctx.set.scale_hi})
    if (std::isnan(v)) return Error::InvalidNumber;
  mift::applySettings(ctx.gls, glsSettings(ctx.set));
  match::MatchOptions opt;
  opt.method = ctx.set.match_method;
  opt.homography = ctx.set.group == lie::Group::homography;
  opt.mutual = ctx.set.mutual;
  opt.per_octave = ctx.set.per_octave;
  auto fit = match::matchPair(ctx.gls, ctx.kp_n[0], ctx.kp_n[1], ctx.sides[0].w, ctx.sides[0].h, ctx.sides[1].w,
                              ctx.sides[1].h, opt, ctx.levels[0], ctx.levels[1]);
  if (!fit) return fit.error();
  // No pair supports the transform: the fitter found no model (too few
  // pairs, or no sample passed its checks) and handed back the identity,
  // which must not become the pose. Nor may a model whose inliers land on
  // no more distinct fixed points than determine it, however many they are.
  if (fit->ninl == 0 || !fit->supported) return Error::NoModel;
  ctx.setPose(fit->H);
  ctx.matched = true;
  ctx.events.log("match %s %s  corr %u  inliers %u", methodName(opt.method), opt.per_octave ? "per-octave" : "global",
                 ctx.gls.fsc.corr_count, fit->ninl);
  MatchResult r;
  r.H = fit->H;
  r.ninl = fit->ninl;
  r.n_corr = ctx.gls.fsc.corr_count;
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

Result<DetectResult> detect(const Context& ctx) {
  TVK_TRY(ctx.needImages());
  // Refused before anything is dropped or built: the last detection stays.
  if (ctx.set.detector == settings::Detector::gls_mift) {
    const std::array<uint32_t, 2> sizes[2] = {{ctx.sides[0].w, ctx.sides[0].h}, {ctx.sides[1].w, ctx.sides[1].h}};
    TVK_TRY(mift::checkDetection(glsSettings(ctx.set), sizes));
  }
  ctx.dropPosGift();
  forgetKeypoints(ctx);
  auto r = ctx.set.detector == settings::Detector::pos_gift ? detectPosGift(ctx) : detectGls(ctx);
  if (!r) {
    forgetKeypoints(ctx);
    ctx.kept.drop();
  }
  return r;
}

bool sameDetection(const mift::Settings& a, const mift::Settings& b) {
  return a.min_contrast == b.min_contrast && a.radius == b.radius && a.tau == b.tau && a.nt == b.nt &&
         a.n_octaves == b.n_octaves && a.max_points == b.max_points && a.structure.n_sigma == b.structure.n_sigma &&
         a.structure.n_angle == b.structure.n_angle && a.structure.n_r == b.structure.n_r &&
         a.auto_nt == b.auto_nt && a.second_ori == b.second_ori;
}

Result<uint32_t> keypoints(const Context& ctx, uint32_t side, gls::Kp* out, size_t cap) {
  if (side > 1) return Error::BadSide;
  // After a POS-GIFT match the fixed side's keypoints are those of the
  // frame the match used, carried back onto the fixed image.
  const bool frame = side == 1 && ctx.match_pos && ctx.pg;
  const uint32_t count = frame ? ctx.pg->last.n2 : ctx.kp_n[side];
  const size_t n = out == nullptr ? 0 : std::min<size_t>(count, cap);
  if (n > 0) {
    const gls::Buf& src = frame ? ctx.pg->last.kps_b : (side == 0 ? ctx.gls.kps : ctx.gls.kps_b);
    ctx.g.read(src.id, 0, out, n * sizeof(gls::Kp));
    TVK_TRY(ctx.g.wait());
    if (frame && ctx.pg->last.back) {
      const auto& b = *ctx.pg->last.back;
      for (size_t i = 0; i < n; ++i) {
        const double x = out[i].x, y = out[i].y, c = b[6] * x + b[7] * y + b[8];
        out[i].x = static_cast<float>((b[0] * x + b[1] * y + b[2]) / c);
        out[i].y = static_cast<float>((b[3] * x + b[4] * y + b[5]) / c);
      }
    }
  }
  return count;
}

Result<uint32_t> keypointFrames(const Context& ctx, uint32_t side, mift::KpFrame* out, size_t cap) {
  // The count is the one tvk_keypoints reports: after a POS-GIFT match the
  // fixed side's is that of the frame the match used.
  auto count = keypoints(ctx, side, nullptr, 0);
  if (!count) return count.error();
  const size_t n = out == nullptr ? 0 : std::min<size_t>(*count, cap);
  if (n == 0) return *count;
  std::vector<gls::Kp> records;
  try {
    records.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  auto got = keypoints(ctx, side, records.data(), n);
  if (!got) return got.error();
  if (ctx.pg_det) {
    TVK_TRY(pgFrames(ctx, side, records, out));
    return *count;
  }
  auto frames = mift::kpFrames(ctx.gls, side, records);
  if (!frames) return frames.error();
  std::copy(frames->begin(), frames->end(), out);
  return *count;
}

Result<uint32_t> matches(const Context& ctx, uint32_t* out, size_t cap) {
  const size_t n = out == nullptr ? 0 : std::min<size_t>(ctx.kp_n[0], cap);
  if (n == 0 || !ctx.matched) return 0u;
  ctx.g.read(ctx.gls.match_j.id, 0, out, n * 4);
  TVK_TRY(ctx.g.wait());
  return static_cast<uint32_t>(n);
}

Result<MatchResult> match(const Context& ctx) {
  TVK_TRY(ctx.needImages());
  if (ctx.kp_n[0] == 0 || ctx.kp_n[1] == 0) return Error::DetectFirst;
  // Keypoints must come from the configured detector.
  if (ctx.set.detector == settings::Detector::pos_gift) {
    if (!ctx.pg_det) return Error::DetectFirst;
    return matchPosGift(ctx);
  }
  if (ctx.pg_det) return Error::DetectFirst;
  // The tables are rewritten from here on: until the match succeeds, none is held.
  ctx.matched = false;
  return matchGls(ctx);
}

Result<uint32_t> matchScores(const Context& ctx, float* out, size_t cap) {
  if (!ctx.matched || out == nullptr) return 0u;
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(ctx.kp_n[0], cap));
  // After a POS-GIFT match the database is the frame the match used.
  const bool pos = ctx.match_pos && ctx.pg;
  const uint32_t n = pos ? ctx.pg->last.n2 : ctx.kp_n[1];
  if (count == 0 || n == 0) return 0u;
  const uint32_t D = pos ? ctx.pg->S.dp : ctx.gls.des_dim;
  const gls::Buf& q_des = pos ? ctx.pg->sides[0].des : ctx.gls.des;
  const gls::Buf& d_des = pos ? ctx.pg->sides[1].des : ctx.gls.des_b;
  std::vector<uint32_t> mj;
  std::vector<float> qd, dd;
  try {
    mj.resize(count);
    qd.resize(uint64_t{count} * D);
    dd.resize(uint64_t{n} * D);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  ctx.g.read(ctx.gls.match_j.id, 0, mj.data(), mj.size() * 4);
  if (D > 0) {
    ctx.g.read(q_des.id, 0, qd.data(), qd.size() * 4);
    ctx.g.read(d_des.id, 0, dd.data(), dd.size() * 4);
  }
  TVK_TRY(ctx.g.wait());
  for (uint32_t& j : mj)
    if (j != kNone && j >= n) j = kNone;
  match::matchDots(qd, dd, n, D, mj, std::span<float>(out, count));
  return count;
}

}  // namespace feature
