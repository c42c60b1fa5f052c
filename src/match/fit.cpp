#include "match/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>

#include "match/robust/local.h"
#include "match/robust/model.h"
#include "match/robust/quality.h"
#include "match/robust/rng.h"
#include "match/robust/sampler.h"

namespace match {

Options optionsFrom(const gls::Params& p, settings::MatchMethod method, bool homography) {
  Options o;
  o.inlier_px = std::sqrt(static_cast<double>(p.inlier2));
  o.scale_lo = p.scale_lo;
  o.scale_hi = p.scale_hi;
  o.n_trials = p.n_trials < kMaxCpuTrials ? p.n_trials : kMaxCpuTrials;
  o.seed = p.seed;
  o.method = method == settings::MatchMethod::magsac ? Method::magsac : Method::prosac;
  o.homography = homography;
  o.img_w = p.src_w;
  o.img_h = p.src_h;
  return o;
}

bool oneSignOver(const Mat3& H, uint32_t w, uint32_t h) {
  const double xs[2] = {1.0, static_cast<double>(w)}, ys[2] = {1.0, static_cast<double>(h)};
  int first = 0;
  for (double x : xs)
    for (double y : ys) {
      const double d = H[6] * x + H[7] * y + H[8];
      const int s = d > 0 ? 1 : d < 0 ? -1 : 0;
      if (s == 0 || (first != 0 && s != first)) return false;
      first = s;
    }
  return true;
}

namespace {

// Pairs in the order that PROSAC ranks them: by descending score, the lower
// index first among equal scores; a score that is not a number ranks last.
struct Ctx {
  std::span<const double> score;

  double key(uint32_t i) const { return std::isnan(score[i]) ? -HUGE_VAL : score[i]; }
  bool lt(uint32_t a, uint32_t b) const {
    const double ka = key(a), kb = key(b);
    return ka > kb || (ka == kb && a < b);
  }
};

// Pairs that all four arrays hold.
size_t pairCount(const Pts& p) {
  return std::min(std::min(p.px.size(), p.py.size()), std::min(p.qx.size(), p.qy.size()));
}

// The pairs of `in` in the given order.
Pts reordered(const Pts& in, std::span<const uint32_t> order) {
  Pts out;
  const size_t n = order.size();
  out.px.resize(n);
  out.py.resize(n);
  out.qx.resize(n);
  out.qy.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = order[k];
    out.px[k] = in.px[i];
    out.py[k] = in.py[i];
    out.qx[k] = in.qx[i];
    out.qy[k] = in.qy[i];
  }
  return out;
}

// A model with its score.
struct Scored {
  Mat3 H = lie::kIdentity;
  Score s;
};

// Refits of the final model: at most this many rounds.
constexpr int kFinalRefits = 32;

// The final local optimisation: H refitted on its inliers, then on the
// inliers of that refit, and so on until a round is fitted to the same
// pairs as the round before (or the refit is refused, which keeps the last
// model). One refit is not enough: a homography drawn from a few
// neighbouring pairs bends away from the truth farther out, so its inliers
// cover only the part of the image around the sample, and a refit on them
// widens that part only a little; each further round takes in the pairs the
// last one brought within the radius, until the model holds for all the
// pairs that follow it. Each refit is taken without comparing scores: it
// is fitted to more of the image than the sample and is the better
// estimate even where it counts a pair or two fewer. A refit that `sound`
// refuses is not taken either, and ends the rounds. r2 is scratch.
template <class Sound>
Mat3 refitToConvergence(Scratch& scratch, const Pts& pts, std::span<double> r2, Mat3 H, double tau2, bool homog,
                        bool weighted, double lo, double hi, const Sound& sound) {
  std::vector<uint32_t> fitted;
  for (int round = 0; round < kFinalRefits; ++round) {
    residuals(H, pts, r2);
    const std::optional<Mat3> L = refit(scratch, pts, r2, tau2, homog, weighted, lo, hi);
    if (!L || !sound(*L)) break;
    H = *L;
    if (scratch.idx == fitted) break;
    fitted.swap(scratch.idx);
  }
  return H;
}

Fit robust(const Pts& input, std::span<const double> scores, const Options& opt) {
  const uint32_t m = opt.homography ? 4 : 3;
  const size_t n = pairCount(input);
  if (n < m) return Fit{lie::kIdentity, 0, 0, 0};
  if (n > UINT32_MAX) throw std::bad_alloc();

  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  if (scores.size() >= n) {
    const Ctx ctx{scores};
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ctx.lt(a, b); });
  }
  const Pts pts = reordered(input, order);
  std::vector<double> r2(n);
  Scratch scratch;
  scratch.idx.reserve(n);
  scratch.w.reserve(n);
  scratch.src.reserve(n);
  scratch.dst.reserve(n);

  if (opt.n_trials == 0) return Fit{lie::kIdentity, -1, 0, 0};

  const double tau2 = opt.inlier_px * opt.inlier_px;
  const bool weighted = opt.method == Method::magsac;
  const bool homog = opt.homography;
  const double lo = opt.scale_lo, hi = opt.scale_hi;
  Rng rng = Rng::init(opt.seed);
  Prosac sampler(static_cast<uint32_t>(n), m);
  Scored best;
  best.s.q = -1;
  uint32_t used = 0;
  std::array<uint32_t, 4> buf{};
  const std::span<uint32_t> sample(buf.data(), m);

  // Whether H may be taken: it keeps one side of infinity over image 1.
  const bool sized = opt.img_w > 0 && opt.img_h > 0;
  auto sound = [&](const Mat3& H) { return !sized || oneSignOver(H, opt.img_w, opt.img_h); };

  // The refit of `cur` on its inliers replaces it when it scores at least
  // as well. r2 holds the residuals of `cur` on entry.
  auto improve = [&](Scored& cur) {
    const std::optional<Mat3> L = refit(scratch, pts, r2, tau2, homog, weighted, lo, hi);
    if (!L || !sound(*L)) return;
    residuals(*L, pts, r2);
    const Score s = scoreH(r2, tau2, opt.method);
    if (s.q >= cur.s.q) cur = Scored{*L, s};
  };

  for (uint32_t t = 1; t <= opt.n_trials; ++t) {
    sampler.grow(t);
    if (!sampler.draw(rng, sample)) continue;
    if (!geometricOk(pts, sample)) continue;
    const std::optional<Mat3> H = fitListed(scratch, pts, sample, {}, homog);
    if (!H || !modelOk(*H, pts, sample, lo, hi)) continue;
    residuals(*H, pts, r2);
    Scored cur{*H, scoreH(r2, tau2, opt.method)};
    improve(cur);
    if (weighted) {
      residuals(cur.H, pts, r2);
      improve(cur);
    }
    ++used;
    if (cur.s.q > best.s.q && sound(cur.H)) best = cur;
  }
  if (best.s.ninl == 0) return Fit{best.H, best.s.q, 0, used};

  const Mat3 fin = refitToConvergence(scratch, pts, r2, best.H, tau2, homog, weighted, lo, hi, sound);
  residuals(fin, pts, r2);
  uint32_t ninl = 0;
  for (double r : r2) ninl += r < tau2 ? 1 : 0;
  return Fit{fin, best.s.q, ninl, used};
}

}  // namespace

