// LogSource: the abstract base of every log source. A source hands the raw bytes of a
// profile's log data to the log-reading loop block by block, one Read call per block,
// wherever the bytes come from. Every block passes these steps on its way from the
// subclass to the caller:
//
//   LowLevelRead   the subclass's bytes, one file at a time
//   ReadRaw        per file: UTF-8 byte-order mark removed, UTF-16 text (recognised by
//                  its byte-order mark) decoded, the unfinished last line of a file that
//                  may still grow held back
//   ReadConverted  conversion into the log charset when the profile asks for it; NUL
//                  bytes become "@"
//   Read           the seen-data check: data processed by an earlier run is skipped
//                  (log_source_read.cpp); a line end is added where a file's last line had
//                  none, so it never runs into the next file's first line
//
// What a subclass's LowLevelRead must do:
//   - deliver bytes of one file per call, at most the length asked for;
//   - before the first bytes of a new file, call StartNewFile and then
//     read_state->StartFile() (in that order; also for a file that turns out empty);
//   - return 0 once at the end of every file, and go on with the next file on the next
//     call; a file is never continued into the next within one call;
//   - when no data follows at all, set `ended` and return 0 (a source of one stream may
//     instead keep returning 0).
// While seen data is skipped the layers stop at the end of the current file by
// themselves; LowLevelRead need not look at read_state->skipping.
// Sources that are one stream (a command, standard input) never call StartFile: their
// data is one file that starts with the source.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The per-file read state. A multiple source passes its own state to its children, so
// their new-file events land where its Read looks.
struct LogReadState {
  // A new file (or the first data of the source) begins in the block being read.
  bool at_file_start = true;
  // The next block is to be compared with the seen-data records.
  bool check_pending = true;
  // Seen-data checksum of the current file's first bytes, and how many bytes it covers.
  sstring checksum;
  int64_t bytes_checksummed = 0;
  // Bytes of the current file delivered or skipped so far, counted after conversion.
  int64_t bytes_read = 0;
  // Whether data already processed may be skipped (set by the concrete constructors).
  bool skip_seen_data = false;
  // Name of the file being read.
  sstring log_filename;

  // Files started through this state so far: blocks read before and after a change
  // belong to different files.
  int64_t files_started = 0;
  // The seen-data record the current file is tied to (a position in the list), -1 when
  // none yet, and the file (files_started) the checksum above belongs to.
  int64_t seen_record = -1;
  int64_t checksum_file = -1;
  // Set while SkipPreviouslySeenData reads: the layers then stop at the end of a file
  // and raise end_reached_while_skipping instead of moving on.
  bool skipping = false;
  bool end_reached_while_skipping = false;
  // The last byte SkipPreviouslySeenData passed over.
  char last_skipped_byte = '\n';
  // The data processed before ended inside a line: a last line without a line end,
  // delivered because its file looked finished. What the file has added to that line
  // since then is passed over (the line was counted once already), up to its line end.
  // Also set, with resume_after_cr, where that data ended with a CR: a writer caught
  // between the CR and the LF of a CR LF adds the LF at the front of the new data.
  bool resume_inside_line = false;
  // That line's rest ended with a CR at the end of a block: a LF right after it is part
  // of the line's end.
  bool resume_after_cr = false;
  // What the caller of Read has been given so far: whether its last byte ended a line,
  // and the file (files_started) it belonged to.
  bool delivered_line_end = true;
  int64_t delivered_file = 0;
  // The block the raw layer just returned is already in the log charset (decoded
  // UTF-16), so the conversion layer passes it through.
  bool raw_block_in_log_charset = false;

  // A new file starts: it is checked against the seen-data records and counted from 0.
  void StartFile();
};

class LogSource {
 public:
  explicit LogSource(ThreadStruct* ts);
  virtual ~LogSource();
  LogSource(const LogSource&) = delete;
  LogSource& operator=(const LogSource&) = delete;

