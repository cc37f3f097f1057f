/*
 * Loads rows cell by cell into one database table, creating it first when asked. Columns are
 * declared with AddColumn, then cells are set from left to right; the first cell prepares the load
 * and picks a destination by server type and bulk import method: a load file, an ODBC parameter
 * array or a local table. NextColumn ends a row and sends a full block through UploadChunk, while
 * a local table takes its rows directly or in held batches. Finish sends the rest and releases the
 * resources; the destructor calls it when the caller has not. Two hooks for a feeder's loaders
 * stand at the end.
 */
#include "database/sql_table_loader.h"

#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <ostream>
#include <string>

#include <mysql.h>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "config/config_access.h"
#include "control/progress_meter.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/runtime_services.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

// One counter per process: two loaders never share a load file.
std::atomic<int64_t> loadFileSequence{0};

// Marks SQL NULL in integer cells. On the way to a server SetIntCell turns it into \N, an empty
// field or a NULL indicator, so the number itself cannot be loaded there as a value.
constexpr int64_t kNullInteger = INT64_MAX;
constexpr double kNullDouble = 1.7976931348623157e308;
// Whole rows held back for a local table that hands no rows to a visit, at most (a
// power of two).
constexpr int64_t kHeldRows = 128;

// May give null when the category is not being written, so callers test the stream before they
// build a message.
std::ostream* DebugSqlTableLoader(ThreadStruct* ts, char letter) { return ts->DebugLine(DebugCategoryOfLetter(letter)); }

// Leaves value untouched when there is no current profile or no such node, so a caller that
// ignores the result goes on with the default or empty text it passed in.
bool ProfileText(ThreadStruct* ts, const char* path, sstring& value) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return false;
  ConfigNode* node = profile->GetSubnode(ts, path, false, false, false, true);
  if (node == nullptr) return false;
  value = node->GetStringValue(ts);
  return true;
}

// Null for a type outside these four. CellColumn tests for it before it joins the name to a
// message, since a std::string cannot be built from a null pointer.
const char* ColumnTypeName(int32_t type) {
  switch (type) {
    case SQL_LOADER_COLUMN_INT: return "int";
    case SQL_LOADER_COLUMN_STRING: return "string";
    case SQL_LOADER_COLUMN_DOUBLE: return "double";
    case SQL_LOADER_COLUMN_DATETIME: return "datetime";
    default: return nullptr;
  }
}

// Width in bytes of an integer's slot in a parameter row. AddColumn, the binding and SetIntCell
// have to agree on it: a column of 32 bits takes 4 bytes, one of 33 takes 8.
int64_t IntValueArea(int32_t bits) { return bits <= 32 ? 4 : 8; }

// The UTC calendar fields of seconds since 1970; a time the calendar text cannot hold
// (before 1970, after year 9999) is the start of 1970.
void SplitTime(int64_t seconds, struct tm& fields) {
  constexpr int64_t kLastSecond = 253402300799;  // 31/Dec/9999 23:59:59
  if (seconds < 0 || seconds > kLastSecond) seconds = 0;
  time_t t = static_cast<time_t>(seconds);
  // The reentrant form fills the caller's struct; plain gmtime would hand out storage shared
  // between threads.
  gmtime_r(&t, &fields);
}

// Decimal text of a signed 64-bit number into buffer (at least 21 bytes); returns its
// length.
size_t IntegerText(int64_t value, char* buffer) {
  char digits[24];
  size_t n = 0;
  // The sign is removed in unsigned arithmetic, because -9223372036854775808 has no positive
  // int64_t; 0 minus its unsigned form gives 9223372036854775808.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out last first, 305 as 5, 0, 3, and are copied back in reverse below. The body
  // runs once even for 0, which gives "0". No closing zero is written, so the caller must use the
  // returned length.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t length = 0;
  if (value < 0) buffer[length++] = '-';
  while (n > 0) buffer[length++] = digits[--n];
  return length;
}

