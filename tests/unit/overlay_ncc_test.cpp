// The NCC measures on the overlay canvas, called on an engine made through
// the C API: the NCC score against the NCC of the overlay planes computed on
// the host, and the NCC shift map against a direct (not FFT) cyclic
// correlation of the zero-mean, zero-padded planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine.h"
#include "overlay.h"
#include "support/host.h"

namespace {

using namespace testsupport;

engine::Engine& eng(tvk_engine* e) { return *reinterpret_cast<engine::Engine*>(e); }

lie::Mat3 pose(const double H[9]) {
  lie::Mat3 m;
  std::copy(H, H + 9, m.begin());
  return m;
}

// Both overlay planes of pose H (the warped moving image and the fixed one).
void planes(tvk_engine* e, const double H[9], std::vector<float>& a, std::vector<float>& b, tvk_canvas_info& c) {
  ASSERT_EQ(tvk_canvas(e, H, 0, &c), 0);
  a.resize(size_t(c.ow) * c.oh);
  b.resize(a.size());
  ASSERT_EQ(tvk_overlay(e, H, 0, &c, a.data(), b.data(), a.size()), 0) << takeError(e);
}

double hostNcc(const std::vector<float>& a, const std::vector<float>& b) {
  const double n = double(a.size());
  double sa = 0, sb = 0;
  for (size_t i = 0; i < a.size(); ++i) sa += a[i], sb += b[i];
  double cov = 0, va = 0, vb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double da = a[i] - sa / n, db = b[i] - sb / n;
    cov += da * db, va += da * da, vb += db * db;
  }
  return cov / std::sqrt(std::max(va * vb, 1e-24));
}

TEST(NccScore, EqualsTheNccOfTheOverlayPlanes) {
  Handle e;
  configure(e, "{\"half\":false}");
  const Image fixed = texture(40, 32, 11);
  Image inverted = fixed;
  for (float& v : inverted.px) v = 1.0f - v;
  double sim[9];
  similarity(7, 0.95, 1.5, -2, 20, 16, sim);
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double far[9] = {1, 0, 900, 0, 1, 0, 0, 0, 1};
  const struct {
    const char* name;
    Image moving;
    const double* H;
    double expect;  // NaN: only the host NCC of the planes
  } cases[] = {
      {"identical", fixed, id, 1.0},
      {"inverted", inverted, id, -1.0},
      {"posed pair", warpToMoving(fixed, sim, 44, 36), sim, NAN},
      {"moving image off the canvas", fixed, far, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setPair(e, c.moving, fixed);
    auto r = overlay::nccScore(eng(e).overlayContext(), pose(c.H));
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    std::vector<float> a, b;
    tvk_canvas_info cv{};
    planes(e, c.H, a, b, cv);
    EXPECT_NEAR(*r, hostNcc(a, b), 2e-5);
    if (!std::isnan(c.expect)) {
      EXPECT_NEAR(*r, c.expect, 2e-5);
    }
  }
}

TEST(NccScore, ConstantPlaneStaysBounded) {
  Handle e;
  Image flat{40, 32, std::vector<float>(40 * 32, 0.5f)};
  setPair(e, flat, texture(40, 32, 2));
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto r = overlay::nccScore(eng(e).overlayContext(), pose(id));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isfinite(*r));
  EXPECT_LE(std::fabs(*r), 1.5);
  Handle none;
  EXPECT_EQ(overlay::nccScore(eng(none).overlayContext(), pose(id)).error(), Error::NoImages);
}

