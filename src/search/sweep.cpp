// The GPU rotation-scale sweep: every candidate of the grid is scored for
// every shift by FFT correlation on a coarse canvas, in batches of equal
// plane size, and the best local maxima of each candidate's score map come
// back as poses after one wait.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>

#include "moments.h"
#include "search.h"
#include "shaders.h"

namespace search {
namespace {

using gpu::gpu::Buf;
using gpu::gpu::Dims;

// Scores every grid candidate against the fixed image on one canvas of G x G cells. sweep places
// each candidate's moving image, sizes a correlation plane from the two windows and sorts the
// candidates by plane size. For each chunk of poses and each group of equal size, it packs the
// fixed side once, then runs pack, forward FFT, spectral product, inverse FFT, combine and peak
// kernels in batches. init must come first, and setImage must have interleaved side 0 (moving) and
// side 1 (fixed). A pose record is 9 inverse-pose floats, the taps and the window origin.
constexpr uint32_t kPoseFloats = 12;  // inverse pose, taps, window origin
constexpr uint64_t kPoseBytes = kPoseFloats * 4;
// Lag value that marks an empty peak slot.
constexpr uint32_t kNoLag = 0xFFFFFFFF;
// Cell floor for the fixed side's packing, and the least floor the moving side gets.
constexpr uint32_t kFixedMinN = 12;

// The cells c0 .. c1 - 1 that cover [lo, hi] on an axis of G cells from
// origin o, with one cell to spare on each side.
std::array<uint32_t, 2> window(double lo, double hi, double o, double cell, uint32_t G) {
  // E.g. lo 0.5, hi 10.5, o 0, cell 2, G 16: a = floor(0.25) − 1 = −1, clamped to 0, and b =
  // ceil(5.25) + 1 = 7, so cells 0 to 6.
  const double a = std::max(std::floor((lo - o) / cell) - 1, 0.0);
  const double b = std::min(std::ceil((hi - o) / cell) + 1, double(G));
  const uint32_t c0 = static_cast<uint32_t>(std::min(a, double(G)));
  // c1 is at least c0 + 1, so a window never has zero width.
  const uint32_t c1 = static_cast<uint32_t>(std::max(b, double(c0) + 1));
  return {c0, c1};
}

// Taps per cell side: enough samples for cells of `cell` pixels of a side
// scaled by `scale`, between 1 and 6.
float tapsFor(double cell, double scale) {
  // The 0.001 keeps a ratio that is a hair above an integer from rounding up, e.g. cell 3 at scale
  // 1 gives 3, and cell 5 at scale 2 gives 3. A NaN ratio gives 1 and an infinite one gives 6.
  const double k = std::ceil(cell / scale - 0.001);
  if (std::isnan(k)) return 1;
  return static_cast<float>(std::clamp(k, 1.0, 6.0));
}

// The interleaved stack holds eight f32 values per pixel.
uint64_t stackBytes(uint32_t w, uint32_t h) { return uint64_t{w} * h * 32; }

}  // namespace

void Sweep::init(gpu::gpu::Gpu& gpu, smi::Smi& score) {
  // Stores the device and scorer used by every later call; the kernel module is built from the
  // sweep, copula and map_scores sources joined in that order.
  g = &gpu;
  smi = &score;
  k.init(gpu, "sweep.wgsl", "sweep/",
         std::string(shaders::find("sweep")) + moments::copulaWgsl() + std::string(shaders::find("map_scores")));
}

uint64_t Sweep::cap() const {
  const auto& lim = g->limits();
  // Budget for one buffer: the least of the storage binding limit, half the largest buffer, and
  // 2^28 bytes.
  return std::min({lim.max_storage_binding, lim.max_buffer / 2, uint64_t{1} << 28});
}

Status Sweep::stackFits(const gpu::api::Limits& lim, uint32_t w, uint32_t h) {
  // Checks only the w x h interleaved stack against the bindable size.
  return stackBytes(w, h) <= lim.bindable() ? Status{} : Status{Error::OutOfMemory};
}

void Sweep::setImage(uint32_t side, const Buf& stack, uint32_t w, uint32_t h, StackSource source) {
  // Skips the repack when the same source with a nonzero generation and the same size is already
  // interleaved; generation 0 always repacks.
  if (source.generation != 0 && source == il_source[side] && img[side][0] == w && img[side][1] == h) return;
  il_source[side] = source;
  const uint64_t bytes = stackBytes(w, h);
  // The buffer is replaced only when it is missing or too small, with at least 16 bytes, so it
  // never shrinks.
  if (il[side].id == 0 || il[side].size < bytes) {
    g->release(il[side]);
    il[side] = g->storage(std::max<uint64_t>(bytes, 16));
  }
  k.run("interleave", Dims::cover(w * h), SU{.src_w = w, .src_h = h, .min_n = 12, .cell = 1, .ridge = 1e-4f},
       {stack.at(1), il[side].at(6)});
  // sweep reads side 0 as the moving image and side 1 as the fixed image.
  img[side][0] = w;
  img[side][1] = h;
}

void Sweep::release() {
  // Frees the per-sweep buffers but keeps both interleaved stacks for a later sweep.
  for (Buf* b : {&poses, &pose_fixed, &spec_b, &spec_a, &work, &ns, &peaks}) g->release(*b);
}

void Sweep::deinit() {
  // A null device means not initialised or already torn down, so a second call does nothing.
  if (g == nullptr) return;
  release();
  g->release(il[0]);
  g->release(il[1]);
  // Clearing the sources makes setImage repack after a later init.
  il_source[0] = il_source[1] = StackSource{};
  g = nullptr;
}

Result<SweepOut> Sweep::sweep(const SweepOpts& o) {
  const Grid& grid = *o.grid;
  const smi::CorrPlan& plan = smi->plans[o.mode & 1];
  // n_real halved, rounding up, e.g. 5 gives 3; it sets how many planes per candidate go through
  // each forward FFT.
  const uint32_t n_cplx = (plan.n_real + 1) / 2;
  const double wm = img[0][0], hm = img[0][1], wf = img[1][0], hf = img[1][1];
  const uint32_t G = std::max(o.G, 1u);
  const uint32_t nt = grid.thetas.size(), ns_ = grid.sigmas.size(), nk = grid.shears.size(),
                 na = grid.anisos.size();
  const uint64_t nc = grid.size();
  // An empty grid, or one whose flat indices pass 32 bits, is refused.
  if (nc == 0 || nc > std::numeric_limits<uint32_t>::max()) return Error::OutOfMemory;

  // The canvas: G x G cells centred on the fixed image, wide enough for the
  // most enlarged moving image.
  double svmax = -std::numeric_limits<double>::infinity();
  // Largest singular value over scales, shears and anisotropies; the rotation is left out because
  // it does not change singular values.
  for (double s : grid.sigmas)
    for (double h : grid.shears)
      for (double a : grid.anisos) svmax = std::max(svmax, sv2(candLinear(s, 0, h, a))[0]);
  const double Lf = std::max(wf, hf);
  // E.g. fixed 200 x 100, moving 100 x 100 and svmax 1.5: 1.5 · 141.4 = 212.1, which lies between
  // 200 and 400, so span is 212.1 and G = 64 gives cells of about 3.31 pixels.
  const double span = std::min(std::max(Lf, svmax * lie::jsHypot(wm, hm)), 2 * Lf);
  const double cell = span / G;
  // Centres the canvas on the fixed image, whose pixels span 0.5 to w + 0.5.
  const double ox = (wf + 1) / 2 - span / 2, oy = (hf + 1) / 2 - span / 2;
  const auto [fx0, fx1] = window(0.5, wf + 0.5, ox, cell, G);
  const auto [fy0, fy1] = window(0.5, hf + 0.5, oy, cell, G);
  const uint32_t fw = fx1 - fx0, fh = fy1 - fy0;

  const double det0 = o.H0[0] * o.H0[4] - o.H0[1] * o.H0[3];
  // s0 is the linear scale of H0 (root of its area factor); a zero or NaN determinant falls back
  // to 1.
  const double s0 = det0 == 0 || std::isnan(det0) ? 1.0 : std::sqrt(std::fabs(det0));
  // Candidates turn and scale about the moving image's centre as H0 places it.
  const lie::Vec2 c = lie::mapPt(o.H0, (wm + 1) / 2, (hm + 1) / 2);

  try {
    // Candidates in grid order.
    std::vector<Cd> cds(nc);
    uint64_t nnmax = 0;
    for (uint32_t it = 0; it < nt; ++it)
      for (uint32_t is = 0; is < ns_; ++is)
        for (uint32_t ik = 0; ik < nk; ++ik)
          for (uint32_t ia = 0; ia < na; ++ia) {
            // Flat grid index, with the angle slowest and the anisotropy fastest.
            Cd& d = cds[((uint64_t{it} * ns_ + is) * nk + ik) * na + ia];
            const double th = grid.thetas[it], s = grid.sigmas[is];
            const Mat2 L = candLinear(s * std::cos(th), s * std::sin(th), grid.shears[ik], grid.anisos[ia]);
            d.th = th;
            d.s = s;
            // H0 is applied first, then L about the placed centre.
            d.H = lie::mul3(aboutC(L, c[0], c[1]), o.H0);
            d.it = it, d.is = is, d.ik = ik, d.ia = ia;
            double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
            for (double cy : {0.5, hm + 0.5})
              for (double cx : {0.5, wm + 0.5}) {
                const lie::Vec2 p = lie::mapPt(d.H, cx, cy);
                x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]);
                y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
              }
            uint32_t wx[2] = {0, G}, wy[2] = {0, G};
            // If any corner maps to a non-finite point, the window stays the whole canvas.
            if (std::isfinite(x0 + x1 + y0 + y1)) {
              const auto ax = window(x0, x1, ox, cell, G), ay = window(y0, y1, oy, cell, G);
              wx[0] = ax[0], wx[1] = ax[1], wy[0] = ay[0], wy[1] = ay[1];
            }
            d.gx0 = wx[0];
            d.gy0 = wy[0];
            // Each side holds the full linear correlation of the moving window with the fixed
            // window, widths summed less one and rounded up the ladder, e.g. 30 + 40 − 1 = 69
            // gives 80.
            d.nx = ladderSize(wx[1] - wx[0] + fw - 1);
            d.ny = ladderSize(wy[1] - wy[0] + fh - 1);
            // Taps follow the smallest singular value times s0, the direction in which the moving
            // image is shrunk most.
            d.taps = tapsFor(cell, sv2(L)[1] * s0);
            nnmax = std::max(nnmax, uint64_t{d.nx} * d.ny);
          }

