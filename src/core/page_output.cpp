// Where page text goes: ThreadStruct::Output and the process-wide values it reads.

#include <atomic>
#include <iostream>

#include "config/globals_struct.h"
#include "core/fstring.h"
#include "core/mutex.h"
#include "core/runtime_services.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

namespace {

// Written before the threads that read them start (the serving process's start-up, the
// request handler's set-up); atomic so that a late reader never sees a torn value.
std::atomic<bool> webServerStarted{false};
std::atomic<fstring*> httpHandlerProcessPageBuffer{nullptr};

// Page text of a process that serves no connection: standard output. A CGI reply is
// standard output itself, whatever stream the run's console output was moved to.
void WriteToStandardOutput(ThreadStruct* ts, const char* text) {
  std::ostream* out = &std::cout;
  if (!GetProcessCgiMode() && ts->gs != nullptr && ts->gs->standardOutput != nullptr) out = ts->gs->standardOutput;
  MutexLockHolder hold(ProcessOutputLock());
  *out << text;
  NoteStandardOutputFailure(out);
}

}  // namespace

void SetWebServerStarted(bool started) { webServerStarted.store(started); }
bool IsWebServerStarted() { return webServerStarted.load(); }

void SetHTTPHandlerProcessPageBuffer(fstring* buffer) { httpHandlerProcessPageBuffer.store(buffer); }
fstring* GetHTTPHandlerProcessPageBuffer() { return httpHandlerProcessPageBuffer.load(); }

void ThreadStruct::Output(const char* text) {
  if (text == nullptr || text[0] == 0) return;
  if (gs != nullptr && gs->outputRedirectBuffer != nullptr) {
    gs->outputRedirectBuffer->Append(text);
    return;
  }
  if (fstring* page = GetHTTPHandlerProcessPageBuffer()) {
    page->Append(text);
    return;
  }
  if (!IsWebServerStarted()) {
    WriteToStandardOutput(this, text);
    return;
  }
  WriteToConnection(text);
}

void ThreadStruct::Output2(const char* a, const char* b) {
  Output(a);
  Output(b);
}

void ThreadStruct::Output3(const char* a, const char* b, const char* c) {
  Output(a);
  Output(b);
  Output(c);
}

void ThreadStruct::Output4(const char* a, const char* b, const char* c, const char* d) {
  Output(a);
  Output(b);
  Output(c);
  Output(d);
}

void ThreadStruct::WriteToConnection(const char* text) {
  if (connectionSocket == nullptr) return;
  GetRuntimeServices().WriteToConnection(this, text);
}
