// Whole files that an update need not read again, and dates taken from file names.
//
// The sources that read files one by one from a list ask ShouldSkipLogFile before they
// open a file and call MarkFileAsProcessed once they have read it to its end. A file is
// skipped when the profile skips processed names on updates and its name is recorded in
// the profile database's database_info (node processed_filenames), or when the
// profile's log.processing.skip_file_expression says so.
//
// For logs whose lines carry no date, ExtractGlobalDateFromFilename takes the date from
// the name of each file as it starts.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class LogSource;
struct LogReadState;

// The name under which a pathname is recorded in processed_filenames: ASCII letters
// (in their own case) and digits stay, every other byte, and "X" itself, becomes "X"
// followed by two lowercase hexadecimal digits. Pathnames that differ in case, or in any
// byte, never share a name.
sstring EncodeProcessedFileName(const sstring& pathname);

// Whether the pathname is recorded as processed (false without a profile database).
bool IsFileAlreadyProcessed(ThreadStruct* ts, const sstring& pathname);

// Records the pathname as processed when the state says that bytes of it were read
// (delivered or skipped); an empty file is not recorded. database_info is not saved
// here: that happens with the seen-data records at the end of reading.
void MarkFileAsProcessed(ThreadStruct* ts, const sstring& pathname, LogReadState* state);

// Whether the source is to pass over the file: on an update (the state's skip flag) with
// log.processing.skip_processed_filenames_on_update when the name is recorded, or when
// log.processing.skip_file_expression is true for it. False without a profile. The
// expression sees the pathname as the variable pathname and as volatile.pathname; its
// code is kept in the source and its errors reach the caller.
bool ShouldSkipLogFile(LogSource* source, ThreadStruct* ts, LogReadState* state, const sstring& pathname);

// When the loop has compiled log.format.global_date_filename_regular_expression and it
// matches the file name, the text of its first group becomes the global date.
void ExtractGlobalDateFromFilename(ThreadStruct* ts, const sstring& fileName);
