// The profile of the report filter tests: a small combined-format log loaded into the
// main table of an internal_sql database (page hierarchy three levels deep, hosts,
// days, an unnormalized agent field, summed and unaggregated integers), with a
// hierarchical and a flat cross-reference group, and helpers that compile and run
// filters on it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/profile_database_support.h"
#include "database/sql_test_support.h"
#include "database/sql_query_result.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "report/sql_database_report.h"
#include "report/sql_database_report_filter.h"
#include "database/xref_group_info.h"
#include "report_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"

namespace report_filter_test {

inline const char* const kFields = R"(
    page = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "9" }
    host = { type = "string" log_field = "host" suppress_top = "99" suppress_bottom = "99" always_include_leaves = "true" }
    date_time = { type = "string" log_field = "date_time" suppress_top = "0" suppress_bottom = "3" }
    agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "100" }
    bytes = { type = "int" log_field = "size" aggregation_method = "sum" }
    status = { type = "int" log_field = "server_response" aggregation_method = "none" }
    hits = { type = "int" log_field = "hits" aggregation_method = "sum" }
)";

// A log field that no column of the log holds: each loaded entry counts 1 in it.
inline const char* const kHitsLogField = R"(
    hits = { type = "flat" index = "0" subindex = "0" }
)";

// Group 0 keeps rows for every hierarchy level; group 1 holds an integer field without
// aggregation and so is flat; group 2, hierarchical, is the only one with hits.
inline const char* const kGroups = R"(
    pages = { fields = { page ; date_time ; bytes ; } }
    statuses = { fields = { host ; status ; bytes ; } }
    page_hits = { fields = { page ; hits ; bytes ; } }
)";

struct Hit {
  std::string host, day, time, page, status, size, agent;
};

// The log: page folders three levels deep, two days, and values that hold the
// characters that end or escape literals.
inline const std::vector<Hit>& Hits() {
  static const std::vector<Hit> hits = {
      {"10.0.0.1", "01/Mar/2024", "10:00:00", "/docs/a.html", "200", "100", "curl/8.0"},
      {"10.0.0.1", "01/Mar/2024", "11:00:00", "/docs/api/b.html", "200", "200", "curl/8.0"},
      {"10.0.0.2", "01/Mar/2024", "12:30:00", "/docs/api/c.html", "404", "300", "it's \\ $x"},
      {"10.0.0.2", "02/Mar/2024", "00:00:00", "/index.html", "200", "400", "bot"},
      {"10.1.0.9", "02/Mar/2024", "09:15:00", "/q/it's.html", "500", "50", "bot"},
      {"10.1.0.9", "02/Mar/2024", "23:59:59", "/q/back\\slash.html", "200", "60", "curl/8.0"},
      {"h$q\\x'y", "02/Mar/2024", "13:00:00", "/q/dollar$1.html", "301", "70", "say \\\"hi\\\""},
      {"10.0.0.1", "02/Mar/2024", "14:00:00", "/docs/a.html", "200", "80", "curl/8.0"},
  };
  return hits;
}

struct FilterProfile {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  ScopedEnvironment environment;
  std::string databaseName;

