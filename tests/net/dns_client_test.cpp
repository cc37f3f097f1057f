// The reverse DNS client: the query message, name decoding with compression, and
// lookups against a loopback DNS server over UDP and TCP, with crafted answers (CNAME
// chains, pointer loops, wrong IDs, short or refused answers) and the fall-back to the
// secondary server.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "dns_test_server.h"
#include "net/dns_client.h"
#include "net/pisocket.h"
#include "net_test_support.h"

namespace {

// A context whose current profile carries the network settings of the DNS client.
struct DNSContext : NetContext {
  ConfigNode* profile;
  DNSContext() {
    profile = Add(root, "profile");
    gs->currentProfile = profile;
    Set("dns_server", "127.0.0.1");
    Set("secondary_dns_server", "");
    Set("use_tcp_for_dns", "false");
    Set("dns_timeout", "5");
  }
  ~DNSContext() { gs->currentProfile = nullptr; }
  void Set(const char* name, const std::string& value) {
    config_set_string(ts, profile, (std::string("network.") + name).c_str(), value.c_str());
  }
  // The name the server gives for the address, or nothing.
  std::optional<std::string> LookUp(const char* address) {
    std::unique_ptr<PISocket> socket(StartDNSLookup(ts, address));
    if (socket == nullptr) return std::nullopt;
    const char* name = ReadDNSResponse(ts, socket.get());
    if (name == nullptr) return std::nullopt;
    return std::string(name);
  }
};

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(DNSQuery, IsOneQuestionForThePTRRecordOfTheReversedAddress) {
  std::vector<uint8_t> expected = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> name = Bytes(std::string("\x01" "4\x01" "3\x01" "2\x01" "1\x07in-addr\x04" "arpa", 21));
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), {0, 0, 0x0C, 0, 1});
  EXPECT_EQ(BuildDNSQuery("1.2.3.4", 0), expected);
  EXPECT_EQ(expected.size(), 38u);
  std::vector<uint8_t> withId = BuildDNSQuery("1.2.3.4", 0xBEEF);
  EXPECT_EQ(withId[0], 0xBE);
  EXPECT_EQ(withId[1], 0xEF);
  // Labels are the texts between the dots as they stand; too few dots or an empty or
  // over-long part make no query.
  EXPECT_EQ(BuildDNSQuery("999.01.2.3", 0)[12], 1);
  EXPECT_TRUE(BuildDNSQuery("1.2.3", 0).empty());
  EXPECT_TRUE(BuildDNSQuery("1..2.3", 0).empty());
  EXPECT_TRUE(BuildDNSQuery(("1.2.3." + std::string(64, '4')).c_str(), 0).empty());
}

// Decodes the name at position in the message; nothing when it is refused.
std::optional<std::string> Decode(const std::vector<uint8_t>& message, int64_t position, int64_t* after = nullptr) {
  std::string name;
  int64_t pos = position;
  if (!DecodeDNSName(message.data(), static_cast<int64_t>(message.size()), &pos, &name)) return std::nullopt;
  if (after != nullptr) *after = pos;
  return name;
}

