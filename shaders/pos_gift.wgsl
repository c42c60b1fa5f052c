// POS-GIFT kernels: pyramid resampling, the log-Gabor filter bank and phase
// congruency, the detection map, channel normalisation, ring maps, ring
// sampling and descriptors, gradient orientations, the descriptor direction
// shift of the rotation search and the candidate choice of the guided
// re-matching.
//
// The host prepends "alias Texel = f32;" (or f16 with "enable f16;") and
// writes the descriptor structure into the constants below.

const NS: u32 = 4u;  // log-Gabor scales
const NO: u32 = 6u;  // orientation channels
const NDIR: u32 = 12u;  // sampling directions, 2 * NO
const NRING: u32 = 3u;  // rings
const NPT: u32 = 37u;  // sample points, NDIR * NRING + 1
const DP: u32 = 224u;  // stored descriptor length in f32
const DQ: u32 = 56u;  // u32 words of the 8-bit copy, DP / 4
const KNN: u32 = 20u;  // neighbours of the guided re-matching
const SSN: u32 = 0u;  // self-similarity values

const PI: f32 = 3.14159265358979;
const NDESC: u32 = NO * NPT + SSN;  // described elements; the rest of DP is 0
const SLOTS: u32 = 65536u;
const RUNNING: u32 = 0xFFFFFFFFu;
const BINS: u32 = 4096u;  // amplitude histogram bins per orientation
const HIST_COPIES: u32 = 8u;  // copies of each orientation's histogram (see pg_orient, pg_tau)
const STAGED: u32 = 16u;  // dflags: samples staged ring by ring in des
const MODE_REDESCRIBE: u32 = 1u;
const MODE_UPRIGHT: u32 = 4u;

struct PG {
  w: u32,
  h: u32,
  nn: u32,
  o: u32,
  sw: u32,
  sh: u32,
  axis: u32,
  hsize: u32,
  kp_offset: u32,
  n_kp: u32,
  ring: u32,
  mode: u32,
  ma: u32,
  pad0: u32,
  n_b: u32,
  maxd: u32,
  scale: f32,
  rscale: f32,
  mult: f32,
  sigma_onf: f32,
  min_wl: f32,
  k: f32,
  cutoff: f32,
  g: f32,
  gsig: f32,
  thr2: f32,
  cth: f32,
  sth: f32,
  ssw: f32,
  dflags: u32,
  dpow: f32,
  pad4: u32,
}

@group(0) @binding(0) var<uniform> P: PG;
@group(0) @binding(1) var<storage, read> src: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;
@group(0) @binding(3) var<storage, read_write> spectrum: array<vec2<f32>>;
@group(0) @binding(4) var<storage, read_write> planes: array<vec2<f32>>;
@group(0) @binding(5) var<storage, read_write> cs: array<f32>;
@group(0) @binding(6) var<storage, read_write> en: array<f32>;
@group(0) @binding(7) var<storage, read_write> wt: array<f32>;
@group(0) @binding(8) var<storage, read_write> hist: array<atomic<u32>>;
@group(0) @binding(9) var<storage, read_write> tv: array<f32>;
@group(0) @binding(10) var<storage, read_write> mm: array<atomic<u32>>;
@group(0) @binding(11) var<storage, read_write> vecs: array<f32>;
@group(0) @binding(12) var<storage, read_write> sig: array<f32>;
@group(0) @binding(13) var<storage, read_write> gm: array<f32>;
@group(0) @binding(14) var<storage, read> offs: array<vec2<i32>>;
@group(0) @binding(15) var<storage, read_write> kps: array<vec4<f32>>;
@group(0) @binding(16) var<storage, read_write> des: array<f32>;
@group(0) @binding(17) var<storage, read_write> ori: array<u32>;
@group(0) @binding(18) var<storage, read_write> cnt: array<atomic<u32>>;
@group(0) @binding(19) var<storage, read_write> desq: array<u32>;
@group(0) @binding(20) var<storage, read_write> fmap_t: array<Texel>;
@group(0) @binding(21) var<storage, read_write> dsc: array<f32>;
@group(0) @binding(22) var<storage, read> kpb: array<vec4<f32>>;
@group(0) @binding(23) var<storage, read> desb: array<f32>;
@group(0) @binding(24) var<storage, read> kpp: array<vec4<f32>>;
@group(0) @binding(25) var<storage, read> desp: array<f32>;
@group(0) @binding(26) var<storage, read_write> res: array<vec4<f32>>;
@group(0) @binding(27) var<storage, read_write> ori2b: array<u32>;

// Rounding with halves away from zero.
fn mroundf(v: f32) -> f32 {
  return sign(v) * floor(abs(v) + 0.5);
}

// ---- Turn and pyramid resampling --------------------------------------------

fn tap0(x: i32, y: i32) -> f32 {
  if (x < 0 || y < 0 || x >= i32(P.w) || y >= i32(P.h)) { return 0.0; }
  return src[u32(y) * P.w + u32(x)];
}

// The image turned about its centre: each pixel samples the source
// bilinearly at the inversely turned position; outside taps count as 0.
@compute @workgroup_size(8, 8)
fn pg_rotate(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let cx = (f32(P.w) - 1.0) * 0.5;
  let cy = (f32(P.h) - 1.0) * 0.5;
  let dx = f32(id.x) - cx;
  let dy = f32(id.y) - cy;
  let sx = P.cth * dx + P.sth * dy + cx;
  let sy = -P.sth * dx + P.cth * dy + cy;
  let x0 = floor(sx);
  let y0 = floor(sy);
  let fx = sx - x0;
  let fy = sy - y0;
  let ix = i32(x0);
  let iy = i32(y0);
  let a = tap0(ix, iy) * (1.0 - fx) + tap0(ix + 1, iy) * fx;
  let b = tap0(ix, iy + 1) * (1.0 - fx) + tap0(ix + 1, iy + 1) * fx;
  dst[id.y * P.w + id.x] = a * (1.0 - fy) + b * fy;
}

