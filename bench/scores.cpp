// Per-pose passes against a plain multi-threaded host loop: pose passes per
// second and pixel pairs per second of tvk_bench_moments at 256^2, 1024^2
// and 2048^2 for 1, 16 and 256 poses, beside a C++ loop on every core that
// forms the same pixel pairs (inverse pose, sample window, border taper,
// bilinear taps of four feature planes) and the same 45 moment sums in the
// same run; the ratio GPU/host is the figure to drive down. Then the latency
// of the score exports on a 512^2 pair.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::lastError;
using bench::msSince;

// A smooth texture of n x n pixels: a few plane waves and a hashed grain.
std::vector<float> texture(uint32_t n, uint32_t seed) {
  std::vector<float> px(size_t(n) * n);
  const double s = 2 * M_PI / n;
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      uint32_t hsh = (x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u);
      hsh = (hsh ^ (hsh >> 13)) * 0x5bd1e995u;
      double v = 0.05 * ((hsh >> 8) & 0xff) / 255.0;
      for (int k = 1; k <= 6; ++k) v += std::sin(s * (k * 1.7 + seed) * x + s * (k * 2.3 - seed) * y + k) / k;
      px[size_t(y) * n + x] = float(v);
    }
  return px;
}

// The pose nudge of tvk_bench_moments: pose i = R_i H.
std::array<double, 9> benchPose(const double H[9], uint32_t i) {
  const double t = 0.37 * i, a = 0.01 * std::sin(t);
  const double R[9] = {std::cos(a), -std::sin(a), 3 * std::cos(t), std::sin(a), std::cos(a), 3 * std::sin(t), 0, 0, 1};
  std::array<double, 9> P{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) P[3 * r + c] = R[3 * r] * H[c] + R[3 * r + 1] * H[3 + c] + R[3 * r + 2] * H[6 + c];
  return P;
}

// The host loop: the 45 moment sums of every pose over the reference
// pixels of an n x n pair with four feature planes per side; the threads
// take rows in turn, accumulate each row in f32 and the rows in f64.
struct HostLoop {
  uint32_t n;
  std::vector<float> a, b;  // four planes each, plane-major

  explicit HostLoop(uint32_t size) : n(size), a(4 * size_t(size) * size), b(4 * size_t(size) * size) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = float(std::sin(0.001 * i)), b[i] = float(std::cos(0.0013 * i));
  }

  void row(const float hi[9], uint32_t y, double tot[45]) const {
    const size_t plane = size_t(n) * n;
    const float edge = float(n) - 3;
    auto ramp = [](float v, float lo, float up) {
      return std::clamp((v - lo) * 0.5f, 0.0f, 1.0f) * std::clamp((up - v) * 0.5f, 0.0f, 1.0f);
    };
    float s[45] = {};
    for (uint32_t x = 0; x < n; ++x) {
      const float X = x + 1.0f, Y = y + 1.0f;
      const float pz = hi[6] * X + hi[7] * Y + hi[8];
      if (std::fabs(pz) < 1e-8f) continue;
      const float sx = (hi[0] * X + hi[1] * Y + hi[2]) / pz - 1, sy = (hi[3] * X + hi[4] * Y + hi[5]) / pz - 1;
      if (!(sx >= 2 && sx <= edge && sy >= 2 && sy <= edge)) continue;
      const float w = ramp(sx, 2, edge) * ramp(sy, 2, edge);
      if (!(w > 0)) continue;
      const int x0 = int(sx), y0 = int(sy);
      const float ax = sx - x0, ay = sy - y0;
      const size_t i00 = size_t(y0) * n + x0, ti = size_t(y) * n + x;
      float av[4], bv[4];
      for (int k = 0; k < 4; ++k) {
        const float* p = a.data() + k * plane;
        av[k] = (p[i00] * (1 - ax) + p[i00 + 1] * ax) * (1 - ay) + (p[i00 + n] * (1 - ax) + p[i00 + n + 1] * ax) * ay;
        bv[k] = b[k * plane + ti];
      }
      s[0] += w;
      for (int i = 0; i < 4; ++i) {
        s[1 + i] += w * av[i];
        s[5 + i] += w * bv[i];
        for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] += w * av[i] * bv[j];
      }
      for (int i = 0, k = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j, ++k) {
          s[25 + k] += w * av[i] * av[j];
          s[35 + k] += w * bv[i] * bv[j];
        }
    }
    for (int k = 0; k < 45; ++k) tot[k] += s[k];
  }

  // The sums of every pose, in milliseconds.
  double run(const std::vector<std::array<double, 9>>& poses, unsigned threads) const {
    std::vector<float> inv(9 * poses.size());
    for (size_t z = 0; z < poses.size(); ++z) {
      const double* m = poses[z].data();
      const double c[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                           m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                           m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
      const double det = m[0] * c[0] + m[1] * c[3] + m[2] * c[6];
      for (int k = 0; k < 9; ++k) inv[9 * z + k] = float(c[k] / det);
    }
    std::vector<double> sums(45 * poses.size() * threads, 0.0);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (size_t z = 0; z < poses.size(); ++z)
          for (uint32_t y = t; y < n; y += threads) row(&inv[9 * z], y, &sums[45 * (z * threads + t)]);
      });
    for (auto& th : pool) th.join();
    return msSince(t0);
  }
};