// UTF-8 to UTF-16LE units (at most capacity - 1 of them, then a zero); a byte that
// starts no valid sequence becomes U+FFFD. Returns the number of units.
size_t Utf8ToUtf16(const char* text, size_t size, uint16_t* out, size_t capacity) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + size;
  size_t n = 0;
  // One unit stays free for the closing zero. A text of n bytes gives at most n units (four bytes
  // become two), so a buffer of the column's length plus one holds what CutText lets through.
  while (p < end && n + 1 < capacity) {
    uint32_t c = *p;
    int extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07;
      extra = 3;
    } else {
      out[n++] = 0xFFFD;
      p++;
      continue;
    }
    // The sequence would run past the end of the text. Just its first byte is replaced, and the
    // bytes after it are judged afresh: E2 82 at the end gives U+FFFD twice.
    if (end - p <= extra) {
      out[n++] = 0xFFFD;
      p++;
      continue;
    }
    bool valid = true;
    for (int i = 1; i <= extra; i++) {
      if ((p[i] & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      c = (c << 6) | (p[i] & 0x3F);
    }
    // Decoding starts again at the byte after the lead byte, so a good character behind a broken
    // one is kept: C3 41 gives U+FFFD and then "A".
    if (!valid) {
      out[n++] = 0xFFFD;
      p++;
      continue;
    }
    p += extra + 1;
    if (c >= 0x10000) {
      // Both halves of the pair must fit in front of the closing zero; otherwise the text ends
      // here rather than with half a character.
      if (n + 2 >= capacity) break;
      // U+1F600, for example, leaves F600 after the subtraction; its upper bits 3D give D83D and
      // its lower ten bits 200 give DE00.
      c -= 0x10000;
      out[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out[n++] = static_cast<uint16_t>(c);
    }
  }
  out[n] = 0;
  return n;
}

// A path as a single-quoted literal of the dialect.
std::string QuotedPath(const sstring& path, SQLServerType type) {
  return std::string("'") + EscapeSQLStringLiteral(path.text, type).text + "'";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and columns

SQLTableLoader::SQLTableLoader(ThreadStruct* threadStruct, SQLConnection* sqlConnection, const char* table,
                               bool createFlag, bool temporaryFlag, bool aggregatedFlag)
    : ownerThread(threadStruct),
      tableName(table),
      create(createFlag),
      temporary(temporaryFlag),
      connection(sqlConnection),
      serverType(sqlConnection->GetServerType()),
      aggregated(aggregatedFlag) {
  sstring blockText;
  if (ProfileText(threadStruct, "database.tuning.load_data_rows_per_block", blockText)) {
    char* end = nullptr;
    // Text that is not a number reads as 0 and so gives blocks of a single row. When the option is
    // missing, the member keeps the value it had.
    long long n = strtoll(blockText.text, &end, 10);
    // A block holds at least one row.
    rowsPerBlock = n > 0 ? n : 1;
  }
  // Kept as text and compared where a method is chosen. A name that no branch asks for selects the
  // default of the server type: a load file on MySQL, parameter arrays on Oracle and SQL Server.
  ProfileText(threadStruct, "database.options.server.bulk_import_method", bulkImportMethod);
  connection->UseDatabase(threadStruct, nullptr, true);
}

// Allowed to raise, because the load may fail here and a raise out of an ordinary destructor ends
// the program. The error reaches the caller only when no other exception is on its way; calling
// Finish beforehand lets a failed load be handled in the usual place.
SQLTableLoader::~SQLTableLoader() noexcept(false) {
  if (!finished) {
    // A loader that is dropped while an error is on its way still tries to finish (the
    // rows it holds were accepted); what goes wrong then must not replace that error.
    if (std::uncaught_exceptions() > 0) {
      try {
        Finish(ownerThread);
      } catch (...) {
      }
    } else {
      try {
        Finish(ownerThread);
      } catch (...) {
        // A raise out of the destructor's body skips the release at its end, so it is done before
        // the error goes on.
        ReleaseResources(ownerThread);
        throw;
      }
    }
  }
  ReleaseResources(ownerThread);
}

// Appends a column and lays out its place in a parameter row: the value, padding to 8 bytes, then
// an 8-byte indicator. Starting from an empty row, a 32-bit integer has its value at 0 and
// indicator at 8; a string of length 10 after it starts at 16, takes 2 * 11 = 22 bytes up to 38,
// and has its indicator at 40, for a row of 48 bytes. For an integer, length counts bits; for a
// string, it limits the bytes of UTF-8.
void SQLTableLoader::AddColumn(ThreadStruct* ts, int32_t type, const char* name, int32_t length,
                               bool autoIncrement) {
  if (prepared)
    RAISE_ESCAPED_MESSAGE(
        ts, std::string("Internal Error: column ") + name + " added to a table loader after its first row");
  if (type == SQL_LOADER_COLUMN_STRING && length <= 0)
    RAISE_ESCAPED_MESSAGE(ts, std::string("No length specified for string field ") + name);
  SQLTableLoaderColumn column;
  column.type = type;
  column.name = name;
  column.length = length;
  column.autoIncrement = autoIncrement;
  // OpenInternalTable later chooses the local column type by this field number. A name in double
  // quotes that is not found as written is looked up once more without them.
  if (find_database_fields_info(ts) != nullptr) {
    if (strcmp(name, "bottomleveldate") == 0) {
      column.databaseFieldNum = get_database_fields_info(ts)->date_time_dbfieldnum;
    } else {
      column.databaseFieldNum = get_database_field_num(ts, name);
      size_t size = strlen(name);
      if (column.databaseFieldNum == -1 && size >= 2 && name[0] == '"' && name[size - 1] == '"') {
        std::string unquoted;
        for (const char* p = name; *p != '\0'; p++)
          if (*p != '"') unquoted.push_back(*p);
        column.databaseFieldNum = get_database_field_num(ts, unquoted.c_str());
      }
    }
  }
  column.valueOffset = runningRowSize;
  switch (type) {
    case SQL_LOADER_COLUMN_INT: runningRowSize += IntValueArea(length); break;
    case SQL_LOADER_COLUMN_DATETIME: runningRowSize += static_cast<int64_t>(sizeof(SQL_TIMESTAMP_STRUCT)); break;
    case SQL_LOADER_COLUMN_DOUBLE: runningRowSize += 8; break;
    case SQL_LOADER_COLUMN_STRING: runningRowSize += 2 * (static_cast<int64_t>(length) + 1); break;
    default:
      RAISE_ESCAPED_MESSAGE(ts, "Internal Error: Unknown field type " + std::to_string(type));
  }
  // Indicator words stay 8-byte aligned.
  runningRowSize = (runningRowSize + 7) & ~static_cast<int64_t>(7);
  column.indicatorOffset = runningRowSize;
  runningRowSize += 8;
  columns.push_back(column);
  // Where each run of integer-like columns ends, for SetIntCells to check a run at once:
  // a new integer-like column moves the end of every column of the run before it (they
  // all ended where it starts).
  bool intLike = type == SQL_LOADER_COLUMN_INT || type == SQL_LOADER_COLUMN_DATETIME;
  uint32_t count = static_cast<uint32_t>(columns.size());
  // Columns int, int, double, datetime give 2, 2, 2, 4. The double at index 2 ends at its own
  // index, so no run that starts there passes the check in SetIntCellsNotHeld.
  intRunEnd.push_back(intLike ? count : count - 1);
  for (uint32_t i = count - 1; intLike && i > 0 && intRunEnd[i - 1] == count - 1; i--) intRunEnd[i - 1] = count;
}

// ---------------------------------------------------------------------------------------
// Preparing the load

void SQLTableLoader::PrepareLoad(ThreadStruct* ts) {
  if (prepared) return;
  // Set before the work, not after it: when a step below raises, the Finish that follows does not
  // drop and create the table a second time.
  prepared = true;
  rowsInBlock = 0;
  currentColumn = 0;

  sstring names;
  sstring marks;
  oracleColumnList = sstring();
  for (size_t i = 0; i < columns.size(); i++) {
    const SQLTableLoaderColumn& c = columns[i];
    if (i > 0) {
      names += ", ";
      marks += ", ";
      oracleColumnList += ", ";
    }
    names += c.name;
    marks += "?";
    oracleColumnList += c.name;
    if (c.type == SQL_LOADER_COLUMN_DATETIME) oracleColumnList += " TIMESTAMP \"YYYY-MM-DD HH24:MI:SS\"";
  }
  // Only the parameter arrays send this statement. For columns a and b of table t it reads: insert
  // into t (a, b) values (?, ?).
  insertStatement = sstring("insert into ") + tableName + " (" + names + ") values (" + marks + ")";

  // Comes before the destination is opened, because the insert is prepared against this table and
  // OpenInternalTable asks whether the table exists.
  if (create) CreateTable(ts);

  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
      if (bulkImportMethod == "odbc_parameter_arrays")
        RAISE_ESCAPED_MESSAGE(ts, "The bulk import method odbc_parameter_arrays needs an ODBC back end");
      destination = Destination::kLoadFile;
      break;
    case SQL_SERVER_TYPE_ODBC_MYSQL:
      destination =
          bulkImportMethod == "odbc_parameter_arrays" ? Destination::kParameterArrays : Destination::kLoadFile;
      break;
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      if (bulkImportMethod == "sqlldr") {
        if (std::ostream* debug = ts->DebugLine(0)) *debug << "Using sqlldr import method\n";
        destination = Destination::kLoadFile;
      } else {
        destination = Destination::kParameterArrays;
      }
      break;
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      if (bulkImportMethod == "bulk_insert") {
        if (std::ostream* debug = ts->DebugLine(0)) *debug << "Using bulk insert import method\n";
        destination = Destination::kLoadFile;
      } else {
        destination = Destination::kParameterArrays;
      }
      break;
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      destination = Destination::kInternalTable;
      break;
  }
  switch (destination) {
    case Destination::kLoadFile: OpenLoadDataFile(ts); break;
    case Destination::kInternalTable: OpenInternalTable(ts); break;
    case Destination::kParameterArrays: PrepareParameterArrays(ts); break;
    case Destination::kNone: break;
  }
  // Whole rows are held back where each row is only integers to store (no counter to
  // take a value from).
  if (internalTable != nullptr && !columns.empty() && intRunEnd[0] == columns.size()) {
    bool counted = false;
    const LocalFileTable::CellLayout* layout = internalTable->GetCellLayout();
    // Both the loader's flag and the table's own layout are asked, since an existing table may
    // count a column that this loader did not declare as counting.
    for (size_t c = 0; c < columns.size(); c++) counted = counted || columns[c].autoIncrement || layout[c].autoIncrement;
    if (!counted) {
      heldRowWidth = columns.size();
      // Must be a power of two, as the tests for a full batch mask with heldLimit - 1. Because
      // rowsInBlock starts at the rows already in the table, a limit of 128 and 1000 existing rows
      // put the first store after 24 rows, at 1024, and the following ones 128 rows apart.
      heldLimit = storedRowsVisit != nullptr ? StoredRowsPerSweep() : kHeldRows;
      heldCells.resize(static_cast<size_t>(heldLimit) * heldRowWidth);
    }
  }
}

// Replaces a table of the same name: the old one is dropped together with its rows before the new
// one is built from the declared columns.
void SQLTableLoader::CreateTable(ThreadStruct* ts) {
  connection->DropTableIfExistsByName(ts, tableName);
  QueryBuilder builder(ts, serverType);
  builder.SetCreateTable(ts, tableName, temporary);
  for (const SQLTableLoaderColumn& c : columns) {
    switch (c.type) {
      case SQL_LOADER_COLUMN_STRING: {
        std::string type;
        if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL) {
          // The declared width depends on the server: a length of 50 becomes nvarchar(100) here
          // but varchar2(50) on Oracle.
          type = "nvarchar(" + std::to_string(2 * static_cast<int64_t>(c.length)) + ")";
        } else if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE) {
          type = "varchar2(" + std::to_string(c.length) + ")";
        } else {
          // Texts compare byte for byte, as the item dictionaries do.
          type = IsMySQLKind() ? MySQLTextColumnType(c.length).text : "varchar(" + std::to_string(c.length) + ")";
        }
        builder.AddColumn(ts, c.name.text, type.c_str());
        break;
      }
      case SQL_LOADER_COLUMN_DOUBLE: builder.AddColumn(ts, c.name.text, "double precision"); break;
      case SQL_LOADER_COLUMN_DATETIME: builder.AddDateTimeColumn(ts, c.name.text); break;
      default:
        if (c.autoIncrement) {
          builder.AddAutoIncrementColumn(ts, c.name.text);
        } else {
          builder.AddColumn(ts, c.name.text, connection->GetIntegerTypeName(c.length));
        }
        break;
    }
  }
  // Creating a table gives no rows to read, so the returned result is deleted at once.
  delete builder.Execute(ts, connection);
}

