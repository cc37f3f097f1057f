// Session, login and language built-ins: a page logs a user in or out, switches the
// interface language, chooses the profile the rest of the page works on, and manages
// the users records.

#include <cstring>
#include <deque>
#include <string>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"
#include "web/authentication.h"
#include "web/language_module.h"
#include "web/request_variables.h"
#include "web/web_builtins.h"

namespace {

// The parameters of a call, each evaluated once, in order, when the reader is made; read
// afterwards as texts or bools, in any order.
class CallParameters {
 public:
  CallParameters(ThreadStruct* ts, ConfigNode* node, int64_t count) : ts_(ts) {
    for (int64_t n = 1; n <= count; n++) values_.emplace_back(ts, EvaluateParameter(ts, PositionalParameter(ts, node, n)));
  }
  // Parameter n (1 is the first).
  sstring Text(int64_t n) const { return sstring(values_[static_cast<size_t>(n - 1)]->GetStringValue(ts_)); }
  bool Bool(int64_t n) const { return values_[static_cast<size_t>(n - 1)]->GetBoolValue(ts_); }

 private:
  ThreadStruct* ts_;
  std::deque<NodeGuard> values_;
};

ConfigNode* Empty(ThreadStruct* ts) { return new_string_value_node(ts, ""); }

ConfigNode* builtin_authenticate(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  CallParameters p(ts, node, 3);
  return new_bool_value_node(ts, CheckLogin(ts, p.Text(1), p.Text(2), p.Bool(3)));
}

// In a web request only a form of this interface posted with the session's form token
// logs out: a link, or a page of another site, cannot end somebody's session.
ConfigNode* builtin_logout(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  bool webRequest = ts->gs->webOrCGIMode || ts->gs->cgiMode;
  if (!webRequest || RequestCarriesFormToken(ts)) end_authentication_session(ts);
  return Empty(ts);
}

// user_is_administrator(), user_may_see_profile(profile_name): what the user logged in
// may do, by the rule the server's own checks apply (web/authentication.h).
ConfigNode* builtin_user_is_administrator(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_bool_value_node(ts, UserIsAdministrator(ts));
}

ConfigNode* builtin_user_may_see_profile(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  CallParameters p(ts, node, 1);
  return new_bool_value_node(ts, UserMaySeeProfile(ts, p.Text(1).text));
}

// login_form_token(): the token of the login form shown on this page.
ConfigNode* builtin_login_form_token(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_string_value_node(ts, LoginFormToken(ts).c_str());
}

ConfigNode* builtin_set_language(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  CallParameters p(ts, node, 1);
  select_language(ts, p.Text(1).text);
  return Empty(ts);
}

// The profile becomes the current one; the database object and the option caches of
// the previous profile go, so that later built-ins work on the profile chosen.
ConfigNode* builtin_set_active_profile(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  GlobalsStruct* gs = ts->gs;
  sstring name = CallParameters(ts, node, 1).Text(1);
  ConfigNode* profiles = gs->root->GetSubnode(ts, "profiles");
  profiles->NumNodes(ts);
  // One direct subnode: a dotted name never reaches into a profile.
  ConfigNode* profile = name.IsEmpty() || strchr(name.text, '.') != nullptr
                            ? nullptr
                            : profiles->FindDirectSubnode(ts, name.text, strlen(name.text));
  if (profile == nullptr) {
    if (!name.IsEmpty() && strchr(name.text, '.') == nullptr) profiles->GetSubnode(ts, name.text);  // the lookup error
    SetErrorParameter(ts, 1, EscapeForMessage(name));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
  }
  profile->NumNodes(ts);
  if (profile == gs->currentProfile) return Empty(ts);
  if (gs->theDatabase != nullptr && gs->theDatabase->ownerThread == ts) {
    delete gs->theDatabase;
    gs->theDatabase = nullptr;
  }
  gs->currentProfile = profile;
  RefreshConfigCaches(ts);
  return Empty(ts);
}

// set_user(username, password, administrator, profiles, record_name): creates or
// changes a users record (SetUserRecord); the password is stored only as a hash.
ConfigNode* builtin_set_user(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  CallParameters p(ts, node, 5);
  SetUserRecord(ts, p.Text(1).text, p.Text(2).text, p.Bool(3), p.Text(4).text, p.Text(5).text);
  return Empty(ts);
}

// delete_user(username): deletes the users record (DeleteUserRecord).
ConfigNode* builtin_delete_user(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  CallParameters p(ts, node, 1);
  DeleteUserRecord(ts, p.Text(1).text);
  return Empty(ts);
}

// set_user_password(username, password): a new password for an existing user; the
// user's access stays as it is.
ConfigNode* builtin_set_user_password(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  CallParameters p(ts, node, 2);
  SetUserPassword(ts, p.Text(1).text, p.Text(2).text);
  return Empty(ts);
}

ConfigNode* builtin_session_changes(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) { return Empty(ts); }

}  // namespace

void RegisterSessionBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_authenticate] = builtin_authenticate;
  slots[kTarvic_logout] = builtin_logout;
  slots[kTarvic_set_language] = builtin_set_language;
  slots[kTarvic_set_active_profile] = builtin_set_active_profile;
  slots[kTarvic_save_session_changes] = builtin_session_changes;
  slots[kTarvic_clear_session_changes] = builtin_session_changes;
  slots[kTarvic_set_user] = builtin_set_user;
  slots[kTarvic_delete_user] = builtin_delete_user;
  slots[kTarvic_set_user_password] = builtin_set_user_password;
  slots[kTarvic_user_is_administrator] = builtin_user_is_administrator;
  slots[kTarvic_user_may_see_profile] = builtin_user_may_see_profile;
  slots[kTarvic_login_form_token] = builtin_login_form_token;
}
