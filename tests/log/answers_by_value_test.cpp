// The per-thread tables of answers kept by the raw text they were worked out from: a
// hostile log of many long distinct texts holds no more than the table's limits, and
// every text still gets its own answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
  struct Step {
    const char* text;
    int answer;
    size_t size, keyBytes;  // the table's after the text was added
    const char* kept;       // a text answered by the table then
    const char* forgotten;  // one it no longer answers
  };
  const Step steps[] = {
      {"ab", 1, 1, 2, "ab", nullptr},
      {"cd", 2, 2, 4, "ab", nullptr},
      // The same text again: replaced, not counted twice.
      {"ab", 3, 2, 4, "ab", nullptr},
      {"ef", 4, 3, 6, "cd", nullptr},
      // A fourth text empties the table first.
      {"gh", 5, 1, 2, "gh", "ab"},
      {"12345678", 6, 2, 10, "gh", nullptr},
      // A text that would pass the ten bytes empties it too.
      {"x", 7, 1, 1, "x", "gh"},
      // A text longer than all the bytes allowed is answered but not kept, and what was
      // kept stays.
      {"a text of more than ten bytes", 8, 1, 1, "x", "a text of more than ten bytes"},
  };
  // At most three texts and ten bytes of them.
  AnswersByValue<int> table(3, 10);
  std::map<std::string, int> latest;
  for (const Step& step : steps) {
    EXPECT_EQ(table.Add(step.text, step.answer), step.answer) << step.text;
    latest[step.text] = step.answer;
    EXPECT_EQ(table.Size(), step.size) << step.text;
    EXPECT_EQ(table.KeyBytes(), step.keyBytes) << step.text;
    const int* kept = table.Find(step.kept);
    ASSERT_NE(kept, nullptr) << step.text;
    EXPECT_EQ(*kept, latest[step.kept]) << step.text;
    if (step.forgotten != nullptr) {
      EXPECT_EQ(table.Find(step.forgotten), nullptr) << step.text;
    }
  }
  table.Clear();
  EXPECT_EQ(table.Find("x"), nullptr);
  EXPECT_EQ(table.KeyBytes(), 0u);
}

}  // namespace