void SQLTableLoader::OpenInternalTable(ThreadStruct* ts) {
  // Ownership passes from madeTable to internalTable before a later step can raise, so
  // ReleaseResources finds the table under one of the two pointers and releases it once.
  LocalFileTable* made = madeTable;
  madeTable = nullptr;
  if (made != nullptr || LocalFileTable::TableExists(ts, tableName)) {
    internalTable = made != nullptr ? made : NewLocalFileTable(ts, nullptr, tableName.text, false, false, nullptr, false, 0);
    // For a local table rowsInBlock is the index of the next row in the whole table, not in a
    // block, so new rows go behind those already stored.
    rowsInBlock = internalTable->GetNumRows();
    // Cells are stored by position; with another number of columns the values would not line up
    // with the table's columns.
    if (internalTable->numColumns != static_cast<int32_t>(columns.size()))
      RAISE_ESCAPED_MESSAGE(ts, std::string("Internal Error: table ") + tableName.text + " has " +
                                    std::to_string(internalTable->numColumns) + " columns, but its loader declares " +
                                    std::to_string(columns.size()));
    if (optimizeStoredRows) storedRowsVisit = BeginOptimizingStoredRows(ts, internalTable);
    return;
  }
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
  try {
    DatabaseFieldsInfo* fields = find_database_fields_info(ts);
    for (const SQLTableLoaderColumn& c : columns) {
      std::string name;
      // Double quotes belong to the SQL text of a name; the local table's column gets the bare
      // name.
      for (const char* p = c.name.text; *p != '\0'; p++)
        if (*p != '"') name.push_back(*p);
      ConfigNode* column = EnsureTableNode(ts, header, name.c_str());
      SetTableTextNode(ts, column, "field_name", name.c_str());
      DatabaseFieldInfo* field =
          (fields != nullptr && c.databaseFieldNum >= 0) ? fields->GetFieldInfo(ts, c.databaseFieldNum) : nullptr;
      switch (c.type) {
        case SQL_LOADER_COLUMN_STRING:
          RAISE_ESCAPED_MESSAGE(
              ts,
              "Internal: Attempt to add string field to internal_sql database, which does not support "
              "string fields");
        case SQL_LOADER_COLUMN_DOUBLE:
          SetTableTextNode(ts, column, "table_field_type", "float");
          if (field != nullptr) SetTableTextNode(ts, column, "database_field_name", field->GetName(ts).text);
          break;
        case SQL_LOADER_COLUMN_DATETIME: SetTableTextNode(ts, column, "table_field_type", "int"); break;
        default:
          // An integer column takes its stored type from its database field: int when there is
          // none, database_itemnum when the field holds strings, so that the cells are item
          // numbers, and otherwise the field's aggregated or single value type, with int again
          // when that type is empty.
          if (field == nullptr) {
            SetTableTextNode(ts, column, "table_field_type", "int");
          } else if (field->GetType(ts) == DATABASE_FIELD_TYPE_STRING) {
            SetTableTextNode(ts, column, "table_field_type", "database_itemnum");
            SetTableTextNode(ts, column, "field_name", field->GetName(ts).text);
            SetTableTextNode(ts, column, "database_field_name", field->GetName(ts).text);
          } else {
            const sstring& type = aggregated ? field->GetAggregatedValueSQLType(ts) : field->GetSingleValueSQLType(ts);
            SetTableTextNode(ts, column, "table_field_type", type.IsEmpty() ? "int" : type.text);
          }
          break;
      }
    }
    internalTable = NewLocalFileTable(ts, header, tableName.text, false, false, nullptr, false, 0);
  } catch (...) {
    // The header is needed just while the table is made and belongs to this method, so it is
    // deleted on both ways out.
    delete_ConfigNode(ts, header);
    throw;
  }
  delete_ConfigNode(ts, header);
  rowsInBlock = 0;
  if (optimizeStoredRows) storedRowsVisit = BeginOptimizingStoredRows(ts, internalTable);
}

// Rows lie one after another in rowBuffer, and the statement is bound to addresses in the first
// one; with the row size as bind type the driver steps to the others itself. With rows of 48
// bytes, the value at offset 16 of row 2, counted from 0, is read at 2 * 48 + 16 = 112. Buffer and
// status array must stay where they are until the statement is freed.
void SQLTableLoader::PrepareParameterArrays(ThreadStruct* ts) {
  rowSize = runningRowSize;
  rowBuffer = static_cast<char*>(MM_ALLOCATE(ts, rowSize * rowsPerBlock, "allocating SQLTableLoader buffer"));
  memset(rowBuffer, 0, static_cast<size_t>(rowSize * rowsPerBlock));
  if (std::ostream* debug = DebugSqlTableLoader(ts, 'q')) *debug << "Setting up prepared query: " << insertStatement.text << "\n";
  paramStatus = static_cast<uint16_t*>(
      MM_ALLOCATE(ts, static_cast<int64_t>(sizeof(uint16_t)) * rowsPerBlock, "allocating SQLTableLoader status array"));
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection->GetODBCConnectionHandle(), &handle)))
    RAISE_ESCAPED_MESSAGE(
        ts, std::string("Unable to create ODBC statement ") + connection->ODBCDiagnosticMessage(nullptr).text);
  // Stored in the member before the first check, so that ReleaseResources frees the handle when a
  // step below raises.
  statement = handle;
  auto check = [&](SQLRETURN r, const char* text, const char* after) {
    if (!SQL_SUCCEEDED(r))
      RAISE_ESCAPED_MESSAGE(ts, std::string(text) + connection->ODBCDiagnosticMessage(handle).text + after);
  };
  check(SQLPrepare(handle, reinterpret_cast<SQLCHAR*>(insertStatement.text), SQL_NTS), "Unable to prepare ODBC query: ",
        "");
  // Sets the full block size and so finds out early whether the driver takes parameter arrays;
  // ExecuteParameterArrays sets the actual number of rows for each block.
  check(SQLSetStmtAttr(handle, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(rowsPerBlock), 0),
        "Unable to specify rows per block: ", "; this ODBC driver may not support SQL_ATTR_PARAMSET_SIZE");
  check(SQLSetStmtAttr(handle, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(rowSize), 0),
        "Unable to specify size of entry: ", "");
  check(SQLSetStmtAttr(handle, SQL_ATTR_PARAM_STATUS_PTR, paramStatus, 0), "Unable set ItemParamStatusArray: ", "");
  // The driver writes to this member when the statement is executed, so the loader object must not
  // move while the statement lives.
  check(SQLSetStmtAttr(handle, SQL_ATTR_PARAMS_PROCESSED_PTR, &rowsProcessed, 0), "Unable set ItemParamsProcessed: ",
        "");
  for (size_t i = 0; i < columns.size(); i++) {
    const SQLTableLoaderColumn& c = columns[i];
    SQLPOINTER value = rowBuffer + c.valueOffset;
    SQLLEN* indicator = reinterpret_cast<SQLLEN*>(rowBuffer + c.indicatorOffset);
    // ODBC counts parameters from 1, the column list from 0.
    SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
    switch (c.type) {
      case SQL_LOADER_COLUMN_DATETIME:
        check(SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, 0, value,
                               sizeof(SQL_TIMESTAMP_STRUCT), indicator),
              "Unable to bind datetime: ", "");
        break;
      case SQL_LOADER_COLUMN_DOUBLE:
        check(SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 8, 0, value, 8, indicator),
              "Unable to bind double: ", "");
        break;
      case SQL_LOADER_COLUMN_STRING:
        check(SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                               static_cast<SQLULEN>(c.length), 0, value, 2 * (static_cast<SQLLEN>(c.length) + 1),
                               indicator),
              "Unable to bind string: ", "");
        break;
      case SQL_LOADER_COLUMN_INT:
        // Every column above 32 bits travels as a 64-bit integer, on every back end, so
        // sums and byte counts above 2^31 arrive whole.
        if (IntValueArea(c.length) == 4) {
          check(SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 4, 0, value, 4, indicator),
                "Unable to bind integer: ", "");
        } else {
          check(SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 8, 0, value, 8,
                                 indicator),
                "Unable to bind big integer: ", "");
        }
        break;
      default:
        RAISE_ESCAPED_MESSAGE(ts, "Internal Error: unknown field type");
    }
  }
}

