// The refinement climb against elastix: tvk_climb and elastix (affine
// transform, Mattes mutual information, adaptive stochastic gradient
// descent) from the same start pose on synthetic pairs with an exact known
// pose, at 256^2, 512^2 and 1024^2 (sizes may be given as arguments), each
// once monomodal and once multimodal (the moving intensities remapped by a
// non-monotonic curve). The start pose is the true pose turned by 3 degrees,
// scaled by 1.02 and shifted by (4, -2) pixels. The climb runs with the
// engine's defaults except the affine group, elastix's transform (the
// environment variable TVK_CLIMB_CFG adds settings). Reports the wall time
// of each, their ratio, and the corner error of each against the true pose
// (largest distance at the moving image's corners, pixels). The climb's
// time takes in the intake and preparation of both images, as elastix's
// takes in reading them; its first run on a size, which also builds
// pipelines and FFT plans, is shown apart. Then, for one warm climb per
// size, the GPU time per batch by kernel (profiler) and the waits per
// climb.
//
// Then ITK's BrainWeb slices (bench/brainweb.h: T1 against proton density,
// and proton-density controls), when installed, from the true pose turned
// by 1 degree about the fixed image's centre and shifted by (3, -3) pixels
// (about 7 pixels off at the corners); `bench_climb mr` runs only these
// rows.
//
// elastix runs as a separate program on MetaImage files and parameter files
// written into a fresh temporary folder; its result is read back by mapping
// three points with transformix. Without elastix on the PATH only the climb
// is timed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brainweb.h"
#include "peers/elastix.h"
#include "support.h"
#include "support/images.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::lastError;
using bench::msSince;
using testsupport::cornerError;
using testsupport::Image;
using testsupport::mul3;
using testsupport::similarity;
using testsupport::warpToMoving;
namespace fs = std::filesystem;

// ---- Synthetic pairs ----------------------------------------------------------------

// Value noise over five octaves (cells of 64 down to 4 pixels), smoothly
// interpolated and scaled into about [0.05, 0.95]: detail at every scale,
// nothing periodic.
Image noise(uint32_t n, uint32_t seed) {
  Image img{n, n, std::vector<float>(size_t(n) * n, 0.0f)};
  auto lattice = [&](int64_t x, int64_t y, uint32_t octave) {
    uint64_t k = uint64_t(x) * 0x9E3779B97F4A7C15ull ^ uint64_t(y) * 0xC2B2AE3D27D4EB4Full ^
                 (uint64_t(seed) << 32 | octave) * 0x165667B19E3779F9ull;
    k ^= k >> 31;
    k *= 0xD6E8FEB86659FD93ull;
    k ^= k >> 29;
    return double(k >> 11) / double(1ull << 53);
  };
  auto smooth = [](double t) { return t * t * (3 - 2 * t); };
  uint32_t octave = 0;
  for (double cell = 64; cell >= 4; cell /= 2, ++octave) {
    const double amp = std::pow(cell / 64, 0.6);
    for (uint32_t y = 0; y < n; ++y)
      for (uint32_t x = 0; x < n; ++x) {
        const double fx = x / cell, fy = y / cell;
        const int64_t ix = int64_t(fx), iy = int64_t(fy);
        const double tx = smooth(fx - ix), ty = smooth(fy - iy);
        const double top = lattice(ix, iy, octave) * (1 - tx) + lattice(ix + 1, iy, octave) * tx;
        const double bottom = lattice(ix, iy + 1, octave) * (1 - tx) + lattice(ix + 1, iy + 1, octave) * tx;
        img.px[size_t(y) * n + x] += float(amp * (top * (1 - ty) + bottom * ty));
      }
  }
  const auto [lo, hi] = std::minmax_element(img.px.begin(), img.px.end());
  const float l = *lo, span = std::max(*hi - *lo, 1e-6f);
  for (float& v : img.px) v = 0.05f + 0.9f * (v - l) / span;
  return img;
}

struct Pair {
  Image fixed, moving;
  double truth[9], start[9];
};

