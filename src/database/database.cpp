/*
 * Keeps the state behind a profile's open database and hands out its parts on demand: item
 * dictionaries, the back-end connection, table names and load-order numbers. open_database builds
 * the object and publishes it as theDatabase, where get_database finds it until
 * DeleteCurrentDatabase ends its use. Item lookups check the field and then go through
 * GetItemnums, which makes a missing dictionary. Two orders matter: recent lookup answers are
 * forgotten before a dictionary is closed or repaired, and a load's deferred items are written out
 * before its loader finishes.
 */
#include "database/database.h"

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/write_database.h"
#include "tables/itemnums.h"

namespace {

// The number of database fields of the current profile; 0 when it has none.
int64_t CurrentNumberOfFields(ThreadStruct* ts) {
  DatabaseFieldsInfo* fields = find_database_fields_info(ts);
  return fields != nullptr ? fields->GetNumberOfFields() : 0;
}

// The text of an optional key of the profile's database.options.server.
bool ServerOption(ThreadStruct* ts, const char* key, sstring& value) {
  // Returns false and leaves value untouched when there is no globals object, no current profile
  // or no such key, so a caller can preset its default.
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return false;
  ConfigNode* node =
      profile->GetSubnode(ts, (std::string("database.options.server.") + key).c_str(), false, false, false, true);
  if (node == nullptr) return false;
  value = node->GetStringValue(ts);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Table names

sstring sql_table_name(ThreadStruct* ts, const sstring& name) {
  // The results of both look-ups can be ignored because a missing option leaves its string as
  // constructed, adding nothing. With prefix "a_" and suffix "_b", the name "hits" becomes
  // "a_hits_b".
  sstring prefix;
  sstring suffix;
  ServerOption(ts, "sql_table_name_prefix", prefix);
  ServerOption(ts, "sql_table_name_suffix", suffix);
  return prefix + name + suffix;
}

sstring sql_table_name_of(ThreadStruct* ts, const sstring& name) { return sql_table_name(ts, name); }

// ---------------------------------------------------------------------------
// Database

Database::Database(ThreadStruct* ts, const sstring& directory, bool isReadOnly)
    : ownerThread(ts), databaseInfoHolder(GetDatabaseInfoHolder()), readOnly(isReadOnly) {
  // The closing slash is added before the path is stored, so file names can be appended to
  // databaseDirectory directly.
  databaseDirectory = directory.IsEmpty() ? get_main_database_directory(ts) : directory;
  if (!databaseDirectory.EndsWithChar('/')) databaseDirectory += "/";
  MakeDirectoryPath(ts, databaseDirectory.text, PermissionsPreference(ts, "database_directory_permissions"));
  numberOfFields = CurrentNumberOfFields(ts);
  // One slot more than there are fields, so a profile without fields still asks for a block of one
  // pointer rather than zero bytes.
  size_t bytes = static_cast<size_t>(numberOfFields + 1) * sizeof(Itemnums*);
  itemnumsByField = static_cast<Itemnums**>(MM_ALLOCATE(ts, static_cast<int64_t>(bytes), "allocating itemnums array"));
  // Null means "not made yet": GetItemnums tests for it, and the destructor can delete every
  // field's slot whether it was used or not.
  memset(itemnumsByField, 0, bytes);
}

Database::~Database() {
  // For an SQLDatabase the derived destructor has already run, so the loader and the connection
  // are gone when the dictionaries are destroyed here.
  for (int64_t i = 0; i < numberOfFields; i++) delete itemnumsByField[i];
  MM_FREE(itemnumsByField);
  itemnumsByField = nullptr;
}

// The caller passes its own line, so the error points at the failing call rather than at this
// helper.
void Database::CheckFieldNumber(ThreadStruct* ts, int64_t databaseFieldNum, int line) const {
  if (databaseFieldNum < 0 || databaseFieldNum >= numberOfFields) RaiseInternalMisc(ts, __FILE__, line);
}

Itemnums* Database::GetItemnums(ThreadStruct* ts, int64_t databaseFieldNum) {
  // Grows only for a number the current profile really has; any other number falls through to the
  // range check below. For example, with 10 slots and a profile now of 12 fields, field 11 makes
  // room for 13 pointers, and numberOfFields becomes 12.
  if (databaseFieldNum >= numberOfFields && databaseFieldNum < CurrentNumberOfFields(ts)) {
    // The profile's fields grew since the object was built (a configuration snapshot
    // applied afterwards): the slots grow with them.
    int64_t count = CurrentNumberOfFields(ts);
    size_t bytes = static_cast<size_t>(count + 1) * sizeof(Itemnums*);
    itemnumsByField = static_cast<Itemnums**>(
        MM_REALLOCATE(ts, itemnumsByField, static_cast<int64_t>(bytes), "allocating itemnums array"));
    // Reallocated memory is not zeroed, so the new slots are cleared here. The loop runs through
    // count itself to clear the spare slot too.
    for (int64_t i = numberOfFields; i <= count; i++) itemnumsByField[i] = nullptr;
    numberOfFields = count;
  }
  CheckFieldNumber(ts, databaseFieldNum, __LINE__);
  // Taken only after the possible reallocation, which may move the array. It is a reference, so
  // the assignment below stores the new dictionary in its slot.
  Itemnums*& slot = itemnumsByField[databaseFieldNum];
  if (slot == nullptr) {
    DatabaseFieldInfo* field = get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum);
    slot = new Itemnums(ts, this, databaseFieldNum, nullptr, field->GetSQLFieldLength(ts), readOnly, false);
    // A dictionary first used in the middle of a load joins the deferral that DeferItemWrites
    // already gave the open ones.
    if (itemWritesDeferred) slot->SetDeferredWrites(ts, true);
  }
  return slot;
}

void Database::DeferItemWrites(ThreadStruct* ts, bool on) {
  if (readOnly) return;
  if (on == itemWritesDeferred) return;
  for (int64_t i = 0; i < numberOfFields; i++)
    if (itemnumsByField[i] != nullptr) itemnumsByField[i]->SetDeferredWrites(ts, on);
  // Set after the loop: if a dictionary raises an error on the way, the flag keeps its old value
  // and a repeated call goes over all of them again instead of returning early.
  itemWritesDeferred = on;
}

void Database::ForgetItemLookups(int64_t databaseFieldNum) {
  // Moves on even when the field has no table yet, and for one field as for all: holders of noted
  // tables or derived answers compare this count and must ask again. Relaxed order suffices for
  // the count itself but orders no other data between threads.
  itemLookupGeneration.fetch_add(1, std::memory_order_relaxed);
  if (databaseFieldNum < 0) {
    itemLookupCaches.clear();
  } else if (databaseFieldNum < static_cast<int64_t>(itemLookupCaches.size())) {
    itemLookupCaches[static_cast<size_t>(databaseFieldNum)] = ItemLookupCache();
  }
}

void Database::CloseItemnums(ThreadStruct* ts, int64_t databaseFieldNum) {
  // A dictionary opened anew may hold other files (an import): its answers start over.
  ForgetItemLookups(databaseFieldNum);
  // With -1, the call above has already emptied the answers of all fields, but no dictionary is
  // closed.
  if (databaseFieldNum < 0 || databaseFieldNum >= numberOfFields) return;
  Itemnums* dictionary = itemnumsByField[databaseFieldNum];
  // The slot is emptied before the delete, so a look-up during the destruction cannot pick up the
  // dying dictionary. The next GetItemnums makes a new one.
  itemnumsByField[databaseFieldNum] = nullptr;
  delete dictionary;
}

bool Database::ItemnumsOpenWithOwnChanges(ThreadStruct* ts, int64_t databaseFieldNum) const {
  if (databaseFieldNum < 0 || databaseFieldNum >= numberOfFields) return false;
  const Itemnums* dictionary = itemnumsByField[databaseFieldNum];
  return dictionary != nullptr && !dictionary->readOnly && dictionary->ChangedSinceOpenedBy(ts);
}

sstring Database::GetItemsDirectory(ThreadStruct* ts) { return get_items_directory(ts); }

void Database::GetItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum, ItemnumsFieldInfo& info) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  // Checked against the profile's present fields, not numberOfFields, so a field added since the
  // object was built is accepted although its slot does not exist yet.
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  FillItemnumsFieldInfo(ts, fields->GetFieldInfo(ts, databaseFieldNum), info);
}

