// FFT plans on the GPU front-end: twiddle tables, batch plans, four-step
// plans and square-plane plans.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fft/fft.h"

namespace fft {

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// ---- Twiddles ------------------------------------------------------------------------

Result<gpu::gpu::Buf> twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse) {
  // The table holds N interleaved (cos, sin) pairs as floats, so 2N floats or 8N bytes, which is
  // the size of the storage buffer made below.
  std::vector<float> table;
  try {
    // The size is widened to size_t before doubling so a large N cannot wrap. A failed allocation
    // becomes Error::OutOfMemory instead of an exception.
    table.resize(2 * size_t{N});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The sign of the angle picks the direction: forward tables turn by -2π/N per entry, inverse
  // tables by +2π/N.
  const double s = inverse ? kTwoPi : -kTwoPi;
  for (uint32_t t = 0; t < N; ++t) {
    // The angle is built in double and only the results are narrowed to float. For example, with
    // N=4 forward, t=1 gives a=-π/2, so entry 1 is about (0, -1).
    const double a = (static_cast<double>(t) * s) / static_cast<double>(N);
    double sn, cs;
    sincos(a, &sn, &cs);
    table[2 * size_t{t}] = static_cast<float>(cs);
    table[2 * size_t{t} + 1] = static_cast<float>(sn);
  }
  // Eight bytes per entry, which is two 4-byte floats. The 64-bit product cannot overflow for any
  // 32-bit N.
  gpu::gpu::Buf b = g.storage(8 * uint64_t{N});
  g.writeSlice(b.id, table.data(), table.size());
  return b;
}

// Each buffer made here is recorded so release() can free them all at once. When all kMax slots
// are used, it returns OutOfMemory before creating any buffer.
Result<gpu::gpu::Buf> Tables::twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse) {
  if (n_ == kMax) return Error::OutOfMemory;
  auto t = fft::twiddles(g, N, inverse);
  // Only buffers that were actually created are recorded. A failed call leaves the count
  // unchanged.
  if (t) bufs_[n_++] = *t;
  return t;
}

// Handles copied elsewhere (such as tw[1] = tw[0]) were recorded only once, so each buffer is
// freed once. Resetting n_ lets the Tables be filled again.
void Tables::release(gpu::gpu::Gpu& g) {
  for (uint32_t i = 0; i < n_; ++i) g.release(bufs_[i]);
  n_ = 0;
}

// ---- Batch plan ------------------------------------------------------------------------

std::atomic<uint32_t> BatchFft::tune[2] = {0, 0};
// Per-axis overrides read through Tuning::current(). Zero means automatic, because batchLayout
// ignores cap_tune and wg_tune when they are 0.
std::atomic<uint32_t> BatchFft::tune_wg[2] = {0, 0};

// Each atomic is loaded on its own, so a concurrent change can be seen for some fields and not
// others.
Tuning Tuning::current() {
  return {{BatchFft::tune[0].load(), BatchFft::tune[1].load()},
          {BatchFft::tune_wg[0].load(), BatchFft::tune_wg[1].load()},
          fft::balanced.load()};
}

namespace {

// "<prefix><v0>/<v1>/.../<tail>" in a fixed buffer; NoSpaceLeft when it does
// not fit.
template <size_t Cap>
Result<std::string_view> formatName(char (&buf)[Cap], const char* prefix, std::initializer_list<uint32_t> values,
                                    std::initializer_list<const char*> tail) {
  size_t len = 0;
  // add() refuses any chunk that would pass Cap. Since ok is chained with &&, nothing is written
  // after the first refusal. For example, "bfft2/" with {64,32,8,128} and {"b"} gives
  // "bfft2/64/32/8/128/b". The result is not NUL-terminated; the view carries its length.
  auto add = [&](std::string_view chunk) {
    if (len + chunk.size() > Cap) return false;
    std::memcpy(buf + len, chunk.data(), chunk.size());
    len += chunk.size();
    return true;
  };
  bool ok = add(prefix);
  bool first = true;
  for (uint32_t v : values) {
    char num[16];
    // Sixteen characters hold any uint32_t, which has at most 10 digits.
    auto r = std::to_chars(num, num + sizeof(num), v);
    ok = ok && (first || add("/")) && add(std::string_view(num, static_cast<size_t>(r.ptr - num)));
    first = false;
  }
  for (const char* t : tail) ok = ok && add("/") && add(t);
  if (!ok) return Error::NoSpaceLeft;
  return std::string_view(buf, len);
}

}  // namespace

