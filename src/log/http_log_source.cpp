/*
 * Delivers one remote log file to the log reader through LowLevelRead. Open requests the file once
 * to prove that it is there, then makes a fresh session; the first LowLevelRead starts the file
 * through StartFile. From then on the bytes come either straight from the session or, for a
 * compressed name, from a temporary copy that StartFile downloads and opens. fileOpen and fileDone
 * carry the state between calls: a return of 0 ends the file, and the next call ends the source.
 */
#include "log/http_log_source.h"

#include <ostream>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/http_session.h"
#include "log/log_source_services.h"
#include "log/processed_files.h"
#include "log/temp_log_copy.h"

namespace {

// A value for a message that is expanded at once: shown as it is, never run.
void SetMessageValueHttpLogSource(ThreadStruct* ts, const char* name, const sstring& value) {
  // Without global state or a volatile root the value is dropped, and the message is expanded
  // without it.
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_sstring(ts, ts->gs->volatileRoot, name, EscapeExpressionMarkers(value));
}

sstring ExpandHttpLogSource(ThreadStruct* ts, const char* text) { return sstring(ExpandLangExpression(ts, text)); }

ConfigNode* ProcessingOption(ThreadStruct* ts, const char* path) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  return profile != nullptr ? profile->GetSubnode(ts, path, false, false) : nullptr;
}

// A missing profile or option counts as false, so both features asked for through here are off
// unless configured.
bool OptionIsTrue(ThreadStruct* ts, const char* path) {
  ConfigNode* option = ProcessingOption(ts, path);
  return option != nullptr && option->GetBoolValue(ts);
}

}  // namespace

HTTPLogSource::HTTPLogSource(ThreadStruct* t, const sstring& host, const sstring& path, bool skipSeenData)
    : LogSource(t), hostname(host), pathname(path) {
  read_state.skip_seen_data = skipSeenData;
}

HTTPLogSource::~HTTPLogSource() {
  compressed.Close(true);
  DropCopy();
  delete httpSession;
}

// A path without a slash is its own file name.
sstring HTTPLogSource::FileName() const {
  int64_t slash = pathname.FindLastChar('/');
  return slash < 0 ? pathname : pathname.SubstringFrom(slash);
}

// Get raises for any status but 200, so the path joins the matches only after the server has
// accepted the request.
void HTTPLogSource::ShowMatches() {
  if (httpSession == nullptr) httpSession = new HTTPSession(ts, hostname, nullptr);
  httpSession->Get(pathname);
  matches.push_back(pathname);
}

void HTTPLogSource::Open() {
  delete httpSession;
  // Cleared before the new session is made: if its constructor raises, the destructor must not
  // delete the old one again.
  httpSession = nullptr;
  httpSession = new HTTPSession(ts, hostname, nullptr);
  matches.clear();
  ShowMatches();
  // The body of the check is never read: reading starts on a connection of its own.
  httpSession->Close();
  delete httpSession;
  httpSession = nullptr;
  httpSession = new HTTPSession(ts, hostname, nullptr);
  compressed.Close(true);
  DropCopy();
  fileOpen = false;
  BeginReadingStep(0);
  closed = false;
}

void HTTPLogSource::Close() {
  // A second call does nothing, so EndReadingStep runs once for the BeginReadingStep of Open.
  if (closed) return;
  if (httpSession != nullptr) httpSession->Close();
  compressed.Close(true);
  fileOpen = false;
  DropCopy();
  closed = true;
  EndReadingStep();
}

// Forgetting the name after removal makes repeated calls harmless; Close, the destructor and the
// end of reading can all come here for the same copy.
void HTTPLogSource::DropCopy() {
  if (tempPathname.IsEmpty()) return;
  RemoveTempLogsCopy(ts, tempPathname);
  tempPathname = sstring();
}

sstring HTTPLogSource::GetReadingMessage() {
  SetMessageValueHttpLogSource(ts, "log_source_http_hostname", hostname);
  return ExpandHttpLogSource(ts, "$lang_stats.progress.getting_http_data");
}

void HTTPLogSource::ClearStepDescription() {
  const LogSourceServices& services = GetLogSourceServices();
  if (ts->progressMeter != nullptr && services.setCurrentStepDescription != nullptr)
    services.setCurrentStepDescription(ts, sstring());
}

