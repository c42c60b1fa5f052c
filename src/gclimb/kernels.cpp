// The climb's own kernels: their module, their single-workgroup dispatch
// outside the gate, and the climb's buffers.
#include <array>
#include <new>
#include <string>
#include <vector>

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

void Run::cands(std::string_view entry, const CU* cu, std::initializer_list<Bind> extra) {
  std::vector<Bind> all;
  try {
    const std::array<Bind, 3> gen = genBinds();
    all.assign(gen.begin(), gen.end());
    all.insert(all.end(), extra.begin(), extra.end());
  } catch (const std::bad_alloc&) {
    all.clear();  // without its bindings the kernel is skipped and the wait fails
  }
  gclimb::k1(k, entry, cu, all);
}

}  // namespace gclimb
