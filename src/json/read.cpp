// The JSON reader: a grammar check of the whole text that keeps the root
// object's members with their scalar values.
#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "json.h"

namespace json {

// A plain byte comparison, so unlike std::isdigit it ignores the locale and takes a signed char
// without a cast.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "-0" counts as not integer-like so it goes through cFloat and keeps its sign as the double -0.0;
// "12" is integer-like, while "1e2" and "1.0" are not.
bool integerLike(std::string_view t) { return t != "-0" && t.find_first_of(".eE") == std::string_view::npos; }

// The C locale object is made on the first call and kept for the process, so strtod_l reads '.' as
// the decimal point whatever setlocale chose. If newlocale failed, every later call returns
// OutOfMemory. For "1.5x", end_ok comes back false and the value is 1.5.
Result<double> cFloat(const std::string& t, bool* end_ok) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (c_locale == locale_t(0)) return Error::OutOfMemory;
  char* end = nullptr;
  const double v = strtod_l(t.c_str(), &end, c_locale);
  if (end_ok != nullptr) *end_ok = end == t.c_str() + t.size();
  return v;
}

namespace {

// Encodes a code point in one to four bytes, picked by its range: U+00E9 becomes 0xC3 0xA9.
// Callers pass at most U+10FFFF; a lone surrogate takes the three-byte form.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One forward pass over s_, with pos_ as the only cursor. run drives it, and each helper expects
// pos_ on the first character of its token and leaves it just past that token.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Status run(Document& doc);  // see parse()

 private:
  // One frame per open container; names catches a repeated member name within that object only.
  struct Frame {
    bool object = false;
    std::unordered_set<std::string> names;  // member names seen (objects only)
  };

  bool eof() const { return pos_ >= s_.size(); }
  void skipSpace();
  Status scalar(Value& v);
  Status literal(std::string_view word);
  Status number(Value& v);
  Status string(std::string& out);
  Status hex4(uint32_t& out);

  std::string_view s_;
  size_t pos_ = 0;
};

