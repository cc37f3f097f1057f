// What a request-handler process reads from its request: the request line and headers,
// cookies, POST variables, MIME types; and the request run as a command line.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/base64.h"
#include "core/ipc_files.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "web/request_headers.h"
#include "web/web_request.h"

namespace {

// Feeds raw request text to the parsing functions and checks where each piece lands: fields of the
// globals struct, nodes of the configuration trees, or maps on the thread and globals. The fixture
// copies the data directory into a scratch directory and builds its context on that copy, so tests
// may change preferences. Its members are initialised in declaration order and each needs the one
// before it, so they must not be reordered. The derived fixture further down goes one step on: it
// runs a whole request as a command line and looks at the arguments, the variables and the error
// that ended the run.
class RequestParsingTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  ThreadStruct* ts = c.ts;

  std::string Header(const char* name) {
    ConfigNode* node = c.gs->internal->GetSubnode(ts, (std::string("http_headers.") + name).c_str(), false, false, false,
                                                  false);
    return node == nullptr ? "<none>" : node->GetStringValue(ts);
  }
  std::string Internal(const char* path) {
    ConfigNode* node = c.gs->internal->GetSubnode(ts, path, false, false, false, false);
    return node == nullptr ? "<none>" : node->GetStringValue(ts);
  }
  // Cookies are kept twice, in this tree and in the map that Cookies() copies. The tree cannot
  // hold dotted names, so a test of such a cookie has to read the map.
  std::string VolatileCookie(const char* name) {
    ConfigNode* node =
        c.gs->volatileRoot->GetSubnode(ts, (std::string("cookies.") + name).c_str(), false, false, false, false);
    return node == nullptr ? "<none>" : node->GetStringValue(ts);
  }
  std::map<std::string, std::string> Cookies() { return ts->requestCookies; }
};

TEST_F(RequestParsingTest, RequestLineAndHeadersFillTheRequestFields) {
  // The password holds a colon of its own, to show that the decoded text is split at the first
  // colon: "ann" and "se:cret".
  std::string credentials = Base64EncodeString(ts, "ann:se:cret").text;
  // Two lines here are passed over without an error: the one with no colon, and the last one,
  // which lacks its CRLF and so does not count as a line.
  ParseHTTPHeaders(ts, "POST /QuorlinCL?dp=index HTTP/1.1\r\n"
                       "Host: stats.example.com\r\n"
                       "user-agent:   Mozilla/5.0 (X11)\r\n"
                       "X-Forwarded-Host: proxy.example.com\r\n"
                       "Referer: http://a.example/p?q=1\r\n"
                       "Source-IP: 10.1.2.3\r\n"
                       "Stats-Server-IP: 10.0.0.5\r\n"
                       "Stats-Server-Port: 8988\r\n"
                       "Authorization: Basic " + credentials + "\r\n"
                       "X-Note: first\r\n"
                       "no colon here\r\n"
                       "X-Note: second\r\n"
                       "X.Dotted: kept out of the tree\r\n"
                       "Trailing: not a line");
  EXPECT_STREQ(ts->requestMethod.text, "POST");
  EXPECT_STREQ(c.gs->requestPath.text, "/QuorlinCL?dp=index");
  EXPECT_STREQ(c.gs->requestHost.text, "stats.example.com");
  // The field is filled although the header was sent in lower case; the tree lookups below, by
  // contrast, need the name exactly as sent.
  EXPECT_STREQ(c.gs->userAgent.text, "Mozilla/5.0 (X11)");
  EXPECT_STREQ(c.gs->requestForwardedHost.text, "proxy.example.com");
  EXPECT_STREQ(c.gs->referrer.text, "http://a.example/p?q=1");
  EXPECT_STREQ(c.gs->clientAddress.text, "10.1.2.3");
  EXPECT_STREQ(c.gs->serverHostname.text, "10.0.0.5");
  EXPECT_EQ(c.gs->webServerPort, 8988);
  EXPECT_FALSE(c.gs->cgiMode);
  // Names as sent, values without the blanks after the colon; the last of a name wins.
  EXPECT_EQ(Header("user-agent"), "Mozilla/5.0 (X11)");
  EXPECT_EQ(Header("User-Agent"), "<none>");
  EXPECT_EQ(Header("X-Note"), "second");
  EXPECT_EQ(Header("Trailing"), "<none>");
  EXPECT_EQ(Internal("authorization_basic_username"), "ann");
  EXPECT_EQ(Internal("authorization_basic_password"), "se:cret");

  // A second request of the process starts from empty fields.
  ParseHTTPHeaders(ts, "GET / HTTP/1.0\r\n");
  EXPECT_STREQ(c.gs->requestPath.text, "/");
  EXPECT_STREQ(c.gs->userAgent.text, "");
  EXPECT_STREQ(c.gs->referrer.text, "");
  EXPECT_EQ(Header("X-Note"), "<none>");
}

