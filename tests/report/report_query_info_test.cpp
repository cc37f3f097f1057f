// The state of a report query: escaping for literals per back end, the WHERE trim, the
// names and life of temporary tables (dropped at the end and when an error unwinds,
// kept on request, never shared by two live queries), filters from requests, the
// restrictions on cross-reference tables, and the statements of every back end against
// a golden file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "database/sql_connection.h"
#include "report_filter_support.h"
#include "tarvic/node_guard.h"

namespace {

using namespace report_filter_test;

// The MySQL types put a backslash before single quotes, double quotes, backslashes and dollar
// signs. The other types here double a single quote and leave the rest as it stands. A backslash
// followed by a quote therefore grows to four characters for MySQL but to three elsewhere.
TEST(ReportQuery, LiteralsAreEscapedInEachDialectsOwnWay) {
  struct Case {
    const char* text;
    const char* mysql;
    const char* other;
  };
  const std::vector<Case> cases = {
      {"it's", "it\\'s", "it''s"},
      {"\\'", "\\\\\\'", "\\''"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"$1 and $$", "\\$1 and \\$\\$", "$1 and $$"},
      {"plain", "plain", "plain"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    for (SQLServerType type : {SQL_SERVER_TYPE_MYSQL, SQL_SERVER_TYPE_ODBC_MYSQL})
      EXPECT_STREQ(sql_escape_string_for(type, c.text).text, c.mysql) << c.text;
    for (SQLServerType type : {SQL_SERVER_TYPE_ODBC_MSSQL, SQL_SERVER_TYPE_ODBC_ORACLE, SQL_SERVER_TYPE_INTERNAL_SQL})
      EXPECT_STREQ(sql_escape_string_for(type, c.text).text, c.other) << c.text;
  }
  FilterProfile f;  // internal_sql
  // This call names no server type, so the doubled quote shows that the dialect comes from the
  // profile behind the thread.
  EXPECT_STREQ(sql_escape_string(f.ts, "a'b").text, "a''b");
  EXPECT_STREQ(sql_escape_string(f.ts, sstring("a\\b")).text, "a\\b");
}

// The trim takes the whole text or nothing, in either letter case. A clause that begins with 1=1
// and goes on keeps its full text, since cutting off the front would leave a condition without its
// where.
TEST(ReportQuery, OnlyTheBareTrivialWhereClauseIsTrimmed) {
  EXPECT_STREQ(trim_trivial_where_clause(" where 1=1").text, "");
  EXPECT_STREQ(trim_trivial_where_clause(" WHERE 1=1").text, "");
  EXPECT_STREQ(trim_trivial_where_clause(" where 1=1 and x.a = 2").text, " where 1=1 and x.a = 2");
  EXPECT_STREQ(trim_trivial_where_clause(" where 1=0").text, " where 1=0");
  EXPECT_STREQ(trim_trivial_where_clause("").text, "");
}

// The filter's condition compiled into query (the tree freed again); "! " and the raised
// message key or text when it raises.
std::string Compile(FilterProfile& f, ReportQueryInfo& query, const std::string& filter, ConfigNode* header = nullptr) {
  std::string out;
  // RaisedMessage hands back the text "<nothing raised>" when the lambda ends normally, and the
  // return below tests for exactly that text.
  std::string raised = RaisedMessage(f.ts, [&] {
    // The guard frees the tree on both ways out, also when the compile below throws.
    NodeGuard tree(f.ts, f.Tree(filter));
    out = compile_statistics_filter(f.Db(), f.ts, header, tree.get(), &query).text;
    // The joins go into the same query as a second step after the condition. An error in the
    // compile skips this step, so a failed filter gets no joins from here.
    add_within_matches_joins(f.Db(), f.ts, header, tree.get(), &query);
  });
  // After an error the condition is dropped and the message alone comes back, marked by "! " so
  // that a test can tell it from SQL text.
  return raised == "<nothing raised>" ? out : "! " + raised;
}

// Clauses keep their own leading spaces, and a single clause gets no separator. That is why the
// expected text of a lone join further down starts with a space.
std::string Joined(const std::vector<sstring>& texts) {
  std::string out;
  for (const sstring& t : texts) out += std::string(out.empty() ? "" : " | ") + t.text;
  return out;
}

TEST(ReportQuery, TemporaryTablesAreNumberedPerProcessAndDroppedWithTheirQuery) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
  SCOPED_TRACE(type);
  FilterProfile f(type, server);
  std::string pid = std::to_string(getpid());
  std::set<sstring> first;
  std::set<sstring> second;
  {
    // Both queries live in this inner block, inside the life of the profile. Their destructors
    // thus run while the connection is still open, and the checks after the block can ask it
    // whether the tables are gone.
    ReportQueryInfo a(f.ts);
    ReportQueryInfo b(f.ts);
    // A plain equality makes no table; an item with subitems and a pattern make one each.
    EXPECT_EQ(Compile(f, a, "page within \"/docs/a.html\""), "page = 2");
    // This has to be checked before the next compile, which adds tables to the same query.
    EXPECT_TRUE(a.temporaryTables.empty());
    Compile(f, a, "(page within \"/docs/\") and (page matches \"*.html\")");
    Compile(f, b, "page within \"/docs/\"");
    // The names are copied because the queries and their sets are gone when the tables are looked
    // for again after the block.
    first = a.temporaryTables;
    second = b.temporaryTables;
    ASSERT_EQ(first.size(), 2u);
    // An assertion that stops the test is needed here, because the code below dereferences the
    // beginning of this set.
    ASSERT_EQ(second.size(), 1u);
    for (const sstring& t : first) {
      EXPECT_EQ(second.count(t), 0u) << t.text;  // two live queries never share a table
      // Searching backwards from position 0 can match at the very start only, so this is a test
      // for a prefix. With process id 4321 a name has to begin with filtertmp_4321_.
      EXPECT_EQ(std::string(t.text).rfind("filtertmp_" + pid + "_", 0), 0u) << t.text;
      EXPECT_TRUE(f.TableExists(t)) << t.text;
    }
    EXPECT_TRUE(f.TableExists(*second.begin()));
  }
  for (const sstring& t : first) EXPECT_FALSE(f.TableExists(t)) << t.text;
  EXPECT_FALSE(f.TableExists(*second.begin()));

  // Asked to keep them, the query leaves its tables.
  config_set_string(f.ts, f.p.gs->internal, "DONT_DROP_TEMPORARY_TABLES", "");
  sstring kept;
  {
    ReportQueryInfo q(f.ts);
    Compile(f, q, "page within \"/q/\"");
    ASSERT_EQ(q.temporaryTables.size(), 1u);
    // The name is copied out while the query still exists, as the check after the block needs it.
    kept = *q.temporaryTables.begin();
  }
  EXPECT_TRUE(f.TableExists(kept));
  f.p.gs->internal->DeleteNode(f.ts, f.p.gs->internal->GetSubnode(f.ts, "DONT_DROP_TEMPORARY_TABLES"));
  // No query owns the kept table any more, so the test drops it itself. Otherwise it would stay
  // behind in the database.
  f.Db()->GetSQLConnection(f.ts)->DropTableIfExistsByName(f.ts, kept);
  }
}

