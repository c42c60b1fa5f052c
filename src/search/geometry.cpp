// The sweep's candidate geometry, its grid and the suppression of
// near-duplicate peaks.
#include <algorithm>
#include <cmath>
#include <new>

#include "fft/fft.h"
#include "search.h"

namespace search {

// Builds the sweep's candidate geometry. candLinear multiplies a rotation-scale, given as c =
// s·cos θ and sn = s·sin θ, by the upper-triangular factor [[a, h·a], [0, 1/a]] of determinant 1,
// giving the row-major {c·a, c·h·a − sn/a, sn·a, sn·h·a + c/a}. sv2 and aboutC measure and place
// such a matrix. sweepGrid lays out the axes of angles, scales, shears and anisotropies,
// checkGridSize bounds candidates times canvas cells, and nms4 thins scored peaks by grid index
// and shift.
Mat2 candLinear(double c, double sn, double h, double a) {
  return {c * a, c * h * a - sn / a, sn * a, sn * h * a + c / a};
}

// Singular values, largest first, from the eigenvalues m ± d of LᵀL: p and q are the squared
// column lengths and r is their dot product. The max with 0 keeps rounding from putting a small
// negative under a square root.
std::array<double, 2> sv2(const Mat2& L) {
  const double p = L[0] * L[0] + L[2] * L[2];
  const double q = L[1] * L[1] + L[3] * L[3];
  const double r = L[0] * L[1] + L[2] * L[3];
  const double d = std::sqrt(std::max(r * r + 0.25 * (p - q) * (p - q), 0.0));
  const double m = (p + q) / 2;
  return {std::sqrt(m + d), std::sqrt(std::max(m - d, 0.0))};
}

// Row-major 3x3 affine map x' = L(x − c) + c, so the point (cx, cy) maps to itself.
lie::Mat3 aboutC(const Mat2& L, double cx, double cy) {
  return {L[0], L[1], cx - L[0] * cx - L[1] * cy, L[2], L[3], cy - L[2] * cx - L[3] * cy, 0, 0, 1};
}

// Smallest ladder size at or above n, e.g. n = 100 gives 128; above 512 the size comes from
// fft::planSize(n, 16).
uint32_t ladderSize(uint32_t n) {
  static constexpr uint32_t kLadder[] = {32, 48, 64, 80, 96, 128, 160, 192, 224, 256, 320, 384, 448, 512};
  for (uint32_t s : kLadder)
    if (s >= n) return s;
  return fft::planSize(n, 16);
}

double clampF(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// n evenly spaced values with both ends included, e.g. (0, 1, 3) gives 0, 0.5, 1; a single value
// is the midpoint, and n = 0 gives an empty vector.
std::vector<double> linspace(double lo, double hi, uint32_t n) {
  std::vector<double> v(n);
  if (n == 1) {
    v[0] = (lo + hi) / 2;
    return v;
  }
  for (uint32_t i = 0; i < n; ++i) v[i] = lo + i * (hi - lo) / (n - 1);
  return v;
}

// A high end below the low end is taken one turn later, e.g. lo 350 and hi 10 give 370; the span
// is capped at one full turn.
double rotEnd(double rot_lo, double rot_hi) {
  const double hi = rot_hi < rot_lo ? rot_hi + 360 : rot_hi;
  return std::min(hi, rot_lo + 360);
}

Result<Grid> sweepGrid(const GridOpts& o) {
  try {
    Grid g;
    const double hi = rotEnd(o.rot_lo, o.rot_hi);
    g.wrap = std::fabs(hi - o.rot_lo) >= 359.999999999;
    const uint32_t nt = std::max(o.n_theta, 1u);
    if (g.wrap) {
      g.thetas.resize(nt);
      // A full turn spaces nt angles from −180 and leaves out +180, so the two ends do not repeat
      // one angle.
      for (uint32_t i = 0; i < nt; ++i) g.thetas[i] = -180.0 + 360.0 * i / nt;
    } else {
      g.thetas = linspace(std::min(o.rot_lo, hi), std::max(o.rot_lo, hi), nt);
    }
    for (double& t : g.thetas) t *= M_PI / 180;

    // Scales are spaced evenly in log between the smaller and larger bound, each floored at 0.001
    // so the log stays finite.
    const double l0 = std::log(std::max(std::min(o.s_min, o.s_max), 0.001));
    const double l1 = std::log(std::max(std::max(o.s_min, o.s_max), 0.001));
    g.sigmas = linspace(l0, l1, std::max(o.n_sigma, 1u));
    for (double& s : g.sigmas) s = std::exp(s);

    g.shears = linspace(-o.shear_max, o.shear_max, o.shear_max != 0 ? std::max(o.n_shear, 1u) : 1);
    const double a = std::log(1 + std::fabs(o.aniso_max));
    // Factors run geometrically from 1/(1+m) to 1+m, e.g. m = 1 and n = 3 give 0.5, 1, 2. m = 0
    // gives the single factor 1, as a zero shear_max gives the single shear 0.
    g.anisos = linspace(-a, a, a > 0 ? std::max(o.n_aniso, 1u) : 1);
    for (double& s : g.anisos) s = std::exp(s);
    return g;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Status checkGridSize(const Grid& grid, uint32_t G) {
  const uint64_t cells = grid.size() * G * G;  // at most 720 * 129 * 15 * 15 * 256^2 after the clamps
  return cells <= kMaxSweepCells ? Status{} : Status{Error::BadSetting};
}

// Greedy suppression: peaks are visited best score first, with ties in input order. A peak is kept
// unless a kept peak is within 2 angle and 2 scale steps, 1 shear and 1 aniso step, and 4 cells of
// shift at once. Stops after k are kept.
Result<std::vector<Peak>> nms4(std::span<const Peak> peaks, const Grid& grid, uint32_t k) {
  try {
    std::vector<Peak> order(peaks.begin(), peaks.end());
    std::stable_sort(order.begin(), order.end(), [](const Peak& a, const Peak& b) { return a.score > b.score; });
    const int64_t nt = static_cast<int64_t>(grid.thetas.size());
    std::vector<Peak> kept;
    for (const Peak& p : order) {
      if (kept.size() >= k) break;
      const bool near = std::any_of(kept.begin(), kept.end(), [&](const Peak& q) {
        int64_t dt = std::llabs(int64_t{p.it} - int64_t{q.it});
        // On a full turn, angle steps wrap: with 36 angles, indices 0 and 35 are 1 apart.
        if (grid.wrap) dt = std::min(dt, nt - dt);
        const double shift[2] = {double(p.sx - q.sx), double(p.sy - q.sy)};
        return dt <= 2 && std::llabs(int64_t{p.is} - int64_t{q.is}) <= 2 &&
               std::llabs(int64_t{p.ik} - int64_t{q.ik}) <= 1 && std::llabs(int64_t{p.ia} - int64_t{q.ia}) <= 1 &&
               lie::jsHypotN(shift) <= 4.0;
      });
      if (!near) kept.push_back(p);
    }
    return kept;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace search
