// The settings' JSON reader and writer.
//
// The reader is our own: it checks the whole text against the JSON grammar
// (RFC 8259) before anything is applied, keeping only the top-level members
// and their scalar values; nested containers are checked (grammar, member
// names that occur twice) and then forgotten. It is iterative, so deep
// nesting costs heap memory in proportion to the text, never stack.
#include "settings.h"

#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "events.h"

namespace settings {
namespace {

// ---- The fields ------------------------------------------------------------------

// Calls f(name, field) for every field of the record in declaration order.
template <class S, class F>
void eachField(S& s, F&& f) {
  f("metric", s.metric);
  f("exact", s.exact);
  f("calibrated", s.calibrated);
  f("symmetric", s.symmetric);
  f("group", s.group);
  f("map_res", s.map_res);
  f("min_overlap", s.min_overlap);
  f("rs_smin", s.rs_smin);
  f("rs_smax", s.rs_smax);
  f("ffd", s.ffd);
  f("ffd_grid", s.ffd_grid);
  f("ffd_source", s.ffd_source);
  f("ffd_stiffness", s.ffd_stiffness);
  f("hop", s.hop);
  f("hop_fm", s.hop_fm);
  f("g_a0", s.g_a0);
  f("g_decay", s.g_decay);
  f("g_steps", s.g_steps);
  f("g_iters", s.g_iters);
  f("clahe", s.clahe);
  f("clahe_grid", s.clahe_grid);
  f("clahe_bins", s.clahe_bins);
  f("band", s.band);
  f("bp_fine", s.bp_fine);
  f("bp_coarse", s.bp_coarse);
  f("invert", s.invert);
  f("half", s.half);
  f("detector", s.detector);
  f("n_octaves", s.n_octaves);
  f("max_points", s.max_points);
  f("min_contrast", s.min_contrast);
  f("tau", s.tau);
  f("radius", s.radius);
  f("nt", s.nt);
  f("auto_nt", s.auto_nt);
  f("second_ori", s.second_ori);
  f("inlier_px", s.inlier_px);
  f("scale_lo", s.scale_lo);
  f("scale_hi", s.scale_hi);
  f("n_trials", s.n_trials);
  f("seed", s.seed);
  f("n_sigma", s.n_sigma);
  f("n_angle", s.n_angle);
  f("n_r", s.n_r);
  f("match_method", s.match_method);
  f("per_octave", s.per_octave);
  f("mutual", s.mutual);
  f("pg_n_octaves", s.pg_n_octaves);
  f("pg_max_points", s.pg_max_points);
  f("pg_min_contrast", s.pg_min_contrast);
  f("pg_p1", s.pg_p1);
  f("pg_search", s.pg_search);
  f("pg_corners", s.pg_corners);
  f("pg_desc_pow", s.pg_desc_pow);
  f("pg_n_orient", s.pg_n_orient);
  f("pg_n_rings", s.pg_n_rings);
  f("pg_n_scales", s.pg_n_scales);
  f("pg_min_wl", s.pg_min_wl);
  f("pg_mult", s.pg_mult);
  f("pg_sigma_onf", s.pg_sigma_onf);
  f("pg_pc_k", s.pg_pc_k);
  f("pg_cutoff", s.pg_cutoff);
  f("pg_pc_g", s.pg_pc_g);
  f("pg_gsig", s.pg_gsig);
  f("pg_pos_p1", s.pg_pos_p1);
  f("pg_pos_k", s.pg_pos_k);
  f("pg_released", s.pg_released);
  f("search_mode", s.search_mode);
  f("sw_grid", s.sw_grid);
  f("sw_nth", s.sw_nth);
  f("sw_rot", s.sw_rot);
  f("sw_rot_range", s.sw_rot_range);
  f("sw_rot_lo", s.sw_rot_lo);
  f("sw_rot_hi", s.sw_rot_hi);
  f("sw_shear", s.sw_shear);
  f("sw_shear_max", s.sw_shear_max);
  f("sw_nshear", s.sw_nshear);
  f("sw_aniso", s.sw_aniso);
  f("sw_aniso_max", s.sw_aniso_max);
  f("sw_naniso", s.sw_naniso);
  f("sw_ns", s.sw_ns);
  f("sw_smin", s.sw_smin);
  f("sw_smax", s.sw_smax);
  f("sw_k", s.sw_k);
  f("sw_fin", s.sw_fin);
  f("sw_rel", s.sw_rel);
  f("hho_auto", s.hho_auto);
  f("hho_n", s.hho_n);
  f("hho_t", s.hho_t);
  f("hho_sg", s.hho_sg);
  f("hho_sh", s.hho_sh);
  f("hho_p", s.hho_p);
  f("hho_tx", s.hho_tx);
  f("hho_th", s.hho_th);
  f("hho_phi", s.hho_phi);
  f("hho_seed", s.hho_seed);
  f("hho_rel", s.hho_rel);
}

template <class E>
struct EnumNames;
template <>
struct EnumNames<Metric> {
  static constexpr std::string_view names[] = {"smi", "smi_edge", "e4", "lmax", "ncc"};
};
template <>
struct EnumNames<Detector> {
  static constexpr std::string_view names[] = {"pos_gift", "gls_mift"};
};
template <>
struct EnumNames<MatchMethod> {
  static constexpr std::string_view names[] = {"lofsc", "prosac", "magsac"};
};
template <>
struct EnumNames<SearchMode> {
  static constexpr std::string_view names[] = {"sweep", "cloud"};
};
template <>
struct EnumNames<lie::Group> {
  static constexpr std::string_view names[] = {"affine", "homography"};
};

// ---- The parsed document -------------------------------------------------------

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

struct Document {
  Kind root = Kind::null;
  std::vector<Member> members;  // the root object's members, in text order
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number text written like an integer: no ".", "e" or "E", and not "-0".
bool integerLike(std::string_view t) { return t != "-0" && t.find_first_of(".eE") == std::string_view::npos; }

// Converts checked decimal or hexadecimal floating text the C way, with the
// C locale whatever the process's locale is. Out of range gives ±inf or a
// denormal/zero, as strtod does. `end_ok` is false when strtod stopped early.
Result<double> cFloat(const std::string& t, bool* end_ok = nullptr) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (c_locale == locale_t(0)) return Error::OutOfMemory;
  char* end = nullptr;
  const double v = strtod_l(t.c_str(), &end, c_locale);
  if (end_ok != nullptr) *end_ok = end == t.c_str() + t.size();
  return v;
}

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

// ---- The parser --------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses the whole text as one JSON value into `doc`. SyntaxError for text
  // that is not JSON or has more than whitespace after the value,
  // UnexpectedEndOfInput when it ends early, DuplicateField for a member name
  // that occurs twice in one object.
  Status run(Document& doc);

