/*
 * Presents the rows of a running query in one form, whether they come from MySQL, an ODBC source
 * or the internal SQL engine. A static builder takes over the driver's handle or statement, and
 * FetchRow then moves one row forward and returns a row object that the result owns, so a caller
 * must finish with a row before fetching the next. ODBC values land in a single bound buffer,
 * while MySQL and internal rows are pointed to where they lie. Once the ended flag is set,
 * FetchRow and FetchIntegerRows deliver nothing more and leave the source alone. The connection is
 * borrowed and must outlive the result.
 */
#include "database/sql_query_result.h"

#include <mysql.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "database/internal_sql_engine.h"

// BindODBCColumns hands the driver the address of a 64-bit indicator cast to SQLLEN*. With a
// narrower SQLLEN the driver would fill only part of it, and the NULL and length tests in FetchRow
// would read a wrong number.
static_assert(sizeof(SQLLEN) == sizeof(int64_t), "the indicator of a bound column is 64 bits");

namespace {

// The largest text slot of a bound character column. A value that does not fit is an
// error, never a cut text passed on as whole.
constexpr size_t kMaximumTextSlot = 1 << 20;

// Bytes to reserve for a text column. A varchar(100) at 4 bytes a character with 1 terminator byte
// gets 100 * 4 + 1 = 401, and a varchar(5) would get 21 and is raised to 64. A size of 0, which
// drivers report when they know no limit, gets the largest slot, as does a size whose product
// would pass it; dividing in the test avoids an overflow in the multiplication.
size_t TextSlot(uint64_t columnSize, size_t bytesPerCharacter, size_t terminator) {
  if (columnSize == 0 || columnSize > kMaximumTextSlot / bytesPerCharacter) return kMaximumTextSlot;
  size_t slot = static_cast<size_t>(columnSize) * bytesPerCharacter + terminator;
  return slot < 64 ? 64 : slot;
}

// Rounds up to a multiple of 8, so that the 64-bit integers and doubles in the row buffer start on
// their natural boundary: 401 becomes 408, and 408 stays.
size_t Aligned(size_t offset) { return (offset + 7) & ~static_cast<size_t>(7); }

}  // namespace

// ---- Building results ----

SQLQueryResult::SQLQueryResult(ThreadStruct* ts, SQLServerType type, SQLConnection* connection)
    : ts(ts), serverType(type), connection(connection) {}

// The row object goes first because it points into the memory of the result or statement. The ODBC
// statement is freed before the row buffer, since its columns are bound to addresses in that
// buffer. The connection is left to its owner.
SQLQueryResult::~SQLQueryResult() {
  delete currentRow;
  currentRow = nullptr;
  if (mysqlResult != nullptr) mysql_free_result(mysqlResult);
  if (odbcStatement != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, odbcStatement);
  if (rowBuffer != nullptr) free(rowBuffer);
  delete internalStatement;
}

// Takes ownership of the handle, which the destructor frees. One kind is stored per field, in
// field order, so mysqlFieldTypes can be indexed by the column number.
SQLQueryResult* SQLQueryResult::NewMySQLResult(ThreadStruct* ts, SQLConnection* connection, st_mysql_res* handle) {
  SQLQueryResult* result = new SQLQueryResult(ts, SQL_SERVER_TYPE_MYSQL, connection);
  result->mysqlResult = handle;
  // The column kinds decide how the texts of the rows read.
  unsigned int count = mysql_num_fields(handle);
  MYSQL_FIELD* fields = mysql_fetch_fields(handle);
  for (unsigned int i = 0; i < count; i++) {
    SQLColumnType kind = SQL_COLUMN_TYPE_TEXT;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        kind = SQL_COLUMN_TYPE_INTEGER;
        break;
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        // MySQL gives sums of integer columns as decimals without fraction digits, so a scale of 0
        // counts as an integer and a decimal(10,2) as a float.
        kind = fields[i].decimals == 0 ? SQL_COLUMN_TYPE_INTEGER : SQL_COLUMN_TYPE_FLOAT;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        kind = SQL_COLUMN_TYPE_FLOAT;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATETIME2:
      case MYSQL_TYPE_TIMESTAMP2:
        kind = SQL_COLUMN_TYPE_DATETIME;
        break;
      // The remaining kinds, TIME among them, keep the text kind set above.
      default:
        break;
    }
    result->mysqlFieldTypes.push_back(kind);
  }
  return result;
}

