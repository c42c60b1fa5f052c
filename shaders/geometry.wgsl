// The f32 pose algebra and the cubic B-spline basis that the climb's
// kernels, the per-pose score passes and the overlay's lattice warp share.
// A kernel text takes it in with the line
//   // #include "geometry.wgsl"
// which the build replaces by this text.
//
// Poses are 3 x 3 matrices, row-major when stored as nine f32 (moving to
// fixed image, 1-based pixels). A WGSL matrix M stands for the matrix whose
// entry (i, j) is M[j][i], so products read as in the usual notation.
// Tangent coordinates are [tx, ty, th, sg, al, ga, px, py] in the
// normalised units of an image (its outer pixel edges at -1 and +1); the
// affine group uses the first six.

const I3 = mat3x3<f32>(1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0);

// The matrix with these rows.
fn rows3(r0: vec3<f32>, r1: vec3<f32>, r2: vec3<f32>) -> mat3x3<f32> {
  return transpose(mat3x3<f32>(r0, r1, r2));
}

// Entry i (row-major) of a matrix.
fn at9(m: mat3x3<f32>, i: u32) -> f32 {
  var t = m;
  return t[i % 3u][i / 3u];
}

// 1-based pixels of a w x h image to [-1, 1], and back (closed form).
fn norm_of(w: f32, h: f32) -> mat3x3<f32> {
  let a = max(w, 1.0);
  let b = max(h, 1.0);
  return rows3(vec3<f32>(2.0 / a, 0.0, -(a + 1.0) / a), vec3<f32>(0.0, 2.0 / b, -(b + 1.0) / b),
               vec3<f32>(0.0, 0.0, 1.0));
}

fn norm_inv(w: f32, h: f32) -> mat3x3<f32> {
  let a = max(w, 1.0);
  let b = max(h, 1.0);
  return rows3(vec3<f32>(a / 2.0, 0.0, (a + 1.0) / 2.0), vec3<f32>(0.0, b / 2.0, (b + 1.0) / 2.0),
               vec3<f32>(0.0, 0.0, 1.0));
}

// Tangent coordinates [tx, ty, th, sg, al, ga, px, py] to the algebra.
fn hat(x: array<f32, 8>, homog: bool) -> mat3x3<f32> {
  var iso = x[3];
  var z = 0.0;
  var px = 0.0;
  var py = 0.0;
  if (homog) {
    iso = x[3] / 3.0;
    z = -2.0 * iso;
    px = x[6];
    py = x[7];
  }
  return rows3(vec3<f32>(iso + x[4], x[5] - x[2], x[0]), vec3<f32>(x[5] + x[2], iso - x[4], x[1]),
               vec3<f32>(px, py, z));
}

// The tangent coordinates of an element of the algebra (hat's inverse).
fn vee(m: mat3x3<f32>, homog: bool) -> array<f32, 8> {
  let a0 = m[0][0];
  let a1 = m[1][0];
  let a2 = m[2][0];
  let a3 = m[0][1];
  let a4 = m[1][1];
  let a5 = m[2][1];
  var r = array<f32, 8>();
  r[0] = a2;
  r[1] = a5;
  r[2] = (a3 - a1) * 0.5;
  r[5] = (a3 + a1) * 0.5;
  if (homog) {
    let tr = (a0 + a4 + m[2][2]) / 3.0;
    let a = a0 - tr;
    let e = a4 - tr;
    r[3] = 3.0 * ((a + e) * 0.5);
    r[4] = (a - e) * 0.5;
    r[6] = m[0][2];
    r[7] = m[1][2];
  } else {
    r[3] = (a0 + a4) * 0.5;
    r[4] = (a0 - a4) * 0.5;
  }
  return r;
}

// Scaling and squaring with a 13-term series.
fn expm(a: mat3x3<f32>) -> mat3x3<f32> {
  let mx = max(max(abs(a[0]), abs(a[1])), abs(a[2]));
  let nrm = max(max(mx.x, mx.y), mx.z);
  var s = 0u;
  if (nrm > 0.5) {
    s = u32(min(10.0, max(0.0, ceil(log2(nrm / 0.5)))));
  }
  let b = a * exp2(-f32(s));
  var t = I3;
  var p = I3;
  for (var k = 1u; k <= 13u; k = k + 1u) {
    p = (p * b) * (1.0 / f32(k));
    t = t + p;
  }
  for (var i = 0u; i < s; i = i + 1u) {
    t = t * t;
  }
  return t;
}

// Divided by H8 (unless |H8| <= 1e-12); affine: last row 0, 0, 1.
fn project(h: mat3x3<f32>, homog: bool) -> mat3x3<f32> {
  var s = 1.0;
  if (abs(h[2][2]) > 1e-12) {
    s = h[2][2];
  }
  var r = h * (1.0 / s);
  if (!homog) {
    r[0][2] = 0.0;
    r[1][2] = 0.0;
    r[2][2] = 1.0;
  }
  return r;
}

// The inverse: the adjugate (its rows the cross products of the columns)
// over the determinant, whose magnitude is floored at det_floor with its
// sign kept, then one Newton step X (2I - M X).
fn pose_inverse(m: mat3x3<f32>, det_floor: f32) -> mat3x3<f32> {
  let c0 = m[0];
  let c1 = m[1];
  let c2 = m[2];
  let det = dot(c0, cross(c1, c2));
  var d = max(abs(det), det_floor);
  if (det < 0.0) {
    d = -d;
  }
  let x = rows3(cross(c1, c2), cross(c2, c0), cross(c0, c1)) * (1.0 / d);
  return x * (2.0 * I3 - m * x);
}

// The translation by (dx, dy) pixels.
fn translate(dx: f32, dy: f32) -> mat3x3<f32> {
  return rows3(vec3<f32>(1.0, 0.0, dx), vec3<f32>(0.0, 1.0, dy), vec3<f32>(0.0, 0.0, 1.0));
}

// Uniform cubic B-spline weights of t in [0, 1].
fn bspline(t: f32) -> vec4<f32> {
  let s = 1.0 - t;
  let t2 = t * t;
  let t3 = t2 * t;
  return vec4<f32>(s * s * s, 3.0 * t3 - 6.0 * t2 + 4.0, -3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0, t3) / 6.0;
}
