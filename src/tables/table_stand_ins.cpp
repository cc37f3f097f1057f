// STAND-INS: see table_stand_ins.h. Each block goes when its owner lands.
#include "tables/table_stand_ins.h"

#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"

// ---- Item-number dictionary ----

Itemnums::Itemnums(ThreadStruct* ts, Database* database, int64_t fieldNum, const char* path,
                   int64_t maxItemLength, bool readOnly, bool inMemory)
    : directory(path != nullptr ? path : ""), databaseFieldNum(fieldNum) {}

Itemnums::~Itemnums() = default;

int64_t Itemnums::GetNumFromItem(ThreadStruct* ts, const char* text, bool add) {
  RaiseServiceNotAvailable(ts, "item-number dictionaries");
}

const char* Itemnums::GetItemFromNum(ThreadStruct* ts, int64_t n) {
  RaiseServiceNotAvailable(ts, "item-number dictionaries");
}

// ---- Integer-list store ----

IntegerLists::IntegerLists(ThreadStruct* ts, const char* directory, bool readOnly,
                           bool bufferedInsertions, int64_t granularity) {
  RaiseServiceNotAvailable(ts, "integer-list stores");
}

IntegerLists::~IntegerLists() = default;

// ---- Profile database ----

const char* Database::GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
  RaiseServiceNotAvailable(ts, "the profile database");
}

int64_t Database::GetNumFromItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* text) {
  RaiseServiceNotAvailable(ts, "the profile database");
}

void open_database(ThreadStruct* ts, bool readOnly) {}

Database* get_database(ThreadStruct* ts) {
  if (ts->outputStream != nullptr) *ts->outputStream << "#### NO DATABASE: ABORT()\n";
  SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
}

sstring get_database_directory(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  sstring directory;
  ConfigNode* configured =
      profile->GetSubnode(ts, "database.options.server.database_directory", false, false);
  if (configured != nullptr) directory = configured->GetStringValue(ts);
  if (directory.IsEmpty())
    directory = JoinPath(JoinPath(get_log_analysis_info_directory(), "Databases"), profile->GetName());
  if (!directory.EndsWithChar('/')) directory += "/";
  return directory;
}

sstring get_main_database_directory(ThreadStruct* ts) { return get_database_directory(ts) + "main/"; }

int64_t get_database_field_num(ThreadStruct* ts, const char* name) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return -1;
  ConfigNode* fields = profile->GetSubnode(ts, "database.fields", false, false);
  if (fields == nullptr) return -1;
  int64_t count = fields->NumNodes(ts);
  for (int64_t i = 0; i < count; i++)
    if (strcmp(fields->SubnodeAt(i)->GetName(), name) == 0) return i;
  return -1;
}
