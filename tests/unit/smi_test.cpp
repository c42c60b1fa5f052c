// Score features on the GPU against a CPU recomputation: mean and spread,
// mid-ranks, features and Sobel magnitude, whitening, normal scores,
// autocorrelation, stacks, the pair's correlation area, the correlation
// plans and the log line of a failed score pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "gpu/gpu.h"
#include "gpu/native.h"
#include "shaders.h"
#include "smi.h"
#include "support/capture.h"

namespace {

using gpu::gpu::Buf;

struct Image {
  uint32_t w = 0, h = 0;
  std::vector<float> px;
};

// What one preparation leaves on the GPU, read back.
struct Prepared {
  std::vector<float> z, rank, feat, mag, acf, stack;
  float fence_lo = 0, fence_hi = 0;  // prm slots 8 and 9
};

// ---- CPU references ------------------------------------------------------------

// The 1st and 99th percentiles (the elements of rank floor(0.01 (n - 1))
// from either end).
std::array<double, 2> cpuPercentiles(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const size_t lo = static_cast<size_t>(std::floor(0.01 * static_cast<double>(v.size() - 1)));
  return {v[lo], v[v.size() - 1 - lo]};
}

// z-scores of the image by the mean and spread of its intensities clamped to
// [lo, hi].
std::vector<double> cpuZ(const Image& im, double lo, double hi) {
  const size_t n = im.px.size();
  auto clamped = [&](float v) { return std::clamp(static_cast<double>(v), lo, hi); };
  double mean = 0;
  for (float v : im.px) mean += clamped(v);
  mean /= static_cast<double>(std::max<size_t>(n, 1));
  double ss = 0;
  for (float v : im.px) ss += (clamped(v) - mean) * (clamped(v) - mean);
  const double spread = std::sqrt(std::max(ss / static_cast<double>(std::max<size_t>(n, 1)), 1e-12));
  std::vector<double> z(n);
  for (size_t i = 0; i < n; ++i) z[i] = (im.px[i] - mean) / std::max(spread, 1e-8);
  return z;
}

uint32_t bin(double z) { return static_cast<uint32_t>(std::clamp((z + 4.0) * 32.0, 0.0, 255.0)); }

// Mid-ranks of the 256-bin histogram of z.
std::vector<double> cpuRank(const std::vector<float>& z) {
  std::array<double, 256> hist{};
  for (float v : z) hist[bin(v)] += 1;
  std::array<double, 257> cdf{};
  for (int i = 0; i < 256; ++i) cdf[i + 1] = cdf[i] + hist[i];
  std::vector<double> r(z.size());
  for (size_t i = 0; i < z.size(); ++i) {
    const uint32_t b = bin(z[i]);
    r[i] = (cdf[b] + 0.5 * hist[b]) / std::max(cdf[256], 1.0) * 2.0 - 1.0;
  }
  return r;
}

// Sobel magnitude with the border repeated.
std::vector<double> cpuSobel(const std::vector<float>& r, uint32_t w, uint32_t h) {
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, static_cast<int>(w) - 1);
    y = std::clamp(y, 0, static_cast<int>(h) - 1);
    return static_cast<double>(r[static_cast<size_t>(y) * w + x]);
  };
  std::vector<double> g(r.size());
  for (int y = 0; y < static_cast<int>(h); ++y)
    for (int x = 0; x < static_cast<int>(w); ++x) {
      const double gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                        2 * at(x - 1, y) - at(x - 1, y + 1);
      const double gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                        2 * at(x, y - 1) - at(x + 1, y - 1);
      g[static_cast<size_t>(y) * w + x] = std::sqrt(gx * gx + gy * gy);
    }
  return g;
}

// Mean and covariance of four plane-major planes.
void meanCov(const std::vector<double>& f, size_t n, double mu[4], double cov[4][4]) {
  for (int i = 0; i < 4; ++i) {
    mu[i] = 0;
    for (size_t t = 0; t < n; ++t) mu[i] += f[i * n + t];
    mu[i] /= static_cast<double>(n);
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (size_t t = 0; t < n; ++t) s += (f[i * n + t] - mu[i]) * (f[j * n + t] - mu[j]);
      cov[i][j] = s / static_cast<double>(n);
    }
}

