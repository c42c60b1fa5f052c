// Moment-sum scores: every similarity score of the library is a function of
// 45 weighted moment sums of the two images' feature values over their
// overlap. This module fixes their layout, computes the SMI scores (global,
// exact, calibrated) and the copula scores (E4, lambda-max) from them on the
// host in f64, with the 102 gradient coefficients the gradient passes use,
// and carries the WGSL text of the copula functions for the score kernels.
//
// The 45 sums, with pair weight w, moving features a_0..a_3 and fixed
// features b_0..b_3:
//   0          n = sum w
//   1 + i      sum w a_i
//   5 + j      sum w b_j
//   9 + 4i + j sum w a_i b_j
//   25 + tri   sum w a_i a_j (i <= j)
//   35 + tri   sum w b_i b_j (i <= j)
// tri(i, j) numbers the upper triangle row by row: 0..3, 4..6, 7..8, 9.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "linalg.h"

namespace moments {

// The score family: SMI, or the E4 and lambda-max copula families.
enum class Family : uint8_t { smi = 0, e4 = 1, lmax = 2 };

using Sums = std::array<double, 45>;
using Mat4 = linalg::Mat4;  // row-major
using Mat3 = linalg::Mat3;  // row-major

// ---- Constants shared by the host and the score kernels -------------------
// The WGSL text of the copula functions takes its constants from here.

inline constexpr double kMinCount = 12;        // a score needs n >= 12
inline constexpr double kRidge = 1e-4;         // whitening ridge, lambda-max relative ridge
inline constexpr double kTraceFloor = 1e-12;   // floor of the mean eigenvalue under the ridge
inline constexpr float kNoScore = -3.0e38f;    // the GPU's mark of an undefined score
inline constexpr size_t kCoefs = 102;          // gradient coefficients per pose

// Calibrated exact SMI (maps): cells with n_eff <= 10 score 0; V capped
// below 4.
inline constexpr double kCalMinEff = 10;
inline constexpr double kCalVCap = 4 - 1e-4;

// Copula families, host form.
inline constexpr double kLambda2Max = 0.999999;   // lambda^2 clamp [0, kLambda2Max]
inline constexpr double kDiffStep = 1e-5;         // central-difference step factor
inline constexpr double kDiffStepGpu = 1e-3;      // the same in the per-pose kernel
inline constexpr double kDiffRelN = 1e-3;         // step floor relative to n
inline constexpr double kDiffAbs = 1e-6;          // absolute step floor
inline constexpr double kE4VarFloor = 1e-12;      // E4 needs both variances above this
inline constexpr double kE4DetFloor = 1e-6;       // ... and 1 - rho^2 above this
inline constexpr double kJ7over48 = 0.145833333333333;  // 7/48 in the joint negentropy
inline constexpr double kEigFlat = 1e-30;         // p2 below: all eigenvalues equal
inline constexpr double kRepeatedEig = 1e-20;     // |u|^2 <= this * sc^4: top eigenvalue repeated
inline constexpr double kNormFloor = 1e-300;
inline constexpr int kPowerIters = 64;

// Copula families, GPU form (f32).
inline constexpr double kE4VarFloorGpu = 1e-8;
inline constexpr double kE4DetFloorGpu = 1e-5;
inline constexpr double kJ7over48Gpu = 0.1458333333;
inline constexpr double kEigFlatGpu = 1e-20;      // eigenvalues equal unless p2 > this
inline constexpr double kLambda2MaxGpu = 1 - 1e-6;
inline constexpr double kRepeatedEigGpu = 1e-10;
inline constexpr double kNormFloorGpu = 1e-30;
inline constexpr int kPowerItersGpu = 32;
inline constexpr double kCopulaBoundGpu = 1e30;   // |I| or |Q_ij| at or above: undefined / zero

// tri(i, j) of the layout above (symmetric).
constexpr size_t tri(size_t i, size_t j) {
  if (i > j) return tri(j, i);
  constexpr size_t row[4] = {0, 4, 7, 9};
  return row[i] + (j - i);
}

// One pose's result. coef layout (f32, the same on the GPU):
//   0..15 W, 16..19 mu_B, 20..35 M-hat, 36..39 mu_A, 40..84 g_0..g_44 (the
//   score's derivative by each sum), 85..100 Q (Gauss-Newton weight), 101 flag
//   (1 for the generic coefficients of the copula families).
// An undefined score is score 0, n = s0 and all coefficients 0.
struct Stats {
  double score = 0;
  double n = 0;
  std::array<float, kCoefs> coef{};
};

// Sum of `groups` partial rows of 45 f32 (row p at parts + p * stride),
// widened to f64 and added in ascending p.
Sums sumPart(const float* parts, size_t groups, size_t stride);

// The SMI score n*||C||^2 (global) or n*||L_A^-1 C L_B^-T||^2 (exact, each
// covariance ridged by ridge * max(trace / 4, 1e-12)), with coefficients.
Stats scoreFromMoments(const Sums& s, bool exact, double ridge);


// The calibrated exact score of a map cell: max(z, 0) of the Wilson-Hilferty
// normal score of Pillai's F for V = ||L_A^-1 C L_B^-T||^2 with four features
// per side, n_eff = n / max(area, 1); 0 when n_eff <= 10 or the result is
// NaN. The score kernels compute the same; this is its host reference.
double calibrated(double V, double n, double area);

// ---- Copula families ------------------------------------------------------
// Features are the powers [z, z^2, z^3, z^4] of one normal score z per side.

struct LmaxParts {
  Mat3 LA{};  // lower Cholesky factor of the moving side's ridged 3x3 covariance
  Mat3 S{};   // M M^T; its largest eigenvalue is lambda^2
};

// n * I in nats, I from E4 (fam e4) or lambda-max (any other family); 0 when
// undefined or not finite.
double copulaScore(const Sums& s, Family fam);
// The score and, when with_grad, n >= 12 and the score is not 0, the generic
// coefficients by central differences in the sums (flag 1).
Stats copulaFromMoments(const Sums& s, Family fam, bool with_grad);
// Edgeworth mutual information to fourth-order cumulants; NaN when undefined.
double e4FromSums(const Sums& s);
// -1/2 ln(1 - lambda^2) of the largest canonical correlation between
// [z, z^2, z^3] of the two sides; NaN when undefined.
double lmaxFromSums(const Sums& s, double ridge);
std::optional<LmaxParts> lmaxParts(const Sums& s, double ridge);
// Largest eigenvalue of a symmetric 3x3 (trigonometric form, not clamped).
double topEig3(const Mat3& S);
// The lambda-max Gauss-Newton weight (4x4, zero fourth row and column).
Mat4 lmaxQ(const Sums& s, double ridge);
double jointNegentropy(double w30, double w21, double w12, double w03, double w40, double w31, double w22,
                       double w13, double w04);
double marginalNegentropy(double l3, double l4);
double ipow(double x, int p);

// The WGSL functions of the copula families in their GPU form, with their
// constants as WGSL `const` declarations, ready to be joined to a score
// kernel's module text. Names begin with copula_ / COPULA_; see
// shaders/copula.wgsl for the functions.
std::string copulaWgsl();

}  // namespace moments
