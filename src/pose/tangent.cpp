// Pose gradients on the GPU: the tangent pass and the two roads of grads2.
#include <algorithm>
#include <new>

#include "pose/pose.h"

namespace pose {

// Packs the first nKeys generators as 9 floats each into a 72-float block; the remaining entries
// stay zero. The generators depend on the reference size wb x hb.
void PoseGpu::writeGens(uint32_t lane, lie::Group group, uint32_t wb, uint32_t hb) {
  const auto gens = lie::generators(group, lie::Vec2{double(wb), double(hb)});
  float block[72] = {};
  for (size_t k = 0; k < lie::nKeys(group); ++k)
    for (size_t e = 0; e < 9; ++e) block[9 * k + e] = static_cast<float>(gens[k][e]);
  g->ensure(lanes[lane].gens, kGensBytes);
  g->writeSlice(lanes[lane].gens.id, block, 72);
}

// Rewrites the lane's generators for b's size on every call. The output holds n * t rows of
// kTangentRow floats, and t comes from tangentRows.
uint32_t PoseGpu::tangentOn(uint32_t lane, const Dir& d, const gpu::api::Bind& hs, const gpu::api::Bind& cmb,
                            uint32_t n, lie::Group group, bool hess) {
  const smi::Features& a = *d.a;
  const smi::Features& b = *d.b;
  writeGens(lane, group, b.w, b.h);
  Lane& l = lanes[lane];
  const uint32_t t = tangentRows(uint64_t{b.w} * b.h, n);
  g->ensure(l.tpart, uint64_t{n} * t * kTangentRow * 4);
  const Weights wt = weights(a, b, d.cfg.edge);
  smi::U u = pairU(a, b, d.cfg, wt);
  u.n = n;
  // min_n is reused here as the matrix flag.
  u.min_n = hess ? 1 : 0;  // in this kernel: the Gauss-Newton matrix is wanted
  u.n_keys = static_cast<uint32_t>(lie::nKeys(group));
  k.run("tangent_grad", {t, 1, n}, u,
        {a.feat.at(1), b.feat.at(2), hs, l.tpart.at(4), l.gens.at(9), cmb, cpsBuf(d.cfg).at(11), wt.wa.at(12),
         wt.wb.at(13)});
  return t;
}

// Each summed row holds 8 gradient floats, then the 8 x 8 upper triangle row by row. Row i starts
// at 8 + 8i - i(i-1)/2. Example: (0,0) is at 8, (1,1) at 16 and (2,3) at 24, for a total of 8 + 36
// = 44 floats. The k x k matrix is mirrored from it.
Grad PoseGpu::makeGrad(double score, double n, const float* rows, uint32_t t, lie::Group group, bool with_hess) {
  Grad r;
  r.score = score;
  r.n = n;
  // The matrix exists and is zeroed even when the count check below returns early.
  if (with_hess) r.hess.emplace();
  if (with_hess) r.hess->fill(0.0);
  // Below kMinCount, or with a NaN count, the score and n are kept but the gradient stays zero.
  if (!(n >= moments::kMinCount)) return r;
  double sum[kTangentRow] = {};
  for (uint32_t w = 0; w < t; ++w)
    for (uint32_t e = 0; e < kTangentRow; ++e) sum[e] += static_cast<double>(rows[size_t{w} * kTangentRow + e]);
  const size_t k = lie::nKeys(group);
  for (size_t j = 0; j < k; ++j) r.grad[j] = sum[j];
  if (with_hess)
    for (size_t i = 0; i < k; ++i)
      for (size_t j = i; j < k; ++j) {
        const double v = sum[8 + 8 * i - i * (i - 1) / 2 + (j - i)];
        (*r.hess)[i * k + j] = v;
        (*r.hess)[j * k + i] = v;
      }
  return r;
}

// The GPU road is taken only if every used lane, empty ones included, is smi. It records moments,
// coefficients and tangent sums back to back and waits once. The host road waits once in stats2,
// uploads the coefficients, then waits again for the tangent sums.
Status PoseGpu::grads2(std::span<const Dir> dirs, lie::Group group, bool hess, std::span<std::vector<Grad>> out) {
  const size_t lanes_n = std::min<size_t>(dirs.size(), 2);
  bool gpu_road = true;
  bool any = false;
  for (size_t i = 0; i < lanes_n; ++i) {
    gpu_road = gpu_road && dirs[i].cfg.family == moments::Family::smi;
    any = any || !dirs[i].Hs.empty();
  }
  if (!any) return {};
  uint32_t rows[2] = {0, 0};
  try {
    if (gpu_road) {
      // Moments, coefficients and tangent sums back to back; one wait.
      for (size_t i = 0; i < lanes_n; ++i) {
        const Dir& d = dirs[i];
        if (d.Hs.empty()) continue;
        const uint32_t lane = static_cast<uint32_t>(i);
        const uint32_t n = static_cast<uint32_t>(d.Hs.size());
        TVK_TRY(momentsPass(lane, d));
        Lane& l = lanes[i];
        coefsOn(lane, n, l.nparts, d.cfg.family, d.cfg.exact);
        rows[i] = tangentOn(lane, d, l.hs.at(3), l.cmb.at(10), n, group, hess);
        // These resizes are inside the try, so an allocation failure returns OutOfMemory.
        l.raw.resize(size_t{n} * l.nparts * kMomentRow);
        l.raw2.resize(size_t{n} * rows[i] * kTangentRow);
        g->read(l.part.id, 0, l.raw.data(), l.raw.size() * 4);
        g->read(l.tpart.id, 0, l.raw2.data(), l.raw2.size() * 4);
      }
      TVK_TRY(g->wait());
      for (size_t i = 0; i < lanes_n; ++i) {
        const Dir& d = dirs[i];
        if (d.Hs.empty()) continue;
        const Lane& l = lanes[i];
        out[i].resize(d.Hs.size());
        for (size_t z = 0; z < d.Hs.size(); ++z) {
          // Score and n come from the host, while the tangent pass used the coefficients from
          // moments_coefs.
          const moments::Stats st = hostStats(l.raw.data() + z * l.nparts * kMomentRow, l.nparts, d.cfg, true);
          out[i][z] = makeGrad(st.score, st.n, l.raw2.data() + z * rows[i] * kTangentRow, rows[i], group, hess);
        }
      }
      return {};
    }
    // Host road: coefficients from the host (copula families), then the
    // tangent pass on them.
    std::vector<moments::Stats> stats[2];
    // The span is cut to at most two lanes for stats2.
    TVK_TRY(stats2(dirs.first(lanes_n), false, std::span(stats, lanes_n)));
    for (size_t i = 0; i < lanes_n; ++i) {
      const Dir& d = dirs[i];
      if (d.Hs.empty()) continue;
      const uint32_t lane = static_cast<uint32_t>(i);
      const uint32_t n = static_cast<uint32_t>(d.Hs.size());
      TVK_TRY(writeCoefs(lane, stats[i]));
      Lane& l = lanes[i];
      // E4 carries no Gauss-Newton weight: no matrix even when asked.
      rows[i] = tangentOn(lane, d, l.hs.at(3), l.cmb.at(10), n, group, hess && d.cfg.family != moments::Family::e4);
      l.raw.resize(size_t{n} * rows[i] * kTangentRow);
      g->read(l.tpart.id, 0, l.raw.data(), l.raw.size() * 4);
    }
    TVK_TRY(g->wait());
    for (size_t i = 0; i < lanes_n; ++i) {
      const Dir& d = dirs[i];
      if (d.Hs.empty()) continue;
      const bool with_hess = hess && d.cfg.family != moments::Family::e4;
      out[i].resize(d.Hs.size());
      for (size_t z = 0; z < d.Hs.size(); ++z)
        out[i][z] = makeGrad(stats[i][z].score, stats[i][z].n, lanes[i].raw.data() + z * rows[i] * kTangentRow, rows[i],
                             group, with_hess);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

}  // namespace pose
