// Image preparation: Gaussian blur, bilinear resize, RGBA to gray, texel
// conversions and CLAHE, on images of w x h texels.
//
// The host prepends a prelude that defines `Texel` (f32, or f16 with
// `enable f16;`) and `to_texel`, the saturating conversion of an f32 value.

// The 64-byte uniform block of every kernel (prep::U on the host).
struct U {
  w: u32,          // image (destination) width
  h: u32,          // image (destination) height
  src_w: u32,      // resize: source width
  src_h: u32,      // resize: source height
  n: u32,          // texel conversions: values converted
  off_src: u32,    // texel conversions: first source value
  off_dst: u32,    // texel conversions: first destination value
  bins: u32,       // CLAHE: histogram bins
  tile_h: u32,     // CLAHE: tile height in padded pixels
  tile_w: u32,     // CLAHE: tile width in padded pixels
  tiles_y: u32,    // CLAHE: tile rows
  tiles_x: u32,    // CLAHE: tile columns
  pad_top: u32,    // CLAHE: rows mirrored above the image
  pad_left: u32,   // CLAHE: columns mirrored left of the image
  clip: f32,       // CLAHE: clip factor
  pad: u32,
}

@group(0) @binding(0) var<uniform> P: U;
@group(0) @binding(1) var<storage, read> src_f: array<Texel>;
@group(0) @binding(2) var<storage, read_write> dst_f: array<Texel>;
@group(0) @binding(4) var<storage, read> rgba: array<u32>;
@group(0) @binding(24) var<storage, read_write> clahe_h: array<atomic<u32>>;
@group(0) @binding(25) var<storage, read_write> clahe_c: array<f32>;
@group(0) @binding(26) var<storage, read_write> alt_f: array<f32>;

// ---- Gaussian blur (sigma 1, radius 3, edges clamped) ---------------------

// exp(-k^2 / 2) for k = 0..3, and the sum of the seven weights from k = -3.
const GW0: f32 = 1.0;
const GW1: f32 = 0.606530666;
const GW2: f32 = 0.135335281;
const GW3: f32 = 0.0111089963;
const GSUM: f32 = 2.50594997;

fn gauss_weight(k: i32) -> f32 {
  switch (abs(k)) {
    case 0: { return GW0; }
    case 1: { return GW1; }
    case 2: { return GW2; }
    default: { return GW3; }
  }
}

@compute @workgroup_size(8, 8)
fn gauss_h(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let row = id.y * P.w;
  let last = i32(P.w) - 1;
  var acc = 0.0;
  for (var k = -3; k <= 3; k++) {
    let x = u32(clamp(i32(id.x) + k, 0, last));
    acc += gauss_weight(k) * f32(src_f[row + x]);
  }
  dst_f[row + id.x] = Texel(acc / GSUM);
}

@compute @workgroup_size(8, 8)
fn gauss_v(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let last = i32(P.h) - 1;
  var acc = 0.0;
  for (var k = -3; k <= 3; k++) {
    let y = u32(clamp(i32(id.y) + k, 0, last));
    acc += gauss_weight(k) * f32(src_f[y * P.w + id.x]);
  }
  dst_f[id.y * P.w + id.x] = Texel(acc / GSUM);
}

// ---- Bilinear resize: src_w x src_h in src_f to w x h in dst_f ------------

// Source texel (x, y), the coordinates clamped into the src_w x src_h image.
fn src_tap(x: i32, y: i32) -> f32 {
  let cx = u32(clamp(x, 0, i32(P.src_w) - 1));
  let cy = u32(clamp(y, 0, i32(P.src_h) - 1));
  return f32(src_f[cy * P.src_w + cx]);
}

@compute @workgroup_size(8, 8)
fn resize_bilinear(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let fx = (f32(id.x) + 0.5) * f32(P.src_w) / f32(P.w) - 0.5;
  let fy = (f32(id.y) + 0.5) * f32(P.src_h) / f32(P.h) - 0.5;
  let x0f = floor(fx);
  let y0f = floor(fy);
  let tx = fx - x0f;
  let ty = fy - y0f;
  let x0 = i32(x0f);
  let y0 = i32(y0f);
  let top = mix(src_tap(x0, y0), src_tap(x0 + 1, y0), tx);
  let bottom = mix(src_tap(x0, y0 + 1), src_tap(x0 + 1, y0 + 1), tx);
  dst_f[id.y * P.w + id.x] = Texel(mix(top, bottom, ty));
}

// ---- RGBA8 to gray -----------------------------------------------------------

