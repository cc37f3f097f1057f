#include "web/request_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "control/process_state.h"
#include "control/progress_meter.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/fstring.h"
#include "core/ipc_files.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/write_database.h"
#include "net/pisocket.h"
#include "net/unix_socket.h"
#include "web/access_log.h"
#include "web/server_util.h"
#include "web/template_globals.h"
#include "web/web_request.h"

namespace {

const char kCRLF[] = "\r\n";

std::mutex handlerProgramLock;
std::string handlerProgram;

std::atomic<int64_t> nextThreadNumber{1};
thread_local int64_t threadNumber = 0;
thread_local int64_t httpRequestCounter = 0;
std::atomic<bool> dieServerRequested{false};

std::ostream* TraceLine(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('t')); }
std::ostream* IPCLine(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('c')); }
bool IPCTracing(ThreadStruct* ts) { return IPCLine(ts) != nullptr; }

std::string HandlerProgram() {
  std::lock_guard<std::mutex> hold(handlerProgramLock);
  return handlerProgram.empty() ? std::string(own_executable_command().text) : handlerProgram;
}

int64_t IPCTimeoutSeconds(ThreadStruct* ts) {
  int64_t seconds = 60;
  sstring configured;
  if (LookupConfigValue(ts, "preferences.miscellaneous.ipc_timeout", configured)) {
    int64_t n = parse_signed_decimal(configured.text);
    if (n > 0) seconds = n < INT64_MAX / 1000 ? n : INT64_MAX / 1000;
  }
  return seconds;
}

