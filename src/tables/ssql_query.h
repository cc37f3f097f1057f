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
#include <utility>
#include <vector>

#include "core/sstring.h"
#include "tables/result_top_rows.h"
#include "tables/ssql_condition.h"

class ThreadStruct;
class Table;
class LocalFileTable;
class ConfigNode;
class MultiIntegerHashMap;
class SSQLRowSelector;
class SSQLResultRow;
struct SortColumn;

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
  // A new statement equal to the parsed one (deep copies of the WHERE tree and the
  // joins), without its query text, the ALTER fields or any execution state.
  SSQLQuery(const SSQLQuery& other);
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
  // Which table of the statement a qualifier names: 0 for the FROM table, i + 1 for
  // the table of join i, -1 for none. An alias is taken before a table name (an alias
  // hides the name of the table it stands for), as column lookups take it.
  int32_t TableOccurrence(const sstring& qualifier) const;
  // The select column (not aggregated) that a GROUP BY entry names: by its AS name, or
  // by its field of the same table; -1 when none does.
  int64_t SelectColumnOfGroupEntry(const SSQLSelectColumn& group) const;
  // Whether condition (a WHERE tree) holds only where the column, the right side of
  // the join at that occurrence (as TableOccurrence counts), is NULL: one of its
  // top-level AND terms is "<qualifier>.<column> IS NULL" naming that join's table.
  bool WhereRequiresNull(const SSQLCondition* condition, const SSQLSelectColumn& column, int32_t occurrence);
  // The query's selector of its WHERE condition, made over table on the first call (the
  // query owns it; later calls give the same selector).
  SSQLRowSelector* GetWhereRowSelector(ThreadStruct* ts, Table* table);

  // ---- Execution ----
  // Runs the statement. A SELECT returns its result table, which the caller owns (a
  // temporary table: releasing it deletes it); other statements return null.
  // allowSplit lets a SELECT be spread over subprocesses.
  Table* Execute(ThreadStruct* ts, bool allowSplit);
  // The table a statement changes (and holds the write lock of while it runs); empty
  // for statements that change none.
  sstring WrittenTableName() const;
  // Prepares a SELECT-family statement once: opens its tables, derives the result
  // columns and binds the WHERE condition.
  void PrepareSelect(ThreadStruct* ts);
  // The FROM table with its JOINs, or null when the statement reads no table. On a
  // multi-profile database, the merge table of the other profiles' rows
  // (OpenMultiProfileMergeTable).
  Table* GetJoinedTable(ThreadStruct* ts);
  // True when the current profile's database is a merge of other profiles (database.meta).
  static bool IsMultiProfileDatabase(ThreadStruct* ts);
  // Sends the statement to the servers of the merged profiles and returns the table of
  // their rows; the statement is then rewritten to run over those rows (every row taken,
  // partial counts added up). Statements other than the SELECT family, and AVG, are
  // refused.
  Table* OpenMultiProfileMergeTable(ThreadStruct* ts);
  // The "columns" node of the result table; fills sourceColumnMap.
  ConfigNode* BuildResultColumnsNode(ThreadStruct* ts, Table* joined);
  // Fills, sorts and cuts the result table (after PrepareSelect).
  void ExecuteSelect(ThreadStruct* ts);
  // SHOW TABLES: a temporary table of one column, table_name, listing the tables of the
  // profile's database whose names match the pattern (ASCII letters of either case), in
  // byte order.
  Table* ExecuteShowTables(ThreadStruct* ts);
  // Removes the index of that name from the table (its folder and its entry); raises
  // when the table has neither.
  void ExecuteDropIndex(ThreadStruct* ts, LocalFileTable* table, const sstring& name);
  // DELETE FROM: the table is rebuilt without the rows the WHERE condition selects and
  // put in place of the old one in one step; returns null.
  Table* ExecuteDeleteFrom(ThreadStruct* ts);
  // ALTER TABLE ... ADD: the new column comes last and is NULL in every row.
  void ExecuteAddColumn(ThreadStruct* ts);
  // ALTER TABLE ... DROP COLUMN.
  void ExecuteDropColumn(ThreadStruct* ts);
  // Sorts one in-memory segment of an ORDER BY result and writes it beside the final
  // table's data file as sorted segment segmentNumber; releases the segment.
  void WriteSortedSegment(ThreadStruct* ts, LocalFileTable* segment, LocalFileTable* finalTable,
                          const std::vector<SortColumn>& sortColumns, int64_t segmentNumber);

  // ---- Splitting over subprocesses ----
  // Runs the statement split over subprocesses when it qualifies; true when it did (out
  // holds the SELECT's result table, or for CREATE TABLE ... SELECT null, or the created
  // table with validation on).
  bool TryMultiprocessorExecute(ThreadStruct* ts, Table*& out);
  bool ExecuteSplit(ThreadStruct* ts, Table*& out);
  // Starts subprocess i on the subquery text; its process id, -1 on failure.
  int64_t SpawnSubquery(ThreadStruct* ts, const sstring& subquery, int64_t i, int64_t threads);

  // ---- Results, row by row ----
  // A SELECT (CREATE TABLE ... SELECT and INSERT INTO ... SELECT are not).
  bool IsSelectQuery() const { return queryType == SSQL_SELECT; }
  // Chooses how the prepared SELECT is answered: rows read directly from the FROM table
  // (all of them, or those the WHERE selector admits), or the rows of the executed
  // statement's result table.
  void StartResultIteration(ThreadStruct* ts);
  uint32_t GetNumResultColumns() const { return numResultColumns; }
  // At least as many as the rows the iteration will give (the rows of the table they are
  // read from); -1 when that table does not know its rows.
  int64_t GetResultRowsBound();
  // The next result row (owned by the caller; valid while the query lives), or null
  // when there are no more.
  SSQLResultRow* GetNextResultRow(ThreadStruct* ts);
  // The same into a row the caller holds; false when there are no more.
  bool NextResultRow(ThreadStruct* ts, SSQLResultRow* row);
  // Up to maxRows next result rows, each as the count cells of the result columns listed,
  // read as GetIntValue reads them, into values (count a row, row after row): the rows
  // read, 0 at the end. -1, with nothing read, when a listed column is not an integer or
  // item-number column (a set column counts its items, read row by row).
  int64_t NextResultIntegerRows(ThreadStruct* ts, const uint32_t* columnList, size_t count, int64_t* values,
                                int64_t maxRows);
  // Before the statement runs: the reader keeps only those rows of the result. A GROUP
  // BY folded in memory then writes only the groups among them; every other statement
  // gives all its rows.
  void KeepOnlyTopRows(const ResultTopRows& top) { resultTop = top; }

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
  // count(*) reads a merge table whose rows are the servers' counts: they add up.
  bool mergedPartialCounts = false;
  ConfigNode* resultColumnsNode = nullptr;      // owned
  Table* queryResultSourceTable = nullptr;      // owned
  const uint32_t* resultColumnMap = nullptr;    // not owned; null when none
  Table* joinedTable = nullptr;                 // owned
  MultiIntegerHashMap* groupByMap = nullptr;    // owned; made for a GROUP BY whose groups are not folded in memory
  // The joinedTable column of each GROUP BY column, in order.
  std::vector<int32_t> groupByColumnNumbers;
  // Per result column (all columns of joinedTable for the all-columns form): the
  // joinedTable column it reads, all ones when none.
  std::vector<uint32_t> sourceColumnMap;
  // Per result column: its SSQLAggregationOperator, or SSQL_AGGREGATION_CONSTANT; the
  // constant's value; the type of its joinedTable column (0 when none).
  std::vector<int32_t> columnOperators;
  std::vector<int64_t> columnConstants;
  std::vector<int32_t> sourceColumnTypes;
  bool isSelectResult = false;
  // No GROUP BY, no aggregation, no ORDER BY, and no WHERE condition (other than TRUE).
  bool limitDuringScan = false;
  // No GROUP BY, no aggregation, no ORDER BY.
  bool limitDuringIteration = false;
  // Where rows are written; the caller's once Execute has returned it.
  Table* resultTable = nullptr;
  uint32_t numResultColumns = 0;
  SSQLRowSelector* whereRowSelector = nullptr;  // owned; refers to joinedTable
  // Result iteration: 0 reads queryResultSourceTable row by row, 1 with
  // iterationSelector, 2 the executed statement's result table.
  int32_t iterationMode = 0;
  SSQLRowSelector* iterationSelector = nullptr;  // not owned (whereRowSelector)
  int64_t currentRow = 0;
  int64_t rowsReturned = 0;
  int64_t skipTarget = 0;
  int64_t rowsSkipped = 0;
  bool skipDone = true;
  ResultTopRows resultTop;

 private:
  // The table row of the next result row, -1 when there are no more.
  int64_t NextResultRowNumber(ThreadStruct* ts);
  // The map of groups of a GROUP BY that the result table folds row by row.
  void MakeGroupByMap(ThreadStruct* ts);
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
  // Raises that the statement ends after lastWords, where more must follow.
  [[noreturn]] void RaiseCutShort(const sstring& lastWords);

  // Condition parsing with the nesting and tree-height bounds.
  SSQLCondition* ParseConditionAt(SSQLRest& rest, int32_t nesting, int32_t& height);
  SSQLCondition* ParsePrimaryAt(SSQLRest& rest, int32_t nesting, int32_t& height);
  SSQLCondition* ParseOperand(SSQLRest& rest, const sstring& token);
  void CompileNode(ThreadStruct* ts, SSQLCondition* node, Table* table);
  void CompileConstant(ThreadStruct* ts, SSQLCondition* node);

  sstring WriteSelect(ThreadStruct* ts, bool withLimit);
  sstring WriteFromAndJoins(ThreadStruct* ts);

  // Select-list entries "*" and "t.*" become one entry per column they stand for.
  void ExpandAllColumnEntries(ThreadStruct* ts);
  // The result table that a statement writes: resultTable, or a work table when the
  // rows reach an INSERT target afterwards.
  LocalFileTable* OpenResultTable(ThreadStruct* ts, bool throughWorkTable);
  // The work table of that name kept in memory, or null when it must live on disk.
  LocalFileTable* OpenWorkTableInMemory(ThreadStruct* ts, const sstring& name, bool randomAccess);
  // The table a CREATE TABLE ... SELECT makes under a name its run marked to hold in
  // memory (named_work_tables.h), when it is sure to fit and holds integer cells only;
  // null when it goes on disk.
  LocalFileTable* OpenNamedWorkTableInMemory(ThreadStruct* ts, bool randomAccess);
  // Whether the statement reads a table its run holds in memory.
  bool ReadsNamedWorkTable(ThreadStruct* ts) const;
  // Whether the rows are ordered through sorted segments written beside the result's
  // data file (an ORDER BY without grouping).
  bool SortsInSegments() const;
  // Appends the rows of the work table to the INSERT target and releases both.
  void AppendToInsertTarget(ThreadStruct* ts, LocalFileTable* work);
  // Frees what execution left (selectors, tables, the group map); quiet.
  void ReleaseExecutionState(ThreadStruct* ts);
  bool IsTrueConditionForResults() const;
};

