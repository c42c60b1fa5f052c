// The fast sample consensus and the pooled correspondence list, on the
// keypoint records of both sides and the match table.

// #include "keypoints.wgsl"

// The 48-byte uniform block of every kernel (match::FscU on the host).
struct FscU {
  n_query: u32,    // queries of the slice (or records of the pooled list)
  n_db: u32,       // database entries of the slice
  q_offset: u32,   // first query slot (side 0)
  db_offset: u32,  // first entry slot (side 1)
  n_trials: u32,   // hypotheses to draw
  seed: u32,       // the draws' seed
  inlier2: f32,    // inlier radius, squared (px^2)
  flags: u32,      // bit 2: score by inlier coverage (fsc_trial_cover)
  scale_lo: f32,   // the isotropic scale a hypothesis may have
  scale_hi: f32,
  src_w: u32,      // side-0 image size, for the coverage cells
  src_h: u32,
}

@group(0) @binding(0) var<uniform> P: FscU;

// ---- Hypotheses, counting and reduction -------------------------------------
// Affine hypotheses from three query/database pairs, drawn in parallel from
// the match table (fsc_hyps) or from the pooled list (fsc_hyps_corr), scored
// by counting inliers over the packed points (fsc_trial) and reduced to the
// best one (fsc_reduce): highest score, lowest trial index on ties, whatever
// the scheduling. Counter words: [1] best score of the last reduction, [2]
// points packed into fsc_xy, [3] records appended to corr (counting past
// its capacity), [4] valid hypotheses listed in fsc_list, [5] the highest
// count any hypothesis of the running count has reached so far. The packing
// kernels (pack_fsc, pack_corr) set [2] and zero [4] and [5].
//
// A query i of the slice (q_offset <= i < q_offset + n_query) with partner
// j = match_j[i] is usable when both keypoints have a positive score and j
// lies in the database slice.

// The affine map p -> (a p.x + b p.y + tx, c p.x + d p.y + ty).
struct Map {
  a: f32,
  b: f32,
  tx: f32,
  c: f32,
  d: f32,
  ty: f32,
}

struct Trial {
  n_inl: u32,  // score; 0 = invalid or no inliers; a count cut short holds what it reached
  pad: u32,    // scratch: trials[w * FSC_WG].pad holds counting workgroup w's winner
  m: Map,
}

struct Corr {
  q: u32,
  d: u32,
}

const MAX_CORR: u32 = 65536u;    // records of corr
const MAX_TRIALS: u32 = 100000u; // records of trials and fsc_list
const FSC_SETS: u32 = 4u;        // sets of four hypotheses per counting thread
const FSC_WG: u32 = 256u * FSC_SETS; // hypotheses per counting workgroup (64 threads)
const FSC_TILE: u32 = 128u;      // points staged per tile
const FSC_ATTEMPTS: u32 = 24u;   // draws of a hypothesis before it gives up
const FSC_HYPS_PER: u32 = 16u;   // hypotheses drawn per thread (at most 32: a bit each)
const FSC_REACHED: u32 = 5u;     // counters word of the highest count reached

@group(0) @binding(12) var<storage, read_write> kps_b: array<Kp>;
@group(0) @binding(14) var<storage, read_write> match_j: array<u32>;
@group(0) @binding(15) var<storage, read_write> trials: array<Trial>;
@group(0) @binding(16) var<storage, read_write> affine: array<f32>;
@group(0) @binding(23) var<storage, read_write> match_rev: array<u32>;
@group(0) @binding(28) var<storage, read_write> corr: array<Corr>;
@group(0) @binding(30) var<storage, read_write> fsc_xy: array<vec4<f32>>;
@group(0) @binding(32) var<storage, read_write> fsc_ok: array<u32>;
@group(0) @binding(33) var<storage, read_write> fsc_list: array<u32>;

