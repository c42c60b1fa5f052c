// Roto-scale score map: both canvas stacks resampled on a log-polar grid
// about a centre (angle along each row, log-radius from row to row), so that
// a rotation of the moving image becomes a cyclic shift in angle and a scale
// change a shift in log-radius, then correlated and scored like a shift map;
// and the finishing pass (symmetric mean, scale window, peak).
#include <algorithm>
#include <cmath>

#include "smi.h"

namespace smi {
namespace {

using gpu::gpu::Buf;

constexpr double kTwoPi = 6.283185307179586;

// A length in pixels as a count: 0 for NaN or below, saturated above.
uint32_t countOf(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

}  // namespace

RsGeometry rsGeometry(const lie::Frame& fr, double mx, double my, std::optional<double> r0_opt,
                      std::optional<double> r1_opt, uint32_t side) {
  double r1 = 0;
  if (r1_opt && *r1_opt != 0) {
    r1 = *r1_opt;
  } else {
    // The farthest canvas corner.
    const double xs[4] = {0, fr.w - 1.0, fr.w - 1.0, 0};
    const double ys[4] = {0, 0, fr.h - 1.0, fr.h - 1.0};
    for (int k = 0; k < 4; ++k) r1 = std::max(r1, lie::jsHypot(xs[k] - mx, ys[k] - my));
  }
  const double r0 = r0_opt ? *r0_opt : std::clamp(r1 / 16, 2.0, 8.0);
  const double r1p = std::max(r1, 2.0);

  // The angle axis spans the circumference at the outer radius.
  const uint32_t L = std::max<uint32_t>(countOf(std::ceil(kTwoPi * r1p)), 64);
  uint32_t n = 0;
  if (side != 0) {
    const uint32_t p = fft::planSize(L, 1);  // 0: no smooth length fits 32 bits
    n = p == 0 ? side : std::min(p, side);
  } else {
    uint64_t s = 128;
    while (s < L && s < 512) s *= 2;
    n = static_cast<uint32_t>(s);
  }

  RsGeometry geo;
  geo.n = n;
  geo.n_lam = n > 33 ? n / 2 : 16;
  geo.r1 = r1p;
  geo.r0 = std::min(r1p / 8, std::max(r0, 0.001));
  geo.lp.log0 = std::log(geo.r0);
  geo.lp.span = std::log(r1p) - geo.lp.log0;
  geo.lp.dlam = geo.lp.span / geo.n_lam;
  geo.lp.dth = kTwoPi / n;
  return geo;
}

Result<RsPlan> Smi::rsMapFrom(const lie::Frame& fr, std::optional<double> r0_opt, std::optional<double> r1_opt,
                              const MapOptions& opt, double cx, double cy, Buf& dst) {
  const CorrPlan& plan = plans[opt.planExact() ? 1 : 0];
  const double mx = cx - 1 - fr.ox;
  const double my = cy - 1 - fr.oy;
  const RsGeometry geo = rsGeometry(fr, mx, my, r0_opt, r1_opt, opt.cap == 0 ? 0 : capN(plan, opt.cap));
  const uint32_t n = geo.n, n_lam = geo.n_lam;

  auto f = fft2(n, n);
  if (!f) return f.error();
  TVK_TRY(ensureCorr(n, n, plan));
  const uint64_t lp_bytes = uint64_t{n} * n_lam * 20;
  g->ensure(lp_a, lp_bytes);
  g->ensure(lp_b, lp_bytes);
  g->ensure(dst, uint64_t{n} * n * 4);

  const U polar{.w = fr.w,
                .h = fr.h,
                .n = n,
                .cw = n_lam,
                .ch = 1,
                .mean = static_cast<float>(geo.lp.log0),
                .stdv = static_cast<float>(geo.lp.span),
                .scale = static_cast<float>(mx),
                .ridge = static_cast<float>(my)};
  const uint32_t tx = (n + 7) / 8, ty = (n_lam + 7) / 8;
  run("spatial_logpolar", tx, ty, 1, polar, {cstack.at(1), lp_a.at(4)});
  run("spatial_logpolar", tx, ty, 1, polar, {cstack_b.at(1), lp_b.at(4)});

  // One grid cell per log-polar texel; the rows from n_lam on stay zero, so
  // the correlation is linear in log-radius and cyclic in angle.
  const Grid grid{n, n, n, n_lam};
  packFft(lp_a, n, n_lam, grid, spec_a, plan.n_real, **f, &geo.lp);
  packFft(lp_b, n, n_lam, grid, spec_b, plan.n_real, **f, &geo.lp);
  correlate(grid, opt, static_cast<uint32_t>(moments::kMinCount), &geo.lp, 1.0, dst, **f);

  RsPlan p;
  p.log0 = geo.lp.log0;
  p.span = geo.lp.span;
  p.dlam = geo.lp.dlam;
  p.r0 = geo.r0;
  p.r1 = geo.r1;
  p.cx = mx;
  p.cy = my;
  p.n = n;
  p.n_th = n;
  p.n_lam = n_lam;
  p.fr = fr;
  p.calibrated = opt.calib();
  return p;
}

Result<RsPlan> Smi::rsMapAt(Features& a, Features& b, const lie::Frame& fr, uint32_t hc, const MapOptions& opt,
                            double cx, double cy, Buf& dst) {
  TVK_TRY(poseStacksOn(a, b, fr, gpu::api::Bind{3, hc, 0, 0}, opt.edge));
  return rsMapFrom(fr, std::nullopt, std::nullopt, opt, cx, cy, dst);
}

void Smi::rsFinish(const Buf& fwd, const Buf* inv, bool mirror_theta, uint32_t n, double dlam, double smin,
                   double smax) {
  g->ensure(ns_rs, uint64_t{n} * n * 4);
  const double lo = smin > 0 ? std::log(std::max(smin, 1e-6)) : std::log(0.2);
  const double hi = smax > 0 ? std::log(std::max(smax, 1.000001)) : std::log(5.0);
  run1("rs_finish", n * n,
       U{.w = n,
         .h = n,
         .cw = 1,
         .ch = 1,
         .plane_b = inv ? 1u : 0u,
         .mean = static_cast<float>(dlam),
         .stdv = static_cast<float>(lo),
         .scale = static_cast<float>(hi),
         .gx = mirror_theta ? 1u : 0u},
       {fwd.at(1), (inv ? *inv : fwd).at(2), ns_rs.at(4)});
  argmax(ns_rs, n, n);
}

}  // namespace smi
