// Seen-data checksums: how an update recognises log data that an earlier run already
// processed. Each distinct start of log data (a file, or the output of a command) has a
// record: the MD5 of its first bytes (at most 16384) and how many of its bytes were
// delivered or skipped so far. LogSource::Read (log_source_read.cpp) compares the first
// block of every file with the records and skips what was processed before, so only
// data appended since then reaches the parser.
//
// One list per process, created and loaded from the profile database's database_info
// (its seen_data node) by the first Read, and written back by SaveSeenDataChecksums when
// the log-reading loop has finished.
#pragma once

#include <cstdint>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class Mutex;

// The largest number of leading bytes a record's checksum covers.
constexpr int64_t kMaximumBytesChecksummed = 16384;

struct SeenDataRecord {
  // 32 lowercase hex digits: the MD5 of the data's first bytes_checksummed bytes.
  sstring checksum;
  int64_t bytes_checksummed = 0;
  // Bytes of that data (counted after charset conversion) delivered or skipped so far.
  int64_t bytes_already_processed = 0;
  // The file the data was last read from. A file is matched to the record of its own
  // name first, so two files that start alike keep a record each.
  sstring log_filename;

  // Not saved: the read (a top-level source's serial) and the file in it
  // (LogReadState::files_started) that this record belongs to during the current read.
  // Another file of the same read never takes it over.
  uint64_t claimed_by_source = 0;
  int64_t claimed_file = -1;
};

// Creates the list when the process has none yet: empty, then one record per subnode
// of database_info's seen_data node (when the profile database is there). A record that
// lacks a key raises the configuration lookup's error and leaves no list behind.
void EnsureSeenDataListLoaded(ThreadStruct* ts);
// The process's list (created by EnsureSeenDataListLoaded); null before.
std::vector<SeenDataRecord>* GetSeenDataList();
// Drops the list; the next Read loads it again from database_info.
void ForgetSeenDataList();

// Records how far the data that starts with checksum has been processed. *record is the
// record the data is tied to (-1 when none yet): it is brought up to date (bytes
// processed, file name) when it still carries that checksum; otherwise the record with
// the same checksum and file name is, or a new one is appended. *record then names it.
// An empty checksum changes nothing.
void UpdateSeenDataRecord(ThreadStruct* ts, const sstring& checksum, int64_t bytesChecksummed,
                          int64_t bytesProcessed, const sstring& fileName, int64_t* record);

// Ties the record to a file of one read (the source's serial and the file's number), so
// that no other file of that read takes it for its own.
void ClaimSeenDataRecord(int64_t record, uint64_t source, int64_t file);

// Held around every use of the list.
Mutex& SeenDataListMutex();

// Writes the list into database_info's seen_data node (replacing what was there) and
// saves database_info.
void SaveSeenDataChecksums(ThreadStruct* ts);
