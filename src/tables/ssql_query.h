// SSQLQuery: one statement of SSQL, the system's own SQL dialect over the tables of the
// table engine. The constructor parses the statement text completely into the fields
// below (or raises, and no query exists); execution, results, splitting and the
// canonical text work only on those fields.
//
// The statement is read by a hand-written scanner over the remaining text: each step
// tests a prefix of it or takes one token from its front. Keywords and names are
// lower-cased (ASCII A-Z) before parsing; text inside single quotes (constants, regular
// expressions, patterns) keeps its case. A quote inside a quoted text is written twice
// ('it''s'). Text left over after a statement is an error.
//
// Table and index names are names, never paths: the parser refuses names that could
// leave the Tables folder. A query belongs to the thread that parsed it.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/sstring.h"
#include "tables/ssql_condition.h"

class ThreadStruct;
class Table;
class ConfigNode;

enum SSQLQueryType : int32_t {
  SSQL_CREATE_TABLE = 0,
  SSQL_DROP_TABLE = 1,
  SSQL_SHOW_TABLES = 2,
  SSQL_CREATE_TABLE_SELECT = 3,
  SSQL_INSERT_SELECT = 4,
  SSQL_SELECT = 5,
  SSQL_USE = 6,
  SSQL_CREATE_INDEX = 7,
  SSQL_DROP_INDEX = 8,
  SSQL_DELETE_FROM = 9,
  SSQL_ALTER_TABLE_ADD = 10,
  SSQL_ALTER_TABLE_DROP_COLUMN = 11,
};

enum SSQLAggregationOperator : int32_t {
  SSQL_AGGREGATION_NONE = 0,
  SSQL_AGGREGATION_SET = 1,  // also COUNT(DISTINCT x)
  SSQL_AGGREGATION_SUM = 2,
  SSQL_AGGREGATION_MAX = 3,
  SSQL_AGGREGATION_MIN = 4,
  SSQL_AGGREGATION_AVG = 5,
  SSQL_AGGREGATION_COUNT = 6,
};

enum SSQLJoinType : int32_t {
  SSQL_LEFT_JOIN = 0,
  SSQL_RIGHT_JOIN = 1,
  SSQL_INNER_JOIN = 2,
};

// A column of CREATE TABLE; type is one of int, int8, int16, int32, int64, float, set,
// varchar.
struct SSQLColumnDefinition {
  sstring name;
  sstring type;
  bool autoIncrement = false;
};

struct SSQLSelectColumn {
  sstring tableName;  // the qualifier before the dot; empty when none
  sstring fieldName;
  int32_t aggregation = SSQL_AGGREGATION_NONE;
  sstring alias;  // empty when none
};

struct SSQLJoin {
  SSQLJoin() = default;
  ~SSQLJoin() { delete extraCondition; }
  SSQLJoin(const SSQLJoin&) = delete;
  SSQLJoin& operator=(const SSQLJoin&) = delete;

  int32_t joinType = SSQL_INNER_JOIN;
  sstring tableName;
  sstring tableAlias;
  // The texts of the two sides of the ON equality.
  sstring leftField;
  sstring rightField;
  // E of "x = y and E"; owned, null when absent.
  SSQLCondition* extraCondition = nullptr;
};

struct SSQLOrderByColumn {
  sstring tableName;  // empty after parsing
  sstring fieldName;  // the entry's token; may hold a dot
  bool descending = false;
  bool byItemnum = false;  // order by the stored item number
};

// The remaining text of a statement while it is parsed: the text and how much of it
// has been read. Shortening it costs nothing.
class SSQLRest {
 public:
  SSQLRest() = default;
  explicit SSQLRest(const sstring& text) : buffer(text) {}
  const char* p() const { return buffer.text + position; }
  bool IsEmpty() const { return *p() == 0; }
  char At(int64_t i) const { return p()[i]; }
  bool StartsWith(const char* prefix) const;
  void Skip(int64_t n) { position += n; }
  void TrimLeadingWhitespace();
  void Clear() { position = static_cast<int64_t>(std::strlen(buffer.text)); }
  sstring Text() const { return sstring(p()); }

 private:
  sstring buffer;
  int64_t position = 0;
};

class SSQLQuery {
 public:
  // Parses text completely; any parse error is raised and no query exists.
  SSQLQuery(ThreadStruct* ts, const char* text);
  ~SSQLQuery();
  SSQLQuery(const SSQLQuery&) = delete;
  SSQLQuery& operator=(const SSQLQuery&) = delete;

  // ---- Scanning (on the remaining text, which they shorten) ----
  // Length of the token at the front (no whitespace is skipped).
  int64_t TokenLength(const SSQLRest& rest);
  // Skips whitespace and takes the token; one enclosing pair of double quotes is
  // removed (and doubled double quotes inside become one).
  sstring NextToken(SSQLRest& rest);
  // The token NextToken would take, quotes untouched, without taking it.
  sstring PeekToken(const SSQLRest& rest);
  // Takes the token (quotes untouched) and raises unless it is word.
  void ExpectToken(SSQLRest& rest, const char* word);
  // The FROM and JOIN table reader: a table name and an optional alias.
  void ScanTableAndAlias(SSQLRest& rest, sstring& tableName, sstring& alias);
  // Reads one select-list piece ("sum(t.x) as s", "a b", ...) into column. Also used
  // on other texts that name a field.
  void ParseFieldDescription(const sstring& piece, SSQLSelectColumn& column);

