// Registration end to end on pairs with exact ground truth: tvk_auto
// (detection, matching and the refinement climb, default settings; run as
// its three stages so that the pose of the matching stage is measured too)
// beside OpenCV (SIFT, brute-force matching with cross-check, USAC_MAGSAC
// homography) and elastix (Debian's elastix: affine with Mattes mutual
// information, and the same followed by a B-spline stage), in the same run.
//
// The pairs: a textured and a photographic-like scene (shapes over smooth
// shading, with film grain), the moving image made from the fixed one under
// a known pose: rotations up to 30 degrees and beyond, scales 0.8 to 1.25,
// perspective, and moving images in another modality (inverted, gamma,
// non-monotonic remap, gradient magnitude, speckle noise) or with a smooth
// deformation that vanishes at the border (so that the pose is the truth at
// the corners).
//
// Then ITK's BrainWeb slices, when installed (bench/brainweb.h): T1 against
// four proton-density slices of known pose, a true multimodal pair, and the
// same slices against the proton-density slice as monomodal controls;
// `bench_register mr` runs only these rows.
//
// Per pair: the corner error (largest distance between where the found and
// the true pose put the moving image's corners, fixed-image pixels) and the
// wall time of each method (tvk_match: setting both images, detection and
// matching, the pose that tvk_auto climbs from; tvk_auto: the same and the
// climb; both the second registration of an engine made for the pair in a
// process of its own; elastix: the whole program run, reading and writing
// files included; for "+B-spline" the corner error is that of its affine
// stage, which the B-spline stage keeps). Per method: the pairs registered
// within 1, 2 and 5 pixels and the median time.
//
// Then tvk_auto's time per pair split into its steps (images set,
// tvk_detect, tvk_match, tvk_climb) for the first registration of the
// process and the second, their difference (the first call's overhead:
// pipeline creation and first allocations), the process's peak resident
// memory, the keypoints per side and the peers' times, with the medians,
// the ratios of the medians to elastix and OpenCV, and the median matching
// time per keypoint (run at two sides, it shows how matching grows with the
// number of keypoints). The first pair also checks that tvk_auto
// gives what its steps gave.
//
//   bench_register [--cold] [side|mr [settings]]
// side defaults to 384 (synthetic pairs are side x side); settings is a JSON
// object of engine settings for tvk_auto (default: none, the library's
// defaults). --cold adds per pair a first registration in a process whose
// driver shader cache is a new empty folder, as on a fresh install.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brainweb.h"
#include "peers/elastix.h"
#include "peers/sift_peer.h"
#include "support.h"
#include "support/images.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::msSince;
using testsupport::Image;

// ---- Pairs with exact ground truth --------------------------------------------------

// The images' generator, seeded per image.
testsupport::Rng seeded(uint64_t seed) { return testsupport::Rng(0x9E3779B97F4A7C15ull * (seed + 3)); }

// A photographic-like scene: the shape scene under smooth shading, with
// film grain added per image.
Image photo(uint32_t n, uint32_t seed) {
  Image img = testsupport::shapes(n, n, seed);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const double u = double(x) / n, v = double(y) / n;
      img.px[size_t(y) * n + x] *= float(0.75 + 0.35 * u * (1 - 0.5 * v) + 0.1 * std::sin(3 * v));
    }
  return img;
}

void grain(Image& img, double sigma, uint64_t seed) {
  testsupport::Rng r = seeded(seed);
  for (float& v : img.px) v = float(std::clamp(v + sigma * r.normal(), 0.0, 1.0));
}

enum class Remap { none, invert, gamma, wave, gradient, speckle };

struct PairKind {
  const char* name;
  bool textured;  // the texture, else the photographic-like scene
  double deg, scale, tx, ty;
  double px, py;  // perspective terms of the pose
  Remap remap;
  double deform;  // amplitude in pixels of the smooth deformation, 0 for none
};

