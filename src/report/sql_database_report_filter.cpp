/*
 * Turns the statistics filter of a report into an SQL condition on the queried table, which has
 * the alias x. The filter text is taken from the request or the command line, expanded and parsed
 * into a tree, and Compiler walks that tree and returns the condition as text. On the way it fills
 * temporary tables with the matching items and records their joins, names and fields in the
 * ReportQueryInfo, so the condition is valid only together with that query's joins. The joins of
 * "x within (y matches z)" are added by a separate walk, which has to follow compilation and use
 * the same tree and query.
 */
#include "report/sql_database_report_filter.h"

#include <time.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/regex_mutex.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/sql_connection.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "report/report_columns.h"
#include "report/sql_database_report.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/node_guard.h"
#include "tarvic/source_place.h"

namespace {

// ---- Reading the tree ----

// The node's `type`, or null for a constant.
const char* NodeType(ThreadStruct* ts, ConfigNode* node) {
  ConfigNode* type = node->FindDirectSubnode(ts, "type", 4);
  return type != nullptr ? type->GetStringValue(ts) : nullptr;
}

bool IsType(const char* type, const char* name) { return type != nullptr && strcmp(type, name) == 0; }

// A subnode the compiler needs; its absence raises the lookup error.
ConfigNode* Sub(ThreadStruct* ts, ConfigNode* node, const char* name) { return node->GetSubnode(ts, name); }

[[noreturn]] void RaiseUnknownType(ThreadStruct* ts, const char* type) {
  RaiseMessage(ts, EscapeForMessage(sstring("Unknown statistics filter type ") + (type != nullptr ? type : "")).text,
               __FILE__, __LINE__);
}

void CheckDepth(ThreadStruct* ts, int depth) {
  // Every recursive walk over the tree passes its depth through here, so a deeply nested filter
  // ends in an error message instead of exhausting the stack.
  if (depth > kMaxStatisticsFilterDepth)
    RAISE_MESSAGE(ts, "The statistics filter is nested too deeply");
}

// The database field that a field reference names (its `database_field_name`); -1 when
// the name is no database field.
int64_t ReferencedField(ThreadStruct* ts, ConfigNode* reference) {
  return get_database_field_num(ts, Sub(ts, reference, "database_field_name")->GetStringValue(ts));
}

// The field of value1 of a "within" or comparison node.
int64_t Value1Field(ThreadStruct* ts, ConfigNode* node) { return ReferencedField(ts, Sub(ts, node, "value1")); }

// The field of a "matches" or "matches_regexp" node.
int64_t MatchesField(ThreadStruct* ts, ConfigNode* node) {
  return ReferencedField(ts, Sub(ts, node, "database_field_name"));
}

bool IsComparison(const char* type) {
  return IsType(type, "numerical_greater_than") || IsType(type, "numerical_greater_than_or_equal") ||
         IsType(type, "numerical_less_than") || IsType(type, "numerical_less_than_or_equal");
}

// The text of a value: its own value when not empty, else the value of evaluating it.
sstring ValueText(ThreadStruct* ts, ConfigNode* value) {
  const char* own = value->GetStringValue(ts);
  if (own != nullptr && own[0] != '\0') return sstring(own);
  // The tree is freed when the query ends: the thread goes back to naming the code node
  // it named before (a raise has built its traceback by then).
  SourcePlace place(ts, SourcePlace::AndCodeNode{});
  // The guard frees the evaluated node after its text has been copied. No result counts as an
  // empty text, which CheckedNumber refuses.
  NodeGuard result(ts, EvaluateParameter(ts, value));
  return sstring(result ? result->GetStringValue(ts) : "");
}

// The number a filter value stands for, written back in plain decimal; anything that is
// not wholly a number is refused, so that no value can carry SQL of its own.
sstring CheckedNumber(ThreadStruct* ts, const char* fieldName, const sstring& text) {
  const char* start = text.text;
  while (*start == ' ' || *start == '\t') start++;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad. "1e999" is refused through this check.
  errno = 0;
  double value = *start != '\0' ? strtod(start, &end) : 0;
  bool ok = *start != '\0' && end != start && errno == 0 && std::isfinite(value);
  if (ok) {
    while (*end == ' ' || *end == '\t') end++;
    // Only blanks may follow the number: "12 " passes, "12 or 1=1" stops at the "o" and is
    // refused.
    ok = *end == '\0';
  }
  // strtod reads hexadecimal and "inf"/"nan" forms too; only plain decimals are numbers
  // here.
  for (const char* p = start; ok && *p != '\0'; p++) {
    // "0x10" gets this far as 16 and is refused here because of its "x".
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '-' || *p == '+' || *p == 'e' || *p == 'E' || *p == ' ' ||
          *p == '\t'))
      ok = false;
  }
  if (!ok) {
    SetErrorParameter(ts, 1, sstring(fieldName));
    SetErrorParameter(ts, 2, text);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_STATISTICS_FILTER_NOT_A_NUMBER");
  }
  char written[64];
  // Whole values below this bound fit a 64-bit integer and are written without an exponent, so
  // "1e3" becomes "1000". Others get 17 significant digits, enough to read back the same double:
  // "0.1" becomes "0.10000000000000001".
  if (value == std::floor(value) && std::fabs(value) < 9.0e18) {
    snprintf(written, sizeof(written), "%lld", static_cast<long long>(value));
  } else {
    snprintf(written, sizeof(written), "%.17g", value);
  }
  return sstring(written);
}

bool EndsWith(const char* text, const char* tail) {
  size_t n = strlen(text);
  size_t m = strlen(tail);
  return n >= m && strcmp(text + n - m, tail) == 0;
}

// ---- Compiling ----

