// FFT lengths: the smooth test, the size pickers, radix plans, the workgroup
// rules and the size plans of zero-padded correlations. Pure integer and f64
// arithmetic without allocation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "fft/fft.h"
#include "lie.h"

namespace fft {

std::atomic<bool> balanced{true};

// ---- Lengths --------------------------------------------------------------------

bool smooth(uint32_t n) {
  if (n == 0) return false;
  for (uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u})
    while (n % p == 0) n /= p;
  return n == 1;
}

uint32_t planSize(uint32_t n, uint32_t m) {
  const uint64_t step = m == 0 ? 1 : m;
  // A multiple of a length with a larger prime factor is never smooth.
  if (!smooth(static_cast<uint32_t>(step))) return 0;
  constexpr uint64_t kMaxLen = std::numeric_limits<uint32_t>::max();
  uint64_t v = std::max<uint32_t>(n, 1);
  v = (v + step - 1) / step * step;
  // 64-bit steps: the walk ends at the top of the 32-bit range instead of
  // wrapping around to 0.
  for (; v <= kMaxLen; v += step)
    if (smooth(static_cast<uint32_t>(v))) return static_cast<uint32_t>(v);
  return 0;
}

uint32_t largestSmooth(uint32_t c) {
  for (uint32_t n = std::max<uint32_t>(c, 32); n >= 32; --n)
    if (factorize(n, nullptr)) return n;
  return 32;
}

uint32_t maxFftN(uint32_t s) { return largestSmooth(std::min<uint32_t>(std::max<uint32_t>(s / 16, 32), 2048)); }


// ---- Radix plan -------------------------------------------------------------------

Status factorize(uint32_t N, Radices* out) { return factorize(N, out, balanced.load(std::memory_order_relaxed)); }

Status factorize(uint32_t N, Radices* out, bool balance) {
  if (N == 0) return Error::NotFactorizable;
  uint32_t twos = 0;
  for (uint32_t r : {13u, 11u, 8u, 7u, 5u, 4u, 3u, 2u}) {
    while (N % r == 0) {
      if (out != nullptr && out->n < Radices::kMax) out->r[out->n++] = r;
      if (r == 2) ++twos;
      N /= r;
    }
  }
  if (N != 1) return Error::NotFactorizable;
  if (out == nullptr) return {};
  // Balanced rule: a lone 2 and the first 8 become two 4s, in place.
  if (balance && twos == 1) {
    uint32_t* eight = std::find(out->r, out->r + out->n, 8u);
    uint32_t* two = std::find(out->r, out->r + out->n, 2u);
    if (eight != out->r + out->n && two != out->r + out->n) {
      *eight = 4;
      *two = 4;
    }
  }
  return {};
}

// ---- Stage plan of the batch kernel ---------------------------------------------

namespace {

// The radices a batch-kernel stage may have: every smooth length up to 32.
// The butterfly generator writes the direct radices (2, 3, 4, 5, 7, 8, 11,
// 13) straight and builds the others in registers from two smaller ones.
constexpr uint32_t kStageRadices[] = {32, 30, 28, 27, 26, 25, 24, 22, 21, 20, 18, 16, 15, 14, 13,
                                      12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2};

// The better of two plans: fewer stages (fewer passes through workgroup
// memory and fewer barriers), then the larger smallest radix (fewer
// butterflies in the busiest stage), then the smaller largest radix (fewer
// values per thread).
bool better(const Radices& a, const Radices& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  if (a.smallest() != b.smallest()) return a.smallest() > b.smallest();
  return a.size() > 0 && b.size() > 0 && a[0] < b[0];
}

const Radices& bestPlan(uint32_t n, uint32_t cap, std::unordered_map<uint32_t, Radices>& memo) {
  if (auto it = memo.find(n); it != memo.end()) return it->second;
  Radices best;
  bool found = n == 1;
  for (uint32_t r : kStageRadices) {
    if (r > cap || n % r != 0) continue;
    Radices c = bestPlan(n / r, cap, memo);
    c.r[c.n++] = r;
    std::sort(c.r, c.r + c.n, std::greater<uint32_t>());
    if (!found || better(c, best)) best = c;
    found = true;
  }
  return memo.emplace(n, best).first->second;
}

}  // namespace

