// Score module, per-pose passes: the moment sums of the overlap of explicit
// poses (overlap_moments), their score and gradient coefficients
// (moments_coefs), the gradients over the pose's tangent coordinates
// (tangent_grad) and over the control points of the free-form lattice
// (ffd_grad), the climb's selection and spline cell sums (gather_sel,
// ffd_cells, ffd_cells_sum), and the tile heat map (tile_moments).
//
// Joined after the score module's text (the copula functions, smi.wgsl and
// the map kernels), whose uniform block u and binding layout it uses, into a
// module text of its own, so that the module's other pipelines build
// without these. Poses are nine f32, row-major, mapping a 1-based moving
// pixel to the 1-based reference pixel; a kernel samples image a (cw x ch,
// the sampled image) for every pixel of the reference grid b (w x h).

const NO_SCORE: f32 = -3.0e38;
const MIN_COUNT: f32 = 12.0;
const SEL_COEF: u32 = 64u;   // float offset of the coefficients in a selection block
const FFD_CELL: u32 = 332u;  // cell sums per lattice cell
const PP_DET_FLOOR: f32 = 1e-12;  // floor of |det| in the passes' pose inverses

// A count the compiler cannot fold (u.plane_b never holds all ones), as the
// bound of loops whose long bodies must not be unrolled: on CPU drivers every
// unrolled copy costs seconds of compile time at a kernel's first use.
fn pp_keep(n: u32) -> u32 {
  return select(n, 0u, u.plane_b == 0xFFFFFFFFu);
}

// ---- Workgroup reduction -------------------------------------------------
// The pixel kernels run PP_LANES invocations per workgroup, so that every
// invocation can hand all its running sums (at most 45) to workgroup memory
// at once: the only barrier then follows the stores, and no sum stays live
// across it (CPU drivers compile kernels that keep many values across
// barriers very slowly). Invocation k then adds up column k.

const PP_LANES: u32 = 64u;
var<workgroup> pp_cols: array<f32, 2880>;  // 45 sums x PP_LANES

// Every invocation calls it after storing sum k as pp_cols[k * PP_LANES + l];
// returns the workgroup's total of sum l (meaningless past the last sum).
fn pp_column(l: u32) -> f32 {
  workgroupBarrier();
  var s = 0.0;
  if (l < 45u) {
    for (var i = 0u; i < PP_LANES; i = i + 1u) {
      s = s + pp_cols[l * PP_LANES + i];
    }
  }
  return s;
}

// ---- Poses ---------------------------------------------------------------
// A WGSL matrix M stands for the matrix whose entry (i, j) is M[j][i], so
// products read as in the usual notation. The pose inverse (pose_inverse)
// and the cubic B-spline basis (bspline) are the shared text's:
// #include "geometry.wgsl"

fn pp_pose(base: u32) -> mat3x3<f32> {
  return mat3x3<f32>(in_c[base], in_c[base + 3u], in_c[base + 6u], in_c[base + 1u], in_c[base + 4u],
                     in_c[base + 7u], in_c[base + 2u], in_c[base + 5u], in_c[base + 8u]);
}

// The sample position's derivative for a change dp of the homogeneous point
// p = Hi X.
fn pp_proj(dp: vec3<f32>, p: vec3<f32>) -> vec2<f32> {
  return vec2<f32>(dp.x * p.z - p.x * dp.z, dp.y * p.z - p.y * dp.z) / max(p.z * p.z, 1e-12);
}

// ---- Lattice -------------------------------------------------------------

fn pp_spacing(rw: f32, rh: f32) -> vec2<f32> {
  let gx = max(u.gx, 2u);
  let gy = max(u.gy, 2u);
  return vec2<f32>(max(rw - 1.0, 1.0) / f32(gx - 1u), max(rh - 1.0, 1.0) / f32(gy - 1u));
}

// The control values of one lattice, copied from binding 11 once per
// workgroup (at most 16 x 16 points): each pixel reads 16 of them.
var<workgroup> pp_lat: array<vec2<f32>, 256>;

// Copies the lattice whose values start at float `base` of binding 11 into
// pp_lat; every invocation of the workgroup calls it, before any pixel pair.
fn pp_load_lattice(l: u32, lanes: u32, base: u32) {
  if (u.gx >= 2u) {
    let n = min(u.gx * max(u.gy, 2u), 256u);
    for (var i = l; i < n; i = i + lanes) {
      pp_lat[i] = vec2<f32>(in_f[base + 2u * i], in_f[base + 2u * i + 1u]);
    }
  }
  workgroupBarrier();
}

// The lattice displacement D at (xf, yf) of an rw x rh image, in pixels,
// from the lattice in pp_lat.
fn pp_disp(pos: vec2<f32>, rw: f32, rh: f32) -> vec2<f32> {
  if (u.gx < 2u) {
    return vec2<f32>(0.0);
  }
  if (!(pos.x >= 0.0 && pos.y >= 0.0 && pos.x <= rw - 1.0 && pos.y <= rh - 1.0)) {
    return vec2<f32>(0.0);
  }
  let gx = u.gx;
  let gy = max(u.gy, 2u);
  let uv = pos / pp_spacing(rw, rh);
  let i0 = floor(uv);
  let fr = clamp(uv - i0, vec2<f32>(0.0), vec2<f32>(1.0));
  let bu = bspline(fr.x);
  let bv = bspline(fr.y);
  var d = vec2<f32>(0.0);
  for (var jj = 0; jj < i32(pp_keep(4u)); jj = jj + 1) {
    let j = u32(clamp(i32(i0.y) - 1 + jj, 0, i32(gy) - 1));
    var row = vec2<f32>(0.0);
    for (var ii = 0; ii < 4; ii = ii + 1) {
      let i = u32(clamp(i32(i0.x) - 1 + ii, 0, i32(gx) - 1));
      row = row + bu[ii] * pp_lat[j * gx + i];
    }
    d = d + bv[jj] * row;
  }
  return d * vec2<f32>(max(rw, 1.0), max(rh, 1.0)) * 0.5;
}

// Per-pose lattice offset.
fn pp_lattice_base(z: u32) -> u32 {
  return select(0u, z * u.gx * u.gy * 2u, u.plane == 1u);
}

// ---- Pixel pairs -----------------------------------------------------------

struct PpPair {
  ok: bool,
  s: vec2<f32>,    // sample position on a, 0-based pixels
  x: vec3<f32>,    // the homogeneous point that Hi maps
  p: vec3<f32>,    // Hi x
  lat: vec2<f32>,  // lattice position: the undisplaced sample (lattice on a) or the grid pixel
}

// Pairs reference pixel (x, y) with its sample on a: the lattice displaces
// the sample when it lies on a, else the reference point; the sample must
// lie at least 2 pixels inside a.
fn pp_pair(x: u32, y: u32, hi: mat3x3<f32>) -> PpPair {
  var r: PpPair;
  r.ok = false;
  let xf = f32(x);
  let yf = f32(y);
  let cw = f32(u.cw);
  let ch = f32(u.ch);
  if (u.theme == 1u && u.gx >= 2u) {
    r.x = vec3<f32>(xf + 1.0, yf + 1.0, 1.0);
    r.p = hi * r.x;
    if (abs(r.p.z) < 1e-8) {
      return r;
    }
    r.lat = r.p.xy / r.p.z - 1.0;
    r.s = r.lat + pp_disp(r.lat, cw, ch);
  } else {
    let d = pp_disp(vec2<f32>(xf, yf), f32(u.w), f32(u.h));
    r.x = vec3<f32>(xf + 1.0 + d.x, yf + 1.0 + d.y, 1.0);
    r.p = hi * r.x;
    if (abs(r.p.z) < 1e-8) {
      return r;
    }
    r.lat = vec2<f32>(xf, yf);
    r.s = r.p.xy / r.p.z - 1.0;
  }
  r.ok = r.s.x >= 2.0 && r.s.x <= cw - 3.0 && r.s.y >= 2.0 && r.s.y <= ch - 3.0;
  return r;
}

