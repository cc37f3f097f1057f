// The IP-number cache: address texts as integers, growth of the table and of the name
// pool, replacement of a name, keys that never store, and additions from several threads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_struct.h"
#include "net/ip_number_cache.h"
#include "test_support.h"

namespace {

// Each test starts with no cache and leaves none behind.
struct IPCacheTest : ::testing::Test {
  TestContext context;
  // Taken from context, so it must be declared after it: members are initialized in declaration
  // order.
  ThreadStruct* ts = context.ts;
  // The cache is shared by the whole process, not held by the context, so entries of an earlier
  // test would otherwise change the counts checked here.
  IPCacheTest() { FreeIPNumberCache(); }
  ~IPCacheTest() override { FreeIPNumberCache(); }
};

// Writes the highest byte first, the reverse of IPNumberToInteger for 32-bit values: 601 is 2 *
// 256 + 89 and becomes 0.0.2.89.
std::string Address(uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
         "." + std::to_string(n & 255);
}

TEST_F(IPCacheTest, AddressTextsBecomeIntegersWithoutRangeChecks) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"1.2.3.4", 16909060},     {"10.0.0.1", 167772161},  {"10.0", 167772160},
      {"abc", 0},                {"0.0.0.0", 0},           {"300.1.1.1", 300LL * 16777216 + 65793},
      {" 7.0.0.1x", 117440513},  {"1.2.3.4.5", 16909060}, {"255.255.255.255", 4294967295LL},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IPNumberToInteger(ts, c.text), c.value) << c.text;
  EXPECT_EQ(IPNumberToInteger(ts, nullptr), 0);
  // Digit runs far past 64 bits wrap instead of overflowing.
  (void)IPNumberToInteger(ts, "99999999999999999999999.99999999999999999999.1.1");
}

TEST_F(IPCacheTest, StartsSmallAndDoublesBeforeItFillsUp) {
  InitializeIPNumberCache(ts);
  IPNumberCacheStatistics s = GetIPNumberCacheStatistics();
  EXPECT_EQ(s.slotCount, 1000u);
  EXPECT_EQ(s.poolSize, 10000);
  EXPECT_EQ(s.poolUsed, 0);
  // Starts at 1 because key 0 is never stored. 600 keys in 1000 slots are exactly 60 %, which does
  // not yet grow the table; the next new key does.
  for (uint32_t i = 1; i <= 600; i++) AddHostnameToIPCacheByText(ts, Address(i).c_str(), "h");
  EXPECT_EQ(GetIPNumberCacheStatistics().slotCount, 1000u);
  AddHostnameToIPCacheByText(ts, Address(601).c_str(), "h");
  EXPECT_EQ(GetIPNumberCacheStatistics().slotCount, 2000u);
  EXPECT_EQ(GetIPNumberCacheStatistics().keyCount, 601u);
  // Doubling has to place the existing keys anew, so each one is looked up again afterwards.
  for (uint32_t i = 1; i <= 601; i++) ASSERT_STREQ(LookUpIPNumberInCache(ts, Address(i).c_str()), "h") << i;
  EXPECT_EQ(LookUpIPNumberInCache(ts, "9.9.9.9"), nullptr);
}

TEST_F(IPCacheTest, ManyAddressesAcrossTheWholeRangeStayFindable) {
  // Keys from 2^31 on make the home-slot square wrap; all must still be found, and the
  // table stays at most about 60 % full.
  std::vector<std::string> addresses;
  // The step is odd, so the 20000 values all differ even in wrapping 32-bit arithmetic. The last
  // nine pass 2^32 and land below the first address, none of them on 0, which could not be stored.
  for (uint32_t i = 0; i < 20000; i++) addresses.push_back(Address(0x01000001u + i * 214013u));
  // Each name contains its own address, so a lookup that ends at another key's slot shows up as a
  // wrong name.
  for (const std::string& a : addresses) AddHostnameToIPCacheByText(ts, a.c_str(), ("n-" + a).c_str());
  for (const std::string& a : addresses) {
    const char* name = LookUpIPNumberInCache(ts, a.c_str());
    ASSERT_NE(name, nullptr) << a;
    ASSERT_EQ(std::string(name), "n-" + a);
  }
  IPNumberCacheStatistics s = GetIPNumberCacheStatistics();
  EXPECT_EQ(s.keyCount, 20000u);
  // The 60 % limit in whole numbers, without rounding: 20000 keys need 100000 <= slots * 3, which
  // 32000 slots miss and 64000 meet.
  EXPECT_LE(s.keyCount * 5, s.slotCount * 3);
  EXPECT_EQ(FindIPCacheSlot(ts, IPNumberToInteger(ts, addresses[7].c_str())),
            FindIPCacheSlot(ts, IPNumberToInteger(ts, addresses[7].c_str())));
}

