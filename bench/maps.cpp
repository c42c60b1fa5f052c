// Score maps against the FFTs inside them: milliseconds per shift map (the
// settings' automatic grid, and tvk_shift_map capped at 1024 with the global
// and the exact plan) at 256^2, 512^2 and 1024^2, and per roto-scale map
// (plain and symmetric), each beside the time of the same number of 2-D FFTs
// of the map's grid measured with tvk_bench_fft2 in the same run (the best of
// five runs each, which keeps the ratio steady on a busy machine). The ratio
// map / FFT is the cost of everything beyond the transforms (canvas stacks,
// resampling, packing, products, per-cell scores, peak, read-back). The same
// ratio in GPU time follows for one map of each call at 512^2, with the
// per-kernel profiles when TVK_PROFILE is set.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::lastError;
using bench::msSince;

// A smooth non-periodic test image.
std::vector<float> image(uint32_t n, double phase) {
  std::vector<float> v(size_t(n) * n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x)
      v[size_t(y) * n + x] = float(0.5 + 0.3 * std::sin(0.031 * x + phase) * std::cos(0.023 * y) +
                                   0.2 * std::sin(0.0017 * x * y + 0.11 * y));
  return v;
}

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// One map call: returns its grid side (square grids here) and the number of
// 2-D FFTs it runs, or 0 on failure.
struct Call {
  const char* name;
  uint32_t (*run)(tvk_engine*, uint32_t* ffts);
};

// FFTs of a map with the global (5 real planes) or exact (15) plan: the
// forward transforms of both sides, two real planes to one, and one inverse
// per two moment planes.
uint32_t fftCount(bool exact) { return exact ? 8 + 8 + 23 : 3 + 3 + 13; }

uint32_t shiftSet(tvk_engine* e, uint32_t* ffts) {
  tvk_shift_result r{};
  if (tvk_shift_map_set(e, kIdentity, &r, nullptr, 0) != 0) return 0;
  *ffts = fftCount(r.exact != 0);
  return r.n == r.n_y ? r.n : 0;
}

uint32_t shiftGlobal(tvk_engine* e, uint32_t* ffts) {
  tvk_shift_result r{};
  if (tvk_shift_map(e, kIdentity, 0, 1024, &r, nullptr, 0) != 0) return 0;
  *ffts = fftCount(false);
  return r.n == r.n_y ? r.n : 0;
}

uint32_t shiftExact(tvk_engine* e, uint32_t* ffts) {
  tvk_shift_result r{};
  if (tvk_shift_map(e, kIdentity, 1, 1024, &r, nullptr, 0) != 0) return 0;
  *ffts = fftCount(true);
  return r.n == r.n_y ? r.n : 0;
}

uint32_t rsPlain(tvk_engine* e, uint32_t* ffts) {
  tvk_rs_result r{};
  if (tvk_rs_map(e, kIdentity, nullptr, 0, &r, nullptr, nullptr, nullptr) != 0) return 0;
  *ffts = fftCount(true);
  return r.n;
}

uint32_t rsSymmetric(tvk_engine* e, uint32_t* ffts) {
  tvk_rs_result r{};
  if (tvk_rs_map(e, kIdentity, nullptr, 1, &r, nullptr, nullptr, nullptr) != 0) return 0;
  *ffts = 2 * fftCount(true);
  return r.n;
}

// Milliseconds per 2-D FFT of an n x n plane: forward-plus-inverse pairs of a
// batch of planes, as many as one storage binding holds (at most 8); the
// best of `reps` runs, as for the maps, so that other load on the machine
// weighs on both sides alike.
double fftMs(tvk_engine* e, uint32_t n, int reps) {
  const uint32_t planes = std::clamp<uint32_t>(uint32_t((128ull << 20) / (uint64_t(n) * n * 8)), 1, 8);
  double ms = 0;
  if (tvk_bench_fft2(e, n, planes, 1, 0, &ms) != 0) return -1;  // warm-up, plans built
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const uint32_t iters = 2;
    if (tvk_bench_fft2(e, n, planes, iters, 0, &ms) != 0) return -1;
    best = std::min(best, ms / (2.0 * planes * iters));
  }
  return best;
}

}  // namespace

