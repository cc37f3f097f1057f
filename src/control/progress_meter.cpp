#include "control/progress_meter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <utility>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/process_state.h"
#include "control/task_log.h"
#include "core/charset.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/test_kill_point.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "platform/machine.h"

namespace {

std::atomic<bool> reportGenerationWaiting{false};
std::atomic<bool> resultPageWritten{false};

const char kPartSuffix[] = "__part_";
// The longest the progress thread sleeps at once, so that a stop request or a pending
// error is seen soon whatever the interval.
const int64_t kSleepSliceMilliseconds = 20;
// The console line moves at least this often (microseconds), however long the interval
// between two writes of the progress file is.
const int64_t kConsoleRedrawInterval = 1000000;
// The shortest time between two writes of a task's Status file (microseconds), or the
// progress interval when that is shorter.
const int64_t kStatusSpacing = 100000;
int64_t StatusSpacing(int64_t interval) { return interval < kStatusSpacing ? interval : kStatusSpacing; }

// The base name and the part number of a step name ("reading_log_data__part_1" gives
// "reading_log_data" and 1); part -1 when the name has no part suffix.
void SplitPartSuffix(const sstring& name, sstring& base, int64_t& part) {
  base = name;
  part = -1;
  int64_t at = name.FindLast(kPartSuffix);
  if (at < 0) return;
  const char* digits = name.text + at + strlen(kPartSuffix);
  if (*digits == 0 || !IsAllDigits(digits)) return;
  base = name.Substring(0, at);
  part = parse_signed_integer(digits);
}

// A step name made of letters, digits and underscores alone, which names the same text
// looked up in the step group as in the whole path (no dots, no "lang_" redirection).
bool IsPlainStepName(const sstring& name) {
  if (name.IsEmpty() || strncmp(name.text, "lang_", 5) == 0) return false;
  for (int64_t i = 0; i < name.length; i++) {
    char c = name.text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

sstring PartLabel(const sstring& label, int64_t part) {
  if (part < 0) return label;
  return label + " (" + DecimalText(part + 1) + ")";
}

// The subnode of the language's progress group of that name (without loading deeper,
// so that a step name holding dots names nothing), or null.
ConfigNode* ProgressLanguageNode(ThreadStruct* ts, const char* group, const sstring& name) {
  if (ts->gs == nullptr || ts->gs->root == nullptr) return nullptr;
  sstring path = sstring("lang_stats.progress.") + group;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, path.text, false, false, false, true);
  if (node == nullptr) return nullptr;
  node->NumNodes(ts);
  return node->FindDirectSubnode(ts, name.text, static_cast<size_t>(name.length));
}

// The label of a step that was not declared: its language text, else "unknown".
sstring StepLabel(ThreadStruct* ts, const sstring& name) {
  sstring base;
  int64_t part;
  SplitPartSuffix(name, base, part);
  ConfigNode* node = ProgressLanguageNode(ts, "step", base);
  if (node == nullptr) return sstring("unknown");
  return PartLabel(sstring(node->GetStringValue(ts)), part);
}

bool ComputingProgressSteps(ThreadStruct* ts) {
  if (ts->gs == nullptr || ts->gs->volatileRoot == nullptr) return false;
  ConfigNode* flag = ts->gs->volatileRoot->GetSubnode(ts, "computing_progress_steps", false, false, false, false);
  return flag != nullptr && flag->GetBoolValue(ts);
}

sstring Quoted(const sstring& text) { return EncodeCfgValue(text.text, true); }

std::string Fixed(double value, int decimals) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  return buffer;
}

void AppendFixed(std::string& out, double value, int decimals) {
  // Whole numbers (row and byte counts) are written as printf writes them, without it.
  if (decimals == 0 && std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15 &&
      !(value == 0 && std::signbit(value))) {
    out.append(std::to_string(static_cast<int64_t>(value)));
    return;
  }
  char buffer[64];
  int length = snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  if (length < 0) return;
  out.append(buffer, static_cast<size_t>(length) < sizeof(buffer) ? static_cast<size_t>(length) : sizeof(buffer) - 1);
}

double Clamp01(double x) {
  if (!(x > 0)) return 0;  // also NaN
  return x > 1 ? 1 : x;
}

// Writes all the bytes to a new file beside path and renames it over path, so that a
// reader in another process sees the old file or the new one, never a part. The file
// only lives while its task runs and is rewritten every pass, so it is not synced to
// disk: the rename alone gives readers a whole file, and a sync per pass only made the
// task wait on the disk.
bool ReplaceFile(const sstring& path, const std::string& bytes, int permissions) {
  sstring writing = path + "Writing";
  int fd = OpenCreatingWithExactMode(writing.text, O_WRONLY | O_TRUNC, permissions);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(writing.text, path.text) != 0) ok = false;
  if (!ok) unlink(writing.text);
  return ok;
}

bool PathExists(const sstring& path) {
  struct stat st;
  return stat(path.text, &st) == 0;
}

// Whether this process was started by a master process that is gone since.
bool MasterProcessGone() {
  if (GetProcessCgiMode() || IsMasterProcess()) return false;
  int64_t master = GetMasterProcessId();
  return master != 0 && !IsMasterProcessAlive(master);
}

void AppendDetail(std::string& out, const char* name, uint64_t value, const char* format) {
  out += std::string("    ") + name + " = {\n";
  out += std::string("      label = \"$lang_stats.progress.details.") + name + "\"\n";
  out += "      \"value\" = " + std::to_string(value) + "\n";
  out += std::string("      display_format_type = \"") + format + "\"\n";
  out += std::string("    } # ") + name + "\n";
}

}  // namespace

bool IsReportGenerationWaiting() { return reportGenerationWaiting.load(); }
void SetReportGenerationWaiting(bool on) { reportGenerationWaiting.store(on); }
bool IsResultPageWritten() { return resultPageWritten.load(); }
void SetResultPageWritten(bool on) { resultPageWritten.store(on); }

