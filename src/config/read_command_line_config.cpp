#include "config/read_command_line_config.h"

#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/secret_masking.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

constexpr const char* kDefaultRefusedCharacters = "[^a-zA-Z0-9_]";

bool IsWebRun(ThreadStruct* ts) { return ts->gs->cgiMode || ts->gs->webOrCGIMode; }

// Outside text for a message that is expanded later: the expression markers escaped, so
// it is shown and never run. It stays plain text otherwise: whatever shows the message
// escapes it for its own medium (the web pages for HTML), exactly once.
std::string MessageText(const char* text) { return EscapeForMessage(sstring(text)).text; }

// The text appended to every error raised while the pairs are applied: every token,
// the values of secret options hidden. For a message still to be expanded the tokens
// take the message form (see MessageText); for one already expanded they are final text
// and go in as they stand, since nothing decodes or expands that text again.
std::string TokenListText(const std::vector<std::string>& tokens, bool finalText) {
  std::vector<sstring> texts;
  for (const std::string& token : tokens) texts.push_back(sstring(token.c_str()));
  std::string list;
  for (const sstring& shown : MaskSecretArguments(texts)) list += (finalText ? shown.text : MessageText(shown.text)) + " ";
  return list;
}

// Set when an error raised while the pairs are applied names the option it is about
// (an unknown option, a refused value, a profile that does not exist): the list of every
// option adds nothing to such an error and is left out.
thread_local bool errorNamesItsOption = false;

void MarkErrorNamesItsOption() { errorNamesItsOption = true; }

// Appends the token list to an error raised while the pairs were applied, and raises it
// again; an error that names its option is raised again as it is. A raised error was
// expanded when it was registered (its message parameters decoded then), and is shown
// from then on as it stands.
[[noreturn]] void RethrowWithTokenList(ThreadStruct* ts, const sstring& error, const std::vector<std::string>& tokens) {
  if (errorNamesItsOption) {
    errorNamesItsOption = false;
    throw error;
  }
  bool finalText = ts->errorRegistered && ts->errorMessage == error;
  std::string where = "; while processing command line options: '" + TokenListText(tokens, finalText) + "'";
  ts->errorMessage += where.c_str();
  throw sstring(error + where.c_str());
}

[[noreturn]] void RaiseOptionError(ThreadStruct* ts, const std::string& text) {
  MarkErrorNamesItsOption();
  RAISE_MESSAGE(ts, text.c_str());
}

