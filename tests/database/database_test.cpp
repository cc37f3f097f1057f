// The profile database object: opening the current database, its snapshot and
// information, item lookups, table names and the load-order counter, on internal_sql and
// on the MariaDB test server.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/thread_ostream.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/write_database.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/itemnums.h"
#include "tables/table_factory.h"

namespace fs = std::filesystem;

namespace {

// Two cross-reference groups over fields of the combined format.
const char* const kGroupsDatabaseTest = R"(combined = {
  database = {
    cross_reference_groups = {
      pages = {
        fields = {
          page ;
          operation ;
        }
      }
      hosts = {
        fields = {
          host ;
        }
      }
    }
  }
}
)";

// The test goes through a database's life in order: open, save, close, change the profile in
// memory, open again. The second half depends on the save, since the snapshot written there is
// what the last open restores the profile's fields and groups from.
TEST(OpenDatabaseTest, OpeningMakesTheMainFolderAndASaveWritesInformationAndSnapshot) {
  CombinedProfile p("combined", kGroupsDatabaseTest);
  ThreadStruct* ts = p.ts;
  open_database(ts, true);
  Database* database = get_database(ts);
  EXPECT_EQ(std::string(database->GetDatabaseDirectory(ts).text), p.Main().string() + "/");
  EXPECT_TRUE(fs::is_directory(p.Main()));
  EXPECT_TRUE(database->readOnly);
  EXPECT_EQ(database->GetSQLServerType(ts), SQL_SERVER_TYPE_INTERNAL_SQL);
  EXPECT_EQ(database->numberOfFields, get_number_of_database_fields(ts));
  // A second open keeps the object and its flag.
  open_database(ts, false);
  // The second open passes false, yet the object stays the same and remains read-only. The flag of
  // a later open does not turn an open database writable.
  EXPECT_EQ(get_database(ts), database);
  EXPECT_TRUE(get_database(ts)->readOnly);

  // What a build writes at its end.
  config_set_string(ts, GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts), "initial_build_done", "true");
  // One call writes both files read below: info.cfg, with the value just set, and config, the
  // snapshot of the field and group settings.
  save_database_config_and_info(ts);
  EXPECT_NE(ReadFileText(p.Main() / "info.cfg").find("initial_build_done = \"true\""), std::string::npos);
  std::string snapshot = ReadFileText(p.Main() / "config");
  // rfind with position 0 tests for a prefix, so the snapshot must start with the log fields. The
  // expected text has CRLF line ends, and a snapshot written with bare LF would fail here.
  EXPECT_EQ(snapshot.rfind("config = {\r\n  log.fields = {\r\n", 0), 0u) << snapshot;
  EXPECT_NE(snapshot.find("\r\n  database.fields = {\r\n"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\r\n  database.cross_reference_groups = {\r\n"), std::string::npos) << snapshot;
  EXPECT_TRUE(snapshot.ends_with("}\r\n")) << snapshot;
  p.CloseDatabase();

  // The profile changes later: a group is dropped, another added, a field removed. An
  // open shows the database as it was built.
  ConfigNode* groups = p.profile->GetSubnode(ts, "database.cross_reference_groups");
  // The pointer groups is taken before the reopening and used again after it. The open must
  // therefore refill this node in place, as a node replaced by a new one would leave the pointer
  // dangling.
  groups->DeleteAllSubnodes(ts);
  config_set_string(ts, p.profile, "database.cross_reference_groups.newer.fields.agent", "");
  ConfigNode* fields = p.profile->GetSubnode(ts, "database.fields");
  // The count is taken before "worm" is deleted, so the comparisons after the reopening ask for
  // the full number of fields, not the reduced one.
  int64_t fieldCount = fields->NumNodes(ts);
  fields->DeleteNode(ts, fields->GetSubnode(ts, "worm"));
  // The -1 shows that the field is really gone from the lookups. A number of 0 or more after the
  // open can then come only from the snapshot.
  EXPECT_EQ(get_database_field_num(ts, "worm"), -1);
  open_database(ts, true);
  // Two groups means pages and hosts are back and "newer" is gone: the snapshot replaces the
  // groups of the profile and is not merged into them.
  EXPECT_EQ(groups->NumNodes(ts), 2);
  EXPECT_NE(groups->GetSubnode(ts, "pages.fields.operation", false, false), nullptr);
  EXPECT_EQ(groups->GetSubnode(ts, "newer", false, false), nullptr);
  EXPECT_GE(get_database_field_num(ts, "worm"), 0);
  EXPECT_EQ(get_number_of_database_fields(ts), fieldCount);
  EXPECT_EQ(get_database(ts)->numberOfFields, fieldCount);
}

// Each refusal is checked together with what it leaves behind: after the failed open there is
// neither a database object nor a main folder.
TEST(OpenDatabaseTest, NoDatabaseWithoutAnSQLBackEndOrBeforeOneIsOpen) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  std::ostringstream output;
  std::ostream* saved = ts->outputBuffer->target;
  // The context's output is led into a local string stream to catch the line printed before the
  // error is raised. The old target has to be put back before that local stream goes out of scope.
  ts->outputBuffer->target = &output;
  EXPECT_EQ(RaisedMessage(ts, [&] { get_database(ts); }), "$lang_messages.ERROR_INTERNAL_MISC");
  // The flush must come before the target is restored. Text still in the buffer would otherwise go
  // to the old target and be absent from the string compared below.
  ts->outputStream->flush();
  ts->outputBuffer->target = saved;
  EXPECT_EQ(output.str(), "#### NO DATABASE: ABORT()\n");

  ts->useSQLDatabase = 0;
  EXPECT_EQ(RaisedMessage(ts, [&] { open_database(ts, true); }).rfind("Internal: ", 0), 0u);
  ts->useSQLDatabase = 1;
  EXPECT_EQ(p.gs->theDatabase, nullptr);
  EXPECT_FALSE(fs::exists(p.Main()));
  EXPECT_EQ(RaisedText(ts, [&] { MergeDatabase(ts); }), "Internal: MergeDatabase() called, but is obsolete");
}

// The context lives inside the thread's function, so its destructor runs there and closes the
// database. The main thread then checks both the cleared pointer and the files left on disk.
TEST(OpenDatabaseTest, AContextThatGoesClosesTheDatabaseItMade) {
  CombinedProfile p;
  std::thread other([&] {
    ThreadStruct t(p.gs);
    open_database(&t, false);
    Itemnums* pages = get_database(&t)->GetItemnums(&t, get_database_field_num(&t, "page"));
    EXPECT_EQ(pages->GetNumFromItem(&t, "/index.html", true), 2);
  });
  // The join makes sure that the other context's destructor has finished before theDatabase is
  // read; without it the check would race with the closing.
  other.join();
  EXPECT_EQ(p.gs->theDatabase, nullptr);
  // The dictionary was written when the database was closed.
  open_database(p.ts, true);
  // This database is read-only and cannot add the page, so the 2 must come from the dictionary
  // files written at the close.
  EXPECT_EQ(get_database(p.ts)->GetNumFromItem(p.ts, get_database_field_num(p.ts, "page"), "/index.html"), 2);
}

// ---- Items ----

const char* const kItemFields = R"(combined = {
  database = {
    fields = {
      visitors = {
        type = "unique"
        log_field = "host"
      }
    }
  }
}
)";

