#include "control/process_state.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>

#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

ProcessStartupState& WritableProcessState() {
  static ProcessStartupState* state = new ProcessStartupState();
  return *state;
}

namespace {

const ProcessStartupState& State() { return WritableProcessState(); }

// The running executable's absolute path; empty when the system does not tell.
std::string ExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  path[n] = 0;
  return std::string(path);
}

}  // namespace

sstring GetExecutableName() { return State().executableName; }
bool IsSubordinateProcess() { return State().subordinate; }
bool IsBackgroundProcess() { return State().background; }
void SetBackgroundProcess(bool on) { WritableProcessState().background = on; }
bool IsCgiEnvironmentSeen() { return State().cgiEnvironmentSeen; }
bool IsConfigParseDebugging() { return State().configParseDebugging; }
sstring GetVerboseLettersForChildren() { return State().verboseForChildren; }
ThreadStruct* GetMainThreadStruct() { return State().mainThread; }

std::string ExecutableFolder() {
  std::string full = ExecutablePath();
  size_t slash = full.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : full.substr(0, slash);
}

sstring own_executable_command() {
  std::string path = ExecutablePath();
  return sstring(path.empty() ? "/proc/self/exe" : path.c_str());
}

void WriteActionOutput(ThreadStruct* ts, const char* text) {
  if (ts->progressMeter != nullptr && *text != 0) ts->progressMeter->EndConsoleLine();
  std::ostream* out = ts->gs->standardOutput != nullptr ? ts->gs->standardOutput : &std::cout;
  MutexLockHolder hold(ProcessOutputLock());
  if (!GetProcessCgiMode() || out != &std::cout) *out << text;
  out->flush();
  NoteStandardOutputFailure(out);
}

bool string_equals(const char* a, const char* b) { return strcmp(a, b) == 0; }

int64_t parse_signed_integer(const char* text, const char** end) {
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  }
  // The magnitude saturates one past INT64_MAX, enough to tell either end of the range;
  // a number past the range clamps to the nearer end rather than wrapping to the other
  // sign, so an oversized count or process id stays an oversized one.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + 1;
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    p++;
  }
  if (end != nullptr) *end = p;
  if (negative) return value == limit ? INT64_MIN : -static_cast<int64_t>(value);
  return value >= limit ? INT64_MAX : static_cast<int64_t>(value);
}
