// The POS-GIFT phase-congruency stage against a CPU recomputation in f64
// (naive DFTs, the same filter bank, noise model and moment map), and the
// host-side helpers of the detector: pyramid sizes, ring geometry, settings
// mapping and the guided re-matching's model fits.
#include "posgift/posgift.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <set>
#include <vector>

#include "engine.h"
#include "settings.h"
#include "support/host.h"

namespace {

using cd = std::complex<double>;
using testsupport::Image;

// In-place 2-D DFT of an n x n plane (rows then columns), unscaled forward,
// scaled by 1/n^2 inverse.
void dft2(std::vector<cd>& a, uint32_t n, bool inverse) {
  const double sgn = inverse ? 1.0 : -1.0;
  std::vector<cd> tw(n), line(n), out(n);
  for (uint32_t k = 0; k < n; ++k) tw[k] = std::polar(1.0, sgn * 2.0 * std::numbers::pi * k / n);
  for (int axis = 0; axis < 2; ++axis)
    for (uint32_t l = 0; l < n; ++l) {
      for (uint32_t i = 0; i < n; ++i) line[i] = axis == 0 ? a[l * n + i] : a[i * n + l];
      for (uint32_t k = 0; k < n; ++k) {
        cd s = 0;
        for (uint32_t i = 0; i < n; ++i) s += line[i] * tw[(uint64_t{i} * k) % n];
        out[k] = inverse ? s / double(n) : s;
      }
      for (uint32_t i = 0; i < n; ++i) (axis == 0 ? a[l * n + i] : a[i * n + l]) = out[i];
    }
}

struct PcRef {
  std::vector<double> pc;               // detection map
  std::vector<std::vector<double>> cs;  // amplitude sum per orientation
};

// The phase-congruency detection map of a w x h image (values in [0, 1]).
PcRef phaseCongruency(const std::vector<float>& img, uint32_t w, uint32_t h, const posgift::Settings& s,
                      const posgift::Struct& st) {
  const uint32_t n = fft::planSize(std::max(w, h), 1);
  std::vector<cd> spectrum(size_t(n) * n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      uint32_t sx = x % (2 * w), sy = y % (2 * h);
      if (sx >= w) sx = 2 * w - 1 - sx;
      if (sy >= h) sy = 2 * h - 1 - sy;
      spectrum[size_t(y) * n + x] = 255.0 * img[size_t(sy) * w + sx];
    }
  dft2(spectrum, n, false);
  auto freq = [&](uint32_t k) {
    int kk = int(k);
    if (k >= (n + 1) / 2) kk -= int(n);
    return double(kk) / (n % 2 == 0 ? n : n - 1);
  };
  const size_t px = size_t(w) * h;
  PcRef r;
  r.pc.assign(px, 0);
  std::vector<double> m0(px, 0), m1(px, 0), m2(px, 0), m3(px, 0);
  const double pi = std::numbers::pi;
  for (uint32_t o = 0; o < st.no; ++o) {
    std::vector<std::vector<cd>> planes(st.ns, spectrum);
    for (uint32_t sc = 0; sc < st.ns; ++sc) {
      for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
          const double fx = freq(x), fy = freq(y);
          const bool zero = x == 0 && y == 0;
          const double radius = zero ? 1.0 : std::hypot(fx, fy);
          const double theta = std::atan2(-fy, fx);
          const double lp = 1.0 / (1.0 + std::pow(radius / 0.45, 30));
          const double fo = 1.0 / (s.min_wl * std::pow(s.mult, sc));
          const double ls = std::log(s.sigma_onf), lr = std::log(radius / fo);
          const double lg = zero ? 0.0 : std::exp(-lr * lr / (2 * ls * ls)) * lp;
          const double a = o * pi / st.no;
          const double ds = std::sin(theta) * std::cos(a) - std::cos(theta) * std::sin(a);
          const double dc = std::cos(theta) * std::cos(a) + std::sin(theta) * std::sin(a);
          const double dth = std::min(std::fabs(std::atan2(ds, dc)) * st.no / 2.0, pi);
          planes[sc][size_t(y) * n + x] *= lg * (std::cos(dth) + 1) / 2;
        }
      dft2(planes[sc], n, true);
    }
    std::vector<double> energy(px), weight(px), a0(px), sum_a(px);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const size_t i = size_t(y) * w + x, pi_ = size_t(y) * n + x;
        double sa = 0, se = 0, so = 0, ma = 0;
        for (uint32_t sc = 0; sc < st.ns; ++sc) {
          const cd c = planes[sc][pi_];
          sa += std::abs(c);
          se += c.real();
          so += c.imag();
          ma = std::max(ma, std::abs(c));
        }
        a0[i] = std::abs(planes[0][pi_]);
        const double xe = std::hypot(se, so) + 0.0001, me = se / xe, mo = so / xe;
        double e = 0;
        for (uint32_t sc = 0; sc < st.ns; ++sc) {
          const cd c = planes[sc][pi_];
          e += c.real() * me + c.imag() * mo - std::fabs(c.real() * mo - c.imag() * me);
        }
        const double width = (sa / (ma + 0.0001) - 1) / (st.ns - 1);
        energy[i] = e;
        weight[i] = sa == 0 ? 0 : 1.0 / (1.0 + std::exp((s.cutoff - width) * s.pc_g)) / sa;
        sum_a[i] = sa;
      }
    r.cs.push_back(sum_a);
    // The noise threshold from the median of the finest scale's amplitude,
    // read off the same 4096-bin log histogram the GPU uses.
    std::vector<double> hist(4096, 0);
    for (double v : a0) {
      uint32_t b = 0;
      if (v != 0) b = uint32_t(std::clamp((std::log2(v) + 30) * 64, 0.0, 4095.0));
      hist[b] += 1;
    }
    const double half = px * 0.5;
    double before = 0, median = 0;
    for (uint32_t b = 0; b < 4096; ++b) {
      if (hist[b] > 0 && before + hist[b] >= half) {
        median = std::exp2(-30 + (b + (half - before) / hist[b]) / 64);
        break;
      }
      before += hist[b];
    }
    const double tau = median / std::sqrt(std::log(4.0));
    const double inv = 1 / s.mult;
    const double total = tau * (1 - std::pow(inv, st.ns)) / (1 - inv);
    const double T = total * std::sqrt(pi / 2) + s.pc_k * total * std::sqrt((4 - pi) / 2);
    const double ang = o * pi / st.no;
    for (size_t i = 0; i < px; ++i) {
      const double po = weight[i] * std::max(energy[i] - T, 0.0);
      const double cx = po * std::cos(ang), cy = po * std::sin(ang);
      m0[i] += po;
      m1[i] += cx * cx;
      m2[i] += cy * cy;
      m3[i] += cx * cy;
    }
  }
  for (size_t i = 0; i < px; ++i) {
    double v = m0[i];
    if (s.det_map == posgift::DetMap::min_moment) {
      const double cx2 = m1[i] / (st.no / 2.0), cy2 = m2[i] / (st.no / 2.0), cxy = 4 * m3[i] / st.no;
      const double den = std::hypot(cxy, cx2 - cy2) + 0.0001;
      v = std::max((cy2 + cx2 - den) / 2, 0.0);
    }
    r.pc[i] = v;
  }
  return r;
}

