// LocalFileTable: the table of the internal_sql back end. Its rows are fixed-width
// records of raw little-endian cells in one file, data.tbl, in the table's folder
// (Tables/<name> of the profile's main database folder, or a folder the caller names):
//
//   data.tbl              rows, no header; row r at r x rowSize; cells in header order
//   header.cfg            the header node (columns) as configuration text
//   info.cfg, info.lock   bookkeeping (auto-increment counters, owner of a temporary
//                         table, indexes), read under a shared and written under an
//                         exclusive lock of info.lock
//   strings_<column>      the strings of a varchar column: records of an 8-byte length
//                         L, the L bytes and a zero byte; a cell holds a record's offset
//
// Set stores (sets/<column>/) and column dictionaries (itemnums/<field>/) always lie
// under Tables/<name> of the main database folder. A table can also live in memory
// only; then none of its own files is read or written.
//
// Cells are read and written through a one-row buffer: touching all cells of one row
// costs one row transfer. Rows read in order are fetched many at a time into a
// read-ahead block, so a scan runs at memory speed; writes always go through the
// one-row buffer and keep the block in step. Code that changes dataBuffer directly
// calls FlushRowBuffer first, which also forgets the read-ahead block.
//
// Crash safety: header.cfg and info.cfg are replaced atomically and only when their text
// changes. An auto-increment counter is saved when the table is closed; because a crash
// can skip that, the first value handed out after opening is raised above the largest
// value the column holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "core/fstring.h"
#include "core/sstring.h"
#include "tables/table.h"

class ThreadStruct;
class ConfigNode;
class PagingCachingBuffer;
class FileLock;

// Gives back the table information texts this process keeps parsed (each open table's
// info.cfg, kept while the file is unchanged). Nothing needs it for correctness; a
// harness that counts the nodes in use calls it before counting.
void ForgetParsedTableInformation(ThreadStruct* ts);
// For tests: the kept information is taken while the file shows the device, inode and
// size it was read with, whatever its times, as a kernel whose times are coarse (one
// clock tick) sees a rewrite of as many bytes within the tick of the read. (A test can
// set a modification time back, not a change time.)
void CompareTableInformationWithoutTimes(bool on);
// Whether that switch is on (other keys of file identity leave their times out too).
bool TableInformationComparedWithoutTimes();
// Test hook of a reader of a non-unique index: called with "store_found" when a reader
// has found the store current and is about to open the folder's lock files, and with
// "catch_up_folder_found" when a reader that catches the index up has found its folder
// (or is about to make it), and with "catch_up_recorded" when, holding the folder's
// index.lock, it has found the index still recorded and is about to catch it up. Null
// (the default) calls nothing.
using IndexReaderHook = void (*)(const char* stage);
void SetIndexReaderHook(IndexReaderHook hook);
class TableSortState;
struct IndexFolder;

// A name that becomes a folder name (an index's, say): no separators, not "." or "..",
// not empty, no zero byte.
bool IsFolderName(const sstring& name);

// A table's folder as a filter pass found it when it opened the table, held open while
// the pass takes the pass.locks of the table's index stores (HoldNonUniqueIndexForPass):
// their folders are made in this folder only. A table dropped since (its folder deleted)
// gets nothing made again, and one made anew under the name (CREATE TABLE) is another
// folder.
class PassTableFolder {
 public:
  // Opens the folder of the table at directory; a folder that is missing leaves it
  // unopened (the table counts as gone).
  PassTableFolder(const sstring& tableName, const sstring& directory);
  ~PassTableFolder();
  PassTableFolder(const PassTableFolder&) = delete;
  PassTableFolder& operator=(const PassTableFolder&) = delete;
  // Whether the folder was opened and the table's path still names it.
  bool IsCurrent() const;
  // Raises ERROR_SSQL_NO_SUCH_TABLE unless IsCurrent(): the table was dropped, or made
  // anew, since the pass opened it.
  void RequireCurrent(ThreadStruct* ts) const;

  const sstring tableName;
  const sstring directory;
  const int fd;
};

class LocalFileTable : public Table {
 public:
  // header is copied, never kept; it is needed for an in-memory table and for a table
  // whose header.cfg does not exist yet, and ignored when header.cfg exists. pathname
  // (may be null) is the table's folder; the default is Tables/<name>.
  LocalFileTable(ThreadStruct* ts, ConfigNode* header, const sstring& tableName,
                 bool optimizeForRandomAccess, bool readOnly, const char* pathname, bool onlyInMemory,
                 int64_t initialRows);
  // Writes back what the table holds (errors are reported on the output stream; use
  // Close first to have them raised), and deletes a temporary table's folder.
  ~LocalFileTable() override;