const PairKind kPairs[] = {
    {"texture 10deg x1.05", true, 10, 1.05, 6, -4, 0, 0, Remap::none, 0},
    {"texture -30deg x0.9", true, -30, 0.9, -8, 5, 0, 0, Remap::none, 0},
    {"photo 25deg x1.2", false, 25, 1.2, 12, -8, 0, 0, Remap::none, 0},
    {"photo -15deg x0.8", false, -15, 0.8, -6, 9, 0, 0, Remap::none, 0},
    {"photo 5deg x1.25", false, 5, 1.25, 4, 4, 0, 0, Remap::none, 0},
    {"photo 60deg", false, 60, 1.0, 5, -5, 0, 0, Remap::none, 0},
    {"photo 135deg x1.1", false, 135, 1.1, -4, 6, 0, 0, Remap::none, 0},
    {"photo perspective", false, 8, 1.05, 6, -3, 1.5e-4, -1.0e-4, Remap::none, 0},
    {"photo inverted 20deg", false, 20, 1.0, -7, 4, 0, 0, Remap::invert, 0},
    {"photo gamma 15deg x1.1", false, 15, 1.1, 5, 5, 0, 0, Remap::gamma, 0},
    {"photo wave remap 10deg", false, 10, 1.0, -5, -6, 0, 0, Remap::wave, 0},
    {"photo gradient mag 12deg", false, 12, 0.95, 6, 3, 0, 0, Remap::gradient, 0},
    {"photo speckle 18deg", false, 18, 0.95, -3, 7, 0, 0, Remap::speckle, 0},
    {"photo deformed 8deg", false, 8, 1.05, 4, -6, 0, 0, Remap::none, 4.0},
};

struct Pair {
  Image moving, fixed;
  double H[9];  // the truth: moving (1-based) to fixed (1-based)
};

Pair makePair(const PairKind& p, uint32_t n, uint32_t index) {
  Pair out;
  out.fixed = p.textured ? testsupport::texture(n, n, 40 + index) : photo(n, 40 + index);
  const double c = (n + 1) / 2.0;
  testsupport::similarity(p.deg, p.scale, p.tx, p.ty, c, c, out.H);
  if (p.px != 0 || p.py != 0) {
    // Perspective about the centre: the centre keeps its place.
    const double P[9] = {1, 0, 0, 0, 1, 0, p.px, p.py, 1 - p.px * c - p.py * c};
    testsupport::mul3(P, out.H, out.H);
  }
  // Each moving pixel samples the fixed image at H (m + d(m)); the
  // displacement d is a smooth bump that vanishes at the border.
  out.moving = Image{n, n, std::vector<float>(size_t(n) * n)};
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const double b = p.deform * std::sin(M_PI * x / (n - 1)) * std::sin(M_PI * y / (n - 1));
      const double bx = b * std::sin(2 * M_PI * y / n), by = b * std::cos(M_PI * x / n);
      double fx, fy;
      testsupport::mapPoint(out.H, x + 1.0 + bx, y + 1.0 + by, fx, fy);
      out.moving.px[size_t(y) * n + x] = testsupport::bilinear(out.fixed, fx - 1.0, fy - 1.0);
    }
  Image& m = out.moving;
  switch (p.remap) {
    case Remap::none:
      break;
    case Remap::invert:
      m = testsupport::inverted(m);
      break;
    case Remap::gamma:
      for (float& v : m.px) v = std::pow(std::max(v, 0.0f), 0.45f);
      break;
    case Remap::wave:  // dark and bright both map to low values
      for (float& v : m.px) v = 0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 1.3f * v);
      break;
    case Remap::gradient: {  // central differences, scaled to [0, 1]
      std::vector<float> g(m.px.size(), 0.0f);
      for (uint32_t y = 1; y + 1 < n; ++y)
        for (uint32_t x = 1; x + 1 < n; ++x)
          g[size_t(y) * n + x] = std::hypot(m.at(x + 1, y) - m.at(x - 1, y), m.at(x, y + 1) - m.at(x, y - 1));
      const float top = std::max(*std::max_element(g.begin(), g.end()), 1e-6f);
      for (size_t i = 0; i < g.size(); ++i) m.px[i] = g[i] / top;
      break;
    }
    case Remap::speckle: {  // multiplicative noise
      testsupport::Rng r = seeded(900 + index);
      for (float& v : m.px) v = float(std::clamp(v * (1 + 0.3 * r.normal()), 0.0, 1.0));
      break;
    }
  }
  if (!p.textured) {
    grain(out.fixed, 0.01, 100 + index);
    grain(out.moving, 0.01, 200 + index);
  }
  return out;
}

