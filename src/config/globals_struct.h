// GlobalsStruct: what the threads of a process share through their contexts' gs: the
// configuration roots and the working state of the subsystems.
//
// The process-wide vocabulary tables (log field types, database field types; the date
// and time format names live with the log formats) are declared at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;
class DatabaseFieldsInfo;
class LogFieldsInfo;
class CollectedLogEntries;
class LogFormatCandidates;
class LogSource;
class LogEntry;
class MatchedLogFormats;
class IncomingConnectionQueue;
class fstring;

class GlobalsStruct {
 public:
  GlobalsStruct();
  ~GlobalsStruct();
  GlobalsStruct(const GlobalsStruct&) = delete;
  GlobalsStruct& operator=(const GlobalsStruct&) = delete;

  // The first context built over this object (its owner).
  ThreadStruct* firstThreadStruct = nullptr;
  bool globalsInitialized = false;
  // The run serves a request forwarded by the CGI front end.
  bool cgiMode = false;

  // ---- Configuration tree: roots that lookup treats specially ----
  ConfigNode* root = nullptr;
  ConfigNode* currentProfile = nullptr;
  ConfigNode* profiles = nullptr;
  ConfigNode* preferences = nullptr;
  ConfigNode* languages = nullptr;  // node "language"
  ConfigNode* currentLanguage = nullptr;
  ConfigNode* englishLanguage = nullptr;
  ConfigNode* docs = nullptr;
  ConfigNode* currentDocs = nullptr;
  ConfigNode* englishDocs = nullptr;
  ConfigNode* commandLine = nullptr;
  ConfigNode* internal = nullptr;
  ConfigNode* volatileRoot = nullptr;
  // ---- end of configuration tree roots ----

  // ---- Profile database ----
  // The process's current database: set by whoever opens it, deleted (and cleared) by
  // whoever ends its use.
  Database* theDatabase = nullptr;
  // The database field descriptions of the current profile. The object is owned by the
  // database.fields node it describes (its cache), which is recorded with the node's
  // incarnation, so that a freed node or another profile's is noticed before use.
  DatabaseFieldsInfo* databaseFieldsInfo = nullptr;
  ConfigNode* databaseFieldsInfoNode = nullptr;
  uint64_t databaseFieldsInfoNodeIncarnation = 0;
  // ---- end of profile database ----

  // ---- Data directory: the roots bound by CreateConfigRoots ----
  ConfigNode* templates = nullptr;
  ConfigNode* progressTemplates = nullptr;  // templates.progress
  ConfigNode* schedule = nullptr;
  ConfigNode* databaseRoot = nullptr;       // "database", made fresh for each run
  ConfigNode* actionParameters = nullptr;   // "action_parameters", made fresh for each run
  ConfigNode* volatileLocal = nullptr;      // volatile.local
  ConfigNode* currentContext = nullptr;     // volatile.current_context (not owned by its parent)
  // The executable's file name as started ("quorlin" when empty); a child started with
  // this name is the program itself.
  sstring executableName;
  // The folder the process was started in (before it moves to its own folder): paths
  // typed on the command line are relative to it. Empty when unknown.
  sstring startFolder;
  // A file the destructor deletes.
  sstring fileToDeleteAtExit;
  // The search for the data directory could not write into the usual folder.
  bool dataDirectoryNotWritable = false;
  sstring serverHostname = "(uncomputed)";
  // Builds the root and binds the roots above for the context that is to use this
  // object. A data directory without command_line writes the "no VedIvuzidarInfo
  // folder" message and throws it.
  void CreateConfigRoots(ThreadStruct* ts);
  // ---- end of data directory ----

  // ---- Command line and post-configuration set-up ----
  // The run serves a web response of any kind (the program's own web server or the CGI
  // front end); request text is then handled as a web query and never evaluated.
  bool webOrCGIMode = false;
  // The process was started with the CGI variables of a web server present.
  bool cgiVariablesPresent = false;
  // The program's arguments (program name first); for a web request the program name
  // and the undecoded query.
  std::vector<sstring> commandLineArguments;
  // The arguments after encoding (and, for a web run, cutting at "+"); at most 1000.
  std::vector<sstring> expandedArgv;
  int64_t expandedArgc = 0;
  sstring cgiCommandLine;
  sstring viewArgument;  // the fourth argument of the old view form
  sstring userAgent;     // of the request being served
  bool clientIsMSIE = false;
  bool clientIsMac = false;
  bool clientIsMac2 = false;
  bool clientIsMozilla5 = false;
  bool startupOptionGiven = false;
  sstring pictsDirectory;
  sstring pictsUrl;
  // The run's current output stream (null or standardOutput: the standard one).
  std::ostream* outputStream = nullptr;
  // ---- end of command line ----

