// The log-reading loop: blocks from the source, lines cut in place, each line handed to
// the line processing.
#include "log_processing/log_reading.h"

#include <regex.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/write_database.h"
#include "log/log_entry.h"
#include "log/log_format_autodetection.h"
#include "log/log_source.h"
#include "log/log_source_factory.h"
#include "log/log_source_services.h"
#include "log/multiple_log_source.h"
#include "log/processed_files.h"
#include "log/seen_data.h"
#include "log_processing/collected_entries.h"
#include "log_processing/dns_lookup_queue.h"
#include "log_processing/parsing_server.h"

namespace {

constexpr int64_t kDefaultBlockSize = 16384;
constexpr int64_t kDefaultMaximumBlockSize = 1048576;
// Smaller blocks could leave no room for a byte behind a kept partial line.
constexpr int64_t kSmallestBlockSize = 16;

// A byte size of the profile's log.processing, or the fallback when the key is absent or
// empty.
int64_t ProcessingByteSize(ThreadStruct* ts, const char* key, int64_t fallback) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) return fallback;
  ConfigNode* node = profile->GetSubnode(ts, (std::string("log.processing.") + key).c_str(), false, false, false, false);
  if (node == nullptr) return fallback;
  const char* text = node->GetStringValue(ts);
  if (text == nullptr || *text == 0) return fallback;
  return ParseByteSize(ts, text);
}

bool ProfileBool(ThreadStruct* ts, const char* path) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) return false;
  ConfigNode* node = profile->GetSubnode(ts, path, false, false, false, false);
  return node != nullptr && node->GetBoolValue(ts);
}

// A source without data: what a profile whose log.source has no entries reads.
class EmptyLogSource : public LogSource {
 public:
  explicit EmptyLogSource(ThreadStruct* t) : LogSource(t) {}
  void Open() override { closed = false; }
  int64_t LowLevelRead(LogReadState*, char*, int64_t) override {
    ended = true;
    return 0;
  }
  void Close() override { closed = true; }
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override {}
  sstring GetReadingMessage() override { return sstring("Reading an empty log source"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring(); }
  const char* GetCurrentFileName() override { return ""; }
  double GetTotalSize() override { return 0; }
};

// The empty-source rule: an error, or with log.processing.allow_empty_log_source a
// warning.
void ApplyEmptySourceRule(ThreadStruct* ts, LogSource* source) {
  if (!ProfileBool(ts, "log.processing.allow_empty_log_source"))
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_DATA_IN_LOG_SOURCE");
  sstring text(ExpandLangExpression(ts, "$lang_messages.WARNING_NO_DATA_IN_LOG_SOURCE"));
  source->ReportSourceWarning("NO_DATA_IN_LOG_SOURCE", text);
}

void CountBlock(ThreadStruct* ts, const char* data, int64_t count) {
  GlobalsStruct* gs = ts->gs;
  if (ts->logDataCopyFile != nullptr && count > 0) WriteBytes(ts, ts->logDataCopyFile, data, count);
  gs->logBytesRead += count;
  gs->totalLogBytesRead += count;
  if (ts->progressMeter != nullptr)
    ts->progressMeter->bytesProcessed.store(static_cast<uint64_t>(gs->totalLogBytesRead), std::memory_order_relaxed);
}

// Beside a copy of CSV data: a note that tells whoever reads the copy that it is CSV.
void WriteCSVCopyNote(ThreadStruct* ts) {
  std::string path = ts->logDataCopyPathname.text;
  for (size_t at = path.find(".log"); at != std::string::npos; at = path.find(".log", at + 4)) path.replace(at, 4, ".cfg");
  WriteWholeFile(ts, sstring("info = {\n  log_file_has_csv_extension = true\n}\n"), sstring(path.c_str()));
}

// Skips the rest of a line that did not fit into the largest buffer: returns true when
// its line end was found (cursor is then past it).
bool SkipRestOfOverlongLine(ThreadStruct* ts, char*& cursor, char* dataEnd, char& lastCharacter, bool& inQuotes) {
  const bool newlinesInQuotes = ProfileBool(ts, "log.format.allow_newlines_inside_quotes");
  for (char* p = cursor; p < dataEnd; p++) {
    char c = *p;
    if (c == '"') inQuotes = !inQuotes;
    bool ends = c == 0;
    if (c == '\r' || c == '\n') ends = !((inQuotes && newlinesInQuotes) || (c == '\n' && lastCharacter == '\r'));
    lastCharacter = c;
    if (ends) {
      cursor = p + 1;
      return true;
    }
  }
  cursor = dataEnd;
  return false;
}

// Whether the bytes hold anything but line ends (the LF of a CR LF after the last line
// is no line of its own).
bool HoldsText(const char* start, const char* end) {
  for (const char* p = start; p < end; p++)
    if (*p != '\r' && *p != '\n') return true;
  return false;
}

// ---- Whole lines for parsing threads ----
// Parsing threads cut their blocks into lines themselves, so the reader need not cut a
// run of plain data lines one at a time only to join them again: it hands the run as
// read, up to its last LF, and counts its lines. Lines the reader must see itself (a
// format or date line, a comment, a "!!" line) keep the line-by-line path, as does
// every read in which a line's handling on this thread goes beyond counting it and
// handing it over. While the lines may go so, the reader reads straight into the
// threads' pending block (ReadIntoWholeLines), and only what is left after the last LF
// comes back to its own buffer.

using WholeLinesScan = WholeLinesCount;

// Whether the line that starts at p may be one that the reader handles itself: it
// begins as a format line, a date line, a comment or a "!!" line does. A line begins
// with none of these characters in most logs; the prefixes keep a host name that
// begins with an f, an n or a dash on this path. p may be read up to the NUL behind
// the buffer's data.
inline bool MayNeedTheReader(const char* p) {
  switch (*p) {
    case '!':
      return p[1] == '!';
    case '#':
      return true;
    case '"':
      return strncmp(p, "\"Number\" ", 9) == 0;
    case 'f':
      return strncmp(p, "format=", 7) == 0;
    case 'n':
      return p[1] == 'u' && p[2] == 'm' && (p[3] == ';' || static_cast<unsigned char>(p[3]) == 0xF2);
    case '-':
      return p[1] == '-' && p[2] == '-' && p[3] == ' ';
    default:
      return false;
  }
}

// The scan one character at a time from p to end; lineStart says whether p begins a
// line and afterCR whether the character before p is a CR. With copy, the characters
// are copied to copy on the way.
void ScanWholeLinesNarrow(const char* p, const char* end, bool lineStart, bool afterCR, WholeLinesScan& scan,
                          char* copy) {
  if (copy != nullptr) memcpy(copy, p, static_cast<size_t>(end - p));
  for (; p < end; p++) {
    if (lineStart && MayNeedTheReader(p)) {
      scan.plain = false;
      return;
    }
    const char c = *p;
    lineStart = c == '\n' || c == '\r' || c == 0;
    if (lineStart) {
      if (c == '\n' && afterCR) {
        scan.crLfs++;
      } else {
        scan.lines++;
      }
    }
    afterCR = c == '\r';
  }
}

}  // namespace

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {
// The same scan, sixty-four characters a step where the processor has AVX2: the line
// ends of a step are counted from their masks, and only the first character of each
// line is looked at. With kCopy the characters are stored to copy from the same loads:
// the run is read once to be counted and copied.
template <bool kCopy>
__attribute__((target("avx2,popcnt"))) void ScanWholeLinesWide(const char* p, const char* end, WholeLinesScan& scan,
                                                                 char* copy) {
  const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'), nul = _mm256_setzero_si256();
  uint64_t endBefore = 1, crBefore = 0;
  while (end - p >= 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if constexpr (kCopy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 32), high);
      copy += 64;
    }
    const uint64_t lfs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, lf))) |
                         (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, lf))))
                          << 32);
    uint64_t crs = 0, others = 0;
    const __m256i lowCr = _mm256_cmpeq_epi8(low, cr), highCr = _mm256_cmpeq_epi8(high, cr);
    const __m256i lowNul = _mm256_cmpeq_epi8(low, nul), highNul = _mm256_cmpeq_epi8(high, nul);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(lowCr, highCr), _mm256_or_si256(lowNul, highNul));
    if (!_mm256_testz_si256(any, any)) {
      crs = static_cast<uint32_t>(_mm256_movemask_epi8(lowCr)) |
            (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highCr))) << 32);
      others = static_cast<uint32_t>(_mm256_movemask_epi8(lowNul)) |
               (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highNul))) << 32);
    }
    const uint64_t ends = lfs | crs | others;
    const uint64_t crLfs = lfs & ((crs << 1) | crBefore);
    uint64_t starts = (ends << 1) | endBefore;
    while (starts != 0) {
      if (MayNeedTheReader(p + __builtin_ctzll(starts))) {
        scan.plain = false;
        return;
      }
      starts &= starts - 1;
    }
    scan.lines += __builtin_popcountll(ends) - __builtin_popcountll(crLfs);
    scan.crLfs += __builtin_popcountll(crLfs);
    endBefore = ends >> 63;
    crBefore = crs >> 63;
    p += 64;
  }
  ScanWholeLinesNarrow(p, end, endBefore != 0, crBefore != 0, scan, kCopy ? copy : nullptr);
}

