/*
 * Turns a table's header node into column records and supplies the default behaviour concrete
 * tables inherit: row iteration, cells as text, dumping and comparison. A subclass constructs the
 * base, sets headerNode and infoNode, then fills columns through ReadHeader, or through
 * AdoptHeaderColumns with records kept from an earlier read; the text methods afterwards branch on
 * the type stored there. Cell access goes through virtual calls that the subclass implements, so
 * no cell storage is held here. TableExists and DropTable work without an open table: they check
 * the name before building a path from it, then consult the work tables held in memory as well as
 * the folder on disk.
 */
#include "tables/table.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/database_paths.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/profile_database_access.h"
#include "tables/named_work_tables.h"
#include "tables/table_support.h"
#include "tables/table_write_lock.h"

namespace {

// Header texts of the column types, in the order they are recognised.
struct HeaderType {
  const char* text;
  int32_t type;
  int64_t width;       // 0: "int", whose width the header gives
  bool writesIntKeys;  // writes table_field_integer_bytes and the byte-order flag
};
// ReadHeader compares the whole text, so "int" does not catch "int8". A varchar row is 8 bytes
// wide because the row holds a fixed-size cell while the string itself sits in the column's
// strings file.
const HeaderType kHeaderTypes[] = {
    {"custom_itemnum", TABLE_COLUMN_CUSTOM_ITEMNUM, 8, false},
    {"database_itemnum", TABLE_COLUMN_DATABASE_ITEMNUM, 8, false},
    {"varchar", TABLE_COLUMN_VARCHAR, 8, true},
    {"int8", TABLE_COLUMN_INT, 1, true},
    {"int16", TABLE_COLUMN_INT, 2, true},
    {"int32", TABLE_COLUMN_INT, 4, true},
    {"int64", TABLE_COLUMN_INT, 8, true},
    {"int", TABLE_COLUMN_INT, 0, false},
    {"float", TABLE_COLUMN_FLOAT, 8, false},
    {"set", TABLE_COLUMN_SET, 8, false},
};

// Returns null for an absent child, which lets callers tell "not given" from a value. The pointer
// is the node's own text, so copy it before a further lookup if it must last.
const char* OptionalTextTable(ThreadStruct* ts, ConfigNode* node, const char* key) {
  ConfigNode* child = FindTableNode(ts, node, key);
  return child == nullptr ? nullptr : child->GetStringValue(ts);
}

// Accepts exactly "true" or "t" in lower case, else a leading decimal number other than 0: "1" and
// "2x" are true, while "0" is false and "yes" is false because strtoll consumes nothing and leaves
// end at text.
bool TextIsTrueValue(const char* text) {
  if (strcmp(text, "true") == 0 || strcmp(text, "t") == 0) return true;
  char* end = nullptr;
  long long n = strtoll(text, &end, 10);
  return end != text && n != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

sstring LowerCaseTableName(const sstring& tableName) {
  sstring lower(tableName);
  lower.ToLower();
  return lower;
}

void CheckTableName(ThreadStruct* ts, const sstring& tableName) {
  // The strlen comparison catches an embedded NUL: a name of 4 bytes with a NUL at index 2 has
  // strlen 2. Without it, C-string path calls would see a shorter name than the one that was
  // checked.
  bool bad = tableName.IsEmpty() || tableName == "." || tableName == ".." ||
             static_cast<int64_t>(strlen(tableName.text)) != tableName.length ||
             tableName.ContainsChar('/') || tableName.ContainsChar('\\');
  if (!bad) {
    // Applies the file-name limit of 255 bytes, not the tighter 200 for names in statements, since
    // work tables named with a suffix also pass through here.
    CheckNameLength(ts, tableName, kLongestFileName);
    return;
  }
  SetErrorParameter(ts, 1, tableName);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_TABLE_NAME");
}

void CheckNameLength(ThreadStruct* ts, const sstring& name, int64_t limit) {
  // The limit is inclusive and counts bytes, not characters: with a limit of 255, a name of 255
  // bytes passes and one of 256 raises.
  if (name.length <= limit) return;
  SetErrorParameter(ts, 1, name);
  SetErrorParameter(ts, 2, DecimalText(limit));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_NAME_TOO_LONG");
}

// ---------------------------------------------------------------------------------------
// Construction and the column model

Table::Table(ThreadStruct* ts, const sstring& tableName)
    : name(LowerCaseTableName(tableName)), itemnumsSourceTable(this) {
  sstring resolve;
  // The lookup has to stay on the left of the &&, because it fills resolve before the text is
  // tested. A key that is not set leaves item numbers unresolved.
  resolveSqlItemnums =
      LookupConfigValue(ts, "command_line.resolve_sql_itemnums", resolve) && TextIsTrueValue(resolve.text);
}

// Frees neither headerNode and infoNode nor the dictionaries, lists and string buffers that
// columns points to; the subclass that opened them must release them before this runs.
Table::~Table() = default;

namespace {

// The counter an auto-increment column saved in the table's information, kept under the
// header subnode's name, which is also the name it is saved under, so a column whose
// table_field_name differs from its subnode's name does not restart at 1.
void ReadAutoIncrementCounter(ThreadStruct* ts, ConfigNode* infoNode, ConfigNode* sub, TableColumnInfo& c) {
  // Without an information node, or without a saved entry for the column, the record keeps the
  // counter it came with, which is 1 for a fresh TableColumnInfo.
  if (infoNode == nullptr) return;
  ConfigNode* counters = EnsureTableNode(ts, infoNode, "autoincrement_counters");
  ConfigNode* saved = FindTableNode(ts, counters, sub->GetName());
  if (saved != nullptr) c.autoIncrementCounter = saved->GetInt64Value(ts);
}

}  // namespace

// Walks the subnodes in order so that column i describes subnode i. Records are appended to
// columns, which is not cleared first, so that match holds only when columns is empty on entry;
// fieldNames, in contrast, is cleared.
bool Table::ReadHeader(ThreadStruct* ts, std::vector<sstring>* fieldNames) {
  bool changed = false;
  int64_t count = headerNode->NumNodes(ts);
  if (fieldNames != nullptr) fieldNames->clear();
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* sub = headerNode->SubnodeAt(i);
    TableColumnInfo c;
    if (const char* t = OptionalTextTable(ts, sub, "table_field_name")) c.tableFieldName = t;
    if (const char* t = OptionalTextTable(ts, sub, "table_name")) c.tableName = t;
    if (const char* t = OptionalTextTable(ts, sub, "table_alias")) c.tableAlias = t;

    // The more specific database_field_name wins over field_name. With neither, the lookup is
    // still made, under "_none", so fieldNames gets one entry per column and stays aligned with
    // columns.
    const char* fieldName = OptionalTextTable(ts, sub, "database_field_name");
    if (fieldName == nullptr) fieldName = OptionalTextTable(ts, sub, "field_name");
    if (fieldName == nullptr) fieldName = "_none";
    sstring fieldNameCopy(fieldName);  // the lookup may reuse the node's text buffer
    c.databaseFieldNum = GetProfileDatabaseFieldNum(ts, fieldNameCopy.text);
    if (fieldNames != nullptr) fieldNames->push_back(fieldNameCopy);

    ConfigNode* typeNode = FindTableNode(ts, sub, "table_field_type");
    if (typeNode == nullptr)
      RAISE_TABLE_MESSAGE(ts, sstring("Detected old-style header: ") + headerNode->ToConfigString(ts));
    sstring typeText(typeNode->GetStringValue(ts));
    const HeaderType* match = nullptr;
    for (const HeaderType& h : kHeaderTypes)
      if (typeText == h.text) {
        match = &h;
        break;
      }
    if (match == nullptr)
      RAISE_TABLE_MESSAGE(ts, sstring("Unknown table_field_type: '") + typeText + "' in " + name);
    c.type = match->type;
    c.isFloat = match->type == TABLE_COLUMN_FLOAT;
    c.width = match->width;
    if (match->writesIntKeys) {
      // The setter stands before "|| changed" on purpose: the other way round, a change already
      // noted would short-circuit the call and leave the key unwritten.
      changed = SetTableIntNode(ts, sub, "table_field_integer_bytes", c.width) || changed;
      changed = SetTableBoolNode(ts, sub, "table_field_integer_is_big_endian", false) || changed;
    } else if (match->width == 0) {
      // A plain "int" takes its width from table_field_integer_bytes when present. Otherwise
      // integer_bits is divided by 8, so 32 bits give 4 bytes, and a missing or zero bit count
      // gives 8. The derived width is written back, so the next read finds the byte count
      // directly.
      ConfigNode* bytes = FindTableNode(ts, sub, "table_field_integer_bytes");
      ConfigNode* bits = FindTableNode(ts, sub, "integer_bits");
      if (bytes != nullptr) {
        c.width = bytes->GetIntValue(ts);
      } else {
        c.width = 8;
        if (bits != nullptr && bits->GetIntValue(ts) != 0) c.width = bits->GetIntValue(ts) / 8;
        changed = SetTableIntNode(ts, sub, "table_field_integer_bytes", c.width) || changed;
      }
      // An existing flag is believed rather than overwritten, because it records how the data was
      // written; only a missing one is filled in as little-endian.
      ConfigNode* bigEndian = FindTableNode(ts, sub, "table_field_integer_is_big_endian");
      if (bigEndian != nullptr)
        c.isBigEndian = bigEndian->GetBoolValue(ts);
      else
        changed = SetTableBoolNode(ts, sub, "table_field_integer_is_big_endian", false) || changed;
    }

    c.name = c.tableFieldName;
    // The fallback depends on whether the table_field_name node exists, not on its text.
    if (FindTableNode(ts, sub, "table_field_name") == nullptr) c.name = sub->GetName();

    ConfigNode* autoIncrement = FindTableNode(ts, sub, "auto_increment");
    if (autoIncrement != nullptr && autoIncrement->GetBoolValue(ts)) {
      c.autoIncrement = true;
      ReadAutoIncrementCounter(ts, infoNode, sub, c);
    }

    // Only a plain "int" column can get here with the flag set, since the other types never read
    // it into the record. The check comes after c.name is settled because the message shows that
    // name.
    if (c.isBigEndian)
      RAISE_TABLE_MESSAGE(ts, sstring("Error in table ") + name + "; endian of column " + c.name +
                                  " does not match native machine endian.  This table must have "
                                  "been created on a different hardware platform, and cannot be "
                                  "used on this one.  Rebuild the database to fix this.");
    columns.push_back(std::move(c));
  }
  // numColumns repeats the size of columns for the loops that use it, so code that changes one has
  // to change the other.
  numColumns = static_cast<int32_t>(columns.size());
  return changed;
}

void Table::AdoptHeaderColumns(ThreadStruct* ts, std::vector<TableColumnInfo>&& read,
                               const std::vector<sstring>& fieldNames) {
  // Relies on read, fieldNames and the header's subnodes having the same order and length, since
  // index i addresses the three of them.
  for (size_t i = 0; i < read.size(); i++) {
    TableColumnInfo& c = read[i];
    c.databaseFieldNum = GetProfileDatabaseFieldNum(ts, fieldNames[i].text);
    // The copied record may carry a counter from the time it was first made. Resetting it to 1
    // before the lookup gives a column without a saved counter the same start as in ReadHeader.
    c.autoIncrementCounter = 1;
    if (c.autoIncrement) ReadAutoIncrementCounter(ts, infoNode, headerNode->SubnodeAt(static_cast<int64_t>(i)), c);
  }
  // Replaces the column list, where ReadHeader appends to it.
  columns = std::move(read);
  numColumns = static_cast<int32_t>(columns.size());
}

// Tries the four forms on one column before moving to the next, so position beats form: if column
// 0 has field_name "x" and column 1 is a subnode named "x", the answer for "x" is 0. Comparison is
// case-sensitive.
int32_t Table::GetColumnNumber(ThreadStruct* ts, const char* columnName) {
  if (headerNode == nullptr) return -1;
  int64_t count = headerNode->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* sub = headerNode->SubnodeAt(i);
    const char* subName = sub->GetName();
    if (strcmp(subName, columnName) == 0) return static_cast<int32_t>(i);
    const char* fieldName = OptionalTextTable(ts, sub, "field_name");
    if (fieldName != nullptr && strcmp(fieldName, columnName) == 0) return static_cast<int32_t>(i);
    const char* tableFieldName = OptionalTextTable(ts, sub, "table_field_name");
    if (tableFieldName != nullptr && strcmp(tableFieldName, columnName) == 0)
      return static_cast<int32_t>(i);
    // Cuts at the first colon: subnode "t:id" answers to "id", and "a:b:c" answers to "b:c" but
    // not to "c".
    const char* colon = strchr(subName, ':');
    if (colon != nullptr && strcmp(colon + 1, columnName) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

const char* Table::TableColumnTypeToString(ThreadStruct* ts, int32_t type) {
  switch (type) {
    case TABLE_COLUMN_INT: return "int";
    case TABLE_COLUMN_FLOAT: return "float";
    case TABLE_COLUMN_DATABASE_ITEMNUM: return "database_itemnum";
    case TABLE_COLUMN_CUSTOM_ITEMNUM: return "custom_itemnum";
    case TABLE_COLUMN_SET: return "set";
    case TABLE_COLUMN_VARCHAR: return "varchar";
    default:
      RAISE_TABLE_MESSAGE(ts, sstring("Unknown table column type ") + DecimalText(type) +
                                  " in Table::TableColumnTypeToString()");
  }
}

// ---------------------------------------------------------------------------------------
// Virtual operations with a body

bool Table::IsLocalFileTable() { return false; }
bool Table::IsJoinTable() { return false; }
int64_t Table::GetNumRows() { return numRows; }
// Fallback that makes one virtual GetIntCell call per value. The columns parameter hides the
// member of the same name here, so it means column numbers, not records.
void Table::GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columns, size_t count, int64_t* values) {
  for (size_t k = 0; k < count; k++) values[k] = GetIntCell(ts, row, columns[k], false);
}
void Table::EmptyHook(ThreadStruct* ts) {}

LocalFileTableUniqueIndex* Table::GetUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                 bool createIfMissing) {
  RAISE_TABLE_MESSAGE(ts, "Table::GetUniqueIndex is not implemented for non-local tables");
}

IntegerLists* Table::GetNonUniqueIndex(ThreadStruct* ts, const char* columnName,
                                       bool requireZeroGranularity, bool readOnly) {
  RAISE_TABLE_MESSAGE(ts, sstring("Table::GetNonUniqueIndex is not implemented for non-local tables (name=") +
                              name + ")");
}

// Unlike the two index getters above, this answers 0 instead of raising, so it can be asked of a
// table that has no such index.
int64_t Table::GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) { return 0; }

