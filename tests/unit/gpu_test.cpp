// The device wrapper and the GPU front-end on a real device: buffer ids,
// read-backs, dispatch rules, write ordering, the size guard and the order
// in which a wait reports failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "gpu/gpu.h"
#include "gpu/native.h"
#include "support/capture.h"
#include "support/device.h"
#include "tarvik.h"

namespace gpu::native {
// Reads the device wrapper's read-backs in flight.
struct DeviceTest {
  static uint8_t readState(const Device& d, size_t i) { return d.pending_.at(i)->state; }
};
}  // namespace gpu::native

namespace {

using gpu::api::Bind;
using gpu::gpu::Buf;
using gpu::gpu::Gpu;

// Adds 1 to word 0 of binding 0; counts invocations in word 1.
constexpr const char* kInc = R"(
@group(0) @binding(0) var<storage, read_write> b: array<atomic<u32>>;
@compute @workgroup_size(1) fn main() { atomicAdd(&b[0], 1u); atomicAdd(&b[1], 1u); })";

// Adds 1 to word 0 of a binding that must hold 64 words.
constexpr const char* kFixed = R"(
@group(0) @binding(0) var<storage, read_write> b: array<u32, 64>;
@compute @workgroup_size(1) fn main() { b[0] = b[0] + 1u; })";

class GpuTest : public testsupport::FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    auto p = g.pipeline("test/inc", kInc, "main");
    ASSERT_TRUE(p.ok());
    inc = *p;
  }

  std::vector<uint32_t> readWords(const Buf& b, size_t n) {
    std::vector<uint32_t> out(n);
    g.read(b.id, 0, out.data(), n * 4);
    EXPECT_TRUE(g.wait().ok());
    return out;
  }

  uint32_t inc = 0;
};

TEST_F(GpuTest, BufferIdsAreReusedLastFreedFirst) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(dev_->createBuffer(64, gpu::api::Usage::storage));
  const uint32_t a = ids[3], b = ids[5];
  dev_->destroyBuffer(b);
  dev_->destroyBuffer(a);
  dev_->destroyBuffer(0);  // ignored
  EXPECT_EQ(dev_->createBuffer(64, gpu::api::Usage::storage), a);
  EXPECT_EQ(dev_->createBuffer(64, gpu::api::Usage::storage), b);
  for (uint32_t id : ids) dev_->destroyBuffer(id);
}

TEST_F(GpuTest, StorageSizesAndCopyLengths) {
  struct {
    uint64_t asked, size;
  } sizes[] = {{0, 16}, {1, 16}, {17, 32}, {32, 32}};
  for (auto s : sizes) {
    Buf b = g.storage(s.asked);
    EXPECT_EQ(b.size, s.size) << s.asked;
    g.release(b);
  }
  Buf b = g.storage(64);
  const uint32_t id = b.id;
  g.ensure(b, 64);
  EXPECT_EQ(b.id, id);  // kept
  g.ensure(b, 65);
  EXPECT_EQ(b.size, 80u);
  g.release(b);

  // copy rounds to whole words and never runs past either buffer.
  Buf src = g.storage(128), dst = g.storage(64);
  std::vector<uint32_t> pattern(32);
  for (uint32_t i = 0; i < 32; ++i) pattern[i] = i + 1;
  g.write(src.id, pattern.data(), 128);
  g.clear(dst);
  g.copy(src, dst, 16, 100);  // 48 bytes fit after offset 16
  std::vector<uint32_t> got = readWords(dst, 16);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  g.clear(dst);
  g.copy(src, dst, 0, 10);  // 12 bytes
  got = readWords(dst, 4);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 0}));
  g.clear(dst);
  g.copy(src, 120, dst, 4, 64);  // from a source offset: 8 bytes are left there
  got = readWords(dst, 4);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 31, 32, 0}));
  g.release(src);
  g.release(dst);
}

TEST_F(GpuTest, FlatSplitsLargeCounts) {
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(Gpu::flat(0), P(1, 1));
  EXPECT_EQ(Gpu::flat(65535), P(65535, 1));
  EXPECT_EQ(Gpu::flat(65536), P(65535, 2));
  EXPECT_EQ(Gpu::flat(131071), P(65535, 3));
}

