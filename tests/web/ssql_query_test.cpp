// The /ssqlquery endpoint of the web server in the test process, each query run by the
// built QuorlinCL on a profile whose internal_sql database holds a small table; and the
// relay of a child's output as frames, with small shell children.

#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/async_io_manager.h"
#include "database/sql_connection.h"
#include "http_client.h"
#include "memory_socket.h"
#include "serving_support.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "web/password.h"
#include "web/ssql_query_request.h"

// Queries go over real connections to a server in this process, and a second group of tests calls
// the relay directly on small shell children. The fixture writes the table, waits for its data to
// be written, writes the profile text, then sets the secret and starts serving, so a query finds
// everything in place. Both groups split what came back into frames with the same parser, so they
// compare plain lists of strings. The relay tests need no server: a pipe carries the child's
// output in, and a socket kept in memory collects the frames. The children get this process's
// environment through environ.
extern char** environ;

namespace fs = std::filesystem;

namespace {

const char kSecretSsqlQueryTest[] = "s3cret-for-tests";

// The frames of a reply body: each line's text, "<end>" for the end frame and
// "<error:text>" for an error frame; "<bad frame>" where the body stops making sense.
std::vector<std::string> FramesSsqlQueryTest(const std::string& body) {
  // A frame is a decimal length, CR LF, that many bytes, CR LF. The loop runs to the end of the
  // body and does not stop at the end frame, so anything sent after it would show up in the list
  // and fail the comparison.
  std::vector<std::string> frames;
  size_t at = 0;
  while (at < body.size()) {
    size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) {
      frames.push_back("<bad frame>");
      break;
    }
    // A negative length marks an error: "-3" followed by "bad" gives length -3, size 3 and the
    // entry "<error:bad>". Zero is the end frame.
    long long length = std::stoll(body.substr(at, lineEnd - at));
    size_t size = static_cast<size_t>(length < 0 ? -length : length);
    std::string text = body.substr(lineEnd + 2, size);
    // A body cut short makes substr return fewer bytes than asked for. That test has to come
    // first, because compare throws when its start lies past the end of the body.
    if (text.size() != size || body.compare(lineEnd + 2 + size, 2, "\r\n") != 0) {
      frames.push_back("<bad frame>");
      break;
    }
    frames.push_back(length == 0 ? "<end>" : length < 0 ? "<error:" + text + ">" : text);
    // The 4 covers both CR LF pairs. For "5\r\n1,2,3\r\n" at 0, lineEnd is 1 and the next frame
    // starts at 1 + 4 + 5 = 10, the whole length.
    at = lineEnd + 4 + size;
  }
  return frames;
}

class SSQLQueryTest : public ::testing::Test {
 protected:
  InProcessServer server;
  // Members are built in the order they are declared, so this has to stay below server, whose
  // context it reads.
  ThreadStruct* ts = server.c.ts;

  static void SetUpTestSuite() { SetSSQLQueryProgram(QUORLIN_CL_PATH); }
  static void TearDownTestSuite() { SetSSQLQueryProgram(""); }

  void SetUp() override {
    std::string database = server.scratch.str() + "/db";
    // The table, written in this process through the profile's database folder.
    ConfigNode* profile = new_ConfigNode_named(ts, nullptr, "ssqltest");
    // The table has to land in the same folder that the profile text further down names, since the
    // queries run in another process that knows the folder from that text alone.
    config_set_string(ts, profile, "database.options.server.database_directory", database.c_str());
    server.c.gs->currentProfile = profile;
    {
      SQLConnection connection(ts, "internal_sql", "", "", nullptr, "", "", 0);
      connection.ExecuteQuery(ts, "create table hits (id int, page varchar(100), bytes int64)", __FILE__, __LINE__);
      LocalFileTable* hits = NewLocalFileTable(ts, nullptr, "hits", false, false, nullptr, false, 0);
      const char* pages[] = {"/index.html", "/a b", "/it's"};
      for (int i = 0; i < 3; i++) {
        // Cells are set by row and column, which gives the rows 1,/index.html,1000 then 2,/a
        // b,2000 then 3,/it's,3000. The space and the apostrophe are there for the encoding and
        // output checks.
        hits->SetIntCell(ts, i, 0, i + 1);
        hits->SetStringCell(ts, i, 1, pages[i]);
        hits->SetIntCell(ts, i, 2, 1000 * (i + 1));
      }
      release_table(ts, hits);
    }
    // The program that answers the queries is a separate process and sees what has reached the
    // disk, not what is still queued here.
    wait_for_async_io_to_finish(ts);
    // Cleared before the node is deleted, so that the globals do not keep a pointer to a deleted
    // profile while the server runs.
    server.c.gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);

