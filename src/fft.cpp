/*
 * Builds and runs GPU FFT plans. Lengths are padded to numbers with no prime factor above 13 and
 * split into radices, twiddle tables are uploaded, and WGSL compute shaders are generated as text:
 * Stockham stages made of unrolled radix butterflies. BatchFft transforms each axis of nx x ny
 * planes with whole lines held in workgroup memory. Big splits a length N = n1 * n2 into two
 * strided passes through a scratch buffer, with a twiddle between them. LineFft uses the batch
 * plan where it can and Big for columns or long lines. The balancing flag and the tuning atomics
 * are read once per plan build and go into the pipeline names, because they change the shader
 * text.
 */
#include "fft.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <vector>

#include "lie.h"

namespace fft {

// The radix balancing used by the two-argument factorize. Plan builders take one snapshot of it so
// that a kernel's name and text agree.
std::atomic<bool> balanced{true};

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// ---- Lengths --------------------------------------------------------------------

bool smooth(uint32_t n) {
  // Zero would never leave the division loops, since every prime divides it.
  if (n == 0) return false;
  // Divides out the primes up to 13; the length is smooth when nothing is left. Example: 1001 =
  // 7*11*13 reduces to 1 (smooth); 17 stays 17 (not smooth).
  for (uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u})
    while (n % p == 0) n /= p;
  return n == 1;
}

// Returns the smallest multiple of m (m = 0 counts as 1) that is at least max(n, 1) and smooth, or
// 0 when none fits in 32 bits. Example: n = 100, m = 8 rounds up to 104 = 8*13, which is smooth,
// so 104 is returned.
uint32_t planSize(uint32_t n, uint32_t m) {
  const uint64_t step = m == 0 ? 1 : m;
  // A multiple of a length with a larger prime factor is never smooth.
  if (!smooth(static_cast<uint32_t>(step))) return 0;
  constexpr uint64_t kMaxLen = std::numeric_limits<uint32_t>::max();
  uint64_t v = std::max<uint32_t>(n, 1);
  // Rounds up to a multiple of step: (100 + 7) / 8 * 8 = 104.
  v = (v + step - 1) / step * step;
  // 64-bit steps: the walk ends at the top of the 32-bit range instead of
  // wrapping around to 0.
  for (; v <= kMaxLen; v += step)
    if (smooth(static_cast<uint32_t>(v))) return static_cast<uint32_t>(v);
  return 0;
}

// Walks down from max(c, 32) to the first length that factorize accepts, never below 32. Example:
// c = 1000 = 2^3 * 5^3 returns 1000 at once.
uint32_t largestSmooth(uint32_t c) {
  for (uint32_t n = std::max<uint32_t>(c, 32); n >= 32; --n)
    if (factorize(n, nullptr)) return n;
  return 32;
}

// s / 16 is clamped to [32, 2048] before the search, so s = 16384 gives 1024 and s = 65536 is
// capped at 2048.
uint32_t maxFftN(uint32_t s) { return largestSmooth(std::min<uint32_t>(std::max<uint32_t>(s / 16, 32), 2048)); }


// ---- Radix plan -------------------------------------------------------------------

Status factorize(uint32_t N, Radices* out) { return factorize(N, out, balanced.load(std::memory_order_relaxed)); }

// Divides N greedily by the largest radices first, so powers of two come out as 8s with at most
// one 4 or 2 left over. Example: 96 gives [8, 4, 3]. A 2 can only appear once, as the last radix
// of a power of two.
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
  // With no output list, the call only tests whether N factorizes.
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

// ---- Twiddles ------------------------------------------------------------------------

