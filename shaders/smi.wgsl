// Score module: the per-image score features (rank transform, powers of the
// rank, gradient magnitude, whitening, normal scores), their autocorrelation
// and weighted stacks, and the pair's correlation area.
//
// One bind layout serves every entry point; pipelines use automatic layouts,
// so each entry binds only the slots it reads or writes. One-dimensional
// kernels run 256 invocations per workgroup and rebuild their linear index
// from a two-dimensional workgroup split (see flat_index).

struct U {
  w: u32,
  h: u32,
  n: u32,
  cw: u32,
  ch: u32,
  plane: u32,
  plane_b: u32,
  min_n: u32,
  mean: f32,
  stdv: f32,
  scale: f32,
  ridge: f32,
  gx: u32,
  gy: u32,
  theme: u32,
  n_keys: u32,
}

@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read> in_a: array<f32>;
@group(0) @binding(2) var<storage, read> in_b: array<f32>;
@group(0) @binding(3) var<storage, read> in_c: array<f32>;
@group(0) @binding(4) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(5) var<storage, read_write> out_b: array<f32>;
@group(0) @binding(6) var<storage, read_write> hist: array<atomic<u32>>;
@group(0) @binding(7) var<storage, read_write> cdf: array<u32>;
@group(0) @binding(8) var<storage, read_write> pix4: array<vec4<f32>>;
@group(0) @binding(9) var<storage, read> in_d: array<f32>;
@group(0) @binding(10) var<storage, read> in_e: array<f32>;
@group(0) @binding(11) var<storage, read> in_f: array<f32>;
@group(0) @binding(12) var<storage, read> w_a: array<f32>;
@group(0) @binding(13) var<storage, read> w_b: array<f32>;
@group(0) @binding(14) var<storage, read_write> out_c: array<f32>;
@group(0) @binding(15) var<storage, read_write> out_d: array<f32>;

// Global reductions run 64 workgroups of 256 invocations; invocation l of
// workgroup g visits g * 256 + l and then every 16,384 further.
const RED_GROUPS: u32 = 64u;
const RED_STRIDE: u32 = 16384u;
const N_MOM: u32 = 21u;  // count, 4 sums, 16 ordered products
const N_LAGS: u32 = 289u;  // 17 x 17 autocorrelation lags

// Every kernel stays within 16 KiB of workgroup memory, so that it runs on
// any WebGPU device.
const MOM_LANES: u32 = 128u;  // invocations of a feat_moments workgroup

var<workgroup> red: array<f32, 256>;
var<workgroup> red_mom: array<f32, 2688>;  // N_MOM x MOM_LANES
var<workgroup> red_acf: array<f32, 1024>;  // 4 x 256
var<workgroup> red_acf_runs: array<f32, 64>;  // 4 x 16
var<workgroup> tile: array<f32, 100>;  // 10 x 10 rank tile of feats
var<workgroup> wg_hist: array<atomic<u32>, 256>;  // a workgroup's share of a histogram

fn flat_index(gid: vec3<u32>, nwg: vec3<u32>) -> u32 {
  return gid.x + gid.y * nwg.x * 256u;
}

// Sum of red[0..256) into red[0] by a fixed pairwise tree (each level adds
// the upper half onto the lower), walked by invocation 0 alone after one
// barrier: a barrier per level would cost more compile time on CPU drivers
// than the 255 additions cost at run time. Every invocation calls it; only
// invocation 0 may read red[0] after it.
fn tree_sum(l: u32) {
  workgroupBarrier();
  if (l == 0u) {
    for (var s = 128u; s > 0u; s = s >> 1u) {
      for (var i = 0u; i < s; i = i + 1u) {
        red[i] = red[i] + red[i + s];
      }
    }
  }
}

// ---- Mean and spread ----------------------------------------------------

@compute @workgroup_size(256)
fn reduce1(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let n = u.w * u.h;
  var acc = 0.0;
  for (var t = wid.x * 256u + l; t < n; t = t + RED_STRIDE) {
    acc = acc + in_a[t];
  }
  red[l] = acc;
  tree_sum(l);
  if (l == 0u) {
    out_a[wid.x] = red[0];
  }
}

