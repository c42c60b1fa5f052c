#include "smi.h"

#include <algorithm>
#include <array>
#include <string>

#include "fft/fft.h"
#include "moments.h"
#include "shaders.h"

namespace smi {
namespace {

using gpu::gpu::Buf;

// The (moving, fixed) real-plane pair whose correlation is moment plane k.
std::array<uint32_t, 2> planePair(uint32_t k) {
  if (k == 0) return {0, 0};                          // n
  if (k <= 4) return {k, 0};                          // moving first moments
  if (k <= 8) return {0, k - 4};                      // fixed first moments
  if (k <= 24) return {1 + (k - 9) / 4, 1 + (k - 9) % 4};  // cross products
  if (k <= 34) return {k - 20, 0};                    // moving second moments
  return {0, k - 30};                                 // fixed second moments
}

}  // namespace

// ---- Correlation plans ----------------------------------------------------------

CorrPlan CorrPlan::make(bool exact) {
  CorrPlan p;
  p.n_real = exact ? 15 : 5;
  p.n_corr = exact ? 45 : 25;
  p.n_out = (p.n_corr + 1) / 2;
  for (uint32_t o = 0; o < p.n_out; ++o) {
    uint32_t* e = &p.pairs[6 * o];
    const auto first = planePair(2 * o);
    e[0] = first[0];
    e[1] = first[1];
    e[2] = 2 * o;
    if (2 * o + 1 < p.n_corr) {
      const auto second = planePair(2 * o + 1);
      e[3] = second[0];
      e[4] = second[1];
      e[5] = 2 * o + 1;
    } else {
      e[3] = 0;
      e[4] = 0;
      e[5] = kNone;
    }
  }
  return p;
}

// ---- Features -------------------------------------------------------------------

void Features::deinit(gpu::gpu::Gpu& g) {
  g.release(feat);
  g.release(mag);
  g.release(acf);
  g.release(stack);
  g.release(stack_edge);
}

// ---- State ----------------------------------------------------------------------

void Smi::init(gpu::gpu::Gpu& gpu, fft::PlanCache& fft_plans) {
  g = &gpu;
  ffts = &fft_plans;
  std::string text = moments::copulaWgsl();
  text += shaders::find("smi");
  text += shaders::find("map_scores");
  text += shaders::find("smi_maps");
  k.init(gpu, "smi.wgsl", "smi/", std::move(text));
  hw_max_n = fft::maxFftN(g->limits().max_workgroup_storage);
  plans[0] = CorrPlan::make(false);
  plans[1] = CorrPlan::make(true);

  prm = g->storage(kPrmBytes);
  pair_prm = g->storage(kPairPrmBytes);
  part = g->storage(kPartBytes);
  stats = g->storage(kStatsBytes);
  linv = g->storage(kLinvBytes);
  hist = g->storage(kHistBytes);
  cdf = g->storage(kCdfBytes);
  arg = g->storage(kArgBytes);
  res = g->storage(kResBytes);
  for (int k = 0; k < 2; ++k) {
    pairs[k] = g->storage(uint64_t{plans[k].n_out} * 24);
    g->writeSlice(pairs[k].id, plans[k].pairs, size_t{plans[k].n_out} * 6);
  }
  const float prm0[4] = {0.0f, 1.0f, 1.0f, 0.0f};
  g->writeSlice(prm.id, prm0, 4);
}

void Smi::deinit() {
  if (g == nullptr) return;
  for (Buf& b : pairs) g->release(b);
  for (Buf* b : {&prm, &pair_prm, &part, &stats, &linv, &hist, &cdf, &arg, &res, &z, &rank, &wgt, &cstack,
                 &cstack_b, &ns, &lp_a, &lp_b, &ns_inv, &ns_rs})
    g->release(*b);
  // The map scratch belongs to the GPU front-end's shared slots.
  for (Buf* b : {&smp, &spec_a, &spec_b, &work, &corr}) *b = Buf{};
  ffts = nullptr;
  k.deinit();
  g = nullptr;
}

// ---- Preparing one image ----------------------------------------------------------

void Smi::prepare(const Buf& gray, uint32_t w, uint32_t h, Features& out, bool normal) {
  const uint32_t n = w * h;
  const uint64_t plane = uint64_t{n} * 4;

  out.deinit(*g);  // deferred: recorded work that reads the old features completes
  out.w = w;
  out.h = h;
  out.normal = normal;
  out.generation = ++builds;
  out.feat = g->storage(4 * plane);
  out.mag = g->storage(plane);
  out.acf = g->storage(kAcfBytes);
  out.stack = g->storage(5 * plane);

  g->ensure(z, plane);
  g->ensure(rank, plane);
  g->ensure(wgt, plane);

  const U img{.w = w, .h = h};
  const uint32_t tiles_x = std::max<uint32_t>((w + 7) / 8, 1);
  const uint32_t tiles_y = std::max<uint32_t>((h + 7) / 8, 1);

  // The intensities winsorised at robust fences into z, used as scratch:
  // the mean and spread below come from them, so that a few extreme pixels
  // do not squeeze the rest into one rank bin. An image with nothing beyond
  // the fences keeps its exact mean and spread.
  fences(gray, w, h);
  run1("winsorise", n, img, {gray.at(1), prm.at(2), z.at(4)});

  // Mean intensity into prm slot 0.
  run("reduce1", 64, 1, 1, img, {z.at(1), part.at(4)});
  run("finish_sum", 1, 1, 1, U{.plane = 0, .scale = 1.0f / static_cast<float>(std::max<uint32_t>(n, 1))},
      {part.at(1), prm.at(4)});

  // Centred intensities (divided by the constant 1.0 of slot 1) into mag,
  // used as scratch; then their spread into prm slot 2 through the moment
  // kernels, with the centred plane as the first of four planes.
  run1("zscore_p", n, U{.w = w, .h = h, .plane = 0, .plane_b = 1}, {z.at(1), prm.at(2), out.mag.at(4)});
  g->clear(out.feat);
  g->copy(out.mag, out.feat, 0, plane);
  run("feat_moments", 64, 1, 1, img, {out.feat.at(1), part.at(4)});
  run("finish_moments", 1, 1, 1, U{.plane = 1, .plane_b = 2}, {part.at(1), stats.at(4), prm.at(5)});

  // Standardised intensities, of the image as it is: pixels beyond the
  // fences fall into the end bins of the rank.
  run1("zscore_p", n, U{.w = w, .h = h, .plane = 0, .plane_b = 2}, {gray.at(1), prm.at(2), z.at(4)});

  // Mid-ranks from a 256-bin histogram of the z-scores.
  g->clear(hist);
  run1("hist_bins", n, img, {z.at(1), hist.at(6)});
  run("cdf_scan", 1, 1, 1, img, {hist.at(6), cdf.at(7)});
  run1("rank_eq", n, img, {z.at(1), rank.at(4), hist.at(6), cdf.at(7)});

  // Features and the Sobel magnitude; whitened unless normal scores. The
  // features also go side by side per pixel into the stack's buffer, for
  // the autocorrelation; the stack is filled after it.
  if (normal) {
    run("feats_normal", tiles_x, tiles_y, 1, img, {rank.at(1), out.feat.at(4), out.mag.at(5), out.stack.at(8)});
  } else {
    run("feats", tiles_x, tiles_y, 1, img, {rank.at(1), out.feat.at(4), out.mag.at(5), out.stack.at(8)});
    run("feat_moments", 64, 1, 1, img, {out.feat.at(1), part.at(4)});
    run("finish_moments", 1, 1, 1, U{.plane = 2, .ridge = 1e-4f}, {part.at(1), stats.at(4), linv.at(5)});
    run1("whiten", n, img, {linv.at(2), out.feat.at(4), out.stack.at(8)});
  }

  // Normalised autocorrelation over the 17 x 17 lags.
  run("feat_acf", 289, 1, 1, img, {out.stack.at(8), part.at(4)});
  runBare("acf_norm", 5, 1, 1, {part.at(1), out.acf.at(4)});

  // Stack with unit weights (wgt is bound but not read).
  run1("stack_planes", n, U{.w = w, .h = h, .plane = 1, .scale = 1.0f}, {out.feat.at(1), wgt.at(2), out.stack.at(4)});
}

void Smi::fences(const Buf& gray, uint32_t w, uint32_t h) {
  // The top key bytes of both percentiles over all pixels, then byte after
  // byte of each among the pixels under its prefix.
  g->clear(hist);
  run("fence_hist", 64, 1, 1, U{.w = w, .h = h}, {gray.at(1), prm.at(2), hist.at(6)});
  run("fence_pick", 1, 1, 1, U{.w = w, .h = h}, {hist.at(6), prm.at(4)});
  for (uint32_t level = 1; level < 4; ++level)
    for (uint32_t q = 0; q < 2; ++q) {
      const U u{.w = w, .h = h, .plane = level, .plane_b = q};
      g->clear(hist);
      run("fence_hist", 64, 1, 1, u, {gray.at(1), prm.at(2), hist.at(6)});
      run("fence_pick", 1, 1, 1, u, {hist.at(6), prm.at(4)});
    }
}

const Buf& Smi::winsorised(const Buf& gray, uint32_t w, uint32_t h) {
  run1("winsorise", w * h, U{.w = w, .h = h}, {gray.at(1), prm.at(2), z.at(4)});
  return z;
}

void Smi::pairArea(const Features& a, const Features& b) {
  run("corr_area", 1, 1, 1, U{}, {a.acf.at(1), b.acf.at(2), pair_prm.at(4)});
}

Buf Smi::stackOf(Features& f, bool edge) {
  if (!edge) return f.stack;
  if (f.stack_edge.id == 0) {
    const uint32_t n = f.w * f.h;
    const uint64_t plane = uint64_t{n} * 4;
    g->ensure(wgt, plane);
    f.stack_edge = g->storage(5 * plane);
    run1("weight", n, U{.w = f.w, .h = f.h, .scale = 1.0f}, {f.mag.at(1), wgt.at(4)});
    run1("stack_planes", n, U{.w = f.w, .h = f.h}, {f.feat.at(1), wgt.at(2), f.stack_edge.at(4)});
  }
  return f.stack_edge;
}

}  // namespace smi
