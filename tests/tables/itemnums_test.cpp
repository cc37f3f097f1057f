#include "tables/itemnums.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_io.h"
#include "core/random_value_table.h"
#include "core/sync_batch.h"
#include "openings_watch.h"
#include "tables_test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<int64_t> HeaderWords(const fs::path& dir) {
  std::string bytes = ReadFileText(dir / "header");
  std::vector<int64_t> words(bytes.size() / 8);
  memcpy(words.data(), bytes.data(), words.size() * 8);
  return words;
}

std::unique_ptr<Itemnums> OnDisk(TablesContext& c, const fs::path& dir, bool readOnly = false,
                                 int64_t maxLength = 0) {
  return std::make_unique<Itemnums>(c.ts, nullptr, -1, dir.string().c_str(), maxLength, readOnly, false);
}

std::unique_ptr<Itemnums> InMemory(TablesContext& c) {
  return std::make_unique<Itemnums>(c.ts, nullptr, -1, "", 0, false, true);
}

// The text of n, read both ways: the caller's own string gets the same text (a host
// field's compact forms too), and is left alone for a number without one.
std::string Text(TablesContext& c, Itemnums& d, int64_t n) {
  const char* text = d.GetItemFromNum(c.ts, n);
  std::string own = "<untouched>";
  const bool found = d.GetItemFromNum(c.ts, n, own);
  EXPECT_EQ(found, text != nullptr) << n;
  EXPECT_EQ(own, text != nullptr ? std::string(text) : std::string("<untouched>")) << n;
  return text != nullptr ? text : "<none>";
}

std::string Bytes(const char* data, int64_t length) { return std::string(data, static_cast<size_t>(length)); }

}  // namespace

TEST(Itemnums, NewDictionaryHoldsTheRootItem) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "items" / "page";
  {
    auto items = OnDisk(c, d);
    // Nothing is touched before the first use.
    EXPECT_FALSE(fs::exists(d / "pool"));
    EXPECT_EQ(items->GetNumItems(c.ts), 1);
    EXPECT_EQ(Text(c, *items, 1), "");
    EXPECT_EQ(items->GetNumFromItem(c.ts, "", false), 1);
    EXPECT_EQ(fs::file_size(d / "pool"), 10000u);
    EXPECT_EQ(fs::file_size(d / "offsets_by_num"), 8000u);
    EXPECT_EQ(fs::file_size(d / "nums_by_item"), 8000u);
    // Changed and open: the header is marked dirty.
    EXPECT_EQ(HeaderWords(d)[0], 0);
  }
  EXPECT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 1, 1}));
  std::string pool = ReadFileText(d / "pool");
  int64_t position;
  memcpy(&position, pool.data(), 8);
  EXPECT_EQ(position, 9);  // the empty text and its NUL at 8

  // A reopened dictionary answers from the files; opening alone changes nothing.
  auto again = OnDisk(c, d);
  EXPECT_EQ(again->GetNumItems(c.ts), 1);
  EXPECT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 1, 1}));
}

TEST(Itemnums, LookupsAddAndFindAndNeverAddWhenAsked) {
  TablesContext c;
  ScratchDir dir;
  for (bool memory : {false, true}) {
    auto items = memory ? InMemory(c) : OnDisk(c, dir.path / "d");
    EXPECT_EQ(items->GetNumFromItem(c.ts, "alpha", true), 2);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "beta", true), 3);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "alpha", true), 2);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "gamma", false), 0);
    EXPECT_EQ(items->FindNumFromItem(c.ts, "gamma"), -1);
    EXPECT_EQ(items->FindNumFromItem(c.ts, "beta"), 3);
    EXPECT_EQ(items->FindNumFromItem(c.ts, ""), 1);
    EXPECT_FALSE(items->ItemExists(c.ts, "gamma"));
    EXPECT_TRUE(items->ItemExists(c.ts, "alpha"));
    EXPECT_EQ(items->GetNumItems(c.ts), 3);
    EXPECT_EQ(Text(c, *items, 3), "beta");
    EXPECT_EQ(Text(c, *items, 4), "<none>");
    EXPECT_EQ(Text(c, *items, 123456), "<none>");
    EXPECT_EQ(Text(c, *items, -7), "<none>");
    // Case matters without a field that says otherwise.
    EXPECT_EQ(items->FindNumFromItem(c.ts, "ALPHA"), -1);

    items->AddItemWithNum(c.ts, 10, "ten");
    EXPECT_EQ(items->GetNumItems(c.ts), 10);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "ten", false), 10);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "next", true), 11);
    EXPECT_EQ(Text(c, *items, 7), "<none>");
    std::string where = items->directory.text;
    EXPECT_EQ(c.Raised([&] { items->AddItemWithNum(c.ts, 10, "other"); }),
              "Internal: itemnum 10 already names an item in " + where);
    EXPECT_EQ(c.Raised([&] { items->AddItemWithNum(c.ts, 12, "ten"); }),
              "Internal: item 'ten' already has itemnum 10 in " + where);
    for (int64_t bad : {int64_t{0}, int64_t{-1}}) {
      EXPECT_EQ(c.Raised([&] { items->GetItemFromNum(c.ts, bad); }),
                "Internal Error: GetItemFromNum() called with itemnum=" + std::to_string(bad) + " for " + where);
    }
  }
}

TEST(Itemnums, ReadOnlyDictionaryNeverAdds) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "d";
  {
    auto items = OnDisk(c, d);
    items->GetNumFromItem(c.ts, "known", true);
    items->GetNumFromItem(c.ts, "___UNCACHED___", true);
  }
  auto items = OnDisk(c, d, true);
  // The first lookup of any text, this one included, goes to the table.
  EXPECT_EQ(items->GetNumFromItem(c.ts, "___UNCACHED___", false), 3);
  EXPECT_EQ(items->GetNumFromItem(c.ts, "unknown", true), 0);
  EXPECT_EQ(items->FindNumFromItem(c.ts, "unknown"), -1);
  EXPECT_EQ(items->GetNumFromItem(c.ts, "known", true), 2);
  EXPECT_EQ(items->GetNumItems(c.ts), 3);
  EXPECT_EQ(c.Raised([&] { items->AddItemWithNum(c.ts, 9, "x y"); }),
            "Internal Error: attempt to add itemnum=9; item=x y to read-only itemnum table at " + d.string());
  EXPECT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 3, 3}));

  // Switching to writable reopens the files; adding works from there.
  items->SetReadOnly(c.ts, false);
  EXPECT_EQ(items->GetNumFromItem(c.ts, "unknown", true), 4);
  items->SetReadOnly(c.ts, true);
  EXPECT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 4, 4}));
  EXPECT_EQ(items->GetNumFromItem(c.ts, "unknown", false), 4);
}