TEST(ReportQuery, AFailingQueryLeavesNoTemporaryTable) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
  SCOPED_TRACE(type);
  FilterProfile f(type, server);
  std::set<sstring> made;
  std::string raised = RaisedMessage(f.ts, [&] {
    ReportQueryInfo query(f.ts);
    // The inner quotes make 1) or (1=1 a single string value for bytes. It is not a number, so the
    // compile raises, but only after the two page conditions have made their tables. The error
    // thus arrives with two tables to clean up.
    NodeGuard tree(f.ts, f.Tree("(page within \"/docs/\") and ((page matches \"*a*\") and (bytes > \"1) or (1=1\"))"));
    // The query is destroyed as soon as the exception leaves the lambda, so its table names must
    // be copied in here. Throwing again lets RaisedMessage see the error and lets the unwinding
    // drop the tables.
    try {
      compile_statistics_filter(f.Db(), f.ts, nullptr, tree.get(), &query);
    } catch (...) {
      made = query.temporaryTables;
      throw;
    }
  });
  EXPECT_EQ(raised, "$lang_messages.ERROR_STATISTICS_FILTER_NOT_A_NUMBER");
  // Without this count the loop below would pass on an empty set and prove nothing.
  EXPECT_EQ(made.size(), 2u);
  for (const sstring& t : made) EXPECT_FALSE(f.TableExists(t)) << t.text;
  }
}