struct Compiler {
  // The same object as sqlDatabase, which is its view as the derived class. The compiler owns none
  // of its pointers; they have to outlive it.
  Database* database;
  SQLDatabase* sqlDatabase;
  ThreadStruct* ts;
  // Null when create_regexp_filter_table makes the compiler; within_field_is_column accepts that
  // and answers false.
  ConfigNode* header;
  // Collects what the condition depends on: joins, temporary tables and referenced fields.
  ReportQueryInfo* query;
  SQLConnection* connection;
  SQLServerType serverType;
  DatabaseFieldsInfo* fields;

  DatabaseFieldInfo* Field(int64_t n) { return fields->GetFieldInfo(ts, n); }
  // Q gives the field's own name quoted for the back end, C its SQL column name as the field
  // reports it. The conditions below use one or the other, so they are not interchangeable.
  sstring Q(int64_t n) { return QuoteSQLIdentifier(ts, Field(n)->GetName(ts).text, serverType); }
  sstring C(int64_t n) { return Field(n)->GetSQLColumnName(ts); }
  sstring T(const sstring& name) { return sql_table_name_of(ts, name); }
  // -1 stands for the main table; another value is the number of the cross-reference group that is
  // read.
  bool ReadsXref() const { return query->xrefGroup != -1; }
  bool XrefIsHierarchical() {
    return ReadsXref() && get_xref_group_info(ts, query->xrefGroup)->hierarchical;
  }

  // A new numbered temporary table name (with the configured prefix and suffix): any
  // table of that name is dropped, and the query drops the new one at its end, also
  // when making it fails half-way.
  sstring NewTable(const char* prefix) {
    sstring table = T(report_temporary_table_base_name(query, prefix));
    connection->DropTableIfExistsByName(ts, table);
    query->AddTemporaryTable(table);
    return table;
  }

  void RestrictToBottomLevelItems(int64_t field, const sstring& column) {
    restrict_to_bottom_level_items(database, ts, query, field, column);
  }

