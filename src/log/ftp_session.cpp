/*
 * Carries out FTP for a FileTransferSession: one control connection takes commands and replies,
 * and a listing or a file gets a data connection of its own, passive or active. A transfer runs in
 * a fixed order: prepare the data connection, send LIST or RETR, accept the server's connection
 * when active, read until the server closes it, then take the final reply. transferReplyRead tells
 * whether that final reply has already come off the control connection, so it is not waited for
 * twice. currentDirectory follows the server's folder and lets later paths be shortened. Listings
 * are parsed line by line with two patterns.
 */
#include "log/ftp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/server_response.h"
#include "net/unix_socket.h"

namespace {

const char kLabel[] = "FTP";
// A folder listing longer than this is refused rather than held in memory.
constexpr int64_t kMaximumListingBytes = 64LL * 1024 * 1024;
// The attempts follow one another without a pause, and only the errno of the last one is reported.
constexpr int kPassiveAttempts = 3;

// Groups: 1 type, 2 size, 3 date, 4 name. "-rw-r--r-- 1 bob staff 2048 Jan 5 10:30 a.log" gives
// "-", "2048", "Jan 5 10:30" and "a.log". The second date form allows several blanks before a
// four-digit year. A line starting with another type letter, such as "l" for a link, does not
// match.
const char kUnixPattern[] =
    "^([d-])[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +([0-9]+) ([A-Z][a-z][a-z] *[0-9]+ [0-9:]+|[A-Z][a-z][a-z] *[0-9]+ "
    "*[0-9][0-9][0-9][0-9]) (.*)$";
// Groups: 1 to 3 date, 4 and 5 time, 6 AM or PM, 7 size or "<DIR>", 8 name. "01-05-24 10:30AM
// <DIR> logs" gives "<DIR>" in group 7 and "logs" in group 8. The year must have two digits.
const char kDosPattern[] =
    "^([0-9][0-9])-([0-9][0-9])-([0-9][0-9]) +([0-9][0-9]):([0-9][0-9])(AM|PM) +([^ ]+) +([^ ].*)$";

// The static local keeps the category after the first call, so the letter is looked up once.
int DebugTFtpSession() {
  static const int category = DebugCategoryOfLetter('t');
  return category;
}
int DebugTT() {
  static const int category = DebugCategoryOfLetter('T');
  return category;
}

// The address of one end of a connected socket as dotted text; "" when unknown.
sstring SocketAddress(int handle, bool peer) {
  struct sockaddr_in address;
  socklen_t size = sizeof address;
  memset(&address, 0, sizeof address);
  int status = peer ? getpeername(handle, reinterpret_cast<struct sockaddr*>(&address), &size)
                    : getsockname(handle, reinterpret_cast<struct sockaddr*>(&address), &size);
  // Only IPv4 is reported. On "" the passive path connects to the host by name, and the active
  // path binds to any local address.
  if (status != 0 || address.sin_family != AF_INET) return sstring();
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return sstring();
  return sstring(text);
}

// A number as the reply parsers read one: blanks skipped, digits up to the first other
// character (none: 0). *end is left after the digits.
int64_t ReadNumber(const char* p, const char** end) {
  while (*p == ' ' || *p == '\t') p++;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    // Digits past this bound are skipped but not added, so n cannot overflow: the largest result
    // is 9999999999, from 999999999 followed by another 9.
    if (n < 1000000000) n = n * 10 + (*p - '0');
  }
  *end = p;
  return n;
}

