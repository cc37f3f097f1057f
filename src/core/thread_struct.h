// ThreadStruct: the context of one thread of work. Nearly every operation takes it as
// its first argument. It owns what must not be shared between threads (node pool,
// temporary strings, fstring pool, output and debug streams, error state, Tarvic
// built-in table, regex match records) and points to exactly one globals object,
// which several contexts may share.
//
// Members that belong to later subsystems live here, one instance per thread; each
// subsystem adds its own group, in its own marked section, as it lands.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/database_filter_context.h"
#include "core/fstring.h"
#include "core/sstring.h"

class GlobalsStruct;
class ConfigNode;

// A thread's note that a look-up reached from the current profile was made, and found
// current, when the profile had this generation stamp: while the profile (the same node,
// not freed) still has that stamp, nothing at or below it has changed, so the look-up's
// answer stands without checking it again. Read and set by ProfileUnchangedSince and
// NoteProfileStamp (config layer).
struct ProfileStampMark {
  const ConfigNode* profile = nullptr;
  uint64_t incarnation = 0;
  uint64_t stamp = 0;
  // Two look-ups noted at the same mark: one check of the profile covers both.
  bool operator==(const ProfileStampMark&) const = default;
};
class ProgressMeter;
class ParsingServer;
class ParsingServerFeeder;
class XrefGroupInfo;
class XrefGroupBuildInfo;
class FileLock;
class Table;
class PISocket;
class thread_streambuf;
struct TarvicFunctionMap;
class CfgParsingContext;
class ConfigLogFormatOptionsCache;
class ConfigLogProcessingOptionsCache;
class ConfigLogProcessingOutputOptionsCache;
class ConfigNetworkOptionsCache;
class ConfigOutputOptionsCache;
class ConfigDatabaseParametersOptionsCache;
struct ParseCursor;
class LogEntry;

// One active Tarvic subroutine call, innermost last on the context stack.
struct TarvicContextFrame {
  sstring subroutineName;
  ConfigNode* callerSourceNode = nullptr;
  int64_t callerSourceLine = 0;
};

// One regular-expression group result: start and end byte offsets (-1 when unset).
struct RegexMatchRecord {
  int64_t start;
  int64_t end;
};

class ThreadStruct {
 public:
  explicit ThreadStruct(GlobalsStruct* globals);
  ~ThreadStruct();
  ThreadStruct(const ThreadStruct&) = delete;
  ThreadStruct& operator=(const ThreadStruct&) = delete;

  // Marks the globals object initialized; a second call for one globals object is an
  // internal error.
  void MarkGlobalsInitialized();
  // Makes regexMatches large enough for the groups of the pattern.
  void EnsureRegexMatchCapacity(const char* pattern);

  // ---- Errors (raise protocol) ----
  // Throws "Error occurred while handling error" when an error is being handled.
  void GuardErrorReentry();
  // Builds the traceback, registers the error and throws the message. Never returns.
  [[noreturn]] void RaiseError(const char* sourceFile, int64_t sourceLine);
  // Records the error once (message, traceback, error list, task log).
  void RegisterError();
  // Readies the thread for the next piece of work after an error was dealt with.
  void ClearError();

  // ---- Output and debug streams ----
  // The output stream when debug category (1 to 30) is on, else null; category 0
  // always gives the output stream. The verbose letters are read on first use.
  // Asked on every log line for categories that are nearly always off: once the letters
  // are known, an off category is answered here by one bit test.
  std::ostream* GetDebugStream(int category) {
    if (DebugCategoryKnownOff(category)) return nullptr;
    return GetDebugStreamChecked(category);
  }
  // The same, with the line prefixes already written when the category is on: write
  // the text and a "\n".
  std::ostream* DebugLine(int category) {
    if (DebugCategoryKnownOff(category)) return nullptr;
    return DebugLineChecked(category);
  }
  bool DebugCategoryKnownOff(int category) const {
    return debugFlagsParsed && static_cast<unsigned>(category) - 1u < 30u && ((debugFlags >> category) & 1) == 0;
  }
  // The full answers of GetDebugStream and DebugLine (reading the letters when needed).
  std::ostream* GetDebugStreamChecked(int category);
  std::ostream* DebugLineChecked(int category);
  // The stream for the run's output: standard output, or, when the run serves a CGI
  // request, a new file "Output-<profile>[-status]" under the data directory's
  // "Output" folder (owned by the caller).
  std::ostream* open_output_stream();

