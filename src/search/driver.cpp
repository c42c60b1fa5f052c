// The sweep-mode search: the GPU sweep about a base pose, suppression of
// near-duplicate peaks, a short screening climb of the survivors, a longer
// climb of the finalists, and adoption of the best finalist when it beats
// the pose the search started from; its log lines and "sweep" event.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#include "climb.h"
#include "search.h"

namespace search {
namespace {

constexpr uint32_t kScreenSteps = 4;
constexpr uint32_t kClimbSteps = 25;

// The shortest decimal that reads back as v.
std::string shortest(double v) {
  char buf[400];
  return std::string(buf, json::formatNumber(v, buf));
}

// The sweep's settings, clamped.
struct SweepSettings {
  GridOpts grid;
  uint32_t G = 128;
  uint32_t k = 32;
  uint32_t fin = 4;
  double min_overlap = 0.05;
};

SweepSettings sweepSettings(const settings::Settings& s) {
  SweepSettings o;
  GridOpts& g = o.grid;
  if (s.sw_rot_range) {
    g.rot_lo = clampF(s.sw_rot_lo, -360, 360);
    g.rot_hi = clampF(s.sw_rot_hi, -360, 360);
  } else {
    const double r = clampF(s.sw_rot, 0, 180);
    g.rot_lo = -r;
    g.rot_hi = r;
  }
  g.n_theta = std::clamp(s.sw_nth, 1u, kMaxThetas);
  g.n_sigma = std::clamp(s.sw_ns, 1u, kMaxSigmas);
  g.s_min = clampF(s.sw_smin, 0.05, 1);
  g.s_max = clampF(s.sw_smax, 1, 20);
  g.shear_max = s.sw_shear ? clampF(s.sw_shear_max, 0, 1) : 0;
  g.n_shear = std::clamp(s.sw_nshear, 1u, 15u);
  g.aniso_max = s.sw_aniso ? clampF(s.sw_aniso_max, 0, 1) : 0;
  g.n_aniso = std::clamp(s.sw_naniso, 1u, 15u);
  o.G = (s.sw_grid == 32 || s.sw_grid == 64 || s.sw_grid == kMaxCanvas) ? s.sw_grid : 128;
  o.k = (s.sw_k == 8 || s.sw_k == 16) ? s.sw_k : 32;
  o.fin = std::clamp(s.sw_fin, 1u, 16u);
  o.min_overlap = clampF(s.min_overlap, 0, 0.5);
  return o;
}

// NotFinite when a value the grid is built from is NaN or infinite (the
// clamps would turn a NaN into candidates that score nothing, an infinity
// into the end of a range nobody asked for), or when the overlap floor is
// NaN. Bounds of a part of the grid that is switched off are not read.
Status checkFinite(const settings::Settings& s, const lie::Mat3& H) {
  const double rot[2] = {s.sw_rot_range ? s.sw_rot_lo : s.sw_rot, s.sw_rot_range ? s.sw_rot_hi : 0};
  const double bounds[] = {
      rot[0], rot[1], s.sw_smin, s.sw_smax, s.sw_shear ? s.sw_shear_max : 0, s.sw_aniso ? s.sw_aniso_max : 0};
  for (double v : bounds)
    if (!std::isfinite(v)) return Error::NotFinite;
  if (std::isnan(s.min_overlap)) return Error::NotFinite;
  // The grid is laid about the pose with sw_rel.
  if (s.sw_rel)
    for (double v : H)
      if (!std::isfinite(v)) return Error::NotFinite;
  return {};
}

const char* scoreLabel(const settings::Settings& s) {
  switch (s.metric) {
    case settings::Metric::e4:
      return "E4";
    case settings::Metric::lmax:
      return "λmax";
    case settings::Metric::smi_edge:
      return s.exact ? "exact edge" : "global edge";
    default:
      return s.exact ? "exact" : "global";
  }
}

// One climbed finalist of the "sweep" event.
struct Climbed {
  lie::Mat3 H{};
  double score = 0;
  size_t peak = 0;  // 1-based position in the kept list
  double th = 0;
  double s = 0;
};

// What the "sweep" event reports.
struct SweepEvent {
  const Grid* grid = nullptr;
  std::span<const float> best;  // per (theta, sigma)
  std::span<const Peak> top;
  std::span<const size_t> finalists;
  std::optional<std::array<double, 2>> result;
  std::span<const Climbed> cands;
  bool applied = false;
};

void emitSweep(const drive::Context& ctx, const SweepEvent& v) {
  ctx.events.emit([&](json::Writer& j) {
    j.beginObject();
    j.key("kind");
    j.text("sweep");
    j.key("thetas");
    j.numbers(v.grid->thetas.data(), v.grid->thetas.size());
    j.key("sigmas");
    j.numbers(v.grid->sigmas.data(), v.grid->sigmas.size());
    j.key("wrap");
    j.boolean(v.grid->wrap);
    j.key("best");
    j.numbers(v.best.data(), v.best.size());
    j.key("top");
    j.beginArray();
    for (const Peak& p : v.top) {
      j.beginArray();
      j.integer(p.it);
      j.integer(p.is);
      j.endArray();
    }
    j.endArray();
    j.key("finalists");
    j.beginArray();
    for (size_t f : v.finalists) j.integer(f);
    j.endArray();
    j.key("result");
    if (v.result)
      j.numbers(v.result->data(), 2);
    else
      j.null();
    j.key("cands");
    j.beginArray();
    for (const Climbed& c : v.cands) {
      j.beginObject();
      j.key("H");
      j.numbers(c.H.data(), 9);
      j.key("score");
      j.number(c.score);
      j.key("peak");
      j.integer(c.peak);
      j.key("th");
      j.number(c.th);
      j.key("s");
      j.number(c.s);
      j.endObject();
    }
    j.endArray();
    j.key("applied");
    j.raw(v.applied ? "0" : "-1");
    j.endObject();
  });
}

// The summary line after suppression.
void logSummary(const drive::Context& ctx, const SweepSettings& o, const Grid& grid, const SweepOut& out, size_t kept) {
  std::string line = "search  " + std::to_string(grid.thetas.size()) + "θ " + shortest(o.grid.rot_lo) + "°…" +
                     shortest(rotEnd(o.grid.rot_lo, o.grid.rot_hi)) + "° × " + std::to_string(grid.sigmas.size()) +
                     "σ " + shortest(o.grid.s_min) + "–" + shortest(o.grid.s_max);
  std::string extra;
  if (grid.shears.size() > 1)
    extra += " × " + std::to_string(grid.shears.size()) + " shear ±" + shortest(o.grid.shear_max);
  if (grid.anisos.size() > 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", grid.anisos.back());
    extra += " × " + std::to_string(grid.anisos.size()) + " stretch ≤" + buf;
  }
  line += extra.substr(0, 95);
  char tail[256];
  std::snprintf(tail, sizeof tail, "  %u maps  %u² grid (%.1f px, FFT %u²)  %s  %zu peaks", out.nc, o.G, out.cell,
                out.n, scoreLabel(ctx.set), kept);
  line += tail;
  ctx.events.log("%s", line.c_str());
}

// Restores the lattice's `on` flag when it goes out of scope.
struct LatticeOff {
  pair::Ffd& ffd;
  bool was;
  explicit LatticeOff(pair::Ffd& f) : ffd(f), was(f.on) { ffd.on = false; }
  ~LatticeOff() { ffd.on = was; }
};

}  // namespace

Status trail(const drive::Context& ctx, std::string_view label, const lie::Mat3& H) {
  auto parts = ctx.pr.parts(H);
  if (!parts) return parts.error();
  const bool has = ctx.ffd.on;
  ctx.events.trail(label, parts->mean, parts->fwd, parts->inv, H.data(), ctx.ffd.cps, ctx.ffd.count(), has);
  ctx.events.pose(H.data(), ctx.ffd.cps, ctx.ffd.count(), has);
  return {};
}

Result<Outcome> run(const drive::Context& ctx, const std::function<Sweep&()>& sweeper) {
  return ctx.set.search_mode == settings::SearchMode::cloud ? runCloud(ctx) : runSweep(ctx, sweeper);
}

Result<Outcome> runSweep(const drive::Context& ctx, const std::function<Sweep&()>& sweeper) {
  const settings::Settings& set = ctx.set;
  if (set.metric == settings::Metric::ncc) return Error::SweepNeedsMomentScore;
  TVK_TRY(checkFinite(set, ctx.H));
  const SweepSettings o = sweepSettings(set);
  auto grid_r = sweepGrid(o.grid);
  if (!grid_r) return grid_r.error();
  const Grid& grid = *grid_r;
  TVK_TRY(checkGridSize(grid, o.G));
  for (const smi::Features& f : ctx.feats) TVK_TRY(Sweep::stackFits(ctx.g.limits(), f.w, f.h));

  const double wm = ctx.feats[0].w, hm = ctx.feats[0].h, wf = ctx.feats[1].w, hf = ctx.feats[1].h;
  const lie::Mat3 start = ctx.H;
  const lie::Mat3 H0 = set.sw_rel ? start : lie::Mat3{1, 0, (wf - wm) / 2, 0, 1, (hf - hm) / 2, 0, 0, 1};

  double prev = 0;
  TVK_TRY(ctx.pr.scorePoses(std::span(&start, 1), std::nullopt, std::span(&prev, 1)));

  try {
    std::optional<LatticeOff> lattice_off(std::in_place, ctx.ffd);
    const bool lattice_was_on = lattice_off->was;

    // The sweep on both sides' stacks.
    Sweep& sw = sweeper();
    const bool edge = set.metric == settings::Metric::smi_edge;
    for (uint32_t side = 0; side < 2; ++side)
      sw.setImage(side, ctx.smi.stackOf(ctx.feats[side], edge), ctx.feats[side].w, ctx.feats[side].h,
                  StackSource{ctx.feats[side].generation, edge});
    uint32_t mode = set.exact ? 1 : 0;
    if (set.metric == settings::Metric::e4) mode = 2;
    if (set.metric == settings::Metric::lmax) mode = 3;
    SweepOpts so;
    so.H0 = H0;
    so.grid = &grid;
    so.min_overlap = o.min_overlap;
    so.G = o.G;
    so.mode = mode;
    auto out_r = sw.sweep(so);
    sw.release();
    if (!out_r) return out_r.error();
    const SweepOut& out = *out_r;

    // Per (theta, sigma) the best over shears and stretches.
    const size_t nt = grid.thetas.size(), ns = grid.sigmas.size();
    const size_t per = grid.shears.size() * grid.anisos.size();
    std::vector<float> best_ts(nt * ns, 0.0f);
    for (size_t i = 0; i < nt * ns; ++i)
      best_ts[i] = *std::max_element(out.best.begin() + i * per, out.best.begin() + (i + 1) * per);

    auto kept_r = nms4(out.peaks, grid, o.k);
    if (!kept_r) return kept_r.error();
    const std::vector<Peak>& kept = *kept_r;
    logSummary(ctx, o, grid, out, kept.size());

    Outcome r;
    r.H = start;
    r.prev = prev;
    if (kept.empty()) {
      ctx.events.log("search  no peak above the overlap floor");
      emitSweep(ctx, SweepEvent{&grid, best_ts, {}, {}, std::nullopt, {}, false});
      r.score = prev;
      return r;
    }

    double amps_buf[climb::kMaxRungs];
    const uint32_t steps = set.g_steps == 0 ? 7 : set.g_steps;
    const std::span<const double> amps = climb::geoAmps(set.g_a0, set.g_decay, steps, amps_buf);

    // Screen every kept peak with a few steps.
    std::vector<lie::Mat3> starts;
    for (const Peak& p : kept) starts.push_back(p.H);
    auto screened_r = gnBatch(ctx.pr, starts, kScreenSteps, set.group, wf, hf, amps, &ctx.cancel);
    if (!screened_r) return screened_r.error();
    const std::vector<Cand>& screened = *screened_r;

    // Finalists: the screen's best, then the sweep's best, each index once.
    std::vector<size_t> by_screen(kept.size());
    std::iota(by_screen.begin(), by_screen.end(), size_t{0});
    std::stable_sort(by_screen.begin(), by_screen.end(),
                     [&](size_t a, size_t b) { return screened[a].score > screened[b].score; });
    const size_t take = std::min<size_t>(o.fin, kept.size());
    std::vector<size_t> fin;
    auto add = [&](size_t i) {
      if (std::find(fin.begin(), fin.end(), i) == fin.end()) fin.push_back(i);
    };
    for (size_t i = 0; i < take; ++i) add(by_screen[i]);
    for (size_t i = 0; i < std::max<size_t>(take, 1); ++i) add(i);

    std::string list;
    for (size_t f : fin) list += (list.empty() ? "#" : " #") + std::to_string(f + 1);
    ctx.events.log("search  screen %zu × %u steps  best nS %.1f (peak #%zu)  finalists %s", kept.size(), kScreenSteps,
                   screened[by_screen[0]].score, by_screen[0] + 1, list.substr(0, 159).c_str());

    // Climb the finalists from their screened poses.
    starts.clear();
    for (size_t f : fin) starts.push_back(screened[f].H);
    auto climbed_r = gnBatch(ctx.pr, starts, kClimbSteps, set.group, wf, hf, amps, &ctx.cancel);
    if (!climbed_r) return climbed_r.error();
    std::vector<Cand>& climbed = *climbed_r;
    // A cancel before the climb's first step leaves its poses unscored: each
    // finalist then stands at its screened pose with the screen's score.
    for (size_t i = 0; i < climbed.size(); ++i)
      if (climbed[i].score == -std::numeric_limits<double>::infinity()) climbed[i] = screened[fin[i]];

    // The best finalist with a finite score; none when a cancel stopped the
    // screen before its first step.
    std::optional<size_t> best;
    for (size_t i = 0; i < climbed.size(); ++i)
      if (std::isfinite(climbed[i].score) && (!best || climbed[i].score > climbed[*best].score)) best = i;

    std::string scores;
    for (const Cand& c : climbed) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%.1f", scores.empty() ? "" : " / ", c.score);
      scores += buf;
    }
    ctx.events.log("search  climb %zu × ≤25 GN  nS %s", fin.size(), scores.substr(0, 255).c_str());

    const double x = (wm + 1) / 2, y = (hm + 1) / 2;
    std::vector<Climbed> cands;
    for (size_t i = 0; i < climbed.size(); ++i) {
      const auto ts = simOf(climbed[i].H, H0, x, y);
      cands.push_back({climbed[i].H, climbed[i].score, fin[i] + 1, ts[0], ts[1]});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Climbed& a, const Climbed& b) { return a.score > b.score; });

