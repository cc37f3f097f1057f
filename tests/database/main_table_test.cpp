// The main table and its item-number tables: entries of the combined format become
// rows through AddMainTableRow, and the same entries give the same rows and item
// tables on internal_sql, on MariaDB through LOAD DATA LOCAL and on MariaDB through ODBC
// parameter arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/super_items.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "core/date_time.h"
#include "core/md5.h"
#include "core/numbers.h"
#include "database/write_database.h"
#include "tables/itemnums.h"
#include <filesystem>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A database field whose text stays in the main table, and an int field for the parse
// rules.
const char* const kExtraFields = R"(combined = {
  database = {
    fields = {
      agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "40" }
      status_number = { type = "int" log_field = "server_response" }
      agent = { type = "string" log_field = "agent" suppress_top = "0" suppress_bottom = "0" }
    }
  }
})";

// A profile of the combined format on one back end ("internal_sql", or "mysql" and
// "odbc_mysql" on the test server, with a database of its own that is dropped at the
// end).
struct BuildProfile {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;

  // keep: the database fields the profile keeps (all when empty); every field on a
  // server costs its item-number table's statements.
  BuildProfile(const std::map<std::string, std::string>& server, const char* type, const char* bulkImportMethod,
               const char* overlay = kExtraFields, const std::set<std::string>& keep = {})
      : p("combined", overlay) {
    if (!keep.empty()) {
      ConfigNode* fields = p.profile->GetSubnode(p.ts, "database.fields");
      for (int64_t i = fields->NumNodes(p.ts) - 1; i >= 0; i--) {
        ConfigNode* field = fields->SubnodeAt(i);
        if (keep.count(field->GetName()) == 0) fields->DeleteNode(p.ts, field);
      }
      RefreshConfigCaches(p.ts);
    }
    p.Set("database.tuning.load_data_rows_per_block", "500");
    if (std::string(type) != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qmt");
      p.Set("database.options.server.bulk_import_method", bulkImportMethod);
    }
    open_database(p.ts, false);
  }
  ~BuildProfile() {
    if (!databaseName.empty()) {
      try {
        delete Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, ("drop database if exists " + databaseName).c_str(),
                                                          __FILE__, __LINE__);
      } catch (const sstring&) {
        p.ts->ClearError();
      }
    }
  }
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(p.ts)); }
  ThreadStruct* ts() { return p.ts; }

  void StartBuild() {
    Db()->DropSessionsTable(p.ts);
    Db()->CreateMainTable(p.ts);
    Db()->CreateItemnumTable(p.ts);
  }

  // Every row of a statement, each cell in one form whatever the back end: integers and
  // times as decimal numbers, floats with 17 digits, texts as they are.
  Rows Dump(const std::string& statement) {
    Rows rows;
    std::unique_ptr<SQLQueryResult> result(
        Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, statement.c_str(), __FILE__, __LINE__));
    if (!result) return rows;
    while (SQLQueryResultRow* row = result->FetchRow(p.ts)) {
      std::vector<std::string> cells;
      for (int64_t i = 0; i < static_cast<int64_t>(result->GetNumColumns()); i++) {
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
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  Rows MainTable() { return Dump("select * from " + std::string(Db()->MainTableSQLName(p.ts).text)); }

  // A field's items as (number, text), from its item-number table on a server and from
  // its dictionary on internal_sql.
  Rows Items(const char* fieldName) {
    int64_t field = get_database_field_num(p.ts, fieldName);
    if (Db()->GetSQLServerType(p.ts) != SQL_SERVER_TYPE_INTERNAL_SQL)
      return Dump("select * from " + std::string(Db()->ItemnumTableName(p.ts, field).text));
    Rows rows;
    for (int64_t n = 1; n <= Db()->GetNumItems(p.ts, field); n++) {
      const char* text = Db()->GetItemFromNum(p.ts, field, n);
      if (text != nullptr) rows.push_back({std::to_string(n), text});
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// Gives a log field of the entry a value of the test's own (after the line's own value
// was read, so the parse does not replace it).
void SetValue(ThreadStruct* ts, LogEntry& entry, const char* logField, const char* text) {
  int64_t n = FindLogFieldIndex(ts, logField);
  entry.GetFieldValue(ts, n);
  entry.SetField(ts, n, text);
}

// Field n's text as the entry holds it, "<unset>" when nothing set it.
std::string LogProfileSlot(const LogEntry& entry, int64_t n) {
  const char* text = entry.FieldText(n);
  return text != nullptr ? std::string(text) : std::string("<unset>");
}

// Synthetic entries of the combined format, the same for every call.
std::vector<std::string> CombinedLines(int count) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun"};
  static const char* const kPages[] = {"/", "/index.html", "/a/b/c.html", "/a/b/", "/img/x.png", "/q?x=1"};
  static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.0", "Googlebot/2.1",
                                        "Mozilla/5.0 (Windows NT 10.0; \"quoted\")"};
  std::vector<std::string> lines;
  uint64_t state = 12345;
  auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  for (int i = 0; i < count; i++) {
    char line[512];
    snprintf(line, sizeof(line),
             "10.%d.%d.%d - - [%02d/%s/2024:%02d:%02d:%02d +0000] \"GET %s%s HTTP/1.1\" %d %llu \"%s\" \"%s\"",
             static_cast<int>(next(4)), static_cast<int>(next(8)), static_cast<int>(next(250)),
             static_cast<int>(next(28) + 1), kMonths[next(6)], static_cast<int>(next(24)), static_cast<int>(next(60)),
             static_cast<int>(next(60)), kPages[next(6)], next(3) == 0 ? "x" : "", next(5) == 0 ? 404 : 200,
             static_cast<unsigned long long>(next(100000)), next(2) == 0 ? "-" : "http://ref.example/p/q?r=1",
             kAgents[next(4)]);
    lines.push_back(line);
  }
  return lines;
}

// Loads the lines, then one entry whose agent holds a tab, a newline and a backslash;
// releases the loader and uploads the items.
void BuildFrom(BuildProfile& b, const std::vector<std::string>& lines) {
  b.StartBuild();
  LogEntry entry(b.ts());
  for (const std::string& line : lines) {
    entry.SetLine(b.ts(), line.c_str());
    b.Db()->AddMainTableRow(b.ts(), &entry);
  }
  entry.SetLine(b.ts(), lines[0].c_str());
  SetValue(b.ts(), entry, "agent", "tab\there\nnew line \\ end");
  b.Db()->AddMainTableRow(b.ts(), &entry);
  b.Db()->ReleaseTableLoader(b.ts());
  b.Db()->UpdateNormalizationTables(b.ts());
}

TEST(MainTable, AnEntryFillsOneRowWithItsItems) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "");
  b.StartBuild();
  EXPECT_EQ(b.Db()->GetLastMainTableRow(b.ts()), -1);
  // internal_sql keeps its items in the dictionaries only.
  EXPECT_FALSE(b.Db()->GetSQLConnection(b.ts())->TableExistsByName(
      b.ts(), b.Db()->ItemnumTableName(b.ts(), get_database_field_num(b.ts(), "page"))));
  LogEntry entry(b.ts());
  entry.SetLine(b.ts(),
                "10.1.2.3 - - [05/Mar/2024:13:45:07 +0000] \"GET /a/b/c.html HTTP/1.1\" 200 512 \"-\" \"say \"hi\"\"");
  b.Db()->AddMainTableRow(b.ts(), &entry);
  b.Db()->ReleaseTableLoader(b.ts());
  EXPECT_EQ(b.Db()->GetLastMainTableRow(b.ts()), 0);
  Rows rows = b.MainTable();
  ASSERT_EQ(rows.size(), 1u);
  DatabaseFieldsInfo* fields = get_database_fields_info(b.ts());
  // loadorder, db_filters_computed, the entry's time, then the date/time item.
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_EQ(rows[0][2], "1709646307");
  int64_t dateTimeField = fields->date_time_dbfieldnum;
  EXPECT_STREQ(b.Db()->GetItemFromNum(b.ts(), dateTimeField, std::stoll(rows[0][3])), "05/Mar/2024 __:__:__");
  // Items are stored as logged: no backslash is added before a quote.
  int64_t agent = get_database_field_num(b.ts(), "agent");
  EXPECT_GT(b.Db()->LookUpItemNumber(b.ts(), agent, "say \"hi\"", false), 1);
  EXPECT_EQ(b.Db()->LookUpItemNumber(b.ts(), agent, "never seen", false), -1);
  EXPECT_NE(RaisedText(b.ts(), [&] { b.Db()->LookUpItemNumber(b.ts(), agent, "never seen", true); })
                .find("Reference to non-existent item 'never seen' in agent field"),
            std::string::npos);
  EXPECT_EQ(b.Db()->GetSQLItemNumber(b.ts(), "/a/b/c.html", get_database_field_num(b.ts(), "page")),
            b.Db()->LookUpItemNumber(b.ts(), get_database_field_num(b.ts(), "page"), "/a/b/c.html", true));
  EXPECT_NE(RaisedText(b.ts(), [&] { b.Db()->GetSQLItemNumber(b.ts(), "1", get_database_field_num(b.ts(), "bytes")); })
                .find("called with numerical field"),
            std::string::npos);
  EXPECT_EQ(b.Db()->LookUpItemNumber(b.ts(), get_database_field_num(b.ts(), "bytes"), " -12x", false), -12);
}