// A writable database fills the dictionaries first and a read-only one then reads them from disk.
// New items are numbered from 2, as number 1 is taken beforehand.
TEST(DatabaseItemsTest, LookupsOfMainTableFieldsAndCountsOfTheTimeFields) {
  CombinedProfile p("combined", kItemFields);
  ThreadStruct* ts = p.ts;
  int64_t page = get_database_field_num(ts, "page");
  int64_t hour = get_database_field_num(ts, "hour_of_day");
  int64_t weekday = get_database_field_num(ts, "day_of_week");
  int64_t visitors = get_database_field_num(ts, "visitors");
  ASSERT_GE(page, 0);
  ASSERT_GE(visitors, 0);
  {
    // The block ends the writable object's life before the reader is made, so the reader works
    // from what was left on disk.
    SQLDatabase writable(ts, sstring(), sstring(), false);
    EXPECT_EQ(writable.GetNumFromItem(ts, page, "/a.html"), 2);
    EXPECT_EQ(writable.GetNumFromItem(ts, page, "/b.html"), 3);
    EXPECT_EQ(writable.GetNumFromItem(ts, page, "/a.html"), 2);
    EXPECT_STREQ(writable.GetItemFromNum(ts, page, 3), "/b.html");
    // The count includes number 1: two pages were added, with the numbers 2 and 3, which gives 3.
    // Looking up "/a.html" twice did not raise it.
    EXPECT_EQ(writable.GetNumItems(ts, page), 3);
    writable.GetNumFromItem(ts, hour, "13");
    // Time fields have a fixed count that does not depend on the items met. Only hour "13" was
    // looked up, yet the answer is 24 + 1 = 25; the weekday, with no lookup at all, gives 7 + 1 =
    // 8.
    EXPECT_EQ(writable.GetNumItems(ts, hour), 25);
    EXPECT_EQ(writable.GetNumItems(ts, weekday), 8);
    // Items of a field that is no main-table column are not looked up here.
    EXPECT_EQ(RaisedText(ts, [&] { writable.GetItemFromNum(ts, visitors, 1); }),
              "Internal: Database::GetItemFromNum() called for non-main-table database field 'visitors'\n");
    EXPECT_EQ(RaisedText(ts, [&] { writable.GetNumFromItem(ts, visitors, "x"); }).rfind("Internal: ", 0), 0u);
  }
  // The dictionaries lie in items/<field>.
  EXPECT_TRUE(fs::is_directory(p.Main() / "items" / "page"));
  // A read-only database finds what is there and adds nothing.
  SQLDatabase reader(ts, sstring(), sstring(), true);
  EXPECT_EQ(reader.GetNumFromItem(ts, page, "/b.html"), 3);
  // On a read-only dictionary 0 means "not found". The count of 3 on the next line confirms that
  // the failed lookup stored nothing.
  EXPECT_EQ(reader.GetNumFromItem(ts, page, "/new.html"), 0);
  EXPECT_EQ(reader.GetNumItems(ts, page), 3);
  reader.SetItemnumsWritable(ts, page);
  // Once the page dictionary is made writable, the same lookup adds the item under the next free
  // number, 3 + 1 = 4.
  EXPECT_EQ(reader.GetNumFromItem(ts, page, "/new.html"), 4);
  reader.CloseItemnums(ts, page);
  EXPECT_EQ(reader.itemnumsByField[page], nullptr);
}

