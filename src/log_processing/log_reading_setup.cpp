// The frame of every read: the checks and preparations before the first block, the
// finishing work after the last, and the decision whether parsing is distributed.
#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/language_texts.h"
#include "config/post_config_setup.h"
#include "control/progress_meter.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_table_loader.h"
#include "database/write_database.h"
#include "log/log_field_info.h"
#include "log/log_fields_info.h"
#include "log/log_option_caches.h"
#include "log/log_source.h"
#include "log/log_source_services.h"
#include "log/seen_data.h"
#include "log_processing/collected_entries.h"
#include "log_processing/dns_lookup_queue.h"
#include "log_processing/local_parsing_thread.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"
#include "net/networking.h"
#include "platform/machine.h"

void InstallLogEntryServices();

namespace {

// More parsing threads than this never pay: the reading thread merges their results.
constexpr int64_t kMostParsingThreads = 64;
// Processors a build on parsing threads keeps besides the parsers: one for the reading
// (and merging) thread, one for the storing thread with its helpers that make the index
// lists and the cross-reference totals (together about as busy as the reading thread).
constexpr int64_t kThreadsBesideParsers = 2;
// How many parsers the reading thread keeps fed. The parsers' work per line is about
// eight times the reading thread's (read, merge, hand to the storing thread): on 10 M
// generated lines five parsers took 17.3 processor seconds among them, the reading
// thread 2.1. Six parsers build that log faster than five on eight processors; more
// than six have not been measured on a machine with processors to spare for them.
constexpr int64_t kMostFedParsingThreads = 6;
// A log of fewer blocks than this is parsed on the reading thread; each parser gets at
// least this many blocks.
constexpr int64_t kLeastBlocksForParsingThreads = 8;
constexpr int64_t kLeastBlocksPerParsingThread = 2;

ParsingServerFeederFactory feederFactory = nullptr;

// Where the language-module messages send a user for a corrected module.
const char kLanguageModuleAddress[] = "https://quorlin.example/language-modules";

const char* const kItemDescriptionKeys[] = {
    "no_search_engine", "no_search_phrase", "no_file_type",   "no_spider",      "no_worm",
    "spider",           "ip_address",       "screen_depth.1", "screen_depth.2", "screen_depth.4",
    "screen_depth.8",   "screen_depth.16",  "screen_depth.24", "screen_depth.32", "not_an_ip",
    "screen_info"};

ConfigNode* ProfileNode(ThreadStruct* ts, const char* path) {
  ConfigNode* profile = ts->gs->currentProfile;
  return profile != nullptr ? profile->GetSubnode(ts, path, false, false, false, false) : nullptr;
}

sstring ProfileText(ThreadStruct* ts, const char* path) {
  ConfigNode* node = ProfileNode(ts, path);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

void CheckFieldsAndLabels(ThreadStruct* ts) {
  LogFieldsInfo* logFields = get_log_fields_info(ts);
  int64_t pages = 0;
  for (LogFieldInfo* field : logFields->fields)
    if (field->GetType(ts) == kLogFieldPage) pages++;
  if (pages > 1) RAISE_MESSAGE(ts, "$lang_messages.ERROR_MULTIPLE_PAGE_FIELDS");

  if (DatabaseFieldsInfo* databaseFields = find_database_fields_info(ts)) {
    std::string names = "$$$";
    for (DatabaseFieldInfo* field : databaseFields->fields) {
      std::string name = field->GetName(ts).text;
      if (names.find("$$$" + name + "$$$") != std::string::npos) {
        SetErrorParameter(ts, 1, sstring(name.c_str()));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_DUPLICATE_DATABASE_FIELD");
      }
      names += name + "$$$";
    }
  }

  if (translate_string(ts, "FIELD_NAME_date") == translate_string(ts, "FIELD_NAME_day of year")) {
    std::string text = std::string(
                           "The %22date%22 field name is the same as the %22day of year%22 field name, in the "
                           "language module-- that is not allowed.  If you have a French language module, please "
                           "update to the latest version ( ") +
                       kLanguageModuleAddress + " ) to fix this.\n";
    RAISE_MESSAGE(ts, text.c_str());
  }
  if (translate_string(ts, "FIELD_NAME_time") == translate_string(ts, "FIELD_NAME_hour of day")) {
    std::string text = std::string(
                           "The %22time%22 field name is the same as the %22hour of day%22 field name, in the "
                           "language module-- that is not allowed.  If you have a French language module, please "
                           "update to the latest version ( ") +
                       kLanguageModuleAddress + " ) to fix this.\n";
    RAISE_MESSAGE(ts, text.c_str());
  }
}

// Compiles the profile's expression at path into slot once per globals object.
void CompileGlobalDateExpression(ThreadStruct* ts, const char* path, std::shared_ptr<void>& slot) {
  GlobalsStruct* gs = ts->gs;
  if (slot != nullptr) return;
  sstring expression = ProfileText(ts, path);
  if (expression.IsEmpty()) return;
  MutexLockHolder hold(gs->logReadingLock);
  if (slot != nullptr) return;
  auto* compiled = new regex_t;
  int status;
  {
    MutexLockHolder regexHold(regexMutex);
    status = regcomp(compiled, expression.text, REG_EXTENDED);
  }
  if (status != 0) {
    char reason[256];
    regerror(status, compiled, reason, sizeof(reason));
    delete compiled;
    SetErrorParameter(ts, 1, expression);
    SetErrorParameter(ts, 2, sstring(reason));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
  }
  slot = std::shared_ptr<void>(compiled, [](void* r) {
    regfree(static_cast<regex_t*>(r));
    delete static_cast<regex_t*>(r);
  });
}

void EvaluateAndDiscard(ThreadStruct* ts, ConfigNode* node) {
  ConfigNode* result = ts->EvaluateCode(node);
  if (result != nullptr) delete_ConfigNode(ts, result);
}

// log.filter_initialization or log.filter_finalization: the node's own code, then each
// subnode's code in order.
void RunFilterCode(ThreadStruct* ts, const char* path, const char* label) {
  ConfigNode* node = ProfileNode(ts, path);
  if (node == nullptr) return;
  const char* value = node->GetStringValue(ts);
  if (value != nullptr && *value != 0) EvaluateAndDiscard(ts, node);
  int64_t count = node->NumNodes(ts);
  if (count == 0) return;
  static const int kFilters = DebugCategoryOfLetter('f');
  if (std::ostream* out = ts->DebugLine(kFilters)) *out << "Executing " << label << " subnodes\n";
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* subnode = node->GetSubnodeByNumber(ts, i);
    if (std::ostream* out = ts->DebugLine(kFilters))
      *out << "Executing " << label << " subnode: " << subnode->GetFullName(ts) << "\n";
    EvaluateAndDiscard(ts, subnode);
  }
}

// The _syslog form: only the node's own code, also when it is empty.
void RunSyslogFilterCode(ThreadStruct* ts, const char* path) {
  ConfigNode* node = ProfileNode(ts, path);
  if (node != nullptr) EvaluateAndDiscard(ts, node);
}

int64_t CollectedEntryLifespan(ThreadStruct* ts) {
  sstring text = ProfileText(ts, "log.format.collected_entry_lifespan");
  return text.IsEmpty() ? 0 : strtoll(text.text, nullptr, 10);
}

// Collected entries wait in the database folder for the next read. Nothing is written
// when nothing waits and nothing was saved before (a read that collects nothing makes
// no folder); a file saved before is rewritten, since its entries are in the map now.
void SaveCollectedEntriesIfAny(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  const bool waiting = gs->collectedLogEntriesMap != nullptr && !gs->collectedLogEntriesMap->entries.empty();
  sstring directory = get_main_database_directory(ts);
  if (!waiting && !FileExists(ts, JoinPath(directory, "saved_collected_entries.cfg"))) return;
  MakeDirectoryPath(ts, directory.text, PermissionsPreference(ts, "database_directory_permissions"));
  SaveCollectedEntries(ts);
}

}  // namespace

