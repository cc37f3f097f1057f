// What one line of log data is: a format (header) line, a global-date line, a comment or
// a data line; data lines become log entries.
#include <regex.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/format_header_lines.h"
#include "log/log_entry.h"
#include "log/log_entry_internal.h"
#include "log/log_filters.h"
#include "log_processing/collected_entries.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"

namespace {

// The lines of CSV data (a banner, an export's date) that may come before its title row.
constexpr int64_t kMostLinesBeforeCSVTitleRow = 20;

// The first byte settles most lines (a data line rarely begins like a header line)
// before any call.
bool StartsWith(const char* line, const char* prefix) {
  return line[0] == prefix[0] && strncmp(line, prefix, strlen(prefix)) == 0;
}

// When the category is on: the expansion of the key (its parameters set before) on a
// debug line. The parameters are escaped, so a line's text is shown, never run.
void DebugMessage(ThreadStruct* ts, int category, const char* key) {
  std::ostream* out = ts->GetDebugStream(category);
  if (out == nullptr) return;
  *out << ExpandLangExpression(ts, key);
}

// The read buffer whose lines an entry reads where they lie (SetInPlaceLineRegion;
// 0: none).
thread_local uintptr_t inPlaceStart = 0;
thread_local uintptr_t inPlaceEnd = 0;

// Whether the line lies in that buffer with the entry's slack after its terminator (no
// line lies below an end of 0).
bool ReadableInPlace(const char* line, int64_t length) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(line);
  return at >= inPlaceStart && at < inPlaceEnd &&
         static_cast<uintptr_t>(length) + 1 + LogEntry::kInPlaceLineSlack <= inPlaceEnd - at && line[length] == 0;
}

// An entry that something still holds after its line was processed (the collected
// entries, the look-ups) takes a copy of its line: the read buffer moves on. One given
// back is the last in the pool.
void KeepLineIfHeld(ThreadStruct* ts, LogEntry* entry) {
  const std::vector<LogEntry*>& pool = ts->gs->logEntryPool;
  if (pool.empty() || pool.back() != entry) entry->KeepLine(ts);
}

void HandToFeeder(ThreadStruct* ts, const char* line, int64_t lineNumber) {
  if (ts->parsingServerFeeder != nullptr) ts->parsingServerFeeder->AddLogLine(ts, line, lineNumber);
}

// A header line: every parsing server reads it before its next block, as this reader
// does now. The title row of CSV data is no longer awaited once a header line was read.
void ParseAsFormat(ThreadStruct* ts, const char* line, const char* format) {
  if (ts->parsingServerFeeder != nullptr) ts->parsingServerFeeder->AddFormatLine(ts, line);
  ParseLogFormatHeaderLine(ts, line, format);
  ts->csvTitleRowPending = false;
}

void SetGlobalDateText(ThreadStruct* ts, const char* text, int64_t length) {
  int64_t available = static_cast<int64_t>(strnlen(text, static_cast<size_t>(length)));
  ts->gs->globalDate = sstring(std::string(text, static_cast<size_t>(available)).c_str());
}

// When the lines category is on: the line, as one skipped for a comment.
void DebugSkippedComment(ThreadStruct* ts, const char* line) {
  static const int kLines = DebugCategoryOfLetter('l');
  std::ostream* out = ts->GetDebugStream(kLines);
  if (out == nullptr) return;
  SetErrorParameter(ts, 1, sstring(line));
  DebugMessage(ts, kLines, "$lang_messages.MSG_SKIPPING_COMMENT_LINE");
  *out << "\n";
}

bool IgnoreFormatLines(ThreadStruct* ts) {
  return ts->gs->currentProfile != nullptr && GetLogFormatOptions(ts)->ignoreFormatLines;
}

}  // namespace

