#include "web/server_util.h"

#include <ctime>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/pisocket.h"
#include "web/request_headers.h"

namespace {

int TraceCategory() { return DebugCategoryOfLetter('t'); }

// Bytes asked for by one read while the header block is not complete.
const int64_t kHeaderReadSize = 8192;
// Bytes asked for by one read of a body at most.
const int64_t kBodyReadSize = 256 * 1024;

const char kCRLF[] = "\r\n";

char LowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One line of a header text: [start, end) without its line end.
struct Line {
  size_t start;
  size_t end;
};

// The lines of the header text, split at LF, a CR before the LF (or at the very end)
// left out.
std::vector<Line> HeaderLines(const std::string& headers) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < headers.size()) {
    size_t lf = headers.find('\n', start);
    size_t next = lf == std::string::npos ? headers.size() : lf + 1;
    size_t end = lf == std::string::npos ? headers.size() : lf;
    if (end > start && headers[end - 1] == '\r') end--;
    lines.push_back({start, end});
    start = next;
  }
  return lines;
}

// True when the line is a header of that name: the name (letter case ignored), blanks,
// then a colon. *valueStart is then where the value begins.
bool LineNamesHeader(const std::string& text, const Line& line, const char* name, size_t* valueStart) {
  size_t p = line.start;
  for (const char* n = name; *n; n++, p++) {
    if (p >= line.end || LowerCase(text[p]) != LowerCase(*n)) return false;
  }
  while (p < line.end && IsBlank(text[p])) p++;
  if (p >= line.end || text[p] != ':') return false;
  if (valueStart != nullptr) *valueStart = p + 1;
  return true;
}

std::string Trimmed(const std::string& text, size_t start, size_t end) {
  while (start < end && IsBlank(text[start])) start++;
  while (end > start && IsBlank(text[end - 1])) end--;
  return text.substr(start, end - start);
}

// The values of every header line of that name, in order.
std::vector<std::string> HeaderValues(const std::string& headers, const char* name) {
  std::vector<std::string> values;
  std::vector<Line> lines = HeaderLines(headers);
  for (size_t i = 1; i < lines.size(); i++) {
    size_t valueStart = 0;
    if (LineNamesHeader(headers, lines[i], name, &valueStart))
      values.push_back(Trimmed(headers, valueStart, lines[i].end));
  }
  return values;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; i++)
    if (LowerCase(a[i]) != LowerCase(b[i])) return false;
  return i == a.size() && b[i] == 0;
}

// A Content-Length value: decimal digits only, within the signed 64-bit range.
bool ParseContentLength(const std::string& text, int64_t* length) {
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *length = value;
  return true;
}

// One read within the time given; 0 when nothing came, the connection's flags telling
// why (a wait that failed counts as a time-out).
int64_t ReadWithin(PISocket* connection, char* buffer, int64_t size, int64_t microseconds) {
  int64_t saved = connection->timeout;
  connection->timeout = microseconds <= 0 ? 0 : (microseconds + 999999) / 1000000;
  int64_t n = connection->Read(buffer, size);
  connection->timeout = saved;
  if (n > 0) return n;
  if (!connection->remoteClose) connection->timedOut = true;
  return 0;
}

// Reads once more onto the end of buffer; false when nothing came.
bool ReadMore(PISocket* connection, std::string& buffer, int64_t size, int64_t microseconds) {
  size_t had = buffer.size();
  buffer.resize(had + static_cast<size_t>(size));
  int64_t n = ReadWithin(connection, &buffer[had], size, microseconds);
  buffer.resize(had + static_cast<size_t>(n > 0 ? n : 0));
  return n > 0;
}

// The empty lines before a request: CR LF pairs and bare line feeds.
size_t LeadingLineEnds(const std::string& buffer) {
  size_t p = 0;
  while (true) {
    if (p + 1 < buffer.size() && buffer[p] == '\r' && buffer[p + 1] == '\n') {
      p += 2;
    } else if (p < buffer.size() && buffer[p] == '\n') {
      p += 1;
    } else {
      return p;
    }
  }
}