TEST(NccShiftMap, MatchesDirectCorrelation) {
  Handle e;
  configure(e, "{\"half\":false}");
  const Image fixed = texture(40, 32, 5);
  const double shift[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};  // moving pixel m shows fixed pixel m + (3, -2)
  setPair(e, warpToMoving(fixed, shift, 40, 32), fixed);
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<float> a, b;
  tvk_canvas_info cv{};
  planes(e, id, a, b, cv);
  ASSERT_EQ(cv.ow, 40u);
  ASSERT_EQ(cv.oh, 32u);

  std::vector<float> map(80 * 80, -9.0f);
  tvk_counts counts{};
  tvk_gpu_counts(e, &counts);  // what came before is not the map's
  auto r = overlay::nccShiftMap(eng(e).overlayContext(), pose(id), map.data(), map.size());
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  // Two waits: for the planes' sums, whose means the second packing takes
  // away, and for the energies with the correlation.
  tvk_gpu_counts(e, &counts);
  EXPECT_EQ(counts.waits, 2u);
  // Canvases up to half the transform cap are not resampled: 40 x 32 cells
  // in an 80 x 80 grid, which holds their linear correlation.
  ASSERT_EQ(r->n, 80u);
  EXPECT_EQ(r->n_y, 80u);
  ASSERT_EQ(r->cw, 40u);
  ASSERT_EQ(r->ch, 32u);
  EXPECT_EQ(r->canvas_w, 40u);
  EXPECT_EQ(r->canvas_h, 32u);
  EXPECT_EQ(r->ox, 0);
  EXPECT_EQ(r->oy, 0);

  // The zero-mean grids and their cyclic correlation, term by term.
  const uint32_t n = 80, cw = 40, ch = 32;
  std::vector<double> A(n * n, 0.0), B(n * n, 0.0);
  double ma = 0, mb = 0;
  for (uint32_t y = 0; y < ch; ++y)
    for (uint32_t x = 0; x < cw; ++x) ma += a[y * cw + x], mb += b[y * cw + x];
  ma /= cw * ch, mb /= cw * ch;
  double ea = 0, eb = 0;
  for (uint32_t y = 0; y < ch; ++y)
    for (uint32_t x = 0; x < cw; ++x) {
      A[y * n + x] = a[y * cw + x] - ma;
      B[y * n + x] = b[y * cw + x] - mb;
      ea += A[y * n + x] * A[y * n + x];
      eb += B[y * n + x] * B[y * n + x];
    }
  const double den = std::sqrt(ea) * std::sqrt(eb);
  double worst = 0;
  uint32_t best = 0;
  std::vector<double> want(n * n);
  for (uint32_t ky = 0; ky < n; ++ky)
    for (uint32_t kx = 0; kx < n; ++kx) {
      double acc = 0;
      for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x) acc += A[((y + ky) % n) * n + (x + kx) % n] * B[y * n + x];
      const uint32_t k = ky * n + kx;
      want[k] = acc / den;
      worst = std::max(worst, std::fabs(map[k] - want[k]));
      if (want[k] > want[best]) best = k;
    }
  EXPECT_LT(worst, 1e-4);
  EXPECT_EQ(r->peak_index, best);
  EXPECT_EQ(r->dx, -3.0);  // a(y) = b(y + t): the peak lies at lag -t
  EXPECT_EQ(r->dy, 2.0);
  EXPECT_EQ(r->peak, map[best]);
  EXPECT_EQ(r->zero, map[0]);
  EXPECT_GT(r->peak, 0.9);
  EXPECT_EQ(r->corr_area_px, 0.0);
  EXPECT_EQ(r->exact, 0u);

  // The map buffer: exactly n * n works, one less fails, none is fine.
  EXPECT_EQ(overlay::nccShiftMap(eng(e).overlayContext(), pose(id), map.data(), map.size() - 1).error(),
            Error::MapTooSmall);
  auto again = overlay::nccShiftMap(eng(e).overlayContext(), pose(id), nullptr, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->peak_index, r->peak_index);

  // Identical images: the peak at lag zero.
  setPair(e, fixed, fixed);
  auto same = overlay::nccShiftMap(eng(e).overlayContext(), pose(id), nullptr, 0);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->peak_index, 0u);
  EXPECT_EQ(same->dx, 0.0);
  EXPECT_EQ(same->dy, 0.0);
  EXPECT_NEAR(same->peak, 1.0, 1e-4);
}

TEST(NccShiftMap, ConstantPlaneGivesABoundedMap) {
  Handle e;
  Image flat{40, 32, std::vector<float>(40 * 32, 0.5f)};
  setPair(e, flat, flat);
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<float> map(80 * 80);
  auto r = overlay::nccShiftMap(eng(e).overlayContext(), pose(id), map.data(), map.size());
  ASSERT_TRUE(r.ok());
  for (float v : map) ASSERT_TRUE(std::fabs(v) <= 1.5f) << v;
}

}  // namespace

namespace {

// A pose that spreads a long, thin moving image over a canvas of 4M x 4M
// pixels (M its long side): beyond one buffer binding, refused up front.
TEST(NccScore, CanvasBeyondTheDeviceIsRefused) {
  Handle e;
  setPair(e, texture(1500, 8, 1), texture(40, 32, 2));
  const double spread[9] = {100, 0, -75000, 100, 100, -75000, 0, 0, 1};
  tvk_canvas_info c{};
  ASSERT_EQ(tvk_canvas(e, spread, 0, &c), 0);
  const gpu::api::Limits& lim = eng(e).g.limits();
  if (uint64_t{c.ow} * c.oh * 4 <= std::min(lim.max_buffer, lim.max_storage_binding))
    GTEST_SKIP() << "the device holds a " << c.ow << " x " << c.oh << " canvas";
  EXPECT_EQ(overlay::nccScore(eng(e).overlayContext(), pose(spread)).error(), Error::OutOfMemory);
  EXPECT_EQ(overlay::nccShiftMap(eng(e).overlayContext(), pose(spread), nullptr, 0).error(), Error::OutOfMemory);
  // The overlay's two planes need twice as much; its buffers are checked first.
  EXPECT_EQ(tvk_overlay(e, spread, 0, &c, nullptr, nullptr, 0), -1);
  EXPECT_EQ(takeError(e), "overlay: BufferTooSmall");
}

}  // namespace
