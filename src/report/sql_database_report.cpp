/*
 * Holds the bookkeeping of a report query and the small text helpers its SQL needs. A
 * ReportQueryInfo gathers join and where text, the fields that are read and the names of temporary
 * tables while the statement is being built, and its destructor drops those tables through the
 * profile's database connection. Table names combine a prefix, the process id and a number from
 * one atomic counter shared by the whole process. A table therefore has to be registered with
 * AddTemporaryTable to be dropped at the query's end.
 */
#include "report/sql_database_report.h"

#include <strings.h>

#include <atomic>
#include <sstream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"

namespace {

// Atomic because queries on several threads draw from it; each number is handed out once in the
// life of the process.
std::atomic<int64_t> temporaryTableNumbers{0};

}  // namespace

int64_t NextReportTemporaryTableNumber() { return temporaryTableNumbers.fetch_add(1); }

// ---- ReportQueryInfo ----

ReportQueryInfo::ReportQueryInfo(ThreadStruct* ts) : owner(ts) {
  // Without a current profile the flags stay empty, so marking a field does nothing and asking
  // about one answers false.
  if (ts != nullptr && ts->gs != nullptr && ts->gs->currentProfile != nullptr)
    fieldReferenced.assign(static_cast<size_t>(get_number_of_database_fields(ts)), 0);
}

ReportQueryInfo::~ReportQueryInfo() {
  ThreadStruct* ts = owner;
  if (ts == nullptr || temporaryTables.empty()) return;
  GlobalsStruct* gs = ts->gs;
  // With this option present the tables stay in the database after the query ends.
  if (gs->internal != nullptr && gs->internal->GetSubnode(ts, "DONT_DROP_TEMPORARY_TABLES", false, false) != nullptr)
    return;
  if (gs->theDatabase == nullptr) return;
  // The error that unwinds through the query's owner (if any) is the one to report: its
  // state is set aside while the tables are dropped and put back afterwards. A drop
  // that fails is passed over in silence; the upkeep finds the table later by the
  // process id in its name.
  std::string pendingMessage = ts->errorStream != nullptr ? ts->errorStream->str() : std::string();
  bool pendingHandling = ts->handlingError;
  bool pendingRegistered = ts->errorRegistered;
  auto resetErrorState = [ts] {
    if (ts->errorStream != nullptr) ts->errorStream->str(std::string());
    ts->handlingError = false;
    ts->errorRegistered = false;
  };
  // The drops start from a clean error state, and the handler below cleans it again so that one
  // failed drop does not affect the next.
  resetErrorState();
  for (const sstring& table : temporaryTables) {
    try {
      gs->theDatabase->GetSQLConnection(ts)->DropTableIfExistsByName(ts, table);
    } catch (const sstring&) {
      resetErrorState();
    }
  }
  if (ts->errorStream != nullptr) ts->errorStream->str(pendingMessage);
  ts->handlingError = pendingHandling;
  ts->errorRegistered = pendingRegistered;
}

void ReportQueryInfo::AddExtraWhere(const sstring& condition) {
  // Conditions are joined without parentheses, so one that contains an "or" has to bring its own:
  // "a=1 or b=2" followed by "c=3" would otherwise bind as a=1 or (b=2 and c=3).
  if (extraWhere.length > 0) extraWhere = extraWhere + " and ";
  extraWhere = extraWhere + condition;
}

void ReportQueryInfo::AddTemporaryTable(const sstring& table) { temporaryTables.insert(table); }

int64_t ReportQueryInfo::TakeTemporaryTableNumber() {
  int64_t n = NextReportTemporaryTableNumber();
  // Another query may take the following number first, so this field only tells what came after
  // this query's own last number.
  temporaryTableCounter = n + 1;
  return n;
}

void ReportQueryInfo::MarkFieldReferenced(int64_t databaseFieldNum) {
  if (databaseFieldNum >= 0 && static_cast<size_t>(databaseFieldNum) < fieldReferenced.size())
    fieldReferenced[static_cast<size_t>(databaseFieldNum)] = 1;
}

bool ReportQueryInfo::IsFieldReferenced(int64_t databaseFieldNum) const {
  return databaseFieldNum >= 0 && static_cast<size_t>(databaseFieldNum) < fieldReferenced.size() &&
         fieldReferenced[static_cast<size_t>(databaseFieldNum)] != 0;
}

void ReportQueryInfo::ClearFieldReferenced() { std::fill(fieldReferenced.begin(), fieldReferenced.end(), 0); }

// ---- Names ----

sstring report_temporary_table_base_name(ReportQueryInfo* query, const char* prefix) {
  // With process id 4321 and number 7, "filtertmp_" gives "filtertmp_4321_7", while "wmtmp" gives
  // "wmtmp4321_7".
  std::string name = std::string(prefix) + std::to_string(CurrentProcessId()) + "_" +
                     std::to_string(query->TakeTemporaryTableNumber());
  return sstring(name.c_str());
}

sstring report_rows_table_name(ThreadStruct* ts, int64_t columnPosition) {
  // No counter goes in here: the same column position gives the same name throughout the process.
  std::string name = "rows_" + std::to_string(columnPosition) + "_" + std::to_string(CurrentProcessId());
  return sstring(name.c_str());
}

// ---- Literals ----

sstring sql_escape_string_for(SQLServerType type, const char* text) {
  std::string out;
  if (type == SQL_SERVER_TYPE_MYSQL || type == SQL_SERVER_TYPE_ODBC_MYSQL) {
    for (const char* p = text; *p; p++) {
      // One pass over the source text, so a backslash added here is not itself escaped again.
      if (*p == '\\' || *p == '"' || *p == '\'' || *p == '$') out.push_back('\\');
      out.push_back(*p);
    }
  } else {
    // SQL Server, Oracle and the system's own engine know no backslash escapes inside a
    // literal: the apostrophe written twice is the one way to carry it.
    for (const char* p = text; *p; p++) {
      if (*p == '\'') out.push_back('\'');
      out.push_back(*p);
    }
  }
  return sstring(out.c_str());
}

sstring sql_escape_string(ThreadStruct* ts, const char* text) {
  return sql_escape_string_for(get_database(ts)->GetSQLServerType(ts), text);
}

sstring sql_escape_string(ThreadStruct* ts, const sstring& text) { return sql_escape_string(ts, text.text); }

sstring trim_trivial_where_clause(const sstring& text) {
  // The leading space belongs to the comparison; "where 1=1" without it comes back unchanged.
  if (strcasecmp(text.text, " where 1=1") == 0) return sstring();
  return text;
}
