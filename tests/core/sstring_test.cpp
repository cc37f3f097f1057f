#include "core/sstring.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/md5.h"
#include "test_support.h"

TEST(SstringTest, ConstructionRecordsLengths) {
  sstring empty;
  EXPECT_STREQ(empty.text, "");
  EXPECT_EQ(empty.length, 0);

  sstring fromText("hello");
  EXPECT_EQ(fromText.length, 5);

  sstring prefix("hello", 3);
  EXPECT_STREQ(prefix.text, "hel");
  EXPECT_EQ(prefix.length, 3);

  // A prefix longer than the source records the requested length.
  sstring longer("ab", 5);
  EXPECT_STREQ(longer.text, "ab");
  EXPECT_EQ(longer.length, 5);

  sstring one('x');
  EXPECT_STREQ(one.text, "x");
  EXPECT_EQ(one.length, 1);

  // A copy counts the source's text, not its recorded length.
  sstring copy(longer);
  EXPECT_EQ(copy.length, 2);
}

TEST(SstringTest, AssignmentAndMove) {
  sstring a("abc");
  a = a;  // self-assignment keeps the text
  EXPECT_STREQ(a.text, "abc");
  sstring b;
  b = a;
  EXPECT_STREQ(b.text, "abc");
  sstring c(std::move(b));
  EXPECT_STREQ(c.text, "abc");
  EXPECT_STREQ(b.text, "");  // moved-from values stay valid and empty
  b = "again";
  EXPECT_STREQ(b.text, "again");
  sstring d;
  d = std::move(c);
  EXPECT_STREQ(d.text, "abc");
  EXPECT_STREQ(c.text, "");
  c += "x";
  EXPECT_STREQ(c.text, "x");
}

TEST(SstringTest, FindFamily) {
  sstring s("abcabc");
  EXPECT_EQ(s.Find("bc"), 1);
  EXPECT_EQ(s.Find(""), 0);
  EXPECT_EQ(s.Find("zz"), -1);
  EXPECT_EQ(s.FindFrom("bc", 2), 4);
  EXPECT_EQ(s.FindFrom("bc", 100), -1);
  EXPECT_EQ(s.FindChar('c'), 2);
  EXPECT_EQ(s.FindChar(0), 6);  // the zero character is found at the terminator
  EXPECT_EQ(s.FindCharFrom('a', 1), 3);
  EXPECT_EQ(s.FindLast("bc"), 4);
  EXPECT_EQ(s.FindLast(""), 6);
  EXPECT_EQ(sstring("a").FindLast("abc"), -1);
  EXPECT_EQ(s.FindLastChar('a'), 3);
  EXPECT_EQ(s.FindLastChar(0), 6);
  EXPECT_TRUE(s.ContainsChar(0));
  EXPECT_TRUE(s.Contains("cab"));
  EXPECT_FALSE(s.Contains("cb"));
}

TEST(SstringTest, PrefixAndSuffixTests) {
  sstring s("report.cfg");
  EXPECT_TRUE(s.StartsWith("rep"));
  EXPECT_TRUE(s.StartsWith(""));
  EXPECT_FALSE(s.StartsWith("report.cfg.x"));
  EXPECT_TRUE(s.EndsWith(".cfg"));
  EXPECT_TRUE(s.EndsWith(""));
  EXPECT_FALSE(s.EndsWith("a report.cfg"));
  EXPECT_TRUE(s.EndsWithChar('g'));
  EXPECT_FALSE(sstring().EndsWithChar(0));
  EXPECT_TRUE(sstring().StartsWithChar(0));
}

