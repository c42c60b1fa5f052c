// The lifecycle exports and the process-wide creation text.
#pragma once

#include <string_view>

namespace native_api {

// Replaces the creation text (512 bytes; a longer text leaves it empty).
void setCreateError(std::string_view prefix, std::string_view name);
void clearCreateError();
bool createErrorEmpty();

}  // namespace native_api
