#include "web/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "control/main.h"
#include "control/run.h"
#include "control/scheduler.h"
#include "control/task_log.h"
#include "core/charset.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/get_hostname.h"
#include "net/local_ip_address.h"
#include "net/networking.h"
#include "net/tls_contexts.h"
#include "net/unix_socket.h"
#include "web/authentication.h"
#include "web/request_headers.h"
#include "web/ssql_query_request.h"
#include "web/request_handler.h"
#include "web/static_files.h"

extern char** environ;

// ---- The queue of accepted connections ----

// Guarded by the globals' incomingConnectionsLock. Besides the waiting connections it
// knows the workers that run and the connections they serve, so that a server that
// stops can close those and wait for the workers.
class IncomingConnectionQueue {
 public:
  explicit IncomingConnectionQueue(Mutex* lock) : lock(lock) {}
  ~IncomingConnectionQueue();
  IncomingConnectionQueue(const IncomingConnectionQueue&) = delete;
  IncomingConnectionQueue& operator=(const IncomingConnectionQueue&) = delete;

  // Ends the workers: no connection is taken any more, the served ones are shut down,
  // and the call returns once every worker has ended.
  void Stop();

  Mutex* lock;
  std::deque<IncomingConnection*> waiting;
  // Signalled when a connection is queued, when serving stops and when a worker ends.
  std::condition_variable_any changed;
  bool stopping = false;
  int64_t liveWorkers = 0;
  // Workers waiting for a connection: as many queued connections as there are of them
  // are about to be taken and do not count as waiting.
  int64_t idleWorkers = 0;
  std::set<PISocket*> served;
};

namespace {

int TraceCategory() { return DebugCategoryOfLetter('t'); }
int ProgressCategory() { return DebugCategoryOfLetter('w'); }
int MessageCategory() { return DebugCategoryOfLetter('b'); }
int ErrorCategory() { return DebugCategoryOfLetter('e'); }
int ProcessCategory() { return DebugCategoryOfLetter('c'); }

// Bind tries of a listener that may retry, a second apart.
const int kBindTries = 3;
const uint64_t kBindRetryMilliseconds = 1000;
// Connections the system completes and keeps for the accepting thread. A short list
// makes a burst of clients wait for the system's connection retries (one, three, seven
// seconds) before the server even sees them; the server's own bound is its queue.
const int kListenBacklog = SOMAXCONN;
const int kLingerSeconds = 10;
// A subordinate that ends within this many seconds of its start failed quickly; the
// next start waits, first a second, then twice as long each time, at most a minute.
const int64_t kQuickFailureSeconds = 10;
const int64_t kLongestRestartPause = 60;
// A response is sent once it is complete, or in pieces of this size.
const size_t kResponseFlushBytes = 64 * 1024;
const int64_t kDefaultMaximumThreads = 16;
const int64_t kDefaultMaximumBodyBytes = 64 * 1024 * 1024;

const void* Identity(const void* p) { return p; }

void Trace(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << text << "\n";
}

// The expansion of a message key on a debug category.
void ShowMessage(ThreadStruct* ts, int category, const char* text) {
  if (std::ostream* out = ts->DebugLine(category)) *out << ExpandLangExpression(ts, text);
}

// A lock adapter so that a condition variable can wait on a Mutex.
class QueueLock {
 public:
  explicit QueueLock(Mutex* mutex) : mutex(mutex) {}
  void lock() { mutex->Lock(); }
  void unlock() { mutex->Unlock(); }

 private:
  Mutex* mutex;
};

IncomingConnectionQueue* QueueOf(GlobalsStruct* gs) {
  MutexLockHolder hold(gs->incomingConnectionsLock);
  if (!gs->incomingConnections)
    gs->incomingConnections = std::make_shared<IncomingConnectionQueue>(&gs->incomingConnectionsLock);
  return gs->incomingConnections.get();
}

// The connection of a client. Writes made while a response is being built are
// collected and sent together when it is complete (or in 64 KiB pieces), so a response
// written line by line leaves in as few packets as its size allows; and the bytes that
// really left are counted, so that a failed request can still be answered with an error
// when none of its reply has gone out.
class ServerConnection : public UnixSocket {
 public:
  ServerConnection(ThreadStruct* ts, int handle, bool useTLS) : UnixSocket(ts, handle, useTLS) {}

