// The GPU FFT through the C API, checked against a double-precision DFT on
// the host.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarvik.h"

namespace {

using cd = std::complex<double>;

std::string takeError(tvk_engine* e) {
  char buf[1024];
  size_t n = tvk_error(e, buf, sizeof(buf));
  return std::string(buf, n);
}

std::vector<float> randomPlanes(uint32_t n, uint32_t planes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(2 * size_t{n} * n * planes);
  for (float& x : v) x = d(rng);
  return v;
}

// e^(sign 2 pi i k / n) for k = 0 .. n-1.
std::vector<cd> roots(uint32_t n, double sign) {
  std::vector<cd> w(n);
  for (uint32_t k = 0; k < n; ++k) {
    const double a = sign * 2.0 * M_PI * static_cast<double>(k) / n;
    w[k] = cd(std::cos(a), std::sin(a));
  }
  return w;
}

cd at(const std::vector<float>& v, size_t i) { return cd(v[2 * i], v[2 * i + 1]); }

// Output bin (ky, kx) of plane p by the direct 2-D DFT sum.
cd dftBin(const std::vector<float>& in, uint32_t n, uint32_t p, uint32_t ky, uint32_t kx, bool inverse,
          const std::vector<cd>& w) {
  const size_t base = size_t{p} * n * n;
  cd acc = 0;
  for (uint32_t y = 0; y < n; ++y) {
    cd row = 0;
    for (uint32_t x = 0; x < n; ++x) row += at(in, base + size_t{y} * n + x) * w[(uint64_t{kx} * x) % n];
    acc += row * w[(uint64_t{ky} * y) % n];
  }
  return inverse ? acc / (double(n) * n) : acc;
}

// The whole 2-D DFT of every plane, separably (rows, then columns).
std::vector<cd> dft2(const std::vector<float>& in, uint32_t n, uint32_t planes, bool inverse) {
  const auto w = roots(n, inverse ? 1.0 : -1.0);
  const size_t nn = size_t{n} * n;
  std::vector<cd> tmp(nn * planes), out(nn * planes);
  for (uint32_t p = 0; p < planes; ++p)
    for (uint32_t y = 0; y < n; ++y)
      for (uint32_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (uint32_t x = 0; x < n; ++x) acc += at(in, p * nn + size_t{y} * n + x) * w[(uint64_t{k} * x) % n];
        tmp[p * nn + size_t{y} * n + k] = acc;
      }
  const double scale = inverse ? 1.0 / (double(n) * n) : 1.0;
  for (uint32_t p = 0; p < planes; ++p)
    for (uint32_t x = 0; x < n; ++x)
      for (uint32_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (uint32_t y = 0; y < n; ++y) acc += tmp[p * nn + size_t{y} * n + x] * w[(uint64_t{k} * y) % n];
        out[p * nn + size_t{k} * n + x] = acc * scale;
      }
  return out;
}

// Relative RMS error of the GPU result against the host DFT: over all bins
// for small planes, over a sample of bins (and bin 0) for large ones.
double relError(const std::vector<float>& in, const std::vector<float>& got, uint32_t n, uint32_t planes,
                bool inverse) {
  double num = 0, den = 0;
  if (n <= 160) {
    const auto ref = dft2(in, n, planes, inverse);
    for (size_t i = 0; i < ref.size(); ++i) {
      num += std::norm(at(got, i) - ref[i]);
      den += std::norm(ref[i]);
    }
  } else {
    const auto w = roots(n, inverse ? 1.0 : -1.0);
    std::mt19937 rng(n);
    for (uint32_t p = 0; p < planes; ++p)
      for (int s = 0; s < 24; ++s) {
        const uint32_t ky = s == 0 ? 0 : rng() % n, kx = s == 0 ? 0 : rng() % n;
        const cd ref = dftBin(in, n, p, ky, kx, inverse, w);
        num += std::norm(at(got, size_t{p} * n * n + size_t{ky} * n + kx) - ref);
        den += std::norm(ref);
      }
  }
  return std::sqrt(num / std::max(den, 1e-300));
}

class FftApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    e_ = tvk_create(TVK_LIB_DIR);
    ASSERT_NE(e_, nullptr);
  }
  static void TearDownTestSuite() {
    tvk_destroy(e_);
    e_ = nullptr;
  }
  static tvk_engine* e_;
};
tvk_engine* FftApi::e_ = nullptr;

