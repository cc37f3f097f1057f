// From a log to numbers, as a user gets them: QuorlinCL creates a profile from a log
// (format detected), builds its database, updates it, and the counts it stores are
// compared with counts worked out here from the same lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/file_server.h"
#include "net/smtp_test_server.h"
#include "program_fixture.h"

namespace {

// The first n lines of a file.
std::string Head(const std::filesystem::path& path, size_t n) {
  std::ifstream in(path);
  std::string text;
  std::string line;
  for (size_t i = 0; i < n && std::getline(in, line); i++) text += line + "\n";
  return text;
}

// Counts of a combined-format log, worked out independently of the program.
struct LogCounts {
  int64_t hits = 0;
  std::map<std::string, int64_t> hosts, pages, statuses;
};

LogCounts CountCombined(const std::string& text) {
  static const std::regex kLine(R"(^(\S+) \S+ \S+ \[[^\]]+\] "\S+ (\S+)[^"]*" (\d{3}) .*$)");
  LogCounts counts;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    counts.hits++;
    counts.hosts[m[1]]++;
    // The page as requested, query included; a folder without a query is its default
    // page.
    std::string page = m[2];
    if (page.find('?') == std::string::npos && !page.empty() && page.back() == '/') page += "{default}";
    counts.pages[page]++;
    counts.statuses[m[3]]++;
  }
  return counts;
}

class DatabaseBuildProgramTest : public ProgramTest {
 protected:
  std::filesystem::path WriteLog(const std::string& name, const std::string& text) {
    std::filesystem::path path = scratch.path / name;
    WriteFileText(path, text);
    return path;
  }

  int64_t RowCount(const std::string& profile) {
    auto rows = Query(profile, "select count(loadorder) from main_table");
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }

  // Hits by item text of a field, from the database.
  std::map<std::string, int64_t> HitsBy(const std::string& profile, const std::string& field) {
    std::map<std::string, std::string> items = Items(profile, field);
    std::map<std::string, int64_t> hits;
    for (const auto& row : Query(profile, "select " + field + ", count(loadorder) from main_table group by " + field)) {
      EXPECT_EQ(row.size(), 2u);
      if (row.size() != 2) continue;
      auto item = items.find(row[0]);
      EXPECT_NE(item, items.end()) << field << " item " << row[0];
      if (item != items.end()) hits[item->second] += std::stoll(row[1]);
    }
    return hits;
  }