// One ramp of the border taper and its slope.
fn pp_ramp(v: f32, lo: f32, hi: f32) -> vec2<f32> {
  let a = (v - lo) * 0.5;
  let b = (hi - v) * 0.5;
  let ca = clamp(a, 0.0, 1.0);
  let cb = clamp(b, 0.0, 1.0);
  let da = select(0.0, 0.5, a > 0.0 && a < 1.0);
  let db = select(0.0, -0.5, b > 0.0 && b < 1.0);
  return vec2<f32>(ca * cb, da * cb + ca * db);
}

// The taper T of a sample 2 pixels into the border, and its derivatives.
fn pp_taper(s: vec2<f32>) -> vec3<f32> {
  let rx = pp_ramp(s.x, 2.0, f32(u.cw) - 3.0);
  let ry = pp_ramp(s.y, 2.0, f32(u.ch) - 3.0);
  return vec3<f32>(rx.x * ry.x, rx.y * ry.x, rx.x * ry.y);
}

// Bilinear samples of the four planes of a (binding 1) at s: the value and
// its x and y derivatives. The taps are clamped to the image.
struct PpSample {
  v: vec4<f32>,
  dx: vec4<f32>,
  dy: vec4<f32>,
}

fn pp_tap(i: u32, np: u32) -> vec4<f32> {
  return vec4<f32>(in_a[i], in_a[np + i], in_a[2u * np + i], in_a[3u * np + i]);
}

fn pp_sample(s: vec2<f32>) -> PpSample {
  let f = floor(s);
  let ax = s.x - f.x;
  let ay = s.y - f.y;
  let x0 = u32(clamp(f.x, 0.0, f32(u.cw - 1u)));
  let y0 = u32(clamp(f.y, 0.0, f32(u.ch - 1u)));
  let x1 = min(x0 + 1u, u.cw - 1u);
  let y1 = min(y0 + 1u, u.ch - 1u);
  let np = u.cw * u.ch;
  let v00 = pp_tap(y0 * u.cw + x0, np);
  let v10 = pp_tap(y0 * u.cw + x1, np);
  let v01 = pp_tap(y1 * u.cw + x0, np);
  let v11 = pp_tap(y1 * u.cw + x1, np);
  var r: PpSample;
  r.v = mix(mix(v00, v10, ax), mix(v01, v11, ax), ay);
  r.dx = mix(v10 - v00, v11 - v01, ay);
  r.dy = mix(v01 - v00, v11 - v10, ax);
  return r;
}

// The reference features of pixel t (binding 2, w x h).
fn pp_ref(t: u32) -> vec4<f32> {
  let np = u.w * u.h;
  return vec4<f32>(in_b[t], in_b[np + t], in_b[2u * np + t], in_b[3u * np + t]);
}

// The edge weight of a pair and its derivative by the sample position:
// the sampled image's weight (binding 12, bilinear) times the reference
// pixel's (binding 13); (1, 0, 0) without edge weights.
fn pp_edge(s: vec2<f32>, t: u32) -> vec3<f32> {
  if ((u.plane_b & 1u) == 0u) {
    return vec3<f32>(1.0, 0.0, 0.0);
  }
  let f = floor(s);
  let ax = s.x - f.x;
  let ay = s.y - f.y;
  let x0 = u32(clamp(f.x, 0.0, f32(u.cw - 1u)));
  let y0 = u32(clamp(f.y, 0.0, f32(u.ch - 1u)));
  let x1 = min(x0 + 1u, u.cw - 1u);
  let y1 = min(y0 + 1u, u.ch - 1u);
  let w00 = w_a[y0 * u.cw + x0];
  let w10 = w_a[y0 * u.cw + x1];
  let w01 = w_a[y1 * u.cw + x0];
  let w11 = w_a[y1 * u.cw + x1];
  let wb = w_b[t];
  return wb * vec3<f32>(mix(mix(w00, w10, ax), mix(w01, w11, ax), ay), mix(w10 - w00, w11 - w01, ay),
                        mix(w01 - w00, w11 - w10, ax));
}

// The share of reference pixels [first, end) of workgroup wx of nw: one
// contiguous range of whole runs of PP_LANES pixels (one per invocation and
// step), so that each workgroup streams one region of both images.
fn pp_share(first: u32, end: u32, wx: u32, nw: u32) -> vec2<u32> {
  let block = ((end - first + nw - 1u) / nw + PP_LANES - 1u) / PP_LANES * PP_LANES;
  let a = min(end, first + wx * block);
  return vec2<u32>(a, min(end, a + block));
}

// Walks the reference pixels t = start, start + stride, ... without
// divisions per pixel.
struct PpWalk {
  t: u32,
  x: u32,
  y: u32,
  dx: u32,
  dy: u32,
  stride: u32,
}

fn pp_walk(start: u32, stride: u32) -> PpWalk {
  var w: PpWalk;
  w.t = start;
  w.x = start % u.w;
  w.y = start / u.w;
  w.dx = stride % u.w;
  w.dy = stride / u.w;
  w.stride = stride;
  return w;
}

fn pp_step(w: ptr<function, PpWalk>) {
  (*w).t = (*w).t + (*w).stride;
  (*w).x = (*w).x + (*w).dx;
  (*w).y = (*w).y + (*w).dy;
  if ((*w).x >= u.w) {
    (*w).x = (*w).x - u.w;
    (*w).y = (*w).y + 1u;
  }
}

// ---- Coefficients ----------------------------------------------------------
// The 102 coefficients of one pose: W 0..15, mu_B 16..19, M-hat 20..35,
// mu_A 36..39, g 40..84, Q 85..100, flag 101 (row-major 4 x 4 matrices).

struct PpCoefs {
  w: mat4x4<f32>,
  mh: mat4x4<f32>,
  q: mat4x4<f32>,
  mu_b: vec4<f32>,
  mu_a: vec4<f32>,
  vg: vec4<f32>,     // g_1..g_4 with the copula flag, else 0
  g0: f32,
  ga: vec4<f32>,     // g_1..g_4
  gb: vec4<f32>,     // g_5..g_8
  gab: mat4x4<f32>,  // g_{9+4i+j}
  gaa: mat4x4<f32>,  // symmetric: g on the diagonal, g/2 off it, of the a a products
  gbb: mat4x4<f32>,
}

fn pp_mat4(base: u32) -> mat4x4<f32> {
  return transpose(mat4x4<f32>(in_e[base], in_e[base + 1u], in_e[base + 2u], in_e[base + 3u], in_e[base + 4u],
                               in_e[base + 5u], in_e[base + 6u], in_e[base + 7u], in_e[base + 8u],
                               in_e[base + 9u], in_e[base + 10u], in_e[base + 11u], in_e[base + 12u],
                               in_e[base + 13u], in_e[base + 14u], in_e[base + 15u]));
}

fn pp_vec4(base: u32) -> vec4<f32> {
  return vec4<f32>(in_e[base], in_e[base + 1u], in_e[base + 2u], in_e[base + 3u]);
}

fn pp_tri_mat(base: u32) -> mat4x4<f32> {
  var m: mat4x4<f32>;
  var k = base;
  for (var i = 0u; i < 4u; i = i + 1u) {
    for (var j = i; j < 4u; j = j + 1u) {
      let v = in_e[k];
      k = k + 1u;
      if (i == j) {
        m[i][i] = v;
      } else {
        m[i][j] = 0.5 * v;
        m[j][i] = 0.5 * v;
      }
    }
  }
  return m;
}