ParsingServerFeederFactory SetParsingServerFeederFactory(ParsingServerFeederFactory factory) {
  ParsingServerFeederFactory previous = feederFactory;
  feederFactory = factory;
  return previous;
}

void InitializeLogReading(ThreadStruct* ts, bool build, bool sample) {
  GlobalsStruct* gs = ts->gs;
  const bool profileLoaded = gs->currentProfile != nullptr;
  gs->buildingDatabase = build;
  if (!sample) {
    compute_server_paths(ts);
    enable_threads();
    localize_field_labels_if_profile(ts);
  }
  localize_field_labels(ts);
  if (profileLoaded && strcasecmp(ProfileText(ts, "log.miscellaneous.log_data_type").text, "csv") == 0)
    ts->logDataIsCSV = true;
  if (profileLoaded && gs->volatileRoot != nullptr)
    config_set_sstring(ts, gs->volatileRoot, "database_directory", get_database_directory(ts));

  if (profileLoaded && !sample) CheckFieldsAndLabels(ts);

  if (!sample) {
    // Texts the derived log fields give for values the data lacks; a missing one stops
    // the read here rather than on some line later.
    // Looked up as every lang_ name is: in the current language, then in English.
    const bool haveLanguage = gs->root != nullptr && (gs->currentLanguage != nullptr || gs->englishLanguage != nullptr);
    for (const char* key : kItemDescriptionKeys) {
      if (!haveLanguage) break;
      std::string path = std::string("lang_stats.item_descriptions.") + key;
      gs->itemDescriptions[sstring(key)] = sstring(gs->root->GetSubnode(ts, path.c_str())->GetStringValue(ts));
    }
  }

  gs->logEntriesAccepted = 0;
  gs->rejectedLineWarnings = 0;
  ts->sampledLineCount = 0;
  ts->formatLineReplayed = false;
  ts->csvTitleRowPending = true;
  ts->csvLinesBeforeTitleRow = 0;
  ts->lastLineAccepted = true;

  if (profileLoaded && !sample) {
    CompileGlobalDateExpression(ts, "log.format.global_date_regular_expression", gs->globalDateRegex);
    CompileGlobalDateExpression(ts, "log.format.global_date_filename_regular_expression", gs->globalDateFilenameRegex);
    RunFilterCode(ts, "log.filter_initialization", "filter_initialization");
    RunSyslogFilterCode(ts, "log.filter_initialization_syslog");
  }
  ts->filterPreprocessorNode = profileLoaded ? ProfileNode(ts, "log.filter_preprocessor") : nullptr;
  // Entries saved by the last read are the build's own process's to finish; a parsing
  // server or thread loading them would accept them a second time.
  if (profileLoaded && ts->parsingServer == nullptr) LoadSavedCollectedEntries(ts);
  InitParsingServerFeeder(ts, sample);
  if (gs->volatileRoot != nullptr) config_set_string(ts, gs->volatileRoot, "log_line_insertions", "");
}

