// OpenCV as a registration peer: SIFT keypoints on both images (8-bit),
// brute-force L2 matching with cross-check and a homography fitted by
// USAC_MAGSAC, returned in the library's convention (moving to fixed,
// 1-based pixels).
#pragma once

#include <cstdint>

namespace peers {

struct SiftFit {
  bool ok = false;        // a homography was fitted
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double detect_ms = 0;   // SIFT on both images
  double match_ms = 0;    // matching and the fit
  uint32_t kps = 0;       // keypoints of both images
  uint32_t inliers = 0;   // inliers of the fit
};

// Registers the moving image (mw x mh gray values in [0, 1], row-major) onto
// the fixed image (fw x fh); `threshold` is MAGSAC's inlier threshold in
// pixels.
SiftFit siftMagsac(const float* moving, int mw, int mh, const float* fixed, int fw, int fh,
                   double threshold = 3.0);

}  // namespace peers
