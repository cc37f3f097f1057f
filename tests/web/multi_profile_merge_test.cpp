// Statements over a multi-profile database: the profiles it merges live on two built
// QuorlinCL servers on loopback (one holding two of them), each answering /ssqlquery;
// the merging profile is the current profile of this process. Faults a real server
// does not make (cut replies, oversized frames, silence) come from scripted servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "data_directory_support.h"
#include "database/sql_connection.h"
#include "net/net_test_support.h"
#include "server_program.h"
#include "tables/local_file_table.h"
#include "tables/multi_profile_merge_table.h"
#include "tables/ssql_query.h"
#include "tables/table_factory.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Both sides use this secret: RunningServer::Start stores it as the server's preference and
// MergeContext puts it in this process's preferences. A test makes the two differ by giving
// MergeContext another one.
const char kSecret[] = "merge-test-secret";

// One row of the table hits; the fields stand in the order of the columns in MakeProfile's create
// table statement.
struct HitRow {
  const char* page;
  int64_t hits;
  int64_t bytes;
};

// A profile of the program's data directory whose internal_sql database holds the
// table hits (page, hits, bytes) with the rows.
void MakeProfile(const fs::path& data, const std::string& name, const fs::path& database,
                 const std::vector<HitRow>& rows) {
  // The table is built in this process, with a context that lives only for this call. The server
  // is not involved yet, so this must run before the server starts.
  TestContext c;
  ThreadStruct* ts = c.ts;
  ConfigNode* profile = new_ConfigNode_named(ts, nullptr, name.c_str());
  config_set_string(ts, profile, "database.options.server.database_directory", database.c_str());
  // The database folder is named only in this temporary profile, so it has to be current before
  // the connection opens.
  c.gs->currentProfile = profile;
  {
    SQLConnection connection(ts, "internal_sql", "", "", nullptr, "", "", 0);
    connection.ExecuteQuery(ts, "create table hits (page varchar(100), hits int, bytes int64)", __FILE__, __LINE__);
    LocalFileTable* hits = NewLocalFileTable(ts, nullptr, "hits", false, false, nullptr, false, 0);
    for (size_t i = 0; i < rows.size(); i++) {
      int64_t r = static_cast<int64_t>(i);
      hits->SetStringCell(ts, r, 0, rows[i].page);
      hits->SetIntCell(ts, r, 1, rows[i].hits);
      hits->SetIntCell(ts, r, 2, rows[i].bytes);
    }
    // The table is released inside the block, while the connection is still open.
    release_table(ts, hits);
  }
  // Another process will read these files, so writes still queued here must be finished before the
  // server is started.
  wait_for_async_io_to_finish(ts);
  // Cleared before the node is deleted, so that the context never points to a freed profile.
  c.gs->currentProfile = nullptr;
  delete_ConfigNode(ts, profile);

  // The server's own profile is the shipped default profile with its top node renamed and a
  // database_directory line put before the internal_sql type. Both searched texts must occur in
  // the shipped file: otherwise find gives npos, and replace or insert throws std::out_of_range.
  std::string text = ReadFileText(data / "default_profile.cfg");
  text.replace(text.find("default_profile = {"), std::string("default_profile = {").size(), name + " = {");
  size_t type = text.find("type = \"internal_sql\"");
  text.insert(type, "database_directory = \"" + database.string() + "\"\n        ");
  WriteFileText(data / "profiles" / (name + ".cfg"), text);
}

// A built server serving the profiles, started on a port the system picks.
struct RunningServer {
  // Declared before program, whose initializer uses its path; it is also destroyed after program,
  // so the folder outlives the object that works in it.
  ScratchDir scratch;
  ServerProgram program{scratch.path};
  uint16_t port = 0;

  // Port 0 lets the system choose, so the real port is taken from the first URL the program
  // prints. A failed ASSERT returns only from this method: port then stays 0 and the caller goes
  // on.
  void Start() {
    program.SetPreference("ssql_query_secret", kSecret);
    program.Start({{"WEB_SERVER_PORT", "0"}});
    size_t position = 0;
    std::string url = program.NextURL(&position);
    ASSERT_FALSE(url.empty()) << program.output;
    port = PortOf(url);
  }
  // The server is asked to end by a file in its IPC folder. The checks on exit code and sanitizer
  // output cover its whole run, so a memory error reported during an earlier test shows up here.
  void Stop() {
    WriteFileText(program.data / "IPC" / "Terminate", "DIE\n");
    EXPECT_EQ(program.WaitForExit(), 0) << program.output;
    EXPECT_EQ(program.output.find("Sanitizer"), std::string::npos) << program.output;
  }
};