// A name that a request may give as the path of an option_info entry: a plain dotted
// name, nothing that lookup treats specially.
bool IsPlainOptionPath(const char* name) {
  if (name[0] == 0 || name[0] == '.') return false;
  char previous = 0;
  for (const char* p = name; *p; p++) {
    char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!plain || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return previous != '.' && strncmp(name, "root.", 5) != 0 && strncmp(name, "lang_", 5) != 0;
}

// The node an option_info entry path (the entry's name without "option_info.") sets;
// null when the current profile lacks it. createMissing as build_shortcut_map creates.
ConfigNode* OptionTargetOfPath(ThreadStruct* ts, const char* path, bool createMissing) {
  GlobalsStruct* g = ts->gs;
  if (strncmp(path, "profile.", 8) == 0) {
    const char* rest = path + 8;
    if (g->currentProfile != nullptr) return g->currentProfile->GetSubnode(ts, rest, false, false, false);
    ConfigNode* defaultProfile = g->root->GetSubnode(ts, "default_profile", false, false, createMissing);
    if (defaultProfile == nullptr) return nullptr;
    return defaultProfile->GetSubnode(ts, rest, false, false, createMissing);
  }
  return g->root->GetSubnode(ts, path, false, false, createMissing);
}

void FillShortcutMapIfEmpty(ThreadStruct* ts) {
  if (!ts->optionShortcutMap.empty()) return;
  build_shortcut_map(ts, ts->gs->root->GetSubnode(ts, "option_info"));
}

// The target a request may set: a short name of the map, or the path of an
// option_info entry.
ConfigNode* FindRequestTarget(ThreadStruct* ts, const char* name) {
  auto entry = ts->optionShortcutMap.find(sstring(name));
  if (entry != ts->optionShortcutMap.end()) return entry->second;
  if (!IsPlainOptionPath(name)) return nullptr;
  sstring entryPath = sstring("option_info.") + name;
  if (!ts->gs->root->SubnodeExists(ts, entryPath.text)) return nullptr;
  return OptionTargetOfPath(ts, name, true);
}

// The full search of the command line (step 4 of the pairs).
ConfigNode* FindCommandLineTarget(ThreadStruct* ts, const char* name) {
  GlobalsStruct* g = ts->gs;
  auto entry = ts->optionShortcutMap.find(sstring(name));
  if (entry != ts->optionShortcutMap.end()) return entry->second;
  if (name[0] == 0) return nullptr;
  ConfigNode* target = nullptr;
  if (g->currentProfile != nullptr && (target = g->currentProfile->GetSubnode(ts, name, false, false, false)))
    return target;
  if (g->commandLine != nullptr && (target = g->commandLine->GetSubnode(ts, name, false, false, false)))
    return target;
  if ((target = g->root->GetSubnode(ts, name, false, false, false))) return target;
  if (strchr(name, '.') != nullptr) return g->root->GetSubnode(ts, name, false, false, true);
  return nullptr;
}

// The refused-character expression for a target: option_info's, else an action
// parameter's own, else the default.
sstring RefusedCharacters(ThreadStruct* ts, ConfigNode* target) {
  GlobalsStruct* g = ts->gs;
  const char* fullName = target->GetFullName(ts);
  std::vector<sstring> entries{sstring("option_info.") + fullName};
  if (g->currentProfile != nullptr) {
    sstring profileName(g->currentProfile->GetFullName(ts));
    profileName += ".";
    if (strncmp(fullName, profileName.text, static_cast<size_t>(profileName.length)) == 0)
      entries.push_back(sstring("option_info.profile.") + (fullName + profileName.length));
  }
  for (const sstring& entryPath : entries) {
    ConfigNode* entry = g->root->GetSubnode(ts, entryPath.text, false, false, false, false);
    if (entry == nullptr) continue;
    ConfigNode* own = entry->GetSubnode(ts, "invalid_characters_regexp", false, false, false, false);
    if (own != nullptr) return sstring(own->GetStringValue(ts));
  }
  if (target->parentNode != nullptr && strcmp(target->parentNode->GetName(), "action_parameters") == 0) {
    ConfigNode* own = target->GetSubnode(ts, "invalid_characters_regexp", false, false, false, false);
    if (own != nullptr) return sstring(own->GetStringValue(ts));
  }
  return sstring(kDefaultRefusedCharacters);
}

void CheckUrlValue(ThreadStruct* ts, ConfigNode* target, const char* optionName, const char* value) {
  sstring expression = RefusedCharacters(ts, target);
  if (expression.IsEmpty()) return;
  regex_t compiled;
  int status = regcomp(&compiled, expression.text, REG_EXTENDED | REG_NOSUB);
  if (status != 0) {
    char reason[256];
    regerror(status, &compiled, reason, sizeof(reason));
    SetErrorParameter(ts, 1, expression);
    SetErrorParameter(ts, 2, sstring(reason));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
  }
  bool refused = regexec(&compiled, value, 0, nullptr, 0) == 0;
  regfree(&compiled);
  if (!refused) return;
  bool secret = NamesSecret(optionName) || NamesSecret(target->GetName());
  std::string shownValue = MessageText(secret ? kHiddenValue : value);
  RaiseOptionError(ts, std::string("URL validation error: parameter ") + MessageText(optionName) +
                           " contains an invalid character (value=" + shownValue +
                           "; re=" + MessageText(expression.text) + ")");
}

// The error of a profile name that names no profile, as the option gave it: with the
// names of the profiles there are (the first few), or how to make the first one.
[[noreturn]] void RaiseUnknownProfile(ThreadStruct* ts, const char* value) {
  ConfigNode* profiles = ts->gs->root->GetSubnode(ts, "profiles");
  std::vector<std::string> names;
  int64_t count = profiles->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) names.push_back(profiles->GetSubnodeByNumber(ts, i)->GetName());
  std::sort(names.begin(), names.end());
  SetErrorParameter(ts, 1, sstring(value));
  MarkErrorNamesItsOption();
  if (names.empty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_PROFILE_NONE_YET");
  const size_t kShown = 20;
  std::string list;
  for (size_t i = 0; i < names.size() && i < kShown; i++) list += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kShown) list += ", ...";
  SetErrorParameter(ts, 2, sstring(list.c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_PROFILE");
}

// Step 7 of the pairs: the option names a profile. A request naming a profile that does
// not exist selects none and leaves the name in the option: whether the caller may know
// of the profile is decided once the caller is known, and a profile the caller may not
// see answers as one that does not exist.
void SelectProfile(ThreadStruct* ts, ConfigNode* node, ConfigNode* target, const char* value, bool fromRequest) {
  GlobalsStruct* g = ts->gs;
  std::string name(value);
  if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".cfg") == 0) name.resize(name.size() - 4);
  CheckProfileNameNotReserved(ts, name.c_str());
  sstring identifier(ToIdentifier(ts, name.c_str()));
  target->AssignString(ts, identifier.text);
  target->TouchGeneration();
  ConfigNode* lookupFrom = node->IsUnderRoot(ts) || node == g->root ? g->root : node;
  sstring path = sstring("profiles.") + identifier;
  // A profile the command line names must exist; the error names the profiles there are.
  bool listProfiles = !fromRequest && lookupFrom == g->root;
  ConfigNode* profile = fromRequest && identifier.IsEmpty()
                            ? nullptr
                            : lookupFrom->GetSubnode(ts, path.text, false, !fromRequest && !listProfiles);
  if (profile == nullptr && listProfiles) RaiseUnknownProfile(ts, value);
  if (profile == nullptr) return;
  if (profile->GetSubnode(ts, "database.options.server", false, false, false) == nullptr) {
    SetErrorParameter(ts, 1, identifier);
    RAISE_MESSAGE(ts, "$lang_admin.general.profile_is_v7_profile_info");
  }
  g->currentProfile = profile;
  // A working value of the run, not a change to save.
  ConfigNode* profileName = g->internal->GetSubnode(ts, "profile_name", false, false, true);
  profileName->AssignString(ts, identifier.text);
  profileName->TouchGeneration();
  rebuild_shortcut_map(ts);
  GetRuntimeServices().SelectInterfaceLanguage(ts);
}

