// The check that tells, at a subroutine's definition, whether its body certainly parses
// without an error, and what its parse would read from the thread's state there.
//
// A body that a page never calls need not be built; but its build must not change with
// the state at the time it is finally built (a subroutine defined later under a name the
// body reads, a redefinition with other parameters, a variable made or removed, a debug
// flag set). The check walks the body's text by the parser's own rules and builds
// nothing. It accepts a body only when it can prove the parse raises nothing, and then
// records every answer the parse takes from the state, so that a later build can take
// those answers and not the state of its own time. Anything it is not sure of is refused,
// and such a body is built at its definition as before, with its errors where they were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvic/config_node_parse.h"

class ConfigNode;
class ThreadStruct;

struct SubroutineBodyRecord {
  // A word in a name position (not reserved): whether it named a subroutine then, and
  // that subroutine's parameters (name and type word), which decide how its call is
  // parsed and built.
  // The name is the word in the body's text: where the check read it, and in the text
  // kept with a deferred body once kept (no copy of each word).
  struct NameAnswer {
    std::string_view name;
    bool definition = false;
    std::vector<std::pair<std::string, std::string>> parameters;
  };
  // In the order the parse meets them.
  std::vector<NameAnswer> names;
  // The flags that change the tree: the parsing-debug flag (parsedebug nodes) and the
  // process debug mode (whether debug_message keeps its message).
  bool parsingDebug = false;
  bool processDebug = false;
  // The place: the source node and the line the body starts at (every call's caller
  // place), the scope stamped into variable reads, and the nesting the body starts at.
  ConfigNode* sourceNode = nullptr;
  int64_t startLine = 0;
  ConfigNode* scope = nullptr;
  int64_t nesting = 0;
  // The body's parameters (the parse-local context it starts with).
  std::vector<std::string> parameters;
  // The body's tree is a built-in (its own value the empty string, as a stand-in's).
  bool builtinTop = false;
  // Where the body's parse ends: the cursor, and the line there.
  const char* end = nullptr;
  int64_t endLine = 0;
};

// The body at pc (what ParseExpression at the level of everything reads there), checked
// on the thread as it stands inside the definition: its parameters are the parse-local
// context, its own name is defined under volatile.local. True when the parse certainly
// raises nothing; then record holds what it reads from the state. Changes nothing on the
// thread, and raises nothing.
bool RecogniseSubroutineBody(ThreadStruct* ts, const ParseCursor& pc, SubroutineBodyRecord* record);

// The greatest nesting the check accepts inside a body, counted from the body's start:
// a body built later is built on top of the evaluation that needs it, so its depth is
// held well below the parser's own bound.
constexpr int64_t kDeepestCheckedBody = 128;

// Deferring the bodies the check accepts: a body is kept as text with its record, under
// volatile.local as an unloaded node of file type CONFIG_FILE_DEFERRED_CODE, and built
// the first time it is read, from the answers recorded at its definition. On unless
// switched off (tests compare the two).
void SetSubroutineBodyDeferral(bool on);
bool GetSubroutineBodyDeferral();
// Keeps the body of placeholder (the definition's node under volatile.local, holding its
// parameters) as deferred code when deferral is on and the record allows it: pc is the
// body's cursor. True when kept (the record's answers are then taken, its end and end line
// left); the caller then goes on after the body.
bool DeferSubroutineBody(ThreadStruct* ts, const ParseCursor& pc, SubroutineBodyRecord& record,
                         ConfigNode* placeholder);
// The number of bodies waiting to be built (for tests).
size_t DeferredSubroutineBodyCount();

// For tests: called with the cursor at the body, before the body is parsed (before true)
// and after it was parsed without error (before false), inside every definition. A body
// kept as text is not parsed there: it sees only the first call (tests that observe
// switch the deferral off).
using SubroutineBodyObserver = void (*)(ThreadStruct* ts, const ParseCursor& pc, bool before);
void SetSubroutineBodyObserver(SubroutineBodyObserver observer);
SubroutineBodyObserver GetSubroutineBodyObserver();
