/*
 * Answers GET and HEAD requests for files below WebServerRoot and appends tagging hits to a log.
 * ServeStaticFile drives the work: it takes the path from the request line, opens the file through
 * OpenBelow, gets an MD5 etag from the cache or by reading the file, then replies 304, 200 or an
 * error. It returns false only before it has touched the connection, so the caller can still
 * handle the request. The etag cache, the root folder's descriptor and the tagging log are shared
 * by all worker threads, each behind its own mutex.
 */
#include "web/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/pisocket.h"
#include "web/request_headers.h"
#include "web/server_util.h"

namespace {

int TraceCategoryStaticFiles() { return DebugCategoryOfLetter('t'); }

// The text is built by the caller even when DebugLine returns null. Places that assemble longer
// lines call DebugLine themselves, so that they build nothing when there is no stream.
void TraceStaticFiles(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles())) *out << text << "\n";
}

// Ends in "?", so only a request with a query counts as a hit. sizeof counts the terminating NUL:
// sizeof - 1 is the length of 16, and sizeof - 2 gives the 15 characters without the "?".
const char kTaggingPrefix[] = "/qn_taginfo.gif?";
// Paths this long or longer are not looked up.
const size_t kLongestPath = 10000;
// Files up to this size are read whole before the header goes out, so the header
// promises exactly what was read; larger ones are streamed.
const int64_t kWholeFileBytes = 1024 * 1024;
// Buffer size both for computing the digest of a large file and for sending it, so a large file
// never sits in memory whole.
const size_t kStreamChunk = 64 * 1024;
// The digests remembered; the memory is forgotten at once when it is full.
const size_t kEtagCacheEntries = 4096;

// ---- Etags ----

struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  int64_t seconds;
  int64_t nanoseconds;
  // The map needs every field in this order: a field left out would make two versions of a file
  // compare equal, and the old digest would be sent for the new content.
  bool operator<(const FileIdentity& other) const {
    return std::tie(device, inode, size, seconds, nanoseconds) <
           std::tie(other.device, other.inode, other.size, other.seconds, other.nanoseconds);
  }
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Maps one state of a file to its digest. An edited file gets a new key; the entry for its old
// state is not looked for, and goes when the map is cleared.
struct EtagCache {
  std::mutex lock;
  std::map<FileIdentity, std::string> digests;
};

EtagCache& Etags() {
  // Allocated once and never freed, so no destructor runs at exit while a worker may still hold
  // the lock.
  static EtagCache* cache = new EtagCache();
  return *cache;
}

bool CachedEtag(const FileIdentity& identity, std::string* etag) {
  EtagCache& cache = Etags();
  // The digest is copied out under the lock, because another worker may clear the map as soon as
  // the lock is released.
  std::lock_guard<std::mutex> hold(cache.lock);
  auto found = cache.digests.find(identity);
  if (found == cache.digests.end()) return false;
  *etag = found->second;
  return true;
}

void RememberEtag(const FileIdentity& identity, const std::string& etag) {
  EtagCache& cache = Etags();
  std::lock_guard<std::mutex> hold(cache.lock);
  // Checked before the insertion, so the map never holds more than kEtagCacheEntries. Clearing
  // costs only time: each file's digest is computed again at its next request.
  if (cache.digests.size() >= kEtagCacheEntries) cache.digests.clear();
  cache.digests[identity] = etag;
}

