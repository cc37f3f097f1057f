// LocalFileTable operations that belong to parts of the table engine not built yet: set
// contents and non-unique indexes. Each raises "Internal: <what> is
// not available yet" until its owner replaces the body here.
#include "core/pending_services.h"
#include "tables/local_file_table.h"

int64_t LocalFileTable::GetSetItemCount(ThreadStruct* ts, uint32_t column, int64_t listNum) {
  if (listNum == 0) return 0;
  RaiseServiceNotAvailable(ts, "set columns");
}

void LocalFileTable::AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) {
  RaiseServiceNotAvailable(ts, "set columns");
}

void LocalFileTable::MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other,
                                  int64_t otherRow, uint32_t otherColumn) {
  RaiseServiceNotAvailable(ts, "set columns");
}

IntegerLists* LocalFileTable::GetNonUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                bool requireZeroGranularity, bool isReadOnly) {
  RaiseServiceNotAvailable(ts, "non-unique indexes");
}

int64_t LocalFileTable::GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) {
  RaiseServiceNotAvailable(ts, "non-unique indexes");
}