  // A one-row table made by a loader: the integer n, or the text v for a text column.
  void LoadOneRow(const sstring& table, bool textColumn, int64_t length, int64_t n, const sstring& v) {
    // Unlike DayTable, no CREATE TABLE is run first here; the loader is given true where DayTable
    // passes false for a table that it has already made.
    SQLTableLoader loader(ts, connection, table.text, true, false, false);
    if (textColumn) {
      loader.AddColumn(ts, SQL_LOADER_COLUMN_STRING, "itemnum", static_cast<int32_t>(length), false);
      loader.SetStringCell(ts, "itemnum", v.text);
    } else {
      loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "itemnum", 0, false);
      loader.SetIntCell(ts, "itemnum", n);
    }
    loader.Finish(ts);
  }

  // Returns the condition for one node and its operands. Besides the text it may create tables and
  // add joins to the query, so compiling the same tree twice into one query would add them twice.
  sstring Compile(ConfigNode* node, int depth) {
    CheckDepth(ts, depth);
    const char* type = NodeType(ts, node);
    if (type == nullptr) {
      const char* value = node->GetStringValue(ts);
      // A constant is false when it is missing, empty, "false" or "0", and true otherwise. It is
      // written as a comparison because SQL Server and Oracle accept no bare truth value as a
      // condition.
      bool falseValue = value == nullptr || value[0] == '\0' || strcmp(value, "false") == 0 || strcmp(value, "0") == 0;
      return sstring(falseValue ? "1=0" : "1=1");
    }
    if (IsType(type, "within")) return Within(node);
    if (IsType(type, "or") || IsType(type, "and")) {
      sstring left = Compile(Sub(ts, node, "value1"), depth + 1);
      sstring right = Compile(Sub(ts, node, "value2"), depth + 1);
      // The parentheses keep the tree's grouping: without them (a OR b) AND c would be read by SQL
      // as a OR (b AND c).
      return sstring("(") + left + (IsType(type, "or") ? " OR " : " AND ") + right + ")";
    }
    if (IsType(type, "not")) {
      // The operand of a not is compiled with insideNot set; the previous value comes
      // back afterwards, so the rest of an enclosing not keeps its restriction.
      uint8_t saved = query->insideNot;
      query->insideNot = 1;
      sstring inner;
      try {
        inner = Compile(Sub(ts, node, "expression"), depth + 1);
      } catch (...) {
        // The query outlives a failed compilation, so the flag is put back before the error goes
        // on.
        query->insideNot = saved;
        throw;
      }
      query->insideNot = saved;
      return sstring("not (") + inner + ")";
    }
    if (IsType(type, "matches_regexp") || IsType(type, "matches")) return Matches(node, IsType(type, "matches"));
    if (IsComparison(type)) return Comparison(node, type);
    RaiseUnknownType(ts, type);
  }

  // Compiles "x within item". The result is 1=0 for an unknown item, a plain comparison for a leaf
  // item or plain value on the main table, and otherwise a test against a temporary table that is
  // left-joined to x.
  sstring Within(ConfigNode* node) {
    int64_t x = Value1Field(ts, node);
    if (x < 0) RAISE_INTERNAL_MISC(ts);
    sstring qx = Q(x);
    sstring cx = C(x);
    ConfigNode* value2 = Sub(ts, node, "value2");
    // "x within (y matches z)" names no item of x, so it takes its own path before the value is
    // read as text.
    if (IsType(NodeType(ts, value2), "matches")) return WithinMatches(node, x, qx, value2);

    DatabaseFieldInfo* field = Field(x);
    sstring v = ValueText(ts, value2);
    bool normalized = field->IsNormalized(ts);
    bool unnormalizedString = field->GetType(ts) == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING;
    // A value of a field without item numbers stands in SQL as the number it holds (a
    // weekday name stands for its number).
    bool weekdayName = x == fields->day_of_week_dbfieldnum &&
                       ((v.text[0] >= 'a' && v.text[0] <= 'z') || (v.text[0] >= 'A' && v.text[0] <= 'Z'));
    sstring number;
    // Checked before anything is looked up. Item names, unnormalized strings and weekday names are
    // exempt, since they are not numbers; they reach the SQL escaped, as an item number or as a
    // weekday number.
    if (!normalized && !unnormalizedString && !weekdayName) number = CheckedNumber(ts, field->GetName(ts).text, v);

    database->UpdateHierarchyTables(ts, x, false);
    int64_t n = sqlDatabase->LookUpItemNumber(ts, x, v.text, false);
    // An unknown item matches no row. Under a not this becomes not (1=0), which keeps every row,
    // as it should for an item that never occurs.
    if (n == -1) return sstring("1=0");

    // An item with others below it cannot be compared directly on the main table, whose rows are
    // matched by leaf item; it needs the table of its leaves.
    bool hasSubitems = normalized && database->HasSubitems(ts, x, n);
    if (!ReadsXref() && !hasSubitems) {
      if (unnormalizedString) return qx + " = '" + sql_escape_string_for(serverType, v.text) + "'";
      if (normalized) return qx + " = " + std::to_string(n).c_str();
      // The number as read and written back (a weekday name as its number): nothing
      // else of the value reaches the SQL.
      return qx + " = " + (weekdayName ? sstring(std::to_string(n).c_str()) : number);
    }

    sstring table = NewTable("filtertmp_");
    // A normalized item is expanded to its leaves unless all of these hold: a hierarchical
    // cross-reference table is read, the filter is within-only, no breakdown item is set, and the
    // field of this condition is not a report column. In that one case the table's row for the
    // item itself is used.
    if (normalized && (!ReadsXref() || !query->HasFlag(ReportQueryInfo::withinOnlyFilter) ||
                       query->HasFlag(ReportQueryInfo::breakdownItemSet) || !XrefIsHierarchical() ||
                       within_field_is_column(ts, header, node))) {
      // Every leaf item below the item.
      database->UpdateHierarchyTables(ts, x, false);
      QueryBuilder builder(ts, serverType);
      builder.SetCreateTable(ts, table, false);
      builder.AddColumn(ts, "itemnum", "int");
      builder.AddSelect(ts, "b.bottomlevelitem as itemnum");
      builder.AddFrom(ts, database->BottomLevelItemsTableName(ts, x).text, "b");
      // The hierarchy table pairs each superitem with the leaves under it. If item 5 has the
      // leaves 8 and 9, the new table holds 8 and 9.
      builder.AddWhere(ts, (std::string("b.superitem = ") + std::to_string(n)).c_str());
      // Only the effect of the statement matters; the result object belongs to the caller and is
      // freed at once.
      delete builder.Execute(ts, connection);
    } else if (normalized) {
      // A within-only filter on a table that keeps rows for every level: the item itself.
      LoadOneRow(table, false, 0, n, v);
    } else {
      // A field without item numbers, read from a cross-reference table: one row with the number
      // that was looked up, or with the text itself for a string column.
      LoadOneRow(table, unnormalizedString, field->GetSQLFieldLength(ts), n, v);
    }
    // A left join, because this condition may stand under an OR or a not: an inner join would
    // remove the rows that do not match before the rest of the condition could accept them.
    query->AddJoinClause(sstring("left join ") + table + " on x." + cx + " = " + table + ".itemnum");
    query->MarkFieldReferenced(x);
    // Only a field with item numbers has hierarchy tables to restrict by.
    if (normalized && ReadsXref() && query->insideNot && XrefIsHierarchical()) RestrictToBottomLevelItems(x, qx);
    // Rows without a partner in the join have NULL here, so this is true just for the rows that
    // matched.
    return sstring("not (") + table + ".itemnum IS NULL)";
  }

  // Compiles "x within (y matches z)": collects the x values of all main-table rows whose y
  // matches the pattern, then tests x against them. A row can thus pass although its own y does
  // not match, when another row with the same x does. The join to the collected table is left to
  // AddWithinMatchesJoins.
  sstring WithinMatches(ConfigNode* node, int64_t x, const sstring& qx, ConfigNode* matches) {
    ConfigNode* yNode = Sub(ts, matches, "database_field_name");
    const char* yType = NodeType(ts, yNode);
    if (!IsType(yType, "database_field_value")) {
      RaiseMessage(ts,
                   EscapeForMessage(sstring("Error in within/matches filter; format must be 'x within (y matches z)' "
                                            "where y is a database field name, but y is of type '") +
                                    (yType != nullptr ? yType : "") + "'")
                       .text,
                   __FILE__, __LINE__);
    }
    sstring yName = Sub(ts, yNode, "database_field_name")->GetStringValue(ts);
    int64_t y = get_database_field_num(ts, yName.text);
    if (y < 0) RAISE_INTERNAL_MISC(ts);
    sstring pattern = Sub(ts, matches, "pattern")->GetStringValue(ts);
    sstring r = WildcardToRegexp(ts, pattern, true);

    // Each condition has its own table and alias, so several can stand in one query.
    int64_t number = query->TakeTemporaryTableNumber();
    // The number is taken by hand because table and alias share it: process id 4321 and number 7
    // give the table "wmtmp4321_7" and the alias "wm7".
    std::string base = "wmtmp" + std::to_string(CurrentProcessId()) + "_" + std::to_string(number);
    sstring w = T(sstring(base.c_str()));
    sstring alias = sstring(("wm" + std::to_string(number)).c_str());
    connection->DropTableIfExistsByName(ts, w);
    connection->AddTemporaryTable(ts, w);
    // Registered before the table is made, so the query also drops it if a later step raises.
    query->AddTemporaryTable(w);
    // The node's address is the key by which AddWithinMatchesJoins finds this table again, so the
    // tree must neither be copied nor freed between the two walks.
    query->withinMatchesTables.push_back({node, w, alias});

    // The matching y items go into a table of their own, which has to exist before the select
    // below can join it.
    sstring f = create_regexp_filter_table(database, ts, y, yName.text, r.text, query);
    QueryBuilder builder(ts, serverType);
    builder.SetCreateTable(ts, w, false);
    builder.AddColumn(ts, qx, sstring("int"));
    builder.AddSelect(ts, (sstring("x.") + qx + " as " + qx).text);
    // Read from the main table even when the report itself reads a cross-reference table, since x
    // and y have to be paired row by row.
    builder.AddFrom(ts, T(get_main_table_name(ts)), sstring("x"));
    builder.AddLeftJoin(ts, f + " on x." + Q(y) + " = " + f + ".itemnum");
    builder.AddWhere(ts, (sstring("not (") + f + ".itemnum IS NULL)").text);
    // One row per x value; duplicates here would multiply the report's rows in the later join and
    // inflate its sums.
    builder.AddGroupBy(ts, qx);
    delete builder.Execute(ts, connection);
    return sstring("not (") + alias + "." + qx + " IS NULL)";
  }

  sstring Matches(ConfigNode* node, bool wildcard) {
    ConfigNode* reference = Sub(ts, node, "database_field_name");
    sstring a = Sub(ts, reference, "database_field_name")->GetStringValue(ts);
    int64_t f = get_database_field_num(ts, a.text);
    if (f < 0) RAISE_INTERNAL_MISC(ts);
    // A wildcard pattern is first turned into a regular expression, so both forms share the rest
    // of the method.
    sstring r = wildcard ? sstring(WildcardToRegexp(ts, Sub(ts, node, "pattern")->GetStringValue(ts), true))
                         : sstring(Sub(ts, node, "regexp")->GetStringValue(ts));
    sstring qa = Q(f);
    if (!Field(f)->IsNormalized(ts)) return qa + " regexp '" + sql_escape_string_for(serverType, r.text) + "'";
    // For a field with item numbers the pattern is tried once per item, and the report's rows are
    // then matched by number through a join instead of by text.
    sstring table = create_regexp_filter_table(database, ts, f, a.text, r.text, query);
    // The same restriction as in Within: rows for upper-level items are not in the table of
    // matches and would pass a negated test.
    if (ReadsXref() && query->insideNot && XrefIsHierarchical()) RestrictToBottomLevelItems(f, qa);
    query->AddJoinClause(sstring(" left join ") + table + " on x." + qa + " = " + table + ".itemnum");
    query->MarkFieldReferenced(f);
    return sstring("not (") + table + ".itemnum IS NULL)";
  }

  sstring Comparison(ConfigNode* node, const char* type) {
    int64_t f = Value1Field(ts, node);
    if (f < 0) RAISE_INTERNAL_MISC(ts);
    query->MarkFieldReferenced(f);
    bool greater = strstr(type, "greater") != nullptr;
    // Operator and bound come from the type's name: "numerical_less_than_or_equal" contains no
    // "greater" and ends in "_or_equal", which gives <=.
    bool orEqual = EndsWith(type, "_or_equal");
    const char* op = greater ? (orEqual ? " >= " : " > ") : (orEqual ? " <= " : " < ");
    ConfigNode* value2 = Sub(ts, node, "value2");

    if (f != fields->date_time_dbfieldnum) {
      // CheckedNumber's output has only digits, signs, a point and an exponent, so it can stand
      // between the apostrophes without escaping.
      sstring number = CheckedNumber(ts, Field(f)->GetName(ts).text, ValueText(ts, value2));
      return sstring("(x.") + C(f) + " " + op + " '" + number + "')";
    }

    const char* own = value2->GetStringValue(ts);
    int64_t bound;
    if (own != nullptr && own[0] != '\0') {
      // A literal value is a date text, whereas an evaluated one, in the other branch, is read as
      // epoch seconds in decimal.
      bound = DateTimeToEpoch(ts, own);
    } else {
      bound = static_cast<int32_t>(strtol(ValueText(ts, value2).text, nullptr, 10));
    }
    // The bound is written back as text to see whether it lies on a day boundary. Only >= with
    // 00:00:00 and <= with 23:59:59 count as whole days; a strict > or < does not, whatever its
    // time.
    sstring shown = EpochToDateTime(ts, bound);
    bool dayStart = greater && orEqual && EndsWith(shown.text, " 00:00:00");
    bool dayEnd = !greater && orEqual && EndsWith(shown.text, " 23:59:59");

    // The main table takes this path for whole days too, because its rows carry the full time. On
    // a cross-reference table a partial day ends in the error.
    if (!ReadsXref() || (!dayStart && !dayEnd)) {
      if (ReadsXref()) {
        RAISE_MESSAGE(ts,
                      "Attempt to use date comparison filter on partial days.  The internal database supports date "
                      "comparison filters only on full days, e.g. \"date_time >= 'dd/mmm/yyyy 00:00:00'\" or "
                      "\"date_time <= 'dd/mmm/yyyy 23:59:59'\"");
      }
      time_t t = static_cast<time_t>(bound);
      struct tm utc;
      // Formatted as UTC, so the time zone of the machine does not shift the literal.
      gmtime_r(&t, &utc);
      char literal[64];
      strftime(literal, sizeof(literal), "%Y-%m-%d %H:%M:%S", &utc);
      // Oracle would read a bare text by the session's date format, so the format is spelled out
      // there.
      std::string value = serverType == SQL_SERVER_TYPE_ODBC_ORACLE
                              ? std::string("to_date('") + literal + "','YYYY-MM-DD HH24:MI:SS')"
                              : std::string("'") + literal + "'";
      return sstring("(x.date_time ") + op + value.c_str() + ")";
    }
    return DayTable(f, bound, dayStart);
  }

  // The day items of date_time that pass a whole-day bound, in a new table.
  sstring DayTable(int64_t f, int64_t bound, bool dayStart) {
    sstring table = NewTable("dategetmp_");
    {
      QueryBuilder builder(ts, serverType);
      builder.SetCreateTable(ts, table, false);
      builder.AddColumn(ts, "itemnum", "int");
      // The table is made even if no day passes the bound; the join then finds nothing and the
      // condition is false for each row.
      delete builder.Execute(ts, connection);
    }
    std::vector<std::pair<int64_t, std::string>> items;
    if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL) {
      // The internal engine's items are read directly by number, from 2 up to and including the
      // count; numbers without a text are passed over.
      int64_t count = database->GetNumItems(ts, f);
      for (int64_t i = 2; i <= count; i++) {
        const char* text = database->GetItemFromNum(ts, f, i);
        if (text != nullptr) items.push_back({i, text});
      }
    } else {
      // Column 0 is the item number and column 1 its text. The result is read to its end before
      // the loader starts to use the same connection.
      std::unique_ptr<SQLQueryResult> result(
          connection->RunQuery(ts, sstring("select * from ") + database->ItemnumTableName(ts, f), __FILE__, __LINE__));
      if (result != nullptr) {
        while (SQLQueryResultRow* row = result->FetchRow(ts))
          items.push_back({row->GetColumnAsInteger(0), row->GetColumnAsVarchar(1)});
      }
    }
    SQLTableLoader loader(ts, connection, table.text, false, false, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "itemnum", 0, false);
    for (const auto& [number, text] : items) {
      // A day item starts with the digits of its day; an item that starts with anything else is
      // not loaded.
      if (text.empty() || text[0] < '0' || text[0] > '9') continue;
      // The first twelve characters are the date and the space after it: "05/Mar/2024 13:20:11"
      // becomes "05/Mar/2024 00:00:00".
      std::string dayStartText = text.substr(0, 12) + "00:00:00";
      int64_t d = DateTimeToEpoch(ts, dayStartText.c_str());
      // Each day is represented by its midnight. For <= 05/Mar/2024 23:59:59 the midnight of 5
      // March passes, while that of 6 March lies one second after the bound and fails.
      if ((dayStart && d >= bound) || (!dayStart && d <= bound)) loader.SetIntCell(ts, "itemnum", number);
    }
    loader.Finish(ts);
    // The join uses the bottomleveldate column rather than date_time, as the table holds the
    // numbers of day items.
    query->AddJoinClause(sstring(" left join ") + table + " on x.bottomleveldate = " + table + ".itemnum");
    query->MarkFieldReferenced(f);
    return sstring("not (") + table + ".itemnum IS NULL)";
  }
};