// The hash table grows when more than a third of its slots are taken (doubled, four
// times over once large), on disk by a new file renamed over the old one.
TEST(Itemnums, HashTableGrowsAtOneThird) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "d";
  for (bool memory : {false, true}) {
    auto items = memory ? InMemory(c) : OnDisk(c, d);
    EXPECT_EQ(items->GetNumItems(c.ts), 1);
    EXPECT_EQ(items->slotCount, 1000);
    EXPECT_EQ(items->expansionThreshold, 333);
    for (int i = 2; i <= 333; i++) items->GetNumFromItem(c.ts, ("item " + std::to_string(i)).c_str(), true);
    EXPECT_EQ(items->occupiedSlots, 333);
    EXPECT_EQ(items->slotCount, 1000);
    items->GetNumFromItem(c.ts, "item 334", true);
    EXPECT_EQ(items->slotCount, 2000);
    EXPECT_EQ(items->expansionThreshold, 666);
    for (int i = 335; i <= 667; i++) items->GetNumFromItem(c.ts, ("item " + std::to_string(i)).c_str(), true);
    EXPECT_EQ(items->slotCount, 4000);
    EXPECT_EQ(items->expansionThreshold, 1333);
    // From 16,000 slots on the table grows four times over.
    struct Step {
      int lastItem;
      int64_t slots;
    };
    int next = 668;
    for (Step step : {Step{2666, 8000}, Step{2667, 16000}, Step{5333, 16000}, Step{5334, 64000}}) {
      for (; next <= step.lastItem; next++) items->GetNumFromItem(c.ts, ("item " + std::to_string(next)).c_str(), true);
      EXPECT_EQ(items->slotCount, step.slots) << step.lastItem;
      EXPECT_EQ(items->expansionThreshold, step.slots / 3) << step.lastItem;
    }
    if (!memory) {
      EXPECT_EQ(fs::file_size(d / "nums_by_item"), 64000u * 8);
      EXPECT_FALSE(fs::exists(d / "nums_by_item.expanded"));
    }
    for (int i = 2; i < next; i++) ASSERT_EQ(Text(c, *items, i), "item " + std::to_string(i));
    for (int i = 2; i < next; i++)
      ASSERT_EQ(items->FindNumFromItem(c.ts, ("item " + std::to_string(i)).c_str()), i);
  }
}

// A growth places each item by its text's hash, whether the hash was kept since the item
// was added in this open or is read again from the text (items from before the open,
// and those past a gap in the numbers): a dictionary kept open throughout and one closed
// and reopened every few hundred additions end with the same files, for a host field
// (compact forms), one that folds case and one of another hash function.
TEST(Itemnums, GrowthPlacesItemsAlikeWhetherTheirHashesWereKeptOrReadAgain) {
  TablesContext c;
  ScratchDir dir;
  struct Kind {
    const char* name;
    bool caseSensitive;
    bool host;
    int64_t hashFunction;
  };
  const Kind kinds[] = {{"host", false, true, 0}, {"agent", false, false, 4}, {"page", true, false, 2}};
  auto text = [](const Kind& kind, int i) {
    if (kind.host) {
      if (i % 3 == 0) return "Host" + std::to_string(i) + ".example";
      return std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + ".0." + std::to_string(i % 7);
    }
    std::string s = std::string(kind.name) + "/" + std::to_string(i);
    if (i % 2 == 1 && !kind.caseSensitive) s[0] = static_cast<char>(toupper(static_cast<unsigned char>(s[0])));
    return s;
  };
  const int kTexts = 20000;
  const int kGapAt = 9000;  // an item numbered past the next free number
  for (const Kind& kind : kinds) {
    fs::path kept = dir.path / (std::string(kind.name) + "-kept");
    fs::path reread = dir.path / (std::string(kind.name) + "-reread");
    FakeItemnumsDatabase keptDb(c.ts, kept.string());
    FakeItemnumsDatabase rereadDb(c.ts, reread.string());
    const int64_t keptField = keptDb.AddField(kind.name, kind.caseSensitive, kind.host, kind.hashFunction);
    const int64_t rereadField = rereadDb.AddField(kind.name, kind.caseSensitive, kind.host, kind.hashFunction);
    std::vector<int64_t> numbers(kTexts);
    std::mt19937 random(7);
    int untilReopen = 300;
    for (int i = 0; i < kTexts; i++) {
      const std::string t = text(kind, i);
      if (i == kGapAt) {
        const int64_t n = keptDb.GetItemnums(c.ts, keptField)->GetNumItems(c.ts) + 5;
        keptDb.GetItemnums(c.ts, keptField)->AddItemWithNum(c.ts, n, t.c_str());
        rereadDb.GetItemnums(c.ts, rereadField)->AddItemWithNum(c.ts, n, t.c_str());
        numbers[i] = n;
        continue;
      }
      numbers[i] = keptDb.GetItemnums(c.ts, keptField)->GetNumFromItem(c.ts, t.c_str(), true);
      ASSERT_EQ(rereadDb.GetItemnums(c.ts, rereadField)->GetNumFromItem(c.ts, t.c_str(), true), numbers[i]) << t;
      if (--untilReopen == 0) {
        rereadDb.CloseItemnums(c.ts, rereadField);
        untilReopen = 100 + static_cast<int>(random() % 700);
      }
    }
    Itemnums* grown = keptDb.GetItemnums(c.ts, keptField);
    EXPECT_GE(grown->slotCount, 64000) << kind.name;  // several growths
    for (int i = 0; i < kTexts; i++) {
      ASSERT_EQ(grown->FindNumFromItem(c.ts, text(kind, i).c_str()), numbers[i]) << kind.name << " " << i;
      ASSERT_EQ(rereadDb.GetItemnums(c.ts, rereadField)->FindNumFromItem(c.ts, text(kind, i).c_str()), numbers[i]);
    }
    keptDb.CloseItemnums(c.ts, keptField);
    rereadDb.CloseItemnums(c.ts, rereadField);
    for (const char* file : {"header", "pool", "offsets_by_num", "nums_by_item"}) {
      EXPECT_EQ(ReadFileText(kept / kind.name / file), ReadFileText(reread / kind.name / file))
          << kind.name << " " << file;
    }
  }
}

TEST(Itemnums, LongTextsAreCutOnACharacterBoundary) {
  TablesContext c;
  ScratchDir dir;
  struct Case {
    int64_t max;
    std::string text;
    std::string stored;
  } cases[] = {
      {5, "abcdefg", "abcde"},
      {5, "abcdexyz", "abcde"},
      {5, "abcd\xC3\xA9z", "abcd"},                  // é would be split after its first byte
      {6, "abcd\xC3\xA9z", "abcd\xC3\xA9"},          // é fits
      {5, "ab\xE2\x82\xAC\xE2\x82\xAC", "ab\xE2\x82\xAC"},  // €€: the second € is dropped whole
      {4, "ab\xE2\x82\xAC", "ab"},
      {3, "\xF0\x9F\x98\x80x", ""},                  // a 4-byte character that does not fit
      {3, "ab\x80\x80\x80\x80", "ab\x80"},           // not UTF-8: cut where the limit says
      {8, "short", "short"},
  };
  int field = 0;
  for (const Case& k : cases) {
    auto items = OnDisk(c, dir.path / std::to_string(field++), false, k.max);
    int64_t n = items->GetNumFromItem(c.ts, k.text.c_str(), true);
    EXPECT_EQ(Text(c, *items, n), k.stored) << k.text;
    EXPECT_TRUE(items->ItemExists(c.ts, k.text.c_str())) << k.text;
    EXPECT_EQ(items->FindNumFromItem(c.ts, k.stored.c_str()), n) << k.text;
  }
}