Result<gpu::gpu::Buf> twiddles(gpu::gpu::Gpu& g, uint32_t N, bool inverse) {
  // Table of N complex factors e^(+-2 pi i t / N), stored as (cos, sin) float pairs. The forward
  // direction uses the negative angle. Example: N = 4, forward, t = 1 gives (0, -1).
  std::vector<float> table;
  try {
    table.resize(2 * size_t{N});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const double s = inverse ? kTwoPi : -kTwoPi;
  for (uint32_t t = 0; t < N; ++t) {
    // The angle is computed in double and rounded to float only when stored, so large t keep full
    // precision.
    const double a = (static_cast<double>(t) * s) / static_cast<double>(N);
    double sn, cs;
    sincos(a, &sn, &cs);
    table[2 * size_t{t}] = static_cast<float>(cs);
    table[2 * size_t{t} + 1] = static_cast<float>(sn);
  }
  // Each entry is two 4-byte floats, 8 bytes per point.
  gpu::gpu::Buf b = g.storage(8 * uint64_t{N});
  g.writeSlice(b.id, table.data(), table.size());
  return b;
}

// ---- Workgroup rules ----------------------------------------------------------------

uint32_t pickWg(uint32_t n) {
  // The largest of 256, 128 and 64 that does not exceed n; below 64, 32.
  if (n >= 256) return 256;
  if (n >= 128) return 128;
  if (n >= 64) return 64;
  return 32;
}

// 16 bytes per point is room for two workgroup arrays of vec2<f32> (8 bytes each), as the
// ping-pong stride shader declares (sa and sb).
bool fitsOne(uint32_t max_workgroup_storage, uint32_t n) { return 16 * uint64_t{n} <= max_workgroup_storage; }

bool fitsOne(const gpu::gpu::Gpu& g, uint32_t n) { return fitsOne(g.limits().max_workgroup_storage, n); }

// ---- Correlation plans -------------------------------------------------------------

namespace {

// The padded length of a correlation axis that needs at least `need` points,
// capped at maxN (a need beyond every 32-bit smooth length gets maxN).
uint32_t paddedLen(uint64_t need, uint32_t maxN) {
  // The need is clamped to 32 bits before the smooth search. A need with no smooth length above it
  // gets maxN. Example: need 199 (prime) pads to 200 = 2^3 * 5^2.
  const uint32_t p = planSize(static_cast<uint32_t>(std::min<uint64_t>(need, std::numeric_limits<uint32_t>::max())), 1);
  return p == 0 ? maxN : std::min(p, maxN);
}

uint32_t contentLen(uint32_t v, double s) {
  // The scaled side, rounded by lie::jsRound, at least 8 and clamped to the 32-bit range.
  const double x = std::max(8.0, lie::jsRound(static_cast<double>(v) * s));
  return static_cast<uint32_t>(std::min(x, 4294967295.0));
}

double startScale(uint32_t w, uint32_t h, uint32_t maxN) {
  const uint32_t m = std::max({w, h, 1u});
  // Shrinks the larger side to half of maxN and never enlarges. Example: w = 3000, h = 2000, maxN
  // = 2048 gives s = 1024 / 3000, about 0.341.
  return std::min(1.0, static_cast<double>(maxN / 2) / static_cast<double>(m));
}

}  // namespace

// Chooses one square FFT length n and scaled content sizes with n >= 2c - 1 on both axes, so that
// a linear correlation does not wrap around. Each failed try shrinks the scale by 0.85. Example:
// 3000 x 2000 with cap 2048 gives cw = 1024 and ch = 683; the need 2047 = 23*89 pads to 2048,
// which passes, so the plan is {2048, 1024, 683}.
CorrPlan linearCorrPlan(uint32_t w, uint32_t h, uint32_t cap) {
  const uint32_t maxN = largestSmooth(cap);
  double s = startScale(w, h, maxN);
  uint32_t n = 0, cw = 0, ch = 0;
  for (int tries = 0; tries < 16; ++tries) {
    cw = contentLen(w, s);
    ch = contentLen(h, s);
    // Transforms are never shorter than 32 points.
    const uint64_t need = std::max<uint64_t>({2 * uint64_t{cw} - 1, 2 * uint64_t{ch} - 1, 32});
    n = paddedLen(need, maxN);
    if (n >= 2 * uint64_t{cw} - 1 && n >= 2 * uint64_t{ch} - 1) return {n, cw, ch};
    s *= 0.85;
  }
  // After 16 tries the content is clamped to ceil(n / 2), the largest c with 2c - 1 <= n, and
  // never below 8.
  const uint32_t half = static_cast<uint32_t>((uint64_t{n} + 1) / 2);
  cw = std::max(8u, std::min(cw, half));
  ch = std::max(8u, std::min(ch, half));
  return {n, cw, ch};
}

// Like linearCorrPlan, but each axis gets its own padded length.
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
  // The fallback uses maxN on both axes, with the content at half of it rounded up.
  const uint32_t c = std::max(8u, static_cast<uint32_t>((uint64_t{maxN} + 1) / 2));
  return {maxN, maxN, c, c};
}

// ---- WGSL text ---------------------------------------------------------------------