// The table "create table NAME (c1 t1, c2 t2, ...)" makes, made without the text and
// left open (for random access when asked): the same checks of the names, the same
// write lock while it is made, the same drop of an older table of the name, and the same
// header and files. columns holds each column's name and type as the statement would
// have them written. Null, with nothing done, when a name or type is not written as the
// statement's parse leaves it (not all lower-case letters, digits and "_"; a type of
// upper-case letters or none the statement knows): the statement's own text is the way
// for those.
LocalFileTable* SSQLCreateDeclaredTable(ThreadStruct* ts, const sstring& name,
                                        const std::vector<std::pair<sstring, sstring>>& columns,
                                        bool optimizeForRandomAccess);

// The parse's own steps, for SSQLCreateDeclaredTable.
const char* SSQLCanonicalColumnType(const sstring& written);
void SSQLCheckStatementTableName(ThreadStruct* ts, const sstring& name);
void SSQLCheckColumnName(ThreadStruct* ts, const sstring& column, const sstring& table);

// How many subprocesses a split statement runs in (from the profile's
// database.tuning.split_queries settings); 0 means no split.
int64_t NumberOfSplitThreads(ThreadStruct* ts);
// The same from the facts it depends on: the method ("" when the key is absent), the
// configured number, the processor count and the physical memory in bytes.
int64_t SplitThreadsFor(const sstring& method, int64_t configured, int64_t processors, int64_t memoryBytes);
// How many of the split processes pay for a statement that reads about `rows` rows: at
// most `threads`, and no more than the idle processors (a subprocess without a processor
// of its own only waits); 0 when one process is expected to be as fast, since every
// subprocess pays the program's start-up. `rowNanoseconds` is the work of a row in one
// process, `startMilliseconds` the start-up of a subprocess.
int64_t SplitProcessesThatPay(int64_t threads, int64_t rows, int64_t idleProcessors, double rowNanoseconds,
                              double startMilliseconds);
