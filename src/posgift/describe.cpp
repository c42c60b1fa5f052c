// Ring geometry, channel normalisation (spectral norms and per-pixel range),
// ring maps and the description of a detected level: upright descriptors
// staged ring by ring, or per-keypoint gradient orientations with extra
// slots in released mode.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "posgift/posgift.h"

namespace posgift {
namespace {

// These are ceiling divisions: 17 pixels need 3 groups of 8.
uint32_t groups8(uint32_t n) { return (n + 7) / 8; }
uint32_t groups64(uint32_t n) { return (n + 63) / 64; }

}  // namespace

// The function returns size unnormalised taps centred at (size-1)/2, with their sum appended as a
// last entry. Size 3 with gsig 1 gives offsets -1, 0 and 1, weights about 0.607, 1 and 0.607, and
// a sum of about 2.213. Size 0 gives only a zero sum.
std::vector<float> gaussWeights(uint32_t size, double gsig) {
  std::vector<float> w(size + 1);
  const float sg = static_cast<float>(gsig);
  float sum = 0;
  for (uint32_t k = 0; k < size; ++k) {
    const float d = static_cast<float>(k) - (static_cast<float>(size) - 1.0f) * 0.5f;
    w[k] = std::exp(-(d * d) / (2.0f * sg * sg));
    sum += w[k];
  }
  w[size] = sum;
  return w;
}

// Radii grow triangularly as p(i+1)(i+2)/2: p 16 gives 16, 48, 96 and 160. G is half of each
// radius rounded up (8, 24, 48, 80). The 1e-9 keeps a radius that lands a hair above an even
// number from rounding one higher.
Radii radii(double p, uint32_t n) {
  Radii r;
  r.n = std::min<uint32_t>(n, 8);
  for (uint32_t i = 0; i < r.n; ++i) {
    r.R[i] = p * (i + 1) * (i + 2) / 2.0;
    r.G[i] = static_cast<uint32_t>(std::ceil(r.R[i] / 2.0 - 1e-9));
  }
  return r;
}

std::array<int32_t, 2> ringOffset(double R, uint32_t a, uint32_t ndir) {
  const double t = 2.0 * std::numbers::pi * a / ndir;
  // Direction a lies at angle 2πa/ndir, and the offset is negated and rounded: radius 16 at a = 0
  // gives (-16, 0), and a quarter turn gives (0, -16).
  return {static_cast<int32_t>(-lie::mround(R * std::cos(t))), static_cast<int32_t>(-lie::mround(R * std::sin(t)))};
}

Result<Buf> PosGift::offs(double p) {
  uint64_t key;
  std::memcpy(&key, &p, sizeof key);
  // The key is the exact bit pattern of p, so values that differ only in their last bit get
  // separate tables.
  if (auto it = offs_cache.find(key); it != offs_cache.end()) return it->second;
  const Radii r = radii(p, S.nring);
  std::vector<int32_t> pairs;
  try {
    // The layout is ring-major, with one (x, y) pair per direction.
    pairs.reserve(2 * S.nring * S.ndir);
    for (uint32_t ring = 0; ring < S.nring; ++ring)
      for (uint32_t a = 0; a < S.ndir; ++a) {
        const auto d = ringOffset(r.R[ring], a, S.ndir);
        pairs.push_back(d[0]);
        pairs.push_back(d[1]);
      }
    Buf b = g->storage(pairs.size() * 4);
    if (b.id == 0) return Error::OutOfMemory;
    g->write(b.id, pairs.data(), pairs.size() * 4);
    offs_cache.emplace(key, b);
    return b;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void PosGift::ringMaps(const Buf& maps, uint32_t w, uint32_t h, double p, uint32_t mode, const Stage* stage) {
  const Radii r = radii(p, S.nring);
  // With no stage, every ring's blurred planes are kept in gm, sized by cap keypoints. With a
  // stage, each ring overwrites ring 0 and pg_sample reads it before the next ring is blurred.
  if (stage == nullptr) g->ensure(gm, uint64_t{S.nring} * S.no * cap * 4);
  g->ensure(tmp, uint64_t{S.no} * w * h * 4);  // the horizontal pass of every plane
  U u;
  u.w = w;
  u.h = h;
  u.mode = mode;
  for (uint32_t ring = 0; ring < S.nring; ++ring) {
    u.hsize = r.G[ring];
    u.ring = stage != nullptr ? 0 : ring;
    const std::vector<float> wts = gaussWeights(r.G[ring], set.gsig);
    const gpu::api::Bind wb = g->stage(29, wts.data(), wts.size() * 4);
    // Every orientation plane in one dispatch, eight outputs an invocation.
    run("pg_gauss_h", groups8((w + 7) / 8), groups8(h), S.no, u, {maps.at(5), tmp.at(2), wb});
    run("pg_gauss_v", groups8(w), groups8((h + 7) / 8), S.no, u, {tmp.at(1), gm.at(13), wb});
    if (stage != nullptr) {
      U s = stage->p;
      s.ring = ring;
      run("pg_sample", stage->groups, 1, 1, s, stage->binds);
    }
  }
}

void PosGift::spectralNorms(uint32_t w, uint32_t h) {
  U u;
  u.w = w;
  u.h = h;
  u.maxd = cap_n;
  // Every round of every plane in one dispatch, a workgroup per plane; each
  // copies its plane into en (padded rows), which pg_rangenorm fills only
  // afterwards.
  run("pg_power", S.no, 1, 1, u, {cs.at(5), en.at(28), vecs.at(11), sig.at(12)});
}

void PosGift::describeStaged(const Buf& maps, U u, double p, uint32_t groups, const Buf& offsets, const Buf& pts,
                             const Buf& des, const Buf& ori, const Buf& desq, const Buf& dsc) {
  // kStaged is set here because run keeps only this bit of dflags. Only redescribe mode passes its
  // mode on to the ring maps; every other mode blurs with mode 0.
  u.dflags = kStaged;
  Stage st;
  st.p = u;
  st.groups = groups;
  st.binds = {gm.at(13), offsets.at(14), pts.at(15), des.at(16), gls->counters.at(18)};
  ringMaps(maps, u.w, u.h, p, u.mode == kModeRedescribe ? kModeRedescribe : 0, &st);
  run("pg_describe", groups, 1, 1, u,
      {gm.at(13), offsets.at(14), pts.at(15), des.at(16), ori.at(17), gls->counters.at(18), desq.at(19), dsc.at(21)});
}

Status PosGift::describeLevel(const Img& lv, const Buf& kps, SideBufs& sb, const Buf& offsets) {
  const uint32_t w = lv.w, h = lv.h;
  spectralNorms(w, h);
  U n;
  n.w = w;
  n.h = h;
  run("pg_rangenorm", groups8(w), groups8(h), 1, n, {cs.at(5), sig.at(12), en.at(6)});

  const uint32_t mp = set.max_points;
  U u;
  u.w = w;
  u.h = h;
  u.kp_offset = kRunning;
  u.scale = static_cast<float>(lv.scale);

  // Upright and search rotations take the staged path. Released mode first blurs all rings into
  // gm, then takes gradients, per-keypoint orientations, compaction and description.
  if (set.rotation != Rotation::released) {
    u.mode = kModeUpright;
    u.ma = 0;
    describeStaged(en, u, set.p1, groups64(mp), offsets, kps, sb.des, sb.ori, sb.desq, sb.dsc);
    return {};
  }

  ringMaps(en, w, h, set.p1, 0, nullptr);
  U s;
  s.w = w;
  s.h = h;
  run("pg_sobel", groups8(w), groups8(h), 1, s, {pc.at(1), wt.at(7), mm.at(10), gbin.at(27)});
  u.mode = kModeReleased;
  // x stays within 32768 groups: 5000 points give 5000 by 1, and 40000 points give 32768 by 2.
  const uint32_t x = std::min<uint32_t>(mp, 32768);
  const uint32_t y = (mp + x - 1) / x;
  run("pg_orient_robust", x, y, 1, u, {wt.at(7), kps.at(15), sb.ori.at(17), gls->counters.at(18), gbin.at(27)});
  // The compaction reads no uniform block, so its layout has no slot 0.
  (gls->half ? k16 : k32).run("pg_compact_robust", {1, 1, 1}, {sb.ori.at(17), gls->counters.at(18)});
  run("pg_describe_robust", groups64(mp), 1, 1, u,
      {gm.at(13), offsets.at(14), kps.at(15), sb.des.at(16), sb.ori.at(17), gls->counters.at(18), sb.desq.at(19),
       sb.dsc.at(21)});
  return {};
}

}  // namespace posgift
