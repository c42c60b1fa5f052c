// FFT plans on the GPU front-end: twiddle tables, rectangular batch plans,
// pipeline names and plan errors.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "gpu/gpu.h"
#include "gpu/native.h"

namespace {

using cd = std::complex<double>;

// All tests of the suite share one native device and one Gpu front-end. SetUpTestSuite creates
// them once. TearDownTestSuite submits whatever is still recorded, deinitialises the front-end and
// deletes both. It then nulls the pointers, so a later teardown only deletes null pointers.
class FftGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = gpu::native::Device::init(TVK_LIB_DIR);
    ASSERT_TRUE(d.ok()) << errorName(d.error());
    // release() takes ownership out of the returned unique_ptr into the raw static pointer, which
    // TearDownTestSuite deletes.
    dev_ = std::move(*d).release();
    g_ = new gpu::gpu::Gpu();
    ASSERT_TRUE(g_->init(*dev_).ok());
  }
  static void TearDownTestSuite() {
    // If device init failed, the ASSERT returns before g_ is created, so only the deletes of null
    // or device pointers run here.
    if (g_ != nullptr) {
      g_->submit();
      g_->deinit();
    }
    delete g_;
    delete dev_;
    g_ = nullptr;
    dev_ = nullptr;
  }

  // Uploads values, runs `record` on the buffer, reads everything back.
  template <class F>
  std::vector<float> roundTrip(const std::vector<float>& in, F&& record) {
    // Sizes are in bytes, 4 per float, so each complex value (a real and an imaginary float) takes
    // 8.
    gpu::gpu::Buf b = g_->storage(in.size() * 4);
    g_->write(b.id, in.data(), in.size() * 4);
    record(b);
    std::vector<float> out(in.size());
    g_->read(b.id, 0, out.data(), out.size() * 4);
    // A failed wait is only a non-fatal expectation, so the buffer is still released and out is
    // still returned to the caller's comparison.
    Status st = g_->wait();
    EXPECT_TRUE(st.ok()) << errorName(st.error());
    g_->release(b);
    return out;
  }

  static gpu::native::Device* dev_;
  static gpu::gpu::Gpu* g_;
};
gpu::native::Device* FftGpu::dev_ = nullptr;
gpu::gpu::Gpu* FftGpu::g_ = nullptr;

// The 2-D DFT of nx x ny planes by direct sums (axes optional).
std::vector<cd> hostDft(const std::vector<float>& in, uint32_t nx, uint32_t ny, uint32_t planes, bool inverse,
                        bool rows, bool cols) {
  // Forward sums use exp(-2πi jk/len). Inverse sums use exp(+2πi jk/len) and divide by len on each
  // pass, so an inverse over both axes divides by nx*ny in all.
  const double sign = inverse ? 1 : -1;
  // The input interleaves real and imaginary floats: complex element i is in[2i] + i·in[2i+1].
  std::vector<cd> a(in.size() / 2);
  for (size_t i = 0; i < a.size(); ++i) a[i] = cd(in[2 * i], in[2 * i + 1]);
  const size_t nn = size_t{nx} * ny;
  // One pass is a 1-D DFT of length len over nn/len lines of every plane; index maps (line,
  // position) to an offset in the plane. For 24 x 10, the row pass does 10 lines of 24 and the
  // column pass 24 lines of 10.
  auto pass = [&](uint32_t len, auto index) {
    std::vector<cd> out(a.size());
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t line = 0; line < nn / len; ++line)
        for (uint32_t k = 0; k < len; ++k) {
          cd acc = 0;
          for (uint32_t j = 0; j < len; ++j)
            acc += a[p * nn + index(line, j)] * std::polar(1.0, sign * 2 * M_PI * double(uint64_t{j} * k % len) / len);
          out[p * nn + index(line, k)] = inverse ? acc / double(len) : acc;
        }
    // Each pass reads a and writes a fresh vector, so no input value is overwritten while later
    // sums still need it.
    a = out;
  };
  if (rows) pass(nx, [&](uint32_t y, uint32_t x) { return size_t{y} * nx + x; });
  if (cols) pass(ny, [&](uint32_t x, uint32_t y) { return size_t{y} * nx + x; });
  return a;
}

// The error is relative to the largest expected magnitude, not per element. The 1e-30 floor avoids
// a division by zero when the expected result is all zeros.
double maxRelErr(const std::vector<float>& got, const std::vector<cd>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    num = std::max(num, std::abs(cd(got[2 * i], got[2 * i + 1]) - want[i]));
    den = std::max(den, std::abs(want[i]));
  }
  return num / std::max(den, 1e-30);
}