  // The profile "mailed" made from the first 20 lines of the sample log, whose builds and
  // updates mail their result to ops@example.org through the server given.
  void MailedProfile(const std::string& smtpServer) {
    std::string sample = Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log", 20);
    Ok({"-a", "create_profile", "-log", WriteLog("mail.log", sample).string(), "-name", "mailed"});
    std::filesystem::path profile = data / "profiles" / "mailed.cfg";
    std::string text = ReadFileText(profile);
    // Saved profiles end their lines with CR LF.
    size_t network = text.find("  network = {\r\n");
    ASSERT_NE(network, std::string::npos);
    text.insert(network + std::string("  network = {\r\n").size(),
                "    actions_email_address = \"ops@example.org\"\n    return_address = \"quorlin@example.org\"\n"
                "    smtp_server_hostname = \"" + smtpServer + "\"\n");
    WriteFileText(profile, text);
  }
};

TEST_F(DatabaseBuildProgramTest, TheSampleLogBuildsAndItsCountsMatchTheLog) {
  std::string text = Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log", 400);
  std::filesystem::path log = WriteLog("access.log", text);
  LogCounts expected = CountCombined(text);
  ASSERT_EQ(expected.hits, 400);

  ProgramResult created = Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  EXPECT_TRUE(Contains(created.output, "Log format: apache_combined")) << created.output;
  EXPECT_TRUE(std::filesystem::exists(data / "profiles" / "web.cfg"));

  ProgramResult built = Ok({"-p", "web", "-a", "bd"});
  EXPECT_TRUE(Contains(built.output, "400 log entries accepted")) << built.output;
  bool result = false;
  for (const auto& fields : Log())
    if (fields.size() > 8 && fields[2] == "RESULT" && fields[3] == "build_database" && fields[4] == "web")
      result = Contains(fields[8], "400 log entries accepted");
  EXPECT_TRUE(result);
  EXPECT_TRUE(Contains(ReadFileText(data / "Databases" / "web" / "main" / "lastoperation"), "400 log entries"));
  // The build's last save of its information holds the load order of its rows beside
  // the mark of a finished build.
  std::string info = ReadFileText(data / "Databases" / "web" / "main" / "info.cfg");
  EXPECT_TRUE(Contains(info, "initial_build_done = \"true\"")) << info;
  auto highest = Query("web", "select max(loadorder) from main_table");
  ASSERT_EQ(highest.size(), 1u);
  EXPECT_TRUE(Contains(info, "load_order_sequence_number = \"" + highest[0][0] + "\"")) << info;

  EXPECT_EQ(RowCount("web"), expected.hits);
  std::map<std::string, int64_t> hosts = HitsBy("web", "host");
  EXPECT_EQ(hosts.size(), expected.hosts.size());
  EXPECT_EQ(hosts, expected.hosts);
  EXPECT_EQ(HitsBy("web", "server_response"), expected.statuses);
  // The top pages and their hits.
  std::map<std::string, int64_t> pages = HitsBy("web", "page");
  auto top = [](const std::map<std::string, int64_t>& counts) {
    std::vector<std::pair<int64_t, std::string>> sorted;
    for (const auto& [page, n] : counts) sorted.push_back({-n, page});
    std::sort(sorted.begin(), sorted.end());
    sorted.resize(std::min<size_t>(sorted.size(), 10));
    return sorted;
  };
  EXPECT_EQ(top(pages), top(expected.pages));
}

// The progress file a build leaves shows its steps in the order they ran, each with its
// label: the log source's reading step is the one the build declared, after the erase.
TEST_F(DatabaseBuildProgramTest, ABuildsProgressShowsItsStepsInOrderWithTheirLabels) {
  BuildProfile("steps", SampleLogLines(20));
  std::vector<std::string> labels;
  for (const auto& entry : std::filesystem::directory_iterator(data / "IPC")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("Task-", 0) != 0 || name.find("-Progress.cfg") == std::string::npos) continue;
    std::string text = ReadFileText(entry.path());
    if (!Contains(text, "major_task = \"build_database\"")) continue;
    static const std::regex kLabel(R"re(^      label = "(.*)"\r?$)re");
    for (const std::string& line : Lines(text)) {
      std::smatch m;
      if (std::regex_match(line, m, kLabel) && m[1].str().rfind("$lang_stats", 0) != 0) labels.push_back(m[1]);
    }
  }
  ASSERT_GT(labels.size(), 3u);
  std::string shown;
  for (const std::string& label : labels) shown += label + " | ";
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "unknown"), 0) << shown;
  EXPECT_EQ(labels[0], "Erasing the database") << shown;
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Reading log data"), 1) << shown;
  auto reading = std::find(labels.begin(), labels.end(), "Reading log data");
  auto filtering = std::find(labels.begin(), labels.end(), "Applying the database filters");
  EXPECT_LT(reading, filtering) << shown;
}

