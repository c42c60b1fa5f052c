// The GPU refinement climb: every decision of the climb, interleaved with the
// per-pose score passes. A candidate stage writes candidate poses and the
// current pose into the two lanes' pose lists, the score passes score them,
// climb_select keeps the best candidate that beats the current pose, and the
// gradient and Gauss-Newton matrix at the kept pose follow. The state buffer
// st carries the pose, its score, the gradient, the iteration's bookkeeping
// and a trail of accepted moves; the host reads it once per batch.
//
// Kernels test the climb's flags themselves (gated()): once S_DONE is set,
// or the uniform's gate word names a raised state word, they return at once.
// Poses are row-major 3 x 3 (moving to fixed, 1-based pixels); products and
// inverses use the native matrix type.

struct CU {
  n: u32,        // candidates of the stage; the current pose is candidate n
  nk: u32,       // tangent coordinates: 6 affine, 8 homography
  homog: u32,
  sym: u32,      // two scoring directions
  hop: u32,      // a hop is on (stopping rule)
  kind: u32,     // stage kind; for ls_cands the ladder
  n_iters: u32,
  np: u32,       // tangent rows of direction 0; spline parameters
  stride: u32,
  mx: u32,       // shift map width; roto-scale map side; lattice side
  my: u32,       // shift map height; angle samples per turn; lattice side
  cw: u32,       // shift map cells across the canvas
  ch: u32,
  fw: u32,       // canvas size in pixels
  fh: u32,
  iter0: u32,    // 1 in the start pose's stage, which records S_START
  rw: f32,       // fixed image size
  rh: f32,
  lw: f32,       // moving image size
  lh: f32,
  ox: f32,       // canvas origin; rotation centre
  oy: f32,
  p0: f32,       // log-scale step per map row; spline step cap
  p1: f32,       // spline stiffness factor
  np1: u32,      // tangent rows of direction 1
  gate: u32,     // state word that also switches the kernel off; NO_FLAG for none
  pad1: u32,
  pad2: u32,
}

@group(0) @binding(0) var<uniform> u: CU;
@group(0) @binding(1) var<storage, read_write> st: array<f32>;
@group(0) @binding(2) var<storage, read_write> hs0: array<f32>;
@group(0) @binding(3) var<storage, read_write> hs1: array<f32>;
@group(0) @binding(4) var<storage, read> sc0: array<f32>;
@group(0) @binding(5) var<storage, read> sc1: array<f32>;
@group(0) @binding(6) var<storage, read> g0: array<f32>;
@group(0) @binding(7) var<storage, read> g1: array<f32>;
@group(0) @binding(8) var<storage, read_write> pick: array<f32>;
@group(0) @binding(9) var<storage, read> aux_in: array<f32>;
@group(0) @binding(10) var<storage, read_write> aux_out: array<f32>;
@group(0) @binding(11) var<storage, read_write> aux_out2: array<f32>;
@group(0) @binding(12) var<storage, read> aux_in2: array<f32>;
@group(0) @binding(13) var<storage, read_write> aux_out3: array<f32>;

const NO_SCORE: f32 = -3.0e38;
const NO_FLAG: u32 = 0xFFFFFFFFu;
const REC: u32 = 16u;
const MAX_REC: u32 = 256u;
const GRAD_STRIDE: u32 = 44u;
const SUM_SLICES: u32 = 2u;
const FFD_CELL: u32 = 332u;
const FFD_PACKS: u32 = 7u;
const DET_FLOOR: f32 = 1e-30;  // floor of |det| in the candidates' inverses

const S_DONE: u32 = 0u;
const S_CUR: u32 = 1u;
const S_MOVED: u32 = 2u;
const S_STALL: u32 = 3u;
const S_ITER: u32 = 4u;
const S_GNSTOP: u32 = 5u;
const S_NREC: u32 = 6u;
const S_FWD: u32 = 7u;
const S_INV: u32 = 8u;
const S_START: u32 = 9u;
const S_KEPT: u32 = 10u;
const S_H: u32 = 16u;
const S_HI: u32 = 25u;
const S_G: u32 = 40u;
const S_A: u32 = 48u;
const S_MU: u32 = 112u;
const S_REC: u32 = 128u;
const S_AMPS: u32 = 4224u;
const S_SAMPS: u32 = 4240u;
const S_LAM: u32 = 4256u;
const S_FOK: u32 = 4257u;
const S_FD: u32 = 4272u;

// ---- Flags ----------------------------------------------------------------------

