// The dispatch gate on a real device: gated indirect dispatches stop on the
// GPU once the done flag or a slot's own flag word is raised, and a submit
// in the middle of a gate never lets a later dispatch read stale counts.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu.h"
#include "gpu/native.h"
#include "support/device.h"

namespace {

using gpu::gpu::Buf;
using gpu::gpu::Gate;
using gpu::gpu::Gpu;

// Counts its invocations in word 0 of binding 0.
constexpr const char* kCount = R"(
@group(0) @binding(0) var<storage, read_write> b: array<atomic<u32>>;
@compute @workgroup_size(1) fn main() { atomicAdd(&b[0], 1u); })";

// Raises flag word idx[0] of binding 0.
constexpr const char* kRaise = R"(
@group(0) @binding(0) var<storage, read_write> f: array<f32>;
@group(0) @binding(1) var<storage, read> idx: array<u32>;
@compute @workgroup_size(1) fn main() { f[idx[0]] = 1.0; })";

class GateTest : public testsupport::FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    count = *g.pipeline("test/count", kCount, "main");
    raise = *g.pipeline("test/raise", kRaise, "main");
    counter = g.storage(16);
    flags = g.storage(64);
    g.clear(counter);
    g.clear(flags);
  }
  void TearDown() override {
    g.release(counter);
    g.release(flags);
    FrontEndTest::TearDown();
  }

  void run(uint32_t x, uint32_t y = 1, uint32_t z = 1) { g.dispatch(count, x, y, z, {counter.at(0)}); }
  // Raises a flag word on the GPU, outside the gate.
  void raiseOnGpu(uint32_t word) {
    const uint32_t idx[4] = {word, 0, 0, 0};
    g.dispatchUngated(raise, 1, 1, 1, {flags.at(0), g.stage(1, idx, sizeof idx)});
  }
  void raiseNow(uint32_t word) {
    std::vector<float> f(16, 0.0f);
    f[word] = 1.0f;
    g.writeSlice(flags.id, f.data(), f.size());
  }
  uint32_t counted() {
    uint32_t c[4] = {};
    g.read(counter.id, 0, c, 16);
    EXPECT_TRUE(g.wait().ok());
    return c[0];
  }

  uint32_t count = 0, raise = 0;
  Buf counter, flags;
};

TEST_F(GateTest, DoneFlagRaisedOnTheGpuStopsLaterDispatches) {
  g.beginGate(flags, 0);
  g.gateRefresh();
  run(2);
  raiseOnGpu(0);
  run(5);  // decided by the refresh before the flag: runs
  g.gateRefresh();
  run(3);
  run(0, 3, 0);
  EXPECT_EQ(g.gateSlots(), 4u);
  g.endGate();
  EXPECT_EQ(counted(), 7u);
}

TEST_F(GateTest, OwnFlagWordCancelsOnlyTheSlotsRecordedUnderIt) {
  raiseNow(5);
  g.beginGate(flags, 0);
  g.gateRefresh();
  g.gateOn(5);
  EXPECT_EQ(g.gateWord(), 5u);
  run(4);
  g.gateOn(Gate::kNoWord);
  run(3);
  run(0, 3, 0);  // counts of 0 run as 1: three invocations
  g.endGate();
  EXPECT_EQ(counted(), 6u);
}

TEST_F(GateTest, DispatchesPastTheSlotsAndUngatedOnesRunDirectly) {
  raiseNow(0);
  g.beginGate(flags, 0);
  g.gateRefresh();
  g.dispatchUngated(count, 2, 1, 1, {counter.at(0)});
  EXPECT_EQ(g.gateSlots(), 0u);
  for (uint32_t i = 0; i < Gpu::kGateSlots; ++i) run(1);
  run(1);  // the 4,097th: direct, runs although the done flag is up
  EXPECT_EQ(g.gateSlots(), Gpu::kGateSlots);
  g.endGate();
  EXPECT_EQ(counted(), 3u);
}

TEST_F(GateTest, WithoutAGateNothingIsGated) {
  EXPECT_EQ(g.gateWord(), Gate::kNoWord);
  g.countsTake();
  g.gateRefresh();
  g.gateOn(3);
  EXPECT_EQ(g.gateWord(), Gate::kNoWord);
  EXPECT_EQ(g.countsTake().dispatches, 0u);
  raiseNow(0);
  run(2);
  EXPECT_EQ(counted(), 2u);
}

TEST_F(GateTest, SubmitInsideAGateRefreshesBeforeTheNextGatedDispatch) {
  // A first gate leaves zero counts in the live slots it used.
  raiseNow(0);
  g.beginGate(flags, 0);
  g.gateRefresh();
  run(1);
  run(1);
  g.endGate();
  EXPECT_EQ(counted(), 0u);

  // The second gate's slot 1 is recorded after a submit: its base entry
  // reaches the GPU only with the next submission, so the refresh before
  // the submit cannot have seen it.
  raiseNow(1);  // lowers word 0
  g.beginGate(flags, 0);
  g.gateRefresh();
  run(2);
  g.submit();
  run(3);
  g.endGate();
  EXPECT_EQ(counted(), 5u);
}

}  // namespace
