/*
 * Carries TCP or UDP traffic over one non-blocking IPv4 handle, plain or through an OpenSSL
 * session laid over it. A client object resolves and connects in its constructor and can start TLS
 * there or later; an accepted handle is wrapped as the server side, whose handshake runs inside
 * the first reads and writes. Waiting is done by WaitFor against a deadline: Receive loops around
 * it, while ReadAvailable and Write return at once and leave the waiting to their caller. A read
 * that finds the stream ended goes through PeerClosed, and Close ends session and handle and may
 * be called again.
 */
#include "net/unix_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/get_hostname.h"
#include "net/networking.h"
#include "net/tls_contexts.h"

namespace {

int TraceCategory() { return DebugCategoryOfLetter('T'); }
int TLSCategoryUnixSocket() { return DebugCategoryOfLetter('t'); }

const void* Identity(const PISocket* socket) { return static_cast<const void*>(socket); }

// ---- A BIO over a socket handle that never raises SIGPIPE ----
// The library's own socket BIO writes with write(), which raises SIGPIPE on a closed
// connection; this one sends with MSG_NOSIGNAL. The handle is not closed with the BIO.

int HandleOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// EINTR counts as "try again" like a full or empty socket buffer, so an interrupted call is never
// taken for a broken connection.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int SocketBioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = send(HandleOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  // Without the retry flag the TLS library would take a full send buffer for a fatal error; with
  // it, SSL_get_error answers SSL_ERROR_WANT_WRITE and the caller can wait.
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(HandleOf(bio), data, static_cast<size_t>(length), 0);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketBioControl(BIO* bio, int command, long number, void* pointer) {
  (void)number;
  switch (command) {
    // Nothing is buffered in this BIO, but the flush must still report success: the TLS library
    // flushes during the handshake and treats 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = HandleOf(bio);
      return HandleOf(bio);
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* bio) {
  // The library refuses to read or write through a BIO that isn't marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Made once, on first use, and shared by the BIOs of all sockets for the life of the process.
  // The descriptor type lets the library find the handle through BIO_C_GET_FD.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "quorlin socket");
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioControl);
    BIO_meth_set_create(m, SocketBioCreate);
    return m;
  }();
  return method;
}

BIO* NewSocketBio(int handle) {
  BIO* bio = BIO_new(SocketBioMethod());
  // The handle number itself is stored in the data pointer, so there is nothing to allocate or
  // free. HandleOf reverses the cast.
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
  return bio;
}

void MakeNonBlocking(int handle) {
  // The present flags are read first and added to, so that others already set on the handle
  // survive. Connect needs no such call because it asks for both properties when it creates the
  // socket.
  int flags = fcntl(handle, F_GETFL);
  if (flags >= 0) fcntl(handle, F_SETFL, flags | O_NONBLOCK);
  int fdFlags = fcntl(handle, F_GETFD);
  if (fdFlags >= 0) fcntl(handle, F_SETFD, fdFlags | FD_CLOEXEC);
}

// SSL_read and SSL_write take an int length. A request for 3221225472 bytes becomes 2147483647,
// and the caller sees from the returned count that less was moved.
int64_t ClampToInt(int64_t n) { return n > INT_MAX ? INT_MAX : n; }

}  // namespace

int64_t ConfiguredMaximumLineLength(ThreadStruct* ts) {
  ConfigNode* preferences = ts != nullptr && ts->gs != nullptr ? ts->gs->preferences : nullptr;
  ConfigNode* node =
      preferences != nullptr ? preferences->GetSubnode(ts, "network.maximum_line_length", false, false) : nullptr;
  const char* text = node != nullptr ? node->GetStringValue(ts) : "";
  // At most 14 digits are accepted, which always fit in 64 bits. "5000" gives 5000, while "", "0",
  // "-5" and "12k" give 0 here and so the default below.
  int64_t length = IsAllDigits(text) && *text != 0 && strlen(text) < 15 ? parse_signed_decimal(text) : 0;
  return length > 0 ? length : PISocket::kDefaultMaximumLineLength;
}

// ---- Construction ----

