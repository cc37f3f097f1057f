// The built-ins that report on a profile's database and erase it.
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_builtins.h"
#include "database/database_info.h"
#include "database/erase_database.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

ConfigNode* builtin_get_database_info(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  if (ts->progressMeter != nullptr)
    ts->progressMeter->SetCurrentStepDescription(sstring("Computing beginning/end of database date range"));
  std::string name = TextParameter(ts, node, 1);
  bool wantDateRange = false;
  {
    NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
    wantDateRange = value->GetBoolValue(ts);
  }
  if (name.empty())
    RAISE_MESSAGE(ts, "Internal: Error in get_database_info(); profile name is empty; no -p option specified?");
  ConfigNode* info = new_string_value_node(ts, "");
  info->SetName(ts, "database_info");
  try {
    compute_database_info(ts, sstring(name.c_str()), info, wantDateRange);
  } catch (...) {
    delete_ConfigNode(ts, info);
    throw;
  }
  return new_node_value_node(ts, info);
}

// Erases the named profile's database. With a profile already current, a name of
// another profile is refused rather than erasing the current one's database in its
// place. Another task writing the database refuses the erase too; the profile's write
// lock is held meanwhile so that no writer starts during it.
ConfigNode* builtin_erase_database(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  GlobalsStruct* gs = ts->gs;
  std::string name = TextParameter(ts, node, 1);
  if (gs->currentProfile == nullptr) {
    gs->currentProfile = gs->root->GetSubnode(ts, (std::string("profiles.") + name).c_str());
  } else if (!name.empty() && name != gs->currentProfile->GetName()) {
    SetErrorParameter(ts, 1, sstring(name.c_str()));
    SetErrorParameter(ts, 2, sstring(gs->currentProfile->GetName()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_ERASE_OTHER_PROFILE");
  }
  bool tookLock = ts->profileWriteLock == nullptr;
  if (tookLock) LockProfileDatabaseForWriting(ts, "$lang_messages.ERROR_CANT_BUILD_DATABASE_WRITING", false);
  // A database object opened for reading would keep using the erased tables.
  auto closeDatabase = [&] {
    delete gs->theDatabase;
    gs->theDatabase = nullptr;
  };
  try {
    closeDatabase();
    EraseDatabase(ts);
    closeDatabase();
  } catch (...) {
    closeDatabase();
    if (tookLock) {
      delete ts->profileWriteLock;
      ts->profileWriteLock = nullptr;
    }
    throw;
  }
  if (tookLock) {
    delete ts->profileWriteLock;
    ts->profileWriteLock = nullptr;
  }
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterDatabaseUpkeepBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_get_database_info] = builtin_get_database_info;
  slots[kTarvic_erase_database] = builtin_erase_database;
}