void ProgressThreadMain(void* argument) { static_cast<ProgressMeter*>(argument)->ProgressThread(); }

// ---- Making and ending ----

ProgressMeter::ProgressMeter() : startTime(platform::WallClockSeconds()), lastPass(MicrosecondClock()) {}

ProgressMeter::ProgressMeter(ThreadStruct* ts)
    : startTime(platform::WallClockSeconds()), owner(ts), lastPass(MicrosecondClock()) {
  GlobalsStruct* gs = ts->gs;
  subprocessNumber = ts->subprocessNumber;

  // One write a second, or the profile's page interval. A setting of 0 or less would
  // rewrite the file without pause; it means the default.
  interval = 1000000;
  if (gs != nullptr && gs->currentProfile != nullptr) {
    profileName = gs->currentProfile->GetName();
    ConfigNode* node = gs->currentProfile->GetSubnode(ts, "output.progress_page_interval", false, false, false, true);
    if (node != nullptr) {
      double seconds = node->GetFloatValue(ts);
      if (seconds > 0 && seconds < 1e9) interval = static_cast<int64_t>(seconds * 1000000);
      if (interval <= 0) interval = 1000000;
    }
  }

  sstring action;
  LookupConfigValue(ts, "command_line.action", action);
  if (!action.IsEmpty()) {
    if (ConfigNode* label = ProgressLanguageNode(ts, "major_task", action)) {
      taskName = action;
      taskLabel = label->GetStringValue(ts);
    }
  }

  // A data directory that cannot be written still runs the actions that only read it:
  // the task then has no files, and nobody can watch or cancel it.
  sstring ipc = JoinPath(get_log_analysis_info_directory(), "IPC");
  MakeIPCFolder(ts);
  bool writable = access(ipc.text, W_OK) == 0;
  if (writable && ts->taskProcessId == 0) RegisterTaskInIPC(ts);
  taskId = writable ? ts->taskProcessId : 0;
  if (taskId != 0) {
    sstring prefix = JoinPath(ipc, sstring("Task-") + DecimalText(taskId));
    progressFilePath = prefix + "-Progress.cfg";
    cancelFilePath = prefix + ".cancel";
    cancelledFilePath = prefix + ".cancelled";
    statusFilePath = prefix + "-Status";
    filePermissions = PermissionsPreference(ts, "default_permissions");
  }

  timestampLines = ts->GetDebugStream(DebugCategoryOfLetter('o')) != nullptr;
  consoleDisplay = gs != nullptr && !gs->cgiMode && !GetProcessCgiMode() && !IsBackgroundProcess() &&
                   ts->GetDebugStream(DebugCategoryOfLetter('P')) != nullptr && action != "export_csv_table" &&
                   isatty(STDOUT_FILENO) == 1;

  if (taskId != 0 && getenv("NO_PROGRESS") == nullptr) thread.Start(ProgressThreadMain, this);
}

ProgressMeter::~ProgressMeter() { Kill(false); }

ProgressMeter* ProgressMeter::EnsureMeter(ThreadStruct* ts) {
  if (ts->progressMeter == nullptr) ts->progressMeter = new ProgressMeter(ts);
  return ts->progressMeter;
}

void ProgressMeter::Kill(bool finalWrite) {
  if (killed) return;
  killed = true;
  if (finalWrite) {
    TestKillPoint("final_write");
    finished.store(true);
    WriteProgressFile();
  }
  {
    std::lock_guard<std::mutex> hold(wakeLock);
    exitRequested.store(true);
  }
  wake.notify_all();
  // The request wakes the thread's sleep; it is waited for, so that nothing it uses is
  // freed under it.
  thread.Join();
  threadEnded.store(true);
  // The task is over: the name it ended on is shown, also one the spacing held back.
  WritePendingStatus(true);
  if (cancelActedOn.load() || cancelRequested.load() || (!cancelFilePath.IsEmpty() && PathExists(cancelFilePath)))
    WriteCancelledFile();
  EndConsoleLine();
}

void ProgressMeter::EndConsoleLine(bool workDone) {
  std::lock_guard<std::mutex> whole(writeLock);
  if (!consoleDisplay) return;
  if (consoleLineShown) {
    Figures figures;
    ProgressFileText(platform::WallClockSeconds(), &figures);
    if (workDone) figures.taskPosition = 1;
    WriteConsoleLine(figures);
    // A line with a time stamp ends with its own line end.
    if (!timestampLines) {
      MutexLockHolder hold(ProcessOutputLock());
      std::cout << "\n";
      std::cout.flush();
    }
  }
  consoleDisplay = false;
}

void ProgressMeter::RedrawConsoleLine(int64_t now) {
  std::lock_guard<std::mutex> whole(writeLock);
  if (!consoleDisplay || now - lastConsoleDraw < kConsoleRedrawInterval) return;
  Figures figures;
  ProgressFileText(platform::WallClockSeconds(), &figures);
  if (figures.stepsDeclared) WriteConsoleLine(figures);
}

void ProgressMeter::WriteCancelledFile() {
  if (cancelledFilePath.IsEmpty()) return;
  int fd = OpenCreatingWithExactMode(cancelledFilePath.text, O_WRONLY | O_TRUNC, filePermissions);
  if (fd >= 0) {
    ssize_t n = write(fd, "CANCELLED", 9);
    if (n != 9) {
      fprintf(stderr, "#### Unable to write CANCELLED to %s: %s\n", cancelledFilePath.text, strerror(errno));
    }
    if (close(fd) != 0) {
      fprintf(stderr, "#### Unable to close %s (%s)\n", cancelledFilePath.text, strerror(errno));
    }
  }
  unlink(cancelFilePath.text);
}

