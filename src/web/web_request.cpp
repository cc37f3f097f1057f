#include "web/web_request.h"

#include <cstring>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/upper_layer_hooks.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "web/access_log.h"
#include "web/request_headers.h"

namespace {

void Trace(ThreadStruct* ts, const char* text) {
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('t'))) *out << text << "\n";
}

// The language module's text of the key, or the key itself when the module lacks it.
sstring LanguageText(ThreadStruct* ts, const char* key) {
  ConfigNode* language = ts->gs->currentLanguage;
  ConfigNode* node = language != nullptr ? language->GetSubnode(ts, key, false, false, false, false) : nullptr;
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring(key);
}

}  // namespace

void RunWebRequestAsCommandLine(ThreadStruct* ts, std::string& headers, const std::string& body) {
  GlobalsStruct* gs = ts->gs;
  // Until the caller is known, what goes wrong comes from what anybody may send.
  ts->anonymousRequest = true;
  // No page of the interface may be shown inside a frame of another site's page, where
  // a click on it could be stolen.
  ts->responseExtraHeaders += "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
  if (headers.empty()) {
    headers = "\n";
  } else if (headers.back() != '\n') {
    headers.back() = '\n';
  }
  ParseHTTPHeaders(ts, headers);
  Trace(ts, "Parsed HTTP header");

  bool ownServer = !gs->cgiMode;
  SetWebServerStarted(ownServer);
  gs->requestFromWebServer = ownServer;
  gs->webRequestAsCommandLine = true;
  if (ts->requestMethod == "POST") {
    ParsePOSTBody(ts, body);
    Trace(ts, "Handled POST arguments");
  }

  gs->commandLineArguments.clear();
  gs->commandLineArguments.push_back(LanguageText(ts, "PRODUCT_EXECUTABLE"));
  const char* question = strchr(gs->requestPath.text, '?');
  if (question != nullptr) gs->commandLineArguments.push_back(sstring(question + 1));
  gs->requestOptionWordCount = static_cast<int64_t>(gs->commandLineArguments.size());

  gs->webOrCGIMode = true;
  gs->requestVariableCount = static_cast<int64_t>(gs->postVariables.size());
  Trace(ts, "Starting running");
  StartRunningFromBelow(ts);
  Trace(ts, "Done with StartRunning");
  write_log_entry_for_page(ts);
}