// Owns the statement from the first line on: when binding fails, deleting the result frees it too,
// so the caller must not free it again after an exception.
SQLQueryResult* SQLQueryResult::NewODBCResult(ThreadStruct* ts, SQLConnection* connection, void* statement) {
  SQLQueryResult* result = new SQLQueryResult(ts, connection->GetServerType(), connection);
  result->odbcStatement = statement;
  try {
    result->BindODBCColumns();
  } catch (...) {
    delete result;
    throw;
  }
  return result;
}

// Owns the statement even when preparing it raises, as NewODBCResult does. There is no connection
// here, so code that uses one must stay out of the internal branches. A null top asks for no cut
// of the rows.
SQLQueryResult* SQLQueryResult::NewInternalResult(ThreadStruct* ts, InternalSQLStatement* statement,
                                                  const ResultTopRows* top) {
  SQLQueryResult* result = new SQLQueryResult(ts, SQL_SERVER_TYPE_INTERNAL_SQL, nullptr);
  result->internalStatement = statement;
  try {
    if (top != nullptr) statement->KeepOnlyTopRows(*top);
    statement->PrepareSelect(ts);
    statement->StartResultIteration(ts);
  } catch (...) {
    delete result;
    throw;
  }
  return result;
}

// Works in two passes. The first describes the columns and lays out their slots, the second binds
// them. Binding has to wait until the buffer is allocated and odbcColumns is complete, because the
// driver keeps the addresses of the slots and of the indicators inside the vector; adding a column
// later could move them and leave the driver writing to freed memory.
void SQLQueryResult::BindODBCColumns() {
  currentRow = new SQLQueryResultRow(ts, this);
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(odbcStatement, &count)))
    RAISE_ESCAPED_MESSAGE(ts, std::string("Number of Columns query failed") +
                                  "'; diagnostics=" + connection->ODBCDiagnosticMessage(odbcStatement).text);
  numColumns = count;
  std::string header = "#Fields: ";
  size_t offset = 0;
  for (SQLSMALLINT i = 0; i < count; i++) {
    ODBCResultColumn column;
    SQLCHAR name[255] = {0};
    SQLSMALLINT nameLength = 0, sqlType = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeCol(odbcStatement, static_cast<SQLUSMALLINT>(i + 1), name, sizeof(name), &nameLength,
                                      &sqlType, &size, &digits, &nullable)))
      RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to describe column ") + std::to_string(i) + " " +
                                    connection->ODBCDiagnosticMessage(odbcStatement).text);
    column.name = reinterpret_cast<char*>(name);
    column.sqlType = sqlType;
    column.columnSize = size;
    column.decimalDigits = digits;
    column.nullable = nullable;
    header += std::string(column.name.text) + " ";
    columnNames.push_back(column.name);
    switch (sqlType) {
      case SQL_INTEGER:
      case SQL_SMALLINT:
      case SQL_TINYINT:
      case SQL_BIGINT:
        // Every integer column is read as 64 bits: unsigned 32-bit values fit, and the
        // NULL test is the indicator's, so no stored value stands for NULL.
        column.cType = SQL_C_SBIGINT;
        column.bufferLength = 8;
        break;
      case SQL_DECIMAL:
      case SQL_NUMERIC:
        column.cType = SQL_C_CHAR;
        // Read as text, which keeps the exact digits. The 3 extra bytes hold a sign, a decimal
        // point and the terminator.
        column.bufferLength = TextSlot(size, 1, 3);
        break;
      case SQL_FLOAT:
      case SQL_REAL:
      case SQL_DOUBLE:
        column.cType = SQL_C_DOUBLE;
        column.bufferLength = 8;
        break;
      case SQL_TIMESTAMP:
      case SQL_TYPE_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME:
        // The driver converts dates and times to the timestamp struct, so the four kinds share one
        // layout.
        column.cType = SQL_C_TYPE_TIMESTAMP;
        column.bufferLength = sizeof(SQL_TIMESTAMP_STRUCT);
        break;
      case SQL_CHAR:
      case SQL_VARCHAR:
      case SQL_LONGVARCHAR:
      case SQL_WLONGVARCHAR:
        // UTF-8 takes up to 4 bytes a character.
        column.cType = SQL_C_CHAR;
        column.bufferLength = TextSlot(size, 4, 1);
        break;
      case SQL_WCHAR:
      case SQL_WVARCHAR:
        // UTF-16: up to two units a character, and a terminating unit.
        column.cType = SQL_C_WCHAR;
        column.bufferLength = TextSlot(size, 4, 2);
        break;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        // A text column kept as bytes (MySQL kinds): read as those bytes, with room for
        // the terminator written after them.
        column.cType = SQL_C_BINARY;
        column.bufferLength = TextSlot(size, 1, 1);
        break;
      case SQL_GUID:
        column.cType = SQL_C_GUID;
        column.bufferLength = sizeof(SQLGUID);
        break;
      default:
        RAISE_ESCAPED_MESSAGE(ts, std::string("Internal Error: unknown column type ") + std::to_string(sqlType) + " (" +
                                      SQLQueryResultRow::TypeName(ts, sqlType) + ")\n");
    }
    // An integer column followed by a varchar(100) gives offsets 0 and 8; the text slot ends at 8
    // + 401 = 409, so a third column starts at 416.
    column.offset = offset;
    offset = Aligned(offset + column.bufferLength);
    odbcColumns.push_back(column);
  }
  fieldsHeader = header.c_str();
  // The extra byte keeps the size above 0 even for a statement without result columns.
  rowBufferSize = offset + 1;
  rowBuffer = static_cast<unsigned char*>(smalloc(ts, rowBufferSize, "allocating ODBC Query Result Memory"));
  memset(rowBuffer, 0, rowBufferSize);
  for (SQLSMALLINT i = 0; i < count; i++) {
    ODBCResultColumn& column = odbcColumns[static_cast<size_t>(i)];
    // ODBC numbers columns from 1, while this class numbers them from 0.
    SQLRETURN r = SQLBindCol(odbcStatement, static_cast<SQLUSMALLINT>(i + 1), column.cType, rowBuffer + column.offset,
                             static_cast<SQLLEN>(column.bufferLength), reinterpret_cast<SQLLEN*>(&column.indicator));
    if (SQL_SUCCEEDED(r)) continue;
    std::string diagnostics = connection->ODBCDiagnosticMessage(odbcStatement).text;
    switch (column.sqlType) {
      case SQL_INTEGER:
      case SQL_SMALLINT:
      case SQL_TINYINT:
        RAISE_ESCAPED_MESSAGE(ts, "Failed to bind integer column" + diagnostics);
      case SQL_BIGINT:
        RAISE_ESCAPED_MESSAGE(ts, "Failed to bind SQL_BIGINT column: " + diagnostics);
      case SQL_VARCHAR:
      case SQL_CHAR:
      case SQL_WVARCHAR:
      case SQL_WCHAR:
      case SQL_GUID:
        RAISE_ESCAPED_MESSAGE(ts, "Failed to bind column:" + std::to_string(r) + " " + diagnostics);
      case SQL_LONGVARCHAR:
        RAISE_ESCAPED_MESSAGE(ts, "Failed to longvarchar bind column:" + std::to_string(r) + " " + diagnostics);
      case SQL_WLONGVARCHAR:
        RAISE_ESCAPED_MESSAGE(ts, "Failed to wlongvarchar bind column:" + std::to_string(r) + " " + diagnostics);
      default:
        RAISE_ESCAPED_MESSAGE(ts, "Failed to bind column " + diagnostics);
    }
  }
}

