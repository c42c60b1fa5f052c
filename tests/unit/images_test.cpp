// The GLS module's texts, pipeline keys and filter parameters on the host;
// on a real device, through the engine: the waits of a preparation, lazy
// re-preparation, the side swap without GPU work, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "gls.h"
#include "gpu/native.h"
#include "support/device.h"
#include "match/fsc.h"
#include "match/nn.h"
#include "moments.h"
#include "overlay.h"
#include "prep.h"
#include "shaders.h"
#include "support/capture.h"
#include "support/images.h"
#include "unit/moment_samples.h"

namespace {

using engine::Engine;

// ---- Host-side helpers of the GLS core ---------------------------------------------

// The value of "const NAME: u32 = <v>u;" in a module text, or -1.
long constantIn(const std::string& text, const std::string& name) {
  // The marker ends in the name's colon, so asking for "N_R" never matches "N_RX"; only the first
  // occurrence is read.
  const std::string marker = "const " + name + ": u32 = ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  // std::stol reads the leading digits and stops at the trailing 'u', so "= 12u;" gives 12.
  return std::stol(text.substr(at + marker.size()));
}

// In every row N_TAN is twice n_angle, DES_DIM is N_TAN × n_angle × n_r and NN_VEC a quarter of
// DES_DIM, e.g. 12 × 6 × 3 = 216 and 216 / 4 = 54. The last row, with no angles, checks that empty
// descriptors still leave the matcher's chunk counts at 1.
TEST(GlsText, StructureConstantsFollowTheStructure) {
  struct Case {
    gls::Structure s;
    long n_tan, des_dim, nn_vec, nq_kc, nn_kc;
  } cases[] = {
      {{4, 6, 3}, 12, 216, 54, 9, 3},
      {{4, 4, 3}, 8, 96, 24, 8, 3},
      {{4, 5, 2}, 10, 100, 25, 5, 1},
      {{2, 0, 3}, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    // A fresh core for each row, so no text from an earlier structure carries over.
    gls::Gls core;
    core.structure = c.s;
    // The texts only exist after buildCode, so its success is asserted before any constant is
    // read.
    ASSERT_TRUE(core.buildCode().ok());
    const std::string& text = core.k.text();
    EXPECT_EQ(constantIn(text, "N_SIGMA"), c.s.n_sigma);
    EXPECT_EQ(constantIn(text, "N_ANGLE"), c.s.n_angle);
    EXPECT_EQ(constantIn(text, "N_R"), c.s.n_r);
    EXPECT_EQ(constantIn(text, "N_TAN"), c.n_tan);
    EXPECT_EQ(constantIn(text, "DES_DIM"), c.des_dim);
    EXPECT_EQ(constantIn(text, "NN_VEC"), c.nn_vec);
    // The matcher is built for the same descriptors.
    const std::string& matcher = core.nn.k.text();
    EXPECT_EQ(constantIn(matcher, "DES_DIM"), c.des_dim);
    EXPECT_EQ(constantIn(matcher, "NN_VEC"), c.nn_vec);
    EXPECT_EQ(constantIn(matcher, "NQ_KC"), c.nq_kc);
    EXPECT_EQ(constantIn(matcher, "NN_KC"), c.nn_kc);
    // The host-side width has to agree with the width written into the kernel text.
    EXPECT_EQ(core.des_dim, c.des_dim);
  }
}

// Only the digits between "= " and "u;" are replaced: the leading zero of 0216 goes, and the
// trailing comment and the lines around it stay.
TEST(GlsText, SubstitutionKeepsTheRestOfTheLine) {
  auto r = gls::Gls::sub("x\nconst DES_DIM: u32 = 0216u;  // note\ny", "DES_DIM", 96);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "x\nconst DES_DIM: u32 = 96u;  // note\ny");
  EXPECT_EQ(gls::Gls::sub("const N_R: u32 = 3;", "N_R", 2).error(), Error::ShaderConstant);  // no "u;"
  // The name must match whole, so a longer constant that starts with it is not a hit and the call
  // fails.
  EXPECT_EQ(gls::Gls::sub("const N_RX: u32 = 3u;", "N_R", 2).error(), Error::ShaderConstant);
}

// A key is the precision ("gls32" or "gls16" from half), the structure joined by dots, then the
// entry point. Passing true forces the 32-bit form even when half is set.
TEST(GlsText, PipelineKeysAreWholeAndDistinct) {
  gls::Gls core;
  EXPECT_EQ(core.pipeKey("gauss_h", false), "gls32/4.6.3/gauss_h");
  core.half = true;
  EXPECT_EQ(core.pipeKey("gauss_h", false), "gls16/4.6.3/gauss_h");
  EXPECT_EQ(core.pipeKey("gauss_h", true), "gls32/4.6.3/gauss_h");
  // Long structures and entry points are never cut, so keys stay distinct.
  const std::string entry(100, 'e');
  // Values near the top of uint32 are printed in full: two structures that differ only in the last
  // digit still give two keys.
  core.structure = {4000000000u, 4000000000u, 4000000001u};
  const std::string a = core.pipeKey(entry, false);
  core.structure = {4000000000u, 4000000000u, 4000000002u};
  const std::string b = core.pipeKey(entry, false);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, "gls16/4000000000.4000000000.4000000001/" + entry);
}

