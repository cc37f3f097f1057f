/*
 * Runs SQL text on MySQL, on ODBC servers or on the program's own table engine, with the wording
 * chosen by server kind. NewProfileSQLConnection gathers the profile's settings, and the
 * constructor opens the handles and runs the profile's connect queries. Statement text then goes
 * through ExecuteQuery, which returns a result for the caller to delete, or null when there is no
 * result set; a recording connection only notes the text. Row counts are cached in a configuration
 * node, and storing threads queue their clears for another thread to apply. Disconnect drops the
 * registered temporary tables before it closes the handles.
 */
#include "database/sql_connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <errmsg.h>
#include <mysql.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "core/errors.h"
#include "core/fstring.h"
#include "core/md5.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/raise_text.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/internal_sql_engine.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "tables/local_file_table.h"
#include "tables/ssql_query.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

// The order follows the numeric values of SQLServerType: SQLServerTypeFromName casts an index to
// the enum, and SQLServerTypeName indexes with the value. A new kind needs the same position in
// both, and the bounds 5 and 4 in those two functions must move with it.
const char* const kServerTypeNames[] = {"mysql", "odbc_mssql", "odbc_oracle", "odbc_mysql", "internal_sql"};

// Raises a literal message that may carry outside text (statements, names, diagnostics):
// it is shown as it is, never expanded.
std::ostream* Debug(ThreadStruct* ts, char letter) { return ts->DebugLine(DebugCategoryOfLetter(letter)); }

// Optional lookup in the current profile. Null is an ordinary answer, given among other cases when
// no profile is current, and callers test for it before they read a value.
ConfigNode* ProfileNode(ThreadStruct* ts, const char* path) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  return profile != nullptr ? profile->GetSubnode(ts, path, false, false) : nullptr;
}

sstring ProfileText(ThreadStruct* ts, const char* path) {
  ConfigNode* node = ProfileNode(ts, path);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

// A profile value that must be there: a missing one is the lookup's error.
sstring RequiredProfileText(ThreadStruct* ts, const char* path) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
  return sstring(profile->GetSubnode(ts, path)->GetStringValue(ts));
}

