// The POS-GIFT phase-congruency stage against a CPU recomputation in f64
// (naive DFTs, the same filter bank, noise model and moment map), and the
// host-side pieces of the detector: pyramid sizes, ring geometry, settings
// mapping and the guided re-matching's model fits.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine.h"
#include "posgift/posgift.h"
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
  std::vector<double> pc;              // detection map
  std::vector<std::vector<double>> cs;  // amplitude sum per orientation
};

// The phase-congruency detection map of a w x h image (values in [0, 1]).
PcRef phaseCongruency(const std::vector<float>& img, uint32_t w, uint32_t h, const posgift::Settings& s,
                      const posgift::Struct& st) {
  const uint32_t n = fft::planSize(std::max(w, h), 1);
  std::vector<cd> spec(size_t(n) * n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      uint32_t sx = x % (2 * w), sy = y % (2 * h);
      if (sx >= w) sx = 2 * w - 1 - sx;
      if (sy >= h) sy = 2 * h - 1 - sy;
      spec[size_t(y) * n + x] = 255.0 * img[size_t(sy) * w + sx];
    }
  dft2(spec, n, false);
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
    std::vector<std::vector<cd>> planes(st.ns, spec);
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

}  // namespace
