// The exported functions of the library frame.
#include "exports.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "fft.h"

using engine::Engine;
using exports::eng;

namespace exports {

// With cap 16 and n 40, 16 bytes are copied. memcpy runs only when k > 0, so a zero capacity or an
// empty source never touches dst.
size_t copyOut(void* dst, size_t cap, const void* src, size_t n) {
  const size_t k = std::min(cap, n);
  if (k > 0) std::memcpy(dst, src, k);
  return k;
}

}  // namespace exports

extern "C" {

// The byte sizes of the three result records in this order; the fourth slot is 0.
TVK_API void tvk_result_sizes(uint32_t out[4]) {
  out[0] = 88;   // shift-map result
  out[1] = 96;   // roto-scale result
  out[2] = 616;  // gradient result
  out[3] = 0;
}

// The device text is copied truncated to cap, with no terminator added.
TVK_API size_t tvk_adapter(tvk_engine* h, char* buf, size_t cap) {
  std::string_view info = eng(h).dev->info();
  return exports::copyOut(buf, cap, info.data(), info.size());
}

TVK_API size_t tvk_error(tvk_engine* h, char* buf, size_t cap) {
  Engine& e = eng(h);
  // An oversize report held by the GPU wrapper is taken and appended to the engine's error text,
  // but only if it fits whole; when it does not, the report is still consumed.
  if (auto over = e.g.takeOversize()) {
    // " (<pipeline>: X×Y×Z workgroups, limit 65535 per dimension)", whole or
    // not at all.
    char counts[64];
    // The three workgroup counts joined by the multiplication sign bytes, bounded by the 64-byte
    // buffer.
    std::snprintf(counts, sizeof(counts), "%u\xC3\x97%u\xC3\x97%u", over->n[0], over->n[1], over->n[2]);
    std::string_view name = e.g.pipeName(over->pipe);
    const std::string_view parts[] = {" (", name, ": ", counts, " workgroups, limit ", "65535", " per dimension)"};
    size_t n = 0;
    for (auto p : parts) n += p.size();
    // With err_len 100 and 60 bytes of parts, the report is appended only when kErrMax is at least
    // 160.
    if (e.err_len + n <= Engine::kErrMax) {
      for (auto p : parts) {
        std::memcpy(e.err_buf + e.err_len, p.data(), p.size());
        e.err_len += p.size();
      }
    }
  }
  size_t copied;
  // The engine's own text wins; the device's pending error is read only when the engine has none.
  if (e.err_len > 0) {
    copied = exports::copyOut(buf, cap, e.err_buf, e.err_len);
  } else {
    std::string dev_err;
    // If taking the device error throws bad_alloc, dev_err stays empty and the call returns 0.
    try {
      dev_err = e.dev->takeError();
    } catch (const std::bad_alloc&) {
    }
    copied = exports::copyOut(buf, cap, dev_err.data(), dev_err.size());
  }
  // Reset on both paths, so each engine error text is handed out once.
  e.err_len = 0;
  return copied;
}

TVK_API int32_t tvk_compile_wgsl(tvk_engine* h, const char* wgsl, size_t wgsl_len, const char* entry,
                                 size_t entry_len, char* msg, size_t cap) {
  Engine& e = eng(h);
  // A null pointer gives an empty view whatever length came with it.
  const std::string_view text = wgsl == nullptr ? std::string_view() : std::string_view(wgsl, wgsl_len);
  const std::string_view ep = entry == nullptr ? std::string_view() : std::string_view(entry, entry_len);
  auto pipe = e.dev->createPipeline(text, ep);
  // Success returns 0; failure returns a positive byte count rather than -1.
  if (pipe) return 0;
  std::string_view why = e.dev->failMessage();
  // The fallback keeps the failure message non-empty.
  if (why.empty()) why = "failed";
  const size_t copied = exports::copyOut(msg, cap, why.data(), why.size());
  try {
    (void)e.dev->takeError();  // handed out here, not again by tvk_error
  } catch (const std::bad_alloc&) {
  }
  // At least 1, so a failure stays nonzero even when cap is 0 and nothing was copied.
  return static_cast<int32_t>(std::max<size_t>(copied, 1));
}

TVK_API void tvk_cancel(tvk_engine* h) { eng(h).cancel.store(true); }

TVK_API size_t tvk_events(tvk_engine* h, char* buf, size_t cap) { return eng(h).events.take(buf, cap); }

TVK_API void tvk_get_pose(tvk_engine* h, double out[9]) { std::memcpy(out, eng(h).H, sizeof(eng(h).H)); }

TVK_API void tvk_set_pose(tvk_engine* h, const double pose[9]) { eng(h).setPose(pose); }

// Copies min(cap, count) floats but returns the full count, so a call with cap 0 asks for the
// size.
TVK_API size_t tvk_get_ffd(tvk_engine* h, float* out, size_t cap) {
  const pair::Ffd& f = eng(h).ffd;
  exports::copyOut(out, cap * sizeof(float), f.cps, std::min<size_t>(cap, f.count()) * sizeof(float));
  return f.count();
}

TVK_API int32_t tvk_set_ffd(tvk_engine* h, const float* values, size_t count) {
  Engine& e = eng(h);
  return exports::run(e, "set_ffd", [&] { return e.setFfdCps(values, count); });
}

TVK_API void tvk_image_size(tvk_engine* h, uint32_t side, uint32_t out[2]) {
  const Engine& e = eng(h);
  // Only sides 0 and 1 with an image report a size; any other side gives 0 x 0.
  if (side < 2 && e.sides[side].has) {
    out[0] = e.sides[side].w;
    out[1] = e.sides[side].h;
  } else {
    out[0] = out[1] = 0;
  }
}

// ---- Images -------------------------------------------------------------------

TVK_API int32_t tvk_set_image(tvk_engine* h, uint32_t side, const float* data, uint32_t w, uint32_t hgt) {
  Engine& e = eng(h);
  // The pixel count is formed in 64 bits: 70000 x 70000 = 4.9e9 would wrap in 32 bits.
  return exports::run(e, "set_image", [&] { return e.setImage(side, data, uint64_t{w} * hgt, w, hgt); });
}

TVK_API int32_t tvk_set_image_gray(tvk_engine* h, uint32_t side, const float* data, uint32_t w, uint32_t hgt,
                                   uint32_t preprocess) {
  Engine& e = eng(h);
  return exports::run(e, "set_image_gray",
                      [&] { return e.setImageGray(side, data, uint64_t{w} * hgt, w, hgt, preprocess != 0); });
}

TVK_API int32_t tvk_set_image_rgba(tvk_engine* h, uint32_t side, const uint8_t* data, uint32_t w, uint32_t hgt) {
  Engine& e = eng(h);
  return exports::run(e, "set_image_rgba", [&] { return e.setImageRgba(side, data, w, hgt); });
}

TVK_API int32_t tvk_work_image(tvk_engine* h, uint32_t side, float* out, size_t len) {
  Engine& e = eng(h);
  return exports::run(e, "work_image", [&] { return e.workImage(side, out, len); });
}

TVK_API void tvk_swap(tvk_engine* h) { eng(h).swap(); }

}  // extern "C"

