// The language module: which language and documentation trees become current, from
// which source the interface language comes, the single-text operations, and the
// template globals that are never saved.
#include <gtest/gtest.h>

#include <string>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"
#include "web/language_module.h"
#include "web/template_globals.h"

namespace {

// English with texts and documentation; german with texts only; french with
// documentation only.
const char kTree[] = R"(root = {
language = {
  english = {
    greeting = "Hello"
    FIELD_NAME_page = "Page"
    lang_messages = {
      STACK_TRACE_ERROR_OCCURRED_AT = "at"
    }
    lang_stats = {
      SUPPORT_EMAIL = "help@example.org"
    }
  }
  german = {
    greeting = "Hallo"
  }
}
docs = {
  english = {
    title = "Manual"
  }
  french = {
    title = "Manuel"
  }
}
preferences = {
  miscellaneous = {
    language = "english"
  }
}
users = {
  anna = {
    language = "german"
  }
  bert = {
    language = ""
  }
}
command_line = {
}
volatile = {
}
internal = {
}
p = {
  statistics = {
    miscellaneous = {
      language = "french"
    }
  }
}
}
)";

class LanguageModuleTest : public ::testing::Test {
 protected:
  TestContext c;
  ThreadStruct* ts = c.ts;
  GlobalsStruct* gs = c.gs;
  sstring savedTag = get_traceback_tag();

  LanguageModuleTest() {
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    try {
      ParseConfigText(ts, gs->root, kTree, "test tree", CFG_MODE_FILE);
    } catch (const sstring& e) {
      ADD_FAILURE() << e.text;
      throw;
    }
    gs->languages = Node("language");
    gs->englishLanguage = Node("language.english");
    gs->docs = Node("docs");
    gs->englishDocs = Node("docs.english");
    gs->preferences = Node("preferences");
    gs->commandLine = Node("command_line");
    gs->volatileRoot = Node("volatile");
    gs->internal = Node("internal");
  }
  ~LanguageModuleTest() override {
    // The traceback tag is process-wide; the next test finds it as it was.
    set_traceback_tag(savedTag);
    delete_ConfigNode(ts, gs->root);
    gs->root = nullptr;
  }

  ConfigNode* Node(const char* path) { return gs->root->GetSubnode(ts, path); }
  std::string Volatile(const char* name) { return config_get_string(ts, gs->volatileRoot, name); }
  std::string DocsTitle() { return config_get_string(ts, gs->currentDocs, "title"); }
  std::string Greeting() { return translate_string(ts, "greeting").text; }
};

TEST_F(LanguageModuleTest, SelectLanguageFallsBackPerTree) {
  struct Case {
    const char* name;
    const char* greeting;
    const char* docs;
    const char* inEffect;
  };
  const Case cases[] = {
      {"german", "Hallo", "Manual", "english"},   // texts, no documentation
      {"french", "Hello", "Manuel", "french"},    // documentation, no texts
      {"english", "Hello", "Manual", "english"},
      {"klingon", "Hello", "Manual", "english"},  // neither
      {"", "Hello", "Manual", "english"},
  };
  for (const Case& k : cases) {
    select_language(ts, k.name);
    EXPECT_EQ(Greeting(), k.greeting) << k.name;
    EXPECT_EQ(DocsTitle(), k.docs) << k.name;
    EXPECT_EQ(Volatile("current_language"), k.inEffect) << k.name;
  }
}

TEST_F(LanguageModuleTest, InterfaceLanguageTakesTheLastNonEmptySource) {
  struct Case {
    const char* user;
    bool profile;
    const char* option;
    const char* chosen;
  };
  const Case cases[] = {
      {"", false, "", "english"},       // the preference
      {"", true, "", "french"},         // the profile beats the preference
      {"anna", true, "", "german"},     // the user beats the profile
      {"bert", true, "", "french"},     // a user with an empty language leaves the profile's
      {"nobody", false, "", "english"}, // a user without a record
      {"anna", true, "french", "french"},  // the option beats everything
  };
  for (const Case& k : cases) {
    gs->authenticatedUsername = k.user;
    gs->currentProfile = k.profile ? Node("p") : nullptr;
    config_set_string(ts, gs->commandLine, "language", k.option);
    select_interface_language(ts);
    EXPECT_EQ(Volatile("language"), k.chosen) << k.user << "/" << k.option;
  }
  // The user's german: its texts, English documentation.
  gs->authenticatedUsername = "anna";
  config_set_string(ts, gs->commandLine, "language", "");
  select_interface_language(ts);
  EXPECT_EQ(Greeting(), "Hallo");
  EXPECT_EQ(Volatile("current_language"), "english");
  EXPECT_EQ(std::string(get_traceback_tag().text), "at");
  gs->currentProfile = nullptr;
}

TEST_F(LanguageModuleTest, AnEmptyPreferenceIsKeptAsTheChoice) {
  config_set_string(ts, gs->preferences, "miscellaneous.language", "");
  select_interface_language(ts);
  EXPECT_EQ(Volatile("language"), "");
  EXPECT_EQ(Greeting(), "Hello");
}

