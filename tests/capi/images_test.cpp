// Image intake, the prepared working images and the side swap as a host
// sees them: intake errors, RGBA to gray, inversion, 16- and 32-bit texels,
// CLAHE and the band-pass against CPU recomputations of their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/half.h"
#include "support/images.h"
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

void configure(tvk_engine* e, const std::string& json) {
  ASSERT_EQ(tvk_configure(e, json.data(), json.size()), 0) << json << ": " << takeError(e);
}

// A smooth test image with some structure, values in about [0, 1].
std::vector<float> pattern(uint32_t w, uint32_t h, float phase = 0.0f) {
  std::vector<float> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      v[y * w + x] = 0.5f + 0.35f * std::sin(0.37f * x + phase) * std::cos(0.23f * y) + 0.1f * ((x * 7 + y * 3) % 5) / 5.0f;
  return v;
}

// ---- CPU references of the preparation filters ------------------------------------

float unit(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : (v < 0.0f ? 0.0f : 1.0f); }

// What the filters see of a gray image set with them: the image mapped
// linearly so that its values inside the robust fences span [0, 1], unless
// they already lie in [0, 1] or are all one value.
std::vector<float> intoUnit(const std::vector<float>& v) {
  const auto [lo_f, hi_f] = testsupport::sortedFencedSpan(v);
  const double lo = lo_f, hi = hi_f;
  if ((lo >= 0 && hi <= 1) || lo == hi) return v;
  std::vector<float> out(v.size());
  const double top = FLT_MAX;
  for (size_t i = 0; i < v.size(); ++i) out[i] = float(std::clamp((v[i] - lo) / (hi - lo), -top, top));
  return out;
}

int reflectIndex(int i, int m) {
  if (m <= 1) return 0;
  int a = std::abs(i);
  if (a >= m) a = 2 * m - 2 - a;
  return std::clamp(a, 0, m - 1);
}

// CLAHE with clip factor 40: tiles g x g over the image padded above and
// left by mirroring, clipped histograms with the excess spread evenly,
// bilinear blending of the four nearest tiles' mappings.
std::vector<float> cpuClahe(const std::vector<float>& src, uint32_t w, uint32_t h, uint32_t bins_set,
                            uint32_t grid_set) {
  const uint32_t g = std::clamp(grid_set, 2u, 8u);
  const uint32_t B = std::clamp(bins_set, 8u, 256u);
  const uint32_t h_pad = (g - h % g) % g, w_pad = (g - w % g) % g;
  const uint32_t th = (h + h_pad) / g, tw = (w + w_pad) / g;
  std::vector<uint32_t> hist(g * g * B, 0);
  for (uint32_t Y = 0; Y < h + h_pad; ++Y)
    for (uint32_t X = 0; X < w + w_pad; ++X) {
      const int x = reflectIndex(int(X) - int(w_pad), int(w));
      const int y = reflectIndex(int(Y) - int(h_pad), int(h));
      const float v = unit(src[y * w + x]);
      const uint32_t bin = std::min(uint32_t(std::clamp(v * float(B - 1), 0.0f, float(B - 1))), B - 1);
      hist[((Y / th) * g + X / tw) * B + bin] += 1;
    }
  std::vector<float> cdf(g * g * B);
  const float nb = float(B);
  const float voxels = float(th * tw);
  const float limit = std::max(40.0f * voxels / nb, 1.0f);
  for (uint32_t t = 0; t < g * g; ++t) {
    float kept = 0;
    for (uint32_t i = 0; i < B; ++i) kept += std::min(float(hist[t * B + i]), limit);
    const float clipped = voxels - kept;
    const float residual = std::trunc(clipped - nb * std::floor(clipped / nb));
    const float share = (clipped - residual) / nb;
    float acc = 0;
    for (uint32_t i = 0; i < B; ++i) {
      acc += std::min(float(hist[t * B + i]), limit) + share + (float(i) < residual ? 1.0f : 0.0f);
      cdf[t * B + i] = unit(acc / voxels);
    }
  }
  std::vector<float> out(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float v = unit(src[y * w + x]);
      const float gy = (float(y) + 0.5f) / float(h) * float(g - 1);
      const float gx = (float(x) + 0.5f) / float(w) * float(g - 1);
      const uint32_t y0 = uint32_t(std::floor(gy)), x0 = uint32_t(std::floor(gx));
      const uint32_t y1 = std::min(y0 + 1, g - 1), x1 = std::min(x0 + 1, g - 1);
      const float fy = gy - std::floor(gy), fx = gx - std::floor(gx);
      const float bf = v * float(B - 1);
      const float b0f = std::clamp(std::floor(bf), 0.0f, float(B - 2));
      const uint32_t b0 = uint32_t(b0f);
      const float fb = bf - b0f;
      auto c = [&](uint32_t ty, uint32_t tx) {
        const float* t = &cdf[(ty * g + tx) * B];
        return t[b0] + fb * (t[b0 + 1] - t[b0]);
      };
      const float top = c(y0, x0) + fx * (c(y0, x1) - c(y0, x0));
      const float bottom = c(y1, x0) + fx * (c(y1, x1) - c(y1, x0));
      out[y * w + x] = top + fy * (bottom - top);
    }
  return out;
}

