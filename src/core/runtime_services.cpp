/*
 * Decides which RuntimeServices object answers a call and supplies the base class's own answers.
 * One atomic pointer holds the installed object; while it is null, callers share a fallback that
 * is built on first need. The base methods either return at once without touching their arguments
 * or raise through RaiseServiceNotAvailable, so an override is needed only where a subsystem has
 * real work to do.
 */
#include "core/runtime_services.h"

#include <atomic>

#include "core/pending_services.h"

namespace {

// A borrowed pointer: storing another one does not delete the object it replaces.
std::atomic<RuntimeServices*> installedServices{nullptr};

}  // namespace

RuntimeServices& GetRuntimeServices() {
  // The acquire pairs with the release in SetRuntimeServices: a thread that sees the pointer also
  // sees everything written to the object before it was installed.
  RuntimeServices* services = installedServices.load(std::memory_order_acquire);
  if (services != nullptr) return *services;
  // Never destroyed, so threads still running at exit never see a dead object.
  static RuntimeServices* fallback = new RuntimeServices();
  return *fallback;
}

void SetRuntimeServices(RuntimeServices* services) {
  // Does not wait for calls in progress: a reference handed out earlier still leads to the
  // previous object.
  installedServices.store(services, std::memory_order_release);
}

void RuntimeServices::InitThreadBuiltins(ThreadStruct* ts) {}

void RuntimeServices::ReleaseThreadState(ThreadStruct* ts) {}

char* RuntimeServices::ExpandTemplateText(ThreadStruct* ts, const char* text) {
  // RaiseServiceNotAvailable is [[noreturn]], which is why the methods here that promise a value
  // can end without a return statement.
  RaiseServiceNotAvailable(ts, "The message expansion");
}

sstring RuntimeServices::EvaluateExpressionWithValue(ThreadStruct* ts, const char* expression,
                                                     const char* value) {
  RaiseServiceNotAvailable(ts, "The evaluation of format expressions");
}

ConfigNode* RuntimeServices::EvaluateCachedTemplate(ThreadStruct* ts, ConfigNode** code,
                                                    const char* templateText,
                                                    const char* sourceName) {
  RaiseServiceNotAvailable(ts, "The evaluation of templates");
}

void RuntimeServices::StopProgressMeter(ProgressMeter* meter) {}

void RuntimeServices::ClearProgressError(ProgressMeter* meter) {}

void RuntimeServices::ReportProgressError(ProgressMeter* meter, const sstring& message,
                                          const sstring& traceback, const sstring& errorId) {}

void RuntimeServices::SetProgressSubstepPercent(ProgressMeter* meter, ThreadStruct* ts,
                                                const sstring& substep, const sstring& percent) {}

void RuntimeServices::TaskLog(ThreadStruct* ts, const sstring& event, const sstring& action,
                              const sstring& profile, const sstring& clientAddress,
                              const sstring& source, const sstring& line,
                              const sstring& message) {}

// Gives an empty text instead of raising, so a caller gathering the fields of a task-log line
// still gets through when only the base class answers.
sstring RuntimeServices::TaskLogRemoteHost(ThreadStruct* ts) { return sstring(); }

void RuntimeServices::ExpireCollectedEntries(ThreadStruct* ts, bool expireAll, bool forceAdd) {}

int32_t RuntimeServices::DateFormatNameToCode(ThreadStruct* ts, const sstring& name) {
  RaiseServiceNotAvailable(ts, "The log date formats");
}

int32_t RuntimeServices::TimeFormatNameToCode(ThreadStruct* ts, const sstring& name) {
  RaiseServiceNotAvailable(ts, "The log time formats");
}

void RuntimeServices::EndParsingServerFeeder(ThreadStruct* ts, ParsingServerFeeder* feeder) {}

// The type is only forward-declared here, so the deletion has to come from an override that knows
// its full definition.
void RuntimeServices::DeleteParsingServer(ParsingServer* server) {}

void RuntimeServices::DeleteXrefGroupInfo(XrefGroupInfo* info) {}

void RuntimeServices::CacheDatabaseFieldTypes(ThreadStruct* ts) {}

void RuntimeServices::EndThreadDatabase(ThreadStruct* ts) {}

sstring RuntimeServices::GetLocalIPAddress(ThreadStruct* ts) {
  RaiseServiceNotAvailable(ts, "The local address lookup");
}

// The one method without a result that raises instead of returning quietly.
void RuntimeServices::SelectInterfaceLanguage(ThreadStruct* ts) {
  RaiseServiceNotAvailable(ts, "The interface language selection");
}

sstring RuntimeServices::TransformStoredSecret(ThreadStruct* ts, const char* text, const char* algorithm,
                                               bool encode) {
  RaiseServiceNotAvailable(ts, "The stored-secret transform");
}

// Names the same service as TransformStoredSecret, so both raise the same text; PreferenceSecret
// arrives here with a non-empty stored value.
sstring RuntimeServices::DecodeStoredPassword(ThreadStruct* ts, const char* text) {
  RaiseServiceNotAvailable(ts, "The stored-secret transform");
}

void RuntimeServices::WriteToConnection(ThreadStruct* ts, const char* text) {}