bool Table::PrepareRow(ThreadStruct* ts, int64_t row) { return true; }

// Goes through the virtual GetNextRowNum, so a subclass that overrides only that one also gets the
// right first row. Only nextRowNum is reset; the other cursor members rely on the caller having
// zeroed them.
int64_t Table::GetFirstRowNum(ThreadStruct* ts, TableIterationState* state) {
  state->nextRowNum = 0;
  return GetNextRowNum(ts, state);
}

int64_t Table::GetNextRowNum(ThreadStruct* ts, TableIterationState* state) {
  // A row count of -1 (not known in advance) never ends the iteration here: such a
  // table is read until PrepareRow finds no next row.
  int64_t rows = GetNumRows();
  // With 3 rows the calls give 0, 1, 2 and then kTableNullInt. The cursor is not advanced at the
  // end, so further calls keep returning the end marker. The count is read again on each call, so
  // rows added during the iteration are visited too.
  if (rows >= 0 && state->nextRowNum >= rows) return kTableNullInt;
  return state->nextRowNum++;
}

int64_t Table::GetNumIterationRows(ThreadStruct* ts) { return GetNumRows(); }
Table* Table::GetBaseTable(ThreadStruct* ts) { return this; }
int64_t Table::GetBaseRowNum(ThreadStruct* ts, int64_t row) { return row; }

