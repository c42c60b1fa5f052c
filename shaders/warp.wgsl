// The overlay's warps: a side's texels resampled onto the canvas through the
// pose (warp_homography) or copied at an offset (paste_rect), and the pose
// warp helpers that the lattice warp (ffd.wgsl, appended to this text)
// shares.
//
// The host prepends a prelude that defines `Texel` (f32, or f16 with
// `enable f16;`), once for each texel width.

// The 32-byte uniform block of every warp kernel (overlay::WarpU on the host).
struct WarpU {
  w: u32,      // canvas width
  h: u32,      // canvas height
  src_w: u32,  // source side's width
  src_h: u32,  // source side's height
  off_x: i32,  // paste: canvas column of the source's first column
  off_y: i32,  // paste: canvas row of the source's first row
  pad0: u32,
  pad1: u32,
}

@group(0) @binding(0) var<uniform> P: WarpU;
@group(0) @binding(1) var<storage, read> src_f: array<Texel>;
@group(0) @binding(2) var<storage, read_write> dst_f: array<Texel>;
@group(0) @binding(16) var<storage, read> pose_m: array<f32, 12>;

// Source texel (x, y), the coordinates clamped into the src_w x src_h image.
fn src_at(x: i32, y: i32) -> f32 {
  let cx = u32(clamp(x, 0, i32(P.src_w) - 1));
  let cy = u32(clamp(y, 0, i32(P.src_h) - 1));
  return f32(src_f[cy * P.src_w + cx]);
}

// The inverse of the pose applied to the homogeneous point p: the rows of
// the inverse are the cross products of the pose's columns over its
// determinant. A zero vector where the pose is singular (|det| < 1e-12).
fn pose_back(p: vec3<f32>) -> vec3<f32> {
  let m0 = vec3<f32>(pose_m[0], pose_m[3], pose_m[6]);
  let m1 = vec3<f32>(pose_m[1], pose_m[4], pose_m[7]);
  let m2 = vec3<f32>(pose_m[2], pose_m[5], pose_m[8]);
  let det = dot(m0, cross(m1, m2));
  if (abs(det) < 1e-12) { return vec3<f32>(0.0); }
  return p * mat3x3<f32>(cross(m1, m2), cross(m2, m0), cross(m0, m1)) / det;
}

// The source sampled bilinearly at the 0-based position f (mixed along x,
// then y; taps clamped into the image); 0 outside [0, src_w - 1] x
// [0, src_h - 1], also for a NaN position.
fn sample_src(f: vec2<f32>) -> f32 {
  if (!(f.x >= 0.0 && f.y >= 0.0 && f.x <= f32(P.src_w) - 1.0 && f.y <= f32(P.src_h) - 1.0)) { return 0.0; }
  let x0f = floor(f.x);
  let y0f = floor(f.y);
  let x0 = i32(x0f);
  let y0 = i32(y0f);
  let top = mix(src_at(x0, y0), src_at(x0 + 1, y0), f.x - x0f);
  let bottom = mix(src_at(x0, y0 + 1), src_at(x0 + 1, y0 + 1), f.x - x0f);
  return mix(top, bottom, f.y - y0f);
}

// ---- Pose warp and paste (8 x 8 per workgroup) --------------------------------

// warp_homography: canvas pixel (x, y) of the w x h destination samples the
// src_w x src_h source bilinearly at the inverse of the 3 x 3 pose in pose_m
// (row-major, 1-based pixels). 0 where the pose is singular (|det| < 1e-12),
// the projective denominator is below 1e-8, or the position lies outside the
// source.
@compute @workgroup_size(8, 8)
fn warp_homography(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let i = id.y * P.w + id.x;
  let q = pose_back(vec3<f32>(f32(id.x) + 1.0, f32(id.y) + 1.0, 1.0));
  if (abs(q.z) < 1e-8) { dst_f[i] = Texel(0.0); return; }
  dst_f[i] = Texel(sample_src(q.xy / q.z - 1.0));
}

// paste_rect: destination pixel (x, y) of w x h takes source texel
// (x - off_x, y - off_y) where that lies inside the src_w x src_h source;
// other pixels are left alone.
@compute @workgroup_size(8, 8)
fn paste_rect(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let sx = i32(id.x) - P.off_x;
  let sy = i32(id.y) - P.off_y;
  if (sx < 0 || sy < 0 || sx >= i32(P.src_w) || sy >= i32(P.src_h)) { return; }
  dst_f[id.y * P.w + id.x] = src_f[u32(sy) * P.src_w + u32(sx)];
}
