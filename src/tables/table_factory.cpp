/*
 * Makes local table objects and gives them back. The opening functions pass a caller's header on
 * to the LocalFileTable constructor, while the work tables made by CreateWorkTable get a
 * short-lived header built from column names and type texts. Each table returned belongs to the
 * caller, who ends its life with release_table, where closing comes before deletion so that a
 * failed write-back can still be raised.
 */
#include "tables/table_factory.h"

#include <algorithm>
#include <cstring>

#include "config/config_node.h"
#include "config/database_paths.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "tables/table_support.h"

LocalFileTable* NewLocalFileTable(ThreadStruct* ts, ConfigNode* header, const char* tableName,
                                  bool optimizeForRandomAccess, bool readOnly, const char* pathname,
                                  bool onlyInMemory, int64_t initialRows) {
  return NewLocalFileTableFromSstring(ts, header, sstring(tableName), optimizeForRandomAccess, readOnly,
                                      pathname, onlyInMemory, initialRows);
}

LocalFileTable* NewLocalFileTableFromSstring(ThreadStruct* ts, ConfigNode* header, const sstring& tableName,
                                             bool optimizeForRandomAccess, bool readOnly,
                                             const char* pathname, bool onlyInMemory, int64_t initialRows) {
  // The rule sits here because NewLocalFileTable and NewInMemoryWorkTable both come through this
  // function. CreateWorkTable constructs its table directly and keeps the flag it is given.
  if (tableName.Contains("main_table")) optimizeForRandomAccess = false;
  return new LocalFileTable(ts, header, tableName, optimizeForRandomAccess, readOnly, pathname, onlyInMemory,
                            initialRows);
}

LocalFileTable* NewInMemoryWorkTable(ThreadStruct* ts, ConfigNode* header, const sstring& tableName,
                                     bool optimizeForRandomAccess, int64_t maxRows) {
  // A row takes at least a byte: a count past the bound cannot fit, so no table is made to find it out.
  if (maxRows < 0 || maxRows > kWorkTableMemoryBytes) return nullptr;
  // The table is made before the size check because its row size and column types are read from
  // the opened object.
  LocalFileTable* table =
      NewLocalFileTableFromSstring(ts, header, tableName, optimizeForRandomAccess, false, nullptr, true, 0);
  int64_t rowBytes = static_cast<int64_t>(table->rowSize);
  bool fits = true;
  for (int32_t i = 0; fits && i < table->numColumns; i++) {
    int32_t type = table->GetColumnType(static_cast<uint32_t>(i));
    // A set or dictionary column ends the loop at once, as fits is part of the loop condition, and
    // the table is then refused whatever its row count.
    fits = type != TABLE_COLUMN_SET && type != TABLE_COLUMN_CUSTOM_ITEMNUM;
    // With a rowSize of 16 and two varchar columns a row counts as 16 + 2 * 64 = 144 bytes, so the
    // bound of 16777216 bytes admits up to 116508 rows.
    if (type == TABLE_COLUMN_VARCHAR) rowBytes += kWorkTableTextBytes;
  }
  // Divided, not multiplied: a row count from a profile may be any size.
  fits = fits && std::max<int64_t>(maxRows, 1) <= kWorkTableMemoryBytes / std::max<int64_t>(rowBytes, 1);
  if (!fits) {
    release_table(ts, table);
    return nullptr;
  }
  table->temporary = true;
  return table;
}

void release_tables(ThreadStruct* ts, Table* first, Table* second) {
  try {
    release_table(ts, first);
  } catch (...) {
    // The second release runs quietly because an exception leaving this handler would replace the
    // first failure, which the throw below passes on.
    RunQuietly(ts, [&] { release_table(ts, second); });
    throw;
  }
  release_table(ts, second);
}

void release_table(ThreadStruct* ts, Table* table) {
  if (table == nullptr) return;
  if (table->IsLocalFileTable()) {
    LocalFileTable* local = static_cast<LocalFileTable*>(table);
    try {
      // Close is called here and not left to the destructor, since an exception cannot leave a
      // destructor that is noexcept by default.
      local->Close(ts);
    } catch (const sstring&) {
      // The failure travels on; the object still goes (its buffers write back what
      // they can), and Close is not tried a second time.
      local->closed = true;
      delete local;
      throw;
    }
  }
  delete table;
}

sstring get_table_directory(ThreadStruct* ts, const sstring& tableName) {
  // The name is checked before it becomes part of a path.
  CheckTableName(ts, tableName);
  return JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), LowerCaseTableName(tableName));
}

namespace {

// A work table of the given columns (name and type text, in order), empty and new.
LocalFileTable* CreateWorkTable(ThreadStruct* ts, const sstring& tableName,
                                std::initializer_list<std::pair<const char*, const char*>> columnList,
                                bool optimizeForRandomAccess) {
  // The old table must go before the constructor runs, or its rows would be opened under the new
  // header.
  Table::DropTable(ts, tableName, false);
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
  LocalFileTable* table = nullptr;
  try {
    for (const auto& [columnName, typeText] : columnList) {
      ConfigNode* column = EnsureTableNode(ts, header, columnName);
      SetTableTextNode(ts, column, "field_name", columnName);
      SetTableTextNode(ts, column, "table_field_type", typeText);
    }
    // The header is needed only while the table is constructed; this function owns it and deletes
    // it on both the normal and the failing path.
    table = new LocalFileTable(ts, header, tableName, optimizeForRandomAccess, false, nullptr, false, 0);
  } catch (...) {
    delete_ConfigNode(ts, header);
    throw;
  }
  delete_ConfigNode(ts, header);
  // Rows found here mean that the old table's data outlived the drop. The message is composed
  // before the delete because it reads numRows from the table.
  if (table->numRows != 0) {
    sstring message = sstring("Internal: Table ") + tableName + " has " + DecimalText(table->numRows) +
                      " row, but has just been deleted and created";
    delete table;
    RAISE_TABLE_MESSAGE(ts, message);
  }
  return table;
}

}  // namespace

LocalFileTable* create_int8_column_table(ThreadStruct* ts, const sstring& tableName, const char* columnName,
                                         bool optimizeForRandomAccess) {
  return CreateWorkTable(ts, tableName, {{columnName, "int8"}}, optimizeForRandomAccess);
}

LocalFileTable* create_two_column_table(ThreadStruct* ts, const sstring& tableName,
                                        const char* firstColumnName, const char* firstType,
                                        const char* secondColumnName, const char* secondType,
                                        bool optimizeForRandomAccess) {
  return CreateWorkTable(ts, tableName, {{firstColumnName, firstType}, {secondColumnName, secondType}},
                         optimizeForRandomAccess);
}

LocalFileTable* create_two_int_column_table(ThreadStruct* ts, const sstring& tableName,
                                            const char* firstColumnName, const char* secondColumnName,
                                            bool optimizeForRandomAccess) {
  return create_two_column_table(ts, tableName, firstColumnName, "int", secondColumnName, "int",
                                 optimizeForRandomAccess);
}
