// The fate of a log entry: the pool it comes from, the filters and the date test that may
// reject it, and the one sink an accepted entry goes to.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_access.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/clock_text.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "log/log_entry.h"
#include "log/log_entry_internal.h"
#include "log/log_filters.h"
#include "log/log_option_caches.h"
#include "log_processing/log_processing_services.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"

namespace {

MainTableRowReceiver* installedReceiver = nullptr;

// A log's lines come in order, many in the same second and nearly all in the day of the
// line before: the last text of this thread that passed is kept, the same text again
// passes without being read, and a text of the same day has only its clock read.
thread_local char lastPassingDateTime[21] = {};  // empty: none (the empty text fails)

}  // namespace

bool DateTimeTextPasses(const char* text, size_t length) {
  char* const last = lastPassingDateTime;
  if (text != nullptr && length == 20 && text[20] == 0 && last[0] != 0) {
    // Twenty bytes (a NUL among them fails the comparison or the clock, the kept text
    // having none). The same text passes again; the same day as the text kept, its space
    // included, is a real day and not in 1970: only the time is read then.
    uint64_t text0, last0, text12, last12;
    uint32_t text8, last8;
    memcpy(&text0, text, 8);
    memcpy(&last0, last, 8);
    memcpy(&text8, text + 8, 4);
    memcpy(&last8, last + 8, 4);
    memcpy(&text12, text + 12, 8);
    memcpy(&last12, last + 12, 8);
    if (text0 == last0 && text8 == last8) {
      if (text12 == last12) return true;
      if (!IsRealClockText(text + 12)) return false;
      memcpy(last + 12, text + 12, 8);
      return true;
    }
  }
  if (text != nullptr && last[0] != 0 && strncmp(text, last, sizeof lastPassingDateTime) == 0) return true;
  if (!IsValidDateTimeText(text) || memcmp(text + 7, "1970", 4) == 0) return false;
  memcpy(last, text, sizeof lastPassingDateTime);  // twenty characters and the NUL
  return true;
}

