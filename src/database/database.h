// The profile's database as the process sees it: one SQLDatabase object, the process's
// current database (theDatabase of the globals object), opened lazily by open_database
// and fetched by get_database. It owns the connection to the back end, one item
// dictionary per database field (created on first use), the main-table loader while a
// load runs, and the load-order counter. Whoever ends the use of the current database
// deletes it and clears theDatabase; a context that goes away deletes the database it
// created when it is still current.
//
// Its virtual operations are the seam between the generic code (log processing,
// reports, database actions) and the SQL work. There is no class per back end: every
// operation that reaches the back end branches on its kind.
//
// This file also names every SQL table of the database: sql_table_name (the configured
// prefix and suffix) and the per-field tables of Database::FieldTableName.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "core/sstring.h"
#include "database/sql_connection.h"
#include "tables/itemnums_database.h"

class ThreadStruct;
class ConfigNode;
class Itemnums;
class LogEntry;
class DatabaseInfoHolder;
class SQLTableLoader;

class Database : public ItemnumsDatabase {
 public:
  // The database in directory (the main directory; empty: Databases/<profile>/main/ of
  // the data directory), created with its missing parents.
  Database(ThreadStruct* ts, const sstring& directory, bool readOnly);
  // Destroys the dictionaries (each writes its header) and the cached lists.
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Operations of the build and of the reports (bodies in the SQL database) ----
  // Appends one main-table row for the entry.
  virtual void AddMainTableRow(ThreadStruct* ts, LogEntry* entry) = 0;
  // Does nothing; kept for the order of the operations.
  virtual void ReservedHook(ThreadStruct* ts) {}
  // Ends the main-table load by deleting its loader; nothing when there is none.
  virtual void ReleaseTableLoader(ThreadStruct* ts) {}
  // Ends a load so that other processes see its rows, and reloads what it needs.
  virtual void FinishLoad(ThreadStruct* ts) = 0;
  virtual void LoadItemTables(ThreadStruct* ts) = 0;
  // The direct subitems of an item.
  virtual void GetSubitems(std::vector<int64_t>& result, ThreadStruct* ts, int64_t databaseFieldNum,
                           int64_t itemNum) = 0;
  virtual void ComputeOverview(ThreadStruct* ts, ConfigNode* result, bool flag) = 0;
  virtual void QueryOverviewElement(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) = 0;
  virtual void QueryLogDetail(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) = 0;
  virtual void QuerySessionsOverview(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) = 0;
  virtual void QuerySessionPaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) = 0;
  virtual void QuerySessionPagePaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) = 0;
  virtual void GetFieldHierarchy(ThreadStruct* ts, const char* fieldName, ConfigNode* result) = 0;
  virtual void QueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result) = 0;
  virtual void QueryDetailRows(ThreadStruct* ts) = 0;
  // Answers 0; kept for the order of the operations.
  virtual int64_t ReservedCount(ThreadStruct* ts) { return 0; }
  // The last main-table row number; -1 when the table is empty.
  virtual int64_t GetLastMainTableRow(ThreadStruct* ts) = 0;
  virtual void BuildHierarchyTables(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstItemNum,
                                    bool flag) = 0;
  virtual void CreateIndexes(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstRow, int64_t endRow) = 0;
  virtual void RemoveDatabaseData(ThreadStruct* ts) = 0;

  // ---- The back end ----
  // The connection, made on first use from database.options.server and kept.
  virtual SQLConnection* GetSQLConnection(ThreadStruct* ts) = 0;
  SQLServerType GetSQLServerType(ThreadStruct* ts) { return GetSQLConnection(ts)->GetServerType(); }
  sstring GetDatabaseDirectory(ThreadStruct* ts) const { return databaseDirectory; }

  // ---- Load order ----
  // The loadorder of the next main-table row (the counter loaded first when needed).
  virtual int64_t GetNextLoadOrder(ThreadStruct* ts) = 0;
  virtual int64_t GetLoadOrderSequence(ThreadStruct* ts) = 0;

  // ---- Fields and their dictionaries ----
  // The field's dictionary, made on first use (maximum item length: the field's
  // sql_field_length; read-only when the database is).
  Itemnums* GetItemnums(ThreadStruct* ts, int64_t databaseFieldNum) override;
  void CloseItemnums(ThreadStruct* ts, int64_t databaseFieldNum) override;
  sstring GetItemsDirectory(ThreadStruct* ts) override;
  void GetItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info) override;
  void SetItemnumsWritable(ThreadStruct* ts, int64_t databaseFieldNum);
  void SetItemnumsReadOnly(ThreadStruct* ts, int64_t databaseFieldNum);
  void RepairItemnums(ThreadStruct* ts, int64_t databaseFieldNum);
  void DumpItemnums(ThreadStruct* ts, int64_t databaseFieldNum, std::ostream* out);
  // The number of items of the field, the root item included: 8 for the day of week,
  // 25 for the hour of day.
  int64_t GetNumItems(ThreadStruct* ts, int64_t databaseFieldNum);
  // The item of an item number of a main-table field (null when the number has none).
  const char* GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  // The item number of an item of a main-table field, added when new (0 for a new item
  // when the database is read-only).
  int64_t GetNumFromItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* item);

  // ---- Per-field table names ----
  // The field's table of a kind: the field's name (bottomleveldate for date_time) + kind
  // + suffix, with the table-name prefix and suffix; longer than the back end allows (30
  // characters on Oracle, else 256): "dbf" + the field number + kind + suffix; a leading
  // "_" becomes "S".
  sstring FieldTableName(ThreadStruct* ts, SQLConnection* connection, int64_t databaseFieldNum, const char* kind,
                         const char* suffix);
  sstring ItemnumTableName(ThreadStruct* ts, int64_t databaseFieldNum);
  sstring SubitemsTableName(ThreadStruct* ts, int64_t databaseFieldNum);
  sstring BottomLevelItemsTableName(ThreadStruct* ts, int64_t databaseFieldNum);

  ThreadStruct* ownerThread;
  DatabaseInfoHolder* databaseInfoHolder;
  // Always ending in "/".
  sstring databaseDirectory;
  std::vector<int64_t> bottomLevelSubitemsCache;
  int64_t bottomLevelSubitemsCursor = 0;
  std::vector<int64_t> subitemsCache;
  int64_t subitemsCursor = 0;
  // One slot per database field, null until the field's dictionary is made (from the
  // memory manager).
  Itemnums** itemnumsByField = nullptr;
  int64_t numberOfFields = 0;
  bool readOnly;

 protected:
  // The field number checked against the fields the object was built for.
  void CheckFieldNumber(ThreadStruct* ts, int64_t databaseFieldNum, int line) const;
  // A main-table field, else the internal error of the item lookups.
  void CheckMainTableField(ThreadStruct* ts, int64_t databaseFieldNum, const char* operation);
};