// A number field the line leaves unset (hits) takes its log field's default when the
// entry's numbers are checked, exactly as reading the field first gives it, whatever the
// default (plain, quoted, empty, missing, with blanks, long, no number) and after it
// changes between lines.
TEST(MainTable, AnUnsetNumberFieldTakesItsDefaultAsReadingTheFieldGivesIt) {
  // hits as profile creation adds it: a log field of no column, with a default.
  const char* const overlay = R"(combined = {
  log = {
    fields = {
      hits = { type = "flat" index = "0" subindex = "0" default = "1" }
    }
  }
  database = {
    fields = {
      hits = { type = "int" log_field = "hits" aggregation_method = "sum" }
    }
  }
})";
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "", overlay);
  b.StartBuild();
  ThreadStruct* ts = b.ts();
  const int64_t hits = GetLogFieldIndexOfDatabaseField(ts, get_database_field_num(ts, "hits"));
  ASSERT_GE(hits, 0);
  ConfigNode* hitsNode = ts->gs->currentProfile->GetSubnode(ts, "log.fields.hits");
  ASSERT_NE(hitsNode, nullptr);
  const char* const line = "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"";
  const char* const kMissing = "<no default>";
  for (const char* fallback : {"1", "7", "0", "", "\"5\"", "\"", "5 ", " 5", "123456789012345", "1234567890123456",
                               "-", "x", "(empty)", "+3", "2.5", "99999999999999999999", kMissing, "1"}) {
    SCOPED_TRACE(fallback);
    if (fallback == kMissing) {
      if (ConfigNode* node = hitsNode->GetSubnode(ts, "default")) hitsNode->DeleteNode(ts, node);
    } else {
      config_set_string(ts, hitsNode, "default", fallback);
    }
    hitsNode->MarkModified(ts, true, false);
    for (bool lineBefore : {false, true}) {
      LogEntry checkedFirst(ts), readFirst(ts);
      if (lineBefore) {
        // The entries read a line before, with hits given, so their slots are there.
        for (LogEntry* entry : {&checkedFirst, &readFirst}) {
          entry->SetLine(ts, line);
          SetValue(ts, *entry, "hits", "3");
          entry->FindUnreadableNumber(ts);
        }
      }
      checkedFirst.SetLine(ts, line);
      const int64_t checked = checkedFirst.FindUnreadableNumber(ts);
      readFirst.SetLine(ts, line);
      readFirst.GetFieldValue(ts, hits);
      const int64_t read = readFirst.FindUnreadableNumber(ts);
      EXPECT_EQ(checked, read);
      EXPECT_EQ(LogProfileSlot(checkedFirst, hits), LogProfileSlot(readFirst, hits));
      EXPECT_EQ(checkedFirst.valueLengths[hits], readFirst.valueLengths[hits]);
      EXPECT_EQ(std::string(checkedFirst.GetFieldValue(ts, hits)), readFirst.GetFieldValue(ts, hits));
    }
  }
}

// Int fields read numbers as log reading does (which rejects a line whose value does
// not read before it comes here); a value that is no number or does not fit is refused,
// never cut or read in part.
TEST(MainTable, IntFieldsReadNumbersAndRebuildsMarkRows) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "");
  b.StartBuild();
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"42", 42}, {"-17", -17}, {"+5", 5}, {" 5", 5}, {"", 0}, {"-", 0}, {"12.9", 12}};
  LogEntry entry(b.ts());
  for (size_t i = 0; i < cases.size(); i++) {
    b.ts()->rebuildingAllRows = i % 2 == 1;
    entry.SetLine(b.ts(), "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"");
    SetValue(b.ts(), entry, "server_response", cases[i].first);
    b.Db()->AddMainTableRow(b.ts(), &entry);
  }
  b.ts()->rebuildingAllRows = false;
  // A refused row leaves no item behind either: its new page and agent (fields before
  // and after the number) are in no dictionary.
  const int64_t page = get_database_field_num(b.ts(), "page");
  const int64_t agent = get_database_field_num(b.ts(), "agent");
  for (const char* refused : {"99999999999999999999", "12abc", "abc"}) {
    entry.SetLine(b.ts(), "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET /refused.html HTTP/1.1\" 200 1 \"-\" \"r\"");
    SetValue(b.ts(), entry, "server_response", refused);
    EXPECT_NE(RaisedText(b.ts(), [&] { b.Db()->AddMainTableRow(b.ts(), &entry); }).find("is no number its column can hold"),
              std::string::npos)
        << refused;
    EXPECT_EQ(b.Db()->LookUpItemNumber(b.ts(), page, "/refused.html", false), -1) << refused;
    EXPECT_EQ(b.Db()->LookUpItemNumber(b.ts(), agent, "r", false), -1) << refused;
  }
  b.Db()->mainTableLoader->Finish(b.ts());
  delete b.Db()->mainTableLoader;
  b.Db()->mainTableLoader = nullptr;
  Rows rows = b.Dump("select loadorder, db_filters_computed, status_number from main_table");
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][1], i % 2 == 1 ? "1" : "0");
    EXPECT_EQ(rows[i][2], std::to_string(cases[i].second));
  }
  // The same row with a number that reads stores both texts.
  entry.SetLine(b.ts(), "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET /refused.html HTTP/1.1\" 200 1 \"-\" \"r\"");
  b.Db()->AddMainTableRow(b.ts(), &entry);
  EXPECT_GT(b.Db()->LookUpItemNumber(b.ts(), page, "/refused.html", false), 0);
  EXPECT_GT(b.Db()->LookUpItemNumber(b.ts(), agent, "r", false), 0);
}

// The entry's check reads the line's numbers first and the row store takes what it read
// by the text: a value changed after the check (in place, to the same length, longer,
// shorter, or to a text too long to be kept) is stored as it then reads, never as checked.
TEST(MainTable, IntegersReadByTheEntrysCheckAreTakenOnlyForTheSameText) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "");
  b.StartBuild();
  struct Case {
    const char* checked;  // the value when the entry is checked
    const char* stored;   // the value when the row is added (null: the same)
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"404", nullptr, 404}, {"404", "403", 403}, {"404", "4040", 4040}, {"404", "40", 40},
      {"404", "-", 0},       {"-", nullptr, 0},   {"-", "7", 7},         {"7", "-", 0},
      {"99999999999999999999", nullptr, 0},  // no number its column holds: never stored
      {"0000000000000000000042", nullptr, 42}, {"0000000000000000000042", "0000000000000000000043", 43},
      {"00000000000000000000000000042", "00000000000000000000000000043", 43},
      {"000000000000000042", "000000001000000042", 1000000042},  // only bytes 8 and 9 differ
      {"+5", " 5", 5},       {"12.9", "12.8", 12},
      // Plain digits (read again at once) and the rest (kept by their text), each changed
      // to a text of the same length, of the other kind, or left.
      {"200", "201", 201},   {"+5", "+6", 6},     {"+5", "5", 5},        {"5", "+5", 5},
      {"-12", "-13", -13},   {"-12", "012", 12},  {"012", "-12", -12},
      {"000000000000000042", nullptr, 42},    // 18 digits: plain
      {"0000000000000000042", "0000000000000000043", 43},  // 19: kept
      {"0000000000000000042", nullptr, 42},
  };
  LogEntry entry(b.ts());
  std::vector<int64_t> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.checked) + " then " + (c.stored != nullptr ? c.stored : "the same"));
    entry.SetLine(b.ts(), "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"");
    SetValue(b.ts(), entry, "server_response", c.checked);
    if (entry.FindUnreadableNumber(b.ts()) >= 0) {
      EXPECT_EQ(c.stored, nullptr);
      EXPECT_EQ(c.expected, 0);
      continue;
    }
    if (c.stored != nullptr) SetValue(b.ts(), entry, "server_response", c.stored);
    b.Db()->AddMainTableRow(b.ts(), &entry);
    expected.push_back(c.expected);
  }
  b.Db()->mainTableLoader->Finish(b.ts());
  delete b.Db()->mainTableLoader;
  b.Db()->mainTableLoader = nullptr;
  Rows rows = b.Dump("select loadorder, status_number from main_table");
  ASSERT_EQ(rows.size(), expected.size());
  std::sort(rows.begin(), rows.end(), [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::stoll(x[0]) < std::stoll(y[0]);
  });
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i][1], std::to_string(expected[i])) << "row " << i;
}

