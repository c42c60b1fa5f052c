// Feature registration against OpenCV: POS-GIFT (upright and with the
// rotation search) and GLS-MIFT detection (tvk_detect) and matching with
// each fit path (tvk_match) beside OpenCV's SIFT detection, brute-force
// matching with cross-check and findHomography with USAC_MAGSAC, on the same
// synthetic pairs with an exact known pose: a monomodal pair, one whose
// moving image has inverted intensities and one remapped by a non-monotonic
// curve (where SIFT's gradient-orientation descriptors are expected to
// fail). Reports wall times, keypoints per second, their ratio and the
// corner error of both (largest distance between the fitted and the true
// pose at the moving image's corners); for POS-GIFT also the GPU time per
// stage (profiler) and the size of the detector's GPU buffers. Sizes default to 512 1024 2048; give others as
// arguments. The first detection of an engine includes pipeline builds and
// is timed apart.
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peers/sift_peer.h"
#include "support.h"
#include "support/images.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::lastError;
using bench::msSince;
using testsupport::cornerError;

struct Run {
  double detect_ms = 0, match_ms = 0, err = 1e9;
  uint32_t kps = 0, inliers = 0;
  bool ok = false;
};

// OpenCV: SIFT, brute-force matching with cross-check, USAC_MAGSAC (3 px).
Run opencv(const std::vector<float>& moving, const std::vector<float>& fixed, int n, const double H[9]) {
  const peers::SiftFit f = peers::siftMagsac(moving.data(), n, n, fixed.data(), n, n);
  Run r;
  r.detect_ms = f.detect_ms;
  r.match_ms = f.match_ms;
  r.kps = f.kps;
  r.inliers = f.inliers;
  r.ok = f.ok;
  if (f.ok) r.err = cornerError(f.H, H, n, n);
  return r;
}

// One line of our results on a pair, with the time ratio to OpenCV's run.
void printRow(const char* name, const Run& r, const Run& cv) {
  const double ratio = (r.detect_ms + r.match_ms) / std::max(cv.detect_ms + cv.match_ms, 1e-3);
  std::printf(
      "  %-20s detect %9.1f ms  match %9.1f ms  %6u kps  %9.0f kps/s  inliers %5u  corner error %.3f px"
      "  time ratio %.2f\n",
      name, r.detect_ms, r.match_ms, r.kps, r.kps / (r.detect_ms / 1000.0), r.inliers, r.err, ratio);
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
  r.err = cornerError(m.H, H, n, n);
  r.ok = true;
  return r;
}

// ---- POS-GIFT: stage times and detector memory ------------------------------------

// GPU time per POS-GIFT stage from the profiler's report since its last
// report: the square-plane FFTs, the filter bank and phase congruency
// ("orientation"), the GLS selection kernels, and the description.
struct Stages {
  double fft = 0, orientation = 0, selection = 0, description = 0, other = 0;
};

Stages stagesOf(tvk_engine* e) {
  Stages s;
  std::string rep(1 << 16, '\0');
  rep.resize(tvk_profile_report(e, rep.data(), rep.size()));
  size_t at = rep.find('\n');  // after the header line
  while (at != std::string::npos && at + 1 < rep.size()) {
    const size_t end = rep.find('\n', at + 1);
    const std::string line = rep.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    const double ms = std::atof(line.c_str());
    const std::string name = line.substr(line.rfind(' ') + 1);
    auto has = [&](const char* k) { return name.find(k) != std::string::npos; };
    if (has("fft"))
      s.fft += ms;
    else if (has("pg_pad") || has("pg_filter") || has("pg_orient") || has("pg_tau") || has("pg_pcacc") ||
             has("pg_pcsum") || has("pg_fmap") || has("pg_resize") || has("pg_rotate"))
      s.orientation += ms;
    else if (has("fast_nms") || has("nms_and_cells") || has("cell_tie") || has("emit_kps") || has("compact_kps") ||
             has("level_done"))
      s.selection += ms;
    else if (has("pg_"))
      s.description += ms;
    else
      s.other += ms;
  }
  return s;
}