// ---------------------------------------------------------------------------------------
// Cells as text

const char* Table::GetCellValueAsString(ThreadStruct* ts, int64_t row, uint32_t column, bool raw) {
  TableColumnInfo& c = columns[column];
  switch (c.type) {
    case TABLE_COLUMN_FLOAT: {
      double v = GetFloatCell(ts, row, column);
      // NaN needs its own test because it compares unequal to everything, the NULL value included.
      if (v == kTableNullFloat || std::isnan(v)) return "NULL";
      return DoubleToTempString(ts, v);
    }
    case TABLE_COLUMN_DATABASE_ITEMNUM: {
      OpenProfileDatabase(ts, false);
      int64_t v = GetIntCell(ts, row, column, true);
      if (resolveSqlItemnums && !raw) {
        // Tested before the NULL check, so a column without a profile field raises even when the
        // cell at hand is NULL.
        if (c.databaseFieldNum == -1)
          RAISE_TABLE_MESSAGE(ts, sstring("Internal: Table::GetCellValueAsString(); columnDbfieldnums[") +
                                      DecimalText(column) + "]: -1");
        if (v == kTableNullInt) return "NULL";
        return GetProfileDatabaseItem(ts, c.databaseFieldNum, v);
      }
      if (v == kTableNullInt) return "NULL";
      return IntToText(ts, v);
    }
    case TABLE_COLUMN_CUSTOM_ITEMNUM: {
      int64_t v = GetIntCell(ts, row, column, true);
      if (resolveSqlItemnums) {
        if (c.itemnums == nullptr)
          RAISE_TABLE_MESSAGE(ts, sstring("Internal: column ") + DecimalText(column) + " of table " +
                                      name + " has no item-number dictionary");
        return c.itemnums->GetItemFromNum(ts, v);
      }
      return IntToText(ts, v);
    }
    case TABLE_COLUMN_VARCHAR:
      return GetStringCell(ts, row, column);
    case TABLE_COLUMN_INT:
    case TABLE_COLUMN_SET: {
      // Passing true makes a set cell yield its number of items, so a set of three items reads
      // "3". Integer cells go through the same call.
      int64_t v = GetIntCell(ts, row, column, true);
      if (v == kTableNullInt) return "NULL";
      // Negative values keep their sign: an empty text would hide them and make
      // different cells compare equal.
      return IntToText(ts, v);
    }
    default:
      RAISE_TABLE_MESSAGE(ts, sstring("Internal Error: Unknown table column type ") + DecimalText(c.type) +
                                  " in GetCellValueAsString()");
  }
}

