// Registration end to end on pairs with exact ground truth: tvk_auto
// (detection, matching and the refinement climb, default settings; run as
// its three stages so that the pose of the matching stage is measured too)
// beside
// OpenCV (SIFT, brute-force matching with cross-check, USAC_MAGSAC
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
// climb;
// elastix: the whole program run, reading and writing files included; for
// "+B-spline" the corner error is that of its affine stage, which the
// B-spline stage keeps). Per method: the pairs registered within 1, 2 and 5
// pixels and the median time.
//
//   bench_register [side|mr [settings]]
// side defaults to 384 (synthetic pairs are side x side); settings is a JSON
// object of engine settings for tvk_auto (default: none, the library's
// defaults).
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

// tvk_auto as its stages: tvk_detect and tvk_match (the matching stage's
// outcome), then tvk_climb from the pose the match set.
struct Ours {
  Outcome match, full;
};

Ours ours(tvk_engine* e, const Pair& p) {
  Ours o;
  const auto t0 = Clock::now();
  auto failed = [&](Outcome& stage) {
    stage.ms = msSince(t0);
    stage.note = bench::lastError(e);
    o.full.ms = stage.ms;
    o.full.note = stage.note;
    return o;
  };
  tvk_detect_result d{};
  tvk_match_result m{};
  if (tvk_set_image(e, 0, p.moving.px.data(), p.moving.w, p.moving.h) != 0 ||
      tvk_set_image(e, 1, p.fixed.px.data(), p.fixed.w, p.fixed.h) != 0 || tvk_detect(e, &d) != 0 ||
      tvk_match(e, &m) != 0)
    return failed(o.match);
  o.match.ms = msSince(t0);
  o.match.ok = true;
  o.match.err = testsupport::cornerError(m.H, p.H, p.moving.w, p.moving.h);
  tvk_climb_result r{};
  if (tvk_climb(e, &r) != 0) return failed(o.full);
  o.full.ms = msSince(t0);
  o.full.ok = true;
  o.full.err = testsupport::cornerError(r.H, p.H, p.moving.w, p.moving.h);
  return o;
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool mr_only = argc > 1 && std::strcmp(argv[1], "mr") == 0;
  const uint32_t n = argc > 1 && !mr_only ? uint32_t(std::max(64, std::atoi(argv[1]))) : 384;
  const std::string settings = argc > 2 ? argv[2] : "";
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) {
    char why[512];
    std::printf("tvk_create failed: %.*s\n", int(tvk_create_error(why, sizeof why)), why);
    return 1;
  }
  if (!settings.empty() && tvk_configure(e, settings.data(), settings.size()) != 0) {
    std::printf("settings refused: %s\n", bench::lastError(e).c_str());
    tvk_destroy(e);
    return 1;
  }
  const bool have_elastix = peers::runQuiet({"elastix", "--version"});
  char tmpl[] = "/tmp/tarvik-register-XXXXXX";
  const std::filesystem::path scratch = mkdtemp(tmpl) != nullptr ? tmpl : "";

  char adapter[256];
  std::printf("Registration of %u x %u pairs with known pose (and ITK's 221 x 257 BrainWeb slices); adapter: %.*s\n",
              n, n,
              int(tvk_adapter(e, adapter, sizeof adapter)), adapter);
  if (!settings.empty()) std::printf("tvk_auto settings: %s\n", settings.c_str());
  std::printf("per pair: corner error in px (largest distance at the moving image's corners) and wall time in ms\n");
  if (!have_elastix) std::printf("elastix not found: its columns are left out\n");

  std::vector<Pair> pairs;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < std::size(kPairs) && !mr_only; ++i) {
    pairs.push_back(makePair(kPairs[i], n, i));
    names.push_back(kPairs[i].name);
  }
  for (bench::BrainPair& b : bench::brainPairs()) {
    Pair p{std::move(b.moving), std::move(b.fixed), {}};
    std::copy(b.H, b.H + 9, p.H);
    pairs.push_back(std::move(p));
    names.push_back(b.name);
  }
  if (pairs.empty()) {
    std::printf("no pairs: ITK's BrainWeb slices are not installed (insighttoolkit5-examples)\n");
    tvk_destroy(e);
    return 0;
  }
  {
    // The engine's first registration builds its pipelines: timed apart.
    const Ours warm = ours(e, pairs[0]);
    std::printf("first tvk_auto of the engine (pipeline builds included): %.0f ms\n\n", warm.full.ms);
  }

  const char* methods[] = {"tvk_match", "tvk_auto", "OpenCV SIFT+MAGSAC", "elastix affine MI", "elastix +B-spline"};
  const int n_methods = have_elastix ? 5 : 3;
  std::printf("%-34s", "pair");
  for (int m = 0; m < n_methods; ++m) std::printf(" | %-18s", methods[m]);
  std::printf("\n%-34s", "");
  for (int m = 0; m < n_methods; ++m) std::printf(" | %9s %8s", "err px", "ms");
  std::printf("\n");
  std::vector<std::vector<Outcome>> all(n_methods);
  for (size_t i = 0; i < pairs.size(); ++i) {
    Outcome o[5];
    const Ours ou = ours(e, pairs[i]);
    o[0] = ou.match;
    o[1] = ou.full;
    o[2] = opencv(pairs[i]);
    if (have_elastix && !scratch.empty()) {
      const std::filesystem::path dir = scratch / std::to_string(i);
      std::filesystem::create_directories(dir);
      const ElastixRuns el = elastix(pairs[i], dir);
      o[3] = el.affine;
      o[4] = el.bspline;
    }
    std::printf("%-34s", names[i].c_str());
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
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    std::printf("%-34s | %3d/%-2zu %3d/%-2zu %3d/%-2zu | %12.0f\n", methods[m], within[0], all[m].size(), within[1],
                all[m].size(), within[2], all[m].size(), ms[ms.size() / 2]);
  }
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  tvk_destroy(e);
  return 0;
}