// ---------------------------------------------------------------------------------------
// Load files

void SQLTableLoader::OpenLoadDataFile(ThreadStruct* ts) {
  if (loadFile != nullptr)
    RAISE_ESCAPED_MESSAGE(ts, "SQLTableLoader::OpenLoadDataFile() called, but file is already open");
  sstring loadDirectory;
  ProfileText(ts, "database.options.server.load_data_directory", loadDirectory);
  // Process number and counter together keep apart the files of several loaders and of several
  // processes on one machine. The first file of process 4711 is sql_load_data_4711_seq0.tsv, and
  // each later block takes a new number.
  int64_t sequence = loadFileSequence.fetch_add(1);
  sstring name = sstring("sql_load_data_") + DecimalText(static_cast<int64_t>(getpid())) + "_seq" +
                 DecimalText(sequence) + ".tsv";
  bool serverFolder = false;
  if (serverType == SQL_SERVER_TYPE_MYSQL && bulkImportMethod == "load_data_server_infile") {
    if (loadDirectory.IsEmpty())
      RAISE_ESCAPED_MESSAGE(
          ts,
          "The profile option database.options.server.load_data_directory must be specified when using "
          "load_data_server_infile as bulk import method");
    serverFolder = true;
  } else if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL) {
    if (loadDirectory.IsEmpty())
      RAISE_ESCAPED_MESSAGE(
          ts,
          "The profile option database.options.server.load_data_directory must be specified when using "
          "bulk_insert as bulk import method");
    serverFolder = true;
  }
  if (serverFolder) {
    loadFilePath = JoinPath(loadDirectory, name);
    sstring onServer;
    ProfileText(ts, "database.options.server.load_data_directory_on_server", onServer);
    // The server may see the folder under another path than this process does; that second path is
    // used for SQL Server only. The file is written and deleted under loadFilePath, and named to
    // the server by loadFileServerPath.
    loadFileServerPath = (serverType == SQL_SERVER_TYPE_ODBC_MSSQL && !onServer.IsEmpty()) ? JoinPath(onServer, name)
                                                                                           : loadFilePath;
  } else {
    loadFilePath = TaskTemporaryFilePath(ts, name);
    loadFileServerPath = loadFilePath;
  }
  // The file holds log data: only its owner may read it, unless the database server
  // itself must read it from a folder the profile names for that.
  mode_t mode = serverFolder ? 0640 : 0600;
  // The call has to create the file itself. A leftover of the same name, for instance from an
  // ended process that had the same number, is removed and the creation is tried once more.
  int fd = open(loadFilePath.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    unlink(loadFilePath.text);
    fd = open(loadFilePath.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd < 0) {
    // Saved first, because the calls that build the message may change errno.
    int error = errno;
    SetErrorParameter(ts, 1, loadFilePath);
    SetErrorParameter(ts, 2, sstring(strerror(error)));
    RAISE_ESCAPED_MESSAGE(ts,
                          std::string("Unable to create the load file ") + loadFilePath.text + ": " + strerror(error));
  }
  // open applies the process umask: under 077 a mode of 0640 would become 0600 and the server's
  // group could not read the file, so the mode is set again.
  if (serverFolder) fchmod(fd, mode);
  loadFile = fdopen(fd, "wb");
  if (loadFile == nullptr) {
    close(fd);
    RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to open the load file ") + loadFilePath.text);
  }
  constexpr size_t kBufferSize = 1 << 20;
  // One buffer of 1 MiB is kept for the files of successive blocks. setvbuf has to come before the
  // first write, and the buffer must outlive the open stream. When there is no memory for it, the
  // stream keeps its standard buffer.
  if (loadFileBuffer == nullptr) loadFileBuffer = static_cast<char*>(malloc(kBufferSize));
  if (loadFileBuffer != nullptr) setvbuf(loadFile, loadFileBuffer, _IOFBF, kBufferSize);
  if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE) WriteControlFileHeader(ts);
}

// With INFILE * and BEGINDATA sqlldr reads the rows out of the control file itself, so the load
// file is control file and data in one. The header must stand in front of the first row, and each
// block's new file gets its own.
void SQLTableLoader::WriteControlFileHeader(ThreadStruct* ts) {
  std::string header = std::string("LOAD DATA\nINFILE *\nAPPEND INTO TABLE ") + tableName.text +
                       "\nFIELDS TERMINATED BY X'09'\n  ( " + oracleColumnList.text + " )\nBEGINDATA\n";
  fwrite(header.data(), 1, header.size(), loadFile);
}

void SQLTableLoader::CloseLoadFile(ThreadStruct* ts, bool raise) {
  if (loadFile == nullptr) return;
  // fclose writes out what is still buffered, so a full disk may show only there; an error from
  // either step counts as a failed file.
  bool failed = ferror(loadFile) != 0;
  if (fclose(loadFile) != 0) failed = true;
  loadFile = nullptr;
  if (failed && raise) RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to write the load file ") + loadFilePath.text);
}

void SQLTableLoader::DeleteLoadFiles() {
  // An empty path means that no file is current, which lets ReleaseResources call this after
  // UploadChunk has deleted its file. For Oracle the log and bad files go too, and the parameter
  // file in case a raise in RunSqlldr left it behind.
  if (loadFilePath.IsEmpty()) return;
  unlink(loadFilePath.text);
  if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE) {
    unlink((std::string(loadFilePath.text) + ".log").c_str());
    unlink((std::string(loadFilePath.text) + ".bad").c_str());
    unlink((std::string(loadFilePath.text) + ".par").c_str());
  }
}

void SQLTableLoader::WriteEscapedText(const char* text, size_t size) {
  // The unlocked writes below save a lock for each character and need the stream to be used by one
  // thread at a time.
  FILE* f = loadFile;
  if (IsMySQLKind()) {
    // LOAD DATA reads these escapes back, so a value's own separators stay inside it.
    for (size_t i = 0; i < size; i++) {
      char ch = text[i];
      switch (ch) {
        case '\\': putc_unlocked('\\', f); putc_unlocked('\\', f); break;
        case '\t': putc_unlocked('\\', f); putc_unlocked('t', f); break;
        case '\n': putc_unlocked('\\', f); putc_unlocked('n', f); break;
        case '\r': putc_unlocked('\\', f); putc_unlocked('r', f); break;
        default: putc_unlocked(ch, f); break;
      }
    }
    return;
  }
  // BULK INSERT and sqlldr read no escapes: a separator inside a value becomes a blank
  // rather than a new column or row.
  for (size_t i = 0; i < size; i++) {
    char ch = text[i];
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
    putc_unlocked(ch, f);
  }
}

// ---------------------------------------------------------------------------------------
// Cells

SQLTableLoaderColumn& SQLTableLoader::CellColumn(ThreadStruct* ts, const char* setterType, int32_t accepted1,
                                                 int32_t accepted2) {
  PrepareLoad(ts);
  // Held rows come earlier in the table than this cell, which is written at once, so they have to
  // be stored first.
  if (heldRows > 0) StoreHeldRows(ts);
  // NextColumn sets currentColumn back to 0 at the end of a row, so it can reach the column count
  // only when no column was declared.
  if (currentColumn >= columns.size())
    RAISE_ESCAPED_MESSAGE(ts, std::string("Internal Error: Attempt to load ") + setterType + " value into table " +
                                  tableName.text + ", which has no columns");
  SQLTableLoaderColumn& c = columns[currentColumn];
  // A setter must match the declared type of the column whose turn it is, which also catches cells
  // set in the wrong order. SetIntCell names two types because it serves datetime columns as well.
  if (c.type != accepted1 && c.type != accepted2) {
    const char* typeName = ColumnTypeName(c.type);
    if (typeName == nullptr) RAISE_ESCAPED_MESSAGE(ts, "Unknown STL type; " + std::to_string(c.type));
    RAISE_ESCAPED_MESSAGE(ts, std::string("Internal Error: Attempt to load ") + setterType + " value into a " +
                                  typeName + " STL table column " + std::to_string(currentColumn) + " (" + c.name.text +
                                  ")");
  }
  return c;
}

