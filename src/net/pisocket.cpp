#include "net/pisocket.h"

#include <ostream>
#include <string>

#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

// A socket gives up a transfer that makes no progress for this long.
const int64_t kStallLimitMicroseconds = 30 * 1000000LL;
// How long a stalled write waits for the socket before it tries again.
const int64_t kWriteRetryMicroseconds = 100 * 1000LL;
const int64_t kReadStringBufferSize = 10000;

}  // namespace

PISocket::PISocket(ThreadStruct* owner) : owner(owner) {}

PISocket::~PISocket() = default;

int64_t PISocket::DeadlineFromNow() const {
  int64_t seconds = timeout < 0 ? 0 : timeout;
  // Far enough for any configured time-out, short of overflowing the clock's range.
  if (seconds > 100LL * 365 * 24 * 3600) seconds = 100LL * 365 * 24 * 3600;
  return MicrosecondClock() + seconds * 1000000LL;
}

sstring PISocket::ReadString(bool wait) {
  (void)wait;  // one read already waits the whole time-out for data to appear
  return ReadStringBefore(DeadlineFromNow());
}

sstring PISocket::ReadStringBefore(int64_t deadline) {
  char buffer[kReadStringBufferSize + 1];
  int64_t n = ReadBefore(buffer, kReadStringBufferSize, deadline);
  if (n <= 0) return sstring();
  buffer[n] = 0;
  return sstring(buffer);
}

sstring PISocket::ReadLine() {
  int64_t deadline = DeadlineFromNow();
  std::string line;
  char c = 0;
  bool ended = false;
  while (ReadBefore(&c, 1, deadline) == 1) {
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  if (std::ostream* out = owner->DebugLine(DebugCategoryOfLetter('t')))
    *out << "Read line from socket " << static_cast<const void*>(this) << ": \"" << line << "\"\n";
  return sstring(line.c_str());
}

bool PISocket::WriteBytes(ThreadStruct* ts, const void* data, int64_t length, bool trace) {
  const char* bytes = static_cast<const char*>(data);
  int64_t position = 0;
  int64_t stallStart = -1;
  while (position < length) {
    int64_t n = Write(bytes + position, length - position);
    if (n < 0) break;
    if (n > 0) {
      position += n;
      stallStart = -1;
      continue;
    }
    int64_t now = MicrosecondClock();
    if (stallStart < 0) stallStart = now;
    if (now - stallStart > kStallLimitMicroseconds) break;
    WaitForWriting(kWriteRetryMicroseconds);
  }
  if (trace) {
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('t')))
      *out << "Wrote " << length << " bytes to socket=" << static_cast<const void*>(this) << "\n";
  }
  return position == length;
}

int64_t PISocket::ReadBytes(ThreadStruct* ts, void* buffer, int64_t length) {
  (void)ts;
  char* bytes = static_cast<char*>(buffer);
  int64_t position = 0;
  while (position < length && open && !remoteClose) {
    int64_t n = ReadBefore(bytes + position, length - position, MicrosecondClock() + kStallLimitMicroseconds);
    if (n <= 0) break;
    position += n;
  }
  return position;
}

bool PISocket::WriteString(ThreadStruct* ts, const char* text) {
  std::string shown;
  int64_t length = 0;
  for (const char* p = text; *p; p++) length++;
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('T'))) {
    for (const char* p = text; *p; p++) {
      if (*p == '\r') {
        shown += "\\r";
      } else if (*p == '\n') {
        shown += "\\n";
      } else {
        shown.push_back(*p);
      }
    }
    *out << "Writing string (" << length << " bytes) to socket=" << static_cast<const void*>(this) << ": ["
         << shown << "]\n";
  } else if (std::ostream* out2 = ts->DebugLine(DebugCategoryOfLetter('t'))) {
    *out2 << "Writing string (" << length << " bytes) to socket=" << static_cast<const void*>(this) << "\n";
  }
  return WriteBytes(ts, text, length, false);
}