// ---- The methods ----------------------------------------------------------------------

struct Outcome {
  bool ok = false;
  double err = 0;  // corner error, pixels
  double ms = 0;   // wall time
  std::string note;
};

// ---- Ours, in a process of its own ----------------------------------------------------
//
// Each pair is registered in a child process (the bench run again with
// --child) so that the first registration is the first of a fresh process,
// as a host's first tvk_auto is. The child runs tvk_auto's steps one by one
// (tvk_detect, tvk_match, then tvk_climb from the pose the match set), each
// timed, twice on one engine with the images set again before each, and
// writes its findings as text lines to its standard output, a pipe to the
// parent.

enum Step { kImages, kDetect, kMatch, kClimb, kSteps };
const char* const kStepNames[kSteps] = {"images", "detection", "matching", "climb"};

// One registration as tvk_auto runs it, each step timed.
struct Call {
  bool ok = false;       // every step succeeded
  bool matched = false;  // the steps up to the match succeeded
  double ms[kSteps] = {};
  double match_err = 0;  // corner error of the matched pose
  double err = 0;        // corner error of the climbed pose
  double keypoints = 0;  // keypoint slots per side that tvk_detect found (the mean of the two sides)
  std::string note;      // on failure: the step and the engine's error text
  double total() const { return ms[kImages] + ms[kDetect] + ms[kMatch] + ms[kClimb]; }
};

Call registerInSteps(tvk_engine* e, const Pair& p, tvk_climb_result& r) {
  Call c;
  auto timed = [&](Step s, auto&& run) {
    const auto t0 = Clock::now();
    const bool ok = run();
    c.ms[s] = msSince(t0);
    if (!ok) c.note = std::string(kStepNames[s]) + ": " + bench::lastError(e);
    return ok;
  };
  tvk_detect_result d{};
  tvk_match_result m{};
  if (!timed(kImages, [&] {
        return tvk_set_image(e, 0, p.moving.px.data(), p.moving.w, p.moving.h) == 0 &&
               tvk_set_image(e, 1, p.fixed.px.data(), p.fixed.w, p.fixed.h) == 0;
      }) ||
      !timed(kDetect, [&] { return tvk_detect(e, &d) == 0; }))
    return c;
  c.keypoints = (double(d.n1) + double(d.n2)) / 2;
  if (!timed(kMatch, [&] { return tvk_match(e, &m) == 0; })) return c;
  c.matched = true;
  c.match_err = testsupport::cornerError(m.H, p.H, p.moving.w, p.moving.h);
  if (!timed(kClimb, [&] { return tvk_climb(e, &r) == 0; })) return c;
  c.ok = true;
  c.err = testsupport::cornerError(r.H, p.H, p.moving.w, p.moving.h);
  return c;
}

// The child's lines: "engine <why>" when no engine could be made, else
// "adapter <name>", one "call ..." line per registration and, when asked,
// "check <0|1> <what differs>".
void putCall(const Call& c) {
  std::printf("call %d %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %s\n", c.ok, c.matched, c.ms[0], c.ms[1],
              c.ms[2], c.ms[3], c.match_err, c.err, c.keypoints, c.note.c_str());
}

bool getCall(std::istringstream& in, Call& c) {
  int ok = 0, matched = 0;
  if (!(in >> ok >> matched >> c.ms[0] >> c.ms[1] >> c.ms[2] >> c.ms[3] >> c.match_err >> c.err >> c.keypoints))
    return false;
  c.ok = ok != 0;
  c.matched = matched != 0;
  std::getline(in >> std::ws, c.note);
  return true;
}

// tvk_auto on the same engine and images must give what its steps gave.
std::string sameAsAuto(tvk_engine* e, const Pair& p, const tvk_climb_result& steps) {
  tvk_climb_result a{};
  if (tvk_set_image(e, 0, p.moving.px.data(), p.moving.w, p.moving.h) != 0 ||
      tvk_set_image(e, 1, p.fixed.px.data(), p.fixed.w, p.fixed.h) != 0 || tvk_auto(e, &a) != 0)
    return "0 tvk_auto failed: " + bench::lastError(e);
  if (std::memcmp(a.H, steps.H, sizeof a.H) == 0 && a.score == steps.score && a.iterations == steps.iterations)
    return "1 the same pose, score and iterations";
  char buf[160];
  std::snprintf(buf, sizeof buf, "0 poses %.3g px apart at the corners, scores %.6f and %.6f, iterations %u and %u",
                testsupport::cornerError(a.H, steps.H, p.moving.w, p.moving.h), a.score, steps.score, a.iterations,
                steps.iterations);
  return buf;
}