  int64_t Write(const void* data, int64_t length) override {
    if (!collecting) {
      int64_t n = UnixSocket::Write(data, length);
      if (n > 0) bytesSent += n;
      return n;
    }
    if (!open) return -1;
    if (length <= 0) return 0;
    pending.append(static_cast<const char*>(data), static_cast<size_t>(length));
    if (pending.size() >= kResponseFlushBytes && !Flush()) return -1;
    return length;
  }

  void BeginResponse() { collecting = true; }
  void EndResponse() {
    Flush();
    collecting = false;
  }
  void DiscardResponse() {
    pending.clear();
    collecting = false;
  }

  int64_t bytesSent = 0;

 private:
  bool Flush() {
    if (pending.empty()) return true;
    std::string out;
    out.swap(pending);
    collecting = false;
    bool sent = WriteBytes(owner, out.data(), static_cast<int64_t>(out.size()), false);
    collecting = true;
    return sent;
  }

  bool collecting = false;
  std::string pending;
};

std::atomic<InProcessRequestHandler> inProcessRequestHandler{nullptr};

// An optional preference's text.
bool PreferenceText(ThreadStruct* ts, const char* path, sstring* text) {
  ConfigNode* preferences = ts->gs->preferences;
  if (preferences == nullptr) return false;
  ConfigNode* node = preferences->GetSubnode(ts, path, false, false, false, true);
  if (node == nullptr) return false;
  *text = sstring(node->GetStringValue(ts));
  return true;
}

// Leading decimal digits (none give 0), truncated to 16 bits.
uint16_t PortNumber(const char* text) {
  uint64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; p++) value = (value * 10 + static_cast<uint64_t>(*p - '0')) & 0xFFFFFFFF;
  return static_cast<uint16_t>(value & 0xFFFF);
}

// ---- The supervisor ----

// Watches the IPC folder, so that the supervisor waits for its files to come and go
// without polling. Without a watch (the system refused one) a wait lasts at most a tenth
// of a second, and the caller looks again.
class IPCFolderWatch {
 public:
  explicit IPCFolderWatch(const sstring& folder) {
    handle = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (handle >= 0 &&
        inotify_add_watch(handle, folder.text, IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0) {
      close(handle);
      handle = -1;
    }
  }
  ~IPCFolderWatch() {
    if (handle >= 0) close(handle);
  }
  IPCFolderWatch(const IPCFolderWatch&) = delete;
  IPCFolderWatch& operator=(const IPCFolderWatch&) = delete;

  // Waits until the folder changes or the milliseconds have passed.
  void Wait(int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    if (handle < 0) {
      SleepMilliseconds(static_cast<uint64_t>(milliseconds < 100 ? milliseconds : 100));
      return;
    }
    struct pollfd entry = {handle, POLLIN, 0};
    int wait = milliseconds > 60000 ? 60000 : static_cast<int>(milliseconds);
    if (poll(&entry, 1, wait) > 0) {
      char events[4096];
      while (read(handle, events, sizeof(events)) > 0) {
      }
    }
  }

 private:
  int handle = -1;
};

// The arguments of the subordinate (its argument 0 first): the leading word, the data
// directory when it is not the default one, "-ws t", the master process, and this
// run's own arguments. A run started without arguments asks for a server on
// "localhost"; the subordinate gets that setting with them.
std::vector<std::string> SubordinateArguments(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  std::vector<std::string> arguments{GetExecutableName().text, "subordinate"};
  for (const sstring& argument : VedIvuzidarInfoArguments()) arguments.push_back(argument.text);
  arguments.insert(arguments.end(), {"-ws", "t", "-mpi", DecimalText(BecomeMasterProcess(ts)).text});
  for (size_t i = 1; i < gs->commandLineArguments.size(); i++) arguments.push_back(gs->commandLineArguments[i].text);
  sstring hostname;
  if (gs->commandLineArguments.size() <= 1 && PreferenceText(ts, "server.server_hostname", &hostname) &&
      !hostname.IsEmpty()) {
    arguments.push_back("-preferences.server.server_hostname");
    arguments.push_back(hostname.text);
  }
  return arguments;
}

// The arguments as one line: each after a blank, in double quotes when it holds one.
sstring CommandLineText(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += " ";
    line += argument.find(' ') != std::string::npos ? "\"" + argument + "\"" : argument;
  }
  return sstring(line.c_str());
}

pid_t StartSubordinate(ThreadStruct* ts, const std::vector<std::string>& arguments, const sstring& commandLine) {
  sstring program = own_executable_command();
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, program.text, nullptr, nullptr, argv.data(), environ) != 0) {
    SetErrorParameter(ts, 1, commandLine);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CREATING_SERVER_PROCESS");
  }
  return child;
}