// One axis of an antialiased triangle-kernel resize by the factor rscale:
// axis 0 resamples rows (sw wide) to w, axis 1 columns (sh high) to h.
// Source indices are mirrored at the borders.
@compute @workgroup_size(8, 8)
fn pg_resize(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let sc = P.rscale;
  var len = P.sw;
  var o = id.x;
  if (P.axis == 1u) {
    len = P.sh;
    o = id.y;
  }
  let u = (f32(o) + 1.0) / sc + 0.5 * (1.0 - 1.0 / sc);
  let kw = 2.0 / sc;
  let first = i32(floor(u - kw * 0.5));
  let taps = i32(ceil(kw)) + 2;
  let l2 = 2 * i32(len);
  var acc = 0.0;
  var wsum = 0.0;
  for (var t = 0; t < taps; t++) {
    let i = first + t;
    let wgt = sc * max(0.0, 1.0 - abs(sc * (u - f32(i))));
    var m = (i - 1) % l2;
    if (m < 0) { m += l2; }
    if (m >= i32(len)) { m = l2 - 1 - m; }
    var v: f32;
    if (P.axis == 0u) {
      v = src[id.y * P.sw + u32(m)];
    } else {
      v = src[u32(m) * P.w + id.x];
    }
    acc += wgt * v;
    wsum += wgt;
  }
  dst[id.y * P.w + id.x] = acc / wsum;
}

// ---- Filter bank and phase congruency -----------------------------------------

// The nn x nn spectrum plane: the image mirrored into it, times 255.
@compute @workgroup_size(8, 8)
fn pg_pad(@builtin(global_invocation_id) id: vec3<u32>) {
  let n = P.nn;
  if (id.x >= n || id.y >= n) { return; }
  var sx = id.x % (2u * P.w);
  if (sx >= P.w) { sx = 2u * P.w - 1u - sx; }
  var sy = id.y % (2u * P.h);
  if (sy >= P.h) { sy = 2u * P.h - 1u - sy; }
  spectrum[id.y * n + id.x] = vec2<f32>(255.0 * src[sy * P.w + sx], 0.0);
}

fn freq(k: u32, n: u32) -> f32 {
  var kk = i32(k);
  if (k >= (n + 1u) / 2u) { kk -= i32(n); }
  let d = select(f32(n) - 1.0, f32(n), n % 2u == 0u);
  return f32(kk) / d;
}

var<workgroup> filter_fo: array<f32, NS>;

// Planes 0 to NS - 1 of `planes`: the spectrum times the log-Gabor filter
// of each scale s and orientation o (radial band times angular spread).
// One invocation per frequency forms the scale-independent terms once; the
// centre frequency of each scale comes from a table that the first NS
// invocations fill, each scale's power taken at a run-time exponent.
@compute @workgroup_size(8, 8)
fn pg_filter(@builtin(global_invocation_id) id: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  if (lid < NS) { filter_fo[lid] = 1.0 / (P.min_wl * pow(P.mult, f32(lid))); }
  workgroupBarrier();
  let n = P.nn;
  if (id.x >= n || id.y >= n) { return; }
  let fx = freq(id.x, n);
  let fy = freq(id.y, n);
  let zero = id.x == 0u && id.y == 0u;
  let radius = select(sqrt(fx * fx + fy * fy), 1.0, zero);
  let theta = atan2(-fy, fx);
  let lp = 1.0 / (1.0 + pow(radius / 0.45, 30.0));
  let ls = log(P.sigma_onf);
  let a = f32(P.o) * PI / f32(NO);
  let ds = sin(theta) * cos(a) - cos(theta) * sin(a);
  let dc = cos(theta) * cos(a) + sin(theta) * sin(a);
  let dth = min(abs(atan2(ds, dc)) * f32(NO) / 2.0, PI);
  let spread = (cos(dth) + 1.0) / 2.0;
  let i = id.y * n + id.x;
  let c = spectrum[i];
  for (var s = 0u; s < NS; s++) {
    let lr = log(radius / filter_fo[s]);
    let lg = select(exp(-(lr * lr) / (2.0 * ls * ls)) * lp, 0.0, zero);
    planes[s * n * n + i] = c * (lg * spread);
  }
}

