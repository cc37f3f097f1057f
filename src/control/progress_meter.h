// ProgressMeter: how far the running task has come, told to the world.
//
// The thread context owns one meter per task. The working thread declares the task's
// steps, starts and finishes them by name and moves the position of the current one;
// those are changes in memory (the only file writes are the task's Status and Username
// values when a step starts, spaced out: see NoteStatus). A progress thread of the meter
// rewrites the task's progress file IPC/Task-<id>-Progress.cfg once per interval, draws
// the one-line console display, hands a raised error over to the file before the error
// unwinds the task, watches for the cancel file IPC/Task-<id>.cancel and for the loss of
// the master process, and notices a report waiting for the database.
//
// A cancel request or a lost master never ends the process from the progress thread:
// it only raises a flag, and the working thread acts on it at a point where its data is
// consistent (StopIfCancelled), unwinding through the error path so that locks are
// released and child processes ended on their own thread. A cancelled task ends with an
// error saying so; the cancelled file IPC/Task-<id>.cancelled is written once the task
// is over (when the meter is stopped).
//
// Also here: reading another task's progress file and the result files of a request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/sstring.h"
#include "platform/threads.h"

class ThreadStruct;
class ConfigNode;

// One step of a task.
struct ProgressStep {
  sstring name;
  sstring label;
  sstring description = "-";
  double value = 0;
  double maximum = 0;
  int64_t startTime = 0;  // seconds since 1970; 0 until the step begins
  int64_t endTime = 0;
};

class ProgressMeter {
 public:
  // A meter tied to no task: no progress thread and no files; steps and warnings are
  // kept in memory only.
  ProgressMeter();
  // The meter of the owner's task: registers the task when it has no id yet, names the
  // task's files and starts the progress thread (not when NO_PROGRESS is set). The
  // caller stores it in the thread context.
  explicit ProgressMeter(ThreadStruct* owner);
  // Stops the progress thread when Kill has not (without a final write).
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // The thread's meter, made (and stored in the context) when it has none.
  static ProgressMeter* EnsureMeter(ThreadStruct* ts);

  // Stops the progress thread; with finalWrite the file is written once more first and
  // shows the task complete. The task is over then: a cancel asked for is answered with
  // the cancelled file, whether the task obeyed it or had done its work before it could
  // (a cancel that came in the last interval, or with the final write). It ends the
  // console line too. Safe to call more than once.
  void Kill(bool finalWrite);

  // Ends the console line before the program writes anything else to the console (an
  // action's answer, an error): the line is drawn once more with the task's figures and
  // closed with a line end, so that the next text stands below it; no line is drawn
  // after this. Nothing when no console line is shown. workDone: the task's work is over
  // (its answer follows), and the line shows it complete.
  void EndConsoleLine(bool workDone = false);

  // ---- Steps: these act on the thread's meter and do nothing without one, and
  // StartStep and FinishStep nothing while volatile.computing_progress_steps is true ----
  // Declares the steps in order; a name "<base>__part_<N>" is labelled like <base>,
  // followed by " (N+1)". A missing label is the lookup error.
  static void SetSteps(ThreadStruct* ts, const std::vector<sstring>& names);
  // Begins the named step (finishing the current one); a maximum of -1 or 0 keeps the
  // step's maximum. A step not declared is inserted after the last finished one.
  static void StartStep(ThreadStruct* ts, const sstring& name, double maximum);
  // Finishes the current step, which should be the named one (a mismatch is warned
  // about on the debug stream and the current step finished all the same).
  static void FinishStep(ThreadStruct* ts, const sstring& name);
  // A point where the working thread's data is consistent: when a cancel was asked for,
  // raises ERROR_TASK_CANCELLED; when the master process has gone, ends the run quietly
  // ("No error -- exit"). Nothing without a meter. The progress thread looks for the
  // cancel file once per interval; lookNow looks at once, for the last point before a
  // task commits its work.
  static void StopIfCancelled(ThreadStruct* ts, bool lookNow = false);

