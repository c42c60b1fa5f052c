// The screened nearest-neighbour matcher, shared by the GLS-MIFT and
// POS-GIFT detectors: for every query of a slice, the database entry of
// largest descriptor dot product.
//
// The host prepends the packed 8-bit dot product `dot4q` and writes the
// descriptor length into the constants below before building the text.
//
// Pass 1 screens with the 8-bit copies: per (64 queries, row) a
// workgroup walks the row's entries 64 at a time, 8 x 8 products per
// invocation, and keeps each query's two best (value, entry) of the row in
// nn_part. Pass 2 rescores the two best candidates of every chunk with the
// float descriptors. Candidates are ordered by value, then by the lower
// entry, so the result does not depend on scheduling.
//
// Slices: queries are side-0 slots [q_offset, q_offset + n_query), entries
// side-1 slots [db_offset, db_offset + n_db); the reverse direction swaps
// the roles. Entries whose 8-bit scale is not above 0 hold no description
// (detection clears the scales of its side) and are skipped; in the
// reverse direction so are side-0 slots without a keypoint.

const DES_DIM: u32 = 216u;  // descriptor length in floats
const NN_VEC: u32 = 54u;  // descriptor length in packed u32 words
const NQ_KC: u32 = 9u;  // descriptor words per query and step: the largest divisor of NN_VEC not above 9
const NN_KC: u32 = 3u;  // the largest divisor of NN_VEC not above the caller's bound
const NO_MATCH: u32 = 0xFFFFFFFFu;
// Descriptors of at most this many words have byte-product sums below 2^24
// (64 x 4 x 255^2), which a float sum holds exactly whatever its order.
const NQ_F32_WORDS: u32 = 64u;

// The 32-byte uniform block of every kernel (match::NnU on the host).
struct NnU {
  n_query: u32,    // queries of the slice
  n_db: u32,       // database entries of the slice
  q_offset: u32,   // first query slot (side 0)
  db_offset: u32,  // first entry slot (side 1)
  chunk: u32,      // entries per chunk (a multiple of 64)
  sub: u32,        // entries per sub-row of a chunk
  ratio: f32,      // ratio rule: the largest ratio of the two best distances
  max_ssd: f32,    // ratio rule: the largest squared distance
}

@group(0) @binding(0) var<uniform> P: NnU;
@group(0) @binding(7) var<storage, read> kps: array<vec4<f32>>;  // keypoint records: x, y, score, scale
@group(0) @binding(8) var<storage, read> des: array<f32>;
// The same float descriptors four elements to a load (bound to the same
// buffers as des and des_b), read when DES_DIM is a multiple of four: CPU
// drivers make every storage load of a lane its own bounds-checked access.
@group(0) @binding(9) var<storage, read> des_v: array<vec4<f32>>;
@group(0) @binding(10) var<storage, read> des_b_v: array<vec4<f32>>;
@group(0) @binding(13) var<storage, read> des_b: array<f32>;
@group(0) @binding(14) var<storage, read_write> match_j: array<u32>;
@group(0) @binding(20) var<storage, read> desq: array<u32>;
@group(0) @binding(21) var<storage, read> desq_b: array<u32>;
@group(0) @binding(22) var<storage, read> dsc: array<f32>;
@group(0) @binding(23) var<storage, read_write> match_rev: array<u32>;
@group(0) @binding(29) var<storage, read_write> nn_part: array<vec4<u32>>;
@group(0) @binding(31) var<storage, read> dsc_b: array<f32>;

var<workgroup> nq_q: array<u32, 64u * NQ_KC>;  // query words of the current step
var<workgroup> nq_e: array<u32, 64u * NQ_KC>;  // entry words of the current step
var<workgroup> nq_v: array<f32, 1024>;         // 16 candidates per query
var<workgroup> nq_i: array<u32, 1024>;

// A (value, entry) candidate; entry NO_MATCH for none.
struct Cand {
  v: f32,
  e: u32,
}