void FinishLogReading(ThreadStruct* ts, bool sample, bool saveSeenData) {
  GlobalsStruct* gs = ts->gs;
  const bool profileLoaded = gs->currentProfile != nullptr;
  // Entries still waiting for host names are finished (answered or timed out) first.
  FinishPendingDNSLookups(ts);
  FreeLogEntryPool(ts);
  ts->filterPreprocessorNode = nullptr;
  if (sample) {
    if (ts->sampledLineCount == 0) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_DATA_IN_LOG_SOURCE");
    return;
  }
  // The seen-data records live in the database information; without an open database
  // there is nothing to record them in.
  if (profileLoaded && saveSeenData && gs->theDatabase != nullptr) SaveSeenDataChecksums(ts);
  if (gs->theDatabase != nullptr) gs->theDatabase->ReleaseTableLoader(ts);
  if (profileLoaded) {
    RunFilterCode(ts, "log.filter_finalization", "filter_finalization");
    RunSyslogFilterCode(ts, "log.filter_finalization_syslog");
  }
  // The entries still collected are saved for the next read, which may bring the rest
  // of their lines, and then all expire. An expiry that accepts its entries (expired
  // entries kept, not discarded) adds them to the database now, so they must not wait
  // in the file as well: the next read would load and accept them a second time. Only
  // when expiry discards them are they saved before it.
  // A parsing server or thread collects nothing (SetCollectedField) and leaves the saved
  // file to the build's own process: its reply has gone before this, and the file is
  // not its to write.
  const bool collects = profileLoaded && ts->parsingServer == nullptr;
  const bool expireAtEnd = collects && CollectedEntryLifespan(ts) != 0 && gs->collectedLogEntriesMap != nullptr;
  const bool expiryAccepts = expireAtEnd && !GetLogFormatOptions(ts)->discardExpiredEntries;
  if (collects && !expiryAccepts) SaveCollectedEntriesIfAny(ts);
  if (expireAtEnd) ExpireCollectedEntries(ts, true, false);
  if (expiryAccepts) SaveCollectedEntriesIfAny(ts);
  // The final expiry may have started lookups of its own: their entries are accepted too.
  FinishPendingDNSLookups(ts);
  // The finalization filters, the expiry and those lookups give their entries back to
  // the pool, which belongs to this read.
  FreeLogEntryPool(ts);
}

