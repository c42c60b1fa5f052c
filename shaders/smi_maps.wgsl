// ---- Correlation score maps ----------------------------------------------------
//
// The score of every shift (or every rotation and scale on a log-polar grid)
// at once. Both images' weighted stacks [w, w*f0..w*f3] are brought onto a
// common canvas, resampled onto the map grid and expanded into up to 15 real
// planes (the stack and the ten products s(1+i)*s(1+j)/s0), two real planes
// to one complex FFT plane. The 45 moment sums of every lag are cyclic
// cross-correlations of one (moving, fixed) real-plane pair each, two to one
// inverse FFT; combine_p turns each cell's sums into a score and the argmax
// pair finds the peak.
//
// This text follows the feature kernels of the score module and shares their
// uniform block, bindings and helpers.

const NO_PAIR: u32 = 0xFFFFFFFFu;  // second moment plane of an output absent
const ARG_NONE: u32 = 0xFFFFFFFFu;  // no peak
const ARG_START: f32 = -3.4e38;

var<workgroup> arg_v: array<f32, 256>;
var<workgroup> arg_i: array<u32, 256>;

// Bilinear sample of plane p of a w x h stack in in_a at the 0-based point
// (sx, sy), taps clamped to the stack.
fn stack_bilinear(p: u32, w: u32, h: u32, sx: f32, sy: f32) -> f32 {
  let fx0 = floor(sx);
  let fy0 = floor(sy);
  let ax = sx - fx0;
  let ay = sy - fy0;
  let x0 = u32(clamp(i32(fx0), 0, i32(w) - 1));
  let x1 = u32(clamp(i32(fx0) + 1, 0, i32(w) - 1));
  let y0 = u32(clamp(i32(fy0), 0, i32(h) - 1));
  let y1 = u32(clamp(i32(fy0) + 1, 0, i32(h) - 1));
  let base = p * w * h;
  let top = in_a[base + y0 * w + x0] * (1.0 - ax) + in_a[base + y0 * w + x1] * ax;
  let bot = in_a[base + y1 * w + x0] * (1.0 - ax) + in_a[base + y1 * w + x1] * ax;
  return top * (1.0 - ay) + bot * ay;
}

// ---- Canvas stacks ------------------------------------------------------------

// The moving stack (cw x ch in in_a) under the canvas pose Hc (in_c[0..9])
// onto the w x h canvas: canvas pixel (x, y) samples the moving image at
// Hc^-1 (x + 1, y + 1, 1), the inverse by the adjugate; 0 outside.
@compute @workgroup_size(8, 8)
fn warp_stack(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= u.w || gid.y >= u.h) {
    return;
  }
  let nc = u.w * u.h;
  let t = gid.y * u.w + gid.x;
  let a = in_c[0];
  let b = in_c[1];
  let c = in_c[2];
  let d = in_c[3];
  let e = in_c[4];
  let f = in_c[5];
  let g = in_c[6];
  let h = in_c[7];
  let k = in_c[8];
  let det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
  var v = array<f32, 5>(0.0, 0.0, 0.0, 0.0, 0.0);
  if (abs(det) >= 1e-12) {
    let px = f32(gid.x) + 1.0;
    let py = f32(gid.y) + 1.0;
    let qx = ((e * k - f * h) * px + (c * h - b * k) * py + (b * f - c * e)) / det;
    let qy = ((f * g - d * k) * px + (a * k - c * g) * py + (c * d - a * f)) / det;
    let qz = ((d * h - e * g) * px + (b * g - a * h) * py + (a * e - b * d)) / det;
    if (abs(qz) >= 1e-8) {
      let sx = qx / qz - 1.0;
      let sy = qy / qz - 1.0;
      if (sx >= 0.0 && sy >= 0.0 && sx <= f32(u.cw - 1u) && sy <= f32(u.ch - 1u)) {
        for (var p = 0u; p < 5u; p = p + 1u) {
          v[p] = stack_bilinear(p, u.cw, u.ch, sx, sy);
        }
      }
    }
  }
  for (var p = 0u; p < 5u; p = p + 1u) {
    out_a[p * nc + t] = v[p];
  }
}