    // The profile as the program reads it.
    fs::path data(server.data);
    std::string text = ReadFileText(data / "default_profile.cfg");
    // The test profile is the shipped default under another name. If the default no longer holds
    // the text searched for, find returns npos and replace throws, so the setup fails at once; the
    // insert below behaves the same way.
    text.replace(text.find("default_profile = {"), std::string("default_profile = {").size(), "ssqltest = {");
    size_t type = text.find("type = \"internal_sql\"");
    text.insert(type, "database_directory = \"" + database + "\"\n        ");
    WriteFileText(data / "profiles" / "ssqltest.cfg", text);

    server.SetPreference("security.ssql_query_secret", kSecretSsqlQueryTest);
    server.Start();
  }

  HTTPResponse Query(const std::string& target, const std::string& secret = kSecretSsqlQueryTest) {
    HTTPClient client(server.port);
    // An empty secret leaves the header out altogether, which is how the tests play a caller that
    // sends none.
    std::string authorization = secret.empty() ? "" : "Authorization: Bearer " + secret + "\r\n";
    client.Send("GET " + target + " HTTP/1.0\r\n" + authorization + "\r\n");
    // With false the client stops after the header, and the loop below collects the body until a
    // read brings nothing more.
    HTTPResponse response = client.ReadResponse(false, 120);
    // The reply has no length: it ends with the connection.
    std::string rest;
    for (std::string more; !(more = client.ReadBytes(65536, 120)).empty();) rest += more;
    response.body = rest;
    return response;
  }
};

