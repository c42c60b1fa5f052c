// The settings through the C API: the document tvk_settings writes, how
// tvk_configure converts and rejects values, and what it derives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/images.h"
#include "tarvik.h"

namespace {

// The document of a fresh engine, written out from the table of defaults:
// members in declaration order, no whitespace, integral doubles without a
// point, no exponents, enumerations as their names.
const std::string kDefaults =
    "{\"metric\":\"smi\",\"exact\":true,\"calibrated\":true,\"symmetric\":true,\"group\":\"homography\","
    "\"map_res\":0,\"min_overlap\":0.05,\"rs_smin\":0.2,\"rs_smax\":5,"
    "\"ffd\":false,\"ffd_grid\":4,\"ffd_source\":false,\"ffd_stiffness\":0.15,"
    "\"hop\":true,\"hop_fm\":false,\"g_a0\":0.08,\"g_decay\":0.5,\"g_steps\":7,\"g_iters\":20,"
    "\"clahe\":true,\"clahe_grid\":4,\"clahe_bins\":64,\"band\":false,\"bp_fine\":1,\"bp_coarse\":6,"
    "\"invert\":false,\"half\":true,"
    "\"detector\":\"pos_gift\",\"n_octaves\":3,\"max_points\":2000,\"min_contrast\":0.01,\"tau\":0.8,"
    "\"radius\":36,\"nt\":0,\"auto_nt\":true,\"second_ori\":true,\"inlier_px\":5,\"scale_lo\":0.2,"
    "\"scale_hi\":5,\"n_trials\":100000,\"seed\":12345,\"n_sigma\":4,\"n_angle\":6,\"n_r\":3,"
    "\"match_method\":\"lofsc\",\"per_octave\":true,\"mutual\":false,"
    "\"pg_n_octaves\":3,\"pg_max_points\":5000,\"pg_min_contrast\":0.01,\"pg_p1\":10,\"pg_search\":true,"
    "\"pg_corners\":true,\"pg_desc_pow\":1.5,\"pg_n_orient\":6,\"pg_n_rings\":3,\"pg_n_scales\":4,"
    "\"pg_min_wl\":3,\"pg_mult\":1.6,\"pg_sigma_onf\":0.75,\"pg_pc_k\":1,\"pg_cutoff\":0.5,\"pg_pc_g\":3,"
    "\"pg_gsig\":3,\"pg_pos_p1\":20,\"pg_pos_k\":20,\"pg_released\":false,"
    "\"search_mode\":\"sweep\",\"sw_grid\":128,\"sw_nth\":90,\"sw_rot\":180,\"sw_rot_range\":false,"
    "\"sw_rot_lo\":-180,\"sw_rot_hi\":180,\"sw_shear\":false,\"sw_shear_max\":0.1,\"sw_nshear\":3,"
    "\"sw_aniso\":false,\"sw_aniso_max\":0.1,\"sw_naniso\":3,\"sw_ns\":20,\"sw_smin\":0.5,\"sw_smax\":2,"
    "\"sw_k\":32,\"sw_fin\":4,\"sw_rel\":false,"
    "\"hho_auto\":true,\"hho_n\":100,\"hho_t\":20,\"hho_sg\":0.01,\"hho_sh\":0.01,\"hho_p\":0.0001,"
    "\"hho_tx\":0.01,\"hho_th\":0.01,\"hho_phi\":0.01,\"hho_seed\":1,\"hho_rel\":true}";

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    e = tvk_create(TVK_LIB_DIR);
    ASSERT_NE(e, nullptr);
  }
  void TearDown() override { tvk_destroy(e); }

  int32_t configure(const std::string& text) { return tvk_configure(e, text.data(), text.size()); }

  std::string error() {
    char buf[256];
    return std::string(buf, tvk_error(e, buf, sizeof(buf)));
  }

  std::string document() {
    const size_t n = tvk_settings(e, nullptr, 0);
    std::string s(n, '\0');
    EXPECT_EQ(tvk_settings(e, s.data(), s.size()), n);
    return s;
  }

  // The value text of one member of the document.
  std::string get(const std::string& key) {
    const std::string doc = document();
    const std::string tag = "\"" + key + "\":";
    const size_t at = doc.find(tag);
    if (at == std::string::npos) return "<missing>";
    const size_t from = at + tag.size();
    return doc.substr(from, doc.find_first_of(",}", from) - from);
  }

  std::vector<float> lattice() {
    std::vector<float> v(512);
    v.resize(tvk_get_ffd(e, v.data(), v.size()));
    return v;
  }

  tvk_engine* e = nullptr;
};

