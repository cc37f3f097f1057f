/*
 * Runs the SQL statement given on the command line against the current profile's database and
 * prints what comes back as comma-separated text. The profile and the query are checked first,
 * then the task lock is taken, and only then is a connection opened. Rows are fetched and printed
 * one at a time, so a large result is not collected here first. A numbered subprocess finishes by
 * writing a DONE line to an IPC file, after the connection is closed.
 */
#include "control/execute_sql_query.h"

#include <iostream>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"

namespace {

ConfigNode* OptionalNode(ConfigNode* base, ThreadStruct* ts, const char* path) {
  return base != nullptr ? base->GetSubnode(ts, path, false, false) : nullptr;
}

// The run's output stream, with the line prefixes that the verbose letters ask for.
std::ostream& Output(ThreadStruct* ts) {
  std::ostream* out = ts->GetDebugStream(0);
  return out != nullptr ? *out : std::cout;
}

// Registers the task as running for the task list, unless it did so itself already.
void TakeTaskLock(ThreadStruct* ts) {
  sstring path = sstring(TaskIPCPathPrefix(ts, ts->taskProcessId)) + "Lock";
  // A lock already held, by this context or by another holder of the same file, leaves everything
  // as it is.
  if (ts->taskLock != nullptr || IsFileLocked(ts, path.text)) return;
  // The lock is kept in the context and not released here, so the task stays registered after the
  // query ends.
  ts->taskLock = new FileLock(ts, path, true, false, true);
  if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('c'))) *debug << "Got Task Lock\n";
  if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('U'))) *debug << "Got task lock: " << path.text << "\n";
}

void PrintResult(ThreadStruct* ts, SQLQueryResult* result) {
  std::ostream& out = Output(ts);
  int64_t columns = static_cast<int64_t>(result->GetNumColumns());
  for (int64_t i = 0; i < columns; i++) {
    if (i > 0) out << ", ";
    out << result->GetColumName(ts, i);
  }
  out << "\n";
  out.flush();
  while (SQLQueryResultRow* row = result->FetchRow(ts)) {
    for (int64_t i = 0; i < columns; i++) {
      if (i > 0) out << ", ";
      if (row->GetColumnType(i) == SQL_COLUMN_TYPE_INTEGER) {
        int64_t value = row->GetColumnAsInteger(i);
        // Integer columns mark NULL with a reserved value, which must be tested before printing: a
        // row of 5 and NULL prints as "5, NULL".
        if (value == kSQLNullInteger) {
          out << "NULL";
        } else {
          out << value;
        }
      } else {
        out << row->GetColumnAsString(i);
      }
    }
    out << "\n";
    out.flush();
    // Must follow the output of the row, whose column texts may be temporary strings.
    ts->ResetTempStrings();
  }
}

}  // namespace

void execute_sql_query(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
  ConfigNode* queryNode = OptionalNode(gs->commandLine, ts, "sql_query");
  sstring query = queryNode != nullptr ? sstring(queryNode->GetStringValue(ts)) : sstring();
  if (query.IsEmpty()) RAISE_MESSAGE(ts, "You must specify a query with -sq");
  TakeTaskLock(ts);

  if (OptionalNode(gs->volatileRoot, ts, "metaprofile") != nullptr) {
    // The statement runs in the SSQL engine over the profile's local tables.
    RaiseServiceNotAvailable(ts, "The SSQL engine");
  }

  std::unique_ptr<SQLConnection> connection(NewProfileSQLConnection(ts));
  connection->UseDatabase(ts, nullptr, false);
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, query, __FILE__, __LINE__));
  if (result) {
    PrintResult(ts, result.get());
    // Frees the result while the connection is still open; left to the end of the function, it
    // would outlive Disconnect.
    result.reset();
  } else if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('Q'))) {
    *debug << "Query completed.\n";
  }
  connection->Disconnect(ts);

  // Reached only when nothing above raised an error, so DONE is not written for a failed query.
  if (ts->subprocessNumber != 0) {
    ConfigNode* doneNode = OptionalNode(gs->volatileRoot, ts, "subquery_done_filename");
    sstring doneName = doneNode != nullptr ? sstring(doneNode->GetStringValue(ts)) : sstring();
    if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('Q'))) *debug << "Writing IPC " << doneName.text << "\n";
    WriteIPCFileLine(ts, doneName, "DONE");
  }
}