// ---- Table names ----

TEST(TableNamesTest, PrefixSuffixLeadingUnderscoreAndTheOracleLimit) {
  // The field names are chosen by length. With the seven letters of "subitem", the 23-character
  // field gives exactly 30 characters and the 24-character one gives 31, so the two lie on either
  // side of the Oracle limit.
  CombinedProfile p("combined", R"(combined = {
  database = {
    fields = {
      _private = {
      }
      referrer_description_for_search = {
      }
      a2345678901234567890123 = {
      }
      a23456789012345678901234 = {
      }
    }
  }
}
)");
  ThreadStruct* ts = p.ts;
  SQLDatabase database(ts, sstring(), sstring(), true);
  std::vector<std::string> sent;
  // The recording connections supply a server type without a server. They hold a pointer to sent,
  // which is declared before them and so outlives them; it must still be empty at the end, since
  // making a name runs no statement.
  std::unique_ptr<SQLConnection> oracle(SQLConnection::NewRecordingConnection(ts, SQL_SERVER_TYPE_ODBC_ORACLE, &sent));
  std::unique_ptr<SQLConnection> mysql(SQLConnection::NewRecordingConnection(ts, SQL_SERVER_TYPE_MYSQL, &sent));
  auto name = [&](SQLConnection* c, const char* field, const char* kind, const char* suffix = "") {
    return std::string(database.FieldTableName(ts, c, get_database_field_num(ts, field), kind, suffix).text);
  };
  EXPECT_EQ(std::string(sql_table_name(ts, "main_table").text), "main_table");
  EXPECT_EQ(name(mysql.get(), "page", "itemnum"), "pageitemnum");
  EXPECT_EQ(name(mysql.get(), "page", "subitem"), "pagesubitem");
  EXPECT_EQ(name(mysql.get(), "page", "bottomlevelitem"), "pagebottomlevelitem");
  // The date_time field is a special case: its tables are named after "bottomleveldate" instead of
  // the field.
  EXPECT_EQ(name(mysql.get(), "date_time", "bottomlevelitem"), "bottomleveldatebottomlevelitem");
  EXPECT_EQ(name(mysql.get(), "_private", "itemnum"), "Sprivateitemnum");
  EXPECT_EQ(std::string(database.ItemnumTableName(ts, get_database_field_num(ts, "page")).text), "pageitemnum");
  EXPECT_EQ(std::string(database.SubitemsTableName(ts, get_database_field_num(ts, "page")).text), "pagesubitem");

  // On Oracle 30 characters are allowed; longer names become dbf<N><kind>.
  int64_t search = get_database_field_num(ts, "referrer_description_for_search");
  int64_t thirty = get_database_field_num(ts, "a2345678901234567890123");
  int64_t thirtyOne = get_database_field_num(ts, "a23456789012345678901234");
  EXPECT_EQ(name(oracle.get(), "referrer_description_for_search", "itemnum"), "dbf" + std::to_string(search) + "itemnum");
  EXPECT_EQ(name(mysql.get(), "referrer_description_for_search", "itemnum"), "referrer_description_for_searchitemnum");
  EXPECT_EQ(name(oracle.get(), "a2345678901234567890123", "subitem"), "a2345678901234567890123subitem");
  EXPECT_EQ(name(oracle.get(), "a23456789012345678901234", "subitem"), "dbf" + std::to_string(thirtyOne) + "subitem");
  // The suffix counts towards the limit: 23 + 7 + 1 = 31, so the field that just fitted without a
  // suffix is now shortened.
  EXPECT_EQ(name(oracle.get(), "a2345678901234567890123", "subitem", "x"), "dbf" + std::to_string(thirty) + "subitemx");
  // Elsewhere the limit is 256.
  int64_t page = get_database_field_num(ts, "page");
  // "pageitemnum" has 11 characters, so a suffix of 245 reaches exactly 256 and is kept, while 246
  // makes 257 and brings the short form.
  EXPECT_EQ(name(mysql.get(), "page", "itemnum", std::string(245, 'x').c_str()), "pageitemnum" + std::string(245, 'x'));
  EXPECT_EQ(name(mysql.get(), "page", "itemnum", std::string(246, 'x').c_str()),
            "dbf" + std::to_string(page) + "itemnum" + std::string(246, 'x'));

  // The configured prefix and suffix go around every name; a prefix protects a leading
  // "_" of the field.
  p.Set("database.options.server.sql_table_name_prefix", "q_");
  p.Set("database.options.server.sql_table_name_suffix", "_z");
  EXPECT_EQ(std::string(sql_table_name_of(ts, "main_table").text), "q_main_table_z");
  EXPECT_EQ(name(mysql.get(), "_private", "itemnum"), "q__privateitemnum_z");
  // The configured prefix and suffix count as well: 2 + 23 + 7 + 2 = 34 is over 30. The short form
  // still carries both of them.
  EXPECT_EQ(name(oracle.get(), "a2345678901234567890123", "subitem"), "q_dbf" + std::to_string(thirty) + "subitem_z");
  p.Set("database.options.server.sql_table_name_prefix", "_p");
  // The leading underscore is replaced after the prefix is put on, so a prefix "_p" turns into
  // "Sp" even though the field's own name has no underscore.
  EXPECT_EQ(name(mysql.get(), "page", "itemnum"), "Sppageitemnum_z");
  EXPECT_TRUE(sent.empty());
}

