#include "report/report_sessions.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "report/report_clauses.h"
#include "report/sql_database_report.h"
#include "report/sql_database_report_filter.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tarvic/node_guard.h"

namespace {

// Work tables of one process get a number each, so that two elements never share one.
std::atomic<int64_t> sessionWorkTableNumbers{0};

std::string SessionWorkTableName(const char* prefix) {
  return std::string(prefix) + std::to_string(CurrentProcessId()) + "_" +
         std::to_string(sessionWorkTableNumbers.fetch_add(1));
}

// The main-table column that a session key of the query information names. Only the
// profile's database fields are accepted, so the column always exists and no outside
// text reaches the statement. A date/time key that names the date/time field reads the
// time of the hit (the date_time column), not its date item.
sstring SessionColumn(ThreadStruct* ts, ConfigNode* queryInfo, const char* key, bool dateTime = false) {
  std::string name = queryInfo->GetSubnode(ts, key)->GetStringValue(ts);
  int64_t field = get_database_field_num(ts, name.c_str());
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (field < 0 || !fields->GetFieldInfo(ts, field)->IsMainTableField(ts)) {
    SetErrorParameter(ts, 1, sstring(key));
    SetErrorParameter(ts, 2, EscapeForMessage(sstring(name.c_str())));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_SESSION_FIELD_NOT_DATABASE_FIELD");
  }
  if (dateTime && field == fields->date_time_dbfieldnum) return sstring("date_time");
  return fields->GetFieldInfo(ts, field)->GetSQLColumnName(ts);
}

// The database field of the page key.
int64_t SessionPageField(ThreadStruct* ts, ConfigNode* queryInfo) {
  SessionColumn(ts, queryInfo, "session_page_field");
  return get_database_field_num(ts, queryInfo->GetSubnode(ts, "session_page_field")->GetStringValue(ts));
}

// A direct subnode of the type, made when missing.
ConfigNode* TypedSubnode(ThreadStruct* ts, ConfigNode* parent, const char* name, uint32_t type) {
  ConfigNode* node = parent->GetSubnode(ts, name, false, false, true, false);
  node->nodeType = type;
  return node;
}
void SetInt(ThreadStruct* ts, ConfigNode* parent, const char* name, int64_t value) {
  TypedSubnode(ts, parent, name, CONFIG_NODE_INT)->SetIntValue(ts, value);
}

// An integer cell; SQL NULL (an empty sum) reads as 0.
int64_t IntegerCell(SQLQueryResultRow* row, int64_t column) {
  int64_t value = row->GetColumnAsInteger(column);
  return value == kSQLNullInteger ? 0 : value;
}

// The FROM and WHERE parts of a session statement: the main table (alias x) with the
// joins that the report's filter needs, and the compiled filter. The WHERE part is built
// first, so that its joins are known to the FROM part.
struct SessionQuery {
  ReportQueryInfo query;
  NodeGuard filter;
  sstring where;
  sstring from;
  SessionQuery(Database* database, ThreadStruct* ts) : query(ts), filter(ts, get_report_filter_tree(ts)) {
    query.flags = ReportQueryInfo::sessionQuery;
    where = build_report_where_clause(database, ts, nullptr, filter.get(), &query);
    from = build_report_from_clause(database, ts, filter.get(), nullptr, &query);
  }
};

// Runs a statement and hands each row to f.
template <typename F>
void ForEachRow(ThreadStruct* ts, SQLConnection* connection, const sstring& statement, F f) {
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, statement, __FILE__, __LINE__));
  if (!result) return;
  while (SQLQueryResultRow* row = result->FetchRow(ts)) f(row);
}

// The median number of sessions per user, from (session count, users) pairs.
double MedianSessions(std::vector<std::pair<int64_t, int64_t>> distribution) {
  std::sort(distribution.begin(), distribution.end());
  int64_t users = 0;
  for (const auto& entry : distribution) users += entry.second;
  if (users <= 0) return 0;
  // The values at 0-based positions (users - 1) / 2 and users / 2 of the sorted counts.
  auto valueAt = [&](int64_t position) {
    for (const auto& entry : distribution) {
      if (position < entry.second) return entry.first;
      position -= entry.second;
    }
    return distribution.back().first;
  };
  return (static_cast<double>(valueAt((users - 1) / 2)) + static_cast<double>(valueAt(users / 2))) / 2.0;
}

// The item numbers that the names of the_path's subnodes give, in order.
std::vector<int64_t> StartingPath(ThreadStruct* ts, ConfigNode* queryInfo) {
  std::vector<int64_t> path;
  ConfigNode* thePath = queryInfo->GetSubnode(ts, "the_path");
  for (int64_t i = 0; i < thePath->NumNodes(ts); i++)
    path.push_back(strtoll(thePath->GetSubnodeByNumber(ts, i)->GetName(), nullptr, 10));
  return path;
}