// ---- Reading ----

uint64_t SQLQueryResult::GetNumColumns() {
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
      return mysqlResult != nullptr ? mysql_num_fields(mysqlResult) : 0;
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      return static_cast<uint64_t>(internalStatement->GetNumResultColumns(ts));
    default:
      return static_cast<uint64_t>(numColumns);
  }
}

// An upper bound that just the internal engine can give; -1 means that none is known.
int64_t SQLQueryResult::GetRowsBound() {
  return serverType == SQL_SERVER_TYPE_INTERNAL_SQL ? internalStatement->GetResultRowsBound(ts) : -1;
}

// Returns null at the end of the rows and raises on a failed read. How long the row object lives
// differs by source: MySQL gets a new one for each row, the others refill the same one.
SQLQueryResultRow* SQLQueryResult::FetchRow(ThreadStruct* ts) {
  if (ended) return nullptr;
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL: {
      MYSQL_ROW row = mysql_fetch_row(mysqlResult);
      if (row == nullptr) {
        // mysql_fetch_row returns null both at the end and on an error, and mysql_errno below
        // tells them apart. The flag is set before either raise, so a call after a failure returns
        // null instead of reading on.
        ended = true;
        delete currentRow;
        currentRow = nullptr;
        MYSQL* handle = connection->GetMySQLHandle();
        unsigned int error = mysql_errno(handle);
        if (error == 2013)
          RAISE_ESCAPED_MESSAGE(ts, std::string("Lost connection to MySQL server ('") + mysql_error(handle) +
                                        "'); possible server timeout");
        if (error != 0)
          RAISE_ESCAPED_MESSAGE(ts, std::string("Error fetching row of data from MySQL query: ") + mysql_error(handle));
        return nullptr;
      }
      delete currentRow;
      currentRow = new SQLQueryResultRow(ts, this);
      currentRow->mysqlRow = row;
      // The lengths belong to the row just fetched, so they must be taken after mysql_fetch_row.
      // They are needed because a value may contain zero bytes.
      currentRow->mysqlLengths = mysql_fetch_lengths(mysqlResult);
      return currentRow;
    }
    case SQL_SERVER_TYPE_INTERNAL_SQL: {
      InternalSQLResultRow* row = internalStatement->GetNextResultRow(ts);
      if (row == nullptr) {
        delete currentRow;
        currentRow = nullptr;
        ended = true;
        return nullptr;
      }
      // One row object serves every row: it only points at the statement's row.
      if (currentRow == nullptr) currentRow = new SQLQueryResultRow(ts, this);
      currentRow->internalRow = row;
      return currentRow;
    }
    default: {
      // Clears the lengths of the previous row, so that a column the driver leaves untouched reads
      // as NULL and not with an old length.
      for (ODBCResultColumn& column : odbcColumns) column.indicator = SQL_NULL_DATA;
      SQLRETURN r = SQLFetch(odbcStatement);
      if (r == SQL_NO_DATA) {
        ended = true;
        return nullptr;
      }
      if (!SQL_SUCCEEDED(r))
        RAISE_ESCAPED_MESSAGE(ts, std::string("Error fetching row of data from ODBC query (") +
                                      connection->ODBCDiagnosticMessage(odbcStatement).text);
      // A text longer than its slot would be cut: refuse it rather than pass it on.
      for (const ODBCResultColumn& column : odbcColumns) {
        if (column.cType != SQL_C_CHAR && column.cType != SQL_C_WCHAR && column.cType != SQL_C_BINARY) continue;
        if (column.indicator == SQL_NULL_DATA) continue;
        size_t terminator = column.cType == SQL_C_WCHAR ? 2 : 1;
        // SQLFetch reports a cut value as SQL_SUCCESS_WITH_INFO, which SQL_SUCCEEDED accepts, so
        // this test is what catches it. In a slot of 401 bytes a text of 400 passes (400 + 1 =
        // 401) and one of 401 raises. SQL_NO_TOTAL means the driver could not tell the full
        // length.
        if (column.indicator == SQL_NO_TOTAL ||
            static_cast<size_t>(column.indicator) + terminator > column.bufferLength)
          RAISE_ESCAPED_MESSAGE(ts, std::string("The value of column ") + column.name.text + " is longer than " +
                                        std::to_string(column.bufferLength - terminator) +
                                        " bytes and cannot be read whole");
      }
      // The row object was made when the columns were bound, perhaps for another thread, so it is
      // pointed at the one fetching now.
      currentRow->ts = ts;
      return currentRow;
    }
  }
}

