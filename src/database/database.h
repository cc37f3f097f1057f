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

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/sstring.h"
#include "core/text_answer_table.h"
#include "core/thread_struct.h"
#include "database/sql_connection.h"
#include "tables/itemnums_database.h"

class ThreadStruct;
class ConfigNode;
class Itemnums;
class LogEntry;
class DatabaseInfoHolder;
class SQLTableLoader;
class Table;
class LocalFileTable;

// The rows a report table keeps: every row (rows < 0), or the first `rows` in the order
// of one integer column, largest first unless ascending, rows of equal value in the order
// the query gave them: the rows a stable sort of the whole table by that column puts
// first, in that order. A page that shows only its top rows then neither stores nor
// sorts the others.
struct ReportTableTop {
  int64_t rows = -1;
  int64_t column = -1;
  bool ascending = false;
};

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
  // The log fields AddMainTableRow derives itself when it needs their texts (by log field
  // number), for LogEntry::NormalizeHierarchicalValues to leave; null: none.
  virtual const std::vector<uint8_t>* DeferredDerivedFields() const { return nullptr; }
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
  virtual void QueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result,
                                const ReportTableTop& top = ReportTableTop()) = 0;
  virtual void QueryDetailRows(ThreadStruct* ts) = 0;
  // Answers 0; kept for the order of the operations.
  virtual int64_t ReservedCount(ThreadStruct* ts) { return 0; }
  // The last main-table row number; -1 when the table is empty.
  virtual int64_t GetLastMainTableRow(ThreadStruct* ts) = 0;
  // The hierarchy tables' rows of the items from firstItemNum on; returns the number of
  // the field's items once the call has added the super items its scan found.
  virtual int64_t BuildHierarchyTables(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstItemNum,
                                       bool flag) = 0;
  virtual void CreateIndexes(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstRow, int64_t endRow) = 0;
  virtual void RemoveDatabaseData(ThreadStruct* ts) = 0;
  // The calendar element: under result, a node year.month.day (UTC; the day a bool
  // true) for every day that holds data, each level in ascending numeric order. Only
  // adds nodes. Body in report/report_calendar.cpp.
  void generate_calendar_table(ThreadStruct* ts, ConfigNode* result);
  // The sessions that the report's filter keeps (query information: the session
  // columns), each the item numbers of its pages in sequence-number order; sessions by
  // session id. Body in report/report_sessions.cpp, as the next one's.
  std::vector<std::vector<int64_t>> GetSessionPageSequences(ThreadStruct* ts, ConfigNode* queryInfo);
  // One level of the session-path tree under level: the sessions that begin with path
  // and the pages they go on with (-2: they end there), expanding the next pages that
  // expandedPaths names or, when thresholdSet, that more than threshold sessions take.
  // path is extended for the deeper levels and restored before returning.
  void QuerySessionNextPages(ThreadStruct* ts, const std::vector<std::vector<int64_t>>& sessions,
                             std::vector<int64_t>& path, ConfigNode* expandedPaths, bool thresholdSet,
                             int64_t threshold, int64_t pageField, ConfigNode* level);

  // ---- The back end ----
  // The connection, made on first use from database.options.server and kept.
  virtual SQLConnection* GetSQLConnection(ThreadStruct* ts) = 0;
  SQLServerType GetSQLServerType(ThreadStruct* ts) { return GetSQLConnection(ts)->GetServerType(); }
  sstring GetDatabaseDirectory(ThreadStruct* ts) const { return databaseDirectory; }

  // ---- Load order ----
  // The loadorder of the next main-table row (the counter loaded first when needed).
  virtual int64_t GetNextLoadOrder(ThreadStruct* ts) = 0;
  // The load orders of count (at least 1) rows stored one after another, as count calls
  // of GetNextLoadOrder give them: the first.
  virtual int64_t TakeLoadOrders(ThreadStruct* ts, int64_t count) = 0;
  virtual int64_t GetLoadOrderSequence(ThreadStruct* ts) = 0;
  // The db_filters_computed cell of the main-table rows the load stores: 1 where no
  // filter pass visits them to set it (a build's rows, and an update's rows visited as
  // they are stored), else 0.
  virtual int64_t LoadedRowsFilteredMark(ThreadStruct* ts) = 0;

  // ---- Fields and their dictionaries ----
  // The field's dictionary, made on first use (maximum item length: the field's
  // sql_field_length; read-only when the database is).
  Itemnums* GetItemnums(ThreadStruct* ts, int64_t databaseFieldNum) override;
  void CloseItemnums(ThreadStruct* ts, int64_t databaseFieldNum) override;
  // Whether the field's dictionary is open in this object, as the calling thread's, with
  // changes of its own (the load's items, written since it was opened): its files then
  // hold what this copy holds, as no other writer changes a dictionary's files while a
  // copy that changed them is open, so reading them again would only give back what it
  // has. (A dictionary another thread opened is that thread's: its buffers and deferred
  // writes are kept for it.)
  bool ItemnumsOpenWithOwnChanges(ThreadStruct* ts, int64_t databaseFieldNum) const;
  // While a main-table load runs, the dictionaries (those open and those made later)
  // keep their new items in memory and write them out in file order at its end, past a
  // bound, at close and before another process reads them; off, they are written out
  // and every later item is written as it is added. A crash in the load loses only
  // items of rows that were never committed.
  void DeferItemWrites(ThreadStruct* ts, bool on);
  sstring GetItemsDirectory(ThreadStruct* ts) override;
  void GetItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info) override;
  void SetItemnumsWritable(ThreadStruct* ts, int64_t databaseFieldNum);
  // The dictionary check (a repair with volatile.repair): the damaged items found, and in
  // checked (when given) the items looked at.
  int64_t RepairItemnums(ThreadStruct* ts, int64_t databaseFieldNum, int64_t* checked = nullptr);
  void DumpItemnums(ThreadStruct* ts, int64_t databaseFieldNum, std::ostream* out);
  // The number of items of the field, the root item included: 8 for the day of week,
  // 25 for the hour of day.
  int64_t GetNumItems(ThreadStruct* ts, int64_t databaseFieldNum);
  // The same number for a caller about to read the dictionary whole: a writable one is
  // opened for it (a read-only one, which the caller reopens writable, is counted as
  // GetNumItems counts it).
  int64_t GetNumItemsOpened(ThreadStruct* ts, int64_t databaseFieldNum);
  // The item of an item number of a main-table field (null when the number has none).
  const char* GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  // The same item into text (no temporary string); false when the number has none.
  bool GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum, std::string& text);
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

  // ---- Item hierarchies ----
  // Adds the hierarchy rows of the field's items above last_itemnum of its progress
  // file (hierarchies/<field>.cfg of the main directory) and stores the new count;
  // nothing for -1 or a field that is not a normalized main-table field. Holds the
  // field's lock file from reading the count to writing it. progress: report the scan
  // and subitem steps (the build and update actions; report paths pass false).
  void UpdateHierarchyTables(ThreadStruct* ts, int64_t databaseFieldNum, bool progress);
  // Fills the direct-subitem list with the item's direct subitems; the first, or 0.
  int64_t GetFirstSubitem(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  bool HasSubitems(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  // The leaves under the item, depth first in query order. guard: the item's super
  // item (0 for none). A tree that reaches an item twice (a cycle, or the guard again)
  // raises the corrupt-database error.
  std::vector<int64_t> BottomLevelSubitems(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum,
                                           int64_t guard);
  // Fills the bottom-level list with the leaves under the item; the first, or 0.
  int64_t GetFirstBottomLevelSubitem(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  // The next entry of the bottom-level list, 0 at its end.
  int64_t GetNextBottomLevelSubitem();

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
  // A main-table load runs: new dictionaries defer their writes (DeferItemWrites).
  bool itemWritesDeferred = false;

  // Recent text-to-number answers of the main-table load, by field: most rows repeat
  // values seen a few rows before, and the answer (an item number, never taken back)
  // holds as long as the field's dictionary object and the profile's limits do. A
  // direct-mapped table per field; an entry is replaced by the next text hashing there.
  // An entry is one cache line that holds a short text itself, so a hit reads nothing
  // else; a longer text is kept beside the table, at the entry's index.
  static constexpr size_t kItemLookupInlineBytes = 44;
  struct alignas(64) ItemLookupCacheEntry {
    uint64_t hash = 0;
    int64_t number = 0;  // 0: an empty entry
    uint32_t length = 0;
    char text[kItemLookupInlineBytes] = {};
  };
  // A table starts small and grows (started over, four times larger) while more than
  // one lookup in sixteen misses a text the dictionary held, so that a field with few
  // values keeps its answers in a few pages. The answer of the field's previous row is
  // kept apart: consecutive rows of a visit repeat most of their values.
  static constexpr size_t kPreviousShortBytes = 48;
  struct ItemLookupCache {
    const Itemnums* dictionary = nullptr;
    std::vector<ItemLookupCacheEntry> entries;
    std::vector<std::string> longTexts;
    size_t mask = 0;  // entries.size() - 1
    uint32_t lookups = 0;
    uint32_t misses = 0;
    int64_t previousNumber = 0;  // 0: none
    // A date/time field's previous text as seconds since 1970: kept with the text, which
    // alone decides it, so a row that repeats the text repeats its time as well.
    int64_t previousEpoch = 0;
    std::string previousText;  // a previous text longer than previousShort
    // The previous text when it is short (most are), here where every row looks anyway:
    // kept by a few fixed-size copies, not by a string's assign.
    size_t previousLength = 0;
    char previousShort[kPreviousShortBytes] = {};
    // A previous text of fewer than eight bytes as ShortTextWord reads it: such a text (a
    // method, a protocol, a status) is then matched by one read of the row's text.
    uint64_t previousWord = 0;
    // A date/time field whose limits mask the end of its texts: the stored form of the
    // last text that was worked out, with that text and its number. Every second names
    // a text of its own, but a new second in the same stored bucket (its day, say) takes
    // the number with no walk and no dictionary look-up.
    int64_t bucketNumber = 0;  // 0: none
    char bucketText[20] = {};
    char bucketStored[20] = {};
  };
  std::vector<ItemLookupCache> itemLookupCaches;
  // Counts the times answers were emptied: an answer kept under another count is gone.
  // Atomic: the hierarchy helpers close their own fields' dictionaries at the same time.
  std::atomic<uint64_t> itemLookupGeneration{1};
  // Empties the answers of one field (all fields for -1).
  void ForgetItemLookups(int64_t databaseFieldNum);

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
  const std::vector<uint8_t>* DeferredDerivedFields() const override {
    return derivedGroups.empty() ? nullptr : &deferredLogFields;
  }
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
  void QueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result,
                        const ReportTableTop& top = ReportTableTop()) override;
  void QueryDetailRows(ThreadStruct* ts) override;
  // The report generator's bodies of the report operations above (src/report); the
  // operations call them through what it installs (database/report_query_services.h).
  void ReportComputeOverview(ThreadStruct* ts, ConfigNode* result, bool flag);
  void ReportQueryOverviewElement(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo);
  void ReportQueryLogDetail(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo);
  void ReportQuerySessionsOverview(ThreadStruct* ts, ConfigNode* result, ConfigNode* queryInfo);
  void ReportQuerySessionPaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result);
  void ReportQuerySessionPagePaths(ThreadStruct* ts, ConfigNode* queryInfo, ConfigNode* result);
  void ReportQueryReportTable(ThreadStruct* ts, ConfigNode* reportHeader, ConfigNode* result,
                              const ReportTableTop& top);
  void ReportQueryDetailRows(ThreadStruct* ts);
  int64_t GetLastMainTableRow(ThreadStruct* ts) override;
  int64_t BuildHierarchyTables(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstItemNum, bool flag) override;
  void CreateIndexes(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstRow, int64_t endRow) override;
  void RemoveDatabaseData(ThreadStruct* ts) override;
  // Rewrites the dictionary of every normalized field that is its own source so that it
  // holds only the items some main-table row uses; item numbers stay as they were.
  void PurgeUnusedItems(ThreadStruct* ts);
  // The main table, and the item-number tables of the fields that are neither int nor
  // float.
  virtual void CreateMainTable(ThreadStruct* ts);
  virtual void CreateItemnumTable(ThreadStruct* ts);

  // ---- The main table ----
  // A loader that appends rows to the thread's main table (owned by the caller): the
  // columns loadorder and db_filters_computed, then each main-table field's column(s).
  SQLTableLoader* CreateMainTableLoader(ThreadStruct* ts);
  // Drops the sessions table when it exists.
  void DropSessionsTable(ThreadStruct* ts);
  // The thread's main table name with the table-name prefix and suffix.
  sstring MainTableSQLName(ThreadStruct* ts);

  // ---- Item-number tables ----
  // Copies the field's items above items.<field>.maximum_itemnum_uploaded of the
  // database information into its item-number table (made anew when nothing was
  // uploaded yet); nothing on internal_sql or for a field that is not normalized.
  void UploadItemnumTable(ThreadStruct* ts, int64_t databaseFieldNum);
  // Makes the field's item-number table anew from the whole dictionary (the upload mark
  // goes back to 0 first); nothing on internal_sql.
  void ReuploadItemnumTable(ThreadStruct* ts, int64_t databaseFieldNum);
  // The upload for every normalized main-table field, as one progress step; each
  // field's dictionary is closed afterwards, unless keepOpen (a build whose hierarchy
  // step comes next and works on the same dictionaries: it closes each itself).
  void UpdateNormalizationTables(ThreadStruct* ts, bool keepOpen = false);
  // Adds the rows of the field's item-number table, when it exists, to its dictionary
  // (an item number the dictionary already holds keeps the dictionary's text).
  void DownloadItemnumTable(ThreadStruct* ts, int64_t databaseFieldNum);
  // The download for every field that is neither int, float nor an unnormalized string;
  // the number of fields.
  int64_t DownloadItemnumTables(ThreadStruct* ts);
  // The item number of a text of a normalized field (1 for the empty text; -1, or the
  // error when reportMissing is set, for a text the table does not hold), or the value a
  // text of another field stands for. Never adds an item.
  int64_t LookUpItemNumber(ThreadStruct* ts, int64_t databaseFieldNum, const char* text, bool reportMissing);
  // The item number under which the build stores a text of a non-numerical field: the
  // item cut to the deepest level the field's limits allow, added when new.
  int64_t GetSQLItemNumber(ThreadStruct* ts, const char* text, int64_t databaseFieldNum);
  // "i" and the first four hexadecimal digits of the MD5 digest of the profile's name.
  sstring GetIndexNamePrefix(ThreadStruct* ts);
  // Remakes the bottom-level item table of every field that is neither int nor float
  // from fieldBottomLevelRecords and the parent links.
  virtual void BuildBottomLevelItemXref(ThreadStruct* ts);

  // ---- Cross-reference tables ----
  // The group's cross-reference table: "xref" + group + tableNameSuffix, with the
  // table-name prefix and suffix.
  sstring GetXrefTableName(ThreadStruct* ts, int64_t xrefGroupNum);
  // (Re)creates a table with the group's cross-reference columns, one per group field in
  // the group's order. A work table is made in the local table store through the SSQL
  // engine, whatever the back end; otherwise the table is made on the back end.
  void CreateXrefTable(ThreadStruct* ts, int64_t xrefGroupNum, const sstring& tableName, bool workTable);
  // A new work table of the group's columns (an older table of the name dropped), open
  // for random access: the table CreateXrefTable makes for a work table.
  LocalFileTable* MakeXrefWorkTable(ThreadStruct* ts, int64_t xrefGroupNum, const sstring& tableName);
  // The main-table column that holds the field; an internal error for a field without
  // one.
  int32_t GetMainTableColumnNum(ThreadStruct* ts, int64_t databaseFieldNum);
  // The table name that databases of the earlier layout gave a group at the levels (one
  // per database field, by field number); "INVALID" for a group that lists a field
  // number the profile does not have.
  sstring GetXrefGroupTableName(ThreadStruct* ts, int64_t xrefGroupNum, const int64_t* levels, const sstring& suffix);
  // The same with every level 0 and the database's table-name suffix.
  sstring GetBottomLevelXrefTableName(ThreadStruct* ts, int64_t xrefGroupNum);

  // ---- Cross-reference aggregation ----
  // Makes one build record per group and starts segment 0 of each group being built.
  void PrepareXrefGroupBuilds(ThreadStruct* ts);
  // Adds the filter table's current row to every group being built, closing a group's
  // segment when segmenting is on and its hash map outgrows its budget.
  void AddCurrentRowToXrefGroups(ThreadStruct* ts);
  // Sorts and closes the group's current segment, if any, and opens the next one.
  void StartXrefSegment(ThreadStruct* ts, int64_t xrefGroupNum);
  // Adds one row of the filter table to the group's current segment.

  // ---- Column indexes (internal_sql) ----
  // Adds the filter table's current row to the main-table index of every indexed field,
  // opening the stores on the pass's first row (column_indexes.h).
  void AddCurrentRowToIndices(ThreadStruct* ts);
  // Writes the stores of the pass out and records the rows they cover on the main
  // table; warns about each indexed unnormalized_string field. Nothing when the pass
  // opened no store. When the stores are closed on threads of their own (after a load
  // on parsing threads), beside runs on this thread while they close, before anything
  // is recorded; otherwise it does not run (the caller then runs its work afterwards,
  // as before).
  void CompleteIndexBuilds(ThreadStruct* ts, const std::function<void()>& beside = nullptr);

  // ---- Cross-reference merge and update ----
  // Merges the group's segments into the local merged table (the cross-reference table
  // name + "_update"), one row per key.
  void MergeXrefSegments(ThreadStruct* ts, int64_t xrefGroupNum);
  // Uploads the merged table (SQL servers), brings a hierarchical group's hierarchy
  // tables up to date, creates the cross-reference table when missing and adds the
  // merged rows to it, in the group's sort order when it has one.
  void UpdateXrefTable(ThreadStruct* ts, int64_t xrefGroupNum);
  // Groups the rows of source by the group's key columns into target (through the
  // bottom-level item tables of a hierarchical group unless joinHierarchy is false),
  // ordered by orderClause when it is not empty, then drops source.
  void InsertAggregatedXrefRows(ThreadStruct* ts, int64_t xrefGroupNum, const sstring& source,
                                const sstring& target, const sstring& orderClause, bool joinHierarchy = true);

  SQLConnection* GetSQLConnection(ThreadStruct* ts) override;

  int64_t GetNextLoadOrder(ThreadStruct* ts) override;
  int64_t TakeLoadOrders(ThreadStruct* ts, int64_t count) override;
  int64_t LoadedRowsFilteredMark(ThreadStruct* ts) override;
  int64_t GetLoadOrderSequence(ThreadStruct* ts) override;
  // The counter from the database information, else from the main table's highest
  // loadorder (then stored in the information), else 0.
  void LoadLoadOrderSequence(ThreadStruct* ts);

  // Records the direct super item of an item of a field (the hierarchy build); gives the
  // one it had before (0 for none).
  int64_t SetFieldItemListEntry(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum, int64_t superItemNum);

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
  // How each main-table field fills its cells, worked out when the main-table loader is
  // made (the per-row path then only follows it, in one walk over the fields).
  enum class MainTableCellKind : uint8_t {
    kItem,    // an item number from the field's dictionary (a date/time field also has its seconds)
    kInt,     // a number read from the text
    kFloat,   // a real number read from the text
    kUnique,  // a column no entry fills (NULL)
    kString,  // the text itself
  };
  struct MainTableFieldPlan {
    int64_t databaseFieldNum = 0;
    int64_t logFieldNum = -1;  // the log field behind it; -1 for none
    int32_t type = 0;
    MainTableCellKind kind = MainTableCellKind::kInt;
    bool dateTime = false;  // also a datetime cell of the entry's time, just before its own
    bool normalized = false;
    int32_t bits = 0;          // integer fields: the column's width
    uint32_t valueIndex = 0;   // integer-like cells: the place in the row's integer values
  };
  std::vector<MainTableFieldPlan> mainTablePlan;
  // One past the highest log field of the plan (0: none). An entry with at least this
  // many slots has every plan field's slot for the whole row (slots are only added):
  // the row's walk then reads them without a check each.
  int64_t mainTableLogFieldEnd = 0;
  // The row's cells in column order as they go to the loader: a run of integer values
  // (begin, count), then the float or text cell of plan entry cell (none for -1).
  struct MainTableSend {
    uint32_t begin = 0;
    uint32_t count = 0;
    int64_t cell = -1;
  };
  std::vector<MainTableSend> mainTableSends;
  // The cells of the row being added, by plan entry: all are worked out before the
  // first one goes to the loader, so a value that is refused leaves no partial row.
  struct MainTableCell {
    int64_t value = 0;
    double real = 0;
    const char* text = nullptr;  // the field's text (the raw one the log gave)
    size_t length = 0;  // item fields: the text's length and its recent-lookup hash
    uint64_t hash = 0;
    int64_t epoch = 0;  // a date/time field's text as seconds since 1970
  };
  std::vector<MainTableCell> mainTableCells;
  // The integer-like cells of the row being sent, in column order (loadorder and
  // db_filters_computed first).
  std::vector<int64_t> mainTableRowValues;
  // The load is an update's whose rows are visited as they are stored (see
  // UpdateRowsFilteredAsStored): they are stored as filtered, as its pass would mark them.
  bool mainTableRowsFilteredAsStored = false;
  // The plan entries of the row's item fields whose numbers are still to be looked up.
  std::vector<uint32_t> mainTablePendingCells;
  // By plan entry, the table of recent lookups its item field's walk reads (null: not
  // asked for yet), as ItemLookupCacheOf gave it. A table stays where it is, for the same
  // dictionary, while itemLookupGeneration stays at walkCachesGeneration (a dictionary
  // is replaced only after it is closed, which moves that on) and the tables lie at
  // walkCachesData (a new field's table may move them): otherwise all are asked anew.
  std::vector<ItemLookupCache*> mainTableWalkCaches;
  uint64_t walkCachesGeneration = 0;
  const ItemLookupCache* walkCachesData = nullptr;
  // The table of plan entry c, asked for and noted (forgetting every noted one that no
  // longer holds).
  ItemLookupCache& NoteWalkCache(ThreadStruct* ts, size_t c);
  // Rows added since the load last looked for a waiting report (see AddMainTableRow).
  uint32_t rowsSinceReportLook = 0;
  int64_t loadOrderSequence = -1;
  // Entries of each field's table of recent item lookups (powers of two): the first
  // size and the largest.
  static constexpr size_t kItemLookupCacheFirstSize = 64;
  static constexpr size_t kItemLookupCacheSize = 16384;
  // The field's table of recent lookups, made (or started over) for the dictionary.
  ItemLookupCache& ItemLookupCacheFor(int64_t databaseFieldNum, const Itemnums* dictionary);
  // The same, inline where the table is already made for the dictionary: every item
  // field of every row asks.
  ItemLookupCache& ItemLookupCacheOf(int64_t databaseFieldNum, const Itemnums* dictionary) {
    size_t n = static_cast<size_t>(databaseFieldNum);
    if (dictionary != nullptr && n < itemLookupCaches.size() && itemLookupCaches[n].dictionary == dictionary)
      return itemLookupCaches[n];
    return ItemLookupCacheFor(databaseFieldNum, dictionary);
  }
  // The entry of the text (length bytes) in the field's table of recent lookups: its
  // number when the text is there, else an emptied entry (number 0) for
  // RememberItemLookup to fill.
  ItemLookupCacheEntry& RecentItemLookup(ItemLookupCache& cache, const char* text, size_t length, uint64_t hash);
  // Keeps the answer (with the text's epoch, for a date/time field) as the field's
  // previous one and, when tabled, in its table; wasHeld: the dictionary held the text
  // before this row asked.
  void RememberItemLookup(int64_t databaseFieldNum, uint64_t hash, const char* text, size_t length, int64_t number,
                          int64_t epoch, bool tabled, bool wasHeld);
  // The number of an item cell whose text is not its field's previous one.
  int64_t LookUpItem(ThreadStruct* ts, const MainTableFieldPlan& f, const MainTableCell& cell, Itemnums* dictionary,
                     ItemLookupCache& cache);
  // Keeps the stored form of a date/time text and its number as the field's last bucket
  // (nothing when its table was started over since the text was looked for).
  void KeepDateTimeBucketOf(int64_t databaseFieldNum, const Itemnums* dictionary, const char* text, size_t length,
                            const char* stored, int64_t number);
  // The fields derived from one source text (a user agent, a referrer, a page, a host)
  // by rules that read that text alone, with the source field itself: a row whose
  // source text was seen before takes all their item numbers from one look-up of that
  // text, with no rule run, no value normalized and no dictionary asked. An answer holds
  // while the dictionaries and the profile do (itemLookupGeneration, which closing a
  // dictionary or changing the profile moves on). Each group's answers are a
  // TextAnswerTable of slots of two cache lines, a text of at most kDerivedInlineBytes
  // in the slot, a longer one (up to kDerivedTextLimit) beside it. It starts at
  // kDerivedFirstSlots and grows up to kDerivedGroupSlots: 2 MB for each source, and at
  // most 16 MB more for long texts, whatever the log.
  static constexpr size_t kDerivedFirstSlots = 1024;
  static constexpr size_t kDerivedGroupSlots = 16384;
  static constexpr size_t kDerivedMembers = 6;
  static constexpr size_t kDerivedInlineBytes = 64;
  static constexpr size_t kDerivedTextLimit = 1024;
  // The post-processed mark of a key made of a date_time text's date and hour, so that
  // it never matches a whole text of the same bytes.
  static constexpr uint8_t kDerivedHourKey = 2;
  static constexpr size_t kDerivedHourKeyBytes = 14;
  // The item numbers of a group's members, in cell order.
  struct DerivedNumbers {
    int64_t numbers[kDerivedMembers];
  };
  // Keyed by the source text and its post-processed flag (with kDerivedHourKey).
  using DerivedAnswers = TextAnswerTable<DerivedNumbers, kDerivedInlineBytes>;
  static_assert(sizeof(DerivedAnswers::Slot) == 128, "a slot is two cache lines");
  struct DerivedGroup {
    int64_t sourceLogField = -1;
    // The source is the date_time field, read as stored (assembled and shifted).
    bool sourceIsDateTime = false;
    // Every member is the hour or the weekday, which read no more of a date_time text of
    // the stored shape than its date and hour: such a text is keyed by those fourteen
    // bytes, so that a new second of an hour already seen is no miss.
    bool hourKeyed = false;
    std::vector<size_t> cells;  // the plan entries of the source (when it is one) and derived fields
    std::vector<int64_t> derivedLogFields;  // the log fields of the cells other than the source, in cell order
    // The same two in fixed places, which the row's passes read without a vector's
    // bounds (at most kDerivedMembers of each).
    uint32_t memberCount = 0;
    uint32_t derivedCount = 0;
    uint32_t memberCells[kDerivedMembers] = {};
    uint32_t memberValueIndexes[kDerivedMembers] = {};  // the members' places in the row's values
    // The members' places follow one another from memberValueIndexes[0]: their numbers go
    // into the row as one run.
    bool membersSideBySide = false;
    int64_t derivedFields[kDerivedMembers] = {};
    uint64_t generation = 0;  // itemLookupGeneration when the answers were kept
    // A member is a location field: its answers hold while the thread's GeoIP handle
    // stays locationHandle and LocationAnswerResets() stays at locationResets, and not
    // for a host whose name was looked up (located by its address).
    bool readsAddress = false;
    const void* locationHandle = nullptr;
    uint64_t locationResets = 0;
    DerivedAnswers answers;
    // The row: its text's hash (when worked out), and the slot that keeps the row's miss
    // once every member has its number (when the group is one of rowPendingGroups).
    // Whether the text is keyed and hashed at all are bits of the row's masks.
    uint64_t rowHash = 0;
    // The row's key: the source text's first rowLength bytes and its post-processed flag
    // (with kDerivedHourKey for a text keyed by its date and hour).
    size_t rowLength = 0;
    uint8_t rowProcessed = 0;
    size_t pendingSlot = 0;
  };
  std::vector<DerivedGroup> derivedGroups;
  // One past the highest source field of the groups (0: no group): as
  // mainTableLogFieldEnd, for the groups' look at their sources.
  int64_t derivedSourceEnd = 0;
  // The GeoIP handle the location members' answers go with, as GeoIPHandle gives it on
  // thread locationHandleThread (whose derived-field state was locationHandleState) while
  // the current profile stays as locationHandleMark noted it: it follows from those
  // alone (the profile's option, the state's handle, opened or found missing once).
  const void* LocationHandleOfRows(ThreadStruct* ts);
  // Asks for the handle afresh and notes it with the thread, its state and profile.
  [[gnu::noinline]] const void* NoteLocationHandleOfRows(ThreadStruct* ts, const ConfigNode* profile);
  const void* locationHandleOfRows = nullptr;
  const ThreadStruct* locationHandleThread = nullptr;
  const void* locationHandleState = nullptr;
  ProfileStampMark locationHandleMark;
  // Every group's derived log fields as one window of the entry's set flags: from
  // derivedFlagBase, derivedFlagWords words of eight flags, each masked by its word of
  // derivedFlagMasks to those fields' flags. Zero words: the fields span more than the
  // window holds, and each group reads its own flags.
  static constexpr size_t kDerivedFlagWords = 4;
  int64_t derivedFlagBase = 0;
  uint32_t derivedFlagWords = 0;
  uint64_t derivedFlagMasks[kDerivedFlagWords] = {};
  // Whether a derived field of any group is set already (by a filter, say), read from
  // the window of flags when it is one.
  bool AnyDerivedFieldSet(const LogEntry* entry) const;
  std::vector<uint8_t> deferredLogFields;  // by log field: derived by a group
  // At most this many groups, so that the groups a row's answers came from fit a small
  // mask; the fields of a source past them are derived as always.
  static constexpr size_t kMostDerivedGroups = 8;
  // By plan entry: the group it belongs to (-1: none).
  std::vector<int8_t> mainTableCellGroup;
  // A plan entry as the row's walk reads it: what the walk needs of the entry, in one
  // small record read in order (the plan entries are larger, and reached by index).
  struct MainTableWalkStep {
    int64_t logFieldNum = -1;
    uint32_t cell = 0;  // the plan entry, and so the row's cell
    uint32_t valueIndex = 0;
    int32_t bits = 0;
    MainTableCellKind kind = MainTableCellKind::kInt;
    bool dateTime = false;
  };
  // By mask of groups that answered the row: the plan entries the row's walk visits,
  // in plan order (every entry but those groups' members). Each list is made the first
  // time a row has its mask, and all are dropped when the plan is made again.
  std::vector<std::vector<MainTableWalkStep>> mainTableWalks;
  // The groups whose answers gave the row's numbers of all their members (bit g for
  // derivedGroups[g]), set by TakeDerivedGroupAnswers.
  uint32_t rowAnsweredGroups = 0;
  // The groups whose pendingSlot holds the row's miss (bit g for derivedGroups[g]), for
  // KeepDerivedGroupAnswers.
  uint32_t rowPendingGroups = 0;
  // Makes the walk list of a mask.
  void MakeMainTableWalk(uint32_t answered);
  // Groups the derived fields of the plan by their source.
  void PlanDerivedGroups(ThreadStruct* ts);
  // The groups' step of the row: numbers of known source texts, the others' fields
  // derived and normalized.
  // The answered members' numbers go into values (the row's values, in their order).
  void TakeDerivedGroupAnswers(ThreadStruct* ts, LogEntry* entry, int64_t* values);
  // Keeps the row's answers of the groups that missed.
  void KeepDerivedGroupAnswers();
  // The profile (and its incarnation) whose limits shaped the recent answers: another
  // one, or the same one changed, starts them all over.
  const void* itemLookupProfile = nullptr;
  uint64_t itemLookupIncarnation = 0;
};

