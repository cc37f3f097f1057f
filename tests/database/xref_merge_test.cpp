// Cross-reference merge and update, driven as the database-filter pass drives them: a
// call per main-table row, then the merge and the update of each group. Every
// cross-reference table is compared with a GROUP BY that the test computes itself from
// a dump of the main table (through the bottom-level item tables for a hierarchical
// group), whatever the number of segments the budget makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/xref_build.h"
#include "database/xref_group_info.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/ssql_query.h"
#include "tables/integer_lists.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Every operator; a text key compared without case (agent_text) and one compared with
// it (ref_text, from a case-sensitive log field); a 64-bit sum; integer, hierarchical
// and flat keys.
const char* const kOverlay = R"(combined = {
  log = { fields = { referrer = { case_sensitive = true } } }
  database = {
    fields = {
      agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "60" }
      ref_text = { type = "unnormalized_string" log_field = "referrer" sql_field_length = "60" }
      status_number = { type = "int" log_field = "server_response" aggregation_method = "none" }
      volume = { type = "int" log_field = "size" integer_bits = "64" }
      high = { type = "int" log_field = "size" aggregation_method = "max" integer_bits = "64" }
      low = { type = "int" log_field = "size" aggregation_method = "min" integer_bits = "64" }
      seconds = { type = "float" log_field = "size" }
      fhigh = { type = "float" log_field = "size" aggregation_method = "max" }
      flow = { type = "float" log_field = "size" aggregation_method = "min" }
      visitors = { type = "unique" log_field = "host" }
      first_seen = { type = "string" source_database_field = "date_time" aggregation_method = "min" }
      last_seen = { type = "string" source_database_field = "date_time" aggregation_method = "max" }
    }
    cross_reference_groups = {
      pages = { label = "Pages" fields = { page ; volume ; high ; low ; seconds ; fhigh ; flow ; first_seen ;
                                          last_seen ; visitors ; } sort_by = "volume" sort_direction = "descending" }
      texts = { fields = { agent_text ; ref_text ; status_number ; host ; volume ; high ; } }
      times = { fields = { date_time ; volume ; low ; } }
      flat_pages = { use_flat_table = true fields = { ref_text ; page ; visitors ; seconds ; flow ; }
                     sort_by = "seconds" }
      totals = { fields = { volume ; seconds ; } }
      page_volumes = { fields = { page ; volume ; } sort_by = "volume" sort_direction = "descending" }
      day_volumes = { fields = { date_time ; volume ; } }
    }
  }
})";

const std::set<std::string> kKeptFields = {
    "date_time", "day_of_week", "host",  "page", "referrer", "agent_text", "ref_text", "status_number", "volume",
    "high",      "low",         "seconds", "fhigh", "flow", "visitors",  "first_seen", "last_seen"};

// Log lines of the combined format with case variants of pages, agents and referrers,
// negative sizes and sizes over 2^31; the same for every call.
struct LineMaker {
  uint64_t state = 987654321;
  int pageCount = 0;
  uint64_t Next(uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  }
  struct Line {
    std::string text;
    std::string size;
    std::string referrer;
  };
  // manyPages: each line asks for a page of its own (thousands of page items), or with
  // oldPages one of those asked for before, at random.
  std::vector<Line> Make(int count, bool manyPages = false, bool oldPages = false) {
    static const char* const kPages[] = {"/Index.html", "/index.html", "/a/B/c.html", "/a/b/c.html", "/img/x.png",
                                         "/q?x=1", "/a/b/", "/"};
    static const char* const kAgents[] = {"Mozilla/5.0", "mozilla/5.0", "MOZILLA/5.0", "curl/8.0", "Curl/8.0",
                                          "Googlebot/2.1"};
    static const char* const kReferrers[] = {"http://Ref.example/A", "http://ref.example/a", "http://ref.example/A",
                                             "-"};
    static const char* const kSizes[] = {"-5000", "3000000000", "-1", "0", "4294967296", "-2147483649"};
    std::vector<Line> lines;
    for (int i = 0; i < count; i++) {
      char text[512];
      const char* page = kPages[Next(8)];
      const int number = oldPages && pageCount > 0 ? static_cast<int>(Next(static_cast<uint64_t>(pageCount))) : pageCount++;
      std::string own = "/d" + std::to_string(number % 9) + "/p" + std::to_string(number) + ".html";
      Next(9);
      if (manyPages) page = own.c_str();
      snprintf(text, sizeof(text),
               "10.%d.%d.%d - - [%02d/Mar/2024:%02d:%02d:%02d +0000] \"GET %s HTTP/1.1\" %d 100 \"-\" \"%s\"",
               static_cast<int>(Next(2)), static_cast<int>(Next(4)), static_cast<int>(Next(20)),
               static_cast<int>(Next(28) + 1), static_cast<int>(Next(24)), static_cast<int>(Next(60)),
               static_cast<int>(Next(60)), page, Next(5) == 0 ? 404 : 200, kAgents[Next(6)]);
      Line line;
      line.text = text;
      line.size = Next(4) == 0 ? kSizes[Next(6)] : std::to_string(Next(100000));
      line.referrer = kReferrers[Next(4)];
      lines.push_back(line);
    }
    return lines;
  }
};