  // ---- Temporary strings: valid until the next ResetTempStrings ----
  void InitTempStrings();
  char* TempStrdup(const char* s);
  char* TempSubstring(const char* s, int64_t start, int64_t n);
  char* TempConcat2(const char* a, const char* b);
  char* TempConcat3(const char* a, const char* b, const char* c);
  char* Concat4(const char* a, const char* b, const char* c, const char* d);
  // Reserves need bytes (text plus terminator) in the current pool, starting a new
  // pool when they do not fit, and returns where they start. The caller writes the
  // text; tempStringUsed advances by need.
  char* CarveTempString(int64_t need);
  void NewTempStringPool(int64_t size);
  void NewStandardTempStringPool();
  // Every line of a log resets them: inline, with the pools retired since the last reset
  // (rare: a line that outgrew the current pool) freed out of line.
  void ResetTempStrings() {
    tempStringResets++;
    if (!retiredTempStringPools.empty()) FreeRetiredTempStringPools();
    tempStringUsed = 0;
  }
  void FreeRetiredTempStringPools();
  void FreeTempStrings();
  // A point in the temporary strings to come back to. A long loop that carves strings
  // for each of its items rewinds to a mark taken before it, once per item: the item's
  // strings go, the strings its callers carved before the mark stay valid (a reset would
  // take those too). A rewind after a reset since the mark does nothing.
  struct TempStringMark {
    char* pool = nullptr;
    int64_t poolSize = 0;
    int64_t used = 0;
    size_t retired = 0;
    int64_t resets = 0;
  };
  TempStringMark MarkTempStrings() const;
  void RewindTempStrings(const TempStringMark& mark);
  // Frees the database-filter variables nodes and the nodes their node-typed variables
  // were made to refer to, and empties both lists.
  void ReleaseDatabaseFilterVariableNodes();

  // ---- fstring pool ----
  fstring* GetFstring(const char* s);
  fstring* GetEmptyFstring();
  void FreeFstringBlocks();

  GlobalsStruct* gs;
  ProgressMeter* progressMeter = nullptr;
  bool skipEscaping = false;
  int64_t lastSpawnedProcessId = 0;
  ParsingServer* parsingServer = nullptr;
  ParsingServerFeeder* parsingServerFeeder = nullptr;
  // The parsing threads the method "auto" chose for the read under way (0: it parses in
  // this thread; -1: not chosen, which counts as 0).
  int64_t autoParsingThreads = -1;
  // The parsing threads of the last read that ended (0 when it parsed in this thread):
  // the steps after a load that parsed on threads take helper threads too.
  int64_t lastReadParsingThreads = 0;

  // Raised by the Tarvic statements next, last and return.
  bool tarvicNext = false;
  bool tarvicLast = false;
  bool tarvicReturn = false;

  sstring productLabel;
  sstring thousandsDivider;
  sstring decimalDivider;

  std::ostream* outputStream = nullptr;
  std::ostream* debugStream = nullptr;
  thread_streambuf* outputBuffer = nullptr;
  thread_streambuf* debugBuffer = nullptr;

  ConfigNode* durationCode = nullptr;
  int64_t taskProcessId = 0;

  // fstring pool.
  std::vector<fstring*> freeFstrings;
  // Records of this pool given back on other threads, under the fstring registry's lock
  // (fstring::Release); the count lets the owner look without taking the lock.
  std::vector<fstring*> returnedFstrings;
  std::atomic<int64_t> returnedFstringCount{0};
  std::list<fstring*> fstringBlocks;
  fstring* currentFstringBlock = nullptr;
  int64_t nextFstringIndex = 0;

  ConfigNode* codeContainerNode = nullptr;
  ConfigNode* parseLocalContext = nullptr;
  Table* currentDatabaseFilterTable = nullptr;
  ConfigNode* databaseFilterVariables = nullptr;
  ConfigNode* currentCodeNode = nullptr;
  ConfigNode* sourceFileNode = nullptr;
  int64_t sourceFileLine = -1;

  std::map<sstring, ConfigNode*> optionShortcutMap;

  int64_t threadNumber = 0;

  bool weekdayIndexLoaded = false;
  std::map<sstring, int64_t> weekdayIndexMap;
  // The derived web fields' state of this thread (spider and worm caches, GeoIP handles,
  // region names); owned by the log subsystem, freed with the context.
  std::shared_ptr<void> derivedFieldState;