// a comes before b: it has an entry and a larger value, or an equal value
// and a lower entry.
fn cand_before(a: Cand, b: Cand) -> bool {
  if (a.e == NO_MATCH) { return false; }
  if (b.e == NO_MATCH) { return true; }
  return a.v > b.v || (a.v == b.v && a.e < b.e);
}

// The chunk layout of the current call: entries per chunk, entries per
// sub-row, sub-rows per chunk.
struct Rows {
  chunk: u32,
  sub: u32,
  per: u32,
}

fn nn_rows() -> Rows {
  let chunk = max(P.chunk, 64u);
  var sub = P.sub;
  if (sub == 0u || sub >= chunk) { sub = chunk; }
  return Rows(chunk, sub, (chunk + sub - 1u) / sub);
}

// Word k of the 8-bit copy of a slot of side 0 (b = false) or side 1.
fn q_word(side1: bool, slot: u32, k: u32) -> u32 {
  if (side1) { return desq_b[slot * NN_VEC + k]; }
  return desq[slot * NN_VEC + k];
}

// The four bytes of a word as floats, lowest first.
fn word_bytes(w: u32) -> vec4<f32> {
  return vec4<f32>((vec4<u32>(w) >> vec4<u32>(0u, 8u, 16u, 24u)) & vec4<u32>(255u));
}

// Pass 1 for workgroup (x, y): queries x*64 .. x*64+63 of the slice against
// the entries of row y.
fn nn_screen(li: u32, wid: vec3<u32>, rows: u32, rev: bool) {
  let nq = select(P.n_query, P.n_db, rev);
  let nd = select(P.n_db, P.n_query, rev);
  let qoff = select(P.q_offset, P.db_offset, rev);
  let doff = select(P.db_offset, P.q_offset, rev);
  let lay = nn_rows();
  let c = wid.y / lay.per;
  let e0 = c * lay.chunk + (wid.y % lay.per) * lay.sub;
  let e1 = min(min(nd, c * lay.chunk + lay.chunk), e0 + lay.sub);
  let tx = li % 8u;
  let ty = li / 8u;
  let qi = wid.x * 64u + li;
  var bv: array<f32, 16>;
  var be: array<u32, 16>;
  for (var r = 0u; r < 16u; r++) {
    bv[r] = -1.0;
    be[r] = NO_MATCH;
  }
  for (var eb = e0; eb < e1; eb += 64u) {
    // The 8 x 8 sums of byte products. Up to NQ_F32_WORDS words they are
    // summed as floats, which give the same integers and which CPU drivers
    // run several times faster than 32-bit integer products; longer
    // descriptors sum them as integers with dot4q.
    var acc: array<u32, 64>;
    var acc_f: array<f32, 64>;
    for (var kw = 0u; kw < NN_VEC; kw += NQ_KC) {
      let ei = eb + li;
      for (var k = 0u; k < NQ_KC; k++) {
        var qw = 0u;
        if (qi < nq) { qw = q_word(rev, qoff + qi, kw + k); }
        nq_q[li * NQ_KC + k] = qw;
        var ew = 0u;
        if (ei < e1) { ew = q_word(!rev, doff + ei, kw + k); }
        nq_e[li * NQ_KC + k] = ew;
      }
      workgroupBarrier();
      for (var k = 0u; k < NQ_KC; k++) {
        // This word of the thread's 8 queries and 8 entries, read once.
        var qw: array<u32, 8>;
        var ew: array<u32, 8>;
        for (var r = 0u; r < 8u; r++) {
          qw[r] = nq_q[(r * 8u + ty) * NQ_KC + k];
          ew[r] = nq_e[(r * 8u + tx) * NQ_KC + k];
        }
        if (NN_VEC <= NQ_F32_WORDS) {
          var qb: array<vec4<f32>, 8>;
          var eb4: array<vec4<f32>, 8>;
          for (var r = 0u; r < 8u; r++) {
            qb[r] = word_bytes(qw[r]);
            eb4[r] = word_bytes(ew[r]);
          }
          for (var r = 0u; r < 8u; r++) {
            for (var cc = 0u; cc < 8u; cc++) { acc_f[r * 8u + cc] += dot(qb[r], eb4[cc]); }
          }
        } else {
          for (var r = 0u; r < 8u; r++) {
            for (var cc = 0u; cc < 8u; cc++) { acc[r * 8u + cc] += dot4q(qw[r], ew[cc]); }
          }
        }
      }
      workgroupBarrier();
    }
    for (var cc = 0u; cc < 8u; cc++) {
      let ei = eb + cc * 8u + tx;
      if (ei >= e1) { continue; }
      let e = doff + ei;
      var scale = dsc_b[e];
      if (rev) {
        scale = dsc[e];
        if (!(kps[e].z > 0.0)) { continue; }
      }
      if (!(scale > 0.0)) { continue; }
      for (var r = 0u; r < 8u; r++) {
        let v = select(f32(acc[r * 8u + cc]), acc_f[r * 8u + cc], NN_VEC <= NQ_F32_WORDS) * scale;
        if (v > bv[2u * r]) {
          bv[2u * r + 1u] = bv[2u * r];
          be[2u * r + 1u] = be[2u * r];
          bv[2u * r] = v;
          be[2u * r] = e;
        } else if (v > bv[2u * r + 1u]) {
          bv[2u * r + 1u] = v;
          be[2u * r + 1u] = e;
        }
      }
    }
  }
  for (var r = 0u; r < 8u; r++) {
    let at = (r * 8u + ty) * 16u + tx * 2u;
    nq_v[at] = bv[2u * r];
    nq_i[at] = be[2u * r];
    nq_v[at + 1u] = bv[2u * r + 1u];
    nq_i[at + 1u] = be[2u * r + 1u];
  }
  workgroupBarrier();
  if (qi >= nq) { return; }
  var b1 = Cand(-1.0, NO_MATCH);
  var b2 = Cand(-1.0, NO_MATCH);
  for (var k = 0u; k < 16u; k++) {
    let x = Cand(nq_v[li * 16u + k], nq_i[li * 16u + k]);
    if (cand_before(x, b1)) {
      b2 = b1;
      b1 = x;
    } else if (cand_before(x, b2)) {
      b2 = x;
    }
  }
  nn_part[qi * rows + wid.y] = vec4<u32>(b1.e, b2.e, bitcast<u32>(b1.v), bitcast<u32>(b2.v));
}

