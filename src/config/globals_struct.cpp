#include "config/globals_struct.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/default_data.h"
#include "config/read_command_line_config.h"
#include "config/read_config_file.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/utilities.h"
#include "core/runtime_services.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

const char* const kLogFieldTypeNames[16] = {
    "",     "",         "page",  "url",  "date_time", "date", "time",         "host",
    "visitorid", "response", "agent", "size", "integer", "hierarchical", "flat", "duration_hms"};

const char* const kDatabaseFieldTypeNames[7] = {"", "string", "int", "float", "int", "unique",
                                                "unnormalized_string"};

// The tables are constant data; the call stays as the one place start-up readies them.
void init_vocabulary_tables() {}

int LogFieldTypeNumber(const char* name) {
  if (name == nullptr || *name == 0) return 14;
  for (int i = 2; i <= 15; i++)
    if (strcasecmp(name, kLogFieldTypeNames[i]) == 0) return i;
  return 1;
}

int DatabaseFieldTypeNumber(const char* name) {
  if (name == nullptr || *name == 0) return 1;
  for (int i = 1; i <= 6; i++)
    if (strcasecmp(name, kDatabaseFieldTypeNames[i]) == 0) return i;
  return 0;
}

GlobalsStruct::GlobalsStruct() { RefreshProcessCurrentTime(); }

GlobalsStruct::~GlobalsStruct() {
  // Configuration nodes belong to the thread pools, not to this object.
  if (!fileToDeleteAtExit.IsEmpty()) {
    unlink(fileToDeleteAtExit.text);
    fileToDeleteAtExit = "";
  }
}

namespace {

// A node made fresh for this run and appended to parent.
ConfigNode* AppendNewNode(ThreadStruct* ts, ConfigNode* parent, const char* name) {
  ConfigNode* node = new_ConfigNode_named(ts, parent, name);
  parent->AddSubnode(ts, node, nullptr, nullptr, false);
  return node;
}

[[noreturn]] void ReportMissingDataDirectory(GlobalsStruct* gs) {
  if (gs->cgiMode) {
    // The web client gets a page of its own; it does not learn the server's paths.
    sstring message = sstring("Error: There is no VedIvuzidarInfo folder found.  Please install/unpack\n") +
                      "the VedIvuzidarInfo folder before using " + "Quorlin" + ".\n";
    std::ostream& out = gs->standardOutput != nullptr ? *gs->standardOutput : std::cout;
    {
      MutexLockHolder hold(ProcessOutputLock());
      out << "Content-type: text/html\r\n" << "\r\n" << "<html>\n" << "<head>\n" << "</head>\n" << "<body>\n"
          << message << "</body>\n" << "</html>\n";
      out.flush();
    }
    throw message;
  }
  // On a console the run's error handler shows the message, once; it names the folder
  // that was looked in. The path is shown as it is, never read as an expression.
  sstring folder = get_log_analysis_info_directory();
  char cwd[PATH_MAX];
  if (!folder.StartsWithChar('/') && getcwd(cwd, sizeof(cwd)) != nullptr) folder = JoinPath(sstring(cwd), folder);
  std::string shown(EscapeForMessage(folder).text);
  ReplaceEvery(shown, "%", "%25");
  throw sstring("Error: There is no VedIvuzidarInfo folder found at ") + shown.c_str() +
      ".  Please install/unpack\nthe VedIvuzidarInfo folder before using " + "Quorlin" + ".\n";
}

}  // namespace

void GlobalsStruct::CreateConfigRoots(ThreadStruct* ts) {
  InstallDataDirectoryLoader();
  InstallOptionPairs();
  preferences = nullptr;
  docs = nullptr;
  currentLanguage = nullptr;
  languages = nullptr;
  actionParameters = nullptr;

  root = new_ConfigNode_named(ts, nullptr, "root");
  currentProfile = nullptr;
  volatileRoot = nullptr;

  // The first access to the root: without command_line there is no data directory.
  if (root->GetSubnode(ts, "command_line", false, false, false, true) == nullptr)
    ReportMissingDataDirectory(this);

  commandLine = root->GetSubnode(ts, "command_line");
  preferences = nullptr;
  profiles = root->GetSubnode(ts, "profiles");
  templates = root->GetSubnode(ts, "templates");
  progressTemplates = templates->GetSubnode(ts, "progress");
  internal = root->GetSubnode(ts, "internal");

  volatileRoot = AppendNewNode(ts, root, "volatile");
  actionParameters = AppendNewNode(ts, root, "action_parameters");

  englishLanguage = root->GetSubnode(ts, "language.english", false, false, false, false);
  englishDocs = root->GetSubnode(ts, "docs.english", false, false, false, false);
  docs = root->GetSubnode(ts, "docs");
  preferences = root->GetSubnode(ts, "default.preferences");
  languages = root->GetSubnode(ts, "language");

  schedule = root->GetSubnode(ts, "schedule", false, false, false, true);
  if (schedule == nullptr) {
    // The lookup has just probed the data folder (schedule, .cfv, .cfg) and found none;
    // nothing runs between it and here, so the node is made as the path setter makes a
    // missing name (an empty value, marked changed) without a second lookup probing the
    // same three paths again.
    ConfigTreeLockHolder hold(ts);
    schedule = AppendNewNode(ts, root, "schedule");
    schedule->AssignString(ts, "");
    schedule->MarkModified(ts, true, false);
  }

  databaseRoot = AppendNewNode(ts, root, "database");
  volatileLocal = AppendNewNode(ts, volatileRoot, "local");
  currentContext = AppendNewNode(ts, volatileRoot, "current_context");
  currentContext->notOwnedByParent = true;

  run_verify_default_data_existence(ts);

  preferences = root->GetSubnode(ts, "preferences");
  GetRuntimeServices().SelectInterfaceLanguage(ts);
  MemoryManager::Instance().SetMaximumMemoryUsage(ts);
}
