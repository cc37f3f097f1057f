#include "program/run.h"
#include "program/display_page.h"

#include <sys/random.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <list>
#include <string>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "config/read_command_line_config.h"
#include "config/read_config_file.h"
#include "program/database_actions.h"
#include "program/database_upkeep_actions.h"
#include "program/listing_actions.h"
#include "program/execute_sql_query.h"
#include "program/main.h"
#include "control/process_state.h"
#include "control/progress_meter.h"
#include "control/scheduler.h"
#include "program/talkback.h"
#include "control/task_log.h"
#include "control/tasks.h"
#include "program/update_installation.h"
#include "program/web_access.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "log_processing/parsing_server.h"
#include "report/report_files.h"
#include "report/report_work_tables.h"
#include "tarvic/source_place.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/fstring.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "web/authentication.h"
#include "web/cookies.h"
#include "web/http_server.h"
#include "web/language_module.h"
#include "web/template_globals.h"

namespace {

// ---- Small helpers ----

// The value at a dotted path below node, or empty when there is none.
sstring OptionalValue(ThreadStruct* ts, ConfigNode* node, const char* path) {
  if (node == nullptr) return sstring();
  ConfigNode* found = node->GetSubnode(ts, path, false, false, false, true);
  return found != nullptr ? sstring(found->GetStringValue(ts)) : sstring();
}

bool OptionalBool(ThreadStruct* ts, ConfigNode* node, const char* path) {
  if (node == nullptr) return false;
  ConfigNode* found = node->GetSubnode(ts, path, false, false, false, true);
  return found != nullptr && found->GetBoolValue(ts);
}

sstring CommandLineValueRun(ThreadStruct* ts, const char* name) {
  return OptionalValue(ts, ts->gs->commandLine, name);
}

sstring CurrentProfileName(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs->currentProfile;
  return profile != nullptr ? sstring(profile->GetName()) : sstring();
}

// A run that serves a web request: one of the program's own web server as well as one
// of the CGI front end.
bool InRequestMode(ThreadStruct* ts) { return ts->gs->cgiMode || ts->gs->webOrCGIMode; }

// 128 bits from the operating system's generator, as 32 lowercase hex digits.
sstring NewRandomSessionId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return sstring(id.c_str());
}