void Database::SetItemnumsWritable(ThreadStruct* ts, int64_t databaseFieldNum) {
  // Changes this dictionary only. The database's own readOnly stays, so a dictionary closed and
  // made again takes its mode from the database once more.
  GetItemnums(ts, databaseFieldNum)->SetReadOnly(ts, false);
}

int64_t Database::RepairItemnums(ThreadStruct* ts, int64_t databaseFieldNum, int64_t* checked) {
  // Emptied before the repair, so that even a repair that raises an error leaves no earlier answer
  // in use.
  ForgetItemLookups(databaseFieldNum);
  return GetItemnums(ts, databaseFieldNum)->Repair(ts, checked);
}

void Database::DumpItemnums(ThreadStruct* ts, int64_t databaseFieldNum, std::ostream* out) {
  GetItemnums(ts, databaseFieldNum)->Dump(ts, out);
}

int64_t Database::GetNumItems(ThreadStruct* ts, int64_t databaseFieldNum) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  // Seven days or twenty-four hours plus the root item. Both counts are fixed, so no dictionary is
  // made for these fields.
  if (databaseFieldNum == fields->day_of_week_dbfieldnum) return 8;
  if (databaseFieldNum == fields->hour_of_day_dbfieldnum) return 25;
  return GetItemnums(ts, databaseFieldNum)->GetNumItems(ts);
}

