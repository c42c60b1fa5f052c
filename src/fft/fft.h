// The GPU FFT: smooth FFT lengths (prime factors 2 to 13 only), their radix
// plans and twiddle tables, the size plans of zero-padded correlations, the
// WGSL generators of the FFT kernels (written as text at run time, every
// coefficient a literal computed on the host in f64), batch plans for
// rectangular planes and square-plane plans with a four-step form for lines
// too long for one workgroup.
//
// Buffers hold complex f32 values interleaved (real, imaginary), each plane
// row-major, planes one after another, transformed in place. The forward
// transform is unscaled, the inverse is scaled by 1/L per axis.
#pragma once

#include <atomic>
#include <compare>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The smallest radix (1 for the empty plan of length 1).
  uint32_t smallest() const {
    uint32_t m = n == 0 ? 1 : r[0];
    for (uint32_t i = 1; i < n; ++i) m = r[i] < m ? r[i] : m;
    return m;
  }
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


// Appends the radix plan of N to *out, or only tests N when out is null.
// NotFactorizable for N = 0 or a prime factor above 13. The first form reads
// the process-wide balancing switch; the second is given it.
Status factorize(uint32_t N, Radices* out);
Status factorize(uint32_t N, Radices* out, bool balance);

// The radices of the batch kernel's stages for a line of length N, each a
// smooth length from 2 to 32 (those beyond the direct radices are built in
// registers from smaller ones), in descending order. Balanced: the fewest
// stages, then the largest smallest radix, never only radices above 16;
// otherwise radices up to 16, the largest first. NotFactorizable like
// factorize, OutOfMemory.
Status stagePlan(uint32_t N, Radices* out, bool balance);

// Builds the twiddle table of length N for one direction, entry t =
// (cos a, sin a) with a = (t * -+2pi) / N, and uploads it into a new storage
// buffer of max(16, 8N rounded up to 16) bytes that the caller releases.
// OutOfMemory when the host table cannot be allocated.
Result<gpu::gpu::Buf> twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse);

// The GPU tables a plan owns, released together by release().
class Tables {
 public:
  static constexpr uint32_t kMax = 8;
  // The twiddle table of length N for one direction, owned from now on.
  Result<gpu::gpu::Buf> twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse);
  void release(gpu::gpu::Gpu& g);

 private:
  gpu::gpu::Buf bufs_[kMax];
  uint32_t n_ = 0;
};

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

// ---- WGSL text -------------------------------------------------------------------

// The growing text of one kernel. A failed append (no memory) is remembered
// and reported by status() as WriteFailed; the partial text is then dropped.
class Writer {
 public:
  Writer& put(std::string_view s);
  Writer& dec(uint64_t v);  // decimal
  Writer& u(uint64_t v);    // decimal with the u32 suffix "u"
  Writer& num(double v);    // shortest round-trip decimal, never an exponent
  Status status() const;
  std::string take() { return std::move(s_); }
  const std::string& text() const { return s_; }

 private:
  std::string s_;
  bool failed_ = false;
};

// A number in the form of WGSL literals: the shortest digits that read back as
// the same double, positional, no exponent, no point for integral values.
std::string jsNum(double v);

// One signed term of a sum.
struct Term {
  std::string text;
  bool neg = false;
};

// The term coeff*name: absent for |coeff| < 1e-12, the bare (maybe negated)
// name for coeff within 1e-12 of +-1, else "(|coeff|)*name". OutOfMemory.
Result<std::optional<Term>> coeffTerm(double coeff, std::string_view name);
// The sum of the present terms, without blanks; "0.0" when none is present.
Result<std::string> sumTerms(const std::vector<std::optional<Term>>& terms);

// Appends the straight-line radix-R DFT of the inputs a<k>r, a<k>i to the
// outputs o<k>r, o<k>i (sign -1 forward, +1 inverse, unscaled).
Status radixDft(Writer& w, uint32_t R, double sign);