std::string UpperCase(const char* text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool IsPlainName(const char* name) {
  if (*name == 0) return false;
  for (const char* p = name; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The whole of a file of at most 1 MB, false when it cannot be read.
bool ReadSmallFile(const char* path, std::string& text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char block[16384];
  ssize_t n;
  while ((n = read(fd, block, sizeof(block))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // The limit is 1,048,576 bytes: a file of exactly that size passes, one byte more fails. The
    // negative test comes first, because a negative count cast to size_t would become a huge
    // number. On failure text may already hold the first blocks.
    if (n < 0 || text.size() + static_cast<size_t>(n) > (1u << 20)) {
      close(fd);
      return false;
    }
    text.append(block, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// The set of a plain keyword file's words, by the unloaded node sql_keywords it stands
// for (and that node's incarnation, so that a node made later in its memory is not
// taken for it); null when there is none.
struct PlainSQLKeywords {
  // Guards byNode, which all threads share. A set is not changed once it is in the map, so reading
  // its words needs no lock.
  std::mutex lock;
  std::map<const ConfigNode*, std::pair<uint64_t, const SQLKeywordSet*>> byNode;
};
PlainSQLKeywords& PlainKeywordSets() {
  static PlainSQLKeywords* sets = new PlainSQLKeywords();  // never freed: threads hold its sets
  return *sets;
}

const SQLKeywordSet* PlainSetOf(const ConfigNode* node) {
  PlainSQLKeywords& sets = PlainKeywordSets();
  std::lock_guard<std::mutex> hold(sets.lock);
  auto found = sets.byNode.find(node);
  return found != sets.byNode.end() && found->second.first == node->incarnation ? found->second.second : nullptr;
}

// Whether the upper-cased name is a reserved word (root node sql_keywords), the node
// found once per thread. While that node is not loaded and its file is in the plain form
// of the shipped one, the words are read from the file into a set, once per process for
// each node (ReadPlainSQLKeywords): the general reader built a node per word, some
// 0.74 M instructions on every report page for a handful of look-ups. Any other form, a
// loaded node, or an overlay file is looked up in the node tree as before.
bool IsSQLKeyword(ThreadStruct* ts, const std::string& upper) {
  if (ts->sqlKeywords == nullptr) {
    if (ts->gs == nullptr || ts->gs->root == nullptr)
      RAISE_MESSAGE(ts, "Internal: the reserved SQL words (sql_keywords) need the configuration root");
    ConfigNode* keywords = ts->gs->root->GetSubnode(ts, "sql_keywords");
    if (!keywords->loaded && keywords->fileType == CONFIG_FILE_CFG && PlainSetOf(keywords) == nullptr) {
      const sstring base = ConfigNodeDataPath(ts, keywords);
      std::string text;
      std::string words;
      struct stat overlay;
      // An overlay file rules the plain set out, so stat must fail, and fail with ENOENT: another
      // failure leaves it unknown whether the overlay is there. errno is read only after a failed
      // stat, when it has a meaning.
      if (stat((base + ".cfga").text, &overlay) != 0 && errno == ENOENT && ReadSmallFile((base + ".cfg").text, text) &&
          ReadPlainSQLKeywords(text, words)) {
        auto* set = new SQLKeywordSet{std::move(words)};  // never freed: threads hold it
        PlainSQLKeywords& sets = PlainKeywordSets();
        // The file was read without the lock, so two threads can both arrive here for one node.
        // The later one replaces the map entry, and a thread that uses the earlier set is not
        // disturbed.
        std::lock_guard<std::mutex> hold(sets.lock);
        sets.byNode[keywords] = {keywords->incarnation, set};
      }
    }
    ts->sqlKeywords = keywords;
  }
  ConfigNode* keywords = ts->sqlKeywords;
  if (!keywords->loaded) {
    if (const SQLKeywordSet* set = PlainSetOf(keywords)) {
      // A whole word: the name and its newline, right after another newline. Searched
      // from the name's first letter on, which few words share.
      const std::string word = upper + '\n';
      // Position 0 holds the leading newline, so a start at 1 keeps words[at - 1] in range. With
      // ADD and ROAD stored, a search for AD hits inside ROAD at 7, finds the letter O before it,
      // goes on and ends in false.
      for (size_t at = set->words.find(word, 1); at != std::string::npos; at = set->words.find(word, at + 1))
        if (set->words[at - 1] == '\n') return true;
      return false;
    }
    keywords->NumNodes(ts);  // loaded now, so that the words can be looked up directly
  }
  return keywords->FindDirectSubnode(ts, upper.data(), upper.size()) != nullptr;
}

// A LIKE pattern that matches the text only: the wildcards and the escape character
// lose their meaning.
std::string LikeLiteral(const char* text) {
  // For a_b the result is a\_b. EscapeSQLStringLiteral must run after this, not before: it doubles
  // the backslash for MySQL to a\\_b, which the server reads back as the pattern a\_b.
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p == '\\' || *p == '_' || *p == '%') out.push_back('\\');
    out.push_back(*p);
  }
  return out;
}

bool ODBCSucceeded(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// ---- LOAD DATA LOCAL: the server may ask only for the file the loader allowed ----

struct LocalInfileState {
  int fd = -1;
  char error[256] = {0};
};

int LocalInfileInit(void** state, const char* filename, void* userdata) {
  // The state is handed over before a check can fail: after a refusal the client library still
  // asks LocalInfileError for the text kept in it, and LocalInfileEnd frees it.
  LocalInfileState* s = new LocalInfileState();
  *state = s;
  const SQLConnection* connection = static_cast<const SQLConnection*>(userdata);
  const sstring& allowed = connection->AllowedLocalInfile();
  // The name must equal the one AllowedLocalInfile gives, byte for byte; while that is empty, each
  // request is refused. A nonzero return tells the client library not to send a file.
  if (allowed.IsEmpty() || strcmp(filename, allowed.text) != 0) {
    snprintf(s->error, sizeof(s->error), "LOAD DATA LOCAL refused: the server asked for a file other than the loader's own");
    return 1;
  }
  s->fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (s->fd < 0) {
    snprintf(s->error, sizeof(s->error), "Cannot open the load file: %s", strerror(errno));
    return 1;
  }
  return 0;
}

// Fills the client library's buffer once: a positive count is data, 0 the end of the file, and -1
// a failure whose text waits in the state. The loop repeats only a read that a signal interrupted.
int LocalInfileRead(void* state, char* buffer, unsigned int length) {
  LocalInfileState* s = static_cast<LocalInfileState*>(state);
  ssize_t n;
  do {
    n = read(s->fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    snprintf(s->error, sizeof(s->error), "Cannot read the load file: %s", strerror(errno));
    return -1;
  }
  return static_cast<int>(n);
}

void LocalInfileEnd(void* state) {
  LocalInfileState* s = static_cast<LocalInfileState*>(state);
  if (s == nullptr) return;
  if (s->fd >= 0) close(s->fd);
  delete s;
}

int LocalInfileError(void* state, char* message, unsigned int length) {
  LocalInfileState* s = static_cast<LocalInfileState*>(state);
  if (s != nullptr && length > 0) snprintf(message, length, "%s", s->error);
  return CR_UNKNOWN_ERROR;
}

}  // namespace

// ---- Names and kinds ----

bool SQLServerTypeFromName(const char* name, SQLServerType& type) {
  // The match is exact, including case. On false, type keeps what it held, so a caller may read it
  // only after a true.
  for (int i = 0; i < 5; i++) {
    if (strcmp(name, kServerTypeNames[i]) == 0) {
      type = static_cast<SQLServerType>(i);
      return true;
    }
  }
  return false;
}

const char* SQLServerTypeName(SQLServerType type) {
  return type >= 0 && type <= 4 ? kServerTypeNames[type] : "unknown";
}

SQLServerType get_database_server_type(ThreadStruct* ts) {
  sstring text = RequiredProfileText(ts, "database.options.server.type");
  SQLServerType type;
  if (!SQLServerTypeFromName(text.text, type))
    RAISE_ESCAPED_MESSAGE(ts, std::string("Unknown database type: ") + text.text);
  return type;
}

sstring QuoteSQLIdentifier(ThreadStruct* ts, const char* name, SQLServerType type) {
  std::string s(name);
  // The leading underscore is replaced first, so the keyword and length tests below work on the
  // changed name: _id becomes Sid.
  if (!s.empty() && s[0] == '_') s[0] = 'S';
  std::string upper = UpperCase(s.c_str());
  if (upper == "DATE_TIME") return sstring("bottomleveldate");
  bool reserved = IsSQLKeyword(ts, upper);
  if (IsPlainName(s.c_str()) && !reserved) {
    // Names of up to 30 characters pass whole. A longer one keeps its first 25 and gains 4 from
    // the MD5 digest of the full name, so 34 characters become 29. The digest part helps to tell
    // apart names that begin with the same 25 characters.
    if (type == SQL_SERVER_TYPE_ODBC_ORACLE && s.size() > 30) {
      sstring digest = MD5Hex(s.data(), static_cast<int64_t>(s.size()));
      s = s.substr(0, 25) + std::string(digest.text, 4);
    }
    return sstring(s.c_str());
  }
  char quote = (type == SQL_SERVER_TYPE_MYSQL || type == SQL_SERVER_TYPE_ODBC_MYSQL) ? '`' : '"';
  std::string quoted(1, quote);
  for (char c : s) {
    // A quote character inside the name is doubled, the SQL way to write it within a quoted name:
    // a"b becomes "a""b" on the kinds that quote with the double quote.
    if (c == quote) quoted.push_back(quote);
    quoted.push_back(c);
  }
  quoted.push_back(quote);
  return sstring(quoted.c_str());
}

sstring EscapeSQLStringLiteral(const char* text, SQLServerType type) {
  // Gives the inside of a literal only; the caller writes the surrounding quotes. MySQL takes a
  // backslash as an escape, so it's becomes it\'s there, while the other kinds double the quote to
  // it''s and leave backslashes alone.
  std::string out;
  bool mysqlKind = type == SQL_SERVER_TYPE_MYSQL || type == SQL_SERVER_TYPE_ODBC_MYSQL;
  for (const char* p = text; *p; p++) {
    char c = *p;
    if (mysqlKind && (c == '\\' || c == '\'' || c == '"')) {
      out.push_back('\\');
    } else if (!mysqlKind && c == '\'') {
      out.push_back('\'');
    }
    out.push_back(c);
  }
  return sstring(out.c_str());
}

// ---- Connecting ----

SQLConnection::SQLConnection(ThreadStruct* ts, const char* serverType, const char* host, const char* dsn,
                             const char* socket, const char* user, const char* password, int port)
    : ts(ts) {
  if (!SQLServerTypeFromName(serverType, this->serverType))
    RAISE_ESCAPED_MESSAGE(ts, std::string("Unsupported database type: ") + serverType);
  // When a constructor throws, C++ does not run the destructor, so what ConnectMySQL or
  // ConnectODBC stored in the members must be released here. The internal engine opens no handle
  // and goes straight to the connect queries.
  try {
    if (this->serverType == SQL_SERVER_TYPE_MYSQL) {
      ConnectMySQL(host, socket, user, password, port);
    } else if (IsODBCKind()) {
      ConnectODBC(dsn, user, password);
      if (this->serverType == SQL_SERVER_TYPE_ODBC_MSSQL) {
        RunAndRelease(ts, "SET QUOTED_IDENTIFIER ON");
        RunAndRelease(ts, "SET ANSI_NULL_DFLT_ON ON");
      }
    }
    // The profile's own queries come last, so a setting made in them overrides the two made above
    // for SQL Server.
    RunConnectQueries();
  } catch (...) {
    // No connection is left behind: what was opened is closed again.
    CloseHandles();
    throw;
  }
}

SQLConnection::SQLConnection(ThreadStruct* ts, SQLServerType type, std::vector<std::string>* statements)
    : ts(ts), serverType(type), recordedStatements(statements) {
  // Issues the same opening statements as a real connection of this kind, but ExecuteQuery only
  // appends them to the vector. The vector is not owned and must outlive the connection, because
  // disconnecting can record more, such as the COMMIT for Oracle.
  if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL) {
    RunAndRelease(ts, "SET QUOTED_IDENTIFIER ON");
    RunAndRelease(ts, "SET ANSI_NULL_DFLT_ON ON");
  }
  RunConnectQueries();
}

SQLConnection* SQLConnection::NewRecordingConnection(ThreadStruct* ts, SQLServerType type,
                                                     std::vector<std::string>* statements) {
  return new SQLConnection(ts, type, statements);
}

void SQLConnection::ConnectMySQL(const char* host, const char* socket, const char* user, const char* password,
                                 int port) {
  // Options have to be set between mysql_init and mysql_real_connect to take effect on this
  // connection. The handle is kept in the member from the start, so CloseHandles can free it if a
  // later step raises.
  mysql = mysql_init(nullptr);
  if (mysql == nullptr) RAISE_INTERNAL_MISC(ts);
  // LOAD DATA LOCAL is how the loader sends its blocks; the handler below serves only
  // the file the loader names.
  unsigned int localInfile = 1;
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mysql_set_local_infile_handler(mysql, LocalInfileInit, LocalInfileRead, LocalInfileEnd, LocalInfileError, this);
  // Item texts are UTF-8, whatever the client library's default.
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int connectTimeout = 30;
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  // TLS for a server elsewhere: the server's certificate and name are checked.
  ConfigNode* useTLS = ProfileNode(ts, "database.options.server.use_tls");
  if (useTLS != nullptr && useTLS->GetBoolValue(ts)) {
    my_bool on = 1;
    mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    sstring caFile = ProfileText(ts, "database.options.server.tls_ca_file");
    if (!caFile.IsEmpty()) mysql_options(mysql, MYSQL_OPT_SSL_CA, caFile.text);
  }
  sstring plainPassword = DecodeStoredSecret(ts, password != nullptr ? password : "");
  // An empty host or socket text becomes null, which the client library takes as its default. The
  // database argument below is null as well: UseDatabase selects one later.
  const char* hostArgument = host != nullptr && *host != 0 ? host : nullptr;
  const char* socketArgument = socket != nullptr && *socket != 0 ? socket : nullptr;
  if (mysql_real_connect(mysql, hostArgument, user, plainPassword.text, nullptr, static_cast<unsigned int>(port),
                         socketArgument, 0) == nullptr) {
    RAISE_ESCAPED_MESSAGE(ts, std::string("Failed to connect to MySQL database at ") + (host != nullptr ? host : "") +
                                  " with username '" + (user != nullptr ? user : "") + "'");
  }
}

void SQLConnection::ConnectODBC(const char* dsn, const char* user, const char* password) {
  SQLHENV environment = SQL_NULL_HENV;
  SQLHDBC connection = SQL_NULL_HDBC;
  if (!ODBCSucceeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) RAISE_INTERNAL_MISC(ts);
  // Each handle goes into its member as soon as it exists, so CloseHandles frees it when a later
  // step raises. The ODBC version must be declared on the environment before a connection handle
  // can be allocated from it.
  odbcEnvironment = environment;
  SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!ODBCSucceeded(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection))) RAISE_INTERNAL_MISC(ts);
  odbcConnection = connection;
  sstring plainPassword = DecodeStoredSecret(ts, password != nullptr ? password : "");
  std::string dsnText = dsn != nullptr ? dsn : "";
  std::string userText = user != nullptr ? user : "";
  SQLRETURN r = SQLConnect(connection, reinterpret_cast<SQLCHAR*>(dsnText.data()), static_cast<SQLSMALLINT>(dsnText.size()),
                           reinterpret_cast<SQLCHAR*>(userText.data()), static_cast<SQLSMALLINT>(userText.size()),
                           reinterpret_cast<SQLCHAR*>(plainPassword.text), static_cast<SQLSMALLINT>(plainPassword.length));
  if (!ODBCSucceeded(r)) {
    // The password is never shown: messages reach the task log and web pages.
    RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to connect to ODBC database with DSN='") + dsnText + "'; username='" +
                                  userText + "'; diagnostics=" + ODBCDiagnosticMessage(nullptr).text);
  }
  // Set only after SQLConnect succeeded, so CloseHandles calls SQLDisconnect just for a handle
  // that was really connected.
  odbcConnected = true;
}

void SQLConnection::RunConnectQueries() {
  ConfigNode* queries = ProfileNode(ts, "database.options.server.connect_queries");
  if (queries == nullptr) return;
  int64_t count = queries->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    sstring statement = queries->GetSubnodeByNumber(ts, i)->GetStringValue(ts);
    RunAndRelease(ts, statement.text);
  }
}

void SQLConnection::RunAndRelease(ThreadStruct* ts, const char* statement) {
  // For statements that need no answer: ExecuteQuery may return null, and deleting null does
  // nothing. A failure names this place as its source, so the statement text in the message is
  // what leads to the caller.
  delete ExecuteQuery(ts, statement, __FILE__, __LINE__);
}

// Does nothing more if Disconnect was called before. Otherwise it runs on the thread struct given
// at construction, which must therefore still exist.
SQLConnection::~SQLConnection() { Disconnect(ts); }

void SQLConnection::Disconnect(ThreadStruct* endingThread) {
  if (disconnected) return;
  // Set before the work, so that the destructor after an explicit call, or a call after a failed
  // ending, does not start it a second time.
  disconnected = true;
  ThreadStruct* t = endingThread != nullptr ? endingThread : ts;
  try {
    if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE) RunAndRelease(t, "COMMIT");
    DropTemporaryTables(t);
  } catch (const sstring&) {
    // Ending must not fail: the tables of a lost connection are dropped by the upkeep
    // that finds orphaned ones.
    t->ClearError();
  }
  CloseHandles();
}