 private:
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
          if (atRoot()) doc.root = kind;
          if (inRootObject()) doc.members.back().value.kind = kind;
          stack.emplace_back();
          stack.back().object = object;
          skipSpace();
          if (eof()) return Error::UnexpectedEndOfInput;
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
        if (stack.empty()) return eof() ? Status{} : Status{Error::SyntaxError};
        if (eof()) return Error::UnexpectedEndOfInput;
        const char c = s_[pos_++];
        const bool object = stack.back().object;
        if (c == ',') {
          want = object ? Want::key : Want::value;
        } else if (c == (object ? '}' : ']')) {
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
      if (c == '-' || isDigit(c)) return number(v);
      return Error::SyntaxError;
  }
}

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
  if (eof()) return Error::UnexpectedEndOfInput;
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
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) fits = false;
      else acc = acc * 10 - d;
    }
    if (fits && !neg && acc == std::numeric_limits<int64_t>::min()) fits = false;
    if (fits) {
      v.kind = Kind::integer;
      v.i = neg ? acc : -acc;
      return {};
    }
  } else {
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
    const size_t len = events::utf8Sequence(s_, pos_, &cut);
    if (len == 0) return cut ? Error::UnexpectedEndOfInput : Error::SyntaxError;
    out.append(s_.substr(pos_, len));
    pos_ += len;
  }
}

