// STAND-INS: see table_stand_ins.h. Each block goes when its owner lands.
#include "tables/table_stand_ins.h"

#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "tables/table_support.h"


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

sstring Database::GetItemsDirectory(ThreadStruct* ts) { return get_main_database_directory(ts) + "items"; }

void Database::GetItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info) {
  if (!GetProfileItemnumsFieldInfo(ts, databaseFieldNum, info)) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
}

void Database::CloseItemnums(ThreadStruct* ts, int64_t databaseFieldNum) {
  if (databaseFieldNum < 0 || static_cast<size_t>(databaseFieldNum) >= itemnumsByField.size()) return;
  delete itemnumsByField[static_cast<size_t>(databaseFieldNum)];
  itemnumsByField[static_cast<size_t>(databaseFieldNum)] = nullptr;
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

namespace {

// The text of a subnode of a field, empty when it is absent.
sstring FieldText(ThreadStruct* ts, ConfigNode* field, const char* key) {
  ConfigNode* node = field->GetSubnode(ts, key, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

}  // namespace

bool GetProfileItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  ConfigNode* fields = profile != nullptr ? profile->GetSubnode(ts, "database.fields", false, false) : nullptr;
  if (fields == nullptr || databaseFieldNum < 0 || databaseFieldNum >= fields->NumNodes(ts)) return false;
  ConfigNode* field = fields->SubnodeAt(databaseFieldNum);
  info = ItemnumsFieldInfo();
  info.name = field->GetName();
  info.label = FieldText(ts, field, "label");
  if (info.label.IsEmpty()) info.label = info.name;
  sstring type = FieldText(ts, field, "type");
  type.ToLower();
  if (type == "int") info.type = 2;
  else if (type == "float") info.type = 3;
  else if (type == "unique") info.type = 5;
  else if (type == "unnormalized_string") info.type = 6;
  static const char* const kHashFunctions[] = {"mult_sum_c_i", "mult_sum_c_i_8", "shift_sum", "rand_sum",
                                               "rand_sum_shift"};
  sstring hash = FieldText(ts, field, "itemnums_hash_function");
  for (int64_t k = 0; k < 5; k++)
    if (hash == kHashFunctions[k]) info.hashFunction = k;
  // Case sensitivity and the host role belong to the field's log field.
  sstring logField = FieldText(ts, field, "log_field");
  if (logField.IsEmpty()) logField = info.name;
  ConfigNode* logFields = profile->GetSubnode(ts, "log.fields", false, false);
  ConfigNode* logFieldNode = logFields != nullptr ? logFields->FindDirectSubnode(ts, logField.text, logField.length) : nullptr;
  info.caseSensitive = false;
  if (logFieldNode != nullptr) {
    sstring caseSensitive = FieldText(ts, logFieldNode, "case_sensitive");
    info.caseSensitive = caseSensitive == "true" || caseSensitive == "t";
    info.hostField = FieldText(ts, logFieldNode, "type") == "host";
  }
  return true;
}

void InstallTableServices() { SetItemnumsFieldInfoFunction(GetProfileItemnumsFieldInfo); }
