// The hierarchy tables of the database fields and how far they are built.
//
// For every field the back end holds two tables: the subitem table, one row per (super
// item, direct subitem) pair, and the bottom-level item table, one row per (super item,
// item) pair for every item and each item on its way up to the root, itself included.
// Reports total a folder over everything below it through the second table and list an
// item's children through the first.
//
// The tables grow with the field's dictionary: hierarchies/<field>.cfg of the main
// directory remembers the highest item number whose rows exist (last_itemnum), and each
// update adds the rows of the items above it. A call first deletes any rows of the items
// it is about to add, so a call that was interrupted after its loaders had sent rows
// and is then repeated never leaves a pair twice. Builders of one field, in this process
// or another (a build and a report process), take the field's lock file from reading
// last_itemnum to writing it.
//
// Every item, also one that has subitems, has its own bottom-level rows: main-table rows
// may hold a folder itself (a folder URL requested directly), and its rows must total
// under the folder and its super items. So a full build and a series of incremental ones
// give the same rows.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/test_kill_point.h"
#include "core/text_answer_table.h"
#include "core/unset_allocator.h"
#include "core/text_bytes.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_builder.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/super_items.h"
#include "log/log_fields_info.h"
#include "tables/integer_lists.h"
#include "tables/itemnums.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

ConfigNode* FieldNode(ThreadStruct* ts, const sstring& fieldName) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return nullptr;
  return profile->GetSubnode(ts, sstring("database.fields.") + fieldName, false, false, false, true);
}

// The field's label as shown (a label is often a text of the language module).
sstring FieldLabel(ThreadStruct* ts, ConfigNode* fieldNode, const sstring& fieldName) {
  if (fieldNode != nullptr) {
    if (ConfigNode* label = fieldNode->GetSubnode(ts, "label", false, false, false, true))
      return sstring(ExpandLangExpression(ts, label->GetStringValue(ts)));
  }
  return fieldName;
}

bool WantsHierarchyIndexes(ThreadStruct* ts, ConfigNode* fieldNode) {
  if (fieldNode == nullptr) return false;
  ConfigNode* option = fieldNode->GetSubnode(ts, "index_hierarchy_tables", false, false, false, true);
  return option != nullptr && option->GetBoolValue(ts);
}

// The current step's label, the step's text of the language module.
void LabelStep(ThreadStruct* ts, const char* step) {
  if (ts->progressMeter == nullptr) return;
  sstring text(ExpandLangExpression(ts, sstring("$lang_stats.progress.") + step));
  ts->progressMeter->SetCurrentStepDescription(text);
}

// Also a point where a build's cancel is acted on: the tables of a build that stops here
// are remade by the next build, which starts from an erased database.
void SetPosition(ThreadStruct* ts, int64_t position) {
  if (ts->progressMeter == nullptr) return;
  ts->progressMeter->SetPosition(static_cast<double>(position));
  if (ts->rebuildingAllRows && (position & 1023) == 0) ProgressMeter::StopIfCancelled(ts);
}

// The deepest item structure a walk follows.
constexpr int64_t kMaxLevels = 65536;

[[noreturn]] void RaiseCorruptChain(ThreadStruct* ts, const sstring& fieldName, int64_t item) {
  RaiseMessage(ts,
               EscapeForMessage(sstring("Internal: Database is corrupt; the super items of item '") +
                                DecimalText(item) + "' of " + fieldName + " form a cycle")
                   .text,
               __FILE__, __LINE__);
}

// Makes a hierarchy table with the two columns, both of the field's single-value type.
// A local table made from its columns comes back still open, empty, for its loader
// (UseMadeTable); otherwise null.
LocalFileTable* CreateHierarchyTable(ThreadStruct* ts, SQLConnection* connection, const sstring& table,
                                     const char* secondColumn, const sstring& sqlType) {
  // A local table is made from the columns, as the statement would make it, without
  // building its text and parsing it again (40 tables in a build).
  LocalFileTable* made = nullptr;
  if (!connection->CreateDeclaredTable(ts, table, {{"superitem", sqlType}, {secondColumn, sqlType}}, &made)) {
    QueryBuilder builder(ts, connection->GetServerType());
    builder.SetCreateTable(ts, table, false);
    builder.AddColumn(ts, "superitem", sqlType.text);
    builder.AddColumn(ts, secondColumn, sqlType.text);
    delete builder.Execute(ts, connection);
  }
  connection->ClearTableNumRowsCache(ts, table);
  return made;
}