// Returns the caller's pointer when the text fits, otherwise a shortened copy in truncationBuffer,
// which the next cut overwrites. The length counts bytes: with length 2 the bytes 61 C3 A9 would
// be cut inside the last character, so the cut moves back to 1 and only 61 remains.
const char* SQLTableLoader::CutText(ThreadStruct* ts, const char* text, int32_t length, size_t& size) {
  size = strlen(text);
  if (size <= static_cast<size_t>(length)) return text;
  // Cut at the last character boundary within the length, so no UTF-8 sequence is split.
  size_t cut = static_cast<size_t>(length);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  if (truncationBufferSize < length + 2) {
    truncationBuffer = static_cast<char*>(
        MM_REALLOCATE(ts, truncationBuffer, static_cast<int64_t>(length) + 2, "reallocating truncated value buffer"));
    truncationBufferSize = static_cast<int64_t>(length) + 2;
  }
  memcpy(truncationBuffer, text, cut);
  truncationBuffer[cut] = '\0';
  size = cut;
  return truncationBuffer;
}

void SQLTableLoader::SetIntCell(ThreadStruct* ts, const char* columnName, int64_t value) {
  SQLTableLoaderColumn& c = CellColumn(ts, "int", SQL_LOADER_COLUMN_INT, SQL_LOADER_COLUMN_DATETIME);
  switch (destination) {
    case Destination::kLoadFile:
      if (value == kNullInteger) {
        // LOAD DATA reads an empty field as 0; \N is its NULL.
        if (IsMySQLKind()) fwrite("\\N", 1, 2, loadFile);
      } else {
        char text[24];
        fwrite(text, 1, IntegerText(value, text), loadFile);
      }
      break;
    case Destination::kParameterArrays: {
      char* row = RowAt(rowsInBlock);
      // SQL_NULL_DATA makes the driver send NULL whatever the slot holds.
      int64_t indicator = value == kNullInteger ? SQL_NULL_DATA : 0;
      if (c.type == SQL_LOADER_COLUMN_INT && IntValueArea(c.length) == 4) {
        // The NULL mark lies outside the 32-bit range and is let through here; the indicator
        // carries it, and the slot gets 0.
        if (value != kNullInteger && (value < INT32_MIN || value > INT32_MAX))
          RAISE_ESCAPED_MESSAGE(ts, "Internal Error: value " + std::to_string(value) +
                                        " does not fit the 32-bit column " + c.name.text + " of table " +
                                        tableName.text);
        int32_t narrow = value == kNullInteger ? 0 : static_cast<int32_t>(value);
        memcpy(row + c.valueOffset, &narrow, 4);
      } else if (c.type == SQL_LOADER_COLUMN_DATETIME) {
        // Zeroing sets the fraction, which is not filled in below, and gives a NULL cell a defined
        // content.
        SQL_TIMESTAMP_STRUCT stamp;
        memset(&stamp, 0, sizeof(stamp));
        if (value != kNullInteger) {
          struct tm f;
          SplitTime(value, f);
          stamp.year = static_cast<SQLSMALLINT>(f.tm_year + 1900);
          stamp.month = static_cast<SQLUSMALLINT>(f.tm_mon + 1);
          stamp.day = static_cast<SQLUSMALLINT>(f.tm_mday);
          stamp.hour = static_cast<SQLUSMALLINT>(f.tm_hour);
          stamp.minute = static_cast<SQLUSMALLINT>(f.tm_min);
          stamp.second = static_cast<SQLUSMALLINT>(f.tm_sec);
        }
        memcpy(row + c.valueOffset, &stamp, sizeof(stamp));
      } else {
        int64_t wide = value == kNullInteger ? 0 : value;
        memcpy(row + c.valueOffset, &wide, 8);
      }
      // Value and indicator are both rewritten for a cell, here as in the other setters, so
      // nothing of the previous block shows through in the reused buffer.
      memcpy(row + c.indicatorOffset, &indicator, 8);
      break;
    }
    case Destination::kInternalTable:
      internalTable->SetIntCellDirect(ts, rowsInBlock, currentColumn, value);
      break;
    case Destination::kNone: break;
  }
  NextColumn(ts);
}

void SQLTableLoader::SetDoubleCell(ThreadStruct* ts, double value) {
  SQLTableLoaderColumn& c = CellColumn(ts, "double", SQL_LOADER_COLUMN_DOUBLE, SQL_LOADER_COLUMN_DOUBLE);
  switch (destination) {
    case Destination::kLoadFile:
      // The largest double is the NULL float of local tables.
      if (value == kNullDouble) {
        if (IsMySQLKind()) fwrite("\\N", 1, 2, loadFile);
      } else {
        // Seventeen significant digits let a double be read back to the same value; 0.1 is written
        // as 0.10000000000000001.
        fprintf(loadFile, "%.17g", value);
      }
      break;
    case Destination::kParameterArrays: {
      char* row = RowAt(rowsInBlock);
      int64_t indicator = value == kNullDouble ? SQL_NULL_DATA : 0;
      memcpy(row + c.valueOffset, &value, 8);
      memcpy(row + c.indicatorOffset, &indicator, 8);
      break;
    }
    case Destination::kInternalTable: internalTable->SetFloatCell(ts, rowsInBlock, currentColumn, value); break;
    case Destination::kNone: break;
  }
  NextColumn(ts);
}

void SQLTableLoader::SetStringCell(ThreadStruct* ts, const char* columnName, const char* text) {
  SQLTableLoaderColumn& c = CellColumn(ts, "string", SQL_LOADER_COLUMN_STRING, SQL_LOADER_COLUMN_STRING);
  // A string cell has no NULL: a null pointer is loaded as the empty text.
  if (text == nullptr) text = "";
  size_t size = 0;
  const char* cut = CutText(ts, text, c.length, size);
  switch (destination) {
    case Destination::kLoadFile: WriteEscapedText(cut, size); break;
    case Destination::kParameterArrays: {
      char* row = RowAt(rowsInBlock);
      uint16_t* units = reinterpret_cast<uint16_t*>(row + c.valueOffset);
      // The slot has room for length + 1 units, as AddColumn laid it out. The indicator below is
      // the size in bytes without the closing zero, 10 for five units.
      size_t count = Utf8ToUtf16(cut, size, units, static_cast<size_t>(c.length) + 1);
      int64_t indicator = static_cast<int64_t>(2 * count);
      memcpy(row + c.indicatorOffset, &indicator, 8);
      break;
    }
    case Destination::kInternalTable: internalTable->SetStringCell(ts, rowsInBlock, currentColumn, cut); break;
    case Destination::kNone: break;
  }
  NextColumn(ts);
}

void SQLTableLoader::SetDateTimeCell(ThreadStruct* ts, const char* columnName, int64_t seconds) {
  SQLTableLoaderColumn& c = CellColumn(ts, "datetime", SQL_LOADER_COLUMN_DATETIME, SQL_LOADER_COLUMN_DATETIME);
  (void)c;
  switch (destination) {
    case Destination::kLoadFile: {
      struct tm f;
      SplitTime(seconds, f);
      // Second 86400 is written as 1970-01-02 00:00:00, the form that the timestamp mask in the
      // sqlldr column list describes.
      fprintf(loadFile, "%04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
              f.tm_min, f.tm_sec);
      break;
    }
    case Destination::kParameterArrays: {
      // The same timestamp as an integer cell of a datetime column.
      SQLTableLoaderColumn& column = columns[currentColumn];
      char* row = RowAt(rowsInBlock);
      SQL_TIMESTAMP_STRUCT stamp;
      memset(&stamp, 0, sizeof(stamp));
      struct tm f;
      SplitTime(seconds, f);
      stamp.year = static_cast<SQLSMALLINT>(f.tm_year + 1900);
      stamp.month = static_cast<SQLUSMALLINT>(f.tm_mon + 1);
      stamp.day = static_cast<SQLUSMALLINT>(f.tm_mday);
      stamp.hour = static_cast<SQLUSMALLINT>(f.tm_hour);
      stamp.minute = static_cast<SQLUSMALLINT>(f.tm_min);
      stamp.second = static_cast<SQLUSMALLINT>(f.tm_sec);
      int64_t indicator = 0;
      memcpy(row + column.valueOffset, &stamp, sizeof(stamp));
      memcpy(row + column.indicatorOffset, &indicator, 8);
      break;
    }
    case Destination::kInternalTable: internalTable->SetIntCell(ts, rowsInBlock, currentColumn, seconds); break;
    case Destination::kNone: break;
  }
  NextColumn(ts);
}

