/*
 * Answers /ssqlquery requests by running the query in a child process and passing its output lines
 * on as length-prefixed frames. HandleSSQLQueryRequest checks the secret, the URL, the profile and
 * the statement in that order, so a caller without the secret learns nothing about profiles or
 * queries. It then spawns the program with its standard output on a pipe and sends the 200 header;
 * from there on a failure can be reported only inside the frames. RelayFramedOutput owns the
 * pipe's read end and the child until both are closed and reaped. The program path is the one
 * piece of state shared between threads, and a mutex guards it.
 */
#include "web/ssql_query_request.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/pisocket.h"
#include "net/unix_socket.h"
#include "tables/ssql_query.h"
#include "web/password.h"
#include "web/server_util.h"

extern char** environ;

namespace {

int TraceCategorySsqlQueryRequest() { return DebugCategoryOfLetter('t'); }

void TraceSsqlQueryRequest(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(TraceCategorySsqlQueryRequest())) *out << text << "\n";
}

// The prefix lengths below are taken as sizeof minus 1, which leaves out the closing NUL: 15 bytes
// here and 5 for the error prefix.
const char kRequestPrefix[] = "GET /ssqlquery?";
const char kErrorPrefix[] = "#### ";
// Lines held back as a possible error message: beyond this they are rows.
const size_t kLongestHeldText = 1024 * 1024;
const size_t kReadChunk = 64 * 1024;
// Seconds a stopped child is given to end before it is killed.
const int kStopSeconds = 5;

// The mutex and the path are allocated once and not freed, so a thread still running while the
// process exits does not meet a destroyed object.
std::mutex& ProgramLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::string& ProgramOverride() {
  static std::string* path = new std::string();
  return *path;
}

// Returns a copy made under the lock, so a later SetSSQLQueryProgram cannot change the path while
// a request is using it. On Linux /proc/self/exe names the running executable, even after its file
// was moved.
std::string QueryProgram() {
  std::lock_guard<std::mutex> hold(ProgramLock());
  return ProgramOverride().empty() ? std::string("/proc/self/exe") : ProgramOverride();
}


// Compares without revealing where two texts differ: their SHA-256 digests are
// compared in constant time.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char da[EVP_MAX_MD_SIZE];
  unsigned char db[EVP_MAX_MD_SIZE];
  unsigned int la = 0;
  unsigned int lb = 0;
  // A digest that cannot be computed counts as a mismatch. SHA-256 gives 32 bytes for inputs of
  // every length, so CRYPTO_memcmp gets equal sizes even when the texts differ in length.
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1) return false;
  if (EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1) return false;
  return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

// True when the request presents the shared secret.
bool CallerIsAuthenticated(ThreadStruct* ts, const std::string& request) {
  std::string secret = PreferenceSecret(ts, "security.ssql_query_secret");
  // Tested before the header is looked at: otherwise an empty token could match an unset secret.
  if (secret.empty()) {
    TraceSsqlQueryRequest(ts, "No /ssqlquery secret is configured; the request is refused");
    return false;
  }
  std::string value;
  if (!FindHTTPHeader(request, "Authorization", &value)) return false;
  static const char kBearer[] = "Bearer ";
  // The scheme is matched in any letter case and includes its blank, 7 bytes in all.
  // FindHTTPHeader strips the blanks around the value, so a header with the scheme but no token
  // arrives as 6 bytes and fails the size test.
  if (value.size() < sizeof(kBearer) - 1 || strncasecmp(value.c_str(), kBearer, sizeof(kBearer) - 1) != 0) return false;
  std::string presented = value.substr(sizeof(kBearer) - 1);
  while (!presented.empty() && presented[0] == ' ') presented.erase(0, 1);
  return SameSecret(presented, secret);
}

// A profile name that can be the name of one profile file.
bool UsableProfileName(const std::string& name) {
  // The name becomes the argument after -p on the child's command line, where a leading dash could
  // be read as another option.
  if (name.empty() || name.size() > 255 || name[0] == '-') return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned copy matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
    // would be refused as a control character.
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '.' || c == ' ') return false;
  }
  return true;
}

