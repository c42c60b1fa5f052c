// The robust fitters against OpenCV's on the same synthetic correspondences
// (a known pose, 30% outliers, 0.5 px noise, inlier radius 3 px), in the
// same run:
//  - the CPU fitter (PROSAC and MAGSAC, affine and homography) against
//    cv::estimateAffine2D and cv::findHomography (RANSAC, USAC_MAGSAC),
//  - the GPU sample consensus of the pooled list (fitCorr, lofsc) against
//    the CPU fitter on the same list.
// Prints milliseconds per fit, the corner error against the true pose and
// the time ratio ours / peer. Not a test.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "engine.h"
#include "gpu/native.h"
#include "match/fit.h"

namespace {

using Clock = std::chrono::steady_clock;
using lie::Mat3;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const Mat3 kAffine = {0.95, -0.2, 60, 0.18, 1.02, -25, 0, 0, 1};
const Mat3 kHomography = {0.9, -0.1, 40, 0.12, 1.05, -30, 1e-4, -5e-5, 1};
constexpr double kSide = 1000;

lie::Vec2 apply(const Mat3& H, double x, double y) {
  const double w = H[6] * x + H[7] * y + H[8];
  return {(H[0] * x + H[1] * y + H[2]) / w, (H[3] * x + H[4] * y + H[5]) / w};
}

double cornerError(const Mat3& A, const Mat3& B) {
  double worst = 0;
  for (double x : {1.0, kSide})
    for (double y : {1.0, kSide}) {
      const lie::Vec2 a = apply(A, x, y), b = apply(B, x, y);
      worst = std::max(worst, std::hypot(a[0] - b[0], a[1] - b[1]));
    }
  return worst;
}

match::Pts synthetic(const Mat3& H, size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> at(1.0, kSide);
  std::normal_distribution<double> noise(0.0, 0.5);
  match::Pts p;
  for (size_t i = 0; i < n; ++i) {
    const double x = at(gen), y = at(gen);
    if (i % 10 < 3) {
      p.push(x, y, at(gen), at(gen));
    } else {
      const lie::Vec2 q = apply(H, x, y);
      p.push(x, y, q[0] + noise(gen), q[1] + noise(gen));
    }
  }
  return p;
}

// Median milliseconds of `runs` calls of f, which leaves its pose in H.
double timed(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(msSince(t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

Mat3 fromCv(const cv::Mat& m) {
  Mat3 H = lie::kIdentity;
  if (m.empty()) return H;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < 3; ++c) H[r * 3 + c] = m.at<double>(r, c);
  return H;
}

void row(const char* what, double ms, const Mat3& H, const Mat3& truth, double peer_ms) {
  std::printf("  %-36s %9.2f ms  corner error %7.3f px", what, ms, cornerError(H, truth));
  if (peer_ms > 0) std::printf("  ratio %.2f", ms / peer_ms);
  std::printf("\n");
}

void cpuAgainstOpenCv(size_t n, uint32_t trials) {
  std::printf("CPU fitters, %zu pairs, %u trials\n", n, trials);
  for (bool homog : {false, true}) {
    const Mat3& truth = homog ? kHomography : kAffine;
    const match::Pts p = synthetic(truth, n, 7);
    std::vector<cv::Point2f> src, dst;
    for (size_t i = 0; i < n; ++i) {
      src.emplace_back(float(p.px[i]), float(p.py[i]));
      dst.emplace_back(float(p.qx[i]), float(p.qy[i]));
    }
    // OpenCV stops once it is 99.9% sure of its model (with 70% inliers
    // after some 16 affine or 25 homography samples); ours runs its whole
    // budget, so it is timed with the callers' budget and with 32 trials.
    auto opencv = [&](int method, Mat3& H) {
      return timed(5, [&] {
        H = fromCv(homog ? cv::findHomography(src, dst, method, 3.0, cv::noArray(), int(trials), 0.999)
                         : cv::estimateAffine2D(src, dst, cv::noArray(), method, 3.0, trials, 0.999, 10));
      });
    };
    Mat3 Hcv, Hmag;
    const double cv_ms = opencv(cv::RANSAC, Hcv);
    std::printf(" %s\n", homog ? "homography" : "affine");
    row("OpenCV RANSAC", cv_ms, Hcv, truth, 0);
    if (homog) row("OpenCV USAC_MAGSAC", opencv(cv::USAC_MAGSAC, Hmag), Hmag, truth, 0);
    for (uint32_t budget : {trials, 32u})
      for (match::Method m : {match::Method::prosac, match::Method::magsac}) {
        match::Options o;
        o.inlier_px = 3.0;
        o.n_trials = budget;
        o.method = m;
        o.homography = homog;
        Mat3 H = lie::kIdentity;
        const double ms = timed(5, [&] { H = match::fitRobust(p, {}, o)->H; });
        char what[64];
        std::snprintf(what, sizeof what, "ours %s, %u trials (vs RANSAC)", m == match::Method::magsac ? "MAGSAC" : "PROSAC",
                      budget);
        row(what, ms, H, truth, cv_ms);
      }
  }
}

void gpuAgainstCpu(engine::Engine& e, uint32_t n) {
  gls::Gls& core = e.gls;
  const match::Pts p = synthetic(kAffine, n, 11);
  std::vector<gls::Kp> a(n), b(n);
  std::vector<match::Corr> list(n);
  for (uint32_t i = 0; i < n; ++i) {
    a[i] = gls::Kp{float(p.px[i]), float(p.py[i]), 1, 0};
    b[i] = gls::Kp{float(p.qx[i]), float(p.qy[i]), 1, 0};
    list[i] = {i, i};
  }
  e.g.write(core.kps.id, a.data(), a.size() * sizeof(gls::Kp));
  e.g.write(core.kps_b.id, b.data(), b.size() * sizeof(gls::Kp));
  std::vector<uint32_t> counters(264, 0);
  counters[3] = n;
  core.p.inlier2 = 9.0f;
  core.p.n_trials = 4096;
  auto reset = [&] {
    e.g.write(core.fsc.corr.id, list.data(), list.size() * sizeof(match::Corr));
    e.g.write(core.counters.id, counters.data(), counters.size() * 4);
  };
  std::printf("Pooled-list fit, %u pairs, affine\n", n);
  Mat3 H = lie::kIdentity;
  auto fit = [&](settings::MatchMethod m, uint32_t trials) {
    reset();
    if (!match::fitCorr(core, n, n, m, false, trials).ok()) std::printf("  (fit failed)\n");
    H = *match::readH(core);
  };
  fit(settings::MatchMethod::lofsc, 1000);  // builds the pipelines
  const double cpu = timed(5, [&] { fit(settings::MatchMethod::prosac, 4096); });
  row("CPU PROSAC, 4,096 trials", cpu, H, kAffine, 0);
  for (uint32_t trials : {4096u, 100000u}) {
    const double ms = timed(5, [&] { fit(settings::MatchMethod::lofsc, trials); });
    char what[64];
    std::snprintf(what, sizeof what, "GPU FSC, %u trials (vs CPU)", trials);
    row(what, ms, H, kAffine, cpu);
  }
}

}  // namespace

int main() {
  cpuAgainstOpenCv(500, 1000);
  cpuAgainstOpenCv(4000, 1000);
  auto d = gpu::native::Device::init(TVK_LIB_DIR);
  if (!d) {
    std::printf("no device: %s\n", errorName(d.error()));
    return 1;
  }
  auto e = engine::Engine::create(std::move(*d));
  if (!e) {
    std::printf("no engine: %s\n", errorName(e.error()));
    return 1;
  }
  gpuAgainstCpu(**e, 2000);
  gpuAgainstCpu(**e, 20000);
  engine::Engine::destroy(*e);
  return 0;
}
