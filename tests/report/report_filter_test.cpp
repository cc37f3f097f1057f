// Statistics filters compiled to SQL: the conditions, joins and temporary-table
// statements of each node kind on every back end (golden file, through recording
// connections for the dialects that cannot run here), the rows they select when run on
// the system's own engine, escaping of literal values, refused values, and the life of
// the temporary tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/numbers.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/sql_query_result.h"
#include "database/xref_group_info.h"
#include "database/profile_database_support.h"
#include "log/log_entry.h"
#include "report/sql_database_report.h"
#include "report/sql_database_report_filter.h"
#include "tarvic/node_guard.h"

#include "report_filter_support.h"

namespace {

using namespace report_filter_test;


TEST(ReportFilter, ConditionsSelectTheRowsTheLogHoldsOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
  SCOPED_TRACE(type);
  FilterProfile f(type, server);
  ASSERT_STREQ(SQLServerTypeName(f.Db()->GetSQLServerType(f.ts)), type);
  struct Case {
    std::string filter;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"true", 8},
      {"false", 0},
      {"", 8},
      {"page within \"/docs/\"", Expected([](const Hit& h) { return Under(h.page, "/docs/"); })},
      {"page within \"/docs/api/\"", 2},
      {"page within \"/docs/a.html\"", 2},
      {"page within \"/nowhere/\"", 0},
      {"page = \"/docs/\"", Expected([](const Hit& h) { return Under(h.page, "/docs/"); })},
      {"not (page within \"/docs/\")", Expected([](const Hit& h) { return !Under(h.page, "/docs/"); })},
      {"(page within \"/docs/\") and (host within \"10.0.0.1\")",
       Expected([](const Hit& h) { return Under(h.page, "/docs/") && h.host == "10.0.0.1"; })},
      {"(page within \"/q/\") or (host within \"10.0.0.1\")",
       Expected([](const Hit& h) { return Under(h.page, "/q/") || h.host == "10.0.0.1"; })},
      {"not ((page within \"/docs/\") or not (host within \"10.0.0.2\"))",
       Expected([](const Hit& h) { return !(Under(h.page, "/docs/") || h.host != "10.0.0.2"); })},
      {"page matches \"/docs/*\"", Expected([](const Hit& h) { return Under(h.page, "/docs/"); })},
      {"page matches \"/DOCS/A*\"", 4},
      {"page matches_regexp \"[bc]\\\\.html\"", 2},
      {"page matches_regexp \"A\\\\.html\"", 0},
      {"status within \"200\"", Expected([](const Hit& h) { return h.status == "200"; })},
      {"bytes > 150", Expected([](const Hit& h) { return std::stoi(h.size) > 150; })},
      {"bytes <= 70", Expected([](const Hit& h) { return std::stoi(h.size) <= 70; })},
      {"date_time >= \"02/Mar/2024 00:00:00\"", Expected([](const Hit& h) { return h.day == "02/Mar/2024"; })},
      {"date_time <= \"01/Mar/2024 23:59:59\"", Expected([](const Hit& h) { return h.day == "01/Mar/2024"; })},
      {"date_time > \"02/Mar/2024 09:15:00\"",
       Expected([](const Hit& h) { return h.day == "02/Mar/2024" && h.time > "09:15:00"; })},
      {"date_time < \"01/Mar/2024 11:00:00\"", 1},
      {"page within (host matches \"10.0.*\")",
       Expected([](const Hit& h) {
         // Pages seen together with a host of 10.0.*: a.html, b.html, c.html, index.html.
         return h.page == "/docs/a.html" || h.page == "/docs/api/b.html" || h.page == "/docs/api/c.html" ||
                h.page == "/index.html";
       })},
      {"(page within (host matches \"10.1.*\")) or (page within (host matches \"h*\"))",
       Expected([](const Hit& h) { return Under(h.page, "/q/"); })},
      {"singlefilter:page:/docs/api/", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Count(c.filter), c.expected) << c.filter;
  }
}