// ---- On the device -----------------------------------------------------------------------

class PcOnDevice : public ::testing::Test {
 protected:
  testsupport::Handle h;
  engine::Engine& e() { return *reinterpret_cast<engine::Engine*>(h.e); }
};

// One described level (scale 1) of a small image; the detector's map
// buffers then hold that level. Both detection maps are checked.
TEST_F(PcOnDevice, DetectionMapMatchesCpuRecomputation) {
  const uint32_t w = 130, hh = 128;
  const Image img = testsupport::texture(w, hh, 7);
  testsupport::setPair(h, img, img);
  for (const char* corners : {"true", "false"}) {
    SCOPED_TRACE(corners);
    testsupport::configure(h, std::string(R"({"pg_search":false,"pg_n_octaves":1,"pg_corners":)") + corners + "}");
    tvk_detect_result r{};
    ASSERT_EQ(tvk_detect(h, &r), 0) << testsupport::takeError(h);
    ASSERT_EQ(r.levels1, 1u);
    posgift::PosGift& d = *e().pg;
    const PcRef ref = phaseCongruency(img.px, w, hh, d.set, d.S);

    std::vector<float> pc(size_t(w) * hh), cs(size_t(w) * hh * d.S.no);
    e().g.read(d.pc.id, 0, pc.data(), pc.size() * 4);
    e().g.read(d.sides[0].cs0.id, 0, cs.data(), cs.size() * 4);
    ASSERT_TRUE(e().g.wait().ok());
    double peak = 0, worst = 0;
    for (double v : ref.pc) peak = std::max(peak, v);
    ASSERT_GT(peak, 0);
    // The spectrum's mean term dominates the f32 FFT's rounding, and the
    // noise threshold subtracts nearly equal values: a few per cent at the
    // worst pixel, far less on average.
    double sum = 0;
    for (size_t i = 0; i < pc.size(); ++i) {
      worst = std::max(worst, std::fabs(pc[i] - ref.pc[i]));
      sum += std::fabs(pc[i] - ref.pc[i]);
    }
    EXPECT_LT(worst, 0.03 * peak);
    EXPECT_LT(sum / pc.size(), 1e-3 * peak);
    for (uint32_t o = 0; o < d.S.no; ++o) {
      double cpeak = 0, cworst = 0;
      for (size_t i = 0; i < pc.size(); ++i) {
        cpeak = std::max(cpeak, ref.cs[o][i]);
        cworst = std::max(cworst, std::fabs(cs[o * pc.size() + i] - ref.cs[o][i]));
      }
      EXPECT_LT(cworst, 2e-3 * cpeak) << "orientation " << o;
    }
  }
}

