// The ODBC log source against the private MariaDB server through unixODBC: the rows of a
// query become a W3C-style log that the shipped formats recognise as W3C, and values
// holding blanks, quotes, tabs and line ends stay inside their own field and row.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "database/odbc_log_source.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_format_autodetection.h"
#include "log/seen_data.h"
#include "log_processing/log_reading.h"
#include "sql_test_support.h"

namespace {

// Everything the source delivers, read straight from it in requests of the given size.
std::string ReadAll(ODBCLogSource* source, int64_t requestSize) {
  std::string text;
  std::vector<char> buffer(static_cast<size_t>(requestSize) + 1);
  source->Open();
  // The loop ends at the second zero in total, so the source is also asked once more after it has
  // first said it is at its end. Anything it delivered then would still be appended and would show
  // up in the comparison.
  for (int zeros = 0; zeros < 2;) {
    int64_t n = source->LowLevelRead(&source->read_state, buffer.data(), requestSize);
    EXPECT_LE(n, requestSize);
    if (n == 0) {
      zeros++;
    } else {
      text.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  source->Close();
  return text;
}

// Takes the place of the main table while ReadLog runs, keeping a copy of four fields of each
// entry as text. It must outlive its registration with SetMainTableRowReceiver.
class FieldReceiver : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct* ts, LogEntry* entry) override {
    std::map<std::string, std::string> row;
    for (const char* name : {"c_ip", "cs_uri_stem", "cs_user_agent", "sc_status"}) {
      int64_t field = FindLogFieldIndex(ts, name);
      // A missing field gets a marker of its own, so that it can't be mistaken for a field with an
      // empty value.
      row[name] = field >= 0 ? entry->GetFieldValue(ts, field) : "<no field>";
    }
    rows.push_back(row);
  }
  std::vector<std::map<std::string, std::string>> rows;
};

class ODBCLogSourceTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
};

// Uses no fixture, so it runs without a database server.
TEST(ODBCLogSourceValues, TextValuesNeverSplitARowOrAField) {
  struct Case {
    const char* value;
    const char* written;
  };
  // Trailing blanks are dropped, yet a value of exactly one blank is kept as %20. Values that end
  // up empty are written as a pair of quotes. A lone hyphen must be encoded because a bare one
  // stands for NULL in the log.
  for (const Case& c : std::vector<Case>{{"a b \"c\"   ", "a%20b%20%22c%22"},
                                         {"", "\"\""},
                                         {"   ", "\"\""},
                                         {" ", "%20"},
                                         {"-", "%2D"},
                                         {"x\ty\r\nz", "x%09y%0D%0Az"},
                                         {"x\n#Fields: evil", "x%0A#Fields:%20evil"},
                                         {"plain", "plain"}})
    EXPECT_EQ(ODBCLogSource::FormatTextValue(c.value), c.written) << c.value;
}

