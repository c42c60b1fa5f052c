// Image intake and preparation: time of setting and reading back a working
// image at two sizes with the default filters (also for the image in 8-bit
// values, 0 to 255, which intake maps into [0, 1] first), the band-pass and
// the inversion; GPU memory held by an engine with two 2048 x 2048 images; the
// Gaussian blur's throughput; a loop of image setters that never waits,
// against the same loop waiting after every call. Prints its results; not a
// test.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine.h"
#include "tarvik.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<float> image(uint32_t n) {
  std::vector<float> v(uint64_t{n} * n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x)
      v[uint64_t{y} * n + x] = 0.5f + 0.4f * std::sin(0.05f * x) * std::cos(0.031f * y);
  return v;
}

// Mean milliseconds of one set-and-read round trip.
double roundTrip(tvk_engine* h, const std::vector<float>& img, uint32_t n, bool filters, int iters) {
  std::vector<float> out(img.size());
  auto once = [&] {
    const int32_t r = filters ? tvk_set_image_gray(h, 0, img.data(), n, n, 1) : tvk_set_image(h, 0, img.data(), n, n);
    if (r != 0 || tvk_work_image(h, 0, out.data(), out.size()) != 0) std::printf("  (call failed)\n");
  };
  once();  // builds the pipelines of this path
  const auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) once();
  return msSince(t0) / iters;
}

double mib(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// Resident memory of the process in MiB.
double rssMib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kb = 0;
  while (status >> key)
    if (key == "VmRSS:") status >> kb;
  return kb / 1024.0;
}

// `calls` settings of one 256 x 256 image on a fresh engine, reading the
// working image back after every call (`wait`) or never; then destruction.
void setterLoop(const std::vector<float>& img, int calls, bool wait) {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  if (h == nullptr) return;
  std::vector<float> out(img.size());
  tvk_set_image_gray(h, 0, img.data(), 256, 256, 1);
  tvk_work_image(h, 0, out.data(), out.size());  // pipelines built, GPU idle
  const double rss0 = rssMib();
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    tvk_set_image_gray(h, 0, img.data(), 256, 256, 1);
    if (wait) tvk_work_image(h, 0, out.data(), out.size());
  }
  const double loop = msSince(t0);
  const double rss1 = rssMib();
  const auto t1 = Clock::now();
  tvk_destroy(h);
  std::printf("  %-22s %10.2f %12.1f %12.1f\n", wait ? "read back every call" : "never waiting", loop / calls,
              rss1 - rss0, msSince(t1));
}

void reportMemory(const engine::Engine& e) {
  uint64_t sides = 0, feats = 0, scratch = 0;
  for (const engine::Side& s : e.sides) sides += s.img.raw.size + s.img.raw32.size + s.work.size + s.work32.size;
  for (const smi::Features& f : e.feats) feats += f.feat.size + f.mag.size + f.acf.size + f.stack.size + f.stack_edge.size;
  for (const auto& [key, s] : e.gls.scratch)
    scratch += s.a.size + s.b.size + s.fmap.size + s.sr.size + s.scores.size;
  const gls::Gls& c = e.gls;
  const prep::Prep& p = e.prep;
  uint64_t blur = 0;
  for (const auto& [key, b] : p.blur_tmp) blur += b.size;
  const uint64_t rings = gpu::gpu::Gpu::kUniformRing + gpu::gpu::Gpu::kStorageRing;
  std::printf("  image buffers of both sides   %9.1f\n", mib(sides));
  std::printf("  score features of both sides  %9.1f\n", mib(feats));
  std::printf("  GLS core                      %9.1f  (descriptors %.1f, scratch sets %.1f)\n", mib(c.heldBytes()),
              mib(c.des.size + c.des_b.size + c.desq.size + c.desq_b.size), mib(scratch));
  std::printf("  image preparation             %9.1f  (blur %.1f, band-pass %.1f, CLAHE %.1f)\n", mib(p.heldBytes()),
              mib(blur), mib(p.dog[0].size + p.dog[1].size + p.dog[2].size + p.dog[3].size),
              mib(p.clahe_out.size + p.clahe_hist.size + p.clahe_cdf.size));
  std::printf("  staging rings                 %9.1f\n", mib(rings));
  std::printf("  total                         %9.1f\n", mib(e.imageBytes() + rings));
}

}  // namespace

