// The built QuorlinCL serving static files, tagging hits and /ssqlquery, asked by curl
// over loopback on a port the system chose: what a browser, a tagging page and another
// Quorlin server see.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/async_io_manager.h"
#include "database/sql_connection.h"
#include "net/net_test_support.h"
#include "server_program.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the built server as a separate process and compares what curl receives with exact
// expectations. The fixture first fills the web root and writes a small database from within the
// test process, then starts the server and takes the port from the URL it prints. Requests go
// through one curl helper that splits a reply into status line, headers and body, and a second
// helper cuts query replies into frames. Afterwards the server is asked to stop through a file in
// its IPC folder, and its exit status and whole output are checked too.
const char kSecretServedRequestsProgramTest[] = "curl-test-secret";

struct CurlReplyServedRequestsProgramTest {
  int exitStatus = -1;
  std::string statusLine;
  std::string headers;  // the header lines of the last reply, CR LF removed
  std::string body;

  std::string Header(const std::string& name) const {
    // The name must stand at the start of the text or of a line, so "length" does not match inside
    // "Content-length". Case is ignored, the first match counts, and the name goes into the
    // pattern unescaped, so it must hold no regex characters.
    std::regex line("(^|\n)" + name + ": ([^\n]*)", std::regex::icase);
    std::smatch found;
    return std::regex_search(headers, found, line) ? found[2].str() : std::string("<none>");
  }
};

// curl with the path sent exactly as written (no "/../" folding), the reply's header
// block and body kept apart.
CurlReplyServedRequestsProgramTest CurlServedRequestsProgramTest(const fs::path& scratch, uint16_t port, const std::string& target,
               const std::vector<std::string>& options = {}) {
  std::string headerFile = (scratch / "curl-headers").string();
  std::string bodyFile = (scratch / "curl-body").string();
  // Every call uses the same two files. Removing them first keeps a reply without a body from
  // showing the body of the call before; a body file that is missing afterwards counts as an empty
  // body.
  fs::remove(headerFile);
  fs::remove(bodyFile);
  std::vector<std::string> argv{"curl", "-sS", "--path-as-is", "--max-time", "90", "-D", headerFile, "-o", bodyFile};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  CurlReplyServedRequestsProgramTest reply;
  reply.exitStatus = RunProgram(argv);
  std::string headers = ReadFileText(headerFile);
  // A HEAD request's reply is written to the header file only.
  std::string text;
  for (char c : headers)
    if (c != '\r') text += c;
  // curl may store several header blocks, such as an interim "100 Continue" before the real reply.
  // Everything up to the last line that starts with "HTTP/" is dropped; with a single block no
  // newline precedes it and nothing is erased.
  size_t last = text.rfind("\nHTTP/");
  if (last != std::string::npos) text.erase(0, last + 1);
  size_t lineEnd = text.find('\n');
  reply.statusLine = text.substr(0, lineEnd);
  reply.headers = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
  reply.body = fs::exists(bodyFile) ? ReadFileText(bodyFile) : std::string();
  return reply;
}

// The frames of an /ssqlquery reply body: each line's text, "<end>" for the end frame,
// "<error:text>" for an error frame, "<bad frame>" where the body stops making sense.
std::vector<std::string> Frames(const std::string& body) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (at < body.size()) {
    size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) {
      frames.push_back("<bad frame>");
      break;
    }
    // A frame is a decimal length, CR LF, that many bytes, CR LF; a negative length marks an error
    // text of the absolute size. With "13\r\n1,/index.html\r\n" the line ends at 2, the text fills
    // 4 to 16, and the next frame starts at 2 + 4 + 13 = 19. A line that is no number makes stoll
    // throw, which fails the test.
    long long length = std::stoll(body.substr(at, lineEnd - at));
    size_t size = static_cast<size_t>(length < 0 ? -length : length);
    std::string text = body.substr(lineEnd + 2, size);
    // The size is tested first: substr shortens a text that runs past the end, and compare would
    // throw if its start lay beyond the body.
    if (text.size() != size || body.compare(lineEnd + 2 + size, 2, "\r\n") != 0) {
      frames.push_back("<bad frame>");
      break;
    }
    // The loop does not stop at an end frame, so anything sent after it would show up as further
    // entries and break the expected count.
    frames.push_back(length == 0 ? "<end>" : length < 0 ? "<error:" + text + ">" : text);
    at = lineEnd + 4 + size;
  }
  return frames;
}