TEST_F(DatabaseBuildProgramTest, UpdatesAddExactlyTheNewLinesAndProcessLogsPrintsEveryEntry) {
  std::string sample = Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log", 60);
  std::vector<std::string> lines = Lines(sample);
  std::string first;
  for (size_t i = 0; i < 50; i++) first += lines[i] + "\n";
  std::filesystem::path log = WriteLog("access.log", first);
  Ok({"-a", "cp", "-log", log.string(), "-name", "grow"});
  // An update of a database never built builds it.
  Ok({"-p", "grow", "-a", "ud"});
  EXPECT_EQ(RowCount("grow"), 50);

  std::ofstream(log, std::ios::app) << lines[50] << "\n" << lines[51] << "\n" << lines[52] << "\n";
  ProgramResult update = Ok({"-p", "grow", "-a", "ud"});
  EXPECT_TRUE(Contains(update.output, "3 new log entries accepted")) << update.output;
  EXPECT_EQ(RowCount("grow"), 53);
  ProgramResult nothing = Ok({"-p", "grow", "-a", "ud"});
  EXPECT_TRUE(Contains(nothing.output, " 0 new log entries accepted")) << nothing.output;
  EXPECT_EQ(RowCount("grow"), 53);
  EXPECT_FALSE(std::filesystem::exists(data / "Databases" / "grow" / "main" / "items_update"));
  // Another update with nothing new leaves the database information and the filters'
  // progress as they are: the same files, not rewritten copies.
  std::filesystem::path main = data / "Databases" / "grow" / "main";
  auto inode = [](const std::filesystem::path& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ino_t info = inode(main / "info.cfg");
  ino_t progress = inode(main / "database_filters_info.cfg");
  std::string infoText = ReadFileText(main / "info.cfg");
  ProgramResult again = Ok({"-p", "grow", "-a", "ud"});
  EXPECT_TRUE(Contains(again.output, " 0 new log entries accepted")) << again.output;
  EXPECT_EQ(inode(main / "info.cfg"), info);
  EXPECT_EQ(inode(main / "database_filters_info.cfg"), progress);
  EXPECT_EQ(ReadFileText(main / "info.cfg"), infoText);
  EXPECT_EQ(RowCount("grow"), 53);

  // The build and the updates extended the page hierarchy: every item but the root has
  // its one super item, and the printed tree lists every page.
  std::map<std::string, std::string> pageItems = Items("grow", "page");
  auto subitemRows = Query("grow", "select count(subitem) from pagesubitem");
  ASSERT_EQ(subitemRows.size(), 1u);
  EXPECT_EQ(std::stoll(subitemRows[0][0]), static_cast<int64_t>(pageItems.size()) - 1);
  EXPECT_TRUE(Contains(ReadFileText(data / "Databases" / "grow" / "main" / "hierarchies" / "page.cfg"),
                       "last_itemnum = \"" + std::to_string(pageItems.size()) + "\""));
  ProgramResult tree = Ok({"-p", "grow", "-a", "ps", "-field_name", "page"});
  EXPECT_TRUE(Contains(tree.output, "Hierarchy for page:\nSubpages of \"\":\n")) << tree.output;
  for (const auto& [number, text] : pageItems) {
    if (number != "1") {
      EXPECT_TRUE(Contains(tree.output, "  \"" + text + "\"\n")) << text;
    }
  }

  // process_logs: a header of the database fields, then one line per entry.
  ProgramResult printed = Ok({"-p", "grow", "-a", "pl"});
  std::vector<std::string> out;
  for (const std::string& line : Lines(printed.output))
    if (!line.empty() && line[0] != '[') out.push_back(line);
  ASSERT_EQ(out.size(), 54u) << printed.output;
  EXPECT_TRUE(Contains(out[0], "host")) << out[0];
  EXPECT_TRUE(Contains(out[1], "83.149.9.216")) << out[1];
  // The build's rows are still there: process_logs stores nothing.
  EXPECT_EQ(RowCount("grow"), 53);
}

TEST_F(DatabaseBuildProgramTest, ListingActionsShowWhatTheProfileHas) {
  std::filesystem::path log = WriteLog("a.log", Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" /
                                                   "elastic_apache_logs_2015.log", 20));
  Ok({"-a", "create_profile", "-log", log.string()});  // named after the file
  ProgramResult profiles = Ok({"-a", "lp"});
  EXPECT_TRUE(Contains(profiles.output, "a\n")) << profiles.output;
  ProgramResult logFields = Ok({"-p", "a", "-a", "llf"});
  for (const char* field : {"host", "page", "server_response", "referrer", "agent"})
    EXPECT_TRUE(Contains(logFields.output, std::string(field) + "\n")) << logFields.output;
  ProgramResult databaseFields = Ok({"-p", "a", "-a", "ldf"});
  for (const char* field : {"date_time", "host", "page", "server_response"})
    EXPECT_TRUE(Contains(databaseFields.output, std::string(field) + "\n")) << databaseFields.output;
  // The report list is the profile's whole list in its order, one report a line.
  ProgramResult reports = Ok({"-p", "a", "-a", "lr"});
  EXPECT_TRUE(Contains(reports.output, "overview\nday_of_week\nhour_of_day\nhost\n")) << reports.output;
  EXPECT_TRUE(Contains(reports.output, "\nspider\ndays\nlog_detail\n")) << reports.output;
  std::string saved = ReadFileText(data / "profiles" / "a.cfg");
  size_t savedReports = 0;
  for (size_t at = saved.find("report_elements = {"); at != std::string::npos;
       at = saved.find("report_elements = {", at + 1))
    savedReports++;
  std::istringstream lines(reports.output);
  size_t listed = 0;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '[') listed++;
  EXPECT_EQ(listed, savedReports) << reports.output;

  ProgramResult noProfile = Run({"-a", "lr"});
  EXPECT_NE(noProfile.exitCode, 0);
  EXPECT_TRUE(Contains(noProfile.output, "-p profilename")) << noProfile.output;
  Ok({"-p", "a", "-a", "bd"});
  // A build neither needs nor changes the list.
  EXPECT_EQ(Ok({"-p", "a", "-a", "lr"}).output, reports.output);
  // CSV export needs a report to export.
  ProgramResult csv = Run({"-p", "a", "-a", "ect"});
  EXPECT_NE(csv.exitCode, 0);
  EXPECT_TRUE(Contains(csv.output, "No report name specified (use -rn)")) << csv.output;
  ProgramResult unknown = Run({"-p", "a", "-a", "pi", "-field_name", "Page"});
  EXPECT_NE(unknown.exitCode, 0);
  EXPECT_TRUE(Contains(unknown.output, "no database field 'Page'")) << unknown.output;
}

