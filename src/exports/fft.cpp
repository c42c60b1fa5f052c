// FFT test, benchmark and tuning exports.
#include "fft/fft.h"
#include "exports.h"

using engine::Engine;
using exports::eng;

extern "C" {

// Any nonzero inverse or four_step counts as true; data, n and planes go to fft::transform along
// with the engine's plan store e.fft_plans.
TVK_API int32_t tvk_fft2(tvk_engine* h, float* data, uint32_t n, uint32_t planes, uint32_t inverse,
                         uint32_t four_step) {
  Engine& e = eng(h);
  return exports::run(e, "fft2", [&]() -> Status {
    return fft::transform(e.g, e.fft_plans, data, n, planes, inverse != 0, four_step != 0);
  });
}

TVK_API int32_t tvk_bench_fft2(tvk_engine* h, uint32_t n, uint32_t planes, uint32_t iters, uint32_t mode,
                               double* out_ms) {
  Engine& e = eng(h);
  return exports::run(e, "bench_fft2", [&]() -> Status {
    auto ms = fft::bench(e.g, e.fft_plans, n, planes, iters, mode);
    if (!ms) return ms.error();
    // out_ms is optional: with a null pointer the benchmark still runs and only the timing is
    // dropped.
    if (out_ms != nullptr) *out_ms = *ms;
    return {};
  });
}

// Writes static members of fft::BatchFft without an engine handle, so the values are shared by
// every engine in the process; tune[0] takes rows and tune[1] cols.
TVK_API void tvk_fft_tune(uint32_t rows, uint32_t cols) {
  fft::BatchFft::tune[0] = rows;
  fft::BatchFft::tune[1] = cols;
}

TVK_API void tvk_fft_tune_wg(uint32_t rows, uint32_t cols, uint32_t balanced) {
  fft::BatchFft::tune_wg[0] = rows;
  fft::BatchFft::tune_wg[1] = cols;
  // Any nonzero balanced counts as true.
  fft::balanced = balanced != 0;
}

}  // extern "C"