// Works on a connection opened halfway and may be called again, since each member is reset after
// its release. A connected ODBC handle is disconnected before it is freed, and the environment
// goes last because the connection was allocated from it.
void SQLConnection::CloseHandles() {
  if (mysql != nullptr) mysql_close(mysql);
  mysql = nullptr;
  if (odbcConnection != nullptr) {
    if (odbcConnected) SQLDisconnect(odbcConnection);
    SQLFreeHandle(SQL_HANDLE_DBC, odbcConnection);
  }
  odbcConnection = nullptr;
  odbcConnected = false;
  if (odbcEnvironment != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, odbcEnvironment);
  odbcEnvironment = nullptr;
}

// ---- Running statements ----

SQLQueryResult* SQLConnection::RunQuery(ThreadStruct* ts, const sstring& statement, const char* sourceFile,
                                        int64_t sourceLine) {
  return ExecuteQuery(ts, statement.text, sourceFile, sourceLine);
}

// The top setting reaches the internal engine's results only; the other kinds run the statement as
// RunQuery does.
SQLQueryResult* SQLConnection::RunQueryKeepingTop(ThreadStruct* ts, const sstring& statement, const ResultTopRows& top,
                                                  const char* sourceFile, int64_t sourceLine) {
  return ExecuteQuery(ts, statement.text, sourceFile, sourceLine, &top);
}

