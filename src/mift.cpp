/*
 * Runs one side's keypoint detection on the GPU core. Settings and structures are checked and
 * clamped, then written into the core's uniform block. detect then takes or measures a threshold,
 * uploads the sampling disk when it has changed, and records every pyramid level's kernel
 * sequence; the level records are read back once at the end. Levels share the counters buffer:
 * each level clears its own words but keeps the running slot offset that beginLevels zeroed, so
 * successive levels fill consecutive slots. setStructure rebuilds the kernel texts and descriptor
 * buffers that the level passes use, and kpFrames reads the direction words bound to the describe
 * passes.
 */
#include "mift.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace mift {
namespace {

uint32_t groups8(uint32_t n) { return (n + 7) / 8; }

constexpr uint32_t kRunning = 0xFFFFFFFF;  // kp_offset: the running offset in counters word 6

// ceil(sqrt(max_points)), at least 1: 2000 points give a 45 x 45 grid, and kMaxCells (8100) gives
// the 90 x 90 grid of the cell buffers.
uint32_t gridOf(uint32_t max_points) {
  return std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(max_points)))));
}

}  // namespace

SideBufs sideBufs(const gls::Gls& c, uint32_t side) {
  if (side == 0) return SideBufs{c.kps, c.des, c.desq, c.dsc, c.kdir};
  return SideBufs{c.kps_b, c.des_b, c.desq_b, c.dsc_b, c.kdir_b};
}

Status checkStructure(const gls::Structure& s) {
  if (s.n_sigma < kMinSigma || s.n_angle < kMinAngle) return Error::BadSetting;
  return {};
}

// Example: R = 36 with 3 rings gives 36 + 36 / 9 = 40; clamping turns a zero n_r into 1.
float diskOuterRadius(double radius, const gls::Structure& s) {
  const float r = static_cast<float>(radius);
  const float n_r = static_cast<float>(clampStructure(s).n_r);
  return r + r / (n_r * n_r);
}

Status checkRadius(double radius, const gls::Structure& s, uint32_t w, uint32_t h) {
  // The kernels see the radius in f32: one that rounds to 0 or overflows
  // there is refused as well.
  const float r = static_cast<float>(radius);
  // The comparison is negated so that NaN fails; 1e300 becomes infinity in f32 and fails isfinite.
  if (!std::isfinite(r) || !(r > 0.0f)) return Error::BadSetting;
  // A disk whose outer ring lies within one pixel of its centre samples the
  // centre pixel with every ring: its descriptors are all alike.
  const float rmax = diskOuterRadius(radius, s);
  // With 3 rings, a radius of 1.8 gives 2.0 and passes; 0.8 gives about 0.889 and fails.
  if (!(rmax >= 1.0f)) return Error::BadSetting;
  // Example: an 8 x 8 image counts as 16 x 16, with a diagonal of about 22.6, so the outer radius
  // may reach about 45.3.
  const double diagonal =
      std::hypot(static_cast<double>(std::max(w, kMinLevelSide)), static_cast<double>(std::max(h, kMinLevelSide)));
  if (!(rmax <= 2.0 * diagonal) || std::ceil(rmax) > kMaxDiskOffset) return Error::BadSetting;
  return {};
}

Status checkDetection(const Settings& s, std::span<const std::array<uint32_t, 2>> sizes) {
  TVK_TRY(checkStructure(s.structure));
  for (const std::array<uint32_t, 2>& wh : sizes) TVK_TRY(checkRadius(s.radius, s.structure, wh[0], wh[1]));
  // A NaN threshold fails every comparison: nothing would be detected, and
  // the failure would only show at the match.
  if (std::isnan(s.tau) || std::isnan(s.min_contrast) || (!s.auto_nt && std::isnan(s.nt))) return Error::InvalidNumber;
  return {};
}

gls::Structure clampStructure(gls::Structure s) {
  s.n_sigma = std::clamp<uint32_t>(s.n_sigma, 1, kMaxSigma);
  s.n_angle = std::clamp<uint32_t>(s.n_angle, 1, kMaxAngle);
  s.n_r = std::max<uint32_t>(s.n_r, 1);
  return s;
}

