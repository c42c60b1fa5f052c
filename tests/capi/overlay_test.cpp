// The overlay canvas and planes through the C API: the canvas geometry
// against the corner rule computed on the host, and both planes against a
// host warp (bilinear sampling at the positions the pose and the lattice
// give), with 16- and 32-bit texels, for either warped side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/field.h"
#include "support/half.h"
#include "support/host.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

constexpr uint32_t kLw = 48, kLh = 40;  // moving image
constexpr uint32_t kRw = 40, kRh = 32;  // fixed image

// The canvas by the corner rule: the pixels of the warped side's four
// corners mapped (0-based; a corner at X covers [X, X + 1)), joined with the
// reference side's extent, clamped to twice the largest side around it.
tvk_canvas_info hostCanvas(const double H[9], uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh) {
  const double M = std::max({lw, lh, rw, rh, 8u}) * 2.0;
  double x0 = 0, y0 = 0, x1 = rw, y1 = rh;
  const double cx[4] = {1, double(lw), double(lw), 1}, cy[4] = {1, 1, double(lh), double(lh)};
  for (int k = 0; k < 4; ++k) {
    double x, y;
    mapPoint(H, cx[k], cy[k], x, y);
    x = std::clamp(x - 1, -M, M);
    y = std::clamp(y - 1, -M, M);
    x0 = std::min(x0, x), x1 = std::max(x1, std::min(x + 1, M));
    y0 = std::min(y0, y), y1 = std::max(y1, std::min(y + 1, M));
  }
  tvk_canvas_info c{};
  c.ox = int32_t(std::floor(x0));
  c.oy = int32_t(std::floor(y0));
  c.ow = uint32_t(std::max(std::ceil(x1) - c.ox, 8.0));
  c.oh = uint32_t(std::max(std::ceil(y1) - c.oy, 8.0));
  for (int k = 0; k < 3; ++k) {
    c.Hc[k] = H[k] - c.ox * H[6 + k];
    c.Hc[3 + k] = H[3 + k] - c.oy * H[6 + k];
    c.Hc[6 + k] = H[6 + k];
  }
  return c;
}

// An image's values as the engine holds them: f16-rounded with 16-bit texels.
Image asTexels(Image img, bool half) {
  if (half)
    for (float& v : img.px) v = toHalf(v);
  return img;
}

float unitClamp(double v) { return float(std::clamp(v, 0.0, 1.0)); }

struct Planes {
  tvk_canvas_info c{};
  std::vector<float> moving, fixed;
};

Planes overlay(tvk_engine* e, const double H[9], uint32_t inverse, size_t len = 0) {
  Planes p;
  EXPECT_EQ(tvk_canvas(e, H, inverse, &p.c), 0) << takeError(e);
  const size_t n = len != 0 ? len : size_t(p.c.ow) * p.c.oh;
  p.moving.assign(n, -5.0f);
  p.fixed.assign(n, -5.0f);
  tvk_canvas_info out{};
  EXPECT_EQ(tvk_overlay(e, H, inverse, &out, p.moving.data(), p.fixed.data(), n), 0) << takeError(e);
  EXPECT_EQ(std::memcmp(&out, &p.c, sizeof out), 0);
  return p;
}

