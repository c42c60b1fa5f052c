// The displacement field and the export bundle through the C API: the field
// against a host computation for poses and lattices, the archive read by
// Python's zipfile and by unzip, the field file by teem's unu, and the
// archive's size rules and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/field.h"
#include "support/host.h"
#include "support/tools.h"
#include "tarvik.h"

namespace {

using namespace testsupport;

constexpr uint32_t kLw = 48, kLh = 40;  // moving image
constexpr uint32_t kRw = 40, kRh = 32;  // fixed image

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double kPerspective[9] = {0.95, 0.04, 2.5, -0.03, 1.02, -1.5, 4e-4, -3e-4, 1};

// An engine holding a moving and a fixed image of different sizes.
struct Pair {
  Handle e;
  Pair() { setPair(e, texture(kLw, kLh, 3), texture(kRw, kRh, 4)); }
};

std::vector<float> displacement(tvk_engine* e) {
  std::vector<float> f(2 * kRw * kRh, -99.0f);
  EXPECT_EQ(tvk_displacement(e, f.data(), f.size()), 0) << takeError(e);
  return f;
}

std::vector<uint8_t> exportWarp(tvk_engine* e, const std::string& stem) {
  const int64_t n = tvk_export_warp(e, stem.data(), stem.size(), nullptr, 0);
  EXPECT_GT(n, 0) << takeError(e);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  EXPECT_EQ(tvk_export_warp(e, stem.data(), stem.size(), out.data(), out.size()), n);
  return out;
}

TEST(Displacement, MatchesHostComputation) {
  Pair p;
  double sim[9], shift[9] = {1, 0, 3.25, 0, 1, -2.5, 0, 0, 1};
  similarity(12, 1.1, 1.5, -2, kRw / 2.0, kRh / 2.0, sim);
  const struct {
    const char* name;
    const double* H;
    int lattice;  // 0 none, 1 on the fixed image, 2 on the moving image
  } cases[] = {
      {"identity", kIdentity, 0},          {"translation", shift, 0},       {"similarity", sim, 0},
      {"perspective", kPerspective, 0},    {"target lattice", sim, 1},      {"source lattice", sim, 2},
      {"perspective and lattice", kPerspective, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(p.e, "{\"ffd\":false}");
    Lattice l;
    if (c.lattice != 0) l = setLattice(p.e, 5, c.lattice == 2);
    tvk_set_pose(p.e, c.H);
    const std::vector<float> got = displacement(p.e);
    const std::vector<double> want = referenceField(c.H, kLw, kLh, kRw, kRh, c.lattice != 0 ? &l : nullptr);
    double worst = 0;
    for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::fabs(got[k] - want[k]));
    EXPECT_LT(worst, 1e-4);
    if (c.H == kIdentity) {
      EXPECT_EQ(worst, 0.0);
    }
  }
}

TEST(Displacement, Errors) {
  Handle fresh;
  float one = 0;
  EXPECT_EQ(tvk_displacement(fresh, &one, 1), -1);
  EXPECT_EQ(takeError(fresh), "displacement: NoImages");

  Pair p;
  std::vector<float> buf(2 * kRw * kRh + 1, 7.0f);
  EXPECT_EQ(tvk_displacement(p.e, buf.data(), 2 * kRw * kRh - 1), -1);
  EXPECT_EQ(takeError(p.e), "displacement: BufferTooSmall");
  EXPECT_EQ(buf[0], 7.0f);  // nothing written
  EXPECT_EQ(tvk_displacement(p.e, nullptr, 0), -1);
  EXPECT_EQ(takeError(p.e), "displacement: BufferTooSmall");
  EXPECT_EQ(tvk_displacement(p.e, buf.data(), 2 * kRw * kRh), 0);
  EXPECT_EQ(buf[2 * kRw * kRh], 7.0f);  // the rest of the buffer stays

  // A non-finite pose would come out as a field of zeros.
  double bad[9] = {1, 0, std::numeric_limits<double>::quiet_NaN(), 0, 1, 0, 0, 0, 1};
  tvk_set_pose(p.e, bad);
  EXPECT_EQ(tvk_displacement(p.e, buf.data(), buf.size()), -1);
  EXPECT_EQ(takeError(p.e), "displacement: NotFinite");
}

// The members that Python's zipfile finds ("<name> <compress type> <size>"
// per line) and their extracted bytes.
struct Unpacked {
  std::string listing;
  std::string nrrd, tfm;
};

Unpacked unpack(const std::vector<uint8_t>& archive, const std::string& stem) {
  ScratchDir dir;
  writeFile(dir / "bundle.zip", archive);
  Unpacked u;
  u.listing = pythonUnzip(dir / "bundle.zip", dir / "out");
  EXPECT_EQ(runTool("unzip -tqq '" + (dir / "bundle.zip") + "' >/dev/null 2>&1"), 0);
  u.nrrd = readFile(dir / ("out/" + stem + "_Warp.nrrd"));
  u.tfm = readFile(dir / ("out/" + stem + ".tfm"));
  return u;
}

// The raw data of a field file: the bytes after the header's empty line.
std::string nrrdData(const std::string& file) {
  const size_t at = file.find("\n\n");
  return at == std::string::npos ? std::string() : file.substr(at + 2);
}

std::string line(const std::string& text, size_t index) {
  std::istringstream s(text);
  std::string l;
  for (size_t i = 0; i <= index; ++i) std::getline(s, l);
  return l;
}

TEST(ExportWarp, ArchiveReadByZipTools) {
  if (python().empty() || !haveTool("unzip")) GTEST_SKIP() << "python3 or unzip not installed";
  Pair p;
  double sim[9];
  similarity(-8, 0.95, 2, 1, kRw / 2.0, kRh / 2.0, sim);
  const struct {
    const char* name;
    const double* H;
    int lattice;
    std::string stem;
    bool tfm;
  } cases[] = {
      {"affine", sim, 0, "reg", true},
      {"perspective", kPerspective, 0, "reg", false},
      {"affine and target lattice", sim, 1, "run 7", true},
      {"affine and source lattice", sim, 2, "\xC3\xBC" "ber", true},
      {"perspective and lattice", kPerspective, 1, "reg", false},
      {"empty stem", kIdentity, 0, "", true},
      {"longest stem: a 255-byte member name", kIdentity, 0, std::string(245, 's'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(p.e, "{\"ffd\":false}");
    if (c.lattice != 0) setLattice(p.e, 4, c.lattice == 2);
    tvk_set_pose(p.e, c.H);
    const Unpacked u = unpack(exportWarp(p.e, c.stem), c.stem);
    const std::string field_size = std::to_string(u.nrrd.size());
    std::string want = c.stem + "_Warp.nrrd 0 " + field_size + "\n";
    if (c.tfm) want += c.stem + ".tfm 0 " + std::to_string(u.tfm.size()) + "\n";
    EXPECT_EQ(u.listing, want);

    // The field file's data are the field of tvk_displacement, byte for byte.
    const std::vector<float> f = displacement(p.e);
    EXPECT_EQ(nrrdData(u.nrrd), std::string(reinterpret_cast<const char*>(f.data()), f.size() * 4));
    EXPECT_EQ(line(u.nrrd, 0), "NRRD0005");
    EXPECT_EQ(line(u.nrrd, 6), "sizes: 2 " + std::to_string(kRw) + " " + std::to_string(kRh));
    EXPECT_EQ(line(u.nrrd, 14), c.lattice == 0           ? "# B-spline off"
                                : c.lattice == 1         ? "# B-spline cubic FFD  4\xC3\x97" "4  frame=target"
                                                         : "# B-spline cubic FFD  4\xC3\x97" "4  frame=source");
    if (c.tfm) {
      EXPECT_EQ(line(u.tfm, 0), "#Insight Transform File V1.0");
    }
  }
}

TEST(ExportWarp, TransformTexts) {
  if (python().empty()) GTEST_SKIP() << "python3 not installed";
  Pair p;
  tvk_set_pose(p.e, kIdentity);
  EXPECT_EQ(unpack(exportWarp(p.e, "id"), "id").tfm,
            "#Insight Transform File V1.0\n#Transform 0\nTransform: AffineTransform_double_2_2\n"
            "Parameters: 1.0000000000000000 0.0000000000000000 0.0000000000000000 1.0000000000000000 "
            "0.0000000000000000 0.0000000000000000\nFixedParameters: 0 0\n");

  // A pose scaled as a whole is the same affine map.
  const double scaled[9] = {2, 0, 4, 0, 2, -6, 0, 0, 2};
  const double unit[9] = {1, 0, 2, 0, 1, -3, 0, 0, 1};
  tvk_set_pose(p.e, scaled);
  const std::string a = unpack(exportWarp(p.e, "s"), "s").tfm;
  tvk_set_pose(p.e, unit);
  EXPECT_EQ(a, unpack(exportWarp(p.e, "s"), "s").tfm);
  EXPECT_NE(a.find("AffineTransform"), std::string::npos);

  // An all-zero lattice still makes a composite; g = 16 gives 648 parameters.
  configure(p.e, "{\"ffd\":true,\"ffd_grid\":16,\"ffd_source\":false}");
  const std::string c = unpack(exportWarp(p.e, "z"), "z").tfm;
  EXPECT_EQ(line(c, 2), "Transform: CompositeTransform_double_2_2");
  EXPECT_EQ(line(c, 4), "Transform: AffineTransform_double_2_2");
  EXPECT_EQ(line(c, 8), "Transform: BSplineTransform_double_2_2");
  std::istringstream params(line(c, 9).substr(std::string("Parameters: ").size()));
  size_t count = 0;
  for (std::string v; params >> v; ++count) EXPECT_EQ(v, "0.0000000000000000");
  EXPECT_EQ(count, 648u);
  EXPECT_EQ(line(c, 10).substr(0, 55), "FixedParameters: 18.000000000000000 18.000000000000000 ");
}

TEST(ExportWarp, SizeQueryCopiesWholeOrNothing) {
  Pair p;
  tvk_set_pose(p.e, kPerspective);
  const int64_t n = tvk_export_warp(p.e, "reg", 3, nullptr, 0);
  ASSERT_GT(n, 0) << takeError(p.e);
  std::vector<uint8_t> buf(size_t(n), 0xAB);
  EXPECT_EQ(tvk_export_warp(p.e, "reg", 3, buf.data(), size_t(n) - 1), n);
  EXPECT_EQ(buf, std::vector<uint8_t>(size_t(n), 0xAB));
  EXPECT_EQ(tvk_export_warp(p.e, "reg", 3, buf.data(), buf.size()), n);
  EXPECT_EQ(buf, exportWarp(p.e, "reg"));

  // One member: the field file plus 30 + 13 + 46 + 13 + 22 bytes; the
  // central directory starts right after it, the end record closes it.
  auto le32 = [&](size_t at) {
    return uint32_t(buf[at]) | uint32_t(buf[at + 1]) << 8 | uint32_t(buf[at + 2]) << 16 | uint32_t(buf[at + 3]) << 24;
  };
  const uint32_t field_len = le32(18);
  EXPECT_EQ(uint64_t(n), field_len + 124u);
  EXPECT_EQ(le32(size_t(n) - 22), 0x06054B50u);
  EXPECT_EQ(le32(size_t(n) - 6), 30u + 13u + field_len);
  EXPECT_EQ(le32(30u + 13u + field_len), 0x02014B50u);
}

TEST(ExportWarp, Refusals) {
  Handle fresh;
  EXPECT_EQ(tvk_export_warp(fresh, "reg", 3, nullptr, 0), -1);
  EXPECT_EQ(takeError(fresh), "export_warp: NoImages");

  Pair p;
  // The field file's name, stem + "_Warp.nrrd", is the longer member name;
  // 255 bytes is the longest file name there is to extract it to.
  const std::string longest(245, 'a'), too_long(246, 'a');
  std::string longest_utf8;  // 81 three-byte characters, 243 bytes
  for (int i = 0; i < 81; ++i) longest_utf8 += "\xE2\x82\xAC";
  const struct {
    std::string stem;
    const char* error;  // nullptr: accepted
  } stems[] = {
      {"a/b", "BadStem"},
      {"/abs", "BadStem"},
      {"a\\b", "BadStem"},
      {"..", "BadStem"},
      {"x..y", "BadStem"},
      {std::string("a\0b", 3), "BadStem"},
      {"\xFF", "BadStem"},
      {"\xC0\xAF", "BadStem"},          // overlong "/"
      {"\xE2\x82", "BadStem"},          // cut short
      {"\xED\xA0\x80", "BadStem"},      // a surrogate
      {"\xF4\x90\x80\x80", "BadStem"},  // above U+10FFFF
      {too_long, "BadStem"},
      {longest_utf8 + "aaa", "BadStem"},  // 246 bytes in 84 characters
      {std::string(65526, 'a'), "BadStem"},
      {longest, nullptr},
      {longest_utf8 + "aa", nullptr},
      {"reg.v2 \xE2\x82\xAC", nullptr},
      {"", nullptr},
  };
  for (const auto& s : stems) {
    SCOPED_TRACE(s.stem.substr(0, 16));
    const int64_t n = tvk_export_warp(p.e, s.stem.data(), s.stem.size(), nullptr, 0);
    if (s.error == nullptr) {
      EXPECT_GT(n, 0) << takeError(p.e);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(takeError(p.e), std::string("export_warp: ") + s.error);
    }
  }
  EXPECT_EQ(tvk_export_warp(p.e, nullptr, 2, nullptr, 0), -1);
  EXPECT_EQ(takeError(p.e), "export_warp: BadStem");
  EXPECT_GT(tvk_export_warp(p.e, nullptr, 0, nullptr, 0), 0);

  // Nothing non-finite is written as a silent "0", and a pose that maps no
  // fixed pixel is not passed off as the identity's field of zeros. Both
  // calls refuse such a pose and write nothing.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double H[9];
    bool refused;
  } poses[] = {
      {"NaN entry", {1, 0, 0, 0, 1, 0, nan, 0, 1}, true},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"rank one, entries 1e200", {1e200, 1e200, 1e200, 1e200, 1e200, 1e200, 1e200, 1e200, 1e200}, true},
      {"rank two", {1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
      {"rank two, affine", {1, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {"rank two, entries 1e-200", {1e-200, 2e-200, 3e-200, 4e-200, 5e-200, 6e-200, 7e-200, 8e-200, 9e-200}, true},
      {"rank two to rounding", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}, true},
      {"regular, inverse beyond range", {2e200, 0, 0, 0, 2e200, 0, 0, 0, 1e200}, true},
      {"regular, no pixel mapped", {2e-100, 0, 0, 0, 2e-100, 0, 0, 0, 1e-100}, true},
      {"tiny scale, strong perspective", {1e-6, 0, 5, 0, 1e-6, -3, 2e-2, -1e-2, 1}, false},
      {"tiny scale, far shift", {1e-7, 0, 3e4, 0, 2e-7, -2e4, 0, 0, 1}, false},
  };
  for (const auto& c : poses) {
    SCOPED_TRACE(c.name);
    tvk_set_pose(p.e, c.H);
    std::vector<float> field(2 * kRw * kRh, -99.0f);
    std::vector<uint8_t> archive(1 << 16, 0xAB);
    const int32_t st = tvk_displacement(p.e, field.data(), field.size());
    const std::string field_error = takeError(p.e);
    const int64_t n = tvk_export_warp(p.e, "r", 1, archive.data(), archive.size());
    const std::string warp_error = takeError(p.e);
    if (c.refused) {
      EXPECT_EQ(st, -1);
      EXPECT_EQ(field_error, "displacement: NotFinite");
      EXPECT_EQ(std::count(field.begin(), field.end(), -99.0f), std::ssize(field));  // untouched
      EXPECT_EQ(n, -1);
      EXPECT_EQ(warp_error, "export_warp: NotFinite");
      EXPECT_EQ(std::count(archive.begin(), archive.end(), 0xAB), std::ssize(archive));
    } else {
      EXPECT_EQ(st, 0) << field_error;
      const std::vector<double> want = referenceField(c.H, kLw, kLh, kRw, kRh, nullptr);
      for (size_t k = 0; k < want.size(); ++k)
        ASSERT_NEAR(field[k], want[k], 1e-6 * std::max(1.0, std::fabs(want[k]))) << k;
      // The archive's first member is the field file: its data is this field.
      ASSERT_GT(n, 0) << warp_error;
      const std::string data = nrrdData(std::string(archive.begin() + 30, archive.begin() + n));
      ASSERT_GE(data.size(), field.size() * 4);
      EXPECT_EQ(std::memcmp(data.data(), field.data(), field.size() * 4), 0);
    }
  }
  tvk_set_pose(p.e, kIdentity);
  Lattice l = setLattice(p.e, 4, false);
  l.cps[5] = std::numeric_limits<float>::infinity();
  ASSERT_EQ(tvk_set_ffd(p.e, l.cps.data(), l.cps.size()), 0);
  EXPECT_EQ(tvk_export_warp(p.e, "r", 1, nullptr, 0), -1);
  EXPECT_EQ(takeError(p.e), "export_warp: NotFinite");
  configure(p.e, "{\"ffd\":false}");  // a lattice that is off is not exported
  EXPECT_GT(tvk_export_warp(p.e, "r", 1, nullptr, 0), 0);
}

TEST(ExportWarp, FieldFileReadByTeem) {
  if (unu().empty() || python().empty()) GTEST_SKIP() << "teem's unu or python3 not installed";
  Pair p;
  setLattice(p.e, 5, false);
  tvk_set_pose(p.e, kPerspective);
  const std::vector<float> f = displacement(p.e);
  ScratchDir dir;
  writeFile(dir / "b.zip", exportWarp(p.e, "t"));
  ASSERT_NE(pythonUnzip(dir / "b.zip", dir.path.string()), "");
  // dx and dy planes as text, one row of the fixed image per line.
  for (int c = 0; c < 2; ++c) {
    std::string text;
    ASSERT_EQ(runTool(unu() + " slice -a 0 -p " + std::to_string(c) + " -i '" + (dir / "t_Warp.nrrd") + "' | " +
                          unu() + " save -f text -o -",
                      &text),
              0);
    std::istringstream s(text);
    std::vector<double> v;
    for (double x; s >> x;) v.push_back(x);
    ASSERT_EQ(v.size(), size_t(kRw) * kRh);
    for (size_t k = 0; k < v.size(); ++k) ASSERT_NEAR(v[k], f[2 * k + c], 1e-5 * (1 + std::fabs(v[k]))) << k;
  }
}

}  // namespace
