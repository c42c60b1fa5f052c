// Timestamp profiling and the operation counters of the GPU runtime.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gpu/gpu.h"
#include "gpu/native.h"

namespace {

// Each invocation adds 1 to word 0, so after single-workgroup dispatches word 0 counts those that
// ran.
constexpr std::string_view kTiny = R"(
@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@compute @workgroup_size(1)
fn main() { buf[0] = buf[0] + 1u; }
)";

// This is the report when nothing has been timed since the last report; its length is checked as
// 38.
constexpr std::string_view kEmptyReport = "    0.000 ms      0 dispatches  total\n";

class GpuProfile : public ::testing::Test {
 protected:
  // Each test gets a fresh device and front-end.
  void SetUp() override {
    auto d = gpu::native::Device::init(TVK_LIB_DIR);
    ASSERT_TRUE(d.ok()) << errorName(d.error());
    dev_ = std::move(*d);
    ASSERT_TRUE(g_.init(*dev_).ok());
  }
  void TearDown() override {
    // If device init failed, there is no front-end to submit or deinitialise.
    if (!dev_) return;
    g_.submit();
    g_.deinit();
  }
  uint32_t tinyPipe() {
    auto p = g_.pipeline("test/tiny", kTiny, "main");
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : 0;
  }

  std::unique_ptr<gpu::native::Device> dev_;
  gpu::gpu::Gpu g_;
};

TEST_F(GpuProfile, Counters) {
  gpu::gpu::Counts c = g_.countsTake();
  EXPECT_EQ(c.dispatches + c.submits + c.reads + c.waits, 0u);
  // A wait with nothing recorded still counts one submit and one wait.
  ASSERT_TRUE(g_.wait().ok());
  c = g_.countsTake();
  EXPECT_EQ(c.dispatches, 0u);
  EXPECT_EQ(c.submits, 1u);
  EXPECT_EQ(c.reads, 0u);
  EXPECT_EQ(c.waits, 1u);
  c = g_.countsTake();  // taking them reset them
  EXPECT_EQ(c.dispatches + c.submits + c.reads + c.waits, 0u);

  // A dispatch refused for its size still counts.
  const uint32_t pipe = tinyPipe();
  gpu::gpu::Buf b = g_.storage(16);
  // 70000 workgroups are refused: the error shows at wait as DispatchTooLarge, and takeOversize
  // holds a value afterwards.
  g_.dispatch(pipe, 70000, 1, 1, {b.at(0)});
  g_.dispatch(pipe, 1, 1, 1, {b.at(0)});
  uint32_t v = 0;
  g_.read(b.id, 0, &v, 4);
  Status st = g_.wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::DispatchTooLarge);
  ASSERT_TRUE(g_.takeOversize().has_value());
  c = g_.countsTake();
  EXPECT_EQ(c.dispatches, 2u);
  EXPECT_EQ(c.submits, 1u);
  EXPECT_EQ(c.reads, 1u);
  EXPECT_EQ(c.waits, 1u);
  g_.release(b);
}

TEST_F(GpuProfile, Report) {
  EXPECT_EQ(g_.profileReport(), kEmptyReport);
  EXPECT_EQ(kEmptyReport.size(), 38u);
  // setProfile returns false when the device lacks timestamp queries.
  if (!g_.setProfile(true)) GTEST_SKIP() << "no timestamp queries on this device";

  const uint32_t pipe = tinyPipe();
  gpu::gpu::Buf b = g_.storage(16);
  g_.clear(b);
  g_.dispatch(pipe, 1, 1, 1, {b.at(0)});
  g_.dispatch(pipe, 1, 1, 1, {b.at(0)});
  // Recorded but not yet waited for: nothing to report.
  EXPECT_EQ(g_.profileReport(), kEmptyReport);
  uint32_t v = 0;
  g_.read(b.id, 0, &v, 4);
  ASSERT_TRUE(g_.wait().ok());
  // A value of 2 shows that both dispatches ran before the report is read.
  EXPECT_EQ(v, 2u);
  const std::string rep = g_.profileReport();
  EXPECT_NE(rep.find(" ms      2 dispatches  total\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find(" ms      2  test/tiny\n"), std::string::npos) << rep;
  // The first report took the totals.
  EXPECT_EQ(g_.profileReport(), kEmptyReport);

  // Switched off: dispatches are no longer profiled.
  EXPECT_TRUE(g_.setProfile(false));
  g_.dispatch(pipe, 1, 1, 1, {b.at(0)});
  ASSERT_TRUE(g_.wait().ok());
  EXPECT_EQ(g_.profileReport(), kEmptyReport);
  g_.release(b);
}

TEST_F(GpuProfile, AtMost2048DispatchesPerSubmission) {
  if (!g_.setProfile(true)) GTEST_SKIP() << "no timestamp queries on this device";
  const uint32_t pipe = tinyPipe();
  gpu::gpu::Buf b = g_.storage(16);
  g_.clear(b);
  // All 3000 dispatches run, but the report lists 2048 of them for test/tiny.
  for (int i = 0; i < 3000; ++i) g_.dispatch(pipe, 1, 1, 1, {b.at(0)});
  uint32_t v = 0;
  g_.read(b.id, 0, &v, 4);
  ASSERT_TRUE(g_.wait().ok());
  EXPECT_EQ(v, 3000u);  // every dispatch ran
  const std::string rep = g_.profileReport();
  EXPECT_NE(rep.find(" ms   2048  test/tiny\n"), std::string::npos) << rep;
  g_.release(b);
}

}  // namespace