Pair makePair(uint32_t n, bool multimodal) {
  Pair p;
  p.fixed = noise(n, 7);
  const double c = n / 2.0;
  similarity(6, 0.97, 3.0, -2.0, c, c, p.truth);
  p.moving = warpToMoving(p.fixed, p.truth, n * 7 / 8, n * 7 / 8);
  if (multimodal)
    for (float& v : p.moving.px) v = 4 * v * (1 - v);
  double off[9];
  similarity(3, 1.02, 4, -2, c, c, off);
  mul3(off, p.truth, p.start);
  return p;
}

// ---- elastix ---------------------------------------------------------------------------

bool haveElastix() {
  return peers::runQuiet({"elastix", "--version"}) && peers::runQuiet({"transformix", "--version"});
}

const std::string kElastixParams = peers::kElastixHead + R"((Transform "AffineTransform")
(Metric "AdvancedMattesMutualInformation")
(AutomaticScalesEstimation "true")
(AutomaticTransformInitialization "false")
(HowToCombineTransforms "Compose")
(NumberOfHistogramBins 32)
(ErodeMask "false")
(NumberOfResolutions 2)
(MaximumNumberOfIterations 300)
(NumberOfSpatialSamples 4096)
(NewSamplesEveryIteration "true")
(ImageSampler "RandomCoordinate")
(BSplineInterpolationOrder 1)
(FinalBSplineInterpolationOrder 3)
(DefaultPixelValue 0)
(WriteResultImage "false")
(ResultImagePixelType "float")
(ResultImageFormat "mhd")
)";

// The pose H (moving 1-based to fixed 1-based) as elastix's initial affine
// transform, which maps 0-based fixed points to 0-based moving points.
void writeInitial(const fs::path& file, const double H[9]) {
  // 0-based: f = H (m + 1) - 1; its inverse m = A f + t.
  const double a = H[0], b = H[1], c = H[3], d = H[4];
  const double tx = H[2] + a + b - 1, ty = H[5] + c + d - 1;  // f = M m + (tx, ty)
  const double det = a * d - b * c;
  const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  const double itx = -(ia * tx + ib * ty), ity = -(ic * tx + id * ty);
  std::ofstream f(file);
  f.precision(17);
  f << "(Transform \"AffineTransform\")\n(NumberOfParameters 6)\n(TransformParameters " << ia << " " << ib << " "
    << ic << " " << id << " " << itx << " " << ity << ")\n(InitialTransformParametersFileName \"NoInitialTransform\")\n"
    << "(HowToCombineTransforms \"Compose\")\n(FixedImageDimension 2)\n(MovingImageDimension 2)\n"
    << "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
    << "(Size 1 1)\n(Index 0 0)\n(Spacing 1 1)\n(Origin 0 0)\n(Direction 1 0 0 1)\n(UseDirectionCosines \"true\")\n"
    << "(CenterOfRotationPoint 0 0)\n";
}

// elastix's result as a pose (moving 1-based to fixed 1-based), from three
// fixed points mapped by transformix.
bool readResult(const fs::path& dir, double H[9]) {
  {
    std::ofstream pts(dir / "points.txt");
    pts << "point\n3\n0 0\n100 0\n0 100\n";
  }
  if (!peers::runQuiet({"transformix", "-def", (dir / "points.txt").string(), "-out", dir.string(), "-tp",
                        (dir / "TransformParameters.0.txt").string()}))
    return false;
  std::ifstream in(dir / "outputpoints.txt");
  std::string line;
  double m[3][2];
  int k = 0;
  while (k < 3 && std::getline(in, line)) {
    const size_t at = line.find("OutputPoint = [");
    if (at == std::string::npos) continue;
    std::istringstream s(line.substr(at + 15));
    s >> m[k][0] >> m[k][1];
    ++k;
  }
  if (k < 3) return false;
  // m = A f + t in 0-based pixels: f = A^-1 (m - t); then to 1-based.
  const double t0 = m[0][0], t1 = m[0][1];
  const double a = (m[1][0] - t0) / 100, c = (m[1][1] - t1) / 100, b = (m[2][0] - t0) / 100, d = (m[2][1] - t1) / 100;
  const double det = a * d - b * c;
  const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  const double ux = -(ia * t0 + ib * t1), uy = -(ic * t0 + id * t1);  // f0 = Ai m0 + u
  // f1 - 1 = Ai (m1 - 1) + u
  const double r[9] = {ia, ib, ux - ia - ib + 1, ic, id, uy - ic - id + 1, 0, 0, 1};
  std::copy(r, r + 9, H);
  return true;
}