// 32-bit PCG output function (RXS-M-XS), used as a hash.
fn pcg(n: u32) -> u32 {
  let x = n * 747796405u + 2891336453u;
  let w = ((x >> ((x >> 28u) + 4u)) ^ x) * 277803737u;
  return (w >> 22u) ^ w;
}

// The partner of query i when the pair is usable, else NO_MATCH.
fn fsc_partner(i: u32) -> u32 {
  if (i < P.q_offset || i - P.q_offset >= P.n_query || i >= MAX_KPS) { return NO_MATCH; }
  if (!(kps[i].score > 0.0)) { return NO_MATCH; }
  let j = match_j[i];
  if (j == NO_MATCH || j < P.db_offset || j - P.db_offset >= P.n_db || j >= MAX_KPS) { return NO_MATCH; }
  if (!(kps_b[j].score > 0.0)) { return NO_MATCH; }
  return j;
}

fn fsc_n_query() -> u32 { return min(P.n_query, MAX_KPS); }
fn fsc_n_trials() -> u32 { return min(P.n_trials, MAX_TRIALS); }

// ---- Ordered appends by one workgroup ---------------------------------------
// One workgroup of 256 threads appends a list in order: each thread takes a
// contiguous run of the items, counts what it keeps, a scan of the counts
// gives every run its place, and the runs are written. So the output order
// never depends on scheduling.

var<workgroup> wg_runs: array<u32, 256>;
var<workgroup> wg_total: u32;

// The run of items [0, n) of thread lid: [x, y).
fn wg_run(lid: u32, n: u32) -> vec2<u32> {
  let len = (n + 255u) / 256u;
  let lo = min(lid * len, n);
  return vec2<u32>(lo, min(lo + len, n));
}

// The place of thread lid's first kept item among the workgroup's, given
// each thread's count; the total is left in wg_total.
fn wg_place(lid: u32, kept: u32) -> u32 {
  wg_runs[lid] = kept;
  workgroupBarrier();
  if (lid == 0u) {
    var total = 0u;
    for (var k = 0u; k < 256u; k++) {
      let c = wg_runs[k];
      wg_runs[k] = total;
      total += c;
    }
    wg_total = total;
  }
  workgroupBarrier();
  return wg_runs[lid];
}

// An affine hypothesis; ok is false for an invalid one.
struct Hyp {
  ok: bool,
  m: Map,
}

// The affine map through three query points p_k and database points q_k:
// rows (x_k, y_k, 1) form X; (a, b, tx) = X^-1 (q.x) and (c, d, ty) =
// X^-1 (q.y). Invalid when X is nearly singular, when the map mirrors, or
// when its isotropic scale lies outside [scale_lo, scale_hi].
fn fsc_solve(p0: vec2<f32>, p1: vec2<f32>, p2: vec2<f32>, q0: vec2<f32>, q1: vec2<f32>, q2: vec2<f32>) -> Hyp {
  var h = Hyp();
  // Columns of X.
  let cx = vec3<f32>(p0.x, p1.x, p2.x);
  let cy = vec3<f32>(p0.y, p1.y, p2.y);
  let c1 = vec3<f32>(1.0, 1.0, 1.0);
  // Rows of the adjugate: cross products of the columns.
  let r0 = cross(cy, c1);
  let r1 = cross(c1, cx);
  let r2 = cross(cx, cy);
  let det = dot(cx, r0);
  if (!(abs(det) >= 1e-8)) { return h; }
  let ux = vec3<f32>(q0.x, q1.x, q2.x);
  let uy = vec3<f32>(q0.y, q1.y, q2.y);
  h.m = Map(dot(r0, ux) / det, dot(r1, ux) / det, dot(r2, ux) / det,
            dot(r0, uy) / det, dot(r1, uy) / det, dot(r2, uy) / det);
  let lin = h.m.a * h.m.d - h.m.b * h.m.c;
  if (!(lin > 0.0)) { return h; }
  let s = sqrt(lin);
  h.ok = s >= P.scale_lo && s <= P.scale_hi;
  return h;
}

