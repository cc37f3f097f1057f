/*
 * Turns the environment and standard input of a CGI process into a reply on standard output, by
 * one of two paths. A download query is answered in this process: its file part is reduced to a
 * relative path, checked again once links are resolved, read whole into memory and sent below its
 * headers. For other requests the body is read first, because the request text takes both its
 * method and its length header from it, and the handler then gets that text. Both paths end in
 * exit.
 */
#include "program/cgi_front_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "config/globals_struct.h"
#include "core/charset.h"
#include "core/ipc_files.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "web/request_handler.h"
#include "web/request_headers.h"
#include "web/server_util.h"

namespace {

const char kCRLF[] = "\r\n";

void WriteToStandardOutput(const std::string& bytes) {
  MutexLockHolder hold(ProcessOutputLock());
  std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::cout.flush();
  NoteStandardOutputFailure(&std::cout);
}

// The path below the root that the file part names, or "" when it is not a plain
// relative path: no "..", no ".", no NUL, no control characters or quotes.
std::string ContainedRelativePath(const std::string& file) {
  std::string relative;
  size_t at = 0;
  // Empty parts are dropped, so "/a//b" gives "a/b". After the last part, at becomes size + 1,
  // which ends the loop.
  while (at <= file.size()) {
    size_t slash = file.find('/', at);
    if (slash == std::string::npos) slash = file.size();
    std::string part = file.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::string();
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\') return std::string();
    }
    if (!relative.empty()) relative += "/";
    relative += part;
  }
  return relative;
}

