// The address built-ins: IP numbers as integers, host names resolved on this machine
// only, and GeoIP queries against Debian's country database in a scratch data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tarvic/builtins_text_fixture.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "tarvic/config_node_evaluate.h"
#include "test_support.h"

namespace {

using AddressBuiltinsTest = BuiltinTextFixture;

TEST_F(AddressBuiltinsTest, IPNumbersBecomeIntegersWithoutRangeChecks) {
  // Parts fill the number from its top byte and missing ones count as 0: '1.2' is 1 * 16777216 + 2
  // * 65536 = 16908288. A part over 255 is not refused but carries past 32 bits: 300 * 16777216 =
  // 5033164800, which still fits the unsigned 64-bit result.
  const CodeCase cases[] = {
      {"ip_address_to_int('10.0.0.1')", "uint64:167772161"},
      {"ip_address_to_int('1.2')", "uint64:16908288"},
      {"ip_address_to_int('300.0.0.0')", "uint64:5033164800"},
      {"ip_address_to_int('255.255.255.255')", "uint64:4294967295"},
      {"ip_address_to_int('')", "uint64:0"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(AddressBuiltinsTest, HostNamesResolveToTheirIPv4Address) {
  // The first case needs a machine whose localhost maps to the IPv4 loopback address. A lookup
  // without a result gives the ordinary string "unknown", not a raised error.
  const CodeCase cases[] = {
      {"dns_resolve_hostname_to_ip_address('localhost')", "string:127.0.0.1"},
      {"dns_resolve_hostname_to_ip_address('127.0.0.1')", "string:127.0.0.1"},
      // An IPv6-only answer, or no name, gives no IPv4 address.
      {"dns_resolve_hostname_to_ip_address('::1')", "string:unknown"},
      {"dns_resolve_hostname_to_ip_address('')", "string:unknown"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

// A context bound to a scratch copy of the shipped data directory (English texts).
class GeoIPQueryTest : public ::testing::Test {
 protected:
  // These members are initialised in the order they stand: the scratch directory, the copy inside
  // it, then the context bound to the copy. Destruction runs in reverse, so the context goes
  // before its directory.
  ScratchDir scratch;
  std::string dataDirectory = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext context{dataDirectory};
  ThreadStruct* ts = context.ts;

  std::string Query(const std::string& ip, const std::string& parameter) {
    // Both arguments are pasted between single quotes unescaped, so neither may contain a quote.
    std::string code = "query_geoip('" + ip + "', '" + parameter + "')";
    ConfigNode* result = ts->EvaluateCodeText(code.c_str());
    // The text is copied out first because the result node is this caller's to delete.
    std::string text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
    return text;
  }
  void InstallCountryDatabase() {
    // A failed ASSERT leaves this helper only; the test that called it goes on. copy_file refuses
    // an existing target, so a test can install the database once.
    ASSERT_TRUE(std::filesystem::exists("/usr/share/GeoIP/GeoIP.dat")) << "install geoip-database";
    std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", std::filesystem::path(dataDirectory) / "GeoIP.dat");
  }
};

TEST_F(GeoIPQueryTest, WithoutDatabasesTheAnswersSaySoAndTheFilesAreNotSoughtAgain) {
  const std::string none = "(no geo database)/(no geo database)/(no geo database)";
  // This query has to come before the install, since it makes the thread record the database as
  // missing.
  EXPECT_EQ(Query("83.149.9.216", "country/region/city"), none);
  InstallCountryDatabase();
  // The thread marked the database missing and does not look again.
  EXPECT_EQ(Query("83.149.9.216", "country/region/city"), none);
  EXPECT_EQ(Query("83.149.9.216", "range"), "unknown-unknown");
  EXPECT_EQ(Query("83.149.9.216", "ISP"), "(unknown ISP)");
  EXPECT_EQ(Query("83.149.9.216", "organization"), "(unknown organization)");
  EXPECT_EQ(Query("83.149.9.216", "domain"), "(unknown domain)");
}

TEST_F(GeoIPQueryTest, TheCountryDatabaseGivesTheCountryOfAPublicAddress) {
  InstallCountryDatabase();
  // An address of the shared sample logs, with and without its "ip:" prefix.
  EXPECT_EQ(Query("ip:83.149.9.216", "country/region/city"), "Russian Federation/(unknown region)/(unknown city)");
  // Compares the 14 characters of "United States/" and leaves region and city open.
  EXPECT_EQ(Query("8.8.8.8", "country/region/city").substr(0, 14), "United States/");
  EXPECT_EQ(Query("192.168.0.7", "country/region/city"), "(unknown country)/(unknown region)/(unknown city)");
  EXPECT_EQ(Query("www.example.com", "country/region/city"),
            "(not an IP address)/(not an IP address)/(not an IP address)");
  EXPECT_EQ(RaisedText(ts, [&] { Query("8.8.8.8", "Country"); }), "Unknown parameter to query_geoip: 'Country'");
}

TEST_F(GeoIPQueryTest, ADatabaseFileThatDoesNotOpenIsAnErrorEachTime) {
  { std::ofstream(std::filesystem::path(dataDirectory) / "GeoIPOrg.dat") << "not a database"; }
  // The second round shows that a failed open, unlike a missing file, is not remembered: the query
  // tries again and raises again.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(RaisedMessage(ts, [&] { Query("8.8.8.8", "organization"); }), "$lang_messages.ERROR_OPEN_GEOIP");
  }
  EXPECT_EQ(RaisedText(ts, [&] { Query("8.8.8.8", "range"); }).find("GeoIPOrg.dat") != std::string::npos, true);
}

}  // namespace
