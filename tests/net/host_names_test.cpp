// Host names and local addresses, against the machine's own resolver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/config_access.h"
#include "core/errors.h"
#include "net/get_hostname.h"
#include "net/local_ip_address.h"
#include "net_test_support.h"

namespace {

// Only an address in its plain form: a looser text reads as the number of another
// address (10.9.8.257 and 0.0.0.168364289 are both 10.9.9.1 as a number).
TEST(HostNamesTest, DottedQuadAcceptsOnlyPlainIPv4Addresses) {
  struct Case {
    const char* text;
    bool dotted;
  };
  const Case cases[] = {
      {"1.2.3.4", true},          {"0.0.0.0", true},          {"255.255.255.255", true}, {"10.9.9.1", true},
      {"999.1.2.3", false},       {"10.9.8.257", false},      {"0.0.0.168364289", false}, {"256.1.1.1", false},
      {"010.1.1.1", false},       {"1.2.3.04", false},        {"1.2.3.", false},         {".1.2.3", false},
      {"1.2.3", false},           {"1..2.3", false},          {"1.2.3.4.5", false},      {"1.2.3.a", false},
      {"", false},                {"1.2.3.4 ", false},        {" 1.2.3.4", false},       {"localhost", false},
      {"...", false},             {"+1.2.3.4", false},        {"1.2.3.0004", false},
  };
  // The quotes in the failure message make a leading or trailing space visible.
  for (const Case& c : cases) EXPECT_EQ(IsDottedQuad(c.text), c.dotted) << "'" << c.text << "'";
}

TEST(HostNamesTest, ResolvingUsesTheResolverOnlyForNames) {
  NetContext net;
  EXPECT_STREQ(ResolveHostnameToIP(net.ts, "localhost").text, "127.0.0.1");
  // An address is taken as it is, without the resolver.
  EXPECT_STREQ(ResolveHostnameToIP(net.ts, "192.0.2.1").text, "192.0.2.1");
  // The top-level domain invalid is reserved and never resolves, so the failure does not depend on
  // the network.
  EXPECT_EQ(RaisedText(net.ts, [&] { ResolveHostnameToIP(net.ts, "no-such-host.invalid"); }),
            "$lang_messages.ERROR_INVALID_HOSTNAME");
  EXPECT_STREQ(GetErrorParameter(net.ts, 1).text, "no-such-host.invalid");
  // Outside text in the parameter is shown, never expanded.
  EXPECT_EQ(RaisedText(net.ts, [&] { LookUpHostAddress(net.ts, "$x{=y=}.invalid"); }),
            "$lang_messages.ERROR_INVALID_HOSTNAME");
  // The dollar sign and both braces each get a backslash, while the equals signs stay as they are.
  EXPECT_STREQ(GetErrorParameter(net.ts, 1).text, "\\$x\\{=y=\\}.invalid");
}

TEST(HostNamesTest, ReverseLookupNamesTheAddressUnlessTheProfileForbidsIt) {
  NetContext net;
  EXPECT_STREQ(LookUpHostnameOfIPNumber(net.ts, "127.0.0.1").text, "localhost");
  EXPECT_STREQ(LookUpHostnameOfIPNumber(net.ts, "not an address").text, "not an address");

  net.gs->currentProfile = net.Add(net.root, "profile");
  config_set_string(net.ts, net.gs->currentProfile, "network.never_look_up_ip_numbers", "true");
  EXPECT_STREQ(LookUpHostnameOfIPNumber(net.ts, "127.0.0.1").text, "127.0.0.1");
}

TEST(HostNamesTest, LocalHostNameAndAddressComeFromTheSystem) {
  NetContext net;
  // The buffer starts as zeros and gethostname gets one byte less than its size, so the name stays
  // terminated even if it is cut.
  char name[256] = {0};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_STREQ(GetLocalHostname(net.ts).text, name);
  // The address differs from machine to machine, so only its form is checked.
  sstring address = GetLocalIPAddress(net.ts);
  EXPECT_TRUE(IsDottedQuad(address.text)) << address.text;
}

TEST(HostNamesTest, CanonicalHostNameKeepsAddressesAndDropsTheDotOfWellKnownDomains) {
  NetContext net;
  struct Case {
    const char* host;
    const char* canonical;
  };
  // The trailing dot goes for .com and .gov but stays for .de, and a name without one is
  // unchanged.
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"www.example.com.", "www.example.com"},
      {"agency.example.gov.", "agency.example.gov"},
      {"host.example.de.", "host.example.de."},
      {"www.example.com", "www.example.com"},
  };
  for (const Case& c : cases) EXPECT_STREQ(GetCanonicalHostname(net.ts, c.host).text, c.canonical) << c.host;
}

TEST(HostNamesTest, CanonicalNameOfAShortNameUsesTheLocalDomain) {
  NetContext net;
  // Whether the machine has a domain is not known beforehand, so each outcome has its own
  // expectation.
  sstring suffix = GetLocalDomainSuffix(net.ts);
  if (suffix.IsEmpty()) {
    // Without a domain the name becomes its address.
    EXPECT_STREQ(GetCanonicalHostname(net.ts, "localhost").text, "127.0.0.1");
  } else {
    // The suffix brings its own dot, so host and suffix are joined without a separator: localhost
    // and .example.org would give localhost.example.org.
    EXPECT_EQ(suffix.CharAt(0), '.');
    EXPECT_EQ(std::string(GetCanonicalHostname(net.ts, "localhost").text), std::string("localhost") + suffix.text);
  }
}

}  // namespace