// The whole file as bytes (NUL bytes kept); false when it cannot be read.
bool ReadFileBytes(const sstring& path, std::string& bytes) {
  int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

bool ProcessEnded(pid_t pid) {
  std::string status;
  if (!ReadFileBytes(sstring(("/proc/" + std::to_string(pid) + "/stat").c_str()), status)) return true;
  size_t close = status.rfind(')');
  return close == std::string::npos || close + 2 >= status.size() || status[close + 2] == 'Z' || status[close + 2] == 'X';
}

// Waits until the IPC file exists, the child has ended, or the time-out passes; true
// when the file exists. Wakes on the file's arrival (inotify) or the child's end (a
// process descriptor), not on a poll interval. Without a process descriptor (an old
// kernel, or a child already reaped) the child is looked up every 100 ms.
bool WaitForResult(int notify, int childFd, pid_t child, const sstring& path, int64_t timeoutSeconds) {
  int64_t deadline = MicrosecondClock() + timeoutSeconds * 1000000;
  for (;;) {
    if (access(path.text, F_OK) == 0) return true;
    if (childFd < 0 && ProcessEnded(child)) return access(path.text, F_OK) == 0;
    int64_t left = (deadline - MicrosecondClock()) / 1000;
    if (left <= 0) return false;
    struct pollfd entries[2] = {{notify, POLLIN, 0}, {childFd, POLLIN, 0}};
    int slice = static_cast<int>(left < 100000 ? left : 100000);
    if (childFd < 0) slice = slice < 100 ? slice : 100;
    if (notify < 0) slice = slice < 10 ? slice : 10;
    int ready = poll(entries, childFd >= 0 ? 2 : 1, slice);
    if (ready < 0 && errno != EINTR) return access(path.text, F_OK) == 0;
    if (notify >= 0 && (entries[0].revents & POLLIN)) {
      char events[4096];
      while (read(notify, events, sizeof(events)) > 0) {
      }
    }
    // The child has ended: whatever it wrote is on disk now.
    if (childFd >= 0 && (entries[1].revents & (POLLIN | POLLHUP))) return access(path.text, F_OK) == 0;
  }
}

// Removes the IPC files of a handler process, Task-<pid>-*: its start time and the
// records of errors its request raised (which the alert page showed). A handler registers
// no task, so no task list reads them. Should a task have been registered under the
// process id after all, its files stay for the task list. The names are known, so that
// a request costs the same however full the IPC folder is; a file of another name goes
// with the IPC clean-up, which takes an ended task's files once they are old.
void RemoveHandlerFiles(ThreadStruct* ts, int64_t pid) {
  sstring prefix = sstring("Task-") + IntToText(ts, pid) + "-";
  if (IPCFileExistsNamed(ts, prefix + "Lock")) return;
  for (const char* name : {"StartTime", "ErrorMessage", "ErrorTraceback", "ErrorID", "ChildErrorMessage"})
    DeleteIPCFile(ts, prefix + name);
}

// The handler's start-time file, written when it starts; when the request is done, on
// every way out, the handler's files go.
class HandlerFiles {
 public:
  explicit HandlerFiles(ThreadStruct* ts) : ts_(ts), pid_(getpid()) {
    WriteIPCFile(ts, sstring("Task-") + IntToText(ts, pid_) + "-StartTime",
                 IntToText(ts, static_cast<int64_t>(time(nullptr))), false, true, true);
  }
  ~HandlerFiles() {
    try {
      RemoveHandlerFiles(ts_, pid_);
    } catch (const sstring&) {
      ts_->ClearError();
    }
  }
  HandlerFiles(const HandlerFiles&) = delete;
  HandlerFiles& operator=(const HandlerFiles&) = delete;

 private:
  ThreadStruct* ts_;
  int64_t pid_;
};

// The debug letters given to the process replace the thread's own for the life of the
// object (the letters a spawned child of this program is given come from the thread).
class HandlerLetters {
 public:
  explicit HandlerLetters(ThreadStruct* ts) : ts_(ts), flags_(ts->debugFlags), parsed_(ts->debugFlagsParsed) {
    sstring given = GetVerboseLettersForChildren();
    uint64_t flags = 0;
    sstring unknown;
    if (given.IsEmpty()) return;
    ParseVerboseLetters(given.text, flags, unknown);
    ts->debugFlags = flags;
    ts->debugFlagsParsed = true;
  }
  ~HandlerLetters() {
    ts_->debugFlags = flags_;
    ts_->debugFlagsParsed = parsed_;
  }
  HandlerLetters(const HandlerLetters&) = delete;
  HandlerLetters& operator=(const HandlerLetters&) = delete;

 private:
  ThreadStruct* ts_;
  uint64_t flags_;
  bool parsed_;
};

bool NameIs(const std::string& line, size_t length, const char* name) {
  return length == strlen(name) && strncasecmp(line.c_str(), name, length) == 0;
}

// The request with cookie values and password fields masked, for a copy kept to trace.
std::string MaskedRequest(const std::string& request) {
  size_t end = request.find("\r\n\r\n");
  std::string head = end == std::string::npos ? request : request.substr(0, end);
  std::string body = end == std::string::npos ? std::string() : request.substr(end + 4);
  std::string masked;
  size_t at = 0;
  while (at <= head.size()) {
    size_t lineEnd = head.find("\r\n", at);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    std::string line = head.substr(at, lineEnd - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos && (NameIs(line, colon, "Cookie") || NameIs(line, colon, "Authorization")))
      line = line.substr(0, colon) + ": <hidden>";
    masked += line;
    if (lineEnd < head.size()) masked += kCRLF;
    at = lineEnd + 2;
  }
  if (end == std::string::npos) return masked;
  // Form fields whose name speaks of a password or a secret keep their name only.
  std::string maskedBody;
  size_t from = 0;
  while (from <= body.size()) {
    size_t amp = body.find('&', from);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(from, amp - from);
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (eq != std::string::npos && (name.find("password") != std::string::npos || name.find("secret") != std::string::npos))
      pair = pair.substr(0, eq + 1) + "<hidden>";
    maskedBody += pair;
    if (amp < body.size()) maskedBody += "&";
    from = amp + 1;
  }
  return masked + "\r\n\r\n" + maskedBody;
}

// Every CR LF, lone LF and lone CR as CR LF.
std::string NormalizeLineEnds(const std::string& body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') i++;
      out += kCRLF;
    } else if (c == '\n') {
      out += kCRLF;
    } else {
      out += c;
    }
  }
  return out;
}

void WriteToStandardOutput(const std::string& bytes) {
  MutexLockHolder hold(ProcessOutputLock());
  std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::cout.flush();
  NoteStandardOutputFailure(&std::cout);
}