bool ProcessorScansWide() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return has;
}
}  // namespace
#define QUORLIN_WIDE_WHOLE_LINES_SCAN 1
#endif

namespace {

// Scans the run from p to end, which begins a line; with copy, copies it there too
// (whatever the scan finds; a run that is not plain may be copied only in part).
WholeLinesScan ScanWholeLines(const char* p, const char* end, char* copy = nullptr) {
  WholeLinesScan scan;
#if defined(QUORLIN_WIDE_WHOLE_LINES_SCAN)
  if (gWideWholeLinesScan && ProcessorScansWide()) {
    if (copy != nullptr) {
      ScanWholeLinesWide<true>(p, end, scan, copy);
    } else {
      ScanWholeLinesWide<false>(p, end, scan, nullptr);
    }
    return scan;
  }
#endif
  ScanWholeLinesNarrow(p, end, true, false, scan, copy);
  return scan;
}

}  // namespace

WholeLinesCount CountWholeLines(const char* from, const char* end) { return ScanWholeLines(from, end); }

namespace {

// Whether this read may hand runs of whole lines now: to parsing threads, and only while
// nothing the reader does with a line goes beyond counting it and handing it over (no
// quoted line ends, joined lines, line insertions, stop at a line number, collected
// entries to expire, global-date expression, CSV titles, host-name answers to wait
// for, or debug output per line).
bool WholeLinesMayGo(ThreadStruct* ts, bool sample) {
  GlobalsStruct* gs = ts->gs;
  ParsingServerFeeder* feeder = ts->parsingServerFeeder;
  if (sample || feeder == nullptr || !feeder->TakesWholeLines() || gs->currentProfile == nullptr ||
      gs->volatileRoot == nullptr)
    return false;
  if (ts->logDataIsCSV || gs->globalDateRegex != nullptr || ts->dnsLookupQueue != nullptr ||
      gs->collectedLogEntriesMap != nullptr)
    return false;
  static const int kUnmarked = DebugCategoryOfLetter('v');
  if (ts->GetDebugStream(kUnmarked) != nullptr) return false;
  if (ProfileBool(ts, "log.format.allow_newlines_inside_quotes")) return false;
  if (ConfigNode* node =
          gs->currentProfile->GetSubnode(ts, "log.format.ignore_newlines_after_log_line_regexp", false, false, false, false)) {
    const char* text = node->GetStringValue(ts);
    if (text != nullptr && *text != 0) return false;
  }
  if (ConfigNode* exitNode = gs->volatileRoot->GetSubnode(ts, "exit_at_line_number", false, false, false, false))
    if (exitNode->GetInt64Value(ts) > 0) return false;
  ConfigNode* insertions = gs->volatileRoot->GetSubnode(ts, "log_line_insertions", false, false, false, false);
  if (insertions != nullptr && insertions->NumNodes(ts) > 0) return false;
  return true;
}

// Counts lines handed over whole: the line number, the lines processed, the progress.
void CountHandedLines(ThreadStruct* ts, int64_t lines, int64_t& lineNumber) {
  GlobalsStruct* gs = ts->gs;
  lineNumber += lines;
  gs->logLinesProcessed += lines;
  if (ts->progressMeter != nullptr)
    ts->progressMeter->linesProcessed.store(static_cast<uint64_t>(gs->logLinesProcessed), std::memory_order_relaxed);
}

// Hands the buffer's whole lines from lineStart up to its last LF to the parsing
// threads, when they are plain data lines, and counts them as read: cursor and lineStart
// then stand past that LF, and the rest is left to the line-by-line path. The bytes from
// lineStart to cursor are a partial line already scanned (no line end in it but the LF
// of a CR LF at its start); lastCharacter is the character scanned last.
void HandOverWholeLines(ThreadStruct* ts, char*& cursor, char* dataEnd, char*& lineStart, char& lastCharacter,
                        int64_t& lineNumber) {
  char* from = lineStart;
  // The LF of a CR LF split over two reads belongs to the line before: it is no line.
  if (from < dataEnd && *from == '\n' && (from < cursor || lastCharacter == '\r')) from++;
  if (from >= dataEnd) return;
  char* last = static_cast<char*>(memrchr(from, '\n', static_cast<size_t>(dataEnd - from)));
  if (last == nullptr) return;
  const int64_t length = last + 1 - from;
  // The lines are copied into the threads' pending block as they are counted, and
  // given back when a line there needs the reader.
  ParsingServerFeeder* feeder = ts->parsingServerFeeder;
  WholeLinesScan scan = ScanWholeLines(from, last + 1, feeder->WholeLinesRoom(length));
  if (!scan.plain) {
    feeder->DropWholeLines();
    return;
  }
  feeder->KeepWholeLines(ts, from, length, scan.lines, length - scan.crLfs);
  CountHandedLines(ts, scan.lines, lineNumber);
  lastCharacter = '\n';
  cursor = last + 1;
  lineStart = last + 1;
}

// How far a read into the pending block goes past the bytes that fill it: enough to end
// the line that fills it in most logs, few enough that the lines past it, which are
// copied into the next block, cost little. A partial line longer than this is read on
// in the reader's buffer, not copied in front of every read.
constexpr int64_t kReadPastBlockEnd = 16384;
// The most a read into the pending block takes: its lines are scanned right after, while
// the read has left them in the processor's nearest caches (a megabyte read is mostly
// gone from them by then, and its scan costs as much as the copy it spares).
constexpr int64_t kDirectRead = 131072;

// Reads the next data straight into the parsing threads' pending block, behind the
// partial line the buffer keeps (kept bytes at its start, scanned already), and hands
// its whole lines over there as HandOverWholeLines would, so that they are not copied
// (but for the lines past the block's end). At most room bytes are read. Returns what
// the source's read returned (the data is then counted), and in left the bytes the
// buffer holds from its start afterwards: with handed, the rest after the last LF, else
// (the lines need the reader, or there is no whole line) the partial line and the data
// read, as a read into the buffer leaves them.
int64_t ReadIntoWholeLines(ThreadStruct* ts, LogSource* source, char* buffer, int64_t kept, int64_t room,
                           char& lastCharacter, int64_t& lineNumber, bool& handed, int64_t& left) {
  ParsingServerFeeder* feeder = ts->parsingServerFeeder;
  handed = false;
  left = kept;
  const int64_t wanted = std::min(std::min(room, kDirectRead), feeder->BytesToFillBlock() + kReadPastBlockEnd);
  char* data = feeder->WholeLinesRoom(kept + wanted);
  memcpy(data, buffer, static_cast<size_t>(kept));
  const int64_t more = source->Read(data + kept, wanted);
  if (more <= 0) {
    feeder->DropWholeLinesRoom(ts);
    return more;
  }
  CountBlock(ts, data + kept, more);
  const int64_t total = kept + more;
  char* const end = data + total;
  char* from = data;
  // The LF of a CR LF split over two reads belongs to the line before: it is no line.
  if (*from == '\n' && (kept > 0 || lastCharacter == '\r')) from++;
  // A new file begun within the read, or what it set, may take the lines off this path.
  char* last = nullptr;
  if (from < end && !feeder->FlushWaits() && WholeLinesMayGo(ts, false))
    last = static_cast<char*>(memrchr(from, '\n', static_cast<size_t>(end - from)));
  WholeLinesScan scan;
  if (last != nullptr) scan = ScanWholeLines(from, last + 1);
  if (last == nullptr || !scan.plain) {
    memcpy(buffer, data, static_cast<size_t>(total));
    left = total;
    feeder->DropWholeLinesRoom(ts);
    return more;
  }
  const int64_t length = last + 1 - from;
  left = end - (last + 1);
  memcpy(buffer, last + 1, static_cast<size_t>(left));
  if (from != data) memmove(data, from, static_cast<size_t>(length));
  // Whatever goes past the block's end is copied behind the rest kept in the buffer.
  feeder->KeepWholeLinesInPlace(ts, length, scan.lines, length - scan.crLfs, buffer + left);
  CountHandedLines(ts, scan.lines, lineNumber);
  lastCharacter = '\n';
  handed = true;
  return more;
}

struct ReadBuffer {
  char* data = nullptr;
  ~ReadBuffer() {
    if (data != nullptr) MM_FREE(data);
  }
};

}  // namespace

