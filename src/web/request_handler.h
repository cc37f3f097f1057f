// Request-handler processes: every dynamic page is computed in a process of its own.
//
// The serving side (a worker of the web server, or the CGI front end) writes the request
// to IPC/HTTPRequest-<id>, starts this program with -handleHTTPRequest <id>, and waits
// for IPC/Task-ResultWritten_<id>; the handler answers with IPC/Task-Result_<id> (header
// lines, an empty line, the page, a line feed). The serving side then rewrites the header
// lines (Content-type and Return-Code become the response's type and status) and relays
// the page. Whatever a page leaves in memory ends with its handler process.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;
class PISocket;

// "<pid>_<thread number>_<counter>": unique within the process, and between processes
// by the process id.
sstring MakeHTTPRequestId(ThreadStruct* ts);

// Answers one dynamic request through a handler process. With a connection the reply
// goes to it; without one (CGI) to standard output. Raises the IPC time-out when the
// handler is too slow, and kHandlerEndedWithoutResult when it ends without an answer
// (nothing has been sent then). The body of a text/* page has its line ends made CR LF;
// any other body is relayed byte for byte. When the IPC file DieServer exists after the
// reply, it is deleted and the process ends with exit code 0: at once without a
// connection, and with one once the worker has sent the reply (IsDieServerRequested).
void SpawnHTTPRequestHandler(ThreadStruct* ts, const std::string& request, PISocket* connection);
bool IsDieServerRequested();
// The start of the error raised when the handler ended without a result.
inline constexpr const char kHandlerEndedWithoutResult[] = "The request handler ended without writing its result";

// The whole life of a handler process's request (-handleHTTPRequest <id>): reads and
// removes the request file, runs the request on a fresh globals object, and writes the
// result files; an error becomes the alert page (templates.alert), an error there the
// fixed error page. ts->requestId holds the id.
void HandleHTTPRequestFromFile(ThreadStruct* ts, const sstring& requestId);

// Sets up the request's globals and runs it (RunWebRequestAsCommandLine).
void HandleConnectionCore(ThreadStruct* ts, uint16_t port, PISocket* connection, std::string& headers,
                          const std::string& body, uint64_t debugFlags, const sstring& remoteAddress);

// The program started as the handler; empty (the default) means this program itself.
// Test programs, which are not QuorlinCL, point it at the built program.
void SetRequestHandlerProgram(const std::string& path);

// An error message as a web page shows it: without the server's own folders. The data
// directory reads as "VedIvuzidarInfo", the profile's database folder and the program's
// folder by what they are.
sstring ErrorMessageForWebPage(ThreadStruct* ts, const sstring& message);
