// Local optimisation: a least-squares refit of a model on its inliers,
// weighted by their MAGSAC weights when asked, kept only when it passes the
// model checks on the pairs it was fitted to.
#pragma once

#include <optional>
#include <span>

#include "match/robust/model.h"

namespace match {

// loFit with the caller's buffers; may throw std::bad_alloc.
std::optional<Mat3> refit(Scratch& s, const Pts& pts, std::span<const double> r2, double tau2, bool homog,
                          bool weighted, double lo, double hi);

}  // namespace match