// A session id that came with a request names files later: only letters, digits, "_"
// and "-" pass.
bool IsUsableSessionId(const char* id) {
  if (id == nullptr || *id == 0 || strlen(id) > 128) return false;
  for (const char* p = id; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Step 2: the session id of the run.
void SetSessionId(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  sstring id;
  if (InRequestMode(ts)) {
    // A session id a client names as an option is never taken; the cookie is, when it
    // is a plain name; otherwise a new id comes from the system's generator.
    sstring cookie = OptionalValue(ts, gs->volatileRoot, "cookies.session_id");
    if (IsUsableSessionId(cookie.text)) {
      id = cookie;
    } else {
      id = NewRandomSessionId();
      SetCookie(ts, "session_id", id.text, "/", nullptr);
    }
  } else {
    id = CommandLineValueRun(ts, "session_id");
    if (id.IsEmpty()) {
      id = "CL_";
      if (gs->currentProfile != nullptr) id += CurrentProfileName(ts) + "_";
      id += DecimalText(static_cast<int64_t>(time(nullptr)));
    }
  }
  ts->sessionId = id;
  config_set_sstring(ts, gs->volatileRoot, "session_id", id);
}

// Step 6. Every back end that SQLConnection serves counts.
void SetUseSQLDatabase(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) return;
  sstring type = OptionalValue(ts, profile, "database.options.server.type");
  ts->useSQLDatabase = (type == "mysql" || type == "internal_sql" || type == "odbc_mssql" ||
                        type == "odbc_oracle" || type == "odbc_mysql")
                           ? 1
                           : 0;
}

sstring ExpandedText(ThreadStruct* ts, const char* key) { return sstring(ExpandLangExpression(ts, key)); }

// Step 8: the version line and the IPC values written at every start.
void WriteStartValues(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  sstring version = ExpandedText(ts, "$lang_messages.COMPLETE_VERSION");
  if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('c'))) {
    *d << "Version: " << version;
    if (!version.EndsWithChar('\n')) *d << "\n";
    d->flush();
  }
  auto withoutLineEnd = [](sstring text) {
    while (text.EndsWithChar('\n')) text = text.Substring(0, text.length - 1);
    return sstring(text.text);
  };
  // Nothing reads these values back, and a data directory that cannot be written still
  // serves every action that only reads it: a value that cannot be stored is left out.
  // A file that holds the value already stays as it is: every run would otherwise create
  // and rename four files for nothing.
  auto store = [ts](const char* name, const sstring& text) {
    std::string line = std::string(text.text, text.length) + "\n";
    try {
      if (FileHoldsText(ts, IPCFilePath(name), line.data(), static_cast<int64_t>(line.size()))) return;
    } catch (const sstring&) {
      ts->ClearError();  // unreadable: written anew below
    }
    WriteIPCFileBytes(ts, name, line, false, true);
  };
  store("Version", withoutLineEnd(version) + "\n");
  store("CloseWindowMessage", withoutLineEnd(ExpandedText(ts, "$lang_messages.MSG_CLOSING_WINDOW")));
  store("CloseWindowTitle", withoutLineEnd(ExpandedText(ts, "$lang_messages.MSG_CLOSING_WINDOW_TITLE")));
  store("UseQuorlinButtonLabel", withoutLineEnd(ExpandedText(ts, "$lang_admin.general.use_quorlin_button_label")));
  // The executable's name as language strings, never marked for saving (neither the
  // strings nor the trees above them).
  if (gs->currentLanguage != nullptr) {
    for (const char* name : {"_PRODUCTEXE", "PRODUCTEXE"}) {
      ConfigNode* node = gs->currentLanguage->GetSubnode(ts, name, false, false, true, false);
      node->AssignString(ts, gs->executableName.text);
      node->TouchGeneration();
    }
  }
}

// Step 10: the reserve that a failing IPC write frees to get disk space back.
void CreateEmergencySpace(ThreadStruct* ts) {
  sstring path = JoinPath(get_log_analysis_info_directory(), "EmergencySpace");
  int mode = static_cast<int>(ModeForPermissions(PermissionsPreference(ts, "default_permissions")));
  // Written only when missing (a reserve a failing write freed stays freed until the
  // next run), with exactly the configured mode.
  int fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return;
  SetExactModeOfNewFile(fd, mode);
  std::string block(10000, '#');
  ssize_t written = write(fd, block.data(), block.size());
  close(fd);
  // A disk too full for the reserve must not keep a short one that looks whole.
  if (written != static_cast<ssize_t>(block.size())) unlink(path.text);
}

// What an action asked for by a web request prints, for its answer page: its text, its
// lines on the thread's output and its page text, while the capture lives. Beyond
// kMaximumBytes the rest is dropped, with a note.
class ActionOutputCapture {
 public:
  static constexpr size_t kMaximumBytes = 1 << 20;

  explicit ActionOutputCapture(ThreadStruct* ts)
      : ts_(ts),
        sink_(&text_),
        sinkStream_(&sink_),
        lines_(ts, 0, &sinkStream_),
        linesStream_(&lines_),
        savedStandardOutput_(ts->gs->standardOutput),
        savedOutputStream_(ts->outputStream),
        savedPage_(ts->gs->outputRedirectBuffer) {
    page_ = ts->GetEmptyFstring();
    ts->gs->standardOutput = &sinkStream_;
    ts->outputStream = &linesStream_;
    ts->gs->outputRedirectBuffer = page_;
  }
  ~ActionOutputCapture() {
    ts_->gs->standardOutput = savedStandardOutput_;
    ts_->outputStream = savedOutputStream_;
    ts_->gs->outputRedirectBuffer = savedPage_;
    page_->Release();
  }
  ActionOutputCapture(const ActionOutputCapture&) = delete;
  ActionOutputCapture& operator=(const ActionOutputCapture&) = delete;