// The coefficients at float `base` of binding 10.
fn pp_coefs(base: u32) -> PpCoefs {
  var c: PpCoefs;
  c.w = pp_mat4(base);
  c.mu_b = pp_vec4(base + 16u);
  c.mh = pp_mat4(base + 20u);
  c.mu_a = pp_vec4(base + 36u);
  c.g0 = in_e[base + 40u];
  c.ga = pp_vec4(base + 41u);
  c.gb = pp_vec4(base + 45u);
  c.gab = pp_mat4(base + 49u);
  c.gaa = pp_tri_mat(base + 65u);
  c.gbb = pp_tri_mat(base + 75u);
  c.q = pp_mat4(base + 85u);
  c.vg = select(vec4<f32>(0.0), c.ga, in_e[base + 101u] > 0.5);
  return c;
}

// The score's derivative by the sampled features of one pair.
fn pp_resid(c: PpCoefs, a: vec4<f32>, b: vec4<f32>) -> vec4<f32> {
  return 2.0 * (c.w * (b - c.mu_b) - c.mh * (a - c.mu_a)) + c.vg;
}

// The score's derivative by the weight of one pair: the sum of g_k times
// the 45 monomials of the moment layout.
fn pp_phi(c: PpCoefs, a: vec4<f32>, b: vec4<f32>) -> f32 {
  return c.g0 + dot(c.ga, a) + dot(c.gb, b) + dot(a, c.gab * b) + dot(a, c.gaa * a) + dot(b, c.gbb * b);
}

// The derivative of the score by the sample position of one pair of
// weight we (edge weight, with its gradient dwe) and taper t: through the
// sampled features and through the pair weight.
fn pp_pull(c: PpCoefs, sm: PpSample, b: vec4<f32>, we: vec3<f32>, t: vec3<f32>) -> vec2<f32> {
  let om = we.x * t.x;
  let r = pp_resid(c, sm.v, b);
  var pull = om * vec2<f32>(dot(r, sm.dx), dot(r, sm.dy));
  let dw = we.x * t.yz + t.x * we.yz;
  if (dw.x != 0.0 || dw.y != 0.0) {
    pull = pull + pp_phi(c, sm.v, b) * dw;
  }
  return pull;
}

// ---- Moment sums -----------------------------------------------------------
// The 45 sums of moments.h: n, sum w a_i, sum w b_j, sum w a_i b_j (i
// major), the upper triangles of sum w a_i a_j and sum w b_i b_j.

struct PpMoments {
  n: f32,
  sa: vec4<f32>,
  sb: vec4<f32>,
  ab0: vec4<f32>,
  ab1: vec4<f32>,
  ab2: vec4<f32>,
  ab3: vec4<f32>,
  aa0: vec4<f32>,
  aa1: vec3<f32>,
  aa2: vec2<f32>,
  aa3: f32,
  bb0: vec4<f32>,
  bb1: vec3<f32>,
  bb2: vec2<f32>,
  bb3: f32,
}

var<workgroup> pp_sums: array<f32, 45>;

fn pp_add(m: ptr<function, PpMoments>, w: f32, a: vec4<f32>, b: vec4<f32>) {
  let wa = w * a;
  let wb = w * b;
  (*m).n = (*m).n + w;
  (*m).sa = (*m).sa + wa;
  (*m).sb = (*m).sb + wb;
  (*m).ab0 = (*m).ab0 + wa.x * b;
  (*m).ab1 = (*m).ab1 + wa.y * b;
  (*m).ab2 = (*m).ab2 + wa.z * b;
  (*m).ab3 = (*m).ab3 + wa.w * b;
  (*m).aa0 = (*m).aa0 + wa.x * a;
  (*m).aa1 = (*m).aa1 + wa.y * a.yzw;
  (*m).aa2 = (*m).aa2 + wa.z * a.zw;
  (*m).aa3 = (*m).aa3 + wa.w * a.w;
  (*m).bb0 = (*m).bb0 + wb.x * b;
  (*m).bb1 = (*m).bb1 + wb.y * b.yzw;
  (*m).bb2 = (*m).bb2 + wb.z * b.zw;
  (*m).bb3 = (*m).bb3 + wb.w * b.w;
}

// Invocation k < 45 receives the workgroup's total of moment sum k.
fn pp_reduce_moments(l: u32, m: PpMoments) -> f32 {
  let v = array<f32, 45>(m.n, m.sa.x, m.sa.y, m.sa.z, m.sa.w, m.sb.x, m.sb.y, m.sb.z, m.sb.w, m.ab0.x, m.ab0.y,
                         m.ab0.z, m.ab0.w, m.ab1.x, m.ab1.y, m.ab1.z, m.ab1.w, m.ab2.x, m.ab2.y, m.ab2.z, m.ab2.w,
                         m.ab3.x, m.ab3.y, m.ab3.z, m.ab3.w, m.aa0.x, m.aa0.y, m.aa0.z, m.aa0.w, m.aa1.x, m.aa1.y,
                         m.aa1.z, m.aa2.x, m.aa2.y, m.aa3, m.bb0.x, m.bb0.y, m.bb0.z, m.bb0.w, m.bb1.x, m.bb1.y,
                         m.bb1.z, m.bb2.x, m.bb2.y, m.bb3);
  for (var k = 0u; k < 45u; k = k + 1u) {
    pp_cols[k * PP_LANES + l] = v[k];
  }
  return pp_column(l);
}

// ---- overlap_moments ---------------------------------------------------------

@compute @workgroup_size(64)
fn overlap_moments(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>,
                   @builtin(num_workgroups) nwg: vec3<u32>) {
  let z = wid.z;
  if (z >= max(u.n_keys, 1u)) {
    return;
  }
  pp_load_lattice(l, PP_LANES, pp_lattice_base(z));
  let hi = pose_inverse(pp_pose(9u * z), PP_DET_FLOOR);
  let npx = u.w * u.h;
  var m: PpMoments;
  let share = pp_share(0u, npx, wid.x, nwg.x);
  for (var wk = pp_walk(share.x + l, PP_LANES); wk.t < share.y; pp_step(&wk)) {
    let pr = pp_pair(wk.x, wk.y, hi);
    if (!pr.ok) {
      continue;
    }
    let w = pp_edge(pr.s, wk.t).x * pp_taper(pr.s).x;
    if (!(w > 0.0)) {
      continue;
    }
    pp_add(&m, w, pp_sample(pr.s).v, pp_ref(wk.t));
  }
  let r = pp_reduce_moments(l, m);
  if (l < 45u) {
    out_a[(z * nwg.x + wid.x) * 45u + l] = r;
  }
}

// ---- moments_coefs -------------------------------------------------------------
// Its loops that store to memory, and the outer loops of the factorisations,
// run on pp_keep bounds: CPU drivers expand every store site of an unrolled
// loop once per SIMD lane, at a high cost in compile time.

var<workgroup> pp_coef: array<f32, 102>;
var<workgroup> pp_score: f32;

fn pp_tri(i: u32, j: u32) -> u32 {
  let a = min(i, j);
  let b = max(i, j);
  return 4u * a - (a * (a - 1u)) / 2u + (b - a);
}

struct PpChol4 {
  l: mat4x4<f32>,
  ok: bool,
}

// Lower Cholesky factor; fails unless every pivot is positive.
fn pp_chol4(g: mat4x4<f32>) -> PpChol4 {
  var r: PpChol4;
  r.ok = true;
  for (var i = 0u; i < pp_keep(4u); i = i + 1u) {
    for (var j = 0u; j <= i; j = j + 1u) {
      var s = g[j][i];
      for (var k = 0u; k < j; k = k + 1u) {
        s = s - r.l[k][i] * r.l[k][j];
      }
      if (i == j) {
        if (!(s > 0.0)) {
          r.ok = false;
          return r;
        }
        r.l[i][i] = sqrt(s);
      } else {
        r.l[j][i] = s / r.l[j][j];
      }
    }
  }
  return r;
}

