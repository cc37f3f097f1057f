#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <map>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "control/process_state.h"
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

// ---- Connections and the queue of requests ----

class IncomingConnectionQueue;

// The connection of a client. Writes made while a response is being built are
// collected and sent together when it is complete (or in 64 KiB pieces), so a response
// written line by line leaves in as few packets as its size allows; and the bytes that
// really left are counted, so that a failed request can still be answered with an error
// when none of its reply has gone out. Between requests it keeps what the reading loop
// needs: the bytes that came and no request used, where the current request stands, and
// its deadline. Its client address counts as long as it exists.
class ServerConnection : public UnixSocket {
 public:
  // What the reading loop waits for on the connection.
  enum class Phase { kIdle, kHeader, kBody, kRefusing };

  ServerConnection(ThreadStruct* ts, int handle, bool useTLS, const sstring& peer, const HTTPRequestLimits& limits,
                   IncomingConnectionQueue* queue)
      : UnixSocket(ts, handle, useTLS), peer(peer), reader(limits), queue(queue) {}
  ~ServerConnection() override;

  int64_t Write(const void* data, int64_t length) override;
  // Closes the handle while no stopping server shuts it down (ShutDownHandle): a handle
  // number closed under it may already be another file's.
  void Close() override;
  // Shuts the open handle down, so that a worker blocked on it wakes; from a thread
  // that does not serve the connection.
  void ShutDownHandle();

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
  const sstring peer;
  // Bytes that came and no request has used yet.
  std::string unread;
  HTTPRequestReader reader;
  // Kept by the reading loop while the connection is its own.
  Phase phase = Phase::kHeader;
  std::multimap<int64_t, ServerConnection*>::iterator deadline;
  bool hasDeadline = false;
  // Bytes the reading loop still has to send (an interim reply, a refusal).
  std::string outgoing;
  // The connection's handle is in the reading loop's epoll set (armed or not).
  bool registered = false;
  // Bytes dropped after a refusal.
  int64_t dropped = 0;

 private:
  bool Flush();

  IncomingConnectionQueue* queue;
  bool collecting = false;
  std::string pending;
  // Orders Close on the serving thread and ShutDownHandle on a stopping one.
  std::mutex handleLock;
};

// Guarded by the globals' incomingConnectionsLock. Besides the waiting requests it knows
// the workers that run and the connections they serve, so that a server that stops can
// close those and wait for the workers; and it carries connections that workers give
// back to the reading loop, waking it through an event handle.
class IncomingConnectionQueue {
 public:
  explicit IncomingConnectionQueue(Mutex* lock) : lock(lock), wakeHandle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~IncomingConnectionQueue();
  IncomingConnectionQueue(const IncomingConnectionQueue&) = delete;
  IncomingConnectionQueue& operator=(const IncomingConnectionQueue&) = delete;

  // Ends the workers and the reading loop: no request is taken any more, the served
  // connections are shut down, and the call returns once every worker has ended.
  void Stop();
  // Gives a connection whose requests were answered back to the reading loop (or, once
  // serving stops, destroys it).
  void ReturnToLoop(ServerConnection* connection);
  // The connections given back since the last call.
  std::vector<ServerConnection*> TakeReturned();
  void WakeLoop();

  // Counts a connection of the address unless `maximum` (when above 0) are open already.
  bool AdmitAddress(const sstring& address, int64_t maximum);
  void ForgetAddress(const sstring& address);

  Mutex* lock;
  std::deque<IncomingConnection*> waiting;
  // Signalled when a request is queued, when serving stops and when a worker ends.
  std::condition_variable_any changed;
  bool stopping = false;
  int64_t liveWorkers = 0;
  // Workers waiting for a request: as many queued requests as there are of them are
  // about to be taken and do not count as waiting.
  int64_t idleWorkers = 0;
  std::set<PISocket*> served;
  std::vector<ServerConnection*> returned;
  // Readable while connections wait in `returned` or serving stops.
  const int wakeHandle;