// The profile on internal_sql, the database open.
struct MergeProfile {
  CombinedProfile p;
  std::string databaseName;
  bool server = false;
  // With server settings the profile's database lives on the MariaDB test server (the
  // client library), in a database of its own that is dropped at the end.
  ScopedEnvironment environment;
  explicit MergeProfile(const std::map<std::string, std::string>& settings = {}, const char* type = "mysql",
                        const char* overlay = kOverlay) {
    ConfigNode* groups = p.profile->GetSubnode(p.ts, "database.cross_reference_groups", false, false, false, true);
    if (groups != nullptr) groups->parentNode->DeleteNode(p.ts, groups);
    ParseConfigText(p.ts, p.profile, overlay, "test overlay", CFG_MODE_FILE);
    ConfigNode* fields = p.profile->GetSubnode(p.ts, "database.fields");
    for (int64_t i = fields->NumNodes(p.ts) - 1; i >= 0; i--) {
      ConfigNode* field = fields->SubnodeAt(i);
      if (kKeptFields.count(field->GetName()) == 0) fields->DeleteNode(p.ts, field);
    }
    RefreshConfigCaches(p.ts);
    if (!settings.empty()) {
      server = true;
      databaseName = UniqueSQLName("qxm");
      p.Set("database.options.server.type", type);
      if (std::string(type) == "odbc_mysql") {
        environment.Set("ODBCSYSINI", settings.at("odbcsysini"));
        environment.Set("ODBCINI", settings.at("odbcini"));
        p.Set("database.options.server.dsn", settings.at("dsn"));
        p.Set("database.options.server.bulk_import_method", "odbc_parameter_arrays");
      }
      p.Set("database.options.server.socket", settings.at("socket"));
      p.Set("database.options.server.username", settings.at("user"));
      p.Set("database.options.server.password", settings.at("password"));
      p.Set("database.options.server.database_name", databaseName);
    }
    p.Set("database.tuning.load_data_rows_per_block", "500");
    open_database(p.ts, false);
  }
  ~MergeProfile() {
    if (!databaseName.empty()) {
      try {
        delete Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, ("drop database if exists " + databaseName).c_str(),
                                                          __FILE__, __LINE__);
      } catch (const sstring&) {
        p.ts->ClearError();
      }
    }
    ts()->xrefGroupBuilds.clear();
    ts()->xrefGroupBuildsPrepared = false;
    ts()->currentDatabaseFilterTable = nullptr;
    ts()->currentDatabaseFilterRow = 0;
    if (budget != nullptr) p.gs->internal->DeleteNode(ts(), budget);
  }
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(p.ts)); }
  ThreadStruct* ts() { return p.ts; }
  int64_t Field(const char* name) { return get_database_field_num(p.ts, name); }
  uint32_t Column(const char* name) { return static_cast<uint32_t>(Db()->GetMainTableColumnNum(p.ts, Field(name))); }

  ConfigNode* budget = nullptr;
  void Segmenting(bool on, const char* bytes) {
    p.Set("database.tuning.segment_xrefs", on ? "true" : "false");
    if (budget != nullptr) p.gs->internal->DeleteNode(ts(), budget);
    budget = bytes != nullptr ? config_set_string(ts(), p.gs->internal, "max_mihm_buffer_size_bytes", bytes) : nullptr;
  }

  // Loads the lines; then, as data a filter could have written, NULLs in some cells.
  void Load(const std::vector<LineMaker::Line>& lines, bool first) {
    ThreadStruct* t = ts();
    copyIsCurrent = false;
    if (first) {
      Db()->DropSessionsTable(t);
      Db()->CreateMainTable(t);
      Db()->CreateItemnumTable(t);
    }
    LogEntry entry(t);
    int64_t size = FindLogFieldIndex(t, "size");
    int64_t referrer = FindLogFieldIndex(t, "referrer");
    for (const LineMaker::Line& line : lines) {
      entry.SetLine(t, line.text.c_str());
      entry.GetFieldValue(t, size);
      entry.SetField(t, size, line.size.c_str());
      entry.GetFieldValue(t, referrer);
      entry.SetField(t, referrer, line.referrer.c_str());
      Db()->AddMainTableRow(t, &entry);
    }
    Db()->ReleaseTableLoader(t);
    Db()->UpdateNormalizationTables(t);
    if (server) {
      // The same NULLs, but for the text column: the loader sends no NULL texts.
      std::string table = Db()->MainTableSQLName(t).text;
      SQLConnection* connection = Db()->GetSQLConnection(t);
      delete connection->RunQuery(t, sstring(("update " + table + " set volume = NULL, high = NULL, low = NULL, "
                                             "seconds = NULL, fhigh = NULL, flow = NULL where mod(loadorder, 7) = 3")
                                                .c_str()));
      delete connection->RunQuery(
          t, sstring(("update " + table + " set status_number = NULL where mod(loadorder, 13) = 6").c_str()));
      return;
    }
    LocalFileTable* main = OpenMain();
    for (int64_t r = 0; r < main->GetNumRows(); r++) {
      int64_t order = main->GetIntCell(t, r, 0, false);
      if (order % 7 == 3) {
        for (const char* f : {"volume", "high", "low"}) main->SetIntCell(t, r, Column(f), kTableNullInt);
        for (const char* f : {"seconds", "fhigh", "flow"}) main->SetFloatCell(t, r, Column(f), kTableNullFloat);
      }
      if (order % 11 == 5) main->SetStringCell(t, r, Column("agent_text"), nullptr);
      if (order % 13 == 6) main->SetIntCell(t, r, Column("status_number"), kTableNullInt);
    }
    release_table(t, main);
  }
  bool copyIsCurrent = false;
  LocalFileTable* OpenMain() {
    if (!server)
      return NewLocalFileTableFromSstring(ts(), nullptr, Db()->MainTableSQLName(ts()), true, false, nullptr, false, 0);
    // On the server the pass reads the main table's rows through a query, into a local
    // table of the same columns (date/times as seconds), made again after each load.
    ThreadStruct* t = ts();
    if (copyIsCurrent)
      return NewLocalFileTableFromSstring(t, nullptr, sstring("qxm_filter"), true, false, nullptr, false, 0);
    copyIsCurrent = true;
    std::unique_ptr<SQLQueryResult> result(Db()->GetSQLConnection(t)->ExecuteQuery(
        t, ("select * from " + std::string(Db()->MainTableSQLName(t).text) + " order by loadorder").c_str(),
        __FILE__, __LINE__));
    std::vector<SQLColumnType> types;
    LocalFileTable* copy = nullptr;
    int64_t r = 0;
    while (SQLQueryResultRow* row = result->FetchRow(t)) {
      int64_t n = static_cast<int64_t>(result->GetNumColumns());
      if (copy == nullptr) {
        std::string create = "create table qxm_filter (";
        for (int64_t i = 0; i < n; i++) {
          types.push_back(row->GetColumnType(i));
          create += std::string(i > 0 ? ", " : "") + "c" + std::to_string(i) +
                    (types[i] == SQL_COLUMN_TYPE_FLOAT ? " double precision"
                     : types[i] == SQL_COLUMN_TYPE_TEXT ? " varchar(60)"
                                                        : " int64");
        }
        Table::DropTable(t, sstring("qxm_filter"), false);
        SSQLQuery statement(t, (create + ")").c_str());
        delete statement.Execute(t, false);
        copy = NewLocalFileTableFromSstring(t, nullptr, sstring("qxm_filter"), true, false, nullptr, false, 0);
      }
      for (int64_t i = 0; i < n; i++) {
        uint32_t c = static_cast<uint32_t>(i);
        bool null = strcmp(row->GetColumnAsString(i), "NULL") == 0;
        switch (types[i]) {
          case SQL_COLUMN_TYPE_FLOAT: copy->SetFloatCell(t, r, c, null ? kTableNullFloat : row->GetColumnAsDouble(i)); break;
          case SQL_COLUMN_TYPE_TEXT: copy->SetStringCell(t, r, c, null ? nullptr : row->GetColumnAsVarchar(i)); break;
          case SQL_COLUMN_TYPE_DATETIME: copy->SetIntCell(t, r, c, null ? kTableNullInt : row->GetColumnAsDateTime(i)); break;
          default: copy->SetIntCell(t, r, c, null ? kTableNullInt : row->GetColumnAsInt64(i));
        }
      }
      if (copy->GetNumRows() <= r) copy->SetNumRows(r + 1);
      r++;
    }
    return copy;
  }

  // The filter pass over main-table rows [from, end): a call per row, then the merge and
  // the update of every group (through update when given), then the build records are
  // freed.
  void Pass(int64_t from, const std::function<void(int64_t group)>& update = nullptr) {
    ThreadStruct* t = ts();
    LocalFileTable* main = OpenMain();
    t->currentDatabaseFilterTable = main;
    t->xrefGroupBuildsPrepared = false;
    for (int64_t r = from; r < main->GetNumRows(); r++) {
      t->currentDatabaseFilterRow = r;
      Db()->AddCurrentRowToXrefGroups(t);
    }
    for (int64_t g = 0; g < get_number_of_xref_groups(t); g++) {
      Db()->MergeXrefSegments(t, g);
      if (update)
        update(g);
      else
        Db()->UpdateXrefTable(t, g);
    }
    segments.clear();
    for (auto& b : t->xrefGroupBuilds) segments.push_back(b->segmentNum + 1);
    t->xrefGroupBuilds.clear();
    t->xrefGroupBuildsPrepared = false;
    t->currentDatabaseFilterTable = nullptr;
    release_table(t, main);
  }
  std::vector<int64_t> segments;

  Rows Dump(const std::string& statement) {
    Rows rows;
    std::unique_ptr<SQLQueryResult> result(
        Db()->GetSQLConnection(ts())->ExecuteQuery(ts(), statement.c_str(), __FILE__, __LINE__));
    if (!result) return rows;
    while (SQLQueryResultRow* row = result->FetchRow(ts())) {
      Row cells;
      for (int64_t i = 0; i < static_cast<int64_t>(result->GetNumColumns()); i++) {
        if (strcmp(row->GetColumnAsString(i), "NULL") == 0) {
          cells.push_back("NULL");
          continue;
        }
        switch (row->GetColumnType(i)) {
          case SQL_COLUMN_TYPE_DATETIME: cells.push_back(std::to_string(row->GetColumnAsDateTime(i))); break;
          case SQL_COLUMN_TYPE_FLOAT: {
            char text[40];
            snprintf(text, sizeof(text), "%.17g", row->GetColumnAsDouble(i));
            cells.push_back(text);
            break;
          }
          case SQL_COLUMN_TYPE_TEXT: cells.push_back(row->GetColumnAsVarchar(i)); break;
          default: cells.push_back(std::to_string(row->GetColumnAsInt64(i))); break;
        }
      }
      rows.push_back(cells);
    }
    return rows;
  }
};