// Resets trial t and, when the hypothesis is valid, stores it; 1 when it
// is valid.
fn fsc_keep(t: u32, h: Hyp) -> u32 {
  trials[t].n_inl = 0u;
  if (!h.ok) { return 0u; }
  trials[t].m = h.m;
  return 1u;
}

// Lists the valid trials of a drawing thread (bit k of `valid` for trial
// first + 64 k) in fsc_list, taking their places with one atomic on the
// shared count. The list's order does not matter: the counting and its
// reduction pick the same winner in any order.
fn fsc_list_valid(first: u32, valid: u32) {
  if (valid == 0u) { return; }
  var s = atomicAdd(&counters[4], countOneBits(valid));
  for (var k = 0u; k < FSC_HYPS_PER; k++) {
    if ((valid & (1u << k)) != 0u && s < MAX_TRIALS) {
      fsc_list[s] = first + 64u * k;
      s += 1u;
    }
  }
}

fn kp_xy(k: Kp) -> vec2<f32> { return vec2<f32>(k.x, k.y); }

fn fsc_distinct(v: vec3<u32>) -> bool { return v.x != v.y && v.x != v.z && v.y != v.z; }

// Three draws below n, each from the next hash of the chain r.
fn fsc_draw3(r: ptr<function, u32>, n: u32) -> vec3<u32> {
  var i: vec3<u32>;
  for (var k = 0u; k < 3u; k++) {
    *r = pcg(*r);
    i[k] = *r % n;
  }
  return i;
}

// One workgroup: fsc_ok[li] = the partner of query li of the slice or
// NO_MATCH; the usable pairs are packed into fsc_xy in query order and
// counted in [2]; the list and reached words [4], [5] start at 0.
@compute @workgroup_size(256)
fn pack_fsc(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  if (wid.x != 0u) { return; }
  let r = wg_run(lid, fsc_n_query());
  var kept = 0u;
  for (var li = r.x; li < r.y; li++) {
    let j = fsc_partner(P.q_offset + li);
    fsc_ok[li] = j;
    if (j != NO_MATCH) { kept += 1u; }
  }
  var s = wg_place(lid, kept);
  for (var li = r.x; li < r.y; li++) {
    let j = fsc_ok[li];
    if (j == NO_MATCH) { continue; }
    let i = P.q_offset + li;
    fsc_xy[s] = vec4<f32>(kps[i].x, kps[i].y, kps_b[j].x, kps_b[j].y);
    s += 1u;
  }
  if (lid == 0u) {
    atomicStore(&counters[2], wg_total);
    atomicStore(&counters[4], 0u);
    atomicStore(&counters[FSC_REACHED], 0u);
  }
}

// The slots of a drawn hypothesis: side-0 slots q and their side-1
// partners d.
struct Triple {
  ok: bool,
  q: vec3<u32>,
  d: vec3<u32>,
}

fn fsc_solve_triple(s: Triple) -> Hyp {
  if (!s.ok) { return Hyp(); }
  return fsc_solve(kp_xy(kps[s.q.x]), kp_xy(kps[s.q.y]), kp_xy(kps[s.q.z]),
                   kp_xy(kps_b[s.d.x]), kp_xy(kps_b[s.d.y]), kp_xy(kps_b[s.d.z]));
}

// The first trial of drawing thread lid of workgroup wid; it draws that
// trial and every 64th after it, FSC_HYPS_PER in all. A thread lists its
// valid hypotheses with one atomic: one atomic per hypothesis made a
// hundred thousand threads serialise on the shared count (a third of the
// drawing's time on a CPU device), and a workgroup-wide scan would cost
// barriers instead.
fn fsc_hyps_first(lid: u32, wid: u32) -> u32 { return wid * 64u * FSC_HYPS_PER + lid; }

