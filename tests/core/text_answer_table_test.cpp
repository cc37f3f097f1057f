#include "core/text_answer_table.h"
#include "core/text_bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TestAnswer {
  int64_t value;
};
constexpr size_t kInline = 24;
using Table = TextAnswerTable<TestAnswer, kInline>;

// Keeps a key's answer as a caller does: claimed on the miss, written, then filled.
size_t Keep(Table& table, uint64_t hash, const std::string& text, uint8_t mark, int64_t value) {
  const size_t at = table.Claim(hash, text.data(), text.size(), mark);
  table.AnswerAt(at).value = value;
  table.Fill(at);
  return at;
}

// The answer found for a key, or -1.
int64_t Found(Table& table, uint64_t hash, const std::string& text, uint8_t mark) {
  const int64_t at = table.Find(hash, text.data(), text.size(), mark);
  return at < 0 ? -1 : table.SlotAt(static_cast<size_t>(at)).answer.value;
}

TEST(TextAnswerTableTest, FindsEachKeptKeyAndMissesEveryOtherKey) {
  Table table;
  table.Start(64, 64, 1 << 20);
  // Empty, short, at and past the slot's room, and long texts; marks apart.
  const std::vector<std::pair<std::string, uint8_t>> keys = {
      {"", 0}, {"", 1}, {"a", 0}, {std::string(kInline, 'b'), 0}, {std::string(kInline + 1, 'b'), 0},
      {std::string(1000, 'c'), 0}, {std::string(1000, 'c'), 2}, {"Mozilla/5.0 (X11)", 1}};
  for (size_t k = 0; k < keys.size(); k++)
    Keep(table, k * 8 + 1, keys[k].first, keys[k].second, static_cast<int64_t>(100 + k));
  for (size_t k = 0; k < keys.size(); k++) {
    const std::string& text = keys[k].first;
    const uint64_t hash = k * 8 + 1;
    SCOPED_TRACE(k);
    EXPECT_EQ(Found(table, hash, text, keys[k].second), static_cast<int64_t>(100 + k));
    EXPECT_EQ(std::string(table.TextOf(static_cast<size_t>(table.PreviousSlot())), text.size()), text);
    // The same bytes under another mark, a text one byte shorter or longer, or another
    // byte under the same hash are other keys.
    EXPECT_EQ(Found(table, hash, text, static_cast<uint8_t>(keys[k].second + 4)), -1);
    if (!text.empty()) {
      EXPECT_EQ(Found(table, hash, text.substr(0, text.size() - 1), keys[k].second), -1);
    }
    EXPECT_EQ(Found(table, hash, text + "x", keys[k].second), -1);
    if (!text.empty()) {
      std::string other = text;
      other[other.size() / 2] ^= 1;
      EXPECT_EQ(Found(table, hash, other, keys[k].second), -1);
    }
  }
  EXPECT_EQ(table.Count(), keys.size());
  EXPECT_EQ(table.LongBytes(), size_t{(kInline + 1) + 1000 + 1000});
}

TEST(TextAnswerTableTest, ThePreviousSlotAnswersWithoutAHashAndFollowsItsText) {
  Table table;
  table.Start(16, 16, 1 << 20);
  const std::string a = "first text", b = std::string(200, 'b'), c = "third";
  EXPECT_EQ(table.Previous(a.data(), a.size(), 0), nullptr);
  Keep(table, 4, a, 0, 1);
  ASSERT_NE(table.Previous(a.data(), a.size(), 0), nullptr);
  EXPECT_EQ(table.Previous(a.data(), a.size(), 0)->answer.value, 1);
  EXPECT_EQ(table.Previous(a.data(), a.size(), 1), nullptr);
  EXPECT_EQ(table.Previous(b.data(), b.size(), 0), nullptr);
  // A new text of the same pair moves the previous one to the other slot; it is still
  // the previous slot's text.
  const size_t at = table.Claim(4, b.data(), b.size(), 0);
  ASSERT_NE(table.Previous(a.data(), a.size(), 0), nullptr);
  EXPECT_EQ(table.PreviousSlot(), static_cast<int64_t>(at ^ 1));
  table.AnswerAt(at).value = 2;
  table.Fill(at);
  EXPECT_EQ(table.Previous(b.data(), b.size(), 0)->answer.value, 2);
  // A third text of the pair pushes the oldest out.
  Keep(table, 4, c, 0, 3);
  EXPECT_EQ(Found(table, 4, a, 0), -1);
  EXPECT_EQ(Found(table, 4, b, 0), 2);
  EXPECT_EQ(Found(table, 4, c, 0), 3);
}

