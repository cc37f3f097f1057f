// SQLQueryResult: the result set of one statement run by SQLConnection::ExecuteQuery,
// read forward row by row; SQLQueryResultRow: one fetched row with typed getters.
//
// Rows arrive as texts from the MySQL client library, as values bound into one row
// buffer through ODBC, or as rows of an SSQL result. On the MySQL and ODBC back ends a
// value reads the same whichever way it came:
// - an SQL NULL reads as 9223372036854775807 through the integer getters, 0 through the
//   float, double and date/time getters, "" through GetColumnAsVarchar and "NULL"
//   through GetColumnAsString;
// - numbers convert between the integer and floating getters (floating values are
//   truncated toward zero; one outside the 64-bit range reads as the null integer);
// - a date/time reads as seconds since 1970 (UTC; dates before 1970 give 0) through the
//   integer and date/time getters and as "dd/Mon/yyyy hh:mm:ss" through the text
//   getters; floating values are written "%.16g".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sstring.h"
#include "database/sql_connection.h"

class ThreadStruct;
class InternalSQLStatement;
class InternalSQLResultRow;
struct st_mysql_res;

// The kind of a result column as readers see it.
enum SQLColumnType : int32_t {
  SQL_COLUMN_TYPE_INTEGER = 0,
  SQL_COLUMN_TYPE_FLOAT = 1,
  SQL_COLUMN_TYPE_TEXT = 3,
  SQL_COLUMN_TYPE_DATETIME = 4,
};

class SQLQueryResult;

// One bound ODBC column: its description and its slot in the row buffer.
struct ODBCResultColumn {
  sstring name;
  int16_t sqlType = 0;
  uint64_t columnSize = 0;
  int16_t decimalDigits = 0;
  int16_t nullable = 0;
  int16_t cType = 0;
  size_t offset = 0;
  size_t bufferLength = 0;
  int64_t indicator = 0;
};

class SQLQueryResultRow {
 public:
  int64_t GetColumnAsInteger(int64_t column);
  int64_t GetColumnAsInt64(int64_t column);
  double GetColumnAsDouble(int64_t column);
  float GetColumnAsFloat(int64_t column);
  int64_t GetColumnAsDateTime(int64_t column);
  // Texts live in the row until the next fetch, or in the thread's temporary strings.
  const char* GetColumnAsVarchar(int64_t column);
  const char* GetColumnAsGUID(int64_t column);
  const char* GetColumnAsString(int64_t column);
  SQLColumnType GetColumnType(int64_t column);
  // The name of an ODBC SQL type code; a code without a name raises.
  static const char* TypeName(ThreadStruct* ts, int code);

 private:
  friend class SQLQueryResult;
  // The value of a MySQL or ODBC cell in one common form.
  struct Value {
    bool isNull = true;
    SQLColumnType kind = SQL_COLUMN_TYPE_TEXT;
    int64_t integer = 0;
    double real = 0;
    const char* text = "";
  };
  SQLQueryResultRow(ThreadStruct* ts, SQLQueryResult* result);
  void CheckColumn(int64_t column);
  Value MySQLValue(int64_t column);
  Value ODBCValue(int64_t column);
  Value InternalValue(int64_t column);
  Value CellValue(int64_t column);
  const char* ValueText(const Value& v, bool nullText);

  ThreadStruct* ts;
  SQLServerType serverType;
  SQLQueryResult* result;
  // MySQL: the row's texts and their lengths (a null text is SQL NULL).
  char** mysqlRow = nullptr;
  unsigned long* mysqlLengths = nullptr;
  // internal_sql: the current SSQL row.
  InternalSQLResultRow* internalRow = nullptr;
};

class SQLQueryResult {
 public:
  ~SQLQueryResult();
  SQLQueryResult(const SQLQueryResult&) = delete;
  SQLQueryResult& operator=(const SQLQueryResult&) = delete;

  uint64_t GetNumColumns();
  // No fewer than the rows the result gives, when the back end knows before they are
  // read (internal_sql); -1 otherwise.
  int64_t GetRowsBound();
  // The next row (valid until the next fetch or the end of the result), or null at the
  // end, and again null after it.
  SQLQueryResultRow* FetchRow(ThreadStruct* ts);
  // Up to maxRows next rows, each as the count values of the columns listed, read as
  // GetColumnAsInteger reads them, into values (count a row, row after row): the rows
  // read, 0 at the end. The internal engine's integer columns are read in place, without
  // a row object (a report reads thousands of rows so); any other result is read through
  // FetchRow. A row fetched before stays valid only until this call.
  int64_t FetchIntegerRows(ThreadStruct* ts, const int64_t* columns, size_t count, int64_t* values, int64_t maxRows);
  const char* GetColumName(ThreadStruct* ts, int64_t column);
  // ODBC results: "#Fields: " and each column name followed by a blank; "" otherwise.
  sstring GetFieldsHeader() const { return fieldsHeader; }

  // Made by SQLConnection::ExecuteQuery only.
  static SQLQueryResult* NewMySQLResult(ThreadStruct* ts, SQLConnection* connection, st_mysql_res* handle);
  // Binds the statement's columns; the result owns the statement handle from the call
  // on (also when binding raises).
  static SQLQueryResult* NewODBCResult(ThreadStruct* ts, SQLConnection* connection, void* statement);
  // Prepares the SELECT and starts its rows; the result owns the statement.
  // top: what the reader keeps of the rows (null: every row).
  static SQLQueryResult* NewInternalResult(ThreadStruct* ts, InternalSQLStatement* statement,
                                           const ResultTopRows* top = nullptr);

 private:
  friend class SQLQueryResultRow;
  SQLQueryResult(ThreadStruct* ts, SQLServerType type, SQLConnection* connection);
  void BindODBCColumns();
  void CollectMySQLColumns();

  ThreadStruct* ts;
  SQLServerType serverType;
  SQLConnection* connection;
  // MySQL.
  st_mysql_res* mysqlResult = nullptr;
  std::vector<int32_t> mysqlFieldTypes;
  std::vector<sstring> columnNames;
  bool mysqlColumnsCollected = false;
  // ODBC.
  void* odbcStatement = nullptr;
  int16_t numColumns = 0;
  std::vector<ODBCResultColumn> odbcColumns;
  unsigned char* rowBuffer = nullptr;
  size_t rowBufferSize = 0;
  sstring fieldsHeader;
  // internal_sql.
  InternalSQLStatement* internalStatement = nullptr;

  SQLQueryResultRow* currentRow = nullptr;
  bool ended = false;
};