// Trial t's draw: three distinct usable queries with distinct partners,
// from the hash of seed + 17 t + 1.
fn fsc_draw_slice(t: u32) -> Triple {
  let n = fsc_n_query();
  if (n < 3u) { return Triple(); }
  var r = pcg(P.seed + 17u * t + 1u);
  for (var k = 0u; k < FSC_ATTEMPTS; k++) {
    let i = fsc_draw3(&r, n);
    if (!fsc_distinct(i)) { continue; }
    let j = vec3<u32>(fsc_ok[i.x], fsc_ok[i.y], fsc_ok[i.z]);
    if (any(j == vec3<u32>(NO_MATCH)) || !fsc_distinct(j)) { continue; }
    return Triple(true, P.q_offset + i, j);
  }
  return Triple();
}

// The hypotheses of the match table's slice.
@compute @workgroup_size(64)
fn fsc_hyps(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let first = fsc_hyps_first(lid, wid.x);
  var valid = 0u;
  for (var k = 0u; k < FSC_HYPS_PER; k++) {
    let t = first + 64u * k;
    if (t >= fsc_n_trials()) { break; }
    valid |= fsc_keep(t, fsc_solve_triple(fsc_draw_slice(t))) << k;
  }
  fsc_list_valid(first, valid);
}

// Entry k of the pooled list is packed at k and the list's records counted
// in [2]; thread 0 also zeroes [4] and [5].
@compute @workgroup_size(64)
fn pack_corr(@builtin(global_invocation_id) id: vec3<u32>) {
  let n = min(P.n_query, MAX_CORR);
  if (id.x == 0u) {
    atomicStore(&counters[2], n);
    atomicStore(&counters[4], 0u);
    atomicStore(&counters[FSC_REACHED], 0u);
  }
  if (id.x >= n) { return; }
  let c = corr[id.x];
  fsc_xy[id.x] = vec4<f32>(kps[c.q].x, kps[c.q].y, kps_b[c.d].x, kps_b[c.d].y);
}

// fsc_draw_slice over the pooled list: three distinct list entries with
// distinct database slots (a query may repeat).
fn fsc_draw_corr(t: u32) -> Triple {
  let n = min(P.n_query, MAX_CORR);
  if (n < 3u) { return Triple(); }
  var r = pcg(P.seed + 17u * t + 1u);
  for (var k = 0u; k < FSC_ATTEMPTS; k++) {
    let i = fsc_draw3(&r, n);
    if (!fsc_distinct(i)) { continue; }
    let c0 = corr[i.x];
    let c1 = corr[i.y];
    let c2 = corr[i.z];
    if (!fsc_distinct(vec3<u32>(c0.d, c1.d, c2.d))) { continue; }
    return Triple(true, vec3<u32>(c0.q, c1.q, c2.q), vec3<u32>(c0.d, c1.d, c2.d));
  }
  return Triple();
}

// The hypotheses of the pooled list.
@compute @workgroup_size(64)
fn fsc_hyps_corr(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let first = fsc_hyps_first(lid, wid.x);
  var valid = 0u;
  for (var k = 0u; k < FSC_HYPS_PER; k++) {
    let t = first + 64u * k;
    if (t >= fsc_n_trials()) { break; }
    valid |= fsc_keep(t, fsc_solve_triple(fsc_draw_corr(t))) << k;
  }
  fsc_list_valid(first, valid);
}

// (v, i) beats (bv, bi): a higher score, or the same positive score with a
// lower trial index.
fn fsc_better(v: u32, i: u32, bv: u32, bi: u32) -> bool {
  return v > bv || (v == bv && v > 0u && i < bi);
}