  // Rewrites the bracketed percentage of the current step's description
  // ("Sorting [37.50%]") with the substep's translated name and the figure.
  void SetSubstepPercent(ThreadStruct* ts, const sstring& substep, const sstring& percent);
  void SetCurrentStepDescription(const sstring& description);
  sstring GetCurrentStepDescription();
  // Sets the current step's maximum; nothing when no step runs.
  void SetCurrentStepMaximum(double maximum);
  // Replaces the whole step table from a progress node (label, step.N.{operation,
  // label, suboperation_description, value, max_value}).
  void SetProgressInfo(ThreadStruct* ts, ConfigNode* progress);
  void SetPosition(double value) { position.store(value, std::memory_order_relaxed); }
  double GetPosition() const { return position.load(std::memory_order_relaxed); }
  void SetProfileName(const sstring& name);

  // ---- Errors ----
  // Hands an error to the progress file and returns once it is written there (at most
  // about five seconds). A quiet end ("No error -- exit") is no error and is not shown.
  void ReportError(const sstring& message, const sstring& traceback, const sstring& errorId);
  void ClearError();

  // Keeps message as the latest under key; the first warning under a key also goes to
  // the task log and to the debug output (category e). Any thread of the task may call.
  void ReportWarning(ThreadStruct* ts, const sstring& key, const sstring& message);

  // A copy of the step table and the indices, taken under the lock.
  std::vector<ProgressStep> Steps();
  int64_t CurrentStep();
  int64_t LastFinishedStep();
  sstring TaskName();
  sstring TaskLabel();

  // What one write reports besides the file's text: the reporting step (when the steps
  // are declared and one is begun or finished), the task's position and elapsed time.
  struct Figures {
    bool haveReporting = false;
    // Whether the reporting step is running (else it is the last finished one).
    bool reportingRuns = false;
    ProgressStep reporting;
    double taskPosition = 0;
    int64_t elapsed = 0;
    bool stepsDeclared = false;
  };
  // The progress file's text as the next write would make it (the current step takes
  // over the position); now is seconds since 1970.
  std::string ProgressFileText(int64_t now, Figures* figures = nullptr);

  // ---- Counters and flags the task's code sets directly ----
  std::atomic<uint64_t> linesProcessed{0};
  std::atomic<uint64_t> bytesProcessed{0};
  std::atomic<uint64_t> bytesDownloaded{0};
  std::atomic<bool> showDetails{false};
  std::atomic<bool> watchReportLock{false};
  // Looks at once whether a report waits for the database, as the progress thread does
  // between its writes; at most every tenth of a second, so that a writer may ask at
  // every row.
  void LookForWaitingReport();

  // The latest substep report of the operation tracker (substep name and "37.50").
  sstring substepName;
  sstring substepPercent;

  std::map<sstring, sstring> warnings;
  std::set<sstring> warnedKeys;
  // Guards the step table, the indices, every description, the texts of the pending
  // error, the warnings and the names.
  Mutex mutex;

  // The pending error, for the writer.
  std::atomic<bool> errorPending{false};
  std::atomic<bool> errorWritten{false};
  sstring errorMessage;
  sstring errorTraceback;
  sstring errorId;

  // Set by the writer when the cancel file exists, and when the master process is gone.
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> masterGone{false};

  // Paths of the task's files ("" for a meter of no task).
  sstring progressFilePath;
  sstring cancelFilePath;
  sstring cancelledFilePath;
  int64_t taskId = 0;
  // Microseconds between two writes.
  int64_t interval = 1000000;
  bool consoleDisplay = false;
  bool timestampLines = false;
  int64_t subprocessNumber = 0;
  int64_t startTime = 0;

  // One write: the progress file, the cancel and master checks, the console line.
  void WriteProgressFile();

 private:
  friend void ProgressThreadMain(void* argument);
  void ProgressThread();
  void AppendStepLocked(const sstring& name, const sstring& label);
  void InsertStepLocked(const sstring& name, const sstring& label, size_t index);
  void BeginStepLocked(size_t index, double maximum);
  void FinishCurrentStepLocked();
  void WriteConsoleLine(const Figures& figures);
  // Draws the console line between two writes of the file (under writeLock), when it
  // has not been drawn for a while.
  void RedrawConsoleLine(int64_t now);
  void WriteCancelledFile();
  // An error was handed over and is not in the file yet.
  bool ErrorAwaitsWrite() const { return errorPending.load() && !errorWritten.load(); }
  void CheckReportLock();
  // The task's Status file names the step begun. A build begins dozens of steps within a
  // fraction of a second, and each write replaces a file (a rename, which the filesystem
  // makes wait for the new file's data): the name is written at once when the last write
  // is at least kStatusSpacing old, else it waits for the progress thread, which writes
  // the latest name once that spacing has passed; stopping the meter writes a name still
  // waiting. Username is written only when it changes.
  void NoteStatus(ThreadStruct* ts, const sstring& name, const sstring& user);
  // Writes the waiting name when its spacing has passed (or whatever the spacing, with
  // now set); a failed write is tried again at the next pass.
  void WritePendingStatus(bool now);