  std::string Text() {
    linesStream_.flush();
    sinkStream_.flush();
    if (page_->length > 0) sink_.sputn(page_->buffer, static_cast<std::streamsize>(page_->length));
    page_->length = 0;
    return sink_.truncated ? text_ + "\n[...]\n" : text_;
  }

 private:
  // Keeps the first kMaximumBytes written to it.
  struct BoundedSink : std::streambuf {
    explicit BoundedSink(std::string* text) : text(text) {}
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      size_t room = kMaximumBytes - std::min(kMaximumBytes, text->size());
      size_t taken = std::min(room, static_cast<size_t>(n));
      text->append(s, taken);
      if (taken < static_cast<size_t>(n)) truncated = true;
      return n;
    }
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
      }
      return traits_type::not_eof(c);
    }
    std::string* text;
    bool truncated = false;
  };

  ThreadStruct* ts_;
  std::string text_;
  BoundedSink sink_;
  std::ostream sinkStream_;
  thread_streambuf lines_;
  std::ostream linesStream_;
  std::ostream* savedStandardOutput_;
  std::ostream* savedOutputStream_;
  fstring* savedPage_;
  fstring* page_ = nullptr;
};

// ---- The action table ----

[[noreturn]] void CheckCrossReferenceTablesIntegrity(ThreadStruct* ts) {
  RAISE_MESSAGE(ts, "check_cross_references_table_integrity is no longer available");
}

void NoLongerAvailableHandler(ThreadStruct* ts) { CheckCrossReferenceTablesIntegrity(ts); }

using R = ActionProfileRule;
using W = ActionWebUse;

std::vector<BuiltinAction> MakeActionTable() {
  return {
      {"print_subitems", {"ps"}, PrintSubitems, R::kHandler, true, W::kReads},
      {"print_items", {"pi"}, PrintItems, R::kHandler, true, W::kReads},
      {"print_integer_lists", {"pil"}, PrintIntegerLists, R::kNone, true, W::kReads},
      {"print_values", {"pv"}, PrintValues, R::kHandler, true, W::kReads},
      {"dump_main_table", {"dmt"}, DumpMainTable, R::kHandler, true, W::kReads},
      {"check_cross_reference_tables_integrity", {"ccrti"}, NoLongerAvailableHandler, R::kNone, true, W::kReads},
      {"check_main_table_integrity", {"cmti"}, CheckMainTableIntegrity, R::kHandler, true, W::kReads},
      {"check_itemnums_integrity", {"cii"}, CheckItemnumsIntegrity, R::kHandler, true, W::kChanges},
      {"recreate_profile", {"rp"}, RecreateProfile, R::kHandler, true, W::kChanges},
      {"build_database", {"createdatabase", "create_database", "cd", "bd"}, BuildDatabase, R::kBeforeDispatch, true,
       W::kChanges},
      {"update_database", {"updatedatabase", "ud"}, UpdateDatabase, R::kBeforeDispatch, true, W::kChanges},
      {"clean_up_database", {"cud"}, CleanUpDatabase, R::kHandler, true, W::kChanges},
      {"process_logs", {"pl"}, ProcessLogsToOutput, R::kHandler, true, W::kReads},
      {"rebuild_database_indices", {"rdi"}, RebuildDatabaseIndices, R::kBeforeDispatch, true, W::kChanges},
      {"rebuild_database_hierarchies", {"rdh"}, ForceRebuildDatabaseHierarchies, R::kBeforeDispatch, true,
       W::kChanges},
      {"update_database_hierarchy_tables", {"udht"}, RebuildDatabaseHierarchies, R::kBeforeDispatch, true, W::kChanges},
      {"update_cross_reference_table", {"ucrt"}, UpdateCrossReferenceTable, R::kBeforeDispatch, true, W::kChanges},
      {"rebuild_cross_reference_tables", {"rcrt"}, RebuildCrossReferenceTables, R::kBeforeDispatch, true, W::kChanges},
      {"update_database_filters", {"udf"}, UpdateDatabaseFilters, R::kBeforeDispatch, true, W::kChanges},
      {"rebuild_database_filters", {"rdf"}, RebuildDatabaseFilters, R::kBeforeDispatch, true, W::kChanges},
      {"remove_database_data", {"rdd"}, RemoveDatabaseDataAction, R::kBeforeDispatch, true, W::kChanges},
      {"merge_database", {"md"}, MergeDatabaseAction, R::kBeforeDispatch, true, W::kChanges},
      {"export_database", {"ed"}, ExportDatabaseAction, R::kHandler, true, W::kChanges},
      {"import_database", {"id"}, ImportDatabaseAction, R::kBeforeDispatch, true, W::kChanges},
      {"send_report_by_email", {"srbe", "svbe"}, SendReportByEmail, R::kHandler, true, W::kChanges},
      {"export_csv_table", {"ect", "evt", "export_view_table"}, ExportCSVTable, R::kHandler, true, W::kReads},
      {"generate_all_report_files", {"garf", "ghf", "generatehtmlfiles", "generate_html_files"},
       run_command_line_report_template, R::kHandler, true, W::kChanges},
      {"generate_report_files", {"grf"}, write_report_files, R::kHandler, true, W::kChanges},
      {"list_profiles", {"lp"}, ListProfiles, R::kNone, true, W::kReads},
      {"list_reports", {"lr"}, ListReports, R::kHandler, true, W::kReads},
      {"list_log_fields", {"llf"}, ListLogFields, R::kHandler, true, W::kReads},
      {"list_database_fields", {"ldf"}, ListDatabaseFields, R::kHandler, true, W::kReads},
      {"execute_sql_query", {"esq"}, execute_sql_query, R::kHandler, false, W::kReads},
      {"update_installation", {"ui"}, update_installation, R::kNone, true, W::kChanges},
      {"talkback", {"t"}, talkback, R::kNone, true, W::kChanges},
      {"run_scheduler_task", {"rst"}, RunSchedulerTaskAction, R::kNone, true, W::kChanges},
      {"start_parsing_server", {"sps"}, StartParsingServerAction, R::kHandler, false, W::kChanges},
      {"convert_70_database", {"c70d"}, Convert70Database, R::kHandler, true, W::kChanges},
      {"convert_database_7_to_8", {"cd7t8"}, ConvertDatabase7To8, R::kHandler, true, W::kChanges},
  };
}

