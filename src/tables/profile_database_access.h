// What the table engine needs of the current profile's database: opening it, its item
// dictionaries and items, and the numbers of its fields. The profile database sits above
// the engine and installs these once at start-up (SetProfileDatabaseAccess); until it
// does, each raises "Internal: the profile database is not available yet".
#pragma once

#include <cstdint>

class ThreadStruct;
class ItemnumsDatabase;

// The numbers of the database fields whose values sort by time rather than by text
// (-1 for a field the profile does not have).
struct ProfileDateFieldNums {
  int64_t dateTime = -1;
  int64_t dayOfWeek = -1;
  int64_t hourOfDay = -1;
};

struct ProfileDatabaseAccess {
  // Makes the current profile's database the current database when there is none.
  void (*open)(ThreadStruct* ts, bool readOnly) = nullptr;
  // The current database (raises without one).
  ItemnumsDatabase* (*current)(ThreadStruct* ts) = nullptr;
  // The item of an item number of a main-table field (null when the number has none),
  // and the item number of an item (added when new).
  const char* (*itemFromNum)(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) = nullptr;
  int64_t (*numFromItem)(ThreadStruct* ts, int64_t databaseFieldNum, const char* item) = nullptr;
  // The number of the current profile's database field of that name; -1 when there is
  // none (or no profile).
  int64_t (*fieldNum)(ThreadStruct* ts, const char* name) = nullptr;
  ProfileDateFieldNums (*dateFieldNums)(ThreadStruct* ts) = nullptr;
};

// Installs the access for the process.
void SetProfileDatabaseAccess(const ProfileDatabaseAccess& access);

// The installed functions, called.
void OpenProfileDatabase(ThreadStruct* ts, bool readOnly);
ItemnumsDatabase* GetProfileDatabase(ThreadStruct* ts);
const char* GetProfileDatabaseItem(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum);
int64_t GetProfileDatabaseItemNum(ThreadStruct* ts, int64_t databaseFieldNum, const char* item);
int64_t GetProfileDatabaseFieldNum(ThreadStruct* ts, const char* name);
ProfileDateFieldNums GetProfileDateFieldNums(ThreadStruct* ts);
