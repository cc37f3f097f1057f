/*
 * Reads log data that another process drops into a folder, polling until a buffer or a marker
 * turns up. LowLevelRead opens a buffer, hands out its bytes over as many calls as that takes,
 * then deletes the file and returns 0; the next call looks for the following buffer. While none is
 * open, each round checks for a buffer, the end marker, the cancel marker and a living parent, in
 * that order.
 */
#include "log/subprocess_log_source.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/ipc_files.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

namespace {

// How often the folder is looked at while no buffer or marker is there.
const uint64_t kPollMilliseconds = 10;

std::ostream* DebugLines(ThreadStruct* ts) {
  static const int category = DebugCategoryOfLetter('l');
  return ts->DebugLine(category);
}

}  // namespace

// The parent's id is taken once, here, because getppid names a different process after the parent
// has died.
SubprocessLogSource::SubprocessLogSource(ThreadStruct* t, const sstring& folder)
    : LogSource(t), parent_pid(getppid()) {
  // Nothing read through this source is ever skipped as seen: every buffer is new data.
  read_state.skip_seen_data = false;
  directory = NormalizeDirectoryPath(ts, folder);
  // An empty folder gets no slash, so the file names stay relative to the working directory
  // instead of pointing at the root.
  if (!directory.IsEmpty() && !directory.EndsWithChar('/')) directory = directory + "/";
  data_file_path = directory + "logdata.log";
  end_marker_path = directory + "no_more_log_data";
  cancel_marker_path = directory + "cancel";
}

SubprocessLogSource::~SubprocessLogSource() {
  if (data_file != nullptr) fclose(data_file);
}

void SubprocessLogSource::Open() {
  if (data_file != nullptr) CloseFile(ts, data_file);
  BeginReadingStep(0);
  closed = false;
}

void SubprocessLogSource::Close() {
  if (data_file != nullptr) CloseFile(ts, data_file);
  closed = true;
  EndReadingStep();
}

bool SubprocessLogSource::ParentIsGone() const {
  if (parent_pid <= 1) return false;
  // Signal 0 only tests for existence. A failure with EPERM still means that the process exists,
  // so ESRCH alone counts as gone.
  return kill(parent_pid, 0) == -1 && errno == ESRCH;
}

int64_t SubprocessLogSource::LowLevelRead(LogReadState* state, char* buffer, int64_t length) {
  for (;;) {
    if (data_file != nullptr) {
      size_t count = fread(buffer, 1, static_cast<size_t>(length), data_file);
      if (count > 0) return static_cast<int64_t>(count);
      // The buffer is consumed: removing it lets the parent drop the next one.
      CloseFile(ts, data_file);
      if (unlink(data_file_path.text) != 0) {
        SetErrorParameter(ts, 1, data_file_path);
        SetErrorParameter(ts, 2, sstring(strerror(errno)));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_DELETE_FILE");
      }
      return 0;
    }
    if (FileExists(ts, data_file_path)) {
      if (std::ostream* debug = DebugLines(ts))
        *debug << "Thread " << ts->threadNumber << " found another buffer of data at " << data_file_path.text << "\n";
      data_file = OpenFileOrFail(ts, data_file_path, "rb");
      StartNewFile(ts, data_file_path.text, state);
      state->StartFile();
      // The same call goes on to read the buffer just opened; an empty one is deleted and gives 0
      // at once.
      continue;
    }
    if (FileExists(ts, end_marker_path)) {
      if (std::ostream* debug = DebugLines(ts))
        *debug << "Thread " << ts->threadNumber << " found no more log data; done\n";
      return 0;
    }
    if (FileExists(ts, cancel_marker_path)) {
      if (std::ostream* debug = DebugLines(ts))
        *debug << "Thread " << ts->threadNumber << " found cancel file; exiting\n";
      // _exit skips the flushing of a normal exit, so buffered output is written out first.
      fflush(nullptr);
      _exit(0);
    }
    CheckMasterProcessAlive();
    if (ParentIsGone()) {
      SetErrorParameter(ts, 1, directory);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_SUBPROCESS_PARENT_GONE");
    }
    SleepMilliseconds(kPollMilliseconds);
  }
}