void Table::SetCellValueAsString(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) {
  TableColumnInfo& c = columns[column];
  // Built up front because several of the failure messages below begin with it.
  sstring start = sstring("Attempt to set value of cell (") + DecimalText(row) + ", " +
                  DecimalText(column) + ") in table " + name + " to the string value '" + text + "'";
  switch (c.type) {
    case TABLE_COLUMN_DATABASE_ITEMNUM: {
      // An item number of 0 means the text was not found, so it is never stored in the cell. The
      // field name looked up after that serves the error message alone.
      int64_t n = GetProfileDatabaseItemNum(ts, c.databaseFieldNum, text);
      if (n != 0) {
        SetIntCell(ts, row, column, n);
        return;
      }
      sstring fieldName = "_none";
      // The header may be absent or have fewer subnodes than the column number; "_none" then stays
      // in the message instead of an out-of-range subnode being read.
      if (headerNode != nullptr && column < static_cast<uint32_t>(headerNode->SubnodeCount())) {
        ConfigNode* sub = headerNode->SubnodeAt(column);
        const char* f = OptionalTextTable(ts, sub, "database_field_name");
        if (f == nullptr) f = OptionalTextTable(ts, sub, "field_name");
        if (f != nullptr) fieldName = f;
      }
      RAISE_TABLE_MESSAGE(ts, start + ", but it is an read-only database, and that value does not exist in the " +
                                  fieldName + " itemnum table of the database");
    }
    case TABLE_COLUMN_CUSTOM_ITEMNUM: {
      // The number comes from the source table's dictionary but is stored in this table's cell, so
      // whoever redirects itemnumsSourceTable must read the cell back with that same dictionary.
      // The size test guards against a source table with fewer columns.
      Itemnums* dictionary = column < itemnumsSourceTable->columns.size()
                                 ? itemnumsSourceTable->columns[column].itemnums
                                 : nullptr;
      if (dictionary == nullptr)
        RAISE_TABLE_MESSAGE(ts, sstring("Internal: column ") + DecimalText(column) + " of table " +
                                    itemnumsSourceTable->name + " has no item-number dictionary");
      int64_t n = dictionary->GetNumFromItem(ts, text, true);
      if (n != 0) {
        SetIntCell(ts, row, column, n);
        return;
      }
      RAISE_TABLE_MESSAGE(ts, sstring("Internal Error: GetItemFromNum() returned 0 during attempt to set value of cell (") +
                                  DecimalText(row) + ", " + DecimalText(column) + ") in table " + name +
                                  " to the string value '" + text + "'");
    }
    case TABLE_COLUMN_INT:
      RAISE_TABLE_MESSAGE(ts, start + ", but it is an integer column");
    case TABLE_COLUMN_FLOAT:
      RAISE_TABLE_MESSAGE(ts, start + ", but it is an float column");
    default:
      RAISE_TABLE_MESSAGE(ts, sstring("Internal Error: Unknown table column type ") + DecimalText(c.type) +
                                  " in SetCellValueAsString()");
  }
}