// (L L^T)^-1 from the lower factor L.
fn pp_chol_inv4(l: mat4x4<f32>) -> mat4x4<f32> {
  var x: mat4x4<f32>;
  for (var c = 0u; c < pp_keep(4u); c = c + 1u) {
    var y: vec4<f32>;
    for (var i = 0u; i < 4u; i = i + 1u) {
      var s = select(0.0, 1.0, i == c);
      for (var k = 0u; k < i; k = k + 1u) {
        s = s - l[k][i] * y[k];
      }
      y[i] = s / l[i][i];
    }
    for (var ii = 0; ii < 4; ii = ii + 1) {
      let i = u32(3 - ii);
      var s = y[i];
      for (var k = i + 1u; k < 4u; k = k + 1u) {
        s = s - l[i][k] * x[c][k];
      }
      x[c][i] = s / l[i][i];
    }
  }
  return x;
}

fn pp_trace4(m: mat4x4<f32>) -> f32 {
  return m[0][0] + m[1][1] + m[2][2] + m[3][3];
}

fn pp_put_mat4(at: u32, m: mat4x4<f32>) {
  for (var i = 0u; i < pp_keep(4u); i = i + 1u) {
    for (var j = 0u; j < pp_keep(4u); j = j + 1u) {
      pp_coef[at + 4u * i + j] = m[j][i];
    }
  }
}

// The SMI score of the summed moments, global (exact = false) or
// exact, with its coefficients in pp_coef; NO_SCORE (and zero coefficients)
// when undefined.
fn pp_smi_coefs(sums: array<f32, 45>, exact: bool, ridge: f32) {
  for (var k = 0u; k < 102u; k = k + 1u) {
    pp_coef[k] = 0.0;
  }
  pp_score = NO_SCORE;
  var s = sums;
  let n = s[0];
  if (!(n >= MIN_COUNT)) {
    return;
  }
  let mu_a = vec4<f32>(s[1], s[2], s[3], s[4]) / n;
  let mu_b = vec4<f32>(s[5], s[6], s[7], s[8]) / n;
  var c: mat4x4<f32>;
  for (var i = 0u; i < 4u; i = i + 1u) {
    for (var j = 0u; j < 4u; j = j + 1u) {
      c[j][i] = s[9u + 4u * i + j] / n - mu_a[i] * mu_b[j];
    }
  }
  var w = c;
  var mh: mat4x4<f32>;
  var nh: mat4x4<f32>;
  var q = c * transpose(c);
  var phi = 0.0;
  if (exact) {
    var ga: mat4x4<f32>;
    var gb: mat4x4<f32>;
    for (var i = 0u; i < 4u; i = i + 1u) {
      for (var j = 0u; j < 4u; j = j + 1u) {
        ga[j][i] = s[25u + pp_tri(i, j)] / n - mu_a[i] * mu_a[j];
        gb[j][i] = s[35u + pp_tri(i, j)] / n - mu_b[i] * mu_b[j];
      }
    }
    let ra = ridge * max(pp_trace4(ga) * 0.25, 1e-12);
    let rb = ridge * max(pp_trace4(gb) * 0.25, 1e-12);
    for (var i = 0u; i < 4u; i = i + 1u) {
      ga[i][i] = ga[i][i] + ra;
      gb[i][i] = gb[i][i] + rb;
    }
    let la = pp_chol4(ga);
    let lb = pp_chol4(gb);
    if (!la.ok || !lb.ok) {
      return;
    }
    let gai = pp_chol_inv4(la.l);
    let gbi = pp_chol_inv4(lb.l);
    w = (gai * c) * gbi;
    for (var j = 0u; j < 4u; j = j + 1u) {
      phi = phi + dot(w[j], c[j]);
    }
    mh = (w * transpose(c)) * gai;
    nh = (transpose(w) * c) * gbi;
    let tm = pp_trace4(mh) * ridge * 0.25;
    let tn = pp_trace4(nh) * ridge * 0.25;
    for (var i = 0u; i < 4u; i = i + 1u) {
      mh[i][i] = mh[i][i] + tm;
      nh[i][i] = nh[i][i] + tn;
    }
    q = mh;
  } else {
    for (var j = 0u; j < 4u; j = j + 1u) {
      phi = phi + dot(c[j], c[j]);
    }
  }
  let score = n * phi;
  if (!(abs(score) <= 3.0e38)) {
    return;
  }
  pp_put_mat4(0u, w);
  pp_put_mat4(20u, mh);
  pp_put_mat4(85u, q);
  for (var i = 0u; i < pp_keep(4u); i = i + 1u) {
    pp_coef[16u + i] = mu_b[i];
    pp_coef[36u + i] = mu_a[i];
    var gi = 0.0;
    var gj = 0.0;
    for (var j = 0u; j < pp_keep(4u); j = j + 1u) {
      gi = gi - 2.0 * w[j][i] * mu_b[j] + 2.0 * mh[j][i] * mu_a[j];
      gj = gj - 2.0 * w[i][j] * mu_a[j] + 2.0 * nh[j][i] * mu_b[j];
      pp_coef[40u + 9u + 4u * i + j] = 2.0 * w[j][i];
      if (j >= i) {
        let f = select(2.0, 1.0, i == j);
        pp_coef[40u + 25u + pp_tri(i, j)] = -f * mh[j][i];
        pp_coef[40u + 35u + pp_tri(i, j)] = -f * nh[j][i];
      }
    }
    pp_coef[41u + i] = gi;
    pp_coef[45u + i] = gj;
  }
  var rest = 0.0;
  for (var k = 1u; k < 45u; k = k + 1u) {
    rest = rest + pp_coef[40u + k] * s[k];
  }
  pp_coef[40u] = (score - rest) / n;
  pp_score = score;
}

fn pp_put_coef(lane: u32, pose: u32, k: u32, v: f32) {
  if (lane == 0u) {
    out_a[pose * 102u + k] = v;
  } else {
    out_c[pose * 102u + k] = v;
  }
}

fn pp_put_score(lane: u32, pose: u32, v: f32) {
  if (lane == 0u) {
    out_b[pose] = v;
  } else {
    out_d[pose] = v;
  }
}

// Workgroup (pose, lane): lane 0 sums binding 1 (u.n rows per pose) into
// bindings 4 (coefficients) and 5 (score); lane 1 sums binding 3 (u.n_keys
// rows) into 14 and 15. `code` is the score code: < 2 SMI (u.plane: exact),
// 2 E4, 3 lambda-max. Every invocation that works sums the rows itself and
// writes only what it alone computes, so the kernel needs no barrier (each
// one costs compile time on CPU drivers).
// The 45 moment sums of a pose on a lane, added over its partial rows in
// row order.
fn pp_moment_sums(pose: u32, lane: u32) -> array<f32, 45> {
  let rows = select(u.n, u.n_keys, lane == 1u);
  var sums: array<f32, 45>;
  for (var r = 0u; r < rows; r = r + 1u) {
    for (var k = 0u; k < 45u; k = k + 1u) {
      let i = (pose * rows + r) * 45u + k;
      if (lane == 0u) {
        sums[k] = sums[k] + in_a[i];
      } else {
        sums[k] = sums[k] + in_c[i];
      }
    }
  }
  return sums;
}

// Whether workgroup (pose, lane) has a pose to finish.
fn pp_has_pose(pose: u32, lane: u32) -> bool {
  return (lane == 0u && pose < u.cw) || (lane == 1u && pose < u.ch);
}

