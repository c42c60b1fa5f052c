// The models of the CPU fitter: degeneracy tests of a minimal sample,
// transfer residuals, the checks a fitted model must pass, and the fit of
// listed pairs through the pose fits of the lie module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lie.h"
#include "match/fit.h"

namespace match {

// Twice the signed area of the triangle a, b, c.
double orient(const lie::Vec2& a, const lie::Vec2& b, const lie::Vec2& c);
// +1, -1 or 0.
int sign(double v);

// Whether a sample of 3 (affine) or 4 (homography) pairs can determine a
// model: every triple spans at least 1 px^2 (twice its area >= 2) in both
// images with the same orientation; four points are also in convex
// position in both images.
bool geometricOk(const Pts& pts, std::span<const uint32_t> sample);

// Squared transfer residual of pair i under H; a projective denominator
// below 1e-12 in magnitude becomes +1e-12.
double reproj2(const Mat3& H, const Pts& pts, size_t i);
// reproj2 of every pair into r2 (r2.size() pairs).
void residuals(const Mat3& H, const Pts& pts, std::span<double> r2);

// The projective denominator of every listed pair is at least 1e-10 in
// magnitude, all with the sign of the first.
bool cheiralityOk(const Mat3& H, const Pts& pts, std::span<const uint32_t> idx);
// The normalised linear part keeps orientation and its isotropic scale
// sqrt(det) lies in [lo, hi].
bool scaleOk(const Mat3& H, double lo, double hi);
// Every entry finite, cheiralityOk over idx and scaleOk.
bool modelOk(const Mat3& H, const Pts& pts, std::span<const uint32_t> idx, double lo, double hi);

// Gather buffers of the fits, reused across the trials of one fit.
struct Scratch {
  std::vector<uint32_t> idx;
  std::vector<double> w;
  std::vector<lie::Vec2> src, dst;
};

// fitPts with the caller's buffers; may throw std::bad_alloc.
std::optional<Mat3> fitListed(Scratch& s, const Pts& pts, std::span<const uint32_t> idx,
                              std::span<const double> w, bool homog);

}  // namespace match