// One elastix registration from the start pose; wall time in ms, or -1.
double elastix(const Pair& p, double H[9]) {
  char tmpl[] = "/tmp/tvk_bench_climb_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return -1;
  const fs::path dir(tmpl);
  peers::writeMetaImage(dir, "fixed", p.fixed.w, p.fixed.h, p.fixed.px.data());
  peers::writeMetaImage(dir, "moving", p.moving.w, p.moving.h, p.moving.px.data());
  {
    std::ofstream(dir / "params.txt") << kElastixParams;
  }
  writeInitial(dir / "init.txt", p.start);
  const Clock::time_point t0 = Clock::now();
  const bool ok =
      peers::runQuiet({"elastix", "-f", (dir / "fixed.mhd").string(), "-m", (dir / "moving.mhd").string(), "-p",
                       (dir / "params.txt").string(), "-t0", (dir / "init.txt").string(), "-out", dir.string()});
  const double ms = msSince(t0);
  const bool read = ok && readResult(dir, H);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return read ? ms : -1;
}

// ---- The climb ---------------------------------------------------------------------------

struct Climb {
  double ms = -1;
  double H[9] = {};
  tvk_climb_result r{};
};

// One climb from the start pose, timed from the intake of both images.
Climb climb(tvk_engine* e, const Pair& p) {
  Climb c;
  const Clock::time_point t0 = Clock::now();
  if (tvk_set_image(e, 0, p.moving.px.data(), p.moving.w, p.moving.h) != 0 ||
      tvk_set_image(e, 1, p.fixed.px.data(), p.fixed.w, p.fixed.h) != 0) {
    std::fprintf(stderr, "images: %s\n", lastError(e).c_str());
    return c;
  }
  tvk_set_pose(e, p.start);
  if (tvk_climb(e, &c.r) != 0) {
    std::fprintf(stderr, "climb failed: %s\n", lastError(e).c_str());
    return c;
  }
  c.ms = msSince(t0);
  std::copy(c.r.H, c.r.H + 9, c.H);
  return c;
}

// The profiler's report ("<ms> ms <n> ..." per line) with times and counts
// divided by the number of batches.
void printPerBatch(const std::string& report, uint32_t batches) {
  std::istringstream in(report);
  std::string line;
  const double b = std::max(batches, 1u);
  while (std::getline(in, line)) {
    double ms = 0;
    unsigned n = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), " %lf ms %u %n", &ms, &n, &used) < 2) continue;
    std::printf("  %9.3f ms %7.1f  %s\n", ms / b, n / b, line.c_str() + used);
  }
}

void drainEvents(tvk_engine* e) {
  std::vector<char> buf(1 << 16);
  while (tvk_events(e, buf.data(), buf.size()) > 0) {
  }
}

