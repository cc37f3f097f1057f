#include "program/display_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "program/main.h"
#include "control/progress_meter.h"
#include "program/web_access.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/fstring.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/write_database.h"
#include "net/pisocket.h"
#include "report/report_work_tables.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "web/authentication.h"
#include "web/request_handler.h"
#include "web/request_variables.h"
#include "web/server_util.h"

namespace {

const char kAlertPage[] = "templates.alert";

bool SetupDone(ThreadStruct* ts) {
  return ts->gs->root->GetSubnode(ts, "system.setup_done", false, false, false, false) != nullptr;
}

bool IsSetupPage(const char* name) {
  return strcmp(name, "templates.setup") == 0 || strncmp(name, "templates.setup.", 16) == 0;
}

// A client on this machine: the set-up pages answer only those before the first set-up.
bool LocalClient(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (!gs->webOrCGIMode && !gs->cgiMode) return true;
  const char* address = gs->clientAddress.text;
  return strncmp(address, "127.", 4) == 0 || strcmp(address, "::1") == 0 || strcmp(address, "::ffff:127.0.0.1") == 0;
}

// Nobody can log in before the first set-up, so the set-up form's variables apply
// without a login; its form token is the set-up token the server keeps, which only those
// who may see the set-up page get (a page of another site cannot read it).
void ApplySetupForm(ThreadStruct* ts) {
  std::string token = CurrentSetupToken(ts);
  if (token.empty() || ts->requestVariablesApplied) return;
  ts->csrfToken = token.c_str();
  config_set_string(ts, ts->gs->volatileRoot, "csrf_token", token.c_str());
  ts->requestVariablesApplied = true;
  ApplyRequestVariables(ts);
}

// Makes the page's text. The progress page is shown again and again while a task runs:
// its template is parsed once for the thread and kept.
std::string PageBody(ThreadStruct* ts, ConfigNode* node) {
  TarvicStateGuard state(ts);
  try {
    std::string body;
    if (node == ts->gs->progressTemplates) {
      NodeGuard result(ts, EvaluateProgressTemplate(ts, node));
      body = result.get()->GetStringValue(ts);
    } else {
      body = ExpandLangExpression(ts, sstring(node->GetStringValue(ts)));
    }
    state.Restore();
    return body;
  } catch (const sstring&) {
    state.Restore();
    throw;
  }
}

// Starts the page over: what an earlier attempt wrote is dropped.
void FreshPageBuffer() {
  if (fstring* page = GetHTTPHandlerProcessPageBuffer()) page->length = 0;
}

// The answer of a page that is not text (a chart's PNG), which a template cannot hold: the
// page writes it to a file of its own in the server's temporary folder and names that
// file in volatile.content_file. The file is the answer and is removed once read; a file
// anywhere else is refused, so that no page can answer what lies outside that folder.
bool ContentFromFile(ThreadStruct* ts, std::string& bytes) {
  ConfigNode* named = ts->gs->volatileRoot->GetSubnode(ts, "content_file", false, false, false, false);
  if (named == nullptr) return false;
  sstring path(named->GetStringValue(ts));
  // Once taken, the name is gone: an alert page shown for a failure here is text again.
  ts->gs->volatileRoot->DeleteNode(ts, named);
  char real[PATH_MAX];
  char folder[PATH_MAX];
  if (realpath(path.text, real) == nullptr) {
    SetErrorParameter(ts, 1, EscapeForMessage(path));
    SetErrorParameter(ts, 2, strerror(errno));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_FILE_MSG");
  }
  size_t length = realpath(ts->temporaryDirectoryPathname.text, folder) != nullptr ? strlen(folder) : 0;
  if (length == 0 || strncmp(real, folder, length) != 0 || real[length] != '/')
    RAISE_MESSAGE(ts, "Internal: a page's content file must lie in the server's temporary folder");
  int fd = open(real, O_RDONLY | O_CLOEXEC);
  bytes.clear();
  const bool read = fd >= 0 && ReadDescriptorToEnd(fd, bytes);
  if (fd >= 0) close(fd);
  unlink(real);
  if (!read) {
    SetErrorParameter(ts, 1, EscapeForMessage(path));
    SetErrorParameter(ts, 2, "cannot be read");
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_FILE_MSG");
  }
  return true;
}

// Page bytes that may hold zero bytes, to wherever the page's text would go.
void OutputBytes(ThreadStruct* ts, const std::string& bytes) {
  GlobalsStruct* gs = ts->gs;
  fstring* buffer = gs->outputRedirectBuffer != nullptr ? gs->outputRedirectBuffer : GetHTTPHandlerProcessPageBuffer();
  if (buffer != nullptr) {
    buffer->Reserve(buffer->length + bytes.size());
    memcpy(buffer->buffer + buffer->length, bytes.data(), bytes.size());
    buffer->length += bytes.size();
    return;
  }
  if (IsWebServerStarted()) {
    if (ts->connectionSocket != nullptr)
      ts->connectionSocket->WriteBytes(ts, bytes.data(), static_cast<int64_t>(bytes.size()), false);
    return;
  }
  std::ostream* out = !GetProcessCgiMode() && gs->standardOutput != nullptr ? gs->standardOutput : &std::cout;
  MutexLockHolder hold(ProcessOutputLock());
  out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  NoteStandardOutputFailure(out);
}

void EndPage(ThreadStruct* ts) {
  FinishPage(ts);
  if (fstring* page = GetHTTPHandlerProcessPageBuffer())
    write_task_result_page(ts, std::string(page->buffer != nullptr ? page->buffer : "", page->length));
}

void ShowPage(ThreadStruct* ts, const char* requested, sstring& shown) {
  GlobalsStruct* gs = ts->gs;
  ts->CacheDatabaseFieldTypes();
  // Before the first set-up every page is the set-up page, which only a browser on this
  // machine, or one bringing the token the server printed, may see: whoever finishes the
  // set-up chooses the administrator's login. The alert page still shows errors.
  if (!SetupDone(ts) && strcmp(requested, kAlertPage) != 0 && strcmp(requested, "alert") != 0) {
    if (!LocalClient(ts) && !RequestHasSetupToken(ts)) RAISE_MESSAGE(ts, "$lang_messages.ERROR_SETUP_ONLY_LOCAL");
    shown = "templates.setup";
  }
  if (!IsPublicPage(ts, requested) && !ts->skipAuthentication) {
    AuthenticateRequest(ts);
    CheckWebRequest(ts);
    // A page that names another user than the one logged in logs that one out first.
    ConfigNode* loginUser = gs->commandLine->GetSubnode(ts, "login_username", false, false, false, false);
    ConfigNode* loginPassword = gs->commandLine->GetSubnode(ts, "login_password", false, false, false, false);
    if (loginUser != nullptr && loginPassword != nullptr && *loginUser->GetStringValue(ts) != 0 &&
        *loginPassword->GetStringValue(ts) != 0 && ts->authenticatedUsername != loginUser->GetStringValue(ts)) {
      end_authentication_session(ts);
      shown = "templates.authentication";
    }
  }
  if (gs->root->GetSubnode(ts, shown.text, false, false, false, false) == nullptr) {
    sstring prefixed = sstring("templates.") + shown;
    if (gs->root->GetSubnode(ts, prefixed.text, false, false, false, false) != nullptr) shown = prefixed;
  }
  compute_server_paths(ts);
  config_set_string(ts, gs->commandLine, "display_page", shown.text);
  if (!SetupDone(ts) && IsSetupPage(shown.text)) ApplySetupForm(ts);
  ConfigNode* node = gs->root->GetSubnode(ts, shown.text, false, true, false, false);
  std::string body = PageBody(ts, node);
  bool fromFile = ContentFromFile(ts, body);
  FreshPageBuffer();
  ConfigNode* type = gs->volatileRoot->GetSubnode(ts, "content_type", false, false, false, false);
  if (type != nullptr) ts->responseExtraHeaders += sstring("Content-type: ") + type->GetStringValue(ts) + "\r\n";
  SendDefaultHeader(ts);
  if (fromFile)
    OutputBytes(ts, body);
  else
    ts->Output(body.c_str());
  EndPage(ts);
  if (ts->printErrors && !fromFile) {
    if (std::ostream* d = ts->GetDebugStream(0)) *d << body << "\n";
  }
}

}  // namespace

