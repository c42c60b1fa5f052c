// FFT plans on the GPU front-end: twiddle tables, batch plans, four-step
// plans and square-plane plans.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "fft/fft.h"

namespace fft {

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// ---- Twiddles ------------------------------------------------------------------------

Result<gpu::gpu::Buf> twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse) {
  std::vector<float> table;
  try {
    table.resize(2 * size_t{N});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const double s = inverse ? kTwoPi : -kTwoPi;
  for (uint32_t t = 0; t < N; ++t) {
    const double a = (static_cast<double>(t) * s) / static_cast<double>(N);
    double sn, cs;
    sincos(a, &sn, &cs);
    table[2 * size_t{t}] = static_cast<float>(cs);
    table[2 * size_t{t} + 1] = static_cast<float>(sn);
  }
  gpu::gpu::Buf b = g.storage(8 * uint64_t{N});
  g.writeSlice(b.id, table.data(), table.size());
  return b;
}

Result<gpu::gpu::Buf> Tables::twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse) {
  if (n_ == kMax) return Error::OutOfMemory;
  auto t = fft::twiddles(g, N, inverse);
  if (t) bufs_[n_++] = *t;
  return t;
}

void Tables::release(gpu::gpu::Gpu& g) {
  for (uint32_t i = 0; i < n_; ++i) g.release(bufs_[i]);
  n_ = 0;
}

// ---- Batch plan ------------------------------------------------------------------------

std::atomic<uint32_t> BatchFft::tune[2] = {0, 0};
std::atomic<uint32_t> BatchFft::tune_wg[2] = {0, 0};

namespace {

// "<prefix><v0>/<v1>/.../<tail>" in a fixed buffer; NoSpaceLeft when it does
// not fit.
template <size_t Cap>
Result<std::string_view> formatName(char (&buf)[Cap], const char* prefix, std::initializer_list<uint32_t> values,
                                    std::initializer_list<const char*> tail) {
  size_t len = 0;
  auto add = [&](std::string_view piece) {
    if (len + piece.size() > Cap) return false;
    std::memcpy(buf + len, piece.data(), piece.size());
    len += piece.size();
    return true;
  };
  bool ok = add(prefix);
  bool first = true;
  for (uint32_t v : values) {
    char num[16];
    auto r = std::to_chars(num, num + sizeof(num), v);
    ok = ok && (first || add("/")) && add(std::string_view(num, static_cast<size_t>(r.ptr - num)));
    first = false;
  }
  for (const char* t : tail) ok = ok && add("/") && add(t);
  if (!ok) return Error::NoSpaceLeft;
  return std::string_view(buf, len);
}

}  // namespace

AxisLayout batchLayout(uint32_t L, uint32_t M, uint32_t axis, uint32_t S, uint32_t cap_tune, uint32_t wg_tune,
                       uint32_t min_radix) {
  // Lines per workgroup: a power of two dividing the lines of a plane, so
  // that no workgroup straddles two planes.
  const uint32_t cap = cap_tune != 0 ? cap_tune : (axis == 0 ? 1 : 4);
  uint32_t lpw = 1;
  while (lpw < cap && 16 * uint64_t{L} * lpw <= S && M % (2 * uint64_t{lpw}) == 0) lpw *= 2;
  uint32_t wg;
  if (wg_tune != 0)
    // A forced size is raised where it would give a thread more than one
    // butterfly of a stage: every further butterfly is another unrolled copy
    // of the stage code, and a tiny size would make kernels of megabytes.
    wg = static_cast<uint32_t>(std::max<uint64_t>(wg_tune, uint64_t{lpw} * L / min_radix));
  else if (axis == 0 && L <= 512)
    wg = std::min(pickWg(L), 128u);
  else if (axis == 1 && L == 1024)
    wg = 128;
  else
    wg = pickWg(L);
  return {lpw, wg};
}

Result<BatchFft> BatchFft::initRect(gpu::gpu::Gpu& g, uint32_t nx, uint32_t ny) {
  const uint64_t S = g.limits().max_workgroup_storage;
  if (8 * uint64_t{nx} > S || 8 * uint64_t{ny} > S) return Error::FftTooLong;
  // One snapshot of the tuning values, so that the name and the text of a
  // kernel agree even when another thread changes them meanwhile.
  const uint32_t cap_tune[2] = {tune[0].load(), tune[1].load()};
  const uint32_t wg_tune[2] = {tune_wg[0].load(), tune_wg[1].load()};
  const bool balance = balanced.load();

  BatchFft plan;
  plan.nx = nx;
  plan.ny = ny;
  auto fail = [&](Error e) -> Result<BatchFft> {
    plan.deinit(g);
    return e;
  };
  for (uint32_t ax = 0; ax < 2; ++ax) {
    const uint32_t L = ax == 0 ? nx : ny;
    const uint32_t M = ax == 0 ? ny : nx;
    Radices radices;
    if (Status st = factorize(L, &radices, balance); !st) return fail(st.error());
    const auto [lpw, wg] = batchLayout(L, M, ax, static_cast<uint32_t>(S), cap_tune[ax], wg_tune[ax], radices.smallest());
    plan.lpw[ax] = lpw;
    for (uint32_t dir = 0; dir < 2; ++dir) {
      auto text = batchShader(nx, ny, ax, radices, lpw, wg, dir == 1);
      if (!text) return fail(text.error());
      char buf[80];
      auto name = formatName(buf, "bfft2/", {L, M, ax, lpw, wg}, {dir == 0 ? "f" : "i", balance ? "b" : "g"});
      if (!name) return fail(name.error());
      auto pipe = g.pipeline(*name, *text, "main");
      if (!pipe) return fail(pipe.error());
      plan.pipe[ax][dir] = *pipe;
    }
    for (uint32_t dir = 0; dir < 2; ++dir) {
      auto t = plan.tables.twiddles(g, L, dir == 1);
      if (!t) return fail(t.error());
      plan.tw[ax][dir] = *t;
    }
  }
  return plan;
}

