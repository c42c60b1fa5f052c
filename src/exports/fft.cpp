// FFT test, benchmark and tuning exports.
#include <algorithm>
#include <chrono>
#include <optional>

#include "fft.h"
#include "exports.h"

using engine::Engine;
using exports::eng;
using exports::guard;

namespace exports {

namespace {

// The bytes of `planes` n x n complex planes, or OutOfMemory when they do not
// fit into one buffer binding of the device (the transform would otherwise
// run on a buffer the device refused and hand back garbage).
Result<uint64_t> planeBytes(const gpu::gpu::Gpu& g, uint32_t n, uint32_t planes) {
  const gpu::api::Limits& lim = g.limits();
  const uint64_t limit = std::min(lim.max_buffer, lim.max_storage_binding);
  const unsigned __int128 bytes = static_cast<unsigned __int128>(uint64_t{n} * n) * planes * 8;
  if (bytes > limit) return Error::OutOfMemory;
  return static_cast<uint64_t>(bytes);
}

// One forward and one inverse transform of the benchmark buffer along the
// path of `mode` (0 plan as built, 1 forced four-step plan, 2 batch plan
// both axes, 3 rows only, 4 columns only, 5 batch rows then four-step
// columns, 6 and above four-step columns only).
struct BenchRun {
  uint32_t m = 0;
  const fft::Big* bg = nullptr;

  void pair(const fft::LineFft& plan, const fft::BatchFft* batch, gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf,
            uint32_t planes) const {
    const uint64_t plane_elems = uint64_t{plan.N} * plan.N;
    for (bool inverse : {false, true}) {
      switch (m) {
        case 0:
        case 1:
          plan.planes(g, buf, inverse, planes);
          break;
        case 2:
          batch->run(g, buf, inverse, planes);
          break;
        case 3:
          batch->axis(g, buf, inverse, planes, 0);
          break;
        case 4:
          batch->axis(g, buf, inverse, planes, 1);
          break;
        default:
          if (m == 5) batch->axis(g, buf, inverse, planes, 0);
          for (uint32_t p = 0; p < planes; ++p)
            bg->cols(g, inverse, buf, g.fft_scratch, static_cast<uint32_t>(p * plane_elems));
          break;
      }
    }
  }
};

}  // namespace
}  // namespace exports

extern "C" {

TVK_API int32_t tvk_fft2(tvk_engine* h, float* data, uint32_t n, uint32_t planes, uint32_t inverse,
                         uint32_t four_step) {
  Engine& e = eng(h);
  return exports::run(e, "fft2", [&]() -> Status {
    gpu::gpu::Gpu& g = e.g;
    auto bytes = exports::planeBytes(g, n, planes);
    if (!bytes) return bytes.error();
    if (data == nullptr && *bytes > 0) return Error::BufferTooSmall;
    auto plan = fft::LineFft::init(g, n, four_step != 0);  // forcing is per build
    if (!plan) return plan.error();
    gpu::gpu::Buf buf;
    auto done = [&](Status st) {
      g.release(buf);
      plan->deinit(g);
      return st;
    };
    buf = g.storage(*bytes);
    g.write(buf.id, data, *bytes);
    plan->planes(g, buf, inverse != 0, planes);
    g.read(buf.id, 0, data, *bytes);
    return done(g.wait());
  });
}

TVK_API int32_t tvk_bench_fft2(tvk_engine* h, uint32_t n, uint32_t planes, uint32_t iters, uint32_t mode,
                               double* out_ms) {
  Engine& e = eng(h);
  return exports::run(e, "bench_fft2", [&]() -> Status {
    gpu::gpu::Gpu& g = e.g;
    std::optional<fft::BatchFft> batch;
    std::optional<fft::LineFft> plan;
    std::optional<fft::Big> big;
    gpu::gpu::Buf buf;
    auto done = [&](Status st) {
      if (big) big->deinit(g);
      g.release(buf);
      if (plan) plan->deinit(g);
      if (batch) batch->deinit(g);
      return st;
    };
    if (mode >= 2) {
      auto b = fft::BatchFft::init(g, n);
      if (!b) return b.error();
      batch = *b;
    }
    auto bytes = exports::planeBytes(g, n, planes);
    if (!bytes) return done(bytes.error());
    auto p = fft::LineFft::init(g, n, mode == 1);
    if (!p) return done(p.error());
    plan = *p;
    buf = g.storage(*bytes);
    g.clear(buf);
    if (mode >= 5) {
      auto b = fft::Big::init(g, n);
      if (!b) return done(b.error());
      big = *b;
      g.ensure(g.fft_scratch, *bytes);
    }
    const exports::BenchRun run{mode, big ? &*big : nullptr};
    uint32_t probe = 0;
    run.pair(*plan, batch ? &*batch : nullptr, g, buf, planes);
    g.read(buf.id, 0, &probe, 4);
    if (Status st = g.wait(); !st) return done(st);
    // The timed pairs: recording, GPU work and the final wait.
    double ms = 0.0;
    if (iters > 0) {
      const auto t0 = std::chrono::steady_clock::now();
      for (uint32_t i = 0; i < iters; ++i) run.pair(*plan, batch ? &*batch : nullptr, g, buf, planes);
      g.read(buf.id, 0, &probe, 4);
      if (Status st = g.wait(); !st) return done(st);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    if (out_ms != nullptr) *out_ms = ms;
    return done({});
  });
}

TVK_API void tvk_fft_tune(uint32_t rows, uint32_t cols) {
  fft::BatchFft::tune[0] = rows;
  fft::BatchFft::tune[1] = cols;
}

TVK_API void tvk_fft_tune_wg(uint32_t rows, uint32_t cols, uint32_t balanced) {
  fft::BatchFft::tune_wg[0] = rows;
  fft::BatchFft::tune_wg[1] = cols;
  fft::balanced = balanced != 0;
}

}  // extern "C"

