// The work behind the FFT test and benchmark exports: transforming caller
// planes, and timing forward+inverse pairs along one plan path.
#include <algorithm>
#include <chrono>
#include <optional>

#include "fft/fft.h"

namespace fft {

namespace {

// One forward and one inverse transform of the benchmark buffer along the
// path of `mode` (0 plan as built, 1 forced four-step plan, 2 batch plan
// both axes, 3 rows only, 4 columns only, 5 batch rows then four-step
// columns, 6 and above four-step columns only).
struct BenchRun {
  uint32_t m = 0;
  const Big* bg = nullptr;

  void pair(const LineFft& plan, const BatchFft* batch, gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf,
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

Result<uint64_t> planeBytes(const gpu::gpu::Gpu& g, uint32_t n, uint32_t planes) {
  const gpu::api::Limits& lim = g.limits();
  const uint64_t limit = lim.bindable();
  const unsigned __int128 bytes = static_cast<unsigned __int128>(uint64_t{n} * n) * planes * 8;
  if (bytes > limit) return Error::OutOfMemory;
  return static_cast<uint64_t>(bytes);
}

Status transform(gpu::gpu::Gpu& g, PlanCache& plans, float* data, uint32_t n, uint32_t planes, bool inverse,
                 bool four_step) {
  auto bytes = planeBytes(g, n, planes);
  if (!bytes) return bytes.error();
  if (data == nullptr && *bytes > 0) return Error::BufferTooSmall;
  auto plan = plans.line(g, n, four_step);
  if (!plan) return plan.error();
  gpu::gpu::Buf buf = g.storage(*bytes);
  g.write(buf.id, data, *bytes);
  (*plan)->planes(g, buf, inverse, planes);
  g.read(buf.id, 0, data, *bytes);
  Status st = g.wait();
  g.release(buf);
  return st;
}

Result<double> bench(gpu::gpu::Gpu& g, PlanCache& plans, uint32_t n, uint32_t planes, uint32_t iters,
                     uint32_t mode) {
  const BatchFft* batch = nullptr;
  const LineFft* plan = nullptr;
  std::optional<Big> big;
  gpu::gpu::Buf buf;
  auto done = [&](Result<double> r) {
    if (big) big->deinit(g);
    g.release(buf);
    return r;
  };
  if (mode >= 2) {
    auto b = plans.batch(g, n, n);
    if (!b) return b.error();
    batch = *b;
  }
  auto bytes = planeBytes(g, n, planes);
  if (!bytes) return done(bytes.error());
  auto p = plans.line(g, n, mode == 1);
  if (!p) return done(p.error());
  plan = *p;
  buf = g.storage(*bytes);
  g.clear(buf);
  if (mode >= 5) {
    auto b = Big::init(g, n);
    if (!b) return done(b.error());
    big = *b;
    g.ensure(g.fft_scratch, *bytes);
  }
  const BenchRun run{mode, big ? &*big : nullptr};
  uint32_t probe = 0;
  run.pair(*plan, batch, g, buf, planes);
  g.read(buf.id, 0, &probe, 4);
  if (Status st = g.wait(); !st) return done(st.error());
  // The timed pairs: recording, GPU work and the final wait.
  double ms = 0.0;
  if (iters > 0) {
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < iters; ++i) run.pair(*plan, batch, g, buf, planes);
    g.read(buf.id, 0, &probe, 4);
    if (Status st = g.wait(); !st) return done(st.error());
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return done(ms);
}

}  // namespace fft