// The fixed stack (cw x ch in in_a) pasted into the w x h canvas: canvas
// pixel (x, y) is fixed pixel (x - gx, y - gy), gx and gy signed; 0 outside.
@compute @workgroup_size(8, 8)
fn paste_stack(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= u.w || gid.y >= u.h) {
    return;
  }
  let nc = u.w * u.h;
  let t = gid.y * u.w + gid.x;
  let fx = i32(gid.x) - bitcast<i32>(u.gx);
  let fy = i32(gid.y) - bitcast<i32>(u.gy);
  let inside = fx >= 0 && fy >= 0 && fx < i32(u.cw) && fy < i32(u.ch);
  let nf = u.cw * u.ch;
  let s = u32(fy) * u.cw + u32(fx);
  for (var p = 0u; p < 5u; p = p + 1u) {
    var v = 0.0;
    if (inside) {
      v = in_a[p * nf + s];
    }
    out_a[p * nc + t] = v;
  }
}

// ---- Packing and spectra --------------------------------------------------------

// The w x h stack in in_a onto the cw x ch cells that fill the top left of
// the n x gy grid, into out_b (5 planes of cw x ch): each cell the mean of
// kx x ky bilinear samples spread over its footprint, so that a source wider
// than the grid is box-filtered.
@compute @workgroup_size(8, 8)
fn pack_resample(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= u.cw || gid.y >= u.ch) {
    return;
  }
  let fx = f32(u.w) / f32(u.cw);
  let fy = f32(u.h) / f32(u.ch);
  let kx = u32(clamp(ceil(fx - 1e-4), 1.0, 8.0));
  let ky = u32(clamp(ceil(fy - 1e-4), 1.0, 8.0));
  var acc = array<f32, 5>(0.0, 0.0, 0.0, 0.0, 0.0);
  for (var j = 0u; j < ky; j = j + 1u) {
    let py = (f32(gid.y) + (f32(j) + 0.5) / f32(ky)) * fy;
    for (var i = 0u; i < kx; i = i + 1u) {
      let px = (f32(gid.x) + (f32(i) + 0.5) / f32(kx)) * fx;
      for (var p = 0u; p < 5u; p = p + 1u) {
        acc[p] = acc[p] + stack_bilinear(p, u.w, u.h, px - 0.5, py - 0.5);
      }
    }
  }
  // Plane-major over the cw x ch cells only.
  let nm = u.cw * u.ch;
  let t = gid.y * u.cw + gid.x;
  let inv = 1.0 / f32(kx * ky);
  for (var p = 0u; p < 5u; p = p + 1u) {
    out_b[p * nm + t] = acc[p] * inv;
  }
}

// Complex plane z of out_a (n x gy, interleaved) from the resampled stack in
// in_c (5 planes of cw x ch): real plane 2z + i * real plane 2z + 1 (n_keys
// real planes); cells outside cw x ch are 0. With theme 1 (log-polar) both
// parts are scaled by the radius exp(mean + (y + 0.5) / ch * stdv) of the
// cell's row.
@compute @workgroup_size(8, 8)
fn pack_pair(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  if (gid.x >= u.n || gid.y >= u.gy) {
    return;
  }
  let z = wid.z;
  let nm = u.n * u.gy;
  let t = gid.y * u.n + gid.x;
  var re = 0.0;
  var im = 0.0;
  if (gid.x < u.cw && gid.y < u.ch) {
    let nc = u.cw * u.ch;
    let c = gid.y * u.cw + gid.x;
    let s0 = in_c[c];
    let f = vec4<f32>(in_c[nc + c], in_c[2u * nc + c], in_c[3u * nc + c], in_c[4u * nc + c]);
    re = real_plane(s0, f, 2u * z);
    if (2u * z + 1u < u.n_keys) {
      im = real_plane(s0, f, 2u * z + 1u);
    }
    if (u.theme == 1u) {
      let rho = exp(u.mean + (f32(gid.y) + 0.5) / f32(u.ch) * u.stdv);
      re = re * rho;
      im = im * rho;
    }
  }
  let o = 2u * (z * nm + t);
  out_a[o] = re;
  out_a[o + 1u] = im;
}

// ---- Correlation ------------------------------------------------------------------

fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

fn conj2(a: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x, -a.y);
}

// The spectrum of one real plane at bin i from the packed complex plane that
// holds it (Z at i, Zm at the mirror bin): (Z + conj Zm) / 2 for the even
// plane, (Z - conj Zm) / 2i for the odd one.
fn unpack_real(z: vec2<f32>, zm: vec2<f32>, odd: bool) -> vec2<f32> {
  if (odd) {
    return vec2<f32>(z.y + zm.y, zm.x - z.x) * 0.5;
  }
  return vec2<f32>(z.x + zm.x, z.y - zm.y) * 0.5;
}

// The spectra of one real plane at a bin and at its mirror bin, both from
// the two values of the packed plane that holds it.
struct SpectrumPair {
  at: vec2<f32>,
  mirror: vec2<f32>,
}