  // Temporary strings.
  std::vector<char*> retiredTempStringPools;
  int64_t tempStringUsed = 0;
  int64_t tempStringPoolSize = 0;
  char* tempStringPool = nullptr;
  char* tempStringScratch = nullptr;
  int64_t tempStringResets = 0;  // counts ResetTempStrings and FreeTempStrings

  // A scratch block for copying data through (file copies, paged-buffer copies and
  // zeroing), made at its first use as large as that use wants (64 kB at least, 1 MB at
  // the most) and grown when a later use wants more: most threads never copy, and the
  // ones that do copy a few kilobytes at a time (an index list moving). Memory new to
  // the process costs a page fault and the kernel's clearing of it, on the huge-page
  // heap a huge page at a time, whether the block is ever touched or not.
  // CopyBuffer(want) gives the block, copyBufferSize bytes (at least want, up to the
  // most); the block stays until the thread ends or a larger use replaces it.
  char* CopyBuffer(int64_t want);
  char* copyBuffer = nullptr;
  int64_t copyBufferSize = 0;
  // The report table whose expression columns are being evaluated, and the row.
  Table* reportGenerationTable = nullptr;
  int64_t reportGenerationRow = 0;
  // The header (column list) of the report element being queried; set by the query
  // built-in before it runs the element, which works on a copy.
  ConfigNode* currentTableHeader = nullptr;

  // Debug categories switched on; 14 (categories 1, 2, 3) until the verbose letters
  // are first read.
  uint64_t debugFlags = 14;
  bool debugFlagsParsed = false;

  FileLock* databaseLock = nullptr;
  FileLock* taskLock = nullptr;

  char* tokenBuffer = nullptr;
  int64_t tokenBufferSize = 0;

  // ---- CFG text: parsing contexts kept for reuse ----
  std::vector<CfgParsingContext*> cfgParsingContexts;

  std::list<XrefGroupInfo*> xrefGroupInfos;

  TarvicFunctionMap* tarvicFunctionMap = nullptr;

  // Blocks freed by the teardown.
  std::vector<void*> workingBlocks;

  // Results of the Tarvic regular-expression operations.
  int64_t regexGroupCount = 0;
  int64_t regexMatchCapacity = 0;
  RegexMatchRecord* regexMatches = nullptr;

  // Files opened through OpenFile, with their paths, for error texts.
  std::map<void*, sstring> OpenFileNames;

  sstring temporaryDirectoryUrl;
  sstring temporaryDirectoryPathname;
  sstring staticUrlPrefix;

  // Error state.
  std::ostringstream* errorStream = nullptr;
  bool handlingError = false;
  bool printErrors = true;
  bool errorRegistered = false;
  bool spareErrorFlag = false;
  sstring errorMessage;
  sstring errorTraceback;
  sstring errorId;
  sstring errorSourceFile;
  int64_t errorSourceLine = 0;
  std::vector<TarvicContextFrame> contextStack;

  // The subprocess number of a query subprocess, shown in debug-line prefixes.
  int64_t subprocessNumber = 0;

  // ---- Configuration tree: node pool and option caches ----
  // (Generation stamps of nodes and caches come from the process-wide
  // NextGenerationStamp of config/config_node.h, not from a per-thread counter.)
  // Nodes given back (taken last-in, first-out), the blocks carved so far and the one
  // being carved. The free list holds only nodes of this context's blocks: a node that
  // another context frees is queued in returnedNodes (under the pool's process-wide
  // lock; returnedNodeCount tells without the lock whether any wait) and taken back when
  // a new block would be needed and when the context ends. The ownership rule, and what
  // becomes of the blocks when the context ends, are described in config/config_node.h.
  std::vector<ConfigNode*> freeNodes;
  std::vector<ConfigNode*> returnedNodes;
  std::atomic<int64_t> returnedNodeCount{0};
  std::vector<void*> nodeBlocks;
  ConfigNode* currentNodeBlock = nullptr;
  int64_t nodeBlockSize = 0;
  int64_t nextNodeIndex = 0;
  // The current profile's option caches, attached by RefreshConfigCaches; owned by
  // their nodes.
  ConfigLogFormatOptionsCache* logFormatOptionsCache = nullptr;
  ConfigLogProcessingOptionsCache* logProcessingOptionsCache = nullptr;
  ConfigLogProcessingOutputOptionsCache* logProcessingOutputOptionsCache = nullptr;
  ConfigNetworkOptionsCache* networkOptionsCache = nullptr;
  ConfigOutputOptionsCache* outputOptionsCache = nullptr;
  ConfigDatabaseParametersOptionsCache* databaseParametersOptionsCache = nullptr;
  // ---- end of configuration tree ----

