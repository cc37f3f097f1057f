// What a writer of a profile's database that died (killed, or ended by an error) left
// behind, made good by the next writer before it changes anything.
//
// Every writing step either commits in one step or leaves a mark that names what the next
// writer must redo:
// - an import finishes its swap when it had committed, or its staging copy goes
//   (DatabaseImporter);
// - an update finishes putting its copies in place when it had committed, or its copies
//   go, and the hierarchy tables are cut back to the committed dictionaries;
// - main-table rows past the committed load order go, and so do work tables of tasks
//   that are gone;
// - a database-filter write-back that was cut short is finished;
// - cross-reference tables and main-table indices that were being changed (their mark
//   remains) are made anew from the main table;
// - a purge of unused items that was cut short runs again.
#pragma once

class ThreadStruct;

// All of the above, for the action's writable database (the current one), whose write
// lock the action holds. An import that is finished here replaces the current database
// object by one over the new folder.
void RecoverBeforeWriting(ThreadStruct* ts);

// When a run died while the cross-reference tables and main-table indices changed (its
// mark remains), makes them anew from main_table: the tables through a pass of
// internal_optimize over every row, the internal_sql indices emptied so that they are
// indexed again from the first row. Needs the action's database open and locked.
void RecoverInterruptedDerivedTables(ThreadStruct* ts);
