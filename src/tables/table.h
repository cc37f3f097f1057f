// Table: the abstract table of the system's own database back end. A named set of typed
// columns and numbered rows (0 to the row count minus one), read and written cell by
// cell. The file-backed LocalFileTable, the read-only join and merge tables and the SQL
// back ends' query-editor table all implement this interface; the order of its virtual
// operations is fixed (the query-editor table appends one of its own after them).
//
// A table knows its columns only through its header node: one subnode per column,
// which ReadHeader turns into one TableColumnInfo record each (normalising the node as
// it goes: widths and byte order are written back into the column subnodes).
//
// Cells: integers (1, 2, 4 or 8 bytes), doubles, item numbers (texts kept in an
// item-number dictionary), sets of integers (a list number of a store) and strings.
// NULL is INT64_MAX for every integer-valued cell and the largest finite double for a
// float cell; the text forms show it as "NULL".
//
// A table belongs to the thread that opened it and takes no locks of its own. Texts it
// returns live in per-thread or per-table buffers until the next such call; a caller
// that needs two at once copies the first.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <vector>

#include "core/sstring.h"
#include "tables/table_access.h"
#include "tables/integer_lists.h"
#include "tables/table_stand_ins.h"

class ThreadStruct;
class ConfigNode;
class PagingCachingBuffer;

enum TableColumnType : int32_t {
  TABLE_COLUMN_INT = 0,
  TABLE_COLUMN_FLOAT = 1,
  TABLE_COLUMN_DATABASE_ITEMNUM = 2,
  TABLE_COLUMN_CUSTOM_ITEMNUM = 3,
  TABLE_COLUMN_SET = 4,
  TABLE_COLUMN_VARCHAR = 5,
};

// NULL of integer-valued cells, also the end marker of row iteration.
constexpr int64_t kTableNullInt = std::numeric_limits<int64_t>::max();
// NULL of float cells (bits 0x7FEFFFFFFFFFFFFF).
constexpr double kTableNullFloat = DBL_MAX;

// One column of a table, in header order.
struct TableColumnInfo {
  int32_t type = TABLE_COLUMN_INT;
  bool isFloat = false;
  // The profile database field the column belongs to, -1 when none.
  int64_t databaseFieldNum = -1;
  // table_field_name when the header gives one, else the header subnode's name.
  sstring name;
  bool autoIncrement = false;
  // The next value an auto-increment column hands out.
  int64_t autoIncrementCounter = 1;
  // Owned by the table that opened them (local tables), else null.
  Itemnums* itemnums = nullptr;
  IntegerLists* integerLists = nullptr;
  // Byte offset of the cell within a row, and its width in bytes.
  uint64_t offset = 0;
  int64_t width = 8;
  bool isBigEndian = false;
  // The open strings file of a varchar column (local tables), and where the next string
  // is appended.
  PagingCachingBuffer* stringsBuffer = nullptr;
  int64_t stringsEnd = 0;
  sstring tableFieldName;
  sstring tableName;
  sstring tableAlias;
};

// The caller-held cursor of a row iteration. Callers zero it before the first call;
// only join tables use the members after the first.
struct TableIterationState {
  int64_t nextRowNum = 0;
  int64_t extra1 = 0;
  int64_t extra2 = 0;
  bool extraFlag = false;
};