fn done() -> bool {
  return st[S_DONE] > 0.5;
}

fn gated() -> bool {
  if (done()) {
    return true;
  }
  return u.gate != NO_FLAG && st[u.gate] > 0.5;
}

// ---- Poses ----------------------------------------------------------------------
// The f32 pose algebra (rows3, at9, norm_of, hat, vee, expm, project,
// pose_inverse, translate) is the shared text's:
// #include "geometry.wgsl"

// A pose stored in the state buffer at float `base`.
fn st_mat(base: u32) -> mat3x3<f32> {
  return rows3(vec3<f32>(st[base], st[base + 1u], st[base + 2u]),
               vec3<f32>(st[base + 3u], st[base + 4u], st[base + 5u]),
               vec3<f32>(st[base + 6u], st[base + 7u], st[base + 8u]));
}

fn put_st(base: u32, m: mat3x3<f32>) {
  for (var i = 0u; i < 9u; i = i + 1u) {
    st[base + i] = at9(m, i);
  }
}

// Candidate k: the pose in lane 0's list, its inverse in lane 1's.
fn put_cand(k: u32, h: mat3x3<f32>, hi: mat3x3<f32>) {
  for (var i = 0u; i < 9u; i = i + 1u) {
    hs0[9u * k + i] = at9(h, i);
    hs1[9u * k + i] = at9(hi, i);
  }
}

// The current pose as candidate k (its stored inverse, no inversion).
fn put_current(k: u32) {
  for (var i = 0u; i < 9u; i = i + 1u) {
    hs0[9u * k + i] = st[S_H + i];
    hs1[9u * k + i] = st[S_HI + i];
  }
}

// The pose after the tangent step x on the fixed-image side, in the
// normalised units of the fixed image.
fn compose_n(h0: mat3x3<f32>, x: array<f32, 8>) -> mat3x3<f32> {
  let homog = u.homog == 1u;
  let step = norm_inv(u.rw, u.rh) * expm(hat(x, homog)) * norm_of(u.rw, u.rh);
  return project(step * h0, homog);
}

// A flat peak index of an nx x ny map as signed lags (column, row), each
// wrapped above half the side.
fn wrapped_lag(index: u32, nx: u32, ny: u32) -> vec2<i32> {
  let px = index % nx;
  let py = index / nx;
  var lx = i32(px);
  var ly = i32(py);
  if (px > nx / 2u) {
    lx = lx - i32(nx);
  }
  if (py > ny / 2u) {
    ly = ly - i32(ny);
  }
  return vec2<i32>(lx, ly);
}

// ---- Candidate stages -----------------------------------------------------------

@compute @workgroup_size(1)
fn cands_current() {
  if (gated()) {
    return;
  }
  put_current(0u);
}

var<workgroup> wg_off: u32;
var<workgroup> wg_ok: u32;
var<workgroup> wg_sn: f32;
var<workgroup> wg_step: array<f32, 8>;

// Thread 0 decides gated() for the whole workgroup.
fn workgroup_gated(l: u32) -> bool {
  if (l == 0u) {
    wg_off = select(0u, 1u, gated());
  }
  return workgroupUniformLoad(&wg_off) == 1u;
}

// The damped Gauss-Newton step M step = g/2 by Gauss-Jordan elimination with
// partial pivoting, into wg_step, wg_sn and wg_ok.
fn gn_solve() {
  let nk = u.nk;
  var m = array<array<f32, 9>, 8>();
  for (var i = 0u; i < nk; i = i + 1u) {
    for (var j = 0u; j < nk; j = j + 1u) {
      m[i][j] = st[S_A + i * nk + j];
    }
    m[i][i] = m[i][i] + 1e-4 * max(m[i][i], 1e-12);
    m[i][8] = 0.5 * st[S_G + i];
  }
  var ok = st[S_GNSTOP] < 0.5;
  for (var i = 0u; i < nk && ok; i = i + 1u) {
    var r = i;
    var best = abs(m[i][i]);
    for (var k = i + 1u; k < nk; k = k + 1u) {
      if (abs(m[k][i]) > best) {
        best = abs(m[k][i]);
        r = k;
      }
    }
    if (r != i) {
      let t = m[i];
      m[i] = m[r];
      m[r] = t;
    }
    let d = m[i][i];
    if (!(abs(d) > 1e-30)) {
      ok = false;
      break;
    }
    for (var k = 0u; k < nk; k = k + 1u) {
      if (k == i) {
        continue;
      }
      let f = m[k][i] / d;
      if (f == 0.0) {
        continue;
      }
      for (var j = i; j < 9u; j = j + 1u) {
        if (j < nk || j == 8u) {
          m[k][j] = m[k][j] - f * m[i][j];
        }
      }
    }
  }
  var ss = 0.0;
  for (var i = 0u; i < 8u; i = i + 1u) {
    var v = 0.0;
    if (ok && i < nk) {
      v = m[i][8] / m[i][i];
      if (!(abs(v) < 1e30)) {
        ok = false;
      }
    }
    wg_step[i] = v;
    ss = ss + v * v;
  }
  wg_sn = sqrt(ss);
  wg_ok = select(0u, 1u, ok);
}