// ---- Settings --------------------------------------------------------------------

extern "C" {

TVK_API int32_t tvk_configure(tvk_engine* h, const char* json, size_t len) {
  Engine& e = eng(h);
  // As in tvk_compile_wgsl, a null pointer becomes empty text.
  const std::string_view text = json == nullptr ? std::string_view() : std::string_view(json, len);
  return exports::run(e, "configure", [&] { return e.configure(text); });
}

// Returns the document's full size even when the copy was truncated, and 0 when toJson yields
// nothing.
TVK_API size_t tvk_settings(tvk_engine* h, char* buf, size_t cap) {
  auto doc = eng(h).set.toJson();
  if (!doc) return 0;
  exports::copyOut(buf, cap, doc->data(), doc->size());
  return doc->size();
}

}  // extern "C"

// ---- FFT test, benchmark and tuning entry points ----------------------------------

namespace exports {

namespace {

// The bytes of `planes` n x n complex planes, or OutOfMemory when they do not
// fit into one buffer binding of the device (the transform would otherwise
// run on a buffer the device refused and hand back garbage).
Result<uint64_t> planeBytes(const gpu::gpu::Gpu& g, uint32_t n, uint32_t planes) {
  const gpu::api::Limits& lim = g.limits();
  // The smaller of the two device limits bounds the buffer.
  const uint64_t limit = std::min(lim.max_buffer, lim.max_storage_binding);
  // n * n fits in 64 bits, but times planes and 8 it can exceed them, hence the 128-bit product. n
  // = 4096, planes = 2 gives 268,435,456 bytes.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(uint64_t{n} * n) * planes * 8;
  if (bytes > limit) return Error::OutOfMemory;
  return static_cast<uint64_t>(bytes);
}

// One forward and one inverse transform of the benchmark buffer along the
// path of `mode` (0 plan as built, 1 forced four-step plan, 2 batch plan
// both axes, 3 rows only, 4 columns only, 5 batch rows then four-step
// columns, 6 and above four-step columns only).
struct BenchRun {
  // The mode as in the comment above; bg is set only for modes 5 and up.
  uint32_t m = 0;
  const fft::Big* bg = nullptr;

