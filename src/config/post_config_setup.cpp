#include "config/post_config_setup.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/closest_names.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"

namespace {

struct ActionAlias {
  const char* alias;
  const char* action;
};

// Every alias of a built-in action, and (with alias == action) the action names.
const ActionAlias kActionAliases[] = {
    {"build_database", "build_database"},
    {"createdatabase", "build_database"},
    {"create_database", "build_database"},
    {"cd", "build_database"},
    {"bd", "build_database"},
    {"update_database", "update_database"},
    {"updatedatabase", "update_database"},
    {"ud", "update_database"},
    {"rebuild_database_indices", "rebuild_database_indices"},
    {"rdi", "rebuild_database_indices"},
    {"rebuild_database_hierarchies", "rebuild_database_hierarchies"},
    {"rdh", "rebuild_database_hierarchies"},
    {"update_database_hierarchy_tables", "update_database_hierarchy_tables"},
    {"udht", "update_database_hierarchy_tables"},
    {"clean_up_database", "clean_up_database"},
    {"cud", "clean_up_database"},
    {"rebuild_cross_reference_tables", "rebuild_cross_reference_tables"},
    {"rcrt", "rebuild_cross_reference_tables"},
    {"update_cross_reference_table", "update_cross_reference_table"},
    {"ucrt", "update_cross_reference_table"},
    {"update_database_filters", "update_database_filters"},
    {"udf", "update_database_filters"},
    {"rebuild_database_filters", "rebuild_database_filters"},
    {"rdf", "rebuild_database_filters"},
    {"process_logs", "process_logs"},
    {"pl", "process_logs"},
    {"convert_61_database", "convert_61_database"},
    {"c61d", "convert_61_database"},
    {"convert61database", "convert_61_database"},
    {"view_statistics", "view_statistics"},
    {"vs", "view_statistics"},
    {"viewstatistics", "view_statistics"},
    {"browsedatabase", "view_statistics"},
    {"browselog", "view_statistics"},
    {"generate_all_report_files", "generate_all_report_files"},
    {"ghf", "generate_all_report_files"},
    {"generatehtmlfiles", "generate_all_report_files"},
    {"generate_html_files", "generate_all_report_files"},
    {"garf", "generate_all_report_files"},
    {"generate_report_files", "generate_report_files"},
    {"grf", "generate_report_files"},
    {"recreate_profile", "recreate_profile"},
    {"rp", "recreate_profile"},
    {"list_reports", "list_reports"},
    {"lr", "list_reports"},
    {"list_profiles", "list_profiles"},
    {"lp", "list_profiles"},
    {"list_log_fields", "list_log_fields"},
    {"llf", "list_log_fields"},
    {"list_database_fields", "list_database_fields"},
    {"ldf", "list_database_fields"},
    {"run_scheduler_task", "run_scheduler_task"},
    {"rst", "run_scheduler_task"},
    {"execute_sql_query", "execute_sql_query"},
    {"esq", "execute_sql_query"},
    {"update_installation", "update_installation"},
    {"ui", "update_installation"},
    {"talkback", "talkback"},
    {"t", "talkback"},
    {"convert_70_database", "convert_70_database"},
    {"c70d", "convert_70_database"},
    {"convert_database_7_to_8", "convert_database_7_to_8"},
    {"cd7t8", "convert_database_7_to_8"},
    {"send_report_by_email", "send_report_by_email"},
    {"srbe", "send_report_by_email"},
    {"svbe", "send_report_by_email"},
    {"remove_database_data", "remove_database_data"},
    {"rdd", "remove_database_data"},
    {"merge_database", "merge_database"},
    {"md", "merge_database"},
    {"export_database", "export_database"},
    {"ed", "export_database"},
    {"import_database", "import_database"},
    {"id", "import_database"},
    {"export_csv_table", "export_csv_table"},
    {"evt", "export_csv_table"},
    {"ect", "export_csv_table"},
    {"export_view_table", "export_csv_table"},
    {"print_values", "print_values"},
    {"pv", "print_values"},
    {"dump_main_table", "dump_main_table"},
    {"dmt", "dump_main_table"},
    {"start_parsing_server", "start_parsing_server"},
    {"sps", "start_parsing_server"},
    {"check_cross_reference_tables_integrity", "check_cross_reference_tables_integrity"},
    {"ccrti", "check_cross_reference_tables_integrity"},
    {"check_main_table_integrity", "check_main_table_integrity"},
    {"cmti", "check_main_table_integrity"},
    {"check_itemnums_integrity", "check_itemnums_integrity"},
    {"cii", "check_itemnums_integrity"},
    {"print_subitems", "print_subitems"},
    {"ps", "print_subitems"},
    {"convert_configurations", "convert_configurations"},
    {"cc", "convert_configurations"},
    {"print_items", "print_items"},
    {"pi", "print_items"},
    {"print_integer_lists", "print_integer_lists"},
    {"pil", "print_integer_lists"},
    {"expire_database", "expire_database"},
    {"send_view_by_email", "send_view_by_email"},
};

// Names the options accept that no built-in action runs (only an action of the root's
// `actions` of that name would): never suggested for a mistyped name.
bool HasNoBuiltinHandler(const char* action) {
  for (const char* name : {"convert_61_database", "view_statistics", "expire_database", "send_view_by_email",
                           "convert_configurations"})
    if (strcmp(name, action) == 0) return true;
  return false;
}

// The action names a mistyped action most likely meant: built-in names and short forms
// (as their action's name) and the actions of the root's `actions` (by name and
// shortcut), joined by ", ".
sstring ClosestActionNames(ThreadStruct* ts, const sstring& typed, ConfigNode* configured) {
  std::vector<std::string> candidates;
  std::vector<std::string> actions;
  for (const ActionAlias& a : kActionAliases) {
    if (HasNoBuiltinHandler(a.action)) continue;
    candidates.push_back(a.alias);
    actions.push_back(a.action);
  }
  int64_t count = configured->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* action = configured->GetSubnodeByNumber(ts, i);
    candidates.push_back(action->GetName());
    actions.push_back(action->GetName());
    if (ConfigNode* shortcut = action->GetSubnode(ts, "shortcut", false, false, false, false)) {
      candidates.push_back(shortcut->GetStringValue(ts));
      actions.push_back(action->GetName());
    }
  }
  // Every close alias, shown as its action, each action once.
  std::vector<std::string> names;
  for (const std::string& close : ClosestNames(typed.text, candidates, candidates.size())) {
    for (size_t i = 0; i < candidates.size(); i++) {
      if (candidates[i] != close) continue;
      if (std::find(names.begin(), names.end(), actions[i]) == names.end()) names.push_back(actions[i]);
      break;
    }
  }
  const size_t kShown = 3;
  sstring text;
  for (size_t i = 0; i < names.size() && i < kShown; i++) text += sstring(i == 0 ? "" : ", ") + names[i].c_str();
  return text;
}

