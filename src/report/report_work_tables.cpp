#include "report/report_work_tables.h"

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

}  // namespace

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
  {
    std::lock_guard<std::mutex> hold(notedLock);
    folders.swap(notedFolders);
  }
  for (const std::string& folder : folders) {
    try {
      DeletePath(ts, folder.c_str(), true, false, false);
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
}