fn spectrum_pair(z: vec2<f32>, zm: vec2<f32>, odd: bool) -> SpectrumPair {
  return SpectrumPair(unpack_real(z, zm, odd), unpack_real(zm, z, odd));
}

fn spectrum_a(r: u32, i: u32, im: u32, nm: u32) -> SpectrumPair {
  let c = (r / 2u) * nm;
  let z = vec2<f32>(in_a[2u * (c + i)], in_a[2u * (c + i) + 1u]);
  let zm = vec2<f32>(in_a[2u * (c + im)], in_a[2u * (c + im) + 1u]);
  return spectrum_pair(z, zm, (r & 1u) == 1u);
}

fn spectrum_b(r: u32, i: u32, im: u32, nm: u32) -> SpectrumPair {
  let c = (r / 2u) * nm;
  let z = vec2<f32>(in_b[2u * (c + i)], in_b[2u * (c + i) + 1u]);
  let zm = vec2<f32>(in_b[2u * (c + im)], in_b[2u * (c + im) + 1u]);
  return spectrum_pair(z, zm, (r & 1u) == 1u);
}

// Output o = plane + z of the pair list in in_c: A_ra1 conj(B_rb1) +
// i A_ra2 conj(B_rb2) into complex plane z of out_a, so that the inverse
// transform holds the first correlation in its real part and the second in
// its imaginary part. The invocation of the lower of a bin and its mirror
// bin computes both from the same loads; the other returns.
@compute @workgroup_size(256)
fn cmul_pair(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
             @builtin(workgroup_id) wid: vec3<u32>) {
  let i = flat_index(gid, nwg);
  let nm = u.n * u.gy;
  if (i >= nm) {
    return;
  }
  let y = row_of(i, u.n);
  let x = i - y * u.n;
  var im = 0u;
  if (y > 0u) {
    im = (u.gy - y) * u.n;
  }
  if (x > 0u) {
    im = im + u.n - x;
  }
  if (im < i) {
    return;
  }
  let z = wid.z;
  let e = 6u * (u.plane + z);
  let a1 = spectrum_a(bitcast<u32>(in_c[e]), i, im, nm);
  let b1 = spectrum_b(bitcast<u32>(in_c[e + 1u]), i, im, nm);
  var p = cmul(a1.at, conj2(b1.at));
  var pm = cmul(a1.mirror, conj2(b1.mirror));
  if (bitcast<u32>(in_c[e + 5u]) != NO_PAIR) {
    let a2 = spectrum_a(bitcast<u32>(in_c[e + 3u]), i, im, nm);
    let b2 = spectrum_b(bitcast<u32>(in_c[e + 4u]), i, im, nm);
    let q = cmul(a2.at, conj2(b2.at));
    let qm = cmul(a2.mirror, conj2(b2.mirror));
    p = p + vec2<f32>(-q.y, q.x);
    pm = pm + vec2<f32>(-qm.y, qm.x);
  }
  let o = 2u * (z * nm + i);
  out_a[o] = p.x;
  out_a[o + 1u] = p.y;
  let om = 2u * (z * nm + im);
  out_a[om] = pm.x;
  out_a[om + 1u] = pm.y;
}

// The correlations of complex plane z of in_a into their moment planes of
// out_a. Log-polar maps (scale above 1.5) weight row lag k by
// exp(k * mean) * mean * stdv (mean = dlam, stdv = dth).
@compute @workgroup_size(256)
fn extract_pair(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
                @builtin(workgroup_id) wid: vec3<u32>) {
  let i = flat_index(gid, nwg);
  let nm = u.n * u.gy;
  if (i >= nm) {
    return;
  }
  let z = wid.z;
  let e = 6u * (u.plane + z);
  var s = 1.0;
  if (u.scale > 1.5) {
    let y = i / u.n;
    var k = i32(y);
    if (y > u.gy / 2u) {
      k = k - i32(u.gy);
    }
    s = exp(f32(k) * u.mean) * u.mean * u.stdv;
  }
  let src = 2u * (z * nm + i);
  out_a[bitcast<u32>(in_c[e + 2u]) * nm + i] = in_a[src] * s;
  let o2 = bitcast<u32>(in_c[e + 5u]);
  if (o2 != NO_PAIR) {
    out_a[o2 * nm + i] = in_a[src + 1u] * s;
  }
}

// ---- Per-cell scores ----------------------------------------------------------------

