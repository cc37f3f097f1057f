// Distributed parsing. A parsing server (action start_parsing_server) parses the log
// data a master sends it and answers with compact records; the master's
// ParsingServerFeeder cuts its log data into blocks (or hands whole local files), keeps
// every server busy and merges the answers into the main table. The wire format is in
// parsing_server_protocol.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sstring.h"
#include "core/text_bytes.h"
#include "core/text_answer_table.h"
#include "log_processing/local_parsing_thread.h"
#include "log_processing/master_item_memo.h"
#include "log_processing/shared_derived_answers.h"
#include "log_processing/storing_stage.h"

class ThreadStruct;
class LogEntry;
class PISocket;
class SQLTableLoader;
class LogSource;
struct ParsingServerInfo;
class LocalParsingThread;

// One per server process, held by the thread's parsingServer while the action runs.
class ParsingServer {
 public:
  ParsingServer() = default;
  explicit ParsingServer(ThreadStruct* ts);
  virtual ~ParsingServer() = default;
  ParsingServer(const ParsingServer&) = delete;
  ParsingServer& operator=(const ParsingServer&) = delete;

  // Adds an accepted entry to the reply as one record.
  virtual void AddRecord(ThreadStruct* ts, LogEntry* entry);

  // Starts a request: fresh dictionaries and an empty record text.
  void BeginRequest(ThreadStruct* ts);
  // The reply body of the request (empty for process_logs): item sections, records.
  std::string BuildBody(ThreadStruct* ts);
  // The records and item texts of the request as values (binaryRecords).
  void TakeRecords(ThreadStruct* ts, ParsedBlock& parsed);

  int64_t numRecords = 0;
  std::string recordText;
  // A parsing thread keeps its records as values, which the feeder loads without
  // reading text: recordCells and recordStrings in place of recordText.
  bool binaryRecords = false;
  std::vector<int64_t> recordCells;
  std::string recordStrings;
  // The request's dictionary of each database field (text -> local number, number ->
  // text); fields of type int and float have none.
  // Numbers are given by the value as the log gives it, and the stored (normalized) text
  // is worked out once per value; two values that store the same text get two numbers
  // with the same text, which the master takes as one item.
  class LocalItems {
   public:
    bool used = false;
    // The number of the value, or 0 when it has none yet.
    int64_t Find(std::string_view value, uint64_t hash) const;
    // Numbers the value (not yet numbered) with its stored text; item 1 is the empty
    // text, given by Begin.
    int64_t Add(std::string_view value, uint64_t hash, std::string_view stored);
    void Begin();
    int64_t Count() const { return static_cast<int64_t>(valueEnds.size()); }
    std::string_view Text(int64_t number) const;
    // The value numbered so (the key it is found by).
    std::string_view ValueOf(int64_t number) const { return Value(number); }
    // Hands the stored texts of the items after those handed over before, up to count,
    // over (each ends in a NUL).
    void TakeTexts(int64_t count, ParsedItems& out);
    // The bytes the dictionary holds, roughly.
    size_t Bytes() const;
    // The previous record's number: a value that repeats is not looked up. Its value is
    // the one the dictionary keeps (no copy per record).
    int64_t previousNumber = 0;
    bool IsPrevious(std::string_view value) const {
      if (previousNumber <= 0) return false;
      const std::string_view kept = Value(previousNumber);
      return kept.size() == value.size() && SameBytes(kept.data(), value.data(), value.size());
    }
    // The count of items when the request began.
    int64_t countAtBegin = 0;