namespace {

void ReadAllLogData(ThreadStruct* ts, bool build, bool sample, bool skipSeenData);

}  // namespace

void ProcessLogs(ThreadStruct* ts, bool build, bool sample, bool skipSeenData) {
  // A feeder made for this read ends with it: its servers' last results are merged (and
  // a server that fails or is lost fails the read) before the caller goes on.
  const bool feederMadeHere = ts->parsingServerFeeder == nullptr;
  // The choice of parsing threads holds for this read only.
  struct ChoiceHolder {
    ThreadStruct* ts;
    ~ChoiceHolder() { ts->autoParsingThreads = -1; }
  } choice{ts};
  ts->lastReadParsingThreads = 0;
  try {
    ReadAllLogData(ts, build, sample, skipSeenData);
    if (feederMadeHere && ts->parsingServerFeeder != nullptr) {
      // Parsed on threads: the steps after the load take helper threads too.
      if (ts->autoParsingThreads > 0) ts->lastReadParsingThreads = ts->autoParsingThreads;
      ParsingServerFeeder* feeder = ts->parsingServerFeeder;
      feeder->WaitForAllServers(ts);
      ts->parsingServerFeeder = nullptr;
      std::unique_ptr<ParsingServerFeeder> owned(feeder);
      feeder->End(ts);
    }
  } catch (...) {
    if (feederMadeHere && ts->parsingServerFeeder != nullptr) {
      std::unique_ptr<ParsingServerFeeder> owned(ts->parsingServerFeeder);
      ts->parsingServerFeeder = nullptr;
      try {
        owned->Abort(ts);
        owned->End(ts);
      } catch (...) {
        // The read's own error is the one that matters.
      }
    }
    throw;
  }
}

