// STAND-INS. What the table classes call in parts of the system that are not built yet,
// gathered in this one file. Each piece keeps the name and the signature its owner
// will give it, so that callers do not change when the owner lands: the owner deletes
// the piece from here (and from table_stand_ins.cpp) and includes its own header.
//
//   - Itemnums: the item-number dictionary of a custom_itemnum column. The stand-in
//     can be constructed (a dictionary touches no file before its first use), and
//     every use raises "Internal: item-number dictionaries are not available yet".
//   - IntegerLists: the store of a set column. Opening one raises "Internal:
//     integer-list stores are not available yet".
//   - The profile database: its directory getters and field lookup work from the
//     current profile's configuration; the Database object and its item lookups raise.
//   - Types that only pass through the Table interface (sort keys, unique indexes,
//     SSQL conditions and row selectors) are only declared.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class Database;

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

  sstring directory;
  int64_t databaseFieldNum;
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

// ---- Profile database (stand-ins) ----
class Database {
 public:
  const char* GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  int64_t GetNumFromItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* text);
};

// Creates and opens the current profile's database object when there is none yet.
void open_database(ThreadStruct* ts, bool readOnly);
// The current database object.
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