// The child: registers one pair `calls` times on a fresh engine, and with
// `check` compares tvk_auto with the last registration.
int child(const Pair& p, const std::string& settings, int calls, bool check) {
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) {
    char why[512];
    std::printf("engine tvk_create failed: %.*s\n", int(tvk_create_error(why, sizeof why)), why);
    return 1;
  }
  if (!settings.empty() && tvk_configure(e, settings.data(), settings.size()) != 0) {
    std::printf("engine settings refused: %s\n", bench::lastError(e).c_str());
    tvk_destroy(e);
    return 1;
  }
  char adapter[256];
  std::printf("adapter %.*s\n", int(tvk_adapter(e, adapter, sizeof adapter)), adapter);
  tvk_climb_result r{};
  Call last;
  for (int i = 0; i < calls; ++i) putCall(last = registerInSteps(e, p, r));
  if (check) std::printf("check %s\n", last.ok ? sameAsAuto(e, p, r).c_str() : "0 the registration failed");
  tvk_destroy(e);
  return 0;
}

// What the parent learns from one child.
struct Fresh {
  std::vector<Call> calls;  // first, then second registration
  double peak_mb = 0;       // the child's peak resident memory (ru_maxrss)
  std::string adapter, check;
  bool checked_same = false;
  bool no_engine = false;  // tvk_create or the settings failed: no pair can run
  std::string failure;     // no engine, or the child did not run or ended abnormally
};

// Runs the bench again as a child for pair `index`; `cache_dir`, when not
// empty, becomes the driver's shader cache folder (an empty one makes the
// first registration compile every kernel).
Fresh inFreshProcess(const std::vector<std::string>& args, const std::string& cache_dir) {
  Fresh f;
  int fd[2];
  if (pipe(fd) != 0) {
    f.failure = "no pipe";
    return f;
  }
  std::vector<std::string> env_text;
  for (char** v = environ; *v != nullptr; ++v)
    if (cache_dir.empty() || std::strncmp(*v, "MESA_SHADER_CACHE_", 18) != 0) env_text.push_back(*v);
  if (!cache_dir.empty()) env_text.push_back("MESA_SHADER_CACHE_DIR=" + cache_dir);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : env_text) envp.push_back(const_cast<char*>(v.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
  posix_spawn_file_actions_addclose(&fa, fd[0]);
  posix_spawn_file_actions_addclose(&fa, fd[1]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fd[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(fd[0]);
  if (rc != 0) {
    f.failure = std::string("cannot start the child process: ") + std::strerror(rc);
    return f;
  }
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) status = -1;
  f.peak_mb = use.ru_maxrss / 1024.0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "call") {
      Call c;
      if (getCall(in, c)) f.calls.push_back(c);
    } else if (key == "engine") {
      f.no_engine = true;
      std::getline(in >> std::ws, f.failure);
    } else if (key == "adapter") {
      std::getline(in >> std::ws, f.adapter);
    } else if (key == "check") {
      in >> f.checked_same;
      std::getline(in >> std::ws, f.check);
    }
  }
  if (f.failure.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || f.calls.empty()))
    f.failure = WIFSIGNALED(status) ? "the child process ended by signal " + std::to_string(WTERMSIG(status))
                                    : "the child process failed";
  return f;
}

Outcome opencv(const Pair& p) {
  Outcome o;
  const auto t0 = Clock::now();
  const peers::SiftFit f =
      peers::siftMagsac(p.moving.px.data(), p.moving.w, p.moving.h, p.fixed.px.data(), p.fixed.w, p.fixed.h);
  o.ms = msSince(t0);
  o.ok = f.ok;
  if (f.ok) o.err = testsupport::cornerError(f.H, p.H, p.moving.w, p.moving.h);
  return o;
}