// The entry's check answers for every width of column as ParseLogInteger does, on the
// text the field holds as checked: digits on both sides of each width's limit, every
// length up to the longest that reads, and texts that are not plain digits. One entry
// takes them in turn, so each value lies on the bytes of a longer one before it.
TEST(MainTable, TheNumberCheckAnswersAsParseLogIntegerForEveryColumnWidth) {
  const char* const overlay = R"(combined = {
  database = {
    fields = {
      status_64 = { type = "int" log_field = "server_response" single_value_integer_bits = "64" }
      status_32 = { type = "int" log_field = "server_response" single_value_integer_bits = "32" }
      status_16 = { type = "int" log_field = "server_response" single_value_integer_bits = "16" }
      status_8 = { type = "int" log_field = "server_response" single_value_integer_bits = "8" }
    }
  }
})";
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "", overlay);
  b.StartBuild();
  ThreadStruct* ts = b.ts();
  const std::vector<std::pair<const char*, int32_t>> columns = {
      {"status_64", 64}, {"status_32", 32}, {"status_16", 16}, {"status_8", 8}};
  std::vector<std::string> texts = {"0", "9", "99", "127", "128", "999", "9999", "32767", "32768", "99999",
                                    "999999999", "2147483647", "2147483648", "9999999999", "999999999999999",
                                    "1000000000000000", "9999999999999999", "999999999999999999",
                                    "9223372036854775807", "9223372036854775808", "99999999999999999999",
                                    "000000000000042", "0000000000000042", "", "-", "(empty)", "+5", "-5", " 5",
                                    "5 ", "1a", "a1", "12.9", "1e5", "12\xff", "\xd9\xa3", "5\t", "0x10", "7"};
  // Every length of plain digits, up to past the longest a 64-bit column holds.
  for (size_t length = 1; length <= 20; length++) texts.push_back(std::string(length, '8'));
  const int64_t response = FindLogFieldIndex(ts, "server_response");
  LogEntry entry(ts);
  for (const std::string& text : texts) {
    SCOPED_TRACE("\"" + text + "\"");
    entry.SetLine(ts, "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"");
    SetValue(ts, entry, "server_response", text.c_str());
    const int64_t found = entry.FindUnreadableNumber(ts);
    // The first column (by field number) whose width the text as checked does not read.
    const std::string checked = entry.GetFieldValue(ts, response);
    int64_t expected = -1;
    for (const auto& [name, bits] : columns) {
      int64_t value;
      const int64_t field = get_database_field_num(ts, name);
      if (!ParseLogInteger(checked.c_str(), bits, value) && (expected < 0 || field < expected)) expected = field;
    }
    EXPECT_EQ(found, expected);
  }
}

// Repeated values take the number the dictionary gave them first, also when the
// dictionary object is closed between rows; a dictionary replaced while the loader lives
// (an import that numbers the items anew) gives the rows after it the new numbers.
TEST(MainTable, RepeatedValuesFollowTheDictionary) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "");
  b.StartBuild();
  const int64_t page = get_database_field_num(b.ts(), "page");
  const std::string column = get_database_fields_info(b.ts())->GetFieldInfo(b.ts(), page)->GetSQLColumnName(b.ts()).text;
  const char* const lines[] = {
      "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET /a/b/c.html HTTP/1.1\" 200 1 \"-\" \"a\"",
      "1.2.3.5 - - [05/Mar/2024:13:45:08 +0000] \"GET /d.html HTTP/1.1\" 200 1 \"-\" \"a\"",
  };
  LogEntry entry(b.ts());
  auto add = [&](int which) {
    entry.SetLine(b.ts(), lines[which]);
    b.Db()->AddMainTableRow(b.ts(), &entry);
  };
  add(0);
  add(1);
  add(0);
  b.Db()->CloseItemnums(b.ts(), page);
  add(0);
  const int64_t before = b.Db()->LookUpItemNumber(b.ts(), page, "/a/b/c.html", true);

  // The same items under other numbers.
  std::string path = (b.p.scratch.path / "page_items.txt").string();
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int64_t n = 1;
    std::string text = "1=\n";
    for (int64_t i = b.Db()->GetNumItems(b.ts(), page); i >= 2; i--) {
      const char* item = b.Db()->GetItemFromNum(b.ts(), page, i);
      if (item != nullptr) text += std::to_string(++n + 10) + "=" + item + "\n";
    }
    fputs(text.c_str(), f);
    fclose(f);
  }
  Itemnums::Import(b.ts(), b.Db(), page, path.c_str());
  const int64_t after = b.Db()->LookUpItemNumber(b.ts(), page, "/a/b/c.html", true);
  ASSERT_NE(after, before);
  add(0);
  add(1);
  b.Db()->ReleaseTableLoader(b.ts());

  Rows rows = b.Dump("select loadorder, " + column + " from main_table");
  ASSERT_EQ(rows.size(), 6u);
  const int64_t other = b.Db()->LookUpItemNumber(b.ts(), page, "/d.html", true);
  const std::vector<int64_t> expected = {before, -1, before, before, after, other};
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    if (expected[i] != -1) {
      EXPECT_EQ(rows[i][1], std::to_string(expected[i]));
    }
  }
  EXPECT_NE(rows[1][1], rows[0][1]);
}

// Texts seen again after many others took their places among the recent answers, texts
// that share a start and differ late, and texts longer than a recent answer holds in
// place, all keep the number the dictionary gave them.
TEST(MainTable, ValuesSeenAgainAfterManyOthersKeepTheirNumbers) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "", kExtraFields, {"date_time", "page", "agent"});
  b.StartBuild();
  const int64_t page = get_database_field_num(b.ts(), "page");
  const int64_t agent = get_database_field_num(b.ts(), "agent");
  DatabaseFieldsInfo* fields = get_database_fields_info(b.ts());
  const std::string pageColumn = fields->GetFieldInfo(b.ts(), page)->GetSQLColumnName(b.ts()).text;
  const std::string agentColumn = fields->GetFieldInfo(b.ts(), agent)->GetSQLColumnName(b.ts()).text;
  const int kDistinct = 6000;
  auto pageOf = [](int i) {
    std::string text = "/p" + std::to_string(i % 7);
    // Every third page is longer than a recent answer holds in place; the long ones
    // share their first 60 bytes.
    if (i % 3 == 0) text += "/" + std::string(60, 'x') + "/" + std::to_string(i);
    else text += "/" + std::to_string(i);
    return text;
  };
  auto agentOf = [](int i) { return "Agent " + std::string(static_cast<size_t>(i % 90), 'a') + std::to_string(i % 500); };
  std::vector<std::pair<std::string, std::string>> added;
  LogEntry entry(b.ts());
  // Forward, backward, then forward again: each value comes back after the others.
  for (int round = 0; round < 3; round++) {
    for (int k = 0; k < kDistinct; k++) {
      int i = round == 1 ? kDistinct - 1 - k : k;
      entry.SetLine(b.ts(), "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"");
      SetValue(b.ts(), entry, "page", pageOf(i).c_str());
      SetValue(b.ts(), entry, "agent", agentOf(i).c_str());
      b.Db()->AddMainTableRow(b.ts(), &entry);
      added.emplace_back(pageOf(i), agentOf(i));
    }
  }
  b.Db()->ReleaseTableLoader(b.ts());
  Rows rows = b.Dump("select loadorder, " + pageColumn + ", " + agentColumn + " from main_table");
  ASSERT_EQ(rows.size(), added.size());
  std::sort(rows.begin(), rows.end(), [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::stoll(x[0]) < std::stoll(y[0]);
  });
  std::map<std::string, std::string> pageNumbers;
  for (size_t r = 0; r < rows.size(); r++) {
    SCOPED_TRACE(added[r].first + " / " + added[r].second);
    ASSERT_EQ(rows[r][1], std::to_string(b.Db()->LookUpItemNumber(b.ts(), page, added[r].first.c_str(), true)));
    ASSERT_EQ(rows[r][2], std::to_string(b.Db()->LookUpItemNumber(b.ts(), agent, added[r].second.c_str(), true)));
    pageNumbers[added[r].first] = rows[r][1];
  }
  // One number per distinct text, none shared.
  std::set<std::string> distinct;
  for (const auto& [text, number] : pageNumbers) distinct.insert(number);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kDistinct));
}

