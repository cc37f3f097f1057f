#include "control/task_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/thread_struct.h"

namespace {

void AppendField(std::string& line, const sstring& field) {
  line.push_back('\t');
  // A field never breaks the line or the columns.
  if (field.IsEmpty()) {
    line.push_back('-');
    return;
  }
  for (const char* p = field.text; *p; p++)
    line.push_back((*p == '\n' || *p == '\r' || *p == '\t') ? ' ' : *p);
}

}  // namespace

void TaskLog(ThreadStruct* ts, const sstring& event, const sstring& field2,
             const sstring& field3, const sstring& field4, const sstring& field5,
             const sstring& field6, const sstring& field7) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y/%m/%d\t%H:%M:%S", &local);
  std::string line(stamp);
  for (const sstring* field : {&event, &field2, &field3, &field4, &field5, &field6, &field7})
    AppendField(line, *field);
  line.push_back('\n');

  sstring path = JoinPath(get_log_analysis_info_directory(), "TaskLog");
  int fd = open(path.text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  bool failed = fd < 0;
  int err = errno;
  if (!failed) {
    ssize_t written = write(fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
      failed = true;
      err = written < 0 ? errno : ENOSPC;
    }
    close(fd);
  }
  if (failed) {
    sstring message = sstring("Error writing TaskLog line: ") + strerror(err);
    RAISE_MESSAGE(ts, EscapeDollars(message).text);
  }
}

sstring TaskLogAction(ThreadStruct* ts) {
  sstring action;
  if (!LookupConfigValue(ts, "command_line.action", action)) return sstring();
  return action;
}

sstring TaskLogProfileName(ThreadStruct* ts) {
  sstring name;
  if (!LookupCurrentProfileName(ts, name)) return sstring();
  return name;
}

sstring TaskLogRemoteHost(ThreadStruct* ts) { return sstring("local"); }