// The copula families' coefficients and score; the score family's are in
// moments_coefs, apart, so that its pipeline holds none of the copula code.
fn pp_moments_coefs(l: u32, wid: vec3<u32>, code: u32) {
  let pose = wid.x;
  let lane = wid.y;
  if (!pp_has_pose(pose, lane) || l >= 45u) {
    return;
  }
  let sums = pp_moment_sums(pose, lane);
  // Copula families: invocation k < K takes the central difference in sum
  // k and writes what depends on it: g_k, and W or M-hat entries from it.
  let mode = code;
  let s = sums;
  let n = s[0];
  // The score, and for sums k < K the scores a step up and down in sum k,
  // from one copy of the copula functions.
  let h = copula_diff_step(s[l], n);
  let evals = select(1u, 3u, l < select(45u, 25u, mode == 2u));
  var at: array<f32, 3>;
  for (var e = 0u; e < evals; e = e + 1u) {
    var x = s;
    x[l] = s[l] + select(select(-h, h, e == 1u), 0.0, e == 0u);
    at[e] = copula_score_sums(x, mode, u.ridge);
  }
  let s0 = at[0];
  let defined = n >= MIN_COUNT && s0 != 0.0;
  var g = 0.0;
  if (evals == 3u && defined) {
    g = (at[1] - at[2]) / (2.0 * h);
  }
  pp_put_coef(lane, pose, 40u + l, g);
  if (l >= 9u && l < 25u) {
    pp_put_coef(lane, pose, l - 9u, 0.5 * g);  // W
  }
  if (l >= 25u && l < 35u) {
    // M-hat from the a a product (i, j): -g on the diagonal, -g/2 off it.
    var i = 0u;
    var t = l - 25u;
    for (var row = 4u; t >= row; row = row - 1u) {
      t = t - row;
      i = i + 1u;
    }
    let j = i + t;
    if (i == j) {
      pp_put_coef(lane, pose, 20u + 5u * i, -g);
    } else {
      pp_put_coef(lane, pose, 20u + 4u * i + j, -0.5 * g);
      pp_put_coef(lane, pose, 20u + 4u * j + i, -0.5 * g);
    }
  }
  if (l == 0u) {
    for (var k = 0u; k < pp_keep(4u); k = k + 1u) {
      pp_put_coef(lane, pose, 16u + k, 0.0);  // mu_B
      pp_put_coef(lane, pose, 36u + k, 0.0);  // mu_A
    }
    var q: array<f32, 16>;
    if (mode == 3u && defined) {
      var m = s;
      for (var k = 1u; k < 45u; k = k + 1u) {
        m[k] = m[k] / n;
      }
      q = copula_lmax_q(m, u.ridge);
    }
    for (var k = 0u; k < pp_keep(16u); k = k + 1u) {
      pp_put_coef(lane, pose, 85u + k, q[k]);
    }
    pp_put_coef(lane, pose, 101u, select(0.0, 1.0, defined));
    pp_put_score(lane, pose, select(s0, NO_SCORE, !(n >= MIN_COUNT)));
  }
}

// One entry point per score family, so that each pipeline holds the code of
// its own family only (the three together took some 10 s to compile on CPU
// drivers).
@compute @workgroup_size(64)
fn moments_coefs(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let pose = wid.x;
  let lane = wid.y;
  if (!pp_has_pose(pose, lane) || l >= 1u) {
    return;
  }
  pp_smi_coefs(pp_moment_sums(pose, lane), u.plane == 1u, u.ridge);
  for (var k = 0u; k < 102u; k = k + 1u) {
    pp_put_coef(lane, pose, k, pp_coef[k]);
  }
  pp_put_score(lane, pose, pp_score);
}

@compute @workgroup_size(64)
fn moments_coefs_e4(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  pp_moments_coefs(l, wid, 2u);
}

@compute @workgroup_size(64)
fn moments_coefs_lmax(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  pp_moments_coefs(l, wid, 3u);
}

// ---- tangent_grad --------------------------------------------------------------

// Workgroup (wx, 0, z): the tangent gradient of pose z over its share of the
// reference pixels, and with u.min_n = 1 the upper triangle of the
// Gauss-Newton matrix (44 sums, handed over at once; a split into a gradient
// and a matrix pass compiled no faster and ran slower). Poses at binding 3, coefficients at binding 10 (102
// per pose), the 8 generators at binding 9 (9 f32 each, row-major).
@compute @workgroup_size(64)
fn tangent_grad(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>,
                @builtin(num_workgroups) nwg: vec3<u32>) {
  let z = wid.z;
  if (z >= max(u.n, 1u)) {
    return;
  }
  pp_load_lattice(l, PP_LANES, pp_lattice_base(z));
  let hi = pose_inverse(pp_pose(9u * z), PP_DET_FLOOR);
  let c = pp_coefs(z * 102u);
  let hess = u.min_n == 1u;
  var mk: array<mat3x3<f32>, 8>;
  for (var k = 0u; k < 8u; k = k + 1u) {
    let b = 9u * k;
    let gk = mat3x3<f32>(in_d[b], in_d[b + 3u], in_d[b + 6u], in_d[b + 1u], in_d[b + 4u], in_d[b + 7u],
                         in_d[b + 2u], in_d[b + 5u], in_d[b + 8u]);
    mk[k] = (hi * gk) * -1.0;
  }
  var grad: array<f32, 8>;
  var gn: array<f32, 36>;
  let share = pp_share(0u, u.w * u.h, wid.x, nwg.x);
  for (var wk = pp_walk(share.x + l, PP_LANES); wk.t < share.y; pp_step(&wk)) {
    let pr = pp_pair(wk.x, wk.y, hi);
    if (!pr.ok) {
      continue;
    }
    let we = pp_edge(pr.s, wk.t);
    let t = pp_taper(pr.s);
    let om = we.x * t.x;
    if (!(om > 0.0) && t.y == 0.0 && t.z == 0.0 && we.y == 0.0 && we.z == 0.0) {
      continue;
    }
    let sm = pp_sample(pr.s);
    let b = pp_ref(wk.t);
    let pull = pp_pull(c, sm, b, we, t);
    var d: array<vec2<f32>, 8>;
    for (var k = 0u; k < 8u; k = k + 1u) {
      d[k] = pp_proj(mk[k] * pr.x, pr.p);
      grad[k] = grad[k] + dot(pull, d[k]);
    }
    if (hess) {
      // s = omega [dxa^T Q dxa, dxa^T Q dya; dya^T Q dxa, dya^T Q dya];
      // entry (k, m) is d_k^T s d_m.
      let qx = c.q * sm.dx;
      let qy = c.q * sm.dy;
      let sq = om * mat2x2<f32>(dot(sm.dx, qx), dot(sm.dy, qx), dot(sm.dx, qy), dot(sm.dy, qy));
      var sd: array<vec2<f32>, 8>;
      for (var m = 0u; m < 8u; m = m + 1u) {
        sd[m] = sq * d[m];
      }
      var e = 0u;
      for (var k = 0u; k < 8u; k = k + 1u) {
        for (var m = k; m < 8u; m = m + 1u) {
          gn[e] = gn[e] + dot(d[k], sd[m]);
          e = e + 1u;
        }
      }
    }
  }
  for (var k = 0u; k < 8u; k = k + 1u) {
    pp_cols[k * PP_LANES + l] = grad[k];
  }
  for (var k = 0u; k < 36u; k = k + 1u) {
    pp_cols[(8u + k) * PP_LANES + l] = gn[k];
  }
  let r = pp_column(l);
  if (l < select(8u, 44u, hess)) {  // without the matrix, floats 8..43 stay unwritten
    out_a[(z * nwg.x + wid.x) * 44u + l] = r;
  }
}

// ---- ffd_grad ------------------------------------------------------------------

struct PpTaps {
  bu: vec4<f32>,
  bv: vec4<f32>,
  i0: vec2<i32>,
}

