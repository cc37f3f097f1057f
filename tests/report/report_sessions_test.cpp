// The session statistics elements on a small profile whose log lines carry the session
// columns themselves (visitor, session id, sequence number, entrance and exit flags,
// duration, events, page), on internal_sql and on the MariaDB test server: the sessions
// overview (totals, visits per user, its median, the largest number of open sessions),
// the session-path tree and the page paths of one page; and the count of open sessions
// on its own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/profile_database_support.h"
#include "database/sql_test_support.h"
#include "log/log_entry.h"
#include "report/report_sessions.h"
#include "report_test_support.h"
#include "session_log_fixture.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "test_support.h"

namespace {

// The profile's own log format: one hit per line, every session column a plain field
// (and bytes, which reads the duration).
const std::string kSessionFormat = std::string(R"(
combined = {
  log = {
    format = {
      parsing_regular_expression = ")") + kSessionLineExpression + R"("
      field_separator = ""
      common_log_format = "false"
      treat_brackets_as_quotes = "false"
      ignore_format_lines = "true"
      date_format = "dd/mmm/yyyy:hh:mm:ss"
      time_format = "dd/mmm/yyyy:hh:mm:ss"
    })" + kSessionLogFields + R"(  }
  database = {)" +
                                   SessionDatabaseFields("      bytes = { type = \"int\" log_field = \"duration\" }\n") +
                                   R"(    cross_reference_groups = {
    }
  }
}
)";

struct SessionProfile {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  ScopedEnvironment environment;
  std::string databaseName;

  SessionProfile(const std::map<std::string, std::string>& server, const char* type,
                 const std::vector<SessionHit>& hits) {
    for (const char* path : {"log.fields", "database.fields", "database.cross_reference_groups"}) {
      ConfigNode* node = p.profile->GetSubnode(ts, path);
      node->parentNode->DeleteNode(ts, node);
    }
    ParseConfigText(ts, p.profile, kSessionFormat.c_str(), "session format", CFG_MODE_FILE);
    if (std::string(type) != "internal_sql") databaseName = UseSQLTestServer(p, environment, server, type, "qss");
    RefreshConfigCaches(ts);
    p.gs->volatileRoot = p.gs->root->GetSubnode(ts, "volatile", false, false, true);
    open_database(ts, false);
    Db()->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    Db()->DropSessionsTable(ts);
    Db()->CreateMainTable(ts);
    Db()->CreateItemnumTable(ts);
    LogEntry entry(ts);
    for (const SessionHit& h : hits) {
      std::string line = SessionLogLine(h);
      entry.SetLine(ts, line.c_str());
      Db()->AddMainTableRow(ts, &entry);
    }
    Db()->ReleaseTableLoader(ts);
    Db()->UpdateNormalizationTables(ts);
    info = new_ConfigNode_named(ts, nullptr, "query_info");
    std::vector<std::pair<std::string, std::string>> columns = SessionColumnFields();
    std::map<std::string, std::string> settings(columns.begin(), columns.end());
    settings["expand_paths_greater_than"] = "";
    settings["page_path"] = "";
    for (const auto& [key, field] : settings) info->SetSubnodeString(ts, key.c_str(), field.c_str());
    info->GetSubnode(ts, "expanded_session_paths", false, false, true);
    info->GetSubnode(ts, "the_path", false, false, true);
    result = new_ConfigNode_named(ts, nullptr, "result");
  }
  ~SessionProfile() {
    delete_ConfigNode(ts, info);
    delete_ConfigNode(ts, result);
    if (!databaseName.empty()) {
      try {
        delete Db()->GetSQLConnection(ts)->ExecuteQuery(ts, ("drop database if exists " + databaseName).c_str(),
                                                        __FILE__, __LINE__);
      } catch (const sstring&) {
        ts->ClearError();
      }
    }
  }
  SessionProfile(const SessionProfile&) = delete;
  SessionProfile& operator=(const SessionProfile&) = delete;

  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(ts)); }
  int64_t Item(const char* page) { return Db()->LookUpItemNumber(ts, get_database_field_num(ts, "page"), page, true); }
  void Filter(const std::string& text) { config_set_string(ts, p.gs->volatileRoot, "filters", text.c_str()); }
  // The value of a node under the result, "<missing>" when it is not there.
  std::string Value(const std::string& path) {
    ConfigNode* node = result->GetSubnode(ts, path.c_str(), false, false, false, false);
    return node != nullptr ? node->GetStringValue(ts) : "<missing>";
  }
  uint32_t Type(const char* path) { return result->GetSubnode(ts, path)->nodeType; }
  // The tables whose names begin with prefix.
  std::set<std::string> TablesNamed(const std::string& prefix) {
    std::set<std::string> found;
    for (const sstring& name : Db()->GetSQLConnection(ts)->ListTables(ts)) {
      if (std::string(name.text).rfind(prefix, 0) == 0) found.insert(name.text);
    }
    return found;
  }

  ConfigNode* info = nullptr;
  ConfigNode* result = nullptr;
};