// A table made open for its loader, released unless the loader took it.
struct MadeTable {
  ThreadStruct* ts;
  LocalFileTable* table = nullptr;
  ~MadeTable() {
    if (table != nullptr) RunQuietly(ts, [&] { release_table(ts, table); });
  }
  // Hands the table to the loader, which releases it from now on.
  void HandTo(SQLTableLoader* loader) {
    if (table != nullptr) loader->UseMadeTable(table);
    table = nullptr;
  }
};

void CreateHierarchyIndex(ThreadStruct* ts, SQLConnection* connection, const char* step, const sstring& table,
                          const char* column, const sstring& indexName) {
  ProgressMeter::StartStep(ts, sstring(step), 1);
  LabelStep(ts, step);
  QueryBuilder builder(ts, connection->GetServerType());
  builder.SetIndexTable(ts, table);
  builder.AddIndexColumn(ts, column, sql_table_name(ts, indexName).text);
  delete builder.Execute(ts, connection);
  ProgressMeter::FinishStep(ts, sstring(step));
}

// Whether the hierarchy table may hold rows whose column is first or above (rows that an
// interrupted call left), which then go before the rows are sent again. On internal_sql
// the table's index on the column answers without a scan of the table: a value v is
// listed under v (a value past the index's range under 0), so with no list numbered
// first or above and list 0 empty, no row qualifies. Rows a stopped call stored are
// either in the index (its lists reach them) or past the rows it records (it is not
// used): no order of writes of that call makes the answer no. Without an index that
// covers every row the column's cells are read, a cell a row, which costs a small part
// of what the delete's look at every row does (an update's tables, whose rows the
// delete would find none of, are mostly such); a NULL cell, or a column of another
// kind, answers yes. On another server the answer is yes.
bool MayHoldItemsFrom(ThreadStruct* ts, SQLConnection* connection, const sstring& table, const char* column,
                      int64_t first) {
  if (connection->GetServerType() != SQL_SERVER_TYPE_INTERNAL_SQL || first <= 0 || first > kLargestNonUniqueIndexList)
    return true;
  // Read-only: an index behind its table is not caught up here, only not used. The
  // answer needs two counts of the index's header, not its lists.
  LocalFileTable* local = NewLocalFileTableFromSstring(ts, nullptr, table, false, true, nullptr, false, 0);
  bool may = true;
  try {
    int64_t lists = 0;
    int64_t firstListEntries = 0;
    if (local->ReadNonUniqueIndexCounts(ts, column, &lists, &firstListEntries)) {
      may = lists > first || (lists > 0 && firstListEntries > 0);
    } else {
      const int32_t cellColumn = local->GetColumnNumber(ts, column);
      if (cellColumn >= 0 && local->GetColumnType(static_cast<uint32_t>(cellColumn)) == TABLE_COLUMN_INT) {
        may = false;
        const int64_t rows = local->GetNumRows();
        // A block of cells at a time; the first that qualifies ends the look.
        constexpr int64_t kBlockRows = 4096;
        const uint32_t readColumn = static_cast<uint32_t>(cellColumn);
        // Filled by each block's read before it is looked at: sized without zeroing.
        std::vector<int64_t, UnsetAllocator<int64_t>> values(static_cast<size_t>(std::min(rows, kBlockRows)));
        for (int64_t row = 0; row < rows && !may; row += kBlockRows) {
          const int64_t count = std::min(kBlockRows, rows - row);
          local->GetIntCellsOfRows(ts, row, count, &readColumn, 1, values.data());
          for (int64_t k = 0; k < count && !may; k++) {
            const int64_t value = values[static_cast<size_t>(k)];
            may = value == kTableNullInt || value >= first;
          }
        }
      }
    }
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, local); });
    throw;
  }
  release_table(ts, local);
  return may;
}