// A profile "ssqltest" of the program's data directory whose internal_sql database holds
// the table hits (id, page): (1, "/index.html"), (2, "/a b").
void MakeQueryProfile(const fs::path& data, const fs::path& database) {
  TestContext c;
  ThreadStruct* ts = c.ts;
  ConfigNode* profile = new_ConfigNode_named(ts, nullptr, "ssqltest");
  config_set_string(ts, profile, "database.options.server.database_directory", database.c_str());
  // This profile exists only in the test process, for the table work below. It is taken out of the
  // context again before it is deleted.
  c.gs->currentProfile = profile;
  {
    // The inner block closes the connection before the wait for outstanding writes, so the files
    // are complete when the server process opens them later.
    SQLConnection connection(ts, "internal_sql", "", "", nullptr, "", "", 0);
    connection.ExecuteQuery(ts, "create table hits (id int, page varchar(100))", __FILE__, __LINE__);
    LocalFileTable* hits = NewLocalFileTable(ts, nullptr, "hits", false, false, nullptr, false, 0);
    const char* pages[] = {"/index.html", "/a b"};
    for (int i = 0; i < 2; i++) {
      hits->SetIntCell(ts, i, 0, i + 1);
      hits->SetStringCell(ts, i, 1, pages[i]);
    }
    release_table(ts, hits);
  }
  wait_for_async_io_to_finish(ts);
  c.gs->currentProfile = nullptr;
  delete_ConfigNode(ts, profile);

  std::string text = ReadFileText(data / "default_profile.cfg");
  // The server reads its own profile from a file, made from the shipped default by renaming its
  // node and adding the database directory. If either searched text were gone from the default,
  // replace or insert would throw on npos and the set-up would fail at once rather than test a
  // wrong profile.
  text.replace(text.find("default_profile = {"), std::string("default_profile = {").size(), "ssqltest = {");
  size_t type = text.find("type = \"internal_sql\"");
  text.insert(type, "database_directory = \"" + database.string() + "\"\n        ");
  WriteFileText(data / "profiles" / "ssqltest.cfg", text);
}

class ServedRequestsTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  // Declared after the scratch folder and so destroyed before it: a server that is still running
  // is stopped while its files exist.
  ServerProgram server{scratch.path};
  uint16_t port = 0;
  // The explicit lengths keep the NUL byte, at which a plain C string would end. Together that
  // makes 8 + 3000 + 3 = 3011 bytes, with CR LF and NUL among them to reveal text conversion or a
  // cut.
  std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'x') + std::string("\0\r\n", 3);

  void SetUp() override {
    fs::path root = server.data / "WebServerRoot";
    WriteFileText(root / "logo.png", image);
    // A file outside the root, and a link to it inside.
    WriteFileText(scratch.path / "outside.png", "secret bytes");
    fs::create_symlink(scratch.path / "outside.png", root / "out.png");
    MakeQueryProfile(server.data, scratch.path / "database");
    server.SetPreference("ssql_query_secret", kSecretServedRequestsProgramTest);
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The database
    // and the preference must be in place before this call.
    server.Start({{"WEB_SERVER_PORT", "0"}});
    size_t position = 0;
    std::string url = server.NextURL(&position);
    // A fatal failure here makes the test framework skip the test body, but TearDown still runs.
    ASSERT_FALSE(url.empty()) << server.output;
    port = PortOf(url);
  }

  void TearDown() override {
    WriteFileText(server.data / "IPC" / "Terminate", "DIE\n");
    // Waiting also reads the output to its end, so the searches below cover reports printed during
    // shutdown. They are needed beside the exit status because a sanitizer can be set to report an
    // error and let the program go on.
    EXPECT_EQ(server.WaitForExit(), 0) << server.output;
    EXPECT_EQ(server.output.find("Sanitizer"), std::string::npos) << server.output;
    EXPECT_EQ(server.output.find("runtime error"), std::string::npos) << server.output;
  }
};

