// Fuzz target: the readers of line protocols, which take what a peer sends: the socket's
// ReadLine (parsing-server requests) and the server reply reader (FTP, SMTP and
// parsing-server replies). The input chooses the line limit, whether the socket can look
// ahead, how the bytes are cut into reads, whether the peer closes or falls silent at the
// end, and the calls made one after another; the rest is what the peer sends.
//
// Besides never reading outside its buffers, ReadLine must keep what it promises: a line
// without LF and within the limit (else the limit's error, with the connection closed),
// and nothing taken past the line end. The reply reader may raise only its own errors.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "net/pisocket.h"
#include "net/server_response.h"
#include "web/memory_socket.h"

namespace {

// A peer held in memory (each read takes from the next piece only, as a read takes what
// has arrived) that can also look ahead, as a connected socket can, and keeps what was
// taken.
class PeekingMemorySocket : public MemorySocket {
 public:
  PeekingMemorySocket(ThreadStruct* ts, std::vector<std::string> pieces, bool silentAtEnd, bool canLookAhead)
      : MemorySocket(ts, std::move(pieces), silentAtEnd), canLookAhead(canLookAhead) {}
  // Every byte taken so far, in order.
  std::string taken;

 protected:
  int64_t ReadBefore(void* buffer, int64_t size, int64_t deadline) override {
    int64_t n = MemorySocket::ReadBefore(buffer, size, deadline);
    if (n > 0) taken.append(static_cast<char*>(buffer), static_cast<size_t>(n));
    return n;
  }
  int64_t PeekBefore(void* buffer, int64_t size, int64_t deadline) override {
    if (!canLookAhead) return -1;
    while (!pieces.empty() && pieces.front().empty()) pieces.pop_front();
    // Nothing more to come: the read says so (a close or a time-out), taking nothing.
    if (pieces.empty() || !open || size <= 0) return MemorySocket::ReadBefore(buffer, size, deadline);
    size_t n = std::min(pieces.front().size(), static_cast<size_t>(size));
    memcpy(buffer, pieces.front().data(), n);
    return static_cast<int64_t>(n);
  }

 private:
  bool canLookAhead;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int64_t limit = input.ConsumeIntegralInRange<int64_t>(1, 300);
  const bool silentAtEnd = input.ConsumeBool();
  const bool canLookAhead = input.ConsumeBool();
  std::vector<uint8_t> calls = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 8));
  std::vector<std::string> pieces = fuzz::ConsumePeerPieces(input);

  fuzz::FuzzContext context(fuzz::Surroundings::kBare);
  PeekingMemorySocket socket(context.ts, pieces, silentAtEnd, canLookAhead);
  socket.maximumLineLength = limit;
  for (uint8_t call : calls) {
    if (!socket.open) break;
    size_t before = socket.taken.size();
    bool kept = !socket.partialResponse.IsEmpty();
    try {
      if (call % 2 == 0) {
        if (kept) continue;  // a line is read only where no reply was read ahead
        std::string line = socket.ReadLine().text;
        // What was taken: the line, then its line end when it came.
        std::string body = socket.taken.substr(before);
        bool ended = !body.empty() && body.back() == '\n';
        if (ended) body.pop_back();
        if (ended && !body.empty() && body.back() == '\r') body.pop_back();
        if (body.find('\n') != std::string::npos) fuzz::Fail("bytes taken past the line end", body);
        if (static_cast<int64_t>(body.size()) > limit) fuzz::Fail("a line longer than the limit", body);
        // The line is text: it ends at a NUL byte.
        if (line != body.substr(0, body.find('\0'))) fuzz::Fail("a line is not what was taken for it", body);
      } else {
        ReadExpectedServerResponse(context.ts, &socket, "FTP", call % 4 == 1, "2", "PARSED");
      }
    } catch (const sstring&) {
      std::string error = context.ErrorText();
      context.ClearError();
      if (error == "$lang_messages.ERROR_LINE_TOO_LONG") {
        if (call % 2 != 0 || socket.open) fuzz::Fail("the line limit's error without closing", error);
        std::string consumed = socket.taken.substr(before);
        if (static_cast<int64_t>(consumed.size()) > limit + 2) fuzz::Fail("a line taken past the limit", consumed);
      } else if (error != "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE" &&
                 error != "$lang_messages.ERROR_REPLY_TOO_LONG") {
        fuzz::Fail("an error the readers do not raise", error);
      }
    }
  }
  return 0;
}
