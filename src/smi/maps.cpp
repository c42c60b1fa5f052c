// Correlation score maps: the canvas stacks of a pose, the grid of a shift
// map, packing and forward FFTs of the real planes, the correlation of every
// moment plane for all lags at once, the per-cell scores and the peak.
#include <algorithm>
#include <cmath>

#include "smi.h"

namespace smi {
namespace {

using gpu::gpu::Buf;

// The cells' score kernel of the map's family: the copula families have a
// pipeline of their own.
std::string_view combineEntry(const MapOptions& opt) {
  // mode() is 2 for e4 and 3 for lmax, which both take the copula kernel; the smi modes 0 and 1
  // take combine_p.
  return opt.mode() >= 2 ? "combine_p_copula" : "combine_p";
}

// ensureCorr sizes `work` at 8 bytes per cell per complex plane. A 256×256 grid therefore needs 4
// MiB for a batch, and correlate walks the outputs in chunks of this many planes.
constexpr uint32_t kBatch = 8;  // complex planes per product batch (bounds `work`)

// Rounds up to whole workgroups, e.g. ceilDiv(250, 8) gives 32 groups of 8.
uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The smallest power of two not below 2c - 1, within [128, 512].
uint32_t autoSide(uint32_t c) {
  // Computed in 64 bits so that 2c - 1 cannot wrap. For c = 100, need is 199 and the side is 256.
  // For c = 40 the floor gives 128. For c = 300, need is 599 and the cap stops the side at 512.
  const uint64_t need = 2 * uint64_t{c} - 1;
  uint64_t s = 128;
  while (s < need && s < 512) s *= 2;
  return static_cast<uint32_t>(s);
}

}  // namespace

// ---- Options and grids ----------------------------------------------------------

bool MapOptions::planExact() const {
  // Chooses plans[1] over plans[0] in correlate, shiftMapFrom and rsMapFrom. lmax always uses it,
  // smi only when exact, and e4 never.
  return family == moments::Family::lmax || (family == moments::Family::smi && exact);
}

// Handed to the combine kernel as gx. Every family other than e4 and lmax gets 1 or 0 by `exact`.
uint32_t MapOptions::mode() const {
  switch (family) {
    case moments::Family::e4:
      return 2;
    case moments::Family::lmax:
      return 3;
    default:
      return exact ? 1 : 0;
  }
}

// Passed to the combine kernel as its theme flag and recorded in the returned ShiftPlan or RsPlan.
bool MapOptions::calib() const { return family == moments::Family::smi && exact && calibrated; }

// e is the smallest power of two for which the larger side, divided by e and rounded up, is at
// most 256. For 1000×600 the loop stops at e = 4, giving 250×150 cells and a 512×512 transform.
Grid autoShiftPlan(uint32_t W, uint32_t H) {
  const uint64_t m = std::max(W, H);
  uint64_t e = 1;
  while ((m + e - 1) / e > 256) e *= 2;
  Grid g;
  // The floor of 1 keeps a zero-sized frame from giving a grid with no cells.
  g.cw = std::max<uint32_t>(1, static_cast<uint32_t>((W + e - 1) / e));
  g.ch = std::max<uint32_t>(1, static_cast<uint32_t>((H + e - 1) / e));
  g.nx = autoSide(g.cw);
  g.ny = autoSide(g.ch);
  return g;
}

// Halves the side while the products buffer (64 bytes per cell) or the moments buffer (4 × n_corr
// bytes per cell) would exceed the binding limit. It never goes below 64, then rounds down to a
// smooth FFT length.
uint32_t capSide(uint32_t cap, uint32_t hw_max_n, uint64_t max_binding, uint32_t n_corr) {
  uint64_t t = std::min(cap, hw_max_n);
  while (t > 64 && std::max(64 * t * t, 4 * uint64_t{n_corr} * t * t) > max_binding) t /= 2;
  return fft::largestSmooth(static_cast<uint32_t>(t));
}

// For example, min_overlap 0.25 on 250×150 cells asks for 9375 samples, unless kMinCount is
// larger. The result saturates at the 32-bit maximum.
uint32_t minCount(double min_overlap, uint32_t cw, uint32_t ch) {
  double m = moments::kMinCount;
  if (min_overlap > 0) m = std::max(m, std::floor(min_overlap * cw * ch));
  return static_cast<uint32_t>(std::min(m, 4294967295.0));
}

// A side of 0 means no cap, and the automatic plan is used.
Grid shiftGrid(uint32_t W, uint32_t H, uint32_t side) {
  if (side == 0) return autoShiftPlan(W, H);
  const fft::CorrPlanRect p = fft::linearCorrPlanRect(W, H, side);
  return Grid{p.nx, p.ny, p.cw, p.ch};
}

// ---- Plans and scratch ----------------------------------------------------------

Result<const fft::BatchFft*> Smi::fft2(uint32_t nx, uint32_t ny) { return ffts->batch(*g, nx, ny); }

bool Smi::fits(uint64_t bytes) const {
  const gpu::api::Limits& lim = g->limits();
  return bytes <= lim.bindable();
}

uint32_t Smi::capN(const CorrPlan& plan, uint32_t cap0) const {
  const gpu::api::Limits& lim = g->limits();
  return capSide(cap0, hw_max_n, lim.bindable(), plan.n_corr);
}

Status Smi::ensureCorr(uint32_t nx, uint32_t ny, const CorrPlan& plan) {
  // All three sizes are checked before any buffer is requested, so a refusal leaves the previous
  // scratch as it was.
  const uint64_t cells = uint64_t{nx} * ny;
  // Two real planes share one complex plane of 8 bytes per cell, so n_real = 5 takes 3 planes.
  const uint64_t spectra = cells * ((plan.n_real + 1) / 2) * 8;
  const uint64_t moments = cells * plan.n_corr * 4;
  const uint64_t products = cells * 8 * kBatch;
  if (!fits(spectra) || !fits(moments) || !fits(products)) return Error::OutOfMemory;
  using gpu::gpu::Shared;
  spec_a = g->shared(Shared::spectra_a, spectra);
  spec_b = g->shared(Shared::spectra_b, spectra);
  work = g->shared(Shared::products, products);
  corr = g->shared(Shared::moments, moments);
  return {};
}

// ---- Canvas stacks --------------------------------------------------------------

Result<lie::Frame> Smi::poseStacks(Features& a, Features& b, const lie::Mat3& H, bool edge) {
  const lie::Frame fr = lie::regFrame(H, a.w, a.h, b.w, b.h);
  // Checked before the pose is staged, so that a refused canvas records
  // nothing at all.
  if (!fits(uint64_t{fr.w} * fr.h * 20)) return Error::OutOfMemory;
  // The 3×3 canvas homography fills the first nine floats, and the last three stay zero.
  const lie::Mat3 hc = lie::canvasH(H, fr);
  float block[12] = {};
  for (int i = 0; i < 9; ++i) block[i] = static_cast<float>(hc[i]);
  // Staged at binding 3, where poseStacksOn binds it for warp_stack.
  TVK_TRY(poseStacksOn(a, b, fr, g->stage(3, block, sizeof(block)), edge));
  return fr;
}

Status Smi::poseStacksOn(Features& a, Features& b, const lie::Frame& fr, const gpu::api::Bind& hc, bool edge,
                         bool fixed_kept) {
  // An extreme pose makes the canvas up to about (4 D)^2 pixels: refuse it
  // rather than bind stacks the device cannot hold.
  const uint64_t bytes = uint64_t{fr.w} * fr.h * 20;
  // Each stack takes 20 bytes per canvas pixel, and both stacks get the same size.
  if (!fits(bytes)) return Error::OutOfMemory;
  g->ensure(cstack, bytes);
  g->ensure(cstack_b, bytes);
  const Buf sa = stackOf(a, edge);
  const Buf sb = stackOf(b, edge);
  const uint32_t tx = ceilDiv(fr.w, 8), ty = ceilDiv(fr.h, 8);
  // Warps a's stack through the canvas homography into cstack.
  run("warp_stack", tx, ty, 1, U{.w = fr.w, .h = fr.h, .n = 1, .cw = a.w, .ch = a.h},
      {sa.at(1), gpu::api::Bind{3, hc.buf, hc.offset, hc.size}, cstack.at(4)});
  // With fixed_kept, cstack_b still holds b pasted on this same frame, so only the moving stack is
  // redrawn.
  if (fixed_kept) return {};
  // b is pasted at the negated canvas origin, so an origin of -12 puts it 12 pixels in.
  run("paste_stack", tx, ty, 1,
      U{.w = fr.w,
        .h = fr.h,
        .cw = b.w,
        .ch = b.h,
        .gx = static_cast<uint32_t>(-fr.ox),
        .gy = static_cast<uint32_t>(-fr.oy)},
      {sb.at(1), cstack_b.at(4)});
  return {};
}

// ---- Spectra, correlation, scores and peak -----------------------------------------

void Smi::packFft(const Buf& stack, uint32_t w, uint32_t h, const Grid& grid, const Buf& dst, uint32_t n_real,
                  const fft::BatchFft& f, const LogPolar* lp) {
  const uint32_t planes = (n_real + 1) / 2;
  // The resampled cells take 20 bytes each, matching the stacks' per-pixel size.
  smp = g->shared(gpu::gpu::Shared::samples, uint64_t{grid.cw} * grid.ch * 20);
  run("pack_resample", ceilDiv(grid.cw, 8), ceilDiv(grid.ch, 8), 1,
      U{.w = w, .h = h, .n = grid.nx, .cw = grid.cw, .ch = grid.ch, .gy = grid.ny}, {stack.at(1), smp.at(5)});
  // Runs over the padded nx×ny grid with one z layer per complex plane. With lp, theme 1 passes
  // log0 and span.
  run("pack_pair", ceilDiv(grid.nx, 8), ceilDiv(grid.ny, 8), planes,
      U{.w = w,
        .h = h,
        .n = grid.nx,
        .cw = grid.cw,
        .ch = grid.ch,
        .mean = lp ? static_cast<float>(lp->log0) : 0.0f,
        .stdv = lp ? static_cast<float>(lp->span) : 1.0f,
        .gy = grid.ny,
        .theme = lp ? 1u : 0u,
        .n_keys = n_real},
      {smp.at(3), dst.at(4)});
  // Transforms all packed planes at once. correlate reads spec_a and spec_b only after both have
  // been packed.
  f.run(*g, dst, false, planes);
}

void Smi::correlate(const Grid& grid, const MapOptions& opt, uint32_t min_n, const LogPolar* lp, double area_scale,
                    const Buf& dst, const fft::BatchFft& f) {
  const uint32_t which = opt.planExact() ? 1 : 0;
  const CorrPlan& plan = plans[which];
  const Buf& list = pairs[which];
  // One 256-thread group per 256 cells, laid out flat over the whole grid.
  const auto [x, y] = gpu::gpu::Gpu::flat(ceilDiv(grid.nx * grid.ny, 256));
  // For example, n_out = 20 runs batches of 8, 8 and 4, so `work` never holds more than kBatch
  // planes.
  for (uint32_t o0 = 0; o0 < plan.n_out; o0 += kBatch) {
    const uint32_t batch = std::min(kBatch, plan.n_out - o0);
    U u{.w = grid.nx, .h = grid.ny, .n = grid.nx, .cw = 1, .ch = 1, .plane = o0, .gy = grid.ny};
    run("cmul_pair", x, y, batch, u, {spec_a.at(1), spec_b.at(2), list.at(3), work.at(4)});
    // Transforms the batch's products back in place, giving every lag of each pair at once.
    f.run(*g, work, true, batch);
    // Without lp, mean 0, stdv 1 and scale 0 leave the extraction untransformed.
    u.mean = lp ? static_cast<float>(lp->dlam) : 0.0f;
    u.stdv = lp ? static_cast<float>(lp->dth) : 1.0f;
    u.scale = lp ? 2.0f : 0.0f;
    run("extract_pair", x, y, batch, u, {work.at(1), list.at(3), corr.at(4)});
  }
  // Reads every plane of corr, so it must follow the whole loop. It writes one score per cell into
  // dst.
  run(combineEntry(opt), x, y, 1,
      U{.w = grid.nx,
        .h = grid.ny,
        .n = grid.nx,
        .cw = 1,
        .ch = 1,
        .plane = 0,
        .min_n = min_n,
        .scale = static_cast<float>(area_scale),
        .ridge = static_cast<float>(moments::kRidge),
        .gx = opt.mode(),
        .gy = grid.ny,
        .theme = opt.calib() ? 1u : 0u},
      {corr.at(1), pair_prm.at(3), dst.at(4)});
}

// 64 partial maxima go into `arg`, then a single group reduces them into `res`.
void Smi::argmax(const Buf& map, uint32_t nx, uint32_t ny) {
  run("argmax_part", 64, 1, 1, U{.w = nx, .h = ny, .n = nx, .gy = ny}, {map.at(1), arg.at(4)});
  runBare("argmax_finish", 1, 1, 1, {arg.at(1), map.at(2), res.at(5)});
}

// ---- Shift map ---------------------------------------------------------------------

void Smi::prepareShiftMap(const MapOptions& opt) {
  // Costliest to build first.
  k.prepare({combineEntry(opt), "warp_stack", "paste_stack", "pack_resample",
             "pack_pair", "cmul_pair", "extract_pair", "argmax_part", "argmax_finish"});
}

Result<ShiftPlan> Smi::shiftMapFrom(const lie::Frame& fr, const MapOptions& opt, bool fixed_kept) {
  const CorrPlan& plan = plans[opt.planExact() ? 1 : 0];
  // A cap of 0 keeps the automatic grid. Otherwise the cap is first fitted to the device.
  const Grid grid = shiftGrid(fr.w, fr.h, opt.cap == 0 ? 0 : capN(plan, opt.cap));
  auto f = fft2(grid.nx, grid.ny);
  if (!f) return f.error();
  TVK_TRY(ensureCorr(grid.nx, grid.ny, plan));
  // One 4-byte score per grid cell.
  g->ensure(ns, uint64_t{grid.nx} * grid.ny * 4);

  // The same frame and options give the same grid, so with fixed_kept
  // ensureCorr has kept spec_b's buffer and its spectra.
  if (!fixed_kept) packFft(cstack_b, fr.w, fr.h, grid, spec_b, plan.n_real, **f, nullptr);
  // The moving stack changes with each pose, so spec_a is always repacked.
  packFft(cstack, fr.w, fr.h, grid, spec_a, plan.n_real, **f, nullptr);

  // Cells per canvas pixel^2, from the x scale.
  const double cells_per_px = static_cast<double>(grid.cw) / fr.w;
  // For example, 250 cells across a 1000-pixel canvas gives 0.25 cells per pixel, which is an area
  // scale of 0.0625.
  correlate(grid, opt, minCount(opt.min_overlap, grid.cw, grid.ch), nullptr, cells_per_px * cells_per_px, ns, **f);
  // Leaves the peak in `res` for the caller to read.
  argmax(ns, grid.nx, grid.ny);
  return ShiftPlan{grid, fr, opt.exact, opt.calib()};
}

Result<ShiftPlan> Smi::shiftMapAt(Features& a, Features& b, const lie::Frame& fr, uint32_t hc, const MapOptions& opt,
                                  bool fixed_kept) {
  TVK_TRY(poseStacksOn(a, b, fr, gpu::api::Bind{3, hc, 0, 0}, opt.edge, fixed_kept));
  return shiftMapFrom(fr, opt, fixed_kept);
}

}  // namespace smi