// The names of the fields of WGSL structure `name` in `text`, in order.
std::vector<std::string> wgslFields(std::string_view text, std::string_view name) {
  std::vector<std::string> names;
  // The body runs from the struct header to the first '}' after it. A field may not hold a brace.
  const size_t from = text.find("struct " + std::string(name) + " {");
  if (from == std::string_view::npos) return names;
  const std::string_view body = text.substr(from, text.find('}', from) - from);
  // The scan starts at the first newline, so the header line itself is never read as a field.
  for (size_t at = body.find('\n'); at != std::string_view::npos; at = body.find('\n', at + 1)) {
    const size_t start = body.find_first_not_of(' ', at + 1);
    const size_t colon = body.find(':', start);
    // Lines with no colon before their own end (a blank line or the closing brace) are skipped. On
    // the last line, where no newline follows, find gives npos and any colon counts.
    if (start == std::string_view::npos || colon == std::string_view::npos || colon > body.find('\n', start)) continue;
    names.emplace_back(body.substr(start, colon - start));
  }
  return names;
}

// The host blocks of the kernel modules follow their WGSL structures field
// by field: every field is one 4-byte word at its index.
TEST(KernelBlocks, HostBlocksMatchTheKernelTexts) {
  using Fields = std::vector<std::pair<std::string, size_t>>;
  // Each row names a kernel module, a structure in its text, the size of the host block, and the
  // host's field names with their byte offsets.
  struct Case {
    const char* module;
    const char* name;
    size_t bytes;
    Fields host;
  } cases[] = {
      {"prep", "U", sizeof(prep::U),
       {{"w", offsetof(prep::U, w)},
        {"h", offsetof(prep::U, h)},
        {"src_w", offsetof(prep::U, src_w)},
        {"src_h", offsetof(prep::U, src_h)},
        {"n", offsetof(prep::U, n)},
        {"off_src", offsetof(prep::U, off_src)},
        {"off_dst", offsetof(prep::U, off_dst)},
        {"bins", offsetof(prep::U, bins)},
        {"tile_h", offsetof(prep::U, tile_h)},
        {"tile_w", offsetof(prep::U, tile_w)},
        {"tiles_y", offsetof(prep::U, tiles_y)},
        {"tiles_x", offsetof(prep::U, tiles_x)},
        {"pad_top", offsetof(prep::U, pad_top)},
        {"pad_left", offsetof(prep::U, pad_left)},
        {"clip", offsetof(prep::U, clip)},
        {"pad", offsetof(prep::U, pad)}}},
      {"nn", "NnU", sizeof(match::NnU),
       {{"n_query", offsetof(match::NnU, n_query)},
        {"n_db", offsetof(match::NnU, n_db)},
        {"q_offset", offsetof(match::NnU, q_offset)},
        {"db_offset", offsetof(match::NnU, db_offset)},
        {"chunk", offsetof(match::NnU, chunk)},
        {"sub", offsetof(match::NnU, sub)},
        {"ratio", offsetof(match::NnU, ratio)},
        {"max_ssd", offsetof(match::NnU, max_ssd)}}},
      {"fsc", "FscU", sizeof(match::FscU),
       {{"n_query", offsetof(match::FscU, n_query)},
        {"n_db", offsetof(match::FscU, n_db)},
        {"q_offset", offsetof(match::FscU, q_offset)},
        {"db_offset", offsetof(match::FscU, db_offset)},
        {"n_trials", offsetof(match::FscU, n_trials)},
        {"seed", offsetof(match::FscU, seed)},
        {"inlier2", offsetof(match::FscU, inlier2)},
        {"flags", offsetof(match::FscU, flags)},
        {"scale_lo", offsetof(match::FscU, scale_lo)},
        {"scale_hi", offsetof(match::FscU, scale_hi)},
        {"src_w", offsetof(match::FscU, src_w)},
        {"src_h", offsetof(match::FscU, src_h)}}},
      {"warp", "WarpU", sizeof(overlay::WarpU),
       {{"w", offsetof(overlay::WarpU, w)},
        {"h", offsetof(overlay::WarpU, h)},
        {"src_w", offsetof(overlay::WarpU, src_w)},
        {"src_h", offsetof(overlay::WarpU, src_h)},
        {"off_x", offsetof(overlay::WarpU, off_x)},
        {"off_y", offsetof(overlay::WarpU, off_y)},
        {"pad0", offsetof(overlay::WarpU, pad0)},
        {"pad1", offsetof(overlay::WarpU, pad1)}}},
  };
  // Three checks per module: the same number of fields, a host block of 4 bytes per field, and
  // each name at offset 4 × its index. A reordered or widened field fails here.
  for (const Case& c : cases) {
    const std::vector<std::string> names = wgslFields(shaders::find(c.module), c.name);
    ASSERT_EQ(names.size(), c.host.size()) << c.module;
    EXPECT_EQ(c.bytes, 4 * names.size()) << c.module;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(names[i], c.host[i].first) << c.module << " " << i;
      EXPECT_EQ(c.host[i].second, 4 * i) << c.module << " " << names[i];
    }
  }
}