  // ---- Conditions ----
  // The condition grammar; the caller owns the tree.
  SSQLCondition* ParseCondition(SSQLRest& rest);
  SSQLCondition* ParseConditionPrimary(SSQLRest& rest);
  // Binds the tree to the columns of table (the table it will be evaluated on).
  void CompileCondition(ThreadStruct* ts, SSQLCondition* condition, Table* table);

  // ---- Canonical text and query utilities ----
  // The canonical text of a SELECT or CREATE TABLE ... SELECT, without LIMIT (split
  // queries and remote servers apply the limit themselves); other types raise.
  sstring RebuildQueryString(ThreadStruct* ts);
  // The canonical text of any statement, LIMIT included: it parses back to the same
  // query.
  sstring CanonicalText(ThreadStruct* ts);
  static const char* AggregationOperatorToString(ThreadStruct* ts, int32_t aggregationOperator);
  // The name of result column i (the field_name of the source table's column node).
  const char* GetResultColumnName(ThreadStruct* ts, uint32_t i);
  // SUM and AVG columns of narrow integers become 64-bit integer columns.
  static void AdjustAggregatedColumnType(ThreadStruct* ts, ConfigNode* column, int32_t aggregationOperator);
  // Opens the table by name and gives every column node its table_field_name,
  // table_name and table_alias entries (when it lacks them).
  Table* OpenTableWithAlias(ThreadStruct* ts, const sstring& tableName, const sstring& alias,
                            bool optimizeForRandomAccess);
  // Turns an alias of the FROM table or of a join into its table name.
  void ResolveTableAlias(ThreadStruct* ts, sstring& name);

  // ---- Parse fields ----
  ThreadStruct* threadStruct;
  sstring queryText;
  int32_t queryType = SSQL_SELECT;
  sstring useArgument;
  sstring createTableName;
  std::vector<SSQLColumnDefinition> createColumns;
  bool isTemporaryTable = false;
  sstring dropTableName;
  sstring showTablesPattern;
  sstring insertTableName;
  sstring fromTableName;
  sstring fromTableAlias;
  bool isCountStar = false;
  bool isSelectStar = false;
  bool hasAggregation = false;
  std::vector<SSQLSelectColumn> selectColumns;
  SSQLCondition* whereCondition = nullptr;  // owned
  std::vector<SSQLJoin*> joins;             // owned
  bool hasGroupBy = false;
  std::vector<sstring> groupByFields;
  std::vector<SSQLOrderByColumn> orderByColumns;
  sstring indexTableName;
  sstring indexName;
  sstring indexFieldName;
  int32_t isUniqueIndex = 0;
  sstring alterTableName;
  sstring alterFieldName;
  sstring alterFieldType;
  bool hasLimit = false;
  int64_t limitStart = 0;
  int64_t limitEnd = std::numeric_limits<int64_t>::max();

  // ---- Execution state (empty after parsing) ----
  bool isPrepared = false;
  ConfigNode* resultColumnsNode = nullptr;      // owned
  Table* queryResultSourceTable = nullptr;      // owned
  const uint32_t* resultColumnMap = nullptr;    // not owned; null when none

 private:
  void Parse(const char* text);
  void ParseUse(SSQLRest& rest, const sstring& lowered);
  void ParseCreateIndex(SSQLRest& rest);
  void ParseDropIndex(SSQLRest& rest);
  void ParseDropTable(SSQLRest& rest);
  void ParseDeleteFrom(SSQLRest& rest);
  void ParseShowTables(SSQLRest& rest);
  void ParseCreateTable(SSQLRest& rest);
  void ParseColumnList(SSQLRest& rest);
  void ParseInsertInto(SSQLRest& rest);
  void ParseAlter(SSQLRest& rest);
  void ParseSelectBody(SSQLRest& rest);
  void ParseSelectList(const sstring& list);
  void ParseJoins(SSQLRest& rest);
  void ParseGroupBy(SSQLRest& rest);
  void ParseOrderBy(SSQLRest& rest);
  void ParseLimit(SSQLRest& rest);
  void FreeParsedParts();

  // Condition parsing with the nesting and tree-height bounds.
  SSQLCondition* ParseConditionAt(SSQLRest& rest, int32_t nesting, int32_t& height);
  SSQLCondition* ParsePrimaryAt(SSQLRest& rest, int32_t nesting, int32_t& height);
  SSQLCondition* ParseOperand(SSQLRest& rest, const sstring& token);
  void CompileNode(ThreadStruct* ts, SSQLCondition* node, Table* table);
  void CompileConstant(ThreadStruct* ts, SSQLCondition* node);

  sstring WriteSelect(ThreadStruct* ts, bool withLimit);
  sstring WriteFromAndJoins(ThreadStruct* ts);
};