Compiler MakeCompiler(Database* database, ThreadStruct* ts, ConfigNode* header, ReportQueryInfo* query) {
  // The initializer below follows the order of Compiler's members, so reordering them means
  // changing both. The cast requires the database to be an SQLDatabase.
  SQLConnection* connection = database->GetSQLConnection(ts);
  return Compiler{database,   static_cast<SQLDatabase*>(database), ts, header, query, connection,
                  connection->GetServerType(), get_database_fields_info(ts)};
}

// ---- Walks ----

void AddWithinMatchesJoins(ThreadStruct* ts, ConfigNode* node, ReportQueryInfo* query, int depth) {
  CheckDepth(ts, depth);
  const char* type = NodeType(ts, node);
  // These nodes need nothing here: any join they use was added while they were compiled.
  if (type == nullptr || IsComparison(type) || IsType(type, "matches") || IsType(type, "matches_regexp")) return;
  if (IsType(type, "and") || IsType(type, "or")) {
    AddWithinMatchesJoins(ts, Sub(ts, node, "value1"), query, depth + 1);
    AddWithinMatchesJoins(ts, Sub(ts, node, "value2"), query, depth + 1);
    return;
  }
  if (IsType(type, "not")) {
    AddWithinMatchesJoins(ts, Sub(ts, node, "expression"), query, depth + 1);
    return;
  }
  if (!IsType(type, "within")) RaiseUnknownType(ts, type);
  if (!IsType(NodeType(ts, Sub(ts, node, "value2")), "matches")) return;
  int64_t x = Value1Field(ts, node);
  if (x < 0) RAISE_INTERNAL_MISC(ts);
  for (const ReportQueryInfo::WithinMatchesTable& made : query->withinMatchesTables) {
    // Matched by address, not by content, so that two equal conditions in one filter each get
    // their own table and alias.
    if (made.node != node) continue;
    sstring qx = QuoteSQLIdentifier(ts, get_database_fields_info(ts)->GetFieldInfo(ts, x)->GetName(ts).text,
                                    get_database(ts)->GetSQLServerType(ts));
    // Again a left join: the compiled condition tests the alias for NULL and may be negated or
    // stand under an OR.
    query->AddJoinClause(sstring("left join ") + made.table + " " + made.alias + " on x." + qx + " = " + made.alias +
                         "." + qx);
    return;
  }
  // The table is made while the condition is compiled, which comes first.
  RAISE_INTERNAL_MISC(ts);
}