var<workgroup> fsc_head: array<u32, 2>;
var<workgroup> fsc_pts: array<vec4<f32>, FSC_TILE>;
var<workgroup> fsc_cells: array<u32, FSC_TILE>;
var<workgroup> fsc_top_v: atomic<u32>;  // the workgroup's best score (workgroup memory starts at 0)
var<workgroup> fsc_top_i: atomic<u32>;  // NO_MATCH minus the lowest trial reaching it
var<workgroup> fsc_reach: atomic<u32>;  // the highest count reached, as this workgroup knows it
var<workgroup> fsc_live: atomic<u32>;   // threads of the workgroup still counting
var<workgroup> fsc_bound: u32;

// The best (score, trial) of the workgroup's candidates by fsc_better, as
// (0, NO_MATCH) when no candidate scored; once per workgroup. The highest
// score first, then the lowest trial that reaches it: the same pair as a
// pairwise tree, in two barriers instead of one per level, which keeps the
// kernels that call it quick to build.
fn fsc_best(v: u32, i: u32) -> vec2<u32> {
  atomicMax(&fsc_top_v, v);
  workgroupBarrier();
  let top = atomicLoad(&fsc_top_v);
  if (top > 0u && v == top) { atomicMax(&fsc_top_i, NO_MATCH - i); }
  workgroupBarrier();
  return vec2<u32>(top, NO_MATCH - atomicLoad(&fsc_top_i));
}

// Four hypotheses of a counting thread, one lane each: their trial
// numbers (NO_MATCH for none) and maps.
struct Four {
  t: vec4<u32>,
  a: vec4<f32>,
  b: vec4<f32>,
  tx: vec4<f32>,
  c: vec4<f32>,
  d: vec4<f32>,
  ty: vec4<f32>,
}

// The packed point and listed hypothesis counts, made uniform.
fn fsc_sizes(lid: u32) -> vec2<u32> {
  if (lid == 0u) {
    fsc_head[0] = min(atomicLoad(&counters[2]), MAX_KPS);
    fsc_head[1] = min(atomicLoad(&counters[4]), MAX_TRIALS);
    atomicStore(&fsc_reach, 0u);
  }
  return vec2<u32>(workgroupUniformLoad(&fsc_head[0]), workgroupUniformLoad(&fsc_head[1]));
}

// Set j of the thread's hypotheses: those listed at first + (4 j + k) * 64
// + lid (k < 4) below nv.
fn fsc_four(lid: u32, first: u32, j: u32, nv: u32) -> Four {
  var f = Four();
  f.t = vec4<u32>(NO_MATCH);
  for (var k = 0u; k < 4u; k++) {
    let pos = first + (4u * j + k) * 64u + lid;
    if (pos >= nv) { continue; }
    let t = fsc_list[pos];
    if (t >= MAX_TRIALS) { continue; }
    let h = trials[t].m;
    f.t[k] = t;
    f.a[k] = h.a;
    f.b[k] = h.b;
    f.tx[k] = h.tx;
    f.c[k] = h.c;
    f.d[k] = h.d;
    f.ty[k] = h.ty;
  }
  return f;
}

// Stores the scores of the thread's hypotheses and leaves the workgroup's
// winner among those marked in `ranked` in trials[first].pad (NO_MATCH when
// none scored).
fn fsc_finish(lid: u32, first: u32, f: array<Four, FSC_SETS>, score: array<vec4<u32>, FSC_SETS>,
              ranked: array<vec4<bool>, FSC_SETS>) {
  var bv = 0u;
  var bi = NO_MATCH;
  for (var j = 0u; j < FSC_SETS; j++) {
    for (var k = 0u; k < 4u; k++) {
      let t = f[j].t[k];
      if (t == NO_MATCH) { continue; }
      trials[t].n_inl = score[j][k];
      if (ranked[j][k] && fsc_better(score[j][k], t, bv, bi)) {
        bv = score[j][k];
        bi = t;
      }
    }
  }
  let best = fsc_best(bv, bi);
  if (lid == 0u) {
    trials[first].pad = best.y;
  }
}