SQLQueryResult* SQLConnection::RunQueryBuffer(ThreadStruct* ts, fstring* statement, const char* sourceFile,
                                              int64_t sourceLine) {
  return ExecuteQuery(ts, statement->Terminated(), sourceFile, sourceLine);
}

// The caller owns the result and deletes it. Null is not an error: the statement gave no result
// set or was only recorded. Errors raise with the statement in the message. The lock covers the
// sending of the statement, not the fetching of rows that follows in the caller.
SQLQueryResult* SQLConnection::ExecuteQuery(ThreadStruct* ts, const char* statement, const char* sourceFile,
                                            int64_t sourceLine, const ResultTopRows* top) {
  // A load's storing thread and its helpers make work tables on this connection while
  // the loading thread works: one statement at a time.
  std::lock_guard<std::recursive_mutex> oneAtATime(statementLock);
  if (std::ostream* debug = Debug(ts, 'q'))
    *debug << "Running SQL query [conn=" << static_cast<const void*>(this) << "]: " << statement << "\n";
  // Recording comes before the choice of server, so a recording connection needs no open handle.
  // Code that asks a question gets null here and takes it as no rows: AnyRow answers false.
  if (recordedStatements != nullptr) {
    recordedStatements->push_back(statement);
    return nullptr;
  }
  if (serverType == SQL_SERVER_TYPE_MYSQL) {
    if (mysql_real_query(mysql, statement, strlen(statement)) != 0) {
      RAISE_ESCAPED_MESSAGE(ts, std::string("SQL query failed: '") + statement + "'  error=" + mysql_error(mysql) +
                                    "  at " + sourceFile + ":" + std::to_string(sourceLine));
    }
    // The rows are streamed from the server, not stored, so the connection is busy until they are
    // read to the end or the result is freed. This is why callers such as CountRows fetch on after
    // they have their value.
    MYSQL_RES* handle = mysql_use_result(mysql);
    if (handle == nullptr) {
      // A null handle has two meanings. With a nonzero field count the statement should have given
      // rows and fetching them failed; with zero it was a statement without rows, such as an
      // update.
      if (mysql_field_count(mysql) != 0) {
        RAISE_ESCAPED_MESSAGE(ts, std::string("SQL query failed: '") + statement + "'  error=" + mysql_error(mysql) +
                                      "  at " + sourceFile + ":" + std::to_string(sourceLine));
      }
      return nullptr;
    }
    return SQLQueryResult::NewMySQLResult(ts, this, handle);
  }
  if (IsODBCKind()) {
    SQLHSTMT handle = SQL_NULL_HSTMT;
    if (!ODBCSucceeded(SQLAllocHandle(SQL_HANDLE_STMT, odbcConnection, &handle)))
      RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to create ODBC statement ") + ODBCDiagnosticMessage(nullptr).text);
    std::string text(statement);
    SQLRETURN r = SQLExecDirect(handle, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
    if (r == SQL_NO_DATA) r = SQL_SUCCESS;  // a searched UPDATE or DELETE that touched no row
    if (!ODBCSucceeded(r)) {
      // The diagnostics are read before the handle is freed, because they belong to the statement
      // and go with it.
      sstring diagnostics = ODBCDiagnosticMessage(handle);
      SQLFreeHandle(SQL_HANDLE_STMT, handle);
      // SQL Server reports a CREATE DATABASE that goes on in the background as an error.
      if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL && r == SQL_ERROR && text.rfind("create database", 0) == 0 &&
          diagnostics.Contains("The CREATE DATABASE process is allocating"))
        return nullptr;
      RAISE_ESCAPED_MESSAGE(
          ts, std::string("Unable to Execute ODBC Query='") + statement + "'; diagnostics=" + diagnostics.text);
    }
    SQLQueryResult* result = SQLQueryResult::NewODBCResult(ts, this, handle);
    if (result->GetNumColumns() == 0) {
      delete result;
      return nullptr;
    }
    return result;
  }
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL) {
    InternalSQLStatement* parsed = ParseInternalSQLStatement(ts, statement);
    // For a select, the parsed statement is passed on to the result and not deleted here. Another
    // statement is finished by Execute and deleted on both the normal and the raising path.
    if (parsed->IsSelectQuery()) return SQLQueryResult::NewInternalResult(ts, parsed, top);
    try {
      parsed->Execute(ts, true);
    } catch (...) {
      delete parsed;
      throw;
    }
    delete parsed;
    return nullptr;
  }
  RAISE_ESCAPED_MESSAGE(ts, std::string("Invalid or unsupported database type ") + std::to_string(serverType));
}

bool SQLConnection::CreateDeclaredTable(ThreadStruct* ts, const sstring& table,
                                        const std::vector<std::pair<sstring, sstring>>& columns,
                                        LocalFileTable** kept) {
  // When kept is given, the open table goes to the caller, who must release it with release_table.
  // It is nulled first, so on a false answer it holds null and not an old pointer.
  if (kept != nullptr) *kept = nullptr;
  if (!WorksOnLocalTableFiles(ts)) return false;
  std::lock_guard<std::recursive_mutex> oneAtATime(statementLock);
  LocalFileTable* made = SSQLCreateDeclaredTable(ts, table, columns, false);
  if (made == nullptr) return false;
  if (std::ostream* debug = Debug(ts, 'q')) {
    *debug << "Created table from its columns [conn=" << static_cast<const void*>(this) << "]: " << table.text << " (";
    for (size_t i = 0; i < columns.size(); i++)
      *debug << (i > 0 ? ", " : "") << columns[i].first.text << " " << columns[i].second.text;
    *debug << ")\n";
  }
  // The statement closes the table it made; so does this, unless the caller goes on
  // to fill it (opened again, it would only be read back from the files just written).
  if (kept != nullptr) {
    *kept = made;
  } else {
    release_table(ts, made);
  }
  return true;
}

void SQLConnection::Commit(ThreadStruct* ts) {
  if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE) RunAndRelease(ts, "COMMIT");
}

// Answers whether the statement gives at least one row, whatever the row holds. It does not suit a
// COUNT(*), which gives a row even when the count is 0. The result is deleted on the raising path
// too.
bool SQLConnection::AnyRow(ThreadStruct* ts, const char* statement) {
  SQLQueryResult* result = ExecuteQuery(ts, statement, __FILE__, __LINE__);
  if (result == nullptr) return false;
  bool found;
  try {
    found = result->FetchRow(ts) != nullptr;
  } catch (...) {
    delete result;
    throw;
  }
  delete result;
  return found;
}

// ---- Existence questions ----

