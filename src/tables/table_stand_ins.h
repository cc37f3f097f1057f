// STAND-INS. What the table classes call in parts of the system that are not built yet,
// gathered in this one file. Each piece keeps the name and the signature its owner
// will give it, so that callers do not change when the owner lands: the owner deletes
// the piece from here (and from table_stand_ins.cpp) and includes its own header.
//
//   - The profile database: its directory getters, field lookup and the special fields
//     work from the current profile's configuration. open_database makes no object: the
//     current database is the one a caller stored in theDatabase of the globals object
//     (get_database raises while there is none). Its item lookups go to the field's
//     dictionary, in <main database directory>items/<field name>; the field facts a
//     dictionary needs come from the profile's database.fields.
//   - Types that only pass through the Table interface (sort keys, unique indexes,
//     SSQL conditions and row selectors) are only declared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/sstring.h"
#include "tables/itemnums.h"
#include "tables/itemnums_database.h"

class ThreadStruct;
class Database;

// ---- Declared only: defined by the sort, the unique indexes and the SSQL engine ----
struct SortColumn;
class LocalFileTableUniqueIndex;
class SSQLCondition;
class SSQLRowSelector;


// ---- Profile database (stand-ins) ----
class Database : public ItemnumsDatabase {
 public:
  explicit Database(bool isReadOnly) : readOnly(isReadOnly) {}
  // Destroys the dictionaries it made.
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const char* GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
  int64_t GetNumFromItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* text);
  // The field's dictionary, created on first use (owned by the database).
  Itemnums* GetItemnums(ThreadStruct* ts, int64_t databaseFieldNum) override;
  sstring GetItemsDirectory(ThreadStruct* ts) override;
  void GetItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info) override;
  void CloseItemnums(ThreadStruct* ts, int64_t databaseFieldNum) override;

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
// The thread's main table name: "main_table" (the profile database will answer
// "main_table_update" during an update).
sstring get_main_table_name(ThreadStruct* ts);
// The number of the current profile's database field of that name (exact comparison,
// in field order); -1 when there is none.
int64_t get_database_field_num(ThreadStruct* ts, const char* name);
// The facts of the current profile's database field number n that shape its item
// dictionary; false when there is no such field. Installed for dictionaries made
// without a database object (InstallTableServices).
bool GetProfileItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info);
// Connects the table engine to what it needs of the profile database; called once at
// start-up and by the test contexts.
void InstallTableServices();
