// GLS module: the GLS-MIFT detection and description kernels and the
// sample consensus. Image preparation (prep.wgsl), the nearest-neighbour
// matcher (nn.wgsl) and the overlay's warps (warp.wgsl) have modules of
// their own.
//
// The host prepends a prelude that defines `Texel` (f32, or f16 with
// `enable f16;`) and the packed 8-bit dot product `dot4q`, and writes the
// descriptor structure into the constants below before building the text.

const N_SIGMA: u32 = 4u;  // filter scales of the descriptor
const N_ANGLE: u32 = 6u;  // orientations
const N_R: u32 = 3u;  // rings
const N_TAN: u32 = 12u;  // tangential sectors, 2 * N_ANGLE
const DES_DIM: u32 = 216u;  // descriptor length, 2 * N_R * N_ANGLE^2
const NN_VEC: u32 = 54u;  // descriptor length in packed u32 words, DES_DIM / 4

// The 128-byte uniform block of every kernel of the module.
struct Params {
  w: u32,
  h: u32,
  src_w: u32,
  src_h: u32,
  n_sigma: u32,
  n_angle: u32,
  n_r: u32,
  max_points: u32,
  tau: f32,
  radius: f32,
  min_contrast: f32,
  scale: f32,
  nt: f32,
  inlier2: f32,
  n_query: u32,
  n_db: u32,
  seed: u32,
  n_trials: u32,
  grid: u32,
  kp_offset: u32,
  q_offset: u32,
  db_offset: u32,
  flags: u32,
  reserved0: u32,
  scale_lo: f32,
  scale_hi: f32,
  reserved1: u32,
  reserved2: u32,
  border: i32,
  reserved3: u32,
  reserved4: u32,
  reserved5: u32,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read> src_f: array<Texel>;
@group(0) @binding(2) var<storage, read_write> dst_f: array<Texel>;
@group(0) @binding(4) var<storage, read_write> sr: array<u32>;

// ---- GLS-MIFT detection: feature map, corner test, cell selection ---------
// One pyramid level at a time, without read-back: the running slot offset
// lives in counters word 6, each level's record (first slot, slots taken,
// primary keypoints) in words 8 + 4L .. 10 + 4L. Selection and reduction fold
// non-negative floats into atomics as bit patterns (whose order is the
// numeric order) and break ties by the lowest pixel or cell, so a level
// always yields the same keypoints in the same slots.

const FAST_PAD: i32 = 3;        // no corner closer to the edge
const FOG_R: i32 = 13;          // half-width of the derivative-of-Gaussian filters
const FOG_TAPS: u32 = 27u;      // 2 * FOG_R + 1
const FOG_TILE: u32 = 34u;      // 8 + 2 * FOG_R
const KP_RUNNING: u32 = 0xFFFFFFFFu;  // kp_offset: use the running offset
const LEVEL_REC: u32 = 8u;      // counters word of level 0's record
const ORI_BITS: u32 = 4u;       // orientation bits of an ori2 word after compact_extra
const TWO_PI: f32 = 6.2831855;

@group(0) @binding(3) var<storage, read_write> fmap: array<Texel>;
@group(0) @binding(5) var<storage, read_write> scores: array<Texel>;
@group(0) @binding(6) var<storage, read_write> cell_best: array<atomic<u32>>;
@group(0) @binding(10) var<storage, read_write> extrema: array<atomic<u32>>;
@group(0) @binding(17) var<storage, read_write> cell_kp: array<vec4<f32>>;
@group(0) @binding(19) var<storage, read_write> cell_pix: array<atomic<u32>>;
@group(0) @binding(27) var<storage, read_write> magb: array<atomic<u32>>;

// First-order Gaussian derivative responses of one pixel at every scale.
struct Fog {
  rx: array<f32, N_SIGMA>,
  ry: array<f32, N_SIGMA>,
}

var<workgroup> fog_tile: array<f32, 1156>;  // FOG_TILE x FOG_TILE image values
var<workgroup> fog_h: array<f32, 544>;      // per tile row and output column: plain and derivative sums
var<workgroup> fog_w: array<f32, FOG_TAPS>;

// Rx_k and Ry_k of the workgroup's pixel (lid) for scale k with sigma =
// tau (k + 1): the 27 x 27 first-order Gaussian derivative sums, taken
// separably through workgroup memory, coordinates clamped to the image.
// Every invocation of the 8 x 8 workgroup must call it.
fn fog_responses(lid: vec3<u32>, wid: vec3<u32>) -> Fog {
  let li = lid.y * 8u + lid.x;
  let x0 = i32(wid.x * 8u) - FOG_R;
  let y0 = i32(wid.y * 8u) - FOG_R;
  for (var i = li; i < FOG_TILE * FOG_TILE; i += 64u) {
    let sx = clamp(x0 + i32(i % FOG_TILE), 0, i32(P.w) - 1);
    let sy = clamp(y0 + i32(i / FOG_TILE), 0, i32(P.h) - 1);
    fog_tile[i] = f32(src_f[u32(sy) * P.w + u32(sx)]);
  }
  var out: Fog;
  for (var k = 0u; k < N_SIGMA; k++) {
    let sigma = P.tau * f32(k + 1u);
    let inv2s2 = 1.0 / (2.0 * sigma * sigma);
    workgroupBarrier();
    if (li < FOG_TAPS) {
      let o = f32(i32(li) - FOG_R);
      fog_w[li] = exp(-o * o * inv2s2);
    }
    workgroupBarrier();
    // Horizontal pass: per tile row and output column, sum g(ox) I and
    // (-ox) g(ox) I over the 27 taps.
    for (var i = li; i < FOG_TILE * 8u; i += 64u) {
      let row = i / 8u;
      let col = i % 8u;
      var sg = 0.0;
      var sd = 0.0;
      for (var t = 0u; t < FOG_TAPS; t++) {
        let v = fog_w[t] * fog_tile[row * FOG_TILE + col + t];
        sg += v;
        sd += f32(FOG_R - i32(t)) * v;
      }
      fog_h[i * 2u] = sg;
      fog_h[i * 2u + 1u] = sd;
    }
    workgroupBarrier();
    // Vertical pass for this invocation's pixel.
    var rx = 0.0;
    var ry = 0.0;
    for (var t = 0u; t < FOG_TAPS; t++) {
      let at = ((lid.y + t) * 8u + lid.x) * 2u;
      rx += fog_w[t] * fog_h[at + 1u];
      ry += f32(FOG_R - i32(t)) * fog_w[t] * fog_h[at];
    }
    let s2 = sigma * sigma;
    let norm = 1.0 / (TWO_PI * s2 * s2);
    out.rx[k] = rx * norm;
    out.ry[k] = ry * norm;
  }
  return out;
}

// The steered response r(j, k) = cos(theta_j) Rx_k + sin(theta_j) Ry_k,
// theta_j = j pi / N_ANGLE.
fn steer(f: Fog, j: u32, k: u32) -> f32 {
  let th = f32(j) * (TWO_PI * 0.5) / f32(N_ANGLE);
  return cos(th) * f.rx[k] + sin(th) * f.ry[k];
}

fn is_nan(v: f32) -> bool { return (bitcast<u32>(v) & 0x7FFFFFFFu) > 0x7F800000u; }

var<workgroup> mh_bins: array<atomic<u32>, 256>;

// Histogram of |r(j, k)| over every pixel, orientation and scale: bin 0 for
// values not above 0, else bins of 1/8 in log2 from 2^-20 to 2^12.
@compute @workgroup_size(8, 8)
fn mag_hist(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  let li = lid.y * 8u + lid.x;
  for (var b = li; b < 256u; b += 64u) { atomicStore(&mh_bins[b], 0u); }
  let f = fog_responses(lid, wid);  // its barriers also order the clearing
  let x = wid.x * 8u + lid.x;
  let y = wid.y * 8u + lid.y;
  if (x < P.w && y < P.h) {
    for (var j = 0u; j < N_ANGLE; j++) {
      for (var k = 0u; k < N_SIGMA; k++) {
        let a = abs(steer(f, j, k));
        var bin = 0u;
        if (a > 0.0) { bin = u32(clamp(floor((log2(a) + 20.0) * 8.0), 0.0, 255.0)); }
        atomicAdd(&mh_bins[bin], 1u);
      }
    }
  }
  workgroupBarrier();
  for (var b = li; b < 256u; b += 64u) {
    let c = atomicLoad(&mh_bins[b]);
    if (c > 0u) { atomicAdd(&magb[b], c); }
  }
}

var<workgroup> fm_lo: atomic<u32>;
var<workgroup> fm_hi: atomic<u32>;

// The feature map: per orientation the scale-consistent response above the
// threshold nt, weighted by the spread of the response over scales, summed
// over orientations; the orientation word (per scale k, bits 4k..4k+3, the
// orientation of largest |r|, the first on ties); the map's extrema. A value
// that is not a number (from a non-finite pixel) counts as 0.
@compute @workgroup_size(8, 8)
fn make_fmap(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  let li = lid.y * 8u + lid.x;
  if (li == 0u) {
    atomicStore(&fm_lo, 0x7F800000u);
    atomicStore(&fm_hi, 0u);
  }
  let f = fog_responses(lid, wid);
  let x = wid.x * 8u + lid.x;
  let y = wid.y * 8u + lid.y;
  let inside = x < P.w && y < P.h;
  if (inside) {
    var v = 0.0;
    var best: array<f32, N_SIGMA>;
    var best_j: array<u32, N_SIGMA>;
    for (var k = 0u; k < N_SIGMA; k++) { best[k] = -1.0; }
    for (var j = 0u; j < N_ANGLE; j++) {
      var r: array<f32, N_SIGMA>;
      var s = 0.0;
      var peak = 0.0;
      var sum = 0.0;
      for (var k = 0u; k < N_SIGMA; k++) {
        r[k] = steer(f, j, k);
        let a = abs(r[k]);
        s += a;
        peak = max(peak, a);
        sum += r[k];
        if (a > best[k]) {
          best[k] = a;
          best_j[k] = j;
        }
      }
      peak = max(1e-12, peak);
      let fbar = sum / (s + 1e-6);
      // A single scale has no spread: width 0.
      let width = (s / peak - 1.0) / f32(max(N_SIGMA, 2u) - 1u);
      let weight = 1.0 / (1.0 + exp(0.5 - 10.0 * width));
      var c = 0.0;
      for (var k = 0u; k < N_SIGMA; k++) { c += r[k] * fbar; }
      v += weight * max(c - P.nt, 0.0) / (s + 1e-6);
    }
    if (is_nan(v)) { v = 0.0; }
    var word = 0u;
    for (var k = 0u; k < N_SIGMA; k++) { word |= best_j[k] << (4u * k); }
    let i = y * P.w + x;
    fmap[i] = Texel(v);
    sr[i] = word;
    atomicMin(&fm_lo, bitcast<u32>(v));
    atomicMax(&fm_hi, bitcast<u32>(v));
  }
  workgroupBarrier();
  if (li == 0u) {
    atomicMin(&extrema[0], atomicLoad(&fm_lo));
    atomicMax(&extrema[1], atomicLoad(&fm_hi));
  }
}

// v := (v - min) / max(max - min, 1e-12).
@compute @workgroup_size(8, 8)
fn normalize_fmap(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let lo = bitcast<f32>(atomicLoad(&extrema[0]));
  let hi = bitcast<f32>(atomicLoad(&extrema[1]));
  let i = id.y * P.w + id.x;
  fmap[i] = Texel((f32(fmap[i]) - lo) / max(hi - lo, 1e-12));
}

// The 16 points of the circle of radius 3, clockwise from the left.
const RING_X = array<i32, 16>(-3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3);
const RING_Y = array<i32, 16>(0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1);

// The longest circular run of set bits of a 16-bit word.
fn circular_run(bits: u32) -> u32 {
  if (bits == 0xFFFFu) { return 16u; }
  let d = bits | (bits << 16u);
  var best = 0u;
  var run = 0u;
  for (var i = 0u; i < 32u; i++) {
    if (((d >> i) & 1u) != 0u) {
      run += 1u;
      best = max(best, run);
    } else {
      run = 0u;
    }
  }
  return best;
}

// Corner test on the normalised map: a contiguous run of 9 or more circle
// points all brighter than the centre plus min_contrast, or all darker than
// it minus min_contrast; score = the mean absolute difference over the
// circle, 0 elsewhere and within max(3, border) of the edge.
@compute @workgroup_size(8, 8)
fn fast_nms(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let i = id.y * P.w + id.x;
  scores[i] = Texel(0.0);
  let pad = max(FAST_PAD, P.border);
  let x = i32(id.x);
  let y = i32(id.y);
  if (x < pad || y < pad || x >= i32(P.w) - pad || y >= i32(P.h) - pad) { return; }
  let c = f32(fmap[i]);
  var bright = 0u;
  var dark = 0u;
  var diff = 0.0;
  for (var k = 0u; k < 16u; k++) {
    let v = f32(fmap[u32(y + RING_Y[k]) * P.w + u32(x + RING_X[k])]);
    if (v >= c + P.min_contrast) { bright |= 1u << (15u - k); }
    if (v <= c - P.min_contrast) { dark |= 1u << (15u - k); }
    diff += abs(v - c);
  }
  if (max(circular_run(bright), circular_run(dark)) >= 9u) { scores[i] = Texel(diff / 16.0); }
}

// The selection cell of a pixel in a grid x grid tiling of the level.
fn cell_of(x: u32, y: u32) -> u32 {
  let gx = min(u32(f32(x) / f32(P.w) * f32(P.grid)), P.grid - 1u);
  let gy = min(u32(f32(y) / f32(P.h) * f32(P.grid)), P.grid - 1u);
  return gy * P.grid + gx;
}

// The score of a local maximum (positive and no larger score in the clamped
// 3 x 3 neighbourhood), else 0.
fn local_max(x: u32, y: u32) -> f32 {
  let s = f32(scores[y * P.w + x]);
  if (!(s > 0.0)) { return 0.0; }
  for (var dy = -1; dy <= 1; dy++) {
    for (var dx = -1; dx <= 1; dx++) {
      let nx = u32(clamp(i32(x) + dx, 0, i32(P.w) - 1));
      let ny = u32(clamp(i32(y) + dy, 0, i32(P.h) - 1));
      if (f32(scores[ny * P.w + nx]) > s) { return 0.0; }
    }
  }
  return s;
}

@compute @workgroup_size(8, 8)
fn nms_and_cells(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let s = local_max(id.x, id.y);
  if (s > 0.0) { atomicMax(&cell_best[cell_of(id.x, id.y)], bitcast<u32>(s)); }
}

// Among local maxima equal to their cell's best, the lowest pixel index wins.
@compute @workgroup_size(8, 8)
fn cell_tie(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let s = local_max(id.x, id.y);
  let cell = cell_of(id.x, id.y);
  if (s > 0.0 && bitcast<u32>(s) == atomicLoad(&cell_best[cell])) {
    atomicMax(&cell_pix[cell], 0xFFFFFFFFu - (id.y * P.w + id.x));
  }
}

@compute @workgroup_size(8, 8)
fn emit_kps(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let s = local_max(id.x, id.y);
  let cell = cell_of(id.x, id.y);
  if (s > 0.0 && bitcast<u32>(s) == atomicLoad(&cell_best[cell]) &&
      atomicLoad(&cell_pix[cell]) == 0xFFFFFFFFu - (id.y * P.w + id.x)) {
    cell_kp[cell] = vec4<f32>(f32(id.x + 1u), f32(id.y + 1u), s, 0.0);
  }
}

// ---- Workgroup sums and scans over 256 invocations ---------------------------

var<workgroup> wg_vals: array<u32, 256>;
var<workgroup> wg_pre: array<u32, 256>;
var<workgroup> wg_word: u32;

// The sum of v over the workgroup, the same value in every invocation.
fn wg_sum256(t: u32, v: u32) -> u32 {
  wg_vals[t] = v;
  workgroupBarrier();
  if (t == 0u) {
    var s = 0u;
    for (var i = 0u; i < 256u; i++) { s += wg_vals[i]; }
    wg_word = s;
  }
  return workgroupUniformLoad(&wg_word);
}

// The sum of v over the invocations before t.
fn wg_scan256(t: u32, v: u32) -> u32 {
  wg_vals[t] = v;
  workgroupBarrier();
  if (t == 0u) {
    var s = 0u;
    for (var i = 0u; i < 256u; i++) {
      wg_pre[i] = s;
      s += wg_vals[i];
    }
  }
  workgroupBarrier();
  return wg_pre[t];
}

// A counters word (or the level's kp_offset) made uniform across the workgroup.
fn wg_counter(t: u32, word: u32) -> u32 {
  if (t == 0u) { wg_word = atomicLoad(&counters[word]); }
  return workgroupUniformLoad(&wg_word);
}

// The first slot of the level being described.
fn level_base(t: u32) -> u32 {
  let running = wg_counter(t, 6u);
  return select(P.kp_offset, running, P.kp_offset == KP_RUNNING);
}

fn cell_bits(c: u32) -> u32 {
  let s = cell_kp[c].z;
  return select(0u, bitcast<u32>(s), s > 0.0);
}

// Keeps the max_points strongest cells (never more than the slots left below
// MAX_KPS; at the cut-off score the earlier cells) and writes them in cell
// order as (x, y, score, scale), 1-based level coordinates, from the level's
// first slot on; counters word 0 = their number. The cut-off is the largest
// score bit pattern T with at least cap cells at or above it, found by an
// exact binary search.
@compute @workgroup_size(256)
fn compact_kps(@builtin(local_invocation_index) t: u32) {
  let ncell = P.grid * P.grid;
  let per = (ncell + 255u) / 256u;
  let c0 = min(t * per, ncell);
  let c1 = min(c0 + per, ncell);
  let base = level_base(t);
  var cap = 0u;
  if (base < MAX_KPS) { cap = min(P.max_points, MAX_KPS - base); }
  var live = 0u;
  for (var c = c0; c < c1; c++) { live += select(0u, 1u, cell_bits(c) > 0u); }
  let total = wg_sum256(t, live);
  if (cap == 0u) {
    if (t == 0u) { atomicStore(&counters[0], 0u); }
    return;
  }
  var cut = 0u;
  if (total > cap) {
    var lo = 1u;
    var hi = 0x7F800000u;
    for (var r = 0u; r < 32u; r++) {
      let mid = lo + (hi - lo + 1u) / 2u;
      var n = 0u;
      for (var c = c0; c < c1; c++) { n += select(0u, 1u, cell_bits(c) >= mid); }
      if (wg_sum256(t, n) >= cap) { lo = mid; } else { hi = mid - 1u; }
    }
    cut = lo;
  }
  var above = 0u;
  var at_cut = 0u;
  for (var c = c0; c < c1; c++) {
    let b = cell_bits(c);
    if (b > cut) { above += 1u; } else if (b == cut && cut > 0u) { at_cut += 1u; }
  }
  let n_above = wg_sum256(t, above);
  let budget = cap - min(n_above, cap);
  let before = wg_scan256(t, at_cut);
  var take_cut = min(at_cut, budget - min(before, budget));
  let kept = above + take_cut;
  var slot = base + wg_scan256(t, kept);
  for (var c = c0; c < c1; c++) {
    let b = cell_bits(c);
    var take = b > cut;
    if (!take && b == cut && cut > 0u && take_cut > 0u) {
      take = true;
      take_cut -= 1u;
    }
    if (take) {
      let k = cell_kp[c];
      kps[slot] = Kp(k.x, k.y, k.z, P.scale);
      slot += 1u;
    }
  }
  if (t == 255u) { atomicStore(&counters[0], slot - base); }
}

// Closes level db_offset: n = min(word 0, max_points, room) primary slots
// and, when n_db is 1, the extra orientations that fit (word 2); writes the
// level record and advances the running offset.
@compute @workgroup_size(1)
fn level_done() {
  let off = atomicLoad(&counters[6]);
  var room = 0u;
  if (off < MAX_KPS) { room = MAX_KPS - off; }
  let n = min(min(atomicLoad(&counters[0]), P.max_points), room);
  var ex = 0u;
  if (P.n_db == 1u && n > 0u) { ex = min(atomicLoad(&counters[2]), room - n); }
  let rec = LEVEL_REC + 4u * P.db_offset;
  atomicStore(&counters[rec], off);
  atomicStore(&counters[rec + 1u], n + ex);
  atomicStore(&counters[rec + 2u], n);
  atomicStore(&counters[6], off + n + ex);
}

// ---- GLS-MIFT descriptors ------------------------------------------------------
// A keypoint is described from the orientation words (sr) of the disk of
// radius R + R / N_R^2 around it: histogram cells (tangential sector, ring,
// orientation), counted relative to the primary orientation and to a start
// sector chosen so that the descriptor turns with the image; unit length,
// with an 8-bit copy scaled by the slot's largest count.

@group(0) @binding(8) var<storage, read_write> des: array<f32>;
@group(0) @binding(18) var<storage, read_write> ori2: array<u32>;
@group(0) @binding(20) var<storage, read_write> desq: array<u32>;
@group(0) @binding(22) var<storage, read_write> dsc: array<f32>;
@group(0) @binding(34) var<storage, read_write> kdir: array<u32>;
// The sampling disk, built by the host for the current radius and structure:
// word 0 of entry 0 holds the number of entries that follow; each entry
// packs the offset (ox, oy) as two 16-bit integers, and its tangential
// sector (bits 0-7), quadrant (bits 8-9), first ring (bits 10-25) and the
// rings it counts in from there (bits 26-28, one bit per ring).
@group(0) @binding(35) var<storage, read> disk: array<vec2<u32>>;

var<workgroup> d_hist: array<atomic<u32>, DES_DIM>;
var<workgroup> d_votes: array<atomic<u32>, N_ANGLE>;
var<workgroup> d_quad: array<atomic<u32>, 4>;
var<workgroup> d_word: u32;
var<workgroup> d_start: u32;
var<workgroup> d_max: u32;
var<workgroup> d_factor: f32;

fn round_away(v: f32) -> f32 { return sign(v) * floor(abs(v) + 0.5); }

fn disk_offset(word: u32) -> vec2<i32> {
  return vec2<i32>(i32(word << 16u) >> 16u, i32(word) >> 16u);
}

// The orientation word of the level pixel at offset (ox, oy) from the
// 1-based level point (x, y), coordinates clamped to the level.
fn disk_word(x: f32, y: f32, ox: i32, oy: i32) -> u32 {
  let col = clamp(i32(round_away(x + f32(ox))) - 1, 0, i32(P.w) - 1);
  let row = clamp(i32(round_away(y + f32(oy))) - 1, 0, i32(P.h) - 1);
  return sr[u32(row) * P.w + u32(col)];
}

fn scale_ori(word: u32, k: u32) -> u32 { return min((word >> (4u * k)) & 15u, N_ANGLE - 1u); }

// The histogram cell of descriptor element e for start sector `start` and
// primary orientation pd.
fn des_cell(e: u32, start: u32, pd: u32) -> u32 {
  let t = e / (N_R * N_ANGLE);
  let ring = (e / N_ANGLE) % N_R;
  let a = e % N_ANGLE;
  return (((t + start) % N_TAN) * N_R + ring) * N_ANGLE + (a + pd) % N_ANGLE;
}

// Orientation votes over the disk of level point (x, y); returns the primary
// orientation and, in the second word, the runner-up (the lower index wins
// ties).
fn vote_orientations(li: u32, x: f32, y: f32) -> vec2<u32> {
  for (var b = li; b < N_ANGLE; b += 64u) { atomicStore(&d_votes[b], 0u); }
  workgroupBarrier();
  var votes: array<u32, N_ANGLE>;  // this invocation's share, added to d_votes once
  let n = disk[0].x;
  for (var i = 1u + li; i <= n; i += 64u) {
    let o = disk_offset(disk[i].x);
    let ox = o.x;
    let oy = o.y;
    let word = disk_word(x, y, ox, oy);
    for (var k = 0u; k < N_SIGMA; k++) { votes[scale_ori(word, k)] += 1u; }
  }
  for (var b = 0u; b < N_ANGLE; b++) {
    if (votes[b] > 0u) { atomicAdd(&d_votes[b], votes[b]); }
  }
  workgroupBarrier();
  if (li == 0u) {
    var top0 = 0u;
    var top1 = 0u;
    if (N_ANGLE > 1u) {
      top1 = 1u;
      if (atomicLoad(&d_votes[1]) > atomicLoad(&d_votes[0])) {
        top0 = 1u;
        top1 = 0u;
      }
      for (var b = 2u; b < N_ANGLE; b++) {
        let v = atomicLoad(&d_votes[b]);
        if (v > atomicLoad(&d_votes[top0])) {
          top1 = top0;
          top0 = b;
        } else if (v > atomicLoad(&d_votes[top1])) {
          top1 = b;
        }
      }
    }
    var second = NO_MATCH;
    if ((P.flags & 1u) != 0u && N_ANGLE > 1u &&
        f32(atomicLoad(&d_votes[top1])) > 0.8 * f32(atomicLoad(&d_votes[top0]))) {
      second = top1;
    }
    d_word = top0;
    d_start = second;
  }
  workgroupBarrier();
  return vec2<u32>(d_word, d_start);
}

// Describes `slot` for the 1-based level point (x, y) with primary
// orientation pd and writes its descriptor, 8-bit copy, scale and start
// sector, then the record (x, y scaled to full resolution, score, scale).
fn describe_slot(li: u32, slot: u32, x: f32, y: f32, score: f32, pd: u32) {
  for (var e = li; e < DES_DIM; e += 64u) { atomicStore(&d_hist[e], 0u); }
  if (li < 4u) { atomicStore(&d_quad[li], 0u); }
  workgroupBarrier();
  // This invocation's counts, added to the workgroup's once.
  var hist: array<u32, DES_DIM>;
  var quads: array<u32, 4>;
  let n = disk[0].x;
  for (var i = 1u + li; i <= n; i += 64u) {
    let entry = disk[i];
    let o = disk_offset(entry.x);
    let ox = o.x;
    let oy = o.y;
    let sector = entry.y & 0xFFu;
    let quad = (entry.y >> 8u) & 3u;
    let ring0 = (entry.y >> 10u) & 0xFFFFu;
    let rings = entry.y >> 26u;
    let word = disk_word(x, y, ox, oy);
    for (var k = 0u; k < N_SIGMA; k++) {
      let b = scale_ori(word, k);
      if (b == pd) { quads[quad] += 1u; }
      for (var r = 0u; r < 3u; r++) {
        if (((rings >> r) & 1u) != 0u) { hist[(sector * N_R + ring0 + r) * N_ANGLE + b] += 1u; }
      }
    }
  }
  for (var e = 0u; e < DES_DIM; e++) {
    if (hist[e] > 0u) { atomicAdd(&d_hist[e], hist[e]); }
  }
  for (var q = 0u; q < 4u; q++) {
    if (quads[q] > 0u) { atomicAdd(&d_quad[q], quads[q]); }
  }
  workgroupBarrier();
  if (li == 0u) {
    var best = 0u;
    for (var q = 1u; q < 4u; q++) {
      if (atomicLoad(&d_quad[q]) > atomicLoad(&d_quad[best])) { best = q; }
    }
    let flip = select(0u, 1u, best >= 2u);
    let start = (pd + N_ANGLE * flip) % N_TAN;
    var sq = 0.0;
    var m = 0u;
    for (var e = 0u; e < DES_DIM; e++) {
      let c = atomicLoad(&d_hist[des_cell(e, start, pd)]);
      sq += f32(c) * f32(c);
      m = max(m, c);
    }
    let factor = 1.0 / sqrt(max(sq, 1e-12));
    kdir[slot] = start;
    dsc[slot] = f32(m) * factor / 255.0;
    d_start = start;
    d_max = max(m, 1u);
    d_factor = factor;
  }
  workgroupBarrier();
  let start = d_start;
  let m = d_max;
  let factor = d_factor;
  for (var e = li; e < DES_DIM; e += 64u) {
    des[slot * DES_DIM + e] = f32(atomicLoad(&d_hist[des_cell(e, start, pd)])) * factor;
  }
  for (var w = li; w < NN_VEC; w += 64u) {
    var word = 0u;
    for (var b = 0u; b < 4u; b++) {
      let e = 4u * w + b;
      if (e < DES_DIM) {
        let c = atomicLoad(&d_hist[des_cell(e, start, pd)]);
        word |= ((c * 255u + m / 2u) / m) << (8u * b);
      }
    }
    desq[slot * NN_VEC + w] = word;
  }
  if (li == 0u) { kps[slot] = Kp(x * P.scale, y * P.scale, score, P.scale); }
}

// Keypoint i of the level (workgroup y * X + x): primary orientation, the
// second one into ori2 when it is close enough, and the description.
@compute @workgroup_size(64)
fn describe(@builtin(local_invocation_index) li: u32, @builtin(workgroup_id) wid: vec3<u32>,
            @builtin(num_workgroups) groups: vec3<u32>) {
  let i = wid.y * groups.x + wid.x;
  let n = wg_counter(li, 0u);
  if (i >= n) { return; }
  let slot = level_base(li) + i;
  let k = kps[slot];
  let ori = vote_orientations(li, k.x, k.y);
  if (li == 0u) { ori2[slot] = ori.y; }
  describe_slot(li, slot, k.x, k.y, k.score, ori.x);
}

// Gives each keypoint of the level with a second orientation its position
// k among them, in slot order: ori2 := (k << ORI_BITS) | orientation;
// counters word 2 := their number.
@compute @workgroup_size(256)
fn compact_extra(@builtin(local_invocation_index) t: u32) {
  let n = wg_counter(t, 0u);
  let base = level_base(t);
  let per = (n + 255u) / 256u;
  let i0 = min(t * per, n);
  let i1 = min(i0 + per, n);
  var mine = 0u;
  for (var i = i0; i < i1; i++) { mine += select(0u, 1u, ori2[base + i] != NO_MATCH); }
  var k = wg_scan256(t, mine);
  for (var i = i0; i < i1; i++) {
    let v = ori2[base + i];
    if (v != NO_MATCH) {
      ori2[base + i] = (k << ORI_BITS) | v;
      k += 1u;
    }
  }
  if (t == 255u) { atomicStore(&counters[2], k); }
}

// The extra keypoint of keypoint i: a copy of its record in the slot after
// the level's primary keypoints given by its position, described at the
// second orientation. Dropped when that slot lies beyond MAX_KPS.
@compute @workgroup_size(64)
fn describe_extra(@builtin(local_invocation_index) li: u32, @builtin(workgroup_id) wid: vec3<u32>,
                  @builtin(num_workgroups) groups: vec3<u32>) {
  let i = wid.y * groups.x + wid.x;
  let n = wg_counter(li, 0u);
  if (i >= n) { return; }
  let base = level_base(li);
  if (li == 0u) { d_word = ori2[base + i]; }
  let v = workgroupUniformLoad(&d_word);
  if (v == NO_MATCH) { return; }
  let slot = base + n + (v >> ORI_BITS);
  if (slot >= MAX_KPS) { return; }
  let k = kps[base + i];
  describe_slot(li, slot, k.x / P.scale, k.y / P.scale, k.score, v & ((1u << ORI_BITS) - 1u));
}

// ---- Fast sample consensus and the pooled correspondence list -------------
// Affine hypotheses from three query/database pairs, drawn in parallel from
// the match table (fsc_hyps) or from the pooled list (fsc_hyps_corr), scored
// by counting inliers over the packed points (fsc_trial) and reduced to the
// best one (fsc_reduce): highest score, lowest trial index on ties, whatever
// the scheduling. Counter words: [1] best score of the last reduction, [2]
// points packed into fsc_xy, [3] records appended to corr (counting past
// its capacity), [4] valid hypotheses listed in fsc_list.
//
// A query i of the slice (q_offset <= i < q_offset + n_query) with partner
// j = match_j[i] is usable when both keypoints have a positive score and j
// lies in the database slice.

struct Kp {
  x: f32,
  y: f32,
  score: f32,
  pad: f32,
}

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
  n_inl: u32,  // score; 0 = invalid or no inliers
  pad: u32,    // scratch: trials[w * 256].pad holds counting workgroup w's winner
  m: Map,
}

