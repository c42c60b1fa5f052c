#include "export/text.h"

#include <charconv>
#include <new>

namespace exporter {

Status Text::reserve(size_t n) {
  try {
    s_.reserve(n);
  } catch (const std::exception&) {  // bad_alloc or length_error
    return Error::WriteFailed;
  }
  return {};
}

Status Text::put(std::string_view s) {
  try {
    s_.append(s);
  } catch (const std::exception&) {
    return Error::WriteFailed;
  }
  return {};
}

Status Text::dec(uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Status Text::le16(uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  return put(std::string_view(b, 2));
}

Status Text::le32(uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  return put(std::string_view(b, 4));
}

}  // namespace exporter