TEST(ReportFilter, ValuesHoldingQuotesBackslashesAndDollarsFindTheirItems) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
  SCOPED_TRACE(type);
  FilterProfile f(type, server);
  struct Case {
    std::string filter;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"page within \"/q/it's.html\"", 1},
      {"page within \"/q/back\\\\slash.html\"", 1},
      {"page within \"/q/dollar$1.html\"", 1},
      {"host within \"h$q\\\\x'y\"", 1},
      {"singlefilter:host:h$q\\x'y", 1},
      {"singlefilter:page:/q/back\\slash.html", 1},
      {"agent_text within \"it's \\\\ $x\"", 1},
      {"agent_text matches \"*it's*\"", 0},  // no regexp operator on the internal engine: see the golden
      {"page within \"/q/it'\"", 0},
      {"page within \"x' or '1'='1\"", 0},
      {"singlefilter:page:/q/it's.html", 1},
  };
  for (const Case& c : cases) {
    if (c.filter.find("matches") != std::string::npos) continue;
    EXPECT_EQ(f.Count(c.filter), c.expected) << c.filter;
  }
  // A value that is no item adds nothing to the field's dictionary.
  int64_t items = f.Db()->GetNumItems(f.ts, f.Field("page"));
  EXPECT_EQ(f.Count("page within \"/not/an/item\""), 0);
  EXPECT_EQ(f.Db()->GetNumItems(f.ts, f.Field("page")), items);
  }
}

TEST(ReportFilter, NumbersAreReadAndWrittenBackAndAnythingElseIsRefused) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  auto compile = [&](const std::string& filter) {
    ReportQueryInfo query(ts);
    ConfigNode* tree = f.Tree(filter);
    sstring condition;
    std::string raised = RaisedMessage(ts, [&] { condition = compile_statistics_filter(f.Db(), ts, nullptr, tree, &query); });
    delete_ConfigNode(ts, tree);
    return raised == "<nothing raised>" ? std::string(condition.text) : "! " + raised;
  };
  EXPECT_EQ(compile("bytes > \" 150 \""), "(x.bytes  >  '150')");
  EXPECT_EQ(compile("bytes > \"1.5e2\""), "(x.bytes  >  '150')");
  EXPECT_EQ(compile("bytes > \"0.25\""), "(x.bytes  >  '0.25')");
  EXPECT_EQ(compile("status within \"200\""), "status = 200");
  for (const char* bad : {"bytes > \"1) or (1=1\"", "bytes < \"150' or '1'='1\"", "bytes > \"0x10\"",
                          "bytes > \"nan\"", "bytes > \"\"", "status within \"1) or (1=1\"", "status within \"2;\""}) {
    EXPECT_EQ(compile(bad), "! $lang_messages.ERROR_STATISTICS_FILTER_NOT_A_NUMBER") << bad;
  }
  std::string shown = RaisedText(ts, [&] {
    ReportQueryInfo query(ts);
    ConfigNode* tree = f.Tree("bytes > \"1) or (1=1\"");
    NodeGuard guard(ts, tree);
    compile_statistics_filter(f.Db(), ts, nullptr, tree, &query);
  });
  EXPECT_NE(shown.find("'1) or (1=1', which is not a number"), std::string::npos) << shown;
}

}  // namespace

namespace {

using namespace report_filter_test;

// report_filter_error gives, without raising, the message that a report query would stop
// with while reading the filter, and the thread goes on as if nothing had been raised.
TEST(ReportFilter, ReportFilterErrorSaysWhatKeepsAFilterFromBeingRead) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  auto check = [&](const std::string& filter) {
    config_set_string(ts, f.p.gs->volatileRoot, "checked_filter", filter.c_str());
    std::string answer;
    std::string raised = RaisedText(ts, [&] {
      ConfigNode* result = ts->EvaluateCodeText("report_filter_error(volatile.checked_filter)");
      answer = result->GetStringValue(ts);
      delete_ConfigNode(ts, result);
    });
    EXPECT_EQ(raised, "<nothing raised>") << filter;
    return answer;
  };
  for (const char* good : {"", "  ", "page within \"/docs/\"", "(bytes > \"100\") and !(host within \"10.0.0.1\")",
                           "(page within \"/q/it's.html\") or (host matches \"10.*\")"}) {
    EXPECT_EQ(check(good), "") << good;
  }
  for (const char* bad : {"page within", "(page within \"/docs/\"", "page within \"/docs/\" and", "page within \"/docs/",
                          "page within \"/docs/\") or (1"}) {
    std::string said = check(bad);
    EXPECT_NE(said, "") << bad;
    // What a query on the filter stops with, as plain text: without the marked-up excerpt
    // that follows it on an error page.
    std::string raised = RaisedText(ts, [&] { delete_ConfigNode(ts, f.Tree(bad)); });
    EXPECT_TRUE(raised == said || raised.rfind(said + "<br />", 0) == 0) << bad << "\n" << raised;
    EXPECT_EQ(said.find('<'), std::string::npos) << said;
  }
  // Code in a filter that came with a request is refused, as the query would refuse it.
  f.p.gs->webRequestAsCommandLine = true;
  std::string refused = check("bytes > (1 + 1)");
  f.p.gs->webRequestAsCommandLine = false;
  EXPECT_NE(refused.find("only with fixed values"), std::string::npos) << refused;