// ---- The progress thread ----

void ProgressMeter::ProgressThread() {
  bool first = true;
  try {
    for (;;) {
      int64_t now = MicrosecondClock();
      if (first && finished.load()) {
        // The task ended before this thread's first pass, and its final write has the
        // last state (or is being made): written again, the file would only be replaced
        // by the same, a file made and renamed more in every short action.
        first = false;
      } else if (first || now - lastPass.load() >= interval || ErrorAwaitsWrite()) {
        AppendToMessagesLog("Generating progress display");
        WriteProgressFile();
        AppendToMessagesLog("Generated progress display");
        first = false;
      } else {
        RedrawConsoleLine(now);
      }
      if (exitRequested.load()) {
        AppendToMessagesLog("Progress meter saw exit request; returning");
        break;
      }
      CheckReportLock();
      // A tenth of the interval (at least a millisecond), in short slices.
      int64_t pause = interval / 1000 / 10;
      if (pause < 1) pause = 1;
      while (pause > 0 && !exitRequested.load() && !ErrorAwaitsWrite()) {
        int64_t slice = pause < kSleepSliceMilliseconds ? pause : kSleepSliceMilliseconds;
        {
          std::unique_lock<std::mutex> hold(wakeLock);
          wake.wait_for(hold, std::chrono::milliseconds(slice), [this] { return exitRequested.load(); });
        }
        pause -= slice;
        WritePendingStatus(false);
      }
    }
  } catch (const sstring& error) {
    printf("#### Progress thread error: %s\n", error.text);
    fflush(stdout);
  } catch (...) {
    printf("#### Progress thread error\n");
    fflush(stdout);
  }
  threadEnded.store(true);
}

void ProgressMeter::CheckReportLock() {
  if (reportGenerationWaiting.load() || !watchReportLock.load()) return;
  sstring profile;
  {
    MutexLockHolder hold(mutex);
    profile = profileName;
  }
  if (profile.IsEmpty()) return;
  sstring path = JoinPath(JoinPath(get_log_analysis_info_directory(), "Locks"),
                          sstring("GeneratingReport_") + profile + ".lock");
  if (ProbeFileLock(path.text) == LockProbe::kHeld) reportGenerationWaiting.store(true);
}

void ProgressMeter::LookForWaitingReport() {
  int64_t now = MicrosecondClock();
  int64_t last = lastReportLook.load();
  if (last != 0 && now - last < 100000) return;
  lastReportLook.store(now);
  CheckReportLock();
}

// ---- The write ----

