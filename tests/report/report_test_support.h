// A profile for the report-query tests: the combined profile with a small set of database
// fields (one of each kind the report clauses treat differently) and cross-reference
// groups, on internal_sql or on the MariaDB test server in a database of its own; helpers
// that make header columns and parse statistics filters as a report does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/profile_database_support.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/sql_test_support.h"
#include "database/xref_group_info.h"
#include "log/log_entry.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/node_guard.h"
#include "xref_build_support.h"

// "level" is an SQL keyword, so its identifier is quoted in each dialect's way.
inline const char* const kReportFields = R"(
    date_time = { type = "string" log_field = "date_time" }
    page = { type = "string" log_field = "page" }
    host = { type = "string" log_field = "host" }
    agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "40" }
    level = { type = "int" log_field = "size" aggregation_method = "none" }
    hits = { type = "int" log_field = "size" }
    bytes = { type = "int" log_field = "size" aggregation_method = "max" }
    visitors = { type = "unique" log_field = "host" }
    counted = { type = "int" log_field = "size" aggregation_method = "count" }
)";

// 0 and 5 hold page with three fields, 2 with two; 1 is the only one with host; 3 (the
// only one with agent_text) is disabled; 4 holds every aggregated field; 5 is flat.
inline const char* const kReportGroups = R"(
    days_pages = { fields = { date_time ; page ; hits ; } }
    hosts = { fields = { host ; hits ; } }
    pages = { fields = { page ; hits ; } }
    agents = { disabled = true fields = { agent_text ; hits ; } }
    totals = { fields = { hits ; bytes ; visitors ; } }
    flat_pages = { use_flat_table = true fields = { page ; level ; hits ; } }
)";

// One header column; a field of "" and is_expression mark a computed column.
struct ColumnSpec {
  std::string field;
  std::optional<int64_t> subitemsLevel = std::nullopt;
  bool isExpression = false;
  std::string expression = "";
};

struct ReportProfile {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;
  ThreadStruct* ts = p.ts;
  ConfigNode* source = nullptr;
  std::vector<ConfigNode*> made;

  // type: "internal_sql", or "mysql"/"odbc_mysql" on the test server.
  explicit ReportProfile(const std::map<std::string, std::string>& server = {}, const char* type = "internal_sql") {
    ConfigNode* database = p.profile->GetSubnode(ts, "database");
    for (const char* name : {"fields", "cross_reference_groups"}) {
      if (ConfigNode* node = database->GetSubnode(ts, name, false, false, false, true)) database->DeleteNode(ts, node);
    }
    std::string text = "combined = {\n database = {\n  fields = {\n" + std::string(kReportFields) +
                       "  }\n  cross_reference_groups = {\n" + kReportGroups + "  }\n }\n}\n";
    ParseConfigText(ts, p.profile, text.c_str(), "test fields", CFG_MODE_FILE);
    if (std::string(type) != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qrp");
    }
    RefreshConfigCaches(ts);
    open_database(ts, false);
    Db()->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    source = new_ConfigNode_named(ts, nullptr, "report_filter");
  }
  ~ReportProfile() {
    for (ConfigNode* node : made) delete_ConfigNode(ts, node);
    delete_ConfigNode(ts, source);
    ts->sourceFileNode = nullptr;
    if (!databaseName.empty()) {
      try {
        delete Db()->GetSQLConnection(ts)->ExecuteQuery(ts, ("drop database if exists " + databaseName).c_str(),
                                                        __FILE__, __LINE__);
      } catch (const sstring&) {
        ts->ClearError();
      }
    }
  }
  ReportProfile(const ReportProfile&) = delete;
  ReportProfile& operator=(const ReportProfile&) = delete;

  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(ts)); }
  int64_t Field(const char* name) { return get_database_field_num(ts, name); }

  // A header of the columns, freed with the profile.
  ConfigNode* Header(const std::vector<ColumnSpec>& columns) {
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    made.push_back(header);
    int n = 0;
    for (const ColumnSpec& c : columns) {
      std::string name = c.field.empty() ? "computed" + std::to_string(n) : c.field + std::to_string(n);
      n++;
      ConfigNode* column = new_ConfigNode_child(ts, header, name.c_str(), true, true);
      column->SetSubnodeString(ts, "field_name", c.field.c_str());
      column->SetSubnodeString(ts, "database_field_name", c.field.c_str());
      column->SetSubnodeBool(ts, "is_expression", c.isExpression);
      if (c.subitemsLevel) config_set_integer(ts, column, "subitems_level", *c.subitemsLevel);
      if (!c.expression.empty()) column->SetSubnodeString(ts, "expression", c.expression.c_str());
    }
    return header;
  }

  // The tree of a statistics filter text, parsed with database fields recognized; null
  // for an empty text. Freed with the profile.
  ConfigNode* Filter(const std::string& text) {
    if (text.empty()) return nullptr;
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
    ParseCursor pc(text.c_str(), source, source);
    pc.databaseFieldMode = 1;
    pc.refuseParseTimeCode = 1;
    ConfigNode* tree = ParseInfixStatements(ts, &pc);
    made.push_back(tree);
    return tree;
  }

  // Adds one main-table row per page (host and time as given) and uploads the items.
  void Load(const std::vector<std::string>& pages, const char* time = "05/Mar/2024:10:20:30") {
    LogEntry entry(ts);
    for (const std::string& page : pages) {
      std::string line = std::string("10.0.0.1 - - [") + time + " +0000] \"GET " + page +
                         " HTTP/1.1\" 200 10 \"-\" \"curl/8.0\"";
      entry.SetLine(ts, line.c_str());
      Db()->AddMainTableRow(ts, &entry);
    }
    Db()->ReleaseTableLoader(ts);
    Db()->UpdateNormalizationTables(ts);
  }
  void StartBuild() {
    Db()->DropSessionsTable(ts);
    Db()->CreateMainTable(ts);
    Db()->CreateItemnumTable(ts);
  }
  // Every row of a statement as texts.
  std::vector<std::vector<std::string>> Rows(const std::string& statement) {
    std::vector<std::vector<std::string>> rows;
    std::unique_ptr<SQLQueryResult> result(
        Db()->GetSQLConnection(ts)->ExecuteQuery(ts, statement.c_str(), __FILE__, __LINE__));
    if (!result) return rows;
    while (SQLQueryResultRow* row = result->FetchRow(ts)) {
      std::vector<std::string> cells;
      for (uint64_t i = 0; i < result->GetNumColumns(); i++) cells.push_back(row->GetColumnAsString(static_cast<int64_t>(i)));
      rows.push_back(cells);
    }
    return rows;
  }
};