// How the test folds one group field.
enum Fold { KEY, KEY_FOLDED, SUM, FSUM, MAX, MIN, FMAX, FMIN, SET };

struct GroupSpec {
  int64_t group;
  // Per group field: the main-table column it reads, and its fold.
  std::vector<std::pair<std::string, Fold>> fields;
  bool hierarchical;
};

// The main table's column that a group field reads (the datetime column for a
// date/time maximum or minimum).
int ColumnOf(MergeProfile& m, const std::string& field) {
  if (field == "first_seen" || field == "last_seen") return static_cast<int>(m.Column("date_time")) - 1;
  if (field == "visitors") return static_cast<int>(m.Column("host"));  // a unique field counts its source's items
  return static_cast<int>(m.Column(field.c_str()));
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool IsNull(const std::string& s) { return s == "NULL"; }

// Folds value into the accumulated cell by the field's fold; sets are kept as their
// members joined by ",".
void Accumulate(Fold fold, std::string& cell, const std::string& value, bool first) {
  auto asDouble = [](const std::string& s) { return std::stod(s); };
  auto asInt = [](const std::string& s) { return std::stoll(s); };
  char text[40];
  switch (fold) {
    case KEY:
    case KEY_FOLDED:
      if (first) cell = value;
      break;
    case SUM:
      if (first) cell = "0";
      if (!IsNull(value)) cell = std::to_string(asInt(cell) + asInt(value));
      break;
    case FSUM:
      if (first) cell = "0";
      if (!IsNull(value)) {
        snprintf(text, sizeof(text), "%.17g", asDouble(cell) + asDouble(value));
        cell = text;
      }
      break;
    case MAX:
    case MIN:
      if (first) cell = "NULL";
      if (!IsNull(value) && (IsNull(cell) || (fold == MAX ? asInt(value) > asInt(cell) : asInt(value) < asInt(cell))))
        cell = value;
      break;
    case FMAX:
    case FMIN:
      if (first) cell = "NULL";
      if (!IsNull(value) &&
          (IsNull(cell) || (fold == FMAX ? asDouble(value) > asDouble(cell) : asDouble(value) < asDouble(cell))))
        cell = value;
      break;
    case SET: {
      if (first) cell = "";
      std::set<std::string> members;
      for (size_t start = 0; start < cell.size();) {
        size_t comma = cell.find(',', start);
        if (comma == std::string::npos) comma = cell.size();
        members.insert(cell.substr(start, comma - start));
        start = comma + 1;
      }
      for (size_t start = 0; start < value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string member = value.substr(start, comma - start);
        if (member != "0" && member != "NULL" && !member.empty()) members.insert(member);
        start = comma + 1;
      }
      cell.clear();
      for (const std::string& member : members) cell += (cell.empty() ? "" : ",") + member;
      break;
    }
  }
}

// Rows grouped by their key cells (texts of a folded key compared in lower case), each
// group's cells folded in the rows' order. Cells come out as texts, sorted; a folded
// key is shown in lower case and a set by its size.
Rows GroupRows(const GroupSpec& spec, const Rows& rows) {
  std::map<std::vector<std::string>, Row> groups;
  for (const Row& row : rows) {
    std::vector<std::string> key;
    for (size_t k = 0; k < spec.fields.size(); k++) {
      if (spec.fields[k].second == KEY) key.push_back(row[k]);
      if (spec.fields[k].second == KEY_FOLDED) key.push_back(Lower(row[k]));
    }
    auto found = groups.find(key);
    bool first = found == groups.end();
    Row& cells = first ? groups[key] : found->second;
    if (first) cells.resize(spec.fields.size());
    for (size_t k = 0; k < spec.fields.size(); k++) Accumulate(spec.fields[k].second, cells[k], row[k], first);
  }
  Rows result;
  for (auto& [key, cells] : groups) {
    Row shown = cells;
    for (size_t k = 0; k < spec.fields.size(); k++) {
      if (spec.fields[k].second == KEY_FOLDED) shown[k] = Lower(shown[k]);
      if (spec.fields[k].second == SET) {
        size_t members = shown[k].empty() ? 0 : std::count(shown[k].begin(), shown[k].end(), ',') + 1;
        shown[k] = std::to_string(members);
      }
      if (spec.fields[k].second == FSUM || spec.fields[k].second == FMAX || spec.fields[k].second == FMIN) {
        if (!IsNull(shown[k])) {
          char text[40];
          snprintf(text, sizeof(text), "%.6g", std::stod(shown[k]));
          shown[k] = text;
        }
      }
    }
    result.push_back(shown);
  }
  std::sort(result.begin(), result.end());
  return result;
}

// A cell of a float, text or integer column as a text ("NULL" for a NULL cell; a float
// with every digit).
std::string CellText(ThreadStruct* ts, LocalFileTable* table, int64_t r, uint32_t c) {
  switch (table->GetColumnType(c)) {
    case TABLE_COLUMN_FLOAT: {
      double v = table->GetFloatCell(ts, r, c);
      char text[40];
      snprintf(text, sizeof(text), "%.17g", v);
      return v == kTableNullFloat ? "NULL" : text;
    }
    case TABLE_COLUMN_VARCHAR: {
      int64_t offset = table->GetIntCell(ts, r, c, false);
      return offset == kTableNullInt ? "NULL" : table->GetStringValueFromOffset(ts, c, offset);
    }
    default: {
      int64_t v = table->GetIntCell(ts, r, c, false);
      return v == kTableNullInt ? "NULL" : std::to_string(v);
    }
  }
}

// The reference of a group: the main table's rows (their group fields, in group order),
// a hierarchical group's key items replaced by each of their super items.
Rows Reference(MergeProfile& m, const GroupSpec& spec) {
  ThreadStruct* ts = m.ts();
  LocalFileTable* main = m.OpenMain();
  std::map<std::string, std::map<int64_t, std::vector<int64_t>>> supers;
  if (spec.hierarchical) {
    for (const auto& [field, fold] : spec.fields) {
      // Only normalized keys have bottom-level items (a unique key on a server has none).
      if (fold != KEY ||
          get_database_fields_info(ts)->GetFieldInfo(ts, m.Field(field.c_str()))->GetType(ts) != DATABASE_FIELD_TYPE_STRING)
        continue;
      Rows pairs = m.Dump("select bottomlevelitem, superitem from " +
                          std::string(m.Db()->BottomLevelItemsTableName(ts, m.Field(field.c_str())).text));
      for (const Row& p : pairs) supers[field][std::stoll(p[0])].push_back(std::stoll(p[1]));
    }
  }
  Rows rows;
  for (int64_t r = 0; r < main->GetNumRows(); r++) {
    Row row;
    for (const auto& [field, fold] : spec.fields) {
      row.push_back(CellText(ts, main, r, static_cast<uint32_t>(ColumnOf(m, field))));
    }
    // Every combination of the key items' super items.
    std::vector<Row> expanded{row};
    for (size_t k = 0; k < spec.fields.size(); k++) {
      auto found = supers.find(spec.fields[k].first);
      if (found == supers.end()) continue;
      std::vector<Row> next;
      for (const Row& partial : expanded) {
        auto items = IsNull(partial[k]) ? found->second.end() : found->second.find(std::stoll(partial[k]));
        if (items == found->second.end()) {
          Row copy = partial;
          copy[k] = "NULL";
          next.push_back(copy);
          continue;
        }
        for (int64_t super : items->second) {
          Row copy = partial;
          copy[k] = std::to_string(super);
          next.push_back(copy);
        }
      }
      expanded.swap(next);
    }
    for (Row& e : expanded) rows.push_back(e);
  }
  release_table(ts, main);
  return GroupRows(spec, rows);
}

// The group's cross-reference table as stored, row by row, cells as texts (a set as its
// members).
Rows StoredTable(MergeProfile& m, int64_t group) {
  ThreadStruct* ts = m.ts();
  sstring name = m.Db()->GetXrefTableName(ts, group);
  if (m.server) return m.Dump("select * from " + std::string(name.text));
  LocalFileTable* table = NewLocalFileTableFromSstring(ts, nullptr, name, false, false, nullptr, false, 0);
  Rows rows;
  for (int64_t r = 0; r < table->GetNumRows(); r++) {
    Row row;
    for (uint32_t c = 0; c < static_cast<uint32_t>(table->numColumns); c++) {
      if (table->GetColumnType(c) != TABLE_COLUMN_SET) {
        row.push_back(CellText(ts, table, r, c));
        continue;
      }
      std::string members;
      int64_t list = table->GetSetCellListNum(ts, r, c);
      if (list != 0 && list != kTableNullInt) {
        IntegerLists* lists = table->GetSetColumnIntegerLists(ts, c);
        ListIterator it;
        for (int64_t v = lists->StartListIteration(ts, list, &it); v != kListIterationEnd;
             v = lists->GetNextListItem(ts, &it))
          members += (members.empty() ? "" : ",") + std::to_string(v);
      }
      row.push_back(members);
    }
    rows.push_back(row);
  }
  release_table(ts, table);
  return rows;
}

// The table grouped once more by its keys (an unsorted group gains a row per key and
// run).
Rows Actual(MergeProfile& m, const GroupSpec& spec) { return GroupRows(spec, StoredTable(m, spec.group)); }

// A unique field is a set on internal_sql and a key column on a server.
std::vector<GroupSpec> Specs(bool server) {
  Fold unique = server ? KEY : SET;
  return {
      {0,
       {{"page", KEY}, {"volume", SUM}, {"high", MAX}, {"low", MIN}, {"seconds", FSUM}, {"fhigh", FMAX},
        {"flow", FMIN}, {"first_seen", MIN}, {"last_seen", MAX}, {"visitors", unique}},
       true},
      {1,
       {{"agent_text", KEY_FOLDED}, {"ref_text", KEY}, {"status_number", KEY}, {"host", KEY}, {"volume", SUM},
        {"high", MAX}},
       false},
      {2, {{"date_time", KEY}, {"volume", SUM}, {"low", MIN}}, true},
      {3, {{"ref_text", KEY}, {"page", KEY}, {"visitors", unique}, {"seconds", FSUM}, {"flow", FMIN}}, false},
      // No key field: one row of totals per run.
      {4, {{"volume", SUM}, {"seconds", FSUM}}, true},
      // One hierarchical key and sums: totalled under the super items without the join.
      {5, {{"page", KEY}, {"volume", SUM}}, true},
      {6, {{"date_time", KEY}, {"volume", SUM}}, true},
  };
}

// A number column of the table as stored, in row order.
std::vector<double> StoredColumn(MergeProfile& m, int64_t group, size_t column) {
  std::vector<double> values;
  for (const Row& row : StoredTable(m, group)) values.push_back(std::stod(row[column]));
  return values;
}

void ExpectEveryGroupMatches(MergeProfile& m, const std::string& when) {
  for (const GroupSpec& spec : Specs(m.server)) {
    SCOPED_TRACE(when + ", group " + std::to_string(spec.group));
    Rows expected = Reference(m, spec);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Actual(m, spec), expected);
    // The sorted groups hold one row per key (case variants of a case-sensitive key
    // apart).
    if (spec.group == 0 || spec.group == 3 || spec.group == 5) {
      EXPECT_EQ(StoredTable(m, spec.group).size(), expected.size());
    }
  }
  // ... in their order: volume descending, seconds ascending.
  std::vector<double> volumes = StoredColumn(m, 0, 1), seconds = StoredColumn(m, 3, 3);
  std::vector<double> pageVolumes = StoredColumn(m, 5, 1);
  EXPECT_TRUE(std::is_sorted(volumes.rbegin(), volumes.rend())) << when;
  EXPECT_TRUE(std::is_sorted(pageVolumes.rbegin(), pageVolumes.rend())) << when;
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end())) << when;
}

