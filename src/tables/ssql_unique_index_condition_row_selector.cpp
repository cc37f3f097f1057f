#include "tables/ssql_unique_index_condition_row_selector.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <ostream>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/md5.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/ssql_condition.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

const char* const kStateKey = "source_state";

// Deciding whether a row_in_set table can be reused, and replacing it, happen under
// this lock, so that two threads of the process never build one folder at once.
std::mutex rowInSetMutex;
// Numbers the folders tables are built in before they take their final name.
std::atomic<int64_t> buildCounter{0};

ConfigNode* RowInSetHeader(ThreadStruct* ts) {
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
  ConfigNode* column = EnsureTableNode(ts, header, "row_in_set");
  SetTableTextNode(ts, column, "field_name", "row_in_set");
  SetTableTextNode(ts, column, "table_field_type", "int8");
  return header;
}

LocalFileTable* OpenRowInSetTable(ThreadStruct* ts, const sstring& name, const sstring& folder, bool readOnly) {
  ConfigNode* header = RowInSetHeader(ts);
  LocalFileTable* table;
  try {
    table = NewLocalFileTableFromSstring(ts, header, name, false, readOnly, folder.text, false, 0);
  } catch (...) {
    delete_ConfigNode(ts, header);
    throw;
  }
  delete_ConfigNode(ts, header);
  return table;
}

}  // namespace

SSQLUniqueIndexConditionRowSelector::SSQLUniqueIndexConditionRowSelector(ThreadStruct* ts, LocalFileTable* table,
                                                                         LocalFileTableUniqueIndex* index,
                                                                         SSQLCondition* condition)
    : threadStruct(ts), baseTable(table), uniqueIndex(index), conditionLeaf(condition) {
  try {
    bool greater = condition->type == SSQL_CONDITION_GREATER_OR_EQUAL;
    if (!greater && condition->type != SSQL_CONDITION_LESS_OR_EQUAL) {
      sstring message = "Internal: unsupported condition in "
                        "SSQLUniqueIndexConditionRowSelector::SSQLUniqueIndexConditionRowSelector(): " +
                        EscapeForMessage(condition->Dump(ts));
      RaiseMessage(ts, message.text, __FILE__, __LINE__);
    }
    // The name is a digest: the constant is outside text and must not shape a path.
    sstring identity = baseTable->directory + "\n" +
                       baseTable->GetColumnName(static_cast<uint32_t>(condition->left->columnNumber)) + "\n" +
                       (greater ? "ge" : "le") + "\n" + condition->right->text;
    rowInSetName = "ris_" + MD5Hex(identity);
    sstring folder = TaskTemporaryFilePath(ts, rowInSetName);
    sstring state = SourceState(ts);

    std::lock_guard<std::mutex> guard(rowInSetMutex);
    if (FileExists(ts, JoinPath(folder, "header.cfg"))) {
      LocalFileTable* existing = OpenRowInSetTable(ts, rowInSetName, folder, true);
      ConfigNode* recorded = FindTableNode(ts, existing->infoNode, kStateKey);
      if (recorded != nullptr && state == recorded->GetStringValue(ts) &&
          existing->GetNumRows() == baseTable->GetNumRows()) {
        rowInSetTable = existing;
        return;
      }
      release_table(ts, existing);
    }
    // Built aside and then put in place, so that no reader ever sees half a table.
    sstring building = folder + ".build" + DecimalText(buildCounter.fetch_add(1));
    try {
      Build(ts, building, state);
      if (IsDirectory(ts, folder.text)) DeleteInBackground(ts, folder);
      RenameWithRetry(ts, building, folder, false, false);
    } catch (...) {
      RunQuietly(ts, [&] { DeletePath(ts, building, true, false, false); });
      throw;
    }
    rowInSetTable = OpenRowInSetTable(ts, rowInSetName, folder, true);
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Number of rows in " << rowInSetName << ": " << rowInSetTable->GetNumRows() << "\n";
  } catch (...) {
    delete uniqueIndex;
    uniqueIndex = nullptr;
    throw;
  }
}