// The fixed page for an error that even the alert page could not show.
std::string FixedErrorPage(ThreadStruct* ts, const sstring& message) {
  std::string product = HTMLEscape(ts->productName.text);
  return "<html><head><title>" + product + " Error</title></head><body><h3>\r\n" + product +
         " Error: " + HTMLEscape(message.text) + "</body></html>\r\n";
}

}  // namespace

bool IsDieServerRequested() { return dieServerRequested.load(); }

void SetRequestHandlerProgram(const std::string& path) {
  std::lock_guard<std::mutex> hold(handlerProgramLock);
  handlerProgram = path;
}

sstring MakeHTTPRequestId(ThreadStruct* ts) {
  (void)ts;
  if (threadNumber == 0) threadNumber = nextThreadNumber.fetch_add(1);
  std::string id = std::to_string(getpid()) + "_" + std::to_string(threadNumber) + "_" + std::to_string(httpRequestCounter++);
  return sstring(id.c_str());
}

void SpawnHTTPRequestHandler(ThreadStruct* ts, const std::string& request, PISocket* connection) {
  GlobalsStruct* gs = ts->gs;
  if (std::ostream* d = TraceLine(ts)) *d << "Spawning IPC request for connection " << connection << "\n";
  sstring id = MakeHTTPRequestId(ts);
  if (std::ostream* d = IPCLine(ts)) *d << "Got HTTP Request ID: " << id << "\n";
  sstring requestName = sstring("HTTPRequest-") + id;
  sstring resultName = sstring("Task-Result_") + id;
  sstring writtenName = sstring("Task-ResultWritten_") + id;
  WriteIPCPrivateFile(ts, requestName, request, true);
  if (std::ostream* d = TraceLine(ts)) *d << "Wrote HTTPRequest file for " << id << "\n";
  bool tracing = IPCTracing(ts);
  if (!tracing) {
    DeleteIPCFile(ts, resultName);
    DeleteIPCFile(ts, writtenName);
  }

  // Watched before the handler starts, so that no arrival is missed.
  sstring ipcFolder = JoinPath(get_log_analysis_info_directory(), "IPC");
  int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify >= 0 && inotify_add_watch(notify, ipcFolder.text, IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    close(notify);
    notify = -1;
  }
  std::vector<sstring> arguments{"-handleHTTPRequest", id, "-laid", get_log_analysis_info_directory()};
  std::string program = HandlerProgram();
  pid_t child;
  try {
    // The child is given this thread's letters; letters given to this process with -v
    // stand in for them while it starts, since a CGI run takes its options from the
    // query and so never applies -v to its own thread.
    HandlerLetters letters(ts);
    child = static_cast<pid_t>(SpawnProcess(ts, program.c_str(), arguments, false, false));
  } catch (...) {
    if (notify >= 0) close(notify);
    DeleteIPCFile(ts, requestName);
    throw;
  }
  if (std::ostream* d = TraceLine(ts)) {
    *d << "Spawned background HTTP task; got pid/currentTaskID = " << child << "\n";
    *d << "Ran command line for connection " << connection << "; waiting for result\n";
  }
  int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  sstring writtenPath = IPCFilePath(writtenName);
  int64_t timeoutSeconds = IPCTimeoutSeconds(ts);
  bool arrived = WaitForResult(notify, childFd, child, writtenPath, timeoutSeconds);
  struct pollfd ended = {childFd, POLLIN, 0};
  bool childEnded = childFd >= 0 ? poll(&ended, 1, 0) > 0 : ProcessEnded(child);
  if (notify >= 0) close(notify);
  if (childFd >= 0) close(childFd);
  ReapFinishedChildren();
  if (!arrived) {
    DeleteIPCFile(ts, requestName);
    if (childEnded) {
      // A handler that was killed could not remove its files.
      try {
        RemoveHandlerFiles(ts, child);
      } catch (const sstring&) {
        ts->ClearError();
      }
      sstring message = sstring(kHandlerEndedWithoutResult) + " (" + writtenName + ")";
      RAISE_MESSAGE(ts, EscapeForMessage(message).text);
    }
    // Nobody waits for the handler's answer any more: it ends now instead of working on
    // (a report can take minutes), and its files go with it. What it made in a database
    // the database clean-up removes, by the process id in the names.
    kill(child, SIGTERM);
    childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (childFd >= 0) {
      struct pollfd gone = {childFd, POLLIN, 0};
      poll(&gone, 1, 5000);
      close(childFd);
    }
    ReapFinishedChildren();
    try {
      RemoveHandlerFiles(ts, child);
    } catch (const sstring&) {
      ts->ClearError();
    }
    sstring message = sstring("Timeout while waiting for IPC file to appear (") + writtenName + ")";
    RAISE_MESSAGE(ts, EscapeForMessage(message).text);
  }
  DeleteIPCFile(ts, writtenName);

  if (std::ostream* d = TraceLine(ts)) *d << "Reading result page for connection " << connection << " from file\n";
  sstring resultPath = IPCFilePath(resultName);
  std::string result;
  if (!ReadFileBytes(resultPath, result)) {
    SetErrorParameter(ts, 1, EscapeForMessage(resultPath));
    SetErrorParameter(ts, 2, "cannot be read");
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_FILE_MSG");
  }
  if (!tracing) DeleteIPCFile(ts, resultName);
  if (std::ostream* d = TraceLine(ts)) {
    *d << "Read result from " << resultPath << "\n";
    *d << "Length of Result: " << result.size() << "\n";
  }

  size_t split = result.find("\r\n\r\n");
  if (split == std::string::npos) {
    SetErrorParameter(ts, 1, sstring(__FILE__ ":") + IntToText(ts, __LINE__));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  std::string head = result.substr(0, split + 2);
  std::string body = result.substr(split + 4);
  if (!body.empty() && body.back() == '\n') body.pop_back();

  std::string status;
  std::string contentType;
  std::string passed;
  int64_t announcedLength = -1;
  for (size_t at = 0; at < head.size();) {
    size_t lineEnd = head.find(kCRLF, at);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    std::string line = head.substr(at, lineEnd - at);
    at = lineEnd + 2;
    if (line.empty()) break;
    size_t separator = line.find(": ");
    size_t nameLength = separator == std::string::npos ? line.size() : separator;
    std::string value = separator == std::string::npos ? std::string() : line.substr(separator + 2);
    if (NameIs(line, nameLength, "Content-length")) {
      announcedLength = parse_signed_decimal(value.c_str());
    } else if (NameIs(line, nameLength, "Content-type")) {
      contentType = value;
    } else if (NameIs(line, nameLength, "Return-Code")) {
      status = value;
    } else {
      passed += line + kCRLF;
    }
  }
  if (contentType.empty()) contentType = "text/html";
  if (status.empty()) status = "200 OK";
  // Only text has line ends to mend; anything else goes out as the page made it.
  if (strncasecmp(contentType.c_str(), "text/", 5) == 0) body = NormalizeLineEnds(body);
  // A HEAD reply tells the length the page would have had.
  bool head_request = request.compare(0, 5, "HEAD ") == 0;
  int64_t length = head_request && body.empty() && announcedLength >= 0 ? announcedLength : static_cast<int64_t>(body.size());

  ts->connectionSocket = connection;
  // A serving process set it before its workers started, and they all share the globals:
  // written only where it is not set yet, so that workers never write it at once.
  if (!gs->webOrCGIMode) gs->webOrCGIMode = true;
  SendHeader(ts, status.c_str(), contentType.c_str(), length, false, false);
  std::string rest = passed + kCRLF + body;
  if (connection != nullptr) {
    if (std::ostream* d = TraceLine(ts)) *d << "Writing result to connectionSocket " << connection << "\n";
    connection->WriteBytes(ts, rest.data(), static_cast<int64_t>(rest.size()), true);
  } else {
    WriteToStandardOutput(rest);
  }
  FinishPage(ts);

  if (IPCFileExistsNamed(ts, "DieServer")) {
    DeleteIPCFile(ts, "DieServer");
    if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('e')))
      *d << ExpandLangExpression(ts, "$lang_messages.MSG_SERVER_KILLED") << "\n";
    // The server ends once this reply is out (the worker sends it first).
    if (connection != nullptr) {
      dieServerRequested.store(true);
    } else {
      std::cout.flush();
      _exit(0);
    }
  }
  ts->ResetTempStrings();
}