// The int value of a node's events subnode; none compares as equal to any other.
bool EventsGreater(ThreadStruct* ts, ConfigNode* a, ConfigNode* b) {
  ConfigNode* ea = a->GetSubnode(ts, "events", false, false, false, false);
  ConfigNode* eb = b->GetSubnode(ts, "events", false, false, false, false);
  if (ea == nullptr || eb == nullptr) return false;
  return ea->GetInt64Value(ts) > eb->GetInt64Value(ts);
}

}  // namespace

int64_t GetMaximumConcurrentSessions(ThreadStruct* ts, Table* loginsAndLogouts) {
  SortColumn byTime;
  byTime.column = 0;
  // A login before a logout of the same second: a session of one hit logs in and out
  // at once and was open all the same.
  SortColumn loginFirst;
  loginFirst.column = 1;
  loginFirst.ascending = false;
  loginsAndLogouts->Sort(ts, {byTime, loginFirst});
  int64_t open = 0;
  int64_t most = 0;
  for (int64_t row = 0; row < loginsAndLogouts->GetNumRows(); row++) {
    open += loginsAndLogouts->GetIntCell(ts, row, 1, false) != 0 ? 1 : -1;
    most = std::max(most, open);
  }
  return most;
}

void SQLDatabase::ReportQuerySessionsOverview(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) {
  const sstring user = SessionColumn(ts, queryInfo, "session_user_field");
  const sstring dateTime = SessionColumn(ts, queryInfo, "session_date_time_field", true);
  const sstring id = SessionColumn(ts, queryInfo, "session_id_field");
  const sstring duration = SessionColumn(ts, queryInfo, "session_duration_field");
  const sstring events = SessionColumn(ts, queryInfo, "session_events_field");
  const sstring entrances = SessionColumn(ts, queryInfo, "session_entrances_field");
  const sstring exits = SessionColumn(ts, queryInfo, "session_exits_field");
  SQLConnection* connection = GetSQLConnection(ts);
  SessionQuery q(this, ts);
  const sstring fromWhere = sstring(" from ") + q.from + " where " + q.where;

  // Totals.
  sstring totals = sstring("select count(distinct x.") + user + "), sum(x." + events + "), max(x." + dateTime +
                   "), min(x." + dateTime + "), count(distinct x." + id + "), sum(x." + duration + ")" + fromWhere;
  std::unique_ptr<SQLQueryResult> totalRows(connection->RunQuery(ts, totals, __FILE__, __LINE__));
  SetInt(ts, result, "total_session_users", 0);
  SetInt(ts, result, "total_sessions", 0);
  SetInt(ts, result, "total_session_events", 0);
  TypedSubnode(ts, result, "total_session_duration", CONFIG_NODE_UINT64)->SetUInt64Value(ts, 0);
  SetInt(ts, result, "total_days", 1);
  SetInt(ts, result, "events_per_session", 0);
  result->SetSubnodeFloat(ts, "average_sessions_per_user", 0);
  SetInt(ts, result, "sessions_per_day", 0);
  while (SQLQueryResultRow* row = totalRows ? totalRows->FetchRow(ts) : nullptr) {
    int64_t users = IntegerCell(row, 0);
    int64_t eventCount = IntegerCell(row, 1);
    if (eventCount == 0) continue;
    int64_t latest = row->GetColumnAsDateTime(2);
    int64_t earliest = row->GetColumnAsDateTime(3);
    int64_t sessions = IntegerCell(row, 4);
    int64_t durationSum = IntegerCell(row, 5);
    int64_t days = (latest - earliest) / 86400;
    if (sessions != 0)
      SetInt(ts, result, "events_per_session",
             static_cast<int64_t>(static_cast<double>(eventCount) / static_cast<double>(sessions) + 0.5));
    if (users != 0)
      result->SetSubnodeFloat(ts, "average_sessions_per_user", static_cast<double>(sessions) / static_cast<double>(users));
    SetInt(ts, result, "total_days", days);
    // Hits that all lie within one day make a day, not a division by zero.
    SetInt(ts, result, "sessions_per_day",
           static_cast<int64_t>(static_cast<double>(sessions) / static_cast<double>(std::max<int64_t>(days, 1)) + 0.5));
    SetInt(ts, result, "total_session_users", users);
    SetInt(ts, result, "total_sessions", sessions);
    SetInt(ts, result, "total_session_events", eventCount);
    TypedSubnode(ts, result, "total_session_duration", CONFIG_NODE_UINT64)
        ->SetUInt64Value(ts, static_cast<uint64_t>(durationSum));
  }
  totalRows.reset();

  // Visits per user: (session count, users) pairs. An SQL server counts them in two
  // steps through a work table of this element alone, which the query drops at its end
  // (also when an error unwinds through it). The system's own engine keeps a distinct
  // count as a set that no int column takes, so there the per-user counts are read and
  // tallied here.
  std::map<int64_t, int64_t> usersBySessions;
  const sstring perUser = sstring("select x.") + user + ", count(distinct x." + id + ") as sessions" + fromWhere +
                          " group by x." + user;
  if (connection->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL) {
    ForEachRow(ts, connection, perUser, [&](SQLQueryResultRow* row) { usersBySessions[IntegerCell(row, 1)]++; });
  } else {
    sstring stage = sql_table_name_of(ts, sstring(SessionWorkTableName("session_users_stage1_").c_str()));
    q.query.AddTemporaryTable(stage);
    connection->DropTableIfExistsByName(ts, stage);
    delete connection->RunQuery(ts, sstring("create table ") + stage + " (ssession_user int, sessions int)", __FILE__,
                                __LINE__);
    delete connection->RunQuery(ts, sstring("insert into ") + stage + " " + perUser, __FILE__, __LINE__);
    ForEachRow(ts, connection,
               sstring("select count(ssession_user) as usessions, sessions as session_type from ") + stage +
                   " group by sessions",
               [&](SQLQueryResultRow* row) { usersBySessions[IntegerCell(row, 1)] += IntegerCell(row, 0); });
  }
  static const char* const kTimeUsers[] = {"one_time_users", "two_time_users", "three_time_users", "four_time_users",
                                           "five_time_users"};
  std::vector<std::pair<int64_t, int64_t>> distribution;
  {
    for (const char* name : kTimeUsers) SetInt(ts, result, name, 0);
    SetInt(ts, result, "more_time_users", 0);
    SetInt(ts, result, "repeat_users", 0);
    SetInt(ts, result, "sessions_by_repeat_users", 0);
    result->SetSubnodeFloat(ts, "median_sessions_per_user", 0);
    int64_t more = 0, repeat = 0, repeatSessions = 0;
    for (const auto& [count, users] : usersBySessions) {
      distribution.emplace_back(count, users);
      if (count >= 1 && count <= 5) {
        SetInt(ts, result, kTimeUsers[count - 1], users);
      } else {
        more += users;
      }
      if (count != 1) {
        repeat += users;
        repeatSessions += count * users;
      }
    }
    SetInt(ts, result, "more_time_users", more);
    SetInt(ts, result, "repeat_users", repeat);
    SetInt(ts, result, "sessions_by_repeat_users", repeatSessions);
    result->SetSubnodeFloat(ts, "median_sessions_per_user", MedianSessions(distribution));
  }

  // The largest number of open sessions, from the entrance and exit hits.
  LocalFileTable* logins = create_two_int_column_table(
      ts, sstring(SessionWorkTableName("logins_and_logouts_").c_str()), "date_time", "is_login", false);
  logins->temporary = true;
  try {
    int64_t rowCount = 0;
    for (int login = 1; login >= 0; login--) {
      sstring statement = sstring("select x.") + dateTime + fromWhere + " and x." + (login ? entrances : exits) + " = 1";
      ForEachRow(ts, connection, statement, [&](SQLQueryResultRow* row) {
        logins->SetIntCell(ts, rowCount, 0, row->GetColumnAsDateTime(0));
        logins->SetIntCell(ts, rowCount, 1, login);
        rowCount++;
      });
    }
    SetInt(ts, result, "maximum_concurrent_sessions", GetMaximumConcurrentSessions(ts, logins));
  } catch (...) {
    try {
      release_table(ts, logins);
    } catch (const sstring&) {
    }
    throw;
  }
  release_table(ts, logins);
}

