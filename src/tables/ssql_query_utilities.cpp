// The canonical text of a parsed SSQL statement and the small SSQLQuery operations that
// execution and results share: operator names, result column names, widening of
// aggregated columns, opening a table under an alias and telling which table a
// qualifier names.
//
// The canonical text reads back as the same query. Names and values are written bare
// when the parser gives them back unchanged, and quoted otherwise: constants in single
// quotes, names in double quotes (or single quotes where the parser strips them and
// the name keeps capitals).
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/named_work_tables.h"
#include "tables/ssql_query.h"
#include "tables/ssql_text.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

[[noreturn]] void RaiseUnwritable(ThreadStruct* ts, const sstring& name, int64_t line) {
  RaiseMessageText(ts, "Internal: the SSQL name '" + EscapeForMessage(name) + "' cannot be written as query text",
                   __FILE__, line);
}

bool IsPlainLowerWord(const sstring& text) {
  if (text.IsEmpty()) return false;
  for (const char* p = text.text; *p; p++)
    if (!IsSSQLWordChar(*p) || (*p >= 'A' && *p <= 'Z')) return false;
  return true;
}

// A name read back as one token with its enclosing double quotes removed.
sstring WriteName(ThreadStruct* ts, const sstring& name) {
  if (SSQLIsVerbatimToken(name)) return name;
  if (!SSQLHasCapital(name)) return SSQLQuoted(name, '"');
  RaiseUnwritable(ts, name, __LINE__);
}

// A select-list field: the token is split at its first dot into qualifier and field,
// and the field loses its leading and trailing quotes and every double quote.
sstring WriteSelectField(ThreadStruct* ts, const sstring& tableName, const sstring& fieldName) {
  bool qualified = !tableName.IsEmpty() || fieldName.ContainsChar('.');
  sstring prefix = qualified ? tableName + "." : sstring();
  sstring combined = prefix + fieldName;
  if (SSQLIsVerbatimToken(combined)) return combined;
  if (!SSQLHasCapital(combined) && !combined.ContainsChar('"')) return SSQLQuoted(combined, '"');
  // Capitals survive only inside single quotes, which the field then loses again.
  if ((prefix.IsEmpty() || IsPlainLowerWord(prefix)) && !fieldName.ContainsChar('\'') &&
      (qualified || !fieldName.ContainsChar('.')))
    return prefix + "'" + fieldName + "'";
  RaiseUnwritable(ts, combined, __LINE__);
}

// A column name of CREATE TABLE: the text up to the first blank outside quotes, with
// its leading and trailing quotes removed.
sstring WriteColumnName(ThreadStruct* ts, const sstring& name) {
  if (IsPlainLowerWord(name)) return name;
  if (!name.ContainsChar('\'')) return "'" + name + "'";
  if (!name.ContainsChar('"') && !SSQLHasCapital(name)) return "\"" + name + "\"";
  RaiseUnwritable(ts, name, __LINE__);
}

// A side of a JOIN equality, of which only the text is kept: a bare column or number,
// else a constant.
sstring WriteJoinField(const sstring& text) {
  char first = text.text[0];
  bool identifierLike = (first >= 'a' && first <= 'z') || first == '_';
  if (identifierLike && SSQLIsVerbatimToken(text) && !(text == "true") && !(text == "not")) return text;
  if (SSQLIsPlainNumber(text.text)) return text;
  return SSQLQuoted(text, '\'');
}

// A GROUP BY entry: commas of a written word become blanks, so blanks are written as
// commas (an empty entry as a lone comma).
sstring WriteGroupByEntry(const sstring& entry) {
  if (entry.IsEmpty()) return ",";
  sstring out(entry);
  for (char* p = out.text; *p; p++)
    if (*p == ' ') *p = ',';
  return out;
}