// Waits for the child and says how it ended.
std::string WaitForSubordinate(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "its end could not be seen";
  }
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

// Waits the seconds, unless IPC/Terminate comes first (then true).
bool TerminateArrivesWithin(ThreadStruct* ts, IPCFolderWatch& watch, int64_t seconds) {
  int64_t deadline = MicrosecondClock() + seconds * 1000000;
  while (true) {
    if (IPCFileExistsNamed(ts, "Terminate")) return true;
    int64_t left = deadline - MicrosecondClock();
    if (left <= 0) return false;
    watch.Wait(left / 1000 + 1);
  }
}

// ---- Listening ----

// The language string of the served URL, for the serving message. A working value: the
// language module is not marked as changed by it.
void SetServingURL(ThreadStruct* ts, const sstring& url) {
  ConfigNode* language = ts->gs->currentLanguage;
  if (language == nullptr) return;
  ConfigNode* messages = language->GetSubnode(ts, "lang_messages", false, false, false, false);
  bool languageModified = language->isModified;
  bool messagesModified = messages != nullptr && messages->isModified;
  ConfigNode* node = config_set_sstring(ts, language, "lang_messages.SERVING_URL", url);
  node->ClearModified(ts, false);
  if (!languageModified) language->ClearModified(ts, false);
  messages = language->GetSubnode(ts, "lang_messages", false, false, false, false);
  if (messages != nullptr && !messagesModified) messages->ClearModified(ts, false);
}

// Publishes the URL of a listener bound to boundAddress ("0.0.0.0": every interface).
void PublishServer(ThreadStruct* ts, const sstring& boundAddress, uint16_t port, bool https) {
  GlobalsStruct* gs = ts->gs;
  bool everyInterface = boundAddress == "0.0.0.0";
  sstring served = everyInterface ? sstring("127.0.0.1") : boundAddress;
  if (everyInterface) {
    if (gs->serverHostname == "(uncomputed)" || !IsDottedQuad(gs->serverHostname.text))
      gs->serverHostname = GetLocalIPAddress(ts);
  } else {
    gs->serverHostname = boundAddress;
  }
  gs->webServerPort = port;
  sstring url = sstring(https ? "https://" : "http://") + served + ":" + DecimalText(port) + "/";
  // The files first: whoever sees the message may look for them at once.
  WriteIPCFileLine(ts, "URL", url);
  WriteIPCFileLine(ts, "ServerPort", DecimalText(port));
  WriteIPCFileLine(ts, "ServerHostname", served);
  // Before the first set-up the printed URL carries the set-up token (the log does not).
  std::string token = MakeSetupToken(ts);
  SetServingURL(ts, token.empty() ? url : url + "?setup_token=" + token.c_str());
  ShowMessage(ts, MessageCategory(), "$lang_messages.SERVING_MESSAGE\n");
  AppendToMessagesLog(sstring("Established server on ") + url);
}

// The IPv4 address of the bind host.
struct in_addr BindAddress(ThreadStruct* ts, const sstring& host) {
  struct in_addr address;
  memset(&address, 0, sizeof(address));
  if (IsDottedQuad(host.text) && inet_pton(AF_INET, host.text, &address) == 1) return address;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (!IsDottedQuad(host.text) && getaddrinfo(host.text, nullptr, &hints, &found) == 0 && found != nullptr) {
    address = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
  }
  SetErrorParameter(ts, 1, host);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_RESOLVING_HOSTNAME2");
}

// ---- Serving ----

struct WorkerStart {
  GlobalsStruct* gs;
  IncomingConnectionQueue* queue;
};

void ReportConnectionError(ThreadStruct* ts, const sstring& message) {
  if (std::ostream* out = ts->DebugLine(ErrorCategory()))
    *out << "#### Error while serving a request: " << message << "\n";
}

void IncomingConnectionThread(ThreadStruct* ts) {
  while (true) {
    Trace(ts, "Calling GetIncomingConnectionFromQueue");
    IncomingConnection* record = GetIncomingConnectionFromQueue(ts);
    if (record == nullptr) return;
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Got incomingConnection=" << Identity(record) << "\n";
    try {
      HandleConnection(ts, record);
    } catch (const sstring& error) {
      ReportConnectionError(ts, error);
      ts->ClearError();
    } catch (const std::exception& error) {
      ReportConnectionError(ts, error.what());
    } catch (...) {
      ReportConnectionError(ts, "an unknown error");
    }
    Trace(ts, "Done handling incoming connection");
  }
}

