#include "engine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace engine {

Result<Engine*> Engine::create(std::unique_ptr<gpu::native::Device> dev) {
  Engine* e = new (std::nothrow) Engine();
  if (e == nullptr) return Error::OutOfMemory;  // dev is released on return
  e->dev = std::move(dev);

  if (Status st = e->g.init(*e->dev); !st) {
    delete e;
    return st.error();
  }
  e->smi.init(e->g);
  if (Status st = e->gls.init(e->g, e->set.half); !st) {
    e->smi.deinit();
    e->g.deinit();
    delete e;
    return st.error();
  }
  e->pose.init(e->g);
  e->pr.init(e->pose, e->feats, e->ffd);
  e->syncSettings();
  return e;
}

void Engine::destroy(Engine* e) {
  if (e == nullptr) return;
  for (uint32_t side = 0; side < 2; ++side) {
    e->feats[side].deinit(e->g);
    e->releaseSide(side);
  }
  e->dropPosGift();
  if (e->pg) e->pg->deinit(e->g);
  e->pg.reset();
  if (e->sw) e->sw->deinit(e->g);
  e->sw.reset();
  e->ov.deinit(e->g);
  e->gls.deinit(e->g);
  e->events.deinit();
  e->pr.deinit();
  e->pose.deinit(e->g);
  e->smi.deinit();
  e->g.submit();  // hands recorded work and released buffers to the GPU
  e->g.deinit();
  std::unique_ptr<gpu::native::Device> dev = std::move(e->dev);
  delete e;
  dev.reset();  // the WebGPU library stays loaded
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

void Engine::setPose(const double h[9]) { std::memcpy(H, h, sizeof(H)); }

Status Engine::setFfdCps(const float* values, size_t count) {
  if (count != ffd.count()) return Error::BadControlPoints;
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
  const bool half_before = set.half;
  TVK_TRY(set.apply(text));
  syncSettings();
  if (set.half != half_before) texels_stale = true;
  return {};
}

void Engine::dropPosGift() {
  if (pg_det) pg_det->deinit();
  pg_det.reset();
  match_pos = false;
}

void Engine::releaseSide(uint32_t side) {}

}  // namespace engine