UnixSocket::UnixSocket(ThreadStruct* ts, const char* host, uint16_t port, bool datagram,
                       bool raiseOnFailure, bool useSSL)
    : PISocket(ts) {
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Creating UnixSocket " << Identity(this) << " for " << host << ":" << port << "\n";
  InitializeNetworking(ts);
  this->datagram = datagram;
  this->host = host;
  this->port = port;
  maximumLineLength = ConfiguredMaximumLineLength(ts);
  remoteClose = false;
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Set remoteClose=0 for UnixSocket " << Identity(this) << "\n";
  // An empty host name makes an object without a connection; neither Connect nor TLS runs.
  if (this->host.IsEmpty()) return;
  Connect(ts, raiseOnFailure);
  // With raiseOnFailure false, Connect returns normally after a failure, so open and failed must
  // be checked before a handshake is tried on a closed handle.
  if (useSSL && open && !failed) StartClientTLS(ts, host);
}

// Takes over the handle: the destructor closes it, and so does each failure raised while TLS is
// set up, so the caller must not close it again after such an error.
UnixSocket::UnixSocket(ThreadStruct* ts, int socketid, bool useSSL) : PISocket(ts) {
  this->socketid = socketid;
  maximumLineLength = ConfiguredMaximumLineLength(ts);
  MakeNonBlocking(socketid);
  if (std::ostream* out = ts->DebugLine(TraceCategory()))
    *out << "Created UnixSocket " << Identity(this) << " for socketid " << socketid
         << "; set remoteClose=false\n";
  if (!useSSL) return;
  SSL_CTX* context;
  // When a constructor throws, its own destructor doesn't run, so the handle has to be closed here
  // before the error goes on.
  try {
    context = GetSSLServerContext(ts);
  } catch (...) {
    Close();
    throw;
  }
  SSL* session = SSL_new(context);
  BIO* bio = session != nullptr ? NewSocketBio(socketid) : nullptr;
  if (bio == nullptr) {
    if (session != nullptr) SSL_free(session);
    std::string text = std::string("Error creating SSL session: ") +
                       EscapeExpressionMarkers(DumpSSLErrorQueue(ts)).text;
    Close();
    RAISE_MESSAGE(ts, text.c_str());
  }
  if (std::ostream* out = ts->DebugLine(TLSCategoryUnixSocket()))
    *out << "Got SSL state: " << static_cast<const void*>(session) << "\n";
  // Partial writes let SSL_write return after part of the data, as Write's callers must expect
  // anyway. The moving buffer lets a write that had to wait be repeated from another address, but
  // it must still offer the same bytes.
  SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The session now owns the BIO, used for both directions, and SSL_free releases it; sslBio is
  // only a borrowed pointer.
  SSL_set_bio(session, bio, bio);
  // Only the role is set. The handshake proceeds with later SSL_read and SSL_write calls, so a
  // slow client doesn't hold up this constructor.
  SSL_set_accept_state(session);
  sslSession = session;
  sslBio = bio;
  this->useSSL = true;
  if (std::ostream* out = ts->DebugLine(TLSCategoryUnixSocket())) *out << "Connected SSL context to connection socket\n";
}

UnixSocket::~UnixSocket() { Close(); }

