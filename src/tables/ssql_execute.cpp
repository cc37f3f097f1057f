// SSQLQuery::Execute, the one entry point that runs a parsed statement, and the
// statements other than the SELECT family: DROP TABLE, USE, SHOW TABLES, CREATE and
// DROP INDEX, DELETE FROM and ALTER TABLE.
#include <boost/regex.hpp>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/profile_database_access.h"
#include "tables/ssql_query.h"
#include "tables/ssql_row_selector.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_rebuild.h"
#include "tables/table_stand_ins.h"
#include "tables/table_support.h"
#include "tables/table_write_lock.h"
#include "tables/work_table_names.h"

namespace {

// The thread's part of a split query (internal.subprocess): 0 outside one.
int64_t ConfiguredSubprocessNumber(ThreadStruct* ts) {
  if (ts->gs == nullptr || ts->gs->root == nullptr) return 0;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, "internal.subprocess", false, false, false, true);
  return node == nullptr ? 0 : node->GetInt64Value(ts);
}

// Raises ERROR_SSQL_NO_SUCH_TABLE unless the table exists (has its header).
void RequireTable(ThreadStruct* ts, const sstring& name) {
  if (FileExists(ts, JoinPath(get_table_directory(ts, name), "header.cfg"))) return;
  SetErrorParameter(ts, 1, name);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
}

// The table of that name, opened to be changed.
LocalFileTable* OpenExistingTable(ThreadStruct* ts, const sstring& name, bool readOnly) {
  RequireTable(ts, name);
  return NewLocalFileTableFromSstring(ts, nullptr, name, false, readOnly, nullptr, false, 0);
}

// The current action of the run (command_line.action); empty when none is given.
sstring CommandLineAction(ThreadStruct* ts) {
  ConfigNode* commandLine = ts->gs != nullptr ? ts->gs->commandLine : nullptr;
  ConfigNode* node = commandLine != nullptr ? commandLine->GetSubnode(ts, "action", false, false) : nullptr;
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

const char* const kHeaderTypeWords[] = {"int",   "int8",    "int16", "int32",          "int64",
                                        "float", "varchar", "set",   "custom_itemnum", "database_itemnum"};

}  // namespace

sstring SSQLQuery::WrittenTableName() const {
  switch (queryType) {
    case SSQL_CREATE_TABLE:
    case SSQL_CREATE_TABLE_SELECT:
      return createTableName;
    case SSQL_INSERT_SELECT:
      return insertTableName;
    case SSQL_DROP_TABLE:
      return dropTableName;
    case SSQL_DELETE_FROM:
      return fromTableName;
    case SSQL_ALTER_TABLE_ADD:
    case SSQL_ALTER_TABLE_DROP_COLUMN:
      return alterTableName;
    case SSQL_CREATE_INDEX:
    case SSQL_DROP_INDEX:
      return indexTableName;
    default:
      return sstring();
  }
}