// The Gauss-Newton step at five factors (0.5, 1, 2, 4, 8), none farther than
// 0.25 in tangent norm; candidate 5 is the current pose.
@compute @workgroup_size(8)
fn gn_cands(@builtin(local_invocation_index) l: u32) {
  if (workgroup_gated(l)) {
    return;
  }
  if (l == 0u) {
    gn_solve();
  }
  workgroupBarrier();
  if (l < 5u) {
    let mu = 0.5 * exp2(f32(l));
    if (wg_ok == 0u) {
      put_current(l);
      st[S_MU + l] = 0.0;
      return;
    }
    let nrm = wg_sn * mu;
    var c = mu;
    if (nrm > 0.25) {
      c = mu * (0.25 / nrm);
    }
    var x = array<f32, 8>();
    for (var i = 0u; i < 8u; i = i + 1u) {
      x[i] = c * wg_step[i];
    }
    let h = compose_n(st_mat(S_H), x);
    put_cand(l, h, pose_inverse(h, DET_FLOOR));
    st[S_MU + l] = mu;
  } else if (l == 5u) {
    put_current(5u);
  }
}

// Gradient line search along the unit gradient with the ladder's step
// lengths (kind 0 the first ladder, 1 the second); candidate n is the
// current pose.
@compute @workgroup_size(16)
fn ls_cands(@builtin(local_invocation_index) l: u32) {
  if (gated()) {
    return;
  }
  if (l == u.n) {
    put_current(l);
    return;
  }
  if (l > u.n) {
    return;
  }
  var ss = 0.0;
  for (var i = 0u; i < u.nk; i = i + 1u) {
    ss = ss + st[S_G + i] * st[S_G + i];
  }
  let gn = sqrt(ss);
  if (st[S_GNSTOP] > 0.5 || !(gn > 1e-12) || !(gn < 1e30)) {
    put_current(l);
    st[S_MU + l] = 0.0;
    return;
  }
  var a = st[S_AMPS + l];
  if (u.kind == 1u) {
    a = st[S_SAMPS + l];
  }
  var x = array<f32, 8>();
  for (var i = 0u; i < u.nk; i = i + 1u) {
    x[i] = a * st[S_G + i] / gn;
  }
  let h = compose_n(st_mat(S_H), x);
  put_cand(l, h, pose_inverse(h, DET_FLOOR));
  st[S_MU + l] = a;
}

// The shift hop: candidate 0 moves the pose by the shift map's peak lag,
// in pixels at the real ratio of canvas pixels per map cell.
@compute @workgroup_size(1)
fn hop_cand() {
  if (gated()) {
    return;
  }
  let index = bitcast<u32>(aux_in[1]);
  if (index < u.mx * u.my) {
    let lag = wrapped_lag(index, u.mx, u.my);
    let dx = f32(lag.x) * (f32(u.fw) / f32(max(u.cw, 1u)));
    let dy = f32(lag.y) * (f32(u.fh) / f32(max(u.ch, 1u)));
    let h = translate(-dx, -dy) * st_mat(S_H);
    put_cand(0u, h, pose_inverse(h, DET_FLOOR));
  } else {
    put_current(0u);
  }
  st[S_MU] = 0.0;
  put_current(1u);
}