namespace {

void ReadAllLogData(ThreadStruct* ts, bool build, bool sample, bool skipSeenData) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Internal: log processing needs a current profile");
  ConfigNode* sourceNode = gs->currentProfile->GetSubnode(ts, "log.source");
  LogSource* source = CreateLogSource(ts, sourceNode, skipSeenData);
  if (source == nullptr) {
    // A profile without log source entries reads as an empty source.
    source = new EmptyLogSource(ts);
    source->read_state.skip_seen_data = skipSeenData;
  }
  try {
    if (!sample && ts->parsingServerFeeder == nullptr) ts->autoParsingThreads = ChooseAutoParsingThreads(ts, source);
    if (!sample) NoteCollectedEntriesParsedHere(ts);
    InitParsingServerFeeder(ts, sample);
  } catch (...) {
    delete source;
    throw;
  }

  ParsingServerFeeder* feeder = ts->parsingServerFeeder;
  if (feeder != nullptr && source->IsLocalFileSource() && ProfileBool(ts, "log.processing.distributed.file_by_file")) {
    // The parsing servers read each file themselves. A file is recorded as processed only
    // when its server's result has been merged (MarkFileParsedByServer), so that a failed
    // server never leaves a file marked whose rows did not arrive.
    std::unique_ptr<LogSource> owned(source);
    source->BeginReadingStep(source->GetTotalSize());
    std::vector<sstring> pathnames;
    source->GetLocalPathnames(pathnames, ts);
    ProgressMeter::StartStep(ts, sstring("reading_log_data"), static_cast<double>(pathnames.size()));
    for (size_t i = 0; i < pathnames.size(); i++) {
      const sstring& pathname = pathnames[i];
      if (!IsFileAlreadyProcessed(ts, pathname)) {
        source->StartNewFile(ts, pathname.text, &source->read_state);
        feeder->SubmitLocalFile(ts, pathname);
      }
      if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(static_cast<double>(i));
      if (gs->theDatabase != nullptr) wait_for_database_users(gs->theDatabase, ts, gs->logEntriesAccepted);
    }
    const LogSourceServices& services = GetLogSourceServices();
    if (services.saveDatabaseInfo != nullptr && services.getDatabaseInfoNode != nullptr &&
        services.getDatabaseInfoNode(ts) != nullptr)
      services.saveDatabaseInfo(ts);
    ProgressMeter::FinishStep(ts, sstring("reading_log_data"));
    return;
  }
  ReadLog(ts, source, build, sample, skipSeenData);
}

}  // namespace

void MarkFileParsedByServer(ThreadStruct* ts, const sstring& pathname) {
  const LogSourceServices& services = GetLogSourceServices();
  ConfigNode* info = services.getDatabaseInfoNode != nullptr ? services.getDatabaseInfoNode(ts) : nullptr;
  if (info == nullptr) return;
  ConfigNode* processed = info->GetSubnode(ts, "processed_filenames", false, false, true, false);
  sstring name = EncodeProcessedFileName(pathname);
  ConfigNode* entry = processed->GetSubnode(ts, name.text, false, false, true, false);
  entry->nodeType = CONFIG_NODE_BOOL;
  entry->SetBoolValue(ts, true);
  entry->MarkModified(ts);
  if (services.saveDatabaseInfo != nullptr) services.saveDatabaseInfo(ts);
}

bool LogSourceHoldsNothingNew(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* profile = gs->currentProfile;
  // The records are the open database's.
  if (profile == nullptr || gs->theDatabase == nullptr) return false;
  // A read that runs code of the profile's, or whose records are kept elsewhere, is
  // only known by doing it.
  if (ProfileBool(ts, "log.processing.distributed.file_by_file")) return false;
  for (const char* path : {"log.filter_initialization", "log.filter_finalization", "log.filter_initialization_syslog",
                           "log.filter_finalization_syslog"}) {
    ConfigNode* code = profile->GetSubnode(ts, path, false, false, false, false);
    if (code != nullptr && (code->NumNodes(ts) > 0 || *code->GetStringValue(ts) != 0)) return false;
  }
  // Entries saved by the last read may be accepted by this one whatever it reads.
  if (FileExists(ts, JoinPath(get_main_database_directory(ts), "saved_collected_entries.cfg"))) return false;
  ConfigNode* sourceNode = profile->GetSubnode(ts, "log.source", false, false, false, false);
  if (sourceNode == nullptr) return false;
  int64_t entries = sourceNode->NumNodes(ts);
  for (int64_t i = 0; i < entries; i++) {
    ConfigNode* entry = sourceNode->GetSubnodeByNumber(ts, i);
    ConfigNode* disabled = entry->GetSubnode(ts, "disabled", false, false, false, false);
    if (disabled != nullptr && disabled->GetBoolValue(ts)) continue;
    // Standard input, a command or a remote source could not be read a second time.
    ConfigNode* type = entry->GetSubnode(ts, "type", false, false, false, false);
    if (type == nullptr || strcmp(type->GetStringValue(ts), "local") != 0) return false;
  }

  // The records as they stand, put back whatever the look does to them.
  struct RecordsKept {
    bool loaded = false;
    std::vector<SeenDataRecord> records;
    ~RecordsKept() {
      if (!loaded) {
        ForgetSeenDataList();
        return;
      }
      MutexLockHolder hold(SeenDataListMutex());
      if (GetSeenDataList() != nullptr) *GetSeenDataList() = records;
    }
  } kept;
  {
    MutexLockHolder hold(SeenDataListMutex());
    if (GetSeenDataList() != nullptr) {
      kept.loaded = true;
      kept.records = *GetSeenDataList();
    }
  }
  // The look shows no progress of its own.
  struct MeterAside {
    ThreadStruct* ts;
    ProgressMeter* meter;
    ~MeterAside() { ts->progressMeter = meter; }
  } meterAside{ts, ts->progressMeter};
  ts->progressMeter = nullptr;
  try {
    std::unique_ptr<LogSource> source(CreateLogSource(ts, sourceNode, true));
    if (source == nullptr) return false;
    EnsureSeenDataListLoaded(ts);
    std::vector<SeenDataRecord> before;
    {
      MutexLockHolder hold(SeenDataListMutex());
      before = *GetSeenDataList();
    }
    // The records are compared with each file's first block: up to the longest start a
    // record covers, the block is as large as the update's own read takes it, and a
    // larger one decides nothing else (only the first byte past the recorded data
    // counts here).
    int64_t blockSize = ProcessingByteSize(ts, "read_block_size", kDefaultBlockSize);
    if (blockSize < kSmallestBlockSize) blockSize = kSmallestBlockSize;
    if (blockSize > kMaximumBytesChecksummed) blockSize = kMaximumBytesChecksummed;
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(blockSize + 1)]);
    source->Open();
    int64_t count = source->Read(buffer.get(), blockSize);
    source->Close();
    if (count != 0) return false;
    MutexLockHolder hold(SeenDataListMutex());
    const std::vector<SeenDataRecord>& after = *GetSeenDataList();
    if (after.size() != before.size()) return false;
    for (size_t i = 0; i < after.size(); i++) {
      const SeenDataRecord& a = after[i];
      const SeenDataRecord& b = before[i];
      if (!(a.checksum == b.checksum) || a.bytes_checksummed != b.bytes_checksummed ||
          a.bytes_already_processed != b.bytes_already_processed || !(a.log_filename == b.log_filename))
        return false;
    }
    return true;
  } catch (const sstring&) {
    ts->ClearError();
    return false;
  }
}