// The same seed gives the same values, so each failing shape can be rerun with identical input.
std::vector<float> randomValues(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST_F(FftGpu, Twiddles) {
  struct Case {
    uint32_t n;
    bool inverse;
    std::vector<float> want;
  };
  const Case cases[] = {
      {1, false, {1, 0}},
      {4, false, {1, 0, 0, -1, -1, 0, 0, 1}},
      {4, true, {1, 0, 0, 1, -1, 0, 0, -1}},
  };
  for (const Case& c : cases) {
    auto t = fft::twiddles(*g_, c.n, c.inverse);
    ASSERT_TRUE(t.ok());
    // n = 4 takes 32 bytes, 8 per complex entry, while n = 1 takes 16, not 8. Only the first 2n
    // floats are read back. For n = 4 forward, the entries are exp(-2πik/4): 1, -i, -1, i.
    EXPECT_EQ(t->size, c.n == 1 ? 16u : 8u * c.n);
    std::vector<float> got(2 * c.n);
    g_->read(t->id, 0, got.data(), got.size() * 4);
    ASSERT_TRUE(g_->wait().ok());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-7) << c.n << " " << i;
    g_->release(*t);
  }
}

// Rectangular plans: both axes, each axis alone, both directions, against
// direct sums. The shapes cover one-stage lines, composite and mixed radices,
// several lines per workgroup with a last group only partly filled, and long
// columns split in two passes (2048 and 2058 points).
TEST_F(FftGpu, RectangularBatch) {
  struct Case {
    uint32_t nx, ny, planes;
  };
  for (const Case& c : {Case{24, 10, 2}, Case{8, 1, 3}, Case{96, 40, 1}, Case{1000, 3, 1}, Case{2, 1001, 1},
                        Case{3, 2048, 2}, Case{2, 2058, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.nx << " x " << c.ny << " x " << c.planes);
    auto plan = fft::BatchFft::initRect(*g_, c.nx, c.ny);
    ASSERT_TRUE(plan.ok()) << errorName(plan.error());
    // Seeding with nx + ny gives each shape its own reproducible input of two floats per point.
    const auto in = randomValues(2 * size_t{c.nx} * c.ny * c.planes, c.nx + c.ny);
    for (bool inverse : {false, true}) {
      auto both = roundTrip(in, [&](const gpu::gpu::Buf& b) { plan->run(*g_, b, inverse, c.planes); });
      EXPECT_LT(maxRelErr(both, hostDft(in, c.nx, c.ny, c.planes, inverse, true, true)), 1e-6) << inverse;
      // axis 0 transforms rows (length nx) and axis 1 columns (length ny), matched by the rows and
      // cols flags of hostDft.
      auto rows = roundTrip(in, [&](const gpu::gpu::Buf& b) { plan->axis(*g_, b, inverse, c.planes, 0); });
      EXPECT_LT(maxRelErr(rows, hostDft(in, c.nx, c.ny, c.planes, inverse, true, false)), 1e-6) << inverse;
      auto cols = roundTrip(in, [&](const gpu::gpu::Buf& b) { plan->axis(*g_, b, inverse, c.planes, 1); });
      EXPECT_LT(maxRelErr(cols, hostDft(in, c.nx, c.ny, c.planes, inverse, false, true)), 1e-6) << inverse;
    }
    // Zero planes change nothing.
    auto none = roundTrip(in, [&](const gpu::gpu::Buf& b) { plan->run(*g_, b, false, 0); });
    // Exact equality: with zero planes the buffer must come back bit for bit.
    EXPECT_EQ(none, in);
    plan->deinit(*g_);
  }
}

TEST_F(FftGpu, UnitAndConstantPlanes) {
  auto one = fft::BatchFft::init(*g_, 1);
  ASSERT_TRUE(one.ok());
  const std::vector<float> v = {2.5f, -1.0f, 7.0f, 0.5f};  // two 1 x 1 planes
  // A length-1 DFT is the identity, and the inverse divides by 1, so both directions must return
  // the values exactly.
  EXPECT_EQ(roundTrip(v, [&](const gpu::gpu::Buf& b) { one->run(*g_, b, false, 2); }), v);
  EXPECT_EQ(roundTrip(v, [&](const gpu::gpu::Buf& b) { one->run(*g_, b, true, 2); }), v);
  one->deinit(*g_);

  auto plan = fft::BatchFft::initRect(*g_, 16, 6);
  ASSERT_TRUE(plan.ok());
  std::vector<float> c(2 * 16 * 6);
  // Only real parts are set. The DFT of a constant puts the whole sum in bin 0: 0.75 · 16 · 6 =
  // 72, and every other value is zero.
  for (size_t i = 0; i < c.size(); i += 2) c[i] = 0.75f;
  auto out = roundTrip(c, [&](const gpu::gpu::Buf& b) { plan->run(*g_, b, false, 1); });
  EXPECT_FLOAT_EQ(out[0], 0.75f * 16 * 6);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.0f, 1e-5) << i;
  plan->deinit(*g_);
}

