// The kernel layer on a real device: every binding of a dispatch reaches the
// kernel, pipelines are cached under whole keys, failed builds are logged per
// request and fail the next wait, and the gated and ungated forms follow the
// dispatch gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/kernels.h"
#include "support/capture.h"
#include "support/device.h"

namespace {

using gpu::api::Bind;
using gpu::gpu::Buf;
using gpu::gpu::Dims;
using gpu::gpu::Gpu;
using gpu::gpu::Kernels;

struct Block {
  uint32_t base = 0;
  uint32_t pad[3] = {0, 0, 0};
};
static_assert(sizeof(Block) == 16);

// A uniform block and nine storage bindings (the most a stage may have
// beside it): fill writes base + i into word 0 of binding i; bump adds 1 to
// word 0 of binding 1 and reads no block.
std::string moduleText() {
  std::string t = "struct Block { base: u32, p0: u32, p1: u32, p2: u32 };\n"
                  "@group(0) @binding(0) var<uniform> blk: Block;\n";
  for (int i = 1; i <= 9; ++i)
    t += "@group(0) @binding(" + std::to_string(i) + ") var<storage, read_write> b" + std::to_string(i) +
         ": array<u32>;\n";
  t += "@compute @workgroup_size(1) fn fill() {\n";
  for (int i = 1; i <= 9; ++i) t += "  b" + std::to_string(i) + "[0] = blk.base + " + std::to_string(i) + "u;\n";
  t += "}\n@compute @workgroup_size(1) fn bump(@builtin(global_invocation_id) id: vec3<u32>) {\n"
       "  if (id.x == 0u && id.y == 0u && id.z == 0u) { b1[0] = b1[0] + 1u; }\n}\n";
  return t;
}

class KernelsTest : public testsupport::FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    k.init(g, "test.wgsl", "test/", moduleText());
    for (Buf& b : bufs) {
      b = g.storage(16);
      g.clear(b);
    }
  }
  void TearDown() override {
    for (Buf& b : bufs) g.release(b);
    FrontEndTest::TearDown();
  }
  std::vector<Bind> binds() const {
    std::vector<Bind> out;
    for (uint32_t i = 0; i < 9; ++i) out.push_back(bufs[i].at(i + 1));
    return out;
  }
  std::vector<uint32_t> firstWords() {
    std::vector<uint32_t> out(9);
    for (uint32_t i = 0; i < 9; ++i) g.read(bufs[i].id, 0, &out[i], 4);
    EXPECT_TRUE(g.wait().ok());
    return out;
  }

  Kernels k;
  Buf bufs[9];
};

TEST_F(KernelsTest, EveryBindingReachesTheKernel) {
  const std::vector<Bind> b = binds();
  k.run("fill", {}, Block{100}, b);
  EXPECT_EQ(firstWords(), (std::vector<uint32_t>{101, 102, 103, 104, 105, 106, 107, 108, 109}));
  k.runUngated("fill", {}, Block{200}, b);
  EXPECT_EQ(firstWords(), (std::vector<uint32_t>{201, 202, 203, 204, 205, 206, 207, 208, 209}));
  // Without a block; the flat dimensions of 70,000 workgroups stay within
  // the limit per dimension.
  k.run("bump", Dims::flat(70000), {bufs[0].at(1)});
  k.run("bump", Dims::cover(300, 256, 2), {bufs[0].at(1)});
  EXPECT_EQ(firstWords()[0], 203u);
  EXPECT_EQ(Dims::cover(300).x, 2u);
  EXPECT_EQ(Dims::flat(70000).y, 2u);
}

TEST_F(KernelsTest, KeysAreWholeAndDistinct) {
  const std::string long_prefix(120, 'p');
  Kernels a, b;
  a.init(g, "test.wgsl", long_prefix + "a/", moduleText());
  b.init(g, "test.wgsl", long_prefix + "b/", moduleText());
  EXPECT_EQ(a.key("fill"), long_prefix + "a/fill");
  const uint32_t pa = a.pipe("fill"), pb = b.pipe("fill");
  ASSERT_NE(pa, Gpu::kBadPipe);
  ASSERT_NE(pb, Gpu::kBadPipe);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(g.pipeName(pa), long_prefix + "a/fill");
  EXPECT_EQ(g.pipeName(pb), long_prefix + "b/fill");
  EXPECT_EQ(a.pipe("fill"), pa);  // cached
}

TEST_F(KernelsTest, FailedBuildsAreLoggedPerRequestAndFailTheWait) {
  const std::string log = testsupport::captureStderr([&] {
    for (int i = 0; i < 2; ++i) k.run("missing", {}, Block{}, binds());
  });
  size_t lines = 0;
  for (size_t p = log.find("test.wgsl missing: PipelineFailed\n"); p != std::string::npos;
       p = log.find("test.wgsl missing: PipelineFailed\n", p + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_EQ(g.wait().error(), Error::PipelineFailed);
  EXPECT_TRUE(g.wait().ok());

  // A module without a label logs nothing of its own.
  Kernels quiet;
  quiet.init(g, "", "quiet/", "not wgsl");
  const std::string none = testsupport::captureStderr([&] { quiet.run("fill", {}, {bufs[0].at(1)}); });
  EXPECT_EQ(none.find("quiet"), std::string::npos) << none;
  EXPECT_EQ(none.find("fill: PipelineFailed"), std::string::npos) << none;
  EXPECT_EQ(g.wait().error(), Error::PipelineFailed);
}

TEST_F(KernelsTest, GatedRunsStopWithTheGateAndUngatedOnesDoNot) {
  Buf flags = g.storage(16);
  const float raised[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  g.writeSlice(flags.id, raised, 4);
  g.beginGate(flags, 0);
  g.gateRefresh();
  k.run("bump", {}, {bufs[0].at(1)});
  k.runUngated("bump", {}, {bufs[0].at(1)});
  g.endGate();
  EXPECT_EQ(firstWords()[0], 1u);
  g.release(flags);
}

}  // namespace