// The roto-scale hop: candidate 0 turns and rescales the pose about
// (ox, oy) by the roto-scale map's peak.
@compute @workgroup_size(1)
fn rs_cand() {
  if (gated()) {
    return;
  }
  let n = u.mx;
  let index = bitcast<u32>(aux_in[1]);
  var moved = false;
  if (index < n * n) {
    let lag = wrapped_lag(index, n, n);
    let dth = -(f32(lag.x) / f32(max(u.my, 1u))) * 6.283185307179586;
    let dsg = -f32(lag.y) * u.p0;
    if (abs(dth) >= 2e-4 || abs(dsg) >= 2e-4) {
      let s = exp(dsg);
      let a = s * cos(dth);
      let b = -s * sin(dth);
      let d = s * sin(dth);
      let e = s * cos(dth);
      let m = rows3(vec3<f32>(a, b, u.ox - a * u.ox - b * u.oy), vec3<f32>(d, e, u.oy - d * u.ox - e * u.oy),
                    vec3<f32>(0.0, 0.0, 1.0));
      let h = project(m * st_mat(S_H), u.homog == 1u);
      put_cand(0u, h, pose_inverse(h, DET_FLOOR));
      moved = true;
    }
  }
  if (!moved) {
    put_current(0u);
  }
  st[S_MU] = 0.0;
  put_current(1u);
}

@compute @workgroup_size(1)
fn gn_reset() {
  if (done()) {
    return;
  }
  st[S_GNSTOP] = 0.0;
}

// The current pose in canvas pixels, for the score maps.
@compute @workgroup_size(1)
fn hc_canvas() {
  if (gated()) {
    return;
  }
  let h = translate(-u.ox, -u.oy) * st_mat(S_H);
  for (var i = 0u; i < 9u; i = i + 1u) {
    aux_out[i] = at9(h, i);
  }
}

// ---- The pick -------------------------------------------------------------------

fn mean_score(k: u32) -> f32 {
  let a = sc0[k];
  if (u.sym == 0u) {
    return a;
  }
  let b = sc1[k];
  if (a > NO_SCORE && b > NO_SCORE) {
    return 0.5 * (a + b);
  }
  return NO_SCORE;
}

// Spline stages rank by score minus the bending penalty of the candidate's
// lattice.
fn objective(k: u32) -> f32 {
  let m = mean_score(k);
  if (u.kind == 3u && m > NO_SCORE) {
    return m - aux_in[k];
  }
  return m;
}

@compute @workgroup_size(1)
fn climb_select() {
  if (gated()) {
    return;
  }
  let n = u.n;
  let cur = objective(n);
  let bar = cur + max(1e-6 * abs(cur), 1e-12);
  var best = n;
  var top = cur;
  for (var i = 0u; i < n; i = i + 1u) {
    let o = objective(i);
    if (o <= NO_SCORE) {
      continue;
    }
    if (o > bar && (best == n || o > top)) {
      best = i;
      top = o;
    }
  }
  pick[0] = f32(best);
  if (u.iter0 == 1u) {
    st[S_START] = cur;
  }
  if (u.kind == 3u) {
    // A spline stage that keeps the lattice leaves the pose's score as the
    // live lattice gave it (S_KEPT tells the re-scoring it may stand).
    st[S_KEPT] = select(0.0, 1.0, best == n);
    if (best == n) {
      return;
    }
  }
  st[S_CUR] = mean_score(best);
  st[S_FWD] = sc0[best];
  st[S_INV] = select(0.0, sc1[best], u.sym == 1u);
  if (best == n) {
    if (u.kind == 2u || u.kind == 5u) {
      st[S_GNSTOP] = 1.0;
    }
    return;
  }
  for (var i = 0u; i < 9u; i = i + 1u) {
    st[S_H + i] = hs0[9u * best + i];
    st[S_HI + i] = hs1[9u * best + i];
  }
  st[S_MOVED] = 1.0;
  let r = u32(st[S_NREC]);
  if (r >= MAX_REC) {
    return;
  }
  let at = S_REC + REC * r;
  st[at] = f32(u.kind);
  st[at + 1u] = st[S_ITER] + 1.0;
  st[at + 2u] = st[S_CUR];
  st[at + 3u] = st[S_FWD];
  st[at + 4u] = st[S_INV];
  st[at + 5u] = select(0.0, st[S_MU + best], u.kind == 2u || u.kind == 5u);
  st[at + 6u] = 0.0;
  for (var i = 0u; i < 9u; i = i + 1u) {
    st[at + 7u + i] = st[S_H + i];
  }
  st[S_NREC] = f32(r + 1u);
}

// ---- Gradient and Gauss-Newton matrix at the pick ---------------------------------

var<workgroup> wg_part: array<f32, 176>;  // 2 directions x 44 columns x 2 slices

fn grad_row(d: u32, i: u32) -> f32 {
  if (d == 0u) {
    return g0[i];
  }
  return g1[i];
}

