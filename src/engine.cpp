#include "engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace engine {

Result<Engine*> Engine::create(std::unique_ptr<gpu::native::Device> dev) {
  Engine* e = new (std::nothrow) Engine();
  if (e == nullptr) return Error::OutOfMemory;  // dev is released on return
  e->dev = std::move(dev);

  // A failure deletes the engine, which releases whatever was built.
  auto failed = [e](Status st) {
    delete e;
    return st.error();
  };
  if (Status st = e->g.init(*e->dev); !st) return failed(st);
  e->smi.init(e->g, e->fft_plans);
  if (Status st = e->prep.init(e->g, e->set.half, gls::Gls::kFile); !st) return failed(st);
  if (Status st = e->gls.init(e->g, e->set.half); !st) return failed(st);
  if (Status st = e->ov.init(e->g); !st) return failed(st);
  e->joinGlsFamily();
  e->pose.init(e->smi);
  e->pr.init(e->pose, e->feats[0], e->feats[1], e->ffd);
  e->syncSettings();
  return e;
}

void Engine::fail(std::string_view op, Error err) {
  const std::string_view name = errorName(err);
  const size_t n = op.size() + 2 + name.size();
  if (n > kErrMax) {
    err_len = 0;
    return;
  }
  std::memcpy(err_buf, op.data(), op.size());
  std::memcpy(err_buf + op.size(), ": ", 2);
  std::memcpy(err_buf + op.size() + 2, name.data(), name.size());
  err_len = n;
}

search::Sweep& Engine::sweeper() {
  if (!sw) {
    sw = std::make_unique<search::Sweep>();
    sw->init(g, smi);
  }
  return *sw;
}

Status Engine::setFfdCps(const float* values, size_t count) {
  if (count != ffd.count() || values == nullptr) return Error::BadControlPoints;
  std::memcpy(ffd.cps, values, count * sizeof(float));
  return {};
}

void Engine::syncSettings() {
  pr.set.family = set.family();
  pr.set.exact = set.exact;
  pr.set.edge = set.metric == settings::Metric::smi_edge;
  pr.set.symmetric = set.symmetric;
  const uint32_t g_new = std::clamp<uint32_t>(set.ffd_grid, 2, 16);
  if (ffd.g != g_new) {
    ffd.g = g_new;
    std::fill(std::begin(ffd.cps), std::end(ffd.cps), 0.0f);
  }
  ffd.on = set.ffd;
  ffd.source = set.ffd_source;
}

Status Engine::configure(std::string_view text) {
  // A failed apply keeps the members before the bad one, so the derived
  // state follows whatever the record now holds, on either outcome.
  const Status st = set.apply(text);
  syncSettings();
  return st;
}

void Engine::joinGlsFamily() {
  gls.prep = &prep;
  gls.attach(prep.k, prep.half);
  gls.attach(prep.k32, false);
  gls.attach(ov.warp[0], false);
  gls.attach(ov.warp[1], true);
}

bool Engine::texelsStale() const { return prep.half != (set.half && g.limits().has_f16 != 0); }

void Engine::dropPosGift() {
  if (pg_det) pg_det->deinit();
  pg_det.reset();
  match_pos = false;
}

// ---- Images: intake, working texels and preparation ------------------------------

