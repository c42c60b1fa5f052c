// GPU FFT against FFTW: 2-D complex single-precision transforms, forward plus
// inverse, of batches of square planes. Reports milliseconds per
// forward+inverse pair of the whole batch for both and their ratio, the time
// of the first call (plan build with pipeline compilation, buffers and the
// first dispatch) apart from the steady state, and the per-kernel GPU
// profile of one size.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::lastError;
using bench::msSince;

// Iterations that fill about `budget_ms`, from the time of one.
uint32_t itersFor(double one_ms, double budget_ms) {
  if (one_ms <= 0) return 50;
  return static_cast<uint32_t>(std::clamp(budget_ms / one_ms, 3.0, 200.0));
}

struct FftwResult {
  double plan_ms = 0;
  double pair_ms = 0;
};

FftwResult fftwPair(int n, int batch, int threads) {
  FftwResult r;
  const size_t count = size_t(n) * n * batch;
  fftwf_complex* data = fftwf_alloc_complex(count);
  const int dims[2] = {n, n};
  fftwf_plan_with_nthreads(threads);
  const auto t0 = Clock::now();
  fftwf_plan fwd = fftwf_plan_many_dft(2, dims, batch, data, nullptr, 1, n * n, data, nullptr, 1, n * n,
                                       FFTW_FORWARD, FFTW_MEASURE);
  fftwf_plan inv = fftwf_plan_many_dft(2, dims, batch, data, nullptr, 1, n * n, data, nullptr, 1, n * n,
                                       FFTW_BACKWARD, FFTW_MEASURE);
  r.plan_ms = msSince(t0);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1, 1);
  for (size_t i = 0; i < count; ++i) {
    data[i][0] = d(rng);
    data[i][1] = d(rng);
  }
  auto t1 = Clock::now();
  fftwf_execute(fwd);
  fftwf_execute(inv);
  const uint32_t iters = itersFor(msSince(t1), 1500);
  t1 = Clock::now();
  for (uint32_t i = 0; i < iters; ++i) {
    fftwf_execute(fwd);
    fftwf_execute(inv);
  }
  r.pair_ms = msSince(t1) / iters;
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(data);
  return r;
}

}  // namespace

int main() {
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  fftwf_init_threads();

  const uint32_t sizes[] = {256, 512, 1000, 1024, 2048};
  const uint32_t batches[] = {1, 4};

  tvk_engine* probe = tvk_create(TVK_LIB_DIR);
  if (probe == nullptr) {
    char buf[512];
    std::fprintf(stderr, "tvk_create failed: %.*s\n", static_cast<int>(tvk_create_error(buf, sizeof(buf))), buf);
    return 1;
  }
  char adapter[256];
  const size_t an = tvk_adapter(probe, adapter, sizeof(adapter));
  tvk_destroy(probe);

  std::printf("GPU FFT vs FFTW (fftwf, %d threads, FFTW_MEASURE); adapter: %.*s\n", threads, static_cast<int>(an),
              adapter);
  std::printf("times per forward+inverse pair of the whole batch; first call = plan build with pipeline\n"
              "compilation (a fresh engine per size), buffers and first dispatch\n\n");
  std::printf("%6s %5s | %12s %12s | %12s %12s | %9s\n", "n", "batch", "gpu first ms", "gpu ms/pair",
              "fftw plan ms", "fftw ms/pair", "gpu/fftw");

  for (uint32_t n : sizes) {
    // A fresh engine per size, so that its first call builds its pipelines.
    tvk_engine* e = tvk_create(TVK_LIB_DIR);
    if (e == nullptr) return 1;
    for (uint32_t b : batches) {
      double out = 0;
      auto t0 = Clock::now();
      if (tvk_bench_fft2(e, n, b, 0, 0, &out) != 0) {
        std::printf("%6u %5u | failed: %s\n", n, b, lastError(e).c_str());
        continue;
      }
      const double first_ms = msSince(t0);
      // Steady state: one timed pair to size the run, then the run.
      if (tvk_bench_fft2(e, n, b, 1, 0, &out) != 0) return 1;
      const uint32_t iters = itersFor(out, 1500);
      if (tvk_bench_fft2(e, n, b, iters, 0, &out) != 0) return 1;
      const double gpu_ms = out / iters;
      const FftwResult f = fftwPair(static_cast<int>(n), static_cast<int>(b), threads);
      std::printf("%6u %5u | %12.1f %12.3f | %12.1f %12.3f | %9.2f\n", n, b, first_ms, gpu_ms, f.plan_ms,
                  f.pair_ms, gpu_ms / f.pair_ms);
      std::fflush(stdout);
    }
    tvk_destroy(e);
  }

  // Per-kernel GPU time of one size.
  const uint32_t pn = 1024, pb = 1, pi = 10;
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) return 1;
  double out = 0;
  if (tvk_bench_fft2(e, pn, pb, 0, 0, &out) != 0) return 1;
  char rep[8192];
  tvk_profile_report(e, rep, sizeof(rep));  // drop what came before
  if (tvk_profile(e, 1) == 1) {
    if (tvk_bench_fft2(e, pn, pb, pi, 0, &out) != 0) return 1;
    const size_t rn = tvk_profile_report(e, rep, sizeof(rep));
    std::printf("\nprofile: %u x %u, batch %u, %u timed pairs + 1 warm-up (each dispatch its own pass)\n%.*s", pn,
                pn, pb, pi, static_cast<int>(rn), rep);
  } else {
    std::printf("\nprofile: no timestamp queries on this device\n");
  }
  tvk_destroy(e);
  fftwf_cleanup_threads();
  return 0;
}