// Deletes a file or a whole tree (links removed, never followed); nothing when absent.
void DeleteIfPresent(ThreadStruct* ts, const sstring& path) {
  if (!FileExists(ts, path)) return;
  DeletePath(ts, path, true, false, false);
}

// The message by which a writing action is refused while another task writes its
// profile's database; null for the actions that do not write it.
const char* WritingActionMessageKey(const char* action) {
  static const struct {
    const char* action;
    const char* key;
  } kWritingActions[] = {
      {"build_database", "$lang_messages.ERROR_CANT_BUILD_DATABASE_WRITING"},
      {"update_database", "$lang_messages.ERROR_CANT_UPDATE_DATABASE_WRITING"},
      {"remove_database_data", "$lang_messages.ERROR_CANT_REMOVE_DATABASE_DATA_WRITING"},
      {"rebuild_database_indices", "$lang_messages.ERROR_CANT_BUILD_DATABASE_INDICES_WRITING"},
      {"rebuild_database_hierarchies", "$lang_messages.ERROR_CANT_BUILD_DATABASE_HIERARCHIES_WRITING"},
      {"rebuild_cross_reference_tables", "$lang_messages.ERROR_CANT_BUILD_DATABASE_XREFS_WRITING"},
  };
  for (const auto& entry : kWritingActions)
    if (strcmp(entry.action, action) == 0) return entry.key;
  return nullptr;
}

// The writing actions that wait for another writer to finish instead of refusing: they
// only extend or recompute what the database holds.
bool WaitsForWritingAction(const char* action) {
  for (const char* name : {"update_database_hierarchy_tables", "update_cross_reference_table",
                           "update_database_filters", "rebuild_database_filters"})
    if (strcmp(name, action) == 0) return true;
  return false;
}