namespace {

// Written as the statement's parse leaves it: lower-case letters, digits and "_" only.
bool IsParsedAsWritten(const sstring& name) {
  if (name.IsEmpty()) return false;
  for (const char* p = name.text; *p != 0; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')) return false;
  return true;
}

}  // namespace

LocalFileTable* SSQLCreateDeclaredTable(ThreadStruct* ts, const sstring& name,
                                        const std::vector<std::pair<sstring, sstring>>& columns,
                                        bool optimizeForRandomAccess) {
  if (!IsParsedAsWritten(name) || columns.empty()) return nullptr;
  std::vector<const char*> types;
  for (const auto& [column, type] : columns) {
    const char* canonical = SSQLCanonicalColumnType(type);
    bool lowerCase = true;
    for (const char* p = type.text; *p != 0; p++) lowerCase = lowerCase && !(*p >= 'A' && *p <= 'Z');
    if (!IsParsedAsWritten(column) || canonical == nullptr || !lowerCase) return nullptr;
    types.push_back(canonical);
  }
  // The parse's checks, then what Execute, PrepareSelect and ExecuteSelect do for a
  // CREATE TABLE without a SELECT.
  SSQLCheckStatementTableName(ts, name);
  for (const auto& column : columns) SSQLCheckColumnName(ts, column.first, name);
  OpenProfileDatabase(ts, true);
  ts->subprocessNumber = ConfiguredSubprocessNumber(ts);
  // A filter pass extending the stores of the table it replaces ends first (as in Execute).
  std::vector<std::unique_ptr<FileLock>> passHolds;
  if (ts->databaseFilter.indexBuilders == nullptr)
    passHolds = LocalFileTable::HoldIndexesOfTableAgainstPasses(ts, name);
  TableWriteLock writeLock(ts, name);
  Table::DropTable(ts, name, false);
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "columns");
  LocalFileTable* table = nullptr;
  try {
    for (size_t i = 0; i < columns.size(); i++) {
      ConfigNode* node = EnsureTableNode(ts, header, columns[i].first.text);
      SetTableTextNode(ts, node, "field_name", columns[i].first.text);
      SetTableTextNode(ts, node, "table_field_type", types[i]);
    }
    table = NewLocalFileTableFromSstring(ts, header, name, optimizeForRandomAccess, false, nullptr, false, 0);
  } catch (...) {
    delete_ConfigNode(ts, header);
    throw;
  }
  delete_ConfigNode(ts, header);
  try {
    table->Clear(ts);
    table->Verify(ts);
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, table); });
    throw;
  }
  return table;
}