// A size from a listing, as a 64-bit number (sizes beyond it are capped).
int64_t SizeOf(const std::string& digits) {
  int64_t n = 0;
  for (char c : digits) {
    // The DOS pattern takes any word as the size, so text that is not a number arrives here and
    // counts as 0.
    if (c < '0' || c > '9') return 0;
    // Tested before the multiplication, which would otherwise overflow. The bound leaves room for
    // a last digit of 9, so a few values just below INT64_MAX are capped too.
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The cast to unsigned lets bytes from 0x80 up pass, as in UTF-8 names; as signed characters they
// would be negative and count as control characters.
bool HasControlCharacter(const sstring& text) {
  for (const char* p = text.text; *p; p++) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
  }
  return false;
}

// Holds one compiled expression for its lifetime. Compiling, matching and freeing are each done
// with regexMutex held, and the lock is taken anew for each line matched.
class CompiledPatternFtpSession {
 public:
  CompiledPatternFtpSession(ThreadStruct* ts, const char* pattern, const char* failure) {
    MutexLockHolder hold(regexMutex);
    // When this raises, the destructor does not run, so regfree is never called on an expression
    // that failed to compile.
    if (regcomp(&expression_, pattern, REG_EXTENDED) != 0) RAISE_MESSAGE(ts, failure);
  }
  ~CompiledPatternFtpSession() {
    MutexLockHolder hold(regexMutex);
    regfree(&expression_);
  }
  // Fills groups with offsets into line. Entry 0 is the whole match, so count must exceed the
  // highest group wanted by at least one, and groups must have room for count entries.
  bool Match(const std::string& line, regmatch_t* groups, size_t count) {
    MutexLockHolder hold(regexMutex);
    return regexec(&expression_, line.c_str(), count, groups, 0) == 0;
  }

 private:
  regex_t expression_;
};

// The offsets are valid only for the line that was matched. A group that took no part has rm_so of
// -1 and gives an empty string.
std::string Group(const std::string& line, const regmatch_t& group) {
  if (group.rm_so < 0) return std::string();
  return line.substr(static_cast<size_t>(group.rm_so), static_cast<size_t>(group.rm_eo - group.rm_so));
}

}  // namespace

// The whole login runs in the constructor, so a session that exists has been logged in.
FTPSession::FTPSession(ThreadStruct* ts, const sstring& host, const sstring& username, const sstring& password,
                       bool passive)
    : FileTransferSession(ts, host, username, password), passive(passive) {
  try {
    Connect(ts);
  } catch (...) {
    // The destructor does not run for an object that was never made.
    delete controlSocket;
    controlSocket = nullptr;
    throw;
  }
}

// Sends no QUIT and waits for no reply, so it also suits a session whose connection has broken;
// Close is the orderly way out. CloseListeningSocket may write a debug line through owner, so
// owner must still exist here.
FTPSession::~FTPSession() {
  CloseListeningSocket();
  delete dataSocket;
  delete controlSocket;
}

// ---------------------------------------------------------------------------------------
// The control connection

void FTPSession::SendCommand(const sstring& command, const char* shown) {
  if (HasControlCharacter(command)) {
    // A line end inside an argument would end the command early and send the rest as a
    // command of its own.
    int64_t space = command.FindChar(' ');
    // Only the word before the first blank goes into the message: for a PASS command that is
    // "PASS", which leaves the password out.
    SetErrorParameter(owner, 1, space < 0 ? command : command.Substring(0, space));
    RAISE_MESSAGE(owner, "$lang_messages.ERROR_FTP_COMMAND_TEXT");
  }
  if (std::ostream* out = owner->DebugLine(DebugTT())) *out << "Sent command: " << (shown ? shown : command.text) << "\n";
  std::string line = std::string(command.text) + "\r\n";
  // Written without the socket's own trace, which would show a password.
  bool sent = controlSocket != nullptr &&
              controlSocket->WriteBytes(owner, line.data(), static_cast<int64_t>(line.size()), false);
  if (!line.empty()) memset(line.data(), 0, line.size());
  if (!sent) {
    SetErrorParameter(owner, 1, host);
    SetErrorParameter(owner, 2, DecimalText(port));
    RAISE_MESSAGE(owner, "$lang_messages.ERROR_SOCKET_WRITE_FAILED");
  }
}

// The arguments are reply prefixes: "2" accepts any 2xx reply, "200" only that code. This form
// raises on another reply; the direct calls that pass false get an empty reply instead and then
// clear controlSocket->failed.
sstring FTPSession::Expect(const char* e1, const char* e2, const char* e3, const char* e4) {
  return ReadExpectedServerResponse(owner, controlSocket, kLabel, true, e1, e2, e3, e4);
}

