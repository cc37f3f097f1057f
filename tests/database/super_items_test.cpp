// Super items: the level walks of each kind under the field limits, and the date/time
// bucket item numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/database_field_info.h"
#include "database/super_items.h"
#include "profile_database_support.h"
#include "tables/itemnums.h"

namespace {

const char* const kFieldsSuperItemsTest = R"(combined = {
  database = {
    fields = {
      p_all = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "0" }
      p_top1 = { type = "string" log_field = "page" suppress_top = "1" suppress_bottom = "0" }
      p_top2 = { type = "string" log_field = "page" suppress_top = "2" suppress_bottom = "0" }
      p_bottom2 = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "2" }
      p_bottom2_all = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "2"
                        always_include_bottom_level_items = "true" }
      ref = { type = "string" log_field = "referrer" suppress_top = "0" suppress_bottom = "0" }
      dt3 = { type = "string" log_field = "date_time" suppress_top = "0" suppress_bottom = "3" }
      dt_all = { type = "string" log_field = "date_time" suppress_top = "0" suppress_bottom = "0" }
      hosts = { type = "string" log_field = "host" suppress_top = "0" suppress_bottom = "0" }
      op = { type = "string" log_field = "operation" suppress_top = "0" suppress_bottom = "1" }
    }
  }
})";

struct SuperItemsTest : ::testing::Test {
  CombinedProfile p{"combined", kFieldsSuperItemsTest};

  // The walk of the thread's walker for the field: every text until the end.
  std::vector<std::string> Walk(const char* field, const char* item) {
    SuperItems* walker = GetSuperItems(p.ts, get_database_field_num(p.ts, field), item);
    std::vector<std::string> texts;
    for (const char* text = walker->GetCurrent(); text != nullptr; walker->Next(), text = walker->GetCurrent()) {
      texts.push_back(text);
      if (texts.size() > 20) break;
    }
    return texts;
  }
};

using Texts = std::vector<std::string>;