void WorkerMain(void* argument) {
  WorkerStart start = *static_cast<WorkerStart*>(argument);
  delete static_cast<WorkerStart*>(argument);
  {
    ThreadStruct ts(start.gs);
    SetCurrentThreadStruct(&ts);
    IncomingConnectionThread(&ts);
    SetCurrentThreadStruct(nullptr);
  }
  // The context is gone before the count says so: whoever waits for the workers may
  // free the globals object as soon as the count reaches 0.
  QueueLock adapter(start.queue->lock);
  std::unique_lock<QueueLock> hold(adapter);
  start.queue->liveWorkers--;
  start.queue->changed.notify_all();
}

HTTPRequestLimits RequestLimits(ThreadStruct* ts) {
  HTTPRequestLimits limits;
  limits.maximumBodyBytes = kDefaultMaximumBodyBytes;
  sstring size;
  if (PreferenceText(ts, "server.maximum_request_body_size", &size) && !size.IsEmpty())
    limits.maximumBodyBytes = ParseByteSize(ts, size.text);
  return limits;
}

// After a refusal the client may still be sending its request. Closing with its bytes
// unread would reset the connection, which can destroy the reply before the client has
// read it; so the server stops writing, reads and drops what still comes for a moment
// (at most 2 seconds and 1 MiB), and only then closes.
void DrainRefusedConnection(PISocket* socket) {
  UnixSocket* plain = dynamic_cast<UnixSocket*>(socket);
  if (plain == nullptr || plain->useSSL || plain->socketid < 0 || !plain->open) return;
  shutdown(plain->socketid, SHUT_WR);
  int64_t deadline = MicrosecondClock() + 2000000;
  int64_t dropped = 0;
  char scratch[16384];
  while (dropped < 1024 * 1024) {
    int64_t left = (deadline - MicrosecondClock()) / 1000;
    if (left <= 0) break;
    struct pollfd entry = {plain->socketid, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(plain->socketid, scratch, sizeof(scratch), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    dropped += n;
  }
}

const char* RefusalExplanation(int status) {
  switch (status) {
    case 400: return "The request's Content-Length is not a plain number, or it has two that differ.";
    case 411: return "Request bodies are taken only with a Content-Length.";
    case 413: return "The request's body is larger than this server takes.";
    case 431: return "The request's header lines are larger than this server takes.";
    default: return "The request was refused.";
  }
}

void DispatchRequest(ThreadStruct* ts, const HTTPRequestText& request, PISocket* socket, ServerConnection* served,
                     const sstring& peer) {
  InProcessRequestHandler handler = inProcessRequestHandler.load();
  if (handler != nullptr && handler(ts, request, socket, peer)) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Handled request in process on connectionSocket " << Identity(socket) << "\n";
    return;
  }
  if (ServeStaticFile(ts, request.headers, socket, peer)) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Served file on connectionSocket " << Identity(socket) << "\n";
    return;
  }
  if (request.headers.compare(0, 15, "GET /ssqlquery?") == 0) {
    // Rows go out as the query produces them, not when the reply is complete.
    if (served != nullptr) served->EndResponse();
    HandleSSQLQueryRequest(ts, request.headers, socket, peer);
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Handled query connection on connectionSocket " << Identity(socket) << "\n";
    return;
  }
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Starting IPC thread to handle connection on connectionSocket " << Identity(socket) << "\n";
  SpawnHTTPRequestHandler(ts, AddServerHeaders(ts, request.message, peer), socket);
}