   private:
    // A slot names where its value begins, so that a look-up reads the value's bytes and
    // the end of the value beside them at once, rather than the end first and then the
    // bytes. Its number fits 32 bits: a dictionary of 2^32 items would take 64 GB in its
    // lists of ends alone (AddNewValue stops short of it).
    struct Slot {
      uint32_t check = 0;  // the hash's low 32 bits, which place the slot
      uint32_t number = 0;  // 0: empty
      uint64_t start = 0;  // where the value begins in values
    };
    std::string_view Value(int64_t number) const;
    void Grow();
    std::vector<Slot> slots;
    std::string values;
    std::vector<size_t> valueEnds;  // item j's value ends at valueEnds[j - 1]
    // The stored texts of the items not yet handed over, each followed by a NUL: item j's
    // ends at textEnds[j - handedOver - 1].
    std::string texts;
    std::vector<size_t> textEnds;
    int64_t handedOver = 0;
  };
  // How each main-table field fills its value, worked out once per request.
  struct RecordField {
    int64_t databaseFieldNum = 0;
    int64_t logFieldNum = -1;
    int32_t type = 0;
    bool dateTime = false;
    bool normalized = false;
    // The column's width (an integer field's read at it is looked up in the entry).
    int32_t bits = 0;
  };
  std::vector<RecordField> recordPlan;
  // The cells of a record as values: the two the master fills, then the plan's (two for a
  // date/time field).
  size_t recordWidth = 2;
  // The least and greatest value of each cell of the block's records (TakeRecords).
  void BoundCells(ParsedBlock& parsed) const;
  // A parsing thread answers the fields derived from one field's text alone (the
  // agent's browser and system, the referrer's description, a page's file type) once
  // per distinct text of that field, as a one-process build's row store does: the
  // entry leaves them unset (DeferredDerivedFields), and a text met before takes the
  // numbers it got the first time, without being derived again.
  struct DerivedGroup {
    int64_t sourceLogField = -1;
    // The date and time's group (the hour and the weekday): keyed by the stored text's
    // date and hour; whether this record's key is one.
    bool hourKeyed = false;
    bool rowHourKey = false;
    // A member is a location: its answers hold while the thread's GeoIP handle stays
    // locationHandle and LocationAnswerResets() stays at locationResets, and not for a
    // host whose name was looked up (located by its address).
    bool readsAddress = false;
    const void* locationHandle = nullptr;
    uint64_t locationResets = 0;
    // The members: their places in recordPlan and their log fields.
    std::vector<size_t> places;
    std::vector<int64_t> logFields;
    // The numbering of each member's items the answers hold for (itemsEpoch).
    std::vector<uint64_t> epochs;
    // The answers: source text and its post-processed flag -> the members' numbers,
    // at most kMostDerivedAnswers texts in at most kMostDerivedKeyBytes of long texts
    // (a few megabytes a group, whatever the log).
    static constexpr size_t kMostMembers = 8;
    struct Numbers {
      int64_t numbers[kMostMembers];
    };
    TextAnswerTable<Numbers, 48> answers;
    static_assert(sizeof(TextAnswerTable<Numbers, 48>::Slot) == 128, "a slot is two cache lines");
    // This record's slot, claimed on a miss, whose numbers are kept once known (the
    // source's text may be post-processed in place before then, so the slot took a copy).
    size_t rowSlot = 0;
    bool pending = false;
    // The answers the load's parsing threads published for this group, or null (a
    // server).
    SharedDerivedAnswers::Table* shared = nullptr;
    // Whether this record's answer is taken from them and published there: a location
    // follows the thread's own GeoIP handle, so a group that locates its host shares
    // only while there is none (every host is then unlocated alike).
    bool Sharing() const { return shared != nullptr && (!readsAddress || locationHandle == nullptr); }
  };
  std::shared_ptr<SharedDerivedAnswers> sharedAnswers;
  std::vector<DerivedGroup> derivedGroups;
  // The log fields the groups answer, for LogEntry::NormalizeHierarchicalValues to
  // leave (by log field number); null when there are no groups.
  const std::vector<uint8_t>* DeferredDerivedFields() const {
    return derivedGroups.empty() ? nullptr : &deferredLogFields;
  }
  std::vector<uint8_t> deferredLogFields;
  // Per record field: the number its group answered for this record (0: none), and the
  // number it got.
  std::vector<int64_t> groupAnswers;
  std::vector<int64_t> recordNumbers;
  // Per database field: bumped whenever its items are numbered afresh.
  std::vector<uint64_t> itemsEpoch;
  std::vector<LocalItems> cachingItemnums;
  // Works out the groups for the request's record plan (keeping their answers when the
  // plan is the same), and drops the answers of a group whose members' items were
  // numbered afresh.
  void PlanDerivedGroups(ThreadStruct* ts);
  // Takes the record's answers from the groups, or derives the members' texts.
  void AnswerDerivedGroups(ThreadStruct* ts, LogEntry* entry);
  // Keeps the numbers of the groups whose texts were derived for this record.
  void KeepDerivedGroupAnswers();
  // Numbers the values another thread published for the record's key in the group, if
  // one did; out of line, as the publication, so that the per-record steps stay small.
  [[gnu::noinline]] bool TakeSharedAnswer(ThreadStruct* ts, DerivedGroup& group, uint64_t hash, const char* text,
                                          size_t length, uint8_t mark);
  // Publishes the values of the group's answer just kept.
  [[gnu::noinline]] void PublishDerivedAnswer(DerivedGroup& group);
  // The cells of an accepted entry's record as values (a parsing thread's records), with
  // or without derived groups: the per-field steps of the text form are left out.
  template <bool kGrouped>
  void AddRecordCells(ThreadStruct* ts, LogEntry* entry);
  // The number of a field's value in its dictionary (numbered now when new), counted
  // in the field's largest number.
  int64_t NumberOfValue(ThreadStruct* ts, const RecordField& plan, LogEntry* entry, const char* text);
  // Numbers a value not yet in the field's dictionary with its stored text.
  int64_t AddNewValue(ThreadStruct* ts, const RecordField& plan, LocalItems& items, std::string_view key,
                      uint64_t hash, const char* text);
  std::vector<int64_t> maxItemnums;
  // A parsing thread keeps its item dictionaries from request to request while they hold
  // at most this many bytes, so that a value is normalized, and looked up by the master,
  // once per thread rather than once per block; 0 (a server) starts each request afresh.
  size_t keepItemsBytes = 0;
  // Whether the dictionaries of the last request may serve the next, and whether this
  // request's were made afresh.
  bool itemsKept = false;
  bool itemsRestarted = true;
  // Whether this request's were made afresh because the kept ones had outgrown their
  // bound, and how many fields were numbered afresh while the others were kept.
  bool itemsRestartedAtBound = false;
  int64_t fieldsRenumbered = 0;
  bool processLogs = false;
  // Warnings about the request's rejected lines, sent before its result line.
  std::vector<sstring> warnings;
  bool quitRequested = false;
  sstring hostname;
  int port = 0;
  // The token a master must send after the greeting.
  sstring token;
  // Spawned by a feeder: serves one connection, then ends.
  bool spawned = false;
};