// The cubic B-spline taps of lattice position lat (pixels of the lattice's
// image, spacing sp).
fn pp_lattice_taps(lat: vec2<f32>, sp: vec2<f32>) -> PpTaps {
  let uv = lat / sp;
  let f = floor(uv);
  let fr = clamp(uv - f, vec2<f32>(0.0), vec2<f32>(1.0));
  var r: PpTaps;
  r.bu = bspline(fr.x);
  r.bv = bspline(fr.y);
  r.i0 = vec2<i32>(f);
  return r;
}

// Sum of the basis weights of the taps that land on control column (or row)
// i after clamping to [0, g - 1].
fn pp_basis_at(b: vec4<f32>, i0: i32, i: i32, g: i32) -> f32 {
  var s = 0.0;
  for (var k = 0; k < 4; k = k + 1) {
    s = s + select(0.0, b[k], clamp(i0 - 1 + k, 0, g - 1) == i);
  }
  return s;
}

// The sample's derivative by a unit displacement of the lattice, x and y
// columns, in pixels of the lattice's image scaled to destN units.
fn pp_lattice_jac(pr: PpPair, hi: mat3x3<f32>, half: vec2<f32>) -> mat2x2<f32> {
  if (u.theme == 1u) {
    return mat2x2<f32>(half.x, 0.0, 0.0, half.y);
  }
  return mat2x2<f32>(pp_proj(hi[0] * half.x, pr.p), pp_proj(hi[1] * half.y, pr.p));
}

// The lattice's image: the sampled image (u.theme = 1) or the reference grid.
fn pp_lattice_size() -> vec2<f32> {
  return select(vec2<f32>(f32(u.w), f32(u.h)), vec2<f32>(f32(u.cw), f32(u.ch)), u.theme == 1u);
}

// Workgroup (wx, 0, z): the derivative of pose z's score by the x and y
// values of 16 control points from u.n_keys on, over its share of the
// reference pixels.
@compute @workgroup_size(64)
fn ffd_grad(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>,
            @builtin(num_workgroups) nwg: vec3<u32>) {
  let z = wid.z;
  if (z >= max(u.n, 1u)) {
    return;
  }
  pp_load_lattice(l, PP_LANES, pp_lattice_base(z));
  let row = (z * nwg.x + wid.x) * 32u;
  let h = pp_pose(9u * z);
  if (!(abs(determinant(h)) >= 1e-12)) {
    if (l < 32u) {
      out_a[row + l] = 0.0;
    }
    return;
  }
  let hi = pose_inverse(h, PP_DET_FLOOR);
  let c = pp_coefs(z * 102u);
  let gx = max(u.gx, 2u);
  let gy = max(u.gy, 2u);
  let c0 = min(u.n_keys, gx * gy);
  let count = min(16u, gx * gy - c0);
  let size = pp_lattice_size();
  let sp = pp_spacing(size.x, size.y);
  let half = vec2<f32>(max(size.x, 1.0), max(size.y, 1.0)) * 0.5;
  // The chunk's control rows, and its columns when it lies in one row: a
  // pixel whose taps miss them adds nothing, so it is skipped before it is
  // sampled, and with the lattice on the reference grid only the band of
  // pixel rows that can reach them is walked.
  let rows = vec2<i32>(i32(c0 / gx), i32((c0 + max(count, 1u) - 1u) / gx));
  var cols = vec2<i32>(0, i32(gx) - 1);
  if (rows.x == rows.y) {
    cols = vec2<i32>(i32(c0 % gx), i32((c0 + max(count, 1u) - 1u) % gx));
  }
  let npx = u.w * u.h;
  var t_begin = 0u;
  var t_end = npx;
  if (u.theme != 1u) {
    t_begin = min(u32(max(f32(rows.x - 2) * sp.y, 0.0)), u.h) * u.w;
    t_end = min(u32(ceil(f32(rows.y + 2) * sp.y)) + 1u, u.h) * u.w;
  }
  var acc: array<f32, 32>;
  let share = pp_share(t_begin, t_end, wid.x, nwg.x);
  for (var wk = pp_walk(share.x + l, PP_LANES); wk.t < share.y; pp_step(&wk)) {
    var lat = vec2<f32>(f32(wk.x), f32(wk.y));
    if (u.theme == 1u) {
      let q = hi * vec3<f32>(lat + 1.0, 1.0);
      if (abs(q.z) < 1e-8) {
        continue;
      }
      lat = q.xy / q.z - 1.0;
    }
    let i0 = vec2<i32>(floor(lat / sp));
    let lo = clamp(i0 - 1, vec2<i32>(0), vec2<i32>(i32(gx) - 1, i32(gy) - 1));
    let hi_tap = clamp(i0 + 2, vec2<i32>(0), vec2<i32>(i32(gx) - 1, i32(gy) - 1));
    if (hi_tap.y < rows.x || lo.y > rows.y || hi_tap.x < cols.x || lo.x > cols.y) {
      continue;
    }
    let pr = pp_pair(wk.x, wk.y, hi);
    if (!pr.ok) {
      continue;
    }
    let we = pp_edge(pr.s, wk.t);
    let t = pp_taper(pr.s);
    let sm = pp_sample(pr.s);
    let b = pp_ref(wk.t);
    let pull = pp_pull(c, sm, b, we, t);
    let jac = pp_lattice_jac(pr, hi, half);
    let gxy = vec2<f32>(dot(pull, jac[0]), dot(pull, jac[1]));
    if (!(abs(gxy.x) + abs(gxy.y) < 3.0e38)) {
      continue;
    }
    let tp = pp_lattice_taps(pr.lat, sp);
    for (var m = 0u; m < 16u; m = m + 1u) {
      let pt = c0 + m;
      let wgt = pp_basis_at(tp.bu, tp.i0.x, i32(pt % gx), i32(gx)) * pp_basis_at(tp.bv, tp.i0.y, i32(pt / gx), i32(gy));
      acc[2u * m] = acc[2u * m] + wgt * gxy.x;
      acc[2u * m + 1u] = acc[2u * m + 1u] + wgt * gxy.y;
    }
  }
  for (var k = 0u; k < 32u; k = k + 1u) {
    pp_cols[k * PP_LANES + l] = select(0.0, acc[k], k < 2u * count);
  }
  let r = pp_column(l);
  if (l < 32u) {
    out_a[row + l] = select(0.0, r, r == r);
  }
}

// ---- gather_sel ----------------------------------------------------------------

// Copies the pose picked by binding 9 (its index as an f32) and its 102
// coefficients into the selection block of lane 0 (binding 4), and with
// u.n >= 2 of lane 1 (binding 5).
@compute @workgroup_size(64)
fn gather_sel(@builtin(local_invocation_index) l: u32) {
  let k = u32(max(in_d[0], 0.0));
  for (var i = l; i < 102u; i = i + 64u) {
    out_a[SEL_COEF + i] = in_a[102u * k + i];
    if (u.n >= 2u) {
      out_b[SEL_COEF + i] = in_e[102u * k + i];
    }
  }
  if (l < 9u) {
    out_a[l] = in_c[9u * k + l];
    if (u.n >= 2u) {
      out_b[l] = in_f[9u * k + l];
    }
  }
}

// ---- ffd_cells -------------------------------------------------------------------

var<workgroup> pp_cell: array<f32, 3328>;  // 13 values x 256 pixels of a tile
var<workgroup> pp_qpsd: array<f32, 16>;
var<workgroup> pp_box: vec4<i32>;