std::string ProgressMeter::ProgressFileText(int64_t now, Figures* figures) {
  int64_t nowMicro = MicrosecondClock();
  std::string out;
  int64_t r;
  size_t count;
  bool betweenSteps;
  Figures taken;
  {
    MutexLockHolder hold(mutex);
    count = steps.size();
    taken.stepsDeclared = stepsDeclared;
    r = currentStep >= 0 ? currentStep : lastFinishedStep;
    // Between two steps the position is left over from the step before (or counts what
    // no step measures, such as bytes read before the reading step begins): the finished
    // step keeps its own figure.
    betweenSteps = currentStep < 0 && lastFinishedStep >= 0;
    if (stepsDeclared && r >= 0 && static_cast<size_t>(r) < count) {
      taken.reporting = steps[static_cast<size_t>(r)];
      taken.haveReporting = true;
      taken.reportingRuns = currentStep >= 0;
    }
    if (r < 0 || static_cast<size_t>(r) >= count) r = 0;
    if (static_cast<size_t>(r) < count && !betweenSteps) steps[static_cast<size_t>(r)].value = position.load();
  }
  // The figures come from the step as it was before the position was copied in.
  double value = taken.reporting.value;
  double maximum = taken.reporting.maximum;
  int64_t reportingStart = taken.reporting.startTime;

  int64_t elapsed = now - startTime;
  int64_t stepElapsed = reportingStart != 0 ? now - reportingStart : 0;
  int64_t remaining = 0;
  if (value != 0) {
    double estimate = static_cast<double>(stepElapsed) / value * maximum;
    if (std::isfinite(estimate) && std::fabs(estimate) < 9e18) remaining = static_cast<int64_t>(estimate) - stepElapsed;
  }
  double taskPosition = 0;
  if (count != 0) {
    // A step's share is its own: a position beyond its maximum (or a maximum of 1 while
    // the position counts rows) completes the step, never the task.
    double within = betweenSteps ? 1000 : maximum > 0 ? Clamp01(value / maximum) * 1000 : 0;
    taskPosition = Clamp01((static_cast<double>(r) * 1000 + within) / (static_cast<double>(count) * 1000));
    // The whole task is complete only when it is over.
    if (taskPosition > 0.9999) taskPosition = 0.9999;
  }
  if (finished.load()) taskPosition = 1;
  taken.taskPosition = taskPosition;
  taken.elapsed = elapsed;
  if (figures != nullptr) *figures = taken;

  // CFG text: "value" is written quoted, since a bare value entry would be read as the
  // group's own value rather than as an entry of it.
  MutexLockHolder hold(mutex);
  count = steps.size();
  if (static_cast<size_t>(r) >= count && count != 0) r = 0;
  out += "progress = {\n";
  out += std::string("  major_task = ") + Quoted(taskName).text + "\n";
  out += std::string("  task_id = \"") + std::to_string(taskId) + "\"\n";
  out += std::string("  label = ") + Quoted(taskLabel).text + "\n";
  out += "  progress_meter_position = " + Fixed(taskPosition * 100, 2) + "\n";
  out += "  number_of_steps = " + std::to_string(count) + "\n";
  out += "  current_step = " + std::to_string(r) + "\n";
  if (errorPending.load()) {
    out += std::string("  error_message = ") + Quoted(errorMessage).text + "\n";
    out += std::string("  error_traceback = ") + Quoted(errorTraceback).text + "\n";
    out += std::string("  error_id = ") + Quoted(errorId).text + "\n";
  }
  out += "  time_elapsed = " + std::to_string(elapsed) + "\n";
  out += "  step = {\n";
  if (count == 0) {
    out += "    0 = {\n";
    out += "      label = \"\"\n";
    out += "      suboperation_description = \"\"\n";
    out += "      \"value\" = 0\n";
    out += "      max_value = 1\n";
    out += "      time_elapsed = " + std::to_string(elapsed) + "\n";
    out += "      time_remaining = 0\n";
    out += "      percent_complete = 0.0\n";
    out += "    }\n";
  }
  // A task of many steps (an update of many tables) writes a long text: each piece is
  // appended in place, with no temporary strings.
  out.reserve(out.size() + count * 320);
  for (size_t i = 0; i < count; i++) {
    const ProgressStep& step = steps[i];
    std::string index = std::to_string(i);
    out.append("    ").append(index).append(" = {\n");
    out.append("      label = ");
    AppendCfgValue(out, step.label.text, true);
    out.append("\n      suboperation_description = ");
    AppendCfgValue(out, step.description.text, true);
    out.append("\n      \"value\" = ");
    AppendFixed(out, step.value, 0);
    out.append("\n      max_value = ");
    AppendFixed(out, step.maximum, 0);
    out.append("\n");
    if (static_cast<int64_t>(i) == r) {
      double percent = step.maximum != 0 ? Clamp01(step.value / step.maximum) * 100 : 0;
      out.append("      time_elapsed = ").append(std::to_string(stepElapsed)).append("\n");
      out.append("      time_remaining = ").append(std::to_string(remaining < 0 ? 0 : remaining)).append("\n");
      out.append("      percent_complete = ");
      AppendFixed(out, percent, 2);
      out.append("\n");
    } else if (static_cast<int64_t>(i) < r) {
      out.append("      time_elapsed = ").append(std::to_string(step.endTime - step.startTime)).append("\n");
      out.append("      time_remaining = 0\n");
      out.append("      percent_complete = 100.0\n");
    } else {
      out.append("      time_elapsed = 0\n");
      out.append("      time_remaining = 0\n");
      out.append("      percent_complete = 0.0\n");
    }
    out.append("    } # ").append(index).append("\n");
  }
  out += "  } # step\n";

  out += "  details = {\n";
  if (taskName == "build_database" || taskName == "update_database" || showDetails.load()) {
    uint64_t lines = linesProcessed.load();
    uint64_t bytes = bytesProcessed.load();
    uint64_t downloaded = bytesDownloaded.load();
    int64_t micros = nowMicro - lastPass.load();
    auto rate = [micros](uint64_t since) -> uint64_t {
      if (micros <= 0) return 0;
      return static_cast<uint64_t>((static_cast<unsigned __int128>(since) * 1000000u) / static_cast<uint64_t>(micros));
    };
    uint64_t currentLines = rate(lines >= linesAtLastWrite ? lines - linesAtLastWrite : 0);
    uint64_t currentBytes = rate(bytes >= bytesAtLastWrite ? bytes - bytesAtLastWrite : 0);
    AppendDetail(out, "log_lines_processed", lines, "integer");
    if (elapsed > 0) {
      if (currentLines > maxLinesPerSecond) maxLinesPerSecond = currentLines;
      AppendDetail(out, "average_log_lines_per_second", lines / static_cast<uint64_t>(elapsed), "integer");
      AppendDetail(out, "current_log_lines_per_second", currentLines, "integer");
      AppendDetail(out, "maximum_log_lines_per_second", maxLinesPerSecond, "integer");
    }
    AppendDetail(out, "log_bytes_processed", bytes, "bandwidth");
    if (downloaded != 0) AppendDetail(out, "log_bytes_downloaded", downloaded, "bandwidth");
    if (elapsed > 0) {
      if (currentBytes > maxBytesPerSecond) maxBytesPerSecond = currentBytes;
      AppendDetail(out, "average_log_bytes_per_second", bytes / static_cast<uint64_t>(elapsed), "bandwidth");
      AppendDetail(out, "current_log_bytes_per_second", currentBytes, "bandwidth");
      AppendDetail(out, "maximum_log_bytes_per_second", maxBytesPerSecond, "bandwidth");
    }
  }
  out += "  } # details\n";
  if (!warnings.empty()) {
    out += "  warnings = {\n";
    for (const auto& [key, text] : warnings)
      out += std::string("    ") + EncodeCfgName(key.text).text + " = " + Quoted(text).text + "\n";
    out += "  } # warnings\n";
  }
  out += "} # progress\n";
  return out;
}

void ProgressMeter::WriteProgressFile() {
  std::lock_guard<std::mutex> whole(writeLock);
  if (progressFilePath.IsEmpty()) return;
  int64_t now = platform::WallClockSeconds();
  int64_t nowMicro = MicrosecondClock();
  bool errorWasPending = errorPending.load();
  Figures figures;
  std::string text = ProgressFileText(now, &figures);
  // A file that cannot be written now is written at the next pass.
  ReplaceFile(progressFilePath, text, filePermissions);
  // Acknowledged also when the file could not be written: the raiser must not wait.
  if (errorWasPending) errorWritten.store(true);

  if (PathExists(cancelFilePath)) cancelRequested.store(true);

  if (consoleDisplay && figures.stepsDeclared) WriteConsoleLine(figures);

  linesAtLastWrite = linesProcessed.load();
  bytesAtLastWrite = bytesProcessed.load();
  lastPass.store(nowMicro);
  if (MasterProcessGone()) masterGone.store(true);
}

