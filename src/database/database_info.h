// What program control and the reports ask about a profile's database before they use
// it, and the step that carries new main-table rows through the database filters.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Fills result with the database's status (profile_name, database_directory, a copy of
// database_info when the info file exists, built, database_is_ready_for_reporting,
// write_locked, writing_task_id, writing_for_report_id, last_operation,
// last_modification_time(_localtime), date_time_dbfieldnum), under the shared erase
// lock. The named profile becomes the current one. A built SQL database with a date_time
// field also reports its date range (earliest_date_time, latest_date_time, no_date_range),
// cached in the database information as cached_date_range; wantDateRange false gives a
// fixed range without a query. A database object this call opened is deleted again.
void compute_database_info(ThreadStruct* ts, const sstring& profileName, ConfigNode* result, bool wantDateRange);

// Drops the temporary tables whose creator's task no longer runs (the action
// clean_up_database). Only names that the system's creators make count (those that
// TemporaryTableProcessId knows); every other table is spared. The writable database it
// works on stays current.
void drop_orphaned_temporary_tables(ThreadStruct* ts);

// Whether the current profile's database finished its first build (initial_build_done
// of its info file).
bool database_initial_build_done(ThreadStruct* ts);

// For a report whose reading of the current profile's database failed: when that
// database was never built (its first build never finished, and it has no main table),
// raises ERROR_DATABASE_NOT_BUILT in place of the reader's own error (most often a table
// that does not exist yet), which says nothing a user can act on; otherwise returns, for
// the caller to raise its own.
void RaiseIfDatabaseNotBuilt(ThreadStruct* ts);

// Runs read, a report's reading of the current profile's database; its failure on a
// database never built is raised as RaiseIfDatabaseNotBuilt says.
template <class Read>
auto ReadProfileDatabase(ThreadStruct* ts, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const sstring&) {
    RaiseIfDatabaseNotBuilt(ts);
    throw;
  }
}

// The rows added since the last run go through the database filters (see
// ApplyDatabaseFilters); without filters the step only brings an update's rows
// (main_table_update) into main_table.
void ApplyDatabaseFiltersToNewRows(ThreadStruct* ts);
// What the filter pass of an update that found nothing new records (its progress: no
// row), for an update that knows as much before it loads anything and runs no pass.
void RecordNothingNewForDatabaseFilters(ThreadStruct* ts);

// Evaluates command_line.date_filter with the date-filter template against the
// database's date range and sets command_line.filters to the filter expression it gives.
void GetDateFilterInfo(ThreadStruct* ts);
