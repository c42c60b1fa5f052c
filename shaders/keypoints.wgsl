// Keypoint records and the counter words, shared by the GLS-MIFT detector
// (gls_mift.wgsl) and the sample consensus (fsc.wgsl); each includes it
// with the line
//   // #include "keypoints.wgsl"

// A keypoint record: 1-based full-resolution position, score and a spare
// word (gls::Kp on the host).
struct Kp {
  x: f32,
  y: f32,
  score: f32,
  pad: f32,
}

const NO_MATCH: u32 = 0xFFFFFFFFu;  // no partner
const MAX_KPS: u32 = 65536u;        // keypoint slots per side

@group(0) @binding(7) var<storage, read_write> kps: array<Kp>;
@group(0) @binding(9) var<storage, read_write> counters: array<atomic<u32>>;
