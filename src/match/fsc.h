// The fast sample consensus's kernels (shaders/fsc.wgsl) and buffers; the
// GLS core holds one, and the GPU fits of match/fit.h record their work on
// it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "gpu/gpu.h"
#include "gpu/kernels.h"

namespace match {

// The 48-byte uniform block of the consensus kernels (the WGSL structure
// "FscU").
struct FscU {
  uint32_t n_query = 0;    // queries of the slice (or records of the pooled list)
  uint32_t n_db = 0;       // database entries of the slice
  uint32_t q_offset = 0;   // first query slot (side 0)
  uint32_t db_offset = 0;  // first entry slot (side 1)
  uint32_t n_trials = 0;   // hypotheses to draw
  uint32_t seed = 1;       // the draws' seed
  float inlier2 = 25.0f;   // inlier radius, squared (px^2)
  uint32_t flags = 0;      // bit 2: score by inlier coverage
  float scale_lo = 0.2f;   // the isotropic scale a hypothesis may have
  float scale_hi = 5.0f;
  uint32_t src_w = 1;      // side-0 image size, for the coverage cells
  uint32_t src_h = 1;
};
static_assert(sizeof(FscU) == 48);

struct Fsc {
  gpu::gpu::Kernels k;  // always 32-bit
  gpu::gpu::Buf corr;    // the pooled correspondence list
  gpu::gpu::Buf xy;      // packed points of the slice: query x, y, partner x, y
  gpu::gpu::Buf ok;      // per query of the slice: its usable partner
  gpu::gpu::Buf list;    // the valid hypotheses' trial numbers
  gpu::gpu::Buf trials;  // hypothesis records
  gpu::gpu::Buf affine;  // the best hypothesis, row-major 3x3
  uint32_t corr_count = 0;  // records of corr after the last fit
  std::optional<std::array<float, 9>> affine_host;  // what affine holds, when written from the host

  // Prepares (Gpu::prepare) the pipelines of the consensus fits that a match
  // records, costliest first: a wait may have room for a few builds only.
  void prepare() {
    k.prepare({"fsc_trial", "reduce_keep_corr", "fsc_hyps", "pack_fsc", "fsc_reduce", "fsc_hyps_corr", "pack_corr"});
  }
};

}  // namespace match
