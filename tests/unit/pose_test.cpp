// The per-pose passes against a CPU model built from the score features
// read back from the engine: moment sums of the pixel pairs (f64 inverse,
// sample window, border taper, clamped bilinear taps, lattice on either
// side, edge weights), the score recomputed from them, the tile heat map;
// the GPU coefficients against the host's, and the climb stages against the
// batch passes.
#include "pose/pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine.h"
#include "pair.h"
#include "support/host.h"

namespace {

using namespace testsupport;
using Sums = std::array<double, 45>;

// The fixed image is kFw x kFh and the moving image kMw x kMh; SetUp warps the fixed texture into
// the smaller moving frame, so the two sides' windows and lattices differ in size.
constexpr uint32_t kFw = 40, kFh = 32, kMw = 36, kMh = 30;

// The opaque C handle is the engine object itself, reached by a cast, so it is only usable while
// the handle that made it lives.
engine::Engine& eng(tvk_engine* h) { return *reinterpret_cast<engine::Engine*>(h); }

// One side's score features as the kernels read them.
struct Planes {
  uint32_t w = 0, h = 0;
  std::vector<float> feat, mag;  // four planes, plane-major; edge weights
  // Plane-major index plane*w*h + y*w + x with no bounds check; callers keep x and y in range, as
  // sample does by clamping its taps.
  double at(int plane, int x, int y) const { return feat[size_t(plane) * w * h + size_t(y) * w + x]; }
};

Planes readPlanes(engine::Engine& e, int side) {
  // Side 0 is the moving image and side 1 the fixed one, as the fixture reads them into a and b.
  const smi::Features& f = e.feats[side];
  Planes p{f.w, f.h, std::vector<float>(4 * f.w * f.h), std::vector<float>(f.w * f.h)};
  e.g.read(f.feat.id, 0, p.feat.data(), p.feat.size() * 4);
  e.g.read(f.mag.id, 0, p.mag.data(), p.mag.size() * 4);
  // The readbacks are only used after this wait succeeds; a failed wait fails the test.
  EXPECT_TRUE(e.g.wait().ok());
  return p;
}

// Bilinear sample at s with taps clamped to the image; plane -1 is the edge
// weight.
double sample(const Planes& p, int plane, double sx, double sy) {
  // Floor, not truncation, keeps the fraction in [0, 1) for negative coordinates: sx = -0.3 gives
  // fx = -1 and ax = 0.7, x0 clamps to 0 and x1 becomes 1.
  const double fx = std::floor(sx), fy = std::floor(sy);
  const int x0 = std::clamp(int(fx), 0, int(p.w) - 1), y0 = std::clamp(int(fy), 0, int(p.h) - 1);
  // At the last column x0 = w - 1 and x1 stays w - 1, so both taps read the border pixel.
  const int x1 = std::min(x0 + 1, int(p.w) - 1), y1 = std::min(y0 + 1, int(p.h) - 1);
  auto v = [&](int x, int y) { return plane < 0 ? double(p.mag[size_t(y) * p.w + x]) : p.at(plane, x, y); };
  const double ax = sx - fx, ay = sy - fy;
  return (v(x0, y0) * (1 - ax) + v(x1, y0) * ax) * (1 - ay) + (v(x0, y1) * (1 - ax) + v(x1, y1) * ax) * ay;
}

// The cubic B-spline displacement of a g x g lattice (values in destN units)
// at (x, y) of an rw x rh image, in pixels.
std::array<double, 2> displacement(const std::vector<float>& cps, int g, double x, double y, double rw, double rh) {
  if (x < 0 || y < 0 || x > rw - 1 || y > rh - 1) return {0, 0};
  // Uniform cubic B-spline weights; at t = 0 they are 1/6, 4/6, 1/6, 0, and for any t in [0, 1]
  // they sum to 1.
  auto basis = [](double t, double b[4]) {
    b[0] = (1 - t) * (1 - t) * (1 - t) / 6;
    b[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
    b[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
    b[3] = t * t * t / 6;
  };
  // Knots 0..g-1 span pixels 0..rw-1, and the max guards a one-pixel image. Example: rw = 40, g =
  // 4 gives a spacing of 13, so x = 13 lands on u = 1.0.
  const double u = x / (std::max(rw - 1, 1.0) / (g - 1)), v = y / (std::max(rh - 1, 1.0) / (g - 1));
  const double iu = std::floor(u), iv = std::floor(v);
  double bu[4], bv[4];
  basis(std::clamp(u - iu, 0.0, 1.0), bu);
  basis(std::clamp(v - iv, 0.0, 1.0), bv);
  std::array<double, 2> d = {0, 0};
  for (int jj = 0; jj < 4; ++jj)
    for (int ii = 0; ii < 4; ++ii) {
      // Taps outside the lattice reuse the nearest border control point.
      const int i = std::clamp(int(iu) - 1 + ii, 0, g - 1), j = std::clamp(int(iv) - 1 + jj, 0, g - 1);
      // Control values are in destN units; multiplying by rw/2 gives pixels, so 0.04 on a 40-pixel
      // width is 0.8 pixels.
      d[0] += bu[ii] * bv[jj] * cps[2 * (j * g + i)] * rw / 2;
      d[1] += bu[ii] * bv[jj] * cps[2 * (j * g + i) + 1] * rh / 2;
    }
  return d;
}

// Control points are interleaved (x, y) per point, row-major over the g x g lattice, as
// displacement indexes them.
struct Lattice {
  std::vector<float> cps;  // empty = none
  int g = 0;
  // False displaces the fixed pixel before the inverse pose; true displaces the moving coordinate
  // after it.
  bool source = false;  // on the moving image
};

// The 45 moment sums of the forward direction: moving features a sampled on
// the fixed grid b under H.
Sums cpuMoments(const Planes& a, const Planes& b, const double H[9], const Lattice& lat, bool edge) {
  double Hi[9];
  // Each fixed pixel is carried into the moving image by the inverse, so H maps moving coordinates
  // to fixed ones.
  inv3(H, Hi);
  // Layout: s[0] weight; s[1..4] moving features; s[5..8] fixed features; s[9..24] cross products
  // a_i b_j; s[25..34] and s[35..44] the upper triangles of a_i a_j and b_i b_j.
  Sums s{};
  auto ramp = [](double v, double lo, double hi) {
    // Product of two linear ramps, each reaching 1 two pixels inside its bound: with lo = 2, v = 2
    // gives 0, v = 3 gives 0.5, v >= 4 gives 1.
    return std::clamp((v - lo) / 2, 0.0, 1.0) * std::clamp((hi - v) / 2, 0.0, 1.0);
  };
  for (uint32_t y = 0; y < b.h; ++y)
    for (uint32_t x = 0; x < b.w; ++x) {
      // The pose works in 1-based coordinates; the -1 after the division returns to 0-based
      // pixels.
      double X[3] = {x + 1.0, y + 1.0, 1.0};
      if (!lat.cps.empty() && !lat.source) {
        const auto d = displacement(lat.cps, lat.g, x, y, b.w, b.h);
        X[0] += d[0], X[1] += d[1];
      }
      const double pz = Hi[6] * X[0] + Hi[7] * X[1] + Hi[8];
      // Points on or near the pose's line at infinity have no image and are skipped.
      if (std::fabs(pz) < 1e-8) continue;
      double sx = (Hi[0] * X[0] + Hi[1] * X[1] + Hi[2]) / pz - 1;
      double sy = (Hi[3] * X[0] + Hi[4] * X[1] + Hi[5]) / pz - 1;
      if (!lat.cps.empty() && lat.source) {
        const auto d = displacement(lat.cps, lat.g, sx, sy, a.w, a.h);
        sx += d[0], sy += d[1];
      }
      // The window keeps two pixels of margin; the taper below then rises from zero at its edge.
      if (!(sx >= 2 && sx <= a.w - 3.0 && sy >= 2 && sy <= a.h - 3.0)) continue;
      double w = ramp(sx, 2, a.w - 3.0) * ramp(sy, 2, a.h - 3.0);
      // Edge weighting multiplies the moving edge weight, sampled bilinearly, by the fixed one at
      // its own pixel.
      if (edge) w *= sample(a, -1, sx, sy) * b.mag[size_t(y) * b.w + x];
      // The negated test also drops NaN weights, so s[0] counts only contributing pixels.
      if (!(w > 0)) continue;
      double av[4], bv[4];
      for (int i = 0; i < 4; ++i) av[i] = sample(a, i, sx, sy), bv[i] = b.at(i, x, y);
      s[0] += w;
      for (int i = 0; i < 4; ++i) {
        s[1 + i] += w * av[i];
        s[5 + i] += w * bv[i];
        for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] += w * av[i] * bv[j];
      }
      // k walks the ten pairs i <= j in row order: (0,0), (0,1), (0,2), (0,3), (1,1), ... (3,3).
      for (int i = 0, k = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j, ++k) {
          s[25 + k] += w * av[i] * av[j];
          s[35 + k] += w * bv[i] * bv[j];
        }
    }
  return s;
}

// 4 x 4 inverse by Gauss-Jordan elimination with partial pivoting.
std::array<double, 16> inverse4(std::array<double, 16> m) {
  std::array<double, 16> r{};
  for (int i = 0; i < 4; ++i) r[i * 5] = 1;
  for (int c = 0; c < 4; ++c) {
    int p = c;
    for (int i = c + 1; i < 4; ++i)
      if (std::fabs(m[i * 4 + c]) > std::fabs(m[p * 4 + c])) p = i;
    // Rows swap in both m and r, so r takes every row operation that reduces m to identity and
    // ends as the inverse.
    for (int k = 0; k < 4; ++k) std::swap(m[c * 4 + k], m[p * 4 + k]), std::swap(r[c * 4 + k], r[p * 4 + k]);
    const double d = m[c * 4 + c];
    for (int k = 0; k < 4; ++k) m[c * 4 + k] /= d, r[c * 4 + k] /= d;
    for (int i = 0; i < 4; ++i)
      if (i != c) {
        const double f = m[i * 4 + c];
        for (int k = 0; k < 4; ++k) m[i * 4 + k] -= f * m[c * 4 + k], r[i * 4 + k] -= f * r[c * 4 + k];
      }
  }
  return r;
}

// The exact SMI score n tr(G_A^-1 C G_B^-1 C^T), each covariance ridged by
// 1e-4 of its mean eigenvalue.
double exactSmi(const Sums& s) {
  const double n = s[0];
  std::array<double, 16> C{}, GA{}, GB{};
  // Maps (i, j) to the upper-triangle index used by cpuMoments: (1, 3) gives 4 + 2 = 6, and (2, 1)
  // swaps to (1, 2), giving 5.
  auto tri = [](int i, int j) {
    if (i > j) std::swap(i, j);
    const int row[4] = {0, 4, 7, 9};
    return row[i] + j - i;
  };
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Dividing by n turns the weighted sums into means, so C, GA and GB are weighted
      // covariances.
      C[i * 4 + j] = s[9 + 4 * i + j] / n - s[1 + i] / n * s[5 + j] / n;
      GA[i * 4 + j] = s[25 + tri(i, j)] / n - s[1 + i] / n * s[1 + j] / n;
      GB[i * 4 + j] = s[35 + tri(i, j)] / n - s[5 + i] / n * s[5 + j] / n;
    }
  // A diagonal sum over 4 is the mean eigenvalue, since the trace is the eigenvalue sum.
  const double ra = 1e-4 * (GA[0] + GA[5] + GA[10] + GA[15]) / 4, rb = 1e-4 * (GB[0] + GB[5] + GB[10] + GB[15]) / 4;
  for (int i = 0; i < 4; ++i) GA[i * 5] += ra, GB[i * 5] += rb;
  const auto ai = inverse4(GA), bi = inverse4(GB);
  double phi = 0;  // sum_ij (A^-1 C B^-1)_ij C_ij
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double w = 0;
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) w += ai[i * 4 + k] * C[k * 4 + l] * bi[l * 4 + j];
      phi += w * C[i * 4 + j];
    }
  return n * phi;
}

class PoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Image fixed = texture(kFw, kFh, 5);
    double truth[9];
    // The moving image is the fixed texture warped by truth; every test evaluates at H, a nearby
    // pose, never at truth.
    similarity(4, 1.0, 0.6, -0.4, kFw / 2.0, kFh / 2.0, truth);
    setPair(h, warpToMoving(fixed, truth, kMw, kMh), fixed);
    // A small rotation and a sub-pixel shift away from the true pose.
    similarity(6.5, 1.02, 0.37, -0.29, kFw / 2.0, kFh / 2.0, H);
    // The feature planes exist only after needImages succeeds, so they are read here once per
    // test.
    ASSERT_TRUE(e().needImages().ok());
    a = readPlanes(e(), 0);
    b = readPlanes(e(), 1);
  }
  engine::Engine& e() { return eng(h); }

  Handle h;
  double H[9];
  Planes a, b;
};

TEST_F(PoseTest, MomentSumsMatchTheCpuModelOfThePixelPairs) {
  struct Case {
    const char* what;
    const char* json;
    Lattice lat;
    bool edge;
  } cases[] = {
      {"no lattice", R"({"ffd": false})", {}, false},
      {"lattice on the fixed grid", R"({"ffd": true, "ffd_grid": 3, "ffd_source": false})", {{}, 3, false}, false},
      {"lattice on the moving image", R"({"ffd": true, "ffd_grid": 4, "ffd_source": true})", {{}, 4, true}, false},
      {"edge weights", R"({"ffd": false, "metric": "smi_edge"})", {}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(h, c.json);
    if (c.lat.g > 0) {
      // The lattice holds 2*g*g values, filled with a fixed sine pattern of amplitude 0.04, at
      // most 0.8 pixels on the 40-pixel fixed width.
      c.lat.cps.resize(2 * c.lat.g * c.lat.g);
      for (size_t i = 0; i < c.lat.cps.size(); ++i) c.lat.cps[i] = 0.04f * std::sin(2.1f * i + 0.5f);
      ASSERT_EQ(tvk_set_ffd(h, c.lat.cps.data(), c.lat.cps.size()), 0);
    }
    double gpu[45];
    ASSERT_EQ(tvk_moments(h, H, gpu), 0) << takeError(h);
    const Sums cpu = cpuMoments(a, b, H, c.lat, c.edge);
    // At least 300 weighted pixels; the tolerance then scales with s[0], e.g. s[0] = 1000 allows
    // 0.02 plus 1e-5 of each sum.
    ASSERT_GT(cpu[0], 300);
    for (int k = 0; k < 45; ++k) EXPECT_NEAR(gpu[k], cpu[k], 2e-5 * cpu[0] + 1e-5 * std::fabs(cpu[k])) << "sum " << k;

    // The edge-weighted case is checked on its sums only; exactSmi models the plain weighted pixel
    // pairs.
    if (c.edge) continue;
    // The forward part of the score, recomputed from the sums.
    configure(h, R"({"symmetric": false, "exact": true})");
    double out[3];
    ASSERT_EQ(tvk_score(h, H, out), 0) << takeError(h);
    EXPECT_NEAR(out[1], exactSmi(cpu), 1e-4 * std::fabs(out[1]));
  }
}

TEST_F(PoseTest, TileHeatMatchesTheCpuModel) {
  // Three tiles per side, and a tile needs at least kMin samples to get a nonzero heat.
  constexpr uint32_t G = 3, kMin = 20;
  float dest[G * G], src[G * G];
  double mean = 0;
  ASSERT_EQ(tvk_tile_heat(h, H, G, kMin, &mean, dest, src, G * G), 0) << takeError(h);
  double Hi[9];
  inv3(H, Hi);
  // Direction 0 tiles the fixed image and samples the moving one under H^-1;
  // direction 1 tiles the moving image and samples the fixed one under H.
  auto tile = [&](const Planes& tiled, const Planes& other, const double* M, bool moving_tiled, uint32_t tx,
                  uint32_t ty) {
    double n = 0, sa[4] = {}, sb[4] = {}, sab[16] = {};
    // Integer tile bounds: a width of 40 splits as 0..13, 13..26, 26..40; a height of 32 as 0..10,
    // 10..21, 21..32.
    for (uint32_t y = ty * tiled.h / G; y < (ty + 1) * tiled.h / G; ++y)
      for (uint32_t x = tx * tiled.w / G; x < (tx + 1) * tiled.w / G; ++x) {
        double px, py;
        mapPoint(M, x + 1.0, y + 1.0, px, py);
        px -= 1, py -= 1;
        // The same two-pixel window as the moments, but each sample weighs 1 with no taper.
        if (!(px >= 2 && px <= other.w - 3.0 && py >= 2 && py <= other.h - 3.0)) continue;
        double av[4], bv[4];
        for (int i = 0; i < 4; ++i) {
          const double here = tiled.at(i, x, y), there = sample(other, i, px, py);
          // av always holds moving features and bv fixed ones, whichever side is tiled.
          av[i] = moving_tiled ? here : there;
          bv[i] = moving_tiled ? there : here;
        }
        n += 1;
        for (int i = 0; i < 4; ++i) {
          sa[i] += av[i], sb[i] += bv[i];
          for (int j = 0; j < 4; ++j) sab[4 * i + j] += av[i] * bv[j];
        }
      }
    if (n < kMin) return 0.0;
    double v = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const double c = sab[4 * i + j] / n - sa[i] / n * sb[j] / n;
        v += c * c;
      }
    // The heat is n times the squared Frobenius norm of the tile's cross-covariance.
    return n * v;
  };
  double sum = 0;
  int zero = 0;
  for (uint32_t ty = 0; ty < G; ++ty)
    for (uint32_t tx = 0; tx < G; ++tx) {
      const double d = tile(b, a, Hi, false, tx, ty), s = tile(a, b, H, true, tx, ty);
      EXPECT_NEAR(dest[ty * G + tx], d, 1e-3 * d + 1e-3) << tx << ", " << ty;
      EXPECT_NEAR(src[ty * G + tx], s, 1e-3 * s + 1e-3) << tx << ", " << ty;
      sum += d + s;
      zero += (d == 0) + (s == 0);
    }
  // At least one of the 2*G*G tiles must carry heat, or the comparison proves little.
  EXPECT_LT(zero, 2 * int(G * G));
  // The mean averages all 2*G*G tiles, zero tiles included.
  EXPECT_NEAR(mean, sum / (2 * G * G), 1e-3 * mean);
}