// max(z, 0) of the Wilson-Hilferty normal score of Pillai's F for
// V = sum of squared canonical correlations, four features per side.
fn map_calibrated(v_in: f32, neff: f32) -> f32 {
  let v = min(v_in, 4.0 - 1e-4);
  let f = ((neff - 5.0) * 0.25) * v / (4.0 - v);
  let a = 2.0 / (9.0 * 16.0);
  let b = 2.0 / (9.0 * 4.0 * (neff - 5.0));
  let c = pow(max(f, 0.0), 1.0 / 3.0);
  let z = ((1.0 - b) * c - (1.0 - a)) / sqrt(b * c * c + a);
  if (is_nan(z)) {
    return 0.0;
  }
  return max(z, 0.0);
}

// A cell's count, effective count and moments per count (all 45 for the
// exact and lambda-max families, else the first 25 and zeros); ok is false
// where the cell scores 0 before any family's formula (too few pixels).
struct CellMoments {
  ok: bool,
  n: f32,
  neff: f32,
  m: array<f32, 45>,
}

fn cell_moments(t: u32, nm: u32, mode: u32, calib: bool) -> CellMoments {
  var c: CellMoments;
  let n = in_a[t];
  let area = max(1.0, in_c[0] * u.scale);
  c.n = n;
  c.neff = n / area;
  var floor_n = f32(u.min_n);
  if (!calib) {
    floor_n = max(floor_n, 0.08 * max(in_a[0], 0.0));
  }
  c.ok = n >= floor_n && (!calib || c.neff > 10.0);
  if (!c.ok) {
    return c;
  }
  c.m[0] = n;
  let inv_n = 1.0 / max(n, 1e-8);
  for (var k = 1u; k < 25u; k = k + 1u) {
    c.m[k] = in_a[k * nm + t] * inv_n;
  }
  for (var k = 25u; k < 45u; k = k + 1u) {
    c.m[k] = 0.0;
  }
  if (mode == 1u || mode == 3u) {
    for (var k = 25u; k < 45u; k = k + 1u) {
      c.m[k] = in_a[k * nm + t] * inv_n;
    }
  }
  return c;
}

// Every cell's score from the moment planes in in_a (n x gy cells each):
// gx the mode (0 global SMI, 1 exact SMI), theme 1 the calibrated exact
// score, min_n the least count, scale the cells per pixel^2 that turn the
// pair's correlation area (in_c[0], pixels^2) into cells. The copula
// families (E4, lambda-max) have combine_p_copula, so that this pipeline
// holds none of the copula code.
@compute @workgroup_size(256)
fn combine_p(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let t = flat_index(gid, nwg);
  let nm = u.n * u.gy;
  if (t >= nm) {
    return;
  }
  let calib = u.theme == 1u;
  let c = cell_moments(t, nm, u.gx, calib);
  var score = 0.0;
  if (c.ok) {
    var m = c.m;
    if (u.gx == 1u && map_flat(&m)) {
      score = 0.0;
    } else if (u.gx == 0u) {
      score = c.n * map_global(&m);
    } else {
      let phi = map_exact(&m, u.ridge);
      if (phi >= 0.0) {
        if (calib) {
          score = map_calibrated(phi, c.neff);
        } else {
          score = c.n * phi;
        }
      }
      if (!is_finite(score)) {
        score = 0.0;
      }
    }
  }
  out_a[t] = score;
}

// combine_p for the copula families: gx 2 (E4) or 3 (lambda-max).
@compute @workgroup_size(256)
fn combine_p_copula(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let t = flat_index(gid, nwg);
  let nm = u.n * u.gy;
  if (t >= nm) {
    return;
  }
  let c = cell_moments(t, nm, u.gx, u.theme == 1u);
  var score = 0.0;
  if (c.ok) {
    var m = c.m;
    if (u.gx == 3u && map_flat(&m)) {
      score = 0.0;
    } else {
      score = copula_value(c.n, m, u.gx, u.ridge);
    }
  }
  out_a[t] = score;
}

// ---- Peak --------------------------------------------------------------------------

// (v, i) beats (bv, bi) when larger, or equal with a lower index; NaN never.
fn arg_better(v: f32, i: u32, bv: f32, bi: u32) -> bool {
  if (is_nan(v)) {
    return false;
  }
  return v > bv || (v == bv && i < bi);
}

