// The score state and the per-side score features: a rank transform of the
// intensities, powers of the rank and its gradient magnitude, jointly
// whitened per image (or normal scores of the rank for the copula families).
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/gpu.h"

namespace smi {

// The 64-byte uniform block of every kernel of the score module.
struct U {
  uint32_t w = 1;
  uint32_t h = 1;
  uint32_t n = 1;
  uint32_t cw = 1;
  uint32_t ch = 1;
  uint32_t plane = 0;
  uint32_t plane_b = 0;
  uint32_t min_n = 12;
  float mean = 0.0f;
  float stdv = 1.0f;
  float scale = 1.0f;
  float ridge = 1e-4f;
  uint32_t gx = 0;
  uint32_t gy = 0;
  uint32_t theme = 0;
  uint32_t n_keys = 0;
};
static_assert(sizeof(U) == 64);

// One image's score features on the GPU.
struct Features {
  gpu::gpu::Buf feat;        // four feature planes, plane-major
  gpu::gpu::Buf mag;         // Sobel magnitude of the rank image
  gpu::gpu::Buf acf;         // normalised autocorrelation, 17 x 17 lags x 4 planes
  gpu::gpu::Buf stack;       // [w, w*f0, w*f1, w*f2, w*f3] with weight 1
  gpu::gpu::Buf stack_edge;  // the same weighted by mag; built on first use
  uint32_t w = 0;
  uint32_t h = 0;
  bool normal = false;  // feat holds normal scores (copula families)

  void deinit(gpu::gpu::Gpu& g);
};

// The score state, one per engine.
struct Smi {
  gpu::gpu::Gpu* g = nullptr;

  // Created with the engine, after the GPU front-end.
  void init(gpu::gpu::Gpu& g);
  void deinit();

  // Records the rebuild of `out` from a w x h f32 image. No wait.
  void prepare(const gpu::gpu::Buf& gray, uint32_t w, uint32_t h, Features& out, bool normal);
  // Records the correlation-area kernel of the two sides' features.
  void pairArea(const Features& a, const Features& b);
  // The weighted stack of `f`, with edge weights when `edge`.
  gpu::gpu::Buf stackOf(Features& f, bool edge);
};

}  // namespace smi