// The rows pin the edges. A fine scale of 0, below 0 or NaN gives the counts of 1, and a coarse
// scale of 0 or below gives those of 6. When coarse is below fine (4, 3), hi still ends up above
// lo (16, 17). Fine scales of 1.22 and 1.23 straddle the step from lo 1 to lo 2.
TEST(GlsText, BandPassCounts) {
  struct Case {
    double fine, coarse;
    uint32_t lo, hi;
  } cases[] = {
      {1, 6, 1, 36},   {0, 6, 1, 36},   {-2, 6, 1, 36}, {5, 6, 16, 36}, {1, 0, 1, 36},
      {1, -1, 1, 36},  {1, 1, 1, 2},    {1.5, 2, 2, 4}, {1, 9, 1, 64},  {NAN, NAN, 1, 36},
      {1.22, 2, 1, 4}, {1.23, 2, 2, 4}, {4, 3, 16, 17},
  };
  for (const Case& c : cases) {
    const prep::BandPasses bp = prep::bandPasses(c.fine, c.coarse);
    EXPECT_EQ(bp.lo, c.lo) << c.fine << " " << c.coarse;
    EXPECT_EQ(bp.hi, c.hi) << c.fine << " " << c.coarse;
  }
}

// In every row the padded sides are whole tiles: h + h_pad = g × th and w + w_pad = g × tw. For
// example, 10×9 at grid 4 gives 9 + 3 = 4 × 3 and 10 + 2 = 4 × 3. Grids of 0, 1 and 2 give the
// same layout, a grid of 9 on 64×64 comes out as 8, and bins are clamped (300 to 256, 5 to 8).
TEST(GlsText, ClaheLayouts) {
  struct Case {
    uint32_t w, h, bins, grid;
    prep::ClaheLayout l;
  } cases[] = {
      {10, 9, 64, 4, {4, 64, 3, 2, 3, 3}},   {10, 9, 64, 0, {2, 64, 1, 0, 5, 5}},
      {10, 9, 64, 1, {2, 64, 1, 0, 5, 5}},   {10, 9, 64, 2, {2, 64, 1, 0, 5, 5}},
      {64, 64, 8, 9, {8, 8, 0, 0, 8, 8}},    {64, 48, 5, 4, {4, 8, 0, 0, 12, 16}},
      {64, 48, 300, 3, {3, 256, 0, 2, 16, 22}},
  };
  for (const Case& c : cases) {
    const prep::ClaheLayout l = prep::claheLayout(c.w, c.h, c.bins, c.grid);
    EXPECT_EQ(l.g, c.l.g);
    EXPECT_EQ(l.bins, c.l.bins);
    EXPECT_EQ(l.h_pad, c.l.h_pad) << c.w << "x" << c.h << " grid " << c.grid;
    EXPECT_EQ(l.w_pad, c.l.w_pad) << c.w << "x" << c.h << " grid " << c.grid;
    EXPECT_EQ(l.th, c.l.th);
    EXPECT_EQ(l.tw, c.l.tw);
  }
}

// A smooth test image with some structure, values in about [0, 1].
std::vector<float> pattern(uint32_t w, uint32_t h, float phase = 0.0f) {
  std::vector<float> v(w * h);
  // The sine term moves the value by up to 0.35 and the stepped term adds at most 0.08, so values
  // lie in [0.15, 0.93]. The phase shifts the pattern along x so that two images can differ.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      v[y * w + x] = 0.5f + 0.35f * std::sin(0.37f * x + phase) * std::cos(0.23f * y) + 0.1f * ((x * 7 + y * 3) % 5) / 5.0f;
  return v;
}

// ---- Gray values for the filters ----------------------------------------------------------

TEST(GrayRange, FencedSpanLeavesOutAFewExtremeValues) {
  // A fixed seed keeps the noisy case the same on every run.
  testsupport::Rng rng(5);
  std::vector<float> noisy(4000), eight(1024), tiny(64);
  for (float& v : noisy) v = float(100 * rng.normal());
  noisy[7] = 1e6f;
  noisy[99] = -3e5f;
  for (size_t i = 0; i < eight.size(); ++i) eight[i] = float(i % 256);
  // Three hot pixels at the half-float maximum, 65504.
  for (size_t i : {3u, 300u, 600u}) eight[i] = 65504.0f;
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = float(i) / 64;
  tiny[5] = 1e30f;
  const struct {
    const char* what;
    std::vector<float> v;
    float lo, hi;  // NaN: as the sort gives them
  } cases[] = {
      {"normal noise with two far values", noisy, NAN, NAN},
      {"8-bit with hot pixels", eight, 0, 255},
      // Below 101 values the percentiles are the extremes: nothing is left out.
      {"64 values", tiny, 0, 1e30f},
      {"one value", std::vector<float>(50, 255.0f), 255, 255},
  };
  for (const auto& c : cases) {
    // fencedSpan gets a copy, so the reference below reads c.v exactly as it was built.
    std::vector<float> v = c.v;
    const prep::Span s = prep::fencedSpan(v);
    const auto [ref_lo, ref_hi] = testsupport::sortedFencedSpan(c.v);
    EXPECT_EQ(s.lo, ref_lo) << c.what;
    EXPECT_EQ(s.hi, ref_hi) << c.what;
    // Rows marked NaN are checked only against the sorted reference.
    if (!std::isnan(c.lo)) {
      EXPECT_EQ(s.lo, c.lo) << c.what;
      EXPECT_EQ(s.hi, c.hi) << c.what;
    }
  }
}