// The tables built from lines, as a first build, and checked.
void BuildAndCheck(MergeProfile& m, const std::vector<LineMaker::Line>& lines) {
  m.Load(lines, true);
  m.Pass(0);
  ExpectEveryGroupMatches(m, "first build");
}

// Loads lines as an update; returns the main table's rows before them, the first row of
// the update's pass.
int64_t LoadUpdate(MergeProfile& m, const std::vector<LineMaker::Line>& lines) {
  LocalFileTable* main = m.OpenMain();
  const int64_t rows = main->GetNumRows();
  release_table(m.ts(), main);
  m.Load(lines, false);
  return rows;
}

struct Budget {
  const char* name;
  bool segmenting;
  const char* bytes;
  int lines;
};

// Builds the tables from the first lines, checks them, adds the second lines as an
// update, checks again.
void CheckBuildAndUpdate(const std::map<std::string, std::string>& settings, const char* type, const Budget& budget,
                         const std::vector<LineMaker::Line>& first, const std::vector<LineMaker::Line>& second) {
  SCOPED_TRACE(std::string(type) + ", " + budget.name);
  MergeProfile m(settings, type);
  try {
    m.Segmenting(budget.segmenting, budget.bytes);
    BuildAndCheck(m, std::vector<LineMaker::Line>(first.begin(), first.begin() + budget.lines));
    if (std::string(budget.name) == "a few segments" && !m.server) {
      // Past eight segments the merge picks rows through its heap.
      EXPECT_GT(*std::max_element(m.segments.begin(), m.segments.end()), 8);
    }
    if (!budget.segmenting) {
      EXPECT_EQ(m.segments, (std::vector<int64_t>{1, 1, 1, 1, 1, 1, 1}));
    }

    // An update: only the new rows go through the pass.
    m.Pass(LoadUpdate(
        m, std::vector<LineMaker::Line>(second.begin(), second.begin() + std::min<size_t>(budget.lines, second.size()))));
    ExpectEveryGroupMatches(m, "after an update");
    // The groups of one hierarchical key (5 and 6) take their grouped rows in their
    // merged table: it goes with the rest.
    for (const char* gone : {"xref0_update", "xref0_unsorted", "xref1_update", "xref3_unsorted", "xref5_update",
                             "xref6_update"})
      EXPECT_FALSE(m.Db()->GetSQLConnection(m.ts())->TableExistsByName(m.ts(), sstring(gone))) << gone;
  } catch (const sstring& error) {
    FAIL() << error.text;
  }
}

