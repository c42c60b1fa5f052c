// GLS module: gray-image kernels (Gaussian blur, bilinear resize, RGBA to
// gray, texel conversions, CLAHE) shared by image preparation, detection and
// the overlay.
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

// The 128-byte uniform block of every kernel of the module. Several fields
// carry other values in the CLAHE kernels (see there).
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
  off_src: u32,
  scale_lo: f32,
  scale_hi: f32,
  off_dst: u32,
  nn_chunk: u32,
  border: i32,
  ratio: f32,
  max_ssd: f32,
  nn_sub: u32,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read> src_f: array<Texel>;
@group(0) @binding(2) var<storage, read_write> dst_f: array<Texel>;
@group(0) @binding(4) var<storage, read_write> sr: array<u32>;
@group(0) @binding(24) var<storage, read_write> clahe_h: array<atomic<u32>>;
@group(0) @binding(25) var<storage, read_write> clahe_c: array<f32>;
@group(0) @binding(26) var<storage, read_write> alt_f: array<f32>;

// Matcher tiling: descriptor words per query and per database step.
const NQ_KC: u32 = 9u;  // largest divisor of NN_VEC not above 9
const NN_KC: u32 = 3u;  // largest divisor of NN_VEC not above 3

// ---- Gaussian blur (sigma 1, radius 3, edges clamped) ---------------------

// exp(-k^2 / 2) for k = 0..3, and the sum of the seven weights from k = -3.
const GW0: f32 = 1.0;
const GW1: f32 = 0.606530666;
const GW2: f32 = 0.135335281;
const GW3: f32 = 0.0111089963;
const GSUM: f32 = 2.50594997;

fn gauss_weight(k: i32) -> f32 {
  switch (abs(k)) {
    case 0: { return GW0; }
    case 1: { return GW1; }
    case 2: { return GW2; }
    default: { return GW3; }
  }
}

@compute @workgroup_size(8, 8)
fn gauss_h(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let row = id.y * P.w;
  let last = i32(P.w) - 1;
  var acc = 0.0;
  for (var k = -3; k <= 3; k++) {
    let x = u32(clamp(i32(id.x) + k, 0, last));
    acc += gauss_weight(k) * f32(src_f[row + x]);
  }
  dst_f[row + id.x] = Texel(acc / GSUM);
}

@compute @workgroup_size(8, 8)
fn gauss_v(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let last = i32(P.h) - 1;
  var acc = 0.0;
  for (var k = -3; k <= 3; k++) {
    let y = u32(clamp(i32(id.y) + k, 0, last));
    acc += gauss_weight(k) * f32(src_f[y * P.w + id.x]);
  }
  dst_f[id.y * P.w + id.x] = Texel(acc / GSUM);
}

// ---- Bilinear resize: src_w x src_h in src_f to w x h in dst_f ------------

fn src_at(x: i32, y: i32) -> f32 {
  let cx = u32(clamp(x, 0, i32(P.src_w) - 1));
  let cy = u32(clamp(y, 0, i32(P.src_h) - 1));
  return f32(src_f[cy * P.src_w + cx]);
}

@compute @workgroup_size(8, 8)
fn resize_bilinear(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let fx = (f32(id.x) + 0.5) * f32(P.src_w) / f32(P.w) - 0.5;
  let fy = (f32(id.y) + 0.5) * f32(P.src_h) / f32(P.h) - 0.5;
  let x0f = floor(fx);
  let y0f = floor(fy);
  let tx = fx - x0f;
  let ty = fy - y0f;
  let x0 = i32(x0f);
  let y0 = i32(y0f);
  let top = mix(src_at(x0, y0), src_at(x0 + 1, y0), tx);
  let bottom = mix(src_at(x0, y0 + 1), src_at(x0 + 1, y0 + 1), tx);
  dst_f[id.y * P.w + id.x] = Texel(mix(top, bottom, ty));
}

// ---- RGBA8 to gray -----------------------------------------------------------

