// PISocket: the one connection abstraction of the system. Every network conversation
// (FTP, HTTP, SMTP, DNS, the parsing servers, the web server's connections, the Tarvic
// socket built-ins) goes through it. UnixSocket (net/unix_socket.h) is the
// implementation.
//
// Reads wait with a deadline: Read waits up to `timeout` seconds, and ReadLine and
// ReadString give up when `timeout` seconds have passed since they began, whatever
// arrives in between. A socket is used by one thread at a time and has no lock.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

class PISocket {
 public:
  explicit PISocket(ThreadStruct* owner);
  virtual ~PISocket();
  PISocket(const PISocket&) = delete;
  PISocket& operator=(const PISocket&) = delete;

  // One receive of at most size bytes, after waiting up to `timeout` seconds for data.
  // The count received; 0 when nothing was received for any reason: a time-out sets
  // timedOut; a closed peer or a failed receive sets remoteClose and closes the socket.
  virtual int64_t Read(void* buffer, int64_t size) = 0;
  // What one read returned (up to 10000 bytes), or "" when nothing came within
  // `timeout` seconds or the peer closed. wait: keep waiting through reads that bring
  // nothing, within the same `timeout`.
  virtual sstring ReadString(bool wait);
  // One line, without its LF and a CR right before it. The text gathered so far when the
  // peer closes or `timeout` seconds pass before the LF. Reads in blocks, never past the
  // LF. A line longer than maximumLineLength closes the socket and raises
  // $lang_messages.ERROR_LINE_TOO_LONG.
  virtual sstring ReadLine();
  // One send of the bytes; the count sent (may be short; 0 when the socket cannot take
  // more now), negative on an error.
  virtual int64_t Write(const void* data, int64_t length) = 0;
  // True when a kept reply waits in partialResponse, or data can be read at once.
  virtual bool DataAvailableForReading() = 0;
  // Releases TLS and closes the handle; only the first call does anything.
  virtual void Close() = 0;

  // What one read returned (up to 10000 bytes), waiting for data until the monotonic
  // deadline (microseconds, as MicrosecondClock and DeadlineFromNow give it); "" when
  // nothing came by then or the peer closed.
  sstring ReadStringBefore(int64_t deadline);
  // The monotonic deadline `timeout` seconds from now.
  int64_t DeadlineFromNow() const;

  // Writes all length bytes. False when a write failed or the socket took nothing for
  // more than 30 seconds; the caller decides what a short write means. trace: the
  // debug line (category t) "Wrote <length> bytes to socket=<object>".
  bool WriteBytes(ThreadStruct* ts, const void* data, int64_t length, bool trace);
  // Reads until length bytes have arrived, the peer closes, or nothing arrives for 30
  // seconds; returns the count that arrived.
  int64_t ReadBytes(ThreadStruct* ts, void* buffer, int64_t length);
  // WriteBytes of the text, traced (category T shows it, category t only its size).
  bool WriteString(ThreadStruct* ts, const char* text);
  bool WriteSString(ThreadStruct* ts, const sstring& text) { return WriteString(ts, text.text); }

  // The thread context whose debug streams and error stream the socket uses.
  ThreadStruct* owner;
  // The host name or dotted address as passed; empty for an accepted connection.
  sstring host;
  uint16_t port = 0;
  bool datagram = false;
  bool open = true;
  // The last read found no data in time.
  bool timedOut = false;
  // The connection could not be made, or the server reply reader rejected a reply.
  bool failed = false;
  // The peer closed the connection, or a receive failed.
  bool remoteClose = false;
  // Seconds a read waits for data.
  int64_t timeout = 60;
  // Reply text read ahead by the server reply reader, kept for its next call.
  sstring partialResponse;
  // The longest line ReadLine takes and the longest reply the server reply reader
  // gathers, in bytes (UnixSocket takes it from the preference
  // network.maximum_line_length).
  int64_t maximumLineLength = kDefaultMaximumLineLength;
  static constexpr int64_t kDefaultMaximumLineLength = 65536;
  // Kept for the web server's request reader: the request was HTTP/1.1; it asked to
  // close the connection.
  bool isHTTP11 = false;
  bool lastRequest = false;

 protected:
  // One receive of at most size bytes, waiting until the monotonic deadline (in
  // microseconds, MicrosecondClock). As Read otherwise.
  virtual int64_t ReadBefore(void* buffer, int64_t size, int64_t deadline) = 0;
  // As ReadBefore, but what it returns stays to be read again; -1 when the socket cannot
  // look ahead (ReadLine then reads byte by byte).
  virtual int64_t PeekBefore(void* buffer, int64_t size, int64_t deadline);
  // Waits at most the given microseconds until a Write that returned 0 may go on.
  virtual void WaitForWriting(int64_t microseconds) = 0;
};
