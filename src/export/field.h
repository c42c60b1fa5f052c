// The dense displacement field of a registration result and the pose
// algebra of the exported files: what a fixed-image pixel maps to under the
// pose and the FFD lattice, the lattice's cubic B-spline displacement, the
// change to 0-based pixels and the affinity test.
//
// The pose H maps a 1-based moving pixel (x + 1, y + 1, 1) to the 1-based
// fixed pixel; the field and the files speak of 0-based pixels with spacing
// 1 and of the mapping T from a fixed pixel to the moving position it comes
// from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lie.h"
#include "result.h"

namespace exporter {

// What the exporters read: the pose, the lattice when it is on, the image
// sizes.
struct Opts {
  lie::Mat3 H = lie::kIdentity;               // moving -> fixed, 1-based pixels
  std::optional<std::span<const float>> cps;  // g*g (x, y) pairs, row-major, normalised units
  uint32_t g = 0;                             // lattice size
  uint32_t lw = 0, lh = 0;                    // moving image
  uint32_t rw = 0, rh = 0;                    // fixed image
  bool source = false;                        // lattice on the moving image (else on the fixed image)

  // Values of the field: 2 * rw * rh.
  uint64_t fieldValues() const { return 2 * uint64_t{rw} * rh; }
  // The lattice takes part in the field and the transform file.
  bool lattice() const { return cps.has_value() && g >= 2; }
};

// NotFinite when a pose entry or a control point in use is NaN or infinite
// (the field and the texts would carry zeros in their place), or when the
// pose maps no fixed pixel: singular relative to its scale, without a finite
// inverse, or with no pixel that has a mapped position (the field would be
// all zeros, the identity warp).
Status checkFinite(const Opts& o);

// The 0-based position that a 1-based point maps to under a pose:
// (M (x, y, 1)) / s - 1, or nothing when |s| < 1e-12.
std::optional<lie::Vec2> apply3(const lie::Mat3& M, double x, double y);

// Uniform cubic B-spline weights of a parameter t in [0, 1].
void cubicW(double t, double w[4]);

// The lattice displacement in pixels at the 0-based point (x, y) of a w x h
// image that carries a gx x gy lattice spanning it from the first to the
// last pixel centre; (0, 0) outside the image or for a lattice below 2 x 2.
lie::Vec2 ffdDisp(std::span<const float> cps, uint32_t gx, uint32_t gy, double x, double y, double w, double h);

// Fills 2 * rw * rh values (dx, dy per fixed pixel, row-major): T(P) - P,
// where T(P) is the pose's mapped position of P, of P displaced by a target
// lattice, or the mapped position displaced by a source lattice. A component
// that is not finite, and every pixel without a mapped position, gets 0.
// With `first`, only out.size() / 2 pixels from the flat pixel index `first`
// on.
void displacementField(const Opts& o, std::span<float> out, uint64_t first = 0);

// H for 0-based pixels of both images: T(-1) H T(+1).
lie::Mat3 H0FromH(const lie::Mat3& H);
// H divided by its last entry when that is finite and above 1e-12 in
// magnitude: the same projective map with a unit last entry.
lie::Mat3 normalised(const lie::Mat3& H);
// Bottom row (0, 0, 1) within 1e-8, 1e-8 and 1e-5.
bool isAffineH(const lie::Mat3& M);
// The pose is affine: H, normalised, passes and so does its 0-based form. A
// pose scaled as a whole (bottom row (0, 0, s)) counts as affine.
bool isAffineHomography(const lie::Mat3& H);

}  // namespace exporter