// Released mode keeps every ring map of the level (203 x 201, the only
// level its 96-pixel rings allow): the spectral norms of the amplitude sums
// and the Gaussian ring maps of the range-normalised channels, against f64
// recomputations from the device's own inputs. Odd sizes and the even
// kernels of rings 0 and 1 (8 and 24 taps, centre left of the middle) meet
// the borders of both passes.
TEST_F(PcOnDevice, RingMapsAndSpectralNormsMatchCpuRecomputation) {
  const uint32_t w = 203, hh = 201;
  const Image img = testsupport::texture(w, hh, 3);
  testsupport::setPair(h, img, img);
  testsupport::configure(h, R"({"pg_released":true,"pg_n_octaves":1})");
  tvk_detect_result r{};
  ASSERT_EQ(tvk_detect(h, &r), 0) << testsupport::takeError(h);
  ASSERT_EQ(r.levels1, 1u);
  posgift::PosGift& d = *e().pg;
  const uint32_t no = d.S.no, nring = d.S.nring;
  const size_t px = size_t(w) * hh;
  std::vector<float> cs(no * px), en(no * px), gm(nring * no * px), sig(no);
  e().g.read(d.cs.id, 0, cs.data(), cs.size() * 4);
  e().g.read(d.en.id, 0, en.data(), en.size() * 4);
  e().g.read(d.gm.id, 0, gm.data(), gm.size() * 4);
  e().g.read(d.sig.id, 0, sig.data(), sig.size() * 4);
  ASSERT_TRUE(e().g.wait().ok());

  for (uint32_t o = 0; o < no; ++o) {
    const float* a = &cs[o * px];
    std::vector<double> v(w, 1 / std::sqrt(double(w))), u(hh), vn(w);
    double nrm = 0;
    for (int round = 0; round < 20; ++round) {
      for (uint32_t y = 0; y < hh; ++y) {
        u[y] = 0;
        for (uint32_t x = 0; x < w; ++x) u[y] += a[y * w + x] * v[x];
      }
      nrm = 0;
      for (uint32_t x = 0; x < w; ++x) {
        vn[x] = 0;
        for (uint32_t y = 0; y < hh; ++y) vn[x] += a[y * w + x] * u[y];
        nrm += vn[x] * vn[x];
      }
      nrm = std::sqrt(nrm);
      for (uint32_t x = 0; x < w; ++x) v[x] = vn[x] / nrm;
    }
    EXPECT_NEAR(sig[o], std::sqrt(nrm), 1e-4 * std::sqrt(nrm)) << "orientation " << o;
  }

  const posgift::Radii rad = posgift::radii(d.set.p1, nring);
  for (uint32_t ring = 0; ring < nring; ++ring) {
    const uint32_t g = rad.G[ring];
    const std::vector<float> wts = posgift::gaussWeights(g, d.set.gsig);
    const int c = int((g + 1) / 2) - 1;
    for (uint32_t o = 0; o < no; ++o) {
      const float* src = &en[o * px];
      std::vector<double> t(px);
      for (uint32_t y = 0; y < hh; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          double acc = 0;
          for (uint32_t k = 0; k < g; ++k) {
            const int sx = int(x) + int(k) - c;
            if (sx >= 0 && sx < int(w)) acc += wts[k] * double(src[y * w + sx]);
          }
          t[y * w + x] = acc / wts[g];
        }
      double worst = 0;
      for (uint32_t y = 0; y < hh; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          double acc = 0;
          for (uint32_t k = 0; k < g; ++k) {
            const int sy = int(y) + int(k) - c;
            if (sy >= 0 && sy < int(hh)) acc += wts[k] * t[sy * w + x];
          }
          worst = std::max(worst, std::fabs(acc / wts[g] - gm[(ring * no + o) * px + y * w + x]));
        }
      EXPECT_LT(worst, 1e-5) << "ring " << ring << " orientation " << o;
    }
  }
}

}  // namespace