void HandleConnectionCore(ThreadStruct* ts, uint16_t port, PISocket* connection, std::string& headers,
                          const std::string& body, uint64_t debugFlags, const sstring& remoteAddress) {
  GlobalsStruct* gs = ts->gs;
  // The request's globals are new: the letters this process was started with become its
  // verbose option too, so that the request traces as asked whatever its own options
  // did, and what it starts in turn is given the same letters.
  sstring givenLetters = GetVerboseLettersForChildren();
  if (!givenLetters.IsEmpty() && gs->root != nullptr) {
    if (ConfigNode* verbose = gs->root->GetSubnode(ts, "command_line.verbose", false, false, true, false))
      verbose->SetStringValue(ts, givenLetters.text);
    ts->debugFlagsParsed = false;
  }
  if (std::ostream* d = TraceLine(ts)) *d << "In core connection handler\n";
  ts->MarkGlobalsInitialized();
  gs->webServerPort = port;
  gs->clientAddress = remoteAddress;
  ts->connectionSocket = connection;
  ts->debugFlags = debugFlags;
  if (std::ostream* d = TraceLine(ts)) *d << "Handling HTTP request from core connection handler\n";
  RunWebRequestAsCommandLine(ts, headers, body);
  if (std::ostream* d = TraceLine(ts)) {
    *d << "Done HTTP request from core connection handler\n";
    *d << "Cleaning up after core connection handler\n";
    *d << "Done cleaning up after core connection handler\n";
  }
}

