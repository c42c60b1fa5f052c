// The JSON writer: compact text, shortest round-trip numbers, escaped
// texts.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "json.h"

namespace json {

size_t formatNumber(double v, char* buf) {
  if (std::isnan(v)) {
    const char* s = std::signbit(v) ? "\"-nan\"" : "\"nan\"";
    std::memcpy(buf, s, std::strlen(s));
    return std::strlen(s);
  }
  if (std::isinf(v)) {
    // JSON has no infinity; a string keeps the document readable.
    const char* s = v < 0 ? "\"-inf\"" : "\"inf\"";
    std::memcpy(buf, s, std::strlen(s));
    return std::strlen(s);
  }
  // The fewest significant digits that read back to the same double, written
  // out in fixed notation: never an exponent, no trailing zeros, no point for
  // integral values, -0 for a negative zero. (to_chars in fixed form would
  // print the exact binary value of large numbers, 1e300 as
  // 1000000000000000052504..., so the digits come from the shortest
  // scientific form and are placed by its exponent.)
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(r.ptr - sci));  // [-]d[.ddd]e±xx
  const size_t e_at = s.find('e');
  char digits[24];
  size_t k = 0;
  for (char c : s.substr(0, e_at))
    if (c >= '0' && c <= '9') digits[k++] = c;
  int exp10 = 0;
  std::from_chars(s.data() + e_at + (s[e_at + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
  const long point = exp10 + 1;  // digits before the decimal point
  size_t n = 0;
  if (s[0] == '-') buf[n++] = '-';
  if (point <= 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (long z = point; z < 0; ++z) buf[n++] = '0';
    std::memcpy(buf + n, digits, k);
    n += k;
  } else if (static_cast<size_t>(point) >= k) {
    std::memcpy(buf + n, digits, k);
    n += k;
    for (size_t z = k; z < static_cast<size_t>(point); ++z) buf[n++] = '0';
  } else {
    std::memcpy(buf + n, digits, static_cast<size_t>(point));
    n += static_cast<size_t>(point);
    buf[n++] = '.';
    std::memcpy(buf + n, digits + point, k - static_cast<size_t>(point));
    n += k - static_cast<size_t>(point);
  }
  return n;
}

size_t utf8Sequence(std::string_view s, size_t i, bool* cut) {
  if (cut != nullptr) *cut = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned c = p[i];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      if (cut != nullptr) *cut = true;
      return 0;
    }
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8Sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool reserveFor(std::vector<char>& list, size_t n) {
  if (list.capacity() >= n) return true;
  const size_t max = std::numeric_limits<size_t>::max();
  size_t cap = n > (max - 128) / 3 * 2 ? max : n + n / 2 + 128;
  try {
    list.reserve(cap);
  } catch (...) {
    try {
      list.reserve(n);
    } catch (...) {
      return false;
    }
  }
  return true;
}

namespace {

void append(std::vector<char>& out, std::string_view s) {
  if (!reserveFor(out, out.size() + s.size())) throw std::bad_alloc();
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void Writer::raw(std::string_view s) { append(out_, s); }

void Writer::separate() {
  if (!first_) raw(",");
  first_ = false;
}

void Writer::key(std::string_view name) {
  separate();
  quoted(name);
  raw(":");
  first_ = true;  // the value that follows needs no comma
}

void Writer::beginObject() {
  separate();
  raw("{");
  first_ = true;
}

void Writer::endObject() {
  raw("}");
  first_ = false;
}

void Writer::beginArray() {
  separate();
  raw("[");
  first_ = true;
}

void Writer::endArray() {
  raw("]");
  first_ = false;
}

void Writer::null() {
  separate();
  raw("null");
}

void Writer::boolean(bool v) {
  separate();
  raw(v ? "true" : "false");
}

void Writer::integer(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::number(double v) {
  separate();
  char buf[400];
  raw(std::string_view(buf, formatNumber(v, buf)));
}

void Writer::text(std::string_view s) {
  if (!validUtf8(s)) {
    beginArray();
    for (unsigned char c : s) integer(c);
    endArray();
    return;
  }
  separate();
  quoted(s);
}

void Writer::quoted(std::string_view s) {
  raw("\"");
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char u[8];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case 8: esc = "\\b"; break;
      case 9: esc = "\\t"; break;
      case 10: esc = "\\n"; break;
      case 12: esc = "\\f"; break;
      case 13: esc = "\\r"; break;
      default:
        if (c < 32) {
          std::snprintf(u, sizeof(u), "\\u%04x", c);
          esc = u;
        }
    }
    if (esc == nullptr) continue;
    raw(s.substr(run, i - run));
    raw(esc);
    run = i + 1;
  }
  raw(s.substr(run));
  raw("\"");
}

void Writer::numbers(const double* v, size_t n) {
  beginArray();
  for (size_t i = 0; i < n; ++i) number(v[i]);
  endArray();
}

void Writer::numbers(const float* v, size_t n) {
  beginArray();
  for (size_t i = 0; i < n; ++i) number(static_cast<double>(v[i]));
  endArray();
}

}  // namespace json
