/*
 * Cuts the bytes of a connection into HTTP requests and writes the replies and response headers.
 * HTTPRequestReader keeps its place between calls: Examine finds the end of the header block,
 * ExamineHeaderBlock works out from it where the body ends, and a complete request is then taken
 * out of the buffer. The header functions all go through HeaderLines, whose offsets are valid only
 * for the text they were made from. DropInternalHeaders rewrites a request already read. Fixed
 * replies are built whole and written to the connection, while SendHeader goes through the
 * thread's output and depends on the mode the process runs in.
 */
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

namespace {

int TraceCategoryServerUtil() { return DebugCategoryOfLetter('t'); }

const char kCRLFServerUtil[] = "\r\n";

char LowerCaseServerUtil(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
  // For "GET / HTTP/1.1\r\nHost: x\r" this gives [0, 14) and [16, 23). Text after the last LF
  // counts as a line too, which matters because the header text kept for a request ends in a CR
  // without its LF.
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
    if (p >= line.end || LowerCaseServerUtil(text[p]) != LowerCaseServerUtil(*n)) return false;
  }
  while (p < line.end && IsBlank(text[p])) p++;
  // The colon must follow the name directly or after blanks, so a search for "Host" does not match
  // "Hostname: x".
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
    if (LowerCaseServerUtil(a[i]) != LowerCaseServerUtil(b[i])) return false;
  // Both texts must end together, so "close" does not equal "closed".
  return i == a.size() && b[i] == 0;
}

// A Content-Length value: decimal digits only, within the signed 64-bit range.
bool ParseContentLength(const std::string& text, int64_t* length) {
  // Eighteen digits give at most 999999999999999999, which fits in int64_t, so the multiplication
  // below cannot overflow. Longer text is refused even if it is only padded with zeros.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *length = value;
  return true;
}

// The empty lines before a request: CR LF pairs and bare line feeds.
size_t LeadingLineEnds(const std::string& buffer) {
  // "\r\n\nGET" gives 3. A CR not followed by LF stops the count and stays in the buffer, since
  // its LF may still be on the way.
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

// A header line (not a continuation) whose name has a blank in it or right after it:
// some servers take "Content-Length : 5" for the length and others do not, which lets a
// request be read two ways.
bool HasBlankInHeaderName(const std::string& headers) {
  std::vector<Line> lines = HeaderLines(headers);
  for (size_t i = 1; i < lines.size(); i++) {
    const Line& line = lines[i];
    if (line.end == line.start || IsBlank(headers[line.start])) continue;
    size_t colon = headers.find(':', line.start);
    // The search for the colon is not bounded by the line and may find one in a later line; such a
    // line has no colon of its own and is passed over.
    if (colon == std::string::npos || colon >= line.end) continue;
    for (size_t p = line.start; p < colon; p++)
      if (IsBlank(headers[p])) return true;
  }
  return false;
}

void TraceServerUtil(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(TraceCategoryServerUtil())) *out << text << "\n";
}

// Request handlers take the client address, the server's name and port, the master process id and
// the data directory from these headers, so a client's own copy must not get through. Any further
// header that handlers are to believe in this way belongs in this list.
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

HTTPRequestReader::Step HTTPRequestReader::Refuse(int status, HTTPRequestText& request) {
  // The status is remembered, so each later Examine on this reader gives the same refusal,
  // whatever bytes follow. The buffer is not emptied here.
  refusal = status;
  request = HTTPRequestText();
  request.refusal = status;
  return Step::kRefused;
}

// Asking clears the flag, so the caller learns at most once per request that the interim reply is
// due.
bool HTTPRequestReader::TakeContinue() {
  bool due = continueDue;
  continueDue = false;
  return due;
}