std::atomic<bool> threadsEnabled{false};

// A configured path with "\" read as "/" (data from another platform's installation).
sstring PathFromConfiguration(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return sstring(s.c_str());
}

sstring WithTrailing(const sstring& text, char divider) {
  if (text.IsEmpty() || text.EndsWithChar(divider)) return text;
  return text + divider;
}

[[noreturn]] void RefusePath(ThreadStruct* ts, const sstring& shown) {
  SetErrorParameter(ts, 1, shown);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_DIR_DIVIDER_IN_CGI");
}

// True when path names something inside folder once both are resolved (links included
// as far as they exist).
bool ContainedIn(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto t = target.begin();
  for (const std::filesystem::path& component : base) {
    if (component.empty()) continue;  // a trailing "/" of the folder
    if (t == target.end() || *t != component) return false;
    ++t;
  }
  // Something below the folder, not the folder itself.
  for (; t != target.end(); ++t) {
    if (!t->empty()) return true;
  }
  return false;
}

}  // namespace

const char* CanonicalActionName(const char* action) {
  for (const ActionAlias& a : kActionAliases) {
    if (strcmp(a.alias, action) == 0) return a.action;
  }
  return nullptr;
}

void PostConfigSetup(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  sstring action(config_get_string(ts, g->commandLine, "action"));
  if (action.IsEmpty()) return;
  if (const char* canonical = CanonicalActionName(action.text)) {
    if (strcmp(canonical, action.text) != 0) config_set_string(ts, g->commandLine, "action", canonical);
    return;
  }
  ConfigNode* actions = g->root->GetSubnode(ts, "actions");
  bool accepted = false;
  int64_t count = actions->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* configured = actions->GetSubnodeByNumber(ts, i);
    if (strcmp(configured->GetName(), action.text) == 0) {
      accepted = true;
      continue;
    }
    if (strcmp(config_get_string(ts, configured, "shortcut"), action.text) == 0) accepted = true;
  }
  if (accepted) return;
  SetErrorParameter(ts, 1, action);
  sstring closest = ClosestActionNames(ts, action, actions);
  if (closest.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_ACTION");
  SetErrorParameter(ts, 2, closest);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_ACTION_CLOSEST");
}