struct Subprofile {
  std::string profile;
  uint16_t port;
};

// Works on a copy and orders by bytes, as Rows does, so both sides of a comparison agree. For
// example "/a b|200" comes before "/a|1", because a space is smaller than a bar.
std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The merging profile, current in this thread: its own database folder, and the
// subprofiles it merges.
class MergeContext {
 public:
  // The order of these members matters: the data directory is copied into scratch, c is built on
  // that copy, and ts is taken from c.
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  ThreadStruct* ts = c.ts;
  ConfigNode* profile = nullptr;

  explicit MergeContext(const std::vector<Subprofile>& subprofiles, const char* secret = kSecret) {
    profile = new_ConfigNode_named(ts, nullptr, "merged");
    config_set_string(ts, profile, "database.options.server.database_directory", (scratch.str() + "/db").c_str());
    // Entries are numbered from 0, giving keys such as database.meta.subprofiles.0.port.
    for (size_t i = 0; i < subprofiles.size(); i++) {
      std::string at = "database.meta.subprofiles." + std::to_string(i) + ".";
      config_set_string(ts, profile, (at + "profile").c_str(), subprofiles[i].profile.c_str());
      config_set_string(ts, profile, (at + "hostname").c_str(), "127.0.0.1");
      config_set_integer(ts, profile, (at + "port").c_str(), subprofiles[i].port);
    }
    // The secret goes into the preferences rather than the profile, so one secret is used for all
    // the subprofiles.
    config_set_string(ts, c.gs->preferences, "security.ssql_query_secret", secret);
    c.gs->currentProfile = profile;
  }
  // The context c is destroyed after this body, so it must no longer refer to the profile deleted
  // here.
  ~MergeContext() {
    c.gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);
  }

  // The rows of a SELECT, each "cell|cell|...", sorted unless ordered is set.
  std::vector<std::string> Rows(const std::string& statement, bool ordered = false) {
    SSQLQuery query(ts, statement.c_str());
    Table* result = query.Execute(ts, true);
    std::vector<std::string> rows;
    // A null result gives an empty list instead of a crash, so statements that return no table can
    // be run through this method too.
    for (int64_t r = 0; result != nullptr && r < result->GetNumRows(); r++) {
      std::string row;
      for (int32_t i = 0; i < result->numColumns; i++) {
        if (i > 0) row += "|";
        row += result->GetCellValueAsString(ts, r, static_cast<uint32_t>(i), false);
      }
      rows.push_back(row);
    }
    release_table(ts, result);
    // The merge promises no order among servers without ORDER BY, so only callers that test the
    // order pass ordered.
    if (!ordered) std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The names of a SELECT's result columns.
  std::string ColumnNames(const std::string& statement) {
    SSQLQuery query(ts, statement.c_str());
    Table* result = query.Execute(ts, true);
    std::string names;
    for (int32_t i = 0; i < result->numColumns; i++) names += std::string(i > 0 ? "," : "") + result->GetColumnName(i);
    release_table(ts, result);
    return names;
  }
};

// Two servers: the first holds profiles "north" and "south", the second "west".
class MultiProfileMergeTest : public ::testing::Test {
 protected:
  // The same two servers serve all tests of the suite. A test must therefore leave their tables
  // and preferences as it found them: expected totals such as 7 rows depend on it.
  static RunningServer* first;
  static RunningServer* second;