  // ---- Program start-up: the environment of the run ----
  // Recorded by main from the environment: a command-line run has "unknown" for the
  // referrer and the remote host, empty texts for the rest.
  sstring referrer;
  sstring requestHost;
  sstring remoteHost;
  sstring remoteUser;
  sstring queryString;
  // The file opened by the leading word "debug" (owned; closed by the clean-up).
  std::ostream* debugFile = nullptr;
  // Set by the web server when this run is a web request turned into a command line.
  bool webRequestAsCommandLine = false;
  // Set by the request reader: the request was handed over by the program's own web
  // server, and the number of option words it carried (1: the program name alone).
  bool requestFromWebServer = false;
  int64_t requestOptionWordCount = 0;
  // The request a request-handler process serves, from its header lines (web/
  // request_headers.h): the target as sent (query included), X-Forwarded-Host, and the
  // client's address as the serving process saw it. The user agent, the host and the
  // referrer of the request are userAgent, requestHost and referrer above.
  sstring requestPath;
  sstring requestForwardedHost;
  sstring clientAddress;
  // The variables of the request's POST body, by name (byte order), and how many there
  // were when the run started.
  std::map<std::string, std::string> postVariables;
  int64_t requestVariableCount = 0;
  // ---- end of program start-up ----

  // ---- Housekeeping ----
  // Seconds since 1970 of this object's last clean-up pass; 0 until the first.
  int64_t lastCleanupTime = 0;

  // ---- Scheduler ----
  // The local minute of this object's last schedule check that looked at an entry
  // (year, month, day, hour and minute as one number; -1 before the first), and
  // schedule.cfg as last read: its text, or the error that kept it from being read.
  int64_t lastScheduleCheckMinute = -1;
  // `error` is ENOENT for a file that was missing, where its absence is a state of its
  // own (an overlay that appears or disappears).
  struct WatchedFileText {
    bool read = false;
    int error = 0;
    std::string text;
  };
  WatchedFileText scheduleFile;
  // preferences.cfg and its overlay preferences.cfga as the scheduler last looked at them
  // (see ReadPreferences).
  WatchedFileText preferencesFile;
  WatchedFileText preferencesOverlayFile;

  // ---- Errors ----
  // A message to register in place of the error stream's text for the thread named.
  sstring pendingErrorMessage;
  ThreadStruct* pendingErrorThread = nullptr;

  // ---- Script URL: the program's own URL for form actions, filled on first use ----
  Mutex scriptURLLock;
  sstring scriptURL;

  // ---- Output ----
  // The process's current standard output stream (null: std::cout) and the file that
  // open_output_stream made for a CGI run.
  std::ostream* standardOutput = nullptr;
  sstring outputFilePathname;

  // ---- Value formatting: language texts, each list filled once on first use, under
  // the tree lock ----
  bool weekdayNamesLoaded = false;
  std::vector<sstring> weekdayNames;  // 8 entries: 0 empty, 1-7 lang_stats.weekdays.<n>
  bool hourNamesLoaded = false;
  std::vector<sstring> hourNames;  // 24 entries: lang_stats.hours.<n>
  bool corruptDateTimeLoaded = false;
  sstring corruptDateTimeText;  // lang_stats.weekdays.corrupt_date_time
  // ---- end of value formatting ----

  // ---- Web server ----
  // The serving process's listening socket (-1 until it listens) and the port it
  // listens on (0 until then).
  int listeningSocket = -1;
  uint16_t webServerPort = 0;
  // Accepted connections waiting for a worker, made on first use under the lock (the
  // lock is declared first, so that it outlives the queue).
  Mutex incomingConnectionsLock;
  std::shared_ptr<IncomingConnectionQueue> incomingConnections;
  // While set, all page output of the run is captured here instead of being sent.
  fstring* outputRedirectBuffer = nullptr;
  // ---- end of web server ----

  // ---- Configuration tree: the tree lock ----
  // The tree lock: taken around every lookup, load, value read or change of the trees
  // of this object once they are shared by more than one running thread (see
  // config/config_node.h). Call ShareConfigTree before starting a second thread that
  // uses the trees; from then on every tree operation takes the lock.
  Mutex configTreeLock;
  std::atomic<bool> configTreeShared{false};
  void ShareConfigTree() { configTreeShared.store(true, std::memory_order_seq_cst); }
  // ---- end of configuration tree ----

