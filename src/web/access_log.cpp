#include "web/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/secret_masking.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

const char kOmitted[] = "<omitted>";

// The log file and its lock, opened by the first line a process writes and kept.
struct AccessLogState {
  std::mutex lock;
  int fd = -1;
  std::string path;
  FileLock* fileLock = nullptr;
};

AccessLogState& State() {
  static AccessLogState* state = new AccessLogState();
  return *state;
}

// Control bytes as "%XX"; with the extra characters also those.
std::string FieldText(const char* text, const char* alsoEncoded) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
    bool encode = *p < 0x20 || *p == 0x7f;
    for (const char* e = alsoEncoded; *e != 0 && !encode; e++) encode = *p == static_cast<unsigned char>(*e);
    if (encode) {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

std::string TimeStamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[64];
  strftime(text, sizeof(text), "[%d/%b/%Y:%H:%M:%S %z]", &local);
  return text;
}

}  // namespace

std::string AccessLogLine(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  std::string user = ts->authenticatedUsername.IsEmpty() ? std::string("-") : FieldText(ts->authenticatedUsername.text, "\"");
  if (user.find(' ') != std::string::npos) user = "\"" + user + "\"";
  std::string target = FieldText(MaskRequestTargetSecrets(gs->requestPath.text, kOmitted).text, "\" ");
  std::string referrer =
      gs->referrer.IsEmpty() ? std::string("-") : FieldText(MaskRequestTargetSecrets(gs->referrer.text, kOmitted).text, " \"");
  std::string line = FieldText(gs->clientAddress.text, " ");
  line += " - " + user + " " + TimeStamp() + " \"GET " + target + " HTTP/1.0\" 200 1 " + referrer + " \"" +
          FieldText(gs->userAgent.text, "\"") + "\"\n";
  return line;
}

void write_log_entry_for_page(ThreadStruct* ts) {
  std::string line = AccessLogLine(ts);
  AccessLogState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  sstring data = get_log_analysis_info_directory();
  sstring path = JoinPath(data, "WebServerAccessLog");
  if (state.fd >= 0 && state.path != path.text) {
    // Another data directory (a process serves one; test programs use several).
    close(state.fd);
    state.fd = -1;
    // Released between lines, the lock keeps its file open; the destructor of a
    // released lock leaves the descriptor alone.
    if (state.fileLock->fileHandle >= 0) close(state.fileLock->fileHandle);
    state.fileLock->fileHandle = -1;
    delete state.fileLock;
    state.fileLock = nullptr;
  }
  if (state.fd < 0) {
    int fd = OpenCreatingWithExactMode(path.text, O_WRONLY | O_APPEND, PermissionsPreference(ts, "default_permissions"));
    if (fd < 0) {
      int error = errno;
      SetErrorParameter(ts, 1, path);
      SetErrorParameter(ts, 2, ErrnoText(error));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
    }
    sstring locks = JoinPath(data, "Locks");
    MakeDirectory(ts, locks, false, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
    state.fileLock = new FileLock(ts, JoinPath(locks, "WebServerAccessLog.lock"), true, false, false);
    state.fd = fd;
    state.path = path.text;
  }
  state.fileLock->Acquire(ts);
  // One write per line: a line is whole in the file even where another writer's lock
  // is not the same file (the lock file replaced while a writer held the old one).
  ssize_t written;
  do {
    written = write(state.fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  int error = errno;
  state.fileLock->Release(ts);
  if (written != static_cast<ssize_t>(line.size())) {
    SetErrorParameter(ts, 1, sstring(state.path.c_str()));
    SetErrorParameter(ts, 2, DecimalText(static_cast<int64_t>(line.size())));
    SetErrorParameter(ts, 3, written < 0 ? ErrnoText(error) : sstring("short write"));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
  }
}
