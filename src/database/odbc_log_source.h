// ODBCLogSource: the rows of an SQL query run over ODBC, delivered as a W3C-style text
// log (log source entries of type "odbc"): a "#Software:" and a "#Fields:" line naming
// the result's columns, then one line per row with the values separated by spaces.
//
// Values are written so that a row is always exactly one line of fields: in a text
// value space, double quote, TAB, CR and LF become "%20", "%22", "%09", "%0D" and "%0A",
// so it can neither split its row nor start a header line of its own. An SQL NULL is written "-"; an empty text is written '""', and a text that is
// just "-" as "%2D", so NULL, empty and "-" stay apart.
#pragma once

#include <cstdint>
#include <string>

#include "log/log_source.h"

class SQLConnection;
class SQLQueryResult;
class SQLQueryResultRow;

class ODBCLogSource : public LogSource {
 public:
  ODBCLogSource(ThreadStruct* ts, const sstring& dsn, const sstring& username, const sstring& password,
                const sstring& serverType, const sstring& databaseName, const sstring& query, bool skipSeenData);
  ~ODBCLogSource() override;

  // Connects and selects the database; the query runs on the first read.
  void Open() override;
  // The header (first call) and the next row; a line longer than the request is handed
  // out over the following calls. 0 once every row is delivered.
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override;
  sstring GetReadingMessage() override;
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override;
  const char* GetCurrentFileName() override { return "[odbc]"; }
  double GetTotalSize() override { return -1.0; }

  // One value as the log line carries it.
  static std::string FormatTextValue(const char* text);

  sstring dsn;
  sstring server_type;
  sstring username;
  sstring password;
  sstring database_name;
  sstring query;
  uint64_t column_count = 0;
  SQLConnection* connection = nullptr;
  SQLQueryResult* result = nullptr;

 private:
  std::string FormatRow(SQLQueryResultRow* row);
  void Release();
  // Text made but not yet delivered, and whether the rows are all read.
  std::string pending;
  size_t pending_offset = 0;
  bool rows_done = false;
};