// Fills values row after row and returns the number of rows written, so values needs room for
// count * maxRows numbers. Fewer rows than maxRows from the loop below means the query has ended.
// If a fetch raises midway, the rows already written are not reported.
int64_t SQLQueryResult::FetchIntegerRows(ThreadStruct* ts, const int64_t* columns, size_t count, int64_t* values,
                                         int64_t maxRows) {
  if (ended || maxRows <= 0) return 0;
  const uint64_t numColumns = GetNumColumns();
  // Checked once before any row is taken, so a bad column number raises without losing rows.
  for (size_t k = 0; k < count; k++) {
    if (columns[k] < 0 || static_cast<uint64_t>(columns[k]) >= numColumns)
      RAISE_ESCAPED_MESSAGE(ts, "Internal: result column " + std::to_string(columns[k]) + " asked of a row of " +
                                    std::to_string(numColumns) + " columns");
  }
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL) {
    std::vector<uint32_t> internalColumns(columns, columns + count);
    const int64_t rows = internalStatement->NextResultIntegerRows(ts, internalColumns.data(), count, values, maxRows);
    if (rows == 0) {
      delete currentRow;
      currentRow = nullptr;
      ended = true;
    }
    // A negative answer means no batch was delivered, and the loop below then reads the rows one
    // by one through FetchRow.
    if (rows >= 0) return rows;
  }
  int64_t rows = 0;
  while (rows < maxRows) {
    SQLQueryResultRow* row = FetchRow(ts);
    if (row == nullptr) break;
    // With 3 columns, row 2 starts at values[6].
    int64_t* cells = values + static_cast<size_t>(rows) * count;
    for (size_t k = 0; k < count; k++) cells[k] = row->GetColumnAsInteger(columns[k]);
    rows++;
  }
  return rows;
}