 private:
  std::mutex addressLock;
  std::unordered_map<std::string, int64_t> connectionsPerAddress;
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
const int64_t kDefaultMaximumConnectionsPerAddress = 32;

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

std::shared_ptr<IncomingConnectionQueue> SharedQueueOf(GlobalsStruct* gs) {
  MutexLockHolder hold(gs->incomingConnectionsLock);
  if (!gs->incomingConnections)
    gs->incomingConnections = std::make_shared<IncomingConnectionQueue>(&gs->incomingConnectionsLock);
  return gs->incomingConnections;
}

IncomingConnectionQueue* QueueOf(GlobalsStruct* gs) { return SharedQueueOf(gs).get(); }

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
  std::vector<std::string> arguments{GetExecutableName().text, kSubordinateWord};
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
  // The URL above is this machine's own; the server takes other machines' browsers too,
  // at the machine's address.
  if (everyInterface) {
    SetErrorParameter(ts, 1, boundAddress + ":" + DecimalText(port));
    sstring machine = gs->serverHostname;
    if (machine == "0.0.0.0" || !IsDottedQuad(machine.text)) machine = GetLocalIPAddress(ts);
    SetErrorParameter(ts, 2, sstring(https ? "https://" : "http://") + machine + ":" + DecimalText(port) + "/");
    ShowMessage(ts, MessageCategory(), "$lang_messages.SERVING_EVERY_ADDRESS_MESSAGE\n");
  }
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

// A positive number of seconds from the preferences, else the default.
double PreferenceSeconds(ThreadStruct* ts, const char* path, double seconds) {
  sstring value;
  if (!PreferenceText(ts, path, &value)) return seconds;
  char* end = nullptr;
  double given = strtod(value.text, &end);
  return end != value.text && given > 0 ? given : seconds;
}

int64_t Microseconds(double seconds) { return static_cast<int64_t>(seconds * 1000000.0); }

const char* RefusalExplanation(int status) {
  switch (status) {
    case 400: return "The request is malformed: a line ends in a bare line feed, a header name is followed by a blank, "
                     "or its Content-Length is not a plain number or comes twice with two values.";
    case 411: return "Request bodies are taken only with a Content-Length.";
    case 413: return "The request's body is larger than this server takes.";
    case 431: return "The request's header lines are larger than this server takes.";
    default: return "The request was refused.";
  }
}

void DispatchRequest(ThreadStruct* ts, const HTTPRequestText& request, ServerConnection* socket) {
  const sstring& peer = socket->peer;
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
    socket->EndResponse();
    HandleSSQLQueryRequest(ts, request.headers, socket, peer);
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Handled query connection on connectionSocket " << Identity(socket) << "\n";
    return;
  }
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Starting IPC thread to handle connection on connectionSocket " << Identity(socket) << "\n";
  SpawnHTTPRequestHandler(ts, AddServerHeaders(ts, request.message, peer), socket);
}

// Answers one complete request of the connection; false when the connection ends.
bool AnswerRequest(ThreadStruct* ts, ServerConnection* socket, HTTPRequestText& request) {
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Handling a single request on socket " << Identity(socket) << "\n";
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Got HTTP message; headers: " << HeadersForTrace(request.headers) << "; body length= " << request.body.size()
         << "\n";
  if (RequestLineVersion(request.headers) == "HTTP/1.1") socket->isHTTP11 = true;
  DropInternalHeaders(request);
  if (socket->isHTTP11 && !FindHTTPHeader(request.headers, "Host", nullptr)) {
    Trace(ts, "No Host header found");
    WriteMissingHostReply(ts, socket);
    return socket->open;
  }
  if (socket->isHTTP11) socket->lastRequest = HTTPHeaderHasToken(request.headers, "Connection", "close");
  if (request.headers.find("Opera") != std::string::npos) socket->lastRequest = true;
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Last request on connectionSocket " << Identity(socket) << ": " << socket->lastRequest << "\n";

  int64_t sentBefore = socket->bytesSent;
  socket->BeginResponse();
  ts->connectionSocket = socket;
  bool failed = false;
  sstring failure;
  try {
    DispatchRequest(ts, request, socket);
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
    socket->DiscardResponse();
    if (socket->bytesSent == sentBefore) {
      bool late = failure.Contains("Timeout while waiting for IPC file");
      bool noResult = failure.Contains(kHandlerEndedWithoutResult);
      if (noResult) {
        WriteStatusReply(ts, socket, 502, "The page could not be made.");
      } else {
        WriteStatusReply(ts, socket, late ? 504 : 500,
                         late ? "The page was not ready in time." : "The server could not answer this request.");
      }
    }
    return false;
  }
  socket->EndResponse();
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
  return socket->open;
}

