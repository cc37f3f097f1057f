#include "program/web_access.h"

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "program/display_page.h"
#include "program/run.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"
#include "web/authentication.h"
#include "web/request_variables.h"

namespace {

// The options that name a file or folder on the server, by their names under
// command_line and their short forms.
const struct {
  const char* name;
  const char* shortcut;
} kServerPathOptions[] = {
    {"output_file", "of"},
    {"output_directory", "od"},
    {"generate_html_to_directory", "ghtd"},
    {"directory", "d"},
};

sstring CommandLineTextWebAccess(ThreadStruct* ts, const char* name) {
  ConfigNode* commandLine = ts->gs->commandLine;
  ConfigNode* node = commandLine == nullptr ? nullptr : commandLine->GetSubnode(ts, name, false, false, false, false);
  return node == nullptr ? sstring() : sstring(node->GetStringValue(ts));
}

// Answers the request with the refusal page (the alert page with the expanded message
// and the status) and ends the run quietly.
[[noreturn]] void Refuse(ThreadStruct* ts, const char* status, const char* key, const sstring& parameter) {
  GlobalsStruct* gs = ts->gs;
  SetErrorParameter(ts, 1, parameter);
  sstring message(ExpandLangExpression(ts, key));
  config_set_string(ts, gs->internal, "extra_http_headers", (std::string("Return-Code: ") + status + "\r\n").c_str());
  config_set_sstring(ts, gs->volatileRoot, "error_message", message);
  DisplayPage(ts, "templates.alert");
  RAISE_MESSAGE(ts, "No error -- exit");
}

void CheckServerPathOptions(ThreadStruct* ts) {
  for (const auto& option : kServerPathOptions)
    if (!CommandLineTextWebAccess(ts, option.name).IsEmpty())
      Refuse(ts, "403 Forbidden", "$lang_messages.ERROR_WEB_SERVER_PATH_OPTION", sstring(option.shortcut));
}

// A profile named by the request that does not exist, or that the user may not see,
// is no profile: the answer is the same.
void CheckNamedProfile(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  for (const char* option : {"profile", "read_from_config_file"}) {
    sstring name = CommandLineTextWebAccess(ts, option);
    if (name.IsEmpty()) continue;
    bool selected = gs->currentProfile != nullptr && name == gs->currentProfile->GetName();
    if (!selected || !UserMaySeeProfile(ts, name.text))
      Refuse(ts, "404 Not Found", "$lang_messages.ERROR_WEB_NO_SUCH_PROFILE", name);
  }
}

void CheckAction(ThreadStruct* ts) {
  sstring action = CommandLineTextWebAccess(ts, "action");
  const BuiltinAction* builtin = action.IsEmpty() ? nullptr : FindBuiltinAction(action.text);
  // Actions the configuration defines never run from the web (the run refuses them).
  if (builtin == nullptr) return;
  if (builtin->webUse == ActionWebUse::kChanges) {
    if (!UserIsAdministrator(ts))
      Refuse(ts, "403 Forbidden", "$lang_messages.ERROR_WEB_ACTION_ADMINISTRATORS_ONLY", action);
    if (!RequestCarriesFormToken(ts)) Refuse(ts, "403 Forbidden", "$lang_messages.ERROR_WEB_ACTION_NEEDS_FORM", action);
  }
}

}  // namespace

void CheckWebRequest(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if ((!gs->webOrCGIMode && !gs->cgiMode) || !ts->authenticated) return;
  CheckServerPathOptions(ts);
  CheckNamedProfile(ts);
  CheckAction(ts);
}

void ShowWebActionResult(ThreadStruct* ts, const char* action, const char* output) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* result = gs->volatileRoot->GetSubnode(ts, "action_result", false, false, true, false);
  config_set_string(ts, result, "action", action);
  config_set_string(ts, result, "profile", gs->currentProfile != nullptr ? gs->currentProfile->GetName() : "");
  config_set_string(ts, result, "output", output);
  DisplayPage(ts, "templates.action_result");
}
