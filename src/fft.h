// The GPU FFT: smooth FFT lengths (prime factors 2 to 13 only), their radix
// plans and twiddle tables, and the size plans of zero-padded correlations.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/gpu.h"
#include "result.h"

namespace fft {

// Radix balancing (see factorize); on unless tvk_fft_tune_wg switched it
// off. Process-wide; atomic so that engines on other threads may read it
// while it changes.
extern std::atomic<bool> balanced;

// A radix plan: the radices (13, 11, 8, 7, 5, 4, 3 or 2) of the Stockham
// stages in stage order; their product is the length. A 32-bit length never
// needs more than 20 stages.
struct Radices {
  static constexpr uint32_t kMax = 32;
  uint32_t r[kMax] = {};
  uint32_t n = 0;

  uint32_t size() const { return n; }
  uint32_t operator[](uint32_t i) const { return r[i]; }
  const uint32_t* begin() const { return r; }
  const uint32_t* end() const { return r + n; }
};

// Square correlation plan: FFT side n, content downscaled to cw x ch.
struct CorrPlan {
  uint32_t n = 0;
  uint32_t cw = 0;
  uint32_t ch = 0;
};

// Rectangular correlation plan: FFT sizes nx, ny, content cw x ch.
struct CorrPlanRect {
  uint32_t nx = 0;
  uint32_t ny = 0;
  uint32_t cw = 0;
  uint32_t ch = 0;
};

// True when n (>= 1) has no prime factor other than 2, 3, 5, 7, 11, 13.
bool smooth(uint32_t n);

// The smallest smooth multiple of m that is at least max(n, 1) (m = 0 counts
// as 1). 0 when no such length fits in 32 bits; factorize refuses 0, so a
// plan built from it fails with NotFactorizable.
uint32_t planSize(uint32_t n, uint32_t m);

// The largest length in [32, max(c, 32)] that factorize accepts.
uint32_t largestSmooth(uint32_t c);

// The largest FFT length a correlation may use on a device with s bytes of
// workgroup storage: largestSmooth(min(max(s / 16, 32), 2048)).
uint32_t maxFftN(uint32_t s);

// floor(x + 0.5): halves round toward +infinity.
double jsRound(double x);

// Appends the radix plan of N to *out, or only tests N when out is null.
// NotFactorizable for N = 0 or a prime factor above 13. The first form reads
// the process-wide balancing switch; the second is given it.
Status factorize(uint32_t N, Radices* out);
Status factorize(uint32_t N, Radices* out, bool balance);

// Builds the twiddle table of length N for one direction, entry t =
// (cos a, sin a) with a = (t * -+2pi) / N, and uploads it into a new storage
// buffer of max(16, 8N rounded up to 16) bytes that the caller releases.
// OutOfMemory when the host table cannot be allocated.
Result<gpu::gpu::Buf> twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse);

// Workgroup size for n points of work: 256, 128, 64 or 32.
uint32_t pickWg(uint32_t n);

// True when two workgroup arrays of n complex f32 points (16n bytes) fit the
// device's workgroup storage.
bool fitsOne(const gpu::gpu::Gpu& g, uint32_t n);
bool fitsOne(uint32_t max_workgroup_storage, uint32_t n);

// Size plans for the zero-padded linear correlation of a w x h image under
// a length cap: a square plan (one side for both axes) and a rectangular one.
CorrPlan linearCorrPlan(uint32_t w, uint32_t h, uint32_t cap);
CorrPlanRect linearCorrPlanRect(uint32_t w, uint32_t h, uint32_t cap);

}  // namespace fft
