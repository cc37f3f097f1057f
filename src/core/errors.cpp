#include "core/errors.h"

#include <atomic>
#include <map>
#include <string>

#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/thread_struct.h"

#ifndef QUORLIN_VERSION_STRING
#define QUORLIN_VERSION_STRING "0.0.0.0"
#endif

namespace {

const int kErrorCategory = 25;

// Message parameters of the thread's errors. They move into the volatile configuration
// node (volatile.param<n>) once the configuration tree can be written from here.
thread_local std::map<int, sstring> errorParameters;

std::atomic<NodePlaceFunction> nodePlaceFunction{nullptr};
std::atomic<MessageExpansionFunction> messageExpansionFunction{nullptr};

sstring Decimal(int64_t n) { return sstring(std::to_string(n).c_str()); }

bool NodePlace(ConfigNode* node, sstring& file, int64_t& line) {
  NodePlaceFunction f = nodePlaceFunction.load();
  if (node == nullptr || f == nullptr) return false;
  return f(node, file, line);
}

sstring NodeFilePathname(ConfigNode* node) {
  sstring file;
  int64_t line = 0;
  NodePlace(node, file, line);
  return file;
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
// the IPC folder. These need the configuration tree, the IPC files and the task log;
// until those stand, the error is kept on the context only.
void RecordRegisteredError(ThreadStruct* ts) { (void)ts; }

}  // namespace

void SetNodePlaceFunction(NodePlaceFunction function) { nodePlaceFunction = function; }

void SetMessageExpansionFunction(MessageExpansionFunction function) {
  messageExpansionFunction = function;
}

void SetErrorParameter(ThreadStruct* ts, int n, const sstring& value) {
  (void)ts;
  errorParameters[n] = EscapeExpressionMarkers(value);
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
                     << "; caller_source_file_node=" << NodeFilePathname(frame.callerSourceNode)
                     << "; caller_source_file_line_number=" << frame.callerSourceLine << "\n";
    }
    traceback += "\n    Error occurred in Tarvic";
    if (!contextStack.empty())
      traceback += sstring(" in subroutine ") + contextStack.back().subroutineName + "()";
    sstring file;
    int64_t line = 0;
    if (NodePlace(currentCodeNode, file, line)) traceback += sstring(" at ") + file + ":" + Decimal(line);
    for (size_t k = contextStack.size(); k-- > 1;) {
      traceback += sstring("\n          called from Tarvic subroutine ") +
                   contextStack[k - 1].subroutineName + "() at " +
                   NodeFilePathname(contextStack[k].callerSourceNode) + ":" +
                   Decimal(contextStack[k].callerSourceLine);
    }
    if (!contextStack.empty())
      traceback += sstring("\n          called from Tarvic at ") +
                   NodeFilePathname(contextStack.front().callerSourceNode) + ":" +
                   Decimal(contextStack.front().callerSourceLine);
  }
  errorTraceback = traceback;
  errorSourceFile = sourceFile;
  errorSourceLine = sourceLine;
  RegisterError();
  // volatile.error_traceback is written with the rest of the lasting record.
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
