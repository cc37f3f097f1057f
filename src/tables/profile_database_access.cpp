/*
 * Passes the table engine's profile-database calls through one process-wide struct of function
 * pointers, checking each for null just before its call, so a partly filled struct fails only for
 * what it lacks.
 */
#include "tables/profile_database_access.h"

#include "core/pending_services.h"

namespace {

// Has no lock, so installing must finish before other threads call through it.
ProfileDatabaseAccess installedAccess;

// The installed function, or the raise of a database that is not there yet.
template <typename Function>
Function Installed(ThreadStruct* ts, Function function) {
  if (function == nullptr) RaiseServiceNotAvailable(ts, "the profile database");
  return function;
}

}  // namespace

// Copies the whole struct: a second call replaces every function, and one left null raises again.
void SetProfileDatabaseAccess(const ProfileDatabaseAccess& access) { installedAccess = access; }

void OpenProfileDatabase(ThreadStruct* ts, bool readOnly) { Installed(ts, installedAccess.open)(ts, readOnly); }

ItemnumsDatabase* GetProfileDatabase(ThreadStruct* ts) { return Installed(ts, installedAccess.current)(ts); }

const char* GetProfileDatabaseItem(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
  return Installed(ts, installedAccess.itemFromNum)(ts, databaseFieldNum, itemNum);
}

int64_t GetProfileDatabaseItemNum(ThreadStruct* ts, int64_t databaseFieldNum, const char* item) {
  // Only the function pointer is checked; a null item is passed on as it is.
  return Installed(ts, installedAccess.numFromItem)(ts, databaseFieldNum, item);
}

int64_t GetProfileDatabaseFieldNum(ThreadStruct* ts, const char* name) {
  return Installed(ts, installedAccess.fieldNum)(ts, name);
}

ProfileDateFieldNums GetProfileDateFieldNums(ThreadStruct* ts) {
  return Installed(ts, installedAccess.dateFieldNums)(ts);
}
