// The parts of query splitting that need no subprocess: the number of subprocesses, the
// done-file names, and copies of parsed statements. The split itself runs in the
// database tests, against the built program.
#include <string>

#include "core/numbers.h"
#include "ssql_test_support.h"
#include "table_test_support.h"

namespace {

using SSQLSplitUnitTest = TableTest;

const int64_t kGiB = 1073741824LL;

TEST(SSQLSplitThreads, CountFromMethodProcessorsAndMemory) {
  struct Case {
    const char* method;
    int64_t configured;
    int64_t processors;
    int64_t memory;
    int64_t expected;
  };
  const Case cases[] = {
      {"", 4, 8, 64 * kGiB, 0},           // no method: no split
      {"none", 4, 8, 64 * kGiB, 0},       //
      {"threads", 5, 1, 1 * kGiB, 5},     // a number is taken as it is
      {"auto", 0, 1, 8 * kGiB, 1},        // one processor, plenty of memory
      {"auto", 0, 8, 64 * kGiB, 8},       // one per processor
      {"auto", 0, 8, 16 * kGiB, 8},       // exactly 2 GiB each
      {"auto", 0, 2, 3 * kGiB, 0},        // memory allows one only: not worth it
      {"auto", 0, 4, 6 * kGiB, 3},        // memory allows three
      {"auto", 0, 8, 2 * kGiB - 1, 0},    // under 2 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.processors) + " " + std::to_string(c.memory));
    EXPECT_EQ(SplitThreadsFor(sstring(c.method), c.configured, c.processors, c.memory), c.expected);
  }
}

// A split pays only when the rows' work saved outweighs the subprocesses' start-up, and
// it never uses more processes than there are idle processors.
TEST(SSQLSplitThreads, ProcessesThatPayFromWorkAndIdleProcessors) {
  struct Case {
    int64_t threads;
    int64_t rows;
    int64_t idle;
    int64_t expected;
  };
  // 100 ns a row, 100 ms to start a subprocess.
  const Case cases[] = {
      {8, 1000, 8, 0},          // a small table: one process
      {8, 1000000, 8, 0},       // 100 ms of work does not pay for a start-up of 100 ms
      {8, 100000000, 8, 8},     // 10 s of work: every processor
      {8, 100000000, 3, 3},     // only three processors idle
      {8, 100000000, 1, 0},     // none idle but this one's: the subprocesses would only wait
      {2, 100000000, 8, 2},     // the configured number stays the most
      {1, 100000000, 8, 0},     // one subprocess saves nothing
      {8, 5000000, 8, 7},       // 500 ms: seven take least, 100 * 1.7 + 71 = 241 ms (eight 255)
      {8, 2000000, 8, 0},       // 200 ms: at best 100 * 1.4 + 50 = 190 ms, not under 70 %
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " " + std::to_string(c.rows) + " " + std::to_string(c.idle));
    EXPECT_EQ(SplitProcessesThatPay(c.threads, c.rows, c.idle, 100, 100), c.expected);
  }
}

TEST_F(SSQLSplitUnitTest, DoneFileNamesArePlainIPCNames) {
  EXPECT_EQ(std::string(SubqueryDoneFilename(ts, 3).text), "SubqueryDone_" + std::to_string(CurrentProcessId()) + "_3");
  EXPECT_TRUE(IsPlainIPCFileName(SubqueryDoneFilename(ts, 1)));
  for (const char* bad : {"", ".", "..", "../x", "/tmp/x", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsPlainIPCFileName(sstring(bad)));
  }
}

// A copy reads back as the same statement, owns its own WHERE tree and joins, and has
// no execution state.
TEST_F(SSQLSplitUnitTest, ACopyIsTheSameStatementWithTreesOfItsOwn) {
  const char* statements[] = {
      "select t.page, sum(t.hits) as s, count(distinct u.day) from t left join u on t.id = u.id and u.x > 'it''s' "
      "where t.page = 'a b' or t.day >= '2024-01-01 00:00:00' group by t.page order by s desc limit 2, 5",
      "create table out select page, max(bytes) from t where hits != -3 group by page",
      "select count(*) from t where page = 'x'",
  };
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    auto original = ParseSSQL(ts, statement);
    std::unique_ptr<SSQLQuery> copy(new SSQLQuery(*original));
    EXPECT_EQ(std::string(copy->CanonicalText(ts).text), std::string(original->CanonicalText(ts).text));
    EXPECT_EQ(DescribeQuery(ts, *copy), DescribeQuery(ts, *original));
    EXPECT_TRUE(copy->queryText.IsEmpty());
    EXPECT_FALSE(copy->isPrepared);
    EXPECT_NE(copy->whereCondition, original->whereCondition);
    for (size_t j = 0; j < copy->joins.size(); j++) {
      EXPECT_NE(copy->joins[j], original->joins[j]);
      EXPECT_NE(copy->joins[j]->extraCondition, original->joins[j]->extraCondition);
    }
    // The original goes first: the copy stands on its own.
    std::string text(copy->CanonicalText(ts).text);
    original.reset();
    EXPECT_EQ(std::string(copy->CanonicalText(ts).text), text);
  }
}

}  // namespace