  ThreadStruct* owner = nullptr;
  platform::JoinableThread thread;
  std::atomic<bool> exitRequested{false};
  // Wakes the progress thread's sleep at once when the exit is requested, so that
  // stopping the meter does not wait out a sleep slice.
  std::mutex wakeLock;
  std::condition_variable wake;
  std::atomic<bool> threadEnded{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelActedOn{false};
  std::atomic<double> position{0};
  // Serialises whole writes (the progress thread's and the final one).
  std::mutex writeLock;
  sstring taskName = "unknown";
  sstring taskLabel = "$lang_stats.progress.major_task.unknown";
  sstring profileName;
  bool stepsDeclared = false;
  std::vector<ProgressStep> steps;
  int64_t currentStep = -1;
  int64_t lastFinishedStep = -1;
  // Microsecond clock of the last write; the other figures are kept by the writer
  // (under writeLock).
  std::atomic<int64_t> lastPass{0};
  // Microsecond clock of the last look of LookForWaitingReport.
  std::atomic<int64_t> lastReportLook{0};
  uint64_t linesAtLastWrite = 0;
  uint64_t bytesAtLastWrite = 0;
  uint64_t maxLinesPerSecond = 0;
  uint64_t maxBytesPerSecond = 0;
  int filePermissions = 0640;
  bool killed = false;
  // The Status file (under statusLock): its path, the name waiting to be written, the
  // microsecond clock of the last write, and the Username last written.
  std::mutex statusLock;
  sstring statusFilePath;
  sstring pendingStatus;
  bool statusPending = false;
  int64_t lastStatusWrite = 0;
  sstring writtenUsername;
  // The console line (under writeLock): whether one stands on the console, and the
  // microsecond clock of its last drawing.
  bool consoleLineShown = false;
  int64_t lastConsoleDraw = 0;
};

// The process-wide flag "report generation waiting": a progress thread raises it when
// another process holds Locks/GeneratingReport_<profile>.lock; the writing task's
// wait_for_database_users lowers it.
bool IsReportGenerationWaiting();
void SetReportGenerationWaiting(bool on);

// The console progress line (without the leading blank, time stamp and prefix): the
// text cut in the middle to its room, the bar with the position, the log entries when
// given (entries < 0: none), the elapsed time and the memory text, padded to width.
std::string FormatProgressConsoleLine(int64_t width, const std::string& text, double position,
                                      int64_t entries, int64_t elapsedSeconds,
                                      const std::string& memory);

// The text the console line shows for its step: the step's description, or its label
// when it has none; a step that reads log data adds how much of the log it has read
// ("12.30M of 33.91M"), from position while it runs.
std::string ProgressConsoleText(const ProgressStep& step, bool runs, double position);

// Fills node from the progress file of the task (exists = false when there is none, or
// when the id is not a decimal task id). A file that cannot be read for a second is read
// as empty. A progress that holds an error copies error_message, error_traceback and
// error_id into volatile for the page that shows it.
void read_task_progress(ThreadStruct* ts, const sstring& taskId, ConfigNode* node);

// Writes the result files of the request the process serves: IPC/Task-Result_<id>
// (headers and the body, or with withHeaders false the body alone) and then
// IPC/Task-ResultWritten_<id>. Nothing without a request id.
// The body is written byte for byte (NUL bytes too); a HEAD request gets the headers
// alone, with the length of the body it did not get.
void write_task_result(ThreadStruct* ts, const std::string& body, bool withHeaders);
void write_task_result_page(ThreadStruct* ts, const std::string& body);
// Raised by write_task_result: the page of this request has been written.
bool IsResultPageWritten();
void SetResultPageWritten(bool on);