  static void SetUpTestSuite() {
    first = new RunningServer;
    second = new RunningServer;
    // The seven rows are spread so that "/a" occurs in two profiles of one server and "/b" in
    // profiles of two servers. Grouping is thus tested both within a server and across servers.
    // "/it's" and "/a b" test quoting and spaces.
    MakeProfile(first->program.data, "north", first->scratch.path / "north",
                {{"/a", 1, 100}, {"/b", 2, 200}, {"/it's", 3, 300}});
    MakeProfile(first->program.data, "south", first->scratch.path / "south", {{"/a", 10, 1000}, {"/c", 20, 2000}});
    MakeProfile(second->program.data, "west", second->scratch.path / "west", {{"/b", 100, 10000}, {"/a b", 200, 20000}});
    first->Start();
    second->Start();
  }
  static void TearDownTestSuite() {
    first->Stop();
    second->Stop();
    delete first;
    delete second;
    first = second = nullptr;
  }
  // A function rather than a constant, because the ports are known only after both servers have
  // started.
  static std::vector<Subprofile> All() {
    return {{"north", first->port}, {"south", first->port}, {"west", second->port}};
  }
};

RunningServer* MultiProfileMergeTest::first = nullptr;
RunningServer* MultiProfileMergeTest::second = nullptr;

TEST_F(MultiProfileMergeTest, ASelectGivesTheUnionOfTheProfilesRows) {
  // A union here keeps rows with equal pages apart: "/a" appears once from north and once from
  // south.
  MergeContext m(All());
  EXPECT_EQ(m.Rows("select page, hits, bytes from hits"),
            Sorted({"/a b|200|20000", "/a|1|100", "/a|10|1000", "/b|100|10000", "/b|2|200",
                                      "/c|20|2000", "/it's|3|300"}));
  // The servers apply the condition (a quoted text with a quote in it too).
  EXPECT_EQ(m.Rows("select page, hits from hits where hits >= 3 and page != '/it''s'"),
            Sorted({"/a b|200", "/a|10", "/b|100", "/c|20"}));
  EXPECT_EQ(m.Rows("select page from hits where page = '/a b'"), (std::vector<std::string>{"/a b"}));
  // ORDER BY and LIMIT hold over the union, also with rows skipped.
  EXPECT_EQ(m.Rows("select page, hits from hits order by hits desc limit 3", true),
            (std::vector<std::string>{"/a b|200", "/b|100", "/c|20"}));
  // The hits in order are 1, 2, 3, 10, 20, 100, 200; skipping two leaves 3 and 10. If each server
  // skipped two rows of its own, the 1 and 2 would not be the ones dropped.
  EXPECT_EQ(m.Rows("select hits from hits order by hits limit 2, 2", true), (std::vector<std::string>{"3", "10"}));
  // Read row by row (the merged rows directly), the skipped rows are read through too.
  SSQLQuery query(m.ts, "select page, hits from hits limit 2, 3");
  // Reading row by row needs this order: prepare, start the iteration, then fetch until null. Each
  // row belongs to the caller, who deletes it.
  query.PrepareSelect(m.ts);
  query.StartResultIteration(m.ts);
  int count = 0;
  while (SSQLResultRow* row = query.GetNextResultRow(m.ts)) {
    // With position 0, rfind matches only at the start of the text, so this checks that the page
    // begins with a slash. Without ORDER BY it is open which three rows come, so only their form
    // and number are checked.
    EXPECT_NE(std::string(row->GetStringValue(m.ts, 0)).rfind("/", 0), std::string::npos);
    delete row;
    count++;
  }
  EXPECT_EQ(count, 3);
}