TEST_F(GpuTest, ReadBackOfSixBytesWritesExactlySix) {
  Buf b = g.storage(16);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  g.write(b.id, bytes, 8);
  uint8_t host[8];
  std::memset(host, 0xEE, sizeof host);
  g.read(b.id, 0, host, 6);
  ASSERT_TRUE(g.wait().ok());
  EXPECT_EQ(std::vector<uint8_t>(host, host + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
  g.release(b);
}

TEST_F(GpuTest, ZeroWorkgroupsRunOne) {
  Buf b = g.storage(16);
  g.clear(b);
  g.dispatch(inc, 0, 0, 0, {b.at(0)});
  EXPECT_EQ(readWords(b, 2), (std::vector<uint32_t>{1, 1}));
  g.release(b);
}

TEST_F(GpuTest, WritesTakeEffectInRecordingOrder) {
  Buf b = g.storage(16);
  const uint32_t ten[4] = {10, 0, 0, 0}, hundred[4] = {100, 0, 0, 0};
  uint32_t after_first[2], after_second[2];
  g.write(b.id, ten, 16);  // nothing recorded: straight to the queue
  g.dispatch(inc, 1, 1, 1, {b.at(0)});
  g.read(b.id, 0, after_first, 8);
  g.countsTake();
  g.write(b.id, hundred, 8);  // staged between the two dispatches
  EXPECT_EQ(g.countsTake().submits, 0u);
  g.dispatch(inc, 1, 1, 1, {b.at(0)});
  g.read(b.id, 0, after_second, 8);
  ASSERT_TRUE(g.wait().ok());
  EXPECT_EQ(after_first[0], 11u);
  EXPECT_EQ(after_second[0], 101u);
  EXPECT_EQ(after_second[1], 1u);  // the staged write replaced word 1 as well
  g.release(b);
}

TEST_F(GpuTest, WritesOfOddLengthAreByteExact) {
  Buf b = g.storage(16);
  const uint8_t fill[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                            0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  for (bool recorded : {false, true}) {
    g.write(b.id, fill, 16);
    if (recorded) g.dispatch(inc, 1, 1, 1, {b.at(0)});  // low bytes of words 0 and 1 become 0xAB
    g.write(b.id, six, 6);
    g.write(b.id, six, 3);  // then only the first three bytes again
    uint8_t host[16];
    g.read(b.id, 0, host, 16);
    ASSERT_TRUE(g.wait().ok());
    std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(std::vector<uint8_t>(host, host + 16), want) << recorded;
  }
  g.release(b);
}

TEST_F(GpuTest, LargeWritesWhileRecordingSubmitFirst) {
  Buf b = g.storage(262160);
  std::vector<uint8_t> data(262160, 7);
  g.dispatch(inc, 1, 1, 1, {b.at(0)});
  g.countsTake();
  g.write(b.id, data.data(), 262144);  // a quarter of the storage ring: staged
  EXPECT_EQ(g.countsTake().submits, 0u);
  g.write(b.id, data.data(), 262160);  // larger: submits, then writes
  EXPECT_EQ(g.countsTake().submits, 1u);
  uint8_t last[16];
  g.read(b.id, 262144, last, 16);
  ASSERT_TRUE(g.wait().ok());
  EXPECT_EQ(last[15], 7);
  g.release(b);
}

TEST_F(GpuTest, UniformRingSubmitsWhenTheNextBlockDoesNotFit) {
  uint8_t block[4096] = {};
  g.countsTake();
  for (size_t i = 0; i < Gpu::kUniformRing / sizeof block; ++i) {
    Bind u = g.uniform(0, block, sizeof block);
    EXPECT_EQ(u.offset, i * sizeof block);
  }
  EXPECT_EQ(g.countsTake().submits, 0u);
  Bind u = g.uniform(3, block, sizeof block);
  EXPECT_EQ(g.countsTake().submits, 1u);
  EXPECT_EQ(u.offset, 0u);
  EXPECT_EQ(u.slot, 3u);
}

TEST_F(GpuTest, BlocksLargerThanTheirRingAreRefused) {
  std::vector<uint8_t> block(Gpu::kStorageRing + 16, 0xAB);
  Buf b = g.storage(16);
  g.clear(b);
  const Bind u = g.uniform(0, block.data(), Gpu::kUniformRing + 1);
  const Bind st = g.stage(1, block.data(), Gpu::kStorageRing + 16);
  EXPECT_EQ(u.buf, 0u);
  EXPECT_EQ(st.buf, 0u);
  g.dispatch(inc, 1, 1, 1, {b.at(0), u});  // skipped: it binds no buffer
  g.dispatch(inc, 1, 1, 1, {b.at(0)});
  uint32_t host[2];
  g.read(b.id, 0, host, 8);
  EXPECT_EQ(g.wait().error(), Error::NoSpaceLeft);
  EXPECT_EQ(host[0], 1u);
  // A block that fills a ring exactly is staged.
  const Bind whole = g.uniform(2, block.data(), Gpu::kUniformRing);
  EXPECT_NE(whole.buf, 0u);
  EXPECT_EQ(whole.offset, 0u);
  EXPECT_TRUE(g.wait().ok());
  g.release(b);
}

TEST_F(GpuTest, SubmissionsWithoutAWaitAreBounded) {
  Buf b = g.storage(16);
  g.clear(b);
  uint32_t host[2];
  g.dispatch(inc, 1, 1, 1, {b.at(0)});
  g.read(b.id, 0, host, 8);
  g.submit();  // the read-back is now being mapped
  for (uint32_t k = 0; k < gpu::native::Device::kMaxInFlight; ++k) {
    EXPECT_EQ(gpu::native::DeviceTest::readState(*dev_, 0), gpu::native::Pending::mapping) << k;
    g.dispatch(inc, 1, 1, 1, {b.at(0)});
    g.submit();
  }
  // The submit past the bound waited for the GPU: the first read-back has
  // arrived without a wait.
  EXPECT_EQ(gpu::native::DeviceTest::readState(*dev_, 0), gpu::native::Pending::done);
  EXPECT_EQ(dev_->inFlight(), 0u);
  ASSERT_TRUE(g.wait().ok());
  EXPECT_EQ(host[0], 1u);
  EXPECT_EQ(readWords(b, 1)[0], 1u + gpu::native::Device::kMaxInFlight);
  g.release(b);
}

TEST_F(GpuTest, WaitReportsFailuresInOrderOfPrecedence) {
  Buf b = g.storage(16);
  uint32_t host[4];
  g.dispatch(Gpu::kBadPipe, 1, 1, 1, {b.at(0)});  // pipeline that failed to build
  g.dispatch(inc, 70000, 1, 1, {b.at(0)});        // refused for its size
  g.dispatch(inc, 1, 70001, 1, {b.at(0)});        // refused too; the first is kept
  g.read(0, 0, host, 16);                         // read-back of no buffer
  EXPECT_EQ(g.wait().error(), Error::ReadFailed);
  EXPECT_EQ(g.wait().error(), Error::DispatchTooLarge);
  EXPECT_EQ(g.wait().error(), Error::DispatchTooLarge);  // until the refusal is taken
  auto over = g.takeOversize();
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->n[0], 70000u);
  EXPECT_EQ(over->pipe, inc);
  EXPECT_EQ(g.wait().error(), Error::PipelineFailed);
  EXPECT_TRUE(g.wait().ok());
  g.release(b);
}

TEST_F(GpuTest, WorkNamingMissingObjectsIsSkippedAndReported) {
  Buf b = g.storage(16);
  g.clear(b);
  g.dispatch(inc, 1, 1, 1, {Bind{0, 0, 0, 0}});  // buffer id 0
  g.dispatch(inc, 1, 1, 1, {b.at(0)});           // still runs
  uint32_t host[2];
  g.read(b.id, 0, host, 8);
  EXPECT_EQ(g.wait().error(), Error::OutOfMemory);
  EXPECT_EQ(host[0], 1u);
  g.dispatch(0, 1, 1, 1, {b.at(0)});  // pipeline id 0
  EXPECT_EQ(g.wait().error(), Error::PipelineFailed);
  g.copy(Buf{16, 0}, b, 0, 16);
  EXPECT_EQ(g.wait().error(), Error::OutOfMemory);
  EXPECT_TRUE(g.wait().ok());
  g.release(b);
}

// Work that the device refuses fails the wait that collects it, with the
// device's message kept until the next wait; a failed pipeline build fails
// the build alone.
TEST_F(GpuTest, WorkTheDeviceRefusesFailsTheWait) {
  auto fixed = g.pipeline("test/fixed", kFixed, "main");
  ASSERT_TRUE(fixed.ok());
  Buf small = g.storage(16), big = g.storage(256);
  const struct {
    const char* what;
    Bind bind;
  } cases[] = {{"binding smaller than the kernel's array", small.at(0)},
               {"binding past the end of its buffer", Bind{0, big.id, 256, 256}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t host[4];
    g.dispatch(*fixed, 1, 1, 1, {c.bind});
    g.read(big.id, 0, host, sizeof host);
    EXPECT_EQ(g.wait().error(), Error::PipelineFailed);
    EXPECT_NE(dev_->takeFault(), "");
    g.dispatch(*fixed, 1, 1, 1, {c.bind});
    EXPECT_EQ(g.wait().error(), Error::PipelineFailed);
    EXPECT_TRUE(g.wait().ok());
    EXPECT_EQ(dev_->takeFault(), "");  // forgotten by the later wait
  }
  dev_->deviceError(WGPUErrorType_OutOfMemory, "no room");
  EXPECT_EQ(g.wait().error(), Error::OutOfMemory);
  EXPECT_EQ(dev_->takeFault(), "no room");

  testsupport::captureStderr([&] { EXPECT_FALSE(g.pipeline("test/broken", "fn main( {", "main").ok()); });
  EXPECT_TRUE(g.wait().ok());
  (void)dev_->takeError();
  g.release(small);
  g.release(big);
}

TEST_F(GpuTest, EmptyWaitCountsASubmitAndAWait) {
  g.countsTake();
  EXPECT_TRUE(g.wait().ok());
  const auto c = g.countsTake();
  EXPECT_EQ(c.dispatches + c.reads, 0u);
  EXPECT_EQ(c.submits, 1u);
  EXPECT_EQ(c.waits, 1u);
}

TEST_F(GpuTest, DeviceErrorsKeepTheFirstAndCountTheRest) {
  dev_->setError("first");
  dev_->setError("second");
  EXPECT_EQ(dev_->takeError(), "first");
  EXPECT_EQ(dev_->takeError(), "");
  dev_->setError("");  // counted, no text
  EXPECT_EQ(dev_->takeError(), "");
}

// Keeps the device busy for a while: a long chain of dependent steps per
// invocation, seeded from the buffer so that nothing folds away.
constexpr const char* kBusy = R"(
@group(0) @binding(0) var<storage, read_write> b: array<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {
  var x = b[id.x];
  for (var i = 0u; i < 4000000u; i++) { x = x * 1664525u + 1013904223u; }
  b[id.x] = x;
})";

// Pipelines prepared before a wait are built while the waited-for work
// runs, in the order prepared. How many a wait builds depends on how long
// the device stays busy (none when it is done first), so the test asks only
// what holds at any speed: a wait builds a leading part of the prepared
// list, every pipeline is built once, during a wait or on its own request,
// and is served from the cache after. A failing build says nothing during a
// wait and fails the wait of nothing; its own request builds and reports it.
TEST_F(GpuTest, PreparedPipelinesAreBuiltDuringAWaitAndFailuresStayQuiet) {
  auto busy = g.pipeline("test/busy", kBusy, "main");
  ASSERT_TRUE(busy.ok());
  Buf b = g.storage(64 * 16 * 4);
  g.clear(b);
  auto busyWait = [&] {
    g.dispatch(*busy, 16, 1, 1, {b.at(0)});
    return g.wait();
  };

  const auto good = std::make_shared<const std::string>(
      "@group(0) @binding(0) var<storage, read_write> b: array<u32>;\n"
      "@compute @workgroup_size(1) fn one() { b[0] = 1u; }\n"
      "@compute @workgroup_size(1) fn two() { b[0] = 2u; }");
  const uint64_t before = dev_->buildCount();
  g.prepare("test/one", good, "one");
  g.prepare("test/two", good, "two");
  ASSERT_TRUE(busyWait().ok());
  const bool one_built = g.built("test/one"), two_built = g.built("test/two");
  EXPECT_TRUE(one_built || !two_built);  // in the order prepared
  EXPECT_EQ(dev_->buildCount() - before, uint64_t{one_built} + uint64_t{two_built});
  ASSERT_TRUE(g.pipeline("test/one", *good, "one").ok());
  ASSERT_TRUE(g.pipeline("test/two", *good, "two").ok());
  EXPECT_EQ(dev_->buildCount() - before, 2u);  // what the wait built came from the cache
  g.prepare("test/one", good, "one");          // cached already: nothing to prepare
  ASSERT_TRUE(busyWait().ok());
  EXPECT_EQ(dev_->buildCount() - before, 2u);

  const auto bad = std::make_shared<const std::string>("@compute @workgroup_size(1) fn main() { let x: u32 = 1.5; }");
  (void)dev_->takeError();
  g.prepare("test/bad", bad, "main");
  Status waited;
  const std::string quiet = testsupport::captureStderr([&] { waited = busyWait(); });
  EXPECT_TRUE(waited.ok());
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(dev_->takeError(), "");
  EXPECT_FALSE(g.built("test/bad"));
  Result<uint32_t> failed = 0u;
  const std::string told = testsupport::captureStderr([&] { failed = g.pipeline("test/bad", *bad, "main"); });
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(told.find("pipeline main:"), std::string::npos) << told;
  EXPECT_NE(dev_->takeError(), "");
  g.release(b);
}

TEST(LibraryPath, Rules) {
  struct {
    std::string location, path;
  } cases[] = {
      {"", "libwgpu_native.so"},
      {"libwgpu_native.so", "libwgpu_native.so"},
      {"/opt/wgpu", "/opt/wgpu/libwgpu_native.so"},
      {"/opt/wgpu/", "/opt/wgpu/libwgpu_native.so"},
      {"/opt/x/libwgpu_native.so", "/opt/x/libwgpu_native.so"},
      {"libwgpu_native.so.0", "libwgpu_native.so.0/libwgpu_native.so"},
  };
  for (const auto& c : cases) {
    auto p = gpu::native::libraryPath(c.location);
    ASSERT_TRUE(p.ok()) << c.location;
    EXPECT_EQ(*p, c.path);
  }
  EXPECT_EQ(gpu::native::libraryPath(std::string(4096 - 18, 'd')).error(), Error::NameTooLong);
  EXPECT_TRUE(gpu::native::libraryPath(std::string(4096 - 19, 'd')).ok());
}

// A whole engine whose GPU front-end a test drives directly.
struct WholeEngine {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  ~WholeEngine() { tvk_destroy(h); }
  engine::Engine& e() { return *reinterpret_cast<engine::Engine*>(h); }
  // The error text as tvk_error hands it out.
  std::string error() {
    char buf[1024];
    return std::string(buf, tvk_error(h, buf, sizeof buf));
  }
};

// The refused dispatch as tvk_error reports it.
TEST(SizeGuard, RefusalIsAppendedToTheErrorTextOnce) {
  WholeEngine w;
  ASSERT_NE(w.h, nullptr);
  auto& e = w.e();
  auto p = e.g.pipeline("test/inc", kInc, "main");
  ASSERT_TRUE(p.ok());
  Buf b = e.g.storage(16);
  e.g.dispatch(*p, 70000, 1, 1, {b.at(0)});
  Status st = e.g.wait();
  ASSERT_EQ(st.error(), Error::DispatchTooLarge);
  e.fail("score", st.error());
  EXPECT_EQ(w.error(),
            "score: DispatchTooLarge (test/inc: 70000\xC3\x97"
            "1\xC3\x97"
            "1 workgroups, limit 65535 per dimension)");
  EXPECT_EQ(w.error(), "");
  EXPECT_TRUE(e.g.wait().ok());

  // With no text pending the suffix alone is the text.
  e.g.dispatch(*p, 1, 1, 65536, {b.at(0)});
  EXPECT_EQ(e.g.wait().error(), Error::DispatchTooLarge);
  EXPECT_EQ(w.error(), " (test/inc: 1\xC3\x97" "1\xC3\x97" "65536 workgroups, limit 65535 per dimension)");
  e.g.release(b);
}

// A device error behind a failed wait, as tvk_error reports it: the
// device's message follows the engine's text once.
TEST(DeviceError, MessageIsAppendedToTheErrorTextOnce) {
  WholeEngine w;
  ASSERT_NE(w.h, nullptr);
  auto& e = w.e();
  auto p = e.g.pipeline("test/fixed", kFixed, "main");
  ASSERT_TRUE(p.ok());
  Buf small = e.g.storage(16);
  e.g.dispatch(*p, 1, 1, 1, {small.at(0)});
  Status st = e.g.wait();
  ASSERT_EQ(st.error(), Error::PipelineFailed);
  e.fail("export_warp", st.error());
  const std::string text = w.error();
  const std::string head = "export_warp: PipelineFailed (";
  ASSERT_GT(text.size(), head.size() + 1) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("256"), std::string::npos) << text;  // the kernel's minimum binding size
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(w.error(), "");
  e.g.release(small);
}

// Host pipeline checks keep nothing on the device, valid or not.
TEST(CompileCheck, LeavesNothingBehind) {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(h, nullptr);
  auto& e = *reinterpret_cast<engine::Engine*>(h);
  auto compile = [&](const std::string& text) {
    char msg[128];
    return testsupport::captureStderr([&] { (void)tvk_compile_wgsl(h, text.data(), text.size(), "main", 4, msg, 128); });
  };
  compile("@compute @workgroup_size(1) fn main() {}");  // warm-up
  const size_t pipes = e.dev->pipelineCount(), modules = e.dev->moduleCount();
  for (int k = 0; k < 40; ++k) {
    const std::string n = std::to_string(k);
    compile("@compute @workgroup_size(1) fn main() { let x = " + n + "u; }");
    compile("@compute @workgroup_size(1) fn main() { let x: u32 = " + n + ".5; }");  // invalid
  }
  EXPECT_EQ(e.dev->pipelineCount(), pipes);
  EXPECT_EQ(e.dev->moduleCount(), modules);
  tvk_destroy(h);
}

// A check that passed is remembered per text and entry point: repeats build
// nothing, while a failing check or another entry point builds (and logs)
// every time.
TEST(CompileCheck, RepeatsOfAPassedTextBuildNothing) {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(h, nullptr);
  auto& dev = *reinterpret_cast<engine::Engine*>(h)->dev;
  const std::string good = "@compute @workgroup_size(1) fn main() {}\n@compute @workgroup_size(2) fn other() {}";
  const std::string bad = "@compute @workgroup_size(1) fn main() { let x: u32 = 1.5; }";
  auto check = [&](const std::string& text, const char* entry) {
    char msg[128];
    int32_t rc = 0;
    testsupport::captureStderr(
        [&] { rc = tvk_compile_wgsl(h, text.data(), text.size(), entry, std::strlen(entry), msg, sizeof msg); });
    return rc;
  };
  ASSERT_EQ(check(good, "main"), 0);
  const uint64_t builds = dev.buildCount();
  const size_t pipes = dev.pipelineCount(), modules = dev.moduleCount();
  for (int k = 0; k < 200; ++k) ASSERT_EQ(check(good, "main"), 0);
  EXPECT_EQ(dev.buildCount(), builds);
  EXPECT_EQ(dev.pipelineCount(), pipes);
  EXPECT_EQ(dev.moduleCount(), modules);

  EXPECT_GT(check(good, "missing"), 0);  // the same text under another entry point
  EXPECT_EQ(check(good, "other"), 0);
  EXPECT_EQ(check(good, "other"), 0);
  EXPECT_EQ(dev.buildCount(), builds + 2);
  for (int k = 0; k < 3; ++k) EXPECT_GT(check(bad, "main"), 0);
  EXPECT_EQ(dev.buildCount(), builds + 5);
  tvk_destroy(h);
}

TEST(EngineText, TooLongForTheBufferIsLeftEmpty) {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(h, nullptr);
  auto& e = *reinterpret_cast<engine::Engine*>(h);
  e.fail(std::string(1024 - 2 - 11, 'x'), Error::OutOfMemory);  // exactly 1,024 bytes
  EXPECT_EQ(e.err_len, 1024u);
  e.fail(std::string(1024 - 2 - 10, 'x'), Error::OutOfMemory);  // one byte too many
  EXPECT_EQ(e.err_len, 0u);
  tvk_destroy(h);
}

}  // namespace