@compute @workgroup_size(1)
fn finish_sum() {
  var s = 0.0;
  for (var g = 0u; g < RED_GROUPS; g = g + 1u) {
    s = s + in_a[g];
  }
  out_a[u.plane] = u.scale * s;
}

@compute @workgroup_size(256)
fn zscore_p(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= u.w * u.h) {
    return;
  }
  out_a[i] = (in_a[i] - in_b[u.plane]) / max(in_b[u.plane_b], 1e-8);
}

// The 21 moment sums of four plane-major planes, one row of 21 per workgroup.
// Each invocation hands all its sums to workgroup memory at once, so that no
// sum stays live across the one barrier (CPU drivers compile kernels that
// keep many values across barriers very slowly); then invocation m < 21 adds
// up the column of sum m.
@compute @workgroup_size(128)
fn feat_moments(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let n = u.w * u.h;
  var acc: array<f32, 21>;
  for (var t = wid.x * MOM_LANES + l; t < n; t = t + RED_GROUPS * MOM_LANES) {
    var x = array<f32, 4>(in_a[t], in_a[n + t], in_a[2u * n + t], in_a[3u * n + t]);
    acc[0] = acc[0] + 1.0;
    for (var i = 0u; i < 4u; i = i + 1u) {
      acc[1u + i] = acc[1u + i] + x[i];
      for (var j = 0u; j < 4u; j = j + 1u) {
        acc[5u + 4u * i + j] = acc[5u + 4u * i + j] + x[i] * x[j];
      }
    }
  }
  for (var m = 0u; m < N_MOM; m = m + 1u) {
    red_mom[m * MOM_LANES + l] = acc[m];
  }
  workgroupBarrier();
  if (l < N_MOM) {
    var s = 0.0;
    for (var k = 0u; k < MOM_LANES; k = k + 1u) {
      s = s + red_mom[l * MOM_LANES + k];
    }
    out_a[wid.x * N_MOM + l] = s;
  }
}

var<workgroup> mom_sums: array<f32, 21>;  // N_MOM

// The 21 moment sums from feat_moments' 64 rows into out_a, and what is
// made of them right after: with u.plane = 1 the spread of the first plane
// into out_b[u.plane_b], with u.plane = 2 the whitening of chol into out_b.
@compute @workgroup_size(32)
fn finish_moments(@builtin(local_invocation_index) m: u32) {
  if (m < N_MOM) {
    var s = 0.0;
    for (var g = 0u; g < RED_GROUPS; g = g + 1u) {
      s = s + in_a[g * N_MOM + m];
    }
    out_a[m] = s;
    mom_sums[m] = s;
  }
  workgroupBarrier();
  if (m != 0u) {
    return;
  }
  if (u.plane == 1u) {
    out_b[u.plane_b] = sqrt(max(mom_sums[5] / max(mom_sums[0], 1.0), 1e-12));
  } else if (u.plane == 2u) {
    chol();
  }
}

// ---- Robust fences of the intensities -------------------------------------
//
// The mean and spread that standardise an image are taken over its
// intensities winsorised at fences far outside its 1st to 99th percentile
// range, so that a few extreme pixels (hot pixels, saturated specks) cannot
// inflate the spread until every other pixel shares one rank bin. The two
// percentiles are found exactly by a radix select on order-preserving keys,
// a byte per level from the top: level 0 histograms every pixel's top byte,
// level L the next byte of the pixels whose top L bytes are the prefix
// chosen so far. prm slots 4 and 5 carry the two percentiles' key prefixes,
// 6 and 7 their ranks still to go within the prefix (u32 bits), 8 and 9 the
// fences.

const FENCE_TAIL: f32 = 0.01;  // the percentiles: this fraction in from each end
const FENCE_REACH: f32 = 3.0;  // the fences: this many percentile ranges beyond them
const F32_MAX: f32 = 0x1.fffffep+127f;  // the largest finite f32

// A key that orders as the value does: flip every bit of a negative value,
// only the sign bit of a positive one.
fn order_key(v: f32) -> u32 {
  let b = bitcast<u32>(v);
  if ((b & 0x80000000u) != 0u) {
    return ~b;
  }
  return b | 0x80000000u;
}

