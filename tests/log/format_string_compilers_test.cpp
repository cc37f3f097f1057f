// Server format strings compiled into fields, date and time formats and a parsing
// expression: Apache LogFormat, EZproxy and the proxy custom format.
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/errors.h"
#include "log/format_string_compilers.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_filters.h"
#include "log_test_support.h"

namespace {

const std::string kQuote = "\"";
const std::string kBracketedDateTime =
    "\\[([0-9][0-9]/[A-Z][a-z][a-z]/[0-9][0-9][0-9][0-9]:[0-9][0-9]:[0-9][0-9]:[0-9][0-9]) [+-][0-9][0-9][0-9][0-9]\\]";

class FormatStringTest : public LogProfileTest {
 protected:
  FormatStringTest() { UseProfile(""); }
  std::string Format(const char* key) { return config_get_string(ts, profile, (std::string("log.format.") + key).c_str()); }
  // The fields in order, each "name type", up to the first derived one.
  std::vector<std::string> FieldList() {
    get_log_fields_info(ts);
    std::vector<std::string> list;
    ConfigNode* fields = profile->GetSubnode(ts, "log.fields");
    for (int64_t i = 0; i < fields->NumNodes(ts); i++) {
      ConfigNode* field = fields->SubnodeAt(i);
      if (field->GetSubnode(ts, "derived_from_1", false, false) != nullptr) break;
      list.push_back(std::string(field->GetName()) + " " + config_get_string(ts, field, "type"));
    }
    return list;
  }
  std::string Value(LogEntry& entry, const char* field) { return entry.GetFieldValue(ts, FindLogFieldIndex(ts, field)); }
};

TEST_F(FormatStringTest, ApacheCombinedStringGivesItsExpressionAndFieldOrder) {
  CompileApacheFormatString(ts, "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"");
  EXPECT_EQ(Format("parsing_regular_expression"),
            "^([^ ]*) ([^ ]*) ([^ ]*) " + kBracketedDateTime + " \"([^ ]*) ([^ ]*) ([^\"]*)\" ([^ ]*) ([^ ]*) " +
                "\"([^\"]*)\" \"([^\"]*)\"$");
  // The referrer and the agent have the types from which search engines, browsers and
  // spiders are derived; the request's page is the page field.
  EXPECT_EQ(FieldList(), (std::vector<std::string>{"hostname host", "client_id flat", "authenticated_user flat",
                                                   "date_time date_time", "operation flat", "page page",
                                                   "protocol flat", "server_response integer", "bytes flat",
                                                   "referrer url", "agent agent"}));
  EXPECT_EQ(Format("date_format"), "dd/mmm/yyyy:hh:mm:ss");
  EXPECT_EQ(Format("time_format"), "dd/mmm/yyyy:hh:mm:ss");
  LogFieldsInfo* info = get_log_fields_info(ts);
  EXPECT_EQ(info->url, FindLogFieldIndex(ts, "referrer"));
  EXPECT_EQ(info->agent, FindLogFieldIndex(ts, "agent"));
  EXPECT_GE(info->webBrowser, 0);
  EXPECT_GE(info->searchPhrase, 0);

  LogEntry entry(ts,
                 "10.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326 "
                 "\"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
  EXPECT_EQ(Value(entry, "hostname"), "10.0.0.1");
  EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2000 13:55:36");
  EXPECT_EQ(Value(entry, "page"), "/apache_pb.gif");
  EXPECT_EQ(Value(entry, "bytes"), "2326");
  EXPECT_EQ(Value(entry, "referrer"), "http://www.example.com/start.html");
  EXPECT_EQ(Value(entry, "agent"), "Mozilla/4.08 [en] (Win98; I ;Nav)");
}

// The compile's check of its expression is the compile the lines are matched with: one
// compiled expression, its groups the fields placed, and reading a line compiles nothing.
TEST_F(FormatStringTest, TheCheckedExpressionIsTheOneTheLinesAreMatchedWith) {
  const size_t kept = gs->parsingExpressions.size();
  CompileApacheFormatString(ts, "%h %>s %b");
  EXPECT_EQ(gs->parsingExpressions.size(), kept + 1);
  EXPECT_EQ(CountParsingExpressionGroups(ts, Format("parsing_regular_expression").c_str()), 3u);
  LogEntry entry(ts, "10.0.0.1 200 2326");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
  EXPECT_EQ(Value(entry, "hostname"), "10.0.0.1");
  EXPECT_EQ(Value(entry, "bytes"), "2326");
  EXPECT_EQ(gs->parsingExpressions.size(), kept + 1);
}

// Placing a field reads the field list once (when the next field is added), not once more
// when the field is moved into its place.
TEST_F(FormatStringTest, EachFieldPlacedReadsTheFieldListOnce) {
  LogFieldsInfo* info = get_log_fields_info(ts);
  const uint64_t before = info->descriptionsRead;
  CompileApacheFormatString(ts, "%h %>s %b %u %l");
  const uint64_t compiling = info->descriptionsRead - before;
  // The list only grows while compiling, so one read of it per field placed reads at most
  // its final length each time (moving each field again read it twice per field).
  const uint64_t listLength = static_cast<uint64_t>(profile->GetSubnode(ts, "log.fields")->NumNodes(ts));
  EXPECT_LE(compiling, 5 * listLength);
  EXPECT_EQ(FieldList(), (std::vector<std::string>{"hostname host", "server_response integer", "bytes flat",
                                                   "authenticated_user flat", "client_id flat"}));
}

TEST_F(FormatStringTest, ApacheCommonStringAndTheSubExpressionOfTheLastCode) {
  CompileApacheFormatString(ts, "%h %l %u %t \"%r\" %>s %b");
  EXPECT_EQ(Format("parsing_regular_expression"),
            "^([^ ]*) ([^ ]*) ([^ ]*) " + kBracketedDateTime + " \"([^ ]*) ([^ ]*) ([^\"]*)\" ([^ ]*) (.*)$");
  EXPECT_EQ(FieldList().size(), 9u);

  struct Case {
    const char* format;
    std::string expression;
    std::vector<std::string> fields;
    const char* dateFormat;
    const char* timeFormat;
  };
  const Case cases[] = {
      // Literal regular-expression characters are escaped; "\t" is a TAB and sets the
      // stop of the code before it; "%%" is a percent sign.
      {"%v.[%a]\\t%%%D", "^([^.]*)\\.\\[([^]]*)\\]\t%(.*)$", {"server_hostname flat", "source_ip flat", "time_taken flat"},
       "auto", "auto"},
      {"%h\\t%u", "^([^\t]*)\t(.*)$", {"hostname host", "authenticated_user flat"}, "auto", "auto"},
      {"%{%Y%m%d%H%M%S}t %U",
       "^ ?([0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9])([0-9][0-9][0-9][0-9][0-9][0-9]) (.*)$",
       {"date date", "time time", "uri_stem hierarchical"}, "yyyymmdd", "hhmmss"},
      {"%{%T}t %{X-Forwarded-For}i %{Referer}i",
       "^([0-9][0-9]:[0-9][0-9]:[0-9][0-9]) ([^ ]*) (.*)$",
       {"time time", "x_forwarded_for flat", "referrer url"}, "auto", "hh:mm:ss"},
  };
  for (const Case& c : cases) {
    UseProfile("");
    CompileApacheFormatString(ts, c.format);
    EXPECT_EQ(Format("parsing_regular_expression"), c.expression) << c.format;
    EXPECT_EQ(FieldList(), c.fields) << c.format;
    EXPECT_EQ(Format("date_format"), c.dateFormat) << c.format;
    EXPECT_EQ(Format("time_format"), c.timeFormat) << c.format;
  }
}

TEST_F(FormatStringTest, StringsThatCannotBeCompiledAreRefused) {
  struct Case {
    const char* format;
    const char* key;
    const char* parameter;
  };
  const Case cases[] = {
      {"%h %Z", "$lang_messages.ERROR_UNRECOGNIZED_FORMAT_CODE", "Z"},
      {"%h %", "$lang_messages.ERROR_UNRECOGNIZED_FORMAT_CODE", ""},
      {"%h %>", "$lang_messages.ERROR_UNRECOGNIZED_FORMAT_CODE", ""},
      {"%h \\", "$lang_messages.ERROR_UNRECOGNIZED_FORMAT_CODE", "\\"},
      {"%h %{Referer", "$lang_messages.ERROR_UNRECOGNIZED_FORMAT_CODE", "{"},
      // One field twice would shift every later group into the wrong field.
      {"%m \"%r\"", "$lang_messages.ERROR_FORMAT_STRING_FIELD_TWICE", "operation"},
  };
  for (const Case& c : cases) {
    UseProfile("");
    EXPECT_EQ(RaisedMessage(ts, [&] { CompileApacheFormatString(ts, c.format); }), c.key) << c.format;
    EXPECT_EQ(GetErrorParameter(ts, 1), sstring(c.parameter)) << c.format;
    // Nothing of the expression was written.
    EXPECT_EQ(Format("parsing_regular_expression"), "") << c.format;
  }
  UseProfile("");
  EXPECT_EQ(RaisedText(ts, [&] { CompileApacheFormatString(ts, "%h %{%d.%m.%Y}t"); }),
            "Quorlin does not support the %{}t option in your log format string (%d.%m.%Y).  Please contact Quorlin "
            "support to request support for this format.");
  UseProfile("");
  EXPECT_EQ(RaisedMessage(ts, [&] { CompileProxyCustomFormatString(ts, "%a %h"); }),
            "$lang_messages.ERROR_FORMAT_STRING_FIELD_TWICE");
  EXPECT_EQ(RaisedMessage(ts, [&] { CompileProxyCustomFormatString(ts, "%>s"); }),
            "$lang_messages.ERROR_UNRECOGNIZED_FORMAT_CODE");
  EXPECT_EQ(GetErrorParameter(ts, 1), sstring(">"));
}

// A character written in the string stands for itself in the line, also escaped with a
// backslash and in the proxy format: no parenthesis or brace of the string opens a group
// or a repetition of the expression, so every field keeps its own value.
TEST_F(FormatStringTest, CharactersOfTheStringStandForThemselves) {
  CompileApacheFormatString(ts, "%h \\(%u\\) {%>s} [%b]");
  EXPECT_EQ(FieldList(), (std::vector<std::string>{"hostname host", "authenticated_user flat",
                                                   "server_response integer", "bytes flat"}));
  LogEntry entry(ts, "192.0.2.1 (bob) {200} [512]");
  EXPECT_EQ(Value(entry, "hostname"), "192.0.2.1");
  EXPECT_EQ(Value(entry, "authenticated_user"), "bob");
  EXPECT_EQ(Value(entry, "server_response"), "200");
  EXPECT_EQ(Value(entry, "bytes"), "512");

  UseProfile("");
  CompileProxyCustomFormatString(ts, "%a \\%u {%s}");
  EXPECT_EQ(FieldList(), (std::vector<std::string>{"source_ip flat", "authenticated_user flat", "server_response integer"}));
  entry.SetLine(ts, "192.0.2.1 \\carol {403}");
  EXPECT_EQ(Value(entry, "authenticated_user"), "carol");
  EXPECT_EQ(Value(entry, "server_response"), "403");
}

TEST_F(FormatStringTest, EZproxyAndProxyCustomStrings) {
  CompileEZproxyFormatString(ts, "%h %l %u %t \"%r\" %s %b %{Referer}i");
  EXPECT_EQ(FieldList(), (std::vector<std::string>{"hostname host", "username flat", "authenticated_user flat",
                                                   "date_time date_time", "method flat", "url page", "protocol flat",
                                                   "server_response integer", "bytes flat", "referrer url"}));
  EXPECT_STREQ(config_get_string(ts, profile, "log.fields.referrer.hierarchy_dividers"), "/");

  UseProfile("");
  CompileProxyCustomFormatString(ts, "%g %e %h %w/%s %b %m %i %u %H/%D %c");
  EXPECT_EQ(Format("parsing_regular_expression"),
            "([0-9]*\\.[0-9]*) ([^ ]*) ([^ ]*) ([^ ]*)/([^ ]*) ([^ ]*) ([^ ]*) ([^ ]*) ([^ ]*) ([^ ]*)/([^ ]*) ([^ ]*)");
  EXPECT_EQ(FieldList(), (std::vector<std::string>{"date_time date_time", "time_taken flat", "source_ip host",
                                                   "action flat", "server_response integer", "sc_bytes size",
                                                   "operation flat", "url page", "authenticated_user flat",
                                                   "hierarchy flat", "supplier_ip flat", "content_type flat"}));
  EXPECT_EQ(Format("date_format"), "seconds_since_jan1_1970");
  // A squid native line read with it.
  LogEntry entry(ts,
                 "1522663539.541     61 192.168.11.2 TCP_MISS/301 3857 GET http://yahoo.co.jp/ - "
                 "HIER_DIRECT/182.22.59.229 text/html");
  config_set_string(ts, profile, "log.format.parsing_regular_expression",
                    "^([0-9]*\\.[0-9]*) +([^ ]*) ([^ ]*) ([^ ]*)/([^ ]*) ([^ ]*) ([^ ]*) ([^ ]*) ([^ ]*) ([^ ]*)/([^ ]*) ([^ ]*)");
  EXPECT_EQ(Value(entry, "date_time"), "02/Apr/2018 10:05:39");
  EXPECT_EQ(Value(entry, "url"), "http://yahoo.co.jp/");
  EXPECT_EQ(Value(entry, "content_type"), "text/html");
}

// A line with its date and time twice (in two forms): the first code that gives them is
// read, the second is matched as text. It adds no group, so the profile's field list and
// the expression's groups agree and every later field keeps its own value, and its formats
// do not replace those the first one is read with.
TEST_F(FormatStringTest, DateAndTimeGivenTwiceAreReadFromTheFirstCode) {
  using Compiler = void (*)(ThreadStruct*, const char*);
  struct Case {
    Compiler compile;
    const char* format;
    const char* line;
    std::vector<std::string> fields;
    const char* dateFormat;
    const char* timeFormat;
  };
  const std::vector<std::string> proxyDateAndTime = {"source_ip host", "date date", "time time",
                                                     "server_response integer"};
  const std::vector<std::string> dateTimeFirst = {"source_ip host", "date_time date_time", "server_response integer"};
  const Case cases[] = {
      // A date and a time, then a date_time.
      {CompileProxyCustomFormatString, "%h %t %L %s",
       "192.0.2.1 [10/10/2000:13:55:36 GMT] [11/Nov/2001:01:02:03 +0000] 200", proxyDateAndTime, "dd/mm/yyyy",
       "hh:mm:ss"},
      {CompileProxyCustomFormatString, "%h %x %y %g %s", "192.0.2.1 10/10/2000 13:55:36 1005440523.5 200",
       proxyDateAndTime, "dd/mm/yyyy", "hh:mm:ss"},
      {CompileApacheFormatString, "%h %{%Y-%m-%d %H:%M:%S}t %t %>s",
       "192.0.2.1 2000-10-10 13:55:36 [11/Nov/2001:01:02:03 +0000] 200",
       {"hostname host", "date date", "time time", "server_response integer"}, "auto", "auto"},
      // A date_time, then a date and a time, or another date_time.
      {CompileProxyCustomFormatString, "%h %L %t %s",
       "192.0.2.1 [10/Oct/2000:13:55:36 +0000] [11/11/2001:01:02:03 GMT] 200", dateTimeFirst,
       "dd/mmm/yyyy:hh:mm:ss", "dd/mmm/yyyy:hh:mm:ss"},
      {CompileProxyCustomFormatString, "%h %g %t %s", "192.0.2.1 971186136.25 [11/11/2001:01:02:03 GMT] 200",
       dateTimeFirst, "seconds_since_jan1_1970", "seconds_since_jan1_1970"},
      {CompileEZproxyFormatString, "%h %t %{%Y%m%d%H%M%S}t %s", "192.0.2.1 [10/Oct/2000:13:55:36 +0000] 20011111010203 200",
       {"hostname host", "date_time date_time", "server_response integer"}, "dd/mmm/yyyy:hh:mm:ss",
       "dd/mmm/yyyy:hh:mm:ss"},
  };
  for (const Case& c : cases) {
    UseProfile("");
    c.compile(ts, c.format);
    const std::string expression = Format("parsing_regular_expression");
    EXPECT_EQ(boost::regex(expression, boost::regex::extended).mark_count(), c.fields.size()) << c.format;
    EXPECT_EQ(FieldList(), c.fields) << c.format;
    EXPECT_EQ(Format("date_format"), c.dateFormat) << c.format;
    EXPECT_EQ(Format("time_format"), c.timeFormat) << c.format;
    LogEntry entry(ts, c.line);
    EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept") << c.format;
    EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2000 13:55:36") << c.format;
    EXPECT_EQ(Value(entry, "server_response"), "200") << c.format;
  }

  // A date or a time alone after a date_time is still a field of its own, and one of them
  // twice is still refused.
  UseProfile("");
  CompileProxyCustomFormatString(ts, "%L %y");
  EXPECT_EQ(FieldList(), (std::vector<std::string>{"date_time date_time", "time time"}));
  UseProfile("");
  EXPECT_EQ(RaisedMessage(ts, [&] { CompileProxyCustomFormatString(ts, "%t %x"); }),
            "$lang_messages.ERROR_FORMAT_STRING_FIELD_TWICE");
}

}  // namespace