  // ---- Tarvic parser ----
  // Parses running on this thread (nested parses count); the outermost one owns the
  // parse-local context.
  int64_t parseDepth = 0;
  // Operands being parsed inside one another (ParseExpression calls active): bounded, so
  // that deeply nested text is refused before it exhausts the stack of the parser or of
  // the code that walks its tree.
  int64_t parseNesting = 0;
  // The nodes whose texts `include` is parsing, outermost first: an include of a node
  // already on the list is a cycle and is refused.
  std::vector<ConfigNode*> includeStack;
  ConfigNode* ParseExpression(ParseCursor* pc, int level, int mode);
  void SkipComments(ParseCursor* pc);
  void SkipWhitespaceAndComments(ParseCursor* pc);
  void ParseCallArguments(ParseCursor* pc, ConfigNode* callNode, const char* name,
                          const char* const* parameters, int parameterCount);
  void AppendStatement(ConfigNode** root, ConfigNode* part);
  void AddParseDebugNode(ConfigNode* list, const char* message);
  ConfigNode* ResolveVariableName(ParseCursor* pc, const char* name, ConfigNode* scope,
                                  bool create, const char* location);
  void CheckVariableReference(ParseCursor* pc, const char* name);
  void MakeAssignmentTarget(ConfigNode** left);
  void ReportParseError(ParseCursor* pc);
  // The keyword number of a word (length bytes at word), or 0.
  int LookupParserKeyword(const char* word, int64_t length);
  // ---- end of Tarvic parser ----

  // ---- Program control: the run ----
  // The run's session id (also volatile.session_id).
  sstring sessionId;
  // 1 when the current profile's database is on an SQL back end; 1 until the run
  // reads the profile's back end (every back end the program has is an SQL one).
  uint8_t useSQLDatabase = 1;
  // The login page is shown without authenticating the request first.
  bool skipAuthentication = false;
  // The end of the process cleans up temporary data (a process that only polls the
  // progress of another task turns it off).
  bool cleanupAtExit = true;
  // The error text the last foreground child of this task left ("" when none).
  sstring childErrorMessage;
  // The request id given with -handleHTTPRequest ("" when the process serves none); the
  // result files of the request carry it.
  sstring requestId;
  // The method of that request ("GET", "POST", "HEAD").
  sstring requestMethod;
  // The exclusive lock a writing action holds on its profile's db_write_lock, from the
  // check that no other task writes the profile until the action ends.
  FileLock* profileWriteLock = nullptr;
  // ---- end of program control ----

  // ---- Tarvic interpreter ----
  // Runs a node whose value is Tarvic statements (parsed once, kept in its cache); the
  // text variant holds the text in a new node; the by-name variant looks the node up
  // from the root. Each returns a new result node that the caller frees.
  ConfigNode* EvaluateCode(ConfigNode* node);
  ConfigNode* EvaluateCodeText(const sstring& text);
  ConfigNode* EvaluateCodeText(const char* text);
  ConfigNode* EvaluateCodeNodeByName(const char* name);
  // The text of the last successful regular-expression match (null until one succeeds);
  // regexMatches hold the offsets of its groups.
  fstring* lastMatchSubject = nullptr;
  // Nodes made by EvaluateCodeText and compile, freed by ReclaimEvaluatedCodeNodes.
  std::vector<ConfigNode*> evaluatedCodeNodes;
  // Code of value-format expressions, parsed once per expression text.
  std::map<sstring, ConfigNode*> valueExpressionCode;
  // The source node of durationCode, which lives as long as that tree.
  ConfigNode* durationCodeSource = nullptr;
  // The progress page's template, parsed once for the thread: the tree, its source node,
  // the text it was parsed from (a changed text is parsed again) and how often it was
  // parsed.
  ConfigNode* progressTemplateCode = nullptr;
  ConfigNode* progressTemplateSource = nullptr;
  std::string progressTemplateText;
  int64_t progressTemplateParses = 0;
  // Evaluations running on this thread, each inside the one before (the dispatch counts
  // them); bounded so that runaway code raises an error instead of exhausting the stack.
  int64_t evaluationDepth = 0;
  // A chain of operators evaluated from its innermost node outwards (a + b + c): the
  // left operand of the node being evaluated, and its value, which the operand's
  // evaluation hands over instead of evaluating it again.
  ConfigNode* chainOperand = nullptr;
  ConfigNode* chainOperandValue = nullptr;
  // ---- end of Tarvic interpreter ----