std::vector<std::vector<int64_t>> Database::GetSessionPageSequences(ThreadStruct* ts, ConfigNode* queryInfo) {
  const sstring user = SessionColumn(ts, queryInfo, "session_user_field");
  const sstring sequence = SessionColumn(ts, queryInfo, "session_sequence_number_field");
  const sstring id = SessionColumn(ts, queryInfo, "session_id_field");
  const sstring page = SessionColumn(ts, queryInfo, "session_page_field");
  SessionQuery q(this, ts);
  // SQL keeps no order among rows of equal keys: the sequence number orders the pages of
  // one session.
  sstring statement = sstring("select x.") + user + ", x." + sequence + ", x." + id + ", x." + page + " from " +
                      q.from + " where " + q.where + " and not (x." + id + " is null) order by x." + id + ", x." +
                      sequence;
  std::vector<std::vector<int64_t>> sessions;
  bool first = true;
  int64_t previousUser = 0, previousId = 0;
  ForEachRow(ts, GetSQLConnection(ts), statement, [&](SQLQueryResultRow* row) {
    int64_t rowUser = row->GetColumnAsInteger(0);
    int64_t rowId = row->GetColumnAsInteger(2);
    if (first || rowUser != previousUser || rowId != previousId) sessions.emplace_back();
    first = false;
    previousUser = rowUser;
    previousId = rowId;
    sessions.back().push_back(row->GetColumnAsInteger(3));
  });
  return sessions;
}