// v / 255 correctly rounded to f32 for v = 0..255 (bit patterns), the value
// an rgba8unorm texture load returns; v * (1 / 255) is one unit in the last
// place off for many v.
var<private> UNORM8: array<u32, 256> = array<u32, 256>(
  0x00000000u, 0x3b808081u, 0x3c008081u, 0x3c40c0c1u, 0x3c808081u, 0x3ca0a0a1u, 0x3cc0c0c1u, 0x3ce0e0e1u,
  0x3d008081u, 0x3d109091u, 0x3d20a0a1u, 0x3d30b0b1u, 0x3d40c0c1u, 0x3d50d0d1u, 0x3d60e0e1u, 0x3d70f0f1u,
  0x3d808081u, 0x3d888889u, 0x3d909091u, 0x3d989899u, 0x3da0a0a1u, 0x3da8a8a9u, 0x3db0b0b1u, 0x3db8b8b9u,
  0x3dc0c0c1u, 0x3dc8c8c9u, 0x3dd0d0d1u, 0x3dd8d8d9u, 0x3de0e0e1u, 0x3de8e8e9u, 0x3df0f0f1u, 0x3df8f8f9u,
  0x3e008081u, 0x3e048485u, 0x3e088889u, 0x3e0c8c8du, 0x3e109091u, 0x3e149495u, 0x3e189899u, 0x3e1c9c9du,
  0x3e20a0a1u, 0x3e24a4a5u, 0x3e28a8a9u, 0x3e2cacadu, 0x3e30b0b1u, 0x3e34b4b5u, 0x3e38b8b9u, 0x3e3cbcbdu,
  0x3e40c0c1u, 0x3e44c4c5u, 0x3e48c8c9u, 0x3e4ccccdu, 0x3e50d0d1u, 0x3e54d4d5u, 0x3e58d8d9u, 0x3e5cdcddu,
  0x3e60e0e1u, 0x3e64e4e5u, 0x3e68e8e9u, 0x3e6cecedu, 0x3e70f0f1u, 0x3e74f4f5u, 0x3e78f8f9u, 0x3e7cfcfdu,
  0x3e808081u, 0x3e828283u, 0x3e848485u, 0x3e868687u, 0x3e888889u, 0x3e8a8a8bu, 0x3e8c8c8du, 0x3e8e8e8fu,
  0x3e909091u, 0x3e929293u, 0x3e949495u, 0x3e969697u, 0x3e989899u, 0x3e9a9a9bu, 0x3e9c9c9du, 0x3e9e9e9fu,
  0x3ea0a0a1u, 0x3ea2a2a3u, 0x3ea4a4a5u, 0x3ea6a6a7u, 0x3ea8a8a9u, 0x3eaaaaabu, 0x3eacacadu, 0x3eaeaeafu,
  0x3eb0b0b1u, 0x3eb2b2b3u, 0x3eb4b4b5u, 0x3eb6b6b7u, 0x3eb8b8b9u, 0x3ebababbu, 0x3ebcbcbdu, 0x3ebebebfu,
  0x3ec0c0c1u, 0x3ec2c2c3u, 0x3ec4c4c5u, 0x3ec6c6c7u, 0x3ec8c8c9u, 0x3ecacacbu, 0x3ecccccdu, 0x3ecececfu,
  0x3ed0d0d1u, 0x3ed2d2d3u, 0x3ed4d4d5u, 0x3ed6d6d7u, 0x3ed8d8d9u, 0x3edadadbu, 0x3edcdcddu, 0x3edededfu,
  0x3ee0e0e1u, 0x3ee2e2e3u, 0x3ee4e4e5u, 0x3ee6e6e7u, 0x3ee8e8e9u, 0x3eeaeaebu, 0x3eececedu, 0x3eeeeeefu,
  0x3ef0f0f1u, 0x3ef2f2f3u, 0x3ef4f4f5u, 0x3ef6f6f7u, 0x3ef8f8f9u, 0x3efafafbu, 0x3efcfcfdu, 0x3efefeffu,
  0x3f008081u, 0x3f018182u, 0x3f028283u, 0x3f038384u, 0x3f048485u, 0x3f058586u, 0x3f068687u, 0x3f078788u,
  0x3f088889u, 0x3f09898au, 0x3f0a8a8bu, 0x3f0b8b8cu, 0x3f0c8c8du, 0x3f0d8d8eu, 0x3f0e8e8fu, 0x3f0f8f90u,
  0x3f109091u, 0x3f119192u, 0x3f129293u, 0x3f139394u, 0x3f149495u, 0x3f159596u, 0x3f169697u, 0x3f179798u,
  0x3f189899u, 0x3f19999au, 0x3f1a9a9bu, 0x3f1b9b9cu, 0x3f1c9c9du, 0x3f1d9d9eu, 0x3f1e9e9fu, 0x3f1f9fa0u,
  0x3f20a0a1u, 0x3f21a1a2u, 0x3f22a2a3u, 0x3f23a3a4u, 0x3f24a4a5u, 0x3f25a5a6u, 0x3f26a6a7u, 0x3f27a7a8u,
  0x3f28a8a9u, 0x3f29a9aau, 0x3f2aaaabu, 0x3f2babacu, 0x3f2cacadu, 0x3f2dadaeu, 0x3f2eaeafu, 0x3f2fafb0u,
  0x3f30b0b1u, 0x3f31b1b2u, 0x3f32b2b3u, 0x3f33b3b4u, 0x3f34b4b5u, 0x3f35b5b6u, 0x3f36b6b7u, 0x3f37b7b8u,
  0x3f38b8b9u, 0x3f39b9bau, 0x3f3ababbu, 0x3f3bbbbcu, 0x3f3cbcbdu, 0x3f3dbdbeu, 0x3f3ebebfu, 0x3f3fbfc0u,
  0x3f40c0c1u, 0x3f41c1c2u, 0x3f42c2c3u, 0x3f43c3c4u, 0x3f44c4c5u, 0x3f45c5c6u, 0x3f46c6c7u, 0x3f47c7c8u,
  0x3f48c8c9u, 0x3f49c9cau, 0x3f4acacbu, 0x3f4bcbccu, 0x3f4ccccdu, 0x3f4dcdceu, 0x3f4ececfu, 0x3f4fcfd0u,
  0x3f50d0d1u, 0x3f51d1d2u, 0x3f52d2d3u, 0x3f53d3d4u, 0x3f54d4d5u, 0x3f55d5d6u, 0x3f56d6d7u, 0x3f57d7d8u,
  0x3f58d8d9u, 0x3f59d9dau, 0x3f5adadbu, 0x3f5bdbdcu, 0x3f5cdcddu, 0x3f5ddddeu, 0x3f5ededfu, 0x3f5fdfe0u,
  0x3f60e0e1u, 0x3f61e1e2u, 0x3f62e2e3u, 0x3f63e3e4u, 0x3f64e4e5u, 0x3f65e5e6u, 0x3f66e6e7u, 0x3f67e7e8u,
  0x3f68e8e9u, 0x3f69e9eau, 0x3f6aeaebu, 0x3f6bebecu, 0x3f6cecedu, 0x3f6dedeeu, 0x3f6eeeefu, 0x3f6feff0u,
  0x3f70f0f1u, 0x3f71f1f2u, 0x3f72f2f3u, 0x3f73f3f4u, 0x3f74f4f5u, 0x3f75f5f6u, 0x3f76f6f7u, 0x3f77f7f8u,
  0x3f78f8f9u, 0x3f79f9fau, 0x3f7afafbu, 0x3f7bfbfcu, 0x3f7cfcfdu, 0x3f7dfdfeu, 0x3f7efeffu, 0x3f800000u
);