// Gradient entry c (< 8) or triangle entry of direction d from the slices.
fn col_sum(d: u32, c: u32) -> f32 {
  let t = (d * GRAD_STRIDE + c) * SUM_SLICES;
  return wg_part[t] + wg_part[t + 1u];
}

// Entry (i, j) of direction d's Gauss-Newton matrix from its upper triangle.
fn tri_at(d: u32, i: u32, j: u32) -> f32 {
  let q = min(i, j);
  let m = max(i, j);
  return col_sum(d, 8u + q * 8u - (q * (q - 1u)) / 2u + (m - q));
}

@compute @workgroup_size(256)
fn climb_combine(@builtin(local_invocation_index) l: u32) {
  if (workgroup_gated(l)) {
    return;
  }
  if (l < 2u * GRAD_STRIDE * SUM_SLICES) {
    let s = l % SUM_SLICES;
    let c = (l / SUM_SLICES) % GRAD_STRIDE;
    let d = l / (SUM_SLICES * GRAD_STRIDE);
    var rows = u.np;
    if (d == 1u) {
      rows = select(0u, u.np1, u.sym == 1u);
    }
    let half = (rows + 1u) / 2u;
    let end = min(rows, (s + 1u) * half);
    var acc = 0.0;
    for (var r = s * half; r < end; r = r + 1u) {
      acc = acc + grad_row(d, r * GRAD_STRIDE + c);
    }
    wg_part[l] = acc;
  }
  workgroupBarrier();
  if (l != 0u) {
    return;
  }
  let nk = u.nk;
  for (var i = 0u; i < 8u; i = i + 1u) {
    st[S_G + i] = 0.0;
  }
  for (var i = 0u; i < 64u; i = i + 1u) {
    st[S_A + i] = 0.0;
  }
  if (u.sym == 0u) {
    for (var i = 0u; i < nk; i = i + 1u) {
      st[S_G + i] = col_sum(0u, i);
      for (var j = 0u; j < nk; j = j + 1u) {
        st[S_A + i * nk + j] = tri_at(0u, i, j);
      }
    }
    return;
  }
  // The inverse direction pulled back to the forward tangent coordinates:
  // row i of P is -vee(M hat(e_i) M^-1), M = N_m Hi N_f^-1.
  let homog = u.homog == 1u;
  let m = norm_of(u.lw, u.lh) * st_mat(S_HI) * norm_inv(u.rw, u.rh);
  let mi = norm_of(u.rw, u.rh) * st_mat(S_H) * norm_inv(u.lw, u.lh);
  var p = array<array<f32, 8>, 8>();
  for (var i = 0u; i < nk; i = i + 1u) {
    var e = array<f32, 8>();
    e[i] = 1.0;
    let r = vee(m * hat(e, homog) * mi, homog);
    for (var j = 0u; j < nk; j = j + 1u) {
      p[i][j] = -r[j];
    }
  }
  for (var i = 0u; i < nk; i = i + 1u) {
    var gi = 0.0;
    for (var j = 0u; j < nk; j = j + 1u) {
      gi = gi + p[i][j] * col_sum(1u, j);
    }
    st[S_G + i] = 0.5 * (col_sum(0u, i) + gi);
  }
  // P A_inv P^T, row by row.
  for (var i = 0u; i < nk; i = i + 1u) {
    var pa = array<f32, 8>();
    for (var b = 0u; b < nk; b = b + 1u) {
      var acc = 0.0;
      for (var a = 0u; a < nk; a = a + 1u) {
        acc = acc + p[i][a] * tri_at(1u, a, b);
      }
      pa[b] = acc;
    }
    for (var j = 0u; j < nk; j = j + 1u) {
      var acc = 0.0;
      for (var b = 0u; b < nk; b = b + 1u) {
        acc = acc + pa[b] * p[j][b];
      }
      st[S_A + i * nk + j] = 0.5 * (tri_at(0u, i, j) + acc);
    }
  }
}

// ---- Iterations -----------------------------------------------------------------