// Appends the stages of the batch kernel for lines of length N, lpw lines
// per workgroup of wg threads, each thread taking at most ceil(lpw * N / R /
// wg) butterflies of a stage of radix R. The first stage reads its inputs
// from global memory straight into registers and the last writes its
// outputs straight to global memory; the stages between pass through the
// workgroup array sa in place. Every stage computes the forward transform:
// the kernel's uniform block carries the direction as the sign of the
// imaginary parts on load and store (the inverse DFT is the conjugate of the
// forward DFT of the conjugate) and the scale.
//
// `io` says how the first stage reads a line and the last writes it, as WGSL
// templates: '$' stands for the line's index among the lines of the plane,
// '#' for a point's index within the line, '@' for the output's number.
struct LineIo {
  std::string setup;  // statements run once per line, before the loads or stores
  std::string load;   // the element a point is read from
  bool conj_load;     // whether the loads take the direction (the first pass of a transform)
  std::string store;  // the element output @ is written to
  std::string value;  // the value written (from o@r, o@i)
};
Status stockhamInPlace(Writer& w, uint32_t N, const Radices& radices, uint32_t wg, uint32_t lpw, const LineIo& io);

// Appends the ping-pong Stockham stages (arrays sa and sb, lpw sub-lines of N
// points) and returns the name of the array that holds the result.
Result<std::string_view> stockhamBody(Writer& w, uint32_t N, const Radices& radices, uint32_t wg, double sign,
                                      uint32_t lpw);

// The batch kernel for lines of length L, M lines per plane (planes of L * M
// points): one kernel serves rows and columns and both directions, with the
// strides, the thread order and the direction in its uniform block.
Result<std::string> batchShader(uint32_t L, uint32_t M, const Radices& radices, uint32_t lpw, uint32_t wg);

// The two passes of long columns split in two (L = n1 * n2, M columns per
// plane, lpw neighbouring columns per workgroup): pass 0 transforms the n1
// points j1 * n2 + j2 of every column and j2 from the data into the scratch,
// twiddled by w_L^(j2 k1); pass 1 transforms the n2 points k1 * n2 + j2 of
// the scratch and writes X[k1 + n1 k2] back into the data.
Result<std::string> splitShader(uint32_t L, uint32_t M, uint32_t n2, uint32_t pass, const Radices& radices,
                                uint32_t lpw, uint32_t wg);

// The kernel of one four-step pass: sub-transforms of length N of a line of
// length NB, lpw sub-lines per workgroup.
Result<std::string> strideShader(uint32_t N, const Radices& radices, uint32_t wg, bool inverse, uint32_t NB,
                                 uint32_t lpw);

// ---- Plan layout ------------------------------------------------------------------

// Lines per workgroup and workgroup size of one axis of a batch plan: line
// length L with the stage plan `radices`, M lines per plane, on a device with
// S bytes of workgroup storage, under the tuning values (0 = automatic).
// Every thread takes at most one butterfly of each stage (lpw * L / smallest
// radix <= wg) as long as a line needs no more than 1024 threads; the lines
// fill about 256 threads, within 16 KiB of workgroup storage (or the one
// line the device holds, when that is longer). A forced size below one line's
// busiest stage is raised to it; a forced lines cap bounds lpw.
struct AxisLayout {
  uint32_t lpw = 1;
  uint32_t wg = 1;
};
AxisLayout batchLayout(uint32_t L, uint32_t M, const Radices& radices, uint32_t S, uint32_t cap_tune,
                       uint32_t wg_tune);

// The split n2 of columns of length L (M per plane) that run in two passes,
// or 0 when they run in one: columns from kSplitColumns points on, where one
// pass would hold too few neighbouring columns per workgroup to read whole
// stretches of a row. n2 is the divisor closest to sqrt(L), not above it.
constexpr uint32_t kSplitColumns = 2048;
uint32_t columnSplit(uint32_t L, uint32_t M);

// The four-step divisor n2 of N (n1 = N / n2) on a device with S bytes of
// workgroup storage; force limits both factors to 64. 0 when N < 4 or no
// divisor fits.
uint32_t fourStepSplit(uint32_t N, uint32_t S, bool force);

// ---- Batch plan ----------------------------------------------------------------------

