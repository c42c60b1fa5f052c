// Copula scores of the score kernels, in f32: the mutual information in nats
// between the two sides' normal scores z, from the raw moments of the pair.
// Each side's features are [z, z^2, z^3, z^4]; m holds the 45 moment sums of
// the overlap divided by n (layout of the host's moment sums), m[0] is not
// read. E4 is the Edgeworth expansion to fourth-order cumulants (m[1..24]);
// lambda-max is -1/2 ln(1 - lambda^2) of the largest canonical correlation
// between [z, z^2, z^3] of the two sides (m[1..44]). An undefined value is
// COPULA_UNDEF.
//
// The COPULA_ constants are declared by the host in front of this text, from
// the same values its own copula scores use.

fn copula_finite(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u;
}

fn copula_ipow(x: f32, p: u32) -> f32 {
  var r = 1.0;
  for (var i = 0u; i < p; i = i + 1u) {
    r = r * x;
  }
  return r;
}

fn copula_binom(n: u32, k: u32) -> f32 {
  var r = 1.0;
  for (var t = 0u; t < k; t = t + 1u) {
    r = r * f32(n - t) / f32(t + 1u);
  }
  return r;
}

// Index of the upper-triangle entry (i, j) within a side's 10 products.
fn copula_tri(i: u32, j: u32) -> u32 {
  let a = min(i, j);
  let b = max(i, j);
  return 4u * a - (a * (a - 1u)) / 2u + (b - a);
}

// E[x^p y^q], x the moving and y the fixed normal score.
fn copula_raw(m: ptr<function, array<f32, 45>>, p: u32, q: u32) -> f32 {
  if (p == 0u && q == 0u) {
    return 1.0;
  }
  if (q == 0u) {
    return (*m)[p];
  }
  if (p == 0u) {
    return (*m)[4u + q];
  }
  return (*m)[9u + 4u * (p - 1u) + (q - 1u)];
}

// The central moment mu_pq.
fn copula_central(m: ptr<function, array<f32, 45>>, p: u32, q: u32) -> f32 {
  let mx = (*m)[1];
  let my = (*m)[5];
  var acc = 0.0;
  for (var i = 0u; i <= p; i = i + 1u) {
    for (var j = 0u; j <= q; j = j + 1u) {
      acc = acc + copula_binom(p, i) * copula_binom(q, j) * copula_raw(m, i, j) *
                      copula_ipow(-mx, p - i) * copula_ipow(-my, q - j);
    }
  }
  return acc;
}

fn copula_marginal(l3: f32, l4: f32) -> f32 {
  let l32 = l3 * l3;
  return l32 / 12.0 + l4 * l4 / 48.0 - l32 * l4 / 8.0 + l32 * l32 * 7.0 / 48.0;
}

fn copula_joint(w30: f32, w21: f32, w12: f32, w03: f32, w40: f32, w31: f32, w22: f32, w13: f32,
                w04: f32) -> f32 {
  let a = w30 * w30;
  let b = w21 * w21;
  let c = w12 * w12;
  let d = w03 * w03;
  var j = COPULA_J7_48 * (a * a + d * d) + 9.0 / 16.0 * (b * b + c * c) + 2.0 * b * c;
  j = j + 7.0 / 8.0 * (a * b + d * c) + 1.0 / 8.0 * (a * c + d * b);
  j = j + 1.0 / 12.0 * (a + d) + 1.0 / 4.0 * (b + c);
  j = j + 3.0 / 2.0 * (w30 * b * w12 + w03 * c * w21) + 1.0 / 3.0 * (w30 * c * w12 + w03 * b * w21) +
      1.0 / 4.0 * w30 * w21 * w12 * w03;
  j = j + 1.0 / 48.0 * (w40 * w40 + w04 * w04) + 1.0 / 12.0 * (w31 * w31 + w13 * w13) +
      1.0 / 8.0 * w22 * w22;
  j = j - 1.0 / 8.0 * (a * w40 + d * w04) - 1.0 / 8.0 * (b * w40 + c * w04) - 1.0 / 2.0 * (b + c) * w22;
  j = j - 1.0 / 2.0 * (w30 * w21 * w31 + w03 * w12 * w13) - 1.0 / 2.0 * w21 * w12 * (w31 + w13) -
      1.0 / 4.0 * (w30 * w12 + w03 * w21) * w22;
  return j;
}