// The body of the action start_parsing_server; returns once a QUIT has been served.
void RunParsingServer(ParsingServer* server, ThreadStruct* ts);
// A listening socket on host:port (127.0.0.1 and the like; a name is resolved), or -1
// when the port cannot be bound.
int OpenParsingServerSocket(ParsingServer* server, ThreadStruct* ts, const sstring& hostname, int port);
// Serves one connection to its end and deletes the socket.
void HandleParsingServerConnection(ParsingServer* server, ThreadStruct* ts, PISocket* socket);
// The action handler: makes the thread's ParsingServer and runs it.
void StartParsingServerAction(ThreadStruct* ts);

// Sets the server up for a block request with its info (the file it came from, the
// action, the output file, the global date where it begins).
void ApplyParsingServerInfo(ParsingServer* server, ThreadStruct* ts, const ParsingServerInfo& info);
// The parse cycle of one request: a local file (taken over) when file is not null, else
// the block of length bytes at data, format lines in front when blockHasFormatLines.
// The block has two bytes more at least, and its first room bytes can be read: its
// entries read their lines where they lie in those, but for a line too near their end
// for the entry's slack (with room = length + kBlockTailBytes every line is read so; 0:
// each is copied). The block must stay where it is until the call returns, when nothing
// holds a line of it. An error of the parsing ends up in parsed.
void ParseRequest(ParsingServer* server, ThreadStruct* ts, LogSource* file, char* data, int64_t length,
                  int64_t room, bool blockHasFormatLines, ParsedBlock& parsed);