TEST(ReportQuery, ADropThatFailsWhileAnErrorUnwindsKeepsThatError) {
  FilterProfile f;
  std::string raised = RaisedMessage(f.ts, [&] {
    ReportQueryInfo query(f.ts);
    // A name that no back end can drop, then a table the query really made.
    query.AddTemporaryTable(sstring("no such table/../x"));
    // The within condition makes a real table, then the value x fails as a number. The query's
    // destructor therefore runs during unwinding with both names on its list.
    NodeGuard tree(f.ts, f.Tree("(page within \"/docs/\") and (bytes > \"x\")"));
    compile_statistics_filter(f.Db(), f.ts, nullptr, tree.get(), &query);
  });
  // An exception that escaped the destructor during unwinding would end the process. Getting the
  // filter's own message shows that the failed drop neither escaped nor took its place.
  EXPECT_EQ(raised, "$lang_messages.ERROR_STATISTICS_FILTER_NOT_A_NUMBER");
  // The thread goes on normally afterwards.
  EXPECT_EQ(f.Count("page within \"/docs/\""), 4);
}

TEST(ReportQuery, SeveralWithinMatchesConditionsEachHaveTheirOwnTable) {
  FilterProfile f;
  ReportQueryInfo query(f.ts);
  std::string condition =
      Compile(f, query, "(page within (host matches \"10.1.*\")) or (host within (page matches \"/q/*\"))");
  // The two references below index this vector, so the test must stop here if an entry is missing.
  // They stay valid because nothing is compiled into this query afterwards.
  ASSERT_EQ(query.withinMatchesTables.size(), 2u);
  const auto& one = query.withinMatchesTables[0];
  const auto& two = query.withinMatchesTables[1];
  EXPECT_NE(one.table, two.table);
  // Both tables are joined into one statement, where a repeated alias would make the column
  // references ambiguous.
  EXPECT_NE(one.alias, two.alias);
  // A left join leaves NULL in the joined columns of a row without a partner. "Not NULL" on the
  // alias therefore means that the row's item is in the matched set, and an OR of two such tests
  // works without losing rows in the join.
  EXPECT_EQ(condition, std::string("(not (") + one.alias.text + ".page IS NULL) OR not (" + two.alias.text +
                           ".host IS NULL))");
  std::string joins = Joined(query.joinClauses);
  // The join goes by the field before "within", here page, although the pattern itself tests host.
  // The second condition has the two fields the other way round.
  EXPECT_NE(joins.find(std::string("left join ") + one.table.text + " " + one.alias.text + " on x.page = " +
                       one.alias.text + ".page"),
            std::string::npos)
      << joins;
  EXPECT_NE(joins.find(std::string("left join ") + two.table.text + " " + two.alias.text + " on x.host = " +
                       two.alias.text + ".host"),
            std::string::npos)
      << joins;
}

TEST(ReportQuery, AFilterFromARequestComparesOnlyWithConstants) {
  FilterProfile f;
  ReportQueryInfo query(f.ts);
  // From the command line an expression is evaluated.
  EXPECT_EQ(Compile(f, query, "bytes > (100 + 50)"), "(x.bytes  >  '150')");
  // The flag alone turns the expression accepted above into an error; profile and query stay the
  // same.
  f.p.gs->webOrCGIMode = true;
  for (const char* code : {"bytes > (100 + 50)", "page within (1 + 1)", "page = (1 + 1)",
                           "(true) and (date_time >= (1 + 1))"}) {
    // The last case hides its expression inside an "and", so the refusal has to reach nested
    // conditions too.
    EXPECT_EQ(Compile(f, query, code), "! $lang_messages.ERROR_STATISTICS_FILTER_VALUE_NOT_CONSTANT") << code;
  }
  // Constants, patterns and page descriptors still work.
  EXPECT_EQ(Compile(f, query, "bytes > 150"), "(x.bytes  >  '150')");
  EXPECT_EQ(Compile(f, query, "singlefilter:page:/docs/a.html"), "page = 2");
  // The alias carries a number that depends on earlier compiles, so the comparison stops after its
  // fixed beginning.
  EXPECT_EQ(Compile(f, query, "page within (host matches \"10.*\")").rfind("not (wm", 0), 0u);
  f.p.gs->webOrCGIMode = false;
}