TEST_F(DatabaseBuildProgramTest, ProfileCreationRefusesWhatItCannotDoAndLeavesNothingBehind) {
  std::filesystem::path log = WriteLog("web.log", Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" /
                                                     "elastic_apache_logs_2015.log", 20));
  Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  Ok({"-p", "web", "-a", "bd"});
  std::string before = ReadFileText(data / "profiles" / "web.cfg");
  // The same name again: refused, and the existing profile and its database stay.
  ProgramResult again = Run({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_TRUE(Contains(again.output, "exists already")) << again.output;
  EXPECT_EQ(ReadFileText(data / "profiles" / "web.cfg"), before);
  EXPECT_EQ(RowCount("web"), 20);

  // A name that is no plain file name, a missing log, and data no format fits.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-a", "create_profile", "-log", log.string(), "-name", "../evil"},
        std::vector<std::string>{"-a", "create_profile", "-log", (scratch.path / "missing.log").string(), "-name", "m"},
        std::vector<std::string>{"-a", "create_profile", "-log", WriteLog("blank.log", "\n\n\n").string(), "-name", "b"}}) {
    ProgramResult refused = Run(arguments);
    EXPECT_NE(refused.exitCode, 0) << refused.output;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "m.cfg"));
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "b.cfg"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path / "evil.cfg"));
  // "*" stands for every profile: no profile can be made, or selected, by that name.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-a", "create_profile", "-log", log.string(), "-name", "*"},
        std::vector<std::string>{"-profile", "*", "-a", "list_reports"},
        std::vector<std::string>{"-p", "*.cfg", "-a", "list_reports"}}) {
    ProgramResult reserved = Run(arguments);
    EXPECT_NE(reserved.exitCode, 0) << reserved.output;
    EXPECT_TRUE(Contains(reserved.output, "'*' is not the name of a profile: it is reserved for every profile"))
        << reserved.output;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "*.cfg"));
  // A format named by hand that does not exist.
  ProgramResult badFormat = Run({"-a", "create_profile", "-log", log.string(), "-name", "f", "-format", "no_such"});
  EXPECT_NE(badFormat.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "f.cfg"));
}