void ProgressMeter::WriteConsoleLine(const Figures& figures) {
  const ProgressStep& reporting = figures.reporting;
  bool haveReporting = figures.haveReporting;
  std::string stamp = timestampLines ? std::string(TimestampText().text) : std::string();
  int64_t width = timestampLines ? 127 - static_cast<int64_t>(stamp.size()) : 131;
  std::string prefix;
  if (subprocessNumber != 0) prefix = "{" + std::to_string(subprocessNumber) + "} ";
  width -= static_cast<int64_t>(prefix.size());
  uint64_t lines = linesProcessed.load();
  int64_t entries = -1;
  if (lines != 0 && haveReporting && reporting.name.StartsWith("reading_log_data"))
    entries = static_cast<int64_t>(lines);
  std::string text = haveReporting ? ProgressConsoleText(reporting, figures.reportingRuns, GetPosition()) : std::string();
  // Before its first step the line names the task (a label that is still a message key
  // is not shown).
  if (!haveReporting) {
    MutexLockHolder hold(mutex);
    if (!taskLabel.StartsWithChar('$')) text = taskLabel.text;
  }
  std::string memory(MemoryManager::Instance().GetMemoryUsageText().text);
  std::string line = FormatProgressConsoleLine(width, text, figures.taskPosition, entries, figures.elapsed, memory);

  std::string output = " ";
  if (timestampLines) output += "[" + stamp + "]: ";
  output += prefix + line + (timestampLines ? "\r\n" : "\r");
  {
    MutexLockHolder hold(mutex);
    if (!warnings.empty()) {
      output += "\n";
      for (const auto& entry : warnings) output += std::string("!! ") + entry.second.text + "\n";
    }
  }
  MutexLockHolder hold(ProcessOutputLock());
  std::cout << output;
  std::cout.flush();
  consoleLineShown = true;
  lastConsoleDraw = MicrosecondClock();
}

std::string ProgressConsoleText(const ProgressStep& step, bool runs, double position) {
  std::string text(step.description == "-" ? step.label.text : step.description.text);
  if (step.name.StartsWith("reading_log_data") && step.maximum > 0) {
    double read = runs ? position : step.maximum;
    if (read < 0) read = 0;
    text += std::string(" (") + format_byte_count(static_cast<int64_t>(read)).text + " of " +
            format_byte_count(static_cast<int64_t>(step.maximum)).text + ", " +
            Fixed(Clamp01(read / step.maximum) * 100, 0) + "%)";
  }
  return text;
}

std::string FormatProgressConsoleLine(int64_t width, const std::string& text, double position, int64_t entries,
                                      int64_t elapsedSeconds, const std::string& memory) {
  std::string entriesField = entries >= 0 ? std::to_string(entries) + "e" : std::string();
  if (elapsedSeconds < 0) elapsedSeconds = 0;
  char elapsedField[64];
  snprintf(elapsedField, sizeof(elapsedField), "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "E", elapsedSeconds / 3600,
           elapsedSeconds / 60 % 60, elapsedSeconds % 60);
  std::string memoryField = "RAM:" + memory;

  position = Clamp01(position);
  std::string blanks(20, ' ');
  double twentieths = position * 20;
  int64_t full = static_cast<int64_t>(std::floor(twentieths));
  if (full > 20) full = 20;
  for (int64_t i = 0; i < full; i++) blanks[static_cast<size_t>(i)] = '#';
  if (full < 20) {
    double rest = twentieths - static_cast<double>(full);
    if (rest > 2.0 / 3) blanks[static_cast<size_t>(full)] = '=';
    else if (rest > 1.0 / 3) blanks[static_cast<size_t>(full)] = '-';
  }
  std::string bar = "[" + blanks + "] " + Fixed(position * 100, 2) + "%";

  int64_t room = width - static_cast<int64_t>(bar.size() + entriesField.size() + strlen(elapsedField) +
                                              memoryField.size()) -
                 5;
  std::string shown = text;
  if (room < 4) {
    shown.clear();
  } else if (static_cast<int64_t>(shown.size()) > room) {
    int64_t half = room / 2;
    size_t head = static_cast<size_t>(half - 2);
    size_t tail = static_cast<size_t>(room % 2 == 1 ? half - 1 : half - 2);
    shown = shown.substr(0, head) + "..." + shown.substr(shown.size() - tail);
  }
  if (room > 0 && static_cast<int64_t>(shown.size()) < room) shown.append(static_cast<size_t>(room) - shown.size(), ' ');

  std::string line = shown + " " + bar + " " + entriesField + " " + elapsedField + " " + memoryField + " ";
  if (line.size() > 1000) line.resize(1000);
  if (static_cast<int64_t>(line.size()) < width) line.append(static_cast<size_t>(width) - line.size(), ' ');
  return line;
}

// ---- Steps ----

void ProgressMeter::AppendStepLocked(const sstring& name, const sstring& label) {
  ProgressStep step;
  step.name = name;
  step.label = label;
  steps.push_back(std::move(step));
}

void ProgressMeter::InsertStepLocked(const sstring& name, const sstring& label, size_t index) {
  ProgressStep step;
  step.name = name;
  step.label = label;
  if (index > steps.size()) index = steps.size();
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(index), step);
}

void ProgressMeter::BeginStepLocked(size_t index, double maximum) {
  int64_t now = platform::WallClockSeconds();
  ProgressStep& step = steps[index];
  step.endTime = now;
  currentStep = static_cast<int64_t>(index);
  step.value = 0;
  position.store(0);
  if (maximum != -1 && maximum != 0) step.maximum = maximum;
  step.startTime = now;
  step.description = "-";
}

void ProgressMeter::FinishCurrentStepLocked() {
  if (currentStep >= 0 && static_cast<size_t>(currentStep) < steps.size()) {
    ProgressStep& step = steps[static_cast<size_t>(currentStep)];
    step.value = step.maximum;
    step.endTime = platform::WallClockSeconds();
    lastFinishedStep = currentStep;
  }
  currentStep = -1;
}

