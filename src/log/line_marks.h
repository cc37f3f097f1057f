// The bytes of a line that may end a token of a line split by white space, found in one
// pass over the line: a bit per byte, in 64-byte words. The token scanner's shortcut for
// the combined layout then finds each token's end from these bits, not by reading the
// line again from each token's start.
//
// Two sets of bits are kept:
//  - low: the bytes up to a blank (controls, tab, line feed, blank, NUL);
//  - quote: double quotes, brackets, backslashes, and NUL.
// A search stops only at a byte the caller's classes hold, which it reads from the line
// itself: the bits only tell where to look. Every search stops at the line's first NUL,
// which both sets hold, so nothing past it is ever read.
//
// Internal to the log entry files and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace line_marks {

// Lines of up to this many bytes (terminator excluded) are marked; a longer one is left
// to the search from each token's start.
constexpr size_t kMaxLength = 2048 - 1;
constexpr size_t kWords = (kMaxLength + 1 + 63) / 64;
// The bytes past the terminator that marking reads: the line's 64-byte word that holds
// the terminator is read whole.
constexpr size_t kReadPastEnd = 63;

struct Marks {
  const char* line = nullptr;
  uint64_t low[kWords];
  uint64_t quote[kWords];
};

// The two masks of one 64-byte word, byte by byte (the reference, and the way without
// vector instructions).
inline void MarkWordByBytes(const unsigned char* bytes, uint64_t& low, uint64_t& quote) {
  low = 0;
  quote = 0;
  for (unsigned i = 0; i < 64; i++) {
    const unsigned char c = bytes[i];
    if (c <= ' ') low |= uint64_t{1} << i;
    if (c == '"' || c == '[' || c == ']' || c == '\\' || c == 0) quote |= uint64_t{1} << i;
  }
}

#if defined(__SSE2__)
inline void MarkWordSse2(const unsigned char* bytes, uint64_t& low, uint64_t& quote) {
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i dq = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i zero = _mm_setzero_si128();
  uint64_t l = 0, q = 0;
  for (unsigned part = 0; part < 4; part++) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    // Unsigned "at most a blank": the smaller of the byte and a blank is the byte.
    const __m128i lows = _mm_cmpeq_epi8(_mm_min_epu8(b, blank), b);
    __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(b, dq), _mm_cmpeq_epi8(b, zero));
    quotes = _mm_or_si128(quotes, _mm_or_si128(_mm_cmpeq_epi8(b, open), _mm_cmpeq_epi8(b, close)));
    quotes = _mm_or_si128(quotes, _mm_cmpeq_epi8(b, backslash));
    l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(lows))) << (16 * part);
    q |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(quotes))) << (16 * part);
  }
  low = l;
  quote = q;
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORLIN_LINE_MARKS_AVX2 1
__attribute__((target("avx2"))) inline void MarkWordsAvx2(const unsigned char* bytes, size_t words, uint64_t* low,
                                                          uint64_t* quote) {
  const __m256i blank = _mm256_set1_epi8(' ');
  // The quote set's five bytes (NUL, '"', '[', '\\', ']') have five different low
  // nibbles: a byte is one of them exactly when the entry of its low nibble in this table
  // is the byte itself. Another nibble's entry is 0, whose nibble is not its own; a byte
  // of 0x80 or more looks up 0 (the shuffle's rule), which it is not either.
  const __m256i quoteByNibble = _mm256_setr_epi8(0, 0, '"', 0, 0, 0, 0, 0, 0, 0, 0, '[', '\\', ']', 0, 0,  //
                                                 0, 0, '"', 0, 0, 0, 0, 0, 0, 0, 0, '[', '\\', ']', 0, 0);
  for (size_t w = 0; w < words; w++) {
    uint64_t l = 0, q = 0;
    for (unsigned part = 0; part < 2; part++) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 64 * w + 32 * part));
      const __m256i lows = _mm256_cmpeq_epi8(_mm256_min_epu8(b, blank), b);
      const __m256i quotes = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(quoteByNibble, b), b);
      l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lows))) << (32 * part);
      q |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(quotes))) << (32 * part);
    }
    low[w] = l;
    quote[w] = q;
  }
}
#endif