TEST_F(DatabaseBuildProgramTest, RecreatingAProfileBuildsItAgainFromItsWizardOptions) {
  std::filesystem::path log = WriteLog("web.log", Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" /
                                                     "elastic_apache_logs_2015.log", 20));
  Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  Ok({"-p", "web", "-a", "bd"});
  ASSERT_EQ(RowCount("web"), 20);
  // A hand edit that recreation replaces by what the wizard options give.
  std::filesystem::path file = data / "profiles" / "web.cfg";
  std::string created = ReadFileText(file);
  std::string edited = created;
  size_t label = edited.find("label = \"web\"");
  ASSERT_NE(label, std::string::npos) << edited;
  edited.replace(label, std::string("label = \"web\"").size(), "label = \"edited\"");
  WriteFileText(file, edited);

  Ok({"-p", "web", "-a", "rp"});
  std::string recreated = ReadFileText(file);
  EXPECT_TRUE(Contains(recreated, "label = \"web\"")) << recreated;
  EXPECT_TRUE(Contains(recreated, "create_profile_wizard_info")) << recreated;
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "web.cfg.bak"));
  // The database was erased; a build fills it again.
  Ok({"-p", "web", "-a", "bd"});
  EXPECT_EQ(RowCount("web"), 20);

  // Options that no longer work (the format is gone): the profile file gets its text
  // back and the action fails, leaving no copy behind.
  std::string before = ReadFileText(file);
  std::string broken = before;
  size_t format = broken.find("log_format = \"apache_combined\"");
  ASSERT_NE(format, std::string::npos) << broken;
  broken.replace(format, std::string("log_format = \"apache_combined\"").size(), "log_format = \"no_such_format\"");
  WriteFileText(file, broken);
  ProgramResult failed = Run({"-p", "web", "-a", "rp"});
  EXPECT_NE(failed.exitCode, 0) << failed.output;
  EXPECT_EQ(ReadFileText(file), broken);
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "web.cfg.bak"));

  // A profile without wizard options is refused before its database is touched.
  AddProfile("plain", "Plain");
  ProgramResult refused = Run({"-p", "plain", "-a", "rp"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_TRUE(Contains(refused.output, "cannot be recreated automatically")) << refused.output;
  EXPECT_TRUE(std::filesystem::exists(data / "profiles" / "plain.cfg"));
}

TEST_F(DatabaseBuildProgramTest, ARelativeLogPathIsTakenFromTheFolderTheCommandRunsIn) {
  WriteLog("relative.log", Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" /
                                "elastic_apache_logs_2015.log", 10));
  // The program moves to its own folder on start; the path must still mean the
  // scratch folder it was started in.
  ProgramRunOptions options;
  options.keepWorkingDirectory = false;
  ProgramResult created = RunWith({"-a", "create_profile", "-log", "relative.log"}, options);
  ASSERT_EQ(created.exitCode, 0) << created.output;
  EXPECT_TRUE(Contains(created.output, "Log format: apache_combined")) << created.output;
  EXPECT_TRUE(Contains(ReadFileText(data / "profiles" / "relative.cfg"), (scratch.path / "relative.log").string()));
  ProgramResult built = RunWith({"-p", "relative", "-a", "bd"}, options);
  EXPECT_EQ(built.exitCode, 0) << built.output;
  EXPECT_EQ(RowCount("relative"), 10);
}

// A log of each family builds through profile creation: the samples of the format
// library's tests, detected as their formats, every line accepted.
TEST_F(DatabaseBuildProgramTest, EveryLogFamilyBuildsThroughProfileCreation) {
  const std::filesystem::path samples = std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests" / "log" / "samples" / "formats";
  const struct {
    const char* file;
    const char* format;
    int accepted;
  } families[] = {
      {"apache_combined_extra_fields.log", "apache_combined_extra_fields", 5},
      {"iis_w3c_plus_agents.log", "w3c_extended", 4},
      {"isa_firewall_w3c.log", "w3c_extended", 3},
      {"squid_native.log", "squid_native", 4},
      {"apache_error.log", "apache_error", 4},
      {"sshd_syslog.log", "sshd_syslog", 8},
      {"syslog_bsd_priority_names.log", "syslog_bsd_priority", 4},
      {"windows_firewall.log", "windows_firewall", 4},
      {"netfilter_key_value.log", "netfilter_key_value", 5},
      {"firewall_export_banner.csv", "csv_(Generic)", 4},
  };
  int n = 0;
  for (const auto& family : families) {
    SCOPED_TRACE(family.file);
    ASSERT_TRUE(std::filesystem::is_regular_file(samples / family.file)) << "missing sample";
    std::string name = "f" + std::to_string(++n);
    std::filesystem::path log = WriteLog(name + std::filesystem::path(family.file).extension().string(),
                                         ReadFileText(samples / family.file));
    ProgramResult created = Run({"-a", "create_profile", "-log", log.string(), "-name", name});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    EXPECT_TRUE(Contains(created.output, std::string("Log format: ") + family.format)) << created.output;
    ProgramResult built = Run({"-p", name, "-a", "bd"});
    EXPECT_EQ(built.exitCode, 0) << built.output;
    EXPECT_TRUE(Contains(built.output, std::to_string(family.accepted) + " log entries accepted")) << built.output;
  }
}