TEST(Canvas, GeometryFollowsTheCornerRule) {
  Handle e;
  tvk_canvas_info c{};
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(tvk_canvas(e, id, 0, &c), -1);
  EXPECT_EQ(takeError(e), "canvas: NoImages");
  setPair(e, texture(kLw, kLh, 1), texture(kRw, kRh, 2));

  double sim[9], inv[9];
  similarity(25, 0.8, 12.5, -9, kRw / 2.0, kRh / 2.0, sim);
  const double far[9] = {1, 0, 5000, 0, 1, -7000, 0, 0, 1};
  const double persp[9] = {0.9, 0.1, 3, -0.05, 1.1, -4, 2e-3, -1e-3, 1};
  for (const double* H : std::initializer_list<const double*>{id, sim, far, persp}) {
    for (uint32_t inverse : {0u, 1u}) {
      SCOPED_TRACE(std::to_string(H[2]) + (inverse ? " inverse" : ""));
      inverse3(H, inv);
      const tvk_canvas_info want =
          inverse ? hostCanvas(inv, kRw, kRh, kLw, kLh) : hostCanvas(H, kLw, kLh, kRw, kRh);
      ASSERT_EQ(tvk_canvas(e, H, inverse, &c), 0) << takeError(e);
      EXPECT_EQ(c.ox, want.ox);
      EXPECT_EQ(c.oy, want.oy);
      EXPECT_EQ(c.ow, want.ow);
      EXPECT_EQ(c.oh, want.oh);
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(c.Hc[k], want.Hc[k], 1e-9 * (1 + std::fabs(want.Hc[k])));
      EXPECT_LE(c.ow, 4u * 2 * kLw + 1);  // the clamp bounds a far-away pose
    }
  }
}

// Both planes against the host warp. The moving image's values reach
// outside [0, 1], which the planes clamp.
TEST(Overlay, PlanesMatchHostWarp) {
  Image moving = texture(kLw, kLh, 7), fixed = texture(kRw, kRh, 8);
  for (float& v : moving.px) v = 1.6f * v - 0.3f;
  double sim[9], persp[9] = {0.97, 0.05, 1.5, -0.04, 1.03, 2.0, 6e-4, -4e-4, 1};
  similarity(-11, 1.05, 2.5, -1.5, kRw / 2.0, kRh / 2.0, sim);
  const struct {
    const char* name;
    const double* H;
    uint32_t inverse;
    int lattice;  // 0 none, 1 on the fixed image, 2 on the moving image
  } cases[] = {
      {"similarity", sim, 0, 0},           {"similarity, inverse", sim, 1, 0},
      {"perspective", persp, 0, 0},        {"target lattice", sim, 0, 1},
      {"source lattice", sim, 0, 2},       {"target lattice, inverse", sim, 1, 1},
      {"source lattice, inverse", persp, 1, 2},
  };
  for (bool half : {false, true}) {
    Handle e;
    configure(e, half ? "{\"half\":true}" : "{\"half\":false}");
    setPair(e, moving, fixed);
    const Image mt = asTexels(moving, half), ft = asTexels(fixed, half);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (half ? ", 16-bit" : ", 32-bit"));
      configure(e, "{\"ffd\":false}");
      Lattice lat;
      if (c.lattice != 0) lat = setLattice(e, 5, c.lattice == 2, 0.05f);
      const Planes p = overlay(e, c.H, c.inverse);
      // The warped side seen from the reference side: the pose (inverted
      // under `inverse`) and the lattice, negated under `inverse`, on the
      // image it was defined on.
      const Image& warped = c.inverse ? ft : mt;
      const Image& ref = c.inverse ? mt : ft;
      double Hp[9], Hi[9];
      if (c.inverse)
        inverse3(c.H, Hp);
      else
        std::copy(c.H, c.H + 9, Hp);
      inverse3(Hp, Hi);
      Lattice l = lat;
      if (c.inverse) {
        for (float& v : l.cps) v = -v;
        l.source = !l.source;
      }
      double worst = 0;
      size_t compared = 0;
      for (uint32_t y = 0; y < p.c.oh; ++y)
        for (uint32_t x = 0; x < p.c.ow; ++x) {
          const size_t i = size_t(y) * p.c.ow + x;
          const int rx = int(x) + p.c.ox, ry = int(y) + p.c.oy;
          const bool in_ref = rx >= 0 && ry >= 0 && rx < int(ref.w) && ry < int(ref.h);
          EXPECT_EQ(p.fixed[i], in_ref ? unitClamp(ref.at(rx, ry)) : 0.0f);
          double tx, ty;
          if (!movingPosition(Hi, warped.w, warped.h, ref.w, ref.h, c.lattice != 0 ? &l : nullptr, rx, ry, tx, ty))
            continue;
          // Positions within a hair of the border may fall either way.
          const double margin = std::min({tx, ty, warped.w - 1 - tx, warped.h - 1 - ty});
          if (std::fabs(margin) < 1e-3) continue;
          const float want = margin < 0 ? 0.0f : unitClamp(bilinear(warped, tx, ty));
          worst = std::max(worst, double(std::fabs(p.moving[i] - want)));
          ++compared;
        }
      EXPECT_LT(worst, half ? 3e-3 : 2e-4);
      EXPECT_GT(compared, size_t(kRw) * kRh / 2);
    }
  }
}