TEST(DNSNames, CompressedNamesDecodeAndMalformedOnesAreRefused) {
  // "www" then a pointer to "example.com" at 3.
  std::vector<uint8_t> m = Bytes(std::string("\xff\xff\xff\x07" "example\x03" "com\x00\x03www\xc0\x03", 22));
  int64_t after = 0;
  EXPECT_EQ(Decode(m, 3, &after), "example.com");
  EXPECT_EQ(after, 16);
  EXPECT_EQ(Decode(m, 16, &after), "www.example.com");
  EXPECT_EQ(after, 22);

  // A pointer to an offset past 255.
  std::vector<uint8_t> far(300, 0xff);
  std::vector<uint8_t> label = Bytes(std::string("\x04" "deep\x00", 6));
  std::copy(label.begin(), label.end(), far.begin() + 260);
  far.push_back(0xC1);
  far.push_back(0x04);  // 0x104 = 260
  EXPECT_EQ(Decode(far, 300), "deep");

  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    int64_t position;
  } refused[] = {
      {"pointer to itself", {0xC0, 0x00}, 0},
      {"pointer forward", {0xC0, 0x02, 0x01, 'a', 0x00}, 0},
      {"pointer cut short", {0x01, 'a', 0xC0}, 0},
      {"label past the end", {0x05, 'a', 'b'}, 0},
      {"no terminator", {0x01, 'a'}, 0},
      {"control character", {0x01, 0x1F, 0x00}, 0},
      {"character above 127", {0x01, 0x80 | 0x00, 0x00}, 0},
      {"root name only", {0x00}, 0},
      {"position past the end", {0x01, 'a', 0x00}, 3},
      {"negative position", {0x01, 'a', 0x00}, -1},
  };
  for (const Case& c : refused) EXPECT_EQ(Decode(c.message, c.position), std::nullopt) << c.what;

  // A chain of backward pointers longer than the hop bound.
  std::vector<uint8_t> chain = {0x01, 'z', 0x00};
  for (int i = 0; i < kMaximumDNSPointerHops + 1; i++) {
    const int target = i == 0 ? 0 : 3 + 2 * (i - 1);
    chain.push_back(static_cast<uint8_t>(0xC0 | (target >> 8)));
    chain.push_back(static_cast<uint8_t>(target & 0xFF));
  }
  EXPECT_EQ(Decode(chain, static_cast<int64_t>(chain.size()) - 4), "z");  // exactly the bound
  EXPECT_EQ(Decode(chain, static_cast<int64_t>(chain.size()) - 2), std::nullopt);

  // 999 characters with the final dot pass; one more does not.
  auto longName = [](int labels, int lastLength) {
    std::vector<uint8_t> m;
    for (int i = 0; i < labels; i++) {
      const int length = i + 1 == labels ? lastLength : 63;
      m.push_back(static_cast<uint8_t>(length));
      m.insert(m.end(), static_cast<size_t>(length), 'q');
    }
    m.push_back(0);
    return m;
  };
  EXPECT_EQ(Decode(longName(16, 38), 0)->size(), 998u);  // 15 * 64 + 39 = 999 with the dot
  EXPECT_EQ(Decode(longName(16, 39), 0), std::nullopt);
}

TEST(DNSAnswers, AreCheckedAgainstTheQuery) {
  std::vector<uint8_t> query = BuildDNSQuery("1.2.3.4", 0x1234);
  std::vector<uint8_t> question(query.begin() + 12, query.end());
  auto answer = [&](uint16_t id, uint8_t flags2, uint8_t flags3, uint16_t count) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), flags2, flags3, 0, 1, 0,
                              static_cast<uint8_t>(count), 0, 0, 0, 0};
    m.insert(m.end(), question.begin(), question.end());
    std::vector<uint8_t> rr = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0, 60, 0, 6, 4, 'h', 'o', 's', 't', 0};
    m.insert(m.end(), rr.begin(), rr.end());
    return m;
  };
  auto decode = [&](const std::vector<uint8_t>& m) {
    std::string name;
    return DecodeDNSAnswer(nullptr, m.data(), static_cast<int64_t>(m.size()), 0x1234, question.data(),
                           static_cast<int64_t>(question.size()), &name)
               ? std::optional<std::string>(name)
               : std::nullopt;
  };
  EXPECT_EQ(decode(answer(0x1234, 0x81, 0x80, 1)), "host");
  EXPECT_EQ(decode(answer(0x1235, 0x81, 0x80, 1)), std::nullopt);  // another ID
  EXPECT_EQ(decode(answer(0x1234, 0x01, 0x00, 1)), std::nullopt);  // a query
  EXPECT_EQ(decode(answer(0x1234, 0x81, 0x82, 1)), std::nullopt);  // SERVFAIL
  EXPECT_EQ(decode(answer(0x1234, 0x81, 0x80, 0)), std::nullopt);  // no answers
  std::vector<uint8_t> m = answer(0x1234, 0x81, 0x80, 1);
  for (size_t cut = 0; cut < m.size(); cut++) {
    EXPECT_EQ(decode(std::vector<uint8_t>(m.begin(), m.begin() + static_cast<long>(cut))), std::nullopt) << cut;
  }
  m[13] = '5';  // the question of 1.2.3.5... as the answer's echo
  EXPECT_EQ(decode(m), std::nullopt);
}

struct DNSLookupTest : ::testing::Test {
  DNSTestServer server{{{"1.2.3.4", "host-one.example.com"}, {"192.168.7.9", "Mixed-Case.Example.ORG"}}};
  DNSContext context;
};