  // ---- Table operations ----
  bool IsLocalFileTable() override { return true; }
  bool IsJoinTable() override { return false; }
  // Sets the row count only; data.tbl is neither cut nor extended.
  void SetNumRows(int64_t count) override { numRows = count; }
  void Clear(ThreadStruct* ts) override;
  void SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) override;
  int64_t GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) override;
  // The row is looked up once (a filter reads several indexed cells of each new row).
  void GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columnList, size_t count,
                   int64_t* values) override;
  // GetIntCells of rowCount rows from firstRow on, count values a row into values, row
  // after row (a result read whole pays no call per row).
  void GetIntCellsOfRows(ThreadStruct* ts, int64_t firstRow, int64_t rowCount, const uint32_t* columnList,
                         size_t count, int64_t* values);
  void SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) override;
  double GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  // A NULL cell reads as the text "NULL".
  const char* GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  // A null text stores NULL (and returns 0).
  int64_t SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) override;
  const char* GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) override;
  void AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) override;
  void MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other, int64_t otherRow,
                    uint32_t otherColumn) override;
  IntegerLists* GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) override;
  int64_t GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) override;
  void Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) override;
  void EmptyHook(ThreadStruct* ts) override {}
  LocalFileTableUniqueIndex* GetUniqueIndex(ThreadStruct* ts, const char* columnName,
                                            bool createIfMissing) override;
  IntegerLists* GetNonUniqueIndex(ThreadStruct* ts, const char* columnName,
                                  bool requireZeroGranularity, bool readOnly) override;
  int64_t GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) override;
  // GetNonUniqueIndex for a reader that reads the index through soon and then lets it go:
  // the store is caught up (and closed) as for any reader, then opened read-only under
  // the shared index.lock, which *held keeps until the caller drops it, after the store.
  // No catch-up can change the files meanwhile, so the store's pages load when first used
  // instead of the whole store at the opening (a few look-ups in a large index). Null,
  // with nothing held, where GetNonUniqueIndex gives null.
  IntegerLists* GetNonUniqueIndexHeld(ThreadStruct* ts, const char* columnName, std::unique_ptr<FileLock>* held);
  // The list count and list 0's entries in use of the up-to-date non-unique index on the
  // column, read from its store's header alone under the shared index.lock (no page of
  // the store is loaded). False when there is no such index, it is behind the table, or
  // a writer left its store open.
  bool ReadNonUniqueIndexCounts(ThreadStruct* ts, const char* columnName, int64_t* lists,
                                int64_t* firstListEntries);
  SSQLRowSelector* GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) override;
  void Verify(ThreadStruct* ts) override;

  // ---- Cells without the virtual call ----
  // SetIntCell itself: NULL into an auto-increment column takes the next counter value.
  void SetIntCellDirect(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value);
  // The same for count integer cells of one row from column firstColumn on, through one
  // look-up of the row (a loader fills a row's cells one after the other).
  void SetIntCellsDirect(ThreadStruct* ts, int64_t row, uint32_t firstColumn, const int64_t* values, uint32_t count);
  // Stores rows firstRow to firstRow + rows - 1 whole, each from the next numColumns
  // values, as SetIntCellsDirect of every row from column 0 would: rows that begin at the
  // end of the data join the appended rows (written to the data buffer in the blocks
  // rows written one by one make), built a column at a time, not one row at a time
  // through the row buffer.
  void AppendIntRows(ThreadStruct* ts, int64_t firstRow, const int64_t* values, int64_t rows);
  // Adds delta to an integer cell in its own width (wrapping there); no NULL or
  // auto-increment rule, and the row count is left as it is.
  void AddToIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t delta);
  // The number of items of the set a set cell of the column holds (0 for the empty set
  // 0, NULL for NULL).
  int64_t GetSetItemCount(ThreadStruct* ts, uint32_t column, int64_t listNum);
  // Writes the NULL of the column's type: the float NULL, a varchar cell without a
  // string, the integer NULL of every other type (an empty set for a set column; an
  // auto-increment column numbers the row).
  void SetCellNull(ThreadStruct* ts, int64_t row, uint32_t column);

  // ---- Row images (buffers laid out like a row of data.tbl) ----
  // Where each column's cell lies in a row image: its offset, its width (1, 2, 4 or 8
  // bytes) and whether NULL there takes the next counter value. Worked out once, when
  // the table is opened, in 8 bytes a column, for the loops that touch many cells of a
  // row (a column's full description spans several cache lines).
  struct CellLayout {
    uint32_t offset = 0;
    uint8_t width = 8;
    bool autoIncrement = false;
  };
  const CellLayout* GetCellLayout() const { return cellLayout.data(); }
  // The value an integer cell of the width reads back as once value is stored in it:
  // its low bytes, sign-extended, all ones being NULL.
  static int64_t StoredCellValue(int64_t value, uint32_t width) {
    if (width >= 8) return value;
    const int shift = static_cast<int>(64 - 8 * width);
    const int64_t narrow = static_cast<int64_t>(static_cast<uint64_t>(value) << shift) >> shift;
    return narrow == -1 ? kTableNullInt : narrow;
  }
  int64_t GetIntCell(ThreadStruct* ts, const char* rowImage, uint32_t column);
  // The integer cell of one row read straight from data.tbl, without loading the page that
  // holds it (a page of a large table is a megabyte): for a single look, such as at the
  // last row of the main table. GetIntCell's value, read through the buffer when a cached
  // page may hold changes to the row.
  int64_t GetIntCellOfOneRow(ThreadStruct* ts, int64_t row, uint32_t column);
  // The rows of the table on disk named tableName as a read-only opening would count them,
  // without opening it, when this process opened a table with the same header.cfg text
  // (a header read and checked, with no column that keeps files beside data.tbl) and
  // holds its info.cfg parsed, or wrote it; false (rows untouched) when it did not, or
  // the files are not there: the caller then opens the table.
  static bool RowsOnDisk(ThreadStruct* ts, const sstring& tableName, int64_t* rows);
  // Stores the low bytes of value and returns them as an unsigned number.
  uint64_t SetIntInRowBuffer(ThreadStruct* ts, char* rowImage, uint32_t column, int64_t value);
  void SetFloatInRowBuffer(ThreadStruct* ts, char* rowImage, uint32_t column, double value);
  // Writes all 8 bytes at the column's offset, whatever its width.
  void SetInt64InRowBuffer(char* rowImage, uint32_t column, int64_t value);
  const char* GetStringFromRowBuffer(ThreadStruct* ts, const char* rowImage, uint32_t column);
  // Appends text to the column's strings file and stores its offset in the image.
  int64_t SetStringInRowBuffer(ThreadStruct* ts, char* rowImage, uint32_t column, const char* text);

  // ---- Files and buffers ----
  // Writes the one-row buffer back when it is dirty, forgets the buffered row and the
  // read-ahead rows.
  void FlushRowBuffer(ThreadStruct* ts);
  // Writes back and drops the data buffer's cached pages, to give memory back.
  void FlushDataPages(ThreadStruct* ts);
  // Replaces header.cfg with the header node's text when it differs.
  void WriteHeader(ThreadStruct* ts);
  // Replaces info.cfg with the info node's text (under the exclusive info.lock).
  void WriteInfoNode(ThreadStruct* ts);
  // A temporary table, a select's result or a work table named with this process's id,
  // dropped before its process ends, or a table its thread named as scratch.
  bool IsScratchTable() const;
  // Replaces one of the table's bookkeeping files; synced to disk unless the table is
  // scratch. knownMissing: the file's folder was made just now by this table, so nothing
  // is there to look at first.
  void WriteTableFile(ThreadStruct* ts, const sstring& text, const sstring& path, bool knownMissing = false);
  // Changes a column's type in memory and in header.cfg.
  void SetColumnType(ThreadStruct* ts, uint32_t column, int32_t type);
  // Records how many rows an index covers (indices.<name>.rows_indexed) and writes info.cfg
  // (without save, only marks it modified: a caller recording several writes it once).
  void SetIndexRowsIndexed(ThreadStruct* ts, const char* indexName, uint64_t count, bool save = true);
  // A catch-up's (or a unique index repair's) record of the rows its index now covers:
  // with nothing else of this object's waiting to be saved, only that count changes in
  // info.cfg (RecordIndexRowsIndexed); else SetIndexRowsIndexed, saved.
  void RecordCaughtUpRows(ThreadStruct* ts, const char* indexName, uint64_t count);
  // Sets an index's rows_indexed here, and in info.cfg as the file holds it now, read
  // again under the exclusive info.lock, leaving every other entry as it is there: this
  // object's information may be older than the file (other indexes dropped, created or
  // caught up since it was read), and written whole it would undo those. An index the
  // file no longer records gets nothing written. With no info.cfg the whole information
  // is written (RewriteInfoFile).
  void RecordIndexRowsIndexed(ThreadStruct* ts, const char* indexName, uint64_t count);
  // One index's own change to the information (its entry added or changed, or removed):
  // made here (what change answers is not used), then saved. With nothing else of this object's waiting to be saved, it is
  // made to info.cfg as the file holds it now (RewriteInfoFile), so that the counts other
  // readers recorded since this object read the information stay; else the whole
  // information is written, as it always was.
  void SaveIndexChange(ThreadStruct* ts, const std::function<bool(ConfigNode* info)>& change);
  // Saves, as one write, changes a writer made here to several index entries of its own
  // (a filter pass's emptied indexes or its final counts), which change applies again to
  // the information: with nothing else of this object's waiting to be saved before them
  // (othersPending false), change is made to info.cfg as the file holds it now
  // (RewriteInfoFile), so that indexes dropped or created and counts recorded by others
  // since this object read the information stay as they are; else the whole information
  // is written, as it always was.
  void SaveOwnIndexChanges(ThreadStruct* ts, bool othersPending, const std::function<bool(ConfigNode* info)>& change);
  // Reads info.cfg again under the exclusive info.lock, applies change to what it holds
  // and writes it back when change changed something (it answers whether it did) and the
  // text differs. When there is no info.cfg, the whole information is written under the
  // same lock (change is not called), as WriteInfoNode writes it; nothing is written for a
  // table whose folder is gone.
  void RewriteInfoFile(ThreadStruct* ts, const std::function<bool(ConfigNode* info)>& change);
  // info.cfg's text from the info node, in the form it was read.
  sstring InfoFileText(ThreadStruct* ts);
  // WriteInfoNode's write for a file seen missing under the exclusive info.lock, held.
  void WriteMissingInfoFile(ThreadStruct* ts);
  // Records the owner of a temporary table; written with the next WriteInfoNode.
  void SetTemporaryTableOwnerPid(ThreadStruct* ts, int64_t processId);
  // True when the header has at least one column.
  bool Valid(ThreadStruct* ts);
  // Writes the rows of an in-memory table to file at offset 0. With async and rows that
  // are the one page of a fixed-size buffer, that page is handed to the asynchronous
  // writer; the table then holds no rows and is only released.
  void WriteDataToStream(ThreadStruct* ts, FILE* file, bool async);
  // Writes back everything the table holds and info.cfg, raising on failure; the
  // destructor then has only memory to free. release_table calls it.
  void Close(ThreadStruct* ts);

  // ---- Sorting (the rows in place, by several keys) ----
  // The whole sort. With segmentsGiven, the caller has written segmentCount sorted
  // segment files (SegmentPath phase 0) holding rowCount rows in all, which become the
  // table's rows. Rows that fit in one memory buffer are sorted there; more are cut into
  // sorted segments beside data.tbl and merged seven at a time. The sorted rows are
  // written to a file beside data.tbl that replaces it only once it is complete, so the
  // table keeps its old rows until then. Indexes of a sorted table are cleared.
  static void MergeSort(LocalFileTable* table, ThreadStruct* ts, const std::vector<SortColumn>& sortColumns,
                        bool segmentsGiven, uint64_t segmentCount, int64_t rowCount);
  // The buffer pass: reads data.tbl a buffer at a time and writes each buffer sorted,
  // to the sorted file when all rows fit in one buffer, else to segments of phase 0.
  void SplitIntoSortedBuffers(ThreadStruct* ts, TableSortState* state, bool& allInOneBuffer,
                              uint64_t& segmentCount);
  // Prepares the calling thread's own sort state for rows of table (appending keys to
  // it), for callers that compare rows with LocalFileTableRowComparison themselves.
  static void PrepareItemnumSortTables(LocalFileTable* table, ThreadStruct* ts,
                                       const std::vector<SortColumn>& sortColumns);
  // Releases the keys of the calling thread's own sort state.
  static void ReleaseSortKeys(ThreadStruct* ts);
  // Keeps only rows first to last (inclusive; a range beyond the last row keeps what
  // is there of it, possibly nothing), which become rows 0 onward. The kept rows are
  // written to a file beside data.tbl that replaces it once it is complete, so a crash
  // leaves the table whole, before or after the cut; an in-memory table moves them to
  // the front of its buffer.
  void KeepRows(ThreadStruct* ts, int64_t first, int64_t last);
  // Sort and then KeepRows(first, last), with the rows in the same order, but when the
  // rows up to last are few beside the table's, only those are ever ordered: a bounded
  // heap gathers them in one pass over the rows.
  void SortAndKeepRows(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns, int64_t first, int64_t last);
  // data.tbl + "_phase<phase>_segment<segment>".
  sstring SegmentPath(int64_t phase, int64_t segment) const;
  // The file the sorted rows are written to before they replace data.tbl.
  sstring SortedDataPath() const;

  // ---- Indexes ----
  // Whether the unique index on the column exists on disk (its value table's data.tbl).
  bool UniqueIndexExists(ThreadStruct* ts, const char* columnName);
  // Records a unique index of that name on the column in info.cfg and builds it from
  // row 0 (a folder left under that name is replaced).
  void AddUniqueIndex(ThreadStruct* ts, const char* indexName, const char* columnName);
  // Deletes the data of every index of the table and sets every rows_indexed to 0; the
  // entries stay, so each index is rebuilt from row 0 when it is next asked for.
  void ClearAllIndexData(ThreadStruct* ts);
  // indices/<index name> in the table's folder; a name that cannot be one folder of
  // its own raises ERROR_INVALID_INDEX_NAME. An in-memory table has no folder, so no index.
  sstring GetIndexDirectory(ThreadStruct* ts, const sstring& indexName);

  // Non-unique indexes: an IntegerLists store in the index folder whose list v holds the
  // row number + 1 of every row whose column holds v, ascending. A NULL cell, a negative
  // value and a value too large to be a list number are listed under 0, so a reader of
  // list 0 compares the cells. A granularity G > 0 lets a list also name rows in gaps of
  // up to G rows (the database build's own indexes): such an index only narrows the
  // search. Catching an index up takes the exclusive lock of the folder's index.lock and
  // adds the rows from rows_indexed on; openers hold it shared while they open the store.
  //
  // A filter pass that extends an index store itself (the main table's indexes, whose
  // rows it lists before or while they are appended) holds the exclusive pass.lock of the
  // folder from before it opens the store until the rows it added are recorded. A reader
  // that finds the index behind the table meanwhile scans the table rather than catch the
  // index up: the store's rows past rows_indexed are the pass's to write. A reader that
  // finds it current scans too: the pass may have written some of the store's pages.
  //
  // Records a non-unique index of that name on the column and builds it from row 0 (a
  // folder left under that name is replaced).
  void AddNonUniqueIndex(ThreadStruct* ts, const char* indexName, const char* columnName);
  // Records an empty index (rows_indexed 0) with the granularity, deleting any folder of
  // that name; its store is made when it is first caught up. Without save the entry is
  // only marked for the next WriteInfoNode, which must come before the index's lists are
  // written.
  // The entry CreateEmptyNonUniqueIndex records, set in info (an information node).
  static void SetEmptyNonUniqueIndexEntry(ThreadStruct* ts, ConfigNode* info, const char* indexName,
                                          const char* columnName, int64_t granularity);
  void CreateEmptyNonUniqueIndex(ThreadStruct* ts, const char* indexName, const char* columnName,
                                 int64_t granularity, bool save = true);
  // Adds the rows from startRow to the last row to the open store and records
  // rows_indexed. Main-table item columns go through a sort, so lists fill one by one.
  void UpdateNonUniqueIndex(ThreadStruct* ts, IntegerLists* store, const char* indexName, const char* columnName,
                            int64_t startRow);
  // Takes the pass.lock of the index's folder in table (indices/<indexName>) for a filter
  // pass that is about to open its store, and waits for a catch-up already at work in it
  // to end; the pass lets go of the lock once its rows are recorded. Missing, indices and
  // the index's folder are made in the table's folder as the pass opened it, never that
  // folder itself; and once the lock is held, the table's path must still name that
  // folder. A table dropped or made anew since raises ERROR_SSQL_NO_SUCH_TABLE, leaving
  // nothing made (what this call made in a folder on its way out is taken away again).
  static std::unique_ptr<FileLock> HoldNonUniqueIndexForPass(ThreadStruct* ts, const PassTableFolder& table,
                                                             const sstring& indexName);
  // Removes the index of that name: its folder and its entry in info.cfg. False when
  // there was neither.
  bool RemoveIndex(ThreadStruct* ts, const char* indexName);
  // For a writer other than a filter pass that is about to remove, replace or write the
  // store of an index folder (a removal, a rebuild, a catch-up, the table or database
  // replaced or erased), under the locks it takes anyway: advances the generation of the
  // folder's pass.lock, so that a reader that opened the store earlier refuses every page
  // it loads from then on and answers as a scan. The lock is taken without waiting and
  // held until the returned lock goes (after the change), so that a reader opening the
  // store meanwhile scans too; where a pass holds it, the generation is advanced all the
  // same. Null when the folder has no pass.lock: no reader watches its store.
  static std::unique_ptr<FileLock> RetireNonUniqueIndexStore(ThreadStruct* ts, const sstring& indexDirectory);
  // For DROP INDEX and CREATE INDEX, before the statement's table write lock (the order a
  // filter pass takes the two in): the exclusive pass.lock of the index's folder (of a
  // table in the database's Tables folder), held until the statement ends. A filter pass
  // extending that store writes its files by their paths: a folder deleted or made anew
  // under it would get the pass's pages in a store built without them (a broken store),
  // or fail the pass. The wait is bounded as the drop's wait for index.lock (past it the
  // statement fails with ERROR_CANT_ACCESS_LOCK_FILE, nothing done). Null when there is
  // no such lock file (no pass ever extended the store) or the names cannot name it.
  static std::unique_ptr<FileLock> HoldIndexAgainstPasses(ThreadStruct* ts, const sstring& tableName,
                                                          const sstring& indexName);
  // The same for every index folder of the table, in the order of their names, for a
  // statement that makes the table anew in another folder and swaps it in (DELETE FROM,
  // ALTER TABLE): a pass that reopened a store's files by path after the swap would write
  // its pages into the new table's store of that name.
  static std::vector<std::unique_ptr<FileLock>> HoldIndexesOfTableAgainstPasses(ThreadStruct* ts,
                                                                                const sstring& tableName);
  // The same for every index folder of a table folder.
  static std::vector<std::unique_ptr<FileLock>> RetireIndexStoresOfTable(ThreadStruct* ts,
                                                                         const sstring& tableDirectory);
  // The file-name component of a varchar column's strings file, a set column's store
  // folder and a custom item column's dictionary folder.
  const sstring& GetColumnFileName(uint32_t column) const { return columnFileNames[column]; }

  // The folder of a set column's store: Tables/<name>/sets/<column name> in the main
  // database folder, ":" written "_", and made unique among the table's set columns.
  sstring GetSetColumnDirectory(ThreadStruct* ts, uint32_t column);
  // The path of a varchar column's strings file, in stringsTable's folder.
  sstring GetStringsPath(ThreadStruct* ts, uint32_t column);

  // ---- Members ----
  ThreadStruct* threadStruct;
  bool onlyInMemory;
  int64_t initialRows;
  uint64_t rowSize = 0;
  // Five scratch rows for the sort.
  char* sortBuffers[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  sstring directory;
  sstring dataPath;
  sstring headerPath;
  sstring infoPath;
  PagingCachingBuffer* dataBuffer = nullptr;
  bool readOnly;
  // The folder is deleted when the table is destroyed; set by the creator.
  bool temporary = false;
  // Named as scratch by its thread when opened (an update's load and filter tables,
  // which the next update drops or makes anew): its files are not synced to disk.
  bool scratch = false;
  bool infoModified = false;
  int64_t bufferedRow = -1;
  bool rowBufferDirty = false;
  char* rowBuffer = nullptr;
  bool optimizeForRandomAccess;
  // The table in whose folder this table's strings files live (and whose in-memory
  // flag they follow).
  LocalFileTable* stringsTable;
  // The table whose set stores hold this table's set cells (null: its own), for work
  // tables whose rows end up in that table with their list numbers as they are.
  LocalFileTable* setsTable = nullptr;
  fstring* stringResult = nullptr;

 private:
  // Before a cut to rows first..last: refuses a read-only table, writes out the rows held
  // back, and clamps the range to the rows the table holds.
  void PrepareRowCut(ThreadStruct* ts, int64_t first, int64_t last, int64_t& start, int64_t& end);
  void Construct(ThreadStruct* ts, ConfigNode* header, const char* pathname);
  void ComputeColumnFileNames(ThreadStruct* ts);
  void CheckColumnWidths(ThreadStruct* ts);
  // Makes the table's folder (its parent there); true only when this call made it, so
  // that nothing is in it yet.
  bool MakeTableFolder(ThreadStruct* ts);
  // The data buffer over data.tbl; dataMissing: the table's folder was made just now by
  // this opening, so data.tbl is made without a look first.
  void OpenDataBuffer(ThreadStruct* ts, bool dataMissing = false);
  // Whether the close has rows, strings or sets to write back (what a table dropped while
  // open must not write).
  bool HasWritesPending() const;
  void ReleaseResources(ThreadStruct* ts, bool quiet);
  // Writes back a dirty row (keeping the read-ahead copy in step). With mayBatch, a row
  // that extends the data at its end joins the pending appended rows instead (one built
  // in its slot there just joins them); without it, the pending rows are written too.
  void FlushDirtyRow(ThreadStruct* ts, bool mayBatch = false);
  // Writes the pending appended rows to the data buffer in one piece.
  void FlushAppendedRows(ThreadStruct* ts);
  // Fills cellGroups from cellLayout.
  void MakeCellGroups();
  // The image of row r when it is buffered or in the read-ahead block (which then
  // shows it), else nullptr: the path of a scan, with no calls.
  const char* BufferedRowImage(int64_t row);
  // The slot of appendBlock for row r, the next row after the pending appended rows.
  char* PendingRowSlot(ThreadStruct* ts, int64_t row);
  // The image of row r for reading, or for writing (the one-row buffer, dirty).
  [[gnu::noinline]] const char* LoadRowForReading(ThreadStruct* ts, int64_t row);
  [[gnu::noinline]] int64_t ReadCellOfOtherRow(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize);
  [[gnu::noinline]] int64_t ReadNarrowOrSetCell(ThreadStruct* ts, const char* image, uint32_t column,
                                                bool setSize);
  char* LoadRowForWriting(ThreadStruct* ts, int64_t row);
  // Reads length bytes at offset of data.tbl straight into the read-ahead block (or into
  // the given place) when no page of that range is cached (then the file holds the latest
  // bytes); false when the data buffer must be asked instead.
  bool ReadFromDisk(ThreadStruct* ts, int64_t offset, int64_t length, char* into = nullptr);
  // Makes a fixed-size in-memory data buffer growable when end passes its one page.
  void EnsureDataCapacity(ThreadStruct* ts, int64_t end);
  void ForgetReadAhead() { readAheadRows = 0; }
  int64_t NextAutoIncrementValue(ThreadStruct* ts, uint32_t column);
  PagingCachingBuffer* OpenStringsBuffer(ThreadStruct* ts, uint32_t column);
  // Appends a strings record and returns its offset.
  int64_t AppendString(ThreadStruct* ts, uint32_t column, const char* text, int64_t length);
  // Before the first string a column appends after opening: a crash can have left
  // rows on disk whose strings did not get there; new strings start past every offset
  // the column's cells hold, so those rows read as empty texts, never as new strings.
  void CheckStringsEnd(ThreadStruct* ts, uint32_t column);
  // Writes a column's pending strings records to its strings buffer.
  void FlushPendingStrings(ThreadStruct* ts, uint32_t column);
  [[noreturn]] void RaiseReadOnly(ThreadStruct* ts, const sstring& path);
  // The rows of an in-memory table, sorted where they are.
  void SortRowsInMemory(ThreadStruct* ts, TableSortState* state);
  // Replaces the rows by kept rows, which read copies out bytes at a time (from offset
  // of the kept rows on) as KeepRows writes them.
  void ReplaceRows(ThreadStruct* ts, int64_t kept,
                   const std::function<void(int64_t offset, char* into, int64_t bytes)>& read);
  // Merges the segments of phase 0 into the sorted file.
  void MergeSegments(ThreadStruct* ts, TableSortState* state, uint64_t segmentCount);
  // The column's number; a column the table lacks raises ERROR_TABLE_COLUMN_NOT_FOUND.
  uint32_t RequireColumn(ThreadStruct* ts, const char* columnName);
  // The name of the last unique index entry on the column (empty for none), and the entry.
  sstring FindUniqueIndex(ThreadStruct* ts, const char* columnName, ConfigNode** entry);
  LocalFileTableUniqueIndex* OpenUniqueIndex(ThreadStruct* ts, const char* columnName, bool createIfMissing,
                                             bool afterRepair);
  // The name of the last non-unique index entry on the column (empty for none), and the entry.
  sstring FindNonUniqueIndex(ThreadStruct* ts, const char* columnName, ConfigNode** entry);
  // Brings the store of the index up to date under the exclusive index.lock; fromScratch
  // rebuilds it from row 0 with granularity 0. With keepForReading, a store it wrote is
  // returned read-only (the caller owns it) rather than closed, so that a reader does not
  // open it again; otherwise, and when there was nothing to do, it returns null. Given
  // heldByPass, it writes nothing when a filter pass holds the store (pass.lock) and sets
  // *heldByPass.
  // GetNonUniqueIndex, and with held GetNonUniqueIndexHeld.
  IntegerLists* OpenNonUniqueIndex(ThreadStruct* ts, const char* columnName, bool requireZeroGranularity,
                                   bool isReadOnly, std::unique_ptr<FileLock>* held);
  IntegerLists* CatchUpNonUniqueIndex(ThreadStruct* ts, const sstring& indexName, ConfigNode* entry,
                                      const char* columnName, bool fromScratch, bool keepForReading,
                                      bool* heldByPass = nullptr);
  // Reads info.cfg into infoNode under the shared info.lock (and remembers the text
  // parsed, for the next opening of the table while the file is unchanged).
  void ReadInfoFile(ThreadStruct* ts);
  // Takes rows_indexed of the index entry from info.cfg on disk (another process may have
  // caught the index up since this table was opened). False when info.cfg on disk no
  // longer records the index (another process dropped it); true without an info.cfg.
  // With keepLock the shared info.lock is left held there (when there is an info.cfg).
  bool RefreshRowsIndexed(ThreadStruct* ts, const sstring& indexName, ConfigNode* entry,
                          std::unique_ptr<FileLock>* keepLock = nullptr);
  // A reader's descriptor of the lock file lockName in the index folder open as folder;
  // -1 when it cannot be had. A missing one is made only while info.cfg records the index.
  int OpenLockFileForReader(ThreadStruct* ts, int folder, const char* lockName, const sstring& indexName,
                            ConfigNode* entry);
  // The index folder of a reader about to catch the index up, open; made when missing
  // only while info.cfg records the index (its descriptor -1 otherwise).
  std::unique_ptr<IndexFolder> OpenIndexFolderForCatchUp(ThreadStruct* ts, const sstring& indexName,
                                                         ConfigNode* entry, const sstring& path);

  // The row currentRow shows (bufferedRow's image): rowBuffer, a row of readAhead, or a
  // row of appendBlock.
  const char* currentRow = nullptr;
  // The last row loaded for reading, to spot sequential access.
  int64_t lastReadRow = -1;
  // Rows appended one after another at the end of the data, written to the data buffer
  // together (growing it once per block rather than once per row). They lie past the
  // data buffer's end, so nothing else holds a copy of them.
  char* appendBlock = nullptr;
  // The image LoadRowForWriting handed out: rowBuffer, or the slot of appendBlock just
  // past the pending rows when the row extends them (counted among them once written).
  char* writtenRow = nullptr;
  int64_t appendFirstRow = 0;
  int64_t appendRows = 0;
  // The rows appendBlock holds (0 until it is allocated), and whether the block was full
  // when last written to the data buffer (the next one is then larger).
  int64_t appendCapacity = 0;
  bool appendBlockFilled = false;
  char* readAhead = nullptr;
  int64_t readAheadCapacity = 0;  // rows at most
  int64_t readAheadAllocatedRows = 0;
  int64_t readAheadRun = 0;  // rows fetched by the last read-ahead of the current run
  int64_t readAheadFirstRow = 0;
  int64_t readAheadRows = 0;
  // Per varchar column: records appended but not yet handed to the strings buffer,
  // written together (one growth of the file per block rather than per string).
  struct PendingStrings {
    char* block = nullptr;
    int64_t start = 0;  // offset of the first pending record
    int64_t used = 0;
  };
  std::vector<PendingStrings> pendingStrings;
  // Per column: the counter has been raised above the stored values since opening.
  std::vector<bool> autoIncrementChecked;
  // Per column: CheckStringsEnd has run.
  std::vector<bool> stringsEndChecked;
  // Per column: the file name component of its strings file or set folder.
  std::vector<sstring> columnFileNames;
  // Per column: its cell's place and width (see GetCellLayout).
  std::vector<CellLayout> cellLayout;
  // Per column: the length of the run of integer cells last stored from it, and how many
  // of the run's cells (from its first) SetIntCellsDirect stores as whole 8-byte words.
  struct WholeCells {
    uint32_t count = 0;
    uint32_t whole = 0;
  };
  std::vector<WholeCells> wholeCellsOfRun;
  // The row's cells as AppendIntRows stores them, in column order: neighbouring cells of
  // one width go together, a group narrowed and stored at once (see MakeCellGroups).
  struct CellGroup {
    uint32_t firstColumn = 0;
    uint32_t offset = 0;
    uint8_t kind = 0;
    uint8_t width = 0;  // of each of its cells (of its first, for a group of words)
    // A group of words: the cells' places from the group's offset.
    uint8_t wordOffsets[4] = {};
  };
  std::vector<CellGroup> cellGroups;
  bool anyAutoIncrement = false;
  bool closed = false;

  // Gives up a table whose Close failed without trying again.
  friend void release_table(ThreadStruct* ts, Table* table);
};
