#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/fstring.h"
#include "test_support.h"

TEST(TempStringsTest, CarvingAndConcatenation) {
  TestContext c;
  char* a = c.ts->TempStrdup("abc");
  char* b = c.ts->TempSubstring("abcdef", 2, 3);
  char* d = c.ts->TempSubstring("ab", 1, 10);  // stops at the source's end
  EXPECT_STREQ(a, "abc");
  EXPECT_STREQ(b, "cde");
  EXPECT_STREQ(d, "b");
  EXPECT_STREQ(c.ts->TempConcat2("x", "y"), "xy");
  EXPECT_STREQ(c.ts->TempConcat3("x", "y", "z"), "xyz");
  EXPECT_STREQ(c.ts->Concat4("1", "2", "3", "4"), "1234");
  // Earlier strings survive later carving.
  EXPECT_STREQ(a, "abc");
}

TEST(TempStringsTest, PoolBoundaryAndOversizePools) {
  TestContext c;
  ThreadStruct* ts = c.ts;
  // A thread starts on a small pool, and moves to a standard one when it outgrows it.
  int64_t size = ts->tempStringPoolSize;
  ASSERT_EQ(size, 65536);
  // Fill so that a string whose need + 1 still fits stays in the pool.
  std::string filler(static_cast<size_t>(size - 3 - 1), 'f');
  ts->TempStrdup(filler.c_str());  // uses size - 3 bytes
  char* fits = ts->TempStrdup("a");  // need 2: used + 2 + 1 == size
  EXPECT_EQ(ts->retiredTempStringPools.size(), 0u);
  EXPECT_STREQ(fits, "a");
  ts->TempStrdup("");  // need 1: used + 1 + 1 > size starts a new pool
  EXPECT_EQ(ts->retiredTempStringPools.size(), 1u);
  EXPECT_EQ(ts->tempStringPoolSize, 1000000);
  EXPECT_STREQ(fits, "a");  // a new pool does not invalidate older strings

  std::string big(2000000 - 1, 'b');
  char* bigCopy = ts->TempStrdup(big.c_str());
  EXPECT_EQ(ts->tempStringPoolSize, 2000000);
  EXPECT_EQ(strlen(bigCopy), big.size());
  ts->TempStrdup("small");
  EXPECT_EQ(ts->tempStringPoolSize, 1000000);

  ts->ResetTempStrings();
  EXPECT_EQ(ts->retiredTempStringPools.size(), 0u);
  EXPECT_EQ(ts->tempStringUsed, 0);
}

TEST(TempStringsTest, ReplaceAllResults) {
  TestContext c;
  EXPECT_STREQ(ReplaceAll(c.ts, "aaa", "a", "xy", false), "xyxyxy");
  EXPECT_STREQ(ReplaceAll(c.ts, "abc", "z", "xy", true), "abc");
  EXPECT_STREQ(ReplaceAll(c.ts, "abc", "", "xy", false), "abc");
  EXPECT_STREQ(ReplaceAll(c.ts, "a.b.c", ".", "", false), "abc");
  char* r = ReplaceAll(c.ts, "x", "x", "y", false);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 8, 0u);  // placed on an 8-byte boundary
  // A replacement much longer than the text grows the work area.
  std::string expected;
  for (int i = 0; i < 50; i++) expected += "0123456789";
  std::string text(50, 'q');
  EXPECT_EQ(std::string(ReplaceAll(c.ts, text.c_str(), "q", "0123456789", true)), expected);
}

TEST(FstringTest, PoolAndGrowth) {
  TestContext c;
  fstring* f = c.ts->GetFstring("abc");
  EXPECT_EQ(f->length, 3u);
  EXPECT_EQ(f->capacity, 4u);
  f->Append("defgh");
  EXPECT_STREQ(f->Terminated(), "abcdefgh");
  f->AppendChar(0);
  EXPECT_EQ(f->length, 8u);
  f->AppendChar('!');
  EXPECT_STREQ(f->Terminated(), "abcdefgh!");
  f->Assign("xyz");
  EXPECT_STREQ(f->Terminated(), "xyz");
  f->AssignFrom("12345", 2);
  EXPECT_STREQ(f->Terminated(), "345");
  f->AssignBytes("ab\0cd", 0, 5);
  EXPECT_EQ(f->length, 2u);
  EXPECT_STREQ(f->Terminated(), "ab");
  f->Append(sstring("++"));
  fstring* g = c.ts->GetFstring("<");
  g->AppendFstring(f);
  EXPECT_STREQ(g->Terminated(), "<ab++");
  g->ReplaceAll(c.ts, "+", "-");
  EXPECT_STREQ(g->Terminated(), "<ab--");
  EXPECT_TRUE(g->ContainsChar('<'));
  EXPECT_FALSE(g->ContainsChar('+'));

  // A record released with a large buffer comes back with a 10-byte one that grows.
  std::string sixtyFour(63, 'x');
  fstring* big = c.ts->GetFstring(sixtyFour.c_str());
  EXPECT_EQ(big->capacity, 64u);
  big->Release();
  fstring* reused = c.ts->GetFstring("");
  EXPECT_EQ(reused, big);
  EXPECT_EQ(reused->capacity, 10u);
  reused->Append("0123456789abc");
  EXPECT_STREQ(reused->Terminated(), "0123456789abc");
  EXPECT_GT(reused->capacity, 10u);
}

TEST(FstringTest, BlocksOfAThousandRecords) {
  TestContext c;
  for (int i = 0; i < 2500; i++) c.ts->GetFstring("v");
  EXPECT_EQ(c.ts->fstringBlocks.size(), 3u);
}

// A rewind to a mark frees what was carved after it, pools included, and keeps what was
// carved before; after a reset it does nothing.
TEST(TempStringsTest, RewindToAMarkKeepsOlderStringsAndFreesNewerPools) {
  TestContext c;
  ThreadStruct* ts = c.ts;
  char* before = ts->TempStrdup("before");
  const ThreadStruct::TempStringMark mark = ts->MarkTempStrings();
  std::string item(300000, 'i');
  for (int i = 0; i < 100; i++) {
    ts->RewindTempStrings(mark);
    ts->TempStrdup(item.c_str());
    ts->TempStrdup(item.c_str());
    ts->TempStrdup(item.c_str());
    ts->TempStrdup(item.c_str());  // the fourth starts a new pool
    if (i == 50) ts->TempStrdup(std::string(2500000, 'b').c_str());  // an oversize pool
  }
  // Only the last item's pools are held: the thread's first pool (small, where the mark
  // is) and the one its first three strings filled.
  EXPECT_LE(ts->retiredTempStringPools.size(), 2u);
  ts->RewindTempStrings(mark);
  EXPECT_EQ(ts->retiredTempStringPools.size(), 0u);
  EXPECT_STREQ(before, "before");
  EXPECT_STREQ(ts->TempStrdup("after"), "after");
  EXPECT_STREQ(before, "before");

  // After a reset the mark names pools that may be gone: the rewind leaves things be.
  for (int i = 0; i < 4; i++) ts->TempStrdup(item.c_str());
  ts->ResetTempStrings();
  char* fresh = ts->TempStrdup("fresh");
  for (int i = 0; i < 4; i++) ts->TempStrdup(item.c_str());
  size_t pools = ts->retiredTempStringPools.size();
  ts->RewindTempStrings(mark);
  EXPECT_EQ(ts->retiredTempStringPools.size(), pools);
  EXPECT_STREQ(fresh, "fresh");
}
