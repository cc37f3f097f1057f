#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "config/read_command_line_config.h"
#include "core/errors.h"
#include "core/paging_caching_buffer.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char* kProfileText =
    "myprof = {\n"
    "  database = { options = { server = { type = \"internal_sql\" } } }\n"
    "  log = { fields = { date_time = { type = \"date_time\" } hits = { type = \"int\" } } }\n"
    "  statistics = { title = \"t\" }\n"
    "}\n";

// A scratch data directory with two profiles, a profile of the previous version and a
// configured action with parameters.
struct OptionsFixture : ::testing::Test {
  ScratchDir scratch;
  std::string dir;
  DataDirectoryContext* c = nullptr;
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;

  void SetUp() override {
    dir = CopyShippedDataDirectory(scratch.path);
    WriteFileText(fs::path(dir) / "profiles" / "myprof.cfg", kProfileText);
    std::string other = kProfileText;
    other.replace(0, 6, "second");
    WriteFileText(fs::path(dir) / "profiles" / "second.cfg", other);
    WriteFileText(fs::path(dir) / "profiles" / "oldprof.cfg", "oldprof = { log = { fields = { } } }\n");
    WriteFileText(fs::path(dir) / "actions.cfg",
                  "actions = {\n"
                  "  refresh_cache = {\n"
                  "    shortcut = \"rc\"\n"
                  "    parameters = {\n"
                  "      depth = { shortcut = \"dp\" default = \"3\" }\n"
                  "      label = { shortcut = \"lb\" invalid_characters_regexp = \"[^a-z ]\" }\n"
                  "      note = { shortcut = \"nt\" invalid_characters_regexp = \"\" }\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    // A profile option with a short name: it points into whichever profile is current.
    std::string optionInfo = ReadFileText(fs::path(dir) / "option_info.cfg");
    optionInfo.insert(optionInfo.rfind('}'), "  profile = { statistics = { title = { shortcut = \"st\" } } }\n");
    WriteFileText(fs::path(dir) / "option_info.cfg", optionInfo);
    c = new DataDirectoryContext(dir);
    gs = c->gs;
    ts = c->ts;
  }
  void TearDown() override { delete c; }

  void Run(const std::vector<std::string>& arguments) {
    gs->commandLineArguments.clear();
    gs->commandLineArguments.push_back("QuorlinCL");
    for (const std::string& a : arguments) gs->commandLineArguments.push_back(a.c_str());
    ReadCommandLineConfig(ts);
  }
  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f); }
  std::string RaisedKey(const std::function<void()>& f) { return RaisedMessage(ts, f); }
  std::string Action() { return config_get_string(ts, gs->commandLine, "action"); }
};

TEST_F(OptionsFixture, ActionAliasesNormaliseAndUnknownActionsAreRefused) {
  const struct {
    const char* given;
    const char* canonical;
  } cases[] = {{"cd", "build_database"},
               {"bd", "build_database"},
               {"build_database", "build_database"},
               {"ghf", "generate_all_report_files"},
               {"generate_html_files", "generate_all_report_files"},
               {"lp", "list_profiles"},
               {"svbe", "send_report_by_email"},
               {"export_view_table", "export_csv_table"},
               {"expire_database", "expire_database"},
               {"rc", "rc"},  // a configured action's shortcut stays as given
               {"refresh_cache", "refresh_cache"}};
  for (const auto& k : cases) {
    Run({"-a", k.given});
    PostConfigSetup(ts);
    EXPECT_EQ(Action(), k.canonical) << k.given;
  }
  config_set_string(ts, gs->commandLine, "action", "");  // no action: nothing checked
  PostConfigSetup(ts);
  Run({"-a", "CD"});  // matching is case-sensitive
  std::string error = RaisedKey([&] { PostConfigSetup(ts); });
  EXPECT_NE(error.find("ERROR_ACTION"), std::string::npos);
  EXPECT_EQ(std::string(GetErrorParameter(ts, 1).text), "CD");
  Run({"-a", "x$y"});
  Raised([&] { PostConfigSetup(ts); });
  EXPECT_EQ(std::string(GetErrorParameter(ts, 1).text), "x\\$y");
}