// moments_coefs (the GPU road) against the host's scores and coefficients
// from the same partial rows, for every score family, both lanes at once.
TEST_F(PoseTest, CoefficientKernelMatchesTheHost) {
  std::vector<lie::Mat3> poses(3), inverses(3);
  for (int i = 0; i < 3; ++i) {
    double P[9];
    similarity(6.5 - 2 * i, 1.0 + 0.01 * i, 0.4 * i, -0.3, kFw / 2.0, kFh / 2.0, P);
    if (i == 2) P[2] += 200;  // no overlap: undefined
    std::copy(P, P + 9, poses[i].begin());
    inverses[i] = lie::inv3(poses[i]);
  }
  struct Case {
    const char* json;
    moments::Family fam;
    bool exact;
  } cases[] = {{R"({"metric": "smi", "exact": false})", moments::Family::smi, false},
               {R"({"metric": "smi", "exact": true})", moments::Family::smi, true},
               {R"({"metric": "e4"})", moments::Family::e4, false},
               {R"({"metric": "lmax"})", moments::Family::lmax, false}};
  pose::PoseGpu& pg = e().pose;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    configure(h, c.json);
    ASSERT_TRUE(e().needImages().ok());
    const pose::Cfg cfg{{}, c.fam, c.exact, false};
    // Lane 0 samples side 0 against side 1 under the poses; lane 1 does the reverse under their
    // inverses.
    const pose::Dir dirs[2] = {{&e().feats[0], &e().feats[1], poses, cfg},
                               {&e().feats[1], &e().feats[0], inverses, cfg}};
    ASSERT_TRUE(pg.momentsPass(0, dirs[0]).ok());  // writes the poses
    ASSERT_TRUE(pg.momentsPass(1, dirs[1]).ok());
    // Scores and coefficients are staged only after both lanes' moment passes.
    pg.stageScores(dirs, 3);
    for (int lane = 0; lane < 2; ++lane) {
      const pose::Lane& l = pg.lanes[lane];
      // Per pose: nparts partial rows of 45 sums, 102 coefficients and one score.
      std::vector<float> part(3 * l.nparts * 45), cmb(3 * 102), sc(3);
      e().g.read(l.part.id, 0, part.data(), part.size() * 4);
      e().g.read(l.cmb.id, 0, cmb.data(), cmb.size() * 4);
      e().g.read(l.sc.id, 0, sc.data(), sc.size() * 4);
      ASSERT_TRUE(e().g.wait().ok());
      for (int z = 0; z < 3; ++z) {
        SCOPED_TRACE("lane " + std::to_string(lane) + " pose " + std::to_string(z));
        // The partial rows are reduced on the host so both roads start from the same sums.
        const Sums s = moments::sumPart(part.data() + z * l.nparts * 45, l.nparts, 45);
        const moments::Stats host = c.fam == moments::Family::smi ? moments::scoreFromMoments(s, c.exact, 1e-4)
                                                                  : moments::copulaFromMoments(s, c.fam, true);
        // The pose with no overlap must give the no-score sentinel and all 102 coefficients zero.
        if (z == 2) {
          EXPECT_EQ(sc[z], moments::kNoScore);
          for (int k = 0; k < 102; ++k) EXPECT_EQ(cmb[z * 102 + k], 0.0f);
          continue;
        }
        ASSERT_GT(host.score, 0);
        EXPECT_NEAR(sc[z], host.score, 2e-3 * host.score);
        const float* got = cmb.data() + z * 102;
        moments::Stats want = host;
        if (c.fam != moments::Family::smi) {
          // The GPU's central differences take a step 100 times the host's:
          // the reference takes the same step, and W and M-hat follow from g.
          const size_t K = c.fam == moments::Family::e4 ? 25 : 45;
          for (size_t k = 0; k < K; ++k) {
            // Step size: with s[0] = 500 and s[k] = 0.2, max(0.2, 0.5, 1e-6) = 0.5, so h = 5e-4.
            const double h = 1e-3 * std::max(std::max(std::fabs(s[k]), 1e-3 * s[0]), 1e-6);
            Sums up = s, dn = s;
            up[k] += h, dn[k] -= h;
            want.coef[40 + k] = float((moments::copulaScore(up, c.fam) - moments::copulaScore(dn, c.fam)) / (2 * h));
          }
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
              // Entries 0..15 must be half the derivative for the cross sums.
              EXPECT_EQ(got[4 * i + j], 0.5f * got[40 + 9 + 4 * i + j]);
              const float d = got[40 + 25 + moments::tri(i, j)];
              // Entries 20..35 negate the derivative for the moving auto-sums, halved off the
              // diagonal.
              EXPECT_EQ(got[20 + 4 * i + j], i == j ? -d : -0.5f * d);
            }
        }
        float largest = 0;
        for (int k = 40; k < 85; ++k) largest = std::max(largest, std::fabs(want.coef[k]));
        for (int k = 0; k < 102; ++k) {
          // For copula families, entries below 40 other than 16 and 36 were already fixed by the
          // relations above.
          if (c.fam != moments::Family::smi && (k < 40 && k != 16 && k != 36)) continue;  // checked above
          // Entries 85..100 are scaled by |coef[85]| + |coef[90]|; all others by the largest
          // gradient entry.
          const float scale = k >= 85 && k < 101 ? std::fabs(want.coef[85]) + std::fabs(want.coef[90]) : largest;
          // The copula functions in f32 lose more to cancellation (fourth
          // powers of normal scores) than the SMI formulas.
          const float rel = c.fam == moments::Family::smi ? 3e-3f : 2e-2f;
          EXPECT_NEAR(got[k], want.coef[k], rel * scale + 1e-6f) << "coefficient " << k;
        }
      }
    }
  }
}