void ProgressMeter::SetSteps(ThreadStruct* ts, const std::vector<sstring>& names) {
  ProgressMeter* meter = ts->progressMeter;
  if (meter == nullptr) return;
  // Labels first, without the lock: a missing one raises the lookup error. The group of
  // the step texts is looked up once (an update declares a step for every table); a
  // step's text is then found in it by its name, when that is one plain word, and
  // otherwise (or when the group lacks it) by its whole path, as the error names it.
  ConfigNode* root = ts->gs->root;
  ConfigNode* stepTexts = root->GetSubnode(ts, "lang_stats.progress.step", false, false, false, true);
  std::vector<sstring> labels;
  labels.reserve(names.size());
  for (const sstring& name : names) {
    sstring base;
    int64_t part;
    SplitPartSuffix(name, base, part);
    ConfigNode* text = nullptr;
    if (stepTexts != nullptr && IsPlainStepName(base))
      text = stepTexts->GetSubnode(ts, base.text, false, false, false, true);
    if (text == nullptr) text = root->GetSubnode(ts, (sstring("lang_stats.progress.step.") + base).text);
    labels.push_back(PartLabel(sstring(text->GetStringValue(ts)), part));
  }
  MutexLockHolder hold(meter->mutex);
  meter->steps.reserve(meter->steps.size() + names.size());
  for (size_t i = 0; i < names.size(); i++) meter->AppendStepLocked(names[i], labels[i]);
  meter->stepsDeclared = true;
}

void ProgressMeter::StartStep(ThreadStruct* ts, const sstring& name, double maximum) {
  ProgressMeter* meter = ts->progressMeter;
  if (meter == nullptr || ComputingProgressSteps(ts)) return;
  // Between two steps the task's data is consistent: a cancel asked for during the step
  // before ends the task here rather than after all the steps still to come.
  StopIfCancelled(ts);
  sstring label = StepLabel(ts, name);
  {
    MutexLockHolder hold(meter->mutex);
    if (!meter->stepsDeclared) meter->AppendStepLocked(name, label);
    if (meter->currentStep >= 0) meter->FinishCurrentStepLocked();
    // A declared name can stand more than once (the same steps for each field): the first
    // of that name after the last finished step is the one begun, so the task never goes
    // back. Steps not declared keep their first entry.
    size_t index = meter->steps.size();
    size_t from = meter->stepsDeclared ? static_cast<size_t>(meter->lastFinishedStep + 1) : 0;
    for (size_t pass = 0; pass < 2 && index == meter->steps.size(); pass++) {
      for (size_t i = pass == 0 ? from : 0; i < meter->steps.size(); i++) {
        if (meter->steps[i].name == name) {
          index = i;
          break;
        }
      }
    }
    if (index == meter->steps.size()) {
      index = static_cast<size_t>(meter->lastFinishedStep + 1);
      meter->InsertStepLocked(name, label, index);
      if (index > meter->steps.size() - 1) index = meter->steps.size() - 1;
    }
    meter->BeginStepLocked(index, maximum);
  }
  if (meter->taskId == 0) return;
  sstring user;
  LookupConfigValue(ts, "volatile.authenticated_user", user);
  meter->NoteStatus(ts, name, user);
}

void ProgressMeter::NoteStatus(ThreadStruct* ts, const sstring& name, const sstring& user) {
  std::lock_guard<std::mutex> hold(statusLock);
  sstring prefix(TaskIdPrefix(ts, taskId));
  if (!user.IsEmpty() && user != writtenUsername) {
    WriteIPCFileLine(ts, prefix + "Username", user);
    writtenUsername = user;
  }
  int64_t now = MicrosecondClock();
  if (lastStatusWrite != 0 && now - lastStatusWrite < StatusSpacing(interval)) {
    pendingStatus = name;
    statusPending = true;
    return;
  }
  // Written here (not left to the thread) when due, so that a failure to write is
  // raised to the task as before.
  WriteIPCFileLine(ts, prefix + "Status", name);
  statusPending = false;
  lastStatusWrite = now;
}

void ProgressMeter::WritePendingStatus(bool now) {
  std::lock_guard<std::mutex> hold(statusLock);
  if (!statusPending || statusFilePath.IsEmpty()) return;
  int64_t clock = MicrosecondClock();
  if (!now && clock - lastStatusWrite < StatusSpacing(interval)) return;
  if (!ReplaceFile(statusFilePath, std::string(pendingStatus.text) + "\n", filePermissions)) return;
  statusPending = false;
  lastStatusWrite = clock;
}

void ProgressMeter::FinishStep(ThreadStruct* ts, const sstring& name) {
  ProgressMeter* meter = ts->progressMeter;
  if (meter == nullptr || ComputingProgressSteps(ts)) return;
  MutexLockHolder hold(meter->mutex);
  // A debug line is begun only when there is something to say: a begun line with
  // nothing after it would stand as an empty line in the output.
  if (meter->currentStep < 0 || static_cast<size_t>(meter->currentStep) >= meter->steps.size()) {
    if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('e')))
      *d << "#### PROGRESS SEQUENCE WARNING: Attempting to finish process with type '" << name
         << "' when no step is active\n";
    meter->currentStep = -1;
    return;
  }
  const sstring& current = meter->steps[static_cast<size_t>(meter->currentStep)].name;
  if (current != name) {
    if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('e'))) {
      *d << "#### PROGRESS SEQUENCE WARNING: Attempting to finish process with type '" << name << "' when type '"
         << current << "' is active\n";
      if (std::ostream* again = ts->DebugLine(DebugCategoryOfLetter('e')))
        *again << "### AUTOMATICALLY REMEDIED; FINISHING ACTUAL CURRENT STEP\n";
    }
  }
  meter->FinishCurrentStepLocked();
}

