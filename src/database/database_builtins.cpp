// Database built-ins that need no report element: testing a server's connection
// settings, SQL and SSQL statements whose results come back as tables, loading an SSQL
// result into an SQL table, and items <-> item numbers. Each opens the current
// profile's database read-only when it is not open yet and hands the work to the
// database, its connection or the SSQL engine.
//
// Statements are run as the calling code wrote them; code that puts outside values
// into them escapes them first (sql_escape_string). While the thread answers a web
// request only reading statements run, so that text taken from a request can never
// change or drop a table.

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_builtins.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "tables/local_file_table.h"
#include "tables/ssql_query.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/table_values.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// Read before any other code runs: a variable is read in place, not copied.
int64_t IntParameter(ThreadStruct* ts, ConfigNode* node, int n) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return value->GetInt64Value(ts);
}

bool BoolParameter(ThreadStruct* ts, ConfigNode* node, int n) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return value->GetBoolValue(ts);
}

// The current profile's database, opened read-only when needed, with its connection
// on the profile's database.
SQLConnection* SelectedConnection(ThreadStruct* ts) {
  open_database(ts, true);
  SQLConnection* connection = get_database(ts)->GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  return connection;
}

bool ServingWebRequest(ThreadStruct* ts) { return ts->connectionSocket != nullptr || !ts->requestId.IsEmpty(); }

