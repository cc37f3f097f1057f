// The text export of a profile's database, and the pieces of its folder format that the
// import and the version-7 conversion share.
//
// An export folder holds:
//
//   itemnums/dbfieldnum_<N>.txt   the dictionary of database field N ("<n>=<text>" per
//                                 line, CR LF; "%", LF and CR in a text as %25, %0A, %0D)
//   main_table.txt                a header line naming the main-table fields, each name
//                                 followed by ","; "bottomleveldate" follows the date/time
//                                 field. Then one line per row, each value followed by ","
//   database_fields.cfg           the profile's database.fields, for the record
//   database_info.cfg             processed_filenames and seen_data of the database, so
//                                 that an update after the import reads no log twice
//
// Values of main_table.txt by field type: integers, unique values and item numbers as
// signed decimal; floats as "%.17g", so that they come back bit for bit; the date/time
// field as seconds since 1970 followed by its bottom-level item number; texts of
// unnormalized_string fields with "%", LF, CR and "," escaped as %25, %0A, %0D and %2C.
// Lines end in CR LF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class Database;

// Writes the whole export into exportDirectory (made when missing; its parent must
// exist). Raises on every failure; a partly written folder stays as it is.
class DatabaseExporter {
 public:
  DatabaseExporter(ThreadStruct* ts, const sstring& exportDirectory, Database* database);

  sstring exportDirectory;
  Database* database;
};

// One main-table field as the export folder lays it out.
struct ExportColumn {
  int64_t databaseFieldNum = 0;
  sstring name;
  int32_t type = 0;
  // The field whose column comes with a date_time column: two values in each line.
  bool dateTime = false;
};

// The main-table fields in database-field order.
std::vector<ExportColumn> MainTableExportColumns(ThreadStruct* ts);
// The header line (without its line end) for the columns.
std::string ExportHeaderLine(const std::vector<ExportColumn>& columns);

// A float as the export writes it (17 significant digits).
std::string ExportFloatText(double value);
// A text of an unnormalized_string field as the export writes it, and back.
std::string EscapeExportText(const char* text);
std::string UnescapeExportText(const std::string& text);

// The paths inside an export folder.
sstring ExportItemnumsPath(const sstring& exportDirectory, int64_t databaseFieldNum);
sstring ExportMainTablePath(const sstring& exportDirectory);

// A text file of the export being written. Every failed open, write or close raises
// "Error writing file <path>: <reason>" (or "Error closing file ..."), so an export
// never looks complete when it is not. Lines end in CR LF.
class ExportTextFile {
 public:
  ExportTextFile(ThreadStruct* ts, const sstring& path);
  // Closes quietly when Close was not called (an error is on its way).
  ~ExportTextFile();
  ExportTextFile(const ExportTextFile&) = delete;
  ExportTextFile& operator=(const ExportTextFile&) = delete;

  void Write(const std::string& text);
  void WriteLine(const std::string& text) { Write(text + "\r\n"); }
  void Close();

 private:
  ThreadStruct* ts;
  sstring path;
  FILE* file = nullptr;
};

// Writes the database's processed_filenames and seen_data into the export folder.
void ExportProcessedDataRecord(ThreadStruct* ts, const sstring& exportDirectory);