// Lengths with every radix (2, 3, 4, 5, 7, 8, 11, 13), mixed plans, one or
// two planes, both directions, batch and four-step plans.
TEST_F(FftApi, MatchesHostDft) {
  struct Case {
    uint32_t n, planes;
    bool four_step;
  };
  const Case cases[] = {
      {1, 2, false},    {2, 1, false},    {8, 2, false},   {8, 1, true},     {12, 1, false},  {12, 2, true},
      {96, 2, false},   {96, 1, true},    {256, 1, false}, {256, 2, true},   {1000, 1, false}, {1000, 1, true},
      {77, 2, false},   {143, 1, false},  {143, 2, true},  {91, 1, true},    {1001, 1, false}, {13, 1, false},
      {5, 2, false},    {3, 1, false},
  };
  for (const Case& c : cases)
    for (uint32_t inverse : {0u, 1u}) {
      SCOPED_TRACE(::testing::Message() << "n=" << c.n << " planes=" << c.planes << " four_step=" << c.four_step
                                        << " inverse=" << inverse);
      const auto in = randomPlanes(c.n, c.planes, c.n * 7 + c.planes + inverse);
      auto data = in;
      ASSERT_EQ(tvk_fft2(e_, data.data(), c.n, c.planes, inverse, c.four_step), 0) << takeError(e_);
      EXPECT_LT(relError(in, data, c.n, c.planes, inverse != 0), 2e-6);
    }
}

// Forward then inverse returns the input; also at large lengths, where the
// columns above 2048 take the four-step path beside the batch rows.
TEST_F(FftApi, RoundTrip) {
  struct Case {
    uint32_t n, planes;
    bool four_step;
  };
  for (const Case& c : {Case{60, 2, false}, Case{60, 2, true}, Case{2048, 1, false}, Case{2048, 1, true},
                        Case{2058, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " four_step=" << c.four_step);
    const auto in = randomPlanes(c.n, c.planes, c.n);
    auto data = in;
    ASSERT_EQ(tvk_fft2(e_, data.data(), c.n, c.planes, 0, c.four_step), 0) << takeError(e_);
    if (c.n > 1000) {
      EXPECT_LT(relError(in, data, c.n, c.planes, false), 2e-6);
    }
    ASSERT_EQ(tvk_fft2(e_, data.data(), c.n, c.planes, 1, c.four_step), 0) << takeError(e_);
    double num = 0, den = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      num += double(data[i] - in[i]) * (data[i] - in[i]);
      den += double(in[i]) * in[i];
    }
    EXPECT_LT(std::sqrt(num / den), 2e-6);
  }
}

TEST_F(FftApi, ZeroPlanesTouchNothing) {
  float sentinel[2] = {3.0f, 4.0f};
  ASSERT_EQ(tvk_fft2(e_, sentinel, 8, 0, 0, 0), 0) << takeError(e_);
  EXPECT_EQ(sentinel[0], 3.0f);
  EXPECT_EQ(sentinel[1], 4.0f);
  // With nothing to read or write a null pointer is fine too.
  EXPECT_EQ(tvk_fft2(e_, nullptr, 8, 0, 1, 0), 0) << takeError(e_);
}

TEST_F(FftApi, Errors) {
  struct Case {
    uint32_t n, planes, four_step;
    const char* text;
  };
  const Case cases[] = {
      {17, 1, 0, "fft2: NotFactorizable"},
      // Forced four-step plans name a bad length as such, whatever the split.
      {34, 1, 1, "fft2: NotFactorizable"},
      {17, 1, 1, "fft2: NotFactorizable"},
      {19, 1, 1, "fft2: NotFactorizable"},
      {2053, 1, 1, "fft2: NotFactorizable"},
      {2053, 1, 0, "fft2: NotFactorizable"},
      {2, 1, 1, "fft2: FftTooLong"},
      {1001, 1, 1, "fft2: FftTooLong"},  // no split with both factors at most 64
      {0, 1, 0, "fft2: NotFactorizable"},
      // Planes beyond one buffer binding of the device.
      {4096, 64, 0, "fft2: OutOfMemory"},
      {65536, 1, 0, "fft2: OutOfMemory"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0, "fft2: OutOfMemory"},
  };
  float dummy[2] = {0, 0};
  for (const Case& c : cases) {
    EXPECT_EQ(tvk_fft2(e_, dummy, c.n, c.planes, 0, c.four_step), -1) << c.n;
    EXPECT_EQ(takeError(e_), c.text) << c.n;
  }
  EXPECT_EQ(tvk_fft2(e_, nullptr, 8, 1, 0, 0), -1);
  EXPECT_EQ(takeError(e_), "fft2: BufferTooSmall");
  // Without four_step the short length works.
  float two[8] = {1, 0, 2, 0, 0, 0, 0, 0};  // 2 x 2 complex: first row 1, 2
  ASSERT_EQ(tvk_fft2(e_, two, 2, 1, 0, 0), 0);
  const float want[8] = {3, 0, -1, 0, 3, 0, -1, 0};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(two[i], want[i]) << i;
}

