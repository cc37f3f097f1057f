/*
 * Runs an SQL query over a database connection and hands the rows out as bytes of log text,
 * formatting one row at a time. Open makes the connection, the first LowLevelRead runs the query,
 * and later reads either drain the text left in pending or fetch and format one more row. The
 * result, the connection, the pending text and rows_done are one shared state, which Release
 * resets together for Open, Close and the destructor. A read before Open or after Close finds no
 * connection and returns 0.
 */
#include "database/odbc_log_source.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "config/config_access.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"

namespace {

const char* const kSoftwareLine = "#Software: Quorlin ODBC Query Exporter\n";
// What a NULL is written as: the W3C mark of a value that is not there.
const char* const kNullValue = "-";

// Can give null, so callers test the stream before writing. The category is looked up on the first
// call and kept for the life of the process.
std::ostream* DebugQOdbcLogSource(ThreadStruct* ts) {
  static const int category = DebugCategoryOfLetter('Q');
  return ts->DebugLine(category);
}

sstring Expand(ThreadStruct* ts, const char* text) { return sstring(ExpandLangExpression(ts, text)); }

}  // namespace

// Only stores the settings; nothing is connected until Open, so connection and result stay null
// here.
ODBCLogSource::ODBCLogSource(ThreadStruct* t, const sstring& dsnText, const sstring& user, const sstring& storedPassword,
                             const sstring& serverType, const sstring& databaseName, const sstring& queryText,
                             bool skipSeenData)
    : LogSource(t),
      dsn(dsnText),
      server_type(serverType),
      username(user),
      password(storedPassword),
      database_name(databaseName),
      query(queryText) {
  read_state.skip_seen_data = skipSeenData;
}

// Frees what an unclosed source still holds, but does not itself call EndReadingStep as Close
// does.
ODBCLogSource::~ODBCLogSource() { Release(); }

// May be called any number of times, since the pointers are nulled after deletion and deleting
// null does nothing. The result is deleted before the connection that produced it.
void ODBCLogSource::Release() {
  delete result;
  result = nullptr;
  delete connection;
  connection = nullptr;
  pending.clear();
  pending_offset = 0;
  rows_done = false;
}

void ODBCLogSource::Open() {
  // Drops the state of an earlier Open, so opening again starts the query afresh and leaks no
  // connection.
  Release();
  // The connection takes the password in its stored form and decodes it itself; the
  // plain text is never kept here.
  connection = new SQLConnection(ts, server_type.text, "", dsn.text, nullptr, username.text, password.text, 0);
  connection->UseDatabase(ts, database_name.text, false);
  BeginReadingStep(0);
  // Set last: if a step above throws, closed keeps its earlier value, and a connection already
  // stored is freed by the next Release, at the latest in the destructor.
  closed = false;
}

void ODBCLogSource::Close() {
  // A second Close does nothing, which keeps EndReadingStep from running twice for one Open.
  if (closed) return;
  Release();
  closed = true;
  EndReadingStep();
}

std::string ODBCLogSource::FormatTextValue(const char* text) {
  std::string value(text);
  // Trailing blanks and control characters are cut only from texts longer than one character: "ab
  // " becomes "ab" and two spaces become empty, but a single space stays and is written "%20". The
  // unsigned comparison keeps bytes above 127, which a signed char would make negative, from being
  // cut too.
  if (value.size() > 1)
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 32) value.pop_back();
  // Quotes inside a value become "%22" below, so a bare pair of quotes can only mean an empty
  // text.
  if (value.empty()) return "\"\"";
  // A text that is just the NULL mark is written so that it stays a text.
  if (value == kNullValue) return "%2D";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '"': out += "%22"; break;
      case '\t': out += "%09"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Needs column_count from the current result. Every value, the last included, is followed by a
