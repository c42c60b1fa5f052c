// Feature registration against OpenCV: GLS-MIFT detection (tvk_detect) and
// matching with each fit path (tvk_match) beside OpenCV's SIFT detection,
// brute-force matching with cross-check and findHomography with
// USAC_MAGSAC, on the same synthetic pairs with an exact known pose: a
// monomodal pair and one whose moving image has inverted intensities (where
// SIFT's gradient-orientation descriptors are expected to fail). Reports
// wall times, keypoints per second, their ratio and the corner error of both
// (largest distance between the fitted and the true pose at the moving
// image's corners). Sizes default to 512 1024 2048; give others as
// arguments. The first detection of an engine includes pipeline builds and
// is timed apart.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvik.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string lastError(tvk_engine* e) {
  char buf[1024];
  return std::string(buf, tvk_error(e, buf, sizeof(buf)));
}

// A deterministic non-periodic texture in [0, 1]: smooth blobs of many sizes
// plus fine ripples.
std::vector<float> texture(int n, uint32_t seed) {
  std::vector<float> img(size_t(n) * n, 0.0f);
  uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 1);
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return double(s >> 11) / double(1ull << 53);
  };
  const int blobs = 12 + n * n / 600;
  for (int b = 0; b < blobs; ++b) {
    const double cx = rnd() * n, cy = rnd() * n, r = 2.0 + rnd() * 0.12 * n, a = rnd() * 2 - 1;
    for (int y = std::max(0, int(cy - 3 * r)); y <= std::min(n - 1, int(cy + 3 * r)); ++y)
      for (int x = std::max(0, int(cx - 3 * r)); x <= std::min(n - 1, int(cx + 3 * r)); ++x)
        img[size_t(y) * n + x] += float(a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r)));
  }
  const auto [lo, hi] = std::minmax_element(img.begin(), img.end());
  const float l = *lo, w = std::max(*hi - *lo, 1e-6f);
  for (size_t i = 0; i < img.size(); ++i) {
    const float x = float(i % n), y = float(i / n);
    img[i] = (img[i] - l) / w * 0.9f + 0.05f + 0.04f * std::sin(0.9f * x + 0.4f * y) * std::cos(0.7f * y - 0.2f * x);
  }
  return img;
}

void mapPoint(const double H[9], double x, double y, double& ox, double& oy) {
  const double d = H[6] * x + H[7] * y + H[8];
  ox = (H[0] * x + H[1] * y + H[2]) / d;
  oy = (H[3] * x + H[4] * y + H[5]) / d;
}

// The moving image of a pair: moving pixel m samples the fixed image at H m
// (bilinear, clamped).
std::vector<float> warpToMoving(const std::vector<float>& fixed, int n, const double H[9]) {
  std::vector<float> out(size_t(n) * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      double fx, fy;
      mapPoint(H, x + 1.0, y + 1.0, fx, fy);
      fx = std::clamp(fx - 1.0, 0.0, n - 1.001);
      fy = std::clamp(fy - 1.0, 0.0, n - 1.001);
      const int x0 = int(fx), y0 = int(fy);
      const double ax = fx - x0, ay = fy - y0;
      auto at = [&](int xx, int yy) { return fixed[size_t(std::min(yy, n - 1)) * n + std::min(xx, n - 1)]; };
      out[size_t(y) * n + x] = float((at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
                                     (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay);
    }
  return out;
}

double cornerError(const double A[9], const double B[9], int n) {
  double worst = 0;
  for (double x : {1.0, double(n)})
    for (double y : {1.0, double(n)}) {
      double ax, ay, bx, by;
      mapPoint(A, x, y, ax, ay);
      mapPoint(B, x, y, bx, by);
      worst = std::max(worst, std::hypot(ax - bx, ay - by));
    }
  return std::isfinite(worst) ? worst : 1e9;
}

struct Run {
  double detect_ms = 0, match_ms = 0, err = 1e9;
  uint32_t kps = 0, inliers = 0;
  bool ok = false;
};

// OpenCV: SIFT on both images (8-bit), brute-force L2 matching with
// cross-check, homography by USAC_MAGSAC (3 px). Points are 0-based there.
Run opencv(const std::vector<float>& moving, const std::vector<float>& fixed, int n, const double H[9]) {
  Run r;
  cv::Mat m(n, n, CV_32F, const_cast<float*>(moving.data())), f(n, n, CV_32F, const_cast<float*>(fixed.data()));
  cv::Mat m8, f8;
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
  cv::BFMatcher(cv::NORM_L2, true).match(dm, df, matches);
  std::vector<cv::Point2f> pm, pf;
  for (const cv::DMatch& d : matches) {
    pm.push_back(km[d.queryIdx].pt);
    pf.push_back(kf[d.trainIdx].pt);
  }
  cv::Mat inl;
  cv::Mat G = pm.size() >= 4 ? cv::findHomography(pm, pf, cv::USAC_MAGSAC, 3.0, inl) : cv::Mat();
  r.match_ms = msSince(t0);
  if (!G.empty()) {
    // 0-based to 1-based pixels: shift in, fit, shift out.
    double g[9];
    for (int i = 0; i < 9; ++i) g[i] = G.at<double>(i / 3, i % 3);
    const double T[9] = {1, 0, -1, 0, 1, -1, 0, 0, 1}, Ti[9] = {1, 0, 1, 0, 1, 1, 0, 0, 1};
    double a[9] = {}, b[9] = {};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) a[3 * i + j] += g[3 * i + k] * T[3 * k + j];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) b[3 * i + j] += Ti[3 * i + k] * a[3 * k + j];
    r.err = cornerError(b, H, n);
    r.inliers = uint32_t(cv::countNonZero(inl));
    r.ok = true;
  }
  return r;
}

