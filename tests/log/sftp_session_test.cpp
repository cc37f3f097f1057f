// The SFTP client against the OpenSSH server: host keys checked against the known-hosts
// file (unknown keys refused unless the profile accepts new ones, changed keys always
// refused), password and keyboard-interactive logins, listings and file reads.

#include "log/sftp_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "log/remote_test_support.h"

namespace fs = std::filesystem;

namespace {

const char kPasswordSftpSessionTest[] = "S3cret $ssh {=pw=}";

}  // namespace

class SFTPSessionTest : public LocalSourceTest {
 protected:
  // The profile's consent to recording new host keys.
  void AcceptNewHostKeys(bool accept) {
    MakeProfile({});
    config_set_string(c.ts, c.gs->currentProfile, "network.accept_new_ssh_host_keys", accept ? "true" : "false");
  }
  std::string KnownHosts() { return ReadFileText(SSHKnownHostsPath(c.ts).text); }
  std::unique_ptr<SFTPSession> Connect(const SSHTestServer& server, const char* password = kPasswordSftpSessionTest) {
    return std::make_unique<SFTPSession>(c.ts, sstring(server.Address().c_str()), sstring(CurrentUserName().c_str()),
                                         password);
  }
};

#define REQUIRE_SSH_SERVER(server) \
  if (!(server).Usable()) GTEST_SKIP() << "no private SSH server: " << (server).SkipReason()

// A server met for the first time is refused unless the profile accepts new keys; its
// key is then recorded (owner-only file) and must stay the same: a changed key is refused.
TEST_F(SFTPSessionTest, HostKeysAreChecked) {
  SSHTestServer server(kPasswordSftpSessionTest, "password");
  REQUIRE_SSH_SERVER(server);
  std::string knownHosts = SSHKnownHostsPath(c.ts).text;
  EXPECT_EQ(knownHosts, (scratch.path / "VedIvuzidarInfo" / "ssh_known_hosts").string());

  std::string refused = RaisedText(c.ts, [&] { Connect(server); });
  EXPECT_EQ(refused.rfind("The SSH server 127.0.0.1:" + std::to_string(server.Port()) + " is not known (host key SHA256:", 0),
            0u)
      << refused;
  EXPECT_FALSE(fs::exists(knownHosts));

  AcceptNewHostKeys(true);
  Connect(server)->Close();
  std::vector<std::string> lines = Lines(KnownHosts());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[127.0.0.1]:" + std::to_string(server.Port()) + " ssh-ed25519 ", 0), 0u) << lines[0];
  EXPECT_EQ(ModeOf(knownHosts), 0600);

  // Known now: accepted without the consent, and nothing more is written.
  AcceptNewHostKeys(false);
  Connect(server)->Close();
  EXPECT_EQ(Lines(KnownHosts()).size(), 1u);

  server.ChangeHostKey();
  for (bool accept : {false, true}) {
    AcceptNewHostKeys(accept);
    EXPECT_EQ(RaisedMessage(c.ts, [&] { Connect(server); }), "$lang_messages.ERROR_SSH_HOST_KEY_CHANGED");
  }
  EXPECT_EQ(Lines(KnownHosts()).size(), 1u);
}

// Password login; folders listed with sizes beyond 32 bits; files read to their end; a
// missing file is refused without an error; a missing folder fails when it is listed.
TEST_F(SFTPSessionTest, ListsAndReadsFiles) {
  SSHTestServer server(kPasswordSftpSessionTest, "password");
  REQUIRE_SSH_SERVER(server);
  AcceptNewHostKeys(true);
  ScratchDir remote;
  WritePlain(remote.path / "logs" / "a.log", "sftp line 1\nsftp line 2\n");
  fs::create_directories(remote.path / "logs" / "old");
  {
    std::ofstream big(remote.path / "logs" / "big.log");
  }
  fs::resize_file(remote.path / "logs" / "big.log", 5000000000ULL);

  std::unique_ptr<SFTPSession> session = Connect(server);
  EXPECT_STREQ(session->host.text, "127.0.0.1");
  EXPECT_EQ(session->port, server.Port());
  std::string folder = (remote.path / "logs").string();
  session->ChangeDirectory(sstring(folder.c_str()));
  ConfigNode* listing = new_ConfigNode_named(c.ts, nullptr, "listing");
  session->ListDirectory(listing);
  std::map<std::string, ConfigNode*> byLabel;
  for (int64_t i = 0; i < listing->NumNodes(c.ts); i++) {
    ConfigNode* entry = listing->GetSubnodeByNumber(c.ts, i);
    byLabel[config_get_string(c.ts, entry, "label")] = entry;
  }
  ASSERT_EQ(byLabel.size(), 5u);  // ".", "..", a.log, old, big.log
  EXPECT_TRUE(config_get_bool(c.ts, byLabel["old"], "is_directory"));
  EXPECT_STREQ(config_get_string(c.ts, byLabel["old"], "type"), "directory");
  EXPECT_FALSE(config_get_bool(c.ts, byLabel["a.log"], "is_directory"));
  EXPECT_EQ(config_get_int(c.ts, byLabel["big.log"], "file_size"), 5000000000LL);
  EXPECT_EQ(std::string(config_get_string(c.ts, byLabel["a.log"], "pathname")), folder + "/a.log");
  delete_ConfigNode(c.ts, listing);

  // Going up is taken from the current folder.
  session->ChangeDirectory(sstring((folder + "/old").c_str()));
  session->ChangeDirectory("..");
  EXPECT_EQ(std::string(session->currentDirectory.text), folder);

  EXPECT_FALSE(session->OpenFile(sstring((folder + "/a.log").c_str())));
  std::string data;
  char buffer[5];
  for (int64_t n; (n = session->Read(buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(data, "sftp line 1\nsftp line 2\n");
  session->CloseFile();
  EXPECT_TRUE(session->OpenFile(sstring((folder + "/missing.log").c_str())));

  session->ChangeDirectory(sstring((folder + "/nowhere").c_str()));
  ConfigNode* nothing = new_ConfigNode_named(c.ts, nullptr, "listing");
  EXPECT_EQ(RaisedText(c.ts, [&] { session->ListDirectory(nothing); }).rfind("Error opening SFTP directory: ", 0), 0u);
  delete_ConfigNode(c.ts, nothing);
  session->Close();
  EXPECT_EQ(session->sshSession, nullptr);
}

// A server that takes passwords only through keyboard-interactive prompts is answered
// with the password; a wrong password is refused with the login error, in both modes.
TEST_F(SFTPSessionTest, KeyboardInteractiveAndRefusedLogins) {
  for (const char* mode : {"kbdint", "password"}) {
    SCOPED_TRACE(mode);
    SSHTestServer server(kPasswordSftpSessionTest, mode);
    REQUIRE_SSH_SERVER(server);
    AcceptNewHostKeys(true);
    {
      DebugCapture capture(c.ts, "t");
      Connect(server)->Close();
      if (std::string(mode) == "kbdint") {
        EXPECT_NE(capture.Text().find("prompt=Password: "), std::string::npos) << capture.Text();
        EXPECT_NE(capture.Text().find("keyboard-interactive authentication now succeeds"), std::string::npos);
      }
      EXPECT_EQ(capture.Text().find("S3cret"), std::string::npos);
    }
    EXPECT_EQ(RaisedText(c.ts, [&] { Connect(server, "wrong"); }),
              "The SFTP server 127.0.0.1 refused the login of user '" + CurrentUserName() + "'");
  }
}