fn key_value(k: u32) -> f32 {
  if ((k & 0x80000000u) != 0u) {
    return bitcast<f32>(k & 0x7fffffffu);
  }
  return bitcast<f32>(~k);
}

// Level u.plane (0 to 3) of the select for percentile u.plane_b (0 low,
// 1 high; level 0 serves both): counts byte 3 - level of the key of every
// pixel whose higher bytes are the percentile's prefix in in_b (prm). The
// 64 workgroups stride over the image as reduce1 does and count into
// workgroup memory first: most pixels share a few top bytes, and one
// global counter per bin and workgroup spares the device's atomics.
@compute @workgroup_size(256)
fn fence_hist(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  atomicStore(&wg_hist[l], 0u);
  workgroupBarrier();
  let n = u.w * u.h;
  let low = 24u - 8u * u.plane;  // the bit where this level's byte starts
  for (var t = wid.x * 256u + l; t < n; t = t + RED_STRIDE) {
    let k = order_key(in_a[t]);
    if (u.plane == 0u || (k >> (low + 8u)) == bitcast<u32>(in_b[4u + u.plane_b])) {
      atomicAdd(&wg_hist[(k >> low) & 255u], 1u);
    }
  }
  workgroupBarrier();
  let c = atomicLoad(&wg_hist[l]);
  if (c != 0u) {
    atomicAdd(&hist[l], c);
  }
}

// The bin of the histogram that holds the element of the given rank
// (counting from 0 in key order), and the rank left within that bin.
fn hist_select(rank: u32) -> vec2<u32> {
  var below = 0u;
  for (var b = 0u; b < 255u; b = b + 1u) {
    let c = atomicLoad(&hist[b]);
    if (rank < below + c) {
      return vec2<u32>(b, rank - below);
    }
    below = below + c;
  }
  return vec2<u32>(255u, rank - below);
}

// Level 0 (u.plane 0): the top key bytes of both percentiles of the w x h
// pixels. Level L: the next byte of percentile u.plane_b. After the last
// byte of the high percentile, the fences: open (the whole f32 range) when
// the percentile range is empty or not finite.
@compute @workgroup_size(1)
fn fence_pick() {
  if (u.plane == 0u) {
    let last = max(u.w * u.h, 1u) - 1u;
    let lo = u32(f32(last) * FENCE_TAIL);
    var ranks = array<u32, 2>(lo, last - lo);
    for (var q = 0u; q < 2u; q = q + 1u) {
      let s = hist_select(ranks[q]);
      out_a[4u + q] = bitcast<f32>(s.x);
      out_a[6u + q] = bitcast<f32>(s.y);
    }
    return;
  }
  let q = u.plane_b;
  let s = hist_select(bitcast<u32>(out_a[6u + q]));
  out_a[4u + q] = bitcast<f32>((bitcast<u32>(out_a[4u + q]) << 8u) | s.x);
  out_a[6u + q] = bitcast<f32>(s.y);
  if (u.plane < 3u || q == 0u) {
    return;
  }
  let p_lo = key_value(bitcast<u32>(out_a[4u]));
  let p_hi = key_value(bitcast<u32>(out_a[5u]));
  let span = p_hi - p_lo;
  var f_lo = -F32_MAX;
  var f_hi = F32_MAX;
  if (span > 0.0 && span <= F32_MAX) {
    f_lo = max(p_lo - FENCE_REACH * span, -F32_MAX);
    f_hi = min(p_hi + FENCE_REACH * span, F32_MAX);
  }
  out_a[8u] = f_lo;
  out_a[9u] = f_hi;
}

// out_a[i] = in_a[i] clamped to the fences in in_b (prm slots 8 and 9).
@compute @workgroup_size(256)
fn winsorise(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= u.w * u.h) {
    return;
  }
  out_a[i] = clamp(in_a[i], in_b[8u], in_b[9u]);
}

// ---- Rank transform -----------------------------------------------------

// 256 bins of width 1/32 over [-4, 4); values beyond fall into the end bins.
fn rank_bin(z: f32) -> u32 {
  return u32(clamp((z + 4.0) * 32.0, 0.0, 255.0));
}

