#include "tables/named_work_tables.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

// A table of a run: the context its statements go through and the folder the table would
// have on disk (which names the profile's database as well as the table).
using RunTable = std::pair<const ThreadStruct*, std::string>;

std::mutex namedLock;
std::set<RunTable> marked;
std::map<RunTable, LocalFileTable*> held;

RunTable KeyOf(ThreadStruct* ts, const sstring& tableName) {
  return RunTable{ts, get_table_directory(ts, tableName).text};
}

// Takes the held table of the key out of the map (null when none).
LocalFileTable* TakeHeld(const RunTable& key) {
  auto found = held.find(key);
  if (found == held.end()) return nullptr;
  LocalFileTable* table = found->second;
  held.erase(found);
  return table;
}

// Whether any run holds a table: most statements name none, and then no folder path is
// worked out for them.
bool AnyHeld() {
  std::lock_guard<std::mutex> hold(namedLock);
  return !held.empty();
}

void ReleaseQuietly(ThreadStruct* ts, LocalFileTable* table) {
  if (table != nullptr) RunQuietly(ts, [&] { release_table(ts, table); });
}

}  // namespace

void HoldNamedWorkTableInMemory(ThreadStruct* ts, const sstring& tableName) {
  RunTable key = KeyOf(ts, tableName);
  std::lock_guard<std::mutex> hold(namedLock);
  marked.insert(key);
}

bool IsNamedWorkTableMarked(ThreadStruct* ts, const sstring& tableName) {
  RunTable key = KeyOf(ts, tableName);
  std::lock_guard<std::mutex> hold(namedLock);
  return marked.count(key) != 0;
}

void KeepNamedWorkTable(ThreadStruct* ts, LocalFileTable* table) {
  RunTable key;
  try {
    key = KeyOf(ts, table->name);
  } catch (...) {
    ReleaseQuietly(ts, table);
    throw;
  }
  LocalFileTable* replaced = nullptr;
  {
    std::lock_guard<std::mutex> hold(namedLock);
    LocalFileTable*& slot = held[key];
    replaced = slot;
    slot = table;
  }
  ReleaseQuietly(ts, replaced);
}

bool IsNamedWorkTableHeld(ThreadStruct* ts, const sstring& tableName) {
  if (!AnyHeld()) return false;
  RunTable key = KeyOf(ts, tableName);
  std::lock_guard<std::mutex> hold(namedLock);
  return held.count(key) != 0;
}

LocalFileTable* OpenNamedWorkTableCopy(ThreadStruct* ts, const sstring& tableName, bool optimizeForRandomAccess) {
  if (!AnyHeld()) return nullptr;
  LocalFileTable* source = nullptr;
  {
    RunTable key = KeyOf(ts, tableName);
    std::lock_guard<std::mutex> hold(namedLock);
    auto found = held.find(key);
    if (found == held.end()) return nullptr;
    source = found->second;
  }
  // Only this run reads or drops the held table, so it stays while it is copied.
  LocalFileTable* copy = NewLocalFileTableFromSstring(ts, source->headerNode, source->name, optimizeForRandomAccess,
                                                      false, nullptr, true, 0);
  try {
    copy->temporary = true;
    const int64_t rows = source->GetNumRows();
    std::vector<uint32_t> columns(static_cast<size_t>(source->numColumns));
    for (uint32_t c = 0; c < columns.size(); c++) columns[c] = c;
    std::vector<int64_t> values(static_cast<size_t>(rows) * columns.size());
    if (rows > 0 && !columns.empty()) {
      source->GetIntCellsOfRows(ts, 0, rows, columns.data(), columns.size(), values.data());
      copy->AppendIntRows(ts, 0, values.data(), rows);
    }
    copy->SetNumRows(rows);
  } catch (...) {
    ReleaseQuietly(ts, copy);
    throw;
  }
  return copy;
}

bool DropNamedWorkTable(ThreadStruct* ts, const sstring& tableName) {
  if (!AnyHeld()) return false;
  LocalFileTable* table = nullptr;
  {
    RunTable key = KeyOf(ts, tableName);
    std::lock_guard<std::mutex> hold(namedLock);
    table = TakeHeld(key);
  }
  ReleaseQuietly(ts, table);
  return table != nullptr;
}

void DropNamedWorkTables(ThreadStruct* ts) {
  std::vector<LocalFileTable*> tables;
  {
    std::lock_guard<std::mutex> hold(namedLock);
    for (auto entry = marked.lower_bound(RunTable{ts, std::string()}); entry != marked.end() && entry->first == ts;)
      entry = marked.erase(entry);
    for (auto entry = held.lower_bound(RunTable{ts, std::string()}); entry != held.end() && entry->first.first == ts;) {
      tables.push_back(entry->second);
      entry = held.erase(entry);
    }
  }
  for (LocalFileTable* table : tables) ReleaseQuietly(ts, table);
}