int main() {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  if (h == nullptr) {
    std::printf("no engine\n");
    return 1;
  }
  engine::Engine& e = *reinterpret_cast<engine::Engine*>(h);
  char adapter[256];
  const size_t an = tvk_adapter(h, adapter, sizeof adapter);
  std::printf("adapter: %.*s\ntexels: %s\n\n", int(an), adapter, e.gls.half ? "16-bit" : "32-bit");

  std::printf("set + work_image round trip (ms)\n");
  std::printf("%-6s %12s %12s %12s %12s %12s\n", "size", "no filters", "defaults", "8-bit", "band-pass", "inversion");
  for (uint32_t n : {512u, 2048u}) {
    const std::vector<float> img = image(n);
    std::vector<float> eight = img;
    for (float& v : eight) v = std::round(255.0f * v);
    const int iters = n <= 512 ? 20 : 4;
    e.set = settings::Settings{};
    const double plain = roundTrip(h, img, n, false, iters);
    const double defaults = roundTrip(h, img, n, true, iters);
    const double mapped = roundTrip(h, eight, n, true, iters);
    e.set.band = true;
    const double band = roundTrip(h, img, n, true, iters);
    e.set.band = false;
    e.set.invert = true;
    const double inv = roundTrip(h, img, n, true, iters);
    e.set.invert = false;
    std::printf("%-6u %12.2f %12.2f %12.2f %12.2f %12.2f\n", n, plain, defaults, mapped, band, inv);
  }

  // GPU memory: two 2048 x 2048 images with the default preparation on a
  // fresh engine, then after a band-pass preparation of one of them.
  const std::vector<float> big = image(2048);
  tvk_engine* h2 = tvk_create(TVK_LIB_DIR);
  if (h2 != nullptr) {
    engine::Engine& m = *reinterpret_cast<engine::Engine*>(h2);
    tvk_set_image_gray(h2, 0, big.data(), 2048, 2048, 1);
    tvk_set_image_gray(h2, 1, big.data(), 2048, 2048, 1);
    std::printf("\nGPU memory with two 2048x2048 images (MiB)\n");
    reportMemory(m);
    m.set.band = true;
    tvk_set_image_gray(h2, 1, big.data(), 2048, 2048, 1);
    std::printf("after a band-pass preparation of one side\n");
    reportMemory(m);
    tvk_destroy(h2);
  }

  // Blur throughput: 20 blurs of a 2048 x 2048 texel image, one wait (a
  // wait blocks only for read-backs, so a few bytes of the result are read).
  std::printf("\nGaussian blur (sigma 1, both passes), 2048x2048\n");
  for (bool half : {true, false}) {
    e.set.half = half;
    if (!e.refreshImages().ok() || e.prep.half != half) continue;
    gpu::gpu::Buf a = e.prep.storageTexels(2048 * 2048), b = e.prep.storageTexels(2048 * 2048);
    e.prep.writeGray(a, big.data(), big.size());
    float probe[4];
    (void)e.prep.gauss(a, b, 2048, 2048);
    e.g.read(b.id, 0, probe, sizeof probe);
    (void)e.g.wait();
    const int iters = 20;
    const auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) (void)e.prep.gauss(i % 2 ? b : a, i % 2 ? a : b, 2048, 2048);
    e.g.read(a.id, 0, probe, sizeof probe);
    const bool ok = e.g.wait().ok();
    const double ms = msSince(t0);
    std::printf("  %s texels: %8.1f Mpixel/s (%.2f ms per blur)%s\n", half ? "16-bit" : "32-bit",
                iters * 2048.0 * 2048.0 / (ms * 1e3), ms / iters, ok ? "" : " (wait failed)");
    e.g.release(a);
    e.g.release(b);
  }
  tvk_destroy(h);

  // Setters never wait; the engine bounds the work they leave in flight.
  std::printf("\n%d x tvk_set_image_gray at 256x256, default filters\n", 200);
  std::printf("  %-22s %10s %12s %12s\n", "", "ms / call", "RSS + MiB", "destroy ms");
  const std::vector<float> small = image(256);
  setterLoop(small, 200, false);
  setterLoop(small, 200, true);
  return 0;
}
