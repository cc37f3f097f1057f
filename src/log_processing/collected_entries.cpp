#include "log_processing/collected_entries.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"
#include "log/log_filters.h"
#include "log/log_option_caches.h"
#include "log/normalize_date_time.h"
#include "log_processing/log_processing_services.h"

namespace {

LogProcessingServices installedServices;

const char kSavedFileName[] = "saved_collected_entries.cfg";
const char kSavedNodeName[] = "saved_collected_entries";
const char kEmptyKeyName[] = "__empty__";

// Letter U: the expiry of collected entries.
int ExpiryDebugCategory() {
  static const int category = DebugCategoryOfLetter('U');
  return category;
}

std::string Lowered(const char* key) {
  std::string lowered(key != nullptr ? key : "");
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// The map of the thread's globals object; made when make is set, else null when absent.
CollectedLogEntries* Map(ThreadStruct* ts, bool make) {
  std::shared_ptr<CollectedLogEntries>& map = ts->gs->collectedLogEntriesMap;
  if (map == nullptr && make) map = std::make_shared<CollectedLogEntries>();
  return map.get();
}

LogEntry* NewPooledEntry(ThreadStruct* ts) {
  if (installedServices.getPooledLogEntry != nullptr) return installedServices.getPooledLogEntry(ts);
  return new LogEntry(ts, "");
}

void ReleaseEntry(ThreadStruct* ts, LogEntry* entry) {
  entry->heldByCollectedMap = false;
  if (ts->currentLogEntry == entry) ts->currentLogEntry = nullptr;
  if (installedServices.releaseLogEntry != nullptr) {
    installedServices.releaseLogEntry(ts, entry);
  } else {
    delete entry;
  }
}

void Accept(ThreadStruct* ts, LogEntry* entry, const char* filterResult) {
  if (installedServices.acceptLogEntry == nullptr) RaiseServiceNotAvailable(ts, "Accepting log entries");
  installedServices.acceptLogEntry(ts, entry, filterResult);
}

void LookUpIPNumbers(ThreadStruct* ts, LogEntry* entry) {
  if (installedServices.lookUpIPNumbersOfEntry == nullptr) RaiseServiceNotAvailable(ts, "Looking up IP numbers");
  installedServices.lookUpIPNumbersOfEntry(ts, entry);
}

void Touch(ThreadStruct* ts, LogEntry* entry) { entry->lastTouched = static_cast<uint64_t>(ts->gs->logLinesProcessed); }

// Forgets the computed values of the fields derived from the date and time, so that
// they are computed again from the entry's new date.
void ForgetDerivedDateFields(ThreadStruct* ts, LogEntry* entry, LogFieldsInfo* info) {
  for (int64_t n : {info->dayOfWeek, info->hourOfDay, info->dayOfYear, info->weekOfYear}) {
    if (n < 0) continue;
    entry->EnsureFieldCapacity(ts, n);
    if (n >= entry->slotCount) continue;
    entry->setFlags[n] = 0;
    entry->resolvedFlags[n] = 0;
    entry->postProcessedFlags[n] = 0;
  }
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A saved date_time value is already normalized: it is kept as the entry's date_time
// text, so that it is not read again by the profile's date format (which may not read
// that form) and the date offset applies to it once. A date or time saved beside it
// has cleared it when it is to be computed from them.
void KeepSavedDateTime(ThreadStruct* ts, LogEntry* entry, LogFieldsInfo* info) {
  const char* value = entry != nullptr ? entry->FieldText(info->dateTime) : nullptr;
  if (value == nullptr || !IsValidDateTimeText(value)) return;
  memcpy(entry->dateTimeTextBuffer, value, 21);
  entry->dateTimeText = entry->dateTimeTextBuffer;
}

sstring SavedFilePath(ThreadStruct* ts) { return get_main_database_directory(ts) + kSavedFileName; }

}  // namespace

LogProcessingServices SetLogProcessingServices(const LogProcessingServices& services) {
  LogProcessingServices previous = installedServices;
  installedServices = services;
  return previous;
}

const LogProcessingServices& GetLogProcessingServices() { return installedServices; }

CollectedLogEntries::~CollectedLogEntries() {
  for (auto& [key, entry] : entries) delete entry;
}

std::string CollectedEntryKeyToNodeName(const std::string& key) {
  if (key.empty()) return kEmptyKeyName;
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(key.size());
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('_');
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
  }
  return name;
}

std::string NodeNameToCollectedEntryKey(const std::string& name) {
  if (name == kEmptyKeyName) return "";
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '_' && i + 2 < name.size()) {
      int high = HexDigitValue(name[i + 1]);
      int low = HexDigitValue(name[i + 2]);
      if (high >= 0 && low >= 0) {
        key.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    key.push_back(name[i]);
  }
  return key;
}

void SetCollectedField(ThreadStruct* ts, const char* key, int64_t n, const char* value) {
  // Checked before anything is made, so that a refused field leaves no empty entry.
  if (n < 0 || n >= GetNumberOfLogFields(ts)) {
    SetErrorParameter(ts, 1, sstring((std::string("collected_entries:") + std::to_string(__LINE__)).c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  // A parsing server or thread sees only the blocks it is sent, while the lines of one
  // collected event may reach several of them, and it cannot finish what is left open:
  // the build's own process gathers such entries, and a parser that is asked to fails
  // the read rather than lose them.
  if (ts->parsingServer != nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_COLLECTED_ENTRIES_IN_PARSING_SERVER");
  CollectedLogEntries* map = Map(ts, true);
  std::string lowered = Lowered(key);
  auto found = map->entries.find(lowered);
  LogEntry* entry;
  if (found == map->entries.end()) {
    entry = NewPooledEntry(ts);
    entry->SetLine(ts, "");
    map->entries.emplace(lowered, entry);
    entry->heldByCollectedMap = true;
  } else {
    entry = found->second;
  }
  LogFieldsInfo* info = get_log_fields_info(ts);
  if (n >= 0 && (n == info->date || n == info->time || n == info->dateTime)) {
    // A new date or time: the date_time value and every field derived from it are
    // computed again when next read.
    entry->ClearDateTimeCache(ts);
    ForgetDerivedDateFields(ts, entry, info);
  }
  entry->SetFieldChecked(ts, n, value);
  // The new value is post-processed when it is read, even if the old one had been.
  entry->postProcessedFlags[n] = 0;
  Touch(ts, entry);
}

LogEntry* FindCollectedEntry(ThreadStruct* ts, const char* key, bool take) {
  CollectedLogEntries* map = Map(ts, true);
  auto found = map->entries.find(Lowered(key));
  if (found == map->entries.end()) return nullptr;
  LogEntry* entry = found->second;
  Touch(ts, entry);
  if (take) {
    map->entries.erase(found);
    entry->takenForAcceptance = true;
    entry->heldByCollectedMap = false;
  }
  return entry;
}

void RekeyCollectedEntry(ThreadStruct* ts, const char* oldKey, const char* newKey) {
  std::string from = Lowered(oldKey);
  std::string to = Lowered(newKey);
  if (from == to) return;
  CollectedLogEntries* map = Map(ts, true);
  auto found = map->entries.find(from);
  if (found == map->entries.end()) return;
  LogEntry* entry = found->second;
  map->entries.erase(found);
  auto [place, inserted] = map->entries.emplace(to, entry);
  if (!inserted) {
    ReleaseEntry(ts, place->second);
    place->second = entry;
  }
  Touch(ts, entry);
}

void ClearCollectedEntriesDateFlags(ThreadStruct* ts) {
  CollectedLogEntries* map = Map(ts, true);
  if (map->entries.empty()) return;
  LogFieldsInfo* info = get_log_fields_info(ts);
  for (auto& [key, entry] : map->entries) {
    // The date is read again (from the global date when the entry's own is gone), and so
    // is everything computed from it: a date_time value kept as it was post-processed
    // would otherwise be read unchanged (or as "(empty)" once its slot is unset).
    if (info->date >= 0) {
      entry->EnsureFieldCapacity(ts, info->date);
      if (info->date < entry->slotCount) {
        entry->setFlags[info->date] = 0;
        entry->postProcessedFlags[info->date] = 0;
      }
    }
    if (info->dateTime >= 0) entry->EnsureFieldCapacity(ts, info->dateTime);
    entry->ClearDateTimeCache(ts);
    ForgetDerivedDateFields(ts, entry, info);
  }
}

void ExpireCollectedEntries(ThreadStruct* ts, bool expireAll, bool forceAdd) {
  CollectedLogEntries* map = Map(ts, false);
  if (map == nullptr) return;
  // Entries are filtered by the current profile's filters; without a profile they wait.
  if (ts->gs->currentProfile == nullptr) return;
  if (std::ostream* out = ts->DebugLine(ExpiryDebugCategory()))
    *out << "STARTING with oldCollectedLogEntriesMap->size()=" << map->entries.size() << "\n";
  ConfigLogFormatOptionsCache* format = GetLogFormatOptions(ts);
  const int64_t lifespan = format->collectedEntryLifespan;
  const bool discardExpired = format->discardExpiredEntries;
  ConfigNetworkOptionsCache* network = GetNetworkOptions(ts);
  const bool lookUp = network->lookUpIpNumbers;
  const bool lookUpBeforeFiltering = network->lookUpIpNumbersBeforeFiltering;
  const int64_t lines = ts->gs->logLinesProcessed;

  // The map is rebuilt in one pass. Filter code run below may collect fields itself:
  // it works on the new map, which the entries that stay join.
  std::map<std::string, LogEntry*> old;
  old.swap(map->entries);
  auto it = old.begin();
  try {
    for (; it != old.end(); ++it) {
      LogEntry* entry = it->second;
      if (entry->fieldBeingResolved != -1) {
        // Waiting for its IP numbers: the look-up finishes it.
        entry->heldByCollectedMap = false;
        continue;
      }
      if (!expireAll && lines - static_cast<int64_t>(entry->lastTouched) <= lifespan) {
        if (map->entries.emplace(it->first, entry).second) continue;
        // Filter code made a new entry under this key meanwhile: this one is finished.
      }
      if (forceAdd || !discardExpired) {
        const char* answer = RunLogFilters(ts, entry, false);
        const bool rejected = strcmp(answer, "reject") == 0;
        if (!lookUpBeforeFiltering) {
          if (!rejected) Accept(ts, entry, answer);
        } else if (lookUp) {
          LookUpIPNumbers(ts, entry);
        } else if (!rejected) {
          // Look-ups before filtering are asked for but look-ups are off: the entry is
          // accepted as the log reader accepts fresh entries in that setting.
          Accept(ts, entry, answer);
        }
      }
      entry->heldByCollectedMap = false;
      if (entry->fieldBeingResolved == -1) ReleaseEntry(ts, entry);
    }
  } catch (...) {
    // An error in the filters loses no entry: the one being finished and those not yet
    // visited stay collected.
    for (; it != old.end(); ++it) {
      it->second->heldByCollectedMap = true;
      auto [place, inserted] = map->entries.emplace(it->first, it->second);
      if (!inserted && place->second != it->second) ReleaseEntry(ts, it->second);
    }
    throw;
  }
}

void SaveCollectedEntries(ThreadStruct* ts) {
  CollectedLogEntries* map = Map(ts, false);
  ConfigNode* saved = new_ConfigNode_named(ts, nullptr, kSavedNodeName);
  try {
    if (map != nullptr && !map->entries.empty()) {
      LogFieldsInfo* info = get_log_fields_info(ts);
      const int64_t fieldCount = info->GetNumberOfFields();
      for (auto& [key, entry] : map->entries) {
        ConfigNode* node =
            new_ConfigNode_child_with_value(ts, saved, CollectedEntryKeyToNodeName(key).c_str(), true, true, "");
        for (int64_t i = 0; i < fieldCount; i++) {
          const char* value = entry->GetFieldValue(ts, i);
          if (strcmp(value, "(empty)") == 0) continue;
          // The date_time value is saved as it was before the date offset, which the
          // next run applies when it reads the value.
          if (i == info->dateTime && entry->dateTimeText != nullptr && !entry->corruptDate) value = entry->dateTimeText;
          new_ConfigNode_child_with_value(ts, node, info->GetFieldInfo(i)->GetName(ts).text, true, true, value);
        }
      }
    }
    sstring text = saved->ToConfigString(ts, sstring(), false, false);
    WriteWholeFile(ts, text + "\n", SavedFilePath(ts));
  } catch (...) {
    delete_ConfigNode(ts, saved);
    throw;
  }
  delete_ConfigNode(ts, saved);
}

void LoadSavedCollectedEntries(ThreadStruct* ts) {
  sstring path = SavedFilePath(ts);
  if (!FileExists(ts, path)) return;
  ConfigNode* saved = new_ConfigNode_named(ts, nullptr, kSavedNodeName);
  try {
    ReadConfigFileAtPath(ts, saved, path, kSavedFileName, CFG_MODE_FILE);
    Map(ts, true);
    LogFieldsInfo* info = get_log_fields_info(ts);
    const int64_t fieldCount = info->GetNumberOfFields();
    for (int64_t s = 0; s < saved->SubnodeCount(); s++) {
      ConfigNode* node = saved->SubnodeAt(s);
      std::string key = NodeNameToCollectedEntryKey(node->GetName());
      for (int64_t i = 0; i < fieldCount; i++) {
        ConfigNode* value = node->GetSubnode(ts, info->GetFieldInfo(i)->GetName(ts).text, false, false);
        if (value != nullptr) SetCollectedField(ts, key.c_str(), i, value->GetStringValue(ts));
      }
      KeepSavedDateTime(ts, FindCollectedEntry(ts, key.c_str(), false), info);
    }
  } catch (...) {
    delete_ConfigNode(ts, saved);
    throw;
  }
  delete_ConfigNode(ts, saved);
}