    // Sorted by plane size, so that each run of equal sizes shares a plan.
    std::vector<uint32_t> order(nc);
    std::iota(order.begin(), order.end(), 0u);
    // Stable, so candidates of one size keep grid order.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::pair(cds[a].nx, cds[a].ny) < std::pair(cds[b].nx, cds[b].ny);
    });

    // Every plan is built before any work is recorded, so that a failure
    // leaves no read-back pending.
    for (uint64_t j = 0; j < nc; ++j)
      if (j == 0 || cds[order[j]].nx != cds[order[j - 1]].nx || cds[order[j]].ny != cds[order[j - 1]].ny)
        if (auto f = smi->fft2(cds[order[j]].nx, cds[order[j]].ny); !f) return f.error();

    // Buffers: the batch budget is what one binding of the largest plane
    // size holds, at most `batch` candidates.
    const uint64_t cap_b = cap();
    // Bytes per candidate at the largest plane: 8 per complex value over its n_cplx input and
    // n_out output planes, plus 4 per cell of score map.
    const uint64_t per = nnmax * (8 * (n_cplx + plan.n_out) + 4);
    const uint64_t batch = std::max(o.batch, 1u);
    const uint64_t B = std::clamp<uint64_t>(cap_b / per, 1, batch);
    const uint64_t Pa = n_cplx * nnmax * 8, Pw = plan.n_out * nnmax * 8, Pn = nnmax * 4;
    // Each batch buffer and the fixed spectrum must each fit one storage binding.
    for (uint64_t bytes : {B * Pa, B * Pw, B * Pn, n_cplx * nnmax * 8})
      if (bytes > g->limits().max_storage_binding) return Error::OutOfMemory;
    // Poses and peaks of at most `chunk` candidates at a time.
    const uint64_t chunk_max = cap_b / kPoseBytes;
    // A chunk of 0 in the options means as many poses as the budget holds, and never more than
    // there are candidates.
    const uint64_t chunk = std::min<uint64_t>(o.chunk != 0 ? std::min(o.chunk, chunk_max) : chunk_max, nc);
    g->ensure(spec_b, n_cplx * nnmax * 8);
    // The min term also covers the larger batches of smaller plane groups: bg·n_cplx·nm·8 stays
    // within both cap_b and batch·Pa.
    g->ensure(spec_a, std::max(B * Pa, std::min(batch * Pa, cap_b)));
    g->ensure(work, std::max(B * Pw, std::min(batch * Pw, cap_b)));
    g->ensure(ns, std::max(B * Pn, std::min(batch * Pn, cap_b)));
    // Each peak slot is 8 bytes: a float score and the bits of a u32 lag.
    g->ensure(peaks, chunk * o.n_peak * 8);
    g->ensure(poses, chunk * kPoseBytes);
    g->ensure(pose_fixed, kPoseBytes);

    // The fixed side's record: an identity inverse pose, the taps at scale 1, and its window
    // origin.
    const float fixed_rec[kPoseFloats] = {1, 0, 0, 0, 1, 0, 0, 0, 1, tapsFor(cell, 1.0), float(fx0), float(fy0)};
    g->writeSlice(pose_fixed.id, fixed_rec, kPoseFloats);

    // The overlap floor, in cells.
    const uint32_t min_n = static_cast<uint32_t>(
        std::max(lie::jsRound(o.min_overlap * wf * hf / (cell * cell)), double(kFixedMinN)));
    // Uniforms shared by every kernel of this sweep. min_n above is, e.g., 625 for overlap 0.25 of
    // a 200 x 200 image in 4-pixel cells, and never below 12.
    SU base{.n_real = plan.n_real,
            .n_cplx = n_cplx,
            .n_out = plan.n_out,
            .ox = float(ox),
            .oy = float(oy),
            .cell = float(cell),
            .ridge = 1e-4f,
            .mode = o.mode,
            .n_peak = o.n_peak,
            .n_corr = plan.n_corr,
            .fx0 = fx0,
            .fy0 = fy0,
            .grid = G};

    std::vector<float> rec(chunk * kPoseFloats);
    // Two 4-byte values per peak for every candidate, in sorted order; they are filled by the
    // reads below and hold results only after the wait.
    std::vector<float> slots(nc * o.n_peak * 2);
    for (uint64_t c0 = 0; c0 < nc; c0 += chunk) {
      const uint64_t cn = std::min(chunk, nc - c0);
      for (uint64_t j = 0; j < cn; ++j) {
        const Cd& d = cds[order[c0 + j]];
        const lie::Mat3 Hi = lie::inv3(d.H);
        float* r = &rec[j * kPoseFloats];
        // The kernels take the inverse pose.
        for (int k = 0; k < 9; ++k) r[k] = float(Hi[k]);
        r[9] = d.taps;
        r[10] = float(d.gx0);
        r[11] = float(d.gy0);
      }
      g->writeSlice(poses.id, rec.data(), cn * kPoseFloats);

      for (uint64_t g0 = 0; g0 < cn;) {
        // A group is a run of equal plane sizes within this chunk; it shares one FFT plan and one
        // fixed spectrum.
        const Cd& first = cds[order[c0 + g0]];
        const uint32_t nx = first.nx, ny = first.ny;
        uint64_t g1 = g0 + 1;
        while (g1 < cn && cds[order[c0 + g1]].nx == nx && cds[order[c0 + g1]].ny == ny) ++g1;
        const fft::BatchFft* f = *smi->fft2(nx, ny);  // built above
        const uint32_t nm = nx * ny;

        // The fixed side's planes, once per group.
        SU fu = base;
        fu.nx = nx, fu.ny = ny, fu.win_x = fw, fu.win_y = fh;
        fu.src_w = img[1][0], fu.src_h = img[1][1], fu.min_n = kFixedMinN;
        // spec_b holds only one plane size, so the fixed side is packed and transformed again for
        // each group.
        k.run("pack_sweep", {(nx + 7) / 8, (ny + 7) / 8}, fu, {pose_fixed.at(3), spec_b.at(4), il[1].at(5)});
        f->run(*g, spec_b, false, n_cplx);

        // Batch size for this group, from the same per-candidate formula at this plane size.
        const uint64_t bg =
            std::clamp<uint64_t>(cap_b / (uint64_t{nm} * (8 * (n_cplx + plan.n_out) + 4)), 1, batch);
        for (uint64_t b0 = g0; b0 < g1; b0 += bg) {
          const uint32_t count = static_cast<uint32_t>(std::min(bg, g1 - b0));
          SU u = base;
          // Room for the moving window: the plane side less the fixed window, plus one.
          u.nx = nx, u.ny = ny, u.win_x = nx - fw + 1, u.win_y = ny - fh + 1;
          u.src_w = img[0][0], u.src_h = img[0][1], u.min_n = min_n;
          // Counts from the chunk's first pose, because poses holds only this chunk.
          u.cand0 = static_cast<uint32_t>(b0);
          // Packs the moving side, transforms it, multiplies by the fixed spectrum with the mode's
          // pairs, transforms back, combines the result into one score map per candidate, then
          // takes each map's peaks.
          k.run("pack_sweep", {(nx + 7) / 8, (ny + 7) / 8, count}, u, {poses.at(3), spec_a.at(4), il[0].at(5)});
          f->run(*g, spec_a, false, count * n_cplx);
          k.run("cmul_sweep", Dims::cover(nm, 256, count), u,
               {spec_a.at(1), spec_b.at(2), smi->pairs[o.mode & 1].at(3), work.at(4)});
          f->run(*g, work, true, count * plan.n_out);
          k.run("combine_sweep", Dims::cover(nm, 256, count), u, {work.at(1), poses.at(3), ns.at(4)});
          k.run("peaks_sweep", {count}, u, {ns.at(1), peaks.at(4)});
        }
        g0 = g1;
      }
      // Queues this chunk's slots into their place in slots before the next chunk reuses peaks.
      g->read(peaks.id, 0, &slots[c0 * o.n_peak * 2], cn * o.n_peak * 8);
    }
    // The single wait; slots hold results only after it.
    TVK_TRY(g->wait());

    // Decode, in sorted order.
    SweepOut out;
    // best is indexed by grid order and stays 0 where a candidate has no valid first peak.
    out.best.assign(nc, 0.0f);
    out.cell = cell;
    out.nc = static_cast<uint32_t>(nc);
    for (uint64_t j = 0; j < nc; ++j) {
      const uint32_t ci = order[j];
      const Cd& d = cds[ci];
      for (uint32_t p = 0; p < o.n_peak; ++p) {
        const float* slot = &slots[(j * o.n_peak + p) * 2];
        uint32_t t = 0;
        std::memcpy(&t, &slot[1], 4);
        // Scores are scaled by the area of one cell.
        const double v = double(slot[0]) * cell * cell;
        // Skips NaN or non-positive scores, empty slots, and lags outside the plane.
        if (!(v > 0) || t == kNoLag || t >= uint64_t{d.nx} * d.ny) continue;
        if (p == 0) out.best[ci] = float(v);
        out.n = std::max({out.n, d.nx, d.ny});
        int64_t lx = t % d.nx, ly = t / d.nx;
        // Lags past the moving window's room wrap to negative, e.g. nx 128 and fw 40: lag 100
        // exceeds 88 and becomes −28.
        if (lx > int64_t{d.nx} - fw) lx -= d.nx;
        if (ly > int64_t{d.ny} - fh) ly -= d.ny;
        // Shift in cells between the moving and fixed window origins.
        const int32_t sx = static_cast<int32_t>(d.gx0 + lx - fx0), sy = static_cast<int32_t>(d.gy0 + ly - fy0);
        // Moves the pose back by the shift in pixels.
        const lie::Mat3 T = {1, 0, -sx * cell, 0, 1, -sy * cell, 0, 0, 1};
        out.peaks.push_back(Peak{v, d.th, d.s, lie::mul3(T, d.H), ci, d.it, d.is, d.ik, d.ia, sx, sy});
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace search
