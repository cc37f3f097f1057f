// Helpers for the SQL back-end tests: the private MariaDB server that CTest's fixture
// starts (tests/database/sql_test_server.sh), a context with a data directory and a
// current profile configured for one back end, and a database of its own per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "test_support.h"
#include "web/password.h"

// The settings of the running test server (server.env), empty when there is none.
inline std::map<std::string, std::string> SQLTestServerSettings() {
  std::map<std::string, std::string> settings;
  const char* binaryDir = getenv("QUORLIN_TEST_BINARY_DIR");
  if (binaryDir == nullptr) return settings;
  std::ifstream in(std::filesystem::path(binaryDir) / "sql-test-server" / "server.env");
  for (std::string line; std::getline(in, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

#define SKIP_WITHOUT_SQL_SERVER(settings)                                                             \
  if ((settings).empty())                                                                             \
  GTEST_SKIP() << "The MariaDB test server is not running: run this test through CTest (its fixture " \
                  "starts the server), or start it with tests/database/sql_test_server.sh start "     \
                  "$QUORLIN_TEST_BINARY_DIR/sql-test-server"

// Sets environment variables for the length of a scope and puts the old values back.
struct ScopedEnvironment {
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved;
  void Set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved.emplace_back(name, old != nullptr ? std::make_unique<std::string>(old) : nullptr);
    setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    const char* old = getenv(name);
    saved.emplace_back(name, old != nullptr ? std::make_unique<std::string>(old) : nullptr);
    unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
};

// A name no other test process uses: the database names of the tests running at once
// against the one server must differ.
inline std::string UniqueSQLName(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Points a profile (anything with Set(path, value)) at the MariaDB test server through
// the back end type (mysql or odbc_mysql), in a database of a new name made from prefix,
// with the ODBC settings its DSN needs in the environment; returns the database's name.
template <class Profile>
std::string UseSQLTestServer(Profile& profile, ScopedEnvironment& environment,
                             const std::map<std::string, std::string>& server, const std::string& type,
                             const char* prefix) {
  environment.Set("ODBCSYSINI", server.at("odbcsysini"));
  environment.Set("ODBCINI", server.at("odbcini"));
  std::string name = UniqueSQLName(prefix);
  profile.Set("database.options.server.type", type);
  profile.Set("database.options.server.socket", server.at("socket"));
  profile.Set("database.options.server.dsn", server.at("dsn"));
  profile.Set("database.options.server.username", server.at("user"));
  profile.Set("database.options.server.password", server.at("password"));
  profile.Set("database.options.server.database_name", name);
  return name;
}

// A data directory (a scratch copy of the shipped one) and a current profile named
// "sqltest" whose database.options.server settings the test fills.
struct SQLTestContext {
  ScratchDir dir;
  std::string dataDirectory = CopyShippedDataDirectory(dir.path);
  DataDirectoryContext c{dataDirectory};
  ThreadStruct* ts = c.ts;
  ConfigNode* profile = nullptr;
  ScopedEnvironment environment;

  SQLTestContext() {
    profile = new_ConfigNode_named(ts, nullptr, "sqltest");
    config_set_string(ts, profile, "database.options.server.database_directory", (dir.str() + "/db").c_str());
    c.gs->currentProfile = profile;
  }
  ~SQLTestContext() {
    wait_for_async_io_to_finish(ts);
    c.gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);
  }

  void Set(const char* path, const std::string& value) { config_set_string(ts, profile, path, value.c_str()); }

  // The profile's server settings for a back end of the test server ("mysql" or
  // "odbc_mysql"), with a database of the test's own.
  void UseTestServer(const std::map<std::string, std::string>& server, const char* type, const std::string& database) {
    environment.Set("ODBCSYSINI", server.at("odbcsysini"));
    environment.Set("ODBCINI", server.at("odbcini"));
    Set("database.options.server.type", type);
    Set("database.options.server.hostname", "");
    Set("database.options.server.socket", server.at("socket"));
    Set("database.options.server.dsn", server.at("dsn"));
    Set("database.options.server.username", server.at("user"));
    Set("database.options.server.password", server.at("password"));
    Set("database.options.server.database_name", database);
  }
};

// A connection of the profile to the test server in a database of its own, which is
// dropped again at the end.
struct LiveDatabase {
  SQLTestContext& t;
  std::string database = UniqueSQLName("qt");
  std::unique_ptr<SQLConnection> connection;
  LiveDatabase(SQLTestContext& context, const std::map<std::string, std::string>& server, const char* type)
      : t(context) {
    t.UseTestServer(server, type, database);
    connection.reset(NewProfileSQLConnection(t.ts));
    connection->UseDatabase(t.ts, nullptr, true);
  }
  ~LiveDatabase() {
    try {
      delete connection->ExecuteQuery(t.ts, ("drop database if exists " + database).c_str(), __FILE__, __LINE__);
    } catch (const sstring&) {
      t.ts->ClearError();
    }
    connection.reset();
  }
  SQLConnection* operator->() { return connection.get(); }
  void Run(const std::string& statement) { delete connection->ExecuteQuery(t.ts, statement.c_str(), __FILE__, __LINE__); }
  // Every row of a statement's result as its columns' GetColumnAsString texts.
  std::vector<std::vector<std::string>> Rows(const std::string& statement) {
    std::vector<std::vector<std::string>> rows;
    std::unique_ptr<SQLQueryResult> result(connection->ExecuteQuery(t.ts, statement.c_str(), __FILE__, __LINE__));
    if (!result) return rows;
    while (SQLQueryResultRow* row = result->FetchRow(t.ts)) {
      std::vector<std::string> cells;
      for (uint64_t i = 0; i < result->GetNumColumns(); i++) cells.push_back(row->GetColumnAsString(static_cast<int64_t>(i)));
      rows.push_back(cells);
    }
    return rows;
  }
};

// Puts the database of a profile file's text (an internal_sql one, as create_profile
// makes it) on a back end of the test server ("mysql" or "odbc_mysql"), in a database of
// its own that databases keeps and drops at the end; the password is stored encoded, as
// the program stores it.
inline void UseSQLTestServerInProfileText(std::string& profile, SQLTestContext& t,
                                          const std::map<std::string, std::string>& server, const char* type,
                                          std::vector<std::unique_ptr<LiveDatabase>>& databases) {
  databases.push_back(std::make_unique<LiveDatabase>(t, server, type));
  std::string settings = std::string("type = \"") + type + "\"\n        hostname = \"\"\n        dsn = \"" +
                         server.at("dsn") + "\"\n        socket = \"" + server.at("socket") + "\"\n        username = \"" +
                         server.at("user") + "\"\n        password = \"" +
                         encode_stored_password(t.ts, server.at("password").c_str()).text +
                         "\"\n        database_name = \"" + databases.back()->database + "\"\n";
  size_t at = profile.find("type = \"internal_sql\"");
  ASSERT_NE(at, std::string::npos) << profile;
  size_t end = profile.find("}", at);
  profile.replace(at, end - at, settings + "      ");
}

// The two ways the tests reach the server.
inline const std::vector<const char*>& LiveSQLBackEnds() {
  static const std::vector<const char*> kinds = {"mysql", "odbc_mysql"};
  return kinds;
}