TEST(XrefMerge, EveryTableEqualsTheGroupByOfTheMainTableWhateverTheSegments) {
  LineMaker maker;
  std::vector<LineMaker::Line> first = maker.Make(800);
  std::vector<LineMaker::Line> second = maker.Make(200);
  for (const Budget& budget : {Budget{"one segment", false, "1", 800}, Budget{"a few segments", true, "6000", 800},
                               Budget{"a segment per row", true, "1", 6}})
    CheckBuildAndUpdate({}, "internal_sql", budget, first, second);
}

// An update of a few lines beside many stored ones: the groups of one hierarchical key
// then look up the super items of only the items the new rows name (through the
// bottom-level table's index) rather than reading every item, and must group alike.
TEST(XrefMerge, AFewNewRowsBesideManyItemsGroupAsTheMainTable) {
  LineMaker maker;
  std::vector<LineMaker::Line> first = maker.Make(800);
  for (size_t few : {size_t{1}, size_t{5}}) {
    std::vector<LineMaker::Line> second = maker.Make(few);
    CheckBuildAndUpdate({}, "internal_sql", Budget{"one segment", false, "1", 800}, first, second);
    CheckBuildAndUpdate({}, "internal_sql", Budget{"a few segments", true, "6000", 800}, first, second);
  }
  // A page of its own on each line, then pages asked for before: the update's dozens of
  // pages (numbers far apart) are each looked up through the index, and share slots of
  // the table that keeps what was looked up.
  LineMaker own;
  std::vector<LineMaker::Line> pages = own.Make(800, true);
  CheckBuildAndUpdate({}, "internal_sql", Budget{"one segment", false, "1", 800}, pages, own.Make(60, true, true));
}

// Many new items beside the stored ones, though far fewer (an update of a tenth of a
// large database's lines: reading the bottom-level table whole then costs less than a
// look-up per item), group alike.
TEST(XrefMerge, ATenthAsManyNewItemsAsStoredGroupAsTheMainTable) {
  LineMaker own;
  std::vector<LineMaker::Line> pages = own.Make(800, true);
  CheckBuildAndUpdate({}, "internal_sql", Budget{"one segment", false, "1", 800}, pages, own.Make(200, true, true));
}