void ProcessLogLine(ThreadStruct* ts, char* line, bool sample, const int64_t& lineNumber, int64_t length) {
  GlobalsStruct* gs = ts->gs;
  ParsingServerFeeder* feeder = ts->parsingServerFeeder;
  // Every line read is counted here, also the lines that parsing servers parse: the
  // totals are those of a one-process read.
  gs->logLinesProcessed++;
  if (ts->progressMeter != nullptr)
    ts->progressMeter->linesProcessed.store(static_cast<uint64_t>(gs->logLinesProcessed), std::memory_order_relaxed);

  static const int kUnmarked = DebugCategoryOfLetter('v');
  if (ts->GetDebugStream(kUnmarked) != nullptr) {
    if (!ts->lastLineAccepted) {
      SetErrorParameter(ts, 1, sstring(IntToText(ts, lineNumber - 1)));
      SetErrorParameter(ts, 2, ts->previousLogLine);
      DebugMessage(ts, kUnmarked, "$lang_messages.MSG_UNMARKED_WARNING");
    }
    ts->lastLineAccepted = false;
    ts->previousLogLine = line;
  }

  const bool profileLoaded = gs->currentProfile != nullptr;
  // Asked only of a line that could be a header line: most lines are data.
  auto ignoreFormatLines = [ts]() { return IgnoreFormatLines(ts); };
  const bool preprocessor = ts->filterPreprocessorNode != nullptr;
  static const int kLines = DebugCategoryOfLetter('l');
  // CSV data whose title row may still come (a header line, not a data line).
  const bool csvTitles = ts->logDataIsCSV && profileLoaded && !ts->formatLineReplayed;

  if (StartsWith(line, "!!")) {
    if (profileLoaded && !preprocessor && StartsWith(line, "!!LOG_FORMAT") && !ignoreFormatLines()) {
      ParseAsFormat(ts, line, "WebSTAR");
      return;
    }
    if (std::ostream* out = ts->GetDebugStream(kLines)) {
      SetErrorParameter(ts, 1, sstring());
      DebugMessage(ts, kLines, "$lang_messages.MSG_SKIPPING_WEBSTAR_HEADER_LINE");
      *out << line << "\n";
    }
    return;
  }

  if (!preprocessor) {
    const char* format = nullptr;
    if (StartsWith(line, "format=")) {
      format = "Netscape";
    } else if (StartsWith(line, "\"Number\" ")) {
      format = "FW1NG";
    } else if (StartsWith(line, "#Fields:") || StartsWith(line, "# Date\tTime")) {
      format = "W3C";
    } else if (StartsWith(line, "num") && (line[3] == ';' || static_cast<unsigned char>(line[3]) == 0xF2)) {
      format = "FW1";
    }
    if (format != nullptr) {
      if (profileLoaded && !ignoreFormatLines()) ParseAsFormat(ts, line, format);
      return;
    }

    // CSV data: its title row is the first line of comma-separated values (lines before
    // it, such as an export's banner, are no data), and a row that begins with "Date"
    // and "Time" in quotes wherever it comes.
    if (csvTitles && ((ts->csvTitleRowPending && strchr(line, ',') != nullptr) ||
                      StartsWith(line, "\"Date\",\"Time\"")) &&
        !ignoreFormatLines()) {
      ParseAsFormat(ts, line, "CSV");
      return;
    }

    if (profileLoaded && StartsWith(line, "#Date: ") && !ignoreFormatLines()) {
      HandToFeeder(ts, line, lineNumber);
      SetGlobalDateText(ts, line + 7, 10);
      if (gs->internal != nullptr) {
        config_set_string(ts, gs->internal, "global_date_line", line);
      } else if (gs->root != nullptr) {
        config_set_string(ts, gs->root, "internal.global_date_line", line);
      }
      return;
    }
    if (profileLoaded && StartsWith(line, "#Start-Date:\t") && !ignoreFormatLines()) {
      HandToFeeder(ts, line, lineNumber);
      SetGlobalDateText(ts, line + 13, 10);
      return;
    }
    if (length >= 23 && StartsWith(line, "--- ") && strcmp(line + length - 4, " ---") == 0) {
      bool letters = true;
      for (int i = 4; i <= 9; i++) letters = letters && isalpha(static_cast<unsigned char>(line[i])) != 0;
      if (letters) {
        HandToFeeder(ts, line, lineNumber);
        const char* blank = strchr(line + 8, ' ');
        if (blank != nullptr) {
          SetGlobalDateText(ts, blank + 1, 8);
        } else {
          SetGlobalDateText(ts, line, 8);
        }
        return;
      }
    }

    if (gs->globalDateRegex != nullptr && CheckGlobalDateLine(ts, line, lineNumber)) return;

    if (line[0] == '#' && profileLoaded && !ignoreFormatLines()) {
      DebugSkippedComment(ts, line);
      return;
    }
  }

  // A line before the title row of CSV data; data that shows none in its first lines
  // has none, and those lines are data after all.
  if (!preprocessor && csvTitles && ts->csvTitleRowPending && !ignoreFormatLines()) {
    if (ts->csvLinesBeforeTitleRow < kMostLinesBeforeCSVTitleRow) {
      ts->csvLinesBeforeTitleRow++;
      DebugSkippedComment(ts, line);
      return;
    }
    ts->csvTitleRowPending = false;
  }

  // A data line.
  if (sample) {
    if (ts->filterPreprocessorNode != nullptr) {
      LogEntry* entry = GetPooledLogEntry(ts);
      try {
        entry->SetLine(ts, line, static_cast<size_t>(length));
        RunFilterPreprocessor(ts, entry);
      } catch (...) {
        ReleaseLogEntry(ts, entry);
        throw;
      }
      if (ts->currentLogEntry == entry) ts->currentLogEntry = nullptr;
      ReleaseLogEntry(ts, entry);
    }
    return;
  }
  if (feeder != nullptr) {
    // A line read from a buffer ends at its first NUL, so its length is its text's.
    feeder->AddLogLine(ts, line, lineNumber, line[length] == 0 ? length : -1);
    return;
  }
  static const int kParsing = DebugCategoryOfLetter('p');
  if (ts->GetDebugStream(kParsing) != nullptr) {
    SetErrorParameter(ts, 1, sstring());
    DebugMessage(ts, kParsing, "$lang_messages.MSG_PROCESSING_LINE");
    if (std::ostream* out = ts->DebugLine(0)) *out << line << "\n";
  }
  LogEntry* entry = GetPooledLogEntry(ts);
  // A line of the read buffer is read where it lies, not copied.
  const bool inPlace = ReadableInPlace(line, length);
  try {
    if (inPlace) {
      entry->SetLineInPlace(ts, line, static_cast<size_t>(length));
    } else {
      entry->SetLine(ts, line, static_cast<size_t>(length));
    }
  } catch (...) {
    ReleaseLogEntry(ts, entry);
    throw;
  }
  if (!inPlace) {
    ProcessLogEntry(ts, entry);
    return;
  }
  try {
    ProcessLogEntry(ts, entry);
  } catch (...) {
    KeepLineIfHeld(ts, entry);
    throw;
  }
  KeepLineIfHeld(ts, entry);
}

