// The options of a run: the command line typed by the local user, a CGI query, the query
// of a web request (ReadCommandLineConfig and the option pairs it applies), the URL check
// of one value, and the CGI decoding of a query text. Any input gives a configured tree or
// an orderly error. A web or CGI request may create no configuration node of its own
// choosing (only the options that option_info names and the action's parameters), and it
// selects a profile only when one of its pairs names a profile option: an encoded "&" or
// "=" in a value stays part of that value.
//
// Input: a selector byte (see Mode), then NUL-separated fields: the arguments after the
// program name, or the option name and value for kValidate, or the text for kDecode.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_command_line_config.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"

namespace {

enum Mode : unsigned {
  kCommandLine,  // '0' typed by the local user
  kCgi,          // '1' a CGI request (arguments from the query, cut at "+")
  kWeb,          // '2' a request of the program's own web server (the raw query)
  kValidate,     // '3' validate_url_parameter of one value for one option
  kDecode,       // '4' url_decode_in_place of a text
  kModeCount
};

std::set<std::string> ChildNames(ConfigNode* node) {
  std::set<std::string> names;
  if (node == nullptr) return names;
  for (int64_t i = 0; i < node->SubnodeCount(); i++) names.insert(node->SubnodeAt(i)->GetName());
  return names;
}

// The names a request may bring under the root: the data directory's top-level entries
// (loaded on demand), the first names of option_info's entries and the two places options
// are created in.
std::set<std::string> LoadableRootNames(ThreadStruct* ts) {
  std::set<std::string> names{"default_profile", "action_parameters"};
  for (const auto& entry : std::filesystem::directory_iterator(fuzz::ScratchDataDirectory())) {
    names.insert(entry.path().stem().string());
  }
  ConfigNode* optionInfo = ts->gs->root->GetSubnode(ts, "option_info", false, false, false);
  if (optionInfo != nullptr) {
    std::set<std::string> entries = ChildNames(optionInfo);
    names.insert(entries.begin(), entries.end());
  }
  return names;
}

void CheckNoNodeOfItsOwn(ThreadStruct* ts, const std::set<std::string>& rootBefore,
                         const std::set<std::string>& commandLineBefore) {
  GlobalsStruct* g = ts->gs;
  std::set<std::string> allowedRoot = LoadableRootNames(ts);
  allowedRoot.insert(rootBefore.begin(), rootBefore.end());
  for (const std::string& name : ChildNames(g->root)) {
    if (allowedRoot.count(name) == 0) fuzz::Fail("a request created the configuration node '" + name + "'");
  }
  std::set<std::string> allowedCommandLine = commandLineBefore;
  ConfigNode* entries = g->root->GetSubnode(ts, "option_info.command_line", false, false, false);
  std::set<std::string> options = ChildNames(entries);
  allowedCommandLine.insert(options.begin(), options.end());
  ConfigNode* commandLine = g->root->GetSubnode(ts, "command_line", false, false, false);
  for (const std::string& name : ChildNames(commandLine)) {
    if (allowedCommandLine.count(name) == 0)
      fuzz::Fail("a request created the configuration node 'command_line." + name + "'");
  }
}

// True when a request's arguments hold a pair or argument naming a profile option (or the
// old view form), read before any decoding.
bool NamesProfileOption(const std::vector<std::string>& fields) {
  static const char* const kNames[] = {"p", "profile", "rfcf", "read_from_config_file", "view",
                                       "command_line.profile", "command_line.read_from_config_file"};
  for (const std::string& field : fields) {
    size_t start = 0;
    while (start <= field.size()) {
      size_t end = field.find_first_of("&+", start);
      if (end == std::string::npos) end = field.size();
      std::string piece = field.substr(start, end - start);
      piece = piece.substr(0, piece.find('='));
      while (!piece.empty() && (piece[0] == '-' || piece[0] == ' ')) piece.erase(0, 1);
      for (const char* name : kNames)
        if (piece == name) return true;
      start = end + 1;
    }
  }
  return false;
}

// Shows the values the options set (QUORLIN_FUZZ_VERBOSE, when reading an input by hand).
void ShowOptions(ThreadStruct* ts) {
  for (const char* path : {"command_line", "action_parameters"}) {
    ConfigNode* node = ts->gs->root->GetSubnode(ts, path, false, false, false);
    for (int64_t i = 0; node != nullptr && i < node->SubnodeCount(); i++) {
      ConfigNode* option = node->SubnodeAt(i);
      std::cerr << path << "." << option->GetName() << " = [" << option->GetStringValue(ts) << "]\n";
    }
  }
  std::cerr << "profile: " << (ts->gs->currentProfile != nullptr ? ts->gs->currentProfile->GetName() : "(none)")
            << "\n";
}

void ReadOptions(fuzz::FuzzContext& ctx, unsigned mode, const std::vector<std::string>& fields) {
  ThreadStruct* ts = ctx.ts;
  GlobalsStruct* g = ctx.gs;
  g->commandLineArguments.clear();
  g->commandLineArguments.push_back(sstring("QuorlinCL"));
  // The context serves every input: what an earlier one set goes.
  g->webOrCGIMode = false;
  g->cgiMode = false;
  if (mode == kWeb) {
    // The own server hands the whole query over as one argument.
    g->webOrCGIMode = true;
    g->commandLineArguments.push_back(sstring(fields[0].c_str()));
  } else {
    g->cgiMode = mode == kCgi;
    for (const std::string& field : fields) g->commandLineArguments.push_back(sstring(field.c_str()));
  }
  const bool request = mode != kCommandLine;
  const std::set<std::string> rootBefore = ChildNames(g->root);
  const std::set<std::string> commandLineBefore = ChildNames(g->commandLine);
  try {
    ReadCommandLineConfig(ts);
  } catch (const sstring&) {
    ctx.ClearError();
  }
  if (getenv("QUORLIN_FUZZ_VERBOSE") != nullptr) ShowOptions(ts);
  if (request) {
    CheckNoNodeOfItsOwn(ts, rootBefore, commandLineBefore);
    if (g->currentProfile != nullptr && !NamesProfileOption(fields))
      fuzz::Fail("a request selected a profile without naming a profile option");
  }
}

void Validate(fuzz::FuzzContext& ctx, const std::vector<std::string>& fields) {
  ThreadStruct* ts = ctx.ts;
  GlobalsStruct* g = ctx.gs;
  g->cgiMode = true;
  const std::string& name = fields[0];
  const std::string value = fields.size() > 1 ? fields[1] : std::string();
  try {
    rebuild_shortcut_map(ts);
    ConfigNode* target = nullptr;
    auto entry = ts->optionShortcutMap.find(sstring(name.c_str()));
    if (entry != ts->optionShortcutMap.end()) target = entry->second;
    if (target == nullptr) target = g->commandLine;
    validate_url_parameter(g->root, ts, target, name.c_str(), value.c_str());
  } catch (const sstring&) {
    ctx.ClearError();
  }
}

void Decode(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  const size_t length = strlen(buffer.data());
  url_decode_in_place(buffer.data());
  if (strlen(buffer.data()) > length) fuzz::Fail("URL decoding made a text longer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, kModeCount, 64);
  if (input.selector == kDecode) {
    Decode(input.fields[0]);
    return 0;
  }
  fuzz::FuzzContext ctx(fuzz::Surroundings::kDataDirectory);
  if (input.selector == kValidate)
    Validate(ctx, input.fields);
  else
    ReadOptions(ctx, input.selector, input.fields);
  return 0;
}