// Per pixel of orientation o: amplitude sum (cs plane o), phase energy (en
// plane o), frequency-spread weight over the amplitude sum (wt plane o), and
// the histogram of the finest scale's amplitude. Each eighth of the
// workgroups, in dispatch order, counts into its own copy of the histogram:
// CPU drivers give each thread a run of consecutive workgroups, and threads
// adding to the same bins would pass the bins' cache lines back and forth.
@compute @workgroup_size(8, 8)
fn pg_orient(@builtin(global_invocation_id) id: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let plane = P.nn * P.nn;
  let pi = id.y * P.nn + id.x;
  var sum_a = 0.0;
  var sum_e = 0.0;
  var sum_o = 0.0;
  var max_a = 0.0;
  var a0 = 0.0;
  var resp: array<vec2<f32>, NS>;  // the scales' responses, read once
  for (var s = 0u; s < NS; s++) {
    let c = planes[s * plane + pi];
    resp[s] = c;
    let a = sqrt(c.x * c.x + c.y * c.y);
    if (s == 0u) { a0 = a; }
    sum_a += a;
    sum_e += c.x;
    sum_o += c.y;
    max_a = max(max_a, a);
  }
  let xe = sqrt(sum_e * sum_e + sum_o * sum_o) + 0.0001;
  let me = sum_e / xe;
  let mo = sum_o / xe;
  var energy = 0.0;
  for (var s = 0u; s < NS; s++) {
    let c = resp[s];
    energy += c.x * me + c.y * mo - abs(c.x * mo - c.y * me);
  }
  let width = (sum_a / (max_a + 0.0001) - 1.0) / f32(NS - 1u);
  let weight = 1.0 / (1.0 + exp((P.cutoff - width) * P.g));
  let i = id.y * P.w + id.x;
  let at = P.o * P.w * P.h + i;
  cs[at] = sum_a;
  en[at] = energy;
  wt[at] = select(weight / sum_a, 0.0, sum_a == 0.0);
  var bin = 0u;
  if (a0 != 0.0) { bin = u32(clamp((log2(a0) + 30.0) * 64.0, 0.0, 4095.0)); }
  let copy = (wid.y * nwg.x + wid.x) * HIST_COPIES / (nwg.x * nwg.y);
  atomicAdd(&hist[(P.o * HIST_COPIES + copy) * BINS + bin], 1u);
}

var<workgroup> tau_part: array<f32, 256>;
var<workgroup> tau_hit: atomic<u32>;

// The noise threshold of orientation o from the median of the finest
// scale's amplitude (Rayleigh model): tv[o].
fn writeThreshold(o: u32, b: u32, before: f32, c: f32, half: f32) {
  let median = exp2(-30.0 + (f32(b) + (half - before) / c) / 64.0);
  let tau = median / sqrt(log(4.0));
  let inv = 1.0 / P.mult;
  let total = tau * (1.0 - pow(inv, f32(NS))) / (1.0 - inv);
  tv[o] = total * sqrt(PI / 2.0) + P.k * total * sqrt((4.0 - PI) / 2.0);
}

// One workgroup per orientation o. The histogram's copies are first summed
// into its first copy, which the rest reads.
@compute @workgroup_size(256)
fn pg_tau(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wg: vec3<u32>) {
  let o = wg.x;
  let base = o * HIST_COPIES * BINS;
  for (var b = lid; b < BINS; b += 256u) {
    var c = 0u;
    for (var k = 0u; k < HIST_COPIES; k++) { c += atomicLoad(&hist[base + k * BINS + b]); }
    atomicStore(&hist[base + b], c);
  }
  storageBarrier();
  let npx = P.w * P.h;
  let half = f32(npx) * 0.5;
  if (npx >= (1u << 24u)) {
    // Counts past 2^24 are not exact in f32: one invocation scans serially.
    if (lid == 0u) {
      var run = 0.0;
      var found = false;
      for (var b = 0u; b < BINS; b++) {
        let c = f32(atomicLoad(&hist[base + b]));
        if (c > 0.0 && run + c >= half) {
          writeThreshold(o, b, run, c, half);
          found = true;
          break;
        }
        run += c;
      }
      if (!found) { tv[o] = 0.0; }
    }
  } else {
    var tot = 0.0;
    for (var j = 0u; j < 16u; j++) { tot += f32(atomicLoad(&hist[base + lid * 16u + j])); }
    tau_part[lid] = tot;
    if (lid == 0u) { atomicStore(&tau_hit, 0xFFFFFFFFu); }
    workgroupBarrier();
    for (var off = 1u; off < 256u; off *= 2u) {
      var v = 0.0;
      if (lid >= off) { v = tau_part[lid - off]; }
      workgroupBarrier();
      tau_part[lid] += v;
      workgroupBarrier();
    }
    // Each invocation scans its 16 bins from its exact prefix; the lowest
    // hit is the serial scan's.
    var run = tau_part[lid] - tot;
    var mine = 0xFFFFFFFFu;
    var mine_before = 0.0;
    var mine_c = 0.0;
    for (var j = 0u; j < 16u; j++) {
      let b = lid * 16u + j;
      let c = f32(atomicLoad(&hist[base + b]));
      if (c > 0.0 && run + c >= half) {
        mine = b;
        mine_before = run;
        mine_c = c;
        break;
      }
      run += c;
    }
    if (mine != 0xFFFFFFFFu) { atomicMin(&tau_hit, mine); }
    workgroupBarrier();
    let hit = atomicLoad(&tau_hit);
    if (hit == 0xFFFFFFFFu && lid == 0u) { tv[o] = 0.0; }
    if (hit != 0xFFFFFFFFu && mine == hit) { writeThreshold(o, mine, mine_before, mine_c, half); }
  }
}

// The moment angle o * pi / NO of each orientation: its cosine and sine.
@group(0) @binding(30) var<storage, read> trig: array<vec2<f32>>;

