// The growable byte buffer that every exported text is written into. An append that cannot grow the buffer fails with
// WriteFailed; the bytes appended before it stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace exporter {

class Text {
 public:
  Status put(std::string_view s);
  Status put(char c) { return put(std::string_view(&c, 1)); }
  // An unsigned integer in plain decimal.
  Status dec(uint64_t v);

  size_t size() const { return s_.size(); }
  const std::string& str() const { return s_; }
  // Hands the bytes over and leaves the buffer empty.
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

}  // namespace exporter