class Table : public TableAccess {
 public:
  // Stores the name lower-cased (ASCII A-Z) and reads resolve_sql_itemnums from the
  // command line. The subclass then sets headerNode (and infoNode) and calls ReadHeader.
  Table(ThreadStruct* ts, const sstring& tableName);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // ---- Virtual operations, in their fixed order ----
  virtual bool IsLocalFileTable();
  virtual bool IsJoinTable();
  virtual ~Table();
  virtual void SetNumRows(int64_t count) = 0;
  virtual int64_t GetNumRows();
  virtual void Clear(ThreadStruct* ts) = 0;
  virtual void SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) = 0;
  // With setSize, a set cell gives the number of items of its set.
  virtual int64_t GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) = 0;
  // GetIntCell(row, columns[k], false) into values[k] for each k < count. A table that
  // can find the row once for all of them does so.
  virtual void GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columns, size_t count, int64_t* values);
  virtual void SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) = 0;
  virtual double GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) = 0;
  virtual const char* GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) = 0;
  // Returns the bytes stored (the text's length plus one).
  virtual int64_t SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) = 0;
  virtual const char* GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) = 0;
  virtual void AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) = 0;
  virtual void MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other,
                            int64_t otherRow, uint32_t otherColumn) = 0;
  virtual IntegerLists* GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) = 0;
  virtual int64_t GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) = 0;
  // Sorts the rows in place by the keys, most significant first.
  virtual void Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) = 0;
  // Writes the table to out, or to the thread's debug output when out is null.
  virtual void Dump(ThreadStruct* ts, std::ostream* out);
  virtual void EmptyHook(ThreadStruct* ts);
  virtual LocalFileTableUniqueIndex* GetUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                    bool createIfMissing);
  virtual IntegerLists* GetNonUniqueIndex(ThreadStruct* ts, const char* columnName,
                                          bool requireZeroGranularity, bool readOnly);
  virtual int64_t GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName);
  virtual SSQLRowSelector* GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) = 0;
  virtual void Verify(ThreadStruct* ts) = 0;
  virtual bool PrepareRow(ThreadStruct* ts, int64_t row);
  // Row iteration: the first and then the next row number, kTableNullInt at the end.
  virtual int64_t GetFirstRowNum(ThreadStruct* ts, TableIterationState* state);
  virtual int64_t GetNextRowNum(ThreadStruct* ts, TableIterationState* state);
  virtual int64_t GetNumIterationRows(ThreadStruct* ts);
  virtual Table* GetBaseTable(ThreadStruct* ts);
  virtual int64_t GetBaseRowNum(ThreadStruct* ts, int64_t row);

  // ---- Columns ----
  // Appends one record per header subnode and sets numColumns. True when normalising
  // the columns changed the header node (a width or byte order written in).
  // With fieldNames, the field name each column's number was looked up by, in order.
  bool ReadHeader(ThreadStruct* ts, std::vector<sstring>* fieldNames = nullptr);
  // The columns of a header node that ReadHeader already normalised for the same text:
  // read holds (a copy of) the records it made then, fieldNames the field names it looked up. What
  // does not come from the text alone is taken again, as ReadHeader takes it: each
  // column's field number in the profile now open, and an auto-increment column's
  // counter saved in infoNode.
  void AdoptHeaderColumns(ThreadStruct* ts, std::vector<TableColumnInfo>&& read,
                          const std::vector<sstring>& fieldNames);
  // The first column that answers to the name (its subnode name, field_name,
  // table_field_name, or the part after the first ":" of its subnode name); -1 for none.
  int32_t GetColumnNumber(ThreadStruct* ts, const char* columnName);
  const char* GetColumnName(uint32_t column) const { return columns[column].name.text; }
  int32_t GetColumnType(uint32_t column) const { return columns[column].type; }

  // ---- Cells as text ----
  // The cell as text; raw keeps database_itemnum cells as numbers.
  const char* GetCellValueAsString(ThreadStruct* ts, int64_t row, uint32_t column, bool raw);
  // Stores an item text into an item-number cell.
  void SetCellValueAsString(ThreadStruct* ts, int64_t row, uint32_t column, const char* text);
  static const char* TableColumnTypeToString(ThreadStruct* ts, int32_t type);

  // Same row count, column types and cell texts.
  bool HasSameContents(ThreadStruct* ts, Table* other);

  // ---- Table folders, without an open table ----
  // True when Tables/<name>/data.tbl exists in the main database directory.
  static bool TableExists(ThreadStruct* ts, const sstring& tableName);
  // Moves the folder Tables/<name> to background deletion; a missing one raises only
  // with mustExist.
  static void DropTable(ThreadStruct* ts, const sstring& tableName, bool mustExist);

  // ---- Members (read and written by the table family and its close users) ----
  sstring name;
  int32_t numColumns = 0;
  int64_t numRows = 0;
  std::vector<TableColumnInfo> columns;
  // Owned by the subclass that built them.
  ConfigNode* headerNode = nullptr;
  ConfigNode* infoNode = nullptr;
  bool resolveSqlItemnums = false;
  // The table whose column dictionaries SetCellValueAsString uses for custom_itemnum
  // columns: this table unless a caller points it elsewhere.
  Table* itemnumsSourceTable;
};

// ---- Table names as paths ----

// Raises ERROR_INVALID_TABLE_NAME unless the name can be a folder name of its own:
// not empty, not "." or "..", no "/", "\" or NUL. Table names reach paths from SSQL
// text and requests, and must never point outside the Tables folder. A name longer
// than a file name may be raises ERROR_NAME_TOO_LONG.
void CheckTableName(ThreadStruct* ts, const sstring& tableName);
// Names become file and folder names, and a file name has at most kLongestFileName
// bytes. A table, column or index that a statement names may have at most
// kLongestTableEntityName: the work tables and files named after it add a suffix
// ("._rowsleft_<pid>_<n>", "strings_", ".lock").
constexpr int64_t kLongestFileName = 255;
constexpr int64_t kLongestTableEntityName = 200;
// Raises ERROR_NAME_TOO_LONG for a name longer than limit bytes, before any file is
// made under it.
void CheckNameLength(ThreadStruct* ts, const sstring& name, int64_t limit);
// The name as tables store it: ASCII A-Z lowered.
sstring LowerCaseTableName(const sstring& tableName);