// ---------------------------------------------------------------------------------------
// Dump and comparison

void Table::Dump(ThreadStruct* ts, std::ostream* out) {
  if (out == nullptr) out = ts->GetDebugStream(0);
  if (out == nullptr) return;  // no output stream: nothing to write to
  std::ostream& o = *out;
  o << "==== DUMPING TABLE '" << name << "' (" << numRows << " rows):\n";
  o << "  Columns: ";
  for (int32_t i = 0; i < numColumns; i++) {
    if (i > 0) o << ", ";
    o << TableColumnTypeToString(ts, columns[i].type) << " " << columns[i].name;
  }
  o << "\n";
  // Flushed before the rows so that the heading is already out if reading a cell raises.
  o.flush();
  for (int64_t row = 0; row < numRows; row++) {
    o << "  [";
    for (int32_t i = 0; i < numColumns; i++) {
      uint32_t column = static_cast<uint32_t>(i);
      if (i > 0) o << ", ";
      switch (columns[i].type) {
        case TABLE_COLUMN_INT:
        // Item numbers of the profile database are printed as bare numbers, which lets a dump run
        // without opening that database.
        case TABLE_COLUMN_DATABASE_ITEMNUM: {
          int64_t v = GetIntCell(ts, row, column, true);
          if (v == kTableNullInt)
            o << "NULL";
          else
            o << v;
          break;
        }
        case TABLE_COLUMN_FLOAT:
          o << GetFloatCell(ts, row, column);
          break;
        case TABLE_COLUMN_CUSTOM_ITEMNUM: {
          int64_t v = GetIntCell(ts, row, column, true);
          if (v == kTableNullInt) {
            o << "NULL";
          } else {
            // Shows the text and the number together, for example "abc" [7], so that a wrong
            // dictionary entry can be told from a wrong cell. With resolveSqlItemnums off, the
            // quoted text is the number again.
            const char* text = GetCellValueAsString(ts, row, column, false);
            o << "\"" << (text != nullptr ? text : "") << "\" [" << v << "]";
          }
          break;
        }
        case TABLE_COLUMN_SET: {
          // The list number identifies the set within the column's store and the size is its item
          // count, as in {set#12;size=3}.
          int64_t listNum = GetSetCellListNum(ts, row, column);
          int64_t size = GetIntCell(ts, row, column, true);
          o << "{set#" << listNum << ";size=" << size << "}";
          break;
        }
        case TABLE_COLUMN_VARCHAR: {
          const char* text = GetStringCell(ts, row, column);
          o << (text != nullptr ? text : "NULL");
          break;
        }
        default:
          // Called for its raise: a type that matches no case above is unknown there as well, so
          // the result is not needed.
          TableColumnTypeToString(ts, columns[i].type);
      }
    }
    o << "]\n";
  }
  o << "==== END DUMP OF '" << name << "'\n";
  o.flush();
}