void SQLTableLoader::SetIntCells(ThreadStruct* ts, const int64_t* values, size_t count) {
  // A whole row where rows are held (which the load's preparing decided): held back
  // with the next ones (what NextColumn does for a row's end, the rest when they are
  // stored). Every other call takes the other path, which keeps this one short.
  if (int64_t* const slot = HeldRowSlot(count)) [[likely]] {
    // A caller may already have written its values into the slot; then there is nothing to copy.
    if (values != slot) memcpy(slot, values, count * sizeof(int64_t));
    heldRows++;
    rowsInBlock++;
    if (rowsInBlock == rowsPerBlock) [[unlikely]]
      connection->ClearTableNumRowsCache(ts, tableName);
    // True when the row count is a multiple of heldLimit; with 128 its low seven bits are then
    // zero. Storing at that point also keeps the held rows within heldCells.
    if ((rowsInBlock & (heldLimit - 1)) == 0) [[unlikely]]
      StoreHeldRows(ts);
    return;
  }
  SetIntCellsNotHeld(ts, values, count);
}

void SQLTableLoader::SetIntCellsNotHeld(ThreadStruct* ts, const int64_t* values, size_t count) {
  if (count == 0) return;
  // Once per load: the check is made here, not by a call on every row.
  if (!prepared) {
    PrepareLoad(ts);
    // Preparing may just have turned on the holding of rows, so a whole row goes back to
    // SetIntCells. As prepared is now set, this block is not entered a second time.
    if (count == heldRowWidth && currentColumn == 0) {
      SetIntCells(ts, values, count);
      return;
    }
  }
  if (heldRows > 0) StoreHeldRows(ts);
  // The values must stay within integer-like columns of the current row. With columns int, int,
  // double, two values from column 0 qualify (2 <= 2); three do not and are set one by one, where
  // the double column raises.
  bool direct = destination == Destination::kInternalTable && currentColumn < intRunEnd.size() &&
                currentColumn + count <= intRunEnd[currentColumn];
  if (!direct) {
    // Other destinations write each cell in its own form; a wrong column is raised there.
    for (size_t i = 0; i < count; i++) {
      if (currentColumn < columns.size() && columns[currentColumn].type == SQL_LOADER_COLUMN_DATETIME) {
        SetDateTimeCell(ts, nullptr, values[i]);
      } else {
        SetIntCell(ts, nullptr, values[i]);
      }
    }
    return;
  }
  // A local table takes both kinds as integers, and the whole run through one row image.
  internalTable->SetIntCellsDirect(ts, rowsInBlock, currentColumn, values, static_cast<uint32_t>(count));
  if (storedRowsVisit != nullptr) {
    // A complete row reaches the visit through the caller's pointer without a copy; NextColumn
    // uses and clears that pointer before this call returns. A row set in parts is gathered in
    // rowCells, and rowIntCells tells whether all of its columns came this way.
    if (currentColumn == 0 && count == columns.size()) {
      wholeRowCells = values;
    } else {
      if (rowCells.size() != columns.size()) rowCells.resize(columns.size());
      memcpy(rowCells.data() + currentColumn, values, count * sizeof(int64_t));
      rowIntCells += count;
    }
  }
  // NextColumn makes the last step, so that the end of a row is handled in one place: three cells
  // from column 0 move to 2 here and to 3 there.
  currentColumn += static_cast<uint32_t>(count - 1);
  NextColumn(ts);
}

// values holds the rows one after another, each as wide as the column list. They go to a local
// table in one call when every column is integer-like, no row has been begun and no visit has to
// see the rows; otherwise they pass through SetIntCells one by one.
void SQLTableLoader::SetIntRows(ThreadStruct* ts, const int64_t* values, int64_t rows) {
  if (rows <= 0) return;
  if (!prepared) PrepareLoad(ts);
  if (heldRows > 0) StoreHeldRows(ts);
  const size_t width = columns.size();
  const bool whole = destination == Destination::kInternalTable && storedRowsVisit == nullptr && currentColumn == 0 &&
                     width > 0 && intRunEnd[0] == width;
  if (!whole) {
    for (int64_t r = 0; r < rows; r++) SetIntCells(ts, values + static_cast<size_t>(r) * width, width);
    return;
  }
  // The rows land where SetIntCells would put them one by one (the table falls back to
  // that itself for an auto-increment column or rows not at its end).
  internalTable->AppendIntRows(ts, rowsInBlock, values, rows);
  // With blocks of 1000 rows, a step from 900 to 1200 passes the mark without meeting it, so the
  // count before the step is compared as well.
  const int64_t before = rowsInBlock;
  rowsInBlock += rows;
  // NextColumn forgets the cached row count when the count reaches a block: so here.
  if (before < rowsPerBlock && rowsInBlock >= rowsPerBlock) connection->ClearTableNumRowsCache(ts, tableName);
}

// Expects a prepared load that holds rows, and at most as many rows as lead to the next multiple
// of heldLimit: with a limit of 128 and rowsInBlock at 100 that is 28. More would step over the
// multiple that triggers the store and could run past the end of heldCells.
void SQLTableLoader::HoldIntRows(ThreadStruct* ts, const int64_t* values, int64_t rows) {
  const size_t width = heldRowWidth;
  const int64_t before = rowsInBlock;
  rowsInBlock += rows;
  // SetIntCells forgets the cached row count at the row that makes a block: so here.
  if (before < rowsPerBlock && rowsInBlock >= rowsPerBlock) [[unlikely]]
    connection->ClearTableNumRowsCache(ts, tableName);
  const bool stores = (rowsInBlock & (heldLimit - 1)) == 0;
  if (stores && heldRows == 0 && storedRowsVisit == nullptr) {
    // Nothing keeps the held cells past the store: the table takes the caller's.
    internalTable->AppendIntRows(ts, before, values, rows);
    return;
  }
  // A row at a time: copies of a row's size take memcpy's short vector path, where one
  // copy of the whole run took its string-move path at several times the instructions.
  int64_t* to = heldCells.data() + static_cast<size_t>(heldRows) * width;
  const size_t bytes = width * sizeof(int64_t);
  for (int64_t r = 0; r < rows; r++, to += width, values += width) memcpy(to, values, bytes);
  heldRows += rows;
  if (stores) StoreHeldRows(ts);
}

// Ends a cell and, after the last column, the row. In a load file a tab goes between cells, and
// the last cell is followed by the line end that the reading server is told to expect.
void SQLTableLoader::NextColumn(ThreadStruct* ts) {
  currentColumn++;
  if (currentColumn < columns.size()) {
    if (loadFile != nullptr) putc_unlocked('\t', loadFile);
    return;
  }
  rowsInBlock++;
  // Has to be 0 again before UploadChunk runs, as that refuses to send a block in the middle of a
  // row.
  currentColumn = 0;
  if (storedRowsVisit != nullptr) {
    // Stays null when part of the row came through the single-cell setters; the visit is then
    // given the row's index without its values.
    const int64_t* cells = wholeRowCells != nullptr ? wholeRowCells
                           : rowIntCells == columns.size() ? rowCells.data()
                                                           : nullptr;
    wholeRowCells = nullptr;
    rowIntCells = 0;
    OptimizeStoredRow(ts, storedRowsVisit, internalTable, rowsInBlock - 1, cells);
  }
  if (loadFile != nullptr) {
    if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL) {
      fwrite("\r\n", 1, 2, loadFile);
    } else if (IsMySQLKind()) {
      // No empty field after the last value: LOAD DATA counts an extra field as a
      // warning, and warnings fail the load.
      putc_unlocked('\n', loadFile);
    } else {
      fwrite("\t\n", 1, 2, loadFile);
    }
  }
  // Only a server is sent blocks. A local table already has its rows and goes on counting, so it
  // passes this mark at most once.
  if (rowsInBlock == rowsPerBlock) {
    if (internalTable == nullptr) {
      UploadChunk(ts, false);
      rowsInBlock = 0;
    }
    connection->ClearTableNumRowsCache(ts, tableName);
  }
}

void SQLTableLoader::StoreHeldRows(ThreadStruct* ts) {
  // Taken first: rows a failing table did not take are not offered to it again.
  const int64_t rows = heldRows;
  heldRows = 0;
  // The held rows are the last ones counted: with rowsInBlock at 1024 and 24 rows held they become
  // rows 1000 to 1023. They are appended before the visit is told of them, since it gets them by
  // their index in the table.
  const int64_t first = rowsInBlock - rows;
  internalTable->AppendIntRows(ts, first, heldCells.data(), rows);
  if (storedRowsVisit == nullptr) return;
  OptimizeStoredRows(ts, storedRowsVisit, internalTable, first, heldCells, rows);
  // The visit may have taken the buffer, leaving one of another size: nothing in it is
  // kept.
  const size_t cells = static_cast<size_t>(heldLimit) * heldRowWidth;
  if (heldCells.size() < cells) {
    heldCells.clear();
    heldCells.resize(cells);
  }
}