namespace {

// ---- Host helpers ---------------------------------------------------------------------------

TEST(PosGiftHost, RingGeometryFollowsItsWorkedNumbers) {
  const posgift::Radii r = posgift::radii(10, 3);
  EXPECT_EQ(r.R[0], 10);
  EXPECT_EQ(r.R[1], 30);
  EXPECT_EQ(r.R[2], 60);
  EXPECT_EQ(r.G[0], 5u);
  EXPECT_EQ(r.G[1], 15u);
  EXPECT_EQ(r.G[2], 30u);
  EXPECT_EQ(int(r.R[2] + 1), 61);          // the selection border
  EXPECT_EQ(r.R[2] + r.G[2] / 2.0, 75.0);  // the frame radius at scale 1
  EXPECT_EQ(posgift::radii(16, 4).R[3], 160);
  struct Case {
    double R;
    uint32_t a, ndir;
    int32_t dx, dy;
  } cases[] = {{60, 0, 12, -60, 0}, {10, 3, 12, 0, -10}, {10, 1, 8, -7, -7}, {30, 6, 12, 30, 0}};
  for (const Case& c : cases) {
    const auto d = posgift::ringOffset(c.R, c.a, c.ndir);
    EXPECT_EQ(d[0], c.dx) << c.R << " " << c.a;
    EXPECT_EQ(d[1], c.dy) << c.R << " " << c.a;
  }
  const std::vector<float> w = posgift::gaussWeights(5, 3.0);
  ASSERT_EQ(w.size(), 6u);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[0], w[4]);
  EXPECT_FLOAT_EQ(w[5], w[0] + w[1] + w[2] + w[3] + w[4]);
}

TEST(PosGiftHost, PyramidLevels) {
  auto scales = [](uint32_t w, uint32_t h, uint32_t oct) {
    std::vector<double> s;
    for (const auto& p : posgift::pyramidSizes(w, h, oct)) s.push_back(p.scale);
    return s;
  };
  EXPECT_EQ(scales(500, 400, 3), (std::vector<double>{1, 1.5, 2, 3, 4, 6}));
  EXPECT_EQ(scales(500, 400, 1), (std::vector<double>{1, 1.5}));
  EXPECT_EQ(scales(2000, 2000, 4), (std::vector<double>{1, 1.5, 2, 3, 4, 6, 8, 12}));
  // The two-thirds chain drops below 16 first: the full chain's next level
  // closes the pyramid alone.
  EXPECT_EQ(scales(40, 40, 4), (std::vector<double>{1, 1.5, 2}));
  const auto p = posgift::pyramidSizes(500, 400, 3);
  EXPECT_EQ(p[1].w, 334u);  // ceil(500 * 2/3)
  EXPECT_EQ(p[1].h, 267u);
  EXPECT_EQ(p[3].w, 167u);
  // Described levels: shorter side above 2 * 60 + 4.
  int described = 0;
  for (const auto& l : p) described += std::min(l.w, l.h) > 124;
  EXPECT_EQ(described, 4);
}

