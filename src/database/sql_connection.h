// SQLConnection: the one door from a profile's database to its back end, a MySQL or
// MariaDB server through the client library, Microsoft SQL Server, Oracle or MySQL
// through an ODBC data source, or the system's own engine (internal_sql). There is no
// class per back end: every operation branches on the kind and sends that back end's
// statement text.
//
// Names handed to the operations (tables, indexes, databases) are the caller's; they
// are inserted into statements as given, except inside string literals, where they are
// escaped in the dialect's way (and, in LIKE patterns, "_", "%" and "\" lose their
// wildcard meaning). QuoteSQLIdentifier makes a name safe to stand as an identifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/sstring.h"
#include "tables/result_top_rows.h"

class ThreadStruct;
class ConfigNode;
class fstring;
class SQLQueryResult;
class LocalFileTable;
struct st_mysql;

// The back-end kind, as configured in database.options.server.type.
enum SQLServerType : int32_t {
  SQL_SERVER_TYPE_MYSQL = 0,         // "mysql"
  SQL_SERVER_TYPE_ODBC_MSSQL = 1,    // "odbc_mssql"
  SQL_SERVER_TYPE_ODBC_ORACLE = 2,   // "odbc_oracle"
  SQL_SERVER_TYPE_ODBC_MYSQL = 3,    // "odbc_mysql"
  SQL_SERVER_TYPE_INTERNAL_SQL = 4,  // "internal_sql"
};

// The null integer of every back end and of the local tables.
constexpr int64_t kSQLNullInteger = INT64_MAX;

// The kind of the named back end; false for a name that is none of the five (compared
// exactly).
bool SQLServerTypeFromName(const char* name, SQLServerType& type);
const char* SQLServerTypeName(SQLServerType type);

// The current profile's database.options.server.type as a kind; another text raises
// "Unknown database type: " and the text.
SQLServerType get_database_server_type(ThreadStruct* ts);

// A name as it stands in a statement on the back end: a leading "_" becomes "S",
// "date_time" (any case) becomes bottomleveldate, a name of letters, digits and "_" that
// is no reserved word (the root node sql_keywords) stays unquoted (on Oracle, one longer
// than 30 characters is shortened by an MD5 digest), and every other name is quoted with
// backquotes on the MySQL kinds and double quotes elsewhere, the quote character
// doubled inside.
sstring QuoteSQLIdentifier(ThreadStruct* ts, const char* name, SQLServerType type);

// The reserved words of a keyword file in the plain form the shipped one has (a
// "sql_keywords = {" line, one 'WORD = ""' line per word of upper-case letters, digits
// and "_", a "}" line, blank and "#" comment lines anywhere): true with the words, each
// between two newlines ("\nA\nB\n"); false for any other text, which the general
// configuration reader then reads.
bool ReadPlainSQLKeywords(const std::string& text, std::string& words);

// The words of a plain keyword file as ReadPlainSQLKeywords gives them.
struct SQLKeywordSet {
  std::string words;
};

// A text made safe to stand between single quotes on the back end: the MySQL kinds
// escape "\", "'", '"' and NUL with a backslash; the others double "'".
sstring EscapeSQLStringLiteral(const char* text, SQLServerType type);

class SQLConnection {
 public:
  // Connects to the back end named by serverType ("mysql", "odbc_mssql", "odbc_oracle",
  // "odbc_mysql" or "internal_sql") and runs the profile's connect queries; raises when
  // it cannot. The password may be plain or in the stored (scrambled) form; it is never
  // shown in a message. port 0 and a null socket leave the library its defaults.
  SQLConnection(ThreadStruct* ts, const char* serverType, const char* host, const char* dsn,
                const char* socket, const char* user, const char* password, int port);
  // Commits on Oracle, drops the registered temporary tables and disconnects, with the
  // context stored at construction (see Disconnect).
  ~SQLConnection();
  SQLConnection(const SQLConnection&) = delete;
  SQLConnection& operator=(const SQLConnection&) = delete;

  // A connection that sends nothing anywhere: every statement it would run is appended
  // to *statements and gives no result. For checking a dialect's statement texts where
  // no server of that kind can be reached; it is connected only in that sense.
  static SQLConnection* NewRecordingConnection(ThreadStruct* ts, SQLServerType type,
                                               std::vector<std::string>* statements);

