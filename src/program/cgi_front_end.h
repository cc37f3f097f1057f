// The CGI front end: QuorlinCL started by another web server as a CGI program.
#pragma once

#include <string>

class ThreadStruct;

// Answers the one request of the CGI environment on standard output and ends the process
// with exit code 0. "getdirect+<file>" sends a file below the data directory's
// WebServerRoot as a download; every other request goes to a request-handler process as
// an HTTP/1.0 request.
[[noreturn]] void RunCGIFrontEnd(ThreadStruct* ts);

// The request text handed to the handler for the CGI environment and body.
std::string CGIRequestText(ThreadStruct* ts, const std::string& body);
// The body announced by CONTENT_LENGTH, read from the descriptor until that many bytes
// or the end of input; NUL bytes are kept. Empty when there is no positive length.
std::string ReadCGIBody(int fd);
// The download reply for the query's file part (after "getdirect+"); for a file that is
// not there (or not inside WebServerRoot), a "404 Not Found" page to show, which names no
// download.
std::string DirectDownloadReply(ThreadStruct* ts, const std::string& file);