void HTTPLogSource::StartFile(LogReadState* state) {
  sstring fileName = FileName();
  StartNewFile(ts, fileName.text, state);
  if (httpSession == nullptr) httpSession = new HTTPSession(ts, hostname, nullptr);
  httpSession->Get(pathname);
  const LogSourceServices& services = GetLogSourceServices();
  if (ts->progressMeter != nullptr && services.setCurrentStepDescription != nullptr) {
    SetMessageValueHttpLogSource(ts, "param1", pathname);
    services.setCurrentStepDescription(ts, ExpandHttpLogSource(ts, "$lang_messages.MSG_PROCESSING_FILE"));
  }
  ExtractGlobalDateFromFilename(ts, fileName);
  fileOpen = true;
  if (services.noteLocalLogFile != nullptr)
    services.noteLocalLogFile(ts, fileName, EndsWithIgnoringCase(fileName, ".csv"));
  CompressionKind kind = CompressionKindOfName(fileName);
  if (kind != CompressionKind::kNone) {
    // The copy's ending follows the detected kind, not the name's own spelling.
    const char* ending = kind == CompressionKind::kGzip ? ".gz" : kind == CompressionKind::kBzip2 ? ".bz2" : ".zip";
    HTTPSession* session = httpSession;
    // The whole body is fetched before any of it is unpacked. The first callback returns 0 at the
    // body's end, and the second counts the compressed bytes as they arrive.
    tempPathname = DownloadToTempLogs(
        ts, ending,
        [session](char* block, int64_t size) { return session->atEnd ? 0 : session->Read(block, size); },
        [this, &services](int64_t bytes) {
          if (services.countLogBytesRead != nullptr) services.countLogBytesRead(ts, bytes);
        });
    if (!compressed.Open(tempPathname, kind, pathname)) {
      DropCopy();
      fileOpen = false;
      if (kind == CompressionKind::kZip) {
        SetErrorParameter(ts, 1, pathname);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_READING_LOCAL_ZIP");
      }
      RAISE_MESSAGE(ts, kind == CompressionKind::kBzip2 ? "Error reading local copy of bzipped HTTP file"
                                                          : "Error reading local copy of gzipped HTTP file");
    }
  }
  // Reached only when the data is ready to read: a copy that cannot be opened raises above.
  state->StartFile();
}

int64_t HTTPLogSource::LowLevelRead(LogReadState* state, char* buffer, int64_t length) {
  if (!fileOpen) {
    // The one file has already been started and finished, so this call reports the end of the
    // source.
    if (fileDone) {
      ended = true;
      return 0;
    }
    fileDone = true;
    if (state->skip_seen_data && OptionIsTrue(ts, "log.processing.skip_processed_filenames_on_update") &&
        IsFileAlreadyProcessed(ts, FileName())) {
      ended = true;
      return 0;
    }
    StartFile(state);
  }
  if (compressed.IsOpen()) {
    int64_t n = compressed.Read(buffer, length);
    // The result is dropped because the download has already counted these bytes; counting them
    // here would count them twice.
    compressed.TakeConsumedBytes();
    if (n > 0) return n;
    // The reason is put together before the call, since ReadFailed closes the reader that holds
    // it.
    if (n < 0) return ReadFailed(sstring(compressed.errorTag) + ": " + compressed.errorReason);
    compressed.Close(false);
    DropCopy();
    fileOpen = false;
    ClearStepDescription();
    return 0;
  }
  // A body cut short raises inside the session, so 0 here means its real end.
  int64_t n = httpSession->Read(buffer, length);
  if (n > 0) {
    const LogSourceServices& services = GetLogSourceServices();
    if (services.countLogBytesRead != nullptr) services.countLogBytesRead(ts, n);
    return n;
  }
  fileOpen = false;
  ClearStepDescription();
  return 0;
}

int64_t HTTPLogSource::ReadFailed(const sstring& reason) {
  compressed.Close(true);
  DropCopy();
  fileOpen = false;
  ClearStepDescription();
  // With this option a damaged copy ends the file early with a warning: the 0 looks like a normal
  // end, and data already delivered stays. Otherwise the failure raises.
  if (OptionIsTrue(ts, "log.processing.allow_empty_log_source")) {
    SetMessageValueHttpLogSource(ts, "warn_pathname", pathname);
    ReportSourceWarning("CANT_READ_LOG_FILE", ExpandHttpLogSource(ts, "$lang_messages.WARNING_CANT_READ_LOG_FILE"));
    return 0;
  }
  SetErrorParameter(ts, 1, pathname);
  SetErrorParameter(ts, 2, reason);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_READING_LOG_FILE");
}