// Texts of every short length that differ from each other in one byte only, at each
// place (the last bytes of a text included), and hosts whose final dot the entry cuts:
// each row holds the number of its own text, and a host with and without its final dot
// is one item.
TEST(MainTable, TextsThatDifferInOneByteOrLoseAFinalDotKeepTheirOwnNumbers) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "", kExtraFields, {"date_time", "agent", "host"});
  b.StartBuild();
  const int64_t agent = get_database_field_num(b.ts(), "agent");
  const int64_t host = get_database_field_num(b.ts(), "host");
  DatabaseFieldsInfo* fields = get_database_fields_info(b.ts());
  const std::string agentColumn = fields->GetFieldInfo(b.ts(), agent)->GetSQLColumnName(b.ts()).text;
  const std::string hostColumn = fields->GetFieldInfo(b.ts(), host)->GetSQLColumnName(b.ts()).text;
  std::vector<std::string> agents;
  // Past 44 bytes a recent answer keeps its text apart.
  for (size_t length = 1; length <= 52; length++) {
    std::string base = "A" + std::string(length - 1, 'q');
    agents.push_back(base);
    for (size_t at = 1; at < length; at++) {
      std::string other = base;
      other[at] = 'r';
      agents.push_back(other);
    }
  }
  const char* const hosts[] = {"a.example.", "a.example", "a.exampl", "b.example.", "b.example.", "b.example",
                               "c.",         "c",         "c..",      "a.example."};
  const size_t kHosts = sizeof(hosts) / sizeof(hosts[0]);
  LogEntry entry(b.ts());
  // Twice over, so the second round also finds its answers among the recent ones.
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < agents.size(); i++) {
      std::string line = std::string(hosts[i % kHosts]) +
                         " - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"";
      entry.SetLine(b.ts(), line.c_str());
      // As an accepted entry is: its host loses its final dot here.
      entry.NormalizeHierarchicalValues(b.ts());
      SetValue(b.ts(), entry, "agent", agents[i].c_str());
      b.Db()->AddMainTableRow(b.ts(), &entry);
    }
  }
  b.Db()->ReleaseTableLoader(b.ts());
  Rows rows = b.Dump("select loadorder, " + agentColumn + ", " + hostColumn + " from main_table");
  ASSERT_EQ(rows.size(), 2 * agents.size());
  std::sort(rows.begin(), rows.end(), [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::stoll(x[0]) < std::stoll(y[0]);
  });
  std::set<std::string> agentNumbers;
  std::map<std::string, std::string> hostNumbers;
  for (size_t r = 0; r < rows.size(); r++) {
    const std::string& text = agents[r % agents.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(rows[r][1], std::to_string(b.Db()->LookUpItemNumber(b.ts(), agent, text.c_str(), true)));
    agentNumbers.insert(rows[r][1]);
    std::string hostText = hosts[(r % agents.size()) % kHosts];
    if (hostText.back() == '.') hostText.pop_back();
    auto [known, added] = hostNumbers.emplace(hostText, rows[r][2]);
    EXPECT_EQ(known->second, rows[r][2]) << hostText;
  }
  EXPECT_EQ(agentNumbers.size(), agents.size());
  // "a.example", "a.exampl", "b.example", "c" and "c.": five hosts, five numbers.
  std::set<std::string> distinctHosts;
  for (const auto& [text, number] : hostNumbers) distinctHosts.insert(number);
  EXPECT_EQ(hostNumbers.size(), 5u);
  EXPECT_EQ(distinctHosts.size(), 5u);
}

// Rows whose text repeats the row before, or only nearly does (one a prefix of the
// other, the same length with another byte anywhere, one side of the length up to which
// the previous text is kept in place), in runs: each row holds the number of its own text.
TEST(MainTable, RowsThatNearlyRepeatThePreviousOneKeepTheirOwnNumbers) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "", kExtraFields, {"date_time", "agent"});
  b.StartBuild();
  const int64_t agent = get_database_field_num(b.ts(), "agent");
  const std::string agentColumn =
      get_database_fields_info(b.ts())->GetFieldInfo(b.ts(), agent)->GetSQLColumnName(b.ts()).text;
  auto text = [](size_t length, char last) { return std::string(length - 1, 'm') + last; };
  std::vector<std::string> agents;
  for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 16, 47, 48, 49, 50, 100}) {
    agents.push_back(text(length, 'x'));
    agents.push_back(text(length, 'x'));  // the same text again
    agents.push_back(text(length, 'y'));  // the same length, another last byte
    agents.push_back(text(length, 'y'));
    // The same length with another byte before the last: at each place of a short text
    // (read as one word), at the start and the middle of a longer one.
    for (size_t at = 0; at + 1 < length; at += length <= 8 ? 1 : length / 2) {
      std::string changed = text(length, 'y');
      changed[at] = 'z';
      agents.push_back(changed);
      agents.push_back(text(length, 'y'));
    }
    agents.push_back(text(length + 1, 'y'));  // a longer text with the same start
    agents.push_back(text(length, 'y'));
    if (length > 1) agents.push_back(text(length - 1, 'm'));  // a prefix of the previous one
    agents.push_back(text(length, 'x'));
  }
  LogEntry entry(b.ts());
  for (int round = 0; round < 2; round++) {
    for (const std::string& agentText : agents) {
      entry.SetLine(b.ts(), "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"");
      SetValue(b.ts(), entry, "agent", agentText.c_str());
      b.Db()->AddMainTableRow(b.ts(), &entry);
    }
  }
  b.Db()->ReleaseTableLoader(b.ts());
  Rows rows = b.Dump("select loadorder, " + agentColumn + " from main_table");
  ASSERT_EQ(rows.size(), 2 * agents.size());
  std::sort(rows.begin(), rows.end(), [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::stoll(x[0]) < std::stoll(y[0]);
  });
  std::map<std::string, std::string> numbers;
  for (size_t r = 0; r < rows.size(); r++) {
    const std::string& agentText = agents[r % agents.size()];
    SCOPED_TRACE(std::to_string(r) + ": " + agentText);
    ASSERT_EQ(rows[r][1], std::to_string(b.Db()->LookUpItemNumber(b.ts(), agent, agentText.c_str(), true)));
    numbers.emplace(agentText, rows[r][1]);
  }
  std::set<std::string> distinct;
  for (const auto& [agentText, number] : numbers) distinct.insert(number);
  EXPECT_EQ(distinct.size(), numbers.size());
}

// A date/time field whose limits mask the end of its texts stores one item per bucket
// (a day, an hour, a minute): rows of one bucket share its number whatever their seconds,
// and a row that differs from the bucket before it in any kept part (a day's tens, the
// month, the year) gets its own bucket's number.
TEST(MainTable, DateTimesOfOneBucketShareItsNumberAndNoOther) {
  const char* const moments[] = {
      "05/Mar/2024:13:45:07", "05/Mar/2024:13:45:08", "05/Mar/2024:13:59:08", "05/Mar/2024:14:00:00",
      "06/Mar/2024:14:00:00", "05/Mar/2024:13:45:07", "15/Mar/2024:13:45:07", "05/Apr/2024:13:45:07",
      "05/Mar/2025:13:45:07", "05/Mar/2024:23:59:59", "05/Mar/2024:13:46:07", "05/Mar/2024:13:45:07",
  };
  struct Case {
    const char* bottom;
    size_t kept;  // the bytes of "dd/Mon/yyyy hh:mm:ss" the bucket keeps; "_" for the rest
  };
  for (const Case& c : {Case{"3", 12}, Case{"4", 14}, Case{"5", 17}, Case{"6", 20}}) {
    SCOPED_TRACE(c.bottom);
    const std::string overlay = std::string(R"(combined = { database = { fields = { date_time = { suppress_bottom = ")") +
                                c.bottom + R"(" } } } })";
    std::map<std::string, std::string> none;
    BuildProfile b(none, "internal_sql", "", overlay.c_str(), {"date_time", "page"});
    b.StartBuild();
    const int64_t dateTime = get_database_field_num(b.ts(), "date_time");
    const std::string column =
        get_database_fields_info(b.ts())->GetFieldInfo(b.ts(), dateTime)->GetSQLColumnName(b.ts()).text;
    LogEntry entry(b.ts());
    std::vector<std::string> buckets;
    for (const char* moment : moments) {
      const std::string line = std::string("1.2.3.4 - - [") + moment + " +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"";
      entry.SetLine(b.ts(), line.c_str());
      b.Db()->AddMainTableRow(b.ts(), &entry);
      std::string bucket = moment;
      bucket[11] = ' ';
      for (size_t i = c.kept; i < bucket.size(); i++)
        if (bucket[i] != ':') bucket[i] = '_';
      buckets.push_back(bucket);
    }
    b.Db()->ReleaseTableLoader(b.ts());
    Rows rows = b.Dump("select loadorder, " + column + " from main_table");
    ASSERT_EQ(rows.size(), buckets.size());
    std::sort(rows.begin(), rows.end(), [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
      return std::stoll(x[0]) < std::stoll(y[0]);
    });
    std::map<std::string, std::string> numbers;
    for (size_t r = 0; r < rows.size(); r++) {
      SCOPED_TRACE(buckets[r]);
      const int64_t held = b.Db()->LookUpItemNumber(b.ts(), dateTime, buckets[r].c_str(), false);
      EXPECT_GT(held, 0);
      EXPECT_EQ(rows[r][1], std::to_string(held));
      numbers[buckets[r]] = rows[r][1];
    }
    std::set<std::string> distinct;
    for (const auto& [bucket, number] : numbers) distinct.insert(number);
    EXPECT_EQ(distinct.size(), numbers.size());
  }
}

