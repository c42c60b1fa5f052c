// Wyhash, the device wrapper's hash of shader texts.
#include <cstring>

#include "gpu/native.h"

namespace gpu::native {

// Short inputs (16 bytes or fewer) are packed directly, and longer ones are consumed in 48- and
// 16-byte blocks; no read goes past key+len.
uint64_t wyhash(const void* key, size_t len, uint64_t seed) {
  static constexpr uint64_t s[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull,
                                    0x4d5a2da51de1aa47ull};
  // Full 64x64 multiply: a receives the low half of the 128-bit product and b the high half.
  auto mum = [](uint64_t& a, uint64_t& b) {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    a = static_cast<uint64_t>(r);
    b = static_cast<uint64_t>(r >> 64);
  };
  auto mix = [&](uint64_t a, uint64_t b) {
    mum(a, b);
    return a ^ b;
  };
  auto r8 = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto r4 = [](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<uint64_t>(v);
  };
  const uint8_t* p = static_cast<const uint8_t*>(key);
  seed ^= mix(seed ^ s[0], s[1]);
  uint64_t a, b;
  if (len <= 16) {
    if (len >= 4) {
      // Inputs of four to sixteen bytes are read as overlapping 4-byte words. For len 5 the shift
      // term is 0, so each half repeats the word at 0 or at 1. For len 12 it is 4, so the reads at
      // 0, 4 and 8 cover bytes 0-11.
      a = (r4(p) << 32) | r4(p + ((len >> 3) << 2));
      b = (r4(p + len - 4) << 32) | r4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = len;
    if (i > 48) {
      uint64_t see1 = seed, see2 = seed;
      do {
        seed = mix(r8(p) ^ s[1], r8(p + 8) ^ seed);
        see1 = mix(r8(p + 16) ^ s[2], r8(p + 24) ^ see1);
        see2 = mix(r8(p + 32) ^ s[3], r8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = mix(r8(p) ^ s[1], r8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // p+i is always the end of the input here, so a and b are its last 16 bytes, overlapping bytes
    // already mixed when i is below 16.
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  a ^= s[1];
  b ^= seed;
  mum(a, b);
  return mix(a ^ s[0] ^ len, b ^ s[1]);
}

}  // namespace gpu::native
