// The listening socket: which port, which address, what is published, and the errors of
// a host without an address and of a port that is taken.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "data_directory_support.h"
#include "http_client.h"
#include "net/net_test_support.h"
#include "web/http_server.h"

namespace {

// Sets (or, with null, removes) an environment variable for the length of a scope.
struct ScopedEnvironment {
  std::string name;
  // Tells a variable that was unset from one that was set but empty, as both leave `old` empty;
  // the destructor removes the first and restores the second.
  bool had;
  std::string old;
  ScopedEnvironment(const char* name, const char* value) : name(name), had(getenv(name) != nullptr) {
    // The value is copied into a string before the change below, since setenv or unsetenv may
    // invalidate the pointer getenv returned.
    if (had) old = getenv(name);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  // The order of these three members matters: the copy needs the scratch path and the context
  // needs the copy. They are destroyed in reverse, so the context goes first.
  DataDirectoryContext c{data};

  void SetPreference(const char* path, const char* value) { config_set_string(c.ts, c.gs->preferences, path, value); }
  // Gives the file's text with its line end, which is why the expected values below carry a "\n".
  std::string IPCFile(const char* name) { return ReadFileText(std::string(data) + "/IPC/" + name); }
};

TEST_F(ListenerTest, ThePortComesFromThePreferenceOrTheEnvironment) {
  struct Case {
    const char* preference;
    const char* port;
    const char* port8;
    uint16_t expected;
  };
  // WEB_SERVER_PORT8 beats WEB_SERVER_PORT, which beats the preference. Leading digits count, so
  // "12x" gives 12, and "abc" gives 0 instead of falling back to 8988. Larger numbers keep their
  // low 16 bits: 70000 - 65536 = 4464, and 65537 gives 1.
  const Case cases[] = {
      {"8988", nullptr, nullptr, 8988},  {"8988", "9000", nullptr, 9000}, {"8988", "9000", "9008", 9008},
      {"8988", nullptr, "9008", 9008},   {"8988", "12x", nullptr, 12},    {"8988", "abc", nullptr, 0},
      {"70000", nullptr, nullptr, 4464}, {"8988", "65537", nullptr, 1},
  };
  for (const Case& t : cases) {
    SetPreference("server.web_server_port", t.preference);
    // A null port removes the variable, so one set in the tester's own environment cannot decide
    // the case. Both guards end with the iteration.
    ScopedEnvironment port("WEB_SERVER_PORT", t.port);
    ScopedEnvironment port8("WEB_SERVER_PORT8", t.port8);
    EXPECT_EQ(WebServerPortSetting(c.ts), t.expected) << t.preference << " " << (t.port ? t.port : "-") << " "
                                                      << (t.port8 ? t.port8 : "-");
  }
}

TEST_F(ListenerTest, AHostNameIsBoundAndPublishedByItsAddress) {
  SetPreference("server.server_hostname", "localhost");
  // Port 0 lets the system choose a free port, so the number to expect is read back from
  // webServerPort.
  int listener = StartListening(c.ts, 0, false);
  ASSERT_GE(listener, 0);
  uint16_t port = c.gs->webServerPort;
  EXPECT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(IPCFile("URL"), url + "\n");
  EXPECT_EQ(IPCFile("ServerPort"), std::to_string(port) + "\n");
  EXPECT_EQ(IPCFile("ServerHostname"), "127.0.0.1\n");
  EXPECT_EQ(std::string(c.gs->serverHostname.text), "127.0.0.1");
  ConfigNode* serving = c.gs->root->GetSubnode(c.ts, "lang_messages.SERVING_URL", false, false);
  ASSERT_NE(serving, nullptr);
  // Not set up: the shown URL carries the token kept in the IPC folder.
  EXPECT_EQ(std::string(serving->GetStringValue(c.ts)), url + "?setup_token=" + IPCFile("SetupToken"));
  // No accept is called here: the system completes a connection to a listening socket by itself.
  HTTPClient client(port);
  EXPECT_TRUE(client.Connected());
  close(listener);
}

TEST_F(ListenerTest, EveryInterfaceIsPublishedAsTheLoopbackAddress) {
  SetPreference("server.server_hostname", "");
  int listener = StartListening(c.ts, 0, false);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(IPCFile("URL"), "http://127.0.0.1:" + std::to_string(c.gs->webServerPort) + "/\n");
  // The clients' address of the server is the machine's own.
  EXPECT_NE(std::string(c.gs->serverHostname.text), "(uncomputed)");
  EXPECT_NE(std::string(c.gs->serverHostname.text), "0.0.0.0");
  close(listener);
}

TEST_F(ListenerTest, AHostWithoutAnAddressAndATakenPortAreErrors) {
  // The .invalid domain is reserved and never resolves, so this fails on any network.
  SetPreference("server.server_hostname", "no-such-host.invalid");
  // The same failing call is made twice, once for the message key as raised and once for the text
  // it expands to.
  EXPECT_EQ(RaisedMessage(c.ts, [&] { StartListening(c.ts, 0, false); }), "$lang_messages.ERROR_RESOLVING_HOSTNAME2");
  EXPECT_EQ(RaisedText(c.ts, [&] { StartListening(c.ts, 0, false); }),
            "The web server's host name 'no-such-host.invalid' (server.server_hostname in the preferences) has no "
            "IPv4 address");

  SetPreference("server.server_hostname", "127.0.0.1");
  // Holds its port until the test ends, so both calls below find it taken.
  LoopbackListener taken;
  EXPECT_EQ(RaisedMessage(c.ts, [&] { StartListening(c.ts, taken.port, false); }), "$lang_messages.ERROR_STARTING_SERVER");
  EXPECT_EQ(RaisedText(c.ts, [&] { StartListening(c.ts, taken.port, false); }),
            "Could not start the web server on port " + std::to_string(taken.port) +
                " of '127.0.0.1': the port is in use, or not open to this user");
  EXPECT_EQ(IPCFile("BindFailed"), "BindFailed\n");
}

}  // namespace
