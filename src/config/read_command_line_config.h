// Options of a run: the command line typed by the local user, a CGI query and the query
// of a web request all end up as values in the configuration tree.
//
// The arguments become CFG text that is parsed into the root; its tokens are applied as
// option pairs (name, value): the name, with or without one leading "-", is a short
// name of option_info or of the requested action's parameters, a node of the current
// profile, of command_line or of the root, or (on the command line only) a dotted path
// that is created when missing. The options `profile` (and `read_from_config_file`)
// select the current profile; `action` sets up the parameters of a configured action.
//
// Web and CGI requests are handled apart from the command line: their text is never
// evaluated as Tarvic, every value is checked against the option's refused characters,
// and a request may set only what option_info names (by short name or entry path) and
// the requested action's parameters: no dotted paths of its own, no "_clear" and no
// "_group:". The command line typed by the local user keeps its full behaviour.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class CfgParsingContext;

// The most arguments a run accepts after expansion; more raise an error.
constexpr int64_t kMaxExpandedArguments = 1000;

// Reads the globals' commandLineArguments, fills expandedArgv, builds the CFG text and
// applies it to the root (see above). A web run (cgiMode or webOrCGIMode) takes the
// request road. Raises on errors.
void ReadCommandLineConfig(ThreadStruct* ts);

// Applies tokens from position to the end as option pairs to node. Reached from the
// CFG builder for text in modes 0, 1 and 8 applied to a node that already has children
// (installed by InstallOptionPairs). Mode 8 (a CGI query) is request text.
void ApplyOptionPairs(ConfigNode* node, ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                      int64_t& position, int32_t mode);
// Installs ApplyOptionPairs as the builder's option-pairs function (idempotent).
void InstallOptionPairs();

// Raises ERROR_PROFILE_NAME_RESERVED for the profile name "*", which stands for every
// profile (-p '*' runs an action once for each) and so can name none.
void CheckProfileNameNotReserved(ThreadStruct* ts, const char* name);

// Enters the short names that node's subtree (option_info or part of it) defines into
// the thread's shortcut map, each pointing to the node it sets.
void build_shortcut_map(ThreadStruct* ts, ConfigNode* node);
// Empties the thread's shortcut map and fills it again from the root's option_info.
void rebuild_shortcut_map(ThreadStruct* ts);

// In a web run, raises the URL validation error when value holds a character that the
// option's expression refuses ("[^a-zA-Z0-9_]" unless option_info or the action
// parameter gives its own); otherwise returns.
void validate_url_parameter(ConfigNode* node, ThreadStruct* ts, ConfigNode* target,
                            const char* optionName, const char* value);