bool ProfileExists(ThreadStruct* ts, const std::string& name) {
  ConfigNode* profiles = ts->gs->profiles;
  if (profiles == nullptr) return false;
  // The tree lock covers the whole lookup, and only a bool leaves the function, so no node pointer
  // is used after the lock is released.
  ConfigTreeLockHolder hold(ts);
  profiles->NumNodes(ts);
  return profiles->FindDirectSubnode(ts, name.c_str(), name.size()) != nullptr;
}

// Empty when the query is one SELECT statement; otherwise the status and the reason.
int CheckStatement(ThreadStruct* ts, const std::string& query, std::string* reason) {
  try {
    SSQLQuery statement(ts, query.c_str());
    if (!statement.IsSelectQuery()) {
      *reason = "Only SELECT statements may be run through /ssqlquery.";
      return 403;
    }
  } catch (const sstring& error) {
    *reason = std::string("The query does not parse: ") + error.text;
    // The parse error is answered here with a 400 reply and goes no further, so the thread's error
    // state is cleared too.
    ts->ClearError();
    return 400;
  }
  return 0;
}

// Returns true because a refused request is still an answered one; HandleSSQLQueryRequest passes
// this on as its own result. The reason is escaped since it goes into an HTML body and can carry
// the parser's message.
bool Refuse(ThreadStruct* ts, PISocket* connection, int status, const std::string& reason) {
  TraceSsqlQueryRequest(ts, std::string("Refused an /ssqlquery request: ") + reason);
  WriteStatusReply(ts, connection, status, HTMLEscape(reason).c_str());
  return true;
}

// "abc" becomes "3\r\nabc\r\n". A length of 0 would read as the end frame, so callers must not
// pass an empty line.
std::string Frame(const char* data, size_t length) {
  return std::to_string(length) + "\r\n" + std::string(data, length) + "\r\n";
}

// The text of the child's error from the lines held back.
std::string ErrorText(const std::string& held, int status) {
  std::string text = held;
  // Only the first prefix goes: "#### No such table\n" gives "No such table". With nothing held,
  // the wait status supplies the text, and a failed wait (-1) is reported as exit status -1.
  if (text.compare(0, sizeof(kErrorPrefix) - 1, kErrorPrefix) == 0) text.erase(0, sizeof(kErrorPrefix) - 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) return text;
  if (WIFSIGNALED(status)) return "The query process was ended by signal " + std::to_string(WTERMSIG(status));
  return "The query process ended with exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

int WaitForChild(pid_t child) {
  int status = 0;
  // A signal may interrupt the wait, which is then repeated. Other failures give -1, which
  // RelayFramedOutput treats as a failed query.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Stops a child whose output nobody reads any more: asked first, killed when it does
// not end in a few seconds; reaped either way.
void StopChild(pid_t child) {
  kill(child, SIGTERM);
  // 50 rounds of 100 ms make the 5 seconds; poll without descriptors serves as the sleep. A
  // waitpid result of 0 means the child still runs, and an error other than EINTR means there is
  // nothing left to reap.
  for (int i = 0; i < kStopSeconds * 10; i++) {
    int status;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) return;
    struct pollfd none = {-1, 0, 0};
    poll(&none, 0, 100);
  }
  kill(child, SIGKILL);
  WaitForChild(child);
}

// The connection's descriptor, when it has one to watch for the client going away.
int ConnectionHandle(PISocket* connection) {
  UnixSocket* socket = dynamic_cast<UnixSocket*>(connection);
  return socket != nullptr ? socket->socketid : -1;
}

bool Send(ThreadStruct* ts, PISocket* connection, const std::string& bytes) {
  // Nothing to send counts as success: a chunk that holds no complete line, or only held-back
  // ones, produces no frames.
  if (bytes.empty()) return true;
  return connection->WriteBytes(ts, bytes.data(), static_cast<int64_t>(bytes.size()), false);
}

}  // namespace

