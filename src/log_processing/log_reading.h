// The log-reading loop: from a profile's log source to accepted log entries.
//
// ProcessLogs reads the profile's whole log source; ReadLog reads one source from its
// first to its last byte in blocks, in a buffer that grows (doubling, up to
// log.processing.maximum_read_block_size) while a single line does not fit;
// ProcessLogBlock cuts the data of the buffer into lines in place (line ends become NUL
// bytes) and hands each line to ProcessLogLine. A line may run across block borders (a
// CR LF split over two blocks is one line end); the last line of the data counts also
// without a line end. ProcessLogLine recognises format (header) lines, global-date
// lines and comments and turns data lines into pooled log entries, which
// ProcessLogEntry filters and AcceptLogEntry hands to exactly one sink: a line of the
// process_logs output, a parsing server's record, or a main-table row through the
// installed MainTableRowReceiver.
//
// InitializeLogReading and FinishLogReading frame every read: checks of the profile's
// fields and language texts, global-date expressions, the filter initialisation and
// finalisation code, collected entries, seen-data checksums and the table loader.
//
// One thread reads logs per globals object; the pool and the counters of the globals
// are used without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class LogSource;
class LogEntry;
class ParsingServerFeeder;

// ---- The loop ----
// build: accepted entries go to a sink; sample: lines only feed log-format detection
// and the filter preprocessor, and reading stops after sampleLineLimit + 1 lines;
// skipSeenData: data processed by an earlier run is skipped.
void ProcessLogs(ThreadStruct* ts, bool build, bool sample, bool skipSeenData);
// Reads the source (owned from here on: it is closed and deleted at the end, also when
// the read fails).
void ReadLog(ThreadStruct* ts, LogSource* source, bool build, bool sample, bool skipSeenData);
// Cuts the data from cursor to dataEnd into lines; returns when the data is used up (a
// partial line stays between lineStart and dataEnd) or the sample limit is reached.
// The state after bytesRead is ReadLog's and carries over blocks.
void ProcessLogBlock(ThreadStruct* ts, char* bufferStart, char*& cursor, char* dataEnd, char*& lineStart,
                     int64_t bytesRead, char& lastCharacter, bool sample, int64_t& lineNumber, bool& inQuotes);

// The end of the line that starts at from: the first NUL, or the first CR or LF that
// ends a line (not one inside quotes when newlines may be quoted there, nor the LF of a
// CR LF), else end; the quote state and the last character scanned carry over blocks.
// (ProcessLogBlock's; declared here for its tests.)
char* FindLineEnd(char* from, char* end, char& lastCharacter, bool& inQuotes, bool newlinesInQuotes);
// Whether FindLineEnd passes runs sixty-four characters a step where the processor has
// AVX2 (on; the tests turn it off to hold it to the narrower steps).
extern bool gWideLineEndSearch;
// What the reader finds in a run of whole lines that it may hand to parsing threads as
// read, from a line's start to end (the bytes behind end up to a NUL may be read): the
// lines that the line-end search cuts there without quoted newlines (a CR, LF or NUL
// ends a line, a CR LF once), the CR LFs among their ends, and whether a line begins as
// one that the reader handles itself may (a format, date or comment line, a "!!"
// line). (Declared here for its tests.)
struct WholeLinesCount {
  int64_t lines = 0;
  int64_t crLfs = 0;
  bool plain = true;
};
WholeLinesCount CountWholeLines(const char* from, const char* end);
// Whether that count passes sixty-four characters a step where the processor has AVX2
// (on; the tests turn it off to check the narrower scan).
extern bool gWideWholeLinesScan;

// ---- One line ----
// line is NUL-terminated and length bytes long; it may be changed in place.
void ProcessLogLine(ThreadStruct* ts, char* line, bool sample, const int64_t& lineNumber, int64_t length);
// The read buffer [start, end) of this thread's reader (or the block a parsing thread
// parses): a data line that lies in it with LogEntry::kInPlaceLineSlack readable bytes
// after its terminator is read in place by its entry (which copies it when something
// holds the entry past the line). The buffer must stay where it is, its lines
// unchanged, while a line of it is processed. A null start: no such buffer.
void SetInPlaceLineRegion(const char* start, const char* end);
// Puts back the region that was set when it was made, as it goes.
class InPlaceLineRegion {
 public:
  InPlaceLineRegion();
  ~InPlaceLineRegion();
  InPlaceLineRegion(const InPlaceLineRegion&) = delete;
  InPlaceLineRegion& operator=(const InPlaceLineRegion&) = delete;

 private:
  uintptr_t start_;
  uintptr_t end_;
};
// True when the line matched the profile's global-date expression (its first group
// became the global date).
bool CheckGlobalDateLine(ThreadStruct* ts, const char* line, int64_t lineNumber);