bool IsWithinOnly(ThreadStruct* ts, ConfigNode* node, int depth) {
  CheckDepth(ts, depth);
  const char* type = NodeType(ts, node);
  // A constant counts as well, so the filter "true" is within-only. An or, a not, a comparison or
  // a pattern makes the answer false.
  if (type == nullptr || IsType(type, "within")) return true;
  if (IsType(type, "and"))
    return IsWithinOnly(ts, Sub(ts, node, "value1"), depth + 1) && IsWithinOnly(ts, Sub(ts, node, "value2"), depth + 1);
  return false;
}

bool MentionsField(ThreadStruct* ts, ConfigNode* node, int64_t field, int depth) {
  CheckDepth(ts, depth);
  const char* type = NodeType(ts, node);
  if (type == nullptr) return false;
  // Just the left side is looked at: in "x within (y matches z)" the field x is mentioned and y is
  // not.
  if (IsType(type, "within") || IsComparison(type)) return Value1Field(ts, node) == field;
  if (IsType(type, "matches") || IsType(type, "matches_regexp")) return MatchesField(ts, node) == field;
  if (IsType(type, "and") || IsType(type, "or"))
    return MentionsField(ts, Sub(ts, node, "value1"), field, depth + 1) ||
           MentionsField(ts, Sub(ts, node, "value2"), field, depth + 1);
  if (IsType(type, "not")) return MentionsField(ts, Sub(ts, node, "expression"), field, depth + 1);
  RaiseUnknownType(ts, type);
}