// The done file of subprocess i of this process: "SubqueryDone_<pid>_<i>".
sstring SubqueryDoneFilename(ThreadStruct* ts, int64_t i);
// True when name can stand as an IPC file name: not empty, no "/", not "." or "..".
bool IsPlainIPCFileName(const sstring& name);

// One row of an SSQL result: a row of the table the rows come from, with the map from
// result column to table column (null: the same number).
class SSQLResultRow {
 public:
  SSQLResultRow(Table* rowTable, const uint32_t* columnMap, int64_t rowNumber)
      : table(rowTable), resultColumnMap(columnMap), row(rowNumber) {}

  // NULL is 9223372036854775807; a set cell gives its number of items.
  int64_t GetIntValue(ThreadStruct* ts, uint32_t i);
  double GetFloatValue(ThreadStruct* ts, uint32_t i);
  int32_t GetColumnType(ThreadStruct* ts, uint32_t i);
  // A varchar cell's text, or an item-number cell's item text (from the column's own
  // dictionary); in a per-thread buffer.
  const char* GetStringValue(ThreadStruct* ts, uint32_t i);

  Table* table;
  const uint32_t* resultColumnMap;
  int64_t row;

 private:
  uint32_t Column(uint32_t i) const { return resultColumnMap != nullptr ? resultColumnMap[i] : i; }
};