struct Corr {
  q: u32,
  d: u32,
}

const NO_MATCH: u32 = 0xFFFFFFFFu;
const MAX_KPS: u32 = 65536u;     // keypoint slots per side
const MAX_CORR: u32 = 65536u;    // records of corr
const MAX_TRIALS: u32 = 100000u; // records of trials and fsc_list
const FSC_WG: u32 = 256u;        // hypotheses per counting workgroup
const FSC_PER: u32 = 4u;         // hypotheses per counting thread
const FSC_TILE: u32 = 256u;      // points staged per tile
const FSC_ATTEMPTS: u32 = 24u;   // draws of a hypothesis before it gives up
const FSC_COVER: u32 = 4u;       // flags bit: score by inlier coverage

@group(0) @binding(7) var<storage, read_write> kps: array<Kp>;
@group(0) @binding(9) var<storage, read_write> counters: array<atomic<u32>>;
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

// Resets trial t and, when the hypothesis is valid, stores it and lists it.
fn fsc_store(t: u32, h: Hyp) {
  trials[t].n_inl = 0u;
  if (!h.ok) { return; }
  trials[t].m = h.m;
  let s = atomicAdd(&counters[4], 1u);
  if (s < MAX_TRIALS) { fsc_list[s] = t; }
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

@compute @workgroup_size(1)
fn zero_pack() {
  atomicStore(&counters[2], 0u);
  atomicStore(&counters[4], 0u);
}

// One thread per query of the slice: fsc_ok[li] = its partner or NO_MATCH;
// usable pairs are packed into fsc_xy in any order.
@compute @workgroup_size(64)
fn pack_fsc(@builtin(global_invocation_id) id: vec3<u32>) {
  let li = id.x;
  if (li >= fsc_n_query()) { return; }
  let i = P.q_offset + li;
  let j = fsc_partner(i);
  fsc_ok[li] = j;
  if (j == NO_MATCH) { return; }
  let s = atomicAdd(&counters[2], 1u);
  if (s < MAX_KPS) { fsc_xy[s] = vec4<f32>(kps[i].x, kps[i].y, kps_b[j].x, kps_b[j].y); }
}

// One thread per trial: three distinct usable queries with distinct
// partners, drawn from the hash of seed + 17 t + 1.
@compute @workgroup_size(64)
fn fsc_hyps(@builtin(global_invocation_id) id: vec3<u32>) {
  let t = id.x;
  if (t >= fsc_n_trials()) { return; }
  var h = Hyp();
  let n = fsc_n_query();
  if (n >= 3u) {
    var r = pcg(P.seed + 17u * t + 1u);
    for (var k = 0u; k < FSC_ATTEMPTS; k++) {
      let i = fsc_draw3(&r, n);
      if (!fsc_distinct(i)) { continue; }
      let j = vec3<u32>(fsc_ok[i.x], fsc_ok[i.y], fsc_ok[i.z]);
      if (any(j == vec3<u32>(NO_MATCH)) || !fsc_distinct(j)) { continue; }
      let q = P.q_offset;
      h = fsc_solve(kp_xy(kps[q + i.x]), kp_xy(kps[q + i.y]), kp_xy(kps[q + i.z]),
                    kp_xy(kps_b[j.x]), kp_xy(kps_b[j.y]), kp_xy(kps_b[j.z]));
      break;
    }
  }
  fsc_store(t, h);
}

// Thread 0 sets the point count; entry k of the pooled list is packed at k.
@compute @workgroup_size(64)
fn pack_corr(@builtin(global_invocation_id) id: vec3<u32>) {
  let n = min(P.n_query, MAX_CORR);
  if (id.x == 0u) { atomicStore(&counters[2], n); }
  if (id.x >= n) { return; }
  let c = corr[id.x];
  fsc_xy[id.x] = vec4<f32>(kps[c.q].x, kps[c.q].y, kps_b[c.d].x, kps_b[c.d].y);
}

// fsc_hyps over the pooled list: three distinct list entries with distinct
// database slots (a query may repeat).
@compute @workgroup_size(64)
fn fsc_hyps_corr(@builtin(global_invocation_id) id: vec3<u32>) {
  let t = id.x;
  if (t >= fsc_n_trials()) { return; }
  var h = Hyp();
  let n = min(P.n_query, MAX_CORR);
  if (n >= 3u) {
    var r = pcg(P.seed + 17u * t + 1u);
    for (var k = 0u; k < FSC_ATTEMPTS; k++) {
      let i = fsc_draw3(&r, n);
      if (!fsc_distinct(i)) { continue; }
      let c0 = corr[i.x];
      let c1 = corr[i.y];
      let c2 = corr[i.z];
      if (!fsc_distinct(vec3<u32>(c0.d, c1.d, c2.d))) { continue; }
      h = fsc_solve(kp_xy(kps[c0.q]), kp_xy(kps[c1.q]), kp_xy(kps[c2.q]),
                    kp_xy(kps_b[c0.d]), kp_xy(kps_b[c1.d]), kp_xy(kps_b[c2.d]));
      break;
    }
  }
  fsc_store(t, h);
}

// (v, i) beats (bv, bi): a higher score, or the same positive score with a
// lower trial index.
fn fsc_better(v: u32, i: u32, bv: u32, bi: u32) -> bool {
  return v > bv || (v == bv && v > 0u && i < bi);
}

var<workgroup> fsc_head: array<u32, 2>;
var<workgroup> fsc_pts: array<vec4<f32>, FSC_TILE>;
var<workgroup> fsc_cells: array<u32, FSC_TILE>;
var<workgroup> fsc_best_v: array<u32, 256>;
var<workgroup> fsc_best_i: array<u32, 256>;

// The best (score, trial) of the workgroup's `threads` candidates by
// fsc_better, left in fsc_best_v[0], fsc_best_i[0].
fn fsc_best_tree(lid: u32, threads: u32, v: u32, i: u32) {
  fsc_best_v[lid] = v;
  fsc_best_i[lid] = i;
  workgroupBarrier();
  for (var stride = threads / 2u; stride > 0u; stride >>= 1u) {
    if (lid < stride) {
      let ov = fsc_best_v[lid + stride];
      let oi = fsc_best_i[lid + stride];
      if (fsc_better(ov, oi, fsc_best_v[lid], fsc_best_i[lid])) {
        fsc_best_v[lid] = ov;
        fsc_best_i[lid] = oi;
      }
    }
    workgroupBarrier();
  }
}

// Counting: workgroup w scores the listed hypotheses w*256 .. w*256 + 255,
// four per thread, against all packed points staged through workgroup
// memory; its winner goes to trials[w * 256].pad (NO_MATCH when nothing
// scored).
@compute @workgroup_size(64)
fn fsc_trial(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  if (lid == 0u) {
    fsc_head[0] = min(atomicLoad(&counters[2]), MAX_KPS);
    fsc_head[1] = min(atomicLoad(&counters[4]), MAX_TRIALS);
  }
  let m = workgroupUniformLoad(&fsc_head[0]);
  let nv = workgroupUniformLoad(&fsc_head[1]);
  let first = wid.x * FSC_WG;
  if (first >= nv) { return; }

  var t: array<u32, 4>;
  var live: array<bool, 4>;
  var hyp: array<Map, 4>;
  var count: array<u32, 4>;
  var cover_lo: array<u32, 4>;
  var cover_hi: array<u32, 4>;
  for (var k = 0u; k < FSC_PER; k++) {
    let pos = first + k * 64u + lid;
    live[k] = pos < nv;
    t[k] = NO_MATCH;
    if (live[k]) {
      t[k] = fsc_list[pos];
      live[k] = t[k] < MAX_TRIALS;
    }
    if (live[k]) { hyp[k] = trials[t[k]].m; }
    count[k] = 0u;
    cover_lo[k] = 0u;
    cover_hi[k] = 0u;
  }
  let cover = (P.flags & FSC_COVER) != 0u;
  let sw = f32(max(P.src_w, 1u));
  let sh = f32(max(P.src_h, 1u));

  for (var base = 0u; base < m; base += FSC_TILE) {
    for (var s = lid; s < FSC_TILE; s += 64u) {
      if (base + s < m) {
        let v = fsc_xy[base + s];
        fsc_pts[s] = v;
        let cx = u32(clamp(v.x / sw * 8.0, 0.0, 7.0));
        let cy = u32(clamp(v.y / sh * 8.0, 0.0, 7.0));
        fsc_cells[s] = cy * 8u + cx;
      }
    }
    workgroupBarrier();
    let n_tile = min(FSC_TILE, m - base);
    for (var s = 0u; s < n_tile; s++) {
      let v = fsc_pts[s];
      for (var k = 0u; k < FSC_PER; k++) {
        let h = hyp[k];
        let ex = h.a * v.x + h.b * v.y + h.tx - v.z;
        let ey = h.c * v.x + h.d * v.y + h.ty - v.w;
        if (live[k] && ex * ex + ey * ey < P.inlier2) {
          count[k] += 1u;
          let cell = fsc_cells[s];
          if (cell < 32u) {
            cover_lo[k] |= 1u << cell;
          } else {
            cover_hi[k] |= 1u << (cell - 32u);
          }
        }
      }
    }
    workgroupBarrier();
  }

  var bv = 0u;
  var bi = NO_MATCH;
  for (var k = 0u; k < FSC_PER; k++) {
    if (!live[k]) { continue; }
    var score = count[k];
    if (cover) {
      score = ((countOneBits(cover_lo[k]) + countOneBits(cover_hi[k])) << 16u) | min(count[k], 65535u);
    }
    trials[t[k]].n_inl = score;
    if (fsc_better(score, t[k], bv, bi)) {
      bv = score;
      bi = t[k];
    }
  }
  fsc_best_tree(lid, 64u, bv, bi);
  if (lid == 0u) {
    trials[first].pad = select(fsc_best_i[0], NO_MATCH, fsc_best_v[0] == 0u);
  }
}

// One workgroup: the best of the counting workgroups' winners into affine
// and counters[1]; the identity and 0 when nothing scored.
@compute @workgroup_size(256)
fn fsc_reduce(@builtin(local_invocation_index) lid: u32) {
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
  fsc_best_tree(lid, 256u, bv, bi);
  if (lid != 0u) { return; }
  if (fsc_best_v[0] == 0u) {
    affine[0] = 1.0;
    affine[1] = 0.0;
    affine[2] = 0.0;
    affine[3] = 0.0;
    affine[4] = 1.0;
    affine[5] = 0.0;
    atomicStore(&counters[1], 0u);
  } else {
    let h = trials[fsc_best_i[0]].m;
    affine[0] = h.a;
    affine[1] = h.b;
    affine[2] = h.tx;
    affine[3] = h.c;
    affine[4] = h.d;
    affine[5] = h.ty;
    atomicStore(&counters[1], fsc_best_v[0]);
  }
  affine[6] = 0.0;
  affine[7] = 0.0;
  affine[8] = 1.0;
}

// ---- Pooling into corr ------------------------------------------------------
// One workgroup appends the slice in query order: each thread takes a
// contiguous run of queries, counts what it keeps, a scan of the counts
// gives every run its place, and the runs are written. So the records kept
// when the list overflows are always the same ones. Extra workgroups of a
// larger dispatch do nothing.

var<workgroup> corr_runs: array<u32, 256>;
var<workgroup> corr_head: array<u32, 2>;

// The run of slice-relative queries of thread lid: [x, y).
fn corr_run(lid: u32) -> vec2<u32> {
  let n = fsc_n_query();
  let len = (n + 255u) / 256u;
  let lo = min(lid * len, n);
  return vec2<u32>(lo, min(lo + len, n));
}

// Reserves the records of all runs in run order, given each thread's count;
// returns thread lid's first record.
fn corr_place(lid: u32, kept: u32) -> u32 {
  corr_runs[lid] = kept;
  workgroupBarrier();
  if (lid == 0u) {
    var total = 0u;
    for (var k = 0u; k < 256u; k++) {
      let c = corr_runs[k];
      corr_runs[k] = total;
      total += c;
    }
    corr_head[1] = atomicAdd(&counters[3], total);
  }
  workgroupBarrier();
  return corr_head[1] + corr_runs[lid];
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
@compute @workgroup_size(256)
fn keep_corr(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  if (wid.x != 0u || wid.y != 0u) { return; }
  if (lid == 0u) { corr_head[0] = atomicLoad(&counters[1]); }
  if (workgroupUniformLoad(&corr_head[0]) == 0u) { return; }
  let r = corr_run(lid);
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

// Appends every usable pair of the slice, without a fit.
@compute @workgroup_size(256)
fn append_corr(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  if (wid.x != 0u || wid.y != 0u) { return; }
  let r = corr_run(lid);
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
