#include "core/shared_library.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/md5.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace {

TEST(SharedLibrary, AMissingLibraryIsAClearErrorAtEveryUse) {
  TestContext c;
  LazySharedLibrary missing{"libquorlin-no-such-library.so.1", "test library"};
  for (int attempt = 0; attempt < 2; attempt++) {
    std::string raised = RaisedText(c.ts, [&] { LazySharedLibrarySymbol(missing, "anything"); });
    EXPECT_NE(raised.find("Internal: the test library libquorlin-no-such-library.so.1 could not be used: "),
              std::string::npos)
        << raised;
    EXPECT_NE(raised.find("libquorlin-no-such-library.so.1: cannot open shared object file"), std::string::npos)
        << raised;
  }
}

// The reason is kept for every later use, and nothing of it outlives the library's
// object: checked in a new run of this test program with leak detection on (the suite
// runs with it off), which fails at its exit if anything it allocated is left unfreed.
TEST(SharedLibrary, AMissingLibrarysObjectLeavesNothingAllocatedBehind) {
  std::vector<std::string> rest;
  if (ChildHelperMode(rest) != "leaks") {
    const char* inherited = getenv("ASAN_OPTIONS");
    const std::string saved = inherited != nullptr ? inherited : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=1").c_str(), 1);
    const bool passed = PassesInNewProcess("SharedLibrary.AMissingLibrarysObjectLeavesNothingAllocatedBehind", "leaks");
    if (inherited != nullptr)
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
    EXPECT_TRUE(passed) << "the run with leak detection failed (see above)";
    return;
  }
  TestContext c;
  {
    LazySharedLibrary missing{"libquorlin-no-such-library.so.1", "test library"};
    for (int attempt = 0; attempt < 2; attempt++) {
      std::string raised = RaisedText(c.ts, [&] { LazySharedLibrarySymbol(missing, "anything"); });
      EXPECT_NE(raised.find("libquorlin-no-such-library.so.1: cannot open shared object file"), std::string::npos)
          << raised;
    }
  }
}

TEST(SharedLibrary, FindsTheLibrarysFunctionsAndNamesAMissingOne) {
  TestContext c;
  LazySharedLibrary zlib{"libz.so.1", "compression library"};
  auto version = reinterpret_cast<const char* (*)()>(LazySharedLibrarySymbol(zlib, "zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), zlibVersion());
  EXPECT_EQ(RaisedText(c.ts, [&] { LazySharedLibrarySymbol(zlib, "quorlin_no_such_function"); }),
            "Internal: the compression library libz.so.1 could not be used: no function quorlin_no_such_function");
}

// The program (and this test program, linked the same way) maps the client libraries of
// the SQL servers, SSH, LDAP, GeoIP and OpenSSL only once it calls them; the first call
// through a forwarder loads the library and reaches its function. Only a process that
// has called none of them shows it: the check runs in a new run of this test program,
// whatever the tests before it here have loaded.
TEST(SharedLibrary, ClientLibrariesLoadOnFirstCall) {
  std::vector<std::string> rest;
  if (ChildHelperMode(rest) != "fresh") {
    EXPECT_TRUE(PassesInNewProcess("SharedLibrary.ClientLibrariesLoadOnFirstCall", "fresh"))
        << "the check failed in a new process (see above)";
    return;
  }
  TestContext c;
  for (const char* name :
       {"libmariadb.so", "libssh.so", "libldap", "libodbc.so", "libGeoIP.so", "libcrypto.so", "libssl.so"})
    EXPECT_FALSE(SharedLibraryMapped(name)) << name << " is mapped before any call";
  // The MD5 of skip checksums and identifiers needs no OpenSSL (an update of a local log
  // hashes, and nothing else of it does); a digest object loads libcrypto alone, and
  // gives the library's answer; TLS then loads libssl (before the MariaDB client, which
  // links both).
  EXPECT_EQ(std::string(MD5Hex(sstring("abc")).text), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(SharedLibraryMapped("libcrypto.so"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_md5(), nullptr), 1);
  ASSERT_EQ(length, 16u);
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
  EXPECT_TRUE(SharedLibraryMapped("libcrypto.so"));
  EXPECT_FALSE(SharedLibraryMapped("libssl.so"));
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(tls, nullptr);
  SSL_CTX_free(tls);
  EXPECT_TRUE(SharedLibraryMapped("libssl.so"));
  MYSQL* mysql = mysql_init(nullptr);
  ASSERT_NE(mysql, nullptr);
  EXPECT_EQ(mysql_errno(mysql), 0u);
  mysql_close(mysql);
  EXPECT_TRUE(SharedLibraryMapped("libmariadb.so"));
}

}  // namespace