// Visitors a, b, c and d with 2, 2, 3 and 7 sessions of two hits each (one event per
// hit, 60 seconds of duration on the first hit), all on one day. Sessions 1 to 11 follow
// one another; 12, 13 and 14 overlap, so three are open at once.
std::vector<SessionHit> VisitsHits() {
  const char* const visitorOf[] = {"", "a", "a", "b", "b", "c", "c", "c", "d", "d", "d", "d", "d", "d", "d"};
  std::vector<SessionHit> hits;
  for (int64_t s = 1; s <= 14; s++) {
    int64_t start = s <= 11 ? s * 1000 : 12000 + (s - 12) * 10;
    hits.push_back({start, visitorOf[s], s, 1, 1, 0, 60, 1, "/index.html"});
    hits.push_back({start + 60, visitorOf[s], s, 2, 0, 1, 0, 1, "/b.html"});
  }
  return hits;
}

TEST(ReportSessions, OverviewCountsVisitsPerUserAndOpenSessions) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    SessionProfile s(server, type, VisitsHits());
    ASSERT_EQ(RaisedText(s.ts, [&] { s.Db()->QuerySessionsOverview(s.ts, s.result, s.info); }), "<nothing raised>");
    const std::map<std::string, std::string> expected = {
        {"total_session_users", "4"},  {"total_sessions", "14"},        {"total_session_events", "28"},
        {"total_session_duration", "840"}, {"total_days", "0"},        {"events_per_session", "2"},
        {"sessions_per_day", "14"},     {"one_time_users", "0"},        {"two_time_users", "2"},
        {"three_time_users", "1"},      {"four_time_users", "0"},       {"five_time_users", "0"},
        {"more_time_users", "1"},       {"repeat_users", "4"},          {"sessions_by_repeat_users", "14"},
        {"maximum_concurrent_sessions", "3"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(s.Value(name), value) << name;
    EXPECT_DOUBLE_EQ(s.result->GetSubnode(s.ts, "average_sessions_per_user")->GetFloatValue(s.ts), 3.5);
    EXPECT_DOUBLE_EQ(s.result->GetSubnode(s.ts, "median_sessions_per_user")->GetFloatValue(s.ts), 2.5);
    EXPECT_EQ(s.Type("total_sessions"), static_cast<uint32_t>(CONFIG_NODE_INT));
    EXPECT_EQ(s.Type("total_session_duration"), static_cast<uint32_t>(CONFIG_NODE_UINT64));
    EXPECT_EQ(s.Type("median_sessions_per_user"), static_cast<uint32_t>(CONFIG_NODE_FLOAT));
    // The work table of the visit counts is gone again.
    EXPECT_EQ(s.TablesNamed("session_users_stage1"), std::set<std::string>());

    // The report's filter restricts the sessions: visitor d alone.
    s.Filter("visitor within \"d\"");
    ASSERT_EQ(RaisedText(s.ts, [&] { s.Db()->QuerySessionsOverview(s.ts, s.result, s.info); }), "<nothing raised>");
    EXPECT_EQ(s.Value("total_sessions"), "7");
    EXPECT_EQ(s.Value("two_time_users"), "0");
    EXPECT_EQ(s.Value("more_time_users"), "1");
    EXPECT_EQ(s.Value("sessions_by_repeat_users"), "7");
    EXPECT_DOUBLE_EQ(s.result->GetSubnode(s.ts, "median_sessions_per_user")->GetFloatValue(s.ts), 7);

    // A filter that matches no hit: every count 0, the totals at their first values.
    s.Filter("visitor within \"nobody\"");
    ASSERT_EQ(RaisedText(s.ts, [&] { s.Db()->QuerySessionsOverview(s.ts, s.result, s.info); }), "<nothing raised>");
    for (const char* name : {"total_sessions", "total_session_users", "two_time_users", "more_time_users",
                             "repeat_users", "maximum_concurrent_sessions", "sessions_per_day"})
      EXPECT_EQ(s.Value(name), "0") << name;
    EXPECT_EQ(s.Value("total_days"), "1");
  }
}