bool SQLConnection::TableExists(ThreadStruct* ts, const char* table) {
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL: {
      // The like clause takes a pattern, so an underscore in the name must lose its wildcard
      // meaning, or old_log would also match oldXlog. LikeLiteral runs first and the literal
      // escaping second.
      std::string statement = std::string("show tables like '") +
                              EscapeSQLStringLiteral(LikeLiteral(table).c_str(), serverType).text + "'";
      return AnyRow(ts, statement.c_str());
    }
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      return MSSQLCatalogTableExists(ts, table);
    case SQL_SERVER_TYPE_ODBC_ORACLE: {
      // The connecting user's own tables: another schema's table of the name is not ours.
      std::string statement = std::string("select table_name from user_tables where table_name = '") +
                              EscapeSQLStringLiteral(UpperCase(table).c_str(), serverType).text + "'";
      return AnyRow(ts, statement.c_str());
    }
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      return Table::TableExists(ts, sstring(table));
  }
  RAISE_ESCAPED_MESSAGE(ts, std::string("Invalid or unsupported database type ") + std::to_string(serverType));
}

bool SQLConnection::MSSQLCatalogTableExists(ThreadStruct* ts, const char* table) {
  if (recordedStatements != nullptr) {
    recordedStatements->push_back(std::string("[catalog] SQLTables table='") + table + "' type='TABLE'");
    return false;
  }
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (!ODBCSucceeded(SQLAllocHandle(SQL_HANDLE_STMT, odbcConnection, &handle)))
    RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to create ODBC statement ") + ODBCDiagnosticMessage(nullptr).text);
  struct StatementGuard {
    SQLHSTMT h;
    ~StatementGuard() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
  } guard{handle};
  std::string name(table);
  std::string type("TABLE");
  if (!ODBCSucceeded(SQLTables(handle, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(name.data()),
                               static_cast<SQLSMALLINT>(name.size()), reinterpret_cast<SQLCHAR*>(type.data()),
                               static_cast<SQLSMALLINT>(type.size()))))
    RAISE_ESCAPED_MESSAGE(ts, std::string("Failed get tables from Catalog: '") + table +
                                  "'; diagnostics=" + ODBCDiagnosticMessage(handle).text);
  SQLSMALLINT columns = 0;
  SQLNumResultCols(handle, &columns);
  // One zero-filled buffer of 256 bytes per column, bound with a length of 255, so a terminator is
  // there in all cases. Neither vector may grow after the binding, because ODBC keeps the
  // addresses and SQLFetch writes to them.
  std::vector<std::string> buffers(static_cast<size_t>(columns), std::string(256, '\0'));
  std::vector<SQLLEN> indicators(static_cast<size_t>(columns), 0);
  for (SQLSMALLINT i = 0; i < columns; i++) {
    SQLCHAR columnName[255];
    SQLSMALLINT nameLength = 0, dataType = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!ODBCSucceeded(SQLDescribeCol(handle, static_cast<SQLUSMALLINT>(i + 1), columnName, sizeof(columnName),
                                      &nameLength, &dataType, &size, &digits, &nullable)))
      RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to get table description info Diagnostic Message:") +
                                    ODBCDiagnosticMessage(handle).text);
    if (!ODBCSucceeded(SQLBindCol(handle, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, buffers[static_cast<size_t>(i)].data(),
                                  255, &indicators[static_cast<size_t>(i)])))
      RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to bind table description columns Diagnosticmessage:") +
                                    ODBCDiagnosticMessage(handle).text);
  }
  // No row means no such table. The table name is the third column of a SQLTables result, at index
  // 2, so a result with fewer columns cannot be judged.
  if (!ODBCSucceeded(SQLFetch(handle)) || columns < 3) return false;
  const char* found = buffers[2].c_str();
  if (strcasecmp(found, table) == 0) return true;
  RAISE_ESCAPED_MESSAGE(
      ts, std::string("Internal error in  SQLConnection::TableExists(); wrong table identified; expected ") + table +
              "; got " + found);
}

bool SQLConnection::IndexExists(ThreadStruct* ts, const char* index, const char* table) {
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL: {
      // SHOW INDEX gives one row for each column of each index, with the index name in the third
      // column, so an index over two columns shows up twice. The name comparison below regards
      // case.
      SQLQueryResult* result = ExecuteQuery(ts, (std::string("SHOW INDEX FROM ") + table).c_str(), __FILE__, __LINE__);
      if (result == nullptr) return false;
      bool found = false;
      try {
        // Every row is read, so that the streamed result is finished.
        while (SQLQueryResultRow* row = result->FetchRow(ts))
          if (!found && strcmp(row->GetColumnAsVarchar(2), index) == 0) found = true;
      } catch (...) {
        delete result;
        throw;
      }
      delete result;
      return found;
    }
    case SQL_SERVER_TYPE_ODBC_MSSQL: {
      std::string statement =
          std::string(
              "SELECT COUNT(*) FROM sysindexes, sysobjects WHERE indid not in (0, 255) and sysindexes.id = "
              "sysobjects.id and sysindexes.name = '") +
          EscapeSQLStringLiteral(index, serverType).text + "' and sysobjects.name = '" +
          EscapeSQLStringLiteral(table, serverType).text + "'";
      SQLQueryResult* result = ExecuteQuery(ts, statement.c_str(), __FILE__, __LINE__);
      if (result == nullptr) return false;
      // COUNT(*) gives one row whether or not something matches, so the number itself is read here
      // instead of asking AnyRow.
      int64_t count = 0;
      try {
        if (SQLQueryResultRow* row = result->FetchRow(ts)) count = row->GetColumnAsInteger(0);
      } catch (...) {
        delete result;
        throw;
      }
      delete result;
      return count > 0 && count != kSQLNullInteger;
    }
    case SQL_SERVER_TYPE_ODBC_ORACLE: {
      // Oracle stores unquoted names in upper case, so the name is raised before the comparison.
      // Index names are unique within a schema, so the table plays no part in the question.
      std::string statement = std::string("select index_name from user_indexes where index_name = '") +
                              EscapeSQLStringLiteral(UpperCase(index).c_str(), serverType).text + "'";
      return AnyRow(ts, statement.c_str());
    }
    case SQL_SERVER_TYPE_INTERNAL_SQL: {
      sstring path = JoinPath(JoinPath(get_table_directory(ts, sstring(table)), "indices"), index);
      return FileExists(ts, path);
    }
  }
  RAISE_MESSAGE(ts, "IndexExists() is not support for this database type");
}

bool SQLConnection::DatabaseExists(ThreadStruct* ts, const char* name) {
  // UseDatabase does not ask this for Oracle, where it raises, because it returns early for that
  // kind. The internal engine answers true without looking, as it has no separate database to
  // create.
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL:
      return AnyRow(ts, (std::string("show databases like '") +
                         EscapeSQLStringLiteral(LikeLiteral(name).c_str(), serverType).text + "'")
                            .c_str());
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      return AnyRow(ts, (std::string("select name from master..sysdatabases where name = '") +
                         EscapeSQLStringLiteral(name, serverType).text + "'")
                            .c_str());
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      RAISE_MESSAGE(ts, "SQLConnection::DatabaseExists() is not implemented for Oracle");
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      return true;
  }
  RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: Unknown database type: ") + std::to_string(serverType));
}

// ---- Dropping ----

