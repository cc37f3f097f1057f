#include "report/report_work_tables.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/make_directory.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "tables/named_work_tables.h"
#include "tables/table_factory.h"

namespace {

// A table of a run: the context the run's templates go through (two runs on threads of
// one process may use the same names), and the folder the table has or would have on disk
// (which names the profile's database as well as the table).
using RunTable = std::pair<const ThreadStruct*, std::string>;

std::mutex notedLock;
// The folders of the noted tables: the profile may change before the run ends.
std::set<RunTable> notedFolders;
// The report tables kept in memory.
std::map<RunTable, LocalFileTable*> heldTables;

void ReleaseQuietly(ThreadStruct* ts, LocalFileTable* table) {
  try {
    release_table(ts, table);
  } catch (const sstring&) {
    ts->ClearError();
  }
}

const RunTable& KeyOf(const RunTable& entry) { return entry; }
const RunTable& KeyOf(const std::pair<const RunTable, LocalFileTable*>& entry) { return entry.first; }

// Moves the entries of the run of ts out of from into to.
template <typename Container>
void TakeRunEntries(const ThreadStruct* ts, Container& from, Container& to) {
  auto entry = from.lower_bound(RunTable{ts, std::string()});
  while (entry != from.end() && KeyOf(*entry).first == ts) {
    to.insert(*entry);
    entry = from.erase(entry);
  }
}

}  // namespace

void KeepReportWorkTable(ThreadStruct* ts, LocalFileTable* table) {
  RunTable key{ts, get_table_directory(ts, table->name).text};
  LocalFileTable* replaced = nullptr;
  {
    std::lock_guard<std::mutex> hold(notedLock);
    LocalFileTable*& slot = heldTables[key];
    replaced = slot;
    slot = table;
  }
  if (replaced != nullptr) ReleaseQuietly(ts, replaced);
}

LocalFileTable* TakeReportWorkTable(ThreadStruct* ts, const sstring& tableName) {
  RunTable key{ts, get_table_directory(ts, tableName).text};
  std::lock_guard<std::mutex> hold(notedLock);
  auto found = heldTables.find(key);
  if (found == heldTables.end()) return nullptr;
  LocalFileTable* table = found->second;
  heldTables.erase(found);
  return table;
}

void NoteReportWorkTable(ThreadStruct* ts, const sstring& tableName) {
  // The elements store a table under the name as given or with the configured table-name
  // prefix and suffix; both are noted (they are the same name without a prefix or suffix).
  std::string plain = get_table_directory(ts, tableName).text;
  std::string named = get_table_directory(ts, sql_table_name_of(ts, tableName)).text;
  std::lock_guard<std::mutex> hold(notedLock);
  notedFolders.insert(RunTable{ts, plain});
  notedFolders.insert(RunTable{ts, named});
}

bool IsNotedReportWorkTable(ThreadStruct* ts, const sstring& tableName) {
  RunTable key{ts, get_table_directory(ts, tableName).text};
  std::lock_guard<std::mutex> hold(notedLock);
  return notedFolders.count(key) != 0;
}

void DropReportWorkTables(ThreadStruct* ts) {
  std::set<RunTable> folders;
  std::map<RunTable, LocalFileTable*> held;
  {
    std::lock_guard<std::mutex> hold(notedLock);
    TakeRunEntries(ts, notedFolders, folders);
    TakeRunEntries(ts, heldTables, held);
  }
  for (const auto& entry : held) ReleaseQuietly(ts, entry.second);
  DropNamedWorkTables(ts);
  for (const RunTable& folder : folders) {
    try {
      DeletePath(ts, folder.second.c_str(), true, false, false);
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
}