// The locks a run's action holds on its profile's database, given up when the run
// ends, also when it ends with an error.
struct RunDatabaseLocks {
  ThreadStruct* ts;
  ~RunDatabaseLocks() {
    delete ts->profileWriteLock;  // unlocks
    ts->profileWriteLock = nullptr;
    if (ts->databaseLock != nullptr) {
      ts->databaseLock->Release();
      delete ts->databaseLock;
      ts->databaseLock = nullptr;
    }
  }
};

// The report tables the run's templates made go with the run, also when it fails.
struct RunReportTables {
  ThreadStruct* ts;
  ~RunReportTables() { DropReportWorkTables(ts); }
};

// A command-line run that starts the web server without being asked to with -ws: one
// without arguments, and one that names no action, page or report and sets configuration
// values by their dotted paths (-preferences.server.server_hostname 0.0.0.0).
bool StartsWebServerByDefault(ThreadStruct* ts) {
  const std::vector<sstring>& arguments = ts->gs->commandLineArguments;
  if (arguments.size() <= 1) return true;
  if (!CommandLineValueRun(ts, "action").IsEmpty() || !CommandLineValueRun(ts, "display_page").IsEmpty() ||
      !CommandLineValueRun(ts, "generate_report").IsEmpty())
    return false;
  bool dottedPath = false;
  for (size_t i = 1; i < arguments.size(); i += 2) {
    const sstring& name = arguments[i];
    if (name.StartsWithChar('-') && name.FindChar('.') > 1) dottedPath = true;
  }
  return dottedPath;
}

// Step 22: a database action needs its profile, and every cache made from the old
// database goes first.
void PrepareDatabaseAction(ThreadStruct* ts, const BuiltinAction& action) {
  if (ts->gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
  sstring profile = CurrentProfileName(ts);
  // The name becomes part of paths: it must stay one name inside its folder.
  if (!IsSafeFileName(profile.text)) {
    SetErrorParameter(ts, 1, profile);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
  }
  // A writing action is refused while another task writes the profile, before anything
  // of the database is touched; from here on it holds the profile's write lock, so no
  // second writer passes this check until the action has ended.
  if (const char* key = WritingActionMessageKey(action.name)) LockProfileDatabaseForWriting(ts, key, false);
  if (action.handler != nullptr && WaitsForWritingAction(action.name)) WaitToLockProfileDatabaseForWriting(ts);
  // Nothing is deleted for an action that cannot run in this build.
  if (action.handler == nullptr) return;
  sstring data = get_log_analysis_info_directory();
  sstring name(action.name);
  if (name != "update_database" && name != "update_database_hierarchy_tables" &&
      name != "update_cross_reference_table") {
    DeleteIfPresent(ts, JoinPath(JoinPath(data, "ProfileCache"), profile));
    DeleteIfPresent(ts, JoinPath(JoinPath(data, "profiles_cache"), profile));
    sstring tables = JoinPath(ProfileDatabaseDirectory(ts), "Tables");
    std::list<sstring> entries;
    ListDirectory(ts, tables, entries, false);
    for (const sstring& entry : entries)
      if (entry.StartsWith("rep_")) DeleteIfPresent(ts, JoinPath(tables, entry));
    DeleteIfPresent(ts, JoinPath(JoinPath(JoinPath(data, "WebServerRoot"), "graphs"), profile));
  }
  // The temporary folder's graphs, only once the server paths name the folder: never a
  // path relative to the working directory.
  sstring temporary = ts->temporaryDirectoryPathname;
  if (!temporary.IsEmpty() && temporary.StartsWithChar('/'))
    DeleteIfPresent(ts, JoinPath(JoinPath(temporary, "graphs"), profile));
}

// Step 30: the actions of the root node `actions` that the action names. True when one
// matched.
bool RunConfigurationDefinedActions(ThreadStruct* ts, sstring action) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* actions = gs->root->GetSubnode(ts, "actions", false, false, false, true);
  if (actions == nullptr) return false;
  bool matched = false;
  int64_t count = actions->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* node = actions->GetSubnodeByNumber(ts, i);
    bool matches = action == node->GetName();
    // Every configured action has a shortcut: a missing one is the lookup error.
    if (!matches) matches = action == node->GetSubnode(ts, "shortcut")->GetStringValue(ts);
    if (!matches) continue;
    matched = true;
    sstring name(node->GetName());
    if (InRequestMode(ts))
      RAISE_MESSAGE(ts, "You cannot access network actions with the 'action=' option; use dp=action instead");
    config_set_sstring(ts, gs->commandLine, "action", name);
    action = name;
    if (OptionalBool(ts, node, "requires_profile") && gs->currentProfile == nullptr) {
      sstring message = sstring("This action (") + EscapeForMessage(name) + ") requires a profile to be specified with -p";
      RAISE_MESSAGE(ts, message.text);
    }
    if (ConfigNode* parameters = node->GetSubnode(ts, "parameters", false, false, false, true)) {
      int64_t n = parameters->NumNodes(ts);
      for (int64_t k = 0; k < n; k++) {
        ConfigNode* parameter = parameters->GetSubnodeByNumber(ts, k);
        if (!OptionalBool(ts, parameter, "required")) continue;
        sstring path = sstring("action_parameters.") + parameter->GetName();
        ConfigNode* value = gs->root->GetSubnode(ts, path.text, false, false, false, true);
        if (value == nullptr || sstring(value->GetStringValue(ts)) == "(unspecified)") {
          sstring message = sstring("The -") + OptionalValue(ts, parameter, "shortcut") + " (" + parameter->GetName() +
                            ") parameter is required, for the " + name + " action";
          RAISE_MESSAGE(ts, EscapeForMessage(message).text);
        }
      }
    }
    ConfigNode* expression = node->GetSubnode(ts, "expression");
    ConfigNode* result;
    {
      SourcePlace place(ts, expression);
      delete_ConfigNode(ts, ts->EvaluateCodeText("include 'lib.action'"));
      result = ts->EvaluateCode(expression);
    }
    sstring text(result->GetStringValue(ts));
    delete_ConfigNode(ts, result);
    WriteActionOutput(ts, text.text);
  }
  return matched;
}

}  // namespace