// The turn between iterations, one kernel for what runs back to back: with
// u.kind bit 0 the end of the iteration before, with bit 1 the start of the
// next. The end applies the stopping rule: without a hop one iteration
// without a move ends the climb, with a hop two in a row; the iteration
// budget ends it too. The start clears the iteration's flags.
@compute @workgroup_size(1)
fn iter_turn() {
  if ((u.kind & 1u) != 0u && !done()) {
    let moved = st[S_MOVED] > 0.5;
    var stall = st[S_STALL] + 1.0;
    if (moved) {
      stall = 0.0;
    }
    st[S_STALL] = stall;
    let iters = st[S_ITER] + 1.0;
    st[S_ITER] = iters;
    if ((!moved && (u.hop == 0u || stall >= 2.0)) || iters >= f32(u.n_iters)) {
      st[S_DONE] = 1.0;
    }
  }
  if ((u.kind & 2u) != 0u && !done()) {
    st[S_MOVED] = 0.0;
    st[S_GNSTOP] = 0.0;
  }
}

// ---- Spline stage ---------------------------------------------------------------
// Lattice of g x g points (g = u.mx), P = 2 g^2 parameters (x, y per point,
// row-major); half-bandwidth 6 g + 7 parameters.

fn band() -> u32 {
  return 6u * u.mx + 7u;
}

// Index 0-9 of the pair (a, b) in the upper triangle of a 4 x 4 matrix.
fn tri4(a: u32, b: u32) -> u32 {
  let m = min(a, b);
  return m * 4u - (m * (m + 1u)) / 2u + max(a, b);
}

fn cell_sum(d: u32, i: u32) -> f32 {
  if (d == 0u) {
    return g0[i];
  }
  return g1[i];
}

fn finite_or0(v: f32) -> f32 {
  return select(0.0, v, abs(v) < 1e30);
}

// One thread per pair (k, l) of control points: their 2 x 2 block of the
// Gauss-Newton matrix and, for k = l, the point's gradient pair, summed over
// the cells whose taps reach both points (aux_out: gradient, then matrix).
@compute @workgroup_size(64)
fn ffd_assemble(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = u.mx;
  let gg = g * g;
  let pp = u.np;
  let pair = gid.x;
  if (pair >= gg * gg) {
    return;
  }
  let k = pair / gg;
  let l = pair % gg;
  let ik = i32(k % g);
  let jk = i32(k / g);
  let il = i32(l % g);
  let jl = i32(l / g);
  let gm = i32(g) - 1;
  var mat = vec3<f32>(0.0);
  var grad = vec2<f32>(0.0);
  if (abs(ik - il) <= 3 && abs(jk - jl) <= 3) {
    let dirs = select(1u, 2u, u.sym == 1u);
    for (var d = 0u; d < dirs; d = d + 1u) {
      var dm = vec3<f32>(0.0);
      var dg = vec2<f32>(0.0);
      for (var iv = max(max(jk, jl) - 2, 0); iv <= min(min(jk, jl) + 1, gm); iv = iv + 1) {
        for (var iu = max(max(ik, il) - 2, 0); iu <= min(min(ik, il) + 1, gm); iu = iu + 1) {
          let cell = u32(iv * i32(g) + iu) * FFD_CELL;
          for (var jj = 0u; jj < 4u; jj = jj + 1u) {
            if (clamp(iv - 1 + i32(jj), 0, gm) != jk) {
              continue;
            }
            for (var ii = 0u; ii < 4u; ii = ii + 1u) {
              if (clamp(iu - 1 + i32(ii), 0, gm) != ik) {
                continue;
              }
              if (k == l) {
                let t = cell + 300u + 2u * (ii + 4u * jj);
                dg = dg + vec2<f32>(cell_sum(d, t), cell_sum(d, t + 1u));
              }
              for (var jj2 = 0u; jj2 < 4u; jj2 = jj2 + 1u) {
                if (clamp(iv - 1 + i32(jj2), 0, gm) != jl) {
                  continue;
                }
                for (var ii2 = 0u; ii2 < 4u; ii2 = ii2 + 1u) {
                  if (clamp(iu - 1 + i32(ii2), 0, gm) != il) {
                    continue;
                  }
                  let q = cell + (tri4(ii, ii2) * 10u + tri4(jj, jj2)) * 3u;
                  dm = dm + vec3<f32>(cell_sum(d, q), cell_sum(d, q + 1u), cell_sum(d, q + 2u));
                }
              }
            }
          }
        }
      }
      if (d == 0u) {
        mat = dm;
        grad = dg;
      } else {
        // The inverse direction's lattice is the negated one.
        mat = 0.5 * (mat + dm);
        grad = 0.5 * (grad - dg);
      }
    }
  }
  let r0 = pp + (2u * k) * pp + 2u * l;
  let r1 = r0 + pp;
  aux_out[r0] = finite_or0(mat.x);
  aux_out[r0 + 1u] = finite_or0(mat.y);
  aux_out[r1] = finite_or0(mat.y);
  aux_out[r1 + 1u] = finite_or0(mat.z);
  if (k == l) {
    aux_out[2u * k] = finite_or0(grad.x);
    aux_out[2u * k + 1u] = finite_or0(grad.y);
  }
}