// Step 8 of the pairs: the option names an action; its parameters get their defaults
// and their short names.
void SetUpActionParameters(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  ConfigNode* actions = g->root->GetSubnode(ts, "actions");
  sstring requested(config_get_string(ts, g->commandLine, "action"));
  ConfigNode* parametersRoot = g->actionParameters;
  if (parametersRoot == nullptr) parametersRoot = g->root->GetSubnode(ts, "action_parameters", false, false, true);
  int64_t count = actions->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* action = actions->GetSubnodeByNumber(ts, i);
    bool matches = strcmp(action->GetName(), requested.text) == 0 ||
                   strcmp(config_get_string(ts, action, "shortcut"), requested.text) == 0;
    if (!matches) continue;
    ConfigNode* parameters = action->GetSubnode(ts, "parameters", false, false, false);
    if (parameters == nullptr) continue;
    int64_t parameterCount = parameters->NumNodes(ts);
    for (int64_t j = 0; j < parameterCount; j++) {
      ConfigNode* parameter = parameters->GetSubnodeByNumber(ts, j);
      const char* parameterName = parameter->GetName();
      ConfigNode* defaultNode = parameter->GetSubnode(ts, "default", false, false, false);
      sstring defaultText(defaultNode != nullptr ? defaultNode->GetStringValue(ts) : "(unspecified)");
      ConfigNode* slot = parametersRoot->FindDirectSubnode(ts, parameterName, strlen(parameterName));
      if (slot == nullptr) slot = new_ConfigNode_child(ts, parametersRoot, parameterName, true, true);
      slot->AssignString(ts, defaultText.text);
      slot->TouchGeneration();
      for (const char* copied : {"additional_legal_url_characters", "invalid_characters_regexp"}) {
        ConfigNode* source = parameter->GetSubnode(ts, copied, false, false, false);
        if (source == nullptr) continue;
        ConfigNode* child = slot->GetSubnode(ts, copied, false, false, true);
        child->AssignString(ts, source->GetStringValue(ts));
      }
      ts->optionShortcutMap[sstring(config_get_string(ts, parameter, "shortcut"))] = slot;
      ts->optionShortcutMap[sstring(parameterName)] = slot;
    }
  }
}

