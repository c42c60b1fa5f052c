// The library frame through the C API: creation from a library location,
// creation and error texts, host pipelines, pose and lattice state, and
// repeated creation without leaks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "tarvik.h"

namespace {

std::string createError() {
  char buf[512];
  size_t n = tvk_create_error(buf, sizeof buf);
  return std::string(buf, n);
}

std::string takeError(tvk_engine* e, size_t cap = 1024) {
  std::vector<char> buf(cap + 1);
  size_t n = tvk_error(e, buf.data(), cap);
  return std::string(buf.data(), n);
}

// The text tvk_create_error gives for a location ("" when creation works).
std::string createResult(const char* location) {
  tvk_engine* e = tvk_create(location);
  std::string why = createError();
  tvk_destroy(e);
  return e != nullptr ? "" : why;
}

const std::string kDir = TVK_LIB_DIR;

TEST(Create, LibraryLocationRules) {
  const std::string stub_dir = std::string(TVK_STUB_LIB).substr(0, std::string(TVK_STUB_LIB).rfind('/'));
  struct Case {
    std::string location;
    std::string expected;  // creation text; "" = success
  } cases[] = {
      {kDir, ""},
      {kDir + "/", ""},
      {kDir + "/libwgpu_native.so", ""},
      {kDir + "/nowhere", "GPU init failed: FileNotFound"},
      // A name that does not end the text is a directory.
      {kDir + "/libwgpu_native.so.0", "GPU init failed: FileNotFound"},
      {std::string(4096, 'd'), "GPU init failed: NameTooLong"},
      {std::string(4096 - 18, 'd'), "GPU init failed: NameTooLong"},  // joined path reaches 4,096
      {stub_dir, "GPU init failed: MissingSymbol"},
  };
  for (const Case& c : cases) EXPECT_EQ(createResult(c.location.c_str()), c.expected) << c.location;
}

TEST(Create, LibraryMissingSymbolsIsNotLeftLoaded) {
  const std::string stub_dir = std::string(TVK_STUB_LIB).substr(0, std::string(TVK_STUB_LIB).rfind('/'));
  ASSERT_EQ(createResult(stub_dir.c_str()), "GPU init failed: MissingSymbol");
  EXPECT_EQ(dlopen(TVK_STUB_LIB, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(Create, NullAndEmptyLocationUseTheLoaderSearch) {
  // The bare name goes to the loader, which also finds a library of that
  // name (its soname) that the process has loaded already; a path would not.
  void* lib = dlopen(TVK_LIB_DIR "/libwgpu_native.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(createResult(nullptr), "");
  EXPECT_EQ(createResult(""), "");
  EXPECT_EQ(createResult("/"), "GPU init failed: FileNotFound");
  dlclose(lib);
}

TEST(Create, CreationTextIsEmptiedBySuccessAndNotByReading) {
  ASSERT_EQ(tvk_create((kDir + "/nowhere").c_str()), nullptr);
  EXPECT_EQ(createError(), "GPU init failed: FileNotFound");
  EXPECT_EQ(createError(), "GPU init failed: FileNotFound");  // reading does not empty it
  char small[4];
  EXPECT_EQ(tvk_create_error(small, sizeof small), 4u);
  EXPECT_EQ(std::string(small, 4), "GPU ");
  tvk_engine* e = tvk_create(kDir.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(createError(), "");
  tvk_destroy(e);
}

TEST(Create, EnginesOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        tvk_engine* e = tvk_create(t % 2 ? kDir.c_str() : "/nowhere");
        char buf[512];
        tvk_create_error(buf, sizeof buf);  // must not race with the others
        if (e != nullptr) ok[t] += 1;
        tvk_destroy(e);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, (std::vector<int>{0, 3, 0, 3}));
}

// One engine for the tests that do not create their own.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    e = tvk_create(kDir.c_str());
    ASSERT_NE(e, nullptr) << createError();
  }
  void TearDown() override { tvk_destroy(e); }
  tvk_engine* e = nullptr;
};

TEST_F(Frame, StaticFacts) {
  EXPECT_STREQ(tvk_version(), TVK_VERSION);  // the project version of the build
  uint32_t sizes[4] = {1, 1, 1, 1};
  tvk_result_sizes(sizes);
  EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + 4), (std::vector<uint32_t>{88, 96, 616, 0}));
  char adapter[256];
  size_t n = tvk_adapter(e, adapter, sizeof adapter);
  EXPECT_NE(std::string(adapter, n).find("llvmpipe"), std::string::npos);
  EXPECT_EQ(tvk_adapter(e, adapter, 3), 3u);
  tvk_destroy(nullptr);
}

TEST_F(Frame, ErrorTextRules) {
  std::vector<float> cps(33, 0.0f);
  EXPECT_EQ(tvk_set_ffd(e, cps.data(), 31), -1);
  EXPECT_EQ(tvk_set_ffd(e, cps.data(), 32), 0);  // a success leaves the text pending
  EXPECT_EQ(takeError(e), "set_ffd: BadControlPoints");
  EXPECT_EQ(takeError(e), "");  // taken once

  EXPECT_EQ(tvk_set_ffd(e, nullptr, 32), -1);
  EXPECT_EQ(takeError(e), "set_ffd: BadControlPoints");

  EXPECT_EQ(tvk_set_ffd(e, cps.data(), 33), -1);
  EXPECT_EQ(takeError(e, 4), "set_");
  EXPECT_EQ(takeError(e), "");  // the rest is gone too
}

// Every export that copies a text or an array out treats a null buffer as
// capacity 0, whatever capacity comes with it.
TEST_F(Frame, NullBuffersCopyNothing) {
  const size_t huge = size_t{1} << 62;
  struct Case {
    const char* what;
    size_t (*call)(tvk_engine*, size_t cap);
    size_t result;  // the bytes copied, or the full length for the length-returning exports
  } cases[] = {
      {"error", [](tvk_engine* e, size_t cap) { return tvk_error(e, nullptr, cap); }, 0},
      {"adapter", [](tvk_engine* e, size_t cap) { return tvk_adapter(e, nullptr, cap); }, 0},
      {"settings", [](tvk_engine* e, size_t cap) { return tvk_settings(e, nullptr, cap); }, 1453},
      {"profile_report", [](tvk_engine* e, size_t cap) { return tvk_profile_report(e, nullptr, cap); }, 0},
      {"events", [](tvk_engine* e, size_t cap) { return tvk_events(e, nullptr, cap); }, 0},
      {"get_ffd", [](tvk_engine* e, size_t cap) { return tvk_get_ffd(e, nullptr, cap); }, 32},
      {"create_error", [](tvk_engine*, size_t cap) { return tvk_create_error(nullptr, cap); }, 0},
      {"compile_wgsl",
       [](tvk_engine* e, size_t cap) {
         const std::string bad = "fn main( {";
         size_t n = 0;
         testsupport::captureStderr(
             [&] { n = size_t(tvk_compile_wgsl(e, bad.data(), bad.size(), "main", 4, nullptr, cap)); });
         return n;
       },
       1},  // at least 1 for a failure
  };
  for (const Case& c : cases)
    for (size_t cap : {size_t{1}, size_t{4096}, huge, SIZE_MAX}) {
      std::vector<float> cps(33, 0.0f);
      ASSERT_EQ(tvk_set_ffd(e, cps.data(), 31), -1);  // an error text is pending
      EXPECT_EQ(c.call(e, cap), c.result) << c.what << " cap " << cap;
    }
  // A capacity whose byte count would wrap: the lattice is copied whole.
  std::vector<float> got(33, 7.0f);
  EXPECT_EQ(tvk_get_ffd(e, got.data(), huge), 32u);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[32], 7.0f);
}