// The detection map into dst, and its extrema as bit patterns in mm. Per
// pixel, each orientation's phase congruency wt * max(en - T_o, 0) is
// folded into the running sum in orientation order, and with the minimum
// moment map the moments cx^2, cy^2 and cx*cy alongside; the map is the sum
// or the minimum moment.
@compute @workgroup_size(8, 8)
fn pg_pcsum(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let n = P.w * P.h;
  let i = id.y * P.w + id.x;
  let moments = ((P.dflags >> 1u) & 3u) != 0u;
  var sum = 0.0;
  var mxx = 0.0;
  var myy = 0.0;
  var mxy = 0.0;
  for (var o = 0u; o < NO; o++) {
    let po = wt[o * n + i] * max(en[o * n + i] - tv[o], 0.0);
    let first = o == 0u;
    sum = select(sum + po, po, first);
    if (moments) {
      let cx = po * trig[o].x;
      let cy = po * trig[o].y;
      mxx = select(mxx + cx * cx, cx * cx, first);
      myy = select(myy + cy * cy, cy * cy, first);
      mxy = select(mxy + cx * cy, cx * cy, first);
    }
  }
  var v = sum;
  if (moments) {
    let half_no = f32(NO) / 2.0;
    let cx2 = mxx / half_no;
    let cy2 = myy / half_no;
    let cxy = 4.0 * mxy / f32(NO);
    let den = sqrt(cxy * cxy + (cx2 - cy2) * (cx2 - cy2)) + 0.0001;
    v = (cy2 + cx2 - den) / 2.0;
  }
  // Non-negative, and never -0, so that bit patterns order like values.
  v = select(v, 0.0, !(v > 0.0));
  dst[i] = v;
  // Only a value past the extrema so far changes them; reading first keeps
  // the threads from queuing on the two shared words with changes that
  // change nothing.
  let bits = bitcast<u32>(v);
  if (bits < atomicLoad(&mm[0])) { atomicMin(&mm[0], bits); }
  if (bits > atomicLoad(&mm[1])) { atomicMax(&mm[1], bits); }
}

// The detection map scaled to [0, 1] in the working texel type.
@compute @workgroup_size(8, 8)
fn pg_fmap(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let i = id.y * P.w + id.x;
  let lo = bitcast<f32>(atomicLoad(&mm[0]));
  let hi = bitcast<f32>(atomicLoad(&mm[1]));
  fmap_t[i] = Texel((src[i] - lo) / max(hi - lo, 1e-30));
}

// ---- Channel normalisation ---------------------------------------------------------

// The amplitude-sum planes of cs, four values to an element with each row
// zero-padded to whole elements (row r = o * h + y of plane o): the power
// iteration below copies its plane there first and then reads it four
// values per load, since CPU drivers make every storage load of a lane its
// own bounds-checked access.
@group(0) @binding(28) var<storage, read_write> cs4: array<vec4<f32>>;

// Power iteration on each amplitude-sum plane (read from its copy in cs4),
// one workgroup of 256 per plane o running every round: v (at 3 o maxd) starts
// at 1/sqrt(w); a round forms u = A v (+maxd, each row summed in column
// order by one invocation), v' = A^T u (+2 maxd, each column summed in row
// order, four neighbouring columns per invocation), then normalises
// v = v' / |v'| (strided sums folded by a tree over 256) and leaves
// sig[o] = sqrt(|v'|).
const POWER_ROUNDS: u32 = 20u;

var<workgroup> red: array<f32, 256>;

fn reduce256(lid: u32) {
  for (var s = 128u; s > 0u; s >>= 1u) {
    if (lid < s) { red[lid] += red[lid + s]; }
    workgroupBarrier();
  }
}

@compute @workgroup_size(256)
fn pg_power(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wg: vec3<u32>) {
  let o = wg.x;
  let wq = (P.w + 3u) / 4u;  // elements of a padded row
  let full = P.w / 4u;  // elements of a row without padding
  let rows = o * P.h;
  let v = 3u * o * P.maxd;
  let u = v + P.maxd;
  let vn = v + 2u * P.maxd;
  let plane = o * P.w * P.h;
  for (var e = lid; e < P.h * wq; e += 256u) {
    let y = e / wq;
    let q = e % wq;
    var c = vec4<f32>(0.0);
    for (var k = 0u; k < 4u && 4u * q + k < P.w; k++) { c[k] = cs[plane + y * P.w + 4u * q + k]; }
    cs4[(rows + y) * wq + q] = c;
  }
  for (var x = lid; x < P.w; x += 256u) { vecs[v + x] = 1.0 / sqrt(f32(P.w)); }
  storageBarrier();
  for (var round = 0u; round < POWER_ROUNDS; round++) {
    for (var y = lid; y < P.h; y += 256u) {
      let at = (rows + y) * wq;
      var acc = 0.0;
      for (var q = 0u; q < full; q++) {
        let c = cs4[at + q];
        let x = v + 4u * q;
        acc += c.x * vecs[x];
        acc += c.y * vecs[x + 1u];
        acc += c.z * vecs[x + 2u];
        acc += c.w * vecs[x + 3u];
      }
      if (full < wq) {
        let c = cs4[at + full];
        for (var k = 0u; 4u * full + k < P.w; k++) { acc += c[k] * vecs[v + 4u * full + k]; }
      }
      vecs[u + y] = acc;
    }
    storageBarrier();
    for (var q = lid; q < wq; q += 256u) {
      var acc = vec4<f32>(0.0);
      for (var y = 0u; y < P.h; y++) { acc += cs4[(rows + y) * wq + q] * vecs[u + y]; }
      for (var k = 0u; k < 4u && 4u * q + k < P.w; k++) { vecs[vn + 4u * q + k] = acc[k]; }
    }
    storageBarrier();
    var acc = 0.0;
    for (var x = lid; x < P.w; x += 256u) {
      let t = vecs[vn + x];
      acc += t * t;
    }
    red[lid] = acc;
    workgroupBarrier();
    reduce256(lid);
    let nrm = sqrt(red[0]);
    let inv = 1.0 / max(nrm, 1e-30);
    for (var x = lid; x < P.w; x += 256u) { vecs[v + x] = vecs[vn + x] * inv; }
    if (lid == 0u) { sig[o] = sqrt(nrm); }
    // v complete and red[0] read by all before the next round.
    storageBarrier();
    workgroupBarrier();
  }
}