TEST_F(Settings, DefaultDocument) {
  ASSERT_EQ(kDefaults.size(), 1453u);
  // cap 0 asks for the length and writes nothing.
  std::string buf(2000, '#');
  EXPECT_EQ(tvk_settings(e, buf.data(), 0), 1453u);
  EXPECT_EQ(buf, std::string(2000, '#'));
  // A short buffer gets the first bytes and nothing past them.
  EXPECT_EQ(tvk_settings(e, buf.data(), 10), 1453u);
  EXPECT_EQ(buf.substr(0, 10), kDefaults.substr(0, 10));
  EXPECT_EQ(buf.substr(10), std::string(1990, '#'));
  // A larger buffer gets the whole document and no terminating byte.
  EXPECT_EQ(tvk_settings(e, buf.data(), buf.size()), 1453u);
  EXPECT_EQ(buf.substr(0, 1453), kDefaults);
  EXPECT_EQ(buf[1453], '#');
}

// One member given on its own: what the call returns and what the document
// then holds for it (the default again when the call failed).
struct Conversion {
  const char* key;
  const char* json;
  const char* error;  // "" for success
  const char* stored;
};

TEST_F(Settings, Conversions) {
  const Conversion cases[] = {
      // enumerations: names (exact letter case), member numbers as integers
      // or integer strings; anything else is an invalid tag
      {"metric", "\"smi_edge\"", "", "\"smi_edge\""},
      {"metric", "1", "", "\"smi_edge\""},
      {"metric", "\"1\"", "", "\"smi_edge\""},
      {"metric", "\"ncc\"", "", "\"ncc\""},
      {"metric", "4", "", "\"ncc\""},
      {"metric", "1.0", "InvalidEnumTag", "\"smi\""},
      {"metric", "\"E4\"", "InvalidEnumTag", "\"smi\""},
      {"metric", "7", "InvalidEnumTag", "\"smi\""},
      {"metric", "-1", "InvalidEnumTag", "\"smi\""},
      {"metric", "\"1.0\"", "InvalidEnumTag", "\"smi\""},
      {"metric", "\"\"", "InvalidEnumTag", "\"smi\""},
      {"metric", "99999999999999999999", "InvalidEnumTag", "\"smi\""},
      {"metric", "null", "UnexpectedToken", "\"smi\""},
      {"metric", "[\"e4\"]", "UnexpectedToken", "\"smi\""},
      {"group", "0", "", "\"affine\""},
      {"group", "\"affine\"", "", "\"affine\""},
      {"group", "2", "InvalidEnumTag", "\"homography\""},
      {"detector", "\"gls_mift\"", "", "\"gls_mift\""},
      {"match_method", "\"2\"", "", "\"magsac\""},
      {"search_mode", "\"cloud\"", "", "\"cloud\""},
      // bool: only true and false
      {"exact", "false", "", "false"},
      {"exact", "1", "UnexpectedToken", "true"},
      {"exact", "\"true\"", "UnexpectedToken", "true"},
      {"exact", "null", "UnexpectedToken", "true"},
      // u32: integers in range, integral doubles, number strings
      {"n_trials", "1e3", "", "1000"},
      {"n_trials", "\"1000\"", "", "1000"},
      {"n_trials", "4294967295", "", "4294967295"},
      {"n_trials", "0", "", "0"},
      {"n_trials", "-0", "", "0"},
      {"n_trials", "4.0", "", "4"},
      {"n_trials", "\"1_000\"", "", "1000"},
      {"n_trials", "\"0x10\"", "", "16"},
      {"n_trials", "\"1.5e1\"", "", "15"},
      {"n_trials", "-1", "Overflow", "100000"},
      {"n_trials", "4294967296", "Overflow", "100000"},
      {"n_trials", "99999999999999999999", "Overflow", "100000"},
      {"n_trials", "1e400", "Overflow", "100000"},
      {"n_trials", "\"-1\"", "Overflow", "100000"},
      {"n_trials", "\"inf\"", "InvalidCharacter", "100000"},
      {"n_trials", "\"1e10\"", "Overflow", "100000"},
      {"n_trials", "2.5", "InvalidNumber", "100000"},
      {"n_trials", "-1.5", "InvalidNumber", "100000"},
      {"n_trials", "\"2.5\"", "InvalidNumber", "100000"},
      {"n_trials", "\"abc\"", "InvalidCharacter", "100000"},
      {"n_trials", "\"\"", "InvalidCharacter", "100000"},
      {"n_trials", "true", "UnexpectedToken", "100000"},
      {"n_trials", "{}", "UnexpectedToken", "100000"},
      // stored as given, never clamped
      {"ffd_grid", "1", "", "1"},
      {"ffd_grid", "40", "", "40"},
      // f64: any number, number strings in the forms below
      {"tau", "1", "", "1"},
      {"tau", "0.1", "", "0.1"},
      {"tau", "-0", "", "-0"},
      {"tau", "1E2", "", "100"},
      {"tau", "1e21", "", "1000000000000000000000"},
      {"tau", "123456789012345678901234567890", "", "123456789012345680000000000000"},
      {"tau", "1e400", "", "\"inf\""},
      {"tau", "-1e400", "", "\"-inf\""},
      {"tau", "\"0.5\"", "", "0.5"},
      {"tau", "\"+2.5e-1\"", "", "0.25"},
      {"tau", "\"1_000.5\"", "", "1000.5"},
      {"tau", "\"0x1.8p1\"", "", "3"},
      {"tau", "\"-0X10\"", "", "-16"},
      {"tau", "\"INF\"", "", "\"inf\""},
      {"tau", "\"-Infinity\"", "", "\"-inf\""},
      {"tau", "\"NaN\"", "", "\"nan\""},
      {"tau", "\"-nan\"", "", "\"-nan\""},
      {"tau", "\"abc\"", "InvalidCharacter", "0.8"},
      {"tau", "\"\"", "InvalidCharacter", "0.8"},
      {"tau", "\" 1\"", "InvalidCharacter", "0.8"},
      {"tau", "\"1__0\"", "InvalidCharacter", "0.8"},
      {"tau", "\"_1\"", "InvalidCharacter", "0.8"},
      {"tau", "\"1_\"", "InvalidCharacter", "0.8"},
      {"tau", "\"1e\"", "InvalidCharacter", "0.8"},
      {"tau", "\"0x\"", "InvalidCharacter", "0.8"},
      {"tau", "\"nanx\"", "InvalidCharacter", "0.8"},
      {"tau", "true", "UnexpectedToken", "0.8"},
      {"tau", "null", "UnexpectedToken", "0.8"},
      {"tau", "[1]", "UnexpectedToken", "0.8"},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.json);
    ASSERT_EQ(configure(kDefaults), 0);
    const int32_t r = configure(std::string("{\"") + c.key + "\":" + c.json + "}");
    if (*c.error == '\0') {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(error(), "");
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(error(), std::string("configure: ") + c.error);
    }
    EXPECT_EQ(get(c.key), c.stored);
  }
}