const std::vector<BuiltinAction>& BuiltinActionTable() {
  static const std::vector<BuiltinAction>* table = new std::vector<BuiltinAction>(MakeActionTable());
  return *table;
}

const BuiltinAction* FindBuiltinAction(const char* name) {
  for (const BuiltinAction& action : BuiltinActionTable())
    if (strcmp(action.name, name) == 0) return &action;
  return nullptr;
}

void RaiseNotAvailableYet(ThreadStruct* ts, const char* what) {
  sstring message = sstring(what) + " is not available in this build yet";
  RAISE_MESSAGE(ts, EscapeForMessage(message).text);
}

void ListProfiles(ThreadStruct* ts) {
  // A web request lists only the profiles its user may see.
  for (ConfigNode* profile : SortedProfiles(ts))
    if (!InRequestMode(ts) || UserMaySeeProfile(ts, profile->GetName()))
      WriteActionOutput(ts, (sstring(profile->GetName()) + "\n").text);
}

void RunForMatchingProfiles(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  const std::vector<sstring>& arguments = gs->commandLineArguments;
  std::vector<sstring> list;
  sstring pattern;
  size_t position = 0;
  for (size_t i = 1; i < arguments.size(); i++) {
    list.push_back(arguments[i]);
    if (i >= 2 && arguments[i - 1] == "-p") {
      const sstring& value = arguments[i];
      if (value == "*") {
        pattern = "*";
        position = list.size() - 1;
      } else if (value.StartsWith("pattern:")) {
        pattern = value.SubstringFrom(8);
        position = list.size() - 1;
      }
    }
  }
  if (pattern.IsEmpty()) return;

  ProfilePattern profilePattern(ts, sstring(WildcardToRegexp(ts, pattern, true)));

  // Each child finds this data directory whatever its working directory holds.
  for (const sstring& argument : VedIvuzidarInfoArguments()) list.push_back(argument);
  sstring program = own_executable_command();
  std::vector<sstring> failed;
  for (ConfigNode* profile : SortedProfiles(ts)) {
    sstring name(profile->GetName());
    if (name == "default_profile") continue;
    bool matches = profilePattern.Matches(name.text);
    if (!matches) {
      sstring label = OptionalValue(ts, profile, "label");
      matches = !label.IsEmpty() && profilePattern.Matches(label.text);
    }
    if (!matches) continue;
    // The child is given the name as the option reader looks it up. Such a name is
    // never "*" nor "pattern:...", so the child runs one profile and never fans out
    // again, whatever the profile's own name looks like.
    list[position] = sstring(ToIdentifier(ts, name.text));
    if (RunForegroundProcess(ts, program.text, list) != 0) failed.push_back(name);
  }
  // A child that failed, or could not be started, fails the whole run; the children
  // have shown their own errors.
  if (!failed.empty()) {
    sstring names;
    for (const sstring& name : failed) names += (names.IsEmpty() ? "" : ", ") + name;
    SetErrorParameter(ts, 1, names);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_PROFILE_RUNS_FAILED");
  }
  RAISE_MESSAGE(ts, "No error -- exit");
}

