// The sweep-mode global search at 256^2 and 512^2 for rotations 0 to 180
// degrees from the identity start: tvk_search's wall time and corner error,
// the time of each stage run on its own (the GPU sweep with its FFT and
// kernel time from the GPU profiler, the peak decode and suppression, the
// screen, the finalists' climb) and the sweep's candidates per second.
// Side by side in the same run: elastix (an affine transform, Mattes
// mutual information, three resolutions, from the centred start; expected
// to fail beyond about 20 degrees) and a brute-force reference that scores
// the same candidate grid one pose at a time through tvk_score, extrapolated
// to every shift of the sweep's canvas (what the FFT sweep buys). Prints its
// results; not a test.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support.h"
#include "climb.h"
#include "engine.h"
#include "search.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::msSince;

// The sweep's settings here: 36 angles (10 degrees), 5 scales from 0.8 to
// 1.25 on a 64-cell canvas, 180 candidates; the rest default.
const char* kSettings =
    R"({"sw_grid":64,"sw_nth":36,"sw_ns":5,"sw_smin":0.8,"sw_smax":1.25,"sw_k":16,"sw_fin":2})";

struct Img {
  uint32_t w = 0, h = 0;
  std::vector<float> px;
};

// Rectangles and ellipses of random gray levels over a gentle gradient,
// lightly blurred: edges and corners everywhere, nothing periodic.
Img scene(uint32_t n, uint32_t seed) {
  Img img{n, n, std::vector<float>(size_t{n} * n)};
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) img.px[size_t{y} * n + x] = 0.3f + 0.2f * float(x + y) / float(2 * n);
  uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 3);
  auto rnd = [&] {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return double(s >> 11) / double(1ull << 53);
  };
  const int shapes = 30 + int(n * n / 1500);
  for (int k = 0; k < shapes; ++k) {
    const double cx = rnd() * n, cy = rnd() * n, a = 3 + rnd() * 0.08 * n, b = 3 + rnd() * 0.08 * n;
    const double t = rnd() * M_PI, ct = std::cos(t), st = std::sin(t);
    const bool ellipse = rnd() < 0.4;
    const float v = float(rnd());
    const double r = std::max(a, b) * 1.5;
    for (int y = std::max(0, int(cy - r)); y <= std::min(int(n) - 1, int(cy + r)); ++y)
      for (int x = std::max(0, int(cx - r)); x <= std::min(int(n) - 1, int(cx + r)); ++x) {
        const double u = ((x - cx) * ct + (y - cy) * st) / a, q = (-(x - cx) * st + (y - cy) * ct) / b;
        if (ellipse ? u * u + q * q <= 1 : std::fabs(u) <= 1 && std::fabs(q) <= 1) img.px[size_t(y) * n + x] = v;
      }
  }
  std::vector<float> out(img.px.size());
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      float acc = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          acc += img.px[size_t(std::clamp(int(y) + dy, 0, int(n) - 1)) * n + std::clamp(int(x) + dx, 0, int(n) - 1)];
      out[size_t{y} * n + x] = acc / 9;
    }
  img.px = std::move(out);
  return img;
}

lie::Mat3 similarityAbout(double deg, double s, double cx, double cy) {
  const double a = deg * M_PI / 180, c = s * std::cos(a), n = s * std::sin(a);
  return {c, -n, cx - c * cx + n * cy, n, c, cy - n * cx - c * cy, 0, 0, 1};
}