// Texts that fail as a whole: nothing of them is applied.
TEST_F(Settings, ParseErrors) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "UnexpectedEndOfInput"},
      {" \t\r\n", "UnexpectedEndOfInput"},
      {"{", "UnexpectedEndOfInput"},
      {"{\"tau\"", "UnexpectedEndOfInput"},
      {"{\"tau\":", "UnexpectedEndOfInput"},
      {"{\"tau\":2", "UnexpectedEndOfInput"},
      {"{\"tau\":2,", "UnexpectedEndOfInput"},
      {"{\"tau\":-", "UnexpectedEndOfInput"},
      {"{\"tau\":2.", "UnexpectedEndOfInput"},
      {"{\"tau\":2e+", "UnexpectedEndOfInput"},
      {"{\"exact\":fal", "UnexpectedEndOfInput"},
      {"{\"tau\":\"2", "UnexpectedEndOfInput"},
      {"{\"tau\":\"\\u00", "UnexpectedEndOfInput"},
      {"{\"tau\":2,\"x\":[[{", "UnexpectedEndOfInput"},
      {"{\"tau\":2.}", "SyntaxError"},
      {"{\"tau\":02}", "SyntaxError"},
      {"{\"tau\":+2}", "SyntaxError"},
      {"{\"tau\":.5}", "SyntaxError"},
      {"{\"tau\":NaN}", "SyntaxError"},
      {"{\"tau\":inf}", "SyntaxError"},
      {"{\"tau\":'2'}", "SyntaxError"},
      {"{\"exact\":True}", "SyntaxError"},
      {"{\"tau\":2,}", "SyntaxError"},
      {"{\"tau\":2 \"seed\":1}", "SyntaxError"},
      {"{tau:2}", "SyntaxError"},
      {"{\"tau\" 2}", "SyntaxError"},
      {"{\"tau\":2}x", "SyntaxError"},
      {"{\"tau\":2}{}", "SyntaxError"},
      {"{\"tau\":2,\"x\":[1,]}", "SyntaxError"},
      {"{\"tau\":2,\"x\":[1}", "SyntaxError"},
      {"\xEF\xBB\xBF{\"tau\":2}", "SyntaxError"},
      {"{\"tau\":\"\\x\"}", "SyntaxError"},
      {"{\"tau\":\"\\u12G4\"}", "SyntaxError"},
      {"{\"tau\":\"a\tb\"}", "SyntaxError"},
      {"{\"tau\":\"\xFF\"}", "SyntaxError"},
      {"{\"tau\":\"\xC0\xAF\"}", "SyntaxError"},
      {"{\"tau\":\"\xED\xA0\x80\"}", "SyntaxError"},
      {"{\"tau\":2,\"tau\":3}", "DuplicateField"},
      {"{\"tau\":2,\"t\\u0061u\":3}", "DuplicateField"},
      {"{\"tau\":2,\"x\":[{\"a\":1},{\"b\":{\"c\":1,\"c\":2}}]}", "DuplicateField"},
      {"{\"tau\":2,\"\\u0000\":1,\"\\u0000\":1}", "DuplicateField"},
      {"[]", "ExpectedObject"},
      {"[{\"tau\":2}]", "ExpectedObject"},
      {"2", "ExpectedObject"},
      {"\"tau\"", "ExpectedObject"},
      {"null", "ExpectedObject"},
      // Deep nesting costs memory, not stack.
      {std::string(100000, '[') + std::string(100000, ']'), "ExpectedObject"},
      {"{\"x\":" + std::string(100000, '['), "UnexpectedEndOfInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(configure(c.text), -1);
    EXPECT_EQ(error(), std::string("configure: ") + c.error);
    EXPECT_EQ(document(), kDefaults);
  }
  // A null text is an empty text.
  EXPECT_EQ(tvk_configure(e, nullptr, 0), -1);
  EXPECT_EQ(error(), "configure: UnexpectedEndOfInput");
}