// The intake's fences are the ones the score features' kernels winsorise at.
TEST(GrayRange, FencesAreTheScoreFeatures) {
  const std::string text(shaders::find("smi"));
  // A constant missing from the text gives -1, which fails both comparisons below.
  const auto value = [&](const std::string& name) {
    const std::string marker = "const " + name + ": f32 = ";
    const size_t at = text.find(marker);
    return at == std::string::npos ? -1.0f : std::stof(text.substr(at + marker.size()));
  };
  // EXPECT_EQ is exact: the kernel text must print the same float as the host constant.
  EXPECT_EQ(value("FENCE_TAIL"), prep::kFenceTail);
  EXPECT_EQ(value("FENCE_REACH"), prep::kFenceReach);
}

// Images that the filters would see saturated are mapped into [0, 1] by
// their fenced span; images already there, or whose only values beyond it
// lie beyond the fences, are taken as they are.
TEST(GrayRange, ImagesInAnotherRangeAreMappedIntoTheUnitRange) {
  const size_t n = 32 * 32;
  std::vector<float> unit01(n), strays(n), eight(n), hot(n), twelve(n), shifted(n), eight01(n), hot01(n),
      twelve01(n), k256(n), tight(n), tight01(n);
  for (size_t i = 0; i < n; ++i) {
    unit01[i] = 0.5f + 0.4f * std::sin(0.3f * float(i));
    const float k = float(i % 256), q = float((i * 13) % 4096), j = float(i % 257);
    eight[i] = k;
    eight01[i] = k / 255.0f;
    twelve[i] = q;
    twelve01[i] = q / 4095.0f;
    // For example, j = 128 gives 1000, which the fenced map sends to 128 / 256 = 0.5.
    shifted[i] = 15.625f * j - 1000.0f;  // 4000 (j / 256) - 1000, exact
    k256[i] = j / 256.0f;
    tight[i] = 1000.0f + float(i % 33) / 64.0f;  // [1000, 1000.5]
    tight01[i] = float(i % 33) / 32.0f;
  }
  strays = unit01;
  hot = eight;
  hot01 = eight01;
  for (size_t i : {10u, 500u, 900u}) {
    // Two strays above the range and one below, so both ends are exercised.
    strays[i] = i == 500 ? -65504.0f : 65504.0f;
    hot[i] = 65504.0f;
    hot01[i] = 65504.0f / 255.0f;
    tight[i] = i == 500 ? -3e38f : 3e38f;  // far beyond: the map stays finite
    // Values far beyond the fences saturate at ±FLT_MAX instead of overflowing to infinity.
    tight01[i] = i == 500 ? -FLT_MAX : FLT_MAX;
  }
  // An empty expected vector marks an image that is taken as it is. The flat image is a single
  // value outside [0, 1].
  const std::vector<float> none, flat(n, 255.0f);
  const struct {
    const char* what;
    const std::vector<float>& in;
    const std::vector<float>& want;  // empty: taken as it is
  } cases[] = {
      {"[0, 1]", unit01, none},
      {"[0, 1] with strays beyond the fences", strays, none},
      {"one value beyond [0, 1]", flat, none},
      {"8-bit holding 0 and 255: divided by 255", eight, eight01},
      {"8-bit with hot pixels", hot, hot01},
      {"12-bit", twelve, twelve01},
      {"scaled and shifted", shifted, k256},
      {"a tight span and far values", tight, tight01},
  };
  for (const auto& c : cases) {
    // The 7.0 sentinel shows that out is left untouched whenever the image is not mapped.
    std::vector<float> out = {7.0f};
    auto mapped = prep::intoUnitRange(c.in, out);
    ASSERT_TRUE(mapped.ok()) << c.what;
    // The returned flag says whether a map was applied.
    EXPECT_EQ(*mapped, !c.want.empty()) << c.what;
    EXPECT_EQ(out, c.want.empty() ? std::vector<float>{7.0f} : c.want) << c.what;
  }
}

// ---- On the device ---------------------------------------------------------------------------