// ---- The load-order counter ----

TEST(LoadOrderTest, TheCounterComesFromTheInformationOrStartsAtZero) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  {
    SQLDatabase database(ts, sstring(), sstring(), false);
    // internal_sql without a main table: from 0.
    EXPECT_EQ(database.GetLoadOrderSequence(ts), 0);
    // GetNextLoadOrder steps the counter and returns the new value, whereas GetLoadOrderSequence
    // returns the last number handed out. Starting from 0 leaves no entry in the information, as
    // the next check shows.
    EXPECT_EQ(database.GetNextLoadOrder(ts), 1);
    EXPECT_EQ(GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts)->GetSubnode(ts, "load_order_sequence_number", false, false),
              nullptr);
  }
  config_set_string(ts, GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts), "load_order_sequence_number", "1000");
  // A fresh object is made so that its counter is read from the stored 1000, and the first number
  // handed out is 1001.
  SQLDatabase database(ts, sstring(), sstring(), false);
  EXPECT_EQ(database.GetNextLoadOrder(ts), 1001);
  EXPECT_EQ(database.GetLoadOrderSequence(ts), 1001);
}

TEST(LoadOrderTest, OnInternalSQLTheCounterContinuesFromTheMainTable) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  // The main table as a load leaves it: loadorder up to 41.
  LocalFileTable* table = create_two_int_column_table(ts, "main_table", "loadorder", "page", false);
  // The largest value stands in the middle on purpose. Continuing from the last row would give 8
  // and from the row count 4; only the maximum gives 42.
  const int64_t loadorders[] = {3, 41, 7};
  for (int64_t r = 0; r < 3; r++) {
    table->SetIntCell(ts, r, 0, loadorders[r]);
    table->SetIntCell(ts, r, 1, r + 1);
  }
  release_table(ts, table);
  SQLDatabase database(ts, sstring(), sstring(), false);
  int64_t next = 0;
  std::string raised = RaisedText(ts, [&] { next = database.GetNextLoadOrder(ts); });
  // The count and the maximum are SSQL statements.
  if (raised.find("SSQL engine is not available yet") != std::string::npos) GTEST_SKIP() << raised;
  ASSERT_EQ(raised, "<nothing raised>");
  EXPECT_EQ(next, 42);
  // The information keeps the maximum found in the table, 41, and not the 42 just handed out.
  EXPECT_NE(ReadFileText(p.Main() / "info.cfg").find("load_order_sequence_number = \"41\""), std::string::npos);
}