// Returns 0 or the status to refuse with; bodyEnd and continueDue are set only on 0. Needs
// headerEnd to be known already.
int HTTPRequestReader::ExamineHeaderBlock(const std::string& bytes) {
  // The header text ends with the CR of the last header line's line end.
  std::string headers = bytes.substr(0, headerEnd + 1);
  if (HasBlankInHeaderName(headers)) return 400;
  // Bodies are measured by Content-Length alone, so a request with any Transfer-Encoding is
  // refused, even if it gives a length as well.
  if (!HeaderValues(headers, "Transfer-Encoding").empty()) return 411;
  int64_t contentLength = 0;
  std::vector<std::string> lengths = HeaderValues(headers, "Content-Length");
  // Repeated lengths are accepted when they agree as numbers: 5 and 5 pass, 5 and 6 give 400. A
  // list in one line, such as "5, 5", fails at the comma. With no such header the length stays 0.
  for (size_t i = 0; i < lengths.size(); i++) {
    int64_t value = 0;
    if (!ParseContentLength(lengths[i], &value) || (i > 0 && value != contentLength)) return 400;
    contentLength = value;
  }
  // Must come before the length is added to an offset below, as it bounds how far bodyEnd can lie.
  if (contentLength > limits.maximumBodyBytes) return 413;
  size_t bodyStart = headerEnd + 4;
  bodyEnd = bodyStart + static_cast<size_t>(contentLength);
  // Due only while part of the body is still outstanding; a client that has already sent it all is
  // not waiting for permission.
  continueDue = bytes.size() < bodyEnd && RequestLineVersion(headers) == "HTTP/1.1" &&
                HTTPHeaderHasToken(headers, "Expect", "100-continue");
  return 0;
}

// Called again with the same buffer each time bytes have been added. Between calls the caller may
// only append, because scanned, headerEnd and bodyEnd are offsets from the start of the buffer.
HTTPRequestReader::Step HTTPRequestReader::Examine(std::string& bytes, HTTPRequestText& request) {
  if (refusal != 0) return Refuse(refusal, request);
  if (!started) {
    // Erased before any offset is taken, so that offset 0 is the first byte of the request line.
    size_t skip = LeadingLineEnds(bytes);
    if (skip > 0) bytes.erase(0, skip);
    // A CR alone may be the start of one more empty line.
    if (bytes.empty() || bytes == "\r") return Step::kMore;
    started = true;
  }
  if (headerEnd == std::string::npos) {
    // The empty line, looked for once per byte; a line that ends in a bare line feed is
    // refused at once (clients and servers disagree on where it ends).
    for (; scanned < bytes.size(); scanned++) {
      // Past this point the header block cannot end within its bound.
      if (static_cast<int64_t>(scanned) > limits.maximumHeaderBytes + 1) return Refuse(431, request);
      if (bytes[scanned] != '\n') continue;
      if (scanned == 0 || bytes[scanned - 1] != '\r') return Refuse(400, request);
      // In "GET / HTTP/1.1\r\nHost: x\r\n\r\n" the match comes at 26, so headerEnd is 23, the
      // header text is 24 bytes long and the body starts at 27.
      if (scanned >= 3 && bytes.compare(scanned - 3, 4, "\r\n\r\n") == 0) {
        headerEnd = scanned - 3;
        break;
      }
    }
    if (headerEnd == std::string::npos) return Step::kMore;
    int status = ExamineHeaderBlock(bytes);
    if (status != 0) return Refuse(status, request);
  }
  // While a body is arriving, each call comes straight to this test; the header block is not
  // examined again.
  if (bytes.size() < bodyEnd) return Step::kMore;

  request = HTTPRequestText();
  request.headers = bytes.substr(0, headerEnd + 1);
  request.body = bytes.substr(headerEnd + 4, bodyEnd - headerEnd - 4);
  request.message = bytes.substr(0, bodyEnd);
  // Removes only this request. What remains is the start of the next one, perhaps all of it, so
  // the reader's state is reset and the caller can call Examine again before waiting for more
  // bytes.
  bytes.erase(0, bodyEnd);
  started = false;
  scanned = 0;
  headerEnd = std::string::npos;
  bodyEnd = 0;
  continueDue = false;
  return Step::kComplete;
}