  // ---- Profile database ----
  // The thread's database information (database_info), made on first use, with its
  // loaded and do-not-save flags; and the root node sql_keywords once found.
  ConfigNode* databaseInfo = nullptr;
  bool databaseInfoLoaded = false;
  bool databaseInfoDoNotSave = false;
  ConfigNode* sqlKeywords = nullptr;
  // The database information as the file held it when this thread last read or wrote
  // it: a save writes only what the thread changed since, merged into what the file
  // holds by then, so that writers in other processes keep their changes.
  ConfigNode* databaseInfoBaseline = nullptr;
  // The profile (node and incarnation) that the information node and the defaulted
  // paths below belong to; another current profile makes them be found afresh.
  ConfigNode* databaseInfoProfile = nullptr;
  uint64_t databaseInfoProfileIncarnation = 0;
  // The thread's main table name, database information file and items folder: empty
  // until first use, when the default fills them in, or until a setter replaces them
  // (an update works on copies while other threads keep the originals).
  sstring mainTableName;
  sstring databaseInfoPathname;
  sstring itemsDirectory;
  bool databaseInfoPathnameSet = false;
  bool itemsDirectorySet = false;
  // The information file set is a working copy that every run makes anew (an update's):
  // its saves need not wait for the disk.
  bool databaseInfoScratch = false;
  // Tables that no crash leaves to be read again (an update's load and filter tables):
  // a family is a head and a tail with digits or nothing between them (case aside).
  // Their bookkeeping files are not synced to disk.
  std::vector<std::pair<sstring, sstring>> scratchTableNames;
  bool IsScratchTableName(const sstring& name) const;
  void SetMainTableName(const sstring& name);
  void SetDatabaseInfoPathname(const sstring& path, bool scratch = false);
  void SetItemsDirectory(const sstring& path);
  // The type and aggregation codes of the database fields, by field number, for the
  // loops of the build (filled by CacheDatabaseFieldTypes through the installed
  // services).
  std::vector<int32_t> databaseFieldTypes;
  std::vector<int32_t> databaseFieldAggregationOperators;
  void CacheDatabaseFieldTypes();
  // The profile (node and incarnation) whose cross-reference groups xrefGroupInfos
  // holds.
  ConfigNode* xrefGroupInfosProfile = nullptr;
  uint64_t xrefGroupInfosProfileIncarnation = 0;
  // The thread's super-item walkers, one per database field of the current profile
  // (made and owned by the profile database code, which gives the pointer its deleter).
  std::shared_ptr<void> superItemsState;
  // By database field: the main-table column that holds the field, -1 for a field
  // without one; worked out on first use for the profile named beside it (another
  // current profile, or the same node reused, makes it be worked out again).
  std::vector<int32_t> dbFieldNumToMainTableColNum;
  ConfigNode* dbFieldNumToMainTableColNumProfile = nullptr;
  uint64_t dbFieldNumToMainTableColNumProfileIncarnation = 0;
  // The cross-reference build of the database-filter pass: one record per group (made
  // and owned by the profile database code), whether they were prepared, and the
  // profile's database.tuning.segment_xrefs as the preparation read it. The pass sets
  // skipXrefBuild when it builds column indexes only, xrefGroupToBuild to build one
  // group (-1: all), and the current row of its filter table.
  std::vector<std::shared_ptr<XrefGroupBuildInfo>> xrefGroupBuilds;
  bool xrefGroupBuildsPrepared = false;
  bool segmentXrefs = false;
  bool skipXrefBuild = false;
  int64_t xrefGroupToBuild = -1;
  int64_t currentDatabaseFilterRow = 0;
  // The database-filter run's own state: one variables node per filter, by filter number
  // (parentless; databaseFilterVariables above points at the one whose filter is being
  // evaluated), the nodes that node-typed filter variables were made to refer to (with
  // the incarnation they had then, so one the expression freed is not freed again). The
  // nodes are freed by the next run or with the context.
  std::vector<ConfigNode*> databaseFilterVariablesByFilter;
  std::vector<std::pair<ConfigNode*, uint64_t>> databaseFilterVariableTargets;
  // A full rebuild of the database is running: new main-table rows are marked as
  // already seen by the database filters.
  bool rebuildingAllRows = false;
  // The thread whose load this context stores rows for (a load's storing thread, on the
  // same globals), or null. Such a context keeps no database information of its own
  // for row counts: it counts rows from the tables, and its clears of the row-count
  // cache go to that thread's cache through the connection.
  ThreadStruct* storingFor = nullptr;
  // Row counts, column fields, index-build flags and index stores of the
  // database-filter pass (core/database_filter_context.h).
  DatabaseFilterContext databaseFilter;
  // The result text of the last database action (the action e-mail sends it).
  sstring actionResult;
  // ---- end of profile database ----

