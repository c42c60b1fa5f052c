// Detection of one image: turn, pyramid, per level the phase-congruency map
// from a log-Gabor bank evaluated by square-plane FFTs, the detection map,
// keypoint selection with the GLS selection kernels, and the description of
// the level's keypoints. The levels chain on the GPU through the running
// slot offset; the host reads the level table once at the end.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "mift.h"
#include "posgift/posgift.h"

namespace posgift {
namespace {

uint32_t groups8(uint32_t n) { return (n + 7) / 8; }

// ceil(v - 1e-9) as a size.
uint32_t ceilSize(double v) { return static_cast<uint32_t>(std::ceil(v - 1e-9)); }

constexpr uint32_t kMinSide = 16;  // pyramid images below this are not made

}  // namespace

std::vector<PyrSize> pyramidSizes(uint32_t w, uint32_t h, uint32_t n_octaves) {
  std::vector<PyrSize> out;
  PyrSize full{1.0, w, h};
  PyrSize two{1.5, ceilSize(w * 2.0 / 3.0), ceilSize(h * 2.0 / 3.0)};
  for (uint32_t k = 0;; ++k) {
    out.push_back(full);
    out.push_back(two);
    if (k + 1 >= n_octaves) break;
    const PyrSize nf{full.scale * 2, ceilSize(full.w * 0.5), ceilSize(full.h * 0.5)};
    const PyrSize nt{two.scale * 2, ceilSize(two.w * 0.5), ceilSize(two.h * 0.5)};
    if (std::min(nf.w, nf.h) < kMinSide) break;
    if (std::min(nt.w, nt.h) < kMinSide) {
      out.push_back(nf);
      break;
    }
    full = nf;
    two = nt;
  }
  return out;
}

const Level* Det::scale1() const {
  for (const Level& l : levels)
    if (l.scale == 1.0) return &l;
  return nullptr;
}

Status PosGift::ensureWork(uint32_t w, uint32_t h, uint32_t nn) {
  const uint64_t px = uint64_t{w} * h;
  struct Want {
    Buf* buf;
    uint64_t bytes;
  };
  if (cap < px || cap_n < nn || spectrum.id == 0) {
    releaseWork();
    const uint64_t c = std::max(cap, px);
    const uint64_t n = std::max(cap_n, nn);
    const Want want[] = {
        {&spectrum, n * n * 8},    {&wt, c * 4},   {&pc, c * 4},   {&tmp, c * 4},    {&gm, S.no * c * 4},
        {&vecs, 3 * S.no * n * 4}, {&lv_a, c * 4}, {&lv_b, c * 4}, {&gray32, c * 4}, {&gbin, c * 4},
    };
    for (const Want& x : want) {
      if (x.bytes > bindingLimit()) return Error::OutOfMemory;
    }
    for (const Want& x : want) {
      *x.buf = g->storage(x.bytes);
      if (x.buf->id == 0) {
        releaseWork();
        return Error::OutOfMemory;
      }
    }
    cap = c;
    cap_n = static_cast<uint32_t>(n);
  }

  // The transform planes and the two channel stacks serve only detection
  // and come from the shared scratch, taken again by every detection.
  using gpu::gpu::Shared;
  // en also holds the spectral norms' copy of cs, its rows padded to
  // multiples of four values.
  const uint64_t padded = uint64_t{h} * ((w + 3) / 4 * 4);
  const Want shared[] = {{&planes, S.ns * uint64_t{nn} * nn * 8}, {&cs, S.no * px * 4}, {&en, S.no * padded * 4}};
  const Shared slot[] = {Shared::spectra_b, Shared::products, Shared::samples};
  for (const Want& x : shared) {
    if (x.bytes > bindingLimit()) return Error::OutOfMemory;
  }
  for (size_t i = 0; i < std::size(shared); ++i) {
    *shared[i].buf = g->shared(slot[i], shared[i].bytes);
    if (shared[i].buf->id == 0) return Error::OutOfMemory;
  }
  return {};
}

// ---- Phase congruency --------------------------------------------------------------------

Status PosGift::phaseCong(const Img& lv, const gls::Scratch& sc) {
  const uint32_t n = fft::planSize(std::max(lv.w, lv.h), 1);
  auto plan = ffts->line(*g, n);
  if (!plan) return plan.error();
  const uint32_t gx = groups8(lv.w), gy = groups8(lv.h);

  U u;
  u.w = lv.w;
  u.h = lv.h;
  u.nn = n;
  run("pg_pad", groups8(n), groups8(n), 1, u, {lv.buf.at(1), spectrum.at(3)});
  (*plan)->planes(*g, spectrum, false, 1);
  g->clear(hist);
  // Each orientation leaves its energy in en plane o and its weights in
  // plane o of gm, which the level's ring maps take over only later.
  const Buf& weights = gm;
  std::array<float, 16> trig{};  // the moment angle o*pi/NO in f32, its cosine and sine in f64
  for (uint32_t o = 0; o < S.no; ++o) {
    u.o = o;
    const float ang = static_cast<float>(o) * std::numbers::pi_v<float> / static_cast<float>(S.no);
    trig[2 * o] = static_cast<float>(std::cos(static_cast<double>(ang)));
    trig[2 * o + 1] = static_cast<float>(std::sin(static_cast<double>(ang)));
    run("pg_filter", groups8(n), groups8(n), 1, u, {spectrum.at(3), planes.at(4)});
    (*plan)->planes(*g, planes, true, S.ns);
    run("pg_orient", gx, gy, 1, u, {planes.at(4), cs.at(5), en.at(6), weights.at(7), hist.at(8)});
  }
  run("pg_tau", S.no, 1, 1, u, {hist.at(8), tv.at(9)});
  const uint32_t start[4] = {0x7F800000u, 0, 0, 0};  // +inf and 0: the extrema's starting bits
  g->write(mm.id, start, sizeof start);
  const gpu::api::Bind tb = g->stage(30, trig.data(), 8 * S.no);
  run("pg_pcsum", gx, gy, 1, u, {en.at(6), weights.at(7), tv.at(9), pc.at(2), mm.at(10), tb});
  run("pg_fmap", gx, gy, 1, u, {pc.at(1), mm.at(10), sc.fmap.at(20)});
  return {};
}

// ---- Selection -----------------------------------------------------------------------------

void PosGift::select(const gls::Scratch& sc, uint32_t w, uint32_t h, double scale, const Buf& kps, uint32_t border) {
  gls::Params& p = gls->p;
  p.w = w;
  p.h = h;
  p.scale = static_cast<float>(scale);
  p.kp_offset = kRunning;
  p.max_points = set.max_points;
  p.grid = std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(set.max_points)))));
  p.min_contrast = static_cast<float>(set.min_contrast);
  gls::Params q = p;
  q.border = static_cast<int32_t>(border);

  g->clearRange(gls->counters, 0, 24);  // words 0 to 5: the level's counts
  g->clear(gls->cell_best);
  g->clear(gls->cell_pix);
  g->clear(gls->cell_kp);
  const uint32_t gx = groups8(w), gy = groups8(h);
  gls->run("fast_nms", gx, gy, {gls->Pwith(q), sc.fmap.at(3), sc.scores.at(5)});
  gls->run("nms_and_cells", gx, gy, {gls->Pwith(q), sc.scores.at(5), gls->cell_best.at(6)});
  gls->run("cell_tie", gx, gy, {gls->Pwith(q), sc.scores.at(5), gls->cell_best.at(6), gls->cell_pix.at(19)});
  gls->run("emit_kps", gx, gy,
           {gls->Pwith(q), sc.scores.at(5), gls->cell_best.at(6), gls->cell_kp.at(17), gls->cell_pix.at(19)});
  gls->run("compact_kps", 1, 1, {gls->Pwith(q), kps.at(7), gls->counters.at(9), gls->cell_kp.at(17)});
}