var<workgroup> wg_red: array<f32, 256>;
var<workgroup> wg_runs: array<f32, 16>;
var<workgroup> wg_val: f32;
var<workgroup> wg_fok: u32;

// Sum of wg_red[0..256) into wg_red[0], in two short steps (16 runs of 16,
// then the 16 run sums) rather than an eight-level tree, since every
// barrier costs compile time on CPU drivers; called by every thread of the
// workgroup after it stored its value.
fn reduce_sum(l: u32) {
  workgroupBarrier();
  if (l < 16u) {
    var s = 0.0;
    for (var i = 0u; i < 16u; i = i + 1u) {
      s = s + wg_red[16u * l + i];
    }
    wg_runs[l] = s;
  }
  workgroupBarrier();
  if (l == 0u) {
    var s = 0.0;
    for (var i = 0u; i < 16u; i = i + 1u) {
      s = s + wg_runs[i];
    }
    wg_red[0] = s;
  }
  workgroupBarrier();
}

// The damped banded system (A + lambda R) delta = g/2 - lambda R c, solved by
// banded Cholesky in aux_out (P x P, row-major) into S_FD.
@compute @workgroup_size(256)
fn ffd_solve(@builtin(local_invocation_index) l: u32) {
  if (workgroup_gated(l)) {
    return;
  }
  let pp = u.np;
  let hb = band();
  // lambda, fixed at the first step whose matrix has a positive trace.
  var acc = 0.0;
  for (var i = l; i < pp; i = i + 256u) {
    acc = acc + aux_in[pp + i * pp + i];
  }
  wg_red[l] = acc;
  reduce_sum(l);
  if (l == 0u) {
    let tr = wg_red[0];
    if (st[S_LAM] < 0.0 && tr > 0.0) {
      st[S_LAM] = u.p1 * tr;
    }
    wg_val = max(st[S_LAM], 0.0);
  }
  let lam = workgroupUniformLoad(&wg_val);
  // M = A + lambda R on the band; b = g/2 - lambda R c.
  for (var i = l; i < pp; i = i + 256u) {
    let j0 = u32(max(i32(i) - i32(hb), 0));
    let j1 = min(i + hb, pp - 1u);
    for (var j = 0u; j < pp; j = j + 1u) {
      var v = 0.0;
      if (j >= j0 && j <= j1) {
        v = aux_in[pp + i * pp + j] + lam * aux_in2[i * pp + j];
      }
      aux_out[i * pp + j] = v;
    }
    var rc = 0.0;
    for (var j = j0; j <= j1; j = j + 1u) {
      rc = rc + aux_in2[i * pp + j] * g0[j];
    }
    st[S_FD + i] = 0.5 * aux_in[i] - lam * rc;
  }
  storageBarrier();
  // Levenberg-Marquardt damping, floored by the mean diagonal.
  acc = 0.0;
  for (var i = l; i < pp; i = i + 256u) {
    acc = acc + abs(aux_out[i * pp + i]);
  }
  wg_red[l] = acc;
  reduce_sum(l);
  let floor_d = 1e-3 * wg_red[0] / f32(max(pp, 1u)) + 1e-20;
  for (var i = l; i < pp; i = i + 256u) {
    aux_out[i * pp + i] = aux_out[i * pp + i] * 1.01 + floor_d;
  }
  if (l == 0u) {
    wg_fok = 1u;
  }
  storageBarrier();
  // Banded Cholesky M = L L^T, column by column, in the lower band.
  for (var j = 0u; j < pp; j = j + 1u) {
    if (l == 0u) {
      let d = aux_out[j * pp + j];
      if (!(d > 0.0)) {
        wg_fok = 0u;
      }
      let piv = sqrt(max(d, 1e-30));
      aux_out[j * pp + j] = piv;
      wg_val = piv;
    }
    let piv = workgroupUniformLoad(&wg_val);
    let last = min(j + hb, pp - 1u);
    for (var i = j + 1u + l; i <= last; i = i + 256u) {
      aux_out[i * pp + j] = aux_out[i * pp + j] / piv;
    }
    storageBarrier();
    for (var i = j + 1u + l; i <= last; i = i + 256u) {
      let lij = aux_out[i * pp + j];
      for (var k = j + 1u; k <= i; k = k + 1u) {
        aux_out[i * pp + k] = aux_out[i * pp + k] - lij * aux_out[k * pp + j];
      }
    }
    storageBarrier();
  }
  if (l != 0u) {
    return;
  }
  // L y = b, then L^T delta = y, in place in S_FD.
  for (var i = 0u; i < pp; i = i + 1u) {
    var s = st[S_FD + i];
    for (var k = u32(max(i32(i) - i32(hb), 0)); k < i; k = k + 1u) {
      s = s - aux_out[i * pp + k] * st[S_FD + k];
    }
    st[S_FD + i] = s / aux_out[i * pp + i];
  }
  var fok = wg_fok;
  for (var ii = 0u; ii < pp; ii = ii + 1u) {
    let i = pp - 1u - ii;
    var s = st[S_FD + i];
    for (var k = i + 1u; k <= min(i + hb, pp - 1u); k = k + 1u) {
      s = s - aux_out[k * pp + i] * st[S_FD + k];
    }
    let v = s / aux_out[i * pp + i];
    st[S_FD + i] = v;
    if (!(abs(v) < 1e30)) {
      fok = 0u;
    }
  }
  st[S_FOK] = f32(fok);
}

