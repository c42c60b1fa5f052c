// First use against warm use of the per-pose score kernels on the CPU
// driver. The run points Mesa's on-disk shader cache at a fresh folder, so
// a kernel's first dispatch pays its whole build (WGSL, SPIR-V and the LLVM
// compile of the driver); the same dispatch again is the warm cost. Times
// the moments_coefs kernel of each score family (256 poses) beside
// overlap_moments, the reference kernel of the same module text, on a
// 256^2 pair; prints milliseconds and the ratio of their builds.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"
#include "tarvik.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr uint32_t kSide = 256, kPoses = 256, kRepeats = 20;

std::vector<float> texture(uint32_t n, uint32_t seed) {
  std::vector<float> px(size_t(n) * n);
  const double s = 2 * M_PI / n;
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      double v = 0;
      for (int k = 1; k <= 5; ++k) v += std::sin(s * (k * 1.7 + seed) * x + s * (k * 2.3 - seed) * y + k) / k;
      px[size_t(y) * n + x] = float(v);
    }
  return px;
}

// Milliseconds of one call of `step` and a wait for its output buffer (a
// wait without a read-back only submits).
double timed(engine::Engine& e, const std::function<void()>& step, const gpu::gpu::Buf& out) {
  const auto t0 = Clock::now();
  step();
  float word[4];
  e.g.read(out.id, 0, word, sizeof(word));
  const bool ok = e.g.wait().ok();
  const double ms = msSince(t0);
  if (!ok) {
    std::fprintf(stderr, "a wait failed\n");
    std::exit(1);
  }
  return ms;
}

double warm(engine::Engine& e, const std::function<void()>& step, const gpu::gpu::Buf& out) {
  double total = 0;
  for (uint32_t r = 0; r < kRepeats; ++r) total += timed(e, step, out);
  return total / kRepeats;
}

}  // namespace

int main() {
  char dir[] = "/tmp/tvk_shader_cache_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("MESA_SHADER_CACHE_DIR", dir, 1);

  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  if (h == nullptr) return 1;
  auto& e = *reinterpret_cast<engine::Engine*>(h);
  const std::vector<float> a = texture(kSide, 1), b = texture(kSide, 2);
  const char* json = R"({"metric": "lmax"})";
  if (tvk_set_image(h, 0, a.data(), kSide, kSide) != 0 || tvk_set_image(h, 1, b.data(), kSide, kSide) != 0 ||
      tvk_configure(h, json, std::strlen(json)) != 0 || !e.needImages().ok())
    return 1;

  std::vector<lie::Mat3> poses(kPoses);
  for (uint32_t i = 0; i < kPoses; ++i) {
    const double t = 0.37 * i, r = 0.01 * std::sin(t);
    poses[i] = {std::cos(r), -std::sin(r), 3 * std::cos(t), std::sin(r), std::cos(r), 3 * std::sin(t), 0, 0, 1};
  }
  pose::PoseGpu& pg = e.pose;
  const pose::Dir d{&e.feats[0], &e.feats[1], poses, pose::Cfg{{}, moments::Family::lmax, false, false}};
  auto moments = [&] { (void)pg.momentsPass(0, d); };
  auto coefs = [&](moments::Family f, bool exact) {
    return [&, f, exact] { pg.coefsOn(0, kPoses, pg.lanes[0].nparts, f, exact); };
  };

  const double om_first = timed(e, moments, pg.lanes[0].part);
  const double om_warm = warm(e, moments, pg.lanes[0].part);
  std::printf("per-pose kernels, %u poses on a %u^2 pair, empty shader cache, ms\n", kPoses, kSide);
  std::printf("  %-30s %10s %10s %10s\n", "", "first use", "warm", "build");
  std::printf("  %-30s %10.1f %10.3f %10.1f\n", "overlap_moments", om_first, om_warm, om_first - om_warm);
  const struct {
    const char* name;
    moments::Family f;
    bool exact;
  } families[] = {{"moments_coefs SMI exact", moments::Family::smi, true},
                  {"moments_coefs E4", moments::Family::e4, false},
                  {"moments_coefs lambda-max", moments::Family::lmax, false}};
  double build = 0;
  for (const auto& f : families) {
    const double first = timed(e, coefs(f.f, f.exact), pg.lanes[0].sc);
    const double ms = warm(e, coefs(f.f, f.exact), pg.lanes[0].sc);
    std::printf("  %-30s %10.1f %10.3f %10.1f\n", f.name, first, ms, first - ms);
    build += first - ms;
  }
  std::printf("  all three families: build %.1f, %.2f times overlap_moments'\n", build, build / (om_first - om_warm));
  tvk_destroy(h);
  std::filesystem::remove_all(dir);
  return 0;
}