  // On internal_sql, or on a back end of the MariaDB test server ("mysql",
  // "odbc_mysql") in a database of its own, dropped at the end.
  explicit FilterProfile(const char* type = "internal_sql",
                         const std::map<std::string, std::string>& server = std::map<std::string, std::string>()) {
    ConfigNode* database = p.profile->GetSubnode(ts, "database");
    for (const char* name : {"fields", "cross_reference_groups"}) {
      if (ConfigNode* node = database->GetSubnode(ts, name, false, false, false, true)) database->DeleteNode(ts, node);
    }
    std::string text = std::string("combined = {\n log = {\n  fields = {\n") + kHitsLogField +
                       "  }\n }\n database = {\n  fields = {\n" + kFields + "  }\n  cross_reference_groups = {\n" +
                       kGroups + "  }\n }\n}\n";
    ParseConfigText(ts, p.profile, text.c_str(), "test fields", CFG_MODE_FILE);
    RefreshConfigCaches(ts);
    if (std::string(type) != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qrf");
    }
    open_database(ts, false);
    Db()->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    Db()->DropSessionsTable(ts);
    Db()->CreateMainTable(ts);
    Db()->CreateItemnumTable(ts);
    LogEntry entry(ts);
    int64_t hitsLogField = get_log_fields_info(ts)->FindFieldIndex(ts, "hits");
    for (const Hit& h : Hits()) {
      std::string line = h.host + " - - [" + h.day + ":" + h.time + " +0000] \"GET " + h.page + " HTTP/1.1\" " +
                         h.status + " " + h.size + " \"-\" \"" + h.agent + "\"";
      entry.SetLine(ts, line.c_str());
      entry.SetField(ts, hitsLogField, "1");
      Db()->AddMainTableRow(ts, &entry);
    }
    Db()->ReleaseTableLoader(ts);
    Db()->UpdateNormalizationTables(ts);
    for (const char* field : {"page", "host", "date_time"}) Db()->UpdateHierarchyTables(ts, Field(field), false);
  }
  ~FilterProfile() {
    if (p.gs->volatileRoot != nullptr) {
      if (ConfigNode* f = p.gs->volatileRoot->GetSubnode(ts, "filters", false, false)) p.gs->volatileRoot->DeleteNode(ts, f);
    }
    if (!databaseName.empty()) {
      try {
        delete Db()->GetSQLConnection(ts)->ExecuteQuery(ts, ("drop database if exists " + databaseName).c_str(), __FILE__,
                                                        __LINE__);
      } catch (const sstring&) {
        ts->ClearError();
      }
    }
  }
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(ts)); }
  int64_t Field(const char* name) { return get_database_field_num(ts, name); }

  // The report filter tree of a request filter text (owned by the caller).
  ConfigNode* Tree(const std::string& filter) {
    config_set_string(ts, p.gs->volatileRoot, "filters", filter.c_str());
    return get_report_filter_tree(ts);
  }
  // The main-table rows that the filter selects, counted on the back end.
  int64_t Count(const std::string& filter) {
    ReportQueryInfo query(ts);
    ConfigNode* tree = nullptr;
    std::string parsed = RaisedText(ts, [&] { tree = Tree(filter); });
    EXPECT_EQ(parsed, "<nothing raised>") << filter;
    if (tree == nullptr) return -2;
    sstring condition;
    std::string raised = RaisedText(ts, [&] {
      condition = compile_statistics_filter(Db(), ts, nullptr, tree, &query);
      add_within_matches_joins(Db(), ts, nullptr, tree, &query);
    });
    delete_ConfigNode(ts, tree);
    EXPECT_EQ(raised, "<nothing raised>") << filter;
    std::string statement = std::string("select count(*) from ") + Db()->MainTableSQLName(ts).text + " x";
    for (const sstring& join : query.joinClauses) statement += std::string(" ") + join.text;
    statement += std::string(" where ") + condition.text;
    if (query.extraWhere.length > 0) statement += std::string(" and ") + query.extraWhere.text;
    int64_t count = -1;
    raised = RaisedText(ts, [&] {
      std::unique_ptr<SQLQueryResult> result(Db()->GetSQLConnection(ts)->RunQuery(ts, sstring(statement.c_str())));
      if (SQLQueryResultRow* row = result->FetchRow(ts)) count = row->GetColumnAsInteger(0);
      while (result->FetchRow(ts) != nullptr) {
      }
    });
    EXPECT_EQ(raised, "<nothing raised>") << statement;
    return count;
  }
  // Whether the table can be read on the database's connection (a MySQL TEMPORARY table,
  // which the catalog does not list, included).
  bool TableExists(const sstring& table) {
    return RaisedText(ts, [&] {
             delete Db()->GetSQLConnection(ts)->RunQuery(ts, sstring("select count(*) from ") + table);
           }) == "<nothing raised>";
  }
};

// The number of hits for which the predicate holds: the counts the SQL must give.
inline int64_t Expected(const std::function<bool(const Hit&)>& holds) {
  int64_t n = 0;
  for (const Hit& h : Hits()) n += holds(h) ? 1 : 0;
  return n;
}

inline bool Under(const std::string& page, const std::string& folder) { return page.rfind(folder, 0) == 0; }

// Runs body once for each table a report may read on the back end: the main table,
// forced, and on internal_sql (whose cross-reference tables the tests build) the
// cross-reference tables; the choice is left unforced after.
inline void ForEachSourceTable(FilterProfile& f, const char* type, const std::function<void(bool fromMain)>& body) {
  bool internal = std::string(type) == "internal_sql";
  for (bool fromMain : {true, false}) {
    if (!fromMain && !internal) continue;
    SCOPED_TRACE(fromMain ? "main table" : "cross-reference table");
    config_set_bool(f.ts, f.p.gs->root, "internal.query_from_main_table", fromMain);
    body(fromMain);
  }
  config_set_bool(f.ts, f.p.gs->root, "internal.query_from_main_table", false);
}

}  // namespace report_filter_test
