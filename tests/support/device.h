// A device wrapper opened once per test suite on the build's WebGPU library,
// and a GPU front-end on it for each test.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace testsupport
