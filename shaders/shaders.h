// The WGSL kernel texts carried inside the library, by file name without the
// .wgsl extension ("smi", "gls_mift", ...). The FFT kernels are generated at
// run time instead.
#pragma once

#include <string_view>

namespace shaders {

// The text of shaders/<name>.wgsl, or an empty view when there is none.
std::string_view find(std::string_view name);

}  // namespace shaders
