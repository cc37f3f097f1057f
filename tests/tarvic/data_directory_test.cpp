// Every template and library text shipped in the data directory parses: the library
// texts (lib/) as statement lists, the templates (templates/) and the language modules'
// texts (language/, which are expanded as templates when shown) as template text, each
// with the rest of the shipped configuration as its surroundings, as when the program
// runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "parse_fixture.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct ShippedText {
  std::string file;   // path below the data directory
  ConfigNode* node;   // the node holding the text
  bool isLibrary;     // statements (lib/) rather than template text
};

// The texts of a node: its own value when it has no subnodes, else those of its subnodes.
void CollectLeaves(ThreadStruct* ts, ConfigNode* node, const std::string& file, bool isLibrary,
                   std::vector<ShippedText>& out) {
  const int64_t count = node->NumNodes(ts);
  if (count == 0) {
    out.push_back({file, node, isLibrary});
    return;
  }
  for (int64_t i = 0; i < count; i++) CollectLeaves(ts, node->GetSubnodeByNumber(ts, i), file, isLibrary, out);
}

// The library texts that profile set-up installs as a profile's log filter, the log
// format whose fields the profile then has, and a log field the set-up adds beside them.
struct ProfileLogFilter {
  const char* text;
  const char* format;
  const char* addedField;
};
const ProfileLogFilter kProfileLogFilters[] = {
    {"lib.profile_setup.session_tracking.log_filter", "log_formats.apache_combined", "session_user"},
};

bool IsProfileLogFilter(ThreadStruct* ts, ConfigNode* node) {
  const std::string name = node->GetFullName(ts);
  for (const ProfileLogFilter& filter : kProfileLogFilters)
    if (name == filter.text) return true;
  return false;
}

TEST(ShippedDataDirectory, EveryTemplateAndLibraryTextParses) {
  const fs::path shipped = ShippedDataDirectory();
  if (!fs::is_directory(shipped)) GTEST_SKIP() << "no data directory in this tree";
  // A copy, so that nothing the roots' set-up writes lands in the source tree.
  ScratchDir scratch;
  const std::string dataDir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext dc(dataDir);
  ThreadStruct* ts = dc.ts;
  GlobalsStruct* gs = dc.gs;

  std::vector<std::string> failures;
  std::vector<ShippedText> texts;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), dataDir);
    const std::string top = relative.begin()->string();
    const std::string ext = entry.path().extension().string();
    if ((top == "lib" || top == "templates" || top == "language") && (ext == ".cfg" || ext == ".cfv")) files.push_back(relative);
  }
  std::sort(files.begin(), files.end());

  // Each file's node, loaded through the data directory's own loader.
  for (const fs::path& relative : files) {
    std::string path;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
      if (!path.empty()) path += ".";
      path += std::next(it) == relative.end() ? it->stem().string() : it->string();
    }
    try {
      ConfigNode* node = gs->root->GetSubnode(ts, path.c_str());
      CollectLeaves(ts, node, relative.string(), relative.begin()->string() == "lib", texts);
    } catch (const sstring&) {
      failures.push_back(relative.string() + ": " + DecodePercents(ts->errorStream->str()));
      ts->ClearError();
    }
  }

  // Library texts first: templates may call the subroutines they define.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const ShippedText& a, const ShippedText& b) { return a.isLibrary > b.isLibrary; });
  int parsed = 0;
  for (const ShippedText& t : texts) {
    const std::string value = t.node->GetStringValue(ts);
    if (value.empty()) continue;
    // The rule lists of the language are "expression -> replacement" pairs, not templates.
    const std::string parent = t.node->parentNode != nullptr ? t.node->parentNode->GetName() : "";
    if (parent == "capitalize" || parent == "pluralize") continue;
    // Parsed below, with the profile's log fields declared.
    if (t.isLibrary && IsProfileLogFilter(ts, t.node)) continue;
    ts->sourceFileNode = t.node;
    ts->sourceFileLine = 1;
    ts->codeContainerNode = t.node->parentNode;  // the siblings of the code, as when it runs
    try {
      ConfigNode* tree = nullptr;
      if (t.isLibrary) {
        ParseCursor pc(value.c_str(), t.node);
        tree = ParseInfixStatements(ts, &pc);
        if (*pc.cursor != 0) failures.push_back(t.file + ": " + t.node->GetFullName(ts) + ": text after the statements: " + pc.cursor);
      } else {
        tree = parse_template_text(ts, value.c_str(), t.node, nullptr);
      }
      if (tree != nullptr) delete_ConfigNode(ts, tree);
      parsed++;
    } catch (const sstring&) {
      std::string message = DecodePercents(ts->errorStream->str());
      ts->ClearError();
      // An included text that runs code needs the interpreter; the parse itself stood.
      if (message.find("is not available yet") != std::string::npos) continue;
      failures.push_back(t.file + ": " + t.node->GetFullName(ts) + ": " + message);
    }
  }
  ts->codeContainerNode = nullptr;
  ts->sourceFileNode = nullptr;

  // A log filter that profile set-up copies into a profile names that profile's log
  // fields (host, agent, date_time ...) as bare words: it parses as the filter runner
  // parses it, in a profile with the log fields of the format it is made for.
  for (const ProfileLogFilter& filter : kProfileLogFilters) {
    ConfigNode* node = gs->root->GetSubnode(ts, filter.text, false, false, false, false);
    ConfigNode* format = gs->root->GetSubnode(ts, filter.format, false, false, false, false);
    if (node == nullptr || format == nullptr) {
      failures.push_back(std::string(filter.text) + " or " + filter.format + " is not shipped");
      continue;
    }
    ConfigNode* profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    ConfigNode* log = profile->GetSubnode(ts, "log");
    log->DeleteNode(ts, log->GetSubnode(ts, "fields"));
    log->AddSubnode(ts, format->GetSubnode(ts, "log.fields")->Clone(ts));
    ConfigNode* added = log->GetSubnode(ts, (std::string("fields.") + filter.addedField).c_str(), false, false, true, false);
    added->SetSubnodeString(ts, "type", "flat");
    added->SetSubnodeString(ts, "index", "0");
    gs->currentProfile = profile;
    try {
      const std::string value = node->GetStringValue(ts);
      ts->sourceFileNode = node;
      ts->sourceFileLine = 1;
      ts->codeContainerNode = node->parentNode;
      ParseCursor pc(value.c_str(), node, node);
      pc.logFieldMode = 1;
      ConfigNode* tree = ParseInfixStatements(ts, &pc);
      if (*pc.cursor != 0) failures.push_back(std::string(filter.text) + ": text after the statements: " + pc.cursor);
      if (tree != nullptr) delete_ConfigNode(ts, tree);
      parsed++;
    } catch (const sstring&) {
      failures.push_back(std::string(filter.text) + ": " + DecodePercents(ts->errorStream->str()));
      ts->ClearError();
    }
    gs->currentProfile = nullptr;
    ts->sourceFileNode = nullptr;
    ts->codeContainerNode = nullptr;
    delete_ConfigNode(ts, profile);
  }

  std::string report;
  for (const std::string& f : failures) report += f + "\n";
  EXPECT_TRUE(failures.empty()) << report;
  RecordProperty("texts_parsed", parsed);
}

