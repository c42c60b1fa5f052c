// The exact 17-digit number writer against worked examples, the C library's
// own reading of the text, and the exporters' limits that no engine can
// reach through the C API (a field too large for the archive's 32-bit
// fields, more members than an archive takes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "export/bundle.h"
#include "export/number.h"
#include "export/zip.h"

namespace {

std::string fmt(double v) {
  exporter::Text t;
  EXPECT_TRUE(exporter::fmtNum(t, v).ok());
  return t.str();
}

// The significant digits of a written number: the mantissa's digits with
// the leading zeros dropped.
size_t significantDigits(const std::string& s) {
  const size_t e = s.find('e');
  const std::string mant = s.substr(0, e);
  std::string digits;
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? 0 : digits.size() - first;
}

TEST(NumberWriter, WorkedExamplesAndEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } rows[] = {
      {1, "1.0000000000000000"},
      {0.5, "0.50000000000000000"},
      {-1.5, "-1.5000000000000000"},
      {100, "100.00000000000000"},
      {123456789.125, "123456789.12500000"},
      {0.1, "0.10000000000000001"},
      {0.001, "0.0010000000000000000"},
      {1e-5, "0.000010000000000000001"},
      {1e16, "10000000000000000"},
      {1e15, "1000000000000000.0"},
      {1e17, "1.0000000000000000e+17"},
      {-2.5e20, "-2.5000000000000000e+20"},
      {1e23, "9.9999999999999992e+22"},
      {1000000000000000.25, "1000000000000000.3"},  // an exact half goes up
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324"},
      {1e-7, "1.0000000000000000e-7"},
      {1e-6, "0.0000010000000000000000"},
      {-0.0, "0.0000000000000000"},
      {0.0, "0.0000000000000000"},
      {nan, "0"},
      {inf, "0"},
      {-inf, "0"},
  };
  for (const auto& r : rows) EXPECT_EQ(fmt(r.v), r.text) << r.v;
}

TEST(NumberWriter, CarryAcrossAPowerOfTenMovesTheExponent) {
  // 99999999999999999.5 * 10^-20 is not a double, but the double just below
  // 1e-3 rounds to 17 nines plus a carry.
  const double below = std::nextafter(1e-3, 0.0);
  const std::string s = fmt(below);
  EXPECT_EQ(std::strtod(s.c_str(), nullptr), below) << s;
  EXPECT_EQ(significantDigits(s), 17u) << s;
  EXPECT_EQ(fmt(9.99999999999999999e22), "9.9999999999999992e+22");
}

TEST(NumberWriter, RandomBitPatternsReadBackExactly) {
  std::mt19937_64 rng(20240607);
  size_t subnormals = 0;
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = rng();
    if (i % 10 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // a subnormal every tenth draw
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0.0) continue;
    if (std::fpclassify(v) == FP_SUBNORMAL) ++subnormals;
    const std::string s = fmt(v);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    ASSERT_EQ(significantDigits(s), 17u) << s;
  }
  EXPECT_GT(subnormals, 9000u);
}

TEST(NumberWriter, ListsAreSeparatedByOneBlank) {
  exporter::Text t;
  ASSERT_TRUE(exporter::params(t, std::vector<double>{}).ok());
  EXPECT_EQ(t.str(), "");
  ASSERT_TRUE(exporter::params(t, std::vector<double>{2}).ok());
  EXPECT_EQ(t.str(), "2.0000000000000000");
  exporter::Text u;
  ASSERT_TRUE(exporter::params(u, std::vector<double>{1, -0.25, 0}).ok());
  EXPECT_EQ(u.str(), "1.0000000000000000 -0.25000000000000000 0.0000000000000000");
}

TEST(ArchiveLimits, RefusedBeforeBuilding) {
  // 40000 x 40000 fixed pixels: a field of 12.8 GB, beyond the 32-bit sizes.
  exporter::Opts o;
  o.lw = o.lh = 64;
  o.rw = o.rh = 40000;
  auto r = exporter::bundle("reg", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ArchiveTooLarge);

  const exporter::File nine[9] = {};
  EXPECT_EQ(exporter::zipFits(nine).error(), Error::ArchiveTooLarge);
}

TEST(ArchiveLimits, Crc32CheckValue) {
  EXPECT_EQ(exporter::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(exporter::crc32(""), 0u);
}

}  // namespace