// Each row's time (the seconds since 1970 beside the date/time item) is its own text's,
// whether the text repeats the row before, differs from it in one byte or in its length,
// repeats a row further back, or repeats a refused row's text (whose time was worked out
// but whose row was never stored), on both ways a date/time's number is found: a bucket
// of a day and a text of its own for every second.
TEST(MainTable, EachRowsTimeIsItsOwnTextsWhenTextsRepeat) {
  struct Row {
    const char* time;
    bool refused;
  };
  const Row rows[] = {
      {"05/Mar/2024 13:45:07", false}, {"05/Mar/2024 13:45:07", false}, {"05/Mar/2024 13:45:08", false},
      {"05/Mar/2024 13:45:08", false}, {"06/Mar/2024 13:45:08", true},  {"05/Mar/2024 13:45:08", false},
      {"06/Mar/2024 13:45:08", false}, {"05/Mar/2024 13:45:08", false}, {"05/Mar/2025 13:45:08", false},
      {"05/Mar/2024 13:45:0", false},  {"05/Mar/2024 13:45:0", false},  {"05/Mar/2024 13:45:07", false},
      {"05/Mar/2024 13:45:07.25", false}, {"05/Mar/2024 13:45:07.25", false}, {"31/Dec/1969 23:59:59", false},
      {"31/Dec/1969 23:59:59", false}, {"01/Jan/1970 00:00:01", false}, {"01/Jan/1970 00:00:01", false},
  };
  for (const char* bottom : {"3", "6"}) {
    SCOPED_TRACE(bottom);
    // With an int field, whose text refuses a row.
    const std::string overlay = std::string(R"(combined = { database = { fields = { date_time = { suppress_bottom = ")") +
                                bottom + R"(" } status_number = { type = "int" log_field = "server_response" } } } })";
    std::map<std::string, std::string> none;
    BuildProfile b(none, "internal_sql", "", overlay.c_str(), {"date_time", "page", "status_number"});
    b.StartBuild();
    const int64_t dateTime = FindLogFieldIndex(b.ts(), "date_time");
    const char* const line = "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\"";
    LogEntry entry(b.ts());
    std::vector<int64_t> expected;
    for (const Row& row : rows) {
      entry.SetLine(b.ts(), line);
      SetValue(b.ts(), entry, "date_time", row.time);
      if (row.refused) {
        SetValue(b.ts(), entry, "server_response", "abc");
        EXPECT_NE(RaisedText(b.ts(), [&] { b.Db()->AddMainTableRow(b.ts(), &entry); }).find("is no number"),
                  std::string::npos);
        continue;
      }
      // The time a fresh entry's text gives, worked out alone.
      LogEntry fresh(b.ts());
      fresh.SetLine(b.ts(), line);
      SetValue(b.ts(), fresh, "date_time", row.time);
      const std::string text = fresh.GetFieldValue(b.ts(), dateTime);
      expected.push_back(DateTimeToEpoch(b.ts(), text.c_str()));
      b.Db()->AddMainTableRow(b.ts(), &entry);
    }
    // The fixture shows the case: the refused text's time is another than its neighbours'.
    EXPECT_EQ(expected[0], 1709646307);
    EXPECT_EQ(expected[4], 1709646308);
    EXPECT_EQ(expected[5], 1709732708);
    b.Db()->ReleaseTableLoader(b.ts());
    Rows stored = b.Dump("select loadorder, date_time from " + std::string(b.Db()->MainTableSQLName(b.ts()).text));
    ASSERT_EQ(stored.size(), expected.size());
    std::sort(stored.begin(), stored.end(), [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
      return std::stoll(x[0]) < std::stoll(y[0]);
    });
    for (size_t r = 0; r < stored.size(); r++) EXPECT_EQ(stored[r][1], std::to_string(expected[r])) << "row " << r;
  }
}

// ---- The same build on every back end ----

const std::set<std::string> kBuildFields = {"date_time", "day_of_week", "host", "page", "referrer",
                                            "server_response", "bytes", "agent", "agent_text", "status_number"};

// ---- Fields derived from a source text seen before ----

// The accepted entry's way to the row: the hierarchy step leaves the fields the row
// store derives itself.
void AddAccepted(BuildProfile& b, LogEntry& entry) {
  entry.NormalizeHierarchicalValues(b.ts(), b.Db()->DeferredDerivedFields());
  b.Db()->AddMainTableRow(b.ts(), &entry);
}

// The agent as a database field of its own (a source whose number comes with its
// derived fields').
const char* const kAgentField = R"(combined = {
  database = { fields = { agent = { type = "string" log_field = "agent" suppress_top = "0" suppress_bottom = "0" } } }
})";

// The fields derived from the agent, the referrer, the page, the host and the date_time,
// with those (the date_time's own number comes its own way).
const char* const kDerivedGroupFields[] = {"host",     "domain_description", "page",         "file_type",
                                           "worm",     "referrer",           "referrer_description",
                                           "search_engine", "search_phrase", "agent",        "web_browser",
                                           "operating_system", "spider", "hour_of_day", "day_of_week"};

// The line of row i: sources that repeat, out of order, and sources seen once, enough of
// them that some take the places of others among the recent answers.
std::string DerivedGroupLine(int i) {
  static const char* const kHosts[] = {"10.0.0.1", "www.example.de.", "mail.example.co.uk", "192.168.1.20"};
  static const char* const kPages[] = {"/", "/index.html", "/img/a.PNG", "/dir/", "/default.ida?NNNNNNNN",
                                       "/cgi-bin/x.cgi?y=1", "/a/b/c.tar.gz"};
  static const char* const kReferrers[] = {"-", "https://www.google.com/search?q=blue+shoes",
                                           "http://www.bing.com/search?q=red", "https://example.com/",
                                           "https://example.com/p/q.html"};
  static const char* const kAgents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "curl/8.0", "-", "Opera",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148"};
  const int k = i % 3 == 2 ? i : (i * 7) % 23;  // one row in three has sources of its own
  const std::string host = k == i ? "h" + std::to_string(i) + ".example.org" : kHosts[k % 4];
  const std::string page = k == i ? "/u/" + std::to_string(i) + ".jpg" : kPages[k % 7];
  const std::string referrer = k == i ? "http://r" + std::to_string(i) + ".example.net/" : kReferrers[k % 5];
  const std::string agent = k == i ? "Agent/" + std::to_string(i) : kAgents[k % 6];
  // Times that differ in their hour only, in their day only, and in neither.
  static const char* const kTimes[] = {"05/Mar/2024:13:45:07", "06/Mar/2024:13:45:07", "05/Mar/2024:02:45:07",
                                       "10/Mar/2024:23:00:00", "29/Feb/2024:00:00:01"};
  char own[32];
  snprintf(own, sizeof own, "%02d/Mar/2024:%02d:%02d:%02d", 1 + i % 28, i / 3 % 24, i / 60 % 60, i % 60);
  const std::string time = k == i ? own : kTimes[k % 5];
  return host + " - - [" + time + " +0000] \"GET " + page + " HTTP/1.1\" 200 1 \"" + referrer + "\" \"" +
         agent + "\"";
}

// The number of a field's value in its dictionary, under its stored form (the value
// with the field's limits applied). A value the dictionary lacks gives a text no cell
// holds, so that the comparison that asked names its row and field.
std::string StoredNumber(BuildProfile& b, int64_t field, const std::string& value) {
  const char* stored = value.c_str();
  if (get_database_fields_info(b.ts())->GetFieldInfo(b.ts(), field)->IsNormalized(b.ts())) {
    stored = GetSuperItems(b.ts(), field, value.c_str())->GetCurrent();
    if (stored == nullptr) stored = "";
  }
  const int64_t number = b.Db()->LookUpItemNumber(b.ts(), field, stored, false);
  return number == -1 ? "(no item '" + std::string(stored) + "')" : std::to_string(number);
}

// The main table's rows as the loader left them: the loading ended, the dictionaries
// made, the given columns selected (the first one the load order) and sorted by it.
Rows MainTableRowsInLoadOrder(BuildProfile& b, const std::string& columns) {
  b.Db()->ReleaseTableLoader(b.ts());
  b.Db()->UpdateNormalizationTables(b.ts());
  Rows rows = b.Dump("select " + columns + " from " + std::string(b.Db()->MainTableSQLName(b.ts()).text));
  std::sort(rows.begin(), rows.end(), [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::stoll(x[0]) < std::stoll(y[0]);
  });
  return rows;
}