Table* SSQLQuery::Execute(ThreadStruct* ts, bool allowSplit) {
  OpenProfileDatabase(ts, true);
  ts->subprocessNumber = ConfiguredSubprocessNumber(ts);
  // The store of a dropped index, or of one made again over a name that has one, is first
  // the statement's alone: a filter pass extending it ends before the statement goes on
  // (see HoldIndexAgainstPasses). The statement's own catch-up finds the lock held and
  // tells the store's readers without it, as for any held lock. A statement that removes
  // the table's folder (DROP TABLE, CREATE TABLE over its name) or makes the table anew
  // and swaps it in (DELETE FROM, ALTER TABLE) holds every store of the table's indexes
  // so, in the same order; not the pass's own statements (this thread holds the pass's
  // locks then, and the pass keeps the main table's indexes itself).
  // Lock order, statement and pass alike: the pass.locks in the order of the index names,
  // then the table's write lock. A statement holds no other lock while it waits for a
  // pass.lock, and the pass waits for none of a statement's locks before it lets go of its
  // pass.locks, other than the table's write lock, which a statement takes only after them.
  std::unique_ptr<FileLock> passHold;
  std::vector<std::unique_ptr<FileLock>> passHolds;
  if (queryType == SSQL_DROP_INDEX || queryType == SSQL_CREATE_INDEX)
    passHold = LocalFileTable::HoldIndexAgainstPasses(ts, indexTableName, indexName);
  else if ((queryType == SSQL_DELETE_FROM || queryType == SSQL_ALTER_TABLE_ADD ||
            queryType == SSQL_ALTER_TABLE_DROP_COLUMN || queryType == SSQL_DROP_TABLE ||
            queryType == SSQL_CREATE_TABLE || queryType == SSQL_CREATE_TABLE_SELECT) &&
           ts->databaseFilter.indexBuilders == nullptr)
    passHolds = LocalFileTable::HoldIndexesOfTableAgainstPasses(ts, WrittenTableName());
  // A statement that changes a table has it to itself until the table is written back.
  std::unique_ptr<TableWriteLock> writeLock;
  sstring written = WrittenTableName();
  if (!written.IsEmpty()) writeLock = std::make_unique<TableWriteLock>(ts, written);
  // An aggregating statement over many rows may run split over subprocesses; never
  // inside one of them.
  if (allowSplit && (queryType == SSQL_SELECT || queryType == SSQL_CREATE_TABLE_SELECT) &&
      !SSQLVolatileSwitch(ts, "disable_mp_ssql") && ts->subprocessNumber == 0) {
    Table* splitResult = nullptr;
    if (TryMultiprocessorExecute(ts, splitResult)) {
      if (queryType == SSQL_SELECT) {
        // Result iteration reads the rows from this table.
        numResultColumns = static_cast<uint32_t>(splitResult->numColumns);
        return splitResult;
      }
      release_table(ts, splitResult);
      return nullptr;
    }
  }
  if (queryType > SSQL_ALTER_TABLE_DROP_COLUMN || queryType < 0)
    RAISE_MESSAGE_TEXT(ts, "Internal: Unknown SSQL query type: " + DecimalText(queryType) + " in SSQLQuery::Execute()");
  switch (queryType) {
    case SSQL_CREATE_TABLE:
    case SSQL_CREATE_TABLE_SELECT:
    case SSQL_INSERT_SELECT:
    case SSQL_SELECT: {
      PrepareSelect(ts);
      ExecuteSelect(ts);
      if (queryType == SSQL_SELECT) {
        Table* result = resultTable;
        resultTable = nullptr;
        return result;
      }
      if (resultTable != nullptr) {
        // The INSERT target, appended to directly.
        resultTable->Verify(ts);
        Table* target = resultTable;
        resultTable = nullptr;
        release_table(ts, target);
      }
      return nullptr;
    }
    case SSQL_DROP_TABLE:
      Table::DropTable(ts, dropTableName, true);
      return nullptr;
    case SSQL_SHOW_TABLES:
      return ExecuteShowTables(ts);
    case SSQL_USE:
      return nullptr;
    case SSQL_CREATE_INDEX:
    case SSQL_DROP_INDEX: {
      LocalFileTable* table = OpenExistingTable(ts, indexTableName, false);
      try {
        if (queryType == SSQL_DROP_INDEX)
          ExecuteDropIndex(ts, table, indexName);
        else if (isUniqueIndex == 1)
          table->AddUniqueIndex(ts, indexName.text, indexFieldName.text);
        else
          table->AddNonUniqueIndex(ts, indexName.text, indexFieldName.text);
      } catch (...) {
        RunQuietly(ts, [&] { release_table(ts, table); });
        throw;
      }
      release_table(ts, table);
      return nullptr;
    }
    case SSQL_DELETE_FROM:
      return ExecuteDeleteFrom(ts);
    case SSQL_ALTER_TABLE_ADD:
      ExecuteAddColumn(ts);
      return nullptr;
    default:  // SSQL_ALTER_TABLE_DROP_COLUMN
      ExecuteDropColumn(ts);
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// SHOW TABLES

Table* SSQLQuery::ExecuteShowTables(ThreadStruct* ts) {
  sstring resultName = NextSelectResultName();
  Table::DropTable(ts, resultName, false);

  // The pattern: "%" is any run of characters, as "*" of a wildcard.
  sstring wildcard(showTablesPattern);
  wildcard.ReplaceAll(ts, "%", "*");
  sstring expressionText(WildcardToRegexp(ts, wildcard, true));
  boost::regex expression;
  try {
    expression.assign(expressionText.text, boost::regex::extended | boost::regex::nosubs);
  } catch (const std::exception&) {
    RAISE_MESSAGE_TEXT(ts, "Internal Error: Error compiling FTP LIST regular expression");
  }

  // The tables: the folders under Tables that hold a header, in byte order.
  sstring folder = get_main_database_directory(ts) + "Tables";
  std::vector<std::string> names;
  if (IsDirectory(ts, folder)) {
    DirectoryListing* listing = OpenDirectoryListing(ts, folder.text);
    if (listing == nullptr) RAISE_MESSAGE_TEXT(ts, "Unable to open directory " + EscapeForMessage(folder));
    try {
      while (const char* entry = ReadDirectoryEntry(ts, listing, folder.text, false)) {
        std::string name(entry);
        if (!FileExists(ts, JoinPath(JoinPath(folder, sstring(name.c_str())), "header.cfg"))) continue;
        if (boost::regex_match(name, expression)) names.push_back(name);
      }
    } catch (...) {
      CloseDirectoryListing(ts, listing);
      throw;
    }
    CloseDirectoryListing(ts, listing);
  }
  std::sort(names.begin(), names.end());

  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "columns");
  LocalFileTable* result = nullptr;
  try {
    SetTableTextNode(ts, EnsureTableNode(ts, header, "table_name"), "table_field_type", "custom_itemnum");
    result = NewLocalFileTableFromSstring(ts, header, resultName, false, false, nullptr, false, 0);
  } catch (...) {
    delete_ConfigNode(ts, header);
    throw;
  }
  delete_ConfigNode(ts, header);
  result->temporary = true;
  try {
    for (size_t i = 0; i < names.size(); i++) result->SetCellValueAsString(ts, static_cast<int64_t>(i), 0, names[i].c_str());
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, result); });
    throw;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// DROP INDEX

