#include "core/md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <new>

sstring MD5Hex(const void* data, int64_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (length < 0) length = 0;
  // OpenSSL's one-shot digest; it fails only when the library cannot allocate.
  if (EVP_Digest(data, static_cast<size_t>(length), digest, &digestLength, EVP_md5(), nullptr) != 1)
    throw std::bad_alloc();
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned int i = 0; i < digestLength; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  hex[2 * digestLength] = 0;
  return sstring(hex);
}

sstring MD5Hex(const sstring& text) { return MD5Hex(text.text, text.length); }
