// The reverse-DNS lookup queue inside a read: host fields replaced by the names a
// loopback DNS server gives, one query per distinct address, the address kept when no
// name comes (unknown, refused, timed out, never asked), the bound on lookups in
// flight, and entries without addresses accepted at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_source.h"
#include "log/log_test_support.h"
#include "log/seen_data.h"
#include "log_processing/dns_lookup_queue.h"
#include "log_processing/log_reading.h"
#include "net/dns_test_server.h"
#include "net/ip_number_cache.h"

namespace {

// The log data as one block.
class TextLogSource : public LogSource {
 public:
  TextLogSource(ThreadStruct* t, std::string text) : LogSource(t), text_(std::move(text)) {}
  void Open() override { closed = false; }
  int64_t LowLevelRead(LogReadState*, char* buffer, int64_t length) override {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(text_.size() - offset_), length);
    memcpy(buffer, text_.data() + offset_, static_cast<size_t>(n));
    offset_ += static_cast<size_t>(n);
    if (n == 0) ended = true;
    return n;
  }
  void Close() override { closed = true; }
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override {}
  sstring GetReadingMessage() override { return sstring("Reading the test data"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring(); }
  const char* GetCurrentFileName() override { return "(test data)"; }
  double GetTotalSize() override { return -1; }

 private:
  std::string text_;
  size_t offset_ = 0;
};

// Keeps, for every row, the host field, the address it was read as, the page and the
// line; and the most lookups in flight seen at any row.
class HostReceiver : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct* ts, LogEntry* entry) override {
    rows.push_back(
        {entry->GetFieldValue(ts, host), entry->ipNumberAsRead, entry->GetFieldValue(ts, page), entry->GetLine()});
    mostInFlight = std::max(mostInFlight, PendingDNSLookupCount(ts));
  }
  struct Row {
    std::string host, asRead, page, line;
  };
  int64_t host = -1, page = -1;
  std::vector<Row> rows;
  int64_t mostInFlight = 0;
};

std::string Line(const std::string& host, int n) {
  return host + " - - [10/Oct/2000:13:55:36 -0700] \"GET /page" + std::to_string(n) +
         ".html HTTP/1.0\" 200 2326 \"-\" \"Mozilla/4.08\"\n";
}

// A host name of 243 characters (four labels of 60).
std::string LongName() {
  std::string label(60, 'l');
  return label + "." + label + "." + label + "." + label;
}

class DNSLookupQueueTest : public CombinedProfileTest {
 protected:
  DNSTestServer server{{{"1.2.3.4", "host-one.example.com"},
                        {"5.6.7.8", "host-two.example.com"},
                        {"9.9.9.1", "n1.example.com"},
                        {"9.9.9.2", "n2.example.com"},
                        {"9.9.9.3", "n3.example.com"},
                        {"9.9.9.4", "n4.example.com"},
                        {"9.9.9.5", "n5.example.com"},
                        {"9.9.9.6", "n6.example.com"},
                        {"9.9.9.7", LongName()},
                        {"10.9.9.1", "real.example.net"}}};
  HostReceiver receiver;
  MainTableRowReceiver* previousReceiver = nullptr;

  void SetUp() override {
    FreeIPNumberCache();
    CombinedProfileTest::SetUp();
    previousReceiver = SetMainTableRowReceiver(&receiver);
    config_set_string(ts, profile, "database.options.server.database_directory", (scratch.path / "db").string().c_str());
    Network("look_up_ip_numbers", "true");
    Network("dns_server", "127.0.0.1");
    Network("dns_timeout", "2");
    Network("maximum_simultaneous_dns_lookups", "10");
    receiver.host = FieldNumber("host");
    receiver.page = FieldNumber("page");
  }
  void TearDown() override {
    SetMainTableRowReceiver(previousReceiver);
    ForgetSeenDataList();
    CombinedProfileTest::TearDown();
    FreeIPNumberCache();
  }
  void Network(const char* name, const char* value) {
    config_set_string(ts, profile, (std::string("network.") + name).c_str(), value);
    RefreshConfigCaches(ts);
  }
  void Read(const std::string& text) {
    try {
      ReadLog(ts, new TextLogSource(ts, text), true, false, false);
    } catch (const sstring& e) {
      std::cerr << "raised: " << e.text << "\n";
      throw;
    }
  }
  // page -> host of every row.
  std::map<std::string, std::string> HostsByPage() const {
    std::map<std::string, std::string> hosts;
    for (const HostReceiver::Row& row : receiver.rows) hosts[row.page] = row.host;
    return hosts;
  }
};