// Seven lattice packs along the step: c + a delta for the factors
// (0.5, 1, 2, 4, 8, 16) of a step scaled so that no parameter moves farther
// than p0, and c itself; their negations, bending penalties and step
// factors. Candidates 0-6 are all the current pose.
@compute @workgroup_size(64)
fn ffd_gn_cands(@builtin(local_invocation_index) l: u32) {
  if (workgroup_gated(l)) {
    return;
  }
  let pp = u.np;
  let hb = band();
  let ok = st[S_FOK] > 0.5;
  var mx = 0.0;
  for (var i = l; i < pp; i = i + 64u) {
    mx = max(mx, abs(st[S_FD + i]));
  }
  // The largest step entry, and below the bending energy of each pack, over
  // the 64 invocations' values in one step each.
  wg_red[l] = mx;
  workgroupBarrier();
  var m = 0.0;
  for (var i = 0u; i < 64u; i = i + 1u) {
    m = max(m, wg_red[i]);
  }
  var scale = 1.0;
  if (16.0 * m > u.p0) {
    scale = u.p0 / (16.0 * m);
  }
  let lam = max(st[S_LAM], 0.0);
  for (var t = 0u; t < FFD_PACKS; t = t + 1u) {
    var a = 0.0;
    if (t < 6u && ok) {
      a = 0.5 * exp2(f32(t)) * scale;
    }
    for (var i = l; i < pp; i = i + 64u) {
      var v = aux_in[i];
      if (a != 0.0) {
        v = v + a * st[S_FD + i];
      }
      aux_out[t * pp + i] = v;
      aux_out2[t * pp + i] = -v;
    }
    if (l == 0u) {
      st[S_MU + t] = a;
    }
  }
  storageBarrier();
  for (var t = 0u; t < FFD_PACKS; t = t + 1u) {
    var acc = 0.0;
    for (var i = l; i < pp; i = i + 64u) {
      let j0 = u32(max(i32(i) - i32(hb), 0));
      let j1 = min(i + hb, pp - 1u);
      var rp = 0.0;
      for (var j = j0; j <= j1; j = j + 1u) {
        rp = rp + aux_in2[i * pp + j] * aux_out[t * pp + j];
      }
      acc = acc + aux_out[t * pp + i] * rp;
    }
    workgroupBarrier();  // every invocation has read the previous values
    wg_red[l] = acc;
    workgroupBarrier();
    if (l == 0u) {
      var e = 0.0;
      for (var i = 0u; i < 64u; i = i + 1u) {
        e = e + wg_red[i];
      }
      aux_out3[t] = lam * e;
    }
  }
  if (l < FFD_PACKS) {
    put_current(l);
  }
}

// The picked pack (k < 6) becomes the live lattice and its negation the
// inverse direction's lattice.
@compute @workgroup_size(64)
fn ffd_apply(@builtin(local_invocation_index) l: u32) {
  let k = u32(max(pick[0], 0.0));
  if (k >= 6u) {
    return;
  }
  let pp = u.np;
  for (var i = l; i < pp; i = i + 64u) {
    let v = aux_in[k * pp + i];
    aux_out[i] = v;
    aux_out2[i] = -v;
  }
}
