// Fixtures on the build's WebGPU library: a device opened once per test
// suite with a GPU front-end on it for each test, and a whole engine opened
// once per test suite.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "engine.h"
#include "gpu/gpu.h"
#include "gpu/native.h"

namespace testsupport {

class FrontEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = gpu::native::Device::init(TVK_LIB_DIR);
    ASSERT_TRUE(d.ok()) << errorName(d.error());
    dev_ = d->release();
  }
  static void TearDownTestSuite() {
    delete dev_;
    dev_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(g.init(*dev_).ok()); }
  void TearDown() override {
    g.submit();
    g.deinit();
  }

  static inline gpu::native::Device* dev_ = nullptr;
  gpu::gpu::Gpu g;
};

// An engine shared by the tests of a suite. A suite that needs more set up
// calls EngineSuite::SetUpTestSuite() first and returns when e_ is null.
class EngineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = gpu::native::Device::init(TVK_LIB_DIR);
    ASSERT_TRUE(d.ok()) << errorName(d.error());
    auto e = engine::Engine::create(std::move(*d));
    ASSERT_TRUE(e.ok()) << errorName(e.error());
    e_ = *e;
  }
  static void TearDownTestSuite() {
    engine::Engine::destroy(e_);
    e_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(e_, nullptr); }

  static inline engine::Engine* e_ = nullptr;
};

}  // namespace testsupport