// Reads and answers one request of the connection; false when the connection ends.
bool ServeOneRequest(ThreadStruct* ts, PISocket* socket, ServerConnection* served, const sstring& peer,
                     std::string& unread, const HTTPRequestLimits& limits) {
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Handling a single request on socket " << Identity(socket) << "\n";
  HTTPRequestText request;
  GetHTTPRequest(ts, socket, unread, limits, request);
  if (socket->timedOut) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "connectionSocket " << Identity(socket) << " timed out; not handling any more connection on this socket\n";
    return false;
  }
  if (socket->remoteClose) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "connectionSocket " << Identity(socket)
           << " was closed by the remote server; not handling any more connection on this socket\n";
    return false;
  }
  if (request.refusal != 0) {
    WriteStatusReply(ts, socket, request.refusal, RefusalExplanation(request.refusal));
    DrainRefusedConnection(socket);
    return false;
  }
  DropInternalHeaders(request);
  if (socket->isHTTP11 && !FindHTTPHeader(request.headers, "Host", nullptr)) {
    Trace(ts, "No Host header found");
    WriteMissingHostReply(ts, socket);
    return true;
  }
  if (socket->isHTTP11) socket->lastRequest = HTTPHeaderHasToken(request.headers, "Connection", "close");
  if (request.headers.find("Opera") != std::string::npos) socket->lastRequest = true;
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Last request on connectionSocket " << Identity(socket) << ": " << socket->lastRequest << "\n";

  int64_t sentBefore = served != nullptr ? served->bytesSent : 0;
  if (served != nullptr) served->BeginResponse();
  ts->connectionSocket = socket;
  bool failed = false;
  sstring failure;
  try {
    DispatchRequest(ts, request, socket, served, peer);
  } catch (const sstring& error) {
    failed = true;
    failure = error;
    ts->ClearError();
  } catch (const std::exception& error) {
    failed = true;
    failure = error.what();
  } catch (...) {
    failed = true;
    failure = "an unknown error";
  }
  ts->connectionSocket = nullptr;
  if (failed) {
    ReportConnectionError(ts, failure);
    if (served != nullptr) {
      served->DiscardResponse();
      if (served->bytesSent == sentBefore) {
        bool late = failure.Contains("Timeout while waiting for IPC file");
        bool noResult = failure.Contains(kHandlerEndedWithoutResult);
        if (noResult) {
          WriteStatusReply(ts, socket, 502, "The page could not be made.");
        } else {
          WriteStatusReply(ts, socket, late ? 504 : 500,
                           late ? "The page was not ready in time." : "The server could not answer this request.");
        }
      }
    }
    return false;
  }
  if (served != nullptr) served->EndResponse();
  increment_num_requests_processed();
  // A page asked the server to stop: it does so once that page is out.
  if (IsDieServerRequested()) {
    // The supervisor sees the server ended on purpose and starts no other.
    WriteIPCFile(ts, "Killed", "Killed", false, true, true);
    std::cout.flush();
    _exit(0);
  }
  ts->ResetTempStrings();
  if (!socket->isHTTP11) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "HTTP/1.0-- not getting any more requests on " << Identity(socket) << "\n";
    return false;
  }
  if (socket->lastRequest) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "lastRequest-- not getting any more requests on " << Identity(socket) << "\n";
    return false;
  }
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Getting another message on " << Identity(socket) << "\n";
  return true;
}

}  // namespace

// ---- The queue ----

IncomingConnectionQueue::~IncomingConnectionQueue() {
  Stop();
  for (IncomingConnection* record : waiting) {
    delete record->socket;
    delete record;
  }
  waiting.clear();
}

void IncomingConnectionQueue::Stop() {
  QueueLock adapter(lock);
  std::unique_lock<QueueLock> hold(adapter);
  stopping = true;
  for (PISocket* socket : served) {
    UnixSocket* connection = dynamic_cast<UnixSocket*>(socket);
    if (connection != nullptr && connection->socketid >= 0) shutdown(connection->socketid, SHUT_RDWR);
  }
  changed.notify_all();
  changed.wait(hold, [this] { return liveWorkers == 0; });
}

// ---- Start-up ----

uint16_t WebServerPortSetting(ThreadStruct* ts) {
  sstring value;
  uint16_t port = PreferenceText(ts, "server.web_server_port", &value) ? PortNumber(value.text) : 0;
  if (const char* environment = getenv("WEB_SERVER_PORT")) port = PortNumber(environment);
  if (const char* environment = getenv("WEB_SERVER_PORT8")) port = PortNumber(environment);
  return port;
}