// The climb's stages on the GPU: the selected pose's tangent pass equals the
// batch gradient of that pose, and the spline cell sums reassemble the
// lattice gradient and a positive semi-definite Gauss-Newton matrix.
TEST_F(PoseTest, ClimbStagesMatchTheBatchPasses) {
  configure(h, R"({"metric": "smi", "exact": true, "ffd": true, "ffd_grid": 4, "ffd_source": false})");
  std::vector<float> cps(32);
  for (size_t i = 0; i < cps.size(); ++i) cps[i] = 0.02f * std::cos(1.3f * i);
  ASSERT_EQ(tvk_set_ffd(h, cps.data(), cps.size()), 0);
  ASSERT_TRUE(e().needImages().ok());
  pose::PoseGpu& pg = e().pose;
  pair::Pair& pr = e().pr;
  std::vector<lie::Mat3> poses(4);
  for (int i = 0; i < 4; ++i) {
    double P[9];
    similarity(6.5 - i, 1.0, 0.3 * i, -0.3, kFw / 2.0, kFh / 2.0, P);
    std::copy(P, P + 9, poses[i].begin());
  }
  const pose::Cfg cfg = pr.fwdCfg();
  const pose::Dir dir{&e().feats[0], &e().feats[1], poses, cfg};
  ASSERT_TRUE(pg.momentsPass(0, dir).ok());
  pg.stageScores(std::span(&dir, 1), 4);
  // The pose to differentiate is chosen on the device: index 2 is written as a float into a
  // 16-byte storage buffer that stageGrad reads.
  const uint32_t pick = 2;
  gpu::gpu::Buf pickb = e().g.storage(16);
  const float pickv[4] = {float(pick), 0, 0, 0};
  e().g.writeSlice(pickb.id, pickv, 4);
  const auto rows = pg.stageGrad(pickb, lie::Group::homography, std::span(&dir, 1));
  // Each tangent row holds 44 floats.
  std::vector<float> tpart(rows[0] * 44);
  e().g.read(pg.lanes[0].tpart.id, 0, tpart.data(), tpart.size() * 4);
  pg.stageFfdCells(0, dir);
  const uint32_t cells = 16;
  // Each of the 16 cells holds 332 floats: entries 0..299 are the Gauss-Newton blocks of 100
  // tap-pair combinations, three values each, and 300..331 the 16 taps' x and y gradients.
  std::vector<float> cell(cells * 332);
  e().g.read(pg.lanes[0].ffdp.id, 0, cell.data(), cell.size() * 4);
  ASSERT_TRUE(e().g.wait().ok());
  // The buffer is released only after the wait, once the queued work is done.
  e().g.release(pickb);

  std::vector<pose::Grad> batch[1];
  const pose::Dir one{&e().feats[0], &e().feats[1], std::span(&poses[pick], 1), cfg};
  ASSERT_TRUE(pg.grads2(std::span(&one, 1), lie::Group::homography, true, batch).ok());
  const pose::Grad staged =
      pose::PoseGpu::makeGrad(batch[0][0].score, batch[0][0].n, tpart.data(), rows[0], lie::Group::homography, true);
  for (int k = 0; k < 8; ++k)
    EXPECT_NEAR(staged.grad[k], batch[0][0].grad[k], 1e-3 * std::fabs(batch[0][0].grad[k]) + 1);
  // The 8 x 8 Hessian entries are held to 1e-3 of its first diagonal entry.
  for (int k = 0; k < 64; ++k)
    EXPECT_NEAR((*staged.hess)[k], (*batch[0][0].hess)[k], 1e-3 * std::fabs((*batch[0][0].hess)[0]));

  // Lattice gradient: each cell's tap sums belong to the control points of
  // its 4 x 4 taps (clamped at the border).
  const int g = 4, P = 2 * g * g;
  std::vector<double> direct(P);
  double score = 0;
  ASSERT_TRUE(pg.ffdGrads(one, std::span(&score, 1), direct).ok());
  std::vector<double> assembled(P, 0.0), M(P * P, 0.0);
  // Control point of tap (ii, jj) for cell (cu, cv), clamped: cell cu = 0 with ii = 0 maps to
  // column 0, not -1.
  auto point = [&](int cu, int cv, int ii, int jj) {
    return std::clamp(cv - 1 + jj, 0, g - 1) * g + std::clamp(cu - 1 + ii, 0, g - 1);
  };
  const int pairs[10][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}};
  auto pairIndex = [&](int p, int q) {
    if (p > q) std::swap(p, q);
    for (int k = 0; k < 10; ++k)
      if (pairs[k][0] == p && pairs[k][1] == q) return k;
    return -1;
  };
  for (int c = 0; c < int(cells); ++c) {
    const float* s = cell.data() + c * 332;
    const int cu = c % g, cv = c / g;
    for (int t = 0; t < 16; ++t) {
      const int pt = point(cu, cv, t % 4, t / 4);
      assembled[2 * pt] += s[300 + 2 * t];
      assembled[2 * pt + 1] += s[301 + 2 * t];
    }
    for (int t1 = 0; t1 < 16; ++t1)
      for (int t2 = 0; t2 < 16; ++t2) {
        // The block for taps t1, t2 sits at 10 times the x-tap pair index plus the y-tap pair
        // index, with values xx, xy, yy.
        const float* k = s + 3 * (10 * pairIndex(t1 % 4, t2 % 4) + pairIndex(t1 / 4, t2 / 4));
        const int p1 = point(cu, cv, t1 % 4, t1 / 4), p2 = point(cu, cv, t2 % 4, t2 / 4);
        M[(2 * p1) * P + 2 * p2] += k[0];
        M[(2 * p1) * P + 2 * p2 + 1] += k[1];
        // k[1] fills both cross slots, so M is symmetric by construction.
        M[(2 * p1 + 1) * P + 2 * p2] += k[1];
        M[(2 * p1 + 1) * P + 2 * p2 + 1] += k[2];
      }
  }
  double largest = 0;
  for (double v : direct) largest = std::max(largest, std::fabs(v));
  ASSERT_GT(largest, 0);
  for (int j = 0; j < P; ++j) EXPECT_NEAR(assembled[j], direct[j], 2e-3 * largest) << "value " << j;
  double trace = 0;
  for (int i = 0; i < P; ++i) trace += M[i * P + i];
  ASSERT_GT(trace, 0);
  // Cholesky of M plus a 1e-6·trace ridge: a positive pivot at every step shows M is positive
  // semi-definite up to that ridge.
  std::vector<double> L(P * P, 0.0);
  for (int i = 0; i < P; ++i)
    for (int j = 0; j <= i; ++j) {
      EXPECT_NEAR(M[i * P + j], M[j * P + i], 1e-6 * trace);
      double s = M[i * P + j] + (i == j ? 1e-6 * trace : 0);
      for (int k = 0; k < j; ++k) s -= L[i * P + k] * L[j * P + k];
      if (i == j) {
        ASSERT_GT(s, 0) << "pivot " << i;
        L[i * P + i] = std::sqrt(s);
      } else {
        L[i * P + j] = s / L[j * P + j];
      }
    }
}

