#include "report/report_work_tables.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/make_directory.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "tables/table_factory.h"

namespace {

std::mutex notedLock;
// The folders of the noted tables: the profile may change before the run ends.
std::set<std::string> notedFolders;
// The report tables kept in memory, by the folder they would have on disk (which names
// the profile's database as well as the table).
std::map<std::string, LocalFileTable*> heldTables;

void ReleaseQuietly(ThreadStruct* ts, LocalFileTable* table) {
  try {
    release_table(ts, table);
  } catch (const sstring&) {
    ts->ClearError();
  }
}

}  // namespace

void KeepReportWorkTable(ThreadStruct* ts, LocalFileTable* table) {
  std::string folder = get_table_directory(ts, table->name).text;
  LocalFileTable* replaced = nullptr;
  {
    std::lock_guard<std::mutex> hold(notedLock);
    LocalFileTable*& slot = heldTables[folder];
    replaced = slot;
    slot = table;
  }
  if (replaced != nullptr) ReleaseQuietly(ts, replaced);
}

LocalFileTable* TakeReportWorkTable(ThreadStruct* ts, const sstring& tableName) {
  std::string folder = get_table_directory(ts, tableName).text;
  std::lock_guard<std::mutex> hold(notedLock);
  auto found = heldTables.find(folder);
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
  notedFolders.insert(plain);
  notedFolders.insert(named);
}

void DropReportWorkTables(ThreadStruct* ts) {
  std::set<std::string> folders;
  std::map<std::string, LocalFileTable*> held;
  {
    std::lock_guard<std::mutex> hold(notedLock);
    folders.swap(notedFolders);
    held.swap(heldTables);
  }
  for (const auto& entry : held) ReleaseQuietly(ts, entry.second);
  for (const std::string& folder : folders) {
    try {
      DeletePath(ts, folder.c_str(), true, false, false);
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
}
