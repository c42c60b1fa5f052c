// Global search internals: the candidate geometry and the grid against their
// closed forms; the sweep kernels on small planes against CPU brute force
// (the kernels' formulas evaluated in f64, circular correlations summed
// directly, scores from the host's own moment-sum and copula scores); the
// whole sweep on a shifted crop; the batched Gauss-Newton climb on a pair
// with a known pose; the cloud's random numbers against published values.
#include "search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine.h"
#include "gpu/gpu.h"
#include "gpu/native.h"
#include "moments.h"
#include "smi.h"
#include "support/device.h"
#include "support/host.h"

namespace {

using gpu::gpu::Buf;
using search::SU;

// ---- Geometry and grid -------------------------------------------------------------

TEST(SearchGeometry, LadderSizes) {
  const uint32_t cases[][2] = {{1, 32},    {32, 32},   {33, 48},   {49, 64},   {81, 96},   {97, 128},
                               {129, 160}, {200, 224}, {225, 256}, {257, 320}, {449, 512}, {512, 512},
                               {513, 528}, {530, 560}, {1000, 1008}};
  for (const auto& c : cases) EXPECT_EQ(search::ladderSize(c[0]), c[1]) << c[0];
}

TEST(SearchGeometry, LinearPartsAndSingularValues) {
  struct Case {
    double th, s, h, a;
  };
  const Case cases[] = {{0, 1, 0, 1}, {0.7, 1.3, 0, 1}, {-2.5, 0.6, 0.1, 1}, {1.9, 2.0, -0.3, 1.1}, {3.0, 0.5, 0, 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.th << " " << c.s << " " << c.h << " " << c.a);
    const search::Mat2 L = search::candLinear(c.s * std::cos(c.th), c.s * std::sin(c.th), c.h, c.a);
    // s R(th) [[a, a h], [0, 1/a]] written out.
    const double R[4] = {std::cos(c.th), -std::sin(c.th), std::sin(c.th), std::cos(c.th)};
    const double K[4] = {c.a, c.a * c.h, 0, 1 / c.a};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(L[2 * i + j], c.s * (R[2 * i] * K[j] + R[2 * i + 1] * K[2 + j]), 1e-12);
    // Singular values: the square roots of the eigenvalues of L^T L.
    const double p = L[0] * L[0] + L[2] * L[2], q = L[1] * L[1] + L[3] * L[3], r = L[0] * L[1] + L[2] * L[3];
    const double tr = p + q, det = p * q - r * r, disc = std::sqrt(tr * tr / 4 - det);
    const auto sv = search::sv2(L);
    EXPECT_NEAR(sv[0], std::sqrt(tr / 2 + disc), 1e-9);
    EXPECT_NEAR(sv[1], std::sqrt(std::max(tr / 2 - disc, 0.0)), 1e-9);
    EXPECT_NEAR(sv[0] * sv[1], c.s * c.s, 1e-9);  // |det L| = s^2
    // About a point: the point stays, other points move by L.
    const lie::Mat3 A = search::aboutC(L, 40.5, -7.25);
    const lie::Vec2 o = lie::mapPt(A, 40.5, -7.25), m = lie::mapPt(A, 43.5, -3.25);
    EXPECT_NEAR(o[0], 40.5, 1e-12);
    EXPECT_NEAR(o[1], -7.25, 1e-12);
    EXPECT_NEAR(m[0] - 40.5, L[0] * 3 + L[1] * 4, 1e-12);
    EXPECT_NEAR(m[1] + 7.25, L[2] * 3 + L[3] * 4, 1e-12);
  }
  // Rotation alone: both singular values are the scale.
  const auto sv = search::sv2(search::candLinear(1.2 * std::cos(2.0), 1.2 * std::sin(2.0), 0, 1));
  EXPECT_NEAR(sv[0], 1.2, 1e-12);
  EXPECT_NEAR(sv[1], 1.2, 1e-12);
}

TEST(SearchGeometry, Grids) {
  auto grid = [](search::GridOpts o) {
    auto g = search::sweepGrid(o);
    EXPECT_TRUE(g.ok());
    return *g;
  };
  auto deg = [](double r) { return r * 180 / M_PI; };
  // Defaults: 90 angles from -180 in 4-degree steps, wrapping; 20 scales.
  search::Grid g = grid({});
  ASSERT_EQ(g.thetas.size(), 90u);
  EXPECT_TRUE(g.wrap);
  EXPECT_NEAR(deg(g.thetas[0]), -180, 1e-12);
  EXPECT_NEAR(deg(g.thetas[89]), 176, 1e-12);
  ASSERT_EQ(g.sigmas.size(), 20u);
  EXPECT_NEAR(g.sigmas[0], 0.5, 1e-12);
  EXPECT_NEAR(g.sigmas[19], 2.0, 1e-12);
  EXPECT_NEAR(g.sigmas[1] / g.sigmas[0], g.sigmas[19] / g.sigmas[18], 1e-12);  // geometric
  EXPECT_EQ(g.size(), 1800u);

  // 170 to -170 covers 170 to 190 without wrapping.
  g = grid({.rot_lo = 170, .rot_hi = -170, .n_theta = 3});
  EXPECT_FALSE(g.wrap);
  ASSERT_EQ(g.thetas.size(), 3u);
  EXPECT_NEAR(deg(g.thetas[0]), 170, 1e-12);
  EXPECT_NEAR(deg(g.thetas[2]), 190, 1e-12);
  // One angle: the middle of a range, -180 on the full circle.
  EXPECT_NEAR(deg(grid({.rot_lo = -30, .rot_hi = 10, .n_theta = 1}).thetas[0]), -10, 1e-12);
  EXPECT_NEAR(deg(grid({.n_theta = 1}).thetas[0]), -180, 1e-12);
  // One scale: the geometric middle.
  EXPECT_NEAR(grid({.s_min = 0.5, .s_max = 2, .n_sigma = 1}).sigmas[0], 1.0, 1e-12);

  // Shear and stretch with their defaults: 9 candidates per (theta, sigma).
  g = grid({.shear_max = 0.1, .aniso_max = 0.1, .n_shear = 3, .n_aniso = 3});
  ASSERT_EQ(g.shears.size(), 3u);
  EXPECT_NEAR(g.shears[0], -0.1, 1e-15);
  EXPECT_EQ(g.shears[1], 0.0);
  EXPECT_NEAR(g.anisos[0], 1 / 1.1, 1e-12);
  EXPECT_NEAR(g.anisos[1], 1.0, 1e-15);
  EXPECT_NEAR(g.anisos[2], 1.1, 1e-12);
  // A zero bound gives one value whatever the count.
  g = grid({.shear_max = 0, .aniso_max = 0, .n_shear = 5, .n_aniso = 5});
  EXPECT_EQ(g.shears, std::vector<double>{0.0});
  EXPECT_EQ(g.anisos, std::vector<double>{1.0});
}

// The budget is the largest grid without shear and stretch on the largest
// canvas, 720 x 129 x 256^2 cells: every angle and scale count fits on every
// canvas, and shear and stretch counts fit as long as the cells do. Rows at
// the limit and one candidate or one shear past it.
TEST(SearchGeometry, GridSizeBudget) {
  const struct {
    uint32_t G, n_theta, n_sigma, n_shear, n_aniso;
    bool fits;
  } cases[] = {
      {256, 720, 129, 1, 1, true},   {256, 720, 129, 2, 1, false},  {256, 720, 130, 1, 1, false},
      {128, 720, 129, 4, 1, true},   {128, 720, 129, 5, 1, false},  {128, 720, 129, 2, 2, true},
      {128, 90, 20, 15, 15, false},  {64, 720, 129, 4, 4, true},    {64, 720, 129, 15, 1, true},
      {64, 720, 129, 15, 2, false},  {32, 720, 129, 8, 8, true},    {32, 720, 129, 15, 5, false},
      {32, 1, 5944321, 1, 1, false},  // a count beyond its clamp: only the size counts
      {32, 720, 129, 15, 15, false},  // the clamps' largest grid
  };
  for (const auto& c : cases) {
    search::Grid g;
    g.thetas.assign(c.n_theta, 0.0);
    g.sigmas.assign(c.n_sigma, 1.0);
    g.shears.assign(c.n_shear, 0.0);
    g.anisos.assign(c.n_aniso, 1.0);
    const Status st = search::checkGridSize(g, c.G);
    EXPECT_EQ(st.ok(), c.fits) << c.G << ": " << g.size();
    if (!c.fits) {
      EXPECT_EQ(st.error(), Error::BadSetting);
    }
  }
}

// A side's interleaved stack is bound whole: 32 bytes a pixel within one
// binding (128 MiB here, 2048 x 2048 pixels).
TEST(SearchGeometry, StackMustFitOneBinding) {
  gpu::api::Limits lim;
  lim.max_buffer = uint64_t{1} << 30;
  lim.max_storage_binding = uint64_t{128} << 20;
  EXPECT_TRUE(search::Sweep::stackFits(lim, 2048, 2048).ok());
  EXPECT_TRUE(search::Sweep::stackFits(lim, 4096, 1024).ok());
  EXPECT_EQ(search::Sweep::stackFits(lim, 2049, 2049).error(), Error::OutOfMemory);
  EXPECT_EQ(search::Sweep::stackFits(lim, 4097, 1024).error(), Error::OutOfMemory);
  lim.max_buffer = uint64_t{64} << 20;  // the smaller of the two limits counts
  EXPECT_EQ(search::Sweep::stackFits(lim, 2048, 2048).error(), Error::OutOfMemory);
}

TEST(SearchGeometry, SuppressionKeepsDistinctPeaksBestFirst) {
  search::Grid grid{std::vector<double>(10), std::vector<double>(6), {0}, {1}, true};
  auto peak = [](double score, uint32_t it, uint32_t is, int sx, int sy) {
    search::Peak p;
    p.score = score, p.it = it, p.is = is, p.sx = sx, p.sy = sy;
    return p;
  };
  const std::vector<search::Peak> peaks = {
      peak(5, 0, 0, -8, 0),  // next to #1 across the wrap but 10 cells away: kept
      peak(9, 9, 1, 2, 2),   // best; its neighbour across the wrap is suppressed below
      peak(8, 1, 2, 1, -1),  // 2 theta steps from #1 across the wrap, near in shift: dropped
      peak(7, 1, 2, 9, 0),   // far in shift: kept
      peak(7, 5, 0, 0, 0),   // far in theta: kept
      peak(6, 5, 3, 0, 0),   // 3 sigma steps from the last: kept
      peak(5, 6, 4, 3, 0),   // near #5 in every index and 3 cells away: dropped
  };
  auto kept = search::nms4(peaks, grid, 32);
  ASSERT_TRUE(kept.ok());
  std::vector<double> scores;
  for (const auto& p : *kept) scores.push_back(p.score);
  EXPECT_EQ(scores, (std::vector<double>{9, 7, 7, 6, 5}));
  EXPECT_EQ((*kept)[1].sx, 9);  // equal scores keep their order
  EXPECT_EQ((*kept)[4].it, 0u);
  // Without the wrap the first and the third are 8 steps apart.
  grid.wrap = false;
  EXPECT_EQ(search::nms4(peaks, grid, 32)->size(), 6u);
  EXPECT_EQ(search::nms4(peaks, grid, 2)->size(), 2u);
}

TEST(SearchGeometry, SimilarityOfAPoseRelativeToAnother) {
  const lie::Mat3 H0 = {1.1, 0.2, 5, -0.1, 0.9, -3, 1e-4, -2e-4, 1};
  auto ts = search::simOf(H0, H0, 20, 30);
  EXPECT_NEAR(ts[0], 0, 1e-12);
  EXPECT_NEAR(ts[1], 1, 1e-12);
  for (double phi : {0.3, -1.2, 2.9})
    for (double s : {0.7, 1.6}) {
      // S applied after H0, about any point: the same rotation and scale.
      double S[9];
      testsupport::similarity(phi * 180 / M_PI, s, 4, -6, 17, 9, S);
      lie::Mat3 Sm;
      std::copy(S, S + 9, Sm.begin());
      for (double x : {1.0, 25.0}) {
        ts = search::simOf(lie::mul3(Sm, H0), H0, x, 40 - x);
        EXPECT_NEAR(ts[0], phi, 1e-9);
        EXPECT_NEAR(ts[1], s, 1e-9);
      }
    }
}

// The first draws of seed 1, as the reference generator publishes them.
TEST(SearchGeometry, CloudRandomNumbers) {
  search::Mulberry32 r(1);
  EXPECT_DOUBLE_EQ(r.next(), 0.6270739405881613);
  EXPECT_DOUBLE_EQ(r.next(), 0.002735721180215478);
  EXPECT_DOUBLE_EQ(r.next(), 0.5274470399599522);
  EXPECT_DOUBLE_EQ(r.next(), 0.9810509674716741);
  search::Mulberry32 zero(0), one(1);
  EXPECT_EQ(zero.next(), one.next());
}

// ---- Kernels against CPU brute force -------------------------------------------------

constexpr uint32_t kN = 32;  // plane side

// The (moving, fixed) real planes whose correlation is moment plane k.
std::array<uint32_t, 2> planePair(uint32_t k) {
  if (k == 0) return {0, 0};
  if (k <= 4) return {k, 0};
  if (k <= 8) return {0, k - 4};
  if (k <= 24) return {1 + (k - 9) / 4, 1 + (k - 9) % 4};
  if (k <= 34) return {k - 20, 0};
  return {0, k - 30};
}

// A 5-plane stack [w, w f1..w f4] of w x h pixels: positive weights, and
// features that are the powers of one score per pixel (so that the copula
// scores are defined).
std::vector<float> randomStack(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> z(0, 1);
  std::uniform_real_distribution<float> wt(0.3f, 1.0f);
  const size_t n = size_t{w} * h;
  std::vector<float> s(5 * n);
  for (size_t i = 0; i < n; ++i) {
    const float a = wt(rng), v = z(rng);
    s[i] = a;
    for (int p = 1; p <= 4; ++p) s[p * n + i] = a * std::pow(v, float(p));
  }
  return s;
}

class SweepKernels : public testsupport::FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    smi_.init(g_, plans_);
    sw_.init(g_, smi_);
  }
  void TearDown() override {
    sw_.deinit();
    smi_.deinit();
    plans_.deinit(g_);
    FrontEndTest::TearDown();
  }

  Buf upload(const std::vector<float>& v) {
    Buf b = g_.storage(v.size() * 4);
    g_.writeSlice(b.id, v.data(), v.size());
    return b;
  }
  std::vector<float> read(const Buf& b, size_t floats) {
    std::vector<float> v(floats);
    g_.read(b.id, 0, v.data(), floats * 4);
    EXPECT_TRUE(g_.wait().ok());
    return v;
  }

  // The real planes that pack_sweep writes for plane point (x, y) of record
  // `rec` under the uniform u, in f64 from the plane-major stack.
  static std::vector<double> packRef(const std::vector<float>& stack, const float* rec, const SU& u) {
    const uint32_t w = u.src_w, h = u.src_h;
    const size_t n = size_t{w} * h, nm = size_t{u.nx} * u.ny;
    std::vector<double> out(u.n_real * nm, 0.0);
    for (uint32_t y = 0; y < u.ny; ++y)
      for (uint32_t x = 0; x < u.nx; ++x) {
        const uint32_t cx = uint32_t(rec[10]) + x, cy = uint32_t(rec[11]) + y;
        if (x >= u.win_x || y >= u.win_y || cx >= u.grid || cy >= u.grid) continue;
        const int k = std::max(int(rec[9]), 1);
        double acc[5] = {};
        for (int ty = 0; ty < k; ++ty)
          for (int tx = 0; tx < k; ++tx) {
            const double px = u.ox + (cx + (tx + 0.5) / k) * u.cell, py = u.oy + (cy + (ty + 0.5) / k) * u.cell;
            const double qz = rec[6] * px + rec[7] * py + rec[8];
            if (std::fabs(qz) < 1e-8) continue;
            const double su = (rec[0] * px + rec[1] * py + rec[2]) / qz - 1;
            const double sv = (rec[3] * px + rec[4] * py + rec[5]) / qz - 1;
            const double i = std::floor(su), j = std::floor(sv);
            if (i < 0 || j < 0 || i + 1 >= w || j + 1 >= h) continue;  // last row or column: nothing
            const double fu = su - i, fv = sv - j;
            const size_t p = size_t(j) * w + size_t(i);
            for (int c = 0; c < 5; ++c) {
              const float* s = &stack[c * n];
              acc[c] += (1 - fu) * (1 - fv) * s[p] + fu * (1 - fv) * s[p + 1] + (1 - fu) * fv * s[p + w] +
                        fu * fv * s[p + w + 1];
            }
          }
        for (double& a : acc) a /= k * k;
        const size_t t = size_t{y} * u.nx + x;
        for (uint32_t r = 0; r < u.n_real; ++r) {
          double v = 0;
          if (r < 5) {
            v = acc[r];
          } else if (acc[0] > 1e-6) {
            static const int kPairs[10][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1},
                                              {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}};
            v = acc[1 + kPairs[r - 5][0]] * acc[1 + kPairs[r - 5][1]] / acc[0];
          }
          out[r * nm + t] = v;
        }
      }
    return out;
  }

  gpu::gpu::Gpu& g_ = g;
  fft::PlanCache plans_;
  smi::Smi smi_;
  search::Sweep sw_;
};

