// The LDAP built-ins of Tarvic: sessions of the OpenLDAP client library, simple binds and
// searches. Sessions are kept in a process-wide table and handed to Tarvic as numeric ids,
// never as addresses, so an id that names no session raises an error and touches nothing.

#include <ldap.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "net/net_builtins.h"
#include "net/tls_contexts.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// One session of the library. A session may be used by any thread, one at a time; the
// mutex makes two threads that share an id wait for each other instead of corrupting it.
struct LdapSession {
  LDAP* ld = nullptr;
  std::mutex use;
};

// Sessions live until the process ends; ids start at 1 and are never reused, so "0" (a
// refused URL) and a made-up number both name nothing.
struct LdapSessionTable {
  std::mutex mutex;
  std::map<uint64_t, std::unique_ptr<LdapSession>> sessions;
  uint64_t nextId = 1;
};

// Never destroyed: threads still running at exit may hold sessions.
LdapSessionTable& Sessions() {
  static auto* table = new LdapSessionTable();
  return *table;
}

LdapSession* SessionOfId(ThreadStruct* ts, const char* text, const char* builtin) {
  LdapSessionTable& table = Sessions();
  std::lock_guard<std::mutex> hold(table.mutex);
  auto found = table.sessions.find(LeadingNumber(std::string(text)));
  if (found == table.sessions.end()) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): no LDAP session with id '" +
                       EscapeForMessage(sstring(text)).text + "'")
                          .c_str());
  }
  return found->second.get();
}

std::string TextOf(ThreadStruct* ts, ConfigNode* parameter) {
  NodeGuard value(ts, EvaluateParameter(ts, parameter));
  return value->GetStringValue(ts);
}

// The node a node-typed parameter refers to; a value that names no node is refused.
ConfigNode* NodeOf(ThreadStruct* ts, ConfigNode* value, const char* builtin, const char* parameter) {
  ConfigNode* target = value->GetNodeValue(ts);
  if (target == nullptr) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): the parameter " + parameter +
                       " is not a node")
                          .c_str());
  }
  return target;
}

void SetStatusValues(ThreadStruct* ts, int returned, int resultCode, const char* message) {
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  config_set_integer(ts, volatileRoot, "ldap_error_return_code", returned);
  config_set_integer(ts, volatileRoot, "ldap_errno", resultCode);
  config_set_string(ts, volatileRoot, "ldap_error_message", message);
  config_set_string(ts, volatileRoot, "ldap_error_message_ret", ldap_err2string(returned));
}

int SessionResultCode(LDAP* ld) {
  int code = LDAP_OTHER;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
  return code;
}

// With the preference security.tls_ca_file, the session's TLS trusts what every other TLS
// client of the program trusts: the authorities of that file and the system's store.
// Without it the library's own configuration (ldap.conf) stands. A file that cannot be
// used ends the session and raises, as it does for the other clients.
void UseProgramAuthorities(ThreadStruct* ts, LDAP* ld) {
  sstring caFile = ConfiguredCAFile(ts);
  if (caFile.IsEmpty()) return;
  int client = 0;
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, caFile.text) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, SystemCAFolder()) != LDAP_OPT_SUCCESS ||
      // The session's TLS is made anew from its own settings.
      ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client) != LDAP_OPT_SUCCESS) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    RAISE_MESSAGE(ts, (std::string("Error loading SSL CA file '") + EscapeForMessage(caFile).text + "'").c_str());
  }
}

// ldap_initialize(url): a new session for the URL; "0" when the library refuses the URL.
// No traffic yet. A TLS session (ldaps) is checked: the server's certificate must chain
// to a trusted authority (see UseProgramAuthorities) and name the host of the URL.
ConfigNode* builtin_ldap_initialize(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string url = TextOf(ts, RequiredParameter(ts, node, "url"));
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || ld == nullptr) return new_string_value_node(ts, "0");
  UseProgramAuthorities(ts, ld);
  LdapSessionTable& table = Sessions();
  std::lock_guard<std::mutex> hold(table.mutex);
  uint64_t id = table.nextId++;
  auto session = std::make_unique<LdapSession>();
  session->ld = ld;
  table.sessions[id] = std::move(session);
  return new_string_value_node(ts, std::to_string(id).c_str());
}

