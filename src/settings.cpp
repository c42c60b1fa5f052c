// The settings' conversion from and to JSON documents: which member sets
// which field, and how a JSON value (also a number written as a string)
// becomes a field's value.
#include "settings.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "json.h"

namespace settings {
namespace {

using json::cFloat;
using json::hexValue;
using json::integerLike;
using json::isDigit;
using json::Kind;
using json::Value;

// ---- The fields ------------------------------------------------------------------

// Calls f(name, field) for every field of the record in declaration order.
template <class S, class F>
void eachField(S& s, F&& f) {
  // Reads and writes the settings record as a JSON object. eachField names every field once and in
  // one order. apply parses the text, requires an object, finds the field with each member's name
  // and converts the value by the field's type. toJson writes every field in that order, with
  // enums as names. Numbers are also read from strings, with a sign, hexadecimal digits,
  // underscores between digits, nan and inf.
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

// Each enum's tag names; the index of a name is the value it stands for, both when reading and
// writing, and the count bounds integer tags.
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

// `lower` must already be lower case; only ASCII A to Z in `a` are folded.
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
  // The sign stays in `clean`, so cFloat reads it too.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
  const bool neg = !clean.empty() && clean[0] == '-';
  const std::string_view word = t.substr(i);
  // Matched on the text after the sign, e.g. "-INF" gives −infinity and "-nan" a NaN with its sign
  // bit set.
  if (equalsNoCase(word, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
  if (equalsNoCase(word, "inf") || equalsNoCase(word, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

  const bool hex = word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  if (hex) {
    clean += "0x";
    i += 2;
  }
  // n counts the digits on both sides of the point, so ".5" and "5." are read but "." and a bare
  // "0x" are not.
  size_t n = digitRun(t, i, hex, clean);
  if (i < t.size() && t[i] == '.') {
    clean += '.';
    ++i;
    n += digitRun(t, i, hex, clean);
  }
  if (n == 0) return Error::InvalidCharacter;
  // Exponent digits are decimal in both bases, e.g. "-0x1.8p1" is −3 and "1_0e2" is 1000.
  if (i < t.size() && (hex ? (t[i] == 'p' || t[i] == 'P') : (t[i] == 'e' || t[i] == 'E'))) {
    clean += hex ? 'p' : 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    if (digitRun(t, i, false, clean) == 0) return Error::InvalidCharacter;
  }
  // Any leftover character, such as a space, is refused.
  if (i != t.size()) return Error::InvalidCharacter;
  bool whole = false;
  auto v = cFloat(clean, &whole);
  // A value that cFloat does not mark as whole is refused.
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
  // Needs at least one digit and nothing after the digits.
  if (digitRun(t, i, hex, digits) == 0 || i != t.size()) return Error::InvalidCharacter;
  const uint64_t base = hex ? 16 : 10;
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(hexValue(c));
    // mag·base + d fits only while mag ≤ (max − d)/base; on overflow the loop stops and `big`
    // marks mag as partial.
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
  // Infinity passes the whole-number test and fails here; −0.0 gives 0.
  if (!(d >= 0.0 && d <= 4294967295.0)) return Error::Overflow;
  field = static_cast<uint32_t>(d);
  return {};
}

Status toU32(const Integer& n, uint32_t& field) {
  // "-0" is taken as 0; any other negative, or a value past 32 bits, is Overflow.
  if (n.big || (n.neg && n.mag != 0) || n.mag > std::numeric_limits<uint32_t>::max()) return Error::Overflow;
  field = static_cast<uint32_t>(n.mag);
  return {};
}

Status convert(const Value& v, bool& field) {
  // Only a JSON boolean is accepted; text such as "true" is refused.
  if (v.kind != Kind::boolean) return Error::UnexpectedToken;
  field = v.b;
  return {};
}

Status convert(const Value& v, double& field) {
  switch (v.kind) {
    case Kind::integer:
      // Integers beyond 2^53 round to the nearest double.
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
      // Strings take numberText's wider syntax, e.g. "1_000" or "0x10".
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
      // Integer text takes the exact path, so large values are not rounded; other text must still
      // be whole, e.g. "1e3" gives 1000 and "1.5" gives InvalidNumber.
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
  // Negative, oversized or out-of-range tags give InvalidEnumTag; "-0" is tag 0.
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
      // Negating through uint64_t gives the magnitude even for the most negative int64_t.
      n.mag = n.neg ? 0 - static_cast<uint64_t>(v.i) : static_cast<uint64_t>(v.i);
      return toEnum(n, field);
    }
    case Kind::number:
      // A floating-point value never names a tag.
      return Error::InvalidEnumTag;
    case Kind::string:
      // Names match exactly, letter case included; any other string falls through and is read as
      // integer text, e.g. "1".
      for (size_t k = 0; k < std::size(EnumNames<E>::names); ++k) {
        if (v.text == EnumNames<E>::names[k]) {
          field = static_cast<E>(k);
          return {};
        }
      }
      [[fallthrough]];
    case Kind::number_text: {
      // Text that is not integer-like, and any error from reading it, both give InvalidEnumTag.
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

void writeValue(json::Writer& j, bool v) { j.boolean(v); }
void writeValue(json::Writer& j, uint32_t v) { j.integer(v); }
void writeValue(json::Writer& j, double v) { j.number(v); }

template <class E>
  requires std::is_enum_v<E>
void writeValue(json::Writer& j, E v) {
  // The value indexes its name directly; convert only stores values below the names' count.
  j.text(EnumNames<E>::names[static_cast<size_t>(v)]);
}

}  // namespace

Status Settings::apply(std::string_view text) {
  try {
    json::Document doc;
    TVK_TRY(json::parse(text, doc));
    if (doc.root != Kind::object) return Error::ExpectedObject;
    // Members are applied in document order, so fields set before a failing member stay changed.
    for (const json::Member& m : doc.members) {
      bool found = false;
      Status st;
      // eachField walks all fields for each member; `found` lets only the first field with the
      // name take the value.
      eachField(*this, [&](std::string_view key, auto& field) {
        if (found || key != m.name) return;
        found = true;
        st = convert(m.value, field);
      });
      // A name that matches no field ends apply with UnknownSetting.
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
    json::Writer j(out);
    j.beginObject();
    // Every field is written, in eachField's order.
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
