// What a newcomer meets on the command line, through the built QuorlinCL: the help text
// lists every action with the options it reads; a mistake ends with an error that says
// what to do (and exit status 255); a forgotten web password is set anew from the
// command line; and on a terminal the progress line of a build follows the log being
// read and stands above the build's summary.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "program/run.h"
#include "control/program_fixture.h"

namespace fs = std::filesystem;

namespace {

// Actions of these tests: a web user made here, and a login tried with a password.
const char kUserActions[] = R"(
  make_admin = {
    shortcut = "mka"
    expression = `set_user('admin', 'old-secret-1', true, '', ''); "made"`
  }
  try_login = {
    shortcut = "tlg"
    parameters = {
      password = {
        shortcut = "pw"
        required = true
      }
    }
    expression = `if (authenticate('admin', action_parameters.password, false)) then "accepted" else "refused"`
  }
)";

// Every folder and file below root open to every user, for a run as another user.
void OpenToEverybody(const fs::path& root) {
  const fs::perms all = fs::perms::others_read | fs::perms::others_write | fs::perms::group_read |
                        fs::perms::group_write | fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms enter = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(root, all | enter, fs::perm_options::add);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    fs::permissions(entry.path(), entry.is_directory() ? all | enter : all, fs::perm_options::add);
}

// The help's entry of an action or option: the text after its head, on the head's line
// or on the next (indented) line; "" when the help has no line starting with head.
std::string EntryText(const std::vector<std::string>& lines, const std::string& head) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind(head, 0) != 0) continue;
    std::string rest = lines[i].substr(head.size());
    size_t text = rest.find_first_not_of(' ');
    if (text != std::string::npos) return rest.substr(text);
    if (i + 1 < lines.size() && lines[i + 1].rfind(std::string(30, ' '), 0) == 0) return lines[i + 1].substr(30);
    return "(no text)";
  }
  return "";
}

// The lines of the help's entry of an action: its head line and the option lines below.
std::vector<std::string> ActionBlock(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> block;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind("  " + name + " ", 0) != 0 && lines[i] != "  " + name) continue;
    block.push_back(lines[i]);
    for (size_t j = i + 1; j < lines.size() && lines[j].rfind("   ", 0) == 0; j++) block.push_back(lines[j]);
    break;
  }
  return block;
}

bool BlockHasOption(const std::vector<std::string>& block, const std::string& option) {
  for (const std::string& line : block)
    if (line.rfind("      " + option + " ", 0) == 0) return true;
  return false;
}