bool DistributedParsingApplies(ThreadStruct* ts) {
  if (ts->gs->currentProfile == nullptr) return false;
  ConfigNode* node = ProfileNode(ts, "log.processing.distributed.method");
  sstring method = node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
  if (node == nullptr || strcasecmp(method.text, "all_processors") == 0 || strcasecmp(method.text, "auto") == 0 ||
      strcasecmp(method.text, "some_processors") == 0)
    return platform::ProcessorCount() > 1;
  if (strcasecmp(method.text, "one_processor") == 0 || strcmp(method.text, "1") == 0) return false;
  if (strcasecmp(method.text, "listed_servers") == 0) return true;
  std::string text = "Unknown distributed parsing method: '" + std::string(EscapeForMessage(method).text) + "'";
  RAISE_MESSAGE(ts, text.c_str());
}

namespace {

// A parsing server parses what it is sent, and process_logs writes its lines in log
// order to one output: both read on one processor.
bool ActionParsesItself(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->commandLine == nullptr) return false;
  ConfigNode* action = gs->commandLine->GetSubnode(ts, "action", false, false, false, false);
  return action != nullptr && (strcmp(action->GetStringValue(ts), "start_parsing_server") == 0 ||
                               strcmp(action->GetStringValue(ts), "process_logs") == 0);
}

}  // namespace

bool IsAutoParsingMethod(ThreadStruct* ts) {
  if (ts->gs->currentProfile == nullptr) return false;
  ConfigNode* node = ProfileNode(ts, "log.processing.distributed.method");
  return node != nullptr && strcasecmp(node->GetStringValue(ts), "auto") == 0;
}

int64_t AutoParsingThreadsFor(const AutoParsingFacts& facts) {
  if (facts.processors < 2) return 0;
  // A count the profile gives is taken as it is.
  if (facts.configured >= 0) return facts.configured < 1 ? 0 : std::min(facts.configured, kMostParsingThreads);
  // The reading thread (it reads, and merges what the parsers give back in the order of
  // the log) and the storing thread each keep a processor of their own.
  int64_t threads = facts.processors - kThreadsBesideParsers;
  // Past this many the parsers wait on the reading thread, which merges their blocks one
  // at a time: more only cost each one's set-up and its dictionaries.
  threads = std::min(threads, kMostFedParsingThreads);
  // Every thread needs a few blocks, or starting it costs more than it gives: a small log
  // is read on one processor.
  if (facts.logBytes >= 0) {
    const int64_t blockSize = facts.blockSize < 1 ? 1 : facts.blockSize;
    const int64_t blocks = facts.logBytes / blockSize;
    if (blocks < kLeastBlocksForParsingThreads) return 0;
    threads = std::min(threads, blocks / kLeastBlocksPerParsingThread);
  }
  // Processors that other work keeps busy give nothing: the threads would only wait for
  // them. The reading thread is busy while the sample is taken, so it is not among the
  // idle ones; the storing thread takes one of them.
  if (facts.idleProcessors >= 0) {
    const int64_t idle = static_cast<int64_t>(facts.idleProcessors + 0.5);
    threads = std::min(threads, idle - (kThreadsBesideParsers - 1));
  }
  return threads >= 2 ? threads : 0;
}