// Counting: workgroup w scores the listed hypotheses from w * FSC_WG on,
// 4 * FSC_SETS per thread, against all packed points staged through
// workgroup memory; its winner goes to trials[w * FSC_WG].pad (NO_MATCH
// when nothing scored).
//
// After each tile a hypothesis whose count plus the points still to visit
// is below the highest count reached so far by any hypothesis (word [5],
// shared by all workgroups) stops counting: its final count could not
// even tie the winner's, which is at least that high. The winner and every
// hypothesis that could tie it count to the end; one that stopped keeps the
// count it reached and is never its workgroup's winner. Once all of the
// workgroup's hypotheses have stopped, the remaining tiles are skipped.
@compute @workgroup_size(64)
fn fsc_trial(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let sizes = fsc_sizes(lid);
  let m = sizes.x;
  let first = wid.x * FSC_WG;
  if (first >= sizes.y) { return; }
  var f: array<Four, FSC_SETS>;
  // A hypothesis counts a point when its squared residual is below r2: the
  // inlier radius while it counts, 0 (never) when absent or stopped.
  var r2: array<vec4<f32>, FSC_SETS>;
  var count: array<vec4<u32>, FSC_SETS>;
  for (var j = 0u; j < FSC_SETS; j++) {
    f[j] = fsc_four(lid, first, j, sizes.y);
    r2[j] = select(vec4<f32>(0.0), vec4<f32>(P.inlier2), f[j].t != vec4<u32>(NO_MATCH));
  }
  for (var base = 0u; base < m; base += FSC_TILE) {
    let n_tile = min(FSC_TILE, m - base);
    for (var s = lid; s < n_tile; s += 64u) { fsc_pts[s] = fsc_xy[base + s]; }
    workgroupBarrier();
    for (var s = 0u; s < n_tile; s++) {
      let v = fsc_pts[s];
      for (var j = 0u; j < FSC_SETS; j++) {
        let ex = f[j].a * v.x + f[j].b * v.y + f[j].tx - v.z;
        let ey = f[j].c * v.x + f[j].d * v.y + f[j].ty - v.w;
        count[j] += select(vec4<u32>(0u), vec4<u32>(1u), ex * ex + ey * ey < r2[j]);
      }
    }
    let left = m - base - n_tile;
    if (left == 0u) { break; }
    // The highest count reached: this workgroup's, then all workgroups'.
    var most = 0u;
    for (var j = 0u; j < FSC_SETS; j++) {
      most = max(most, max(max(count[j].x, count[j].y), max(count[j].z, count[j].w)));
    }
    atomicMax(&fsc_reach, most);
    workgroupBarrier();
    if (lid == 0u) {
      let here = atomicLoad(&fsc_reach);
      fsc_bound = max(here, atomicMax(&counters[FSC_REACHED], here));
      atomicStore(&fsc_live, 0u);
    }
    let reached = workgroupUniformLoad(&fsc_bound);
    var live = false;
    for (var j = 0u; j < FSC_SETS; j++) {
      r2[j] = select(r2[j], vec4<f32>(0.0), count[j] + vec4<u32>(left) < vec4<u32>(reached));
      live = live || any(r2[j] > vec4<f32>(0.0));
    }
    if (live) { atomicAdd(&fsc_live, 1u); }
    workgroupBarrier();
    if (lid == 0u) { fsc_bound = atomicLoad(&fsc_live); }
    if (workgroupUniformLoad(&fsc_bound) == 0u) { break; }
  }
  // Those still counting counted every point.
  var whole: array<vec4<bool>, FSC_SETS>;
  for (var j = 0u; j < FSC_SETS; j++) { whole[j] = r2[j] > vec4<f32>(0.0); }
  fsc_finish(lid, first, f, count, whole);
}

