// Fixed-size linear algebra on small square matrices of f64, stored
// row-major in std::array (entry (i, j) of an N x N matrix at i * N + j):
// products, transposes and Cholesky factors, shared by the pose algebra, the
// moment-sum scores and their tests. Header-only and allocation-free.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

namespace linalg {

using Mat3 = std::array<double, 9>;
using Mat4 = std::array<double, 16>;

// The side N of an N x N matrix of S entries (0 when S is no square).
constexpr size_t sideOf(size_t S) {
  size_t n = 1;
  while (n * n < S) ++n;
  return n * n == S ? n : 0;
}
template <size_t S>
constexpr size_t side() {
  static_assert(sideOf(S) != 0, "a square matrix");
  return sideOf(S);
}

// a * b; each entry is summed over k in ascending order, starting with the
// k = 0 product.
template <size_t S>
std::array<double, S> mul(const std::array<double, S>& a, const std::array<double, S>& b) {
  constexpr size_t N = side<S>();
  std::array<double, S> out;
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) {
      double acc = a[N * i] * b[j];
      for (size_t k = 1; k < N; ++k) acc += a[N * i + k] * b[N * k + j];
      out[N * i + j] = acc;
    }
  return out;
}

template <size_t S>
std::array<double, S> transpose(const std::array<double, S>& a) {
  constexpr size_t N = side<S>();
  std::array<double, S> out;
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) out[N * j + i] = a[N * i + j];
  return out;
}

// The lower Cholesky factor L of a symmetric G = L L^T (entries above the
// diagonal 0), or none unless every pivot is positive. Only the lower
// triangle of G is read.
template <size_t S>
std::optional<std::array<double, S>> chol(const std::array<double, S>& G) {
  constexpr size_t N = side<S>();
  std::array<double, S> L{};
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double s = G[N * i + j];
      for (size_t k = 0; k < j; ++k) s -= L[N * i + k] * L[N * j + k];
      if (i == j) {
        if (!(s > 0)) return std::nullopt;
        L[N * i + i] = std::sqrt(s);
      } else {
        L[N * i + j] = s / L[N * j + j];
      }
    }
  return L;
}

// (L L^T)^-1 from a lower Cholesky factor L, one column at a time by forward
// and back substitution.
template <size_t S>
std::array<double, S> cholInverse(const std::array<double, S>& L) {
  constexpr size_t N = side<S>();
  std::array<double, S> X{};
  for (size_t c = 0; c < N; ++c) {
    double y[N];
    for (size_t i = 0; i < N; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (size_t k = 0; k < i; ++k) v -= L[N * i + k] * y[k];
      y[i] = v / L[N * i + i];
    }
    for (size_t i = N; i-- > 0;) {
      double v = y[i];
      for (size_t k = i + 1; k < N; ++k) v -= L[N * k + i] * X[N * k + c];
      X[N * i + c] = v / L[N * i + i];
    }
  }
  return X;
}

}  // namespace linalg