TEST_F(RequestParsingTest, ValuesOfTheServingProcessAndAuthorizationForms) {
  // The process id and the information directory are read back below without ts or c, so the guard
  // is taken before the first parse changes them.
  RunStateGuard runState;
  std::string other = scratch.str() + "/elsewhere";
  ParseHTTPHeaders(ts, "GET / HTTP/1.1\r\nMaster-PID: 4242\r\nQuorlin-CGI-Mode: anything\r\nVedIvuzidarInfoDir: " +
                           other + "\r\nAuthorization: Bearer abc\r\n");
  EXPECT_EQ(GetMasterProcessId(), 4242);
  // The presence of the header turns the mode on; its value, here "anything", does not have to be
  // a truth word.
  EXPECT_TRUE(c.gs->cgiMode);
  // The directory was sent without a closing slash and comes back with one.
  EXPECT_EQ(std::string(get_log_analysis_info_directory().text), other + "/");
  // Only Basic credentials are read; anything else is no credentials at all.
  EXPECT_EQ(Internal("authorization_basic_username"), "<none>");

  std::string noColon = Base64EncodeString(ts, "justaname").text;
  ParseHTTPHeaders(ts, "GET / HTTP/1.1\r\nMaster-PID: none\r\nAuthorization: Basic " + noColon + "\r\n");
  // A value that is not a number gives 0 and replaces the 4242 of the request before.
  EXPECT_EQ(GetMasterProcessId(), 0);
  // Basic credentials without a colon leave both nodes present but empty, unlike the Bearer
  // request above, which leaves no node.
  EXPECT_EQ(Internal("authorization_basic_username"), "");
  EXPECT_EQ(Internal("authorization_basic_password"), "");
}

TEST_F(RequestParsingTest, ARequestLineWithoutMethodPathAndProtocolIsRefused) {
  // The last text has all three parts but no CRLF, so it is refused like the incomplete ones.
  for (const char* text : {"GET /\r\n", "GET\r\n", "\r\n", "", "GET / HTTP/1.0"}) {
    EXPECT_EQ(RaisedMessage(ts, [&] { ParseHTTPHeaders(ts, text); }), "$lang_messages.ERROR_INVALID_HTTP_HEADER")
        << text;
  }
  // RaisedMessage gives the name of the language message, RaisedText the wording a reader sees;
  // both are checked.
  EXPECT_NE(RaisedText(ts, [&] { ParseHTTPHeaders(ts, "BAD\r\n"); }).find("method, a path and a protocol"),
            std::string::npos);
}

