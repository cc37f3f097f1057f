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
// lock. The named profile becomes the current one. The date range is not computed in
// this build: a built database reports the fixed range of a query without dates.
void compute_database_info(ThreadStruct* ts, const sstring& profileName, ConfigNode* result, bool wantDateRange);

// Whether the current profile's database finished its first build (initial_build_done
// of its info file).
bool database_initial_build_done(ThreadStruct* ts);

// The rows added since the last run go through the database filters. Profiles with
// database filters are not supported in this build (a clear error); without filters the
// step only brings an update's rows (main_table_update) into main_table.
void ApplyDatabaseFiltersToNewRows(ThreadStruct* ts);
