// The event queue: JSON objects, one per line, each followed by a line feed,
// waiting until the host takes them with tvk_events. Also the compact JSON
// text form that events and the settings document share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace events {

// Appends JSON text to a byte list. Numbers are written in plain decimal
// notation with the fewest digits that read back to the same double; a NaN
// or an infinity becomes the string "nan", "-nan", "inf" or "-inf". Texts
// escape the double quote, the backslash and the bytes below 32; a text that
// is not valid UTF-8 becomes an array of its byte values. Throws
// std::bad_alloc when the list cannot grow.
class Json {
 public:
  explicit Json(std::vector<char>& out) : out_(out) {}

  void raw(std::string_view s);
  void key(std::string_view name);  // "name": (with a separating comma if needed)
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void null();
  void boolean(bool v);
  void integer(uint64_t v);
  void number(double v);
  void text(std::string_view s);
  void numbers(const double* v, size_t n);  // an array of numbers
  void numbers(const float* v, size_t n);   // f32 values, widened to f64

 private:
  void separate();
  void quoted(std::string_view s);  // the escaped text between double quotes
  std::vector<char>& out_;
  bool first_ = true;  // no value yet in the innermost object or array
};

// Writes `v` in the number form above into `buf` (at least 400 bytes) and
// returns the length.
size_t formatNumber(double v, char* buf);

// The UTF-8 sequence that starts at s[i]: its length (1 to 4), or 0 when the
// bytes there are not well-formed UTF-8 (an overlong form, a surrogate, a
// value above U+10FFFF). `cut` tells whether the text ends inside a sequence
// whose bytes so far are well-formed.
size_t utf8Sequence(std::string_view s, size_t i, bool* cut = nullptr);

// True when `s` is valid UTF-8.
bool validUtf8(std::string_view s);

// Grows a list's capacity to hold `n` bytes by the queue's rule
// (n + n/2 + 128); false when the memory cannot be had.
bool reserveFor(std::vector<char>& list, size_t n);

class Sink {
 public:
  static constexpr size_t kLogMax = 768;

  void deinit();
  // Queues one line and its line feed; a line that cannot be stored is
  // dropped whole.
  void send(std::string_view line);
  // Queues {"kind":"log","text":...} with the formatted message cut to its
  // first 768 bytes.
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes a record with `write(Json&)` (which writes the whole object) and
  // queues it; dropped when memory runs out.
  template <class F>
  void emit(F&& write) {
    try {
      scratch_.clear();
      Json j(scratch_);
      write(j);
    } catch (...) {
      return;
    }
    send(std::string_view(scratch_.data(), scratch_.size()));
  }
  void pose(const double H[9], const float* cps, size_t n_cps, bool has_cps);
  void trail(std::string_view label, double score, double fwd, std::optional<double> inv, const double H[9],
             const float* cps, size_t n_cps, bool has_cps);
  // Moves the longest run of whole lines that fits into `buf` and returns
  // its length; 0 when the queue is empty or its first line does not fit.
  size_t take(char* buf, size_t cap);

  size_t queuedBytes() const { return queued_.size(); }

 private:
  std::vector<char> queued_;
  std::vector<char> scratch_;
};

}  // namespace events