@compute @workgroup_size(64)
fn match_nnq(@builtin(local_invocation_index) li: u32, @builtin(workgroup_id) wid: vec3<u32>,
             @builtin(num_workgroups) groups: vec3<u32>) {
  nn_screen(li, wid, groups.y, false);
}

@compute @workgroup_size(64)
fn match_nnq_rev(@builtin(local_invocation_index) li: u32, @builtin(workgroup_id) wid: vec3<u32>,
                 @builtin(num_workgroups) groups: vec3<u32>) {
  nn_screen(li, wid, groups.y, true);
}

// Four descriptor elements from element 4k on, 0 past DES_DIM.
fn des4(side1: bool, slot: u32, k: u32) -> vec4<f32> {
  var v = vec4<f32>(0.0);
  for (var b = 0u; b < 4u; b++) {
    let e = 4u * k + b;
    if (e < DES_DIM) {
      if (side1) { v[b] = des_b[slot * DES_DIM + e]; } else { v[b] = des[slot * DES_DIM + e]; }
    }
  }
  return v;
}

// The exact dot product of the float descriptors of side-0 slot a and
// side-1 slot b, four elements at a time in element order.
fn exact_dot(a: u32, b: u32) -> f32 {
  var s = 0.0;
  let words = (DES_DIM + 3u) / 4u;
  if (DES_DIM % 4u == 0u) {
    for (var k = 0u; k < words; k++) { s += dot(des_v[a * words + k], des_b_v[b * words + k]); }
  } else {
    for (var k = 0u; k < words; k++) { s += dot(des4(false, a, k), des4(true, b, k)); }
  }
  return s;
}

// The number of chunks of the current entry count.
fn nn_chunks(entries: u32) -> u32 { return (entries + nn_rows().chunk - 1u) / nn_rows().chunk; }