// The positive semi-definite part of (Q + Q^T) / 2 by cyclic Jacobi sweeps.
fn pp_psd4(q: mat4x4<f32>) -> mat4x4<f32> {
  var a = (q + transpose(q)) * 0.5;
  var v = mat4x4<f32>(1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0);
  for (var sweep = 0u; sweep < pp_keep(8u); sweep = sweep + 1u) {
    for (var p = 0u; p < 3u; p = p + 1u) {
      for (var r = p + 1u; r < 4u; r = r + 1u) {
        let apr = a[r][p];
        if (abs(apr) < 1e-30) {
          continue;
        }
        let theta = (a[r][r] - a[p][p]) / (2.0 * apr);
        let t = select(-1.0, 1.0, theta >= 0.0) / (abs(theta) + sqrt(theta * theta + 1.0));
        let cs = 1.0 / sqrt(t * t + 1.0);
        let sn = t * cs;
        // A <- J^T A J, V <- V J with J the rotation in the (p, r) plane.
        for (var k = 0u; k < 4u; k = k + 1u) {
          let akp = a[p][k];
          let akr = a[r][k];
          a[p][k] = cs * akp - sn * akr;
          a[r][k] = sn * akp + cs * akr;
        }
        for (var k = 0u; k < 4u; k = k + 1u) {
          let apk = a[k][p];
          let ark = a[k][r];
          a[k][p] = cs * apk - sn * ark;
          a[k][r] = sn * apk + cs * ark;
        }
        for (var k = 0u; k < 4u; k = k + 1u) {
          let vkp = v[p][k];
          let vkr = v[r][k];
          v[p][k] = cs * vkp - sn * vkr;
          v[r][k] = sn * vkp + cs * vkr;
        }
      }
    }
  }
  var lam: mat4x4<f32>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    lam[k][k] = max(a[k][k], 0.0);
  }
  return v * lam * transpose(v);
}

// The basis-pair index (a, b) of the ten pairs (0,0), (0,1), (0,2), (0,3),
// (1,1), (1,2), (1,3), (2,2), (2,3), (3,3).
fn pp_pair_of(q: u32) -> vec2<u32> {
  var pairs = array<vec2<u32>, 10>(vec2<u32>(0u, 0u), vec2<u32>(0u, 1u), vec2<u32>(0u, 2u), vec2<u32>(0u, 3u),
                                   vec2<u32>(1u, 1u), vec2<u32>(1u, 2u), vec2<u32>(1u, 3u), vec2<u32>(2u, 2u),
                                   vec2<u32>(2u, 3u), vec2<u32>(3u, 3u));
  return pairs[q];
}

// Workgroup m: lattice cell m / u.n_keys, chunk m % u.n_keys of the cell's
// pixels; the selected pose at binding 3, its coefficients at binding 10.
@compute @workgroup_size(256)
fn ffd_cells(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  let chunks = max(u.n_keys, 1u);
  let m = wid.x;
  let cell = m / chunks;
  let chunk = m % chunks;
  let gx = max(u.gx, 2u);
  let gy = max(u.gy, 2u);
  let iu = cell % gx;
  let iv = cell / gx;
  let h = pp_pose(0u);
  let hi = pose_inverse(h, PP_DET_FLOOR);
  let c = pp_coefs(0u);
  let size = pp_lattice_size();
  let sp = pp_spacing(size.x, size.y);
  let half = vec2<f32>(max(size.x, 1.0), max(size.y, 1.0)) * 0.5;
  pp_load_lattice(l, 256u, 0u);
  if (l == 0u) {
    let qp = pp_psd4(c.q);
    for (var i = 0u; i < 4u; i = i + 1u) {
      for (var j = 0u; j < 4u; j = j + 1u) {
        pp_qpsd[4u * i + j] = qp[j][i];
      }
    }
    // The cell's box of reference pixels, widened by one pixel.
    var lo = vec2<f32>(0.0);
    var hiv = vec2<f32>(-1.0);
    if (u.theme == 1u) {
      var first = true;
      for (var k = 0u; k < 4u; k = k + 1u) {
        let corner = vec2<f32>(f32(iu + (k & 1u)), f32(iv + (k >> 1u))) * sp + 1.0;
        let q = h * vec3<f32>(corner, 1.0);
        if (abs(q.z) < 1e-8) {
          continue;
        }
        let pt = q.xy / q.z - 1.0;
        if (first) {
          lo = pt;
          hiv = pt;
          first = false;
        } else {
          lo = min(lo, pt);
          hiv = max(hiv, pt);
        }
      }
      if (first) {
        pp_box = vec4<i32>(0, 0, -1, -1);
      } else {
        lo = clamp(floor(lo) - 1.0, vec2<f32>(-1.0), vec2<f32>(f32(u.w), f32(u.h)));
        hiv = clamp(ceil(hiv) + 1.0, vec2<f32>(-1.0), vec2<f32>(f32(u.w), f32(u.h)));
        pp_box = vec4<i32>(max(vec2<i32>(lo), vec2<i32>(0)),
                           min(vec2<i32>(hiv), vec2<i32>(i32(u.w) - 1, i32(u.h) - 1)));
      }
    } else {
      let x0 = max(0, i32(floor(f32(iu) * sp.x)) - 1);
      let y0 = max(0, i32(floor(f32(iv) * sp.y)) - 1);
      let x1 = min(i32(u.w) - 1, i32(ceil(f32(iu + 1u) * sp.x)) + 1);
      let y1 = min(i32(u.h) - 1, i32(ceil(f32(iv + 1u) * sp.y)) + 1);
      pp_box = vec4<i32>(x0, y0, x1, y1);
    }
  }
  workgroupBarrier();
  let box = workgroupUniformLoad(&pp_box);
  let qp = transpose(mat4x4<f32>(pp_qpsd[0], pp_qpsd[1], pp_qpsd[2], pp_qpsd[3], pp_qpsd[4], pp_qpsd[5],
                                 pp_qpsd[6], pp_qpsd[7], pp_qpsd[8], pp_qpsd[9], pp_qpsd[10], pp_qpsd[11],
                                 pp_qpsd[12], pp_qpsd[13], pp_qpsd[14], pp_qpsd[15]));
  let bw = u32(max(box.z - box.x + 1, 0));
  let bh = u32(max(box.w - box.y + 1, 0));
  let tiles = (bw * bh + 255u) / 256u;
  let t_from = chunk * tiles / chunks;
  let t_to = (chunk + 1u) * tiles / chunks;
  // Invocation l < 20 sums, over half l / 10 of each tile in pixel order,
  // for the pair of u taps l % 10: the three matrix sums of every pair of
  // v taps and, when l % 10 < 4, the gradient sums of u tap l % 10 with
  // every v tap. Each of these sums runs over the same pixels in the same
  // order as one summing invocation per sum and half would, while a pixel's
  // values are read by 20 invocations instead of 232.
  let pu = l % 10u;
  let tile_half = l / 10u;
  let pa = pp_pair_of(pu);
  var acc: array<vec3<f32>, 10>;
  var taps: array<vec2<f32>, 4>;
  for (var tile = t_from; tile < t_to; tile = tile + 1u) {
    let idx = tile * 256u + l;
    var vals: array<f32, 13>;
    if (idx < bw * bh) {
      let x = u32(box.x) + idx % bw;
      let y = u32(box.y) + idx / bw;
      let pr = pp_pair(x, y, hi);
      let uv = pr.lat / sp;
      let inside = pr.ok && floor(uv.x) == f32(iu) && floor(uv.y) == f32(iv) && uv.x >= 0.0 && uv.y >= 0.0 &&
                   uv.x <= f32(gx - 1u) && uv.y <= f32(gy - 1u);
      if (inside) {
        let t = y * u.w + x;
        let we = pp_edge(pr.s, t);
        let tp3 = pp_taper(pr.s);
        let om = we.x * tp3.x;
        let sm = pp_sample(pr.s);
        let b = pp_ref(t);
        let pull = pp_pull(c, sm, b, we, tp3);
        let jac = pp_lattice_jac(pr, hi, half);
        let qx = qp * sm.dx;
        let qy = qp * sm.dy;
        let s = mat2x2<f32>(dot(sm.dx, qx), dot(sm.dy, qx), dot(sm.dx, qy), dot(sm.dy, qy));
        let k = om * (transpose(jac) * s * jac);
        let gr = transpose(jac) * pull;
        let mag = abs(k[0][0]) + abs(k[1][0]) + abs(k[1][1]) + abs(gr.x) + abs(gr.y);
        if (mag < 1e30) {
          let tp = pp_lattice_taps(pr.lat, sp);
          vals = array<f32, 13>(k[0][0], k[1][0], k[1][1], gr.x, gr.y, tp.bu.x, tp.bu.y, tp.bu.z, tp.bu.w, tp.bv.x,
                                tp.bv.y, tp.bv.z, tp.bv.w);
        }
      }
    }
    workgroupBarrier();
    for (var v = 0u; v < 13u; v = v + 1u) {
      pp_cell[v * 256u + l] = vals[v];
    }
    workgroupBarrier();
    if (l < 20u) {
      for (var i = tile_half * 128u; i < tile_half * 128u + 128u; i = i + 1u) {
        let bu = vec4<f32>(pp_cell[5u * 256u + i], pp_cell[6u * 256u + i], pp_cell[7u * 256u + i],
                           pp_cell[8u * 256u + i]);
        let bv = vec4<f32>(pp_cell[9u * 256u + i], pp_cell[10u * 256u + i], pp_cell[11u * 256u + i],
                           pp_cell[12u * 256u + i]);
        let kv = vec3<f32>(pp_cell[i], pp_cell[256u + i], pp_cell[512u + i]);
        let wu = bu[pa.x] * bu[pa.y];
        for (var pv = 0u; pv < 10u; pv = pv + 1u) {
          let pb = pp_pair_of(pv);
          acc[pv] = acc[pv] + wu * bv[pb.x] * bv[pb.y] * kv;
        }
        if (pu < 4u) {
          let gr = vec2<f32>(pp_cell[768u + i], pp_cell[1024u + i]);
          for (var sv = 0u; sv < 4u; sv = sv + 1u) {
            taps[sv] = taps[sv] + bu[pu] * bv[sv] * gr;
          }
        }
      }
    }
  }
  // Sums 0 to 299 of a cell are 3 (10 u pair + v pair) + matrix sum, 300 to
  // 331 are 300 + 2 (u tap + 4 v tap) + gradient sum; the two halves' sums
  // are added.
  workgroupBarrier();
  if (l < 20u) {
    let at = tile_half * FFD_CELL;
    for (var pv = 0u; pv < 10u; pv = pv + 1u) {
      let o = at + 3u * (10u * pu + pv);
      pp_cell[o] = acc[pv].x;
      pp_cell[o + 1u] = acc[pv].y;
      pp_cell[o + 2u] = acc[pv].z;
    }
    if (pu < 4u) {
      for (var sv = 0u; sv < 4u; sv = sv + 1u) {
        let o = at + 300u + 2u * (pu + 4u * sv);
        pp_cell[o] = taps[sv].x;
        pp_cell[o + 1u] = taps[sv].y;
      }
    }
  }
  workgroupBarrier();
  for (var o = l; o < FFD_CELL; o = o + 256u) {
    out_a[m * FFD_CELL + o] = pp_cell[o] + pp_cell[FFD_CELL + o];
  }
}