void SetInPlaceLineRegion(const char* start, const char* end) {
  inPlaceStart = reinterpret_cast<uintptr_t>(start);
  inPlaceEnd = start != nullptr ? reinterpret_cast<uintptr_t>(end) : 0;
}

InPlaceLineRegion::InPlaceLineRegion() : start_(inPlaceStart), end_(inPlaceEnd) {}

InPlaceLineRegion::~InPlaceLineRegion() {
  inPlaceStart = start_;
  inPlaceEnd = end_;
}

bool CheckGlobalDateLine(ThreadStruct* ts, const char* line, int64_t lineNumber) {
  GlobalsStruct* gs = ts->gs;
  regmatch_t match[2];
  int status;
  {
    MutexLockHolder hold(regexMutex);
    status = regexec(static_cast<regex_t*>(gs->globalDateRegex.get()), line, 2, match, 0);
  }
  if (status != 0) return false;
  if (match[1].rm_so >= 0 && match[1].rm_eo >= match[1].rm_so) {
    gs->globalDate = sstring(std::string(line + match[1].rm_so, static_cast<size_t>(match[1].rm_eo - match[1].rm_so)).c_str());
  } else {
    gs->globalDate = sstring();
  }
  static const int kParsing = DebugCategoryOfLetter('p');
  if (ts->GetDebugStream(kParsing) != nullptr) {
    SetErrorParameter(ts, 1, gs->globalDate);
    DebugMessage(ts, kParsing, "$lang_messages.MSG_GLOBAL_DATE_FOUND");
  }
  ClearCollectedEntriesDateFlags(ts);
  HandToFeeder(ts, line, lineNumber);
  return true;
}