TEST(TextAnswerTableTest, APairKeepsItsTwoNewestTextsAndAClaimNotFilledAnswersNothing) {
  Table table;
  table.Start(8, 8, 1 << 20);
  // Hash 2 names slots 2 and 3; the longest texts are held beside.
  const std::vector<std::string> texts = {"one", std::string(300, 'x'), "three", std::string(500, 'y')};
  for (size_t k = 0; k < texts.size(); k++) {
    Keep(table, 2, texts[k], 0, static_cast<int64_t>(k));
    for (size_t j = 0; j <= k; j++) {
      SCOPED_TRACE(k * 10 + j);
      EXPECT_EQ(Found(table, 2, texts[j], 0), j + 2 > k ? static_cast<int64_t>(j) : -1);
    }
  }
  EXPECT_EQ(table.LongBytes(), 500u);
  // A claim not filled holds its text but no answer, and the next claim takes its slot.
  const std::string pending = "pending";
  const size_t at = table.Claim(6, pending.data(), pending.size(), 0);
  EXPECT_EQ(Found(table, 6, pending, 0), -1);
  EXPECT_EQ(table.Previous(pending.data(), pending.size(), 0), nullptr);
  EXPECT_EQ(table.Claim(6, pending.data(), pending.size(), 0), at);
  EXPECT_EQ(table.Count(), 2u);
  // Texts of the pair pushed out give their bytes back.
  Keep(table, 2, "a", 0, 7);
  Keep(table, 2, "b", 0, 8);
  EXPECT_EQ(table.LongBytes(), 0u);
  EXPECT_EQ(Found(table, 2, "a", 0), 7);
  EXPECT_EQ(Found(table, 2, "b", 0), 8);
}

TEST(TextAnswerTableTest, GrowsFourfoldKeepingItsAnswersUpToItsMostSlots) {
  {
    // Two texts of one pair whose hashes name one slot of the larger table too: the
    // growth at the fourth miss keeps both, one in the other slot of the pair.
    Table small;
    small.Start(8, 32, 1 << 20);
    Keep(small, 0, "a", 0, 1);
    Keep(small, 32, std::string(100, 'b'), 0, 2);
    Keep(small, 2, "c", 0, 3);
    EXPECT_EQ(small.SlotCount(), 8u);
    Keep(small, 4, "d", 0, 4);
    EXPECT_EQ(small.SlotCount(), 32u);
    EXPECT_EQ(Found(small, 0, "a", 0), 1);
    EXPECT_EQ(Found(small, 32, std::string(100, 'b'), 0), 2);
    EXPECT_EQ(Found(small, 2, "c", 0), 3);
    EXPECT_EQ(Found(small, 4, "d", 0), 4);
    EXPECT_EQ(small.LongBytes(), 100u);
  }
  {
    // Short texts only until the table has grown: a long text then shares a pair with a
    // short one, moves to the other slot when a newer long text takes its slot, the next
    // growth keeps them, and short texts that push a long one out of its pair take its
    // bytes off the count.
    Table late;
    late.Start(4, 64, 1 << 20);
    Keep(late, 2, "s1", 0, 1);
    Keep(late, 3, "s2", 0, 2);
    EXPECT_EQ(late.SlotCount(), 16u);
    Keep(late, 24, "short in slot 8", 0, 3);
    EXPECT_EQ(late.LongBytes(), 0u);
    const std::string first(70, 'f'), second(90, 'g');
    Keep(late, 40, first, 0, 4);   // slot 8: the short text goes to slot 9
    Keep(late, 56, second, 0, 5);  // slot 8: the first long text goes to slot 9
    EXPECT_EQ(late.LongBytes(), 160u);
    EXPECT_EQ(Found(late, 24, "short in slot 8", 0), -1);
    EXPECT_EQ(Found(late, 40, first, 0), 4);
    EXPECT_EQ(Found(late, 56, second, 0), 5);
    EXPECT_EQ(std::string(late.TextOf(static_cast<size_t>(late.PreviousSlot()))), second);
    // Five more misses (each in a pair of its own) make eight: the table grows.
    for (uint64_t hash : {4, 6, 10, 12, 14}) Keep(late, hash, "m" + std::to_string(hash), 0, 10);
    EXPECT_EQ(late.SlotCount(), 64u);
    EXPECT_EQ(Found(late, 40, first, 0), 4);
    EXPECT_EQ(Found(late, 56, second, 0), 5);
    EXPECT_EQ(Found(late, 2, "s1", 0), 1);
    EXPECT_EQ(Found(late, 3, "s2", 0), 2);
    EXPECT_EQ(late.LongBytes(), 160u);
    Keep(late, 40 + 64, "x", 0, 11);   // slot 40: the first long text goes to slot 41
    Keep(late, 40 + 128, "y", 0, 12);  // slot 40: "x" goes to slot 41, the long text goes
    EXPECT_EQ(late.LongBytes(), 90u);
    EXPECT_EQ(Found(late, 40, first, 0), -1);
    EXPECT_EQ(Found(late, 40 + 64, "x", 0), 11);
    EXPECT_EQ(Found(late, 40 + 128, "y", 0), 12);
    EXPECT_EQ(Found(late, 56, second, 0), 5);
  }
  Table table;
  table.Start(4, 256, 1 << 20);
  std::vector<size_t> sizes = {table.SlotCount()};
  std::map<std::string, int64_t> kept;
  for (int64_t k = 0; k < 5000; k++) {
    const std::string text = "text " + std::to_string(k) + (k % 3 == 0 ? std::string(40, 'z') : "");
    Keep(table, RecentTextHash(text.data(), text.size()), text, 0, k);
    kept[text] = k;
    if (table.SlotCount() != sizes.back()) sizes.push_back(table.SlotCount());
    // The newest answer is always found, and the previous slot holds it.
    ASSERT_EQ(Found(table, RecentTextHash(text.data(), text.size()), text, 0), k);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 16, 64, 256}));
  EXPECT_LE(table.Count(), 256u);
  // Whatever is found is the text's own answer; a large share of the last texts is.
  size_t found = 0;
  for (const auto& [text, value] : kept) {
    const int64_t answer = Found(table, RecentTextHash(text.data(), text.size()), text, 0);
    if (answer >= 0) {
      EXPECT_EQ(answer, value) << text;
      found++;
    }
  }
  EXPECT_EQ(found, table.Count());
  EXPECT_GT(found, 128u);
}

