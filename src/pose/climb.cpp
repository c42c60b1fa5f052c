// Control-point gradients of the free-form lattice, and the stages that the
// refinement climb records inside its gated batches (their results stay on
// the GPU for the climb's own kernels).
#include <algorithm>
#include <cmath>
#include <new>

#include "pose/pose.h"

namespace pose {

using gpu::gpu::Buf;

// Gets the scores and coefficients from stats2 on lane 0, using the host road and its own wait. It
// then uploads the coefficients and records one ffd_grad dispatch per chunk of kChunkPoints
// control points. All chunks are read back with one further wait, and each pose's rows are summed
// on the host.
Status PoseGpu::ffdGrads(const Dir& d, std::span<double> scores, std::span<double> grads) {
  const uint32_t gx = d.cfg.ffd.gx;
  const uint32_t gy = d.cfg.ffd.gy;
  const size_t n = d.Hs.size();
  const size_t per = size_t{2} * gx * gy;
  // The size check runs before anything is written. grads must always hold n * per values, because
  // they are zeroed even without a lattice; scores must hold n only when a lattice exists.
  // Example: gx = gy = 4 gives per = 32, so 3 poses need 96 gradient slots.
  if (grads.size() < n * per || (gx >= 2 && gy >= 2 && scores.size() < n)) return Error::BufferTooSmall;
  std::fill(grads.begin(), grads.begin() + n * per, 0.0);
  // The gradients are already zeroed here. With no poses, or a lattice under 2 x 2, the call
  // succeeds and the scores stay unwritten.
  if (n == 0 || gx < 2 || gy < 2) return {};
  const smi::Features& a = *d.a;
  const smi::Features& b = *d.b;
  try {
    std::vector<moments::Stats> stats[1];
    TVK_TRY(stats2(std::span(&d, 1), false, stats));
    TVK_TRY(writeCoefs(0, stats[0]));
    Lane& l = lanes[0];
    // Rounds up: a 4 x 4 lattice (16 points) is 1 chunk, and 5 x 5 (25 points) is 2 chunks.
    const uint32_t chunks = (gx * gy + kChunkPoints - 1) / kChunkPoints;
    const uint32_t nn = static_cast<uint32_t>(n);
    // Passes the pose count times the chunk count as the batch size, so the fill_wg target is
    // shared across every chunk's dispatch.
    const uint32_t p = momentRows(uint64_t{b.w} * b.h, uint64_t{nn} * chunks);
    // Each pose has p rows of 2 * kChunkPoints floats (x then y per point), at 4 bytes each.
    const uint64_t chunk_bytes = uint64_t{nn} * p * 2 * kChunkPoints * 4;
    // l.part holds one chunk's output at a time, and ffd_parts collects every chunk end to end.
    g->ensure(l.part, chunk_bytes);
    g->ensure(ffd_parts, chunk_bytes * chunks);
    const Weights wt = weights(a, b, d.cfg.edge);
    for (uint32_t c = 0; c < chunks; ++c) {
      smi::U u = pairU(a, b, d.cfg, wt);
      u.n = nn;
      u.theme = d.cfg.ffd.source ? 1 : 0;
      // n_keys carries the index of the chunk's first control point; for example, c = 1 starts at
      // point 16.
      u.n_keys = kChunkPoints * c;
      k.run("ffd_grad", {p, 1, nn}, u,
            {a.feat.at(1), b.feat.at(2), l.hs.at(3), l.part.at(4), l.cmb.at(10), cpsBuf(d.cfg).at(11), wt.wa.at(12),
                wt.wb.at(13)});
      // The copy is recorded right after each dispatch because the next chunk overwrites l.part.
      g->copy(l.part, ffd_parts, c * chunk_bytes, chunk_bytes);
    }
    l.raw.resize(chunk_bytes * chunks / 4);
    g->read(ffd_parts.id, 0, l.raw.data(), chunk_bytes * chunks);
    // This single wait covers every recorded dispatch, the copies and the read.
    TVK_TRY(g->wait());
    const size_t row = 2 * kChunkPoints;
    for (uint32_t c = 0; c < chunks; ++c)
      for (size_t z = 0; z < n; ++z) {
        // Poses below kMinCount keep a zero gradient; the negated test also skips a NaN count.
        if (!(stats[0][z].n >= moments::kMinCount)) continue;
        double sum[2 * kChunkPoints] = {};
        // raw is laid out chunk-major, then pose, then p rows of `row` floats. Example: c = 1, z =
        // 2, nn = 3 and p = 4 start at row 1*3*4 + 2*4 = 20, which is float 640.
        const float* rows = l.raw.data() + (size_t{c} * nn * p + z * p) * row;
        for (uint32_t w = 0; w < p; ++w)
          for (size_t m = 0; m < row; ++m) sum[m] += static_cast<double>(rows[w * row + m]);
        const size_t first = size_t{c} * row;
        // The last chunk can reach past gx*gy*2 values. For 5 x 5, per = 50 and chunk 1 starts at
        // 32, so only m < 18 is stored.
        for (size_t m = 0; m < row && first + m < per; ++m)
          grads[z * per + first + m] = std::isfinite(sum[m]) ? sum[m] : 0.0;
      }
    for (size_t z = 0; z < n; ++z) scores[z] = stats[0][z].score;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

// Uses the poses the climb already wrote into each lane's hs, for at most two lanes. Family and
// exact come from dirs[0] for both lanes. Two lanes share one coefsLanes dispatch; otherwise lane
// 0 runs alone.
void PoseGpu::stageScores(std::span<const Dir> dirs, uint32_t n) {
  const size_t lanes_n = std::min<size_t>(dirs.size(), 2);
  for (size_t i = 0; i < lanes_n; ++i) {
    Lane& l = lanes[i];
    l.nparts = momentsOn(*dirs[i].a, *dirs[i].b, l.hs, n, dirs[i].cfg, l.part);
  }
  const Cfg& c = dirs[0].cfg;
  if (lanes_n == 2) {
    const uint32_t which[2] = {0, 1};
    const Buf parts[2] = {lanes[0].part, lanes[1].part};
    coefsLanes(which, parts, n, lanes[0].nparts, lanes[1].nparts, c.family, c.exact);
  } else {
    coefsOn(0, n, lanes[0].nparts, c.family, c.exact);
  }
}

// Binds the first 64 bytes of the lane's selection block at slot 3, where gather_sel puts the
// selected pose's 9 floats.
gpu::api::Bind PoseGpu::selPose(uint32_t lane) const { return gpu::api::Bind{3, lanes[lane].selb.id, 0, 64}; }

gpu::api::Bind PoseGpu::selCoef(uint32_t lane) const {
  // The coefficients start at float kSelCoef, which is byte 256, and span kCoefBytes; they end at
  // byte 664, within kSelBytes.
  return gpu::api::Bind{10, lanes[lane].selb.id, kSelCoef * 4, kCoefBytes};
}

std::array<uint32_t, 2> PoseGpu::stageGrad(const Buf& pick, lie::Group group, std::span<const Dir> dirs) {
  const size_t lanes_n = std::min<size_t>(dirs.size(), 2);
  // Both lanes are grown even when one is in use, because gather_sel binds both selection blocks.
  for (Lane& l : lanes)
    if (l.selb.size < kSelCoef * 4 + kCoefBytes) g->ensure(l.selb, kSelBytes);
  const Lane& l0 = lanes[0];
  // With a single lane, lane 0's buffers also fill the lane-1 slots, and u.n = 1 tells the kernel
  // so.
  const Lane& l1 = lanes_n == 2 ? lanes[1] : lanes[0];
  const smi::U u{.n = static_cast<uint32_t>(lanes_n), .min_n = 12};
  k.run("gather_sel", {}, u,
        {l0.cmb.at(1), l0.hs.at(3), pick.at(9), l1.cmb.at(10), l1.hs.at(11), lanes[0].selb.at(4), lanes[1].selb.at(5)});
  std::array<uint32_t, 2> rows = {0, 0};
  for (size_t i = 0; i < lanes_n; ++i) {
    const uint32_t lane = static_cast<uint32_t>(i);
    // Runs one pose per lane with the Gauss-Newton matrix, reading pose and coefficients from the
    // selection block instead of hs and cmb.
    rows[i] = tangentOn(lane, dirs[i], selPose(lane), selCoef(lane), 1, group, true);
  }
  return rows;
}

// The lattice is clamped to at least 2 x 2. q is the reference pixels per cell, and chunks =
// ceil(q / 2048) clamped to 1..64. Example: 1024 x 1024 with 4 x 4 cells gives q = 65536 and 32
// chunks. That is split into ffdq, then summed into ffdp; with q <= 2048 the kernel writes ffdp
// directly.
void PoseGpu::stageFfdCells(uint32_t lane, const Dir& d) {
  const smi::Features& a = *d.a;
  const smi::Features& b = *d.b;
  Lane& l = lanes[lane];
  const uint32_t gx = std::max<uint32_t>(d.cfg.ffd.gx, 2);
  const uint32_t gy = std::max<uint32_t>(d.cfg.ffd.gy, 2);
  const uint32_t cells = gx * gy;
  g->ensure(l.ffdp, uint64_t{cells} * kFfdCell * 4);
  const uint64_t q = uint64_t{b.w} * b.h / cells;
  const uint32_t chunks = static_cast<uint32_t>(std::clamp<uint64_t>((q + 2047) / 2048, 1, 64));
  const bool split = q > 2048;
  if (split) g->ensure(l.ffdq, uint64_t{cells} * chunks * kFfdCell * 4);
  const Buf& out = split ? l.ffdq : l.ffdp;
  const Weights wt = weights(a, b, d.cfg.edge);
  smi::U u = pairU(a, b, d.cfg, wt);
  // Sets plane to 0 in place of pairU's per_pose value.
  u.plane = 0;
  u.gx = gx;
  u.gy = gy;
  u.theme = d.cfg.ffd.source ? 1 : 0;
  u.n_keys = chunks;
  k.run("ffd_cells", {chunks * cells}, u,
        {a.feat.at(1), b.feat.at(2), selPose(lane), out.at(4), selCoef(lane), cpsBuf(d.cfg).at(11), wt.wa.at(12),
            wt.wb.at(13)});
  // One thread per cell-sum value, rounded up to workgroups of 64.
  if (split) k.run("ffd_cells_sum", {(cells * kFfdCell + 63) / 64}, u, {l.ffdq.at(1), l.ffdp.at(4)});
}

}  // namespace pose