TEST(ReportSessions, SessionsPerDaySpreadOverSeveralDays) {
  // Three one-hit sessions: the first and the last 2.5 days apart.
  std::vector<SessionHit> hits = {{0, "a", 1, 1, 1, 1, 5, 1, "/a"},
                           {100000, "a", 2, 1, 1, 1, 5, 1, "/a"},
                           {216000, "b", 3, 1, 1, 1, 5, 1, "/a"}};
  SessionProfile s({}, "internal_sql", hits);
  ASSERT_EQ(RaisedText(s.ts, [&] { s.Db()->QuerySessionsOverview(s.ts, s.result, s.info); }), "<nothing raised>");
  EXPECT_EQ(s.Value("total_days"), "2");
  EXPECT_EQ(s.Value("sessions_per_day"), "2");  // 3 / 2 + 0.5
  // Single-hit sessions log in and out in the same second and are open all the same.
  EXPECT_EQ(s.Value("maximum_concurrent_sessions"), "1");
  EXPECT_DOUBLE_EQ(s.result->GetSubnode(s.ts, "median_sessions_per_user")->GetFloatValue(s.ts), 1.5);
}

TEST(ReportSessions, MaximumConcurrentSessionsOfLoginsAndLogouts) {
  CombinedProfile p;
  const struct {
    std::vector<std::pair<int64_t, int>> rows;  // (second, is_login), in table order
    int64_t expected;
  } kCases[] = {
      {{{10, 1}, {20, 1}, {30, 0}, {40, 0}}, 2},
      {{{30, 0}, {40, 0}, {20, 1}, {10, 1}}, 2},  // the table is sorted first
      {{{10, 1}, {15, 0}, {20, 1}}, 1},
      {{{10, 1}, {10, 0}}, 1},                    // one hit: in and out at once
      {{{10, 0}, {20, 1}, {20, 1}, {10, 1}}, 2},  // the logout of 10 after its login
      {{}, 0},
  };
  for (const auto& c : kCases) {
    LocalFileTable* table = create_two_int_column_table(p.ts, sstring("logins_test"), "date_time", "is_login", false);
    table->temporary = true;
    for (size_t i = 0; i < c.rows.size(); i++) {
      table->SetIntCell(p.ts, static_cast<int64_t>(i), 0, c.rows[i].first);
      table->SetIntCell(p.ts, static_cast<int64_t>(i), 1, c.rows[i].second);
    }
    EXPECT_EQ(GetMaximumConcurrentSessions(p.ts, table), c.expected) << c.rows.size() << " rows";
    release_table(p.ts, table);
  }
}

// Sessions {/A /B}, {/A /C}, {/A}; the hits of the first stand in the log out of order,
// so only the sequence numbers give the order of its pages.
std::vector<SessionHit> PathHits() {
  return {
      {200, "u", 1, 2, 0, 1, 0, 1, "/B"}, {100, "u", 1, 1, 1, 0, 0, 1, "/A"}, {300, "v", 2, 1, 1, 0, 0, 1, "/A"},
      {400, "v", 2, 2, 0, 1, 0, 1, "/C"}, {500, "w", 3, 1, 1, 1, 0, 1, "/A"},
  };
}

// A next_pages list as "page:events" words in node order (a nested list in brackets).
std::string Level(ThreadStruct* ts, ConfigNode* level) {
  ConfigNode* next = level->GetSubnode(ts, "next_pages", false, false, false, false);
  if (next == nullptr) return "";
  std::string out;
  for (int64_t i = 0; i < next->SubnodeCount(); i++) {
    ConfigNode* entry = next->SubnodeAt(i);
    std::string inner = Level(ts, entry);
    out += std::string(i == 0 ? "" : " ") + entry->GetSubnodeString(ts, "page") + ":" +
           entry->GetSubnodeString(ts, "events") + (inner.empty() ? "" : "[" + inner + "]");
  }
  return out;
}

// The text between the brackets of "/A:3[...]".
std::string Inner(const std::string& level) {
  size_t open = level.find('[');
  if (open == std::string::npos || level.back() != ']') return "<not expanded: " + level + ">";
  return level.substr(open + 1, level.size() - open - 2);
}

