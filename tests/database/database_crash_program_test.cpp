// Every commit point of the database's writers, killed there (SIGKILL, through the named
// points of QUORLIN_TEST_KILL_AT): a build, an update (its load, filter pass, write-back,
// cross-reference merge, index records, and each step of putting its copies in place),
// an import (inside its staging copy and each step of its swap), the rebuilds of
// cross-reference tables, filters, hierarchies and the removal of data, and the purge of
// unused items. After the kill the documented recovery runs (the next update), and then
// every table and dictionary (the main table and the dictionaries through an export, the
// hierarchy tables of every field, the cross-reference table and the answers of the
// main-table index, all compared through item texts) equals that of a clean run. On
// internal_sql and on the MariaDB test server (fewer points there: its runs are the
// slow ones, and the points it shares with internal_sql are the same code).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/server_program_fixture.h"

namespace {

namespace fs = std::filesystem;

// The cross-reference group that internal_optimize builds, with a filter that rewrites
// every row (run twice over a row it would leave "!!"), or without it: a forced filter
// rebuild runs every filter over every row again, so only idempotent filters give the
// same rows after a rebuild that died and one that ran through.
const char* const kGroups = R"cfg(
    cross_reference_groups = {
      pages = { fields = { page ; server_response ; bytes ; } }
      page_bytes = { fields = { page ; bytes ; } sort_by = "bytes" sort_direction = "descending" }
      hosts = { fields = { host ; bytes ; } }
    }
)cfg";
const char* const kRewritingFilters = R"cfg(
    filters = {
      derive = {
        expression = "thisrow{'page'} = thisrow{'page'} . '!'; thisrow{'bytes'} = thisrow{'bytes'} + 1"
      }
      internal_optimize = {
        expression = "internal_optimize_current_database_filter_row()"
      }
    }
)cfg";
const char* const kOptimizeOnly = R"cfg(
    filters = {
      internal_optimize = {
        expression = "internal_optimize_current_database_filter_row()"
      }
    }
)cfg";

const size_t kFirstLines = 30;
const size_t kAllLines = 40;

// What a database holds, through item texts: every table as a multiset of rows, every
// dictionary as its set of texts.
struct Snapshot {
  std::map<std::string, std::multiset<std::string>> tables;
  std::map<std::string, std::set<std::string>> items;
  bool operator==(const Snapshot& o) const { return tables == o.tables && items == o.items; }
};

// Where two snapshots differ (a few rows of each difference).
std::string Difference(const Snapshot& a, const Snapshot& b) {
  std::ostringstream out;
  auto side = [&](const char* label, const auto& x, const auto& y) {
    std::vector<std::string> only;
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(only));
    if (only.empty()) return;
    out << "    " << label << " " << only.size() << ":";
    for (size_t i = 0; i < only.size() && i < 4; i++) out << " [" << only[i] << "]";
    out << "\n";
  };
  auto compare = [&](const char* kind, const auto& x, const auto& y) {
    std::set<std::string> names;
    for (const auto& entry : x) names.insert(entry.first);
    for (const auto& entry : y) names.insert(entry.first);
    for (const std::string& name : names) {
      auto i = x.find(name);
      auto j = y.find(name);
      typename std::decay_t<decltype(x)>::mapped_type none;
      const auto& left = i != x.end() ? i->second : none;
      const auto& right = j != y.end() ? j->second : none;
      if (left == right) continue;
      out << "  " << kind << " " << name << " (" << left.size() << " against " << right.size() << "):\n";
      side("only after the kill", left, right);
      side("only in the clean run", right, left);
    }
  };
  compare("table", a.tables, b.tables);
  compare("dictionary", a.items, b.items);
  return out.str();
}

// A kill point of a writer on a back end: each is a test of its own, so that the slow
// ones spread over the shards of the program's tests.
struct KillPoint {
  const char* backEnd;
  const char* point;
};

void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.backEnd << " " << p.point; }

std::string KillPointName(const ::testing::TestParamInfo<KillPoint>& info) {
  std::string name = std::string(info.param.backEnd) + "_" + info.param.point;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// A snapshot as text, a line for each table and dictionary and for each of their rows
// and texts (tabs, line ends and backslashes escaped), and back.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

std::string SnapshotText(const Snapshot& s) {
  std::string out;
  for (const auto& [name, rows] : s.tables) {
    out += "T\t" + Escaped(name) + "\n";
    for (const std::string& row : rows) out += "t\t" + Escaped(name) + "\t" + Escaped(row) + "\n";
  }
  for (const auto& [name, texts] : s.items) {
    out += "I\t" + Escaped(name) + "\n";
    for (const std::string& text : texts) out += "i\t" + Escaped(name) + "\t" + Escaped(text) + "\n";
  }
  return out;
}

Snapshot SnapshotFromText(const std::string& text) {
  Snapshot s;
  for (const std::string& line : Lines(text)) {
    if (line.size() < 2 || line[1] != '\t') continue;
    size_t tab = line.find('\t', 2);
    std::string name = Unescaped(line.substr(2, tab == std::string::npos ? std::string::npos : tab - 2));
    std::string value = tab == std::string::npos ? "" : Unescaped(line.substr(tab + 1));
    if (line[0] == 'T') s.tables[name];
    if (line[0] == 't') s.tables[name].insert(value);
    if (line[0] == 'I') s.items[name];
    if (line[0] == 'i') s.items[name].insert(value);
  }
  return s;
}

// What the clean runs depend on besides what a test asks for: the built program and
// this test program (its dump action and its reading of the tables).
std::string BuiltPrograms() {
  std::string identity;
  for (const std::string& path : {QuorlinProgramPath(), std::string("/proc/self/exe")}) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      identity += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
                  "." + std::to_string(st.st_mtim.tv_nsec) + ";";
    }
  }
  return identity;
}