namespace {

void GiveBack(ThreadStruct* ts, LogEntry* entry) {
  if (!entry->heldByCollectedMap) ReleaseLogEntry(ts, entry);
}

// The date_time value of the output: the epoch seconds formatted by the profile's
// format (strftime rules, UTC). A text that does not fit the first buffer is formatted
// into larger ones; a format that yields nothing gives the empty text.
std::string FormatOutputDateTime(ThreadStruct* ts, const char* value, const char* format) {
  time_t seconds = static_cast<time_t>(DateTimeToEpoch(ts, value));
  struct tm broken;
  gmtime_r(&seconds, &broken);
  if (*format == 0) return std::string();
  for (size_t size = 100; size <= 100 * 1024; size *= 4) {
    std::vector<char> buffer(size);
    size_t written = strftime(buffer.data(), size, format, &broken);
    if (written > 0) return std::string(buffer.data(), written);
  }
  return std::string();
}

void WriteOutputLine(ThreadStruct* ts, LogEntry* entry) {
  ConfigLogProcessingOutputOptionsCache* options = GetLogProcessingOutputOptions(ts);
  const std::string_view delimiter(options->fieldDelimiter.text, static_cast<size_t>(options->fieldDelimiter.length));
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  const int64_t count = fields->GetNumberOfFields();
  // The thread's line buffer is kept from line to line: a line allocates nothing here.
  thread_local std::string line;
  line.clear();
  std::string dateTime;
  for (int64_t d = 0; d < count; d++) {
    if (d > 0) line += delimiter;
    // Read in place: the value stays as it is until the entry is given back.
    size_t length;
    const char* text = entry->GetDatabaseFieldValue(ts, d, length);
    std::string_view value(text, length);
    if (d == fields->date_time_dbfieldnum) {
      dateTime = FormatOutputDateTime(ts, text, options->outputDateTimeFormat.text);
      value = dateTime;
    }
    if (value.find(delimiter) != std::string_view::npos) {
      // Quoted, its quotes doubled: a reader splits the line at delimiters outside quotes.
      line += '"';
      for (char c : value) {
        if (c == '"') line += '"';
        line += c;
      }
      line += '"';
    } else if (value == "(empty)") {
      line += options->emptyOutputValue.text;
    } else {
      line += value;
    }
  }
  line += '\n';
  ts->processLogsOutput->write(line.data(), static_cast<std::streamsize>(line.size()));
  if (!*ts->processLogsOutput) {
    SetErrorParameter(ts, 1, sstring("(process_logs output)"));
    SetErrorParameter(ts, 2, sstring(std::to_string(line.size()).c_str()));
    SetErrorParameter(ts, 3, sstring(strerror(errno)));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
  }
}

// Outside text for a message that is expanded: shown, never run; a long text is cut.
void SetWarningValue(ThreadStruct* ts, const char* name, const char* text) {
  std::string shown(text, strnlen(text, 500));
  config_set_sstring(ts, ts->gs->volatileRoot, name, EscapeExpressionMarkers(sstring(shown.c_str())));
}

// A rejected line (a date or a value that cannot be stored): reported while the read
// reports rejected lines. The message key's values are set before; warn_line is set here.
void ReportRejectedEntry(ThreadStruct* ts, LogEntry* entry, const char* key) {
  GlobalsStruct* gs = ts->gs;
  if (gs->rejectedLineWarnings >= kRejectedLineWarnings || gs->volatileRoot == nullptr) return;
  SetWarningValue(ts, "warn_line", entry->line != nullptr ? entry->line : "");
  sstring text;
  try {
    text = sstring(ExpandLangExpression(ts, key));
  } catch (const sstring&) {
    // Without the language texts there are no words for it; the line stays rejected.
    ts->ClearError();
    return;
  }
  ReportRejectedLine(ts, text);
}

// An entry whose numeric value cannot be stored (ParseLogInteger, ParseLogFloat).
void ReportUnreadableNumber(ThreadStruct* ts, LogEntry* entry, int64_t databaseField) {
  GlobalsStruct* gs = ts->gs;
  if (gs->rejectedLineWarnings >= kRejectedLineWarnings || gs->volatileRoot == nullptr) return;
  SetWarningValue(ts, "warn_field_name", get_database_fields_info(ts)->GetFieldInfo(ts, databaseField)->GetName(ts).text);
  SetWarningValue(ts, "warn_value", entry->GetDatabaseFieldValue(ts, databaseField));
  ReportRejectedEntry(ts, entry, "$lang_messages.WARNING_REJECTED_LOG_VALUE");
}

// A filter answer of "reject" (most answers are "accept": the first letter decides).
bool IsReject(const char* answer) { return answer[0] == 'r' && strcmp(answer, "reject") == 0; }

// Accepts the entry: the filters that wait for the look-ups, the derived values, and the
// one sink. network: the network options just read by the caller, with no code run since
// (null: read here).
void AcceptEntry(ThreadStruct* ts, LogEntry* entry, ConfigNetworkOptionsCache* network) {
  GlobalsStruct* gs = ts->gs;
  entry->accepted = true;
  ts->lastLineAccepted = true;
  try {
    if (gs->currentProfile != nullptr && network == nullptr) network = GetNetworkOptions(ts);
    if (gs->currentProfile != nullptr && network->lookUpIpNumbersBeforeFiltering &&
        IsReject(RunLogFilters(ts, entry, false))) {
      // Rejected after the look-ups; an entry the collected entries hold stays theirs.
      GiveBack(ts, entry);
      return;
    }
    // One rule on every path: a value that cannot be stored rejects the line.
    const int64_t unreadable = entry->FindUnreadableNumber(ts);
    if (unreadable >= 0) {
      ReportUnreadableNumber(ts, entry, unreadable);
      GiveBack(ts, entry);
      return;
    }
    // The database's own row store derives some fields itself, from texts it may have
    // seen before: they are left to it.
    Database* database = gs->buildingDatabase && !ts->processLogsInitialized && ts->parsingServer == nullptr &&
                                 installedReceiver == nullptr
                             ? get_database(ts)
                             : nullptr;
    // A parsing thread answers some of them once per distinct text in the same way.
    const std::vector<uint8_t>* deferred = database != nullptr ? database->DeferredDerivedFields()
                                           : ts->parsingServer != nullptr ? ts->parsingServer->DeferredDerivedFields()
                                                                          : nullptr;
    entry->NormalizeHierarchicalValues(ts, deferred);
    if (!gs->buildingDatabase) {
      SetErrorParameter(ts, 1, sstring((std::string(__FILE__) + ":" + std::to_string(__LINE__)).c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
    }
    if (ts->processLogsInitialized && ts->processLogsOutput != nullptr) {
      WriteOutputLine(ts, entry);
    } else if (ts->parsingServer != nullptr) {
      ts->parsingServer->AddRecord(ts, entry);
    } else if (ts->processLogsInitialized) {
      // process_logs with its output turned off ("none"): the entry is read, filtered and
      // counted, and goes nowhere; there is no database to take it.
    } else if (installedReceiver != nullptr) {
      installedReceiver->AddRow(ts, entry);
    } else {
      database->AddMainTableRow(ts, entry);
    }
  } catch (...) {
    GiveBack(ts, entry);
    throw;
  }
  GiveBack(ts, entry);
  gs->logEntriesAccepted++;
  ts->ResetTempStrings();
}

// The acceptance of an entry that the collected entries finished (filterResult is the
// final filters' answer).
void AcceptFinishedEntry(ThreadStruct* ts, LogEntry* entry, const char* filterResult) {
  entry->keptFilterResult = filterResult;
  AcceptLogEntry(ts, entry);
}

}  // namespace

void ReportRejectedLine(ThreadStruct* ts, const sstring& text) {
  GlobalsStruct* gs = ts->gs;
  if (gs->rejectedLineWarnings >= kRejectedLineWarnings) return;
  gs->rejectedLineWarnings++;
  if (ts->parsingServer != nullptr) {
    ts->parsingServer->warnings.push_back(text);
    return;
  }
  // Each of the first lines has a warning of its own.
  sstring key = sstring("REJECTED_LOG_LINE_") + DecimalText(gs->rejectedLineWarnings);
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->ReportWarning(ts, key, text);
    return;
  }
  static const int kWarnings = DebugCategoryOfLetter('e');
  if (std::ostream* out = ts->DebugLine(kWarnings)) *out << "WARNING: " << text.text << "\n";
}

MainTableRowReceiver* SetMainTableRowReceiver(MainTableRowReceiver* receiver) {
  MainTableRowReceiver* previous = installedReceiver;
  installedReceiver = receiver;
  return previous;
}

LogEntry* GetPooledLogEntry(ThreadStruct* ts) {
  std::vector<LogEntry*>& pool = ts->gs->logEntryPool;
  if (pool.empty()) {
    LogEntry* entry = new LogEntry(ts, "");
    pool.push_back(entry);
  }
  LogEntry* entry = pool.back();
  pool.pop_back();
  return entry;
}

void ReleaseLogEntry(ThreadStruct* ts, LogEntry* entry) {
  if (ts->currentLogEntry == entry) ts->currentLogEntry = nullptr;
  ts->gs->logEntryPool.push_back(entry);
}

void FreeLogEntryPool(ThreadStruct* ts) {
  std::vector<LogEntry*>& pool = ts->gs->logEntryPool;
  for (LogEntry* entry : pool) {
    if (ts->currentLogEntry == entry) ts->currentLogEntry = nullptr;
    entry->FreeBuffers();
    delete entry;
  }
  pool.clear();
}

void ProcessLogEntry(ThreadStruct* ts, LogEntry* entry) {
  GlobalsStruct* gs = ts->gs;
  bool rejected = false;
  // The network options as read before the final filters; read again only when filter
  // code ran after that read.
  ConfigNetworkOptionsCache* network = nullptr;
  try {
    ts->ResetTempStrings();
    const bool collected = entry->takenForAcceptance;
    const char* parsingResult;
    if (collected) {
      parsingResult = entry->keptFilterResult != nullptr ? entry->keptFilterResult : "accept";
    } else {
      parsingResult = RunLogFilters(ts, entry, true);
    }
    const ConfigNode* profile = gs->currentProfile;
    const bool profileLoaded = profile != nullptr;
    // One check of the profile for the format options, which also covers the database
    // field descriptions when they were found current at the same mark (nothing runs
    // between the two reads).
    const bool formatHeld = ProfileUnchangedSince(ts->logFormatMark, profile);
    const bool parseOnlyWithFilters =
        profileLoaded && (formatHeld ? ts->logFormatOptionsCache : CheckLogFormatOptions(ts))->parseOnlyWithFilters;

    if ((profileLoaded && !parseOnlyWithFilters) || collected) {
      DatabaseFieldsInfo* fields = formatHeld && ts->databaseFieldsInfoMark == ts->logFormatMark &&
                                           gs->databaseFieldsInfo != nullptr &&
                                           gs->databaseFieldsInfo == ts->databaseFieldsInfoMarked
                                       ? gs->databaseFieldsInfo
                                       : find_database_fields_info(ts);
      if (fields != nullptr && fields->date_time_dbfieldnum != -1) {
        size_t length = 0;
        const char* text = entry->GetDatabaseFieldValue(ts, fields->date_time_dbfieldnum, length);
        if (entry->corruptDate || !DateTimeTextPasses(text, length)) {
          rejected = true;
          entry->corruptDate = true;
          ReportRejectedEntry(ts, entry, "$lang_messages.WARNING_REJECTED_LOG_DATE");
          constexpr int kFilters = DebugCategoryOfLetter('f');
          if (ts->GetDebugStream(kFilters) != nullptr) {
            SetErrorParameter(ts, 1, sstring(text));
            WriteLogDebugMessage(ts, kFilters, "$lang_messages.MSG_REJECT_CORRUPT_DATETIME");
          }
        }
      }
    }
    if (parseOnlyWithFilters && !collected) rejected = true;
    if (!rejected && IsReject(parsingResult)) rejected = true;
    if (profileLoaded) network = GetNetworkOptions(ts);
    const bool lookUpBeforeFiltering = profileLoaded && network->lookUpIpNumbersBeforeFiltering;
    if (!rejected && !lookUpBeforeFiltering) {
      if (IsReject(RunLogFilters(ts, entry, false))) rejected = true;
      // Filter code may have changed the options (or the profile).
      if (!ts->logFilterDisabled.empty()) network = nullptr;
    }
  } catch (...) {
    GiveBack(ts, entry);
    throw;
  }
  if (rejected) {
    GiveBack(ts, entry);
    return;
  }
  if (gs->currentProfile != nullptr && network == nullptr) network = GetNetworkOptions(ts);
  if (gs->currentProfile != nullptr && network->lookUpIpNumbers) {
    const LogProcessingServices& services = GetLogProcessingServices();
    if (services.lookUpIPNumbersOfEntry == nullptr) {
      GiveBack(ts, entry);
      RAISE_MESSAGE(ts, "Internal: Looking up IP numbers is not available yet");
    }
    services.lookUpIPNumbersOfEntry(ts, entry);
    return;
  }
  AcceptEntry(ts, entry, network);
}

void AcceptLogEntry(ThreadStruct* ts, LogEntry* entry) {
  AcceptEntry(ts, entry, nullptr);
}

void InstallLogEntryServices() {
  LogProcessingServices services = GetLogProcessingServices();
  if (services.getPooledLogEntry == nullptr) services.getPooledLogEntry = GetPooledLogEntry;
  if (services.releaseLogEntry == nullptr) services.releaseLogEntry = ReleaseLogEntry;
  if (services.acceptLogEntry == nullptr) services.acceptLogEntry = AcceptFinishedEntry;
  SetLogProcessingServices(services);
}