  // ---- Table engine: integer lists ----
  // Lists whose capacity (in entries) reaches this are merged through bitmaps rather
  // than value by value.
  int64_t listMergeCacheThreshold = 500;
  // ---- end of table engine ----

  // ---- Network clients: TLS contexts ----
  // The thread context's TLS library contexts: the server one (accepted HTTPS
  // connections) and the client one (outgoing TLS), each made at most once by the
  // network layer, which gives it its deleter; they go with the thread context. A TLS
  // session holds its own reference to its context, so a connection may outlive it.
  bool sslServerContextReady = false;
  std::shared_ptr<void> sslServerContext;
  bool sslClientContextReady = false;
  std::shared_ptr<void> sslClientContext;
  // The primary DNS server could not be reached: reverse lookups of this thread go to
  // the secondary server until that fails too.
  bool dnsPrimaryFailed = false;
  // ---- end of network clients ----
  // ---- Log entries and formats ----
  // The log entry whose fields the log-field built-ins read and write, set by the filter
  // runners before they run code on it; not owned.
  LogEntry* currentLogEntry = nullptr;
  // In a parsing server, the pathname of the log data being parsed, as the feeder names
  // it with each block; empty elsewhere.
  sstring currentLogPathname;
  // The token scanner's map from (index, subindex) to log field number: entry
  // subindex * (tokenMapHighestIndex + 1) + index, -1 for no field; and one subindexing
  // flag per index from 0 to the highest. Built from the log field descriptions whose
  // refresh stamp is tokenMapGeneration (0: none yet), and built again in the scanning
  // thread whenever the descriptions have been refreshed since.
  // The log.format node (with its incarnation) whose options cache the log entries of
  // this thread last used: logFormatOptionsCache is used only while that node is still
  // the current profile's, so a cache freed with another profile's node is never read.
  ConfigNode* logFormatNode = nullptr;
  uint64_t logFormatNodeIncarnation = 0;
  uint64_t tokenMapGeneration = 0;
  int64_t tokenMapHighestIndex = 0;
  int64_t tokenMapHighestSubindex = 0;
  std::vector<int64_t> tokenMap;
  std::vector<uint8_t> tokenMapSubindexing;
  // The log filters as this thread last read them: the profile they belong to (with its
  // incarnation, so a freed and reused profile node is noticed), the preprocessor node
  // (null when the profile has none), the two filter lists with the generation stamps
  // they had when read, and one disabled flag per filter of each list. Read again when
  // the profile or either list has changed since, or the profile's preprocessor is
  // another node.
  ConfigNode* logFiltersProfile = nullptr;
  uint64_t logFiltersProfileIncarnation = 0;
  // The profile's stamp when the filter lists above were last found current.
  ProfileStampMark logFiltersMark;
  ConfigNode* logFilterPreprocessor = nullptr;
  ConfigNode* logFilters = nullptr;
  ConfigNode* logParsingFilters = nullptr;
  uint64_t logFiltersStamp = 0;
  uint64_t logParsingFiltersStamp = 0;
  std::vector<uint8_t> logFilterDisabled;
  std::vector<uint8_t> logParsingFilterDisabled;
  // The log.processing and network groups whose option caches (logProcessingOptionsCache,
  // networkOptionsCache) the log code of this thread last used, with their incarnations,
  // checked as logFormatNode is.
  ConfigNode* logProcessingNode = nullptr;
  uint64_t logProcessingNodeIncarnation = 0;
  ConfigNode* networkNode = nullptr;
  uint64_t networkNodeIncarnation = 0;
  // The profile's stamps when the option caches were last found current (see
  // ProfileStampMark), one for each, and for the globals' log and database field
  // descriptions with the descriptions then found.
  ProfileStampMark logProcessingMark;
  ProfileStampMark networkMark;
  ProfileStampMark logProcessingOutputMark;
  ProfileStampMark logFormatMark;
  ProfileStampMark logFieldsInfoMark;
  const void* logFieldsInfoMarked = nullptr;
  ProfileStampMark databaseFieldsInfoMark;
  const void* databaseFieldsInfoMarked = nullptr;
  // The results of the log date and time normalizers ("dd/Mon/yyyy", "hh:mm:ss"), each
  // valid until the thread's next call of the same normalizer.
  char normalizedDateBuffer[12] = {0};
  char normalizedTimeBuffer[9] = {0};
  // Log-format detection: the number of the sample line being handed over (0 for the
  // first; the log reader counts) and the largest autodetect_lines of the formats (the
  // reader stops after the line whose number exceeds it).
  int64_t autodetectLineNumber = 0;
  int64_t autodetectMaxLines = 0;
  // Set while a profile is being created: defining a log field from the data (header
  // lines, format strings, numerical fields) also creates its database fields. The three
  // flags record that the date, host and page groups of derived database fields have
  // been created in this context, so that each is created once.
  bool profileCreationMode = false;
  bool dateDatabaseFieldsCreated = false;
  bool hostDatabaseFieldsCreated = false;
  bool pageDatabaseFieldsCreated = false;
  // The last W3C header line that redefined the columns of a profile (that profile and
  // its incarnation with it); the same line again for the same profile changes nothing.
  sstring lastW3CFormatLine;
  ConfigNode* lastW3CFormatProfile = nullptr;
  uint64_t lastW3CFormatProfileIncarnation = 0;
  // The reverse-DNS lookups of log reading in flight on this thread and the entries
  // waiting for them (made by the log reader, which gives it its deleter); null until
  // the thread's first lookup.
  std::shared_ptr<void> dnsLookupQueue;
  // ---- end of log entries and formats ----