Result<Fit> fitRobust(const Pts& pts, std::span<const double> scores, const Options& opt) {
  try {
    return robust(pts, scores, opt);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<std::optional<Mat3>> loFit(const Pts& pts, std::span<const double> r2, double tau2, bool homog,
                                  bool weighted, double lo, double hi) {
  try {
    Scratch s;
    return refit(s, pts, r2.first(std::min(r2.size(), pairCount(pts))), tau2, homog, weighted, lo, hi);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<std::optional<Mat3>> fitPts(const Pts& pts, std::span<const uint32_t> idx, std::span<const double> w,
                                   bool homog) {
  const size_t n = pairCount(pts);
  for (uint32_t i : idx)
    if (i >= n) return std::optional<Mat3>{};
  try {
    Scratch s;
    return fitListed(s, pts, idx, w, homog);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

uint32_t distinctPoints(std::span<const lie::Vec2> pts, double apart, uint32_t enough) {
  std::array<lie::Vec2, 8> seen{};
  const uint32_t cap = std::min<uint32_t>(enough, seen.size());
  uint32_t n = 0;
  for (const lie::Vec2& p : pts) {
    if (n >= cap) break;
    bool same = false;
    for (uint32_t k = 0; k < n && !same; ++k) same = std::hypot(p[0] - seen[k][0], p[1] - seen[k][1]) < apart;
    if (!same) seen[n++] = p;
  }
  return n;
}

void matchDots(std::span<const float> des, std::span<const float> des_db, uint32_t n_db, uint32_t D,
               std::span<const uint32_t> match_j, std::span<float> out) {
  const size_t d = D;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t j = i < match_j.size() ? match_j[i] : kNone;
    if (j == kNone || j >= n_db || (i + 1) * d > des.size() || (size_t{j} + 1) * d > des_db.size()) {
      out[i] = -1e9f;
      continue;
    }
    const float* a = des.data() + i * d;
    const float* b = des_db.data() + size_t{j} * d;
    double sum = 0;
    for (size_t k = 0; k < d; ++k) sum += static_cast<double>(a[k] * b[k]);
    out[i] = static_cast<float>(sum);
  }
}

}  // namespace match
