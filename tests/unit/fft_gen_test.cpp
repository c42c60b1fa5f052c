// The WGSL text generators of the FFT and the layout rules of its plans.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fft/fft.h"

namespace {

std::string dftText(uint32_t R, double sign) {
  fft::Writer w;
  EXPECT_TRUE(fft::radixDft(w, R, sign).ok());
  return w.take();
}

// Evaluates the straight-line text of a radix DFT ("let name=expr;" with
// sums of names and "(literal)*name" terms) on the host, in double.
class Eval {
 public:
  std::map<std::string, double> vars;

  bool run(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find(';', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view st = trim(text.substr(pos, end - pos));
      pos = end + 1;
      if (st.empty()) continue;
      if (!st.starts_with("let ")) return false;
      const size_t eq = st.find('=');
      if (eq == std::string_view::npos) return false;
      double v;
      if (!expr(st.substr(eq + 1), v)) return false;
      vars[std::string(st.substr(4, eq - 4))] = v;
    }
    return true;
  }

 private:
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  }
  bool expr(std::string_view e, double& out) {
    out = 0;
    size_t i = 0;
    while (i < e.size()) {
      double sign = 1;
      if (e[i] == '+' || e[i] == '-') {
        sign = e[i] == '-' ? -1 : 1;
        ++i;
      }
      double coeff = 1;
      if (i < e.size() && e[i] == '(') {
        const size_t close = e.find(")*", i);
        if (close == std::string_view::npos) return false;
        coeff = std::stod(std::string(e.substr(i + 1, close - i - 1)));
        i = close + 2;
      }
      size_t j = i;
      while (j < e.size() && e[j] != '+' && e[j] != '-') ++j;
      const std::string name(e.substr(i, j - i));
      if (name == "0.0") {
        coeff = 0;
      } else {
        auto it = vars.find(name);
        if (it == vars.end()) return false;
        coeff *= it->second;
      }
      out += sign * coeff;
      i = j;
    }
    return true;
  }
};

TEST(FftText, NumbersAndTerms) {
  EXPECT_EQ(fft::jsNum(1), "1");
  EXPECT_EQ(fft::jsNum(1000), "1000");
  EXPECT_EQ(fft::jsNum(0.0625), "0.0625");
  EXPECT_EQ(fft::jsNum(1.0 / 1024), "0.0009765625");
  EXPECT_EQ(fft::jsNum(-0.7071067811865475), "-0.7071067811865475");
  EXPECT_EQ(fft::jsNum(1e-7), "0.0000001");

  auto t = fft::coeffTerm(-0.7071067811865475, "s3r");
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->text, "(0.7071067811865475)*s3r");
  EXPECT_TRUE((*t)->neg);
  EXPECT_FALSE(fft::coeffTerm(1e-13, "x")->has_value());
  EXPECT_EQ((*fft::coeffTerm(1 + 1e-13, "x"))->text, "x");
  EXPECT_TRUE((*fft::coeffTerm(-1 + 1e-13, "x"))->neg);

  std::vector<std::optional<fft::Term>> terms = {std::nullopt, fft::Term{"a", true}, fft::Term{"b", false},
                                                 std::nullopt, fft::Term{"c", true}};
  EXPECT_EQ(*fft::sumTerms(terms), "-a+b-c");
  EXPECT_EQ(*fft::sumTerms({std::nullopt, std::nullopt}), "0.0");
  EXPECT_EQ(*fft::sumTerms({}), "0.0");
}

// Coefficients 0 and +-1 leave no multiplication: radices 2 and 4 are pure
// additions, radix 8 multiplies only by sqrt(1/2).
TEST(FftText, TrivialCoefficientsVanish) {
  for (double sign : {-1.0, 1.0}) {
    EXPECT_EQ(dftText(2, sign).find('*'), std::string::npos);
    EXPECT_EQ(dftText(4, sign).find('*'), std::string::npos);
    const std::string r8 = dftText(8, sign);
    for (size_t at = r8.find('*'); at != std::string::npos; at = r8.find('*', at + 1))
      EXPECT_NEAR(std::stod(r8.substr(r8.rfind('(', at) + 1)), std::sqrt(0.5), 1e-15);
  }
}

// The generated butterflies compute the DFT, for every smooth radix up to 32
// (direct ones and those built from two smaller ones in registers) and both
// directions.
TEST(FftText, RadixTextsComputeTheDft) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-1, 1);
  for (uint32_t R = 1; R <= 32; ++R)
    for (double sign : {-1.0, 1.0}) {
      if (!fft::smooth(R)) continue;
      Eval ev;
      std::vector<std::complex<double>> a(R);
      for (uint32_t k = 0; k < R; ++k) {
        a[k] = {d(rng), d(rng)};
        ev.vars["a" + std::to_string(k) + "r"] = a[k].real();
        ev.vars["a" + std::to_string(k) + "i"] = a[k].imag();
      }
      ASSERT_TRUE(ev.run(dftText(R, sign))) << R;
      for (uint32_t k = 0; k < R; ++k) {
        std::complex<double> want = 0;
        for (uint32_t m = 0; m < R; ++m) want += a[m] * std::polar(1.0, sign * 2 * M_PI * double(k * m) / R);
        EXPECT_NEAR(ev.vars.at("o" + std::to_string(k) + "r"), want.real(), 1e-12) << R << " " << k;
        EXPECT_NEAR(ev.vars.at("o" + std::to_string(k) + "i"), want.imag(), 1e-12) << R << " " << k;
      }
    }
}