class SQLDatabase : public Database {
 public:
  SQLDatabase(ThreadStruct* ts, const sstring& directory, const sstring& tableNameSuffix, bool readOnly);
  // Deletes the loader and the connection (which drops its temporary tables), then the
  // dictionaries.
  ~SQLDatabase() override;

  void AddMainTableRow(ThreadStruct* ts, LogEntry* entry) override;
  void ReleaseTableLoader(ThreadStruct* ts) override;
  void FinishLoad(ThreadStruct* ts) override;
  void LoadItemTables(ThreadStruct* ts) override;
  void GetSubitems(std::vector<int64_t>& result, ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) override;
  void ComputeOverview(ThreadStruct* ts, ConfigNode* result, bool flag) override;
  void QueryOverviewElement(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) override;
  void QueryLogDetail(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) override;
  void QuerySessionsOverview(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo) override;
  void QuerySessionPaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) override;
  void QuerySessionPagePaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result) override;
  void GetFieldHierarchy(ThreadStruct* ts, const char* fieldName, ConfigNode* result) override;
  void QueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result) override;
  void QueryDetailRows(ThreadStruct* ts) override;
  int64_t GetLastMainTableRow(ThreadStruct* ts) override;
  void BuildHierarchyTables(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstItemNum, bool flag) override;
  void CreateIndexes(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstRow, int64_t endRow) override;
  void RemoveDatabaseData(ThreadStruct* ts) override;
  // The main table, and the item-number tables of the fields that are neither int nor
  // float.
  virtual void CreateMainTable(ThreadStruct* ts);
  virtual void CreateItemnumTable(ThreadStruct* ts);
  virtual void BuildBottomLevelItemXref(ThreadStruct* ts);

  SQLConnection* GetSQLConnection(ThreadStruct* ts) override;

  int64_t GetNextLoadOrder(ThreadStruct* ts) override;
  int64_t GetLoadOrderSequence(ThreadStruct* ts) override;
  // The counter from the database information, else from the main table's highest
  // loadorder (then stored in the information), else 0.
  void LoadLoadOrderSequence(ThreadStruct* ts);

  // Records the direct super item of an item of a field (the hierarchy build).
  void SetFieldItemListEntry(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum, int64_t superItemNum);

  SQLConnection* sqlConnection = nullptr;
  sstring tableNameSuffix;
  SQLTableLoader* mainTableLoader = nullptr;
  // By field, by item number: the item's direct super item.
  std::vector<std::vector<int64_t>> fieldItemLists;
  // By field: a count and one flag per item number.
  struct BottomLevelRecord {
    int64_t count = 0;
    std::vector<uint8_t> flags;
  };
  std::vector<BottomLevelRecord> fieldBottomLevelRecords;
  // The field texts of the row being added (from the memory manager).
  const char** fullItemArray = nullptr;
  int64_t loadOrderSequence = -1;
};

// Makes the current profile's database the current database (read-only as asked) when
// there is none, and applies its configuration snapshot and information. An existing
// database stays, whatever its flag. Without a current profile there is no database to
// open and nothing happens; a thread whose profile has no SQL back end gets an internal
// error.
void open_database(ThreadStruct* ts, bool readOnly);
// The current database; "#### NO DATABASE: ABORT()" and ERROR_INTERNAL_MISC without one.
Database* get_database(ThreadStruct* ts);
// Merging databases is no longer supported; always raises.
[[noreturn]] void MergeDatabase(ThreadStruct* ts);

// A table name with database.options.server.sql_table_name_prefix before it and
// sql_table_name_suffix after it (each only when configured).
sstring sql_table_name(ThreadStruct* ts, const sstring& name);
sstring sql_table_name_of(ThreadStruct* ts, const sstring& name);