// ---- One image -----------------------------------------------------------------------------

Result<Det> PosGift::detect(const Buf& img, uint32_t w, uint32_t h, const Buf& kps, double deg, SideId id) {
  // Descriptors go to `fresh`, room for every slot the image can fill; the
  // side's orientation words and channel maps are written in place.
  TVK_TRY(takeFresh(slotsFor(w, h)));
  auto sb_r = side(id, 1);
  if (!sb_r) return sb_r.error();
  SideBufs& sb = **sb_r;
  SideBufs out = fresh;
  out.ori = sb.ori;
  const uint32_t nn = fft::planSize(std::max(w, h), 1);
  TVK_TRY(ensureWork(w, h, nn));
  const uint64_t px = uint64_t{w} * h;
  gls->prep->promoteTexels(img, gray32, px, 0, 0);

  if (deg != 0.0 || std::isnan(deg)) {
    const double a = deg * std::numbers::pi / 180.0;
    U u;
    u.w = w;
    u.h = h;
    u.cth = static_cast<float>(std::cos(a));
    u.sth = static_cast<float>(std::sin(a));
    run("pg_rotate", groups8(w), groups8(h), 1, u, {gray32.at(1), lv_b.at(2)});
    g->copy(lv_b, gray32, 0, px * 4);
  }

  // The pyramid: full chain and two-thirds chain, two levels per octave.
  std::vector<Img> pyr;
  std::vector<Buf> temps;
  auto release = [&] {
    for (Buf& b : temps) g->release(b);
  };
  const std::vector<PyrSize> sizes = pyramidSizes(w, h, set.n_octaves);
  auto resized = [&](const Img& from, const PyrSize& to, double factor) -> Result<Img> {
    Buf out = g->storage(uint64_t{to.w} * to.h * 4);
    if (out.id == 0) return Error::OutOfMemory;
    temps.push_back(out);
    U u;
    u.rscale = static_cast<float>(factor);
    u.axis = 0;
    u.sw = from.w;
    u.w = to.w;
    u.h = from.h;
    run("pg_resize", groups8(u.w), groups8(u.h), 1, u, {from.buf.at(1), lv_a.at(2)});
    u.axis = 1;
    u.sh = from.h;
    u.h = to.h;
    run("pg_resize", groups8(u.w), groups8(u.h), 1, u, {lv_a.at(1), out.at(2)});
    return Img{out, to.scale, to.w, to.h};
  };
  try {
    const Img base{gray32, 1.0, w, h};
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (i == 0) {
        pyr.push_back(base);
        continue;
      }
      // Level i comes from its chain's previous image: the two-thirds
      // image from the base, later images from two levels back.
      const bool first_two = i == 1;
      const Img& from = first_two ? base : pyr[i - 2];
      auto r = resized(from, sizes[i], first_two ? 2.0 / 3.0 : 0.5);
      if (!r) {
        release();
        return r.error();
      }
      pyr.push_back(*r);
    }
  } catch (const std::bad_alloc&) {
    release();
    return Error::OutOfMemory;
  }

  const Radii rad = radii(set.p1, S.nring);
  const double outer = rad.R[S.nring - 1];
  auto offsets = offs(set.p1);
  if (!offsets) {
    release();
    return offsets.error();
  }
  const uint32_t border = static_cast<uint32_t>(outer + 1);
  mift::beginLevels(*gls);

  std::vector<const Img*> described;
  Status st;
  try {
    for (const Img& lv : pyr) {
      if (!describable(lv.w, lv.h, outer)) continue;
      auto sc = gls->ensure(lv.w, lv.h);
      if (!sc) {
        st = sc.error();
        break;
      }
      if (st = phaseCong(lv, **sc); !st) break;
      if (lv.scale == 1.0) {
        const uint64_t need = uint64_t{S.no} * lv.w * lv.h;
        if (sb.cs0.id == 0 || sb.cs0n < need) {
          g->release(sb.cs0);
          sb.cs0 = g->storage(need * 4);
          sb.cs0n = need;
        }
        g->copy(cs, sb.cs0, 0, need * 4);
      }
      select(**sc, lv.w, lv.h, lv.scale, kps, border);
      if (st = describeLevel(lv, kps, out, *offsets); !st) break;
      gls->p.max_points = set.max_points;  // "level_done" caps the level by it
      mift::levelDone(*gls, static_cast<uint32_t>(described.size()), set.rotation == Rotation::released);
      described.push_back(&lv);
    }
  } catch (const std::bad_alloc&) {
    st = Error::OutOfMemory;
  }
  if (!st) {
    release();
    return st.error();
  }

  Det det;
  det.w = w;
  det.h = h;
  auto words = gls->readU32(gls->counters, 8 + 4 * described.size());
  release();
  if (!words) return words.error();
  try {
    uint32_t sum = 0;
    for (size_t i = 0; i < described.size() && sum <= 65535; ++i) {
      const uint32_t count = (*words)[9 + 4 * i];
      det.levels.push_back(
          Level{described[i]->scale, sum, count, (*words)[10 + 4 * i], described[i]->w, described[i]->h});
      sum += count;
    }
    det.n = sum;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The side keeps the slots filled.
  auto kept = side(id, det.n);
  if (!kept) return kept.error();
  copySlots(fresh, **kept, det.n);
  return det;
}

}  // namespace posgift