TEST(ReportQuery, UnknownNodesAndFieldsAreClearErrors) {
  FilterProfile f;
  ReportQueryInfo query(f.ts);
  // Just the start of the message is compared, which leaves the reported type open.
  EXPECT_EQ(Compile(f, query, "1 + 2").rfind("! Unknown statistics filter type ", 0), 0u);
  // The parser itself refuses a pattern test on something that is no field.
  EXPECT_NE(Compile(f, query, "page within (\"10.*\" matches \"x\")").find("ERROR_FILTER_OPERAND_NOT_FIELD"),
            std::string::npos);
  // The open parenthesis is never closed, so the expression cannot be compiled, and the message
  // quotes it.
  EXPECT_EQ(Compile(f, query, "page matches_regexp \"a(\""), "! Error compiling regular expression: \"a(\"");
  // Nested deeper than the bound: an orderly error, not a crash.
  std::string deep;
  // Five levels more than the bound, with as many closing parentheses added below, so that depth
  // is the sole problem with the text.
  for (int i = 0; i < kMaxStatisticsFilterDepth + 5; i++) deep += "not (";
  deep += "true";
  for (int i = 0; i < kMaxStatisticsFilterDepth + 5; i++) deep += ")";
  // Any raised message passes, whichever stage stops the filter first.
  EXPECT_EQ(Compile(f, query, deep).rfind("! ", 0), 0u);
}

// Cross-reference tables: the day tables of whole-day bounds, the refusal of partial
// days, and the restriction to bottom-level items under a not, which an inner not must
// not switch off for the rest of the outer one.
TEST(ReportQuery, CrossReferenceTablesGetDayTablesAndBottomLevelRestrictions) {
  FilterProfile f;
  {
    ReportQueryInfo query(f.ts);
    // Group -1 stands for the main table, as in GoldenRun; 0 and above choose a cross-reference
    // table.
    query.xrefGroup = 0;
    std::string condition = Compile(f, query, "date_time >= \"02/Mar/2024 00:00:00\"");
    ASSERT_EQ(query.temporaryTables.size(), 1u);
    sstring table = *query.temporaryTables.begin();
    // The date comparison has become a membership test: the days that pass are rows of the
    // temporary table, and the left join below leaves NULL for the others.
    EXPECT_EQ(condition, std::string("not (") + table.text + ".itemnum IS NULL)");
    EXPECT_EQ(Joined(query.joinClauses), std::string(" left join ") + table.text + " on x.bottomleveldate = " +
                                             table.text + ".itemnum");
    std::unique_ptr<SQLQueryResult> rows(
        f.Db()->GetSQLConnection(f.ts)->RunQuery(f.ts, sstring("select itemnum from ") + table));
    std::vector<int64_t> days;
    while (SQLQueryResultRow* row = rows->FetchRow(f.ts)) days.push_back(row->GetColumnAsInteger(0));
    EXPECT_EQ(days, std::vector<int64_t>({3}));  // 02/Mar/2024 __:__:__
    // The condition text names just the temporary table, yet the query must still record that the
    // filter uses date_time.
    EXPECT_TRUE(query.IsFieldReferenced(f.Field("date_time")));
  }
  {
    ReportQueryInfo query(f.ts);
    query.xrefGroup = 0;
    // One second past midnight cuts the day in two, and a table with one row per day cannot answer
    // that.
    EXPECT_EQ(Compile(f, query, "date_time >= \"02/Mar/2024 00:00:01\"").rfind(
                  "! Attempt to use date comparison filter on partial days.  The internal database supports date "
                  "comparison filters only on full days, e.g. \"date_time >= 'dd/mmm/yyyy 00:00:00'\" or \"date_time "
                  "<= 'dd/mmm/yyyy 23:59:59'\"",
                  0),
              0u);
  }
  {
    ReportQueryInfo query(f.ts);
    query.xrefGroup = 0;
    query.flags = ReportQueryInfo::withinOnlyFilter;
    // The inner not ends before the second within is compiled. If leaving it cleared the state
    // instead of stepping back one level, the second within would lose its restriction and the
    // count below would be 1 instead of 2.
    Compile(f, query, "not ((not (page within \"/q/\")) and (page within \"/docs/\"))");
    int restrictions = 0;
    for (const sstring& join : query.joinClauses) restrictions += strstr(join.text, "blitmp_") != nullptr ? 1 : 0;
    EXPECT_EQ(restrictions, 2) << Joined(query.joinClauses);
    // The nesting counter must be balanced again after the compile, or later conditions on this
    // query would count as negated.
    EXPECT_EQ(query.insideNot, 0);
    EXPECT_NE(strstr(query.extraWhere.text, ".bottomlevelitem IS NULL) and not ("), nullptr) << query.extraWhere.text;
  }
  {
    // A within-only filter on a hierarchical table, its field no column: the item itself.
    ReportQueryInfo query(f.ts);
    query.xrefGroup = 0;
    query.flags = ReportQueryInfo::withinOnlyFilter;
    Compile(f, query, "page within \"/docs/\"");
    ASSERT_EQ(query.temporaryTables.size(), 1u);
    std::unique_ptr<SQLQueryResult> rows(f.Db()->GetSQLConnection(f.ts)->RunQuery(
        f.ts, sstring("select itemnum from ") + *query.temporaryTables.begin()));
    std::vector<int64_t> items;
    while (SQLQueryResultRow* row = rows->FetchRow(f.ts)) items.push_back(row->GetColumnAsInteger(0));
    // A single row is expected, the number of /docs/ itself, without the pages below it.
    EXPECT_EQ(items, std::vector<int64_t>({f.Db()->LookUpItemNumber(f.ts, f.Field("page"), "/docs/", true)}));
  }
}