void StartRunning(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  RunDatabaseLocks runLocks{ts};
  RunReportTables reportTables{ts};
  // 1-3. The server's host name is not worked out here: only the web server reads it,
  // and it works it out itself before it listens (asking the system for the machine's
  // addresses costs every other action a dozen system calls).
  set_template_globals(ts);
  SetSessionId(ts);
  RunForMatchingProfiles(ts);

  // 4-5. The options: the command line, then the extra options of the environment,
  // which win where both name the same option.
  ReadCommandLineConfig(ts);
  if (const char* extra = getenv("QUORLIN_EXTRA_OPTIONS"))
    parse_config_sstring(ts, gs->root, sstring(extra), "QUORLIN_EXTRA_OPTIONS", 1);
  // Every option is read now: the verbose letters are read again while an unknown one
  // still ends a command-line run, before any work starts; later an unknown letter is
  // only reported.
  ts->debugFlagsParsed = false;
  ts->GetDebugStream(DebugCategoryOfLetter('e'));
  SetUnknownVerboseLetterEndsProcess(false);

  // 6-10.
  SetUseSQLDatabase(ts);
  sstring action = CommandLineValueRun(ts, "action");
  if (!InRequestMode(ts) && !gs->requestFromWebServer && !IsSubordinateProcess() &&
      action != "export_csv_table" && action != "ect") {
    sstring banner = ExpandedText(ts, "$lang_messages.BANNER_MESSAGE");
    if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('g'))) {
      *d << banner;
      if (!banner.EndsWithChar('\n')) *d << "\n";
      d->flush();
    }
  }
  WriteStartValues(ts);
  find_log_analysis_info_directory(ts, false);
  restore_output_stream(ts);
  CreateEmergencySpace(ts);

  // 11-16.
  sstring displayPage = CommandLineValueRun(ts, "display_page");
  if (displayPage.StartsWith("docs.") && gs->root != nullptr) {
    ConfigNode* user = gs->root->GetSubnode(ts, "webvars.username", false, false, false, false);
    ConfigNode* password = gs->root->GetSubnode(ts, "webvars.password", false, false, false, false);
    if (user != nullptr && password != nullptr)
      CheckLogin(ts, sstring(user->GetStringValue(ts)), sstring(password->GetStringValue(ts)), false);
  }
  if (displayPage == "login") ts->skipAuthentication = true;
  if (InRequestMode(ts)) {
    set_saved_login_cookies(ts);
    // A request that names neither a page nor an action (no options, or only the
    // set-up token of the URL the server prints) shows the start page, to a known caller
    // only.
    bool namesNothing = displayPage.IsEmpty() && CommandLineValueRun(ts, "action").IsEmpty();
    if (gs->requestFromWebServer && (gs->requestOptionWordCount == 1 || namesNothing)) {
      AuthenticateRequest(ts);
      displayPage = "templates.index";
      config_set_sstring(ts, gs->commandLine, "display_page", displayPage);
    }
  }
  if (gs->currentProfile != nullptr) RefreshConfigCaches(ts);

  // 17-18. No arguments at all, or only configuration values: the web server (with
  // those values).
  if (!InRequestMode(ts) && StartsWebServerByDefault(ts) && !OptionalBool(ts, gs->commandLine, "web_server")) {
    config_set_bool(ts, gs->commandLine, "web_server", true);
    ConfigNode* preferences = gs->root->GetSubnode(ts, "preferences");
    if (OptionalValue(ts, preferences, "server.server_hostname").IsEmpty())
      config_set_string(ts, preferences, "server.server_hostname", "localhost");
  }
  if (!InRequestMode(ts) && OptionalBool(ts, gs->commandLine, "web_server") && !IsWebServerStarted())
    RunWebServer(ts);

  // 19-21.
  PostConfigSetup(ts);
  select_interface_language(ts);
  ts->subprocessNumber = parse_signed_integer(OptionalValue(ts, gs->internal, "subprocess").text);
  action = CommandLineValueRun(ts, "action");
  const BuiltinAction* builtin = FindBuiltinAction(action.text);

  // An action from the web runs only for a known caller who may run it; the login page's
  // exemption covers showing that page, never an action.
  if (InRequestMode(ts) && !action.IsEmpty()) {
    AuthenticateRequest(ts);
    CheckWebRequest(ts);
  }

  // 22.
  if (builtin != nullptr && builtin->profileRule == ActionProfileRule::kBeforeDispatch)
    PrepareDatabaseAction(ts, *builtin);

  // 23-24.
  bool endTaskDue = false;
  sstring profileName = CurrentProfileName(ts);
  if (!action.IsEmpty() && action != "start_parsing_server" && action != "execute_sql_query") {
    TaskLog(ts, "BEGIN_TASK", action, profileName, TaskLogRemoteHost(ts), "", "", "");
    endTaskDue = true;
  }
  if (gs->currentProfile != nullptr && ts->progressMeter == nullptr) {
    ts->progressMeter = new ProgressMeter(ts);
    ts->progressMeter->SetProfileName(profileName);
  }

  // 25-28.
  if (gs->userAgent.Contains("MSIE") && gs->userAgent.Contains("Mac_PowerPC")) RaiseNotAvailableYet(ts, "Page display");
  if (gs->volatileRoot->GetSubnode(ts, "task_originator", false, false, false, false) == nullptr)
    config_set_string(ts, gs->volatileRoot, "task_originator", "command_line");
  if (!displayPage.IsEmpty()) {
    DisplayPage(ts, displayPage.text);
    return;
  }
  if (!CommandLineValueRun(ts, "generate_report").IsEmpty()) RAISE_MESSAGE(ts, "GenerateReport() is deprecated");

  // 29-31.
  std::string webOutput;
  if (builtin != nullptr) {
    if (builtin->handler == nullptr) {
      sstring what = sstring("The action '") + action + "'";
      RaiseNotAvailableYet(ts, what.text);
    }
    if (builtin->profileRule == ActionProfileRule::kHandler && gs->currentProfile == nullptr)
      RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
    if (InRequestMode(ts)) {
      ActionOutputCapture capture(ts);
      builtin->handler(ts);
      webOutput = capture.Text();
    } else {
      builtin->handler(ts);
    }
  } else if (!RunConfigurationDefinedActions(ts, action)) {
    if (!action.IsEmpty()) {
      sstring message = sstring("Internal: Unknown action specified: '") + action + "'";
      RAISE_MESSAGE(ts, EscapeForMessage(message).text);
    }
    RAISE_MESSAGE(ts, "No action specified (use -a)");
  }

  // 32.
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->Kill(true);
    delete ts->progressMeter;
    ts->progressMeter = nullptr;
  }
  if (endTaskDue) {
    TaskLog(ts, "END_TASK", CommandLineValueRun(ts, "action"), profileName, TaskLogRemoteHost(ts), "", "", "");
  }
  // An action asked for by a web request answers with a page: what ran, what it printed.
  if (InRequestMode(ts) && builtin != nullptr) ShowWebActionResult(ts, builtin->name, webOutput.c_str());
}
