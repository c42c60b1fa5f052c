// The settings on the engine: what configure derives (the pair's score
// settings, the texel-width staleness) and the number form of the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "engine.h"
#include "events.h"
#include "settings.h"

namespace {

// Each test gets its own device and engine: SetUp stops the test if either step fails, and
// TearDown hands the engine back through destroy.
class EngineSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = gpu::native::Device::init(TVK_LIB_DIR);
    ASSERT_TRUE(dev.ok()) << errorName(dev.error());
    auto made = engine::Engine::create(std::move(*dev));
    ASSERT_TRUE(made.ok()) << errorName(made.error());
    e = *made;
  }
  void TearDown() override { engine::Engine::destroy(e); }

  engine::Engine* e = nullptr;
};

// Cases run in order on one engine, so each configure replaces the previous metric; "ncc" and
// "smi_edge" both land in the smi family, and only "smi_edge" sets edge.
TEST_F(EngineSettings, PairSettingsFollowTheMetric) {
  const struct {
    const char* text;
    moments::Family family;
    bool edge;
  } cases[] = {
      {R"({"metric":"ncc"})", moments::Family::smi, false},
      {R"({"metric":"smi_edge"})", moments::Family::smi, true},
      {R"({"metric":"e4"})", moments::Family::e4, false},
      {R"({"metric":"lmax"})", moments::Family::lmax, false},
      {R"({"metric":"smi"})", moments::Family::smi, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(e->configure(c.text).ok());
    EXPECT_EQ(e->pr.set.family, c.family);
    EXPECT_EQ(e->pr.set.edge, c.edge);
  }
  // These flags are copied one-to-one into the pair's settings and the ffd state.
  ASSERT_TRUE(e->configure(R"({"exact":false,"symmetric":false,"ffd":true,"ffd_source":true})").ok());
  EXPECT_FALSE(e->pr.set.exact);
  EXPECT_FALSE(e->pr.set.symmetric);
  EXPECT_TRUE(e->ffd.on);
  EXPECT_TRUE(e->ffd.source);

  // A failing call keeps the members before the bad one, and the derived
  // state follows them at once.
  auto st = e->configure(R"({"metric":"e4","symmetric":true,"bogus":1,"exact":true})");
  // Members are applied left to right until "bogus": metric e4 and symmetric true take effect, but
  // exact keeps the false it got in the earlier call.
  EXPECT_EQ(st.error(), Error::UnknownSetting);
  EXPECT_EQ(e->set.metric, settings::Metric::e4);
  EXPECT_EQ(e->pr.set.family, moments::Family::e4);
  EXPECT_TRUE(e->pr.set.symmetric);
  EXPECT_FALSE(e->pr.set.exact);
}

// The texels are stale exactly when the width they were built with differs
// from what `half` asks for on this device, whatever the calls that led
// there, failed ones included.
TEST_F(EngineSettings, TexelsStaleExactlyWhenTheirWidthDiffersFromHalf) {
  // With the default half, the texels were built at the device's own width, true only when it
  // reports f16, so nothing is stale at the start.
  ASSERT_TRUE(e->set.half);
  const bool f16 = e->g.limits().has_f16 != 0;
  ASSERT_EQ(e->gls.half, f16);
  EXPECT_FALSE(e->texelsStale());
  // The failing call still applies half:false, so the texels go stale only on an f16 device, where
  // they were built as half.
  EXPECT_FALSE(e->configure(R"({"half":false,"bogus":1})").ok());
  EXPECT_FALSE(e->set.half);
  EXPECT_EQ(e->texelsStale(), f16);
  ASSERT_TRUE(e->configure(R"({"half":false})").ok());
  EXPECT_EQ(e->texelsStale(), f16);
  // Back to the width the texels have: nothing to rebuild.
  EXPECT_FALSE(e->configure(R"({"half":true,"bogus":1})").ok());
  // On a device without f16, half:true still asks for full width, so the texels match either way.
  EXPECT_FALSE(e->texelsStale());
  ASSERT_TRUE(e->configure(R"({"half":false})").ok());
  // Rebuilding at full width makes gls.half false, so turning half back on makes them stale again
  // only where f16 exists.
  ASSERT_TRUE(e->rebuildTexels().ok());
  EXPECT_FALSE(e->gls.half);
  EXPECT_FALSE(e->texelsStale());
  ASSERT_TRUE(e->configure(R"({"half":true})").ok());
  EXPECT_EQ(e->texelsStale(), f16);
}

TEST(SettingsRecord, NumberStringsKeepTheirSign) {
  settings::Settings s;
  // Quoted values are read as numbers, and the sign of NaN and of zero survives, including in hex
  // form.
  ASSERT_TRUE(s.apply(R"({"tau":"-nan","nt":"NAN","radius":"-0","bp_fine":"-0x0p0"})").ok());
  EXPECT_TRUE(std::isnan(s.tau) && std::signbit(s.tau));
  EXPECT_TRUE(std::isnan(s.nt) && !std::signbit(s.nt));
  EXPECT_TRUE(s.radius == 0 && std::signbit(s.radius));
  EXPECT_TRUE(s.bp_fine == 0 && std::signbit(s.bp_fine));
}

TEST(SettingsRecord, HexadecimalAndUnderscoredNumbers) {
  settings::Settings s;
  // Underscores are ignored between digits: "1_2.5_5e1_0" reads as 12.55e10, and "0xA_bp-4" as
  // 171/16 = 10.6875.
  ASSERT_TRUE(s.apply(R"({"tau":"0x1.fffffffffffffp1023","nt":"1_2.5_5e1_0","radius":"0xA_bp-4"})").ok());
  EXPECT_EQ(s.tau, std::numeric_limits<double>::max());
  EXPECT_EQ(s.nt, 12.55e10);
  EXPECT_EQ(s.radius, 0xAB / 16.0);
  // A hex exponent past the double range gives infinity instead of an error, and n_trials takes
  // the full 32-bit value.
  ASSERT_TRUE(s.apply(R"({"tau":"0x1p2000","n_trials":"0xFFFF_FFFF"})").ok());
  EXPECT_EQ(s.tau, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.n_trials, 0xFFFFFFFFu);
}

// The writer's number form, checked against printf: the fewest significant
// digits that read back, no exponent, no trailing zeros.
TEST(NumberForm, ShortestDigitsInFixedNotation) {
  // Returns the first precision from 1 to 17 whose %e text reads back to v; 0.1+0.2 needs 17.
  auto shortestDigits = [](double v) {
    for (int p = 1; p <= 17; ++p) {
      char b[64];
      std::snprintf(b, sizeof(b), "%.*e", p - 1, v);
      if (std::strtod(b, nullptr) == v) return p;
    }
    return 17;
  };
  // Counts digits from the first to the last nonzero one, so "0.05" gives 1, "-180" gives 2, and
  // all zeros give 1.
  auto significant = [](const std::string& s) {
    std::string d;
    for (char c : s)
      if (c >= '0' && c <= '9') d += c;
    const size_t first = d.find_first_not_of('0');
    if (first == std::string::npos) return size_t{1};
    d = d.substr(first);
    return d.find_last_not_of('0') + 1;
  };

  const struct {
    double v;
    const char* text;
  } fixed[] = {{0, "0"},           {-0.0, "-0"},       {1, "1"},       {-180, "-180"},
               {0.05, "0.05"},     {0.0001, "0.0001"}, {1.5, "1.5"},   {1e21, "1000000000000000000000"},
               {1e22, "10000000000000000000000"},     {0.1 + 0.2, "0.30000000000000004"},
               {123456789012345678901234567890.0, "123456789012345680000000000000"}};
  // 400 bytes fit the longest fixed forms: about 309 integer digits for the largest doubles, or
  // "0." plus 323 zeros and a digit for the smallest subnormal.
  char buf[400];
  for (const auto& f : fixed) EXPECT_EQ(std::string(buf, json::formatNumber(f.v, buf)), f.text);

  // A fixed seed keeps the random bit patterns, subnormals and huge exponents included, the same
  // on each run; NaN and infinity have no fixed form and are skipped.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    if (!std::isfinite(v)) continue;
    const std::string s(buf, json::formatNumber(v, buf));
    SCOPED_TRACE(s);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v);
    ASSERT_EQ(significant(s), static_cast<size_t>(shortestDigits(v)));
    // A trailing zero after the point would be a digit beyond the shortest count.
    if (s.find('.') != std::string::npos) {
      ASSERT_NE(s.back(), '0');
    }
  }
}

}  // namespace