// fsc_trial scoring by inlier coverage, without stopping early: the score
// is (cells << 16) | min(count, 65535), cells being the number of the
// 8 x 8 cells of the side-0 image that hold an inlier.
@compute @workgroup_size(64)
fn fsc_trial_cover(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let sizes = fsc_sizes(lid);
  let m = sizes.x;
  let first = wid.x * FSC_WG;
  if (first >= sizes.y) { return; }
  let sw = f32(max(P.src_w, 1u));
  let sh = f32(max(P.src_h, 1u));
  var f: array<Four, FSC_SETS>;
  var live: array<vec4<bool>, FSC_SETS>;
  var count: array<vec4<u32>, FSC_SETS>;
  var cover_lo: array<vec4<u32>, FSC_SETS>;
  var cover_hi: array<vec4<u32>, FSC_SETS>;
  for (var j = 0u; j < FSC_SETS; j++) {
    f[j] = fsc_four(lid, first, j, sizes.y);
    live[j] = f[j].t != vec4<u32>(NO_MATCH);
  }
  for (var base = 0u; base < m; base += FSC_TILE) {
    let n_tile = min(FSC_TILE, m - base);
    for (var s = lid; s < n_tile; s += 64u) {
      let v = fsc_xy[base + s];
      fsc_pts[s] = v;
      let cx = u32(clamp(v.x / sw * 8.0, 0.0, 7.0));
      let cy = u32(clamp(v.y / sh * 8.0, 0.0, 7.0));
      fsc_cells[s] = cy * 8u + cx;
    }
    workgroupBarrier();
    for (var s = 0u; s < n_tile; s++) {
      let v = fsc_pts[s];
      let cell = fsc_cells[s];
      let bit = vec4<u32>(1u << (cell & 31u));
      let none = vec4<u32>(0u);
      for (var j = 0u; j < FSC_SETS; j++) {
        let ex = f[j].a * v.x + f[j].b * v.y + f[j].tx - v.z;
        let ey = f[j].c * v.x + f[j].d * v.y + f[j].ty - v.w;
        let inl = live[j] & (ex * ex + ey * ey < vec4<f32>(P.inlier2));
        count[j] += select(none, vec4<u32>(1u), inl);
        cover_lo[j] |= select(none, bit, inl & vec4<bool>(cell < 32u));
        cover_hi[j] |= select(none, bit, inl & vec4<bool>(cell >= 32u));
      }
    }
    workgroupBarrier();
  }
  var score: array<vec4<u32>, FSC_SETS>;
  for (var j = 0u; j < FSC_SETS; j++) {
    let cells = countOneBits(cover_lo[j]) + countOneBits(cover_hi[j]);
    score[j] = (cells << vec4<u32>(16u)) | min(count[j], vec4<u32>(65535u));
  }
  fsc_finish(lid, first, f, score, live);
}

