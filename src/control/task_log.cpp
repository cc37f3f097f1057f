#include "control/task_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "config/globals_struct.h"
#include "core/charset.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"

sstring QuoteTaskLogField(ThreadStruct* ts, const sstring& value) {
  (void)ts;
  std::string out;
  bool quote = value.IsEmpty();
  for (const char* p = value.text; *p; p++) {
    switch (*p) {
      case '"': out += "%22"; break;
      case '#': out += "%23"; break;
      // Line ends and tabs would split the line or its columns: a value could forge a
      // record of its own.
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      case '\t': out += "%09"; quote = true; break;
      case ' ':
      case '\'': out.push_back(*p); quote = true; break;
      default: out.push_back(*p); break;
    }
  }
  if (quote) out = "\"" + out + "\"";
  return sstring(out.c_str());
}

void TaskLog(ThreadStruct* ts, const sstring& event, const sstring& action,
             const sstring& profile, const sstring& clientAddress, const sstring& source,
             const sstring& line, const sstring& message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y/%m/%d\t%H:%M:%S", &local);
  std::string text(stamp);
  for (const sstring* field : {&event, &action, &profile, &clientAddress, &source, &line, &message}) {
    text.push_back('\t');
    if (field->IsEmpty())
      text.push_back('-');
    else
      text += QuoteTaskLogField(ts, *field).text;
  }
  text.push_back('\n');

  sstring path = JoinPath(get_log_analysis_info_directory(), "TaskLog");
  int mode = static_cast<int>(ModeForPermissions(PermissionsPreference(ts, "default_permissions")));
  int fd = OpenCreatingWithExactMode(path.text, O_WRONLY | O_APPEND, mode);
  // A data directory that cannot take the line (missing, read-only) loses it; the
  // caller goes on.
  if (fd < 0) return;
  ssize_t written = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    if (written >= 0) err = ENOSPC;
    char reason[256];
    const char* reasonText = strerror_r(err, reason, sizeof(reason));
    sstring failure = sstring("Error writing TaskLog line: ") + reasonText;
    RAISE_MESSAGE(ts, EscapeForMessage(failure).text);
  }
  text.pop_back();
  AppendToMessagesLog(text.c_str());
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

sstring TaskLogRemoteHost(ThreadStruct* ts) {
  if (ts != nullptr && ts->gs != nullptr && !ts->gs->remoteHost.IsEmpty()) return ts->gs->remoteHost;
  return sstring("unknown");
}

void SetActionResult(ThreadStruct* ts, const sstring& directory, const sstring& text) {
  ts->actionResult = text;
  sstring path = JoinPath(directory, "lastoperation");
  try {
    MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
    // Replaced whole by a rename, so a reader never sees half of it, but not synced: it is
    // only shown (the database information's last operation), nothing recovers from it,
    // and a machine crash that loses it loses no data. Syncing it cost every action,
    // each report page included, two waits for the disk.
    WriteScratchFile(ts, text, path);
  } catch (const sstring&) {
    // The result is still recorded below and in actionResult.
    ts->ClearError();
  }
  TaskLog(ts, "RESULT", TaskLogAction(ts), TaskLogProfileName(ts), TaskLogRemoteHost(ts), "", "", text);
}