void RunWebServer(ThreadStruct* ts) {
  if (!IsSubordinateProcess()) RunSubordinateServerSupervisor(ts);
  TaskLog(ts, "START_SERVER", "", "", "", "", "", "");
  if (IsWebServerStarted()) {
    SetErrorParameter(ts, 1, "RunWebServer (web server already started)");
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  InitializeNetworking(ts);
  int listener = StartListening(ts, WebServerPortSetting(ts), true);
  BeginServing(ts, listener);
  StartSchedulerThread();
  StartConnectionWorkers(ts);
  AcceptConnections(ts, listener);
  StopServing(ts);
  RAISE_MESSAGE(ts, "Internal: The web server's listening socket stopped accepting connections");
}

void RunSubordinateServerSupervisor(ThreadStruct* ts) {
  for (const char* name : {"Terminate", "Killed", "BindFailed"}) DeleteIPCFile(ts, name);
  std::vector<std::string> arguments = SubordinateArguments(ts);
  sstring commandLine = CommandLineText(arguments);
  if (std::ostream* out = ts->DebugLine(ProcessCategory()))
    *out << "Running subordinate server with `" << commandLine << "`\n";
  IPCFolderWatch watch(JoinPath(get_log_analysis_info_directory(), "IPC"));
  int64_t pause = 0;
  while (true) {
    int64_t started = MicrosecondClock();
    pid_t child = StartSubordinate(ts, arguments, commandLine);
    std::string ending = WaitForSubordinate(child);
    bool killed = IPCFileExistsNamed(ts, "Killed");
    while (IPCFileExistsNamed(ts, "Updating")) watch.Wait(1000);
    if (killed || IPCFileExistsNamed(ts, "BindFailed")) RAISE_MESSAGE(ts, "No error -- exit");

    SetErrorParameter(ts, 1, sstring(ending.c_str()));
    ShowMessage(ts, MessageCategory(), "$lang_messages.MSG_SERVER_TERMINATED_RESTARTING\n");
    TaskLog(ts, "RESTART_SERVER", "", "", "", "", "", "");
    bool quick = MicrosecondClock() - started < kQuickFailureSeconds * 1000000;
    pause = !quick ? 0 : pause == 0 ? 1 : (pause * 2 > kLongestRestartPause ? kLongestRestartPause : pause * 2);
    if (pause > 0 && TerminateArrivesWithin(ts, watch, pause)) {
      // Nobody serves to see the stop request: the supervisor answers it itself.
      DeleteIPCFile(ts, "Terminate");
      WriteIPCFileLine(ts, "Killed", "Killed");
      RAISE_MESSAGE(ts, "No error -- exit");
    }
  }
}

int StartListening(ThreadStruct* ts, uint16_t port, bool retryBind) {
  compute_server_hostname(ts);
  bool https = IsHTTPSEnabled(ts);
  if (https) InitSSLServerContext(ts);
  sstring bindHost;
  if (!PreferenceText(ts, "server.server_hostname", &bindHost) || bindHost.IsEmpty()) bindHost = "0.0.0.0";
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr = BindAddress(ts, bindHost);
  address.sin_port = htons(port);

  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Created socket " << handle << "\n";
  bool bound = false;
  if (handle >= 0) {
    int on = 1;
    setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct linger linger = {1, kLingerSeconds};
    setsockopt(handle, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
    for (int attempt = 1; attempt <= kBindTries; attempt++) {
      if (bind(handle, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
        bound = true;
        break;
      }
      if (!retryBind) break;
      if (ts->GetDebugStream(ErrorCategory()) != nullptr) {
        SetErrorParameter(ts, 1, bindHost);
        SetErrorParameter(ts, 2, DecimalText(port));
        ShowMessage(ts, ErrorCategory(), "$lang_messages.ERROR_STARTING_SERVER_TRYING_AGAIN\n");
      }
      if (attempt < kBindTries) SleepMilliseconds(kBindRetryMilliseconds);
    }
    if (bound && listen(handle, kListenBacklog) != 0) bound = false;
  }
  if (!bound) {
    if (handle >= 0) close(handle);
    WriteIPCFileLine(ts, "BindFailed", "BindFailed");
    SetErrorParameter(ts, 1, DecimalText(port));
    SetErrorParameter(ts, 2, bindHost);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_STARTING_SERVER");
  }
  if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Listening on socket " << handle << "\n";
  struct sockaddr_in actual;
  socklen_t size = sizeof(actual);
  uint16_t boundPort = port;
  if (getsockname(handle, reinterpret_cast<struct sockaddr*>(&actual), &size) == 0) boundPort = ntohs(actual.sin_port);
  char addressText[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, addressText, sizeof(addressText));
  PublishServer(ts, sstring(addressText), boundPort, https);
  return handle;
}

int AcceptConnection(ThreadStruct* ts, int listeningSocket, sstring& peerAddress) {
  ShowMessage(ts, ProgressCategory(), "$lang_messages.MSG_WAITING_FOR_CONNECTION");
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Waiting for connection on socket " << listeningSocket << "\n";
  while (true) {
    struct sockaddr_in peer;
    socklen_t size = sizeof(peer);
    int handle = accept4(listeningSocket, reinterpret_cast<struct sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (handle >= 0) {
      char text[INET_ADDRSTRLEN] = "";
      if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      peerAddress = text;
      ShowMessage(ts, ProgressCategory(), "$lang_messages.MSG_GOT_CONNECTION\n");
      if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Got connection socket: " << handle << "\n";
      return handle;
    }
    int error = errno;
    if (error == EINVAL || error == EBADF || error == ENOTSOCK) return -1;
    // Out of descriptors or memory: the connection waits in the system's queue until
    // some are free again.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      if (std::ostream* out = ts->DebugLine(ErrorCategory()))
        *out << "Cannot accept a connection now (" << ErrnoText(error) << "); trying again shortly\n";
      struct pollfd none = {-1, 0, 0};
      poll(&none, 0, 100);
    }
  }
}

// ---- Queue and workers ----

int64_t MaximumNumberOfThreads(ThreadStruct* ts) {
  sstring value;
  int64_t n = kDefaultMaximumThreads;
  if (PreferenceText(ts, "server.maximum_number_of_threads", &value)) n = strtoll(value.text, nullptr, 10);
  return n < 1 ? 1 : n;
}

void QueueIncomingConnection(ThreadStruct* ts, PISocket* socket, const sstring& peerAddress) {
  IncomingConnection* record = new IncomingConnection{peerAddress, socket};
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Created incomingConnection " << Identity(record) << " from PISocket " << Identity(socket) << "\n";
  AddIncomingConnectionToQueue(ts, record);
}

void AddIncomingConnectionToQueue(ThreadStruct* ts, IncomingConnection* record) {
  int64_t n = MaximumNumberOfThreads(ts);
  IncomingConnectionQueue* queue = QueueOf(ts->gs);
  QueueLock adapter(queue->lock);
  std::unique_lock<QueueLock> hold(adapter);
  int64_t waitingForABusyWorker = static_cast<int64_t>(queue->waiting.size()) - queue->idleWorkers;
  if (queue->stopping || waitingForABusyWorker > n) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Discarding connection because queue length is already at maximum (" << n << ")\n";
    delete record->socket;
    delete record;
    return;
  }
  queue->waiting.push_back(record);
  queue->changed.notify_all();
}

IncomingConnection* GetIncomingConnectionFromQueue(ThreadStruct* ts) {
  Trace(ts, "GetIncomingConnectionFromQueue");
  IncomingConnectionQueue* queue = QueueOf(ts->gs);
  QueueLock adapter(queue->lock);
  std::unique_lock<QueueLock> hold(adapter);
  queue->idleWorkers++;
  queue->changed.wait(hold, [queue] { return queue->stopping || !queue->waiting.empty(); });
  queue->idleWorkers--;
  if (queue->stopping) return nullptr;
  IncomingConnection* record = queue->waiting.front();
  queue->waiting.pop_front();
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Returning incomingConnection: " << Identity(record) << "\n";
  return record;
}

void HandleOneIncomingConnection(ThreadStruct* ts) {
  IncomingConnectionQueue* queue = QueueOf(ts->gs);
  IncomingConnection* record = nullptr;
  {
    MutexLockHolder hold(queue->lock);
    if (!queue->waiting.empty()) {
      record = queue->waiting.front();
      queue->waiting.pop_front();
    }
  }
  if (record != nullptr) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Handling incoming connection " << Identity(record) << "\n";
    HandleConnection(ts, record);
  }
  Trace(ts, "Done with HandleOneIncomingConnection()");
}

void StartConnectionWorkers(ThreadStruct* ts) {
  IncomingConnectionQueue* queue = QueueOf(ts->gs);
  for (int64_t i = 0; i < 2 * MaximumNumberOfThreads(ts); i++) {
    {
      MutexLockHolder hold(queue->lock);
      queue->liveWorkers++;
    }
    WorkerStart* start = new WorkerStart{ts->gs, queue};
    if (StartThread(ts, WorkerMain, 0, start) == 0) {
      delete start;
      MutexLockHolder hold(queue->lock);
      queue->liveWorkers--;
      if (std::ostream* out = ts->DebugLine(ErrorCategory()))
        *out << "Could not start more than " << i << " worker threads\n";
      break;
    }
  }
}

void AcceptConnections(ThreadStruct* ts, int listeningSocket) {
  while (true) {
    sstring peer;
    int handle = AcceptConnection(ts, listeningSocket, peer);
    if (handle < 0) break;
    int on = 1;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    bool useTLS = IsHTTPSEnabled(ts);
    if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Getting connection socket; useSSL=" << useTLS << "\n";
    PISocket* socket = nullptr;
    try {
      socket = new ServerConnection(ts, handle, useTLS);
    } catch (const sstring& error) {
      // The connection was closed; the next one may fare better.
      if (std::ostream* out = ts->DebugLine(ErrorCategory())) *out << "Cannot serve a connection: " << error << "\n";
      ts->ClearError();
      continue;
    }
    if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Created PISocket " << Identity(socket) << "\n";
    QueueIncomingConnection(ts, socket, peer);
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Queued connection for PISocket " << Identity(socket) << "\n";
  }
  close(listeningSocket);
  if (ts->gs->listeningSocket == listeningSocket) ts->gs->listeningSocket = -1;
}

void BeginServing(ThreadStruct* ts, int listeningSocket) {
  GlobalsStruct* gs = ts->gs;
  gs->listeningSocket = listeningSocket;
  // From here on the workers read the configuration trees with the accepting thread.
  gs->ShareConfigTree();
  // The serving process answers web requests only.
  gs->webOrCGIMode = true;
  SetWebServerStarted(true);
  SetServedByOwnWebServer(true);
}

void StopServing(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->listeningSocket >= 0) shutdown(gs->listeningSocket, SHUT_RDWR);
  std::shared_ptr<IncomingConnectionQueue> queue;
  {
    MutexLockHolder hold(gs->incomingConnectionsLock);
    queue = gs->incomingConnections;
  }
  if (queue) {
    queue->Stop();
    MutexLockHolder hold(gs->incomingConnectionsLock);
    gs->incomingConnections.reset();
  }
  SetWebServerStarted(false);
  SetServedByOwnWebServer(false);
}