int64_t ChooseAutoParsingThreads(ThreadStruct* ts, LogSource* source) {
  if (!IsAutoParsingMethod(ts) || !ParsingThreadsAvailable() || ActionParsesItself(ts)) return 0;
  AutoParsingFacts facts;
  facts.processors = platform::ProcessorCount();
  if (facts.processors < 2) return 0;
  if (ConfigNode* count = ProfileNode(ts, "log.processing.distributed.number_of_servers")) {
    facts.configured = strtoll(count->GetStringValue(ts), nullptr, 10);
    if (facts.configured < 0) facts.configured = 0;
    return AutoParsingThreadsFor(facts);
  }
  if (source != nullptr && source->IsLocalFileSource()) {
    ConfigNode* blockNode = ProfileNode(ts, "log.processing.thread_data_block_size");
    facts.blockSize = blockNode != nullptr
                          ? config_get_byte_size(ts, ts->gs->currentProfile, "log.processing.thread_data_block_size")
                          : 1024 * 1024;
    const double bytes = source->GetTotalSize();
    facts.logBytes = bytes > 0 ? static_cast<int64_t>(std::min(bytes, 9.0e18)) : 0;
    // Too small for threads at any count: no need to sample the machine.
    if (AutoParsingThreadsFor(facts) == 0) return 0;
  }
  facts.idleProcessors = platform::IdleProcessors(50);
  return AutoParsingThreadsFor(facts);
}

namespace {

// Whether the method would have a feeder made now, whatever the log filters do.
bool MethodDistributes(ThreadStruct* ts, bool sample) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr || ts->parsingServerFeeder != nullptr || sample) return false;
  if (!DistributedParsingApplies(ts)) return false;
  // "auto" parses on threads when that pays, else in this thread.
  if (IsAutoParsingMethod(ts) && ts->autoParsingThreads < 1) return false;
  if (ActionParsesItself(ts)) return false;
  // Without an installed feeder (the test contexts), every read takes one processor.
  return feederFactory != nullptr;
}

// The built-ins that gather an entry under a key (collected_entries.h).
const char* const kCollectingBuiltins[] = {"set_collected_field", "collect_fields_using_regexp",
                                           "collect_listed_fields", "accept_collected_entry",
                                           "rekey_collected_entry"};

// Whether the code of the node (or of any filter under it) names one of them. A name
// anywhere counts, inside a text too: parsing such a profile in one process costs time
// only, while collecting in a parser loses rows. Code that reaches them only through a
// subroutine defined elsewhere is caught by SetCollectedField in the parser instead.
bool CodeCollects(ThreadStruct* ts, ConfigNode* node, int depth) {
  if (node == nullptr || depth > 8) return false;
  if (node->NumNodes(ts) == 0) {
    const char* code = node->GetStringValue(ts);
    if (code == nullptr) return false;
    for (const char* name : kCollectingBuiltins)
      if (strstr(code, name) != nullptr) return true;
    return false;
  }
  for (int64_t i = 0; i < node->NumNodes(ts); i++)
    if (CodeCollects(ts, node->GetSubnodeByNumber(ts, i), depth + 1)) return true;
  return false;
}

}  // namespace

bool LogFiltersCollectEntries(ThreadStruct* ts) {
  if (ts->gs->currentProfile == nullptr) return false;
  for (const char* path : {"log.filter_preprocessor", "log.parsing_filters", "log.filters", "log.filter_initialization",
                           "log.filter_finalization", "log.filter_initialization_syslog",
                           "log.filter_finalization_syslog"})
    if (CodeCollects(ts, ProfileNode(ts, path), 0)) return true;
  return false;
}