void SSQLQuery::ExecuteDropIndex(ThreadStruct* ts, LocalFileTable* table, const sstring& name) {
  sstring folder = table->GetIndexDirectory(ts, name);
  if (!table->RemoveIndex(ts, name.text))
    RAISE_MESSAGE_TEXT(ts, "Attempt to drop index " + EscapeForMessage(name) + " on table " +
                               EscapeForMessage(table->name) + ", but it does not exist [" + EscapeForMessage(folder) +
                               "]");
}

// ---------------------------------------------------------------------------------------
// DELETE FROM

Table* SSQLQuery::ExecuteDeleteFrom(ThreadStruct* ts) {
  RequireTable(ts, fromTableName);
  sstring tableName = LowerCaseTableName(fromTableName);

  // 1. The rows to delete: those of the view (the table, or the table with its joins)
  // that the condition selects. Every row of the view is visited, also the rows of a
  // left join that have no right row.
  TableRebuild rebuild;
  int64_t deleted = 0;
  {
    Table* view = GetJoinedTable(ts);
    joinedTable = view;
    CompileCondition(ts, whereCondition, view);
    SSQLRowSelector* selector = GetWhereRowSelector(ts, view);
    Table* base = view->GetBaseTable(ts);
    rebuild.keep.assign(static_cast<size_t>(base->GetNumRows()), true);
    int64_t rows = view->GetNumRows();
    // Every row of a table without joins: all go, without a visit of each.
    bool everyRow = (whereCondition == nullptr || whereCondition->type == SSQL_CONDITION_TRUE) && base == view &&
                    rows >= 0 && rows == static_cast<int64_t>(rebuild.keep.size());
    if (everyRow) {
      rebuild.keep.assign(rebuild.keep.size(), false);
      deleted = rows;
      rows = 0;
    }
    for (int64_t u = 0; !everyRow && (rows < 0 || u < rows); u++) {
      if (!view->PrepareRow(ts, u)) break;
      if (!selector->RowMatches(ts, u)) continue;
      int64_t r = view->GetBaseRowNum(ts, u);
      if (r >= 0 && r < static_cast<int64_t>(rebuild.keep.size()) && rebuild.keep[static_cast<size_t>(r)]) {
        rebuild.keep[static_cast<size_t>(r)] = false;
        deleted++;
      }
    }
    delete whereRowSelector;
    whereRowSelector = nullptr;
    joinedTable = nullptr;
    release_table(ts, view);
  }

  // 2. Indexes: the rebuilt table's are built again from row 0. During a database update
  // the build keeps the main table's indexes itself.
  bool updateOfMainTable =
      CommandLineAction(ts) == "update_database" && tableName == LowerCaseTableName(MainTableSQLName(ts));
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) {
    if (updateOfMainTable)
      *d << "NOT Clearing all index data from " << tableName
         << " during a DELETE FROM query, because this is a database update, and the indices for the main table are "
            "built specially and incrementally\n";
    else
      *d << "Cleaing all index data from " << tableName << " because a DELETE FROM query just changed the data\n";
  }

  // 3. The table without those rows takes the old one's place (a statement that deletes
  // nothing changes nothing).
  if (deleted > 0) RebuildLocalTable(ts, tableName, rebuild);
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Done executing DELETE FROM query\n";
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// ALTER TABLE