// A client that keeps its connection busy sends its next request as soon as it has the
// answer to the last one; a worker waits this long for it before it gives the connection
// back to the reading loop. So such a client is served without a hand-over per request,
// and any other holds the worker only for this moment.
const int64_t kFollowingRequestMicroseconds = 2000;

// The next request of the connection when it is already there whole, or comes whole
// within a moment; false when it did not (the connection may have been closed; what
// came stays in its unread bytes, for the reading loop to go on with).
bool TakeFollowingRequest(ServerConnection* connection, HTTPRequestText& request) {
  HTTPRequestReader::Step step = connection->reader.Examine(connection->unread, request);
  int64_t deadline = MicrosecondClock() + kFollowingRequestMicroseconds;
  char chunk[16384];
  while (step == HTTPRequestReader::Step::kMore) {
    int64_t n = connection->ReadAvailable(chunk, sizeof(chunk));
    if (n < 0) return false;
    if (n == 0) {
      int64_t left = deadline - MicrosecondClock();
      if (left <= 0) return false;
      struct pollfd entry = {connection->socketid, connection->AwaitedEvent(false), 0};
      struct timespec wait = {0, static_cast<long>(left * 1000)};
      if (ppoll(&entry, 1, &wait, nullptr) <= 0) return false;
      continue;
    }
    connection->unread.append(chunk, static_cast<size_t>(n));
    step = connection->reader.Examine(connection->unread, request);
  }
  return step == HTTPRequestReader::Step::kComplete;
}

// ---- The reading loop ----

// Bytes one connection may bring in one turn of the loop before the others have theirs.
const int64_t kReadTurnBytes = 256 * 1024;
const size_t kReadChunkBytes = 64 * 1024;
// Connections accepted in one turn of the loop at most.
const int kAcceptsPerTurn = 64;
// After a refusal the client may still be sending its request. Closing with its bytes
// unread would reset the connection, which can destroy the reply before the client has
// read it; so the loop stops writing, reads and drops what still comes for a moment
// (at most 2 seconds and 1 MiB), and only then closes.
const int64_t kRefusalMicroseconds = 2000000;
const int64_t kRefusalDropBytes = 1024 * 1024;
// How long accepting rests when the system has no descriptors left.
const int64_t kAcceptPauseMicroseconds = 100000;

char listenerTag;
char wakeTag;

class ReadingLoop {
 public:
  ReadingLoop(ThreadStruct* ts, int listener, std::shared_ptr<IncomingConnectionQueue> queue)
      : ts(ts), listener(listener), queue(std::move(queue)), handle(epoll_create1(EPOLL_CLOEXEC)), chunk(kReadChunkBytes) {}
  ~ReadingLoop() {
    while (!owned.empty()) End(*owned.begin(), "the server stops");
    for (ServerConnection* connection : queue->TakeReturned()) delete connection;
    if (handle >= 0) close(handle);
  }
  ReadingLoop(const ReadingLoop&) = delete;
  ReadingLoop& operator=(const ReadingLoop&) = delete;

  void Run();

 private:
  void Register(void* tag, int fd, uint32_t events);
  void Watch(ServerConnection* connection);
  void Forget(ServerConnection* connection);
  void SetDeadline(ServerConnection* connection, int64_t when);
  void Enter(ServerConnection* connection, ServerConnection::Phase phase, int64_t now);
  void End(ServerConnection* connection, const char* why);
  void Accept();
  void TakeReturned();
  void Serve(ServerConnection* connection);
  bool Advance(ServerConnection* connection);
  bool Flush(ServerConnection* connection);
  void Drop(ServerConnection* connection);
  void HandOff(ServerConnection* connection, HTTPRequestText& request);
  void ExpireDeadlines();
  int WaitMilliseconds() const;