// detect and detectLevel later overwrite nt, flags, w, h, scale, kp_offset and grid in the uniform
// block, per side or per level.
void applySettings(gls::Gls& c, const Settings& s) {
  gls::Params& p = c.p;
  c.n_octaves = std::max<uint32_t>(s.n_octaves, 1);
  p.max_points = std::clamp<uint32_t>(s.max_points, 16, kMaxCells);
  p.min_contrast = static_cast<float>(s.min_contrast);
  p.tau = static_cast<float>(s.tau);
  p.radius = static_cast<float>(s.radius);
  p.nt = static_cast<float>(s.nt);
  // nt_conf keeps the configured threshold, because detect replaces p.nt with the measured median
  // when auto_nt is on.
  c.nt_conf = p.nt;
  const gls::Structure st = clampStructure(s.structure);
  p.n_sigma = st.n_sigma;
  p.n_angle = st.n_angle;
  p.n_r = st.n_r;
  p.n_trials = std::clamp<uint32_t>(s.n_trials, 32, 100000);
  p.inlier2 = static_cast<float>(s.inlier_px * s.inlier_px);
  // A non-positive value takes the default 0.2; positive values are floored at 0.0001.
  const double lo = s.scale_lo <= 0 ? 0.2 : std::max(s.scale_lo, 0.0001);
  p.scale_lo = static_cast<float>(lo);
  // A scale_hi below scale_lo is raised to it: 8 and 5 give the range [8, 8].
  p.scale_hi = static_cast<float>(std::max(s.scale_hi <= 0 ? 5.0 : s.scale_hi, static_cast<double>(p.scale_lo)));
  p.seed = s.seed;
  p.grid = gridOf(p.max_points);
  c.auto_nt = s.auto_nt;
  c.second_ori = s.second_ori;
}

Result<bool> setStructure(gls::Gls& c, gls::Structure s) {
  s = clampStructure(s);
  // Compared after clamping, so n_angle 20 and n_angle 16 count as the same structure.
  if (s.n_sigma == c.structure.n_sigma && s.n_angle == c.structure.n_angle && s.n_r == c.structure.n_r) return false;
  // Descriptor floats per slot, and the bytes of one side's float descriptors.
  const uint64_t dim = 2ull * s.n_r * s.n_angle * s.n_angle;
  // Example: 3 rings and 8 orientations give 384 floats per slot and 384 * 65536 * 4 = 100,663,296
  // bytes per side.
  const uint64_t bytes = dim * kMaxKps * 4;
  const gpu::api::Limits& lim = c.g->limits();
  if (dim > UINT32_MAX || bytes > lim.max_storage_binding || bytes > lim.max_buffer) return Error::OutOfMemory;
  const gls::Structure old = c.structure;
  c.structure = s;
  if (Status st = c.buildCode(); !st) {
    c.structure = old;
    (void)c.buildCode();  // the old texts back, so that the old structure still runs
    return st.error();
  }
  return true;
}

// ---- One side ------------------------------------------------------------------------

uint32_t slotBound(uint32_t w, uint32_t h, uint32_t n_octaves, uint32_t max_points) {
  // Halves the shorter side while it stays at 16 or more: 640 x 480 with 3 octaves gives 3
  // octaves, 6 levels and 6 * 2000 * 2 = 24000 slots.
  uint64_t octaves = 0;
  for (uint32_t side = std::min(w, h); side >= 16 && octaves < n_octaves; side /= 2) ++octaves;
  const uint64_t levels = std::min<uint64_t>(2 * octaves, kMaxLevels);
  return static_cast<uint32_t>(std::min<uint64_t>(levels * max_points * 2, kMaxKps));
}