TEST_F(ProgramTest, HelpListsEveryActionWithTheOptionsItReads) {
  ProgramResult r = Run({"--help"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> lines = Lines(r.output);

  // Every built-in action this build runs, with its short forms and what it does.
  for (const BuiltinAction& action : BuiltinActionTable()) {
    if (action.handler == nullptr) {
      EXPECT_TRUE(ActionBlock(lines, action.name).empty()) << action.name;
      continue;
    }
    std::string head = std::string("  ") + action.name;
    if (!action.shortForms.empty()) {
      head += " (";
      for (size_t i = 0; i < action.shortForms.size(); i++) head += (i == 0 ? "" : ", ") + std::string(action.shortForms[i]);
      head += ")";
    }
    std::string text = EntryText(lines, head);
    EXPECT_NE(text, "") << head << " is missing\n" << r.output;
    EXPECT_NE(text, "(no text)") << head << " has no description";
  }
  // The configured actions, by their names, shortcuts and parameters: the shipped ones
  // and one this test's data directory adds.
  EXPECT_EQ(EntryText(lines, "  create_profile (cp)"), "Create a profile from a log file");
  EXPECT_EQ(EntryText(lines, "      -log <log>"), "The log file (required)");
  EXPECT_NE(EntryText(lines, "  set_user_password (sup)"), "");
  EXPECT_EQ(EntryText(lines, "      -tg <target>"), "(required)");
  EXPECT_FALSE(ActionBlock(lines, "needs_target").empty()) << r.output;

  // The options of the report actions, by their short forms.
  std::vector<std::string> grf = ActionBlock(lines, "generate_report_files");
  for (const char* option : {"-rn", "-od", "-of", "-oft", "-f", "-df"})
    EXPECT_TRUE(BlockHasOption(grf, option)) << option;
  std::vector<std::string> ect = ActionBlock(lines, "export_csv_table");
  for (const char* option : {"-rn", "-of", "-f", "-df"}) EXPECT_TRUE(BlockHasOption(ect, option)) << option;
  for (const char* action : {"generate_all_report_files", "send_report_by_email"})
    EXPECT_TRUE(BlockHasOption(ActionBlock(lines, action), "-df")) << action;
  std::vector<std::string> rdd = ActionBlock(lines, "remove_database_data");
  for (const char* option : {"-f", "-df"}) EXPECT_TRUE(BlockHasOption(rdd, option)) << option;
  EXPECT_TRUE(BlockHasOption(ActionBlock(lines, "print_items"), "-fn"));
  EXPECT_TRUE(BlockHasOption(ActionBlock(lines, "process_logs"), "-of"));
  // An option the help names has a short form in option_info, a value and a text.
  EXPECT_FALSE(Contains(r.output, "-command_line.")) << r.output;
  EXPECT_EQ(EntryText(lines, "      -rn <report>"), "The report (list_reports names them)");
  EXPECT_EQ(EntryText(lines, "  -a <action>"), "The action to run (its name or a short form)");
  EXPECT_FALSE(Contains(r.output, "$lang")) << r.output;
}

TEST_F(ProgramTest, MistakesEndWithErrorsThatSayWhatToDo) {
  // Before there is any profile.
  ProgramResult none = Run({"-p", "nosuch", "-a", "lr"});
  EXPECT_EQ(none.exitCode, 255);
  EXPECT_TRUE(Contains(none.output, "#### There is no profile 'nosuch', nor any other yet: make one from a log file "
                                    "with QuorlinCL -a create_profile -log <file> -name <profile>\n"))
      << none.output;

  AddProfile("alpha", "First");
  AddProfile("beta", "Second");
  fs::path log = WriteLog("access.log", SampleLogLines(20));
  CreateProfile("web", log);
  fs::path notes = WriteLog("notes.txt", {"Monday: call the plumber", "Tuesday: nothing"});
  fs::path missing = scratch.path / "missing.log";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{"-p", "nosuch", "-a", "lr"},
       {"#### There is no profile 'nosuch'. The profiles are: alpha, beta, web (QuorlinCL -a list_profiles lists "
        "them)\n"}},
      {{"-a", "list_profil"}, {"#### Unknown action 'list_profil'; did you mean list_profiles? (QuorlinCL --help "
                               "lists the actions)\n"}},
      {{"-a", "BD"}, {"#### Unknown action 'BD'; did you mean build_database? "}},
      {{"-a", "nosuchaction"}, {"#### Unknown action 'nosuchaction' (QuorlinCL --help lists the actions)\n"}},
      {{"-nosuch", "1", "-a", "lp"}, {"#### Unknown command line options: 'nosuch' (QuorlinCL --help lists the "
                                      "options)\n"}},
      {{"-a", "create_profile", "-log", missing.string()},
       {"#### The log file '" + missing.string() + "' does not exist\n"}},
      {{"-a", "create_profile", "-log", notes.string()},
       {"#### No known log format fits the first lines of '" + notes.string() + "'.",
        "name its format with -format <format>; the formats are the files of " + data.string() + "/log_formats"}},
      {{"-a", "create_profile", "-log", log.string(), "-format", "apache_combined.log"},
       {"#### There is no log format 'apache_combined.log'. The formats are: ", "apache_combined, "}},
      {{"-a", "create_profile", "-log", log.string(), "-name", "web"},
       {"#### A profile named 'web' exists already. Choose another name (-name <profile>)",
        "QuorlinCL -p web -a recreate_profile", "or delete " + (data / "profiles" / "web.cfg").string()}},
  };
  for (const Case& c : cases) {
    ProgramResult r = Run(c.arguments);
    EXPECT_EQ(r.exitCode, 255) << c.arguments[1] << "\n" << r.output;
    for (const std::string& text : c.shown) EXPECT_TRUE(Contains(r.output, text)) << text << "\n" << r.output;
    // The error says what is wrong; the whole command line is not repeated after it.
    EXPECT_FALSE(Contains(r.output, "while processing command line options")) << r.output;
  }
  // The profile that existed is as it was.
  EXPECT_TRUE(Contains(Ok({"-a", "lp"}).output, "web\n"));

  // A log this user may not read says so, for the user the program runs as: when the
  // profile is made and when its database is built (at once, not after retries).
  if (geteuid() != 0) GTEST_SKIP() << "the permission cases need root, to run the program as another user";
  fs::path secret = WriteLog("secret.log", SampleLogLines(20));
  CreateProfile("locked", secret);
  OpenToEverybody(scratch.path);
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ProgramRunOptions asNobody;
  asNobody.unprivileged = true;
  std::string denied = "#### The log file '" + secret.string() + "' cannot be read: permission denied for user nobody";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-a", "create_profile", "-log", secret.string(), "-name", "other"},
        std::vector<std::string>{"-p", "locked", "-a", "bd"}}) {
    ProgramResult r = RunWith(arguments, asNobody);
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_TRUE(Contains(r.output, denied)) << r.output;
  }
}