  ThreadStruct* ts;
  int listener;
  std::shared_ptr<IncomingConnectionQueue> queue;
  int handle;
  std::vector<char> chunk;
  HTTPRequestLimits limits;
  std::set<ServerConnection*> owned;
  std::multimap<int64_t, ServerConnection*> deadlines;
  // Connections whose bytes were not all taken in their turn (or that a TLS session
  // holds decrypted): served again without waiting for an event.
  std::vector<ServerConnection*> again;
  bool listenerGone = false;
  int64_t acceptPausedUntil = 0;
};

void ReadingLoop::Register(void* tag, int fd, uint32_t events) {
  struct epoll_event event;
  memset(&event, 0, sizeof(event));
  event.events = events;
  event.data.ptr = tag;
  if (epoll_ctl(handle, EPOLL_CTL_MOD, fd, &event) != 0) epoll_ctl(handle, EPOLL_CTL_ADD, fd, &event);
}

// Arms the connection for one event of what it waits for now: to send what it still has
// to send, else to read (a TLS session may have to send first either way). Each event
// disarms it, so a connection that a worker holds stays quiet; an event that still comes
// for one the loop does not own (armed when it was handed over) is passed over.
void ReadingLoop::Watch(ServerConnection* connection) {
  struct epoll_event event;
  memset(&event, 0, sizeof(event));
  event.events = static_cast<uint32_t>(connection->AwaitedEvent(!connection->outgoing.empty())) | EPOLLONESHOT;
  event.data.ptr = connection;
  epoll_ctl(handle, connection->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection->socketid, &event);
  connection->registered = true;
}

// The loop lets go of the connection: it owns it no more and keeps no deadline for it.
// (A closed handle leaves the epoll set by itself.)
void ReadingLoop::Forget(ServerConnection* connection) {
  if (connection->hasDeadline) deadlines.erase(connection->deadline);
  connection->hasDeadline = false;
  owned.erase(connection);
}

void ReadingLoop::SetDeadline(ServerConnection* connection, int64_t when) {
  if (connection->hasDeadline) deadlines.erase(connection->deadline);
  connection->deadline = deadlines.emplace(when, connection);
  connection->hasDeadline = true;
}

void ReadingLoop::Enter(ServerConnection* connection, ServerConnection::Phase phase, int64_t now) {
  connection->phase = phase;
  switch (phase) {
    case ServerConnection::Phase::kIdle: SetDeadline(connection, now + Microseconds(limits.idleSeconds)); break;
    case ServerConnection::Phase::kHeader: SetDeadline(connection, now + Microseconds(limits.headerSeconds)); break;
    case ServerConnection::Phase::kBody: SetDeadline(connection, now + Microseconds(limits.bodySeconds)); break;
    case ServerConnection::Phase::kRefusing: SetDeadline(connection, now + kRefusalMicroseconds); break;
  }
}

void ReadingLoop::End(ServerConnection* connection, const char* why) {
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "connectionSocket " << Identity(connection) << " ends: " << why << "\n";
  Forget(connection);
  delete connection;
}