float bilinear(const Img& img, double x, double y) {
  x = std::clamp(x, 0.0, double(img.w - 1)), y = std::clamp(y, 0.0, double(img.h - 1));
  const int x0 = std::min(int(x), int(img.w) - 2), y0 = std::min(int(y), int(img.h) - 2);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int u, int v) { return double(img.px[size_t(v) * img.w + u]); };
  return float((at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
               (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy);
}

// An n x n pair: the fixed image is the central crop of a 2n scene, the
// moving image samples the scene under a turn by `deg` (scale 1.1) about its
// centre. H: the true pose, moving to fixed.
struct Pair {
  Img moving, fixed;
  lie::Mat3 H;
};

Pair makePair(uint32_t n, double deg) {
  const Img big = scene(2 * n, n);
  const double c = (2 * n + 1) / 2.0;
  const lie::Mat3 Hb = lie::mul3(similarityAbout(deg, 1.1, c + 3, c - 2),
                                 lie::Mat3{1, 0, c - (n + 1) / 2.0, 0, 1, c - (n + 1) / 2.0, 0, 0, 1});
  Pair p;
  p.moving = {n, n, std::vector<float>(size_t{n} * n)};
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const lie::Vec2 q = lie::mapPt(Hb, x + 1.0, y + 1.0);
      p.moving.px[size_t{y} * n + x] = bilinear(big, q[0] - 1, q[1] - 1);
    }
  const uint32_t x0 = n / 2;
  p.fixed = {n, n, std::vector<float>(size_t{n} * n)};
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) p.fixed.px[size_t{y} * n + x] = big.px[size_t(y + x0) * big.w + x + x0];
  p.H = lie::mul3(lie::Mat3{1, 0, -double(x0), 0, 1, -double(x0), 0, 0, 1}, Hb);
  return p;
}

double cornerError(const lie::Mat3& A, const lie::Mat3& B, uint32_t w, uint32_t h) {
  double worst = 0;
  for (double x : {1.0, double(w)})
    for (double y : {1.0, double(h)}) {
      const lie::Vec2 a = lie::mapPt(A, x, y), b = lie::mapPt(B, x, y);
      worst = std::max(worst, std::hypot(a[0] - b[0], a[1] - b[1]));
    }
  return worst;
}

// GPU milliseconds of the profiler's report lines whose pipeline name
// starts with `prefix`.
double profiled(const std::string& report, const std::string& prefix) {
  std::istringstream in(report);
  std::string line;
  double sum = 0;
  while (std::getline(in, line)) {
    double ms = 0;
    int count = 0;
    char name[256] = {};
    if (std::sscanf(line.c_str(), " %lf ms %d %255s", &ms, &count, name) == 3 && std::string(name).rfind(prefix, 0) == 0)
      sum += ms;
  }
  return sum;
}

struct Stages {
  double sweep = 0, fft = 0, kernels = 0, peaks = 0, screen = 0, finalists = 0;
  uint32_t nc = 0;
};

// The driver's stages one by one, as tvk_search runs them from the identity.
Stages stages(tvk_engine* h) {
  engine::Engine& e = *reinterpret_cast<engine::Engine*>(h);
  Stages st;
  if (!e.needImages().ok()) return st;
  search::GridOpts go{.rot_lo = -180, .rot_hi = 180, .s_min = 0.8, .s_max = 1.25, .n_theta = 36, .n_sigma = 5};
  auto grid = search::sweepGrid(go);
  const double wm = e.feats[0].w, hm = e.feats[0].h, wf = e.feats[1].w, hf = e.feats[1].h;
  search::Sweep& sw = e.sweeper();
  for (uint32_t side = 0; side < 2; ++side) sw.setImage(side, e.smi.stackOf(e.feats[side], false), e.feats[side].w, e.feats[side].h);
  search::SweepOpts so{.H0 = {1, 0, (wf - wm) / 2, 0, 1, (hf - hm) / 2, 0, 0, 1}, .grid = &*grid, .G = 64, .mode = 1};
  std::string report;
  tvk_profile(h, 1);
  auto t0 = Clock::now();
  auto out = sw.sweep(so);
  st.sweep = msSince(t0);
  report = e.g.profileReport();
  tvk_profile(h, 0);
  sw.release();
  if (!out) return st;
  st.nc = out->nc;
  st.fft = profiled(report, "bfft2/");
  st.kernels = profiled(report, "sweep/");
  t0 = Clock::now();
  auto kept = search::nms4(out->peaks, *grid, 16);
  st.peaks = msSince(t0);
  double buf[climb::kMaxRungs];
  const auto amps = climb::geoAmps(0.08, 0.5, 7, buf);
  std::vector<lie::Mat3> starts;
  for (const auto& p : *kept) starts.push_back(p.H);
  t0 = Clock::now();
  auto screened = search::gnBatch(e.pr, starts, 4, lie::Group::homography, wf, hf, amps, nullptr);
  st.screen = msSince(t0);
  if (!screened) return st;
  std::vector<size_t> order(screened->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return (*screened)[a].score > (*screened)[b].score; });
  starts.clear();
  for (size_t i = 0; i < std::min<size_t>(4, order.size()); ++i) starts.push_back((*screened)[order[i]].H);
  t0 = Clock::now();
  (void)search::gnBatch(e.pr, starts, 25, lie::Group::homography, wf, hf, amps, nullptr);
  st.finalists = msSince(t0);
  return st;
}