// Per pixel, the channels divided by their spectral norms and stretched to
// [0, 1] across the channels.
@compute @workgroup_size(8, 8)
fn pg_rangenorm(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let n = P.w * P.h;
  let i = id.y * P.w + id.x;
  var lo = 3.4e38;
  var hi = -3.4e38;
  for (var o = 0u; o < NO; o++) {
    let v = cs[o * n + i] / sig[o];
    lo = min(lo, v);
    hi = max(hi, v);
  }
  for (var o = 0u; o < NO; o++) {
    let v = cs[o * n + i] / sig[o];
    en[o * n + i] = select(0.0, (v - lo) / (hi - lo), hi > lo);
  }
}

// ---- Ring maps ------------------------------------------------------------------------

// The ring maps' Gaussian: hsize weights, then their serial sum, from the
// host.
@group(0) @binding(29) var<storage, read> gwt: array<f32>;

// Both passes run every orientation plane in one dispatch (workgroup z is
// the plane) and give each invocation eight consecutive outputs along the
// pass's axis, so that each tap loads one weight and one new source value
// for eight sums: the window of eight sources slides by one per tap. Sources
// outside the image are read as 0; since the sources are never negative
// and each sum starts at +0, adding their zero products leaves every sum
// exactly as it would be with those taps skipped. Each output still sums
// its taps in kernel order and divides by the weight sum.

// Row value i of channel plane o of cs, 0 outside [0, w).
fn rowTap(row: u32, i: i32) -> f32 {
  if (i < 0 || i >= i32(P.w)) { return 0.0; }
  return cs[row + u32(i)];
}

// Column value i of src, 0 outside [0, h).
fn colTap(col: u32, i: i32) -> f32 {
  if (i < 0 || i >= i32(P.h)) { return 0.0; }
  return src[col + u32(i) * P.w];
}

// The kernel's centre: element (hsize + 1) / 2 - 1, left of the middle for
// an even size.
fn gaussCentre() -> i32 {
  return i32((P.hsize + 1u) / 2u) - 1;
}

// Eight consecutive sums of a pass and the window of eight sources they add
// next, lowest first.
struct Gauss8 {
  lo: vec4<f32>,
  hi: vec4<f32>,
  acc_lo: vec4<f32>,
  acc_hi: vec4<f32>,
}

// Tap k of the eight sums (output j adds gwt[k] times window element j),
// then the window slides by one onto the source `next`.
fn gaussTap(g: ptr<function, Gauss8>, k: u32, next: f32) {
  (*g).acc_lo = (*g).acc_lo + gwt[k] * (*g).lo;
  (*g).acc_hi = (*g).acc_hi + gwt[k] * (*g).hi;
  (*g).lo = vec4<f32>((*g).lo.yzw, (*g).hi.x);
  (*g).hi = vec4<f32>((*g).hi.yzw, next);
}

// The eight sums divided by the weight sum.
fn gaussOut(g: Gauss8) -> array<f32, 8> {
  let a = g.acc_lo / gwt[P.hsize];
  let b = g.acc_hi / gwt[P.hsize];
  return array<f32, 8>(a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w);
}

// Horizontal Gaussian of every channel plane of cs into the same planes of
// dst (zero boundary). Invocation (x, y) writes columns 8x to 8x + 7.
@compute @workgroup_size(8, 8)
fn pg_gauss_h(@builtin(global_invocation_id) id: vec3<u32>) {
  let x0 = 8u * id.x;
  if (x0 >= P.w || id.y >= P.h) { return; }
  let row = id.z * P.w * P.h + id.y * P.w;
  let f = i32(x0) - gaussCentre();
  var g = Gauss8(vec4<f32>(rowTap(row, f), rowTap(row, f + 1), rowTap(row, f + 2), rowTap(row, f + 3)),
                 vec4<f32>(rowTap(row, f + 4), rowTap(row, f + 5), rowTap(row, f + 6), rowTap(row, f + 7)),
                 vec4<f32>(0.0), vec4<f32>(0.0));
  for (var k = 0u; k < P.hsize; k++) { gaussTap(&g, k, rowTap(row, f + i32(k) + 8)); }
  let out = gaussOut(g);
  for (var j = 0u; j < 8u && x0 + j < P.w; j++) { dst[row + x0 + j] = out[j]; }
}

// Vertical Gaussian of every plane of src into gm planes ring * NO + o.
// Invocation (x, y) writes rows 8y to 8y + 7.
@compute @workgroup_size(8, 8)
fn pg_gauss_v(@builtin(global_invocation_id) id: vec3<u32>) {
  let y0 = 8u * id.y;
  if (id.x >= P.w || y0 >= P.h) { return; }
  let n = P.w * P.h;
  let col = id.z * n + id.x;
  let f = i32(y0) - gaussCentre();
  var g = Gauss8(vec4<f32>(colTap(col, f), colTap(col, f + 1), colTap(col, f + 2), colTap(col, f + 3)),
                 vec4<f32>(colTap(col, f + 4), colTap(col, f + 5), colTap(col, f + 6), colTap(col, f + 7)),
                 vec4<f32>(0.0), vec4<f32>(0.0));
  for (var k = 0u; k < P.hsize; k++) { gaussTap(&g, k, colTap(col, f + i32(k) + 8)); }
  let out = gaussOut(g);
  let plane = (P.ring * NO + id.z) * n;
  for (var j = 0u; j < 8u && y0 + j < P.h; j++) { gm[plane + (y0 + j) * P.w + id.x] = out[j]; }
}