fn unorm8(v: u32) -> f32 { return bitcast<f32>(UNORM8[v & 0xFFu]); }

// Runs on 32-bit texels only: dst_f holds f32 gray values, sr the RGBA words
// (red in bits 0-7); alpha is ignored.
@compute @workgroup_size(8, 8)
fn rgba_to_gray_buf(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let i = id.y * P.w + id.x;
  let c = sr[i];
  let r = unorm8(c);
  let g = unorm8(c >> 8u);
  let b = unorm8(c >> 16u);
  dst_f[i] = Texel(0.299 * r + 0.587 * g + 0.114 * b);
}

// ---- Texel conversions (flat, 256 per workgroup) --------------------------

fn flat_index(id: vec3<u32>, groups: vec3<u32>) -> u32 {
  return id.x + id.y * groups.x * 256u;
}

// dst_f[off_dst + i] = alt_f[off_src + i] as a texel, for i < w.
@compute @workgroup_size(256)
fn f32_to_texel(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let i = flat_index(id, groups);
  if (i >= P.w) { return; }
  dst_f[P.off_dst + i] = Texel(alt_f[P.off_src + i]);
}

// alt_f[off_dst + i] = src_f[off_src + i] widened to f32, for i < w.
@compute @workgroup_size(256)
fn texel_to_f32(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let i = flat_index(id, groups);
  if (i >= P.w) { return; }
  alt_f[P.off_dst + i] = f32(src_f[P.off_src + i]);
}