void compute_server_paths(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  ConfigNode* preferences = g->preferences;
  sstring url(config_get_string(ts, preferences, "server.temporary_directory_url"));
  sstring path = PathFromConfiguration(config_get_string(ts, preferences, "server.temporary_directory_pathname"));
  ts->staticUrlPrefix = "";
  if (ConfigNode* prefix = preferences->GetSubnode(ts, "server.static_url_prefix", false, false))
    ts->staticUrlPrefix = prefix->GetStringValue(ts);
  // The folders made here are where images are written and what the clean-up empties:
  // they come from the preferences only, never from webvars, which a request can set.
  sstring webServerRoot = JoinPath(get_log_analysis_info_directory(), "WebServerRoot") + "/";
  url = WithTrailing(url, '/');
  path = path.IsEmpty() ? webServerRoot : WithTrailing(path, '/');
  if (!g->cgiMode && !g->cgiVariablesPresent) {
    url = "/";
    path = webServerRoot;
  }
  ts->temporaryDirectoryUrl = url;
  ts->temporaryDirectoryPathname = path;
  if (config_get_string(ts, preferences, "server.cgi_directory")[0] == 0)
    config_set_string(ts, preferences, "server.cgi_directory", "/cgi-bin/");
  g->pictsDirectory = path + "picts/";
  g->pictsUrl = url + "picts/";
  int permissions = PermissionsPreference(ts, "server_directory_permissions");
  MakeDirectory(ts, path, false, permissions);
  MakeDirectory(ts, g->pictsDirectory, false, permissions);
  ConfigNode* picts = g->internal->GetSubnode(ts, "picts_directory", false, false, true);
  picts->AssignString(ts, g->pictsDirectory.text);
  picts->TouchGeneration();
}

void EnsureTrailingPathDividers(ThreadStruct* ts) {
  set_log_analysis_info_directory(get_log_analysis_info_directory());
  ts->temporaryDirectoryPathname = WithTrailing(ts->temporaryDirectoryPathname, '/');
  ts->temporaryDirectoryUrl = WithTrailing(ts->temporaryDirectoryUrl, '/');
}

void enable_threads() { threadsEnabled.store(true); }
bool threads_enabled() { return threadsEnabled.load(); }

void compute_server_hostname(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  const char* configured = config_get_string(ts, g->preferences, "server.server_hostname");
  if (configured[0] != 0) {
    g->serverHostname = configured;
  } else if (g->serverHostname.IsEmpty() || g->serverHostname == "(uncomputed)") {
    g->serverHostname = GetRuntimeServices().GetLocalIPAddress(ts);
  }
}