void ReadingLoop::Accept() {
  for (int i = 0; i < kAcceptsPerTurn; i++) {
    sstring peer;
    AcceptOutcome outcome;
    int socketHandle = AcceptConnection(ts, listener, peer, &outcome);
    if (outcome == AcceptOutcome::kNoneWaiting) return;
    if (outcome == AcceptOutcome::kClosed) {
      listenerGone = true;
      return;
    }
    if (outcome == AcceptOutcome::kNoResources) {
      // The connections wait in the system's queue until descriptors are free again.
      acceptPausedUntil = MicrosecondClock() + kAcceptPauseMicroseconds;
      Register(&listenerTag, listener, 0);
      return;
    }
    if (!queue->AdmitAddress(peer, MaximumConnectionsPerAddress(ts))) {
      if (std::ostream* out = ts->DebugLine(TraceCategory()))
        *out << "Closing a connection from " << peer << ": it has as many open as it may\n";
      close(socketHandle);
      continue;
    }
    int on = 1;
    setsockopt(socketHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    bool useTLS = IsHTTPSEnabled(ts);
    if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Getting connection socket; useSSL=" << useTLS << "\n";
    limits = RequestLimits(ts);
    ServerConnection* connection = nullptr;
    try {
      connection = new ServerConnection(ts, socketHandle, useTLS, peer, limits, queue.get());
    } catch (const sstring& error) {
      // The connection was closed; the next one may fare better.
      queue->ForgetAddress(peer);
      if (std::ostream* out = ts->DebugLine(ErrorCategory())) *out << "Cannot serve a connection: " << error << "\n";
      ts->ClearError();
      continue;
    }
    if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Created PISocket " << Identity(connection) << "\n";
    owned.insert(connection);
    // The first request's header block is due from the start, a handshake included.
    Enter(connection, ServerConnection::Phase::kHeader, MicrosecondClock());
    Watch(connection);
  }
}

void ReadingLoop::TakeReturned() {
  uint64_t count;
  if (read(queue->wakeHandle, &count, sizeof(count)) < 0) {
    // Nothing to clear: the wake-up was taken with an earlier one.
  }
  int64_t now = MicrosecondClock();
  for (ServerConnection* connection : queue->TakeReturned()) {
    connection->owner = ts;
    owned.insert(connection);
    Enter(connection, connection->reader.Started() ? ServerConnection::Phase::kHeader : ServerConnection::Phase::kIdle,
          now);
    // The worker left a part of the next request, or a refused one.
    if (!connection->unread.empty()) Advance(connection);
    if (owned.count(connection) == 0) continue;
    if (connection->HoldsReadBytes()) again.push_back(connection);
    Watch(connection);
  }
}

// Sends what the loop still has to send, as far as the connection takes it now; false
// when the connection ended (it failed, or a TLS refusal is out).
bool ReadingLoop::Flush(ServerConnection* connection) {
  while (!connection->outgoing.empty()) {
    int64_t n = connection->Write(connection->outgoing.data(), static_cast<int64_t>(connection->outgoing.size()));
    if (n < 0) {
      End(connection, "it failed while the loop wrote to it");
      return false;
    }
    if (n == 0) return true;
    connection->outgoing.erase(0, static_cast<size_t>(n));
  }
  if (connection->phase == ServerConnection::Phase::kRefusing) {
    // The refusal is out: a TLS connection ends here; a plain one says it will send
    // nothing more and drops what its client still sends.
    if (connection->useSSL) {
      End(connection, "refused");
      return false;
    }
    shutdown(connection->socketid, SHUT_WR);
  }
  return true;
}

void ReadingLoop::Drop(ServerConnection* connection) {
  while (connection->dropped < kRefusalDropBytes) {
    int64_t n = connection->ReadAvailable(chunk.data(), static_cast<int64_t>(chunk.size()));
    if (n < 0) break;
    if (n == 0) {
      Watch(connection);
      return;
    }
    connection->dropped += n;
  }
  End(connection, "refused");
}

// Looks at what came; true while the loop goes on reading the connection (it was not
// handed to a worker, refused or ended).
bool ReadingLoop::Advance(ServerConnection* connection) {
  HTTPRequestText request;
  HTTPRequestReader::Step step = connection->reader.Examine(connection->unread, request);
  if (connection->reader.TakeContinue()) connection->outgoing += "HTTP/1.1 100 Continue\r\n\r\n";
  if (step == HTTPRequestReader::Step::kComplete) {
    HandOff(connection, request);
    return false;
  }
  int64_t now = MicrosecondClock();
  if (step == HTTPRequestReader::Step::kRefused) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Refusing the request on connectionSocket " << Identity(connection) << " with " << request.refusal << "\n";
    connection->unread.clear();
    connection->outgoing = StatusReply(request.refusal, RefusalExplanation(request.refusal));
    Enter(connection, ServerConnection::Phase::kRefusing, now);
  } else if (connection->reader.ReadingBody()) {
    if (connection->phase != ServerConnection::Phase::kBody) Enter(connection, ServerConnection::Phase::kBody, now);
  } else if (connection->reader.Started() && connection->phase == ServerConnection::Phase::kIdle) {
    Enter(connection, ServerConnection::Phase::kHeader, now);
  }
  return Flush(connection) && connection->phase != ServerConnection::Phase::kRefusing;
}

