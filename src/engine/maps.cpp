// The engine's score map operations: the options from the settings, the
// shift and roto-scale maps of a given pose with their result records, and
// the read-out of a side's score features. None of them changes the pose or
// the lattice.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine.h"

namespace engine {

smi::MapOptions Engine::mapOpts() const {
  smi::MapOptions o;
  o.min_overlap = set.min_overlap;
  o.family = set.family();
  o.cap = set.map_res;
  o.exact = set.exact;
  o.calibrated = set.calibrated;
  o.edge = set.metric == settings::Metric::smi_edge;
  return o;
}

lie::Vec2 Engine::rsCenter(const lie::Mat3& H) const {
  return lie::movingCentroid(H, sides[0].w, sides[0].h);
}

Lag Engine::peakLag(uint32_t i, uint32_t nx, uint32_t ny) {
  Lag lag{i % nx, i / nx};
  if (lag.c > nx / 2) lag.c -= nx;
  if (lag.r > ny / 2) lag.r -= ny;
  return lag;
}

namespace {

// The peak index of an argmax result (its second slot carries u32 bits).
uint32_t peakIndex(const float res[4]) {
  uint32_t index = 0;
  std::memcpy(&index, &res[1], sizeof(index));
  return index;
}

}  // namespace

Result<ShiftResult> Engine::shiftMapOpts(const lie::Mat3& H, const smi::MapOptions& opt, float* map,
                                         size_t map_len) {
  TVK_TRY(needImages());
  auto fr = smi.poseStacks(feats[0], feats[1], H, opt.edge);
  if (!fr) return fr.error();
  auto plan = smi.shiftMapFrom(*fr, opt);
  if (!plan) return plan.error();
  const smi::Grid& grid = plan->grid;
  const uint64_t cells = uint64_t{grid.nx} * grid.ny;
  // Checked before any read-back is recorded: no read-back may outlive this
  // call. The recorded map completes at a later wait.
  if (map != nullptr && map_len < cells) return Error::MapTooSmall;

  float res[4] = {};
  float prm[4] = {};
  g.read(smi.res.id, 0, res, sizeof(res));
  g.read(smi.pair_prm.id, 0, prm, sizeof(prm));
  if (map != nullptr) g.read(smi.ns.id, 0, map, cells * sizeof(float));
  TVK_TRY(g.wait());

  ShiftResult r;
  r.n = grid.nx;
  r.cw = grid.cw;
  r.ch = grid.ch;
  r.canvas_w = fr->w;
  r.canvas_h = fr->h;
  r.ox = fr->ox;
  r.oy = fr->oy;
  const uint32_t index = peakIndex(res);
  if (index < cells) {
    const Lag lag = peakLag(index, grid.nx, grid.ny);
    r.peak_index = index;
    r.dx = static_cast<double>(fr->w) / grid.cw * static_cast<double>(lag.c);
    r.dy = static_cast<double>(fr->h) / grid.ch * static_cast<double>(lag.r);
  }
  r.peak = res[0];
  r.zero = res[2];
  r.corr_area_px = prm[0];
  r.exact = plan->exact ? 1 : 0;
  r.calibrated = plan->calibrated ? 1 : 0;
  r.n_y = grid.ny;
  return r;
}

Result<RsResult> Engine::rsMap(const lie::Mat3& H, const double* c, bool symmetric, float* map, float* fwd,
                               float* inv) {
  TVK_TRY(needImages());
  const smi::MapOptions opt = mapOpts();
  const lie::Vec2 centre = c != nullptr ? lie::Vec2{c[0], c[1]} : rsCenter(H);

  auto fr = smi.poseStacks(feats[0], feats[1], H, opt.edge);
  if (!fr) return fr.error();
  auto plan = smi.rsMapFrom(*fr, std::nullopt, std::nullopt, opt, centre[0], centre[1], smi.ns);
  if (!plan) return plan.error();
  if (symmetric) {
    // The same map in the inverse frame: images and pose swapped, about the
    // centre's image on the moving side, with the same radii.
    const lie::Mat3 Hi = lie::inv3(H);
    const lie::Vec2 ic = lie::mapPt(Hi, centre[0], centre[1]);
    auto fr_inv = smi.poseStacks(feats[1], feats[0], Hi, opt.edge);
    if (!fr_inv) return fr_inv.error();
    auto plan_inv = smi.rsMapFrom(*fr_inv, plan->r0, plan->r1, opt, ic[0], ic[1], smi.ns_inv);
    if (!plan_inv) return plan_inv.error();
    if (plan_inv->n != plan->n) return Error::GridMismatch;
  }
  const uint32_t n = plan->n;
  const bool mirror_theta = H[0] * H[4] > H[1] * H[3];
  smi.rsFinish(smi.ns, symmetric ? &smi.ns_inv : nullptr, mirror_theta, n, plan->dlam, set.rs_smin, set.rs_smax);

  const size_t bytes = uint64_t{n} * n * sizeof(float);
  float res[4] = {};
  g.read(smi.res.id, 0, res, sizeof(res));
  if (map != nullptr) g.read(smi.ns_rs.id, 0, map, bytes);
  if (fwd != nullptr) g.read(smi.ns.id, 0, fwd, bytes);
  if (symmetric && inv != nullptr) g.read(smi.ns_inv.id, 0, inv, bytes);
  TVK_TRY(g.wait());

  RsResult r;
  r.n = n;
  r.n_th = plan->n_th;
  r.n_lam = plan->n_lam;
  const uint32_t index = peakIndex(res);
  if (index < uint64_t{n} * n) {
    const Lag lag = peakLag(index, n, n);
    r.peak_index = index;
    r.dth = -2 * M_PI * static_cast<double>(lag.c) / std::max<uint32_t>(plan->n_th, 1);
    r.dsg = -static_cast<double>(lag.r) * plan->dlam;
  }
  r.dlam = plan->dlam;
  r.r0 = plan->r0;
  r.r1 = plan->r1;
  r.cx = centre[0];
  r.cy = centre[1];
  r.peak = res[0];
  r.zero = res[2];
  r.symmetric = symmetric ? 1 : 0;
  r.calibrated = plan->calibrated ? 1 : 0;
  return r;
}

Status Engine::features(uint32_t side, float* out, size_t len) {
  if (side > 1 || !sides[side].has) return Error::NoImage;
  TVK_TRY(needImages());
  const smi::Features& f = feats[side];
  const uint64_t count = 4 * uint64_t{f.w} * f.h;
  if (out == nullptr || len < count) return Error::BufferTooSmall;
  g.read(f.feat.id, 0, out, count * sizeof(float));
  return g.wait();
}

}  // namespace engine