void SQLConnection::DropIndex(ThreadStruct* ts, const char* index, const char* table) {
  // Only the wording differs: for index ix on table t, MySQL and the internal engine get "drop
  // index ix on t", SQL Server "drop index t.ix" and Oracle "drop index ix". Names are inserted as
  // given, so quoting them is the caller's task.
  std::string statement;
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL:
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      statement = std::string("drop index ") + index + " on " + table;
      break;
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      statement = std::string("drop index ") + table + "." + index;
      break;
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      statement = std::string("drop index ") + index;
      break;
    default:
      return;
  }
  RunAndRelease(ts, statement.c_str());
}

void SQLConnection::DropIndexIfExists(ThreadStruct* ts, const char* index, const char* table) {
  if (IndexExists(ts, index, table)) DropIndex(ts, index, table);
}

void SQLConnection::DropTable(ThreadStruct* ts, const char* table) {
  RunAndRelease(ts, (std::string("drop table ") + table).c_str());
  // The cached row count must go with the table; otherwise a table made later under this name
  // would be answered with the old count.
  ClearNumRowsCache(ts, table);
}

void SQLConnection::DropTableIfExists(ThreadStruct* ts, const char* table) {
  UseDatabase(ts, nullptr, true);
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL:
      RunAndRelease(ts, (std::string("drop table if exists ") + table).c_str());
      break;
    case SQL_SERVER_TYPE_ODBC_MSSQL:
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      if (TableExists(ts, table)) RunAndRelease(ts, (std::string("drop table ") + table).c_str());
      break;
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      Table::DropTable(ts, sstring(table), false);
      break;
    default:
      RAISE_ESCAPED_MESSAGE(ts, std::string("databaseType: ") + std::to_string(serverType) + "not implemented");
  }
  ClearNumRowsCache(ts, table);
}

void SQLConnection::RenameTable(ThreadStruct* ts, const sstring& from, const sstring& to) {
  UseDatabase(ts, nullptr, true);
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL:
      RunAndRelease(ts, (std::string("rename table ") + from.text + " to " + to.text).c_str());
      break;
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      RunAndRelease(ts, (std::string("EXEC sp_rename '") + from.text + "', '" + to.text + "'").c_str());
      break;
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      RunAndRelease(ts, (std::string("rename ") + from.text + " to " + to.text).c_str());
      break;
    default:
      RAISE_ESCAPED_MESSAGE(ts,
                            std::string("Internal: no table renames on databaseType ") + std::to_string(serverType));
  }
  // Both counts are cleared: the old name has no table any more, and the new one may still have an
  // entry from an earlier table of that name.
  ClearNumRowsCache(ts, from.text);
  ClearNumRowsCache(ts, to.text);
}

// ---- Selecting the database and listing tables ----

void SQLConnection::UseDatabase(ThreadStruct* ts, const char* name, bool create) {
  // Only the first successful selection counts: after it, a call with another name changes nothing
  // on this connection. This also makes the call cheap for methods such as DropTableIfExists,
  // which make it each time.
  if (databaseSelected) return;
  // Oracle works in the connecting user's schema; the SSQL engine has one database per
  // profile and ignores "use".
  if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE || serverType == SQL_SERVER_TYPE_INTERNAL_SQL) {
    databaseSelected = true;
    return;
  }
  sstring database;
  if (name != nullptr && *name != 0) {
    database = name;
  } else {
    // Without a name argument the profile's database_name setting is taken, and if that is empty,
    // the name of the profile itself.
    database = ProfileText(ts, "database.options.server.database_name");
    if (database.IsEmpty() && ts->gs != nullptr && ts->gs->currentProfile != nullptr)
      database = ts->gs->currentProfile->GetName();
  }
  sstring quoted = QuoteSQLIdentifier(ts, database.text, serverType);
  if (create && !DatabaseExists(ts, database.text)) RunAndRelease(ts, (std::string("create database ") + quoted.text).c_str());
  RunAndRelease(ts, (std::string("use ") + quoted.text).c_str());
  if (serverType == SQL_SERVER_TYPE_ODBC_MSSQL) {
    RunAndRelease(ts, "SET QUOTED_IDENTIFIER ON");
    RunAndRelease(ts, "SET ANSI_NULL_DFLT_ON ON");
  }
  // Only a selection that worked counts: a failed one is tried again by the next call.
  databaseSelected = true;
}

std::set<sstring> SQLConnection::ListTables(ThreadStruct* ts) {
  std::set<sstring> tables;
  std::string statement;
  switch (serverType) {
    case SQL_SERVER_TYPE_INTERNAL_SQL: {
      sstring folder = JoinPath(get_main_database_directory(ts), "Tables");
      DIR* dir = opendir(folder.text);
      if (dir == nullptr) {
        // A missing folder is an empty database, not a failure: no table has been made yet. Other
        // errors raise.
        if (errno == ENOENT) return tables;
        RAISE_ESCAPED_MESSAGE(ts, std::string("Unable to open directory ") + folder.text);
      }
      while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') tables.insert(sstring(entry->d_name));
      closedir(dir);
      return tables;
    }
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL:
      UseDatabase(ts, nullptr, true);
      statement = "show tables like '%'";
      break;
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      UseDatabase(ts, nullptr, true);
      statement = "SELECT name FROM sysobjects WITH (NOLOCK) WHERE xtype = 'U'";
      break;
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      // With a profile, only tables owned by its user are listed, the user name raised to upper
      // case as Oracle stores it. Without one, the tables of all owners but the named system
      // schemas are listed.
      if (ts->gs != nullptr && ts->gs->currentProfile != nullptr) {
        sstring user = ProfileText(ts, "database.options.server.username");
        statement = std::string("SELECT table_name FROM all_tables  where (owner = '") +
                    EscapeSQLStringLiteral(UpperCase(user.text).c_str(), serverType).text + "')";
      } else {
        statement =
            "SELECT table_name FROM all_tables  where (owner != 'SYS') and (owner != 'SYSTEM') and (owner != "
            "'MDSYS') and (owner != 'WMSYS') and (owner != 'DMSYS') and (owner != 'CTXSYS')";
      }
      break;
  }
  SQLQueryResult* result = ExecuteQuery(ts, statement.c_str(), __FILE__, __LINE__);
  if (result == nullptr) return tables;
  try {
    while (SQLQueryResultRow* row = result->FetchRow(ts)) tables.insert(sstring(row->GetColumnAsString(0)));
  } catch (...) {
    delete result;
    throw;
  }
  delete result;
  return tables;
}

// ---- Row counts ----

bool SQLConnection::WorksOnLocalTableFiles(ThreadStruct* ts) const {
  // A recording connection has to leave statements behind, so it is kept off the table files even
  // when its kind is the internal engine.
  return serverType == SQL_SERVER_TYPE_INTERNAL_SQL && recordedStatements == nullptr &&
         !SSQLQuery::IsMultiProfileDatabase(ts);
}

