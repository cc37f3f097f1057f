// The usage report against a real HTTP server on loopback: the request it sends, once
// per profile, and that nothing is sent unless it is turned on and given an address.

#include "program/talkback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "control/file_server.h"
#include "core/errors.h"
#include "data_directory_support.h"
#include "log/http_session.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class TalkbackTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path data = CopyShippedDataDirectory(scratch.path);
  fs::path site = scratch.path / "site";
  std::unique_ptr<TestFileServer> server;

  void SetUp() override {
    WriteFileText(site / "cgi-bin" / "talkback.pl", "ok\n");
    WriteFileText(site / "after", "ok\n");
    server = std::make_unique<TestFileServer>(site.string());
    WriteProfile("p1", "      s1 = {\n        type = \"local\"\n      }\n      s2 = {\n        type = \"ftp\"\n      }\n");
    WriteRecord("p1", "apache_combined", "", {});
    WriteProfile("p2", "      s1 = {\n        type = \"sftp\"\n      }\n");
    WriteRecord("p2", "a&b=c d", "syslog", {"fmt1", "fmt2"});
  }

  void WriteProfile(const std::string& name, const std::string& sources) {
    WriteFileText(data / "profiles" / (name + ".cfg"),
                  name + " = {\n  label = \"" + name + "\"\n  log = {\n    source = {\n" + sources +
                      "    }\n  }\n  database = {\n    options = {\n      server = {\n        type = \"internal_sql\"\n"
                      "      }\n    }\n  }\n}\n");
  }

  void WriteRecord(const std::string& profile, const std::string& format, const std::string& syslog,
                   const std::vector<std::string>& detected) {
    fs::path record = data / "talkback" / "profiles" / profile;
    WriteFileText(record / "log_format.cfv", format);
    WriteFileText(record / "syslog_format.cfv", syslog);
    if (detected.empty()) return;
    std::string text = "autodetected_formats = {\n";
    for (size_t i = 0; i < detected.size(); i++) text += "  f" + std::to_string(i) + " = \"" + detected[i] + "\"\n";
    WriteFileText(record / "autodetected_formats.cfg", text + "}\n");
  }

  // Sets a preference of the miscellaneous group in both preference files.
  void SetPreference(const std::string& key, const std::string& value) {
    for (fs::path file : {data / "preferences.cfg", data / "default" / "preferences.cfg"}) {
      std::string text = ReadFileText(file);
      std::string prefix = "    " + key + " = \"";
      size_t at = text.find(prefix);
      ASSERT_NE(at, std::string::npos) << key;
      size_t start = at + prefix.size();
      text.replace(start, text.find('"', start) - start, value);
      WriteFileText(file, text);
    }
  }

  std::string Address() { return "http://127.0.0.1:" + std::to_string(server->Port()); }

  // Runs the action for the profile in a context of its own.
  void Report(const std::string& profile, const std::string& buildError) {
    DataDirectoryContext context(data.string());
    ThreadStruct* ts = context.ts;
    config_set_string(ts, ts->gs->volatileRoot, "talkback_profile", profile.c_str());
    config_set_string(ts, ts->gs->volatileRoot, "talkback_log_entries_accepted", "1234");
    config_set_string(ts, ts->gs->volatileRoot, "talkback_build_duration", "56");
    config_set_string(ts, ts->gs->volatileRoot, "talkback_build_error", buildError.c_str());
    talkback(ts);
    // Whatever the report did, a request of the test's own follows it: the requests the
    // report made are logged before this one.
    HTTPSession session(ts, sstring(("127.0.0.1:" + std::to_string(server->Port())).c_str()), nullptr);
    session.Get("/after");
    session.Close();
  }

  // The requests since the last call, before the test's own one (which the report's,
  // if any, came before, and which has been answered by now).
  std::vector<std::string> NewRequests() {
    std::vector<std::string> all = server->Requests(seen + 1);
    if (all.size() <= seen || all.back() != "200 /after") return {"<unexpected request log>"};
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end() - 1);
    seen = all.size();
    return fresh;
  }
  size_t seen = 0;

  bool Marked(const std::string& profile) {
    return ReadFileText(data / "talkback" / "profiles" / profile / "talkback_sent.cfv") == "true";
  }
};

TEST_F(TalkbackTest, ReportsTheBuildOncePerProfileWhenTurnedOn) {
  SetPreference("talkback", "true");
  SetPreference("talkback_server", Address());
  std::string version = std::string("Quorlin%20") + get_version_string().text;

  Report("p1", "true");
  EXPECT_EQ(NewRequests(), std::vector<std::string>{"200 /cgi-bin/talkback.pl?log_entries_accepted=1234&build_duration=56"
                                                    "&build_error=true&log_format=apache_combined&syslog_format=&version=" +
                                                    version +
                                                    "&autodetect_formats=&log_source_types=local,ftp"
                                                    "&database_type=internal_sql&arch=x64_linux"});
  EXPECT_TRUE(Marked("p1"));
  // Every value is encoded, so none can add parameters of its own.
  Report("p2", "false");
  EXPECT_EQ(NewRequests(), std::vector<std::string>{"200 /cgi-bin/talkback.pl?log_entries_accepted=1234&build_duration=56"
                                                    "&build_error=false&log_format=a%26b%3Dc%20d&syslog_format=syslog"
                                                    "&version=" +
                                                    version +
                                                    "&autodetect_formats=fmt1,fmt2&log_source_types=sftp"
                                                    "&database_type=internal_sql&arch=x64_linux"});

  // Reported once.
  Report("p1", "false");
  EXPECT_EQ(NewRequests(), std::vector<std::string>{});
  // A profile without a record, or a name that is no plain name, sends nothing.
  for (const char* profile : {"default_profile", "../p1"}) {
    Report(profile, "false");
    EXPECT_EQ(NewRequests(), std::vector<std::string>{}) << profile;
  }
}

TEST_F(TalkbackTest, NothingIsSentUnlessTurnedOnAndGivenAnAddress) {
  // Shipped: off, no address.
  Report("p1", "false");
  EXPECT_EQ(NewRequests(), std::vector<std::string>{});
  SetPreference("talkback_server", Address());
  Report("p1", "false");
  EXPECT_EQ(NewRequests(), std::vector<std::string>{});
  SetPreference("talkback", "true");
  SetPreference("talkback_server", "");
  Report("p1", "false");
  EXPECT_EQ(NewRequests(), std::vector<std::string>{});
  EXPECT_FALSE(Marked("p1"));

  // A server that does not take the report: no marker, so a later build tries again.
  SetPreference("talkback_server", Address());
  fs::remove(site / "cgi-bin" / "talkback.pl");
  Report("p1", "false");
  std::vector<std::string> refused = NewRequests();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].substr(0, 27), "404 /cgi-bin/talkback.pl?lo");
  EXPECT_FALSE(Marked("p1"));
  WriteFileText(site / "cgi-bin" / "talkback.pl", "ok\n");
  Report("p1", "false");
  EXPECT_EQ(NewRequests().size(), 1u);
  EXPECT_TRUE(Marked("p1"));
}

}  // namespace