// The BrainWeb rows: climb and elastix from the same start, about 7 pixels
// off the truth at the corners.
void brainRows(tvk_engine* e, bool peer) {
  const std::vector<bench::BrainPair> pairs = bench::brainPairs();
  if (pairs.empty()) {
    std::printf("\nITK's BrainWeb slices not installed (insighttoolkit5-examples): no MR rows\n");
    return;
  }
  std::printf("\nITK BrainWeb slices (221 x 257), start 1 deg and (3, -3) px off the truth\n");
  std::printf("%-34s %10s %8s %7s %10s %8s %9s\n", "pair", "climb ms", "iters", "err", "elastix ms", "err",
              "start err");
  for (const bench::BrainPair& b : pairs) {
    Pair p;
    p.fixed = b.fixed;
    p.moving = b.moving;
    std::copy(b.H, b.H + 9, p.truth);
    double off[9];
    similarity(1.0, 1.0, 3, -3, (p.fixed.w + 1) / 2.0, (p.fixed.h + 1) / 2.0, off);
    mul3(off, p.truth, p.start);
    const Climb c = climb(e, p);
    drainEvents(e);
    double He[9] = {};
    const double ems = peer ? elastix(p, He) : -1;
    const uint32_t mw = p.moving.w, mh = p.moving.h;
    std::printf("%-34s %10.1f %8u %7.3f", b.name.c_str(), c.ms, c.r.iterations, cornerError(c.H, p.truth, mw, mh));
    if (ems >= 0)
      std::printf(" %10.1f %8.3f", ems, cornerError(He, p.truth, mw, mh));
    else
      std::printf(" %10s %8s", "-", "-");
    std::printf(" %9.3f\n", cornerError(p.start, p.truth, mw, mh));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {256, 512, 1024};
  const bool mr_only = argc > 1 && std::strcmp(argv[1], "mr") == 0;
  if (argc > 1) {
    sizes.clear();
    for (int i = mr_only ? 2 : 1; i < argc; ++i) sizes.push_back(uint32_t(std::atoi(argv[i])));
  }
  tvk_engine* e = bench::createEngine();
  if (e == nullptr) return 1;
  const std::string affine = R"({"group": "affine"})";
  tvk_configure(e, affine.c_str(), affine.size());
  const char* cfg = std::getenv("TVK_CLIMB_CFG");
  if (cfg && tvk_configure(e, cfg, std::strlen(cfg)) != 0) {
    std::fprintf(stderr, "TVK_CLIMB_CFG: %s\n", lastError(e).c_str());
    return 1;
  }
  const bool peer = haveElastix();
  if (!peer) std::printf("elastix or transformix not found: the climb alone\n");
  std::printf("climb (affine%s%s) vs elastix (affine, Mattes MI); start 3 deg, x1.02, (4, -2) px off; "
              "corner errors in px\n",
              cfg ? ", " : "", cfg ? cfg : "");
  std::printf("%6s %-10s %10s %10s %8s %7s %10s %8s %8s %9s\n", "size", "pair", "first ms", "climb ms", "iters",
              "err", "elastix ms", "err", "el/climb", "start err");
  for (uint32_t n : sizes) {
    for (const bool multi : {false, true}) {
      const Pair p = makePair(n, multi);
      const Climb first = climb(e, p);
      const Climb warm = climb(e, p);
      drainEvents(e);
      double He[9] = {};
      const double ems = peer ? elastix(p, He) : -1;
      const uint32_t mw = p.moving.w, mh = p.moving.h;
      std::printf("%6u %-10s %10.1f %10.1f %8u %7.3f", n, multi ? "multimodal" : "monomodal", first.ms, warm.ms,
                  warm.r.iterations, cornerError(warm.H, p.truth, mw, mh));
      if (ems >= 0)
        std::printf(" %10.1f %8.3f %8.2f", ems, cornerError(He, p.truth, mw, mh), ems / warm.ms);
      else
        std::printf(" %10s %8s %8s", "-", "-", "-");
      std::printf(" %9.3f\n", cornerError(p.start, p.truth, mw, mh));
      std::fflush(stdout);
    }
  }

  brainRows(e, peer);

  // GPU time per kernel of one warm monomodal climb per size (its images
  // already prepared), and its waits.
  for (uint32_t n : sizes) {
    const Pair p = makePair(n, false);
    climb(e, p);
    if (tvk_profile(e, 1) == 0) {
      std::printf("\n%u^2: timestamp queries unavailable, no per-kernel profile\n", n);
      break;
    }
    std::vector<char> report(1 << 16);
    tvk_profile_report(e, report.data(), report.size());  // empties the totals
    tvk_counts counts;
    tvk_gpu_counts(e, &counts);
    tvk_set_pose(e, p.start);
    tvk_climb_result r{};
    if (tvk_climb(e, &r) != 0) std::fprintf(stderr, "climb failed: %s\n", lastError(e).c_str());
    tvk_gpu_counts(e, &counts);
    const size_t len = tvk_profile_report(e, report.data(), report.size());
    tvk_profile(e, 0);
    const uint32_t batches = (r.iterations + 7) / 8;
    std::printf("\n%u^2 monomodal: %u iterations in %u batches, %u waits per climb, %u dispatches recorded; "
                "GPU time and dispatches per batch by kernel:\n",
                n, r.iterations, batches, counts.waits, counts.dispatches);
    printPerBatch(std::string(report.data(), len), batches);
    drainEvents(e);
  }
  tvk_destroy(e);
  return 0;
}