namespace {

constexpr uint64_t kThreads = 256;         // threads a workgroup is filled to
constexpr uint64_t kMaxThreads = 1024;     // threads one line may ask for
constexpr uint64_t kGroupStorage = 16384;  // workgroup storage every device has

}  // namespace

// Returns lines per workgroup and workgroup size. Example: L=256, radices {16,16}, M=256, S=32768.
// per_line is 16, storage allows 16384/(8·256)=8 lines, so most=8. Without tuning,
// lpw=clamp(256/16,1,8)=8 and wg=8·16=128.
AxisLayout batchLayout(uint32_t L, uint32_t M, const Radices& radices, uint32_t S, uint32_t cap_tune,
                       uint32_t wg_tune) {
  // Butterflies of one line in its busiest stage.
  const uint64_t per_line = std::max<uint64_t>(1, L / radices.smallest());
  const uint64_t line_threads = std::min(per_line, kMaxThreads);
  // Lines of a single stage go from registers to registers and take no
  // workgroup storage.
  uint64_t most = radices.size() <= 1
                      ? UINT32_MAX
                      : std::max<uint64_t>(1, std::min<uint64_t>(S, kGroupStorage) / (8 * uint64_t{std::max(L, 1u)}));
  // More lines per group than M would leave threads idle. max(M,1) keeps the limit at least 1.
  most = std::min<uint64_t>(most, std::max(M, 1u));
  if (cap_tune != 0) most = std::min<uint64_t>(most, cap_tune);
  uint64_t lpw, wg;
  if (wg_tune != 0) {
    // A tuned workgroup size is raised to at least one line's threads. lpw is then how many whole
    // lines fill it, within most.
    wg = std::max<uint64_t>(wg_tune, line_threads);
    lpw = std::clamp<uint64_t>(wg / per_line, 1, most);
  } else {
    lpw = std::clamp<uint64_t>(kThreads / per_line, 1, most);
    wg = std::min(lpw * per_line, kMaxThreads);
  }
  return {static_cast<uint32_t>(lpw), static_cast<uint32_t>(std::min<uint64_t>(wg, UINT32_MAX))};
}