void BatchFft::axis(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes,
                    uint32_t ax) const {
  const uint32_t n_lines = n_planes * (ax == 0 ? ny : nx);
  const uint32_t groups = n_lines / lpw[ax];
  uint32_t gx = 1, gy = 1;
  if (groups > 0) {
    gx = std::min<uint32_t>(groups, 32768);
    gy = (groups + gx - 1) / gx;
  }
  const uint32_t u[4] = {n_lines, gx, ax, 0};
  const gpu::api::Bind ub = g.uniform(2, u, sizeof(u));
  const uint32_t d = inverse ? 1 : 0;
  g.dispatch(pipe[ax][d], gx, gy, 1, {buf.at(0), tw[ax][d].at(1), ub});
}

void BatchFft::run(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes) const {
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
  for (uint64_t c = 2; c * c <= N; ++c) {
    if (N % c != 0) continue;
    const uint64_t other = N / c;
    if (!fitsOne(S, static_cast<uint32_t>(c)) || !fitsOne(S, static_cast<uint32_t>(other))) continue;
    if (force && (c > 64 || other > 64)) continue;
    if (d == 0 || c * N < 262144) d = static_cast<uint32_t>(c);
  }
  return d;
}

Result<Big> Big::init(gpu::gpu::Gpu& g, uint32_t N, bool force) {
  const uint32_t S = g.limits().max_workgroup_storage;
  // Too short a line has no split at all; otherwise a length with a prime
  // factor above 13 is refused as such, whatever the split would be.
  if (N < 4) return Error::FftTooLong;
  TVK_TRY(factorize(N, nullptr));
  const uint32_t d = fourStepSplit(N, S, force);
  if (d == 0) return Error::FftTooLong;

  const bool balance = balanced.load();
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
    for (uint32_t p = 2; p <= 64; p *= 2)
      if (16 * uint64_t{p} * len <= S) lpw = p;
    plan.lpw[step] = lpw;
    const uint32_t wg = pickWg(lpw * len);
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
  pass(g, 0, inverse, a, b, n2 * count, n2, Tw::lo, {0, N, 1, n2}, {0, N, 1, n2});
  pass(g, 1, inverse, b, a, n1 * count, n1, Tw::none, {0, N, n2, 1}, {0, N, 1, n1});
}

void Big::cols(gpu::gpu::Gpu& g, bool inverse, const gpu::gpu::Buf& a, const gpu::gpu::Buf& b,
               uint32_t base) const {
  const uint32_t N = n1 * n2;
  pass(g, 0, inverse, a, b, n2 * N, N, Tw::hi, {base, N, 1, n2 * N}, {base, N, 1, n2 * N});
  pass(g, 1, inverse, b, a, n1 * N, N, Tw::none, {base, n2 * N, 1, N}, {base, N, 1, n1 * N});
}

void Big::deinit(gpu::gpu::Gpu& g) { tables.release(g); }

// ---- Square-plane plan ------------------------------------------------------------------------

Result<LineFft> LineFft::init(gpu::gpu::Gpu& g, uint32_t N, bool force_four_step) {
  LineFft plan;
  plan.N = N;
  if (!force_four_step) {
    auto b = BatchFft::init(g, N);
    if (b)
      plan.batch = *b;
    else if (b.error() != Error::FftTooLong)
      return b.error();
  }
  if (!plan.batch || N >= 2049) {
    auto big = Big::init(g, N, force_four_step);
    if (!big) {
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
    big->rows(g, inverse, data, g.fft_scratch, N * n_planes);
  }
  if (big) {
    g.ensure(g.fft_scratch, plane * n_planes);
    for (uint32_t p = 0; p < n_planes; ++p) big->cols(g, inverse, data, g.fft_scratch, p * N * N);
  } else if (batch) {
    batch->axis(g, data, inverse, n_planes, 1);
  }
}

void LineFft::deinit(gpu::gpu::Gpu& g) {
  if (batch) batch->deinit(g);
  if (big) big->deinit(g);
  batch.reset();
  big.reset();
  N = 0;
}

}  // namespace fft