void SSQLQuery::ExecuteAddColumn(ThreadStruct* ts) {
  sstring type(alterFieldType);
  bool known = false;
  for (const char* word : kHeaderTypeWords) known = known || type == word;
  if (!known) RAISE_MESSAGE_TEXT(ts, "Unsupported field type in ALTER TABLE ... ADD: '" + EscapeForMessage(type) + "'");

  LocalFileTable* table = OpenExistingTable(ts, alterTableName, true);
  TableRebuild rebuild;
  try {
    if (table->GetColumnNumber(ts, alterFieldName.text) >= 0)
      RAISE_MESSAGE_TEXT(ts, "Column '" + EscapeForMessage(alterFieldName) + "' already exists in table " +
                                 EscapeForMessage(table->name));
    rebuild.header = table->headerNode->Clone(ts);
    ConfigNode* column = new_ConfigNode_named(ts, rebuild.header, alterFieldName.text);
    rebuild.header->AddSubnode(ts, column);
    SetTableTextNode(ts, column, "field_name", alterFieldName.text);
    SetTableTextNode(ts, column, "table_field_type", type.text);
    for (int32_t i = 0; i < table->numColumns; i++) rebuild.sourceColumns.push_back(i);
    rebuild.sourceColumns.push_back(-1);
  } catch (...) {
    if (rebuild.header != nullptr) delete_ConfigNode(ts, rebuild.header);
    RunQuietly(ts, [&] { release_table(ts, table); });
    throw;
  }
  sstring tableName = table->name;
  try {
    release_table(ts, table);
    RebuildLocalTable(ts, tableName, rebuild);
  } catch (...) {
    delete_ConfigNode(ts, rebuild.header);
    throw;
  }
  delete_ConfigNode(ts, rebuild.header);
}

void SSQLQuery::ExecuteDropColumn(ThreadStruct* ts) {
  LocalFileTable* table = OpenExistingTable(ts, alterTableName, true);
  TableRebuild rebuild;
  try {
    int32_t dropped = -1;
    for (int32_t i = 0; i < table->numColumns; i++)
      if (alterFieldName == table->GetColumnName(static_cast<uint32_t>(i))) dropped = i;
    if (dropped < 0) RAISE_MESSAGE_TEXT(ts, "No such column '" + EscapeForMessage(alterFieldName) + "'");
    if (table->numColumns == 1)
      RAISE_MESSAGE_TEXT(ts, "Column '" + EscapeForMessage(alterFieldName) + "' is the only column of table " +
                                 EscapeForMessage(table->name) + "; drop the table instead");
    rebuild.header = table->headerNode->Clone(ts);
    rebuild.header->DeleteNode(ts, rebuild.header->SubnodeAt(dropped));
    for (int32_t i = 0; i < table->numColumns; i++)
      if (i != dropped) rebuild.sourceColumns.push_back(i);
    rebuild.droppedColumn = alterFieldName;
  } catch (...) {
    if (rebuild.header != nullptr) delete_ConfigNode(ts, rebuild.header);
    RunQuietly(ts, [&] { release_table(ts, table); });
    throw;
  }
  sstring tableName = table->name;
  try {
    release_table(ts, table);
    RebuildLocalTable(ts, tableName, rebuild);
  } catch (...) {
    delete_ConfigNode(ts, rebuild.header);
    throw;
  }
  delete_ConfigNode(ts, rebuild.header);
}

// This source's own macros end here (a unity build compiles the next source after it).
