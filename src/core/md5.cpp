#include "core/md5.h"

#include <nettle/md5.h>

sstring MD5Hex(const void* data, int64_t length) {
  // Nettle's MD5, linked from its static archive: the update's skip checksum hashes a
  // log's first block on every run, and reaching OpenSSL's MD5 would load and relocate
  // the whole of libcrypto first, which cost several times the hashing itself. Only
  // the code that encrypts, draws random bytes or speaks TLS loads OpenSSL now.
  uint8_t digest[MD5_DIGEST_SIZE];
  if (length < 0) length = 0;
  struct md5_ctx context;
  md5_init(&context);
  md5_update(&context, static_cast<size_t>(length), static_cast<const uint8_t*>(data));
  md5_digest(&context, MD5_DIGEST_SIZE, digest);
  static const char kHex[] = "0123456789abcdef";
  char hex[2 * MD5_DIGEST_SIZE + 1];
  for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  hex[2 * MD5_DIGEST_SIZE] = 0;
  return sstring(hex);
}

sstring MD5Hex(const sstring& text) { return MD5Hex(text.text, text.length); }