  // ---- Log reading ----
  // The current read runs in sample mode: lines only feed log-format detection and the
  // filter preprocessor, and reading stops after sampleLineLimit + 1 lines.
  bool samplingLogData = false;
  int64_t sampleLineLimit = 10;
  int64_t sampledLineCount = 0;
  // When set, every block read is also written to this file (not owned by the loop).
  std::FILE* logDataCopyFile = nullptr;
  sstring logDataCopyPathname;
  // The log data is comma-separated: its first line of values is a title row.
  bool logDataIsCSV = false;
  // No header line was read yet in this read (a parsing server: the block begins with
  // its header lines), and the lines passed over while a CSV title row was awaited.
  bool csvTitleRowPending = true;
  int64_t csvLinesBeforeTitleRow = 0;
  // The profile's log.filter_preprocessor while a read runs, else null.
  ConfigNode* filterPreprocessorNode = nullptr;
  // A saved format line was replayed at the start of this read.
  bool formatLineReplayed = false;
  // For the unmarked-line warning: whether the last line's entry was accepted, and the
  // last line.
  bool lastLineAccepted = true;
  sstring previousLogLine;
  // The compiled log.format.ignore_newlines_after_log_line_regexp (regex_t) and its text.
  std::shared_ptr<void> ignoreNewlinesRegex;
  sstring ignoreNewlinesRegexText;
  // Where the join expression is tested in a line that runs on into the next one (0 for
  // a fresh line).
  int64_t logLineJoinOffset = 0;
  // The log.processing.output group whose option cache (logProcessingOutputOptionsCache)
  // the process_logs output last used, with its incarnation.
  ConfigNode* logProcessingOutputNode = nullptr;
  uint64_t logProcessingOutputNodeIncarnation = 0;
  // The process_logs output is set up, and its stream (not owned by the loop).
  bool processLogsInitialized = false;
  std::ostream* processLogsOutput = nullptr;
  // ---- end of log reading ----