void Parser::skipSpace() {
  while (!eof()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// An explicit stack stands in for recursion, and want says what may come next. For {"a":[1]} the
// states run: value, key "a", value '[', value 1, next ']', next '}', then next with an empty
// stack.
Status Parser::run(Document& doc) {
  enum class Want { value, key, next };
  std::vector<Frame> stack;
  Want want = Want::value;
  // Where a finished value goes: the root, a member of the root object, or
  // nowhere (anything deeper).
  auto atRoot = [&] { return stack.empty(); };
  auto inRootObject = [&] { return stack.size() == 1 && stack[0].object; };

  for (;;) {
    skipSpace();
    switch (want) {
      case Want::value: {
        if (eof()) return Error::UnexpectedEndOfInput;
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
          ++pos_;
          const bool object = c == '{';
          const Kind kind = object ? Kind::object : Kind::array;
          // The kind is recorded before the frame is pushed, so a container sitting directly in
          // the root object sets its member's kind.
          if (atRoot()) doc.root = kind;
          if (inRootObject()) doc.members.back().value.kind = kind;
          stack.emplace_back();
          stack.back().object = object;
          skipSpace();
          if (eof()) return Error::UnexpectedEndOfInput;
          // An empty container closes at once; otherwise the first key or element follows with no
          // comma.
          if (s_[pos_] == (object ? '}' : ']')) {
            ++pos_;
            stack.pop_back();
            want = Want::next;
          } else {
            want = object ? Want::key : Want::value;
          }
          break;
        }
        Value v;
        TVK_TRY(scalar(v));
        // Scalars below the root object are still parsed, which checks their grammar, and then
        // dropped.
        if (atRoot()) doc.root = v.kind;
        if (inRootObject()) doc.members.back().value = std::move(v);
        want = Want::next;
        break;
      }
      case Want::key: {
        if (eof()) return Error::UnexpectedEndOfInput;
        if (s_[pos_] != '"') return Error::SyntaxError;
        std::string name;
        TVK_TRY(string(name));
        // The member is pushed before its value is read, so the value case can fill
        // doc.members.back().
        if (inRootObject()) doc.members.push_back(Member{name, Value{}});
        if (!stack.back().names.insert(std::move(name)).second) return Error::DuplicateField;
        skipSpace();
        if (eof()) return Error::UnexpectedEndOfInput;
        if (s_[pos_] != ':') return Error::SyntaxError;
        ++pos_;
        want = Want::value;
        break;
      }
      case Want::next: {
        // An empty stack means the root value is complete; the skipSpace at the loop's top lets
        // only trailing whitespace follow it.
        if (stack.empty()) return eof() ? Status{} : Status{Error::SyntaxError};
        if (eof()) return Error::UnexpectedEndOfInput;
        const char c = s_[pos_++];
        const bool object = stack.back().object;
        if (c == ',') {
          // After a comma a closing bracket is refused, since key needs '"' and value needs a
          // value's first character, so a trailing comma is a SyntaxError.
          want = object ? Want::key : Want::value;
        } else if (c == (object ? '}' : ']')) {
          // want stays next, so the enclosing container's separator or the end of text is checked
          // next.
          stack.pop_back();
        } else {
          return Error::SyntaxError;
        }
        break;
      }
    }
  }
}

Status Parser::scalar(Value& v) {
  const char c = s_[pos_];
  switch (c) {
    case '"':
      v.kind = Kind::string;
      return string(v.text);
    case 't':
      v.kind = Kind::boolean;
      v.b = true;
      return literal("true");
    case 'f':
      v.kind = Kind::boolean;
      v.b = false;
      return literal("false");
    case 'n':
      v.kind = Kind::null;
      return literal("null");
    default:
      // A leading '+' or '.' is not JSON and is refused here.
      if (c == '-' || isDigit(c)) return number(v);
      return Error::SyntaxError;
  }
}

// Re-checks the first character as well: "tru" at the end of text gives UnexpectedEndOfInput,
// "trux" gives SyntaxError.
Status Parser::literal(std::string_view word) {
  for (char w : word) {
    if (eof()) return Error::UnexpectedEndOfInput;
    if (s_[pos_] != w) return Error::SyntaxError;
    ++pos_;
  }
  return {};
}

Status Parser::number(Value& v) {
  const size_t start = pos_;
  auto digits = [&] {
    while (!eof() && isDigit(s_[pos_])) ++pos_;
  };
  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  if (s_[pos_] == '-') ++pos_;
  // A lone "-" at the end of text ends early.
  if (eof()) return Error::UnexpectedEndOfInput;
  // A leading zero takes only the '0', so for "012" the '1' is left to the caller, which refuses
  // it as a SyntaxError.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(s_[pos_])) {
    digits();
  } else {
    return Error::SyntaxError;
  }
  if (!eof() && s_[pos_] == '.') {
    ++pos_;
    if (eof()) return Error::UnexpectedEndOfInput;
    if (!isDigit(s_[pos_])) return Error::SyntaxError;
    digits();
  }
  if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (eof()) return Error::UnexpectedEndOfInput;
    if (!isDigit(s_[pos_])) return Error::SyntaxError;
    digits();
  }
  const std::string_view t = s_.substr(start, pos_ - start);

  if (integerLike(t)) {
    // Accumulate as a negative value so that INT64_MIN fits.
    int64_t acc = 0;
    bool fits = true;
    const bool neg = t[0] == '-';
    for (size_t k = neg ? 1 : 0; k < t.size() && fits; ++k) {
      const int d = t[k] - '0';
      // This test keeps acc*10 - d at or above INT64_MIN. For "-9223372036854775808", acc is
      // -922337203685477580 before the last digit 8, equal to the bound, so the text fits as
      // INT64_MIN.
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) fits = false;
      else acc = acc * 10 - d;
    }
    // The positive 9223372036854775808 also reaches INT64_MIN but cannot be negated, so it is kept
    // as number_text, not as a double.
    if (fits && !neg && acc == std::numeric_limits<int64_t>::min()) fits = false;
    if (fits) {
      v.kind = Kind::integer;
      v.i = neg ? acc : -acc;
      return {};
    }
  } else {
    // cFloat needs a NUL-terminated string. 1e400 gives infinity and falls through to number_text,
    // while 1e-400 underflows to a finite 0 and stays a number.
    const std::string copy(t);
    auto d = cFloat(copy);
    if (!d) return d.error();
    if (std::isfinite(*d)) {
      v.kind = Kind::number;
      v.d = *d;
      return {};
    }
  }
  v.kind = Kind::number_text;
  v.text.assign(t);
  return {};
}

// Reads exactly four hex digits of either case: "00e9" gives 0xE9.
Status Parser::hex4(uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (eof()) return Error::UnexpectedEndOfInput;
    const int h = hexValue(s_[pos_]);
    if (h < 0) return Error::SyntaxError;
    out = out * 16 + static_cast<uint32_t>(h);
    ++pos_;
  }
  return {};
}

Status Parser::string(std::string& out) {
  ++pos_;  // the opening quote
  for (;;) {
    if (eof()) return Error::UnexpectedEndOfInput;
    // Raw bytes below 0x20 are refused; bytes from 0x80 up must form a well-formed UTF-8 sequence.
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return Error::SyntaxError;
    if (c == '\\') {
      ++pos_;
      if (eof()) return Error::UnexpectedEndOfInput;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          TVK_TRY(hex4(cp));
          // A high surrogate followed by an escaped low one is one code
          // point. A surrogate standing alone is allowed by the grammar; it
          // is kept in the three-byte form (no setting name or number
          // contains one, so it can only fail to match).
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            uint32_t lo;
            TVK_TRY(hex4(lo));
            if (lo >= 0xDC00 && lo <= 0xDFFF)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else
              pos_ = back;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return Error::SyntaxError;
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    bool cut = false;
    const size_t len = utf8Sequence(s_, pos_, &cut);
    // cut separates a sequence that the text's end truncated from bytes that are simply malformed.
    if (len == 0) return cut ? Error::UnexpectedEndOfInput : Error::SyntaxError;
    out.append(s_.substr(pos_, len));
    pos_ += len;
  }
}

}  // namespace

// Members are appended to whatever doc already holds, and on an error doc keeps what was read
// before the fault.
Status parse(std::string_view text, Document& doc) { return Parser(text).run(doc); }

}  // namespace json