int64_t Database::GetNumItemsOpened(ThreadStruct* ts, int64_t databaseFieldNum) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum == fields->day_of_week_dbfieldnum || databaseFieldNum == fields->hour_of_day_dbfieldnum)
    return GetNumItems(ts, databaseFieldNum);
  Itemnums* dictionary = GetItemnums(ts, databaseFieldNum);
  return dictionary->readOnly ? dictionary->GetNumItems(ts) : dictionary->GetNumItemsOpened(ts);
}

void Database::CheckMainTableField(ThreadStruct* ts, int64_t databaseFieldNum, const char* operation) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
  // A number out of range has already raised the general internal error; only a valid field
  // outside the main table reaches the message below, which names the calling operation.
  if (field->IsMainTableField(ts)) return;
  sstring message = sstring("Internal: Database::") + operation + "() called for non-main-table database field '" +
                    field->GetName(ts) + "'\n";
  RaiseMessage(ts, EscapeForMessage(message).text, __FILE__, __LINE__);
}

const char* Database::GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
  // Runs before GetItemnums, so a refused field does not get a dictionary made as a side effect.
  CheckMainTableField(ts, databaseFieldNum, "GetItemFromNum");
  return GetItemnums(ts, databaseFieldNum)->GetItemFromNum(ts, itemNum);
}

bool Database::GetItemFromNum(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum, std::string& text) {
  CheckMainTableField(ts, databaseFieldNum, "GetItemFromNum");
  return GetItemnums(ts, databaseFieldNum)->GetItemFromNum(ts, itemNum, text);
}

int64_t Database::GetNumFromItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* item) {
  CheckMainTableField(ts, databaseFieldNum, "GetNumFromItem");
  // A read-only dictionary answers 0 for an item it does not hold.
  return GetItemnums(ts, databaseFieldNum)->GetNumFromItem(ts, item, true);
}

sstring Database::FieldTableName(ThreadStruct* ts, SQLConnection* connection, int64_t databaseFieldNum,
                                 const char* kind, const char* suffix) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  sstring fieldName = fields->GetFieldInfo(ts, databaseFieldNum)->GetName(ts);
  // Replaced before the length is measured, so the limit applies to the name really used.
  if (fieldName == "date_time") fieldName = "bottomleveldate";
  sstring name = sql_table_name(ts, fieldName + kind + suffix);
  // The limit covers the whole name, with the configured prefix and suffix. On Oracle, a
  // 20-character field with kind "bottomlevelitem" needs 35 characters, so field 12 gets
  // "dbf12bottomlevelitem" instead, before any prefix. The field number keeps such names distinct
  // between fields.
  const int64_t limit = connection->GetServerType() == SQL_SERVER_TYPE_ODBC_ORACLE ? 30 : 256;
  if (name.length > limit) name = sql_table_name(ts, sstring("dbf") + DecimalText(databaseFieldNum) + kind + suffix);
  // Tests the finished name, so an underscore that comes from the prefix counts as well. One
  // character replaces another and the length stays as checked: "_idsubitem" becomes "Sidsubitem".
  if (name.StartsWithChar('_')) name.SetCharAt(0, 'S');
  return name;
}

