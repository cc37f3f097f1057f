// The database filters run by QuorlinCL on the MariaDB test server, through the client
// library and through ODBC: a build through two partitions and internal_optimize, an
// update that filters only its new rows, and one killed in its write-back.
#include "control/database_filter_pass_support.h"

namespace {

using namespace filter_pass_test;

class DatabaseFilterPassMariaDB : public FilterPassProgramTest, public testing::WithParamInterface<const char*> {
 protected:
  const char* BackEnd() const override { return GetParam(); }
};

TEST_P(DatabaseFilterPassMariaDB, ABuildFiltersEveryRowOnceAndBuildsTheCrossReferencesFromTheFilteredRows) {
  BuildFiltersEveryRowOnce();
}

TEST_P(DatabaseFilterPassMariaDB, AnUpdateFiltersOnlyTheNewRowsAndEndsAsABuildOverAllLines) {
  UpdateEndsAsABuildOverAllLines("");
}

// Killed after its insert and before the commit: the server drops the transaction with
// the connection, and the next update stores the rows once.
TEST_P(DatabaseFilterPassMariaDB, AnUpdateKilledInItsWriteBackIsStoredOnceByTheNextUpdate) {
  UpdateEndsAsABuildOverAllLines("write_back");
}

INSTANTIATE_TEST_SUITE_P(FilterPass, DatabaseFilterPassMariaDB, testing::ValuesIn(LiveSQLBackEnds()));

}  // namespace
