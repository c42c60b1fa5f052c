#include "gls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "shaders.h"

namespace gls {
namespace {

using gpu::gpu::Dims;
using gpu::gpu::Gpu;

uint32_t groups8(uint32_t n) { return (n + 7) / 8; }
uint32_t groups256(uint64_t n) { return static_cast<uint32_t>((n + 255) / 256); }

// Software packed dot product for devices without dot4U8Packed.
constexpr std::string_view kDot4Packed = "fn dot4q(a: u32, b: u32) -> u32 { return dot4U8Packed(a, b); }\n";
constexpr std::string_view kDot4Lanes =
    "fn dot4q(a: u32, b: u32) -> u32 {\n"
    "  return (a & 0xFFu) * (b & 0xFFu) + ((a >> 8u) & 0xFFu) * ((b >> 8u) & 0xFFu) +\n"
    "         ((a >> 16u) & 0xFFu) * ((b >> 16u) & 0xFFu) + (a >> 24u) * (b >> 24u);\n"
    "}\n";

// The largest divisor of v not above cap (v > 0).
uint32_t largestDivisor(uint32_t v, uint32_t cap) {
  for (uint32_t d = std::min(v, cap); d > 1; --d)
    if (v % d == 0) return d;
  return 1;
}

// IEEE half to float, exact.
float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t man = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      int e = -1;
      do {
        ++e;
        man <<= 1;
      } while ((man & 0x400u) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (man & 0x3FFu) << 13;
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | man << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// clamp(v, 0, 1) in which a NaN counts as 1.
float unit(float v) {
  if (v >= 0.0f) return v <= 1.0f ? v : 1.0f;
  return v < 0.0f ? 0.0f : 1.0f;
}

// Calls f on every GPU buffer of the core, scratch sets included.
template <class Core, class F>
void eachBuf(Core& c, F&& f) {
  for (auto* b : {&c.kps,      &c.kps_b,  &c.match_j,   &c.match_rev,  &c.mag_hist,  &c.corr,     &c.fsc_xy,
                  &c.fsc_ok,   &c.fsc_list, &c.trials,  &c.affine,     &c.counters,  &c.extrema,  &c.cell_best,
                  &c.cell_pix, &c.cell_kp, &c.ori2,     &c.kdir,       &c.kdir_b,    &c.dsc,      &c.dsc_b,
                  &c.clahe_hist, &c.clahe_cdf, &c.des,  &c.des_b,      &c.desq,      &c.desq_b,   &c.ones,
                  &c.nn_part,  &c.rgba,    &c.gray_up,  &c.clahe_out,  &c.dog[0],    &c.dog[1],   &c.dog[2],
                  &c.dog[3],   &c.disk})
    f(*b);
  for (auto& [key, s] : c.scratch)
    for (auto* b : {&s.a, &s.b, &s.tmp, &s.fmap, &s.sr, &s.scores}) f(*b);
}

}  // namespace

// ---- Creation and release -------------------------------------------------------

Status Gls::init(Gpu& gpu, bool want_half) {
  g = &gpu;
  half = want_half && gpu.limits().has_f16 != 0;
  packed_dot = gpu.limits().packed_dot != 0;
  struct Fixed {
    Buf* buf;
    uint64_t bytes;
  } fixed[] = {
      {&kps, 1048576},   {&kps_b, 1048576},      {&match_j, 262144},  {&match_rev, 262144},
      {&mag_hist, 1024}, {&corr, 524288},        {&fsc_xy, 1048576},  {&fsc_ok, 262144},
      {&fsc_list, 400000}, {&trials, 3200000},   {&affine, 48},       {&counters, 1056},
      {&extrema, 16},    {&cell_best, 32400},    {&cell_pix, 32400},  {&cell_kp, 129600},
      {&ori2, 262144},   {&kdir, 262144},        {&kdir_b, 262144},   {&dsc, 262144},
      {&dsc_b, 262144},  {&clahe_hist, 65536},   {&clahe_cdf, 65536},
  };
  for (const Fixed& f : fixed) *f.buf = g->storage(f.bytes);
  p = Params{};
  structure = Structure{};
  des_dim = 216;
  n_octaves = 3;
  second_ori = true;
  auto_nt = true;
  last_nt = 0;
  corr_count = 0;
  affine_host.reset();
  disk_radius = -1.0f;
  k.init(gpu, std::string(kFile), "", "");
  k32.init(gpu, std::string(kFile), "", "");
  if (Status st = buildCode(); !st) {
    deinit(gpu);
    return st.error();
  }
  allocDescriptors();
  return {};
}

void Gls::deinit(Gpu& gpu) {
  eachBuf(*this, [&](Buf& b) { gpu.release(b); });
  scratch = {};
  dog_n = 0;
  k.deinit();
  k32.deinit();
  nt_used = {};
  last_levels = {};
  host_u32 = {};
  host_f32 = {};
}

// ---- Module texts ------------------------------------------------------------------

Result<std::string> Gls::sub(std::string_view text, std::string_view name, uint32_t value) {
  try {
    std::string marker = "const ";
    marker += name;
    marker += ": u32 = ";
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) return Error::ShaderConstant;
    const size_t from = at + marker.size();
    const size_t end = text.find("u;", from);
    if (end == std::string_view::npos) return Error::ShaderConstant;
    std::string out;
    out.reserve(text.size() + 10);
    out.append(text.substr(0, from));
    out += std::to_string(value);
    out.append(text.substr(end));
    return out;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

std::string Gls::moduleText(std::string_view prelude, std::string_view text) const {
  // The pose warp helpers, which the overlay's lattice warp shares.
  const std::string_view warp = shaders::find("warp");
  std::string out;
  out.reserve(prelude.size() + dot4q().size() + text.size() + warp.size());
  out.append(prelude).append(dot4q()).append(text).append(warp);
  return out;
}

std::string_view Gls::dot4q() const { return packed_dot ? kDot4Packed : kDot4Lanes; }

Status Gls::buildCode() {
  const Structure s = structure;
  const uint32_t d = 2 * s.n_r * s.n_angle * s.n_angle;
  const uint32_t v = s.n_r * s.n_angle * s.n_angle / 2;
  const std::pair<std::string_view, uint32_t> steps[] = {
      {"N_SIGMA", s.n_sigma},
      {"N_ANGLE", s.n_angle},
      {"N_R", s.n_r},
      {"N_TAN", 2 * s.n_angle},
      {"DES_DIM", d},
      {"NN_VEC", v},
      {"NQ_KC", v == 0 ? 1 : largestDivisor(v, 9)},
      {"NN_KC", v == 0 ? 1 : largestDivisor(v, 3)},
  };
  std::string text(shaders::find("gls_mift"));
  for (const auto& [name, value] : steps) {
    auto next = sub(text, name, value);
    if (!next) return next.error();
    text = std::move(*next);
  }
  // The old texts go first; a failure below leaves both empty, never stale.
  k.setText({});
  k32.setText({});
  try {
    std::string text32 = moduleText(kPrelude32, text);
    k.setText(half ? moduleText(kPrelude16, text) : text32);
    k32.setText(std::move(text32));
    k.setPrefix(pipeKey("", false));
    k32.setPrefix(pipeKey("", true));
  } catch (const std::bad_alloc&) {
    k.setText({});
    k32.setText({});
    return Error::OutOfMemory;
  }
  des_dim = d;
  return {};
}

void Gls::allocDescriptors() {
  const uint64_t f32_bytes = uint64_t{des_dim} * 262144;
  if (des.id != 0 && des.size >= f32_bytes) return;
  g->release(des);
  g->release(des_b);
  g->release(desq);
  g->release(desq_b);
  des = g->storage(f32_bytes);
  des_b = g->storage(f32_bytes);
  desq = g->storage(uint64_t{des_dim} * 65536);
  desq_b = g->storage(uint64_t{des_dim} * 65536);
}

// ---- Pipelines and dispatch ----------------------------------------------------------

std::string Gls::pipeKey(std::string_view entry, bool force32) const {
  std::string key = (half && !force32) ? "gls16/" : "gls32/";
  key += std::to_string(structure.n_sigma);
  key += '.';
  key += std::to_string(structure.n_angle);
  key += '.';
  key += std::to_string(structure.n_r);
  key += '/';
  key += entry;
  return key;
}

gpu::api::Bind Gls::Pwith(const Params& over) { return g->uniform(0, &over, sizeof(Params)); }

// ---- Scratch and read-back ---------------------------------------------------------------

Result<Scratch*> Gls::ensure(uint32_t w, uint32_t h) {
  const uint64_t key = uint64_t{w} << 32 | h;
  if (auto it = scratch.find(key); it != scratch.end()) return &it->second;
  Scratch* s = nullptr;
  try {
    s = &scratch.emplace(key, Scratch{}).first->second;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const uint64_t n = uint64_t{w} * h;
  s->a = storageTexels(n);
  s->b = storageTexels(n);
  s->tmp = storageTexels(n);
  s->fmap = storageTexels(n);
  s->sr = g->storage(n * 4);
  s->scores = storageTexels(n);
  return s;
}

Result<std::span<const uint32_t>> Gls::readU32(const Buf& buf, size_t n) {
  try {
    host_u32.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  g->read(buf.id, 0, host_u32.data(), n * 4);
  TVK_TRY(g->wait());
  return std::span<const uint32_t>(host_u32.data(), n);
}

Result<std::span<const float>> Gls::readF32(const Buf& buf, size_t n) {
  try {
    host_f32.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  g->read(buf.id, 0, host_f32.data(), n * 4);
  TVK_TRY(g->wait());
  return std::span<const float>(host_f32.data(), n);
}

// ---- Blur and resize ------------------------------------------------------------------------

Status Gls::gauss(const Buf& src, const Buf& dst, uint32_t w, uint32_t h) {
  auto s = ensure(w, h);
  if (!s) return s.error();
  p.w = w;
  p.h = h;
  const Buf tmp = (*s)->tmp;
  run("gauss_h", groups8(w), groups8(h), {P(), src.at(1), tmp.at(2)});
  run("gauss_v", groups8(w), groups8(h), {P(), tmp.at(1), dst.at(2)});
  return {};
}

void Gls::resize(const Buf& src, const Buf& dst, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  p.src_w = sw;
  p.src_h = sh;
  p.w = dw;
  p.h = dh;
  run("resize_bilinear", groups8(dw), groups8(dh), {P(), src.at(1), dst.at(2)});
}

// ---- Intake and texel conversions -------------------------------------------------------------

Gls::Gray Gls::uploadGray(const float* pixels, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t{w} * h;
  Buf f32 = g->storage(n * 4);
  g->write(f32.id, pixels, n * 4);
  if (!half) return Gray{f32, Buf{}, w, h};
  Buf tex = storageTexels(n);
  packTexels(f32, tex, n, 0, 0);
  return Gray{tex, f32, w, h};
}

Gls::Gray Gls::uploadRgba(const uint8_t* rgba8, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t{w} * h;
  g->ensure(rgba, n * 4);
  g->write(rgba.id, rgba8, n * 4);
  p.w = p.src_w = w;
  p.h = p.src_h = h;
  Buf f32 = g->storage(n * 4);
  run32("rgba_to_gray_buf", groups8(w), groups8(h), {P(), f32.at(2), rgba.at(4)});
  if (!half) return Gray{f32, Buf{}, w, h};
  Buf tex = storageTexels(n);
  packTexels(f32, tex, n, 0, 0);
  return Gray{tex, f32, w, h};
}

void Gls::writeGray(const Buf& dst, const float* values, uint64_t n) {
  if (!half) {
    g->write(dst.id, values, n * 4);
    return;
  }
  g->ensure(gray_up, n * 4);
  g->write(gray_up.id, values, n * 4);
  packTexels(gray_up, dst, n, 0, 0);
}

void Gls::packTexels(const Buf& src, const Buf& dst, uint64_t n, uint32_t src_off, uint32_t dst_off) {
  Params q = p;
  q.w = static_cast<uint32_t>(n);
  q.h = 1;
  q.off_src = src_off;
  q.off_dst = dst_off;
  k.run("f32_to_texel", Dims::flat(groups256(n)), q, {dst.at(2), src.at(26)});
}

void Gls::promoteTexels(const Buf& src, const Buf& dst, uint64_t n, uint32_t src_off, uint32_t dst_off) {
  if (!half) {
    g->copy(src, uint64_t{src_off} * 4, dst, uint64_t{dst_off} * 4, n * 4);
    return;
  }
  Params q = p;
  q.w = static_cast<uint32_t>(n);
  q.h = 1;
  q.off_src = src_off;
  q.off_dst = dst_off;
  k.run("texel_to_f32", Dims::flat(groups256(n)), q, {src.at(1), dst.at(26)});
}

Status Gls::readTexels(const Buf& src, uint64_t n, float* out) {
  if (!half) {
    g->read(src.id, 0, out, n * 4);
    return g->wait();
  }
  std::vector<uint16_t> bits;
  try {
    bits.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  g->read(src.id, 0, bits.data(), n * 2);
  TVK_TRY(g->wait());
  for (uint64_t i = 0; i < n; ++i) out[i] = halfToFloat(bits[i]);
  return {};
}

// ---- Preparation filters ---------------------------------------------------------------------

ClaheLayout claheLayout(uint32_t w, uint32_t h, uint32_t bins, uint32_t grid) {
  ClaheLayout l;
  l.g = grid < 3 ? 2 : grid > 8 ? 8 : grid;
  l.bins = bins < 9 ? 8 : bins > 256 ? 256 : bins;
  l.h_pad = (l.g - h % l.g) % l.g;
  l.w_pad = (l.g - w % l.g) % l.g;
  l.th = std::max<uint32_t>((h + l.h_pad) / l.g, 1);
  l.tw = std::max<uint32_t>((w + l.w_pad) / l.g, 1);
  return l;
}

void Gls::clahe(const Buf& src32, const Buf& dst, uint32_t w, uint32_t h, float clip, uint32_t bins,
                uint32_t grid) {
  const Params saved = p;
  const ClaheLayout l = claheLayout(w, h, bins, grid);
  p.w = w;
  p.h = h;
  p.src_w = l.th;
  p.src_h = l.tw;
  p.n_query = l.g;
  p.n_db = l.g;
  p.seed = l.bins;
  p.n_trials = l.h_pad;
  p.grid = l.w_pad;
  p.tau = clip;
  const uint64_t n = uint64_t{w} * h;
  Buf out = dst;
  if (half) {
    g->ensure(clahe_out, n * 4);
    out = clahe_out;
  }
  g->clear(clahe_hist);
  run32("clahe_hist", groups8(w + l.w_pad), groups8(h + l.h_pad), {P(), src32.at(1), clahe_hist.at(24)});
  run32("clahe_cdf", (l.g * l.g + 15) / 16, 1, {P(), clahe_hist.at(24), clahe_cdf.at(25)});
  run32("clahe_apply", groups8(w), groups8(h), {P(), src32.at(1), out.at(2), clahe_cdf.at(25)});
  if (half) packTexels(clahe_out, dst, n, 0, 0);
  p = saved;
}

BandPasses bandPasses(double fine, double coarse) {
  const double f = fine > 0 ? fine : 1.0;
  const double lo = std::max(std::min(std::round(f * f), 16.0), 1.0);
  const double c = coarse > 0 ? coarse : 6.0;
  const double hi = std::max(std::min(std::round(c * c), 64.0), lo + 1.0);
  return BandPasses{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
}

Status Gls::bandpass(const Buf& buf, uint32_t w, uint32_t h, double fine, double coarse) {
  const BandPasses bp = bandPasses(fine, coarse);
  const uint64_t n = uint64_t{w} * h;
  ensureDog(w, h);
  TVK_TRY(blurPasses(buf, dog[2], w, h, bp.lo));
  TVK_TRY(blurPasses(dog[2], dog[3], w, h, bp.hi - bp.lo));
  std::vector<float> a, b;
  try {
    a.resize(n);
    b.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  TVK_TRY(readTexels(dog[2], n, a.data()));
  TVK_TRY(readTexels(dog[3], n, b.data()));
  float lo = 0, hi = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const float d = unit(a[i]) - unit(b[i]);
    a[i] = d;
    if (i == 0 || d < lo) lo = d;
    if (i == 0 || d > hi) hi = d;
  }
  const float s = hi > lo ? 1.0f / (hi - lo) : 0.0f;
  for (uint64_t i = 0; i < n; ++i) a[i] = (a[i] - lo) * s;
  writeGray(buf, a.data(), n);
  return {};
}

Status Gls::invert(const Buf& buf, uint64_t n) {
  std::vector<float> v;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  TVK_TRY(readTexels(buf, n, v.data()));
  for (float& x : v) x = 1.0f - unit(x);
  writeGray(buf, v.data(), n);
  return {};
}

Status Gls::blurPasses(const Buf& src, const Buf& dst, uint32_t w, uint32_t h, uint32_t passes) {
  if (passes == 0) {
    if (src.id != dst.id) g->copy(src, dst, 0, texelBytes(uint64_t{w} * h));
    return {};
  }
  ensureDog(w, h);
  Buf cur = src;
  for (uint32_t i = 0; i < passes; ++i) {
    const Buf target = i + 1 == passes ? dst : dog[i % 2];
    TVK_TRY(gauss(cur, target, w, h));
    cur = target;
  }
  return {};
}

void Gls::ensureDog(uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t{w} * h;
  if (dog_n == n && dog[0].id != 0) return;
  for (Buf& b : dog) {
    g->release(b);
    b = storageTexels(n);
  }
  dog_n = static_cast<uint32_t>(n);
}

// ---- Sides and accounting -------------------------------------------------------------------------

void Gls::swapSides() {
  std::swap(kps, kps_b);
  std::swap(des, des_b);
  std::swap(desq, desq_b);
  std::swap(dsc, dsc_b);
  std::swap(kdir, kdir_b);
}

uint64_t Gls::heldBytes() const {
  uint64_t sum = 0;
  eachBuf(*this, [&](const Buf& b) { sum += b.size; });
  return sum;
}

}  // namespace gls
