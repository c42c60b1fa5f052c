// The WGSL text of the FFT kernels: the straight-line radix butterflies, the
// Stockham stages and the whole kernels. Every coefficient is computed on the
// host in f64 and enters the text as a literal.
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <new>
#include <tuple>
#include <vector>

#include "fft/fft.h"

namespace fft {

namespace {

constexpr double kTwoPi = 6.283185307179586;

constexpr std::string_view kNL8 = "\n        ";
constexpr std::string_view kNL4 = "\n    ";

// The names one butterfly reads and writes: input k is in(k) followed by
// "r" or "i", output k likewise out(k); its temporaries begin with `tmp`, so
// that several butterflies can share one scope.
struct DftNames {
  std::function<std::string(uint32_t)> in;
  std::function<std::string(uint32_t)> out;
  std::string tmp;
};

std::string numbered(std::string_view pre, uint64_t k) {
  std::string t(pre);
  t += std::to_string(k);
  return t;
}

// Writes "let <name>=<sum>" for one list of terms.
Status letSum(Writer& w, std::string_view name, const std::vector<std::optional<Term>>& terms) {
  auto sum = sumTerms(terms);
  if (!sum) return sum.error();
  w.put("let ").put(name).put("=").put(*sum);
  return {};
}

bool directRadix(uint32_t R) {
  for (uint32_t r : {2u, 3u, 4u, 5u, 7u, 8u, 11u, 13u})
    if (R == r) return true;
  return false;
}

Status dftNamed(Writer& w, uint32_t R, double sign, const DftNames& n);

// The straight-line DFT of a radix from the direct list: inputs paired as
// s_k = a_k + a_(R-k), d_k = a_k - a_(R-k), so that one set of coefficients
// serves two outputs.
Status directDft(Writer& w, uint32_t R, double sign, const DftNames& n) {
  const uint32_t h = (R - 1) / 2;
  const bool even = R % 2 == 0;
  const uint32_t m = R / 2;
  constexpr std::string_view kPair = ";\n        ";
  const std::string& t = n.tmp;
  auto in = [&](uint32_t k, char part) { return n.in(k) + part; };
  auto tmp = [&](const char* what, uint32_t k, char part) { return numbered(t + what, k) + part; };
  for (uint32_t k = 1; k <= h; ++k) {
    for (char part : {'r', 'i'})
      w.put("let ").put(tmp("s", k, part)).put("=").put(in(k, part)).put("+").put(in(R - k, part))
          .put(part == 'r' ? "; " : kPair);
    for (char part : {'r', 'i'})
      w.put("let ").put(tmp("d", k, part)).put("=").put(in(k, part)).put("-").put(in(R - k, part))
          .put(part == 'r' ? "; " : kPair);
  }
  // Output 0: the sum of all inputs.
  for (char part : {'r', 'i'}) {
    w.put("let ").put(n.out(0) + part).put("=").put(in(0, part));
    for (uint32_t k = 1; k <= h; ++k) w.put("+").put(tmp("s", k, part));
    if (even) w.put("+").put(in(m, part));
    w.put(part == 'r' ? "; " : kPair);
  }
  // Conjugate output pairs j and R - j.
  for (uint32_t j = 1; j <= h; ++j) {
    std::vector<std::optional<Term>> rr, ri, qr, qi;
    rr.push_back(Term{in(0, 'r'), false});
    ri.push_back(Term{in(0, 'i'), false});
    for (uint32_t k = 1; k <= h; ++k) {
      const double theta = (static_cast<double>(uint64_t{j} * k) * kTwoPi) / static_cast<double>(R);
      double sn, cs;
      sincos(theta, &sn, &cs);
      const double sv = sign * sn;
      for (auto [list, coeff, name] : {std::tuple{&rr, cs, tmp("s", k, 'r')}, std::tuple{&ri, cs, tmp("s", k, 'i')},
                                       std::tuple{&qr, sv, tmp("d", k, 'r')}, std::tuple{&qi, sv, tmp("d", k, 'i')}}) {
        auto term = coeffTerm(coeff, name);
        if (!term) return term.error();
        list->push_back(std::move(*term));
      }
    }
    if (even) {
      const double alt = j % 2 == 0 ? 1.0 : -1.0;
      auto tr = coeffTerm(alt, in(m, 'r'));
      auto ti = coeffTerm(alt, in(m, 'i'));
      if (!tr) return tr.error();
      if (!ti) return ti.error();
      rr.push_back(std::move(*tr));
      ri.push_back(std::move(*ti));
    }
    const std::string rrj = numbered(t + "rr", j), rij = numbered(t + "ri", j);
    const std::string qrj = numbered(t + "qr", j), qij = numbered(t + "qi", j);
    TVK_TRY(letSum(w, rrj, rr));
    w.put("; ");
    TVK_TRY(letSum(w, rij, ri));
    w.put(kPair);
    TVK_TRY(letSum(w, qrj, qr));
    w.put("; ");
    TVK_TRY(letSum(w, qij, qi));
    w.put(kPair);
    w.put("let ").put(n.out(j)).put("r=").put(rrj).put("-").put(qij).put("; ");
    w.put("let ").put(n.out(j)).put("i=").put(rij).put("+").put(qrj).put(kPair);
    w.put("let ").put(n.out(R - j)).put("r=").put(rrj).put("+").put(qij).put("; ");
    w.put("let ").put(n.out(R - j)).put("i=").put(rij).put("-").put(qrj).put(kPair);
  }
  // The middle output of an even radix: the alternating sum of all inputs.
  if (even) {
    for (char part : {'r', 'i'}) {
      w.put("let ").put(n.out(m) + part).put("=").put(in(0, part));
      for (uint32_t k = 1; k < R; ++k) w.put(k % 2 == 0 ? "+" : "-").put(in(k, part));
      w.put(part == 'r' ? "; " : ";");
    }
  }
  return w.status();
}

// A composite radix R = P * Q in registers: P DFTs of length Q over the
// inputs m1, m1 + P, m1 + 2P, ..., each output k2 multiplied by the constant
// twiddle w_R^(m1 k2), then Q DFTs of length P whose output k1 is output
// k2 + Q k1 of the whole.
Status compositeDft(Writer& w, uint32_t R, uint32_t P, double sign, const DftNames& n) {
  const uint32_t Q = R / P;
  const std::string& t = n.tmp;
  auto x = [&](uint32_t m1, uint32_t k2) { return numbered(numbered(t + "x", m1) + "_", k2); };
  auto y = [&](uint32_t m1, uint32_t k2) { return numbered(numbered(t + "y", m1) + "_", k2); };
  constexpr std::string_view kSep = "\n        ";
  for (uint32_t m1 = 0; m1 < P; ++m1) {
    DftNames sub{[&](uint32_t k) { return n.in(m1 + P * k); }, [&](uint32_t k2) { return x(m1, k2); },
                 numbered(t + "x", m1) + "_"};
    TVK_TRY(dftNamed(w, Q, sign, sub));
    w.put(kSep);
  }
  // Twiddles; a product m1 * k2 of 0 leaves the value as it is.
  for (uint32_t m1 = 1; m1 < P; ++m1)
    for (uint32_t k2 = 1; k2 < Q; ++k2) {
      const double theta = (static_cast<double>(uint64_t{m1} * k2) * kTwoPi) / static_cast<double>(R);
      double sn, cs;
      sincos(theta, &sn, &cs);
      const double sv = sign * sn;
      const std::string xr = x(m1, k2) + "r", xi = x(m1, k2) + "i";
      std::vector<std::optional<Term>> re, im;
      for (auto [list, coeff, name] : {std::tuple{&re, cs, xr}, std::tuple{&re, -sv, xi}, std::tuple{&im, sv, xr},
                                       std::tuple{&im, cs, xi}}) {
        auto term = coeffTerm(coeff, name);
        if (!term) return term.error();
        list->push_back(std::move(*term));
      }
      TVK_TRY(letSum(w, y(m1, k2) + "r", re));
      w.put("; ");
      TVK_TRY(letSum(w, y(m1, k2) + "i", im));
      w.put(";").put(kSep);
    }
  for (uint32_t k2 = 0; k2 < Q; ++k2) {
    DftNames sub{[&](uint32_t m1) { return m1 == 0 || k2 == 0 ? x(m1, k2) : y(m1, k2); },
                 [&](uint32_t k1) { return n.out(k2 + Q * k1); }, numbered(t + "z", k2) + "_"};
    TVK_TRY(dftNamed(w, P, sign, sub));
    if (k2 + 1 < Q) w.put(kSep);
  }
  return w.status();
}

// The factor P of a composite radix: the direct radix closest to its square
// root whose cofactor can be generated too; 0 when there is none.
uint32_t splitFactor(uint32_t R) {
  uint32_t best = 0;
  const auto dist = [&](uint32_t q) { return q * q > R ? q * q - R : R - q * q; };
  for (uint32_t p = 2; p < R; ++p) {
    if (R % p != 0 || !directRadix(p) || !(directRadix(R / p) || splitFactor(R / p) != 0)) continue;
    if (best == 0 || dist(p) < dist(best)) best = p;
  }
  return best;
}

Status dftNamed(Writer& w, uint32_t R, double sign, const DftNames& n) {
  if (R == 1) {
    w.put("let ").put(n.out(0)).put("r=").put(n.in(0)).put("r; let ").put(n.out(0)).put("i=").put(n.in(0));
    w.put("i;");
    return w.status();
  }
  if (directRadix(R)) return directDft(w, R, sign, n);
  const uint32_t p = splitFactor(R);
  if (p == 0) return Error::NotFactorizable;
  return compositeDft(w, R, p, sign, n);
}

// The twiddle base and output offset lines of a stage.
void baseAndOffset(Writer& w, uint32_t Ns, uint32_t R) {
  if (Ns > 1) w.put("let base=j%").u(Ns).put("; ");
  w.put("let od=(j/").u(Ns).put(")*").u(uint64_t{Ns} * R);
  if (Ns > 1) w.put("+base");
  w.put(";").put(kNL8);
}

// The twiddles w^1 .. w^(R-1) of a butterfly from one table entry w^1: each
// power is the product of two lower ones, w^m = w^h * w^(m-h) with h the
// largest power of two below m, so that no twiddle is more than four
// products away from the table and the kernel reads one entry instead of
// R - 1.
void twiddlePowers(Writer& w, uint32_t R, uint64_t stride) {
  w.put("let w1v=tw[base*").u(stride).put("]; let w1r=w1v.x; let w1i=w1v.y;");
  for (uint32_t m = 2; m < R; ++m) {
    uint32_t h = 1;
    while (2 * h < m) h *= 2;
    const uint32_t k = m - h;
    w.put(kNL8).put("let w").dec(m).put("r=w").dec(h).put("r*w").dec(k).put("r-w").dec(h).put("i*w").dec(k);
    w.put("i; let w").dec(m).put("i=w").dec(h).put("r*w").dec(k).put("i+w").dec(h).put("i*w").dec(k).put("r;");
  }
  w.put(kNL8);
}

// Input m of a butterfly: loaded from `arr` at `index` + m*K, multiplied by
// its twiddle when the stage has one (fetched from the table here, unless
// `powers` says twiddlePowers has computed it).
void loadInput(Writer& w, std::string_view arr, std::string_view index, uint32_t m, uint32_t K, uint32_t Ns,
               uint64_t stride, bool powers = false) {
  if (m == 0 || Ns == 1) {
    w.put("let a").dec(m).put("v=").put(arr).put("[").put(index).put(" + ").u(uint64_t{m} * K).put("]; ");
    w.put("let a").dec(m).put("r=a").dec(m).put("v.x; let a").dec(m).put("i=a").dec(m).put("v.y;");
    return;
  }
  w.put("let z").dec(m).put("v=").put(arr).put("[").put(index).put(" + ").u(uint64_t{m} * K).put("]; ");
  w.put("let z").dec(m).put("r=z").dec(m).put("v.x; let z").dec(m).put("i=z").dec(m).put("v.y;").put(kNL8);
  // Twiddle fetch and complex multiply.
  if (!powers) {
    w.put("let w").dec(m).put("v=tw[base*").u(m * stride).put("]; ");
    w.put("let w").dec(m).put("r=w").dec(m).put("v.x; let w").dec(m).put("i=w").dec(m).put("v.y;").put(kNL8);
  }
  w.put("let a").dec(m).put("r=z").dec(m).put("r*w").dec(m).put("r-z").dec(m).put("i*w").dec(m).put("i; ");
  w.put("let a").dec(m).put("i=z").dec(m).put("r*w").dec(m).put("i+z").dec(m).put("i*w").dec(m).put("r;");
}

}  // namespace

Status radixDft(Writer& w, uint32_t R, double sign) {
  try {
    const DftNames n{[](uint32_t k) { return numbered("a", k); }, [](uint32_t k) { return numbered("o", k); }, ""};
    return dftNamed(w, R, sign, n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

namespace {

// A template with its placeholders filled: '$' the line's index among the
// lines of the plane, '#' a point's index within the line, '@' the output.
std::string fill(std::string_view t, std::string_view line, std::string_view point, uint64_t out) {
  std::string r;
  for (char c : t) {
    if (c == '$')
      r.append(line);
    else if (c == '#')
      r.append(point);
    else if (c == '@')
      r.append(std::to_string(out));
    else
      r.push_back(c);
  }
  return r;
}

}  // namespace

Status stockhamInPlace(Writer& w, uint32_t N, const Radices& radices, uint32_t wg, uint32_t lpw, const LineIo& io) {
  // A line of length 1 still passes through one (trivial) stage, which
  // loads, scales and stores.
  Radices plan = radices;
  if (plan.size() == 0) plan.r[plan.n++] = 1;
  const uint32_t S = plan.size();
  uint32_t Ns = 1;
  for (uint32_t s = 0; s < S; ++s) {
    const uint32_t R = plan[s];
    const uint32_t K = N / R;
    const uint64_t total = uint64_t{lpw} * K;
    const uint64_t iters = (total + wg - 1) / wg;
    const uint64_t stride = N / (uint64_t{Ns} * R);
    const bool first = s == 0, last = s + 1 == S;
    // Values held across the barrier between the reads and the writes of a
    // middle stage; the first stage reads global memory and the last writes
    // it, so neither holds anything.
    const bool hold = !first && !last;
    w.put(kNL4).put("// stage ").dec(s).put(": radix ").dec(R).put(", Ns=").dec(Ns);
    w.put(kNL4).put("{");
    for (uint64_t it = 0; it < iters; ++it) {
      const std::string x = numbered("x", it), ok = numbered("ok", it);
      w.put(kNL4).put("let ").put(x).put(" = tid + ").u(it * wg).put(";");
      // Butterfly x of line ll. Where global memory is read or written,
      // columns take neighbouring lines on neighbouring threads.
      if (first || last) {
        w.put(kNL4).put("let ll").dec(it).put(" = select(").put(x).put(" / ").u(K).put(", ").put(x).put(" % ").u(lpw);
        w.put(", u.lfast == 1u);");
        w.put(kNL4).put("let j").dec(it).put(" = select(").put(x).put(" % ").u(K).put(", ").put(x).put(" / ").u(lpw);
        w.put(", u.lfast == 1u);");
        w.put(kNL4).put("let ").put(ok).put(" = ").put(x).put(" < ").u(total).put(" && l0 + ll").dec(it).put(" < ");
        w.put("M;");
      } else {
        w.put(kNL4).put("let ll").dec(it).put(" = ").put(x).put(" / ").u(K).put(";");
        w.put(kNL4).put("let j").dec(it).put(" = ").put(x).put(" % ").u(K).put(";");
        w.put(kNL4).put("let ").put(ok).put(" = ").put(x).put(" < ").u(total).put(";");
      }
      if (hold) {
        w.put(kNL4).put("var q").dec(it).put(": u32;");
        for (uint32_t m = 0; m < R; ++m) w.put(" var v").dec(it).put("_").dec(m).put(": vec2<f32>;");
      }
      w.put(kNL4).put("if (").put(ok).put(") {").put(kNL8);
      w.put("let j = j").dec(it).put("; let so = ll").dec(it).put(" * ").u(N).put(";");
      if (first || last) w.put(" ").put(fill(io.setup, "(l0 + " + numbered("ll", it) + ")", "", 0));
      w.put(kNL8);
      baseAndOffset(w, Ns, R);
      if (!first && Ns > 1) twiddlePowers(w, R, stride);
      for (uint32_t m = 0; m < R; ++m) {
        if (m > 0) w.put(kNL8);
        if (first) {
          // The global load; the imaginary part carries the direction.
          const std::string point = "j + " + std::to_string(uint64_t{m} * K) + "u";
          w.put("let a").dec(m).put("v=").put(fill(io.load, "", point, m)).put("; ");
          w.put("let a").dec(m).put("r=a").dec(m).put("v.x; let a").dec(m).put("i=a").dec(m).put("v.y");
          w.put(io.conj_load ? "*u.dir;" : ";");
        } else {
          loadInput(w, "sa", "so+j", m, K, Ns, stride, true);
        }
      }
      w.put(kNL8);
      TVK_TRY(radixDft(w, R, -1.0));
      for (uint32_t m = 0; m < R; ++m) {
        w.put(kNL8);
        if (last) {
          const std::string point = "od + " + std::to_string(uint64_t{m} * Ns) + "u";
          w.put(fill(io.store, "", point, m)).put("=").put(fill(io.value, "", point, m)).put(";");
        } else if (first) {
          w.put("sa[so+od+").u(uint64_t{m} * Ns).put("]=vec2<f32>(o").dec(m).put("r, o").dec(m).put("i);");
        } else {
          if (m == 0) w.put("q").dec(it).put("=so+od;").put(kNL8);
          w.put("v").dec(it).put("_").dec(m).put("=vec2<f32>(o").dec(m).put("r, o").dec(m).put("i);");
        }
      }
      w.put(kNL4).put("}");
    }
    if (hold) {
      w.put(kNL4).put("workgroupBarrier();");
      for (uint64_t it = 0; it < iters; ++it) {
        w.put(kNL4).put("if (ok").dec(it).put(") {");
        for (uint32_t m = 0; m < R; ++m)
          w.put(" sa[q").dec(it).put("+").u(uint64_t{m} * Ns).put("]=v").dec(it).put("_").dec(m).put(";");
        w.put(" }");
      }
    }
    if (!last) w.put(kNL4).put("workgroupBarrier();");
    w.put(kNL4).put("}");
    Ns *= R;
  }
  return w.status();
}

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

namespace {

// The start every batch kernel shares: the uniform block of a pass (see
// BatchFft::axis), the twiddles of the sub-transforms, the constants of the
// plane (M lines of L points, GPP workgroups per plane), the workgroup array
// of lpw lines of n points when the lines have more than one stage, and the
// entry point up to the workgroup's plane, returning past the last plane.
void kernelStart(Writer& w, uint32_t L, uint32_t M, uint64_t gpp, const Radices& radices, uint32_t n, uint32_t lpw,
                 uint32_t wg) {
  w.put("struct U { n_planes: u32, grid_x: u32, ls: u32, ps: u32, lfast: u32, dir: f32, scale: f32, sdir: f32 }\n");
  w.put("@group(0) @binding(1) var<storage, read> tw: array<vec2<f32>>;\n");
  w.put("@group(0) @binding(2) var<uniform> u: U;\n");
  w.put("const M: u32 = ").u(M).put(";\n");
  w.put("const NN: u32 = ").u(uint64_t{L} * M).put(";\n");
  w.put("const GPP: u32 = ").u(gpp).put(";\n");
  if (radices.size() > 1) w.put("var<workgroup> sa: array<vec2<f32>, ").dec(uint64_t{lpw} * n).put(">;\n");
  w.put("@compute @workgroup_size(").dec(wg).put(")\n");
  w.put("fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) tid: u32) {\n");
  w.put("    let grp = wid.y * u.grid_x + wid.x;\n");
  w.put("    let plane = grp / GPP;\n");
  w.put("    if (plane >= u.n_planes) { return; }\n");
}

}  // namespace

Result<std::string> batchShader(uint32_t L, uint32_t M, const Radices& radices, uint32_t lpw, uint32_t wg) {
  const uint64_t gpp = (uint64_t{M} + lpw - 1) / lpw;
  Writer w;
  w.put("@group(0) @binding(0) var<storage, read_write> data: array<vec2<f32>>;\n");
  kernelStart(w, L, M, gpp, radices, L, lpw, wg);
  w.put("    let l0 = (grp % GPP) * ").u(lpw).put(";\n");
  w.put("    let pbase = plane * NN;\n");
  w.put("    _ = tw[0];");
  const LineIo io{"let gb = pbase + $ * u.ls;", "data[gb + (#) * u.ps]", true, "data[gb + (#) * u.ps]",
                  "vec2<f32>(o@r*u.scale, o@i*u.sdir)"};
  TVK_TRY(stockhamInPlace(w, L, radices, wg, lpw, io));
  w.put("\n}\n");
  TVK_TRY(w.status());
  return w.take();
}

Result<std::string> splitShader(uint32_t L, uint32_t M, uint32_t n2, uint32_t pass, const Radices& radices,
                                uint32_t lpw, uint32_t wg) {
  const uint32_t n1 = L / n2;
  const uint32_t n = pass == 0 ? n1 : n2;         // the sub-transforms' length
  const uint32_t subs = pass == 0 ? n2 : n1;      // sub-transforms per column
  const uint64_t blocks = (uint64_t{M} + lpw - 1) / lpw;  // column blocks per plane
  Writer w;
  w.put("@group(0) @binding(0) var<storage, read> src: array<vec2<f32>>;\n");
  w.put("@group(0) @binding(3) var<storage, read_write> dst: array<vec2<f32>>;\n");
  if (pass == 0) {
    w.put("@group(0) @binding(4) var<storage, read> twb: array<vec2<f32>>;\n");
    w.put("fn twm(v: vec2<f32>, k: u32) -> vec2<f32> {\n");
    w.put("    let t = twb[k];\n");
    w.put("    return vec2<f32>(v.x * t.x - v.y * t.y, v.x * t.y + v.y * t.x);\n}\n");
  }
  w.put("const CB: u32 = ").u(blocks).put(";\n");
  w.put("const N1M: u32 = ").u(uint64_t{n1} * M).put(";\n");
  w.put("const N2M: u32 = ").u(uint64_t{n2} * M).put(";\n");
  kernelStart(w, L, M, blocks * subs, radices, n, lpw, wg);
  w.put("    let sub = (grp % GPP) / CB;\n");
  w.put("    let l0 = (grp % CB) * ").u(lpw).put(";\n");
  w.put("    let pbase = plane * NN;\n");
  w.put("    _ = tw[0];");
  // Pass 0 takes rows j1 * n2 + sub of its columns (sub = j2), multiplies
  // output k1 by w_L^(j2 k1) and leaves it in row k1 * n2 + j2 of the
  // scratch; pass 1 takes the n2 rows from k1 * n2 (sub = k1) there and
  // writes output k2 to row k1 + n1 * k2.
  const LineIo io = pass == 0 ? LineIo{"let gi = pbase + sub * M + $;", "src[gi + (#) * N2M]", true,
                                       "dst[gi + (#) * N2M]", "twm(vec2<f32>(o@r, o@i), sub * (#))"}
                              : LineIo{"let gi = pbase + sub * N2M + $; let go = pbase + sub * M + $;",
                                       "src[gi + (#) * M]", false, "dst[go + (#) * N1M]",
                                       "vec2<f32>(o@r*u.scale, o@i*u.sdir)"};
  TVK_TRY(stockhamInPlace(w, n, radices, wg, lpw, io));
  w.put("\n}\n");
  TVK_TRY(w.status());
  return w.take();
}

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

}  // namespace fft