class Images : public testsupport::EngineSuite {
 protected:
  // e_ is shared across the suite's tests, so settings go back to their defaults, except half,
  // which the fixture keeps as it found it. Counts are then cleared so that each test counts only
  // its own work.
  void SetUp() override {
    ASSERT_NE(e_, nullptr);
    const bool half = e_->set.half;
    e_->set = settings::Settings{};
    e_->set.half = half;
    e_->g.countsTake();
  }

  static void setGray(uint32_t side, const std::vector<float>& v, uint32_t w, uint32_t h, bool preprocess) {
    Status st = e_->setImageGray(side, v.data(), v.size(), w, h, preprocess);
    ASSERT_TRUE(st.ok()) << errorName(st.error());
  }

  static std::vector<float> work(uint32_t side) {
    // The buffer is sized from the side's current dimensions, as workImage needs.
    std::vector<float> out(uint64_t{e_->sides[side].w} * e_->sides[side].h);
    Status st = e_->workImage(side, out.data(), out.size());
    EXPECT_TRUE(st.ok()) << errorName(st.error());
    return out;
  }

  // Sides prepared since the last count: every preparation ends with one
  // submit of its own; every wait submits once more.
  static uint32_t preparedSince() {
    const gpu::gpu::Counts c = e_->g.countsTake();
    // Each wait submits once, so what remains after subtracting waits is one submit per prepared
    // side.
    return c.submits - c.waits;
  }
};

// The table shows the host-side waits: band filtering adds 2, inversion adds 1, and with
// preprocessing off there are none, whatever the flags say.
TEST_F(Images, PreparationWaitsOnlyForHostFilters) {
  struct Case {
    bool band, invert, preprocess;
    uint32_t waits;
  } cases[] = {
      {false, false, true, 0}, {false, true, true, 1}, {true, false, true, 2},
      {true, true, true, 3},   {true, true, false, 0},
  };
  const std::vector<float> v = pattern(16, 16);
  for (const Case& c : cases) {
    e_->set.band = c.band;
    e_->set.invert = c.invert;
    e_->g.countsTake();
    setGray(0, v, 16, 16, c.preprocess);
    const gpu::gpu::Counts n = e_->g.countsTake();
    EXPECT_EQ(n.waits, c.waits) << "band " << c.band << " invert " << c.invert << " filters " << c.preprocess;
    EXPECT_EQ(n.submits, c.waits + 1);  // the preparation ends with a submit
  }
}

TEST_F(Images, LazyRePreparationFollowsTheSettings) {
  setGray(0, pattern(16, 16), 16, 16, true);   // filtered
  setGray(1, pattern(16, 16), 16, 16, false);  // no filters
  ASSERT_TRUE(e_->needImages().ok());
  // Discards the preparations above so that each step counts only its own.
  preparedSince();
  struct Step {
    const char* what;
    void (*change)(settings::Settings&);
    uint32_t prepared;
  } steps[] = {
      {"nothing", [](settings::Settings&) {}, 0},
      {"clahe_bins", [](settings::Settings& s) { s.clahe_bins = 32; }, 1},
      {"clahe_bins again", [](settings::Settings& s) { s.clahe_bins = 32; }, 0},
      {"clahe_grid 1", [](settings::Settings& s) { s.clahe_grid = 1; }, 1},
      {"clahe_grid 2 (same tiles)", [](settings::Settings& s) { s.clahe_grid = 2; }, 1},
      {"clahe off", [](settings::Settings& s) { s.clahe = false; }, 1},
      {"clahe_bins while off", [](settings::Settings& s) { s.clahe_bins = 16; }, 1},
      {"bp_coarse while band off", [](settings::Settings& s) { s.bp_coarse = 3; }, 1},
      {"bp_fine NaN", [](settings::Settings& s) { s.bp_fine = NAN; }, 1},
      {"bp_fine NaN again", [](settings::Settings& s) { s.bp_fine = NAN; }, 0},
      {"other settings", [](settings::Settings& s) { s.g_iters = 3; s.symmetric = false; }, 0},
  };
  // Only side 0 has filters, so a change re-prepares at most that one side. Side 1, unfiltered,
  // never counts.
  for (const Step& s : steps) {
    s.change(e_->set);
    ASSERT_TRUE(e_->needImages().ok()) << s.what;
    // A change to a filter setting re-prepares even when it is inactive (bins while CLAHE is off,
    // coarse while band is off), or when, as with grid 1 to 2, the tiles come out the same.
    // Setting NaN twice counts as no change, and settings outside the filters prepare nothing.
    EXPECT_EQ(preparedSince(), s.prepared) << s.what;
  }
  // Reading a working image brings the side up to date too.
  e_->set.clahe_bins = 48;
  std::vector<float> out(16 * 16);
  // A read of side 1 brings side 0 up to date as well: the single preparation below is side 0's.
  ASSERT_TRUE(e_->workImage(1, out.data(), out.size()).ok());
  EXPECT_EQ(preparedSince(), 1u);
  EXPECT_EQ(e_->sides[0].baked->bins, 48u);
  // An unfiltered side keeps no filter record.
  EXPECT_FALSE(e_->sides[1].baked.has_value());
}