// One Gaussian blur, sigma 1, radius 3, edges clamped, in f32.
std::vector<float> cpuBlur(const std::vector<float>& src, uint32_t w, uint32_t h) {
  float wt[4], sum = 0;
  for (int k = 0; k < 4; ++k) wt[k] = float(std::exp(-0.5 * k * k));
  for (int k = -3; k <= 3; ++k) sum += wt[std::abs(k)];
  std::vector<float> tmp(src.size()), out(src.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float acc = 0;
      for (int k = -3; k <= 3; ++k) acc += wt[std::abs(k)] * src[y * w + std::clamp<int>(int(x) + k, 0, int(w) - 1)];
      tmp[y * w + x] = acc / sum;
    }
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float acc = 0;
      for (int k = -3; k <= 3; ++k) acc += wt[std::abs(k)] * tmp[std::clamp<int>(int(y) + k, 0, int(h) - 1) * w + x];
      out[y * w + x] = acc / sum;
    }
  return out;
}

// Band-pass: lo blurs give the fine image, hi blurs in all the coarse one;
// their clamped difference is stretched to [0, 1].
std::vector<float> cpuBandPass(const std::vector<float>& src, uint32_t w, uint32_t h, uint32_t lo, uint32_t hi) {
  std::vector<float> fine = src;
  for (uint32_t i = 0; i < lo; ++i) fine = cpuBlur(fine, w, h);
  std::vector<float> coarse = fine;
  for (uint32_t i = lo; i < hi; ++i) coarse = cpuBlur(coarse, w, h);
  std::vector<float> d(src.size());
  float mn = 0, mx = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = unit(fine[i]) - unit(coarse[i]);
    if (i == 0 || d[i] < mn) mn = d[i];
    if (i == 0 || d[i] > mx) mx = d[i];
  }
  const float s = mx > mn ? 1.0f / (mx - mn) : 0.0f;
  for (float& v : d) v = (v - mn) * s;
  return d;
}