// Applies the name/value list. fromRequest: the list came from a web or CGI request,
// which may set only what option_info and the action's parameters name, with checked
// values.
void ApplyPairs(ConfigNode* node, ThreadStruct* ts, const std::vector<std::string>& list, int32_t mode,
                bool fromRequest) {
  const bool validate = fromRequest;
  errorNamesItsOption = false;
  for (size_t i = 0; i < list.size(); i += 2) {
    if (i + 1 >= list.size()) {
      RAISE_MESSAGE(ts, mode == CFG_MODE_COMMAND_LINE ? "$lang_messages.ERROR_UNEXPECTED_END_OF_COMMAND_LINE"
                                                      : "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG");
    }
    std::string name = list[i];
    const std::string& value = list[i + 1];
    if (!name.empty() && name[0] == '-') name.erase(0, 1);
    FillShortcutMapIfEmpty(ts);
    ConfigNode* target = fromRequest ? FindRequestTarget(ts, name.c_str()) : FindCommandLineTarget(ts, name.c_str());
    if (target == nullptr) {
      RaiseOptionError(ts, "Unknown command line options: '" + MessageText(name.c_str()) + "'" +
                               (fromRequest ? "" : " (QuorlinCL --help lists the options)") + "\n");
    }
    if (validate) CheckUrlValue(ts, target, name.c_str(), value.c_str());
    if (value.compare(0, 7, "_group:") == 0) {
      if (fromRequest)
        RaiseOptionError(ts, "A web request may not set the option '" + MessageText(name.c_str()) + "' to a group");
      std::string text = value.substr(7);
      ReplaceEvery(text, "%20", " ");
      ReplaceEvery(text, "\\", "\\\\");
      ParseConfigText(ts, target, text.c_str(), "group pair node", mode);
    } else if (value == "_clear") {
      if (fromRequest)
        RaiseOptionError(ts, "A web request may not clear the option '" + MessageText(name.c_str()) + "'");
      target->DeleteAllSubnodes(ts);
    } else {
      target->AssignString(ts, value.c_str());
      target->MarkModified(ts, true, false);
    }
    const char* targetName = target->GetName();
    if (strcmp(targetName, "profile") == 0 || strcmp(targetName, "read_from_config_file") == 0) {
      SelectProfile(ts, node, target, value.c_str(), fromRequest);
    } else if (strcmp(targetName, "action") == 0) {
      SetUpActionParameters(ts);
    }
  }
  // A changed verbose option is read again at the next debug test.
  ts->debugFlagsParsed = false;
}

// One argument into the expanded arguments. The command line keeps each argument whole and
// as typed ("\*" as "*", an empty argument as two double quotes). A web
// or CGI request is taken as sent: the program name, and an argument holding "=" (a
// query of pairs whose "+" are blanks of the form encoding), stay whole; any other is
// cut into words at every "+".
void ExpandArgument(ThreadStruct* ts, const sstring& argument, bool webRun, bool programName) {
  GlobalsStruct* g = ts->gs;
  auto add = [&](const std::string& text) {
    if (static_cast<int64_t>(g->expandedArgv.size()) >= kMaxExpandedArguments) {
      RaiseOptionError(ts, "Too many command line arguments (at most " + std::to_string(kMaxExpandedArguments) + ")");
    }
    g->expandedArgv.push_back(sstring(text.c_str()));
    g->expandedArgc = static_cast<int64_t>(g->expandedArgv.size());
  };
  std::string text(argument.text);
  if (!webRun) {
    ReplaceEvery(text, "\\*", "*");
    add(text.empty() ? std::string("\"\"") : text);
    return;
  }
  if (programName || text.find('=') != std::string::npos) {
    add(text);
    return;
  }
  size_t start = 0;
  for (size_t plus; (plus = text.find('+', start)) != std::string::npos; start = plus + 1) {
    if (plus > start) add(text.substr(start, plus - start));
  }
  if (start < text.size()) add(text.substr(start));
}