TEST_F(Images, NeedImagesWithOneSideChangesNothing) {
  Engine* e = e_;
  // Make side 1 empty by moving the images aside.
  setGray(0, pattern(8, 8), 8, 8, true);
  // Side 1 is kept and restored at the end, because the suite's later tests expect both sides.
  engine::Side keep = e->sides[1];
  e->sides[1] = engine::Side{};
  e->set.clahe_bins = 17;
  e->g.countsTake();
  EXPECT_EQ(e->needImages().error(), Error::NoImages);
  const gpu::gpu::Counts c = e->g.countsTake();
  // The refusal comes before any work: nothing is dispatched, submitted or waited on.
  EXPECT_EQ(c.dispatches + c.submits + c.waits, 0u);
  // Side 0 still holds the 64 bins it was baked with, not the 17 just set.
  EXPECT_EQ(e->sides[0].baked->bins, 64u);
  e->sides[1] = keep;
}

TEST_F(Images, SwapExchangesSidesWithoutGpuWork) {
  setGray(0, pattern(16, 8), 16, 8, true);
  setGray(1, pattern(8, 12), 8, 12, false);
  Engine* e = e_;
  // Markers that differ per side, so a swap can be seen in each field.
  e->kp_n[0] = 5;
  e->kp_n[1] = 7;
  e->levels[0] = {gls::Level{1.0, 0, 5}};
  e->feats[0].w = 16;
  e->feats[1].w = 8;
  e->matched = true;
  const engine::Side a = e->sides[0], b = e->sides[1];
  // Buffer ids of the core's paired buffers, used to check that the swap exchanges them.
  const uint32_t kps = e->gls.kps.id, kps_b = e->gls.kps_b.id, des = e->gls.des.id, kdir_b = e->gls.kdir_b.id;
  e->g.countsTake();
  e->swap();
  const gpu::gpu::Counts c = e->g.countsTake();
  // Only host-side bookkeeping: nothing is submitted, read back or waited on.
  EXPECT_EQ(c.submits + c.reads + c.waits, 0u);
  EXPECT_EQ(e->sides[0].img.raw.id, b.img.raw.id);
  EXPECT_EQ(e->sides[0].work32.id, b.work32.id);
  EXPECT_EQ(e->sides[1].work.id, a.work.id);
  EXPECT_EQ(e->sides[0].w, 8u);
  EXPECT_FALSE(e->sides[0].preprocess);
  EXPECT_TRUE(e->sides[1].baked.has_value());
  EXPECT_EQ(e->feats[0].w, 8u);
  EXPECT_EQ(e->kp_n[0], 7u);
  EXPECT_EQ(e->kp_n[1], 5u);
  // levels were set only for side 0, so after the swap that slot is empty.
  EXPECT_TRUE(e->levels[0].empty());
  EXPECT_EQ(e->levels[1].size(), 1u);
  EXPECT_EQ(e->gls.kps.id, kps_b);
  EXPECT_EQ(e->gls.kps_b.id, kps);
  EXPECT_EQ(e->gls.des_b.id, des);
  EXPECT_EQ(e->gls.kdir.id, kdir_b);
  // A match depends on the side order, so a swap drops it.
  EXPECT_FALSE(e->matched);
  e->swap();  // back; the match stays forgotten
  EXPECT_EQ(e->sides[0].work.id, a.work.id);
  EXPECT_EQ(e->gls.kps.id, kps);
  EXPECT_EQ(e->kp_n[0], 5u);
  EXPECT_FALSE(e->matched);

  // A POS-GIFT detection is dropped with both keypoint counts.
  e->pg_det = std::make_unique<posgift::Detection>();
  e->match_pos = true;
  e->swap();
  EXPECT_EQ(e->pg_det, nullptr);
  EXPECT_FALSE(e->match_pos);
  // Both keypoint counts, 7 and 5 before this swap, are cleared along with the detection.
  EXPECT_EQ(e->kp_n[0] + e->kp_n[1], 0u);
  e->swap();
}

