// The text import: replaces the content of a profile's SQL database by an export folder
// (see database_exporter.h), all or nothing.
//
// Everything the import reads is checked before anything is made: main_table.txt and the
// item file of every normalized field must be there; every item file line is
// "<number>=<text>" with a number from 1 to 2^32, no number or text twice, and the file
// not cut short; the header of main_table.txt names only main-table fields of the
// profile (each once, bottomleveldate right after the date/time field), whose types are
// those of the export's database_fields.cfg when it has one; every line holds a
// well-formed value for every field named, and every item number it gives is in the
// field's item file.
//
// A field the header does not name gets its empty value (the empty item, 0, NULL or the
// empty text). A date/time value without its bottom-level item number (or with 0 there)
// gets the number computed from the time. The items are numbered anew from 1 in the
// order of their numbers (an export whose numbers run 1..n keeps them), so the cost of
// an import follows its items and rows, not its largest item number.
//
// The new database is made beside the old one (the staging copy, see the source), with
// the dictionaries and rows loaded (loadorder counts from 1 in file order), the
// hierarchy tables built and the database filters run over all rows; its information
// file marks it built and carries the export's processed_filenames and seen_data. Only
// when it is whole does it replace the old one, in one committed step. An import that
// fails or is refused leaves the old database as it was.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class Database;

class DatabaseImporter {
 public:
  // database: the profile's database (writable, under its write lock); its
  // dictionaries and loader are closed when the new one takes its place, and the caller
  // deletes it afterwards.
  DatabaseImporter(ThreadStruct* ts, const sstring& exportDirectory, Database* database);

  sstring exportDirectory;
  Database* database;
};

// For the next writer of the database: an import that ended after its commit is put in
// place (true: the database folder was replaced), the staging copy of one that ended
// before it goes with its tables. Needs the profile's write lock.
bool RecoverDatabaseImport(ThreadStruct* ts);

// Reads an export folder as the import does before it changes anything, and raises the
// import's error on the first fault: the item file of every normalized field of the
// current profile, then main_table.txt (its header line, the list of the fields it
// holds, and every line). The import itself runs this first.
void CheckImportFolder(ThreadStruct* ts, const sstring& exportDirectory);

// What is built from the main table after an import or a conversion: the database
// filters run over every row again, and with them the cross-reference tables.
void RebuildFiltersAndCrossReferences(ThreadStruct* ts);