Run ours(tvk_engine* e, const std::string& settings, int n, const double H[9]) {
  Run r;
  if (tvk_configure(e, settings.data(), settings.size()) != 0) return r;
  tvk_detect_result d{};
  auto t0 = Clock::now();
  if (tvk_detect(e, &d) != 0) {
    std::printf("detect failed: %s\n", lastError(e).c_str());
    return r;
  }
  r.detect_ms = msSince(t0);
  r.kps = d.n1 + d.n2;
  tvk_match_result m{};
  t0 = Clock::now();
  if (tvk_match(e, &m) != 0) {
    std::printf("match failed: %s\n", lastError(e).c_str());
    return r;
  }
  r.match_ms = msSince(t0);
  r.inliers = m.ninl;
  r.err = cornerError(m.H, H, n);
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is printed
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {512, 1024, 2048};
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) {
    char why[512];
    std::printf("tvk_create failed: %.*s\n", int(tvk_create_error(why, sizeof why)), why);
    return 1;
  }
  cv::setNumThreads(4);
  struct Path {
    const char* name;
    const char* settings;
  } paths[] = {
      {"per-octave lofsc", R"({"detector":"gls_mift","max_points":1000,"n_trials":20000,"per_octave":true,"match_method":"lofsc","mutual":false})"},
      {"per-octave magsac", R"({"detector":"gls_mift","max_points":1000,"n_trials":20000,"per_octave":true,"match_method":"magsac","group":"affine","mutual":true})"},
      {"global lofsc", R"({"detector":"gls_mift","max_points":1000,"n_trials":20000,"per_octave":false,"match_method":"lofsc","mutual":true})"},
      {"global prosac", R"({"detector":"gls_mift","max_points":1000,"n_trials":20000,"per_octave":false,"match_method":"prosac","group":"affine","mutual":true})"},
  };
  std::printf("GLS-MIFT (tvk_detect + tvk_match, adapter below) vs OpenCV %s SIFT + BF + USAC_MAGSAC (4 threads)\n",
              CV_VERSION);
  char adapter[256];
  std::printf("adapter: %.*s\n\n", int(tvk_adapter(e, adapter, sizeof adapter)), adapter);
  bool warm = false;
  for (int n : sizes) {
    const std::vector<float> fixed = texture(n, 3);
    double H[9];
    {
      // 15 degrees, x1.1 about the centre, shifted.
      const double a = 15 * M_PI / 180, s = 1.1, c = s * std::cos(a), sn = s * std::sin(a), cx = n / 2.0 + 0.5;
      const double h[9] = {c, -sn, cx - c * cx + sn * cx + 0.02 * n, sn, c, cx - sn * cx - c * cx - 0.01 * n, 0, 0, 1};
      std::copy(h, h + 9, H);
    }
    const std::vector<float> moving = warpToMoving(fixed, n, H);
    std::vector<float> inverted(moving);
    for (float& v : inverted) v = 1.0f - v;
    for (int inv = 0; inv < 2; ++inv) {
      const std::vector<float>& mv = inv ? inverted : moving;
      if (tvk_set_image(e, 0, mv.data(), n, n) != 0 || tvk_set_image(e, 1, fixed.data(), n, n) != 0) {
        std::printf("set_image failed: %s\n", lastError(e).c_str());
        return 1;
      }
      if (!warm) {
        const auto t0 = Clock::now();
        ours(e, paths[0].settings, n, H);
        std::printf("first detection and match of the engine (pipeline builds included): %.0f ms\n\n", msSince(t0));
        warm = true;
      }
      std::printf("%d x %d, %s pair\n", n, n, inv ? "intensity-inverted" : "monomodal");
      const Run cv = opencv(mv, fixed, n, H);
      std::printf("  %-20s detect %9.1f ms  match %9.1f ms  %6u kps  %9.0f kps/s  inliers %5u  corner error %s\n",
                  "OpenCV SIFT", cv.detect_ms, cv.match_ms, cv.kps, cv.kps / (cv.detect_ms / 1000.0), cv.inliers,
                  cv.ok ? (std::to_string(cv.err) + " px").c_str() : "no fit");
      for (const Path& p : paths) {
        const Run r = ours(e, p.settings, n, H);
        if (!r.ok) continue;
        const double ratio = (r.detect_ms + r.match_ms) / std::max(cv.detect_ms + cv.match_ms, 1e-3);
        std::printf("  %-20s detect %9.1f ms  match %9.1f ms  %6u kps  %9.0f kps/s  inliers %5u  corner error %.3f px"
                    "  time ratio %.2f\n",
                    p.name, r.detect_ms, r.match_ms, r.kps, r.kps / (r.detect_ms / 1000.0), r.inliers, r.err,
                    ratio);
      }
    }
  }
  tvk_destroy(e);
  return 0;
}
