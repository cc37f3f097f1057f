#include "core/errors.h"

#include <atomic>
#include <map>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/thread_struct.h"

#ifndef QUORLIN_VERSION_STRING
#define QUORLIN_VERSION_STRING "0.0.0.0"
#endif

namespace {

const int kErrorCategory = 25;

// Message parameters of the thread's errors, as also stored under volatile (when the
// globals object has that node); kept here too so a context without a configuration
// tree can raise with parameters.
thread_local std::map<int, sstring> errorParameters;

std::atomic<NodePlaceFunction> nodePlaceFunction{nullptr};
std::atomic<MessageExpansionFunction> messageExpansionFunction{nullptr};

sstring Decimal(int64_t n) { return sstring(std::to_string(n).c_str()); }

// Where a code node came from: the file of its source node and its source line.
bool CodePlace(ThreadStruct* ts, ConfigNode* node, sstring& file, int64_t& line) {
  if (node == nullptr) return false;
  if (NodePlaceFunction f = nodePlaceFunction.load()) return f(node, file, line);
  if (node->sourceNode == nullptr) return false;
  file = node->sourceNode->GetFilePathname(ts);
  line = node->sourceLine;
  return true;
}

// The file pathname of a (source) node.
sstring FilePathnameOf(ThreadStruct* ts, ConfigNode* node) {
  if (node == nullptr) return sstring();
  if (NodePlaceFunction f = nodePlaceFunction.load()) {
    sstring file;
    int64_t line = 0;
    f(node, file, line);
    return file;
  }
  return node->GetFilePathname(ts);
}

// Sets volatile.<name> when the globals object has the volatile node.
void SetVolatileValue(ThreadStruct* ts, const char* name, const sstring& value) {
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_sstring(ts, ts->gs->volatileRoot, name, value);
}

sstring ExpandMessage(ThreadStruct* ts, const sstring& message) {
  MessageExpansionFunction f = messageExpansionFunction.load();
  return f != nullptr ? f(ts, message) : message;
}

// Doubles every backslash.
sstring DoubleBackslashes(const sstring& text) {
  std::string out;
  for (const char* p = text.text; *p; p++) {
    out.push_back(*p);
    if (*p == '\\') out.push_back('\\');
  }
  return sstring(out.c_str());
}

// The lasting record of a registered error: volatile.error_message and
// error_traceback, the task log's ERROR line, the IPC files (Task-<pid>-ErrorMessage,
// -ErrorTraceback, ErrorMessage, ErrorTraceback, the parent's -ChildErrorMessage), the
// record under logs.errors.error_messages (rotated at 1000, saved under a file lock),
// the error id (volatile.error_id, Task-<pid>-ErrorID) and the task's registration in
// the IPC folder. The volatile values are set here; the rest needs the IPC files and
// the task log, and is added with them.
void RecordRegisteredError(ThreadStruct* ts) {
  SetVolatileValue(ts, "error_message", ts->errorMessage);
  SetVolatileValue(ts, "error_traceback", ts->errorTraceback);
}

}  // namespace

void SetNodePlaceFunction(NodePlaceFunction function) { nodePlaceFunction = function; }

void SetMessageExpansionFunction(MessageExpansionFunction function) {
  messageExpansionFunction = function;
}

void SetErrorParameter(ThreadStruct* ts, int n, const sstring& value) {
  sstring escaped = EscapeExpressionMarkers(value);
  errorParameters[n] = escaped;
  SetVolatileValue(ts, (sstring("param") + Decimal(n)).text, escaped);
}

sstring GetErrorParameter(ThreadStruct* ts, int n) {
  (void)ts;
  auto it = errorParameters.find(n);
  return it == errorParameters.end() ? sstring() : it->second;
}

void RaiseMessage(ThreadStruct* ts, const char* message, const char* sourceFile,
                  int64_t sourceLine) {
  // A context still being built may raise before its error stream exists.
  if (ts->errorStream == nullptr) ts->errorStream = new std::ostringstream();
  *ts->errorStream << message;
  ts->GuardErrorReentry();
  ts->RaiseError(sourceFile, sourceLine);
}

