#include "core/charset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/local_ip_address.h"
#include "test_support.h"

TEST(CharsetTest, ConvertCharsetBetweenKnownCharsets) {
  TestContext c;
  EXPECT_EQ(std::string(ConvertCharset(c.ts, "caf\xE9", "ISO-8859-1", "UTF-8").text), "caf\xC3\xA9");
  // A character Latin-1 lacks is dropped.
  EXPECT_EQ(std::string(ConvertCharset(c.ts, "a\xE2\x82\xAC" "b\xC3\xA9", "UTF-8", "ISO-8859-1").text), "ab\xE9");
  // Into a wider encoding nothing is cut: 1000 characters of UTF-32 are 4000 bytes.
  std::string many(1000, 'x');
  sstring wide = ConvertCharset(c.ts, many.c_str(), "UTF-8", "UTF-32LE");
  EXPECT_EQ(wide.length, 4000);
}

// glibc's iconv with //IGNORE stops with EILSEQ at the end of an internal chunk (about
// 8 KB) in which it skipped a character; the rest of the text must still be converted.
TEST(CharsetTest, IgnoredCharactersDoNotCutALongText) {
  TestContext c;
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    size_t length;
    std::vector<size_t> euros;  // positions of characters Latin-1 lacks
  } cases[] = {{20000, {10}}, {20000, {10, 15000}}, {9000, {8190}}, {50000, {0, 8191, 30000, 49990}}};
  for (const Case& k : cases) {
    std::string text, expected;
    for (size_t i = 0; i < k.length; i++) {
      char letter = static_cast<char>('a' + i % 26);
      if (std::find(k.euros.begin(), k.euros.end(), i) != k.euros.end()) text += euro;
      text.push_back(letter);
      expected.push_back(letter);
    }
    text += "\xC3\xA9!";  // the last characters convert too
    expected += "\xE9!";
    sstring converted = ConvertCharset(c.ts, text.c_str(), "UTF-8", "ISO-8859-1");
    EXPECT_EQ(converted.length, static_cast<int64_t>(expected.size())) << k.length;
    EXPECT_TRUE(std::string(converted.text) == expected) << k.length;
  }
  // An invalid byte in the source is skipped as well, also in a long text.
  std::string broken(12000, 'x');
  broken[9000] = '\xFF';
  EXPECT_EQ(std::string(ConvertCharset(c.ts, broken.c_str(), "UTF-8", "ISO-8859-1").text), std::string(11999, 'x'));
}

TEST(CharsetTest, UnknownCharsetNamesBothInTheError) {
  TestContext c;
  try {
    ConvertCharset(c.ts, "x", "NO-SUCH-CHARSET", "UTF-8");
    ADD_FAILURE() << "nothing raised";
  } catch (const sstring& e) {
    std::string text = e.text;
    EXPECT_EQ(text.rfind("Error creating converter to convert from charset 'NO-SUCH-CHARSET' to charset 'UTF-8': ", 0), 0u)
        << text;
    c.ts->ClearError();
  }
}

TEST(CharsetTest, Utf16RoundTripKeepsEveryCharacter) {
  TestContext c;
  const char* text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // A, e-acute, euro sign, an emoji, z
  const uint16_t* wide = ConvertUTF8ToUCS2(c.ts, text);
  std::vector<uint16_t> copy;
  for (const uint16_t* p = wide; *p; p++) copy.push_back(*p);
  EXPECT_EQ(copy.size(), 6u);  // the emoji is a surrogate pair
  EXPECT_EQ(copy[0], 'A');
  EXPECT_EQ(copy[2], 0x20AC);
  copy.push_back(0);
  EXPECT_EQ(std::string(ConvertUCS2ToUTF8(c.ts, copy.data())), text);
  EXPECT_EQ(std::string(UTF8ToOEM(text).text), text);
}

TEST(CharsetTest, LocalAddressIsAnIPv4Text) {
  TestContext c;
  std::string address = GetLocalIPAddress(c.ts).text;
  int a, b, d, e;
  char rest;
  EXPECT_EQ(sscanf(address.c_str(), "%d.%d.%d.%d%c", &a, &b, &d, &e, &rest), 4) << address;
}
