// Where a profile's database keeps its files, as its configuration says: the database
// directory and its main folder, and the thread's name for the main table. Every layer
// that keeps files of the database (its log-format notes, its tables, the database
// itself) finds them here.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// The profile's database directory, ending in "/". A text holding both "{=" and "=}"
// is expanded as a Tarvic text first; "\" reads as "/". Without a profile it raises
// ERROR_INTERNAL_MISC; a profile name that cannot be a folder name raises
// ERROR_INVALID_FILE_NAME.
sstring get_database_directory(ThreadStruct* ts);
// The database directory + "main/".
sstring get_main_database_directory(ThreadStruct* ts);
// The thread's main table name ("main_table" unless the thread set another).
sstring get_main_table_name(ThreadStruct* ts);
