// The climb's own kernels: their module, their single-workgroup dispatch
// outside the gate, and the climb's buffers.
#include <algorithm>
#include <array>
#include <new>
#include <span>
#include <string>

#include "gclimb.h"
#include "shaders.h"

namespace gclimb {

using gpu::api::Bind;

Status initKernels(gpu::gpu::Kernels& k, gpu::gpu::Gpu& g) {
  try {
    k.init(g, "climb.wgsl", "climb/", std::string(shaders::find("climb")));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

void prepare(const drive::Context& c) {
  // A wait may have room for a few builds only: the score passes, which
  // cost most to build, go first.
  const settings::Settings& set = c.set;
  c.pose.prepare(set.family());
  if (set.hop) c.smi.prepareShiftMap(c.map_opts);
  gpu::gpu::Kernels k;
  if (!initKernels(k, c.g)) return;
  k.prepare({lineSearch(set) ? "ls_cands" : "gn_cands", "climb_combine", "cands_current",
             "climb_select", "iter_turn"});
  if (set.hop) k.prepare({"hc_canvas", "hop_cand"});
}

void k1(gpu::gpu::Kernels& k, std::string_view entry, const CU* cu, std::span<const Bind> binds) {
  if (cu == nullptr) {
    k.runUngated(entry, {}, binds);
    return;
  }
  CU c = *cu;
  c.gate = k.gpu().gateWord();
  k.runUngated(entry, {}, c, binds);
}

void Run::release() {
  for (gpu::gpu::Buf* b : {&state, &pick, &hc, &gn, &work, &rmat, &pen}) g->release(*b);
}

void Run::abandon() {
  if (g->gateActive()) g->endGate();
  // Written behind the recorded work: whatever pack a recorded spline step
  // makes live is overwritten.
  if (lattice) (void)ctx->pr.climbCfgs(kPacks);
  release();
}

std::array<Bind, 3> Run::genBinds() const {
  const pose::Lane* lanes = ctx->pose.lanes;
  return {state.at(1), lanes[0].hs.at(2), lanes[1].hs.at(3)};
}

void Run::candsWith(std::string_view entry, const CU* cu, std::span<const Bind> extra) {
  std::array<Bind, 3 + kMaxExtra> all{};
  const std::array<Bind, 3> gen = genBinds();
  std::copy(gen.begin(), gen.end(), all.begin());
  std::copy(extra.begin(), extra.end(), all.begin() + gen.size());
  gclimb::k1(k, entry, cu, std::span(all.data(), gen.size() + extra.size()));
}

}  // namespace gclimb
