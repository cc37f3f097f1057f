// A statement over a multi-profile database: the other profiles' servers run it, and it
// runs here once more over their result rows (MultiProfileMergeTable). The text sent is
// arranged so that the second run over the union of the rows gives what one run over
// all the profiles' rows would: every select column is sent under a name of its own, a
// grouping column outside the select list rides along, and an aggregating statement is
// sent without its ORDER BY and LIMIT (a server's top rows are not the top groups of
// all). The run here takes every row (the servers applied the WHERE condition and the
// joins), adds up the partial counts, and re-aggregates the rest.

#include <set>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "tables/multi_profile_merge_table.h"
#include "tables/ssql_condition.h"
#include "tables/ssql_query.h"
#include "tables/ssql_row_selector.h"
#include "tables/table_support.h"

namespace {

sstring UniqueName(std::set<std::string>& used, const sstring& base) {
  sstring name = base;
  for (int64_t k = 2; used.count(std::string(name.text)) != 0; k++) name = base + "_" + DecimalText(k);
  used.insert(std::string(name.text));
  return name;
}

bool IsConstantColumn(const SSQLSelectColumn& c) {
  char first = c.fieldName.IsEmpty() ? 0 : c.fieldName.text[0];
  return (first >= '0' && first <= '9') || first == '-' || first == '\'';
}

// The words of GROUP BY entries ("a,b" arrives as "a b").
std::vector<sstring> GroupWords(const std::vector<sstring>& entries) {
  std::vector<sstring> words;
  for (const sstring& entry : entries) {
    const char* p = entry.text;
    while (*p != 0) {
      while (*p == ' ') p++;
      const char* end = p;
      while (*end != 0 && *end != ' ') end++;
      if (end == p) break;
      words.push_back(sstring(p, end - p));
      p = end;
    }
  }
  return words;
}

}  // namespace

bool SSQLQuery::IsMultiProfileDatabase(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  return profile != nullptr && profile->GetSubnode(ts, "database.meta", false, false, false, true) != nullptr;
}

Table* SSQLQuery::OpenMultiProfileMergeTable(ThreadStruct* ts) {
  // A statement that reads no table (CREATE TABLE with its columns) has nothing to merge.
  if (fromTableName.IsEmpty()) return nullptr;
  if (queryType != SSQL_SELECT && queryType != SSQL_CREATE_TABLE_SELECT && queryType != SSQL_INSERT_SELECT)
    RAISE_MESSAGE_TEXT(ts, "Only SELECT statements can read the tables of a multi-profile database");

  SSQLQuery remote(*this);
  remote.queryType = SSQL_SELECT;
  remote.createTableName = sstring();
  remote.insertTableName = sstring();
  remote.createColumns.clear();
  remote.isTemporaryTable = false;
  bool aggregating = hasAggregation || isCountStar || !groupByFields.empty();
  if (aggregating) {
    remote.orderByColumns.clear();
    remote.hasLimit = false;
  } else if (hasLimit) {
    // Each server sends its first rows up to the last one kept; the rows skipped are
    // skipped here, from the union.
    remote.limitStart = 0;
  }

  // The statement as it runs here, over the merged rows.
  std::vector<SSQLSelectColumn> local = selectColumns;
  std::vector<sstring> localGroups;
  if (!isCountStar && !isSelectStar) {
    std::set<std::string> used;
    std::vector<sstring> partialNames;
    for (const SSQLSelectColumn& c : selectColumns) {
      if (c.aggregation == SSQL_AGGREGATION_AVG)
        RAISE_MESSAGE_TEXT(ts,
                           "AVG cannot be computed over a multi-profile database: the average of the profiles' "
                           "averages is not the average; use SUM and COUNT");
      if (c.fieldName == "*")
        RAISE_MESSAGE_TEXT(ts, "A table's columns (t.*) cannot be selected over a multi-profile database");
      partialNames.push_back(UniqueName(used, c.alias.IsEmpty() ? c.fieldName : c.alias));
    }
    for (size_t i = 0; i < selectColumns.size(); i++) {
      SSQLSelectColumn& column = local[i];
      remote.selectColumns[i].alias = partialNames[i];
      if (IsConstantColumn(column)) continue;
      // The name the column has in one run: its AS name, else the operator and the
      // field ("count(bytes)"), else the field.
      if (column.alias.IsEmpty()) {
        column.alias = column.aggregation != SSQL_AGGREGATION_NONE
                           ? sstring(AggregationOperatorToString(ts, column.aggregation)) + "(" + column.fieldName + ")"
                           : column.fieldName;
      }
      column.fieldName = partialNames[i];
      column.tableName = fromTableAlias;
      // Partial counts add up; counted again they would count the servers' rows.
      if (column.aggregation == SSQL_AGGREGATION_COUNT) column.aggregation = SSQL_AGGREGATION_SUM;
    }
    for (const sstring& word : GroupWords(groupByFields)) {
      SSQLSelectColumn group;
      ParseFieldDescription(word, group);
      int64_t found = SelectColumnOfGroupEntry(group);
      sstring name;
      if (found >= 0) {
        name = partialNames[static_cast<size_t>(found)];
      } else {
        group.alias = UniqueName(used, group.fieldName);
        group.aggregation = SSQL_AGGREGATION_NONE;
        name = group.alias;
        remote.selectColumns.push_back(group);
      }
      localGroups.push_back(fromTableAlias.IsEmpty() ? name : fromTableAlias + "." + name);
    }
  }

  sstring text = remote.RebuildQueryString(ts);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Query sent to the subprofiles: " << text.text << "\n";
  Table* merged = new MultiProfileMergeTable(ts, this, text);

  // Every merged row counts: the servers applied the condition and the joins.
  delete whereCondition;
  whereCondition = new SSQLCondition;
  whereCondition->type = SSQL_CONDITION_TRUE;
  delete whereRowSelector;
  whereRowSelector = nullptr;
  for (SSQLJoin* join : joins) delete join;
  joins.clear();
  if (!isCountStar && !isSelectStar) {
    selectColumns = local;
    groupByFields = localGroups;
  }
  mergedPartialCounts = isCountStar;
  return merged;
}