TEST_F(FftGpu, PlanErrors) {
  // The storage test comes before the radix test.
  auto too_long = fft::BatchFft::initRect(*g_, 4097, 4);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), Error::FftTooLong);
  // smooth(17) is false, so the column length has no radix plan.
  auto bad = fft::BatchFft::initRect(*g_, 8, 17);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::NotFactorizable);
  // fourStepSplit returns 0 for length 3 and, when forced, for 1001. Both plans here are rejected
  // with FftTooLong rather than NotFactorizable.
  auto small = fft::Big::init(*g_, 3);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error(), Error::FftTooLong);
  auto forced = fft::LineFft::init(*g_, 1001, true);
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(forced.error(), Error::FftTooLong);
}

// Square-plane plans pick their parts by length; four-step names carry the
// balancing switch, since it changes the kernel text.
TEST_F(FftGpu, SquarePlanParts) {
  auto plain = fft::LineFft::init(*g_, 16);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->batch.has_value());
  EXPECT_FALSE(plain->big.has_value());
  plain->deinit(*g_);
  // deinit resets N to 0.
  EXPECT_EQ(plain->N, 0u);

  auto forced = fft::LineFft::init(*g_, 16, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_FALSE(forced->batch.has_value());
  ASSERT_TRUE(forced->big.has_value());
  // Forced four-step splits the 16-point line into 4 x 4.
  EXPECT_EQ(forced->big->n1, 4u);
  EXPECT_EQ(forced->big->n2, 4u);
  EXPECT_EQ(g_->pipeName(forced->big->pipe[0][0]), "fft4/16/4/64/f/b");
  // fft::balanced is process-wide. It is restored right after init, before the ASSERT, so a failed
  // init cannot leave it off for later tests.
  fft::balanced = false;
  auto unbalanced = fft::Big::init(*g_, 16, true);
  fft::balanced = true;
  ASSERT_TRUE(unbalanced.ok());
  EXPECT_EQ(g_->pipeName(unbalanced->pipe[1][1]), "fft4/16/4/64/i/g");

  // The four-step transform of a unit impulse is all ones.
  std::vector<float> imp(2 * 16 * 16, 0.0f);
  // A unit impulse at the origin. The forward transform is unscaled, so every output is 1 + 0i.
  imp[0] = 1;
  auto out = roundTrip(imp, [&](const gpu::gpu::Buf& b) { forced->planes(*g_, b, false, 1); });
  for (size_t i = 0; i < out.size(); i += 2) {
    EXPECT_NEAR(out[i], 1.0f, 1e-6) << i;
    EXPECT_NEAR(out[i + 1], 0.0f, 1e-6) << i;
  }
  unbalanced->deinit(*g_);
  forced->deinit(*g_);
}

// The plan cache of the test and benchmark entry points builds a plan once
// per side, forcing and tuning.
TEST_F(FftGpu, PlanCache) {
  fft::PlanCache cache;
  auto a = cache.line(*g_, 32, false);
  auto b = cache.line(*g_, 32, false);
  auto forced = cache.line(*g_, 32, true);
  ASSERT_TRUE(a.ok() && b.ok() && forced.ok());
  // The same side, forcing and tuning give back the cached result built the first time.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *forced);
  // tune[0] is part of the cache key. It is reset right away so later tests build with the default
  // tuning.
  fft::BatchFft::tune[0] = 1;
  auto tuned = cache.line(*g_, 32, false);
  fft::BatchFft::tune[0] = 0;
  ASSERT_TRUE(tuned.ok());
  EXPECT_NE(*a, *tuned);
  // After the reset, the key matches the first plan again and that plan is returned.
  EXPECT_EQ(*cache.line(*g_, 32, false), *a);
  EXPECT_EQ(cache.line(*g_, 17, false).error(), Error::NotFactorizable);
  cache.deinit(*g_);
}

}  // namespace