// Whitening by the inverse Cholesky factor of the ridged covariance.
std::vector<double> cpuWhiten(const std::vector<double>& f, size_t n) {
  double mu[4], g[4][4];
  meanCov(f, n, mu, g);
  const double tr = g[0][0] + g[1][1] + g[2][2] + g[3][3];
  for (int i = 0; i < 4; ++i) g[i][i] += 1e-4 * std::max(tr / 4, 1e-12);
  double l[4][4] = {};
  for (int j = 0; j < 4; ++j) {
    double s = g[j][j];
    for (int k = 0; k < j; ++k) s -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(std::max(s, 1e-12));
    for (int i = j + 1; i < 4; ++i) {
      double t = g[i][j];
      for (int k = 0; k < j; ++k) t -= l[i][k] * l[j][k];
      l[i][j] = t / l[j][j];
    }
  }
  std::vector<double> out(f.size());
  for (size_t t = 0; t < n; ++t) {
    // Solve L y = f - mu.
    double y[4];
    for (int i = 0; i < 4; ++i) {
      double s = f[i * n + t] - mu[i];
      for (int k = 0; k < i; ++k) s -= l[i][k] * y[k];
      y[i] = s / l[i][i];
      out[i * n + t] = y[i];
    }
  }
  return out;
}

// Probit by bisection on the exact normal distribution function.
double probit(double p) {
  p = std::clamp(p, 1e-6, 1 - 1e-6);
  double lo = -6, hi = 6;
  for (int k = 0; k < 100; ++k) {
    const double mid = 0.5 * (lo + hi);
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Normalised autocorrelation at the 17 x 17 lags, element lag * 4 + plane.
std::vector<double> cpuAcf(const std::vector<float>& f, uint32_t w, uint32_t h) {
  const size_t n = size_t{w} * h;
  std::vector<double> acf(289 * 4);
  for (int k = 0; k < 289; ++k) {
    const int dx = k % 17 - 8, dy = k / 17 - 8;
    double s[4] = {}, cnt = 0;
    for (int y = 0; y < static_cast<int>(h); ++y)
      for (int x = 0; x < static_cast<int>(w); ++x) {
        const int px = x + dx, py = y + dy;
        if (px < 0 || py < 0 || px >= static_cast<int>(w) || py >= static_cast<int>(h)) continue;
        for (int i = 0; i < 4; ++i)
          s[i] += static_cast<double>(f[i * n + static_cast<size_t>(y) * w + x]) *
                  f[i * n + static_cast<size_t>(py) * w + px];
        cnt += 1;
      }
    for (int i = 0; i < 4; ++i) acf[k * 4 + i] = s[i] / std::max(cnt, 1.0);
  }
  std::vector<double> out(acf.size());
  for (size_t k = 0; k < acf.size(); ++k) out[k] = acf[k] / std::max(acf[576 + k % 4], 1e-12);
  return out;
}

double cpuArea(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (int k = 0; k < 289; ++k)
    s += (double(a[4 * k]) + a[4 * k + 1] + a[4 * k + 2] + a[4 * k + 3]) *
         (double(b[4 * k]) + b[4 * k + 1] + b[4 * k + 2] + b[4 * k + 3]);
  return std::max(1.0, s / 16);
}

// ---- Images ------------------------------------------------------------------------

// Integer levels, so that many pixels share an intensity.
Image levels(uint32_t w, uint32_t h, int top, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, top);
  Image im{w, h, std::vector<float>(size_t{w} * h)};
  for (float& v : im.px) v = static_cast<float>(d(rng));
  return im;
}

// Spatially uncorrelated continuous noise.
Image white(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(10.0f, 3.0f);
  Image im{w, h, std::vector<float>(size_t{w} * h)};
  for (float& v : im.px) v = d(rng);
  return im;
}

// Noise box-blurred over 7 x 7 pixels: strongly correlated neighbours.
Image smooth(uint32_t w, uint32_t h, uint32_t seed) {
  const Image base = white(w, h, seed);
  Image im{w, h, std::vector<float>(size_t{w} * h)};
  for (int y = 0; y < static_cast<int>(h); ++y)
    for (int x = 0; x < static_cast<int>(w); ++x) {
      float s = 0;
      for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i) {
          const int px = std::clamp(x + i, 0, static_cast<int>(w) - 1);
          const int py = std::clamp(y + j, 0, static_cast<int>(h) - 1);
          s += base.px[static_cast<size_t>(py) * w + px];
        }
      im.px[static_cast<size_t>(y) * w + x] = s / 49;
    }
  return im;
}

