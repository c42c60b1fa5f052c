// The climb's own kernels: pipelines of climb.wgsl, their single-workgroup
// dispatch outside the gate, and the climb's buffers.
#include <array>
#include <string>

#include "engine.h"
#include "gclimb.h"
#include "logging.h"
#include "shaders.h"

namespace gclimb {

using gpu::api::Bind;

uint32_t pipe(gpu::gpu::Gpu& g, std::string_view entry) {
  std::string name = "climb/";
  name += entry;
  auto id = g.pipeline(name, shaders::find("climb"), entry);
  if (id) return *id;
  std::string line = "climb.wgsl ";
  line += entry;
  line += ": ";
  line += errorName(id.error());
  logging::error(line);
  return gpu::gpu::Gpu::kBadPipe;
}

void k1(gpu::gpu::Gpu& g, std::string_view entry, const CU* cu, std::span<const Bind> binds) {
  std::array<Bind, 16> all;
  size_t n = 0;
  if (cu != nullptr) {
    CU c = *cu;
    c.gate = g.gateWord();
    all[n++] = g.uniform(0, &c, sizeof(CU));
  }
  for (const Bind& b : binds)
    if (n < all.size()) all[n++] = b;
  g.dispatchUngated(pipe(g, entry), 1, 1, 1, all.data(), n);
}

void Run::release() {
  for (gpu::gpu::Buf* b : {&state, &pick, &hc, &gn, &work, &rmat, &pen}) g->release(*b);
}

void Run::abandon() {
  if (g->gateActive()) g->endGate();
  // Written behind the recorded work: whatever pack a recorded spline step
  // makes live is overwritten.
  if (lattice) (void)e->pr.climbCfgs(kPacks);
  release();
}

std::array<Bind, 3> Run::genBinds() const {
  const pose::Lane* lanes = e->pose.lanes;
  return {state.at(1), lanes[0].hs.at(2), lanes[1].hs.at(3)};
}

void Run::cands(std::string_view entry, const CU* cu, std::initializer_list<Bind> extra) const {
  std::array<Bind, 8> all;
  const std::array<Bind, 3> gen = genBinds();
  size_t n = 0;
  for (const Bind& b : gen) all[n++] = b;
  for (const Bind& b : extra)
    if (n < all.size()) all[n++] = b;
  gclimb::k1(*g, entry, cu, std::span(all.data(), n));
}

}  // namespace gclimb
