// The services of later subsystems that the runtime (platform, core, config) uses.
//
// The runtime sits below every other subsystem and includes none of them. It holds their
// objects by forward-declared pointer (the context's progress meter, parsing servers and
// cross-reference groups) and reaches their code through one RuntimeServices object that
// start-up installs before the first context is built (InstallRuntimeServices, in
// program control; the tests' context set-up calls the same function). The owning
// subsystems supply the implementations; the runtime only calls.
//
// Until something is installed the base class answers: per-thread set-up and teardown,
// progress reports, task-log lines and the expiry of collected entries do nothing, and a
// service that must give an answer raises "Internal: <service> is not available yet".
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class ProgressMeter;
class ParsingServer;
class ParsingServerFeeder;
class XrefGroupInfo;

class RuntimeServices {
 public:
  RuntimeServices() = default;
  virtual ~RuntimeServices() = default;
  RuntimeServices(const RuntimeServices&) = delete;
  RuntimeServices& operator=(const RuntimeServices&) = delete;

  // ---- Tarvic interpreter ----
  // Builds the context's built-in table: the last step of building a context.
  virtual void InitThreadBuiltins(ThreadStruct* ts);
  // Frees what the interpreter keeps per thread, the built-in table included: the first
  // step of tearing a context down.
  virtual void ReleaseThreadState(ThreadStruct* ts);
  // The text parsed as template text and evaluated, as a temporary string of the thread.
  // The interpreter state is left as it was before the call, also when it raises.
  virtual char* ExpandTemplateText(ThreadStruct* ts, const char* text);
  // The text of a value-format expression evaluated with the variable v = value.
  virtual sstring EvaluateExpressionWithValue(ThreadStruct* ts, const char* expression,
                                              const char* value);
  // A template parsed once into *code and evaluated; a new result node for the caller.
  virtual ConfigNode* EvaluateCachedTemplate(ThreadStruct* ts, ConfigNode** code,
                                             const char* templateText, const char* sourceName);

  // ---- Program control ----
  // Stops the meter without a final write and deletes it.
  virtual void StopProgressMeter(ProgressMeter* meter);
  virtual void ClearProgressError(ProgressMeter* meter);
  // Hands an error to the task's progress; returns once it has been written.
  virtual void ReportProgressError(ProgressMeter* meter, const sstring& message,
                                   const sstring& traceback, const sstring& errorId);
  virtual void SetProgressSubstepPercent(ProgressMeter* meter, ThreadStruct* ts,
                                         const sstring& substep, const sstring& percent);
  // One line of the task log, and the client address such a line names.
  virtual void TaskLog(ThreadStruct* ts, const sstring& event, const sstring& action,
                       const sstring& profile, const sstring& clientAddress,
                       const sstring& source, const sstring& line, const sstring& message);
  virtual sstring TaskLogRemoteHost(ThreadStruct* ts);

  // ---- Log entries, formats and processing ----
  virtual void ExpireCollectedEntries(ThreadStruct* ts, bool expireAll, bool forceAdd);
  virtual int32_t DateFormatNameToCode(ThreadStruct* ts, const sstring& name);
  virtual int32_t TimeFormatNameToCode(ThreadStruct* ts, const sstring& name);
  // Says goodbye to the feeder's parsing servers and deletes the feeder.
  virtual void EndParsingServerFeeder(ThreadStruct* ts, ParsingServerFeeder* feeder);
  virtual void DeleteParsingServer(ParsingServer* server);

  // ---- Profile database ----
  virtual void DeleteXrefGroupInfo(XrefGroupInfo* info);
  // Fills the context's arrays of database field type and aggregation codes from the
  // current profile's database fields (nothing without a current profile).
  virtual void CacheDatabaseFieldTypes(ThreadStruct* ts);
  // The context is going away: the current database, when this context made it, is
  // deleted and cleared (it keeps the context for its own clean-up).
  virtual void EndThreadDatabase(ThreadStruct* ts);

  // ---- Network ----
  virtual sstring GetLocalIPAddress(ThreadStruct* ts);

  // ---- Web interface ----
  virtual void SelectInterfaceLanguage(ThreadStruct* ts);
  // The stored-secret transform of the named algorithm, and a stored password made
  // usable (a scrambled one decoded, any other unchanged).
  virtual sstring TransformStoredSecret(ThreadStruct* ts, const char* text, const char* algorithm,
                                        bool encode);
  virtual sstring DecodeStoredPassword(ThreadStruct* ts, const char* text);

  // ---- Web server ----
  // Writes page text to the thread's connectionSocket (nothing without one). The base
  // class drops it.
  virtual void WriteToConnection(ThreadStruct* ts, const char* text);
};

// The installed services (the base class's answers until something is installed).
RuntimeServices& GetRuntimeServices();
// Installs services for the whole process (not owned; it must outlive every thread);
// null goes back to the base class.
void SetRuntimeServices(RuntimeServices* services);