void ReadLog(ThreadStruct* ts, LogSource* source, bool build, bool sample, bool skipSeenData) {
  GlobalsStruct* gs = ts->gs;
  std::unique_ptr<LogSource> owned(source);
  ReadBuffer buffer;
  bool finished = false;
  try {
    InitializeLogReading(ts, build, sample);
    gs->currentLogSource = source;

    int64_t blockSize = ProcessingByteSize(ts, "read_block_size", kDefaultBlockSize);
    if (blockSize < kSmallestBlockSize) blockSize = kSmallestBlockSize;
    int64_t maximumBlockSize = ProcessingByteSize(ts, "maximum_read_block_size", kDefaultMaximumBlockSize);
    // The data, its terminator, and the bytes an entry reads past a line's end when it
    // reads the line where it lies (zeros until data comes).
    constexpr int64_t kSlack = static_cast<int64_t>(LogEntry::kInPlaceLineSlack);
    buffer.data = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(blockSize + 1 + kSlack), "reading log"));
    memset(buffer.data, 0, static_cast<size_t>(blockSize + 1 + kSlack));
    InPlaceLineRegion regionBefore;
    if (!sample) SetInPlaceLineRegion(buffer.data, buffer.data + blockSize + 1 + kSlack);

    int64_t lineNumber = 0;
    gs->logLinesProcessed = 0;
    gs->rawLogBytesRead = 0;
    gs->logBytesRead = 0;
    ts->samplingLogData = sample;
    ts->logLineJoinOffset = 0;

    if (!sample) {
      if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('l')))
        *debug << source->GetReadingMessage().text << "\n";
      if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(static_cast<double>(gs->rawLogBytesRead));
    }

    // The format line of the previous build describes the data an update reads.
    if (skipSeenData && gs->currentProfile != nullptr && gs->theDatabase != nullptr) {
      sstring kept = JoinPath(get_database_directory(ts), "last_format_line.txt");
      if (FileExists(ts, kept)) {
        sstring text = ReadWholeFileToString(ts, kept);
        std::vector<char> line(text.text, text.text + text.length + 1);
        int64_t one = 1;
        ProcessLogLine(ts, line.data(), false, one, text.length);
        ts->formatLineReplayed = true;
      }
    }

    source->Open();
    int64_t count = source->Read(buffer.data, blockSize);
    if (count < 0) count = 0;
    if (gs->currentProfile != nullptr && !sample && count == 0 && !source->read_state.skip_seen_data)
      ApplyEmptySourceRule(ts, source);
    if (ts->logDataCopyFile != nullptr && ts->logDataIsCSV) WriteCSVCopyNote(ts);
    CountBlock(ts, buffer.data, count);

    char* cursor = buffer.data;
    char* lineStart = buffer.data;
    char* dataEnd = buffer.data + count;
    char lastCharacter = 0;
    bool inQuotes = false;
    bool skippingOverlongLine = false;
    bool restAfterLastLF = false;
    int64_t lastRead = count;
    while (true) {
      // Between two blocks no line is half taken: a cancelled task ends here, and what it
      // read is dropped as a failed read's is.
      if (!sample) ProgressMeter::StopIfCancelled(ts);
      if (skippingOverlongLine) {
        if (SkipRestOfOverlongLine(ts, cursor, dataEnd, lastCharacter, inQuotes)) {
          skippingOverlongLine = false;
          lineStart = cursor;
        } else {
          lineStart = dataEnd;
        }
      }
      if (!skippingOverlongLine) {
        // After lines handed over where they were read, the rest holds no LF.
        if (lastRead > 0 && !restAfterLastLF && WholeLinesMayGo(ts, sample))
          HandOverWholeLines(ts, cursor, dataEnd, lineStart, lastCharacter, lineNumber);
        restAfterLastLF = false;
        ProcessLogBlock(ts, buffer.data, cursor, dataEnd, lineStart, lastRead, lastCharacter, sample, lineNumber,
                        inQuotes);
        if (ts->sampledLineCount > ts->sampleLineLimit) break;
        if (cursor < dataEnd) continue;
      }

      // What stays in the buffer for the next read: the partial line.
      int64_t kept = 0;
      if (lineStart < dataEnd && cursor >= dataEnd) kept = dataEnd - lineStart;
      if (kept > 0 && kept + 1 >= blockSize) {
        // One line fills the buffer: grow it, or give the line up.
        if (2 * blockSize <= maximumBlockSize) {
          int64_t startOffset = lineStart - buffer.data;
          blockSize *= 2;
          // Kept for the next read, in bytes: a bare number would be read as kilobytes.
          if (gs->currentProfile != nullptr)
            config_set_sstring(ts, gs->currentProfile, "log.processing.read_block_size",
                               sstring(IntToText(ts, blockSize)) + "B");
          buffer.data = static_cast<char*>(
              MM_REALLOCATE(ts, buffer.data, static_cast<size_t>(blockSize + 1 + kSlack), "reading log"));
          memset(buffer.data + blockSize / 2 + 1 + kSlack, 0, static_cast<size_t>(blockSize / 2));
          if (!sample) SetInPlaceLineRegion(buffer.data, buffer.data + blockSize + 1 + kSlack);
          lineStart = buffer.data + startOffset;
        } else {
          kept = 0;
          skippingOverlongLine = true;
          SetErrorParameter(ts, 1, sstring(IntToText(ts, maximumBlockSize - 1)));
          SetErrorParameter(ts, 2, sstring(IntToText(ts, lineNumber + 1)));
          source->ReportSourceWarning("LOG_LINE_TOO_LONG",
                                      sstring(ExpandLangExpression(ts, "$lang_messages.WARNING_LOG_LINE_TOO_LONG")));
        }
      }
      if (kept > 0 && lineStart != buffer.data) memmove(buffer.data, lineStart, static_cast<size_t>(kept));
      buffer.data[kept] = 0;
      if (!skippingOverlongLine && kept <= kReadPastBlockEnd && WholeLinesMayGo(ts, sample)) {
        // Straight into the parsing threads' block; the buffer keeps what is left.
        bool handed = false;
        int64_t left = 0;
        const int64_t more = ReadIntoWholeLines(ts, source, buffer.data, kept, blockSize - kept - 1, lastCharacter,
                                                lineNumber, handed, left);
        if (more <= 0) {
          dataEnd = buffer.data + kept;
          lineStart = buffer.data;
          cursor = dataEnd;
          break;
        }
        lastRead = more;
        restAfterLastLF = handed;
        lineStart = buffer.data;
        cursor = handed ? buffer.data : buffer.data + kept;
        dataEnd = buffer.data + left;
        *dataEnd = 0;
        continue;
      }
      int64_t more = source->Read(buffer.data + kept, blockSize - kept - 1);
      if (more <= 0) {
        dataEnd = buffer.data + kept;
        lineStart = buffer.data;
        cursor = dataEnd;
        break;
      }
      CountBlock(ts, buffer.data + kept, more);
      lastRead = more;
      cursor = buffer.data + kept;
      lineStart = buffer.data;
      dataEnd = cursor + more;
      *dataEnd = 0;
    }

    // The last line of the data counts also when no line end follows it.
    if (ts->sampledLineCount <= ts->sampleLineLimit && !skippingOverlongLine && HoldsText(lineStart, dataEnd)) {
      *dataEnd = 0;
      ProcessLogBlock(ts, buffer.data, cursor, dataEnd + 1, lineStart, 1, lastCharacter, sample, lineNumber, inQuotes);
    }

    source->Close();
    gs->currentLogSource = nullptr;
    owned.reset();
    SetInPlaceLineRegion(nullptr, nullptr);
    MM_FREE(buffer.data);
    buffer.data = nullptr;
    finished = true;
    FinishLogReading(ts, sample, true);
  } catch (...) {
    gs->currentLogSource = nullptr;
    if (!finished) {
      try {
        if (owned != nullptr) owned->Close();
      } catch (...) {
        // The read's own error is the one to report.
      }
    }
    // Entries in the pool, and those waiting for host names, belong to this read.
    DiscardPendingDNSLookups(ts);
    FreeLogEntryPool(ts);
    throw;
  }
}

