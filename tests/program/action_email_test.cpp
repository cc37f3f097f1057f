// The mail that reports a finished database action, sent to a loopback SMTP server: its
// headers and text, the sender chosen from the profile and the preferences, and header
// values that cannot add headers of their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "program/database_actions.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "net/smtp_test_server.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ActionEmailTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path data = Prepare();
  DataDirectoryContext c{data.string()};
  SMTPTestServer smtp{"plain"};

  fs::path Prepare() {
    fs::path d = CopyShippedDataDirectory(scratch.path);
    std::string text = ReadFileText(d / "default_profile.cfg");
    size_t start = text.find("default_profile = {");
    text.replace(start, std::string("default_profile = {").size(), "web = {\n  label = \"web\"");
    WriteFileText(d / "profiles" / "web.cfg", text);
    return d;
  }

  void SetUp() override {
    c.gs->currentProfile = c.gs->profiles->GetSubnode(c.ts, "web");
    config_set_string(c.ts, c.gs->currentProfile, "network.smtp_server_hostname",
                      ("127.0.0.1:" + std::to_string(smtp.Port())).c_str());
    config_set_string(c.ts, c.gs->commandLine, "action", "build_database");
    c.ts->actionResult = "Built the database from /logs/$x{=1=}: 3 log entries accepted";
  }
};

TEST_F(ActionEmailTest, ReportsTheActionAndItsResultFromTheFirstReturnAddressThere) {
  // No address: nothing is sent.
  SendActionEmail(c.ts);
  EXPECT_FALSE(smtp.HasMail(1));

  config_set_string(c.ts, c.gs->currentProfile, "network.actions_email_address", "ops@example.org");
  config_set_string(c.ts, c.gs->currentProfile, "network.return_address", "third@example.org");
  config_set_string(c.ts, c.gs->currentProfile, "network.actions_return_address", "second@example.org");
  SendActionEmail(c.ts);
  ASSERT_TRUE(smtp.HasMail(1)) << smtp.Log();
  std::string mail = smtp.Mail(1);
  EXPECT_TRUE(Contains(mail, "Subject: Quorlin: build_database of profile web finished\r\nFrom: second@example.org\r\n"
                             "To: ops@example.org\r\n"))
      << mail;
  // The result is shown as it is, never expanded.
  EXPECT_TRUE(Contains(mail, "Built the database from /logs/$x{=1=}: 3 log entries accepted")) << mail;
  EXPECT_TRUE(Contains(smtp.Envelope(1), "second@example.org")) << smtp.Envelope(1);
}

TEST_F(ActionEmailTest, LineEndsInAddressesAreDropped) {
  // Kept, each line end would end the headers early or start one of its own.
  config_set_string(c.ts, c.gs->currentProfile, "network.actions_email_address", "ops@example.org\r\n");
  config_set_string(c.ts, c.gs->currentProfile, "network.action_return_address", "me@exa\nmple.org");
  SendActionEmail(c.ts);
  ASSERT_TRUE(smtp.HasMail(1)) << smtp.Log();
  std::string mail = smtp.Mail(1);
  EXPECT_TRUE(Contains(mail, "From: me@example.org\r\nTo: ops@example.org\r\nDate: ")) << mail;
}

}  // namespace
