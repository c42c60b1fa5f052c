// Score maps as a host sees them: shift maps that peak at the lag of a known
// translation, their grids, buffer and flag rules, roto-scale maps that
// recover a known rotation and scale, the bound on their grid side, zero
// maps of a side without variance, the feature read-out and the errors of
// all four calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/host.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The engine's pose and lattice, to check that a map leaves them alone.
struct State {
  double H[9];
  std::vector<float> cps;
  explicit State(tvk_engine* e) : cps(2 * 16 * 16) {
    tvk_get_pose(e, H);
    cps.resize(tvk_get_ffd(e, cps.data(), cps.size()));
  }
  bool operator==(const State& o) const { return std::memcmp(H, o.H, sizeof H) == 0 && cps == o.cps; }
};

// A pose that is not the identity and a lattice that is not zero.
void setSomeState(tvk_engine* e) {
  const double P[9] = {1.01, 0.02, 3, -0.01, 0.99, -2, 0, 0, 1};
  tvk_set_pose(e, P);
  std::vector<float> cps(2 * 4 * 4);
  for (size_t i = 0; i < cps.size(); ++i) cps[i] = 0.001f * float(i);
  ASSERT_EQ(tvk_set_ffd(e, cps.data(), cps.size()), 0) << takeError(e);
}

// The moving and fixed crops of one texture: the moving image shows the
// fixed one's content moved by (-dx, -dy), so the pose that registers them
// is the translation (dx, dy).
void setShiftedPair(tvk_engine* e, int dx, int dy, uint32_t w, uint32_t h) {
  const Image t = texture(w + 48, h + 48, 3);
  setPair(e, crop(t, uint32_t(24 + dx), uint32_t(24 + dy), w, h), crop(t, 24, 24, w, h));
}

// Thin images that span a large canvas between them: a fixed image w x 8
// and a moving image 8 x h on top of its left end, under the identity.
void setCanvasPair(tvk_engine* e, uint32_t w, uint32_t h) {
  setPair(e, texture(8, h, 11), texture(w, 8, 12));
}

tvk_shift_result shiftMap(tvk_engine* e, uint32_t flags, uint32_t cap, std::vector<float>* map = nullptr) {
  tvk_shift_result r{};
  EXPECT_EQ(tvk_shift_map(e, kIdentity, flags, cap, &r, map ? map->data() : nullptr, map ? map->size() : 0), 0)
      << takeError(e);
  return r;
}

tvk_shift_result shiftMapSet(tvk_engine* e, std::vector<float>* map = nullptr) {
  tvk_shift_result r{};
  EXPECT_EQ(tvk_shift_map_set(e, kIdentity, &r, map ? map->data() : nullptr, map ? map->size() : 0), 0)
      << takeError(e);
  return r;
}

// ---- Shift maps ----------------------------------------------------------------------

TEST(ShiftMap, PeaksAtTheOppositeLagOfAKnownShift) {
  Handle e;
  setSomeState(e);
  const State before(e);

  // Identical images without periodic structure: the zero lag wins.
  const Image img = texture(128, 96, 3);
  setPair(e, img, img);
  std::vector<float> map(512 * 512);
  for (int path = 0; path < 3; ++path) {
    SCOPED_TRACE(path);
    const tvk_shift_result r = path == 0 ? shiftMapSet(e, &map) : shiftMap(e, path - 1, 0, &map);
    EXPECT_EQ(r.peak_index, 0u);
    EXPECT_EQ(r.dx, 0.0);
    EXPECT_EQ(r.dy, 0.0);
    EXPECT_GT(r.peak, 0.0);
    EXPECT_EQ(r.peak, r.zero);
    EXPECT_EQ(map[0], float(r.zero));
  }

  // The pair registered by the translation (+7, -4): the map peaks at the
  // opposite lag (-7, +4), with one-pixel cells.
  setShiftedPair(e, 7, -4, 128, 96);
  for (int path = 0; path < 3; ++path) {
    SCOPED_TRACE(path);
    const tvk_shift_result r = path == 0 ? shiftMapSet(e, &map) : shiftMap(e, path - 1, 0, &map);
    EXPECT_EQ(r.cw, 128u);
    EXPECT_EQ(r.ch, 96u);
    EXPECT_EQ(r.dx, -7.0);
    EXPECT_EQ(r.dy, 4.0);
    EXPECT_EQ(r.peak_index, 4u * r.n + (r.n - 7));
    EXPECT_EQ(map[r.peak_index], float(r.peak));
    EXPECT_GT(r.peak, r.zero);
  }
  EXPECT_TRUE(State(e) == before);
}