[[noreturn]] void RaiseReadOnly(ThreadStruct* ts, const std::string& statement) {
  SetErrorParameter(ts, 1, sstring(statement.substr(0, 200).c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_REQUEST_QUERY_NOT_READ_ONLY");
}

// While a web request is answered, an SQL statement must be one reading statement.
void CheckReadingSQL(ThreadStruct* ts, const std::string& statement) {
  if (!ServingWebRequest(ts)) return;
  size_t start = statement.find_first_not_of(" \t\r\n(");
  std::string word;
  for (size_t i = start; i != std::string::npos && i < statement.size() && isalpha(static_cast<unsigned char>(statement[i])); i++)
    word += static_cast<char>(tolower(static_cast<unsigned char>(statement[i])));
  // A second statement after a ";" could do anything; quotes are not looked into, so a
  // ";" anywhere is refused.
  bool reading = word == "select" || word == "show" || word == "describe" || word == "explain";
  if (!reading || statement.find(';') != std::string::npos) RaiseReadOnly(ts, statement);
}

// The same for a parsed SSQL statement: SELECT or SHOW TABLES.
void CheckReadingSSQL(ThreadStruct* ts, const SSQLQuery& query, const std::string& text) {
  if (!ServingWebRequest(ts)) return;
  if (query.queryType != SSQL_SELECT && query.queryType != SSQL_SHOW_TABLES) RaiseReadOnly(ts, text);
}

// ---- verify_database_server_connection ----

std::string SubnodeText(ThreadStruct* ts, ConfigNode* node, const char* name) {
  ConfigNode* sub = node->GetSubnode(ts, name, false, false, false, false);
  return sub != nullptr ? std::string(sub->GetStringValue(ts)) : std::string();
}

// verify_database_server_connection(server): true when a connection with the settings
// of the server node can be made; false with the reason in volatile.error_message.
ConfigNode* builtin_verify_database_server_connection(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard serverValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ConfigNode* server = serverValue->GetNodeValue(ts);
  std::string type = server->GetSubnode(ts, "type", false, true, false, false)->GetStringValue(ts);
  std::string host, socket, dsn;
  int port = 0;
  if (type == "mysql") {
    std::string hostname = server->GetSubnode(ts, "hostname", false, true, false, false)->GetStringValue(ts);
    size_t colon = hostname.find(':');
    host = hostname.substr(0, colon);
    if (colon != std::string::npos) port = atoi(hostname.c_str() + colon + 1);
    socket = SubnodeText(ts, server, "socket");
    if (socket.empty()) socket = SubnodeText(ts, server, "server_socket");
  } else {
    dsn = SubnodeText(ts, server, "dsn");
  }
  std::string username = SubnodeText(ts, server, "username");
  // The stored form of the password is decoded by the connection; it never appears in
  // a message.
  std::string password = SubnodeText(ts, server, "password");
  try {
    SQLConnection connection(ts, type.c_str(), host.empty() ? nullptr : host.c_str(), dsn.c_str(),
                             socket.empty() ? nullptr : socket.c_str(), username.c_str(), password.c_str(), port);
  } catch (const sstring& error) {
    std::string text = error.text;
    ts->ClearError();
    ts->gs->root->SetSubnodeString(ts, "volatile.error_message", text.c_str());
    return new_bool_value_node(ts, false);
  }
  return new_bool_value_node(ts, true);
}

// ---- database_sql_query ----

// Work-table names are per process and per call, so two results of one process never
// share files.
std::atomic<int64_t> resultTableCounter{0};

const char* TableFieldTypeOf(ThreadStruct* ts, SQLColumnType kind) {
  switch (kind) {
    case SQL_COLUMN_TYPE_INTEGER:
    case SQL_COLUMN_TYPE_DATETIME:
      return "int";
    case SQL_COLUMN_TYPE_FLOAT:
      return "float";
    case SQL_COLUMN_TYPE_TEXT:
      return "custom_itemnum";
    default:
      RAISE_MESSAGE(ts, "Unknown column type in database_sql_query()");
  }
}

// A header subnode name for a result column (the name stays as field_name).
std::string HeaderNodeName(const std::string& column) {
  std::string name;
  for (char c : column) name += isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
  return name;
}

// database_sql_query(query, temporary, update_tables): the rows of an SQL statement as
// a new local table; empty text when it gives no rows.
ConfigNode* builtin_database_sql_query(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string query = TextParameter(ts, node, 1);
  bool temporary = BoolParameter(ts, node, 2);
  bool updateTables = BoolParameter(ts, node, 3);
  CheckReadingSQL(ts, query);
  SQLConnection* connection = SelectedConnection(ts);
  // Checks that the text is SSQL as well; the parsed statement is not used.
  if (updateTables) {
    SSQLQuery check(ts, query.c_str());
  }
  std::unique_ptr<SQLQueryResult> result(connection->ExecuteQuery(ts, query.c_str(), __FILE__, __LINE__));
  if (result == nullptr) return new_string_value_node(ts, "");
  SQLQueryResultRow* row = result->FetchRow(ts);
  if (row == nullptr) return new_string_value_node(ts, "");

  const int64_t columns = static_cast<int64_t>(result->GetNumColumns());
  std::vector<SQLColumnType> kinds;
  NodeGuard header(ts, new_ConfigNode_named(ts, nullptr, "header"));
  for (int64_t c = 0; c < columns; c++) {
    const char* given = result->GetColumName(ts, c);
    std::string name = given != nullptr && *given != 0 ? given : "unknown" + std::to_string(c);
    SQLColumnType kind = row->GetColumnType(c);
    kinds.push_back(kind);
    ConfigNode* column = new_ConfigNode_child_with_value(ts, header.get(), HeaderNodeName(name).c_str(), true, true, "");
    column->SetSubnodeString(ts, "field_name", name.c_str());
    column->SetSubnodeString(ts, "table_field_type", TableFieldTypeOf(ts, kind));
  }
  std::string tableName = "database_sql_query_result_" + std::to_string(getpid()) + "_" +
                          std::to_string(resultTableCounter.fetch_add(1));
  // A table of the name left by an earlier process of the same id goes first.
  Table::DropTable(ts, sstring(tableName.c_str()), false);
  LocalFileTable* table = NewLocalFileTable(ts, header.get(), tableName.c_str(), false, false, nullptr, false, 0);
  // Its text columns read back as the texts the statement gave.
  table->resolveSqlItemnums = true;
  ConfigNode* value = NewTarvicTableValue(ts, table);
  NodeGuard guard(ts, value);
  if (temporary) {
    table->temporary = true;
    table->SetTemporaryTableOwnerPid(ts, getpid());
  }
  try {
    for (int64_t r = 0; row != nullptr; r++, row = result->FetchRow(ts)) {
      for (int64_t c = 0; c < columns; c++) {
        uint32_t column = static_cast<uint32_t>(c);
        switch (kinds[static_cast<size_t>(c)]) {
          case SQL_COLUMN_TYPE_INTEGER:
          case SQL_COLUMN_TYPE_DATETIME:
            table->SetIntCell(ts, r, column, row->GetColumnAsInteger(c));
            break;
          case SQL_COLUMN_TYPE_FLOAT:
            table->SetFloatCell(ts, r, column, row->GetColumnAsDouble(c));
            break;
          default:
            table->SetCellValueAsString(ts, r, column, row->GetColumnAsVarchar(c));
            break;
        }
      }
    }
  } catch (...) {
    // The half-filled table goes; nothing refers to it outside this call.
    ReleaseTarvicTable(ts, table);
    throw;
  }
  return guard.release();
}

// database_table_exists(table): whether the profile's database has an SQL table of
// that name.
ConfigNode* builtin_database_table_exists(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextParameter(ts, node, 1);
  SQLConnection* connection = SelectedConnection(ts);
  return new_bool_value_node(ts, connection->TableExists(ts, name.c_str()));
}

// ssql_query(query): the result table of an SSQL SELECT or SHOW TABLES; empty text for
// the other statements.
ConfigNode* builtin_ssql_query(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  SSQLQuery query(ts, text.c_str());
  CheckReadingSSQL(ts, query, text);
  Table* result = query.Execute(ts, true);
  if (result == nullptr) return new_string_value_node(ts, "");
  return NewTarvicTableValue(ts, result);
}

// An SQL table name as the loader creates it: letters, digits and "_" only, so that it
// is one identifier on every back end.
void CheckSQLTableName(ThreadStruct* ts, const std::string& name) {
  bool good = !name.empty() && name.size() <= 128;
  for (char c : name) good = good && (isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!good) {
    SetErrorParameter(ts, 1, sstring(name.c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_TABLE_NAME");
  }
}

// ssql_query_upload_to_database(query, sql_table): the integer columns of an SSQL
// result loaded into a new SQL table (an old table of the name is replaced).
ConfigNode* builtin_ssql_query_upload_to_database(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  std::string sqlTable = TextParameter(ts, node, 2);
  CheckSQLTableName(ts, sqlTable);
  SQLConnection* connection = SelectedConnection(ts);
  SSQLQuery query(ts, text.c_str());
  CheckReadingSSQL(ts, query, text);
  Table* result = query.Execute(ts, true);
  if (result == nullptr) return new_string_value_node(ts, "");
  struct Release {
    ThreadStruct* ts;
    Table* table;
    ~Release() {
      try {
        release_table(ts, table);
      } catch (const sstring&) {
        ts->ClearError();
      }
    }
  } release{ts, result};
  const int32_t columns = result->numColumns;
  for (int32_t c = 0; c < columns; c++) {
    if (result->GetColumnType(static_cast<uint32_t>(c)) != TABLE_COLUMN_INT) {
      RAISE_MESSAGE(ts, (std::string("Unknown column type in ssql_query_upload_to_database(): ") +
                         Table::TableColumnTypeToString(ts, result->GetColumnType(static_cast<uint32_t>(c))))
                            .c_str());
    }
  }
  SQLTableLoader loader(ts, connection, sqlTable.c_str(), true, false, false);
  for (int32_t c = 0; c < columns; c++)
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, result->GetColumnName(static_cast<uint32_t>(c)), 64, false);
  const int64_t rows = result->GetNumRows();
  for (int64_t r = 0; r < rows; r++) {
    for (int32_t c = 0; c < columns; c++) {
      loader.SetIntCell(ts, result->GetColumnName(static_cast<uint32_t>(c)),
                        result->GetIntCell(ts, r, static_cast<uint32_t>(c), false));
    }
  }
  loader.Finish(ts);
  return new_string_value_node(ts, "");
}

// ---- Items and item numbers ----

// A database field number of the profile.
int64_t CheckedDatabaseField(ThreadStruct* ts, int64_t field) {
  int64_t count = get_number_of_database_fields(ts);
  if (field < 0 || field >= count) {
    SetErrorParameter(ts, 1, sstring(std::to_string(field).c_str()));
    SetErrorParameter(ts, 2, sstring(std::to_string(count).c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_DATABASE_FIELD_NUMBER_OUT_OF_RANGE");
  }
  return field;
}

// database_itemnum_to_item(dbfieldnum, itemnum): the item text of an item number
// (empty text for a number that names no item).
ConfigNode* builtin_database_itemnum_to_item(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int64_t field = IntParameter(ts, node, 1);
  int64_t itemNum = IntParameter(ts, node, 2);
  open_database(ts, true);
  CheckedDatabaseField(ts, field);
  const char* item = get_database(ts)->GetItemFromNum(ts, field, itemNum);
  return new_string_value_node(ts, item != nullptr ? item : "");
}

// database_item_to_itemnum(dbfieldnum, item): the item number of an item text, -1 for
// an item the field does not hold. The database is open for reading here, so an unknown
// item is never added.
ConfigNode* builtin_database_item_to_itemnum(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int64_t field = IntParameter(ts, node, 1);
  std::string item = TextParameter(ts, node, 2);
  open_database(ts, true);
  CheckedDatabaseField(ts, field);
  return new_int_value_node(ts, static_cast<SQLDatabase*>(get_database(ts))->LookUpItemNumber(ts, field, item.c_str(), false));
}

ConfigNode* builtin_database_get_superitem(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  IntParameter(ts, node, 1);
  IntParameter(ts, node, 2);
  RAISE_MESSAGE(ts, "database_get_superitem() not implemented in MySQL");
}

}  // namespace

void RegisterDatabaseBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_verify_database_server_connection] = builtin_verify_database_server_connection;
  slots[kTarvic_database_sql_query] = builtin_database_sql_query;
  slots[kTarvic_database_table_exists] = builtin_database_table_exists;
  slots[kTarvic_ssql_query] = builtin_ssql_query;
  slots[kTarvic_ssql_query_upload_to_database] = builtin_ssql_query_upload_to_database;
  slots[kTarvic_database_itemnum_to_item] = builtin_database_itemnum_to_item;
  slots[kTarvic_database_item_to_itemnum] = builtin_database_item_to_itemnum;
  slots[kTarvic_database_get_superitem] = builtin_database_get_superitem;
}
