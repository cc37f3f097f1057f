// Fuzz target: the web server's request reader. The input chooses the reader's limits
// and how the bytes are cut into the pieces a connection brings; the rest is what the
// client sends. The reader is called as the server calls it, piece after piece, request
// after request, and every request it returns must be whole: its header text, the empty
// line and its body make up its message, and the bytes it keeps for the next request are
// the ones it did not use. However the bytes are cut, it finds the same requests and
// the same refusal as when they come all at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "web/server_util.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

struct Outcome {
  std::vector<std::string> messages;
  int refusal = 0;
  std::string unread;
};

Outcome ReadAll(const std::vector<std::string>& pieces, const HTTPRequestLimits& limits) {
  HTTPRequestReader reader(limits);
  Outcome outcome;
  std::string bytes;
  for (const std::string& piece : pieces) {
    bytes += piece;
    while (true) {
      HTTPRequestText text;
      HTTPRequestReader::Step step = reader.Examine(bytes, text);
      reader.TakeContinue();
      if (step == HTTPRequestReader::Step::kMore) break;
      if (step == HTTPRequestReader::Step::kRefused) {
        Check(text.message.empty() && text.headers.empty() && text.body.empty());
        Check(text.refusal == 400 || text.refusal == 411 || text.refusal == 413 || text.refusal == 431);
        outcome.refusal = text.refusal;
        outcome.unread = bytes;
        return outcome;
      }
      // A whole request: header text (ending in the CR before the empty line), the rest
      // of the empty line, the body.
      Check(!text.headers.empty() && text.headers.back() == '\r');
      Check(text.headers.find("\r\n\r\n") == std::string::npos);
      Check(text.message == text.headers + "\n\r\n" + text.body);
      Check(static_cast<int64_t>(text.body.size()) <= limits.maximumBodyBytes);
      Check(static_cast<int64_t>(text.headers.size()) + 1 <= limits.maximumHeaderBytes);
      outcome.messages.push_back(text.message);

      // The server's own header lines never survive from a client.
      DropInternalHeaders(text);
      for (const char* name : {"Source-IP", "Stats-Server-IP", "Stats-Server-Port", "VedIvuzidarInfoDir", "Master-PID",
                               "Quorlin-CGI-Mode"}) {
        Check(!FindHTTPHeader(text.headers, name, nullptr));
      }
      Check(text.message == text.headers + "\n\r\n" + text.body);
    }
  }
  outcome.unread = bytes;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  HTTPRequestLimits limits;
  limits.maximumHeaderBytes = input.ConsumeIntegralInRange<int64_t>(4, 4096);
  limits.maximumBodyBytes = input.ConsumeIntegralInRange<int64_t>(0, 8192);
  std::vector<std::string> pieces = fuzz::ConsumePeerPieces(input);
  std::string stream;
  for (const std::string& piece : pieces) stream += piece;

  Outcome cut = ReadAll(pieces, limits);
  Outcome whole = ReadAll({stream}, limits);
  Check(cut.messages == whole.messages);
  Check(cut.refusal == whole.refusal);
  // Nothing was made up: what the requests used and what is kept fit in what was sent.
  size_t consumed = 0;
  for (const std::string& message : cut.messages) consumed += message.size();
  Check(consumed + cut.unread.size() <= stream.size());
  return 0;
}