// ---- Header lines ----

bool FindHTTPHeader(const std::string& headers, const char* name, std::string* value) {
  // The first header line of the name wins, and *value is left as it was when there is none.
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
    // "keep-alive, close" is split at 10 into "keep-alive" and " close", which is trimmed before
    // the comparison. Lines that repeat the header are searched as well, as if they formed one
    // list.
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
  // Takes whatever follows the last blank, so "GET /" gives "/". Callers must compare the result
  // with a version they know and not assume it is one.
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
    // A continuation line shares the fate of the header it continues; kept alone, it would become
    // part of the header before the dropped one.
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
    if (!kept.empty()) kept += kCRLFServerUtil;
    kept.append(headers, line.start, line.end - line.start);
  }
  // Without a match the request keeps its exact bytes; after a change, all line ends between
  // header lines are CR LF.
  if (!changed) return;
  // Puts back the CR that the header text ends with; the message then adds the LF, the empty line
  // and the body. The body is untouched, so its Content-Length still holds.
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

// The explanation goes into the page as HTML, so plain text has to pass through HTMLEscape first.
// A status HTTPStatusText does not list is sent as 500.
std::string StatusReply(int status, const char* explanation) {
  const char* statusText = HTTPStatusText(status);
  std::string body = std::string("<html><body><h2>") + statusText + "</h2>\r\n" + explanation + "\r\n</body></html>\r\n";
  return std::string("HTTP/1.1 ") + statusText + kCRLFServerUtil + "Content-type: text/html" + kCRLFServerUtil +
         "Content-Length: " + std::to_string(body.size()) + kCRLFServerUtil + "Connection: close" + kCRLFServerUtil + kCRLFServerUtil + body;
}

void WriteStatusReply(ThreadStruct* ts, PISocket* connection, int status, const char* explanation) {
  std::string reply = StatusReply(status, explanation);
  connection->WriteBytes(ts, reply.data(), static_cast<int64_t>(reply.size()), true);
}

void WriteMissingHostReply(ThreadStruct* ts, PISocket* connection) {
  static const char kBody[] =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n"
      "<html><body bgcolor=\"#ffffff\">\r\n"
      "<h2>No Host: header received</h2>\r\n"
      "HTTP 1.1 requests must include the Host: header.\r\n"
      "</body></html>\r\n";
  // sizeof counts the zero that ends the literal, so 1 is taken off for the length of the text.
  std::string reply = std::string("HTTP/1.1 400 Bad Request\r\n") + "Content-type: text/html\r\n" +
                      "Content-Length: " + std::to_string(sizeof(kBody) - 1) + "\r\n\r\n" + kBody;
  connection->WriteBytes(ts, reply.data(), static_cast<int64_t>(reply.size()), true);
}

// ---- Response headers ----