TEST_F(Images, FailedPreparationIsPreparedAgain) {
  setGray(1, pattern(16, 16), 16, 16, false);
  e_->set.clahe = false;
  e_->set.band = true;
  e_->set.bp_fine = 1;
  e_->set.bp_coarse = 2;
  const std::vector<float> src = pattern(16, 16, 2.0f);
  setGray(0, src, 16, 16, true);
  // The reference result for the restore at the end.
  const std::vector<float> good = work(0);

  // Blur kernels that cannot be built: another structure gives keys not
  // built yet (the texel conversions are built first), and the texts are
  // broken.
  const gls::Structure keep = e_->gls.structure;
  // A structure not used before gives pipeline keys that are not yet cached, so the broken texts
  // below really have to be built.
  e_->gls.structure = {4, 6, 4};
  ASSERT_TRUE(e_->gls.buildCode().ok());
  // The family's modules outside the core follow the structure.
  EXPECT_EQ(e_->prep.k32.key("clahe_hist"), "gls32/4.6.4/clahe_hist");
  EXPECT_EQ(e_->ov.warp[0].key("warp_homography"), "gls32/4.6.4/warp_homography");
  EXPECT_EQ(e_->ov.warp[1].key("paste_rect"), "gls16/4.6.4/paste_rect");
  // The texel conversions are built while the texts are still valid, so the failure below comes
  // from the blur kernels.
  for (const char* entry : {"f32_to_texel", "texel_to_f32"})
    ASSERT_NE(e_->prep.k.pipe(entry), gpu::gpu::Gpu::kBadPipe);
  e_->prep.k.setText("not wgsl");
  e_->prep.k32.setText("not wgsl");
  Status st;
  const std::string log = testsupport::captureStderr(
      [&] { st = e_->setImageGray(0, src.data(), src.size(), 16, 16, true); });
  EXPECT_EQ(st.error(), Error::PipelineFailed);
  // The log names the module and the entry point that failed.
  EXPECT_NE(log.find("gls_mift.wgsl gauss_h: PipelineFailed"), std::string::npos) << log;
  EXPECT_TRUE(e_->sides[0].has);
  // The image is kept but marked unprepared, so later operations prepare it again instead of using
  // it.
  EXPECT_FALSE(e_->sides[0].ready);
  // Still broken: the next operation tries again, builds (and logs) again
  // and fails with the error instead of using the unprepared side.
  const std::string again = testsupport::captureStderr([&] { st = e_->needImages(); });
  EXPECT_EQ(st.error(), Error::PipelineFailed);
  EXPECT_NE(again.find("gls_mift.wgsl gauss_h: PipelineFailed"), std::string::npos);

  e_->gls.structure = keep;
  ASSERT_TRUE(e_->gls.buildCode().ok());
  // With the structure restored, the cached good pipelines serve again and the side prepares.
  ASSERT_TRUE(e_->needImages().ok());
  EXPECT_TRUE(e_->sides[0].ready);
  // The restored preparation gives exactly the result from before the failure.
  EXPECT_EQ(work(0), good);
}

TEST_F(Images, FailedTexelRebuildKeepsTheCore) {
  setGray(0, pattern(16, 16), 16, 16, true);
  setGray(1, pattern(8, 8), 8, 8, false);
  const std::vector<float> before = work(0);
  const bool half = e_->gls.half;
  const uint32_t raw = e_->sides[0].img.raw.id, kps = e_->gls.kps.id;
  // A dispatch refused for its size makes the rebuild's wait fail.
  const gpu::gpu::Buf dummy = e_->g.storage(16);
  // This refused dispatch is recorded before the rebuild, so the rebuild's wait collects it and
  // fails.
  e_->g.dispatch(e_->prep.k.pipe("texel_to_f32"), 70000, 1, 1, {dummy.at(1)});
  e_->set.half = !e_->set.half;
  EXPECT_EQ(e_->refreshImages().error(), Error::DispatchTooLarge);
  // Taking the refusal clears it; otherwise later waits would keep reporting DispatchTooLarge.
  ASSERT_TRUE(e_->g.takeOversize().has_value());
  gpu::gpu::Buf d = dummy;
  e_->g.release(d);
  // The core keeps its precision and buffers after the failed rebuild.
  EXPECT_EQ(e_->gls.half, half);
  EXPECT_EQ(e_->gls.kps.id, kps);
  EXPECT_EQ(e_->sides[0].img.raw.id, raw);
  // The state stays stale while the setting and the core's precision differ. Restoring the setting
  // below clears it.
  EXPECT_TRUE(e_->texelsStale());  // the next operation tries again
  e_->set.half = half;
  EXPECT_FALSE(e_->texelsStale());
  EXPECT_EQ(work(0), before);
}

// The image of a 16-bit camera: values 0 to 65,535 with structure.
TEST_F(Images, SixteenBitRangeImageScoresAgainstItself) {
  const uint32_t w = 48, h = 40;
  std::vector<float> v = pattern(w, h);
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const float a = *lo, span = *hi - *lo;
  // Stretches the pattern onto the full 16-bit range, from 0 to 65,535, in whole steps.
  for (float& x : v) x = std::round((x - a) / span * 65535.0f);
  e_->set.half = true;  // whatever the fixture ran with before
  setGray(0, v, w, h, false);
  setGray(1, v, w, h, false);
  ASSERT_TRUE(e_->needImages().ok());

  // The score of the identity pose from the two sides' features: identical
  // whitened features correlate fully, n * ||C||^2 = n * 4 up to the ridge.
  const size_t n = v.size();
  // Four features per pixel, stored one plane after another: feature k of pixel t is at k × n + t.
  std::vector<float> fa(4 * n), fb(4 * n);
  e_->g.read(e_->feats[0].feat.id, 0, fa.data(), fa.size() * 4);
  e_->g.read(e_->feats[1].feat.id, 0, fb.data(), fb.size() * 4);
  ASSERT_TRUE(e_->g.wait().ok());
  std::vector<samples::Sample> pairs(n);
  for (size_t t = 0; t < n; ++t)
    for (int k = 0; k < 4; ++k) {
      // With 16-bit inputs in half precision, every feature must still come out finite.
      ASSERT_TRUE(std::isfinite(fa[k * n + t])) << t;
      pairs[t].a[k] = fa[k * n + t];
      pairs[t].b[k] = fb[k * n + t];
    }
  // 1e-4 is the ridge; the tolerance below allows for its small pull on the score.
  const moments::Stats st = moments::scoreFromMoments(samples::sumsOf(pairs), false, 1e-4);
  EXPECT_NEAR(st.score / double(n), 4.0, 0.05);
  // Leaves half as the next test expects to find it.
  e_->set.half = false;
}