// ---- elastix -------------------------------------------------------------------------

void writeMhd(const std::filesystem::path& dir, const std::string& name, const Img& img) {
  std::ofstream raw(dir / (name + ".raw"), std::ios::binary);
  raw.write(reinterpret_cast<const char*>(img.px.data()), std::streamsize(img.px.size() * 4));
  std::ofstream mhd(dir / (name + ".mhd"));
  mhd << "ObjectType = Image\nNDims = 2\nDimSize = " << img.w << " " << img.h
      << "\nElementType = MET_FLOAT\nElementSpacing = 1 1\nOffset = 0 0\nBinaryData = True\n"
         "BinaryDataByteOrderMSB = False\nElementDataFile = "
      << name << ".raw\n";
}

const char* kElastixParams = R"((FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(FixedImageDimension 2)
(MovingImageDimension 2)
(Registration "MultiResolutionRegistration")
(FixedImagePyramid "FixedRecursiveImagePyramid")
(MovingImagePyramid "MovingRecursiveImagePyramid")
(NumberOfResolutions 3)
(Transform "AffineTransform")
(AutomaticTransformInitialization "true")
(AutomaticTransformInitializationMethod "GeometricalCenter")
(AutomaticScalesEstimation "true")
(HowToCombineTransforms "Compose")
(Metric "AdvancedMattesMutualInformation")
(NumberOfHistogramBins 32)
(Optimizer "AdaptiveStochasticGradientDescent")
(MaximumNumberOfIterations 300)
(ImageSampler "RandomCoordinate")
(NumberOfSpatialSamples 2048)
(NewSamplesEveryIteration "true")
(Interpolator "BSplineInterpolator")
(ResampleInterpolator "FinalBSplineInterpolator")
(Resampler "DefaultResampler")
(WriteResultImage "false")
)";

// The numbers after `key` in elastix's transform parameter file.
std::vector<double> paramsOf(const std::string& text, const std::string& key) {
  std::vector<double> v;
  const size_t at = text.find("(" + key + " ");
  if (at == std::string::npos) return v;
  std::istringstream in(text.substr(at + key.size() + 2, text.find(')', at) - at - key.size() - 2));
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// elastix's pose (moving to fixed, 1-based) and wall time, or none.
std::optional<std::pair<lie::Mat3, double>> elastix(const Pair& p) {
  if (std::system("command -v elastix >/dev/null 2>&1") != 0) return std::nullopt;
  char tmpl[] = "/tmp/tarvik-elastix-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::nullopt;
  const std::filesystem::path dir(tmpl);
  writeMhd(dir, "fixed", p.fixed);
  writeMhd(dir, "moving", p.moving);
  std::ofstream(dir / "params.txt") << kElastixParams;
  const std::string cmd = "elastix -f '" + (dir / "fixed.mhd").string() + "' -m '" + (dir / "moving.mhd").string() +
                          "' -p '" + (dir / "params.txt").string() + "' -out '" + dir.string() + "' >/dev/null 2>&1";
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double ms = msSince(t0);
  std::ifstream f(dir / "TransformParameters.0.txt");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const auto tp = paramsOf(text, "TransformParameters"), c = paramsOf(text, "CenterOfRotationPoint");
  if (rc != 0 || tp.size() != 6 || c.size() != 2) return std::nullopt;
  // x_moving = A (x_fixed - c) + c + t, 0-based pixels.
  lie::Mat3 M = {tp[0], tp[1], 0, tp[2], tp[3], 0, 0, 0, 1};
  M[2] = c[0] + tp[4] - M[0] * c[0] - M[1] * c[1];
  M[5] = c[1] + tp[5] - M[3] * c[0] - M[4] * c[1];
  const lie::Mat3 one = {1, 0, 1, 0, 1, 1, 0, 0, 1}, back = {1, 0, -1, 0, 1, -1, 0, 0, 1};
  return std::pair(lie::mul3(one, lie::mul3(lie::inv3(M), back)), ms);
}

}  // namespace