void FTPSession::Connect(ThreadStruct* ts) {
  // 21 is the standard FTP control port. This comes before the socket is made, which needs both
  // host and port.
  port = SplitHostAndPort(host, 21);
  controlSocket = new UnixSocket(ts, host.text, port, false, true, false);
  controlSocket->timeout = timeoutSeconds;
  // Both ends are noted here for the data connections later: the peer address is where passive
  // mode connects and what active mode checks callers against, and the local address is what
  // active mode binds to.
  peerAddress = SocketAddress(controlSocket->socketid, true);
  localAddress = SocketAddress(controlSocket->socketid, false);

  // Any complete reply is read first, so that a connection closed before the greeting
  // is told apart from a greeting that is not "220".
  sstring greeting = ReadExpectedServerResponse(ts, controlSocket, kLabel, false, "");
  controlSocket->failed = false;
  if (greeting.IsEmpty()) {
    SetErrorParameter(ts, 1, host);
    SetErrorParameter(ts, 2, greeting);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_FTP_SERVER_REFUSED_CONNECTION");
  }
  if (!greeting.StartsWith("220")) {
    SetErrorParameter(ts, 1, sstring(kLabel));
    SetErrorParameter(ts, 2, greeting);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
  }
  SendCommand(sstring("USER ") + username);
  Expect("331");
  SendCommand(sstring("PASS ") + password, "PASS ****");
  Expect("230");
  // Binary transfer. In text mode a server may translate line ends, which would change byte counts
  // and ruin compressed files.
  SendCommand("TYPE I");
  Expect("200");
}

void FTPSession::ReadTransferReply() {
  // Read, whatever it says: a refusal raises, but is not waited for again.
  transferReplyRead = true;
  Expect("2");
}

void FTPSession::Close() {
  CloseDataSocket();
  CloseListeningSocket();
  // With the control connection already closed there is nobody to say goodbye to, so a second
  // Close does nothing more.
  if (controlSocket == nullptr || !controlSocket->open) return;
  SendCommand("QUIT");
  // Nearly any reply will do, since the session ends either way. "22" covers the usual 221, and
  // also a 226 still waiting from a transfer.
  Expect("4", "22", "5", "1");
  controlSocket->Close();
}

// ---------------------------------------------------------------------------------------
// Data connections

void FTPSession::CloseDataSocket() {
  if (dataSocket == nullptr) return;
  delete dataSocket;
  // Read takes a null dataSocket to mean no data, and the destructor deletes the pointer again, so
  // it must not be left dangling.
  dataSocket = nullptr;
}

void FTPSession::CloseListeningSocket() {
  if (listeningSocket < 0) return;
  if (std::ostream* out = owner->DebugLine(DebugTFtpSession())) *out << "Closing listeningSocket " << listeningSocket << "\n";
  close(listeningSocket);
  // Marks the socket as closed. A second close could hit an unrelated descriptor that has since
  // been given the same number.
  listeningSocket = -1;
}

// Must run before LIST or RETR is sent, since PASV or PORT applies to the transfer that follows.
// In passive mode dataSocket is connected on return; in active mode only listeningSocket exists,
// and AcceptDataConnection makes dataSocket once the server has answered the command.
void FTPSession::SetUpDataConnection() {
  CloseDataSocket();
  CloseListeningSocket();
  if (passive) {
    OpenPassiveDataConnection();
  } else {
    OpenActiveDataConnection();
  }
}

