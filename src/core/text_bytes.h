// Byte-level helpers for hashing and comparing short texts on per-line paths: loads
// of fixed size (which may overlap) rather than loops over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Up to eight bytes (1 <= n <= 8) of a text as one word, by fixed-size loads that may
// overlap: a byte-wise copy into a stack word would stall the word's read behind the
// stores, on every text.
inline uint64_t LoadTailWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t low, high;
    memcpy(&low, p, 4);
    memcpy(&high, p + n - 4, 4);
    return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
  }
  uint64_t word = static_cast<unsigned char>(p[0]);
  word |= static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8;
  word |= static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  return word;
}

// Whether two texts of n bytes are the same, by 8-byte words (the last one overlapping)
// or by LoadTailWord, which reads every byte of a shorter text: inline, where most texts
// are a few dozen bytes.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n < 8) return n == 0 || LoadTailWord(a, n) == LoadTailWord(b, n);
#ifdef __SSE2__
  // Sixty-four bytes at a step, as four sixteen-byte compares with one test (the last
  // thirty-two overlapping): an agent or a referrer is compared whole on most rows, and
  // the loop's own counting and branch were half of each sixteen-byte step.
  if (n >= 16) {
    auto same = [](const char* x, const char* y) {
      return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    };
    // Thirty-two bytes from x and y (at most n - x's offset): all the same.
    auto same32 = [&](size_t at) {
      return _mm_movemask_epi8(_mm_and_si128(same(a + at, b + at), same(a + at + 16, b + at + 16))) == 0xFFFF;
    };
    // 16 to 32 bytes: the first sixteen and the last sixteen (overlapping).
    if (n <= 32) return _mm_movemask_epi8(_mm_and_si128(same(a, b), same(a + n - 16, b + n - 16))) == 0xFFFF;
    size_t i = 0;
    for (; i + 64 < n; i += 64) {
      const __m128i low = _mm_and_si128(same(a + i, b + i), same(a + i + 16, b + i + 16));
      const __m128i high = _mm_and_si128(same(a + i + 32, b + i + 32), same(a + i + 48, b + i + 48));
      if (_mm_movemask_epi8(_mm_and_si128(low, high)) != 0xFFFF) return false;
    }
    // 1 to 64 bytes are left from i, and n is over 32: the thirty-two at i when more
    // than thirty-two are left, then the last thirty-two (overlapping).
    if (n - i > 32 && !same32(i)) return false;
    return same32(n - 32);
  }
#endif
  uint64_t x, y;
  for (size_t i = 0; i + 8 < n; i += 8) {
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  memcpy(&x, a + n - 8, 8);
  memcpy(&y, b + n - 8, 8);
  return x == y;
}

// One step of the text hash: the 128-bit product of two words, folded to 64 bits. Each
// bit of either word moves about half the bits of the result.
inline uint64_t FoldedProduct(uint64_t a, uint64_t b) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The one multiply that leaves the product's halves in two registers: inlined into a
  // function with many live values, the 128-bit product was written to the stack and
  // read back at every step.
  uint64_t high;
  __asm__("mulq %2" : "+a"(a), "=d"(high) : "rm"(b) : "cc");
  return a ^ high;
#else
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
#endif
}

// The hash of a text for the tables of recent lookups: sixteen bytes at a step, each
// step one folded product of the two words (one keyed by the hash so far), so an agent
// or a referrer costs half the steps of a word at a time; the last step reads the tail
// by loads that may overlap, and a last product mixes in the length, since the tables
// take the low bits. It lives only in memory (no file or peer keeps it), and the length
// is mixed in, so the overlapping tail reads give every text one hash.
inline uint64_t RecentTextHash(const char* text, size_t length) {
  constexpr uint64_t k0 = 0x9E3779B97F4A7C15ULL, k1 = 0xD6E8FEB86659FD93ULL, k2 = 0xA0761D6478BD642FULL;
  uint64_t h = k0;
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    uint64_t a, b;
    memcpy(&a, text + i, 8);
    memcpy(&b, text + i + 8, 8);
    h = FoldedProduct(a ^ k1, b ^ h);
  }
  const size_t rest = length - i;
  if (rest > 8) {
    uint64_t a, b;
    memcpy(&a, text + i, 8);
    memcpy(&b, text + length - 8, 8);
    h = FoldedProduct(a ^ k1, b ^ h);
  } else if (rest > 0) {
    h = FoldedProduct(LoadTailWord(text + i, rest) ^ k1, h);
  }
  return FoldedProduct(h ^ k2, static_cast<uint64_t>(length) ^ k0);
}