Result<uint32_t> detect(gls::Gls& c, const Buf& gray, uint32_t w, uint32_t h, uint32_t side) {
  gpu::gpu::Gpu& g = *c.g;
  TVK_TRY(c.allocDescriptors(side, slotBound(w, h, c.n_octaves, c.p.max_points)));
  const SideBufs b = sideBufs(c, side);
  // Slots without a keypoint read as score 0, zero descriptors and scale 0,
  // which the matcher skips.
  g.clear(b.kps);
  g.clear(b.des);
  g.clear(b.dsc);
  try {
    ensureDisk(c);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  c.p.flags = c.second_ori ? 1u : 0u;

  // With auto_nt, each side measures its own threshold.
  float thr = c.nt_conf;
  if (c.auto_nt) {
    auto m = medianAbsResponse(c, gray, w, h);
    if (!m) return m.error();
    thr = *m;
  }
  c.p.nt = thr;
  c.last_nt = thr;
  try {
    c.nt_used.push_back(thr);
    c.last_levels.clear();
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // Runs once per side, before any level: detectLevel clears counter words 0 to 5 only, so the
  // running offset in words 6 and 7 carries across levels.
  beginLevels(c);

  std::vector<Lv> lvs;
  if (std::min(w, h) >= 16) {
    // Base chain: the working image, then halves. Intermediate chain: the
    // working image blurred and resized to 2/3, then halves. Octave o
    // describes base image o at scale 2^o and intermediate image o at
    // 1.5 * 2^o. Each image lives in the scratch set of its size.
    auto halve = [](uint32_t v) { return std::max<uint32_t>(1, v / 2); };
    // Two thirds, rounded, at least 1: 640 gives 427.
    auto third2 = [](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(2.0 * v / 3.0))); };
    struct Img {
      Buf buf;
      uint32_t w, h;
    };
    // Replaces img by its blurred copy resized to dw x dh.
    auto shrink = [&](Img& img, uint32_t dw, uint32_t dh) -> Status {
      auto from = c.ensure(img.w, img.h);
      if (!from) return from.error();
      auto to = c.ensure(dw, dh);
      if (!to) return to.error();
      const Buf blurred = (*from)->b;
      TVK_TRY(c.prep->gauss(img.buf, blurred, img.w, img.h));
      c.prep->resize(blurred, (*to)->a, img.w, img.h, dw, dh);
      img = Img{(*to)->a, dw, dh};
      return {};
    };
    Img base{gray, w, h};
    Img mid{gray, w, h};
    TVK_TRY(shrink(mid, third2(w), third2(h)));
    try {
      lvs.reserve(2 * kMaxLevels);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    // Example, 640 x 480 with 3 octaves: base levels 640 x 480, 320 x 240 and 160 x 120 at scales
    // 1, 2 and 4, and intermediate levels 427 x 320, 213 x 160 and 106 x 80 at 1.5, 3 and 6,
    // dispatched in the order 1, 1.5, 2, 3, 4, 6.
    for (uint32_t o = 0;; ++o) {
      const double s = std::ldexp(1.0, static_cast<int>(o));
      if (lvs.size() >= kMaxLevels) break;
      TVK_TRY(detectLevel(c, base.buf, base.w, base.h, s, static_cast<uint32_t>(lvs.size()), b));
      lvs.push_back(Lv{s, false});
      if (mid.w >= 16 && mid.h >= 16 && lvs.size() < kMaxLevels) {
        TVK_TRY(detectLevel(c, mid.buf, mid.w, mid.h, 1.5 * s, static_cast<uint32_t>(lvs.size()), b));
        lvs.push_back(Lv{1.5 * s, false});
      }
      lvs.back().octave_end = true;
      if (o + 1 >= c.n_octaves) break;
      TVK_TRY(shrink(base, halve(base.w), halve(base.h)));
      if (base.w < 16 || base.h < 16) break;
      TVK_TRY(shrink(mid, halve(mid.w), halve(mid.h)));
    }
  }
  return readLevels(c, lvs);
}

// ---- Threshold ---------------------------------------------------------------------------

float histogramMedian(std::span<const uint32_t> bins) {
  uint64_t total = 0;
  for (uint32_t v : bins) total += v;
  // With no samples the result is 0 rather than a division by zero.
  if (total == 0) return 0.0f;
  const double half = static_cast<double>(total) / 2.0;
  uint64_t running = 0;
  for (size_t i = 0; i < bins.size(); ++i) {
    running += bins[i];
    // The first bin to bring the count to half holds the median; it is never empty, since an empty
    // bin cannot be the first to reach half.
    if (static_cast<double>(running) >= half) {
      const double before = static_cast<double>(running - bins[i]);
      // With 10 counts before, 20 in the bin and half = 20, f = 0.5.
      const double f = (half - before) / bins[i];
      // Bin i spans 2^(i/8 - 20) to 2^((i+1)/8 - 20) and is interpolated in log2: bin 160 with f =
      // 0.5 gives 2^0.0625, about 1.044.
      return static_cast<float>(std::exp2(static_cast<double>(i) / 8.0 - 20.0 + f / 8.0));
    }
  }
  return 0.0f;
}

Result<float> medianAbsResponse(gls::Gls& c, const Buf& img, uint32_t w, uint32_t h) {
  c.p.w = c.p.src_w = w;
  c.p.h = c.p.src_h = h;
  c.g->clear(c.mag_hist);
  c.run("mag_hist", groups8(w), groups8(h), {c.P(), img.at(1), c.mag_hist.at(27)});
  auto bins = c.readU32(c.mag_hist, 256);
  if (!bins) return bins.error();
  return histogramMedian(*bins);
}

// ---- Sampling disk ------------------------------------------------------------------------

std::vector<uint32_t> diskTable(float radius, gls::Structure s) {
  const uint32_t n_tan = 2 * s.n_angle;
  // Rings of width R / n_r overlap by R / n_r^2 on each side: R = 36 with 3 rings spans [0, 16],
  // [8, 28] and [20, 40].
  const float expand = radius / static_cast<float>(s.n_r * s.n_r);
  const float rmax = radius + expand;
  const float width = radius / static_cast<float>(s.n_r);
  // Offsets are 16-bit: radii beyond that are cut (detection refuses them).
  const int lim = std::clamp(static_cast<int>(std::ceil(rmax)), 0, static_cast<int>(kMaxDiskOffset));
  const float two_pi = 6.2831855f;
  std::vector<uint32_t> t{0, 0};
  for (int oy = -lim; oy <= lim; ++oy)
    for (int ox = -lim; ox <= lim; ++ox) {
      const float rr = std::sqrt(static_cast<float>(ox * ox + oy * oy));
      if (!(rr <= rmax)) continue;
      float angle = (ox != 0 || oy != 0) ? std::atan2(static_cast<float>(oy), static_cast<float>(ox)) : 0.0f;
      if (angle < 0.0f) angle += two_pi;
      const uint32_t sector =
          std::min(static_cast<uint32_t>(std::floor(angle / (two_pi / static_cast<float>(n_tan)))), n_tan - 1);
      // Zero counts as non-negative: (0, -1) falls in quadrant 3 and (-1, 0) in quadrant 1.
      const uint32_t quad = ox >= 0 ? (oy >= 0 ? 0 : 3) : (oy >= 0 ? 1 : 2);
      uint32_t ring0 = 0, rings = 0;
      // An offset may fall in overlapping rings: with the rings above, length 10 lies in rings 0
      // and 1, which gives ring0 = 0 and the bits 0b11.
      for (uint32_t r = 0; r < s.n_r; ++r) {
        const float lo = std::max(0.0f, static_cast<float>(r) * width - expand);
        const float hi = static_cast<float>(r + 1) * width + expand;
        if (!(rr >= lo && rr <= hi)) continue;
        if (rings == 0) ring0 = r;
        if (r - ring0 < 3) rings |= 1u << (r - ring0);  // overlapping rings are neighbours
      }
      t.push_back((static_cast<uint32_t>(ox) & 0xFFFF) | static_cast<uint32_t>(oy) << 16);
      t.push_back(sector | quad << 8 | (ring0 & 0xFFFF) << 10 | rings << 26);
    }
  t[0] = static_cast<uint32_t>(t.size() / 2 - 1);
  return t;
}

void ensureDisk(gls::Gls& c) {
  const gls::Structure& s = c.structure;
  // A zero id means no buffer exists yet; otherwise the upload is skipped unless p.radius or a
  // structure value has changed.
  if (c.disk.id != 0 && c.disk_radius == c.p.radius && c.disk_structure.n_sigma == s.n_sigma &&
      c.disk_structure.n_angle == s.n_angle && c.disk_structure.n_r == s.n_r)
    return;
  const std::vector<uint32_t> t = diskTable(c.p.radius, s);
  c.g->ensure(c.disk, t.size() * 4);
  c.g->write(c.disk.id, t.data(), t.size() * 4);
  c.disk_radius = c.p.radius;
  c.disk_structure = s;
}

// ---- Levels -------------------------------------------------------------------------------

void beginLevels(gls::Gls& c) { c.g->clearRange(c.counters, 24, 8); }

Status detectLevel(gls::Gls& c, const Buf& gray, uint32_t w, uint32_t h, double scale, uint32_t level,
                   const SideBufs& b) {
  auto sc = c.ensure(w, h);
  if (!sc) return sc.error();
  const gls::Scratch& s = **sc;
  gpu::gpu::Gpu& g = *c.g;
  gls::Params& p = c.p;
  p.w = w;
  p.h = h;
  p.scale = static_cast<float>(scale);
  // kRunning places this level's keypoints after those already written, at the offset held in
  // counter word 6.
  p.kp_offset = kRunning;
  p.grid = gridOf(p.max_points);
  p.flags = c.second_ori ? 1u : 0u;
  const uint32_t extrema0[4] = {0x7F800000u, 0, 0, 0};  // +inf and 0: the starting minimum and maximum
  g.write(c.extrema.id, extrema0, sizeof extrema0);
  // Clears bytes 0 to 23, the per-level words 0 to 5, and leaves the running offset untouched.
  g.clearRange(c.counters, 0, 24);
  g.clear(c.cell_best);
  g.clear(c.cell_pix);
  g.clear(c.cell_kp);
  g.clear(s.scores);

  const uint32_t gx = groups8(w), gy = groups8(h);
  // Each pass reads what the one before it wrote: feature map and extrema, normalisation, corner
  // suppression into scores, cell best, tie-break, emission, then compaction into the side's kps.
  c.run("make_fmap", gx, gy, {c.P(), gray.at(1), s.fmap.at(3), s.sr.at(4), c.extrema.at(10)});
  c.run("normalize_fmap", gx, gy, {c.P(), s.fmap.at(3), c.extrema.at(10)});
  c.run("fast_nms", gx, gy, {c.P(), s.fmap.at(3), s.scores.at(5)});
  c.run("nms_and_cells", gx, gy, {c.P(), s.scores.at(5), c.cell_best.at(6)});
  c.run("cell_tie", gx, gy, {c.P(), s.scores.at(5), c.cell_best.at(6), c.cell_pix.at(19)});
  c.run("emit_kps", gx, gy, {c.P(), s.scores.at(5), c.cell_best.at(6), c.cell_kp.at(17), c.cell_pix.at(19)});
  c.run("compact_kps", 1, 1, {c.P(), b.kps.at(7), c.counters.at(9), c.cell_kp.at(17)});
  // One description workgroup per possible keypoint of the level.
  const uint32_t dx = std::min<uint32_t>(p.max_points, 32768);
  const uint32_t dy = (p.max_points + dx - 1) / dx;
  const std::initializer_list<gpu::api::Bind> describe = {
      c.P(),         s.sr.at(4),    b.kps.at(7),  b.des.at(8),   c.counters.at(9),
      c.ori2.at(18), b.desq.at(20), b.dsc.at(22), b.kdir.at(34), c.disk.at(35)};
  c.run("describe", dx, dy, describe);
  c.run("compact_extra", 1, 1, {c.P(), c.counters.at(9), c.ori2.at(18)});
  c.run("describe_extra", dx, dy, describe);
  levelDone(c, level, true);
  return {};
}

void levelDone(gls::Gls& c, uint32_t level, bool extras) {
  gls::Params q = c.p;
  q.level = level;
  q.extras = extras ? 1 : 0;
  c.run("level_done", 1, 1, {c.Pwith(q), c.counters.at(9)});
}

Result<uint32_t> readLevels(gls::Gls& c, std::span<const Lv> lvs) {
  auto words = c.readU32(c.counters, 8 + 4 * lvs.size());
  if (!words) return words.error();
  uint64_t t = 0;
  try {
    c.last_levels.clear();
    for (size_t i = 0; i < lvs.size(); ++i) {
      const uint32_t count = (*words)[9 + 4 * i];
      c.last_levels.push_back(gls::Level{lvs[i].scale, static_cast<uint32_t>(t), count});
      t += count;
      // Recording stops after the octave in which the running total reaches kMaxKps; the levels of
      // that octave are still kept.
      if (lvs[i].octave_end && t > kMaxKps - 1) break;
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(t, kMaxKps));
}

// ---- Frames ----------------------------------------------------------------------------------

Result<std::vector<KpFrame>> kpFrames(gls::Gls& c, uint32_t side, std::span<const gls::Kp> records) {
  std::vector<KpFrame> out;
  if (records.empty()) return out;
  auto dirs = c.readU32(side == 0 ? c.kdir : c.kdir_b, records.size());
  if (!dirs) return dirs.error();
  try {
    out.resize(records.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const float step = 6.2831855f / static_cast<float>(2 * c.structure.n_angle);
  const float nr = static_cast<float>(c.structure.n_r);
  const float rmax = (1.0f + 1.0f / (nr * nr)) * c.p.radius;
  for (size_t i = 0; i < records.size(); ++i) {
    // The word is a start sector: with 16 sectors, sector 4 is pi / 2.
    out[i].angle = static_cast<float>((*dirs)[i]) * step;
    out[i].radius = records[i].pad * rmax;
  }
  return out;
}

}  // namespace mift
