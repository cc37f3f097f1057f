#include "program/command_line_help.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "program/run.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"

namespace {

// The options (their names under command_line) each built-in action reads besides -a
// and -p, in the order the help shows them.
struct ActionOptions {
  const char* action;
  std::vector<const char*> options;
};

const std::vector<ActionOptions>& BuiltinActionOptions() {
  static const std::vector<ActionOptions> table = {
      {"print_items", {"field_name"}},
      {"print_subitems", {"field_name"}},
      {"print_values", {"date_filter"}},
      {"process_logs", {"output_file"}},
      {"rebuild_database_indices", {"field_name"}},
      {"rebuild_database_hierarchies", {"field_name"}},
      {"update_database_hierarchy_tables", {"field_name", "force_rebuild"}},
      {"update_cross_reference_table", {"cross_reference_table"}},
      {"remove_database_data", {"filters", "date_filter"}},
      {"export_database", {"directory"}},
      {"import_database", {"directory"}},
      {"convert_database_7_to_8", {"directory", "sql_database_name"}},
      {"generate_report_files",
       {"report_name", "output_directory", "output_file", "output_format_type", "filters", "date_filter"}},
      {"generate_all_report_files", {"output_directory", "filters", "date_filter"}},
      {"export_csv_table", {"report_name", "output_file", "filters", "date_filter"}},
      {"send_report_by_email",
       {"report_name", "recipient_address", "return_address", "report_email_subject", "smtp_server", "filters",
        "date_filter"}},
      {"execute_sql_query", {"sql_query"}},
      {"run_scheduler_task", {"task_node_name"}},
      {"start_parsing_server", {"parsing_server_hostname", "parsing_server_port"}},
  };
  return table;
}

// The options every run may take, shown first.
const char* const kGeneralOptions[] = {"action", "profile", "verbose", "language", "web_server"};

// Where the text of an entry starts on its line.
const size_t kTextColumn = 30;

ConfigNode* Subnode(ThreadStruct* ts, ConfigNode* node, const std::string& path) {
  return node != nullptr ? node->GetSubnode(ts, path.c_str(), false, false, false, false) : nullptr;
}

std::string Value(ThreadStruct* ts, ConfigNode* node, const std::string& path) {
  ConfigNode* found = Subnode(ts, node, path);
  return found != nullptr ? std::string(found->GetStringValue(ts)) : std::string();
}

// A text of lang_messages, expanded; "" when the language has none.
std::string Words(ThreadStruct* ts, const std::string& path) {
  std::string text = Value(ts, ts->gs->currentLanguage, "lang_messages." + path);
  return text.empty() ? text : std::string(ExpandLangExpression(ts, text.c_str()));
}

// "  <head>" and the text at kTextColumn, or on a line of its own below a long head.
void AddEntry(std::string& out, const std::string& indent, const std::string& head, const std::string& text) {
  std::string line = indent + head;
  if (!text.empty()) {
    if (line.size() + 1 < kTextColumn) {
      line.append(kTextColumn - line.size(), ' ');
    } else {
      line += "\n" + std::string(kTextColumn, ' ');
    }
    line += text;
  }
  out += line + "\n";
}

// One option of command_line: its short form from option_info ("-rn"), the placeholder
// of its value and what it is, from the language.
void AddOption(ThreadStruct* ts, std::string& out, const std::string& indent, const char* option) {
  ConfigNode* root = ts->gs->root;
  std::string shortcut = Value(ts, root, std::string("option_info.command_line.") + option + ".shortcut");
  std::string name = shortcut.empty() ? std::string("command_line.") + option : shortcut;
  std::string words = "command_line_help.options." + std::string(option);
  std::string value = Words(ts, words + ".placeholder");
  AddEntry(out, indent, "-" + name + (value.empty() ? "" : " " + value), Words(ts, words + ".text"));
}

struct HelpAction {
  std::string name;
  std::vector<std::string> shortForms;
  std::string text;
  bool needsProfile = false;
  // Built-in: the option names; configured: the node of the action.
  std::vector<const char*> options;
  ConfigNode* configured = nullptr;
};

std::vector<HelpAction> Actions(ThreadStruct* ts) {
  std::vector<HelpAction> actions;
  for (const BuiltinAction& builtin : BuiltinActionTable()) {
    // An action whose subsystem this build lacks is no action to offer.
    if (builtin.handler == nullptr) continue;
    HelpAction action;
    action.name = builtin.name;
    for (const char* form : builtin.shortForms) action.shortForms.push_back(form);
    action.text = Words(ts, "command_line_help.actions." + action.name);
    action.needsProfile = builtin.profileRule != ActionProfileRule::kNone;
    for (const ActionOptions& entry : BuiltinActionOptions())
      if (action.name == entry.action) action.options = entry.options;
    actions.push_back(action);
  }
  // A configured action of the same name as a built-in one never runs.
  if (ConfigNode* configured = Subnode(ts, ts->gs->root, "actions")) {
    int64_t count = configured->NumNodes(ts);
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* node = configured->GetSubnodeByNumber(ts, i);
      if (FindBuiltinAction(node->GetName()) != nullptr) continue;
      HelpAction action;
      action.name = node->GetName();
      std::string shortcut = Value(ts, node, "shortcut");
      if (!shortcut.empty()) action.shortForms.push_back(shortcut);
      std::string label = Value(ts, node, "label");
      action.text = label.empty() ? label : std::string(ExpandLangExpression(ts, label.c_str()));
      action.needsProfile = Value(ts, node, "requires_profile") == "true";
      action.configured = node;
      actions.push_back(action);
    }
  }
  std::sort(actions.begin(), actions.end(), [](const HelpAction& a, const HelpAction& b) { return a.name < b.name; });
  return actions;
}

