/*
 * Sink keeps newline-terminated JSON records in queued_ until the host drains them. log, pose and
 * trail each build one object through emit, which writes it into the reused scratch_ buffer; send
 * then copies it into the queue with its line feed. take hands out only whole lines, and deinit
 * gives back both buffers' memory.
 */
#include "events.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace events {

void Sink::deinit() {
  // Swapping with an empty vector frees the capacity, which clear would keep.
  std::vector<char>().swap(queued_);
  std::vector<char>().swap(scratch_);
}

void Sink::send(std::string_view line) {
  // Guards the size + 1 below against wrapping to zero.
  if (line.size() == std::numeric_limits<size_t>::max()) return;
  if (!json::reserveFor(queued_, queued_.size() + line.size() + 1)) return;
  queued_.insert(queued_.end(), line.begin(), line.end());
  queued_.push_back('\n');
}

void Sink::log(const char* fmt, ...) {
  char buf[kLogMax + 1];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the whole message would need, not what fit.
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // buf holds kLogMax bytes plus the terminator, so a 1000-byte message (n = 1000) is cut to its
  // first 768 bytes.
  const std::string_view text(buf, std::min<size_t>(static_cast<size_t>(n), kLogMax));
  emit([&](json::Writer& j) {
    j.beginObject();
    j.key("kind");
    j.text("log");
    j.key("text");
    j.text(text);
    j.endObject();
  });
}

void Sink::pose(const double H[9], const float* cps, size_t n_cps, bool has_cps) {
  emit([&](json::Writer& j) {
    j.beginObject();
    j.key("kind");
    j.text("pose");
    j.key("H");
    j.numbers(H, 9);
    j.key("cps");
    if (has_cps)
      j.numbers(cps, n_cps);
    else
      j.null();
    j.endObject();
  });
}

void Sink::trail(std::string_view label, double score, double fwd, std::optional<double> inv, const double H[9],
                 const float* cps, size_t n_cps, bool has_cps) {
  emit([&](json::Writer& j) {
    j.beginObject();
    j.key("kind");
    j.text("trail");
    j.key("label");
    j.text(label);
    j.key("score");
    j.number(score);
    j.key("fwd");
    j.number(fwd);
    j.key("inv");
    if (inv)
      j.number(*inv);
    else
      j.null();
    j.key("H");
    j.numbers(H, 9);
    j.key("cps");
    if (has_cps)
      j.numbers(cps, n_cps);
    else
      j.null();
    j.endObject();
  });
}

size_t Sink::take(char* buf, size_t cap) {
  size_t n = 0;
  // n ends up one past the last line feed whose index is below cap. For "ab\ncd\n" with cap 4, the
  // feed at 2 gives n = 3, and the one at 5 stops the loop.
  for (size_t i = 0; i < queued_.size(); ++i) {
    if (queued_[i] != '\n') continue;
    if (i >= cap) break;
    n = i + 1;
  }
  if (n == 0) return 0;
  std::memcpy(buf, queued_.data(), n);
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

}  // namespace events
