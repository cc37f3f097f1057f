// Where page text goes, and the header lines of a response in the program's own server
// and in a CGI program.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/fstring.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "memory_socket.h"
#include "web/server_util.h"

namespace {

// The process-wide switches of page output, put back at the end of a test.
struct OutputStateGuard {
  // Both members read the process-wide values while the guard is being built, before a test body
  // can change them, so the destructor puts back the earlier state even when a failed ASSERT
  // leaves the test early.
  bool started = IsWebServerStarted();
  fstring* pageBuffer = GetHTTPHandlerProcessPageBuffer();
  ~OutputStateGuard() {
    SetWebServerStarted(started);
    SetHTTPHandlerProcessPageBuffer(pageBuffer);
  }
};

// Members are built in the order they stand: the data directory copy needs the scratch folder, the
// context needs the copy, and the connection needs the context's thread. Keep that order when
// adding members.
class ResponseOutputTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  OutputStateGuard guard;
  std::ostringstream standardOutput;
  MemorySocket connection{c.ts, {}};

  void SetUp() override {
    c.gs->standardOutput = &standardOutput;
    c.gs->webOrCGIMode = true;
  }
  // The stream and the connection are declared after the context and so are destroyed before it.
  // Their pointers are taken out here, while both still exist, so the context never holds a
  // dangling one during its own destruction.
  void TearDown() override {
    c.ts->connectionSocket = nullptr;
    c.gs->standardOutput = nullptr;
    c.gs->outputRedirectBuffer = nullptr;
  }

  // The own server's header as the connection received it.
  std::string ServerHeader(const char* status, const char* type, int64_t length, bool end, bool staticFile) {
    SetWebServerStarted(true);
    c.ts->connectionSocket = &connection;
    // What the connection received adds up over calls, so it is emptied to return one header
    // alone. Its isHTTP11 and lastRequest flags are left as the test set them.
    connection.written.clear();
    SendHeader(c.ts, status, type, length, end, staticFile);
    return connection.written;
  }

  static std::string Field(const std::string& header, const std::string& name) {
    size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    size_t start = at + name.size() + 4;
    return header.substr(start, header.find("\r\n", start) - start);
  }
};

TEST_F(ResponseOutputTest, TextGoesToTheFirstSinkThatExists) {
  fstring* capture = c.ts->GetEmptyFstring();
  fstring* page = c.ts->GetEmptyFstring();
  // The socket stays set for the whole test. That the later texts still go elsewhere shows that a
  // socket alone does not decide: the server must count as started, and no buffer may be set.
  c.ts->connectionSocket = &connection;

  SetWebServerStarted(true);
  c.ts->Output("to the client");
  c.ts->Output("");
  EXPECT_EQ(connection.written, "to the client");

  SetWebServerStarted(false);
  c.ts->Output2("to standard", " output");
  EXPECT_EQ(standardOutput.str(), "to standard output");

  SetHTTPHandlerProcessPageBuffer(page);
  c.ts->Output3("to ", "the ", "page");
  // Now both buffers are set, and the capture wins over the page buffer.
  c.gs->outputRedirectBuffer = capture;
  c.ts->Output4("to ", "the ", "capture", "");
  EXPECT_EQ(std::string(page->Terminated()), "to the page");
  EXPECT_EQ(std::string(capture->Terminated()), "to the capture");
  // The earlier sinks are compared once more because text must go to one sink only, not be copied
  // to the others.
  EXPECT_EQ(connection.written, "to the client");
  EXPECT_EQ(standardOutput.str(), "to standard output");
  capture->Release();
  page->Release();
}

TEST_F(ResponseOutputTest, NoHeaderOutsideWebRunsInHandlerProcessesOrWhileCapturing) {
  c.gs->webOrCGIMode = false;
  EXPECT_EQ(ServerHeader("200 OK", "text/html", 5, true, false), "");
  c.gs->webOrCGIMode = true;

  fstring* page = c.ts->GetEmptyFstring();
  SetHTTPHandlerProcessPageBuffer(page);
  SendDefaultHeader(c.ts);
  c.ts->Output("page text");
  EXPECT_EQ(std::string(page->Terminated()), "page text");
  // Taken out again so that in the next case the capture alone can be what holds the header back.
  SetHTTPHandlerProcessPageBuffer(nullptr);
  page->Release();

  fstring* capture = c.ts->GetEmptyFstring();
  c.gs->outputRedirectBuffer = capture;
  EXPECT_EQ(ServerHeader("200 OK", "text/html", 5, true, false), "");
  // An empty connection would also result if the header had been diverted into the capture, so the
  // capture is checked as well.
  EXPECT_EQ(capture->length, 0u);
  c.gs->outputRedirectBuffer = nullptr;
  capture->Release();
}

TEST_F(ResponseOutputTest, ACGIHeaderHasNoStatusDateOrServerLine) {
  SetWebServerStarted(false);
  // The extra lines bring their own CR LF and are put in unchanged, between the length and the
  // type.
  c.ts->responseExtraHeaders = "Set-Cookie: a=b\r\n";
  SendHeader(c.ts, "200 OK", "text/html", 12, true, false);
  EXPECT_EQ(standardOutput.str(),
            "Content-length: 12\r\nSet-Cookie: a=b\r\nContent-type: text/html; charset=UTF-8\r\n"
            "Content-language: en\r\n\r\n");
  c.ts->responseExtraHeaders = "";
}