// The parameters of a configured action: -<shortcut> <name>, and whether it must be
// given or what it is when not.
void AddParameters(ThreadStruct* ts, std::string& out, ConfigNode* action) {
  ConfigNode* parameters = Subnode(ts, action, "parameters");
  if (parameters == nullptr) return;
  int64_t count = parameters->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* parameter = parameters->GetSubnodeByNumber(ts, i);
    std::string name = parameter->GetName();
    std::string shortcut = Value(ts, parameter, "shortcut");
    std::string head = "-" + (shortcut.empty() ? name : shortcut) + " <" + name + ">";
    std::string text = Value(ts, parameter, "label");
    if (!text.empty()) text = ExpandLangExpression(ts, text.c_str());
    std::string note;
    if (Value(ts, parameter, "required") == "true") {
      note = Words(ts, "COMMAND_LINE_HELP_REQUIRED");
    } else if (ConfigNode* fallback = Subnode(ts, parameter, "default")) {
      std::string given = fallback->GetStringValue(ts);
      if (!given.empty()) note = Words(ts, "COMMAND_LINE_HELP_DEFAULT") + " " + given;
    }
    if (!note.empty()) text += (text.empty() ? "" : " ") + std::string("(") + note + ")";
    AddEntry(out, "      ", head, text);
  }
}

void AddActions(ThreadStruct* ts, std::string& out, const std::vector<HelpAction>& actions, bool needProfile) {
  for (const HelpAction& action : actions) {
    if (action.needsProfile != needProfile) continue;
    std::string head = action.name;
    if (!action.shortForms.empty()) {
      head += " (";
      for (size_t i = 0; i < action.shortForms.size(); i++) head += (i == 0 ? "" : ", ") + action.shortForms[i];
      head += ")";
    }
    AddEntry(out, "  ", head, action.text);
    for (const char* option : action.options) AddOption(ts, out, "      ", option);
    if (action.configured != nullptr) AddParameters(ts, out, action.configured);
  }
}

}  // namespace

sstring CommandLineHelpText(ThreadStruct* ts) {
  // The head is a message text, expanded as the language's template and then once more
  // as a string expression.
  sstring once(ExpandLangExpression(ts, "$lang_messages.COMMAND_LINE_HELP"));
  std::string out = ExpandExpressionText(ts, once.text);
  if (!out.empty() && out.back() != '\n') out += "\n";
  out += "\n" + Words(ts, "COMMAND_LINE_HELP_OPTIONS") + "\n";
  for (const char* option : kGeneralOptions) AddOption(ts, out, "  ", option);
  out += Words(ts, "COMMAND_LINE_HELP_MORE_OPTIONS") + "\n";
  std::vector<HelpAction> actions = Actions(ts);
  out += "\n" + Words(ts, "COMMAND_LINE_HELP_PROFILE_ACTIONS") + "\n";
  AddActions(ts, out, actions, true);
  out += "\n" + Words(ts, "COMMAND_LINE_HELP_OTHER_ACTIONS") + "\n";
  AddActions(ts, out, actions, false);
  out += "\n" + Words(ts, "COMMAND_LINE_HELP_END");
  return sstring(out.c_str());
}