// v / 255 correctly rounded to f32 for v = 0..255 (bit patterns), the value
// an rgba8unorm texture load returns; v * (1 / 255) is one unit in the last
// place off for many v.
var<private> UNORM8: array<u32, 256> = array<u32, 256>(
  0x00000000u, 0x3b808081u, 0x3c008081u, 0x3c40c0c1u, 0x3c808081u, 0x3ca0a0a1u, 0x3cc0c0c1u, 0x3ce0e0e1u,
  0x3d008081u, 0x3d109091u, 0x3d20a0a1u, 0x3d30b0b1u, 0x3d40c0c1u, 0x3d50d0d1u, 0x3d60e0e1u, 0x3d70f0f1u,
  0x3d808081u, 0x3d888889u, 0x3d909091u, 0x3d989899u, 0x3da0a0a1u, 0x3da8a8a9u, 0x3db0b0b1u, 0x3db8b8b9u,
  0x3dc0c0c1u, 0x3dc8c8c9u, 0x3dd0d0d1u, 0x3dd8d8d9u, 0x3de0e0e1u, 0x3de8e8e9u, 0x3df0f0f1u, 0x3df8f8f9u,
  0x3e008081u, 0x3e048485u, 0x3e088889u, 0x3e0c8c8du, 0x3e109091u, 0x3e149495u, 0x3e189899u, 0x3e1c9c9du,
  0x3e20a0a1u, 0x3e24a4a5u, 0x3e28a8a9u, 0x3e2cacadu, 0x3e30b0b1u, 0x3e34b4b5u, 0x3e38b8b9u, 0x3e3cbcbdu,
  0x3e40c0c1u, 0x3e44c4c5u, 0x3e48c8c9u, 0x3e4ccccdu, 0x3e50d0d1u, 0x3e54d4d5u, 0x3e58d8d9u, 0x3e5cdcddu,
  0x3e60e0e1u, 0x3e64e4e5u, 0x3e68e8e9u, 0x3e6cecedu, 0x3e70f0f1u, 0x3e74f4f5u, 0x3e78f8f9u, 0x3e7cfcfdu,
  0x3e808081u, 0x3e828283u, 0x3e848485u, 0x3e868687u, 0x3e888889u, 0x3e8a8a8bu, 0x3e8c8c8du, 0x3e8e8e8fu,
  0x3e909091u, 0x3e929293u, 0x3e949495u, 0x3e969697u, 0x3e989899u, 0x3e9a9a9bu, 0x3e9c9c9du, 0x3e9e9e9fu,
  0x3ea0a0a1u, 0x3ea2a2a3u, 0x3ea4a4a5u, 0x3ea6a6a7u, 0x3ea8a8a9u, 0x3eaaaaabu, 0x3eacacadu, 0x3eaeaeafu,
  0x3eb0b0b1u, 0x3eb2b2b3u, 0x3eb4b4b5u, 0x3eb6b6b7u, 0x3eb8b8b9u, 0x3ebababbu, 0x3ebcbcbdu, 0x3ebebebfu,
  0x3ec0c0c1u, 0x3ec2c2c3u, 0x3ec4c4c5u, 0x3ec6c6c7u, 0x3ec8c8c9u, 0x3ecacacbu, 0x3ecccccdu, 0x3ecececfu,
  0x3ed0d0d1u, 0x3ed2d2d3u, 0x3ed4d4d5u, 0x3ed6d6d7u, 0x3ed8d8d9u, 0x3edadadbu, 0x3edcdcddu, 0x3edededfu,
  0x3ee0e0e1u, 0x3ee2e2e3u, 0x3ee4e4e5u, 0x3ee6e6e7u, 0x3ee8e8e9u, 0x3eeaeaebu, 0x3eececedu, 0x3eeeeeefu,
  0x3ef0f0f1u, 0x3ef2f2f3u, 0x3ef4f4f5u, 0x3ef6f6f7u, 0x3ef8f8f9u, 0x3efafafbu, 0x3efcfcfdu, 0x3efefeffu,
  0x3f008081u, 0x3f018182u, 0x3f028283u, 0x3f038384u, 0x3f048485u, 0x3f058586u, 0x3f068687u, 0x3f078788u,
  0x3f088889u, 0x3f09898au, 0x3f0a8a8bu, 0x3f0b8b8cu, 0x3f0c8c8du, 0x3f0d8d8eu, 0x3f0e8e8fu, 0x3f0f8f90u,
  0x3f109091u, 0x3f119192u, 0x3f129293u, 0x3f139394u, 0x3f149495u, 0x3f159596u, 0x3f169697u, 0x3f179798u,
  0x3f189899u, 0x3f19999au, 0x3f1a9a9bu, 0x3f1b9b9cu, 0x3f1c9c9du, 0x3f1d9d9eu, 0x3f1e9e9fu, 0x3f1f9fa0u,
  0x3f20a0a1u, 0x3f21a1a2u, 0x3f22a2a3u, 0x3f23a3a4u, 0x3f24a4a5u, 0x3f25a5a6u, 0x3f26a6a7u, 0x3f27a7a8u,
  0x3f28a8a9u, 0x3f29a9aau, 0x3f2aaaabu, 0x3f2babacu, 0x3f2cacadu, 0x3f2dadaeu, 0x3f2eaeafu, 0x3f2fafb0u,
  0x3f30b0b1u, 0x3f31b1b2u, 0x3f32b2b3u, 0x3f33b3b4u, 0x3f34b4b5u, 0x3f35b5b6u, 0x3f36b6b7u, 0x3f37b7b8u,
  0x3f38b8b9u, 0x3f39b9bau, 0x3f3ababbu, 0x3f3bbbbcu, 0x3f3cbcbdu, 0x3f3dbdbeu, 0x3f3ebebfu, 0x3f3fbfc0u,
  0x3f40c0c1u, 0x3f41c1c2u, 0x3f42c2c3u, 0x3f43c3c4u, 0x3f44c4c5u, 0x3f45c5c6u, 0x3f46c6c7u, 0x3f47c7c8u,
  0x3f48c8c9u, 0x3f49c9cau, 0x3f4acacbu, 0x3f4bcbccu, 0x3f4ccccdu, 0x3f4dcdceu, 0x3f4ececfu, 0x3f4fcfd0u,
  0x3f50d0d1u, 0x3f51d1d2u, 0x3f52d2d3u, 0x3f53d3d4u, 0x3f54d4d5u, 0x3f55d5d6u, 0x3f56d6d7u, 0x3f57d7d8u,
  0x3f58d8d9u, 0x3f59d9dau, 0x3f5adadbu, 0x3f5bdbdcu, 0x3f5cdcddu, 0x3f5ddddeu, 0x3f5ededfu, 0x3f5fdfe0u,
  0x3f60e0e1u, 0x3f61e1e2u, 0x3f62e2e3u, 0x3f63e3e4u, 0x3f64e4e5u, 0x3f65e5e6u, 0x3f66e6e7u, 0x3f67e7e8u,
  0x3f68e8e9u, 0x3f69e9eau, 0x3f6aeaebu, 0x3f6bebecu, 0x3f6cecedu, 0x3f6dedeeu, 0x3f6eeeefu, 0x3f6feff0u,
  0x3f70f0f1u, 0x3f71f1f2u, 0x3f72f2f3u, 0x3f73f3f4u, 0x3f74f4f5u, 0x3f75f5f6u, 0x3f76f6f7u, 0x3f77f7f8u,
  0x3f78f8f9u, 0x3f79f9fau, 0x3f7afafbu, 0x3f7bfbfcu, 0x3f7cfcfdu, 0x3f7dfdfeu, 0x3f7efeffu, 0x3f800000u
);