@compute @workgroup_size(256)
fn hist_bins(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= u.w * u.h) {
    return;
  }
  atomicAdd(&hist[rank_bin(in_a[i])], 1u);
}

@compute @workgroup_size(1)
fn cdf_scan() {
  if (u.w == 0u) {
    return;
  }
  var s = 0u;
  for (var i = 0u; i < 256u; i = i + 1u) {
    cdf[i] = s;
    s = s + atomicLoad(&hist[i]);
  }
  cdf[256] = s;
}

// Mid-rank in (-1, 1); pixels of one bin share its middle rank.
@compute @workgroup_size(256)
fn rank_eq(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= u.w * u.h) {
    return;
  }
  let b = rank_bin(in_a[i]);
  let below = f32(cdf[b]);
  let inside = f32(atomicLoad(&hist[b]));
  out_a[i] = ((below + 0.5 * inside) / max(f32(cdf[256]), 1.0)) * 2.0 - 1.0;
}

// ---- Features -------------------------------------------------------------

// Loads the 10 x 10 rank tile around this workgroup's 8 x 8 pixels, borders
// repeated. Every invocation of the workgroup calls it.
fn load_tile(wid: vec3<u32>, l: u32) {
  let x0 = i32(wid.x * 8u) - 1;
  let y0 = i32(wid.y * 8u) - 1;
  let wm = i32(u.w) - 1;
  let hm = i32(u.h) - 1;
  for (var k = l; k < 100u; k = k + 64u) {
    let x = clamp(x0 + i32(k % 10u), 0, wm);
    let y = clamp(y0 + i32(k / 10u), 0, hm);
    tile[k] = in_a[u32(y) * u.w + u32(x)];
  }
  workgroupBarrier();
}

fn tap(lx: u32, ly: u32) -> f32 {
  return tile[ly * 10u + lx];
}

// Sobel magnitude at tile position (lx + 1, ly + 1).
fn sobel(lx: u32, ly: u32) -> f32 {
  let gx = (tap(lx + 2u, ly) + 2.0 * tap(lx + 2u, ly + 1u) + tap(lx + 2u, ly + 2u))
         - (tap(lx, ly) + 2.0 * tap(lx, ly + 1u) + tap(lx, ly + 2u));
  let gy = (tap(lx, ly + 2u) + 2.0 * tap(lx + 1u, ly + 2u) + tap(lx + 2u, ly + 2u))
         - (tap(lx, ly) + 2.0 * tap(lx + 1u, ly) + tap(lx + 2u, ly));
  return sqrt(gx * gx + gy * gy);
}

// Writes one pixel's four feature planes, the four side by side for the
// autocorrelation (whiten rewrites them with its own), and the pixel's edge
// weight.
fn put_feats(x: u32, y: u32, f: vec4<f32>, g: f32) {
  let n = u.w * u.h;
  let i = y * u.w + x;
  out_a[i] = f.x;
  out_a[n + i] = f.y;
  out_a[2u * n + i] = f.z;
  out_a[3u * n + i] = f.w;
  pix4[i] = f;
  out_b[i] = g;
}

@compute @workgroup_size(8, 8)
fn feats(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
         @builtin(local_invocation_index) l: u32) {
  load_tile(wid, l);
  let x = wid.x * 8u + lid.x;
  let y = wid.y * 8u + lid.y;
  if (x >= u.w || y >= u.h) {
    return;
  }
  let r = tap(lid.x + 1u, lid.y + 1u);
  let g = sobel(lid.x, lid.y);
  put_feats(x, y, vec4<f32>(r, r * r, r * r * r, g), g);
}

