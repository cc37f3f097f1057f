// The fixture of the program tests whose profiles keep their database on internal_sql or
// on a back end of the MariaDB test server: runs get the ODBC settings of the server's
// DSN, and each profile put on the server gets a database of its own, dropped at the end.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/program_fixture.h"
#include "database/sql_test_support.h"

class BackEndProgramTest : public ProgramTest {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
  // Encodes the stored password and reaches the server for the profiles' databases.
  SQLTestContext t;
  std::vector<std::unique_ptr<LiveDatabase>> databases;

  // The back end of the profiles: "internal_sql", "mysql" or "odbc_mysql".
  virtual const char* BackEnd() const { return "internal_sql"; }
  bool IsInternal() const { return std::string(BackEnd()) == "internal_sql"; }

  void SetUp() override {
    if (!IsInternal()) SKIP_WITHOUT_SQL_SERVER(server);
    ProgramTest::SetUp();
    if (!IsInternal()) runEnvironment = {{"ODBCSYSINI", server.at("odbcsysini")}, {"ODBCINI", server.at("odbcini")}};
  }

  // Puts the database of a profile file's text on the fixture's back end.
  void UseBackEnd(std::string& profile) {
    if (!IsInternal()) UseSQLTestServerInProfileText(profile, t, server, BackEnd(), databases);
  }
};