// ---- Sampling and descriptors ----------------------------------------------------------

var<private> dbuf: array<f32, DP>;

fn kpCount() -> u32 {
  if (P.mode == MODE_REDESCRIBE) { return P.n_kp; }
  return atomicLoad(&cnt[0]);
}

fn slotOf(i: u32) -> u32 {
  if (P.kp_offset == RUNNING) { return atomicLoad(&cnt[6]) + i; }
  return P.kp_offset + i;
}

// The keypoint rounded to the nearest 1-based level pixel.
fn kpPixel(k: vec4<f32>) -> vec2<i32> {
  return vec2<i32>(i32(mroundf(k.x)), i32(mroundf(k.y)));
}

// Whether the outer ring stays inside the level around p.
fn inside(p: vec2<i32>) -> bool {
  let r = -offs[(NRING - 1u) * NDIR].x;
  return p.x - r >= 1 && p.x + r <= i32(P.w) && p.y - r >= 1 && p.y + r <= i32(P.h);
}

// The NO channel values of ring plane block `plane0` at 1-based pixel q,
// scaled to unit length when `unit` and their length is positive.
fn samplePoint(q: vec2<i32>, plane0: u32, unit: bool) -> array<f32, NO> {
  let n = P.w * P.h;
  let pix = u32(q.y - 1) * P.w + u32(q.x - 1);
  var v: array<f32, NO>;
  var ss = 0.0;
  for (var c = 0u; c < NO; c++) {
    v[c] = gm[(plane0 + c) * n + pix];
    ss += v[c] * v[c];
  }
  if (unit && ss > 0.0) {
    let inv = 1.0 / sqrt(ss);
    for (var c = 0u; c < NO; c++) { v[c] *= inv; }
  }
  return v;
}

// Stores point pt's values into its descriptor slot.
fn stageSample(slot: u32, pt: u32, v: array<f32, NO>) {
  for (var c = 0u; c < NO; c++) { des[slot * DP + pt * NO + c] = v[c]; }
}

// Stages one ring's samples of each keypoint into its descriptor slot.
// The samples pass through no descriptor-sized array, which keeps this
// kernel small to build.
@compute @workgroup_size(64)
fn pg_sample(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  if (i >= kpCount()) { return; }
  let slot = slotOf(i);
  if (slot >= SLOTS) { return; }
  let p = kpPixel(kps[slot]);
  if (!inside(p)) { return; }
  let unit = P.mode != MODE_REDESCRIBE;
  for (var a = 0u; a < NDIR; a++) {
    stageSample(slot, a * NRING + P.ring, samplePoint(p + offs[P.ring * NDIR + a], 0u, unit));
  }
  if (P.ring == 0u) { stageSample(slot, NDIR * NRING, samplePoint(p, 0u, unit)); }
}

// Point pt's values into dbuf.
fn keepSample(pt: u32, v: array<f32, NO>) {
  for (var c = 0u; c < NO; c++) { dbuf[pt * NO + c] = v[c]; }
}

// Samples every ring of a keypoint from gm holding all NRING * NO planes.
fn sampleAll(p: vec2<i32>, unit: bool) {
  for (var a = 0u; a < NDIR; a++) {
    for (var r = 0u; r < NRING; r++) {
      keepSample(a * NRING + r, samplePoint(p + offs[r * NDIR + a], r * NO, unit));
    }
  }
  keepSample(NDIR * NRING, samplePoint(p, 0u, unit));
}

// The source element of descriptor element k under the direction shift ma.
fn shifted(k: u32, ma: u32) -> u32 {
  let pt = k / NO;
  let c = k % NO;
  var spt = pt;
  if (pt < NDIR * NRING) { spt = (((pt / NRING) + ma) % NDIR) * NRING + pt % NRING; }
  return spt * NO + (c + NO - (ma % NO)) % NO;
}

// The power and unit-length normalisation of dbuf; returns the scale factor.
fn finishScale() -> f32 {
  var ss = 0.0;
  for (var k = 0u; k < NDESC; k++) {
    var v = dbuf[k];
    if (P.dpow != 1.0) {
      v = select(0.0, pow(v, P.dpow), v > 0.0);
      dbuf[k] = v;
    }
    ss += v * v;
  }
  return select(1.0, 1.0 / sqrt(ss), ss > 0.0);
}

// Writes dbuf shifted by ma and scaled by sc into slot: the descriptor,
// its 8-bit copy and the copy's scale.
fn writeDesc(slot: u32, ma: u32, sc: f32) {
  var m = 0.0;
  for (var k = 0u; k < DP; k++) {
    var v = 0.0;
    if (k < NDESC) { v = dbuf[shifted(k, ma)] * sc; }
    des[slot * DP + k] = v;
    m = max(m, v);
  }
  dsc[slot] = m / 255.0;
  let inv = select(0.0, 255.0 / m, m > 0.0);
  for (var w = 0u; w < DQ; w++) {
    var word = 0u;
    for (var e = 0u; e < 4u; e++) {
      let q = clamp(round(des[slot * DP + 4u * w + e] * inv), 0.0, 255.0);
      word |= u32(q) << (8u * e);
    }
    desq[slot * DQ + w] = word;
  }
}

fn zeroDesc(slot: u32) {
  for (var k = 0u; k < DP; k++) { des[slot * DP + k] = 0.0; }
  for (var w = 0u; w < DQ; w++) { desq[slot * DQ + w] = 0u; }
  dsc[slot] = 0.0;
}

