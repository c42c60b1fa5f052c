// Synthetic images and pairs with an exactly known pose, and the pose
// arithmetic that checks a registration against it: shared by the tests and
// the benchmarks (no test framework needed).
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace testsupport {

// A gray image: w*h values, row-major.
struct Image {
  uint32_t w = 0, h = 0;
  std::vector<float> px;
  float at(int x, int y) const { return px[size_t(y) * w + x]; }
};

// A seeded xorshift generator: uniform in [0, 1) and standard normal.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t state) : s(state) {}
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return double(s >> 11) / double(1ull << 53);
  }
  double normal() {
    const double u = std::max(uniform(), 1e-300), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
  }
};

// A deterministic, non-periodic texture in about [0, 1]: a sum of smooth
// blobs of several sizes placed by a seeded generator, plus fine ripples, so
// that every region looks different and no shift maps it onto itself.
inline Image texture(uint32_t w, uint32_t h, uint32_t seed = 1) {
  Image img{w, h, std::vector<float>(size_t(w) * h, 0.0f)};
  Rng gen(0x9E3779B97F4A7C15ull * (seed + 1));
  auto rnd = [&] { return gen.uniform(); };
  const int blobs = 12 + int(w * h / 600);
  for (int b = 0; b < blobs; ++b) {
    const double cx = rnd() * w, cy = rnd() * h;
    const double r = 2.0 + rnd() * (0.12 * std::min(w, h));
    const double a = rnd() * 2.0 - 1.0;
    const int x0 = std::max(0, int(cx - 3 * r)), x1 = std::min(int(w) - 1, int(cx + 3 * r));
    const int y0 = std::max(0, int(cy - 3 * r)), y1 = std::min(int(h) - 1, int(cy + 3 * r));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r);
        img.px[size_t(y) * w + x] += float(a * std::exp(-d2));
      }
  }
  float lo = 1e30f, hi = -1e30f;
  for (float v : img.px) lo = std::min(lo, v), hi = std::max(hi, v);
  for (size_t i = 0; i < img.px.size(); ++i) {
    const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
    const float ripple = 0.04f * std::sin(0.9f * x + 0.4f * y) * std::cos(0.7f * y - 0.2f * x);
    img.px[i] = (img.px[i] - lo) / std::max(hi - lo, 1e-6f) * 0.9f + 0.05f + ripple;
  }
  return img;
}

// A scene of overlapping rectangles and ellipses of random gray levels and
// orientations over a smooth background, lightly blurred: corners and
// edges everywhere, nothing periodic, so that feature detectors find
// distinct keypoints at every scale.
inline Image shapes(uint32_t w, uint32_t h, uint32_t seed = 1) {
  Image img = texture(w, h, seed);
  Rng gen(0xD1B54A32D192ED03ull * (seed + 7));
  auto rnd = [&] { return gen.uniform(); };
  // The ripples of the background are too regular for features: smooth it.
  for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = 0.3f + 0.4f * img.px[i];
  const int n = 20 + int(w * h / 2500);
  for (int k = 0; k < n; ++k) {
    const double cx = rnd() * w, cy = rnd() * h;
    const double a = 3.0 + rnd() * 0.09 * std::min(w, h), b = 3.0 + rnd() * 0.09 * std::min(w, h);
    const double t = rnd() * M_PI, ct = std::cos(t), st = std::sin(t);
    const bool ellipse = rnd() < 0.4;
    const float v = float(rnd());
    const double r = std::max(a, b) * 1.5;
    for (int y = std::max(0, int(cy - r)); y <= std::min(int(h) - 1, int(cy + r)); ++y)
      for (int x = std::max(0, int(cx - r)); x <= std::min(int(w) - 1, int(cx + r)); ++x) {
        const double u = ((x - cx) * ct + (y - cy) * st) / a, q = (-(x - cx) * st + (y - cy) * ct) / b;
        const bool in = ellipse ? u * u + q * q <= 1.0 : std::fabs(u) <= 1.0 && std::fabs(q) <= 1.0;
        if (in) img.px[size_t(y) * w + x] = v;
      }
  }
  std::vector<float> out(img.px.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float acc = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = std::clamp(int(x) + dx, 0, int(w) - 1), yy = std::clamp(int(y) + dy, 0, int(h) - 1);
          acc += img.px[size_t(yy) * w + xx] * ((dx == 0 ? 2 : 1) * (dy == 0 ? 2 : 1));
        }
      out[size_t(y) * w + x] = acc / 16.0f;
    }
  img.px = std::move(out);
  return img;
}

// The w x h block of an image whose top-left pixel is (x0, y0).
inline Image crop(const Image& src, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  Image out{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) out.px[size_t(y) * w + x] = src.at(int(x0 + x), int(y0 + y));
  return out;
}

