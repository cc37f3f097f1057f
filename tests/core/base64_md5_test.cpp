#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/md5.h"
#include "test_support.h"

namespace {

std::string EncodeFileText(ThreadStruct* ts, const std::string& bytes, bool finalLineBreak) {
  FILE* f = tmpfile();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  fstring* out = ts->GetEmptyFstring();
  Base64EncodeFile(ts, f, out, finalLineBreak);
  std::string result(out->buffer, out->length);
  out->Release();
  fclose(f);
  return result;
}

std::string Decode(const char* text, int64_t* count) {
  std::vector<unsigned char> out(Base64DecodedCapacity(strlen(text)) + 8, 0xAA);
  *count = Base64Decode(text, out.data());
  EXPECT_EQ(out[*count], 0) << "terminator after the decoded bytes of " << text;
  return std::string(reinterpret_cast<char*>(out.data()), *count);
}

}  // namespace

// RFC 4648 section 10 test vectors, both directions, through every entry point.
TEST(Base64Test, Rfc4648Vectors) {
  TestContext c;
  const char* vectors[][2] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    EXPECT_EQ(std::string(Base64EncodeString(c.ts, v[0]).text), v[1]);
    EXPECT_EQ(EncodeFileText(c.ts, v[0], false), v[1]);
    int64_t n = -1;
    EXPECT_EQ(Decode(v[1], &n), v[0]);
    EXPECT_EQ(n, static_cast<int64_t>(strlen(v[0]))) << "padding is not counted for " << v[1];
  }
}

TEST(Base64Test, LinesOf72CharactersJoinedByCrLf) {
  TestContext c;
  std::string b54(54, 'x'), b55(55, 'x');
  std::string e54 = EncodeFileText(c.ts, b54, false);
  EXPECT_EQ(e54.size(), 72u);
  EXPECT_EQ(e54.find('\r'), std::string::npos);
  std::string e55 = EncodeFileText(c.ts, b55, false);
  ASSERT_EQ(e55.size(), 72u + 2 + 4);
  EXPECT_EQ(e55.substr(72, 2), "\r\n");
  EXPECT_EQ(std::string(Base64EncodeString(c.ts, sstring(b55.c_str())).text), e55);
  // The final line break flag, also for empty input.
  EXPECT_EQ(EncodeFileText(c.ts, "", true), "\r\n");
  EXPECT_EQ(EncodeFileText(c.ts, "foo", true), "Zm9v\r\n");
  EXPECT_EQ(EncodeFileText(c.ts, b54, true), e54 + "\r\n");
}

TEST(Base64Test, BinaryBytesAndLongInputRoundTrip) {
  TestContext c;
  // Every byte value, NUL included, over several read blocks and many lines.
  std::string bytes;
  for (int i = 0; i < 1000; i++) bytes.push_back(static_cast<char>((i * 37) & 0xff));
  std::string encoded = EncodeFileText(c.ts, bytes, false);
  EXPECT_EQ(std::string(Base64EncodeBytes(c.ts, bytes.data(), bytes.size()).text), encoded);
  // Decoding works on one unbroken text, as stored secrets are kept.
  std::string joined;
  for (char ch : encoded)
    if (ch != '\r' && ch != '\n') joined.push_back(ch);
  int64_t n = 0;
  EXPECT_EQ(Decode(joined.c_str(), &n), bytes);
  // Bytes after a NUL are encoded too.
  EXPECT_EQ(std::string(Base64EncodeBytes(c.ts, "a\0b", 3).text), "YQBi");
}

TEST(Base64Test, ShortLastGroupNeverReadsPastTheText) {
  struct Case {
    const char* text;
    const char* bytes;
    int64_t count;
  } cases[] = {
      {"Zm9vYg", "foob", 4},  // two characters give one byte
      {"Zm9vYmE", "fooba", 5},  // three give two
      {"Zm9vY", "foo", 3},    // a lone character gives no whole byte
      {"Zg", "f", 1},
  };
  for (const Case& k : cases) {
    // An exactly sized heap copy, so reading past the terminator would be caught.
    size_t len = strlen(k.text);
    char* exact = static_cast<char*>(malloc(len + 1));
    memcpy(exact, k.text, len + 1);
    int64_t n = -1;
    EXPECT_EQ(Decode(exact, &n), std::string(k.bytes, k.count)) << k.text;
    EXPECT_EQ(n, k.count) << k.text;
    free(exact);
  }
}

TEST(Base64Test, ReadErrorIsRaisedNotFatal) {
  TestContext c;
  FILE* f = fopen("/dev/null", "wb");  // reading a write-only stream fails
  ASSERT_NE(f, nullptr);
  fstring* out = c.ts->GetEmptyFstring();
  EXPECT_THROW(Base64EncodeFile(c.ts, f, out, false), sstring);
  out->Release();
  fclose(f);
}

// RFC 1321 appendix A.5 test suite.
TEST(MD5Test, Rfc1321Vectors) {
  const char* vectors[][2] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& v : vectors) {
    EXPECT_EQ(std::string(MD5Hex(sstring(v[0])).text), v[1]);
    EXPECT_EQ(std::string(MD5Hex(v[0], strlen(v[0])).text), v[1]);
  }
  // Bytes after a NUL count.
  EXPECT_NE(std::string(MD5Hex("a\0b", 3).text), std::string(MD5Hex("a", 1).text));
}