// An incremental MD5 digest as 32 lowercase hexadecimal digits.
class Digest {
 public:
  Digest() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_md5(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context); }
  // The object owns its context; a copy would free the same context a second time.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Add(const char* data, size_t length) { EVP_DigestUpdate(context, data, length); }
  // Finishes the digest, so it is called once, after the last Add. MD5 gives 16 bytes, and each
  // becomes two digits, high half first: 0xAF is written "af".
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; i++) {
      text += kHex[digest[i] >> 4];
      text += kHex[digest[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context;
};

// Reads up to length bytes at the offset; the count read (less at the end of the file),
// -1 on an error.
ssize_t ReadAt(int fd, char* buffer, size_t length, off_t offset) {
  size_t got = 0;
  while (got < length) {
    // pread leaves the descriptor's own position alone, so the digest pass and the sending pass
    // can each start at offset 0. The loop is needed because one call may return fewer bytes than
    // asked for.
    ssize_t n = pread(fd, buffer + got, length - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// ---- Paths ----

// True when a segment of the path (between "/") is "..".
bool HasParentSegment(const std::string& path) {
  size_t start = 0;
  // With <= the empty segment after a trailing "/" is visited too. "/a/../b" splits into "", "a",
  // ".." and "b" and is found; "/a..b" has no such segment and passes.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string::npos ? path.size() : slash;
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// The folder WebServerRoot, opened once (O_PATH) and kept while the data directory stays
// the same: every file is opened relative to it.
struct RootFolder {
  std::mutex lock;
  std::string path;
  int fd = -1;
};

RootFolder& Root() {
  static RootFolder* root = new RootFolder();
  return *root;
}

// A descriptor of the folder at path (kept by Root(); the caller must not close it), -1
// with errno set when it cannot be opened.
int RootFolderHandle(const std::string& path) {
  RootFolder& root = Root();
  std::lock_guard<std::mutex> hold(root.lock);
  // The path text is the whole key. While it is unchanged, callers share one descriptor and no new
  // open is made.
  if (root.fd >= 0 && root.path == path) return root.fd;
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // A descriptor handed out before may still be in use by another worker: the old one
  // stays open (data directories change only in tests).
  root.fd = fd;
  // Descriptor and path change together under the lock. A failed open returns earlier and leaves
  // the previous pair in place.
  root.path = path;
  return fd;
}

// Opens the file at relative (no leading "/") below the folder root for reading,
// following symbolic links only while they stay below root. -1 with errno set when it
// cannot; EXDEV when it would leave the folder.
int OpenBelow(const std::string& root, const std::string& relative) {
  int folder = RootFolderHandle(root);
  if (folder < 0) return -1;
  struct open_how how;
  // openat2 rejects a call whose mode is not zero when no file is being created, so the fields not
  // set below must be zero.
  memset(&how, 0, sizeof(how));
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; ServeStaticFile then turns away
  // whatever is not a regular file. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The kernel checks every step of the look-up, so ".." and symbolic links cannot lead above the
  // folder, even if a link changes meanwhile. An absolute path fails with EXDEV as well, which is
  // why relative has no leading "/".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    // EAGAIN means that a rename or mount during the look-up kept the kernel from being sure that
    // the path stayed below the folder; trying again is the expected answer.
    fd = syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof(how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && errno == ENOSYS) {
    // A kernel without openat2: the real path must lie inside the real folder.
    char realRoot[PATH_MAX];
    char realFile[PATH_MAX];
    std::string full = root + "/" + relative;
    if (realpath(root.c_str(), realRoot) == nullptr || realpath(full.c_str(), realFile) == nullptr) return -1;
    size_t rootLength = strlen(realRoot);
    // A matching prefix is not enough: with the root "/srv/web", the file "/srv/webold/x" has the
    // prefix, but its next character is "o", not "/". When the real root is "/" itself, the prefix
    // already ends in the slash, hence the test of rootLength > 1.
    if (strncmp(realFile, realRoot, rootLength) != 0 || (realFile[rootLength] != '/' && rootLength > 1)) {
      errno = EXDEV;
      return -1;
    }
    // realFile has its links resolved already. O_NOFOLLOW makes the open fail if the last
    // component has become a link since then.
    fd = open(realFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  }
  return static_cast<int>(fd);
}

// ---- Replies ----

void SendNotFound(ThreadStruct* ts, const std::string& shownPath, bool head) {
  // The path comes from the client, so it is escaped before it goes into the page. The page is
  // built for HEAD too, because the header states the length a GET would get.
  std::string page = std::string("<HTML><HEAD>\r\n") + "<TITLE>404 Not Found</TITLE>\r\n" + "</HEAD><BODY>\r\n" +
                     "<H1>Not Found</H1>\r\n" + "The requested URL " + HTMLEscape(shownPath) +
                     " was not found on this server<P>\r\n" + "</BODY></HTML>\r\n";
  SendHeader(ts, "404 Not Found", "text/html", static_cast<int64_t>(page.size()), true, false);
  if (!head) ts->Output(page.c_str());
  FinishPage(ts);
}

// The Etag and Last-Modified lines and the empty line that ends the header.
std::string Validators(const std::string& etag, int64_t modified) {
  return "Etag: \"" + etag + "\"\r\nLast-Modified: " + HTTPDate(modified) + "\r\n\r\n";
}

// Goes right after SendHeader and before any content, since the empty line closes the header. For
// a small file ServeStaticFile calls Validators itself, to join these lines with the content.
void SendValidators(ThreadStruct* ts, const std::string& etag, int64_t modified) {
  ts->Output(Validators(etag, modified).c_str());
}

// ---- The tagging log ----

struct TaggingLog {
  // Held for a whole hit, so that changing the file and writing the line are one step for other
  // workers.
  std::mutex lock;
  int fd = -1;
  std::string path;
};

TaggingLog& Tagging() {
  static TaggingLog* log = new TaggingLog();
  return *log;
}

// Bytes from 0x80 up do not count as control bytes, so UTF-8 text passes unchanged.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The query as the hit line shows it (see HandleTaggingHit).
std::string HitText(const std::string& query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < query.size(); i++) {
    unsigned char c = static_cast<unsigned char>(query[i]);
    // An escape needs two hexadecimal digits after the "%". In "100%" or "%zz" the "%" is copied
    // as an ordinary character.
    if (c == '%' && i + 2 < query.size() && is_hex_digit(query[i + 1]) && is_hex_digit(query[i + 2])) {
      unsigned char decoded = static_cast<unsigned char>(hex_pair_to_char(query[i + 1], query[i + 2]));
      // A decoded line feed would split the hit over two log lines, so "%0A" stays as it was sent,
      // while "%41" becomes "A".
      if (IsControl(decoded)) {
        out.append(query, i, 3);
      } else {
        out += static_cast<char>(decoded);
      }
      // Skips the two digits; the loop's own i++ passes the "%".
      i += 2;
    } else if (IsControl(c)) {
      // A raw control byte gets the same form as an encoded one: a tab (0x09) becomes "%09".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // Runs after the decoding, so a backslash or quote that arrived as "%5C" or "%27" is treated
  // like one sent plainly.
  std::string unescaped;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\'') {
      unescaped += '\'';
      i++;
    } else {
      unescaped += out[i];
    }
  }
  return unescaped;
}

// Repeats after short writes and interruptions until all is written. A result of 0 counts as a
// failure, since otherwise the loop might never end.
bool WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- Dates ----

int64_t ParseHTTPDate(ThreadStruct* ts, const std::string& text) {
  (void)ts;
  // "Sun, 06 Nov 1994 08:49:37 GMT": read by position, every position checked.
  if (text.size() < 25 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':')
    return 0;
  // Reads exactly count digits and leaves value unset when one is not a digit. The length test
  // above covers the highest index used, 24, the last digit of the seconds.
  auto number = [&](size_t at, size_t count, int* value) {
    int n = 0;
    for (size_t i = at; i < at + count; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      n = n * 10 + (text[i] - '0');
    }
    *value = n;
    return true;
  };
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Stays -1 when no name matches. The comparison respects case, so "nov" is refused.
  int month = -1;
  for (int m = 0; m < 12; m++)
    if (text.compare(8, 3, kMonths[m]) == 0) month = m;
  struct tm parts;
  memset(&parts, 0, sizeof(parts));
  int day, year, hour, minute, second;
  if (month < 0 || !number(5, 2, &day) || !number(12, 4, &year) || !number(17, 2, &hour) || !number(20, 2, &minute) ||
      !number(23, 2, &second))
    return 0;
  // A second of 60 is let through for leap seconds. The day is checked only against 31; timegm
  // carries any excess over, so 31 April counts as 1 May.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
  parts.tm_mday = day;
  parts.tm_mon = month;
  // struct tm counts years from 1900, so 1994 is stored as 94.
  parts.tm_year = year - 1900;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the parts as UTC; mktime would shift them by the server's time zone.
  time_t t = timegm(&parts);
  // Times before 1970 give 0 too, which ServeStaticFile takes as no If-Modified-Since header at
  // all.
  return t < 0 ? 0 : static_cast<int64_t>(t);
}

// ---- The tagging hit ----

sstring TaggingLogPath(ThreadStruct* ts, int64_t when) {
  // The form for a day, which also holds when there are no preferences or the setting is absent.
  const char* form = "-%Y-%m-%d.txt";
  ConfigNode* preferences = ts->gs->preferences;
  ConfigNode* setting = preferences != nullptr
                            ? preferences->GetSubnode(ts, "server.tagging_server_rotation_interval", false, false, false,
                                                      true)
                            : nullptr;
  if (setting != nullptr) {
    sstring interval(setting->GetStringValue(ts));
    if (interval == "day") {
      form = "-%Y-%m-%d.txt";
    } else if (interval == "hour") {
      form = "-%Y-%m-%d-%H.txt";
    } else if (interval == "minute") {
      form = "-%Y-%m-%d-%H-%M.txt";
    } else {
      sstring message = sstring("Unknown server.tagging_server_rotation_interval: '") + interval + "'";
      RAISE_MESSAGE(ts, EscapeForMessage(message).text);
    }
  }
  time_t t = static_cast<time_t>(when);
  // localtime_r fills a buffer of the caller's own; localtime would share one between the worker
  // threads.
  struct tm local;
  localtime_r(&t, &local);
  char suffix[64];
  strftime(suffix, sizeof(suffix), form, &local);
  sstring folder = JoinPath(JoinPath(get_log_analysis_info_directory(), "logs"), "tagging");
  // The suffix alone decides when a new file begins: with "hour", hits at 14:05 and 14:59 both end
  // in "-14.txt", and one at 15:00 gets a new name.
  return JoinPath(folder, sstring("TaggingServerLog") + suffix);
}

void HandleTaggingHit(ThreadStruct* ts, const std::string& query, const sstring& clientAddress, int64_t when) {
  TraceStaticFiles(ts, "Handling tagging server hit");
  TaggingLog& log = Tagging();
  std::lock_guard<std::mutex> hold(log.lock);
  // Fixed once, so that the file name and the date and time in the line come from the same moment.
  if (when < 0) when = static_cast<int64_t>(time(nullptr));
  sstring path = TaggingLogPath(ts, when);
  // The log stays open between hits and is closed only when the period, and with it the path, has
  // changed.
  if (log.fd >= 0 && log.path != path.text) {
    close(log.fd);
    // Marks the log as closed at once: if the open below fails, the next hit tries again and does
    // not write to a closed descriptor.
    log.fd = -1;
  }
  if (log.fd < 0) {
    int fd = OpenCreatingWithExactMode(path.text, O_WRONLY | O_APPEND, PermissionsPreference(ts, "default_permissions"));
    if (fd < 0) {
      // Without logs/tagging the hits are not recorded; the image is served all the same.
      if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles()))
        *out << "Cannot open the tagging log " << path << " (" << ErrnoText(errno) << ")\n";
      return;
    }
    log.fd = fd;
    log.path = path.text;
    WriteWhole(fd, std::string("| QNTS | Version: ") + ts->productName.text + " " + get_version_string().text + "\n");
  }
  time_t t = static_cast<time_t>(when);
  struct tm local;
  localtime_r(&t, &local);
  char date[32];
  char clock[32];
  strftime(date, sizeof(date), "%Y-%m-%d", &local);
  strftime(clock, sizeof(clock), "%H:%M:%S", &local);
  std::string client(clientAddress.text);
  // "|" separates the fields of the line, so one inside the address would look like the start of
  // another field.
  for (char& c : client)
    if (IsControl(static_cast<unsigned char>(c)) || c == '|') c = '_';
  std::string line = std::string("| QNTS: |date=") + date + "|time=" + clock + "|client_ip_from_server=" + client + "|" +
                     HitText(query) + "\n";
  WriteWhole(log.fd, line);
}

// ---- Static files ----

bool ServeStaticFile(ThreadStruct* ts, const std::string& request, PISocket* connection, const sstring& clientAddress) {
  bool head;
  size_t pathStart;
  if (request.compare(0, 4, "GET ") == 0) {
    head = false;
    pathStart = 4;
  } else if (request.compare(0, 5, "HEAD ") == 0) {
    head = true;
    pathStart = 5;
  } else {
    return false;
  }
  size_t lineEnd = request.find_first_of("\r\n");
  if (lineEnd == std::string::npos) lineEnd = request.size();
  size_t pathEnd = request.find(' ', pathStart);
  // Without a space after the path on the first line, the space found belongs to a later header
  // line, as in "GET /x" followed by "Host: a"; such a request is left to the caller.
  if (pathEnd == std::string::npos || pathEnd > lineEnd) return false;
  std::string path = request.substr(pathStart, pathEnd - pathStart);
  if (path.empty() || path[0] != '/') return false;

  sstring contentType;
  if (path.compare(0, sizeof(kTaggingPrefix) - 1, kTaggingPrefix) == 0) {
    HandleTaggingHit(ts, path.substr(sizeof(kTaggingPrefix) - 1), clientAddress);
    // Ends the connection after this reply.
    connection->lastRequest = true;
    // Drops the "?" and the query, so from here on the image is served like any other file.
    path = path.substr(0, sizeof(kTaggingPrefix) - 2);
    contentType = get_mime_type(ts, path.c_str());
  } else {
    if (path.find('?') != std::string::npos) return false;
    std::string decoded = percent_decoded(path);
    // A way out of WebServerRoot is never a page either: it is answered as a missing
    // file.
    bool refused = decoded.find('\0') != std::string::npos || HasParentSegment(decoded);
    // is_static_file_request in one look-up: the path holds no "?" here.
    contentType = get_mime_type(ts, path.c_str());
    // A refused path goes on even with an unknown type, so that it gets its 404 here and does not
    // reach the caller.
    if (!refused && contentType == "unknown/unknown") return false;
    if (refused) {
      if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles()))
        *out << "Refused the static file path " << path << " (a NUL byte or a .. segment)\n";
      ts->connectionSocket = connection;
      // Shows the path as it was sent: "%00" stays three visible characters, where a decoded NUL
      // would end the page's C string early.
      SendNotFound(ts, path, head);
      return true;
    }
  }
  if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles())) {
    *out << "Detected request for a static file: " << path << "\n";
    *out << "HTTP header: " << HeadersForTrace(request) << "\n";
  }

  std::string value;
  int64_t ifModifiedSince = FindHTTPHeader(request, "If-Modified-Since", &value) ? ParseHTTPDate(ts, value) : 0;
  std::string ifNoneMatch;
  if (FindHTTPHeader(request, "If-None-Match", &value)) {
    // The quotes go because the digest is kept bare; Validators puts them back when sending.
    for (char c : value)
      if (c != '"' && c != '\r' && c != '\n') ifNoneMatch += c;
    TraceStaticFiles(ts, "Detected If-None-Match header: " + ifNoneMatch);
  }

  // The request is accepted now: every return below gives true, and a reply or an attempt at one
  // has been made.
  ts->connectionSocket = connection;
  // A serving process set it before its workers started, and they all share the globals:
  // written only where it is not set yet, so that workers never write it at once.
  if (!ts->gs->webOrCGIMode) ts->gs->webOrCGIMode = true;
  if (path.size() >= kLongestPath) {
    SendNotFound(ts, path.substr(0, 200) + "...", head);
    return true;
  }
  std::string filePath = percent_decoded(path);
  bool rewritten = false;
  // Repeats until no pair of dots is left: "a...b" becomes "a..b" and then "a.b". Segments of
  // exactly ".." were refused above, so this changes only longer runs and dots inside names.
  for (size_t at; (at = filePath.find("..")) != std::string::npos;) {
    filePath.replace(at, 2, ".");
    rewritten = true;
  }
  if (rewritten) TraceStaticFiles(ts, "Upward directory traversal characters (..) were removed from the filename: " + filePath);
  size_t relativeStart = filePath.find_first_not_of('/');
  std::string relative = relativeStart == std::string::npos ? std::string() : filePath.substr(relativeStart);
  std::string root = JoinPath(get_log_analysis_info_directory(), "WebServerRoot").text;

  int fd = relative.empty() ? -1 : OpenBelow(root, relative);
  // A path of slashes alone names no file. errno is set by hand because OpenBelow, which would set
  // it, was not called.
  if (relative.empty()) errno = ENOENT;
  struct stat st;
  // The open descriptor is examined, not the name, so the size, the time and the content all
  // belong to the same file even if the name is given to another one meanwhile. Folders and
  // devices end up as a 404.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    // Set after close, which may change errno itself.
    errno = ENOENT;
  }
  if (fd < 0) {
    // Saved first, because writing the trace line may change errno before the reply is chosen.
    int error = errno;
    if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles()))
      *out << "Static file " << filePath << " not served: " << ErrnoText(error) << "\n";
    if (error == EACCES || error == EPERM) {
      connection->lastRequest = true;
      WriteStatusReply(ts, connection, 403, "The file cannot be read.");
    } else if (error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP || error == ENAMETOOLONG ||
               error == EISDIR) {
      SendNotFound(ts, percent_decoded(path), head);
    } else {
      connection->lastRequest = true;
      WriteStatusReply(ts, connection, 500, "The file cannot be read.");
    }
    return true;
  }
  // Closes fd on every return below. It holds the address of the local variable, so fd must not be
  // changed or closed by hand from here on.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles())) *out << "File was last modified: " << modified << "\n";

  FileIdentity identity = IdentityOf(st);
  std::string etag;
  bool known = CachedEtag(identity, &etag);
  std::string content;
  bool whole = st.st_size <= kWholeFileBytes;
  // Only a HEAD request with a remembered digest needs no reading: it sends no content and already
  // has its etag.
  if (whole && (!known || !head)) {
    content.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ReadAt(fd, content.data(), content.size(), 0);
    if (n < 0) {
      connection->lastRequest = true;
      WriteStatusReply(ts, connection, 500, "The file cannot be read.");
      return true;
    }
    // The file may have shrunk since fstat. Cutting the buffer to what was read keeps stray zero
    // bytes out of the digest and the body.
    content.resize(static_cast<size_t>(n));
    if (!known) {
      Digest digest;
      digest.Add(content.data(), content.size());
      etag = digest.Hex();
      // Only a read that found the file as it was looked up describes that file.
      if (n == st.st_size) RememberEtag(identity, etag);
    }
  } else if (!known) {
    // A large file not seen before is read twice, once here for the etag, which goes out ahead of
    // the body, and once to send it. With a remembered digest this pass is skipped.
    Digest digest;
    std::string chunk(kStreamChunk, '\0');
    off_t offset = 0;
    while (offset < st.st_size) {
      ssize_t n = ReadAt(fd, chunk.data(), chunk.size(), offset);
      if (n < 0) {
        connection->lastRequest = true;
        WriteStatusReply(ts, connection, 500, "The file cannot be read.");
        return true;
      }
      if (n == 0) break;
      digest.Add(chunk.data(), static_cast<size_t>(n));
      offset += n;
    }
    etag = digest.Hex();
    // The last read may pass st_size when the file has grown. For 1,100,000 bytes, 16 full chunks
    // give 1,048,576 and the last read adds 51,424; had the file gained 1,000 bytes, offset would
    // end at 1,101,000 and the digest would not be remembered.
    if (offset == st.st_size) RememberEtag(identity, etag);
  }
  TraceStaticFiles(ts, "Computed etag: " + etag);

  bool conditional = !ifNoneMatch.empty() || ifModifiedSince != 0;
  // Each header that was sent must find the copy current. With a matching etag but an
  // If-Modified-Since older than the file, the full file is sent. "*" matches any etag.
  bool changed = (!ifNoneMatch.empty() && ifNoneMatch != etag && ifNoneMatch != "*") ||
                 (ifModifiedSince != 0 && ifModifiedSince < modified);
  if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles())) {
    *out << "ifNoneMatchHeaderExists: " << !ifNoneMatch.empty() << "; ifModifiedSinceTimeT: " << ifModifiedSince
         << "; file modification time: " << modified << "; Considering sending 304: " << (conditional && !changed)
         << "\n";
  }
  if (conditional && !changed) {
    SendHeader(ts, "304 Not Modified", contentType.text, -1, false, true);
    SendValidators(ts, etag, modified);
    FinishPage(ts);
    return true;
  }

  TraceStaticFiles(ts, "Sending 200 response for " + filePath);
  // After a read, the length is what was actually read: a file of 500 bytes that shrank to 300 is
  // announced as 300. Large files, and a HEAD that skipped the read, leave content empty and use
  // the size from fstat.
  int64_t length = whole && !(known && head) ? static_cast<int64_t>(content.size()) : static_cast<int64_t>(st.st_size);
  SendHeader(ts, "200 OK", contentType.text, length, false, true);
  if (head) {
    SendValidators(ts, etag, modified);
    return true;
  }
  if (whole) {
    // The end of the header and the content in one write.
    std::string rest = Validators(etag, modified);
    rest += content;
    if (!connection->WriteBytes(ts, rest.data(), static_cast<int64_t>(rest.size()), false)) {
      connection->lastRequest = true;
      return true;
    }
  } else {
    SendValidators(ts, etag, modified);
    std::string chunk(kStreamChunk, '\0');
    off_t offset = 0;
    while (offset < st.st_size) {
      // Never asks for more than the header promised. If the file has grown, the extra bytes would
      // be taken for the start of the next reply on this connection.
      size_t want = static_cast<size_t>(st.st_size - offset) < chunk.size() ? static_cast<size_t>(st.st_size - offset)
                                                                             : chunk.size();
      ssize_t n = ReadAt(fd, chunk.data(), want, offset);
      if (n <= 0 || !connection->WriteBytes(ts, chunk.data(), n, false)) {
        // The file shrank or the client went: the body is shorter than its header says,
        // and only closing the connection tells the client so.
        connection->lastRequest = true;
        return true;
      }
      offset += n;
    }
  }
  if (std::ostream* out = ts->DebugLine(TraceCategoryStaticFiles()))
    *out << "Wrote " << length << " bytes to connection " << static_cast<const void*>(connection) << "\n";
  return true;
}