// The slots a detection can fill bound the side buffers: max_points per
// described level, six directions a keypoint in released mode, never more
// than 65,536.
TEST(PosGiftHost, SlotBoundOfADetection) {
  posgift::PosGift d;  // host state only: no GPU object is made
  struct Row {
    uint32_t w, h, octaves, max_points;
    posgift::Rotation rotation;
    uint32_t want;
  } rows[] = {
      {320, 320, 3, 5000, posgift::Rotation::search, 3 * 5000},  // scales 1, 1.5, 2
      {500, 400, 3, 250, posgift::Rotation::upright, 4 * 250},   // scales 1, 1.5, 2, 3
      {500, 400, 1, 250, posgift::Rotation::upright, 2 * 250},
      {320, 320, 3, 1000, posgift::Rotation::released, 3 * 1000 * 6},
      {320, 320, 3, 5000, posgift::Rotation::released, 65536},  // the cap
      {8000, 8000, 4, 8100, posgift::Rotation::search, 8 * 8100},
      {124, 400, 3, 5000, posgift::Rotation::search, 0},  // no level holds the rings
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " octaves " << r.octaves << " points " << r.max_points);
    d.set.n_octaves = r.octaves;
    d.set.max_points = r.max_points;
    d.set.rotation = r.rotation;
    EXPECT_EQ(d.slotsFor(r.w, r.h), r.want);
  }
}

TEST(PosGiftHost, SettingsMapping) {
  settings::Settings s;
  posgift::Settings m = posgift::mapSettings(s);
  const posgift::Struct st = posgift::Struct::of(m);
  EXPECT_EQ(st, (posgift::Struct{4, 6, 12, 3, 37, 224, 56, 20, 0}));
  EXPECT_EQ(m.rotation, posgift::Rotation::search);
  EXPECT_EQ(m.det_map, posgift::DetMap::min_moment);
  EXPECT_FALSE(m.pos_affine);
  for (auto [in, out] : {std::pair{5u, 6u}, {7u, 8u}, {3u, 4u}, {100u, 8u}, {4u, 4u}}) {
    s.pg_n_orient = in;
    EXPECT_EQ(posgift::mapSettings(s).n_orient, out) << in;
  }
  s = settings::Settings{};
  s.seed = 0;
  s.n_trials = 0;
  s.pg_max_points = 16000;
  s.group = lie::Group::affine;
  m = posgift::mapSettings(s);
  EXPECT_EQ(m.seed, 1u);
  EXPECT_EQ(m.n_trials, 100000u);
  EXPECT_EQ(m.max_points, posgift::kMaxPointsCap);  // the selection grid's capacity
  EXPECT_TRUE(m.pos_affine);
  s.n_trials = 5;
  EXPECT_EQ(posgift::mapSettings(s).n_trials, 5u);
  s.pg_released = true;
  s.pg_p1 = 5;
  s.pg_desc_pow = 3;
  s.pg_mult = 2.5;
  m = posgift::mapSettings(s);
  EXPECT_EQ(m.p1, 16);
  EXPECT_EQ(m.desc_pow, 1);
  EXPECT_EQ(m.max_points, 5000u);
  EXPECT_EQ(m.mult, 2.5);
  EXPECT_EQ(m.rotation, posgift::Rotation::released);
  EXPECT_EQ(m.match, posgift::MatchMode::ratio);
  EXPECT_EQ(m.det_map, posgift::DetMap::pcsum);
  EXPECT_FALSE(m.pos_affine);
}

TEST(PosGiftHost, RotationAndScaleOfAnAffineFit) {
  auto aff = [](double deg, double sx, double sy) {
    const double a = deg * std::numbers::pi / 180;
    return std::array<double, 9>{
        sx * std::cos(a), -sy * std::sin(a), 0, sx * std::sin(a), sy * std::cos(a), 0, 0, 0, 1};
  };
  struct Case {
    double deg, sx, sy;
    uint32_t ma;
    double scale;
  } cases[] = {{0, 1, 1, 0, 1},         {-5, 1, 1, 0, 1},      {-20, 1, 1, 11, 1},
               {40, 1, 1, 1, 1},        {180, 1, 1, 6, 1},     {0, 1.3, 1.4, 0, 1.5},
               {0, 1.25, 1.25, 0, 1.5}, {0, 1.2, 1.2, 0, 1.0}, {0, 0.1, 0.1, 0, 1}};
  for (const Case& c : cases) {
    const posgift::RotScale r = posgift::rotScale(aff(c.deg, c.sx, c.sy), 12);
    EXPECT_EQ(r.ma, c.ma) << c.deg;
    EXPECT_EQ(r.scale, c.scale) << c.sx << " " << c.sy;
  }
  // A degenerate fit reads as scale 1, keeping the ring radii finite.
  EXPECT_EQ(posgift::rotScale({0, 0, 0, 0, 0, 0, 0, 0, 1}, 12).scale, 1);
  EXPECT_EQ(posgift::hypothesisDeg(0, 0), 0);
  EXPECT_EQ(posgift::hypothesisDeg(60, 15), 45);
  EXPECT_EQ(posgift::hypothesisDeg(0, 15), 345);
}