namespace {

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORLIN_WIDE_LINE_END_SEARCH 1
// The run of the line-end search without quoted newlines, sixty-four characters a step
// on a processor with AVX2: from p while at least sixty-four characters remain before
// end. At a NUL, CR or LF it stops there (stopped set); the quote masks of the
// characters passed over are XORed into quotesPassed, whose parity is that of the
// quotes passed.
__attribute__((target("avx2"))) char* PassRunWide(char* p, const char* end, uint64_t& quotesPassed, bool& stopped) {
  const __m256i quote = _mm256_set1_epi8('"');
  // NUL, LF and CR have three different low nibbles: a character is one of them exactly
  // when the entry of its low nibble here is the character itself. Another nibble's
  // entry is 0, whose nibble is not its own; a character of 0x80 or more looks up 0 (the
  // shuffle's rule), which it is not either.
  const __m256i endByNibble = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, '\r', 0, 0,  //
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, '\r', 0, 0);
  while (end - p >= 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lowEnds = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(endByNibble, low), low);
    const __m256i highEnds = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(endByNibble, high), high);
    const uint64_t ends = static_cast<uint32_t>(_mm256_movemask_epi8(lowEnds)) |
                          (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highEnds))) << 32);
    const uint64_t quotes = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, quote))) |
                            (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, quote))))
                             << 32);
    if (ends != 0) {
      const int at = __builtin_ctzll(ends);
      // The bits below the line end; at is at most 63, so the shift is defined.
      quotesPassed ^= quotes & ((uint64_t{1} << at) - 1);
      stopped = true;
      return p + at;
    }
    quotesPassed ^= quotes;
    p += 64;
  }
  return p;
}

bool ProcessorHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

bool gWideLineEndSearch = true;
bool gWideWholeLinesScan = true;

namespace {

// The end of the line that starts at from: the first NUL, or the first CR or LF that
// ends a line (not one inside quotes when newlines may be quoted there, nor the LF of a
// CR LF), else end. The quote state and the last character scanned are kept as a read
// of one character at a time keeps them, so that a line may go on in the next block.
inline __attribute__((always_inline)) char* FindLineEndIn(char* from, char* end, char& lastCharacter, bool& inQuotes, bool newlinesInQuotes) {
  char* p = from;
  bool quoted = inQuotes;
  while (p < end) {
#if defined(__SSE2__)
    // Runs of characters that decide nothing are passed sixteen at a time.
    const __m128i quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    if (newlinesInQuotes) {
      while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, nul)),
                                          _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
          p += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p += 16;
      }
    } else {
      // Quotes decide nothing here: the run stops only at a line end or NUL, and the
      // quote state passed over is the parity of the quotes counted on the way. The
      // quote masks of the run are XORed together (the parity of the XOR is the parity
      // of the sum), so the parity is taken once per run, and the run goes thirty-two
      // characters a step.
      auto endsIn = [&](const __m128i chunk) {
        return _mm_or_si128(_mm_cmpeq_epi8(chunk, nul),
                            _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)));
      };
      unsigned quotesPassed = 0;
      bool stopped = false;
#if defined(QUORLIN_WIDE_LINE_END_SEARCH)
      // Sixty-four characters a step where the processor allows.
      uint64_t wideQuotesPassed = 0;
      if (gWideLineEndSearch && end - p >= 64 && ProcessorHasAvx2()) p = PassRunWide(p, end, wideQuotesPassed, stopped);
      quotesPassed ^= static_cast<unsigned>(__builtin_parityll(wideQuotesPassed));
