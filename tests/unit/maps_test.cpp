// Correlation score maps: the grid rules of shift and roto-scale maps; the
// canvas stacks against a CPU warp and the peak search against a CPU scan;
// and the shift map of a small pair checked cell by cell against the moment
// sums summed directly on the host from the pair's score features, each
// mode's score taken from the host's own moment-sum and copula scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/native.h"
#include "moments.h"
#include "smi.h"
#include "support/host.h"
#include "tarvik.h"

namespace {

using testsupport::Handle;
using testsupport::takeError;

constexpr uint64_t kMiB = 1024 * 1024;

// ---- Grid rules -------------------------------------------------------------------

TEST(MapGrid, ShiftGrids) {
  struct Case {
    uint32_t W, H, side;
    smi::Grid want;
  };
  const Case cases[] = {
      // Automatic: 4-pixel cells on 512 x 512; 1-pixel cells on 512 x 256.
      {1000, 700, 0, {512, 512, 250, 175}},
      {200, 100, 0, {512, 256, 200, 100}},
      // Small canvases keep the 128 floor; 256 cells exactly need no blocks.
      {24, 20, 0, {128, 128, 24, 20}},
      {256, 64, 0, {512, 128, 256, 64}},
      {257, 64, 0, {512, 128, 129, 32}},
      // Capped: zero-padded linear correlation within the side limit.
      {128, 96, 1024, {256, 192, 128, 96}},
      {24, 20, 1024, {48, 39, 24, 20}},
  };
  for (const Case& c : cases) {
    const smi::Grid g = smi::shiftGrid(c.W, c.H, c.side);
    EXPECT_EQ(g.nx, c.want.nx) << c.W << "x" << c.H << " side " << c.side;
    EXPECT_EQ(g.ny, c.want.ny) << c.W << "x" << c.H << " side " << c.side;
    EXPECT_EQ(g.cw, c.want.cw) << c.W << "x" << c.H << " side " << c.side;
    EXPECT_EQ(g.ch, c.want.ch) << c.W << "x" << c.H << " side " << c.side;
  }
  // Capped grids never exceed the side and keep every lag linear.
  for (uint32_t side : {64u, 100u, 512u, 1024u})
    for (uint32_t W : {8u, 300u, 1000u, 4000u}) {
      const smi::Grid g = smi::shiftGrid(W, 700, side);
      EXPECT_LE(std::max(g.nx, g.ny), side);
      EXPECT_GE(g.nx, 2 * g.cw - 1);
      EXPECT_GE(g.ny, 2 * g.ch - 1);
    }
}

TEST(MapGrid, CapSides) {
  struct Case {
    uint32_t cap, hw;
    uint64_t binding;
    uint32_t n_corr, want;
  };
  const Case cases[] = {
      {1024, 2048, 128 * kMiB, 45, 512},   // 45*4*1024^2 bytes do not fit
      {1024, 2048, 128 * kMiB, 25, 1024},  // 25*4*1024^2 do
      {4096, 2048, 1024 * kMiB, 25, 2048}, // the device's FFT length bounds the cap
      {1000, 2048, 1024 * kMiB, 45, 1000}, // 1000 = 2^3 5^3 is smooth
      {1021, 2048, 1024 * kMiB, 45, 1014}, // the largest smooth length below
      {5, 2048, 128 * kMiB, 45, 32},       // never below 32
      {1024, 2048, 1 * kMiB, 45, 64},      // halving stops at 64
  };
  for (const Case& c : cases)
    EXPECT_EQ(smi::capSide(c.cap, c.hw, c.binding, c.n_corr), c.want) << c.cap << " " << c.binding;
}

TEST(MapGrid, MinCounts) {
  EXPECT_EQ(smi::minCount(0.25, 100, 80), 2000u);
  EXPECT_EQ(smi::minCount(0, 100, 80), 12u);
  EXPECT_EQ(smi::minCount(0.001, 10, 10), 12u);
  EXPECT_EQ(smi::minCount(NAN, 100, 80), 12u);
  EXPECT_EQ(smi::minCount(INFINITY, 100, 80), 4294967295u);
}

TEST(MapGrid, RotoScaleGeometry) {
  const lie::Frame big{0, 0, 1000, 800};
  // About the centre (500.5, 400.5): the farthest corner is 639.6 away, the
  // circumference 4019 pixels.
  smi::RsGeometry g = smi::rsGeometry(big, 499.5, 399.5, std::nullopt, std::nullopt, 0);
  EXPECT_NEAR(g.r1, std::hypot(499.5, 399.5), 1e-9);  // 639.6
  EXPECT_EQ(g.n, 512u);
  EXPECT_EQ(g.n_lam, 256u);
  EXPECT_EQ(g.r0, 8.0);  // r1/16 clamped to [2, 8]
  EXPECT_NEAR(g.lp.dlam, std::log(g.r1 / 8.0) / 256, 1e-12);
  EXPECT_NEAR(g.lp.dth, 2 * M_PI / 512, 1e-15);
  // Capped: the smallest smooth length covering the circumference, within
  // the side limit.
  EXPECT_EQ(smi::rsGeometry(big, 499.5, 399.5, std::nullopt, std::nullopt, 4096).n, 4032u);
  EXPECT_EQ(smi::rsGeometry(big, 499.5, 399.5, std::nullopt, std::nullopt, 1000).n, 1000u);

  const lie::Frame small{0, 0, 64, 64};
  EXPECT_EQ(smi::rsGeometry(small, 10, 10, std::nullopt, 20.0, 0).r0, 2.0);
  g = smi::rsGeometry(small, 10, 10, std::nullopt, 1.0, 0);  // r1 below 2
  EXPECT_EQ(g.r1, 2.0);
  EXPECT_EQ(g.r0, 0.25);
  EXPECT_EQ(g.n, 128u);  // the automatic floor
  EXPECT_EQ(smi::rsGeometry(small, 10, 10, 50.0, 100.0, 0).r0, 12.5);
  // A small cap gives n_lam 16.
  g = smi::rsGeometry(small, 10, 10, std::nullopt, std::nullopt, 32);
  EXPECT_EQ(g.n, 32u);
  EXPECT_EQ(g.n_lam, 16u);
}

// ---- Kernels on their own: canvas stacks and the peak search ----------------------------

class MapKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = gpu::native::Device::init(TVK_LIB_DIR);
    ASSERT_TRUE(d.ok()) << errorName(d.error());
    dev_.reset(d->release());
    ASSERT_TRUE(g_.init(*dev_).ok());
    s_.init(g_, plans_);
  }
  void TearDown() override {
    s_.deinit();
    if (dev_) {
      plans_.deinit(g_);
      g_.submit();
      g_.deinit();
    }
  }

  std::vector<float> read(const gpu::gpu::Buf& b, size_t floats) {
    std::vector<float> v(floats);
    g_.read(b.id, 0, v.data(), floats * 4);
    EXPECT_TRUE(g_.wait().ok());
    return v;
  }

  std::unique_ptr<gpu::native::Device> dev_;
  gpu::gpu::Gpu g_;
  fft::PlanCache plans_;
  smi::Smi s_;
};