TEST(PosGiftHost, HomographyFitsRecoverAKnownModel) {
  const lie::Mat3 H = {1.05, 0.08, 12, -0.06, 0.97, -7, 2e-4, -1e-4, 1};
  auto map = [&](double x, double y) { return lie::mapPt(H, x, y); };
  // h4 on four exact normalised-size pairs.
  const std::array<lie::Vec2, 4> p = {lie::Vec2{-1, -1}, {1, -0.8}, {0.9, 1.1}, {-1.2, 0.7}};
  std::array<lie::Vec2, 4> q;
  for (int i = 0; i < 4; ++i) q[i] = map(p[i][0], p[i][1]);
  const auto h = posgift::h4(p, q);
  ASSERT_TRUE(h);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR((*h)[i], H[i], 1e-9) << i;
  EXPECT_FALSE(posgift::h4({lie::Vec2{0, 0}, {1, 1}, {2, 2}, {3, 3}}, q));  // collinear

  // RANSAC and the least-squares refit: 60 exact pairs and 20 far outliers.
  std::vector<double> x1, y1, x2, y2;
  std::vector<lie::Vec2> P, Q;
  uint64_t s = 99;
  auto rnd = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return double(s >> 11) / double(1ull << 53);
  };
  for (int i = 0; i < 80; ++i) {
    const double x = 10 + 300 * rnd(), y = 10 + 300 * rnd();
    lie::Vec2 m = map(x, y);
    if (i % 4 == 3) m = {m[0] + 40 + 50 * rnd(), m[1] - 30 - 50 * rnd()};
    x1.push_back(x), y1.push_back(y), x2.push_back(m[0]), y2.push_back(m[1]);
  }
  const std::vector<uint8_t> inl = posgift::ransacHomography(x1, y1, x2, y2, 100000);
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(inl[i], i % 4 == 3 ? 0 : 1) << i;
    if (inl[i]) P.push_back({x1[i], y1[i]}), Q.push_back({x2[i], y2[i]});
  }
  EXPECT_EQ(inl, posgift::ransacHomography(x1, y1, x2, y2, 100000));  // restarts its generator

  // Every call draws from the xorshift state 1: a single trial fits the
  // generator's first four distinct indices, so with exactly those four
  // points on another model (75 px away) its flags are theirs, call after
  // call.
  std::set<uint32_t> first;
  for (uint32_t x = 1; first.size() < 4;) {
    x ^= x << 13;
    x ^= static_cast<uint32_t>(static_cast<int32_t>(x) >> 17);
    x ^= x << 5;
    first.insert(static_cast<uint32_t>(x * 0x1p-32 * 80));
  }
  std::vector<double> x2b(80), y2b(80);
  std::vector<uint8_t> want(80, 0);
  for (uint32_t i = 0; i < 80; ++i) {
    const lie::Vec2 m = map(x1[i], y1[i]);
    want[i] = first.count(i) != 0;
    x2b[i] = m[0] + (want[i] ? 60 : 0);
    y2b[i] = m[1] - (want[i] ? 45 : 0);
  }
  for (int call = 0; call < 2; ++call) EXPECT_EQ(posgift::ransacHomography(x1, y1, x2b, y2b, 1), want) << call;

  const auto fit = posgift::homographyLsq(P, Q);
  ASSERT_TRUE(fit);
  for (double x : {0.0, 320.0})
    for (double y : {0.0, 320.0}) {
      const lie::Vec2 a = lie::mapPt(*fit, x, y), b = map(x, y);
      EXPECT_NEAR(a[0], b[0], 1e-6);
      EXPECT_NEAR(a[1], b[1], 1e-6);
    }
}