Result<BatchFft> BatchFft::initRect(gpu::gpu::Gpu& g, uint32_t nx, uint32_t ny, const Tuning& t) {
  const uint64_t S = g.limits().max_workgroup_storage;
  // Every complex point takes 8 bytes of workgroup storage, so a whole line must fit in S.
  if (8 * uint64_t{nx} > S || 8 * uint64_t{ny} > S) return Error::FftTooLong;
  const bool balance = t.balanced;

  BatchFft plan;
  plan.nx = nx;
  plan.ny = ny;
  // fail() releases the twiddle tables made so far, so a partly built plan does not leak buffers.
  auto fail = [&](Error e) -> Result<BatchFft> {
    plan.deinit(g);
    return e;
  };
  std::string first_name;
  for (uint32_t ax = 0; ax < 2; ++ax) {
    const uint32_t L = ax == 0 ? nx : ny;
    const uint32_t M = ax == 0 ? ny : nx;
    // Only the columns may be split. A nonzero split hands the whole column axis to buildSplit and
    // skips the single-pass setup.
    if (ax == 1 && (plan.split = columnSplit(L, M)) != 0) {
      if (Status st = plan.buildSplit(g, t.cap[1], t.wg[1], balance); !st) return fail(st.error());
      continue;
    }
    Radices radices;
    if (Status st = stagePlan(L, &radices, balance); !st) return fail(st.error());
    const auto [lpw, wg] = batchLayout(L, M, radices, static_cast<uint32_t>(S), t.cap[ax], t.wg[ax]);
    plan.lpw[ax] = lpw;
    // The name holds everything the text depends on; the rows and columns of
    // a square plane get the same name and so share one kernel.
    char buf[80];
    auto name = formatName(buf, "bfft2/", {L, M, lpw, wg}, {balance ? "b" : "g"});
    if (!name) return fail(name.error());
    // Equal names mean equal kernel text, so the columns reuse the row pipeline.
    if (ax == 1 && *name == first_name) {
      plan.pipe[1] = plan.pipe[0];
    } else {
      auto text = batchShader(L, M, radices, lpw, wg);
      if (!text) return fail(text.error());
      auto pipe = g.pipeline(*name, *text, "main");
      if (!pipe) return fail(pipe.error());
      plan.pipe[ax] = *pipe;
      first_name = *name;
    }
    // A square plane shares the row twiddles. Only tw[0] is recorded in tables, so it is released
    // once.
    if (ax == 1 && ny == nx) {
      plan.tw[1] = plan.tw[0];
    } else {
      auto t = plan.tables.twiddles(g, L, false);
      if (!t) return fail(t.error());
      plan.tw[ax] = *t;
    }
  }
  return plan;
}

// Returns the largest divisor c with c·c ≤ L. For L=360 this is 18, since 19² > 360. It returns 0
// when L is below kSplitColumns, when M < 2, or when L is prime.
uint32_t columnSplit(uint32_t L, uint32_t M) {
  if (L < kSplitColumns || M < 2) return 0;
  uint32_t d = 0;
  for (uint32_t c = 2; uint64_t{c} * c <= L; ++c)
    if (L % c == 0) d = c;
  return d;
}

Status BatchFft::buildSplit(gpu::gpu::Gpu& g, uint32_t cap_tune, uint32_t wg_tune, bool balance) {
  // Pass 0 transforms sublines of length n1 and pass 1 transforms sublines of length n2. axis()
  // launches n2 and n1 groups of them per column block respectively.
  const uint32_t L = ny, M = nx, n2 = split, n1 = L / n2;
  const uint32_t S = g.limits().max_workgroup_storage;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    const uint32_t n = pass == 0 ? n1 : n2;
    Radices radices;
    TVK_TRY(stagePlan(n, &radices, balance));
    const auto [lpw, wg] = batchLayout(n, M, radices, S, cap_tune, wg_tune);
    split_lpw[pass] = lpw;
    char buf[80];
    auto name = formatName(buf, "bfft2/cols/", {L, M, n2, pass, lpw, wg}, {balance ? "b" : "g"});
    if (!name) return name.error();
    auto text = splitShader(L, M, n2, pass, radices, lpw, wg);
    if (!text) return text.error();
    auto pipe = g.pipeline(*name, *text, "main");
    if (!pipe) return pipe.error();
    split_pipe[pass] = *pipe;
  }
  // Tables of length n1, n2 and the full column length L. split_tw[2] is bound at slot 4 of pass
  // 0.
  const uint32_t lens[3] = {n1, n2, L};
  for (uint32_t i = 0; i < 3; ++i) {
    auto t = tables.twiddles(g, lens[i], false);
    if (!t) return t.error();
    split_tw[i] = *t;
  }
  // Nothing is released here on failure; initRect's fail() does that.
  return {};
}

