// Rotation-scale sweep: the score of every shift of a batch of candidate
// poses at once, by FFT correlation of both images' weighted feature stacks
// on a coarse canvas of G x G cells (cell side `cell` fixed-image pixels,
// origin (ox, oy) in 1-based fixed-image pixels).
//
// interleave turns a side's plane-major 5-plane stack into 8 floats per
// pixel, so that one bilinear tap reads a neighbour's five values with two
// vector loads. pack_sweep box-filters the stack, warped by a candidate's
// pose, onto the cells of its window and writes its real correlation planes
// two per complex plane. Between the batched FFTs, cmul_sweep forms the
// cross-spectra of every (moving, fixed) plane pair of the correlation plan,
// two per complex output; combine_sweep turns the correlation planes of
// every lag into a score, and peaks_sweep keeps each candidate's best 3 x 3
// local maxima.
//
// The host appends the copula functions (E4 and lambda-max, copula.wgsl)
// and the per-lag scores and real planes that the score maps use
// (map_scores.wgsl).

struct U {
  nx: u32,      // plane width
  win_x: u32,   // window width packed into the plane, cells
  n_real: u32,  // real planes per side: 5 or 15
  n_cplx: u32,  // complex planes per side
  n_out: u32,   // complex correlation outputs
  src_w: u32,   // size of the stack read, pixels
  src_h: u32,
  min_n: u32,   // fixed part of the overlap floor, cells
  ox: f32,
  oy: f32,
  cell: f32,
  ridge: f32,
  exact: u32,   // score mode: 0 global SMI, 1 exact SMI, 2 E4, 3 lambda-max
  cand0: u32,   // sorted position of the batch's first candidate
  n_peak: u32,  // peaks kept per candidate
  n_corr: u32,  // correlation planes: 25 or 45
  ny: u32,      // plane height
  win_y: u32,
  fx0: u32,     // first canvas cell of the fixed window
  fy0: u32,
  grid: u32,    // canvas side G in cells
  p0: u32,
  p1: u32,
  p2: u32,
}

@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read> in_a: array<f32>;
@group(0) @binding(2) var<storage, read> in_b: array<f32>;
@group(0) @binding(3) var<storage, read> in_c: array<f32>;
@group(0) @binding(4) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(5) var<storage, read> il: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read_write> il_out: array<vec4<f32>>;

const NO_PAIR: u32 = 0xFFFFFFFFu;  // second pair of an output absent
const NO_LAG: u32 = 0xFFFFFFFFu;   // empty peak slot
const POSE_FLOATS: u32 = 12u;      // inverse pose (9), taps, window origin x, y

var<workgroup> pk_v: array<f32, 256>;
var<workgroup> pk_i: array<u32, 256>;

// The flat index of a one-dimensional kernel of 256 invocations per
// workgroup whose workgroups were split over x and y.
fn sweep_flat(gid: vec3<u32>, nwg: vec3<u32>) -> u32 {
  return gid.x + gid.y * nwg.x * 256u;
}

// ---- Interleaved stacks ----------------------------------------------------------

@compute @workgroup_size(256)
fn interleave(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = sweep_flat(gid, nwg);
  let n = u.src_w * u.src_h;
  if (i >= n) {
    return;
  }
  il_out[2u * i] = vec4<f32>(in_a[i], in_a[n + i], in_a[2u * n + i], in_a[3u * n + i]);
  il_out[2u * i + 1u] = vec4<f32>(in_a[4u * n + i], 0.0, 0.0, 0.0);
}

// ---- Packing ---------------------------------------------------------------------------

