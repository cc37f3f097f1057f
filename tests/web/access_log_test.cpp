// The web server's access log: the form of a line, what it hides, and many processes
// writing at once.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "web/access_log.h"

// Tests the log in two ways: by the text AccessLogLine returns for a request, and by the file
// write_log_entry_for_page leaves in the data directory. Both take the request from the context's
// globals, which the fixture's Request fills, so it must run before the call it is meant for. The
// many-process test starts this program again with a filter naming AccessLogChild.Run; those
// children share the parent's data directory, and the parent reads the log once they have ended.
// The environ declared here is passed on to them.
extern char** environ;

namespace fs = std::filesystem;

namespace {

class AccessLogTest : public ::testing::Test {
 protected:
  // The order of these members matters: the folder must exist before the data directory is copied
  // into it, and the context is built on that copy. Destruction runs backwards, so the context is
  // gone before the folder is removed.
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  ThreadStruct* ts = c.ts;

  void Request(const char* client, const char* target, const char* referrer, const char* agent) {
    c.gs->clientAddress = client;
    c.gs->requestPath = target;
    c.gs->referrer = referrer;
    c.gs->userAgent = agent;
  }
};

// The local zone's offset now, as the log writes it.
std::string LocalOffset() {
  // The %z conversion gives a sign and four digits, such as +0200, which is the form the pattern's
  // fourth group captures.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof(text), "%z", &local);
  return text;
}

TEST_F(AccessLogTest, ALineHasTheCombinedFormWithTheLocalOffset) {
  Request("10.1.2.3", "/QuorlinCL?dp=index", "", "Mozilla/5.0 (X11)");
  std::string line = AccessLogLine(ts);
  // The raw strings need the delimiter re because the pattern itself holds a parenthesis followed
  // by a quote. As regex_match must cover the whole text, the final line end is checked too, and
  // the lone dash before the agent stands for the empty referrer.
  std::regex form(R"re(10\.1\.2\.3 - - \[(\d\d)/([A-Z][a-z][a-z])/(\d{4}):\d\d:\d\d:\d\d ([+-]\d{4})\] )re"
                  R"re("GET /QuorlinCL\?dp=index HTTP/1\.0" 200 1 - "Mozilla/5\.0 \(X11\)"\n)re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, form)) << line;
  EXPECT_EQ(match[4].str(), LocalOffset());

  // A user name with a space is put in quotes, while a plain one such as ann stands bare.
  ts->authenticatedUsername = "Ann Smith";
  Request("10.1.2.3", "/", "http://stats.example/?dp=x", "agent");
  line = AccessLogLine(ts);
  EXPECT_NE(line.find(" - \"Ann Smith\" ["), std::string::npos) << line;
  EXPECT_NE(line.find("\"GET / HTTP/1.0\" 200 1 http://stats.example/?dp=x \"agent\"\n"), std::string::npos) << line;
  ts->authenticatedUsername = "ann";
  EXPECT_NE(AccessLogLine(ts).find(" - ann ["), std::string::npos);
}

TEST_F(AccessLogTest, SecretsAreOmittedAndEveryFieldStaysOnItsLine) {
  struct Case {
    const char* target;
    const char* logged;
  };
  // Values are hidden by parameter name, and the name is decoded for the comparison only: l%70w
  // reads as lpw yet is logged as it was sent. The path /lpw=x has no query, so it stays whole. In
  // the last case the space, quote and carriage return become %20, %22 and %0D.
  const Case cases[] = {
      {"/?lpw=hunter2&dp=x", "/?lpw=<omitted>&dp=x"},
      {"/?dp=x&lpw=hunter2", "/?dp=x&lpw=<omitted>"},
      {"/?cgionly_authpassword=a&cgionly_authusername=ann&profile=p",
       "/?cgionly_authpassword=<omitted>&cgionly_authusername=<omitted>&profile=p"},
      {"/?password_checksum=abc&api_token=t&client_secret=s&x_pw=1",
       "/?password_checksum=<omitted>&api_token=<omitted>&client_secret=<omitted>&x_pw=<omitted>"},
      {"/?l%70w=x", "/?l%70w=<omitted>"},
      {"/lpw=x", "/lpw=x"},
      {"/?a=b c\"d\re", "/?a=b%20c%22d%0De"},
  };
  for (const Case& k : cases) {
    Request("10.0.0.1", k.target, "", "agent");
    std::string line = AccessLogLine(ts);
    EXPECT_NE(line.find(std::string("\"GET ") + k.logged + " HTTP/1.0\" 200 1 - \"agent\"\n"), std::string::npos)
        << line;
  }
  Request("10.0.0.1", "/", "http://x/a b?lpw=secret", "a\"gent\r\nFAKE");
  std::string line = AccessLogLine(ts);
  EXPECT_NE(line.find("200 1 http://x/a%20b?lpw=<omitted> \"a%22gent%0D%0AFAKE\"\n"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos);
  // The CR and LF inside the agent must not start a forged second line, so the one line end is the
  // entry's own.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(AccessLogTest, LinesAreAppendedToTheDataDirectorysLog) {
  Request("10.0.0.1", "/?dp=a", "", "agent");
  write_log_entry_for_page(ts);
  Request("10.0.0.2", "/?dp=b", "", "agent");
  write_log_entry_for_page(ts);
  std::vector<std::string> lines = Lines(ReadFileText(fs::path(data) / "WebServerAccessLog"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("10.0.0.1 - - [", 0), 0u);
  EXPECT_EQ(lines[1].rfind("10.0.0.2 - - [", 0), 0u);
  EXPECT_EQ(ModeOf((fs::path(data) / "WebServerAccessLog").string()), 0640);
  EXPECT_TRUE(fs::exists(fs::path(data) / "Locks" / "WebServerAccessLog.lock"));
}

// The child side: writes its lines and ends; does nothing in a normal run.
TEST(AccessLogChild, Run) {
  std::vector<std::string> rest;
  std::string mode = ChildHelperMode(rest);
  // Without the mode argument the test skips itself, so a full run of the suite writes nothing
  // here.
  if (mode.empty()) GTEST_SKIP() << "only runs as a child of the access log tests";
  DataDirectoryContext c(rest.at(0));
  char mark = rest.at(1).at(0);
  c.gs->clientAddress = rest.at(1).c_str();
  c.gs->requestPath = "/?dp=x";
  // A long agent makes a line longer than any one buffered write of the system.
  c.gs->userAgent = std::string(6000, mark).c_str();
  for (int i = 0; i < 100; i++) write_log_entry_for_page(c.ts);
  // Ending at once with status 0 tells the parent that all 100 writes returned; an exception
  // before this point would fail the test and give another status.
  _exit(0);
}

TEST_F(AccessLogTest, LinesOfManyProcessesNeverInterleave) {
  std::string marks = "abcdefgh";
  std::vector<pid_t> children;
  std::string program = OwnExecutablePath();
  for (char mark : marks) {
    std::vector<std::string> arguments = {program, "--gtest_filter=AccessLogChild.Run", "--quorlin-child=accesslog",
                                          data, std::string(1, mark)};
    // These pointers lead into the strings of arguments, which must stay unchanged until
    // posix_spawn has returned; the null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    children.push_back(pid);
  }
  // Waiting starts only after every child has been started, so that their writes can overlap.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<char, int> counts;
  std::string text = ReadFileText(fs::path(data) / "WebServerAccessLog");
  for (const std::string& line : Lines(text)) {
    char mark = line.empty() ? '?' : line[0];
    std::string expectedEnd = " \"" + std::string(6000, mark) + "\"";
    // The client address is the single mark letter, so the text after it must start at index 1.
    // Together with the 6000 matching letters at the end, this shows that both ends of a line come
    // from the same child.
    bool whole = line.size() > expectedEnd.size() && line.compare(line.size() - expectedEnd.size(), expectedEnd.size(),
                                                                  expectedEnd) == 0 &&
                 line.find(" - - [") == 1;
    EXPECT_TRUE(whole) << line.substr(0, 80);
    counts[mark]++;
  }
  for (char mark : marks) EXPECT_EQ(counts[mark], 100) << mark;
}

}  // namespace