TEST_F(ServedRequestsTest, AnImageGetsItsValidatorsAndPathsOutOfTheRootAreNotFound) {
  CurlReplyServedRequestsProgramTest got = CurlServedRequestsProgramTest(scratch.path, port, "/logo.png");
  ASSERT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
  // rfind with position 0 tests for a prefix, so parameters after the type are allowed.
  EXPECT_EQ(got.Header("Content-type").rfind("image/png", 0), 0u) << got.headers;
  EXPECT_NE(got.Header("Cache-Control").find("max-age=14400"), std::string::npos) << got.headers;
  EXPECT_EQ(got.Header("Content-length"), std::to_string(image.size()));
  std::string etag = got.Header("Etag");
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{32}\""))) << etag;
  EXPECT_TRUE(std::regex_match(got.Header("Last-Modified"),
                               std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT")))
      << got.headers;
  EXPECT_EQ(got.body, image);

  // The tag is sent back exactly as received, quotes included, and saves the body; the made-up tag
  // after it must bring the full image again.
  CurlReplyServedRequestsProgramTest current = CurlServedRequestsProgramTest(scratch.path, port, "/logo.png", {"-H", "If-None-Match: " + etag});
  EXPECT_EQ(current.statusLine, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(current.Header("Etag"), etag);
  EXPECT_EQ(current.body, "");
  CurlReplyServedRequestsProgramTest stale = CurlServedRequestsProgramTest(scratch.path, port, "/logo.png", {"-H", "If-None-Match: \"0123\""});
  EXPECT_EQ(stale.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(stale.body, image);

  CurlReplyServedRequestsProgramTest head = CurlServedRequestsProgramTest(scratch.path, port, "/logo.png", {"-I"});
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Etag"), etag);
  // A HEAD reply names the length a GET would deliver, though it sends none of those bytes.
  EXPECT_EQ(head.Header("Content-length"), std::to_string(image.size()));
  // curl writes a HEAD reply's header block where the body would go: nothing follows it.
  EXPECT_EQ(head.body.find("\r\n\r\n"), head.body.size() - 4) << head.body;
  EXPECT_EQ(head.body.find("PNG"), std::string::npos);

  // Parent folders written plainly, with encoded dots, with an encoded slash and with both, then
  // an encoded NUL, the link that leads out of the root, and a name that does not exist. All get
  // the same 404, so the reply does not tell them apart.
  const char* outward[] = {"/../users.cfg", "/%2e%2e/users.cfg", "/..%2fusers.cfg", "/%2e%2e%2fpreferences.cfg",
                           "/logo.png%00.png", "/out.png", "/nothing.png"};
  for (const char* target : outward) {
    CurlReplyServedRequestsProgramTest refused = CurlServedRequestsProgramTest(scratch.path, port, target);
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(refused.body.find("secret bytes"), std::string::npos) << target;
    EXPECT_EQ(refused.body.find("root_admin"), std::string::npos) << target;
  }
}

TEST_F(ServedRequestsTest, ATaggingHitIsLoggedAfterTheVersionLineWithControlBytesEncoded) {
  // In the log %2F, %7C and %20 appear decoded as a slash, a bar and a space, but %0A stays
  // encoded. Decoded, it would split the entry and let a parameter value begin a log line of its
  // own.
  CurlReplyServedRequestsProgramTest got = CurlServedRequestsProgramTest(scratch.path, port, "/qn_taginfo.gif?page=%2Fhome&forged=1%0A%7C%20QNTS:%20x");
  EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(got.Header("Content-type").rfind("image/gif", 0), 0u) << got.headers;
  EXPECT_EQ(got.body.compare(0, 6, "GIF89a"), 0);

  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(server.data / "logs" / "tagging"))
    if (entry.path().filename().string().rfind("TaggingServerLog-", 0) == 0) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  std::string text = ReadFileText(logs[0]);
  std::vector<std::string> lines;
  // Only text closed by a newline counts as a line, so an entry without its line end would make
  // the count below fail.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].rfind("| QNTS | Version: ", 0), 0u) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\| QNTS: \\|date=[0-9-]{10}\\|time=[0-9:]{8}\\|"
                                                    "client_ip_from_server=127\\.0\\.0\\.1\\|"
                                                    "page=/home&forged=1%0A\\| QNTS: x")))
      << lines[1];
}

