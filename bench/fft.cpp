// GPU FFT against its peers: 2-D complex single-precision transforms, forward
// plus inverse, of batches of square planes. The peers are VkFFT (the fastest
// GPU FFT library, run on the same Vulkan device as ours, without WebGPU in
// its path) and FFTW (threaded, on the CPU), all in one run.
//
// Per size and batch it reports the steady milliseconds per forward+inverse
// pair of the whole batch and the ratios, and the cold first call of both GPU
// FFTs: plan build with every pipeline compiled, buffers and the first pair,
// measured in a child process with the driver's shader cache off
// (MESA_SHADER_CACHE_DISABLE), so neither side reuses compiled kernels. Last
// comes the per-kernel GPU profile of one size.
//
//   bench_fft                 the whole table
//   bench_fft N BATCH         one row
//   bench_fft --cold gpu|vkfft N BATCH   (internal) one cold first call, in ms
#include <fftw3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tarvik.h"

#ifdef TVK_BENCH_VKFFT
#include "peers/vkfft_peer.h"
#endif

namespace {

using bench::Clock;
using bench::lastError;
using bench::msSince;

// CPU time of the whole process (every driver thread included) in ms: on a
// CPU device shared with other work it measures the work itself, where the
// wall time also counts the waits for a core.
double cpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Per-pair times of a steady run: wall and CPU milliseconds.
struct Pair {
  double wall = -1;
  double cpu = -1;
};

// Iterations that fill about `budget_ms`, from the time of one.
uint32_t itersFor(double one_ms, double budget_ms) {
  if (one_ms <= 0) return 50;
  return static_cast<uint32_t>(std::clamp(budget_ms / one_ms, 3.0, 200.0));
}

// ---- FFTW ------------------------------------------------------------------------

double fftwPair(int n, int batch, int threads) {
  const size_t count = size_t(n) * n * batch;
  fftwf_complex* data = fftwf_alloc_complex(count);
  const int dims[2] = {n, n};
  fftwf_plan_with_nthreads(threads);
  fftwf_plan fwd = fftwf_plan_many_dft(2, dims, batch, data, nullptr, 1, n * n, data, nullptr, 1, n * n,
                                       FFTW_FORWARD, FFTW_MEASURE);
  fftwf_plan inv = fftwf_plan_many_dft(2, dims, batch, data, nullptr, 1, n * n, data, nullptr, 1, n * n,
                                       FFTW_BACKWARD, FFTW_MEASURE);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1, 1);
  for (size_t i = 0; i < count; ++i) {
    data[i][0] = d(rng);
    data[i][1] = d(rng);
  }
  auto t1 = Clock::now();
  fftwf_execute(fwd);
  fftwf_execute(inv);
  const uint32_t iters = itersFor(msSince(t1), 1500);
  t1 = Clock::now();
  for (uint32_t i = 0; i < iters; ++i) {
    fftwf_execute(fwd);
    fftwf_execute(inv);
  }
  const double ms = msSince(t1) / iters;
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(data);
  return ms;
}

// ---- Ours ------------------------------------------------------------------------

// Steady times per pair on an engine whose pipelines are built already.
Pair gpuPair(tvk_engine* e, uint32_t n, uint32_t b) {
  double out = 0;
  if (tvk_bench_fft2(e, n, b, 1, 0, &out) != 0) return {};
  const uint32_t iters = itersFor(out, 1500);
  const double c0 = cpuMs();
  if (tvk_bench_fft2(e, n, b, iters, 0, &out) != 0) return {};
  return {out / iters, (cpuMs() - c0) / iters};
}

// The first call of a fresh engine: plan build with its pipelines, buffers
// and the first pair.
double gpuFirst(uint32_t n, uint32_t b) {
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) return -1;
  double out = 0;
  const auto t0 = Clock::now();
  const int32_t rc = tvk_bench_fft2(e, n, b, 0, 0, &out);
  const double ms = msSince(t0);
  if (rc != 0) std::fprintf(stderr, "gpu %u x %u: %s\n", n, b, lastError(e).c_str());
  tvk_destroy(e);
  return rc == 0 ? ms : -1;
}

// ---- VkFFT -----------------------------------------------------------------------

#ifdef TVK_BENCH_VKFFT
// Steady times per pair.
Pair vkPair(VkPeer* peer, uint32_t n, uint32_t b) {
  if (vkpeer_plan(peer, n, b) != 0) return {};
  vkpeer_run(peer, 1);
  const uint32_t iters = itersFor(vkpeer_run(peer, 1), 1500);
  const double c0 = cpuMs();
  const double ms = vkpeer_run(peer, iters) / iters;
  const Pair p{ms, (cpuMs() - c0) / iters};
  vkpeer_drop_plan(peer);
  return p;
}

// Plan build and first pair, in ms.
double vkFirst(VkPeer* peer, uint32_t n, uint32_t b) {
  const auto t0 = Clock::now();
  if (vkpeer_plan(peer, n, b) != 0) return -1;
  vkpeer_run(peer, 1);
  return msSince(t0);
}
#endif

// ---- Cold first calls in a child process -------------------------------------------

// Runs this program as "--cold <who> n b" with the driver's shader cache off
// and reads the milliseconds it prints; -1 when it fails.
double coldFirst(const char* self, const char* who, uint32_t n, uint32_t b) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string ns = std::to_string(n), bs = std::to_string(b);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    execl(self, self, "--cold", who, ns.c_str(), bs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return std::atof(out.c_str());
}

