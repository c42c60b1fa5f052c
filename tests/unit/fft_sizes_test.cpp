// FFT lengths, radix plans and correlation size plans.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "fft/fft.h"

namespace {

// On failure this records a non-fatal failure and returns whatever r holds.
std::vector<uint32_t> plan(uint32_t n, bool balance) {
  fft::Radices r;
  Status st = fft::factorize(n, &r, balance);
  EXPECT_TRUE(st.ok()) << n;
  return std::vector<uint32_t>(r.begin(), r.end());
}

TEST(FftSizes, SmoothAndPlanSize) {
  struct Case {
    uint32_t n, m, want;
  };
  const Case cases[] = {
      {0, 1, 1},       {1, 1, 1},       {17, 1, 18},    {97, 1, 98},   {1000, 16, 1008},
      {401, 16, 416},  {1024, 1, 1024}, {1021, 1, 1024}, {0, 16, 16},   {3, 0, 3},
      {199, 1, 200},   {99, 1, 99},
  };
  // The expected values are the smallest smooth multiple of m not below n. For example, 401 with m
  // = 16 gives 416 = 16 · 26, since 400 is below 401. 0 rounds up to m (or to 1), and m = 0
  // behaves like m = 1 for 3.
  for (const Case& c : cases) EXPECT_EQ(fft::planSize(c.n, c.m), c.want) << c.n << " " << c.m;
  for (uint32_t n : {1u, 2u, 12u, 96u, 1000u, 1001u, 2028u}) EXPECT_TRUE(fft::smooth(n)) << n;
  // 2047 = 23 · 89, 34 = 2 · 17, and 1021 is prime, so none factor into the allowed radices. 2028
  // = 4 · 3 · 13 · 13 does.
  for (uint32_t n : {17u, 34u, 2047u, 1021u}) EXPECT_FALSE(fft::smooth(n)) << n;
}

TEST(FftSizes, PlanSizeStopsAtTheTopOfTheRange) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // Above the largest smooth 32-bit length there is nothing to find: 0 instead
  // of wrapping around to small lengths (or looping forever).
  EXPECT_EQ(fft::planSize(kMax, 1), 0u);
  EXPECT_EQ(fft::planSize(kMax - 1, 16), 0u);
  // 17 is not smooth, so no multiple of it can be, and the search returns 0.
  EXPECT_EQ(fft::planSize(100, 17), 0u);  // no multiple of 17 is smooth
  const uint32_t top = fft::largestSmooth(kMax);
  EXPECT_TRUE(fft::smooth(top));
  EXPECT_EQ(fft::planSize(top, 1), top);
  EXPECT_EQ(fft::planSize(top + 1, 1), 0u);
  // Length 0 is rejected even with no output given.
  EXPECT_FALSE(fft::factorize(0, nullptr).ok());
}

TEST(FftSizes, LargestSmoothAndMaxFftN) {
  struct Case {
    uint32_t c, want;
  };
  // largestSmooth returns the largest smooth value not above c, but never below 32. For example,
  // 1021 gives 1014 = 2 · 3 · 13 · 13, and 0 or 20 give 32.
  for (Case c : {Case{20, 32}, Case{2047, 2028}, Case{1024, 1024}, Case{1021, 1014}, Case{0, 32}, Case{32, 32}})
    EXPECT_EQ(fft::largestSmooth(c.c), c.want) << c.c;
  // The expected lengths are 16 bytes per point, capped at 2048 and floored at 32. For example,
  // 1000 / 16 = 62.5, and 61 and 62 are not smooth, so the result is 60.
  for (Case c : {Case{16384, 1024}, Case{32768, 2048}, Case{65536, 2048}, Case{0, 32}, Case{1000, 60}})
    EXPECT_EQ(fft::maxFftN(c.c), c.want) << c.c;
}

TEST(FftSizes, RadixPlans) {
  using V = std::vector<uint32_t>;
  struct Case {
    uint32_t n;
    V balanced, plain;
  };
  const Case cases[] = {
      {1, {}, {}},
      {2, {2}, {2}},
      {6, {3, 2}, {3, 2}},
      {16, {4, 4}, {8, 2}},
      {32, {8, 4}, {8, 4}},
      {48, {4, 3, 4}, {8, 3, 2}},
      {96, {8, 4, 3}, {8, 4, 3}},
      {128, {4, 8, 4}, {8, 8, 2}},
      {1000, {8, 5, 5, 5}, {8, 5, 5, 5}},
      {1001, {13, 11, 7}, {13, 11, 7}},
      {1024, {4, 8, 8, 4}, {8, 8, 8, 2}},
      {2048, {8, 8, 8, 4}, {8, 8, 8, 4}},
  };
  for (const Case& c : cases) {
    // Balanced and plain plans can differ in order and size. For 16, balanced gives 4, 4 and plain
    // gives 8, 2, and both multiply back to n.
    EXPECT_EQ(plan(c.n, true), c.balanced) << c.n;
    EXPECT_EQ(plan(c.n, false), c.plain) << c.n;
  }
  for (uint32_t bad : {0u, 17u, 34u, 2047u}) {
    fft::Radices r;
    Status st = fft::factorize(bad, &r);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error(), Error::NotFactorizable);
  }
  // The one-argument form follows the process-wide switch.
  fft::balanced = false;
  fft::Radices r;
  ASSERT_TRUE(fft::factorize(16, &r).ok());
  // The switch is restored before the check, so a failing expectation cannot leave it off for
  // later tests.
  fft::balanced = true;
  EXPECT_EQ(V(r.begin(), r.end()), (V{8, 2}));
}