  // ---- Web server: the response the thread is writing ----
  // The connection of the request the thread answers (owned by whoever serves it), or
  // null.
  PISocket* connectionSocket = nullptr;
  // Extra response header lines (each ending in CR LF) collected for the page being
  // built, such as Set-Cookie lines; the header writer and the task result send them.
  sstring responseExtraHeaders;
  // The cookies of the request, by name (byte order); a name not there reads as "".
  std::map<std::string, std::string> requestCookies;
  // The node miscellaneous.mime_types of the preferences as this thread last found it,
  // with its incarnation (a node freed since is looked up again).
  ConfigNode* mimeTypesNode = nullptr;
  uint64_t mimeTypesNodeIncarnation = 0;
  // The product's name in texts the server writes (the tagging log's version line).
  sstring productName = "Quorlin";
  // The user the request was authenticated as; empty when none.
  sstring authenticatedUsername;
  // ---- Web server: the request's authentication (web/authentication.h) ----
  // A user is established for this request; nothing authenticates it again.
  bool authenticated = false;
  // The caller counts as an administrator (trusted host, or the authentication command
  // said so).
  bool isAdministrator = false;
  // The authentication session in use ("" when none); not the run's sessionId, which
  // names the browser.
  sstring authSessionId;
  // The session's token that every request changing settings must carry.
  sstring csrfToken;
  // The password as given at login; kept in this process's memory only.
  sstring authenticatedPassword;
  // The users record of the user, or null.
  ConfigNode* authenticatedUserNode = nullptr;
  // What the authentication command printed: profile names and role names, in order.
  std::vector<sstring> commandLineProfiles;
  std::vector<sstring> commandLineRoles;
  // The request's form variables were applied once the request was authenticated.
  bool requestVariablesApplied = false;
  // The thread serves a web request whose caller is not known yet: an error it raises
  // comes from what anybody may send, so it is shown but not recorded in the error list,
  // the task log or the IPC error files (the access log has the request's line).
  bool anonymousRequest = false;
  // ---- end of request authentication ----
  // Page text. The first of these that exists takes it: the globals' capture buffer
  // (outputRedirectBuffer), the page buffer of a request-handler process, standard
  // output (while no web server serves in this process), the connection. An empty text
  // writes nothing; nothing is reported.
  void Output(const char* text);
  void Output(const sstring& text) { Output(text.text); }
  void Output2(const char* a, const char* b);
  void Output3(const char* a, const char* b, const char* c);
  void Output4(const char* a, const char* b, const char* c, const char* d);
  // The text written to connectionSocket; nothing when there is none.
  void WriteToConnection(const char* text);
  // ---- end of web server ----
};

// ---- Process-wide values beside the contexts ----

// The program's own web server serves from this process (set once its listening socket
// stands), or this request-handler process answers a request of that server. Page
// output then goes to the connection instead of standard output.
void SetWebServerStarted(bool started);
bool IsWebServerStarted();
// The page buffer of a request-handler process while it answers its request (owned by
// the request handler), or null.
void SetHTTPHandlerProcessPageBuffer(fstring* buffer);
fstring* GetHTTPHandlerProcessPageBuffer();

// The data directory, always ending in "/" once set. Before any set it is the relative
// "VedIvuzidarInfo/".
void set_log_analysis_info_directory(const sstring& path);
sstring get_log_analysis_info_directory();
// Points into the stored value; valid until the next set.
const char* get_log_analysis_info_directory_text();
// The folder of work files under the data directory (TemporaryFiles), without a
// trailing "/".
sstring TemporaryFilesDirectory();

void set_default_profile_path(const sstring& path);
sstring get_default_profile_path();

void increment_num_active_threads();
void decrement_num_active_threads();
void increment_num_requests_processed();

// The first word of every traceback (a language text set with the template globals),
// and a copy of the most recent traceback. Both are guarded, since any thread may raise.
void set_traceback_tag(const sstring& tag);
sstring get_traceback_tag();
void set_last_traceback(const sstring& traceback);
sstring get_last_traceback();

// Number of contexts built so far in this process (the next thread number).
int64_t get_thread_counter();

// Joins a folder and a name with exactly one "/" between them. The one place paths are
// put together; an empty folder gives the name alone.
sstring JoinPath(const sstring& folder, const sstring& name);

// ReplaceAll over C texts; the result is a temporary string of the thread. An empty
// needle returns an unchanged temporary copy.
char* ReplaceAll(ThreadStruct* ts, const char* text, const char* needle,
                 const char* replacement, bool useMemoryManager);