TEST(ShiftMap, GridsOfTheAutomaticAndCappedPlans) {
  struct Case {
    uint32_t w, h;
    const char* settings;
    int call;  // 0 the settings' map, else tvk_shift_map with flags call - 1 and cap 0
    uint32_t n, n_y, cw, ch;
  };
  const Case cases[] = {
      // The automatic grid: 4-pixel cells on 512 x 512; 1-pixel cells on
      // 512 x 256.
      {1000, 700, "{}", 0, 512, 512, 250, 175},
      {200, 100, "{}", 0, 512, 256, 200, 100},
      // Cap 0 of tvk_shift_map is 1024, never the automatic grid. The exact
      // plan's moment planes (45 of 4 bytes per cell) exceed a 128 MiB
      // binding on a 1024 grid, so its side limit becomes 512; the global
      // plan's 25 planes fit.
      {1000, 700, "{}", 2, 512, 360, 256, 179},
      {300, 40, "{}", 1, 600, 80, 300, 40},
      {300, 40, "{}", 2, 512, 70, 256, 34},
      // The settings' cap (here with the global plan).
      {1000, 700, "{\"map_res\":512}", 0, 512, 360, 256, 179},
  };
  Handle e;
  configure(e, "{\"exact\":false}");  // the settings' maps use the global plan
  uint32_t w = 0, h = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.settings << " call " << c.call);
    if (c.w != w || c.h != h) setCanvasPair(e, w = c.w, h = c.h);
    configure(e, "{\"map_res\":0}");
    configure(e, c.settings);
    const tvk_shift_result r = c.call == 0 ? shiftMapSet(e) : shiftMap(e, uint32_t(c.call - 1), 0);
    EXPECT_EQ(r.canvas_w, c.w);
    EXPECT_EQ(r.canvas_h, c.h);
    EXPECT_EQ(r.ox, 0);
    EXPECT_EQ(r.oy, 0);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.n_y, c.n_y);
    EXPECT_EQ(r.cw, c.cw);
    EXPECT_EQ(r.ch, c.ch);
  }
}