void UnixSocket::Connect(ThreadStruct* ts, bool raiseOnFailure) {
  // Resolving and parsing come before the socket is created, so an error raised there leaves no
  // handle to close.
  sstring address = ResolveHostnameToIP(ts, host.text);
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (inet_pton(AF_INET, address.text, &target.sin_addr) != 1) {
    // A text of digits and dots that is no address (such as 999.1.2.3).
    SetErrorParameter(ts, 1, host);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_HOSTNAME");
  }
  int type = (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  socketid = socket(AF_INET, type, 0);
  int error = 0;
  if (socketid < 0) {
    error = errno;
  } else {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "Created socketid=" << socketid << " for UnixSocket " << Identity(this) << "\n";
    if (connect(socketid, reinterpret_cast<const struct sockaddr*>(&target), sizeof(target)) != 0) {
      error = errno;
      // A non-blocking connect normally reports EINPROGRESS and goes on in the background, as it
      // does after EINTR. The socket becomes ready on success and on failure alike, so SO_ERROR
      // decides: 0 for connected, or for example ECONNREFUSED, written straight into error.
      if (error == EINPROGRESS || error == EINTR) {
        int events = WaitFor(POLLOUT, DeadlineFromNow());
        if (events == 0) {
          error = ETIMEDOUT;
        } else if (events < 0) {
          // The fallback to EIO keeps a failed wait from leaving error at 0, which would count as
          // connected below.
          error = errno != 0 ? errno : EIO;
        } else {
          socklen_t size = sizeof(error);
          if (getsockopt(socketid, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
      }
    }
  }
  if (error == 0) {
    if (std::ostream* out = ts->DebugLine(TraceCategory())) *out << "Connected to socketid " << socketid << "\n";
    return;
  }
  if (socketid >= 0) {
    if (std::ostream* out = ts->DebugLine(TraceCategory()))
      *out << "closing socketid=" << socketid << " because of error\n";
  }
  Close();
  // This flag is the only report a caller gets when raiseOnFailure is false.
  failed = true;
  if (!raiseOnFailure) return;
  SetErrorParameter(ts, 1, DecimalText(port));
  SetErrorParameter(ts, 2, host);
  SetErrorParameter(ts, 3, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_CANT_CREATE_SOCKET");
}

void UnixSocket::StartClientTLS(ThreadStruct* ts, const char* peerName) {
  if (!partialResponse.IsEmpty()) {
    // Plain text that came after the server agreed to start TLS may have been put there
    // by anyone on the way; taken as a reply inside TLS it would answer for the server.
    sstring injected = partialResponse.length > 200 ? partialResponse.Substring(0, 200) + "..." : partialResponse;
    partialResponse = "";
    Close();
    SetErrorParameter(ts, 1, host);
    SetErrorParameter(ts, 2, DecimalText(port));
    SetErrorParameter(ts, 3, injected);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_DATA_BEFORE_TLS");
  }
  SSL_CTX* context;
  try {
    context = GetSSLClientContext(ts);
  } catch (...) {
    Close();
    throw;
  }
  // SSL_get_error consults this thread's error queue, so leftovers of earlier work must go before
  // the handshake.
  ERR_clear_error();
  SSL* session = SSL_new(context);
  BIO* bio = session != nullptr ? NewSocketBio(socketid) : nullptr;
  bool named = session != nullptr && bio != nullptr;
  if (named) {
    SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_bio(session, bio, bio);
    // The certificate must name the host that was asked for: a name (also sent as the
    // server name) or an address.
    struct in_addr ignored;
    // An address is matched against the certificate's address entries and sent without a server
    // name, since that TLS extension carries only host names. Either way the check is made by the
    // library during the handshake.
    if (inet_pton(AF_INET, peerName, &ignored) == 1) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), peerName) == 1;
    } else {
      named = SSL_set1_host(session, peerName) == 1 && SSL_set_tlsext_host_name(session, peerName) == 1;
    }
  } else if (bio != nullptr) {
    BIO_free(bio);
  }
  if (!named) {
    if (session != nullptr) SSL_free(session);
    std::string text = std::string("Error creating SSL session: ") +
                       EscapeExpressionMarkers(DumpSSLErrorQueue(ts)).text;
    Close();
    RAISE_MESSAGE(ts, text.c_str());
  }
  SSL_set_connect_state(session);
  if (std::ostream* out = ts->DebugLine(TLSCategoryUnixSocket())) *out << "Connected SSL context to connection socket\n";

  // One deadline covers the whole handshake, so a peer that answers in small pieces can't extend
  // it with each round trip.
  int64_t deadline = DeadlineFromNow();
  int result = 0;
  int code = SSL_ERROR_NONE;
  while (true) {
    result = SSL_do_handshake(session);
    if (result == 1) break;
    code = SSL_get_error(session, result);
    // Only the two "want" codes can be cured by waiting; any other gives 0 and ends the loop.
    // After a time-out, code still holds the want code, so the message then names
    // SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE.
    short wanted = code == SSL_ERROR_WANT_READ ? POLLIN : code == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (wanted == 0 || WaitFor(wanted, deadline) <= 0) break;
  }
  if (result == 1) {
    // The session joins the object only now. Until this point Close knows nothing of it, which is
    // why the failure paths call SSL_free themselves.
    sslSession = session;
    sslBio = bio;
    useSSL = true;
    return;
  }
  std::string text = "SSLconnect error; conres=" + std::to_string(result) + "; " + SSLErrorCodeName(code);
  long verified = SSL_get_verify_result(session);
  // A refused certificate shows up in the handshake merely as SSL_ERROR_SSL; the verify result
  // adds the reason, such as a host name that doesn't match.
  if (verified != X509_V_OK) text += std::string("; certificate verification failed: ") + X509_verify_cert_error_string(verified);
  ERR_clear_error();
  SSL_free(session);
  Close();
  text = EscapeExpressionMarkers(sstring(text.c_str())).text;
  RAISE_MESSAGE(ts, text.c_str());
}

PISocket* NewClientSocket(ThreadStruct* ts, const char* host, uint16_t port, bool datagram,
                          bool raiseOnFailure) {
  return new UnixSocket(ts, host, port, datagram, raiseOnFailure, false);
}

// ---- Waiting ----

int UnixSocket::WaitFor(short events, int64_t deadline) {
  // Returns the events that occurred, 0 when the deadline passed, or -1 with errno set. The
  // remaining time is computed anew on each round, so interruptions don't lengthen the wait. A
  // deadline already past still polls once, so data that is there is found.
  while (true) {
    int64_t remaining = deadline - MicrosecondClock();
    if (remaining < 0) remaining = 0;
    struct pollfd entry;
    entry.fd = socketid;
    entry.events = events;
    entry.revents = 0;
    struct timespec wait;
    // The clock counts microseconds: 1500000 remaining become 1 second and 500000000 nanoseconds.
    wait.tv_sec = static_cast<time_t>(remaining / 1000000);
    wait.tv_nsec = static_cast<long>((remaining % 1000000) * 1000);
    int n = ppoll(&entry, 1, &wait, nullptr);
    if (n > 0) {
      if ((entry.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
      }
      // This may be POLLERR or POLLHUP without the event asked for; the caller learns what
      // happened from its next call on the socket.
      return entry.revents;
    }
    if (n == 0) {
      if (remaining == 0) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

void UnixSocket::WaitForWriting(int64_t microseconds) {
  if (socketid < 0) return;
  WaitFor(tlsWantsRead ? POLLIN : POLLOUT, MicrosecondClock() + microseconds);
}

// ---- Reading and writing ----

void UnixSocket::PeerClosed() {
  if (std::ostream* out = owner->DebugLine(TraceCategory()))
    *out << "No data read-- looks like the remote socket (" << socketid << ") has closed\n";
  // Set before Close, which then skips the close_notify to a peer that is gone.
  remoteClose = true;
  Close();
}

int64_t UnixSocket::Read(void* buffer, int64_t size) { return ReadBefore(buffer, size, DeadlineFromNow()); }

int64_t UnixSocket::ReadBefore(void* buffer, int64_t size, int64_t deadline) {
  return Receive(buffer, size, deadline, false);
}

int64_t UnixSocket::PeekBefore(void* buffer, int64_t size, int64_t deadline) {
  return Receive(buffer, size, deadline, true);
}

int64_t UnixSocket::Receive(void* buffer, int64_t size, int64_t deadline, bool peek) {
  // Returns the bytes received, at least 1, or 0 for a time-out, a failed wait, a closed
  // connection or a size of 0. Only the time-out sets timedOut, and only an ended stream or a
  // failed receive closes the socket.
  if (!open || socketid < 0 || size <= 0) return 0;
  if (std::ostream* out = owner->DebugLine(TraceCategory()))
    *out << "Waiting up to " << timeout << " seconds for data to appear on socket " << socketid << "....\n";
  int request = static_cast<int>(ClampToInt(size));
  short wanted = POLLIN;
  while (true) {
    // Bytes the TLS session has already decrypted are there without any wait.
    bool buffered = useSSL && SSL_pending(sslSession) > 0;
    if (!buffered) {
      int events = WaitFor(wanted, deadline);
      if (events == 0) {
        if (std::ostream* out = owner->DebugLine(TraceCategory()))
          *out << "select() timed out waiting for data on socket " << socketid << "\n";
        timedOut = true;
        return 0;
      }
      if (events < 0) {
        if (std::ostream* out = owner->DebugLine(TraceCategory()))
          *out << "select() returned error waiting for data on socket " << socketid << "\n";
        return 0;
      }
    }
    if (std::ostream* out = owner->DebugLine(TraceCategory()))
      *out << "select() says there is now data available on socket " << socketid << "; reading it\n";
    int64_t n;
    if (useSSL) {
      if (std::ostream* out = owner->DebugLine(TLSCategoryUnixSocket()))
        *out << "Trying to read " << request << " from SSL socket [ssl=" << static_cast<const void*>(sslSession) << "]\n";
      int result = peek ? SSL_peek(sslSession, buffer, request) : SSL_read(sslSession, buffer, request);
      if (std::ostream* out = owner->DebugLine(TLSCategoryUnixSocket())) *out << "Read " << result << " from SSL socket\n";
      if (result > 0) {
        n = result;
      } else {
        int code = SSL_get_error(sslSession, result);
        // Being readable doesn't mean that a whole TLS record has arrived. The loop then waits for
        // the event the session names, still against the same deadline.
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
          // Part of a record, or the session must send before it can read on.
          wanted = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          continue;
        }
        ERR_clear_error();
        n = 0;
      }
    } else {
      ssize_t received = recv(socketid, buffer, static_cast<size_t>(size), peek ? MSG_PEEK : 0);
      if (received < 0 && WouldBlock(errno)) continue;
      n = received;
    }
    if (std::ostream* out = owner->DebugLine(TraceCategory()))
      *out << "Read " << n << " bytes from socket " << socketid << "\n";
    if (n > 0) return n;
    PeerClosed();
    return 0;
  }
}

int64_t UnixSocket::ReadAvailable(void* buffer, int64_t size) {
  // Unlike Receive, this tells the cases apart: 0 means nothing yet, try again later, and -1 means
  // the connection is closed. It never waits.
  if (!open || socketid < 0) return -1;
  if (size <= 0) return 0;
  tlsWantsWrite = false;
  int64_t n;
  if (useSSL) {
    int result = SSL_read(sslSession, buffer, static_cast<int>(ClampToInt(size)));
    if (result > 0) return result;
    int code = SSL_get_error(sslSession, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // Remembered for AwaitedEvent, so that the caller waits until the socket can send; waiting
      // for input could then last forever.
      tlsWantsWrite = code == SSL_ERROR_WANT_WRITE;
      return 0;
    }
    if (std::ostream* out = owner->DebugLine(TLSCategoryUnixSocket()))
      *out << "TLS read on socket " << socketid << " ended: " << SSLErrorCodeName(code) << "\n";
    ERR_clear_error();
    n = 0;
  } else {
    ssize_t received = recv(socketid, buffer, static_cast<size_t>(size), 0);
    if (received < 0 && WouldBlock(errno)) return 0;
    n = received;
  }
  if (n > 0) return n;
  PeerClosed();
  return -1;
}

// Poll doesn't see bytes the session has already decrypted. If a record of 1000 bytes arrives and
// 100 are read, 900 wait here while the handle may stay silent, so ask this before waiting.
bool UnixSocket::HoldsReadBytes() const { return open && useSSL && SSL_pending(sslSession) > 0; }

short UnixSocket::AwaitedEvent(bool forWriting) const {
  if (!useSSL) return forWriting ? POLLOUT : POLLIN;
  return (forWriting ? !tlsWantsRead : tlsWantsWrite) ? POLLOUT : POLLIN;
}

// Returns the number of bytes taken, possibly fewer than length, 0 when the call should be
// repeated later, and -1 on failure. It neither waits nor closes the socket on an error.
int64_t UnixSocket::Write(const void* data, int64_t length) {
  if (!open || socketid < 0) return -1;
  if (length <= 0) return 0;
  if (!useSSL) {
    ssize_t n = send(socketid, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) return WouldBlock(errno) ? 0 : -1;
    return n;
  }
  int request = static_cast<int>(ClampToInt(length));
  if (std::ostream* out = owner->DebugLine(TLSCategoryUnixSocket()))
    *out << "Trying to write " << request << " to SSL socket [ssl=" << static_cast<const void*>(sslSession) << "]\n";
  int result = SSL_write(sslSession, data, request);
  if (std::ostream* out = owner->DebugLine(TLSCategoryUnixSocket()))
    *out << "Wrote " << result << " to SSL socket [ssl=" << static_cast<const void*>(sslSession) << "]\n";
  if (result > 0) return result;
  int code = SSL_get_error(sslSession, result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    tlsWantsRead = code == SSL_ERROR_WANT_READ;
    return 0;
  }
  ERR_clear_error();
  return -1;
}

bool UnixSocket::DataAvailableForReading() {
  // Text already read but not yet used counts first, even after the socket has closed. Otherwise
  // the check waits at most 100 microseconds, and a peer's hang-up also gives true, since a read
  // would return at once.
  if (!partialResponse.IsEmpty()) return true;
  if (!open || socketid < 0) return false;
  if (useSSL && SSL_pending(sslSession) > 0) return true;
  return WaitFor(POLLIN, MicrosecondClock() + 100) > 0;
}

void UnixSocket::Close() {
  // Makes repeated calls harmless, which the destructor relies on after an earlier Close. The
  // session must end before the handle is closed, because close_notify is sent through that
  // handle.
  if (!open) return;
  if (sslSession != nullptr) {
    // A polite close_notify when the peer can take it; never waited for.
    if (!remoteClose) SSL_shutdown(sslSession);
    ERR_clear_error();
    SSL_free(sslSession);
    sslSession = nullptr;
    sslBio = nullptr;
  }
  if (socketid >= 0) close(socketid);
  socketid = -1;
  open = false;
}
