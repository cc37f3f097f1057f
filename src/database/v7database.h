// Databases of version 7, read for their conversion: each is written as an export folder
// (see database_exporter.h), which the import then loads into the profile's database.
//
// A version-7 file database (<folder>/):
//
//   main_table/<S>/table.dat   segment S of the main table, S = 0, 1, 2, ... (the first
//                              missing number ends the table): fixed-size entries, no
//                              header, one little-endian slot per database field in the
//                              profile's field order, no padding
//   items/<field name>/        the dictionary of a field
//   config                     copied into the export folder as it is
//
// Slots: none for a field whose name begins with "ssession", 16 bytes for a unique
// field, else 8 bytes: the date/time value (seconds since 1970), an item number, an
// integer (all signed 64-bit) or an IEEE 754 double.
//
// A version-7 MySQL database: <field>itemnum tables (item number, item; bottomleveldate
// for date_time) and the main table logfile.
//
// Both readers take the field list from the profile's configuration, which must describe
// the version-7 fields in their order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class V7MainTable;

class V7Database {
 public:
  // folder: the database folder, with or without a trailing "/"; empty: Databases/
  // <profile name> of the data directory.
  V7Database(ThreadStruct* ts, const sstring& folder);
  ~V7Database();
  V7Database(const V7Database&) = delete;
  V7Database& operator=(const V7Database&) = delete;

  // The main-table reader, made on first use.
  V7MainTable* GetMainTable(ThreadStruct* ts);

  // Ending in "/".
  sstring databaseDirectory;
  std::unique_ptr<V7MainTable> mainTable;
  // By database field: the slot's offset in an entry; kNoSlot for a field without one.
  static constexpr uint64_t kNoSlot = UINT64_MAX;
  std::vector<uint64_t> slotOffsets;
  std::vector<uint64_t> slotSizes;
  uint64_t entrySize = 0;
};

class V7MainTable {
 public:
  V7MainTable(ThreadStruct* ts, V7Database* database, const sstring& folder);
  ~V7MainTable();
  V7MainTable(const V7MainTable&) = delete;
  V7MainTable& operator=(const V7MainTable&) = delete;

  // <main table folder><segment>/table.dat
  sstring GetSegmentPath(ThreadStruct* ts, int64_t segment);
  // Copies entry number entry of the segment into buffer (entrySize bytes). Entries are
  // read through a window of kWindowEntries entries.
  void ReadEntry(ThreadStruct* ts, int64_t segment, int64_t entry, unsigned char* buffer);

  static constexpr int64_t kWindowEntries = 65536;
  ThreadStruct* threadStruct;
  V7Database* database;
  // Ending in "/".
  sstring mainTableDirectory;
  sstring segmentPath;
  FILE* segmentFile = nullptr;
  int64_t openSegment = -1;
  int64_t numberOfSegments = 0;
  std::vector<unsigned char> window;
  // The entries the window holds: first to one past the last (empty at first).
  int64_t windowStart = 1;
  int64_t windowEnd = 0;
  int64_t maximumSegmentSize = 0;
};

// Little-endian slot values.
int64_t V7SlotInteger(const unsigned char* slot);
double V7SlotDouble(const unsigned char* slot);

// Writes the version-7 file database in v7Folder as an export folder.
void export_v7_database(ThreadStruct* ts, const sstring& v7Folder, const sstring& exportFolder);
// Writes the version-7 MySQL database of that name (on the profile's server) as an
// export folder.
void export_v7_sql_database(ThreadStruct* ts, const sstring& exportFolder, const sstring& v7DatabaseName);