void ProgressMeter::StopIfCancelled(ThreadStruct* ts, bool lookNow) {
  ProgressMeter* meter = ts->progressMeter;
  if (meter == nullptr) return;
  if (meter->masterGone.load()) RAISE_MESSAGE(ts, "No error -- exit");
  if (lookNow && !meter->cancelFilePath.IsEmpty() && PathExists(meter->cancelFilePath)) meter->cancelRequested.store(true);
  if (!meter->cancelRequested.load()) return;
  meter->cancelActedOn.store(true);
  SetErrorParameter(ts, 1, DecimalText(meter->taskId));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_TASK_CANCELLED");
}

void ProgressMeter::SetSubstepPercent(ThreadStruct* ts, const sstring& substep, const sstring& percent) {
  sstring description;
  int64_t step;
  {
    MutexLockHolder hold(mutex);
    substepName = substep;
    substepPercent = percent;
    step = currentStep;
    if (step < 0 || static_cast<size_t>(step) >= steps.size()) return;
    description = steps[static_cast<size_t>(step)].description;
  }
  int64_t open = description.FindChar('[');
  if (open < 0) return;
  int64_t close = description.FindFrom("%]", open);
  if (close < 0) return;
  sstring expanded(ExpandLangExpression(ts, sstring("$lang_stats.progress.percent_substep_") + substep + " " + percent));
  sstring rewritten = description.Substring(0, open + 1) + expanded + description.SubstringFrom(close);
  MutexLockHolder hold(mutex);
  if (currentStep == step && static_cast<size_t>(step) < steps.size() &&
      steps[static_cast<size_t>(step)].description == description)
    steps[static_cast<size_t>(step)].description = rewritten;
}

void ProgressMeter::SetCurrentStepDescription(const sstring& description) {
  MutexLockHolder hold(mutex);
  if (currentStep >= 0 && static_cast<size_t>(currentStep) < steps.size())
    steps[static_cast<size_t>(currentStep)].description = description;
}

sstring ProgressMeter::GetCurrentStepDescription() {
  MutexLockHolder hold(mutex);
  if (currentStep >= 0 && static_cast<size_t>(currentStep) < steps.size())
    return steps[static_cast<size_t>(currentStep)].description;
  return sstring();
}

void ProgressMeter::SetCurrentStepMaximum(double maximum) {
  MutexLockHolder hold(mutex);
  if (currentStep >= 0 && static_cast<size_t>(currentStep) < steps.size())
    steps[static_cast<size_t>(currentStep)].maximum = maximum;
}

void ProgressMeter::SetProgressInfo(ThreadStruct* ts, ConfigNode* progress) {
  // Everything is read first, without the lock: a missing entry raises the lookup error.
  sstring label(progress->GetSubnode(ts, "label")->GetStringValue(ts));
  std::vector<ProgressStep> table;
  ConfigNode* stepNodes = progress->GetSubnode(ts, "step", false, false, false, true);
  int64_t n = stepNodes != nullptr ? stepNodes->NumNodes(ts) : 0;
  for (int64_t i = 0; i < n; i++) {
    ConfigNode* node = stepNodes->GetSubnodeByNumber(ts, i);
    ProgressStep step;
    step.name = node->GetSubnode(ts, "operation")->GetStringValue(ts);
    step.label = node->GetSubnode(ts, "label")->GetStringValue(ts);
    ConfigNode* description = node->GetSubnode(ts, "suboperation_description", false, false, false, true);
    step.description = description != nullptr ? sstring(description->GetStringValue(ts)) : sstring();
    step.value = static_cast<double>(node->GetSubnode(ts, "value")->GetIntValue(ts));
    step.maximum = static_cast<double>(node->GetSubnode(ts, "max_value")->GetIntValue(ts));
    table.push_back(step);
  }
  MutexLockHolder hold(mutex);
  taskName = "internal";
  taskLabel = label;
  steps = table;
  stepsDeclared = true;
}

void ProgressMeter::SetProfileName(const sstring& name) {
  MutexLockHolder hold(mutex);
  profileName = name;
}

std::vector<ProgressStep> ProgressMeter::Steps() {
  MutexLockHolder hold(mutex);
  return steps;
}

int64_t ProgressMeter::CurrentStep() {
  MutexLockHolder hold(mutex);
  return currentStep;
}

int64_t ProgressMeter::LastFinishedStep() {
  MutexLockHolder hold(mutex);
  return lastFinishedStep;
}

sstring ProgressMeter::TaskName() {
  MutexLockHolder hold(mutex);
  return taskName;
}

sstring ProgressMeter::TaskLabel() {
  MutexLockHolder hold(mutex);
  return taskLabel;
}

// ---- Errors and warnings ----

void ProgressMeter::ReportError(const sstring& message, const sstring& traceback, const sstring& id) {
  // A quiet end is no error for a watching page.
  if (message.StartsWith("No error -- exit")) return;
  {
    MutexLockHolder hold(mutex);
    errorMessage = message;
    errorTraceback = traceback;
    errorId = id;
  }
  errorWritten.store(false);
  errorPending.store(true);
  if (progressFilePath.IsEmpty()) return;
  if (!thread.Started() || threadEnded.load()) {
    // No progress thread to hand the error to: the raiser writes it itself.
    WriteProgressFile();
    return;
  }
  for (int i = 0; i < 5001 && !errorWritten.load() && errorPending.load(); i++) SleepMilliseconds(1);
}

void ProgressMeter::ClearError() { errorPending.store(false); }