// Runs once, on the first request for a name. The flag matters because a second run would append
// the names again.
void SQLQueryResult::CollectMySQLColumns() {
  if (mysqlColumnsCollected) return;
  mysqlColumnsCollected = true;
  unsigned int count = mysql_num_fields(mysqlResult);
  MYSQL_FIELD* fields = mysql_fetch_fields(mysqlResult);
  for (unsigned int i = 0; i < count; i++) columnNames.push_back(sstring(fields[i].name));
}

// A name from the internal engine is a copy made through the thread's TempStrdup. The others point
// into columnNames and are valid only as long as the result lives.
const char* SQLQueryResult::GetColumName(ThreadStruct* ts, int64_t column) {
  if (column < 0 || static_cast<uint64_t>(column) >= GetNumColumns()) {
    RAISE_ESCAPED_MESSAGE(ts, "Internal: result column " + std::to_string(column) + " asked of a result of " +
                                  std::to_string(GetNumColumns()) + " columns");
  }
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL)
    return ts->TempStrdup(internalStatement->GetResultColumnName(ts, column).text);
  if (serverType == SQL_SERVER_TYPE_MYSQL) CollectMySQLColumns();
  return columnNames[static_cast<size_t>(column)].text;
}

// This source's own macros end here (a unity build compiles the next source after it).
