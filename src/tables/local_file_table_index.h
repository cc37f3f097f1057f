// Indexes of local tables.
//
// A unique index answers which row of a LocalFileTable holds value v in one column,
// with one cell read. It is a direct-address table: the value table, a LocalFileTable
// named "unique_<column>" in the index folder indices/<index name>/ of the indexed
// table, whose row v holds the row number plus one of the row holding v (0: no row).
// Its one column "row_number" is an 8-byte integer, so data.tbl is an array of
// little-endian int64 with an entry for every value up to the largest; the file grows
// sparsely, so values between the indexed ones take no disk space.
//
// The table's info.cfg lists its indexes under "indices": per index name its type
// ("unique" or "nonunique"), the indexed column ("field") and "rows_indexed", the row
// count when the index was last brought up to date. Appending rows leaves the index
// out of date; the next LocalFileTable::GetUniqueIndex adds the new rows. A table that
// has fewer rows than the index covers lost rows: its index is cleared and rebuilt from
// row 0, so that no entry names a row that is gone.
//
// Only the main process builds, catches up and repairs indexes; a split-query
// subprocess (its subprocess number is not 0) only opens them, read-only, and raises an
// error for one that is out of date or damaged. Openers hold a shared lock on the
// index folder's index.lock while they open and check the index.
#pragma once

#include <cstdint>

#include "core/sstring.h"
#include "tables/integer_lists.h"

class ThreadStruct;
class LocalFileTable;

// The largest value a non-unique index gives a list of its own. A store keeps a record
// for every list number up to the largest one used, so one large value (a byte count, a
// time) would make the store write a record per number below it: hundreds of gigabytes
// for a value in the billions. Item numbers of even large dictionaries stay below it.
constexpr int64_t kLargestNonUniqueIndexList = (int64_t{1} << 24) - 1;

// The list of a non-unique index under which the rows holding v are listed: v itself, or
// 0 for NULL, a negative value and a value too large for a list of its own. Rows found
// under list 0 are candidates whose cells must be compared.
// (A negative value, read unsigned, is past the largest list: one comparison for both.)
inline int64_t NonUniqueIndexListOf(int64_t v) {
  return static_cast<uint64_t>(v) <= static_cast<uint64_t>(kLargestNonUniqueIndexList) ? v : 0;
}

class LocalFileTableIndex {
 public:
  LocalFileTableIndex(LocalFileTable* indexedTable, const sstring& name, uint32_t columnNumber, bool isReadOnly)
      : table(indexedTable), indexName(name), column(columnNumber), readOnly(isReadOnly) {}
  virtual ~LocalFileTableIndex() = default;
  LocalFileTableIndex(const LocalFileTableIndex&) = delete;
  LocalFileTableIndex& operator=(const LocalFileTableIndex&) = delete;

  // Row number + 1 of a row holding the value, or 0.
  virtual int64_t Lookup(ThreadStruct* ts, int64_t value) = 0;

  LocalFileTable* table;  // not owned
  sstring indexName;
  uint32_t column;
  bool readOnly;
};

class LocalFileTableUniqueIndex : public LocalFileTableIndex {
 public:
  // Opens the value table of the named index, creating it (and its header) when missing.
  LocalFileTableUniqueIndex(ThreadStruct* ts, LocalFileTable* indexedTable, const sstring& name,
                            uint32_t columnNumber, bool isReadOnly);
  // Releases the value table; a failure to write it back is reported on the output
  // stream (Close first to have it raised).
  ~LocalFileTableUniqueIndex() override;

  // Row number + 1 of the row holding value (the last such row when several do), or 0:
  // values below 0 or beyond the value table are absent.
  int64_t Lookup(ThreadStruct* ts, int64_t value) override;
  // Adds the rows from startRow to the table's last row. NULL and negative values have
  // no place in the value table and are left out.
  void Build(ThreadStruct* ts, int64_t startRow);
  // The value table's header has its column.
  bool Valid(ThreadStruct* ts);
  // Writes back and releases the value table, raising on failure.
  void Close(ThreadStruct* ts);

  ThreadStruct* threadStruct;
  LocalFileTable* valueTable = nullptr;  // owned
  sstring pathname;
};