// Workgroup g of 64: the best (value, index) of the n x gy map in in_a over
// g * 256 + l, then every 16,384 further, into out_a[2g], out_a[2g + 1].
@compute @workgroup_size(256)
fn argmax_part(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let total = u.n * u.gy;
  var bv = ARG_START;
  var bi = ARG_NONE;
  for (var t = wid.x * 256u + l; t < total; t = t + RED_STRIDE) {
    let v = in_a[t];
    if (arg_better(v, t, bv, bi)) {
      bv = v;
      bi = t;
    }
  }
  arg_v[l] = bv;
  arg_i[l] = bi;
  // The best of the 256 in two short steps (16 runs of 16, then the 16 run
  // bests) rather than an eight-level tree, since every barrier costs
  // compile time on CPU drivers; the best (highest value, lowest index
  // among equals) does not depend on the order of the comparisons.
  workgroupBarrier();
  if (l < 16u) {
    var rv = ARG_START;
    var ri = ARG_NONE;
    for (var k = 16u * l; k < 16u * l + 16u; k = k + 1u) {
      if (arg_i[k] != ARG_NONE && arg_better(arg_v[k], arg_i[k], rv, ri)) {
        rv = arg_v[k];
        ri = arg_i[k];
      }
    }
    arg_v[16u * l] = rv;
    arg_i[16u * l] = ri;
  }
  workgroupBarrier();
  if (l == 0u) {
    var rv = ARG_START;
    var ri = ARG_NONE;
    for (var k = 0u; k < 256u; k = k + 16u) {
      if (arg_i[k] != ARG_NONE && arg_better(arg_v[k], arg_i[k], rv, ri)) {
        rv = arg_v[k];
        ri = arg_i[k];
      }
    }
    out_a[2u * wid.x] = rv;
    out_a[2u * wid.x + 1u] = bitcast<f32>(ri);
  }
}

// Merges the 64 partial peaks of in_a in order into out_b: (peak value,
// peak index bits, the map in_b at index 0).
@compute @workgroup_size(1)
fn argmax_finish() {
  var bv = ARG_START;
  var bi = ARG_NONE;
  for (var g = 0u; g < RED_GROUPS; g = g + 1u) {
    let i = bitcast<u32>(in_a[2u * g + 1u]);
    if (i != ARG_NONE && arg_better(in_a[2u * g], i, bv, bi)) {
      bv = in_a[2u * g];
      bi = i;
    }
  }
  out_b[0] = bv;
  out_b[1] = bitcast<f32>(bi);
  out_b[2] = in_b[0];
}

// ---- Roto-scale maps -------------------------------------------------------------

// The w x h canvas stack in in_a on the log-polar grid about (scale, ridge):
// column x < n the angle (x + 0.5) / n * 2 pi, row y < cw the radius
// exp(mean + (y + 0.5) / cw * stdv); bilinear, 0 unless all four taps lie
// inside the canvas.
@compute @workgroup_size(8, 8)
fn spatial_logpolar(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= u.n || gid.y >= u.cw) {
    return;
  }
  let rho = exp(u.mean + (f32(gid.y) + 0.5) / f32(u.cw) * u.stdv);
  let th = (f32(gid.x) + 0.5) / f32(u.n) * 6.28318530718;
  let px = u.scale + rho * cos(th);
  let py = u.ridge + rho * sin(th);
  let fx0 = floor(px);
  let fy0 = floor(py);
  let inside = fx0 >= 0.0 && fy0 >= 0.0 && fx0 + 1.0 <= f32(u.w) - 1.0 && fy0 + 1.0 <= f32(u.h) - 1.0;
  let no = u.n * u.cw;
  let t = gid.y * u.n + gid.x;
  for (var p = 0u; p < 5u; p = p + 1u) {
    var v = 0.0;
    if (inside) {
      v = stack_bilinear(p, u.w, u.h, px, py);
    }
    out_a[p * no + t] = v;
  }
}

// The finished w x w roto-scale map into out_a: with plane_b 1 the mean of
// in_a and the inverse-frame map in_b at the mirrored lag (angle mirrored
// too when gx is 1); cells whose applied log-scale -k * mean (k the signed
// row lag) lies outside [stdv, scale] become 0.
@compute @workgroup_size(256)
fn rs_finish(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let t = flat_index(gid, nwg);
  let n = u.w;
  if (t >= n * n) {
    return;
  }
  let x = t % n;
  let y = t / n;
  var v = in_a[t];
  if (u.plane_b == 1u) {
    let ym = (n - y) % n;
    var xm = x;
    if (u.gx == 1u) {
      xm = (n - x) % n;
    }
    v = (v + in_b[ym * n + xm]) * 0.5;
  }
  var k = i32(y);
  if (y > n / 2u) {
    k = k - i32(n);
  }
  let ls = -f32(k) * u.mean;
  if (ls < u.stdv || ls > u.scale) {
    v = 0.0;
  }
  out_a[t] = v;
}