// Rows of a hierarchy table on their way to its loader, handed over a block at a time:
// a local table appends a block at once, where a row at a time cost more than the
// walk that found it. The rows reach the table in the order they were added.
class PendingRows {
 public:
  explicit PendingRows(SQLTableLoader* loader) : loader_(loader) { cells_.reserve(2 * kBlockRows); }
  void Add(ThreadStruct* ts, int64_t first, int64_t second) {
    cells_.push_back(first);
    cells_.push_back(second);
    if (cells_.size() >= 2 * kBlockRows) Send(ts);
  }
  void Send(ThreadStruct* ts) {
    loader_->SetIntRows(ts, cells_.data(), static_cast<int64_t>(cells_.size() / 2));
    cells_.clear();
  }

 private:
  static constexpr size_t kBlockRows = 32768;
  SQLTableLoader* loader_;
  std::vector<int64_t> cells_;
};

// The item count UpdateHierarchyTables read holding the field's hierarchy lock, handed
// to the BuildHierarchyTables call it makes next on the same thread (the call is taken
// once, whatever it throws): no other writer adds items to the field while that lock is
// held, so the build need not open the dictionary's header and pool again for it.
struct CountReadUnderLock {
  int64_t field = -1;
  int64_t count = -1;
};
thread_local CountReadUnderLock countReadUnderLock;

void PassCountReadUnderLock(int64_t databaseFieldNum, int64_t count) {
  countReadUnderLock = CountReadUnderLock{databaseFieldNum, count};
}