// ---- Connections ----

void HandleConnection(ThreadStruct* ts, IncomingConnection* record) {
  sstring peer = record->peerAddress;
  PISocket* socket = record->socket;
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Got connectionSocket " << Identity(socket) << " from incomingConnection " << Identity(record) << "\n";
  delete record;
  // The connection reports on the debug streams of the thread that serves it.
  socket->owner = ts;
  IncomingConnectionQueue* queue = QueueOf(ts->gs);
  bool admitted;
  {
    MutexLockHolder hold(queue->lock);
    admitted = !queue->stopping;
    if (admitted) queue->served.insert(socket);
  }
  increment_num_active_threads();
  if (admitted) {
    ServerConnection* served = dynamic_cast<ServerConnection*>(socket);
    std::string unread;
    try {
      HTTPRequestLimits limits = RequestLimits(ts);
      while (ServeOneRequest(ts, socket, served, peer, unread, limits)) {
      }
    } catch (const sstring& error) {
      ReportConnectionError(ts, error);
      ts->ClearError();
    } catch (const std::exception& error) {
      ReportConnectionError(ts, error.what());
    } catch (...) {
      ReportConnectionError(ts, "an unknown error");
    }
    ts->connectionSocket = nullptr;
  }
  Trace(ts, "Exited HandleConnection() loop");
  {
    MutexLockHolder hold(queue->lock);
    queue->served.erase(socket);
  }
  if (socket->open) {
    if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Closing connectionSocket=" << Identity(socket) << "\n";
    socket->Close();
  }
  delete socket;
  decrement_num_active_threads();
  ShowMessage(ts, ProgressCategory(), "$lang_messages.MSG_DONE_HANDLING_CONNECTION\n");
  Trace(ts, "Done handling connection");
}

std::string AddServerHeaders(ThreadStruct* ts, const std::string& message, const sstring& peerAddress) {
  size_t blankLine = message.find("\r\n\r\n");
  if (blankLine == std::string::npos) return message;
  GlobalsStruct* gs = ts->gs;
  std::string added = std::string("\r\nSource-IP: ") + peerAddress.text + "\r\nStats-Server-IP: " +
                      gs->serverHostname.text + "\r\nStats-Server-Port: " + std::to_string(gs->webServerPort) +
                      "\r\nVedIvuzidarInfoDir: " + get_log_analysis_info_directory_text();
  return message.substr(0, blankLine) + added + message.substr(blankLine);
}

void SetInProcessRequestHandler(InProcessRequestHandler handler) { inProcessRequestHandler.store(handler); }
