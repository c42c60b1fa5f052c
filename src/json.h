// JSON text: the compact writer that events and the settings document share,
// and the reader of settings documents.
//
// The reader is our own: it checks the whole text against the JSON grammar
// (RFC 8259) before the caller applies anything, keeping only the top-level
// members and their scalar values; nested containers are checked (grammar,
// member names that occur twice) and then forgotten. It is iterative, so
// deep nesting costs heap memory in proportion to the text, never stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace json {

// ---- Writing ------------------------------------------------------------------------

// Appends JSON text to a byte list. Numbers are written in plain decimal
// notation with the fewest digits that read back to the same double; a NaN
// or an infinity becomes the string "nan", "-nan", "inf" or "-inf". Texts
// escape the double quote, the backslash and the bytes below 32; a text that
// is not valid UTF-8 becomes an array of its byte values. Throws
// std::bad_alloc when the list cannot grow.
class Writer {
 public:
  explicit Writer(std::vector<char>& out) : out_(out) {}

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

// Grows a list's capacity to hold `n` bytes by the rule n + n/2 + 128
// (the writer's and the event queue's); false when the memory cannot be had.
bool reserveFor(std::vector<char>& list, size_t n);

// ---- Reading ------------------------------------------------------------------------

enum class Kind : uint8_t { null, boolean, integer, number, number_text, string, array, object };

// One parsed value. Numbers are classified while parsing: `integer` (fits
// i64, written without ".", "e", "E" and not "-0"), `number` (any other
// finite double) or `number_text` (neither; the number's own text is kept).
// Strings keep their decoded text; containers keep nothing.
struct Value {
  Kind kind = Kind::null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string text;
};

struct Member {
  std::string name;
  Value value;
};

// What the reader keeps of a document: the kind of its root value and, when
// that is an object, the object's members.
struct Document {
  Kind root = Kind::null;
  std::vector<Member> members;  // the root object's members, in text order
};

// Parses the whole text as one JSON value into `doc`. SyntaxError for text
// that is not JSON or has more than whitespace after the value,
// UnexpectedEndOfInput when it ends early, DuplicateField for a member name
// that occurs twice in one object. Throws std::bad_alloc when memory runs
// out.
Status parse(std::string_view text, Document& doc);

bool isDigit(char c);
// The value of a hexadecimal digit, -1 for any other character.
int hexValue(char c);

// A number text written like an integer: no ".", "e" or "E", and not "-0".
bool integerLike(std::string_view t);

// Converts checked decimal or hexadecimal floating text the C way, with the
// C locale whatever the process's locale is. Out of range gives ±inf or a
// denormal/zero, as strtod does. `end_ok` is false when strtod stopped early.
Result<double> cFloat(const std::string& t, bool* end_ok = nullptr);

}  // namespace json