// Each server returns partial groups that are folded here. For "/b", north gives sum 2 and count
// 1, west gives sum 100 and count 1; merged that is sum 102, count 2, largest bytes 10000 and
// smallest 200.
TEST_F(MultiProfileMergeTest, AggregatesCombineThePartialResultsOfEveryProfile) {
  MergeContext m(All());
  EXPECT_EQ(m.Rows("select count(*) from hits"), (std::vector<std::string>{"7"}));
  // The rows with 10, 20, 100 and 200 hits pass, one or two from each of two profiles and none
  // from north.
  EXPECT_EQ(m.Rows("select count(*) from hits where hits > 5"), (std::vector<std::string>{"4"}));
  // Counts add up; sums, minimums and maximums fold again.
  EXPECT_EQ(m.Rows("select page, sum(hits), count(hits), max(bytes), min(bytes) from hits group by page order by 2 desc",
                   true),
            (std::vector<std::string>{"/a b|200|1|20000|20000", "/b|102|2|10000|200", "/c|20|1|2000|2000",
                                      "/a|11|2|1000|100", "/it's|3|1|300|300"}));
  // Partial counts are merged by adding them, but the result column must still carry the name of
  // the function the statement asked for.
  EXPECT_EQ(m.ColumnNames("select page, sum(hits), count(hits) from hits group by page"), "page,SUM(hits),COUNT(hits)");
  // A LIMIT cuts the merged groups, not each profile's own.
  EXPECT_EQ(m.Rows("select page, sum(hits) from hits group by page order by 2 desc limit 1", true),
            (std::vector<std::string>{"/a b|200"}));
  // Distinct values gather across the profiles into one set each.
  EXPECT_EQ(m.Rows("select page, count(distinct hits) from hits group by page"),
            Sorted({"/a b|1", "/a|2", "/b|2", "/c|1", "/it's|1"}));
  // Grouping by a column outside the select list.
  EXPECT_EQ(m.Rows("select sum(bytes) from hits group by page"), Sorted({"1100", "10200", "20000", "2000", "300"}));
  // Without GROUP BY the partial results fold into a single row: 1 + 2 + 3 + 10 + 100 + 200 is
  // 316, over 6 rows.
  EXPECT_EQ(m.Rows("select sum(hits), count(page) from hits where page != '/c'"), (std::vector<std::string>{"316|6"}));
  // An average of averages is no average: refused.
  EXPECT_NE(RaisedText(m.ts, [&] { m.Rows("select avg(hits) from hits"); }).find("AVG"), std::string::npos);
}

TEST_F(MultiProfileMergeTest, AnErrorOfOneProfileIsTheStatementsErrorNamingTheServer) {
  // No profile has such a column: the servers end their replies with error frames.
  MergeContext m(All());
  // RaisedMessage gives the key of the error message, while RaisedText, used below, gives the text
  // with its details.
  std::string key = RaisedMessage(m.ts, [&] { m.Rows("select page, referrer from hits"); });
  EXPECT_EQ(key, "$lang_messages.ERROR_META_QUERY_FAILED");
  std::string text = RaisedText(m.ts, [&] { m.Rows("select page from missing_table"); });
  // The table is missing in all three profiles, yet the error must name the server listed first.
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(first->port)), std::string::npos) << text;
  EXPECT_NE(text.find("missing_table"), std::string::npos) << text;
  // The rows that arrived before the error are no result: nothing is returned.
  MergeContext partial({{"north", first->port}, {"nosuchprofile", second->port}});
  // North can answer in full while the second server refuses the unknown profile with status 404,
  // so the statement as a whole must fail.
  std::string refused = RaisedText(partial.ts, [&] { partial.Rows("select page from hits"); });
  EXPECT_NE(refused.find("nosuchprofile"), std::string::npos) << refused;
  EXPECT_NE(refused.find("404"), std::string::npos) << refused;
}

TEST_F(MultiProfileMergeTest, AWrongSecretIsRefusedAndAServerThatIsDownFailsCleanly) {
  MergeContext wrong(All(), "not-the-secret");
  std::string text = RaisedText(wrong.ts, [&] { wrong.Rows("select page from hits"); });
  EXPECT_NE(text.find("403"), std::string::npos) << text;
  // The error text may show the refusal but must not repeat the secret that was sent.
  EXPECT_EQ(text.find("not-the-secret"), std::string::npos) << text;

  uint16_t closedPort;
  {
    // The listener only serves to obtain a port number. It closes at the end of the block, so that
    // nothing listens there when the merge connects.
    LoopbackListener listener;
    closedPort = listener.port;
  }
  MergeContext down({{"north", first->port}, {"west", closedPort}});
  EXPECT_EQ(RaisedMessage(down.ts, [&] { down.Rows("select page from hits"); }),
            "$lang_messages.ERROR_CANT_CREATE_SOCKET");
  // The servers that were reached answer on.
  EXPECT_EQ(MergeContext({{"north", first->port}}).Rows("select count(*) from hits"),
            (std::vector<std::string>{"3"}));
}

