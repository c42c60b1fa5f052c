// The overlay canvas: its geometry under a pose, the rendering of both sides
// onto it (the pose warp, with the lattice when it applies, and the paste),
// and the read-out of both planes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "overlay.h"

namespace overlay {
namespace {

using gpu::gpu::Buf;
using gpu::gpu::Gpu;

uint32_t groups8(uint32_t n) { return (n + 7) / 8; }

// The lattice block of the warp (binding 5).
struct LatticeBlock {
  uint32_t gx = 0, gy = 0;
  uint32_t rw = 0, rh = 0;  // size of the image whose pixels the lattice spans
  float ox = 0, oy = 0;     // canvas origin (target mode)
  float source = 0;         // 1: on the warped side, 0: on the canvas
  float pad = 0;
};
static_assert(sizeof(LatticeBlock) == 32);

// The warp block of a canvas kernel: the canvas as the destination, a
// side's image as the source.
WarpU canvasBlock(const Canvas& c, const engine::Side& source) {
  return WarpU{.w = c.ow, .h = c.oh, .src_w = source.w, .src_h = source.h};
}

// Records the warp of the warped side's texels into m through the canvas
// pose, with the lattice when one is given.
void warpH(const Context& ctx, const engine::Side& left, const engine::Side& right, const Canvas& c,
           const std::optional<Spline>& sp) {
  const WarpU q = canvasBlock(c, left);
  const size_t width = ctx.prep.half ? 1 : 0;
  float pose[12] = {};
  for (int k = 0; k < 9; ++k) pose[k] = static_cast<float>(c.Hc[k]);
  const gpu::gpu::Dims dims{groups8(c.ow), groups8(c.oh)};
  const gpu::api::Bind staged = ctx.g.stage(16, pose, sizeof pose);
  if (!sp) {
    ctx.ov.warp[width].run("warp_homography", dims, q, {left.work.at(1), ctx.ov.m.at(2), staged});
    return;
  }
  LatticeBlock lb{sp->g, sp->g};
  if (sp->source) {
    lb.rw = left.w;
    lb.rh = left.h;
    lb.source = 1.0f;
  } else {
    lb.rw = right.w;
    lb.rh = right.h;
    lb.ox = static_cast<float>(c.ox);
    lb.oy = static_cast<float>(c.oy);
  }
  // The control points (at most 512 values) travel in the staging ring
  // like the pose, with no buffer of their own.
  ctx.ov.ffd[width].run(
      "warp_ffd", dims, q,
      {left.work.at(1), ctx.ov.m.at(2), ctx.g.stage(4, sp->cps.data(), sp->cps.size() * sizeof(float)),
       ctx.g.uniform(5, &lb, sizeof lb), staged});
}

// Records the copy of the reference side's texels into f at the canvas
// offset.
void paste(const Context& ctx, const engine::Side& right, const Canvas& c) {
  WarpU q = canvasBlock(c, right);
  q.off_x = -c.ox;
  q.off_y = -c.oy;
  ctx.ov.warp[ctx.prep.half ? 1 : 0].run("paste_rect", {groups8(c.ow), groups8(c.oh)}, q,
                                         {right.work.at(1), ctx.ov.f.at(2)});
}

}  // namespace

Canvas canvas(const Context& ctx, const lie::Mat3& H, bool inverse) {
  const engine::Side& left = ctx.sides[inverse ? 1 : 0];
  const engine::Side& right = ctx.sides[inverse ? 0 : 1];
  const lie::Mat3 Hp = inverse ? lie::inv3(H) : H;
  const lie::Frame fr = lie::regFrame(Hp, left.w, left.h, right.w, right.h);
  const lie::Mat3 Hc = lie::canvasH(Hp, fr);
  Canvas c{fr.ox, fr.oy, fr.w, fr.h};
  std::copy(Hc.begin(), Hc.end(), c.Hc);
  return c;
}

std::optional<Spline> spline(const Context& ctx, bool inverse) {
  const pair::Ffd& ffd = ctx.ffd;
  if (!ffd.live()) return std::nullopt;
  const size_t n = ffd.count();
  Spline sp;
  sp.cps.assign(ffd.cps, ffd.cps + n);
  if (inverse)
    for (float& v : sp.cps) v = -v;
  sp.g = ffd.g;
  // The lattice stays on the image it was defined on: seen from the other
  // side, the warped side's own grid becomes the canvas and back.
  sp.source = inverse != ffd.source;
  return sp;
}

Status fits(const Context& ctx, const Canvas& c, uint64_t bytes_per_pixel) {
  const gpu::api::Limits& lim = ctx.g.limits();
  const uint64_t bytes = uint64_t{c.ow} * c.oh * bytes_per_pixel;
  return bytes <= lim.bindable() ? Status{} : Status{Error::OutOfMemory};
}

Result<Canvas> assemble(const Context& ctx, const lie::Mat3& H, bool inverse) {
  const Canvas c = canvas(ctx, H, inverse);
  TVK_TRY(fits(ctx, c, 4));
  const uint64_t bytes = ctx.prep.texelBytes(uint64_t{c.ow} * c.oh);
  ctx.g.ensure(ctx.ov.m, bytes);
  ctx.g.ensure(ctx.ov.f, bytes);
  const engine::Side& left = ctx.sides[inverse ? 1 : 0];
  const engine::Side& right = ctx.sides[inverse ? 0 : 1];
  warpH(ctx, left, right, c, spline(ctx, inverse));
  ctx.g.clear(ctx.ov.f);
  paste(ctx, right, c);
  return c;
}

void assembledF32(const Context& ctx, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t{w} * h;
  ctx.g.ensure(ctx.ov.a32, n * 4);
  ctx.g.ensure(ctx.ov.b32, n * 4);
  ctx.prep.promoteTexels(ctx.ov.m, ctx.ov.a32, n, 0, 0);
  ctx.prep.promoteTexels(ctx.ov.f, ctx.ov.b32, n, 0, 0);
}

Result<Canvas> overlay(const Context& ctx, const lie::Mat3& H, bool inverse, float* moving, float* fixed, size_t len) {
  TVK_TRY(ctx.needImages());
  const Canvas c = canvas(ctx, H, inverse);
  const uint64_t n = uint64_t{c.ow} * c.oh;
  if (len < n || moving == nullptr || fixed == nullptr) return Error::BufferTooSmall;
  TVK_TRY(fits(ctx, c, 8));
  TVK_TRY(assemble(ctx, H, inverse));
  ctx.g.ensure(ctx.ov.read, 2 * n * 4);
  ctx.prep.promoteTexels(ctx.ov.m, ctx.ov.read, n, 0, 0);
  ctx.prep.promoteTexels(ctx.ov.f, ctx.ov.read, n, 0, static_cast<uint32_t>(n));
  ctx.g.read(ctx.ov.read.id, 0, moving, n * 4);
  ctx.g.read(ctx.ov.read.id, n * 4, fixed, n * 4);
  TVK_TRY(ctx.g.wait());
  // Clamped to [0, 1]; a NaN becomes 1.
  for (float* plane : {moving, fixed})
    for (uint64_t i = 0; i < n; ++i) {
      const float v = plane[i];
      plane[i] = v >= 0.0f ? std::min(v, 1.0f) : (v < 0.0f ? 0.0f : 1.0f);
    }
  return c;
}

}  // namespace overlay