fn copula_e4(mom: array<f32, 45>) -> f32 {
  var m = mom;
  let k20 = copula_central(&m, 2u, 0u);
  let k02 = copula_central(&m, 0u, 2u);
  let k11 = copula_central(&m, 1u, 1u);
  if (!(k20 > COPULA_E4_VAR_FLOOR && k02 > COPULA_E4_VAR_FLOOR)) {
    return COPULA_UNDEF;
  }
  let sx = sqrt(k20);
  let sy = sqrt(k02);
  let rho = k11 / (sx * sy);
  let dt = 1.0 - rho * rho;
  if (!(dt > COPULA_E4_DET_FLOOR)) {
    return COPULA_UNDEF;
  }
  let k30 = copula_central(&m, 3u, 0u) / (sx * sx * sx);
  let k21 = copula_central(&m, 2u, 1u) / (sx * sx * sy);
  let k12 = copula_central(&m, 1u, 2u) / (sx * sy * sy);
  let k03 = copula_central(&m, 0u, 3u) / (sy * sy * sy);
  let k40 = (copula_central(&m, 4u, 0u) - 3.0 * k20 * k20) / (sx * sx * sx * sx);
  let k31 = (copula_central(&m, 3u, 1u) - 3.0 * k20 * k11) / (sx * sx * sx * sy);
  let k22 = (copula_central(&m, 2u, 2u) - k20 * k02 - 2.0 * k11 * k11) / (sx * sx * sy * sy);
  let k13 = (copula_central(&m, 1u, 3u) - 3.0 * k02 * k11) / (sx * sy * sy * sy);
  let k04 = (copula_central(&m, 0u, 4u) - 3.0 * k02 * k02) / (sy * sy * sy * sy);
  // Cumulants of (x, (y - rho x) / sqrt(det)).
  let r = -rho;
  let d = sqrt(dt);
  let w30 = k30;
  let w21 = (k21 + r * k30) / d;
  let w12 = (k12 + 2.0 * r * k21 + r * r * k30) / (d * d);
  let w03 = (k03 + 3.0 * r * k12 + 3.0 * r * r * k21 + r * r * r * k30) / (d * d * d);
  let w40 = k40;
  let w31 = (k31 + r * k40) / d;
  let w22 = (k22 + 2.0 * r * k31 + r * r * k40) / (d * d);
  let w13 = (k13 + 3.0 * r * k22 + 3.0 * r * r * k31 + r * r * r * k40) / (d * d * d);
  let w04 = (k04 + 4.0 * r * k13 + 6.0 * r * r * k22 + 4.0 * r * r * r * k31 + r * r * r * r * k40) /
            (d * d * d * d);
  return -0.5 * log(dt) + copula_joint(w30, w21, w12, w03, w40, w31, w22, w13, w04) -
         copula_marginal(k30, k40) - copula_marginal(k03, k04);
}

struct CopulaChol3 {
  l: array<f32, 9>,
  ok: bool,
}

// Lower Cholesky factor of a symmetric 3x3 (row-major); fails unless every
// pivot is positive.
fn copula_chol3(g: array<f32, 9>) -> CopulaChol3 {
  var gg = g;
  var out: CopulaChol3;
  out.ok = true;
  for (var i = 0u; i < 3u; i = i + 1u) {
    for (var j = 0u; j <= i; j = j + 1u) {
      var s = gg[3u * i + j];
      for (var k = 0u; k < j; k = k + 1u) {
        s = s - out.l[3u * i + k] * out.l[3u * j + k];
      }
      if (i == j) {
        if (!(s > 0.0)) {
          out.ok = false;
          return out;
        }
        out.l[3u * i + i] = sqrt(s);
      } else {
        out.l[3u * i + j] = s / out.l[3u * j + j];
      }
    }
  }
  return out;
}

struct CopulaLmaxParts {
  la: array<f32, 9>,  // lower Cholesky factor of the moving side's ridged covariance
  s: array<f32, 9>,   // M M^T; its largest eigenvalue is lambda^2
  ok: bool,
}

