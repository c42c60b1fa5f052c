#include "export/number.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace exporter {
namespace {

constexpr uint64_t kLow = 10000000000000000ull;   // 10^16
constexpr uint64_t kHigh = 100000000000000000ull;  // 10^17
constexpr uint32_t kPowers = 400;  // 10^0 .. 10^399, beyond what any double needs

// The number of limbs in use: the highest nonzero limb's index plus one.
int used(const Wide& a) {
  int n = Wide::kLimbs;
  while (n > 0 && a.limb[n - 1] == 0) --n;
  return n;
}

int compare(const Wide& a, const Wide& b) {
  for (int i = std::max(used(a), used(b)) - 1; i >= 0; --i)
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  return 0;
}

// a -= b, for a >= b.
void subtract(Wide& a, const Wide& b) {
  const int n = used(a);
  int64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t d = int64_t{a.limb[i]} - b.limb[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    a.limb[i] = static_cast<uint32_t>(d + (borrow << 32));
  }
}

// a * k for a small factor; the bounds above keep it from overflowing.
void mulSmall(Wide& a, uint32_t k) {
  const int n = std::min(used(a) + 1, Wide::kLimbs);
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t p = uint64_t{a.limb[i]} * k + carry;
    a.limb[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
}

// a * b, schoolbook, cut to the width (which the products never reach).
Wide mul(const Wide& a, const Wide& b) {
  Wide r;
  const int na = used(a), nb = used(b);
  for (int i = 0; i < na; ++i) {
    if (a.limb[i] == 0) continue;
    uint64_t carry = 0;
    for (int j = 0; j < nb && i + j < Wide::kLimbs; ++j) {
      const uint64_t p = uint64_t{a.limb[i]} * b.limb[j] + r.limb[i + j] + carry;
      r.limb[i + j] = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
    if (i + nb < Wide::kLimbs) r.limb[i + nb] = static_cast<uint32_t>(carry);
  }
  return r;
}

Wide shiftLeft(const Wide& a, uint32_t bits) {
  Wide r;
  const int words = static_cast<int>(bits / 32);
  const uint32_t rest = bits % 32;
  const int top = std::min(used(a) + words + 1, Wide::kLimbs);
  for (int i = top - 1; i >= words; --i) {
    const int src = i - words;
    uint32_t v = a.limb[src] << rest;
    if (rest != 0 && src >= 1) v |= a.limb[src - 1] >> (32 - rest);
    r.limb[i] = v;
  }
  return r;
}

// One bit to the right, in place.
void halve(Wide& a) {
  const int n = used(a);
  for (int i = 0; i < n; ++i) a.limb[i] = (a.limb[i] >> 1) | (i + 1 < n ? a.limb[i + 1] << 31 : 0);
}

// Bit `pos` of a.
bool bit(const Wide& a, uint32_t pos) { return (a.limb[pos / 32] >> (pos % 32)) & 1; }

// q = floor(a / 2^pos) when it fits 64 bits (false otherwise).
bool bitsFrom(const Wide& a, uint32_t pos, uint64_t& q) {
  const uint32_t word = pos / 32, rest = pos % 32;
  // Bits pos .. pos + 95 from three limbs; everything above must be zero.
  unsigned __int128 v = 0;
  for (uint32_t i = 0; i < 3 && word + i < Wide::kLimbs; ++i) v |= static_cast<unsigned __int128>(a.limb[word + i]) << (32 * i);
  v >>= rest;
  if ((v >> 64) != 0) return false;
  for (uint32_t i = word + 3; i < Wide::kLimbs; ++i)
    if (a.limb[i] != 0) return false;
  q = static_cast<uint64_t>(v);
  return true;
}

// q = floor(num / den) when it fits 64 bits (false otherwise); num keeps
// the remainder. Binary long division: 64 compare-subtract steps.
bool divide64(Wide& num, const Wide& den, uint64_t& q) {
  Wide d = shiftLeft(den, 64);
  if (compare(num, d) >= 0) return false;
  q = 0;
  for (int bit = 63; bit >= 0; --bit) {
    halve(d);
    if (compare(num, d) >= 0) {
      subtract(num, d);
      q |= uint64_t{1} << bit;
    }
  }
  return true;
}

}  // namespace

Wide Wide::of(uint64_t v) {
  Wide w;
  w.limb[0] = static_cast<uint32_t>(v);
  w.limb[1] = static_cast<uint32_t>(v >> 32);
  return w;
}

Wide pow10(uint32_t k) {
  // Every power the digits need, built once (in static storage, thread-safe)
  // by repeated multiplication.
  struct Table {
    Wide t[kPowers];
    Table() {
      t[0] = Wide::of(1);
      for (uint32_t i = 1; i < kPowers; ++i) {
        t[i] = t[i - 1];
        mulSmall(t[i], 10);
      }
    }
  };
  static const Table table;
  if (k < kPowers) return table.t[k];
  Wide r = table.t[kPowers - 1];
  for (uint32_t i = kPowers - 1; i < k; ++i) mulSmall(r, 10);
  return r;
}

Digits digits17(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint32_t biased = static_cast<uint32_t>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int32_t e2 = biased == 0 ? -1074 : static_cast<int32_t>(biased) - 1075;

  int32_t E = static_cast<int32_t>(std::floor(std::log10(std::fabs(x))));
  Digits out{kLow, E};
  // The estimate is at most one off, so one correction suffices; the bound
  // only guards the loop.
  for (int round = 0; round < 4; ++round) {
    const uint32_t up = static_cast<uint32_t>(e2 > 0 ? e2 : 0), down = static_cast<uint32_t>(e2 < 0 ? -e2 : 0);
    uint64_t q = 0;
    bool half_up = false;  // the remainder is at least half the divisor
    bool fits = true;
    if (E <= 16) {
      // num / 2^down: the quotient is a shift, the rounding bit the one below.
      const Wide num = mul(shiftLeft(Wide::of(m), up), pow10(static_cast<uint32_t>(16 - E)));
      fits = bitsFrom(num, down, q);
      half_up = down > 0 && bit(num, down - 1);
    } else {
      Wide num = shiftLeft(Wide::of(m), up);
      const Wide den = shiftLeft(pow10(static_cast<uint32_t>(E - 16)), down);
      fits = divide64(num, den, q);
      half_up = fits && compare(shiftLeft(num, 1), den) >= 0;
    }
    if (!fits) {  // far too large: the exponent is too low
      E += 1;
      continue;
    }
    // Round half up in magnitude: 2r >= den.
    if (half_up) q += 1;
    if (q > kHigh - 1) {
      E += 1;
      continue;
    }
    if (q < kLow) {
      E -= 1;
      continue;
    }
    out = Digits{q, E};
    break;
  }
  return out;
}

Status fmtNum(Text& w, double v) {
  if (!std::isfinite(v)) return w.put("0");
  if (v == 0.0) return w.put("0.0000000000000000");
  const Digits d = digits17(v);
  char dig[17];
  uint64_t n = d.n;
  for (int i = 16; i >= 0; --i) {
    dig[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  const std::string_view all(dig, 17);
  if (v < 0) TVK_TRY(w.put('-'));
  const int32_t e = d.e;
  if (e >= 0 && e <= 16) {
    TVK_TRY(w.put(all.substr(0, static_cast<size_t>(e) + 1)));
    if (e <= 15) {
      TVK_TRY(w.put('.'));
      TVK_TRY(w.put(all.substr(static_cast<size_t>(e) + 1)));
    }
    return {};
  }
  if (e < 0 && e >= -6) {
    TVK_TRY(w.put("0."));
    for (int32_t z = 0; z < -e - 1; ++z) TVK_TRY(w.put('0'));
    return w.put(all);
  }
  TVK_TRY(w.put(all.substr(0, 1)));
  TVK_TRY(w.put('.'));
  TVK_TRY(w.put(all.substr(1)));
  TVK_TRY(w.put(e >= 0 ? "e+" : "e-"));
  return w.dec(static_cast<uint64_t>(e >= 0 ? e : -int64_t{e}));
}

Status params(Text& w, std::span<const double> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) TVK_TRY(w.put(' '));
    TVK_TRY(fmtNum(w, values[i]));
  }
  return {};
}

}  // namespace exporter