TEST(Overlay, InverseIdentitySwapsTheImages) {
  Handle e;
  configure(e, "{\"half\":false}");
  const Image a = texture(32, 24, 3), b = texture(32, 24, 4);
  setPair(e, a, b);
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Planes p = overlay(e, id, 1);
  EXPECT_EQ(p.c.ox, 0);
  EXPECT_EQ(p.c.oy, 0);
  EXPECT_EQ(p.c.ow, 32u);
  EXPECT_EQ(p.c.oh, 24u);
  EXPECT_EQ(p.moving, b.px);
  EXPECT_EQ(p.fixed, a.px);
}

TEST(Overlay, BuffersAndErrors) {
  Handle e;
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float one = 0;
  tvk_canvas_info c{};
  EXPECT_EQ(tvk_overlay(e, id, 0, &c, &one, &one, 1), -1);
  EXPECT_EQ(takeError(e), "overlay: NoImages");
  setPair(e, texture(kLw, kLh, 1), texture(kRw, kRh, 2));
  ASSERT_EQ(tvk_canvas(e, id, 0, &c), 0);
  const size_t n = size_t(c.ow) * c.oh;
  std::vector<float> m(n, -5.0f), f(n, -5.0f);
  tvk_canvas_info out{};
  EXPECT_EQ(tvk_overlay(e, id, 0, &out, m.data(), f.data(), n - 1), -1);
  EXPECT_EQ(takeError(e), "overlay: BufferTooSmall");
  EXPECT_EQ(m, std::vector<float>(n, -5.0f));
  EXPECT_EQ(out.ow, 0u);  // untouched
  EXPECT_EQ(tvk_overlay(e, id, 0, &out, m.data(), nullptr, n), -1);
  EXPECT_EQ(takeError(e), "overlay: BufferTooSmall");
  EXPECT_EQ(tvk_overlay(e, id, 0, &out, m.data(), f.data(), n), 0) << takeError(e);

  // A pose that puts the moving image far outside: its plane is all zero.
  const double far[9] = {1, 0, 5000, 0, 1, 0, 0, 0, 1};
  const Planes p = overlay(e, far, 0);
  EXPECT_TRUE(std::all_of(p.moving.begin(), p.moving.end(), [](float v) { return v == 0.0f; }));
}

// A lattice that is on but zero is warped by the pose kernel; a live one by
// the lattice kernel.
TEST(Overlay, ZeroLatticeUsesThePoseWarp) {
  Handle e;
  if (tvk_profile(e, 1) != 1) GTEST_SKIP() << "no timestamp queries";
  configure(e, "{\"half\":false,\"ffd\":true,\"ffd_grid\":4}");
  setPair(e, texture(kLw, kLh, 1), texture(kRw, kRh, 2));
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto kernels = [&] {
    std::vector<char> buf(8192);
    tvk_profile_report(e, buf.data(), buf.size());  // forget what came before
    overlay(e, id, 0);
    const size_t k = tvk_profile_report(e, buf.data(), buf.size());
    return std::string(buf.data(), k);
  };
  const std::string zero = kernels();
  EXPECT_NE(zero.find("warp_homography"), std::string::npos) << zero;
  EXPECT_EQ(zero.find("warp_ffd"), std::string::npos) << zero;
  std::vector<float> cps(32, 0.0f);
  cps[11] = 0.02f;
  ASSERT_EQ(tvk_set_ffd(e, cps.data(), cps.size()), 0);
  const std::string live = kernels();
  EXPECT_NE(live.find("ffd32/warp_ffd"), std::string::npos) << live;
}

}  // namespace