fn copula_lmax_parts(mom: array<f32, 45>, ridge: f32) -> CopulaLmaxParts {
  var m = mom;
  var ga: array<f32, 9>;
  var gb: array<f32, 9>;
  var cr: array<f32, 9>;
  for (var i = 0u; i < 3u; i = i + 1u) {
    for (var j = 0u; j < 3u; j = j + 1u) {
      ga[3u * i + j] = m[25u + copula_tri(i, j)] - m[1u + i] * m[1u + j];
      gb[3u * i + j] = m[35u + copula_tri(i, j)] - m[5u + i] * m[5u + j];
      cr[3u * i + j] = m[9u + 4u * i + j] - m[1u + i] * m[5u + j];
    }
  }
  for (var i = 0u; i < 3u; i = i + 1u) {
    ga[4u * i] = ga[4u * i] * (1.0 + ridge);
    gb[4u * i] = gb[4u * i] * (1.0 + ridge);
  }
  var out: CopulaLmaxParts;
  let ca = copula_chol3(ga);
  let cb = copula_chol3(gb);
  if (!ca.ok || !cb.ok) {
    out.ok = false;
    return out;
  }
  var la = ca.l;
  var lb = cb.l;
  // X = L_A^-1 Cr, column by column.
  var x: array<f32, 9>;
  for (var c = 0u; c < 3u; c = c + 1u) {
    for (var i = 0u; i < 3u; i = i + 1u) {
      var v = cr[3u * i + c];
      for (var k = 0u; k < i; k = k + 1u) {
        v = v - la[3u * i + k] * x[3u * k + c];
      }
      x[3u * i + c] = v / la[3u * i + i];
    }
  }
  // M = X L_B^-T: each row of M solves L_B m^T = x^T.
  var mm: array<f32, 9>;
  for (var r = 0u; r < 3u; r = r + 1u) {
    for (var i = 0u; i < 3u; i = i + 1u) {
      var v = x[3u * r + i];
      for (var k = 0u; k < i; k = k + 1u) {
        v = v - lb[3u * i + k] * mm[3u * r + k];
      }
      mm[3u * r + i] = v / lb[3u * i + i];
    }
  }
  for (var i = 0u; i < 3u; i = i + 1u) {
    for (var j = 0u; j < 3u; j = j + 1u) {
      out.s[3u * i + j] = mm[3u * i] * mm[3u * j] + mm[3u * i + 1u] * mm[3u * j + 1u] +
                          mm[3u * i + 2u] * mm[3u * j + 2u];
    }
  }
  out.la = la;
  out.ok = true;
  return out;
}

// Largest eigenvalue of a symmetric 3x3, clamped to [0, COPULA_LAMBDA2_MAX].
fn copula_top_eig3(s: array<f32, 9>) -> f32 {
  let q = (s[0] + s[4] + s[8]) / 3.0;
  let d0 = s[0] - q;
  let d1 = s[4] - q;
  let d2 = s[8] - q;
  let p2 = d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * (s[1] * s[1] + s[2] * s[2] + s[5] * s[5]);
  var lam = q;
  if (p2 > COPULA_EIG_FLAT) {
    let p = sqrt(p2 / 6.0);
    let b00 = d0 / p;
    let b11 = d1 / p;
    let b22 = d2 / p;
    let b01 = s[1] / p;
    let b02 = s[2] / p;
    let b12 = s[5] / p;
    let db = b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b12 * b02) + b02 * (b01 * b12 - b11 * b02);
    let r = clamp(db * 0.5, -1.0, 1.0);
    lam = q + 2.0 * p * cos(acos(r) / 3.0);
  }
  return clamp(lam, 0.0, COPULA_LAMBDA2_MAX);
}

fn copula_lmax(mom: array<f32, 45>, ridge: f32) -> f32 {
  let parts = copula_lmax_parts(mom, ridge);
  if (!parts.ok) {
    return COPULA_UNDEF;
  }
  let l2 = copula_top_eig3(parts.s);
  return -0.5 * log(1.0 - l2);
}