bool IsPublicPage(ThreadStruct* ts, const char* name) {
  // The action pages run configured actions, and the logout page ends the session of the
  // user it knows: they are not public.
  for (const char* page : {"templates.admin.cgi_mode.temporary_directory_view", "templates.login",
                           "templates.authentication", "alert", "templates.alert"}) {
    if (strcmp(name, page) == 0) return true;
  }
  if (IsSetupPage(name)) return !SetupDone(ts) && LocalClient(ts);
  // A command-line run has nobody to log in.
  return !ts->gs->webOrCGIMode && !ts->gs->cgiMode;
}

void DisplayPage(ThreadStruct* ts, const char* pageName) {
  GlobalsStruct* gs = ts->gs;
  sstring requested(pageName);
  sstring shown(pageName);
  try {
    ShowPage(ts, requested.text, shown);
  } catch (const sstring& raised) {
    sstring message = raised;
    if (message.StartsWith("No error -- exit")) return;
    // A command-line run shows the error as any other of its errors.
    if (ts->printErrors) throw;
    // What the failed page made goes before the answer does: the request may be over
    // for its client the moment the alert page is written.
    DropReportWorkTables(ts);
    message = ErrorMessageForWebPage(ts, message);
    if (shown != kAlertPage && requested != kAlertPage) {
      ts->ClearError();
      config_set_string(ts, gs->volatileRoot, "error_message", message.text);
      DisplayPage(ts, kAlertPage);
      return;
    }
    // The alert page itself failed.
    ts->ClearError();
    FreshPageBuffer();
    SendDefaultHeader(ts);
    std::string product = HTMLEscape(ts->productName.text);
    std::string page = "<html>\n<body>\n<h2>" + product + " Error</h2>\n<p>An error occurred while processing " +
                       HTMLEscape(shown.text) +
                       " (which was being used in an attempt to report an earlier error):</p>\n<p>" +
                       HTMLEscape(message.text) + "</p>\n</body>\n</html>\n";
    ts->Output(page.c_str());
    EndPage(ts);
  }
}