TEST_F(RequestParsingTest, CookiesSplitAtSemicolonAndBlank) {
  struct Case {
    const char* header;
    std::map<std::string, std::string> cookies;
  };
  // The separator is the semicolon and the blank together, so "a=1;b=2" is one cookie with the
  // value "1;b=2". The first equals sign ends the name, a piece without one is dropped, and an
  // empty name is kept. A repeated name takes its last value.
  const Case cases[] = {
      {"a=1; b=2; flag", {{"a", "1"}, {"b", "2"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"s=%41+b; s=late", {{"s", "late"}}},
      {"", {}},
      {"=x; y=", {{"", "x"}, {"y", ""}}},
  };
  for (const Case& k : cases) {
    // The whole map is compared, so cookies of the case before must be gone.
    ts->requestCookies.clear();
    ParseHTTPHeaders(ts, std::string("GET / HTTP/1.1\r\nCookie: ") + k.header + "\r\n");
    EXPECT_EQ(Cookies(), k.cookies) << k.header;
  }
  // The header name is matched without letter case, and the cookies land in
  // volatile.cookies too, except names that cannot be one node name.
  ts->requestCookies.clear();
  ParseHTTPHeaders(ts, "GET / HTTP/1.1\r\ncookie: session_id=abc; x.y=dot\r\n");
  EXPECT_EQ(Cookies(), (std::map<std::string, std::string>{{"session_id", "abc"}, {"x.y", "dot"}}));
  EXPECT_EQ(VolatileCookie("session_id"), "abc");
  EXPECT_EQ(Header("cookie"), "session_id=abc; x.y=dot");
  // Had "x.y" been stored by its path, it would have made a node x with a child y; neither may
  // appear.
  EXPECT_EQ(c.gs->volatileRoot->GetSubnode(ts, "cookies.x", false, false, false, false), nullptr);
}

TEST_F(RequestParsingTest, PostBodiesBecomeDecodedVariables) {
  struct Case {
    const char* body;
    std::map<std::string, std::string> variables;
  };
  // The body is split before values are decoded, so "b=%26" gives "&" without starting a new
  // variable. Names are not decoded: "%41" stays as it is. CRLFs around the body and empty pieces
  // between ampersands are ignored, and a variable with an empty name is dropped, where a cookie
  // would be kept.
  const Case cases[] = {
      {"a=x+y&b=%26&c=%2B", {{"a", "x y"}, {"b", "&"}, {"c", "+"}}},
      {"e=&%41=1", {{"e", ""}, {"%41", "1"}}},
      {"a=1\r\n", {{"a", "1"}}},
      {"\r\n\r\na=1\r\n\r\n", {{"a", "1"}}},
      {"", {}},
      {"\r\n", {}},
      {"a=1&", {{"a", "1"}}},
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"=x&a=1", {{"a", "1"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"t=a%0Ab", {{"t", "a\nb"}}},
  };
  for (const Case& k : cases) {
    c.gs->postVariables.clear();
    ParsePOSTBody(ts, k.body);
    EXPECT_EQ(c.gs->postVariables, k.variables) << k.body;
  }
  // This reads what the last case of the table left behind, so the "t" case has to stay last.
  EXPECT_STREQ(get_post_variable(ts, "t").text, "a\nb");
  EXPECT_STREQ(get_post_variable(ts, "missing").text, "");
  // A piece with text but no equals sign is an error, even after a good pair; the cookie parser
  // just skips such a piece.
  for (const char* body : {"a=1&junk", "justtext"}) {
    EXPECT_EQ(RaisedMessage(ts, [&] { ParsePOSTBody(ts, body); }), "$lang_messages.ERROR_HTTP_POST_FORMAT") << body;
  }
}

TEST_F(RequestParsingTest, MimeTypesComeFromThePreferencesByTheLastExtension) {
  // The extension is matched with its letter case, so "a.PNG" is unknown, and a dot in a directory
  // name does not count: "dir.png/file" has no extension.
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},           {"/picts/a.b.css", "text/css"},   {"x.js", "application/x-javascript"},
      {"a", "unknown/unknown"},         {"a.xyz", "unknown/unknown"},     {"a.PNG", "unknown/unknown"},
      {"a.", "unknown/unknown"},        {"dir.png/file", "unknown/unknown"},
  };
  for (const auto& [name, type] : cases) EXPECT_STREQ(get_mime_type(ts, name).text, type) << name;
  EXPECT_TRUE(is_static_file_request(ts, "/a.png"));
  // With a query the same path is no longer a static file, and goes the way of a page request.
  EXPECT_FALSE(is_static_file_request(ts, "/a.png?x=1"));
  EXPECT_FALSE(is_static_file_request(ts, "/QuorlinCL"));
  // An empty type counts as known.
  config_set_string(ts, c.gs->preferences, "miscellaneous.mime_types.bin", "");
  EXPECT_TRUE(is_static_file_request(ts, "/x.bin"));
  // The list must be there.
  ConfigNode* misc = c.gs->preferences->GetSubnode(ts, "miscellaneous");
  // Without the list even a common extension raises an error instead of falling back to
  // "unknown/unknown". This comes last because the lookups above need the list.
  misc->DeleteNode(ts, misc->GetSubnode(ts, "mime_types"));
  EXPECT_NE(RaisedText(ts, [&] { get_mime_type(ts, "a.png"); }), "<nothing raised>");
}

TEST_F(RequestParsingTest, TracedHeadersHideCredentialsAndCookies) {
  // Names are matched without letter case but shown as sent, and the lone CR at the end must
  // survive, since header texts may end that way.
  std::string shown = HeadersForTrace("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YTpi\r\ncookie: s=1\r\n"
                                      "Proxy-Authorization: x\r\nX: y\r");
  EXPECT_EQ(shown, "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: <hidden>\r\ncookie: <hidden>\r\n"
                   "Proxy-Authorization: <hidden>\r\nX: y\r");
}

// ---- Requests as command lines ----

class WebRequestTest : public RequestParsingTest {
 protected:
  RunStateGuard runState;
  // Running a request marks the web server as started, and that flag is read without the context.
  // The destructor puts the old value back so that it does not leak into later tests.
  bool wasStarted = IsWebServerStarted();
  ~WebRequestTest() override { SetWebServerStarted(wasStarted); }

  // Gives the text of the error that ended the run, or "<nothing raised>" if it ended without one.
  std::string Run(std::string headers, const std::string& body = std::string()) {
    return RaisedText(ts, [&] { RunWebRequestAsCommandLine(ts, headers, body); });
  }
  std::vector<std::string> Arguments() {
    std::vector<std::string> list;
    for (const sstring& a : c.gs->commandLineArguments) list.push_back(a.text);
    return list;
  }
  bool AccessLogged() { return std::filesystem::exists(std::filesystem::path(data) / "WebServerAccessLog"); }
};

TEST_F(WebRequestTest, TheQueryStringBecomesTheSecondArgumentUndecoded) {
  std::string raised = Run("GET /QuorlinCL?dp=index&x=%41+b HTTP/1.1\r\nHost: h\r\nSource-IP: 1.2.3.4\r", "ignored=1");
  // The whole query is a single argument: it is neither split at "&" nor decoded, so "%41+b"
  // arrives unchanged.
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"QuorlinCL", "dp=index&x=%41+b"}));
  EXPECT_TRUE(c.gs->webOrCGIMode);
  EXPECT_TRUE(c.gs->requestFromWebServer);
  EXPECT_TRUE(IsWebServerStarted());
  // A GET request's body is not read.
  EXPECT_TRUE(c.gs->postVariables.empty());
  // Pages are not part of this build: the run ends with an error, and a run that ends
  // with an error is not logged.
  EXPECT_NE(raised, "<nothing raised>");
  EXPECT_FALSE(AccessLogged());
}