void Database::QuerySessionNextPages(ThreadStruct* ts, const std::vector<std::vector<int64_t>>& sessions,
                                     std::vector<int64_t>& path, ConfigNode* expandedPaths, bool thresholdSet,
                                     int64_t threshold, int64_t pageField, ConfigNode* level) {
  if (static_cast<int64_t>(path.size()) > kMaxSessionPathDepth) {
    SetErrorParameter(ts, 1, DecimalText(kMaxSessionPathDepth));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_SESSION_PATH_TOO_DEEP");
  }
  const size_t length = path.size();
  std::map<int64_t, int64_t> nextPages;
  int64_t matching = 0, ending = 0;
  for (const std::vector<int64_t>& session : sessions) {
    if (session.size() < length || !std::equal(path.begin(), path.end(), session.begin())) continue;
    matching++;
    if (session.size() == length) {
      ending++;
    } else {
      nextPages[session[length]]++;
    }
  }
  nextPages[-2] = ending;
  if (length == 0) {
    level->SetSubnodeString(ts, "page", "_SESSION_ENTRANCE_");
    SetInt(ts, level, "events", matching);
  }

  NodeGuard list(ts, new_ConfigNode_named(ts, nullptr, "next_pages"));
  for (const auto& [key, count] : nextPages) {
    if (count == 0) continue;
    NodeGuard entry(ts, new_ConfigNode_named(ts, nullptr, DecimalText(key).text));
    if (key == -2) {
      entry->SetSubnodeString(ts, "page", "_SESSION_EXIT_");
    } else {
      const char* item = GetItemFromNum(ts, pageField, key);
      entry->SetSubnodeString(ts, "page", item != nullptr ? item : "");
    }
    std::string dotted;
    for (int64_t step : path) dotted += std::to_string(step) + ".";
    dotted += std::to_string(key);
    // An exit has no pages after it.
    bool expand = key != -2 && ((expandedPaths != nullptr &&
                                 expandedPaths->GetSubnode(ts, dotted.c_str(), false, false, false, false) != nullptr) ||
                                (thresholdSet && count > threshold));
    if (expand) {
      path.push_back(key);
      try {
        QuerySessionNextPages(ts, sessions, path, expandedPaths, thresholdSet, threshold, pageField, entry.get());
      } catch (...) {
        path.pop_back();
        throw;
      }
      path.pop_back();
    }
    SetInt(ts, entry.get(), "events", count);
    list->AddSubnode(ts, entry.release());
  }
  if (list->SubnodeCount() == 0) return;
  std::stable_sort(list->nodes->begin(), list->nodes->end(),
                   [ts](ConfigNode* a, ConfigNode* b) { return EventsGreater(ts, a, b); });
  list->DeleteLookupMap();
  level->AddSubnode(ts, list.release());
}

void SQLDatabase::ReportQuerySessionPaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) {
  int64_t pageField = SessionPageField(ts, queryInfo);
  ConfigNode* data = config_set_string(ts, result, "data", "");
  // A run on a result that holds an earlier run's tree replaces it.
  if (ConfigNode* old = data->GetSubnode(ts, "next_pages", false, false, false, false)) data->DeleteNode(ts, old);
  ConfigNode* expanded = queryInfo->GetSubnode(ts, "expanded_session_paths");
  std::string thresholdText = queryInfo->GetSubnode(ts, "expand_paths_greater_than")->GetStringValue(ts);
  bool thresholdSet = !thresholdText.empty() && thresholdText[0] >= '0' && thresholdText[0] <= '9';
  int64_t threshold = thresholdSet ? strtoll(thresholdText.c_str(), nullptr, 10) : 0;
  std::vector<int64_t> path = StartingPath(ts, queryInfo);
  std::vector<std::vector<int64_t>> sessions = GetSessionPageSequences(ts, queryInfo);
  QuerySessionNextPages(ts, sessions, path, expanded, thresholdSet, threshold, pageField, data);
}