TEST_F(Frame, CompileWgsl) {
  const std::string good = "@compute @workgroup_size(1) fn main() {}";
  char msg[256];
  EXPECT_EQ(tvk_compile_wgsl(e, good.data(), good.size(), "main", 4, msg, sizeof msg), 0);

  const std::string bad = "@compute @workgroup_size(1) fn main() { let x: u32 = 1.5; }";
  std::string log = testsupport::captureStderr([&] {
    int32_t n = tvk_compile_wgsl(e, bad.data(), bad.size(), "main", 4, msg, sizeof msg);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(msg, static_cast<size_t>(n)).find("error"), std::string::npos);
    EXPECT_EQ(tvk_compile_wgsl(e, bad.data(), bad.size(), "main", 4, msg, 0), 1);  // nothing fits
  });
  // One line per attempt (the second reuses the cached invalid module).
  size_t first_end = log.find('\n');
  ASSERT_NE(first_end, std::string::npos) << log;
  EXPECT_EQ(log.rfind("error: pipeline main: ", 0), 0u) << log;
  EXPECT_EQ(log.find("error: pipeline main: ", first_end + 1), first_end + 1) << log;
  EXPECT_EQ(log.find('\n', first_end + 1), log.size() - 1) << log;
  // The build's device errors were handed out by the compile itself.
  EXPECT_EQ(takeError(e), "");
}