TEST_F(DNSLookupQueueTest, HostAddressesBecomeNamesWithOneQueryPerAddress) {
  std::string log;
  const char* hosts[] = {"1.2.3.4", "5.6.7.8",   "1.2.3.4",         "4.4.4.4", "10.0.0.8", "0.0.0.0",
                         "1.2.3.4", "10.0.0.14", "10.9.8.257", "9.9.9.7", "www.example.org"};
  for (int i = 0; i < static_cast<int>(std::size(hosts)); i++) log += Line(hosts[i], i);
  Read(log);

  ASSERT_EQ(receiver.rows.size(), std::size(hosts));
  std::map<std::string, std::string> expected = {
      {"/page0.html", "host-one.example.com"}, {"/page1.html", "host-two.example.com"},
      {"/page2.html", "host-one.example.com"}, {"/page3.html", "4.4.4.4"},  // no name
      {"/page4.html", "10.0.0.8"},                                          // timed out
      {"/page5.html", "0.0.0.0"},                                           // never asked
      {"/page6.html", "host-one.example.com"}, {"/page7.html", "www.example.com"},
      {"/page8.html", "10.9.8.257"},           {"/page9.html", "(mint)"},  // 243 bytes
      {"/page10.html", "www.example.org"},
  };
  EXPECT_EQ(HostsByPage(), expected);
  for (const HostReceiver::Row& row : receiver.rows) {
    if (row.page == "/page0.html") {
      EXPECT_EQ(row.asRead, "1.2.3.4");
    }
    if (row.page == "/page7.html") {
      EXPECT_EQ(row.asRead, "10.0.0.14");
    }
  }

  // One query for each distinct address but 0.0.0.0; none for what is not an address.
  std::vector<std::string> queries = server.Queries();
  std::sort(queries.begin(), queries.end());
  std::vector<std::string> distinct = {"udp 1.2.3.4", "udp 10.0.0.14", "udp 10.0.0.8", "udp 4.4.4.4",
                                       "udp 5.6.7.8", "udp 9.9.9.7"};
  EXPECT_EQ(queries, distinct);

  // Every outcome is cached, a failed one as the address itself.
  EXPECT_STREQ(LookUpIPNumberInCache(ts, "1.2.3.4"), "host-one.example.com");
  EXPECT_STREQ(LookUpIPNumberInCache(ts, "10.0.0.8"), "10.0.0.8");
  EXPECT_STREQ(LookUpIPNumberInCache(ts, "4.4.4.4"), "4.4.4.4");
  EXPECT_FALSE(DNSLookupsPending(ts));

  // A second read asks nothing: the cache answers.
  receiver.rows.clear();
  Read(Line("1.2.3.4", 20) + Line("10.0.0.8", 21));
  EXPECT_EQ(HostsByPage(), (std::map<std::string, std::string>{{"/page20.html", "host-one.example.com"},
                                                                {"/page21.html", "10.0.0.8"}}));
  EXPECT_EQ(server.Queries().size(), distinct.size());
}

// Texts that read as the number of a real address are no addresses: they are not
// looked up, keep their text, and never take that address's cached name (10.9.8.257
// and 0.0.0.168364289 are 10.9.9.1 as numbers).
TEST_F(DNSLookupQueueTest, OnlyPlainAddressesAreLookedUpOrTakenFromTheCache) {
  const std::string longDotted = std::string(195, '1') + ".2.3.4";
  Read(Line("10.9.9.1", 0) + Line("10.9.8.257", 1) + Line("0.0.0.168364289", 2) + Line("010.9.9.1", 3) +
       Line(longDotted, 4) + Line("10.9.9.1", 5));
  EXPECT_EQ(HostsByPage(), (std::map<std::string, std::string>{{"/page0.html", "real.example.net"},
                                                               {"/page1.html", "10.9.8.257"},
                                                               {"/page2.html", "0.0.0.168364289"},
                                                               {"/page3.html", "010.9.9.1"},
                                                               {"/page4.html", longDotted},
                                                               {"/page5.html", "real.example.net"}}));
  EXPECT_EQ(server.Queries(), std::vector<std::string>{"udp 10.9.9.1"});
  EXPECT_STREQ(LookUpIPNumberInCache(ts, "10.9.9.1"), "real.example.net");
}