// A log written with a LogFormat of its own: the profile is made from the LogFormat
// string, and its lines are read by it. A format made from a string is refused without
// one, and a string that cannot be read leaves no profile behind.
TEST_F(DatabaseBuildProgramTest, AProfileFromAnApacheLogFormatString) {
  const std::filesystem::path samples = std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests" / "log" / "samples" / "formats";
  std::filesystem::path log = WriteLog("custom.log", ReadFileText(samples / "apache_custom.log"));
  const std::string format = R"(%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i" %D)";
  ProgramResult created =
      Run({"-a", "create_profile", "-log", log.string(), "-name", "custom", "-log_format_string", format});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  EXPECT_TRUE(Contains(created.output, "Log format: apache_custom")) << created.output;
  std::string profile = ReadFileText(data / "profiles" / "custom.cfg");
  EXPECT_TRUE(Contains(profile, "parsing_regular_expression = ")) << profile;
  ProgramResult built = Ok({"-p", "custom", "-a", "bd"});
  EXPECT_TRUE(Contains(built.output, "3 log entries accepted")) << built.output;
  std::set<std::string> pages;
  for (const auto& [number, page] : Items("custom", "page")) pages.insert(page);
  EXPECT_EQ(pages.count("/account/login"), 1u);
  std::set<std::string> hosts;
  for (const auto& [number, host] : Items("custom", "hostname")) hosts.insert(host);
  EXPECT_EQ(hosts.count("192.0.2.33") + hosts.count("198.51.100.4"), 2u);

  ProgramResult withoutString = Run({"-a", "create_profile", "-log", log.string(), "-name", "bare", "-format", "apache_custom"});
  EXPECT_NE(withoutString.exitCode, 0);
  EXPECT_TRUE(Contains(withoutString.output, "is read by the log's own format string")) << withoutString.output;
  ProgramResult badString =
      Run({"-a", "create_profile", "-log", log.string(), "-name", "bad", "-log_format_string", "%h %Z"});
  EXPECT_NE(badString.exitCode, 0);
  EXPECT_TRUE(Contains(badString.output, "unrecognized format code 'Z'")) << badString.output;
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "bare.cfg"));
  EXPECT_FALSE(std::filesystem::exists(data / "profiles" / "bad.cfg"));
  // The option is in the help text.
  EXPECT_TRUE(Contains(Run({"--help"}).output, "-log_format_string"));
}

}  // namespace