TEST(Itemnums, CaseInsensitiveFieldKeepsTheFirstForm) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  int64_t agent = db.AddField("agent", false, false);
  for (int64_t hash = 0; hash <= 4; hash++) {
    int64_t field = db.AddField(("f" + std::to_string(hash)).c_str(), false, false, hash);
    Itemnums* items = db.GetItemnums(c.ts, field);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "Apache", true), 2);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "APACHE", true), 2);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "apache", false), 2);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "Apache-2", true), 3);
    // Only a-z fold: other bytes must match exactly.
    EXPECT_EQ(items->GetNumFromItem(c.ts, "apache\xC3\xA9", true), 4);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "APACHE\xC3\x89", true), 5);
    EXPECT_EQ(Text(c, *items, 2), "Apache");
  }
  EXPECT_EQ(db.GetItemnums(c.ts, agent)->directory, sstring((dir.path / "items" / "agent").c_str()));
}

// Every hash function keeps a working dictionary, and each computes the documented
// function of the folded bytes.
TEST(Itemnums, HashFunctions) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  auto naiveMultSum = [](const std::string& s) {
    uint64_t h = 1;
    for (size_t i = 0; i < s.size(); i++) h = (h + 1) * (2 * static_cast<unsigned char>(s[i]) + 1) + (i + 1);
    return h;
  };
  auto naiveRandSumShift = [](const std::string& s) {
    uint64_t h = 1, m = 1;
    for (unsigned char ch : s) {
      h = h + (RandomValueTable[ch] + RandomValueTable[h & 0xFFFF]) * m;
      m *= 8;
      if (m > (uint64_t{1} << 62) - 1) m = 1;
    }
    return h;
  };
  for (int64_t hash = 0; hash <= 4; hash++) {
    int64_t field = db.AddField(("h" + std::to_string(hash)).c_str(), true, false, hash);
    Itemnums* items = db.GetItemnums(c.ts, field);
    for (int i = 0; i < 3000; i++)
      ASSERT_EQ(items->GetNumFromItem(c.ts, ("/path/" + std::to_string(i * 7919)).c_str(), true), i + 2);
    for (int i = 0; i < 3000; i++)
      ASSERT_EQ(items->FindNumFromItem(c.ts, ("/path/" + std::to_string(i * 7919)).c_str()), i + 2);
    std::string texts[] = {"", "a", "ab", "abc", "abcd", "/index.html?q=1&r=2", std::string(77, 'x') + "\xFF"};
    for (const std::string& s : texts) {
      uint64_t got = items->HashOf(c.ts, s.c_str(), static_cast<int64_t>(s.size()));
      if (hash == 0) {
        EXPECT_EQ(got, naiveMultSum(s)) << s;
      }
      if (hash == 4) {
        EXPECT_EQ(got, naiveRandSumShift(s)) << s;
      }
    }
  }
  auto hashOf = [&](int64_t field, const char* s) {
    return db.GetItemnums(c.ts, field)->HashOf(c.ts, s, static_cast<int64_t>(strlen(s)));
  };
  EXPECT_EQ(hashOf(0, "ab"), 77226u);                    // ((1 + 1) * 195 + 1 + 1) * 197 + 2
  EXPECT_EQ(hashOf(1, "abcdefghij"), hashOf(1, "aXcXeXgXiX"));  // every second byte of 10
  EXPECT_EQ(hashOf(2, "a"), 6357090u);                   // (1 ^ 97 * 65536) + 97 + 0
  EXPECT_EQ(hashOf(3, "ba"), 1 + RandomValueTable['a'] + RandomValueTable['b']);
  // A long common tail of even bytes does not wash out what came before it.
  std::string tail(40, 'x');
  for (int64_t field = 0; field <= 4; field++) {
    if (field == 1) continue;  // looks at eight bytes only, by design
    EXPECT_NE(hashOf(field, ("a" + tail).c_str()), hashOf(field, ("b" + tail).c_str())) << field;
    EXPECT_NE(hashOf(field, ("/p/1" + tail).c_str()), hashOf(field, ("/p/2" + tail).c_str())) << field;
  }
  int64_t folded = db.AddField("folded", false, false, 3);
  EXPECT_EQ(hashOf(folded, "abc"), hashOf(folded, "ABC"));
  Itemnums* unknown = db.GetItemnums(c.ts, db.AddField("odd", true, false, 9));
  EXPECT_EQ(c.Raised([&] { unknown->GetNumFromItem(c.ts, "x", true); }), "Unknown hash function 9");
}

// The host field keeps canonical dotted quads in six bytes and everything else as text,
// so no two different texts ever share a number.
TEST(Itemnums, HostFieldCompactForm) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  int64_t host = db.AddField("hostname", false, true);
  Itemnums* items = db.GetItemnums(c.ts, host);
  struct Case {
    const char* text;
    std::string stored;
  } cases[] = {
      {"10.0.0.1", std::string("\x61\x0A**\x01", 5)},
      {"0.0.0.0", std::string("\xF1****", 5)},
      {"255.255.255.255", std::string("\x01\xFF\xFF\xFF\xFF", 5)},
      {"1.2.3.42", std::string("\x01\x01\x02\x03*", 5)},
      {"1.2.3.0", std::string("\x81\x01\x02\x03*", 5)},
      {"1.2.3.300", std::string("\x02") + "1.2.3.300"},
      {"1.2.3.", std::string("\x02") + "1.2.3."},
      {"01.2.3.4", std::string("\x02") + "01.2.3.4"},
      {"1.2.3.4.5", std::string("\x02") + "1.2.3.4.5"},
      {".1.2.3", std::string("\x02") + ".1.2.3"},
      {"1.2.3.4 ", std::string("\x02") + "1.2.3.4 "},
      {"Host.Example.COM", std::string("\x02") + "Host.Example.COM"},
      {"", std::string("\x02")},
  };
  std::vector<int64_t> numbers;
  for (const Case& k : cases) {
    int64_t length = static_cast<int64_t>(strlen(k.text));
    const char* stored = items->StoredForm(c.ts, k.text, length);
    EXPECT_EQ(Bytes(stored, length), k.stored) << k.text;
    numbers.push_back(items->GetNumFromItem(c.ts, k.text, true));
  }
  EXPECT_EQ(numbers.back(), 1);  // the empty text is the root item
  EXPECT_EQ(items->GetNumFromItem(c.ts, "host.example.com", false), numbers[11]);  // not case-sensitive
  int64_t folded = items->GetNumFromItem(c.ts, "1.2.3.44", true);
  EXPECT_NE(folded, numbers[5]);
  EXPECT_EQ(folded, items->GetNumItems(c.ts));
  db.CloseItemnums(c.ts, host);
  items = db.GetItemnums(c.ts, host);
  for (size_t i = 0; i < numbers.size(); i++) {
    EXPECT_EQ(Text(c, *items, numbers[i]), cases[i].text);
    EXPECT_EQ(items->GetNumFromItem(c.ts, cases[i].text, false), numbers[i]);
  }
  // Octets of quads are never folded, even when they are letters.
  EXPECT_NE(items->GetNumFromItem(c.ts, "10.0.0.97", true), items->GetNumFromItem(c.ts, "10.0.0.65", true));
  // Every octet value in every place reads back as written: one, two and three digits,
  // and zeros (kept as flags, not bytes).
  std::vector<std::pair<std::string, int64_t>> quads;
  for (int v = 0; v < 256; v++) {
    const std::string text = std::to_string(v) + "." + std::to_string(255 - v) + "." + std::to_string((v * 7) % 256) +
                             "." + std::to_string(v % 2 == 0 ? 0 : v);
    quads.emplace_back(text, items->GetNumFromItem(c.ts, text.c_str(), true));
  }
  db.CloseItemnums(c.ts, host);
  items = db.GetItemnums(c.ts, host);
  for (const auto& [text, number] : quads) EXPECT_EQ(Text(c, *items, number), text);
}