// space, just as the names in the "#Fields:" line are.
std::string ODBCLogSource::FormatRow(SQLQueryResultRow* row) {
  std::string line;
  for (uint64_t column = 0; column < column_count; column++) {
    int64_t c = static_cast<int64_t>(column);
    SQLColumnType type = row->GetColumnType(c);
    // The string form "NULL" marks a null, but a text column may really hold that word. For text
    // the varchar form must therefore be empty as well: a stored "NULL" starts with 'N' there and
    // is written as a normal value.
    bool isNull = strcmp(row->GetColumnAsString(c), "NULL") == 0 &&
                  (type != SQL_COLUMN_TYPE_TEXT || row->GetColumnAsVarchar(c)[0] == 0);
    if (isNull) {
      line += kNullValue;
    } else {
      switch (type) {
        case SQL_COLUMN_TYPE_INTEGER: line += std::to_string(row->GetColumnAsInt64(c)); break;
        case SQL_COLUMN_TYPE_FLOAT:
          line += DoubleToTempString(ts, static_cast<double>(row->GetColumnAsFloat(c)));
          break;
        case SQL_COLUMN_TYPE_DATETIME: line += NonNegativeIntToText(ts, row->GetColumnAsDateTime(c)); break;
        case SQL_COLUMN_TYPE_TEXT: line += FormatTextValue(row->GetColumnAsVarchar(c)); break;
        default: {
          sstring message = sstring("Internal: Unknown SQLColumnType value: ") +
                            sstring(std::to_string(static_cast<int>(type)).c_str());
          RAISE_MESSAGE(ts, message.text);
        }
      }
    }
    line.push_back(' ');
  }
  line.push_back('\n');
  return line;
}

// The buffer needs room for length + 1 bytes, because a terminating zero follows the copied text.
// The zero is not counted in the return value.
int64_t ODBCLogSource::LowLevelRead(LogReadState* state, char* buffer, int64_t length) {
  state->at_file_start = false;
  // The next row is fetched only when the last one is fully delivered, so one call never carries
  // bytes of two rows.
  if (pending_offset >= pending.size()) {
    pending.clear();
    pending_offset = 0;
    if (rows_done || connection == nullptr) return 0;
    // A null result means the query has not run yet. Only this call reports at_file_start as true.
    if (result == nullptr) {
      state->at_file_start = true;
      result = connection->RunQuery(ts, query);
      if (result == nullptr) {
        rows_done = true;
        return 0;
      }
      column_count = result->GetNumColumns();
      pending = kSoftwareLine;
      pending += "#Fields: ";
      for (uint64_t column = 0; column < column_count; column++) {
        pending += result->GetColumName(ts, static_cast<int64_t>(column));
        pending.push_back(' ');
      }
      pending.push_back('\n');
    }
    // On the first read pending already holds the header, so the header and the first row go out
    // as one text.
    SQLQueryResultRow* row = result->FetchRow(ts);
    if (row == nullptr) {
      if (std::ostream* debug = DebugQOdbcLogSource(ts)) *debug << "No more rows in ODBC export\n";
      // Makes later reads return 0 without fetching from the finished result again.
      rows_done = true;
      // A query without rows delivers nothing, not even the header.
      pending.clear();
      return 0;
    }
    std::string line = FormatRow(row);
    if (std::ostream* debug = DebugQOdbcLogSource(ts)) *debug << "ODBC row text: " << line;
    pending += line;
  }
  // A line longer than the request goes out over the following calls.
  size_t count = std::min(pending.size() - pending_offset, static_cast<size_t>(length));
  // With 100 bytes pending and a length of 40, three calls deliver 40, 40 and 20 bytes; the fourth
  // fetches a new row.
  memcpy(buffer, pending.data() + pending_offset, count);
  buffer[count] = 0;
  pending_offset += count;
  return static_cast<int64_t>(count);
}

// Stores the expression unexpanded, unlike the two texts below, which are expanded before they are
// returned.
void ODBCLogSource::ShowMatches() { matches.push_back(sstring("$lang_admin.log_source.data_from_odbc")); }

sstring ODBCLogSource::GetReadingMessage() { return Expand(ts, "$lang_messages.MSG_READING_LOG_ODBC"); }

sstring ODBCLogSource::GetProgressLabel() { return Expand(ts, "$lang_stats.progress.reading_odbc"); }