// The count passed for the field, or -1 (read it); either way none is left behind.
int64_t TakeCountReadUnderLock(int64_t databaseFieldNum) {
  CountReadUnderLock passed = countReadUnderLock;
  countReadUnderLock = CountReadUnderLock{};
  return passed.field == databaseFieldNum ? passed.count : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building the tables

int64_t SQLDatabase::BuildHierarchyTables(ThreadStruct* ts, int64_t databaseFieldNum, int64_t firstItemNum,
                                          bool progress) {
  const int64_t knownCount = TakeCountReadUnderLock(databaseFieldNum);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
  sstring fieldName = field->GetName(ts);
  ConfigNode* fieldNode = FieldNode(ts, fieldName);
  SQLConnection* connection = GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  // The label of the progress shown: a thread that builds the tables for another
  // (storingFor) shows none, and leaves the configuration tree to that thread.
  if (ts->storingFor == nullptr && ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_string(ts, ts->gs->volatileRoot, "hierarchydbfield", FieldLabel(ts, fieldNode, fieldName).text);
  const bool normalized = field->IsNormalized(ts);
  if (normalized) SetItemnumsWritable(ts, databaseFieldNum);

  // A field without a dictionary has no items of its own: its values are the entries
  // recorded in its parent list.
  const std::vector<int64_t>& recorded = fieldItemLists[static_cast<size_t>(databaseFieldNum)];
  // A count the caller read under the field's lock is still the dictionary's: reading
  // it again would open its header and pool once more for the same number.
  const int64_t highest = normalized ? (knownCount >= 0 ? knownCount : GetNumItems(ts, databaseFieldNum))
                                     : (recorded.size() >= 2 ? static_cast<int64_t>(recorded.size()) - 1 : 0);
  const bool fromScratch = firstItemNum <= 1;
  const int64_t first = fromScratch ? 2 : firstItemNum;

  // ---- The scan: every item's chain up to the root, as parent links ----
  // Which of the numbers scanned hold an item: the bottom-level rows skip the others
  // without asking the dictionary again.
  std::vector<uint8_t> holdsItem;
  if (normalized && highest >= first) holdsItem.assign(static_cast<size_t>(highest - first + 1), 0);
  if (progress) ProgressMeter::StartStep(ts, sstring("scanning_itemnum_table_for_hierarchy"), highest - first);
  LabelStep(ts, "scanning_itemnum_table_for_hierarchy");
  if (normalized) {
    const bool dateTime = IsDateTimeLogField(ts, field->GetLogFieldNum(ts));
    // Each item's texts are temporary strings needed only while its chain is walked:
    // they go before the next item, or the scan would hold every item's text at once.
    const ThreadStruct::TempStringMark itemStrings = ts->MarkTempStrings();
    // The numbers of the super items met so far: items of one folder share their chain,
    // so most levels were looked up already. The dictionary gives a text the number it
    // gave it before, so a number kept here is the dictionary's answer; a text not kept
    // (or pushed out of the bounded table) is asked of it again.
    //
    // A text kept here also remembers the walker level at which a walk last met it and
    // went on from it to the root. The levels above a text met at a level are the same
    // texts whichever item the walk started from (each kind of walk cuts or masks the
    // text it has reached, and which levels the field's limits keep depends on the level
    // alone), so a later walk that meets it at the same level would only link the same
    // items again: it stops there. That holds while no link has changed since, as a later
    // walk that links an item to another super item wins: each such change starts a new
    // generation, and a text met in an older one is walked again.
    // (No initial values: a slot's answer is written whole when its text is claimed.)
    struct KnownText {
      int64_t number;
      int64_t walkedLevel;  // -1: not walked on from
      uint64_t generation;
    };
    TextAnswerTable<KnownText, 48> known;
    known.Start(64, size_t{1} << 16, size_t{8} << 20);
    uint64_t generation = 0;
    // Links item to its super item; a link changed to another one starts a new generation.
    auto link = [&](int64_t item, int64_t superItem) {
      const int64_t parent = SetFieldItemListEntry(ts, databaseFieldNum, item, superItem);
      if (parent != 0 && parent != superItem) generation++;
    };
    // The super items added below go out in runs when the scan ends, not two writes each:
    // their numbers stay in this process until the tables below are written.
    // The dictionary and the field's walker are the same for every item of the scan: the
    // scan adds items only through this dictionary, and nothing it calls sets a profile or
    // walks this field's items. They are taken once, with the field's check that each
    // item's read made (a field outside the main table raises as the first read did).
    Itemnums* dictionary = GetItemnums(ts, databaseFieldNum);
    ItemnumsDeferredScope additions(ts, dictionary);
    if (first <= highest) CheckMainTableField(ts, databaseFieldNum, "GetItemFromNum");
    SuperItems* walker = nullptr;
    // The thread's walkers, held for the scan: the walker stays the scan's even if
    // something made the thread's walkers anew meanwhile.
    std::shared_ptr<void> walkers;
    // A level's text is the walker's (valid until its next step), never copied: the
    // look-up below reads it before the walk moves on.
    // The answer is the text's entry in the table (until the next look-up), or null with
    // number the dictionary's answer when the text is not kept.
    auto lookUp = [&](const char* level, int64_t& number) -> KnownText* {
      const size_t length = strlen(level);
      if (known.Previous(level, length, 0) != nullptr) {
        KnownText* kept = &known.AnswerAt(static_cast<size_t>(known.PreviousSlot()));
        number = kept->number;
        return kept;
      }
      const uint64_t hash = RecentTextHash(level, length);
      const int64_t at = known.Find(hash, level, length, 0);
      if (at >= 0) {
        KnownText* kept = &known.AnswerAt(static_cast<size_t>(at));
        number = kept->number;
        return kept;
      }
      // The dictionary held for the scan, whose field was checked above.
      number = dictionary->GetNumFromItem(ts, level, true);
      if (number <= 0) return nullptr;
      const size_t claimed = known.Claim(hash, level, length, 0);
      known.AnswerAt(claimed) = KnownText{number, -1, 0};
      known.Fill(claimed);
      return &known.AnswerAt(claimed);
    };
    // The scanned items' texts, read a block at a time: the super items the walks add
    // are numbered past highest, so they never change a text read ahead.
    constexpr int64_t kTextBlock = 4096;
    std::string texts;
    std::vector<Itemnums::TextSpan> spans;
    int64_t blockFirst = first;
    for (int64_t n = first; n <= highest; n++) {
      ts->RewindTempStrings(itemStrings);
      if (progress) SetPosition(ts, n - first);
      if (n == first || n - blockFirst >= kTextBlock) {
        blockFirst = n;
        dictionary->GetItemsFromNums(ts, n, std::min(kTextBlock, highest - n + 1), texts, spans);
      }
      const Itemnums::TextSpan span = spans[static_cast<size_t>(n - blockFirst)];
      // Numbers without an item (after a purge or an import) have no chain.
      if (span.start < 0) continue;
      holdsItem[static_cast<size_t>(n - first)] = 1;
      const char* text = texts.data() + span.start;
      if (walker == nullptr) {
        walker = GetSuperItems(ts, databaseFieldNum, text);
        walkers = ts->superItemsState;
      } else {
        walker->SetItem(text, static_cast<size_t>(span.length));
      }
      const char* level = walker->GetCurrent();
      if (dateTime && level == nullptr) continue;
      int64_t previous = 0;
      for (int64_t depth = 0;; depth++) {
        // Each level is shorter than the one below it: a longer walk can only come from
        // a damaged item structure.
        if (depth > kMaxLevels) RaiseCorruptChain(ts, fieldName, n);
        // The first level is the stored text of n itself (a date/time item starts at its
        // walker's form instead), whose number is n.
        int64_t item = n;
        KnownText* kept = depth == 0 && !dateTime ? nullptr : lookUp(level, item);
        if (item <= 0) break;
        // A level that names the item below it again (an item that ends with a divider
        // its walk cuts after, say) is the same item: the chain goes on above it, or the
        // item would total under none of its folders.
        if (previous != 0 && item != previous) link(previous, item);
        if (depth > 0 && kept != nullptr) {
          const int64_t at = walker->GetCurrentLevel();
          if (kept->walkedLevel == at && kept->generation == generation) break;
          kept->walkedLevel = at;
          kept->generation = generation;
        }
        walker->Next();
        level = walker->GetCurrent();
        if (level == nullptr) break;
        previous = item;
      }
    }
    ts->RewindTempStrings(itemStrings);
    additions.End();
  } else {
    // Values of other fields stand for themselves, all directly under the root.
    for (int64_t n = first; n <= highest; n++) SetFieldItemListEntry(ts, databaseFieldNum, n, 1);
  }
  if (progress) ProgressMeter::FinishStep(ts, sstring("scanning_itemnum_table_for_hierarchy"));

  // ---- The subitem table ----
  // (A table dropped just now is not looked for again: on a server that is a statement.)
  const sstring sqlType = field->GetSingleValueSQLType(ts);
  sstring subitemTable = SubitemsTableName(ts, databaseFieldNum);
  // A table made from its columns drops the old one itself, under the table's write lock:
  // looking for it here first would only cost another look at its folder.
  const bool createDrops = connection->WorksOnLocalTableFiles(ts);
  if (fromScratch && !createDrops) connection->DropTableIfExistsByName(ts, subitemTable);
  bool subitemTableCreated = false;
  // Made here, the table stays open for its rows below (nothing else reads or writes it
  // meanwhile: the field's lock is held).
  MadeTable madeSubitemTable{ts};
  if (fromScratch || !connection->TableExistsByName(ts, subitemTable)) {
    madeSubitemTable.table = CreateHierarchyTable(ts, connection, subitemTable, "subitem", sqlType);
    subitemTableCreated = true;
  }

  // The items the scan added reach the disk (and the item-number table) first. The
  // close writes them out and the dictionary's header, as a writable one: it is not
  // reopened read-only first, which would load its three files whole only to close them.
  // The count is the one the open dictionary held as it closed (the one its header now
  // says); one the scan never opened added nothing, and its count is still highest (a
  // dictionary in memory alone is asked again, as it keeps nothing past its close). The
  // field's lock keeps other writers out meanwhile, so the files need not be read again.
  // (The day of the week and the hour of the day have fixed counts, not their
  // dictionaries': GetNumItems answers those without reading anything.)
  int64_t last = highest;
  if (normalized) {
    Itemnums* dictionary = GetItemnums(ts, databaseFieldNum);
    const bool known = !dictionary->inMemory && databaseFieldNum != fields->day_of_week_dbfieldnum &&
                       databaseFieldNum != fields->hour_of_day_dbfieldnum;
    if (known && dictionary->mapped) last = dictionary->numItems;
    CloseItemnums(ts, databaseFieldNum);
    if (!known) last = GetNumItems(ts, databaseFieldNum);
    if (last != highest) UploadItemnumTable(ts, databaseFieldNum);
  }
  std::vector<int64_t>& parents = fieldItemLists[static_cast<size_t>(databaseFieldNum)];
  if (static_cast<int64_t>(parents.size()) <= last) parents.resize(static_cast<size_t>(last) + 1, 0);
  auto superOf = [&](int64_t item) -> int64_t {
    return item >= 0 && item < static_cast<int64_t>(parents.size()) ? parents[static_cast<size_t>(item)] : 0;
  };

  // Rows of the items from the first one on may be left by an interrupted call: they go
  // before they are sent again.
  if (!subitemTableCreated && MayHoldItemsFrom(ts, connection, subitemTable, "subitem", first)) {
    delete connection->RunQuery(ts, sstring("delete from ") + subitemTable + " where subitem >= " + DecimalText(first),
                                __FILE__, __LINE__);
    connection->ClearTableNumRowsCache(ts, subitemTable);
  }
  if (progress) {
    ProgressMeter::StartStep(ts, sstring("creating_subitems_table"), last - first);
    LabelStep(ts, "creating_subitems_table");
  }
  {
    std::unique_ptr<SQLTableLoader> loader(
        new SQLTableLoader(ts, connection, subitemTable.text, false, false, false));
    loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "superitem", 0, false);
    loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "subitem", 0, false);
    madeSubitemTable.HandTo(loader.get());
    PendingRows pending(loader.get());
    for (int64_t b = first; b <= last; b++) {
      if (progress) SetPosition(ts, b);
      int64_t u = superOf(b);
      if (u == 0 || u == b) continue;
      pending.Add(ts, u, b);  // superitem, subitem
    }
    pending.Send(ts);
    loader->Finish(ts);
  }
  connection->ClearTableNumRowsCache(ts, subitemTable);
  if (progress) ProgressMeter::FinishStep(ts, sstring("creating_subitems_table"));
  // One table made, the other not yet: the progress file still says where the build
  // started, so the next builder makes both again from there.
  TestKillPoint("hierarchy");

  // ---- The bottom-level item table ----
  sstring bottomTable = BottomLevelItemsTableName(ts, databaseFieldNum);
  if (fromScratch && !createDrops) connection->DropTableIfExistsByName(ts, bottomTable);
  bool bottomTableCreated = false;
  MadeTable madeBottomTable{ts};
  if (fromScratch || !connection->TableExistsByName(ts, bottomTable)) {
    madeBottomTable.table = CreateHierarchyTable(ts, connection, bottomTable, "bottomlevelitem", sqlType);
    bottomTableCreated = true;
  }
  if (!bottomTableCreated && MayHoldItemsFrom(ts, connection, bottomTable, "bottomlevelitem", first)) {
    delete connection->RunQuery(
        ts, sstring("delete from ") + bottomTable + " where bottomlevelitem >= " + DecimalText(first), __FILE__,
        __LINE__);
    connection->ClearTableNumRowsCache(ts, bottomTable);
  }
  ProgressMeter::StartStep(ts, sstring("creating_bottomlevelitems_table"), last - first);
  LabelStep(ts, "creating_bottomlevelitems_table");
  {
    std::unique_ptr<SQLTableLoader> loader(
        new SQLTableLoader(ts, connection, bottomTable.text, false, false, false));
    loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "superitem", 0, false);
    loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "bottomlevelitem", 0, false);
    madeBottomTable.HandTo(loader.get());
    // Rows may hold the root item itself (an empty value): it totals under itself.
    if (fromScratch && last >= 1) {
      loader->SetIntCell(ts, "superitem", 1);
      loader->SetIntCell(ts, "bottomlevelitem", 1);
    }
    const int64_t limit = last + 2;
    PendingRows pending(loader.get());
    for (int64_t i = first; i <= last; i++) {
      SetPosition(ts, i);
      // Numbers above the scanned ones are super items the scan added.
      if (normalized && i <= highest && holdsItem[static_cast<size_t>(i - first)] == 0) continue;
      pending.Add(ts, i, i);  // superitem, bottomlevelitem
      int64_t steps = 0;
      for (int64_t s = superOf(i), below = i; s != 0 && s != below; below = s, s = superOf(s)) {
        if (++steps > limit) RaiseCorruptChain(ts, fieldName, i);
        pending.Add(ts, s, i);
      }
    }
    pending.Send(ts);
    ProgressMeter::FinishStep(ts, sstring("creating_bottomlevelitems_table"));
    loader->Finish(ts);
  }
  connection->ClearTableNumRowsCache(ts, bottomTable);

  // ---- Indexes of the tables made here ----
  if (WantsHierarchyIndexes(ts, fieldNode)) {
    sstring n = DecimalText(databaseFieldNum);
    if (bottomTableCreated) {
      CreateHierarchyIndex(ts, connection, "indexing_bli_bli", bottomTable, "bottomlevelitem", sstring("bliblii") + n);
      CreateHierarchyIndex(ts, connection, "indexing_bli_superitem", bottomTable, "superitem", sstring("blisui") + n);
    }
    if (subitemTableCreated) {
      CreateHierarchyIndex(ts, connection, "indexing_subitems_subitems", subitemTable, "subitem", sstring("sui") + n);
      CreateHierarchyIndex(ts, connection, "indexing_subitems_superitem", subitemTable, "superitem",
                           sstring("spi") + n);
    }
  }
  if (normalized) CloseItemnums(ts, databaseFieldNum);
  return last;
}