TEST(TextAnswerTableTest, ATextPastTheLongTextsBudgetStartsTheTableOver) {
  Table table;
  table.Start(64, 64, 3000);
  const std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c'), d(1000, 'd');
  Keep(table, 10, a, 0, 1);
  Keep(table, 20, b, 0, 2);
  Keep(table, 30, c, 0, 3);
  Keep(table, 40, "short", 0, 4);
  EXPECT_EQ(table.LongBytes(), 3000u);
  EXPECT_EQ(table.Count(), 4u);
  Keep(table, 50, d, 0, 5);
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_EQ(table.LongBytes(), 1000u);
  EXPECT_EQ(Found(table, 10, a, 0), -1);
  EXPECT_EQ(Found(table, 40, "short", 0), -1);
  EXPECT_EQ(Found(table, 50, d, 0), 5);
}

TEST(TextAnswerTableTest, DroppingForgetsEveryAnswerAndTheTableFillsAgain) {
  Table table;
  table.Start(4, 64, 1 << 20);
  for (int64_t k = 0; k < 100; k++) {
    const std::string text = std::string(k % 2 == 0 ? 50 : 5, 'q') + std::to_string(k);
    Keep(table, static_cast<uint64_t>(k) * 7, text, 0, k);
  }
  const size_t size = table.SlotCount();
  table.Drop();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.LongBytes(), 0u);
  EXPECT_EQ(table.PreviousSlot(), -1);
  EXPECT_EQ(table.SlotCount(), size);
  for (int64_t k = 0; k < 100; k++) {
    const std::string text = std::string(k % 2 == 0 ? 50 : 5, 'q') + std::to_string(k);
    EXPECT_EQ(Found(table, static_cast<uint64_t>(k) * 7, text, 0), -1);
    EXPECT_EQ(table.Previous(text.data(), text.size(), 0), nullptr);
  }
  Keep(table, 7, "again", 0, 9);
  EXPECT_EQ(Found(table, 7, "again", 0), 9);
  // Starting anew empties it and takes the new bounds.
  table.Start(2, 2, 1 << 20);
  EXPECT_EQ(table.SlotCount(), 2u);
  EXPECT_EQ(Found(table, 7, "again", 0), -1);
}

