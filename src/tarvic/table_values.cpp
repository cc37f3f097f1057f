/*
 * Records which thread owns each open table, so a pointer held in a value can be checked before
 * use. A table enters the record when its value node is made and leaves it before the installed
 * release function runs. One mutex guards the record and is never held during that call.
 */
#include "tarvic/table_values.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/thread_struct.h"

namespace {

// Tables are owned by one thread, but web requests and tasks run on many: the record is
// process-wide and locked.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<Table*, ThreadStruct*>& Registry() {
  // Allocated with new and never deleted, so no static destructor takes the map away from threads
  // still running at exit.
  static auto* tables = new std::unordered_map<Table*, ThreadStruct*>;
  return *tables;
}

std::atomic<TarvicTableRelease> tableRelease{nullptr};

}  // namespace

void SetTarvicTableRelease(TarvicTableRelease release) { tableRelease.store(release); }

ConfigNode* NewTarvicTableValue(ThreadStruct* ts, Table* table) {
  {
    std::lock_guard<std::mutex> hold(RegistryMutex());
    Registry()[table] = ts;
  }
  return new_table_value_node(ts, table);
}

bool IsOpenTarvicTable(ThreadStruct* ts, Table* table) {
  if (table == nullptr) return false;
  std::lock_guard<std::mutex> hold(RegistryMutex());
  // The pointer serves only as a key and is not dereferenced, so a stale one can be tested;
  // another thread's table counts as not open.
  auto it = Registry().find(table);
  return it != Registry().end() && it->second == ts;
}

Table* TarvicTableOfValue(ThreadStruct* ts, ConfigNode* value, const char* builtinName) {
  Table* table = value != nullptr && value->nodeType == CONFIG_NODE_TABLE ? value->GetTableValue(ts) : nullptr;
  if (!IsOpenTarvicTable(ts, table)) {
    SetErrorParameter(ts, 1, sstring(builtinName));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_TABLE_VALUE_NOT_OPEN");
  }
  return table;
}

void ReleaseTarvicTablesOf(ThreadStruct* ts) {
  // Copied out first because ReleaseTarvicTable takes the same non-recursive mutex and erases from
  // the map being walked.
  std::vector<Table*> owned;
  {
    std::lock_guard<std::mutex> hold(RegistryMutex());
    for (const auto& [table, owner] : Registry())
      if (owner == ts) owned.push_back(table);
  }
  for (Table* table : owned) {
    try {
      ReleaseTarvicTable(ts, table);
    } catch (const sstring&) {
      // One table's error is dropped so the remaining tables are still released.
      ts->ClearError();
    }
  }
}

void ReleaseTarvicTable(ThreadStruct* ts, Table* table) {
  {
    std::lock_guard<std::mutex> hold(RegistryMutex());
    Registry().erase(table);
  }
  if (ts->reportGenerationTable == table) {
    ts->reportGenerationTable = nullptr;
    ts->reportGenerationRow = 0;
  }
  // The table engine installs the release at start-up, before code can hand out a table.
  if (TarvicTableRelease release = tableRelease.load()) release(ts, table);
}
