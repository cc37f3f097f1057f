// The thread's source place: the node and line that new code nodes record as where they
// came from, and that parse errors name. Code that parses or runs the text of a node makes
// that node the place for a while; SourcePlace puts the caller's place back when its scope
// ends, by a return and by a raised error alike, so that nothing the caller makes or
// parses afterwards names the other code (which may be freed by then).
//
// Putting the place back while an error unwinds does not change the error's traceback:
// the traceback is built when the error is raised, from the code node that raised it,
// before the unwinding reaches any guard. The current code node is left as the code ran
// it (a caller that catches reads where the error happened) unless the guard is asked to
// put it back too, for code whose nodes are freed before the scope ends.
#pragma once

#include <cstdint>

#include "core/thread_struct.h"

class ConfigNode;

class SourcePlace {
 public:
  // Asks the guard to put back the current code node as well.
  struct AndCodeNode {};

  // Keeps the place as it is, to be put back.
  explicit SourcePlace(ThreadStruct* ts) : ts_(ts), node_(ts->sourceFileNode), line_(ts->sourceFileLine) {}
  // Makes line 1 of source the place for the scope.
  SourcePlace(ThreadStruct* ts, ConfigNode* source) : SourcePlace(ts) {
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
  }
  // Keeps the place and the current code node as they are, to be put back.
  SourcePlace(ThreadStruct* ts, AndCodeNode) : SourcePlace(ts) {
    codeNode_ = ts->currentCodeNode;
    restoresCodeNode_ = true;
  }
  ~SourcePlace() {
    ts_->sourceFileNode = node_;
    ts_->sourceFileLine = line_;
    if (restoresCodeNode_) ts_->currentCodeNode = codeNode_;
  }
  SourcePlace(const SourcePlace&) = delete;
  SourcePlace& operator=(const SourcePlace&) = delete;

 private:
  ThreadStruct* ts_;
  ConfigNode* node_;
  int64_t line_;
  ConfigNode* codeNode_ = nullptr;
  bool restoresCodeNode_ = false;
};
