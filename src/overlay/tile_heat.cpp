// The tile heat map: the global SMI score per tile, in both directions.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "overlay.h"

namespace overlay {

Result<double> tileHeat(const Context& ctx, const lie::Mat3& H, uint32_t grid, uint32_t min_n, std::span<float> dest,
                        std::span<float> src) {
  // The grid is clamped to 2..16 per side; for example, grid 20 gives 16 (256 cells), and grid 0
  // gives 2 (4 cells).
  const uint32_t G = std::clamp<uint32_t>(grid, 2, 16);
  const size_t cells = size_t{G} * G;
  if (dest.size() < cells || src.size() < cells) return Error::BufferTooSmall;
  const smi::Features& mov = ctx.feats[0];
  const smi::Features& fix = ctx.feats[1];
  // Two lists of at most 256 floats each fit in 2048 bytes: the first list at offset 0, the second
  // at offset cells * 4.
  ctx.g.ensure(ctx.ov.tile_ns, 2048);
  const smi::U u{.w = fix.w,
                 .h = fix.h,
                 .n = 1,
                 .cw = mov.w,
                 .ch = mov.h,
                 .min_n = min_n,
                 .gx = G,
                 .gy = 0,
                 .theme = 0,
                 .n_keys = 1};
  // Only the nine matrix entries are filled, as floats; the last three values stay zero.
  float pose[12] = {};
  for (int k = 0; k < 9; ++k) pose[k] = static_cast<float>(H[k]);
  const gpu::api::Bind staged = ctx.g.stage(3, pose, sizeof pose);
  // The z extent of 2 runs both directions per tile, and the results land in tile_ns.
  ctx.pose.k.run("tile_moments", {G, G, 2}, u, {mov.feat.at(1), fix.feat.at(2), staged, ctx.ov.tile_ns.at(4)});
  // Read into host lists first: the caller's buffers are written only on
  // success.
  std::vector<float> d, s;
  try {
    d.resize(cells);
    s.resize(cells);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  ctx.g.read(ctx.ov.tile_ns.id, 0, d.data(), cells * 4);
  ctx.g.read(ctx.ov.tile_ns.id, cells * 4, s.data(), cells * 4);
  TVK_TRY(ctx.g.wait());
  double sd = 0, ss = 0;
  for (size_t i = 0; i < cells; ++i) {
    sd += d[i];
    ss += s[i];
  }
  std::copy(d.begin(), d.end(), dest.begin());
  std::copy(s.begin(), s.end(), src.begin());
  // The mean of the two per-direction means; for example, G = 2 with sums 2.0 and 1.2 gives (0.5 +
  // 0.3) / 2 = 0.4.
  const double out = (sd / double(cells) + ss / double(cells)) * 0.5;
  // A NaN or infinite mean reports 0.
  return std::isfinite(out) ? out : 0.0;
}

}  // namespace overlay