TEST_F(LanguageModuleTest, SingleTextsOfTheCurrentLanguage) {
  select_language(ts, "english");
  EXPECT_TRUE(language_string_exists(ts, "greeting"));
  EXPECT_FALSE(language_string_exists(ts, "missing_key"));
  EXPECT_EQ(std::string(translate_string(ts, "missing_key").text), "missing_key");
  // Asking creates nothing.
  EXPECT_EQ(gs->currentLanguage->GetSubnode(ts, "missing_key", false, false), nullptr);

  EXPECT_EQ(std::string(get_field_name_label(ts, "page").text), "Page");
  EXPECT_EQ(std::string(get_field_name_label(ts, "referrer").text), "referrer");
  // A dotted field name is one key, never a path into the tree.
  EXPECT_EQ(std::string(get_field_name_label(ts, "lang_messages.x").text), "lang_messages.x");

  set_language_string(ts, "SERVING_URL", "http://127.0.0.1:1/");
  EXPECT_EQ(std::string(translate_string(ts, "SERVING_URL").text), "http://127.0.0.1:1/");
  // In the current language only.
  select_language(ts, "german");
  EXPECT_FALSE(language_string_exists(ts, "SERVING_URL"));
}

TEST_F(LanguageModuleTest, TemplateGlobalsLeaveNothingToSave) {
  select_language(ts, "english");
  gs->root->ClearModified(ts, true);
  set_template_globals(ts);
  EXPECT_FALSE(gs->root->isModified);
  EXPECT_FALSE(gs->currentLanguage->isModified);
  EXPECT_FALSE(gs->internal->GetSubnode(ts, "VERSION")->isModified);
  EXPECT_STREQ(config_get_string(ts, gs->internal, "_PLATFORM"), "Linux");
  EXPECT_STREQ(config_get_string(ts, gs->internal, "directory_divider"), "/");
  EXPECT_EQ(config_get_int(ts, gs->internal, "SQL_INT_NULL"), INT64_MAX);
  EXPECT_STREQ(config_get_string(ts, gs->internal, "OUTPUT_MAP_CHARS"), "wbePgfFpidDslarmnNvtTqQocuhHyU0");
  // The language's own support address replaces the program's.
  EXPECT_STREQ(config_get_string(ts, gs->internal, "SUPPORT_EMAIL"), "help@example.org");

  // A root marked modified before stays so.
  config_set_string(ts, gs->root, "preferences.miscellaneous.language", "english");
  ASSERT_TRUE(gs->root->isModified);
  set_template_globals(ts);
  EXPECT_TRUE(gs->root->isModified);
}

// A handler process makes two trees over the data directory: its own, made first, and
// the request's. Its own leaves the traceback tag to the request's tree, and so reads
// its language's message file only when one of its texts is used; the request's tree
// sets the tag as every other tree does.
TEST(HandlerProcessTreesTest, TheProcessTreeLeavesTheTracebackTagToTheRequestTree) {
  sstring savedTag = get_traceback_tag();
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryStateGuard savedState;
  RunStateGuard savedRunState;
  set_traceback_tag("(none yet)");
  GlobalsStruct* gs = NewGlobalsWithServices();
  ThreadStruct* ts = new ThreadStruct(gs);
  gs->firstThreadStruct = ts;
  UseDataDirectory(ts, data);
  LeaveTracebackTagToRequestTree(gs);
  gs->CreateConfigRoots(ts);
  ASSERT_NE(gs->currentLanguage, nullptr);
  EXPECT_EQ(gs->currentLanguage, gs->englishLanguage);
  EXPECT_EQ(std::string(get_traceback_tag().text), "(none yet)");
  gs->currentLanguage->NumNodes(ts);
  ConfigNode* messages = gs->currentLanguage->FindDirectSubnode(ts, "lang_messages", 13);
  ASSERT_NE(messages, nullptr);
  EXPECT_FALSE(messages->loaded);
  {
    DataDirectoryContext request(data);
    EXPECT_EQ(std::string(get_traceback_tag().text), "Error occurred at");
    EXPECT_STREQ(config_get_string(request.ts, request.gs->volatileRoot, "current_language"), "english");
  }
  // The process's own tree still has its texts when it uses them, and selecting its
  // language again keeps the tag the request's tree set.
  set_traceback_tag("set by the request's tree");
  EXPECT_STREQ(ExpandLangExpression(ts, "$lang_messages.STACK_TRACE_ERROR_OCCURRED_AT"), "Error occurred at");
  select_interface_language(ts);
  EXPECT_EQ(std::string(get_traceback_tag().text), "set by the request's tree");
  LeaveTracebackTagToRequestTree(nullptr);
  // Any other tree sets the tag again.
  select_interface_language(ts);
  EXPECT_EQ(std::string(get_traceback_tag().text), "Error occurred at");
  delete ts;
  delete gs;
  set_traceback_tag(savedTag);
}

}  // namespace