TEST_F(WebRequestTest, APostRequestUsesItsBodyAndItsQuery) {
  Run("POST /QuorlinCL?dp=x HTTP/1.1\r\nHost: h\r\n", "lpw=secret&user=ann\r\n");
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"QuorlinCL", "dp=x"}));
  EXPECT_EQ(c.gs->postVariables, (std::map<std::string, std::string>{{"lpw", "secret"}, {"user", "ann"}}));
  // The two variables of the body are counted; "dp" from the query is not among them.
  EXPECT_EQ(c.gs->requestVariableCount, 2);
}

TEST_F(WebRequestTest, ARequestWithoutQueryRunsWithoutOptionsAndStartsNoServer) {
  std::string raised = Run("GET / HTTP/1.1\r\nHost: h\r");
  // The first argument is the program name even though the path is just "/", so it is not taken
  // from the path.
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"QuorlinCL"}));
  // A run without options on the command line would start the web server; a request's
  // run never does.
  EXPECT_EQ(raised.find("serving its web interface"), std::string::npos) << raised;
  EXPECT_NE(raised, "<nothing raised>");
  EXPECT_EQ(c.gs->listeningSocket, -1);
  // A built-in action is refused to an unauthenticated request: the run shows the
  // authentication page instead and ends there.
  std::string refused = Run("GET /?a=list_profiles HTTP/1.1\r\nHost: h\r");
  EXPECT_NE(refused, "<nothing raised>");
  EXPECT_EQ(config_get_string(ts, c.gs->volatileRoot, "authentication_state"), std::string("not_authenticated"));
  EXPECT_FALSE(ts->authenticated);
  EXPECT_FALSE(AccessLogged());
  // A request line that cannot be read ends the run before it starts.
  EXPECT_NE(Run("GARBAGE\r").find("method, a path and a protocol"), std::string::npos);
}

}  // namespace