int64_t SQLConnection::GetNumRows(ThreadStruct* ts, const char* table) {
  // A storing thread counts afresh each time and leaves the cache nodes alone, since they are read
  // and changed here without a lock. ClearNumRowsCache keeps to the same rule.
  if (ts->storingFor != nullptr) return CountRows(ts, table);
  // Clears queued by storing threads are applied before the lookup, or a count from before their
  // changes could be returned.
  TakeStoringThreadsClears(ts);
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
  ConfigNode* cache = info->FindDirectSubnode(ts, "table_num_rows", 14);
  if (cache == nullptr) cache = new_ConfigNode_child(ts, info, "table_num_rows", true, true);
  // A cached count is returned without a look at the table, so code that changes a table's rows
  // has to call ClearNumRowsCache.
  if (ConfigNode* entry = cache->FindDirectSubnode(ts, table, strlen(table))) {
    int64_t count = entry->GetInt64Value(ts);
    if (std::ostream* debug = Debug(ts, 'U')) *debug << "Got numRows for '" << table << "' (" << count << ") from cache\n";
    return count;
  }
  int64_t count = CountRows(ts, table);
  new_ConfigNode_child(ts, cache, table, true, true)->SetInt64Value(ts, count);
  return count;
}

int64_t SQLConnection::CountRows(ThreadStruct* ts, const char* table) {
  // Stays 0 when the statement returns no result, as on a recording connection.
  int64_t count = 0;
  if (WorksOnLocalTableFiles(ts) && Table::TableExists(ts, sstring(table))) {
    // A local table's row count is what its count(*) gives: read from the table opened
    // read-only, without a statement and its result table. (A multi-profile database's
    // count(*) merges its members' tables: that one still goes through the statement.)
    // A table opened before with the same header is counted from its data file's size.
    if (LocalFileTable::RowsOnDisk(ts, sstring(table), &count)) return count;
    LocalFileTable* local = NewLocalFileTableFromSstring(ts, nullptr, sstring(table), false, true, nullptr, false, 0);
    count = local->GetNumRows();
    release_table(ts, local);
  } else if (SQLQueryResult* result =
                 ExecuteQuery(ts, (std::string("select count(*) from ") + table).c_str(), __FILE__, __LINE__)) {
    try {
      if (SQLQueryResultRow* row = result->FetchRow(ts)) count = row->GetColumnAsInt64(0);
      // The streamed result is read to its end.
      while (result->FetchRow(ts) != nullptr) {
      }
    } catch (...) {
      delete result;
      throw;
    }
    delete result;
  }
  return count;
}

void SQLConnection::TakeStoringThreadsClears(ThreadStruct* ts) {
  // The flag makes the usual case cheap: no lock is taken while nothing waits. This acquire load
  // pairs with the release store in ClearNumRowsCache; the queue itself is guarded by the lock.
  if (!storingClearsWait.load(std::memory_order_acquire)) return;
  std::vector<std::string> clears;
  {
    std::lock_guard<std::mutex> hold(storingClearsLock);
    // The queue is emptied and the flag reset under the lock, and the clears run after it is
    // released. ClearNumRowsCache calls back into this method, which must not lock the same mutex
    // twice; with the flag reset it returns at once unless new clears have arrived.
    clears.swap(storingClears);
    storingClearsWait.store(false, std::memory_order_relaxed);
  }
  for (const std::string& table : clears) ClearNumRowsCache(ts, table.c_str());
}

void SQLConnection::ClearNumRowsCache(ThreadStruct* ts, const char* table) {
  // A storing thread only queues the name; the next count or clear by a thread that is not storing
  // removes the entry. TakeStoringThreadsClears is called only after this kind of test, so the
  // names it applies are not queued again.
  if (ts->storingFor != nullptr) {
    std::lock_guard<std::mutex> hold(storingClearsLock);
    storingClears.emplace_back(table);
    storingClearsWait.store(true, std::memory_order_release);
    return;
  }
  TakeStoringThreadsClears(ts);
  ConfigNode* cache = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts)->FindDirectSubnode(ts, "table_num_rows", 14);
  if (cache == nullptr) return;
  ConfigNode* entry = cache->FindDirectSubnode(ts, table, strlen(table));
  if (entry == nullptr) return;
  cache->DeleteNode(ts, entry);
  if (std::ostream* debug = Debug(ts, 'D')) *debug << "Cleared table row cache for table '" << table << "'\n";
}

// ---- The largest value of a growing column ----

bool SQLConnection::GetLargestAppendedInteger(ThreadStruct* ts, const char* table, const char* column,
                                              int64_t& largest) {
  // Relies on the column growing with the rows, so that the last row holds the largest value: with
  // 5 rows, row 4 is read and no search is made. On a column that does not grow, this would differ
  // from the max() query further down.
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL && recordedStatements == nullptr) {
    LocalFileTable* local = NewLocalFileTableFromSstring(ts, nullptr, sstring(table), false, true, nullptr, false, 0);
    bool answered = false;
    bool found = false;
    try {
      int32_t index = local->GetColumnNumber(ts, column);
      int64_t rows = local->GetNumRows();
      if (index >= 0 && rows >= 0) {
        // From here the answer is firm: an empty table gives false and leaves largest as it was,
        // without going on to the statement.
        answered = true;
        found = rows > 0;
        // One cell of the last row: read alone, not with the page (up to a megabyte) it lies in.
        if (found) largest = local->GetIntCellOfOneRow(ts, rows - 1, static_cast<uint32_t>(index));
      }
    } catch (...) {
      release_table(ts, local);
      throw;
    }
    release_table(ts, local);
    if (answered) return found;
    // A column the table lacks, or a count it does not know: the engine's own query
    // answers, or reports the fault its way.
  }
  std::unique_ptr<SQLQueryResult> result(
      ExecuteQuery(ts, (std::string("select max(") + column + ") from " + table).c_str(), __FILE__, __LINE__));
  if (result == nullptr) return false;
  // In SQL, max over no rows is NULL, which arrives as kSQLNullInteger and becomes false. So
  // largest is written only with a real value.
  int64_t value = kSQLNullInteger;
  if (SQLQueryResultRow* row = result->FetchRow(ts)) value = row->GetColumnAsInt64(0);
  // The streamed result is read to its end.
  while (result->FetchRow(ts) != nullptr) {
  }
  if (value == kSQLNullInteger) return false;
  largest = value;
  return true;
}

// ---- Temporary tables ----

void SQLConnection::RegisterTemporaryTable(ThreadStruct* ts, const char* table) {
  // Only remembers the name. Disconnect drops the tables in the order of this list, through
  // DropTableIfExists, so one that is already gone does no harm.
  temporaryTables.push_back(sstring(table));
  if (std::ostream* debug = Debug(ts, 'Q'))
    *debug << "Added " << table << " to tables to drop on disconnect (connection=" << static_cast<const void*>(this)
           << ")\n";
}

void SQLConnection::DropTemporaryTables(ThreadStruct* ts) {
  // The variable counts as set with any value, even an empty one, and then the tables stay after
  // the connection ends.
  if (getenv("QUORLIN_DONT_DROP_TEMPORARY_TABLES") != nullptr) return;
  for (const sstring& table : temporaryTables) {
    if (std::ostream* debug = Debug(ts, 'Q')) *debug << "Dropping temporary table " << table.text << "\n";
    DropTableIfExists(ts, table.text);
  }
}

