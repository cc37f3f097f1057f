#include "core/md5.h"

#include <cstddef>
#include <cstring>

// The digest is computed here rather than by the cryptography library: an update that
// finds nothing new checksums the head of its log, and loading that library (mapping,
// relocating and initialising it) cost many times what the hashing does.
namespace {

struct Md5State {
  uint32_t a = 0x67452301u;
  uint32_t b = 0xefcdab89u;
  uint32_t c = 0x98badcfeu;
  uint32_t d = 0x10325476u;
};

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

// The four round functions and one step of each round.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t constant, int shift) {
  a = b + RotateLeft(a + Round(b, c, d) + word + constant, shift);
}

// One 64-byte block; the words are little-endian whatever the machine's order. The 64
// steps are written out (the message word of step i in round r is fixed), so that the
// compiler keeps everything in registers.
void ProcessBlock(Md5State& s, const unsigned char* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) {
    const unsigned char* p = block + 4 * i;
    m[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  }
  uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
  for (int i = 0; i < 16; i += 4) {
    Step<F>(a, b, c, d, m[i], kSine[i], 7);
    Step<F>(d, a, b, c, m[i + 1], kSine[i + 1], 12);
    Step<F>(c, d, a, b, m[i + 2], kSine[i + 2], 17);
    Step<F>(b, c, d, a, m[i + 3], kSine[i + 3], 22);
  }
  for (int i = 16; i < 32; i += 4) {
    Step<G>(a, b, c, d, m[(5 * i + 1) & 15], kSine[i], 5);
    Step<G>(d, a, b, c, m[(5 * i + 6) & 15], kSine[i + 1], 9);
    Step<G>(c, d, a, b, m[(5 * i + 11) & 15], kSine[i + 2], 14);
    Step<G>(b, c, d, a, m[(5 * i + 16) & 15], kSine[i + 3], 20);
  }
  for (int i = 32; i < 48; i += 4) {
    Step<H>(a, b, c, d, m[(3 * i + 5) & 15], kSine[i], 4);
    Step<H>(d, a, b, c, m[(3 * i + 8) & 15], kSine[i + 1], 11);
    Step<H>(c, d, a, b, m[(3 * i + 11) & 15], kSine[i + 2], 16);
    Step<H>(b, c, d, a, m[(3 * i + 14) & 15], kSine[i + 3], 23);
  }
  for (int i = 48; i < 64; i += 4) {
    Step<I>(a, b, c, d, m[(7 * i) & 15], kSine[i], 6);
    Step<I>(d, a, b, c, m[(7 * i + 7) & 15], kSine[i + 1], 10);
    Step<I>(c, d, a, b, m[(7 * i + 14) & 15], kSine[i + 2], 15);
    Step<I>(b, c, d, a, m[(7 * i + 21) & 15], kSine[i + 3], 21);
  }
  s.a += a;
  s.b += b;
  s.c += c;
  s.d += d;
}

void Md5Digest(const unsigned char* data, size_t length, unsigned char digest[16]) {
  Md5State s;
  size_t whole = length - length % 64;
  for (size_t at = 0; at < whole; at += 64) ProcessBlock(s, data + at);
  // The rest, the 0x80 byte, zeros and the length in bits (little-endian) fill one or
  // two last blocks.
  unsigned char tail[128] = {};
  size_t rest = length - whole;
  if (rest > 0) memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  size_t tailLength = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(length) * 8;
  for (int i = 0; i < 8; i++) tail[tailLength - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t at = 0; at < tailLength; at += 64) ProcessBlock(s, tail + at);
  const uint32_t words[4] = {s.a, s.b, s.c, s.d};
  for (int w = 0; w < 4; w++)
    for (int i = 0; i < 4; i++) digest[4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
}

}  // namespace

sstring MD5Hex(const void* data, int64_t length) {
  unsigned char digest[16];
  if (length < 0) length = 0;
  Md5Digest(static_cast<const unsigned char*>(data), static_cast<size_t>(length), digest);
  static const char kHex[] = "0123456789abcdef";
  char hex[33];
  for (int i = 0; i < 16; i++) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  hex[32] = 0;
  return sstring(hex);
}

sstring MD5Hex(const sstring& text) { return MD5Hex(text.text, text.length); }