// Each row holds, in every field derived from a source and in the source itself, the
// number of the text a fresh derivation of its line gives: whether its source was seen
// just before, long before, or never; also, with renumber, after a field's dictionary
// was opened anew with other numbers; and a field a filter set keeps the filter's value.
void CheckFieldsDerivedFromSources(BuildProfile& b, bool renumber) {
  b.StartBuild();
  DatabaseFieldsInfo* fields = get_database_fields_info(b.ts());
  std::vector<int64_t> numbers;
  std::vector<int64_t> logFields;
  std::string columns = "loadorder";
  for (const char* name : kDerivedGroupFields) {
    const int64_t d = get_database_field_num(b.ts(), name);
    ASSERT_GE(d, 0) << name;
    numbers.push_back(d);
    logFields.push_back(FindLogFieldIndex(b.ts(), name));
    columns += ", " + std::string(fields->GetFieldInfo(b.ts(), d)->GetSQLColumnName(b.ts()).text);
  }
  const int64_t renumbered = get_database_field_num(b.ts(), "operating_system");
  const size_t renumberedAt = 11;
  ASSERT_EQ(std::string(kDerivedGroupFields[renumberedAt]), "operating_system");
  std::map<std::string, std::string> numbersBefore;  // the numbers of the rows before the renumbering
  const int kRows = 6000;
  std::vector<std::vector<std::string>> expected;  // by row: the texts of the fields
  LogEntry entry(b.ts());
  LogEntry fresh(b.ts());
  auto add = [&](const std::string& line, const char* browserSet, const char* timeSet = nullptr,
                 const char* setName = "web_browser") {
    entry.SetLine(b.ts(), line.c_str());
    if (browserSet != nullptr) SetValue(b.ts(), entry, setName, browserSet);
    if (timeSet != nullptr) SetValue(b.ts(), entry, "date_time", timeSet);
    AddAccepted(b, entry);
    fresh.SetLine(b.ts(), line.c_str());
    if (browserSet != nullptr) SetValue(b.ts(), fresh, setName, browserSet);
    if (timeSet != nullptr) SetValue(b.ts(), fresh, "date_time", timeSet);
    fresh.NormalizeHierarchicalValues(b.ts());
    std::vector<std::string> texts;
    for (int64_t n : logFields) texts.push_back(fresh.GetFieldValue(b.ts(), n));
    expected.push_back(texts);
  };
  for (int i = 0; i < kRows; i++) {
    add(DerivedGroupLine(i), nullptr);
    // Half way, the operating systems are opened anew under other numbers.
    if (!renumber || i != kRows / 2) continue;
    for (const auto& row : expected) numbersBefore[row[renumberedAt]] = StoredNumber(b, renumbered, row[renumberedAt]);
    const std::string path = (b.p.scratch.path / "systems.txt").string();
    std::string text = "1=\n";
    for (int64_t n = b.Db()->GetNumItems(b.ts(), renumbered); n >= 2; n--)
      text += std::to_string(n + 100) + "=" + b.Db()->GetItemFromNum(b.ts(), renumbered, n) + "\n";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    b.Db()->CloseItemnums(b.ts(), renumbered);
    Itemnums::Import(b.ts(), b.Db(), renumbered, path.c_str());
    size_t moved = 0;
    for (const auto& [text, number] : numbersBefore) moved += StoredNumber(b, renumbered, text) != number ? 1 : 0;
    ASSERT_GT(moved, 0u);
    // The row after it repeats the row before: the previous row's answers no longer hold.
    add(DerivedGroupLine(i), nullptr);
  }
  // Date/time texts (as a filter may set them) of shapes that the hour and weekday answers
  // are not kept under the stored text's date and hour for, each beside rows of the
  // stored shape that begin with the same thirteen or fourteen bytes, and each twice: the
  // hour and weekday are theirs, read the general way where a fresh derivation reads them
  // so, never the stored rows' answers. (Answers kept under a text's first thirteen bytes
  // would give the thirteen-byte text the stored rows' hour; under its first fourteen
  // whatever its length, the fourteen-byte text their weekday.)
  const std::string storedShape =
      "10.0.0.1 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"curl/8.0\"";
  const size_t unkeyedFrom = expected.size();
  for (const char* time : {"05/Mar/2024 1", "05/Mar/2024 13", "05/Mar/2024 13:45:0", "05/Mar/2024 13:45:07.25",
                           "05/mar/2024 13:45:07", "05/Xyz/2024 13:45:07", "2024-03-05 13:45:07",
                           "05/Mar/2024 13:45:07 "}) {
    for (int twice = 0; twice < 2; twice++) {
      add(storedShape, nullptr);
      add(storedShape, nullptr, time);
    }
  }
  // The fixture shows the case: some of those texts have an hour or a weekday other than
  // the stored rows'.
  const size_t hour = 13;
  const size_t weekday = 14;
  ASSERT_EQ(std::string(kDerivedGroupFields[hour]), "hour_of_day");
  ASSERT_EQ(std::string(kDerivedGroupFields[weekday]), "day_of_week");
  std::set<std::string> unkeyedAnswers;
  for (size_t r = unkeyedFrom; r < expected.size(); r++)
    unkeyedAnswers.insert(expected[r][hour] + " " + expected[r][weekday]);
  EXPECT_GT(unkeyedAnswers.size(), 2u);
  // Agents that differ from the row before in one byte only, at either end and about
  // the compare's steps, of lengths about the text a slot holds itself (64 bytes), the
  // compare's steps and the longest text kept (1024): each row's numbers are those of
  // its own agent, never its neighbour's. Between them, lines that leave the referrer and
  // the agent out, which the rows after them have again.
  const std::string agentLine = "10.0.0.1 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"";
  for (size_t length : {63, 64, 65, 96, 97, 128, 129, 200, 1024, 1025}) {
    std::string agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) ";
    while (agent.size() < length) agent += static_cast<char>('a' + agent.size() % 26);
    agent.resize(length);
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}, size_t{64}, length - 1}) {
      if (at >= length) continue;
      std::string other = agent;
      other[at] = other[at] == 'Z' ? 'Y' : 'Z';
      add(agentLine + agent + "\"", nullptr);
      add(agentLine + other + "\"", nullptr);
      add(agentLine + agent + "\"", nullptr);
    }
    add("10.0.0.1 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1", nullptr);
  }
  // Each derived field as a filter sets it, between rows of the same line that have
  // none: the row keeps the filter's text, whichever group's field it is, and its
  // neighbours their own derivations. The hour and the weekday are set to another hour
  // and weekday than the line's (13, Tuesday): their dictionaries count the hours and
  // days only, so a server's item tables hold no other text of theirs.
  static const std::set<std::string> kSources = {"host", "page", "referrer", "agent"};
  static const std::map<std::string, std::string> kOwnValues = {{"hour_of_day", "7"}, {"day_of_week", "6"}};
  for (const char* name : kDerivedGroupFields) {
    if (kSources.count(name) != 0) continue;
    const auto own = kOwnValues.find(name);
    const std::string set = own != kOwnValues.end() ? own->second : std::string("Set/By filter ") + name;
    add(DerivedGroupLine(4), nullptr);
    add(DerivedGroupLine(4), set.c_str(), nullptr, name);
    add(DerivedGroupLine(4), nullptr);
    size_t f = 0;
    while (std::string(kDerivedGroupFields[f]) != name) f++;
    EXPECT_EQ(expected[expected.size() - 2][f], set);
    EXPECT_NE(expected[expected.size() - 1][f], set);
  }
  // A filter's browser, between rows of the same agent that have none.
  add(DerivedGroupLine(1), nullptr);
  add(DerivedGroupLine(1), "Set/By filter");
  add(DerivedGroupLine(1), nullptr);

  Rows rows = MainTableRowsInLoadOrder(b, columns);
  ASSERT_EQ(rows.size(), expected.size());
  std::map<std::pair<size_t, std::string>, std::string> numberOf;
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t f = 0; f < numbers.size(); f++) {
      SCOPED_TRACE("row " + std::to_string(r) + ", " + kDerivedGroupFields[f] + " " + expected[r][f]);
      std::string& number = f == renumberedAt && renumber && r <= static_cast<size_t>(kRows / 2)
                                ? numbersBefore[expected[r][f]]
                                : numberOf[{f, expected[r][f]}];
      if (number.empty()) number = StoredNumber(b, numbers[f], expected[r][f]);
      ASSERT_EQ(rows[r][f + 1], number);
    }
  }
  const size_t browser = 10;
  ASSERT_EQ(std::string(kDerivedGroupFields[browser]), "web_browser");
  EXPECT_EQ(expected[rows.size() - 2][browser], "Set/By filter");
  EXPECT_NE(expected[rows.size() - 1][browser], "Set/By filter");
  // The fixture reaches the cases it is for: a spider, a search engine and a worm.
  std::set<std::string> seen[std::size(kDerivedGroupFields)];
  for (const auto& row : expected)
    for (size_t f = 0; f < row.size(); f++)
      if (row[f].rfind("Set/By filter", 0) != 0) seen[f].insert(row[f]);
  EXPECT_GT(seen[12].size(), 1u);  // spider
  EXPECT_GT(seen[7].size(), 1u);   // search_engine
  EXPECT_GT(seen[4].size(), 1u);   // worm
  EXPECT_EQ(seen[13].size(), 24u);  // hour_of_day
  EXPECT_EQ(seen[14].size(), 7u);   // day_of_week
}