TEST_F(OptionsFixture, DottedOptionOnTheCommandLineCreatesAndMarksTheNode) {
  Run({"-x.y.z", "5"});
  ConfigNode* node = gs->root->GetSubnode(ts, "x.y.z", false, false);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->GetStringValue(ts), "5");
  EXPECT_TRUE(node->isModified);
  EXPECT_TRUE(gs->root->GetSubnode(ts, "x")->isModified);

  // Unknown plain names are refused by name (which says all: the other options are not
  // listed); the outside text is shown, not run.
  std::string error = Raised([&] { Run({"-no$such<b>", "1"}); });
  EXPECT_NE(error.find("Unknown command line options: 'no$such<b>' (QuorlinCL --help lists the options)"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("; while processing command line options: '"), std::string::npos) << error;
  // A value with no name after it is the end-of-command-line error.
  error = RaisedKey([&] { Run({"-a", "cd", "-v"}); });
  EXPECT_NE(error.find("ERROR_UNEXPECTED_END_OF_COMMAND_LINE"), std::string::npos) << error;
}

// An option echoed in an error shows as it was typed, in the message and, for an error
// that does not name its option, in the list of options after it: nothing encodes it on
// the way (the pages escape HTML themselves).
TEST_F(OptionsFixture, EchoedOptionsShowAsTyped) {
  struct Case {
    std::string name;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{{"nosuch", "50%"},
                                         {"nosuch", "100%25"},
                                         {"nosuch", "%41&b=c"},
                                         {"nosuch", "<b>x</b> & y"},
                                         {"no%such", "1"},
                                         {"no%41&<i>", "a%b"}}) {
    std::string error = Raised([&] { Run({"-" + c.name, c.value}); });
    EXPECT_NE(error.find("Unknown command line options: '" + c.name + "'"), std::string::npos) << error;
    EXPECT_STREQ(ts->errorMessage.text, error.c_str());
    // An option list ending without its value.
    error = Raised([&] { Run({"-x." + c.name, c.value, "-v"}); });
    EXPECT_NE(error.find("; while processing command line options: '-x." + c.name + " " + c.value + " -v '"),
              std::string::npos)
        << error;
  }
}

TEST_F(OptionsFixture, ClearAndGroupValuesWorkOnTheCommandLineOnly) {
  Run({"-g.a", "1", "-g.b", "2"});
  ConfigNode* g = gs->root->GetSubnode(ts, "g");
  EXPECT_EQ(g->NumNodes(ts), 2);
  Run({"-g", "_clear"});
  EXPECT_EQ(g->NumNodes(ts), 0);
  Run({"-g", "_group:g%20=%20{%20c%20=%20x%20}"});
  EXPECT_STREQ(config_get_string(ts, g, "c"), "x");

  gs->webOrCGIMode = true;
  EXPECT_NE(Raised([&] { Run({"x.y.z=5"}); }).find("Unknown command line options: 'x.y.z'"), std::string::npos);
  EXPECT_EQ(gs->root->GetSubnode(ts, "x", false, false), nullptr);
  std::string error = Raised([&] { Run({"v=_clear"}); });
  EXPECT_NE(error.find("may not clear"), std::string::npos) << error;
  // Root nodes and command_line nodes are not reachable by their plain names either.
  EXPECT_NE(Raised([&] { Run({"verbose=e"}); }).find("Unknown command line options"), std::string::npos);
  // The path of an option_info entry is an option a request may set.
  Run({"command_line.verbose=e"});
  EXPECT_STREQ(config_get_string(ts, gs->commandLine, "verbose"), "e");
}

TEST_F(OptionsFixture, WebQueryAppliesEveryPairAndSelectsTheProfile) {
  gs->webOrCGIMode = true;
  Run({"a=lp&p=MyProf"});
  EXPECT_EQ(Action(), "lp");
  ASSERT_NE(gs->currentProfile, nullptr);
  EXPECT_STREQ(gs->currentProfile->GetName(), "myprof");
  EXPECT_STREQ(config_get_string(ts, gs->internal, "profile_name"), "myprof");
  EXPECT_STREQ(config_get_string(ts, gs->commandLine, "profile"), "myprof");

  std::string error = Raised([&] { Run({"a=lp&junk"}); });
  EXPECT_NE(error.find("Invalid URL parameter: 'junk'; missing ="), std::string::npos) << error;
}