// The moving stack warped onto the canvas of a rotated, scaled and shifted
// pose, and the fixed stack pasted at the canvas origin, against a CPU warp
// of the stacks read back.
TEST_F(MapKernels, CanvasStacksFollowThePose) {
  const testsupport::Image mi = testsupport::texture(40, 30, 1), fi = testsupport::texture(36, 28, 2);
  smi::Features fa, fb;
  for (auto [img, f] : {std::pair{&mi, &fa}, std::pair{&fi, &fb}}) {
    gpu::gpu::Buf gray = g_.storage(img->px.size() * 4);
    g_.write(gray.id, img->px.data(), img->px.size() * 4);
    s_.prepare(gray, img->w, img->h, *f, false);
    g_.release(gray);
  }
  double H[9];
  testsupport::similarity(20, 1.3, -9, 6, 18.5, 14.5, H);
  lie::Mat3 pose;
  std::copy(H, H + 9, pose.begin());
  auto fr = s_.poseStacks(fa, fb, pose, false);
  ASSERT_TRUE(fr.ok());
  EXPECT_EQ(fr->ox, lie::regFrame(pose, 40, 30, 36, 28).ox);
  ASSERT_LT(fr->ox, 0);  // the moving image sticks out on the left
  const size_t nc = size_t{fr->w} * fr->h;
  const std::vector<float> a = read(fa.stack, 5 * 40 * 30), b = read(fb.stack, 5 * 36 * 28);
  const std::vector<float> ca = read(s_.cstack, 5 * nc), cb = read(s_.cstack_b, 5 * nc);

  const lie::Mat3 Hi = lie::inv3(lie::canvasH(pose, *fr));
  double worst = 0;
  size_t inside = 0;
  for (uint32_t y = 0; y < fr->h; ++y)
    for (uint32_t x = 0; x < fr->w; ++x) {
      const size_t t = size_t{y} * fr->w + x;
      const lie::Vec2 q = lie::mapPt(Hi, x + 1.0, y + 1.0);
      const double sx = q[0] - 1, sy = q[1] - 1;
      // Points within rounding of the moving image's edge may fall either way.
      if (std::fabs(sx) < 1e-3 || std::fabs(sy) < 1e-3 || std::fabs(sx - 39) < 1e-3 || std::fabs(sy - 29) < 1e-3)
        continue;
      const bool in = sx > 0 && sy > 0 && sx < 39 && sy < 29;
      inside += in;
      for (int p = 0; p < 5; ++p) {
        double want = 0;
        if (in) {
          const int x0 = int(sx), y0 = int(sy);
          const double ax = sx - x0, ay = sy - y0;
          auto at = [&](int u, int v) { return double(a[p * 1200 + std::min(v, 29) * 40 + std::min(u, 39)]); };
          want = (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
                 (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
        }
        worst = std::max(worst, std::fabs(ca[p * nc + t] - want));
        // Fixed pixel (x + ox, y + oy), zero outside the fixed image.
        const int fx = int(x) + fr->ox, fy = int(y) + fr->oy;
        const bool fin = fx >= 0 && fy >= 0 && fx < 36 && fy < 28;
        EXPECT_EQ(cb[p * nc + t], fin ? b[p * 1008 + fy * 36 + fx] : 0.0f) << x << "," << y;
      }
    }
  EXPECT_GT(inside, 1000u);
  EXPECT_LT(worst, 2e-4);
  fa.deinit(g_);
  fb.deinit(g_);
}

// The peak: the largest value, ties to the lowest index, NaN never; none
// (index 0xFFFFFFFF, value -3.4e38) when every value is NaN or below
// -3.4e38. The third slot is the value at index 0.
TEST_F(MapKernels, PeakSearchSkipsNaNAndBreaksTiesLow) {
  const uint32_t nx = 300, ny = 70;  // more cells than one pass of the 64 x 256 invocations
  const size_t cells = size_t{nx} * ny;
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, float>> set;  // over a background
    float background;
    uint32_t index;
    float peak;
  };
  const Case cases[] = {
      {"largest", {{12345, 5.0f}, {20999, 4.0f}}, 1.0f, 12345, 5.0f},
      {"tie", {{16400, 7.0f}, {30, 7.0f}, {20000, 7.0f}}, 0.0f, 30, 7.0f},
      {"nan around", {{0, nan}, {17000, -2.0f}, {5, nan}}, nan, 17000, -2.0f},
      {"last cell", {{cells - 1, 3.0f}}, -1.0f, uint32_t(cells - 1), 3.0f},
      {"all nan", {}, nan, 0xFFFFFFFFu, -3.4e38f},
      {"all -inf", {}, -INFINITY, 0xFFFFFFFFu, -3.4e38f},
  };
  gpu::gpu::Buf map = g_.storage(cells * 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v(cells, c.background);
    for (auto [i, x] : c.set) v[i] = x;
    g_.write(map.id, v.data(), cells * 4);
    s_.argmax(map, nx, ny);
    const std::vector<float> res = read(s_.res, 4);
    uint32_t index = 0;
    std::memcpy(&index, &res[1], 4);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(res[0], c.peak);
    if (std::isnan(v[0]))
      EXPECT_TRUE(std::isnan(res[2]));
    else
      EXPECT_EQ(res[2], v[0]);
  }
  g_.release(map);
}

// ---- The shift map against moment sums summed on the host ----------------------------

constexpr uint32_t kW = 24, kH = 20;

// The 45 moment sums of lag (tx, ty) of the identity pose: moving pixel
// x + t paired with fixed pixel x wherever both lie inside.
moments::Sums lagSums(const std::vector<float>& fa, const std::vector<float>& fb, int tx, int ty) {
  moments::Sums s{};
  const size_t plane = size_t{kW} * kH;
  for (int y = 0; y < int(kH); ++y)
    for (int x = 0; x < int(kW); ++x) {
      const int mx = x + tx, my = y + ty;
      if (mx < 0 || my < 0 || mx >= int(kW) || my >= int(kH)) continue;
      double a[4], b[4];
      for (int p = 0; p < 4; ++p) {
        a[p] = fa[p * plane + size_t(my) * kW + mx];
        b[p] = fb[p * plane + size_t(y) * kW + x];
      }
      s[0] += 1;
      for (int i = 0; i < 4; ++i) {
        s[1 + i] += a[i];
        s[5 + i] += b[i];
        for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] += a[i] * b[j];
      }
      int k = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j, ++k) {
          s[25 + k] += a[i] * a[j];
          s[35 + k] += b[i] * b[j];
        }
    }
  return s;
}