void HandleHTTPRequestFromFile(ThreadStruct* ts, const sstring& requestId) {
  GlobalsStruct* gs = ts->gs;
  ts->taskProcessId = getpid();
  // The letters the handler was started with decide its tracing, whatever the thread read
  // before the configuration was there.
  sstring givenLetters = GetVerboseLettersForChildren();
  if (!givenLetters.IsEmpty() && gs->root != nullptr) {
    if (ConfigNode* verbose = gs->root->GetSubnode(ts, "command_line.verbose", false, false, true, false))
      verbose->SetStringValue(ts, givenLetters.text);
    ts->debugFlagsParsed = false;
  }
  HandlerFiles handlerFiles(ts);

  sstring requestName = sstring("HTTPRequest-") + requestId;
  std::string request;
  ReadFileBytes(IPCFilePath(requestName), request);
  if (std::ostream* d = IPCLine(ts)) *d << "Read " << requestName << "(" << request.size() << " bytes)\n";
  if (!IPCTracing(ts)) {
    DeleteIPCFile(ts, requestName);
    if (std::ostream* d = IPCLine(ts)) *d << "Deleted " << requestName << "\n";
  } else {
    // The copy kept for tracing holds no cookie or password in the clear.
    WriteIPCPrivateFile(ts, requestName, MaskedRequest(request), true);
    if (std::ostream* d = IPCLine(ts))
      *d << "NOT DELETING " << requestName << " because ipc verbose output is on\n";
  }

  std::string headers;
  std::string body;
  size_t split = request.find("\r\n\r\n");
  if (split == std::string::npos) {
    headers = request;
  } else {
    headers = request.substr(0, split + 3);
    body = request.substr(split + 4);
  }

  PISocket* placeholder = NewClientSocket(ts, "", 0, false, false);
  if (placeholder != nullptr) {
    placeholder->open = false;
    placeholder->isHTTP11 = headers.find("HTTP/1.1") != std::string::npos;
  }
  ts->connectionSocket = placeholder;

  fstring* page = ts->GetEmptyFstring();
  SetHTTPHandlerProcessPageBuffer(page);

  GlobalsStruct* requestGlobals = new GlobalsStruct();
  ThreadStruct* request_ts = new ThreadStruct(requestGlobals);
  requestGlobals->firstThreadStruct = request_ts;
  requestGlobals->executableName = gs->executableName;
  requestGlobals->standardOutput = gs->standardOutput;
  requestGlobals->outputStream = gs->outputStream;
  requestGlobals->debugFile = gs->debugFile;
  request_ts->taskProcessId = ts->taskProcessId;
  request_ts->requestId = ts->requestId;
  request_ts->printErrors = false;
  request_ts->connectionSocket = placeholder;

  bool quietEnd = false;
  try {
    requestGlobals->CreateConfigRoots(request_ts);
    if (std::ostream* d = TraceLine(ts)) *d << "Handling connection core\n";
    HandleConnectionCore(request_ts, gs->webServerPort, placeholder, headers, body, ts->debugFlags, "file-local");
    if (std::ostream* d = TraceLine(ts)) *d << "Done handling connection core\n";
  } catch (const sstring& raised) {
    sstring message = raised;
    if (std::ostream* d = TraceLine(ts)) *d << "Exception in HandleHTTPRequest(): " << message << "\n";
    if (message.StartsWith("No error -- exit")) {
      // The quiet end of a run: what the page wrote stands, and the hit is logged.
      quietEnd = true;
      request_ts->ClearError();
      try {
        write_log_entry_for_page(request_ts);
      } catch (const sstring&) {
        request_ts->ClearError();
      }
    } else {
      request_ts->ClearError();
      message = ErrorMessageForWebPage(request_ts, message);
      // A request that failed has its line in the access log too: for one whose caller
      // is not known that line is its only record.
      try {
        write_log_entry_for_page(request_ts);
      } catch (const sstring&) {
        request_ts->ClearError();
      }
      std::string alert;
      try {
        set_template_globals(request_ts);
        compute_server_paths(request_ts);
        config_set_string(request_ts, requestGlobals->volatileRoot, "error_message", message.text);
        ConfigNode* node = requestGlobals->root->GetSubnode(request_ts, "templates.alert", false, true, false, false);
        sstring text(node->GetStringValue(request_ts));
        alert = ExpandLangExpression(request_ts, text);
      } catch (const sstring&) {
        request_ts->ClearError();
        alert = FixedErrorPage(ts, message);
      }
      page->length = 0;
      page->Append(alert.c_str());
    }
  }
  (void)quietEnd;
  if (!IsResultPageWritten()) {
    try {
      std::string text(page->buffer != nullptr ? page->buffer : "", page->length);
      write_task_result_page(request_ts, text);
    } catch (const sstring&) {
      request_ts->ClearError();
    }
  }
  if (std::ostream* d = IPCLine(ts)) *d << "Cleaning up after handling HTTP request\n";
  delete request_ts;
  delete requestGlobals;
  if (std::ostream* d = IPCLine(ts)) *d << "Cleaning up httpHandlerProcessPageBuffer\n";
  SetHTTPHandlerProcessPageBuffer(nullptr);
  page->Release();
  ts->connectionSocket = nullptr;
  delete placeholder;
  SetResultPageWritten(false);
  if (std::ostream* d = IPCLine(ts)) *d << "Done with HandleHTTPRequestFromFile()\n";
}

