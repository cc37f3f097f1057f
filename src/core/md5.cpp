#include "core/md5.h"

// MD5 has no replacement outside the digest objects whose start-up cost it avoids.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdio>

sstring MD5Hex(const void* data, int64_t length) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  if (length < 0) length = 0;
  // OpenSSL's plain MD5 function rather than its digest objects: fetching a digest
  // object first initialises the library (reads its configuration, loads its default
  // provider), which cost more than the hashing itself in a short build or update.
  MD5(static_cast<const unsigned char*>(data), static_cast<size_t>(length), digest);
  char hex[2 * MD5_DIGEST_LENGTH + 1];
  for (int i = 0; i < MD5_DIGEST_LENGTH; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  hex[2 * MD5_DIGEST_LENGTH] = 0;
  return sstring(hex);
}

sstring MD5Hex(const sstring& text) { return MD5Hex(text.text, text.length); }