// Text that every process of a test run would make alike (a clean run, the profile
// that create_profile makes of the shared log): the first process to need it makes it
// and leaves it in the temporary folder, named by the key and the built programs, for
// the others (which wait for it under a lock). Made text that is empty (a failure on
// the way) is not kept.
std::string KeptForTheTestRun(const std::string& what, const std::function<std::string()>& make) {
  const std::string key = what + "\n" + BuiltPrograms();
  std::ostringstream name;
  name << std::hex << std::hash<std::string>()(key);
  fs::path folder = fs::temp_directory_path() / "quorlin-crash-clean-runs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path file = folder / name.str();
  struct Lock {
    int fd;
    explicit Lock(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
      if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~Lock() {
      if (fd >= 0) close(fd);
    }
  } lock(file.string() + ".lock");
  std::string kept = ReadFileText(file);
  const std::string heading = Escaped(key) + "\n";
  if (kept.rfind(heading, 0) == 0) return kept.substr(heading.size());
  std::string text = make();
  if (!text.empty()) {
    fs::path part = file.string() + "." + std::to_string(getpid()) + ".part";
    WriteFileText(part, heading + text);
    fs::rename(part, file, ec);
  }
  return text;
}

class CrashTest : public BackEndProgramTest {
 protected:
  std::vector<std::string> lines = SampleLogLines(kAllLines);
  // The one log of all the test's profiles: they read the same file, so that a database
  // copied from one profile to another has read what the other one's log holds.
  fs::path log;
  std::string templateText;
  // How the profiles parse: two parsing servers, in one process, or on parsing threads.
  static constexpr const char* kTwoServers = "method = \"some_processors\"\n        number_of_servers = \"2\"";
  static constexpr const char* kOneProcess = "method = \"one_processor\"";
  std::string distributed = kTwoServers;
  // The log's blocks for parsing threads ("1k": about four lines, so that merged
  // blocks wait for the storing thread); the profile's own when empty.
  std::string threadBlockSize;
  bool dumpInstalled = false;
  int snapshots = 0;
  // More variables of the killed run (the clean runs and the run after the kill go
  // without them).
  std::map<std::string, std::string> killedRunEnvironment;

  void SetUp() override {
    BackEndProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(lines.size(), kAllLines);
    log = scratch.path / "shared.log";
    WriteLog(kFirstLines);
  }

  void WriteLog(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; i++) text += lines[i] + "\n";
    WriteFileText(log, text);
  }

  // Builds the profile from the reference's text, then starts its update of the whole log
  // set to stop in its first index block (blocks of four rows), where it extends the main
  // table's index stores; the caller waits for the stop.
  StartedProgram StartUpdateStoppingInItsIndexStores(const std::string& profile) {
    CopyProfile("reference", profile, kOptimizeOnly, {{"-a", "bd"}});
    WriteLog(kAllLines);
    return Start({"-p", profile, "-a", "ud"},
                 {{"QUORLIN_TEST_STOP_AT", "index_block:1"}, {"QUORLIN_TEST_INDEX_BLOCK_ROWS", "4"}});
  }

  // Starts a statement beside a pass stopped in its store. Bounded, it waits 50 ms for the
  // pass and must give up naming pass.lock (it has ended when this returns); waiting, it is
  // given 300 ms to do (wrongly) what it would, and is still running.
  StartedProgram StartStatementBesideAPass(const std::string& profile, const std::string& sql, bool bounded) {
    std::vector<std::string> run = {"-p", profile, "-a", "esq", "-sql_query", sql};
    if (bounded) run.insert(run.end(), {"-volatile.index_statement_wait_milliseconds", "50"});
    StartedProgram statement = Start(run);
    if (bounded) {
      ProgramResult refused = FinishQuorlin(statement);
      EXPECT_NE(refused.exitCode, 0) << refused.output;
      EXPECT_NE(refused.output.find("pass.lock"), std::string::npos) << refused.output;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return statement;
  }

  // A profile of the shared log with the filters and the group, two parsing servers, on
  // this back end. The first one is made by create_profile, the others from its text.
  void MakeProfile(const std::string& name, const char* filters) {
    if (templateText.empty()) {
      // create_profile makes the same profile of the same lines in every test: it runs
      // once in a test run (for each text of the log), and later tests, in this process
      // or another, take its text with their own log's path.
      static std::map<std::string, std::string> made;
      static const std::string kLogPlace = "\x01log\x01";
      const std::string logText = ReadFileText(log);
      std::string& madeOfLog = made[logText];
      if (madeOfLog.empty()) {
        madeOfLog = KeptForTheTestRun("create_profile of the log\n" + logText, [&] {
          fs::path file = CreateProfile("crashtemplate", log);
          std::string text = ReadFileText(file);
          fs::remove(file);
          if (HasFailure()) return std::string();
          for (size_t at; (at = text.find(log.string())) != std::string::npos;)
            text.replace(at, log.string().size(), kLogPlace);
          return text;
        });
      }
      // The profiles name the log relative to the folder the runs start in (the scratch
      // folder), and so does what a build records of it: a database built in another
      // test's folder reads as this test's own once copied here (see BuildFromTheLog).
      templateText = madeOfLog;
      for (size_t at; (at = templateText.find(kLogPlace)) != std::string::npos;)
        templateText.replace(at, kLogPlace.size(), log.filename().string());
      std::smatch m;
      ASSERT_TRUE(std::regex_search(templateText, m, std::regex(R"(distributed = \{\s*method = "auto")")));
      templateText.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)),
                           "distributed = {\n        " + distributed);
    }
    std::string text = templateText;
    text.replace(text.find("crashtemplate = {"), std::string("crashtemplate = {").size(), name + " = {");
    if (!threadBlockSize.empty()) {
      const std::string block = "thread_data_block_size = \"1M\"";
      ASSERT_NE(text.find(block), std::string::npos);
      text.replace(text.find(block), block.size(), "thread_data_block_size = \"" + threadBlockSize + "\"");
    }
    ASSERT_NO_FATAL_FAILURE(AddToProfileDatabase(text, std::string(filters) + kGroups));
    ASSERT_NO_FATAL_FAILURE(UseBackEnd(text));
    WriteFileText(data / "profiles" / (name + ".cfg"), text);
  }

  // A profile whose database is that of another profile as it stands (copied on
  // internal_sql, built again on a server).
  void CopyProfile(const std::string& from, const std::string& to, const char* filters,
                   const std::vector<std::vector<std::string>>& runs) {
    MakeProfile(to, filters);
    if (IsInternal()) {
      fs::copy(data / "Databases" / from, data / "Databases" / to, fs::copy_options::recursive);
      return;
    }
    for (std::vector<std::string> run : runs) {
      run.insert(run.begin(), {"-p", to});
      Ok(run);
    }
  }

  // A build of the profile (made by MakeProfile) from the log as it stands. Every such
  // build of a test run makes the same database on internal_sql, so the first test to
  // need it builds it and leaves a copy in the temporary folder, named by the profile's
  // name and text, the log's text and the built programs; the others copy that into
  // their own data directory (each test works on a copy of its own). On a server each
  // profile builds its own database.
  void BuildFromTheLog(const std::string& name) {
    if (!IsInternal()) {
      Ok({"-p", name, "-a", "bd"});
      return;
    }
    const fs::path own = data / "Databases" / name;
    bool built = false;
    const std::string kept = KeptForTheTestRun(
        "a build of " + name + "\n" + ReadFileText(data / "profiles" / (name + ".cfg")) + "\n" + ReadFileText(log), [&] {
          built = true;
          Ok({"-p", name, "-a", "bd"});
          if (HasFailure()) return std::string();
          std::ostringstream folder;
          folder << std::hex << std::hash<std::string>()(own.string() + std::to_string(getpid()));
          fs::path copy = fs::temp_directory_path() / "quorlin-crash-clean-runs" / (folder.str() + ".database");
          std::error_code ec;
          fs::remove_all(copy, ec);
          fs::copy(own, copy, fs::copy_options::recursive, ec);
          return ec ? std::string() : copy.string();
        });
    if (built) return;
    if (kept.empty() || !fs::exists(kept)) {
      Ok({"-p", name, "-a", "bd"});
      return;
    }
    fs::remove_all(own);
    fs::create_directories(own.parent_path());
    fs::copy(kept, own, fs::copy_options::recursive);
  }

  // Runs the action with the kill point set; it must have died there.
  void Killed(const std::string& profile, std::vector<std::string> action, const std::string& killAt) {
    action.insert(action.begin(), {"-p", profile});
    std::map<std::string, std::string> environment = killedRunEnvironment;
    environment["QUORLIN_TEST_KILL_AT"] = killAt;
    ProgramResult result = Run(action, environment);
    ASSERT_EQ(result.exitCode, 137) << action[3] << " at " << killAt << ":\n" << result.output;
  }

  // The action that prints the tables an export does not hold: each field's hierarchy
  // tables (and on a server its item-number table), the cross-reference table, and the
  // main-table rows of each status number (which the status index answers, through the
  // back end as a report asks it), as "#<name>:<cell>,<cell>;...". Each statement makes
  // a result table on disk, which is most of what the run costs, so there are as few as
  // may be: on internal_sql a table is read with ssql_query, whose result is a table even
  // when it has no rows (database_sql_query gives no table then, so on a server a count
  // comes first), and a count by status always gives its one row.
  void InstallDumpAction(const std::map<std::string, std::string>& tablesOfFields) {
    std::string calls;
    auto call = [&](const char* subroutine, const std::string& name, const std::string& table,
                    const std::string& query) {
      if (!calls.empty()) calls += " . ";
      calls += std::string(subroutine) + "('" + name + "', '" + table + "', '" + query + "')";
    };
    auto dump = [&](const std::string& name, const std::string& table, const std::string& query) {
      call("dump", name, table, query);
    };
    for (const auto& [field, table] : tablesOfFields) {
      dump("subitems " + field, table + "subitem", "select superitem, subitem from " + table + "subitem");
      dump("bottom " + field, table + "bottomlevelitem", "select superitem, bottomlevelitem from " + table + "bottomlevelitem");
      if (!IsInternal()) dump("itemnums " + field, table + "itemnum", "select itemnum from " + table + "itemnum");
    }
    dump("xref0", "xref0", "select page, server_response, bytes from xref0");
    dump("xref1", "xref1", "select page, bytes from xref1");
    for (int n = 1; n <= 12; n++) {
      call("dump_count", "status " + std::to_string(n), "main_table",
           "select count(loadorder) from main_table where server_response = " + std::to_string(n));
    }
    // The rows of the table value t, added to out, and t let go.
    const std::string rows = R"cfg(
      for (r = 0; r < table_get_num_rows(t); r++) (
        for (c = 0; c < num_subnodes(get_table_header(t)); c++) (
          if (c > 0) then out = out . ','; out = out . table_get_cell_string_value(t, r, c)); out = out . ';');
      unload_table(t);)cfg";
    const std::string read = IsInternal() ? "\n    t = ssql_query(query);" + rows
                                          : R"cfg(
    t = database_sql_query('select count(*) from ' . tableName, true, false);
    n = table_get_cell_value(t, 0, 0);
    unload_table(t);
    if (n > 0) then (
      t = database_sql_query(query, true, false);)cfg" + rows +
                                                "\n    );";
    std::string action = R"cfg(
  dump_crash_tables = {
    shortcut = "dct"
    expression = `
subroutine(dump(string name, string tableName, string query), (
  string out = '#' . name . ':';
  int r; int c; int n;
  table t;
  if (database_table_exists(tableName)) then ()cfg" +
                         read + R"cfg(
  ) else out = out . 'none';
  out;
));
subroutine(dump_count(string name, string tableName, string query), (
  string out = '#' . name . ':';
  int r; int c;
  table t;
  if (database_table_exists(tableName)) then (
    t = database_sql_query(query, true, false);)cfg" +
                         rows + R"cfg(
  ) else out = out . 'none';
  out;
));
)cfg" + calls + "`\n  }\n";
    std::string actions = ReadFileText(data / "actions.cfg");
    actions.insert(actions.rfind('}'), action);
    WriteFileText(data / "actions.cfg", actions);
    dumpInstalled = true;
  }

  Snapshot Take(const std::string& profile) {
    Snapshot s;
    fs::path folder = scratch.path / ("snapshot" + std::to_string(snapshots++));
    Ok({"-p", profile, "-a", "export_database", "-d", folder.string()});
    // The fields by number, and the texts of each dictionary by number.
    std::vector<std::string> fields;
    static const std::regex kField(R"(^  (\w+) = \{\r?$)");
    for (const std::string& line : Lines(ReadFileText(folder / "database_fields.cfg"))) {
      std::smatch m;
      if (std::regex_match(line, m, kField)) fields.push_back(m[1]);
    }
    std::map<std::string, std::map<std::string, std::string>> texts;
    std::map<std::string, std::string> tablesOfFields;
    for (size_t n = 0; n < fields.size(); n++) {
      fs::path file = folder / "itemnums" / ("dbfieldnum_" + std::to_string(n) + ".txt");
      if (!fs::exists(file)) continue;
      auto& byNumber = texts[fields[n]];
      for (std::string line : Lines(ReadFileText(file))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t equals = line.find('=');
        byNumber[line.substr(0, equals)] = line.substr(equals + 1);
        s.items[fields[n]].insert(line.substr(equals + 1));
      }
      tablesOfFields[fields[n]] = fields[n] == "date_time" ? "bottomleveldate" : fields[n];
    }
    texts["bottomleveldate"] = texts["date_time"];
    auto text = [&](const std::string& field, const std::string& number) {
      auto f = texts.find(field);
      if (f == texts.end()) return number;
      auto t = f->second.find(number);
      return t != f->second.end() ? "'" + t->second + "'" : "no item " + number;
    };
    auto split = [](const std::string& line, char separator) {
      std::vector<std::string> cells;
      std::stringstream in(line);
      for (std::string cell; std::getline(in, cell, separator);) cells.push_back(cell);
      return cells;
    };
    // The main table, each item number by its text (the rows' load order is not exported).
    std::vector<std::string> table = Lines(ReadFileText(folder / "main_table.txt"));
    std::vector<std::string> header = split(table.empty() ? "" : table[0], ',');
    for (size_t i = 1; i < table.size(); i++) {
      std::vector<std::string> cells = split(table[i], ',');
      std::string row;
      for (size_t c = 0; c < cells.size() && c < header.size(); c++) {
        if (cells[c] == "\r") continue;
        row += header[c] + "=" + text(header[c], cells[c]) + " ";
      }
      s.tables["main_table"].insert(row);
    }
    if (!dumpInstalled) InstallDumpAction(tablesOfFields);
    std::string dumped = Ok({"-p", profile, "-a", "dump_crash_tables"}).output;
    size_t start = dumped.find('#');
    for (const std::string& part : split(start == std::string::npos ? "" : dumped.substr(start + 1), '#')) {
      size_t colon = part.find(':');
      std::string name = part.substr(0, colon);
      std::string field = name.substr(name.find(' ') + 1);
      auto& rows = s.tables[name];
      std::string body = part.substr(colon + 1);
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      if (body == "none") {
        rows.insert("no table");
        continue;
      }
      // The cross-reference table by key: each update adds its rows of a key.
      std::map<std::string, int64_t> byKey;
      for (const std::string& row : split(body, ';')) {
        std::vector<std::string> cells = split(row, ',');
        std::string mapped;
        if (name == "xref0" && cells.size() == 3) {
          byKey[text("page", cells[0]) + " | " + text("server_response", cells[1])] += std::stoll(cells[2]);
          continue;
        } else if (name == "xref1" && cells.size() == 2) {
          byKey[text("page", cells[0])] += std::stoll(cells[1]);
          continue;
        } else if (name.rfind("status ", 0) == 0) {
          mapped = text("server_response", field) + " rows " + row;
        } else {
          for (const std::string& cell : cells) mapped += text(field, cell) + " ";
        }
        rows.insert(mapped);
      }
      for (const auto& [key, sum] : byKey) rows.insert(key + " | " + std::to_string(sum));
    }
    return s;
  }

  void ExpectSame(const Snapshot& after, const Snapshot& clean, const std::string& what) {
    EXPECT_TRUE(after == clean) << what << " differs from the clean run:\n" << Difference(after, clean);
  }

  // The main table's index lists of two databases, file for file (the export leaves
  // them out): the same rows give the same lists, whichever thread wrote them.
  void ExpectSameIndexFiles(const std::string& a, const std::string& b, const std::string& what) {
    auto indices = [&](const std::string& name) {
      return data / "Databases" / name / "main" / "Tables" / "main_table" / "indices";
    };
    size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(indices(a))) {
      for (const char* file : {"lists.dat", "header.dat"}) {
        const fs::path mine = entry.path() / file;
        if (!fs::exists(mine)) continue;
        const fs::path other = indices(b) / entry.path().filename() / file;
        ASSERT_TRUE(fs::exists(other)) << what << ": " << other;
        EXPECT_TRUE(ReadFileText(mine) == ReadFileText(other)) << what << ": " << mine << " differs from " << other;
        compared++;
      }
    }
    EXPECT_GT(compared, 0u) << what << ": no index lists in " << indices(a);
  }

  // The clean run that the kill tests of a kind compare with: every kill point of the
  // kind compares with the same one, so the first test to need it in a test run makes it
  // and leaves it in the temporary folder for the others, named by everything it depends
  // on: the kind's writer and filters, the back end, how the profiles parse, the lines,
  // and the built programs. A test that failed before its clean run was made leaves none.
  Snapshot CleanRun(const std::string& kind, const std::function<Snapshot()>& make) {
    const std::string key = kind + "\n" + BackEnd() + "\n" + distributed + "\n" + std::to_string(kAllLines);
    Snapshot clean;
    bool made = false;
    std::string kept = KeptForTheTestRun(key, [&] {
      clean = make();
      made = true;
      return HasFailure() ? std::string() : SnapshotText(clean);
    });
    return made ? clean : SnapshotFromText(kept);
  }

  // An action killed at its point on a copy of a built database (only internal_optimize
  // among its filters); the next update ends with the database of runThrough run through
  // on another copy (none: the database as built).
  void ActionKilledAt(const std::vector<std::string>& action, const std::string& point,
                      const std::vector<std::string>& runThrough) {
    WriteLog(kAllLines);
    MakeProfile("reference", kOptimizeOnly);
    // On a server every profile builds its own database; the reference is copied only here.
    if (IsInternal()) BuildFromTheLog("reference");
    CopyProfile("reference", "crash", kOptimizeOnly, {{"-a", "bd"}});
    std::string kind = "an action run through after a build:";
    for (const std::string& word : runThrough) kind += " " + word;
    Snapshot clean = CleanRun(kind + "\n" + kOptimizeOnly, [&] {
      CopyProfile("reference", "through", kOptimizeOnly, {{"-a", "bd"}});
      if (!runThrough.empty()) {
        std::vector<std::string> run = runThrough;
        run.insert(run.begin(), {"-p", "through"});
        Ok(run);
      }
      Ok({"-p", "through", "-a", "ud"});
      return Take("through");
    });
    Killed("crash", action, point);
    Ok({"-p", "crash", "-a", "ud"});
    ExpectSame(Take("crash"), clean, action[1] + " killed at " + point);
  }

  // The clean run of a build of the first lines and an update with all of them, on a
  // profile "reference"; the log holds the first lines after it.
  Snapshot BuiltAndUpdated(const char* filters) {
    return CleanRun(std::string("a build and an update\n") + filters, [&] {
      MakeProfile("reference", filters);
      Ok({"-p", "reference", "-a", "bd"});
      WriteLog(kAllLines);
      Ok({"-p", "reference", "-a", "ud"});
      Snapshot clean = Take("reference");
      WriteLog(kFirstLines);
      return clean;
    });
  }

  // A build killed at its point ("erase:N" and "index_retired": a second build, killed
  // while it erases the first); the next update, with more lines, ends with the database of a build and an
  // update that ran through.
  void BuildKilledAt(const std::string& point, const char* filters = kRewritingFilters) {
    Snapshot clean = BuiltAndUpdated(filters);
    MakeProfile("crash", filters);
    // The first index store told of its removal is one the erase of the first build takes.
    const bool erase = point.rfind("erase:", 0) == 0 || point == "index_retired";
    if (erase) BuildFromTheLog("crash");
    Killed("crash", {"-a", "bd"}, point);
    // Opening a database reads its configuration snapshot as a built one's: a build cut
    // short before its information says it is done leaves none.
    if (!erase) {
      EXPECT_FALSE(fs::exists(data / "Databases" / "crash" / "main" / "config")) << point;
    }
    WriteLog(kAllLines);
    EXPECT_EQ(clean.tables["main_table"].size(), kAllLines);
    EXPECT_FALSE(clean.tables["xref0"].empty());
    EXPECT_FALSE(clean.tables["xref1"].empty());
    Ok({"-p", "crash", "-a", "ud"});
    ExpectSame(Take("crash"), clean, "a build killed at " + point);
  }

  // An update killed at its point; the next update ends with the clean run's database.
  void UpdateKilledAt(const std::string& point, const char* filters = kRewritingFilters) {
    // On internal_sql the killed update's database is a copy of the reference's build.
    if (IsInternal()) {
      MakeProfile("reference", filters);
      BuildFromTheLog("reference");
    }
    CopyProfile("reference", "crash", filters, {{"-a", "bd"}});
    Snapshot clean = IsInternal() ? CleanRun(std::string("an update of a build\n") + filters, [&] {
      WriteLog(kAllLines);
      Ok({"-p", "reference", "-a", "ud"});
      return Take("reference");
    })
                                  : BuiltAndUpdated(filters);
    WriteLog(kAllLines);
    Killed("crash", {"-a", "ud"}, point);
    Ok({"-p", "crash", "-a", "ud"});
    ExpectSame(Take("crash"), clean, "an update killed at " + point);
  }

  // The answer of "select <column>, count(<counted>) from <table> where <column> = N
  // group by <column>" for each N, as a scan gives it: its rows are those that one scan of
  // the whole table grouped by the column gives for N (none where N has no rows). One run
  // serves every N that the answers through the column's index are held to. Extra
  // arguments go to the run.
  std::map<std::string, std::vector<std::vector<std::string>>> ScannedCounts(
      const std::string& profile, const std::string& column, const std::vector<std::string>& extra = {},
      const std::string& table = "main_table", const std::string& counted = "loadorder") {
    std::vector<std::string> query = {"-p", profile, "-a", "esq", "-sql_query",
                                      "select " + column + ", count(" + counted + ") from " + table + " group by " +
                                          column,
                                      "-volatile.disable_ssql_indices", "true"};
    query.insert(query.end(), extra.begin(), extra.end());
    ProgramResult scanned = Run(query);
    EXPECT_EQ(scanned.exitCode, 0) << scanned.output;
    std::map<std::string, std::vector<std::vector<std::string>>> byValue;
    for (const std::vector<std::string>& row : EsqRows(scanned.output))
      if (!row.empty()) byValue[row[0]].push_back(row);
    return byValue;
  }

  // A report reads the main table through its status index while an update stands at
  // its point, between the append of its rows to main_table and the record of the rows
  // its index stores cover, the stores still open in its filter pass. The report answers
  // as a scan does and leaves the store and its record alone; the update then goes on
  // and ends with the database of an update that ran through, every index answer that
  // of a scan, and the next update changes nothing.
  // With blocksUnderPressure the update stands after its first block of 4 rows reached
  // the lists, before its rows reach main_table (the index reads as current), each block
  // having cleaned up the stores as the memory manager does over its budget (changed
  // pages written back, files closed): a test switch rather than a small budget, whose
  // figure would have to fall between running the update out of memory and writing no
  // page, a window that any change in the memory the runtime takes moves.
  // With readersFirst, reports of pages through the page index open its store before the
  // update begins and stand there: their file pages are of 512 bytes and only files of one
  // page load whole, so the records of those lists load once they go on, after the pass
  // wrote pages of the store; they answer as the scans do.
  void ReportWhileAnUpdateStandsAt(const char* filters, const std::string& point, bool blocksUnderPressure = false,
                                   bool readersFirst = false) {
    distributed = kOneProcess;
    MakeProfile("reference", filters);
    BuildFromTheLog("reference");
    CopyProfile("reference", "crash", filters, {{"-a", "bd"}});
    Snapshot clean = CleanRun(std::string("an update of a build\n") + filters, [&] {
      WriteLog(kAllLines);
      Ok({"-p", "reference", "-a", "ud"});
      return Take("reference");
    });
    // The main table's rows of each status number 1 to 12, through the index (a query of
    // each number) or by a scan (one of them all).
    auto counts = [&](bool scan) {
      std::map<int, std::string> byStatus;
      if (scan) {
        for (const auto& [status, rows] : ScannedCounts("crash", "server_response")) {
          const int n = std::stoi(status);
          if (n < 1 || n > 12) continue;
          for (const std::vector<std::string>& row : rows) byStatus[n] = row[0] + ", " + row.at(1);
        }
        return byStatus;
      }
      std::vector<std::string> run = {"-p", "crash", "-a", "esq", "-sql_query",
                                      "select server_response, count(loadorder) from main_table where server_response = "};
      for (int n = 1; n <= 12; n++) {
        std::vector<std::string> one = run;
        one[5] += std::to_string(n) + " group by server_response";
        ProgramResult result = Run(one);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        for (const std::string& line : Lines(result.output))
          if (line.rfind(std::to_string(n) + ", ", 0) == 0) byStatus[n] = line;
      }
      return byStatus;
    };

    WriteLog(kAllLines);
    // The reports of readersFirst: pages (item numbers) 10 to 25, whose records in
    // header.dat lie past its first page of 512 bytes.
    const std::vector<std::string> pagingOfTheReports = {"-volatile.paging_caching_buffer_page_size_bits", "9",
                                                         "-database.tuning.maximum_paging_caching_buffer_full_load", "1"};
    auto pageQuery = [&](int n) {
      std::vector<std::string> run = {"-p", "crash", "-a", "esq", "-sql_query",
                                      "select page, count(loadorder) from main_table where page = " + std::to_string(n) +
                                          " group by page"};
      run.insert(run.end(), pagingOfTheReports.begin(), pagingOfTheReports.end());
      return run;
    };
    const std::vector<int> earlyPages = {10, 13, 16, 19, 22, 25};
    std::map<int, StartedProgram> early;
    auto endEarly = [&] {
      for (auto& [n, reader] : early) {
        kill(reader.pid, SIGKILL);
        FinishQuorlin(reader);
      }
      early.clear();
    };
    if (readersFirst) {
      for (int n : earlyPages) {
        early[n] = Start(pageQuery(n), {{"QUORLIN_TEST_STOP_AT", "index_opened"}});
        if (!WaitUntilStoppedOrKill(early[n])) {
          const std::string output = FinishQuorlin(early[n]).output;
          early.erase(n);
          endEarly();
          FAIL() << "a report did not stand after opening the store of page " << n << ": " << output;
        }
      }
    }
    std::map<std::string, std::string> environment = {{"QUORLIN_TEST_STOP_AT", point}};
    if (blocksUnderPressure) {
      // Each block, once in the lists, writes the stores' changed pages back as a
      // clean-up over the memory budget does, however much memory the process uses.
      environment["QUORLIN_TEST_INDEX_BLOCK_ROWS"] = "4";
      environment["QUORLIN_TEST_INDEX_PAGES_OUT"] = "1";
    }
    const fs::path table = data / "Databases" / "crash" / "main" / "Tables" / "main_table";
    std::map<std::string, std::string> built;
    for (const auto& entry : fs::directory_iterator(table / "indices" / "mt_server_response"))
      if (entry.path().extension() == ".dat") built[entry.path().filename().string()] = ReadFileText(entry.path());
    StartedProgram update = Start({"-p", "crash", "-a", "ud"}, environment);
    const bool stopped = WaitUntilStoppedOrKill(update);
    if (!stopped) endEarly();
    ASSERT_TRUE(stopped) << FinishQuorlin(update).output;
    // The store and its record as the update left them when it stopped: the report may
    // read them, but the store is the update's to write until its rows are recorded.
    auto store = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::directory_iterator(table / "indices" / "mt_server_response"))
        if (entry.path().extension() == ".dat") files[entry.path().filename().string()] = ReadFileText(entry.path());
      std::smatch m;
      const std::string info = ReadFileText(table / "info.cfg");
      std::regex_search(info, m, std::regex(R"(mt_server_response = \{[^}]*rows_indexed = "?(\d+))"));
      files["rows_indexed"] = m.size() > 1 ? m[1].str() : "none";
      return files;
    };
    const std::map<std::string, std::string> stood = store();
    // Under that pressure the pass has written pages of the store by now.
    if (blocksUnderPressure) {
      EXPECT_NE(stood.at("lists.dat"), built.at("lists.dat")) << "the pass wrote no page of its store before it stood";
    }
    EXPECT_EQ(stood.at("rows_indexed"), std::to_string(kFirstLines));
    const std::map<int, std::string> seen = counts(false);
    const std::map<int, std::string> scanned = counts(true);
    EXPECT_TRUE(store() == stood) << "a report wrote the index store that the update's pass holds open";
    EXPECT_EQ(seen, scanned) << "the report's index answers while the update stood";
    int earlyRows = 0;
    const auto earlyScanned = early.empty() ? std::map<std::string, std::vector<std::vector<std::string>>>()
                                            : ScannedCounts("crash", "page", pagingOfTheReports);
    for (auto& [n, reader] : early) {
      auto scanned = earlyScanned.find(std::to_string(n));
      const std::vector<std::vector<std::string>> scan =
          scanned != earlyScanned.end() ? scanned->second : std::vector<std::vector<std::string>>();
      kill(reader.pid, SIGCONT);
      ProgramResult result = FinishQuorlin(reader);
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_EQ(EsqRows(result.output), scan) << "a report that opened the store before the pass began, page " << n;
      earlyRows += static_cast<int>(scan.size());
    }
    if (readersFirst) {
      EXPECT_GT(earlyRows, 0) << "no page the early reports asked for has rows";
    }
    early.clear();
    if (blocksUnderPressure) {
      // The update is killed where it stands, as one that ran out of memory there would
      // end, which the next update makes good.
      kill(update.pid, SIGKILL);
      FinishQuorlin(update);
      Ok({"-p", "crash", "-a", "ud"});
    } else {
      kill(update.pid, SIGCONT);
      ProgramResult updated = FinishQuorlin(update);
      ASSERT_EQ(updated.exitCode, 0) << updated.output;
    }

    Snapshot after = Take("crash");
    ExpectSame(after, clean, "an update that a report met at " + point);
    const std::map<int, std::string> indexed = counts(false);
    EXPECT_EQ(indexed, counts(true)) << "the index answers after the update";
    int64_t total = 0;
    for (const auto& [status, line] : indexed) total += std::stoll(line.substr(line.find(", ") + 2));
    EXPECT_EQ(total, static_cast<int64_t>(kAllLines));
    Ok({"-p", "crash", "-a", "ud"});
    ExpectSame(Take("crash"), clean, "the update after it");
  }

  // The old databases hold the first lines, the export all of them: a profile "reference"
  // built and copied to each of copies, and the export's folder.
  std::string PrepareImport(const std::vector<std::string>& copies) {
    MakeProfile("source", kRewritingFilters);
    MakeProfile("reference", kRewritingFilters);
    BuildFromTheLog("reference");
    for (const std::string& copy : copies) CopyProfile("reference", copy, kRewritingFilters, {{"-a", "bd"}});
    WriteLog(kAllLines);
    BuildFromTheLog("source");
    std::string folder = (scratch.path / "export").string();
    Ok({"-p", "source", "-a", "export_database", "-d", folder});
    return folder;
  }

  // The clean run of an import: the profile's database after the import ran through and
  // the next update.
  Snapshot Imported(const std::string& profile, const std::string& folder) {
    return CleanRun(std::string("an import and an update\n") + kRewritingFilters, [&] {
      Ok({"-p", profile, "-a", "import_database", "-d", folder});
      Ok({"-p", profile, "-a", "ud"});
      return Take(profile);
    });
  }

  // The clean run without an import: the reference's database after the next update.
  Snapshot NotImported() {
    return CleanRun(std::string("an update of a build\n") + kRewritingFilters, [&] {
      Ok({"-p", "reference", "-a", "ud"});
      return Take("reference");
    });
  }
};