TEST_F(SuperItemsTest, EachKindWalksUpToTheRoot) {
  struct Case {
    const char* field;
    const char* item;
    Texts walk;
  };
  const std::vector<Case> cases = {
      {"p_all", "/a/b/c.html", {"/a/b/c.html", "/a/b/", "/a/", ""}},
      {"p_all", "a/b", {"a/b", "a/", ""}},
      {"p_all", "/a//b", {"/a//b", "/a//", ""}},
      {"p_top1", "/a/b/c.html", {"/a/b/c.html", "/a/b/", ""}},
      {"p_top2", "/x.html", {"/x.html", ""}},
      {"p_bottom2", "/a/b/c/d.html", {"/a/b/", "/a/", ""}},
      {"p_bottom2_all", "/a/b/c/d.html", {"/a/b/c/d.html", "/a/b/", "/a/", ""}},
      {"ref", "s://h/a/b?x=1", {"s://h/a/b?x=1", "s://h/a/b?", "s://h/a/", "s://h/", "s://", ""}},
      {"ref", "s://h", {"s://h", "s://", ""}},
      {"ref", "s://h/a/", {"s://h/a/", "s://h/", "s://", ""}},
      {"ref", "", {""}},
      {"dt3", "05/Mar/2024 13:45:07", {"05/Mar/2024 __:__:__", "__/Mar/2024 __:__:__", "__/___/2024 __:__:__", ""}},
      {"dt_all", "05/Mar/2024 13:45:__",
       {"05/Mar/2024 13:45:__", "05/Mar/2024 13:__:__", "05/Mar/2024 __:__:__", "__/Mar/2024 __:__:__",
        "__/___/2024 __:__:__", ""}},
      {"dt_all", "", {""}},
      {"dt_all", "not a date", {""}},
      {"hosts", "a.b.c", {"a.b.c", ".b.c", ".c", ""}},
      {"hosts", "a.b.c.", {".b.c.", ".c.", ".", ""}},
      {"hosts", "10.1.2.3", {"10.1.2.3", "10.1.2.", "10.1.", "10.", ""}},
      {"op", "GET /x/y", {"GET /x/y", ""}},
      // Texts longer than a word, their dividers on either side of the eighth byte and a
      // run of them across it.
      {"p_all", "/abcdef//ghijklmnop/x.html", {"/abcdef//ghijklmnop/x.html", "/abcdef//ghijklmnop/", "/abcdef//", ""}},
      {"p_all", "/abcdefg/hijklmnopq/", {"/abcdefg/hijklmnopq/", "/abcdefg/", ""}},
      {"ref", "https://www.example.com/path/to/page?q=1/2?x",
       {"https://www.example.com/path/to/page?q=1/2?x", "https://www.example.com/path/to/page?q=1/2?",
        "https://www.example.com/path/to/page?", "https://www.example.com/path/to/", "https://www.example.com/path/",
        "https://www.example.com/", "https://", ""}},
      {"hosts", "alpha.bravo.charlie.delta.example",
       {"alpha.bravo.charlie.delta.example", ".bravo.charlie.delta.example", ".charlie.delta.example",
        ".delta.example", ".example", ""}},
      {"hosts", "192.168.100.200", {"192.168.100.200", "192.168.100.", "192.168.", "192.", ""}},
      // A shorter text after a longer one: the divider the longer one left past its end
      // is not the shorter one's.
      {"hosts", "aaaaaaaa.bbbbbb.c", {"aaaaaaaa.bbbbbb.c", ".bbbbbb.c", ".c", ""}},
      {"hosts", "xxxxxxxx.yyyy", {"xxxxxxxx.yyyy", ".yyyy", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.item);
    EXPECT_EQ(Walk(c.field, c.item), c.walk);
  }
  // The walkers are reused: a second item of a field starts afresh.
  EXPECT_EQ(Walk("dt3", "31/Dec/1999 23:59:59"), (Texts{"31/Dec/1999 __:__:__", "__/Dec/1999 __:__:__",
                                                        "__/___/1999 __:__:__", ""}));
  EXPECT_EQ(Walk("p_all", "/q"), (Texts{"/q", ""}));
}

// A value seen the first time is stored in the form the walk starts at; where the walker
// can tell without walking that this is the item itself, it answers with the item.
TEST_F(SuperItemsTest, AnItemsStoredFormIsTheFirstLevelOfItsWalk) {
  const std::vector<const char*> fields = {"p_all", "p_top1",  "p_top2", "p_bottom2", "p_bottom2_all",
                                           "ref",   "dt3",     "dt_all", "hosts",     "op"};
  const std::vector<const char*> items = {
      "/a/b/c.html", "a/b",       "/a//b",        "/",         "///",         "a/",           "/a.html",
      "/a/b",        "/a/b/",     "/a/b/c/d.html", "",         "s://h/a/b?x=1", "s://h",      "s://h/a/",
      "s:/",         "?/",        "a?b/c",        "a.b.c",     "a.b.c.",      ".b.c",         "10.1.2.3",
      "10.1.2.",     "GET /x/y",  "05/Mar/2024 13:45:07",      "05/Mar/2024 13:45:__",        "not a date",
      // Longer than a word: dividers alone, in every byte's place, and across words.
      "////////////", "a.b.c.d.e.f.g.h.", "1.2.3.4.5.6.7.8.9", "http://a.b/c?d/e?f//g", "abcdefg//hijklmn//"};
  for (const char* field : fields)
    for (const char* item : items) {
      SCOPED_TRACE(std::string(field) + " '" + item + "'");
      const int64_t number = get_database_field_num(p.ts, field);
      const char* stored = StoredFormOfItem(p.ts, number, item, strlen(item));
      ASSERT_NE(stored, nullptr);
      const std::string answer = stored;
      const Texts walk = Walk(field, item);
      ASSERT_FALSE(walk.empty());
      EXPECT_EQ(answer, walk.front());
    }
  // The item itself, without a walk, where the limits cannot cut it.
  struct Own {
    const char* field;
    const char* item;
  };
  for (const Own& own : {Own{"p_all", "/a/b/c.html"}, Own{"p_bottom2", "/a.html"}, Own{"p_bottom2_all", "/a/b/c"},
                         Own{"ref", "s://h/a/b?x=1"}, Own{"hosts", "a.b.c"}, Own{"hosts", "10.1.2.3"},
                         Own{"op", "GET /x/y"}}) {
    SCOPED_TRACE(std::string(own.field) + " " + own.item);
    EXPECT_EQ(StoredFormOfItem(p.ts, get_database_field_num(p.ts, own.field), own.item, strlen(own.item)), own.item);
  }
  // A text with a zero byte inside is the text before it, as the walk reads it: here one
  // that ends with a divider, read from the right.
  const char withZero[] = "a.b.c.\0x";
  EXPECT_STREQ(StoredFormOfItem(p.ts, get_database_field_num(p.ts, "hosts"), withZero, sizeof(withZero) - 1),
               ".b.c.");
}

TEST_F(SuperItemsTest, WithoutLimitsEveryLevelIsWalked) {
  std::unique_ptr<SuperItems> walker(
      NewSuperItems(p.ts, get_database_field_num(p.ts, "p_bottom2"), "/a/b/c/d.html", false));
  Texts texts;
  for (const char* text = walker->GetCurrent(); text != nullptr; walker->Next(), text = walker->GetCurrent())
    texts.push_back(text);
  EXPECT_EQ(texts, (Texts{"/a/b/c/d.html", "/a/b/c/", "/a/b/", "/a/", ""}));
}

// The walker keeps its copy of an item for the next one, and a longer item leaves its
// bytes (dividers among them) past a shorter one's end: the shorter item walks as it does
// in a fresh walker, for each length around the word size.
TEST_F(SuperItemsTest, AReusedWalkerWalksAShorterItemAsAFreshOne) {
  struct Case {
    const char* field;
    const char* longer;
  };
  for (const Case& c : {Case{"p_all", "/abc/def/ghi/jkl/mno/pqr/"}, Case{"p_bottom2", "a/b/c/d/e/f/g/h/i/j/"},
                        Case{"ref", "s://h/a?b/c?d/e/f/g/h/i?"}, Case{"hosts", "a.b.c.d.e.f.g.h.i.j.k."},
                        Case{"hosts", "1.2.3.4.5.6.7.8.9.0.1."}, Case{"dt_all", "05/Mar/2024 13:45:07"}}) {
    const int64_t number = get_database_field_num(p.ts, c.field);
    std::unique_ptr<SuperItems> reused(NewSuperItems(p.ts, number, "", true));
    const std::string longer = c.longer;
    for (size_t n = longer.size(); n-- > 0;) {
      const std::string item = longer.substr(0, n);
      SCOPED_TRACE(std::string(c.field) + " '" + item + "'");
      reused->SetItem(longer.c_str());
      reused->SetItem(item.c_str(), item.size());
      std::unique_ptr<SuperItems> fresh(NewSuperItems(p.ts, number, item.c_str(), true));
      Texts afterLonger, alone;
      for (const char* text = reused->GetCurrent(); text != nullptr; reused->Next(), text = reused->GetCurrent())
        afterLonger.push_back(text);
      for (const char* text = fresh->GetCurrent(); text != nullptr; fresh->Next(), text = fresh->GetCurrent())
        alone.push_back(text);
      EXPECT_EQ(afterLonger, alone);
    }
  }
}

TEST_F(SuperItemsTest, ANegativeFieldNumberIsAnInternalError) {
  EXPECT_NE(RaisedMessage(p.ts, [&] { GetSuperItems(p.ts, -1, "x"); }).find("ERROR_INTERNAL_MISC"),
            std::string::npos);
}

TEST(SuperItemsBuckets, DateTimeBucketsShareOneItemNumber) {
  CombinedProfile p;
  open_database(p.ts, false);
  Database* database = get_database(p.ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(p.ts);
  Itemnums* dictionary = database->GetItemnums(p.ts, fields->date_time_dbfieldnum);
  // The combined format's date_time field keeps days (suppress_bottom 3).
  int64_t morning = EpochToDateTimeItemnum(p.ts, 1709646307, dictionary);  // 05/Mar/2024 13:45:07
  int64_t items = dictionary->GetNumItems(p.ts);
  EXPECT_EQ(EpochToDateTimeItemnum(p.ts, 1709683199, dictionary), morning);  // 23:59:59
  EXPECT_EQ(dictionary->GetNumItems(p.ts), items);
  EXPECT_STREQ(dictionary->GetItemFromNum(p.ts, morning), "05/Mar/2024 __:__:__");
  int64_t next = EpochToDateTimeItemnum(p.ts, 1709683200, dictionary);  // the next day
  EXPECT_NE(next, morning);
  EXPECT_STREQ(dictionary->GetItemFromNum(p.ts, next), "06/Mar/2024 __:__:__");
  EXPECT_EQ(EpochToDateTimeItemnum(p.ts, 1709650000, dictionary), morning);
  // After 2038 the date is real.
  EXPECT_STREQ(dictionary->GetItemFromNum(p.ts, EpochToDateTimeItemnum(p.ts, 2524608000LL, dictionary)),
               "01/Jan/2050 __:__:__");
}

}  // namespace