TEST(Itemnums, DeletedHeaderIsRebuilt) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "d";
  {
    auto items = OnDisk(c, d);
    for (int i = 0; i < 1000; i++) items->GetNumFromItem(c.ts, ("t" + std::to_string(i)).c_str(), true);
  }
  EXPECT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 1001, 1001}));
  fs::remove(d / "header");
  {
    auto readOnly = OnDisk(c, d, true);
    EXPECT_EQ(readOnly->GetNumItems(c.ts), 1001);
    EXPECT_EQ(readOnly->occupiedSlots, 1001);
  }
  EXPECT_FALSE(fs::exists(d / "header"));  // a reader writes nothing
  {
    auto items = OnDisk(c, d);
    EXPECT_EQ(items->GetNumItems(c.ts), 1001);
    EXPECT_EQ(items->occupiedSlots, 1001);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "new", true), 1002);
    EXPECT_EQ(Text(c, *items, 500), "t498");
  }
  EXPECT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 1002, 1002}));
}

// 100,000 texts of three kinds of field go through several expansions, a close and a
// reopen, and keep their numbers both ways.
TEST(Itemnums, ManyTextsRoundTripThroughReopenAndExpansions) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  const int kTexts = 100000;
  int64_t host = db.AddField("host", false, true);
  int64_t agent = db.AddField("agent", false, false, 4);
  int64_t url = db.AddField("url", true, false, 0, 40);
  db.maxItemLength[url] = 40;

  auto hostText = [](int i) {
    if (i % 5 == 4) return "host" + std::to_string(i) + ".example.net";
    return std::to_string(i % 251) + "." + std::to_string((i / 251) % 256) + "." + std::to_string(i / 64256) +
           "." + std::to_string(i % 3 == 0 ? 0 : 7);
  };
  auto agentText = [](int i) {
    std::string s = "Agent/" + std::to_string(i / 2);
    if (i % 2 == 1)
      for (char& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  // Cut at 40 bytes: plain bytes at the limit, and a three-byte character that would be
  // split there, which goes whole.
  auto urlText = [](int i) { return std::to_string(100000 + i) + std::string("\xE2\x82\xAC") + std::string(60, 'x'); };
  auto urlStored = [](int i) { return std::to_string(100000 + i) + std::string("\xE2\x82\xAC") + std::string(31, 'x'); };
  auto urlWide = [](int i) {
    std::string s = std::to_string(100000 + i);  // 6 bytes, then 11 three-byte characters
    for (int k = 0; k < 11; k++) s += "\xE2\x82\xAC";
    return s;
  };

  std::vector<int64_t> hostNums(kTexts), agentNums(kTexts), urlNums(kTexts), wideNums(kTexts / 10);
  {
    Itemnums* h = db.GetItemnums(c.ts, host);
    Itemnums* a = db.GetItemnums(c.ts, agent);
    Itemnums* u = db.GetItemnums(c.ts, url);
    for (int i = 0; i < kTexts; i++) {
      hostNums[i] = h->GetNumFromItem(c.ts, hostText(i).c_str(), true);
      agentNums[i] = a->GetNumFromItem(c.ts, agentText(i).c_str(), true);
      urlNums[i] = u->GetNumFromItem(c.ts, urlText(i).c_str(), true);
      if (i % 10 == 0) wideNums[i / 10] = u->GetNumFromItem(c.ts, (urlWide(i) + "\xE2\x82\xAC\xE2\x82\xAC").c_str(), true);
    }
    EXPECT_GE(h->slotCount, 128000);  // several expansions
    EXPECT_EQ(a->GetNumItems(c.ts), kTexts / 2 + 1);
    EXPECT_EQ(u->GetNumItems(c.ts), kTexts + kTexts / 10 + 1);
  }
  for (int64_t f : {host, agent, url}) db.CloseItemnums(c.ts, f);
  db.readOnly = true;
  Itemnums* h = db.GetItemnums(c.ts, host);
  Itemnums* a = db.GetItemnums(c.ts, agent);
  Itemnums* u = db.GetItemnums(c.ts, url);
  for (int i = 0; i < kTexts; i++) {
    ASSERT_EQ(h->GetNumFromItem(c.ts, hostText(i).c_str(), false), hostNums[i]) << i;
    ASSERT_EQ(Text(c, *h, hostNums[i]), hostText(i));
    ASSERT_EQ(agentNums[i], agentNums[i - i % 2]);
    ASSERT_EQ(Text(c, *a, agentNums[i]), agentText(i - i % 2));
    ASSERT_EQ(u->GetNumFromItem(c.ts, urlStored(i).c_str(), false), urlNums[i]) << i;
    ASSERT_EQ(Text(c, *u, urlNums[i]), urlStored(i));
    if (i % 10 == 0) {
      ASSERT_EQ(Text(c, *u, wideNums[i / 10]), urlWide(i));
    }
    c.ts->ResetTempStrings();
  }
}

// Frequent texts are answered from the recent-lookup cache; the answers are always the
// table's, for texts that differ only in case as well.
TEST(Itemnums, RepeatedLookupsAgreeWithTheTable) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  int64_t field = db.AddField("referrer", false, false);
  Itemnums* items = db.GetItemnums(c.ts, field);
  const int kTexts = 5000;
  for (int i = 0; i < kTexts; i++) ASSERT_EQ(items->GetNumFromItem(c.ts, ("ref" + std::to_string(i)).c_str(), true), i + 2);
  ASSERT_GE(items->slotCount, 16000);
  std::mt19937 random(5);
  for (int k = 0; k < 50000; k++) {
    int i = static_cast<int>(random() % 50) * static_cast<int>(random() % 100);  // skewed toward small i
    std::string text = (k % 2 == 0 ? "ref" : "REF") + std::to_string(i);
    ASSERT_EQ(items->GetNumFromItem(c.ts, text.c_str(), false), i + 2) << text;
    std::string absent = "ref" + std::to_string(kTexts + i);
    ASSERT_EQ(items->FindNumFromItem(c.ts, absent.c_str()), -1) << absent;
  }
  EXPECT_EQ(items->GetNumItems(c.ts), kTexts + 1);
}