class DatabaseCrashTest : public CrashTest, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* BackEnd() const override { return GetParam(); }

  // A table statement or a data action run beside an update's pass that extends the
  // table's index stores: what it must leave, see the tests that use it.
  struct TableChangeCase {
    std::string name;
    std::vector<std::string> run;  // a statement's SQL (one word), or an action's arguments
    bool statement;
    bool replaces;  // the statement leaves a new, empty main_table (else none)
  };
  void ExpectTableChangesWaitForThePass(const std::vector<TableChangeCase>& cases);
  // The bodies of the tests of one case each (see the tests).
  void ExpectReportsThatOpenedAStoreToAnswerAsScans(const std::string& table);
  void ExpectAPassToRecordOnlyItsOwnIndexEntries(size_t caseNumber);
  void ExpectAnIndexStatementToWaitForThePass(const std::string& name, bool bounded);
  void ExpectATableRebuildToWaitForThePass(bool bounded);
  void ExpectATableChangeBeforeThePassTakesItsStoresToEndIt(bool replaces);

  // The main table's rows of each value of a column, counted through the column's index
  // (a run for each value) and by a scan, must be the same; rows, when given, receives
  // the number of rows the scan gave for those values. With stopAtFailure a failed
  // indexed run is a fatal failure (the caller asserts no fatal failure).
  void ExpectIndexedCountsMatchScan(const std::string& profile, const std::string& column,
                                    const std::vector<int>& values, int* rows = nullptr, bool stopAtFailure = false) {
    const auto scanned = ScannedCounts(profile, column);
    for (int n : values) {
      ProgramResult indexed = Run({"-p", profile, "-a", "esq", "-sql_query",
                                   "select " + column + ", count(loadorder) from main_table where " + column + " = " +
                                       std::to_string(n) + " group by " + column});
      if (stopAtFailure) {
        ASSERT_EQ(indexed.exitCode, 0) << indexed.output;
      } else {
        EXPECT_EQ(indexed.exitCode, 0) << indexed.output;
      }
      auto scan = scanned.find(std::to_string(n));
      const std::vector<std::vector<std::string>> expected =
          scan != scanned.end() ? scan->second : std::vector<std::vector<std::string>>();
      EXPECT_EQ(EsqRows(indexed.output), expected) << column << " = " << n;
      if (rows != nullptr) *rows += static_cast<int>(expected.size());
    }
  }

  // The values first, first + step, ... up to last.
  static std::vector<int> Every(int first, int last, int step) {
    std::vector<int> values;
    for (int n = first; n <= last; n += step) values.push_back(n);
    return values;
  }
};