  // The end of the connection with the given context (the thread that ends it): the
  // destructor's work, done once. Errors on the way are swallowed; the connection is
  // closed whatever happens.
  void Disconnect(ThreadStruct* ts);

  // Runs a statement. The result (owned by the caller) when it produced a result set,
  // else null. On MySQL a result streams from the server: read it to its end or delete
  // it before the next statement on this connection.
  SQLQueryResult* ExecuteQuery(ThreadStruct* ts, const char* statement, const char* sourceFile,
                               int64_t sourceLine, const ResultTopRows* top = nullptr);
  SQLQueryResult* RunQuery(ThreadStruct* ts, const sstring& statement, const char* sourceFile = "",
                           int64_t sourceLine = 0);
  // RunQuery for a reader that keeps only the top rows of the result (result_top_rows.h):
  // the internal engine may leave out the others; a server gives every row.
  SQLQueryResult* RunQueryKeepingTop(ThreadStruct* ts, const sstring& statement, const ResultTopRows& top,
                                     const char* sourceFile = "", int64_t sourceLine = 0);
  SQLQueryResult* RunQueryBuffer(ThreadStruct* ts, fstring* statement, const char* sourceFile = "",
                                 int64_t sourceLine = 0);
  // Makes the table "create table NAME (c1 t1, ...)" makes, as that statement on this
  // connection would, but without its text when the table is a local one: the same
  // files, through the same steps of the engine, one statement at a time on the
  // connection. False, with nothing done, where the statement is the way: another
  // server, a recording connection, a merged database, or a name or type the
  // statement's parse would change (the caller then runs the statement itself).
  // With kept given, the made table is handed to the caller still open (*kept, the
  // caller's to release; null when false is returned) instead of being closed.
  bool CreateDeclaredTable(ThreadStruct* ts, const sstring& table,
                           const std::vector<std::pair<sstring, sstring>>& columns,
                           LocalFileTable** kept = nullptr);
  // Runs "COMMIT" on Oracle; nothing elsewhere.
  void Commit(ThreadStruct* ts);

  bool TableExists(ThreadStruct* ts, const char* table);
  bool TableExistsByName(ThreadStruct* ts, const sstring& table) { return TableExists(ts, table.text); }
  bool IndexExists(ThreadStruct* ts, const char* index, const char* table);
  bool DatabaseExists(ThreadStruct* ts, const char* name);
  void DropIndex(ThreadStruct* ts, const char* index, const char* table);
  void DropIndexIfExists(ThreadStruct* ts, const char* index, const char* table);
  void DropIndexIfExists(ThreadStruct* ts, const sstring& index, const sstring& table) {
    DropIndexIfExists(ts, index.text, table.text);
  }
  void DropTable(ThreadStruct* ts, const char* table);
  void DropTableIfExists(ThreadStruct* ts, const char* table);
  void DropTableIfExistsByName(ThreadStruct* ts, const sstring& table) { DropTableIfExists(ts, table.text); }
  // Gives a table of a server another name (not on internal_sql, whose tables move with
  // their folder).
  void RenameTable(ThreadStruct* ts, const sstring& from, const sstring& to);
  // Selects the database (once per connection): the name given, else the profile's
  // database.options.server.database_name, else the profile's name; with create set a
  // missing database is created first.
  void UseDatabase(ThreadStruct* ts, const char* name, bool create);
  std::set<sstring> ListTables(ThreadStruct* ts);

  // Row counts, cached in the thread's database_info (table_num_rows) until cleared. A
  // load's storing thread (ThreadStruct::storingFor) keeps no cache: it counts from the
  // table, and its clears wait here, under a lock, until the thread it stores for next
  // counts or clears (that thread waits for the rows stored before it counts them).
  int64_t GetNumRows(ThreadStruct* ts, const char* table);
  int64_t GetTableNumRows(ThreadStruct* ts, const sstring& table) { return GetNumRows(ts, table.text); }
  void ClearNumRowsCache(ThreadStruct* ts, const char* table);
  void ClearTableNumRowsCache(ThreadStruct* ts, const sstring& table) { ClearNumRowsCache(ts, table.text); }