void SQLDatabase::BuildBottomLevelItemXref(ThreadStruct* ts) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  SQLConnection* connection = GetSQLConnection(ts);
  for (int64_t f = 0; f < fields->GetNumberOfFields(); f++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, f);
    int32_t type = field->GetType(ts);
    if (type == DATABASE_FIELD_TYPE_INT || type == DATABASE_FIELD_TYPE_FLOAT ||
        type == DATABASE_FIELD_TYPE_INT_ALTERNATE)
      continue;
    sstring table = BottomLevelItemsTableName(ts, f);
    std::unique_ptr<SQLTableLoader> loader(new SQLTableLoader(ts, connection, table.text, true, false, false));
    loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "superitem", 0, false);
    loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, "bottomlevelitem", 0, false);
    const std::vector<uint8_t>& flags = fieldBottomLevelRecords[static_cast<size_t>(f)].flags;
    const std::vector<int64_t>& parents = fieldItemLists[static_cast<size_t>(f)];
    const int64_t limit = static_cast<int64_t>(parents.size()) + 2;
    for (int64_t j = 1; j < static_cast<int64_t>(flags.size()); j++) {
      if (flags[static_cast<size_t>(j)] != 0) {
        loader->SetIntCell(ts, "superitem", j);
        loader->SetIntCell(ts, "bottomlevelitem", j);
      }
      int64_t item = j;
      int64_t steps = 0;
      while (item >= 0 && item < static_cast<int64_t>(parents.size())) {
        int64_t s = parents[static_cast<size_t>(item)];
        if (s == item)
          RaiseMessage(ts,
                       EscapeForMessage(sstring("Internal Error: superitem of ") + DecimalText(item) + " in " +
                                        field->GetName(ts) + " is also " + DecimalText(item))
                           .text,
                       __FILE__, __LINE__);
        if (s == 0) break;
        if (++steps > limit) RaiseCorruptChain(ts, field->GetName(ts), j);
        loader->SetIntCell(ts, "superitem", s);
        loader->SetIntCell(ts, "bottomlevelitem", j);
        item = s;
      }
    }
    loader->Finish(ts);
  }
}

