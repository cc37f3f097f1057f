#include "log/stream_log_sources.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/config_access.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "log/log_source_services.h"

namespace {

// A value for a message that is expanded at once: shown as it is, never run.
void SetMessageValueStreamLogSources(ThreadStruct* ts, const char* name, const sstring& value) {
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_sstring(ts, ts->gs->volatileRoot, name, EscapeExpressionMarkers(value));
}

sstring ExpandStreamLogSources(ThreadStruct* ts, const char* text) { return sstring(ExpandLangExpression(ts, text)); }

// How a command ended, for the failure message.
sstring DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return sstring("exit status ") + sstring(std::to_string(WEXITSTATUS(status)).c_str());
  if (WIFSIGNALED(status)) return sstring("killed by signal ") + sstring(std::to_string(WTERMSIG(status)).c_str());
  return sstring("wait status ") + sstring(std::to_string(status).c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CommandLogSource

CommandLogSource::CommandLogSource(ThreadStruct* t, const sstring& commandText, bool skipSeenData)
    : LogSource(t), command(commandText) {
  read_state.skip_seen_data = skipSeenData;
}

CommandLogSource::~CommandLogSource() {
  if (pipe != nullptr) ReapCommand();
}

int CommandLogSource::ReapCommand() {
  int status = pclose(pipe);
  pipe = nullptr;
  return status;
}

void CommandLogSource::Open() {
  if (pipe != nullptr) ReapCommand();
  fflush(nullptr);
  pipe = popen(command.text, "r");
  if (pipe == nullptr) {
    SetErrorParameter(ts, 1, command);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_EXECUTE_COMMAND");
  }
  BeginReadingStep(0);
  closed = false;
}

int64_t CommandLogSource::LowLevelRead(LogReadState* /*state*/, char* buffer, int64_t length) {
  if (pipe == nullptr) {
    if (ended) return 0;
    SetErrorParameter(ts, 1, sstring(__FILE__ ":") + sstring(std::to_string(__LINE__).c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  size_t count = fread(buffer, 1, static_cast<size_t>(length), pipe);
  if (count > 0) return static_cast<int64_t>(count);
  // The end of the output: the command's exit status decides whether the data was all
  // there was or the command failed on the way.
  ended = true;
  int status = ReapCommand();
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    SetErrorParameter(ts, 1, command);
    SetErrorParameter(ts, 2, status == -1 ? sstring("could not wait for it") : DescribeWaitStatus(status));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMMAND_FAILED");
  }
  return 0;
}

void CommandLogSource::Close() {
  if (closed) return;
  // A command closed before the end of its output is not asked how it ended: the reader
  // stopped on purpose (an error elsewhere, a sample read).
  if (pipe != nullptr) ReapCommand();
  closed = true;
  EndReadingStep();
}

void CommandLogSource::ShowMatches() { matches.push_back(sstring("$lang_admin.log_source.data_from_command")); }

sstring CommandLogSource::GetReadingMessage() {
  SetMessageValueStreamLogSources(ts, "param1", command);
  return ExpandStreamLogSources(ts, "$lang_messages.MSG_READING_LOG_COMMAND");
}

sstring CommandLogSource::GetProgressLabel() {
  SetMessageValueStreamLogSources(ts, "param1", command);
  return ExpandStreamLogSources(ts, "$lang_stats.progress.reading_command");
}

// ---------------------------------------------------------------------------------------
// StdinLogSource

StdinLogSource::StdinLogSource(ThreadStruct* t, bool skipSeenData) : LogSource(t) {
  read_state.skip_seen_data = skipSeenData;
}

void StdinLogSource::Open() {
  BeginReadingStep(0);
  closed = false;
}

int64_t StdinLogSource::LowLevelRead(LogReadState* /*state*/, char* buffer, int64_t length) {
  for (;;) {
    struct pollfd waiting = {input_fd, POLLIN, 0};
    int ready = poll(&waiting, 1, 0);
    if (ready > 0) {
      ssize_t count = read(input_fd, buffer, static_cast<size_t>(length));
      if (count > 0) return count;
      if (count == 0) return 0;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    } else if (ready < 0 && errno != EINTR) {
      return 0;
    }
    // Nothing yet: let report generators waiting for the profile's database have it
    // while this thread waits for more input.
    const LogSourceBuildHooks& hooks = GetLogSourceBuildHooks();
    if (!ts->useSQLDatabase && hooks.yieldDatabaseWhileWaiting != nullptr) hooks.yieldDatabaseWhileWaiting(ts);
    poll(&waiting, 1, 100);
  }
}

void StdinLogSource::Close() {
  if (closed) return;
  closed = true;
  EndReadingStep();
}

void StdinLogSource::ShowMatches() { matches.push_back(sstring("$lang_messages.MSG_STDIN_SCAN_FORM_MATCHES")); }

sstring StdinLogSource::GetReadingMessage() { return ExpandStreamLogSources(ts, "$lang_messages.MSG_READING_LOG_STDIN"); }

sstring StdinLogSource::GetProgressLabel() { return ExpandStreamLogSources(ts, "$lang_stats.progress.reading_stdin"); }
