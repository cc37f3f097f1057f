#include "net/pisocket.h"

#include <cstring>
#include <ostream>
#include <string>

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

// A socket gives up a transfer that makes no progress for this long.
const int64_t kStallLimitMicroseconds = 30 * 1000000LL;
// How long a stalled write waits for the socket before it tries again.
const int64_t kWriteRetryMicroseconds = 100 * 1000LL;
const int64_t kReadStringBufferSize = 10000;
// ReadLine looks at and takes at most this much at a time.
const int64_t kLineBlockSize = 4096;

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

int64_t PISocket::PeekBefore(void* buffer, int64_t size, int64_t deadline) {
  (void)buffer;
  (void)size;
  (void)deadline;
  return -1;
}

sstring PISocket::ReadLine() {
  int64_t deadline = DeadlineFromNow();
  std::string line;
  bool ended = false;
  char block[kLineBlockSize];
  while (!ended) {
    // Room for the longest line, its CR and its LF: anything more is too long.
    int64_t room = maximumLineLength + 2 - static_cast<int64_t>(line.size());
    if (room <= 0) break;
    int64_t wanted = room < kLineBlockSize ? room : kLineBlockSize;
    // A look at what waits tells how much belongs to this line; only that is taken.
    int64_t seen = PeekBefore(block, wanted, deadline);
    if (seen == 0) break;
    if (seen > 0) {
      const void* lineFeed = memchr(block, '\n', static_cast<size_t>(seen));
      if (lineFeed != nullptr) wanted = static_cast<const char*>(lineFeed) - block + 1;
      else wanted = seen;
    } else {
      wanted = 1;
    }
    int64_t n = ReadBefore(block, wanted, deadline);
    if (n <= 0) break;
    ended = block[n - 1] == '\n';
    line.append(block, static_cast<size_t>(ended ? n - 1 : n));
  }
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  if (static_cast<int64_t>(line.size()) > maximumLineLength) {
    // The rest of the line is never read: the conversation cannot go on.
    Close();
    SetErrorParameter(owner, 1, DecimalText(maximumLineLength));
    SetErrorParameter(owner, 2, host.IsEmpty() ? sstring("a client") : host + ":" + DecimalText(port));
    RAISE_MESSAGE(owner, "$lang_messages.ERROR_LINE_TOO_LONG");
  }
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