// The lambda-max Gauss-Newton weight, 4x4 row-major (fourth row and column
// 0): c a a^T with a the moving side's canonical direction L_A^-T u (u the
// top eigenvector of S) and c = lambda^2 / (2 (1 - lambda^2)).
fn copula_lmax_q(mom: array<f32, 45>, ridge: f32) -> array<f32, 16> {
  var q: array<f32, 16>;
  let parts = copula_lmax_parts(mom, ridge);
  if (!parts.ok) {
    return q;
  }
  let s = parts.s;
  let l = parts.la;
  let l2 = copula_top_eig3(s);
  let r0 = vec3<f32>(s[0] - l2, s[1], s[2]);
  let r1 = vec3<f32>(s[3], s[4] - l2, s[5]);
  let r2 = vec3<f32>(s[6], s[7], s[8] - l2);
  let c01 = cross(r0, r1);
  let c02 = cross(r0, r2);
  let c12 = cross(r1, r2);
  var u = c01;
  if (dot(c02, c02) > dot(c01, c01)) {
    u = c02;
  }
  if (dot(c12, c12) > max(dot(c01, c01), dot(c02, c02))) {
    u = c12;
  }
  let sc = max(abs(s[0]) + abs(s[4]) + abs(s[8]), COPULA_NORM_FLOOR);
  if (!(dot(u, u) > COPULA_REPEATED_EIG * sc * sc * sc * sc)) {
    // The top eigenvalue is repeated: any vector of its eigenspace will do.
    let sm = mat3x3<f32>(s[0], s[3], s[6], s[1], s[4], s[7], s[2], s[5], s[8]);
    u = vec3<f32>(1.0, 1.0, 1.0);
    for (var it = 0u; it < COPULA_POWER_ITERS; it = it + 1u) {
      u = sm * u;
      u = u / max(length(u), COPULA_NORM_FLOOR);
    }
  }
  u = u / max(length(u), COPULA_NORM_FLOOR);
  let a2 = u.z / l[8];
  let a1 = (u.y - l[7] * a2) / l[4];
  let a0 = (u.x - l[3] * a1 - l[6] * a2) / l[0];
  let a = vec3<f32>(a0, a1, a2);
  let c = l2 / (2.0 * (1.0 - l2));
  for (var i = 0u; i < 3u; i = i + 1u) {
    for (var j = 0u; j < 3u; j = j + 1u) {
      let v = c * a[i] * a[j];
      if (!copula_finite(v) || !(abs(v) < COPULA_BOUND)) {
        return array<f32, 16>();
      }
      q[4u * i + j] = v;
    }
  }
  return q;
}

// I of family mode (2 = E4, otherwise lambda-max); may be COPULA_UNDEF.
fn copula_mi(mom: array<f32, 45>, mode: u32, ridge: f32) -> f32 {
  if (mode == 2u) {
    return copula_e4(mom);
  }
  return copula_lmax(mom, ridge);
}

// n * I of moments already divided by n; 0 when I is undefined, not finite or
// of magnitude COPULA_BOUND or more. The caller applies its count floor.
fn copula_value(n: f32, mom: array<f32, 45>, mode: u32, ridge: f32) -> f32 {
  let i = copula_mi(mom, mode, ridge);
  if (!copula_finite(i) || !(abs(i) < COPULA_BOUND)) {
    return 0.0;
  }
  return n * i;
}

// The score of raw moment sums s (s[0] = n): 0 when n < COPULA_MIN_COUNT,
// else copula_value of s / n.
fn copula_score_sums(s: array<f32, 45>, mode: u32, ridge: f32) -> f32 {
  let n = s[0];
  if (!(n >= COPULA_MIN_COUNT)) {
    return 0.0;
  }
  var m = s;
  for (var k = 1u; k < 45u; k = k + 1u) {
    m[k] = m[k] / n;
  }
  return copula_value(n, m, mode, ridge);
}

// The central-difference step of the per-pose kernel for sum s_k.
fn copula_diff_step(sk: f32, n: f32) -> f32 {
  return COPULA_DIFF_STEP * max(max(abs(sk), COPULA_DIFF_REL_N * n), COPULA_DIFF_ABS);
}
