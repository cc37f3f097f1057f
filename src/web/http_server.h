// The program's own web server.
//
// It runs as two processes of the executable. The supervisor serves nothing: it starts
// the program again with the leading word "subordinate" and starts it anew whenever it
// ends, until the subordinate leaves IPC/Killed (after IPC/Terminate) or IPC/BindFailed.
// A subordinate that ends soon after its start is started again only after a pause that
// doubles from one second up to a minute, so a server that cannot start does not spin.
// With server.https on, the supervisor first loads server.crt and server.key: when one is
// missing or unusable it says so (for a missing one, with the openssl command that makes
// a self-signed pair) and ends without starting a subordinate.
//
// A request is answered by the first that takes it: a static file or tagging hit
// (web/static_files.h), /ssqlquery (web/ssql_query_request.h), else a dynamic page.
//
// The subordinate serves: it listens, starts the housekeeping thread and 2 x N worker
// threads (N: server.maximum_number_of_threads, at least 1), and reads requests on its
// main thread. That thread follows every connection at once (epoll): it accepts, goes
// through TLS handshakes and reads each request's header block and body as the bytes
// come, without waiting on any one client, and hands only complete requests to the
// workers. So a client that sends slowly holds no worker: it holds one connection, and
// that only until its deadline. A request waits in a queue until a worker takes it; at
// most N + 1 wait while every worker is busy (the connection of one beyond that is closed
// at once). The worker answers the request, and the next ones of the connection that
// are already there whole or come whole within two milliseconds (a busy client's), then
// gives a kept-alive connection back to the reading thread. A request that a handler
// fails to answer gets "500" ("504" when a handler process did not answer in time) when
// nothing of its reply was sent yet; the connection is closed and the worker goes on.
//
// The bounds, from the preferences: server.request_header_timeout (seconds for a
// request's whole header block: from the connection's start for its first request, the
// TLS handshake included, from its first byte for later ones; 10),
// server.request_body_timeout (seconds for a whole body after its header block; 60),
// server.maximum_request_body_size, and server.maximum_connections_per_address (open
// connections of one client address; more are closed at once; 0: no bound; 32). A
// kept-alive connection may idle 60 seconds between requests. A connection that misses
// its deadline is closed without a reply.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"
#include "web/server_util.h"

class ThreadStruct;
class PISocket;

// The leading word that starts the program as the subordinate (the serving process).
inline constexpr char kSubordinateWord[] = "subordinate";

// Runs the web server on the calling thread: the supervisor (which ends the run with
// "No error -- exit" when its subordinate ended on request or could not bind, or raises
// $lang_messages.ERROR_CREATING_SERVER_PROCESS) unless this process is the subordinate,
// which serves until the process ends and returns only by raising an error. A second
// start in one process raises $lang_messages.ERROR_INTERNAL_MISC.
void RunWebServer(ThreadStruct* ts);

// The supervisor loop (see above).
void RunSubordinateServerSupervisor(ThreadStruct* ts);

// The port to serve: server.web_server_port, replaced by the environment's
// WEB_SERVER_PORT when set, and that by WEB_SERVER_PORT8; each read as leading decimal
// digits (none give 0) and truncated to 16 bits. 0 lets the system choose a free port.
uint16_t WebServerPortSetting(ThreadStruct* ts);

// The listening socket on server.server_hostname (all interfaces when it is empty) and
// the port (close-on-exec, SO_REUSEADDR). With retryBind a failed bind is tried twice
// more, a second apart. When no bind succeeds, IPC/BindFailed is written and
// $lang_messages.ERROR_STARTING_SERVER raised (param1 the port, param2 the host); a host
// name without an IPv4 address raises $lang_messages.ERROR_RESOLVING_HOSTNAME2. Sets the
// globals' webServerPort (the port actually bound) and serverHostname (the address the
// clients reach: the bound address, or the machine's own when bound to all interfaces),
// and publishes the URL: SERVING_URL of the language's lang_messages, the SERVING_MESSAGE
// line (debug category b), Messages.log, and the IPC files URL, ServerPort and
// ServerHostname. The URL names an address the socket listens on ("127.0.0.1" when it
// listens on all interfaces).
int StartListening(ThreadStruct* ts, uint16_t port, bool retryBind);