TEST_F(SweepKernels, InterleaveAndPack) {
  const uint32_t w = 24, h = 20;
  const std::vector<float> stack = randomStack(w, h, 3);
  Buf sb = upload(stack);
  sw_.setImage(0, sb, w, h);
  const std::vector<float> il = read(sw_.il[0], size_t{w} * h * 8);
  for (size_t i = 0; i < size_t{w} * h; ++i)
    for (int k = 0; k < 8; ++k) ASSERT_EQ(il[8 * i + k], k < 5 ? stack[k * w * h + i] : 0.0f) << i << " " << k;

  // A rotated and scaled candidate (its inverse pose maps canvas pixels into
  // the moving image), 3 x 3 taps, window from cell (1, 2); 15 real planes.
  double S[9], Si[9];
  testsupport::similarity(20, 0.9, 1.5, -2, 12.5, 10.5, S);
  testsupport::inv3(S, Si);
  float rec[12];
  for (int k = 0; k < 9; ++k) rec[k] = float(Si[k]);
  rec[9] = 3, rec[10] = 1, rec[11] = 2;
  Buf pr = upload(std::vector<float>(rec, rec + 12));
  const SU u{.nx = kN, .win_x = 14, .n_real = 15, .n_cplx = 8, .src_w = w, .src_h = h, .ox = -3.25f, .oy = -1.5f,
             .cell = 1.75f, .ny = kN, .win_y = 13, .grid = 15};
  Buf out = g_.storage(8 * size_t{kN} * kN * 8);
  sw_.k.run("pack_sweep", {kN / 8, kN / 8}, u, {pr.at(3), out.at(4), sw_.il[0].at(5)});
  const std::vector<float> got = read(out, 8 * size_t{kN} * kN * 2);
  const std::vector<double> want = packRef(stack, rec, u);
  const size_t nm = size_t{kN} * kN;
  size_t nonzero = 0;
  for (uint32_t r = 0; r < 16; ++r)
    for (size_t t = 0; t < nm; ++t) {
      const double v = r < 15 ? want[r * nm + t] : 0.0;
      nonzero += v != 0;
      ASSERT_NEAR(got[2 * ((r / 2) * nm + t) + (r & 1)], v, 1e-4 * (1 + std::fabs(v))) << "plane " << r << " at " << t;
    }
  EXPECT_GT(nonzero, 1000u);
  for (Buf* b : {&sb, &pr, &out}) g_.release(*b);
}

