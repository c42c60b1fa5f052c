// How soon tvk_cancel is answered: tvk_climb (the default group, and the
// affine group with the spline lattice on) and tvk_search (sweep and cloud)
// at 256^2 and 512^2 (sizes may be given as arguments) on a synthetic pair
// whose moving image is the fixed one turned by 6 degrees, scaled by 0.97
// and shifted. Each call first runs to its end (twice; the second run is
// the reference), then again while another thread calls tvk_cancel at
// 10 %, 30 %, 50 %, 70 % and 90 % of the reference's time. Per row it
// prints the reference time, then the cancelled calls' latency, from the
// cancel to the call's return, as median and maximum; the climb also shows
// its time per batch of eight iterations, the unit that a cancel waits for.
// A cancel that lands after the call has returned is not counted; one that
// the call never saw (raised before the climb lowers the flag) counts with
// the call's whole remaining time, as a host would see it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support/images.h"
#include "tarvik.h"

namespace {

using bench::Clock;
using bench::lastError;
using bench::msSince;
using testsupport::Image;

struct Run {
  double ms = 0;           // the call's wall time
  double latency = -1;     // cancel to return; -1 when the cancel came after the return
  uint32_t iterations = 0; // the climb's iterations
  bool ok = false;
};

// One call, with tvk_cancel from another thread after `cancel_ms` (none when
// negative).
template <class Call>
Run timed(tvk_engine* e, Call call, double cancel_ms) {
  Run r;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point cancelled{};
  std::thread canceller;
  if (cancel_ms >= 0)
    canceller = std::thread([&] {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(cancel_ms * 1000)));
      cancelled = Clock::now();
      tvk_cancel(e);
    });
  r.ok = call(r);
  const Clock::time_point t1 = Clock::now();
  if (canceller.joinable()) canceller.join();
  r.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  if (cancel_ms >= 0 && cancelled < t1) r.latency = std::chrono::duration<double, std::milli>(t1 - cancelled).count();
  return r;
}

void drainEvents(tvk_engine* e) {
  std::vector<char> buf(1 << 16);
  while (tvk_events(e, buf.data(), buf.size()) > 0) {
  }
}

bool configure(tvk_engine* e, const std::string& json) {
  if (tvk_configure(e, json.c_str(), json.size()) == 0) return true;
  std::fprintf(stderr, "settings %s: %s\n", json.c_str(), lastError(e).c_str());
  return false;
}

struct Row {
  const char* name;
  const char* settings;  // every setting that differs between the rows
  bool climb;            // tvk_climb, else tvk_search
};

void measure(tvk_engine* e, uint32_t n, const Row& row, const double start[9]) {
  if (!configure(e, row.settings)) return;
  auto call = [&](Run& r) {
    tvk_set_pose(e, start);
    bool ok;
    if (row.climb) {
      tvk_climb_result out{};
      ok = tvk_climb(e, &out) == 0;
      r.iterations = out.iterations;
    } else {
      tvk_search_result out{};
      ok = tvk_search(e, &out) == 0;
    }
    if (!ok) std::fprintf(stderr, "%s: %s\n", row.name, lastError(e).c_str());
    drainEvents(e);
    return ok;
  };
  timed(e, call, -1);  // builds the pipelines and plans
  const Run ref = timed(e, call, -1);
  if (!ref.ok) return;
  std::vector<double> lat;
  for (const double f : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    const Run r = timed(e, call, f * ref.ms);
    if (r.ok && r.latency >= 0) lat.push_back(r.latency);
  }
  std::printf("%6u %-22s %10.1f", n, row.name, ref.ms);
  if (row.climb) {
    const uint32_t batches = std::max(1u, (ref.iterations + 7) / 8);
    std::printf(" %8u %10.1f", ref.iterations, ref.ms / batches);
  } else {
    std::printf(" %8s %10s", "-", "-");
  }
  if (lat.empty()) {
    std::printf(" %10s %10s %6s\n", "-", "-", "0");
  } else {
    std::sort(lat.begin(), lat.end());
    std::printf(" %10.1f %10.1f %6zu\n", lat[lat.size() / 2], lat.back(), lat.size());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {256, 512};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(uint32_t(std::atoi(argv[i])));
  }
  tvk_engine* e = bench::createEngine();
  if (e == nullptr) return 1;
  const Row rows[] = {
      {"climb", R"({"group":"homography","ffd":false})", true},
      {"climb affine + spline", R"({"group":"affine","ffd":true})", true},
      {"search sweep", R"({"group":"homography","ffd":false,"search_mode":"sweep"})", false},
      {"search cloud", R"({"group":"homography","ffd":false,"search_mode":"cloud"})", false},
  };
  std::printf("cancel latency (ms), from tvk_cancel to the call's return; cancels at 10-90 %% of the reference\n");
  std::printf("%6s %-22s %10s %8s %10s %10s %10s %6s\n", "size", "call", "full ms", "iters", "ms/batch",
              "median", "max", "runs");
  for (const uint32_t n : sizes) {
    const Image fixed = testsupport::texture(n, n, 3);
    double truth[9], start[9], off[9];
    const double c = n / 2.0;
    testsupport::similarity(6, 0.97, 3.0, -2.0, c, c, truth);
    const Image moving = testsupport::warpToMoving(fixed, truth, n * 7 / 8, n * 7 / 8);
    testsupport::similarity(3, 1.02, 4, -2, c, c, off);
    testsupport::mul3(off, truth, start);
    if (tvk_set_image(e, 0, moving.px.data(), moving.w, moving.h) != 0 ||
        tvk_set_image(e, 1, fixed.px.data(), fixed.w, fixed.h) != 0) {
      std::fprintf(stderr, "images: %s\n", lastError(e).c_str());
      tvk_destroy(e);
      return 1;
    }
    for (const Row& row : rows) measure(e, n, row, start);
  }
  tvk_destroy(e);
  return 0;
}
