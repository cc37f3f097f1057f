// The web server's side of one HTTP exchange: finding the requests in the bytes a client
// connection brings (HTTPRequestReader), looking at their header lines, and writing the
// header of a response (SendHeader, in the full form of the program's own server and the
// short form of a CGI program) and the end of a page (FinishPage).
//
// Requests are handled as bytes: a body may hold any byte, NUL included. Header names
// are matched without regard to letter case and only at the start of a header line, so
// text in a body or in another header's value never counts as a header.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;
class PISocket;

// The bounds of one request.
struct HTTPRequestLimits {
  // Seconds a kept-alive connection may stay silent before its next request begins.
  int64_t idleSeconds = 60;
  // Seconds for the whole header block of a request: from the connection's start for its
  // first request (a TLS handshake included), from its first byte for the later ones.
  int64_t headerSeconds = 10;
  // Seconds for the whole body, from the end of the header block.
  int64_t bodySeconds = 60;
  // Bytes of the request line and the header lines together.
  int64_t maximumHeaderBytes = 64 * 1024;
  // Bytes of a body, as Content-Length announces them.
  int64_t maximumBodyBytes = 64 * 1024 * 1024;
};

// One request as read.
struct HTTPRequestText {
  // The whole request: header block, empty line and body.
  std::string message;
  // The request line and the header lines, up to and including the CR of the line end
  // before the empty line (so the text ends with a lone CR).
  std::string headers;
  // The Content-Length bytes after the empty line (none without Content-Length).
  std::string body;
  // 0, or the status with which the request is refused: 400 (a line that ends in a bare
  // line feed, a header name followed by a blank, a Content-Length that is no plain
  // decimal number, or two that differ), 411 (a Transfer-Encoding: bodies come only with
  // a length), 413 (a body beyond maximumBodyBytes) or 431 (a header block beyond
  // maximumHeaderBytes). The connection must end after the refusal.
  int refusal = 0;
};

// Finds one request after another in the bytes of a connection, as they arrive; it
// never reads or waits itself, so one thread can follow many slow connections. Empty
// lines before a request (the line end some clients send after a body) are skipped. A
// request is refused as soon as its bytes show a fault, without waiting for the rest.
// Work is done once per byte however the bytes are cut.
class HTTPRequestReader {
 public:
  enum class Step { kMore, kComplete, kRefused };

  explicit HTTPRequestReader(const HTTPRequestLimits& limits = HTTPRequestLimits()) : limits(limits) {}

  // Looks at `bytes`: what the connection brought that no earlier request used. kMore:
  // the request is not complete; call again when more has come. kComplete: the request
  // is filled in and taken from the front of bytes (pipelined requests stay there), and
  // the reader is ready for the next one. kRefused: request.refusal says why, and later
  // calls say the same.
  Step Examine(std::string& bytes, HTTPRequestText& request);

  // Bytes of the current request have come.
  bool Started() const { return started; }
  // The current request's header block is complete and its body is not.
  bool ReadingBody() const { return headerEnd != std::string::npos; }
  // True once for a request whose HTTP/1.1 client asked for "Expect: 100-continue" and
  // whose body has not come with its header block: the interim reply is due now.
  bool TakeContinue();

  const HTTPRequestLimits limits;

 private:
  Step Refuse(int status, HTTPRequestText& request);
  // Checks the complete header block and takes the body length from it; 0, or the
  // status of a refusal.
  int ExamineHeaderBlock(const std::string& bytes);

  bool started = false;
  // Bytes of the header block looked at so far.
  size_t scanned = 0;
  // Where the empty line begins once it has come, and where the body ends.
  size_t headerEnd = std::string::npos;
  size_t bodyEnd = 0;
  bool continueDue = false;
  int refusal = 0;
};

// The value of the first header line of that name (letter case ignored), without the
// blanks around it; false when there is none. The request line never counts.
bool FindHTTPHeader(const std::string& headers, const char* name, std::string* value);
// True when a header line of that name lists the token among its comma-separated values
// (letter case ignored).
bool HTTPHeaderHasToken(const std::string& headers, const char* name, const char* token);
// The protocol version named at the end of the request line ("HTTP/1.1"), or "".
std::string RequestLineVersion(const std::string& headers);

// Removes from the request the header lines (continuation lines included) that only the
// server itself may write for the request handler: Source-IP, Stats-Server-IP,
// Stats-Server-Port, VedIvuzidarInfoDir, Master-PID and Quorlin-CGI-Mode, in any letter
// case. Both the header text and the message change; the body stays as it was.
void DropInternalHeaders(HTTPRequestText& request);

// The status text of a refusal (400, 403, 404, 411, 413, 431) and of the failures 500,
// 501, 502 and 504, such as "413 Payload Too Large".
const char* HTTPStatusText(int status);
// A complete small reply with that status: status line, Content-type, Content-Length,
// "Connection: close" and a short HTML body naming the status.
std::string StatusReply(int status, const char* explanation);
// Writes StatusReply straight to the connection.
void WriteStatusReply(ThreadStruct* ts, PISocket* connection, int status, const char* explanation);
// The reply to an HTTP/1.1 request without a Host header: "400 Bad Request" and a
// 197-byte HTML body; the connection stays open.
void WriteMissingHostReply(ThreadStruct* ts, PISocket* connection);

// Writes the header of a response through ts->Output. Nothing is written unless the run
// answers a web request (the globals' webOrCGIMode), nor in a request-handler process
// (its page buffer exists; the server rebuilds the header from its result), nor while
// output is captured. The program's own web server gets the status line, Date,
// Expires/Cache-Control, Server and the connection's keep-alive lines; a CGI program
// gets none of these (its web server adds them). Both get Content-length (unless
// contentLength is -1), the thread's responseExtraHeaders and Content-type (with the
// charset of miscellaneous.charset or of the language module, except for "text/csv"
// and "application/vnd.ms-excel", and then Content-language). endHeader adds the empty
// line; staticFile asks for the cache headers of a file (four hours for scripts, style
// sheets and GIF, JPEG and PNG images, none otherwise).
void SendHeader(ThreadStruct* ts, const char* status, const char* contentType, int64_t contentLength, bool endHeader,
                bool staticFile);
// SendHeader(ts, "200 OK", "text/html", -1, true, false).
void SendDefaultHeader(ThreadStruct* ts);
// Ends the current page: flushes the run's output stream; a failed flush marks the
// stream failed and raises nothing.
void FinishPage(ThreadStruct* ts);

// An HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT") of seconds since 1970.
std::string HTTPDate(int64_t secondsSince1970);

// HTML with &, <, >, " and ' escaped.
std::string HTMLEscape(const std::string& text);

// Writes text to the thread's connectionSocket (the web server's side of
// ThreadStruct::WriteToConnection).
void WriteTextToConnection(ThreadStruct* ts, const char* text);