TEST(ReportQuery, TreePredicates) {
  FilterProfile f;
  ThreadStruct* ts = f.ts;
  // Parses a filter, hands its tree to the check and frees it afterwards, so a check must not keep
  // the pointer.
  auto with = [&](const std::string& filter, const std::function<void(ConfigNode*)>& check) {
    NodeGuard tree(ts, f.Tree(filter));
    check(tree.get());
  };
  // Conditions joined by "and" still count as within-only, and a plain true among them does no
  // harm. The "or" and the "not" in the next cases each end that.
  with("(page within \"/docs/\") and ((host within \"10.0.0.1\") and true)", [&](ConfigNode* t) {
    EXPECT_TRUE(filter_is_within_only(ts, t));
    EXPECT_TRUE(filter_mentions_field(ts, t, f.Field("host")));
    EXPECT_FALSE(filter_mentions_field(ts, t, f.Field("bytes")));
  });
  with("(page within \"/docs/\") or (host within \"10.0.0.1\")",
       [&](ConfigNode* t) { EXPECT_FALSE(filter_is_within_only(ts, t)); });
  with("not (bytes > 5)", [&](ConfigNode* t) {
    EXPECT_FALSE(filter_is_within_only(ts, t));
    EXPECT_TRUE(filter_mentions_field(ts, t, f.Field("bytes")));
  });
  // The header has the columns host and bytes but deliberately not page, so that the cases below
  // can tell a field in the header from one outside it.
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
  config_set_string(ts, header, "0.field_name", "host");
  config_set_string(ts, header, "0.database_field_name", "host");
  config_set_string(ts, header, "1.field_name", "bytes");
  with("page within \"/docs/\"", [&](ConfigNode* t) {
    EXPECT_FALSE(within_field_is_column(ts, header, t));
    EXPECT_FALSE(within_field_is_column(ts, nullptr, t));
    // Passing page as the extra field changes nothing for a within condition. The last case passes
    // it with a pattern condition on page, and there the answer is true.
    EXPECT_FALSE(filter_touches_columns(ts, t, header, f.Field("page")));
  });
  with("(page matches \"/a*\") or (host within \"10.0.0.1\")", [&](ConfigNode* t) {
    EXPECT_TRUE(within_field_is_column(ts, header, t));
    // The within on host is enough, as host is a header column; the pattern on page and the extra
    // field bytes match nothing here.
    EXPECT_TRUE(filter_touches_columns(ts, t, header, f.Field("bytes")));
  });
  with("page matches \"/a*\"", [&](ConfigNode* t) {
    EXPECT_TRUE(filter_touches_columns(ts, t, header, f.Field("page")));
    EXPECT_FALSE(filter_touches_columns(ts, t, header, f.Field("host")));
  });
  // The header was created without a parent node, so the test has to free it.
  delete_ConfigNode(ts, header);
}

// ---- Golden statements of every back end ----

const char* const kGoldenFilters[] = {
    "true",
    "false",
    "page within \"/docs/\"",
    "page within \"/q/it's \\\\ $1\"",
    "agent_text within \"it's \\\\ $x \\\"q\\\"\"",
    "status within \"200\"",
    "page matches \"/docs/*\"",
    "page matches_regexp \"[bc]\\\\.html$\"",
    "agent_text matches \"*it's*\"",
    "bytes > 150",
    "date_time >= \"01/Mar/2024 00:00:00\"",
    "date_time <= \"01/Mar/2024 23:59:59\"",
    "date_time > \"01/Mar/2024 10:30:00\"",
    "not ((host within \"10.0.0.1\") or not (status within \"404\"))",
    "page within (host matches \"10.*\")",
};