// What AcceptConnection found.
enum class AcceptOutcome { kAccepted, kNoneWaiting, kNoResources, kClosed };
// The next connection waiting on the listening socket, with the client's dotted address:
// its handle (close-on-exec, non-blocking), or -1 and why: none waits now (with a
// listening socket that does not block), the system has no descriptors or memory for one
// now (it waits in the system's queue; try again shortly), or the listening socket has
// been shut down or closed. Interrupted accepts, and connections that failed before they
// were taken, are passed over.
int AcceptConnection(ThreadStruct* ts, int listeningSocket, sstring& peerAddress, AcceptOutcome* outcome);

// ---- Connection queue and workers ----

// One complete request waiting for a worker, with its connection (which it owns).
struct IncomingConnection {
  sstring peerAddress;
  PISocket* socket = nullptr;
  HTTPRequestText request;
};

// server.maximum_number_of_threads, at least 1.
int64_t MaximumNumberOfThreads(ThreadStruct* ts);
// The bounds of requests from the preferences (see above).
HTTPRequestLimits RequestLimits(ThreadStruct* ts);
// server.maximum_connections_per_address; 0 for no bound.
int64_t MaximumConnectionsPerAddress(ThreadStruct* ts);
// Makes a record of the connection and its request and queues it
// (AddIncomingConnectionToQueue).
void QueueIncomingConnection(ThreadStruct* ts, PISocket* socket, const sstring& peerAddress,
                             HTTPRequestText&& request);
// Appends the record; when N + 1 requests wait already for a busy worker (those that
// idle workers are about to take do not count), or the server is stopping, closes its
// connection without a reply and frees it.
void AddIncomingConnectionToQueue(ThreadStruct* ts, IncomingConnection* record);
// The oldest waiting record, waiting until there is one; null once the server stops.
IncomingConnection* GetIncomingConnectionFromQueue(ThreadStruct* ts);
// Answers the oldest waiting request, if any, on the calling thread.
void HandleOneIncomingConnection(ThreadStruct* ts);
// Starts the 2 x N worker threads over the thread's globals object.
void StartConnectionWorkers(ThreadStruct* ts);
// The reading loop (see above) on the listening socket: each connection becomes a
// socket object (TLS when server.https is true at that moment), and each complete request
// is queued. Returns once the listening socket is shut down or serving stops.
void AcceptConnections(ThreadStruct* ts, int listeningSocket);
// Marks this process as serving: the globals' listening socket, webServerStarted, the
// web-response mode of the globals, and the tree shared between threads.
void BeginServing(ThreadStruct* ts, int listeningSocket);
// Stops serving (for the programs that run a server inside another, such as tests and
// benchmarks): shuts the listening socket down, ends the reading loop and the
// connections it follows, closes the connections being served, lets the workers end and
// waits for them, frees the waiting requests. The listening socket is then closed.
void StopServing(ThreadStruct* ts);

// ---- Connection handling ----

// Answers the record's request, and the next ones that are there whole at once (see
// above), on the calling thread; then gives the connection back to the reading loop to
// wait for its next request, or closes and destroys it. Frees the record at once.
void HandleConnection(ThreadStruct* ts, IncomingConnection* record);

// The request text for a handler process: the message with the lines Source-IP (the
// client's address), Stats-Server-IP, Stats-Server-Port and VedIvuzidarInfoDir after the
// client's header lines. A message without an empty line is returned unchanged.
std::string AddServerHeaders(ThreadStruct* ts, const std::string& message, const sstring& peerAddress);

// A handler that answers some requests inside the serving process (for benchmarks and
// tests; the program installs none): true when it has answered the request on the
// connection. It is asked first, before static files, /ssqlquery and dynamic pages.
using InProcessRequestHandler = bool (*)(ThreadStruct* ts, const HTTPRequestText& request, PISocket* connection,
                                         const sstring& peerAddress);
void SetInProcessRequestHandler(InProcessRequestHandler handler);
