/*
 * Text appends to s_ and turns allocation failures into WriteFailed; dec writes an unsigned
 * integer in decimal through put.
 */
#include "export/text.h"

#include <charconv>
#include <new>

namespace exporter {

Status Text::put(std::string_view s) {
  try {
    s_.append(s);
  } catch (const std::exception&) {
    return Error::WriteFailed;
  }
  return {};
}

Status Text::dec(uint64_t v) {
  // 24 bytes exceed the 20 digits of any uint64_t, so to_chars always succeeds.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

}  // namespace exporter
