// The screened nearest-neighbour matcher (kernels shaders/nn.wgsl), shared
// by both detectors: for every query of a slice, the database entry whose
// descriptor has the largest dot product with it. A screening pass over the
// 8-bit descriptor copies keeps, per query and per chunk of the database,
// the two best candidates; an exact pass rescores them with the float
// descriptors. The result equals an exhaustive exact search (lower entry on
// ties) unless the exact nearest neighbour ranks below second in its chunk
// by the 8-bit score.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/gpu.h"
#include "gpu/kernels.h"
#include "result.h"

namespace gls {
struct Gls;
}

namespace match {

using gpu::gpu::Buf;

// The 32-byte uniform block of the matcher's kernels (the WGSL structure
// "NnU").
struct NnU {
  uint32_t n_query = 0;    // queries of the slice
  uint32_t n_db = 0;       // database entries of the slice
  uint32_t q_offset = 0;   // first query slot (side 0)
  uint32_t db_offset = 0;  // first entry slot (side 1)
  uint32_t chunk = 64;     // entries per chunk (a multiple of 64)
  uint32_t sub = 64;       // entries per sub-row of a chunk
  float ratio = 0.0f;      // ratio rule: the largest ratio of the two best distances
  float max_ssd = 0.0f;    // ratio rule: the largest squared distance
};
static_assert(sizeof(NnU) == 32);

// How a database of `entries` is split for `queries` queries: entries per
// chunk and per sub-row (multiples of 64) and the number of rows (one row is
// one sub-row of one chunk), so that queries * rows stays within 2^21
// candidate records.
struct NnRows {
  uint32_t chunk = 64;
  uint32_t sub = 64;
  uint32_t rows = 1;
};
NnRows nnRows(uint32_t queries, uint32_t entries);

// The matcher's module text for descriptors of `dim` floats in `words`
// packed u32 words (NN_KC the largest divisor of words not above
// `nn_kc_cap`), after the packed 8-bit dot product function `dot4q`.
// ShaderConstant, OutOfMemory.
Result<std::string> nnText(uint32_t dim, uint32_t words, uint32_t nn_kc_cap, std::string_view dot4q);

// The matcher's kernels for one descriptor length and the screening pass's
// candidate records (two per query and row), grown on demand.
struct Nn {
  gpu::gpu::Kernels k;
  Buf part;
};

// The buffers a matching call reads: side-0 keypoint records, and per side
// the float descriptors, their 8-bit copies and the copies' scales.
struct NnSides {
  const Buf& kps;
  const Buf& des_a;
  const Buf& des_b;
  const Buf& desq_a;
  const Buf& desq_b;
  const Buf& dsc_a;
  const Buf& dsc_b;
};

// What the exact pass keeps per query: the nearest entry, the nearest entry
// that passes the ratio rule of the block, or (reverse) the nearest live
// side-0 slot of each side-1 entry.
enum class Pick { nearest, ratio, reverse };

// Records both passes for the slices of u (chunk and sub are set here) into
// `out`: for nearest and ratio the absolute side-1 slot per query slot, or
// 0xFFFFFFFF; for reverse the side-0 slot per side-1 slot. Entries without a
// description (scale 0) never match. Records nothing when a slice is empty;
// errors surface at the next wait.
void record(gpu::gpu::Kernels& k, Buf& part, NnU u, const NnSides& s, Pick pick, const Buf& out);

// The matcher on the GLS core's sides and block (queries: side-0 slots
// [q_offset, q_offset + n_query); entries: side-1 slots [db_offset,
// db_offset + n_db)): forward (rev false) into match_j, reverse into
// match_rev.
void matchNN(gls::Gls& c, bool rev);

}  // namespace match