void FTPSession::OpenPassiveDataConnection() {
  SendCommand("PASV");
  sstring reply = Expect("22");
  int64_t open = reply.FindChar('(');
  if (open < 0) {
    sstring message = sstring("FTP server error; invalid passive mode response: ") + EscapeForMessage(reply);
    RAISE_MESSAGE(owner, message.text);
  }
  int64_t numbers[6] = {0, 0, 0, 0, 0, 0};
  const char* p = reply.text + open + 1;
  for (int i = 0; i < 6; i++) {
    const char* end = p;
    numbers[i] = ReadNumber(p, &end);
    // Any single character separates two numbers. Stopping at the end of the text keeps p from
    // stepping past the terminator; numbers not reached stay 0.
    if (*end == 0) break;
    p = end + 1;
  }
  // The last two numbers are the high and low byte of the port: 195,80 gives 195 * 256 + 80 =
  // 50000. The remainder keeps oversized numbers within 16 bits: 300,0 gives 76800, which becomes
  // 11264.
  uint16_t dataPort = static_cast<uint16_t>((numbers[4] * 256 + numbers[5]) % 65536);
  std::string offered = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                        std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
  // The data connection goes where the control connection goes: a server naming
  // another host would have this side connect to it on the server's behalf.
  sstring address = peerAddress.IsEmpty() ? host : peerAddress;
  if (offered != address.text) {
    if (std::ostream* out = owner->DebugLine(DebugTFtpSession()))
      *out << "The passive mode reply names " << offered << "; connecting to the server's own address " << address
           << "\n";
  }
  if (std::ostream* out = owner->DebugLine(DebugTFtpSession())) *out << "Opening socket on " << address << ":" << dataPort << "\n";
  int error = 0;
  for (int attempt = 0; attempt < kPassiveAttempts; attempt++) {
    UnixSocket* socket = new UnixSocket(owner, address.text, dataPort, false, false, false);
    // Saved at once, because deleting the failed socket or a later call may change errno.
    error = errno;
    if (!socket->failed) {
      socket->timeout = timeoutSeconds;
      dataSocket = socket;
      // The new transfer owes one final reply.
      transferReplyRead = false;
      return;
    }
    delete socket;
  }
  SetErrorParameter(owner, 1, DecimalText(dataPort));
  SetErrorParameter(owner, 2, address);
  SetErrorParameter(owner, 3, ErrnoText(error));
  RAISE_MESSAGE(owner, "$lang_messages.ERROR_CANT_CREATE_SOCKET");
}