sstring Database::ItemnumTableName(ThreadStruct* ts, int64_t databaseFieldNum) {
  // The length limit depends on the server type, so merely asking for a table name may open the
  // connection.
  return FieldTableName(ts, GetSQLConnection(ts), databaseFieldNum, "itemnum", "");
}

sstring Database::SubitemsTableName(ThreadStruct* ts, int64_t databaseFieldNum) {
  return FieldTableName(ts, GetSQLConnection(ts), databaseFieldNum, "subitem", "");
}

sstring Database::BottomLevelItemsTableName(ThreadStruct* ts, int64_t databaseFieldNum) {
  return FieldTableName(ts, GetSQLConnection(ts), databaseFieldNum, "bottomlevelitem", "");
}

// ---------------------------------------------------------------------------
// SQLDatabase

SQLDatabase::SQLDatabase(ThreadStruct* ts, const sstring& directory, const sstring& suffix, bool isReadOnly)
    : Database(ts, directory, isReadOnly), tableNameSuffix(suffix) {
  // Sized from the count the base constructor took. GetItemnums does not enlarge these two lists
  // when it adds slots.
  fieldItemLists.resize(static_cast<size_t>(numberOfFields));
  fieldBottomLevelRecords.resize(static_cast<size_t>(numberOfFields));
}

SQLDatabase::~SQLDatabase() {
  if (mainTableLoader != nullptr) {
    // The last block is sent when it can be; a failure here has nobody to go to.
    try {
      // The destructor has no thread argument, so the owner's is used. An exception must not leave
      // a destructor, hence the catch, which also clears the error from the thread.
      mainTableLoader->Finish(ownerThread);
    } catch (...) {
      ownerThread->ClearError();
    }
    delete mainTableLoader;
    mainTableLoader = nullptr;
  }
  // Comes after the loader has finished, because its last block may still have to be sent.
  delete sqlConnection;
  sqlConnection = nullptr;
}

void SQLDatabase::ReleaseTableLoader(ThreadStruct* ts) {
  // The load ends: its items reach the files before its rows reach the table. Also
  // for a load whose loader another object owned (a parsing-server merge).
  DeferItemWrites(ts, false);
  if (mainTableLoader == nullptr) return;
  // Ownership moves to the local pointer and the member is cleared before Finish. If Finish raises
  // an error, the loader is still freed, the caller sees the error, and the destructor does not
  // finish the same loader twice.
  std::unique_ptr<SQLTableLoader> loader(mainTableLoader);
  mainTableLoader = nullptr;
  loader->Finish(ts);
}

SQLConnection* SQLDatabase::GetSQLConnection(ThreadStruct* ts) {
  // A connection that fails leaves the slot empty: the next call tries again.
  if (sqlConnection == nullptr) sqlConnection = NewProfileSQLConnection(ts);
  return sqlConnection;
}

void SQLDatabase::LoadLoadOrderSequence(ThreadStruct* ts) {
  // -1 marks a counter not loaded yet; 0 is a valid loaded value, meaning that no row has been
  // numbered.
  if (loadOrderSequence != -1) return;
  ConfigNode* info = databaseInfoHolder->GetDatabaseInfoNode(ts);
  // The 26 is the length of the key and must change with it. A stored number wins without a look
  // at the main table.
  if (ConfigNode* stored = info->FindDirectSubnode(ts, "load_order_sequence_number", 26)) {
    loadOrderSequence = static_cast<int64_t>(stored->GetUInt64Value(ts));
    return;
  }
  SQLConnection* connection = GetSQLConnection(ts);
  sstring mainTable = sql_table_name_of(ts, get_main_table_name(ts));
  int64_t highest = 0;
  bool found = false;
  // The row count is asked for because max() over an empty table still gives one row, holding
  // NULL, which would pass for a number found.
  if (connection->TableExists(ts, mainTable.text) && connection->GetNumRows(ts, mainTable.text) != 0) {
    std::unique_ptr<SQLQueryResult> result(
        connection->RunQuery(ts, sstring("select max(loadorder) from ") + mainTable, __FILE__, __LINE__));
    if (result != nullptr) {
      if (SQLQueryResultRow* row = result->FetchRow(ts)) {
        highest = row->GetColumnAsInt64(0);
        found = true;
      }
      // Reads the result to its end before the connection is used for anything else.
      while (result->FetchRow(ts) != nullptr) {
      }
    }
  }
  // Only a number read from the table is stored. For a missing or empty table the counter starts
  // at 0 in memory and the information gets no entry, so a later object looks again.
  if (found) {
    ConfigNode* stored = new_ConfigNode_child(ts, info, "load_order_sequence_number", true, true);
    stored->SetUInt64Value(ts, static_cast<uint64_t>(highest));
    databaseInfoHolder->Save(ts);
  }
  loadOrderSequence = highest;
}