namespace {

// The uniform block of a batch pass: planes, grid width, line and point
// strides, whether neighbouring threads take neighbouring lines (columns),
// the direction as the sign of the imaginary parts, and the scale.
struct PassU {
  uint32_t n_planes, grid_x, ls, ps, lfast;
  float dir, scale, sdir;
};

PassU passU(uint32_t n_planes, uint32_t grid_x, uint32_t ls, uint32_t ps, uint32_t lfast, bool inverse,
            uint32_t L) {
  // With an inverse transform of L=512: dir=-1, scale=1/512, sdir=-1/512. A forward transform
  // leaves scale at 1.
  const float dir = inverse ? -1.0f : 1.0f;
  const auto scale = static_cast<float>(inverse ? 1.0 / static_cast<double>(L) : 1.0);
  return {n_planes, grid_x, ls, ps, lfast, dir, scale, dir * scale};
}

// The grid of n_planes * per_plane workgroups.
std::pair<uint32_t, uint32_t> passGrid(uint64_t per_plane, uint32_t n_planes) {
  // The workgroup count is clamped to 32 bits before flat() spreads it over a two-dimensional
  // grid.
  return gpu::gpu::Gpu::flat(static_cast<uint32_t>(std::min<uint64_t>(per_plane * n_planes, UINT32_MAX)));
}

}  // namespace

void BatchFft::axis(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes,
                    uint32_t ax) const {
  const uint32_t L = ax == 0 ? nx : ny;
  const uint32_t M = ax == 0 ? ny : nx;
  if (ax == 1 && split != 0) {
    // Scratch holds every plane, and at least one. Pass 0 reads buf and writes scratch, then pass
    // 1 reads scratch back into buf, so the two passes must run in this order.
    g.ensure(g.fft_scratch, uint64_t{nx} * ny * 8 * std::max(n_planes, 1u));
    const uint32_t subs[2] = {split, ny / split};
    for (uint32_t pass = 0; pass < 2; ++pass) {
      // Ceiling division: M=100 columns with 8 per group gives 13 blocks.
      const uint64_t blocks = (uint64_t{M} + split_lpw[pass] - 1) / split_lpw[pass];
      const auto [gx, gy] = passGrid(blocks * subs[pass], n_planes);
      const PassU u = passU(n_planes, gx, 1, nx, 1, inverse, L);
      const gpu::api::Bind ub = g.uniform(2, &u, sizeof(u));
      if (pass == 0)
        g.dispatch(split_pipe[0], gx, gy, 1,
                   {buf.at(0), split_tw[0].at(1), ub, g.fft_scratch.at(3), split_tw[2].at(4)});
      else
        g.dispatch(split_pipe[1], gx, gy, 1, {g.fft_scratch.at(0), split_tw[1].at(1), ub, buf.at(3)});
    }
    return;
  }
  const auto [gx, gy] = passGrid((uint64_t{M} + lpw[ax] - 1) / lpw[ax], n_planes);
  // Rows step nx between lines and 1 between points. Columns step 1 between lines and nx between
  // points, with lfast set so neighbouring threads take neighbouring columns.
  const PassU u = passU(n_planes, gx, ax == 0 ? nx : 1, ax == 0 ? 1 : nx, ax == 0 ? 0u : 1u, inverse, L);
  const gpu::api::Bind ub = g.uniform(2, &u, sizeof(u));
  g.dispatch(pipe[ax], gx, gy, 1, {buf.at(0), tw[ax].at(1), ub});
}

void BatchFft::run(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes) const {
  // The rows are transformed in place before the columns, which together give the two-dimensional
  // transform.
  axis(g, buf, inverse, n_planes, 0);
  axis(g, buf, inverse, n_planes, 1);
}

void BatchFft::deinit(gpu::gpu::Gpu& g) { tables.release(g); }

// ---- Four-step plan ------------------------------------------------------------------------

uint32_t fourStepSplit(uint32_t N, uint32_t S, bool force) {
  if (N < 4) return 0;
  // The largest divisor d <= sqrt(N) whose two lengths fit with d*N below
  // 2^18, else the smallest that fits.
  uint32_t d = 0;
  // Example: N=4096, S=32768, so fitsOne allows lengths up to 2048. c=2 is taken first; each later
  // divisor replaces it while c·4096 < 262144, which ends at 32. That gives n2=32 and n1=128.
  for (uint64_t c = 2; c * c <= N; ++c) {
    if (N % c != 0) continue;
    const uint64_t other = N / c;
    if (!fitsOne(S, static_cast<uint32_t>(c)) || !fitsOne(S, static_cast<uint32_t>(other))) continue;
    // With force set, both lengths must be at most 64.
    if (force && (c > 64 || other > 64)) continue;
    if (d == 0 || c * N < 262144) d = static_cast<uint32_t>(c);
  }
  return d;
}