TEST(ShippedDataDirectory, ParserMessagesReadInEnglish) {
  const fs::path shipped = ShippedDataDirectory();
  if (!fs::is_directory(shipped)) GTEST_SKIP() << "no data directory in this tree";
  ScratchDir scratch;
  DataDirectoryContext dc(CopyShippedDataDirectory(scratch.path));
  ThreadStruct* ts = dc.ts;
  // The texts of the parser's own errors, with the values the parser sets for them.
  const struct {
    const char* key;
    const char* parameter;
    const char* value;
    const char* shown;
  } messages[] = {
      {"ERROR_CODE_NESTED_TOO_DEEPLY", "parsing_depth_limit", "500", "more than 500 levels"},
      {"ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE", "assignment_operator", "+=", "The left side of '+=' must name a variable"},
      {"ERROR_FILTER_OPERAND_NOT_FIELD", "filter_operator", "within", "The left side of 'within' must be a database field"},
      {"ERROR_MISSING_DECLARED_NAME", "declared_type", "int", "The declaration of type 'int' has no variable name"},
      {"ERROR_MISSING_SUBROUTINE_NAME", "subroutine_name", "", "The subroutine definition has no name"},
      {"ERROR_SUBROUTINE_NAME_WITH_POINT", "subroutine_name", "a.b", "The subroutine name 'a.b' may not contain a point"},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.key);
    dc.gs->volatileRoot->SetSubnodeString(ts, m.parameter, m.value);
    std::string code = std::string("expand('$lang_messages.") + m.key + "')";
    ConfigNode* result = ts->EvaluateCodeText(code.c_str());
    std::string text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
    EXPECT_NE(text.find(m.shown), std::string::npos) << text;
  }
}