void FTPSession::OpenActiveDataConnection() {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname below finds out which one.
  address.sin_port = 0;
  // Binding to the local end of the control connection makes PORT name an address the server
  // already talks to.
  if (inet_pton(AF_INET, localAddress.text, &address.sin_addr) != 1) address.sin_addr.s_addr = htonl(INADDR_ANY);
  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) RAISE_MESSAGE(owner, "Couldn't find an available port for FTP data socket");
  int on = 1;
  setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct linger lingering = {1, 5};
  setsockopt(handle, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
  if (bind(handle, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(handle);
    RAISE_MESSAGE(owner, "Couldn't find an available port for FTP data socket");
  }
  socklen_t size = sizeof address;
  if (getsockname(handle, reinterpret_cast<struct sockaddr*>(&address), &size) != 0 || listen(handle, 3) != 0) {
    close(handle);
    RAISE_MESSAGE(owner, "Can't listen on socket");
  }
  // Stored only when the socket is listening. Until then the failure paths close handle
  // themselves; afterwards CloseListeningSocket does it.
  listeningSocket = handle;
  unsigned dataPort = ntohs(address.sin_port);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  std::string command = std::string("PORT ") + text;
  for (char& c : command) {
    if (c == '.') c = ',';
  }
  command += ',';
  // PORT wants the address and port as comma-separated bytes, high byte first: port 50000 is sent
  // as 195,80.
  command += std::to_string(dataPort / 256);
  command += ',';
  command += std::to_string(dataPort % 256);
  // Sent only after listen, so the server may connect as soon as it has the address.
  SendCommand(sstring(command.c_str()));
  Expect("200");
  transferReplyRead = false;
}

void FTPSession::AcceptDataConnection() {
  // One deadline covers the whole wait, so connections that are turned away do not extend it.
  int64_t deadline = MicrosecondClock() + timeoutSeconds * 1000000LL;
  for (;;) {
    int64_t left = (deadline - MicrosecondClock()) / 1000;
    if (left <= 0) break;
    struct pollfd entry = {listeningSocket, POLLIN, 0};
    // The wait is in milliseconds and capped at 1000000 so that it fits an int; a longer timeout
    // is served by further rounds of the loop.
    int ready = poll(&entry, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out or failed goes back to the deadline check, which alone ends the wait.
    if (ready <= 0) continue;
    struct sockaddr_in from;
    socklen_t size = sizeof from;
    int handle = accept4(listeningSocket, reinterpret_cast<struct sockaddr*>(&from), &size, SOCK_CLOEXEC);
    if (handle < 0) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // Only the server may deliver the data; anyone else who connects first is turned away.
    if (!peerAddress.IsEmpty() && peerAddress != text) {
      if (std::ostream* out = owner->DebugLine(DebugTFtpSession()))
        *out << "Refusing a data connection from " << text << "; the server is " << peerAddress << "\n";
      close(handle);
      continue;
    }
    // One connection serves the transfer, so no others are let in after it.
    CloseListeningSocket();
    dataSocket = new UnixSocket(owner, handle, false);
    dataSocket->timeout = timeoutSeconds;
    return;
  }
  CloseListeningSocket();
  SetErrorParameter(owner, 1, host);
  SetErrorParameter(owner, 2, DecimalText(timeoutSeconds));
  RAISE_MESSAGE(owner, "$lang_messages.ERROR_FTP_NO_DATA_CONNECTION");
}

// Does not return. openPathname must already be set, as it is the first part of the message;
// ListDirectory and OpenFile set it before any data is read.
void FTPSession::RaiseTransferFailed(const char* reasonKey) {
  CloseDataSocket();
  CloseListeningSocket();
  SetErrorParameter(owner, 1, openPathname);
  SetErrorParameter(owner, 2, host);
  SetErrorParameter(owner, 3, DecimalText(timeoutSeconds));
  RAISE_MESSAGE(owner, reasonKey);
}

// ---------------------------------------------------------------------------------------
// Listings

void FTPSession::ListDirectory(ConfigNode* result) {
  SetUpDataConnection();
  SendCommand("LIST");
  sstring reply = Expect("125", "150", "550");
  if (reply.StartsWith("550")) {
    // No such folder: nothing to list.
    CloseDataSocket();
    CloseListeningSocket();
    return;
  }
  // In active mode the server connects only after taking the command, so this cannot come before
  // the reply.
  if (!passive) AcceptDataConnection();

  openPathname = currentDirectory.IsEmpty() ? sstring("(listing)") : currentDirectory;
  std::string listing;
  char buffer[10000];
  for (;;) {
    // The final reply can arrive while data is still being read. Looking for it in each round
    // makes a reported failure raise at once.
    if (!transferReplyRead && controlSocket->DataAvailableForReading()) ReadTransferReply();
    if (dataSocket->remoteClose) break;
    if (std::ostream* out = owner->DebugLine(DebugTFtpSession())) *out << "Reading more of the file list from data socket\n";
    int64_t n = dataSocket->Read(buffer, sizeof buffer);
    if (n > 0) {
      listing.append(buffer, static_cast<size_t>(n));
      if (std::ostream* out = owner->DebugLine(DebugTFtpSession()))
        *out << "Got (additional) data response: " << std::string(buffer, static_cast<size_t>(n)) << "\n";
      // Checked after the append, so the text can exceed the limit by at most one buffer before it
      // is refused.
      if (static_cast<int64_t>(listing.size()) > kMaximumListingBytes) {
        CloseDataSocket();
        SetErrorParameter(owner, 1, host);
        SetErrorParameter(owner, 2, DecimalText(kMaximumListingBytes));
        RAISE_MESSAGE(owner, "$lang_messages.ERROR_FTP_LISTING_TOO_LARGE");
      }
      continue;
    }
    // A read that brings nothing but did not time out goes round again, where remoteClose decides
    // whether the listing is complete.
    if (dataSocket->timedOut) RaiseTransferFailed("$lang_messages.ERROR_FTP_TRANSFER_STALLED");
  }
  if (std::ostream* out = owner->DebugLine(DebugTFtpSession())) *out << "Got total data response: " << listing << "\n";
  CloseDataSocket();
  if (!transferReplyRead) ReadTransferReply();
  ParseFTPListing(owner, sstring(listing.c_str(), static_cast<int64_t>(listing.size())), currentDirectory, result);
}

// Returns the number of entries added, which are numbered from 0 in listing order. Lines that fit
// neither pattern, such as "total 12", are skipped and use up no number.
int64_t ParseFTPListing(ThreadStruct* ts, const sstring& listing, const sstring& currentDirectory, ConfigNode* result) {
  CompiledPatternFtpSession unixStyle(ts, kUnixPattern, "Internal Error: Error compiling FTP LIST regular expression");
  CompiledPatternFtpSession dosStyle(ts, kDosPattern, "Internal Error: Error compiling FTP LIST regular expression 2");
  std::string text(listing.text, static_cast<size_t>(listing.length));
  int64_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line counts even without a line end.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    regmatch_t groups[10];
    std::string name;
    std::string size;
    bool isDirectory = false;
    if (unixStyle.Match(line, groups, 6)) {
      isDirectory = Group(line, groups[1]) == "d";
      size = Group(line, groups[2]);
      name = Group(line, groups[4]);
    } else if (dosStyle.Match(line, groups, 10)) {
      size = Group(line, groups[7]);
      isDirectory = size == "<DIR>";
      name = Group(line, groups[8]);
    } else {
      continue;
    }
    sstring label(name.c_str());
    // The full path is built from the folder given: "logs" and "a.log" make "logs/a.log". A DOS
    // folder has no size and gets 0, while a Unix folder keeps the number on its line.
    AppendDirectoryEntry(ts, result, count, label, currentDirectory + "/" + label, isDirectory,
                         isDirectory && size == "<DIR>" ? 0 : SizeOf(size));
    count++;
  }
  return count;
}

// ---------------------------------------------------------------------------------------
// Folders and files

void FTPSession::ChangeDirectory(const sstring& directory) {
  if (directory == currentDirectory) {
    if (std::ostream* out = owner->DebugLine(DebugTFtpSession()))
      *out << "Not changing directory to " << directory << ", because we're already there\n";
    return;
  }
  if (directory.IsEmpty()) return;
  // A folder named from the same origin as the current one (as listed entries are) is
  // reached from where the server is now.
  sstring argument = directory;
  // With the server in "/var/log", a request for "/var/log/web" is sent as "CWD web".
  sstring rest;
  if (!currentDirectory.IsEmpty() && IsRemotePathUnder(directory, currentDirectory, &rest) && !rest.IsEmpty())
    argument = rest;
  SendCommand(sstring("CWD ") + argument);
  sstring reply = ReadExpectedServerResponse(owner, controlSocket, kLabel, false, "250");
  if (!reply.IsEmpty()) {
    // Changed only once the server has agreed. The shortcut above and the trimming in OpenFile
    // both rely on it naming the server's real folder.
    currentDirectory = ResolveRemoteDirectory(currentDirectory, argument);
    return;
  }
  // The refusal was expected as a possibility, so the failure mark is cleared before the second
  // try, which names the full directory from the root: "logs" is retried as "/logs". If that is
  // refused too, Expect raises and currentDirectory stays as it was.
  controlSocket->failed = false;
  SendCommand(sstring("CWD /") + directory);
  Expect("250");
  currentDirectory = sstring("/") + directory;
}

// Returns true when the server refuses the file and false when it is open and ready for Read.
// Other failures raise.
bool FTPSession::OpenFile(const sstring& pathname) {
  SetUpDataConnection();
  if (pathname.IsEmpty()) {
    CloseDataSocket();
    CloseListeningSocket();
    RAISE_MESSAGE(owner, "$lang_messages.ERROR_NO_FTP_FILENAME_SPECIFIED");
  }
  sstring trimmed = pathname;
  if (IsRemotePathUnder(pathname, currentDirectory, &trimmed)) {
    if (std::ostream* out = owner->DebugLine(DebugTFtpSession()))
      *out << "Trimmed pathname from '" << pathname << "' to '" << trimmed << "' because we're in '"
           << currentDirectory << "'\n";
  } else {
    trimmed = pathname;
  }
  openPathname = pathname;
  SendCommand(sstring("RETR ") + trimmed);
  // 4xx and 5xx are accepted here so that a refusal becomes a return value instead of an error.
  sstring reply = Expect("1", "4", "5");
  bool refused = reply.StartsWithChar('4') || reply.StartsWithChar('5');
  if (refused) {
    // A refused transfer may have ended the data connection prepared for it.
    SetUpDataConnection();
    // The second try names the file from the server's root: "logs/a.log" becomes "/logs/a.log".
    SendCommand(sstring("RETR /") + trimmed);
    reply = Expect("1", "4", "5");
    refused = reply.StartsWithChar('4') || reply.StartsWithChar('5');
  }
  if (refused) {
    CloseDataSocket();
    CloseListeningSocket();
    return true;
  }
  // For a short file the final reply may arrive together with the first, as in "150 Opening"
  // followed by "226 Done". It has then been consumed, and waiting for another would stall.
  if (reply.Contains("\n2")) transferReplyRead = true;
  if (!passive) AcceptDataConnection();
  foundEOF = false;
  fileOpen = true;
  return false;
}

// Fills the buffer as far as it can, so a count below size means the end of the file; later calls
// return 0.
int64_t FTPSession::Read(char* buffer, int64_t size) {
  if (foundEOF || dataSocket == nullptr) {
    if (std::ostream* out = owner->DebugLine(DebugTFtpSession()))
      *out << "On socket " << static_cast<const void*>(dataSocket)
           << " remoteClose=1 and timedOut=0; but foundEOF is already true; doing nothing\n";
    return 0;
  }
  int64_t count = 0;
  while (count < size) {
    if (!transferReplyRead && controlSocket->DataAvailableForReading()) ReadTransferReply();
    if (dataSocket->remoteClose) break;
    if (std::ostream* out = owner->DebugLine(DebugTFtpSession())) *out << "Trying to read " << size - count << " bytes\n";
    int64_t n = dataSocket->Read(buffer + count, size - count);
    if (std::ostream* out = owner->DebugLine(DebugTFtpSession())) *out << "bytesRead: " << n << "\n";
    if (n > 0) {
      count += n;
      continue;
    }
    // Silence is a failed transfer, never the end of the file.
    if (dataSocket->timedOut) RaiseTransferFailed("$lang_messages.ERROR_FTP_TRANSFER_STALLED");
  }
  // A full buffer says nothing about the end. A 20000-byte file read 10000 bytes at a time gives
  // two full reads, and a third call finds the connection closed and returns 0.
  if (count == size) return count;
  if (std::ostream* out = owner->DebugLine(DebugTFtpSession()))
    *out << "On socket " << static_cast<const void*>(dataSocket) << " remoteClose=" << dataSocket->remoteClose
         << " and timedOut=" << dataSocket->timedOut << "; setting foundEOF to true\n";
  // Set before the final reply is read, so if that reply raises, a later Read returns 0 and does
  // not touch the connection again. The bytes of the raising call are not reported to the caller.
  foundEOF = true;
  CloseListeningSocket();
  // The data ends here only when the server confirms the transfer; a 4xx or 5xx reply
  // (aborted, local error) raises.
  if (!transferReplyRead) ReadTransferReply();
  return count;
}

void FTPSession::CloseFile() {
  if (std::ostream* out = owner->DebugLine(DebugTFtpSession())) *out << "Closing FTP file\n";
  // Closed before any reply is awaited: with the data connection gone, the server stops sending
  // and reports on the transfer.
  CloseDataSocket();
  CloseListeningSocket();
  bool wasOpen = fileOpen;
  // Cleared before the reads below, which may raise, so that a repeated CloseFile does not wait
  // for the same reply.
  fileOpen = false;
  // No reply is owed when it was read along the way or when no file was opened, as after a
  // refusal.
  if (transferReplyRead || !wasOpen) return;
  if (foundEOF) {
    ReadTransferReply();
    return;
  }
  // Closed before the end: the server reports the transfer aborted (or done, when the
  // last bytes were already sent).
  ReadExpectedServerResponse(owner, controlSocket, kLabel, false, "2", "4", "5");
  controlSocket->failed = false;
  // The reply counts as taken whatever it said, because a file given up early has no result to
  // check.
  transferReplyRead = true;
}