// Plane point (x, y) of batch candidate z: canvas cell (gx0 + x, gy0 + y)
// of the candidate's window, the mean of k x k taps spread over the cell,
// each mapped by the candidate's inverse pose into the stack and sampled
// bilinearly (nothing unless its 2 x 2 neighbourhood lies inside); every
// plane point is written, zeros outside the window and the canvas.
@compute @workgroup_size(8, 8)
fn pack_sweep(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= u.nx || gid.y >= u.ny) {
    return;
  }
  let r = POSE_FLOATS * (u.cand0 + gid.z);
  let gx0 = u32(in_c[r + 10u]);
  let gy0 = u32(in_c[r + 11u]);
  let cx = gx0 + gid.x;
  let cy = gy0 + gid.y;
  var lo = vec4<f32>(0.0);  // W, F1, F2, F3
  var hi = 0.0;             // F4
  if (gid.x < u.win_x && gid.y < u.win_y && cx < u.grid && cy < u.grid) {
    let k = max(u32(in_c[r + 9u]), 1u);
    let kf = f32(k);
    for (var ty = 0u; ty < k; ty = ty + 1u) {
      let py = u.oy + (f32(cy) + (f32(ty) + 0.5) / kf) * u.cell;
      for (var tx = 0u; tx < k; tx = tx + 1u) {
        let px = u.ox + (f32(cx) + (f32(tx) + 0.5) / kf) * u.cell;
        let qz = in_c[r + 6u] * px + in_c[r + 7u] * py + in_c[r + 8u];
        if (abs(qz) < 1e-8) {
          continue;
        }
        let sx = (in_c[r] * px + in_c[r + 1u] * py + in_c[r + 2u]) / qz - 1.0;
        let sy = (in_c[r + 3u] * px + in_c[r + 4u] * py + in_c[r + 5u]) / qz - 1.0;
        // i = floor(sx) >= 0 and i + 1 < src_w, likewise j; NaN fails.
        if (!(sx >= 0.0 && sy >= 0.0 && sx < f32(u.src_w - 1u) && sy < f32(u.src_h - 1u))) {
          continue;
        }
        let i = u32(sx);
        let j = u32(sy);
        let fu = sx - f32(i);
        let fv = sy - f32(j);
        let p = j * u.src_w + i;
        let q = p + u.src_w;
        let w00 = (1.0 - fu) * (1.0 - fv);
        let w10 = fu * (1.0 - fv);
        let w01 = (1.0 - fu) * fv;
        let w11 = fu * fv;
        lo = lo + w00 * il[2u * p] + w10 * il[2u * p + 2u] + w01 * il[2u * q] + w11 * il[2u * q + 2u];
        hi = hi + w00 * il[2u * p + 1u].x + w10 * il[2u * p + 3u].x + w01 * il[2u * q + 1u].x +
             w11 * il[2u * q + 3u].x;
      }
    }
    let inv = 1.0 / (kf * kf);
    lo = lo * inv;
    hi = hi * inv;
  }
  let f = vec4<f32>(lo.y, lo.z, lo.w, hi);
  let nm = u.nx * u.ny;
  let t = gid.y * u.nx + gid.x;
  for (var c = 0u; c < u.n_cplx; c = c + 1u) {
    var im = 0.0;
    if (2u * c + 1u < u.n_real) {
      im = real_plane(lo.x, f, 2u * c + 1u);
    }
    let o = 2u * ((gid.z * u.n_cplx + c) * nm + t);
    out_a[o] = real_plane(lo.x, f, 2u * c);
    out_a[o + 1u] = im;
  }
}

// ---- Cross-spectra ---------------------------------------------------------------------

// The spectra of real planes 2c and 2c + 1 at a bin (z) and its mirror bin
// (zm), from the complex plane c that holds both: (Z(f) + conj Z(-f)) / 2
// for the even plane, (Z(f) - conj Z(-f)) / 2i for the odd one.
fn sweep_even(z: vec2<f32>, zm: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(z.x + zm.x, z.y - zm.y) * 0.5;
}

fn sweep_odd(z: vec2<f32>, zm: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(z.y + zm.y, zm.x - z.x) * 0.5;
}

// a conj(b)
fn sweep_cross(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x + a.y * b.y, a.y * b.x - a.x * b.y);
}

