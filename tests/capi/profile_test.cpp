// GPU profiling and counters through the C API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik.h"

namespace {

std::string report(tvk_engine* e, size_t cap = 4096) {
  std::vector<char> buf(cap + 1);
  const size_t n = tvk_profile_report(e, buf.data(), cap);
  return std::string(buf.data(), n);
}

constexpr const char* kEmpty = "    0.000 ms      0 dispatches  total\n";

TEST(ProfileApi, CountsAndReport) {
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(e, nullptr);
  tvk_counts c{1, 1, 1, 1};
  tvk_gpu_counts(e, &c);
  EXPECT_EQ(c.dispatches + c.submits + c.reads + c.waits, 0u);

  EXPECT_EQ(report(e), kEmpty);
  const bool profiling = tvk_profile(e, 1) == 1;

  std::vector<float> data(2 * 8 * 8, 1.0f);
  ASSERT_EQ(tvk_fft2(e, data.data(), 8, 1, 0, 0), 0);
  tvk_gpu_counts(e, &c);
  EXPECT_EQ(c.dispatches, 2u);  // rows and columns
  EXPECT_GE(c.submits, 1u);
  EXPECT_EQ(c.reads, 1u);
  EXPECT_EQ(c.waits, 1u);
  tvk_gpu_counts(e, &c);
  EXPECT_EQ(c.dispatches + c.submits + c.reads + c.waits, 0u);

  if (profiling) {
    const std::string rep = report(e);
    EXPECT_NE(rep.find(" ms      2 dispatches  total\n"), std::string::npos) << rep;
    // Rows and columns of a square plane share one kernel.
    EXPECT_NE(rep.find(" ms      2  bfft2/8/8/8/8/b\n"), std::string::npos) << rep;
    EXPECT_EQ(report(e), kEmpty);  // the first report took the totals

    // A report into a small buffer is cut at its capacity.
    ASSERT_EQ(tvk_fft2(e, data.data(), 8, 1, 0, 0), 0);
    const std::string cut = report(e, 10);
    EXPECT_EQ(cut.size(), 10u);
    EXPECT_EQ(report(e), kEmpty);
  }
  EXPECT_EQ(tvk_profile(e, 0), 1);  // switching off always succeeds
  ASSERT_EQ(tvk_fft2(e, data.data(), 8, 1, 0, 0), 0);
  EXPECT_EQ(report(e), kEmpty);
  tvk_destroy(e);
}

}  // namespace