namespace {

// Widest side: the CLAHE histogram pass covers the image plus up to 7
// mirrored columns or rows in workgroups of 8, within 65535 per dimension.
constexpr uint32_t kMaxSide = 8 * 65534;
// Bytes per pixel of the largest buffer kept for one image: the score
// features' five-plane f32 stack, bound whole by its kernels.
constexpr uint64_t kWidestBytesPerPixel = 20;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether every value is finite: one NaN or infinity would spread through
// every statistic of the score features and leave them all zero.
bool allFinite(const float* v, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

bool BakeKey::same(const BakeKey& o) const {
  return sameBits(fine, o.fine) && sameBits(coarse, o.coarse) && grid == o.grid && bins == o.bins &&
         clahe == o.clahe && band == o.band && invert == o.invert;
}

void Engine::releaseSide(uint32_t side) {
  Side& s = sides[side];
  g.release(s.img.raw);
  g.release(s.img.raw32);
  g.release(s.work);
  g.release(s.work32);
  g.release(s.det);
}

bool Engine::imageFits(uint32_t w, uint32_t h) const {
  if (w < 8 || h < 8 || w > kMaxSide || h > kMaxSide) return false;
  const uint64_t n = uint64_t{w} * h;
  if (n > UINT32_MAX) return false;  // pixel indices are u32 in every kernel
  const uint64_t widest = n * kWidestBytesPerPixel;
  return widest <= g.limits().max_buffer && widest <= g.limits().max_storage_binding;
}

void Engine::setSide(uint32_t side, const prep::Gray& img) {
  Side& s = sides[side];
  s.img = img;
  s.w = img.w;
  s.h = img.h;
  s.has = true;
  s.work = {};
  s.work32 = {};
  s.det = {};
  s.baked.reset();
  s.ready = false;
}

Status Engine::setImageGray(uint32_t side, const float* pixels, uint64_t count, uint32_t w, uint32_t h,
                            bool preprocess) {
  if (side > 1 || pixels == nullptr || !imageFits(w, h) || count < uint64_t{w} * h) return Error::BadImage;
  const uint64_t n = uint64_t{w} * h;
  if (!allFinite(pixels, n)) return Error::BadImage;
  if (texelsStale()) TVK_TRY(rebuildTexels());
  // The filters see an image in another range mapped into [0, 1]; the
  // side keeps that image, so a texel rebuild uploads it again as it is.
  std::vector<float> unit;
  if (preprocess) {
    auto mapped = prep::intoUnitRange(std::span<const float>(pixels, n), unit);
    if (!mapped) return mapped.error();
    if (*mapped) pixels = unit.data();
  }
  return replaceSide(side, prep.uploadGray(pixels, w, h), preprocess);
}

Status Engine::setImageRgba(uint32_t side, const uint8_t* rgba8, uint32_t w, uint32_t h) {
  if (side > 1 || rgba8 == nullptr || !imageFits(w, h)) return Error::BadImage;
  if (texelsStale()) TVK_TRY(rebuildTexels());
  return replaceSide(side, prep.uploadRgba(rgba8, w, h), true);
}

Status Engine::replaceSide(uint32_t side, const prep::Gray& img, bool preprocess) {
  installSide(side, img, preprocess);
  return bake(side);
}

void Engine::installSide(uint32_t side, const prep::Gray& img, bool preprocess) {
  releaseSide(side);
  sides[side] = Side{};
  sides[side].preprocess = preprocess;
  setSide(side, img);
}

Status Engine::rebuildTexels() {
  std::vector<float> host[2];
  try {
    for (uint32_t s = 0; s < 2; ++s)
      if (sides[s].has) host[s].resize(uint64_t{sides[s].w} * sides[s].h);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (uint32_t s = 0; s < 2; ++s)
    if (sides[s].has) g.read(sides[s].img.f32().id, 0, host[s].data(), host[s].size() * 4);
  TVK_TRY(g.wait());

  // The new modules are built before the old ones go, so that a failure
  // keeps the old ones and the texels that match them.
  prep::Prep fresh_prep;
  TVK_TRY(fresh_prep.init(g, set.half, gls::Gls::kFile));
  gls::Gls fresh;
  if (Status st = fresh.init(g, set.half); !st) {
    fresh_prep.deinit();
    return st;
  }
  std::swap(prep, fresh_prep);
  std::swap(gls, fresh);
  joinGlsFamily();
  fresh.deinit(g);
  fresh_prep.deinit();
  // The old core's keypoint and descriptor buffers went with it.
  kept.drop();
  kp_n[0] = kp_n[1] = 0;
  levels[0].clear();
  levels[1].clear();
  matched = false;
  dropPosGift();

  // Every side gets texels of the new width before any is prepared, so a
  // failed preparation leaves no side with texels of the old width.
  for (uint32_t s = 0; s < 2; ++s) {
    if (!sides[s].has) continue;
    installSide(s, prep.uploadGray(host[s].data(), sides[s].w, sides[s].h), sides[s].preprocess);
  }
  for (uint32_t s = 0; s < 2; ++s)
    if (sides[s].has) TVK_TRY(bake(s));
  return {};
}

Status Engine::refreshImages() {
  if (texelsStale()) TVK_TRY(rebuildTexels());
  return ensureBaked();
}

Status Engine::workImage(uint32_t side, float* out, size_t len) {
  if (side > 1 || !sides[side].has) return Error::NoImage;
  TVK_TRY(refreshImages());
  const Side& s = sides[side];
  const uint64_t n = uint64_t{s.w} * s.h;
  if (out == nullptr || len < n) return Error::BufferTooSmall;
  g.read(s.work32.id, 0, out, n * 4);
  return g.wait();
}

void Engine::swap() {
  std::swap(sides[0], sides[1]);
  std::swap(feats[0], feats[1]);
  std::swap(kp_n[0], kp_n[1]);
  std::swap(levels[0], levels[1]);
  gls.swapSides();
  kept.drop();
  if (pg_det) {
    kp_n[0] = kp_n[1] = 0;
    dropPosGift();
  }
  match_pos = false;
  matched = false;
  if (hasImages() && sides[0].ready && sides[1].ready) smi.pairArea(feats[0], feats[1]);
}

BakeKey Engine::bakeKey() const {
  return BakeKey{set.bp_fine, set.bp_coarse, set.clahe_grid, set.clahe_bins, set.clahe, set.band, set.invert};
}

Status Engine::bake(uint32_t side) {
  Side& s = sides[side];
  s.ready = false;  // until every step below has run
  kept.side[side] = false;  // a detection reads the prepared image
  const uint64_t n = uint64_t{s.w} * s.h;
  if (s.work.id == 0) s.work = prep.storageTexels(n);
  if (s.preprocess && set.clahe)
    prep.clahe(s.img.f32(), s.work, s.w, s.h, 40.0f, set.clahe_bins, set.clahe_grid);
  else
    g.copy(s.img.raw, s.work, 0, prep.texelBytes(n));
  if (s.preprocess && set.band) TVK_TRY(prep.bandpass(s.work, s.w, s.h, set.bp_fine, set.bp_coarse));
  if (s.preprocess && set.invert) TVK_TRY(prep.invert(s.work, n));
  g.ensure(s.work32, n * 4);
  prep.promoteTexels(s.work, s.work32, n, 0, 0);
  if (s.preprocess)
    s.baked = bakeKey();
  else
    s.baked.reset();
  const bool normal = set.metric == settings::Metric::e4 || set.metric == settings::Metric::lmax;
  smi.prepare(s.work32, s.w, s.h, feats[side], normal);
  // Detection reads the working image clamped at the robust fences that the
  // score features were just prepared with, so that a few extreme pixels do
  // not set the contrast of its filter responses and maps; an image with no
  // pixel beyond them is detected as it is, bit for bit.
  if (s.det.id == 0) s.det = prep.storageTexels(n);
  prep.packTexels(smi.winsorised(s.work32, s.w, s.h), s.det, n, 0, 0);
  kp_n[side] = 0;
  matched = false;
  dropPosGift();
  if (hasImages()) smi.pairArea(feats[0], feats[1]);
  g.submit();
  s.ready = true;
  return {};
}

Status Engine::ensureBaked() {
  const BakeKey key = bakeKey();
  for (uint32_t side = 0; side < 2; ++side) {
    const Side& s = sides[side];
    if (!s.has) continue;
    // A side whose last preparation did not complete is prepared again, as
    // is a filtered side whose preparation settings changed.
    const bool stale = !s.ready || (s.preprocess && (!s.baked || !s.baked->same(key)));
    if (stale) TVK_TRY(bake(side));
  }
  return {};
}

Status Engine::needImages() {
  if (!hasImages()) return Error::NoImages;
  if (texelsStale()) TVK_TRY(rebuildTexels());
  TVK_TRY(ensureBaked());
  syncFeatures();
  return {};
}

void Engine::syncFeatures() {
  const bool normal = set.metric == settings::Metric::e4 || set.metric == settings::Metric::lmax;
  bool rebuilt = false;
  for (uint32_t side = 0; side < 2; ++side) {
    const Side& s = sides[side];
    if (!s.has || feats[side].normal == normal) continue;
    smi.prepare(s.work32, s.w, s.h, feats[side], normal);
    rebuilt = true;
  }
  if (rebuilt && hasImages()) smi.pairArea(feats[0], feats[1]);
}

exporter::Opts Engine::warpOpts() const {
  exporter::Opts o;
  o.H = H;
  if (ffd.on) o.cps = std::span<const float>(ffd.cps, ffd.count());
  o.g = ffd.g;
  o.lw = sides[0].w;
  o.lh = sides[0].h;
  o.rw = sides[1].w;
  o.rh = sides[1].h;
  o.source = ffd.source;
  return o;
}

uint64_t Engine::imageBytes() const {
  uint64_t sum = gls.heldBytes() + prep.heldBytes();
  for (uint32_t side = 0; side < 2; ++side) {
    const Side& s = sides[side];
    sum += s.img.raw.size + s.img.raw32.size + s.work.size + s.work32.size + s.det.size;
    const smi::Features& f = feats[side];
    sum += f.feat.size + f.mag.size + f.acf.size + f.stack.size + f.stack_edge.size;
  }
  return sum;
}

}  // namespace engine