struct ParsingServerRecord {
  bool idle = true;
  PISocket* socket = nullptr;
  sstring hostname;
  int port = 0;
  bool spawn = false;
  sstring secret;  // the token this server expects
  sstring formatLines;
  int64_t pid = 0;  // a spawned server's process
  // The local file the server is reading (file-by-file); recorded once its result is
  // merged.
  sstring submittedFile;
  // What the server was last given ("4096 bytes of log data from <file>", "the file
  // <file>"), for the messages about a server that has gone.
  std::string request;
  // A parser on a thread of this process in place of a server process (null for a
  // server reached through a connection).
  LocalParsingThread* thread = nullptr;
  bool local = false;
  // Requests given and not yet merged (a thread may hold two).
  int64_t outstanding = 0;
};

// The most memory the feeder's memo of the threads' item texts takes (see
// MasterItemMemo); past it the memo starts afresh.
constexpr size_t kThreadItemsMemoBytes = size_t{32} * 1024 * 1024;

class ParsingServerFeeder {
 public:
  // An empty feeder without servers (test stand-ins derive from it).
  ParsingServerFeeder() = default;
  // Configures the servers and makes the main-table loader; servers it spawns start
  // with the first data submitted, servers started by hand are connected now.
  explicit ParsingServerFeeder(ThreadStruct* ts);
  virtual ~ParsingServerFeeder();
  ParsingServerFeeder(const ParsingServerFeeder&) = delete;
  ParsingServerFeeder& operator=(const ParsingServerFeeder&) = delete;

  // Waits until the parsing servers are idle and says goodbye to them.
  virtual void End(ThreadStruct* ts);
  // Closes every connection without waiting for results (the build failed).
  virtual void Abort(ThreadStruct* ts);
  // Hands the partly filled block of log lines to a parsing server, so that the next
  // line starts a new block (a log source calls it when it starts a new file).
  virtual void FlushPendingData(ThreadStruct* ts);
  // Sends the rows the feeder's own main-table loader still holds, so that a row count
  // of the main table includes them.
  virtual void FlushMainTableLoader(ThreadStruct* ts);
  // Hands a local file to an idle parsing server, which reads it itself; once the
  // server's result is merged the feeder records the file (MarkFileParsedByServer).
  virtual void SubmitLocalFile(ThreadStruct* ts, const sstring& pathname);
  // Hands one line of log data (a data, format or date line) and its number to the
  // servers; length, when known, is the line's length up to its NUL.
  virtual void AddLogLine(ThreadStruct* ts, const char* line, int64_t lineNumber, int64_t length = -1);
  // A line every server must see before its next block.
  virtual void AddFormatLine(ThreadStruct* ts, const char* line);
  // Whether the reader may hand whole runs of data lines as read (AddWholeLines): only
  // parsing threads take them, which cut the lines themselves.
  bool TakesWholeLines() const { return threadsOnly; }
  // Hands length bytes of log data as read, from a line's start to just past a line
  // end, that hold only data lines (no format, date or comment line): the lines the
  // reader would have handed one at a time with AddLogLine. lineBytes is what those
  // lines would have taken there (length less one byte for each CR LF), so that the
  // blocks end after the very lines they end after when lines come one at a time.
  void AddWholeLines(ThreadStruct* ts, const char* data, int64_t length, int64_t lines, int64_t lineBytes);
  // The same in two steps, so that the reader copies the lines while it counts them:
  // room for length bytes at the end of the pending block (their values unset), then
  // either the lines copied there are kept (data is where they were copied from, for
  // what goes on in the next block) or the room is given back.
  char* WholeLinesRoom(int64_t length);
  void KeepWholeLines(ThreadStruct* ts, const char* data, int64_t length, int64_t lines, int64_t lineBytes);
  void DropWholeLines();
  // The reader may also read straight into the room and keep the lines where they were
  // read (the first length bytes of the room): nothing is copied but the lines past the
  // pending block's end, which go to spill first, as the block may be handed to a
  // thread before they are taken. A flush asked for while the room is open (a new file
  // begins within the read) waits until the room is given back: DropWholeLinesRoom gives
  // it back and then hands over the block as it stood at the flush; the reader gives it
  // back whenever FlushWaits() (the read's lines belong behind the flush).
  void KeepWholeLinesInPlace(ThreadStruct* ts, int64_t length, int64_t lines, int64_t lineBytes, char* spill);
  void DropWholeLinesRoom(ThreadStruct* ts);
  bool FlushWaits() const { return flushWaits; }
  // The bytes of lines that take the pending block past its size (at least one).
  int64_t BytesToFillBlock() const { return blockSize > pendingLineBytes ? blockSize - pendingLineBytes + 1 : 1; }
  // Submits what is pending and collects results until every server is idle; a server
  // still busy after the wait limit fails the run.
  virtual void WaitForAllServers(ThreadStruct* ts);

