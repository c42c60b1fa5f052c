// Log lines on standard error: "error: <message>", one line per message
// (control characters inside a message become blanks).
// The level word is coloured when standard error is a terminal; NO_COLOR
// turns colour off and CLICOLOR_FORCE forces it.
#pragma once

#include <string_view>

namespace logging {

void error(std::string_view message);

}  // namespace logging