void SQLTableLoader::FlushTablePages(ThreadStruct* ts) {
  if (internalTable == nullptr) return;
  // Held rows are not in the table yet; without this step the flush would leave them out.
  if (heldRows > 0) StoreHeldRows(ts);
  internalTable->FlushDataPages(ts);
}

// ---------------------------------------------------------------------------------------
// Sending a block

void SQLTableLoader::UploadChunk(ThreadStruct* ts, bool final) {
  // Happens when the last block was exactly full or no row came at all. A load file already opened
  // for further rows is then closed and deleted by ReleaseResources.
  if (rowsInBlock == 0) return;
  PrepareLoad(ts);
  if (currentColumn != 0)
    RAISE_ESCAPED_MESSAGE(ts, "Internal Error: currentBufferColumn=" + std::to_string(currentColumn) +
                                  " in UploadChunk() for " + tableName.text);
  if (std::ostream* debug = DebugSqlTableLoader(ts, 'q'))
    *debug << "Loading " << rowsInBlock << " rows (of " << rowsPerBlock << " buffer) into ODBC table "
           << tableName.text << "\n";
  auto start = std::chrono::steady_clock::now();
  if (destination == Destination::kLoadFile) {
    // Closing writes out the buffered end of the file, which the server or sqlldr would otherwise
    // not find there.
    CloseLoadFile(ts, true);
    try {
      if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE) {
        RunSqlldr(ts);
      } else {
        LoadFileIntoServer(ts);
      }
    } catch (...) {
      DeleteLoadFiles();
      loadFilePath = sstring();
      throw;
    }
    DeleteLoadFiles();
    // The path is emptied along with the file, so that a later release does not try to delete it
    // again.
    loadFilePath = sstring();
    // The next block goes into a new file with its own number; after the final block none is
    // opened.
    if (!final) OpenLoadDataFile(ts);
  } else if (destination == Destination::kParameterArrays) {
    ExecuteParameterArrays(ts);
  }
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  totalRowsLoaded += rowsInBlock;
  // Reported only after more than 10000 rows. ReportInsertRate divides by totalExecuteTime, hence
  // the test for 0.
  if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL && destination == Destination::kParameterArrays &&
      totalRowsLoaded > 10000 && totalExecuteTime != 0)
    ReportInsertRate(ts);
  if (std::ostream* debug = DebugSqlTableLoader(ts, 'q'))
    *debug << "Done loading " << rowsInBlock << " rows (of " << rowsPerBlock << " buffer) into ODBC table "
           << tableName.text << " (" << elapsed << "us; "
           << (elapsed > 0 ? rowsInBlock * 1000000 / elapsed : 0) << "rps)\n";
  connection->ClearTableNumRowsCache(ts, tableName);
}

void SQLTableLoader::LoadFileIntoServer(ThreadStruct* ts) {
  sstring names;
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) names += ", ";
    names += columns[i].name;
  }
  if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL) {
    // The separators named here are the tab and CR LF that NextColumn writes for this server, so
    // they have to change together. Code page 65001 is UTF-8.
    std::string statement = std::string("BULK INSERT ") + tableName.text + " FROM " +
                            QuotedPath(loadFileServerPath, serverType) +
                            " with (CODEPAGE='65001', FIELDTERMINATOR='\\t', ROWTERMINATOR='\\r\\n')";
    delete connection->RunQuery(ts, sstring(statement.c_str()), __FILE__, __LINE__);
    return;
  }
  bool local = bulkImportMethod != "load_data_server_infile";
  // The binary character set takes the bytes as they are, without conversion. Tab, newline and
  // backslash must match what NextColumn and WriteEscapedText write.
  std::string statement = std::string(local ? "LOAD DATA LOCAL INFILE " : "LOAD DATA INFILE ") +
                          QuotedPath(loadFileServerPath, serverType) + " into table " + tableName.text +
                          " character set binary fields terminated by '\\t' escaped by '\\\\' lines terminated by "
                          "'\\n' (" + names.text + ")";
  if (local && serverType == SQL_SERVER_TYPE_MYSQL) {
    // For LOCAL the client library opens the load file in this process, which takes one more file
    // descriptor; with more than 50 files open a cached one is closed first.
    if (MemoryManager::Instance().GetNumOpenFiles(ts) > 50) MemoryManager::Instance().CloseOneCachedFile(ts);
    // The path is named to the connection for this one statement and replaced by an empty one on
    // both ways out, so the permission does not last into later statements.
    connection->AllowLocalInfile(loadFilePath);
  }
  try {
    delete connection->RunQuery(ts, sstring(statement.c_str()), __FILE__, __LINE__);
  } catch (...) {
    connection->AllowLocalInfile(sstring());
    throw;
  }
  connection->AllowLocalInfile(sstring());
  // Has to follow the load directly, because the server keeps the warnings of the latest
  // statement.
  CheckLoadWarnings(ts);
}

void SQLTableLoader::CheckLoadWarnings(ThreadStruct* ts) {
  if (!IsMySQLKind()) return;
  // The client library already has the warning count of the last statement, so a load without
  // warnings costs no extra query. Through ODBC there is no such handle, and the query below has
  // to be run.
  if (serverType == SQL_SERVER_TYPE_MYSQL && connection->GetMySQLHandle() != nullptr &&
      mysql_warning_count(connection->GetMySQLHandle()) == 0)
    return;
  // A row the server changed or dropped while loading (a cut text, a value out of
  // range, a missing column) is data lost: the load failed.
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, "show warnings limit 5", __FILE__, __LINE__));
  if (result == nullptr) return;
  std::string warnings;
  while (SQLQueryResultRow* row = result->FetchRow(ts)) {
    if (!warnings.empty()) warnings += "; ";
    // SHOW WARNINGS gives level, code and message; column 2, counted from 0, is the message.
    warnings += row->GetColumnAsString(2);
  }
  if (!warnings.empty())
    RAISE_ESCAPED_MESSAGE(ts, std::string("Loading rows into table ") + tableName.text + " failed: " + warnings);
}

void SQLTableLoader::ReportInsertRate(ThreadStruct* ts) {
  // SQL Server takes parameter arrays row by row on some drivers; the rate tells the
  // user to try bulk_insert.
  if (ts->gs == nullptr || ts->gs->volatileRoot == nullptr) return;
  // The time is in microseconds: 20000 rows in 40000000 of them give 500 rows per second. The rate
  // is put into the configuration before the message is expanded, so that the text can refer to
  // it.
  int64_t rate = totalRowsLoaded * 1000000 / totalExecuteTime;
  config_set_string(ts, ts->gs->volatileRoot, "warn_rows_per_second", DecimalText(rate).text);
  sstring text(ExpandLangExpression(ts, "$lang_messages.WARNING_MSSQL_SLOW_INSERT"));
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->ReportWarning(ts, "WARNING_MSSQL_SLOW_INSERT", text);
  } else if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('e'))) {
    *debug << "WARNING: " << text.text << "\n";
  }
}