TEST(MainTable, FieldsDerivedFromASourceSeenBeforeMatchAFreshDerivation) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "", kAgentField);
  CheckFieldsDerivedFromSources(b, true);
}

// A spider set by a filter decides the browser of its own row only, also where the spider
// is no database field of its own (the agent's browser then depends on more than its text).
TEST(MainTable, ASpiderSetByAFilterDecidesOnlyItsOwnRowsBrowser) {
  std::map<std::string, std::string> none;
  BuildProfile b(none, "internal_sql", "", kAgentField, {"date_time", "agent", "web_browser"});
  ASSERT_LT(get_database_field_num(b.ts(), "spider"), 0);
  const int64_t spiderLog = FindLogFieldIndex(b.ts(), "spider");
  ASSERT_GE(spiderLog, 0);
  b.StartBuild();
  const int64_t browserField = get_database_field_num(b.ts(), "web_browser");
  const int64_t browserLog = FindLogFieldIndex(b.ts(), "web_browser");
  const std::string line = "10.0.0.1 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" "
                          "\"curl/8.0\"";
  std::vector<std::string> expected;
  LogEntry entry(b.ts());
  LogEntry fresh(b.ts());
  for (const char* spider : std::vector<const char*>{"Set by filter", nullptr, "Set by filter", nullptr}) {
    entry.SetLine(b.ts(), line.c_str());
    // Set as a filter sets it: without working the field out first.
    if (spider != nullptr) entry.SetField(b.ts(), spiderLog, spider);
    AddAccepted(b, entry);
    fresh.SetLine(b.ts(), line.c_str());
    if (spider != nullptr) fresh.SetField(b.ts(), spiderLog, spider);
    fresh.NormalizeHierarchicalValues(b.ts());
    expected.push_back(fresh.GetFieldValue(b.ts(), browserLog));
  }
  Rows rows = MainTableRowsInLoadOrder(
      b, "loadorder, " +
             std::string(get_database_fields_info(b.ts())->GetFieldInfo(b.ts(), browserField)->GetSQLColumnName(b.ts()).text));
  // The fixture shows the case: the two rows' fresh browsers differ.
  ASSERT_NE(expected[0], expected[1]);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t r = 0; r < rows.size(); r++) {
    SCOPED_TRACE("row " + std::to_string(r) + ", browser " + expected[r]);
    EXPECT_EQ(rows[r][1], StoredNumber(b, browserField, expected[r]));
  }
}

// The location fields are kept by the host's text beside its other answers: each row
// holds the numbers of what a fresh look-up of its line gives, for every kind of host
// text (addresses in and out of the database, names, IPv6, invalid and over-long texts),
// with the database, without it, after the option is switched off and on again mid-load
// (the answers kept before no longer hold), and for a host whose name was looked up,
// which is located by its address and not by its text.
TEST(MainTable, LocationsKeptByHostMatchAFreshLookUp) {
  ASSERT_TRUE(std::filesystem::exists("/usr/share/GeoIP/GeoIP.dat")) << "install geoip-database";
  std::map<std::string, std::string> none;
  const char* const kFields[] = {"host", "domain_description", "country", "region", "city", "location"};
  // The country, region and city as database fields of their own: with the location and
  // the domain description, the host's group is full.
  const char* const kLocationFields = R"(combined = {
  database = { fields = {
    country = { type = "string" log_field = "country" suppress_top = "0" suppress_bottom = "0" }
    region = { type = "string" log_field = "region" suppress_top = "0" suppress_bottom = "0" }
    city = { type = "string" log_field = "city" suppress_top = "0" suppress_bottom = "0" }
  } }
})";
  BuildProfile b(none, "internal_sql", "", kLocationFields,
                 {"date_time", "host", "domain_description", "country", "region", "city", "location"});
  std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", b.p.data / "GeoIP.dat");
  b.p.Set("log.processing.look_up_location_with_geoip", "true");
  RefreshConfigCaches(b.ts());
  b.StartBuild();
  std::vector<int64_t> numbers;
  std::vector<int64_t> logFields;
  std::string columns = "loadorder";
  DatabaseFieldsInfo* fields = get_database_fields_info(b.ts());
  for (const char* name : kFields) {
    const int64_t d = get_database_field_num(b.ts(), name);
    ASSERT_GE(d, 0) << name;
    numbers.push_back(d);
    logFields.push_back(FindLogFieldIndex(b.ts(), name));
    columns += ", " + std::string(fields->GetFieldInfo(b.ts(), d)->GetSQLColumnName(b.ts()).text);
  }
  const std::string longName = std::string(300, 'a') + ".example.com";
  const std::string longDigits = "8.8.8." + std::string(2000, '8');
  const std::string hosts[] = {"83.149.9.216", "8.8.8.8",   "192.168.0.7", "www.example.com", "2001:db8::1",
                               "::ffff:8.8.8.8", "8.8.8.999", "1.2.3",      "8.8.8.8.",        "08.8.8.8",
                               "-",              "8.8.8.8x",  "1.1.1.1/24", longName,          longDigits,
                               "83.149.9.216:80", "[2001:db8::1]", "\xff\xfe.8.8.8"};
  const size_t kHosts = std::size(hosts);
  std::vector<std::vector<std::string>> expected;
  LogEntry entry(b.ts());
  LogEntry fresh(b.ts());
  auto add = [&](const std::string& host, const char* lookedUpAddress = nullptr) {
    const std::string line =
        host + " - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"curl/8.0\"";
    entry.SetLine(b.ts(), line.c_str());
    fresh.SetLine(b.ts(), line.c_str());
    if (lookedUpAddress != nullptr) {
      snprintf(entry.ipNumberAsRead, sizeof entry.ipNumberAsRead, "%s", lookedUpAddress);
      snprintf(fresh.ipNumberAsRead, sizeof fresh.ipNumberAsRead, "%s", lookedUpAddress);
    }
    AddAccepted(b, entry);
    fresh.NormalizeHierarchicalValues(b.ts());
    std::vector<std::string> texts;
    for (int64_t n : logFields) texts.push_back(fresh.GetFieldValue(b.ts(), n));
    expected.push_back(texts);
  };
  // Each host twice in a row, then out of order.
  auto allHosts = [&] {
    for (size_t h = 0; h < kHosts; h++) {
      add(hosts[h]);
      add(hosts[h]);
    }
    for (size_t i = 0; i < 3 * kHosts; i++) add(hosts[(i * 7) % kHosts]);
  };
  allHosts();
  const size_t locatedRows = expected.size();
  // Switched off mid-load: the same hosts, the first one repeating the last row's.
  add(hosts[0]);
  b.p.Set("log.processing.look_up_location_with_geoip", "false");
  RefreshConfigCaches(b.ts());
  const size_t unlocatedFrom = expected.size();
  add(hosts[0]);
  allHosts();
  // And on again.
  b.p.Set("log.processing.look_up_location_with_geoip", "true");
  RefreshConfigCaches(b.ts());
  const size_t locatedAgainFrom = expected.size();
  allHosts();
  // A name looked up: its address locates it, between rows of the same name that were
  // not looked up, and the same address under two names.
  const size_t lookedUpFrom = expected.size();
  add("www.example.com");
  add("www.example.com", "83.149.9.216");
  add("www.example.com");
  add("www.example.com", "8.8.8.8");
  add("mail.example.com", "8.8.8.8");
  add("www.example.com");

  Rows rows = MainTableRowsInLoadOrder(b, columns);
  ASSERT_EQ(rows.size(), expected.size());
  std::map<std::pair<size_t, std::string>, std::string> numberOf;
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t f = 0; f < numbers.size(); f++) {
      SCOPED_TRACE("row " + std::to_string(r) + ", " + kFields[f] + " " + expected[r][f]);
      std::string& number = numberOf[{f, expected[r][f]}];
      if (number.empty()) number = StoredNumber(b, numbers[f], expected[r][f]);
      ASSERT_EQ(rows[r][f + 1], number);
    }
  }
  // The fixture shows the cases: countries found, then none while switched off, then
  // found again; a looked-up name gets its address's country, not its text's answer.
  const size_t country = 2;
  EXPECT_EQ(expected[0][country], "Russian Federation");
  EXPECT_EQ(expected[unlocatedFrom][country], "(unknown country)");
  EXPECT_NE(expected[unlocatedFrom - 1][country], expected[unlocatedFrom][country]);
  EXPECT_EQ(expected[locatedAgainFrom][country], "Russian Federation");
  std::set<std::string> located;
  for (size_t r = 0; r < locatedRows; r++) located.insert(expected[r][country]);
  EXPECT_GT(located.size(), 3u);
  EXPECT_EQ(expected[lookedUpFrom][country], "(not an IP address)");
  EXPECT_EQ(expected[lookedUpFrom + 1][country], "Russian Federation");
  EXPECT_EQ(expected[lookedUpFrom + 2][country], "(not an IP address)");
  EXPECT_EQ(expected[lookedUpFrom + 3][country].substr(0, 6), "United");
  EXPECT_EQ(expected[lookedUpFrom + 4][country].substr(0, 6), "United");
}