bool HeaderShowsField(ThreadStruct* ts, ConfigNode* header, int64_t field) {
  for (int64_t i = 0; i < header->NumNodes(ts); i++) {
    ConfigNode* column = header->GetSubnodeByNumber(ts, i);
    ConfigNode* name = column->GetSubnode(ts, "database_field_name", false, false);
    // A column without a database field, such as an expression, cannot show the field.
    if (name == nullptr) continue;
    if (get_database_field_num(ts, name->GetStringValue(ts)) == field) return true;
  }
  return false;
}

// Wider than MentionsField: a within or comparison counts if its field is any column of the
// header, while a pattern counts only if it is on the given field.
bool TouchesColumns(ThreadStruct* ts, ConfigNode* node, ConfigNode* header, int64_t field, int depth) {
  CheckDepth(ts, depth);
  const char* type = NodeType(ts, node);
  if (type == nullptr) return false;
  if (IsType(type, "matches") || IsType(type, "matches_regexp")) return MatchesField(ts, node) == field;
  if ((IsType(type, "within") || IsComparison(type))) {
    int64_t x = Value1Field(ts, node);
    // The sign is checked first because a column with an unknown name also yields -1 and would
    // otherwise seem to show an unknown field.
    if (x >= 0 && HeaderShowsField(ts, header, x)) return true;
  }
  // Descends into every subnode, so the pattern inside "x within (y matches z)" is seen too and
  // answers true when y is the given field. Unknown types are walked through without an error.
  for (int64_t i = 0; i < node->NumNodes(ts); i++) {
    if (TouchesColumns(ts, node->GetSubnodeByNumber(ts, i), header, field, depth + 1)) return true;
  }
  return false;
}

// ---- Reading the filter text ----

// Whether the thread answers a web request: its filter text then came from outside.
bool FromRequest(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  return gs->webOrCGIMode || gs->cgiMode || gs->webRequestAsCommandLine;
}

// The filter text; a blank one (an empty filter field of a form) is no filter.
sstring FilterText(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->volatileRoot != nullptr) {
    if (ConfigNode* node = gs->volatileRoot->GetSubnode(ts, "filters", false, false)) {
      const char* text = node->GetStringValue(ts);
      // A blank filter here settles the matter: the command line's filter is not consulted as a
      // fallback.
      if (text == nullptr || text[strspn(text, " \t\r\n")] == '\0') return sstring("true");
      return sstring(text);
    }
  }
  if (gs->commandLine != nullptr) {
    if (ConfigNode* node = gs->commandLine->GetSubnode(ts, "filters", false, false)) {
      const char* text = node->GetStringValue(ts);
      if (text != nullptr && text[0] != '\0') return sstring(text);
    }
  }
  return sstring("true");
}

// A filter that came with a request compares fields only with constants: evaluating
// its values would run request text as code.
void RefuseCodeValues(ThreadStruct* ts, ConfigNode* node, int depth) {
  CheckDepth(ts, depth);
  const char* type = NodeType(ts, node);
  if (type == nullptr) return;
  // "set" is listed because this check runs inside ParseFilter, before RewriteSets has turned such
  // nodes into "within".
  if (IsType(type, "within") || IsType(type, "set") || IsComparison(type)) {
    ConfigNode* value = node->GetSubnode(ts, IsType(type, "set") ? "set_value" : "value2", false, false);
    const char* valueType = value != nullptr ? NodeType(ts, value) : nullptr;
    // The one value with a type that is allowed is the pattern of "x within (y matches z)", which
    // is compiled and not evaluated.
    if (valueType != nullptr && !(IsType(type, "within") && IsType(valueType, "matches")))
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_STATISTICS_FILTER_VALUE_NOT_CONSTANT");
    return;
  }
  for (int64_t i = 0; i < node->NumNodes(ts); i++) RefuseCodeValues(ts, node->GetSubnodeByNumber(ts, i), depth + 1);
}

// Turns an assignment node into a "within" by changing its type and renaming its two operands.
// Compile has no case for "set" and would refuse it as an unknown type.
void RewriteSets(ThreadStruct* ts, ConfigNode* node, int depth) {
  CheckDepth(ts, depth);
  if (IsType(NodeType(ts, node), "set")) {
    node->GetSubnode(ts, "type")->SetStringValue(ts, "within");
    if (ConfigNode* left = node->GetSubnode(ts, "variable_name", false, false)) left->SetName(ts, "value1");
    if (ConfigNode* right = node->GetSubnode(ts, "set_value", false, false)) right->SetName(ts, "value2");
  }
  for (int64_t i = 0; i < node->NumNodes(ts); i++) RewriteSets(ts, node->GetSubnodeByNumber(ts, i), depth + 1);
}

