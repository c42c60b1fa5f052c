// The NCC measures on the overlay canvas: the NCC of the two planes under a
// pose, and the NCC over all translations by FFT correlation with its peak.
#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <span>
#include <vector>

#include "fft/fft.h"
#include "overlay.h"

namespace overlay {
namespace {

using gpu::gpu::Buf;

constexpr uint32_t kGroups = kNccGroups;  // workgroups of every reduction
constexpr uint64_t kPartBytes = 1280;     // 64 workgroups x 5 f32, or four spectrum reductions

double sum(std::span<const float> part) {
  double s = 0;
  for (float p : part) s += p;
  return s;
}

// A value clamped to [-1.5, 1.5]; NaN becomes -1.5.
double clampNcc(double v) { return v >= -1.5 ? std::min(v, 1.5) : -1.5; }

// The signed lag of index k on a side of n: k, or k - n above n / 2.
int64_t wrapLag(uint32_t k, uint32_t n) { return k > n / 2 ? int64_t{k} - n : int64_t{k}; }

}  // namespace

void nccReduce(const Context& ctx, const Buf& spectrum, uint32_t n, uint32_t cw, uint32_t ch, uint32_t mode,
               uint32_t slot, std::span<float, kNccGroups> part) {
  const uint64_t at = uint64_t{slot} * kNccGroups * 4;
  ctx.ov.ncc.run("reduce_spec", {kNccGroups}, NU{.src_w = 1, .src_h = 1, .n = n, .cw = cw, .ch = ch, .mode = mode},
                 {spectrum.at(1), gpu::api::Bind{3, ctx.ov.part.id, at, kNccGroups * 4}});
  ctx.g.read(ctx.ov.part.id, at, part.data(), part.size_bytes());
}

void nccPack(const Context& ctx, const Buf& canvas, uint32_t ow, uint32_t oh, uint32_t n, uint32_t cw, uint32_t ch,
             const Buf& spectrum, double mean) {
  const uint32_t groups = (n + 7) / 8;
  ctx.ov.ncc.run("pack", {groups, groups},
                 NU{.src_w = ow, .src_h = oh, .n = n, .cw = cw, .ch = ch, .mean = static_cast<float>(mean)},
                 {canvas.at(1), spectrum.at(3)});
}

Result<double> nccScore(const Context& ctx, const lie::Mat3& H) {
  TVK_TRY(ctx.needImages());
  auto assembled = assemble(ctx, H, false);
  if (!assembled) return assembled.error();
  const Canvas c = *assembled;
  assembledF32(ctx, c.ow, c.oh);
  ctx.g.ensure(ctx.ov.part, kPartBytes);
  const uint32_t n = c.ow * c.oh;
  ctx.ov.ncc.run("moments", {kGroups}, NU{.src_w = n, .src_h = 1, .n = 1, .cw = 1, .ch = 1},
                 {ctx.ov.a32.at(1), ctx.ov.b32.at(2), ctx.ov.part.at(3)});
  float part[kGroups * 5] = {};
  ctx.g.read(ctx.ov.part.id, 0, part, sizeof part);
  TVK_TRY(ctx.g.wait());
  double s[5] = {};
  for (uint32_t g = 0; g < kGroups; ++g)
    for (int k = 0; k < 5; ++k) s[k] += part[5 * g + k];
  const double N = n;
  const double cov = s[4] - s[0] * s[1] / N;
  const double va = std::max(s[2] - s[0] * s[0] / N, 0.0);
  const double vb = std::max(s[3] - s[1] * s[1] / N, 0.0);
  return clampNcc(cov / std::sqrt(std::max(va * vb, 1e-24)));
}

Result<engine::ShiftResult> nccShiftMap(const Context& ctx, const lie::Mat3& H, float* map, size_t map_len) {
  TVK_TRY(ctx.needImages());
  gpu::gpu::Gpu& g = ctx.g;
  State& ov = ctx.ov;
  auto assembled = assemble(ctx, H, false);
  if (!assembled) return assembled.error();
  const Canvas c = *assembled;
  assembledF32(ctx, c.ow, c.oh);

  const uint32_t cap = std::min<uint32_t>(fft::maxFftN(g.limits().max_workgroup_storage), 1024);
  const fft::CorrPlan plan = fft::linearCorrPlan(c.ow, c.oh, cap);
  const uint32_t n = plan.n, cw = plan.cw, ch = plan.ch;
  const uint64_t cells = uint64_t{n} * n;
  if (ov.spec_a.id == 0 || n > ov.n_cap) {
    g.release(ov.spec_a);
    g.release(ov.spec_b);
    ov.spec_a = g.storage(8 * cells);
    ov.spec_b = g.storage(8 * cells);
    ov.n_cap = n;
  }
  g.ensure(ov.part, kPartBytes);
  auto line = ctx.fft_plans.line(g, n);
  if (!line) return line.error();
  const fft::LineFft& fft = **line;

  // Zero-mean grids of both planes and their energies: one wait for both
  // sums, so that the means of the second packing are the first packing's
  // exact sums; the energies are read with the correlation.
  std::array<std::array<float, kGroups>, 4> part{};  // sums a, b, energies a, b
  nccPack(ctx, ov.a32, c.ow, c.oh, n, cw, ch, ov.spec_a, 0.0);
  nccPack(ctx, ov.b32, c.ow, c.oh, n, cw, ch, ov.spec_b, 0.0);
  nccReduce(ctx, ov.spec_a, n, cw, ch, 0, 0, part[0]);
  nccReduce(ctx, ov.spec_b, n, cw, ch, 0, 1, part[1]);
  TVK_TRY(g.wait());
  const double content = double(cw) * ch;
  nccPack(ctx, ov.a32, c.ow, c.oh, n, cw, ch, ov.spec_a, sum(part[0]) / content);
  nccPack(ctx, ov.b32, c.ow, c.oh, n, cw, ch, ov.spec_b, sum(part[1]) / content);
  nccReduce(ctx, ov.spec_a, n, cw, ch, 1, 2, part[2]);
  nccReduce(ctx, ov.spec_b, n, cw, ch, 1, 3, part[3]);

  // Cross-correlation: entry k of spec_a becomes sum over y of a(y + k) b(y).
  fft.planes(g, ov.spec_a, false, 1);
  fft.planes(g, ov.spec_b, false, 1);
  const auto [gx, gy] = gpu::gpu::Gpu::flat(static_cast<uint32_t>((cells + 255) / 256));
  ov.ncc.run("cmul", {gx, gy}, NU{.src_w = c.ow, .src_h = c.oh, .n = n, .cw = cw, .ch = ch},
             {ov.spec_b.at(2), ov.spec_a.at(3)});
  fft.planes(g, ov.spec_a, true, 1);

  std::vector<float> spectrum, values;
  try {
    spectrum.resize(2 * cells);
    values.resize(cells);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  g.read(ov.spec_a.id, 0, spectrum.data(), spectrum.size() * 4);
  TVK_TRY(g.wait());
  const double ea = sum(part[2]), eb = sum(part[3]);
  const double den = std::max(std::sqrt(std::max(ea, 0.0)) * std::sqrt(std::max(eb, 0.0)), 1e-12);
  uint64_t pk = 0;
  for (uint64_t k = 0; k < cells; ++k) {
    values[k] = static_cast<float>(clampNcc(spectrum[2 * k] / den));
    if (values[k] > values[pk]) pk = k;
  }
  if (map != nullptr) {
    if (map_len < cells) return Error::MapTooSmall;
    std::copy(values.begin(), values.end(), map);
  }

  engine::ShiftResult r;
  r.n = r.n_y = n;
  r.cw = cw;
  r.ch = ch;
  r.canvas_w = c.ow;
  r.canvas_h = c.oh;
  r.ox = c.ox;
  r.oy = c.oy;
  r.peak_index = static_cast<uint32_t>(pk);
  r.dx = double(wrapLag(static_cast<uint32_t>(pk % n), n)) * c.ow / cw;
  r.dy = double(wrapLag(static_cast<uint32_t>(pk / n), n)) * c.oh / ch;
  r.peak = values[pk];
  r.zero = values[0];
  return r;
}

}  // namespace overlay