// Runs body with the database's connection replaced by one that records the statements
// of a dialect instead of running them; the profile's own connection is put back after.
template <typename Profile, typename Body>
std::vector<std::string> RecordStatements(Profile& r, SQLServerType type, Body body) {
  std::vector<std::string> sent;
  std::unique_ptr<SQLConnection> recording(SQLConnection::NewRecordingConnection(r.ts, type, &sent));
  SQLConnection* own = r.Db()->sqlConnection;
  r.Db()->sqlConnection = recording.get();
  // Only what the body sends: not the statements that set the connection up.
  sent.clear();
  try {
    body();
  } catch (...) {
    r.Db()->sqlConnection = own;
    throw;
  }
  r.Db()->sqlConnection = own;
  return sent;
}

// The SQL dialects whose statements the golden files hold, in the order they stand there.
inline const std::vector<std::pair<SQLServerType, const char*>>& GoldenDialects() {
  static const std::vector<std::pair<SQLServerType, const char*>> dialects = {
      {SQL_SERVER_TYPE_MYSQL, "mysql"},
      {SQL_SERVER_TYPE_ODBC_MYSQL, "odbc_mysql"},
      {SQL_SERVER_TYPE_ODBC_MSSQL, "odbc_mssql"},
      {SQL_SERVER_TYPE_ODBC_ORACLE, "odbc_oracle"},
      {SQL_SERVER_TYPE_INTERNAL_SQL, "internal_sql"}};
  return dialects;
}

// Every back end that can run here: internal_sql always, the MariaDB test server (by
// its client library and by ODBC) when CTest's fixture started it.
inline std::vector<const char*> LiveBackEnds(const std::map<std::string, std::string>& server) {
  std::vector<const char*> kinds{"internal_sql"};
  if (!server.empty()) {
    kinds.push_back("mysql");
    kinds.push_back("odbc_mysql");
  }
  return kinds;
}

// The cross-reference tables of the profile's enabled groups, built from its main table
// (internal_sql). Profile is any test profile with ts and Db().
template <class Profile>
void BuildXrefTables(Profile& profile) {
  BuildXrefTables(profile.ts, profile.Db());
}