const char* SQLConnection::GetIntegerTypeName(int bits) const {
  // Only the internal engine has a name for each width. 16 bits give int16 there, INTEGER on
  // Oracle and integer elsewhere; 64 bits give int64, INTEGER and BIGINT. The limit of 32 is
  // inclusive: 32 bits still give integer.
  switch (serverType) {
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      switch (bits) {
        case 8: return "int8";
        case 16: return "int16";
        case 32: return "int32";
        case 64: return "int64";
        default: return "int";
      }
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      return "INTEGER";
    default:
      return bits > 32 ? "BIGINT" : "integer";
  }
}

// ---- ODBC diagnostics ----

sstring SQLConnection::ODBCDiagnosticMessage(void* statement) {
  // With a statement handle, only that statement's records are read; with null, those of the
  // connection and the environment, for failures that have no statement to ask. ODBC numbers the
  // records from 1 and ends the list with SQL_NO_DATA.
  std::string text = "ODBC error: ";
  if (statement != nullptr) {
    for (SQLSMALLINT record = 1;; record++) {
      SQLCHAR state[6] = {0};
      SQLINTEGER native = 0;
      SQLCHAR message[1024] = {0};
      SQLSMALLINT length = 0;
      SQLRETURN r = SQLGetDiagRec(SQL_HANDLE_STMT, statement, record, state, &native, message, sizeof(message), &length);
      if (r == SQL_NO_DATA) break;
      if (r == SQL_INVALID_HANDLE) {
        text += "[invalid handle passed to SQLConnection::ODBCDiagnosticMessage]";
        break;
      }
      if (r == SQL_ERROR) {
        text += "[SQL_ERROR in SQLConnection::ODBCDiagnosticMessage]";
        break;
      }
      if (r == SQL_SUCCESS_WITH_INFO) {
        text += "[SQL_SUCCESS_WITH_INFO in SQLConnection::ODBCDiagnosticMessage]";
        break;
      }
      text += "rec" + std::to_string(record) + ": SQLstate: " + reinterpret_cast<char*>(state) +
              "; msg=" + reinterpret_cast<char*>(message) + ";";
    }
    return sstring(text.c_str());
  }
  // The connection's errors, then the environment's.
  struct Source {
    SQLSMALLINT type;
    SQLHANDLE handle;
  };
  for (Source source : {Source{SQL_HANDLE_DBC, odbcConnection}, Source{SQL_HANDLE_ENV, odbcEnvironment}}) {
    // A handle that ConnectODBC did not get to is still null and has no records to read.
    if (source.handle == nullptr) continue;
    for (SQLSMALLINT record = 1;; record++) {
      SQLCHAR state[6] = {0};
      SQLINTEGER native = 0;
      SQLCHAR message[512] = {0};
      SQLSMALLINT length = 0;
      SQLRETURN r = SQLGetDiagRec(source.type, source.handle, record, state, &native, message, sizeof(message), &length);
      if (r == SQL_NO_DATA) break;
      if (!ODBCSucceeded(r)) {
        text += "[SQLError failed]";
        return sstring(text.c_str());
      }
      text += std::string("[SQLSTATE = ") + reinterpret_cast<char*>(state) + "; NATIVE ERROR=" + std::to_string(native) +
              "; MSG='" + reinterpret_cast<char*>(message) + "']";
    }
  }
  return sstring(text.c_str());
}

// ---- The profile's connection ----

SQLConnection* NewProfileSQLConnection(ThreadStruct* ts) {
  sstring socket;
  // The socket is the one optional setting here. The first spelling that exists wins, even with an
  // empty value, which ConnectMySQL then turns into null.
  bool haveSocket = false;
  // The key, then the spellings older configurations used.
  for (const char* path : {"database.options.server.socket", "database.options.server.server_socket",
                           "database.options.mysql_server_socket"}) {
    if (ConfigNode* node = ProfileNode(ts, path)) {
      socket = node->GetStringValue(ts);
      haveSocket = true;
      break;
    }
  }
  // These settings are required for all server kinds, so a profile without a dsn raises even when
  // its type is mysql, which does not use one.
  sstring host = RequiredProfileText(ts, "database.options.server.hostname");
  sstring dsn = RequiredProfileText(ts, "database.options.server.dsn");
  sstring user = RequiredProfileText(ts, "database.options.server.username");
  sstring password = RequiredProfileText(ts, "database.options.server.password");
  sstring type = RequiredProfileText(ts, "database.options.server.type");
  // Port 0 makes the MySQL client use its default. A hostname of db:3307 has its colon at 2, so
  // the port becomes 3307 and the host db.
  int port = 0;
  int64_t colon = host.FindChar(':');
  if (colon >= 0) {
    port = atoi(host.text + colon + 1);
    host = host.Substring(0, colon);
  }
  sstring plain = DecodeStoredSecret(ts, password.text);
  return new SQLConnection(ts, type.text, host.text, dsn.text, haveSocket ? socket.text : nullptr, user.text,
                           plain.text, port);
}

// This source's own macros end here (a unity build compiles the next source after it).

bool ReadPlainSQLKeywords(const std::string& text, std::string& words) {
  // Begins with a newline so that the first word, like the later ones, has one on each side, as
  // the search in IsSQLKeyword needs: ADD and ALL are stored as newline, ADD, newline, ALL,
  // newline. On false, words may hold part of the file and must be discarded.
  words.assign(1, '\n');
  // Lines: blank or "#" comments anywhere; "sql_keywords = {" once; then 'WORD = ""'
  // lines (upper-case letters, digits and "_", spaces around the "=") up to a "}" line.
  enum { kBefore, kInside, kAfter } state = kBefore;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // The last line may lack its newline; p then moves past end, which stops the loop.
    if (lineEnd == nullptr) lineEnd = end;
    const char* first = p;
    const char* last = lineEnd;
    p = lineEnd + 1;
    if (last > first && last[-1] == '\r') last--;
    while (first < last && *first == ' ') first++;
    while (last > first && last[-1] == ' ') last--;
    if (first == last || *first == '#') continue;
    const std::string_view line(first, static_cast<size_t>(last - first));
    if (state == kBefore) {
      if (line != "sql_keywords = {") return false;
      state = kInside;
    } else if (state == kInside) {
      if (line == "}") {
        state = kAfter;
        continue;
      }
      size_t name = 0;
      while (name < line.size() && ((line[name] >= 'A' && line[name] <= 'Z') || (line[name] >= '0' && line[name] <= '9') ||
                                    line[name] == '_'))
        name++;
      // The rest after the name must match exactly. SELECT = "" gives a name of 6 characters and
      // is taken. Select = "" stops after the S and returns false, so IsSQLKeyword falls back to
      // the node tree.
      if (name == 0 || line.substr(name) != " = \"\"") return false;
      words.append(first, name);
      words.push_back('\n');
    } else {
      return false;
    }
  }
  // Text that ends before the closing brace, or has no list at all, is refused, so a file cut
  // short does not pass as a complete set of words.
  return state == kAfter;
}
