// Score and gradient exports: scores, tangent and lattice gradients and
// moment sums of explicit poses, the moment-pass benchmark and tuning, and
// the tile heat map.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "exports.h"
#include "overlay.h"

using engine::Engine;
using exports::eng;

namespace {

static_assert(sizeof(tvk_grad_result) == 616);
static_assert(offsetof(tvk_grad_result, grad) == 32);
static_assert(offsetof(tvk_grad_result, hess) == 96);
static_assert(offsetof(tvk_grad_result, has_hess) == 608);
static_assert(offsetof(tvk_grad_result, nk) == 612);

// Whether v is finite also as the f32 value the kernels read.
bool finiteF32(double v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }

// NotFinite for a pose whose gradient cannot come out finite: an entry that
// is NaN or infinite (also once rounded to f32) and, with the symmetric
// score, a pose without a finite inverse or whose inverse direction's
// gradient cannot be carried over to the pose's own coordinates.
Status gradientPose(const Engine& e, const lie::Mat3& H) {
  for (double v : H)
    if (!finiteF32(v)) return Error::NotFinite;
  if (!e.pr.set.symmetric) return {};
  for (double v : lie::inv3(H))
    if (!finiteF32(v)) return Error::NotFinite;
  const lie::Group group = e.set.group;
  for (size_t c = 0; c < lie::nKeys(group); ++c) {
    lie::Tangent unit{};
    unit[c] = 1;
    const lie::Tangent col =
        lie::adjointGrad(unit, H, group, e.feats[0].w, e.feats[0].h, e.feats[1].w, e.feats[1].h);
    for (double v : col)
      if (!std::isfinite(v)) return Error::NotFinite;
  }
  return {};
}

bool allFinite(const tvk_grad_result& r) {
  bool ok = std::isfinite(r.score) && std::isfinite(r.n);
  for (double v : r.grad) ok = ok && std::isfinite(v);
  for (double v : r.hess) ok = ok && std::isfinite(v);
  return ok;
}

}  // namespace

extern "C" {

TVK_API int32_t tvk_score(tvk_engine* h, const double H[9], double out[3]) {
  Engine& e = eng(h);
  return exports::run(e, "score", [&]() -> Status {
    TVK_TRY(e.needImages());
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    const lie::Mat3 pose = exports::poseOf(H);
    if (e.set.metric == settings::Metric::ncc) {
      // The normalised cross-correlation of the overlay canvas.
      auto r = overlay::nccScore(e.overlayContext(), pose);
      if (!r) return r.error();
      out[0] = out[1] = *r;
      out[2] = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
    auto p = e.pr.parts(pose);
    if (!p) return p.error();
    out[0] = p->mean;
    out[1] = p->fwd;
    out[2] = p->inv ? *p->inv : std::numeric_limits<double>::quiet_NaN();
    return {};
  });
}

TVK_API int32_t tvk_gradient(tvk_engine* h, const double H[9], uint32_t hess, tvk_grad_result* out) {
  Engine& e = eng(h);
  return exports::run(e, "gradient", [&]() -> Status {
    TVK_TRY(e.needImages());
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    const lie::Mat3 pose = exports::poseOf(H);
    TVK_TRY(gradientPose(e, pose));
    auto g = e.pr.grad(pose, e.set.group, hess != 0);
    if (!g) return g.error();
    tvk_grad_result r{};
    const size_t k = lie::nKeys(e.set.group);
    r.score = g->score;
    r.n = g->n;
    std::copy(g->grad.begin(), g->grad.end(), r.grad);
    if (g->hess) {
      std::copy(g->hess->begin(), g->hess->begin() + k * k, r.hess);
      r.has_hess = 1;
    }
    r.nk = static_cast<uint32_t>(k);
    // What the checks above cannot foresee is still never handed out as a
    // result.
    if (!allFinite(r)) return Error::NotFinite;
    *out = r;
    return {};
  });
}

TVK_API int32_t tvk_ffd_gradient(tvk_engine* h, const double H[9], double* score, double* grad, size_t len) {
  Engine& e = eng(h);
  return exports::run(e, "ffd_gradient", [&]() -> Status {
    TVK_TRY(e.needImages());
    // The lattice's own size decides, as tvk_get_ffd reports it.
    const size_t n = e.ffd.count();
    if (H == nullptr || score == nullptr || grad == nullptr || len < n) return Error::BufferTooSmall;
    std::vector<double> local(n, 0.0);
    auto s = e.pr.ffdGrad(exports::poseOf(H), local);
    if (!s) return s.error();
    std::copy(local.begin(), local.end(), grad);
    *score = *s;
    return {};
  });
}

TVK_API int32_t tvk_moments(tvk_engine* h, const double H[9], double out[45]) {
  Engine& e = eng(h);
  return exports::run(e, "moments", [&]() -> Status {
    TVK_TRY(e.needImages());
    if (H == nullptr || out == nullptr) return Error::BufferTooSmall;
    const lie::Mat3 one[1] = {exports::poseOf(H)};
    auto s = e.pose.momentSums(pose::Dir{&e.feats[0], &e.feats[1], one, e.pr.fwdCfg()});
    if (!s) return s.error();
    std::copy(s->begin(), s->end(), out);
    return {};
  });
}

TVK_API int32_t tvk_bench_moments(tvk_engine* h, uint32_t n_poses, uint32_t iters) {
  Engine& e = eng(h);
  return exports::run(e, "bench_moments", [&]() -> Status {
    TVK_TRY(e.needImages());
    const uint32_t n = std::max<uint32_t>(n_poses, 1);
    std::vector<lie::Mat3> poses(n);
    const lie::Mat3& H = e.H;
    for (uint32_t i = 0; i < n; ++i) {
      // A rotation of at most 0.01 radian and a 3-pixel shift in the fixed
      // frame.
      const double t = 0.37 * i, a = 0.01 * std::sin(t);
      const lie::Mat3 R = {
          std::cos(a), -std::sin(a), 3 * std::cos(t), std::sin(a), std::cos(a), 3 * std::sin(t), 0, 0, 1};
      poses[i] = lie::mul3(R, H);
    }
    return e.pose.benchMoments(pose::Dir{&e.feats[0], &e.feats[1], poses, e.pr.fwdCfg()}, iters);
  });
}

TVK_API void tvk_tune_parts(uint32_t px_per_thread, uint32_t fill_wg, uint32_t tg_px, uint32_t tg_cap) {
  const std::pair<std::atomic<uint64_t>*, uint32_t> values[] = {
      {&pose::px_per_thread, px_per_thread}, {&pose::fill_wg, fill_wg}, {&pose::tg_px, tg_px}, {&pose::tg_cap, tg_cap}};
  for (auto [slot, v] : values)
    if (v != 0) slot->store(v, std::memory_order_relaxed);
}

TVK_API int32_t tvk_tile_heat(tvk_engine* h, const double H[9], uint32_t grid, uint32_t min_n, double* out, float* dest,
                              float* src, size_t len) {
  Engine& e = eng(h);
  return exports::run(e, "tile_heat", [&]() -> Status {
    TVK_TRY(e.needImages());
    if (H == nullptr || out == nullptr || dest == nullptr || src == nullptr) return Error::BufferTooSmall;
    auto r = overlay::tileHeat(e.overlayContext(), exports::poseOf(H), grid, min_n, std::span(dest, len),
                               std::span(src, len));
    if (!r) return r.error();
    *out = *r;
    return {};
  });
}

}  // extern "C"