// elastix parameter maps: affine with Mattes mutual information over four
// resolutions (its standard multi-resolution setup), and a B-spline stage
// with a 32-pixel final grid; first the entries both maps share.
const std::string kElastixCommon = peers::kElastixHead + R"((Metric "AdvancedMattesMutualInformation")
(HowToCombineTransforms "Compose")
(NumberOfHistogramBins 32)
(MaximumNumberOfIterations 250)
(NumberOfSpatialSamples 2048)
(NewSamplesEveryIteration "true")
(ImageSampler "RandomCoordinate")
(BSplineInterpolationOrder 1)
(FinalBSplineInterpolationOrder 3)
(DefaultPixelValue 0)
(WriteResultImage "false")
)";

const std::string kElastixAffine = kElastixCommon + R"((Transform "AffineTransform")
(AutomaticScalesEstimation "true")
(AutomaticTransformInitialization "true")
(NumberOfResolutions 4)
)";

const std::string kElastixBspline = kElastixCommon + R"((Transform "BSplineTransform")
(FinalGridSpacingInPhysicalUnits 32)
(NumberOfResolutions 3)
)";

// The numbers of the entry "(key n1 n2 ...)" of an elastix parameter file.
std::vector<double> entry(const std::string& text, const std::string& key) {
  std::vector<double> v;
  const size_t at = text.find("(" + key + " ");
  if (at == std::string::npos) return v;
  std::istringstream in(text.substr(at + key.size() + 2, text.find(')', at) - at - key.size() - 2));
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// elastix's affine transform maps a fixed-image point x (0-based) to the
// moving image: A (x - c) + c + t. The pose is its inverse, moved to 1-based
// pixels on both sides.
bool poseOfElastix(const std::string& text, double H[9]) {
  const std::vector<double> p = entry(text, "TransformParameters"), c = entry(text, "CenterOfRotationPoint");
  if (p.size() != 6 || c.size() != 2) return false;
  const double T[9] = {p[0], p[1], c[0] + p[4] - p[0] * c[0] - p[1] * c[1],
                       p[2], p[3], c[1] + p[5] - p[2] * c[0] - p[3] * c[1],
                       0,    0,    1};
  const double S[9] = {1, 0, -1, 0, 1, -1, 0, 0, 1}, Si[9] = {1, 0, 1, 0, 1, 1, 0, 0, 1};
  double Ti[9];
  testsupport::inv3(T, Ti);
  testsupport::mul3(Ti, S, H);
  testsupport::mul3(Si, H, H);
  return std::isfinite(H[0]);
}

struct ElastixRuns {
  Outcome affine, bspline;
};

ElastixRuns elastix(const Pair& p, const std::filesystem::path& dir) {
  ElastixRuns r;
  if (!peers::writeMetaImage(dir, "fixed", p.fixed.w, p.fixed.h, p.fixed.px.data()) ||
      !peers::writeMetaImage(dir, "moving", p.moving.w, p.moving.h, p.moving.px.data()))
    return r;
  std::ofstream(dir / "affine.txt") << kElastixAffine;
  std::ofstream(dir / "bspline.txt") << kElastixBspline;
  for (int stages = 1; stages <= 2; ++stages) {
    Outcome& o = stages == 1 ? r.affine : r.bspline;
    const std::filesystem::path out = dir / (stages == 1 ? "out_affine" : "out_bspline");
    std::filesystem::create_directories(out);
    std::vector<std::string> args = {"elastix",
                                     "-f",
                                     (dir / "fixed.mhd").string(),
                                     "-m",
                                     (dir / "moving.mhd").string(),
                                     "-out",
                                     out.string(),
                                     "-threads",
                                     "4",
                                     "-p",
                                     (dir / "affine.txt").string()};
    if (stages == 2) args.insert(args.end(), {"-p", (dir / "bspline.txt").string()});
    const auto t0 = Clock::now();
    const bool ran = peers::runQuiet(args);
    o.ms = msSince(t0);
    std::ifstream f(out / "TransformParameters.0.txt");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    double H[9];
    if (ran && poseOfElastix(text, H)) {
      o.ok = true;
      o.err = testsupport::cornerError(H, p.H, p.moving.w, p.moving.h);
    }
  }
  return r;
}

// ---- The table -------------------------------------------------------------------------

std::string cell(const Outcome& o) {
  char buf[64];
  if (!o.ok)
    std::snprintf(buf, sizeof buf, "%9s %8.0f", "failed", o.ms);
  else
    std::snprintf(buf, sizeof buf, "%9.3f %8.0f", std::isfinite(o.err) ? o.err : 1e9, o.ms);
  return buf;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A registration's split: its steps and total, ms ("-" for a step not run).
std::string splitCells(const Call& c) {
  std::string out;
  char buf[16];
  for (int s = 0; s < kSteps; ++s) {
    std::snprintf(buf, sizeof buf, " %6.0f", c.ms[s]);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, " %7.0f", c.total());
  return out + buf;
}

// The first registration's overhead over the second, per step and in all.
Call overhead(const Call& first, const Call& second) {
  Call d;
  for (int s = 0; s < kSteps; ++s) d.ms[s] = first.ms[s] - second.ms[s];
  return d;
}

// The pairs of a run: the synthetic ones (unless `mr_only`), then ITK's
// BrainWeb slices when installed.
struct NamedPair {
  std::string name;
  Pair pair;
};

std::vector<NamedPair> makePairs(bool mr_only, uint32_t n) {
  std::vector<NamedPair> out;
  for (uint32_t i = 0; i < std::size(kPairs) && !mr_only; ++i) out.push_back({kPairs[i].name, makePair(kPairs[i], n, i)});
  for (bench::BrainPair& b : bench::brainPairs()) {
    Pair p{std::move(b.moving), std::move(b.fixed), {}};
    std::copy(b.H, b.H + 9, p.H);
    out.push_back({b.name, std::move(p)});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // --child MODE INDEX CALLS CHECK SETTINGS: the registrations of one pair
  // in a process of their own (see inFreshProcess).
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
    const bool mr = std::strcmp(argv[2], "mr") == 0;
    const size_t index = size_t(std::atol(argv[3]));
    std::vector<NamedPair> pairs = makePairs(mr, mr ? 0 : uint32_t(std::atoi(argv[2])));
    if (index >= pairs.size()) return 2;
    const Pair p = std::move(pairs[index].pair);
    pairs.clear();
    pairs.shrink_to_fit();
    return child(p, argv[6], std::atoi(argv[4]), std::strcmp(argv[5], "check") == 0);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto cold_flag = std::find(args.begin(), args.end(), "--cold");
  const bool cold = cold_flag != args.end();
  if (cold) args.erase(cold_flag);
  const bool mr_only = !args.empty() && args[0] == "mr";
  const uint32_t n = !args.empty() && !mr_only ? uint32_t(std::max(64, std::atoi(args[0].c_str()))) : 384;
  const std::string settings = args.size() > 1 ? args[1] : "";
  const std::string mode = mr_only ? "mr" : std::to_string(n);
  const bool have_elastix = peers::runQuiet({"elastix", "--version"});
  char tmpl[] = "/tmp/tarvik-register-XXXXXX";
  const std::filesystem::path scratch = mkdtemp(tmpl) != nullptr ? tmpl : "";

  std::printf("Registration of %u x %u pairs with known pose (and ITK's 221 x 257 BrainWeb slices)\n", n, n);
  if (!settings.empty()) std::printf("tvk_auto settings: %s\n", settings.c_str());
  std::printf("per pair: corner error in px (largest distance at the moving image's corners) and wall time in ms;\n"
              "tvk_match and tvk_auto: the second registration of an engine made for the pair in a process of its "
              "own\n(images set, tvk_detect, tvk_match, tvk_climb: tvk_auto's steps; the first registration is in the "
              "time split below)\n");
  if (!have_elastix) std::printf("elastix not found: its columns are left out\n");

  std::vector<NamedPair> pairs = makePairs(mr_only, n);
  if (pairs.empty()) {
    std::printf("no pairs: ITK's BrainWeb slices are not installed (insighttoolkit5-examples)\n");
    return 0;
  }

  const char* methods[] = {"tvk_match", "tvk_auto", "OpenCV SIFT+MAGSAC", "elastix affine MI", "elastix +B-spline"};
  const int n_methods = have_elastix ? 5 : 3;
  std::vector<std::vector<Outcome>> all(n_methods);
  std::vector<Fresh> runs, cold_runs;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i].pair;
    // The first pair also checks that tvk_auto gives what its steps gave.
    const std::string check = i == 0 ? "check" : "-";
    runs.push_back(inFreshProcess({"bench_register", "--child", mode, std::to_string(i), "2", check, settings}, ""));
    const Fresh& f = runs.back();
    if (f.no_engine) {
      std::printf("%s\n", f.failure.c_str());
      if (!scratch.empty()) std::filesystem::remove_all(scratch);
      return 1;
    }
    if (cold) {
      const std::filesystem::path dir = scratch / ("cold-cache-" + std::to_string(i));
      std::filesystem::create_directories(dir);
      cold_runs.push_back(
          inFreshProcess({"bench_register", "--child", mode, std::to_string(i), "1", "-", settings}, dir.string()));
    }
    if (i == 0) {
      std::printf("adapter: %s\n", f.adapter.c_str());
      if (!f.check.empty())
        std::printf("tvk_auto on \"%s\" against its steps: %s%s\n", pairs[0].name.c_str(),
                    f.checked_same ? "" : "DIFFERENT: ", f.check.c_str());
      std::printf("\n%-34s", "pair");
      for (int m = 0; m < n_methods; ++m) std::printf(" | %-18s", methods[m]);
      std::printf("\n%-34s", "");
      for (int m = 0; m < n_methods; ++m) std::printf(" | %9s %8s", "err px", "ms");
      std::printf("\n");
    }
    Outcome o[5];
    const Call second = f.calls.size() > 1 ? f.calls[1] : Call{};
    o[0] = {second.matched, second.match_err, second.ms[kImages] + second.ms[kDetect] + second.ms[kMatch], ""};
    o[1] = {second.ok, second.err, second.total(), f.failure.empty() ? second.note : f.failure};
    o[2] = opencv(p);
    if (have_elastix && !scratch.empty()) {
      const std::filesystem::path dir = scratch / std::to_string(i);
      std::filesystem::create_directories(dir);
      const ElastixRuns el = elastix(p, dir);
      o[3] = el.affine;
      o[4] = el.bspline;
    }
    std::printf("%-34s", pairs[i].name.c_str());
    for (int m = 0; m < n_methods; ++m) {
      std::printf(" | %s", cell(o[m]).c_str());
      all[m].push_back(o[m]);
    }
    if (!o[1].ok) std::printf("   (tvk_auto: %s)", o[1].note.c_str());
    std::printf("\n");
  }

  std::printf("\n%-34s", "method");
  std::printf(" | %6s %6s %6s | %12s\n", "<=1 px", "<=2 px", "<=5 px", "median ms");
  for (int m = 0; m < n_methods; ++m) {
    int within[3] = {0, 0, 0};
    std::vector<double> ms;
    for (const Outcome& o : all[m]) {
      ms.push_back(o.ms);
      const double lim[3] = {1, 2, 5};
      for (int k = 0; k < 3; ++k) within[k] += o.ok && o.err <= lim[k];
    }
    std::printf("%-34s | %3d/%-2zu %3d/%-2zu %3d/%-2zu | %12.0f\n", methods[m], within[0], all[m].size(), within[1],
                all[m].size(), within[2], all[m].size(), median(ms));
  }

  // Where tvk_auto's time goes, per pair.
  std::printf("\ntvk_auto's time split per pair, ms: images set, detection (tvk_detect), matching (tvk_match), climb "
              "(tvk_climb), total.\n"
              "first: the first registration in a fresh process (the driver's shader cache as this machine has it);\n"
              "second: the same engine with the images set again; overhead: first - second, the first-call overhead:\n"
              "pipeline creation and first allocations (the library has no pipeline-build timer); peak: the child "
              "process's\npeak resident memory (ru_maxrss); keypoints: the keypoints per side that the second call "
              "detected\n(the mean of the two sides)%s.\n",
              cold ? "; cold: the first registration with an empty driver shader cache (every kernel compiled)" : "");
  const char* group = "  images detect  match  climb   total";
  std::printf("%-34s | %-36s | %-36s | %-36s | %7s | %9s | %9s", "", "first", "second", "overhead", "peak", "keypoints",
              "OpenCV");
  if (have_elastix) std::printf(" | %9s", "elastix");
  if (cold) std::printf(" | %9s", "cold");
  std::printf("\n%-34s |%s |%s |%s | %7s | %9s | %9s", "pair", group, group, group, "MB", "per side", "ms");
  if (have_elastix) std::printf(" | %9s", "affine ms");
  if (cold) std::printf(" | %9s", "first ms");
  std::printf("\n");
  // Per column, the values of the pairs whose registrations both ran: the
  // steps and total of the first call, the second and the overhead, then
  // the peak memory, the keypoints per side, the matching time per
  // keypoint and the peers' times.
  std::vector<double> split[3][kSteps + 1], peak_mb, keypoints, match_per_kp, opencv_ms, elastix_ms, cold_ms;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Fresh& f = runs[i];
    std::printf("%-34s", pairs[i].name.c_str());
    if (f.calls.size() < 2 || !f.calls[0].ok || !f.calls[1].ok) {
      const std::string why = !f.failure.empty() ? f.failure
                              : f.calls.empty()  ? "no registration"
                              : !f.calls[0].ok   ? f.calls[0].note
                                                 : f.calls[1].note;
      std::printf(" | failed: %s\n", why.c_str());
      continue;
    }
    const Call parts[3] = {f.calls[0], f.calls[1], overhead(f.calls[0], f.calls[1])};
    for (int g = 0; g < 3; ++g) {
      std::printf(" |%s", splitCells(parts[g]).c_str());
      for (int s = 0; s < kSteps; ++s) split[g][s].push_back(parts[g].ms[s]);
      split[g][kSteps].push_back(parts[g].total());
    }
    peak_mb.push_back(f.peak_mb);
    keypoints.push_back(f.calls[1].keypoints);
    if (f.calls[1].keypoints > 0) match_per_kp.push_back(f.calls[1].ms[kMatch] / f.calls[1].keypoints);
    opencv_ms.push_back(all[2][i].ms);
    std::printf(" | %7.0f | %9.0f | %9.0f", f.peak_mb, f.calls[1].keypoints, all[2][i].ms);
    if (have_elastix) {
      elastix_ms.push_back(all[3][i].ms);
      std::printf(" | %9.0f", all[3][i].ms);
    }
    if (cold) {
      const Fresh& c = cold_runs[i];
      const bool ok = !c.calls.empty() && c.calls[0].ok;
      if (ok) cold_ms.push_back(c.calls[0].total());
      std::printf(" | %9.0f", ok ? c.calls[0].total() : NAN);
    }
    std::printf("\n");
  }
  if (peak_mb.empty()) {
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    return 0;
  }
  std::printf("%-34s", "median");
  for (int g = 0; g < 3; ++g) {
    std::printf(" |");
    for (int s = 0; s <= kSteps; ++s) std::printf(s < kSteps ? " %6.0f" : " %7.0f", median(split[g][s]));
  }
  std::printf(" | %7.0f | %9.0f | %9.0f", median(peak_mb), median(keypoints), median(opencv_ms));
  if (have_elastix) std::printf(" | %9.0f", median(elastix_ms));
  if (cold) std::printf(" | %9.0f", median(cold_ms));
  std::printf("\n\n");

  // The ratios of the medians of the whole registration.
  auto ratios = [&](const char* peer, double peer_ms) {
    std::printf("median tvk_auto / median %s: first call %.2f, second call %.2f", peer,
                median(split[0][kSteps]) / peer_ms, median(split[1][kSteps]) / peer_ms);
    if (cold) std::printf(", cold first call %.2f", median(cold_ms) / peer_ms);
    std::printf("\n");
  };
  // Matching time per keypoint: compared between runs at two sides, it
  // shows whether matching grows faster than the number of keypoints.
  std::printf("median matching time per keypoint per side, second call: %.3f ms\n", median(match_per_kp));
  if (have_elastix) ratios("elastix affine MI", median(elastix_ms));
  ratios("OpenCV SIFT+MAGSAC", median(opencv_ms));
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  return 0;
}
