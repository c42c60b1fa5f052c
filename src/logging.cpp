#include "logging.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace logging {
namespace {

bool colour() {
  const char* no = std::getenv("NO_COLOR");
  if (no != nullptr && no[0] != '\0') return false;
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && force[0] != '\0' && std::string_view(force) != "0") return true;
  return isatty(STDERR_FILENO) == 1;
}

}  // namespace

void error(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  line += colour() ? "\x1b[31merror\x1b[0m: " : "error: ";
  // One message is one line: device messages can span several lines.
  for (char c : message) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  line += '\n';
  // One write per line, so that lines of concurrent engines do not interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace logging