  // The largest value of an integer column whose values only grow as rows are added (as
  // loadorder does); false when the table has no row with a value there. A server
  // answers "select max(<column>) from <table>"; the embedded engine, which appends each
  // row after those already there, reads the column's cell in the last row instead of
  // scanning the table, and gives a null cell there as kSQLNullInteger (a row it cannot
  // place counts as past every number).
  bool GetLargestAppendedInteger(ThreadStruct* ts, const char* table, const char* column, int64_t& largest);

  // Tables dropped when the connection ends (unless QUORLIN_DONT_DROP_TEMPORARY_TABLES is
  // set), in registration order.
  void RegisterTemporaryTable(ThreadStruct* ts, const char* table);
  void AddTemporaryTable(ThreadStruct* ts, const sstring& table) { RegisterTemporaryTable(ts, table.text); }
  void DropTemporaryTables(ThreadStruct* ts);

  const char* GetIntegerTypeName(int bits) const;
  // "ODBC error: " and the diagnostic records of the statement, or of the connection and
  // environment when statement is null.
  sstring ODBCDiagnosticMessage(void* statement);

  // The one file that a LOAD DATA LOCAL statement on this connection may send (empty:
  // none). The server names the file it wants; any other name is refused.
  void AllowLocalInfile(const sstring& path) { localInfilePath = path; }
  const sstring& AllowedLocalInfile() const { return localInfilePath; }

  SQLServerType GetServerType() const { return serverType; }
  // Whether this connection's own tables may be read and written as the files they are
  // kept in, past a statement: its server is internal_sql, it records no statements (a
  // recording connection must see every statement) and the database is no merge of
  // several profiles' tables.
  bool WorksOnLocalTableFiles(ThreadStruct* ts) const;
  st_mysql* GetMySQLHandle() const { return mysql; }
  void* GetODBCConnectionHandle() const { return odbcConnection; }

 private:
  SQLConnection(ThreadStruct* ts, SQLServerType type, std::vector<std::string>* statements);
  bool IsMySQLKind() const {
    return serverType == SQL_SERVER_TYPE_MYSQL || serverType == SQL_SERVER_TYPE_ODBC_MYSQL;
  }
  bool IsODBCKind() const {
    return serverType == SQL_SERVER_TYPE_ODBC_MSSQL || serverType == SQL_SERVER_TYPE_ODBC_ORACLE ||
           serverType == SQL_SERVER_TYPE_ODBC_MYSQL;
  }
  void ConnectMySQL(const char* host, const char* socket, const char* user, const char* password, int port);
  void ConnectODBC(const char* dsn, const char* user, const char* password);
  void RunConnectQueries();
  void RunAndRelease(ThreadStruct* ts, const char* statement);
  // True when the statement gives at least one row.
  bool AnyRow(ThreadStruct* ts, const char* statement);
  bool MSSQLCatalogTableExists(ThreadStruct* ts, const char* table);
  void CloseHandles();
  // The count itself, without the cache.
  int64_t CountRows(ThreadStruct* ts, const char* table);
  // Clears in ts's cache what storing threads cleared meanwhile.
  void TakeStoringThreadsClears(ThreadStruct* ts);

  std::recursive_mutex statementLock;
  std::mutex storingClearsLock;
  std::vector<std::string> storingClears;
  std::atomic<bool> storingClearsWait{false};
  ThreadStruct* ts;
  st_mysql* mysql = nullptr;
  std::vector<sstring> temporaryTables;
  void* odbcConnection = nullptr;
  void* odbcEnvironment = nullptr;
  bool odbcConnected = false;
  bool databaseSelected = false;
  SQLServerType serverType = SQL_SERVER_TYPE_INTERNAL_SQL;
  std::vector<std::string>* recordedStatements = nullptr;
  sstring localInfilePath;
  bool disconnected = false;
};

// The connection of the current profile's database.options.server settings (host text
// "name:port" gives the port), connected; owned by the caller.
SQLConnection* NewProfileSQLConnection(ThreadStruct* ts);