// The same, the bottom-level table's rows no longer in item order (some items' rows
// moved after the others, as a table rewritten through SQL may hold them): the merge
// that reads the table whole sees the order broken, wherever it breaks, and finds each
// item's rows wherever they are, in the table's order.
TEST(XrefMerge, ABottomLevelTableOutOfItemOrderGroupsAsTheMainTable) {
  // Each case moves the rows of the items in its ranges [from, to), one range after the
  // other, to the end of the bottom-level table through SQL. The first puts items above
  // the last row's item first; the second leaves the last row with the largest item and
  // the order broken only by a step down in the middle (items 100-199 after 599).
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> moved;
  };
  const std::vector<Case> cases = {
      {"the first items moved to the end", {{1, 400}}},
      {"a middle run moved behind a later one", {{100, 200}, {600, 1 << 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineMaker own;
    std::vector<LineMaker::Line> pages = own.Make(800, true);
    std::vector<LineMaker::Line> update = own.Make(200, true, true);
    MergeProfile m;
    ThreadStruct* ts = m.ts();
    try {
      m.Segmenting(false, "1");
      BuildAndCheck(m, pages);
      const std::string bottom = m.Db()->BottomLevelItemsTableName(ts, m.Field("page")).text;
      for (const auto& [from, to] : c.moved) {
        const std::string range =
            " where bottomlevelitem >= " + std::to_string(from) + " and bottomlevelitem < " + std::to_string(to);
        for (const std::string& statement :
             std::vector<std::string>{"create table moved (superitem int, bottomlevelitem int)",
              "insert into moved select superitem, bottomlevelitem from " + bottom + range,
              "delete from " + bottom + range,
              "insert into " + bottom + " select superitem, bottomlevelitem from moved", std::string("drop table moved")}) {
          SSQLQuery query(ts, statement.c_str());
          delete query.Execute(ts, false);
        }
      }
      Rows items = m.Dump("select bottomlevelitem from " + bottom);
      ASSERT_GT(items.size(), 800u);
      auto byNumber = [](const auto& a, const auto& b) { return std::stoll(a[0]) < std::stoll(b[0]); };
      EXPECT_FALSE(std::is_sorted(items.begin(), items.end(), byNumber)) << "the rows are still in item order";
      if (c.moved.size() > 1) {
        // The last row holds the largest item: only the step down shows the order broken.
        EXPECT_EQ(std::max_element(items.begin(), items.end(), byNumber)->at(0), items.back()[0]);
      }
      m.Pass(LoadUpdate(m, update));
      ExpectEveryGroupMatches(m, "after an update beside a table out of item order");
    } catch (const sstring& error) {
      FAIL() << error.text;
    }
  }
}

// A row of the bottom-level table whose super item is no item number (written to its
// file), in the run of the last item, the rows still in item order. The merge that reads
// the table whole looks at a super item only where a new row's key reaches its run: the
// statement's join meets no other. Reached, the merge leaves the grouping to the
// statement, which totals the row under that number; not reached, the merge groups the
// rows itself. Either way every table equals the GROUP BY of the main table.
TEST(XrefMerge, ABottomLevelRowWithoutAValidSuperItemGroupsAsTheMainTable) {
  for (bool reached : {false, true}) {
    SCOPED_TRACE(reached ? "a new row's key reaches the row" : "no new row's key reaches the row");
    LineMaker own;
    std::vector<LineMaker::Line> pages = own.Make(800, true);
    // Enough keys (new pages) that the merge reads the table whole rather than look each
    // one up; to reach the row, the last one asks for the last item's text instead.
    std::vector<LineMaker::Line> update = own.Make(200, true);
    MergeProfile m;
    ThreadStruct* ts = m.ts();
    try {
      m.Segmenting(false, "1");
      BuildAndCheck(m, pages);
      const std::string bottom = m.Db()->BottomLevelItemsTableName(ts, m.Field("page")).text;
      Rows items = m.Dump("select bottomlevelitem from " + bottom);
      ASSERT_FALSE(items.empty());
      const int64_t last = std::stoll(items.back()[0]);
      if (reached) {
        std::string text;
        ASSERT_TRUE(m.Db()->GetItemFromNum(ts, m.Field("page"), last, text));
        std::string& line = update.back().text;
        const size_t from = line.find("GET ") + 4;
        line.replace(from, line.find(" HTTP/") - from, text);
      }
      // Appended to the table's file (the table's index catches up with it when next read).
      LocalFileTable* table = NewLocalFileTableFromSstring(ts, nullptr, sstring(bottom.c_str()), true, false, nullptr,
                                                           false, 0);
      const int64_t row[2] = {-7, last};  // superitem, bottomlevelitem
      table->AppendIntRows(ts, table->GetNumRows(), row, 1);
      release_table(ts, table);
      m.Db()->GetSQLConnection(ts)->ClearTableNumRowsCache(ts, sstring(bottom.c_str()));
      ASSERT_EQ(m.Dump("select bottomlevelitem from " + bottom).size(), items.size() + 1);
      const int64_t rows = LoadUpdate(m, update);
      // Whether a new row's page is the last item, as the case means it.
      LocalFileTable* main = m.OpenMain();
      bool found = false;
      for (int64_t r = rows; r < main->GetNumRows(); r++)
        found = found || main->GetIntCell(ts, r, m.Column("page"), false) == last;
      release_table(ts, main);
      ASSERT_EQ(found, reached);
      m.Pass(rows);
      ExpectEveryGroupMatches(m, "after an update beside a row without a valid super item");
    } catch (const sstring& error) {
      FAIL() << error.text;
    }
  }
}

// Hands each whole line written to it to a function.
class LineHook : public std::streambuf {
 public:
  explicit LineHook(std::function<void(const std::string&)> onLine) : onLine_(std::move(onLine)) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c != '\n') {
      line_.push_back(static_cast<char>(c));
      return c;
    }
    std::string whole;
    whole.swap(line_);
    onLine_(whole);
    return c;
  }

 private:
  std::function<void(const std::string&)> onLine_;
  std::string line_;
};

// The table debug lines of the thread go to a stream for a scope.
struct TableLinesTo {
  ThreadStruct* ts;
  std::ostream* savedOutput;
  uint64_t savedFlags;
  bool savedParsed;
  TableLinesTo(ThreadStruct* ts, std::ostream* to)
      : ts(ts), savedOutput(ts->outputStream), savedFlags(ts->debugFlags), savedParsed(ts->debugFlagsParsed) {
    ts->GetDebugStream(0);
    ts->outputStream = to;
    ts->debugFlags = to != nullptr ? uint64_t{1} << kTableDebugCategory : 0;
    ts->debugFlagsParsed = true;
  }
  ~TableLinesTo() {
    ts->outputStream = savedOutput;
    ts->debugFlags = savedFlags;
    ts->debugFlagsParsed = savedParsed;
  }
  TableLinesTo(const TableLinesTo&) = delete;
  TableLinesTo& operator=(const TableLinesTo&) = delete;
};