std::string HTMLEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each character is looked at once, so the "&" of an entity just written is not escaped again.
    // Both quote characters are covered, which lets the result stand inside an attribute value.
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
  // gmtime_r fills this local struct, so threads do not share a result as they would with gmtime.
  // In the C locale, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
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
    TraceServerUtil(ts, "Not sending header because it's not web server or CGI mode");
    return;
  }
  if (GetHTTPHandlerProcessPageBuffer() != nullptr) {
    TraceServerUtil(ts, "Not sending header because it's an httpHandlerProcessPageBuffer page");
    return;
  }
  // Output is being collected in a buffer, where header lines would end up inside the collected
  // text.
  if (gs->outputRedirectBuffer != nullptr) return;

  std::string type(contentType);
  std::string header;
  // The status line and the caching and connection headers are written only by a started web
  // server; in other cases the header begins with the content lines further down.
  if (IsWebServerStarted()) {
    PISocket* connection = ts->connectionSocket;
    // Without a connection the reply is marked HTTP/1.0. A true http11 therefore also means that
    // connection is not null, which the use of lastRequest below relies on.
    bool http11 = connection != nullptr && connection->isHTTP11;
    header += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    header += status;
    header += kCRLFServerUtil;
    int64_t now = time(nullptr);
    header += "Date: " + HTTPDate(now) + kCRLFServerUtil;
    if (staticFile) {
      // Types are compared whole. A static file of any type not listed keeps 0, so its Expires
      // equals its Date.
      int64_t maxAge = 0;
      for (const char* cached : kCachedTypes)
        if (type == cached) maxAge = 14400;
      if (std::ostream* out = ts->DebugLine(TraceCategoryServerUtil()))
        *out << "staticFile: 1; contentType: " << type << "; maxAge: " << maxAge << "\n";
      header += "Expires: " + HTTPDate(now + maxAge) + kCRLFServerUtil;
      header += "Cache-Control: max-age=" + std::to_string(maxAge) + kCRLFServerUtil;
      if (std::ostream* out = ts->DebugLine(TraceCategoryServerUtil()))
        *out << "Added Cache-Control header with max-age=" << maxAge << "\n";
    } else {
      header += std::string("Cache-Control: max-age=0") + kCRLFServerUtil;
      TraceServerUtil(ts, "Added Cache-Control header with zero max-age");
    }
    header += std::string("Server: Quorlin/") + get_version_string().text + kCRLFServerUtil;
    if (type == "gif/data") header += std::string("Accept-Ranges: image/gif") + kCRLFServerUtil;
    if (http11) {
      if (connection->lastRequest) {
        header += std::string("Connection: close") + kCRLFServerUtil;
      } else {
        header += std::string("Keep-Alive: timeout=60, max=100") + kCRLFServerUtil;
        header += std::string("Connection: Keep-Alive") + kCRLFServerUtil;
      }
    }
  }
  // -1 stands for a length not known yet; 0 is a real length and is sent.
  if (contentLength != -1) header += "Content-length: " + std::to_string(contentLength) + kCRLFServerUtil;
  // Added as it stands, so each extra header must bring its own CR LF.
  header += ts->responseExtraHeaders.text;
  if (!type.empty()) {
    header += "Content-type: " + type;
    if (type != "text/csv" && type != "application/vnd.ms-excel") {
      sstring charset;
      // The charset of the preferences goes before that of the current language; with neither, the
      // type is sent without one.
      if (NodeText(ts, gs->preferences, "miscellaneous.charset", &charset) ||
          NodeText(ts, gs->currentLanguage, "charset", &charset)) {
        header += std::string("; charset=") + charset.text;
      }
      header += kCRLFServerUtil;
      sstring language;
      if (NodeText(ts, gs->currentLanguage, "CONTENT_LANGUAGE", &language))
        header += std::string("Content-language: ") + language.text + kCRLFServerUtil;
    } else {
      header += kCRLFServerUtil;
    }
  }
  // With endHeader false the header stays open, and the caller must add the empty line before any
  // of the body.
  if (endHeader) header += kCRLFServerUtil;
  ts->Output(header.c_str());
}

void SendDefaultHeader(ThreadStruct* ts) { SendHeader(ts, "200 OK", "text/html", -1, true, false); }

void FinishPage(ThreadStruct* ts) {
  std::ostream* out = ts->gs != nullptr ? ts->gs->outputStream : nullptr;
  if (out == nullptr) return;
  // Flushing comes first, because a failure to write buffered output may show on the stream only
  // then.
  out->flush();
  NoteStandardOutputFailure(out);
}

void WriteTextToConnection(ThreadStruct* ts, const char* text) {
  if (ts->connectionSocket == nullptr) return;
  ts->connectionSocket->WriteString(ts, text);
}
