// LogSource::Read and LogSource::SkipPreviouslySeenData: the shared read with the
// seen-data check. The first block of every file is compared with the seen-data
// records; when the file's start was seen before, the bytes processed then are skipped.

#include <cstring>
#include <utility>
#include <vector>

#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/log_source.h"
#include "log/log_source_services.h"
#include "log/multiple_log_source.h"
#include "log/seen_data.h"

namespace {

int ReadDebugCategory() {
  static const int category = DebugCategoryOfLetter('l');
  return category;
}

// Checksums of one block over the lengths the records ask for, each computed once.
class BlockChecksums {
 public:
  BlockChecksums(ThreadStruct* ts, const char* block) : ts_(ts), block_(block) {}
  const sstring& Over(int64_t length) {
    for (auto& known : known_) {
      if (known.first == length) return known.second;
    }
    known_.emplace_back(length, LogSource::ComputeSkipChecksum(ts_, block_, length));
    return known_.back().second;
  }

 private:
  ThreadStruct* ts_;
  const char* block_;
  std::vector<std::pair<int64_t, sstring>> known_;
};

// The skip buffer, freed however the skip ends; the skipping mark is cleared likewise.
struct SkipScope {
  LogReadState* state;
  char* buffer;
  SkipScope(ThreadStruct* ts, LogReadState* s)
      : state(s), buffer(static_cast<char*>(MM_ALLOCATE(ts, 100002, "Allocating skip buffer"))) {}
  ~SkipScope() {
    state->skipping = false;
    MM_FREE(buffer);
  }
  SkipScope(const SkipScope&) = delete;
  SkipScope& operator=(const SkipScope&) = delete;
};

}  // namespace

