// Word-at-a-time search for the bytes that end a plain run of JSON string text.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarn::json::scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// High bit set in each byte of x that equals c (exact for the lowest such byte).
inline uint64_t Equal(uint64_t x, unsigned char c) {
  uint64_t v = x ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}
// High bit set in each byte of x below n (n <= 128; exact for the lowest such byte).
inline uint64_t Below(uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHighs; }

// Bytes that end a run in the framework style and in the reader: the quote, the backslash and
// control characters.
inline uint64_t Specials(uint64_t x) { return Equal(x, '"') | Equal(x, '\\') | Below(x, 0x20); }
// The standard style also stops at <, >, & and every byte of a multi-byte sequence.
inline uint64_t StandardSpecials(uint64_t x) {
  return Specials(x) | Equal(x, '<') | Equal(x, '>') | Equal(x, '&') | (x & kHighs);
}

// Advances p over whole 8-byte words without a special byte; the caller finishes byte by byte.
template <uint64_t (*Special)(uint64_t)>
inline const char* SkipPlainWords(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t m = Special(x);
    if (m != 0) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  return p;
}

}  // namespace tarn::json::scan