float worstDiff(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

class ImagesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { e_ = tvk_create(TVK_LIB_DIR); }
  static void TearDownTestSuite() {
    tvk_destroy(e_);
    e_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(e_, nullptr);
    // Every test starts from the default preparation with 32-bit texels.
    configure(e_, R"({"clahe":true,"clahe_grid":4,"clahe_bins":64,"band":false,"bp_fine":1,"bp_coarse":6,)"
                  R"("invert":false,"half":false})");
  }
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
  auto bad = [&](size_t at, float v) {
    std::vector<float> px = gray;
    px[at] = v;
    return px;
  };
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
      // One non-finite pixel anywhere refuses the whole image.
      {"NaN", [&] { return tvk_set_image(e, 0, bad(0, NAN).data(), 10, 10); }, "set_image: BadImage"},
      {"+inf", [&] { return tvk_set_image_gray(e, 0, bad(99, INFINITY).data(), 10, 10, 1); },
       "set_image_gray: BadImage"},
      {"-inf", [&] { return tvk_set_image(e, 0, bad(55, -INFINITY).data(), 10, 10); }, "set_image: BadImage"},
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

TEST_F(ImagesApi, RgbaToGrayIsExact) {
  configure(e_, R"({"clahe":false})");
  const uint32_t w = 16, h = 16;
  std::vector<uint8_t> px(w * h * 4);
  for (uint32_t i = 0; i < w * h; ++i) {
    px[4 * i + 0] = uint8_t(i);
    px[4 * i + 1] = uint8_t(i * 7 + 3);
    px[4 * i + 2] = uint8_t(i * 13 + 5);
    px[4 * i + 3] = uint8_t(i * 29);
  }
  // Black with some alpha, and white without and with alpha.
  const uint8_t special[3][4] = {{0, 0, 0, 77}, {255, 255, 255, 0}, {255, 255, 255, 255}};
  std::memcpy(&px[0], special, sizeof special);
  ASSERT_EQ(tvk_set_image_rgba(e_, 0, px.data(), w, h), 0);
  const std::vector<float> gray = workImage(e_, 0, w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    // Channels are v / 255 correctly rounded, as an rgba8unorm load gives them.
    const float r = float(px[4 * i]) / 255.0f, g = float(px[4 * i + 1]) / 255.0f, b = float(px[4 * i + 2]) / 255.0f;
    EXPECT_EQ(gray[i], 0.299f * r + 0.587f * g + 0.114f * b) << "pixel " << i;
  }
  EXPECT_EQ(gray[0], 0.0f);
  EXPECT_EQ(gray[1], gray[2]);
}

TEST_F(ImagesApi, InversionIsExact) {
  // Values in [-0.5, 1.5], mapped into [0, 1] at intake, and three beyond
  // the fences that stay beyond [0, 1] for the inversion's clamp.
  const uint32_t w = 16, h = 16;
  std::vector<float> v(w * h);
  for (uint32_t i = 0; i < w * h; ++i) v[i] = -0.5f + 2.0f * float(i) / float(w * h);
  v[5] = 2e5f;  // mapped, still beyond the largest 16-bit texel
  v[6] = 1e30f;
  v[7] = -1e30f;
  const std::vector<float> m = intoUnit(v);
  configure(e_, R"({"clahe":false,"invert":true})");
  for (bool half : {false, true}) {
    configure(e_, half ? R"({"half":true})" : R"({"half":false})");
    ASSERT_EQ(tvk_set_image_gray(e_, 0, v.data(), w, h, 1), 0) << takeError(e_);
    const std::vector<float> out = workImage(e_, 0, w * h);
    // With 16-bit texels both the input and the result are texels; the
    // device may lack them, in which case the 32-bit rule holds.
    bool as32 = true, as16 = true;
    for (uint32_t i = 0; i < w * h; ++i) {
      as32 = as32 && out[i] == 1.0f - unit(m[i]);
      as16 = as16 && out[i] == testsupport::toHalf(1.0f - unit(testsupport::toHalf(std::clamp(m[i], -65504.0f, 65504.0f))));
    }
    EXPECT_TRUE(half ? as16 || as32 : as32) << "half " << half;
  }
}

TEST_F(ImagesApi, SixteenBitTexelsAreThirtyTwoBitResultsRounded) {
  const uint32_t w = 24, h = 20;
  std::vector<float> raw = pattern(w, h);
  raw[3] = 1234.567f;  // beyond [0, 1]: kept as given without filters
  raw[4] = -0.001f;
  ASSERT_EQ(tvk_set_image(e_, 0, raw.data(), w, h), 0);
  const std::vector<float> clahe_in = pattern(w, h, 1.0f);
  ASSERT_EQ(tvk_set_image_gray(e_, 1, clahe_in.data(), w, h, 1), 0);
  const std::vector<float> a32 = workImage(e_, 0, w * h), b32 = workImage(e_, 1, w * h);
  EXPECT_EQ(a32, raw);
  // Changing the texel width rebuilds both sides' texels at the next read.
  configure(e_, R"({"half":true})");
  const std::vector<float> a16 = workImage(e_, 0, w * h), b16 = workImage(e_, 1, w * h);
  if (a16 == a32) GTEST_SKIP() << "no 16-bit texels on this device";
  for (uint32_t i = 0; i < w * h; ++i) {
    EXPECT_EQ(a16[i], testsupport::toHalf(a32[i])) << i;
    EXPECT_EQ(b16[i], testsupport::toHalf(b32[i])) << i;
  }
  // And back: the gray images were kept in full precision.
  configure(e_, R"({"half":false})");
  EXPECT_EQ(workImage(e_, 0, w * h), a32);
  EXPECT_EQ(workImage(e_, 1, w * h), b32);
}

TEST_F(ImagesApi, SixteenBitTexelsSaturateAtTheLargestHalf) {
  // A 16-bit camera's full range, 0 to 65,535, row after row.
  const uint32_t w = 64, h = 32;
  std::vector<float> v(w * h);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::round(65535.0f * float(i) / float(v.size() - 1));
  configure(e_, R"({"half":true})");
  ASSERT_EQ(tvk_set_image(e_, 0, v.data(), w, h), 0) << takeError(e_);
  const std::vector<float> out = workImage(e_, 0, v.size());
  const bool half = out.back() != 65535.0f;  // else the device has no 16-bit texels
  for (size_t i = 0; i < v.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out[i])) << i << ": " << v[i];
    EXPECT_EQ(out[i], half ? testsupport::toHalf(std::min(v[i], 65504.0f)) : v[i]) << i;
    if (i > 0) {
      EXPECT_LE(out[i - 1], out[i]) << i;
    }
  }
}