int64_t LogSource::Read(char* buffer, int64_t length) {
  LogReadState* state = &read_state;
  if (length <= 0) return 0;
  EnsureSeenDataListLoaded(ts);
  for (;;) {
    int64_t bytesBefore = state->bytes_read;
    sstring nameBefore = state->log_filename;
    int64_t n = ReadConverted(state, buffer, length);

    if (IsAtStartOfFile(state) && !state->checksum.IsEmpty()) {
      // A new file began while the previous file's record was still open: it gets the
      // count of that file.
      UpdateSeenDataRecord(ts, state->checksum, state->bytes_checksummed, bytesBefore, nameBefore,
                           &state->seen_record);
      ClaimSeenDataRecord(state->seen_record, source_serial, state->checksum_file);
      state->checksum = sstring();
      state->seen_record = -1;
    }
    state->bytes_read += n;
    if (n < length && !state->checksum.IsEmpty()) {
      UpdateSeenDataRecord(ts, state->checksum, state->bytes_checksummed, state->bytes_read,
                           state->log_filename, &state->seen_record);
      ClaimSeenDataRecord(state->seen_record, source_serial, state->checksum_file);
    }
    if (n == 0 || !state->check_pending) {
      state->at_file_start = false;
      if (n > 0 && state->resume_inside_line && (n = DropRestOfCountedLine(buffer, n)) == 0) continue;
      return DeliverBlock(buffer, n, length);
    }

    // Compare the block with the records.
    std::ostream* debug = nullptr;
    BlockChecksums checksums(ts, buffer);
    int64_t chosen = -1;
    int64_t processed = 0;
    {
      MutexLockHolder hold(SeenDataListMutex());
      EnsureSeenDataListLoaded(ts);
      std::vector<SeenDataRecord>& list = *GetSeenDataList();
      bool chosenOwnName = false;
      int64_t chosenLength = 0;
      for (size_t i = 0; i < list.size(); i++) {
        const SeenDataRecord& record = list[i];
        int64_t covered = record.bytes_checksummed;
        if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr) {
          *debug << "Checking this log data against checksum " << record.checksum.text << ", size " << covered
                 << ", processed size " << record.bytes_already_processed << "\n";
        }
        if (covered < 1 || covered > kMaximumBytesChecksummed || covered > n) continue;
        const sstring& blockChecksum = checksums.Over(covered);
        if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr)
          *debug << "Got checksum of first " << covered << " bytes: " << blockChecksum.text << "\n";
        if (!state->skip_seen_data || !(blockChecksum == record.checksum)) continue;
        // A record of another name is taken only when no other file of this read has
        // it: a file renamed by log rotation finds its record, while two files that
        // start alike each keep their own.
        bool ownName = record.log_filename == state->log_filename;
        if (!ownName && record.claimed_by_source == source_serial && record.claimed_file != state->files_started)
          continue;
        debug = ts->DebugLine(ReadDebugCategory());
        if (debug != nullptr) *debug << "Checksum matches\n";
        bool better = chosen < 0 || (ownName && !chosenOwnName) ||
                      (ownName == chosenOwnName && covered > chosenLength);
        if (chosen >= 0 && debug != nullptr) {
          debug = ts->DebugLine(ReadDebugCategory());
          if (better) {
            *debug << "We've already seen a matching checksum, but we'll use this one instead, because it has "
                      "more bytes checksummed\n";
          } else {
            *debug << "We've already seen a matching checksum, and it has more bytes checksummed than this "
                      "one, so we won't use this one\n";
          }
        }
        if (better) {
          chosen = static_cast<int64_t>(i);
          chosenOwnName = ownName;
          chosenLength = covered;
        }
      }
      if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr) *debug << "Done looking at checksums\n";

      if (chosen >= 0) {
        SeenDataRecord& record = list[static_cast<size_t>(chosen)];
        if (record.bytes_checksummed < kMaximumBytesChecksummed && record.bytes_checksummed < n) {
          // The record covers more of the data from now on.
          int64_t extended = n < kMaximumBytesChecksummed ? n : kMaximumBytesChecksummed;
          if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr) {
            *debug << "We've now read " << n << " into a block where we had previously checksummed only the first "
                   << record.bytes_checksummed << "; extending the checksum of the block to " << extended << "\n";
          }
          record.checksum = checksums.Over(extended);
          record.bytes_checksummed = extended;
          if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr) {
            *debug << "Extended checksum " << record.checksum.text << " (" << extended
                   << " bytes checksummed: " << record.checksum.text << "\n";
          }
        }
        state->checksum = record.checksum;
        state->bytes_checksummed = record.bytes_checksummed;
        state->seen_record = chosen;
        state->checksum_file = state->files_started;
        record.claimed_by_source = source_serial;
        record.claimed_file = state->files_started;
        processed = record.bytes_already_processed > 0 ? record.bytes_already_processed : 0;
      }
    }

    if (chosen < 0) {
      // Data not seen before: the file is known by its first bytes from now on.
      if (state->at_file_start) {
        int64_t covered = n < kMaximumBytesChecksummed ? n : kMaximumBytesChecksummed;
        state->checksum = checksums.Over(covered);
        state->bytes_checksummed = covered;
        state->seen_record = -1;
        state->checksum_file = state->files_started;
      }
      state->check_pending = false;
      state->at_file_start = false;
      return DeliverBlock(buffer, n, length);
    }

    if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr) {
      *debug << "Detected previously seen log data; " << processed << " bytes of this data has already been processed\n";
    }
    // One check per file: blocks further on are never compared with the records, where
    // a record of a short start could match by chance and skip data never read.
    state->at_file_start = false;
    state->check_pending = false;
    if (n < processed) {
      int64_t toSkip = processed - n;
      if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr)
        *debug << "Skipping " << toSkip << " bytes of this log data\n";
      // Only what was there counts: a file shorter now than the count recorded for it
      // is counted as long as it is.
      state->bytes_read += SkipPreviouslySeenData(state, toSkip);
      ResumeAfter(state, state->last_skipped_byte);
      if ((debug = ts->DebugLine(ReadDebugCategory())) != nullptr)
        *debug << "Done skipping " << toSkip << " bytes of this log data\n";
      continue;
    }
    ResumeAfter(state, processed > 0 ? buffer[processed - 1] : '\n');
    if (n > processed) {
      memmove(buffer, buffer + processed, static_cast<size_t>(n - processed));
      int64_t rest = n - processed;
      if (state->resume_inside_line && (rest = DropRestOfCountedLine(buffer, rest)) == 0) continue;
      return DeliverBlock(buffer, rest, length);
    }
  }
}

// Where the data processed before ends with last: inside a line (its rest is passed
// over), after a CR (a LF at the front of the new data ends the same line: the file was
// read between the two bytes of a CR LF), or after a LF.
void LogSource::ResumeAfter(LogReadState* state, char last) {
  state->resume_after_cr = last == '\r';
  state->resume_inside_line = last != '\n';
}