// Which way marking goes: 0 byte by byte, 1 SSE2, 2 AVX2. The best the processor has is
// chosen once; the tests set it to compare the ways.
inline int& Method() {
  static int method = [] {
#if defined(QUORLIN_LINE_MARKS_AVX2)
    if (__builtin_cpu_supports("avx2")) return 2;
#endif
#if defined(__SSE2__)
    return 1;
#else
    return 0;
#endif
  }();
  return method;
}

// Marks line[0 .. length], the terminator included. The line must be readable (and its
// bytes past the terminator anything) kReadPastEnd bytes past its terminator. False for
// a line longer than kMaxLength, which is not marked.
inline bool Mark(Marks& marks, const char* line, size_t length) {
  if (length > kMaxLength) return false;
  marks.line = line;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line);
  const size_t words = length / 64 + 1;
  switch (Method()) {
#if defined(QUORLIN_LINE_MARKS_AVX2)
    case 2:
      MarkWordsAvx2(bytes, words, marks.low, marks.quote);
      break;
#endif
#if defined(__SSE2__)
    case 1:
      for (size_t w = 0; w < words; w++) MarkWordSse2(bytes + 64 * w, marks.low[w], marks.quote[w]);
      break;
#endif
    default:
      for (size_t w = 0; w < words; w++) MarkWordByBytes(bytes + 64 * w, marks.low[w], marks.quote[w]);
      break;
  }
  // The terminator stops every search, whatever the bytes read past it were.
  marks.low[length / 64] |= uint64_t{1} << (length % 64);
  marks.quote[length / 64] |= uint64_t{1} << (length % 64);
  return true;
}

// The first byte at or after from in both sets whose class (by classOf) is one of stops.
// stops must hold the class of NUL, and every other class in it must be of bytes that one
// of the sets holds.
template <typename ClassOf>
__attribute__((always_inline)) inline const char* RunEnd(const Marks& marks, const char* from, uint8_t stops, ClassOf classOf) {
  const size_t at = static_cast<size_t>(from - marks.line);
  size_t w = at / 64;
  uint64_t bits = (marks.low[w] | marks.quote[w]) & (~uint64_t{0} << (at % 64));
  for (;;) {
    while (bits == 0) {
      w++;
      bits = marks.low[w] | marks.quote[w];
    }
    const char* p = marks.line + 64 * w + static_cast<size_t>(__builtin_ctzll(bits));
    if ((classOf(*p) & stops) != 0) return p;
    bits &= bits - 1;
  }
}

// The place of the first marked byte (of either set) at or after at.
__attribute__((always_inline)) inline size_t NextMark(const Marks& marks, size_t at) {
  size_t w = at / 64;
  uint64_t bits = (marks.low[w] | marks.quote[w]) & (~uint64_t{0} << (at % 64));
  while (bits == 0) {
    w++;
    bits = marks.low[w] | marks.quote[w];
  }
  return 64 * w + static_cast<size_t>(__builtin_ctzll(bits));
}

// The marked bytes (of either set) one after another from the line's start: Take gives
// the first mark after the one it gave last (the first of all at its first call), which
// is NextMark from the byte after that one. A caller takes no mark past the terminator's.
class InOrder {
 public:
  explicit InOrder(const Marks& marks) : marks_(marks), bits_(marks.low[0] | marks.quote[0]) {}
  __attribute__((always_inline)) size_t Take() {
    while (bits_ == 0) {
      word_++;
      wordStart_ += 64;
      bits_ = marks_.low[word_] | marks_.quote[word_];
    }
    const size_t at = wordStart_ + static_cast<size_t>(__builtin_ctzll(bits_));
    bits_ &= bits_ - 1;
    return at;
  }

 private:
  const Marks& marks_;
  size_t word_ = 0;
  size_t wordStart_ = 0;  // 64 * word_, kept as the words are passed (a take only adds)
  uint64_t bits_;
};

// The first c or NUL at or after from, as strchrnul finds it; c is a double quote, a
// bracket or a backslash.
__attribute__((always_inline)) inline const char* Next(const Marks& marks, const char* from, char c) {
  const size_t at = static_cast<size_t>(from - marks.line);
  size_t w = at / 64;
  uint64_t bits = marks.quote[w] & (~uint64_t{0} << (at % 64));
  for (;;) {
    while (bits == 0) {
      w++;
      bits = marks.quote[w];
    }
    const char* p = marks.line + 64 * w + static_cast<size_t>(__builtin_ctzll(bits));
    if (*p == c || *p == 0) return p;
    bits &= bits - 1;
  }
}

}  // namespace line_marks