int coldChild(const std::string& who, uint32_t n, uint32_t b) {
  double ms = -1;
  if (who == "gpu") {
    ms = gpuFirst(n, b);
  }
#ifdef TVK_BENCH_VKFFT
  else if (who == "vkfft") {
    VkPeer* peer = vkpeer_create(uint64_t{n} * n * b * 8);
    if (peer != nullptr) ms = vkFirst(peer, n, b);
    vkpeer_destroy(peer);
  }
#endif
  if (ms < 0) return 1;
  std::printf("%.3f\n", ms);
  return 0;
}

std::string cell(double v, const char* fmt) {
  if (v < 0) return "-";
  char b[32];
  std::snprintf(b, sizeof(b), fmt, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--cold") == 0)
    return coldChild(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), static_cast<uint32_t>(std::atoi(argv[4])));

  struct Row {
    uint32_t n, b;
  };
  std::vector<Row> rows;
  if (argc == 3) {
    rows.push_back({static_cast<uint32_t>(std::atoi(argv[1])), static_cast<uint32_t>(std::atoi(argv[2]))});
  } else {
    for (uint32_t n : {256u, 512u, 1000u, 1024u, 1170u, 2048u})
      for (uint32_t b : {1u, 4u}) rows.push_back({n, b});
  }

  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  fftwf_init_threads();
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) {
    char buf[512];
    std::fprintf(stderr, "tvk_create failed: %.*s\n", static_cast<int>(tvk_create_error(buf, sizeof(buf))), buf);
    return 1;
  }
  char adapter[256];
  const size_t an = tvk_adapter(e, adapter, sizeof(adapter));

#ifdef TVK_BENCH_VKFFT
  uint64_t max_bytes = 0;
  for (const Row& r : rows) max_bytes = std::max(max_bytes, uint64_t{r.n} * r.n * r.b * 8);
  VkPeer* peer = vkpeer_create(max_bytes);
  const bool have_vk = peer != nullptr;
  const int vk_version = vkpeer_version();
#else
  const bool have_vk = false;
  const int vk_version = 0;
#endif

  std::printf("GPU FFT vs VkFFT %d (same Vulkan device, no WebGPU) and FFTW (fftwf, %d threads, FFTW_MEASURE)\n",
              vk_version, threads);
  std::printf("adapter: %.*s\n", static_cast<int>(an), adapter);
  std::printf("ms per forward+inverse pair of the whole batch; first = cold first call (plan build with every\n"
              "pipeline compiled, buffers, first pair) in a fresh process with the driver's shader cache off\n\n");
  std::printf("wall ms and, beside them, CPU ms of the whole process per pair (the work itself on a CPU\n"
              "device shared with other jobs)\n\n");
  std::printf("%6s %5s | %9s %9s %8s | %9s %9s %9s %8s | %8s %8s %8s\n", "n", "batch", "gpu first", "vk first",
              "first/vk", "gpu ms", "vk ms", "fftw ms", "gpu/vk", "gpu cpu", "vk cpu", "cpu/vk");

  for (const Row& r : rows) {
    const double gpu_first = coldFirst(argv[0], "gpu", r.n, r.b);
    const double vk_first = have_vk ? coldFirst(argv[0], "vkfft", r.n, r.b) : -1;
    const Pair gpu = gpuPair(e, r.n, r.b);
    if (gpu.wall < 0) std::fprintf(stderr, "gpu %u x %u: %s\n", r.n, r.b, lastError(e).c_str());
#ifdef TVK_BENCH_VKFFT
    const Pair vk = have_vk ? vkPair(peer, r.n, r.b) : Pair{};
#else
    const Pair vk;
#endif
    const double fftw_ms = fftwPair(static_cast<int>(r.n), static_cast<int>(r.b), threads);
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1; };
    std::printf("%6u %5u | %9s %9s %8s | %9s %9s %9s %8s | %8s %8s %8s\n", r.n, r.b, cell(gpu_first, "%.0f").c_str(),
                cell(vk_first, "%.0f").c_str(), cell(ratio(gpu_first, vk_first), "%.2f").c_str(),
                cell(gpu.wall, "%.3f").c_str(), cell(vk.wall, "%.3f").c_str(), cell(fftw_ms, "%.3f").c_str(),
                cell(ratio(gpu.wall, vk.wall), "%.2f").c_str(), cell(gpu.cpu, "%.1f").c_str(),
                cell(vk.cpu, "%.1f").c_str(), cell(ratio(gpu.cpu, vk.cpu), "%.2f").c_str());
    std::fflush(stdout);
  }

  // Per-kernel GPU time of one size.
  const uint32_t pn = 1024, pb = 1, pi = 10;
  double out = 0;
  if (tvk_bench_fft2(e, pn, pb, 0, 0, &out) == 0) {
    char rep[8192];
    tvk_profile_report(e, rep, sizeof(rep));  // drop what came before
    if (tvk_profile(e, 1) == 1 && tvk_bench_fft2(e, pn, pb, pi, 0, &out) == 0) {
      const size_t rn = tvk_profile_report(e, rep, sizeof(rep));
      std::printf("\nprofile: %u x %u, batch %u, %u timed pairs + 1 warm-up (each dispatch its own pass)\n%.*s", pn,
                  pn, pb, pi, static_cast<int>(rn), rep);
    }
  }
  tvk_destroy(e);
#ifdef TVK_BENCH_VKFFT
  vkpeer_destroy(peer);
#endif
  fftwf_cleanup_threads();
  return 0;
}