TEST(FftSizes, RadixPlanOfEveryLengthMultipliesBack) {
  for (uint32_t n = 1; n <= 5000; ++n) {
    fft::Radices r;
    if (!fft::factorize(n, &r).ok()) {
      EXPECT_FALSE(fft::smooth(n)) << n;
      continue;
    }
    // The product is taken in 64 bits so a wrong plan cannot wrap around to n.
    uint64_t p = 1;
    for (uint32_t x : r) p *= x;
    EXPECT_EQ(p, n);
  }
}

TEST(FftSizes, WorkgroupRules) {
  for (auto [n, wg] : {std::pair{1u, 32u}, {63u, 32u}, {64u, 64u}, {127u, 64u}, {128u, 128u}, {255u, 128u},
                       {256u, 256u}, {5000u, 256u}})
    EXPECT_EQ(fft::pickWg(n), wg) << n;
  // 2048 points at 16 bytes each fill 32768 bytes exactly, and one more point does not fit.
  EXPECT_TRUE(fft::fitsOne(32768, 2048));
  EXPECT_FALSE(fft::fitsOne(32768, 2049));
  EXPECT_FALSE(fft::fitsOne(32768, 0xFFFFFFFFu));  // no 32-bit wrap of 16n
}

TEST(FftSizes, CorrelationPlans) {
  struct Sq {
    uint32_t w, h, cap;
    fft::CorrPlan want;
  };
  const Sq sq[] = {
      {100, 50, 1024, {200, 100, 50}},
      {4000, 3000, 1024, {1024, 512, 384}},
      {1, 1, 1024, {32, 8, 8}},
      {0, 0, 1024, {32, 8, 8}},
  };
  for (const Sq& c : sq) {
    // In the square plans, n is twice the larger side (200 for 100 x 50) and is capped by the cap.
    // 4000 x 3000 under 1024 keeps the 4:3 content at 512 x 384, and tiny images still get n = 32
    // with 8 x 8 content.
    fft::CorrPlan p = fft::linearCorrPlan(c.w, c.h, c.cap);
    EXPECT_EQ(p.n, c.want.n) << c.w << "x" << c.h;
    EXPECT_EQ(p.cw, c.want.cw) << c.w << "x" << c.h;
    EXPECT_EQ(p.ch, c.want.ch) << c.w << "x" << c.h;
  }
  struct Rect {
    uint32_t w, h, cap;
    fft::CorrPlanRect want;
  };
  const Rect rect[] = {
      {100, 50, 1024, {200, 99, 100, 50}},
      {1, 1, 1024, {32, 32, 8, 8}},
      {4000, 3000, 1024, {1024, 768, 512, 384}},
  };
  for (const Rect& c : rect) {
    // Each axis of a rectangular plan needs at least 2c - 1 points: 50 rows give ny = 99.
    fft::CorrPlanRect p = fft::linearCorrPlanRect(c.w, c.h, c.cap);
    EXPECT_EQ(p.nx, c.want.nx) << c.w << "x" << c.h;
    EXPECT_EQ(p.ny, c.want.ny) << c.w << "x" << c.h;
    EXPECT_EQ(p.cw, c.want.cw) << c.w << "x" << c.h;
    EXPECT_EQ(p.ch, c.want.ch) << c.w << "x" << c.h;
  }
  // Any image and cap: the content fits the padded length on every axis.
  for (uint32_t w : {1u, 7u, 333u, 1000u, 65535u, 0xFFFFFFFFu})
    for (uint32_t h : {1u, 64u, 999u, 0xFFFFFFFFu})
      for (uint32_t cap : {0u, 40u, 1024u, 2048u, 0xFFFFFFFFu}) {
        fft::CorrPlan p = fft::linearCorrPlan(w, h, cap);
        EXPECT_TRUE(fft::smooth(p.n));
        EXPECT_LE(p.n, fft::largestSmooth(cap));
        EXPECT_GE(p.cw, 8u);
        EXPECT_GE(p.ch, 8u);
        fft::CorrPlanRect r = fft::linearCorrPlanRect(w, h, cap);
        EXPECT_TRUE(fft::smooth(r.nx) && fft::smooth(r.ny));
        // 64-bit arithmetic keeps 2·cw - 1 from wrapping for the largest content sizes.
        EXPECT_GE(uint64_t{r.nx}, 2 * uint64_t{r.cw} - 1);
        EXPECT_GE(uint64_t{r.ny}, 2 * uint64_t{r.ch} - 1);
      }
}

}  // namespace