// ---- CLAHE (32-bit texels only) ----------------------------------------------
// Uniform fields while CLAHE runs: w, h image size; src_w tile height and
// src_h tile width in padded pixels; n_query, n_db tile rows and columns;
// seed the number of bins B; n_trials rows and grid columns added above and
// left of the image (mirrored); tau the clip factor.

// Mirror about the edge pixel (which is not repeated).
fn reflect_index(i: i32, m: i32) -> i32 {
  if (m <= 1) { return 0; }
  var a = abs(i);
  if (a >= m) { a = 2 * m - 2 - a; }
  return clamp(a, 0, m - 1);
}

// clamp(v, 0, 1) with a NaN counting as 1, as in the host-side filters
// (tested on the bits, which no float optimisation can assume away).
fn unit(v: f32) -> f32 {
  if ((bitcast<u32>(v) & 0x7FFFFFFFu) > 0x7F800000u) { return 1.0; }
  return clamp(v, 0.0, 1.0);
}

@compute @workgroup_size(8, 8)
fn clahe_hist(@builtin(global_invocation_id) id: vec3<u32>) {
  let pw = P.w + P.grid;
  let ph = P.h + P.n_trials;
  if (id.x >= pw || id.y >= ph) { return; }
  let x = u32(reflect_index(i32(id.x) - i32(P.grid), i32(P.w)));
  let y = u32(reflect_index(i32(id.y) - i32(P.n_trials), i32(P.h)));
  let bins = P.seed;
  let v = unit(f32(src_f[y * P.w + x]));
  let bin = min(u32(clamp(v * f32(bins - 1u), 0.0, f32(bins - 1u))), bins - 1u);
  let tile = (id.y / P.src_w) * P.n_db + id.x / P.src_h;
  atomicAdd(&clahe_h[tile * bins + bin], 1u);
}

// One invocation per tile: the clipped histogram with the excess spread
// evenly (the remainder one count each over the first bins), as a
// cumulative mapping table.
@compute @workgroup_size(16)
fn clahe_cdf(@builtin(global_invocation_id) id: vec3<u32>) {
  let t = id.x;
  if (t >= P.n_query * P.n_db) { return; }
  let bins = P.seed;
  let nb = f32(bins);
  let voxels = f32(max(P.src_w * P.src_h, 1u));
  let limit = max(P.tau * voxels / nb, 1.0);
  let base = t * bins;
  var kept = 0.0;
  for (var i = 0u; i < bins; i++) {
    kept += min(f32(atomicLoad(&clahe_h[base + i])), limit);
  }
  let clipped = voxels - kept;
  let residual = trunc(clipped - nb * floor(clipped / nb));
  let share = (clipped - residual) / nb;
  var acc = 0.0;
  for (var i = 0u; i < bins; i++) {
    acc += min(f32(atomicLoad(&clahe_h[base + i])), limit) + share + select(0.0, 1.0, f32(i) < residual);
    clahe_c[base + i] = unit(acc / voxels);
  }
}

fn clahe_map(tile: u32, b0: u32, fb: f32) -> f32 {
  let base = tile * P.seed + b0;
  let c0 = clahe_c[base];
  return c0 + fb * (clahe_c[base + 1u] - c0);
}

@compute @workgroup_size(8, 8)
fn clahe_apply(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let g = P.n_db;
  let bins = P.seed;
  let v = unit(f32(src_f[id.y * P.w + id.x]));
  let gy = (f32(id.y) + 0.5) / f32(P.h) * f32(g - 1u);
  let gx = (f32(id.x) + 0.5) / f32(P.w) * f32(g - 1u);
  let y0f = floor(gy);
  let x0f = floor(gx);
  let y0 = u32(y0f);
  let x0 = u32(x0f);
  let y1 = min(y0 + 1u, g - 1u);
  let x1 = min(x0 + 1u, g - 1u);
  let fy = gy - y0f;
  let fx = gx - x0f;
  let bf = v * f32(bins - 1u);
  let b0f = clamp(floor(bf), 0.0, f32(bins - 2u));
  let b0 = u32(b0f);
  let fb = bf - b0f;
  let c00 = clahe_map(y0 * g + x0, b0, fb);
  let c01 = clahe_map(y0 * g + x1, b0, fb);
  let c10 = clahe_map(y1 * g + x0, b0, fb);
  let c11 = clahe_map(y1 * g + x1, b0, fb);
  let top = c00 + fx * (c01 - c00);
  let bottom = c10 + fx * (c11 - c10);
  dst_f[id.y * P.w + id.x] = Texel(top + fy * (bottom - top));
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
