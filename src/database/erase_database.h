// Removing a profile's database: its SQL tables on the back end, then its main folder.
#pragma once

#include <set>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class Database;

// Drops every table of the database that belongs to it: the main table, the per-field
// tables and the work tables that earlier runs left behind (by their name prefixes).
// Names are tried as given, then upper-cased, then lower-cased, for back ends that list
// names in one case only.
void DropDatabaseTables(Database* database, ThreadStruct* ts);
// The names of the database's own tables (not its work tables), in the order the drop
// takes them: the main table, each group's cross-reference tables, each field's tables.
std::vector<sstring> DatabaseTableNames(Database* database, ThreadStruct* ts);
// Drops the table when the set lists it (in any of the three forms) and takes it out.
void DropTableIfListed(Database* database, ThreadStruct* ts, std::set<sstring>& listed, const sstring& name);

// Whether a table name is one that the system's own work gives its leftover tables:
// the table-name prefix, a marker (rows_, filtertmp_, _select_result_,
// right_value_to_row_num_map_, rep_; any case), then decimal numbers joined by "_".
bool IsLeftoverWorkTableName(const sstring& name, const sstring& tablePrefix);

// Erases the current profile's database: the information file, the SQL tables and the
// main folder with everything in it, under the exclusive erase lock. A database that
// does not exist is left alone; one that another live task writes is refused
// (ERROR_CANT_BUILD_DATABASE_WRITING), and so is a folder outside the profile's place
// (ERROR_DATABASE_DIRECTORY_OUTSIDE). The loader and the dictionaries of the current
// database are closed before the folder goes. The current database object, when there is one (or one
// was made for the erase), stays current.
void EraseDatabase(ThreadStruct* ts);