// ---- Numbers written as text ---------------------------------------------------------

// Copies a run of digits of base 10 or 16 from t[i...] to `out`, skipping
// single underscores that stand between two digits. Returns the number of
// digits copied.
size_t digitRun(std::string_view t, size_t& i, bool hex, std::string& out) {
  auto isDig = [&](char c) { return hex ? hexValue(c) >= 0 : isDigit(c); };
  size_t n = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (isDig(c)) {
      out += c;
      ++n;
      ++i;
    } else if (c == '_' && n > 0 && i + 1 < t.size() && isDig(t[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

bool equalsNoCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// Reads text that is a whole number: an optional sign, then nan, inf or
// infinity in any letter case, or decimal digits with an optional fraction
// and exponent, or 0x and hexadecimal digits with an optional fraction and
// power-of-two exponent after p; single underscores may stand between
// digits. InvalidCharacter for anything else.
Result<double> numberText(std::string_view t) {
  size_t i = 0;
  std::string clean;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
  const bool neg = !clean.empty() && clean[0] == '-';
  const std::string_view word = t.substr(i);
  if (equalsNoCase(word, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
  if (equalsNoCase(word, "inf") || equalsNoCase(word, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

  const bool hex = word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  if (hex) {
    clean += "0x";
    i += 2;
  }
  size_t n = digitRun(t, i, hex, clean);
  if (i < t.size() && t[i] == '.') {
    clean += '.';
    ++i;
    n += digitRun(t, i, hex, clean);
  }
  if (n == 0) return Error::InvalidCharacter;
  if (i < t.size() && (hex ? (t[i] == 'p' || t[i] == 'P') : (t[i] == 'e' || t[i] == 'E'))) {
    clean += hex ? 'p' : 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    if (digitRun(t, i, false, clean) == 0) return Error::InvalidCharacter;
  }
  if (i != t.size()) return Error::InvalidCharacter;
  bool whole = false;
  auto v = cFloat(clean, &whole);
  if (v && !whole) return Error::InvalidCharacter;
  return v;
}

// An integer read from text: sign and magnitude; `big` when the magnitude
// does not fit 64 bits.
struct Integer {
  bool neg = false;
  bool big = false;
  uint64_t mag = 0;
};

// Reads integer text: an optional sign, then decimal digits or 0x and
// hexadecimal digits, single underscores between digits. InvalidCharacter
// for anything else.
Result<Integer> integerText(std::string_view t) {
  Integer r;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) r.neg = t[i++] == '-';
  const bool hex = t.size() - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X');
  if (hex) i += 2;
  std::string digits;
  if (digitRun(t, i, hex, digits) == 0 || i != t.size()) return Error::InvalidCharacter;
  const uint64_t base = hex ? 16 : 10;
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(hexValue(c));
    if (r.mag > (std::numeric_limits<uint64_t>::max() - d) / base) {
      r.big = true;
      break;
    }
    r.mag = r.mag * base + d;
  }
  return r;
}

// ---- Conversion by field type ------------------------------------------------------

Status toU32(double d, uint32_t& field) {
  if (!(std::trunc(d) == d)) return Error::InvalidNumber;  // a fraction, or NaN
  if (!(d >= 0.0 && d <= 4294967295.0)) return Error::Overflow;
  field = static_cast<uint32_t>(d);
  return {};
}

Status toU32(const Integer& n, uint32_t& field) {
  if (n.big || (n.neg && n.mag != 0) || n.mag > std::numeric_limits<uint32_t>::max()) return Error::Overflow;
  field = static_cast<uint32_t>(n.mag);
  return {};
}

Status convert(const Value& v, bool& field) {
  if (v.kind != Kind::boolean) return Error::UnexpectedToken;
  field = v.b;
  return {};
}

Status convert(const Value& v, double& field) {
  switch (v.kind) {
    case Kind::integer:
      field = static_cast<double>(v.i);
      return {};
    case Kind::number:
      field = v.d;
      return {};
    case Kind::number_text: {  // JSON number text: beyond i64 or the double range
      auto d = cFloat(v.text);
      if (!d) return d.error();
      field = *d;
      return {};
    }
    case Kind::string: {
      auto d = numberText(v.text);
      if (!d) return d.error();
      field = *d;
      return {};
    }
    default:
      return Error::UnexpectedToken;
  }
}

Status convert(const Value& v, uint32_t& field) {
  switch (v.kind) {
    case Kind::integer:
      if (v.i < 0 || v.i > int64_t{std::numeric_limits<uint32_t>::max()}) return Error::Overflow;
      field = static_cast<uint32_t>(v.i);
      return {};
    case Kind::number:
      return toU32(v.d, field);
    case Kind::number_text:
    case Kind::string: {
      if (integerLike(v.text)) {
        auto n = integerText(v.text);
        if (!n) return n.error();
        return toU32(*n, field);
      }
      auto d = numberText(v.text);
      if (!d) return d.error();
      return toU32(*d, field);
    }
    default:
      return Error::UnexpectedToken;
  }
}

template <class E>
Status toEnum(const Integer& n, E& field) {
  constexpr size_t count = std::size(EnumNames<E>::names);
  if (n.big || (n.neg && n.mag != 0) || n.mag >= count) return Error::InvalidEnumTag;
  field = static_cast<E>(n.mag);
  return {};
}

template <class E>
  requires std::is_enum_v<E>
Status convert(const Value& v, E& field) {
  switch (v.kind) {
    case Kind::integer: {
      Integer n;
      n.neg = v.i < 0;
      n.mag = n.neg ? 0 - static_cast<uint64_t>(v.i) : static_cast<uint64_t>(v.i);
      return toEnum(n, field);
    }
    case Kind::number:
      return Error::InvalidEnumTag;
    case Kind::string:
      for (size_t k = 0; k < std::size(EnumNames<E>::names); ++k) {
        if (v.text == EnumNames<E>::names[k]) {
          field = static_cast<E>(k);
          return {};
        }
      }
      [[fallthrough]];
    case Kind::number_text: {
      if (!integerLike(v.text)) return Error::InvalidEnumTag;
      auto n = integerText(v.text);
      if (!n) return Error::InvalidEnumTag;
      return toEnum(*n, field);
    }
    default:
      return Error::UnexpectedToken;
  }
}

// ---- Writing -------------------------------------------------------------------------

void writeValue(events::Json& j, bool v) { j.boolean(v); }
void writeValue(events::Json& j, uint32_t v) { j.integer(v); }
void writeValue(events::Json& j, double v) { j.number(v); }

template <class E>
  requires std::is_enum_v<E>
void writeValue(events::Json& j, E v) {
  j.text(EnumNames<E>::names[static_cast<size_t>(v)]);
}

}  // namespace

Status Settings::apply(std::string_view text) {
  try {
    Document doc;
    TVK_TRY(Parser(text).run(doc));
    if (doc.root != Kind::object) return Error::ExpectedObject;
    for (const Member& m : doc.members) {
      bool found = false;
      Status st;
      eachField(*this, [&](std::string_view key, auto& field) {
        if (found || key != m.name) return;
        found = true;
        st = convert(m.value, field);
      });
      if (!found) return Error::UnknownSetting;
      if (!st) return st;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<std::vector<char>> Settings::toJson() const {
  try {
    std::vector<char> out;
    events::Json j(out);
    j.beginObject();
    eachField(*this, [&](std::string_view key, const auto& field) {
      j.key(key);
      writeValue(j, field);
    });
    j.endObject();
    return out;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace settings