// The fixture of the tests of one kill point each.
class KillPointTest : public CrashTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
  const char* BackEnd() const override { return GetParam().backEnd; }
  std::string Point() const { return GetParam().point; }

  // The points inside the read of the log (the load, and the rows stored and handed to
  // the groups as they are read) are killed while the parsing servers send their rows.
  // The others come after the read, whose servers have all ended by then: their
  // databases parse in one process, which stores the same rows (the parsing-server
  // tests compare the two builds row for row) without starting two more sanitized
  // programs for each build and update.
  // A block of the index lists reaches them after 4 rows in the killed run of the
  // point index_block, so that one does in a load of a few rows.
  void SetUp() override {
    const std::string name = Point().substr(0, Point().find(':'));
    if (name != "load" && name != "stored_row" && name != "xref_rows" && name != "index_block" &&
        name != "storing_batch")
      distributed = kOneProcess;
    if (name == "index_block") killedRunEnvironment["QUORLIN_TEST_INDEX_BLOCK_ROWS"] = "4";
    CrashTest::SetUp();
  }
};

// A build killed in its load, its filter pass (pass_generation: once it advanced the
// generation of an index store's pass.lock, before it wrote the store), its index
// records, its cross-reference groups or its hierarchy tables (hierarchy:2: the first
// field's progress file written in place, the second field's tables made without it;
// hierarchy:3: the second field's subitem table filled, the dictionaries of the fields
// after it still open with the load's items, their headers not yet clean).
class BuildKilledInItsWork : public KillPointTest {};
TEST_P(BuildKilledInItsWork, TheNextUpdateEndsAsACleanRun) { BuildKilledAt(Point()); }
INSTANTIATE_TEST_SUITE_P(Points, BuildKilledInItsWork,
                         ::testing::Values(KillPoint{"internal_sql", "load:17"},
                                           KillPoint{"internal_sql", "pass_generation"},
                                           KillPoint{"internal_sql", "filter_pass:23"},
                                           KillPoint{"internal_sql", "index_record"},
                                           KillPoint{"internal_sql", "xref_grouped"},
                                           KillPoint{"internal_sql", "hierarchy:2"},
                                           KillPoint{"internal_sql", "hierarchy:3"}, KillPoint{"mysql", "load:17"}),
                         KillPointName);

// A build whose only filter is internal_optimize feeds its index and cross-reference
// group as it stores each row: killed there (at its first row, once a sweep's rows went
// to its groups and among its rows), in its index records or before its commit, it is
// built again by the next update. Rows are taken as they are stored on internal_sql only.
class OptimizingBuildKilledInItsWork : public KillPointTest {};
TEST_P(OptimizingBuildKilledInItsWork, TheNextUpdateEndsAsACleanRun) { BuildKilledAt(Point(), kOptimizeOnly); }
INSTANTIATE_TEST_SUITE_P(Points, OptimizingBuildKilledInItsWork,
                         ::testing::Values(KillPoint{"internal_sql", "stored_row:1"},
                                           KillPoint{"internal_sql", "xref_rows:1"},
                                           KillPoint{"internal_sql", "stored_row:23"},
                                           KillPoint{"internal_sql", "index_record"},
                                           KillPoint{"internal_sql", "commit:1"}),
                         KillPointName);

// The same build, its rows taken as stored or read back by the pass (a filter that
// changes nothing runs before internal_optimize), gives the same database, and so does
// an update of each.
TEST_P(DatabaseCrashTest, RowsTakenAsStoredBuildWhatThePassBuilds) {
  if (!IsInternal()) GTEST_SKIP() << "rows are taken as they are stored on internal_sql only";
  // A filter that changes no row, before internal_optimize: the pass then reads the
  // stored rows back for it.
  std::string readBack = kOptimizeOnly;
  readBack.insert(readBack.find("internal_optimize"), "keep = {\n        expression = \"1\"\n      }\n      ");
  MakeProfile("asstored", kOptimizeOnly);
  MakeProfile("readback", readBack.c_str());
  const std::string said = "optimized as they were stored";
  EXPECT_NE(Ok({"-p", "asstored", "-a", "bd", "-v", "Q"}).output.find(said), std::string::npos);
  EXPECT_EQ(Ok({"-p", "readback", "-a", "bd", "-v", "Q"}).output.find(said), std::string::npos);
  Snapshot built = Take("readback");
  EXPECT_EQ(built.tables["main_table"].size(), kFirstLines);
  EXPECT_FALSE(built.tables["xref0"].empty());
  ExpectSame(Take("asstored"), built, "a build that took its rows as stored");
  WriteLog(kAllLines);
  // The update of internal_optimize alone takes its new rows as it stores them too;
  // with the other filter before it, its pass reads them back row by row: the same
  // tables.
  EXPECT_NE(Ok({"-p", "asstored", "-a", "ud", "-v", "Q"}).output.find(said), std::string::npos);
  EXPECT_EQ(Ok({"-p", "readback", "-a", "ud", "-v", "Q"}).output.find(said), std::string::npos);
  ExpectSame(Take("asstored"), Take("readback"), "an update after a build that took its rows as stored");
}

// A build on parsing threads that takes its rows as stored adds them to its groups on a
// thread of their own: it gives the database the pass gives, before and after an update.
TEST_P(DatabaseCrashTest, ThreadedBuildsAggregatingStoredRowsApartBuildWhatThePassBuilds) {
  if (!IsInternal()) GTEST_SKIP() << "rows are taken as they are stored on internal_sql only";
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  // The pass reads the rows back for a filter that changes none before internal_optimize.
  std::string readBack = kOptimizeOnly;
  readBack.insert(readBack.find("internal_optimize"), "keep = {\n        expression = \"1\"\n      }\n      ");
  MakeProfile("readback", readBack.c_str());
  MakeProfile("threaded", kOptimizeOnly);
  EXPECT_NE(Ok({"-p", "threaded", "-a", "bd", "-v", "Q"}).output.find("on a thread of their own"), std::string::npos);
  Ok({"-p", "readback", "-a", "bd"});
  ExpectSame(Take("threaded"), Take("readback"), "a threaded build that took its rows as stored");
  WriteLog(kAllLines);
  Ok({"-p", "threaded", "-a", "ud"});
  Ok({"-p", "readback", "-a", "ud"});
  ExpectSame(Take("threaded"), Take("readback"), "an update after a threaded build that took its rows as stored");
}

// After a load on parsing threads the hierarchy tables that the groups join are brought
// up to date on two helper threads (the first group's field, page, on one; host on the
// other) while writer threads merge the groups and write each once its fields are done:
// the host group beside or before the two page groups, which share their field and are
// written one after the other. The index stores are closed side by side while the
// hierarchies go ahead, and their rows are recorded after that. The build and
// its update give the database of one process, index lists included, and the update
// after that changes nothing.
TEST_P(DatabaseCrashTest, ThreadedBuildsUpdatingHierarchiesApartBuildWhatOneProcessBuilds) {
  if (!IsInternal()) GTEST_SKIP() << "the hierarchy tables go ahead on a helper on internal_sql only";
  const std::string apart = "hierarchies on two threads of their own";
  const std::string writers = "cross-reference groups on ";
  const std::string closers = "final indexes side by side";
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  MakeProfile("threaded", kRewritingFilters);
  // The same profile on one processor.
  std::string single = std::regex_replace(ReadFileText(data / "profiles" / "threaded.cfg"),
                                          std::regex(R"(method = "auto"\s*number_of_servers = "4")"),
                                          R"(method = "one_processor")");
  single.replace(single.find("threaded = {"), std::string("threaded = {").size(), "single = {");
  ASSERT_NE(single.find("one_processor"), std::string::npos);
  WriteFileText(data / "profiles" / "single.cfg", single);
  const std::string built = Ok({"-p", "threaded", "-a", "bd", "-v", "Q"}).output;
  EXPECT_NE(built.find(apart), std::string::npos) << built;
  EXPECT_NE(built.find(writers), std::string::npos) << built;
  EXPECT_NE(built.find(closers), std::string::npos) << built;
  // The hierarchies go ahead while the index stores close, before their rows are recorded.
  const std::string recorded = "Recorded the rows of the final indexes";
  ASSERT_NE(built.find(recorded), std::string::npos) << built;
  EXPECT_LT(built.find(apart), built.find(recorded)) << built;
  const std::string one = Ok({"-p", "single", "-a", "bd", "-v", "Q"}).output;
  EXPECT_EQ(one.find(apart), std::string::npos);
  EXPECT_EQ(one.find(writers), std::string::npos);
  EXPECT_EQ(one.find(closers), std::string::npos);
  ExpectSame(Take("threaded"), Take("single"), "a threaded build whose hierarchies went ahead");
  ExpectSameIndexFiles("threaded", "single", "a threaded build whose indexes were closed side by side");
  WriteLog(kAllLines);
  const std::string updated = Ok({"-p", "threaded", "-a", "ud", "-v", "Q"}).output;
  EXPECT_NE(updated.find(apart), std::string::npos) << updated;
  EXPECT_NE(updated.find(writers), std::string::npos) << updated;
  EXPECT_NE(updated.find(closers), std::string::npos) << updated;
  ASSERT_NE(updated.find(recorded), std::string::npos) << updated;
  EXPECT_LT(updated.find(apart), updated.find(recorded)) << updated;
  Ok({"-p", "single", "-a", "ud"});
  Snapshot once = Take("single");
  ExpectSame(Take("threaded"), once, "an update after a threaded build whose hierarchies went ahead");
  ExpectSameIndexFiles("threaded", "single", "an update whose indexes were closed side by side");
  Ok({"-p", "threaded", "-a", "ud"});
  ExpectSame(Take("threaded"), once, "a second update that found nothing new");
}

// That build killed while its thread adds rows, among its rows, in its index records (its
// hierarchy tables going ahead beside them) or before its commit is built again by the
// next update; so is one killed while its
// hierarchy tables go ahead on their two helpers (hierarchy:1: the first field's subitem
// table made; hierarchy:2: both its tables made, its progress file not yet written;
// hierarchy:3 and :4, the same for the second field, page's or host's, whichever helper
// gets there later) or while writer threads write the groups beside them (merge,
// xref_grouped; merge:2 and xref_grouped:2, the second group written, host's if its
// field was done first; merge:3, the third group begun, the other two written or being
// written on other threads).
class ThreadedOptimizingBuildKilledInItsWork : public KillPointTest {};
TEST_P(ThreadedOptimizingBuildKilledInItsWork, TheNextUpdateEndsAsACleanRun) {
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  BuildKilledAt(Point(), kOptimizeOnly);
}
INSTANTIATE_TEST_SUITE_P(Points, ThreadedOptimizingBuildKilledInItsWork,
                         ::testing::Values(KillPoint{"internal_sql", "xref_rows:1"},
                                           KillPoint{"internal_sql", "stored_row:23"},
                                           KillPoint{"internal_sql", "index_record"},
                                           KillPoint{"internal_sql", "hierarchy:1"},
                                           KillPoint{"internal_sql", "hierarchy:2"},
                                           KillPoint{"internal_sql", "hierarchy:3"},
                                           KillPoint{"internal_sql", "hierarchy:4"},
                                           KillPoint{"internal_sql", "merge:1"},
                                           KillPoint{"internal_sql", "merge:2"},
                                           KillPoint{"internal_sql", "merge:3"},
                                           KillPoint{"internal_sql", "xref_grouped"},
                                           KillPoint{"internal_sql", "xref_grouped:2"},
                                           KillPoint{"internal_sql", "commit:1"}),
                         KillPointName);

// A build on parsing threads killed in its load (the same code as on internal_sql runs
// on a server).
class ThreadedBuildKilledInItsLoad : public KillPointTest {};
TEST_P(ThreadedBuildKilledInItsLoad, TheNextUpdateEndsAsACleanRun) {
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  BuildKilledAt(Point());
}
INSTANTIATE_TEST_SUITE_P(Points, ThreadedBuildKilledInItsLoad,
                         ::testing::Values(KillPoint{"internal_sql", "load:1"}, KillPoint{"internal_sql", "load:17"}),
                         KillPointName);

// A build killed just before its final save (before and after the sync of everything it
// wrote), and a second build killed while it erases the first: once its information is
// gone (on a server before any table is dropped), on internal_sql once it told the
// readers of the first index store that it goes (index_retired) and once the folder is
// moved aside, on a server after its first table drop.
class BuildKilledWhileItCommitsOrErases : public KillPointTest {};
TEST_P(BuildKilledWhileItCommitsOrErases, TheNextUpdateEndsAsACleanRun) { BuildKilledAt(Point()); }
INSTANTIATE_TEST_SUITE_P(Points, BuildKilledWhileItCommitsOrErases,
                         ::testing::Values(KillPoint{"internal_sql", "commit:1"}, KillPoint{"internal_sql", "commit:2"},
                                           KillPoint{"internal_sql", "erase:1"}, KillPoint{"internal_sql", "index_retired"},
                                           KillPoint{"internal_sql", "erase:2"}, KillPoint{"mysql", "erase:1"},
                                           KillPoint{"mysql", "erase:2"}),
                         KillPointName);

