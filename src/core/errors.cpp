#include "core/errors.h"

#include <map>
#include <string>

#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/thread_struct.h"

#ifndef QUORLIN_VERSION_STRING
#define QUORLIN_VERSION_STRING "0.0.0.0"
#endif

namespace {
// Message parameters of the thread's current error. They move into the volatile
// configuration node once the configuration tree stands.
thread_local std::map<int, sstring> errorParameters;
}  // namespace

sstring EscapeDollars(const sstring& value) {
  std::string out;
  for (const char* p = value.text; *p; p++) {
    if (*p == '$') out.push_back('\\');
    out.push_back(*p);
  }
  return sstring(out.c_str());
}

void SetErrorParameter(ThreadStruct* ts, int n, const sstring& value) {
  errorParameters[n] = EscapeDollars(value);
}

sstring GetErrorParameter(ThreadStruct* ts, int n) {
  auto it = errorParameters.find(n);
  return it == errorParameters.end() ? sstring() : it->second;
}

void RaiseMessage(ThreadStruct* ts, const char* message, const char* sourceFile,
                  int64_t sourceLine) {
  *ts->errorStream << message;
  ts->GuardErrorReentry();
  ts->RaiseError(sourceFile, sourceLine);
}

void ThreadStruct::GuardErrorReentry() {
  if (handlingError) throw sstring("Error occurred while handling error");
}

void ThreadStruct::RaiseError(const char* sourceFile, int64_t sourceLine) {
  errorTraceback = sstring("\n    ") + get_traceback_tag() + ": " + sourceFile + ":" +
                   sstring(std::to_string(sourceLine).c_str()) + "\n";
  errorSourceFile = sourceFile;
  errorSourceLine = sourceLine;
  RegisterError();
  set_last_traceback(errorTraceback);
  if (progressMeter != nullptr) progressMeter->ReportError(errorMessage, errorTraceback, errorId);
  throw sstring(errorMessage);
}

void ThreadStruct::RegisterError() {
  if (errorRegistered) return;
  errorMessage = errorStream->str().c_str();
  errorRegistered = true;
  errorParameters.clear();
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