// Maps a point with a row-major 3x3 pose (1-based homogeneous pixels).
inline void mapPoint(const double H[9], double x, double y, double& ox, double& oy) {
  double d = H[6] * x + H[7] * y + H[8];
  if (std::fabs(d) < 1e-8) d = 1e-8;
  ox = (H[0] * x + H[1] * y + H[2]) / d;
  oy = (H[3] * x + H[4] * y + H[5]) / d;
}

// Bilinear sample at 0-based (x, y), clamped at the border.
inline float bilinear(const Image& img, double x, double y) {
  x = std::clamp(x, 0.0, double(img.w - 1));
  y = std::clamp(y, 0.0, double(img.h - 1));
  const int x0 = std::min(int(x), int(img.w) - 2);  // images are at least 8 px wide
  const int y0 = std::min(int(y), int(img.h) - 2);
  const double fx = x - x0, fy = y - y0;
  const double a = img.at(x0, y0) * (1 - fx) + img.at(x0 + 1, y0) * fx;
  const double b = img.at(x0, y0 + 1) * (1 - fx) + img.at(x0 + 1, y0 + 1) * fx;
  return float(a * (1 - fy) + b * fy);
}

// The moving image of a pair with known pose H: moving pixel m maps to fixed
// pixel H·m, so each moving pixel samples the fixed image there.
inline Image warpToMoving(const Image& fixed, const double H[9], uint32_t w, uint32_t h) {
  Image out{w, h, std::vector<float>(size_t(w) * h)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double fx, fy;
      mapPoint(H, x + 1.0, y + 1.0, fx, fy);
      out.px[size_t(y) * w + x] = bilinear(fixed, fx - 1.0, fy - 1.0);
    }
  return out;
}

// A similarity pose about the fixed image's centre (cx, cy, 1-based): rotate
// by `deg`, scale by `s`, then shift by (tx, ty) pixels.
inline void similarity(double deg, double s, double tx, double ty, double cx, double cy, double H[9]) {
  const double a = deg * M_PI / 180.0, c = s * std::cos(a), n = s * std::sin(a);
  H[0] = c, H[1] = -n, H[2] = cx - c * cx + n * cy + tx;
  H[3] = n, H[4] = c, H[5] = cy - n * cx - c * cy + ty;
  H[6] = 0, H[7] = 0, H[8] = 1;
}

// Largest distance between where two poses map the corners of a w x h
// moving image (1-based pixel corners).
inline double cornerError(const double A[9], const double B[9], uint32_t w, uint32_t h) {
  const double xs[2] = {1.0, double(w)}, ys[2] = {1.0, double(h)};
  double worst = 0;
  for (double x : xs)
    for (double y : ys) {
      double ax, ay, bx, by;
      mapPoint(A, x, y, ax, ay);
      mapPoint(B, x, y, bx, by);
      worst = std::max(worst, std::hypot(ax - bx, ay - by));
    }
  return worst;
}

// 3x3 row-major product a*b.
inline void mul3(const double a[9], const double b[9], double out[9]) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  std::copy(r, r + 9, out);
}

// Inverse by the adjugate.
inline void inv3(const double m[9], double out[9]) {
  const double c[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                       m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                       m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  const double det = m[0] * c[0] + m[1] * c[3] + m[2] * c[6];
  for (int i = 0; i < 9; ++i) out[i] = c[i] / det;
}

// The image with `count` pixels, at places drawn by a seeded generator, set
// to `value`: hot pixels at the 16-bit float limit by default.
inline Image withHotPixels(Image img, uint32_t count, uint64_t seed, float value = 65504.0f) {
  Rng gen(seed);
  for (uint32_t k = 0; k < count; ++k) img.px[size_t(gen.uniform() * double(img.px.size()))] = value;
  return img;
}

// The image with its intensities turned upside down (1 - v): a second
// modality whose edges are those of the first.
inline Image inverted(Image img) {
  for (float& v : img.px) v = 1.0f - v;
  return img;
}

// The smallest and the largest value inside an image's robust fences, by a
// full sort: the values of ranks floor(0.01 (n - 1)) from each end, moved out
// by three times their distance (open for a distance of 0). At least one
// value.
inline std::pair<float, float> sortedFencedSpan(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const size_t last = v.size() - 1, k = size_t(float(last) * 0.01f);
  const float p_lo = v[k], p_hi = v[last - k], r = p_hi - p_lo;
  const float f_lo = r > 0 ? p_lo - 3 * r : -FLT_MAX, f_hi = r > 0 ? p_hi + 3 * r : FLT_MAX;
  return {*std::lower_bound(v.begin(), v.end(), f_lo), *(std::upper_bound(v.begin(), v.end(), f_hi) - 1)};
}

}  // namespace testsupport