TEST_F(ODBCLogSourceTest, QueryRowsBecomeAW3CLogThatBuildsTheRows) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, "odbc_mysql");
  ASSERT_EQ(RaisedText(t.ts,
                       [&] {
                         // The single-precision column makes 0.1 come back as 0.1000000014901161
                         // once widened to double, which is the text expected below.
                         db.Run("create table hits (d varchar(10), tm varchar(8), ip varchar(40), "
                                "page varchar(100), agent text, status int, took float)");
                         // The doubled backslashes leave the escapes for MariaDB to turn into a
                         // real tab and line end. The second row sets NULL beside an empty string,
                         // which must stay distinct as - and "".
                         db.Run("insert into hits values ('2015-10-16', '13:01:02', '192.0.2.9', '/a b.html', "
                                "'Mozilla\\t5\\r\\n#Fields: x', 200, 0.1), "
                                "('2015-10-16', '13:01:03', '192.0.2.10', NULL, '', NULL, NULL)");
                       }),
            "<nothing raised>");
  // The column aliases become the names in the #Fields line, and the ordering by time fixes the
  // row order that the exact comparison relies on.
  std::string query =
      "select d as `date`, tm as `time`, ip as `c-ip`, page as `cs-uri-stem`, agent as `cs(User-Agent)`, "
      "status as `sc-status`, took as `time-taken` from hits order by tm";
  auto make = [&](const std::string& q) {
    return new ODBCLogSource(t.ts, sstring(server.at("dsn").c_str()), sstring(server.at("user").c_str()),
                             sstring(server.at("password").c_str()), sstring("odbc_mysql"),
                             sstring(db.database.c_str()), sstring(q.c_str()), false);
  };

  // The whole log, also when a request is shorter than a row.
  const std::string expected =
      "#Software: Quorlin ODBC Query Exporter\n"
      "#Fields: date time c-ip cs-uri-stem cs(User-Agent) sc-status time-taken \n"
      "2015-10-16 13:01:02 192.0.2.9 /a%20b.html Mozilla%095%0D%0A#Fields:%20x 200 0.1000000014901161 \n"
      "2015-10-16 13:01:03 192.0.2.10 - \"\" - - \n";
  // Seven bytes is less than any line of the log, so header and rows must be carried over from one
  // request to the next.
  for (int64_t size : {4096, 7}) {
    std::unique_ptr<ODBCLogSource> source(make(query));
    std::string text;
    EXPECT_EQ(RaisedText(t.ts, [&] { text = ReadAll(source.get(), size); }), "<nothing raised>");
    EXPECT_EQ(text, expected) << size;
  }
  // A query without rows delivers nothing, not even the header.
  std::unique_ptr<ODBCLogSource> empty(make("select ip from hits where 1 = 0"));
  EXPECT_EQ(ReadAll(empty.get(), 4096), "");

  // The shipped formats recognise the log as W3C.
  ConfigNode* formats = t.c.gs->root->GetSubnode(t.ts, "log_formats");
  ASSERT_NE(formats, nullptr);
  StartLogFormatDetection(t.ts);
  int64_t n = 0;
  size_t start = 0;
  // Each line is passed without its line end. The expected text ends in a newline, so the last row
  // is included too.
  for (size_t end; (end = expected.find('\n', start)) != std::string::npos; start = end + 1) {
    t.ts->autodetectLineNumber = n++;
    AutodetectLogFormat(t.ts, expected.substr(start, end - start).c_str());
  }
  // Stops here when nothing matched, because the next check reads the first element.
  ASSERT_FALSE(t.c.gs->autodetectCandidates->formats.empty());
  EXPECT_EQ(t.c.gs->autodetectCandidates->formats[0].name, "w3c_extended");
  t.c.gs->autodetectCandidates.reset();
  t.c.gs->logFormatCandidates.reset();

  // Read by a W3C profile, the rows give their values back, each in its own field.
  ConfigNode* profile = t.c.gs->root->GetSubnode(t.ts, "default_profile")->Clone(t.ts);
  // Detaches the copy from the tree it was cloned from, so it can be renamed, changed and deleted
  // on its own.
  profile->parentNode = nullptr;
  profile->SetName(t.ts, "odbc");
  sstring text = formats->GetSubnode(t.ts, "w3c_extended")->ToConfigString(t.ts, sstring(), false, false, "odbc");
  ParseConfigText(t.ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
  config_set_string(t.ts, profile, "database.options.server.database_directory", (t.dir.str() + "/db2").c_str());
  ConfigNode* previousProfile = t.c.gs->currentProfile;
  t.c.gs->currentProfile = profile;
  // Comes after the profile is complete and current, so that the caches are refreshed with its
  // settings.
  RefreshConfigCaches(t.ts);
  FieldReceiver receiver;
  MainTableRowReceiver* previousReceiver = SetMainTableRowReceiver(&receiver);
  // An error is caught as text instead of leaving the test, so the global state below is put back
  // in either case.
  std::string raised = RaisedText(t.ts, [&] { ReadLog(t.ts, make(query), true, false, false); });
  SetMainTableRowReceiver(previousReceiver);
  t.ts->processLogsInitialized = false;
  t.ts->processLogsOutput = nullptr;
  ForgetSeenDataList();
  t.c.gs->currentProfile = previousProfile;
  // Deleted only after the previous profile is current again, so the global pointer never refers
  // to a freed node.
  delete_ConfigNode(t.ts, profile);
  // The checks wait until the cleanup is done, since a failing ASSERT returns at once.
  EXPECT_EQ(raised, "<nothing raised>");
  // Two rows also show that the #Fields: text inside the first agent value started no line of its
  // own.
  ASSERT_EQ(receiver.rows.size(), 2u);
  EXPECT_EQ(receiver.rows[0].at("c_ip"), "192.0.2.9");
  // The values come back still percent-encoded, as they stand in the log.
  EXPECT_EQ(receiver.rows[0].at("cs_uri_stem"), "/a%20b.html");
  EXPECT_EQ(receiver.rows[0].at("cs_user_agent"), "Mozilla%095%0D%0A#Fields:%20x");
  EXPECT_EQ(receiver.rows[0].at("sc_status"), "200");
  EXPECT_EQ(receiver.rows[1].at("c_ip"), "192.0.2.10");
}

}  // namespace