TEST(MainTableAcrossBackEnds, FieldsDerivedFromASourceSeenBeforeMatchAFreshDerivation) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  for (auto [type, method] : std::vector<std::pair<const char*, const char*>>{
           {"mysql", ""}, {"odbc_mysql", "odbc_parameter_arrays"}}) {
    SCOPED_TRACE(std::string(type) + " " + method);
    BuildProfile b(server, type, method, kAgentField);
    CheckFieldsDerivedFromSources(b, false);
  }
}

TEST(MainTableAcrossBackEnds, RowsAndItemTablesAgree) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  std::vector<std::string> lines = CombinedLines(3000);
  const char* const kItemFieldsMainTableTest[] = {"date_time", "host", "page", "agent", "referrer"};

  Rows internalMain;
  std::map<std::string, Rows> internalItems;
  {
    BuildProfile b(server, "internal_sql", "", kExtraFields, kBuildFields);
    BuildFrom(b, lines);
    internalMain = b.MainTable();
    for (const char* field : kItemFieldsMainTableTest) internalItems[field] = b.Items(field);
    EXPECT_EQ(b.Db()->GetLastMainTableRow(b.ts()), 3000);
  }
  ASSERT_EQ(internalMain.size(), 3001u);
  // The entry with a tab, a newline and a backslash keeps them, in the item and in the
  // main table's text column (cut to its 40 bytes).
  bool found = false;
  for (const auto& item : internalItems["agent"]) found = found || item[1] == "tab\there\nnew line \\ end";
  EXPECT_TRUE(found);

  for (auto [type, method] : std::vector<std::pair<const char*, const char*>>{
           {"mysql", ""}, {"odbc_mysql", "odbc_parameter_arrays"}}) {
    SCOPED_TRACE(std::string(type) + " " + method);
    BuildProfile b(server, type, method, kExtraFields, kBuildFields);
    BuildFrom(b, lines);
    EXPECT_EQ(b.Db()->GetLastMainTableRow(b.ts()), 3000);
    EXPECT_EQ(b.MainTable(), internalMain);
    for (const char* field : kItemFieldsMainTableTest) {
      SCOPED_TRACE(field);
      EXPECT_EQ(b.Items(field), internalItems[field]);
    }
    // A second upload sends nothing new; an update's items are appended.
    int64_t agent = get_database_field_num(b.ts(), "agent");
    b.Db()->UploadItemnumTable(b.ts(), agent);
    EXPECT_EQ(b.Items("agent"), internalItems["agent"]);
    EXPECT_GT(b.Db()->LookUpItemNumber(b.ts(), agent, "tab\there\nnew line \\ end", true), 1);
    EXPECT_EQ(b.Db()->LookUpItemNumber(b.ts(), agent, "it's not there", false), -1);
    EXPECT_EQ(b.Db()->LookUpItemNumber(b.ts(), agent, "", false), 1);
  }
}

// ---- Item-number tables on the servers ----

const char* const kItemFieldsMainTableTest = R"(combined = {
  database = {
    fields = {
      agent = { type = "string" log_field = "agent" suppress_top = "0" suppress_bottom = "0" sql_field_length = "12" }
      plain_agent = { type = "string" log_field = "agent" suppress_top = "0" suppress_bottom = "0" index = "false" }
      note = { type = "unnormalized_string" log_field = "agent" sql_field_length = "30" }
    }
  }
})";

class LiveItemTables : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
};

INSTANTIATE_TEST_SUITE_P(BackEnds, LiveItemTables,
                         ::testing::Values(std::make_pair("mysql", ""),
                                           std::make_pair("odbc_mysql", "odbc_parameter_arrays")),
                         [](const auto& info) { return std::string(info.param.first); });

TEST_P(LiveItemTables, UploadsOnlyNewItemsIndexesOnceAndDownloads) {
  SKIP_WITHOUT_SQL_SERVER(server);
  BuildProfile b(server, GetParam().first, GetParam().second, kItemFieldsMainTableTest, {"date_time", "agent", "plain_agent", "note"});
  ThreadStruct* ts = b.ts();
  SQLDatabase* db = b.Db();
  SQLConnection* connection = db->GetSQLConnection(ts);
  b.StartBuild();
  int64_t agent = get_database_field_num(ts, "agent");
  int64_t plain = get_database_field_num(ts, "plain_agent");
  sstring table = db->ItemnumTableName(ts, agent);
  EXPECT_TRUE(connection->TableExistsByName(ts, table));
  // A field kept as text in the main table gets a table that no upload fills.
  sstring noteTable = db->ItemnumTableName(ts, get_database_field_num(ts, "note"));
  EXPECT_TRUE(connection->TableExistsByName(ts, noteTable));
  LogEntry entry(ts);
  auto add = [&](const char* agentText) {
    entry.SetLine(ts, "1.2.3.4 - - [05/Mar/2024:13:45:07 +0000] \"GET / HTTP/1.1\" 200 1 \"-\" \"x\"");
    SetValue(ts, entry, "agent", agentText);
    db->AddMainTableRow(ts, &entry);
  };
  add("short");
  add("a much longer agent text");
  db->ReleaseTableLoader(ts);
  db->UpdateNormalizationTables(ts);
  Rows first = b.Items("agent");
  // Item 1 is the root, with the empty text; texts are cut to sql_field_length bytes.
  EXPECT_EQ(first, (Rows{{"1", ""}, {"2", "short"}, {"3", "a much longe"}}));
  sstring prefix = db->GetIndexNamePrefix(ts);
  EXPECT_EQ(prefix, sstring("i") + sstring(std::string(MD5Hex(sstring("combined")).text, 4).c_str()));
  sstring numberIndex = prefix + "_ii" + DecimalText(agent) + "i";
  EXPECT_TRUE(connection->IndexExists(ts, numberIndex.text, table.text));
  EXPECT_TRUE(connection->IndexExists(ts, (prefix + "_ii" + DecimalText(agent) + "n").text, table.text));
  EXPECT_FALSE(connection->IndexExists(ts, (prefix + "_ii" + DecimalText(plain) + "i").text,
                                       db->ItemnumTableName(ts, plain).text));
  ConfigNode* mark = db->databaseInfoHolder->GetDatabaseInfoNode(ts)->GetSubnode(
      ts, "items.agent.maximum_itemnum_uploaded");
  EXPECT_EQ(mark->GetInt64Value(ts), 3);

  // An update appends only its new items; the index made at the first upload stays.
  connection->DropIndexIfExists(ts, numberIndex, table);
  add("third");
  db->ReleaseTableLoader(ts);
  db->UpdateNormalizationTables(ts);
  EXPECT_EQ(b.Items("agent"), (Rows{{"1", ""}, {"2", "short"}, {"3", "a much longe"}, {"4", "third"}}));
  EXPECT_FALSE(connection->IndexExists(ts, numberIndex.text, table.text));
  EXPECT_TRUE(b.Dump("select * from " + std::string(noteTable.text)).empty());
  EXPECT_EQ(b.Dump("select note from " + std::string(db->MainTableSQLName(ts).text)),
            (Rows{{"a much longer agent text"}, {"short"}, {"third"}}));

  // A dictionary that was lost is filled again from its table.
  db->CloseItemnums(ts, agent);
  std::filesystem::remove_all(std::filesystem::path(db->GetItemsDirectory(ts).text) / "agent");
  db->DownloadItemnumTable(ts, agent);
  EXPECT_EQ(b.Items("agent").size(), 4u);
  EXPECT_STREQ(db->GetItemFromNum(ts, agent, 4), "third");
  EXPECT_EQ(db->GetNumFromItem(ts, agent, "short"), 2);
  EXPECT_EQ(db->LookUpItemNumber(ts, agent, "third", true), 4);
}

}  // namespace