  void pair(const fft::LineFft& plan, const fft::BatchFft* batch, gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf,
            uint32_t planes) const {
    const uint64_t plane_elems = uint64_t{plan.N} * plan.N;
    // Forward then inverse, so each call is one pair.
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
        // Mode 5 first runs the batch rows, then every mode from 5 up transforms each plane's
        // columns with Big at that plane's element offset, using fft_scratch.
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
    // A null data pointer is accepted only when the byte count is 0.
    if (data == nullptr && *bytes > 0) return Error::BufferTooSmall;
    auto plan = fft::LineFft::init(g, n, four_step != 0);  // forcing is per build
    if (!plan) return plan.error();
    gpu::gpu::Buf buf;
    // After the plan is built, every return goes through done, which releases the buffer and the
    // plan.
    auto done = [&](Status st) {
      g.release(buf);
      plan->deinit(g);
      return st;
    };
    // The host array is uploaded, transformed in place and read back into the same array; the
    // wait's status is what run reports.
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
    // Optionals let done tear down only what was built, in reverse order of building.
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
    // Only modes 2 and up use the batch plan.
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
    // Modes 5 and up also need Big and a scratch buffer sized to the whole data buffer.
    if (mode >= 5) {
      auto b = fft::Big::init(g, n);
      if (!b) return done(b.error());
      big = *b;
      g.ensure(g.fft_scratch, *bytes);
    }
    const exports::BenchRun run{mode, big ? &*big : nullptr};
    uint32_t probe = 0;
    // One untimed pair, a read and a wait come first, so the measured time covers only the iters
    // pairs that follow.
    run.pair(*plan, batch ? &*batch : nullptr, g, buf, planes);
    g.read(buf.id, 0, &probe, 4);
    if (Status st = g.wait(); !st) return done(st);
    // The timed pairs: recording, GPU work and the final wait.
    double ms = 0.0;
    // With iters 0 the reported time is 0 ms.
    if (iters > 0) {
      const auto t0 = std::chrono::steady_clock::now();
      for (uint32_t i = 0; i < iters; ++i) run.pair(*plan, batch ? &*batch : nullptr, g, buf, planes);
      g.read(buf.id, 0, &probe, 4);
      if (Status st = g.wait(); !st) return done(st);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    // out_ms may be null; the time is then dropped.
    if (out_ms != nullptr) *out_ms = ms;
    return done({});
  });
}

// Writes static BatchFft settings shared by every engine; no handle is taken.
TVK_API void tvk_fft_tune(uint32_t rows, uint32_t cols) {
  fft::BatchFft::tune[0] = rows;
  fft::BatchFft::tune[1] = cols;
}

// The balanced flag is likewise a single setting for the whole process.
TVK_API void tvk_fft_tune_wg(uint32_t rows, uint32_t cols, uint32_t balanced) {
  fft::BatchFft::tune_wg[0] = rows;
  fft::BatchFft::tune_wg[1] = cols;
  fft::balanced = balanced != 0;
}

}  // extern "C"

// ---- GPU profiling and counters ----------------------------------------------------

extern "C" {

// Reports 1 when setProfile returns true, else 0.
TVK_API int32_t tvk_profile(tvk_engine* h, uint32_t on) { return eng(h).g.setProfile(on != 0) ? 1 : 0; }

// Returns 0 when the report cannot be allocated, else the bytes copied, truncated to cap.
TVK_API size_t tvk_profile_report(tvk_engine* h, char* buf, size_t cap) {
  std::string text;
  try {
    text = eng(h).g.profileReport();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return exports::copyOut(buf, cap, text.data(), text.size());
}

// Copies the four counters field by field from the internal record into the C struct.
TVK_API void tvk_gpu_counts(tvk_engine* h, tvk_counts* out) {
  const gpu::gpu::Counts c = eng(h).g.countsTake();
  out->dispatches = c.dispatches;
  out->submits = c.submits;
  out->reads = c.reads;
  out->waits = c.waits;
}

}  // extern "C"