// ---- Entries ----
// The date test of every entry: its stored date_time text (length bytes) is the
// system's one date form, dd/Mon/yyyy hh:mm:ss, naming a real second (an unknown month,
// 31/Feb or hour 99 would be stored as another one), and not in 1970.
bool DateTimeTextPasses(const char* text, size_t length);
LogEntry* GetPooledLogEntry(ThreadStruct* ts);
void ReleaseLogEntry(ThreadStruct* ts, LogEntry* entry);
// Filters the entry (started with LogEntry::SetLine) and accepts it or gives it back.
void ProcessLogEntry(ThreadStruct* ts, LogEntry* entry);
// Writes the entry to its sink and gives it back to the pool (unless the collected
// entries hold it). An entry with a value that cannot be stored (a numeric field that
// is no number, or does not fit its column) is rejected there instead, on every path
// alike, and reported.
void AcceptLogEntry(ThreadStruct* ts, LogEntry* entry);
// How many rejected lines a read reports as warnings; the rest are only counted (among
// the lines processed, not the entries accepted).
inline constexpr int64_t kRejectedLineWarnings = 10;
// Reports a rejected line (its warning text, expanded) while fewer than
// kRejectedLineWarnings were reported in this read: as a warning of the task (the task
// log and the progress display), or, in a parsing server, to the master with the reply.
void ReportRejectedLine(ThreadStruct* ts, const sstring& text);

// Where an accepted entry becomes a main-table row (when neither the process_logs
// output nor a parsing server takes it). The default adds the row to the current
// database (Database::AddMainTableRow).
class MainTableRowReceiver {
 public:
  virtual ~MainTableRowReceiver() = default;
  virtual void AddRow(ThreadStruct* ts, LogEntry* entry) = 0;
};
// Installs the receiver (process-wide; not owned; null: the default) and returns the
// one installed before.
MainTableRowReceiver* SetMainTableRowReceiver(MainTableRowReceiver* receiver);

// Frees every entry of the pool (at the end of a read, also a failed one).
void FreeLogEntryPool(ThreadStruct* ts);

// A file that a parsing server read by itself (file-by-file distribution) has had its
// result merged: it is recorded in processed_filenames and the database information is
// saved. Only then does an update skip it.
void MarkFileParsedByServer(ThreadStruct* ts, const sstring& pathname);

// True when an update's read of the profile's log source, skipping the data processed
// before, would find nothing: every enabled entry of log.source is a local source, no
// file of them holds a byte past what the seen-data records count, reading them to their
// ends would leave the records as they are, and nothing else would come from the read
// (no collected entries saved for it, no filter initialisation or finalisation code, no
// file-by-file distribution with its own bookkeeping). It reads the files as the update
// would but writes nothing: the process's seen-data records are as before afterwards.
// Any error of the look answers false (the update's own read then meets it).
bool LogSourceHoldsNothingNew(ThreadStruct* ts);

// ---- Set-up and end of a read ----
void InitializeLogReading(ThreadStruct* ts, bool build, bool sample);
void FinishLogReading(ThreadStruct* ts, bool sample, bool saveSeenData);
// Whether log.processing.distributed.method asks for parsing servers on this machine.
bool DistributedParsingApplies(ThreadStruct* ts);
// Whether a parsing-server feeder may be made now. Never for a profile whose log filters
// collect entries under keys: the lines of one event may fall into blocks parsed apart,
// and what is still open at the end is finished by the reading process alone, so such
// a profile is parsed here whatever method it names.
bool IsDistributedParsingEnabled(ThreadStruct* ts, bool sample);
// Whether the profile's filter code calls a built-in that gathers entries under a key.
bool LogFiltersCollectEntries(ThreadStruct* ts);
// Says once, in the read's output, that the method's parsers are left unused because
// the filters collect entries (nothing when the method would not distribute anyway).
void NoteCollectedEntriesParsedHere(ThreadStruct* ts);
// Makes the thread's feeder when distributed parsing is enabled and it has none.
void InitParsingServerFeeder(ThreadStruct* ts, bool sample);
// Whether the method is "auto": parsing threads of this process, as many as pay.
bool IsAutoParsingMethod(ThreadStruct* ts);
// The number of parsing threads "auto" takes for reading the source: none for a log too
// small to keep them busy or when fewer than two processors stand idle beside the
// reading and the storing thread, never more than the reading thread keeps fed; the
// configured number_of_servers when the profile gives one.
int64_t ChooseAutoParsingThreads(ThreadStruct* ts, LogSource* source);
// What that choice is made from, and the choice itself (exposed for tests).
struct AutoParsingFacts {
  // The profile's number_of_servers; -1 when it gives none.
  int64_t configured = -1;
  // The processors this process may run on.
  int64_t processors = 1;
  // How many processors stood idle over a short sample while the reading thread ran;
  // -1 when the system does not tell.
  double idleProcessors = -1;
  // The size of a local file source and the block a parser is given; -1 when the
  // source's size is not known.
  int64_t logBytes = -1;
  int64_t blockSize = 1024 * 1024;
};
int64_t AutoParsingThreadsFor(const AutoParsingFacts& facts);

// Makes the thread's parsing-server feeder (configures, spawns and connects the
// servers). None is installed while this build has no parsing servers: every read then
// takes one processor.
using ParsingServerFeederFactory = ParsingServerFeeder* (*)(ThreadStruct* ts);
ParsingServerFeederFactory SetParsingServerFeederFactory(ParsingServerFeederFactory factory);

// Installs what the collected entries and the log sources need from the loop (the pool,
// acceptance, the counters and the global date); run once at start-up.
void InstallLogReadingServices();