// The bottom-level table's index is changed while an update's merge holds it: after the
// merge opened the store and before its look-ups. The merge's shared lock keeps catch-ups
// and DROP INDEX out, not a table replaced through SQL (DELETE FROM, ALTER TABLE, DROP
// TABLE), which tells the store's readers first: the look-ups are refused the store's
// pages, the merge leaves the grouping to the statement, and every table still equals the
// GROUP BY of the main table. A DROP INDEX in the merge's own thread (OFD locks exclude
// each other in one process too) waits for the lock only up to its bound, then fails
// with the lock file's error, the removal recorded and the folder left: the merge reads
// the store it holds, and the next DROP INDEX of the name deletes the folder.
TEST(XrefMerge, AnIndexChangedWhileTheMergeHoldsItLeavesTheGroupingToTheStatementOrWaits) {
  for (bool dropInTheSameThread : {false, true}) {
    SCOPED_TRACE(dropInTheSameThread ? "DROP INDEX in the merge's thread" : "readers told of a replaced table");
    LineMaker own;
    std::vector<LineMaker::Line> pages = own.Make(800, true);
    std::vector<LineMaker::Line> update = own.Make(20, true, true);
    MergeProfile m;
    ThreadStruct* ts = m.ts();
    try {
      m.Segmenting(false, "1");
      BuildAndCheck(m, pages);
      const int64_t rows = LoadUpdate(m, update);
      // Pages of 512 bytes, and no file taken whole at its opening: the look-ups load the
      // store's pages after the writer.
      config_set_string(ts, m.p.gs->root, "volatile.paging_caching_buffer_page_size_bits", "9");
      config_set_string(ts, m.p.gs->root, "volatile.index_statement_wait_milliseconds", "50");
      m.p.Set("database.tuning.maximum_paging_caching_buffer_full_load", "1");
      const std::string bottom = m.Db()->BottomLevelItemsTableName(ts, m.Field("page")).text;
      const std::string folders = "/" + bottom + "/indices/";
      const sstring tableFolder = JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), sstring(bottom.c_str()));
      std::string changed;
      std::string raised;
      bool refused = false;
      // Each store opening writes its folder on a table line once the store is open and
      // watched: the first of the bottom-level index in the update of group 5 (one
      // hierarchical key and a sum, grouped by the merge) is the merge's.
      LineHook hook([&](const std::string& line) {
        const size_t at = line.find(folders);
        if (at == std::string::npos) return;
        if (line.find("after it was opened") != std::string::npos) refused = true;
        if (line.find("Got non-unique index") == std::string::npos || !changed.empty()) return;
        changed = line.substr(at + folders.size());
        TableLinesTo quiet(ts, nullptr);
        if (!dropInTheSameThread) {
          // What DROP TABLE and a table rebuild do before they touch the table's folders.
          LocalFileTable::RetireIndexStoresOfTable(ts, tableFolder);
          return;
        }
        try {
          SSQLQuery statement(ts, ("drop index " + changed + " on " + bottom).c_str());
          delete statement.Execute(ts, false);
        } catch (const sstring& error) {
          raised = error.text;
          ts->ClearError();
        }
      });
      std::ostream lines(&hook);
      m.Pass(rows, [&](int64_t group) {
        if (group != 5) {
          m.Db()->UpdateXrefTable(ts, group);
          return;
        }
        TableLinesTo watched(ts, &lines);
        m.Db()->UpdateXrefTable(ts, group);
      });
      ASSERT_FALSE(changed.empty()) << "the merge did not open the bottom-level index";
      if (dropInTheSameThread) {
        EXPECT_NE(raised.find("Could not access the lock file"), std::string::npos) << raised;
        EXPECT_NE(raised.find("index.lock' (still held after"), std::string::npos) << raised;
        EXPECT_FALSE(refused) << "the merge's look-ups were refused the pages of a store nothing changed";
        const sstring indexFolder = JoinPath(JoinPath(tableFolder, "indices"), sstring(changed.c_str()));
        EXPECT_TRUE(FileExists(ts, indexFolder)) << "the drop deleted the folder under the merge";
        ExpectEveryGroupMatches(m, "after an update whose merge met a DROP INDEX");
        SSQLQuery again(ts, ("drop index " + changed + " on " + bottom).c_str());
        delete again.Execute(ts, false);
        EXPECT_FALSE(FileExists(ts, indexFolder)) << "the next drop left the folder";
      } else {
        EXPECT_TRUE(refused) << "the merge's look-ups were not refused the changed store's pages";
        ExpectEveryGroupMatches(m, "after an update whose merge met a changed store");
      }
    } catch (const sstring& error) {
      FAIL() << error.text;
    }
  }
}

// The same on MariaDB, through the client library (LOAD DATA) and through ODBC
// (parameter arrays): the merged table is uploaded through the loader and grouped on
// the server.
TEST(XrefMerge, OnMariaDBEveryTableEqualsTheGroupByOfTheMainTable) {
  std::map<std::string, std::string> settings = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(settings);
  LineMaker maker;
  std::vector<LineMaker::Line> first = maker.Make(200);
  std::vector<LineMaker::Line> second = maker.Make(60);
  for (const Budget& budget : {Budget{"one segment", false, "1", 200}, Budget{"a few segments", true, "2000", 200}})
    CheckBuildAndUpdate(settings, "mysql", budget, first, second);
  CheckBuildAndUpdate(settings, "odbc_mysql", Budget{"one segment", false, "1", 100}, first, second);
}

// The grouping statement of a flat and of a hierarchical group in each server dialect.
TEST(XrefMerge, GroupingStatementsOfEachDialect) {
  MergeProfile m;
  ThreadStruct* ts = m.ts();
  SQLConnection* own = m.Db()->sqlConnection;
  for (SQLServerType type : {SQL_SERVER_TYPE_MYSQL, SQL_SERVER_TYPE_ODBC_MSSQL, SQL_SERVER_TYPE_ODBC_ORACLE}) {
    std::vector<std::string> sent;
    std::unique_ptr<SQLConnection> recording(SQLConnection::NewRecordingConnection(ts, type, &sent));
    m.Db()->sqlConnection = recording.get();
    try {
      m.Db()->InsertAggregatedXrefRows(ts, 0, sstring("xref0_update"), sstring("xref0"), sstring("volume desc"));
      m.Db()->InsertAggregatedXrefRows(ts, 1, sstring("xref1_update"), sstring("xref1"), sstring());
      m.Db()->InsertAggregatedXrefRows(ts, 2, sstring("xref2_unsorted"), sstring("xref2"), sstring(), false);
    } catch (...) {
      m.Db()->sqlConnection = own;
      throw;
    }
    m.Db()->sqlConnection = own;
    std::vector<std::string> statements;
    for (const std::string& statement : sent)
      if (statement.rfind("SET ", 0) != 0) statements.push_back(statement);  // MS SQL's session settings
    EXPECT_EQ(statements,
              (std::vector<std::string>{
                  "insert into xref0 select b0.superitem as page, sum(fx.volume) as volume, max(fx.high) as high, "
                  "min(fx.low) as low, sum(fx.seconds) as seconds, max(fx.fhigh) as fhigh, min(fx.flow) as flow, "
                  "min(fx.first_seen) as first_seen, max(fx.last_seen) as last_seen, visitors from xref0_update fx "
                  "left join pagebottomlevelitem b0 on fx.page = b0.bottomlevelitem group by b0.superitem, visitors "
                  "order by volume desc",
                  "drop table xref0_update",
                  "insert into xref1 select fx.agent_text as agent_text, fx.ref_text as ref_text, fx.status_number "
                  "as status_number, fx.host as host, sum(fx.volume) as volume, max(fx.high) as high from "
                  "xref1_update fx group by agent_text, ref_text, status_number, host",
                  "drop table xref1_update",
                  // The old rows of a sorted hierarchical group hold super items already.
                  "insert into xref2 select fx.bottomleveldate as bottomleveldate, sum(fx.volume) as volume, "
                  "min(fx.low) as low from xref2_unsorted fx group by bottomleveldate",
                  "drop table xref2_unsorted"}))
        << type;
  }
}

