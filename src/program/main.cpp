#include "program/main.h"
#include "program/cgi_front_end.h"
#include "web/request_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "control/cleanup.h"
#include "program/command_line_help.h"
#include "log_processing/parsing_thread_context.h"
#include "control/process_state.h"
#include "control/progress_meter.h"
#include "program/run.h"
#include "program/runtime_services_install.h"
#include "control/scheduler.h"
#include "core/async_io_manager.h"
#include "core/charset.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/secret_masking.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/networking.h"
#include "log_processing/parsing_server.h"
#include "tarvic/config_node_parse.h"
#include "web/cookies.h"
#include "web/http_server.h"
#include "web/language_module.h"
#include "web/template_globals.h"

namespace {

ProcessStartupState& State() { return WritableProcessState(); }

const int kStartupCategoryLetter = 'c';

std::ostream* StartupDebugLine(ThreadStruct* ts) {
  return ts != nullptr ? ts->DebugLine(DebugCategoryOfLetter(kStartupCategoryLetter)) : nullptr;
}

// An output stream over a descriptor it owns (opened close-on-exec, mode given).
class DebugFileStream : public std::ostream {
 public:
  explicit DebugFileStream(int fd) : std::ostream(nullptr), buffer(fd, std::ios::out) { rdbuf(&buffer); }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer;
};

// A number as -mpi and -ppi give it: leading blanks, an optional sign, then digits;
// text that is no number gives 0.
int64_t ProcessIdOption(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  return parse_signed_integer(p);
}

// A line for the console; when standard output can no longer be written, it goes to
// standard error, the one channel left.
void WriteConsoleLine(const std::string& text) {
  MutexLockHolder hold(ProcessOutputLock());
  if (!std::cout.bad()) {
    std::cout << text << "\n";
    std::cout.flush();
    NoteStandardOutputFailure(&std::cout);
    if (!std::cout.bad()) return;
  }
  std::cerr << text << "\n";
  std::cerr.flush();
}

// Raises the error for output that did not reach standard output.
void CheckStandardOutput(ThreadStruct* ts) {
  int error = StandardOutputFailure();
  if (error == 0) return;
  SetErrorParameter(ts, 1, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_STANDARD_OUTPUT");
}

const char* EnvironmentText(const char* name) { return getenv(name); }

// Records the request environment in the globals object.
void RecordRequestEnvironment(GlobalsStruct* gs) {
  const char* value = nullptr;
  gs->referrer = (value = EnvironmentText("HTTP_REFERER")) != nullptr ? value : "unknown";
  if ((value = EnvironmentText("HTTP_HOST")) != nullptr) gs->requestHost = value;
  if ((value = EnvironmentText("REMOTE_HOST")) != nullptr)
    gs->remoteHost = value;
  else if ((value = EnvironmentText("REMOTE_ADDR")) != nullptr)
    gs->remoteHost = value;
  else
    gs->remoteHost = "unknown";
  gs->remoteUser = (value = EnvironmentText("REMOTE_USER")) != nullptr ? value : "";
  gs->queryString = (value = EnvironmentText("QUERY_STRING")) != nullptr ? value : "";
  gs->userAgent = (value = EnvironmentText("HTTP_USER_AGENT")) != nullptr ? value : "unknown";
}

bool AnyCgiVariableSet() {
  for (const char* name : {"HTTP_HOST", "HTTP_REFERER", "REMOTE_HOST", "REMOTE_USER", "QUERY_STRING", "HTTP_COOKIE"})
    if (getenv(name) != nullptr) return true;
  return false;
}

// The line end after the run's output: only for a plain command-line run on a profile.
bool WantsTrailingLineEnd(ThreadStruct* ts, const sstring& requestId) {
  GlobalsStruct* gs = ts->gs;
  if (gs->webRequestAsCommandLine || gs->cgiMode || State().background) return false;
  if (gs->currentProfile == nullptr || !requestId.IsEmpty()) return false;
  sstring value;
  if (LookupConfigValue(ts, "volatile.task_originator", value) && value == "scheduler") return false;
  if (LookupConfigValue(ts, "internal.subprocess", value) && parse_signed_integer(value.text) != 0) return false;
  if (ts->GetDebugStream(DebugCategoryOfLetter('o')) != nullptr) return false;
  return true;
}

// The console form of an error message: html marks of the message texts removed.
sstring ConsoleMessage(ThreadStruct* ts, const sstring& message) {
  sstring text = message;
  text.ReplaceAll(ts, "<hr>", std::string(40, '-').c_str());
  text.ReplaceAll(ts, "<pre>", "");
  text.ReplaceAll(ts, "</pre>", "");
  text.ReplaceAll(ts, "<br />", "");
  return text;
}

// What the guard does with a raised error; returns the exit code.
int HandleRaisedError(ThreadStruct* ts, const sstring& raised, const char* programName) {
  if (raised.StartsWith("No error -- exit")) return 0;
  if (ts == nullptr) {
    if (!GetProcessCgiMode()) WriteConsoleLine(std::string("#### ") + raised.text);
    return -1;
  }
  // An error registered on the way up was expanded then; expanding its text again
  // would run whatever outside text the expansion put into it.
  bool expanded = ts->errorRegistered && ts->errorMessage == raised;
  // The task is over: its progress stops while the file still shows the error that ended
  // it, for the page that watches it (clearing the error below would drop it from the
  // next write).
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->Kill(false);
    delete ts->progressMeter;
    ts->progressMeter = nullptr;
  }
  ts->ClearError();
  try {
    if (std::ostream* d = StartupDebugLine(ts)) *d << "Caught exception: " << raised << "\n";
    sstring message = raised;
    if (!expanded) {
      message = ExpandLangExpression(ts, raised);
      message.ReplaceAll(ts, "\\{", "{");
      message.ReplaceAll(ts, "\\$", "$");
      url_decode_in_place(message.text);
      message = sstring(message.text);
    }
    if (!ts->gs->cgiMode) WriteConsoleLine(std::string("#### ") + ConsoleMessage(ts, message).text);
    // The task list's copy of the message. A data directory that cannot take it (one
    // that cannot be written) must not turn one error into three lines.
    try {
      RegisterTaskInIPC(ts);
      if (!WriteIPCFile(ts, sstring(TaskIdPrefix(ts, ts->taskProcessId)) + "ErrorMessage", message, false, true, true)) {
        if (std::ostream* d = StartupDebugLine(ts)) *d << "The error message could not be stored in the IPC folder\n";
      }
    } catch (const sstring& failure) {
      if (std::ostream* d = StartupDebugLine(ts)) *d << "The task could not be registered: " << failure << "\n";
      ts->ClearError();
    }
  } catch (const sstring& second) {
    if (!ts->gs->cgiMode) {
      WriteConsoleLine(std::string(programName) + ": Error: " + second.text);
      WriteConsoleLine(std::string(programName) + ": OriginalError: " + raised.text);
    }
    ts->ClearError();
  }
  return -1;
}

}  // namespace

