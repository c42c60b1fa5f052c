// The text of the FFT kernels: the writer with its one number formatter, and
// the signed coefficient terms that the butterflies sum.
#include <charconv>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "fft/fft.h"

namespace fft {

namespace {

// The one number formatter of the kernel texts: the shortest digits that read
// back as the same double, in positional notation (fixed format with no
// precision gives the shortest round trip and never an exponent).
class NumText {
 public:
  explicit NumText(double v) {
    auto r = std::to_chars(b_, b_ + sizeof(b_), v, std::chars_format::fixed);
    n_ = static_cast<size_t>(r.ptr - b_);
  }
  std::string_view view() const { return {b_, n_}; }

 private:
  char b_[400];  // the longest fixed form of a double is below 330 characters
  size_t n_ = 0;
};

}  // namespace

Writer& Writer::put(std::string_view t) {
  if (failed_) return *this;
  try {
    s_.append(t);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  return *this;
}

Writer& Writer::dec(uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof(b), v);
  return put(std::string_view(b, static_cast<size_t>(r.ptr - b)));
}

Writer& Writer::u(uint64_t v) { return dec(v).put("u"); }

Writer& Writer::num(double v) {
  NumText t(v);
  return put(t.view());
}

Status Writer::status() const {
  if (failed_) return Error::WriteFailed;
  return {};
}

std::string jsNum(double v) { return std::string(NumText(v).view()); }

Result<std::optional<Term>> coeffTerm(double c, std::string_view name) {
  try {
    if (std::fabs(c) < 1e-12) return std::optional<Term>();
    if (std::fabs(c - 1) < 1e-12) return std::optional<Term>(Term{std::string(name), false});
    if (std::fabs(c + 1) < 1e-12) return std::optional<Term>(Term{std::string(name), true});
    std::string t = "(";
    t += jsNum(std::fabs(c));
    t += ")*";
    t += name;
    return std::optional<Term>(Term{std::move(t), c < 0});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<std::string> sumTerms(const std::vector<std::optional<Term>>& terms) {
  try {
    std::string out;
    bool first = true;
    for (const auto& t : terms) {
      if (!t) continue;
      if (t->neg)
        out += '-';
      else if (!first)
        out += '+';
      out += t->text;
      first = false;
    }
    if (first) out = "0.0";
    return out;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace fft
