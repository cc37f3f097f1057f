// The answers parsing threads share: a key finds only what was published for exactly
// its bytes and mark, an answer once there never changes, a full table takes no more
// and still answers, and threads publishing and reading at once see whole answers.
#include "log_processing/shared_derived_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/text_bytes.h"

namespace {

using AnswerTable = SharedDerivedAnswers::Table;

uint64_t Hash(const std::string& text) { return RecentTextHash(text.data(), text.size()); }

void Publish(AnswerTable& table, const std::string& key, uint8_t mark, const std::vector<std::string>& values,
             uint64_t hash) {
  std::vector<std::string_view> views(values.begin(), values.end());
  table.Publish(hash, key.data(), key.size(), mark, views.data(), views.size());
}

std::vector<std::string> Values(const SharedDerivedAnswers::Answer* answer) {
  std::vector<std::string> values;
  if (answer == nullptr) return values;
  for (size_t m = 0; m < answer->Members(); m++) {
    const std::string_view value = answer->Value(m);
    EXPECT_EQ(value.data()[value.size()], '\0') << "a NUL follows each value";
    values.emplace_back(value);
  }
  return values;
}

std::vector<std::string> Found(const AnswerTable& table, const std::string& key, uint8_t mark, uint64_t hash) {
  return Values(table.Find(hash, key.data(), key.size(), mark));
}

TEST(SharedDerivedAnswers, AKeyFindsOnlyWhatWasPublishedForItsBytesAndMark) {
  AnswerTable table(64, 32, 1 << 20);
  const std::string agent = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
  const std::string longKey(3000, 'r');
  const std::string withNul("/a\0b", 4);
  Publish(table, agent, 0, {agent, "Firefox/121.0", "Linux", ""}, Hash(agent));
  Publish(table, agent, 1, {"processed"}, Hash(agent) ^ 1);
  Publish(table, longKey, 0, {"long", std::string(500, 'v')}, Hash(longKey));
  Publish(table, withNul, 0, {"nul"}, Hash(withNul));
  // Every key below names the same slot: the probe must compare the texts, not stop at
  // the first answer there.
  const uint64_t same = 5;
  Publish(table, "/index.html", 0, {"html"}, same);
  Publish(table, "/index.htm", 0, {"htm"}, same);
  Publish(table, "", 0, {"empty"}, same);

  EXPECT_EQ(Found(table, agent, 0, Hash(agent)), (std::vector<std::string>{agent, "Firefox/121.0", "Linux", ""}));
  EXPECT_EQ(Found(table, agent, 1, Hash(agent) ^ 1), (std::vector<std::string>{"processed"}));
  EXPECT_EQ(Found(table, agent, 1, Hash(agent)), std::vector<std::string>{}) << "the mark is part of the key";
  EXPECT_EQ(Found(table, longKey, 0, Hash(longKey)), (std::vector<std::string>{"long", std::string(500, 'v')}));
  EXPECT_EQ(Found(table, withNul, 0, Hash(withNul)), (std::vector<std::string>{"nul"}));
  EXPECT_EQ(Found(table, "/a", 0, Hash(withNul)), std::vector<std::string>{}) << "the bytes after a NUL count";
  EXPECT_EQ(Found(table, "/index.html", 0, same), (std::vector<std::string>{"html"}));
  EXPECT_EQ(Found(table, "/index.htm", 0, same), (std::vector<std::string>{"htm"}));
  EXPECT_EQ(Found(table, "", 0, same), (std::vector<std::string>{"empty"}));
  EXPECT_EQ(Found(table, "/index.h", 0, same), std::vector<std::string>{});

  // A key published again keeps its first answer: an answer never changes once there.
  Publish(table, "/index.html", 0, {"other"}, same);
  EXPECT_EQ(Found(table, "/index.html", 0, same), (std::vector<std::string>{"html"}));
  EXPECT_EQ(table.Count(), 7u);
}

TEST(SharedDerivedAnswers, AFullTableTakesNoMoreAndStillAnswers) {
  // At most 5 answers; at most half the slots (4 of 8); at most 400 bytes (six answers of
  // 64 bytes each): whichever comes first.
  for (const auto& [slots, most, bytes, expected] :
       std::vector<std::tuple<size_t, size_t, size_t, size_t>>{{64, 5, 1 << 20, 5}, {8, 100, 1 << 20, 4},
                                                               {1024, 100, 400, 6}}) {
    AnswerTable table(slots, most, bytes);
    for (int i = 0; i < 20; i++) {
      const std::string key = "/page" + std::to_string(i);
      Publish(table, key, 0, {"v" + std::to_string(i)}, Hash(key));
    }
    EXPECT_EQ(table.Count(), expected) << slots << " " << most << " " << bytes;
    for (int i = 0; i < 20; i++) {
      const std::string key = "/page" + std::to_string(i);
      const std::vector<std::string> found = Found(table, key, 0, Hash(key));
      if (static_cast<size_t>(i) < expected)
        EXPECT_EQ(found, (std::vector<std::string>{"v" + std::to_string(i)})) << key;
      else
        EXPECT_TRUE(found.empty()) << key;
    }
  }
}

TEST(SharedDerivedAnswers, GroupsOfTheSameMembersShareATable) {
  SharedDerivedAnswers shared;
  AnswerTable* agent = shared.TableFor(12, false, {12, 20, 21}, {3, 8, 9});
  EXPECT_EQ(shared.TableFor(12, false, {12, 20, 21}, {3, 8, 9}), agent);
  EXPECT_NE(shared.TableFor(12, false, {12, 20}, {3, 8}), agent);
  EXPECT_NE(shared.TableFor(12, false, {12, 21, 20}, {3, 9, 8}), agent) << "members in another order";
  EXPECT_NE(shared.TableFor(12, false, {12, 20, 21}, {3, 8, 10}), agent);
  EXPECT_NE(shared.TableFor(12, true, {12, 20, 21}, {3, 8, 9}), agent);
  EXPECT_NE(shared.TableFor(13, false, {12, 20, 21}, {3, 8, 9}), agent);
}

// Threads publish overlapping keys while reading them: every answer found is the whole
// answer of its key. The thread checker sees the publication and the reads.
TEST(SharedDerivedAnswers, ThreadsPublishingAndReadingAtOnceSeeWholeAnswers) {
  SharedDerivedAnswers shared;
  constexpr int kThreads = 4;
  constexpr int kKeys = 3000;
  std::vector<std::thread> threads;
  std::vector<int> found(kThreads, 0);
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      AnswerTable* table = shared.TableFor(1, false, {1, 2}, {5, 6});
      for (int round = 0; round < 2; round++) {
        for (int i = 0; i < kKeys; i++) {
          const int k = (i * 7 + t * 1000) % kKeys;
          const std::string key = "https://site" + std::to_string(k) + ".example/";
          const std::vector<std::string> expected = {key, "site" + std::to_string(k) + std::string(k % 50, 'x')};
          const std::vector<std::string> got = Found(*table, key, 0, Hash(key));
          if (got.empty()) {
            Publish(*table, key, 0, expected, Hash(key));
          } else {
            found[static_cast<size_t>(t)]++;
            if (got != expected) wrong[static_cast<size_t>(t)]++;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int total = 0;
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(wrong[static_cast<size_t>(t)], 0);
    total += found[static_cast<size_t>(t)];
  }
  // The second round finds every key at least.
  EXPECT_GE(total, kThreads * kKeys);
  EXPECT_EQ(shared.TableFor(1, false, {1, 2}, {5, 6})->Count(), static_cast<size_t>(kKeys));
}

}  // namespace