void SQLTableLoader::RunSqlldr(ThreadStruct* ts) {
  sstring user;
  sstring password;
  ProfileText(ts, "database.options.server.username", user);
  ProfileText(ts, "database.options.server.password", password);
  sstring decoded = GetRuntimeServices().DecodeStoredPassword(ts, password.text);
  // User and password stand together inside one double-quoted entry on a single line; a quote or
  // line break within them would end that entry early.
  if (user.Contains("\"") || decoded.Contains("\"") || user.Contains("\n") || decoded.Contains("\n"))
    RAISE_ESCAPED_MESSAGE(ts, "The database user name or password holds a character that sqlldr cannot read");
  // The credentials go to sqlldr in a parameter file only its owner can read, never on
  // its command line.
  std::string parameterPath = std::string(loadFilePath.text) + ".par";
  std::string parameters = std::string("userid=\"") + user.text + "/" + decoded.text + "\"\n";
  // The creation below refuses an existing file, so a leftover has to go first.
  unlink(parameterPath.c_str());
  int fd = open(parameterPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) RAISE_ESCAPED_MESSAGE(ts, "Unable to create the sqlldr parameter file " + parameterPath);
  // A short write counts as a failure too, since sqlldr would otherwise read a cut-off entry.
  bool written = write(fd, parameters.data(), parameters.size()) == static_cast<ssize_t>(parameters.size());
  close(fd);
  if (!written) {
    unlink(parameterPath.c_str());
    RAISE_ESCAPED_MESSAGE(ts, "Unable to write the sqlldr parameter file " + parameterPath);
  }
  std::string control = loadFilePath.text;
  std::vector<sstring> arguments = {sstring(("parfile=" + parameterPath).c_str()),
                                    sstring(("control=" + control).c_str()),
                                    sstring(("log=" + control + ".log").c_str()),
                                    sstring(("bad=" + control + ".bad").c_str()),
                                    sstring("silent=feedback,header"),
                                    sstring("DIRECT=TRUE")};
  int status = RunForegroundProcess(ts, "sqlldr", arguments);
  // Deleted as soon as sqlldr has ended, because it holds the password.
  unlink(parameterPath.c_str());
  struct stat bad;
  // A bad file with content means that sqlldr refused rows, which fails the load even when the
  // exit status is 0.
  bool rejected = stat((control + ".bad").c_str(), &bad) == 0 && bad.st_size > 0;
  if (status != 0 || rejected) {
    std::string reason = status == -1 ? std::string("sqlldr could not be started")
                                      : "sqlldr ended with exit status " + std::to_string(status);
    if (rejected) reason += " and rejected rows";
    RAISE_ESCAPED_MESSAGE(ts, std::string("Loading rows into table ") + tableName.text + " failed: " + reason);
  }
}

void SQLTableLoader::ExecuteParameterArrays(ThreadStruct* ts) {
  SQLHSTMT handle = static_cast<SQLHSTMT>(statement);
  // The last block may be short, say 250 of 1000 rows. Without the actual count the driver would
  // also send the old rows that still lie behind them in the buffer.
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(handle, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(rowsInBlock), 0)))
    RAISE_ESCAPED_MESSAGE(ts,
                          std::string("Unable set number of rows ") + connection->ODBCDiagnosticMessage(handle).text);
  if (std::ostream* debug = DebugSqlTableLoader(ts, 'q')) *debug << "Starting ODBC Upload query\n";
  auto start = std::chrono::steady_clock::now();
  // Reset so that the count of the previous block cannot pass the comparison below if the driver
  // writes none.
  rowsProcessed = 0;
  SQLRETURN r = SQLExecute(handle);
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  if (!SQL_SUCCEEDED(r)) {
    // Read before SQLFreeStmt, because another call on the handle discards the diagnostics of the
    // failed one.
    sstring diagnostics = connection->ODBCDiagnosticMessage(handle);
    SQLFreeStmt(handle, SQL_CLOSE);
    RAISE_ESCAPED_MESSAGE(ts, std::string("Error in writing ODBC table ") + tableName.text + ": " + diagnostics.text);
  }
  int64_t failedRows = 0;
  for (int64_t i = 0; i < rowsInBlock; i++)
    if (paramStatus[i] != SQL_PARAM_SUCCESS && paramStatus[i] != SQL_PARAM_SUCCESS_WITH_INFO) failedRows++;
  // Execution can succeed as a whole while single rows fail or the driver stops before the last
  // one, so the status of each row and the number processed are both compared.
  if (failedRows != 0 || static_cast<int64_t>(rowsProcessed) != rowsInBlock) {
    sstring diagnostics = connection->ODBCDiagnosticMessage(handle);
    SQLFreeStmt(handle, SQL_CLOSE);
    RAISE_ESCAPED_MESSAGE(ts, std::string("Error in writing ODBC table ") + tableName.text + ": " +
                                  std::to_string(failedRows) + " of " + std::to_string(rowsInBlock) + " rows failed; " +
                                  diagnostics.text);
  }
  if (std::ostream* debug = DebugSqlTableLoader(ts, 'q'))
    *debug << "Done with ODBC Upload query\nODBC Upload query took " << elapsed << "us\n";
  SQLFreeStmt(handle, SQL_CLOSE);
  CheckLoadWarnings(ts);
  // Summed for SQL Server only, where UploadChunk uses it for the insert rate.
  if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL) totalExecuteTime += elapsed;
}

// ---------------------------------------------------------------------------------------
// Finishing

void SQLTableLoader::Finish(ThreadStruct* ts) {
  if (finished) return;
  // Set first, so that after a raise below the destructor does not attempt the load again.
  finished = true;
  try {
    // A load that never got a row is prepared here, so its table is still created when that was
    // asked for.
    PrepareLoad(ts);
    if (internalTable == nullptr) UploadChunk(ts, true);
    if (internalTable != nullptr) {
      // Held rows have to be in the table before the visit is finished and the table is released.
      if (heldRows > 0) StoreHeldRows(ts);
      if (storedRowsVisit != nullptr) FinishOptimizingStoredRows(ts, storedRowsVisit, internalTable);
      LocalFileTable* table = internalTable;
      // Cleared before the release: if release_table raises, ReleaseResources in the handler finds
      // no pointer and does not release the table twice.
      internalTable = nullptr;
      release_table(ts, table);
    }
  } catch (...) {
    ReleaseResources(ts);
    connection->ClearTableNumRowsCache(ts, tableName);
    throw;
  }
  ReleaseResources(ts);
  connection->ClearTableNumRowsCache(ts, tableName);
}

// Leaves each released pointer null and the path empty, so it can run again without effect; Finish
// calls it, and the destructor does so once more.
void SQLTableLoader::ReleaseResources(ThreadStruct* ts) {
  // A visit not finished goes to the pass short of the table's rows: the pass then
  // reads them itself.
  HandOverStoredRowsVisit(std::move(storedRowsVisit));
  if (loadFile != nullptr) {
    // The stream is closed before loadFileBuffer is freed, since fclose still writes out of that
    // buffer.
    fclose(loadFile);
    loadFile = nullptr;
  }
  DeleteLoadFiles();
  loadFilePath = sstring();
  free(loadFileBuffer);
  loadFileBuffer = nullptr;
  if (statement != nullptr) {
    // The statement goes before paramStatus and rowBuffer, whose addresses are bound to it.
    SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(statement));
    statement = nullptr;
  }
  if (paramStatus != nullptr) {
    MM_FREE(paramStatus);
    paramStatus = nullptr;
  }
  for (LocalFileTable** held : {&internalTable, &madeTable}) {
    LocalFileTable* table = *held;
    *held = nullptr;
    if (table == nullptr) continue;
    // An error from this release is dropped and cleared so that the remaining resources are still
    // freed. In Finish the same call lets its error through to the caller.
    try {
      release_table(ts, table);
    } catch (...) {
      ts->ClearError();
    }
  }
  if (rowBuffer != nullptr) {
    MM_FREE(rowBuffer);
    rowBuffer = nullptr;
  }
  if (truncationBuffer != nullptr) {
    MM_FREE(truncationBuffer);
    truncationBuffer = nullptr;
  }
}

namespace {
// Null until a hook is registered. The pointer has no lock, so it has to be set before other
// threads may call the flush.
void (*feederMainTableFlush)(ThreadStruct* ts) = nullptr;
}  // namespace

void SetFeederMainTableFlush(void (*flush)(ThreadStruct* ts)) { feederMainTableFlush = flush; }

// Does nothing on a thread without a parsing feeder or while no hook is set, so callers need no
// test of their own.
void FlushFeederMainTableLoader(ThreadStruct* ts) {
  if (ts->parsingServerFeeder != nullptr && feederMainTableFlush != nullptr) feederMainTableFlush(ts);
}

namespace {
// A second hook, independent of the flush above and under the same rules: null until registered,
// and to be set before other threads use it.
void (*feederStoringDrain)(ThreadStruct* ts) = nullptr;
}  // namespace

void SetFeederStoringDrain(void (*drain)(ThreadStruct* ts)) { feederStoringDrain = drain; }

// Runs the drain on the calling thread, and only when that thread has a parsing feeder.
void DrainFeederStoring(ThreadStruct* ts) {
  if (ts->parsingServerFeeder != nullptr && feederStoringDrain != nullptr) feederStoringDrain(ts);
}

// This source's own macros end here (a unity build compiles the next source after it).