Result<Big> Big::init(gpu::gpu::Gpu& g, uint32_t N, bool force, const Tuning& t) {
  const uint32_t S = g.limits().max_workgroup_storage;
  // Too short a line has no split at all; otherwise a length with a prime
  // factor above 13 is refused as such, whatever the split would be.
  if (N < 4) return Error::FftTooLong;
  // A length with a prime factor above 13 fails here with its own error, before any split is
  // sought.
  TVK_TRY(factorize(N, nullptr));
  const uint32_t d = fourStepSplit(N, S, force);
  if (d == 0) return Error::FftTooLong;

  const bool balance = t.balanced;
  Big plan;
  plan.n1 = N / d;
  plan.n2 = d;
  auto fail = [&](Error e) -> Result<Big> {
    plan.deinit(g);
    return e;
  };
  for (uint32_t step = 0; step < 2; ++step) {
    const uint32_t len = step == 0 ? plan.n1 : plan.n2;
    Radices radices;
    if (Status st = factorize(len, &radices, balance); !st) return fail(st.error());
    uint32_t lpw = 1;
    // lpw is the largest power of two up to 64 with 16·p·len ≤ S. For len=128 and S=32768 that is
    // 16. It stays 1 when not even two lines fit.
    for (uint32_t p = 2; p <= 64; p *= 2)
      if (16 * uint64_t{p} * len <= S) lpw = p;
    plan.lpw[step] = lpw;
    const uint32_t wg = pickWg(lpw * len);
    // Each direction gets its own kernel and twiddle table. The inverse tables turn by +2π/len.
    for (uint32_t dir = 0; dir < 2; ++dir) {
      auto text = strideShader(len, radices, wg, dir == 1, N, lpw);
      if (!text) return fail(text.error());
      // The balancing flag is part of the name: it changes the radix list and
      // so the text.
      char buf[48];
      auto name = formatName(buf, "fft4/", {N, len, lpw}, {dir == 0 ? "f" : "i", balance ? "b" : "g"});
      if (!name) return fail(name.error());
      auto pipe = g.pipeline(*name, *text, "main");
      if (!pipe) return fail(pipe.error());
      plan.pipe[step][dir] = *pipe;
      auto t = plan.tables.twiddles(g, len, dir == 1);
      if (!t) return fail(t.error());
      plan.tw[step][dir] = *t;
    }
  }
  // Full-length tables per direction, bound at slot 4 of every pass. The flag in the uniform block
  // decides whether the kernel applies them.
  for (uint32_t dir = 0; dir < 2; ++dir) {
    auto t = plan.tables.twiddles(g, N, dir == 1);
    if (!t) return fail(t.error());
    plan.twb[dir] = *t;
  }
  return plan;
}

void Big::pass(gpu::gpu::Gpu& g, uint32_t s, bool inverse, const gpu::gpu::Buf& src, const gpu::gpu::Buf& dst,
               uint32_t n_lines, uint32_t l1, Tw sel, Map i, Map o) const {
  const uint32_t groups = static_cast<uint32_t>((uint64_t{n_lines} + lpw[s] - 1) / lpw[s]);
  auto [x, y] = gpu::gpu::Gpu::flat(groups);
  // Sixteen words: counts, the grid width, l1, a flag for any twiddle, the two Maps, a flag for
  // Tw::hi, flags for i.si and o.si equal to 1, and a zero pad.
  const uint32_t u[16] = {n_lines, x, l1, sel != Tw::none ? 1u : 0u, i.base, i.sl, i.si, i.sp,
                          o.base,  o.sl, o.si, o.sp, sel == Tw::hi ? 1u : 0u, i.si == 1 ? 1u : 0u,
                          o.si == 1 ? 1u : 0u, 0};
  const gpu::api::Bind ub = g.uniform(2, u, sizeof(u));
  const uint32_t d = inverse ? 1 : 0;
  g.dispatch(pipe[s][d], x, y, 1, {src.at(0), tw[s][d].at(1), ub, dst.at(3), twb[d].at(4)});
}