// ldap_bind(ld, info): a simple bind as info.dn with info.password; true on success. The
// four status values go to volatile. An empty name or password would make an
// unauthenticated bind that the server accepts without checking anything, so it fails
// here without asking the server, with the status of refused credentials.
ConfigNode* builtin_ldap_bind(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = TextOf(ts, RequiredParameter(ts, node, "ld"));
  NodeGuard infoValue(ts, EvaluateParameter(ts, RequiredParameter(ts, node, "info")));
  ConfigNode* info = NodeOf(ts, infoValue.get(), "ldap_bind", "info");
  LdapSession* session = SessionOfId(ts, id.c_str(), "ldap_bind");
  std::string dn = config_get_string(ts, info, "dn");
  std::string password = config_get_string(ts, info, "password");

  if (dn.empty() || password.empty()) {
    SetStatusValues(ts, LDAP_INVALID_CREDENTIALS, LDAP_INVALID_CREDENTIALS,
                    ldap_err2string(LDAP_INVALID_CREDENTIALS));
    return new_bool_value_node(ts, false);
  }

  int returned;
  int resultCode;
  {
    std::lock_guard<std::mutex> hold(session->use);
    int version = LDAP_VERSION3;
    ldap_set_option(session->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval credentials;
    credentials.bv_val = password.data();
    credentials.bv_len = password.size();
    returned = ldap_sasl_bind_s(session->ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    resultCode = SessionResultCode(session->ld);
  }
  // The password is not kept in this copy longer than the bind needs it.
  volatile char* wipe = password.data();
  for (size_t i = 0; i < password.size(); i++) wipe[i] = 0;
  SetStatusValues(ts, returned, resultCode, ldap_err2string(resultCode));
  return new_bool_value_node(ts, returned == LDAP_SUCCESS);
}

int ScopeOf(ThreadStruct* ts, const std::string& scope) {
  if (strcasecmp(scope.c_str(), "base") == 0) return LDAP_SCOPE_BASE;
  if (strcasecmp(scope.c_str(), "onelevel") == 0) return LDAP_SCOPE_ONELEVEL;
  // "children" has always meant the whole subtree here, the base entry included.
  if (strcasecmp(scope.c_str(), "subtree") == 0 || strcasecmp(scope.c_str(), "children") == 0)
    return LDAP_SCOPE_SUBTREE;
  RAISE_MESSAGE(ts, (std::string("Unknown scope parameter: ") + EscapeForMessage(sstring(scope.c_str())).text).c_str());
}

// Frees a search result however the reading of it ends.
struct SearchResult {
  LDAPMessage* message = nullptr;
  ~SearchResult() {
    if (message != nullptr) ldap_msgfree(message);
  }
};

void AddText(ThreadStruct* ts, ConfigNode* parent, const char* name, const std::string& text) {
  new_ConfigNode_child_with_value(ts, parent, name, true, true, text.c_str());
}

// The entries of a search result as subnodes "0", "1", ... of result: dn and
// distinguishedName, then one subnode per attribute value in the order the server sent
// them (several of the same name for a many-valued attribute).
void AddEntries(ThreadStruct* ts, LDAP* ld, LDAPMessage* message, ConfigNode* result) {
  int64_t position = 0;
  for (LDAPMessage* entry = ldap_first_entry(ld, message); entry != nullptr; entry = ldap_next_entry(ld, entry)) {
    ConfigNode* item = new_ConfigNode_child(ts, result, std::to_string(position++).c_str(), true, true);
    char* dn = ldap_get_dn(ld, entry);
    std::string dnText = dn != nullptr ? dn : "";
    ldap_memfree(dn);
    AddText(ts, item, "dn", dnText);
    AddText(ts, item, "distinguishedName", dnText);
    BerElement* ber = nullptr;
    for (char* attribute = ldap_first_attribute(ld, entry, &ber); attribute != nullptr;
         attribute = ldap_next_attribute(ld, entry, ber)) {
      std::string name = attribute;
      ldap_memfree(attribute);
      berval** values = ldap_get_values_len(ld, entry, name.c_str());
      try {
        for (int i = 0; values != nullptr && values[i] != nullptr; i++)
          AddText(ts, item, name.c_str(), std::string(values[i]->bv_val, values[i]->bv_len));
      } catch (...) {
        ldap_value_free_len(values);
        if (ber != nullptr) ber_free(ber, 0);
        throw;
      }
      ldap_value_free_len(values);
    }
    if (ber != nullptr) ber_free(ber, 0);
  }
}

// ldap_search(ld, info[, attrs]): a search with info.base, info.scope and info.filter,
// which are sent as given: the caller writes the filter, and escapes (RFC 4515) any value
// it puts into it. The result is a node of the entries found; a failed search leaves the
// status values in volatile and still gives what the server sent.
ConfigNode* builtin_ldap_search(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = TextOf(ts, RequiredParameter(ts, node, "ld"));
  NodeGuard infoValue(ts, EvaluateParameter(ts, RequiredParameter(ts, node, "info")));
  std::vector<std::string> attributes;
  ConfigNode* attrsParameter = OptionalParameter(ts, node, "attrs");
  if (attrsParameter != nullptr) {
    NodeGuard attrsValue(ts, EvaluateParameter(ts, attrsParameter));
    ConfigNode* attrs = NodeOf(ts, attrsValue.get(), "ldap_search", "attrs");
    for (int64_t i = 0, n = attrs->NumNodes(ts); i < n; i++)
      attributes.push_back(attrs->GetSubnodeByNumber(ts, i)->GetStringValue(ts));
  } else {
    attributes.push_back("*");
  }
  ConfigNode* info = NodeOf(ts, infoValue.get(), "ldap_search", "info");
  LdapSession* session = SessionOfId(ts, id.c_str(), "ldap_search");
  std::string base = config_get_string(ts, info, "base");
  std::string scopeText = config_get_string(ts, info, "scope");
  std::string filter = config_get_string(ts, info, "filter");
  int scope = ScopeOf(ts, scopeText);

  std::vector<char*> attributeList;
  for (std::string& a : attributes) attributeList.push_back(a.data());
  attributeList.push_back(nullptr);

  NodeGuard result(ts, new_ConfigNode_named(ts, nullptr, "result"));
  {
    std::lock_guard<std::mutex> hold(session->use);
    SearchResult found;
    int returned = ldap_search_ext_s(session->ld, base.c_str(), scope, filter.c_str(), attributeList.data(), 0,
                                     nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &found.message);
    if (returned != LDAP_SUCCESS) {
      char* diagnostic = nullptr;
      ldap_get_option(session->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
      std::string diagnosticText = diagnostic != nullptr ? diagnostic : "(null)";
      ldap_memfree(diagnostic);
      SetStatusValues(ts, returned, SessionResultCode(session->ld), diagnosticText.c_str());
    }
    if (found.message != nullptr) AddEntries(ts, session->ld, found.message, result.get());
  }
  ConfigNode* made = result.release();
  try {
    return new_node_value_node(ts, made);
  } catch (...) {
    delete_ConfigNode(ts, made);
    throw;
  }
}

}  // namespace

void RegisterLdapBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_ldap_initialize] = builtin_ldap_initialize;
  slots[kTarvic_ldap_bind] = builtin_ldap_bind;
  slots[kTarvic_ldap_search] = builtin_ldap_search;
}