bool HasOwnChildMarker(ThreadStruct* ts) {
  for (const sstring& argument : ts->gs->commandLineArguments) {
    if (argument == "-ppi") return true;
  }
  return false;
}

// The command line typed by the local user. Each argument becomes one CFG token
// that reads back as the argument itself.
void ApplyTypedCommandLine(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  // Children of the program carry texts from elsewhere: only a person's own command line
  // has its "{= =}" parts evaluated.
  const bool evaluate = !HasOwnChildMarker(ts);
  std::string line;
  for (size_t i = 1; i < g->expandedArgv.size(); i++) {
    std::string text(g->expandedArgv[i].text);
    ReplaceEvery(text, "\\", "\\\\");
    if (evaluate && text.find("{=") != std::string::npos && text.find("=}") != std::string::npos) {
      ReplaceEvery(text, "$", "\\$");
      text = ExpandLangExpression(ts, text.c_str());
    }
    ReplaceEvery(text, "\"", "\\\"");
    // Blanks separate tokens, quote characters open quotes and "#" a comment: such a text
    // is quoted, and stands in the token as it is (line ends included).
    if (text.empty() || text.find_first_of(" \t\r\n'`#") != std::string::npos) text = "\"" + text + "\"";
    line += text + " ";
  }
  parse_config_sstring(ts, g->root, sstring(line.c_str()), "command line", CFG_MODE_COMMAND_LINE);
}

// The program works in its own folder, so a relative output or export folder a person
// typed would land there; it is taken from the folder the program was started in, as the
// data directory given with -laid is.
void AnchorTypedPaths(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  if (g->startFolder.IsEmpty() || g->commandLine == nullptr) return;
  for (const char* name : {"output_file", "output_directory", "directory"}) {
    ConfigNode* node = g->commandLine->GetSubnode(ts, name, false, false, false, false);
    if (node == nullptr) continue;
    sstring value(node->GetStringValue(ts));
    if (value.IsEmpty() || value.StartsWithChar('/')) continue;
    config_set_sstring(ts, g->commandLine, name, JoinPath(g->startFolder, value));
  }
}

bool IsConfigNameCharacter(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '"' && c != '\'' && c != '\\' && c != ' ';
}

// A name or value of a request, decoded once. A NUL byte cannot be held by an option
// value: it is refused rather than cutting the value short.
std::string DecodeRequestText(ThreadStruct* ts, const std::string& raw) {
  std::string decoded = DecodeQueryComponent(raw);
  if (decoded.find('\0') != std::string::npos) {
    RaiseOptionError(ts, "Invalid URL parameter: '" + MessageText(MaskSecretText(raw.c_str()).text) +
                             "'; it holds a NUL character");
  }
  return decoded;
}

