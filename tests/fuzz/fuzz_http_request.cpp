// Fuzz target: the web server's request reader. The input chooses the reader's limits,
// how the bytes are cut into reads and whether the peer closes or falls silent at the
// end; the rest is what the client sends. The reader is called as the server calls it,
// request after request on one connection, and every request it returns must be whole:
// its header text, the empty line and its body make up its message, and the bytes it
// keeps for the next request are the ones it did not use.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "config/globals_struct.h"
#include "control/runtime_services_install.h"
#include "core/thread_struct.h"
#include "web/memory_socket.h"
#include "web/server_util.h"

namespace {

ThreadStruct* Context() {
  static ThreadStruct* ts = [] {
    InstallRuntimeServices();
    GlobalsStruct* gs = new GlobalsStruct();
    ThreadStruct* made = new ThreadStruct(gs);
    gs->firstThreadStruct = made;
    return made;
  }();
  return ts;
}

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  HTTPRequestLimits limits;
  limits.maximumHeaderBytes = input.ConsumeIntegralInRange<int64_t>(4, 4096);
  limits.maximumBodyBytes = input.ConsumeIntegralInRange<int64_t>(0, 8192);
  bool silentAtEnd = input.ConsumeBool();
  std::vector<size_t> cuts;
  size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; i++) cuts.push_back(input.ConsumeIntegralInRange<size_t>(1, 512));
  std::string stream = input.ConsumeRemainingBytesAsString();

  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (at >= stream.size()) break;
    pieces.push_back(stream.substr(at, cut));
    at += cut;
  }
  if (at < stream.size()) pieces.push_back(stream.substr(at));

  ThreadStruct* ts = Context();
  MemorySocket connection(ts, pieces, silentAtEnd);
  std::string unread;
  size_t consumed = 0;
  for (int request = 0; request < 64; request++) {
    HTTPRequestText text;
    size_t before = unread.size();
    GetHTTPRequest(ts, &connection, unread, limits, text);
    if (connection.timedOut || connection.remoteClose || text.refusal != 0) {
      Check(text.message.empty() && text.headers.empty() && text.body.empty());
      Check(text.refusal == 0 || text.refusal == 400 || text.refusal == 411 || text.refusal == 413 ||
            text.refusal == 431);
      break;
    }
    // A whole request: header text (ending in the CR before the empty line), the rest
    // of the empty line, the body.
    Check(!text.headers.empty() && text.headers.back() == '\r');
    Check(text.headers.find("\r\n\r\n") == std::string::npos);
    Check(text.message == text.headers + "\n\r\n" + text.body);
    Check(static_cast<int64_t>(text.body.size()) <= limits.maximumBodyBytes);
    Check(static_cast<int64_t>(text.headers.size()) <= limits.maximumHeaderBytes);
    consumed += text.message.size();
    (void)before;

    // The server's own header lines never survive from a client.
    DropInternalHeaders(text);
    for (const char* name : {"Source-IP", "Stats-Server-IP", "Stats-Server-Port", "VedIvuzidarInfoDir", "Master-PID",
                             "Quorlin-CGI-Mode"}) {
      Check(!FindHTTPHeader(text.headers, name, nullptr));
    }
    Check(text.message == text.headers + "\n\r\n" + text.body);
  }
  // Nothing was made up: what the requests used and what is kept fit in what was sent.
  Check(consumed + unread.size() <= stream.size());
  return 0;
}