// An erase killed just after it deleted the information file leaves the old database's
// tables (on a server every one of them) in a folder that no longer says a database is
// built. A report then reads what the tables hold and writes nothing, an erase drops
// every table left with the folder, and a build after it stores every line once.
TEST_P(DatabaseCrashTest, AnEraseKilledOnceTheInformationIsGoneLeavesNoDatabaseBehind) {
  // The erase comes before any read: the builds parse in one process.
  distributed = kOneProcess;
  MakeProfile("left", kOptimizeOnly);
  Ok({"-p", "left", "-a", "bd"});
  fs::path folder = data / "Databases" / "left" / "main";
  ASSERT_TRUE(fs::exists(folder / "info.cfg"));
  Killed("left", {"-a", "bd"}, "erase:1");
  EXPECT_FALSE(fs::exists(folder / "info.cfg"));
  ASSERT_TRUE(fs::exists(folder));
  // The server's own view of the profile's database: its tables, and the main table's rows.
  auto serverTables = [&] {
    std::set<std::string> names;
    for (const auto& row : databases.back()->Rows("show tables")) names.insert(row.at(0));
    return names;
  };
  const std::vector<std::vector<std::string>> builtRows{{std::to_string(kFirstLines)}};
  if (!IsInternal()) {
    // Not one table was dropped yet.
    EXPECT_TRUE(serverTables().count("main_table"));
    EXPECT_EQ(databases.back()->Rows("select count(*) from main_table"), builtRows);
  }
  // A report reads what the tables left hold and writes nothing: the folder still says
  // that no database is built, and the tables are as the kill left them.
  Ok({"-p", "left", "-a", "ect", "-rn", "page"});
  EXPECT_FALSE(fs::exists(folder / "info.cfg"));
  if (!IsInternal()) {
    EXPECT_EQ(databases.back()->Rows("select count(*) from main_table"), builtRows);
  }
  // The erase_database built-in, run as an action.
  std::string actions = ReadFileText(data / "actions.cfg");
  actions.insert(actions.rfind('}'), "  erase_left = {\n    shortcut = \"el\"\n    expression = \"erase_database('left')\"\n  }\n");
  WriteFileText(data / "actions.cfg", actions);
  Ok({"-p", "left", "-a", "erase_left"});
  EXPECT_FALSE(fs::exists(folder));
  if (!IsInternal()) {
    EXPECT_TRUE(serverTables().empty()) << *serverTables().begin();
  }
  Ok({"-p", "left", "-a", "bd"});
  EXPECT_EQ(Query("left", "select count(*) from main_table"), builtRows);
}

// An update killed in its load, filter pass (index_builds_opened: once it recorded the
// indexes it makes empty, before it took the stores' pass.locks; pass_generation: once
// it advanced the generation of an index store's pass.lock, before it wrote the store)
// or filter write-back: the next update ends with the database of an update that ran through.
class UpdateKilledInItsLoadOrFilterPass : public KillPointTest {};
TEST_P(UpdateKilledInItsLoadOrFilterPass, TheNextUpdateEndsAsACleanRun) { UpdateKilledAt(Point()); }
INSTANTIATE_TEST_SUITE_P(Points, UpdateKilledInItsLoadOrFilterPass,
                         ::testing::Values(KillPoint{"internal_sql", "load:7"},
                                           KillPoint{"internal_sql", "index_builds_opened"},
                                           KillPoint{"internal_sql", "pass_generation"},
                                           KillPoint{"internal_sql", "filter_pass:5"},
                                           KillPoint{"internal_sql", "write_back"},
                                           KillPoint{"internal_sql", "index_retired"},
                                           KillPoint{"mysql", "filter_pass:5"}, KillPoint{"mysql", "write_back"}),
                         KillPointName);

// With internal_optimize alone the update's rows are optimized in main_table_update (as
// they are stored there) and appended to main_table as they are: killed after they were
// appended, or in the middle of their append (main_table then ends inside a row), and
// once a sweep of rows went to the groups, the next update deletes them and ends as a
// clean run. On internal_sql only: main_table_update is a partition table's source on
// a server.
class OptimizeOnlyUpdateKilledAfterItsRowsWereAppended : public KillPointTest {};
TEST_P(OptimizeOnlyUpdateKilledAfterItsRowsWereAppended, TheNextUpdateEndsAsACleanRun) {
  UpdateKilledAt(Point(), kOptimizeOnly);
}
INSTANTIATE_TEST_SUITE_P(Points, OptimizeOnlyUpdateKilledAfterItsRowsWereAppended,
                         ::testing::Values(KillPoint{"internal_sql", "xref_rows"},
                                           KillPoint{"internal_sql", "update_rows_part"},
                                           KillPoint{"internal_sql", "update_rows"}, KillPoint{"internal_sql", "merge"},
                                           KillPoint{"internal_sql", "index_record"},
                                           KillPoint{"internal_sql", "index_retired"}),
                         KillPointName);

// An update whose only filter is internal_optimize feeds its index and cross-reference
// groups as it stores its new rows (the pass then only appends them and completes the
// builds): killed at its first row, once it advanced the generation of an index store's
// pass.lock (before it wrote the store), among its rows, once a block of index entries of
// its rows reached the lists (the first and the second block of 4 rows), or once its
// groups took rows, the next update deletes its rows, makes the cross-reference tables
// and indexes anew and ends as a clean run. Rows are taken as they are stored on
// internal_sql only.
class OptimizingUpdateKilledInItsLoad : public KillPointTest {};
TEST_P(OptimizingUpdateKilledInItsLoad, TheNextUpdateEndsAsACleanRun) { UpdateKilledAt(Point(), kOptimizeOnly); }
INSTANTIATE_TEST_SUITE_P(Points, OptimizingUpdateKilledInItsLoad,
                         ::testing::Values(KillPoint{"internal_sql", "stored_row:1"},
                                           KillPoint{"internal_sql", "pass_generation"},
                                           KillPoint{"internal_sql", "stored_row:7"},
                                           KillPoint{"internal_sql", "index_block:1"},
                                           KillPoint{"internal_sql", "index_block:2"},
                                           KillPoint{"internal_sql", "xref_rows:1"}),
                         KillPointName);

// Builds and updates on parsing threads store their rows on a storing thread of their
// own, blocks of about four lines each, so that merged blocks wait to be stored. One
// writer stores the rows in the order merged, through the calls the main thread made:
// the points "load", "stored_row", "xref_rows" and "index_block" are reached on the
// storing thread at the same counts, and a kill there leaves what it left with the store
// on the main thread (a build has committed nothing; an update's load order, item files
// and information are uncommitted copies, its derived-tables mark is set before its
// first row is visited). A kill at "storing_batch" (a block's rows just queued) finds the
// main thread ahead of the writer by up to two blocks: their items numbered, their load
// orders given, their rows not stored. A one-process kill at "load" leaves that too (a
// row's items are numbered before the row is stored), and nothing of it is committed: the
// next update deletes rows past the committed load order, makes the derived tables anew
// when it finds the mark, and reads the lines again.
class StagedBuildKilledInItsLoad : public KillPointTest {};
TEST_P(StagedBuildKilledInItsLoad, TheNextUpdateEndsAsACleanRun) {
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  threadBlockSize = "1k";
  BuildKilledAt(Point(), kOptimizeOnly);
}
INSTANTIATE_TEST_SUITE_P(Points, StagedBuildKilledInItsLoad,
                         ::testing::Values(KillPoint{"internal_sql", "load:1"}, KillPoint{"internal_sql", "load:17"},
                                           KillPoint{"internal_sql", "stored_row:23"},
                                           KillPoint{"internal_sql", "xref_rows:1"},
                                           KillPoint{"internal_sql", "index_block:2"},
                                           KillPoint{"internal_sql", "storing_batch:1"},
                                           KillPoint{"internal_sql", "storing_batch:4"}),
                         KillPointName);

class StagedUpdateKilledInItsLoad : public KillPointTest {};
TEST_P(StagedUpdateKilledInItsLoad, TheNextUpdateEndsAsACleanRun) {
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  threadBlockSize = "1k";
  UpdateKilledAt(Point(), kOptimizeOnly);
}
INSTANTIATE_TEST_SUITE_P(Points, StagedUpdateKilledInItsLoad,
                         ::testing::Values(KillPoint{"internal_sql", "load:4"},
                                           KillPoint{"internal_sql", "stored_row:7"},
                                           KillPoint{"internal_sql", "xref_rows:1"},
                                           KillPoint{"internal_sql", "index_block:1"},
                                           KillPoint{"internal_sql", "storing_batch:2"}),
                         KillPointName);

// An error on the storing thread (a cross-reference total that outgrows the column the
// profile gives it, met by the groups' thread in rows the storing thread handed them)
// fails the build with the message a build in one process gives: at the load's end (30
// lines, one sweep of rows), and in the middle of the load (9,000 lines: the groups meet
// it in the first sweep of 4,096 rows, the storing thread raises it as it hands over the
// second, while the main thread still merges). The build committed nothing: with the
// column made wide enough again, the next update builds the database a clean build and
// update make.
TEST_P(DatabaseCrashTest, AStagedBuildFailingOnItsStoringThreadSaysWhatOneProcessSaysAndIsMadeGood) {
  if (!IsInternal()) GTEST_SKIP() << "rows are stored on a thread of their own into local tables only";
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  threadBlockSize = "16k";
  Snapshot clean = BuiltAndUpdated(kOptimizeOnly);
  MakeProfile("crash", kOptimizeOnly);
  const fs::path file = data / "profiles" / "crash.cfg";
  const std::string fits = ReadFileText(file);
  const std::regex bytesField(R"((bytes = \{\s*label = "\$lang_stats.field_labels.bytes"\s*type = "int"))");
  const std::string narrow = std::regex_replace(fits, bytesField, "$1\n        aggregated_value_integer_bits = \"16\"");
  ASSERT_NE(narrow, fits);
  std::string single = std::regex_replace(narrow, std::regex(R"(method = "auto"\s*number_of_servers = "4")"),
                                          R"(method = "one_processor")");
  single.replace(single.find("crash = {"), std::string("crash = {").size(), "single = {");
  ASSERT_NE(single.find("one_processor"), std::string::npos);
  WriteFileText(data / "profiles" / "single.cfg", single);
  const std::string message =
      "The total of the database field 'bytes' in the cross-reference group 'pages' does not fit its 16-bit column";
  auto errorLine = [&](const std::string& output) {
    for (const std::string& line : Lines(output))
      if (Contains(line, message)) return line;
    return std::string();
  };
  for (size_t count : {kFirstLines, size_t{9000}}) {
    SCOPED_TRACE(count);
    std::string text;
    for (const std::string& line : SampleLogLines(count)) text += line + "\n";
    WriteFileText(log, text);
    WriteFileText(file, narrow);
    ProgramResult one = Run({"-p", "single", "-a", "bd"});
    EXPECT_TRUE(Contains(one.output, message)) << one.output;
    ProgramResult staged = Run({"-p", "crash", "-a", "bd", "-v", "t"});
    EXPECT_TRUE(Contains(staged.output, "stored on a thread of their own")) << staged.output;
    EXPECT_NE(staged.exitCode, 0);
    EXPECT_EQ(staged.exitCode, one.exitCode);
    EXPECT_EQ(errorLine(staged.output), errorLine(one.output));
    EXPECT_FALSE(fs::exists(data / "Databases" / "crash" / "main" / "config"));
    WriteFileText(file, fits);
    WriteLog(kAllLines);
    Ok({"-p", "crash", "-a", "ud"});
    ExpectSame(Take("crash"), clean, "a build failed on its storing thread");
    fs::remove_all(data / "Databases" / "crash");
  }
}

// The same update on parsing threads, whose groups take the rows on a thread of their
// own and whose full index blocks go to the lists on a worker; and the same update killed
// as it records its indexes' rows, its hierarchy tables going ahead beside
// (index_record), while its hierarchy tables go ahead on their two helpers (hierarchy:1
// to :4) or while
// writer threads write the groups beside them (merge, xref_grouped, the second group
// written at merge:2, xref_grouped:2, and later ones at merge:3 and :4, the sorted
// group's old and new rows grouped together, with other groups written beside it).
class ThreadedOptimizingUpdateKilledInItsLoad : public KillPointTest {};
TEST_P(ThreadedOptimizingUpdateKilledInItsLoad, TheNextUpdateEndsAsACleanRun) {
  distributed = "method = \"auto\"\n        number_of_servers = \"4\"";
  UpdateKilledAt(Point(), kOptimizeOnly);
}
INSTANTIATE_TEST_SUITE_P(Points, ThreadedOptimizingUpdateKilledInItsLoad,
                         ::testing::Values(KillPoint{"internal_sql", "stored_row:7"},
                                           KillPoint{"internal_sql", "index_block:1"},
                                           KillPoint{"internal_sql", "xref_rows:1"},
                                           KillPoint{"internal_sql", "index_record"},
                                           KillPoint{"internal_sql", "hierarchy:1"},
                                           KillPoint{"internal_sql", "hierarchy:2"},
                                           KillPoint{"internal_sql", "hierarchy:3"},
                                           KillPoint{"internal_sql", "hierarchy:4"},
                                           KillPoint{"internal_sql", "merge:1"},
                                           KillPoint{"internal_sql", "merge:2"},
                                           KillPoint{"internal_sql", "merge:3"},
                                           KillPoint{"internal_sql", "merge:4"},
                                           KillPoint{"internal_sql", "xref_grouped"},
                                           KillPoint{"internal_sql", "xref_grouped:2"}),
                         KillPointName);

// An update killed in its cross-reference merge or index records (the same code as on
// internal_sql runs on a server, whose points are the load's), or once the merged rows of
// its first or of a later group were appended as they are to the group's table.
class UpdateKilledInItsMergeOrIndexRecords : public KillPointTest {};
TEST_P(UpdateKilledInItsMergeOrIndexRecords, TheNextUpdateEndsAsACleanRun) { UpdateKilledAt(Point()); }
INSTANTIATE_TEST_SUITE_P(Points, UpdateKilledInItsMergeOrIndexRecords,
                         ::testing::Values(KillPoint{"internal_sql", "merge"}, KillPoint{"internal_sql", "index_record"},
                                           KillPoint{"internal_sql", "xref_grouped"},
                                           KillPoint{"internal_sql", "xref_appended:1"},
                                           KillPoint{"internal_sql", "xref_appended:2"}),
                         KillPointName);

