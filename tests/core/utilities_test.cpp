/*
 * Checks the general helpers for splitting and decoding text, listing directories, reading machine
 * facts and copying configuration nodes. The splitting and listing helpers fill a list passed in
 * by the caller, which AsVector turns into plain strings so that a whole result is compared at
 * once. The configuration tests first hang a small node tree on the context's globals.
 */
#include "core/utilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "test_support.h"

static std::vector<std::string> AsVector(const std::list<sstring>& l) {
  std::vector<std::string> v;
  for (const sstring& s : l) v.emplace_back(s.text);
  return v;
}

TEST(UtilitiesTest, SplitByString) {
  // The number of pieces is the number of separators plus one: x--y----z holds three separators
  // and gives four pieces, one of them empty. Empty text gives one empty piece, not an empty list.
  struct Case {
    const char* text;
    const char* separator;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a, b, ", ", ", {"a", "b", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"abc", "", {"abc"}},  // an empty separator ends with one piece
      {"x--y----z", "--", {"x", "y", "", "z"}},
  };
  for (const Case& c : cases) {
    std::list<sstring> pieces;
    SplitByString(pieces, c.text, c.separator);
    EXPECT_EQ(AsVector(pieces), c.pieces) << c.text << " / " << c.separator;
  }
}

TEST(UtilitiesTest, SplitByCharKeepsEmptyPieces) {
  TestContext c;
  std::list<sstring> pieces;
  SplitByChar(c.ts, pieces, "a,,b", ',');
  EXPECT_EQ(AsVector(pieces), (std::vector<std::string>{"a", "", "b"}));
  pieces.clear();
  SplitByChar(c.ts, pieces, ",", ',');
  EXPECT_EQ(AsVector(pieces), (std::vector<std::string>{"", ""}));
  // Pieces outlive the thread's temporary strings.
  c.ts->ResetTempStrings();
  EXPECT_STREQ(pieces.front().text, "");
  // The list is appended to, never cleared.
  SplitByChar(c.ts, pieces, "z", ',');
  EXPECT_EQ(pieces.size(), 3u);
}

TEST(UtilitiesTest, ListDirectorySkipsDotNames) {
  TestContext c;
  ScratchDir dir;
  std::ofstream(dir.path / "a.cfg") << "x";
  std::ofstream(dir.path / ".hidden") << "x";
  std::filesystem::create_directory(dir.path / "sub");
  std::list<sstring> names;
  ListDirectory(c.ts, dir.str().c_str(), names, false);
  // Directory entries come in no fixed order, so the names are sorted before comparing.
  names.sort();
  EXPECT_EQ(AsVector(names), (std::vector<std::string>{"a.cfg", "sub"}));
  std::list<sstring> full;
  ListDirectory(c.ts, (dir.str() + "/").c_str(), full, true);
  full.sort();
  EXPECT_EQ(std::string(full.front().text), dir.str() + "/a.cfg");
  std::list<sstring> none;
  // A missing directory leaves the list empty and raises nothing.
  ListDirectory(c.ts, (dir.str() + "/missing").c_str(), none, false);
  EXPECT_TRUE(none.empty());
}

TEST(UtilitiesTest, TextHelpers) {
  EXPECT_TRUE(IsAllDigits("0123"));
  // Empty text passes, so a caller that needs a number must check for emptiness itself.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_FALSE(IsAllDigits("-1"));
  EXPECT_FALSE(IsAllDigits("1.0"));

  // Letters are lowered and other bytes become two hex digits: the space turns into 20 and the dot
  // into 2e.
  EXPECT_STREQ(EncodeAsFileName("My Log.txt").text, "my20log2etxt");
  EXPECT_STREQ(EncodeAsFileName("a/b").text, "a2fb");
  EXPECT_STREQ(EncodeAsFileName("\xc3\xa9").text, "c3a9");

  // The br and pre tags and the newline vanish with nothing in their place, and hr becomes 60
  // dashes. Other tags, such as b below, stay in the result.
  sstring html("x<br />y<hr>z<pre>\ncode</pre>");
  EXPECT_STREQ(HTMLToPlainText(html).text,
               ("xy" + std::string(60, '-') + "zcode").c_str());
  EXPECT_STREQ(HTMLToPlainText("plain <b>text</b>").text, "plain <b>text</b>");
}

TEST(UtilitiesTest, MachineFacts) {
  int64_t a = MicrosecondClock();
  int64_t b = MicrosecondClock();
  // Both readings can fall in the same microsecond, so equal values must pass.
  EXPECT_GE(b, a);
  EXPECT_GE(ProcessorCount(), 1);
  EXPECT_GT(TotalPhysicalMemory(), 0);
}

TEST(UtilitiesTest, UnescapeNodeValueGivesAParentlessCopy) {
  TestContext c;
  ConfigNode* root = new_ConfigNode_named(c.ts, nullptr, "root");
  c.gs->root = root;
  ConfigNode* escaped = new_ConfigNode_child_with_value(c.ts, root, "a", true, true, "x\\ty\\\\z");
  ConfigNode* plain = new_ConfigNode_child_with_value(c.ts, root, "b", true, true, "plain");
  ConfigNode* u = UnescapeNodeValue(c.ts, escaped);
  EXPECT_EQ(u->parentNode, nullptr);
  EXPECT_STREQ(u->GetStringValue(c.ts), "x\ty\\z");
  EXPECT_STREQ(escaped->GetStringValue(c.ts), "x\\ty\\\\z");  // the source is unchanged
  ConfigNode* p = UnescapeNodeValue(c.ts, plain);
  EXPECT_STREQ(p->GetStringValue(c.ts), "plain");
  // The copies stand outside the tree, so they are deleted here separately from their sources.
  delete_ConfigNode(c.ts, u);
  delete_ConfigNode(c.ts, p);
}

TEST(UtilitiesTest, ReportTableNameComesFromVolatile) {
  TestContext c;
  ConfigNode* root = new_ConfigNode_named(c.ts, nullptr, "root");
  c.gs->root = root;
  c.gs->volatileRoot = new_ConfigNode_child(c.ts, root, "volatile", true, true);
  EXPECT_NE(RaisedText(c.ts, [&] { GetReportTableName(c.ts); }), "<nothing raised>");
  config_set_string(c.ts, c.gs->volatileRoot, "report_table_name", "report_3");
  EXPECT_STREQ(GetReportTableName(c.ts).text, "report_3");
}

TEST(UtilitiesTest, DecodeQueryComponentDecodesOnce) {
  // Decoding is a single pass: in %2541 the %25 becomes a percent sign, and the resulting %41 is
  // not decoded again to A. Incomplete or non-hex escapes stay as they are.
  const struct {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"a+b%20c", "a b c"},   {"%2B%26%3D", "+&="},  {"%2541", "%41"}, {"%5c%5C", "\\\\"},
      {"100%", "100%"},       {"%4", "%4"},          {"%g1", "%g1"},  {"a%00b", std::string("a\0b", 3)},
      {"%C3%A9", "\xC3\xA9"}, {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(DecodeQueryComponent(k.raw), k.decoded) << k.raw;
}
