// A plain HTTP client for the web server tests: a loopback connection, raw bytes out,
// whole responses in (status line, header lines, Content-Length body). Every wait is
// bounded, so a server that does not answer fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

struct HTTPResponse {
  // Empty when the connection ended (or stayed silent) before a whole response came.
  std::string statusLine;
  std::string headers;  // the header lines, each ending in CR LF
  std::string body;

  // The value of a header (letter case of the name ignored), or "<none>".
  std::string Header(const std::string& name) const {
    size_t start = 0;
    while (start < headers.size()) {
      size_t end = headers.find("\r\n", start);
      if (end == std::string::npos) end = headers.size();
      std::string line = headers.substr(start, end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
      }
      start = end + 2;
    }
    return "<none>";
  }
};

class HTTPClient {
 public:
  // from: the local address to connect from (any of 127.0.0.0/8 reaches a loopback
  // server); the system's choice when null.
  explicit HTTPClient(uint16_t port, const char* address = "127.0.0.1", const char* from = nullptr) {
    handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      struct sockaddr_in local;
      memset(&local, 0, sizeof(local));
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(handle, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
        close(handle);
        handle = -1;
        return;
      }
    }
    struct sockaddr_in target;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, address, &target.sin_addr);
    if (connect(handle, reinterpret_cast<struct sockaddr*>(&target), sizeof(target)) != 0) {
      close(handle);
      handle = -1;
    }
  }
  ~HTTPClient() {
    if (handle >= 0) close(handle);
  }
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  bool Connected() const { return handle >= 0; }
  int Handle() const { return handle; }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes (fewer when the connection ends or stays silent for the seconds).
  std::string ReadBytes(size_t n, int seconds = 30) {
    while (buffer.size() < n && Fill(seconds)) {
    }
    size_t take = buffer.size() < n ? buffer.size() : n;
    std::string out = buffer.substr(0, take);
    buffer.erase(0, take);
    return out;
  }

  // The next whole response. A HEAD request's response has no body: pass false.
  HTTPResponse ReadResponse(bool withBody = true, int seconds = 30) {
    HTTPResponse response;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(seconds)) return response;
    }
    std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    size_t firstLine = head.find("\r\n");
    response.statusLine = head.substr(0, firstLine);
    response.headers = head.substr(firstLine + 2);
    std::string length = response.Header("Content-Length");
    if (withBody && length != "<none>") {
      response.body = ReadBytes(static_cast<size_t>(std::stoull(length)), seconds);
      if (response.body.size() != std::stoull(length)) response.statusLine.clear();
    }
    return response;
  }

  // True when the server has closed the connection without sending anything more.
  bool ClosedByServer(int seconds = 30) {
    if (!buffer.empty()) return false;
    char byte;
    struct pollfd entry = {handle, POLLIN, 0};
    if (poll(&entry, 1, seconds * 1000) <= 0) return false;
    ssize_t n = recv(handle, &byte, 1, 0);
    if (n > 0) buffer.push_back(byte);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill(int seconds) {
    struct pollfd entry = {handle, POLLIN, 0};
    if (poll(&entry, 1, seconds * 1000) <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(handle, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int handle = -1;
  std::string buffer;
};