TEST_F(DNSLookupQueueTest, NoMoreThanTheBoundPlusOneLookupsAreInFlight) {
  Network("maximum_simultaneous_dns_lookups", "2");
  std::string log;
  for (int round = 0; round < 2; round++) {
    for (int i = 1; i <= 6; i++) log += Line("9.9.9." + std::to_string(i), round * 10 + i);
  }
  Read(log);
  ASSERT_EQ(receiver.rows.size(), 12u);
  for (const HostReceiver::Row& row : receiver.rows) {
    EXPECT_EQ(row.host, "n" + row.asRead.substr(6) + ".example.com") << row.page;
  }
  EXPECT_LE(receiver.mostInFlight, 3);
  EXPECT_EQ(server.Queries().size(), 6u);
}

TEST_F(DNSLookupQueueTest, OverTCPAndWithLookupsOffTheSameRowsCome) {
  Network("use_tcp_for_dns", "true");
  Read(Line("1.2.3.4", 0) + Line("10.0.0.5", 1));
  EXPECT_EQ(HostsByPage(), (std::map<std::string, std::string>{{"/page0.html", "host-one.example.com"},
                                                               {"/page1.html", "aliased.example.net"}}));
  Network("look_up_ip_numbers", "false");
  receiver.rows.clear();
  Read(Line("5.6.7.8", 2));
  EXPECT_EQ(HostsByPage(), (std::map<std::string, std::string>{{"/page2.html", "5.6.7.8"}}));
  // The two look-ups run side by side: their order at the server is either.
  std::vector<std::string> queries = server.Queries();
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ(queries, (std::vector<std::string>{"tcp 1.2.3.4", "tcp 10.0.0.5"}));
}

TEST_F(DNSLookupQueueTest, FiltersSeeNamesOnlyWhenLookupsComeBeforeFiltering) {
  config_set_string(ts, profile, "log.filters.drop_one", "if (host eq 'host-one.example.com') then 'reject'");
  const std::string log = Line("1.2.3.4", 0) + Line("5.6.7.8", 1);
  Read(log);
  EXPECT_EQ(HostsByPage(), (std::map<std::string, std::string>{{"/page0.html", "host-one.example.com"},
                                                               {"/page1.html", "host-two.example.com"}}));
  Network("look_up_ip_numbers_before_filtering", "true");
  receiver.rows.clear();
  Read(log);
  EXPECT_EQ(HostsByPage(), (std::map<std::string, std::string>{{"/page1.html", "host-two.example.com"}}));
}

// The reader hands its lines over where they lie in its buffer; an entry that waits for
// its host name outlives that place, as the buffer is refilled (a small block holds a
// line or two), and still has its own line, whole, when it is stored.
TEST_F(DNSLookupQueueTest, AnEntryWaitingForItsNameKeepsItsLineAsTheBufferIsRefilled) {
  config_set_string(ts, profile, "log.processing.read_block_size", "200B");
  Network("maximum_simultaneous_dns_lookups", "4");
  std::string log;
  std::map<std::string, std::string> lines;  // page -> line
  for (int i = 0; i < 24; i++) {
    const std::string line = Line("9.9.9." + std::to_string(i % 6 + 1), i);
    log += line;
    lines["/page" + std::to_string(i) + ".html"] = line.substr(0, line.size() - 1);
  }
  Read(log);
  ASSERT_EQ(receiver.rows.size(), lines.size());
  for (const HostReceiver::Row& row : receiver.rows) EXPECT_EQ(row.line, lines[row.page]) << row.page;
}

}  // namespace
