/*
 * Creates, rebuilds and releases the GLS core's GPU buffers and module texts. init allocates the
 * fixed buffers, chooses the texel width and dot product, then calls buildCode; buildCode must run
 * again whenever structure changes, so that k, nn.k, fsc.k and every attached member get new texts
 * or key prefixes. Descriptor buffers and per-size scratch sets are created on demand, and
 * read-backs reuse host_u32/host_f32, so a returned span lasts only until the next read of its
 * type. eachBuf is the one buffer list behind deinit and heldBytes, so a buffer left out of it is
 * neither released nor counted.
 */
#include "gls.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "shaders.h"

namespace gls {
namespace {

using gpu::gpu::Gpu;

// Software packed dot product for devices without dot4U8Packed.
constexpr std::string_view kDot4Packed = "fn dot4q(a: u32, b: u32) -> u32 { return dot4U8Packed(a, b); }\n";
// Plain-integer fallback with the same result: the sum of the products of the four byte lanes.
constexpr std::string_view kDot4Lanes =
    "fn dot4q(a: u32, b: u32) -> u32 {\n"
    "  return (a & 0xFFu) * (b & 0xFFu) + ((a >> 8u) & 0xFFu) * ((b >> 8u) & 0xFFu) +\n"
    "         ((a >> 16u) & 0xFFu) * ((b >> 16u) & 0xFFu) + (a >> 24u) * (b >> 24u);\n"
    "}\n";

// Calls f on every GPU buffer of the core, scratch sets included.
template <class Core, class F>
void eachBuf(Core& c, F&& f) {
  // Any buffer added to the core must be listed here, or deinit leaks it and heldBytes misses it.
  for (auto* b : {&c.kps,      &c.kps_b,    &c.match_j,    &c.match_rev,  &c.mag_hist, &c.fsc.corr, &c.fsc.xy,
                  &c.fsc.ok,   &c.fsc.list, &c.fsc.trials, &c.fsc.affine, &c.counters, &c.extrema,  &c.cell_best,
                  &c.cell_pix, &c.cell_kp,  &c.ori2,       &c.kdir,       &c.kdir_b,   &c.dsc,      &c.dsc_b,
                  &c.des,      &c.des_b,    &c.desq,       &c.desq_b,     &c.ones,     &c.nn.part,  &c.disk})
    f(*b);
  // Each cached image size contributes its five scratch buffers.
  for (auto& [key, s] : c.scratch)
    for (auto* b : {&s.a, &s.b, &s.fmap, &s.sr, &s.scores}) f(*b);
}

}  // namespace

// ---- Creation and release -------------------------------------------------------

Status Gls::init(Gpu& gpu, bool want_half) {
  g = &gpu;
  // 16-bit texels need both the setting and the device's shader-f16 grant.
  half = want_half && gpu.limits().has_f16 != 0;
  packed_dot = gpu.limits().packed_dot != 0;
  struct Fixed {
    Buf* buf;
    uint64_t bytes;
  } fixed[] = {
      {&kps, 1048576},     {&kps_b, 1048576},  {&match_j, 262144}, {&match_rev, 262144}, {&mag_hist, 1024},
      {&fsc.corr, 524288}, {&fsc.xy, 1048576}, {&fsc.ok, 262144},  {&fsc.list, 400000},  {&fsc.trials, 3200000},
      {&fsc.affine, 48},   {&counters, 1056},  {&extrema, 16},     {&cell_best, 32400},  {&cell_pix, 32400},
      {&cell_kp, 129600},  {&ori2, 262144},    {&kdir, 262144},    {&kdir_b, 262144},    {&dsc, 262144},
      {&dsc_b, 262144},
  };
  // storage rounds each size up to a multiple of 16, with 16 as the minimum.
  for (const Fixed& f : fixed) *f.buf = g->storage(f.bytes);
  p = Params{};
  structure = Structure{};
  des_dim = 216;
  n_octaves = 3;
  second_ori = true;
  auto_nt = true;
  last_nt = 0;
  fsc.corr_count = 0;
  fsc.affine_host.reset();
  disk_radius = -1.0f;
  k.init(gpu, std::string(kFile), "", "");
  nn.k.init(gpu, std::string(kFile), "", "");
  fsc.k.init(gpu, std::string(kFile), "", std::string(shaders::find("fsc")));
  // On failure deinit releases the fixed buffers made above, so init leaves nothing behind.
  if (Status st = buildCode(); !st) {
    deinit(gpu);
    return st.error();
  }
  // The descriptor buffers come with a side's first GLS-MIFT detection,
  // sized by what it can fill: an engine on POS-GIFT never needs them.
  return {};
}

void Gls::deinit(Gpu& gpu) {
  eachBuf(*this, [&](Buf& b) { gpu.release(b); });
  // Cleared only after eachBuf has released the scratch buffers, which it finds by walking this
  // map.
  scratch = {};
  k.deinit();
  nn.k.deinit();
  fsc.k.deinit();
  nt_used = {};
  last_levels = {};
  host_u32 = {};
  host_f32 = {};
}

void Gls::attach(gpu::gpu::Kernels& member, bool sixteen) {
  family.push_back(Member{&member, sixteen});
  // The member gets its key prefix at once; buildCode renames it again after a structure change.
  member.setPrefix(familyPrefix(sixteen));
}

std::string Gls::familyPrefix(bool sixteen) const {
  // Example: sixteen with the default structure gives "gls16/4.6.3/".
  std::string key = sixteen ? "gls16/" : "gls32/";
  key += std::to_string(structure.n_sigma);
  key += '.';
  key += std::to_string(structure.n_angle);
  key += '.';
  key += std::to_string(structure.n_r);
  key += '/';
  return key;
}

// ---- Module texts ------------------------------------------------------------------

Result<std::string> Gls::sub(std::string_view text, std::string_view name, uint32_t value) {
  try {
    std::string marker = "const ";
    marker += name;
    marker += ": u32 = ";
    // Only the first occurrence is replaced, and only the digits between ": u32 = " and "u;". For
    // example "const N_R: u32 = 3u;" with value 5 becomes "const N_R: u32 = 5u;".
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) return Error::ShaderConstant;
    const size_t from = at + marker.size();
    const size_t end = text.find("u;", from);
    if (end == std::string_view::npos) return Error::ShaderConstant;
    std::string out;
    // The extra 10 bytes cover the widest decimal u32.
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
  std::string out;
  out.reserve(prelude.size() + dot4q().size() + text.size());
  out.append(prelude).append(dot4q()).append(text);
  return out;
}

std::string_view Gls::dot4q() const { return packed_dot ? kDot4Packed : kDot4Lanes; }

Status Gls::buildCode() {
  const Structure s = structure;
  // With the default structure 4, 6, 3: d = 2·3·6·6 = 216, v = 3·6·6/2 = 54, and N_TAN = 12.
  const uint32_t d = 2 * s.n_r * s.n_angle * s.n_angle;
  const uint32_t v = s.n_r * s.n_angle * s.n_angle / 2;
  const std::pair<std::string_view, uint32_t> steps[] = {
      {"N_SIGMA", s.n_sigma},   {"N_ANGLE", s.n_angle}, {"N_R", s.n_r},
      {"N_TAN", 2 * s.n_angle}, {"DES_DIM", d},         {"NN_VEC", v},
  };
  std::string text(shaders::find("gls_mift"));
  for (const auto& [name, value] : steps) {
    auto next = sub(text, name, value);
    // The first missing constant stops the build; the old texts stay in place.
    if (!next) return next.error();
    text = std::move(*next);
  }
  // The old texts go first; a failure below leaves them empty, never stale.
  for (gpu::gpu::Kernels* m : {&k, &nn.k}) m->setText({});
  auto matcher = match::nnText(d, v, 3, dot4q());
  if (!matcher) return matcher.error();
  try {
    k.setText(moduleText(half ? prep::kPrelude16 : prep::kPrelude32, text));
    nn.k.setText(std::move(*matcher));
    k.setPrefix(familyPrefix(half));
    nn.k.setPrefix(familyPrefix(half));
    fsc.k.setPrefix(familyPrefix(false));
    // Prefixes carry the structure, so pipelines cached under the previous structure are never
    // picked up again.
    for (const Member& m : family) m.kernels->setPrefix(familyPrefix(m.sixteen));
  } catch (const std::bad_alloc&) {
    for (gpu::gpu::Kernels* m : {&k, &nn.k}) m->setText({});
    return Error::OutOfMemory;
  }
  // Set only after success; allocDescriptors sizes the descriptor buffers from it.
  des_dim = d;
  return {};
}

Status Gls::allocDescriptors(uint32_t side, uint32_t slots) {
  // Example with des_dim 216 and 1000 slots: 864,000 float bytes and 216,000 8-bit bytes.
  slots = std::clamp<uint32_t>(slots, 1, 65536);
  Buf& d = side == 0 ? des : des_b;
  Buf& q = side == 0 ? desq : desq_b;
  // The 8-bit copy grows with the floats, so the floats' size tells both.
  const uint64_t f32_bytes = uint64_t{des_dim} * 4 * slots;
  // Grows only and never shrinks; regrowing drops the old contents of both buffers.
  if (d.id != 0 && d.size >= f32_bytes) return {};
  g->release(d);
  g->release(q);
  d = g->storage(f32_bytes);
  q = g->storage(uint64_t{des_dim} * slots);
  if (d.id == 0 || q.id == 0) {
    g->release(d);
    g->release(q);
    return Error::OutOfMemory;
  }
  return {};
}

// ---- Pipelines and dispatch ----------------------------------------------------------

std::string Gls::pipeKey(std::string_view entry, bool force32) const {
  // force32 selects the gls32 key even when the core works in 16-bit texels.
  std::string key = familyPrefix(half && !force32);
  key += entry;
  return key;
}

// The bytes are copied into the uniform staging ring at once, so the caller may change `over`
// afterwards.
gpu::api::Bind Gls::Pwith(const Params& over) { return g->uniform(0, &over, sizeof(Params)); }

// ---- Scratch and read-back ---------------------------------------------------------------

Result<Scratch*> Gls::ensure(uint32_t w, uint32_t h) {
  // Width in the high word and height in the low word give each size its own key; sets stay until
  // deinit.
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
  s->fmap = storageTexels(n);
  s->sr = g->storage(n * 4);
  s->scores = storageTexels(n);
  return s;
}

Result<std::span<const uint32_t>> Gls::readU32(const Buf& buf, size_t n) {
  try {
    // Reuses one host vector, so the span returned earlier now shows the new contents.
    host_u32.resize(n);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // Reads n words, i.e. n·4 bytes from offset 0; the wait submits the recorded work first.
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

// ---- Sides and accounting -------------------------------------------------------------------------

void Gls::swapSides() {
  // Only the per-side detection buffers trade places; match and working buffers stay where they
  // are.
  std::swap(kps, kps_b);
  std::swap(des, des_b);
  std::swap(desq, desq_b);
  std::swap(dsc, dsc_b);
  std::swap(kdir, kdir_b);
}

uint64_t Gls::heldBytes() const {
  uint64_t sum = 0;
  // Released buffers have size 0, so they add nothing.
  eachBuf(*this, [&](const Buf& b) { sum += b.size; });
  return sum;
}

}  // namespace gls