// The whole file, when its real path lies inside the root (links that lead out are
// refused) and it is a regular file that can be read.
bool ReadContainedFile(const std::string& root, const std::string& relative, std::string& bytes) {
  if (relative.empty()) return false;
  char rootReal[PATH_MAX];
  char fileReal[PATH_MAX];
  if (realpath(root.c_str(), rootReal) == nullptr) return false;
  std::string path = root + "/" + relative;
  if (realpath(path.c_str(), fileReal) == nullptr) return false;
  // The closing slash keeps a sibling whose name merely starts like the root's from matching:
  // "/d/root2/x" does not begin with "/d/root/".
  std::string inside = std::string(rootReal) + "/";
  if (strncmp(fileReal, inside.c_str(), inside.size()) != 0) return false;
  // Opens the resolved path that was just compared, not the one that may still go through links.
  int fd = open(fileReal, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The type is asked of the open descriptor, so it belongs to the very file that is read below. A
  // folder can be opened for reading too and is turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  bytes.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

std::string ReadCGIBody(int fd) {
  const char* announced = getenv("CONTENT_LENGTH");
  if (announced == nullptr) return std::string();
  while (*announced == ' ' || *announced == '\t') announced++;
  bool negative = *announced == '-';
  if (*announced == '-' || *announced == '+') announced++;
  int64_t length = 0;
  for (; *announced >= '0' && *announced <= '9'; announced++) {
    // Above this bound one more digit could overflow, so the remaining digits are ignored. The
    // length kept is still over 9 * 10^17, and in practice the end of input stops the read.
    if (length > (INT64_MAX - 9) / 10) break;
    length = length * 10 + (*announced - '0');
  }
  if (negative || length <= 0) return std::string();
  std::string body;
  char chunk[65536];
  while (static_cast<int64_t>(body.size()) < length) {
    int64_t want = length - static_cast<int64_t>(body.size());
    // Asks for no more than what is left: a length of 70000 takes at most 65536 bytes, then 4464.
    // A CGI server need not close the input after the body, so a read past the announced length
    // could wait forever.
    ssize_t n = read(fd, chunk, static_cast<size_t>(want < static_cast<int64_t>(sizeof(chunk)) ? want : sizeof(chunk)));
    if (n < 0 && errno == EINTR) continue;
    // An early end or a read error keeps the bytes that came, so the body may be shorter than
    // announced.
    if (n <= 0) break;
    body.append(chunk, static_cast<size_t>(n));
  }
  return body;
}

std::string CGIRequestText(ThreadStruct* ts, const std::string& body) {
  GlobalsStruct* gs = ts->gs;
  // A body of one or two bytes goes out as GET, yet it is still appended below with its length.
  std::string text = body.size() > 2 ? "POST" : "GET";
  text += " /";
  text += gs->executableName.text;
  if (const char* query = getenv("QUERY_STRING")) text += std::string("?") + query;
  text += " HTTP/1.0";
  text += kCRLF;
  text += std::string("Quorlin-CGI-Mode: true") + kCRLF;
  const struct {
    const char* variable;
    const char* header;
  } copied[] = {{"HTTP_ACCEPT", "Accept"},
                {"HTTP_COOKIE", "Cookie"},
                {"HTTP_HOST", "Host"},
                {"HTTP_X_FORWARDED_HOST", "X-Forwarded-Host"}};
  for (const auto& entry : copied) {
    const char* value = getenv(entry.variable);
    // A line end in a value would start a header line of its own.
    if (value != nullptr && strpbrk(value, "\r\n") == nullptr) text += std::string(entry.header) + ": " + value + kCRLF;
  }
  if (!gs->remoteHost.IsEmpty()) text += std::string("Source-IP: ") + gs->remoteHost.text + kCRLF;
  text += "Master-PID: " + std::to_string(BecomeMasterProcess(ts)) + kCRLF;
  // Counts the bytes really read, not CONTENT_LENGTH, so the header fits the body even when the
  // input ended early.
  if (!body.empty()) text += "Content-length: " + std::to_string(body.size()) + kCRLF;
  text += kCRLF;
  text += body;
  return text;
}

std::string DirectDownloadReply(ThreadStruct* ts, const std::string& query) {
  std::string file = query;
  while (!file.empty() && file.back() == ' ') file.pop_back();
  // With a leading slash in place, the rfind below finds one even for a bare "a.pdf".
  if (file.empty() || file[0] != '/') file = "/" + file;
  // A file part ending in a slash leaves this empty while its path still resolves: "/a.txt/" reads
  // a.txt and sends it under the name "download".
  std::string name = file.substr(file.rfind('/') + 1);
  std::string root = std::string(get_log_analysis_info_directory().text) + "WebServerRoot";
  std::string bytes;
  // A refused path and one with no parts, such as "/", both arrive as an empty relative path and
  // get the same page as a file that does not exist.
  if (!ReadContainedFile(root, ContainedRelativePath(file), bytes)) {
    // A page for the browser to show, not a download named after what was asked for.
    // The name is shown, not run; where the server keeps its files is not told.
    bytes = std::string("<html>\n<head><title>File Not Found</title></head>\n<body>\n<h2>Error</h2>") +
            "<p>File Not Found.  The file '" + HTMLEscape(file) + "' does not exist on this server.</p></body>\n</html>\n";
    return std::string("Status: 404 Not Found") + kCRLF + "Content-type: text/html" + kCRLF +
           "Content-length: " + std::to_string(bytes.size()) + kCRLF + kCRLF + bytes;
  }
  // The header names the file only when the name is safe inside its quotes.
  std::string shownName = ContainedRelativePath(name).empty() ? std::string("download") : name;
  return "Content-type: " + std::string(get_mime_type(ts, name.c_str()).text) + kCRLF +
         "Content-length: " + std::to_string(bytes.size()) + kCRLF + "Content-disposition: attachment; filename=\"" +
         shownName + "\"" + kCRLF + kCRLF + bytes;
}

void RunCGIFrontEnd(ThreadStruct* ts) {
  AppendToMessagesLog("Handling CGI task request");
  const char* query = getenv("QUERY_STRING");
  // The 10 is the length of "getdirect+", so query + 10 below is the file part. Standard input is
  // not read on this path.
  if (query != nullptr && strncmp(query, "getdirect+", 10) == 0) {
    WriteToStandardOutput(DirectDownloadReply(ts, query + 10));
    exit(0);
  }
  std::string body = ReadCGIBody(STDIN_FILENO);
  SpawnHTTPRequestHandler(ts, CGIRequestText(ts, body), nullptr);
  std::cout.flush();
  exit(0);
}