    const bool adopt = best && pair::beats(climbed[*best].score, prev);
    std::optional<std::array<double, 2>> result;
    if (best) result = simOf(climbed[*best].H, H0, x, y);
    emitSweep(ctx, SweepEvent{&grid, best_ts, kept, fin, result, cands, adopt});

    lattice_off.reset();  // the lattice's flag is back before the trail
    r.score = best ? climbed[*best].score : prev;
    r.count_a = static_cast<uint32_t>(kept.size());
    r.count_b = static_cast<uint32_t>(fin.size());
    if (!adopt) {
      ctx.events.log("search done  kept the current pose (nS %.1f ≥ %.1f)", prev, r.score);
      return r;
    }
    const lie::Mat3& H = climbed[*best].H;
    ctx.setPose(H);
    if (lattice_was_on) std::fill(std::begin(ctx.ffd.cps), std::end(ctx.ffd.cps), 0.0f);
    r.H = H;
    r.improved = 1;
    TVK_TRY(trail(ctx, "search", H));
    ctx.events.log("search done  nS %.1f (was %.1f)  θ %.1f° σ %.3f%s  peak #%zu%s", r.score, prev,
                   (*result)[0] * 180 / M_PI, (*result)[1], set.sw_rel ? " about H" : "", fin[*best] + 1,
                   lattice_was_on ? "  spline reset" : "");
    return r;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace search
