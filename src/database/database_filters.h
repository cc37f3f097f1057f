// Database filters: the profile's rules (database.filters) that rewrite main-table rows
// after a load. This file holds what the filter run is built from:
//
//   - the run order of the filters (preceded_by_database_filter conditions, lookback);
//   - the typed filter variables, made from "variable" conditions, carried from row to
//     row within a run and from run to run in database_info.database_filters;
//   - the partitions: one pass over the rows per distinct sort order, the filter
//     internal_optimize always last in the last one;
//   - the column layout of the filter table (its header, the select list of the
//     partition queries and the map from its columns to database fields);
//   - the write-back of the last partition table into the main table.
//
// A run calls, in this order: OrderDatabaseFilters, ChooseDatabaseFilterPartitions,
// ResetDatabaseFilterVariables + InitializeDatabaseFilterVariables,
// BuildDatabaseFilterTableHeader, then one pass per partition, then
// CopyFilteredRowsToMainTable and SaveDatabaseFilterVariables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/sstring.h"
#include "core/unset_allocator.h"

class ThreadStruct;
class ConfigNode;
class LocalFileTable;

// One filter in run order.
struct DatabaseFilterOrderEntry {
  uint64_t filterNumber = 0;  // its place in database.filters, from 0
  sstring name;
  int64_t lookbackRows = 0;  // rows of its last "lookback" condition; 0 for none
};

// One pass over the rows.
struct DatabaseFilterPartition {
  sstring orderBy;                     // SQL text after " order by "; empty: no order
  std::vector<uint64_t> filterNumbers;  // in the order they run on each row
  int64_t lookbackRows = 0;            // the largest lookback of its filters
};

// Appends one entry per filter of filters (the database.filters node), in run order:
// configuration order, except that a filter comes after every filter it names,
// directly or through them, in preceded_by_database_filter conditions. Filters whose
// conditions name each other in a circle raise ERROR_DATABASE_FILTER_CYCLE naming them.
void OrderDatabaseFilters(ThreadStruct* ts, ConfigNode* filters, std::vector<DatabaseFilterOrderEntry>& order);
// Appends the named filter after its preceding filters; nothing when it is listed
// already. A name that no filter has raises "Internal: Didn't find database filter ...".
void AddDatabaseFilterInOrder(ThreadStruct* ts, ConfigNode* filters, std::vector<DatabaseFilterOrderEntry>& order,
                              const sstring& name);

// Frees the previous run's variables nodes and makes count new, empty ones (one per
// filter); no filter's variables are current afterwards.
void ResetDatabaseFilterVariables(ThreadStruct* ts, int64_t count);
// Fills variables node i with the variables of filter i, each starting from the value
// the last run saved (unless force_rebuild is on the command line), else from its
// initial_value. A variable_type other than int, uint, string, bool and node raises
// "unsupported variable type: " + the type.
void InitializeDatabaseFilterVariables(ThreadStruct* ts, ConfigNode* filters);
// Writes the variables of every filter that has any into database_info.database_filters
// (a node variable as a copy of the node it refers to) and saves the info file.
void SaveDatabaseFilterVariables(ThreadStruct* ts, ConfigNode* filters);

// Fills partitions (empty on entry) from the filters in run order: filters that need
// the same order (their "sort" condition's fields joined by ", ", "variable:<name>"
// standing for that variable's initial_value), or none, share a partition; a filter
// with separate_pass starts a new one; internal_optimize goes last into the last one.
void ChooseDatabaseFilterPartitions(ThreadStruct* ts, ConfigNode* filters,
                                    const std::vector<DatabaseFilterOrderEntry>& order,
                                    std::vector<DatabaseFilterPartition>& partitions);

// The filter table's header (a new parentless node "header" the caller frees): the
// columns loadorder, db_filters_computed, then per main-table field its column(s).
// Appends the matching select list to selectList and one database-field number (or -1)
// per column to the thread's databaseFilter.columnFields.
ConfigNode* BuildDatabaseFilterTableHeader(ThreadStruct* ts, sstring& selectList);

