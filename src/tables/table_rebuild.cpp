#include "tables/table_rebuild.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_stand_ins.h"
#include "tables/table_support.h"

namespace {

std::atomic<TableRebuildHook> rebuildHook{nullptr};
// Numbers the work folders of the process, so that two rebuilds never share one.
std::atomic<int64_t> rebuildCounter{0};

void Stage(const char* stage) {
  if (TableRebuildHook hook = rebuildHook.load()) hook(stage);
}

// Puts the folder built at from in the place of the folder at to, in one step where the
// file system can swap two names; afterwards from holds the old folder.
void SwapIntoPlaceTableRebuild(ThreadStruct* ts, const sstring& from, const sstring& to) {
  if (renameat2(AT_FDCWD, from.text, AT_FDCWD, to.text, RENAME_EXCHANGE) == 0) return;
  // No atomic swap on this file system: the old folder steps aside for the shortest time.
  sstring aside = from + "_old";
  DeletePath(ts, aside, true, false, true);
  RenameWithRetry(ts, to, aside, true, false);
  RenameWithRetry(ts, from, to, true, false);
  RenameWithRetry(ts, aside, from, true, false);
}

// The old info.cfg as the new table keeps it: every index to be rebuilt from row 0, and
// the entries of a dropped column gone.
sstring NewInfoText(ThreadStruct* ts, const sstring& directory, const sstring& droppedColumn) {
  ConfigNode* info = new_ConfigNode_named(ts, nullptr, "info");
  sstring text;
  try {
    sstring path = JoinPath(directory, "info.cfg");
    if (FileExists(ts, path)) {
      FileLock lock(ts, JoinPath(directory, "info.lock"), false, false, true);
      sstring old = ReadWholeFileToString(ts, path);
      lock.Release(ts);
      ParseConfigText(ts, info, old.text, path.text, CFG_MODE_NO_NAME_CHECK);
    }
    if (ConfigNode* indices = FindTableNode(ts, info, "indices")) {
      for (int64_t i = indices->NumNodes(ts) - 1; i >= 0; i--) {
        ConfigNode* entry = indices->SubnodeAt(i);
        ConfigNode* field = FindTableNode(ts, entry, "field");
        if (!droppedColumn.IsEmpty() && field != nullptr && droppedColumn == field->GetStringValue(ts)) {
          indices->DeleteNode(ts, entry);
          continue;
        }
        SetTableUInt64Node(ts, entry, "rows_indexed", 0);
      }
    }
    text = info->ToConfigString(ts) + "\r\n";
  } catch (...) {
    delete_ConfigNode(ts, info);
    throw;
  }
  delete_ConfigNode(ts, info);
  return text;
}

// Copies the cells of old row r into new row n.
void CopyRow(ThreadStruct* ts, LocalFileTable* from, LocalFileTable* to, int64_t r, int64_t n,
             const std::vector<int32_t>& sourceColumns) {
  for (int32_t i = 0; i < to->numColumns; i++) {
    uint32_t column = static_cast<uint32_t>(i);
    int32_t type = to->GetColumnType(column);
    int32_t source = sourceColumns[static_cast<size_t>(i)];
    if (source < 0) {
      to->SetCellNull(ts, n, column);
      continue;
    }
    uint32_t old = static_cast<uint32_t>(source);
    switch (type) {
      case TABLE_COLUMN_FLOAT:
        to->SetFloatCell(ts, n, column, from->GetFloatCell(ts, r, old));
        break;
      case TABLE_COLUMN_VARCHAR:
        if (from->GetIntCell(ts, r, old, false) == kTableNullInt) {
          to->SetStringCell(ts, n, column, nullptr);
        } else {
          // The text lives in a buffer the write may reuse.
          sstring text(from->GetStringCell(ts, r, old));
          to->SetStringCell(ts, n, column, text.text);
        }
        break;
      default:
        // Integers, and the item and list numbers that the copied dictionaries and set
        // stores give their meaning.
        to->SetIntCell(ts, n, column, from->GetIntCell(ts, r, old, false));
    }
  }
}

// Work folders of this table that a process which is gone left behind (it died before
// its rebuild ended): their names end in the owner's process id and a counter.
void DeleteLeftoverWorkFolders(ThreadStruct* ts, const sstring& prefix) {
  sstring tables = get_main_database_directory(ts) + "Tables";
  DirectoryListing* listing = OpenDirectoryListing(ts, tables.text, true);
  if (listing == nullptr) return;
  std::vector<sstring> leftovers;
  while (const char* entry = ReadDirectoryEntry(ts, listing, tables.text, false)) {
    if (strncmp(entry, prefix.text, static_cast<size_t>(prefix.length)) != 0) continue;
    long long owner = atoll(entry + prefix.length);
    if (owner > 0 && owner != CurrentProcessId() && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
      leftovers.push_back(JoinPath(tables, sstring(entry)));
  }
  CloseDirectoryListing(ts, listing);
  for (const sstring& folder : leftovers) DeletePath(ts, folder, true, false, false);
}

}  // namespace

void SetTableRebuildHook(TableRebuildHook hook) { rebuildHook.store(hook); }

void RebuildLocalTable(ThreadStruct* ts, const sstring& tableName, const TableRebuild& rebuild) {
  LocalFileTable* old = NewLocalFileTableFromSstring(ts, nullptr, tableName, false, true, nullptr, false, 0);
  LocalFileTable* fresh = nullptr;
  // The work folder's name begins with ".", so that no listing of tables shows it.
  sstring workPrefix = "." + LowerCaseTableName(tableName) + "_rowsleft_";
  sstring workName = workPrefix + DecimalText(CurrentProcessId()) + "_" + DecimalText(rebuildCounter.fetch_add(1));
  sstring workDirectory;
  bool swapped = false;
  try {
    sstring directory = old->directory;
    workDirectory = get_table_directory(ts, workName);
    DeleteLeftoverWorkFolders(ts, workPrefix);
    DeletePath(ts, workDirectory, true, false, true);
    std::vector<int32_t> sources = rebuild.sourceColumns;
    if (sources.empty())
      for (int32_t i = 0; i < old->numColumns; i++) sources.push_back(i);

    // 1. The new table, empty, to learn the folders of its columns; it is marked as this
    // process's work until it takes the old table's place.
    fresh = NewLocalFileTableFromSstring(ts, rebuild.header != nullptr ? rebuild.header : old->headerNode, workName,
                                         false, false, nullptr, false, 0);
    fresh->SetTemporaryTableOwnerPid(ts, CurrentProcessId());
    std::vector<sstring> fileNames;
    for (int32_t i = 0; i < fresh->numColumns; i++) fileNames.push_back(fresh->GetColumnFileName(static_cast<uint32_t>(i)));
    LocalFileTable* closing = fresh;
    fresh = nullptr;
    release_table(ts, closing);

    // 2. The dictionaries and set stores of kept columns, as they are.
    int permissions = PermissionsPreference(ts, "database_directory_permissions");
    for (size_t i = 0; i < sources.size() && i < fileNames.size(); i++) {
      if (sources[i] < 0) continue;
      uint32_t source = static_cast<uint32_t>(sources[i]);
      int32_t type = old->GetColumnType(source);
      const char* folder = type == TABLE_COLUMN_SET ? "sets" : type == TABLE_COLUMN_CUSTOM_ITEMNUM ? "itemnums" : nullptr;
      if (folder == nullptr) continue;
      sstring from = JoinPath(JoinPath(directory, folder), old->GetColumnFileName(source));
      sstring to = JoinPath(JoinPath(workDirectory, folder), fileNames[i]);
      DeletePath(ts, to, true, false, true);
      if (FileExists(ts, from)) CopyDirectoryTree(ts, from, to, permissions, nullptr);
    }

    // 3. The rows.
    fresh = NewLocalFileTableFromSstring(ts, nullptr, workName, false, false, nullptr, false, 0);
    int64_t rows = old->GetNumRows();
    int64_t n = 0;
    for (int64_t r = 0; r < rows; r++) {
      if (!rebuild.keep.empty() && (r >= static_cast<int64_t>(rebuild.keep.size()) || !rebuild.keep[static_cast<size_t>(r)]))
        continue;
      CopyRow(ts, old, fresh, r, n++, sources);
    }
    closing = fresh;
    fresh = nullptr;
    release_table(ts, closing);

    // 4. The old bookkeeping, then the swap.
    WriteWholeFile(ts, NewInfoText(ts, directory, rebuild.droppedColumn), JoinPath(workDirectory, "info.cfg"));
    closing = old;
    old = nullptr;
    release_table(ts, closing);
    Stage("copied");
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Moving rebuilt table " << workName << " into the place of " << tableName << "\n";
    {
      // Readers that opened an index store of the old table may still load its pages by
      // the old paths, which name the new table's folders from the swap on.
      std::vector<std::unique_ptr<FileLock>> retired = LocalFileTable::RetireIndexStoresOfTable(ts, directory);
      SwapIntoPlaceTableRebuild(ts, workDirectory, directory);
      swapped = true;
    }
    Stage("swapped");
    DeletePath(ts, workDirectory, true, false, true);
    Stage("done");
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, fresh); });
    RunQuietly(ts, [&] { release_table(ts, old); });
    // A work folder that never took the table's place is of no use.
    if (!swapped && !workDirectory.IsEmpty()) RunQuietly(ts, [&] { DeletePath(ts, workDirectory, true, false, false); });
    throw;
  }
}