  // ---- Operations of every source ----
  // Prepares for reading from the beginning; starts the reading step.
  virtual void Open() = 0;
  // The next block (at most length bytes; the buffer has room for length + 1); 0 at the
  // end of the data. Never overridden.
  int64_t Read(char* buffer, int64_t length);
  // The subclass's raw bytes (see the contract above); 0 at the end of a file.
  virtual int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) = 0;
  // Reads and discards count bytes; returns how many were there to skip (fewer when
  // the data, or the current file, ends first). Never overridden.
  int64_t SkipPreviouslySeenData(LogReadState* state, int64_t count);
  // Moves the read position of the open file forward so that the next raw bytes start
  // `count` bytes past the `held` bytes already taken from it: true when done, false
  // where the source cannot (the bytes are then read and discarded). Only a source whose
  // file bytes reach the layers unchanged (a plain local file) can. A skip ends right
  // after a line end, which the source keeps in seek_end_byte.
  virtual bool SeekForwardInFile(int64_t held, int64_t count);
  // Releases what Open acquired; finishes the reading step. A second call does nothing.
  virtual void Close() = 0;
  // True when opening the source fills its match list.
  virtual bool OpenListsMatches() = 0;
  // Fills `matches`.
  virtual void ShowMatches() = 0;
  // Expanded text saying what is being read.
  virtual sstring GetReadingMessage() = 0;
  // Scans again for the matching files; the newest modification time among them
  // (seconds since 1970), 0 for sources without files.
  virtual int64_t RescanFiles() = 0;
  // Expanded text the progress display shows for the step.
  virtual sstring GetProgressLabel() = 0;
  // Name of the file or pseudo-file being read.
  virtual const char* GetCurrentFileName() = 0;
  // Total bytes to read, -1 when unknown.
  virtual double GetTotalSize() = 0;
  bool IsAtStartOfFile(LogReadState* state) { return state->at_file_start; }
  virtual bool HasMoreData();
  virtual bool IsMultiple() { return false; }
  // The data consists of local files whose pathnames GetLocalPathnames lists.
  virtual bool IsLocalFileSource() { return false; }
  virtual std::vector<sstring>& GetLocalPathnames(std::vector<sstring>& pathnames, ThreadStruct* ts);
  // Whether the file being read may still grow (a plain local file): its unfinished last
  // line is then held back, uncounted, so that the next update reads the whole line.
  // Data that cannot grow (compressed files, command output, downloads) is final: its
  // last line is delivered even without a line end.
  virtual bool CurrentFileMayGrow() { return false; }

  // ---- Services for subclasses and the log-reading loop ----
  // A new file is being delivered: volatile.processing_log_filename, the state's
  // log_filename, the loop's new-log-file flag, and the parsing-server feeder's pending
  // block is handed on so that no block mixes two files.
  void StartNewFile(ThreadStruct* ts, const char* fileName, LogReadState* state);
  // Start and finish this source's progress step ("reading_log_data", or
  // "reading_log_data__part_<n>"); nothing with no_progress or during a quiet read.
  void BeginReadingStep(double maximum);
  void EndReadingStep();
  sstring ReadingStepName() const;
  // A warning about the source's data (a file that cannot be read, a folder that cannot
  // be listed): kept by the task's progress display as the latest under its key, the
  // first under a key also going to the task log; on the debug output without a task.
  void ReportSourceWarning(const char* key, const sstring& text);
  // The raw adjustment layer and the charset conversion layer over it.
  int64_t ReadRaw(LogReadState* state, char* buffer, int64_t length);
  int64_t ReadConverted(LogReadState* state, char* buffer, int64_t length);
  // MD5 (32 lowercase hex digits) of the first length bytes as the seen-data records
  // take them (with log.processing.ignore_regexp_for_skip_checksum applied).
  static sstring ComputeSkipChecksum(ThreadStruct* ts, const char* data, int64_t length);

  // ---- Fields ----
  ThreadStruct* ts;
  LogReadState read_state;
  // Set by LowLevelRead when no data follows.
  bool ended = false;
  // Set by Close, cleared by Open.
  bool closed = false;
  // The source's place among the enabled entries of the profile's log sources.
  int64_t part_number = -1;
  bool no_progress = false;
  // The parsed log.processing.skip_file_expression, made when first needed.
  ConfigNode* skip_expression = nullptr;
  // File names (or a message-key text standing for the data) filled by ShowMatches.
  std::vector<sstring> matches;
  // Unique in the process; ties seen-data records to the read that claimed them.
  uint64_t source_serial;

 protected:
  // The line end that the last skip by SeekForwardInFile ended after (a CR or a LF).
  char seek_end_byte = '\n';
  // The charset the log data ends up in: the configured target of the conversion, or
  // UTF-8 without one.
  sstring log_charset = "UTF-8";

 private:
  // Hands a block to the caller of Read, ending the line of the file before when it had
  // no line end.
  int64_t DeliverBlock(char* buffer, int64_t count, int64_t length);
  // Sets where the next data resumes, after the last byte processed before.
  void ResumeAfter(LogReadState* state, char last);
  // Where the data resumes inside a line already counted (resume_inside_line), drops the
  // block's bytes up to and including the line's end; the bytes left.
  int64_t DropRestOfCountedLine(char* buffer, int64_t count);
  // Skips count bytes of the current file by moving its read position, where every layer
  // passes its bytes through unchanged; false when the bytes must be read instead.
  bool SkipBySeeking(LogReadState* state, int64_t count);

  // ---- Raw layer ----
  int64_t ReadFreshBytes(LogReadState* state, char* buffer, int64_t length);
  int64_t ReadFromFile(LogReadState* state, char* buffer, int64_t length);
  int64_t TakeHeldBytes(char* buffer, int64_t count);
  // Hands out held bytes after the end of a file; 0 when none is to be delivered.
  int64_t DeliverHeldAtFileEnd(char* buffer, int64_t length);
  int64_t ReadFileStart(LogReadState* state);
  void HoldBytes(const char* bytes, int64_t count);
  void EnsureHeldCapacity(int64_t capacity);
  // UTF-16 decoding of the current file into room bytes; 0 at the end of the file.
  int64_t ReadUTF16(LogReadState* state, char* buffer, int64_t room);
  int64_t DecodeUTF16Input(char* buffer, int64_t room);
  void ResetUTF16();

  // Bytes held back for the next block of the same file: the last byte of a full read,
  // or the unfinished last line of a file that may grow.
  char* held_bytes = nullptr;
  int64_t held_length = 0;
  int64_t held_capacity = 0;
  // LowLevelRead reported the end of a file; the next call handles held bytes first.
  bool raw_at_file_end = false;
  // A file has just ended: another 0 without a new file means the data has ended.
  bool raw_zero_means_end = false;
  // The next data is the first of a file (byte-order marks are looked for).
  bool raw_file_start_pending = true;

  // UTF-16 state of the current file: the decoder (from UTF-16LE or UTF-16BE into the
  // log charset), undecoded input, and decoded bytes that did not fit a tiny request.
  iconv_t utf16_decoder = reinterpret_cast<iconv_t>(-1);
  bool utf16_mode = false;
  bool utf16_input_ended = false;
  char* utf16_input = nullptr;
  int64_t utf16_input_length = 0;
  int64_t utf16_input_capacity = 0;
  std::string utf16_overflow;

  // ---- Conversion layer ----
  // Converts the unconverted bytes (at the start of the preconversion buffer) into
  // buffer; returns the bytes written.
  int64_t ConvertPending(char* buffer, int64_t length);
  void EnsurePreconversionCapacity(int64_t needed, int64_t chunk);
  // Whether the conversion stopped because the output was full (the unconverted bytes
  // are then whole characters) rather than at an incomplete character.
  bool conversion_output_full = false;
  iconv_t converter = reinterpret_cast<iconv_t>(-1);
  char* preconversion_buffer = nullptr;
  int64_t preconversion_capacity = 0;
  int64_t unconverted_count = 0;
  // Converted bytes not yet delivered (a request smaller than one character, or a byte
  // Read handed back).
  std::string converted_pending;

  friend class MultipleLogSource;
};

// Every NUL byte of the block becomes "@".
void ReplaceNulBytes(char* buffer, int64_t count);