// ---------------------------------------------------------------------------
// How far the tables are built

sstring HierarchyProgressPath(ThreadStruct* ts, Database* database, const sstring& fieldName) {
  return JoinPath(JoinPath(database->GetDatabaseDirectory(ts), "hierarchies"), fieldName + ".cfg");
}

namespace {

// last_itemnum of the field's progress file; 0 when there is none.
int64_t ReadLastItemnum(ThreadStruct* ts, const sstring& path, const sstring& fieldName) {
  if (!FileExists(ts, path)) return 0;
  ConfigNode* node = new_ConfigNode_named(ts, nullptr, fieldName.text);
  int64_t value = 0;
  try {
    ReadConfigFileAtPath(ts, node, path, path.text, CFG_MODE_FILE);
    if (ConfigNode* last = node->FindDirectSubnode(ts, "last_itemnum", 12)) value = last->GetInt64Value(ts);
  } catch (...) {
    delete_ConfigNode(ts, node);
    throw;
  }
  delete_ConfigNode(ts, node);
  return value;
}

// The folder is there: the field's lock file, held by the caller, lies in it.
void WriteLastItemnum(ThreadStruct* ts, const sstring& path, const sstring& fieldName, int64_t value) {
  sstring text = fieldName + " = {\r\n  last_itemnum = \"" + DecimalText(value) + "\"\r\n}\r\n";
  // Replaced whole (temporary file, rename), without waiting for the disk: whatever a
  // crash leaves, the old count, the new one or an empty file (read as 0, a build from
  // scratch), is sound, since the rows from the count on are deleted before they are
  // sent again.
  WriteScratchFile(ts, text, path);
}

}  // namespace