  void SubmitLogDataToParsingServers(ThreadStruct* ts, const char* data, int64_t length, int64_t lines);
  // Merges one reply (the server has data waiting).
  void ReadServerReply(ThreadStruct* ts, int64_t servernum);
  // Merges the oldest result of a parsing thread.
  void MergeThreadResult(ThreadStruct* ts, int64_t servernum);
  // Loads the records a parsing thread (server servernum) gave as values.
  void MergeParsedRecords(ThreadStruct* ts, int64_t servernum, ParsedBlock& parsed);
  int64_t ReadParsedBody(ThreadStruct* ts, int64_t servernum, char* body, int64_t length, int64_t lines,
                         int64_t rawBytes, int64_t dataBytes);

  int64_t numServers = 0;
  std::vector<ParsingServerRecord> servers;
  int64_t nextServer = 0;
  BlockBytes dataForParsingServer;
  // Where the room made by WholeLinesRoom begins.
  size_t wholeLinesRoomAt = 0;
  // Whether that room is out, and whether a flush waits for it to come back.
  bool wholeLinesRoomOut = false;
  bool flushWaits = false;
  int64_t linesInBlock = 0;
  // The pending block's size as lines handed one at a time make it (each line without
  // its line end, and one LF): a block is handed over once this passes the block size.
  int64_t pendingLineBytes = 0;
  // The lines handed whole (AddWholeLines) in this read (shown on debug letter t).
  int64_t linesHandedWhole = 0;
  // The blocks handed to parsing threads, and how many of the blocks after them were
  // given new room rather than a block a thread had parsed (shown on debug letter t).
  int64_t blocksToThreads = 0;
  int64_t blocksInNewRoom = 0;
  // The log file the pending block's lines came from, and the global date (of a
  // "#Date:" line, a date line or the file's name) in force at its first line.
  sstring blockPathname;
  sstring blockGlobalDate;
  sstring lastServerError;
  SQLTableLoader* mainTableLoader = nullptr;
  // How long WaitForAllServers waits for busy servers (milliseconds).
  int64_t waitLimitMilliseconds = 600000;
  // Whether StartServers has run (spawned servers wait for the first data).
  bool serversStarted = false;

 private:
  void ConfigureServers(ThreadStruct* ts);
  // Spawns and connects the servers, once; a failure aborts the feeder.
  void StartServers(ThreadStruct* ts);
  void SpawnServers(ThreadStruct* ts);
  PISocket* ConnectToServer(ThreadStruct* ts, const ParsingServerRecord& server);
  int64_t FindIdleServer(ThreadStruct* ts);
  // Merges the waiting results, oldest request first; the count merged.
  int64_t CollectCompletedServers(ThreadStruct* ts);
  // What a block's parse needs from the reader's state, as it stood when the block was
  // cut: the file its lines came from, the global date at its first line, and whether
  // the data is CSV.
  struct BlockMarks {
    sstring pathname;
    sstring globalDate;
    bool logDataIsCSV = false;
  };
  BlockMarks MarksNow(ThreadStruct* ts) const;
  // The marks in force when the waiting flush was asked for.
  BlockMarks flushMarks;
  // A parsing thread may take the block's buffer from owner instead of a copy.
  void SubmitDataToServer(ThreadStruct* ts, const char* data, int64_t length, int64_t servernum,
                          const BlockMarks& marks, BlockBytes* owner = nullptr);
  // A server that takes a block now (starting a parsing thread when every running one is
  // full), after merging the results that are ready; -1 when none does.
  int64_t IdleServerNow(ThreadStruct* ts);
  // Hands the cut blocks that wait to the threads, oldest first: all of them (waiting
  // for room as long as it takes), or as many as take one now and then the oldest
  // until no more than mostCutBlocks are left.
  void HandOutCutBlocks(ThreadStruct* ts, bool all);
  // Sets the pending block's pathname and global date when it is empty (before its
  // first line).
  void NoteBlockStart(ThreadStruct* ts, bool empty);
  // Where the block ends in the whole lines given: after the line that takes the
  // pending block past its size (at, the bytes a line-by-line block takes for them and
  // their lines); all of them when none does.
  void FindBlockCut(const char* data, int64_t length, int64_t& at, int64_t& taken, int64_t& linesTaken) const;
  // Counts into the pending block as much of the run at data (lines lines, lineBytes
  // line bytes) as the block takes: all of it, or the lines up to the block's end.
  // Returns the bytes taken; lines and lineBytes become what is left.
  int64_t CountIntoBlock(const char* data, int64_t length, int64_t& lines, int64_t& lineBytes);
  void SubmitPendingBlock(ThreadStruct* ts) { SubmitPendingBlock(ts, MarksNow(ts)); }
  void SubmitPendingBlock(ThreadStruct* ts, const BlockMarks& marks);
  // Ends the spawned server processes (they were told to quit, or their connection was
  // closed) and reaps them.
  void EndSpawnedProcesses(bool gentle);
  // Ends the parsing threads (each finishes the block in hand).
  void EndParsingThreads();
  // Whether the server (or thread) takes a block now.
  bool CanTake(ParsingServerRecord& server);

