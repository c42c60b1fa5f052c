// Sample pairs and their 45 moment sums, for tests of the moment-sum scores.
#pragma once

#include <array>
#include <vector>

#include "moments.h"

namespace samples {

struct Sample {
  double w = 1;
  std::array<double, 4> a{}, b{};  // moving and fixed features
};

// The 45 sums in the library's layout, accumulated directly.
inline moments::Sums sumsOf(const std::vector<Sample>& v) {
  moments::Sums s{};
  for (const Sample& p : v) {
    s[0] += p.w;
    for (int i = 0; i < 4; ++i) {
      s[1 + i] += p.w * p.a[i];
      s[5 + i] += p.w * p.b[i];
      for (int j = 0; j < 4; ++j) s[9 + 4 * i + j] += p.w * p.a[i] * p.b[j];
      for (int j = i; j < 4; ++j) {
        s[25 + moments::tri(i, j)] += p.w * p.a[i] * p.a[j];
        s[35 + moments::tri(i, j)] += p.w * p.b[i] * p.b[j];
      }
    }
  }
  return s;
}

// The copula features: powers of one normal score per side.
inline Sample powers(double za, double zb, double w = 1) {
  Sample p;
  p.w = w;
  p.a = {za, za * za, za * za * za, za * za * za * za};
  p.b = {zb, zb * zb, zb * zb * zb, zb * zb * zb * zb};
  return p;
}

// Sum over the sample's features of g_k times the product that sum k adds
// per unit weight (1, a_i, b_j, a_i b_j, a_i a_j, b_i b_j).
inline double perWeight(const std::array<double, 45>& g, const Sample& p) {
  double r = g[0];
  for (int i = 0; i < 4; ++i) {
    r += g[1 + i] * p.a[i] + g[5 + i] * p.b[i];
    for (int j = 0; j < 4; ++j) r += g[9 + 4 * i + j] * p.a[i] * p.b[j];
    for (int j = i; j < 4; ++j)
      r += g[25 + moments::tri(i, j)] * p.a[i] * p.a[j] + g[35 + moments::tri(i, j)] * p.b[i] * p.b[j];
  }
  return r;
}

// The change of the score by the moving features of one sample (weight w)
// moving by da, from the coefficients: w 2 da^T (W (b - mu_B) - M (a - mu_A)),
// plus w da^T g_1..4 for the generic coefficients (flag 1).
inline double featureRule(const moments::Stats& st, const Sample& p, const std::array<double, 4>& da) {
  const auto& c = st.coef;
  double r = 0;
  for (int i = 0; i < 4; ++i) {
    double v = 0;
    for (int j = 0; j < 4; ++j) v += c[4 * i + j] * (p.b[j] - c[16 + j]) - c[20 + 4 * i + j] * (p.a[j] - c[36 + j]);
    r += 2 * da[i] * v;
    if (c[101] == 1) r += da[i] * c[40 + 1 + i];
  }
  return p.w * r;
}

inline std::array<double, 45> gradOf(const moments::Stats& st) {
  std::array<double, 45> g;
  for (int k = 0; k < 45; ++k) g[k] = st.coef[40 + k];
  return g;
}

}  // namespace samples
