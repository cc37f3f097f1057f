// The shipped Apache/NCSA combined format laid over the default profile: a combined line
// becomes its fields by tokens and by a parsing expression, the derived fields join
// log.fields, and the log filters decide over the entry.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "config/config_access.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_filters.h"
#include "debug_capture.h"
#include "log_test_support.h"

namespace {

// Odd spacing between the columns, a user name with a blank, brackets inside the quoted
// agent, and the agent's closing quote missing.
const char kLine[] =
    "192.168.0.7  - frank smith [10/Oct/2000:13:55:36 -0700]   \"GET /apache_pb.gif?x=1 HTTP/1.0\" 200 2326 "
    "\"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)";

const std::map<std::string, std::string> kExpected = {
    {"host", "192.168.0.7"},
    {"logname", "-"},
    {"authenticated_user", "frank smith"},
    {"date_time", "10/Oct/2000 13:55:36"},
    {"timezone", "-0700"},
    {"operation", "GET"},
    {"page", "/apache_pb.gif?x=1"},
    {"protocol", "HTTP/1.0"},
    {"server_response", "200"},
    {"size", "2326"},
    {"referrer", "http://www.example.com/start.html"},
    {"agent", "Mozilla/4.08 [en] (Win98; I ;Nav)"},
};

// The same columns as groups, in field order (host ... agent are fields 0 to 11).
const char kParsingExpression[] =
    R"re(^([^ ]+) +([^ ]+) +(.*) \[([^] ]+) ([^]]*)\] +"([^ ]*) ([^ ]*) ([^"]*)" ([0-9]+) ([-0-9]+) "([^"]*)" "([^"]*)"?$)re";

class CombinedFormatTest : public CombinedProfileTest {
 protected:
  std::map<std::string, std::string> Values(LogEntry& entry) {
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : kExpected) values[name] = entry.GetFieldValue(ts, FieldNumber(name.c_str()));
    return values;
  }
};

TEST_F(CombinedFormatTest, LineBecomesItsFieldsByTokens) {
  LogEntry entry(ts, kLine);
  EXPECT_EQ(Values(entry), kExpected);
  // Fields are read in any order; the line was scanned once, to its end.
  EXPECT_EQ(*entry.scanPosition, 0);
  LogEntry reversed(ts, kLine);
  for (auto it = kExpected.rbegin(); it != kExpected.rend(); ++it)
    EXPECT_EQ(reversed.GetFieldValue(ts, FieldNumber(it->first.c_str())), it->second) << it->first;
}

TEST_F(CombinedFormatTest, LineBecomesTheSameFieldsByParsingExpression) {
  config_set_string(ts, profile, "log.format.parsing_regular_expression", kParsingExpression);
  LogEntry entry(ts, kLine);
  EXPECT_EQ(Values(entry), kExpected);
  EXPECT_TRUE(entry.parsingExpressionApplied);
  EXPECT_FALSE(entry.rejectedByParsingExpression);
  // The scanner never ran.
  EXPECT_EQ(entry.scanPosition, nullptr);
  // A line the expression does not fit is rejected before the parsing filters.
  entry.SetLine(ts, "not a log line");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "reject");
  EXPECT_TRUE(entry.rejectedByParsingExpression);
}

TEST_F(CombinedFormatTest, DerivedFieldsJoinTheLogFields) {
  get_log_fields_info(ts);
  ConfigNode* fields = profile->GetSubnode(ts, "log.fields");
  struct Derived {
    const char* name;
    const char* type;
    const char* base;
  };
  const Derived derived[] = {
      {"file_type", "flat", "page"},          {"worm", "flat", "page"},
      {"screen_depth", "flat", "page"},       {"screen_dimensions", "flat", "page"},
      {"web_browser", "hierarchical", "agent"}, {"operating_system", "flat", "agent"},
      {"spider", "flat", "agent"},            {"domain_description", "flat", "host"},
      {"location", "hierarchical", "host"},   {"country", "flat", "host"},
      {"region", "flat", "host"},             {"city", "flat", "host"},
      {"organization", "flat", "host"},       {"isp", "flat", "host"},
      {"domain", "flat", "host"},             {"referrer_description", "flat", "referrer"},
      {"search_phrase", "flat", "referrer"},  {"search_engine", "flat", "referrer"},
      {"day_of_week", "flat", "date_time"},   {"hour_of_day", "flat", "date_time"},
      {"day_of_year", "flat", "date_time"},   {"week_of_year", "flat", "date_time"},
  };
  // The format's twelve fields come first, the derived ones after them in this order.
  ASSERT_EQ(fields->NumNodes(ts), 12 + static_cast<int64_t>(std::size(derived)));
  int64_t n = 12;
  for (const Derived& d : derived) {
    ConfigNode* field = fields->SubnodeAt(n++);
    EXPECT_STREQ(field->GetName(), d.name);
    EXPECT_STREQ(config_get_string(ts, field, "type"), d.type) << d.name;
    EXPECT_STREQ(config_get_string(ts, field, "derived_from_1"), d.base) << d.name;
    EXPECT_EQ(std::string(config_get_string(ts, field, "label")), std::string("$lang_stats.field_labels.") + d.name);
  }
  EXPECT_STREQ(config_get_string(ts, fields, "web_browser.hierarchy_dividers"), "/.");
  // Reading the descriptions again adds nothing and changes nothing.
  uint64_t stamp = fields->generation.load();
  LogFieldsInfo* info = get_log_fields_info(ts);
  info = get_log_fields_info(ts);
  EXPECT_EQ(fields->generation.load(), stamp);
  EXPECT_EQ(info->GetNumberOfFields(), fields->NumNodes(ts));
  EXPECT_EQ(info->page, FieldNumber("page"));
  EXPECT_EQ(info->dateTime, FieldNumber("date_time"));
  EXPECT_EQ(info->url, FieldNumber("referrer"));
  EXPECT_EQ(info->webBrowser, FieldNumber("web_browser"));
  EXPECT_EQ(info->GetRule(FieldNumber("web_browser")), LogFieldRule::kUserAgent);
  EXPECT_EQ(info->GetRule(FieldNumber("agent")), LogFieldRule::kTokens);
}

