#include "program/runtime_services_install.h"

#include "config/globals_struct.h"
#include "program/builtin_handlers_install.h"
#include "control/progress_meter.h"
#include "control/task_log.h"
#include "control/upper_layer_hooks.h"
#include "core/errors.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_services_install.h"
#include "database/internal_sql_engine.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "log_processing/collected_entries.h"
#include "log/date_time_format_codes.h"
#include "log/log_fields_info.h"
#include "log_processing/log_reading.h"
#include "log/log_source_services.h"
#include "log_processing/parsing_server.h"
#include "net/local_ip_address.h"
#include "database/ssql_internal_sql_statement.h"
#include "program/display_page.h"
#include "program/run.h"
#include "report/report_services_install.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/message_expansion.h"
#include "tarvic/parser_services.h"
#include "tarvic/tarvic_function_map.h"
#include "web/language_module.h"
#include "web/password.h"
#include "web/server_util.h"

namespace {

class InstalledRuntimeServices : public RuntimeServices {
 public:
  void InitThreadBuiltins(ThreadStruct* ts) override { init_tarvic_function_map(ts); }

  void ReleaseThreadState(ThreadStruct* ts) override {
    ReleaseTarvicThreadState(ts);
    delete ts->tarvicFunctionMap;
    ts->tarvicFunctionMap = nullptr;
  }

  char* ExpandTemplateText(ThreadStruct* ts, const char* text) override {
    return ::ExpandTemplateText(ts, text);
  }

  sstring EvaluateExpressionWithValue(ThreadStruct* ts, const char* expression,
                                      const char* value) override {
    return EvaluateFormatExpression(ts, expression, value);
  }

  ConfigNode* EvaluateCachedTemplate(ThreadStruct* ts, ConfigNode** code, const char* templateText,
                                     const char* sourceName) override {
    return EvaluateKeptTemplate(ts, code, templateText, sourceName);
  }

  void StopProgressMeter(ProgressMeter* meter) override {
    meter->Kill(false);
    delete meter;
  }

  void ClearProgressError(ProgressMeter* meter) override { meter->ClearError(); }

  void ReportProgressError(ProgressMeter* meter, const sstring& message, const sstring& traceback,
                           const sstring& errorId) override {
    meter->ReportError(message, traceback, errorId);
  }

  void SetProgressSubstepPercent(ProgressMeter* meter, ThreadStruct* ts, const sstring& substep,
                                 const sstring& percent) override {
    meter->SetSubstepPercent(ts, substep, percent);
  }

  void TaskLog(ThreadStruct* ts, const sstring& event, const sstring& action, const sstring& profile,
               const sstring& clientAddress, const sstring& source, const sstring& line,
               const sstring& message) override {
    ::TaskLog(ts, event, action, profile, clientAddress, source, line, message);
  }

  sstring TaskLogRemoteHost(ThreadStruct* ts) override { return ::TaskLogRemoteHost(ts); }

  void ExpireCollectedEntries(ThreadStruct* ts, bool expireAll, bool forceAdd) override {
    ::ExpireCollectedEntries(ts, expireAll, forceAdd);
  }

  int32_t DateFormatNameToCode(ThreadStruct* ts, const sstring& name) override {
    return ::DateFormatNameToCode(ts, name);
  }

  int32_t TimeFormatNameToCode(ThreadStruct* ts, const sstring& name) override {
    return ::TimeFormatNameToCode(ts, name);
  }

  void EndParsingServerFeeder(ThreadStruct* ts, ParsingServerFeeder* feeder) override {
    try {
      feeder->End(ts);
    } catch (...) {
      // The thread is going away; a failing goodbye must not stop the teardown.
    }
    delete feeder;
  }

  void DeleteParsingServer(ParsingServer* server) override { delete server; }

  void DeleteXrefGroupInfo(XrefGroupInfo* info) override { delete info; }

  void CacheDatabaseFieldTypes(ThreadStruct* ts) override { ::CacheDatabaseFieldTypes(ts); }