TEST_F(MultiProfileMergeTest, StatementsThatWouldWriteAreRefused) {
  MergeContext m(All());
  // A table of the merging profile's own database by the same name changes nothing:
  // every statement reads the merged profiles.
  m.Rows("create table hits (page varchar(100), hits int, bytes int64)");
  // The refusal comes from the merging side, whose own table hits exists by now; the count below
  // would drop from 7 to 6 if the delete had reached north.
  EXPECT_NE(RaisedText(m.ts, [&] { m.Rows("delete from hits where hits = 1"); }).find("Only SELECT"),
            std::string::npos);
  // The servers' tables are untouched.
  EXPECT_EQ(m.Rows("select count(*) from hits"), (std::vector<std::string>{"7"}));
}

// ---- The table itself, against scripted servers ----

const char kHead[] = "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n";

// The decimal length covers the line alone, without the CR LF after it: Frame("1,2,3") gives 5, CR
// LF, the five characters, CR LF.
std::string Frame(const std::string& line) { return std::to_string(line.size()) + "\r\n" + line + "\r\n"; }

// The doubled backslashes put a backslash and an n into the frame instead of a real line end, so
// the whole column description travels as one line. It declares three int columns, which the row
// frames in the tests have to match.
const std::string kHeaderFrame =
    Frame("HEADER:columns = {\\n  0 = {\\n    field_name = \"a\"\\n    table_field_type = \"int\"\\n  }\\n"
          "  1 = {\\n    field_name = \"b\"\\n    table_field_type = \"int\"\\n  }\\n"
          "  2 = {\\n    field_name = \"c\"\\n    table_field_type = \"int\"\\n  }\\n}");

// A scripted server that reads the request and sends the reply, then closes the
// connection, or with holdOpen waits for the client to close it; request gets the
// request's first line, authorization its Authorization header.
std::unique_ptr<ScriptedServer> Replying(const std::string& reply, bool holdOpen = false,
                                         std::string* request = nullptr, std::string* authorization = nullptr) {
  // The handler copies reply but keeps request and authorization as pointers, so the strings
  // behind them must outlive the server.
  return std::make_unique<ScriptedServer>(
      [reply, holdOpen, request, authorization](ScriptedServer& server, int connection) {
        // Reads up to the empty line that ends an HTTP request header, so both strings are filled
        // before the reply goes out.
        for (std::string line; !(line = server.ReceiveLine(connection)).empty();) {
          if (request != nullptr && request->empty()) *request = line;
          if (authorization != nullptr && line.rfind("Authorization:", 0) == 0) *authorization = line;
        }
        server.Send(connection, reply);
        if (!holdOpen) return;
        while (!server.ReceiveLine(connection).empty()) {
        }
      });
}

struct MergeTableTest : ::testing::Test {
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  ThreadStruct* ts = c.ts;
  ConfigNode* profile = nullptr;
  // Handed to each table as the statement it serves. The text sent to the servers is a separate
  // constructor argument and may differ from it.
  SSQLQuery statement{ts, "select a, b, c from t"};

  // Must be called before a table is made, since the table takes its servers from the current
  // profile. Calling it a second time needs a TearDown in between, or the first profile node would
  // leak.
  void Use(const std::vector<uint16_t>& ports) {
    profile = new_ConfigNode_named(ts, nullptr, "merged");
    for (size_t i = 0; i < ports.size(); i++) {
      std::string at = "database.meta.subprofiles." + std::to_string(i) + ".";
      // A space and an ampersand in the name show whether it is escaped in the request; it must
      // arrive as p%20q%26r.
      config_set_string(ts, profile, (at + "profile").c_str(), "p q&r");
      config_set_string(ts, profile, (at + "hostname").c_str(), "127.0.0.1");
      config_set_integer(ts, profile, (at + "port").c_str(), ports[i]);
    }
    // One second keeps the test of a silent server short.
    config_set_integer(ts, profile, "database.meta.silence_timeout", 1);
    config_set_string(ts, c.gs->preferences, "security.ssql_query_secret", kSecret);
    c.gs->currentProfile = profile;
  }
  // Tests also call this themselves between two uses, and the framework calls it once more at the
  // end; resetting profile to null keeps the second call from deleting the node twice.
  void TearDown() override {
    c.gs->currentProfile = nullptr;
    if (profile != nullptr) delete_ConfigNode(ts, profile);
    profile = nullptr;
  }
  // Every row read as text until PrepareRow says there is none.
  std::vector<std::string> ReadAll(MultiProfileMergeTable& table) {
    std::vector<std::string> rows;
    // Rows are asked for one after the other from 0, because the table reads forward only and
    // refuses to skip.
    for (int64_t r = 0; table.PrepareRow(ts, r); r++) {
      std::string row;
      for (uint32_t i = 0; i < 3; i++) row += (i > 0 ? "|" : "") + std::to_string(table.GetIntCell(ts, r, i, false));
      rows.push_back(row);
    }
    return rows;
  }
};

