// The request text that the CGI front end hands to a request handler: the body read from
// standard input as announced, and the header lines taken from the CGI variables.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "config/globals_struct.h"
#include "program/cgi_front_end.h"
#include "core/ipc_files.h"
#include "core/thread_ostream.h"
#include "test_support.h"

namespace {

// Sets CGI variables for one test and puts the earlier values back.
using VariableValues = std::map<std::string, std::optional<std::string>>;

class CGIVariables {
 public:
  explicit CGIVariables(const VariableValues& values) {
    for (const auto& [name, value] : values) {
      const char* old = getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ~CGIVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The body read from a pipe whose writer sends the bytes in small pieces (the bytes the
// reader leaves must fit in the pipe).
std::string BodyThroughPipe(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size(); at += 1000) {
      size_t n = bytes.size() - at < 1000 ? bytes.size() - at : 1000;
      EXPECT_EQ(write(fds[1], bytes.data() + at, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  std::string body = ReadCGIBody(fds[0]);
  writer.join();
  close(fds[0]);
  return body;
}

TEST(CGIFrontEndTest, TheBodyIsReadWholeAsAnnouncedWithItsNulBytes) {
  std::string bytes = "a=1&b=" + std::string(70000, 'x') + std::string("\0\0tail", 6);
  {
    CGIVariables set(VariableValues{{"CONTENT_LENGTH", " " + std::to_string(bytes.size())}});
    EXPECT_TRUE(BodyThroughPipe(bytes) == bytes);
  }
  {
    // Fewer bytes than announced: what came is the body.
    CGIVariables set(VariableValues{{"CONTENT_LENGTH", std::to_string(bytes.size() + 50)}});
    EXPECT_TRUE(BodyThroughPipe(bytes) == bytes);
  }
  {
    // More bytes than announced: only the announced ones.
    CGIVariables set(VariableValues{{"CONTENT_LENGTH", "+5"}});
    EXPECT_EQ(BodyThroughPipe("a=1&b=2"), "a=1&b");
  }
  for (const char* unusable : {"-5", "0", "junk"}) {
    CGIVariables set(VariableValues{{"CONTENT_LENGTH", unusable}});
    EXPECT_EQ(BodyThroughPipe("abc"), "") << unusable;
  }
  CGIVariables none(VariableValues{{"CONTENT_LENGTH", std::nullopt}});
  EXPECT_EQ(BodyThroughPipe("abc"), "");
}

TEST(CGIFrontEndTest, TheRequestTextCarriesTheCGIVariables) {
  TestContext c;
  // A CGI process is never the master: the request names master 0.
  RunStateGuard state;
  bool wasCgi = GetProcessCgiMode();
  SetProcessCgiMode(true);
  struct RestoreCgi {
    bool on;
    ~RestoreCgi() { SetProcessCgiMode(on); }
  } restore{wasCgi};
  c.gs->executableName = "QuorlinCL";
  c.gs->remoteHost = "10.1.2.3";
  {
    CGIVariables set(VariableValues{{"QUERY_STRING", "dp=index"},
                      {"HTTP_ACCEPT", "text/html"},
                      {"HTTP_COOKIE", "s=1"},
                      {"HTTP_HOST", "example.test"},
                      {"HTTP_X_FORWARDED_HOST", std::nullopt}});
    std::string body("x=\0y", 4);
    EXPECT_TRUE(CGIRequestText(c.ts, body) == std::string("POST /QuorlinCL?dp=index HTTP/1.0\r\n"
                                                          "Quorlin-CGI-Mode: true\r\n"
                                                          "Accept: text/html\r\n"
                                                          "Cookie: s=1\r\n"
                                                          "Host: example.test\r\n"
                                                          "Source-IP: 10.1.2.3\r\n"
                                                          "Master-PID: 0\r\n"
                                                          "Content-length: 4\r\n\r\n") +
                                                  body);
  }
  // A body of two bytes goes under GET; without a query there is no "?"; a value with a
  // line end would make a header line of its own and is left out.
  CGIVariables set(VariableValues{{"QUERY_STRING", std::nullopt},
                    {"HTTP_ACCEPT", std::nullopt},
                    {"HTTP_COOKIE", "a=1\r\nSource-IP: 127.0.0.1"},
                    {"HTTP_HOST", std::nullopt},
                    {"HTTP_X_FORWARDED_HOST", "proxy.test"}});
  std::string text = CGIRequestText(c.ts, "ab");
  EXPECT_EQ(text.rfind("GET /QuorlinCL HTTP/1.0\r\nQuorlin-CGI-Mode: true\r\nX-Forwarded-Host: proxy.test\r\n"
                       "Source-IP: 10.1.2.3\r\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Content-length: 2\r\n\r\nab"), std::string::npos);
  EXPECT_EQ(text.find("Cookie"), std::string::npos);
}

}  // namespace
