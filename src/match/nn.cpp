#include "match/nn.h"

#include <algorithm>

namespace match {
namespace {

uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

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

void matchNN(gls::Gls& c, bool rev) {
  const uint32_t queries = rev ? c.p.n_db : c.p.n_query;
  const uint32_t entries = rev ? c.p.n_query : c.p.n_db;
  if (queries == 0 || entries == 0) return;
  const NnRows nr = nnRows(queries, entries);
  c.g->ensure(c.nn_part, uint64_t{queries} * nr.rows * 16);
  gls::Params q = c.p;
  q.nn_chunk = nr.chunk;
  q.nn_sub = nr.sub;
  const uint32_t blocks = ceilDiv(queries, 64);
  c.run(rev ? "match_nnq_rev" : "match_nnq", blocks, nr.rows,
        {c.Pwith(q), c.kps.at(7), c.desq.at(20), c.desq_b.at(21), c.dsc.at(22), c.dsc_b.at(31), c.nn_part.at(29)});
  if (rev)
    c.run("match_nnq_rev_pick", blocks, 1,
          {c.Pwith(q), c.des.at(8), c.des_b.at(13), c.nn_part.at(29), c.match_rev.at(23)});
  else
    c.run("match_nnq_pick", blocks, 1,
          {c.Pwith(q), c.des.at(8), c.des_b.at(13), c.nn_part.at(29), c.kps.at(7), c.match_j.at(14)});
}

}  // namespace match
