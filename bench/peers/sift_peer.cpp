/*
 * Registers the moving image onto the fixed one with OpenCV and times the two halves apart. Both
 * images go to 8 bits, and SIFT finds keypoints and descriptors. Mutually best L2 matches pair
 * them, and MAGSAC fits a homography that is then moved to 1-based pixels.
 */
#include "sift_peer.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <vector>

#include "support.h"
#include "support/images.h"

namespace peers {

using bench::Clock;
using bench::msSince;

SiftFit siftMagsac(const float* moving, int mw, int mh, const float* fixed, int fw, int fh, double threshold) {
  SiftFit r;
  // The Mats wrap the callers' buffers without copying them.
  cv::Mat m(mh, mw, CV_32F, const_cast<float*>(moving)), f(fh, fw, CV_32F, const_cast<float*>(fixed));
  cv::Mat m8, f8;
  // Gray values in [0, 1] become 0..255, and values outside that range saturate.
  m.convertTo(m8, CV_8U, 255.0);
  f.convertTo(f8, CV_8U, 255.0);
  auto sift = cv::SIFT::create();
  std::vector<cv::KeyPoint> km, kf;
  cv::Mat dm, df;
  auto t0 = Clock::now();
  sift->detectAndCompute(m8, cv::noArray(), km, dm);
  sift->detectAndCompute(f8, cv::noArray(), kf, df);
  r.detect_ms = msSince(t0);
  r.kps = uint32_t(km.size() + kf.size());
  t0 = Clock::now();
  std::vector<cv::DMatch> matches;
  // With either side empty no match is made, so fewer than four points reach the fit and the
  // result stays not ok.
  if (!dm.empty() && !df.empty()) cv::BFMatcher(cv::NORM_L2, true).match(dm, df, matches);
  std::vector<cv::Point2f> pm, pf;
  for (const cv::DMatch& d : matches) {
    pm.push_back(km[d.queryIdx].pt);
    pf.push_back(kf[d.trainIdx].pt);
  }
  cv::Mat inl;
  cv::Mat G = pm.size() >= 4 ? cv::findHomography(pm, pf, cv::USAC_MAGSAC, threshold, inl) : cv::Mat();
  r.match_ms = msSince(t0);
  if (G.empty()) return r;
  // OpenCV's points are 0-based: the pose is Ti G T, where T turns 1-based
  // pixels into 0-based ones and Ti back.
  double g[9];
  for (int i = 0; i < 9; ++i) g[i] = G.at<double>(i / 3, i % 3);
  const double T[9] = {1, 0, -1, 0, 1, -1, 0, 0, 1}, Ti[9] = {1, 0, 1, 0, 1, 1, 0, 0, 1};
  testsupport::mul3(g, T, r.H);
  testsupport::mul3(Ti, r.H, r.H);
  r.inliers = uint32_t(cv::countNonZero(inl));
  r.ok = true;
  return r;
}

}  // namespace peers