// The detector's GPU buffers for an n x n pair with the default structure
// (4 scales, 6 orientations, 224-float descriptors), as the detector sizes
// them: work buffers for the largest image, descriptor buffers for the
// moving, fixed and (with the search) upright-copy and turned sides, the
// scale-1 maps of each detected image.
double detectorMiB(int n, bool search) {
  const double px = double(n) * n;
  double fftn = n;
  while (true) {  // the smallest length >= n with prime factors up to 13
    uint64_t v = uint64_t(fftn);
    for (uint64_t p : {2, 3, 5, 7, 11, 13})
      while (v % p == 0) v /= p;
    if (v == 1) break;
    fftn += 1;
  }
  const double plane = fftn * fftn * 8;
  const double work = plane * 5 + px * 4 * (3 * 6 + 4 + 7) + 3 * 6 * fftn * 4;
  const double side = 65536.0 * (224 * 4 + 56 * 4 + 4 + 12);
  const int sides = search ? 4 : 2, maps = search ? 3 : 2;
  return (work + sides * side + maps * 6 * px * 4 + (search ? 1 << 20 : 0)) / (1 << 20);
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
  // POS-GIFT with fewer keypoints and trials than its defaults, so that the
  // largest size stays within minutes on a CPU adapter.
  const Path pg_paths[] = {
      {"POS-GIFT upright", R"({"detector":"pos_gift","pg_search":false,"pg_max_points":1000,"n_trials":20000,"group":"homography"})"},
      {"POS-GIFT search", R"({"detector":"pos_gift","pg_search":true,"pg_max_points":1000,"n_trials":20000,"group":"homography"})"},
  };
  std::printf("POS-GIFT and GLS-MIFT (tvk_detect + tvk_match, adapter below) vs OpenCV %s SIFT + BF + USAC_MAGSAC"
              " (4 threads)\n",
              CV_VERSION);
  char adapter[256];
  std::printf("adapter: %.*s\n\n", int(tvk_adapter(e, adapter, sizeof adapter)), adapter);
  bool warm = false;
  for (int n : sizes)
    for (int sc = 0; sc < 2; ++sc) {
      // GLS-MIFT on the texture, POS-GIFT on the shape scene; OpenCV on both.
      const bool pg = sc == 1;
      const std::vector<float> fixed = (pg ? testsupport::shapes(n, n, 3) : testsupport::texture(n, n, 3)).px;
      double H[9];
      {
        // 15 degrees, x1.1 about the centre, shifted.
        const double a = 15 * M_PI / 180, s = 1.1, c = s * std::cos(a), sn = s * std::sin(a), cx = n / 2.0 + 0.5;
        const double h[9] = {c, -sn, cx - c * cx + sn * cx + 0.02 * n, sn, c, cx - sn * cx - c * cx - 0.01 * n, 0,
                             0, 1};
        std::copy(h, h + 9, H);
      }
      const std::vector<float> moving = testsupport::warpToMoving({uint32_t(n), uint32_t(n), fixed}, H, n, n).px;
      std::vector<float> inverted(moving), remapped(moving);
      for (float& v : inverted) v = 1.0f - v;
      // Not monotonic: dark and bright both map to low values.
      for (float& v : remapped) v = 0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 1.3f * v);
      for (int inv = 0; inv < 3; ++inv) {
        const std::vector<float>& mv = inv == 0 ? moving : inv == 1 ? inverted : remapped;
        if (tvk_set_image(e, 0, mv.data(), n, n) != 0 || tvk_set_image(e, 1, fixed.data(), n, n) != 0) {
          std::printf("set_image failed: %s\n", lastError(e).c_str());
          return 1;
        }
        if (!warm) {
          const auto t0 = Clock::now();
          ours(e, paths[0].settings, n, H);
          ours(e, pg_paths[1].settings, n, H);
          std::printf("first detection and match of the engine (pipeline builds included): %.0f ms\n\n", msSince(t0));
          warm = true;
        }
        std::printf("%d x %d %s, %s pair\n", n, n, pg ? "shape scene" : "texture",
                    inv == 0   ? "monomodal"
                    : inv == 1 ? "intensity-inverted"
                               : "non-monotonically remapped");
        const Run cv = opencv(mv, fixed, n, H);
        std::printf("  %-20s detect %9.1f ms  match %9.1f ms  %6u kps  %9.0f kps/s  inliers %5u  corner error %s\n",
                    "OpenCV SIFT", cv.detect_ms, cv.match_ms, cv.kps, cv.kps / (cv.detect_ms / 1000.0), cv.inliers,
                    cv.ok ? (std::to_string(cv.err) + " px").c_str() : "no fit");
        for (const Path& p : pg_paths) {
          if (!pg) break;
          tvk_profile(e, 1);
          stagesOf(e);  // empties the totals
          const Run r = ours(e, p.settings, n, H);
          const Stages st = stagesOf(e);
          tvk_profile(e, 0);
          if (!r.ok) continue;
          printRow(p.name, r, cv);
          std::printf(
              "  %-20s GPU ms: FFT %.1f  orientation %.1f  selection %.1f  description %.1f  matching and rest"
              " %.1f;  detector buffers %.0f MiB\n",
              "", st.fft, st.orientation, st.selection, st.description, st.other,
              detectorMiB(n, std::strstr(p.name, "search") != nullptr));
        }
        for (const Path& p : paths) {
          if (pg) break;
          const Run r = ours(e, p.settings, n, H);
          if (!r.ok) continue;
          printRow(p.name, r, cv);
        }
      }
    }
  tvk_destroy(e);
  return 0;
}