void ProgressMeter::ReportWarning(ThreadStruct* ts, const sstring& key, const sstring& message) {
  bool firstUnderKey = false;
  {
    MutexLockHolder hold(mutex);
    warnings[key] = message;
    firstUnderKey = warnedKeys.insert(key).second;
  }
  if (!firstUnderKey) return;
  TaskLog(ts, "WARNING", TaskLogAction(ts), TaskLogProfileName(ts), TaskLogRemoteHost(ts), "", "", message);
  const int kWarningCategory = 3;  // "e"
  if (std::ostream* d = ts->DebugLine(kWarningCategory)) *d << "WARNING: " << message << "\n";
}

// ---- Reading another task's progress ----

void read_task_progress(ThreadStruct* ts, const sstring& taskId, ConfigNode* node) {
  // The id names a file: only a decimal task id does.
  sstring path;
  if (!taskId.IsEmpty() && IsAllDigits(taskId.text) && taskId.length <= 20)
    path = JoinPath(JoinPath(get_log_analysis_info_directory(), "IPC"), sstring("Task-") + taskId + "-Progress.cfg");
  if (path.IsEmpty() || !FileExists(ts, path)) {
    node->SetSubnodeBool(ts, "exists", false);
    return;
  }
  sstring text;
  int64_t slept = 0;
  for (int64_t pause = 1;; pause++) {
    try {
      text = ReadWholeFileToString(ts, path);
      break;
    } catch (const sstring&) {
      ts->ClearError();
      text = "";
    }
    if (slept >= 1000) break;
    SleepMilliseconds(static_cast<uint64_t>(pause));
    slept += pause;
  }
  // The file's top group is "progress": parsed under that name, its entries become the
  // node's subnodes.
  sstring ownName(node->GetName());
  node->SetName(ts, "progress");
  try {
    ParseConfigText(ts, node, text.text, path.text, CFG_MODE_DEFAULT);
  } catch (const sstring&) {
    node->SetName(ts, ownName.text);
    throw;
  }
  node->SetName(ts, ownName.text);
  node->SetSubnodeBool(ts, "exists", true);
  ConfigNode* message = node->GetSubnode(ts, "error_message", false, false, false, false);
  if (message != nullptr && ts->gs->volatileRoot != nullptr) {
    for (const char* name : {"error_message", "error_traceback", "error_id"}) {
      ConfigNode* value = node->GetSubnode(ts, name, false, false, false, false);
      ts->gs->volatileRoot->SetSubnodeString(ts, name, value != nullptr ? value->GetStringValue(ts) : "");
    }
  }
}

// ---- Result files of a request ----

namespace {

// True when the header lines give a text type, or none (the server's default is HTML).
bool IsTextContent(const std::string& headers) {
  std::string type;
  for (size_t at = 0; at < headers.size();) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    if (end - at > 14 && strncasecmp(headers.c_str() + at, "Content-type: ", 14) == 0)
      type = headers.substr(at + 14, end - at - 14);
    at = end + 2;
  }
  return type.empty() || strncasecmp(type.c_str(), "text/", 5) == 0;
}

// The length of the text once every line end is CR LF.
size_t CRLFLength(const std::string& body) {
  size_t length = 0;
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') i++;
    length += body[i] == '\r' || body[i] == '\n' ? 2 : 1;
  }
  return length;
}

}  // namespace

void write_task_result(ThreadStruct* ts, const std::string& body, bool withHeaders) {
  std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('c'));
  if (d != nullptr) *d << "Writing result page for taskID=" << ts->taskProcessId << "\n";
  if (ts->requestId.IsEmpty()) return;
  std::string text;
  if (withHeaders) {
    text += ts->responseExtraHeaders.text;
    if (ts->gs != nullptr && ts->gs->internal != nullptr) {
      ConfigNode* extra = ts->gs->internal->GetSubnode(ts, "extra_http_headers", false, false, false, false);
      if (extra != nullptr) text += extra->GetStringValue(ts);
    }
    // A HEAD reply carries no page, so its length is the one the page would go out with:
    // the server gives text pages CR LF line ends.
    size_t length = body.size();
    if (ts->requestMethod == "HEAD" && IsTextContent(text)) length = CRLFLength(body);
    text += "Content-length: " + std::to_string(length) + "\r\n\r\n";
  }
  if (ts->requestMethod != "HEAD") text += body;
  text += "\n";
  if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('c'))) {
    std::string shown = text;
    // A cookie the result sets (a login session's id) is as good as a password.
    for (size_t at = shown.find("Set-Cookie: "); at != std::string::npos; at = shown.find("Set-Cookie: ", at + 1)) {
      size_t value = shown.find('=', at);
      size_t end = shown.find_first_of(";\r\n", value == std::string::npos ? at : value);
      if (value != std::string::npos && end != std::string::npos && value < end)
        shown.replace(value + 1, end - value - 1, "<hidden>");
    }
    ReplaceEvery(shown, "\n", "\\n");
    ReplaceEvery(shown, "\r", "\\r");
    *debug << "Writing result to Task-Result_" << ts->requestId << "\n";
    if (std::ostream* more = ts->DebugLine(DebugCategoryOfLetter('c'))) *more << "Result is " << text.size() << " bytes\n";
    if (std::ostream* more = ts->DebugLine(DebugCategoryOfLetter('c'))) *more << "Result contents: " << shown << "\n";
  }
  WriteIPCPrivateFile(ts, sstring("Task-Result_") + ts->requestId, text, false);
  WriteIPCFileLine(ts, sstring("Task-ResultWritten_") + ts->requestId, "WRITTEN");
  if (std::ostream* done = ts->DebugLine(DebugCategoryOfLetter('c')))
    *done << "Done writing result page for taskID=" << ts->taskProcessId << "\n";
  if (ts->handlingError) ts->ClearError();
  resultPageWritten.store(true);
}

void write_task_result_page(ThreadStruct* ts, const std::string& body) { write_task_result(ts, body, true); }
