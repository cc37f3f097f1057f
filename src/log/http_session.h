// HTTPSession: the system's minimal HTTP/1.1 client over one TCP connection. It
// sends GET requests, checks the status line, reads the response head and then hands
// out the body as raw bytes. The HTTP log source reads its log file through it; the
// self-update of the installation downloads files with SaveURLToFile.
//
// Each request asks the server to close the connection after the response. The body
// ends where the response says: after Content-Length bytes, at the last chunk of a
// chunked body, or, when the response gives neither, when the server closes the
// connection. A body that ends early, or stalls for the time-out, raises; it is never
// taken for a complete one. The response head is bounded in size. Redirections are not
// followed: only a "200" status is a success.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;
class PISocket;

class HTTPSession {
 public:
  // Connects to the server, "<name>" or "<name>:<port>" (port 80 by default, 443 with
  // TLS). hostHeader: the text of the Host header; null sends the server text. With
  // useTLS every connection is HTTPS, the server's certificate verified for the name.
  HTTPSession(ThreadStruct* ts, const sstring& server, const char* hostHeader, bool useTLS = false);
  ~HTTPSession();
  HTTPSession(const HTTPSession&) = delete;
  HTTPSession& operator=(const HTTPSession&) = delete;

  // Sends the request for path and reads the response head; the body is then ready to
  // be read. A status other than 200 raises "No such file <path> on server: server
  // said "<status line>"" for 404 (notFound is then set), "Error getting file ..." for
  // any other.
  void Get(const sstring& path);
  // Up to n bytes of the body; fewer only at its end (atEnd is then set), 0 after it.
  int64_t Read(char* buffer, int64_t n);
  void Close();
  // Downloads the body of path into localFile: written under a temporary name beside it
  // and renamed when complete, so localFile is either the whole body or untouched. Up
  // to 10 attempts, each on a new connection. A 404 answer returns at once without a
  // file and without an error; ten failed attempts raise ERROR_HTTP_DOWNLOAD_FAILED.
  void SaveURLToFile(ThreadStruct* ts, const sstring& path, const sstring& localFile);
  // A new connection to the same server; notFound cleared.
  void Reconnect();

  ThreadStruct* owner;
  PISocket* socket = nullptr;
  // The body has been read to its end.
  bool atEnd = false;
  // The Content-Length of the last response; -1 when it had none.
  int64_t contentLength = -1;
  // The last response's body is chunked.
  bool chunked = false;
  sstring host;
  sstring hostHeader;
  uint16_t port = 80;
  bool useTLS = false;
  bool notFound = false;
  // Seconds a read may wait for data.
  int64_t timeoutSeconds = 60;

 private:
  void Connect();
  // One line of the response head (without its line end); raises when it is too long or
  // the connection ends before it.
  std::string ReadHeadLine(const char* what);
  // More bytes from the socket into pending_; false when none came (closed or timed out).
  bool FillPending();
  int64_t ReadRaw(char* buffer, int64_t n);
  int64_t ReadChunked(char* buffer, int64_t n);
  [[noreturn]] void RaiseBadResponse(const char* reason);
  [[noreturn]] void RaiseIncomplete();

  // Bytes received but not yet handed out.
  std::string pending_;
  size_t pendingStart_ = 0;
  // The path of the last request (for messages), and whether a request was sent on the
  // current connection.
  sstring path_;
  bool requestSent_ = false;
  // Body bytes still to come: of the whole body (Content-Length) or of the current chunk.
  int64_t remaining_ = 0;
  // The body lasts until the server closes the connection.
  bool untilClose_ = false;
  bool chunkStarted_ = false;
};

// The text of the path for messages: the values of secret query parameters hidden.
sstring ShownURLPath(const sstring& path);