// Every output o of batch candidate b (z = b): A1 conj(B1) + i A2 conj(B2)
// for the pairs of the plan's record o in in_c (ra1, rb1, o1, ra2, rb2, o2),
// the moving spectra of in_a (candidate b's planes) against the fixed ones
// of in_b, into plane b n_out + o of out_a. The invocation of the lower of
// a bin and its mirror bin computes both from the same loads; the other
// returns.
@compute @workgroup_size(256)
fn cmul_sweep(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = sweep_flat(gid, nwg);
  let nm = u.nx * u.ny;
  if (i >= nm) {
    return;
  }
  let y = row_of(i, u.nx);
  let x = i - y * u.nx;
  var im = 0u;
  if (y > 0u) {
    im = (u.ny - y) * u.nx;
  }
  if (x > 0u) {
    im = im + u.nx - x;
  }
  if (im < i) {
    return;
  }
  let b = gid.z;
  // Real spectra of both sides at the bin (index r) and its mirror (16 + r).
  var sa: array<vec2<f32>, 32>;
  var sb: array<vec2<f32>, 32>;
  for (var c = 0u; c < u.n_cplx; c = c + 1u) {
    let pa = 2u * ((b * u.n_cplx + c) * nm);
    let za = vec2<f32>(in_a[pa + 2u * i], in_a[pa + 2u * i + 1u]);
    let zam = vec2<f32>(in_a[pa + 2u * im], in_a[pa + 2u * im + 1u]);
    sa[2u * c] = sweep_even(za, zam);
    sa[2u * c + 1u] = sweep_odd(za, zam);
    sa[16u + 2u * c] = sweep_even(zam, za);
    sa[17u + 2u * c] = sweep_odd(zam, za);
    let pb = 2u * c * nm;
    let zb = vec2<f32>(in_b[pb + 2u * i], in_b[pb + 2u * i + 1u]);
    let zbm = vec2<f32>(in_b[pb + 2u * im], in_b[pb + 2u * im + 1u]);
    sb[2u * c] = sweep_even(zb, zbm);
    sb[2u * c + 1u] = sweep_odd(zb, zbm);
    sb[16u + 2u * c] = sweep_even(zbm, zb);
    sb[17u + 2u * c] = sweep_odd(zbm, zb);
  }
  for (var o = 0u; o < u.n_out; o = o + 1u) {
    let e = 6u * o;
    let ra = bitcast<u32>(in_c[e]);
    let rb = bitcast<u32>(in_c[e + 1u]);
    var p = sweep_cross(sa[ra], sb[rb]);
    var pm = sweep_cross(sa[16u + ra], sb[16u + rb]);
    if (bitcast<u32>(in_c[e + 5u]) != NO_PAIR) {
      let ra2 = bitcast<u32>(in_c[e + 3u]);
      let rb2 = bitcast<u32>(in_c[e + 4u]);
      let q = sweep_cross(sa[ra2], sb[rb2]);
      let qm = sweep_cross(sa[16u + ra2], sb[16u + rb2]);
      p = p + vec2<f32>(-q.y, q.x);
      pm = pm + vec2<f32>(-qm.y, qm.x);
    }
    let d = 2u * ((b * u.n_out + o) * nm);
    out_a[d + 2u * i] = p.x;
    out_a[d + 2u * i + 1u] = p.y;
    out_a[d + 2u * im] = pm.x;
    out_a[d + 2u * im + 1u] = pm.y;
  }
}

// ---- Scores ----------------------------------------------------------------------------

// Correlation plane k of batch candidate b at lag t, from the inverse
// transforms of its outputs in in_a.
fn sweep_plane(b: u32, k: u32, t: u32, nm: u32) -> f32 {
  return in_a[2u * ((b * u.n_out + k / 2u) * nm + t) + (k & 1u)];
}