// Code nested too deeply is refused with a worded message and the place in the text,
// as users see every other syntax error: neither a raw message key nor an encoded excerpt.
TEST(ShippedDataDirectory, CodeNestedTooDeeplyIsReportedInWords) {
  const fs::path shipped = ShippedDataDirectory();
  if (!fs::is_directory(shipped)) GTEST_SKIP() << "no data directory in this tree";
  ScratchDir scratch;
  DataDirectoryContext dc(CopyShippedDataDirectory(scratch.path));
  ThreadStruct* ts = dc.ts;
  const std::string code = "volatile.x = 1;\n" + std::string(600, '(') + "1";
  std::string shown;
  try {
    delete_ConfigNode(ts, ts->EvaluateCodeText(code.c_str()));
    ADD_FAILURE() << "no error";
  } catch (const sstring& error) {
    shown = error.text;
    ts->ClearError();
  }
  EXPECT_EQ(shown.rfind("Syntax error: The code is nested too deeply: more than 500 levels of parentheses", 0), 0u)
      << shown;
  EXPECT_EQ(shown.find("$lang_messages"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("%28"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Error while parsing"), std::string::npos) << shown;
  EXPECT_NE(shown.find("volatile.x = 1;\n((((("), std::string::npos) << shown;
  EXPECT_EQ(ts->parseNesting, 0);
  // An error raised deep inside nesting, below the bound, is worded as well.
  const std::string deepUnknown = std::string(499, '(') + "no_such_variable";
  try {
    delete_ConfigNode(ts, ts->EvaluateCodeText(deepUnknown.c_str()));
    ADD_FAILURE() << "no error";
  } catch (const sstring& error) {
    shown = error.text;
    ts->ClearError();
  }
  EXPECT_EQ(shown.find("$lang_messages"), std::string::npos) << shown.substr(0, 300);
  EXPECT_NE(shown.find("no_such_variable"), std::string::npos) << shown.substr(0, 300);
}

}  // namespace

namespace {

// Passes every call to the loader it wraps, and records each name a data folder is
// probed on disk for.
struct ProbeRecorder : ConfigTreeLoader {
  ConfigTreeLoader* inner;
  std::vector<std::string> probed;
  explicit ProbeRecorder(ConfigTreeLoader* wrapped) : inner(wrapped) {}
  void Load(ThreadStruct* ts, ConfigNode* node) override { inner->Load(ts, node); }
  ConfigNode* ProbeDataFolder(ThreadStruct* ts, ConfigNode* parent, const char* name) override {
    probed.push_back(name);
    return inner->ProbeDataFolder(ts, parent, name);
  }
  bool RestoreDefaultFile(ThreadStruct* ts, ConfigNode* parent, const char* name) override {
    return inner->RestoreDefaultFile(ts, parent, name);
  }
  void DeleteProfileFiles(ThreadStruct* ts, ConfigNode* profile) override { inner->DeleteProfileFiles(ts, profile); }
};

struct RecorderInstalled {
  ProbeRecorder recorder{GetConfigTreeLoader()};
  ConfigTreeLoader* previous = SetConfigTreeLoader(&recorder);
  ~RecorderInstalled() { SetConfigTreeLoader(previous); }
};

}  // namespace

// A template's code making a variable under volatile (or another root of the program),
// or reading a language module's text, asks the template folder (and the language
// module) whether they hold a node of that root's name, but never the disk: their files
// were listed when they were loaded. A name that only a file of the folder holds is
// still found, even one written since then.
TEST(ShippedDataDirectory, NamesUnderProgramRootsNeverProbeDataFolders) {
  const fs::path shipped = ShippedDataDirectory();
  if (!fs::is_directory(shipped)) GTEST_SKIP() << "no data directory in this tree";
  ScratchDir scratch;
  const std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext dc(data);
  ThreadStruct* ts = dc.ts;
  dc.gs->currentLanguage = dc.gs->englishLanguage;
  RecorderInstalled installed;
  const std::vector<std::string>& probed = installed.recorder.probed;
  ConfigNode* templates = dc.gs->templates;

  for (const char* name : {"volatile.made_by_template", "internal.made_by_template",
                           "command_line.made_by_template", "templates.made_by_template"}) {
    SCOPED_TRACE(name);
    ConfigNode* made = ts->ResolveVariableName(nullptr, name, templates, true, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::string(made->GetFullName(ts)), name);
  }
  EXPECT_EQ(dc.gs->volatileRoot->FindDirectSubnode(ts, "made_by_template", 16)->parentNode, dc.gs->volatileRoot);
  for (const std::string& name : probed) {
    for (const char* root : {"volatile", "internal", "command_line", "templates"}) EXPECT_NE(name, root);
  }

  // A language module's name is found in the module, without a look for a template file.
  ConfigNode* weekday = ts->ResolveVariableName(nullptr, "lang_stats.weekdays.1", templates, false, nullptr);
  ASSERT_NE(weekday, nullptr);
  EXPECT_STREQ(weekday->GetStringValue(ts), "Sunday");
  EXPECT_EQ(std::find(probed.begin(), probed.end(), "lang_stats"), probed.end());

  // A scope that holds a node of a root's name is still asked first.
  ConfigNode* scope = new_ConfigNode_named(ts, nullptr, "scope");
  config_set_string(ts, scope, "volatile.shadow", "the scope's");
  ConfigNode* shadow = ts->ResolveVariableName(nullptr, "volatile.shadow", scope, true, nullptr);
  EXPECT_STREQ(shadow->GetStringValue(ts), "the scope's");
  delete_ConfigNode(ts, scope);

  // A file-backed name: a template written after the folder was listed loads from disk.
  WriteFileText(fs::path(data) / "templates" / "written_later.cfv", "from the file");
  ConfigNode* later = ts->ResolveVariableName(nullptr, "written_later", templates, false, nullptr);
  ASSERT_NE(later, nullptr);
  EXPECT_STREQ(later->GetStringValue(ts), "from the file");
  EXPECT_NE(std::find(probed.begin(), probed.end(), "written_later"), probed.end());
}