// The pieces of a query joined by "&" as a name/value list: each piece is cut at its
// first "=" (a piece without one raises the missing-equals error). With decode, the
// name and the value are each decoded once, after the cutting, so that an encoded "&"
// or "=" stays inside its value.
std::vector<std::string> QueryPairs(ThreadStruct* ts, const std::string& query, bool decode) {
  std::vector<std::string> list;
  size_t start = 0;
  for (;;) {
    size_t end = query.find('&', start);
    std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = piece.find('=');
    if (equals == std::string::npos) {
      RaiseOptionError(ts, "Invalid URL parameter: '" + MessageText(MaskSecretText(piece.c_str()).text) +
                               "'; missing =");
    }
    std::string name = piece.substr(0, equals);
    std::string value = piece.substr(equals + 1);
    list.push_back(decode ? DecodeRequestText(ts, name) : name);
    list.push_back(decode ? DecodeRequestText(ts, value) : value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return list;
}

// The options of a request: one query of pairs, or words that pair up as names and
// values. Never parsed as CFG text, so nothing in it can address the root or another
// node directly; every pair goes through the request's restrictions.
void ApplyRequestOptions(ThreadStruct* ts, const std::vector<std::string>& words) {
  GlobalsStruct* g = ts->gs;
  try {
    std::vector<std::string> list;
    if (words.size() == 1) {
      list = QueryPairs(ts, words[0], true);
    } else {
      for (const std::string& word : words) list.push_back(DecodeRequestText(ts, word));
    }
    ApplyPairs(g->root, ts, list, CFG_MODE_CGI, true);
  } catch (const sstring& error) {
    RethrowWithTokenList(ts, error, words);
  }
}

// A web or CGI request.
void ApplyRequest(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  sstring agent = g->userAgent;
  if (agent.IsEmpty()) {
    const char* fromEnvironment = getenv("HTTP_USER_AGENT");
    if (fromEnvironment != nullptr) agent = fromEnvironment;
  }
  g->clientIsMSIE = agent.Contains("MSIE");
  g->clientIsMac = g->clientIsMac2 = agent.Contains("Mac");
  g->clientIsMozilla5 = agent.Contains("Mozilla/5.0");
  find_log_analysis_info_directory(ts, false);

  std::vector<std::string> words;
  std::string line;
  for (size_t i = 1; i < g->expandedArgv.size(); i++) {
    words.push_back(g->expandedArgv[i].text);
    line += words.back() + " ";
  }
  g->cgiCommandLine = line.c_str();
  ensure_default_profile_exists(ts);

  if ((g->expandedArgc == 3 || g->expandedArgc == 4) && words[0] == "view") {
    sstring name(DecodeRequestText(ts, words[1]).c_str());
    name.StripQuotes();
    if (name.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_MUST_SPECIFY_CONFIG_ON_VIEW");
    CheckRequestedConfigPath(ts, name);
    for (const char* p = name.text; *p; p++) {
      if (!IsConfigNameCharacter(*p)) {
        SetErrorParameter(ts, 1, name);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_DIR_DIVIDER_IN_CGI");
      }
    }
    // The program's own pairs, built from the checked name.
    std::vector<std::string> own = {"rfcf", name.text, "cm", "vs"};
    try {
      ApplyPairs(g->root, ts, own, CFG_MODE_COMMAND_LINE, false);
    } catch (const sstring& error) {
      RethrowWithTokenList(ts, error, own);
    }
    if (g->expandedArgc == 4) g->viewArgument = g->expandedArgv[3];
  } else if (!words.empty()) {
    ApplyRequestOptions(ts, words);
  }
  EnsureTrailingPathDividers(ts);
}

}  // namespace

void CheckProfileNameNotReserved(ThreadStruct* ts, const char* name) {
  if (strcmp(name, "*") == 0) RAISE_MESSAGE(ts, "$lang_messages.ERROR_PROFILE_NAME_RESERVED");
}

namespace {

// One place of option_info that gives a short name: the short name and the option's
// path (its entry's name without "option_info."), in the order the walk meets them.
struct ShortcutPlace {
  sstring shortcut;
  sstring path;
};

// The last walk of an option_info node on this thread. A profile selected on the command
// line builds the map again (its "profile." options now point into that profile), and so
// does a web handler per request; option_info itself is the same then, so the walk is
// kept and only the targets are looked up again. The node's generation stamp changes
// with any change at or below it, and a node made anew (at a freed node's address too)
// gets a stamp never handed out before, so an equal address and stamp mean the walk would
// meet the same entries, short names and full names.
struct ShortcutWalk {
  ConfigNode* node = nullptr;
  uint64_t generation = 0;
  std::vector<ShortcutPlace> places;
};
thread_local ShortcutWalk lastShortcutWalk;

void WalkShortcutPlaces(ThreadStruct* ts, ConfigNode* node, std::vector<ShortcutPlace>& places) {
  int64_t count = node->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* entry = node->GetSubnodeByNumber(ts, i);
    // The entry is loaded first, as a lookup of a name in it would load it. No entry of
    // option_info is the root, a language module or the docs, so a name in it is only ever
    // its own subnode: looked for directly. One without subnodes (a value, such as a short
    // name itself) has neither name and nothing below it.
    if (entry->NumNodes(ts) == 0) continue;
    for (const char* key : {"shortcut", "shortcut2"}) {
      ConfigNode* shortcut;
      {
        ConfigTreeLockHolder hold(ts);
        shortcut = entry->FindDirectSubnode(ts, key, strlen(key));
      }
      if (shortcut == nullptr) continue;
      const char* fullName = entry->GetFullName(ts);
      if (strncmp(fullName, "option_info.", 12) != 0) continue;
      places.push_back({sstring(shortcut->GetStringValue(ts)), sstring(fullName + 12)});
    }
    WalkShortcutPlaces(ts, entry, places);
  }
}

}  // namespace

void build_shortcut_map(ThreadStruct* ts, ConfigNode* node) {
  ShortcutWalk& walk = lastShortcutWalk;
  // The walk loads the node first (NumNodes), so the stamp is read after it.
  if (walk.node != node || node->generation.load() != walk.generation) {
    walk.node = nullptr;
    walk.places.clear();
    WalkShortcutPlaces(ts, node, walk.places);
    walk.node = node;
    walk.generation = node->generation.load();
  }
  // Looking the targets up may make nodes (below the root or the default profile); should
  // one land below the walked node, its stamp moves on and the next build walks again. The
  // places are held aside meanwhile, so that a build reached from inside a lookup (a file
  // loaded on the way) walks on its own instead of changing them under this loop.
  std::vector<ShortcutPlace> places;
  places.swap(walk.places);
  const uint64_t walkedGeneration = walk.generation;
  walk.node = nullptr;
  for (const ShortcutPlace& place : places) {
    ConfigNode* target = OptionTargetOfPath(ts, place.path.text, true);
    if (target == nullptr) continue;  // not an option of the current profile
    ts->optionShortcutMap[place.shortcut] = target;
  }
  if (walk.node == nullptr) {
    walk.places.swap(places);
    walk.node = node;
    walk.generation = walkedGeneration;
  }
}

void rebuild_shortcut_map(ThreadStruct* ts) {
  // Emptied first: entries of a previous profile must not point into it any more.
  ts->optionShortcutMap.clear();
  build_shortcut_map(ts, ts->gs->root->GetSubnode(ts, "option_info"));
}

void validate_url_parameter(ConfigNode*, ThreadStruct* ts, ConfigNode* target, const char* optionName,
                            const char* value) {
  if (!IsWebRun(ts)) return;
  CheckUrlValue(ts, target, optionName, value);
}

void ApplyOptionPairs(ConfigNode* node, ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                      int64_t& position, int32_t mode) {
  std::vector<std::string> all;
  for (int64_t i = 0; i < count; i++) all.push_back(tokens->Token(i));
  try {
    std::vector<std::string> list;
    if (count - position == 1) {
      // The web form: one query of pairs joined by "&".
      list = QueryPairs(ts, tokens->Token(position), false);
    } else {
      list.assign(all.begin() + position, all.end());
    }
    position = count;
    // CFG text in mode 8 is a CGI query: request text.
    ApplyPairs(node, ts, list, mode, mode == CFG_MODE_CGI);
  } catch (const sstring& error) {
    RethrowWithTokenList(ts, error, all);
  }
}

void InstallOptionPairs() { SetOptionPairsFunction(ApplyOptionPairs); }

void ReadCommandLineConfig(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  InstallOptionPairs();
  const bool webRun = IsWebRun(ts);
  g->expandedArgv.clear();
  g->expandedArgc = 0;
  for (size_t i = 0; i < g->commandLineArguments.size(); i++)
    ExpandArgument(ts, g->commandLineArguments[i], webRun, i == 0);
  if (g->executableName.IsEmpty()) g->executableName = "quorlin";
  if (!webRun) {
    ApplyTypedCommandLine(ts);
    AnchorTypedPaths(ts);
  } else {
    ApplyRequest(ts);
  }
  ConfigNode* startup = g->root->GetSubnode(ts, "webvars.startup", false, false, false);
  g->startupOptionGiven = startup != nullptr && startup->GetStringValue(ts)[0] != 0;
}
