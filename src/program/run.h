// The run step of a process: StartRunning finishes the configuration of the run (session
// id, command-line options, QUORLIN_EXTRA_OPTIONS, the database back-end flag, the files
// written at every start), then starts the web server, shows a page or runs one action.
// It owns the action table (canonical names, handlers, the profile rule of each), the
// task-log lines BEGIN_TASK and END_TASK around an action, the actions that the
// configuration defines in the root node `actions`, and the one-run-per-profile
// expansion of "-p *" and "-p pattern:<wildcard>".
//
// Actions whose subsystem is not part of this build end with the error "The action
// '<name>' is not available in this build yet".
#pragma once

#include <string>
#include <vector>

#include "control/process_state.h"
#include "core/sstring.h"

class ThreadStruct;

using ActionHandler = void (*)(ThreadStruct* ts);

// When an action needs a profile.
enum class ActionProfileRule {
  kNone,            // works without one
  kHandler,         // the handler works on the profile's database (and refuses without one)
  kBeforeDispatch,  // the run refuses it without a profile and clears the profile's caches first
};

// What an action does, as the web sees it. A read-only action may be asked for by any
// user who may see its profile, also by a link; one that changes anything (the
// database, files, users, settings, tasks, mail sent) runs from the web only for an
// administrator, posted from a form of the interface with the session's form token.
enum class ActionWebUse {
  kReads,
  kChanges,
};

struct BuiltinAction {
  const char* name;
  // The short forms by which -a may name it (the options normalise them to the name).
  std::vector<const char*> shortForms;
  // Null while the action's subsystem is not part of the build.
  ActionHandler handler;
  ActionProfileRule profileRule;
  // Whether BEGIN_TASK and END_TASK are written around it.
  bool taskLogLines;
  ActionWebUse webUse;
};

// The whole table, in the order in which the dispatch compares the names.
const std::vector<BuiltinAction>& BuiltinActionTable();
// The entry of a canonical name, or null.
const BuiltinAction* FindBuiltinAction(const char* name);

// The run step (see above). Raises for every failure; a handler's error passes through.
void StartRunning(ThreadStruct* ts);

// With "-p *" or "-p pattern:<wildcard>" among the arguments, runs the program once per
// matching profile (by name, else by label; default_profile never) with the same
// arguments, the profile in place of the pattern, one after another, then ends the run
// with "No error -- exit". Without a pattern it returns at once.
void RunForMatchingProfiles(ThreadStruct* ts);


// Raises "<what> is not available in this build yet".
[[noreturn]] void RaiseNotAvailableYet(ThreadStruct* ts, const char* what);

// The list_profiles action: the name of each profile, one per line.
void ListProfiles(ThreadStruct* ts);