void ThreadStruct::GuardErrorReentry() {
  if (handlingError) throw sstring("Error occurred while handling error");
}

void ThreadStruct::RaiseError(const char* sourceFile, int64_t sourceLine) {
  if (sourceFile == nullptr) sourceFile = "";
  sstring traceback = sstring("\n    ") + get_traceback_tag() + ": " + sourceFile + ":" +
                      Decimal(sourceLine) + "\n";
  if (gs != nullptr && gs->cgiMode) {
    std::string t(traceback.text);
    for (char& c : t)
      if (c == '\n') c = ';';
    traceback = t.c_str();
  }
  if (currentCodeNode != nullptr) {
    if (debugStream != nullptr) {
      for (const TarvicContextFrame& frame : contextStack)
        *debugStream << "tarvicTraceback: subroutine_name=" << frame.subroutineName
                     << "; caller_source_file_node=" << FilePathnameOf(this, frame.callerSourceNode)
                     << "; caller_source_file_line_number=" << frame.callerSourceLine << "\n";
    }
    traceback += "\n    Error occurred in Tarvic";
    if (!contextStack.empty())
      traceback += sstring(" in subroutine ") + contextStack.back().subroutineName + "()";
    sstring file;
    int64_t line = 0;
    if (CodePlace(this, currentCodeNode, file, line)) traceback += sstring(" at ") + file + ":" + Decimal(line);
    for (size_t k = contextStack.size(); k-- > 1;) {
      traceback += sstring("\n          called from Tarvic subroutine ") +
                   contextStack[k - 1].subroutineName + "() at " +
                   FilePathnameOf(this, contextStack[k].callerSourceNode) + ":" +
                   Decimal(contextStack[k].callerSourceLine);
    }
    if (!contextStack.empty())
      traceback += sstring("\n          called from Tarvic at ") +
                   FilePathnameOf(this, contextStack.front().callerSourceNode) + ":" +
                   Decimal(contextStack.front().callerSourceLine);
  }
  errorTraceback = traceback;
  errorSourceFile = sourceFile;
  errorSourceLine = sourceLine;
  RegisterError();
  SetVolatileValue(this, "error_traceback", errorTraceback);
  set_last_traceback(errorTraceback);
  if (progressMeter != nullptr) progressMeter->ReportError(errorMessage, errorTraceback, errorId);
  throw sstring(errorMessage);
}

void ThreadStruct::RegisterError() {
  if (errorRegistered) return;
  if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Registering error\n";
  errorRegistered = true;
  if (gs != nullptr && !gs->pendingErrorMessage.IsEmpty() && gs->pendingErrorThread == this) {
    errorMessage = gs->pendingErrorMessage;
    gs->pendingErrorMessage = "";
    return;
  }
  errorMessage = errorStream != nullptr ? errorStream->str().c_str() : "";

  // Without an installed expansion the raw text (a message key or a literal) is kept
  // as it is, for the handler to expand when it shows it.
  if (messageExpansionFunction.load() != nullptr) {
    if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Expanding error\n";
    sstring expanded;
    try {
      expanded = ExpandMessage(this, errorMessage);
    } catch (const sstring&) {
      if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Caught error during error\n";
      expanded = "";
    }
    if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Converting escape sequences in error\n";
    expanded.ConvertEscapes(this);
    expanded = DoubleBackslashes(expanded);
    if (!expanded.IsEmpty()) errorMessage = expanded;
  }

  // "No error -- exit" ends a run quietly: thrown like an error, never logged.
  if (!errorMessage.StartsWith("No error -- exit")) {
    if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Logging the error\n";
    RecordRegisteredError(this);
  }
  if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Done with RegisterError()\n";
  // The task lock is kept: an error that a handler clears does not end the task, so the
  // lock is released when the task itself ends.
}

void ThreadStruct::ClearError() {
  delete errorStream;
  errorStream = new std::ostringstream();
  handlingError = false;
  errorRegistered = false;
  if (progressMeter != nullptr) progressMeter->ClearError();
}

sstring get_version_string() { return sstring(QUORLIN_VERSION_STRING); }

sstring get_platform_name() { return sstring("x64_linux"); }
