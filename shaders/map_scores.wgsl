// Per-lag moment scores, shared by the score maps (smi_maps.wgsl) and the
// rotation-scale sweep (sweep.wgsl): the real planes that a weighted stack
// expands into, and the global and exact SMI of one lag's moment sums
// divided by its overlap. Pure functions; the copula functions (copula.wgsl)
// join them in both module texts.

fn is_nan(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

fn is_finite(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u;
}

// The row i / n of flat index i on a grid of width n, by a float division
// corrected to the exact quotient (integer division is slow on CPU devices).
fn row_of(i: u32, n: u32) -> u32 {
  var y = u32(f32(i) / f32(n));
  while (y * n > i) {
    y = y - 1u;
  }
  while ((y + 1u) * n <= i) {
    y = y + 1u;
  }
  return y;
}

// Real plane r of a cell's stack values (weight s0, weighted features f):
// the stack itself for r < 5, else the product f_i * f_j / s0 of the pair
// m = r - 5 in the order (0,0), (0,1), (0,2), (0,3), (1,1), (1,2), (1,3),
// (2,2), (2,3), (3,3), 0 where the weight is not above 1e-6.
fn real_plane(s0: f32, f: vec4<f32>, r: u32) -> f32 {
  if (r == 0u) {
    return s0;
  }
  if (r < 5u) {
    return f[r - 1u];
  }
  if (s0 <= 1e-6) {
    return 0.0;
  }
  let m = r - 5u;
  var i = 0u;
  var j = m;
  if (m >= 9u) {
    i = 3u;
    j = 3u;
  } else if (m >= 7u) {
    i = 2u;
    j = m - 5u;
  } else if (m >= 4u) {
    i = 1u;
    j = m - 3u;
  }
  return f[i] * f[j] / s0;
}

// Global SMI of per-overlap moments m (m[k] = sum_k / n): sum of C_ij^2,
// each C_ij clamped to [-1, 1].
fn map_global(m: ptr<function, array<f32, 45>>) -> f32 {
  var phi = 0.0;
  for (var i = 0u; i < 4u; i = i + 1u) {
    for (var j = 0u; j < 4u; j = j + 1u) {
      let c = clamp((*m)[9u + 4u * i + j] - (*m)[1u + i] * (*m)[5u + j], -1.0, 1.0);
      phi = phi + c * c;
    }
  }
  return phi;
}

// Below this mean variance per feature a side's features carry nothing over
// an overlap: the features have unit scale over their image (whitened, or
// normal scores), and a constant image's features are all zero, so that the
// FFT correlation leaves only rounding in its moments. A whitening of such a
// side would divide rounding by rounding.
const MAP_FLAT_VAR: f32 = 1e-4;

// True when either side's features are flat over the overlap of the
// per-overlap moments m (all 45 sums present): such a cell scores 0, as the
// pose score of a side without variance is 0.
fn map_flat(m: ptr<function, array<f32, 45>>) -> bool {
  for (var side = 0u; side < 2u; side = side + 1u) {
    var tr = 0.0;
    for (var i = 0u; i < 4u; i = i + 1u) {
      let mu = (*m)[1u + 4u * side + i];
      tr = tr + (*m)[25u + 10u * side + copula_tri(i, i)] - mu * mu;
    }
    if (!(tr > 4.0 * MAP_FLAT_VAR)) {
      return true;
    }
  }
  return false;
}

struct MapChol {
  l: array<f32, 16>,
  ok: bool,
}

// The lower Cholesky factor of one side's ridged covariance; side 0 the
// moving (means at 1, products at 25), side 1 the fixed (5, 35).
fn map_chol(m: ptr<function, array<f32, 45>>, side: u32, ridge: f32) -> MapChol {
  let mu0 = 1u + 4u * side;
  let sq0 = 25u + 10u * side;
  var g: array<f32, 16>;
  for (var i = 0u; i < 4u; i = i + 1u) {
    for (var j = 0u; j < 4u; j = j + 1u) {
      g[4u * i + j] = (*m)[sq0 + copula_tri(i, j)] - (*m)[mu0 + i] * (*m)[mu0 + j];
    }
  }
  let lift = ridge * max((g[0] + g[5] + g[10] + g[15]) * 0.25, 1e-12);
  var r: MapChol;
  r.ok = true;
  for (var i = 0u; i < 16u; i = i + 1u) {
    r.l[i] = 0.0;
  }
  for (var i = 0u; i < 4u; i = i + 1u) {
    for (var j = 0u; j <= i; j = j + 1u) {
      var s = g[4u * i + j];
      if (i == j) {
        s = s + lift;
      }
      for (var k = 0u; k < j; k = k + 1u) {
        s = s - r.l[4u * i + k] * r.l[4u * j + k];
      }
      if (i == j) {
        if (!(s > 0.0)) {
          r.ok = false;
          return r;
        }
        r.l[5u * i] = sqrt(s);
      } else {
        r.l[4u * i + j] = s / r.l[5u * j];
      }
    }
  }
  return r;
}

// Exact SMI of per-overlap moments m: ||L_A^-1 C L_B^-T||_F^2, or -1 when a
// whitening fails.
fn map_exact(m: ptr<function, array<f32, 45>>, ridge: f32) -> f32 {
  let la = map_chol(m, 0u, ridge);
  let lb = map_chol(m, 1u, ridge);
  if (!la.ok || !lb.ok) {
    return -1.0;
  }
  // X = L_A^-1 C, column by column.
  var x: array<f32, 16>;
  for (var j = 0u; j < 4u; j = j + 1u) {
    for (var i = 0u; i < 4u; i = i + 1u) {
      var s = (*m)[9u + 4u * i + j] - (*m)[1u + i] * (*m)[5u + j];
      for (var k = 0u; k < i; k = k + 1u) {
        s = s - la.l[4u * i + k] * x[4u * k + j];
      }
      x[4u * i + j] = s / la.l[5u * i];
    }
  }
  // Each row y of X L_B^-T solves L_B y^T = x^T.
  var phi = 0.0;
  for (var i = 0u; i < 4u; i = i + 1u) {
    var y: array<f32, 4>;
    for (var j = 0u; j < 4u; j = j + 1u) {
      var s = x[4u * i + j];
      for (var k = 0u; k < j; k = k + 1u) {
        s = s - lb.l[4u * j + k] * y[k];
      }
      y[j] = s / lb.l[5u * j];
      phi = phi + y[j] * y[j];
    }
  }
  return phi;
}