int64_t SQLDatabase::GetNextLoadOrder(ThreadStruct* ts) {
  LoadLoadOrderSequence(ts);
  // The counter holds the last number given out, so 41 becomes 42 and 42 is returned. Only the
  // copy in memory moves here.
  return ++loadOrderSequence;
}

int64_t SQLDatabase::TakeLoadOrders(ThreadStruct* ts, int64_t count) {
  LoadLoadOrderSequence(ts);
  // With the counter at 100 and count 3, the caller gets 101 and owns 101 to 103; the counter ends
  // at 103 and the next row gets 104.
  const int64_t first = loadOrderSequence + 1;
  loadOrderSequence += count;
  return first;
}

int64_t SQLDatabase::GetLoadOrderSequence(ThreadStruct* ts) {
  LoadLoadOrderSequence(ts);
  return loadOrderSequence;
}

int64_t SQLDatabase::SetFieldItemListEntry(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum,
                                           int64_t superItemNum) {
  // Checked against the list itself rather than numberOfFields, which can grow past it.
  if (databaseFieldNum < 0 || databaseFieldNum >= static_cast<int64_t>(fieldItemLists.size()) || itemNum < 0)
    RAISE_INTERNAL_MISC(ts);
  std::vector<int64_t>& list = fieldItemLists[static_cast<size_t>(databaseFieldNum)];
  // Item 5 in an empty list makes six entries; the gaps hold 0, which reads as "no super item".
  if (static_cast<int64_t>(list.size()) <= itemNum) list.resize(static_cast<size_t>(itemNum) + 1, 0);
  // Stores the new super item and returns the old one in one step, so the caller can notice a
  // changed parent.
  return std::exchange(list[static_cast<size_t>(itemNum)], superItemNum);
}

// ---------------------------------------------------------------------------
// The current database

void open_database(ThreadStruct* ts, bool readOnly) {
  GlobalsStruct* gs = ts->gs;
  if (gs->theDatabase != nullptr) return;
  // Without a profile there is no database to open (tables in memory need none).
  if (gs->currentProfile == nullptr) return;
  if (ts->useSQLDatabase == 0)
    RAISE_MESSAGE(ts, "Internal: open_database() called for a profile whose database is not on an SQL back end");
  // The snapshot first, so that the object is built for the fields the database has.
  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  bool snapshotApplied = load_database_config_snapshot(holder, ts);
  SQLDatabase* database = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), readOnly);
  // Published before the information is loaded, so code run by Load or PostConfigSetup can already
  // reach the object through get_database.
  gs->theDatabase = database;
  try {
    holder->Load(ts);
    // The setup is repeated only when a snapshot changed the configuration and the process has a
    // command line.
    if (snapshotApplied && gs->commandLine != nullptr) PostConfigSetup(ts);
  } catch (...) {
    // Clears the pointer before deleting, so nobody finds the failed object and a later
    // open_database starts afresh. The applied snapshot is not undone here.
    gs->theDatabase = nullptr;
    delete database;
    throw;
  }
}

Database* get_database(ThreadStruct* ts) {
  if (ts->gs != nullptr && ts->gs->theDatabase != nullptr) return ts->gs->theDatabase;
  // Despite its text, this does not end the process: it reports on the output stream, if there is
  // one, and raises an error. It never opens a database itself; open_database must have run.
  if (ts->outputStream != nullptr) *ts->outputStream << "#### NO DATABASE: ABORT()\n";
  RAISE_INTERNAL_MISC(ts);
}

void MergeDatabase(ThreadStruct* ts) { RAISE_MESSAGE(ts, "Internal: MergeDatabase() called, but is obsolete"); }

void DeleteCurrentDatabase(ThreadStruct* ts) {
  // Deleting null does nothing, so a second call is harmless. theDatabase still points at the
  // object while its destructor finishes a running load, and is cleared only afterwards.
  delete ts->gs->theDatabase;
  ts->gs->theDatabase = nullptr;
}