// The score map of one candidate against the fixed planes, through the FFTs,
// the cross-spectra and the per-lag scores, against circular correlations
// summed directly and scored on the host, in every mode.
TEST_F(SweepKernels, ScoreMapMatchesDirectCorrelation) {
  const uint32_t wm = 22, hm = 18, wf = 20, hf = 20;
  const std::vector<float> ma = randomStack(wm, hm, 5), fb = randomStack(wf, hf, 6);
  Buf sa = upload(ma), sb = upload(fb);
  sw_.setImage(0, sa, wm, hm);
  sw_.setImage(1, sb, wf, hf);
  const uint32_t fw = 14, fh = 12, fx0 = 2, fy0 = 3;
  // The candidate: a small rotation of the moving image onto the canvas.
  double S[9], Si[9];
  testsupport::similarity(-12, 1.05, 0.5, 1, 11.5, 9.5, S);
  testsupport::inv3(S, Si);
  float rec[12];
  for (int k = 0; k < 9; ++k) rec[k] = float(Si[k]);
  rec[9] = 2, rec[10] = 1, rec[11] = 0;
  const float frec[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, float(fx0), float(fy0)};
  Buf pr = upload(std::vector<float>(rec, rec + 12)), pf = upload(std::vector<float>(frec, frec + 12));
  auto plan_r = smi_.fft2(kN, kN);
  ASSERT_TRUE(plan_r.ok());
  const fft::BatchFft& f = **plan_r;
  const size_t nm = size_t{kN} * kN;

  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    const smi::CorrPlan& plan = smi_.plans[mode & 1];
    const uint32_t nc = (plan.n_real + 1) / 2;
    SU base{.nx = kN, .n_real = plan.n_real, .n_cplx = nc, .n_out = plan.n_out, .ox = 0.5f, .oy = 0.5f,
            .cell = 1.0f, .mode = mode, .n_corr = plan.n_corr, .ny = kN, .fx0 = fx0, .fy0 = fy0, .grid = 24};
    SU uf = base, um = base;
    uf.win_x = fw, uf.win_y = fh, uf.src_w = wf, uf.src_h = hf;
    um.win_x = kN - fw + 1, um.win_y = kN - fh + 1, um.src_w = wm, um.src_h = hm, um.min_n = 30;
    Buf spec_b = g_.storage(nc * nm * 8), spec_a = g_.storage(nc * nm * 8), work = g_.storage(plan.n_out * nm * 8),
        ns = g_.storage(nm * 4);
    sw_.k.run("pack_sweep", {kN / 8, kN / 8}, uf, {pf.at(3), spec_b.at(4), sw_.il[1].at(5)});
    sw_.k.run("pack_sweep", {kN / 8, kN / 8}, um, {pr.at(3), spec_a.at(4), sw_.il[0].at(5)});
    const std::vector<float> pb = read(spec_b, nc * nm * 2), pa = read(spec_a, nc * nm * 2);
    f.run(g_, spec_b, false, nc);
    f.run(g_, spec_a, false, nc);
    sw_.k.run("cmul_sweep", gpu::gpu::Dims::cover(nm), um, {spec_a.at(1), spec_b.at(2), smi_.pairs[mode & 1].at(3), work.at(4)});
    f.run(g_, work, true, plan.n_out);
    sw_.k.run("combine_sweep", gpu::gpu::Dims::cover(nm), um, {work.at(1), pr.at(3), ns.at(4)});
    const std::vector<float> got = read(ns, nm);

    // Real plane r of a side from its packed complex planes.
    auto real = [&](const std::vector<float>& packed, uint32_t r, size_t t) {
      return double(packed[2 * ((r / 2) * nm + t) + (r & 1)]);
    };
    // Moment sums of every lag: lag t pairs moving plane point x + t with
    // fixed plane point x.
    std::vector<moments::Sums> sums(nm);
    for (uint32_t k = 0; k < plan.n_corr; ++k) {
      const auto [ra, rb] = planePair(k);
      for (uint32_t ly = 0; ly < kN; ++ly)
        for (uint32_t lx = 0; lx < kN; ++lx) {
          double acc = 0;
          for (uint32_t y = 0; y < kN; ++y)
            for (uint32_t x = 0; x < kN; ++x)
              acc += real(pa, ra, ((y + ly) % kN) * kN + (x + lx) % kN) * real(pb, rb, size_t{y} * kN + x);
          sums[size_t{ly} * kN + lx][k] = acc;
        }
    }
    const double n0 = sums[size_t{(fy0 - 0 + kN) % kN} * kN + (fx0 - 1 + kN) % kN][0];  // the candidate's zero lag
    const double floor_n = std::max(30.0, 0.08 * n0);
    std::vector<double> want(nm, 0.0);
    double top = 0;
    for (size_t t = 0; t < nm; ++t) {
      const moments::Sums& s = sums[t];
      const double n = s[0];
      if (n < floor_n) continue;
      if (mode == 0) {
        double phi = 0;
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) {
            const double c = std::clamp(s[9 + 4 * i + j] / n - s[1 + i] / n * s[5 + j] / n, -1.0, 1.0);
            phi += c * c;
          }
        want[t] = n * phi;
      } else if (mode == 1) {
        want[t] = moments::scoreFromMoments(s, true, 1e-4).score;
      } else {
        want[t] = moments::copulaScore(s, mode == 2 ? moments::Family::e4 : moments::Family::lmax);
      }
      top = std::max(top, std::fabs(want[t]));
    }
    ASSERT_GT(top, 0);
    size_t scored = 0;
    for (size_t t = 0; t < nm; ++t) {
      const double n = sums[t][0];
      if (std::fabs(n - floor_n) < 0.01 * floor_n) continue;  // rounding may put it on either side
      scored += want[t] != 0;
      EXPECT_NEAR(got[t], want[t], 2e-3 * top) << "lag " << t % kN << "," << t / kN << " n " << n;
    }
    EXPECT_GT(scored, nm / 4);
    for (Buf* b : {&spec_b, &spec_a, &work, &ns}) g_.release(*b);
  }
  for (Buf* b : {&sa, &sb, &pr, &pf}) g_.release(*b);
}

