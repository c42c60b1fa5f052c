// First-use build cost and steady-state GPU time of every kernel that the
// scoring, gradient, search and climb paths run. The CPU driver compiles a
// kernel at its first dispatch, inside that dispatch's timestamps; with the
// driver's disk cache switched off (MESA_SHADER_CACHE_DISABLE=true, set here
// unless the caller set it) every first use pays the whole compile.
//
// The same work runs four times on one engine with timestamp profiling on:
// set both images (score features), score, gradient with the Gauss-Newton
// matrix, moments, lattice gradient, tile heat, sweep search and climb, each
// round from the identity pose. Per pipeline it prints the first round's GPU
// time, the fastest time per dispatch of the later rounds (steady state) and
// the build: the first round less its dispatches at the steady rate.
//
//   bench_kernel_builds [side [settings [steps]]]
// side defaults to 256; settings is a JSON object applied before the first
// round ("" or none: the library's defaults); steps is a comma-separated
// choice of score, gradient, moments, ffd, heat, search, climb (default: all;
// the images are always set and their features read).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tarvik.h"

namespace {

struct Line {
  double ms = 0;
  unsigned count = 0;
};

// "<ms> ms <n>  <name>" lines of a profile report, by pipeline name.
std::map<std::string, Line> report(tvk_engine* e) {
  std::string text(1 << 20, '\0');
  text.resize(tvk_profile_report(e, text.data(), text.size()));
  std::map<std::string, Line> out;
  std::istringstream in(text);
  std::string row;
  std::getline(in, row);  // the total
  while (std::getline(in, row)) {
    Line l;
    char name[512] = {};
    if (std::sscanf(row.c_str(), " %lf ms %u %511[^\n]", &l.ms, &l.count, name) == 3) out[name] = l;
  }
  return out;
}

std::vector<float> texture(uint32_t n, double shift) {
  std::vector<float> px(size_t(n) * n);
  const double s = 2 * M_PI / n;
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      double v = 0;
      for (int k = 1; k <= 6; ++k)
        v += std::sin(s * (k * 1.7) * (x + shift) + s * (k * 2.3) * y + k) / k + 0.3 * std::cos(s * k * k * x);
      px[size_t(y) * n + x] = float(v);
    }
  return px;
}

bool check(tvk_engine* e, int32_t rc, const char* what) {
  if (rc == 0) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, bench::lastError(e).c_str());
  return false;
}

// One round of the chosen steps, from the identity pose.
bool round(tvk_engine* e, uint32_t side, const std::vector<float>& a, const std::vector<float>& b,
           const std::string& steps) {
  auto on = [&](const char* step) { return steps.empty() || ("," + steps + ",").find(std::string(",") + step + ",") != std::string::npos; };
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double near[9] = {0.99, -0.05, 2.5, 0.05, 0.99, -1.5, 0, 0, 1};
  tvk_set_pose(e, id);
  if (!check(e, tvk_set_image(e, 0, a.data(), side, side), "set_image") ||
      !check(e, tvk_set_image(e, 1, b.data(), side, side), "set_image"))
    return false;
  std::vector<float> features(size_t(4) * side * side);
  if (!check(e, tvk_features(e, 1, features.data(), features.size()), "features")) return false;  // waits
  double score[3], moments[45], heat;
  tvk_grad_result grad;
  std::vector<double> cps(2 * 16 * 16);
  std::vector<float> dest(16 * 16), src(16 * 16);
  tvk_search_result found;
  tvk_climb_result climbed;
  return (!on("score") || check(e, tvk_score(e, near, score), "score")) &&
         (!on("gradient") || check(e, tvk_gradient(e, near, 1, &grad), "gradient")) &&
         (!on("moments") || check(e, tvk_moments(e, near, moments), "moments")) &&
         (!on("ffd") || check(e, tvk_ffd_gradient(e, near, score, cps.data(), cps.size()), "ffd_gradient")) &&
         (!on("heat") || check(e, tvk_tile_heat(e, near, 4, 12, &heat, dest.data(), src.data(), dest.size()),
                               "tile_heat")) &&
         (!on("search") || check(e, tvk_search(e, &found), "search")) &&
         (!on("climb") || check(e, tvk_climb(e, &climbed), "climb"));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  const uint32_t side = argc > 1 ? uint32_t(std::atoi(argv[1])) : 256;
  const std::string json = argc > 2 ? argv[2] : "";
  const std::string steps = argc > 3 ? argv[3] : "";
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr || tvk_profile(e, 1) != 1) return 1;
  const char* lattice = R"({"ffd": true})";
  if (!check(e, tvk_configure(e, lattice, std::strlen(lattice)), "configure") ||
      (!json.empty() && !check(e, tvk_configure(e, json.data(), json.size()), "configure")))
    return 1;
  const std::vector<float> a = texture(side, 3.0), b = texture(side, 0.0);

  const auto t0 = bench::Clock::now();
  if (!round(e, side, a, b, steps)) return 1;
  const double first_wall = bench::msSince(t0);
  const std::map<std::string, Line> first = report(e);
  // Steady state: the fastest time per dispatch over three more rounds.
  std::map<std::string, double> steady;
  double second_wall = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t1 = bench::Clock::now();
    if (!round(e, side, a, b, steps)) return 1;
    second_wall = std::min(second_wall, bench::msSince(t1));
    for (const auto& [name, l] : report(e))
      if (l.count > 0) {
        auto [it, fresh] = steady.try_emplace(name, l.ms / l.count);
        if (!fresh) it->second = std::min(it->second, l.ms / l.count);
      }
  }

  struct Row {
    std::string name;
    Line first;
    double steady = 0;  // ms per dispatch
    double build = 0;
  };
  std::vector<Row> rows;
  for (const auto& [name, l] : first) {
    Row r{name, l};
    if (auto it = steady.find(name); it != steady.end()) r.steady = it->second;
    r.build = std::max(0.0, l.ms - l.count * r.steady);
    rows.push_back(r);
  }
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.build > y.build; });
  double builds = 0;
  std::printf("%u^2 pair%s%s; cache %s; ms\n", side, json.empty() ? "" : ", settings ", json.c_str(),
              std::getenv("MESA_SHADER_CACHE_DISABLE"));
  std::printf("%10s %10s %8s %12s  %s\n", "build", "first", "calls", "steady/call", "pipeline");
  for (const Row& r : rows) {
    builds += r.build;
    std::printf("%10.1f %10.1f %8u %12.4f  %s\n", r.build, r.first.ms, r.first.count, r.steady, r.name.c_str());
  }
  std::printf("builds %.0f ms; wall: first round %.0f ms, fastest later round %.0f ms\n", builds, first_wall,
              second_wall);
  tvk_destroy(e);
  return 0;
}