void Trace(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << text << "\n";
}

const char* const kInternalHeaders[] = {"Source-IP",          "Stats-Server-IP", "Stats-Server-Port",
                                        "VedIvuzidarInfoDir", "Master-PID",      "Quorlin-CGI-Mode"};

// Content types a client may keep for four hours.
const char* const kCachedTypes[] = {"application/x-javascript", "text/css", "image/gif", "image/jpeg", "image/png"};

// The text of a node below root at path, when it exists.
bool NodeText(ThreadStruct* ts, ConfigNode* root, const char* path, sstring* text) {
  if (root == nullptr) return false;
  ConfigNode* node = root->GetSubnode(ts, path, false, false, false, false);
  if (node == nullptr) return false;
  *text = sstring(node->GetStringValue(ts));
  return true;
}

}  // namespace

// ---- Reading a request ----

void GetHTTPRequest(ThreadStruct* ts, PISocket* connection, std::string& unread, const HTTPRequestLimits& limits,
                    HTTPRequestText& request) {
  Trace(ts, "GetHTTPRequest()");
  request = HTTPRequestText();
  std::string buffer;
  buffer.swap(unread);

  // The header block, up to its empty line. The header deadline runs from the first
  // byte of the request; before it the connection may idle.
  int64_t headerDeadline = -1;
  size_t blankLine = std::string::npos;
  while (true) {
    size_t skip = LeadingLineEnds(buffer);
    if (skip > 0) buffer.erase(0, skip);
    if (!buffer.empty() && headerDeadline < 0) headerDeadline = MicrosecondClock() + limits.headerSeconds * 1000000;
    blankLine = buffer.find("\r\n\r\n");
    if (blankLine != std::string::npos) break;
    if (static_cast<int64_t>(buffer.size()) > limits.maximumHeaderBytes) {
      request.refusal = 431;
      return;
    }
    int64_t wait = headerDeadline < 0 ? limits.idleSeconds * 1000000 : headerDeadline - MicrosecondClock();
    if (headerDeadline >= 0 && wait <= 0) {
      connection->timedOut = true;
      Trace(ts, "The header block did not arrive in time");
      return;
    }
    if (!ReadMore(connection, buffer, kHeaderReadSize, wait)) {
      Trace(ts, buffer.empty() ? "Nothing received" : "The request stopped before its empty line");
      return;
    }
  }
  if (static_cast<int64_t>(blankLine) + 2 > limits.maximumHeaderBytes) {
    request.refusal = 431;
    return;
  }

  // The header text ends with the CR of the last header line's line end.
  std::string headers = buffer.substr(0, blankLine + 1);
  if (RequestLineVersion(headers) == "HTTP/1.1") connection->isHTTP11 = true;
  if (!HeaderValues(headers, "Transfer-Encoding").empty()) {
    request.refusal = 411;
    return;
  }
  int64_t contentLength = 0;
  std::vector<std::string> lengths = HeaderValues(headers, "Content-Length");
  for (size_t i = 0; i < lengths.size(); i++) {
    int64_t value = 0;
    if (!ParseContentLength(lengths[i], &value) || (i > 0 && value != contentLength)) {
      request.refusal = 400;
      return;
    }
    contentLength = value;
  }
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Looked for Content-length; found " << contentLength << "\n";
  if (contentLength > limits.maximumBodyBytes) {
    request.refusal = 413;
    return;
  }
  if (HTTPHeaderHasToken(headers, "Connection", "close")) connection->lastRequest = true;

  size_t bodyStart = blankLine + 4;
  size_t end = bodyStart + static_cast<size_t>(contentLength);
  if (buffer.size() < end && connection->isHTTP11 && HTTPHeaderHasToken(headers, "Expect", "100-continue")) {
    connection->WriteString(ts, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (buffer.size() < end) {
    int64_t want = static_cast<int64_t>(end - buffer.size());
    if (want > kBodyReadSize) want = kBodyReadSize;
    if (!ReadMore(connection, buffer, want, limits.bodyReadSeconds * 1000000)) {
      Trace(ts, "The body stopped before its length");
      return;
    }
  }

  request.headers = std::move(headers);
  request.body = buffer.substr(bodyStart, static_cast<size_t>(contentLength));
  unread = buffer.substr(end);
  buffer.resize(end);
  request.message = std::move(buffer);
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Got HTTP message; headers: " << HeadersForTrace(request.headers) << "\n";
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Got HTTP message; body length= " << request.body.size() << "\n";
}

// ---- Header lines ----

bool FindHTTPHeader(const std::string& headers, const char* name, std::string* value) {
  std::vector<Line> lines = HeaderLines(headers);
  for (size_t i = 1; i < lines.size(); i++) {
    size_t valueStart = 0;
    if (!LineNamesHeader(headers, lines[i], name, &valueStart)) continue;
    if (value != nullptr) *value = Trimmed(headers, valueStart, lines[i].end);
    return true;
  }
  return false;
}

bool HTTPHeaderHasToken(const std::string& headers, const char* name, const char* token) {
  for (const std::string& value : HeaderValues(headers, name)) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      size_t end = comma == std::string::npos ? value.size() : comma;
      if (EqualsIgnoringCase(Trimmed(value, start, end), token)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

std::string RequestLineVersion(const std::string& headers) {
  std::vector<Line> lines = HeaderLines(headers);
  if (lines.empty()) return std::string();
  std::string line = Trimmed(headers, lines[0].start, lines[0].end);
  size_t space = line.find_last_of(" \t");
  if (space == std::string::npos) return std::string();
  return line.substr(space + 1);
}

void DropInternalHeaders(HTTPRequestText& request) {
  const std::string& headers = request.headers;
  std::vector<Line> lines = HeaderLines(headers);
  std::string kept;
  bool dropping = false;
  bool changed = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const Line& line = lines[i];
    bool continuation = i > 0 && line.end > line.start && IsBlank(headers[line.start]);
    if (!continuation) {
      dropping = false;
      if (i > 0) {
        for (const char* name : kInternalHeaders) dropping = dropping || LineNamesHeader(headers, line, name, nullptr);
      }
    }
    if (dropping) {
      changed = true;
      continue;
    }
    if (!kept.empty()) kept += kCRLF;
    kept.append(headers, line.start, line.end - line.start);
  }
  if (!changed) return;
  kept += "\r";
  request.headers = kept;
  request.message = kept + "\n\r\n" + request.body;
}

// ---- Fixed replies ----

const char* HTTPStatusText(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 411: return "411 Length Required";
    case 413: return "413 Payload Too Large";
    case 431: return "431 Request Header Fields Too Large";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 502: return "502 Bad Gateway";
    case 504: return "504 Gateway Timeout";
    default: return "500 Internal Server Error";
  }
}

void WriteStatusReply(ThreadStruct* ts, PISocket* connection, int status, const char* explanation) {
  const char* statusText = HTTPStatusText(status);
  std::string body = std::string("<html><body><h2>") + statusText + "</h2>\r\n" + explanation + "\r\n</body></html>\r\n";
  std::string reply = std::string("HTTP/1.1 ") + statusText + kCRLF + "Content-type: text/html" + kCRLF +
                      "Content-Length: " + std::to_string(body.size()) + kCRLF + "Connection: close" + kCRLF + kCRLF +
                      body;
  connection->WriteBytes(ts, reply.data(), static_cast<int64_t>(reply.size()), true);
}

void WriteMissingHostReply(ThreadStruct* ts, PISocket* connection) {
  static const char kBody[] =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n"
      "<html><body bgcolor=\"#ffffff\">\r\n"
      "<h2>No Host: header received</h2>\r\n"
      "HTTP 1.1 requests must include the Host: header.\r\n"
      "</body></html>\r\n";
  std::string reply = std::string("HTTP/1.1 400 Bad Request\r\n") + "Content-type: text/html\r\n" +
                      "Content-Length: " + std::to_string(sizeof(kBody) - 1) + "\r\n\r\n" + kBody;
  connection->WriteBytes(ts, reply.data(), static_cast<int64_t>(reply.size()), true);
}

// ---- Response headers ----

std::string HTMLEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HTTPDate(int64_t secondsSince1970) {
  time_t t = static_cast<time_t>(secondsSince1970);
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

void SendHeader(ThreadStruct* ts, const char* status, const char* contentType, int64_t contentLength, bool endHeader,
                bool staticFile) {
  GlobalsStruct* gs = ts->gs;
  if (!gs->webOrCGIMode) {
    Trace(ts, "Not sending header because it's not web server or CGI mode");
    return;
  }
  if (GetHTTPHandlerProcessPageBuffer() != nullptr) {
    Trace(ts, "Not sending header because it's an httpHandlerProcessPageBuffer page");
    return;
  }
  if (gs->outputRedirectBuffer != nullptr) return;

  std::string type(contentType);
  std::string header;
  if (IsWebServerStarted()) {
    PISocket* connection = ts->connectionSocket;
    bool http11 = connection != nullptr && connection->isHTTP11;
    header += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    header += status;
    header += kCRLF;
    int64_t now = time(nullptr);
    header += "Date: " + HTTPDate(now) + kCRLF;
    if (staticFile) {
      int64_t maxAge = 0;
      for (const char* cached : kCachedTypes)
        if (type == cached) maxAge = 14400;
      if (std::ostream* out = ts->DebugLine(TraceCategory()))
        *out << "staticFile: 1; contentType: " << type << "; maxAge: " << maxAge << "\n";
      header += "Expires: " + HTTPDate(now + maxAge) + kCRLF;
      header += "Cache-Control: max-age=" + std::to_string(maxAge) + kCRLF;
      if (std::ostream* out = ts->DebugLine(TraceCategory()))
        *out << "Added Cache-Control header with max-age=" << maxAge << "\n";
    } else {
      header += std::string("Cache-Control: max-age=0") + kCRLF;
      Trace(ts, "Added Cache-Control header with zero max-age");
    }
    header += std::string("Server: Quorlin/") + get_version_string().text + kCRLF;
    if (type == "gif/data") header += std::string("Accept-Ranges: image/gif") + kCRLF;
    if (http11) {
      if (connection->lastRequest) {
        header += std::string("Connection: close") + kCRLF;
      } else {
        header += std::string("Keep-Alive: timeout=60, max=100") + kCRLF;
        header += std::string("Connection: Keep-Alive") + kCRLF;
      }
    }
  }
  if (contentLength != -1) header += "Content-length: " + std::to_string(contentLength) + kCRLF;
  header += ts->responseExtraHeaders.text;
  if (!type.empty()) {
    header += "Content-type: " + type;
    if (type != "text/csv" && type != "application/vnd.ms-excel") {
      sstring charset;
      if (NodeText(ts, gs->preferences, "miscellaneous.charset", &charset) ||
          NodeText(ts, gs->currentLanguage, "charset", &charset)) {
        header += std::string("; charset=") + charset.text;
      }
      header += kCRLF;
      sstring language;
      if (NodeText(ts, gs->currentLanguage, "CONTENT_LANGUAGE", &language))
        header += std::string("Content-language: ") + language.text + kCRLF;
    } else {
      header += kCRLF;
    }
  }
  if (endHeader) header += kCRLF;
  ts->Output(header.c_str());
}

void SendDefaultHeader(ThreadStruct* ts) { SendHeader(ts, "200 OK", "text/html", -1, true, false); }

void FinishPage(ThreadStruct* ts) {
  std::ostream* out = ts->gs != nullptr ? ts->gs->outputStream : nullptr;
  if (out == nullptr) return;
  out->flush();
  NoteStandardOutputFailure(out);
}

void WriteTextToConnection(ThreadStruct* ts, const char* text) {
  if (ts->connectionSocket == nullptr) return;
  ts->connectionSocket->WriteString(ts, text);
}