TEST_F(PoseTest, PairBatchesAgreeWithSinglePoses) {
  pair::Pair& pr = e().pr;
  std::vector<lie::Mat3> poses(3);
  for (int i = 0; i < 3; ++i) {
    double P[9];
    similarity(6.5 - i, 1.0, 0.3 * i, -0.3, kFw / 2.0, kFh / 2.0, P);
    if (i == 1) P[2] += 500;  // no overlap: an undefined score, 0 either way
    std::copy(P, P + 9, poses[i].begin());
  }
  for (bool symmetric : {false, true}) {
    SCOPED_TRACE(symmetric ? "symmetric" : "forward");
    configure(h, symmetric ? R"({"symmetric": true})" : R"({"symmetric": false})");
    ASSERT_TRUE(e().needImages().ok());
    std::vector<double> batch(3);
    ASSERT_TRUE(pr.scorePoses(poses, std::nullopt, batch).ok());
    std::vector<pose::Grad> grads(3);
    ASSERT_TRUE(pr.gradBatch(poses, lie::Group::affine, true, grads).ok());
    for (int i = 0; i < 3; ++i) {
      double out[3];
      ASSERT_EQ(tvk_score(h, poses[i].data(), out), 0);
      // The batch and single-pose scores must match exactly, not just closely.
      EXPECT_EQ(batch[i], out[0]) << i;
      EXPECT_NEAR(grads[i].score, out[0], 1e-9 * std::fabs(out[0])) << i;
    }
    // The no-overlap pose scores exactly zero in both modes.
    EXPECT_EQ(batch[1], 0.0);
  }
  // beats: a tie does not win, 2e-6 above 1 does, 1e-13 over 0 does not, and NaN on either side
  // never does.
  EXPECT_FALSE(pair::beats(1.0, 1.0));
  EXPECT_TRUE(pair::beats(1.0 + 2e-6, 1.0));
  EXPECT_FALSE(pair::beats(1e-13, 0.0));
  EXPECT_FALSE(pair::beats(NAN, 0.0));
  EXPECT_FALSE(pair::beats(1.0, NAN));
}

}  // namespace