TEST(ShiftMap, MapBufferAndFlagRules) {
  Handle e;
  setShiftedPair(e, 3, -2, 128, 96);
  std::vector<float> map(512 * 512, -1.0f);
  const tvk_shift_result full = shiftMap(e, 1, 0, &map);
  const size_t cells = size_t{full.n} * full.n_y;
  EXPECT_EQ(map[full.peak_index], float(full.peak));
  EXPECT_EQ(map[0], float(full.zero));
  EXPECT_EQ(full.exact, 1u);
  EXPECT_EQ(full.calibrated, 0u);
  EXPECT_GT(full.corr_area_px, 1.0);

  // A map buffer one float short, or of length 0, is refused; the record
  // stays unwritten.
  tvk_shift_result r;
  std::memset(&r, 0x5A, sizeof r);
  const tvk_shift_result untouched = r;
  EXPECT_EQ(tvk_shift_map(e, kIdentity, 1, 0, &r, map.data(), cells - 1), -1);
  EXPECT_EQ(takeError(e), "shift_map: MapTooSmall");
  EXPECT_EQ(tvk_shift_map_set(e, kIdentity, &r, map.data(), 0), -1);
  EXPECT_EQ(takeError(e), "shift_map: MapTooSmall");
  EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);
  // A null map ignores its length; a null pose or record is refused.
  EXPECT_EQ(tvk_shift_map(e, kIdentity, 1, 0, &r, nullptr, 12345), 0) << takeError(e);
  EXPECT_EQ(r.peak_index, full.peak_index);
  EXPECT_EQ(tvk_shift_map(e, nullptr, 1, 0, &r, nullptr, 0), -1);
  EXPECT_EQ(takeError(e), "shift_map: BufferTooSmall");
  EXPECT_EQ(tvk_shift_map_set(e, kIdentity, nullptr, nullptr, 0), -1);
  EXPECT_EQ(takeError(e), "shift_map: BufferTooSmall");

  // Bit 1 calibrates only together with bit 0; higher bits are ignored.
  const tvk_shift_result calibrated = shiftMap(e, 3, 0);
  EXPECT_EQ(calibrated.exact, 1u);
  EXPECT_EQ(calibrated.calibrated, 1u);
  EXPECT_EQ(calibrated.peak_index, full.peak_index);
  const tvk_shift_result plain = shiftMap(e, 2, 0);
  EXPECT_EQ(plain.exact, 0u);
  EXPECT_EQ(plain.calibrated, 0u);
  const tvk_shift_result high = shiftMap(e, 0xFFFFFFFDu, 0);
  EXPECT_EQ(high.exact, 1u);
  EXPECT_EQ(high.calibrated, 0u);
  EXPECT_EQ(high.peak, full.peak);

  // Edge-weighted stacks find the same shift.
  configure(e, "{\"metric\":\"smi_edge\"}");
  const tvk_shift_result edge = shiftMap(e, 1, 0);
  EXPECT_EQ(edge.dx, -3.0);
  EXPECT_EQ(edge.dy, 2.0);
  EXPECT_NE(edge.peak, full.peak);
  // Calibration belongs to exact SMI: the copula families never calibrate.
  configure(e, "{\"metric\":\"lmax\"}");
  const tvk_shift_result lmax = shiftMap(e, 3, 0);
  EXPECT_EQ(lmax.calibrated, 0u);
  EXPECT_EQ(lmax.dx, -3.0);
  EXPECT_EQ(lmax.dy, 2.0);
  // With the metric ncc, tvk_shift_map still builds the SMI map.
  configure(e, "{\"metric\":\"ncc\"}");
  const tvk_shift_result ncc = shiftMap(e, 1, 0);
  EXPECT_EQ(ncc.peak, full.peak);
  EXPECT_EQ(ncc.corr_area_px, full.corr_area_px);
  // ... while tvk_shift_map_set builds the overlay's NCC map.
  const tvk_shift_result set = shiftMapSet(e);
  EXPECT_EQ(set.dx, -3.0);
  EXPECT_EQ(set.dy, 2.0);
  EXPECT_LE(set.peak, 1.0);
  EXPECT_EQ(set.n, set.n_y);
  EXPECT_EQ(set.corr_area_px, 0.0);
  EXPECT_EQ(set.exact, 0u);
}

