// LocalFileTable operations that belong to parts of the table engine not built yet:
// non-unique indexes. Each raises "Internal: <what> is
// not available yet" until its owner replaces the body here.
#include "core/pending_services.h"
#include "tables/local_file_table.h"

IntegerLists* LocalFileTable::GetNonUniqueIndex(ThreadStruct* ts, const char* columnName,
                                                bool requireZeroGranularity, bool isReadOnly) {
  RaiseServiceNotAvailable(ts, "non-unique indexes");
}

int64_t LocalFileTable::GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) {
  RaiseServiceNotAvailable(ts, "non-unique indexes");
}