SSQLUniqueIndexConditionRowSelector::~SSQLUniqueIndexConditionRowSelector() {
  ThreadStruct* ts = threadStruct;
  LocalFileTable* table = rowInSetTable;
  rowInSetTable = nullptr;
  RunQuietly(ts, [&] { release_table(ts, table); });
  delete uniqueIndex;
}

sstring SSQLUniqueIndexConditionRowSelector::SourceState(ThreadStruct* ts) {
  // The index is caught up with the table before it is handed here; its value table
  // changes (and is written) whenever the indexed rows change, and a rebuilt one is a
  // new file.
  LocalFileTable* values = uniqueIndex->valueTable;
  struct stat st {};
  if (stat(values->dataPath.text, &st) != 0) st = {};
  // A coarse clock (as the test switch has it) does not tell apart writes within a tick.
  if (TableInformationComparedWithoutTimes()) st.st_mtim = {};
  return DecimalText(baseTable->GetNumRows()) + " " + DecimalText(values->GetNumRows()) + " " +
         DecimalText(static_cast<int64_t>(st.st_ino)) + " " + DecimalText(static_cast<int64_t>(st.st_size)) + " " +
         DecimalText(static_cast<int64_t>(st.st_mtim.tv_sec)) + "." +
         DecimalText(static_cast<int64_t>(st.st_mtim.tv_nsec));
}

void SSQLUniqueIndexConditionRowSelector::Build(ThreadStruct* ts, const sstring& folder, const sstring& state) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Building table " << rowInSetName << " of rows matching condition " << conditionLeaf->Dump(ts) << "\n";
  int64_t rows = baseTable->GetNumRows();
  char* flags = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(rows > 0 ? rows : 1),
                                               "allocating rows matching an indexed condition"));
  try {
    memset(flags, 0, static_cast<size_t>(rows > 0 ? rows : 1));
    // The index lists, by value, the row holding it. Walking it decides the rows it
    // names, when the comparison can be made on the stored integers.
    int64_t covered = 0;
    SSQLCondition* constant = conditionLeaf->right;
    if (!conditionLeaf->left->isFloat && !constant->hasFraction) {
      bool greater = conditionLeaf->type == SSQL_CONDITION_GREATER_OR_EQUAL;
      int64_t c = constant->value;
      LocalFileTable* values = uniqueIndex->valueTable;
      int64_t valueRows = values->GetNumRows();
      for (int64_t v = 0; v < valueRows; v++) {
        int64_t entry = values->GetIntCell(ts, v, 0, false);
        if (entry < 1 || entry > rows) continue;
        covered++;
        if (greater ? v >= c : v <= c) flags[entry - 1] = 1;
      }
    }
    // Rows the index does not name (NULL or negative values, a value several rows
    // share) are decided as a scan decides them.
    if (covered != rows)
      for (int64_t r = 0; r < rows; r++) flags[r] = conditionLeaf->RowMatches(ts, baseTable, r) ? 1 : 0;

    MakeDirectoryWithVedIvuzidarInfoPermissions(ts, folder);
    FILE* file = OpenFileOrFail(ts, JoinPath(folder, "data.tbl"), "wb");
    try {
      WriteBytes(ts, file, flags, rows);
    } catch (...) {
      CloseFile(ts, file);
      throw;
    }
    CloseFile(ts, file);
  } catch (...) {
    MM_FREE(flags);
    throw;
  }
  MM_FREE(flags);

  LocalFileTable* table = OpenRowInSetTable(ts, rowInSetName, folder, false);
  try {
    SetTableTextNode(ts, table->infoNode, kStateKey, state.text);
    table->infoModified = true;
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, table); });
    throw;
  }
  release_table(ts, table);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Done building rows table " << rowInSetName << "\n";
}

bool SSQLUniqueIndexConditionRowSelector::RowMatches(ThreadStruct* ts, int64_t row) {
  // Rows added to the base table since the table was built are decided directly.
  if (row >= rowInSetTable->GetNumRows()) return conditionLeaf->RowMatches(ts, baseTable, row);
  return rowInSetTable->GetIntCell(ts, row, 0, false) != 0;
}

int64_t SSQLUniqueIndexConditionRowSelector::EstimateNumRows(ThreadStruct* ts) { return baseTable->GetNumRows(); }