// The statement that deletes the rows of the main table (alias x, with the joins) that
// the condition selects, in the dialect of the back end.
sstring RemoveDatabaseDataStatement(SQLServerType type, const sstring& mainTable, const std::vector<sstring>& joins,
                                    const sstring& where);

// Makes the current profile's database the current database (read-only as asked) when
// there is none, and applies its configuration snapshot and information. An existing
// database stays, whatever its flag. Without a current profile there is no database to
// open and nothing happens; a thread whose profile has no SQL back end gets an internal
// error.
void open_database(ThreadStruct* ts, bool readOnly);
// The current database; "#### NO DATABASE: ABORT()" and ERROR_INTERNAL_MISC without one.
Database* get_database(ThreadStruct* ts);
// Brings the field's hierarchy tables up to date and prints its tree: "Hierarchy for
// <field>:", then for each item with subitems, depth first from the root, its direct
// subitems (with item numbers when the thread's database is not an SQL one).
void print_hierarchy(ThreadStruct* ts, int64_t databaseFieldNum, std::ostream& out);
// The hierarchy progress file of a field.
sstring HierarchyProgressPath(ThreadStruct* ts, Database* database, const sstring& fieldName);
// Merging databases is no longer supported; always raises.
[[noreturn]] void MergeDatabase(ThreadStruct* ts);

// A table name with database.options.server.sql_table_name_prefix before it and
// sql_table_name_suffix after it (each only when configured).
sstring sql_table_name(ThreadStruct* ts, const sstring& name);
sstring sql_table_name_of(ThreadStruct* ts, const sstring& name);

// Deletes the thread's database object (the end of a database action).
void DeleteCurrentDatabase(ThreadStruct* ts);