// The guided model replaces the pooled affine fit only when its denominator
// keeps one sign over the moving image and it stays within the tolerance
// of the fit at the image's corners.
TEST(PosGiftHost, GuidedModelMustStayNearThePooledFit) {
  const std::array<double, 9> A = {0.98, -0.17, 30, 0.17, 0.98, -23, 0, 0, 1};
  auto shifted = [&](double dx) {
    lie::Mat3 G = A;
    G[2] += dx;
    return G;
  };
  // A mild perspective about the image: the corner (256, 256) moves by
  // about 13 px, and the denominator stays near 1.
  lie::Mat3 mild = A;
  mild[6] = 1e-4, mild[7] = 1e-4, mild[8] = 1 - 0.0256;
  // A plane through infinity inside the image: w = 1 - x/200 vanishes at
  // x = 200.
  lie::Mat3 through = A;
  through[6] = -1.0 / 200;
  lie::Mat3 on_corner = A;  // w = 0 exactly at x = 256
  on_corner[6] = -1.0 / 256, on_corner[8] = 1;
  lie::Mat3 flipped = A;  // the whole image behind the camera: far off
  for (double& v : flipped) v = -v;
  lie::Mat3 nan_model = A;
  nan_model[0] = std::nan("");
  struct Case {
    const char* name;
    lie::Mat3 G;
    bool sound;
  } cases[] = {{"same", A, true},           {"shift 19", shifted(19), true},  {"shift 21", shifted(-21), false},
               {"mild", mild, true},        {"through", through, false},      {"on corner", on_corner, false},
               {"flipped", flipped, true},  {"nan", nan_model, false}};
  for (const Case& c : cases) EXPECT_EQ(posgift::guidedModelSound(c.G, A, 256, 256, 20.0), c.sound) << c.name;
  // The corners are those of the moving image's size: A with h6 = 2e-4
  // added stays within 2 px of A over 64 x 64, and lies 67 px off at the
  // far corner of 512 x 512 (A is not the affine fit of that model, see
  // below).
  lie::Mat3 tilt = A;
  tilt[6] = 2e-4;
  EXPECT_TRUE(posgift::guidedModelSound(tilt, A, 64, 64, 20.0));
  EXPECT_FALSE(posgift::guidedModelSound(tilt, A, 512, 512, 20.0));
}

// A plane seen in perspective at 512 x 512 (the pick radius is 25.6 px
// there), against the affine map a pooled fit of its matches gives: the
// least-squares affine fit over the whole image. Up to h6 = 2e-4 the
// perspective stays within the radius of that fit at the corners, so the
// guided model replaces it; the same pose tilted until its horizon enters
// the image is refused.
TEST(PosGiftHost, GuidedModelKeepsAGenuinePerspective) {
  const uint32_t n = 512;
  const double c = (n + 1) / 2.0, a = 8 * std::numbers::pi / 180;
  // Turned by 8 degrees and scaled by 1.05 about the centre, shifted by (6, -3).
  const double co = 1.05 * std::cos(a), si = 1.05 * std::sin(a);
  const lie::Mat3 S = {co, -si, c + 6 - (co - si) * c, si, co, c - 3 - (si + co) * c, 0, 0, 1};
  auto pooledFit = [&](const lie::Mat3& G) {
    std::vector<lie::Vec2> p, q;
    for (int i = 0; i <= 16; ++i)
      for (int j = 0; j <= 16; ++j) {
        const double x = 1 + (n - 1) * i / 16.0, y = 1 + (n - 1) * j / 16.0;
        p.push_back({x, y});
        q.push_back(lie::mapPt(G, x, y));
      }
    const auto fit = lie::HAffineFromPts(p, q);
    EXPECT_TRUE(fit);
    return fit.value_or(lie::Mat3{});
  };
  struct Row {
    const char* name;
    double px, py;  // the perspective about the centre, which keeps its place
    bool sound;
  } rows[] = {{"h6 2e-4", 2e-4, 0, true},
              {"h6 1.5e-4, h7 -1e-4", 1.5e-4, -1e-4, true},
              {"h7 -1.5e-4", 0, -1.5e-4, true},
              {"horizon inside", -1.0 / 200, 0, false}};  // w vanishes at x = c + 200
  for (const Row& r : rows) {
    const lie::Mat3 G = lie::mul3({1, 0, 0, 0, 1, 0, r.px, r.py, 1 - r.px * c - r.py * c}, S);
    const lie::Mat3 fit = pooledFit(G);
    EXPECT_EQ(posgift::guidedModelSound(G, fit, n, n, 25.6), r.sound) << r.name;
    // The horizon is refused by the sign of the denominator alone.
    if (!r.sound) EXPECT_FALSE(posgift::guidedModelSound(G, fit, n, n, 1e30)) << r.name;
  }
}

}  // namespace