TEST_F(ProgramTest, AForgottenWebPasswordIsSetAnewFromTheCommandLine) {
  std::string actions = ReadFileText(data / "actions.cfg");
  actions.insert(actions.rfind('}'), kUserActions);
  WriteFileText(data / "actions.cfg", actions);
  // The hashes are made as cheaply as the web tests make theirs: the cost of a hash is
  // the authentication tests' subject, not this one's (at the shipped cost each of the
  // five hashes here takes seconds in a checked build).
  std::string preferences = ReadFileText(data / "preferences.cfg");
  const std::string cost = "password_hash_iterations = \"600000\"";
  ASSERT_TRUE(Contains(preferences, cost));
  preferences.replace(preferences.find(cost), cost.size(), "password_hash_iterations = \"1000\"");
  WriteFileText(data / "preferences.cfg", preferences);
  ASSERT_TRUE(Contains(Ok({"-a", "mka"}).output, "made"));

  // The password comes as one line on standard input, never on the command line.
  fs::path input = scratch.path / "password.txt";
  WriteFileText(input, "new-secret-2\r\n");
  ProgramRunOptions options;
  options.standardInputFile = input.string();
  ProgramResult set = RunWith({"-a", "set_user_password", "-user", "admin"}, options);
  EXPECT_EQ(set.exitCode, 0) << set.output;
  EXPECT_TRUE(Contains(set.output, "New password set for the user: admin\n")) << set.output;
  EXPECT_FALSE(Contains(set.output, "new-secret-2")) << set.output;
  EXPECT_FALSE(Contains(ReadFileText(data / "users.cfg"), "new-secret-2"));
  EXPECT_TRUE(Contains(Ok({"-a", "tlg", "-pw", "new-secret-2"}).output, "accepted"));

  // Nobody of that name, or an empty line: an error, and the password stays.
  WriteFileText(input, "\n");
  ProgramResult empty = RunWith({"-a", "sup", "-user", "admin"}, options);
  EXPECT_EQ(empty.exitCode, 255) << empty.output;
  EXPECT_TRUE(Contains(empty.output, "#### The user 'admin' needs a password that is not empty")) << empty.output;
  WriteFileText(input, "x\n");
  ProgramResult nobody = RunWith({"-a", "sup", "-user", "nobody_here"}, options);
  EXPECT_EQ(nobody.exitCode, 255) << nobody.output;
  EXPECT_TRUE(Contains(nobody.output, "#### Unknown user 'nobody_here'")) << nobody.output;
  ProgramResult unnamed = Run({"-a", "sup"});
  EXPECT_EQ(unnamed.exitCode, 255) << unnamed.output;
  EXPECT_TRUE(Contains(unnamed.output, "The -user (user) parameter is required")) << unnamed.output;
  EXPECT_TRUE(Contains(Ok({"-a", "tlg", "-pw", "new-secret-2"}).output, "accepted"));
  EXPECT_TRUE(Contains(Ok({"-a", "tlg", "-pw", "old-secret-1"}).output, "refused"));
}

// What a terminal shows of a build: the line moves with the bytes of the log read, no
// text is a message key, and the last line (the task complete) stands above the
// summary, nothing of the progress after it.
TEST_F(ProgramTest, TheProgressLineOfABuildFollowsTheLogOnATerminal) {
  fs::path sample = fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log";
  CreateProfile("web", sample);
  ProgramRunOptions options;
  options.onTerminal = true;
  // The line is drawn every 20 ms rather than every few seconds.
  ProgramResult r = RunWith({"-p", "web", "-a", "bd", "-profiles.web.output.progress_page_interval", "0.02"}, options);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(Contains(r.output, "$lang")) << r.output;

  // The pieces the terminal shows between carriage returns and line ends.
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : r.output) {
    if (c == '\r' || c == '\n') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  auto isProgress = [](const std::string& p) { return p.find("E RAM:") != std::string::npos; };
  size_t summary = pieces.size();
  for (size_t i = 0; i < pieces.size(); i++)
    if (pieces[i].rfind("Built the database from ", 0) == 0) summary = i;
  ASSERT_LT(summary, pieces.size()) << r.output;
  ASSERT_GT(summary, 0u);
  EXPECT_TRUE(isProgress(pieces[summary - 1])) << pieces[summary - 1];
  EXPECT_NE(pieces[summary - 1].find("[####################] 100.00%"), std::string::npos) << pieces[summary - 1];
  for (size_t i = summary + 1; i < pieces.size(); i++) EXPECT_FALSE(isProgress(pieces[i])) << pieces[i];
  // The parse shows how much of the log it has read.
  static const std::regex kReading(R"(Reading the log file .*\([0-9.]+ ?[BKMG]? of 2\.26M, [0-9]+%\))");
  bool reading = false;
  for (size_t i = 0; i < summary; i++) reading = reading || std::regex_search(pieces[i], kReading);
  EXPECT_TRUE(reading) << r.output;
}

}  // namespace