TEST_F(Settings, MemberNamesAndOrder) {
  // Names are matched byte for byte; nested names are not settings.
  for (const char* text : {"{\"Metric\":\"smi\"}", "{\"metric \":\"smi\"}", "{\"\":1}", "{\"x\":{\"tau\":2}}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(configure(text), -1);
    EXPECT_EQ(error(), "configure: UnknownSetting");
  }
  // An escaped name is the name it spells, whitespace between tokens is
  // allowed, and the text ends at its length, not at a NUL byte.
  EXPECT_EQ(configure(" {\r\n\t\"t\\u0061u\" : 2 ,\"seed\":7}  "), 0);
  EXPECT_EQ(get("tau"), "2");
  EXPECT_EQ(get("seed"), "7");
  const std::string padded = "{\"seed\":8}garbage";
  EXPECT_EQ(tvk_configure(e, padded.data(), 10), 0);
  EXPECT_EQ(get("seed"), "8");
  // An empty object changes nothing.
  const std::string before = document();
  EXPECT_EQ(configure("{}"), 0);
  EXPECT_EQ(document(), before);
}

TEST_F(Settings, FailureKeepsEarlierMembers) {
  EXPECT_EQ(configure("{\"metric\":\"e4\",\"bogus\":1,\"exact\":false}"), -1);
  EXPECT_EQ(error(), "configure: UnknownSetting");
  EXPECT_EQ(get("metric"), "\"e4\"");
  EXPECT_EQ(get("exact"), "true");

  EXPECT_EQ(configure("{\"seed\":3,\"exact\":1,\"n_r\":9}"), -1);
  EXPECT_EQ(error(), "configure: UnexpectedToken");
  EXPECT_EQ(get("seed"), "3");
  EXPECT_EQ(get("n_r"), "3");
}

TEST_F(Settings, LatticeFollowsTheSettingsInForce) {
  ASSERT_EQ(lattice().size(), 32u);  // 4 x 4
  // A failing call keeps the members before the bad one, and the lattice
  // follows them at once.
  EXPECT_EQ(configure("{\"ffd_grid\":5,\"bogus\":1}"), -1);
  EXPECT_EQ(get("ffd_grid"), "5");
  EXPECT_EQ(lattice().size(), 50u);
  EXPECT_EQ(configure("{\"ffd_grid\":6,\"tau\":\"x\"}"), -1);
  EXPECT_EQ(lattice().size(), 72u);
  // A member after the bad one is not applied.
  EXPECT_EQ(configure("{\"bogus\":1,\"ffd_grid\":7}"), -1);
  EXPECT_EQ(lattice().size(), 72u);

  // The size is clamped to [2, 16] where it is used, not where it is stored.
  const struct {
    const char* grid;
    size_t values;
  } sizes[] = {{"0", 8}, {"1", 8}, {"2", 8}, {"16", 512}, {"40", 512}, {"4294967295", 512}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.grid);
    EXPECT_EQ(configure(std::string("{\"ffd_grid\":") + s.grid + "}"), 0);
    EXPECT_EQ(get("ffd_grid"), s.grid);
    EXPECT_EQ(lattice().size(), s.values);
  }
}

