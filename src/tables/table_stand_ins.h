// STAND-INS. What the table classes call in parts of the system that are not built yet,
// gathered in this one file. Each piece keeps the name and the signature its owner
// will give it, so that callers do not change when the owner lands: the owner deletes
// the piece from here (and from table_stand_ins.cpp) and includes its own header.
//
//   - Itemnums: the item-number dictionary of a custom_itemnum column. The stand-in
//     can be constructed (a dictionary touches no file before its first use), and
//     every use of a dictionary on disk raises "Internal: item-number dictionaries are
//     not available yet". A memory dictionary works (numbers handed out densely in
//     order of first appearance, item 1 the empty text), so that code built on
//     dictionaries can be tried with one.
//   - IntegerLists: the store of a set column. Opening one raises "Internal:
//     integer-list stores are not available yet".
//   - The profile database: its directory getters, field lookup and the special fields
//     work from the current profile's configuration. open_database makes no object: the
//     current database is the one a caller stored in theDatabase of the globals object
//     (get_database raises while there is none). Its item lookups go to the field's
//     dictionary.
//   - MultiIntegerHashMap: the map from several integers to a record value that SQL
//     GROUP BY keeps its groups in. The stand-in keeps the keys in memory (an
//     unordered map), with the interface of the paged map; text keys compare and hash
//     by the texts of their table's strings.
//   - NumberOfSplitThreads: how many subprocesses a split SSQL query runs in. Until
//     query splitting exists no query is split, and asking raises "Internal: query
//     splitting is not available yet".
//   - Types that only pass through the Table interface (sort keys, unique indexes,
//     SSQL conditions and row selectors) are only declared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class Database;
class Table;

// ---- Declared only: defined by the sort, the unique indexes and the SSQL engine ----
struct SortColumn;
class LocalFileTableUniqueIndex;
class SSQLCondition;
class SSQLRowSelector;

// ---- Item-number dictionary (stand-in) ----
class Itemnums {
 public:
  // database null: a dictionary of its own in directory (null for a memory-only one).
  Itemnums(ThreadStruct* ts, Database* database, int64_t databaseFieldNum, const char* directory,
           int64_t maxItemLength, bool readOnly, bool inMemory);
  ~Itemnums();
  Itemnums(const Itemnums&) = delete;
  Itemnums& operator=(const Itemnums&) = delete;

  // The item number of text; with add a new text is added. 0 when absent.
  int64_t GetNumFromItem(ThreadStruct* ts, const char* text, bool add);
  // The text of item number n, null when n has none.
  const char* GetItemFromNum(ThreadStruct* ts, int64_t n);
  // The highest item number (the root item included).
  int64_t GetNumItems(ThreadStruct* ts);

  sstring directory;
  int64_t databaseFieldNum;

 private:
  void OpenInMemory(ThreadStruct* ts);
  bool readOnly;
  bool inMemory;
  bool opened = false;
  std::vector<std::string> texts;  // item n is texts[n - 1]
  std::map<std::string, int64_t> numbers;
};

// ---- Integer-list store (stand-in) ----
class IntegerLists {
 public:
  IntegerLists(ThreadStruct* ts, const char* directory, bool readOnly, bool bufferedInsertions,
               int64_t granularity);
  ~IntegerLists();
  IntegerLists(const IntegerLists&) = delete;
  IntegerLists& operator=(const IntegerLists&) = delete;
};

// ---- Multi-integer hash map (stand-in) ----
constexpr uint64_t INTEGER_HASH_MAP_NULL_RECORD_POS = ~uint64_t{0};

class MultiIntegerHashMap {
 public:
  enum : uint32_t { kSlotEmpty = 0, kSlotOccupied = 2 };

  // path names the file a paged map would keep its slots in; the stand-in writes none.
  MultiIntegerHashMap(ThreadStruct* ts, const sstring& name, const sstring& path, int64_t numKeys);
  ~MultiIntegerHashMap();
  MultiIntegerHashMap(const MultiIntegerHashMap&) = delete;
  MultiIntegerHashMap& operator=(const MultiIntegerHashMap&) = delete;

  // The record of the keys (numKeys integers); absent: INTEGER_HASH_MAP_NULL_RECORD_POS
  // without insert, a new record of value 0 with it.
  uint64_t FindRecord(ThreadStruct* ts, const int64_t* keys, bool insert);
  // The value of the keys' record (valid until the next operation), null when absent.
  int64_t* GetValue(ThreadStruct* ts, const int64_t* keys);
  // Inserts the keys when needed and sets their record's value.
  void SetValue(ThreadStruct* ts, const int64_t* keys, int64_t value);
  // Key integer keyIndex holds offsets of the column's strings, compared by text (the
  // all-ones value stands for NULL).
  void SetTextKey(int64_t keyIndex, Table* table, uint32_t column);
  // The file that holds the slots now.
  sstring GetCurrentPath() const { return path; }
  uint64_t GetUsedCount() const { return records.size(); }

  const int64_t numKeys;
  sstring path;
  sstring name;

 private:
  const std::string& KeyBytes(ThreadStruct* ts, const int64_t* keys);
  std::vector<Table*> keyTables;
  std::vector<uint32_t> keyColumns;
  std::unordered_map<std::string, int64_t> records;
  std::string key;
};

// ---- Query splitting (stand-in) ----
int64_t NumberOfSplitThreads(ThreadStruct* ts);

// ---- Profile database (stand-ins) ----
class Database {
 public:
  explicit Database(bool isReadOnly) : readOnly(isReadOnly) {}
  // Destroys the dictionaries it made.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const char* GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  int64_t GetNumFromItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* text);
  // The field's dictionary, created on first use (owned by the database).
  Itemnums* GetItemnums(ThreadStruct* ts, int64_t databaseFieldNum);

  bool readOnly;
  // One slot per database field, null until its dictionary is made.
  std::vector<Itemnums*> itemnumsByField;
};

// The database fields with a special role in the current profile, each -1 when no
// field has it: the fields whose log field (log_field, else the field's own name) is
// date_time, day_of_week or hour_of_day; the last such field holds the role.
struct DatabaseFieldsInfo {
  int64_t date_time_dbfieldnum = -1;
  int64_t day_of_week_dbfieldnum = -1;
  int64_t hour_of_day_dbfieldnum = -1;
};
// The current profile's DatabaseFieldsInfo, brought up to date at every call.
DatabaseFieldsInfo* get_database_fields_info(ThreadStruct* ts);

// Creates and opens the current profile's database object when there is none yet.
void open_database(ThreadStruct* ts, bool readOnly);
// The current database object (theDatabase of the globals object).
Database* get_database(ThreadStruct* ts);
// The profile's database directory, ending in "/": database.options.server.database_directory
// when it is set, else <data directory>/Databases/<profile>/. Without a profile it raises
// ERROR_INTERNAL_MISC.
sstring get_database_directory(ThreadStruct* ts);
// get_database_directory + "main/".
sstring get_main_database_directory(ThreadStruct* ts);
// The number of the current profile's database field of that name (exact comparison,
// in field order); -1 when there is none.
int64_t get_database_field_num(ThreadStruct* ts, const char* name);
