#include "smi.h"

namespace smi {

void Features::deinit(gpu::gpu::Gpu& g) {
  g.release(feat);
  g.release(mag);
  g.release(acf);
  g.release(stack);
  g.release(stack_edge);
}

void Smi::init(gpu::gpu::Gpu& gpu) { g = &gpu; }

void Smi::deinit() {}

void Smi::prepare(const gpu::gpu::Buf& gray, uint32_t w, uint32_t h, Features& out, bool normal) {}

void Smi::pairArea(const Features& a, const Features& b) {}

gpu::gpu::Buf Smi::stackOf(Features& f, bool edge) { return edge ? f.stack_edge : f.stack; }

}  // namespace smi