TEST_F(FftApi, Benchmark) {
  double ms = -1;
  for (uint32_t mode = 0; mode <= 6; ++mode) {
    ASSERT_EQ(tvk_bench_fft2(e_, 64, 2, 0, mode, &ms), 0) << mode << " " << takeError(e_);
    EXPECT_EQ(ms, 0.0) << mode;  // nothing timed
  }
  ASSERT_EQ(tvk_bench_fft2(e_, 64, 2, 3, 0, &ms), 0) << takeError(e_);
  EXPECT_GT(ms, 0.0);  // the timed pairs are measured
  // Modes from 2 up need the batch plan, which a line too long for workgroup
  // storage cannot have.
  EXPECT_EQ(tvk_bench_fft2(e_, 4116, 1, 1, 6, &ms), -1);
  EXPECT_EQ(takeError(e_), "bench_fft2: FftTooLong");
  EXPECT_EQ(tvk_bench_fft2(e_, 17, 1, 1, 0, &ms), -1);
  EXPECT_EQ(takeError(e_), "bench_fft2: NotFactorizable");
}

// Tuned plans compute the same transform; a workgroup size the device refuses
// fails the plan build.
TEST_F(FftApi, Tuning) {
  const auto in = randomPlanes(48, 2, 5);
  struct Tune {
    uint32_t rows, cols, wg_rows, wg_cols, balanced;
  };
  for (const Tune& t : {Tune{4, 3, 64, 32, 0}, Tune{2, 8, 0, 0, 1}, Tune{1, 1, 256, 256, 0}}) {
    tvk_fft_tune(t.rows, t.cols);
    tvk_fft_tune_wg(t.wg_rows, t.wg_cols, t.balanced);
    auto data = in;
    const int32_t rc = tvk_fft2(e_, data.data(), 48, 2, 0, 0);
    tvk_fft_tune(0, 0);
    tvk_fft_tune_wg(0, 0, 1);
    ASSERT_EQ(rc, 0) << takeError(e_);
    EXPECT_LT(relError(in, data, 48, 2, false), 2e-6);
  }
  // A tiny forced workgroup is raised to one thread per butterfly: the kernels
  // stay small and the transform is still right.
  {
    const auto big = randomPlanes(512, 1, 6);
    auto out = big;
    tvk_fft_tune_wg(1, 1, 1);
    const int32_t tiny = tvk_fft2(e_, out.data(), 512, 1, 0, 0);
    tvk_fft_tune_wg(0, 0, 1);
    ASSERT_EQ(tiny, 0) << takeError(e_);
    EXPECT_LT(relError(big, out, 512, 1, false), 2e-6);
  }
  tvk_fft_tune_wg(4096, 0, 1);
  auto data = in;
  const int32_t rc = tvk_fft2(e_, data.data(), 48, 2, 0, 0);
  tvk_fft_tune_wg(0, 0, 1);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(takeError(e_), "fft2: PipelineFailed");
}

// Two engines on two threads: one forces four-step plans, the other builds
// plans that forcing would break (1001 has no split with both factors at most
// 64). The forcing of one call must not reach the other engine's plans.
TEST(FftThreads, ForcingStaysWithItsCall) {
  tvk_engine* a = tvk_create(TVK_LIB_DIR);
  tvk_engine* b = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int fails_a = 0, fails_b = 0;
  std::thread ta([&] {
    auto data = randomPlanes(8, 1, 1);
    for (int i = 0; i < 40; ++i) fails_a += tvk_fft2(a, data.data(), 8, 1, i % 2, 1) != 0;
  });
  std::thread tb([&] {
    auto data = randomPlanes(1001, 1, 2);
    for (int i = 0; i < 6; ++i) fails_b += tvk_fft2(b, data.data(), 1001, 1, i % 2, 0) != 0;
  });
  ta.join();
  tb.join();
  EXPECT_EQ(fails_a, 0) << takeError(a);
  EXPECT_EQ(fails_b, 0) << takeError(b);
  tvk_destroy(a);
  tvk_destroy(b);
}

}  // namespace