// The thread's source place for the length of a parse: a new node of that name, freed
// once the caller's place is back.
struct SourcePosition {
  // Must be declared before place: place is built from this node, and members are destroyed in
  // reverse order, so the caller's place is back before the node is freed.
  NodeGuard made;
  SourcePlace place;
  SourcePosition(ThreadStruct* ts, const char* name)
      : made(ts, new_ConfigNode_named(ts, nullptr, name)), place(ts, made.get()) {}
};

// Parses at the thread's current source node, which the caller has to set beforehand, and hands
// the tree to the caller.
ConfigNode* ParseFilter(ThreadStruct* ts, const sstring& text, bool fromRequest) {
  ParseCursor cursor(text.text, ts->sourceFileNode);
  cursor.databaseFieldMode = 1;
  // Parse-time code has to be refused by the parser itself; RefuseCodeValues sees the tree only
  // once parsing is over.
  cursor.refuseParseTimeCode = fromRequest ? 1 : 0;
  // The guard frees the tree if leftover text or a refused value raises below.
  NodeGuard tree(ts, ParseInfixStatements(ts, &cursor));
  check_end_of_statements(ts, &cursor);
  if (fromRequest) RefuseCodeValues(ts, tree.get(), 0);
  return tree.release();
}

// The source node of a filter tree that the caller keeps. The tree's nodes record it as
// their place, which the traceback of an error raised while a value of the tree runs
// reads: it lives with the thread's evaluated code, past the tree.
ConfigNode* KeptFilterSource(ThreadStruct* ts, const char* name) {
  ConfigNode* source = new_ConfigNode_named(ts, nullptr, name);
  ts->evaluatedCodeNodes.push_back(source);
  return source;
}

}  // namespace

// Returns a tree ready for compile_statistics_filter, owned by the caller.
ConfigNode* get_report_filter_tree(ThreadStruct* ts) {
  sstring text = page_descriptor_to_filter_expression(ts, FilterText(ts));
  ConfigNode* tree;
  {
    SourcePlace place(ts, KeptFilterSource(ts, "report_filter"));
    // The source place lasts only for this block, so the thread is back at the caller's place
    // before the tree is rewritten.
    tree = ParseFilter(ts, text, FromRequest(ts));
  }
  NodeGuard guard(ts, tree);
  RewriteSets(ts, tree, 0);
  return guard.release();
}

// Unlike get_report_filter_tree, this leaves "set" nodes as they were parsed, so its tree is not
// fit for compile_statistics_filter. The caller owns it.
ConfigNode* get_filter_expression_tree(ThreadStruct* ts) {
  sstring text = page_descriptor_to_filter_expression(ts, FilterText(ts));
  // Parsed at the caller's place when it has one, as any code the caller runs.
  if (ts->sourceFileNode != nullptr) return ParseFilter(ts, text, FromRequest(ts));
  SourcePlace place(ts, KeptFilterSource(ts, "internal"));
  return ParseFilter(ts, text, FromRequest(ts));
}

void check_report_filter_text(ThreadStruct* ts, const sstring& text) {
  // A blank text is accepted, in line with FilterText, which treats it as no filter.
  if (text.text[strspn(text.text, " \t\r\n")] == '\0') return;
  sstring expanded = page_descriptor_to_filter_expression(ts, text);
  SourcePosition position(ts, "report_filter");
  // The tree is parsed only for the errors it may raise and is then freed. Nothing is compiled, so
  // a value that CheckedNumber would refuse is not noticed here.
  NodeGuard tree(ts, ParseFilter(ts, expanded, FromRequest(ts)));
}

sstring compile_statistics_filter(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filter,
                                  ReportQueryInfo* query) {
  // The caller has to read the query's joins after this call, since compiling is what adds them.
  Compiler compiler = MakeCompiler(database, ts, header, query);
  return compiler.Compile(filter, 0);
}

void add_within_matches_joins(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filter,
                              ReportQueryInfo* query) {
  AddWithinMatchesJoins(ts, filter, query, 0);
}