TEST_F(SSQLQueryTest, ASelectReturnsTheHeaderAndRowsAsFramesAndTheEndFrame) {
  HTTPResponse got = Query("/ssqlquery?p=ssqltest&q=select%20id,%20page,%20bytes%20from%20hits%20where%20id%20>%201");
  EXPECT_EQ(got.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(got.Header("Content-type"), "text/plain");
  std::vector<std::string> frames = FramesSsqlQueryTest(got.body);
  // The condition id > 1 leaves rows 2 and 3, so the frames are the header, two rows and the end
  // frame.
  ASSERT_EQ(frames.size(), 4u) << got.body;
  EXPECT_EQ(frames[0].rfind("HEADER:", 0), 0u);
  EXPECT_EQ(frames[0].find('\n'), std::string::npos);
  EXPECT_NE(frames[0].find("page"), std::string::npos);
  EXPECT_EQ(frames[1], "2,/a b,2000");
  EXPECT_EQ(frames[2], "3,/it's,3000");
  EXPECT_EQ(frames[3], "<end>");

  // Every byte may come encoded; a "+" is a plus.
  HTTPResponse encoded = Query("/ssqlquery?p=ssql%74est&q=select%20page%20from%20hits%20where%20page%20%3D%20%27%2Fa%20b%27");
  std::vector<std::string> encodedFrames = FramesSsqlQueryTest(encoded.body);
  ASSERT_EQ(encodedFrames.size(), 3u) << encoded.body;
  EXPECT_EQ(encodedFrames[1], "/a b");
  HTTPResponse plus = Query("/ssqlquery?p=ssqltest&q=select%20id%20from%20hits%20where%20page%20=%20%27a+b%27");
  // Two frames are the header and the end frame: a query that matches no row is a success, not an
  // error.
  EXPECT_EQ(FramesSsqlQueryTest(plus.body).size(), 2u) << plus.body;
}

TEST_F(SSQLQueryTest, AFailingQueryEndsWithAnErrorFrameAndNoRows) {
  HTTPResponse got = Query("/ssqlquery?p=ssqltest&q=select%20id%20from%20missing_table");
  EXPECT_EQ(got.statusLine, "HTTP/1.0 200 OK");
  std::vector<std::string> frames = FramesSsqlQueryTest(got.body);
  ASSERT_FALSE(frames.empty()) << got.body;
  // The status line still says 200 for a failed query, so a client has to look at the last frame
  // to learn how it ended.
  EXPECT_EQ(frames.back().rfind("<error:", 0), 0u) << got.body;
  EXPECT_NE(frames.back().find("missing_table"), std::string::npos) << got.body;
  // The child marks an error message with "####". That mark belongs to the child's output and must
  // not reach the client as a row before the error frame.
  for (size_t i = 0; i + 1 < frames.size(); i++) EXPECT_EQ(frames[i].find("####"), std::string::npos) << frames[i];
}

TEST_F(SSQLQueryTest, CallersWithoutTheSecretAndUnsafeRequestsAreRefused) {
  struct Case {
    std::string target;
    std::string secret;
    const char* status;
  };
  // The refusals come with an HTTP/1.1 status line, while an accepted query is answered as
  // HTTP/1.0. A missing or wrong secret and statements that change data get 403, a profile that is
  // not found gets 404, and a malformed name, a missing parameter or unreadable SQL gets 400.
  const Case cases[] = {
      {"/ssqlquery?p=ssqltest&q=select%20id%20from%20hits", "", "HTTP/1.1 403 Forbidden"},
      {"/ssqlquery?p=ssqltest&q=select%20id%20from%20hits", "wrong", "HTTP/1.1 403 Forbidden"},
      {"/ssqlquery?p=ssqltest&q=delete%20from%20hits%20where%20id%20=%201", kSecretSsqlQueryTest, "HTTP/1.1 403 Forbidden"},
      {"/ssqlquery?p=ssqltest&q=drop%20table%20hits", kSecretSsqlQueryTest, "HTTP/1.1 403 Forbidden"},
      {"/ssqlquery?p=ssqltest&q=create%20table%20x%20(a%20int)", kSecretSsqlQueryTest, "HTTP/1.1 403 Forbidden"},
      {"/ssqlquery?p=x;id&q=select%20id%20from%20hits", kSecretSsqlQueryTest, "HTTP/1.1 404 Not Found"},
      {"/ssqlquery?p=../ssqltest&q=select%20id%20from%20hits", kSecretSsqlQueryTest, "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=-a&q=select%20id%20from%20hits", kSecretSsqlQueryTest, "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=nosuchprofile&q=select%20id%20from%20hits", kSecretSsqlQueryTest, "HTTP/1.1 404 Not Found"},
      {"/ssqlquery?q=select%20id%20from%20hits", kSecretSsqlQueryTest, "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=ssqltest", kSecretSsqlQueryTest, "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=ssqltest&q=", kSecretSsqlQueryTest, "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=ssqltest&q=select%00", kSecretSsqlQueryTest, "HTTP/1.1 400 Bad Request"},
      {"/ssqlquery?p=ssqltest&q=select%20from%20where", kSecretSsqlQueryTest, "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& k : cases) {
    HTTPResponse got = Query(k.target, k.secret);
    EXPECT_EQ(got.statusLine, k.status) << k.target << " " << k.secret;
    EXPECT_EQ(got.body.find("HEADER:"), std::string::npos) << k.target;
  }
  // Nothing was changed, and the server answers on.
  EXPECT_EQ(FramesSsqlQueryTest(Query("/ssqlquery?p=ssqltest&q=select%20id%20from%20hits").body).size(), 5u);
  // No secret configured: nobody gets in.
  server.SetPreference("security.ssql_query_secret", "");
  EXPECT_EQ(Query("/ssqlquery?p=ssqltest&q=select%20id%20from%20hits", "").statusLine, "HTTP/1.1 403 Forbidden");
  // A scrambled secret is the same secret.
  server.SetPreference("security.ssql_query_secret", encode_stored_password(ts, kSecretSsqlQueryTest).text);
  HTTPResponse scrambled = Query("/ssqlquery?p=ssqltest&q=select%20id%20from%20hits");
  // The header, all three rows and the end frame make five. The caller still sends the plain
  // secret; just the stored form is scrambled.
  EXPECT_EQ(FramesSsqlQueryTest(scrambled.body).size(), 5u) << scrambled.body;
}

// ---- The relay, with small shell children ----

struct Child {
  // Both members stay -1 when no pipe could be made, which the caller's check for a pid above 0
  // catches.
  pid_t pid = -1;
  int readFd = -1;
};

Child StartShell(const std::string& script) {
  int fds[2];
  Child child;
  // Close-on-exec keeps both pipe ends out of the shell. The copy made on descriptor 1 does not
  // inherit the flag, so standard output alone stays connected.
  if (pipe2(fds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  posix_spawn(&child.pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, reading the pipe would not reach its end even after the
  // child had exited.
  close(fds[1]);
  child.readFd = fds[0];
  return child;
}

TEST(SSQLQueryRelayTest, LinesBecomeFramesAndTheChildsEndDecidesTheLastFrame) {
  TestContext c;
  struct Case {
    const char* script;
    std::vector<std::string> frames;
  };
  // An empty line produces no frame, and a last line without a newline is dropped even though the
  // child succeeded. In the signal case $$ is the shell's own process id, so the child ends
  // itself.
  const Case cases[] = {
      {"printf 'HEADER:x\\n\\nb\\n1,2\\n'", {"HEADER:x", "b", "1,2", "<end>"}},
      {"printf 'a\\nunfinished'", {"a", "<end>"}},
      {"printf ''", {"<end>"}},
      // An error message is held back and sent as the error, never as rows.
      {"printf 'a\\n#### The table was not found\\nsecond line\\n'; exit 255",
       {"a", "<error:The table was not found\nsecond line>"}},
      {"printf 'a\\n'; kill -9 $$", {"a", "<error:The query process was ended by signal 9>"}},
      {"printf 'a\\n'; exit 3", {"a", "<error:The query process ended with exit status 3>"}},
      // A row that only looks like an error is a row when the child succeeds.
      {"printf '#### not an error\\nz\\n'", {"#### not an error", "z", "<end>"}},
  };
  for (const Case& k : cases) {
    Child child = StartShell(k.script);
    ASSERT_GT(child.pid, 0);
    MemorySocket connection(c.ts, {});
    // The result is true for the failing children too: it tells that the client got the whole
    // reply, not that the query worked.
    EXPECT_TRUE(RelayFramedOutput(c.ts, &connection, child.readFd, child.pid));
    EXPECT_EQ(FramesSsqlQueryTest(connection.written), k.frames) << k.script;
  }
}

TEST(SSQLQueryRelayTest, AClientThatIsGoneStopsTheChild) {
  TestContext c;
  // This child does not end by itself, so the relay has to stop it; waiting for the end of its
  // output would hang the test.
  Child child = StartShell("while :; do echo row; done");
  MemorySocket connection(c.ts, {});
  connection.Close();
  EXPECT_FALSE(RelayFramedOutput(c.ts, &connection, child.readFd, child.pid));
  // The child was reaped: it is no longer a child of this process.
  EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), -1);
}

}  // namespace