void localize_field_labels(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  if (g->currentProfile == nullptr) return;
  compute_server_paths(ts);
  ConfigNode* fields = g->currentProfile->GetSubnode(ts, "log.fields");
  ConfigNode* language = g->currentLanguage;
  if (language == nullptr) return;
  int64_t count = fields->NumNodes(ts);
  // The language's folder listed once answers for the two names of every field (three
  // looks at the folder each otherwise).
  std::unordered_set<std::string> folderNames;
  const std::unordered_set<std::string>* listed =
      language->ListDataFolderNames(ts, folderNames) ? &folderNames : nullptr;
  for (int64_t i = 0; i < count; i++) {
    sstring field(fields->GetSubnodeByNumber(ts, i)->GetName());
    sstring nameKey = sstring("FIELD_NAME_") + field;
    sstring descriptionKey = sstring("FIELD_DESCRIPTION_") + field;
    // Looked up as one name: a field name is never read as a path here.
    if (language->FindDirectSubnode(ts, nameKey.text, static_cast<size_t>(nameKey.length)) == nullptr &&
        !language->PlainSubnodeExists(ts, nameKey.text, listed)) {
      ConfigNode* added = new_ConfigNode_child_with_value(ts, language, nameKey.text, true, true, field.text);
      added->ClearModified(ts, false);
    }
    if (language->FindDirectSubnode(ts, descriptionKey.text, static_cast<size_t>(descriptionKey.length)) == nullptr &&
        !language->PlainSubnodeExists(ts, descriptionKey.text, listed)) {
      sstring description = sstring("{CAPITALIZE:") + field + "}";
      ConfigNode* added = new_ConfigNode_child_with_value(ts, language, descriptionKey.text, true, true, description.text);
      added->ClearModified(ts, false);
    }
  }
}

void localize_field_labels_if_profile(ThreadStruct* ts) {
  if (ts->gs->currentProfile != nullptr) localize_field_labels(ts);
}

void restore_output_stream(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  std::ostream* standard = g->standardOutput;
  if (g->outputStream != nullptr && g->outputStream != standard && g->outputStream != &std::cout &&
      g->outputStream != &std::cerr) {
    delete g->outputStream;
  }
  g->outputStream = standard;
}

void CheckRequestedConfigPath(ThreadStruct* ts, sstring path) {
  // Shown in the error as it arrived, escaped by the parameter store.
  sstring shown = path;
  // Decoded exactly once; the decoded text is what is checked and what is read.
  std::string decoded;
  const char* p = path.text;
  while (*p != 0) {
    if (p[0] == '%' && is_hex_digit(p[1]) && is_hex_digit(p[2])) {
      decoded.push_back(hex_pair_to_char(p[1], p[2]));
      p += 3;
    } else {
      decoded.push_back(*p++);
    }
  }
  for (char& c : decoded) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) RefusePath(ts, shown);  // NUL included
    if (c == '\\') c = '/';
  }
  // No ".." anywhere as a component: "Configs/../x" is refused before any resolving.
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    if (decoded.compare(start, end - start, "..") == 0) RefusePath(ts, shown);
    start = end + 1;
  }
  if (decoded.empty()) RefusePath(ts, shown);
  if (decoded.find('/') == std::string::npos && decoded.find(':') == std::string::npos) return;  // a bare name

  sstring dataDirectory = get_log_analysis_info_directory();
  std::string text = decoded;
  // Doubled dividers read as one.
  for (size_t at; (at = text.find("//")) != std::string::npos;) text.erase(at, 1);
  for (const char* folder : {"Configs", "TempConfigs"}) {
    std::string prefix = std::string(JoinPath(dataDirectory, folder).text) + "/";
    if (text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size() &&
        ContainedIn(std::filesystem::path(prefix), std::filesystem::path(text)))
      return;
  }
  if (text == std::string(JoinPath(dataDirectory, "DefaultConfig").text)) return;
  RefusePath(ts, shown);
}
