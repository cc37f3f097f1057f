// MD5 digests (RFC 1321) as 32 lowercase hexadecimal digits: password checksums,
// shortened SQL identifiers and the language's md5_digest.
#pragma once

#include <cstdint>

#include "core/sstring.h"

sstring MD5Hex(const void* data, int64_t length);
// The digest of all length bytes of the text.
sstring MD5Hex(const sstring& text);
