// STAND-INS: see table_stand_ins.h. Each block goes when its owner lands.
#include "tables/table_stand_ins.h"

#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "tables/table.h"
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

// ---- Multi-integer hash map ----

MultiIntegerHashMap::MultiIntegerHashMap(ThreadStruct* ts, const sstring& mapName, const sstring& backingPath,
                                         int64_t keyCount)
    : numKeys(keyCount),
      path(backingPath),
      name(mapName),
      keyTables(static_cast<size_t>(keyCount), nullptr),
      keyColumns(static_cast<size_t>(keyCount), 0) {}

MultiIntegerHashMap::~MultiIntegerHashMap() = default;

void MultiIntegerHashMap::SetTextKey(int64_t keyIndex, Table* table, uint32_t column) {
  keyTables[static_cast<size_t>(keyIndex)] = table;
  keyColumns[static_cast<size_t>(keyIndex)] = column;
}

const std::string& MultiIntegerHashMap::KeyBytes(ThreadStruct* ts, const int64_t* keys) {
  key.clear();
  for (int64_t i = 0; i < numKeys; i++) {
    Table* table = keyTables[static_cast<size_t>(i)];
    if (table == nullptr) {
      key.append(reinterpret_cast<const char*>(&keys[i]), 8);
    } else if (keys[i] == -1 || keys[i] == INT64_MAX) {
      key.append("N", 1);
    } else {
      key.append("T", 1);
      key.append(table->GetStringValueFromOffset(ts, keyColumns[static_cast<size_t>(i)], keys[i]));
      key.append("", 1);
    }
  }
  return key;
}

uint64_t MultiIntegerHashMap::FindRecord(ThreadStruct* ts, const int64_t* keys, bool insert) {
  const std::string& bytes = KeyBytes(ts, keys);
  if (insert) return records.emplace(bytes, 0).first == records.end() ? INTEGER_HASH_MAP_NULL_RECORD_POS : 0;
  return records.count(bytes) != 0 ? 0 : INTEGER_HASH_MAP_NULL_RECORD_POS;
}

int64_t* MultiIntegerHashMap::GetValue(ThreadStruct* ts, const int64_t* keys) {
  auto found = records.find(KeyBytes(ts, keys));
  return found == records.end() ? nullptr : &found->second;
}

void MultiIntegerHashMap::SetValue(ThreadStruct* ts, const int64_t* keys, int64_t value) {
  records[KeyBytes(ts, keys)] = value;
}

// ---- Query splitting ----

int64_t NumberOfSplitThreads(ThreadStruct* ts) { RaiseServiceNotAvailable(ts, "query splitting"); }

// ---- Integer-list store ----

IntegerLists::IntegerLists(ThreadStruct* ts, const char* directory, bool readOnly,
                           bool bufferedInsertions, int64_t granularity) {
  RaiseServiceNotAvailable(ts, "integer-list stores");
}

IntegerLists::~IntegerLists() = default;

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