// An update killed before its commit, after the sync of everything it wrote (before the
// mark), after the mark, after the folders are exchanged, after info.cfg is in place and
// after the old dictionaries went to the background deletion (the mark still there): the
// same.
class UpdateKilledWhileItCommits : public KillPointTest {};
TEST_P(UpdateKilledWhileItCommits, TheNextUpdateEndsAsACleanRun) { UpdateKilledAt(Point()); }
INSTANTIATE_TEST_SUITE_P(Points, UpdateKilledWhileItCommits,
                         ::testing::Values(KillPoint{"internal_sql", "commit:1"}, KillPoint{"internal_sql", "commit:2"},
                                           KillPoint{"internal_sql", "commit:3"}, KillPoint{"internal_sql", "commit:4"},
                                           KillPoint{"internal_sql", "commit:5"}, KillPoint{"internal_sql", "commit:6"},
                                           KillPoint{"mysql", "commit:1"}, KillPoint{"mysql", "commit:2"},
                                           KillPoint{"mysql", "commit:4"}),
                         KillPointName);

// With internal_optimize alone the update's rows are appended as they are
// (update_rows); with a filter that rewrites them they are written back from the filter
// table (write_back). Either way the pass completes its index stores afterwards.
TEST_P(DatabaseCrashTest, AReportWhileAnUpdateHoldsItsIndexStoresOpenLeavesThemWhole) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ReportWhileAnUpdateStandsAt(kOptimizeOnly, "update_rows");
}
TEST_P(DatabaseCrashTest, AReportWhileAFilteringUpdateHoldsItsIndexStoresOpenLeavesThemWhole) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ReportWhileAnUpdateStandsAt(kRewritingFilters, "write_back");
}
// While the pass adds its rows to the lists, the index still covers every row of
// main_table: a report reads the store rather than catching it up, and the pass may have
// written some of its pages already.
TEST_P(DatabaseCrashTest, AReportWhileAnUpdatesPassWritesItsIndexStoresAnswersAsAScan) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ReportWhileAnUpdateStandsAt(kOptimizeOnly, "index_block", true);
}
// Reports that opened the store before the update began, and load its pages on demand
// after the pass wrote some of them.
TEST_P(DatabaseCrashTest, AReportThatOpenedAStoreBeforeAnUpdatesPassAnswersAsAScan) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ReportWhileAnUpdateStandsAt(kOptimizeOnly, "index_block", true, true);
}

// Reports of pages through an index open its store and stand there (file pages of 512
// bytes, and only files of one page load whole, so the records of the lists they ask
// load once they go on); meanwhile a writer removes the index (DROP INDEX through SQL, a
// rebuild of the database's indices) or builds it anew in its folder (CREATE INDEX over
// it), or an update catches it up in place (a hierarchy table's bottom-level index).
// Each report answers as the same query run as a scan before the writer, and none makes
// a removed store anew. The indexes are the main table's, one of a table made through
// SQL and one of a hierarchy table, whose folders no filter pass ever gave a pass.lock.
void DatabaseCrashTest::ExpectReportsThatOpenedAStoreToAnswerAsScans(const std::string& table) {
  distributed = kOneProcess;
  MakeProfile("reference", kOptimizeOnly);
  BuildFromTheLog("reference");
  Ok({"-p", "reference", "-a", "esq", "-sql_query", "create table pages select page, loadorder from main_table"});
  Ok({"-p", "reference", "-a", "esq", "-sql_query", "create index by_page on pages (page)"});
  struct Target {
    std::string table;
    std::string index;
    // The column the reports group by and the one they count, the indexed one asked
    // for with "= N".
    std::string group;
    std::string counted;
    std::string key;
    std::vector<std::vector<std::string>> writers;
  };
  const std::vector<Target> targets = {
      {"main_table",
       "mt_page",
       "page",
       "loadorder",
       "page",
       {{"-a", "esq", "-sql_query", "drop index mt_page on main_table"},
        {"-a", "esq", "-sql_query", "create index mt_page on main_table (page)"},
        {"-a", "rebuild_database_indices"}}},
      {"pages",
       "by_page",
       "page",
       "loadorder",
       "page",
       {{"-a", "esq", "-sql_query", "drop index by_page on pages"},
        {"-a", "esq", "-sql_query", "create index by_page on pages (page)"}}},
      {"pagebottomlevelitem", "bottomlevelitem", "superitem", "bottomlevelitem", "bottomlevelitem", {{"-a", "ud"}}},
  };
  const std::vector<int> pages = {10, 13, 16, 19, 22, 25};
  ASSERT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.table == table; }))
      << "no reports over the stores of " << table;
  int copies = 0;
  for (const Target& target : targets) {
    if (target.table != table) continue;
    for (const std::vector<std::string>& writer : target.writers) {
      const std::string profile = "crash" + std::to_string(copies++);
      SCOPED_TRACE(target.table + ": " + writer.back());
      CopyProfile("reference", profile, kOptimizeOnly, {{"-a", "bd"}});
      const fs::path folder =
          data / "Databases" / profile / "main" / "Tables" / target.table / "indices" / target.index;
      ASSERT_TRUE(fs::exists(folder / "lists.dat"));
      auto pageQuery = [&](int n, bool scan) {
        std::vector<std::string> run = {"-p", profile, "-a", "esq", "-sql_query",
                                        "select " + target.group + ", count(" + target.counted + ") from " +
                                            target.table + " where " + target.key + " = " + std::to_string(n) +
                                            " group by " + target.group,
                                        "-volatile.paging_caching_buffer_page_size_bits", "9",
                                        "-database.tuning.maximum_paging_caching_buffer_full_load", "1"};
        if (scan) run.insert(run.end(), {"-volatile.disable_ssql_indices", "true"});
        return run;
      };
      std::map<int, StartedProgram> readers;
      auto endReaders = [&] {
        for (auto& [n, reader] : readers) {
          kill(reader.pid, SIGKILL);
          FinishQuorlin(reader);
        }
        readers.clear();
      };
      for (int n : pages) {
        readers[n] = Start(pageQuery(n, false), {{"QUORLIN_TEST_STOP_AT", "index_opened"}});
        if (!WaitUntilStoppedOrKill(readers[n])) {
          const std::string output = FinishQuorlin(readers[n]).output;
          readers.erase(n);
          endReaders();
          FAIL() << "a report did not stand after opening the store of page " << n << ": " << output;
        }
      }
      EXPECT_TRUE(fs::exists(folder / "pass.lock")) << "the reports' openings give writers a generation to advance";
      // The rows the reports opened, as a scan reads them: one scan of the table grouped
      // by the key serves every page where the reports group by the key itself.
      std::map<int, std::vector<std::vector<std::string>>> scans;
      if (target.key == target.group) {
        const auto scanned = ScannedCounts(profile, target.key,
                                           {"-volatile.paging_caching_buffer_page_size_bits", "9",
                                            "-database.tuning.maximum_paging_caching_buffer_full_load", "1"},
                                           target.table, target.counted);
        for (int n : pages) {
          auto found = scanned.find(std::to_string(n));
          scans[n] = found != scanned.end() ? found->second : std::vector<std::vector<std::string>>();
        }
      } else {
        for (int n : pages) {
          const ProgramResult scan = Run(pageQuery(n, true));
          EXPECT_EQ(scan.exitCode, 0) << scan.output;
          scans[n] = EsqRows(scan.output);
        }
      }
      std::vector<std::string> run = writer;
      run.insert(run.begin(), {"-p", profile});
      if (run.back() == "ud") WriteLog(kAllLines);
      const std::string generation = ReadFileText(folder / "pass.lock");
      ProgramResult written = Run(run);
      EXPECT_EQ(written.exitCode, 0) << written.output;
      const bool removed = !fs::exists(folder);
      if (!removed) {
        EXPECT_NE(ReadFileText(folder / "pass.lock"), generation) << "the writer told the reports";
      }
      int rows = 0;
      for (auto& [n, reader] : readers) {
        const std::vector<std::vector<std::string>>& scan = scans[n];
        kill(reader.pid, SIGCONT);
        ProgramResult result = FinishQuorlin(reader);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(EsqRows(result.output), scan) << "a report that opened the store, page " << n;
        rows += static_cast<int>(scan.size());
      }
      readers.clear();
      EXPECT_GT(rows, 0) << "no page the reports asked for has rows";
      if (removed) {
        EXPECT_FALSE(fs::exists(folder)) << "a report made the removed store anew";
      }
    }
  }
}

TEST_P(DatabaseCrashTest, ReportsThatOpenedAMainTableIndexStoreBeforeAWriterRemovedOrRebuiltItAnswerAsScans) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectReportsThatOpenedAStoreToAnswerAsScans("main_table");
}

TEST_P(DatabaseCrashTest, ReportsThatOpenedAnSQLTablesIndexStoreBeforeAWriterRemovedOrRebuiltItAnswerAsScans) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectReportsThatOpenedAStoreToAnswerAsScans("pages");
}

TEST_P(DatabaseCrashTest, ReportsThatOpenedAHierarchyIndexStoreBeforeAnUpdateCaughtItUpAnswerAsScans) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectReportsThatOpenedAStoreToAnswerAsScans("pagebottomlevelitem");
}

// An update that finds nothing new writes the filters' progress (0 rows), then its
// information, each file replaced whole, and copies nothing. Killed just after either
// write, it leaves the database as built; the next update with nothing new changes
// nothing, and one with new lines filters only those (the rewriting filter would mark a
// row filtered twice) and ends as in a clean run.
TEST_P(DatabaseCrashTest, NothingNewUpdateKilledAfterItsFilterProgress) {
  if (!IsInternal()) GTEST_SKIP() << "the same code as on internal_sql";
  // The filters' progress is written after the read: the runs parse in one process.
  distributed = kOneProcess;
  MakeProfile("reference", kRewritingFilters);
  Ok({"-p", "reference", "-a", "bd"});
  CopyProfile("reference", "crash", kRewritingFilters, {{"-a", "bd"}});
  Snapshot built = Take("reference");
  for (const char* point : {"filter_progress", "nothing_new"}) {
    Killed("crash", {"-a", "ud"}, point);
    ExpectSame(Take("crash"), built, std::string("a nothing-new update killed at ") + point);
    EXPECT_FALSE(fs::exists(data / "Databases" / "crash" / "main" / "items_update")) << point;
  }
  Ok({"-p", "crash", "-a", "ud"});
  ExpectSame(Take("crash"), built, "the nothing-new update after the kill");
  WriteLog(kAllLines);
  Ok({"-p", "reference", "-a", "ud"});
  Ok({"-p", "crash", "-a", "ud"});
  ExpectSame(Take("crash"), Take("reference"), "the update with new lines after the kill");
}

// A rebuild of the page field's hierarchy tables killed after it dropped them leaves
// them to the next writer; an update that then finds nothing new makes them in place on
// the committed database. Killed there, after the first of the two tables and after both
// (before their progress file), it leaves a whole database: the next update, or a report
// before it (which asks the page hierarchy, and so makes its tables as it reads), finds
// the hierarchy tables of the database as built.
TEST_P(DatabaseCrashTest, NothingNewUpdateKilledWhileItMakesDroppedHierarchyTables) {
  if (!IsInternal()) GTEST_SKIP() << "the same code as on internal_sql";
  distributed = kOneProcess;
  std::string actions = ReadFileText(data / "actions.cfg");
  actions.insert(actions.rfind('}'), "  page_subitems = {\n    shortcut = \"psi\"\n    expression = "
                                     "`'subitems: ' . db_item_has_subitems('page', '/articles/')`\n  }\n");
  WriteFileText(data / "actions.cfg", actions);
  MakeProfile("reference", kOptimizeOnly);
  Ok({"-p", "reference", "-a", "bd"});
  Snapshot built = Take("reference");
  const std::string report = Ok({"-p", "reference", "-a", "page_subitems"}).output;
  EXPECT_TRUE(Contains(report, "subitems: true")) << report;
  for (const char* point : {"hierarchy:1", "hierarchy:2"}) {
    for (bool updateFirst : {true, false}) {
      const std::string what = std::string("a nothing-new update killed at ") + point +
                               (updateFirst ? ", then an update" : ", then a report");
      fs::remove_all(data / "Databases" / "crash");
      CopyProfile("reference", "crash", kOptimizeOnly, {{"-a", "bd"}});
      Killed("crash", {"-a", "rebuild_database_hierarchies", "-field_name", "page"}, "rebuild");
      ASSERT_FALSE(HasFatalFailure()) << what;
      Killed("crash", {"-a", "ud"}, point);
      ASSERT_FALSE(HasFatalFailure()) << what;
      // The update found nothing new: it made no copies.
      EXPECT_FALSE(fs::exists(data / "Databases" / "crash" / "main" / "items_update")) << what;
      if (updateFirst) Ok({"-p", "crash", "-a", "ud"});
      EXPECT_EQ(Ok({"-p", "crash", "-a", "page_subitems"}).output, report) << what;
      ExpectSame(Take("crash"), built, what);
      Ok({"-p", "crash", "-a", "ud"});
      ExpectSame(Take("crash"), built, what + ", then an update");
    }
  }
}

// An update killed after its rows reached the main table, before its information was
// committed, leaves them at the end of the table; the next update, which reads the same
// lines again, must find them past the committed load order and delete them first.
TEST_P(DatabaseCrashTest, RowsLeftPastTheCommittedLoadOrderAreDeletedBeforeTheNextUpdate) {
  // The commit comes after the read: the runs parse in one process.
  distributed = kOneProcess;
  MakeProfile("left", kRewritingFilters);
  Ok({"-p", "left", "-a", "bd"});
  auto rows = [&] {
    std::vector<std::vector<std::string>> result = Query("left", "select count(*) from main_table");
    return result.empty() || result[0].empty() ? std::string("none") : result[0][0];
  };
  EXPECT_EQ(rows(), std::to_string(kFirstLines));
  WriteLog(kAllLines);
  Killed("left", {"-a", "ud"}, "commit");
  // The killed update's rows are in the table, uncommitted.
  EXPECT_EQ(rows(), std::to_string(kAllLines));
  Ok({"-p", "left", "-a", "ud"});
  EXPECT_EQ(rows(), std::to_string(kAllLines));
  // An update with nothing new keeps every row.
  Ok({"-p", "left", "-a", "ud"});
  EXPECT_EQ(rows(), std::to_string(kAllLines));
}