bool IsHelpOption(const char* argument) {
  for (const char* option : {"--help", "-help", "--usage", "-usage", "-?", "/?"})
    if (strcmp(argument, option) == 0) return true;
  return false;
}

bool IsMasterProcessLocked(ThreadStruct* ts, int64_t pid) {
  sstring path = JoinPath(JoinPath(get_log_analysis_info_directory(), "IPC"),
                          sstring("MasterProcessLock.") + IntToText(ts, pid));
  // A master that never made its file holds no lock; the probe would leave one behind.
  if (!FileExists(ts, path)) return false;
  return IsFileLocked(ts, path.text);
}

// ---- main ----

int QuorlinMain(int argc, char** argv) {
  // Writes to a closed pipe or socket fail quietly instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  ProcessStartupState& state = State();

  // 1-2. The executable's name, and its folder as the working directory.
  const char* programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  {
    std::string name(programName);
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    state.executableName = name.empty() ? "quorlin" : name.c_str();
  }
  // Paths typed on the command line (-laid) are relative to the folder the program was
  // started in, not to its own folder.
  std::string startFolder;
  {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) startFolder = cwd;
  }
  if (argc > 0 && getenv("QUORLIN_KEEP_WD") == nullptr) {
    std::string folder = ExecutableFolder();
    // When the folder cannot be entered, the search starts where the program started.
    if (!folder.empty() && chdir(folder.c_str()) != 0) folder.clear();
  }
  // 3-4.
  SetMessageLoggingFromEnvironment();
  SetProcessStartTime(static_cast<int64_t>(time(nullptr)));
  state.noncgiWord = false;

  std::vector<char*> args(argv, argv + argc);
  sstring requestId;
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;
  int exitCode = 0;
  bool trailingLineEnd = false;
  try {
    // 5. Leading words, in up to three passes; within a pass each comparison sees the
    // first argument as the previous one left it.
    bool debugWord = false;
    for (int pass = 0; pass < 3; pass++) {
      for (const char* word : {kSubordinateWord, "debug", "noncgi", "background"}) {
        if (args.size() < 2 || strcmp(args[1], word) != 0) continue;
        args.erase(args.begin() + 1);
        if (strcmp(word, kSubordinateWord) == 0) state.subordinate = true;
        if (strcmp(word, "debug") == 0) debugWord = true;
        if (strcmp(word, "noncgi") == 0) state.noncgiWord = true;
        if (strcmp(word, "background") == 0) state.background = true;
      }
    }

    // 6. The options read before the configuration.
    sstring laid;
    for (size_t i = 1; i < args.size();) {
      const char* option = args[i];
      bool known = strcmp(option, "-handleHTTPRequest") == 0 || strcmp(option, "-laid") == 0 ||
                   strcmp(option, "-mpi") == 0 || strcmp(option, "-ppi") == 0 || strcmp(option, "-v") == 0;
      if (!known || i + 1 >= args.size()) {
        i++;
        continue;
      }
      const char* value = args[i + 1];
      if (strcmp(option, "-v") == 0) {
        // Stays in the arguments: the configuration reads it again as the verbose option.
        state.verboseForChildren = value;
        SetProcessVerboseLetters(sstring(value));
        i += 2;
        continue;
      }
      if (strcmp(option, "-handleHTTPRequest") == 0) requestId = value;
      if (strcmp(option, "-laid") == 0) laid = value;
      if (strcmp(option, "-mpi") == 0) SetMasterProcessId(ProcessIdOption(value));
      if (strcmp(option, "-ppi") == 0) SetParentProcessId(ProcessIdOption(value));
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    state.dataDirectoryOverride = laid;

    // 7. The debug file, made anew in the working directory.
    std::ostream* debugFile = nullptr;
    if (debugWord) {
      unlink("VedIvuzidarDebug.txt");
      int fd = open("VedIvuzidarDebug.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
      if (fd >= 0) {
        debugFile = new DebugFileStream(fd);
        *debugFile << "Log Analysis debugging output:\n";
        debugFile->flush();
      }
    }

    // 8. Debug switches.
    const char* debugValue = getenv("QUORLIN_DEBUG");
    SetProcessDebugMode(debugValue != nullptr && strcmp(debugValue, "1") == 0);
    const char* parseDebugValue = getenv("QUORLIN_PARSING_DEBUG");
    SetParsingDebugFlag(parseDebugValue != nullptr && *parseDebugValue != 0);
    state.configParseDebugging = getenv("QUORLIN_CONFIG_PARSING_DEBUG") != nullptr;

    // 9. The globals object, the main thread's context, the memory reserve.
    init_vocabulary_tables();
    InstallRuntimeServices();
    // The program's own runs read with parsing servers when the profile asks for them.
    InstallParsingServerFeeder();
    InstallParsingThreadContexts();
    gs = new GlobalsStruct();
    ts = new ThreadStruct(gs);
    gs->firstThreadStruct = ts;
    ts->requestId = requestId;
    AllocateOutOfMemoryReserve();
    gs->debugFile = debugFile;
    state.mainThread = ts;
    if (!laid.IsEmpty()) {
      if (!laid.StartsWithChar('/') && !startFolder.empty()) laid = JoinPath(sstring(startFolder.c_str()), laid);
      set_log_analysis_info_directory_from_option(ts, laid);
    }

    // 10-11. The request environment and the CGI decision.
    gs->executableName = state.executableName;
    gs->startFolder = sstring(startFolder.c_str());
    RecordRequestEnvironment(gs);
    state.cgiEnvironmentSeen = AnyCgiVariableSet();
    gs->cgiVariablesPresent = state.cgiEnvironmentSeen;
    bool cgiMode = state.cgiEnvironmentSeen && !state.noncgiWord && getenv("QUORLIN_NONCGI") == nullptr;
    gs->cgiMode = cgiMode;
    SetProcessCgiMode(cgiMode);
    if (cgiMode) ts->printErrors = false;
    // A mistyped -v stops a command-line run before its work starts (StartRunning lifts
    // this once the options are read).
    SetUnknownVerboseLetterEndsProcess(!cgiMode && requestId.IsEmpty() && !state.subordinate);

    // 12-14.
    find_log_analysis_info_directory(ts, false);
    if (!requestId.IsEmpty()) LeaveTracebackTagToRequestTree(gs);
    gs->CreateConfigRoots(ts);
    if (const char* cookies = getenv("HTTP_COOKIE")) parse_cookies(ts, cookies);

    // 15.
    mainCore(ts, static_cast<int>(args.size()), args.data(), requestId);
    AppendToMessagesLog("mainCore() completed");

    // 16-19.
    trailingLineEnd = WantsTrailingLineEnd(ts, requestId);
    if (std::ostream* d = StartupDebugLine(ts)) *d << "Calling DePeriodicTasks()\n";
    DoPeriodicTasks(ts, false);
    if (std::ostream* d = StartupDebugLine(ts)) *d << "Calling Cleanup()\n";
    AppendToMessagesLog("DoPeriodicTasks() completed");
    if (getenv("QUORLIN_NOCLEANUP") == nullptr) {
      Cleanup(ts);
      AppendToMessagesLog("Cleanup() completed");
    }
    if (std::ostream* d = StartupDebugLine(ts)) *d << "Calling CleanupNetworking()\n";
    CleanupNetworking();
    if (std::ostream* d = StartupDebugLine(ts)) *d << "DONE calling CleanupNetworking()\n";
    AppendToMessagesLog("CleanupNetworking() completed");
    // Output that never reached standard output is a failed run, not a finished one.
    CheckStandardOutput(ts);
  } catch (char* text) {
    if (!GetProcessCgiMode()) WriteConsoleLine(std::string("#### ") + text);
    exitCode = -1;
  } catch (const sstring& raised) {
    exitCode = HandleRaisedError(ts, raised, programName);
  } catch (const std::exception& failure) {
    if (!GetProcessCgiMode()) WriteConsoleLine(std::string("#### ") + failure.what());
    exitCode = -1;
  }
  // A thrown const char* cannot bind to the char* handler above, so it ends here, quietly.
  // Clang strips the pointee's const when it compares handlers and calls this one dead;
  // the other order would make the char* handler dead instead.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexceptions"
#endif
  catch (const char*) {
    exitCode = -1;
  }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

  // 21. Shut-down, also after a caught error.
  if (ts != nullptr) {
    try {
      // The folders moved aside for deletion hold nothing anyone reads: the process
      // ends without waiting for them, and a later run's cleanup finishes the job.
      abandon_background_deletions();
      wait_for_async_io_to_finish(ts);
      destroy_async_io_manager(ts);
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
  FreeOutOfMemoryReserve();
  if (std::ostream* d = StartupDebugLine(ts)) *d << "Reached end of main()\n";
  AppendToMessagesLog("struct deletion stage 1 completed");
  state.mainThread = nullptr;
  if (gs != nullptr && gs->standardOutput != nullptr && gs->standardOutput != &std::cout) {
    delete gs->standardOutput;
    gs->standardOutput = nullptr;
  }
  if (gs != nullptr && gs->debugFile != nullptr) {
    delete gs->debugFile;
    gs->debugFile = nullptr;
  }
  delete ts;
  LeaveTracebackTagToRequestTree(nullptr);
  delete gs;
  AppendToMessagesLog("struct deletion stage 3 completed");
  if (trailingLineEnd) {
    MutexLockHolder hold(ProcessOutputLock());
    std::cout << "\n";
    std::cout.flush();
  }
  // What was written after the check above (the last line end) counts as well; the
  // language texts are gone by now.
  if (exitCode == 0) {
    if (int error = StandardOutputFailure()) {
      WriteConsoleLine(std::string("#### Could not write to standard output (") + ErrnoText(error).text + ")");
      exitCode = -1;
    }
  }
  AppendToMessagesLog("reached end of main()");
  return exitCode;
}

// ---- mainCore ----

void mainCore(ThreadStruct* ts, int argc, char** argv, const sstring& requestId) {
  GlobalsStruct* gs = ts->gs;
  ts->MarkGlobalsInitialized();
  find_log_analysis_info_directory(ts, false);
  std::ostream* output = ts->open_output_stream();
  gs->standardOutput = output;
  gs->outputStream = output;
  gs->commandLineArguments.clear();
  for (int i = 0; i < argc; i++) gs->commandLineArguments.push_back(sstring(argv[i]));

  MakeIPCFolder(ts);

  // A child whose master has gone starts as if it had no master; but a subordinate web
  // server serves only for its supervisor, which watches it and restarts it. One whose
  // supervisor ended between starting it and this look (killed just after a restart)
  // ends here: serving on, it would never see its master go (it has none now) and would
  // hold the port, the standard output it was given and its data directory for good.
  int64_t master = GetMasterProcessId();
  if (master != 0 && !IsMasterProcessLocked(ts, master)) {
    if (IsSubordinateProcess()) RAISE_MESSAGE(ts, "No error -- exit");
    SetMasterProcessId(0);
  }

  AppendToMessagesLog(sstring("Process started; masterpid=") + IntToText(ts, GetMasterProcessId()));
  {
    // The values of secret options are hidden, as in the lines of child processes.
    sstring line("CL options:");
    if (argc > 0) line += sstring(" ") + argv[0];
    std::vector<sstring> options;
    for (int i = 1; i < argc; i++) options.push_back(sstring(argv[i]));
    for (const sstring& shown : MaskSecretArguments(options)) line += sstring(" ") + shown;
    AppendToMessagesLog(line);
  }

  if (argc == 2 && IsHelpOption(argv[1])) {
    set_template_globals(ts);
    sstring text = CommandLineHelpText(ts);
    if (std::ostream* out = ts->GetDebugStream(0)) {
      *out << text << "\n";
      out->flush();
    }
    if (int error = StandardOutputFailure()) {
      SetErrorParameter(ts, 1, ErrnoText(error));
      WriteConsoleLine(std::string("#### ") + ExpandLangExpression(ts, "$lang_messages.ERROR_WRITE_STANDARD_OUTPUT"));
      exit(-1);
    }
    exit(0);
  }
  if (argc == 2 && strcmp(argv[1], "-scheduler") == 0) {
    RunSchedulerPass(ts);
    return;
  }
  if (!requestId.IsEmpty()) {
    HandleHTTPRequestFromFile(ts, requestId);
    return;
  }
  if (gs->cgiMode && !IsBackgroundProcess()) RunCGIFrontEnd(ts);
  StartRunning(ts);
  AppendToMessagesLog("StartRunning() completed");
}
