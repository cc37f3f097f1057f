// Static files and tagging hits, served by the web server in the test process over
// real connections.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/md5.h"
#include "http_client.h"
#include "serving_support.h"
#include "web/request_handler.h"
#include "web/static_files.h"

namespace fs = std::filesystem;

namespace {

// The same size and seed give the same bytes on every run. The values cover the whole byte range,
// so zero bytes and line ends inside a file are exercised as well.
std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(n, '\0');
  for (char& c : text) c = static_cast<char>(random() & 0xff);
  return text;
}

int64_t ModificationTime(const fs::path& path) {
  struct stat st;
  stat(path.c_str(), &st);
  // Whole seconds, because HTTP dates carry nothing finer.
  return st.st_mtim.tv_sec;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  InProcessServer server;
  // Built from server.data, so it has to be declared after server.
  fs::path root = fs::path(server.data) / "WebServerRoot";
  std::string image = Bytes(3000, 1);

  void SetUp() override {
    WriteFileText(root / "picts" / "logo.png", image);
    server.Start();
  }

  HTTPResponse Get(const std::string& path, const std::string& headers = std::string(), bool head = false) {
    HTTPClient client(server.port);
    // The extra headers are put directly before the blank line, so each has to bring its own CR
    // LF. Closing the connection lets every call use a fresh client.
    client.Send((head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n");
    // The reply to a HEAD request announces a length without sending a body, so the client must
    // not wait for one.
    return client.ReadResponse(!head);
  }
};

TEST_F(StaticFilesTest, AFileGetsItsBytesTypeCacheTimeAndValidators) {
  HTTPResponse got = Get("/picts/logo.png");
  EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
  // Matched as a prefix, so that parameters after the type do not matter.
  EXPECT_EQ(got.Header("Content-type").rfind("image/png", 0), 0u) << got.Header("Content-type");
  // 14400 seconds are four hours.
  EXPECT_EQ(got.Header("Cache-Control"), "max-age=14400");
  EXPECT_EQ(got.Header("Content-length"), "3000");
  std::string etag = got.Header("Etag");
  // The tag is the MD5 of the content in hex, inside double quotes that are part of the value.
  EXPECT_EQ(etag, "\"" + std::string(MD5Hex(image.data(), static_cast<int64_t>(image.size())).text) + "\"");
  EXPECT_EQ(got.Header("Last-Modified"), HTTPDate(ModificationTime(root / "picts" / "logo.png")));
  EXPECT_EQ(got.body, image);

  // A HEAD request gets the same header and no body.
  HTTPResponse head = Get("/picts/logo.png", "", true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-length"), "3000");
  EXPECT_EQ(head.Header("Etag"), etag);

  // Another file type: no cache time.
  WriteFileText(root / "note.txt", "hello");
  HTTPResponse text = Get("/note.txt");
  EXPECT_EQ(text.body, "hello");
  EXPECT_EQ(text.Header("Cache-Control"), "max-age=0");
}

// Several workers serve files at once, each from the globals they share: every client
// gets the whole file (the thread checker's tree sees a race on the shared globals'
// web mode otherwise, which every worker used to set again for each file).
TEST_F(StaticFilesTest, WorkersServeFilesToSeveralClientsAtOnce) {
  // No more clients than the server's thread count (2): more could find the queue full
  // and be turned away, as they are meant to be.
  constexpr int kClients = 2;
  constexpr int kRequests = 8;
  // Sized before the threads start, so each thread appends to its own inner vector and the outer
  // one does not move. No lock is needed, and the results are read after all threads have been
  // joined.
  std::vector<std::vector<HTTPResponse>> got(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([this, &got, i] {
      for (int r = 0; r < kRequests; r++) got[i].push_back(Get("/picts/logo.png"));
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; i++) {
    ASSERT_EQ(got[i].size(), static_cast<size_t>(kRequests)) << i;
    for (const HTTPResponse& response : got[i]) {
      EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK") << i;
      EXPECT_EQ(response.body, image) << i;
    }
  }
}

TEST_F(StaticFilesTest, ConditionalRequestsGet304WhenTheCopyIsCurrent) {
  std::string etag = Get("/picts/logo.png").Header("Etag");
  std::string modified = HTTPDate(ModificationTime(root / "picts" / "logo.png"));
  std::string earlier = HTTPDate(ModificationTime(root / "picts" / "logo.png") - 60);
  struct Case {
    std::string headers;
    const char* status;
  };
  // When both conditions are sent, both have to hold: a matching tag together with a date 60
  // seconds before the file's time still gets the full file. A date later than the file's counts
  // as current, and the header name is matched in lower case too.
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified"},
      {"If-None-Match: *\r\n", "HTTP/1.1 304 Not Modified"},
      {"If-None-Match: \"0123\"\r\n", "HTTP/1.1 200 OK"},
      {"If-Modified-Since: " + modified + "\r\n", "HTTP/1.1 304 Not Modified"},
      {"if-modified-since: " + HTTPDate(ModificationTime(root / "picts" / "logo.png") + 3600) + "\r\n",
       "HTTP/1.1 304 Not Modified"},
      {"If-Modified-Since: " + earlier + "\r\n", "HTTP/1.1 200 OK"},
      // An unreadable date is no condition.
      {"If-Modified-Since: Sun\r\n", "HTTP/1.1 200 OK"},
      {"If-None-Match: " + etag + "\r\nIf-Modified-Since: " + earlier + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& k : cases) {
    HTTPClient client(server.port);
    // Two requests on one connection: a 304 carries no body to be taken for the next.
    client.Send("GET /picts/logo.png HTTP/1.1\r\nHost: t\r\n" + k.headers + "\r\nGET /picts/logo.png HTTP/1.1\r\n" +
                "Host: t\r\nConnection: close\r\n\r\n");
    // Whether to read a body is decided from the expected status, so that the second reply is read
    // from where the first should have ended.
    HTTPResponse first = client.ReadResponse(std::string(k.status).find("304") == std::string::npos);
    EXPECT_EQ(first.statusLine, k.status) << k.headers;
    EXPECT_EQ(first.Header("Etag"), etag);
    HTTPResponse second = client.ReadResponse();
    EXPECT_EQ(second.body, image) << k.headers;
  }

  // A changed file has another Etag.
  WriteFileText(root / "picts" / "logo.png", "changed");
  // The rewrite can fall in the same second as the first write, so the modification time is moved
  // five seconds ahead to make it differ. UTIME_OMIT leaves the access time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {ModificationTime(root / "picts" / "logo.png") + 5, 0}};
  utimensat(AT_FDCWD, (root / "picts" / "logo.png").c_str(), times, 0);
  HTTPResponse changed = Get("/picts/logo.png", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(changed.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(changed.body, "changed");
  EXPECT_NE(changed.Header("Etag"), etag);
}

TEST_F(StaticFilesTest, NothingOutsideTheRootIsServed) {
  // Files beside the root that a way out would reach.
  WriteFileText(fs::path(server.data) / "secret.png", "SECRET-PNG");
  WriteFileText(root / "inside.png", "INSIDE");
  // A relative link is resolved from the folder it lies in, so this one leads to secret.png beside
  // the root. The link named up makes a whole folder outside the root reachable in the same way,
  // and folder.png is a directory that has a file's name.
  fs::create_symlink("../secret.png", root / "out.png");
  fs::create_symlink(fs::path(server.data) / "secret.png", root / "absolute.png");
  fs::create_symlink("..", root / "up");
  fs::create_symlink("inside.png", root / "alias.png");
  fs::create_directories(root / "folder.png");
  // All of these get the same 404 as the plain missing file, so the reply does not tell that
  // something exists outside the root. The %00 case decodes to a zero byte: a path cut there would
  // name inside.png, which does exist.
  const char* refused[] = {
      "/../secret.png",           "/../users.cfg",           "/%2e%2e/secret.png",    "/%2E%2E%2Fsecret.png",
      "/picts/..%2f..%2fsecret.png", "/..../secret.png",     "/inside.png%00.html",   "/out.png",
      "/absolute.png",            "/up/secret.png",          "/folder.png",           "/missing.png",
      "/%2e%2e/%2e%2e/etc/passwd",
  };
  for (const char* path : refused) {
    HTTPResponse got = Get(path);
    EXPECT_EQ(got.statusLine, "HTTP/1.1 404 Not Found") << path;
    EXPECT_EQ(got.body.find("SECRET"), std::string::npos) << path;
    // A passwd file normally has an entry that begins with this text.
    EXPECT_EQ(got.body.find("root:"), std::string::npos) << path;
  }
  // A link that stays inside is followed.
  EXPECT_EQ(Get("/alias.png").body, "INSIDE");
  // The page names the path, shown and not run.
  HTTPResponse page = Get("/%3Cb%3Ex.png");
  EXPECT_EQ(page.statusLine, "HTTP/1.1 404 Not Found");
  // The %3C and %3E are decoded first and then written as entities, so the browser shows the tag
  // as text.
  EXPECT_NE(page.body.find("The requested URL /&lt;b&gt;x.png was not found"), std::string::npos) << page.body;
  // The server still answers.
  EXPECT_EQ(Get("/picts/logo.png").body, image);
}

TEST_F(StaticFilesTest, RequestsThatAreNotForFilesGoOnToThePages) {
  // A handler that answers nothing: such requests get the gateway failure.
  SetRequestHandlerProgram("/bin/false");
  // A destructor puts the setting back on every way out of the test, so later tests do not inherit
  // it.
  struct Restore {
    ~Restore() { SetRequestHandlerProgram(""); }
  } restore;
  // The file exists inside the root, so it is the file type that sends this request on. For the
  // image, the query string or the POST method does it.
  WriteFileText(root / "page.cfg", "x");
  for (const char* path : {"/page.cfg", "/picts/logo.png?x=1", "/QuorlinCL"}) {
    EXPECT_EQ(Get(path).statusLine, "HTTP/1.1 502 Bad Gateway") << path;
  }
  HTTPClient client(server.port);
  client.Send("POST /picts/logo.png HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 502 Bad Gateway");
}

TEST_F(StaticFilesTest, ALargeFileIsSentWholeAndAnUnreadableOneIsForbidden) {
  // That is 1572871 bytes. The odd 7 leave a short last piece for any buffer whose size is a
  // larger power of two.
  std::string large = Bytes(1536 * 1024 + 7, 2);
  WriteFileText(root / "large.pdf", large);
  HTTPResponse got = Get("/large.pdf");
  EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(got.Header("Content-length"), std::to_string(large.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print one and a half megabytes of
  // binary data.
  EXPECT_TRUE(got.body == large);
  EXPECT_EQ(got.Header("Etag"), "\"" + std::string(MD5Hex(large.data(), static_cast<int64_t>(large.size())).text) + "\"");
  EXPECT_EQ(Get("/large.pdf", "", true).Header("Etag"), got.Header("Etag"));

  // The skip stands after the large file checks so that they run for every user. File permissions
  // do not hold back the super-user, who would get the file instead of the 403.
  if (geteuid() == 0) GTEST_SKIP() << "the super-user reads every file";
  WriteFileText(root / "locked.png", "x");
  fs::permissions(root / "locked.png", fs::perms::none);
  // A file that exists but cannot be read gets 403, unlike a missing one, which gets 404.
  EXPECT_EQ(Get("/locked.png").statusLine, "HTTP/1.1 403 Forbidden");
}

// ---- Tagging hits ----

std::vector<std::string> TaggingLines(const fs::path& data) {
  std::vector<std::string> lines;
  // The order in which a directory lists its files is unspecified, so the order of the lines is
  // reliable within one log file but not across several.
  for (const auto& entry : fs::directory_iterator(data / "logs" / "tagging")) {
    if (entry.path().filename().string().rfind("TaggingServerLog-", 0) != 0) continue;
    for (const std::string& line : Lines(ReadFileText(entry.path()))) lines.push_back(line);
  }
  return lines;
}

TEST_F(StaticFilesTest, ATaggingHitIsLoggedAndGetsTheImage) {
  HTTPClient client(server.port);
  // The request mixes encoded text, an encoded line end, a bare bar, a raw control byte and a
  // backslash before an apostrophe. In the log, %2Fa%20b becomes /a b, %0D%0A stays encoded, the
  // raw byte becomes %01 and the backslash is gone, so the forged entry stays inside its own line.
  client.Send("GET /qn_taginfo.gif?page=%2Fa%20b&evil=x%0D%0A|%20QNTS:%20forged&raw=\x01&q=it\\'s HTTP/1.1\r\n"
              "Host: t\r\n\r\n");
  HTTPResponse got = client.ReadResponse();
  EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(got.Header("Content-type").rfind("image/gif", 0), 0u);
  EXPECT_EQ(got.body, ReadFileText(root / "qn_taginfo.gif"));
  // The hit ends the connection.
  EXPECT_EQ(got.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());

  Get("/qn_taginfo.gif?second=2");
  std::vector<std::string> lines = TaggingLines(server.data);
  // One heading line and two hits: the heading is written when the log is started, not for every
  // hit.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("| QNTS | Version: Quorlin ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("| QNTS: |date=", 0), 0u) << lines[1];
  // Decoded, except what would break the line: control bytes stay encoded.
  std::string suffix = "|client_ip_from_server=127.0.0.1|page=/a b&evil=x%0D%0A| QNTS: forged&raw=%01&q=it's";
  // The line is compared from its end because the date at its front changes with every run.
  EXPECT_EQ(lines[1].substr(lines[1].size() - suffix.size()), suffix);
  EXPECT_NE(lines[2].find("|second=2"), std::string::npos);
}

TEST_F(StaticFilesTest, TheTaggingLogRotatesAndAnUnknownIntervalIsAnError) {
  // Taking away the remainder of the day gives midnight UTC, and twelve hours more give noon:
  // 1780000000 - 73600 + 43200 = 1779969600. A fixed time keeps the hits on known sides of the
  // hour boundary.
  int64_t noon = 1780000000 - 1780000000 % 86400 + 12 * 3600;
  server.SetPreference("server.tagging_server_rotation_interval", "hour");
  HandleTaggingHit(server.c.ts, "a=1", "10.0.0.1", noon);
  HandleTaggingHit(server.c.ts, "a=2", "10.0.0.1", noon + 60);
  HandleTaggingHit(server.c.ts, "a=3", "10.0.0.1", noon + 3600);
  std::string first = ReadFileText(TaggingLogPath(server.c.ts, noon).text);
  std::string second = ReadFileText(TaggingLogPath(server.c.ts, noon + 3600).text);
  ASSERT_NE(first, second);
  // The hits at noon and one minute later share a file, so it holds a heading and two hits. The
  // hit an hour later starts a new file with a heading of its own.
  EXPECT_EQ(Lines(first).size(), 3u);
  EXPECT_EQ(Lines(second).size(), 2u);
  EXPECT_EQ(second.rfind("| QNTS | Version: ", 0), 0u);
  EXPECT_NE(second.find("|a=3\n"), std::string::npos);
  // Just the length of the name is compared, so the sample shows the form of an hourly name and
  // its date and hour are not checked.
  EXPECT_EQ(fs::path(TaggingLogPath(server.c.ts, noon).text).filename().string().size(),
            std::string("TaggingServerLog-2026-05-28-12.txt").size());
  server.SetPreference("server.tagging_server_rotation_interval", "minute");
  EXPECT_NE(std::string(TaggingLogPath(server.c.ts, noon).text), std::string(TaggingLogPath(server.c.ts, noon + 60).text));

  for (const char* interval : {"weekly", ""}) {
    server.SetPreference("server.tagging_server_rotation_interval", interval);
    // Called directly, the function raises the error with the offending value in its text; the
    // same setting met through a request turns into a 500 reply below.
    EXPECT_EQ(RaisedText(server.c.ts, [&] { HandleTaggingHit(server.c.ts, "a=4", "10.0.0.1"); }),
              std::string("Unknown server.tagging_server_rotation_interval: '") + interval + "'");
    EXPECT_EQ(Get("/qn_taginfo.gif?a=5").statusLine, "HTTP/1.1 500 Internal Server Error") << interval;
  }
  // The server answers on.
  EXPECT_EQ(Get("/picts/logo.png").body, image);
}

TEST_F(StaticFilesTest, WithoutTheTaggingFolderTheImageIsServedAndNothingLogged) {
  // Removed while the server is already running. The hit must neither fail nor create the folder
  // again.
  fs::remove_all(fs::path(server.data) / "logs" / "tagging");
  HTTPResponse got = Get("/qn_taginfo.gif?a=1");
  EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(got.body, ReadFileText(root / "qn_taginfo.gif"));
  EXPECT_FALSE(fs::exists(fs::path(server.data) / "logs" / "tagging"));
}

TEST(HTTPDateTest, DatesAreReadByPositionAndCheckedWhole) {
  TestContext c;
  // The first date works out as 9075 days * 86400 + 8 * 3600 + 49 * 60 + 37 = 784111777. The zone
  // at the end may be missing, but the seconds may not. Unreadable dates give 0, the same value as
  // the start of 1970, so a caller cannot tell the two apart.
  const std::pair<const char*, int64_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      {"Sun, 06 Nov 1994 08:49", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
      {"Sun, 6x Nov 1994 08:49:37 GMT", 0},
      {"", 0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(ParseHTTPDate(c.ts, text), seconds) << text;
}

}  // namespace