// Finishes each keypoint's descriptor from its staged samples (or samples
// gm): power, unit length, direction shift ma, 8-bit copy. Mode 4 also
// rewrites the keypoint to full-resolution coordinates; a keypoint whose
// outer ring leaves the level gets score 0.
@compute @workgroup_size(64)
fn pg_describe(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  if (i >= kpCount()) { return; }
  let slot = slotOf(i);
  if (slot >= SLOTS) { return; }
  let k = kps[slot];
  let p = kpPixel(k);
  if (!inside(p)) {
    kps[slot].z = 0.0;
    return;
  }
  if ((P.dflags & STAGED) != 0u) {
    for (var e = 0u; e < NDESC; e++) { dbuf[e] = des[slot * DP + e]; }
  } else {
    sampleAll(p, P.mode != MODE_REDESCRIBE);
  }
  writeDesc(slot, P.ma, finishScale());
  if (P.mode != MODE_REDESCRIBE) { ori[2u * SLOTS + slot] = P.ma; }
  if (P.mode == MODE_UPRIGHT) { kps[slot] = vec4<f32>(k.x * P.scale, k.y * P.scale, k.z, P.scale); }
}

// ---- Gradient orientations (released mode) ------------------------------------------------

fn pcNorm(x: i32, y: i32) -> f32 {
  let cx = u32(clamp(x, 0, i32(P.w) - 1));
  let cy = u32(clamp(y, 0, i32(P.h) - 1));
  let lo = bitcast<f32>(atomicLoad(&mm[0]));
  let hi = bitcast<f32>(atomicLoad(&mm[1]));
  return (src[cy * P.w + cx] - lo) / max(hi - lo, 1e-30);
}

// Sobel gradient of the normalised phase-congruency map: magnitude in wt,
// the doubled angle's bin of 12 in ori2b.
@compute @workgroup_size(8, 8)
fn pg_sobel(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= P.w || id.y >= P.h) { return; }
  let x = i32(id.x);
  let y = i32(id.y);
  let gx = -pcNorm(x - 1, y - 1) + pcNorm(x + 1, y - 1) - 2.0 * pcNorm(x - 1, y) + 2.0 * pcNorm(x + 1, y) -
           pcNorm(x - 1, y + 1) + pcNorm(x + 1, y + 1);
  let gy = -pcNorm(x - 1, y - 1) - 2.0 * pcNorm(x, y - 1) - pcNorm(x + 1, y - 1) + pcNorm(x - 1, y + 1) +
           2.0 * pcNorm(x, y + 1) + pcNorm(x + 1, y + 1);
  let i = id.y * P.w + id.x;
  wt[i] = sqrt(gx * gx + gy * gy);
  var ang = atan2(gy, gx) * 360.0 / PI;
  if (ang < 0.0) { ang += 360.0; }
  var bin = u32(floor(ang * 12.0 / 360.0 + 0.5));
  if (bin >= 12u) { bin = 0u; }
  ori2b[i] = bin;
}

var<workgroup> obins: array<array<f32, 12>, 64>;

// One workgroup per keypoint: the Gaussian-weighted histogram of gradient
// bins around it, smoothed, and its dominant directions (peaks above 0.8 of
// the largest) packed into the keypoint's orientation word.
@compute @workgroup_size(64)
fn pg_orient_robust(@builtin(local_invocation_index) lid: u32, @builtin(workgroup_id) wg: vec3<u32>,
                    @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = wg.y * nwg.x + wg.x;
  let slot = atomicLoad(&cnt[6]) + i;
  let live = i < atomicLoad(&cnt[0]) && slot < SLOTS;
  var mine: array<f32, 12>;
  if (live) {
    let k = kps[slot];
    let cx = i32(mroundf(k.x)) - 1;
    let cy = i32(mroundf(k.y)) - 1;
    let sigma = 128.0 / 6.0;
    for (var dy = -64 + i32(lid); dy <= 64; dy += 64) {
      let y = cy + dy;
      if (y < 0 || y >= i32(P.h)) { continue; }
      for (var dx = -64; dx <= 64; dx++) {
        let x = cx + dx;
        let d2 = dx * dx + dy * dy;
        if (d2 > 4096 || x < 0 || x >= i32(P.w)) { continue; }
        let pix = u32(y) * P.w + u32(x);
        mine[ori2b[pix]] += wt[pix] * exp(-f32(d2) / (2.0 * sigma * sigma));
      }
    }
  }
  obins[lid] = mine;
  workgroupBarrier();
  if (lid != 0u || !live) { return; }
  var bins: array<f32, 12>;
  for (var t = 0u; t < 64u; t++) {
    for (var b = 0u; b < 12u; b++) { bins[b] += obins[t][b]; }
  }
  var hs: array<f32, 12>;
  var t: array<f32, 12>;
  for (var b = 1u; b < 12u; b++) { t[b - 1u] = bins[b]; }
  t[11] = 0.0;
  var top = 0.0;
  for (var b = 0u; b < 12u; b++) {
    hs[b] = (t[(b + 10u) % 12u] + t[(b + 2u) % 12u]) / 16.0 + 4.0 * (t[(b + 11u) % 12u] + t[(b + 1u) % 12u]) / 16.0 +
            6.0 * t[b] / 16.0;
    top = max(top, hs[b]);
  }
  var word = 0u;
  var count = 0u;
  for (var b = 0u; b < 12u; b++) {
    let l = hs[(b + 11u) % 12u];
    let r = hs[(b + 1u) % 12u];
    if (hs[b] > l && hs[b] > r && hs[b] > 0.8 * top) {
      var pb = f32(b + 1u) + 0.5 * (l - r) / (l + r - 2.0 * hs[b]);
      pb = pb - 12.0 * floor(pb / 12.0);
      let dir = u32(mroundf(3.0 * pb)) % 12u;
      word |= dir << (3u + 4u * count);
      count += 1u;
    }
  }
  ori[slot] = word | count;
}

