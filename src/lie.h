// Pose algebra: pose groups and their tangent generators.
#pragma once

#include <cstdint>

namespace lie {

// The pose group: affine (6 tangent coordinates) or homography (8).
enum class Group : uint32_t { affine = 0, homography = 1 };

}  // namespace lie