// The two forms of the packed 8-bit dot product give the same sums.
TEST_F(Images, DotProductFormsAgree) {
  // The pairs cover all-ones bytes, bytes with the top bit set, and a zero word. All-ones gives 4
  // × 255 × 255 = 260,100, which still fits in u32.
  const uint32_t words[][2] = {{0x01020304u, 0x05060708u}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x80FF0001u, 0x7F01FF02u},
                               {0u, 0xDEADBEEFu}};
  const size_t n = std::size(words);
  // Workgroup k reads words 3k and 3k + 1 and writes their dot product to 3k + 2.
  const std::string kernel = R"(
@group(0) @binding(0) var<storage, read_write> io: array<u32>;
@compute @workgroup_size(1) fn main(@builtin(workgroup_id) id: vec3<u32>) {
  io[3u * id.x + 2u] = dot4q(io[3u * id.x], io[3u * id.x + 1u]);
})";
  for (bool packed : {true, false}) {
    gls::Gls core;
    core.packed_dot = packed;
    // The dot4q function of the chosen form is put in front of the kernel, which calls it.
    const std::string text = std::string(core.dot4q()) + kernel;
    // Different keys for the two texts, so the second form is not served from the cache as the
    // first.
    auto pipe = e_->g.pipeline(packed ? "test/dot_packed" : "test/dot_lanes", text, "main");
    ASSERT_TRUE(pipe.ok()) << packed;
    std::vector<uint32_t> io(3 * n, 0);
    for (size_t k = 0; k < n; ++k) {
      io[3 * k] = words[k][0];
      io[3 * k + 1] = words[k][1];
    }
    gpu::gpu::Buf b = e_->g.storage(io.size() * 4);
    e_->g.write(b.id, io.data(), io.size() * 4);
    e_->g.dispatch(*pipe, uint32_t(n), 1, 1, {b.at(0)});
    e_->g.read(b.id, 0, io.data(), io.size() * 4);
    ASSERT_TRUE(e_->g.wait().ok());
    for (size_t k = 0; k < n; ++k) {
      uint32_t want = 0;
      // The unsigned byte products summed lane by lane. For the first pair, 4·8 + 3·7 + 2·6 + 1·5
      // = 70.
      for (int lane = 0; lane < 4; ++lane) want += ((words[k][0] >> (8 * lane)) & 0xFF) * ((words[k][1] >> (8 * lane)) & 0xFF);
      EXPECT_EQ(io[3 * k + 2], want) << "packed " << packed << " pair " << k;
    }
    e_->g.release(b);
  }
}

TEST_F(Images, ImagesBeyondTheDeviceAreRefused) {
  const gpu::api::Limits& lim = e_->g.limits();
  const uint64_t widest = std::min(lim.max_storage_binding, lim.max_buffer);
  const uint32_t w = 8192;
  // h is one row past the largest height that stays within widest at 20 bytes per pixel. For a
  // limit of 2^30 this gives 53,687,091 / 8192 + 1 = 6554 rows, and 8192 × 6554 × 20 =
  // 1,073,807,360 bytes, just over the limit.
  const uint32_t h = static_cast<uint32_t>(widest / 20 / w + 1);  // the score stack would not bind
  // The pixel count must stay below 2^31, so the refusal comes from the device limit and not from
  // an overflowing size.
  ASSERT_LT(uint64_t{w} * h, uint64_t{1} << 31);
  std::vector<float> big(uint64_t{w} * h, 0.5f);
  // Side 0 is prepared first, so the test can check that the refusals leave it as it was.
  setGray(0, pattern(8, 8), 8, 8, true);
  EXPECT_EQ(e_->setImageGray(0, big.data(), big.size(), w, h, true).error(), Error::BadImage);
  // A second refused shape: 524,273 pixels wide and 8 high.
  EXPECT_EQ(e_->setImageGray(0, big.data(), big.size(), 8 * 65534 + 1, 8, true).error(), Error::BadImage);
  // A value count one short of width × height is refused as well.
  EXPECT_EQ(e_->setImageGray(0, big.data(), 8 * 8 - 1, 8, 8, true).error(), Error::BadImage);
  EXPECT_EQ(e_->sides[0].w, 8u);
  // After all three refusals, side 0 keeps its 8-pixel width and stays ready.
  EXPECT_TRUE(e_->sides[0].ready);
}

}  // namespace
