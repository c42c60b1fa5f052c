// The pose warp shared by the GLS module (warp_homography, and src_at for
// its resize) and the overlay's lattice warp: the host appends this text to
// both, which declare the uniform block P (with src_w, src_h), the source
// texels src_f and the 3 x 3 pose pose_m (row-major, 1-based pixels).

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