var<workgroup> cpart: array<u32, 256>;

// The first extra slot of each keypoint of the level (its extra
// orientations in keypoint order) and their total in counter word 2.
@compute @workgroup_size(256)
fn pg_compact_robust(@builtin(local_invocation_index) lid: u32) {
  let n = atomicLoad(&cnt[0]);
  let run = atomicLoad(&cnt[6]);
  let chunk = (n + 255u) / 256u;
  let lo = min(lid * chunk, n);
  let hi = min(lo + chunk, n);
  var sum = 0u;
  for (var i = lo; i < hi; i++) {
    let slot = run + i;
    if (slot < SLOTS) { sum += max(ori[slot] & 7u, 1u) - 1u; }
  }
  cpart[lid] = sum;
  workgroupBarrier();
  if (lid == 0u) {
    var acc = 0u;
    for (var t = 0u; t < 256u; t++) {
      let v = cpart[t];
      cpart[t] = acc;
      acc += v;
    }
    atomicStore(&cnt[2], acc);
  }
  workgroupBarrier();
  var at = cpart[lid];
  for (var i = lo; i < hi; i++) {
    let slot = run + i;
    if (slot < SLOTS) {
      ori[SLOTS + slot] = at;
      at += max(ori[slot] & 7u, 1u) - 1u;
    }
  }
}

// Describes each keypoint at each of its directions: the first in its own
// slot, the others in the level's extra slots.
@compute @workgroup_size(64)
fn pg_describe_robust(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  let n = atomicLoad(&cnt[0]);
  if (i >= n) { return; }
  let run = atomicLoad(&cnt[6]);
  let slot = run + i;
  if (slot >= SLOTS) { return; }
  let k = kps[slot];
  let p = kpPixel(k);
  let word = ori[slot];
  let count = word & 7u;
  if (count == 0u || !inside(p)) {
    zeroDesc(slot);
    kps[slot] = vec4<f32>(k.x * P.scale, k.y * P.scale, 0.0, P.scale);
    return;
  }
  sampleAll(p, true);
  let sc = finishScale();
  for (var j = 0u; j < count; j++) {
    let dir = (word >> (3u + 4u * j)) & 15u;
    var dest = slot;
    if (j > 0u) { dest = run + n + ori[SLOTS + slot] + j - 1u; }
    if (dest >= SLOTS) { continue; }
    writeDesc(dest, dir, sc);
    ori[2u * SLOTS + dest] = dir;
    kps[dest] = vec4<f32>(k.x * P.scale, k.y * P.scale, k.z, P.scale);
  }
}

// ---- Rotation search: descriptors turned by ma directions ---------------------------------

@compute @workgroup_size(64)
fn pg_shift(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  if (i >= P.n_kp) { return; }
  for (var e = 0u; e < NDESC; e++) { dbuf[e] = desb[i * DP + e]; }
  writeDesc(i, P.ma, 1.0);
}

// ---- Guided re-matching: the candidate choice ------------------------------------------------

fn ssd(a: u32, b: u32, other: u32) -> f32 {
  var s = 0.0;
  for (var e = 0u; e < NO * NPT; e++) {
    var v: f32;
    if (other == 0u) { v = desb[b * DP + e]; } else { v = desp[b * DP + e]; }
    let d = des[a * DP + e] - v;
    s += d * d;
  }
  return s;
}

// For moving keypoint i: the KNN fixed keypoints nearest its predicted
// point, and the choice by descriptor distance between them and the
// predicted point itself.
@compute @workgroup_size(64)
fn pg_pos_pick(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = id.x;
  if (i >= P.n_kp) { return; }
  res[i] = vec4<f32>(0.0);
  let ka = kps[i];
  let kp = kpp[i];
  if (ka.z <= 0.0 || kp.z <= 0.0) { return; }
  var nd: array<f32, KNN>;
  var ni: array<u32, KNN>;
  for (var t = 0u; t < KNN; t++) {
    nd[t] = 3.4e38;
    ni[t] = 0xFFFFFFFFu;
  }
  for (var j = 0u; j < P.n_b; j++) {
    let b = kpb[j];
    if (b.z <= 0.0) { continue; }
    let dx = b.x - kp.x;
    let dy = b.y - kp.y;
    let d2 = dx * dx + dy * dy;
    if (!(d2 < nd[KNN - 1u])) { continue; }
    var at = KNN - 1u;
    while (at > 0u && nd[at - 1u] > d2) {
      nd[at] = nd[at - 1u];
      ni[at] = ni[at - 1u];
      at -= 1u;
    }
    nd[at] = d2;
    ni[at] = j;
  }
  if (ni[0] == 0xFFFFFFFFu || !(nd[0] < P.thr2)) { return; }
  var best = 3.4e38;
  var bi = 0u;
  for (var t = 0u; t < KNN; t++) {
    if (ni[t] == 0xFFFFFFFFu) { break; }
    let s = ssd(i, ni[t], 0u);
    if (s < best) {
      best = s;
      bi = t;
    }
  }
  let sp = ssd(i, i, 1u);
  if (sp < best) {
    res[i] = vec4<f32>(kp.x, kp.y, 1.0, f32(KNN));
  } else {
    let b = kpb[ni[bi]];
    res[i] = vec4<f32>(b.x, b.y, 1.0, f32(bi));
  }
}