// Hands a block to the caller. Where the file delivered before ended without a line
// end, a line end is put in front of the first block of the next file (or returned
// alone at the end of the data), so that the two lines stay apart. It is not counted as
// a byte of either file.
int64_t LogSource::DeliverBlock(char* buffer, int64_t count, int64_t length) {
  LogReadState* state = &read_state;
  if (count == 0) {
    if (state->delivered_line_end) return 0;
    buffer[0] = '\n';
    state->delivered_line_end = true;
    return 1;
  }
  if (!state->delivered_line_end && state->files_started != state->delivered_file) {
    if (count == length) {
      // No room for one more byte: the last one is read again with the next block.
      converted_pending.insert(converted_pending.begin(), buffer[count - 1]);
      count--;
      state->bytes_read--;
    }
    memmove(buffer + 1, buffer, static_cast<size_t>(count));
    buffer[0] = '\n';
    count++;
  }
  char last = buffer[count - 1];
  state->delivered_line_end = last == '\n' || last == '\r';
  state->delivered_file = state->files_started;
  return count;
}

int64_t LogSource::DropRestOfCountedLine(char* buffer, int64_t count) {
  LogReadState* state = &read_state;
  int64_t end = 0;
  if (state->resume_after_cr) {
    // The line's CR ended the block before: its LF, if it has one, comes now.
    if (buffer[0] == '\n') end = 1;
  } else {
    while (end < count && buffer[end] != '\n' && buffer[end] != '\r') end++;
    if (end == count) return 0;
    end++;
    // A CR LF pair ends the line together, also when the block ends between the two.
    if (buffer[end - 1] == '\r') {
      if (end == count) {
        state->resume_after_cr = true;
        return 0;
      }
      if (buffer[end] == '\n') end++;
    }
  }
  if (std::ostream* debug = ts->DebugLine(ReadDebugCategory()))
    *debug << "Passed over " << end << " bytes that continue a line already processed\n";
  state->resume_inside_line = false;
  state->resume_after_cr = false;
  memmove(buffer, buffer + end, static_cast<size_t>(count - end));
  return count - end;
}

int64_t LogSource::SkipPreviouslySeenData(LogReadState* state, int64_t count) {
  const LogSourceServices& services = GetLogSourceServices();
  if (ts->progressMeter != nullptr && services.setCurrentStepDescription != nullptr) {
    services.setCurrentStepDescription(
        ts, sstring(ExpandLangExpression(ts, "$lang_stats.progress.skipping_previously_seen_data")));
  }
  std::ostream* debug = ts->DebugLine(ReadDebugCategory());
  if (debug != nullptr) *debug << "Skipping " << count << " bytes of previously-seen log data\n";
  if (SkipBySeeking(state, count)) return count;
  SkipScope scope(ts, state);
  int64_t skipped = 0;
  while (count > 0) {
    state->skipping = true;
    state->end_reached_while_skipping = false;
    int64_t got = ReadConverted(state, scope.buffer, count < 100000 ? count : 100000);
    state->skipping = false;
    if (got > 0) state->last_skipped_byte = scope.buffer[got - 1];
    skipped += got;
    count -= got;
    if (state->end_reached_while_skipping || got == 0) break;
  }
  return skipped;
}

bool LogSource::SeekForwardInFile(int64_t, int64_t) { return false; }

// Seeking gives what reading would only where no layer changes, drops or holds back a
// byte on the way: no charset conversion, no UTF-16 decoding, nothing converted but not
// yet delivered, and the raw layer past the start of the file and not at its end. The
// source then checks that the skip ends inside the file at a line end, where reading
// would have stopped too; anything else is read as before.
bool LogSource::SkipBySeeking(LogReadState* state, int64_t count) {
  if (count <= 0 || state->skipping) return false;
  if (converter != reinterpret_cast<iconv_t>(-1) || !converted_pending.empty() || unconverted_count != 0) return false;
  LogSource* raw = this;
  if (IsMultiple()) raw = static_cast<MultipleLogSource*>(this)->CurrentChild();
  if (raw == nullptr || raw->IsMultiple()) return false;
  if (raw->utf16_mode || raw->raw_at_file_end || raw->raw_file_start_pending) return false;
  if (!raw->SeekForwardInFile(raw->held_length, count)) return false;
  // The held bytes lay before the new position: they were skipped with the rest.
  raw->held_length = 0;
  // A skip by seeking ends only right after a line end; a CR may yet be followed by LF.
  state->last_skipped_byte = raw->seek_end_byte;
  if (std::ostream* debug = ts->DebugLine(ReadDebugCategory()))
    *debug << "Skipped " << count << " bytes of previously-seen log data by moving the file position\n";
  return true;
}