#endif
      // One step over `width` characters, given their line-end and quote masks.
      auto pass = [&](unsigned endMask, unsigned quoteMask, int width) {
        if (endMask != 0) {
          const int at = __builtin_ctz(endMask);
          // The bits below the line end; at is at most 31, so the shift is defined.
          quotesPassed ^= quoteMask & ((1u << at) - 1);
          p += at;
          stopped = true;
        } else {
          quotesPassed ^= quoteMask;
          p += width;
        }
      };
      while (!stopped && end - p >= 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        pass(static_cast<unsigned>(_mm_movemask_epi8(endsIn(low))) |
                 (static_cast<unsigned>(_mm_movemask_epi8(endsIn(high))) << 16),
             static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, quote))) |
                 (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, quote))) << 16),
             32);
      }
      while (!stopped && end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        pass(static_cast<unsigned>(_mm_movemask_epi8(endsIn(chunk))),
             static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote))), 16);
      }
      if (__builtin_parity(quotesPassed)) quoted = !quoted;
    }
    if (p >= end) break;
#endif
    const char c = *p;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == 0) {
      break;
    } else if (c == '\r' || c == '\n') {
      const char previous = p > from ? p[-1] : lastCharacter;
      if (!((quoted && newlinesInQuotes) || (c == '\n' && previous == '\r'))) break;
    }
    p++;
  }
  if (p > from) lastCharacter = p[-1];
  inQuotes = quoted;
  return p;
}

#if defined(QUORLIN_WIDE_LINE_END_SEARCH)
// The same search kept out of line, for the wide search's last characters.
__attribute__((noinline)) char* FindLineEndNarrow(char* from, char* end, char& lastCharacter, bool& inQuotes,
                                                  bool newlinesInQuotes) {
  return FindLineEndIn(from, end, lastCharacter, inQuotes, newlinesInQuotes);
}

// The search without quoted newlines for a whole line on a processor with AVX2: sixty-four
// characters a step from the line's start, each step's line ends taken from its mask in
// turn (an LF right after a CR is no line end of its own), so that a line costs one call
// and its steps. The quotes of the steps passed are gathered in one register, each of
// its bytes standing for two places of a step (both halves XORed): a byte holds all ones
// after an odd number of quotes there. Only the step that ends the line is made into a
// mask of its quotes; the parity of all the quotes passed is that of the bytes with an
// odd count. Fewer than sixty-four characters before end go the narrower way.
__attribute__((target("avx2"))) char* FindLineEndWide(char* from, char* end, char& lastCharacter, bool& inQuotes) {
  const __m256i quote = _mm256_set1_epi8('"');
  // As in PassRunWide: NUL, LF and CR are exactly the characters equal to the entry of
  // their low nibble.
  const __m256i endByNibble = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, '\r', 0, 0,  //
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, '\r', 0, 0);
  // A macro: a lambda would not share this function's target.
  __m256i quotesOdd = _mm256_setzero_si256();
#define QUORLIN_QUOTE_PARITY_PASSED() (__builtin_parity(static_cast<unsigned>(_mm256_movemask_epi8(quotesOdd))) != 0)
  char* p = from;
  while (end - p >= 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lowQuotes = _mm256_cmpeq_epi8(low, quote), highQuotes = _mm256_cmpeq_epi8(high, quote);
    const __m256i lowEnds = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(endByNibble, low), low);
    const __m256i highEnds = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(endByNibble, high), high);
    const __m256i anyEnds = _mm256_or_si256(lowEnds, highEnds);
    // Most steps of a line hold no line end: their masks are not made.
    uint64_t ends = 0;
    if (!_mm256_testz_si256(anyEnds, anyEnds))
      ends = static_cast<uint32_t>(_mm256_movemask_epi8(lowEnds)) |
             (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highEnds))) << 32);
    while (ends != 0) {
      const int at = __builtin_ctzll(ends);
      char* const stop = p + at;
      if (*stop == '\n' && (stop > from ? stop[-1] : lastCharacter) == '\r') {
        ends &= ends - 1;
        continue;
      }
      const uint64_t quotes = static_cast<uint32_t>(_mm256_movemask_epi8(lowQuotes)) |
                              (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highQuotes))) << 32);
      // The quotes before the line end; at is at most 63, so the shift is defined.
      if (QUORLIN_QUOTE_PARITY_PASSED() != (__builtin_parityll(quotes & ((uint64_t{1} << at) - 1)) != 0))
        inQuotes = !inQuotes;
      if (stop > from) lastCharacter = stop[-1];
      return stop;
    }
    quotesOdd = _mm256_xor_si256(quotesOdd, _mm256_xor_si256(lowQuotes, highQuotes));
    p += 64;
  }
  if (QUORLIN_QUOTE_PARITY_PASSED()) inQuotes = !inQuotes;
#undef QUORLIN_QUOTE_PARITY_PASSED
  if (p > from) lastCharacter = p[-1];
  return FindLineEndNarrow(p, end, lastCharacter, inQuotes, false);
}
#endif

// Whether a line-end search may take the wide whole-line way.
bool WideWholeLineSearch(bool newlinesInQuotes) {
#if defined(QUORLIN_WIDE_LINE_END_SEARCH)
  return !newlinesInQuotes && gWideLineEndSearch && ProcessorHasAvx2();
#else
  (void)newlinesInQuotes;
  return false;
#endif
}

// The line end by the way chosen for the block (wide: WideWholeLineSearch said so).
inline char* FindLineEndBy(bool wide, char* from, char* end, char& lastCharacter, bool& inQuotes,
                           bool newlinesInQuotes) {
#if defined(QUORLIN_WIDE_LINE_END_SEARCH)
  if (wide) return FindLineEndWide(from, end, lastCharacter, inQuotes);
#else
  (void)wide;
#endif
  return FindLineEndIn(from, end, lastCharacter, inQuotes, newlinesInQuotes);
}

}  // namespace

char* FindLineEnd(char* from, char* end, char& lastCharacter, bool& inQuotes, bool newlinesInQuotes) {
  return FindLineEndBy(WideWholeLineSearch(newlinesInQuotes), from, end, lastCharacter, inQuotes, newlinesInQuotes);
}