TEST_F(Frame, FailedPipelineLogLineIsColouredOnlyWhenAsked) {
  const std::string bad = "fn main( {";
  char msg[64];
  auto logged = [&](const char* no_color, const char* force) {
    no_color ? setenv("NO_COLOR", no_color, 1) : unsetenv("NO_COLOR");
    force ? setenv("CLICOLOR_FORCE", force, 1) : unsetenv("CLICOLOR_FORCE");
    std::string log = testsupport::captureStderr([&] { tvk_compile_wgsl(e, bad.data(), bad.size(), "k", 1, msg, 64); });
    unsetenv("NO_COLOR");
    unsetenv("CLICOLOR_FORCE");
    return log.substr(0, log.find(':') + 1);
  };
  EXPECT_EQ(logged(nullptr, nullptr), "error:");  // not a terminal
  EXPECT_EQ(logged(nullptr, "1"), "\x1b[31merror\x1b[0m:");
  EXPECT_EQ(logged("1", "1"), "error:");
}

TEST_F(Frame, PoseAndLatticeRoundTripBitExact) {
  double fresh[9];
  tvk_get_pose(e, fresh);
  EXPECT_EQ(std::vector<double>(fresh, fresh + 9), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  const double pose[9] = {-0.0, 1e-310, std::numeric_limits<double>::quiet_NaN(), 3.25, -7, 1e300,
                          std::numeric_limits<double>::infinity(), 0.1, 2};
  tvk_set_pose(e, pose);
  double back[9];
  tvk_get_pose(e, back);
  EXPECT_EQ(std::memcmp(pose, back, sizeof pose), 0);

  EXPECT_EQ(tvk_get_ffd(e, nullptr, 0), 32u);  // default 4 x 4 lattice
  std::vector<float> cps(32);
  for (size_t i = 0; i < cps.size(); ++i) cps[i] = static_cast<float>(i) * 0.37f - 5.0f;
  cps[3] = -0.0f;
  cps[7] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(tvk_set_ffd(e, cps.data(), cps.size()), 0);
  std::vector<float> got(40, 99.0f);
  EXPECT_EQ(tvk_get_ffd(e, got.data(), got.size()), 32u);
  EXPECT_EQ(std::memcmp(cps.data(), got.data(), 32 * sizeof(float)), 0);
  EXPECT_EQ(got[32], 99.0f);  // nothing past the lattice
  std::vector<float> part(5, 99.0f);
  EXPECT_EQ(tvk_get_ffd(e, part.data(), 4), 32u);
  EXPECT_EQ(part[4], 99.0f);
}

TEST_F(Frame, EmptySidesAndQueue) {
  for (uint32_t side : {0u, 1u, 2u, 77u}) {
    uint32_t size[2] = {5, 5};
    tvk_image_size(e, side, size);
    EXPECT_EQ(size[0], 0u);
    EXPECT_EQ(size[1], 0u);
  }
  char buf[16];
  EXPECT_EQ(tvk_events(e, buf, sizeof buf), 0u);
  tvk_cancel(e);
}

// Process resources read from /proc.
struct Usage {
  long rss_kb = 0;
  int threads = 0;
  int fds = 0;
};

Usage usage() {
  Usage u;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> u.rss_kb;
    if (key == "Threads:") status >> u.threads;
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) u.fds += 1;
    closedir(d);
  }
  return u;
}

TEST(Lifecycle, HundredCreateDestroyCyclesLeakNothing) {
  auto cycle = [] {
    tvk_engine* e = tvk_create(kDir.c_str());
    ASSERT_NE(e, nullptr);
    double pose[9];
    tvk_get_pose(e, pose);
    tvk_destroy(e);
  };
  // Under AddressSanitizer a cycle is several times slower and freed memory
  // stays in quarantine: fewer cycles, and its leak check stands in for the
  // resident size.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int cycles = 20;
  constexpr bool check_rss = false;
#else
  constexpr int cycles = 100;
  constexpr bool check_rss = true;
#endif
  for (int i = 0; i < 10; ++i) cycle();  // warm up the loader and driver caches
  const Usage before = usage();
  for (int i = 0; i < cycles; ++i) cycle();
  const Usage after = usage();
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  if (check_rss) {
    EXPECT_LT(after.rss_kb - before.rss_kb, 16 * 1024) << "RSS grew from " << before.rss_kb << " kB";
  }
}

}  // namespace