// The merged rows of a group of integer keys and sums reach its table as they are when
// no key repeats (what grouping them gives: each row, in its order, a NULL key or sum
// kept), and through the grouping statement when one does.
TEST(XrefMerge, MergedRowsWithUniqueKeysAreAppendedAsTheGroupingWouldAppendThem) {
  MergeProfile m;
  ThreadStruct* ts = m.ts();
  try {
    // day_volumes: the date key and a 64-bit volume sum.
    const int64_t group = 6;
    const sstring target("xref6"), merged("xref6_update");
    m.Db()->CreateXrefTable(ts, group, target, false);
    auto fill = [&](const std::vector<std::pair<int64_t, int64_t>>& rows) {
      m.Db()->CreateXrefTable(ts, group, merged, true);
      LocalFileTable* table = NewLocalFileTableFromSstring(ts, nullptr, merged, false, false, nullptr, false, 0);
      for (size_t r = 0; r < rows.size(); r++) {
        table->SetIntCell(ts, static_cast<int64_t>(r), 0, rows[r].first);
        table->SetIntCell(ts, static_cast<int64_t>(r), 1, rows[r].second);
      }
      release_table(ts, table);
    };
    const int64_t null = kTableNullInt;
    fill({{50, 10}, {30, null}, {null, 7}, {90, 3000000000}});
    m.Db()->InsertAggregatedXrefRows(ts, group, merged, target, sstring(), false);
    EXPECT_FALSE(m.Db()->GetSQLConnection(ts)->TableExistsByName(ts, merged));
    Rows expected = {{"50", "10"}, {"30", "NULL"}, {"NULL", "7"}, {"90", "3000000000"}};
    EXPECT_EQ(m.Dump("select bottomleveldate, volume from xref6"), expected);

    // A repeated key (two NULL keys are one group too): the statement groups them.
    fill({{50, 1}, {20, 2}, {50, 4}, {null, 1}, {null, null}});
    m.Db()->InsertAggregatedXrefRows(ts, group, merged, target, sstring(), false);
    for (const Row& row : Rows{{"50", "5"}, {"20", "2"}, {"NULL", "1"}}) expected.push_back(row);
    EXPECT_EQ(m.Dump("select bottomleveldate, volume from xref6"), expected);

    // Only the NULL key repeats; and keys too far apart to be marked off by value, one
    // repeated and then none.
    fill({{7, 1}, {null, 2}, {8, 3}, {null, 4}});
    m.Db()->InsertAggregatedXrefRows(ts, group, merged, target, sstring(), false);
    for (const Row& row : Rows{{"7", "1"}, {"NULL", "6"}, {"8", "3"}}) expected.push_back(row);
    EXPECT_EQ(m.Dump("select bottomleveldate, volume from xref6"), expected);
    const int64_t far = 2000000000;
    fill({{far, 1}, {3, 2}, {far, 4}});
    m.Db()->InsertAggregatedXrefRows(ts, group, merged, target, sstring(), false);
    for (const Row& row : Rows{{std::to_string(far), "5"}, {"3", "2"}}) expected.push_back(row);
    EXPECT_EQ(m.Dump("select bottomleveldate, volume from xref6"), expected);
    fill({{far, 1}, {null, 2}, {far + 1, 4}});
    m.Db()->InsertAggregatedXrefRows(ts, group, merged, target, sstring(), false);
    for (const Row& row : Rows{{std::to_string(far), "1"}, {"NULL", "2"}, {std::to_string(far + 1), "4"}})
      expected.push_back(row);
    EXPECT_EQ(m.Dump("select bottomleveldate, volume from xref6"), expected);
  } catch (const sstring& error) {
    FAIL() << error.text;
  }
}

// Case variants of a text key combine when its log field is not case-sensitive and
// stay apart when it is, and a combined row keeps the text seen first, whether the rows
// met in one segment or only in the merge.
TEST(XrefMerge, CaseVariantsOfTextKeysCombineAlikeWhateverTheBudget) {
  // The loading makes the third row's volume, the fifth row's agent_text and the sixth
  // row's status NULL.
  const char* const agents[] = {"mozilla/5.0", "Mozilla/5.0", "MOZILLA/5.0", "curl", "gone", "other", "CURL"};
  const char* const referrers[] = {"http://r/a", "http://r/a", "http://r/A", "http://r/a",
                                   "http://r/a", "http://r/b", "http://r/a"};
  std::vector<LineMaker::Line> lines;
  for (int i = 0; i < 7; i++) {
    char text[256];
    snprintf(text, sizeof(text),
             "10.0.0.1 - - [01/Mar/2024:00:00:0%d +0000] \"GET /x HTTP/1.1\" 200 100 \"-\" \"%s\"", i, agents[i]);
    lines.push_back({text, std::to_string(10 + i), referrers[i]});
  }
  for (bool segmenting : {false, true}) {
    SCOPED_TRACE(segmenting ? "a segment per row" : "one segment");
    MergeProfile m;
    m.Segmenting(segmenting, "1");
    try {
      m.Load(lines, true);
      m.Pass(0);
    } catch (const sstring& error) {
      FAIL() << error.text;
    }
    LocalFileTable* table = NewLocalFileTableFromSstring(m.ts(), nullptr, m.Db()->GetXrefTableName(m.ts(), 1), false,
                                                         false, nullptr, false, 0);
    Rows rows;
    for (int64_t r = 0; r < table->GetNumRows(); r++)
      rows.push_back({table->GetStringCell(m.ts(), r, 0), table->GetStringCell(m.ts(), r, 1),
                      std::to_string(table->GetIntCell(m.ts(), r, 4, false))});
    release_table(m.ts(), table);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Rows{{"MOZILLA/5.0", "http://r/A", "0"}, {"NULL", "http://r/a", "14"},
                          {"curl", "http://r/a", "29"}, {"mozilla/5.0", "http://r/a", "21"}, {"other", "http://r/b", "15"}}));
  }
}

}  // namespace