// The words of a level in a set, where equal counts leave the order open.
std::multiset<std::string> Words(const std::string& text) {
  std::multiset<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    words.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

TEST(ReportSessions, PathsFollowTheSequenceOfEachSession) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    SessionProfile s(server, type, PathHits());
    ThreadStruct* ts = s.ts;
    int64_t a = s.Item("/A");
    auto run = [&] {
      std::string raised = RaisedText(ts, [&] { s.Db()->QuerySessionPaths(ts, s.info, s.result); });
      EXPECT_EQ(raised, "<nothing raised>");
      return s.result->GetSubnode(ts, "data");
    };

    // Nothing expanded: the entrance level only.
    ConfigNode* data = run();
    EXPECT_EQ(s.Value("data"), "");
    EXPECT_EQ(s.Value("data.page"), "_SESSION_ENTRANCE_");
    EXPECT_EQ(s.Value("data.events"), "3");
    EXPECT_EQ(Level(ts, data), "/A:3");
    EXPECT_EQ(s.Value("data.next_pages." + std::to_string(a) + ".events"), "3");

    // /A named in expanded_session_paths: its next pages, the end of a session among
    // them; a second run replaces the first run's tree.
    s.info->GetSubnode(ts, ("expanded_session_paths." + std::to_string(a)).c_str(), false, false, true);
    data = run();
    std::string level = Level(ts, data);
    EXPECT_EQ(level.rfind("/A:3[", 0), 0u) << level;
    EXPECT_EQ(Words(Inner(level)),
              (std::multiset<std::string>{"/B:1", "/C:1", "_SESSION_EXIT_:1"}));
    EXPECT_EQ(s.Value("data.next_pages." + std::to_string(a) + ".next_pages.-2.page"), "_SESSION_EXIT_");

    // Every next page taken by more than 1 session: /A alone.
    s.info->DeleteNode(ts, s.info->GetSubnode(ts, "expanded_session_paths"));
    s.info->GetSubnode(ts, "expanded_session_paths", false, false, true);
    s.info->SetSubnodeString(ts, "expand_paths_greater_than", "1");
    EXPECT_EQ(Words(Inner(Level(ts, run()))), (std::multiset<std::string>{"/B:1", "/C:1", "_SESSION_EXIT_:1"}));
    // "0": every page expanded, down to the ends of the sessions.
    s.info->SetSubnodeString(ts, "expand_paths_greater_than", "0");
    EXPECT_EQ(Words(Inner(Level(ts, run()))),
              (std::multiset<std::string>{"/B:1[_SESSION_EXIT_:1]", "/C:1[_SESSION_EXIT_:1]", "_SESSION_EXIT_:1"}));

    // Starting from the path /A: no entrance node, the pages after /A.
    s.info->SetSubnodeString(ts, "expand_paths_greater_than", "");
    s.info->GetSubnode(ts, ("the_path." + std::to_string(a)).c_str(), false, false, true);
    s.result->DeleteAllSubnodes(ts);
    data = run();
    EXPECT_EQ(s.Value("data.page"), "<missing>");
    EXPECT_EQ(Words(Level(ts, data)), (std::multiset<std::string>{"/B:1", "/C:1", "_SESSION_EXIT_:1"}));
  }
}

// A session longer than the deepest path that is followed stops the element with a
// clear error instead of recursing without bound; the path is as it was afterwards.
TEST(ReportSessions, PathsStopAtTheDeepestLevel) {
  SessionProfile s({}, "internal_sql", PathHits());
  ThreadStruct* ts = s.ts;
  int64_t a = s.Item("/A");
  ConfigNode* level = s.result->GetSubnode(ts, "data", false, false, true);
  for (int64_t length : {kMaxSessionPathDepth - 10, kMaxSessionPathDepth + 5}) {
    std::vector<std::vector<int64_t>> some = {std::vector<int64_t>(static_cast<size_t>(length), a)};
    std::vector<int64_t> path;
    std::string raised = RaisedText(ts, [&] {
      s.Db()->QuerySessionNextPages(ts, some, path, nullptr, true, 0, get_database_field_num(ts, "page"), level);
    });
    if (length < kMaxSessionPathDepth) {
      EXPECT_EQ(raised, "<nothing raised>");
    } else {
      EXPECT_NE(raised.find("followed at most " + std::to_string(kMaxSessionPathDepth) + " pages deep"),
                std::string::npos)
          << raised;
    }
    EXPECT_TRUE(path.empty());
    level->DeleteAllSubnodes(ts);
  }
}

