// Fuzz target: what a request-handler process reads from the request it serves. The
// input is the header text a client sent and a body, NUL-separated; the server's own
// header lines are dropped from it first, as the serving process does before it hands a
// request on. The header text is read as the handler reads it (request line, header
// lines, cookies, Basic credentials), the body as POST variables, and the path's MIME
// type is looked up. A request that does not parse must end in an orderly error, and
// whatever was read must keep its shape: a variable or cookie name is never empty and
// never holds the separators it was cut at, and the request fields hold no line feed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "web/request_headers.h"
#include "web/server_util.h"

namespace {

void Check(bool condition, const char* what, const std::string& detail = std::string()) {
  if (!condition) fuzz::Fail(what, detail);
}

bool HasLineEnd(const sstring& text) { return std::string(text.text).find('\n') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, 2, 2);
  HTTPRequestText request;
  request.headers = input.fields.size() > 0 ? input.fields[0] : std::string();
  request.body = input.fields.size() > 1 ? input.fields[1] : std::string();
  request.message = request.headers + "\n\r\n" + request.body;
  DropInternalHeaders(request);
  std::string headers = request.headers;
  if (headers.empty() || headers.back() != '\n') headers += '\n';

  fuzz::FuzzContext context(fuzz::Surroundings::kDataDirectory);
  ThreadStruct* ts = context.ts;
  GlobalsStruct* gs = context.gs;
  // What a request fills in, emptied for each one (the context serves every input).
  ts->requestCookies.clear();
  gs->postVariables.clear();
  gs->requestPath = gs->userAgent = gs->requestHost = sstring();
  try {
    ParseHTTPHeaders(ts, headers);
    Check(!HasLineEnd(ts->requestMethod) && !HasLineEnd(gs->requestPath), "a request field holds a line end");
    Check(!HasLineEnd(gs->userAgent) && !HasLineEnd(gs->requestHost), "a header value holds a line end");
    for (const auto& cookie : ts->requestCookies)
      Check(cookie.first.find('=') == std::string::npos && cookie.first.find("; ") == std::string::npos,
            "a cookie name holds a separator", cookie.first);
    if (input.selector == 1) {
      ParsePOSTBody(ts, request.body);
      for (const auto& variable : gs->postVariables)
        Check(!variable.first.empty() && variable.first.find_first_of("&=") == std::string::npos,
              "a POST variable name is empty or holds a separator", variable.first);
    }
    std::string path(gs->requestPath.text);
    size_t question = path.find('?');
    get_mime_type(ts, path.substr(0, question).c_str());
    if (question != std::string::npos) Check(!is_static_file_request(ts, path.c_str()), "a query is a static file");
  } catch (const sstring&) {
    context.ClearError();
  }
  HeadersForTrace(request.headers);
  return 0;
}
