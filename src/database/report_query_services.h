// The report operations of the SQL database (the overview, log detail, sessions and report
// tables) as the report generator computes them. They are operations of the database
// object, so callers reach them through Database; their bodies belong to the report
// generator, which sits above the database and installs them once at start-up
// (SetReportQueryServices). Until then a call raises "Internal: the report queries are not
// available yet".
#pragma once

class ThreadStruct;
class ConfigNode;
class SQLDatabase;
struct ReportTableTop;

struct ReportQueryServices {
  void (*computeOverview)(SQLDatabase* database, ThreadStruct* ts, ConfigNode* result, bool flag) = nullptr;
  void (*queryOverviewElement)(SQLDatabase* database, ThreadStruct* ts, ConfigNode* result,
                               ConfigNode* queryInfo) = nullptr;
  void (*queryLogDetail)(SQLDatabase* database, ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) = nullptr;
  void (*querySessionsOverview)(SQLDatabase* database, ThreadStruct* ts, ConfigNode* result,
                                ConfigNode* queryInfo) = nullptr;
  void (*querySessionPaths)(SQLDatabase* database, ThreadStruct* ts, ConfigNode* queryInfo,
                            ConfigNode* result) = nullptr;
  void (*querySessionPagePaths)(SQLDatabase* database, ThreadStruct* ts, ConfigNode* queryInfo,
                                ConfigNode* result) = nullptr;
  void (*queryReportTable)(SQLDatabase* database, ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result,
                           const ReportTableTop& top) = nullptr;
  void (*queryDetailRows)(SQLDatabase* database, ThreadStruct* ts) = nullptr;
};

void SetReportQueryServices(const ReportQueryServices& services);
// The installed services; raises when the report generator has not installed them.
const ReportQueryServices& GetReportQueryServices(ThreadStruct* ts);