int main() {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  if (h == nullptr) {
    std::printf("no engine\n");
    return 1;
  }
  std::printf("tvk_search (sweep) from the identity, settings %s\n", kSettings);
  std::printf("%5s %4s | %9s %7s | %8s %7s %7s %7s %7s %8s %9s | %9s %7s | %10s %7s\n", "size", "deg", "search ms",
              "err px", "sweep ms", "FFT ms", "kern ms", "peaks", "screen", "finalist", "cands/s", "elastix", "err px",
              "brute ms", "ratio");
  for (uint32_t n : {256u, 512u})
    for (double deg : {0.0, 45.0, 90.0, 135.0, 180.0}) {
      const Pair p = makePair(n, deg);
      if (tvk_set_image(h, 0, p.moving.px.data(), n, n) != 0 || tvk_set_image(h, 1, p.fixed.px.data(), n, n) != 0 ||
          tvk_configure(h, kSettings, std::strlen(kSettings)) != 0) {
        std::printf("setup failed: %s\n", bench::lastError(h).c_str());
        return 1;
      }
      const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      tvk_set_pose(h, I);
      tvk_search_result r{};
      tvk_search(h, &r);  // builds the pipelines of this size
      tvk_set_pose(h, I);
      auto t0 = Clock::now();
      const int rc = tvk_search(h, &r);
      const double ms = msSince(t0);
      lie::Mat3 found;
      std::copy(r.H, r.H + 9, found.begin());
      const double err = rc == 0 ? cornerError(found, p.H, n, n) : NAN;
      char events[1 << 16];
      while (tvk_events(h, events, sizeof events) > 0) {
      }

      const Stages st = stages(h);

      const auto elx = elastix(p);
      const double elx_err = elx ? cornerError(elx->first, p.H, n, n) : NAN;

      // Brute force: the candidate grid's poses about the centred start, one
      // tvk_score each (at most 64 timed), extrapolated to all candidates
      // and to every shift of the sweep's canvas.
      const double c = (n + 1) / 2.0;
      const uint32_t timed = std::min<uint32_t>(64, st.nc);
      t0 = Clock::now();
      for (uint32_t k = 0; k < timed; ++k) {
        const lie::Mat3 P = similarityAbout(-180 + 10.0 * (k % 36), 0.8 + 0.1 * (k / 36), c, c);
        double s[3];
        tvk_score(h, P.data(), s);
      }
      const double per_pose = msSince(t0) / std::max<uint32_t>(timed, 1);
      const double brute = per_pose * st.nc * 64.0 * 64.0;
      std::printf("%5u %4.0f | %9.0f %7.2f | %8.0f %7.0f %7.0f %7.2f %7.0f %8.0f %9.0f | %9.0f %7.1f | %10.3g %7.0f\n", n,
                  deg, ms, err, st.sweep, st.fft, st.kernels, st.peaks, st.screen, st.finalists,
                  st.nc / (st.sweep / 1000), elx ? elx->second : NAN, elx_err, brute, brute / st.sweep);
      std::fflush(stdout);
    }
  std::printf("(brute ms: one tvk_score per candidate and per shift of the 64 x 64 canvas, extrapolated from "
              "the timed poses; ratio: brute / sweep)\n");
  tvk_destroy(h);
  return 0;
}