// ---- On the MariaDB test server ----

class MariaDBDatabaseTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
};

// Every TEST_P below runs once for each back end listed. The back end's name becomes part of the
// test's name, so it must be unique and hold only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(BackEnds, MariaDBDatabaseTest, ::testing::ValuesIn(LiveSQLBackEnds()),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(MariaDBDatabaseTest, OpensOnTheServerAndContinuesTheLoadOrderOfItsMainTable) {
  // The skip has to come before the server.at calls, because std::map::at throws when a setting is
  // missing.
  SKIP_WITHOUT_SQL_SERVER(server);
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  ScopedEnvironment environment;
  // The ODBC variables must be set before the database is opened, as the driver manager uses them
  // to find its configuration and the data source.
  environment.Set("ODBCSYSINI", server.at("odbcsysini"));
  environment.Set("ODBCINI", server.at("odbcini"));
  std::string name = UniqueSQLName("qdb");
  p.Set("database.options.server.type", GetParam());
  p.Set("database.options.server.hostname", "");
  p.Set("database.options.server.socket", server.at("socket"));
  p.Set("database.options.server.dsn", server.at("dsn"));
  p.Set("database.options.server.username", server.at("user"));
  p.Set("database.options.server.password", server.at("password"));
  p.Set("database.options.server.database_name", name);
  p.Set("database.options.server.sql_table_name_prefix", "t_");

  open_database(ts, false);
  Database* database = get_database(ts);
  SQLConnection* connection = database->GetSQLConnection(ts);
  // Repeated calls give the same connection, so the tables made through it below are made in the
  // session that the database itself uses.
  EXPECT_EQ(connection, database->GetSQLConnection(ts));
  EXPECT_EQ(database->GetSQLServerType(ts), strcmp(GetParam(), "mysql") == 0 ? SQL_SERVER_TYPE_MYSQL
                                                                              : SQL_SERVER_TYPE_ODBC_MYSQL);
  connection->UseDatabase(ts, nullptr, true);
  std::string table = sql_table_name_of(ts, get_main_table_name(ts)).text;
  EXPECT_EQ(table, "t_main_table");
  // RunQuery hands its result to the caller, so it is deleted at once even where the statement
  // returns no rows.
  delete connection->RunQuery(ts, sstring(("create table " + table + " (loadorder bigint, page integer)").c_str()));
  delete connection->RunQuery(ts, sstring(("insert into " + table + " values (3, 1), (41, 2), (7, 3)").c_str()));

  EXPECT_EQ(database->GetNextLoadOrder(ts), 42);
  // The second number follows from the counter in memory: 43 comes although no row with 42 was
  // inserted.
  EXPECT_EQ(database->GetNextLoadOrder(ts), 43);
  // 41 was stored in the information file before the first number was handed out.
  std::string info = ReadFileText(p.Main() / "info.cfg");
  EXPECT_NE(info.find("load_order_sequence_number = \"41\""), std::string::npos) << info;
  // The checks after the opening are EXPECT and not ASSERT, so a failed one still lets the test
  // reach this line and drop its database from the server.
  delete connection->RunQuery(ts, sstring(("drop database " + name).c_str()));
}

}  // namespace