// The best of the counting workgroups' winners into affine and
// counters[1]; the identity and 0 when nothing scored. Every thread of a
// workgroup of 256 calls it.
fn fsc_pick(lid: u32) {
  let nv = min(atomicLoad(&counters[4]), MAX_TRIALS);
  let ng = (nv + FSC_WG - 1u) / FSC_WG;
  var bv = 0u;
  var bi = NO_MATCH;
  for (var g = lid; g < ng; g += 256u) {
    let t = trials[g * FSC_WG].pad;
    if (t >= MAX_TRIALS) { continue; }
    let v = trials[t].n_inl;
    if (fsc_better(v, t, bv, bi)) {
      bv = v;
      bi = t;
    }
  }
  let best = fsc_best(bv, bi);
  if (lid == 0u) {
    var h = Map(1.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    if (best.x != 0u) { h = trials[best.y].m; }
    affine[0] = h.a;
    affine[1] = h.b;
    affine[2] = h.tx;
    affine[3] = h.c;
    affine[4] = h.d;
    affine[5] = h.ty;
    affine[6] = 0.0;
    affine[7] = 0.0;
    affine[8] = 1.0;
    atomicStore(&counters[1], best.x);
  }
}

@compute @workgroup_size(256)
fn fsc_reduce(@builtin(local_invocation_index) lid: u32) {
  fsc_pick(lid);
}

// ---- Pooling into corr ------------------------------------------------------
// One workgroup appends the slice in query order (wg_run, wg_place), so the
// records kept when the list overflows are always the same ones. Extra
// workgroups of a larger dispatch do nothing.

var<workgroup> corr_head: array<u32, 2>;

// Reserves the records of all runs in run order, given each thread's count;
// returns thread lid's first record.
fn corr_place(lid: u32, kept: u32) -> u32 {
  let at = wg_place(lid, kept);
  if (lid == 0u) { corr_head[1] = atomicAdd(&counters[3], wg_total); }
  return workgroupUniformLoad(&corr_head[1]) + at;
}

fn corr_put(s: u32, i: u32, j: u32) {
  if (s < MAX_CORR) { corr[s] = Corr(i, j); }
}

// Whether usable query i with partner j lies within the inlier radius of
// the map in affine.
fn corr_fits(i: u32, j: u32) -> bool {
  if (j == NO_MATCH) { return false; }
  let p = kp_xy(kps[i]);
  let q = kp_xy(kps_b[j]);
  let ex = affine[0] * p.x + affine[1] * p.y + affine[2] - q.x;
  let ey = affine[3] * p.x + affine[4] * p.y + affine[5] - q.y;
  return ex * ex + ey * ey < P.inlier2;
}

// Appends the inliers of the slice's best hypothesis (in affine); nothing
// when the last reduction found none.
fn corr_keep(lid: u32) {
  if (lid == 0u) { corr_head[0] = atomicLoad(&counters[1]); }
  if (workgroupUniformLoad(&corr_head[0]) == 0u) { return; }
  let r = wg_run(lid, fsc_n_query());
  var kept = 0u;
  for (var li = r.x; li < r.y; li++) {
    let i = P.q_offset + li;
    if (corr_fits(i, fsc_partner(i))) { kept += 1u; }
  }
  var s = corr_place(lid, kept);
  for (var li = r.x; li < r.y; li++) {
    let i = P.q_offset + li;
    let j = fsc_partner(i);
    if (corr_fits(i, j)) {
      corr_put(s, i, j);
      s += 1u;
    }
  }
}

@compute @workgroup_size(256)
fn keep_corr(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  if (wid.x != 0u || wid.y != 0u) { return; }
  corr_keep(lid);
}

// fsc_reduce, then keep_corr on its result, in one workgroup.
@compute @workgroup_size(256)
fn reduce_keep_corr(@builtin(local_invocation_index) lid: u32) {
  fsc_pick(lid);
  storageBarrier();
  corr_keep(lid);
}

// Appends every usable pair of the slice, without a fit.
@compute @workgroup_size(256)
fn append_corr(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  if (wid.x != 0u || wid.y != 0u) { return; }
  let r = wg_run(lid, fsc_n_query());
  var kept = 0u;
  for (var li = r.x; li < r.y; li++) {
    if (fsc_partner(P.q_offset + li) != NO_MATCH) { kept += 1u; }
  }
  var s = corr_place(lid, kept);
  for (var li = r.x; li < r.y; li++) {
    let i = P.q_offset + li;
    let j = fsc_partner(i);
    if (j != NO_MATCH) {
      corr_put(s, i, j);
      s += 1u;
    }
  }
}

// A query of the slice keeps its partner only when it is the partner's
// nearest query.
@compute @workgroup_size(64)
fn keep_mutual(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= fsc_n_query()) { return; }
  let i = P.q_offset + id.x;
  if (i >= MAX_KPS) { return; }
  let j = match_j[i];
  if (j == NO_MATCH) { return; }
  if (j < P.db_offset || j - P.db_offset >= P.n_db || j >= MAX_KPS || match_rev[j] != i) {
    match_j[i] = NO_MATCH;
  }
}