// ---- Fixture: one device, front-end and score state for the whole suite ---------------

class SmiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = gpu::native::Device::init(TVK_LIB_DIR);
    ASSERT_TRUE(d.ok()) << errorName(d.error());
    dev_ = d->release();
    g_ = new gpu::gpu::Gpu();
    ASSERT_TRUE(g_->init(*dev_).ok());
    s_ = new smi::Smi();
    s_->init(*g_, plans_);
  }
  static void TearDownTestSuite() {
    if (s_ != nullptr) s_->deinit();
    delete s_;
    s_ = nullptr;
    if (g_ != nullptr) {
      plans_.deinit(*g_);
      g_->submit();
      g_->deinit();
    }
    delete g_;
    g_ = nullptr;
    delete dev_;
    dev_ = nullptr;
  }

  gpu::gpu::Gpu& g() { return *g_; }
  smi::Smi& s() { return *s_; }

  Buf upload(const Image& im) {
    Buf b = g().storage(im.px.size() * 4);
    g().write(b.id, im.px.data(), im.px.size() * 4);
    return b;
  }

  // Records a read-back; the bytes arrive at the next wait.
  void readRecorded(const Buf& b, size_t floats, std::vector<float>& dst) {
    dst.resize(floats);
    g().read(b.id, 0, dst.data(), floats * 4);
  }

  std::vector<float> read(const Buf& b, size_t floats) {
    std::vector<float> v(floats);
    g().read(b.id, 0, v.data(), floats * 4);
    EXPECT_TRUE(g().wait().ok());
    return v;
  }

  // Prepares `im` into `f` and reads back what the preparation left.
  Prepared prepare(const Image& im, smi::Features& f, bool normal) {
    Buf gray = upload(im);
    s().prepare(gray, im.w, im.h, f, normal);
    const size_t n = im.px.size();
    Prepared p;
    readRecorded(s().z, n, p.z);
    readRecorded(s().rank, n, p.rank);
    readRecorded(f.feat, 4 * n, p.feat);
    readRecorded(f.mag, n, p.mag);
    readRecorded(f.acf, 289 * 4, p.acf);
    readRecorded(f.stack, 5 * n, p.stack);
    std::vector<float> prm;
    readRecorded(s().prm, 16, prm);
    Status st = g().wait();
    p.fence_lo = prm[8];
    p.fence_hi = prm[9];
    EXPECT_TRUE(st.ok()) << errorName(st.error());
    g().release(gray);
    return p;
  }

  static gpu::native::Device* dev_;
  static gpu::gpu::Gpu* g_;
  static smi::Smi* s_;
  static inline fft::PlanCache plans_;
};

gpu::native::Device* SmiTest::dev_ = nullptr;
gpu::gpu::Gpu* SmiTest::g_ = nullptr;
smi::Smi* SmiTest::s_ = nullptr;