void ReadingLoop::HandOff(ServerConnection* connection, HTTPRequestText& request) {
  Forget(connection);
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Queued a request of connection " << Identity(connection) << "\n";
  QueueIncomingConnection(ts, connection, connection->peer, std::move(request));
}

// Reads what the connection has now, a request at a time (bytes after a complete
// request stay unread until a worker has answered it), at most one turn's worth.
void ReadingLoop::Serve(ServerConnection* connection) {
  if (!connection->outgoing.empty()) {
    if (!Flush(connection)) return;
    if (!connection->outgoing.empty()) {
      Watch(connection);
      return;
    }
  }
  if (connection->phase == ServerConnection::Phase::kRefusing) {
    Drop(connection);
    return;
  }
  int64_t taken = 0;
  while (true) {
    int64_t n = connection->ReadAvailable(chunk.data(), static_cast<int64_t>(chunk.size()));
    if (n < 0) {
      End(connection, connection->reader.Started() ? "closed by the client within a request" : "closed by the client");
      return;
    }
    if (n == 0) break;
    connection->unread.append(chunk.data(), static_cast<size_t>(n));
    taken += n;
    if (!Advance(connection)) {
      if (owned.count(connection) != 0) Watch(connection);
      return;
    }
    if (!connection->outgoing.empty()) break;
    // A short receive took all there was; a TLS session reads one record at a time.
    if (!connection->useSSL && n < static_cast<int64_t>(chunk.size())) break;
    if (taken >= kReadTurnBytes) {
      again.push_back(connection);
      break;
    }
  }
  if (connection->HoldsReadBytes()) again.push_back(connection);
  Watch(connection);
}

void ReadingLoop::ExpireDeadlines() {
  int64_t now = MicrosecondClock();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    ServerConnection* connection = deadlines.begin()->second;
    switch (connection->phase) {
      case ServerConnection::Phase::kIdle: End(connection, "idle too long"); break;
      case ServerConnection::Phase::kHeader: End(connection, "its header block did not come in time"); break;
      case ServerConnection::Phase::kBody: End(connection, "its body did not come in time"); break;
      case ServerConnection::Phase::kRefusing: End(connection, "refused"); break;
    }
  }
  if (acceptPausedUntil != 0 && acceptPausedUntil <= now) {
    acceptPausedUntil = 0;
    Register(&listenerTag, listener, EPOLLIN);
  }
}

int ReadingLoop::WaitMilliseconds() const {
  if (!again.empty()) return 0;
  int64_t next = deadlines.empty() ? -1 : deadlines.begin()->first;
  if (acceptPausedUntil != 0 && (next < 0 || acceptPausedUntil < next)) next = acceptPausedUntil;
  if (next < 0) return -1;
  int64_t left = (next - MicrosecondClock() + 999) / 1000;
  if (left < 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

void ReadingLoop::Run() {
  if (handle < 0 || queue->wakeHandle < 0) {
    if (std::ostream* out = ts->DebugLine(ErrorCategory()))
      *out << "Cannot follow connections: " << ErrnoText(errno) << "\n";
    return;
  }
  int flags = fcntl(listener, F_GETFL);
  if (flags >= 0) fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  Register(&listenerTag, listener, EPOLLIN);
  Register(&wakeTag, queue->wakeHandle, EPOLLIN);
  ShowMessage(ts, ProgressCategory(), "$lang_messages.MSG_WAITING_FOR_CONNECTION");
  limits = RequestLimits(ts);
  const int kEvents = 256;
  struct epoll_event events[kEvents];
  while (!listenerGone) {
    int n = epoll_wait(handle, events, kEvents, WaitMilliseconds());
    if (n < 0 && errno != EINTR) break;
    {
      MutexLockHolder hold(queue->lock);
      if (queue->stopping) break;
    }
    std::vector<ServerConnection*> ready;
    ready.swap(again);
    for (int i = 0; i < n; i++) {
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag) {
        Accept();
      } else if (tag == &wakeTag) {
        TakeReturned();
      } else {
        ServerConnection* connection = static_cast<ServerConnection*>(tag);
        if (owned.count(connection) != 0) Serve(connection);
      }
    }
    // A connection served above may have been handed to a worker (or ended) since.
    for (ServerConnection* connection : ready)
      if (owned.count(connection) != 0) Serve(connection);
    ExpireDeadlines();
  }
}

}  // namespace