  // ---- Log entries and formats ----
  // The log field descriptions of the current profile. The object is owned by the
  // log.fields node it describes (its cache), which is recorded with the node's
  // incarnation, so that a freed node or another profile's is noticed before use.
  LogFieldsInfo* logFieldsInfo = nullptr;
  ConfigNode* logFieldsInfoNode = nullptr;
  uint64_t logFieldsInfoNodeIncarnation = 0;
  // The compiled log.format.parsing_regular_expression texts, shared by the threads and
  // read under parsingExpressionLock: the most recently used last, a bounded number of
  // them, so that profiles read in turn compile each expression once and a process that
  // meets ever new expressions does not keep them all. Each thread holds the one it
  // matches with, which lives on while it does.
  Mutex parsingExpressionLock;
  std::vector<std::shared_ptr<const void>> parsingExpressions;
  // The log entries that filters hold back under a key until the event they record is
  // complete (a log entry spread over several lines); made on first use and owned here.
  std::shared_ptr<CollectedLogEntries> collectedLogEntriesMap;
  // Log-format detection: every format of log_formats with its compiled test, made on
  // the first detection and kept for the life of this object; and the formats that the
  // sample lines matched, in the order of their first match. The matched list is made
  // (empty) by whoever starts a detection, and detection runs while it is there.
  std::shared_ptr<const LogFormatCandidates> logFormatCandidates;
  std::shared_ptr<MatchedLogFormats> autodetectCandidates;
  // ---- end of log entries and formats ----
  // ---- Log reading ----
  // The log lines read in the current run.
  int64_t logLinesProcessed = 0;
  // The date that the log data being read declares for all its lines (from its file name
  // or a date line); empty when none.
  sstring globalDate;
  // Accepted entries may reach a sink only while a read with the build flag runs.
  bool buildingDatabase = false;
  // The source being read (owned by the read); null outside a read.
  LogSource* currentLogSource = nullptr;
  // Bytes the source returned in this read, since this object was made, and read from
  // the underlying files before decompression and conversion in this read.
  int64_t logBytesRead = 0;
  int64_t totalLogBytesRead = 0;
  int64_t rawLogBytesRead = 0;
  // Entries accepted since the read was set up.
  int64_t logEntriesAccepted = 0;
  // Warnings about rejected lines (a value that cannot be stored) given since the read
  // was set up; only the first few are given.
  int64_t rejectedLineWarnings = 0;
  // The compiled log.format.global_date_regular_expression and
  // global_date_filename_regular_expression (regex_t, extended syntax), compiled once
  // per object under logReadingLock; null when the profile sets none.
  Mutex logReadingLock;
  std::shared_ptr<void> globalDateRegex;
  std::shared_ptr<void> globalDateFilenameRegex;
  // Free log entries, taken and given back last in, first out; emptied (and freed) at the
  // end of every read.
  std::vector<LogEntry*> logEntryPool;
  // The language's texts for values the derived log fields give when the data has none
  // (lang_stats.item_descriptions.*), read when a read is set up, by key.
  std::map<sstring, sstring> itemDescriptions;
  // The lists the derived web fields read (spiders, worms, search engines) and the
  // language texts they load on first use; owned by the log subsystem, made on first use.
  std::shared_ptr<void> derivedFieldLists;
  // ---- end of log reading ----

  // ---- Web interface: the request's authenticated user ----
  // The user name of the users record that authenticated the request; empty when none.
  sstring authenticatedUsername;
};

// ---- Vocabulary tables (filled once by init_vocabulary_tables before any thread) ----
// Log field type names, index 2 to 15 ("page" ... "duration_hms"); index 0 and 1 empty.
extern const char* const kLogFieldTypeNames[16];
// Database field type names, index 1 to 6; entry 4 repeats "int" and is never selected.
extern const char* const kDatabaseFieldTypeNames[7];
void init_vocabulary_tables();
// The number of a log field type name, compared without case, the first match winning;
// an empty name is "flat" (14); 1 when no name matches.
int LogFieldTypeNumber(const char* name);
// The number of a database field type name, compared without case; an empty name is
// "string" (1); 0 when no name matches.
int DatabaseFieldTypeNumber(const char* name);