// The global SMI score of a map cell: each cross-covariance clamped to [-1, 1].
double globalCell(const moments::Sums& s) {
  const double n = s[0];
  double phi = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double c = std::clamp(s[9 + 4 * i + j] / n - (s[1 + i] / n) * (s[5 + j] / n), -1.0, 1.0);
      phi += c * c;
    }
  return n * phi;
}

enum class Mode { global, exact, calibrated, e4, lmax };

TEST(ShiftMapReference, EveryModeMatchesHostSums) {
  Handle e;
  ASSERT_NE(e.e, nullptr);
  const testsupport::Image t = testsupport::texture(40, 40, 7);
  // The moving crop shows the fixed one's content moved by (+2, -1).
  testsupport::setPair(e, testsupport::crop(t, 5, 3, kW, kH), testsupport::crop(t, 7, 2, kW, kH));

  const int lags[][2] = {{0, 0},   {1, 0},   {0, 1},  {-1, -1}, {2, -1},  {-3, 2},  {4, -3},
                         {5, 5},   {-6, 0},  {0, -7}, {8, 3},   {-9, -4}, {10, -6}, {-12, 5},
                         {14, 8},  {-16, -10}, {18, 12}, {20, 15}, {-22, -17}, {23, 0}};
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const size_t plane = size_t{kW} * kH;

  for (Mode mode : {Mode::global, Mode::exact, Mode::calibrated, Mode::e4, Mode::lmax}) {
    const char* metric = mode == Mode::e4 ? "e4" : mode == Mode::lmax ? "lmax" : "smi";
    testsupport::configure(e, std::string("{\"metric\":\"") + metric + "\"}");
    const uint32_t flags = mode == Mode::exact ? 1 : mode == Mode::calibrated ? 3 : 0;
    SCOPED_TRACE(int(mode));

    tvk_shift_result r{};
    std::vector<float> map(128 * 128);
    ASSERT_EQ(tvk_shift_map(e, I, flags, 0, &r, map.data(), map.size()), 0) << takeError(e);
    ASSERT_EQ(r.canvas_w, kW);
    ASSERT_EQ(r.canvas_h, kH);
    ASSERT_EQ(r.cw, kW);  // one cell per pixel
    ASSERT_EQ(r.ch, kH);
    EXPECT_EQ(r.calibrated, mode == Mode::calibrated ? 1u : 0u);

    std::vector<float> fa(4 * plane), fb(4 * plane);
    ASSERT_EQ(tvk_features(e, 0, fa.data(), fa.size()), 0) << takeError(e);
    ASSERT_EQ(tvk_features(e, 1, fb.data(), fb.size()), 0) << takeError(e);

    const double n0 = lagSums(fa, fb, 0, 0)[0];
    const double area = std::max(1.0, r.corr_area_px);  // one cell per pixel
    std::vector<double> want, got;
    std::vector<bool> floored;
    for (const auto& lag : lags) {
      const moments::Sums s = lagSums(fa, fb, lag[0], lag[1]);
      const double n = s[0];
      // Uncalibrated cells need 8 % of the zero lag's overlap; calibrated
      // ones more than 10 effective samples.
      const bool below = mode == Mode::calibrated ? (n < 12 || n / area <= 10) : n < std::max(12.0, 0.08 * n0);
      double ref = 0;
      if (!below) {
        switch (mode) {
          case Mode::global: ref = globalCell(s); break;
          case Mode::exact: ref = moments::scoreFromMoments(s, true, 1e-4).score; break;
          case Mode::calibrated:
            ref = moments::calibrated(moments::scoreFromMoments(s, true, 1e-4).score / n, n, area);
            break;
          case Mode::e4: ref = moments::copulaScore(s, moments::Family::e4); break;
          case Mode::lmax: ref = moments::copulaScore(s, moments::Family::lmax); break;
        }
      }
      const uint32_t x = uint32_t((lag[0] + int(r.n)) % int(r.n));
      const uint32_t y = uint32_t((lag[1] + int(r.n_y)) % int(r.n_y));
      want.push_back(ref);
      got.push_back(map[size_t(y) * r.n + x]);
      floored.push_back(below);
    }
    double top = 0;
    for (double v : want) top = std::max(top, std::fabs(v));
    ASSERT_GT(top, 0);
    for (size_t k = 0; k < want.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "lag " << lags[k][0] << "," << lags[k][1]);
      if (floored[k])
        EXPECT_EQ(got[k], 0.0f);
      else
        EXPECT_NEAR(got[k], want[k], 1e-3 * top);
    }
  }
}

}  // namespace