// Replaces the main table's unfiltered rows (all rows under force_rebuild) by the rows
// of the last partition table filterTable (an SQL table name) and removes that table;
// during an update the rows go to main_table and the rows the pass read are taken out
// of main_table_update. Nothing when filterTable is the main table itself. Where the back
// end has transactions the change is one transaction; on internal_sql a forced rebuild
// moves the data file over the main table's in one rename when the layouts match, and
// otherwise the write-back is recorded in database_info before the first change, so that
// FinishPendingDatabaseFilterWriteBack completes one that was cut short. Returns false
// when the main table of internal_sql was rebuilt in a new folder by a DELETE (its column
// indexes then start again from row 0 there), true when it kept its folder.
bool CopyFilteredRowsToMainTable(ThreadStruct* ts, const sstring& filterTable);
// Completes a write-back that a crash cut short (internal_sql); nothing when none is
// recorded. Run it before any row is added to the database and before the partition
// tables of a failed run are dropped (the start of a writing action): it takes the main
// table's rows back to where the write-back left them and reads the rows still to come
// from the partition table.
void FinishPendingDatabaseFilterWriteBack(ThreadStruct* ts);

// Runs the database filters over the main-table rows they have not seen (every row under
// force_rebuild), partition by partition through the tables f_main_table_p<N>, writes
// the last one back, completes the column indexes and cross-reference tables that the
// filter internal_optimize fed, and saves the variables. expectedRows: the main table's
// row count. Nothing at all without database.filters.
void ApplyDatabaseFilters(ThreadStruct* ts, int64_t expectedRows);
// Rows visited as they are stored. A build whose only filter is internal_optimize (the
// built-in call alone) on internal_sql would have its pass read every row of the main
// table back to feed the column indexes and cross-reference groups; instead the main
// table's loader hands each stored row over, the builds are fed a sweep of rows at a
// time while those rows are still in memory (from the cells the loader gave the table,
// kept for the sweep, rather than read back from the rows), and the pass that follows
// the load finds them fed and only completes them (the index records, the group merges
// and tables).
// The pass takes the builds only when they cover exactly the rows it would visit (from
// row 0, every row, in stored order, force_rebuild on); otherwise it drops them and
// reads the table as before (a load paused for a report, whose pass then runs without
// force_rebuild; a second loader; a row out of turn).
//
// The crash guarantees keep the build's commit points: what the visit writes during the
// load (the derived-tables mark, the emptied index entries and their lists, the groups'
// segment tables and map files) is written inside the build's batch, before its commit
// sync and before the information that says the build is done, like everything else
// the build writes. A build killed while it stores and visits rows (kill point
// stored_row), while it records its indexes or before its commit leaves an unfinished
// database, which the next run (build or update) builds again. The visited rows go to
// the groups a sweep at a time, copied (see XrefAggregationThread), on a thread of their
// own when the build parses on threads; killed while they are added or once they were
// (kill point xref_rows), it is unfinished likewise.
//
// An update whose only filter is internal_optimize (on internal_sql) has its new rows
// visited as they are stored into main_table_update in the same way: its index entries
// name the rows where the append to main_table puts them (after main_table's rows when
// the load began), and its pass, finding the builds fed, only appends the rows and
// completes the builds, as it would after visiting them itself. The rows are stored
// with db_filters_computed set, as that pass would set it. What the visit writes during
// the load (the index lists of a full block, the groups' segment tables) comes after
// the derived-tables mark, set and synced when the visit begins; until the update's
// information is committed, a kill leaves the mark, and the next update makes the
// cross-reference tables and indexes anew from main_table, whose rows past the
// committed load order it has deleted first.
//
// Asks for the visit during the thread's coming loads (a build or an update, before its
// load), or stops asking (after the pass), dropping builds fed and not taken by a pass.
void OptimizeRowsAsStored(ThreadStruct* ts, bool wanted);
// A visit under way: owned by the loader that began it, which hands it over at its end
// (HandOverStoredRowsVisit) to the request it came from, where the pass takes it.
// Destroyed without being handed over, it ends and its rows are not taken.
struct StoredRowsVisit;
struct StoredRowsRequest;
struct StoredRowsVisitEnd {
  void operator()(StoredRowsVisit* visit) const;
};
using StoredRowsVisitHandle = std::unique_ptr<StoredRowsVisit, StoredRowsVisitEnd>;
// The loader's side: the visit of the rows it is about to store in table (its own open
// instance of the main table, still empty), when the thread asked for one and none is
// under way or waiting for its pass; null otherwise. The groups' builds are then
// prepared (the index stores open with the first sweep, through table).
StoredRowsVisitHandle BeginOptimizingStoredRows(ThreadStruct* ts, LocalFileTable* table);
// Keeps kept (a storing thread's context, into which the builds of the visit it stored
// may point) as long as the thread's request of the visit stands; drops it at once when
// the thread asked for no visit.
void KeepWithStoredRowsRequest(ThreadStruct* ts, std::shared_ptr<void> kept);
// Whether the thread's coming load is an update's whose rows the loader hands over to
// be visited (its main-table loader then stores them as filtered).
bool UpdateRowsFilteredAsStored(ThreadStruct* ts);
// Hands the stored row over (the builds are fed a sweep of rows at a time); false, with
// the visit ended and visit null, when it no longer covers the table (a row out of
// turn, or the visit was taken or withdrawn under the loader). cells, when not null,
// are the row's cells as the loader gave them to the table, one per column: the builds
// take those rather than read the row back.
bool OptimizeStoredRow(ThreadStruct* ts, StoredRowsVisitHandle& visit, LocalFileTable* table, int64_t row,
                       const int64_t* cells);