// Renumbers the temporary tables' process ids and numbers in order of appearance, and
// hides load-file paths, so that the text does not depend on the run.
std::string Normalized(const std::string& text) {
  std::string pid = std::to_string(getpid());
  // The pattern takes in the quotes on both sides, so a whole quoted path becomes one fixed word.
  std::string out = std::regex_replace(text, std::regex("'/[^'\\n]*quorlin-test-[^'\\n]*'"), "'<file>'");
  std::regex numbered(pid + "_([0-9]+)");
  std::map<std::string, int> numbers;
  std::string result;
  // The iterators point into the text being searched, so it must stay unchanged during the loop;
  // the new text is built separately.
  auto begin = std::sregex_iterator(out.begin(), out.end(), numbered);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    result += out.substr(last, static_cast<size_t>(it->position()) - last);
    std::string n = (*it)[1];
    // The right side of an assignment is evaluated first since C++17, so the size is read before
    // the new key goes in and numbering starts at 0. With process id 4321, the names 4321_17,
    // 4321_18, 4321_17 become <pid>_0, <pid>_1, <pid>_0.
    if (!numbers.count(n)) numbers[n] = static_cast<int>(numbers.size());
    result += "<pid>_" + std::to_string(numbers[n]);
    last = static_cast<size_t>(it->position() + it->length());
  }
  result += out.substr(last);
  // All these aliases become the same wmN, so the golden text does not show which of two aliases a
  // condition means. The test with two within-matches conditions checks that.
  result = std::regex_replace(result, std::regex("(wm)[0-9]+"), "$1N");
  return result;
}

std::string GoldenRun(FilterProfile& f) {
  std::ostringstream out;
  SQLDatabase* db = f.Db();
  // The profile's real connection is kept here while recording ones take its place, and it goes
  // back after each filter.
  SQLConnection* own = db->sqlConnection;
  for (const auto& [type, name] : GoldenDialects()) {
    for (int64_t group : {-1, 0, 1}) {
      for (const char* filter : kGoldenFilters) {
        std::vector<std::string> sent;
        std::string condition;
        std::string joins;
        std::string extra;
        // SQL Server loads the filter tables by BULK INSERT here, a statement that a
        // recording connection can show.
        f.p.Set("database.options.server.bulk_import_method", type == SQL_SERVER_TYPE_ODBC_MSSQL ? "bulk_insert" : "");
        f.p.Set("database.options.server.load_data_directory", f.p.scratch.str());
        {
          // The recorder writes into the list declared outside this block, so the statements
          // outlive the connection that took them down.
          std::unique_ptr<SQLConnection> recording(SQLConnection::NewRecordingConnection(f.ts, type, &sent));
          db->sqlConnection = recording.get();
          {
            // The query has a block of its own so that it ends while the recording connection is
            // still in place. Its drops are then recorded instead of reaching the real database.
            ReportQueryInfo query(f.ts);
            query.xrefGroup = group;
            condition = Compile(f, query, filter);
            joins = Joined(query.joinClauses);
            extra = query.extraWhere.text;
            // Added as the last step before the destructor runs, so statements listed after this
            // mark are the query's cleanup.
            sent.push_back("-- end of query");
          }
          // This must come before the end of the block, where the recording connection is
          // destroyed; otherwise the database would be left with a pointer to a dead object.
          db->sqlConnection = own;
        }
        out << "## " << name << " " << (group == -1 ? "main" : "xref" + std::to_string(group)) << ": " << filter
            << "\n";
        for (const std::string& s : sent) out << "  " << s << "\n";
        out << "  WHERE " << condition << "\n";
        if (!joins.empty()) out << "  JOINS " << joins << "\n";
        if (!extra.empty()) out << "  EXTRA " << extra << "\n";
      }
    }
  }
  // The whole output is normalized in one pass, so table numbers run on across back ends and
  // filters. One more table in an early filter shifts the numbers of all that follow in the golden
  // file.
  return Normalized(out.str());
}

TEST(ReportQuery, StatementsOfEveryBackEndMatchTheGoldenFile) {
  FilterProfile f;
  std::string got = GoldenRun(f);
  std::filesystem::path golden = std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests/report/golden/filters.txt";
  // With the variable set, the file is rewritten first and the comparison below then reads the new
  // text, so such a run passes whatever the statements are. The changes have to be checked in the
  // file itself.
  if (getenv("QUORLIN_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(golden.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is
    // completely written before it is read back.
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFileText(golden));
}

}  // namespace
