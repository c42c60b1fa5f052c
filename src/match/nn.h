// The screened nearest-neighbour matcher on the GLS module core: for every
// query of a slice, the database entry whose descriptor has the largest dot
// product with it. A screening pass over the 8-bit descriptor copies keeps,
// per query and per chunk of the database, the two best candidates; an
// exact pass rescores them with the float descriptors. The result equals an
// exhaustive exact search (lower entry on ties) unless the exact nearest
// neighbour ranks below second in its chunk by the 8-bit score.
#pragma once

#include <cstdint>

#include "gls.h"

namespace match {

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

// Records both passes for the slices of the core's block (queries: side-0
// slots [q_offset, q_offset + n_query); entries: side-1 slots [db_offset,
// db_offset + n_db)). Forward (rev false) writes match_j for the query
// slice: the absolute side-1 slot of each live query's nearest entry, or
// 0xFFFFFFFF. Reverse writes match_rev for the side-1 slice: its nearest
// live side-0 slot. Entries without a description (scale 0) never match.
// Records nothing when a slice is empty; errors surface at the next wait.
void matchNN(gls::Gls& c, bool rev);

}  // namespace match