double maxAbsDiff(const std::vector<float>& a, const std::vector<double>& b, size_t from = 0, size_t to = SIZE_MAX) {
  double m = 0;
  to = std::min({to, a.size(), b.size()});
  for (size_t i = from; i < to; ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// ---- State -----------------------------------------------------------------------------

TEST_F(SmiTest, InitBuildsPlansAndStatistics) {
  smi::Smi fresh;
  fresh.init(g(), plans_);
  EXPECT_EQ(fresh.hw_max_n, fft::maxFftN(g().limits().max_workgroup_storage));
  if (g().limits().max_workgroup_storage == 32768) {
    EXPECT_EQ(fresh.hw_max_n, 2048u);  // lavapipe's 32 KiB
  }
  EXPECT_EQ(fresh.prm.size, 64u);
  EXPECT_EQ(fresh.part.size, 24576u);
  const std::vector<float> prm = read(fresh.prm, 4);
  EXPECT_EQ(prm, (std::vector<float>{0, 1, 1, 0}));

  // Plans checked against the 45-sum layout: n, moving and fixed first
  // moments, cross products, moving and fixed second moments.
  std::vector<std::array<uint32_t, 2>> layout;
  layout.push_back({0, 0});
  for (uint32_t i = 0; i < 4; ++i) layout.push_back({1 + i, 0});
  for (uint32_t j = 0; j < 4; ++j) layout.push_back({0, 1 + j});
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t j = 0; j < 4; ++j) layout.push_back({1 + i, 1 + j});
  for (uint32_t m = 0; m < 10; ++m) layout.push_back({5 + m, 0});
  for (uint32_t m = 0; m < 10; ++m) layout.push_back({0, 5 + m});
  ASSERT_EQ(layout.size(), 45u);

  struct Case {
    bool exact;
    uint32_t n_real, n_corr, n_out;
  };
  for (Case c : {Case{false, 5, 25, 13}, Case{true, 15, 45, 23}}) {
    const smi::CorrPlan& p = fresh.plans[c.exact ? 1 : 0];
    EXPECT_EQ(p.n_real, c.n_real);
    EXPECT_EQ(p.n_corr, c.n_corr);
    EXPECT_EQ(p.n_out, c.n_out);
    for (uint32_t o = 0; o < p.n_out; ++o) {
      for (uint32_t half = 0; half < 2; ++half) {
        const uint32_t k = 2 * o + half;
        const uint32_t* e = &p.pairs[6 * o + 3 * half];
        if (k < p.n_corr) {
          EXPECT_EQ(e[0], layout[k][0]) << "plane " << k;
          EXPECT_EQ(e[1], layout[k][1]) << "plane " << k;
          EXPECT_EQ(e[2], k);
        } else {
          EXPECT_EQ(e[0], 0u);
          EXPECT_EQ(e[1], 0u);
          EXPECT_EQ(e[2], 0xFFFFFFFFu);
        }
      }
    }
    for (uint32_t i = p.n_out * 6; i < smi::CorrPlan::kMaxPairs; ++i) EXPECT_EQ(p.pairs[i], 0u);

    // The uploaded list equals the plan's first n_out * 6 entries.
    const Buf& b = fresh.pairs[c.exact ? 1 : 0];
    EXPECT_EQ(b.size, (uint64_t{p.n_out} * 24 + 15) / 16 * 16);
    std::vector<uint32_t> up(p.n_out * 6);
    g().read(b.id, 0, up.data(), up.size() * 4);
    ASSERT_TRUE(g().wait().ok());
    EXPECT_TRUE(std::equal(up.begin(), up.end(), p.pairs));
  }
  fresh.deinit();
}

// ---- Preparation against the CPU ------------------------------------------------------------

TEST_F(SmiTest, PrepareMatchesCpu) {
  struct Case {
    const char* name;
    Image im;
    bool normal;
  };
  const Case cases[] = {
      {"levels 37x21", levels(37, 21, 40, 1), false},
      {"smooth 64x48", smooth(64, 48, 2), false},
      {"levels 37x21 normal", levels(37, 21, 40, 1), true},
      {"white 24x40 normal", white(24, 40, 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.im.px.size();
    smi::Features f;
    const Prepared p = prepare(c.im, f, c.normal);
    EXPECT_EQ(f.w, c.im.w);
    EXPECT_EQ(f.h, c.im.h);
    EXPECT_EQ(f.normal, c.normal);
    EXPECT_EQ(f.stack_edge.id, 0u);

    // Standardised intensities; nothing lies beyond the fences.
    EXPECT_LT(maxAbsDiff(p.z, cpuZ(c.im, -INFINITY, INFINITY)), 1e-5);
    const auto [lo, hi] = std::minmax_element(c.im.px.begin(), c.im.px.end());
    EXPECT_LT(p.fence_lo, *lo);
    EXPECT_GT(p.fence_hi, *hi);

    // Mid-ranks of the GPU's own z-scores (so bin edges agree exactly);
    // equal intensities share a rank.
    EXPECT_LT(maxAbsDiff(p.rank, cpuRank(p.z)), 1e-6);
    for (size_t i = 1; i < n; ++i) {
      if (c.im.px[i] == c.im.px[0]) {
        EXPECT_EQ(p.rank[i], p.rank[0]);
      }
    }

    // Edge weight: the Sobel magnitude of the rank image.
    const std::vector<double> sob = cpuSobel(p.rank, c.im.w, c.im.h);
    EXPECT_LT(maxAbsDiff(p.mag, sob), 1e-5);

    std::vector<double> raw(4 * n);
    for (size_t t = 0; t < n; ++t) {
      const double r = p.rank[t];
      if (c.normal) {
        const double z = probit((r + 1) / 2);
        for (int k = 0; k < 4; ++k) raw[k * n + t] = std::pow(z, k + 1);
      } else {
        raw[t] = r;
        raw[n + t] = r * r;
        raw[2 * n + t] = r * r * r;
        raw[3 * n + t] = sob[t];
      }
    }
    if (c.normal) {
      // Normal scores stay raw powers of the probit of the mid-rank.
      for (int k = 0; k < 4; ++k)
        EXPECT_LT(maxAbsDiff(p.feat, raw, k * n, (k + 1) * n), 2e-4 * std::pow(5.0, k)) << "plane " << k;
    } else {
      EXPECT_LT(maxAbsDiff(p.feat, cpuWhiten(raw, n)), 1e-4);
      // Whitened: zero mean and, up to the ridge, identity covariance.
      std::vector<double> wf(p.feat.begin(), p.feat.end());
      double mu[4], cov[4][4];
      meanCov(wf, n, mu, cov);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(mu[i], 0.0, 1e-4);
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(cov[i][j], i == j ? 1.0 : 0.0, 0.01) << i << "," << j;
      }
    }

    // Autocorrelation of the GPU features; zero lag is 1.
    EXPECT_LT(maxAbsDiff(p.acf, cpuAcf(p.feat, c.im.w, c.im.h)), 1e-6);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p.acf[144 * 4 + i], 1.0f, 1e-6);

    // Unit-weight stack.
    std::vector<double> stack(5 * n);
    for (size_t t = 0; t < n; ++t) {
      stack[t] = 1;
      for (int k = 0; k < 4; ++k) stack[(k + 1) * n + t] = p.feat[k * n + t];
    }
    EXPECT_EQ(maxAbsDiff(p.stack, stack), 0.0);
    f.deinit(g());
  }
}

TEST_F(SmiTest, RankEdgeCases) {
  // A constant image: rank 0, zero whitened features, zero magnitude and an
  // autocorrelation of zeros.
  {
    SCOPED_TRACE("constant");
    Image im{16, 12, std::vector<float>(16 * 12, 7.5f)};
    smi::Features f;
    const Prepared p = prepare(im, f, false);
    for (float v : p.rank) ASSERT_EQ(v, 0.0f);
    for (float v : p.feat) ASSERT_EQ(v, 0.0f);
    for (float v : p.mag) ASSERT_EQ(v, 0.0f);
    for (float v : p.acf) ASSERT_EQ(v, 0.0f);
    f.deinit(g());
  }
  // One pixel: every mean is over n = 1; rank 0 and zero features.
  {
    SCOPED_TRACE("one pixel");
    Image im{1, 1, {42.0f}};
    smi::Features f;
    const Prepared p = prepare(im, f, false);
    EXPECT_EQ(p.rank[0], 0.0f);
    for (float v : p.feat) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(p.stack, (std::vector<float>{1, 0, 0, 0, 0}));
    f.deinit(g());
  }
  // Half the pixels at one value, half at another: ranks -0.5 and 0.5.
  {
    SCOPED_TRACE("half/half");
    Image im{8, 8, std::vector<float>(64)};
    for (size_t i = 0; i < 64; ++i) im.px[i] = (i * 7) % 2 == 0 ? -3.0f : 250.0f;
    smi::Features f;
    const Prepared p = prepare(im, f, false);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(p.rank[i], im.px[i] < 0 ? -0.5f : 0.5f) << i;
    f.deinit(g());
  }
  // Values beyond four standard deviations share the end bins.
  {
    SCOPED_TRACE("outliers");
    Image im = white(32, 32, 9);
    im.px[5] = 1e4f;
    im.px[700] = 3e4f;
    im.px[300] = -2e4f;
    im.px[900] = -5e4f;
    smi::Features f;
    const Prepared p = prepare(im, f, false);
    EXPECT_GT(p.z[700], 4.0f);
    EXPECT_GT(p.z[5], 4.0f);
    EXPECT_EQ(p.rank[5], p.rank[700]);
    EXPECT_EQ(p.rank[300], p.rank[900]);
    EXPECT_NEAR(p.rank[700], 1.0f - 2.0f / 1024, 1e-6);   // top bin of two pixels
    EXPECT_NEAR(p.rank[900], -1.0f + 2.0f / 1024, 1e-6);  // bottom bin of two pixels
    f.deinit(g());
  }
}

TEST_F(SmiTest, FewExtremePixelsAreWinsorisedForTheSpread) {
  // The fences lie three percentile ranges beyond the 1st and 99th
  // percentiles; the mean and spread come from the intensities clamped to
  // them, while the z-scores are of the image as it is. Detection's copy of
  // the image is clamped to them, and is the image bit for bit where no
  // pixel lies beyond them.
  struct Case {
    const char* name;
    Image im;
    bool open;  // an empty percentile range leaves the fences open
  };
  auto with = [](Image im, std::initializer_list<std::pair<size_t, float>> px) {
    for (const auto& [i, v] : px) im.px[i] = v;
    return im;
  };
  Image flat{32, 32, std::vector<float>(32 * 32, 0.25f)};
  const Case cases[] = {
      {"hot pixels", with(white(32, 32, 4), {{5, 65504.0f}, {600, 1e4f}}), false},
      {"1e20 and -1e20", with(white(32, 32, 5), {{17, 1e20f}, {900, -1e20f}}), false},
      {"negative levels and a cold speck", with(levels(40, 30, 40, 6), {{7, -3e5f}, {8, -3e5f}, {47, -3e5f}}), false},
      {"flat but for two pixels", with(flat, {{3, 1.0f}, {70, 9.0f}}), true},
      {"nothing beyond the fences", white(32, 32, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image shifted = c.im;
    for (float& v : shifted.px) v = v < -1e4f ? v : v - 20.0f;  // negative keys too
    for (const Image* im : {&c.im, static_cast<const Image*>(&shifted)}) {
      smi::Features f;
      const Prepared p = prepare(*im, f, false);
      const auto [q_lo, q_hi] = cpuPercentiles(im->px);
      if (c.open) {
        EXPECT_EQ(p.fence_lo, -FLT_MAX);
        EXPECT_EQ(p.fence_hi, FLT_MAX);
      } else {
        EXPECT_FLOAT_EQ(p.fence_lo, float(q_lo - 3 * (q_hi - q_lo)));
        EXPECT_FLOAT_EQ(p.fence_hi, float(q_hi + 3 * (q_hi - q_lo)));
      }
      const std::vector<double> z = cpuZ(*im, p.fence_lo, p.fence_hi);
      for (size_t i = 0; i < z.size(); ++i) ASSERT_NEAR(p.z[i], z[i], 1e-4 * std::max(1.0, std::fabs(z[i]))) << i;
      if (!c.open) {
        // The bulk keeps its spread over the rank bins; the extremes sit in
        // the end bins.
        std::vector<float> ranks(p.rank);
        std::sort(ranks.begin(), ranks.end());
        EXPECT_GT(std::unique(ranks.begin(), ranks.end()) - ranks.begin(), 30);
      }
      Buf gray = upload(*im);
      s().prepare(gray, im->w, im->h, f, false);
      const std::vector<float> clamped = read(s().winsorised(gray, im->w, im->h), im->px.size());
      for (size_t i = 0; i < clamped.size(); ++i)
        ASSERT_EQ(clamped[i], std::clamp(im->px[i], p.fence_lo, p.fence_hi)) << i;
      g().release(gray);
      f.deinit(g());
    }
  }
}

// ---- Edge stack and correlation area ------------------------------------------------------------

TEST_F(SmiTest, EdgeStackIsBuiltOnce) {
  const Image im = smooth(20, 16, 4);
  const size_t n = im.px.size();
  smi::Features f;
  const Prepared p = prepare(im, f, false);
  g().countsTake();

  EXPECT_EQ(s().stackOf(f, false).id, f.stack.id);
  EXPECT_EQ(g().countsTake().dispatches, 0u);
  const Buf e = s().stackOf(f, true);
  EXPECT_NE(e.id, 0u);
  EXPECT_EQ(e.id, f.stack_edge.id);
  EXPECT_EQ(e.size, 5 * n * 4);
  EXPECT_EQ(g().countsTake().dispatches, 2u);
  EXPECT_EQ(s().stackOf(f, true).id, e.id);
  EXPECT_EQ(g().countsTake().dispatches, 0u);

  const std::vector<float> st = read(e, 5 * n);
  std::vector<double> want(5 * n);
  for (size_t t = 0; t < n; ++t) {
    want[t] = p.mag[t];
    for (int k = 0; k < 4; ++k) want[(k + 1) * n + t] = double(p.mag[t]) * p.feat[k * n + t];
  }
  EXPECT_LT(maxAbsDiff(st, want), 1e-6);

  // A new preparation drops the edge stack; the next request builds it again.
  (void)prepare(im, f, false);
  EXPECT_EQ(f.stack_edge.id, 0u);
  g().countsTake();
  (void)s().stackOf(f, true);
  EXPECT_EQ(g().countsTake().dispatches, 2u);
  f.deinit(g());
}

TEST_F(SmiTest, PairArea) {
  struct Case {
    const char* name;
    Image a, b;
    double lo, hi;
  };
  const Case cases[] = {
      {"white", white(64, 64, 5), white(64, 64, 6), 1.0, 1.2},
      {"smooth", smooth(64, 64, 7), smooth(64, 64, 8), 5.0, 1e9},
      {"constant", Image{16, 16, std::vector<float>(256, 1.0f)}, white(16, 16, 10), 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smi::Features fa, fb;
    const Prepared pa = prepare(c.a, fa, false);
    const Prepared pb = prepare(c.b, fb, false);
    s().pairArea(fa, fb);
    const float area = read(s().pair_prm, 1)[0];
    EXPECT_NEAR(area, cpuArea(pa.acf, pb.acf), 1e-4 * cpuArea(pa.acf, pb.acf));
    EXPECT_GE(area, c.lo);
    EXPECT_LE(area, c.hi);
    fa.deinit(g());
    fb.deinit(g());
  }
}

// ---- A score pipeline that fails to build ------------------------------------------------------

TEST_F(SmiTest, FailedBuildLogsAndFailsTheWait) {
  // A front-end of its own, so that no pipeline of the working text is cached
  // under the same name; the text lacks the entry point "feats".
  gpu::gpu::Gpu g2;
  ASSERT_TRUE(g2.init(*dev_).ok());
  smi::Smi s2;
  fft::PlanCache plans2;
  s2.init(g2, plans2);
  std::string text(shaders::find("smi"));
  const size_t at = text.find("fn feats(");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "fn feats_missing(");
  s2.k.setText(text);

  Buf out = g2.storage(64);
  const std::string log = testsupport::captureStderr([&] {
    for (int k = 0; k < 2; ++k) s2.run("feats", 1, 1, 1, smi::U{}, {out.at(1), out.at(4), out.at(5)});
  });
  size_t lines = 0;
  for (size_t p = log.find("smi.wgsl feats: PipelineFailed\n"); p != std::string::npos;
       p = log.find("smi.wgsl feats: PipelineFailed\n", p + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;  // the failure is not cached: each request logs
  const Status st = g2.wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::PipelineFailed);
  EXPECT_TRUE(g2.wait().ok());  // reported once

  g2.release(out);
  s2.deinit();
  plans2.deinit(g2);
  g2.submit();
  g2.deinit();
}

}  // namespace