TEST_F(DNSLookupTest, AnswersOverUDPAndTCPGiveNamesOrNothing) {
  struct Case {
    const char* address;
    std::optional<std::string> name;
  } cases[] = {
      {"1.2.3.4", "host-one.example.com"},
      {"192.168.7.9", "Mixed-Case.Example.ORG"},
      {"10.0.0.5", "aliased.example.net"},  // CNAME, then the PTR
      {"10.0.0.6", std::nullopt},           // a pointer to itself
      {"10.0.0.7", std::nullopt},           // another query ID
      {"10.0.0.9", std::nullopt},           // NXDOMAIN
      {"10.0.0.10", std::nullopt},          // no answers
      {"10.0.0.11", std::nullopt},          // nine bytes
      {"10.0.0.12", std::nullopt},          // a control character in the name
      {"10.0.0.13", std::nullopt},          // another question echoed
      {"10.0.0.14", "www.example.com"},     // a label and a pointer to two earlier labels
      {"10.0.0.15", std::nullopt},          // no response bit
      {"4.4.4.4", std::nullopt},            // unknown
  };
  for (const char* transport : {"false", "true"}) {
    context.Set("use_tcp_for_dns", transport);
    for (const Case& c : cases) EXPECT_EQ(context.LookUp(c.address), c.name) << c.address << " tcp=" << transport;
  }
  std::vector<std::string> queries = server.Queries();
  ASSERT_EQ(queries.size(), 2 * std::size(cases));
  EXPECT_EQ(queries.front(), "udp 1.2.3.4");
  EXPECT_EQ(queries.back(), "tcp 4.4.4.4");
}

TEST_F(DNSLookupTest, AddressesThatAreNeverAskedOpenNoSocket) {
  for (const char* address : {"0.0.0.0", "1.2.3", "nodots"}) EXPECT_EQ(StartDNSLookup(context.ts, address), nullptr);
  EXPECT_TRUE(server.Queries().empty());
}

TEST_F(DNSLookupTest, ASilentServerEndsTheReadAtTheTimeout) {
  context.Set("dns_timeout", "1");
  std::unique_ptr<PISocket> socket(StartDNSLookup(context.ts, "10.0.0.8"));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->timeout, 1);
  EXPECT_FALSE(socket->DataAvailableForReading());
  EXPECT_EQ(ReadDNSResponse(context.ts, socket.get()), nullptr);
  EXPECT_FALSE(socket->open);
}

TEST_F(DNSLookupTest, AnUnreachablePrimaryFallsBackToTheSecondaryForTheThread) {
  context.Set("dns_server", "999.1.1.1");  // cannot be addressed
  context.Set("secondary_dns_server", "127.0.0.1");
  EXPECT_EQ(context.LookUp("1.2.3.4"), "host-one.example.com");
  EXPECT_TRUE(context.ts->dnsPrimaryFailed);
  // Later lookups go straight to the secondary, whatever the primary is now.
  context.Set("dns_server", "127.0.0.9");
  EXPECT_EQ(context.LookUp("1.2.3.4"), "host-one.example.com");
  EXPECT_EQ(server.Queries().size(), 2u);

  // Both unreachable: no socket, and the next lookup tries the primary again.
  context.Set("secondary_dns_server", "999.2.2.2");
  EXPECT_EQ(StartDNSLookup(context.ts, "1.2.3.4"), nullptr);
  EXPECT_FALSE(context.ts->dnsPrimaryFailed);
  context.Set("dns_server", "127.0.0.1");
  EXPECT_EQ(context.LookUp("1.2.3.4"), "host-one.example.com");

  // No secondary: no socket.
  context.Set("dns_server", "999.1.1.1");
  context.Set("secondary_dns_server", "");
  EXPECT_EQ(StartDNSLookup(context.ts, "1.2.3.4"), nullptr);
  EXPECT_FALSE(context.ts->dnsPrimaryFailed);
}

TEST_F(DNSLookupTest, ARefusedTCPConnectionFallsBack) {
  context.Set("use_tcp_for_dns", "true");
  context.Set("dns_server", "127.0.0.2");  // nothing listens there
  context.Set("secondary_dns_server", "127.0.0.1");
  EXPECT_EQ(context.LookUp("10.0.0.5"), "aliased.example.net");
  EXPECT_TRUE(context.ts->dnsPrimaryFailed);
}

TEST_F(DNSLookupTest, ManyLookupsInFlightAreEachAnsweredOnTheirOwnSocket) {
  std::vector<std::unique_ptr<PISocket>> sockets;
  for (int i = 0; i < 20; i++) sockets.emplace_back(StartDNSLookup(context.ts, i % 2 == 0 ? "1.2.3.4" : "10.0.0.14"));
  for (int i = 19; i >= 0; i--) {
    const char* name = ReadDNSResponse(context.ts, sockets[static_cast<size_t>(i)].get());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, i % 2 == 0 ? "host-one.example.com" : "www.example.com");
  }
}

}  // namespace
