// The climb's iteration: scored stages, Gauss-Newton blocks (or line
// searches), the shift and roto-scale hops, and the stopping rule. Nothing
// here waits: decisions stay on the GPU until the batch's read-back.
#include <array>

#include "gclimb.h"

namespace gclimb {

using gpu::api::Bind;

void Run::stage(uint32_t n, uint32_t kind) { stageOn(n, kind, std::span(dirs, n_dirs), true); }

void Run::stageOn(uint32_t n, uint32_t kind, std::span<const pose::Dir> ds, bool with_grad) {
  pose::PoseGpu& pg = ctx->pose;
  pg.stageScores(ds, n + 1);
  const pose::Lane& l0 = pg.lanes[0];
  const pose::Lane& l1 = pg.lanes[1];
  const bool two = ds.size() == 2;
  CU c = base;
  c.n = n;
  c.kind = kind;
  c.iter0 = iter0;
  cands("climb_select", &c, {(two ? l1 : l0).sc.at(5), l0.sc.at(4), pick.at(8), pen.at(9)});
  if (!with_grad) return;
  // A stage gated on S_GNSTOP (Gauss-Newton, the reused second ladder) that
  // beat nothing has just raised it: the refresh switches its gradient off.
  if (g->gateWord() == S_GNSTOP) g->gateRefresh();
  const std::array<uint32_t, 2> rows = pg.stageGrad(pick, group, ds);
  c = base;
  c.np = rows[0];
  c.np1 = two ? rows[1] : 0;
  k1("climb_combine", &c, {state.at(1), l0.tpart.at(6), (two ? l1.tpart : l0.tpart).at(7)});
}

void Run::gnBlock() {
  if (line_search) {
    CU c = base;
    c.n = n_amps;
    c.kind = 0;
    cands("ls_cands", &c);
    stage(n_amps, grad_step);
    // After a first ladder that beat nothing, the second would offer only
    // the unchanged pose, whose score and gradient the first just left.
    if (reuse_ladder) {
      g->gateRefresh();
      g->gateOn(S_GNSTOP);
    }
    c.n = n_samps;
    c.kind = 1;
    cands("ls_cands", &c);
    stage(n_samps, grad_step);
  } else {
    // Every gated dispatch of the block carries S_GNSTOP: once a step beats
    // nothing, the rest of the block runs no workgroup.
    g->gateOn(S_GNSTOP);
    for (int i = 0; i < 3; ++i) {
      cands("gn_cands", &base);
      stage(5, gauss_newton);
    }
  }
  g->gateOn(kNoFlag);
}

Status Run::iteration(const lie::Frame& fr, lie::Vec2 centre, bool mirror) {
  const settings::Settings& set = ctx->set;
  const smi::MapOptions opt = ctx->map_opts;
  smi::Smi& s = ctx->smi;
  turn(true);
  // After the clearing of S_MOVED and S_GNSTOP, so that this iteration's
  // first block is judged on its own flags.
  g->gateRefresh();
  CU canvas = base;
  canvas.ox = static_cast<float>(fr.ox);
  canvas.oy = static_cast<float>(fr.oy);
  if (set.hop) {
    k1("hc_canvas", &canvas, {state.at(1), hc.at(10)});
    // The fixed side's canvas and spectra depend only on the frame (the
    // options and images stay as they are during the climb): a shift map on
    // the frame of the previous one uses them as that one left them. Nothing
    // else of the climb writes them but the roto-scale map. The earlier map
    // has run, as the gate skips no iteration before a later one (S_DONE,
    // once set, stays set).
    auto plan = s.shiftMapAt(ctx->feats[0], ctx->feats[1], fr, hc.id, opt, fixed_frame == fr);
    if (!plan) return plan.error();
    fixed_frame = fr;
    CU c = base;
    c.mx = plan->grid.nx;
    c.my = plan->grid.ny;
    c.cw = plan->grid.cw;
    c.ch = plan->grid.ch;
    c.fw = fr.w;
    c.fh = fr.h;
    cands("hop_cand", &c, {s.res.at(9)});
    stage(1, shift_hop);
  }
  if (set.hop || !set.hop_fm) gnBlock();
  if (set.hop_fm) {
    if (set.hop) {
      k1("gn_reset", nullptr, {state.at(1)});
      g->gateRefresh();
    }
    k1("hc_canvas", &canvas, {state.at(1), hc.at(10)});
    fixed_frame.reset();
    auto plan = s.rsMapAt(ctx->feats[0], ctx->feats[1], fr, hc.id, opt, centre[0], centre[1], s.ns);
    if (!plan) return plan.error();
    s.rsFinish(s.ns, nullptr, mirror, plan->n, plan->dlam, set.rs_smin, set.rs_smax);
    CU c = base;
    c.mx = plan->n;
    c.my = plan->n_th;
    c.ox = static_cast<float>(centre[0]);
    c.oy = static_cast<float>(centre[1]);
    c.p0 = static_cast<float>(plan->dlam);
    cands("rs_cand", &c, {s.res.at(9)});
    stage(1, rs_hop);
    gnBlock();
  }
  if (lattice) splineStage();
  return {};
}

void Run::turn(bool begin) {
  CU c = base;
  c.kind = (open_iteration ? 1u : 0u) | (begin ? 2u : 0u);
  if (c.kind != 0) k1("iter_turn", &c, {state.at(1)});
  open_iteration = begin;
}

void Run::endIteration() { turn(false); }

}  // namespace gclimb
