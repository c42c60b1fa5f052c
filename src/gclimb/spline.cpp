// The spline stage: one Gauss-Newton step on the lattice's control points at
// the current pose per iteration, regularised by a thin-plate bending energy
// whose weight is fixed at the first step that can set it. The banded system
// is assembled and solved on the GPU; six step lengths along the solution
// and the unchanged lattice are scored as whole lattices, and the best on
// score minus bending penalty that beats the unchanged lattice becomes live.
#include <algorithm>
#include <cmath>
#include <new>

#include "gclimb.h"

namespace gclimb {

Result<std::vector<float>> bendingEnergy(uint32_t g, uint32_t w, uint32_t h) {
  const size_t P = size_t{2} * g * g;
  try {
    std::vector<double> R(P * P, 0.0);
    const double steps = std::max<uint32_t>(g, 2) - 1.0;
    const double hx = std::max(w - 1.0, 1.0) / steps;
    const double hy = std::max(h - 1.0, 1.0) / steps;
    // Adds weight * coef_a * coef_b for every pair of the stencil's points.
    auto stencil = [&](const size_t* idx, const double* coef, size_t n, double weight) {
      for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b) R[idx[a] * P + idx[b]] += weight * coef[a] * coef[b];
    };
    for (uint32_t c = 0; c < 2; ++c) {
      // A normalised displacement of 1 is half the image's width or height.
      const double half = (c == 0 ? std::max(w, 1u) : std::max(h, 1u)) / 2.0;
      const double wt = half * half;
      const double wxx = wt * hy / (hx * hx * hx);
      const double wyy = wt * hx / (hy * hy * hy);
      const double wxy = 2 * wt / (hx * hy);
      auto at = [&](uint32_t i, uint32_t j) { return 2 * (size_t{j} * g + i) + c; };
      for (uint32_t j = 0; j < g; ++j)
        for (uint32_t i = 0; i < g; ++i) {
          if (i > 0 && i + 1 < g) {
            const size_t idx[3] = {at(i - 1, j), at(i, j), at(i + 1, j)};
            const double coef[3] = {1, -2, 1};
            stencil(idx, coef, 3, wxx);
          }
          if (j > 0 && j + 1 < g) {
            const size_t idx[3] = {at(i, j - 1), at(i, j), at(i, j + 1)};
            const double coef[3] = {1, -2, 1};
            stencil(idx, coef, 3, wyy);
          }
          if (i + 1 < g && j + 1 < g) {
            const size_t idx[4] = {at(i, j), at(i + 1, j), at(i, j + 1), at(i + 1, j + 1)};
            const double coef[4] = {1, -1, -1, 1};
            stencil(idx, coef, 4, wxy);
          }
        }
    }
    return std::vector<float>(R.begin(), R.end());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

float splineStepCap(uint32_t g) { return 0.4f / static_cast<float>(std::max<uint32_t>(g, 2) - 1); }

float splineStiffness(double stiffness, uint32_t w, uint32_t h) {
  const double s2 = stiffness * stiffness;
  const double two_pi = 6.283185307179586;
  const double tp2 = two_pi * two_pi;
  const double num = s2 * s2 * std::max(w - 1.0, 1.0) * std::max(h - 1.0, 1.0);
  const double den = tp2 * tp2 * 0.22979087931468883 * 0.25 * std::max(w, 1u) * std::max(h, 1u);
  return static_cast<float>(num / den);
}

void Run::splineStage() {
  pose::PoseGpu& pg = ctx->pose;
  pair::Pair& pr = ctx->pr;
  const pose::Lane& l0 = pg.lanes[0];
  const pose::Lane& l1 = pg.lanes[1];
  const bool two = n_dirs == 2;
  // The cell sums at each lane's selected pose: the current pose after the
  // iteration's last scored stage.
  for (size_t d = 0; d < n_dirs; ++d) pg.stageFfdCells(static_cast<uint32_t>(d), dirs[d]);
  const uint32_t gg = ctx->ffd.g * ctx->ffd.g;
  k.run("ffd_assemble", {(gg * gg + 63) / 64}, spline_u, {l0.ffdp.at(6), (two ? l1.ffdp : l0.ffdp).at(7), gn.at(10)});
  k1("ffd_solve", &spline_u, {state.at(1), pr.cps.at(6), gn.at(9), work.at(10), rmat.at(12)});
  cands("ffd_gn_cands", &spline_u, {pr.cps.at(9), pr.cps_pose.at(10), pr.cps_pose_adj.at(11), rmat.at(12), pen.at(13)});
  // Candidate k < 6 is the current pose with pack k, candidate 6 with the
  // unchanged lattice.
  stageOn(6, spline_step, std::span(dirs_pk, n_dirs), false);
  // A step that kept the lattice left the pose's score and gradient as the
  // iteration's last stage computed them: the rest is then switched off.
  if (reuse_spline) {
    g->gateRefresh();
    g->gateOn(S_KEPT);
  }
  k.run("ffd_apply", {}, spline_u, {pick.at(8), pr.cps_pose.at(9), pr.cps.at(10), pr.cps_adj.at(11)});
  // The current pose re-scored with the lattice now live, and its gradient
  // for the next iteration.
  cands("cands_current", &base);
  stage(0, rescore);
  g->gateOn(kNoFlag);
}

}  // namespace gclimb
