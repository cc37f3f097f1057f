// A connection held in memory: each read returns the next of the pieces it was given
// (as much of it as fits), writes are collected. When the pieces run out it acts as a
// peer that closed, or, with silentAtEnd, as one that stays silent (the read times out).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/pisocket.h"

class MemorySocket : public PISocket {
 public:
  MemorySocket(ThreadStruct* ts, std::vector<std::string> pieces, bool silentAtEnd = false)
      : PISocket(ts), silentAtEnd(silentAtEnd) {
    for (std::string& piece : pieces) this->pieces.push_back(std::move(piece));
  }

  int64_t Read(void* buffer, int64_t size) override { return ReadBefore(buffer, size, 0); }
  int64_t Write(const void* data, int64_t length) override {
    if (!open) return -1;
    written.append(static_cast<const char*>(data), static_cast<size_t>(length));
    writtenWhileUnread.push_back(pieces.size());
    return length;
  }
  bool DataAvailableForReading() override { return open && !pieces.empty(); }
  void Close() override { open = false; }

  // The seconds each read was allowed to wait.
  std::vector<int64_t> readTimeouts;
  std::string written;
  // For each write, the pieces still unread when it was made.
  std::vector<size_t> writtenWhileUnread;
  // Pieces not read yet.
  std::deque<std::string> pieces;

 protected:
  int64_t ReadBefore(void* buffer, int64_t size, int64_t deadline) override {
    (void)deadline;
    readTimeouts.push_back(timeout);
    if (!open || size <= 0) return 0;
    while (!pieces.empty() && pieces.front().empty()) pieces.pop_front();
    if (pieces.empty()) {
      if (silentAtEnd) {
        timedOut = true;
      } else {
        remoteClose = true;
        Close();
      }
      return 0;
    }
    std::string& piece = pieces.front();
    size_t n = piece.size() < static_cast<size_t>(size) ? piece.size() : static_cast<size_t>(size);
    memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces.pop_front();
    return static_cast<int64_t>(n);
  }
  void WaitForWriting(int64_t microseconds) override { (void)microseconds; }

 private:
  bool silentAtEnd;
};