// The process-wide tuning values that plan building reads (BatchFft::tune,
// BatchFft::tune_wg and balanced), taken at one moment, so that the name
// and the text of a kernel agree even when another thread changes them.
struct Tuning {
  uint32_t cap[2] = {0, 0};  // lines-per-workgroup caps of rows and columns
  uint32_t wg[2] = {0, 0};   // forced workgroup sizes of rows and columns
  bool balanced = true;      // radix balancing

  static Tuning current();
  auto operator<=>(const Tuning&) const = default;
};

// In-place 2-D FFTs of batches of nx x ny planes, one axis per pass, every
// line transformed whole inside one workgroup. Axis 0 transforms the rows
// (length nx), axis 1 the columns (length ny).
struct BatchFft {
  // Process-wide tuning read when a plan is built (0 = automatic): the
  // lines-per-workgroup cap and a forced workgroup size, per axis.
  static std::atomic<uint32_t> tune[2];
  static std::atomic<uint32_t> tune_wg[2];

  Tables tables;       // owns the twiddle tables
  gpu::gpu::Buf tw[2];  // forward twiddles of each axis' line length
  uint32_t nx = 0;
  uint32_t ny = 0;
  uint32_t lpw[2] = {0, 0};
  uint32_t pipe[2] = {0, 0};  // pipeline ids per axis (one for both axes of a square plane)
  // Long columns split in two passes through the front-end's fft_scratch
  // (split = n2, 0 when the columns run in one pass): their pipelines,
  // lines per workgroup and twiddles (length n1, n2 and the column length).
  uint32_t split = 0;
  uint32_t split_pipe[2] = {0, 0};
  uint32_t split_lpw[2] = {0, 0};
  gpu::gpu::Buf split_tw[3];

  // Builds the plan under the tuning values t. FftTooLong when a line does
  // not fit workgroup storage, NotFactorizable, OutOfMemory, WriteFailed,
  // NoSpaceLeft, PipelineFailed. Records only the twiddle uploads.
  static Result<BatchFft> initRect(gpu::gpu::Gpu& g, uint32_t nx, uint32_t ny,
                                   const Tuning& t = Tuning::current());
  static Result<BatchFft> init(gpu::gpu::Gpu& g, uint32_t N, const Tuning& t = Tuning::current()) {
    return initRect(g, N, N, t);
  }

  // Records one pass over every line of axis ax of n_planes planes in buf.
  void axis(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes, uint32_t ax) const;
  // Both axes: a complete 2-D FFT of every plane.
  void run(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes) const;
  void deinit(gpu::gpu::Gpu& g);

 private:
  Status buildSplit(gpu::gpu::Gpu& g, uint32_t cap_tune, uint32_t wg_tune, bool balance);
};

// ---- Four-step and square-plane plans --------------------------------------------

// A four-step plan for lines of length N = n1 * n2: n1-point sub-transforms
// with a twiddle multiplication, then n2-point sub-transforms, through a
// second buffer.
struct Big {
  // Where point p of sub-line l lives: base + (l / l1) * sl + (l % l1) * si
  // + p * sp.
  struct Map {
    uint32_t base = 0;
    uint32_t sl = 0;
    uint32_t si = 0;
    uint32_t sp = 0;
  };
  // The factor index of the twiddle applied after step 0.
  enum class Tw : uint8_t { none = 0, lo = 1, hi = 2 };

  Tables tables;           // owns the twiddle tables
  gpu::gpu::Buf tw[2][2];  // sub-transform twiddles [step][direction]
  gpu::gpu::Buf twb[2];    // N-entry twiddles [direction]
  uint32_t n1 = 0;
  uint32_t n2 = 0;
  uint32_t pipe[2][2] = {{0, 0}, {0, 0}};
  uint32_t lpw[2] = {0, 0};

  // force limits both factors to 64 (the forced four-step of the test and
  // benchmark entry points); of the tuning values only the radix balancing
  // applies. FftTooLong for N < 4 or no usable split.
  static Result<Big> init(gpu::gpu::Gpu& g, uint32_t N, bool force = false, const Tuning& t = Tuning::current());