Status stagePlan(uint32_t N, Radices* out, bool balance) {
  TVK_TRY(factorize(N, nullptr));
  if (!balance) {
    // Radices up to 16, the largest first, as they come.
    for (uint32_t r : kStageRadices)
      while (r <= 16 && N % r == 0) {
        out->r[out->n++] = r;
        N /= r;
      }
    return {};
  }
  try {
    // Radices above 16 only where every stage keeps at least one of them per
    // 16 points of the line: a plan made only of large radices leaves too
    // few threads per workgroup (a line of L points then has at most L / 32
    // threads) to keep the device's lanes busy.
    std::unordered_map<uint32_t, Radices> memo;
    *out = bestPlan(N, 32, memo);
    if (out->size() > 1 && out->smallest() > 16) {
      memo.clear();
      *out = bestPlan(N, 16, memo);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

// ---- Workgroup rules ----------------------------------------------------------------

uint32_t pickWg(uint32_t n) {
  if (n >= 256) return 256;
  if (n >= 128) return 128;
  if (n >= 64) return 64;
  return 32;
}

bool fitsOne(uint32_t max_workgroup_storage, uint32_t n) { return 16 * uint64_t{n} <= max_workgroup_storage; }

bool fitsOne(const gpu::gpu::Gpu& g, uint32_t n) { return fitsOne(g.limits().max_workgroup_storage, n); }

// ---- Correlation plans -------------------------------------------------------------

namespace {

// The padded length of a correlation axis that needs at least `need` points,
// capped at maxN (a need beyond every 32-bit smooth length gets maxN).
uint32_t paddedLen(uint64_t need, uint32_t maxN) {
  const uint32_t p = planSize(static_cast<uint32_t>(std::min<uint64_t>(need, std::numeric_limits<uint32_t>::max())), 1);
  return p == 0 ? maxN : std::min(p, maxN);
}

uint32_t contentLen(uint32_t v, double s) {
  const double x = std::max(8.0, lie::jsRound(static_cast<double>(v) * s));
  return static_cast<uint32_t>(std::min(x, 4294967295.0));
}

double startScale(uint32_t w, uint32_t h, uint32_t maxN) {
  const uint32_t m = std::max({w, h, 1u});
  return std::min(1.0, static_cast<double>(maxN / 2) / static_cast<double>(m));
}

}  // namespace

CorrPlan linearCorrPlan(uint32_t w, uint32_t h, uint32_t cap) {
  const uint32_t maxN = largestSmooth(cap);
  double s = startScale(w, h, maxN);
  uint32_t n = 0, cw = 0, ch = 0;
  for (int tries = 0; tries < 16; ++tries) {
    cw = contentLen(w, s);
    ch = contentLen(h, s);
    const uint64_t need = std::max<uint64_t>({2 * uint64_t{cw} - 1, 2 * uint64_t{ch} - 1, 32});
    n = paddedLen(need, maxN);
    if (n >= 2 * uint64_t{cw} - 1 && n >= 2 * uint64_t{ch} - 1) return {n, cw, ch};
    s *= 0.85;
  }
  const uint32_t half = static_cast<uint32_t>((uint64_t{n} + 1) / 2);
  cw = std::max(8u, std::min(cw, half));
  ch = std::max(8u, std::min(ch, half));
  return {n, cw, ch};
}

CorrPlanRect linearCorrPlanRect(uint32_t w, uint32_t h, uint32_t cap) {
  const uint32_t maxN = largestSmooth(cap);
  double s = startScale(w, h, maxN);
  for (int tries = 0; tries < 16; ++tries) {
    const uint32_t cw = contentLen(w, s);
    const uint32_t ch = contentLen(h, s);
    const uint32_t nx = paddedLen(std::max<uint64_t>(2 * uint64_t{cw} - 1, 32), maxN);
    const uint32_t ny = paddedLen(std::max<uint64_t>(2 * uint64_t{ch} - 1, 32), maxN);
    if (nx >= 2 * uint64_t{cw} - 1 && ny >= 2 * uint64_t{ch} - 1) return {nx, ny, cw, ch};
    s *= 0.85;
  }
  const uint32_t c = std::max(8u, static_cast<uint32_t>((uint64_t{maxN} + 1) / 2));
  return {maxN, maxN, c, c};
}

}  // namespace fft