TEST_F(ResponseOutputTest, TheOwnServersHeaderFollowsTheConnection) {
  // The connection starts out as HTTP/1.0, which gets no keep-alive lines. A length of 0 is still
  // written as a line, while the -1 further down leaves the line out.
  std::string http10 = ServerHeader("404 Not Found", "text/html", 0, true, false);
  EXPECT_EQ(http10.substr(0, http10.find("\r\n")), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(Field(http10, "Content-length"), "0");
  EXPECT_EQ(Field(http10, "Cache-Control"), "max-age=0");
  EXPECT_EQ(Field(http10, "Server"), std::string("Quorlin/") + get_version_string().text);
  EXPECT_EQ(Field(http10, "Keep-Alive"), "<none>");
  EXPECT_EQ(Field(http10, "Connection"), "<none>");
  EXPECT_EQ(http10.substr(http10.size() - 4), "\r\n\r\n");

  connection.isHTTP11 = true;
  std::string kept = ServerHeader("200 OK", "text/html", -1, false, false);
  EXPECT_EQ(kept.substr(0, kept.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(kept, "Keep-Alive"), "timeout=60, max=100");
  EXPECT_EQ(Field(kept, "Connection"), "Keep-Alive");
  EXPECT_EQ(Field(kept, "Content-length"), "<none>");
  EXPECT_NE(kept.substr(kept.size() - 4), "\r\n\r\n");  // the caller ends the header

  // isHTTP11 is still true from the step before, so the change from Keep-Alive to close comes from
  // lastRequest alone.
  connection.lastRequest = true;
  std::string last = ServerHeader("200 OK", "gif/data", 3, true, false);
  EXPECT_EQ(Field(last, "Connection"), "close");
  EXPECT_EQ(Field(last, "Keep-Alive"), "<none>");
  EXPECT_EQ(Field(last, "Accept-Ranges"), "image/gif");
  // The lines come in their fixed order.
  EXPECT_LT(last.find("Date: "), last.find("Cache-Control: "));
  EXPECT_LT(last.find("Server: "), last.find("Connection: "));
  EXPECT_LT(last.find("Connection: "), last.find("Content-length: "));
  EXPECT_LT(last.find("Content-length: "), last.find("Content-type: "));
}

TEST_F(ResponseOutputTest, StaticFilesOfScriptStyleAndImageTypesMayBeKeptFourHours) {
  std::string png = ServerHeader("200 OK", "image/png", 10, false, true);
  EXPECT_EQ(Field(png, "Cache-Control"), "max-age=14400");
  std::string date = Field(png, "Date");
  std::string expires = Field(png, "Expires");
  struct tm dateParts = {}, expiresParts = {};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &dateParts), nullptr) << date;
  ASSERT_NE(strptime(expires.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &expiresParts), nullptr) << expires;
  // Both times are taken from the same header, so the clock of the machine does not matter: 4
  // hours * 3600 = 14400 seconds, the same number as max-age.
  EXPECT_EQ(timegm(&expiresParts) - timegm(&dateParts), 14400);

  // Being a static file is not enough: HTML gets max-age=0 and an Expires equal to its Date.
  std::string html = ServerHeader("200 OK", "text/html", 10, false, true);
  EXPECT_EQ(Field(html, "Cache-Control"), "max-age=0");
  EXPECT_EQ(Field(html, "Expires"), Field(html, "Date"));
}

TEST_F(ResponseOutputTest, TheCharsetComesFromThePreferencesOrTheLanguage) {
  EXPECT_EQ(Field(ServerHeader("200 OK", "text/plain", 1, true, false), "Content-type"), "text/plain; charset=UTF-8");
  std::string csv = ServerHeader("200 OK", "text/csv", 1, true, false);
  EXPECT_EQ(Field(csv, "Content-type"), "text/csv");
  EXPECT_EQ(Field(csv, "Content-language"), "<none>");
  EXPECT_EQ(Field(ServerHeader("200 OK", "application/vnd.ms-excel", 1, true, false), "Content-type"),
            "application/vnd.ms-excel");
  EXPECT_EQ(Field(ServerHeader("200 OK", "", 1, true, false), "Content-type"), "<none>");

  config_set_string(c.ts, c.gs->preferences, "miscellaneous.charset", "ISO-8859-1");
  EXPECT_EQ(Field(ServerHeader("200 OK", "text/html", 1, true, false), "Content-type"),
            "text/html; charset=ISO-8859-1");
  // A charset set to the empty string is not replaced by the UTF-8 default. The search includes
  // the CR LF to prove that nothing follows the equals sign.
  config_set_string(c.ts, c.gs->preferences, "miscellaneous.charset", "");
  std::string empty = ServerHeader("200 OK", "text/html", 1, true, false);
  EXPECT_NE(empty.find("Content-type: text/html; charset=\r\n"), std::string::npos) << empty;
}

TEST_F(ResponseOutputTest, HTTPDatesAreInEnglishAndUTC) {
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 4102444800 is above 2147483647, the largest signed 32-bit value, so a narrower time type would
  // give a wrong date here.
  EXPECT_EQ(HTTPDate(4102444800LL), "Fri, 01 Jan 2100 00:00:00 GMT");
}

}  // namespace
