// The overlay's lattice warp: the warped side resampled onto the canvas
// through the pose composed with a cubic B-spline free-form deformation.
//
// The host appends this text to the warp module (warp.wgsl, with its
// prelude), whose uniform block P (canvas size w x h, the warped side's size
// src_w x src_h), bindings src_f, dst_f and pose_m and pose warp helpers
// (pose_back, sample_src) it uses.

// The lattice: gx x gy control points spanning an rw x rh image from its
// first to its last pixel centre. source > 0.5: the lattice lies on the
// warped side and displaces the position the pose maps to; otherwise it lies
// on the canvas's reference side, whose pixel (x + ox, y + oy) is canvas
// pixel (x, y), and displaces the canvas pixel before the pose maps it.
struct F {
  gx: u32,
  gy: u32,
  rw: u32,
  rh: u32,
  ox: f32,
  oy: f32,
  source: f32,
  pad: f32,
}

@group(0) @binding(4) var<storage, read> cps: array<f32>;
@group(0) @binding(5) var<uniform> L: F;

// The cubic B-spline basis (bspline) is the shared text's:
// #include "geometry.wgsl"

// The lattice displacement in pixels at the 0-based point (x, y) of the
// lattice's image; (0, 0) outside it. One unit of a control value is half
// the image's width (x) or height (y).
fn displacement(x: f32, y: f32) -> vec2<f32> {
  let gx = max(L.gx, 2u);
  let gy = max(L.gy, 2u);
  let rw = f32(max(L.rw, 2u));
  let rh = f32(max(L.rh, 2u));
  if (!(x >= 0.0 && y >= 0.0 && x <= rw - 1.0 && y <= rh - 1.0)) { return vec2<f32>(0.0); }
  let u = x / (max(rw - 1.0, 1.0) / f32(gx - 1u));
  let v = y / (max(rh - 1.0, 1.0) / f32(gy - 1u));
  let iu = floor(u);
  let iv = floor(v);
  let wu = bspline(clamp(u - iu, 0.0, 1.0));
  let wv = bspline(clamp(v - iv, 0.0, 1.0));
  var d = vec2<f32>(0.0);
  for (var jj = 0; jj < 4; jj++) {
    let j = u32(clamp(i32(iv) - 1 + jj, 0, i32(gy) - 1));
    for (var ii = 0; ii < 4; ii++) {
      let i = u32(clamp(i32(iu) - 1 + ii, 0, i32(gx) - 1));
      let k = 2u * (j * gx + i);
      d += wu[ii] * wv[jj] * vec2<f32>(cps[k], cps[k + 1u]);
    }
  }
  return d * vec2<f32>(rw, rh) * 0.5;
}

@compute @workgroup_size(8, 8)
fn warp_ffd(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let i = id.y * P.w + id.x;
  let x = f32(id.x);
  let y = f32(id.y);
  var pre = vec2<f32>(0.0);
  if (L.source <= 0.5) { pre = displacement(x + L.ox, y + L.oy); }
  let q = pose_back(vec3<f32>(x + 1.0 + pre.x, y + 1.0 + pre.y, 1.0));
  if (abs(q.z) < 1e-8) { dst_f[i] = Texel(0.0); return; }
  var f = q.xy / q.z - 1.0;
  if (L.source > 0.5) { f += displacement(f.x, f.y); }
  dst_f[i] = Texel(sample_src(f));
}