std::vector<uint32_t> stages(uint32_t n, bool balance) {
  fft::Radices r;
  EXPECT_TRUE(fft::stagePlan(n, &r, balance).ok()) << n;
  return std::vector<uint32_t>(r.begin(), r.end());
}

// Stage plans: radices up to 32 multiplying back to the length, few stages,
// a large smallest radix when balanced, and never only radices above 16.
TEST(FftLayout, StagePlans) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(stages(1, true), V{});
  EXPECT_EQ(stages(256, true), (V{16, 16}));
  EXPECT_EQ(stages(512, true), (V{32, 16}));
  EXPECT_EQ(stages(1024, true), (V{16, 8, 8}));
  EXPECT_EQ(stages(1024, false), (V{16, 16, 4}));
  EXPECT_EQ(stages(2048, true), (V{16, 16, 8}));
  EXPECT_EQ(stages(1000, true), (V{10, 10, 10}));
  EXPECT_EQ(stages(1170, true).size(), 3u);
  for (uint32_t n = 1; n <= 4096; ++n) {
    if (!fft::smooth(n)) continue;
    for (bool balance : {true, false}) {
      uint64_t p = 1;
      for (uint32_t r : stages(n, balance)) {
        EXPECT_TRUE(r >= 2 && r <= 32) << n;
        p *= r;
      }
      EXPECT_EQ(p, n);
      const auto st = stages(n, balance);
      if (st.size() > 1) {
        EXPECT_LE(*std::min_element(st.begin(), st.end()), 16u) << n;
      }
    }
  }
  fft::Radices r;
  EXPECT_EQ(fft::stagePlan(17, &r, true).error(), Error::NotFactorizable);
}

// Workgroup layouts: at most one butterfly per thread and stage, workgroups
// filled to about 256 threads within 16 KiB of workgroup storage, and the
// tuning caps and sizes.
TEST(FftLayout, BatchAxes) {
  struct Case {
    uint32_t L, M, S, cap, wg_tune;
    uint32_t lpw, wg;
  };
  const Case cases[] = {
      {256, 256, 32768, 0, 0, 8, 128},     // storage holds 8 lines of 256
      {64, 64, 32768, 0, 0, 32, 256},      // 8 butterflies per line: 32 lines fill 256 threads
      {1024, 1024, 32768, 0, 0, 2, 256},   // 16, 8, 8: 128 threads per line
      {2048, 2048, 32768, 0, 0, 1, 256},   // 16, 16, 8
      {1000, 1000, 32768, 0, 0, 2, 200},   // 10, 10, 10
      {4096, 4096, 32768, 0, 0, 1, 256},   // one line beyond 16 KiB where the device holds it
      {64, 3, 32768, 0, 0, 3, 24},         // no more lines than the plane has
      {1024, 1024, 32768, 1, 0, 1, 128},   // lines cap
      {1024, 1024, 32768, 0, 1, 1, 128},   // a tiny forced size is raised to one line
      {1024, 1024, 32768, 0, 512, 2, 512}, // a larger one is kept
      {1, 1, 32768, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    fft::Radices r;
    ASSERT_TRUE(fft::stagePlan(c.L, &r, true).ok());
    const auto got = fft::batchLayout(c.L, c.M, r, c.S, c.cap, c.wg_tune);
    EXPECT_EQ(got.lpw, c.lpw) << c.L << "/" << c.M << "/" << c.cap << "/" << c.wg_tune;
    EXPECT_EQ(got.wg, c.wg) << c.L << "/" << c.M << "/" << c.cap << "/" << c.wg_tune;
  }
  // Any smooth length: one butterfly per thread and stage, within storage
  // where the line passes through workgroup memory (more than one stage).
  for (uint32_t L = 1; L <= 4096; ++L) {
    fft::Radices r;
    if (!fft::stagePlan(L, &r, true).ok()) continue;
    const auto got = fft::batchLayout(L, 4096, r, 32768, 0, 0);
    const uint64_t per_line = L / r.smallest();
    if (per_line <= 1024) {
      EXPECT_LE(uint64_t{got.lpw} * per_line, got.wg) << L;
    }
    EXPECT_LE(got.wg, 1024u) << L;
    if (r.size() > 1) {
      EXPECT_LE(uint64_t{got.lpw} * L * 8, std::max<uint64_t>(16384, 8 * uint64_t{L})) << L;
    }
  }
}

TEST(FftLayout, FourStepSplit) {
  struct Case {
    uint32_t N, S;
    bool force;
    uint32_t d;
  };
  const Case cases[] = {
      {4, 32768, true, 2},      {4096, 32768, true, 64}, {4096, 32768, false, 32}, {8192, 32768, true, 0},
      {3000, 32768, false, 50}, {2058, 32768, false, 42}, {1001, 32768, true, 0},  {3, 32768, false, 0},
      {1000, 32768, true, 25},  {12, 32768, true, 3},     {143, 32768, true, 11},
  };
  for (const Case& c : cases) EXPECT_EQ(fft::fourStepSplit(c.N, c.S, c.force), c.d) << c.N << " " << c.force;
}

}  // namespace