  ThreadStruct* owner = nullptr;
  bool ended = false;
  int64_t blockSize = 0;
  // The blocks a parsing thread holds besides the one it parses (see CanTake).
  size_t blocksWaitingPerThread = 1;
  bool ignoreFormatLines = false;
  // The busy servers, oldest request first.
  std::deque<int64_t> submissionOrder;
  // Blocks cut while every parsing thread was full, oldest first: the reader goes on
  // reading and cutting while the oldest blocks are merged, and hands them out once a
  // thread has room. At most mostCutBlocks wait (none for servers); anything that every
  // block cut before it must have reached a thread first (a format line, the end)
  // hands them all out.
  struct CutBlock {
    BlockBytes bytes;
    BlockMarks marks;
  };
  std::deque<CutBlock> cutBlocks;
  size_t mostCutBlocks = 0;
  // The blocks that waited so (shown on debug letter t).
  int64_t blocksThatWaited = 0;
  // Per reply: server-local item number -> master item number, per field.
  std::vector<std::vector<int64_t>> itemnumMaps;
  // Per parsing thread, which numbers its items from block to block: its item number ->
  // master item number, per field, for every item it has handed over so far.
  // The storing thread maps the item cells of the merged rows through them.
  std::vector<std::vector<ItemNumberMap>> threadItemnumMaps;
  // The master numbers of the texts the threads handed over, across threads.
  MasterItemMemo threadItemsMemo{kThreadItemsMemoBytes};
  // Of the threads' blocks: how many kept the items of the thread's block before, how
  // many started afresh because the kept items had outgrown their bound, and how many
  // fields were numbered afresh while the others were kept (shown on debug letter t).
  int64_t blocksKeepingItems = 0;
  int64_t restartsAtBound = 0;
  int64_t fieldsRenumbered = 0;
  // The parsing threads ("auto"): what their contexts are made from, whether every
  // server is one, and the notice of a finished block.
  ParsingThreadSettings threadSettings;
  bool threadsOnly = false;
  ParsingThreadSignal threadSignal;
  // The blocks the threads have parsed, for the blocks to come: no more than can be out
  // at once (each thread's, and the one being filled).
  std::unique_ptr<SpareBlocks> spareBlocks;
  std::unique_ptr<StoringStage> storingStage;

 public:
  // Parsing threads into a local table: the merged rows are stored on a thread of their
  // own (the stage, started with the first rows), which owns the loader from then on.
  bool storeOnThread = false;
  // Waits until the storing thread has stored every row merged so far, and hands what
  // it built for the pass back to this thread (before a load pauses for a report).
  void DrainStoring(ThreadStruct* ts);
};

// Installs the real feeder as the one log reading makes when distributed parsing applies.
void InstallParsingServerFeeder();
