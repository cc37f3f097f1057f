// STAND-INS: see table_stand_ins.h. Each block goes when its owner lands.
#include "tables/table_stand_ins.h"

#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "tables/table_support.h"

// ---- Item-number dictionary ----

Itemnums::Itemnums(ThreadStruct* ts, Database* database, int64_t fieldNum, const char* path,
                   int64_t maxItemLength, bool isReadOnly, bool isInMemory)
    : directory(path != nullptr ? path : ""),
      databaseFieldNum(fieldNum),
      readOnly(isReadOnly),
      inMemory(isInMemory) {}

Itemnums::~Itemnums() = default;

void Itemnums::OpenInMemory(ThreadStruct* ts) {
  if (!inMemory) RaiseServiceNotAvailable(ts, "item-number dictionaries");
  if (opened) return;
  opened = true;
  if (!readOnly && texts.empty()) GetNumFromItem(ts, "", true);
}

int64_t Itemnums::GetNumFromItem(ThreadStruct* ts, const char* text, bool add) {
  OpenInMemory(ts);
  auto found = numbers.find(text);
  if (found != numbers.end()) return found->second;
  if (!add || readOnly) return 0;
  texts.emplace_back(text);
  int64_t n = static_cast<int64_t>(texts.size());
  numbers.emplace(text, n);
  return n;
}

const char* Itemnums::GetItemFromNum(ThreadStruct* ts, int64_t n) {
  if (n == 0 || n == -1)
    RaiseTableMessage(ts, sstring("Internal Error: GetItemFromNum() called with itemnum=") + DecimalText(n) + " for " +
                              directory, __FILE__, __LINE__);
  OpenInMemory(ts);
  if (n < 1 || n > static_cast<int64_t>(texts.size())) return nullptr;
  return ts->TempStrdup(texts[static_cast<size_t>(n - 1)].c_str());
}

int64_t Itemnums::GetNumItems(ThreadStruct* ts) {
  OpenInMemory(ts);
  return static_cast<int64_t>(texts.size());
}

// ---- Profile database ----

Database::~Database() {
  for (Itemnums* dictionary : itemnumsByField) delete dictionary;
}

const char* Database::GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
  return GetItemnums(ts, databaseFieldNum)->GetItemFromNum(ts, itemNum);
}

int64_t Database::GetNumFromItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* text) {
  return GetItemnums(ts, databaseFieldNum)->GetNumFromItem(ts, text, !readOnly);
}

Itemnums* Database::GetItemnums(ThreadStruct* ts, int64_t databaseFieldNum) {
  if (databaseFieldNum < 0) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  size_t slot = static_cast<size_t>(databaseFieldNum);
  if (slot >= itemnumsByField.size()) itemnumsByField.resize(slot + 1, nullptr);
  if (itemnumsByField[slot] == nullptr)
    itemnumsByField[slot] = new Itemnums(ts, this, databaseFieldNum, nullptr, 0, readOnly, false);
  return itemnumsByField[slot];
}

void open_database(ThreadStruct* ts, bool readOnly) {}

Database* get_database(ThreadStruct* ts) {
  if (ts->gs != nullptr && ts->gs->theDatabase != nullptr) return ts->gs->theDatabase;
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

sstring get_main_table_name(ThreadStruct* ts) { return sstring("main_table"); }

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

DatabaseFieldsInfo* get_database_fields_info(ThreadStruct* ts) {
  thread_local DatabaseFieldsInfo info;
  info = DatabaseFieldsInfo();
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  ConfigNode* fields = profile != nullptr ? profile->GetSubnode(ts, "database.fields", false, false) : nullptr;
  if (fields == nullptr) return &info;
  int64_t count = fields->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* field = fields->SubnodeAt(i);
    sstring logField = field->GetName();
    ConfigNode* named = field->GetSubnode(ts, "log_field", false, false);
    if (named != nullptr && named->GetStringValue(ts)[0] != 0) logField = named->GetStringValue(ts);
    if (logField == "date_time") info.date_time_dbfieldnum = i;
    if (logField == "day_of_week") info.day_of_week_dbfieldnum = i;
    if (logField == "hour_of_day") info.hour_of_day_dbfieldnum = i;
  }
  return &info;
}