// The recent-lookup cache is made at the first text lookup, not at open: a writable
// dictionary reopened and read only by number (as a report reads it), then looked up by
// text, then grown past expansions (which drop the cache for one of another size, made
// again by the next lookup), answers as the table does at every step.
TEST(Itemnums, RecentLookupsMadeAtTheFirstTextLookupAgreeAcrossReopenAndExpansions) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  int64_t field = db.AddField("page", false, false);
  auto text = [](int i) { return "/page/" + std::to_string(i); };
  const int kFirst = 3000;
  for (int i = 0; i < kFirst; i++)
    ASSERT_EQ(db.GetItemnums(c.ts, field)->GetNumFromItem(c.ts, text(i).c_str(), true), i + 2);
  for (int round = 0; round < 2; round++) {
    db.CloseItemnums(c.ts, field);
    Itemnums* items = db.GetItemnums(c.ts, field);
    // Numbers to texts only: the open's root check and these make no cache.
    for (int i = 0; i < kFirst; i += 7) ASSERT_EQ(Text(c, *items, i + 2), text(i));
    ASSERT_EQ(Text(c, *items, 1), "");
    // Texts to numbers, repeated (the second answer comes from the cache), and absent ones.
    for (int k = 0; k < 2; k++)
      for (int i = 0; i < kFirst; i += 3) ASSERT_EQ(items->GetNumFromItem(c.ts, text(i).c_str(), false), i + 2);
    ASSERT_EQ(items->FindNumFromItem(c.ts, "/absent"), -1);
    ASSERT_EQ(items->GetNumFromItem(c.ts, "", false), 1);
  }
  // Grown well past its slots: each expansion sizes the cache anew.
  Itemnums* items = db.GetItemnums(c.ts, field);
  const int64_t slotsBefore = items->slotCount;
  const int kAll = 40000;
  for (int i = kFirst; i < kAll; i++) {
    ASSERT_EQ(items->GetNumFromItem(c.ts, text(i).c_str(), true), i + 2);
    if (i % 97 == 0) {
      ASSERT_EQ(items->GetNumFromItem(c.ts, text(i / 2).c_str(), false), i / 2 + 2);
    }
  }
  EXPECT_GE(items->slotCount, 4 * slotsBefore);
  for (int i = 0; i < kAll; i += 11) {
    ASSERT_EQ(items->GetNumFromItem(c.ts, text(i).c_str(), false), i + 2) << i;
    ASSERT_EQ(Text(c, *items, i + 2), text(i));
    c.ts->ResetTempStrings();
  }
  db.CloseItemnums(c.ts, field);
  db.readOnly = true;
  items = db.GetItemnums(c.ts, field);
  for (int i = 0; i < kAll; i += 13) ASSERT_EQ(items->GetNumFromItem(c.ts, text(i).c_str(), false), i + 2) << i;
  EXPECT_EQ(items->GetNumItems(c.ts), kAll + 1);
}

// A lookup that keeps no copy of its text, mixed with ones that do: the remembered last
// lookup never answers for another text, and each text keeps one number, in a host field
// (stored in compact form) and in one that folds case.
TEST(Itemnums, UncopiedLookupsLeaveTheLastLookupTrue) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  int64_t host = db.AddField("hostname", false, true);
  int64_t page = db.AddField("page", false, false);
  struct Step {
    const char* text;
    bool uncopied;
    int64_t number;
  };
  const Step hostSteps[] = {
      {"10.0.0.1", false, 2}, {"10.0.0.2", true, 3},   {"10.0.0.1", false, 2}, {"10.0.0.1", true, 2},
      {"10.0.0.2", false, 3}, {"a.example", true, 4}, {"10.0.0.2", false, 3}, {"A.Example", false, 4},
      {"10.0.0.3", true, 5},  {"10.0.0.3", false, 5}, {"10.0.0.2", true, 3},  {"10.0.0.3", false, 5},
  };
  const Step pageSteps[] = {
      {"/a", false, 2}, {"/b", true, 3}, {"/a", false, 2}, {"/B", false, 3},
      {"/c", true, 4},  {"/B", false, 3}, {"/a", true, 2}, {"/b", false, 3},
  };
  for (auto [field, steps, count] : {std::tuple{host, hostSteps, std::size(hostSteps)},
                                     std::tuple{page, pageSteps, std::size(pageSteps)}}) {
    Itemnums* items = db.GetItemnums(c.ts, field);
    for (size_t i = 0; i < count; i++) {
      const Step& s = steps[i];
      int64_t n = s.uncopied ? items->GetNumFromItemUncopied(c.ts, s.text, true)
                             : items->GetNumFromItem(c.ts, s.text, true);
      EXPECT_EQ(n, s.number) << "step " << i << ": " << s.text;
    }
    db.CloseItemnums(c.ts, field);
    items = db.GetItemnums(c.ts, field);
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(items->FindNumFromItem(c.ts, steps[i].text), steps[i].number) << steps[i].text;
    }
    c.ts->ResetTempStrings();
  }
  // A read-only dictionary answers 0 for a text it lacks, as the copying lookup does.
  db.CloseItemnums(c.ts, page);
  db.readOnly = true;
  EXPECT_EQ(db.GetItemnums(c.ts, page)->GetNumFromItemUncopied(c.ts, "/d", true), 0);
  EXPECT_EQ(db.GetItemnums(c.ts, page)->GetNumFromItemUncopied(c.ts, "/c", true), 4);
}