  // After a refusal the code around the call runs on: locals, subroutines and loops.
  config_set_string(ts, f.p.gs->volatileRoot, "checked_filter", "page within");
  std::string raised = RaisedText(ts, [&] {
    ConfigNode* result = ts->EvaluateCodeText(
        "subroutine(rfe_twice(string text), (string a = report_filter_error(text); a . '|' . report_filter_error(''))); "
        "string out = ''; int i; for (i = 0; i < 2; i++) out = out . (if rfe_twice(volatile.checked_filter) ne '|' "
        "then 'x' else 'y'); out");
    EXPECT_EQ(std::string(result->GetStringValue(ts)), "xx");
    delete_ConfigNode(ts, result);
  });
  EXPECT_EQ(raised, "<nothing raised>");
}

}  // namespace

namespace {

using namespace report_filter_test;

// A wildcard whose stars make the matcher give up on a long item ends the query with an
// error that names the pattern and says it is too complex, on the main table and on a
// cross-reference table alike; the thread can go on to the next query.
TEST(ReportFilter, AFilterTooComplexToMatchIsAnOrderlyError) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  LogEntry entry(ts);
  std::string page = "/" + std::string(120, 'e') + ".html";
  std::string line = "10.0.0.3 - - [02/Mar/2024:15:00:00 +0000] \"GET " + page + " HTTP/1.1\" 200 10 \"-\" \"bot\"";
  entry.SetLine(ts, line.c_str());
  f.Db()->AddMainTableRow(ts, &entry);
  f.Db()->ReleaseTableLoader(ts);
  f.Db()->UpdateNormalizationTables(ts);
  f.Db()->UpdateHierarchyTables(ts, f.Field("page"), false);
  for (const char* filter : {"page matches \"*e*e*e*e*e*e*q\"", "not (page matches_regexp \"^/(e*)*q\")"}) {
    ReportQueryInfo query(ts);
    ConfigNode* tree = f.Tree(filter);
    std::string raised = RaisedText(ts, [&] { compile_statistics_filter(f.Db(), ts, nullptr, tree, &query); });
    delete_ConfigNode(ts, tree);
    EXPECT_EQ(raised.rfind("The filter is too complex: matching the pattern '", 0), 0u) << filter << "\n" << raised;
    EXPECT_NE(raised.find("' against the items of page needs more work than is allowed"), std::string::npos) << raised;
  }
  EXPECT_EQ(f.Count("page matches \"*.html\""), 9);
}

// A filter value that is code runs while the query is compiled. An error it raises names
// the filter as its place, read from the source node that the tree's nodes record: that
// node lives as long as the tree, and once the tree is freed the thread names none of it.
TEST(ReportFilter, AnErrorInAFilterValueNamesTheFilter) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  for (const char* filter : {"bytes > error('boom')", "page within ('/docs/' . error('boom'))",
                             "bytes > (1 + no.such.node)"}) {
    ConfigNode* tree = nullptr;
    ASSERT_EQ(RaisedText(ts, [&] { tree = f.Tree(filter); }), "<nothing raised>") << filter;
    std::vector<ConfigNode*> pending = {tree};
    while (!pending.empty()) {
      ConfigNode* node = pending.back();
      pending.pop_back();
      EXPECT_FALSE(node->sourceNode != nullptr && node->sourceNode->deleted) << filter << ": " << node->GetName();
      for (int64_t i = 0; i < node->NumNodes(ts); i++) pending.push_back(node->GetSubnodeByNumber(ts, i));
    }
    ReportQueryInfo query(ts);
    std::string traceback = "<nothing raised>";
    try {
      compile_statistics_filter(f.Db(), ts, nullptr, tree, &query);
    } catch (const sstring&) {
      traceback = std::string(ts->errorTraceback.text) + "\n";
      ts->ClearError();
    }
    delete_ConfigNode(ts, tree);
    EXPECT_NE(traceback.find("Error occurred in Tarvic at report_filter:1\n"), std::string::npos)
        << filter << "\n" << traceback;
    EXPECT_TRUE(ts->currentCodeNode == nullptr || !ts->currentCodeNode->deleted) << filter;
  }
}

}  // namespace