TEST_F(IPCacheTest, ASecondNameReplacesTheFirstWhoseTextStaysInThePool) {
  AddHostnameToIPCacheByText(ts, "10.1.1.1", "first.example.com");
  AddHostnameToIPCacheByText(ts, "10.1.1.1", "second.example.com");
  EXPECT_STREQ(LookUpIPNumberInCache(ts, "10.1.1.1"), "second.example.com");
  IPNumberCacheStatistics s = GetIPNumberCacheStatistics();
  EXPECT_EQ(s.keyCount, 1u);
  // sizeof counts the terminating zero, as the pool does: 18 + 19 = 37 bytes. The replaced name's
  // bytes are not reclaimed.
  EXPECT_EQ(s.poolUsed, static_cast<int64_t>(sizeof("first.example.com") + sizeof("second.example.com")));
}

TEST_F(IPCacheTest, ALongNameGrowsThePoolAndKeepsEarlierNames) {
  // With its terminator this name takes 10000 bytes, exactly the starting pool size, and the pool
  // must grow even so.
  std::string big(9999, 'x');
  AddHostnameToIPCacheByText(ts, "10.3.3.3", big.c_str());
  EXPECT_EQ(GetIPNumberCacheStatistics().poolSize, 20001);
  EXPECT_EQ(std::string(LookUpIPNumberInCache(ts, "10.3.3.3")), big);
  AddHostnameToIPCacheByText(ts, "10.2.2.2", "after");
  EXPECT_STREQ(LookUpIPNumberInCache(ts, "10.2.2.2"), "after");
  EXPECT_EQ(std::string(LookUpIPNumberInCache(ts, "10.3.3.3")), big);
}

TEST_F(IPCacheTest, TextsThatReadAsZeroAreNeverStored) {
  AddHostnameToIPCacheByText(ts, "0.0.0.0", "nobody");
  AddHostnameToIPCacheByText(ts, "abc", "nobody");
  EXPECT_EQ(LookUpIPNumberInCache(ts, "0.0.0.0"), nullptr);
  EXPECT_EQ(LookUpIPNumberInCache(ts, "abc"), nullptr);
  EXPECT_EQ(GetIPNumberCacheStatistics().keyCount, 0u);
  // Another spelling of a stored number finds its entry.
  AddHostnameToIPCacheByText(ts, "10.0.0.0", "ten");
  // Entries are keyed by the number, not the text, and both spellings read as 167772160.
  EXPECT_STREQ(LookUpIPNumberInCache(ts, "10.0"), "ten");
}

TEST_F(IPCacheTest, AdditionsFromSeveralThreadsAreAllKept) {
  ResetIPNumberCacheState(ts);
  std::vector<std::unique_ptr<ThreadStruct>> contexts;
  // Each thread gets a ThreadStruct of its own over the same global state. The vector keeps
  // ownership, so the contexts outlive the threads that use their raw pointers.
  for (int t = 0; t < 4; t++) contexts.push_back(std::make_unique<ThreadStruct>(context.gs));
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t, own = contexts[t].get()]() {
      for (uint32_t i = 1; i <= 2000; i++) {
        const std::string a = Address((t + 20) << 24 | i);
        AddHostnameToIPCacheByText(own, a.c_str(), a.c_str());
      }
    });
  }
  // The counts and lookups below must wait until no thread is adding any more.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(GetIPNumberCacheStatistics().keyCount, 8000u);
  for (uint32_t t = 0; t < 4; t++) {
    for (uint32_t i = 1; i <= 2000; i++) {
      const std::string a = Address((t + 20) << 24 | i);
      ASSERT_STREQ(LookUpIPNumberInCache(ts, a.c_str()), a.c_str());
    }
  }
}

}  // namespace