// The two best screened candidates of chunk c of query qi.
fn chunk_best(qi: u32, c: u32, rows: u32) -> array<Cand, 2> {
  let per = nn_rows().per;
  var b = array<Cand, 2>(Cand(-1.0, NO_MATCH), Cand(-1.0, NO_MATCH));
  for (var s = 0u; s < per; s++) {
    let rec = nn_part[qi * rows + c * per + s];
    for (var k = 0u; k < 2u; k++) {
      let x = Cand(bitcast<f32>(rec[2u + k]), rec[k]);
      if (cand_before(x, b[0])) {
        b[1] = b[0];
        b[0] = x;
      } else if (cand_before(x, b[1])) {
        b[1] = x;
      }
    }
  }
  return b;
}

// Query qi's best entry by the exact dot products of every chunk's two
// candidates (the lower entry on ties); rev scores side-1 queries against
// side-0 entries.
fn nn_pick(qi: u32, q: u32, entries: u32, rev: bool) -> u32 {
  let chunks = nn_chunks(entries);
  let rows = chunks * nn_rows().per;
  var best = Cand(0.0, NO_MATCH);
  for (var c = 0u; c < chunks; c++) {
    let two = chunk_best(qi, c, rows);
    for (var k = 0u; k < 2u; k++) {
      let e = two[k].e;
      if (e == NO_MATCH) { continue; }
      var v = 0.0;
      if (rev) { v = exact_dot(e, q); } else { v = exact_dot(q, e); }
      if (best.e == NO_MATCH || v > best.v || (v == best.v && e < best.e)) { best = Cand(v, e); }
    }
  }
  return best.e;
}

@compute @workgroup_size(64)
fn match_nnq_pick(@builtin(global_invocation_id) id: vec3<u32>) {
  let qi = id.x;
  if (qi >= P.n_query) { return; }
  let q = P.q_offset + qi;
  if (!(kps[q].z > 0.0)) {
    match_j[q] = NO_MATCH;
    return;
  }
  match_j[q] = nn_pick(qi, q, P.n_db, false);
}

@compute @workgroup_size(64)
fn match_nnq_rev_pick(@builtin(global_invocation_id) id: vec3<u32>) {
  let qi = id.x;
  if (qi >= P.n_db) { return; }
  let q = P.db_offset + qi;
  match_rev[q] = nn_pick(qi, q, P.n_query, true);
}

// The ratio rule: the best candidate b1 (lower entry on ties) is accepted
// when its squared distance d1 = max(2 - 2 b1, 0) is below max_ssd and,
// when another candidate exists, below ratio times that of the best other
// candidate.
@compute @workgroup_size(64)
fn match_nnq_pick_ratio(@builtin(global_invocation_id) id: vec3<u32>) {
  let qi = id.x;
  if (qi >= P.n_query) { return; }
  let q = P.q_offset + qi;
  match_j[q] = NO_MATCH;
  if (!(kps[q].z > 0.0)) { return; }
  let chunks = nn_chunks(P.n_db);
  let rows = chunks * nn_rows().per;
  var b1 = Cand(0.0, NO_MATCH);
  var b2 = Cand(0.0, NO_MATCH);
  for (var c = 0u; c < chunks; c++) {
    let two = chunk_best(qi, c, rows);
    for (var k = 0u; k < 2u; k++) {
      let e = two[k].e;
      if (e == NO_MATCH) { continue; }
      let x = Cand(exact_dot(q, e), e);
      if (b1.e == NO_MATCH || x.v > b1.v || (x.v == b1.v && x.e < b1.e)) {
        b2 = b1;
        b1 = x;
      } else if (b2.e == NO_MATCH || x.v > b2.v) {
        b2 = x;
      }
    }
  }
  if (b1.e == NO_MATCH) { return; }
  let d1 = max(2.0 - 2.0 * b1.v, 0.0);
  if (!(d1 < P.max_ssd)) { return; }
  if (b2.e != NO_MATCH && !(d1 < P.ratio * max(2.0 - 2.0 * b2.v, 0.0))) { return; }
  match_j[q] = b1.e;
}

// ---- Fast sample consensus and the pooled correspondence list -------------
