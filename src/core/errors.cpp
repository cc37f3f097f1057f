#include "core/errors.h"

#include <atomic>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <cstring>
#include <ctime>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "core/carried_error.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

#ifndef QUORLIN_VERSION_STRING
#define QUORLIN_VERSION_STRING "0.0.0.0"
#endif

namespace {

const int kErrorCategory = 25;

// Message parameters of the thread's errors, as also stored under volatile (when the
// globals object has that node); kept here too so a context without a configuration
// tree can raise with parameters.
thread_local std::map<int, sstring> errorParameters;

// The errors last registered on this thread, newest last, each as raised (its message
// before expansion and its parameters) beside the text it was thrown with and the number
// of exceptions that were unwinding the stack when it was raised. A handler that carries
// an error to another thread finds its own by these: by then a destructor run while the
// stack unwound may have cleared the error state, or raised and caught errors of its own
// (with the same text, even) that appended to the error stream and replaced the
// parameters; those were raised while more exceptions were unwinding than at the
// handler. Bounded: only the few raised while one error unwinds matter.
struct RegisteredRaise {
  sstring thrown;
  int unwinding;
  CarriedError carried;
};
thread_local std::vector<RegisteredRaise> recentRaises;
const size_t kRecentRaisesKept = 8;

void RememberRaise(const CarriedError& raised, const sstring& thrown) {
  if (recentRaises.size() >= kRecentRaisesKept) recentRaises.erase(recentRaises.begin());
  recentRaises.push_back(RegisteredRaise{thrown, std::uncaught_exceptions(), raised});
}

std::atomic<NodePlaceFunction> nodePlaceFunction{nullptr};
std::atomic<MessageExpansionFunction> messageExpansionFunction{nullptr};

// Where a code node came from: the file of its source node and its source line.
bool CodePlace(ThreadStruct* ts, ConfigNode* node, sstring& file, int64_t& line) {
  if (node == nullptr) return false;
  if (NodePlaceFunction f = nodePlaceFunction.load()) return f(node, file, line);
  if (node->sourceNode == nullptr) return false;
  file = node->sourceNode->GetFilePathname(ts);
  line = node->sourceLine;
  return true;
}

// The file pathname of a (source) node.
sstring FilePathnameOf(ThreadStruct* ts, ConfigNode* node) {
  if (node == nullptr) return sstring();
  if (NodePlaceFunction f = nodePlaceFunction.load()) {
    sstring file;
    int64_t line = 0;
    f(node, file, line);
    return file;
  }
  return node->GetFilePathname(ts);
}

// Sets volatile.<name> when the globals object has the volatile node. A load's storing
// context shares its globals with the loading thread, which reads the volatile node
// meanwhile: it sets nothing there (its errors and their parameters are carried to the
// loading thread, which sets them when it raises them).
void SetVolatileValue(ThreadStruct* ts, const char* name, const sstring& value) {
  if (ts->storingFor != nullptr) return;
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_sstring(ts, ts->gs->volatileRoot, name, value);
}

sstring ExpandMessage(ThreadStruct* ts, const sstring& message) {
  MessageExpansionFunction f = messageExpansionFunction.load();
  return f != nullptr ? f(ts, message) : message;
}

// Doubles every backslash.
sstring DoubleBackslashes(const sstring& text) {
  std::string out;
  for (const char* p = text.text; *p; p++) {
    out.push_back(*p);
    if (*p == '\\') out.push_back('\\');
  }
  return sstring(out.c_str());
}

// Serialises the threads of this process around the error list; the file lock
// Locks/error_messages.lock serialises the processes.
Mutex& ErrorListLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

// Microseconds since 1970: ids stay in time order across processes and restarts.
int64_t WallClockMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

const char* OptionalText(ThreadStruct* ts, ConfigNode* base, const char* path) {
  if (base == nullptr) return nullptr;
  ConfigNode* node = base->GetSubnode(ts, path, false, false, false, false);
  return node != nullptr ? node->GetStringValue(ts) : nullptr;
}

// The error list logs.errors.error_messages as it is on disk now, read again under the
// locks so that records other processes added since are kept.
ConfigNode* ReloadErrorList(ThreadStruct* ts, ConfigNode* errors) {
  ConfigNode* list = errors->GetSubnode(ts, "error_messages", false, false, false, true);
  if (list == nullptr) {
    list = new_ConfigNode_named(ts, errors, "error_messages");
    errors->AddSubnode(ts, list, nullptr, nullptr, false);
    list->fileType = CONFIG_FILE_CFG;
    return list;
  }
  if (list->fileType == CONFIG_FILE_CFG) {
    if (FileExists(ts, ConfigNodeDataPath(ts, list) + ".cfg")) {
      list->Unload(ts);
      list->Load(ts);
    } else {
      list->DeleteAllSubnodes(ts);
    }
  }
  return list;
}

// Moves the oldest records into error_messages_<N> once the list holds 1000; 500 stay.
void RotateErrorList(ThreadStruct* ts, ConfigNode* errors, ConfigNode* list) {
  if (list->NumNodes(ts) < 1000) return;
  int64_t n = 1;
  while (errors->GetSubnode(ts, (sstring("error_messages_") + DecimalText(n)).text, false, false, false, true) != nullptr) n++;
  ConfigNode* archive = new_ConfigNode_named(ts, errors, (sstring("error_messages_") + DecimalText(n)).text);
  while (list->SubnodeCount() > 500) {
    ConfigNode* oldest = list->SubnodeAt(0);
    list->RemoveSubnode(ts, oldest);
    archive->AddSubnode(ts, oldest, nullptr, nullptr, false);
  }
  errors->AddSubnode(ts, archive, nullptr, nullptr, false);
  SaveConfigNodeToFile(ts, archive, false);
  archive->fileType = CONFIG_FILE_CFG;
}

// The lasting record of a registered error (once the data directory is bound):
// volatile.error_message and error_traceback, the task log's ERROR line, the IPC files
// (Task-<pid>-ErrorMessage, -ErrorTraceback, -ErrorID, ErrorMessage, ErrorTraceback,
// the parent's -ChildErrorMessage), and the record under logs.errors.error_messages,
// added and saved under the locks.
void RecordRegisteredError(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  SetVolatileValue(ts, "error_message", ts->errorMessage);
  SetVolatileValue(ts, "error_traceback", ts->errorTraceback);
  if (gs == nullptr || gs->root == nullptr || gs->preferences == nullptr) return;
  ConfigNode* volatileRoot = gs->volatileRoot;
  const char* action = OptionalText(ts, gs->commandLine, "action");
  sstring actionText = action != nullptr ? sstring(action) : sstring();
  sstring profileName = gs->currentProfile != nullptr ? sstring(gs->currentProfile->GetName()) : sstring();

  if (volatileRoot != nullptr) {
    RuntimeServices& services = GetRuntimeServices();
    services.TaskLog(ts, "ERROR", actionText, profileName.IsEmpty() ? sstring("-") : profileName,
                     services.TaskLogRemoteHost(ts), ts->errorSourceFile, DecimalText(ts->errorSourceLine),
                     ts->errorMessage);
  }

  // The task is registered first, so its error files carry its real id.
  if (ts->taskProcessId == 0) RegisterTaskInIPC(ts);
  sstring prefix(TaskIdPrefix(ts, ts->taskProcessId));
  WriteIPCFileLine(ts, prefix + "ErrorMessage", ts->errorMessage);
  WriteIPCFileLine(ts, prefix + "ErrorTraceback", ts->errorTraceback);
  WriteIPCFileLine(ts, "ErrorMessage", ts->errorMessage);
  WriteIPCFileLine(ts, "ErrorTraceback", ts->errorTraceback);
  if (std::ostream* d = ts->DebugLine(kErrorCategory)) *d << "Error message: " << ts->errorMessage << "\n";

  // Only a process id names the parent's file.
  sstring parentPid;
  const char* parent = OptionalText(ts, volatileRoot, "parent_pid");
  if (parent != nullptr && *parent != 0 && IsAllDigits(parent)) parentPid = parent;
  sstring childErrorFile;
  if (!parentPid.IsEmpty()) {
    childErrorFile = JoinPath(JoinPath(get_log_analysis_info_directory(), "IPC"),
                              sstring("Task-") + parentPid + "-ChildErrorMessage");
    WriteWholeFile(ts, ts->errorMessage, childErrorFile);
  }

  sstring id;
  {
    // The tree lock first, then the list's: a thread that raises while it holds the
    // tree lock (inside a lookup) takes them in the same order, so none waits on the
    // other.
    ConfigTreeLockHolder treeHold(ts);
    MutexLockHolder hold(ErrorListLock());
    sstring locks = JoinPath(get_log_analysis_info_directory(), "Locks");
    MakeDirectory(ts, locks, false, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
    FileLock fileLock(ts, JoinPath(locks, "error_messages.lock"), true, false, true);
    ConfigNode* errors = gs->root->GetSubnode(ts, "logs.errors");
    ConfigNode* list = ReloadErrorList(ts, errors);
    RotateErrorList(ts, errors, list);

    id = DecimalText(WallClockMicroseconds());
    while (list->GetSubnode(ts, id.text, false, false, false, false) != nullptr) id += "_";
    ts->errorId = id;
    SetVolatileValue(ts, "error_id", id);

    ConfigNode* record = new_ConfigNode_named(ts, list, id.text);
    list->AddSubnode(ts, record, nullptr, nullptr, false);
    time_t now = time(nullptr);
    record->SetSubnodeInt64(ts, "timestamp", static_cast<int64_t>(now));
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    record->SetSubnodeString(ts, "date_time", stamp);
    record->SetSubnodeInt64(ts, "process_id", CurrentProcessId());
    if (gs->currentProfile != nullptr) {
      const char* format = nullptr;
      for (const char* key : {"create_profile_wizard_info.log_format", "create_profile_wizard_info.syslog_required_format",
                              "create_profile_wizard_info.syslog_format"}) {
        const char* value = OptionalText(ts, gs->currentProfile, key);
        if (value != nullptr) format = value;
      }
      if (format != nullptr) record->SetSubnodeString(ts, "log_format", format);
      const char* databaseType = OptionalText(ts, gs->currentProfile, "database.options.server.type");
      if (databaseType != nullptr) record->SetSubnodeString(ts, "database_type", databaseType);
      record->SetSubnodeString(ts, "profile", profileName.text);
    }
    if (!actionText.IsEmpty()) record->SetSubnodeString(ts, "action", actionText.text);
    record->SetSubnodeString(ts, "message", ts->errorMessage.text);
    record->SetSubnodeString(ts, "traceback", ts->errorTraceback.text);
    record->SetSubnodeBool(ts, "skip_escaping", ts->skipEscaping);
    SaveConfigNodeToFile(ts, list, false);
    fileLock.Release(ts);
  }

  if (!childErrorFile.IsEmpty())
    WriteWholeFile(ts, ts->errorMessage + " [error_messages node " + id + "]", childErrorFile);
  WriteIPCFileLine(ts, prefix + "ErrorID", id);
}

// The parts of a thread's error state that a raise rebuilds (traceback, source place,
// the text of the error stream), kept before a step of the registration that may raise
// itself. When it did, Restore puts them back, so that the error being registered keeps
// its own, and returns the text the failed step wrote to the stream.
class RaisedErrorState {
 public:
  explicit RaisedErrorState(ThreadStruct* ts)
      : ts_(ts),
        traceback_(ts->errorTraceback),
        sourceFile_(ts->errorSourceFile),
        sourceLine_(ts->errorSourceLine),
        streamText_(ts->errorStream != nullptr ? ts->errorStream->str() : std::string()) {}

  std::string Restore() {
    ts_->errorTraceback = traceback_;
    ts_->errorSourceFile = sourceFile_;
    ts_->errorSourceLine = sourceLine_;
    if (ts_->errorStream == nullptr) return std::string();
    std::string now = ts_->errorStream->str();
    ts_->errorStream->str(std::string());
    *ts_->errorStream << streamText_;
    return now.compare(0, streamText_.size(), streamText_) == 0 ? now.substr(streamText_.size()) : now;
  }

 private:
  ThreadStruct* ts_;
  sstring traceback_;
  sstring sourceFile_;
  int64_t sourceLine_;
  std::string streamText_;
};

// The message parameters of the error being registered: the plain values directly under
// volatile (param1 ... and the named ones) and the thread's own copies. A failing
// expansion raises an error of its own, which sets its parameters there; Restore puts
// back the values that changed and removes the ones made since, so the registered
// message still reads its own parameters wherever it is shown later.
class MessageParameters {
 public:
  explicit MessageParameters(ThreadStruct* ts) : ts_(ts), threadCopies_(errorParameters) {
    ConfigNode* root = VolatileRoot();
    if (root == nullptr) return;
    ConfigTreeLockHolder hold(ts_);
    for (int64_t i = 0; i < root->SubnodeCount(); i++) {
      ConfigNode* child = root->SubnodeAt(i);
      if (child->SubnodeCount() == 0) values_[sstring(child->GetName())] = sstring(child->GetStringValue(ts_));
    }
  }

  void Restore() {
    errorParameters = threadCopies_;
    ConfigNode* root = VolatileRoot();
    if (root == nullptr) return;
    ConfigTreeLockHolder hold(ts_);
    for (int64_t i = root->SubnodeCount(); i-- > 0;) {
      ConfigNode* child = root->SubnodeAt(i);
      if (child->SubnodeCount() != 0) continue;
      auto kept = values_.find(sstring(child->GetName()));
      if (kept == values_.end()) {
        root->DeleteNode(ts_, child);
      } else if (strcmp(child->GetStringValue(ts_), kept->second.text) != 0) {
        config_set_sstring(ts_, root, kept->first.text, kept->second);
      }
    }
  }

 private:
  ConfigNode* VolatileRoot() const { return ts_->gs != nullptr ? ts_->gs->volatileRoot : nullptr; }

  ThreadStruct* ts_;
  std::map<int, sstring> threadCopies_;
  std::map<sstring, sstring> values_;
};

}  // namespace

void SetNodePlaceFunction(NodePlaceFunction function) { nodePlaceFunction = function; }

void SetMessageExpansionFunction(MessageExpansionFunction function) {
  messageExpansionFunction = function;
}

namespace {
void StoreErrorParameter(ThreadStruct* ts, int n, const sstring& escaped) {
  errorParameters[n] = escaped;
  SetVolatileValue(ts, (sstring("param") + DecimalText(n)).text, escaped);
}
}  // namespace

void SetErrorParameter(ThreadStruct* ts, int n, const sstring& value) {
  StoreErrorParameter(ts, n, EscapeForMessage(value));
}

sstring GetErrorParameter(ThreadStruct* ts, int n) {
  (void)ts;
  auto it = errorParameters.find(n);
  return it == errorParameters.end() ? sstring() : it->second;
}

CarriedError CarryRaisedError(ThreadStruct* ts, const sstring& thrown) {
  (void)ts;
  for (size_t i = recentRaises.size(); i-- > 0;) {
    const RegisteredRaise& raise = recentRaises[i];
    if (raise.unwinding != std::uncaught_exceptions() || strcmp(raise.thrown.text, thrown.text) != 0) continue;
    CarriedError carried = raise.carried;
    recentRaises.clear();
    return carried;
  }
  return CarryText(thrown);
}

CarriedError CarryText(const sstring& text) {
  CarriedError carried;
  carried.message = EscapeForMessage(text);
  return carried;
}

void RaiseCarriedError(ThreadStruct* ts, const CarriedError& error, const char* sourceFile, int64_t sourceLine) {
  for (const auto& [n, value] : error.parameters) StoreErrorParameter(ts, n, value);
  RaiseMessage(ts, error.message.text, sourceFile, sourceLine);
}

void RaiseMessage(ThreadStruct* ts, const char* message, const char* sourceFile,
                  int64_t sourceLine) {
  // A context still being built may raise before its error stream exists.
  if (ts->errorStream == nullptr) ts->errorStream = new std::ostringstream();
  *ts->errorStream << message;
  ts->GuardErrorReentry();
  ts->RaiseError(sourceFile, sourceLine);
}

void RaiseMessageText(ThreadStruct* ts, const sstring& text, const char* sourceFile, int64_t sourceLine) {
  RaiseMessage(ts, text.text, sourceFile, sourceLine);
}

void RaiseEscapedMessage(ThreadStruct* ts, const sstring& text, const char* sourceFile, int64_t sourceLine) {
  RaiseMessage(ts, EscapeForMessage(text).text, sourceFile, sourceLine);
}

void RaiseInternalMisc(ThreadStruct* ts, const char* sourceFile, int64_t sourceLine) {
  SetErrorParameter(ts, 1, sstring(sourceFile) + ":" + DecimalText(sourceLine));
  RaiseMessage(ts, "$lang_messages.ERROR_INTERNAL_MISC", sourceFile, sourceLine);
}

void ThreadStruct::GuardErrorReentry() {
  if (handlingError) throw sstring("Error occurred while handling error");
}

void ThreadStruct::RaiseError(const char* sourceFile, int64_t sourceLine) {
  if (sourceFile == nullptr) sourceFile = "";
  sstring traceback = sstring("\n    ") + get_traceback_tag() + ": " + sourceFile + ":" +
                      DecimalText(sourceLine) + "\n";
  if (gs != nullptr && gs->cgiMode) {
    std::string t(traceback.text);
    for (char& c : t)
      if (c == '\n') c = ';';
    traceback = t.c_str();
  }
  if (currentCodeNode != nullptr) {
    if (debugStream != nullptr) {
      for (const TarvicContextFrame& frame : contextStack)
        *debugStream << "tarvicTraceback: subroutine_name=" << frame.subroutineName
                     << "; caller_source_file_node=" << FilePathnameOf(this, frame.callerSourceNode)
                     << "; caller_source_file_line_number=" << frame.callerSourceLine << "\n";
    }
    traceback += "\n    Error occurred in Tarvic";
    if (!contextStack.empty())
      traceback += sstring(" in subroutine ") + contextStack.back().subroutineName + "()";
    sstring file;
    int64_t line = 0;
    if (CodePlace(this, currentCodeNode, file, line)) traceback += sstring(" at ") + file + ":" + DecimalText(line);
    for (size_t k = contextStack.size(); k-- > 1;) {
      traceback += sstring("\n          called from Tarvic subroutine ") +
                   contextStack[k - 1].subroutineName + "() at " +
                   FilePathnameOf(this, contextStack[k].callerSourceNode) + ":" +
                   DecimalText(contextStack[k].callerSourceLine);
    }
    if (!contextStack.empty())
      traceback += sstring("\n          called from Tarvic at ") +
                   FilePathnameOf(this, contextStack.front().callerSourceNode) + ":" +
                   DecimalText(contextStack.front().callerSourceLine);
  }
  errorTraceback = traceback;
  errorSourceFile = sourceFile;
  errorSourceLine = sourceLine;
  RegisterError();
  if (storingFor != nullptr) throw sstring(errorMessage);
  SetVolatileValue(this, "error_traceback", errorTraceback);
  set_last_traceback(errorTraceback);
  if (progressMeter != nullptr)
    GetRuntimeServices().ReportProgressError(progressMeter, errorMessage, errorTraceback, errorId);
  throw sstring(errorMessage);
}

void ThreadStruct::RegisterError() {
  if (errorRegistered) return;
  if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Registering error\n";
  errorRegistered = true;
  // A load's storing context carries its errors to the loading thread, which registers,
  // shows and records them as its own: here they are only remembered as raised (no
  // expansion, no record, nothing written into the configuration both threads share).
  if (storingFor != nullptr) {
    errorMessage = errorStream != nullptr ? errorStream->str().c_str() : "";
    RememberRaise(CarriedError{errorMessage, errorParameters}, errorMessage);
    return;
  }
  if (gs != nullptr && !gs->pendingErrorMessage.IsEmpty() && gs->pendingErrorThread == this) {
    errorMessage = gs->pendingErrorMessage;
    gs->pendingErrorMessage = "";
    return;
  }
  errorMessage = errorStream != nullptr ? errorStream->str().c_str() : "";
  // As raised, before the steps below, which may raise errors of their own.
  CarriedError raised{errorMessage, errorParameters};

  // Without an installed expansion the raw text (a message key or a literal) is kept
  // as it is, for the handler to expand when it shows it.
  if (messageExpansionFunction.load() != nullptr) {
    if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Expanding error\n";
    sstring expanded;
    // A failing expansion raises on this thread; the error being registered is still the
    // one raised here, so it keeps its own place, its raw text and its parameters.
    RaisedErrorState state(this);
    MessageParameters parameters(this);
    try {
      expanded = ExpandMessage(this, errorMessage);
    } catch (const sstring&) {
      if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Caught error during error\n";
      expanded = "";
      state.Restore();
      parameters.Restore();
    }
    if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Converting escape sequences in error\n";
    expanded.ConvertEscapes(this);
    expanded = DoubleBackslashes(expanded);
    if (!expanded.IsEmpty()) errorMessage = expanded;
  }

  // "No error -- exit" ends a run quietly: thrown like an error, never logged. An error of
  // a request nobody has logged in for, which anybody could repeat at will, is shown but
  // not recorded.
  if (errorMessage.StartsWith("No error -- exit")) {
  } else if (anonymousRequest) {
    SetVolatileValue(this, "error_message", errorMessage);
    SetVolatileValue(this, "error_traceback", errorTraceback);
  } else {
    if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Logging the error\n";
    // A failure while the record is written (a full disk, a broken error list) must
    // not replace the error being raised: that one reaches its handler with its own
    // traceback, and the failure is noted on the debug stream.
    RaisedErrorState state(this);
    try {
      RecordRegisteredError(this);
    } catch (const sstring&) {
      std::string failure = state.Restore();
      if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Error while recording the error: " << failure << "\n";
    }
  }
  RememberRaise(raised, errorMessage);
  if (std::ostream* d = DebugLine(kErrorCategory)) *d << "Done with RegisterError()\n";
  // The task lock is kept: an error that a handler clears does not end the task, so the
  // lock is released when the task itself ends.
}

void ThreadStruct::ClearError() {
  delete errorStream;
  errorStream = new std::ostringstream();
  handlingError = false;
  errorRegistered = false;
  if (progressMeter != nullptr) GetRuntimeServices().ClearProgressError(progressMeter);
}

sstring get_version_string() { return sstring(QUORLIN_VERSION_STRING); }

sstring get_platform_name() { return sstring("x64_linux"); }