// A dictionary in a linked copy of its folder (as an update works on one) shares the
// files until its first change: reading and opening it for writing copy nothing, and
// adding texts (through expansions of its hash table) changes only the copy; the
// original still reads as it was.
TEST(Itemnums, ALinkedCopyUnsharesItsFilesBeforeTheFirstChange) {
  TablesContext c;
  ScratchDir dir;
  fs::path original = dir.path / "items";
  fs::path copy = dir.path / "items_update";
  {
    auto items = OnDisk(c, original / "page");
    for (int i = 0; i < 100; i++) items->GetNumFromItem(c.ts, ("/old/" + std::to_string(i)).c_str(), true);
  }
  auto snapshot = [&] {
    std::vector<std::string> files;
    for (const char* name : {"header", "pool", "offsets_by_num", "nums_by_item"})
      files.push_back(ReadFileText(original / "page" / name));
    return files;
  };
  const std::vector<std::string> before = snapshot();
  LinkDirectoryTree(c.ts, sstring(original.string().c_str()), sstring(copy.string().c_str()), 0750);
  {
    auto items = OnDisk(c, copy / "page");
    EXPECT_EQ(items->GetNumFromItem(c.ts, "/old/7", false), 9);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "/old/8", true), 10);
    for (const char* name : {"pool", "offsets_by_num", "nums_by_item"})
      EXPECT_EQ(fs::hard_link_count(copy / "page" / name), 2u) << name;
    for (int i = 0; i < 2000; i++) items->GetNumFromItem(c.ts, ("/new/" + std::to_string(i)).c_str(), true);
    for (const char* name : {"pool", "offsets_by_num", "nums_by_item"})
      EXPECT_EQ(fs::hard_link_count(copy / "page" / name), 1u) << name;
  }
  EXPECT_EQ(snapshot(), before);
  auto old = OnDisk(c, original / "page", true);
  EXPECT_EQ(old->GetNumItems(c.ts), 101);
  EXPECT_FALSE(old->ItemExists(c.ts, "/new/5"));
  auto updated = OnDisk(c, copy / "page", true);
  EXPECT_EQ(updated->GetNumItems(c.ts), 2101);
  EXPECT_EQ(Text(c, *updated, updated->GetNumFromItem(c.ts, "/new/1999", false)), "/new/1999");
  EXPECT_EQ(Text(c, *updated, 9), "/old/7");
}

// The count of a closed dictionary comes from a clean header without opening it, and
// agrees with the open; a header the open would not trust sends the count through the
// open, which repairs it.
TEST(Itemnums, CountOfAClosedDictionaryAgreesWithTheOpen) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "d";
  {
    auto items = OnDisk(c, d);
    for (int i = 0; i < 300; i++) items->GetNumFromItem(c.ts, ("t" + std::to_string(i)).c_str(), true);
  }
  ASSERT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 301, 301}));
  {
    auto items = OnDisk(c, d);
    EXPECT_EQ(items->GetNumItems(c.ts), 301);
    EXPECT_FALSE(items->mapped);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "t299", false), 301);  // opens now
    EXPECT_TRUE(items->mapped);
    EXPECT_EQ(items->GetNumItems(c.ts), 301);
  }
  {
    // A caller about to read the dictionary whole has it opened for the count.
    auto items = OnDisk(c, d);
    EXPECT_EQ(items->GetNumItemsOpened(c.ts), 301);
    EXPECT_TRUE(items->mapped);
  }

  auto writeHeader = [&](const std::vector<int64_t>& words) {
    std::ofstream out(d / "header", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
  };
  struct Case {
    const char* what;
    std::vector<int64_t> header;
    bool opens;
  };
  // A dirty header with a stale count and one too short to read are not trusted: the
  // open recounts from the files. A clean one that counts more items than the offsets
  // file holds is trusted and cut to the offsets, by either way.
  for (const Case& k : {Case{"dirty", {0, 7, 7}, true}, Case{"short", {24}, true},
                        Case{"more than the offsets hold", {24, 1 << 20, 301}, false}}) {
    SCOPED_TRACE(k.what);
    writeHeader(k.header);
    auto reader = OnDisk(c, d, true);
    int64_t count = reader->GetNumItems(c.ts);
    EXPECT_EQ(reader->mapped, k.opens);
    auto opened = OnDisk(c, d, true);
    opened->GetNumFromItem(c.ts, "t0", false);
    ASSERT_TRUE(opened->mapped);
    EXPECT_EQ(count, opened->GetNumItems(c.ts));
    auto countedOpen = OnDisk(c, d, true);
    EXPECT_EQ(countedOpen->GetNumItemsOpened(c.ts), count);
    EXPECT_TRUE(countedOpen->mapped);
    if (k.opens) {
      EXPECT_EQ(count, 301);
    }
  }
}

// Deferred writes (a database's load): new texts and offsets wait in the buffers, go out
// pool first when written out, past the bound, and when deferral ends; afterwards every
// addition goes straight to the files again.
TEST(Itemnums, DeferredWritesWaitInTheBuffersUntilWrittenOut) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "items" / "page";
  auto items = OnDisk(c, d);
  auto poolHas = [&](const std::string& text) { return ReadFileText(d / "pool").find(text) != std::string::npos; };
  EXPECT_EQ(items->GetNumFromItem(c.ts, "/before.html", true), 2);
  EXPECT_TRUE(poolHas("/before.html"));  // written through

  items->SetDeferredWrites(c.ts, true);
  EXPECT_TRUE(items->DefersWrites());
  EXPECT_EQ(items->GetNumFromItem(c.ts, "/deferred-a.html", true), 3);
  EXPECT_EQ(items->GetNumFromItem(c.ts, "/deferred-b.html", true), 4);
  EXPECT_FALSE(poolHas("/deferred-a.html"));
  EXPECT_EQ(items->PendingBytes(), 2 * (16 + 1 + 8));
  EXPECT_EQ(Text(c, *items, 3), "/deferred-a.html");

  // Before another process reads the files: texts, offsets and slots, so a reader finds
  // the items both ways.
  Itemnums::WriteOutAllDeferred(c.ts);
  EXPECT_EQ(items->PendingBytes(), 0);
  EXPECT_TRUE(poolHas("/deferred-b.html"));
  {
    auto reader = OnDisk(c, d, true);
    EXPECT_EQ(reader->FindNumFromItem(c.ts, "/deferred-b.html"), 4);
    EXPECT_EQ(Text(c, *reader, 3), "/deferred-a.html");
  }

  // Past the bound (a megabyte waiting) the texts and offsets go out on their own. (A
  // growth of the hash table writes them out too; the long texts make the megabyte
  // come between two growths.)
  std::string filler(1000, 'x');
  int64_t maxPending = 0;
  int64_t previous = items->PendingBytes();
  bool wentOut = false;
  for (int64_t i = 0; i < 2400; i++) {
    items->GetNumFromItem(c.ts, (filler + std::to_string(i)).c_str(), true);
    int64_t now = items->PendingBytes();
    maxPending = std::max(maxPending, now);
    if (now == 0 && previous + 1009 >= (int64_t{1} << 20)) wentOut = true;
    previous = now;
  }
  EXPECT_LT(maxPending, int64_t{1} << 20);
  EXPECT_TRUE(wentOut);
  EXPECT_TRUE(poolHas(filler + "0"));

  items->GetNumFromItem(c.ts, "/last-deferred.html", true);
  items->SetDeferredWrites(c.ts, false);
  EXPECT_TRUE(poolHas("/last-deferred.html"));
  int64_t after = items->GetNumFromItem(c.ts, "/after.html", true);
  EXPECT_TRUE(poolHas("/after.html"));
  EXPECT_EQ(items->PendingBytes(), 0);

  items.reset();
  EXPECT_EQ(HeaderWords(d)[0], 24);
  auto again = OnDisk(c, d, true);
  EXPECT_EQ(again->GetNumItems(c.ts), after);
  EXPECT_EQ(again->FindNumFromItem(c.ts, "/deferred-a.html"), 3);
  EXPECT_EQ(again->FindNumFromItem(c.ts, (filler + "7").c_str()), 12);
  EXPECT_EQ(again->Repair(c.ts), 0);
}