int main() {
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) {
    char buf[512];
    std::fprintf(stderr, "tvk_create failed: %.*s\n", int(tvk_create_error(buf, sizeof(buf))), buf);
    return 1;
  }
  const Call calls[] = {{"shift_map_set (auto)", shiftSet},
                        {"shift_map global 1024", shiftGlobal},
                        {"shift_map exact 1024", shiftExact},
                        {"rs_map", rsPlain},
                        {"rs_map symmetric", rsSymmetric}};
  std::printf("%-6s %-24s %6s %5s %10s %10s %7s\n", "image", "call", "grid", "ffts", "map ms", "fft ms", "ratio");
  for (uint32_t size : {256u, 512u, 1024u}) {
    const std::vector<float> a = image(size, 0.0), b = image(size, 0.4);
    if (tvk_set_image(e, 0, a.data(), size, size) != 0 || tvk_set_image(e, 1, b.data(), size, size) != 0) {
      std::fprintf(stderr, "set_image: %s\n", lastError(e).c_str());
      return 1;
    }
    for (const Call& c : calls) {
      uint32_t ffts = 0;
      const uint32_t n = c.run(e, &ffts);  // warm-up: plans, pipelines, buffers
      if (n == 0) {
        std::fprintf(stderr, "%s: %s\n", c.name, lastError(e).c_str());
        continue;
      }
      const int reps = 5;
      double map_ms = 1e300;
      for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        c.run(e, &ffts);
        map_ms = std::min(map_ms, msSince(t0));
      }
      const double fft_ms = fftMs(e, n, reps) * ffts;
      std::printf("%4u^2 %-24s %6u %5u %10.2f %10.2f %7.2f\n", size, c.name, n, ffts, map_ms, fft_ms,
                  fft_ms > 0 ? map_ms / fft_ms : 0.0);
    }
  }
  // The same ratio in GPU time alone (timestamp queries): the map's kernels
  // against the FFT kernels inside it, one map of each call at 512^2. It
  // leaves out the host's recording and read-back and is steadier on a busy
  // machine.
  if (tvk_profile(e, 1) == 1) {
    const std::vector<float> a = image(512, 0.0), b = image(512, 0.4);
    tvk_set_image(e, 0, a.data(), 512, 512);
    tvk_set_image(e, 1, b.data(), 512, 512);
    std::vector<char> text(1 << 16);
    std::printf("\nGPU time of one map at 512^2\n%-24s %10s %10s %7s\n", "call", "all ms", "fft ms", "ratio");
    for (const Call& c : calls) {
      uint32_t ffts = 0;
      c.run(e, &ffts);
      tvk_profile_report(e, text.data(), text.size());  // empties the totals
      c.run(e, &ffts);
      const size_t len = tvk_profile_report(e, text.data(), text.size());
      const std::string report(text.data(), len);
      double all = 0, fft = 0;
      size_t at = 0;
      for (bool first = true; at < report.size(); first = false) {
        const size_t end = std::min(report.find('\n', at), report.size());
        const std::string line = report.substr(at, end - at);
        const double ms = std::atof(line.c_str());
        if (first)
          all = ms;
        else if (line.find("bfft2/") != std::string::npos || line.find("fft4/") != std::string::npos)
          fft += ms;
        at = end + 1;
      }
      std::printf("%-24s %10.2f %10.2f %7.2f\n", c.name, all, fft, fft > 0 ? all / fft : 0.0);
      if (std::getenv("TVK_PROFILE") != nullptr) std::printf("%s", report.c_str());
    }
    tvk_profile(e, 0);
  }
  tvk_destroy(e);
  return 0;
}