// A value whose recorded length reaches beyond its text (a Substring past the end) keeps
// that length when assigned or joined, and readers of length bytes (digests, encoders,
// whole-file writes) find zeros there, never the end of the buffer.
TEST(SstringTest, AssignedAndJoinedSubstringsCoverTheirRecordedLength) {
  TestContext c;
  const sstring longSub = sstring("abc").Substring(0, 10);
  const std::string zeros(7, '\0');
  sstring assigned("previous");
  assigned = longSub;
  // Held by reference: a copy counts its text and would not show the fault.
  const sstring joinedS = longSub + sstring("xy");
  const sstring joinedC = longSub + "xy";
  const sstring joinedFront = sstring("xy") + longSub;
  const sstring joinedNull = longSub + static_cast<const char*>(nullptr);
  // The first sum's zeros end its text: the second joins after "abcx" and keeps the
  // recorded length growing.
  const sstring joinedTwice = longSub + "x" + "y";
  const sstring emptySum = sstring() + "";
  struct Case {
    const char* name;
    const sstring& value;
    std::string bytes;  // the length bytes a reader sees
  } cases[] = {
      {"assigned", assigned, "abc" + zeros},
      {"joined with sstring", joinedS, "abcxy" + zeros},
      {"joined with C text", joinedC, "abcxy" + zeros},
      {"sstring joined with it", joinedFront, "xyabc" + zeros},
      {"joined with no C text", joinedNull, "abc" + zeros},
      {"joined twice", joinedTwice, "abcxy" + zeros},
      {"empty joined with empty", emptySum, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(k.value.length, static_cast<int64_t>(k.bytes.size()));
    EXPECT_EQ(std::string(k.value.text, k.bytes.size()), k.bytes);
    EXPECT_EQ(std::string(MD5Hex(k.value).text), std::string(MD5Hex(k.bytes.data(), static_cast<int64_t>(k.bytes.size())).text));
    EXPECT_EQ(std::string(Base64EncodeString(c.ts, k.value).text),
              std::string(Base64EncodeBytes(c.ts, k.bytes.data(), static_cast<int64_t>(k.bytes.size())).text));
  }
}

TEST(SstringTest, SubstringsAndJoining) {
  sstring s("abc");
  sstring sub = s.Substring(0, 10);
  EXPECT_STREQ(sub.text, "abc");
  EXPECT_EQ(sub.length, 10);
  EXPECT_STREQ(s.Substring(1, 1).text, "b");
  EXPECT_STREQ(s.SubstringFrom(1).text, "bc");
  EXPECT_STREQ(s.SubstringFrom(3).text, "");

  sstring joined = s + sstring("de");
  EXPECT_STREQ(joined.text, "abcde");
  EXPECT_EQ(joined.length, 5);
  EXPECT_STREQ((s + "x").text, "abcx");
  EXPECT_STREQ((s + 'y').text, "abcy");
  EXPECT_STREQ(("<" + s).text, "<abc");
  s += "d";
  s += 'e';
  EXPECT_STREQ(s.text, "abcde");
}

TEST(SstringTest, OrderIsUnsignedByteOrder) {
  EXPECT_TRUE(sstring("Z") < sstring("a"));
  EXPECT_TRUE(sstring("z") < sstring("\x80"));
  EXPECT_FALSE(sstring("b") < sstring("a"));
  std::map<sstring, int> m{{sstring("b"), 2}, {sstring("A"), 1}, {sstring("\xc3\xa9"), 3}};
  auto it = m.begin();
  EXPECT_STREQ(it->first.text, "A");
  ++it;
  EXPECT_STREQ(it->first.text, "b");
  ++it;
  EXPECT_STREQ(it->first.text, "\xc3\xa9");
  EXPECT_TRUE(sstring("x") == "x");
  EXPECT_TRUE(sstring("x") != sstring("y"));
}

TEST(SstringTest, InPlaceChanges) {
  sstring s(" \t\r\n mid \v\f ");
  s.TrimLeadingWhitespace();
  EXPECT_STREQ(s.text, "mid \v\f ");
  s.TrimTrailingWhitespace();
  EXPECT_STREQ(s.text, "mid");
  EXPECT_EQ(s.length, 3);

  sstring mixed("aZ\xe9-1");
  mixed.ToUpper();
  EXPECT_STREQ(mixed.text, "AZ\xe9-1");
  mixed.ToLower();
  EXPECT_STREQ(mixed.text, "az\xe9-1");

  sstring quoted("\"'abc'\"");
  EXPECT_STREQ(quoted.StripQuotes().text, "abc");
  sstring onlyQuotes("\"\"");
  EXPECT_STREQ(onlyQuotes.StripQuotes().text, "");
  sstring empty;
  EXPECT_STREQ(empty.StripQuotes().text, "");
}

// Empty values made every way take no buffer of their own (they share one empty text):
// every change made in place to one of them leaves the others, and new ones, empty, and
// whatever grows one gets a buffer of its own.
TEST(SstringTest, EmptyValuesStayEmptyThroughEveryChangeInPlace) {
  TestContext c;
  sstring moved("x");
  sstring taker(std::move(moved));
  std::vector<sstring> empties;
  empties.emplace_back();
  empties.emplace_back("");
  empties.emplace_back(nullptr);
  empties.emplace_back("abc", 0);
  empties.emplace_back(nullptr, 0);
  empties.emplace_back(empties[0]);
  empties.push_back(sstring("abc").Substring(1, 0));
  empties.push_back(sstring("abc").SubstringFrom(3));
  empties.push_back(std::move(moved));
  sstring assigned("abc");
  assigned = "";
  empties.push_back(assigned);
  for (sstring& e : empties) {
    e.TrimTrailingWhitespace();
    e.TrimLeadingWhitespace();
    e.ToUpper();
    e.ToLower();
    e.ConvertEscapes(c.ts);
    e.ReplaceAll(c.ts, "a", "b");
    e.StripQuotes();
    url_decode_in_place(e.text);
  }
  for (const sstring& e : empties) {
    EXPECT_STREQ(e.text, "");
    EXPECT_EQ(e.length, 0);
  }
  sstring grown;
  grown += "grown";
  grown.ToUpper();
  sstring padded(nullptr, 3);
  EXPECT_EQ(padded.length, 3);
  sstring widened;
  widened = padded;  // keeps the recorded length: a buffer of its own
  EXPECT_EQ(widened.length, 3);
  EXPECT_EQ(widened.text[2], 0);
  EXPECT_STREQ(grown.text, "GROWN");
  EXPECT_STREQ(sstring().text, "");
  for (const sstring& e : empties) EXPECT_STREQ(e.text, "");
}

TEST(SstringTest, ReplaceAllAndEscapes) {
  TestContext c;
  sstring s("aaa");
  s.ReplaceAll(c.ts, "a", "xy");
  EXPECT_STREQ(s.text, "xyxyxy");
  EXPECT_EQ(s.length, 6);
  sstring unchanged("abc");
  unchanged.ReplaceAll(c.ts, "", "zz");  // an empty needle changes nothing, and ends
  EXPECT_STREQ(unchanged.text, "abc");

  sstring escaped("100%25 and it\\'s");
  escaped.ConvertEscapes(c.ts);
  EXPECT_STREQ(escaped.text, "100% and it's");
}

TEST(SstringTest, CTextHelpers) {
  EXPECT_EQ(hex_pair_to_char('4', '1'), 'A');
  EXPECT_EQ(hex_pair_to_char('f', 'F'), '\xff');
  char buf[] = "a%20b+c%2x%";
  url_decode_in_place(buf);
  EXPECT_STREQ(buf, "a b+c%2x%");
  for (const auto& [encoded, decoded] : std::map<std::string, std::string>{
           {"", ""}, {"plain", "plain"}, {"%41", "A"}, {"x%4", "x%4"}, {"%%41", "%A"}, {"%zz%41%", "%zzA%"},
           {"a%2Fb%2f", "a/b/"}}) {
    std::string text = encoded;
    url_decode_in_place(text.data());
    EXPECT_STREQ(text.c_str(), decoded.c_str()) << encoded;
  }
  EXPECT_TRUE(string_ends_with("file.gz", ".gz"));
  EXPECT_FALSE(string_ends_with("gz", "file.gz"));
  EXPECT_TRUE(contains_char("abc", 'b'));

  const char* end = nullptr;
  EXPECT_EQ(parse_signed_decimal("-123x", &end), -123);
  EXPECT_STREQ(end, "x");
  EXPECT_EQ(parse_signed_decimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_signed_decimal("abc", &end), 0);
  EXPECT_EQ(parse_signed_decimal("+5"), 0);  // no "+" sign
}

// The whole 64-bit range reads exactly; beyond it the value is held at the nearest end
// (as strtoll does) and every digit is still consumed.
TEST(SstringTest, ParseSignedDecimalKeepsToThe64BitRange) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775807", INT64_MIN + 1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775809", INT64_MIN},
      {"18446744073709551636", INT64_MAX},  // wrapped to 20 when read modulo 2^64
      {"-18446744073709551617", INT64_MIN},
      {"000000000000000000000000000042", 42},
      {"99999999999999999999999999999999999999", INT64_MAX},
      {"-0", 0},
      {"-", 0},
  };
  for (const Case& k : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_signed_decimal(k.text, &end), k.value) << k.text;
    EXPECT_EQ(*end, 0) << k.text;
  }
  const char* end = nullptr;
  EXPECT_EQ(parse_signed_decimal("123456789012345678901234 rest", &end), INT64_MAX);
  EXPECT_STREQ(end, " rest");
}

TEST(SstringTest, StreamsOut) {
  std::ostringstream out;
  out << sstring("text");
  EXPECT_EQ(out.str(), "text");
}
