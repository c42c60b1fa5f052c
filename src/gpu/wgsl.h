// The part of a WGSL module that one entry point needs.
//
// Every pipeline the engine builds comes from a module text that serves many
// entry points (the score module alone is over 50 KB). The WebGPU front-end
// translates the whole module again for each pipeline before it drops what
// the entry point does not use, so a pipeline of a large module costs several
// times one of a small module. Building each pipeline from the declarations
// its entry point reaches gives the same program at a fraction of the cost.
#pragma once

#include <string>
#include <string_view>

namespace gpu::wgsl {

// The top-level declarations of `text` that the function `entry` reaches,
// directly or through other declarations (functions, structures, aliases,
// constants, overrides and module-scope variables, named anywhere in a
// declaration, its attributes included), together with every directive and
// assertion, in the text's order and with their comments. Empty when the
// text declares no function `entry`, or when it does not split into
// top-level declarations (unbalanced braces, an unterminated comment): the
// caller then builds the whole text, whose translation reports the fault.
std::string reachable(std::string_view text, std::string_view entry);

}  // namespace gpu::wgsl