// The scored pair and the working texels follow the settings in force after
// a failed call too, and a later call that leaves them as they are keeps
// them so.
TEST_F(Settings, FailedCallStillDerivesScoresAndTexels) {
  const uint32_t w = 32, h = 24;
  const testsupport::Image img = testsupport::texture(w, h, 3);
  ASSERT_EQ(tvk_set_image(e, 0, img.px.data(), w, h), 0) << error();
  ASSERT_EQ(tvk_set_image(e, 1, img.px.data(), w, h), 0) << error();

  // The score's inverse part exists only with "symmetric".
  const double H[9] = {1, 0, 0.5, 0, 1, -0.25, 0, 0, 1};
  double out[3];
  EXPECT_EQ(configure("{\"symmetric\":false,\"nope\":1}"), -1);
  ASSERT_EQ(tvk_score(e, H, out), 0) << error();
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(configure("{\"symmetric\":true,\"nope\":1}"), -1);
  ASSERT_EQ(tvk_score(e, H, out), 0) << error();
  EXPECT_FALSE(std::isnan(out[2]));

  auto work = [&] {
    std::vector<float> v(w * h);
    EXPECT_EQ(tvk_work_image(e, 0, v.data(), v.size()), 0) << error();
    return v;
  };
  const std::vector<float> texels16 = work();
  if (texels16 == img.px) GTEST_SKIP() << "no 16-bit texels on this device";
  // The working image is the gray image itself with 32-bit texels.
  EXPECT_EQ(configure("{\"half\":false,\"nope\":1}"), -1);
  EXPECT_EQ(error(), "configure: UnknownSetting");
  EXPECT_EQ(work(), img.px);
  EXPECT_EQ(configure("{\"half\":false}"), 0);
  EXPECT_EQ(get("half"), "false");
  EXPECT_EQ(work(), img.px);
  EXPECT_EQ(configure("{\"half\":true,\"nope\":1}"), -1);
  EXPECT_EQ(work(), texels16);
  EXPECT_EQ(configure("{}"), 0);
  EXPECT_EQ(work(), texels16);
}