  void EndThreadDatabase(ThreadStruct* ts) override {
    GlobalsStruct* gs = ts->gs;
    if (gs == nullptr || gs->theDatabase == nullptr || gs->theDatabase->ownerThread != ts) return;
    Database* database = gs->theDatabase;
    gs->theDatabase = nullptr;
    try {
      delete database;
    } catch (...) {
      // The context is going away; a failing close must not stop the teardown.
    }
  }

  sstring GetLocalIPAddress(ThreadStruct* ts) override { return ::GetLocalIPAddress(ts); }

  void SelectInterfaceLanguage(ThreadStruct* ts) override { select_interface_language(ts); }

  sstring TransformStoredSecret(ThreadStruct* ts, const char* text, const char* algorithm,
                                bool encode) override {
    return scrypt_transform(ts, text, algorithm, encode);
  }

  sstring DecodeStoredPassword(ThreadStruct* ts, const char* text) override {
    return decode_stored_password(ts, text);
  }

  void WriteToConnection(ThreadStruct* ts, const char* text) override { WriteTextToConnection(ts, text); }
};

}  // namespace

void InstallRuntimeServices() {
  // Never destroyed: threads still running at exit may reach it.
  static InstalledRuntimeServices* services = new InstalledRuntimeServices();
  SetRuntimeServices(services);
  // The built-ins of the subsystems above the interpreter.
  InstallTarvicBuiltinHandlers();
  // The internal_sql back end runs its statements in the SSQL engine.
  SetInternalSQLParser(ParseSSQLInternalStatement);
  // Registered errors show the selected language's words.
  SetMessageExpansionFunction(ExpandRegisteredMessage);
  // Log filters name the profile's log fields as the field descriptions know them.
  SetLogFieldIndexFunction(FindLogFieldIndexIfProfile);
  // Item dictionaries made without a database object read their field's facts from the
  // current profile.
  SetItemnumsFieldInfoFunction(GetProfileItemnumsFieldInfo);
  // The collected entries and the log sources reach the log-reading loop.
  InstallLogReadingServices();
  InstallDatabaseServices();
  InstallReportServices();
  // The log sources record processed files and seen data in the open database's
  // information (a caller that installed its own keeps it).
  LogSourceServices logSources = GetLogSourceServices();
  if (logSources.getDatabaseInfoNode == nullptr && logSources.saveDatabaseInfo == nullptr) {
    logSources.getDatabaseInfoNode = [](ThreadStruct* ts) -> ConfigNode* {
      if (ts->gs == nullptr || ts->gs->theDatabase == nullptr) return nullptr;
      return GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
    };
    logSources.saveDatabaseInfo = [](ThreadStruct* ts) { GetDatabaseInfoHolder()->Save(ts); };
  }
  // A log source's reading is a step of the task's progress, whose position is the
  // bytes read of the log.
  if (logSources.startStep == nullptr && logSources.finishStep == nullptr) {
    logSources.startStep = [](ThreadStruct* ts, const char* name, double maximum) {
      ProgressMeter::StartStep(ts, sstring(name), maximum);
    };
    logSources.finishStep = [](ThreadStruct* ts, const char* name) { ProgressMeter::FinishStep(ts, sstring(name)); };
  }
  if (logSources.setCurrentStepDescription == nullptr) {
    logSources.setCurrentStepDescription = [](ThreadStruct* ts, const sstring& text) {
      if (ts->progressMeter != nullptr) ts->progressMeter->SetCurrentStepDescription(text);
    };
  }
  SetLogSourceServices(logSources);
  // Program control, the web interface and the built-ins reach the database object, the
  // page display and the run step above them.
  UpperLayerHooks hooks;
  hooks.deleteDatabase = [](Database* database) { delete database; };
  hooks.databaseDirectory = [](ThreadStruct* ts, Database* database) {
    return (database != nullptr ? database : get_database(ts))->GetDatabaseDirectory(ts);
  };
  hooks.finishDatabaseLoad = [](ThreadStruct* ts, Database* database) { database->FinishLoad(ts); };
  hooks.loadDatabaseItemTables = [](ThreadStruct* ts, Database* database) { database->LoadItemTables(ts); };
  hooks.displayPage = DisplayPage;
  hooks.startRunning = StartRunning;
  SetUpperLayerHooks(hooks);
}