// Random keys, few hashes (many collisions), drops and claims left unfilled, against a
// map of every answer given: a key found always has its own latest answer, and the long
// texts' bytes stay within the budget.
TEST(TextAnswerTableTest, NeverAnswersWithAnotherKeysAnswer) {
  Table table;
  table.Start(4, 32, 4000);
  std::mt19937 random(99);
  std::map<std::pair<std::string, uint8_t>, int64_t> latest;
  for (int64_t step = 0; step < 20000; step++) {
    const size_t length = random() % 4 == 0 ? random() % 600 : random() % 30;
    std::string text(length, static_cast<char>('a' + random() % 3));
    if (!text.empty()) text[random() % text.size()] = static_cast<char>('a' + random() % 3);
    const uint8_t mark = static_cast<uint8_t>(random() % 2);
    const uint64_t hash = (RecentTextHash(text.data(), text.size()) ^ mark) % 40;
    const int64_t at = table.Find(hash, text.data(), text.size(), mark);
    if (at >= 0) {
      ASSERT_EQ(table.SlotAt(static_cast<size_t>(at)).answer.value, latest.at({text, mark})) << step;
      ASSERT_EQ(table.SlotAt(static_cast<size_t>(at)).hash, hash);
    } else if (random() % 10 == 0) {
      table.Claim(hash, text.data(), text.size(), mark);  // derived, nothing kept
    } else {
      Keep(table, hash, text, mark, step);
      latest[{text, mark}] = step;
    }
    if (const Table::Slot* previous = table.Previous(text.data(), text.size(), mark)) {
      ASSERT_EQ(previous->answer.value, latest.at({text, mark}));
    }
    if (random() % 3000 == 0) table.Drop();
    ASSERT_LE(table.LongBytes(), 4000u);
    ASSERT_LE(table.Count(), table.SlotCount());
  }
}

}  // namespace

// The text hash reads every byte of every length, reads none past the text, and
// spreads texts over the low bits the tables take: for each length up to 80, each byte
// changed in turn (every value but the text's own, NUL and control bytes too) gives
// another hash, texts of zero bytes differ by their length alone, and a log-like run of
// texts that differ in one byte fills a small table's low bits about evenly.
TEST(TextAnswerTableTest, TheTextHashReadsEveryByteOfEveryLength) {
  std::mt19937 random(7);
  std::vector<uint64_t> zeros;
  for (size_t length = 0; length <= 80; length++) {
    // The text at the end of its buffer, so a read past it is one past the allocation.
    std::vector<char> buffer(length == 0 ? 1 : length);
    char* text = buffer.data() + buffer.size() - length;
    for (size_t i = 0; i < length; i++) text[i] = static_cast<char>(random());
    const uint64_t hash = RecentTextHash(text, length);
    for (size_t at = 0; at < length; at++) {
      const char kept = text[at];
      for (int value = 0; value < 256; value++) {
        if (static_cast<char>(value) == kept) continue;
        text[at] = static_cast<char>(value);
        ASSERT_NE(RecentTextHash(text, length), hash) << "length " << length << ", byte " << at << ", value " << value;
      }
      text[at] = kept;
    }
    ASSERT_EQ(RecentTextHash(text, length), hash);
    std::vector<char> zero(length + 1, 0);
    zeros.push_back(RecentTextHash(zero.data(), length));
  }
  for (size_t a = 0; a < zeros.size(); a++)
    for (size_t b = a + 1; b < zeros.size(); b++) ASSERT_NE(zeros[a], zeros[b]) << a << " " << b;
  std::vector<int> counts(64, 0);
  for (int n = 0; n < 64 * 256; n++) {
    const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) build " + std::to_string(n);
    counts[RecentTextHash(agent.data(), agent.size()) & 63]++;
  }
  for (int count : counts) {
    EXPECT_GT(count, 256 / 2);
    EXPECT_LT(count, 256 * 2);
  }
}

// The byte compare the tables and the row store use tells two texts apart by any byte of
// any length, and reads no byte past either text: for each length up to 200 (across the
// word, sixteen-, thirty-two- and sixty-four-byte steps and their overlapping last
// steps), two equal texts at the ends of their buffers are the same, and each byte
// changed in turn, to every other value, makes them differ.
TEST(TextAnswerTableTest, TheByteCompareReadsEveryByteOfEveryLength) {
  std::mt19937 random(11);
  for (size_t length = 0; length <= 200; length++) {
    std::vector<char> first(length == 0 ? 1 : length), second(length == 0 ? 1 : length);
    char* a = first.data() + first.size() - length;
    char* b = second.data() + second.size() - length;
    for (size_t i = 0; i < length; i++) a[i] = b[i] = static_cast<char>(random());
    ASSERT_TRUE(SameBytes(a, b, length)) << "length " << length;
    for (size_t at = 0; at < length; at++) {
      const char kept = b[at];
      for (int value = 0; value < 256; value++) {
        if (static_cast<char>(value) == kept) continue;
        b[at] = static_cast<char>(value);
        ASSERT_FALSE(SameBytes(a, b, length)) << "length " << length << ", byte " << at << ", value " << value;
        ASSERT_FALSE(SameBytes(b, a, length)) << "length " << length << ", byte " << at << ", value " << value;
      }
      b[at] = kept;
    }
    ASSERT_TRUE(SameBytes(a, b, length)) << "length " << length;
  }
}