Writer& Writer::put(std::string_view t) {
  // After any allocation failure the writer ignores every later append, so a whole chain of put
  // calls needs only one status() check at the end.
  if (failed_) return *this;
  try {
    s_.append(t);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  return *this;
}

Writer& Writer::dec(uint64_t v) {
  // 24 bytes hold the 20 decimal digits of any uint64.
  char b[24];
  auto r = std::to_chars(b, b + sizeof(b), v);
  return put(std::string_view(b, static_cast<size_t>(r.ptr - b)));
}

// The u suffix makes the literal a WGSL u32.
Writer& Writer::u(uint64_t v) { return dec(v).put("u"); }

Writer& Writer::num(double v) {
  char b[400];
  // Fixed notation never has an exponent; the longest fixed form of a double fits the 400 bytes.
  auto r = std::to_chars(b, b + sizeof(b), v, std::chars_format::fixed);
  return put(std::string_view(b, static_cast<size_t>(r.ptr - b)));
}

Status Writer::status() const {
  if (failed_) return Error::WriteFailed;
  return {};
}

// Shortest fixed-notation text that reads back as v: 15 gives "15", 22.5 gives "22.5".
std::string jsNum(double v) {
  char b[400];
  auto r = std::to_chars(b, b + sizeof(b), v, std::chars_format::fixed);
  return std::string(b, static_cast<size_t>(r.ptr - b));
}

// Turns coefficient c of a named value into an optional signed term. |c| < 1e-12 gives no term,
// which drops sincos rounding noise such as cos(pi/2). A c within 1e-12 of +1 or -1 gives the bare
// name. Any other c gives "(|c|)*name" with the sign kept in neg. Example: -0.5 and "s1r" give
// "(0.5)*s1r", negative.
Result<std::optional<Term>> coeffTerm(double c, std::string_view name) {
  try {
    if (std::fabs(c) < 1e-12) return std::optional<Term>();
    if (std::fabs(c - 1) < 1e-12) return std::optional<Term>(Term{std::string(name), false});
    if (std::fabs(c + 1) < 1e-12) return std::optional<Term>(Term{std::string(name), true});
    std::string t = "(";
    t += jsNum(std::fabs(c));
    t += ")*";
    t += name;
    return std::optional<Term>(Term{std::move(t), c < 0});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

// Negative terms get '-', and later positive terms get '+'. Example: [a0r, -(0.5)*s1r] gives
// "a0r-(0.5)*s1r". An all-empty list gives the literal "0.0", so the let still has a value.
Result<std::string> sumTerms(const std::vector<std::optional<Term>>& terms) {
  try {
    std::string out;
    bool first = true;
    for (const auto& t : terms) {
      if (!t) continue;
      if (t->neg)
        out += '-';
      else if (!first)
        out += '+';
      out += t->text;
      first = false;
    }
    if (first) out = "0.0";
    return out;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

namespace {

// Indents that match the generated shader's nesting.
constexpr std::string_view kNL8 = "\n        ";
constexpr std::string_view kNL4 = "\n    ";

// A WGSL name: a letter, a number and a letter ("a3r").
std::string nm(char pre, uint64_t k, char post) {
  char b[32];
  int n = std::snprintf(b, sizeof(b), "%c%llu%c", pre, static_cast<unsigned long long>(k), post);
  return std::string(b, static_cast<size_t>(n));
}

// Writes "let <name>=<sum>" for one list of terms.
Status letSum(Writer& w, std::string_view name, const std::vector<std::optional<Term>>& terms) {
  auto sum = sumTerms(terms);
  if (!sum) return sum.error();
  w.put("let ").put(name).put("=").put(*sum);
  return {};
}

// Emits straight-line WGSL for an R-point DFT from inputs aKr/aKi to outputs oKr/oKi, with w =
// e^(sign * 2 pi i / R). Inputs k and R-k are paired: a_k w^(jk) + a_(R-k) w^(-jk) = cos * s_k + i
// * sign * sin * d_k. That needs about half the multiplies of the direct sum. h counts the pairs;
// an even R also has the unpaired middle input a_m.
Status radixDftImpl(Writer& w, uint32_t R, double sign) {
  const uint32_t h = (R - 1) / 2;
  const bool even = R % 2 == 0;
  const uint32_t m = R / 2;
  constexpr std::string_view kPair = ";\n        ";
  // Symmetric pairs s_k = a_k + a_(R-k), d_k = a_k - a_(R-k).
  for (uint32_t k = 1; k <= h; ++k) {
    w.put("let s").dec(k).put("r=a").dec(k).put("r+a").dec(R - k).put("r; ");
    w.put("let s").dec(k).put("i=a").dec(k).put("i+a").dec(R - k).put("i").put(kPair);
    w.put("let d").dec(k).put("r=a").dec(k).put("r-a").dec(R - k).put("r; ");
    w.put("let d").dec(k).put("i=a").dec(k).put("i-a").dec(R - k).put("i").put(kPair);
  }
  // Output 0: the sum of all inputs.
  for (char part : {'r', 'i'}) {
    w.put("let o0").put(std::string_view(&part, 1)).put("=a0").put(std::string_view(&part, 1));
    for (uint32_t k = 1; k <= h; ++k) w.put("+").put(nm('s', k, part));
    if (even) w.put("+").put(nm('a', m, part));
    // The real line ends with "; " and the imaginary one with a new line, two statements per line.
    w.put(part == 'r' ? "; " : kPair);
  }
  // Conjugate output pairs j and R - j.
  for (uint32_t j = 1; j <= h; ++j) {
    std::vector<std::optional<Term>> rr, ri, qr, qi;
    rr.push_back(Term{"a0r", false});
    ri.push_back(Term{"a0i", false});
    for (uint32_t k = 1; k <= h; ++k) {
      const double theta = (static_cast<double>(uint64_t{j} * k) * kTwoPi) / static_cast<double>(R);
      double sn, cs;
      sincos(theta, &sn, &cs);
      const double sv = sign * sn;
      for (auto [list, coeff, name] : {std::tuple{&rr, cs, nm('s', k, 'r')}, std::tuple{&ri, cs, nm('s', k, 'i')},
                                       std::tuple{&qr, sv, nm('d', k, 'r')}, std::tuple{&qi, sv, nm('d', k, 'i')}}) {
        auto t = coeffTerm(coeff, name);
        if (!t) return t.error();
        list->push_back(std::move(*t));
      }
    }
    if (even) {
      // The middle input's factor w^(jm) = e^(sign * i * pi * j) = (-1)^j.
      const double alt = j % 2 == 0 ? 1.0 : -1.0;
      auto tr = coeffTerm(alt, nm('a', m, 'r'));
      auto ti = coeffTerm(alt, nm('a', m, 'i'));
      if (!tr) return tr.error();
      if (!ti) return ti.error();
      rr.push_back(std::move(*tr));
      ri.push_back(std::move(*ti));
    }
    TVK_TRY(letSum(w, "rr" + std::to_string(j), rr));
    w.put("; ");
    TVK_TRY(letSum(w, "ri" + std::to_string(j), ri));
    w.put(kPair);
    TVK_TRY(letSum(w, "qr" + std::to_string(j), qr));
    w.put("; ");
    TVK_TRY(letSum(w, "qi" + std::to_string(j), qi));
    w.put(kPair);
    w.put("let o").dec(j).put("r=rr").dec(j).put("-qi").dec(j).put("; ");
    w.put("let o").dec(j).put("i=ri").dec(j).put("+qr").dec(j).put(kPair);
    w.put("let o").dec(R - j).put("r=rr").dec(j).put("+qi").dec(j).put("; ");
    w.put("let o").dec(R - j).put("i=ri").dec(j).put("-qr").dec(j).put(kPair);
  }
  // The middle output of an even radix: the alternating sum of all inputs.
  if (even) {
    for (char part : {'r', 'i'}) {
      w.put("let ").put(nm('o', m, part)).put("=a0").put(std::string_view(&part, 1));
      for (uint32_t k = 1; k < R; ++k) w.put(k % 2 == 0 ? "+" : "-").put(nm('a', k, part));
      w.put(part == 'r' ? "; " : ";");
    }
  }
  return w.status();
}

// The twiddle base and output offset lines of a stage.
void baseAndOffset(Writer& w, uint32_t Ns, uint32_t R) {
  // Stockham indexing: base = j mod Ns is the twiddle index within the current sub-transforms, and
  // outputs go to od + k*Ns. Example: Ns = 4, R = 2, j = 6 gives base 2 and od = 1*8 + 2 = 10, so
  // the outputs land at 10 and 14. With Ns = 1, base is always 0 and is left out.
  if (Ns > 1) w.put("let base=j%").u(Ns).put("; ");
  w.put("let od=(j/").u(Ns).put(")*").u(uint64_t{Ns} * R);
  if (Ns > 1) w.put("+base");
  w.put(";").put(kNL8);
}

// Input m of a butterfly: loaded from `arr` at `index` + m*K, multiplied by
// its twiddle when the stage has one.
void loadInput(Writer& w, std::string_view arr, std::string_view index, uint32_t m, uint32_t K, uint32_t Ns,
               uint64_t stride) {
  // Input 0 and every first-stage input have twiddle 1, so they are loaded without a multiply.
  if (m == 0 || Ns == 1) {
    w.put("let a").dec(m).put("v=").put(arr).put("[").put(index).put(" + ").u(uint64_t{m} * K).put("]; ");
    w.put("let a").dec(m).put("r=a").dec(m).put("v.x; let a").dec(m).put("i=a").dec(m).put("v.y;");
    return;
  }
  w.put("let z").dec(m).put("v=").put(arr).put("[").put(index).put(" + ").u(uint64_t{m} * K).put("]; ");
  w.put("let z").dec(m).put("r=z").dec(m).put("v.x; let z").dec(m).put("i=z").dec(m).put("v.y;").put(kNL8);
  // Twiddle fetch and complex multiply.
  w.put("let w").dec(m).put("v=tw[base*").u(m * stride).put("]; ");
  w.put("let w").dec(m).put("r=w").dec(m).put("v.x; let w").dec(m).put("i=w").dec(m).put("v.y;").put(kNL8);
  // Complex product z * w.
  w.put("let a").dec(m).put("r=z").dec(m).put("r*w").dec(m).put("r-z").dec(m).put("i*w").dec(m).put("i; ");
  w.put("let a").dec(m).put("i=z").dec(m).put("r*w").dec(m).put("i+z").dec(m).put("i*w").dec(m).put("r;");
}

}  // namespace

// Turns allocation failures of the temporary names and term strings into OutOfMemory.
Status radixDft(Writer& w, uint32_t R, double sign) {
  try {
    return radixDftImpl(w, R, sign);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

// All stages work on the single workgroup array sa. Each invocation unrolls iters = ceil(lpw*K /
// wg) butterflies. It holds their results in registers until a barrier, then stores them at q +
// m*Ns, then waits at a second barrier. Every read of a stage finishes before any write, which
// lets one array serve in place. Example: N = 1024, lpw = 2, wg = 256, radix 4 gives K = 256,
// total 512 and iters 2.
Status stockhamInPlace(Writer& w, uint32_t N, const Radices& radices, uint32_t wg, double sign, uint32_t lpw,
                       uint32_t NP) {
  uint32_t Ns = 1;
  for (uint32_t s = 0; s < radices.size(); ++s) {
    const uint32_t R = radices[s];
    const uint32_t K = N / R;
    const uint64_t total = uint64_t{lpw} * K;
    const uint64_t iters = (total + wg - 1) / wg;
    const uint64_t stride = N / (uint64_t{Ns} * R);
    w.put(kNL4).put("// stage ").dec(s).put(": radix ").dec(R).put(", Ns=").dec(Ns).put(", in place\n    {\n");
    for (uint64_t it = 0; it < iters; ++it) {
      w.put("    var q").dec(it).put(": u32;");
      for (uint32_t m = 0; m < R; ++m) {
        w.put(" var v").dec(it).put("_").dec(m).put("r: f32;");
        w.put(" var v").dec(it).put("_").dec(m).put("i: f32;");
      }
      w.put(kNL4).put("let x").dec(it).put(" = tid + ").u(it * wg).put(";");
      w.put(kNL4).put("if (x").dec(it).put(" < ").u(total).put(") {").put(kNL8);
      // ll is the line within the workgroup, j the butterfly within the line, and so the line's
      // start at stride NP.
      w.put("let ll=x").dec(it).put("/").u(K).put("; let j=x").dec(it).put("%").u(K).put("; let so=ll*").u(NP);
      w.put(";").put(kNL8);
      baseAndOffset(w, Ns, R);
      for (uint32_t m = 0; m < R; ++m) {
        if (m > 0) w.put(kNL8);
        loadInput(w, "sa", "so+j", m, K, Ns, stride);
      }
      w.put(kNL8);
      TVK_TRY(radixDft(w, R, sign));
      w.put(kNL8).put("q").dec(it).put("=so+od;");
      for (uint32_t m = 0; m < R; ++m) {
        w.put(" v").dec(it).put("_").dec(m).put("r=o").dec(m).put("r;");
        w.put(" v").dec(it).put("_").dec(m).put("i=o").dec(m).put("i;");
      }
      w.put("\n    }\n");
    }
    w.put("    workgroupBarrier();\n");
    for (uint64_t it = 0; it < iters; ++it) {
      w.put("    if (x").dec(it).put(" < ").u(total).put(") {");
      for (uint32_t m = 0; m < R; ++m) {
        w.put(" sa[q").dec(it).put("+").u(uint64_t{m} * Ns).put("]=vec2<f32>(v").dec(it).put("_").dec(m);
        w.put("r, v").dec(it).put("_").dec(m).put("i);");
      }
      w.put(" }\n");
    }
    w.put("    workgroupBarrier();\n    }");
    Ns *= R;
  }
  return w.status();
}

// Ping-pongs between sa and sb, so each stage needs only one barrier. The returned name is the
// array that holds the last stage's output. With one line per workgroup the loop runs over j
// directly and no line offset exists.
Result<std::string_view> stockhamBody(Writer& w, uint32_t N, const Radices& radices, uint32_t wg, double sign,
                                      uint32_t lpw) {
  std::string_view src = "sa", dst = "sb";
  uint32_t Ns = 1;
  for (uint32_t s = 0; s < radices.size(); ++s) {
    const uint32_t R = radices[s];
    const uint32_t K = N / R;
    const uint64_t stride = N / (uint64_t{Ns} * R);
    w.put(kNL4).put("// stage ").dec(s).put(": radix ").dec(R).put(", Ns=").dec(Ns).put(kNL4);
    if (lpw == 1) {
      w.put("for (var j=tid; j<").u(K).put("; j=j+").u(wg).put(") {").put(kNL8);
    } else {
      w.put("for (var idx=tid; idx<").u(uint64_t{lpw} * K).put("; idx=idx+").u(wg).put(") {").put(kNL8);
      w.put("let ll=idx/").u(K).put("; let j=idx%").u(K).put("; let so=ll*").u(N).put(";").put(kNL8);
    }
    baseAndOffset(w, Ns, R);
    const std::string_view index = lpw >= 2 ? "so+j" : "j";
    for (uint32_t m = 0; m < R; ++m) {
      if (m > 0) w.put(kNL8);
      loadInput(w, src, index, m, K, Ns, stride);
    }
    w.put(kNL8);
    TVK_TRY(radixDft(w, R, sign));
    for (uint32_t k = 0; k < R; ++k) {
      w.put(kNL8).put(dst).put("[").put(lpw >= 2 ? "so+" : "").put("od+").u(uint64_t{k} * Ns);
      w.put("]=vec2<f32>(o").dec(k).put("r, o").dec(k).put("i);");
    }
    w.put("\n    }\n    workgroupBarrier();");
    std::swap(src, dst);
    Ns *= R;
  }
  TVK_TRY(w.status());
  return src;
}

// One shader for one axis and direction of contiguous nx x ny planes. Axis 0 lines are rows (l*N +
// p) and axis 1 lines are columns (p*M + l). Each workgroup copies LPW lines into sa, transforms
// them in place and writes them back scaled by SC. With SC = 1/L on each axis, an inverse over
// both axes is scaled by 1/(nx*ny).
Result<std::string> batchShader(uint32_t nx, uint32_t ny, uint32_t axis, const Radices& radices, uint32_t lpw,
                                uint32_t wg, bool inverse) {
  const uint32_t L = axis == 0 ? nx : ny;
  const uint32_t M = axis == 0 ? ny : nx;
  const double sign = inverse ? 1.0 : -1.0;
  const double sc = inverse ? 1.0 / static_cast<double>(L) : 1.0;
  const uint64_t points = uint64_t{lpw} * L;
  Writer w;
  w.put("struct U { n_lines: u32, grid_x: u32, axis: u32, pad: u32 }\n");
  w.put("@group(0) @binding(0) var<storage, read_write> data: array<vec2<f32>>;\n");
  w.put("@group(0) @binding(1) var<storage, read> tw: array<vec2<f32>>;\n");
  w.put("@group(0) @binding(2) var<uniform> u: U;\n");
  w.put("const N: u32 = ").u(L).put(";\n");
  w.put("const M: u32 = ").u(M).put(";\n");
  w.put("const NN: u32 = ").u(uint64_t{nx} * ny).put(";\n");
  w.put("const SC: f32 = ").num(sc).put(";\n");
  w.put("const LPW: u32 = ").u(lpw).put(";\n");
  w.put("const NP: u32 = ").u(L).put(";\n");
  w.put("const AX: u32 = ").u(axis).put(";\n");
  w.put("var<workgroup> sa: array<vec2<f32>, ").dec(points).put(">;\n");
  if (axis == 0) {
    w.put("fn gidx(l: u32, p: u32, pbase: u32) -> u32 { return pbase + l * N + p; }\n");
    w.put("fn split(e: u32) -> vec2<u32> { return vec2<u32>(e / N, e % N); }\n");
  } else {
    w.put("fn gidx(l: u32, p: u32, pbase: u32) -> u32 { return pbase + p * M + l; }\n");
    // For columns, consecutive invocations take consecutive lines at the same point, which are
    // adjacent elements of a row.
    w.put("fn split(e: u32) -> vec2<u32> { return vec2<u32>(e % LPW, e / LPW); }\n");
  }
  w.put("@compute @workgroup_size(").dec(wg).put(")\n");
  w.put("fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {\n");
  // The 2D workgroup grid is flattened back into a line number. Surplus workgroups past n_lines
  // return before the first barrier.
  w.put("    let line0 = (wid.y * u.grid_x + wid.x) * LPW;\n");
  w.put("    if (line0 >= u.n_lines) { return; }\n");
  // line0 / M picks the plane and line0 % M the line in it; lpw divides M, so a workgroup stays
  // inside one plane.
  w.put("    let pbase = (line0 / M) * NN;\n");
  w.put("    let l0 = line0 % M;\n");
  w.put("    let tid = lid.x;\n");
  // Keeps binding 1 statically used, so it stays in the pipeline's layout even when no stage reads
  // twiddles.
  w.put("    _ = tw[0];\n");
  w.put("    for (var e = tid; e < LPW * N; e = e + ").u(wg).put(") {\n");
  w.put("        let q = split(e);\n");
  w.put("        sa[q.x * NP + q.y] = data[gidx(l0 + q.x, q.y, pbase)];\n");
  w.put("    }\n");
  w.put("    workgroupBarrier();");
  TVK_TRY(stockhamInPlace(w, L, radices, wg, sign, lpw, L));
  w.put("\n    for (var e = tid; e < LPW * N; e = e + ").u(wg).put(") {\n");
  w.put("        let q = split(e);\n");
  w.put("        data[gidx(l0 + q.x, q.y, pbase)] = sa[q.x * NP + q.y] * SC;\n");
  w.put("    }\n}\n");
  TVK_TRY(w.status());
  return w.take();
}

// One strided pass of the four-step plan. Line l splits into hi = l / l1 and lo = l % l1. It is
// read at i_base + hi*i_sl + lo*i_si + p*i_sp, transformed by ping-pong stages and written by the
// o_ fields. With tw_on it is multiplied by twb[(lo or hi) * p mod NB]. Lines past n_lines load
// zeros and are not written, so every invocation reaches the barriers. i_fast and o_fast switch to
// line-fastest order when the line stride is 1.
Result<std::string> strideShader(uint32_t N, const Radices& radices, uint32_t wg, bool inverse, uint32_t NB,
                                 uint32_t lpw) {
  const double sign = inverse ? 1.0 : -1.0;
  const double sc = inverse ? 1.0 / static_cast<double>(N) : 1.0;
  const uint64_t points = uint64_t{lpw} * N;
  Writer w;
  w.put("struct U { n_lines: u32, grid_x: u32, l1: u32, tw_on: u32, i_base: u32, i_sl: u32, i_si: u32, ");
  w.put("i_sp: u32, o_base: u32, o_sl: u32, o_si: u32, o_sp: u32, tw_hi: u32, i_fast: u32, o_fast: u32, ");
  w.put("pad: u32 }\n");
  w.put("@group(0) @binding(0) var<storage, read> src: array<vec2<f32>>;\n");
  w.put("@group(0) @binding(1) var<storage, read> tw: array<vec2<f32>>;\n");
  w.put("@group(0) @binding(2) var<uniform> u: U;\n");
  w.put("@group(0) @binding(3) var<storage, read_write> dst: array<vec2<f32>>;\n");
  w.put("@group(0) @binding(4) var<storage, read> twb: array<vec2<f32>>;\n");
  w.put("const N: u32 = ").u(N).put(";\n");
  w.put("const NB: u32 = ").u(NB).put(";\n");
  w.put("const SC: f32 = ").num(sc).put(";\n");
  w.put("const LPW: u32 = ").u(lpw).put(";\n");
  w.put("var<workgroup> sa: array<vec2<f32>, ").dec(points).put(">;\n");
  w.put("var<workgroup> sb: array<vec2<f32>, ").dec(points).put(">;\n");
  w.put("fn split(e: u32, fast: u32) -> vec2<u32> {\n");
  w.put("    if (fast == 1u) { return vec2<u32>(e % LPW, e / LPW); }\n");
  w.put("    return vec2<u32>(e / N, e % N);\n}\n");
  w.put("@compute @workgroup_size(").dec(wg).put(")\n");
  w.put("fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {\n");
  w.put("    let line0 = (wid.y * u.grid_x + wid.x) * LPW;\n");
  w.put("    if (line0 >= u.n_lines) { return; }\n");
  w.put("    _ = tw[0];\n");
  w.put("    let tid = lid.x;\n");
  w.put("    for (var e = tid; e < ").u(points).put("; e = e + ").u(wg).put(") {\n");
  w.put("        let s = split(e, u.i_fast);\n");
  w.put("        let l = line0 + s.x;\n");
  w.put("        var v = vec2<f32>(0.0, 0.0);\n");
  w.put("        if (l < u.n_lines) {\n");
  w.put("            v = src[u.i_base + (l / u.l1) * u.i_sl + (l % u.l1) * u.i_si + s.y * u.i_sp];\n");
  w.put("        }\n");
  w.put("        sa[s.x * N + s.y] = v;\n");
  w.put("    }\n");
  w.put("    workgroupBarrier();");
  auto res = stockhamBody(w, N, radices, wg, sign, lpw);
  if (!res) return res.error();
  w.put("\n    for (var e = tid; e < ").u(points).put("; e = e + ").u(wg).put(") {\n");
  w.put("        let s = split(e, u.o_fast);\n");
  w.put("        let l = line0 + s.x;\n");
  w.put("        if (l < u.n_lines) {\n");
  w.put("            let hi = l / u.l1;\n");
  w.put("            let lo = l % u.l1;\n");
  w.put("            var v = ").put(*res).put("[s.x * N + s.y] * SC;\n");
  w.put("            if (u.tw_on == 1u) {\n");
  w.put("                let t = twb[(select(lo, hi, u.tw_hi == 1u) * s.y) % NB];\n");
  w.put("                v = vec2<f32>(v.x * t.x - v.y * t.y, v.x * t.y + v.y * t.x);\n");
  w.put("            }\n");
  w.put("            dst[u.o_base + hi * u.o_sl + lo * u.o_si + s.y * u.o_sp] = v;\n");
  w.put("        }\n");
  w.put("    }\n}\n");
  TVK_TRY(w.status());
  return w.take();
}

// ---- Batch plan ------------------------------------------------------------------------

std::atomic<uint32_t> BatchFft::tune[2] = {0, 0};
// Per-axis overrides of the lines-per-workgroup cap and the workgroup size; 0 keeps the default
// rule.
std::atomic<uint32_t> BatchFft::tune_wg[2] = {0, 0};

namespace {

// "<prefix><v0>/<v1>/.../<tail>" in a fixed buffer; NoSpaceLeft when it does
// not fit.
template <size_t Cap>
Result<std::string_view> formatName(char (&buf)[Cap], const char* prefix, std::initializer_list<uint32_t> values,
                                    std::initializer_list<const char*> tail) {
  // Example: prefix "bfft2/", values {512, 256, 0, 1, 128} and tail {"f", "b"} give
  // "bfft2/512/256/0/1/128/f/b". No terminator is written; the view carries the length.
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

// lpw doubles while it is below the cap, 16*L*lpw fits in S, and 2*lpw divides M. Example: L =
// 256, M = 512, axis 1, S = 16384 goes 1 to 2 to 4 and stops at the cap of 4. A nonzero wg_tune
// overrides the workgroup size.
AxisLayout batchLayout(uint32_t L, uint32_t M, uint32_t axis, uint32_t S, uint32_t cap_tune, uint32_t wg_tune) {
  // Lines per workgroup: a power of two dividing the lines of a plane, so
  // that no workgroup straddles two planes.
  const uint32_t cap = cap_tune != 0 ? cap_tune : (axis == 0 ? 1 : 4);
  uint32_t lpw = 1;
  while (lpw < cap && 16 * uint64_t{L} * lpw <= S && M % (2 * uint64_t{lpw}) == 0) lpw *= 2;
  uint32_t wg;
  if (wg_tune != 0)
    wg = wg_tune;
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
  // A whole line must fit in workgroup memory at 8 bytes a point. FftTooLong is the one error
  // LineFft answers by falling back to Big.
  if (8 * uint64_t{nx} > S || 8 * uint64_t{ny} > S) return Error::FftTooLong;
  // One snapshot of the tuning values, so that the name and the text of a
  // kernel agree even when another thread changes them meanwhile.
  const uint32_t cap_tune[2] = {tune[0].load(), tune[1].load()};
  const uint32_t wg_tune[2] = {tune_wg[0].load(), tune_wg[1].load()};
  const bool balance = balanced.load();

  BatchFft plan;
  plan.nx = nx;
  plan.ny = ny;
  // Releases the twiddle buffers already made before the error is returned.
  auto fail = [&](Error e) -> Result<BatchFft> {
    plan.deinit(g);
    return e;
  };
  for (uint32_t ax = 0; ax < 2; ++ax) {
    const uint32_t L = ax == 0 ? nx : ny;
    const uint32_t M = ax == 0 ? ny : nx;
    Radices radices;
    if (Status st = factorize(L, &radices, balance); !st) return fail(st.error());
    const auto [lpw, wg] = batchLayout(L, M, ax, static_cast<uint32_t>(S), cap_tune[ax], wg_tune[ax]);
    plan.lpw[ax] = lpw;
    for (uint32_t dir = 0; dir < 2; ++dir) {
      auto text = batchShader(nx, ny, ax, radices, lpw, wg, dir == 1);
      if (!text) return fail(text.error());
      char buf[80];
      // The name carries every value that shapes the text, direction and balancing included.
      auto name = formatName(buf, "bfft2/", {L, M, ax, lpw, wg}, {dir == 0 ? "f" : "i", balance ? "b" : "g"});
      if (!name) return fail(name.error());
      auto pipe = g.pipeline(*name, *text, "main");
      if (!pipe) return fail(pipe.error());
      plan.pipe[ax][dir] = *pipe;
    }
    for (uint32_t dir = 0; dir < 2; ++dir) {
      auto t = twiddles(g, L, dir == 1);
      if (!t) return fail(t.error());
      plan.tw[ax][dir] = *t;
    }
  }
  return plan;
}

void BatchFft::axis(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes,
                    uint32_t ax) const {
  // groups is exact because lpw divides the lines of a plane. Past 32768 the groups wrap into
  // rows; for example, 100000 groups become 32768 x 4, and the surplus workgroups exit in the
  // shader. The uniform matches struct U field for field.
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

// Rows, then columns, in place in buf.
void BatchFft::run(gpu::gpu::Gpu& g, const gpu::gpu::Buf& buf, bool inverse, uint32_t n_planes) const {
  axis(g, buf, inverse, n_planes, 0);
  axis(g, buf, inverse, n_planes, 1);
}

void BatchFft::deinit(gpu::gpu::Gpu& g) {
  for (auto& row : tw)
    for (auto& b : row) g.release(b);
}

// ---- Four-step plan ------------------------------------------------------------------------

uint32_t fourStepSplit(uint32_t N, uint32_t S, bool force) {
  // Keeps the first divisor c <= sqrt(N) whose two lengths fit a workgroup, and then each larger
  // one with c*N < 2^18. force also requires both lengths <= 64. Example: for N = 4096, 64*4096 =
  // 2^18 fails the bound, so d = 32 (lengths 128 and 32). N < 4 has no split, and 0 means none was
  // found.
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
  const uint32_t d = fourStepSplit(N, S, force);
  if (d == 0) return Error::FftTooLong;

  const bool balance = balanced.load();
  Big plan;
  // Step 0 transforms length n1 = N/d and step 1 length n2 = d.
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
    // The largest power of two up to 64 whose lines fit, at 16 bytes a point for the two ping-pong
    // arrays.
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
      auto t = twiddles(g, len, dir == 1);
      if (!t) return fail(t.error());
      plan.tw[step][dir] = *t;
    }
  }
  // The length-N table for the twiddle between the steps (NB = N in the shader).
  for (uint32_t dir = 0; dir < 2; ++dir) {
    auto t = twiddles(g, N, dir == 1);
    if (!t) return fail(t.error());
    plan.twb[dir] = *t;
  }
  return plan;
}

void Big::pass(gpu::gpu::Gpu& g, uint32_t s, bool inverse, const gpu::gpu::Buf& src, const gpu::gpu::Buf& dst,
               uint32_t n_lines, uint32_t l1, Tw sel, Map i, Map o) const {
  // Groups are rounded up; the tail workgroup's missing lines are zero-filled and skipped on
  // write.
  const uint32_t groups = static_cast<uint32_t>((uint64_t{n_lines} + lpw[s] - 1) / lpw[s]);
  auto [x, y] = gpu::gpu::Gpu::flat(groups);
  // The order follows struct U. A line stride of 1 selects the line-fastest split on that side.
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
  // Four-step over count contiguous lines of N = n1*n2. Step 0 runs length-n1 transforms on the
  // stride-n2 samples at offset lo, multiplied by w_N^(lo*p), into b. Step 1 runs length-n2
  // transforms on contiguous blocks back into a, writing k1 + n1*k2 in natural order. Example: N =
  // 4096, d = 32 gives 32 length-128 and then 128 length-32 transforms per line.
  pass(g, 0, inverse, a, b, n2 * count, n2, Tw::lo, {0, N, 1, n2}, {0, N, 1, n2});
  pass(g, 1, inverse, b, a, n1 * count, n1, Tw::none, {0, N, n2, 1}, {0, N, 1, n1});
}

void Big::cols(gpu::gpu::Gpu& g, bool inverse, const gpu::gpu::Buf& a, const gpu::gpu::Buf& b,
               uint32_t base) const {
  const uint32_t N = n1 * n2;
  // The same two steps down the N columns of the plane at base. Step 0 takes every n2-th row from
  // row offset hi, and its twiddle therefore uses hi. Step 1 reads blocks of n2 consecutive rows.
  pass(g, 0, inverse, a, b, n2 * N, N, Tw::hi, {base, N, 1, n2 * N}, {base, N, 1, n2 * N});
  pass(g, 1, inverse, b, a, n1 * N, N, Tw::none, {base, n2 * N, 1, N}, {base, N, 1, n1 * N});
}

void Big::deinit(gpu::gpu::Gpu& g) {
  for (auto& row : tw)
    for (auto& b : row) g.release(b);
  for (auto& b : twb) g.release(b);
}

// ---- Square-plane plan ------------------------------------------------------------------------

Result<LineFft> LineFft::init(gpu::gpu::Gpu& g, uint32_t N, bool force_four_step) {
  LineFft plan;
  plan.N = N;
  // Errors other than FftTooLong are returned; FftTooLong leaves no batch plan and moves to Big.
  if (!force_four_step) {
    auto b = BatchFft::init(g, N);
    if (b)
      plan.batch = *b;
    else if (b.error() != Error::FftTooLong)
      return b.error();
  }
  // Big is built when there is no batch plan or N >= 2049; it then does the columns, and the rows
  // too when there is no batch plan.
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
  // Rows go through the batch plan when there is one, else through Big into the shared scratch,
  // which is grown to N*N*8 bytes per plane.
  if (batch) {
    batch->axis(g, data, inverse, n_planes, 0);
  } else if (big) {
    g.ensure(g.fft_scratch, plane * n_planes);
    big->rows(g, inverse, data, g.fft_scratch, N * n_planes);
  }
  if (big) {
    g.ensure(g.fft_scratch, plane * n_planes);
    // One call per plane, because cols addresses a single N x N plane from base p*N*N.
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
  // N = 0 marks the plan as holding nothing.
  N = 0;
}

}  // namespace fft
