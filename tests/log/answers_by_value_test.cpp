// The per-thread tables of answers kept by the raw text they were worked out from: a
// hostile log of many long distinct texts holds no more than the table's limits, and
// every text still gets its own answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "log/answers_by_value.h"

namespace {

// A user agent of about 4 KiB, distinct for each number.
std::string LongAgent(int i) {
  return "Mozilla/5.0 (X11; Linux x86_64; " + std::string(4000, 'a' + i % 26) + ") Firefox/" + std::to_string(i);
}

TEST(AnswersByValueTest, ManyLongDistinctTextsStayWithinTheBytesAllowed) {
  AnswersByValue<std::string> table(16384);
  const size_t limit = AnswersByValue<std::string>::kDefaultKeyByteLimit;
  const int texts = 6000;  // about 24 MiB of texts in all
  size_t largest = 0;
  for (int i = 0; i < texts; i++) {
    const std::string agent = LongAgent(i);
    if (i % 2 == 1) {
      // The text just before is still answered, by itself.
      const std::string before = LongAgent(i - 1);
      const std::string* kept = table.Find(before);
      ASSERT_NE(kept, nullptr) << i;
      EXPECT_EQ(*kept, "answer " + std::to_string(i - 1));
    }
    ASSERT_EQ(table.Find(agent), nullptr) << i;
    EXPECT_EQ(table.Add(agent, "answer " + std::to_string(i)), "answer " + std::to_string(i));
    ASSERT_LE(table.KeyBytes(), limit) << i;
    largest = std::max(largest, table.KeyBytes());
    // Any earlier text is either forgotten or answered rightly.
    const int earlier = i / 3;
    if (const std::string* kept = table.Find(LongAgent(earlier)); kept != nullptr) {
      EXPECT_EQ(*kept, "answer " + std::to_string(earlier)) << i;
    }
  }
  // The table filled to near its bytes before it was emptied.
  EXPECT_GT(largest, limit - 8192);
  EXPECT_LT(table.Size(), static_cast<size_t>(texts));
}

TEST(AnswersByValueTest, LimitsOfCountAndBytes) {
  // At most three texts and ten bytes of them.
  AnswersByValue<int> table(3, 10);
  table.Add("ab", 1);
  table.Add("cd", 2);
  table.Add("ab", 3);  // the same text again: replaced, not counted twice
  EXPECT_EQ(table.KeyBytes(), 4u);
  EXPECT_EQ(*table.Find("ab"), 3);
  table.Add("ef", 4);
  EXPECT_EQ(table.Size(), 3u);
  // A fourth text empties the table first.
  table.Add("gh", 5);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find("ab"), nullptr);
  EXPECT_EQ(*table.Find("gh"), 5);
  // Texts that would pass the ten bytes empty it too.
  table.Add("12345678", 6);
  EXPECT_EQ(table.KeyBytes(), 10u);
  table.Add("x", 7);
  EXPECT_EQ(table.KeyBytes(), 1u);
  EXPECT_EQ(table.Find("gh"), nullptr);
  // A text longer than all the bytes allowed is answered but not kept, and what was
  // kept stays.
  EXPECT_EQ(table.Add("a text of more than ten bytes", 8), 8);
  EXPECT_EQ(table.Find("a text of more than ten bytes"), nullptr);
  EXPECT_EQ(*table.Find("x"), 7);
  EXPECT_EQ(table.KeyBytes(), 1u);
  table.Clear();
  EXPECT_EQ(table.Find("x"), nullptr);
  EXPECT_EQ(table.KeyBytes(), 0u);
}

}  // namespace
