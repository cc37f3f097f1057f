#include "core/charset.h"

#include <gtest/gtest.h>

#include <string>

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