void ProcessLogBlock(ThreadStruct* ts, char* bufferStart, char*& cursor, char* dataEnd, char*& lineStart,
                     int64_t bytesRead, char& lastCharacter, bool sample, int64_t& lineNumber, bool& inQuotes) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* insertions = gs->volatileRoot->GetSubnode(ts, "log_line_insertions");
  int64_t exitLine = 0;
  if (ConfigNode* exitNode = gs->volatileRoot->GetSubnode(ts, "exit_at_line_number", false, false, false, false))
    exitLine = exitNode->GetInt64Value(ts);
  const bool profileLoaded = gs->currentProfile != nullptr;
  bool newlinesInQuotes = false;
  sstring joinExpression;
  int64_t lifespan = 0;
  if (profileLoaded) {
    newlinesInQuotes = ProfileBool(ts, "log.format.allow_newlines_inside_quotes");
    if (ConfigNode* node = gs->currentProfile->GetSubnode(ts, "log.format.ignore_newlines_after_log_line_regexp",
                                                          false, false, false, false))
      joinExpression = node->GetStringValue(ts);
    if (ConfigNode* node =
            gs->currentProfile->GetSubnode(ts, "log.format.collected_entry_lifespan", false, false, false, false)) {
      const char* text = node->GetStringValue(ts);
      lifespan = text != nullptr && *text != 0 ? strtoll(text, nullptr, 10) : 0;
    }
  }
  if (bytesRead == 0) return;
  (void)bufferStart;
  const bool wideSearch = WideWholeLineSearch(newlinesInQuotes);
  // The insertion list's stamp when it was last found empty (0: not found so); while its
  // stamp stays that, it is still empty and is not counted again (under the tree's lock)
  // for every line. The stamp is read (and so noted) before the count.
  uint64_t insertionsEmptyAt = 0;
  auto insertionsWaiting = [&] {
    if (insertionsEmptyAt != 0 && insertions->generation.Peek() == insertionsEmptyAt) return false;
    const uint64_t stamp = insertions->generation.load(std::memory_order_acquire);
    if (insertions->NumNodes(ts) > 0) {
      insertionsEmptyAt = 0;
      return true;
    }
    insertionsEmptyAt = stamp;
    return false;
  };

  while (true) {
    ts->ResetTempStrings();
    char* line = nullptr;
    int64_t length = 0;
    bool inserted = false;
    if (insertionsWaiting()) {
      ConfigNode* first = insertions->GetSubnodeByNumber(ts, 0);
      if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('f')))
        *debug << "insertion (" << insertions->NumNodes(ts)
               << " remain): " << first->ToConfigString(ts, sstring(), false, false).text << "\n";
      line = ts->TempStrdup(first->GetStringValue(ts));
      length = static_cast<int64_t>(strlen(line));
      insertions->DeleteNode(ts, first);
      inserted = true;
    } else {
      char* p = FindLineEndBy(wideSearch, cursor, dataEnd, lastCharacter, inQuotes, newlinesInQuotes);
      if (p >= dataEnd) {
        cursor = dataEnd;
        return;
      }
      lastCharacter = *p;
      *p = 0;
      cursor = p + 1;
      line = lineStart;
      length = p - lineStart;
    }

    lineNumber++;
    if (exitLine > 0 && lineNumber > exitLine) {
      std::cout << "############## EXITING AT LINE " << lineNumber << "\n";
      std::cout.flush();
      std::exit(0);
    }

    if (!inserted) {
      // Leading LFs (the second half of a CR LF) and trailing line ends go.
      while (length > 1 && line[0] == '\n') {
        line++;
        length--;
      }
      while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[--length] = 0;

      if (profileLoaded && !sample && !joinExpression.IsEmpty()) {
        if (ts->ignoreNewlinesRegex == nullptr || !(ts->ignoreNewlinesRegexText == joinExpression)) {
          auto compiled = std::shared_ptr<regex_t>(new regex_t, [](regex_t* r) {
            regfree(r);
            delete r;
          });
          int status;
          {
            MutexLockHolder hold(regexMutex);
            status = regcomp(compiled.get(), joinExpression.text, REG_EXTENDED);
          }
          if (status != 0) {
            char reason[256];
            regerror(status, compiled.get(), reason, sizeof(reason));
            // Nothing to free for a failed compile.
            compiled.reset(new regex_t, [](regex_t* r) { delete r; });
            SetErrorParameter(ts, 1, joinExpression);
            SetErrorParameter(ts, 2, sstring(reason));
            RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
          }
          ts->ignoreNewlinesRegex = compiled;
          ts->ignoreNewlinesRegexText = joinExpression;
        }
        int64_t offset = ts->logLineJoinOffset;
        if (offset > length) offset = length;
        int status;
        {
          MutexLockHolder hold(regexMutex);
          status = regexec(static_cast<regex_t*>(ts->ignoreNewlinesRegex.get()), line + offset, 0, nullptr, 0);
        }
        if (status == 0) {
          // The line goes on in the next one: its line end becomes "$".
          for (char* q = cursor - 1; q >= line + length && (*q == '\r' || *q == '\n' || *q == 0); q--) *q = '$';
          if (cursor < dataEnd && (*cursor == '\r' || *cursor == '\n' || *cursor == 0)) *cursor = '$';
          ts->logLineJoinOffset = cursor - line;
          continue;
        }
        ts->logLineJoinOffset = 0;
      }

      if (!sample && lifespan != 0 && gs->collectedLogEntriesMap != nullptr && profileLoaded &&
          gs->logLinesProcessed % lifespan == lifespan - 1)
        ExpireCollectedEntries(ts, false, false);

      if (sample) {
        if (ts->sampledLineCount > ts->sampleLineLimit + 1) return;
        if (gs->autodetectCandidates != nullptr) {
          ts->autodetectLineNumber = ts->sampledLineCount;
          AutodetectLogFormat(ts, line);
        }
        if (ts->progressMeter != nullptr) {
          ts->progressMeter->SetPosition(static_cast<double>(ts->sampledLineCount));
          ts->progressMeter->SetCurrentStepMaximum(static_cast<double>(ts->sampleLineLimit));
        }
        bool reached = ts->sampledLineCount > ts->sampleLineLimit;
        ts->sampledLineCount++;
        if (profileLoaded && memchr(line, '\t', static_cast<size_t>(length)) != nullptr) {
          ConfigNode* separator =
              gs->currentProfile->GetSubnode(ts, "log.format.field_separator", false, false, false, false);
          if (separator != nullptr && strcmp(separator->GetStringValue(ts), " ") == 0)
            config_set_string(ts, gs->currentProfile, "log.format.field_separator", "\t");
        }
        if (reached) return;
      }
    }

    // Answers that have come in finish their entries before the next line.
    if (ts->dnsLookupQueue != nullptr && DNSLookupsPending(ts)) WaitForPendingDNSLookups(ts);
    ProcessLogLine(ts, line, sample, lineNumber, length);
    if (!inserted) lineStart = cursor;
  }
}