fn unorm8(v: u32) -> f32 { return bitcast<f32>(UNORM8[v & 0xFFu]); }

// Runs on 32-bit texels only: dst_f holds f32 gray values, rgba the RGBA
// words (red in bits 0-7); alpha is ignored.
@compute @workgroup_size(8, 8)
fn rgba_to_gray_buf(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let i = id.y * P.w + id.x;
  let c = rgba[i];
  let r = unorm8(c);
  let g = unorm8(c >> 8u);
  let b = unorm8(c >> 16u);
  dst_f[i] = Texel(0.299 * r + 0.587 * g + 0.114 * b);
}

// ---- Texel conversions (flat, 256 per workgroup) --------------------------

fn flat_index(id: vec3<u32>, groups: vec3<u32>) -> u32 {
  return id.x + id.y * groups.x * 256u;
}

// dst_f[off_dst + i] = alt_f[off_src + i] as a texel, for i < n; to_texel
// comes with the prelude and saturates where a 16-bit texel would overflow.
@compute @workgroup_size(256)
fn f32_to_texel(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let i = flat_index(id, groups);
  if (i >= P.n) { return; }
  dst_f[P.off_dst + i] = to_texel(alt_f[P.off_src + i]);
}

// alt_f[off_dst + i] = src_f[off_src + i] widened to f32, for i < n.
@compute @workgroup_size(256)
fn texel_to_f32(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let i = flat_index(id, groups);
  if (i >= P.n) { return; }
  alt_f[P.off_dst + i] = f32(src_f[P.off_src + i]);
}