// With the usage report turned on, a build starts it in the background with the build's
// facts, after success and after failure alike.
TEST_F(DatabaseBuildProgramTest, ABuildStartsTheUsageReportWhenItIsTurnedOn) {
  ScratchDir site;
  WriteFileText(site.path / "cgi-bin" / "talkback.pl", "ok\n");
  TestFileServer server(site.str());
  std::string address = "http://127.0.0.1:" + std::to_string(server.Port());
  for (std::filesystem::path file : {data / "preferences.cfg", data / "default" / "preferences.cfg"}) {
    std::string text = ReadFileText(file);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"talkback", "true"}, {"talkback_server", address}}) {
      std::string prefix = "    " + key + " = \"";
      size_t at = text.find(prefix);
      ASSERT_NE(at, std::string::npos) << key;
      size_t start = at + prefix.size();
      text.replace(start, text.find('"', start) - start, value);
    }
    WriteFileText(file, text);
  }
  std::string sample = Head(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log", 20);
  Ok({"-a", "create_profile", "-log", WriteLog("good.log", sample).string(), "-name", "good"});
  Ok({"-p", "good", "-a", "bd"});
  std::vector<std::string> requests = server.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(Contains(requests[0], "200 /cgi-bin/talkback.pl?log_entries_accepted=20&build_duration=")) << requests[0];
  EXPECT_TRUE(Contains(requests[0], "&build_error=false&log_format=apache_combined&")) << requests[0];
  EXPECT_TRUE(Contains(requests[0], "&autodetect_formats=apache_combined&log_source_types=local&")) << requests[0];

  std::filesystem::path gone = WriteLog("gone.log", sample);
  Ok({"-a", "create_profile", "-log", gone.string(), "-name", "gone"});
  std::filesystem::remove(gone);
  ProgramResult failed = Run({"-p", "gone", "-a", "bd"});
  EXPECT_NE(failed.exitCode, 0);
  // No debug line is begun without its text.
  EXPECT_FALSE(std::regex_search(failed.output, std::regex(R"(\[e\]: (\n|\[|$))"))) << failed.output;
  requests = server.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(Contains(requests[1], "?log_entries_accepted=0&build_duration=")) << requests[1];
  EXPECT_TRUE(Contains(requests[1], "&build_error=true&")) << requests[1];
}

// A profile with an address for action mails gets one after each build and update,
// with the action's result.
TEST_F(DatabaseBuildProgramTest, BuildsAndUpdatesMailTheirResultToTheProfilesAddress) {
  SMTPTestServer smtp("plain");
  MailedProfile("127.0.0.1:" + std::to_string(smtp.Port()));

  Ok({"-p", "mailed", "-a", "bd"});
  ASSERT_TRUE(smtp.HasMail(1)) << smtp.Log();
  std::string mail = smtp.Mail(1);
  EXPECT_TRUE(Contains(mail, "Subject: Quorlin: build_database of profile mailed finished\r\n")) << mail;
  EXPECT_TRUE(Contains(mail, "To: ops@example.org\r\n")) << mail;
  EXPECT_TRUE(Contains(mail, "20 log entries accepted")) << mail;
  EXPECT_TRUE(Contains(mail, "From: quorlin@example.org\r\n")) << mail;
  EXPECT_TRUE(Contains(smtp.Envelope(1), "ops@example.org")) << smtp.Envelope(1);

  Ok({"-p", "mailed", "-a", "ud"});
  ASSERT_TRUE(smtp.HasMail(2)) << smtp.Log();
  EXPECT_TRUE(Contains(smtp.Mail(2), "update_database of profile mailed")) << smtp.Mail(2);
  EXPECT_TRUE(Contains(smtp.Mail(2), "0 new log entries accepted")) << smtp.Mail(2);
}

// The mail is news of the build, not part of it: a build whose mail cannot be sent
// stands, and says that the mail failed.
TEST_F(DatabaseBuildProgramTest, ABuildWhoseResultMailFailsStandsWithAWarning) {
  int closedPort;
  {
    LoopbackListener gone;  // a port nothing listens on once it is closed
    closedPort = gone.port;
  }
  MailedProfile("127.0.0.1:" + std::to_string(closedPort));
  ProgramResult build = Run({"-p", "mailed", "-a", "bd"});
  EXPECT_EQ(build.exitCode, 0) << build.output;
  EXPECT_TRUE(Contains(build.output, "20 log entries accepted")) << build.output;
  EXPECT_TRUE(Contains(build.output,
                       "Warning: The result of build_database could not be mailed to ops@example.org: Could not "
                       "connect to the SMTP server '127.0.0.1'"))
      << build.output;
  EXPECT_EQ(RowCount("mailed"), 20);
  std::vector<std::string> events = Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "WARNING build_database mailed"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "END_TASK build_database mailed"), events.end());
  bool warned = false;
  for (const auto& fields : Log())
    if (fields.size() > 8 && fields[2] == "WARNING") warned = Contains(fields[8], "could not be mailed to ops@example.org");
  EXPECT_TRUE(warned);
}