void SetSSQLQueryProgram(const std::string& path) {
  std::lock_guard<std::mutex> hold(ProgramLock());
  ProgramOverride() = path;
}

bool RelayFramedOutput(ThreadStruct* ts, PISocket* connection, int readFd, pid_t child) {
  int clientHandle = ConnectionHandle(connection);
  std::string pending;  // an unfinished line
  std::string held;     // lines that may be the child's error message
  bool holding = false;
  std::vector<char> chunk(kReadChunk);
  bool connected = true;
  while (true) {
    // Without a client descriptor only the pipe is polled, and a lost client is then noticed when
    // a write fails.
    struct pollfd entries[2] = {{readFd, POLLIN, 0}, {clientHandle, POLLRDHUP, 0}};
    int count = clientHandle >= 0 ? 2 : 1;
    int ready = poll(entries, static_cast<nfds_t>(count), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Output already waiting in the pipe is read first; the client's departure ends the loop only
    // when there is none.
    if (count == 2 && (entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 &&
        (entries[0].revents & POLLIN) == 0) {
      TraceSsqlQueryRequest(ts, "The /ssqlquery client went away; stopping the query");
      connected = false;
      break;
    }
    ssize_t n = read(readFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the output: every copy of the pipe's write end is closed.
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<size_t>(n));
    std::string frames;
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      size_t length = lf - start;
      // Blank lines are dropped because their frame would look like the end frame.
      if (length == 0) continue;
      // Once one line starts with the prefix, the lines after it are held as well, which keeps
      // both a multi-line message and the row order whole. For "HEADER:a\n#### x\nrow\n" the first
      // line goes out at once; exit status 0 then sends "6\r\n#### x\r\n" and "3\r\nrow\r\n",
      // while a failure sends "-5\r\nx\nrow\r\n".
      if (!holding && pending.compare(start, sizeof(kErrorPrefix) - 1, kErrorPrefix) == 0) holding = true;
      if (holding) {
        // The line feed is kept so that the held text can be split into the same lines again.
        held.append(pending, start, length + 1);
        if (held.size() > kLongestHeldText) {
          // Too long for a message: rows after all.
          size_t from = 0;
          for (size_t end; (end = held.find('\n', from)) != std::string::npos; from = end + 1)
            frames += Frame(held.data() + from, end - from);
          held.clear();
          holding = false;
        }
        continue;
      }
      frames += Frame(pending.data() + start, length);
    }
    // Keeps the unfinished last line for the next read: after "ab\ncd" only "cd" stays.
    pending.erase(0, start);
    if (!Send(ts, connection, frames)) {
      connected = false;
      break;
    }
  }
  // Closed before the child is waited for: if a poll or read error ended the loop, a child still
  // writing gets a broken pipe instead of blocking on a full one, which would leave the wait
  // without an end.
  close(readFd);
  if (!connected) {
    StopChild(child);
    connection->lastRequest = true;
    return false;
  }
  int status = WaitForChild(child);
  bool succeeded = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (std::ostream* out = ts->DebugLine(TraceCategorySsqlQueryRequest()))
    *out << "The /ssqlquery process ended with status " << status << "\n";
  std::string ending;
  if (succeeded) {
    size_t from = 0;
    for (size_t end; (end = held.find('\n', from)) != std::string::npos; from = end + 1)
      ending += Frame(held.data() + from, end - from);
    ending += "0\r\n\r\n";
  } else {
    // The message's last line may lack a line feed and would then still be in pending.
    if (holding) held += pending;
    std::string message = ErrorText(held, status);
    ending = "-" + std::to_string(message.size()) + "\r\n" + message + "\r\n";
  }
  if (!Send(ts, connection, ending)) {
    connection->lastRequest = true;
    return false;
  }
  return true;
}

bool HandleSSQLQueryRequest(ThreadStruct* ts, const std::string& request, PISocket* connection,
                            const sstring& clientAddress) {
  (void)clientAddress;
  if (request.compare(0, sizeof(kRequestPrefix) - 1, kRequestPrefix) != 0) return false;
  TraceSsqlQueryRequest(ts, "Detected SSQL query request");
  // The reply has no length: the close ends it.
  connection->lastRequest = true;
  if (!CallerIsAuthenticated(ts, request)) return Refuse(ts, connection, 403, "This request needs the query secret.");

  size_t lineEnd = request.find_first_of("\r\n");
  if (lineEnd == std::string::npos) lineEnd = request.size();
  size_t queryStart = sizeof(kRequestPrefix) - 1;
  size_t blank = request.find(' ', queryStart);
  // The blank that ends the URL must lie on the request line; one found in a later header line
  // does not count.
  if (blank == std::string::npos || blank > lineEnd)
    return Refuse(ts, connection, 400, "Invalid URL format for /ssqlquery request; no query");
  std::string query = request.substr(queryStart, blank - queryStart);
  std::string profile;
  std::string statement;
  bool haveProfile = false;
  bool haveStatement = false;
  size_t start = 0;
  // Pieces are split before they are decoded, so a "%26" in the statement stays part of it. The
  // first p and the first q win. For "p=a&q=b" start moves from 0 to 4 to 8, past the size of 7,
  // which ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.compare(0, 2, "p=") == 0 && !haveProfile) {
      profile = percent_decoded(piece.substr(2));
      haveProfile = true;
    } else if (piece.compare(0, 2, "q=") == 0 && !haveStatement) {
      statement = percent_decoded(piece.substr(2));
      haveStatement = true;
    }
  }
  if (!haveProfile) return Refuse(ts, connection, 400, "Invalid URL format for /ssqlquery request; no profile specified");
  if (!haveStatement || statement.empty())
    return Refuse(ts, connection, 400,
                  "Invalid URL format for /ssqlquery request; no query specified after profile name");
  // The statement is handed on as a C string to the parser and to the child, and both would see it
  // cut at a NUL.
  if (statement.find('\0') != std::string::npos)
    return Refuse(ts, connection, 400, "Invalid URL format for /ssqlquery request; the query holds a NUL byte");
  if (!UsableProfileName(profile)) return Refuse(ts, connection, 400, "The profile name is not valid.");
  if (!ProfileExists(ts, profile)) return Refuse(ts, connection, 404, "There is no such profile.");
  std::string reason;
  int refusal = CheckStatement(ts, statement, &reason);
  if (refusal != 0) return Refuse(ts, connection, refusal, reason);
  if (std::ostream* out = ts->DebugLine(TraceCategorySsqlQueryRequest())) *out << "profile=" << profile << "; query=" << statement << "\n";

  std::string program = QueryProgram();
  std::vector<std::string> arguments{program};
  for (const sstring& argument : VedIvuzidarInfoArguments()) arguments.push_back(argument.text);
  arguments.insert(arguments.end(),
                   {"-p", profile, "-a", "esq", "-v", "e", "-volatile.metaprofile", "true", "-sq", statement});
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must not change or go away before the spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; the copy that dup2
  // puts on descriptor 1 does not carry the flag, so this child keeps it.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    SetErrorParameter(ts, 1, EscapeDollars(sstring(program.c_str())));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_EXECUTE_COMMAND");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  pid_t child = -1;
  int spawnError = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or the read in RelayFramedOutput would not see the end
  // of the output.
  close(pipeFds[1]);
  if (spawnError != 0) {
    close(pipeFds[0]);
    SetErrorParameter(ts, 1, EscapeDollars(sstring(program.c_str())));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_EXECUTE_COMMAND");
  }
  if (!Send(ts, connection, "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nConnection: close\r\n\r\n")) {
    close(pipeFds[0]);
    StopChild(child);
    return true;
  }
  // The result is not needed: the connection is already marked as ending, and the request counts
  // as answered either way.
  RelayFramedOutput(ts, connection, pipeFds[0], child);
  return true;
}