// Inverse standard normal distribution function (Acklam's approximation).
fn probit(p_in: f32) -> f32 {
  let p = clamp(p_in, 1e-6, 1.0 - 1e-6);
  let a = array<f32, 6>(-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                        1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00);
  let b = array<f32, 5>(-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                        6.680131188771972e+01, -1.328068155288572e+01);
  let c = array<f32, 6>(-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                        -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00);
  let d = array<f32, 4>(7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                        3.754408661907416e+00);
  let p_low = 0.02425;
  if (p < p_low || p > 1.0 - p_low) {
    let q = sqrt(-2.0 * log(select(p, 1.0 - p, p > 1.0 - p_low)));
    let x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    return select(x, -x, p > 1.0 - p_low);
  }
  let q = p - 0.5;
  let r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

@compute @workgroup_size(8, 8)
fn feats_normal(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
                @builtin(local_invocation_index) l: u32) {
  load_tile(wid, l);
  let x = wid.x * 8u + lid.x;
  let y = wid.y * 8u + lid.y;
  if (x >= u.w || y >= u.h) {
    return;
  }
  let z = probit((tap(lid.x + 1u, lid.y + 1u) + 1.0) * 0.5);
  let z2 = z * z;
  put_feats(x, y, vec4<f32>(z, z2, z2 * z, z2 * z2), sobel(lid.x, lid.y));
}

// ---- Whitening ------------------------------------------------------------

// From the 21 moment sums in mom_sums: X = L^-1 (row-major) of the ridged
// covariance G = L L^T, followed by the four means, into out_b.
fn chol() {
  let n = max(mom_sums[0], 1.0);
  var mu: array<f32, 4>;
  for (var i = 0u; i < 4u; i = i + 1u) {
    mu[i] = mom_sums[1u + i] / n;
  }
  var g: array<f32, 16>;
  for (var i = 0u; i < 4u; i = i + 1u) {
    for (var j = 0u; j < 4u; j = j + 1u) {
      g[4u * i + j] = mom_sums[5u + 4u * i + j] / n - mu[i] * mu[j];
    }
  }
  let tr = g[0] + g[5] + g[10] + g[15];
  let lift = u.ridge * max(tr / 4.0, 1e-12);
  for (var i = 0u; i < 4u; i = i + 1u) {
    g[5u * i] = g[5u * i] + lift;
  }
  var lo: array<f32, 16>;
  for (var i = 0u; i < 16u; i = i + 1u) {
    lo[i] = 0.0;
  }
  for (var j = 0u; j < 4u; j = j + 1u) {
    var s = g[5u * j];
    for (var k = 0u; k < j; k = k + 1u) {
      s = s - lo[4u * j + k] * lo[4u * j + k];
    }
    let d = sqrt(max(s, 1e-12));
    lo[5u * j] = d;
    for (var i = j + 1u; i < 4u; i = i + 1u) {
      var t = g[4u * i + j];
      for (var k = 0u; k < j; k = k + 1u) {
        t = t - lo[4u * i + k] * lo[4u * j + k];
      }
      lo[4u * i + j] = t / d;
    }
  }
  // Forward substitution, one column of the inverse at a time.
  var x: array<f32, 16>;
  for (var i = 0u; i < 16u; i = i + 1u) {
    x[i] = 0.0;
  }
  for (var c = 0u; c < 4u; c = c + 1u) {
    x[5u * c] = 1.0 / lo[5u * c];
    for (var i = c + 1u; i < 4u; i = i + 1u) {
      var s = 0.0;
      for (var k = c; k < i; k = k + 1u) {
        s = s + lo[4u * i + k] * x[4u * k + c];
      }
      x[4u * i + c] = -s / lo[5u * i];
    }
  }
  for (var i = 0u; i < 16u; i = i + 1u) {
    out_b[i] = x[i];
  }
  for (var i = 0u; i < 4u; i = i + 1u) {
    out_b[16u + i] = mu[i];
  }
}

@compute @workgroup_size(256)
fn whiten(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  let n = u.w * u.h;
  if (i >= n) {
    return;
  }
  var d: array<f32, 4>;
  for (var p = 0u; p < 4u; p = p + 1u) {
    d[p] = out_a[p * n + i] - in_b[16u + p];
  }
  var f: vec4<f32>;
  for (var p = 0u; p < 4u; p = p + 1u) {
    f[p] = in_b[4u * p] * d[0] + in_b[4u * p + 1u] * d[1] + in_b[4u * p + 2u] * d[2] + in_b[4u * p + 3u] * d[3];
    out_a[p * n + i] = f[p];
  }
  pix4[i] = f;
}

// ---- Autocorrelation --------------------------------------------------------

// Workgroup k: lag dx = k mod 17 - 8, dy = k / 17 - 8; the mean over every
// pixel whose partner lies inside of f_i(x, y) * f_i(x + dx, y + dy), with
// each pixel's four features read side by side from pix4 in one load: on
// CPU drivers every storage load of a lane is its own bounds-checked access.
@compute @workgroup_size(256)
fn feat_acf(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let k = wid.x;
  let dx = i32(k % 17u) - 8;
  let dy = i32(k / 17u) - 8;
  let w = i32(u.w);
  let h = i32(u.h);
  let x0 = max(0, -dx);
  let x1 = min(w, w - dx);
  let y0 = max(0, -dy);
  let y1 = min(h, h - dy);
  let rw = u32(max(x1 - x0, 0));
  let rh = u32(max(y1 - y0, 0));
  let m = rw * rh;
  var acc = vec4<f32>(0.0);
  // The overlap is walked row by row with the invocations side by side
  // along x, so neighbouring invocations read neighbouring pixels and no
  // index needs a division; together they visit its m pixels once each.
  if (m > 0u) {
    for (var y = y0; y < y1; y = y + 1) {
      let row = u32(y * w);
      let row_q = u32((y + dy) * w + dx);
      for (var x = u32(x0) + l; x < u32(x1); x = x + 256u) {
        acc = acc + pix4[row + x] * pix4[row_q + x];
      }
    }
  }
  // The four sums in two short steps, with nothing but m live across the
  // barriers: 64 invocations add runs of 16, then 4 add the 16 run sums.
  for (var p = 0u; p < 4u; p = p + 1u) {
    red_acf[p * 256u + l] = acc[p];
  }
  workgroupBarrier();
  if (l < 64u) {
    var s = 0.0;
    for (var i = 0u; i < 16u; i = i + 1u) {
      s = s + red_acf[l * 16u + i];
    }
    red_acf_runs[l] = s;
  }
  workgroupBarrier();
  if (l < 4u) {
    var s = 0.0;
    for (var i = 0u; i < 16u; i = i + 1u) {
      s = s + red_acf_runs[l * 16u + i];
    }
    out_a[k * 4u + l] = s / max(f32(m), 1.0);
  }
}

// Each plane divided by its zero lag (lag 144).
@compute @workgroup_size(256)
fn acf_norm(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = gid.x;
  if (k >= N_LAGS * 4u) {
    return;
  }
  out_a[k] = in_a[k] / max(in_a[576u + k % 4u], 1e-12);
}

// ---- Weights and stacks -------------------------------------------------------

@compute @workgroup_size(256)
fn weight(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= u.w * u.h) {
    return;
  }
  out_a[i] = in_a[i] / max(u.scale, 1e-8);
}

