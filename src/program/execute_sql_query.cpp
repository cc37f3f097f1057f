#include "program/execute_sql_query.h"

#include <iostream>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "tables/integer_lists.h"
#include "tables/local_file_table.h"
#include "tables/ssql_query.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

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
  if (ts->taskLock != nullptr || IsFileLocked(ts, path.text)) return;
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
    ts->ResetTempStrings();
  }
}

// The columns a statement's rows have, as the SSQL engine describes them: the result
// columns of the SELECT family, the one column of SHOW TABLES, none for the others.
ConfigNode* ResultColumns(ThreadStruct* ts, SSQLQuery& query, bool& owned) {
  owned = false;
  switch (query.queryType) {
    case SSQL_CREATE_TABLE:
    case SSQL_CREATE_TABLE_SELECT:
    case SSQL_INSERT_SELECT:
    case SSQL_SELECT:
      query.PrepareSelect(ts);
      if (query.resultColumnsNode != nullptr) return query.resultColumnsNode;
      break;
    default:
      break;
  }
  owned = true;
  ConfigNode* columns = new_ConfigNode_named(ts, nullptr, "columns");
  if (query.queryType == SSQL_SHOW_TABLES)
    SetTableTextNode(ts, EnsureTableNode(ts, columns, "table_name"), "table_field_type", "custom_itemnum");
  return columns;
}

// One cell as the SSQL branch writes it.
void WriteSSQLCell(ThreadStruct* ts, std::ostream& out, Table* table, int64_t row, uint32_t column) {
  switch (table->GetColumnType(column)) {
    case TABLE_COLUMN_INT: {
      int64_t value = table->GetIntCell(ts, row, column, false);
      if (value == kTableNullInt)
        out << "NULL";
      else
        out << value;
      return;
    }
    case TABLE_COLUMN_SET: {
      int64_t list = table->GetSetCellListNum(ts, row, column);
      out << "{";
      // 0 and NULL are the empty set, which has no list.
      if (list != 0 && list != kTableNullInt) table->GetSetColumnIntegerLists(ts, column)->WriteListAsText(ts, list, out);
      out << "}";
      return;
    }
    default:
      out << table->GetCellValueAsString(ts, row, column, false);
  }
}

}  // namespace

void RunSSQLStatement(ThreadStruct* ts, const sstring& text, std::ostream& out) {
  SSQLQuery query(ts, text.text);
  bool owned = false;
  ConfigNode* columns = ResultColumns(ts, query, owned);
  sstring header;
  try {
    header = columns->ToConfigString(ts);
  } catch (...) {
    if (owned) delete_ConfigNode(ts, columns);
    throw;
  }
  if (owned) delete_ConfigNode(ts, columns);
  // One line: the header's line ends stand as backslash and "n".
  header.ReplaceAll(ts, "\r\n", "\\n");
  header.ReplaceAll(ts, "\n", "\\n");
  header.ReplaceAll(ts, "\r", "");
  out << "HEADER:" << header.text << "\n";
  out.flush();

  Table* result = query.Execute(ts, true);
  if (result == nullptr) return;
  try {
    if (!result->IsLocalFileTable()) RAISE_MESSAGE(ts, "Internal: esq returned non-local table");
    int64_t rows = result->GetNumRows();
    uint32_t width = static_cast<uint32_t>(result->numColumns);
    // A table that does not know its row count is read until its next row is not there.
    for (int64_t row = 0; rows < 0 || row < rows; row++) {
      if (!result->PrepareRow(ts, row)) break;
      for (uint32_t column = 0; column < width; column++) {
        if (column > 0) out << ",";
        WriteSSQLCell(ts, out, result, row, column);
      }
      out << "\n";
      out.flush();
      ts->ResetTempStrings();
    }
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, result); });
    throw;
  }
  release_table(ts, result);
}

void execute_sql_query(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
  ConfigNode* queryNode = OptionalNode(gs->commandLine, ts, "sql_query");
  sstring query = queryNode != nullptr ? sstring(queryNode->GetStringValue(ts)) : sstring();
  if (query.IsEmpty()) RAISE_MESSAGE(ts, "You must specify a query with -sq");
  TakeTaskLock(ts);
  // A split subprocess reports through a file in the IPC folder, and nowhere else.
  sstring doneName;
  if (ts->subprocessNumber != 0) {
    ConfigNode* doneNode = OptionalNode(gs->volatileRoot, ts, "subquery_done_filename");
    doneName = doneNode != nullptr ? sstring(doneNode->GetStringValue(ts)) : sstring();
    if (!IsPlainIPCFileName(doneName))
      RAISE_MESSAGE(ts, ("Internal: the done file of a split subquery must be a plain file name: " +
                         EscapeForMessage(doneName)).text);
  }

  if (OptionalNode(gs->volatileRoot, ts, "metaprofile") != nullptr) {
    // The statement runs in the SSQL engine over the profile's local tables.
    open_database(ts, true);
    RunSSQLStatement(ts, query, Output(ts));
  } else {
    std::unique_ptr<SQLConnection> connection(NewProfileSQLConnection(ts));
    connection->UseDatabase(ts, nullptr, false);
    std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, query, __FILE__, __LINE__));
    if (result) {
      PrintResult(ts, result.get());
      result.reset();
    } else if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('Q'))) {
      *debug << "Query completed.\n";
    }
    connection->Disconnect(ts);
  }

  if (ts->subprocessNumber != 0) {
    if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('Q'))) *debug << "Writing IPC " << doneName.text << "\n";
    WriteIPCFileLine(ts, doneName, "DONE");
  }
}
