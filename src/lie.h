// Pose algebra: pose groups and their tangent generators, normalised image
// units, pose inverse and product, point mapping, the canvas that holds both
// images under a pose, small linear solvers, the rounding and length helpers
// whose exact results other modules compare, and the fits of a pose to point
// pairs.
//
// A pose H is nine f64, row-major, mapping a 1-based homogeneous moving-image
// pixel to the 1-based fixed-image pixel. Everything here is f64, stateless
// and allocation-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "linalg.h"

namespace lie {

// The pose group: affine (6 tangent coordinates) or homography (8).
enum class Group : uint32_t { affine = 0, homography = 1 };

using Mat3 = linalg::Mat3;              // row-major 3x3
using Tangent = std::array<double, 8>;  // entries from nKeys(group) on are 0
using Vec2 = std::array<double, 2>;

// The canvas holding both images under a pose: canvas pixel (i, j) is the
// 0-based fixed pixel (i + ox, j + oy); ox, oy <= 0; w, h >= 8.
struct Frame {
  int32_t ox = 0;
  int32_t oy = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

inline constexpr Mat3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Number of tangent coordinates of a group: 6 (affine) or 8 (homography).
size_t nKeys(Group g);

// a*b; each entry summed over k = 0, 1, 2 in that order.
Mat3 mul3(const Mat3& a, const Mat3& b);
// 1, -1, or 0 (for 0 and NaN).
double sign(double x);
// Inverse by the adjugate, refined by one Newton step. The determinant's
// magnitude is floored at 1e-18 (sign kept); an exactly singular matrix
// gives non-finite entries.
Mat3 inv3(const Mat3& m);
// The mapped point; a projective denominator below 1e-8 in magnitude
// becomes +1e-8.
Vec2 mapPt(const Mat3& H, double x, double y);
// Mean of the four mapped corner pixel centres of a w x h moving image.
Vec2 movingCentroid(const Mat3& H, double w, double h);
// The matrix from 1-based pixels of a w0 x h0 image to normalised units,
// where the image's outer pixel edges lie at -1 and +1.
Mat3 destN(double w0, double h0);

// Sum of x_k G_k in normalised coordinates, and its inverse on the group's
// algebra.
Mat3 hat(const Tangent& x, Group g);
Tangent vee(const Mat3& A, Group g);
// Matrix exponential by scaling and squaring (at most 10 squarings).
Mat3 expm3(const Mat3& A);
// H divided by H8 (unless |H8| <= 1e-12) and, for affine, with the
// projective row replaced by 0, 0, 1.
Mat3 projectGroup(const Mat3& H, Group g);
// The pose after the tangent step x, taken on the fixed-image side in the
// normalised units of a dw x dh fixed image: N^-1 expm(hat x) N H0.
Mat3 composeN(const Mat3& H0, const Tangent& x, Group g, double dw, double dh);
// The generator matrices; with dest = (w, h) the pixel-space generators
// N^-1 G_k N of that image. Entries from nKeys(g) on are zero matrices.
std::array<Mat3, 8> generators(Group g, std::optional<Vec2> dest);
// The inverse direction's gradient (over its own tangent coordinates, in the
// moving image's normalised units) re-expressed over the forward tangent
// coordinates of pose H. Linear in g_inv.
Tangent adjointGrad(const Tangent& g_inv, const Mat3& H, Group g, double movW, double movH, double fixW,
                    double fixH);
// g scaled to unit length over the group's coordinates (unchanged when its
// length is below 1e-18).
Tangent unitAscent(const Tangent& g, Group grp);
// Solves A x = b (A n x n row-major, n <= 8) by Gauss-Jordan elimination with
// partial pivoting. Fails on a pivot below 1e-300 or not finite, on a
// non-finite solution entry, and for n > 8. Entries from n on are 0.
std::optional<std::array<double, 8>> solveLinear(const double* A, const double* b, size_t n);

// The canvas that holds the moving image (lw x lh) under H and the fixed
// image (rw x rh), clamped to +-2 max(lw, rw, lh, rh, 8) around the fixed
// image.
Frame regFrame(const Mat3& H, uint32_t lw, uint32_t lh, uint32_t rw, uint32_t rh);
// H followed by the shift into the canvas: 1-based moving pixel to 1-based
// canvas pixel.
Mat3 canvasH(const Mat3& H, const Frame& fr);

// Rounding with halves toward +infinity (2.5 -> 3, -2.5 -> -2).
double jsRound(double x);
// Rounding with halves away from zero (2.5 -> 3, -2.5 -> -3).
double mround(double x);
// Euclidean length, scaled by the largest magnitude and summed with
// compensation in the given order. Infinity wins over NaN.
double jsHypotN(std::span<const double> values);
double jsHypot(double a, double b);

// ---- Fits of a pose to point pairs --------------------------------------
//
// src[i] -> dst[i] for i < src.size(); w holds one weight per pair, or is
// empty for weight 1 everywhere. Only pairs with positive weight take part.
// A fit fails (no value) on input that determines no pose: fewer usable
// pairs than the model needs (3 affine, 4 homography), non-finite
// coordinates of a usable pair or any non-finite weight, dst or w shorter
// than src, coincident or collinear points, or a result that is not finite
// or maps the plane onto a line.

// Weighted least-squares affine transform; last row 0, 0, 1.
std::optional<Mat3> HAffineFromPts(std::span<const Vec2> src, std::span<const Vec2> dst,
                                   std::span<const double> w = {});
// Weighted direct linear transform in the given coordinates (not
// normalised): 48 steps of inverse iteration on the normal matrix, scaled so
// that H8 = 1 when |H8| > 1e-12.
std::optional<Mat3> HHomographyFromPts(std::span<const Vec2> src, std::span<const Vec2> dst,
                                       std::span<const double> w = {});
// Solves a 9x9 system by Gauss-Jordan elimination with partial pivoting on
// copies; a zero pivot becomes 1e-18, so it never fails.
std::array<double, 9> solveSquare9(const std::array<double, 81>& A, const std::array<double, 9>& b);

}  // namespace lie