// ---- CLAHE (32-bit texels only) ----------------------------------------------
// The w x h image is mirrored by pad_top rows above and pad_left columns to
// its left and cut into tiles_y x tiles_x tiles of tile_h x tile_w padded
// pixels, each with a histogram of `bins` bins clipped at `clip` times the
// mean count.

// Mirror about the edge pixel (which is not repeated).
fn reflect_index(i: i32, m: i32) -> i32 {
  if (m <= 1) { return 0; }
  var a = abs(i);
  if (a >= m) { a = 2 * m - 2 - a; }
  return clamp(a, 0, m - 1);
}

// clamp(v, 0, 1) with a NaN counting as 1, as in the host-side filters
// (tested on the bits, which no float optimisation can assume away).
fn unit(v: f32) -> f32 {
  if ((bitcast<u32>(v) & 0x7FFFFFFFu) > 0x7F800000u) { return 1.0; }
  return clamp(v, 0.0, 1.0);
}

@compute @workgroup_size(8, 8)
fn clahe_hist(@builtin(global_invocation_id) id: vec3<u32>) {
  let pw = P.w + P.pad_left;
  let ph = P.h + P.pad_top;
  if (id.x >= pw || id.y >= ph) { return; }
  let x = u32(reflect_index(i32(id.x) - i32(P.pad_left), i32(P.w)));
  let y = u32(reflect_index(i32(id.y) - i32(P.pad_top), i32(P.h)));
  let bins = P.bins;
  let v = unit(f32(src_f[y * P.w + x]));
  let bin = min(u32(clamp(v * f32(bins - 1u), 0.0, f32(bins - 1u))), bins - 1u);
  let tile = (id.y / P.tile_h) * P.tiles_x + id.x / P.tile_w;
  atomicAdd(&clahe_h[tile * bins + bin], 1u);
}

// One invocation per tile: the clipped histogram with the excess spread
// evenly (the remainder one count each over the first bins), as a
// cumulative mapping table.
@compute @workgroup_size(16)
fn clahe_cdf(@builtin(global_invocation_id) id: vec3<u32>) {
  let t = id.x;
  if (t >= P.tiles_y * P.tiles_x) { return; }
  let bins = P.bins;
  let nb = f32(bins);
  let voxels = f32(max(P.tile_h * P.tile_w, 1u));
  let limit = max(P.clip * voxels / nb, 1.0);
  let base = t * bins;
  var kept = 0.0;
  for (var i = 0u; i < bins; i++) {
    kept += min(f32(atomicLoad(&clahe_h[base + i])), limit);
  }
  let clipped = voxels - kept;
  let residual = trunc(clipped - nb * floor(clipped / nb));
  let share = (clipped - residual) / nb;
  var acc = 0.0;
  for (var i = 0u; i < bins; i++) {
    acc += min(f32(atomicLoad(&clahe_h[base + i])), limit) + share + select(0.0, 1.0, f32(i) < residual);
    clahe_c[base + i] = unit(acc / voxels);
  }
}

fn clahe_map(tile: u32, b0: u32, fb: f32) -> f32 {
  let base = tile * P.bins + b0;
  let c0 = clahe_c[base];
  return c0 + fb * (clahe_c[base + 1u] - c0);
}

@compute @workgroup_size(8, 8)
fn clahe_apply(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let g = P.tiles_x;
  let bins = P.bins;
  let v = unit(f32(src_f[id.y * P.w + id.x]));
  let gy = (f32(id.y) + 0.5) / f32(P.h) * f32(g - 1u);
  let gx = (f32(id.x) + 0.5) / f32(P.w) * f32(g - 1u);
  let y0f = floor(gy);
  let x0f = floor(gx);
  let y0 = u32(y0f);
  let x0 = u32(x0f);
  let y1 = min(y0 + 1u, g - 1u);
  let x1 = min(x0 + 1u, g - 1u);
  let fy = gy - y0f;
  let fx = gx - x0f;
  let bf = v * f32(bins - 1u);
  let b0f = clamp(floor(bf), 0.0, f32(bins - 2u));
  let b0 = u32(b0f);
  let fb = bf - b0f;
  let c00 = clahe_map(y0 * g + x0, b0, fb);
  let c01 = clahe_map(y0 * g + x1, b0, fb);
  let c10 = clahe_map(y1 * g + x0, b0, fb);
  let c11 = clahe_map(y1 * g + x1, b0, fb);
  let top = c00 + fx * (c01 - c00);
  let bottom = c10 + fx * (c11 - c10);
  dst_f[id.y * P.w + id.x] = Texel(top + fy * (bottom - top));
}
