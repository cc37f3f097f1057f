// Fuzz target: the readers of line protocols, which take what a peer sends: the socket's
// ReadLine (parsing-server requests) and the server reply reader (FTP, SMTP and
// parsing-server replies). The input chooses the line limit, whether the socket can look
// ahead, how the bytes are cut into reads, whether the peer closes or falls silent at the
// end, and the calls made one after another; the rest is what the peer sends.
//
// Besides never reading outside its buffers, ReadLine must keep what it promises: a line
// without LF and within the limit (else the limit's error, with the connection closed),
// and nothing taken past the line end. The reply reader may raise only its own errors.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "net/pisocket.h"
#include "net/server_response.h"

namespace {

// A peer held in memory: each read takes from the next piece only, as a read takes what
// has arrived; when the pieces run out the peer closes or stays silent.
class PieceSocket : public PISocket {
 public:
  PieceSocket(ThreadStruct* ts, std::deque<std::string> pieces, bool silentAtEnd, bool canLookAhead)
      : PISocket(ts), pieces(std::move(pieces)), silentAtEnd(silentAtEnd), canLookAhead(canLookAhead) {}
  int64_t Read(void* buffer, int64_t size) override { return ReadBefore(buffer, size, 0); }
  int64_t Write(const void*, int64_t) override { return -1; }
  bool DataAvailableForReading() override { return !partialResponse.IsEmpty() || !pieces.empty(); }
  void Close() override { open = false; }
  // Every byte taken so far, in order.
  std::string taken;

 protected:
  int64_t ReadBefore(void* buffer, int64_t size, int64_t deadline) override {
    int64_t n = Look(buffer, size);
    if (n > 0) {
      taken.append(static_cast<char*>(buffer), static_cast<size_t>(n));
      pieces.front().erase(0, static_cast<size_t>(n));
      if (pieces.front().empty()) pieces.pop_front();
    }
    (void)deadline;
    return n;
  }
  int64_t PeekBefore(void* buffer, int64_t size, int64_t deadline) override {
    (void)deadline;
    return canLookAhead ? Look(buffer, size) : -1;
  }
  void WaitForWriting(int64_t) override {}

 private:
  int64_t Look(void* buffer, int64_t size) {
    if (!open || size <= 0) return 0;
    if (pieces.empty()) {
      if (silentAtEnd) {
        timedOut = true;
      } else {
        remoteClose = true;
        Close();
      }
      return 0;
    }
    size_t n = pieces.front().size() < static_cast<size_t>(size) ? pieces.front().size() : static_cast<size_t>(size);
    memcpy(buffer, pieces.front().data(), n);
    return static_cast<int64_t>(n);
  }

  std::deque<std::string> pieces;
  bool silentAtEnd;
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
  std::vector<size_t> cuts;
  size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; i++) cuts.push_back(input.ConsumeIntegralInRange<size_t>(1, 512));
  std::string stream = input.ConsumeRemainingBytesAsString();
  std::deque<std::string> pieces;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (at >= stream.size()) break;
    pieces.push_back(stream.substr(at, cut));
    at += cut;
  }
  if (at < stream.size()) pieces.push_back(stream.substr(at));

  fuzz::FuzzContext context(fuzz::Surroundings::kBare);
  PieceSocket socket(context.ts, pieces, silentAtEnd, canLookAhead);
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