// An opening sizes each file's buffer by its own look at the file (or by the size it made
// it with): the slots, offsets and pool it uses are the files' as they are on disk, for
// files grown past a new dictionary's sizes, files made at the opening, and a slot file
// cut short and made anew.
TEST(Itemnums, AnOpeningSizesItsBuffersByItsLookAtEachFile) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "d";
  auto sizesAgree = [&](Itemnums& items) {
    EXPECT_EQ(items.slotCount * 8, static_cast<int64_t>(fs::file_size(d / "nums_by_item")));
    EXPECT_EQ(items.offsetsCapacity * 8, static_cast<int64_t>(fs::file_size(d / "offsets_by_num")));
  };
  {
    auto made = OnDisk(c, d);
    made->GetNumFromItem(c.ts, "text number 0", true);  // every file made here
    sizesAgree(*made);
    for (int i = 1; i < 5000; i++) made->GetNumFromItem(c.ts, ("text number " + std::to_string(i)).c_str(), true);
  }
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    auto items = OnDisk(c, d, readOnly);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "text number 2500", false), 2502);  // opens the files
    sizesAgree(*items);
    EXPECT_GT(items->slotCount, 5001);
    EXPECT_EQ(items->GetNumItems(c.ts), 5001);
    EXPECT_EQ(Text(c, *items, 5001), "text number 4999");
  }
  // A slot file without a whole slot is made anew, and its buffer has the new size.
  fs::resize_file(d / "nums_by_item", 4);
  auto items = OnDisk(c, d);
  EXPECT_EQ(Text(c, *items, 5001), "text number 4999");
  sizesAgree(*items);
}

namespace {

// A copy opened before another copy (of this process or another) added items holds their
// old count and pool position. Its first addition reads the files again: it gets the
// next number after the other's, its text goes past theirs, and every number keeps its
// text. As long as it only reads, it answers from what it read and writes nothing.
TEST(Itemnums, ACopyOpenedBeforeAnotherAddedReadsTheFilesAgainAtItsFirstAddition) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "d";
  {
    auto items = OnDisk(c, d);
    for (int i = 0; i < 50; i++) items->GetNumFromItem(c.ts, ("t" + std::to_string(i)).c_str(), true);
  }
  auto early = OnDisk(c, d);
  ASSERT_EQ(early->FindNumFromItem(c.ts, "t7"), 9);
  ASSERT_TRUE(early->mapped);
  {
    auto other = OnDisk(c, d);
    for (int i = 0; i < 20; i++) EXPECT_EQ(other->GetNumFromItem(c.ts, ("o" + std::to_string(i)).c_str(), true), 52 + i);
  }
  const std::vector<int64_t> header = HeaderWords(d);
  EXPECT_EQ(header, (std::vector<int64_t>{24, 71, 71}));
  // Known texts are no change.
  EXPECT_EQ(early->GetNumFromItem(c.ts, "t9", true), 11);
  EXPECT_EQ(HeaderWords(d), header);
  EXPECT_EQ(early->GetNumFromItem(c.ts, "o3", true), 55);
  EXPECT_EQ(early->GetNumFromItem(c.ts, "late", true), 72);
  early.reset();
  auto items = OnDisk(c, d);
  EXPECT_EQ(items->GetNumItems(c.ts), 72);
  for (int i = 0; i < 50; i++) EXPECT_STREQ(items->GetItemFromNum(c.ts, 2 + i), ("t" + std::to_string(i)).c_str());
  for (int i = 0; i < 20; i++) EXPECT_STREQ(items->GetItemFromNum(c.ts, 52 + i), ("o" + std::to_string(i)).c_str());
  EXPECT_STREQ(items->GetItemFromNum(c.ts, 72), "late");
  EXPECT_EQ(items->FindNumFromItem(c.ts, "late"), 72);
}

}  // namespace

// A deferred scope: additions wait until its end (or until it is left by an exception),
// later ones are written through again, and a dictionary that deferred already (a load)
// still defers after the scope, with what it had waiting.
TEST(Itemnums, ADeferredScopeWritesItsAdditionsAtItsEndAndLeavesADeferringDictionaryDeferring) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "items" / "page";
  auto items = OnDisk(c, d);
  auto poolHas = [&](const std::string& text) { return ReadFileText(d / "pool").find(text) != std::string::npos; };
  {
    ItemnumsDeferredScope scope(c.ts, items.get());
    EXPECT_TRUE(items->DefersWrites());
    EXPECT_EQ(items->GetNumFromItem(c.ts, "/scope-a.html", true), 2);
    EXPECT_EQ(items->GetNumFromItem(c.ts, "/scope-b.html", true), 3);
    EXPECT_FALSE(poolHas("/scope-a.html"));
    scope.End();
    EXPECT_FALSE(items->DefersWrites());
    EXPECT_TRUE(poolHas("/scope-b.html"));
    EXPECT_EQ(items->GetNumFromItem(c.ts, "/after-end.html", true), 4);
    EXPECT_TRUE(poolHas("/after-end.html"));
  }
  EXPECT_FALSE(items->DefersWrites());

  try {
    ItemnumsDeferredScope scope(c.ts, items.get());
    items->GetNumFromItem(c.ts, "/left-by-a-throw.html", true);
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(items->DefersWrites());
  EXPECT_TRUE(poolHas("/left-by-a-throw.html"));

  items->SetDeferredWrites(c.ts, true);
  items->GetNumFromItem(c.ts, "/loaded.html", true);
  const int64_t waiting = items->PendingBytes();
  {
    ItemnumsDeferredScope scope(c.ts, items.get());
    items->GetNumFromItem(c.ts, "/scanned.html", true);
    scope.End();
    EXPECT_TRUE(items->DefersWrites());
    EXPECT_GT(items->PendingBytes(), waiting);
    EXPECT_FALSE(poolHas("/scanned.html"));
  }
  EXPECT_TRUE(items->DefersWrites());
  items->SetDeferredWrites(c.ts, false);
  EXPECT_TRUE(poolHas("/scanned.html"));

  auto memory = InMemory(c);
  {
    ItemnumsDeferredScope scope(c.ts, memory.get());
    EXPECT_FALSE(memory->DefersWrites());
    EXPECT_EQ(memory->GetNumFromItem(c.ts, "/in-memory.html", true), 2);
  }

  items.reset();
  auto again = OnDisk(c, d, true);
  EXPECT_EQ(again->GetNumItems(c.ts), 7);
  EXPECT_EQ(again->FindNumFromItem(c.ts, "/scope-a.html"), 2);
  EXPECT_EQ(again->FindNumFromItem(c.ts, "/scanned.html"), 7);
  EXPECT_EQ(again->Repair(c.ts), 0);
}