void Database::UpdateHierarchyTables(ThreadStruct* ts, int64_t databaseFieldNum, bool progress) {
  if (databaseFieldNum == -1) return;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
  if (!field->IsNormalized(ts) || !field->IsMainTableField(ts)) return;
  sstring path = HierarchyProgressPath(ts, this, field->GetName(ts));
  // A cheap look without the lock: nothing to do is the common case of a report.
  int64_t last = ReadLastItemnum(ts, path, field->GetName(ts));
  if (last == GetNumItems(ts, databaseFieldNum)) {
    // A dictionary kept open with its changes for this step (a build's) is not kept
    // past it: its files are whole, and its header clean, before the step ends.
    if (ItemnumsOpenWithOwnChanges(ts, databaseFieldNum)) CloseItemnums(ts, databaseFieldNum);
    return;
  }

  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  FileLock lock(ts, path + ".lock", true, false, true);
  // Another builder may have added items and rows while this one waited: its
  // dictionary and count are read again. Not a dictionary this object has open with
  // changes of its own (the load's items): its files are this copy's until it closes,
  // so the close and the whole read that would follow would give back the same count
  // and texts.
  if (!ItemnumsOpenWithOwnChanges(ts, databaseFieldNum)) CloseItemnums(ts, databaseFieldNum);
  last = ReadLastItemnum(ts, path, field->GetName(ts));
  // The look without the lock found work, so the scan below reads this dictionary whole:
  // it is opened now, under the lock, and counted from what the open read (counting
  // from its header alone first would read the header and the pool's start twice).
  // The answer is the same either way. A builder that finds the work done meanwhile
  // closes it again, so that, as before, no dictionary opened under the lock is kept
  // past it.
  int64_t count = GetNumItemsOpened(ts, databaseFieldNum);
  // Rows of items the dictionary no longer has (an update that failed after the
  // hierarchy step keeps the old dictionary) are replaced from there on.
  if (last == count) {
    CloseItemnums(ts, databaseFieldNum);
    return;
  }
  last = std::min(last, count);
  // The count the call ends with, which its scan's super items raised: the dictionary it
  // closed need not be read again for it.
  PassCountReadUnderLock(databaseFieldNum, count);
  const int64_t built = BuildHierarchyTables(ts, databaseFieldNum, last + 1, progress);
  // Both tables made, their progress not yet written: the next builder makes them again.
  TestKillPoint("hierarchy");
  WriteLastItemnum(ts, path, field->GetName(ts), built);
}
