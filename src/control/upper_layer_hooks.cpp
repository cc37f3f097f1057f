/*
 * Forwards calls to functions kept in one process-wide table, testing each pointer just before it
 * is used; a missing one raises an error, except for deletion, which then does nothing.
 */
#include "control/upper_layer_hooks.h"

#include "core/pending_services.h"

namespace {

UpperLayerHooks& Hooks() {
  // Built on first use, so static initialisation order doesn't matter, and never deleted, so calls
  // during process exit still find it.
  static UpperLayerHooks* hooks = new UpperLayerHooks();
  return *hooks;
}

}  // namespace

const UpperLayerHooks& GetUpperLayerHooks() { return Hooks(); }

// Replaces the whole table without a lock: a field left null in hooks drops the function installed
// before.
void SetUpperLayerHooks(const UpperLayerHooks& hooks) { Hooks() = hooks; }

void DeleteDatabaseObject(Database* database) {
  // Without the database subsystem no database object can have been made.
  if (database != nullptr && Hooks().deleteDatabase != nullptr) Hooks().deleteDatabase(database);
}

sstring DatabaseDirectoryOf(ThreadStruct* ts, Database* database) {
  // The raise must not return, as the next line calls the pointer untested.
  if (Hooks().databaseDirectory == nullptr) RaiseServiceNotAvailable(ts, "the database folder");
  return Hooks().databaseDirectory(ts, database);
}

void FinishDatabaseLoad(ThreadStruct* ts, Database* database) {
  if (Hooks().finishDatabaseLoad == nullptr) RaiseServiceNotAvailable(ts, "the database load");
  Hooks().finishDatabaseLoad(ts, database);
}

void LoadDatabaseItemTables(ThreadStruct* ts, Database* database) {
  if (Hooks().loadDatabaseItemTables == nullptr) RaiseServiceNotAvailable(ts, "the database item tables");
  Hooks().loadDatabaseItemTables(ts, database);
}

void DisplayPageFromBelow(ThreadStruct* ts, const char* pageName) {
  if (Hooks().displayPage == nullptr) RaiseServiceNotAvailable(ts, "page display");
  Hooks().displayPage(ts, pageName);
}

void StartRunningFromBelow(ThreadStruct* ts) {
  if (Hooks().startRunning == nullptr) RaiseServiceNotAvailable(ts, "the run step");
  Hooks().startRunning(ts);
}
