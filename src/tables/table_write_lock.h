// The write lock of a table: a statement that changes a table (INSERT INTO, CREATE
// TABLE, DELETE FROM, ALTER TABLE, CREATE and DROP INDEX, DROP TABLE) holds it from before
// it opens the table until the table is written back, so that two writers, in two
// processes or two threads, never append over each other's rows. The second writer
// waits (its progress says so, and a cancel ends the wait).
//
// The lock is an exclusive lock on DB/main/TableLocks/<table>.lock, outside the table's
// own folder, which a DELETE FROM or ALTER TABLE replaces while it runs. A thread that
// holds a table's lock may take it again (a split CREATE TABLE ... SELECT fills its table
// through a statement of its own); the lock goes with the last holder, and its file with
// it.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

class TableWriteLock {
 public:
  // Waits until the calling thread holds the lock of the table.
  TableWriteLock(ThreadStruct* ts, const sstring& tableName);
  ~TableWriteLock();
  TableWriteLock(const TableWriteLock&) = delete;
  TableWriteLock& operator=(const TableWriteLock&) = delete;

 private:
  sstring path;
};

// Removes the lock file of a table whose writers are gone (a subprocess ended by a
// signal leaves its file behind): nothing when the file is missing or a writer holds it.
void RemoveUnheldTableLock(ThreadStruct* ts, const sstring& tableName);

// A table's folder that a drop found missing while the calling thread held the table's
// write lock. A statement that makes or drops a named table holds that lock from before
// its drop until its table is made, so while this thread still holds the same lock
// (not one taken again after a release) no other writer can have made the folder, and the
// making takes the drop's answer instead of looking again. A note serves one making: the
// next on-disk making with a header or the next drop, whatever its table, clears it.
void NoteTableFolderMissing(ThreadStruct* ts, const sstring& tableName, const sstring& folder);
void ForgetTableFolderMissing();
// True when the note names this table and folder and the thread still holds the lock it
// was taken under; clears the note either way.
bool TakeTableFolderMissing(ThreadStruct* ts, const sstring& tableName, const sstring& folder);
