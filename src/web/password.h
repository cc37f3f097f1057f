// Stored secrets and the session-password cipher.
//
// Passwords the configuration keeps for other systems (database servers, log sources,
// the SMTP server) may be stored in the scrambled SEA1 form: lowercase hexadecimal of
// the text "__SEA1__" followed by the secret, each byte scrambled with a fixed constant.
// SEA1 has no key; it only keeps secrets from being read over a shoulder. Every user of
// a stored password passes it through decode_stored_password, which lets plain text
// through unchanged.
//
// Session files keep the user's password enciphered with Blowfish in CBC mode under a
// key built from a pass phrase; the pass phrase is the preference
// security.session_secret_pass_phrase, whose default is the built-in one.
#pragma once

#include <string>

#include "core/sstring.h"

class ThreadStruct;

// The transform of the named algorithm: "SEA1" both ways (decoding gives the
// unscrambled bytes with the mark, or "Invalid SEA1" when the text is not hexadecimal
// pairs), "Base64" decoding only. Any other name raises.
sstring scrypt_transform(ThreadStruct* ts, const char* text, const char* algorithm, bool encode);

// The SEA1 form of a secret.
sstring encode_stored_password(ThreadStruct* ts, const char* secret);

// The usable password of a stored one: the secret of a SEA1 text, any other text as it
// stands.
sstring decode_stored_password(ThreadStruct* ts, const char* stored);

// The data enciphered with the named OpenSSL cipher ("bf-cbc") under the session key, as
// lowercase hexadecimal. Raises on empty data and on any cipher failure.
sstring encrypt_session_secret(ThreadStruct* ts, const char* cipherName, const std::string& data);

// The plain bytes of a text from encrypt_session_secret. A text that is not whole
// hexadecimal pairs, or that fails to decipher (cut, altered, foreign), raises when
// raiseOnError is set and gives "***ERROR***" otherwise; never garbage.
std::string decrypt_session_secret(ThreadStruct* ts, const char* cipherName, const char* hexText,
                                   bool raiseOnError);