// Makes a table with the single column itemnum, holding the items or values of a field that match
// the expression, and returns its name. The query drops the table at its end, but the join to it
// is left to the caller. On MySQL the server does the matching; elsewhere the candidates are read
// and matched here with Boost.
sstring create_regexp_filter_table(Database* database, ThreadStruct* ts, int64_t databaseFieldNum,
                                   const char* fieldName, const char* regularExpression, ReportQueryInfo* query) {
  Compiler c = MakeCompiler(database, ts, nullptr, query);
  DatabaseFieldInfo* field = c.Field(databaseFieldNum);
  bool normalized = field->IsNormalized(ts);
  database->UpdateHierarchyTables(ts, databaseFieldNum, false);
  sstring table = c.NewTable("filtertmp_");
  sstring qa = QuoteSQLIdentifier(ts, fieldName, c.serverType);

  if (c.serverType == SQL_SERVER_TYPE_MYSQL || c.serverType == SQL_SERVER_TYPE_ODBC_MYSQL) {
    // "binary" makes the match case-sensitive, as on the other back ends.
    QueryBuilder builder(ts, c.serverType);
    builder.SetCreateTable(ts, table, true);
    builder.AddSelect(ts, "itemnum");
    builder.AddFrom(ts, database->ItemnumTableName(ts, databaseFieldNum).text, "n");
    // A leaf item is its own superitem in this table, so the join keeps leaves and drops
    // upper-level items.
    builder.AddInnerJoin(ts, (database->BottomLevelItemsTableName(ts, databaseFieldNum) +
                              " b on b.bottomlevelitem = n.itemnum and b.bottomlevelitem = b.superitem")
                                 .text);
    builder.AddWhere(ts, (qa + " regexp binary \"" + sql_escape_string_for(c.serverType, regularExpression) + "\"").text);
    delete builder.Execute(ts, c.connection);
    return table;
  }

  boost::regex expression;
  {
    // Held while the expression is compiled and again for each match below, but not while the
    // database is being read.
    MutexLockHolder hold(regexMutex);
    try {
      // The POSIX extended syntax; a pattern it cannot compile becomes an error message that
      // quotes the pattern.
      expression.assign(regularExpression, boost::regex::extended);
    } catch (const std::exception&) {
      RaiseMessage(ts,
                   EscapeForMessage(sstring("Error compiling regular expression: \"") + regularExpression + "\"").text,
                   __FILE__, __LINE__);
    }
  }
  // The candidates are read to their end before the table is loaded, so the one
  // connection serves both.
  bool textValues = !normalized && field->GetType(ts) == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING;
  // A text value is stored with the number 0, other candidates as a number with an empty text; the
  // loop below picks the half that applies.
  std::vector<std::pair<int64_t, std::string>> candidates;
  {
    // With item numbers the candidates are the leaf items. Otherwise they are the distinct values
    // in the main table, which the GROUP BY reduces to one row each.
    sstring statement =
        normalized ? sstring("select bottomlevelitem from ") + database->BottomLevelItemsTableName(ts, databaseFieldNum) +
                         " where superitem = bottomlevelitem"
                   : sstring("select ") + qa + " from " + sql_table_name_of(ts, get_main_table_name(ts)) + " group by " + qa;
    std::unique_ptr<SQLQueryResult> result(c.connection->RunQuery(ts, statement, __FILE__, __LINE__));
    if (result != nullptr) {
      while (SQLQueryResultRow* row = result->FetchRow(ts)) {
        if (textValues) {
          candidates.push_back({0, row->GetColumnAsVarchar(0)});
        } else {
          candidates.push_back({row->GetColumnAsInteger(0), std::string()});
        }
      }
    }
  }
  SQLTableLoader loader(ts, c.connection, table.text, true, false, false);
  if (textValues) {
    loader.AddColumn(ts, SQL_LOADER_COLUMN_STRING, "itemnum", static_cast<int32_t>(field->GetSQLFieldLength(ts)), false);
  } else {
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "itemnum", 0, false);
  }
  for (const auto& [number, value] : candidates) {
    std::string text;
    if (textValues) {
      text = value;
    } else if (normalized) {
      const char* item = database->GetItemFromNum(ts, databaseFieldNum, number);
      // An item without a text is matched as an empty string, so an expression that accepts the
      // empty string selects it.
      text = item != nullptr ? item : "";
    } else {
      // A plain number is matched by its decimal digits: "^4" selects 404 but not 204.
      text = std::to_string(number);
    }
    bool matched = false;
    bool tooComplex = false;
    {
      MutexLockHolder hold(regexMutex);
      // The matcher gives up on a pattern whose backtracking would run away (a wildcard
      // with many stars, say) by throwing; the filter comes from the report's user.
      try {
        // A search, not a full match: the expression may hit anywhere in the text unless it is
        // anchored with ^ and $.
        matched = boost::regex_search(text, expression);
      } catch (const std::exception&) {
        tooComplex = true;
      }
    }
    // Raised here, after the block above has released the mutex.
    if (tooComplex) {
      SetErrorParameter(ts, 1, sstring(regularExpression));
      SetErrorParameter(ts, 2, sstring(fieldName));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_REPORT_FILTER_TOO_COMPLEX");
    }
    if (!matched) continue;
    if (textValues) {
      loader.SetStringCell(ts, "itemnum", text.c_str());
    } else {
      loader.SetIntCell(ts, "itemnum", number);
    }
  }
  loader.Finish(ts);
  return table;
}

bool filter_is_within_only(ThreadStruct* ts, ConfigNode* filter) { return IsWithinOnly(ts, filter, 0); }

bool filter_mentions_field(ThreadStruct* ts, ConfigNode* filter, int64_t databaseFieldNum) {
  return MentionsField(ts, filter, databaseFieldNum, 0);
}

bool within_field_is_column(ThreadStruct* ts, ConfigNode* header, ConfigNode* filter) {
  // Without a header there are no columns to show the field.
  if (header == nullptr) return false;
  int64_t count = get_number_of_database_fields(ts);
  for (int64_t f = 0; f < count; f++) {
    bool shown = false;
    for (int64_t i = 0; i < header->NumNodes(ts) && !shown; i++) {
      // This reads a column's "field_name", whereas HeaderShowsField reads "database_field_name",
      // so the two can answer differently for the same header.
      ConfigNode* name = header->GetSubnodeByNumber(ts, i)->GetSubnode(ts, "field_name", false, false);
      shown = name != nullptr && get_database_field_num(ts, name->GetStringValue(ts)) == f;
    }
    // True as soon as one field is both a column and on the left side of a condition.
    // Compiler::Within passes a single node instead of the whole filter, which limits the question
    // to that condition's field.
    if (shown && filter_mentions_field(ts, filter, f)) return true;
  }
  return false;
}

bool filter_touches_columns(ThreadStruct* ts, ConfigNode* filter, ConfigNode* header, int64_t databaseFieldNum) {
  return TouchesColumns(ts, filter, header, databaseFieldNum, 0);
}