namespace {

void WriteHeaderWords(const fs::path& path, const std::vector<int64_t>& words) {
  std::string bytes(words.size() * 8, '\0');
  memcpy(bytes.data(), words.data(), bytes.size());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

// A dictionary closed clean in a build's new folder wrote its header there in place; while
// the file at that path is still the one written, a count of the closed dictionary and a
// later opening take its words from what was written (the header is not opened). Any
// change of the file, by hand in place, by another process's replacement, or marked
// changed, is seen: the header is read again and says what it now says.
TEST(Itemnums, ACleanHeaderThisBuildWroteIsTakenAsWrittenWhileTheFileIsThatOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    int64_t count;  // what the closed dictionary counts
  };
  const std::vector<Case> cases = {
      {"not changed", [](const fs::path&) {}, 4},
      {"rewritten in place by hand with another count",
       [](const fs::path& header) {
         std::fstream file(header, std::ios::binary | std::ios::in | std::ios::out);
         const int64_t five = 5;
         file.seekp(8);
         file.write(reinterpret_cast<const char*>(&five), 8);
       },
       5},
      {"replaced by another process with another count",
       [](const fs::path& header) {
         pid_t child = fork();
         if (child == 0) {
           fs::path temporary = header;
           temporary += ".new";
           WriteHeaderWords(temporary, {24, 5, 4});
           _exit(rename(temporary.c_str(), header.c_str()) == 0 ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       5},
      // A writer of another process is changing the files: the count is the files' own.
      {"marked changed", [](const fs::path& header) { WriteHeaderWords(header, {0, 4, 4}); }, 4},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TablesContext c;
    ScratchDir dir;
    fs::path d = dir.path / "db" / "items" / "page";
    SyncBatchScope build(SyncBatchKind::kAllOrNothing, (dir.path / "db").c_str());
    {
      auto items = OnDisk(c, d);
      for (const char* text : {"/a.html", "/b.html", "/c.html"}) items->GetNumFromItem(c.ts, text, true);
    }
    ASSERT_EQ(HeaderWords(d), (std::vector<int64_t>{24, 4, 4}));
    test.edit(d / "header");
    const bool changed = std::string(test.name) != "not changed";

    OpeningsWatch openings(d, "header");
    EXPECT_EQ(OnDisk(c, d, true)->GetNumItems(c.ts), test.count);
    EXPECT_EQ(openings.Count() > 0, changed);
    auto again = OnDisk(c, d);
    EXPECT_EQ(again->GetNumItemsOpened(c.ts), test.count);
    EXPECT_EQ(openings.Count() > 0, changed);
    EXPECT_EQ(again->FindNumFromItem(c.ts, "/c.html"), 4);
    EXPECT_EQ(again->GetNumFromItem(c.ts, "/d.html", true), test.count + 1);
  }
}

// A block read gives each number the text that reading the number alone gives, and no
// text to a number without an item: across the block size, past the count, over a gap
// left by a number placed beyond it, for texts longer than a page, for additions still
// waiting in the buffers, for the host field's compact forms and for a dictionary in
// memory.
TEST(Itemnums, ABlockReadGivesEachNumberTheTextReadingItAloneGives) {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db(c.ts, (dir.path / "items").string());
  const int64_t page = db.AddField("page", true, false);
  const int64_t host = db.AddField("hostname", false, true);
  auto memory = InMemory(c);

  auto agrees = [&](Itemnums& d, int64_t first, int64_t count, const char* what) {
    std::string texts = "left over";
    std::vector<Itemnums::TextSpan> spans(3, Itemnums::TextSpan{7, 7});
    d.GetItemsFromNums(c.ts, first, count, texts, spans);
    ASSERT_EQ(spans.size(), static_cast<size_t>(count)) << what;
    for (int64_t k = 0; k < count; k++) {
      std::string alone;
      const bool found = d.GetItemFromNum(c.ts, first + k, alone);
      const Itemnums::TextSpan span = spans[static_cast<size_t>(k)];
      ASSERT_EQ(span.start >= 0, found) << what << " " << first + k;
      if (!found) continue;
      ASSERT_EQ(texts.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.length)), alone)
          << what << " " << first + k;
      ASSERT_EQ(texts[static_cast<size_t>(span.start + span.length)], '\0') << what << " " << first + k;
    }
  };
  auto ranges = [&](Itemnums& d, const char* what) {
    const int64_t count = d.GetNumItems(c.ts);
    agrees(d, 1, count + 20, what);
    agrees(d, 2, 1, what);
    agrees(d, 8190, 9, what);  // across the first block's end
    agrees(d, count - 3, 10, what);
    agrees(d, count + 5, 4, what);
  };

  Itemnums* pages = db.GetItemnums(c.ts, page);
  const std::string longText = "/long/" + std::string(200000, 'p') + ".html";
  for (int i = 0; i < 9000; i++) {
    if (i == 4000) pages->GetNumFromItem(c.ts, longText.c_str(), true);
    if (i == 5000) pages->AddItemWithNum(c.ts, pages->GetNumItems(c.ts) + 7, "/past-a-gap.html");
    const std::string text = "/dir" + std::to_string(i % 37) + "/page" + std::to_string(i) + ".html";
    pages->GetNumFromItem(c.ts, text.c_str(), true);
    memory->GetNumFromItem(c.ts, text.c_str(), true);
  }
  ranges(*pages, "page");
  ranges(*memory, "memory");
  {
    ItemnumsDeferredScope waiting(c.ts, pages);
    for (int i = 0; i < 50; i++) pages->GetNumFromItem(c.ts, ("/waiting/" + std::to_string(i)).c_str(), true);
    ranges(*pages, "page, additions waiting");
  }
  db.CloseItemnums(c.ts, page);
  ranges(*db.GetItemnums(c.ts, page), "page, opened again");

  Itemnums* hosts = db.GetItemnums(c.ts, host);
  for (const char* text : {"10.0.0.1", "0.0.0.0", "1.2.3.300", "Host.Example.COM", "1.2.3.", ".b.c"})
    hosts->GetNumFromItem(c.ts, text, true);
  ranges(*hosts, "host");
  db.CloseItemnums(c.ts, host);
  ranges(*db.GetItemnums(c.ts, host), "host, opened again");

  std::string texts;
  std::vector<Itemnums::TextSpan> spans;
  EXPECT_ANY_THROW(db.GetItemnums(c.ts, page)->GetItemsFromNums(c.ts, 0, 3, texts, spans));
  EXPECT_ANY_THROW(db.GetItemnums(c.ts, page)->GetItemsFromNums(c.ts, -4, 4, texts, spans));
}