TEST(ScoreMaps, ASideWithoutVarianceScoresZeroEverywhere) {
  // A constant or all-zero image has no features to correlate: every cell of
  // the exact, calibrated and roto-scale maps scores 0, as tvk_score does,
  // in place of ratios of the correlation's rounding.
  const Image tex = texture(128, 128, 3);
  const Image half{128, 128, std::vector<float>(128 * 128, 0.5f)};
  const Image zero{128, 128, std::vector<float>(128 * 128, 0.0f)};
  struct Case {
    const char* name;
    const Image *moving, *fixed;
    const char* settings;
  };
  const Case cases[] = {
      {"constant moving", &half, &tex, "{}"},
      {"zero moving", &zero, &tex, "{}"},
      {"zero fixed", &tex, &zero, "{}"},
      {"constant moving, lambda-max", &half, &tex, R"({"metric": "lmax"})"},
  };
  Handle e;
  std::vector<float> map(512 * 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(e, R"({"metric": "smi"})");
    configure(e, c.settings);
    setPair(e, *c.moving, *c.fixed);
    double score[3];
    ASSERT_EQ(tvk_score(e, kIdentity, score), 0) << takeError(e);
    EXPECT_EQ(score[0], 0.0);
    for (uint32_t flags : {1u, 3u}) {
      const tvk_shift_result r = shiftMap(e, flags, 0, &map);
      EXPECT_EQ(r.peak, 0.0) << "flags " << flags;
      EXPECT_EQ(*std::max_element(map.begin(), map.begin() + long(r.n) * r.n_y), 0.0f) << "flags " << flags;
    }
    tvk_rs_result rs{};
    ASSERT_EQ(tvk_rs_map(e, kIdentity, nullptr, 1, &rs, map.data(), nullptr, nullptr), 0) << takeError(e);
    EXPECT_EQ(rs.peak, 0.0);
    EXPECT_EQ(*std::max_element(map.begin(), map.begin() + long(rs.n) * rs.n), 0.0f);
  }
  // The textured pair itself still peaks at its alignment.
  setPair(e, tex, tex);
  EXPECT_GT(shiftMap(e, 1, 0).peak, 0.0);
}

// ---- Errors of all four calls and the feature read-out ------------------------------------

