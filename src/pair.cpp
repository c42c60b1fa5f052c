/*
 * Turns the pair's settings and FFD lattice into pose-pass configurations, then scores and
 * differentiates poses through the shared PoseGpu. The forward direction maps moving onto fixed;
 * the inverse direction swaps the feature sets, inverts each pose and binds the negated lattice on
 * the other image. In symmetric mode the two results are averaged: scores by their mean, and
 * gradients after the inverse one is mapped into forward coordinates. Single-pose scores and
 * unlattice'd batches go into a 32-entry ring memo, keyed by a hash of everything that changes a
 * score, and only parts reads it back.
 */
#include "pair.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "gpu/native.h"

namespace pair {
namespace {

using gpu::gpu::Buf;

// Maps NaN and both infinities to 0; nanTo0 below maps only NaN and keeps infinities.
double finiteOr0(double x) { return std::isfinite(x) ? x : 0.0; }
double nanTo0(double x) { return std::isnan(x) ? 0.0 : x; }

// The values with their sign bit toggled (0 becomes -0): the lattice of the
// inverse direction, which displaces the other way.
std::vector<float> negated(std::span<const float> v) {
  std::vector<float> out(v.size());
  // Flips the sign bit instead of negating arithmetically, so 0.25 becomes -0.25, 0 becomes -0,
  // and a NaN stays NaN.
  for (size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(v[i]) ^ 0x80000000u);
  return out;
}

std::vector<lie::Mat3> inverses(std::span<const lie::Mat3> Hs) {
  std::vector<lie::Mat3> out(Hs.size());
  for (size_t i = 0; i < Hs.size(); ++i) out[i] = lie::inv3(Hs[i]);
  return out;
}

// Uses a strict greater-than on the magnitude, so a NaN never counts as above.
bool anyAbove(std::span<const float> v, float eps) {
  for (float x : v)
    if (std::fabs(x) > eps) return true;
  return false;
}

}  // namespace

// The margin scales with b; for example, b = 1000 needs a > 1000.001, while b = 0 needs a > 1e-12.
bool beats(double a, double b) { return a > b + std::max(std::fabs(b) * 1e-6, 1e-12); }

bool Ffd::live() const { return on && anyAbove(std::span(cps, count()), 1e-12f); }

// Only the pointers are stored, and the caller keeps ownership. The memo is emptied and the
// settings return to their defaults.
void Pair::init(pose::PoseGpu& passes, smi::Features& moving, smi::Features& fixed, Ffd& lattice) {
  pg = &passes;
  a = &moving;
  b = &fixed;
  ffd = &lattice;
  memo_len = memo_next = 0;
  set = Settings{};
}

void Pair::deinit() {
  // A Pair that was never initialized has no GPU, so there is nothing to release.
  if (pg == nullptr || pg->g == nullptr) return;
  for (Buf* buf : {&cps, &cps_adj, &cps_pose, &cps_pose_adj}) gpu().release(*buf);
}

// ---- Configurations -------------------------------------------------------------------

pose::Cfg Pair::base() const { return pose::Cfg{{}, set.family, set.exact, set.edge}; }

pose::Cfg Pair::fwdCfg() {
  pose::Cfg c = base();
  // A lattice that is off or all zeros binds no FFD, and base() is returned unchanged.
  if (!ffd->live()) return c;
  gpu().ensure(cps, pose::kCpsBytes);
  // The current lattice values are uploaded on every call, so later edits to ffd->cps are picked
  // up.
  gpu().writeSlice(cps.id, ffd->cps, ffd->count());
  c.ffd = pose::FfdBind{cps, ffd->g, ffd->g, ffd->source, false};
  return c;
}

pose::Cfg Pair::invCfg() {
  pose::Cfg c = base();
  if (!ffd->live()) return c;
  const std::vector<float> neg = negated(std::span(ffd->cps, ffd->count()));
  gpu().ensure(cps_adj, pose::kCpsBytes);
  gpu().writeSlice(cps_adj.id, neg.data(), neg.size());
  // The inverse direction carries the lattice on the other image, hence the flipped source flag.
  c.ffd = pose::FfdBind{cps_adj, ffd->g, ffd->g, !ffd->source, false};
  return c;
}

Result<std::array<pose::Cfg, 2>> Pair::poseCfgs(std::span<const float> values) {
  try {
    // At least 4 floats (16 bytes), so an empty value list still gets a buffer.
    const uint64_t bytes = std::max<uint64_t>(values.size(), 4) * 4;
    const std::vector<float> neg = negated(values);
    gpu().ensure(cps_pose, bytes);
    gpu().writeSlice(cps_pose.id, values.data(), values.size());
    gpu().ensure(cps_pose_adj, bytes);
    gpu().writeSlice(cps_pose_adj.id, neg.data(), neg.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  std::array<pose::Cfg, 2> c = {base(), base()};
  // The true flag marks a per-pose lattice: each pose reads its own 2 g^2 values from the buffer.
  c[0].ffd = pose::FfdBind{cps_pose, ffd->g, ffd->g, ffd->source, true};
  c[1].ffd = pose::FfdBind{cps_pose_adj, ffd->g, ffd->g, !ffd->source, true};
  return c;
}

Result<ClimbCfgs> Pair::climbCfgs(uint32_t packs) {
  ClimbCfgs c{base(), base(), base(), base()};
  // This tests on rather than live, so an enabled lattice that is all zeros is still bound.
  if (!ffd->on) return c;
  try {
    const std::span<const float> values(ffd->cps, ffd->count());
    const std::vector<float> neg = negated(values);
    gpu().ensure(cps, pose::kCpsBytes);
    gpu().writeSlice(cps.id, values.data(), values.size());
    gpu().ensure(cps_adj, pose::kCpsBytes);
    gpu().writeSlice(cps_adj.id, neg.data(), neg.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // Packs are only sized here; for example, 8 packs of a g = 4 lattice (32 values) need 8 * 32 * 4
  // = 1024 bytes.
  const uint64_t pack_bytes = std::max<uint64_t>(uint64_t{packs} * ffd->count(), 4) * 4;
  gpu().ensure(cps_pose, pack_bytes);
  gpu().ensure(cps_pose_adj, pack_bytes);
  const uint32_t g = ffd->g;
  c.fwd.ffd = pose::FfdBind{cps, g, g, ffd->source, false};
  c.inv.ffd = pose::FfdBind{cps_adj, g, g, !ffd->source, false};
  c.fwd_pk.ffd = pose::FfdBind{cps_pose, g, g, ffd->source, true};
  c.inv_pk.ffd = pose::FfdBind{cps_pose_adj, g, g, !ffd->source, true};
  return c;
}

// ---- The memo ---------------------------------------------------------------------------

uint64_t Pair::ctx() const {
  // Settings (8 bytes), each side's feature set (planes' buffer id, size and
  // build generation: a rebuilt set can reuse a released buffer's id), the
  // lattice's state and, when live, its values.
  uint8_t key[8 + 2 * 20 + 12 + 4 * Ffd::kMaxValues] = {};
  // The key is packed byte by byte: 8 bytes of settings, 20 per side (id, width, height,
  // generation), 12 for the lattice state, then up to 2048 bytes of values.
  size_t n = 0;
  auto put = [&](const void* p, size_t k) {
    std::memcpy(key + n, p, k);
    n += k;
  };
  const uint32_t family = static_cast<uint32_t>(set.family);
  // The symmetric flag is part of the key, so forward-only and symmetric entries never share a
  // hit.
  const uint8_t flags[4] = {uint8_t(set.exact), uint8_t(set.edge), uint8_t(set.symmetric), 0};
  put(&family, 4);
  put(flags, 4);
  for (const smi::Features* f : {a, b}) {
    const uint32_t side[3] = {f->feat.id, f->w, f->h};
    put(side, sizeof side);
    put(&f->generation, 8);
  }
  const bool live = ffd->live();
  const uint32_t lat[3] = {live ? 1u : 0u, ffd->g, ffd->source ? 1u : 0u};
  put(lat, sizeof lat);
  // Values are hashed only while live, so edits to a lattice that is off do not change the key.
  if (live) put(ffd->cps, size_t{4} * ffd->count());
  return gpu::native::wyhash(key, n, 0);
}

std::optional<Parts> Pair::recall(uint64_t key, const lie::Mat3& H) const {
  // A linear scan over at most 32 entries.
  for (uint32_t i = 0; i < memo_len; ++i) {
    const Memo& m = memo[i];
    if (m.ctx != key || m.H != H) continue;  // a NaN never matches
    // A forward-only entry cannot answer a symmetric request.
    if (!m.inv && set.symmetric) continue;
    return Parts{m.fwd, m.inv, m.inv ? (m.fwd + *m.inv) / 2 : m.fwd};
  }
  return std::nullopt;
}

void Pair::remember(const lie::Mat3& H, uint64_t key, double fwd, std::optional<double> inv) {
  // A ring buffer: the oldest entry is overwritten once 32 are held. Duplicates are not checked,
  // so the same pose can occupy two slots.
  memo[memo_next] = Memo{H, key, fwd, inv};
  memo_next = (memo_next + 1) % kMemo;
  memo_len = std::min(memo_len + 1, kMemo);
}

// ---- Scores -----------------------------------------------------------------------------

Result<Parts> Pair::parts(const lie::Mat3& H) {
  // The key is rebuilt on each call, so any change of settings, feature set or lattice misses the
  // memo.
  const uint64_t key = ctx();
  if (auto hit = recall(key, H)) return *hit;
  const lie::Mat3 one[1] = {H};
  try {
    std::vector<double> out[2];
    if (set.symmetric) {
      const lie::Mat3 inv[1] = {lie::inv3(H)};
      const pose::Dir dirs[2] = {forward(one, fwdCfg()), inverse(inv, invCfg())};
      // Both directions run in one scores2 call; a non-finite part then counts as 0.
      TVK_TRY(pg->scores2(dirs, out));
      const double f = finiteOr0(out[0][0]);
      const double i = finiteOr0(out[1][0]);
      remember(H, key, f, i);
      return Parts{f, i, (f + i) / 2};
    }
    const pose::Dir dirs[1] = {forward(one, fwdCfg())};
    TVK_TRY(pg->scores2(dirs, std::span(out, 1)));
    const double f = finiteOr0(out[0][0]);
    remember(H, key, f, std::nullopt);
    return Parts{f, std::nullopt, f};
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Status Pair::scorePoses(std::span<const lie::Mat3> Hs, std::optional<std::span<const float>> values,
                        std::span<double> out) {
  // Checked in this order: output length first, then lattice length. An empty batch succeeds only
  // after both checks.
  if (out.size() < Hs.size()) return Error::BufferTooSmall;
  if (values && values->size() < Hs.size() * ffd->count()) return Error::BadControlPoints;
  if (Hs.empty()) return {};
  try {
    pose::Cfg fcfg = fwdCfg();
    if (values) {
      gpu().ensure(cps_pose, std::max<uint64_t>(values->size(), 4) * 4);
      gpu().writeSlice(cps_pose.id, values->data(), values->size());
      // With the lattice off, a zero grid is bound.
      const uint32_t g = ffd->on ? ffd->g : 0;
      fcfg.ffd = pose::FfdBind{cps_pose, g, g, ffd->source, true};
    }
    const uint64_t key = ctx();
    std::vector<double> res[2];
    if (!set.symmetric) {
      const pose::Dir dirs[1] = {forward(Hs, fcfg)};
      TVK_TRY(pg->scores2(dirs, std::span(res, 1)));
      for (size_t i = 0; i < Hs.size(); ++i) {
        // An undefined score reads as the 0 that a single pose reports.
        out[i] = finiteOr0(res[0][i]);
        // Scores computed with per-pose lattices are not remembered, because the key does not
        // describe those values.
        if (!values) remember(Hs[i], key, out[i], std::nullopt);
      }
      return {};
    }
    const std::vector<lie::Mat3> inv = inverses(Hs);
    pose::Cfg icfg;
    if (values) {
      icfg = fcfg;
      // With every value at most 1e-12 in magnitude, the inverse direction reuses the forward
      // binding unchanged, including its source side.
      if (anyAbove(*values, 1e-12f)) {
        const std::vector<float> neg = negated(*values);
        gpu().ensure(cps_pose_adj, std::max<uint64_t>(neg.size(), 4) * 4);
        gpu().writeSlice(cps_pose_adj.id, neg.data(), neg.size());
        icfg.ffd = pose::FfdBind{cps_pose_adj, fcfg.ffd.gx, fcfg.ffd.gy, !ffd->source, true};
      }
    } else {
      icfg = invCfg();
    }
    const pose::Dir dirs[2] = {forward(Hs, fcfg), inverse(inv, icfg)};
    TVK_TRY(pg->scores2(dirs, res));
    for (size_t i = 0; i < Hs.size(); ++i) {
      const double f = finiteOr0(res[0][i]);
      const double r = finiteOr0(res[1][i]);
      if (!values) remember(Hs[i], key, f, r);
      // The mean of the two finite-or-zero parts; for example, f = 0.6 and r = 0.2 give 0.4.
      out[i] = (f + r) / 2;
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

// ---- Pose gradients ----------------------------------------------------------------------

pose::Grad Pair::sym(const pose::Grad& F, const pose::Grad& I, const lie::Mat3& H, lie::Group group) const {
  // k is at most 8, since J and h hold k * k <= 64 entries.
  const size_t k = lie::nKeys(group);
  auto adjoint = [&](const lie::Tangent& g) { return lie::adjointGrad(g, H, group, a->w, a->h, b->w, b->h); };
  // The inverse gradient is mapped into forward tangent coordinates, using H and both images'
  // sizes, before it is averaged.
  const lie::Tangent gi = adjoint(I.grad);
  pose::Grad r = F;
  r.score = (F.score + I.score) / 2;
  for (size_t j = 0; j < k; ++j) r.grad[j] = (F.grad[j] + gi[j]) / 2;
  // A Hessian is returned only when both directions supply one.
  r.hess.reset();
  if (F.hess && I.hess) {
    // The map from inverse to forward coordinates is linear: column c is the
    // image of the unit vector e_c.
    double J[64] = {};
    for (size_t c = 0; c < k; ++c) {
      lie::Tangent e{};
      e[c] = 1;
      const lie::Tangent col = adjoint(e);
      for (size_t i = 0; i < k; ++i) J[i * k + c] = col[i];
    }
    std::array<double, 64> h{};
    for (size_t i = 0; i < k; ++i)
      for (size_t j = 0; j < k; ++j) {
        double s = 0;
        for (size_t p = 0; p < k; ++p)
          for (size_t q = 0; q < k; ++q) s += J[i * k + p] * (*I.hess)[p * k + q] * J[j * k + q];
        h[i * k + j] = (s + (*F.hess)[i * k + j]) / 2;
      }
    r.hess = h;
  }
  return r;
}

Status Pair::gradBoth(std::span<const lie::Mat3> Hs, lie::Group group, bool hess, const pose::Cfg& fcfg,
                      const std::optional<pose::Cfg>& icfg, std::span<pose::Grad> out, bool remember_them) {
  if (out.size() < Hs.size()) return Error::BufferTooSmall;
  if (Hs.empty()) return {};
  const uint64_t key = ctx();
  try {
    std::vector<pose::Grad> res[2];
    // Without an inverse configuration, only the forward direction runs, and its gradients are
    // returned as they are.
    if (!icfg) {
      const pose::Dir dirs[1] = {forward(Hs, fcfg)};
      TVK_TRY(pg->grads2(dirs, group, hess, std::span(res, 1)));
      for (size_t i = 0; i < Hs.size(); ++i) {
        out[i] = res[0][i];
        if (remember_them) remember(Hs[i], key, finiteOr0(res[0][i].score), std::nullopt);
      }
      return {};
    }
    const std::vector<lie::Mat3> inv = inverses(Hs);
    const pose::Dir dirs[2] = {forward(Hs, fcfg), inverse(inv, *icfg)};
    TVK_TRY(pg->grads2(dirs, group, hess, res));
    for (size_t i = 0; i < Hs.size(); ++i) {
      // The stored scores go through finiteOr0, as in scorePoses.
      if (remember_them) remember(Hs[i], key, finiteOr0(res[0][i].score), finiteOr0(res[1][i].score));
      out[i] = sym(res[0][i], res[1][i], Hs[i], group);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

Status Pair::gradBatch(std::span<const lie::Mat3> Hs, lie::Group group, bool hess, std::span<pose::Grad> out) {
  const pose::Cfg f = fwdCfg();
  std::optional<pose::Cfg> i;
  if (set.symmetric) i = invCfg();
  return gradBoth(Hs, group, hess, f, i, out, true);
}

Status Pair::gradBatchCps(std::span<const lie::Mat3> Hs, std::optional<std::span<const float>> values, lie::Group group,
                          bool hess, std::span<pose::Grad> out) {
  // Without per-pose values this is gradBatch, which also writes the memo.
  if (!values) return gradBatch(Hs, group, hess, out);
  if (values->size() < Hs.size() * ffd->count()) return Error::BadControlPoints;
  auto cfgs = poseCfgs(*values);
  if (!cfgs) return cfgs.error();
  std::optional<pose::Cfg> i;
  if (set.symmetric) i = (*cfgs)[1];
  // Gradients with per-pose lattices are not remembered, because the memo key cannot describe
  // them.
  return gradBoth(Hs, group, hess, (*cfgs)[0], i, out, false);
}

Result<pose::Grad> Pair::grad(const lie::Mat3& H, lie::Group group, bool hess) {
  pose::Grad out[1];
  const lie::Mat3 one[1] = {H};
  TVK_TRY(gradBatch(one, group, hess, out));
  return out[0];
}

// ---- Control-point gradients ----------------------------------------------------------

Result<double> Pair::ffdGrad(const lie::Mat3& H, std::span<double> grads) {
  const size_t n = ffd->count();
  if (!ffd->on) {
    // Fills at most the n requested values, even when grads is shorter.
    std::fill(grads.begin(), grads.begin() + std::min(n, grads.size()), 0.0);
    return 0.0;
  }
  gpu().ensure(cps, pose::kCpsBytes);
  gpu().writeSlice(cps.id, ffd->cps, n);
  pose::Cfg cfg = base();
  cfg.ffd = pose::FfdBind{cps, ffd->g, ffd->g, ffd->source, false};
  const lie::Mat3 one[1] = {H};
  double sf = 0;
  // grads.first(n) requires grads to hold at least n values.
  TVK_TRY(pg->ffdGrads(forward(one, cfg), std::span(&sf, 1), grads.first(n)));
  // Forward-only mode, or a lattice of all zeros, returns the forward result alone.
  if (!set.symmetric || !ffd->live()) return sf;
  try {
    std::vector<double> gi(n);
    double si = 0;
    const lie::Mat3 inv[1] = {lie::inv3(H)};
    TVK_TRY(pg->ffdGrads(inverse(inv, invCfg()), std::span(&si, 1), gi));
    // The inverse lattice is the negated one: its derivative enters with the
    // opposite sign.
    for (size_t j = 0; j < n; ++j) grads[j] = (grads[j] - gi[j]) / 2;
    return (sf + si) / 2;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Status Pair::ffdGradBatch(std::span<const lie::Mat3> Hs, std::span<const float> values, std::span<double> scores,
                          std::span<double> grads) {
  const size_t per = ffd->count();
  if (values.size() < Hs.size() * per) return Error::BadControlPoints;
  auto cfgs = poseCfgs(values);
  if (!cfgs) return cfgs.error();
  TVK_TRY(pg->ffdGrads(forward(Hs, (*cfgs)[0]), scores, grads));
  if (!set.symmetric) return {};
  try {
    const std::vector<lie::Mat3> inv = inverses(Hs);
    std::vector<double> si(Hs.size()), gi(Hs.size() * per);
    TVK_TRY(pg->ffdGrads(inverse(inv, (*cfgs)[1]), si, gi));
    // A NaN in either direction is read as 0 before averaging; infinities pass through.
    for (size_t j = 0; j < Hs.size() * per; ++j) grads[j] = (nanTo0(grads[j]) - nanTo0(gi[j])) / 2;
    for (size_t z = 0; z < Hs.size(); ++z) scores[z] = (nanTo0(scores[z]) + nanTo0(si[z])) / 2;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

}  // namespace pair