// The peak list of two candidates' maps: the best 3 x 3 local maximum of
// each invocation's lag set (l, l + 256, ...), sorted, four kept; an empty
// map gives four empty slots.
TEST_F(SweepKernels, PeakListMatchesBruteForce) {
  const size_t nm = size_t{kN} * kN;
  std::vector<float> maps(2 * nm, 0.0f);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> v(0.0f, 1.0f);
  for (size_t t = 0; t < nm; ++t) maps[t] = v(rng);
  maps[5] = maps[5 + 256] = 3.0f;  // equal maxima in one lag set: the first is kept
  maps[3 * kN + 7] = maps[3 * kN + 8] = 2.5f;  // equal neighbours do not disqualify
  maps[31 * kN + 31] = 2.8f;                   // a maximum across the wrap
  for (uint32_t a : {0u, 1u, 30u})
    for (uint32_t b : {0u, 30u}) maps[b * kN + a] = std::min(maps[b * kN + a], 1.0f);
  Buf ns = upload(maps), out = g_.storage(2 * 4 * 8);
  const SU u{.nx = kN, .n_peak = 4, .ny = kN};
  sw_.k.run("peaks_sweep", {2}, u, {ns.at(1), out.at(4)});
  const std::vector<float> got = read(out, 2 * 4 * 2);

  // Brute force: each lag set's best strict-or-equal local maximum above 0.
  std::vector<std::pair<float, uint32_t>> best(256, {0.0f, 0xFFFFFFFF});
  for (uint32_t t = 0; t < nm; ++t) {
    const float x = maps[t];
    bool peak = x > best[t % 256].first;
    for (int dy = -1; dy <= 1 && peak; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const uint32_t yy = (t / kN + kN + dy) % kN, xx = (t % kN + kN + dx) % kN;
        if (maps[yy * kN + xx] > x) peak = false;
      }
    if (peak) best[t % 256] = {x, t};
  }
  std::stable_sort(best.begin(), best.end(), [](auto a, auto b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  for (int p = 0; p < 4; ++p) {
    uint32_t idx;
    std::memcpy(&idx, &got[2 * p + 1], 4);
    EXPECT_EQ(got[2 * p], best[p].first) << p;
    EXPECT_EQ(idx, best[p].second) << p;
  }
  EXPECT_EQ(best[0].second, 5u);
  for (int p = 4; p < 8; ++p) {
    uint32_t idx;
    std::memcpy(&idx, &got[2 * p + 1], 4);
    EXPECT_EQ(got[2 * p], 0.0f);
    EXPECT_EQ(idx, 0xFFFFFFFFu);
  }
  g_.release(ns);
  g_.release(out);
}

// The whole sweep of a crop against a shifted crop of one texture: the best
// peak is the upright unit-scale candidate at the true shift; about the
// true pose its peak lies at the zero lag and its pose is the base pose
// itself; split into uploads of 4 candidates it finds the same peaks.
TEST_F(SweepKernels, SweepFindsTheShiftOfACrop) {
  const testsupport::Image t = testsupport::texture(64, 64, 4);
  const testsupport::Image mi = testsupport::crop(t, 10, 6, 40, 36), fi = testsupport::crop(t, 4, 4, 48, 44);
  smi::Features fa, fb;
  for (auto [img, f] : {std::pair{&mi, &fa}, std::pair{&fi, &fb}}) {
    Buf gray = upload(img->px);
    smi_.prepare(gray, img->w, img->h, *f, false);
    g_.release(gray);
  }
  sw_.setImage(0, fa.stack, 40, 36);
  sw_.setImage(1, fb.stack, 48, 44);
  auto grid = search::sweepGrid({.rot_lo = -10, .rot_hi = 10, .s_min = 0.9, .s_max = 1.0 / 0.9, .n_theta = 3,
                                 .n_sigma = 3});
  ASSERT_TRUE(grid.ok());
  const lie::Mat3 truth = {1, 0, 6, 0, 1, 2, 0, 0, 1};
  search::SweepOpts o{.H0 = {1, 0, 4, 0, 1, 4, 0, 0, 1}, .grid = &*grid, .min_overlap = 0.05, .G = 32, .mode = 1};
  auto out = sw_.sweep(o);
  sw_.release();
  ASSERT_TRUE(out.ok()) << errorName(out.error());
  EXPECT_EQ(out->nc, 9u);
  ASSERT_FALSE(out->peaks.empty());
  auto top = std::max_element(out->peaks.begin(), out->peaks.end(),
                              [](const auto& a, const auto& b) { return a.score < b.score; });
  EXPECT_EQ(top->it, 1u);
  EXPECT_EQ(top->is, 1u);
  EXPECT_EQ(out->best[top->cand], float(top->score));
  double T[9];
  std::copy(truth.begin(), truth.end(), T);
  EXPECT_LT(testsupport::cornerError(top->H.data(), T, 40, 36), out->cell);

  o.H0 = truth;
  auto at = sw_.sweep(o);
  sw_.release();
  ASSERT_TRUE(at.ok());
  top = std::max_element(at->peaks.begin(), at->peaks.end(),
                         [](const auto& a, const auto& b) { return a.score < b.score; });
  EXPECT_EQ(top->sx, 0);
  EXPECT_EQ(top->sy, 0);
  EXPECT_EQ(top->H, truth);

  o.chunk = 4;
  auto split = sw_.sweep(o);
  sw_.release();
  ASSERT_TRUE(split.ok());
  ASSERT_EQ(split->peaks.size(), at->peaks.size());
  for (size_t i = 0; i < at->peaks.size(); ++i) {
    EXPECT_EQ(split->peaks[i].score, at->peaks[i].score);
    EXPECT_EQ(split->peaks[i].H, at->peaks[i].H);
  }
  EXPECT_EQ(split->best, at->best);
  fa.deinit(g_);
  fb.deinit(g_);
}

// ---- The batched Gauss-Newton climb on an engine's pair --------------------------------

class GnBatch : public testsupport::EngineSuite {
 protected:
  static void SetUpTestSuite() {
    EngineSuite::SetUpTestSuite();
    if (e_ == nullptr) return;
    // The moving image shows the fixed one's texture under a known pose.
    const testsupport::Image big = testsupport::texture(160, 160, 2);
    testsupport::similarity(8, 1.1, 2, -1, 80.5, 80.5, truth_);
    double T[9] = {1, 0, 48, 0, 1, 48, 0, 0, 1}, Hb[9];  // moving 64 x 64 about the big centre
    testsupport::mul3(truth_, T, Hb);
    const testsupport::Image mov = testsupport::warpToMoving(big, Hb, 64, 64);
    const testsupport::Image fix = testsupport::crop(big, 24, 24, 112, 112);
    const double S[9] = {1, 0, -24, 0, 1, -24, 0, 0, 1};
    testsupport::mul3(S, Hb, truth_);
    ASSERT_TRUE(e_->setImage(0, mov.px.data(), mov.px.size(), 64, 64).ok());
    ASSERT_TRUE(e_->setImage(1, fix.px.data(), fix.px.size(), 112, 112).ok());
    ASSERT_TRUE(e_->needImages().ok());
  }
  static inline double truth_[9];
};

TEST_F(GnBatch, ClimbsTowardTheTruthInFewWaits) {
  std::vector<lie::Mat3> starts;
  for (auto [k, t] : {std::pair{0, 2.5}, {1, -2.0}, {2, 0.04}, {3, 0.03}, {0, -1.5}, {2, -0.05}}) {
    double P[9];
    testsupport::stepPose(truth_, k, t / (k < 2 ? 56.0 : 1.0), true, 112, 112, P);
    lie::Mat3 m;
    std::copy(P, P + 9, m.begin());
    starts.push_back(m);
  }
  std::vector<double> start_scores(starts.size());
  ASSERT_TRUE(e_->pr.scorePoses(starts, std::nullopt, start_scores).ok());
  const double amps[] = {0.08, 0.04, 0.02, 0.01};
  const uint32_t iters = 5;
  e_->g.countsTake();
  auto out = search::gnBatch(e_->pr, starts, iters, lie::Group::homography, 112, 112, amps, &e_->cancel);
  ASSERT_TRUE(out.ok()) << errorName(out.error());
  EXPECT_LE(e_->g.countsTake().waits, 2 * iters);  // one gradient and one score batch per step, whatever n
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    const double before = testsupport::cornerError(starts[i].data(), truth_, 64, 64);
    const double after = testsupport::cornerError((*out)[i].H.data(), truth_, 64, 64);
    EXPECT_GE((*out)[i].score, start_scores[i] * (1 - 1e-5));
    EXPECT_LT(after, 0.5 * before);
    double check = 0;
    ASSERT_TRUE(e_->pr.scorePoses(std::span(&(*out)[i].H, 1), std::nullopt, std::span(&check, 1)).ok());
    EXPECT_NEAR((*out)[i].score, check, 1e-6 * check);  // the score reported is the pose's
  }

  // A stop raised before the first step: the start poses, unscored, no GPU work.
  std::atomic<bool> stop{true};
  e_->g.countsTake();
  auto none = search::gnBatch(e_->pr, starts, iters, lie::Group::homography, 112, 112, amps, &stop);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(e_->g.countsTake().waits, 0u);
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ((*none)[i].H, starts[i]);
    EXPECT_EQ((*none)[i].score, -INFINITY);
  }
}

}  // namespace