// Runs the cheap checks first and stops at the first difference. Column names and widths are not
// compared, so an int8 and an int64 column with equal values count as the same. Each table applies
// its own resolveSqlItemnums when producing text.
bool Table::HasSameContents(ThreadStruct* ts, Table* other) {
  if (GetNumRows() != other->GetNumRows()) return false;
  if (numColumns != other->numColumns) return false;
  for (int32_t i = 0; i < numColumns; i++)
    if (columns[i].type != other->columns[i].type) return false;
  int64_t rows = other->GetNumRows();
  for (int64_t row = 0; row < rows; row++) {
    for (int32_t i = 0; i < numColumns; i++) {
      uint32_t column = static_cast<uint32_t>(i);
      // The texts live in per-thread buffers: the first is copied before the second is
      // produced.
      const char* theirs = other->GetCellValueAsString(ts, row, column, false);
      // Null is noted separately because a std::string cannot be built from a null pointer, and
      // because a null text must differ from an empty one.
      bool theirsNull = theirs == nullptr;
      std::string theirsCopy = theirsNull ? std::string() : std::string(theirs);
      const char* ours = GetCellValueAsString(ts, row, column, false);
      if (theirsNull != (ours == nullptr)) return false;
      if (!theirsNull && theirsCopy != ours) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Table folders

bool Table::TableExists(ThreadStruct* ts, const sstring& tableName) {
  CheckTableName(ts, tableName);
  if (IsNamedWorkTableHeld(ts, tableName)) return true;
  sstring folder = JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), LowerCaseTableName(tableName));
  // Looks for data.tbl rather than the folder, so a folder without that file does not count as a
  // table. DropTable tests the folder itself and therefore also clears away such a leftover.
  return FileExists(ts, JoinPath(folder, "data.tbl"));
}

void Table::DropTable(ThreadStruct* ts, const sstring& tableName, bool mustExist) {
  CheckTableName(ts, tableName);
  // A table the run holds in memory has no folder; one made on disk under the name before
  // goes too.
  const bool held = DropNamedWorkTable(ts, tableName);
  sstring folder = JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), LowerCaseTableName(tableName));
  if (IsDirectory(ts, folder)) {
    // Drops the remembered "folder is missing" notes, since this folder was just found to exist.
    ForgetTableFolderMissing();
    // A reader that opened one of the table's index stores may still load its pages.
    std::vector<std::unique_ptr<FileLock>> retired = LocalFileTable::RetireIndexStoresOfTable(ts, folder);
    // The retired locks are local to this block and so stay held until after the folder has been
    // handed over; releasing them earlier would undo that order.
    DeleteInBackground(ts, folder);
    return;
  }
  // A statement that makes the table next (under the lock it holds) needs no look of its own.
  NoteTableFolderMissing(ts, tableName, folder);
  // Dropping the in-memory table already satisfies the request, so a missing folder is not an
  // error then, even with mustExist.
  if (held) return;
  if (mustExist)
    RAISE_TABLE_MESSAGE(ts, sstring("Trying to drop table ") + tableName + ", but it doesn't exist");
}
