// The master's memo of the item texts the parsing threads hand over: the numbers it
// gives back are the ones remembered for exactly that text of that field, whatever the
// hashes, the table's growth or the bound do.
#include "log_processing/master_item_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_bytes.h"

namespace {

int64_t Find(const MasterItemMemo& memo, size_t field, const std::string& text) {
  return memo.Find(field, text.data(), text.size(), RecentTextHash(text.data(), text.size()));
}

void Remember(MasterItemMemo& memo, size_t field, const std::string& text, int64_t number) {
  memo.Remember(field, text.data(), text.size(), RecentTextHash(text.data(), text.size()), number);
}

TEST(MasterItemMemo, AnswersOnlyTheTextAndFieldRemembered) {
  MasterItemMemo memo(1 << 20);
  const std::string agent(300, 'a');
  Remember(memo, 3, "/index.html", 7);
  Remember(memo, 3, "/index.htm", 8);  // a prefix of another text
  Remember(memo, 3, "", 9);
  Remember(memo, 12, "/index.html", 40);  // the same text in another field
  Remember(memo, 12, agent, 41);
  EXPECT_EQ(Find(memo, 3, "/index.html"), 7);
  EXPECT_EQ(Find(memo, 3, "/index.htm"), 8);
  EXPECT_EQ(Find(memo, 3, ""), 9);
  EXPECT_EQ(Find(memo, 12, "/index.html"), 40);
  EXPECT_EQ(Find(memo, 12, agent), 41);
  EXPECT_EQ(Find(memo, 12, agent.substr(1) + "b"), 0);
  EXPECT_EQ(Find(memo, 3, "/INDEX.HTML"), 0);
  EXPECT_EQ(Find(memo, 4, "/index.html"), 0);
  EXPECT_EQ(Find(memo, 500, "/index.html"), 0);  // a field never named
}

TEST(MasterItemMemo, TextsOfOneHashKeepTheirOwnNumbersThroughTheTablesGrowth) {
  MasterItemMemo memo(size_t{64} << 20);
  // Every text under one hash: each probe runs past the others and compares the texts.
  for (int i = 1; i <= 300; i++) {
    const std::string text = "same hash " + std::to_string(i);
    memo.Remember(0, text.data(), text.size(), 42, i);
  }
  // Far more texts than the first table holds, with their own hashes.
  for (int i = 1; i <= 20000; i++) Remember(memo, 1, "/page/" + std::to_string(i), 1000 + i);
  for (int i = 1; i <= 300; i++) {
    const std::string text = "same hash " + std::to_string(i);
    EXPECT_EQ(memo.Find(0, text.data(), text.size(), 42), i) << text;
  }
  const std::string absent = "same hash 301";
  EXPECT_EQ(memo.Find(0, absent.data(), absent.size(), 42), 0);
  for (int i = 1; i <= 20000; i++) ASSERT_EQ(Find(memo, 1, "/page/" + std::to_string(i)), 1000 + i) << i;
  EXPECT_EQ(memo.Restarts(), 0);
}

TEST(MasterItemMemo, StartsAfreshAtItsBoundAndNeverAnswersWrong) {
  const size_t bound = 256 * 1024;
  MasterItemMemo memo(bound);
  // Texts of a few hundred bytes in two fields: the bound is passed many times over.
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; i++) texts.push_back(std::string(100 + i % 200, static_cast<char>('a' + i % 26)) + std::to_string(i));
  for (size_t i = 0; i < texts.size(); i++) {
    Remember(memo, i % 2, texts[i], static_cast<int64_t>(i) + 1);
    ASSERT_LE(memo.Bytes(), bound);
    // The text just remembered is there; every other one is either there with its own
    // number or not there at all.
    ASSERT_EQ(Find(memo, i % 2, texts[i]), static_cast<int64_t>(i) + 1);
  }
  EXPECT_GT(memo.Restarts(), 0);
  int64_t kept = 0;
  for (size_t i = 0; i < texts.size(); i++) {
    const int64_t found = Find(memo, i % 2, texts[i]);
    if (found != 0) kept++;
    EXPECT_TRUE(found == 0 || found == static_cast<int64_t>(i) + 1) << i;
    EXPECT_EQ(Find(memo, 1 - i % 2, texts[i]), 0) << i;
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, static_cast<int64_t>(texts.size()));

  // A text that could never fit is left out, and leaves what the memo holds alone.
  const int64_t restarts = memo.Restarts();
  const std::string huge(bound, 'x');
  Remember(memo, 0, huge, 99999);
  EXPECT_EQ(Find(memo, 0, huge), 0);
  EXPECT_EQ(memo.Restarts(), restarts);
  EXPECT_EQ(Find(memo, (texts.size() - 1) % 2, texts.back()), static_cast<int64_t>(texts.size()));
}

// At its bound the memo starts afresh in the tables and text room it has (its bytes
// stay, nothing it held before answers), and lets them go only for a text that the
// emptied room cannot take.
TEST(MasterItemMemo, StartsAfreshInTheRoomItHasUnlessTheTextNeedsMore) {
  const size_t bound = 256 * 1024;
  MasterItemMemo memo(bound);
  std::vector<std::string> texts;
  size_t held = 0;
  for (int i = 1; memo.Restarts() == 0; i++) {
    ASSERT_LT(i, 100000);
    held = memo.Bytes();
    texts.push_back("/page/" + std::to_string(i));
    Remember(memo, 0, texts.back(), i);
  }
  EXPECT_EQ(memo.Restarts(), 1);
  EXPECT_EQ(memo.Bytes(), held);
  EXPECT_EQ(Find(memo, 0, texts.back()), static_cast<int64_t>(texts.size()));
  EXPECT_EQ(Find(memo, 0, texts.front()), 0);
  // Half the bound for one text: more than the emptied room's, less than an empty memo's.
  const std::string wide(bound / 2 - 16 * 1024, 'w');
  Remember(memo, 1, wide, 7);
  EXPECT_EQ(memo.Restarts(), 3);
  EXPECT_LT(memo.Bytes(), held);
  EXPECT_EQ(Find(memo, 1, wide), 7);
  EXPECT_EQ(Find(memo, 0, texts.back()), 0);
}

}  // namespace