// The import the kill tests below cut short changes the database, so that they can tell
// a database it left as it was from one it imported.
TEST_P(DatabaseCrashTest, TheImportOfTheKillTestsChangesTheDatabase) {
  // As the import kill tests that parse in one process prepare it.
  distributed = kOneProcess;
  std::string folder = PrepareImport({"through"});
  EXPECT_FALSE(NotImported() == Imported("through", folder))
      << "the import must change the database for the test to tell them apart";
}

// An import killed while it fills its staging copy, before its commit, after it, after
// the tables are swapped and after the folders are: the next update works on the old
// database (as if the import had not run) or on the imported one (as if it had run
// through), never on a mixture. On the server: the tables renamed, the folders not yet
// exchanged.
class ImportKilledAtACommitPoint : public KillPointTest {};
TEST_P(ImportKilledAtACommitPoint, TheNextUpdateWorksOnTheOldOrTheImportedDatabase) {
  const bool committed = Point() != "filter_pass:3" && Point() != "import:1";
  std::string folder = PrepareImport(committed ? std::vector<std::string>{"crash", "through"}
                                               : std::vector<std::string>{"crash"});
  Snapshot expected = committed ? Imported("through", folder) : NotImported();
  Killed("crash", {"-a", "import_database", "-d", folder}, Point());
  Ok({"-p", "crash", "-a", "ud"});
  ExpectSame(Take("crash"), expected, "an import killed at " + Point());
  EXPECT_FALSE(fs::exists(data / "Databases" / "crash" / "import_staging"));
}
INSTANTIATE_TEST_SUITE_P(Points, ImportKilledAtACommitPoint,
                         ::testing::Values(KillPoint{"internal_sql", "filter_pass:3"},
                                           KillPoint{"internal_sql", "import:1"}, KillPoint{"internal_sql", "import:2"},
                                           KillPoint{"internal_sql", "import:3"}, KillPoint{"internal_sql", "import:4"},
                                           KillPoint{"mysql", "import:3"}),
                         KillPointName);

// The rebuilds of cross-reference tables, filters and hierarchies, killed after they
// dropped what they make anew: the next update makes it (the same as the built database).
struct RebuildKill {
  const char* backEnd;
  std::vector<std::string> action;
};

void PrintTo(const RebuildKill& k, std::ostream* os) {
  *os << k.backEnd;
  for (const std::string& word : k.action) *os << " " << word;
}

class RebuildKilledAfterItDropped : public CrashTest, public ::testing::WithParamInterface<RebuildKill> {
 protected:
  const char* BackEnd() const override { return GetParam().backEnd; }
};
TEST_P(RebuildKilledAfterItDropped, TheNextUpdateMakesItAgain) { ActionKilledAt(GetParam().action, "rebuild", {}); }
INSTANTIATE_TEST_SUITE_P(
    Actions, RebuildKilledAfterItDropped,
    ::testing::Values(RebuildKill{"internal_sql", {"-a", "rebuild_cross_reference_tables"}},
                      RebuildKill{"internal_sql", {"-a", "update_cross_reference_table", "-cross_reference_table", "0"}},
                      RebuildKill{"internal_sql", {"-a", "rebuild_database_filters"}},
                      RebuildKill{"internal_sql", {"-a", "rebuild_database_hierarchies", "-field_name", "page"}},
                      RebuildKill{"mysql", {"-a", "rebuild_cross_reference_tables"}}),
    [](const ::testing::TestParamInfo<RebuildKill>& info) {
      std::string name = std::string(info.param.backEnd) + "_" + info.param.action[1];
      if (info.param.action.size() > 2) name += "_" + info.param.action.back();
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Writers of a column index other than the pass, killed once they told the readers of
// its store that it changes, before they removed or wrote anything of the store
// (index_retired): the rebuild of the database's indices, DROP INDEX (whose removal is
// recorded by then) and CREATE INDEX over the index, and a DELETE FROM the main table
// (which makes the table anew in another folder) through SQL. Nothing a report reads
// has changed, and the update makes a dropped column index anew: the next update ends
// with the database of an update of the build.
class IndexWriterKilledOnceItsReadersWereTold : public CrashTest, public ::testing::WithParamInterface<RebuildKill> {
 protected:
  const char* BackEnd() const override { return GetParam().backEnd; }
};
TEST_P(IndexWriterKilledOnceItsReadersWereTold, TheNextUpdateEndsAsAnUpdateOfTheBuild) {
  ActionKilledAt(GetParam().action, "index_retired", {});
}
INSTANTIATE_TEST_SUITE_P(
    Writers, IndexWriterKilledOnceItsReadersWereTold,
    ::testing::Values(RebuildKill{"internal_sql", {"-a", "rebuild_database_indices"}},
                      RebuildKill{"internal_sql", {"-a", "esq", "-sql_query", "drop index mt_page on main_table"}},
                      RebuildKill{"internal_sql",
                                  {"-a", "esq", "-sql_query", "create index mt_page on main_table (page)"}},
                      RebuildKill{"internal_sql",
                                  {"-a", "esq", "-sql_query", "delete from main_table where page = 10"}}),
    [](const ::testing::TestParamInfo<RebuildKill>& info) {
      std::string name = std::string(info.param.backEnd) + "_" + info.param.action.back();
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The removal of data with a purge of unused items, killed after it dropped the
// cross-reference tables, after the purge's first rewritten dictionary, and before the
// hierarchy tables follow the last one: the next update ends with the database of a
// removal and purge that ran through.
class RemovalKilledAtACommitPoint : public KillPointTest {};
TEST_P(RemovalKilledAtACommitPoint, TheNextUpdateEndsAsARemovalThatRanThrough) {
  const std::vector<std::string> removal = {"-a", "remove_database_data", "-f", "page within \"/presentations/\"",
                                            "volatile.purge_unused_items", "true"};
  ActionKilledAt(removal, Point(), removal);
}
INSTANTIATE_TEST_SUITE_P(Points, RemovalKilledAtACommitPoint,
                         ::testing::Values(KillPoint{"internal_sql", "rebuild"}, KillPoint{"internal_sql", "purge:1"},
                                           KillPoint{"internal_sql", "purge:21"}, KillPoint{"mysql", "purge:21"}),
                         KillPointName);

// The removal of data killed once it told the readers of the first column index it
// clears (index_retired), before its statement removed a row: nothing is removed, and
// the next update ends with the database of an update of the build.
TEST_P(DatabaseCrashTest, ARemovalKilledOnceItToldTheIndexReadersRemovesNothing) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ActionKilledAt({"-a", "remove_database_data", "-f", "page within \"/presentations/\""}, "index_retired", {});
}

// DROP INDEX records the removal before it deletes the index's folder: killed in
// between (index_unrecorded), it leaves the folder unrecorded, and the next update ends
// as a drop that ran through and an update after it (the update makes the column index
// of the profile's field anew, over the folder left).
TEST_P(DatabaseCrashTest, ADropIndexKilledOnceItRecordedTheRemovalEndsAsOneThatRanThrough) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  const std::vector<std::string> drop = {"-a", "esq", "-sql_query", "drop index mt_page on main_table"};
  ActionKilledAt(drop, "index_unrecorded", drop);
}

// A filter pass (an update's, a build's) that stands just before it records its indexes'
// rows (index_record) while index statements run on main_table: its record changes only
// the entries of the stores it extended, as info.cfg holds them then. An index dropped
// meanwhile stays dropped (no entry, no folder), one made meanwhile keeps its entry, and
// every index answers as a scan. (A drop of an index the pass extends waits for it.)
void DatabaseCrashTest::ExpectAPassToRecordOnlyItsOwnIndexEntries(size_t caseNumber) {
  distributed = kOneProcess;
  MakeProfile("reference", kOptimizeOnly);
  BuildFromTheLog("reference");
  struct Case {
    std::string action;  // "ud" or "bd"
    std::string point;
    std::vector<std::string> before;  // statements run before the pass
    std::vector<std::string> statements;
    std::vector<std::string> recorded;  // index entries there afterwards
    std::vector<std::string> dropped;   // index entries and folders not there afterwards
  };
  // An index the pass does not extend (a drop of one it extends waits for the pass).
  const std::string makeByPage = "create index by_page on main_table (page)";
  const std::string dropByPage = "drop index by_page on main_table";
  const std::vector<Case> cases = {
      {"ud", "index_record", {makeByPage}, {dropByPage}, {"mt_page", "mt_server_response"}, {"by_page"}},
      {"ud", "index_record", {}, {makeByPage}, {"mt_page", "mt_server_response", "by_page"}, {}},
      {"bd", "index_record", {}, {makeByPage}, {"mt_page", "mt_server_response", "by_page"}, {}},
  };
  ASSERT_LT(caseNumber, cases.size());
  {
    const Case& c = cases[caseNumber];
    const std::string profile = "crash" + std::to_string(caseNumber);
    std::string statements;
    for (const std::string& statement : c.statements) statements += statement + "; ";
    SCOPED_TRACE(c.action + " standing at " + c.point + ": " + statements);
    CopyProfile("reference", profile, kOptimizeOnly, {{"-a", "bd"}});
    for (const std::string& statement : c.before) Ok({"-p", profile, "-a", "esq", "-sql_query", statement});
    WriteLog(kAllLines);
    StartedProgram pass = Start({"-p", profile, "-a", c.action},
                                {{"QUORLIN_TEST_STOP_AT", c.point}, {"QUORLIN_TEST_INDEX_BLOCK_ROWS", "4"}});
    ASSERT_TRUE(WaitUntilStoppedOrKill(pass)) << FinishQuorlin(pass).output;
    for (const std::string& statement : c.statements) {
      ProgramResult result = Run({"-p", profile, "-a", "esq", "-sql_query", statement});
      EXPECT_EQ(result.exitCode, 0) << statement << ": " << result.output;
    }
    kill(pass.pid, SIGCONT);
    ProgramResult passed = FinishQuorlin(pass);
    ASSERT_EQ(passed.exitCode, 0) << passed.output;
    const fs::path table = data / "Databases" / profile / "main" / "Tables" / "main_table";
    const std::string info = ReadFileText(table / "info.cfg");
    for (const std::string& index : c.recorded) {
      EXPECT_NE(info.find(index + " = {"), std::string::npos) << "the index made meanwhile lost its entry: " << index
                                                               << "\n" << info;
    }
    for (const std::string& index : c.dropped) {
      EXPECT_EQ(info.find(index + " = {"), std::string::npos) << "the dropped index came back: " << index << "\n"
                                                               << info;
      EXPECT_FALSE(fs::exists(table / "indices" / index)) << "the dropped index's folder is there: " << index;
    }
    // Every page and status, through the indexes and by a scan.
    for (const std::string column : {"page", "server_response"}) {
      ExpectIndexedCountsMatchScan(profile, column, Every(1, 25, 3));
    }
  }
}

TEST_P(DatabaseCrashTest, AnUpdatesFilterPassRecordsOnlyItsOwnIndexEntriesAroundADropIndex) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectAPassToRecordOnlyItsOwnIndexEntries(0);
}

TEST_P(DatabaseCrashTest, AnUpdatesFilterPassRecordsOnlyItsOwnIndexEntriesAroundACreateIndex) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectAPassToRecordOnlyItsOwnIndexEntries(1);
}

TEST_P(DatabaseCrashTest, ABuildsFilterPassRecordsOnlyItsOwnIndexEntriesAroundACreateIndex) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectAPassToRecordOnlyItsOwnIndexEntries(2);
}

// DROP INDEX, or CREATE INDEX over the name, while an update's pass extends that index's
// store (the pass stands once the first block of its rows reached the lists, its rows not
// yet in main_table): the statement waits for the pass before it records, deletes or
// builds anything (the pass writes the store's files by their paths: deleted or made anew
// under it, they get the pass's pages in a store built without them: a broken store, one
// that a later query can fail to read). With a short bound it fails and changes nothing.
// Then the index (made again after a drop) answers as a scan.
void DatabaseCrashTest::ExpectAnIndexStatementToWaitForThePass(const std::string& name, bool bounded) {
  distributed = kOneProcess;
  MakeProfile("reference", kOptimizeOnly);
  BuildFromTheLog("reference");
  const std::string makeMtPage = "create index mt_page on main_table (page)";
  struct Case {
    std::string name;
    std::string statement;
    bool removes;  // the index has no entry and no folder once the statement ran
  };
  const std::vector<Case> cases = {
      {"drop", "drop index mt_page on main_table", true},
      {"create", makeMtPage, false},
  };
  for (const Case& c : cases) {
    if (c.name != name) continue;
    {
      const std::string profile = c.name + (bounded ? "_bounded" : "_waiting");
      SCOPED_TRACE(profile);
      const fs::path table = data / "Databases" / profile / "main" / "Tables" / "main_table";
      StartedProgram pass = StartUpdateStoppingInItsIndexStores(profile);
      ASSERT_TRUE(WaitUntilStoppedOrKill(pass)) << FinishQuorlin(pass).output;
      const std::string listsBefore = ReadFileText(table / "indices" / "mt_page" / "lists.dat");
      StartedProgram statement = StartStatementBesideAPass(profile, c.statement, bounded);
      EXPECT_NE(ReadFileText(table / "info.cfg").find("mt_page = {"), std::string::npos)
          << "the statement recorded the removal while the pass extended the store";
      EXPECT_TRUE(fs::exists(table / "indices" / "mt_page" / "lists.dat"))
          << "the statement deleted the store under the pass";
      EXPECT_TRUE(ReadFileText(table / "indices" / "mt_page" / "lists.dat") == listsBefore)
          << "the statement changed the store under the pass";
      kill(pass.pid, SIGCONT);
      ProgramResult passed = FinishQuorlin(pass);
      ASSERT_EQ(passed.exitCode, 0) << passed.output;
      if (!bounded) {
        ProgramResult ran = FinishQuorlin(statement);
        ASSERT_EQ(ran.exitCode, 0) << ran.output;
        if (c.removes) {
          EXPECT_EQ(ReadFileText(table / "info.cfg").find("mt_page = {"), std::string::npos);
          EXPECT_FALSE(fs::exists(table / "indices" / "mt_page"));
          Ok({"-p", profile, "-a", "esq", "-sql_query", makeMtPage});
        } else {
          EXPECT_NE(ReadFileText(table / "info.cfg").find("mt_page = {"), std::string::npos);
        }
      }
      ExpectIndexedCountsMatchScan(profile, "page", Every(1, 25, 2));
    }
  }
}