TEST_F(MergeTableTest, TheRequestIsEncodedAndCarriesTheSecretAndCellsAreRead) {
  std::string request;
  std::string authorization;
  auto server = Replying(std::string(kHead) + kHeaderFrame + Frame("12, -7,x") + Frame("NULL,3,4") + "0\r\n\r\n",
                         false, &request, &authorization);
  Use({server->Port()});
  // The statement holds a space, an equals sign, an ampersand and a CR LF. Unescaped, the
  // ampersand would start a new parameter and the line end would break the request line.
  MultiProfileMergeTable table(ts, &statement, "select a from t where s = 'x y&z\r\n'");
  // No waiting is needed: the constructor returns only after it has read the column header, which
  // the server sends after it has stored the request.
  EXPECT_EQ(request,
            "GET /ssqlquery?p=p%20q%26r&q=select%20a%20from%20t%20where%20s%20%3D%20%27x%20y%26z%0D%0A%27 HTTP/1.0");
  EXPECT_EQ(authorization, std::string("Authorization: Bearer ") + kSecret);
  // The number of rows is unknown while replies are still being read, and -1 says so.
  EXPECT_EQ(table.GetNumRows(), -1);
  ASSERT_TRUE(table.PrepareRow(ts, 0));
  // The frame is "12, -7,x": the space before -7 is skipped, and a cell that is no number reads as
  // 0.
  EXPECT_EQ(table.GetIntCell(ts, 0, 0, false), 12);
  EXPECT_EQ(table.GetIntCell(ts, 0, 1, false), -7);
  EXPECT_EQ(table.GetIntCell(ts, 0, 2, false), 0);
  ASSERT_TRUE(table.PrepareRow(ts, 1));
  // An unquoted NULL becomes the table's null value and not 0, unlike the unreadable cell above.
  EXPECT_EQ(table.GetIntCell(ts, 1, 0, false), kTableNullInt);
  // Reading the same row again reads nothing new; skipping a row is refused.
  EXPECT_EQ(table.GetIntCell(ts, 1, 1, false), 3);
  EXPECT_NE(RaisedText(ts, [&] { table.GetIntCell(ts, 3, 0, false); }).find("requires sequential access"),
            std::string::npos);
  EXPECT_NE(RaisedText(ts, [&] { table.GetIntCell(ts, 1, 5, false); }).find("has only 3 columns"), std::string::npos);
  // Asked twice, because the end must stay the end and not lead to another read of the finished
  // connection.
  EXPECT_FALSE(table.PrepareRow(ts, 2));
  EXPECT_FALSE(table.PrepareRow(ts, 2));
  EXPECT_NE(RaisedText(ts, [&] { table.Clear(ts); }).find("read-only"), std::string::npos);
}

TEST_F(MergeTableTest, RowsOfSeveralServersAreAllReadAndAReplyWithoutRowsEndsAtOnce) {
  auto empty = Replying(std::string(kHead) + kHeaderFrame + "0\r\n\r\n");
  Use({empty->Port()});
  EXPECT_EQ(RaisedText(ts, [&] {
              MultiProfileMergeTable table(ts, &statement, "select a, b, c from t");
              EXPECT_FALSE(table.PrepareRow(ts, 0));
            }),
            "<nothing raised>");
  // Drops the profile with the single server so that Use can set up another with two.
  TearDown();
  // Makes one frame far longer than the others, to show that a long row arrives whole. The number
  // itself cannot fit an integer, so the value of that cell is not checked.
  std::string big(1500, '9');
  auto one = Replying(std::string(kHead) + kHeaderFrame + Frame("1,1,1") + Frame("2,2,2") + "0\r\n\r\n");
  auto two = Replying(std::string(kHead) + kHeaderFrame + Frame("3,3,3") + Frame("4,4," + big) + "0\r\n\r\n");
  Use({one->Port(), two->Port()});
  std::vector<std::string> rows;
  EXPECT_EQ(RaisedText(ts, [&] {
              MultiProfileMergeTable table(ts, &statement, "select a, b, c from t");
              rows = ReadAll(table);
            }),
            "<nothing raised>");
  // Rows of the two servers may arrive in either order, so they are sorted before single ones are
  // compared.
  std::sort(rows.begin(), rows.end());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "1|1|1");
  EXPECT_EQ(rows[2], "3|3|3");
}

