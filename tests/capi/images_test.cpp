// Image intake, working images and the side swap as a host sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/half.h"
#include "tarvik.h"

namespace {

std::string takeError(tvk_engine* e) {
  char buf[1024];
  const size_t n = tvk_error(e, buf, sizeof buf);
  return std::string(buf, n);
}

std::vector<uint32_t> imageSize(tvk_engine* e, uint32_t side) {
  uint32_t wh[2] = {99, 99};
  tvk_image_size(e, side, wh);
  return {wh[0], wh[1]};
}

std::vector<float> ramp(uint32_t w, uint32_t h, float scale) {
  std::vector<float> v(uint64_t{w} * h);
  for (size_t i = 0; i < v.size(); ++i) v[i] = scale * float((i * 37) % 101) / 100.0f;
  return v;
}

std::vector<float> workImage(tvk_engine* e, uint32_t side, size_t n) {
  std::vector<float> out(n, -7.0f);
  EXPECT_EQ(tvk_work_image(e, side, out.data(), out.size()), 0) << takeError(e);
  return out;
}

class ImagesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { e_ = tvk_create(TVK_LIB_DIR); }
  static void TearDownTestSuite() {
    tvk_destroy(e_);
    e_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(e_, nullptr); }
  static inline tvk_engine* e_ = nullptr;
};

TEST_F(ImagesApi, IntakeErrors) {
  // A fresh engine: both sides empty.
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(e, nullptr);
  float out[64];
  EXPECT_EQ(tvk_work_image(e, 0, out, 64), -1);
  EXPECT_EQ(takeError(e), "work_image: NoImage");
  EXPECT_EQ(imageSize(e, 0), (std::vector<uint32_t>{0, 0}));

  const std::vector<float> gray = ramp(100, 100, 1.0f);
  const std::vector<uint8_t> rgba(100 * 100 * 4, 128);
  std::vector<float> wide(uint64_t{8 * 65534 + 1} * 8, 0.5f);  // too many workgroups across
  using Call = std::function<int32_t()>;
  struct Case {
    const char* what;
    Call call;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"7 x 100", [&] { return tvk_set_image(e, 0, gray.data(), 7, 100); }, "set_image: BadImage"},
      {"100 x 7", [&] { return tvk_set_image(e, 0, gray.data(), 100, 7); }, "set_image: BadImage"},
      {"0 x 0", [&] { return tvk_set_image(e, 0, gray.data(), 0, 0); }, "set_image: BadImage"},
      {"8 x 8", [&] { return tvk_set_image(e, 0, gray.data(), 8, 8); }, nullptr},
      {"side 2 gray", [&] { return tvk_set_image_gray(e, 2, gray.data(), 8, 8, 1); }, "set_image_gray: BadImage"},
      {"side 2 rgba", [&] { return tvk_set_image_rgba(e, 2, rgba.data(), 8, 8); }, "set_image_rgba: BadImage"},
      {"null gray", [&] { return tvk_set_image_gray(e, 1, nullptr, 8, 8, 0); }, "set_image_gray: BadImage"},
      {"null rgba", [&] { return tvk_set_image_rgba(e, 1, nullptr, 8, 8); }, "set_image_rgba: BadImage"},
      {"too wide", [&] { return tvk_set_image(e, 0, wide.data(), 8 * 65534 + 1, 8); }, "set_image: BadImage"},
      {"rgba 9 x 10", [&] { return tvk_set_image_rgba(e, 1, rgba.data(), 9, 10); }, nullptr},
  };
  for (const Case& c : cases) {
    const int32_t r = c.call();
    if (c.error == nullptr) {
      EXPECT_EQ(r, 0) << c.what << ": " << takeError(e);
    } else {
      EXPECT_EQ(r, -1) << c.what;
      EXPECT_EQ(takeError(e), c.error) << c.what;
    }
  }
  // The refused images left the accepted ones in place.
  EXPECT_EQ(imageSize(e, 0), (std::vector<uint32_t>{8, 8}));
  EXPECT_EQ(imageSize(e, 1), (std::vector<uint32_t>{9, 10}));
  EXPECT_EQ(imageSize(e, 2), (std::vector<uint32_t>{0, 0}));

  // Reading working images: side, then capacity.
  std::vector<float> buf(91, -7.0f);
  EXPECT_EQ(tvk_work_image(e, 2, buf.data(), buf.size()), -1);
  EXPECT_EQ(takeError(e), "work_image: NoImage");
  EXPECT_EQ(tvk_work_image(e, 1, buf.data(), 89), -1);
  EXPECT_EQ(takeError(e), "work_image: BufferTooSmall");
  EXPECT_EQ(buf[0], -7.0f);
  EXPECT_EQ(tvk_work_image(e, 1, nullptr, 90), -1);
  EXPECT_EQ(takeError(e), "work_image: BufferTooSmall");
  EXPECT_EQ(tvk_work_image(e, 1, buf.data(), 90), 0);
  EXPECT_NE(buf[89], -7.0f);
  EXPECT_EQ(buf[90], -7.0f);  // exactly w*h values
  tvk_destroy(e);
}