bool IsDistributedParsingEnabled(ThreadStruct* ts, bool sample) {
  return MethodDistributes(ts, sample) && !LogFiltersCollectEntries(ts);
}

void NoteCollectedEntriesParsedHere(ThreadStruct* ts) {
  if (!MethodDistributes(ts, false) || !LogFiltersCollectEntries(ts)) return;
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('e')))
    *out << "Note: " << ExpandLangExpression(ts, "$lang_messages.NOTE_COLLECTED_ENTRIES_PARSED_HERE") << "\n";
}

void InitParsingServerFeeder(ThreadStruct* ts, bool sample) {
  static const int kServers = DebugCategoryOfLetter('U');
  if (std::ostream* out = ts->DebugLine(kServers)) *out << "### InitParsingServerFeeder()\n";
  InitializeNetworking(ts);
  if (IsDistributedParsingEnabled(ts, sample)) {
    ts->parsingServerFeeder = feederFactory(ts);
    if (std::ostream* out = ts->DebugLine(kServers)) *out << "Created ts.parsingServerFeeder\n";
  } else if (std::ostream* out = ts->DebugLine(kServers)) {
    *out << "NOT creating feeder\n";
  }
}

void InstallLogReadingServices() {
  InstallLogEntryServices();
  InstallDNSLookupQueue();
  // The log sources and the database reach the thread's parsing-server feeder.
  LogSourceBuildHooks hooks;
  hooks.flushFeederBlock = [](ThreadStruct* ts) { ts->parsingServerFeeder->FlushPendingData(ts); };
  hooks.yieldDatabaseWhileWaiting = [](ThreadStruct* ts) {
    Database* database = get_database(ts);
    if (database != nullptr) wait_for_database_users(database, ts, 0);
  };
  SetLogSourceBuildHooks(hooks);
  SetFeederMainTableFlush([](ThreadStruct* ts) { ts->parsingServerFeeder->FlushMainTableLoader(ts); });
  SetFeederStoringDrain([](ThreadStruct* ts) { ts->parsingServerFeeder->DrainStoring(ts); });
  LogSourceServices services = GetLogSourceServices();
  // A source's reading step is a step of the task's progress, in its declared place.
  if (services.startStep == nullptr)
    services.startStep = [](ThreadStruct* ts, const char* name, double maximum) {
      ProgressMeter::StartStep(ts, sstring(name), maximum);
    };
  if (services.finishStep == nullptr)
    services.finishStep = [](ThreadStruct* ts, const char* name) { ProgressMeter::FinishStep(ts, sstring(name)); };
  if (services.setCurrentStepDescription == nullptr)
    services.setCurrentStepDescription = [](ThreadStruct* ts, const sstring& text) {
      if (ts->progressMeter != nullptr) ts->progressMeter->SetCurrentStepDescription(text);
    };
  if (services.isQuietReading == nullptr)
    services.isQuietReading = [](ThreadStruct* ts) { return ts->samplingLogData; };
  if (services.noteLocalLogFile == nullptr)
    services.noteLocalLogFile = [](ThreadStruct* ts, const sstring&, bool csvExtension) {
      if (csvExtension) ts->logDataIsCSV = true;
    };
  if (services.countLogBytesRead == nullptr)
    services.countLogBytesRead = [](ThreadStruct* ts, int64_t bytes) {
      ts->gs->rawLogBytesRead += bytes;
      if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(static_cast<double>(ts->gs->rawLogBytesRead));
    };
  if (services.globalDateFilenameExpression == nullptr)
    services.globalDateFilenameExpression = [](ThreadStruct* ts) -> const regex_t* {
      return static_cast<const regex_t*>(ts->gs->globalDateFilenameRegex.get());
    };
  if (services.setGlobalDate == nullptr)
    services.setGlobalDate = [](ThreadStruct* ts, const sstring& date) {
      ts->gs->globalDate = date;
      ClearCollectedEntriesDateFlags(ts);
    };
  SetLogSourceServices(services);
}