// [w, w * f0, w * f1, w * f2, w * f3], plane-major; the weights w from
// in_b, or all u.scale with u.plane = 1.
@compute @workgroup_size(256)
fn stack_planes(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  let n = u.w * u.h;
  if (i >= n) {
    return;
  }
  var wt = u.scale;
  if (u.plane != 1u) {
    wt = in_b[i];
  }
  out_a[i] = wt;
  for (var p = 0u; p < 4u; p = p + 1u) {
    out_a[(p + 1u) * n + i] = wt * in_a[p * n + i];
  }
}

// The pair's feature correlation area in pixels^2 (Bartlett):
// max(1, (1/16) * sum over lags of (sum_i rho_a,i) * (sum_j rho_b,j)).
@compute @workgroup_size(256)
fn corr_area(@builtin(local_invocation_index) l: u32) {
  var acc = 0.0;
  for (var k = l; k < N_LAGS; k = k + 256u) {
    let sa = in_a[4u * k] + in_a[4u * k + 1u] + in_a[4u * k + 2u] + in_a[4u * k + 3u];
    let sb = in_b[4u * k] + in_b[4u * k + 1u] + in_b[4u * k + 2u] + in_b[4u * k + 3u];
    acc = acc + sa * sb;
  }
  red[l] = acc;
  tree_sum(l);
  if (l == 0u) {
    out_a[u.plane] = max(1.0, red[0] / 16.0);
  }
}