TEST_F(CombinedFormatTest, FilterAnsweringRejectDropsTheEntry) {
  config_set_string(ts, profile, "log.filters.images", R"(if (contains(page, ".gif")) then "reject")");
  config_set_string(ts, profile, "log.filters.not_found", R"(if (server_response == 404) then "reject")");
  LogEntry entry(ts, kLine);
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
  EXPECT_EQ(ts->currentLogEntry, &entry);

  std::string html(kLine);
  html.replace(html.find(".gif"), 4, ".html");
  entry.SetLine(ts, html.c_str());
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "accept");
  std::string missing = html;
  missing.replace(missing.find(" 200 "), 5, " 404 ");
  entry.SetLine(ts, missing.c_str());
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
}

// What the filters decide for every line from the profile alone (the parsing expression,
// whether the stored date_time is checked) is kept between lines: a change to the profile
// between two lines must be seen on the second.
TEST_F(CombinedFormatTest, TheFiltersSeeProfileChangesBetweenLines) {
  std::string badDate(kLine);
  badDate.replace(badDate.find("10/Oct/2000"), 11, "99/Xyz/2000");
  LogEntry entry(ts, kLine);
  const int64_t dateTime = FieldNumber("date_time");
  // Each line twice: the first takes what is kept, the second uses it.
  auto parse = [&](const char* line) {
    std::string answers;
    for (int round = 0; round < 2; round++) {
      entry.SetLine(ts, line);
      answers += RunLogFilters(ts, &entry, true);
      answers += round == 0 ? "," : "";
    }
    return answers;
  };
  auto filter = [&](const char* line) {
    std::string answers;
    for (int round = 0; round < 2; round++) {
      entry.SetLine(ts, line);
      answers += RunLogFilters(ts, &entry, false);
      answers += round == 0 ? "," : "";
    }
    return answers;
  };
  EXPECT_EQ(parse(kLine), "accept,accept");
  EXPECT_EQ(parse("not a log line"), "accept,accept");
  EXPECT_EQ(filter(kLine), "accept,accept");
  entry.SetLine(ts, badDate.c_str());
  ASSERT_TRUE(entry.DatabaseStoresLogField(ts, dateTime));
  EXPECT_EQ(filter(badDate.c_str()), "reject,reject");

  // The expression set, emptied, set to ".*", set again.
  const struct {
    const char* expression;
    const char* answers;
  } expressions[] = {{kParsingExpression, "reject,reject"}, {"", "accept,accept"},
                     {".*", "accept,accept"},             {kParsingExpression, "reject,reject"},
                     {".*x", "reject,reject"},           {"", "accept,accept"}};
  for (const auto& c : expressions) {
    config_set_string(ts, profile, "log.format.parsing_regular_expression", c.expression);
    EXPECT_EQ(parse("not a log line"), c.answers) << c.expression;
    EXPECT_EQ(parse(kLine), "accept,accept") << c.expression;
  }

  // The database no longer keeping the date_time: a line with an unreadable one passes;
  // keeping it again, it is rejected again.
  config_set_string(ts, profile, "database.fields.date_time.log_field", "host");
  entry.SetLine(ts, badDate.c_str());
  ASSERT_FALSE(entry.DatabaseStoresLogField(ts, dateTime));
  EXPECT_EQ(filter(badDate.c_str()), "accept,accept");
  EXPECT_EQ(filter(kLine), "accept,accept");
  config_set_string(ts, profile, "database.fields.date_time.log_field", "date_time");
  EXPECT_EQ(filter(badDate.c_str()), "reject,reject");
  EXPECT_EQ(filter(kLine), "accept,accept");

  // Another profile selected between lines, then this one again.
  ConfigNode* other = profile->Clone(ts);
  other->parentNode = nullptr;
  config_set_string(ts, other, "log.format.parsing_regular_expression", kParsingExpression);
  gs->currentProfile = other;
  RefreshConfigCaches(ts);
  EXPECT_EQ(parse("not a log line"), "reject,reject");
  gs->currentProfile = profile;
  RefreshConfigCaches(ts);
  EXPECT_EQ(parse("not a log line"), "accept,accept");
  delete_ConfigNode(ts, other);
}

TEST_F(CombinedFormatTest, DebugLinesShowLogTextAsItIs) {
  // Letters p (parsing) and f (filters) on; the lines go to the thread's output stream.
  DebugCapture debug(ts, "pf");
  config_set_string(ts, profile, "log.filters.look", "if (contains(page, '{=')) then 'reject'");
  std::string line(kLine);
  line.replace(line.find("/apache_pb.gif"), 14, "/price$5{=x=}.gif");
  LogEntry entry(ts, line.c_str());
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
  debug.Stop();
  std::string shown = debug.Text();
  EXPECT_NE(shown.find("[p]: Got log token '192.168.0.7' (index=1, subindex=0)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[p]: Setting log field page to /price$5{=x=}.gif?x=1\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[f]: Log field page has the value '/price$5{=x=}.gif?x=1'\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[f]: Log filter 0 rejected the log entry\n"), std::string::npos) << shown;
}

}  // namespace