TEST_F(OptionsFixture, WebValuesAreValidatedAndCommandLineValuesAreNot) {
  gs->webOrCGIMode = true;
  std::string error = Raised([&] { Run({"v=a%20b"}); });
  EXPECT_NE(error.find("URL validation error: parameter v contains an invalid character (value=a b; re=[^a-zA-Z0-9_])"),
            std::string::npos)
      << error;
  // The option's own expression replaces the default one.
  error = Raised([&] { Run({"a=LP"}); });
  EXPECT_NE(error.find("re=[^a-z0-9_]"), std::string::npos) << error;
  // The program's own web server is a web run as well as the CGI front end.
  gs->webOrCGIMode = false;
  gs->cgiMode = true;
  EXPECT_NE(Raised([&] { Run({"v=a%20b"}); }).find("URL validation error"), std::string::npos);
  gs->cgiMode = false;
  Run({"-v", "a b"});
  EXPECT_STREQ(config_get_string(ts, gs->commandLine, "verbose"), "a b");
}

TEST_F(OptionsFixture, SecretValuesNeverReachErrorTexts) {
  std::string error = Raised([&] { Run({"-x.db_password", "hunter2", "-v"}); });
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_NE(error.find("-x.db_password <hidden> -v"), std::string::npos) << error;
  gs->webOrCGIMode = true;
  for (const char* query : {"password=hunter2&nosuch=1", "pass%77ord=hunter2&nosuch=1", "-api_token+hunter2+-nosuch+1"}) {
    error = Raised([&] { Run({query}); });
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

// A request is only ever option pairs: text shaped like CFG neither reaches the root
// nor renames it, in a CGI run and in a run of the program's own web server.
TEST_F(OptionsFixture, RequestTextIsNeverAppliedAsConfigurationText) {
  const char* preference = "server.temporary_directory_pathname";
  std::string pathBefore = config_get_string(ts, gs->preferences, preference);
  const std::vector<std::vector<std::string>> requests = {
      {"root = { command_line.action = x preferences.server.temporary_directory_pathname = /etc/x }"},
      {"root+=+{+command_line.action+=+x+preferences.server.temporary_directory_pathname+=+/etc/x+}"},
      {"root%20=%20{%20command_line.action%20=%20x%20}"},
      {"root+%3D+{+command_line.action+%3D+x+}"},
      {"root", "=", "{", "command_line.action", "=", "x", "}"},
      {"{ zz = 1 }"},
      {"{+zz+=+1+}"},
      {"{+zz+%3D+1+}"},
      {"{", "zz", "=", "1", "}"},
      {"root"},
  };
  for (bool cgi : {true, false}) {
    gs->cgiMode = cgi;
    gs->webOrCGIMode = !cgi;
    for (const std::vector<std::string>& request : requests) {
      std::string error = Raised([&] { Run(request); });
      EXPECT_NE(error, "<nothing raised>") << request[0];
      EXPECT_STREQ(gs->root->GetName(), "root") << request[0];
      EXPECT_EQ(gs->root->GetSubnode(ts, "zz", false, false), nullptr) << request[0];
      EXPECT_NE(Action(), "x") << request[0];
      EXPECT_EQ(config_get_string(ts, gs->preferences, preference), pathBefore) << request[0];
    }
  }
}

// A value of a request arrives exactly as it was sent: the query is cut at "&" and "="
// first, then each name and value is decoded once ("+" a blank, "%XX" a byte).
TEST_F(OptionsFixture, WebValuesArriveExactlyAsSent) {
  const struct {
    const char* sent;
    const char* arrives;
  } cases[] = {
      {"a%5Cb", "a\\b"},
      {"a%5c%5Cb", "a\\\\b"},
      {"say+%22hi%22", "say \"hi\""},
      {"x+y%20z%23w", "x y z#w"},
      {"a%26b%3Dc", "a&b=c"},
      {"1%2B1", "1+1"},
      {"it%27s%09tab", "it's\ttab"},
      {"100%25", "100%"},
      {"%2541", "%41"},
      {"", ""},
      {"a;b%7B%7D%5B%5D", "a;b{}[]"},
      {"%24lang_messages.ERROR_ACTION%7B%3D1%3D%7D", "$lang_messages.ERROR_ACTION{=1=}"},
      {"50%", "50%"},
      {"%zz", "%zz"},
      {"line%0D%0Anext", "line\r\nnext"},
      {"caf%C3%A9", "caf\xC3\xA9"},
  };
  for (bool cgi : {true, false}) {
    gs->cgiMode = cgi;
    gs->webOrCGIMode = !cgi;
    for (const auto& k : cases) {
      Run({std::string("a=rc&nt=") + k.sent});
      EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.note"), k.arrives) << k.sent;
    }
    // Names are decoded too, and words of a query without "=" are decoded once each.
    Run({"a=rc&n%74=by+name"});
    EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.note"), "by name");
    Run({"-a+rc+-nt+a%2Bb%20c%26d"});
    EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.note"), "a+b c&d");
    // A NUL cannot be held by a value: the request is refused before anything is set.
    std::string error = Raised([&] { Run({"a=rc&nt=a%00b"}); });
    EXPECT_NE(error.find("holds a NUL character"), std::string::npos) << error;
    EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.note"), "a+b c&d");
  }
}

TEST_F(OptionsFixture, CommandLineValuesArriveExactlyAsTyped) {
  for (const char* typed : {"it's", "a\tb", "back`tick", "x%20y", "q\"uote", "back\\slash", "\\\"", "%5c%22",
                            "50%", "two words", "'", "\"", "line\nnext", "{", "=", ";", "a#b", "#", "# x",
                            "line\r\nnext", "\r\n", "%23%0A"}) {
    Run({"-a", "rc", "-nt", typed});
    EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.note"), typed) << typed;
  }
}

TEST_F(OptionsFixture, ProfileSelectionRefillsTheShortcutMap) {
  Run({"-p", "MyProf.cfg"});
  ASSERT_EQ(gs->currentProfile, gs->root->GetSubnode(ts, "profiles.myprof"));
  Run({"-st", "first"});
  EXPECT_STREQ(config_get_string(ts, gs->root, "profiles.myprof.statistics.title"), "first");
  Run({"-p", "second", "-st", "other"});
  EXPECT_STREQ(config_get_string(ts, gs->root, "profiles.second.statistics.title"), "other");
  EXPECT_STREQ(config_get_string(ts, gs->root, "profiles.myprof.statistics.title"), "first");

  std::string error = RaisedKey([&] { Run({"-p", "oldprof"}); });
  EXPECT_NE(error.find("profile_is_v7_profile_info"), std::string::npos) << error;
  EXPECT_NE(Raised([&] { Run({"-p", "missing"}); }), "<nothing raised>");
  // "*" stands for every profile (the run fans out before the options are read), never
  // for one.
  for (const char* every : {"*", "*.cfg"})
    EXPECT_NE(RaisedKey([&] { Run({"-p", every}); }).find("$lang_messages.ERROR_PROFILE_NAME_RESERVED"),
              std::string::npos);
}

// The map as a thread that never walked option_info builds it: the walk kept from an
// earlier build must give the same short names and targets.
std::map<std::string, ConfigNode*> FreshShortcutMap(ThreadStruct* ts) {
  std::map<std::string, ConfigNode*> fresh;
  std::thread([&] {
    auto kept = ts->optionShortcutMap;
    rebuild_shortcut_map(ts);
    for (const auto& [name, target] : ts->optionShortcutMap) fresh[name.text] = target;
    ts->optionShortcutMap = kept;
  }).join();
  return fresh;
}

std::map<std::string, ConfigNode*> CurrentShortcutMap(ThreadStruct* ts) {
  std::map<std::string, ConfigNode*> current;
  for (const auto& [name, target] : ts->optionShortcutMap) current[name.text] = target;
  return current;
}

TEST_F(OptionsFixture, TheShortcutMapBuiltAgainEqualsAFreshOne) {
  // Before any profile, after one, after another, and after option_info changed below
  // its walk (a short name added, one changed, one removed).
  Run({"-v", "x"});
  auto before = CurrentShortcutMap(ts);
  EXPECT_EQ(before, FreshShortcutMap(ts));
  ASSERT_GT(before.size(), 20u);
  Run({"-p", "myprof"});
  auto mine = CurrentShortcutMap(ts);
  EXPECT_EQ(mine, FreshShortcutMap(ts));
  EXPECT_EQ(mine.at("st"), gs->root->GetSubnode(ts, "profiles.myprof.statistics.title"));
  Run({"-p", "second"});
  EXPECT_EQ(CurrentShortcutMap(ts), FreshShortcutMap(ts));
  EXPECT_EQ(CurrentShortcutMap(ts).at("st"), gs->root->GetSubnode(ts, "profiles.second.statistics.title"));

  ConfigNode* optionInfo = gs->root->GetSubnode(ts, "option_info");
  config_set_string(ts, optionInfo, "command_line.extra_note.shortcut", "hd");
  config_set_string(ts, optionInfo, "profile.statistics.title.shortcut", "ttl");
  Run({"-p", "myprof", "-hd", "h1", "-ttl", "t1"});
  EXPECT_STREQ(config_get_string(ts, gs->root, "command_line.extra_note"), "h1");
  EXPECT_STREQ(config_get_string(ts, gs->root, "profiles.myprof.statistics.title"), "t1");
  EXPECT_EQ(CurrentShortcutMap(ts), FreshShortcutMap(ts));
  EXPECT_EQ(CurrentShortcutMap(ts).count("st"), 0u);
  ConfigNode* extra = optionInfo->GetSubnode(ts, "command_line.extra_note");
  extra->parentNode->RemoveSubnode(ts, extra);
  Run({"-p", "second"});
  EXPECT_EQ(CurrentShortcutMap(ts).count("hd"), 0u);
  EXPECT_EQ(CurrentShortcutMap(ts), FreshShortcutMap(ts));
  EXPECT_NE(Raised([&] { Run({"-p", "second", "-hd", "h2"}); }).find("Unknown command line options: 'hd'"),
            std::string::npos);
}

// Every short name of option_info, before and after a profile is selected, sets the node
// its long name sets; a name that is neither is refused.
TEST_F(OptionsFixture, EveryShortNameAndLongNameSetsItsOption) {
  struct Place {
    std::string shortcut, path;
  };
  std::vector<Place> places;
  std::function<void(ConfigNode*)> walk = [&](ConfigNode* node) {
    for (int64_t i = 0; i < node->NumNodes(ts); i++) {
      ConfigNode* entry = node->GetSubnodeByNumber(ts, i);
      for (const char* key : {"shortcut", "shortcut2"}) {
        ConfigNode* shortcut = entry->GetSubnode(ts, key, false, false, false, false);
        if (shortcut != nullptr) places.push_back({shortcut->GetStringValue(ts), entry->GetFullName(ts) + 12});
      }
      walk(entry);
    }
  };
  walk(gs->root->GetSubnode(ts, "option_info"));
  ASSERT_GT(places.size(), 40u);
  auto valueFor = [](const std::string& path) -> std::string {
    if (path == "command_line.action") return "rc";
    if (path == "command_line.profile" || path == "command_line.read_from_config_file") return "second";
    if (path == "command_line.verbose") return "";
    return "v_" + path;
  };
  for (bool withProfile : {false, true}) {
    for (const Place& place : places) {
      bool inProfile = place.path.rfind("profile.", 0) == 0;
      if (inProfile && !withProfile) continue;
      std::string value = valueFor(place.path);
      std::string longName = inProfile ? place.path.substr(8) : place.path.substr(place.path.find('.') + 1);
      for (const std::string& name : {place.shortcut, longName}) {
        std::vector<std::string> line;
        if (withProfile) line = {"-p", "myprof"};
        line.push_back("-" + name);
        line.push_back(value);
        std::string raised = Raised([&] { Run(line); });
        ASSERT_EQ(raised, "<nothing raised>") << name;
        std::string target = inProfile ? "profiles.myprof." + place.path.substr(8) : place.path;
        if (value.empty()) continue;
        EXPECT_STREQ(config_get_string(ts, gs->root, target.c_str()), value.c_str()) << name;
      }
    }
  }
  EXPECT_NE(Raised([&] { Run({"-p", "myprof", "-no_such_option", "1"}); }).find("Unknown command line options: 'no_such_option'"),
            std::string::npos);
}

TEST_F(OptionsFixture, ActionParametersTakeTheirDefaultsThenTheirOptions) {
  Run({"-a", "rc"});
  EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.depth"), "3");
  EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.label"), "(unspecified)");
  EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.label.invalid_characters_regexp"), "[^a-z ]");
  Run({"-a", "rc", "-dp", "7", "-label", "x"});
  EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.depth"), "7");
  EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.label"), "x");
  // A request may set the parameters of the action it names, checked by their own rule.
  gs->webOrCGIMode = true;
  Run({"a=rc&lb=two%20words"});
  EXPECT_STREQ(config_get_string(ts, gs->root, "action_parameters.label"), "two words");
  EXPECT_NE(Raised([&] { Run({"a=rc&lb=Caps"}); }).find("URL validation error"), std::string::npos);
}

TEST_F(OptionsFixture, ArgumentsStayWholeAndWebArgumentsCutAtPlus) {
  Run({"-v", "", "-g.h", "a#b"});
  ASSERT_EQ(gs->expandedArgc, 5);
  EXPECT_EQ(std::string(gs->expandedArgv[2].text), "\"\"");
  EXPECT_EQ(std::string(gs->expandedArgv[4].text), "a#b");
  EXPECT_STREQ(config_get_string(ts, gs->commandLine, "verbose"), "\"\"");
  EXPECT_STREQ(config_get_string(ts, gs->root, "g.h"), "a#b");

  gs->webOrCGIMode = true;
  Raised([&] { Run({"-x", "a+b"}); });
  ASSERT_EQ(gs->expandedArgc, 4);
  EXPECT_EQ(std::string(gs->expandedArgv[1].text), "-x");
  EXPECT_EQ(std::string(gs->expandedArgv[2].text), "a");
  EXPECT_EQ(std::string(gs->expandedArgv[3].text), "b");

  gs->webOrCGIMode = false;
  std::vector<std::string> many(1000, "x");
  EXPECT_NE(Raised([&] { Run(many); }).find("Too many command line arguments"), std::string::npos);
}

TEST_F(OptionsFixture, RequestedConfigPathsStayInTheirFolders) {
  std::string data = get_log_analysis_info_directory().text;
  fs::create_directories(fs::path(data) / "Configs");
  const struct {
    std::string path;
    bool accepted;
  } cases[] = {
      {"myconfig", true},
      {data + "Configs/a.cfg", true},
      {data + "TempConfigs/b", true},
      {data + "DefaultConfig", true},
      {data + "Configs\\c", true},
      {"..\\x", false},
      {"../x", false},
      {data + "Configs/../../x", false},
      {data + "Configs\\\\..\\\\x", false},
      {data + "Configs/%2e%2e/preferences.cfg", false},
      {"%2e%2e%2fx", false},
      {"a%00b", false},
      {"C:\\x", false},
      {"x/y", false},
      {"/etc/passwd", false},
      {data + "Configs", false},
      {data + "Configs/", false},
  };
  for (const auto& k : cases) {
    std::string error = RaisedKey([&] { CheckRequestedConfigPath(ts, sstring(k.path.c_str())); });
    if (k.accepted) {
      EXPECT_EQ(error, "<nothing raised>") << k.path;
    } else {
      EXPECT_NE(error.find("ERROR_DIR_DIVIDER_IN_CGI"), std::string::npos) << k.path;
    }
  }
  // A link inside Configs that leads elsewhere is not inside Configs.
  fs::create_symlink("/etc", fs::path(data) / "Configs" / "out");
  EXPECT_NE(Raised([&] { CheckRequestedConfigPath(ts, sstring((data + "Configs/out/passwd").c_str())); }),
            "<nothing raised>");
}

TEST_F(OptionsFixture, OldViewFormSelectsTheProfileAndViews) {
  gs->webOrCGIMode = true;
  Run({"view", "\"myprof\"", "extra"});
  EXPECT_STREQ(gs->currentProfile->GetName(), "myprof");
  EXPECT_EQ(Action(), "vs");
  EXPECT_EQ(std::string(gs->viewArgument.text), "extra");
  EXPECT_NE(RaisedKey([&] { Run({"view", "\"\""}); }).find("ERROR_MUST_SPECIFY_CONFIG_ON_VIEW"), std::string::npos);
  EXPECT_NE(RaisedKey([&] { Run({"view", "a%22b"}); }).find("ERROR_DIR_DIVIDER_IN_CGI"), std::string::npos);
  EXPECT_NE(RaisedKey([&] { Run({"view", "../x"}); }).find("ERROR_DIR_DIVIDER_IN_CGI"), std::string::npos);
}

TEST_F(OptionsFixture, ServerPathsComeFromPreferences) {
  config_set_string(ts, gs->preferences, "server.temporary_directory_url", "/tmp");
  std::string web = (scratch.path / "web\\tmp").string();
  for (char& ch : web) if (ch == '\\') ch = '/';
  std::string configured = (scratch.path / "web").string() + "\\tmp";
  config_set_string(ts, gs->preferences, "server.temporary_directory_pathname", configured.c_str());
  config_set_string(ts, gs->preferences, "server.cgi_directory", "");
  fs::create_directories(scratch.path / "web");
  // A request cannot move the folders.
  config_set_string(ts, gs->root, "webvars.temporary_directory_pathname", "/etc");
  gs->cgiMode = true;
  compute_server_paths(ts);
  EXPECT_EQ(std::string(ts->temporaryDirectoryUrl.text), "/tmp/");
  EXPECT_EQ(std::string(ts->temporaryDirectoryPathname.text), web + "/");
  EXPECT_EQ(std::string(gs->pictsDirectory.text), web + "/picts/");
  EXPECT_EQ(std::string(gs->pictsUrl.text), "/tmp/picts/");
  EXPECT_STREQ(config_get_string(ts, gs->internal, "picts_directory"), gs->pictsDirectory.text);
  EXPECT_TRUE(fs::is_directory(web + "/picts"));
  EXPECT_STREQ(config_get_string(ts, gs->preferences, "server.cgi_directory"), "/cgi-bin/");

  std::string webServerRoot = std::string(get_log_analysis_info_directory().text) + "WebServerRoot/";
  config_set_string(ts, gs->preferences, "server.temporary_directory_pathname", "");
  compute_server_paths(ts);
  EXPECT_EQ(std::string(ts->temporaryDirectoryPathname.text), webServerRoot);
  EXPECT_EQ(std::string(ts->temporaryDirectoryUrl.text), "/tmp/");
  gs->cgiMode = false;
  config_set_string(ts, gs->preferences, "server.temporary_directory_pathname", configured.c_str());
  compute_server_paths(ts);
  EXPECT_EQ(std::string(ts->temporaryDirectoryUrl.text), "/");
  EXPECT_EQ(std::string(ts->temporaryDirectoryPathname.text), webServerRoot);
}

TEST_F(OptionsFixture, HostNameLabelsAndOutputStream) {
  config_set_string(ts, gs->preferences, "server.server_hostname", "");
  gs->serverHostname = "10.1.2.3";
  compute_server_hostname(ts);
  EXPECT_EQ(std::string(gs->serverHostname.text), "10.1.2.3");
  gs->serverHostname = "(uncomputed)";
  compute_server_hostname(ts);
  EXPECT_NE(std::string(gs->serverHostname.text), "(uncomputed)");
  config_set_string(ts, gs->preferences, "server.server_hostname", "example.org");
  compute_server_hostname(ts);
  EXPECT_EQ(std::string(gs->serverHostname.text), "example.org");

  localize_field_labels_if_profile(ts);  // no profile: nothing
  Run({"-p", "myprof"});
  localize_field_labels(ts);
  ConfigNode* language = gs->currentLanguage;
  EXPECT_STREQ(config_get_string(ts, language, "FIELD_NAME_date_time"), "date_time");
  EXPECT_STREQ(config_get_string(ts, language, "FIELD_DESCRIPTION_date_time"), "{CAPITALIZE:date_time}");
  EXPECT_FALSE(language->GetSubnode(ts, "FIELD_NAME_hits")->isModified);
  // The labels are made for this run, never saved: a write of what changed leaves them
  // out (nothing else in the module changed), while the whole module holds them.
  EXPECT_EQ(std::string(language->ToConfigString(ts, sstring(), true).text), "");
  std::string whole = language->ToConfigString(ts).text;
  EXPECT_NE(whole.find("  FIELD_NAME_hits = \"hits\"\r\n"), std::string::npos);
  EXPECT_NE(whole.find("  FIELD_DESCRIPTION_date_time = \"{CAPITALIZE:date_time}\"\r\n"), std::string::npos);

  gs->outputStream = new std::ostringstream();
  restore_output_stream(ts);
  EXPECT_EQ(gs->outputStream, gs->standardOutput);
  enable_threads();
  EXPECT_TRUE(threads_enabled());
}

}  // namespace

// Every paged buffer takes its page size and whole-file load limit as the command line, a
// profile selected and a profile or the preferences read again from their files leave
// them, also after the same values were taken before.
TEST_F(OptionsFixture, PagedBuffersTakeTheSettingsTheCommandLineAndTheFilesLeave) {
  const std::string path = (scratch.path / "buffer.dat").string();  // in memory: never made
  using Taken = std::pair<int64_t, int64_t>;
  auto opened = [&] {
    PagingCachingBuffer b(ts, path.c_str(), false, true, true, 0);
    return Taken(b.pageSizeBits, b.fullLoadPages);
  };
  // Profiles whose limit the command line can set: an option names a node of the
  // profile that is there.
  auto profileText = [](const char* name, const char* limit) {
    std::string text = kProfileText;
    text.replace(0, 6, name);
    const std::string options = "database = { options = { server = { type = \"internal_sql\" } }";
    text.replace(text.find(options), options.size(),
                 options + " tuning = { maximum_paging_caching_buffer_full_load = \"" + limit + "\" }");
    return text;
  };
  WriteFileText(fs::path(dir) / "profiles" / "myprof.cfg", profileText("myprof", "1M"));
  WriteFileText(fs::path(dir) / "profiles" / "second.cfg", profileText("second", "1M"));
  Run({"-p", "myprof"});
  EXPECT_EQ(opened(), Taken(16, 16));
  Run({"-p", "myprof", "-volatile.paging_caching_buffer_page_size_bits", "12",
       "-database.tuning.maximum_paging_caching_buffer_full_load", "40k"});
  EXPECT_EQ(opened(), Taken(12, 10));
  EXPECT_EQ(opened(), Taken(12, 10));
  Run({"-p", "second"});
  EXPECT_EQ(opened(), Taken(12, 256));
  Run({"-p", "second", "-database.tuning.maximum_paging_caching_buffer_full_load", "8k"});
  EXPECT_EQ(opened(), Taken(12, 2));
  Run({"-p", "myprof"});
  EXPECT_EQ(opened(), Taken(12, 10));
  Run({"-volatile.paging_caching_buffer_page_size_bits", "13"});
  EXPECT_EQ(opened(), Taken(13, 5));

  // The profile's file now sets another limit, and the profile is read from it again.
  WriteFileText(fs::path(dir) / "profiles" / "myprof.cfg", profileText("myprof", "24k"));
  gs->currentProfile->Unload(ts);
  EXPECT_EQ(opened(), Taken(13, 3));
  gs->preferences->Unload(ts);
  EXPECT_EQ(opened(), Taken(13, 3));
}

// The field labels are looked up in the language's folder listed once: a label file or
// folder put there after the folder was loaded is still taken (as each name's own look
// at the folder took it), and only names the folder lacks get their defaults. The
// listing is refused where lookups leave the node or read names as paths.
TEST_F(OptionsFixture, FieldLabelsTakeWhatTheLanguageFolderHoldsNow) {
  Run({"-p", "myprof"});
  ConfigNode* language = gs->currentLanguage;
  ASSERT_TRUE(language->loaded);
  fs::path folder = fs::path(dir) / "language" / "english";
  WriteFileText(folder / "FIELD_NAME_date_time.cfv", "When");
  WriteFileText(folder / "FIELD_DESCRIPTION_hits.cfg", "FIELD_DESCRIPTION_hits = {\n  a = \"1\"\n}\n");
  fs::create_directory(folder / "FIELD_NAME_hits");
  WriteFileText(folder / "FIELD_NAME_hits" / "b.cfv", "2");

  std::unordered_set<std::string> names;
  ASSERT_TRUE(language->ListDataFolderNames(ts, names));
  EXPECT_EQ(names.count("FIELD_NAME_date_time.cfv"), 1u);
  EXPECT_EQ(names.count("FIELD_NAME_hits"), 1u);
  EXPECT_FALSE(language->PlainSubnodeExists(ts, "FIELD_NAME_nowhere", &names));
  std::unordered_set<std::string> scratchNames;
  for (ConfigNode* node : {gs->root, gs->languages, gs->docs, gs->preferences}) {
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->ListDataFolderNames(ts, scratchNames)) << node->GetFullName(ts);
  }

  localize_field_labels(ts);
  EXPECT_STREQ(config_get_string(ts, language, "FIELD_NAME_date_time"), "When");
  EXPECT_STREQ(config_get_string(ts, language, "FIELD_DESCRIPTION_hits.a"), "1");
  EXPECT_STREQ(config_get_string(ts, language, "FIELD_NAME_hits.b"), "2");
  EXPECT_STREQ(config_get_string(ts, language, "FIELD_DESCRIPTION_date_time"), "{CAPITALIZE:date_time}");
}