TEST_F(ImagesApi, GrayImagesWithoutFiltersReadBackAsGiven) {
  std::vector<float> v = ramp(20, 10, 3.0f);
  v[1] = -2.5f;
  v[2] = 1000.1f;
  ASSERT_EQ(tvk_set_image(e_, 0, v.data(), 20, 10), 0);
  const std::vector<float> out = workImage(e_, 0, v.size());
  // 32-bit texels give the values, 16-bit texels the values rounded to half
  // precision; one rule holds for the whole image.
  bool exact = true, rounded = true;
  for (size_t i = 0; i < v.size(); ++i) {
    exact = exact && out[i] == v[i];
    rounded = rounded && out[i] == testsupport::toHalf(v[i]);
  }
  EXPECT_TRUE(exact || rounded);
  EXPECT_EQ(imageSize(e_, 0), (std::vector<uint32_t>{20, 10}));
}

TEST_F(ImagesApi, AlphaIsIgnored) {
  const uint32_t w = 12, h = 9;
  std::vector<uint8_t> a(w * h * 4), b;
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 53 + 11);
  b = a;
  for (size_t i = 3; i < b.size(); i += 4) b[i] = uint8_t(255 - b[i]);
  ASSERT_EQ(tvk_set_image_rgba(e_, 0, a.data(), w, h), 0);
  const std::vector<float> wa = workImage(e_, 0, w * h);
  ASSERT_EQ(tvk_set_image_rgba(e_, 0, b.data(), w, h), 0);
  EXPECT_EQ(workImage(e_, 0, w * h), wa);
  for (float v : wa) {
    EXPECT_GE(v, 0.0f);  // CLAHE applies to RGBA sides
    EXPECT_LE(v, 1.0f);
  }
}

TEST_F(ImagesApi, SwapExchangesTheSides) {
  const std::vector<float> a = ramp(16, 8, 1.0f), b = ramp(8, 12, 0.5f);
  ASSERT_EQ(tvk_set_image(e_, 0, a.data(), 16, 8), 0);
  ASSERT_EQ(tvk_set_image_gray(e_, 1, b.data(), 8, 12, 1), 0);
  const std::vector<float> wa = workImage(e_, 0, a.size()), wb = workImage(e_, 1, b.size());
  tvk_swap(e_);
  EXPECT_EQ(imageSize(e_, 0), (std::vector<uint32_t>{8, 12}));
  EXPECT_EQ(imageSize(e_, 1), (std::vector<uint32_t>{16, 8}));
  EXPECT_EQ(workImage(e_, 0, b.size()), wb);
  EXPECT_EQ(workImage(e_, 1, a.size()), wa);
  tvk_swap(e_);
  EXPECT_EQ(workImage(e_, 0, a.size()), wa);
  EXPECT_EQ(workImage(e_, 1, b.size()), wb);

  // With one side empty the image moves to the other side.
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(e, nullptr);
  tvk_swap(e);  // both empty
  ASSERT_EQ(tvk_set_image(e, 0, a.data(), 16, 8), 0);
  tvk_swap(e);
  EXPECT_EQ(imageSize(e, 0), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(imageSize(e, 1), (std::vector<uint32_t>{16, 8}));
  float out[128];
  EXPECT_EQ(tvk_work_image(e, 0, out, 128), -1);
  EXPECT_EQ(takeError(e), "work_image: NoImage");
  EXPECT_EQ(tvk_work_image(e, 1, out, 128), 0);
  tvk_destroy(e);
}

}  // namespace