sstring ErrorMessageForWebPage(ThreadStruct* ts, const sstring& message) {
  std::vector<std::pair<std::string, std::string>> folders;  // a folder, and how it is shown
  auto add = [&](std::string folder, const char* shown) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.size() < 2 || folder[0] != '/') return;
    folders.emplace_back(folder, shown);
    char real[PATH_MAX];
    if (realpath(folder.c_str(), real) != nullptr && folder != real) folders.emplace_back(real, shown);
  };
  sstring data = get_log_analysis_info_directory();
  add(data.text, "VedIvuzidarInfo");
  // A database folder of the data directory reads as part of it.
  if (ts->gs->currentProfile != nullptr) {
    try {
      sstring database = get_database_directory(ts);
      if (!database.StartsWith(data.text)) add(database.text, "(the profile's database folder)");
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
  add(ExecutableFolder(), "(the program's folder)");
  add(ts->gs->startFolder.text, "(the program's folder)");
  // The longest first: the data directory usually lies inside the program's folder.
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string text(message.text);
  for (const auto& [folder, shown] : folders) {
    size_t at = 0;
    while ((at = text.find(folder, at)) != std::string::npos) {
      size_t after = at + folder.size();
      // Only the whole folder: a sibling whose name begins the same way stays.
      char next = after < text.size() ? text[after] : '/';
      if (isalnum(static_cast<unsigned char>(next)) || next == '.' || next == '_' || next == '-') {
        at = after;
        continue;
      }
      text.replace(at, folder.size(), shown);
      at += shown.size();
    }
  }
  return sstring(text.c_str());
}
