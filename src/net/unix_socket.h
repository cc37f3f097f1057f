// UnixSocket: an IPv4 stream (TCP) or datagram (UDP) socket, optionally carrying TLS.
// Outgoing connections come from NewClientSocket or the connecting constructor; the
// web server wraps the connections it accepts with the accepting constructor.
//
// Outgoing TLS verifies the peer: its certificate must chain to a trusted authority
// (net/tls_contexts.h) and name the host that was connected to.
#pragma once

#include <cstdint>

#include "net/pisocket.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

class UnixSocket : public PISocket {
 public:
  // Connects to host:port (a dotted address as it is, any other name resolved first;
  // a name without an address raises $lang_messages.ERROR_INVALID_HOSTNAME). A failed
  // connection (or none within `timeout` seconds) closes the handle and sets failed;
  // with raiseOnFailure it raises $lang_messages.ERROR_CANT_CREATE_SOCKET (param1 the
  // port, param2 the host, param3 the system's error text). With useSSL a TLS client
  // handshake follows; its failure closes the socket and raises "SSLconnect error;
  // conres=<n>; <TLS error name>" (and why verification failed, when it did). An empty
  // host makes an object without a connection: reads return 0, writes fail.
  UnixSocket(ThreadStruct* ts, const char* host, uint16_t port, bool datagram, bool raiseOnFailure,
             bool useSSL);
  // Wraps an accepted connection. With useSSL the connection is served with the
  // thread context's server TLS context; the handshake happens within the first Read or
  // Write.
  UnixSocket(ThreadStruct* ts, int socketid, bool useSSL);
  // Closes the connection when it is still open.
  ~UnixSocket() override;

  int64_t Read(void* buffer, int64_t size) override;
  // What the connection holds now, without waiting; a TLS handshake goes on as far as
  // the bytes that came allow. The count received; 0 when nothing is there yet; -1 when
  // the peer closed or the receive or handshake failed (remoteClose is set and the
  // socket closed).
  int64_t ReadAvailable(void* buffer, int64_t size);
  // Bytes a TLS session has decrypted already, which no wait on the handle announces.
  bool HoldsReadBytes() const;
  // The event to wait for before the last ReadAvailable or Write that returned 0 can go
  // on: POLLIN, or POLLOUT when TLS must send (or the handle take bytes) first.
  short AwaitedEvent(bool forWriting) const;
  int64_t Write(const void* data, int64_t length) override;
  bool DataAvailableForReading() override;
  void Close() override;

  // Starts TLS as the client on the open connection (STARTTLS, or the connecting
  // constructor with useSSL). The peer's certificate must name peerName (a host name
  // or a dotted address). Failures close the socket and raise as the constructor says.
  // A reply text kept in partialResponse (the server said more after agreeing to start
  // TLS) closes the socket and raises $lang_messages.ERROR_DATA_BEFORE_TLS.
  void StartClientTLS(ThreadStruct* ts, const char* peerName);

  // The system handle; -1 when there is none (an empty host, or after Close).
  int socketid = -1;
  bool useSSL = false;
  SSL* sslSession = nullptr;
  // The BIO over the handle that the session reads and writes through (owned by it).
  BIO* sslBio = nullptr;

 protected:
  int64_t ReadBefore(void* buffer, int64_t size, int64_t deadline) override;
  int64_t PeekBefore(void* buffer, int64_t size, int64_t deadline) override;
  void WaitForWriting(int64_t microseconds) override;

 private:
  void Connect(ThreadStruct* ts, bool raiseOnFailure);
  // ReadBefore, or with peek a look that leaves the bytes to be read again.
  int64_t Receive(void* buffer, int64_t size, int64_t deadline, bool peek);
  // The remote side is gone: trace, flag, close.
  void PeerClosed();
  // Waits until the handle has one of the events or the deadline passes; the events
  // that came, 0 at the deadline, -1 on an error of the wait.
  int WaitFor(short events, int64_t deadline);
  // The last TLS write asked to read first (the handshake or a key update).
  bool tlsWantsRead = false;
  // The last TLS read asked to write first (the handshake).
  bool tlsWantsWrite = false;
};

// The preference network.maximum_line_length (bytes), else the default of PISocket.
int64_t ConfiguredMaximumLineLength(ThreadStruct* ts);

// A new plain (never TLS) connected socket; see the connecting constructor.
PISocket* NewClientSocket(ThreadStruct* ts, const char* host, uint16_t port, bool datagram,
                          bool raiseOnFailure);