TEST_F(ImagesApi, ClaheMatchesCpu) {
  struct Case {
    uint32_t w, h, bins, grid;
  } cases[] = {{10, 9, 64, 4}, {37, 23, 16, 3}, {40, 32, 300, 9}, {24, 16, 5, 1}, {64, 64, 64, 4}, {64, 48, 256, 8}};
  for (const Case& c : cases) {
    configure(e_, "{\"clahe_bins\":" + std::to_string(c.bins) + ",\"clahe_grid\":" + std::to_string(c.grid) + "}");
    std::vector<float> src = pattern(c.w, c.h, 0.3f);
    src[0] = -1.0f;
    src[1] = 2.0f;
    src[2] = 1e30f;
    src.back() = 0.0f;
    ASSERT_EQ(tvk_set_image_gray(e_, 0, src.data(), c.w, c.h, 1), 0) << takeError(e_);
    const std::vector<float> out = workImage(e_, 0, c.w * c.h);
    const std::vector<float> ref = cpuClahe(intoUnit(src), c.w, c.h, c.bins, c.grid);
    EXPECT_LT(worstDiff(out, ref), 2e-6f) << c.w << "x" << c.h << " bins " << c.bins << " grid " << c.grid;
    for (float v : out) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
}

TEST_F(ImagesApi, BandPassMatchesCpu) {
  const uint32_t w = 24, h = 20;
  struct Case {
    const char* json;
    uint32_t lo, hi;
  } cases[] = {
      {R"({"bp_fine":1,"bp_coarse":2})", 1, 4},
      {R"({"bp_fine":0,"bp_coarse":1})", 1, 2},  // 0 means 1; at least one coarse pass more
      {R"({"bp_fine":1.5,"bp_coarse":3})", 2, 9},
  };
  const std::vector<float> src = pattern(w, h);
  configure(e_, R"({"clahe":false,"band":true})");
  for (const Case& c : cases) {
    configure(e_, c.json);
    ASSERT_EQ(tvk_set_image_gray(e_, 0, src.data(), w, h, 1), 0) << takeError(e_);
    const std::vector<float> out = workImage(e_, 0, w * h);
    EXPECT_LT(worstDiff(out, cpuBandPass(src, w, h, c.lo, c.hi)), 1e-4f) << c.json;
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0.0f);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 1.0f);
  }
  // A constant image has no band: 0 everywhere, 1 after inversion.
  const std::vector<float> flat(w * h, 0.3f);
  ASSERT_EQ(tvk_set_image_gray(e_, 0, flat.data(), w, h, 1), 0);
  EXPECT_EQ(workImage(e_, 0, w * h), std::vector<float>(w * h, 0.0f));
  configure(e_, R"({"invert":true})");
  EXPECT_EQ(workImage(e_, 0, w * h), std::vector<float>(w * h, 1.0f));  // prepared again on reading
}

