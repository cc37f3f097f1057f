// The actions that look after an existing profile database without reading log data:
// clean-up of orphaned work tables, the integrity checks, the rebuilds of hierarchies
// and main-table indices, and the two version-7 era actions that change nothing.
#pragma once

#include <cstdint>

class ThreadStruct;

// clean_up_database: drops the temporary tables of tasks that no longer run.
void CleanUpDatabase(ThreadStruct* ts);
// convert_70_database: declares its steps and takes and releases the write lock.
void Convert70Database(ThreadStruct* ts);
// merge_database: declares its steps, then fails; merging is not supported.
void MergeDatabaseAction(ThreadStruct* ts);
// check_main_table_integrity: every item number of the main table against its
// dictionary; problems are printed, never raised.
void CheckMainTableIntegrity(ThreadStruct* ts);
// check_itemnums_integrity: checks (with volatile.repair, repairs) each dictionary, or
// only the field volatile.check_only_dbfield names, and prints the totals.
void CheckItemnumsIntegrity(ThreadStruct* ts);
// print_values: the overview of the database (after command_line.date_filter, when
// given) into internal.hits, one line "<field>: <value>" per aggregated field.
void PrintValues(ThreadStruct* ts);
// dump_main_table: the main-table rows that the statistics filters select, as
// tab-separated lines on standard output after a heading line.
void DumpMainTable(ThreadStruct* ts);
// update_database_hierarchy_tables: extends the hierarchy tables of every field (or of
// command_line.field_name) with the items they lack.
void RebuildDatabaseHierarchies(ThreadStruct* ts);
// rebuild_database_hierarchies: the same from scratch (force_rebuild).
void ForceRebuildDatabaseHierarchies(ThreadStruct* ts);
// update_database_filters: runs the database filters over the rows they have not seen
// (all rows with force_rebuild), emptying the main-table indices first.
void UpdateDatabaseFilters(ThreadStruct* ts);
// rebuild_database_filters: update_database_filters with force_rebuild.
void RebuildDatabaseFilters(ThreadStruct* ts);
// rebuild_database_indices: empties the main-table index of command_line.field_name
// (every indexed field when none or an unknown one is named); an index catches up with
// the table when it is next used.
void RebuildDatabaseIndices(ThreadStruct* ts);
// update_cross_reference_table: makes the cross-reference table of
// command_line.cross_reference_table (every group when none is named) anew from all
// rows of the main table; the main-table indices and the other filters stay as they are.
void UpdateCrossReferenceTable(ThreadStruct* ts);
// rebuild_cross_reference_tables: the same with force_rebuild, then stores the profile's
// current groups with the database.
void RebuildCrossReferenceTables(ThreadStruct* ts);
// Deletes a cross-reference group's tables (and its information file).
void DropXrefTable(ThreadStruct* ts, int64_t group);
// DropXrefTable for every group, or only selectedGroup when that is not -1.
void DropXrefTables(ThreadStruct* ts, int64_t selectedGroup);
// remove_database_data: deletes the rows outside command_line.date_filter, or those the
// filters select, and records the result.
void RemoveDatabaseDataAction(ThreadStruct* ts);