// OptimizeStoredRow of rows rows from firstRow on, each with its cells, row after row in
// cells: the same sweeps at the same rows, with one call and one copy of the cells for
// the rows between two sweeps. Rows that make a whole sweep, from its first, are not
// copied: the visit takes the buffer itself and leaves cells another one (of any size).
using StoredRowCells = std::vector<int64_t, UnsetAllocator<int64_t>>;
bool OptimizeStoredRows(ThreadStruct* ts, StoredRowsVisitHandle& visit, LocalFileTable* table, int64_t firstRow,
                        StoredRowCells& cells, int64_t rows);
// The rows a visit takes at a time (its sweep): a loader holding rows back for a visit
// holds this many, so that they go over whole.
int64_t StoredRowsPerSweep();
// Feeds the rows handed over and not yet fed, before the loader closes table, and hands
// the visit over for the pass (visit is null afterwards). A loader that closes table
// otherwise hands its visit over as it is (HandOverStoredRowsVisit), short of the
// table's rows, and the pass then reads them.
void FinishOptimizingStoredRows(ThreadStruct* ts, StoredRowsVisitHandle& visit, LocalFileTable* table);
void HandOverStoredRowsVisit(StoredRowsVisitHandle visit);

// The mark of a cross-reference and index update under way: the filter pass sets it
// (the file "derived_tables_updating" in the main directory) before internal_optimize
// feeds the builds, and clears it when the pass ends, except during an update
// (main_table_update), whose action clears it once its information is committed. A mark
// that remains tells that a run died while those tables changed.
void SetDerivedTablesMark(ThreadStruct* ts);
void ClearDerivedTablesMark(ThreadStruct* ts);
bool DerivedTablesMarkRemains(ThreadStruct* ts);
// Marks of that kind in general: a file of the main directory, set (on disk) before a
// step whose interruption the next writer must make good, and cleared once the step
// is complete.
void SetRecoveryMark(ThreadStruct* ts, const char* name);
void ClearRecoveryMark(ThreadStruct* ts, const char* name);
bool RecoveryMarkRemains(ThreadStruct* ts, const char* name);
// The mark of a purge of unused items under way (SQLDatabase::PurgeUnusedItems): the
// next writer purges again, which also puts the hierarchy and item-number tables back
// in line with the dictionaries.
extern const char* const kPurgeRecoveryMark;
// Drops the partition tables (f_main_table_p<N>) that a failed run left behind. Finish a
// pending write-back first: it may still need its partition table.
void DropLeftoverDatabaseFilterTables(ThreadStruct* ts);