TEST_F(ServedRequestsTest, SSQLQueriesNeedTheSecretAndOnlySelectIsRun) {
  const std::vector<std::string> withSecret{"--http1.0", "-H", std::string("Authorization: Bearer ") + kSecretServedRequestsProgramTest};
  const std::string select = "/ssqlquery?p=ssqltest&q=select%20id,%20page%20from%20hits";

  // The same valid query is sent without a secret, with a wrong one and then with the right one,
  // so the secret alone makes the difference.
  EXPECT_EQ(CurlServedRequestsProgramTest(scratch.path, port, select, {"--http1.0"}).statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(CurlServedRequestsProgramTest(scratch.path, port, select, {"--http1.0", "-H", "Authorization: Bearer wrong"}).statusLine,
            "HTTP/1.1 403 Forbidden");

  CurlReplyServedRequestsProgramTest rows = CurlServedRequestsProgramTest(scratch.path, port, select, withSecret);
  EXPECT_EQ(rows.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(rows.Header("Content-type"), "text/plain");
  std::vector<std::string> frames = Frames(rows.body);
  // One header frame, the two rows and the end frame.
  ASSERT_EQ(frames.size(), 4u) << rows.body;
  EXPECT_EQ(frames[0].rfind("HEADER:", 0), 0u) << frames[0];
  EXPECT_EQ(frames[1], "1,/index.html");
  EXPECT_EQ(frames[2], "2,/a b");
  EXPECT_EQ(frames[3], "<end>");

  struct Case {
    const char* target;
    const char* status;
  };
  // These requests carry the right secret, so each status comes from the query or the profile
  // name: a statement other than select, an unknown profile, a name with an encoded slash, a
  // missing query, a missing profile, and a select that does not parse.
  const Case refused[] = {
      {"/ssqlquery?p=ssqltest&q=delete%20from%20hits%20where%20id%20=%201", "HTTP/1.1 403 Forbidden"},
      {"/ssqlquery?p=x;id&q=select%20id%20from%20hits", "HTTP/1.1 404 Not Found"},
      {"/ssqlquery?p=ssqltest%2F..&q=select%20id%20from%20hits", "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=ssqltest", "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?q=select%20id%20from%20hits", "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=ssqltest&q=select%20from", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& k : refused) {
    CurlReplyServedRequestsProgramTest got = CurlServedRequestsProgramTest(scratch.path, port, k.target, withSecret);
    EXPECT_EQ(got.statusLine, k.status) << k.target;
    // A refusal must come before any result frame has been sent.
    EXPECT_EQ(got.body.find("HEADER:"), std::string::npos) << k.target;
  }
  // Nothing was deleted, and the server answers on.
  EXPECT_EQ(Frames(CurlServedRequestsProgramTest(scratch.path, port, select, withSecret).body).size(), 4u);
  EXPECT_EQ(CurlServedRequestsProgramTest(scratch.path, port, "/logo.png").statusLine, "HTTP/1.1 200 OK");
}

}  // namespace