void SQLDatabase::ReportQuerySessionPagePaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) {
  const sstring dateTime = SessionColumn(ts, queryInfo, "session_date_time_field", true);
  const sstring id = SessionColumn(ts, queryInfo, "session_id_field");
  const sstring page = SessionColumn(ts, queryInfo, "session_page_field");
  const sstring entrances = SessionColumn(ts, queryInfo, "session_entrances_field");
  const sstring exits = SessionColumn(ts, queryInfo, "session_exits_field");
  const std::string pageText = queryInfo->GetSubnode(ts, "page_path")->GetStringValue(ts);
  int64_t pageField = SessionPageField(ts, queryInfo);
  ConfigNode* data = config_set_string(ts, result, "data", "");
  int64_t pageItem = LookUpItemNumber(ts, pageField, pageText.c_str(), true);

  SQLConnection* connection = GetSQLConnection(ts);
  SQLServerType type = connection->GetServerType();
  SessionQuery q(this, ts);

  // The sessions that hold the page, in a work table of this element alone.
  sstring sessionIds = sql_table_name_of(ts, sstring(SessionWorkTableName("session_ids_").c_str()));
  q.query.AddTemporaryTable(sessionIds);
  connection->DropTableIfExistsByName(ts, sessionIds);
  {
    QueryBuilder builder(ts, type);
    builder.SetCreateTable(ts, sessionIds, false);
    builder.AddColumn(ts, "ssession_id", "int64");
    builder.AddSelectColumn(ts, sstring("x.") + id + " as ssession_id");
    builder.AddFrom(ts, q.from.text);
    builder.AddWhereClause(ts, sstring("x.") + page + " = " + DecimalText(pageItem) + " and " + q.where);
    builder.AddGroupBy(ts, sstring("x.") + id);
    delete builder.Execute(ts, connection);
  }

  int64_t hits = 0, entranceHits = 0, exitHits = 0;
  std::map<int64_t, int64_t> predecessors, successors;
  {
    // A session's hits in the order the paths element follows them: by their sequence
    // numbers, which order hits of the same time as well; by time when the element names
    // no sequence column.
    bool sequenced = queryInfo->GetSubnode(ts, "session_sequence_number_field", false, false, false, false) != nullptr;
    sstring order = sequenced ? SessionColumn(ts, queryInfo, "session_sequence_number_field") : dateTime;
    QueryBuilder builder(ts, type);
    builder.AddSelectColumn(ts, sstring("x.") + dateTime + ", x." + id + ", x." + page + ", x." + entrances + ", x." +
                                    exits + (sequenced ? sstring(", x.") + order : sstring()));
    builder.AddFrom(ts, q.from.text);
    builder.AddLeftJoin(ts, sessionIds + " i on i.ssession_id = x." + id);
    builder.AddWhereClause(ts, q.where);
    builder.AddOrderBy(ts, sstring("x.") + id + ", x." + order);
    std::unique_ptr<SQLQueryResult> rows(builder.Execute(ts, connection));
    int64_t previousPage = 0, previousSession = -1;
    while (SQLQueryResultRow* row = rows ? rows->FetchRow(ts) : nullptr) {
      int64_t session = row->GetColumnAsInteger(1);
      int64_t rowPage = row->GetColumnAsInteger(2);
      if (rowPage == pageItem) {
        hits++;
        if (IntegerCell(row, 4) != 0) exitHits++;
        if (IntegerCell(row, 3) != 0) entranceHits++;
        if (previousSession == session) predecessors[previousPage]++;
      } else if (previousPage == pageItem && previousSession == session) {
        successors[rowPage]++;
      }
      previousPage = rowPage;
      previousSession = session;
    }
  }

  // A run on a result that holds an earlier run's lists replaces them.
  for (const char* name : {"predecessors", "successors"}) {
    if (ConfigNode* old = data->GetSubnode(ts, name, false, false, false, false)) data->DeleteNode(ts, old);
  }
  auto writeList = [&](const char* name, const std::map<int64_t, int64_t>& counts, const char* last, int64_t lastCount) {
    ConfigNode* list = new_ConfigNode_child(ts, data, name, true, true);
    for (const auto& [item, count] : counts) {
      if (count > 0) SetInt(ts, list, DecimalText(item).text, count);
    }
    SetInt(ts, list, last, lastCount);
  };
  writeList("predecessors", predecessors, "_entrance", entranceHits);
  writeList("successors", successors, "_exit", exitHits);
  data->SetSubnodeString(ts, "page", pageText.c_str());
  SetInt(ts, data, "events", hits);
}