void Big::rows(gpu::gpu::Gpu& g, bool inverse, const gpu::gpu::Buf& a, const gpu::gpu::Buf& b,
               uint32_t count) const {
  const uint32_t N = n1 * n2;
  // Step 0 reads a and writes b, then step 1 reads b and writes back into a. The result ends in a,
  // and b is only scratch.
  pass(g, 0, inverse, a, b, n2 * count, n2, Tw::lo, {0, N, 1, n2}, {0, N, 1, n2});
  pass(g, 1, inverse, b, a, n1 * count, n1, Tw::none, {0, N, n2, 1}, {0, N, 1, n1});
}

void Big::cols(gpu::gpu::Gpu& g, bool inverse, const gpu::gpu::Buf& a, const gpu::gpu::Buf& b,
               uint32_t base) const {
  const uint32_t N = n1 * n2;
  // base offsets both passes into one N×N plane, and the twiddle selection Tw::hi differs from
  // rows' Tw::lo.
  pass(g, 0, inverse, a, b, n2 * N, N, Tw::hi, {base, N, 1, n2 * N}, {base, N, 1, n2 * N});
  pass(g, 1, inverse, b, a, n1 * N, N, Tw::none, {base, n2 * N, 1, N}, {base, N, 1, n1 * N});
}

void Big::deinit(gpu::gpu::Gpu& g) { tables.release(g); }

// ---- Square-plane plan ------------------------------------------------------------------------

Result<LineFft> LineFft::init(gpu::gpu::Gpu& g, uint32_t N, bool force_four_step, const Tuning& t) {
  LineFft plan;
  plan.N = N;
  if (!force_four_step) {
    // FftTooLong from the batch plan is not fatal; it falls through to the four-step plan. Any
    // other error is returned.
    auto b = BatchFft::init(g, N, t);
    if (b)
      plan.batch = *b;
    else if (b.error() != Error::FftTooLong)
      return b.error();
  }
  // The four-step plan is also built for N ≥ 2049 even when batch succeeded. planes() then does
  // rows with batch and columns with big.
  if (!plan.batch || N >= 2049) {
    auto big = Big::init(g, N, force_four_step, t);
    if (!big) {
      // Releases the batch tables already made before the error is returned.
      plan.deinit(g);
      return big.error();
    }
    plan.big = *big;
  }
  return plan;
}

void LineFft::planes(gpu::gpu::Gpu& g, const gpu::gpu::Buf& data, bool inverse, uint32_t n_planes) const {
  const uint64_t plane = uint64_t{N} * N * 8;
  if (batch) {
    batch->axis(g, data, inverse, n_planes, 0);
  } else if (big) {
    g.ensure(g.fft_scratch, plane * n_planes);
    // Rows of every plane in one call: N·n_planes lines, with scratch sized for all planes.
    big->rows(g, inverse, data, g.fft_scratch, N * n_planes);
  }
  if (big) {
    g.ensure(g.fft_scratch, plane * n_planes);
    // One call per plane, offset by p·N·N points, reusing the same scratch.
    for (uint32_t p = 0; p < n_planes; ++p) big->cols(g, inverse, data, g.fft_scratch, p * N * N);
  } else if (batch) {
    batch->axis(g, data, inverse, n_planes, 1);
  }
}

void LineFft::deinit(gpu::gpu::Gpu& g) {
  if (batch) batch->deinit(g);
  if (big) big->deinit(g);
  // Resetting both plans and N leaves the object with no plan.
  batch.reset();
  big.reset();
  N = 0;
}

}  // namespace fft