  void pass(gpu::gpu::Gpu& g, uint32_t s, bool inverse, const gpu::gpu::Buf& src, const gpu::gpu::Buf& dst,
            uint32_t n_lines, uint32_t l1, Tw tw, Map i, Map o) const;
  // count lines of length N back to back in a, through b; result in a.
  void rows(gpu::gpu::Gpu& g, bool inverse, const gpu::gpu::Buf& a, const gpu::gpu::Buf& b, uint32_t count) const;
  // The N columns of the N x N plane at element base of a, through b.
  void cols(gpu::gpu::Gpu& g, bool inverse, const gpu::gpu::Buf& a, const gpu::gpu::Buf& b, uint32_t base) const;
  void deinit(gpu::gpu::Gpu& g);
};

// In-place 2-D FFTs of batches of N x N planes for any smooth N whose line, or
// whose four-step factors, fit workgroup storage: the batch plan where lines
// fit, a four-step plan for the columns above 2048 and for everything when
// lines do not fit. The four-step passes go through the front-end's
// fft_scratch buffer.
struct LineFft {
  std::optional<BatchFft> batch;
  std::optional<Big> big;
  uint32_t N = 0;

  // force_four_step skips the batch plan and limits both four-step factors to
  // 64 (the test and benchmark entry points use it).
  static Result<LineFft> init(gpu::gpu::Gpu& g, uint32_t N, bool force_four_step = false,
                              const Tuning& t = Tuning::current());
  // Records the 2-D FFT of n_planes consecutive planes in data.
  void planes(gpu::gpu::Gpu& g, const gpu::gpu::Buf& data, bool inverse, uint32_t n_planes) const;
  void deinit(gpu::gpu::Gpu& g);
};

// ---- Plan cache ------------------------------------------------------------------------

// Every FFT plan of one engine, built on first use and kept until the
// engine is destroyed: the score maps, the sweep, the overlay's NCC map,
// POS-GIFT and the test and benchmark entry points all take theirs from
// here. A plan is found again by everything its kernels and tables depend
// on: the plane size (batch plans) or side and four-step forcing
// (square-plane plans), and the tuning values it was built under, so that
// a plan built before tvk_fft_tune or tvk_fft_tune_wg is not used after
// it. Neither the direction nor the number of planes is part of a key: a
// batch plan's kernels serve both directions and a four-step plan holds
// the kernels of both, and the plane count only sizes the dispatches.
class PlanCache {
 public:
  // The batch plan of nx x ny planes under the current tuning values.
  Result<const BatchFft*> batch(gpu::gpu::Gpu& g, uint32_t nx, uint32_t ny);
  // The square-plane plan of N x N planes under the current tuning values.
  Result<const LineFft*> line(gpu::gpu::Gpu& g, uint32_t N, bool force_four_step = false);
  // Releases every plan's tables.
  void deinit(gpu::gpu::Gpu& g);

 private:
  struct BatchKey {
    uint32_t nx, ny;
    Tuning tuning;
    auto operator<=>(const BatchKey&) const = default;
  };
  struct LineKey {
    uint32_t N;
    bool force;
    Tuning tuning;
    auto operator<=>(const LineKey&) const = default;
  };
  std::map<BatchKey, BatchFft> batches_;
  std::map<LineKey, LineFft> lines_;
};

// ---- Test and benchmark entry points ----------------------------------------------

// The bytes of `planes` n x n complex planes; OutOfMemory when they do not fit
// one buffer binding of the device (the transform would otherwise run on a
// buffer the device refused and hand back garbage).
Result<uint64_t> planeBytes(const gpu::gpu::Gpu& g, uint32_t n, uint32_t planes);

// Transforms `planes` n x n planes of the caller's memory in place and waits
// (four_step forces four-step plans). A null data pointer is refused with
// BufferTooSmall unless there is nothing to transform.
Status transform(gpu::gpu::Gpu& g, PlanCache& plans, float* data, uint32_t n, uint32_t planes, bool inverse,
                 bool four_step);

// One warm-up and `iters` timed forward+inverse pairs of a zeroed buffer of
// `planes` n x n planes along the path of `mode` (see tvk_bench_fft2); the
// wall time of the timed pairs in milliseconds.
Result<double> bench(gpu::gpu::Gpu& g, PlanCache& plans, uint32_t n, uint32_t planes, uint32_t iters,
                     uint32_t mode);

}  // namespace fft