struct Pair {
  tvk_engine* e = nullptr;
  explicit Pair(uint32_t n) : e(tvk_create(TVK_LIB_DIR)) {
    if (e == nullptr) return;
    const std::vector<float> fixed = texture(n, 1), moving = texture(n, 2);
    if (tvk_set_image(e, 0, moving.data(), n, n) != 0 || tvk_set_image(e, 1, fixed.data(), n, n) != 0) {
      std::fprintf(stderr, "set_image: %s\n", lastError(e).c_str());
      tvk_destroy(e);
      e = nullptr;
      return;
    }
    // A rotation of 2 degrees about the centre.
    const double c = std::cos(2 * M_PI / 180), s = std::sin(2 * M_PI / 180), m = (n + 1) / 2.0;
    const double H[9] = {c, -s, m - c * m + s * m, s, c, m - s * m - c * m, 0, 0, 1};
    tvk_set_pose(e, H);
  }
  ~Pair() { tvk_destroy(e); }
};

// Milliseconds per call of f, after one warm-up call, over about budget_ms.
template <class F>
double perCall(F&& f, double budget_ms, uint32_t max_iters = 200) {
  auto t0 = Clock::now();
  f();
  const double one = std::max(msSince(t0), 1e-3);
  const uint32_t iters = std::clamp<uint32_t>(uint32_t(budget_ms / one), 1, max_iters);
  t0 = Clock::now();
  for (uint32_t i = 0; i < iters; ++i) f();
  return msSince(t0) / iters;
}

void momentPasses(unsigned threads, uint32_t max_size) {
  std::printf("moment passes: GPU (tvk_bench_moments) against the host loop on %u threads\n", threads);
  std::printf("%6s %6s %12s %12s %12s %12s %9s\n", "size", "poses", "GPU ms", "passes/s", "Mpx/s", "host ms",
              "GPU/host");
  for (uint32_t n : {256u, 1024u, 2048u}) {
    if (n > max_size) break;
    Pair p(n);
    if (p.e == nullptr) return;
    const HostLoop loop(n);
    double H[9];
    tvk_get_pose(p.e, H);
    for (uint32_t poses : {1u, 16u, 256u}) {
      const double budget = 1500;
      const double gpu = perCall(
          [&] {
            if (tvk_bench_moments(p.e, poses, 1) != 0) std::fprintf(stderr, "%s\n", lastError(p.e).c_str());
          },
          budget);
      std::vector<std::array<double, 9>> list(poses);
      for (uint32_t i = 0; i < poses; ++i) list[i] = benchPose(H, i);
      const double host = perCall([&] { loop.run(list, threads); }, budget, 20);
      const double px = double(n) * n * poses;
      std::printf("%6u %6u %12.3f %12.1f %12.1f %12.3f %9.2f\n", n, poses, gpu, poses * 1e3 / gpu, px / gpu * 1e-3,
                  host, gpu / host);
    }
  }
}

void latencies() {
  const uint32_t n = 512;
  Pair p(n);
  if (p.e == nullptr) return;
  double H[9];
  tvk_get_pose(p.e, H);
  std::printf("\nlatency on a %u x %u pair (ms per call)\n", n, n);
  double out[3];
  uint32_t k = 0;
  const double miss = perCall(
      [&] {
        double P[9];
        std::copy(H, H + 9, P);
        P[2] += 1e-3 * (++k);  // a new pose every call
        tvk_score(p.e, P, out);
      },
      1000);
  const double hit = perCall([&] { tvk_score(p.e, H, out); }, 200, 10000);
  std::printf("  tvk_score, memo miss            %9.3f\n", miss);
  std::printf("  tvk_score, memo hit             %9.4f\n", hit);
  tvk_grad_result g;
  std::printf("  tvk_gradient                    %9.3f\n", perCall([&] { tvk_gradient(p.e, H, 0, &g); }, 1000));
  std::printf("  tvk_gradient with the matrix    %9.3f\n", perCall([&] { tvk_gradient(p.e, H, 1, &g); }, 1000));
  for (uint32_t grid : {4u, 8u, 16u}) {
    const std::string json = R"({"ffd": true, "ffd_grid": )" + std::to_string(grid) + "}";
    tvk_configure(p.e, json.data(), json.size());
    std::vector<float> cps(2 * grid * grid);
    for (size_t i = 0; i < cps.size(); ++i) cps[i] = 0.002f * std::sin(float(i));
    tvk_set_ffd(p.e, cps.data(), cps.size());
    std::vector<double> grad(cps.size());
    double s;
    const double ms = perCall([&] { tvk_ffd_gradient(p.e, H, &s, grad.data(), grad.size()); }, 1000);
    std::printf("  tvk_ffd_gradient, g = %-2u        %9.3f\n", grid, ms);
  }
}

}  // namespace

// An optional argument caps the image size of the moment passes.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  momentPasses(threads, argc > 1 ? uint32_t(std::atoi(argv[1])) : 2048u);
  latencies();
  return 0;
}