// Sums the u.n_keys chunks of each cell's 332 sums (binding 1) into binding 4.
@compute @workgroup_size(64)
fn ffd_cells_sum(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  if (i >= max(u.gx, 2u) * max(u.gy, 2u) * FFD_CELL) {
    return;
  }
  let cell = i / FFD_CELL;
  let k = i % FFD_CELL;
  var s = 0.0;
  for (var c = 0u; c < u.n_keys; c = c + 1u) {
    s = s + in_a[(cell * u.n_keys + c) * FFD_CELL + k];
  }
  out_a[i] = s;
}

// ---- tile_moments ---------------------------------------------------------------

// The bilinear sample of four plane-major planes of a w x h image at s.
fn pp_bilinear_b(s: vec2<f32>) -> vec4<f32> {
  let f = floor(s);
  let ax = s.x - f.x;
  let ay = s.y - f.y;
  let x0 = u32(clamp(f.x, 0.0, f32(u.w - 1u)));
  let y0 = u32(clamp(f.y, 0.0, f32(u.h - 1u)));
  let x1 = min(x0 + 1u, u.w - 1u);
  let y1 = min(y0 + 1u, u.h - 1u);
  let v00 = pp_ref(y0 * u.w + x0);
  let v10 = pp_ref(y0 * u.w + x1);
  let v01 = pp_ref(y1 * u.w + x0);
  let v11 = pp_ref(y1 * u.w + x1);
  return mix(mix(v00, v10, ax), mix(v01, v11, ax), ay);
}

// Workgroup (tx, ty, z): tile (tx, ty) of a u.gx x u.gx tiling, pose z / 2,
// direction z % 2: 0 tiles the fixed image (binding 2, w x h) and samples
// the moving image (binding 1, cw x ch) under the pose's inverse, 1 tiles
// the moving image and samples the fixed image under the pose. The tile's
// global SMI score goes to binding 4.
@compute @workgroup_size(8, 8)
fn tile_moments(@builtin(local_invocation_index) l: u32, @builtin(local_invocation_id) lid: vec3<u32>,
                @builtin(workgroup_id) wid: vec3<u32>) {
  let pose = wid.z / 2u;
  let dir = wid.z % 2u;
  let g = max(u.gx, 1u);
  if (pose >= max(u.n_keys, 1u) || wid.x >= g || wid.y >= g) {
    return;
  }
  var m = pp_pose(9u * pose);
  if (dir == 0u) {
    m = pose_inverse(m, PP_DET_FLOOR);
  }
  let tw = select(u.w, u.cw, dir == 1u);
  let th = select(u.h, u.ch, dir == 1u);
  let ow = select(u.cw, u.w, dir == 1u);
  let oh = select(u.ch, u.h, dir == 1u);
  let x0 = wid.x * tw / g;
  let x1 = (wid.x + 1u) * tw / g;
  let y0 = wid.y * th / g;
  let y1 = (wid.y + 1u) * th / g;
  var acc: PpMoments;
  for (var y = y0 + lid.y; y < y1; y = y + 8u) {
    for (var x = x0 + lid.x; x < x1; x = x + 8u) {
      let p = m * vec3<f32>(f32(x) + 1.0, f32(y) + 1.0, 1.0);
      if (abs(p.z) < 1e-8) {
        continue;
      }
      let s = p.xy / p.z - 1.0;
      if (!(s.x >= 2.0 && s.x <= f32(ow) - 3.0 && s.y >= 2.0 && s.y <= f32(oh) - 3.0)) {
        continue;
      }
      var a: vec4<f32>;
      var b: vec4<f32>;
      if (dir == 0u) {
        a = pp_sample(s).v;
        b = pp_ref(y * u.w + x);
      } else {
        a = pp_tap(y * u.cw + x, u.cw * u.ch);
        b = pp_bilinear_b(s);
      }
      pp_add(&acc, 1.0, a, b);
    }
  }
  let r = pp_reduce_moments(l, acc);
  if (l < 45u) {
    pp_sums[l] = r;
  }
  workgroupBarrier();
  if (l == 0u) {
    let cnt = pp_sums[0];
    let nn = max(cnt, 1e-8);
    var v = 0.0;
    if (cnt >= f32(u.min_n)) {
      for (var i = 0u; i < 4u; i = i + 1u) {
        for (var j = 0u; j < 4u; j = j + 1u) {
          let cij = pp_sums[9u + 4u * i + j] / nn - (pp_sums[1u + i] / nn) * (pp_sums[5u + j] / nn);
          v = v + cij * cij;
        }
      }
      v = cnt * v;
    }
    out_a[pose * 2u * g * g + dir * g * g + wid.y * g + wid.x] = select(0.0, v, v == v);
  }
}