// Every lag's score of batch candidate b (z): 0 below the overlap floor
// max(min_n, 0.08 x the overlap at the candidate's own zero lag), else n
// times the per-overlap score of the mode.
@compute @workgroup_size(256)
fn combine_sweep(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let t = sweep_flat(gid, nwg);
  let nm = u.nx * u.ny;
  if (t >= nm) {
    return;
  }
  let b = gid.z;
  let r = POSE_FLOATS * (u.cand0 + b);
  let zx = u32((i32(u.fx0) - i32(in_c[r + 10u])) % i32(u.nx) + i32(u.nx)) % u.nx;
  let zy = u32((i32(u.fy0) - i32(in_c[r + 11u])) % i32(u.ny) + i32(u.ny)) % u.ny;
  let n = sweep_plane(b, 0u, t, nm);
  let floor_n = max(f32(u.min_n), 0.08 * max(sweep_plane(b, 0u, zy * u.nx + zx, nm), 0.0));
  var score = 0.0;
  if (n >= floor_n) {
    var m: array<f32, 45>;
    m[0] = n;
    let inv_n = 1.0 / max(n, 1e-8);
    for (var k = 1u; k < 45u; k = k + 1u) {
      m[k] = 0.0;
      if (k < u.n_corr) {
        m[k] = sweep_plane(b, k, t, nm) * inv_n;
      }
    }
    if (u.n_corr == 45u && map_flat(&m)) {
      score = 0.0;
    } else if (u.exact >= 2u) {
      score = copula_value(n, m, u.exact, u.ridge);
    } else if (u.exact == 0u) {
      score = n * map_global(&m);
    } else {
      let phi = map_exact(&m, u.ridge);
      if (phi >= 0.0) {
        score = n * phi;
      }
    }
  }
  if (!is_finite(score)) {
    score = 0.0;
  }
  out_a[b * nm + t] = score;
}

// ---- Peaks -----------------------------------------------------------------------------

// (v, i) ranks before (w, j): larger, or equal with the lower index.
fn sweep_before(v: f32, i: u32, w: f32, j: u32) -> bool {
  return v > w || (v == w && i < j);
}

// Batch candidate b (workgroup b): each invocation keeps the best positive
// 3 x 3 local maximum (no neighbour of the periodic map strictly greater) of
// its lags l, l + 256, ...; the 256 pairs are sorted best first by a bitonic
// network and the first n_peak written to out_a at sorted position
// cand0 + b. An empty slot is (0, NO_LAG).
@compute @workgroup_size(256)
fn peaks_sweep(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let nx = u.nx;
  let ny = u.ny;
  let nm = nx * ny;
  let base = wid.x * nm;
  var bv = 0.0;
  var bi = NO_LAG;
  for (var t = l; t < nm; t = t + 256u) {
    let v = in_a[base + t];
    if (!(v > bv)) {
      continue;
    }
    let y = row_of(t, nx);
    let x = t - y * nx;
    var peak = true;
    for (var dy = 0u; dy < 3u; dy = dy + 1u) {
      let yy = (y + ny + dy - 1u) % ny;
      for (var dx = 0u; dx < 3u; dx = dx + 1u) {
        let xx = (x + nx + dx - 1u) % nx;
        if (in_a[base + yy * nx + xx] > v) {
          peak = false;
        }
      }
    }
    if (peak) {
      bv = v;
      bi = t;
    }
  }
  pk_v[l] = bv;
  pk_i[l] = bi;
  workgroupBarrier();
  for (var k = 2u; k <= 256u; k = k << 1u) {
    for (var j = k >> 1u; j > 0u; j = j >> 1u) {
      let p = l ^ j;
      if (p > l) {
        let descending = (l & k) == 0u;
        let first = sweep_before(pk_v[p], pk_i[p], pk_v[l], pk_i[l]);
        if (first == descending) {
          let tv = pk_v[l];
          let ti = pk_i[l];
          pk_v[l] = pk_v[p];
          pk_i[l] = pk_i[p];
          pk_v[p] = tv;
          pk_i[p] = ti;
        }
      }
      workgroupBarrier();
    }
  }
  if (l < u.n_peak) {
    let o = 2u * ((u.cand0 + wid.x) * u.n_peak + l);
    out_a[o] = pk_v[l];
    out_a[o + 1u] = bitcast<f32>(pk_i[l]);
  }
}
