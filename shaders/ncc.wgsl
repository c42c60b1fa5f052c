// The overlay's NCC kernels: moment sums of the two canvas planes, and the
// resampling, reduction and spectrum product of the NCC shift map. Complex
// values are interleaved (real, imaginary) f32, grids row-major.

struct U {
  src_w: u32,  // pack: canvas width; moments: number of pixels; reduce: 1
  src_h: u32,  // pack: canvas height; otherwise 1
  n: u32,      // square transform size
  cw: u32,     // content size inside the n x n grid
  ch: u32,
  mode: u32,   // reduce: 0 real parts inside cw x ch, 1 squared real parts over n x n
  p1: u32,
  p2: u32,
  mean: f32,   // pack: subtracted from every resampled sample
  s0: f32,
  s1: f32,
  s2: f32,
}

@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read> in_a: array<f32>;
@group(0) @binding(2) var<storage, read> in_b: array<f32>;
@group(0) @binding(3) var<storage, read_write> out_a: array<f32>;

const WG: u32 = 256u;
const GROUPS: u32 = 64u;
const STRIDE: u32 = 16384u;  // WG * GROUPS

var<workgroup> red: array<array<f32, 256>, 5>;

// Tree sum of the first `k` rows of red over the workgroup; the totals end
// in red[r][0].
fn tree(l: u32, k: u32) {
  for (var s = WG / 2u; s > 0u; s = s / 2u) {
    workgroupBarrier();
    if (l < s) {
      for (var r = 0u; r < k; r++) { red[r][l] += red[r][l + s]; }
    }
  }
  workgroupBarrier();
}

fn canvas_at(x: i32, y: i32) -> f32 {
  let cx = u32(clamp(x, 0, i32(u.src_w) - 1));
  let cy = u32(clamp(y, 0, i32(u.src_h) - 1));
  return in_a[cy * u.src_w + cx];
}

// Grid cell (x, y) of the n x n grid: inside the cw x ch content the canvas
// sampled bilinearly at the cell's centre, less the mean; 0 elsewhere.
@compute @workgroup_size(8, 8)
fn pack(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= u.n || id.y >= u.n) { return; }
  var v = 0.0;
  if (id.x < u.cw && id.y < u.ch) {
    let px = (f32(id.x) + 0.5) * f32(u.src_w) / f32(max(u.cw, 1u)) - 0.5;
    let py = (f32(id.y) + 0.5) * f32(u.src_h) / f32(max(u.ch, 1u)) - 0.5;
    let x0f = floor(px);
    let y0f = floor(py);
    let x0 = i32(x0f);
    let y0 = i32(y0f);
    let top = mix(canvas_at(x0, y0), canvas_at(x0 + 1, y0), px - x0f);
    let bottom = mix(canvas_at(x0, y0 + 1), canvas_at(x0 + 1, y0 + 1), px - x0f);
    v = mix(top, bottom, py - y0f) - u.mean;
  }
  let t = id.y * u.n + id.x;
  out_a[2u * t] = v;
  out_a[2u * t + 1u] = 0.0;
}

// Workgroup g of 64 sums the terms g * 256 + i, + 16384, ... into out_a[g].
@compute @workgroup_size(256)
fn reduce_spec(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  var acc = 0.0;
  if (u.mode == 0u) {
    let count = u.cw * u.ch;
    for (var t = wid.x * WG + l; t < count; t += STRIDE) {
      acc += in_a[2u * ((t / u.cw) * u.n + t % u.cw)];
    }
  } else {
    let count = u.n * u.n;
    for (var t = wid.x * WG + l; t < count; t += STRIDE) {
      let re = in_a[2u * t];
      acc += re * re;
    }
  }
  red[0][l] = acc;
  tree(l, 1u);
  if (l == 0u) { out_a[wid.x] = red[0][0]; }
}

// out_a[t] <- out_a[t] * conj(in_b[t]) for the n x n entries.
@compute @workgroup_size(256)
fn cmul(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let t = id.x + id.y * groups.x * WG;
  if (t >= u.n * u.n) { return; }
  let ar = out_a[2u * t];
  let ai = out_a[2u * t + 1u];
  let br = in_b[2u * t];
  let bi = in_b[2u * t + 1u];
  out_a[2u * t] = ar * br + ai * bi;
  out_a[2u * t + 1u] = ai * br - ar * bi;
}

// Workgroup g of 64 sums a, b, a^2, b^2 and ab over its pixels of the two
// planes into out_a[5g .. 5g + 4].
@compute @workgroup_size(256)
fn moments(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
  var s = array<f32, 5>(0.0, 0.0, 0.0, 0.0, 0.0);
  for (var t = wid.x * WG + l; t < u.src_w; t += STRIDE) {
    let a = in_a[t];
    let b = in_b[t];
    s[0] += a;
    s[1] += b;
    s[2] += a * a;
    s[3] += b * b;
    s[4] += a * b;
  }
  for (var r = 0u; r < 5u; r++) { red[r][l] = s[r]; }
  tree(l, 5u);
  if (l < 5u) { out_a[5u * wid.x + l] = red[l][0]; }
}
