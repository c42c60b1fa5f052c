// The event queue: JSON objects, one per line, each followed by a line feed,
// waiting until the host takes them with tvk_events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json.h"

namespace events {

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
  // Writes a record with `write(json::Writer&)` (which writes the whole
  // object) and queues it; dropped when memory runs out.
  template <class F>
  void emit(F&& write) {
    try {
      scratch_.clear();
      json::Writer j(scratch_);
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