// GLS-MIFT settings a detection cannot work with are stored as given and
// refused by detection before any GPU work, the last detection kept:
// structures the kernels cannot be built for (fewer than two scales or
// orientations), a descriptor radius that is not positive and finite or
// whose sampling disk (outer radius radius * (1 + 1/n_r^2)) reaches beyond
// twice the working image's diagonal, 181 pixels at 64 x 64, and NaN
// thresholds. Before, radius 1e9 detected for two minutes and failed with
// OutOfMemory, and NaN thresholds detected nothing and succeeded.
TEST_F(Settings, DetectionRefusesSettingsThatCannotWork) {
  const testsupport::Image fixed = testsupport::texture(64, 64, 5);
  const testsupport::Image moving = testsupport::crop(testsupport::texture(72, 72, 5), 3, 5, 64, 64);
  ASSERT_EQ(tvk_set_image(e, 0, moving.px.data(), 64, 64), 0) << error();
  ASSERT_EQ(tvk_set_image(e, 1, fixed.px.data(), 64, 64), 0) << error();
  const std::string base = R"({"detector":"gls_mift","max_points":64,"n_octaves":1,"n_sigma":4,"n_angle":6,)"
                           R"("n_r":3,"radius":36,"tau":0.8,"min_contrast":0.01,"nt":0,"auto_nt":true})";
  ASSERT_EQ(configure(base), 0);
  tvk_detect_result d{};
  ASSERT_EQ(tvk_detect(e, &d), 0) << error();
  const int32_t n1 = tvk_keypoints(e, 0, nullptr, 0);
  ASSERT_GT(n1, 0);

  const struct {
    const char* settings;
    const char* key;
    const char* stored;
    const char* error;
  } rows[] = {
      {R"({"n_sigma":0})", "n_sigma", "0", "detect: BadSetting"},
      {R"({"n_sigma":1})", "n_sigma", "1", "detect: BadSetting"},
      {R"({"n_angle":0})", "n_angle", "0", "detect: BadSetting"},
      {R"({"n_angle":1})", "n_angle", "1", "detect: BadSetting"},
      {R"({"n_sigma":0,"n_angle":0,"n_r":0})", "n_r", "0", "detect: BadSetting"},
      {R"({"radius":0})", "radius", "0", "detect: BadSetting"},
      {R"({"radius":-36})", "radius", "-36", "detect: BadSetting"},
      {R"({"radius":0.5})", "radius", "0.5", "detect: BadSetting"},      // outer radius 0.56
      {R"({"radius":1e-6})", "radius", "0.000001", "detect: BadSetting"},
      {R"({"radius":"nan"})", "radius", "\"nan\"", "detect: BadSetting"},
      {R"({"radius":"inf"})", "radius", "\"inf\"", "detect: BadSetting"},
      {R"({"radius":1e9})", "radius", "1000000000", "detect: BadSetting"},
      {R"({"radius":163})", "radius", "163", "detect: BadSetting"},        // outer radius 181.1
      {R"({"radius":91,"n_r":1})", "radius", "91", "detect: BadSetting"},  // outer radius 182 (101 with n_r 3)
      {R"({"tau":"nan"})", "tau", "\"nan\"", "detect: InvalidNumber"},
      {R"({"min_contrast":"nan"})", "min_contrast", "\"nan\"", "detect: InvalidNumber"},
      {R"({"nt":"nan","auto_nt":false})", "nt", "\"nan\"", "detect: InvalidNumber"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    ASSERT_EQ(configure(base), 0);
    ASSERT_EQ(configure(row.settings), 0) << error();
    EXPECT_EQ(get(row.key), row.stored);
    tvk_counts c{};
    tvk_gpu_counts(e, &c);
    tvk_detect_result r{7, 7, 7, 7};
    EXPECT_EQ(tvk_detect(e, &r), -1);
    EXPECT_EQ(error(), row.error);
    EXPECT_EQ(r.n1, 7u);
    tvk_gpu_counts(e, &c);
    EXPECT_EQ(c.dispatches + c.submits + c.reads + c.waits, 0u);
    EXPECT_EQ(tvk_keypoints(e, 0, nullptr, 0), n1);
  }

  // What works stays accepted: the largest radius whose disk fits 64 x 64,
  // a disk of outer radius 1, an unused NaN threshold, and the default
  // radius on the smallest images the detector describes (16 pixels a side,
  // one level each).
  for (const char* settings : {R"({"radius":162})", R"({"radius":0.5,"n_r":1})", R"({"nt":"nan","auto_nt":true})"}) {
    ASSERT_EQ(configure(base), 0);
    ASSERT_EQ(configure(settings), 0);
    EXPECT_EQ(tvk_detect(e, &d), 0) << settings << ": " << error();
  }
  const testsupport::Image small = testsupport::texture(16, 16, 5);
  ASSERT_EQ(tvk_set_image(e, 0, small.px.data(), 16, 16), 0) << error();
  ASSERT_EQ(tvk_set_image(e, 1, small.px.data(), 16, 16), 0) << error();
  for (const char* settings : {R"({"n_r":3})", R"({"n_r":2})"}) {
    ASSERT_EQ(configure(base), 0);
    ASSERT_EQ(configure(settings), 0);
    EXPECT_EQ(tvk_detect(e, &d), 0) << settings << ": " << error();
    EXPECT_EQ(d.levels1, 1u);
  }
}

// No rings act as one ring: the same keypoints and descriptors' frames.
TEST_F(Settings, NoRingsDetectAsOne) {
  const testsupport::Image fixed = testsupport::texture(64, 64, 5);
  const testsupport::Image moving = testsupport::crop(testsupport::texture(72, 72, 5), 3, 5, 64, 64);
  ASSERT_EQ(tvk_set_image(e, 0, moving.px.data(), 64, 64), 0) << error();
  ASSERT_EQ(tvk_set_image(e, 1, fixed.px.data(), 64, 64), 0) << error();
  auto detect = [&](const char* n_r) {
    EXPECT_EQ(configure(std::string(R"({"detector":"gls_mift","max_points":64,"n_octaves":1,"n_r":)") + n_r + "}"), 0);
    tvk_detect_result d{};
    EXPECT_EQ(tvk_detect(e, &d), 0) << "n_r " << n_r << ": " << error();
    std::vector<float> out(4 * size_t(d.n1) + 2 * size_t(d.n1));
    EXPECT_EQ(tvk_keypoints(e, 0, out.data(), d.n1), int32_t(d.n1));
    EXPECT_EQ(tvk_keypoint_frames(e, 0, out.data() + 4 * size_t(d.n1), d.n1), int32_t(d.n1));
    return out;
  };
  const std::vector<float> one = detect("1");
  ASSERT_GT(one.size(), 0u);
  EXPECT_EQ(detect("0"), one);
}

TEST_F(Settings, LatticeZeroedOnlyWhenItsSizeChanges) {
  auto fill = [&](size_t n) {
    std::vector<float> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = 0.01f * static_cast<float>(k + 1);
    EXPECT_EQ(tvk_set_ffd(e, v.data(), v.size()), 0);
    return v;
  };
  std::vector<float> cps = fill(32);
  // Same size (also written differently) and other members keep the points.
  EXPECT_EQ(configure("{\"ffd_grid\":4,\"ffd\":true,\"ffd_source\":true}"), 0);
  EXPECT_EQ(configure("{\"ffd_grid\":\"4.0\",\"tau\":1}"), 0);
  EXPECT_EQ(lattice(), cps);
  // Another size zeroes them.
  EXPECT_EQ(configure("{\"ffd_grid\":5}"), 0);
  EXPECT_EQ(lattice(), std::vector<float>(50, 0.0f));
  // 16 and 40 give the same 16 x 16 lattice: nothing to zero.
  EXPECT_EQ(configure("{\"ffd_grid\":16}"), 0);
  cps = fill(512);
  EXPECT_EQ(configure("{\"ffd_grid\":40}"), 0);
  EXPECT_EQ(lattice(), cps);
  EXPECT_EQ(configure("{\"ffd_grid\":4}"), 0);
  EXPECT_EQ(lattice(), std::vector<float>(32, 0.0f));
}

TEST_F(Settings, DocumentRoundTrips) {
  // The default document re-applied changes nothing.
  EXPECT_EQ(configure(kDefaults), 0);
  EXPECT_EQ(document(), kDefaults);

  // A document with every kind of value changed, non-finite values
  // included, reads back into a fresh engine as the same document.
  ASSERT_EQ(configure("{\"metric\":\"lmax\",\"exact\":false,\"group\":\"affine\",\"map_res\":4294967295,"
                      "\"min_overlap\":1e-300,\"rs_smax\":1e300,\"tau\":\"inf\",\"nt\":\"-inf\","
                      "\"radius\":\"nan\",\"bp_fine\":\"-nan\",\"sw_rot_lo\":-0,\"pg_mult\":0.1,"
                      "\"hho_p\":5e-324,\"detector\":1,\"match_method\":2,\"search_mode\":1}"),
            0);
  const std::string changed = document();
  EXPECT_EQ(get("tau"), "\"inf\"");
  EXPECT_EQ(get("nt"), "\"-inf\"");
  EXPECT_EQ(get("radius"), "\"nan\"");
  EXPECT_EQ(get("bp_fine"), "\"-nan\"");
  EXPECT_EQ(get("sw_rot_lo"), "-0");
  // Never an exponent: extreme magnitudes are written out in full.
  EXPECT_EQ(get("rs_smax"), "1" + std::string(300, '0'));
  EXPECT_EQ(get("min_overlap"), "0." + std::string(299, '0') + "1");
  EXPECT_EQ(get("hho_p"), "0." + std::string(323, '0') + "5");

  tvk_engine* other = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(tvk_configure(other, changed.data(), changed.size()), 0);
  std::string again(tvk_settings(other, nullptr, 0), '\0');
  tvk_settings(other, again.data(), again.size());
  EXPECT_EQ(again, changed);
  tvk_destroy(other);

  // And back to the defaults.
  EXPECT_EQ(configure(kDefaults), 0);
  EXPECT_EQ(document(), kDefaults);
}

}  // namespace