sstring WritePattern(ThreadStruct* ts, const sstring& pattern) {
  if (!pattern.ContainsChar('\'')) return "'" + pattern + "'";
  if (!pattern.ContainsChar('"') && !SSQLHasCapital(pattern)) return "\"" + pattern + "\"";
  RaiseUnwritable(ts, pattern, __LINE__);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Canonical text

sstring SSQLQuery::WriteFromAndJoins(ThreadStruct* ts) {
  sstring out = " FROM " + fromTableName + " " + fromTableAlias;
  for (const SSQLJoin* join : joins) {
    switch (join->joinType) {
      case SSQL_INNER_JOIN:
        out += " inner join ";
        break;
      case SSQL_LEFT_JOIN:
        out += " left join ";
        break;
      case SSQL_RIGHT_JOIN:
        out += " right join ";
        break;
      default:
        RAISE_MESSAGE_TEXT(ts, "Unknown join type: " + DecimalText(join->joinType));
    }
    out += join->tableName + " " + join->tableAlias + " on " + WriteJoinField(join->leftField) + " = " +
           WriteJoinField(join->rightField);
    if (join->extraCondition != nullptr) out += " and " + join->extraCondition->Dump(ts);
  }
  return out;
}

sstring SSQLQuery::WriteSelect(ThreadStruct* ts, bool complete) {
  sstring out = "SELECT ";
  if (isCountStar) {
    out += "COUNT(*)";
  } else if (isSelectStar) {
    out += hasAggregation ? "SUM(*)" : "*";
  } else {
    sstring list;
    for (size_t i = 0; i < selectColumns.size(); i++) {
      const SSQLSelectColumn& c = selectColumns[i];
      if (i > 0) list += ", ";
      sstring field = WriteSelectField(ts, c.tableName, c.fieldName);
      if (c.aggregation == SSQL_AGGREGATION_NONE)
        list += field;
      else
        list += sstring(AggregationOperatorToString(ts, c.aggregation)) + "(" + field + ")";
      if (!c.alias.IsEmpty()) list += " AS " + WriteName(ts, c.alias);
    }
    // A single column named "*" must not read back as the whole row.
    if (list == "*") list = "\"*\"";
    out += list;
  }
  out += WriteFromAndJoins(ts);
  if (whereCondition != nullptr && whereCondition->type != SSQL_CONDITION_TRUE)
    out += " WHERE " + whereCondition->Dump(ts);
  // Without the entries the clause is written only where it reads back as such: before
  // ORDER BY or LIMIT.
  if (complete ? hasGroupBy : !groupByFields.empty()) {
    out += " GROUP BY ";
    for (size_t i = 0; i < groupByFields.size(); i++) {
      if (i > 0) out += ", ";
      out += WriteGroupByEntry(groupByFields[i]);
    }
  }
  if (!orderByColumns.empty()) {
    out += " ORDER BY ";
    for (size_t i = 0; i < orderByColumns.size(); i++) {
      const SSQLOrderByColumn& c = orderByColumns[i];
      if (i > 0) out += ", ";
      out += WriteName(ts, c.tableName.IsEmpty() ? c.fieldName : c.tableName + "." + c.fieldName);
      if (c.descending) out += " DESC";
      if (c.byItemnum) out += " ITEMNUM";
    }
  }
  if (complete && hasLimit)
    out += " LIMIT " + DecimalText(limitStart) + ", " + DecimalText(limitEnd - limitStart + 1);
  return out;
}

sstring SSQLQuery::RebuildQueryString(ThreadStruct* ts) {
  switch (queryType) {
    case SSQL_CREATE_TABLE_SELECT:
      return "CREATE TABLE " + createTableName + " " + WriteSelect(ts, false);
    case SSQL_SELECT:
      return WriteSelect(ts, false);
    default:
      RAISE_MESSAGE_TEXT(ts, "Internal: Unsupported SSQL query type " + DecimalText(queryType) +
                                 " in SSQLQuery::RebuildQueryString()");
  }
}

sstring SSQLQuery::CanonicalText(ThreadStruct* ts) {
  auto createPrefix = [&]() {
    sstring out = sstring("CREATE ") + (isTemporaryTable ? "TEMPORARY " : "") + "TABLE " + createTableName + " ";
    if (!createColumns.empty()) {
      out += "(";
      for (size_t i = 0; i < createColumns.size(); i++) {
        if (i > 0) out += ", ";
        out += WriteColumnName(ts, createColumns[i].name) + " " + createColumns[i].type;
        if (createColumns[i].autoIncrement) out += " auto_increment";
      }
      out += ") ";
    }
    return out;
  };
  switch (queryType) {
    case SSQL_CREATE_TABLE:
      return createPrefix();
    case SSQL_CREATE_TABLE_SELECT:
      return createPrefix() + WriteSelect(ts, true);
    case SSQL_SELECT:
      return WriteSelect(ts, true);
    case SSQL_INSERT_SELECT:
      return "INSERT INTO " + insertTableName + " " + WriteSelect(ts, true);
    case SSQL_USE:
      return useArgument;
    case SSQL_CREATE_INDEX:
      return sstring("CREATE ") + (isUniqueIndex ? "UNIQUE " : "") + "INDEX " + WriteName(ts, indexName) + " ON " +
             WriteName(ts, indexTableName) + " (" + WriteName(ts, indexFieldName) + ")";
    case SSQL_DROP_INDEX:
      return "DROP INDEX " + WriteName(ts, indexName) + " ON " + WriteName(ts, indexTableName);
    case SSQL_DROP_TABLE:
      return "DROP TABLE " + WriteName(ts, dropTableName);
    case SSQL_DELETE_FROM:
      return "DELETE" + WriteFromAndJoins(ts) + " WHERE " + whereCondition->Dump(ts);
    case SSQL_SHOW_TABLES:
      return "SHOW TABLES LIKE " + WritePattern(ts, showTablesPattern);
    case SSQL_ALTER_TABLE_ADD:
      return "ALTER TABLE " + WriteName(ts, alterTableName) + " ADD " + WriteName(ts, alterFieldName) + " " +
             WriteName(ts, alterFieldType);
    case SSQL_ALTER_TABLE_DROP_COLUMN:
      return "ALTER TABLE " + WriteName(ts, alterTableName) + " DROP COLUMN " + WriteName(ts, alterFieldName);
    default:
      RAISE_MESSAGE_TEXT(
          ts, "Internal: Unsupported SSQL query type " + DecimalText(queryType) + " in SSQLQuery::CanonicalText()");
  }
}

// ---------------------------------------------------------------------------------------
// Query utilities

const char* SSQLQuery::AggregationOperatorToString(ThreadStruct* ts, int32_t aggregationOperator) {
  static const char* const kNames[] = {"NONE", "SET", "SUM", "MAX", "MIN", "AVG", "COUNT"};
  if (aggregationOperator >= 0 && aggregationOperator <= SSQL_AGGREGATION_COUNT) return kNames[aggregationOperator];
  RAISE_MESSAGE_TEXT(ts, "Internal: Unknown aggregation operator " + DecimalText(aggregationOperator) +
                             " in SSQLQuery::AggregationOperatorToString()");
}

const char* SSQLQuery::GetResultColumnName(ThreadStruct* ts, uint32_t i) {
  if (queryResultSourceTable == nullptr)
    RAISE_MESSAGE_TEXT(ts, "Internal: in SSQLQuery::GetResultColumnName(), queryResultSourceTable=NULL");
  if (resultColumnMap != nullptr) i = resultColumnMap[i];
  ConfigNode* header = queryResultSourceTable->headerNode;
  if (header == nullptr || static_cast<int64_t>(i) >= header->NumNodes(ts))
    RAISE_MESSAGE_TEXT(ts, "Internal: in SSQLQuery::GetResultColumnName(), no result column " + DecimalText(i));
  return config_get_string(ts, header->SubnodeAt(i), "field_name");
}

void SSQLQuery::AdjustAggregatedColumnType(ThreadStruct* ts, ConfigNode* column, int32_t aggregationOperator) {
  if (aggregationOperator != SSQL_AGGREGATION_SUM && aggregationOperator != SSQL_AGGREGATION_AVG) return;
  if (FindTableNode(ts, column, "table_field_integer_bytes") != nullptr)
    SetTableIntNode(ts, column, "table_field_integer_bytes", 8);
  ConfigNode* type = FindTableNode(ts, column, "table_field_type");
  if (type == nullptr) return;
  sstring typeText(type->GetStringValue(ts));
  if (typeText == "int8" || typeText == "int16" || typeText == "int32")
    SetTableTextNode(ts, column, "table_field_type", "int");
}

Table* SSQLQuery::OpenTableWithAlias(ThreadStruct* ts, const sstring& tableName, const sstring& alias,
                                     bool optimizeForRandomAccess) {
  // A work table the run holds in memory is read through a copy of its own.
  LocalFileTable* table = OpenNamedWorkTableCopy(ts, tableName, optimizeForRandomAccess);
  if (table == nullptr)
    table = NewLocalFileTableFromSstring(ts, nullptr, tableName, optimizeForRandomAccess, false, nullptr, false, 0);
  ConfigNode* header = table->headerNode;
  int64_t count = header->NumNodes(ts);
  for (int64_t i = 0; i < count && i < table->numColumns; i++) {
    ConfigNode* column = header->SubnodeAt(i);
    TableColumnInfo& info = table->columns[static_cast<size_t>(i)];
    if (FindTableNode(ts, column, "table_field_name") == nullptr) {
      sstring own(column->GetName());
      SetTableTextNode(ts, column, "table_field_name", own.text);
      info.tableFieldName = own;
    }
    if (FindTableNode(ts, column, "table_name") == nullptr) {
      SetTableTextNode(ts, column, "table_name", tableName.text);
      info.tableName = tableName;
    }
    if (FindTableNode(ts, column, "table_alias") == nullptr) {
      SetTableTextNode(ts, column, "table_alias", alias.text);
      info.tableAlias = alias;
    }
  }
  return table;
}

int32_t SSQLQuery::TableOccurrence(const sstring& qualifier) const {
  if (qualifier.IsEmpty()) return -1;
  if (fromTableAlias == qualifier) return 0;
  for (size_t i = 0; i < joins.size(); i++)
    if (joins[i]->tableAlias == qualifier) return static_cast<int32_t>(i) + 1;
  if (fromTableName == qualifier) return 0;
  for (size_t i = 0; i < joins.size(); i++)
    if (joins[i]->tableName == qualifier) return static_cast<int32_t>(i) + 1;
  return -1;
}

int64_t SSQLQuery::SelectColumnOfGroupEntry(const SSQLSelectColumn& group) const {
  int32_t groupTable = TableOccurrence(group.tableName);
  for (size_t i = 0; i < selectColumns.size(); i++) {
    const SSQLSelectColumn& c = selectColumns[i];
    if (c.aggregation != SSQL_AGGREGATION_NONE) continue;
    if (group.tableName.IsEmpty() && !c.alias.IsEmpty() && c.alias == group.fieldName) return static_cast<int64_t>(i);
    if (c.fieldName != group.fieldName) continue;
    bool sameTable = groupTable >= 0 ? TableOccurrence(c.tableName) == groupTable : c.tableName == group.tableName;
    if (group.tableName.IsEmpty() || c.tableName.IsEmpty() || sameTable) return static_cast<int64_t>(i);
  }
  return -1;
}

// This source's own macros end here (a unity build compiles the next source after it).