TEST(ReportSessions, PagePathsCountPredecessorsAndSuccessors) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  // Session 1: A X B X X; session 2 begins with X and goes on to Y.
  std::vector<SessionHit> hits = {
      {10, "u", 1, 1, 1, 0, 0, 1, "/A"}, {20, "u", 1, 2, 0, 0, 0, 1, "/X"}, {30, "u", 1, 3, 0, 0, 0, 1, "/B"},
      {40, "u", 1, 4, 0, 0, 0, 1, "/X"}, {50, "u", 1, 5, 0, 1, 0, 1, "/X"}, {60, "v", 2, 1, 1, 0, 0, 1, "/X"},
      {70, "v", 2, 2, 0, 1, 0, 1, "/Y"},
  };
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    SessionProfile s(server, type, hits);
    ThreadStruct* ts = s.ts;
    s.info->SetSubnodeString(ts, "page_path", "/X");
    const std::string a = std::to_string(s.Item("/A")), b = std::to_string(s.Item("/B")),
                      x = std::to_string(s.Item("/X")), y = std::to_string(s.Item("/Y"));
    // Twice in one process: the second run's work table and lists replace the first's.
    for (int run = 0; run < 2; run++) {
      ASSERT_EQ(RaisedText(ts, [&] { s.Db()->QuerySessionPagePaths(ts, s.info, s.result); }), "<nothing raised>");
      ConfigNode* data = s.result->GetSubnode(ts, "data");
      ASSERT_EQ(data->SubnodeCount(), 4);
      auto list = [&](const char* name) {
        std::string out;
        ConfigNode* node = data->GetSubnode(ts, name);
        for (int64_t i = 0; i < node->SubnodeCount(); i++)
          out += std::string(i == 0 ? "" : " ") + node->SubnodeAt(i)->GetName() + "=" +
                 node->SubnodeAt(i)->GetStringValue(ts);
        return out;
      };
      std::vector<std::pair<int64_t, std::string>> predecessors = {
          {std::stoll(a), a}, {std::stoll(b), b}, {std::stoll(x), x}};
      std::sort(predecessors.begin(), predecessors.end());
      std::string expected;
      for (const auto& entry : predecessors) expected += entry.second + "=1 ";
      EXPECT_EQ(list("predecessors"), expected + "_entrance=1");
      std::vector<std::pair<int64_t, std::string>> successors = {{std::stoll(b), b}, {std::stoll(y), y}};
      std::sort(successors.begin(), successors.end());
      expected.clear();
      for (const auto& entry : successors) expected += entry.second + "=1 ";
      EXPECT_EQ(list("successors"), expected + "_exit=1");
      EXPECT_EQ(s.Value("data.page"), "/X");
      EXPECT_EQ(s.Value("data.events"), "4");
    }
    EXPECT_EQ(s.TablesNamed("session_ids"), std::set<std::string>());

    // A page that the field does not hold.
    s.info->SetSubnodeString(ts, "page_path", "/nowhere");
    EXPECT_NE(RaisedText(ts, [&] { s.Db()->QuerySessionPagePaths(ts, s.info, s.result); })
                  .find("Reference to non-existent item '/nowhere' in page field"),
              std::string::npos);
  }
}

TEST(ReportSessions, SessionColumnsMustBeDatabaseFields) {
  SessionProfile s({}, "internal_sql", PathHits());
  ThreadStruct* ts = s.ts;
  // Each case names the elements that read the key: 0 overview, 1 paths, 2 page paths.
  const struct {
    const char* key;
    const char* value;
    std::vector<int> elements;
  } kCases[] = {
      {"session_user_field", "visitor) from x; drop table y; --", {0, 1}},
      {"session_id_field", "no_such_field", {0, 1, 2}},
      {"session_page_field", "", {1, 2}},
  };
  s.info->SetSubnodeString(ts, "page_path", "/A");
  for (const auto& c : kCases) {
    std::string old = s.info->GetSubnodeString(ts, c.key);
    s.info->SetSubnodeString(ts, c.key, c.value);
    for (int element : c.elements) {
      std::string raised = RaisedText(ts, [&] {
        if (element == 0) s.Db()->QuerySessionsOverview(ts, s.result, s.info);
        if (element == 1) s.Db()->QuerySessionPaths(ts, s.info, s.result);
        if (element == 2) s.Db()->QuerySessionPagePaths(ts, s.info, s.result);
      });
      EXPECT_NE(raised.find(std::string("session report's ") + c.key + " is '" + c.value + "', which is not"),
                std::string::npos)
          << element << ": " << raised;
    }
    s.info->SetSubnodeString(ts, c.key, old.c_str());
  }
  // With the keys put back every element runs; a missing key is the lookup error.
  EXPECT_EQ(RaisedText(ts, [&] { s.Db()->QuerySessionPagePaths(ts, s.info, s.result); }), "<nothing raised>");
  s.info->DeleteNode(ts, s.info->GetSubnode(ts, "session_exits_field"));
  EXPECT_NE(RaisedText(ts, [&] { s.Db()->QuerySessionsOverview(ts, s.result, s.info); }), "<nothing raised>");
}

}  // namespace
