// Stored-secret scrambling (SEA1) and the session-password cipher.
#include <gtest/gtest.h>

#include <string>

#include "config/config_access.h"
#include "core/format_value.h"
#include "test_support.h"
#include "web/password.h"

namespace {

TEST(StoredPasswordTest, Sea1RoundTripsEveryByteAndHidesTheMark) {
  TestContext c;
  std::string secret;
  // Zero is left out because the secret is passed as a C string, which would end there; the loop
  // yields 255 bytes.
  for (int b = 1; b < 256; b++) secret.push_back(static_cast<char>(b));
  sstring stored = encode_stored_password(c.ts, secret.c_str());
  // Two hex digits for each byte, plus 16 for the eight-character mark: 2 * 255 + 16 = 526.
  EXPECT_EQ(stored.length, static_cast<int64_t>(2 * secret.size() + 16));
  EXPECT_EQ(std::string(stored.text).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::string(stored.text).find("__SEA1__"), std::string::npos);
  EXPECT_EQ(std::string(decode_stored_password(c.ts, stored.text).text), secret);
  // Upper-case digits decode alike; the empty secret is the mark alone.
  std::string upper = stored.text;
  // toupper is defined only for EOF and values an unsigned char can hold, hence the inner cast.
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(std::string(decode_stored_password(c.ts, upper.c_str()).text), secret);
  sstring empty = encode_stored_password(c.ts, "");
  EXPECT_EQ(empty.length, 16);
  EXPECT_STREQ(decode_stored_password(c.ts, empty.text).text, "");
}

TEST(StoredPasswordTest, AnythingElseIsAPlainPassword) {
  TestContext c;
  sstring stored = encode_stored_password(c.ts, "secret");
  std::string damaged = std::string(stored.text);
  damaged[20] = 'z';  // not hexadecimal: no SEA1 text, so never decoded into garbage
  // Each case fails differently: "hunter2" is not hexadecimal, "abc" has an odd number of digits,
  // the 18 digits are valid but do not decode to the mark, and dropping the first of the 28 stored
  // digits leaves 27.
  for (const std::string& plain : {std::string("hunter2"), std::string("abc"), std::string("0123456789abcdef01"),
                                   std::string(stored.text).substr(1), damaged, std::string("")}) {
    EXPECT_EQ(std::string(decode_stored_password(c.ts, plain.c_str()).text), plain);
  }
}

TEST(StoredPasswordTest, TransformsByAlgorithmName) {
  TestContext c;
  sstring stored = scrypt_transform(c.ts, "pw", "SEA1", true);
  // The raw transform keeps the mark in front of the secret; decode_stored_password takes it off.
  EXPECT_EQ(std::string(scrypt_transform(c.ts, stored.text, "SEA1", false).text), "__SEA1__pw");
  // Undecodable text comes back as a message in the result, whereas the unsupported requests below
  // raise an error.
  EXPECT_STREQ(scrypt_transform(c.ts, "abc", "SEA1", false).text, "Invalid SEA1");
  EXPECT_STREQ(scrypt_transform(c.ts, "zz", "SEA1", false).text, "Invalid SEA1");
  EXPECT_STREQ(scrypt_transform(c.ts, "dXNlcjpwYXNz", "Base64", false).text, "user:pass");
  EXPECT_EQ(RaisedText(c.ts, [&] { scrypt_transform(c.ts, "x", "Base64", true); }), "Base64 encoding is not supported");
  EXPECT_EQ(RaisedText(c.ts, [&] { scrypt_transform(c.ts, "x", "ROT$13", true); }),
            "Unknown encryption algorithm: 'ROT$13'");
  // The value-format specifiers reach the same transforms.
  EXPECT_STREQ(format(c.ts, "pw", "!encrypt").text, stored.text);
  // This specifier drops the mark, while the longer one that names the algorithm keeps it.
  EXPECT_STREQ(format(c.ts, stored.text, "!decrypt").text, "pw");
  EXPECT_STREQ(format(c.ts, stored.text, "!Encryption:SEA1:decrypt").text, "__SEA1__pw");
}

TEST(SessionSecretTest, EnciphersDeterministicallyAndRefusesDamagedText) {
  TestContext c;
  sstring once = encrypt_session_secret(c.ts, "bf-cbc", "password");
  // Equal input must give equal text, so nothing random may enter the cipher text.
  EXPECT_EQ(once, encrypt_session_secret(c.ts, "bf-cbc", "password"));
  EXPECT_EQ(once.length, 32);  // 8 bytes: a whole extra block of padding
  // Seven bytes and one of padding fill a single 8-byte block, which is 16 hex digits.
  EXPECT_EQ(encrypt_session_secret(c.ts, "bf-cbc", "1234567").length, 16);
  EXPECT_EQ(decrypt_session_secret(c.ts, "bf-cbc", once.text, true), "password");
  // The explicit length 3 keeps the zero byte and what follows it.
  std::string withZero("a\0b", 3);
  EXPECT_EQ(decrypt_session_secret(c.ts, "bf-cbc", encrypt_session_secret(c.ts, "bf-cbc", withZero).text, true), withZero);

  // The first 16 digits are one whole block of valid hexadecimal, so only the missing padding
  // gives the cut away.
  std::string cut = std::string(once.text).substr(0, 16);
  std::string altered = once.text;
  // Swapping between two digits guarantees a real change, here in the padding block.
  altered[31] = altered[31] == '0' ? '1' : '0';
  for (const std::string& bad : {cut, altered, std::string(once.text) + "0", std::string("xyz0"), std::string("")}) {
    // The last argument picks how failure shows: false returns the marker text, true raises.
    EXPECT_EQ(decrypt_session_secret(c.ts, "bf-cbc", bad.c_str(), false), "***ERROR***") << bad;
    EXPECT_NE(RaisedText(c.ts, [&] { decrypt_session_secret(c.ts, "bf-cbc", bad.c_str(), true); }), "<nothing raised>");
  }
  EXPECT_EQ(RaisedText(c.ts, [&] { encrypt_session_secret(c.ts, "bf-cbc", ""); }),
            "Internal: attempt to encrypt 0 bytes of data");
  EXPECT_EQ(RaisedText(c.ts, [&] { encrypt_session_secret(c.ts, "no-such-cipher", "x"); }),
            "Unknown cipher: 'no-such-cipher'");
}

}  // namespace