TEST_F(MergeTableTest, BrokenRepliesAreErrorsNamingTheServerNeverRows) {
  struct Case {
    std::string reply;
    const char* expected;
    bool holdOpen = false;
  };
  // A complete reply ends with a 0 frame, which the first case lacks; the second announces 10
  // bytes and delivers 3. A negative length marks an error text, here of 21 characters. In "3"
  // followed by "1,2,3", the length covers "1,2", and a comma stands where CR LF should be.
  const Case cases[] = {
      {std::string(kHead) + kHeaderFrame + Frame("1,2,3") + Frame("4,5,6"), "cut short"},
      {std::string(kHead) + kHeaderFrame + Frame("1,2,3") + "10\r\n4,5", "cut short"},
      {std::string(kHead) + kHeaderFrame + "-21\r\nThe table was missing\r\n", "The table was missing"},
      {std::string(kHead) + kHeaderFrame + "999999999999\r\n", "larger than any row"},
      {std::string(kHead) + kHeaderFrame + "12x\r\n", "frame length cannot be read"},
      {std::string(kHead) + kHeaderFrame + "3\r\n1,2,3\r\n", "does not end where its length says"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "403 Forbidden"},
      {std::string(kHead) + Frame("1,2,3"), "HEADER"},
      {std::string(kHead) + kHeaderFrame + Frame("1,a,b,3"), "a row has 4 cells"},
      // Silent after the columns: the silence limit (1 second here) ends the wait.
      {std::string(kHead) + kHeaderFrame, "sent nothing for too long", true},
  };
  for (const Case& k : cases) {
    auto server = Replying(k.reply, k.holdOpen);
    Use({server->Port()});
    // Some of these replies fail in the constructor and others only while rows are read, so both
    // steps run inside the check.
    std::string text = RaisedText(ts, [&] {
      MultiProfileMergeTable table(ts, &statement, "select a, b, c from t");
      ReadAll(table);
    });
    EXPECT_NE(text.find(k.expected), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(server->Port())), std::string::npos) << text;
    TearDown();
  }
}

TEST_F(MergeTableTest, EveryServerMustDescribeTheSameColumns) {
  auto one = Replying(std::string(kHead) + kHeaderFrame + "0\r\n\r\n");
  auto two = Replying(std::string(kHead) + Frame("HEADER:columns = {\\n  0 = {\\n    table_field_type = \"int\"\\n  }\\n}") +
                      "0\r\n\r\n");
  Use({one->Port(), two->Port()});
  // Making the table is enough to raise the error, because the constructor already compares the
  // column descriptions. The first server's columns are the measure; the message names it and
  // reports the differing server as failed.
  std::string text = RaisedText(ts, [&] { MultiProfileMergeTable table(ts, &statement, "select a, b, c from t"); });
  EXPECT_NE(text.find("are not those of 127.0.0.1:" + std::to_string(one->Port())), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(two->Port()) + " failed"), std::string::npos) << text;
}

// The secret travels with each request, so a host wrongly taken for loopback would get it
// unencrypted.
TEST(MergeTableHosts, OnlyLoopbackHostsAreSpokenToWithoutTLS) {
  // The whole 127 range counts as loopback, not just 127.0.0.1.
  for (const char* host : {"127.0.0.1", "127.3.4.5", "localhost", "::1"})
    EXPECT_TRUE(MultiProfileMergeTable::IsLoopbackHost(host)) << host;
  // The last name begins like a loopback address but is an ordinary host name, so comparing the
  // beginning of the text would not be enough.
  for (const char* host : {"10.0.0.1", "128.0.0.1", "example.org", "::2", "127.0.0.1.example.org"})
    EXPECT_FALSE(MultiProfileMergeTable::IsLoopbackHost(host)) << host;
}

}  // namespace