// tvk_shift_map, tvk_shift_map_set and tvk_rs_map of pose H fail with the
// error `name`.
void expectMapsFail(tvk_engine* e, const double H[9], const std::string& name) {
  tvk_shift_result sr{};
  tvk_rs_result rr{};
  EXPECT_EQ(tvk_shift_map(e, H, 1, 0, &sr, nullptr, 0), -1);
  EXPECT_EQ(takeError(e), "shift_map: " + name);
  EXPECT_EQ(tvk_shift_map_set(e, H, &sr, nullptr, 0), -1);
  EXPECT_EQ(takeError(e), "shift_map: " + name);
  EXPECT_EQ(tvk_rs_map(e, H, nullptr, 1, &rr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(takeError(e), "rs_map: " + name);
}

TEST(ScoreMaps, NeedBothImagesAndFitBuffers) {
  Handle e;
  float buf[16];
  expectMapsFail(e, kIdentity, "NoImages");
  EXPECT_EQ(tvk_features(e, 2, buf, 16), -1);
  EXPECT_EQ(takeError(e), "features: NoImage");

  // Side 1 alone: reading it needs both images, reading side 0 needs its own.
  const Image img = texture(40, 24, 2);
  ASSERT_EQ(tvk_set_image(e, 1, img.px.data(), img.w, img.h), 0) << takeError(e);
  EXPECT_EQ(tvk_features(e, 1, buf, 16), -1);
  EXPECT_EQ(takeError(e), "features: NoImages");
  EXPECT_EQ(tvk_features(e, 0, buf, 16), -1);
  EXPECT_EQ(takeError(e), "features: NoImage");

  ASSERT_EQ(tvk_set_image(e, 0, img.px.data(), img.w, img.h), 0) << takeError(e);
  const size_t n = 4 * size_t{img.w} * img.h;
  std::vector<float> f0(n + 1, -9.0f), f1(n, -8.0f);
  EXPECT_EQ(tvk_features(e, 0, f0.data(), n - 1), -1);
  EXPECT_EQ(takeError(e), "features: BufferTooSmall");
  EXPECT_EQ(tvk_features(e, 0, nullptr, n), -1);
  EXPECT_EQ(takeError(e), "features: BufferTooSmall");
  EXPECT_EQ(f0[0], -9.0f);
  ASSERT_EQ(tvk_features(e, 0, f0.data(), f0.size()), 0) << takeError(e);
  ASSERT_EQ(tvk_features(e, 1, f1.data(), f1.size()), 0) << takeError(e);
  EXPECT_EQ(f0[n], -9.0f);  // only 4*w*h floats are written
  f0.resize(n);
  EXPECT_EQ(f0, f1);  // identical images, identical features
  // The whitened planes have zero mean and unit variance over the image.
  for (int p = 0; p < 4; ++p) {
    double s = 0, ss = 0;
    for (size_t i = 0; i < n / 4; ++i) {
      s += f0[p * n / 4 + i];
      ss += double(f0[p * n / 4 + i]) * f0[p * n / 4 + i];
    }
    EXPECT_NEAR(s / (n / 4), 0.0, 1e-3);
    EXPECT_NEAR(ss / (n / 4), 1.0, 1e-2);
  }
}

TEST(ScoreMaps, ExtremePoseCanvasIsRefused) {
  Handle e;
  const Image img = texture(700, 16, 4);
  setPair(e, img, img);
  // A pose that scales by 1000 about the centre blows the canvas up to its
  // clamp, 2800 x 2800 pixels: its five-plane stacks exceed a storage
  // binding of the device.
  double H[9];
  similarity(0, 1000, 0, 0, 350.5, 8.5, H);
  expectMapsFail(e, H, "OutOfMemory");
  // Nothing stale is left behind: the identity's map is whole again.
  const tvk_shift_result r = shiftMapSet(e);
  EXPECT_EQ(r.canvas_w, 700u);
  EXPECT_EQ(r.peak_index, 0u);
  EXPECT_EQ(r.peak, r.zero);
}

// ---- Roto-scale maps ----------------------------------------------------------------------

TEST(RsMap, RecoversAKnownRotationAndScale) {
  Handle e;
  setSomeState(e);
  const State before(e);
  // The moving image is the fixed one turned by +12 degrees and scaled by
  // 1.15 about its centre (pose moving -> fixed), cut from a larger texture
  // so that no border is smeared.
  const Image t = texture(256, 256, 5);
  double H[9];
  similarity(12, 1.15, 0, 0, 64.5, 64.5, H);
  double Hbig[9];
  std::memcpy(Hbig, H, sizeof H);
  for (int j = 0; j < 3; ++j) Hbig[j] += 64 * H[6 + j], Hbig[3 + j] += 64 * H[6 + j];
  setPair(e, warpToMoving(t, Hbig, 128, 128), crop(t, 64, 64, 128, 128));

  // A capped grid of 256: 1.4 degrees per column.
  configure(e, "{\"map_res\":256}");
  const size_t cells = 256 * 256;
  for (uint32_t sym : {0u, 1u}) {
    SCOPED_TRACE(sym);
    std::vector<float> map(cells, -5.0f), fwd(cells, -5.0f), inv(cells, -5.0f);
    tvk_rs_result r{};
    ASSERT_EQ(tvk_rs_map(e, kIdentity, nullptr, sym, &r, map.data(), fwd.data(), inv.data()), 0) << takeError(e);
    // Geometry: the corner centroid, the farthest corner, r1/16 inside.
    EXPECT_EQ(r.cx, 64.5);
    EXPECT_EQ(r.cy, 64.5);
    EXPECT_NEAR(r.r1, std::hypot(63.5, 63.5), 1e-9);
    EXPECT_NEAR(r.r0, r.r1 / 16, 1e-9);
    EXPECT_EQ(r.n, 256u);
    EXPECT_EQ(r.n_th, 256u);
    EXPECT_EQ(r.n_lam, 128u);
    EXPECT_NEAR(r.dlam, std::log(16.0) / 128, 1e-12);
    EXPECT_EQ(r.symmetric, sym);
    EXPECT_EQ(r.calibrated, 1u);
    // The peak: the rotation and scale to apply to the moving image, within
    // one cell.
    EXPECT_NEAR(r.dth, 12 * M_PI / 180, 2 * M_PI / 256);
    EXPECT_NEAR(r.dsg, std::log(1.15), r.dlam);
    EXPECT_EQ(map[r.peak_index], float(r.peak));
    EXPECT_EQ(map[0], float(r.zero));
    EXPECT_GT(r.peak, r.zero);
    EXPECT_NE(fwd[0], -5.0f);
    if (sym == 0) {
      EXPECT_EQ(inv, std::vector<float>(cells, -5.0f));
      EXPECT_EQ(map[0], fwd[0]);
    } else {
      EXPECT_NE(inv[0], -5.0f);
      EXPECT_NEAR(map[0], 0.5f * (fwd[0] + inv[0]), 1e-5f * std::fabs(map[0]));
    }
  }
  EXPECT_TRUE(State(e) == before);
}

TEST(RsMap, GridSideStaysWithinTheStatedBound) {
  // The bound the header states with a cap: min(max(map_res, 32), 2048)
  // (the automatic grid's 512 is checked with the worked example below).
  struct Case {
    const char* settings;
    uint32_t symmetric, bound, want;
  };
  const Case cases[] = {
      {"{\"map_res\":40}", 0, 40, 40},
      {"{\"map_res\":7}", 1, 32, 32},
      // The largest cap: the exact plan's moment planes bound the side by the
      // device's binding limit (512 for 128 MiB).
      {"{\"map_res\":4294967295}", 0, 2048, 512},
  };
  Handle e;
  const Image img = texture(128, 128, 6);
  setPair(e, img, img);
  // A centre far outside makes the circumference, and so the asked-for
  // side, as large as it gets; it is reported as given.
  const double c[2] = {-5000, -5000};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    configure(e, k.settings);
    const size_t cells = size_t{k.bound} * k.bound;
    std::vector<float> map(cells + 64, -3.0f), fwd(cells + 64, -3.0f), inv(cells + 64, -3.0f);
    tvk_rs_result r{};
    ASSERT_EQ(tvk_rs_map(e, kIdentity, c, k.symmetric, &r, map.data(), fwd.data(), inv.data()), 0) << takeError(e);
    EXPECT_EQ(r.n, k.want);
    EXPECT_LE(r.n, k.bound);
    EXPECT_EQ(r.cx, -5000.0);
    EXPECT_EQ(r.cy, -5000.0);
    EXPECT_NEAR(r.r1, std::hypot(5128.0, 5128.0), 1e-9);  // corner (127, 127) from (-5001, -5001)
    for (const auto* v : {&map, &fwd, &inv}) {
      if (v == &inv && !k.symmetric) continue;
      EXPECT_NE((*v)[0], -3.0f);
      EXPECT_EQ(std::vector<float>(v->begin() + long(cells), v->end()), std::vector<float>(64, -3.0f));
    }
  }
}

TEST(RsMap, WorkedExampleGeometry) {
  // The centre (500.5, 400.5) of a 1000 x 800 canvas: the farthest corner
  // lies 639.6 pixels away, the circumference asks for more than 512
  // columns, so the automatic grid is 512 x 512 with 256 log-radius rows and
  // r0 = r1/16 clamped to 8.
  Handle e;
  setCanvasPair(e, 1000, 800);
  configure(e, "{\"exact\":false}");  // the geometry does not depend on the plan
  const double c[2] = {500.5, 400.5};
  tvk_rs_result r{};
  // The automatic grid's bound: 512 x 512 floats per buffer.
  std::vector<float> map(512 * 512 + 64, -3.0f);
  ASSERT_EQ(tvk_rs_map(e, kIdentity, c, 0, &r, map.data(), nullptr, nullptr), 0) << takeError(e);
  EXPECT_EQ(std::vector<float>(map.end() - 64, map.end()), std::vector<float>(64, -3.0f));
  EXPECT_NEAR(r.r1, std::hypot(499.5, 399.5), 1e-9);
  EXPECT_NEAR(r.r1, 639.6, 0.05);
  EXPECT_EQ(r.n, 512u);
  EXPECT_EQ(r.n_lam, 256u);
  EXPECT_EQ(r.r0, 8.0);
  EXPECT_NEAR(r.dlam, std::log(r.r1 / 8) / 256, 1e-12);
}

}  // namespace
