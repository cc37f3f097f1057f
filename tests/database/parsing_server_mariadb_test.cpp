// Distributed parsing into a database on the MariaDB test server: builds with parsing
// servers give the rows (load order and item numbers included) and totals of
// one-process builds, for W3C logs with header and date lines (one file gzipped) and
// for CSV with tabs inside quoted values.
#include "log/parsing_server_program_support.h"

namespace {

using namespace parsing_server_test;

class ParsingServerMariaDBTest : public DistributedBuildTest {
 protected:
  const char* BackEnd() const override { return "mysql"; }
};

TEST_F(ParsingServerMariaDBTest, BuildsMatchOneProcessBuilds) {
  WriteW3C(logs / "ex1.log", 1, 600, false);
  WriteW3C(logs / "ex2.log.gz", 2, 500, true);
  std::string w3c = Create("w3c", logs / "ex1.log");
  std::string pattern = (logs / "ex*").string();
  Variant(w3c, "w3c", "w3c_one", pattern, "method = \"one_processor\"");
  Variant(w3c, "w3c", "w3c_servers", pattern, Servers(3));
  ExpectSameBuild("w3c_one", "w3c_servers");

  WriteCSV(logs / "data.csv", 1000);
  std::string csv = Create("csv", logs / "data.csv");
  Variant(csv, "csv", "csv_one", (logs / "data.csv").string(), "method = \"one_processor\"");
  Variant(csv, "csv", "csv_servers", (logs / "data.csv").string(), Servers(2));
  ExpectSameBuild("csv_one", "csv_servers");
}

}  // namespace
