// FFT tuning and the plans an engine keeps: a plan built before
// tvk_fft_tune is not used after it, by any module that takes FFT plans
// from the engine (the score maps, the overlay's NCC map, POS-GIFT).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/host.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

std::string report(tvk_engine* e) {
  std::vector<char> buf(1 << 16);
  return std::string(buf.data(), tvk_profile_report(e, buf.data(), buf.size()));
}

// The lines per workgroup of every batch FFT kernel in a profile report,
// whose names read "bfft2/<L>/<M>/<lpw>/<wg>/<b|g>".
std::vector<uint32_t> batchLinesPerGroup(const std::string& rep) {
  std::vector<uint32_t> lpw;
  for (size_t at = rep.find("  bfft2/"); at != std::string::npos; at = rep.find("  bfft2/", at + 1)) {
    const std::string name = rep.substr(at + 2, rep.find('\n', at) - at - 2);
    std::vector<std::string> fields;
    for (size_t b = 0, e; b <= name.size(); b = e + 1) {
      e = std::min(name.find('/', b), name.size());
      fields.push_back(name.substr(b, e - b));
    }
    if (fields.size() == 6) lpw.push_back(uint32_t(std::stoul(fields[3])));
  }
  return lpw;
}

// Puts the tuning back to its initial values, also when a test fails.
struct TuneReset {
  ~TuneReset() {
    tvk_fft_tune(0, 0);
    tvk_fft_tune_wg(0, 0, 1);
  }
};

// The values of one operation that runs FFTs, to compare between engines.
std::vector<float> shiftMap(tvk_engine* e) {
  tvk_shift_result r{};
  std::vector<float> map(1 << 20);
  EXPECT_EQ(tvk_shift_map_set(e, kIdentity, &r, map.data(), map.size()), 0) << takeError(e);
  map.resize(size_t{r.n} * r.n_y);
  return map;
}

// The pair every case runs on.
const Image& pairSide(uint32_t side) {
  static const Image moving = shapes(144, 144, 4), fixed = shapes(144, 144, 5);
  return side == 0 ? moving : fixed;
}

std::vector<float> keypoints(tvk_engine* e) {
  // Both images set anew, so that both are detected again: a detection
  // keeps the sides whose images stayed.
  setPair(e, pairSide(0), pairSide(1));
  tvk_detect_result d{};
  EXPECT_EQ(tvk_detect(e, &d), 0) << takeError(e);
  std::vector<float> all;
  for (uint32_t side = 0; side < 2; ++side) {
    std::vector<float> kps(4 * size_t{side == 0 ? d.n1 : d.n2});
    EXPECT_GE(tvk_keypoints(e, side, kps.data(), kps.size() / 4), 0) << takeError(e);
    all.insert(all.end(), kps.begin(), kps.end());
  }
  return all;
}

// The tuning changes how the batch kernels group their lines, not what they
// compute: the values after the tune are those from before it, and only
// the kernels' names tell the plans apart.
TEST(FftTune, PlansBuiltBeforeATuneAreNotUsedAfterIt) {
  struct Case {
    const char* name;
    const char* settings;
    std::vector<float> (*run)(tvk_engine*);
    std::vector<float> values;  // of the run before the tune
    std::string report;         // the profile of that run
  };
  Case cases[] = {
      {"score map", R"({"metric":"smi"})", shiftMap},
      {"NCC map", R"({"metric":"ncc"})", shiftMap},
      {"POS-GIFT", R"({"detector":"pos_gift","pg_max_points":100,"pg_n_octaves":1,"pg_search":false})", keypoints},
  };
  TuneReset reset;
  Handle e;
  setPair(e, pairSide(0), pairSide(1));
  const bool profiling = tvk_profile(e, 1) == 1;
  for (Case& c : cases) {
    configure(e, c.settings);
    c.values = c.run(e);
    c.report = report(e);
  }
  // One line per workgroup: every batch kernel built from now on says so in
  // its name.
  tvk_fft_tune(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(e, c.settings);
    EXPECT_EQ(c.run(e), c.values);
    if (!profiling) continue;
    const std::string after = report(e);
    const std::vector<uint32_t> lpw_before = batchLinesPerGroup(c.report), lpw_after = batchLinesPerGroup(after);
    ASSERT_FALSE(lpw_before.empty()) << c.report;
    EXPECT_GT(*std::max_element(lpw_before.begin(), lpw_before.end()), 1u) << c.report;
    ASSERT_FALSE(lpw_after.empty()) << after;
    EXPECT_EQ(*std::max_element(lpw_after.begin(), lpw_after.end()), 1u) << after;
  }
}

}  // namespace
