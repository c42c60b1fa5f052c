// The WGSL text of the FFT kernels: the number formatter, the straight-line
// radix butterflies, the Stockham stages and the whole kernels. Every
// coefficient is computed on the host in f64 and enters the text as a literal.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <tuple>
#include <vector>

#include "fft/fft.h"

namespace fft {

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// ---- WGSL text ---------------------------------------------------------------------

namespace {

// The one number formatter of the kernel texts: the shortest digits that read
// back as the same double, in positional notation (fixed format with no
// precision gives the shortest round trip and never an exponent).
class NumText {
 public:
  explicit NumText(double v) {
    auto r = std::to_chars(b_, b_ + sizeof(b_), v, std::chars_format::fixed);
    n_ = static_cast<size_t>(r.ptr - b_);
  }
  std::string_view view() const { return {b_, n_}; }

 private:
  char b_[400];  // the longest fixed form of a double is below 330 characters
  size_t n_ = 0;
};

}  // namespace

Writer& Writer::put(std::string_view t) {
  if (failed_) return *this;
  try {
    s_.append(t);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  return *this;
}

Writer& Writer::dec(uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof(b), v);
  return put(std::string_view(b, static_cast<size_t>(r.ptr - b)));
}

Writer& Writer::u(uint64_t v) { return dec(v).put("u"); }

Writer& Writer::num(double v) {
  NumText t(v);
  return put(t.view());
}

Status Writer::status() const {
  if (failed_) return Error::WriteFailed;
  return {};
}

std::string jsNum(double v) { return std::string(NumText(v).view()); }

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
  if (Ns > 1) w.put("let base=j%").u(Ns).put("; ");
  w.put("let od=(j/").u(Ns).put(")*").u(uint64_t{Ns} * R);
  if (Ns > 1) w.put("+base");
  w.put(";").put(kNL8);
}

// Input m of a butterfly: loaded from `arr` at `index` + m*K, multiplied by
// its twiddle when the stage has one.
void loadInput(Writer& w, std::string_view arr, std::string_view index, uint32_t m, uint32_t K, uint32_t Ns,
               uint64_t stride) {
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
  w.put("let a").dec(m).put("r=z").dec(m).put("r*w").dec(m).put("r-z").dec(m).put("i*w").dec(m).put("i; ");
  w.put("let a").dec(m).put("i=z").dec(m).put("r*w").dec(m).put("i+z").dec(m).put("i*w").dec(m).put("r;");
}

}  // namespace

Status radixDft(Writer& w, uint32_t R, double sign) {
  try {
    return radixDftImpl(w, R, sign);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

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
    w.put("fn split(e: u32) -> vec2<u32> { return vec2<u32>(e % LPW, e / LPW); }\n");
  }
  w.put("@compute @workgroup_size(").dec(wg).put(")\n");
  w.put("fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {\n");
  w.put("    let line0 = (wid.y * u.grid_x + wid.x) * LPW;\n");
  w.put("    if (line0 >= u.n_lines) { return; }\n");
  w.put("    let pbase = (line0 / M) * NN;\n");
  w.put("    let l0 = line0 % M;\n");
  w.put("    let tid = lid.x;\n");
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