// ---- Connections and the queue ----

ServerConnection::~ServerConnection() {
  Close();
  queue->ForgetAddress(peer);
}

void ServerConnection::Close() {
  std::lock_guard<std::mutex> hold(handleLock);
  UnixSocket::Close();
}

void ServerConnection::ShutDownHandle() {
  std::lock_guard<std::mutex> hold(handleLock);
  if (socketid >= 0) shutdown(socketid, SHUT_RDWR);
}

int64_t ServerConnection::Write(const void* data, int64_t length) {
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

bool ServerConnection::Flush() {
  if (pending.empty()) return true;
  std::string out;
  out.swap(pending);
  collecting = false;
  bool sent = WriteBytes(owner, out.data(), static_cast<int64_t>(out.size()), false);
  collecting = true;
  return sent;
}

IncomingConnectionQueue::~IncomingConnectionQueue() {
  Stop();
  for (IncomingConnection* record : waiting) {
    delete record->socket;
    delete record;
  }
  waiting.clear();
  for (ServerConnection* connection : returned) delete connection;
  returned.clear();
  if (wakeHandle >= 0) close(wakeHandle);
}

void IncomingConnectionQueue::Stop() {
  QueueLock adapter(lock);
  std::unique_lock<QueueLock> hold(adapter);
  stopping = true;
  WakeLoop();
  // Their workers may be closing them meanwhile (a peer that went away).
  for (PISocket* socket : served) {
    if (ServerConnection* connection = dynamic_cast<ServerConnection*>(socket)) connection->ShutDownHandle();
  }
  changed.notify_all();
  changed.wait(hold, [this] { return liveWorkers == 0; });
}

void IncomingConnectionQueue::WakeLoop() {
  uint64_t one = 1;
  if (wakeHandle >= 0 && write(wakeHandle, &one, sizeof(one)) < 0) {
    // The counter is full: the loop has a wake-up waiting anyway.
  }
}

void IncomingConnectionQueue::ReturnToLoop(ServerConnection* connection) {
  {
    MutexLockHolder hold(lock);
    if (!stopping) {
      returned.push_back(connection);
      WakeLoop();
      return;
    }
  }
  delete connection;
}

std::vector<ServerConnection*> IncomingConnectionQueue::TakeReturned() {
  std::vector<ServerConnection*> taken;
  MutexLockHolder hold(lock);
  taken.swap(returned);
  return taken;
}

bool IncomingConnectionQueue::AdmitAddress(const sstring& address, int64_t maximum) {
  std::lock_guard<std::mutex> hold(addressLock);
  int64_t& open = connectionsPerAddress[address.text];
  if (maximum > 0 && open >= maximum) return false;
  open++;
  return true;
}

void IncomingConnectionQueue::ForgetAddress(const sstring& address) {
  std::lock_guard<std::mutex> hold(addressLock);
  auto found = connectionsPerAddress.find(address.text);
  if (found == connectionsPerAddress.end()) return;
  if (--found->second <= 0) connectionsPerAddress.erase(found);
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
  // A certificate that is missing or unusable would stop every subordinate at its start:
  // it is said once, here, and nothing is started.
  if (IsHTTPSEnabled(ts)) InitSSLServerContext(ts);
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

int AcceptConnection(ThreadStruct* ts, int listeningSocket, sstring& peerAddress, AcceptOutcome* outcome) {
  while (true) {
    struct sockaddr_in peer;
    socklen_t size = sizeof(peer);
    int handle = accept4(listeningSocket, reinterpret_cast<struct sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (handle >= 0) {
      char text[INET_ADDRSTRLEN] = "";
      if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      peerAddress = text;
      ShowMessage(ts, ProgressCategory(), "$lang_messages.MSG_GOT_CONNECTION\n");
      if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Got connection socket: " << handle << "\n";
      *outcome = AcceptOutcome::kAccepted;
      return handle;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      *outcome = AcceptOutcome::kNoneWaiting;
    } else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      if (std::ostream* out = ts->DebugLine(ErrorCategory()))
        *out << "Cannot accept a connection now (" << ErrnoText(error) << "); trying again shortly\n";
      *outcome = AcceptOutcome::kNoResources;
    } else if (error == EINVAL || error == EBADF || error == ENOTSOCK) {
      *outcome = AcceptOutcome::kClosed;
    } else {
      // An interrupted call, or a connection that failed before it was taken.
      continue;
    }
    return -1;
  }
}

// ---- Queue and workers ----

int64_t MaximumNumberOfThreads(ThreadStruct* ts) {
  sstring value;
  int64_t n = kDefaultMaximumThreads;
  if (PreferenceText(ts, "server.maximum_number_of_threads", &value)) n = strtoll(value.text, nullptr, 10);
  return n < 1 ? 1 : n;
}

HTTPRequestLimits RequestLimits(ThreadStruct* ts) {
  HTTPRequestLimits limits;
  limits.headerSeconds = PreferenceSeconds(ts, "server.request_header_timeout", limits.headerSeconds);
  limits.bodySeconds = PreferenceSeconds(ts, "server.request_body_timeout", limits.bodySeconds);
  sstring size;
  if (PreferenceText(ts, "server.maximum_request_body_size", &size) && !size.IsEmpty())
    limits.maximumBodyBytes = ParseByteSize(ts, size.text);
  return limits;
}

int64_t MaximumConnectionsPerAddress(ThreadStruct* ts) {
  sstring value;
  int64_t n = kDefaultMaximumConnectionsPerAddress;
  if (PreferenceText(ts, "server.maximum_connections_per_address", &value)) n = strtoll(value.text, nullptr, 10);
  return n < 0 ? 0 : n;
}

void QueueIncomingConnection(ThreadStruct* ts, PISocket* socket, const sstring& peerAddress,
                             HTTPRequestText&& request) {
  IncomingConnection* record = new IncomingConnection{peerAddress, socket, std::move(request)};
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
  // Only workers wait here while serving goes on; one of them takes it.
  queue->changed.notify_one();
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
  {
    ReadingLoop loop(ts, listeningSocket, SharedQueueOf(ts->gs));
    loop.Run();
  }
  // Under the lock StopServing shuts it down with, from another thread: the number is
  // never shut down once closed (and perhaps another file's).
  MutexLockHolder hold(ts->gs->incomingConnectionsLock);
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
  std::shared_ptr<IncomingConnectionQueue> queue;
  {
    // The accepting thread closes the listening socket under the same lock.
    MutexLockHolder hold(gs->incomingConnectionsLock);
    if (gs->listeningSocket >= 0) shutdown(gs->listeningSocket, SHUT_RDWR);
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
  ServerConnection* connection = dynamic_cast<ServerConnection*>(record->socket);
  HTTPRequestText request = std::move(record->request);
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Got connectionSocket " << Identity(record->socket) << " from incomingConnection " << Identity(record)
         << "\n";
  if (connection == nullptr) delete record->socket;
  delete record;
  if (connection == nullptr) return;
  // The connection reports on the debug streams of the thread that serves it.
  connection->owner = ts;
  IncomingConnectionQueue* queue = QueueOf(ts->gs);
  bool admitted;
  {
    MutexLockHolder hold(queue->lock);
    admitted = !queue->stopping;
    if (admitted) queue->served.insert(connection);
  }
  increment_num_active_threads();
  bool keep = false;
  if (admitted) {
    try {
      // The requests that came whole behind this one, or that come whole at once, are
      // answered here; for any other the connection goes back to the reading loop.
      while (AnswerRequest(ts, connection, request)) {
        if (!TakeFollowingRequest(connection, request)) {
          keep = true;
          break;
        }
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
  {
    MutexLockHolder hold(queue->lock);
    queue->served.erase(connection);
  }
  decrement_num_active_threads();
  if (keep && connection->open) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Getting another message on " << Identity(connection) << "\n";
    queue->ReturnToLoop(connection);
    return;
  }
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Closing connectionSocket=" << Identity(connection) << "\n";
  delete connection;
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
