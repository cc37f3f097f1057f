/*
 * Fetches a URL path over a socket and hands out the body without its framing. Get sends the
 * request, parses the head and sets the framing state (chunked, untilClose_, remaining_, atEnd) by
 * which Read then chooses its way, so Get must come before Read. Socket reads made for lines may
 * bring in body bytes too; these wait in pending_, which ReadHeadLine and ReadRaw both consume
 * from pendingStart_. SaveURLToFile runs Get and Read in a retry loop and catches the errors they
 * raise as sstring.
 */
#include "log/http_session.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/secret_masking.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "log/file_transfer_session.h"
#include "net/unix_socket.h"

namespace {

// Bounds of a response head: one line, and the number of header lines.
constexpr size_t kMaximumHeadLine = 8192;
// Bounds the trailer of a chunked body as well as the head.
constexpr int kMaximumHeaderLines = 100;
constexpr int kDownloadAttempts = 10;
constexpr int64_t kDownloadBlock = 100000;
// No chunk of a chunked body is believed to be larger than this.
constexpr int64_t kMaximumChunkSize = 1LL << 50;

// The category is looked up at the first call and kept. This one shows status lines and failed
// attempts; the capital letter's shows requests and byte counts.
int DebugTHttpSession() {
  static const int category = DebugCategoryOfLetter('t');
  return category;
}
int DebugTTHttpSession() {
  static const int category = DebugCategoryOfLetter('T');
  return category;
}

// Tells apart the temporary names of downloads within one process, also when threads run them at
// once; the process id in the name does so between processes.
std::atomic<int64_t> downloadCounter{0};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lowered(const std::string& text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

}  // namespace

// The question mark stays with the shown part: for "/a?k=v" the query starts at 2, "/a?" is kept
// and "k=v" goes through the masking.
sstring ShownURLPath(const sstring& path) {
  int64_t query = path.FindChar('?');
  if (query < 0) return path;
  return path.Substring(0, query + 1) + MaskSecretText(path.text + query + 1);
}

HTTPSession::HTTPSession(ThreadStruct* ts, const sstring& server, const char* hostHeaderText, bool tls)
    : owner(ts), host(server), hostHeader(hostHeaderText != nullptr ? sstring(hostHeaderText) : server), useTLS(tls) {
  // hostHeader was initialized from the constructor's arguments, not from host, so this split does
  // not change what the Host header says.
  port = SplitHostAndPort(host, useTLS ? 443 : 80);
  Connect();
}

HTTPSession::~HTTPSession() { delete socket; }

// Bytes left from an earlier connection are thrown away, or they would be parsed as the start of
// the next response.
void HTTPSession::Connect() {
  socket = useTLS ? static_cast<PISocket*>(new UnixSocket(owner, host.text, port, false, true, true))
                  : NewClientSocket(owner, host.text, port, false, true);
  socket->timeout = timeoutSeconds;
  notFound = false;
  requestSent_ = false;
  pending_.clear();
  pendingStart_ = 0;
}

void HTTPSession::Reconnect() {
  delete socket;
  // If Connect raises, the destructor then finds null and not a deleted socket.
  socket = nullptr;
  Connect();
}

// The socket object is kept, only closed; Reconnect or the destructor deletes it.
void HTTPSession::Close() {
  if (socket != nullptr) socket->Close();
}

// The message names path_, so Get stores the path before it reads anything from the response.
void HTTPSession::RaiseBadResponse(const char* reason) {
  SetErrorParameter(owner, 1, host);
  SetErrorParameter(owner, 2, ShownURLPath(path_));
  SetErrorParameter(owner, 3, sstring(reason));
  RAISE_MESSAGE(owner, "$lang_messages.ERROR_HTTP_BAD_RESPONSE");
}

void HTTPSession::RaiseIncomplete() {
  SetErrorParameter(owner, 1, host);
  SetErrorParameter(owner, 2, ShownURLPath(path_));
  SetErrorParameter(owner, 3, socket->timedOut ? sstring("no data came within the time-out")
                                               : sstring("the connection was closed"));
  RAISE_MESSAGE(owner, "$lang_messages.ERROR_HTTP_BODY_INCOMPLETE");
}

// ---------------------------------------------------------------------------------------
// The request and the response head

void HTTPSession::Get(const sstring& path) {
  // One request per connection: the server closes it after the response.
  if (requestSent_ || socket == nullptr || !socket->open) Reconnect();
  path_ = path;
  std::string target;
  for (const char* p = path.text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // A line break in the path would end the request line and let the rest pass as headers, so
    // control characters are refused. A blank would split the request line and is encoded: "/my
    // log" is sent as "/my%20log". Other bytes, "%" included, go out as they are.
    if (c < 0x20 || c == 0x7f) {
      SetErrorParameter(owner, 1, ShownURLPath(path));
      RAISE_MESSAGE(owner, "$lang_messages.ERROR_HTTP_BAD_REQUEST_TEXT");
    }
    if (c == ' ') {
      target += "%20";
    } else {
      target.push_back(static_cast<char>(c));
    }
  }
  for (const char* p = hostHeader.text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Unlike in the path, a blank is refused here, not encoded.
    if (c <= 0x20 || c == 0x7f) {
      SetErrorParameter(owner, 1, hostHeader);
      RAISE_MESSAGE(owner, "$lang_messages.ERROR_HTTP_BAD_REQUEST_TEXT");
    }
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader.text + "\r\nConnection: close\r\n\r\n";
  if (std::ostream* out = owner->DebugLine(DebugTTHttpSession())) *out << "Sent command: " << ShownURLPath(path) << "\n";
  // Set before the write, so that even a failed write makes the next Get start on a new
  // connection.
  requestSent_ = true;
  if (!socket->WriteBytes(owner, request.data(), static_cast<int64_t>(request.size()), true)) {
    SetErrorParameter(owner, 1, host);
    SetErrorParameter(owner, 2, DecimalText(port));
    RAISE_MESSAGE(owner, "$lang_messages.ERROR_SOCKET_WRITE_FAILED");
  }

  // The framing of the previous response must not carry over to this one.
  contentLength = -1;
  chunked = false;
  atEnd = false;
  notFound = false;
  untilClose_ = false;
  chunkStarted_ = false;
  remaining_ = 0;

  std::string status = ReadHeadLine("status line");
  if (std::ostream* out = owner->DebugLine(DebugTHttpSession())) *out << "HTTP status line: " << status << "\n";
  std::string code;
  size_t space = status.find(' ');
  // In "HTTP/1.1 200 OK" the first blank is at 8 and the next at 12, so the code is the three
  // characters from 9. A line of another shape leaves the code empty and is refused below like any
  // status other than 200.
  if (status.compare(0, 5, "HTTP/") == 0 && space != std::string::npos && space + 4 < status.size() &&
      status[space + 4] == ' ')
    code = status.substr(space + 1, 3);
  if (code != "200") {
    // SaveURLToFile reads this flag to tell a final answer from a failure worth another attempt.
    notFound = code == "404";
    sstring message = sstring(notFound ? "No such file " : "Error getting file ") + EscapeForMessage(ShownURLPath(path)) +
                      " on server: server said \"" + EscapeForMessage(sstring(status.c_str())) + "\"";
    RAISE_MESSAGE(owner, message.text);
  }

  bool lengthSeen = false;
  for (int lines = 0;; lines++) {
    // The empty line that ends the head takes one of the 100 passes, so at most 99 lines can
    // precede it.
    if (lines >= kMaximumHeaderLines) RaiseBadResponse("more header lines than are accepted");
    std::string line = ReadHeadLine("header");
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lowered(Trimmed(line.substr(0, colon)));
    std::string value = Trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      int64_t length = 0;
      bool valid = !value.empty();
      for (char c : value) {
        // The limit is checked before multiplying: a length of at most (INT64_MAX - 9) / 10 still
        // fits after another digit, even a 9.
        if (c < '0' || c > '9' || length > (INT64_MAX - 9) / 10) {
          valid = false;
          break;
        }
        length = length * 10 + (c - '0');
      }
      // A repeated header is accepted when it gives the same number. Two different lengths would
      // leave the body's end in doubt.
      if (!valid || (lengthSeen && length != contentLength)) RaiseBadResponse("its Content-Length cannot be read");
      lengthSeen = true;
      contentLength = length;
    } else if (name == "transfer-encoding") {
      std::string coding = Lowered(value);
      // A list such as "gzip, chunked" is refused too, because removing the chunks would leave the
      // bytes still compressed.
      if (coding != "chunked") RaiseBadResponse("its transfer coding is not chunked");
      chunked = true;
    }
  }
  if (chunked) {
    // The chunks frame the body, whatever length the head names.
    remaining_ = 0;
  } else if (contentLength >= 0) {
    remaining_ = contentLength;
    // An empty body ends here: Read would otherwise ask for 0 bytes, get 0 and take that for a
    // broken connection.
    atEnd = remaining_ == 0;
  } else {
    untilClose_ = true;
  }
}

// Dropping the consumed front keeps pending_ small but moves its bytes, so positions found before
// this call no longer hold.
bool HTTPSession::FillPending() {
  if (pendingStart_ > 0) {
    pending_.erase(0, pendingStart_);
    pendingStart_ = 0;
  }
  char buffer[16384];
  int64_t n = socket->Read(buffer, sizeof buffer);
  // A close and a time-out look the same here; callers tell them apart by socket->timedOut.
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

// Returns the text up to the next line feed, less one carriage return before it, so lines ending
// in a bare line feed are accepted. Bytes after the line stay in pending_ for the next reader.
std::string HTTPSession::ReadHeadLine(const char* what) {
  for (;;) {
    size_t lineEnd = pending_.find('\n', pendingStart_);
    if (lineEnd != std::string::npos) {
      if (lineEnd - pendingStart_ > kMaximumHeadLine) RaiseBadResponse("a line of it is too long");
      std::string line = pending_.substr(pendingStart_, lineEnd - pendingStart_);
      pendingStart_ = lineEnd + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Stops a line that never ends from filling memory: at most 8192 unread bytes are held before
    // another 16384 may be added.
    if (pending_.size() - pendingStart_ > kMaximumHeadLine) RaiseBadResponse("a line of it is too long");
    if (!FillPending()) {
      // The callers' label decides the error: "chunk" means that the body was already under way,
      // so it is reported as incomplete and not as a bad head.
      if (strcmp(what, "chunk") == 0) RaiseIncomplete();
      RaiseBadResponse(socket->timedOut ? "no complete response came within the time-out"
                                        : "the connection ended before the response was complete");
    }
  }
}

// ---------------------------------------------------------------------------------------
// The body

int64_t HTTPSession::ReadRaw(char* buffer, int64_t n) {
  if (n <= 0) return 0;
  // Held bytes came off the socket first and must go out first. With 300 held and 1000 asked for,
  // this returns 300, and the loop in Read comes back for the rest.
  size_t held = pending_.size() - pendingStart_;
  if (held > 0) {
    size_t take = held < static_cast<size_t>(n) ? held : static_cast<size_t>(n);
    memcpy(buffer, pending_.data() + pendingStart_, take);
    pendingStart_ += take;
    return static_cast<int64_t>(take);
  }
  int64_t got = socket->Read(buffer, n);
  return got > 0 ? got : 0;
}

int64_t HTTPSession::ReadChunked(char* buffer, int64_t n) {
  // Zero means a chunk boundary, where a new size line is due.
  if (remaining_ == 0) {
    // Each chunk's data is followed by a line end, which must be empty up to there. The first
    // chunk has none before it, hence the flag.
    if (chunkStarted_ && !ReadHeadLine("chunk").empty()) RaiseBadResponse("a chunk does not end where its size says");
    chunkStarted_ = true;
    std::string line = ReadHeadLine("chunk");
    int64_t size = 0;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t digits = 0;
    for (; i < line.size(); i++, digits++) {
      char c = line[i];
      int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (value < 0) break;
      // Hexadecimal: "1a3" gives 1, 26, then 419. Checking the limit after each digit keeps the
      // next multiplication far from overflow.
      size = size * 16 + value;
      if (size > kMaximumChunkSize) RaiseBadResponse("a chunk size is out of range");
    }
    // Whatever follows ";" or a blank is ignored, so "1f;x=y" is a chunk of 31 bytes.
    if (digits == 0 || (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t'))
      RaiseBadResponse("a chunk size cannot be read");
    if (size == 0) {
      // The trailer, up to its empty line.
      for (int lines = 0;; lines++) {
        if (lines >= kMaximumHeaderLines) RaiseBadResponse("more trailer lines than are accepted");
        if (ReadHeadLine("chunk").empty()) break;
      }
      atEnd = true;
      return 0;
    }
    remaining_ = size;
  }
  // Never reads past the chunk, since the bytes after it are framing and not body.
  int64_t k = ReadRaw(buffer, n < remaining_ ? n : remaining_);
  if (k == 0) RaiseIncomplete();
  remaining_ -= k;
  return k;
}

// Keeps reading until n bytes are there or the body ends, so callers need not handle short reads
// in between. When the body breaks off it raises, and the bytes already put in the buffer go
// unreported.
int64_t HTTPSession::Read(char* buffer, int64_t n) {
  int64_t count = 0;
  while (count < n && !atEnd) {
    int64_t k = 0;
    if (chunked) {
      k = ReadChunked(buffer + count, n - count);
    } else if (untilClose_) {
      k = ReadRaw(buffer + count, n - count);
      if (k == 0) {
        // Without a stated length the server's close is the normal end, but silence is not.
        if (socket->timedOut) RaiseIncomplete();
        atEnd = true;
      }
    } else {
      k = ReadRaw(buffer + count, n - count < remaining_ ? n - count : remaining_);
      if (k == 0) RaiseIncomplete();
      remaining_ -= k;
      if (remaining_ == 0) atEnd = true;
    }
    if (k > 0) {
      if (std::ostream* out = owner->DebugLine(DebugTTHttpSession())) *out << "bytesRead: " << k << "\n";
    }
    count += k;
  }
  return count;
}

// ---------------------------------------------------------------------------------------
// Downloads

void HTTPSession::SaveURLToFile(ThreadStruct* ts, const sstring& path, const sstring& localFile) {
  // The temporary file lies in the same directory as localFile, so the final rename stays within
  // one file system and replaces the target in one step.
  sstring temporary = localFile + ".download-" + DecimalText(CurrentProcessId()) + "-" + DecimalText(++downloadCounter);
  sstring lastError;
  for (int attempt = 1; attempt <= kDownloadAttempts; attempt++) {
    int fd = -1;
    char* block = nullptr;
    try {
      // Inside the try, so a failed connection also uses up an attempt.
      if (attempt > 1) Reconnect();
      Get(path);
      // A body that lasts until the close could be cut short without notice, so a download insists
      // on a length or chunks.
      if (contentLength == -1 && !chunked) RAISE_MESSAGE(ts, "No Content-Length in response from HTTP server");
      fd = OpenCreatingWithExactMode(temporary.text, O_WRONLY | O_TRUNC, PermissionsPreference(ts, "default_permissions"));
      if (fd < 0) {
        SetErrorParameter(ts, 1, temporary);
        SetErrorParameter(ts, 2, ErrnoText(errno));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
      }
      block = static_cast<char*>(MM_ALLOCATE(ts, kDownloadBlock + 1, "allocating download buffer"));
      int64_t received = 0;
      while (!atEnd) {
        int64_t n = Read(block, kDownloadBlock);
        int64_t written = 0;
        // write may take fewer bytes than offered; the loop goes on from where it stopped.
        while (written < n) {
          ssize_t w = write(fd, block + written, static_cast<size_t>(n - written));
          if (w <= 0) {
            SetErrorParameter(ts, 1, localFile);
            SetErrorParameter(ts, 2, DecimalText(n));
            SetErrorParameter(ts, 3, ErrnoText(errno));
            RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
          }
          written += w;
        }
        received += n;
        if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(static_cast<double>(received));
      }
      MM_FREE(block);
      block = nullptr;
      // The data is forced to disk before the rename, so that after a crash the final name does
      // not stand for missing contents.
      bool synced = fsync(fd) == 0;
      int error = errno;
      bool closed = close(fd) == 0;
      // Tells the catch block below that there is nothing left to close.
      fd = -1;
      if (!synced || !closed || rename(temporary.text, localFile.text) != 0) {
        SetErrorParameter(ts, 1, localFile);
        SetErrorParameter(ts, 2, ErrnoText(synced && closed ? errno : error));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
      }
      return;
    } catch (const sstring& error) {
      if (block != nullptr) MM_FREE(block);
      if (fd >= 0) close(fd);
      DeleteFileWithRetry(ts, temporary, false);
      // Kept for the final message, as the thread's error is cleared before the next attempt.
      lastError = error;
      ts->ClearError();
      if (notFound) return;
      Close();
      if (std::ostream* out = ts->DebugLine(DebugTHttpSession()))
        *out << "Download attempt " << attempt << " of " << ShownURLPath(path) << " failed: " << error << "\n";
    }
  }
  // Reached only when all the attempts have failed; the last one's reason is reported.
  SetErrorParameter(ts, 1, ShownURLPath(path));
  SetErrorParameter(ts, 2, host);
  SetErrorParameter(ts, 3, lastError);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_HTTP_DOWNLOAD_FAILED");
}
