// The text import: replaces the content of a profile's SQL database by an export folder
// (see database_exporter.h).
//
// Everything the import reads is checked before anything is dropped: main_table.txt
// must be there and every line of it must hold a well-formed value for every field it
// names, and the item file of every normalized field must be there and readable. So a
// bad folder is refused with the database as it was.
//
// The columns of main_table.txt are matched to the profile's main-table fields by the
// names of its header line. A field the header does not name gets its empty value (the
// empty item, 0, NULL or the empty text); a column the profile does not know is skipped.
// A date/time value without its bottom-level item number (or with 0 there) gets the
// number computed from the time.
//
// Then the tables are dropped, the dictionaries and the rows loaded (loadorder counts
// from 1 in file order), the hierarchy tables rebuilt and the database filters run over
// all rows again. The new information file marks the database built and carries the
// export's processed_filenames and seen_data.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class Database;

class DatabaseImporter {
 public:
  DatabaseImporter(ThreadStruct* ts, const sstring& exportDirectory, Database* database);

  sstring exportDirectory;
  Database* database;
};

// Reads an export folder as the import does before it changes anything, and raises the
// import's error on the first fault: the item file of every normalized field of the
// current profile, then main_table.txt (its header line, the list of the fields it
// holds, and every line). The import itself runs this first.
void CheckImportFolder(ThreadStruct* ts, const sstring& exportDirectory);

// What is built from the main table after an import or a conversion: the database
// filters run over every row again, and with them the cross-reference tables.
void RebuildFiltersAndCrossReferences(ThreadStruct* ts);