// A host's 8-bit, 12-bit or signed data reaches the filters mapped into
// [0, 1] by the span of its values inside the robust fences: it prepares
// exactly as the [0, 1] image it maps to, under every filter, and that
// mapped image is the working image without filters. An image whose only
// values beyond [0, 1] lie beyond its fences is taken as it is.
TEST_F(ImagesApi, GrayImagesInAnyRangeReachTheFiltersInUnitRange) {
  const uint32_t w = 48, h = 40, n = w * h;
  const std::vector<float> base = pattern(w, h);
  const auto [mn, mx] = std::minmax_element(base.begin(), base.end());
  std::vector<float> eight(n), eight01(n), twelve(n), twelve01(n), shifted(n), shifted01(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float t = (base[i] - *mn) / (*mx - *mn);  // [0, 1], both ends held
    eight[i] = std::round(255 * t);
    eight01[i] = eight[i] / 255.0f;
    twelve[i] = std::round(4095 * t);
    twelve01[i] = twelve[i] / 4095.0f;
    const float j = std::round(256 * t);
    shifted[i] = 15.625f * j - 1000.0f;  // 4000 (j / 256) - 1000, exact
    shifted01[i] = j / 256.0f;
  }
  std::vector<float> hot = eight, hot01 = eight01, strays = base;
  for (uint32_t i = 0; i < 10; ++i) {
    const uint32_t at = (i * 997 + 13) % n;
    hot[at] = 65504.0f;
    hot01[at] = 65504.0f / 255.0f;
    strays[at] = i % 2 ? 65504.0f : -1e30f;
  }
  const struct {
    const char* what;
    const std::vector<float>& in;
    const std::vector<float>& unit;  // what the filters see
  } rows[] = {
      {"[0, 1]", base, base},
      {"[0, 1] with strays beyond the fences", strays, strays},
      {"8-bit holding 0 and 255", eight, eight01},
      {"8-bit with ten hot pixels", hot, hot01},
      {"12-bit", twelve, twelve01},
      {"4000 v - 1000", shifted, shifted01},
  };
  const char* filters[] = {R"({"clahe":true})", R"({"clahe":false,"band":true})",
                           R"({"clahe":false,"invert":true})", R"({"clahe":true,"band":true,"invert":true})",
                           R"({"clahe":false})"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(intoUnit(r.in), r.unit);  // the recomputation agrees
    for (const char* f : filters) {
      SCOPED_TRACE(f);
      configure(e_, R"({"clahe":true,"band":false,"invert":false})");
      configure(e_, f);
      ASSERT_EQ(tvk_set_image_gray(e_, 0, r.unit.data(), w, h, 1), 0) << takeError(e_);
      const std::vector<float> want = workImage(e_, 0, n);
      ASSERT_EQ(tvk_set_image_gray(e_, 0, r.in.data(), w, h, 1), 0) << takeError(e_);
      EXPECT_EQ(workImage(e_, 0, n), want);
    }
    EXPECT_EQ(workImage(e_, 0, n), r.unit);  // no filter: the mapped image itself
  }
}

TEST_F(ImagesApi, SidesWithoutFiltersIgnoreTheirSettings) {
  const std::vector<float> v = pattern(16, 16);
  ASSERT_EQ(tvk_set_image(e_, 0, v.data(), 16, 16), 0);
  configure(e_, R"({"band":true,"invert":true,"clahe_bins":20})");
  EXPECT_EQ(workImage(e_, 0, v.size()), v);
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
