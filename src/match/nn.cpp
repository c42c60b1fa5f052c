/*
 * Builds the nearest-neighbour module text and records the matcher's passes. nnRows sizes the
 * screening grid, and record grows `part`, dispatches a screening kernel over 64-query blocks by
 * rows, then one pick kernel chosen by Pick. matchNN feeds record with the GLS core's buffers and
 * its match tables.
 */
#include "match/nn.h"

#include <algorithm>
#include <new>
#include <utility>

#include "gls.h"
#include "shaders.h"

namespace match {
namespace {

uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The largest divisor of v not above cap (1 for v = 0).
uint32_t largestDivisor(uint32_t v, uint32_t cap) {
  // Counts down from min(v, cap). For v = 12 and cap = 9 it tries 9, 8 and 7, then returns 6. For
  // v = 0 the loop never runs, so the result is 1.
  for (uint32_t d = std::min(v, cap); d > 1; --d)
    if (v % d == 0) return d;
  return 1;
}

}  // namespace

// Zero counts are treated as 1. For 1000 queries and 5000 entries: budget = 2097, f = min(10,
// 2097, 64) = 10, chunk = 512, chunks = 10, per = min(8, 209) = 8, sub = 64, rows = 10 × 8 = 80.
// That gives 80,000 records, well below 2^21.
NnRows nnRows(uint32_t queries, uint32_t entries) {
  const uint32_t q = std::max<uint32_t>(queries, 1);
  const uint32_t d = std::max<uint32_t>(entries, 1);
  const uint32_t budget = std::max<uint32_t>((1u << 21) / q, 1);  // rows per query
  const uint32_t f = std::max<uint32_t>(1, std::min({ceilDiv(d, 512), budget, 64u}));
  const uint32_t chunk = ceilDiv(ceilDiv(d, f), 64) * 64;
  const uint32_t chunks = ceilDiv(d, chunk);
  const uint32_t per = std::max<uint32_t>(1, std::min(chunk / 64, budget / chunks));
  const uint32_t sub = ceilDiv(chunk / 64, per) * 64;
  return NnRows{chunk, sub, chunks * ceilDiv(chunk, sub)};
}

Result<std::string> nnText(uint32_t dim, uint32_t words, uint32_t nn_kc_cap, std::string_view dot4q) {
  // The constants are substituted in order, and the first failure is returned. dot4q is prepended
  // afterwards, so its own text is never substituted.
  std::string text(shaders::find("nn"));
  const std::pair<std::string_view, uint32_t> steps[] = {
      {"DES_DIM", dim},
      {"NN_VEC", words},
      {"NQ_KC", largestDivisor(words, 9)},
      {"NN_KC", largestDivisor(words, nn_kc_cap)},
  };
  for (const auto& [name, value] : steps) {
    auto next = gls::Gls::sub(text, name, value);
    if (!next) return next.error();
    text = std::move(*next);
  }
  try {
    text.insert(0, dot4q);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return text;
}

void record(gpu::gpu::Kernels& k, Buf& part, NnU u, const NnSides& s, Pick pick, const Buf& out) {
  const bool rev = pick == Pick::reverse;
  const uint32_t queries = rev ? u.n_db : u.n_query;
  const uint32_t entries = rev ? u.n_query : u.n_db;
  // An empty side returns before `part` is grown or anything is recorded.
  if (queries == 0 || entries == 0) return;
  const NnRows nr = nnRows(queries, entries);
  u.chunk = nr.chunk;
  u.sub = nr.sub;
  // 16 bytes per query and row: 1000 queries with 80 rows need 1,280,000 bytes.
  k.gpu().ensure(part, uint64_t{queries} * nr.rows * 16);
  const uint32_t blocks = ceilDiv(queries, 64);
  k.run(rev ? "match_nnq_rev" : "match_nnq", {blocks, nr.rows}, u,
        {s.kps.at(7), s.desq_a.at(20), s.desq_b.at(21), s.dsc_a.at(22), s.dsc_b.at(31), part.at(29)});
  // The float descriptors are bound twice: as floats and as four-float
  // elements (see exact_dot).
  const gpu::api::Bind da = s.des_a.at(8), db = s.des_b.at(13), dav = s.des_a.at(9), dbv = s.des_b.at(10);
  switch (pick) {
    case Pick::nearest:
      k.run("match_nnq_pick", {blocks}, u, {da, db, dav, dbv, part.at(29), s.kps.at(7), out.at(14)});
      break;
    case Pick::ratio:
      k.run("match_nnq_pick_ratio", {blocks}, u, {s.kps.at(7), da, db, dav, dbv, out.at(14), part.at(29)});
      break;
    case Pick::reverse:
      k.run("match_nnq_rev_pick", {blocks}, u, {da, db, dav, dbv, part.at(29), out.at(23)});
      break;
  }
}

// Only nearest or reverse is picked here, so ratio and max_ssd stay 0.
void matchNN(gls::Gls& c, bool rev) {
  const NnU u{.n_query = c.p.n_query, .n_db = c.p.n_db, .q_offset = c.p.q_offset, .db_offset = c.p.db_offset};
  record(c.nn.k, c.nn.part, u, {c.kps, c.des, c.des_b, c.desq, c.desq_b, c.dsc, c.dsc_b},
         rev ? Pick::reverse : Pick::nearest, rev ? c.match_rev : c.match_j);
}

}  // namespace match