TEST_P(DatabaseCrashTest, ADropIndexWaitsForTheFilterPassThatExtendsTheStore) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectAnIndexStatementToWaitForThePass("drop", false);
}

TEST_P(DatabaseCrashTest, ADropIndexWithAShortBoundFailsBesideTheFilterPassThatExtendsTheStore) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectAnIndexStatementToWaitForThePass("drop", true);
}

TEST_P(DatabaseCrashTest, ACreateIndexWaitsForTheFilterPassThatExtendsTheStore) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectAnIndexStatementToWaitForThePass("create", false);
}

TEST_P(DatabaseCrashTest, ACreateIndexWithAShortBoundFailsBesideTheFilterPassThatExtendsTheStore) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectAnIndexStatementToWaitForThePass("create", true);
}

// A DELETE FROM main_table while an update's pass extends the table's index stores (it
// stands after its first block, its rows not yet in main_table), each block cleaning up
// the stores as the memory manager does over its budget, so that the pass closes the
// stores' files and opens them again by their paths (a test switch rather than a small
// budget, whose figure would have to fall between running the pass out of memory and
// leaving its files open, a window that any change in the runtime's memory moves). The
// statement makes the table anew in another folder and swaps it in: under the pass, the
// pass's later pages would go into the new table's store of that name (one a report
// builds meanwhile). So the statement waits for the pass before it reads
// or swaps anything; with a short bound it fails and changes nothing. Every page then
// answers through the index as a scan does.
void DatabaseCrashTest::ExpectATableRebuildToWaitForThePass(bool bounded) {
  distributed = kOneProcess;
  MakeProfile("reference", kOptimizeOnly);
  BuildFromTheLog("reference");
  auto pageQuery = [](const std::string& profile, int n, bool scan) {
    std::vector<std::string> query = {"-p", profile, "-a", "esq", "-sql_query",
                                      "select page, count(loadorder) from main_table where page = " +
                                          std::to_string(n) + " group by page"};
    if (scan) query.insert(query.end(), {"-volatile.disable_ssql_indices", "true"});
    return query;
  };
  {
    const std::string profile = bounded ? "rebuild_bounded" : "rebuild_waiting";
    SCOPED_TRACE(profile);
    CopyProfile("reference", profile, kOptimizeOnly, {{"-a", "bd"}});
    WriteLog(kAllLines);
    const fs::path table = data / "Databases" / profile / "main" / "Tables" / "main_table";
    StartedProgram pass = Start({"-p", profile, "-a", "ud"}, {{"QUORLIN_TEST_STOP_AT", "index_block:1"},
                                                              {"QUORLIN_TEST_INDEX_BLOCK_ROWS", "4"},
                                                              {"QUORLIN_TEST_INDEX_PAGES_OUT", "1"}});
    ASSERT_TRUE(WaitUntilStoppedOrKill(pass)) << FinishQuorlin(pass).output;
    const std::string listsBefore = ReadFileText(table / "indices" / "mt_page" / "lists.dat");
    StartedProgram statement = StartStatementBesideAPass(profile, "delete from main_table where page = 3", bounded);
    // A report meanwhile: over a table swapped in, it builds the new table's store.
    ProgramResult meanwhile = Run(pageQuery(profile, 5, false));
    EXPECT_EQ(meanwhile.exitCode, 0) << meanwhile.output;
    EXPECT_TRUE(ReadFileText(table / "indices" / "mt_page" / "lists.dat") == listsBefore)
        << "the statement made the table anew under the pass";
    kill(pass.pid, SIGCONT);
    ProgramResult passed = FinishQuorlin(pass);
    EXPECT_EQ(passed.exitCode, 0) << passed.output;
    if (!bounded) {
      ProgramResult ran = FinishQuorlin(statement);
      ASSERT_EQ(ran.exitCode, 0) << ran.output;
      EXPECT_EQ(ScannedCounts(profile, "page").count("3"), 0u) << "page 3 still has rows";
    }
    ExpectIndexedCountsMatchScan(profile, "page", Every(1, 25, 1), nullptr, true);
  }
}

TEST_P(DatabaseCrashTest, ATableRebuildWaitsForTheFilterPassThatExtendsItsIndexStores) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectATableRebuildToWaitForThePass(false);
}

TEST_P(DatabaseCrashTest, ATableRebuildWithAShortBoundFailsBesideTheFilterPassThatExtendsItsIndexStores) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectATableRebuildToWaitForThePass(true);
}

// DROP TABLE main_table, or CREATE TABLE over its name, while an update's pass extends
// the table's index stores (it stands after its first block, its rows not yet in
// main_table): the pass writes the stores' files by their paths, so a folder deleted or
// made anew under it would get the pass's pages (a later page or the store's header in
// a folder of a table that is gone, or in a store of the new table). The statement waits
// for the pass before it deletes anything; with a short bound it fails and changes
// nothing. The actions that remove or rebuild the database's data are refused while the
// pass writes it. Afterwards no store of the table is left half made, and a table still
// there answers through its index as a scan does.
void DatabaseCrashTest::ExpectTableChangesWaitForThePass(const std::vector<TableChangeCase>& cases) {
  distributed = kOneProcess;
  MakeProfile("reference", kOptimizeOnly);
  BuildFromTheLog("reference");
  for (const TableChangeCase& c : cases) {
    for (const bool bounded : {true, false}) {
      if (!c.statement && !bounded) continue;
      const std::string profile = c.name + (bounded ? "_bounded" : "_waiting");
      SCOPED_TRACE(profile);
      const fs::path table = data / "Databases" / profile / "main" / "Tables" / "main_table";
      StartedProgram pass = StartUpdateStoppingInItsIndexStores(profile);
      ASSERT_TRUE(WaitUntilStoppedOrKill(pass)) << FinishQuorlin(pass).output;
      const std::string infoBefore = ReadFileText(table / "info.cfg");
      const std::string listsBefore = ReadFileText(table / "indices" / "mt_page" / "lists.dat");
      std::optional<StartedProgram> statement;
      if (c.statement) {
        statement = StartStatementBesideAPass(profile, c.run[0], bounded);
      } else {
        std::vector<std::string> action = {"-p", profile};
        action.insert(action.end(), c.run.begin(), c.run.end());
        ProgramResult refused = Run(action);
        EXPECT_NE(refused.exitCode, 0) << refused.output;
        EXPECT_NE(refused.output.find("another task is writing it"), std::string::npos) << refused.output;
      }
      EXPECT_TRUE(ReadFileText(table / "info.cfg") == infoBefore) << "the table was changed under the pass";
      EXPECT_TRUE(ReadFileText(table / "indices" / "mt_page" / "lists.dat") == listsBefore)
          << "the store was removed or changed under the pass";
      kill(pass.pid, SIGCONT);
      ProgramResult passed = FinishQuorlin(pass);
      if (c.statement && !bounded && !c.replaces) {
        // The update reads the table again once its stores are closed: dropped then, it
        // ends with the engine's error for a missing table.
        EXPECT_TRUE(passed.exitCode == 0 || passed.output.find("which does not exist") != std::string::npos)
            << passed.output;
      } else {
        EXPECT_EQ(passed.exitCode, 0) << passed.output;
      }
      if (statement.has_value() && !bounded) {
        ProgramResult ran = FinishQuorlin(*statement);
        ASSERT_EQ(ran.exitCode, 0) << ran.output;
      }
      // Whatever folder of the table is left holds no store the pass left half made.
      std::error_code ec;
      if (fs::exists(table / "indices")) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(table / "indices", ec)) {
          if (e.is_regular_file() && e.path().filename() != "pass.lock" && e.path().filename() != "index.lock") {
            EXPECT_GT(e.file_size(), 0u) << "an empty store file: " << e.path();
          }
        }
      }
      if (c.statement && !bounded) {
        if (c.replaces) {
          EXPECT_FALSE(fs::exists(table / "indices" / "mt_page")) << "a store of the dropped table came back";
          EXPECT_EQ(ReadFileText(table / "info.cfg").find("mt_page"), std::string::npos)
              << "the new table has the old one's index";
          EXPECT_TRUE(!fs::exists(table / "data.tbl") || fs::file_size(table / "data.tbl", ec) == 0u)
              << "the new table has rows";
        } else {
          EXPECT_FALSE(fs::exists(table)) << "the dropped table's folder came back";
        }
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(ExpectIndexedCountsMatchScan(profile, "page", Every(1, 25, 2), nullptr, true));
    }
  }
}


// Each statement and each action is a test, a process of its own, so that each stays
// within a test's time when every processor is busy.
TEST_P(DatabaseCrashTest, ATableDropWaitsForTheFilterPassThatExtendsItsIndexStores) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectTableChangesWaitForThePass({{"drop", {"drop table main_table"}, true, false}});
}

TEST_P(DatabaseCrashTest, ATableReplacementWaitsForTheFilterPassThatExtendsItsIndexStores) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectTableChangesWaitForThePass({{"create", {"create table main_table (a int)"}, true, true}});
}

TEST_P(DatabaseCrashTest, TheDataRemovalIsRefusedWhileAFilterPassExtendsTheIndexStores) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectTableChangesWaitForThePass({{"remove_data", {"-a", "rdd"}, false, false}});
}

TEST_P(DatabaseCrashTest, TheIndexRebuildIsRefusedWhileAFilterPassExtendsTheIndexStores) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectTableChangesWaitForThePass({{"rebuild_indices", {"-a", "rdi"}, false, false}});
}

// DROP TABLE main_table, or CREATE TABLE over its name, once an update's pass has opened
// the table and its index builds but before it took the stores' pass.locks (it stands
// there): the statement finds no pass.lock held and removes the table. The pass then
// must not make the index folders again by their paths (a dropped table's folder would
// come back half made, a new table would get the old table's stores): it ends with the
// error of a table that does not exist, having made nothing, and a later build works,
// every page answering through the index as a scan does.
void DatabaseCrashTest::ExpectATableChangeBeforeThePassTakesItsStoresToEndIt(bool replaces) {
  distributed = kOneProcess;
  MakeProfile("reference", kOptimizeOnly);
  BuildFromTheLog("reference");
  {
    const std::string profile = replaces ? "create_before_locks" : "drop_before_locks";
    SCOPED_TRACE(profile);
    const fs::path table = data / "Databases" / profile / "main" / "Tables" / "main_table";
    CopyProfile("reference", profile, kOptimizeOnly, {{"-a", "bd"}});
    WriteLog(kAllLines);
    StartedProgram pass = Start({"-p", profile, "-a", "ud"}, {{"QUORLIN_TEST_STOP_AT", "index_builds_opened"}});
    ASSERT_TRUE(WaitUntilStoppedOrKill(pass)) << FinishQuorlin(pass).output;
    ProgramResult statement = Run(
        {"-p", profile, "-a", "esq", "-sql_query", replaces ? "create table main_table (a int)" : "drop table main_table"});
    kill(pass.pid, SIGCONT);
    ProgramResult passed = FinishQuorlin(pass);
    ASSERT_EQ(statement.exitCode, 0) << statement.output;
    EXPECT_NE(passed.exitCode, 0) << passed.output;
    EXPECT_NE(passed.output.find("'main_table', which does not exist"), std::string::npos) << passed.output;
    if (replaces) {
      EXPECT_FALSE(fs::exists(table / "indices")) << "the new table got the old pass's index stores";
      EXPECT_EQ(ReadFileText(table / "info.cfg").find("mt_"), std::string::npos)
          << "the new table has the old one's indexes";
      std::error_code ec;
      EXPECT_TRUE(!fs::exists(table / "data.tbl") || fs::file_size(table / "data.tbl", ec) == 0u)
          << "the new table has rows";
    } else {
      EXPECT_FALSE(fs::exists(table)) << "the dropped table's folder came back";
    }
    Ok({"-p", profile, "-a", "bd"});
    int rows = 0;
    ExpectIndexedCountsMatchScan(profile, "page", Every(1, 25, 1), &rows);
    EXPECT_GT(rows, 0) << "the build after the failed update has no rows";
  }
}

TEST_P(DatabaseCrashTest, ATableDroppedBeforeTheFilterPassTakesItsIndexStoresEndsThePass) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectATableChangeBeforeThePassTakesItsStoresToEndIt(false);
}

TEST_P(DatabaseCrashTest, ATableReplacedBeforeTheFilterPassTakesItsIndexStoresEndsThePass) {
  if (!IsInternal()) GTEST_SKIP() << "the index stores are the internal engine's";
  ExpectATableChangeBeforeThePassTakesItsStoresToEndIt(true);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DatabaseCrashTest, ::testing::Values("internal_sql", "mysql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
