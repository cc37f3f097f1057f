// The master side of distributed parsing: the feeder starts or finds the parsing
// servers, cuts the log data into blocks, keeps every server busy, and merges each
// server's records into the main table through its own main-table loader, numbering
// every item text in the master's dictionaries exactly as a one-process build does.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_table_loader.h"
#include "log/log_fields_info.h"
#include "log/log_format_autodetection.h"
#include "log/log_option_caches.h"
#include "log_processing/shared_derived_answers.h"
#include "log_processing/local_parsing_thread.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"
#include "log_processing/parsing_server_protocol.h"
#include "net/pisocket.h"
#include "net/server_response.h"
#include "net/unix_socket.h"
#include "platform/machine.h"

namespace {

bool StartsWithParsingServerFeeder(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

ConfigNode* ProfileSubnode(ThreadStruct* ts, const char* path) {
  return ts->gs->currentProfile->GetSubnode(ts, path, false, false, false, false);
}

// A cancelled task ends its build here, on the thread that owns the feeder.
void CheckCancelled(ThreadStruct* ts) {
  // Through the meter, so that the task is marked as cancelled and the asker is told.
  ProgressMeter::StopIfCancelled(ts);
}

ParsingServerFeeder* MakeFeeder(ThreadStruct* ts) { return new ParsingServerFeeder(ts); }

constexpr int64_t kLargestBlockForTwoWaiting = int64_t{4} * 1024 * 1024;
// The blocks the reader cuts ahead while every parsing thread is full (see cutBlocks).
constexpr size_t kMostCutBlocks = 4;

}  // namespace

ParsingServerFeeder::ParsingServerFeeder(ThreadStruct* ts) : owner(ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigureServers(ts);
  ConfigNode* blockSizeNode = ProfileSubnode(ts, "log.processing.thread_data_block_size");
  blockSize = blockSizeNode != nullptr ? config_get_byte_size(ts, gs->currentProfile, "log.processing.thread_data_block_size")
                                       : 1024 * 1024;
  if (blockSize < 1) blockSize = 1;
  // Blocks are merged in the order they were cut: a thread whose block is done waits for
  // the older blocks of the others before it is given another. A second block in hand
  // keeps it parsing through such a wait, where blocks are small enough that the
  // threads' blocks and results take a few tens of megabytes.
  blocksWaitingPerThread = blockSize <= kLargestBlockForTwoWaiting ? 2 : 1;
  // The reader, which merges every result in order besides reading and cutting, is the
  // one every thread waits for: while the oldest block is still parsed and each thread
  // holds its blocks, it cuts the next few rather than wait. Huge blocks wait in no such
  // queue.
  if (threadsOnly && blockSize <= kLargestBlockForTwoWaiting) mostCutBlocks = kMostCutBlocks;
  if (threadsOnly)
    spareBlocks = std::make_unique<SpareBlocks>(static_cast<size_t>(numServers) * (blocksWaitingPerThread + 1) +
                                                mostCutBlocks + 1);
  ConfigNode* ignore = ProfileSubnode(ts, "log.format.ignore_format_lines");
  ignoreFormatLines = ignore != nullptr && ignore->GetBoolValue(ts);
  try {
    // Spawned servers start with the first data to parse: an update that finds nothing
    // new then starts no process. Servers started by hand are connected at once, so that
    // one that cannot be reached is reported whether or not there is anything to parse.
    bool anyListed = false;
    for (const ParsingServerRecord& server : servers)
      if (!server.spawn) anyListed = true;
    if (anyListed) StartServers(ts);
    if (ts->processLogsInitialized) {
      if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "process_logs: not creating main table loader\n";
    } else {
      auto* database = static_cast<SQLDatabase*>(get_database(ts));
      mainTableLoader = database->CreateMainTableLoader(ts);
      if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "Created main table loader\n";
      // The threads' rows go to a local table through a storing thread; rows from
      // servers, and rows to a server's table, are stored here as they are merged.
      storeOnThread = threadsOnly && database->GetSQLConnection(ts)->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL;
    }
  } catch (...) {
    Abort(ts);
    throw;
  }
}

ParsingServerFeeder::~ParsingServerFeeder() {
  // A feeder dropped without End (an error on the way) leaves no connection, no thread
  // and no child.
  EndParsingThreads();
  for (ParsingServerRecord& server : servers) {
    if (server.socket != nullptr) {
      server.socket->Close();
      delete server.socket;
      server.socket = nullptr;
    }
  }
  EndSpawnedProcesses(false);
  if (storingStage != nullptr) {
    // The stage ends the loader it owns, quietly.
    storingStage.reset();
    mainTableLoader = nullptr;
  }
  if (mainTableLoader != nullptr) {
    try {
      delete mainTableLoader;
    } catch (...) {
    }
    mainTableLoader = nullptr;
  }
}

void ParsingServerFeeder::ConfigureServers(ThreadStruct* ts) {
  ConfigNode* methodNode = ProfileSubnode(ts, "log.processing.distributed.method");
  std::string method = methodNode != nullptr ? methodNode->GetStringValue(ts) : "all_processors";
  if (method == "listed_servers" || method == "listed") {
    ConfigNode* list = ts->gs->currentProfile->GetSubnode(ts, "log.processing.distributed.servers");
    for (int64_t i = 0; i < list->NumNodes(ts); i++) {
      ConfigNode* node = list->GetSubnodeByNumber(ts, i);
      ParsingServerRecord record;
      record.hostname = sstring(config_get_string(ts, node, "hostname"));
      record.port = static_cast<int>(config_get_int(ts, node, "port"));
      record.spawn = config_get_bool(ts, node, "spawn");
      if (!record.spawn) {
        // A server started by hand expects the secret it was configured with.
        ConfigNode* secret = node->GetSubnode(ts, "secret", false, false, false, false);
        if (secret == nullptr)
          secret = ProfileSubnode(ts, "log.processing.distributed.server_secret");
        if (secret != nullptr) record.secret = sstring(secret->GetStringValue(ts));
      }
      servers.push_back(record);
    }
  } else if (method == "auto" && ts->autoParsingThreads > 0) {
    // Parsing threads of this process; each starts when a block waits for it.
    ParsingThreadSettings settings;
    settings.profileName = sstring(ts->gs->currentProfile->GetName());
    settings.debugFlags = ts->debugFlags;
    settings.taskProcessId = ts->taskProcessId;
    // The threads of this load derive a source text once among them.
    settings.sharedAnswers = std::make_shared<SharedDerivedAnswers>();
    threadSettings = settings;
    threadsOnly = true;
    for (int64_t i = 0; i < ts->autoParsingThreads; i++) {
      ParsingServerRecord record;
      record.hostname = sstring("(thread)");
      record.local = true;
      servers.push_back(record);
    }
  } else if (method == "all_processors" || method == "auto" || method == "some_processors") {
    int64_t count = platform::ProcessorCount();
    if (method == "some_processors") {
      if (ConfigNode* n = ProfileSubnode(ts, "log.processing.distributed.number_of_servers"))
        count = strtoll(n->GetStringValue(ts), nullptr, 10);
    }
    if (count < 1) count = 1;
    int64_t startingPort = 9987;
    if (ConfigNode* n = ProfileSubnode(ts, "log.parsing.distributed.starting_port_auto"))
      startingPort = strtoll(n->GetStringValue(ts), nullptr, 10);
    for (int64_t i = 0; i < count; i++) {
      ParsingServerRecord record;
      record.hostname = sstring("127.0.0.1");
      // Port 0 lets each server take a free port the system chooses.
      record.port = startingPort == 0 ? 0 : static_cast<int>(startingPort + i);
      record.spawn = true;
      servers.push_back(record);
    }
  } else {
    RAISE_ESCAPED_MESSAGE(ts, "Unsupported distributed parsing method: " + method);
  }
  numServers = static_cast<int64_t>(servers.size());
}

void ParsingServerFeeder::StartServers(ThreadStruct* ts) {
  if (serversStarted) return;
  serversStarted = true;
  try {
    SpawnServers(ts);
    for (size_t i = 0; i < servers.size(); i++) {
      if (servers[i].local) continue;
      if (std::ostream* out = ParsingServerDebug(ts)) *out << "Initializing parsing server " << i << "\n";
      servers[i].socket = ConnectToServer(ts, servers[i]);
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "Connected to parsing server " << i << " at " << servers[i].hostname.text << ":" << servers[i].port
             << "\n";
    }
    if (std::ostream* out = ParsingServerDebug(ts)) *out << "Done connecting to all parsing servers\n";
  } catch (...) {
    Abort(ts);
    throw;
  }
}

void ParsingServerFeeder::SpawnServers(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (std::ostream* out = ParsingServerDebug(ts)) *out << "Spawning parsing servers\n";
  sstring executable("/proc/self/exe");
  if (gs->volatileRoot != nullptr) {
    if (ConfigNode* n = gs->volatileRoot->GetSubnode(ts, "parsing_server_executable", false, false, false, false))
      executable = sstring(n->GetStringValue(ts));
  }
  sstring profileName(gs->currentProfile->GetName());
  // Several feeders of one process (a test, a scheduler) must not share port files.
  static int feederCounter = 0;
  int feederNumber = feederCounter++;
  std::vector<sstring> portFiles;
  for (size_t i = 0; i < servers.size(); i++) {
    ParsingServerRecord& server = servers[i];
    if (!server.spawn) continue;
    if (std::ostream* out = ParsingServerDebug(ts)) *out << "Spawning parsing server " << i << "\n";
    sstring portFile = sstring("ParsingServerPort_") + DecimalText(getpid()) + "_" + DecimalText(feederNumber) + "_" +
                       DecimalText(static_cast<int64_t>(i));
    sstring doneFile = portFile + ".done";
    DeleteIPCFile(ts, portFile);
    DeleteIPCFile(ts, doneFile);
    // A spawned server listens on loopback only.
    server.hostname = sstring("127.0.0.1");
    server.secret = NewParsingServerToken(ts);
    std::vector<sstring> arguments{sstring("background")};
    for (const sstring& a : VedIvuzidarInfoArguments()) arguments.push_back(a);
    for (const char* a : {"-p"}) arguments.push_back(sstring(a));
    arguments.push_back(profileName);
    arguments.push_back(sstring("-a"));
    arguments.push_back(sstring("sps"));
    arguments.push_back(sstring("-volatile.parsing_server_port_filename"));
    arguments.push_back(portFile);
    arguments.push_back(sstring("-psh"));
    arguments.push_back(server.hostname);
    arguments.push_back(sstring("-psp"));
    arguments.push_back(DecimalText(server.port));
    std::vector<sstring> environment{sstring(kParsingServerTokenVariable) + "=" + server.secret};
    server.pid = SpawnProcessWithEnvironment(ts, executable.text, arguments, false, false, environment);
    portFiles.push_back(portFile);
  }
  // All servers start at once; then each says where it listens.
  for (size_t i = 0, k = 0; i < servers.size(); i++) {
    ParsingServerRecord& server = servers[i];
    if (!server.spawn) continue;
    const sstring& portFile = portFiles[k++];
    sstring doneFile = portFile + ".done";
    if (std::ostream* out = ParsingServerDebug(ts)) *out << "Waiting for " << portFile.text << "\n";
    WaitForIPCFile(ts, doneFile);
    server.port = static_cast<int>(strtol(ReadIPCFile(ts, portFile).text, nullptr, 10));
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Got actual port of parsing server " << i << ":" << server.port << "\n";
    DeleteIPCFile(ts, portFile);
    DeleteIPCFile(ts, doneFile);
  }
  if (std::ostream* out = ParsingServerDebug(ts)) *out << "DONE spawning parsing servers\n";
}

PISocket* ParsingServerFeeder::ConnectToServer(ThreadStruct* ts, const ParsingServerRecord& server) {
  if (server.port == 0) RAISE_MESSAGE(ts, "Internal: Attempting to connect to parsing server with port=0");
  for (int attempt = 0; attempt < 10; attempt++) {
    std::unique_ptr<PISocket> socket(
        NewClientSocket(ts, server.hostname.text, static_cast<uint16_t>(server.port), false, false));
    if (socket != nullptr && socket->open && !socket->failed) {
      // A server greets at once and answers the token at once; whatever holds it up is
      // not a server to wait for.
      socket->timeout = (ParsingServerAuthenticationTimeout(ts) + 999) / 1000;
      ExpectParsingServerReply(ts, socket.get(), {"200"}, "before its greeting");
      SendLineToParsingServer(ts, socket.get(), std::string("AUTH ") + server.secret.text, "before the master's token");
      sstring reply = ReadExpectedServerResponse(ts, socket.get(), "SPS", false, "200");
      if (reply.IsEmpty())
        RAISE_ESCAPED_MESSAGE(ts, "Parsing server at [" + std::string(server.hostname.text) + ":" +
                                      std::to_string(server.port) + "] refused the master's token");
      // The master's own waits: a server parses a block for as long as it takes, and a
      // result is read only once data waits.
      socket->timeout = 600;
      return socket.release();
    }
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Failed to connect to " << server.hostname.text << ":" << server.port
           << "; waiting 1 second, then trying again\n";
    SleepMilliseconds(1000);
  }
  RAISE_ESCAPED_MESSAGE(ts, "Unable to connect to parsing server at " + std::string(server.hostname.text) +
                                " on port " + std::to_string(server.port));
}

void ParsingServerFeeder::AddLogLine(ThreadStruct* ts, const char* line, int64_t lineNumber, int64_t length) {
  // Only real format headers go to every server in front of its next block; date lines
  // and everything else travel with the data, so no line is parsed twice.
  const char c = line[0];
  if (!ignoreFormatLines && (c == '#' || c == '!' || c == 'f' || c == '"' || c == 'n' || ts->logDataIsCSV)) {
    bool format = StartsWithParsingServerFeeder(line, "#Fields:") || StartsWithParsingServerFeeder(line, "# Date\tTime") || StartsWithParsingServerFeeder(line, "!!LOG_FORMAT") ||
                  StartsWithParsingServerFeeder(line, "format=") || StartsWithParsingServerFeeder(line, "\"Number\" ") ||
                  (StartsWithParsingServerFeeder(line, "num") && (line[3] == ';' || static_cast<unsigned char>(line[3]) == 0xF2)) ||
                  (ts->logDataIsCSV && (lineNumber == 1 || StartsWithParsingServerFeeder(line, "\"Date\",\"Time\"")));
    if (format) {
      AddFormatLine(ts, line);
      return;
    }
  }
  NoteBlockStart(ts, dataForParsingServer.empty());
  const size_t lineLength = length >= 0 ? static_cast<size_t>(length) : strlen(line);
  dataForParsingServer.insert(dataForParsingServer.end(), line, line + lineLength);
  dataForParsingServer.push_back('\n');
  linesInBlock++;
  pendingLineBytes += static_cast<int64_t>(lineLength) + 1;
  if (pendingLineBytes > blockSize) SubmitPendingBlock(ts);
}

void ParsingServerFeeder::NoteBlockStart(ThreadStruct* ts, bool empty) {
  GlobalsStruct* gs = ts->gs;
  if (empty && gs->volatileRoot != nullptr) {
    ConfigNode* n = gs->volatileRoot->GetSubnode(ts, "processing_log_filename", false, false, false, false);
    blockPathname = n != nullptr ? sstring(n->GetStringValue(ts)) : sstring();
    blockGlobalDate = gs->globalDate;
  }
}

void ParsingServerFeeder::FindBlockCut(const char* data, int64_t length, int64_t& at, int64_t& taken,
                                       int64_t& linesTaken) const {
  // The block ends after the line that takes it past its size, as it does when lines
  // come one at a time: a line ends at a CR, LF or NUL, a CR LF is one line end (its LF
  // is no byte of the line and stays with it), and each line counts its bytes and one
  // LF.
  at = 0;
  taken = 0;
  linesTaken = 0;
  // A line takes no more bytes than it has, so no line that ends within the first
  // blockSize - pendingLineBytes bytes takes the block past its size: those are counted
  // whole, and the walk goes on from there.
  const int64_t skip = blockSize - pendingLineBytes;
  if (skip > 0 && skip < length) {
    const WholeLinesCount count = CountWholeLines(data, data + skip);
    if (count.plain) {
      at = skip;
      taken = skip - count.crLfs;
      linesTaken = count.lines;
    }
  }
  while (at < length) {
    const char c = data[at++];
    if (c == '\n' && at >= 2 && data[at - 2] == '\r') continue;
    taken++;
    if (c != '\n' && c != '\r' && c != 0) continue;
    linesTaken++;
    if (pendingLineBytes + taken > blockSize) {
      if (c == '\r' && at < length && data[at] == '\n') at++;
      return;
    }
  }
}

int64_t ParsingServerFeeder::CountIntoBlock(const char* data, int64_t length, int64_t& lines, int64_t& lineBytes) {
  int64_t at = length, taken = lineBytes, linesTaken = lines;
  // The block ends within the lines: it takes those up to its end.
  if (pendingLineBytes + lineBytes > blockSize) FindBlockCut(data, length, at, taken, linesTaken);
  linesInBlock += linesTaken;
  linesHandedWhole += linesTaken;
  pendingLineBytes += taken;
  lines -= linesTaken;
  lineBytes -= taken;
  return at;
}

void ParsingServerFeeder::AddWholeLines(ThreadStruct* ts, const char* data, int64_t length, int64_t lines,
                                        int64_t lineBytes) {
  while (length > 0) {
    NoteBlockStart(ts, dataForParsingServer.empty());
    const int64_t at = CountIntoBlock(data, length, lines, lineBytes);
    dataForParsingServer.insert(dataForParsingServer.end(), data, data + at);
    if (pendingLineBytes > blockSize) SubmitPendingBlock(ts);
    data += at;
    length -= at;
  }
}

char* ParsingServerFeeder::WholeLinesRoom(int64_t length) {
  wholeLinesRoomAt = dataForParsingServer.size();
  // Room for a read's lines behind a block that is nearly full, so that the block's
  // bytes are not moved to make it.
  const size_t wanted = wholeLinesRoomAt + static_cast<size_t>(length);
  if (dataForParsingServer.capacity() < wanted)
    dataForParsingServer.reserve(std::max(wanted, static_cast<size_t>(2 * blockSize) + 65536));
  dataForParsingServer.resize(wholeLinesRoomAt + static_cast<size_t>(length));
  wholeLinesRoomOut = true;
  return dataForParsingServer.data() + wholeLinesRoomAt;
}

void ParsingServerFeeder::DropWholeLines() {
  dataForParsingServer.resize(wholeLinesRoomAt);
  wholeLinesRoomOut = false;
}

void ParsingServerFeeder::DropWholeLinesRoom(ThreadStruct* ts) {
  DropWholeLines();
  if (!flushWaits) return;
  flushWaits = false;
  SubmitPendingBlock(ts, flushMarks);
}

void ParsingServerFeeder::KeepWholeLinesInPlace(ThreadStruct* ts, int64_t length, int64_t lines, int64_t lineBytes,
                                                char* spill) {
  NoteBlockStart(ts, wholeLinesRoomAt == 0);
  wholeLinesRoomOut = false;
  const char* data = dataForParsingServer.data() + wholeLinesRoomAt;
  const int64_t at = CountIntoBlock(data, length, lines, lineBytes);
  if (at < length) memcpy(spill, data + at, static_cast<size_t>(length - at));
  dataForParsingServer.resize(wholeLinesRoomAt + static_cast<size_t>(at));
  if (pendingLineBytes > blockSize) SubmitPendingBlock(ts);
  AddWholeLines(ts, spill, length - at, lines, lineBytes);
}

void ParsingServerFeeder::KeepWholeLines(ThreadStruct* ts, const char* data, int64_t length, int64_t lines,
                                         int64_t lineBytes) {
  // The block's first lines: its pathname and date are those in force now.
  NoteBlockStart(ts, wholeLinesRoomAt == 0);
  wholeLinesRoomOut = false;
  // The lines are in place up to the block's end; the rest goes on in the next block.
  const int64_t at = CountIntoBlock(data, length, lines, lineBytes);
  dataForParsingServer.resize(wholeLinesRoomAt + static_cast<size_t>(at));
  if (pendingLineBytes > blockSize) SubmitPendingBlock(ts);
  AddWholeLines(ts, data + at, length - at, lines, lineBytes);
}

void ParsingServerFeeder::SubmitPendingBlock(ThreadStruct* ts, const BlockMarks& marks) {
  if (dataForParsingServer.empty()) return;
  if (std::ostream* out = ParsingServerDebug(ts, 'U'))
    *out << "ParsingServerFeeder::SubmitLogDataToParsingServers(); logdataLength=" << dataForParsingServer.size() << "\n";
  if (mostCutBlocks > 0) {
    // The block goes behind the others that wait, with the marks in force now (the
    // next block's lines may come from another file or date).
    cutBlocks.push_back(CutBlock{std::move(dataForParsingServer), marks});
    dataForParsingServer = BlockBytes();
    HandOutCutBlocks(ts, false);
    if (!cutBlocks.empty()) blocksThatWaited++;
  } else {
    int64_t servernum = FindIdleServer(ts);
    // A parsing thread takes the block itself: the next one is built in a new buffer.
    SubmitDataToServer(ts, dataForParsingServer.data(), static_cast<int64_t>(dataForParsingServer.size()), servernum,
                       marks, &dataForParsingServer);
  }
  dataForParsingServer.clear();
  // Parsing threads are handed a read's lines whole: room for them behind a nearly full
  // block (WholeLinesRoom).
  const size_t room = static_cast<size_t>(threadsOnly ? 2 * blockSize : blockSize) + 65536;
  if (dataForParsingServer.capacity() < room && spareBlocks != nullptr) {
    BlockBytes spare = spareBlocks->Take(room);
    if (spare.capacity() > dataForParsingServer.capacity()) dataForParsingServer.swap(spare);
    blocksToThreads++;
    if (dataForParsingServer.capacity() < room) blocksInNewRoom++;
  }
  if (dataForParsingServer.capacity() < room) dataForParsingServer.reserve(room);
  linesInBlock = 0;
  pendingLineBytes = 0;
}

void ParsingServerFeeder::HandOutCutBlocks(ThreadStruct* ts, bool all) {
  while (!cutBlocks.empty()) {
    int64_t servernum = IdleServerNow(ts);
    if (servernum < 0) {
      if (!all && cutBlocks.size() <= mostCutBlocks) return;
      servernum = FindIdleServer(ts);
    }
    CutBlock& block = cutBlocks.front();
    SubmitDataToServer(ts, block.bytes.data(), static_cast<int64_t>(block.bytes.size()), servernum, block.marks,
                       &block.bytes);
    cutBlocks.pop_front();
  }
}

void ParsingServerFeeder::AddFormatLine(ThreadStruct* ts, const char* line) {
  SubmitPendingBlock(ts);
  // The blocks cut before the line are parsed without it.
  HandOutCutBlocks(ts, true);
  for (size_t i = 0; i < servers.size(); i++) {
    servers[i].formatLines += line;
    servers[i].formatLines += "\n";
    if (std::ostream* out = ParsingServerDebug(ts, 'l'))
      *out << "Added format line to formatLines for server " << i << ": " << line << "\n";
  }
}

void ParsingServerFeeder::FlushPendingData(ThreadStruct* ts) {
  // The room the reader reads into lies in the pending block: the block goes once the
  // room is given back, without the lines read into it.
  if (wholeLinesRoomOut) {
    if (!flushWaits) flushMarks = MarksNow(ts);
    flushWaits = true;
    return;
  }
  SubmitPendingBlock(ts);
}

void ParsingServerFeeder::FlushMainTableLoader(ThreadStruct* ts) {
  if (storingStage != nullptr) {
    // Counted after the storing thread has stored every row merged so far.
    storingStage->RunWaiting(ts, [](ThreadStruct* context, SQLTableLoader* loader) { loader->FlushTablePages(context); });
    return;
  }
  if (mainTableLoader != nullptr) mainTableLoader->FlushTablePages(ts);
}

void ParsingServerFeeder::DrainStoring(ThreadStruct* ts) {
  if (storingStage != nullptr) storingStage->DrainAndHandBack(ts);
}

void ParsingServerFeeder::SubmitLogDataToParsingServers(ThreadStruct* ts, const char* data, int64_t length,
                                                        int64_t lines) {
  if (std::ostream* out = ParsingServerDebug(ts, 'U'))
    *out << "ParsingServerFeeder::SubmitLogDataToParsingServers(); logdataLength=" << length << "\n";
  int64_t servernum = FindIdleServer(ts);
  SubmitDataToServer(ts, data, length, servernum, MarksNow(ts));
}

int64_t ParsingServerFeeder::IdleServerNow(ThreadStruct* ts) {
  StartServers(ts);
  CollectCompletedServers(ts);
  for (int64_t k = 0; k < numServers; k++) {
    nextServer = (nextServer + 1) % numServers;
    if (CanTake(servers[static_cast<size_t>(nextServer)])) {
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "Found idle parsing server " << nextServer << "; submitting data there\n";
      return nextServer;
    }
  }
  // A parsing thread starts only when the ones running are all busy.
  for (int64_t i = 0; i < numServers; i++) {
    ParsingServerRecord& server = servers[static_cast<size_t>(i)];
    if (server.local && server.thread == nullptr) {
      server.thread = new LocalParsingThread(threadSettings, &threadSignal, spareBlocks.get());
      if (std::ostream* out = ParsingServerDebug(ts)) *out << "Started parsing thread " << i << "\n";
      nextServer = i;
      return i;
    }
  }
  return -1;
}

int64_t ParsingServerFeeder::FindIdleServer(ThreadStruct* ts) {
  if (numServers == 0)
    RAISE_MESSAGE(ts, "Internal: Trying to submit data to parsing server, but there are no parsing servers");
  int64_t waited = 0;
  for (uint64_t pause = 1;; pause++) {
    CheckCancelled(ts);
    const uint64_t seen = threadSignal.Count();
    const int64_t idle = IdleServerNow(ts);
    if (idle >= 0) return idle;
    if (threadsOnly) {
      // Woken as soon as a thread has a result; the wait limit stays the same.
      const int64_t start = platform::MonotonicMicroseconds() / 1000;
      threadSignal.WaitFor(seen, 100);
      waited += platform::MonotonicMicroseconds() / 1000 - start;
      if (waited > waitLimitMilliseconds && !submissionOrder.empty())
        RAISE_ESCAPED_MESSAGE(ts, "Parsing thread " + std::to_string(submissionOrder.front()) +
                                      " is still busy after " + std::to_string(waited) + "ms; its results are missing");
      continue;
    }
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Trying to submit log data to a parsing server, but all " << numServers
           << " parsing servers are busy; waiting " << pause << "ms to try again\n";
    // A server that never answers would hold the build for ever.
    if (waited > waitLimitMilliseconds && !submissionOrder.empty())
      RAISE_ESCAPED_MESSAGE(ts, "Parsing server " + std::to_string(submissionOrder.front()) +
                                    " is still active after " + std::to_string(waited) + "ms; its results are missing");
    uint64_t sleep = pause < 20 ? pause : 20;
    SleepMilliseconds(sleep);
    waited += static_cast<int64_t>(sleep);
  }
}

int64_t ParsingServerFeeder::CollectCompletedServers(ThreadStruct* ts) {
  // Results are merged in the order their requests were sent: the rows, their load
  // order and the item numbers then come out exactly as a one-process build gives them.
  // A server that is done early waits with its reply until the older ones are merged.
  int64_t merged = 0;
  while (!submissionOrder.empty()) {
    int64_t servernum = submissionOrder.front();
    ParsingServerRecord& server = servers[static_cast<size_t>(servernum)];
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Checking for data completed request on parsing server " << servernum << "\n";
    const bool ready = server.local ? server.thread != nullptr && server.thread->ResultReady()
                                    : server.socket != nullptr && server.socket->DataAvailableForReading();
    if (!ready) {
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "There is no data available for reading from server " << servernum << "\n";
      break;
    }
    if (server.local) {
      MergeThreadResult(ts, servernum);
    } else {
      ReadServerReply(ts, servernum);
    }
    submissionOrder.pop_front();
    if (--server.outstanding == 0) server.idle = true;
    if (!server.submittedFile.IsEmpty()) {
      // The file's rows are merged: only now may an update skip it.
      MarkFileParsedByServer(ts, server.submittedFile);
      server.submittedFile = sstring();
    }
    merged++;
  }
  return merged;
}

ParsingServerFeeder::BlockMarks ParsingServerFeeder::MarksNow(ThreadStruct* ts) const {
  return BlockMarks{blockPathname, blockGlobalDate, ts->logDataIsCSV};
}

void ParsingServerFeeder::SubmitDataToServer(ThreadStruct* ts, const char* data, int64_t length, int64_t servernum,
                                             const BlockMarks& marks, BlockBytes* owner) {
  GlobalsStruct* gs = ts->gs;
  ParsingServerRecord& server = servers[static_cast<size_t>(servernum)];
  if (std::ostream* out = ParsingServerDebug(ts))
    *out << "Submitting " << length << " bytes to server " << servernum << "\n";
  if (!CanTake(server)) RAISE_MESSAGE(ts, "Internal: log data submitted to non-idle parsing server");
  int64_t formatLineCount = 0;
  for (const char* p = server.formatLines.text; *p != 0; p++)
    if (*p == '\n') formatLineCount++;
  int64_t total = length + static_cast<int64_t>(strlen(server.formatLines.text));
  if (total > kParsingServerMaximumLength)
    RAISE_MESSAGE(ts, "A block of log data is too large for a parsing server; lower log.processing.thread_data_block_size");
  ParsingServerInfo info;
  info.pathname = marks.pathname;
  info.globalDate = marks.globalDate;
  info.hasGlobalDate = true;
  info.action = sstring(config_get_string(ts, gs->commandLine, "action"));
  ConfigNode* outputFile = gs->commandLine->GetSubnode(ts, "output_file", false, false, false, false);
  // Only the file's name travels: a server writes in its own folder, never where a
  // request line says.
  if (outputFile != nullptr) {
    std::string name = outputFile->GetStringValue(ts);
    size_t slash = name.rfind('/');
    info.outputFile = sstring((slash == std::string::npos ? name : name.substr(slash + 1)).c_str());
  }
  info.servernum = servernum;
  info.formatLineCount = formatLineCount;
  info.logDataIsCSV = marks.logDataIsCSV;
  if (server.local) {
    // The format lines in front, the block, and its tail: room to end its last line in
    // place and the bytes its entries may read past a line's end (zeros).
    BlockBytes block;
    if (formatLineCount == 0 && owner != nullptr && owner->data() == data &&
        static_cast<int64_t>(owner->size()) == length) {
      block.swap(*owner);
    } else {
      block.reserve(static_cast<size_t>(total + kBlockTailBytes));
      block.insert(block.end(), server.formatLines.text, server.formatLines.text + strlen(server.formatLines.text));
      block.insert(block.end(), data, data + length);
    }
    block.insert(block.end(), static_cast<size_t>(kBlockTailBytes), '\0');
    server.formatLines = sstring();
    server.request = std::to_string(total) + " bytes of log data" +
                     (marks.pathname.IsEmpty() ? std::string() : std::string(" from ") + marks.pathname.text);
    server.thread->Submit(std::move(block), total, info);
    server.idle = false;
    server.outstanding++;
    submissionOrder.push_back(servernum);
    return;
  }
  sstring encoded = EncodeParsingServerInfo(ts, info);
  server.request = std::to_string(total) + " bytes of log data" +
                   (marks.pathname.IsEmpty() ? std::string() : std::string(" from ") + marks.pathname.text);
  SendLineToParsingServer(ts, server.socket, "LOG " + std::to_string(total) + " " + encoded.text,
                          "before taking " + server.request);
  sstring reply = ExpectParsingServerReply(ts, server.socket, {"200"}, "before taking " + server.request);
  if (std::ostream* out = ParsingServerDebug(ts)) *out << "Got response on socket: " << reply.text;
  bool written = true;
  if (formatLineCount > 0) {
    written = server.socket->WriteBytes(ts, server.formatLines.text, static_cast<int64_t>(strlen(server.formatLines.text)),
                                        false);
    server.formatLines = sstring();
  }
  if (written && length > 0) written = server.socket->WriteBytes(ts, data, length, false);
  if (!written)
    RAISE_ESCAPED_MESSAGE(ts, "Parsing server at [" + std::string(server.hostname.text) + ":" +
                                  std::to_string(server.port) + "] closed the connection unexpectedly while taking " +
                                  server.request);
  server.idle = false;
  server.outstanding++;
  submissionOrder.push_back(servernum);
}

void ParsingServerFeeder::SubmitLocalFile(ThreadStruct* ts, const sstring& pathname) {
  int64_t servernum = FindIdleServer(ts);
  ParsingServerRecord& server = servers[static_cast<size_t>(servernum)];
  if (std::ostream* out = ParsingServerDebug(ts))
    *out << "Submitting local file '" << pathname.text << "' to server " << servernum << "\n";
  server.request = std::string("the file ") + pathname.text;
  SendLineToParsingServer(ts, server.socket, std::string("LOG AT ") + pathname.text, "before taking " + server.request);
  server.idle = false;
  server.outstanding++;
  submissionOrder.push_back(servernum);
  server.submittedFile = pathname;
}

void ParsingServerFeeder::WaitForAllServers(ThreadStruct* ts) {
  SubmitPendingBlock(ts);
  HandOutCutBlocks(ts, true);
  // Every ready server is collected on each pass; the pause between passes stays short
  // while results keep coming.
  int64_t elapsed = 0;
  for (uint64_t pause = 1;; pause = pause < 50 ? pause + 1 : 50) {
    CheckCancelled(ts);
    const uint64_t seen = threadSignal.Count();
    CollectCompletedServers(ts);
    int64_t busy = -1;
    for (int64_t i = 0; i < numServers; i++) {
      if (!servers[static_cast<size_t>(i)].idle) {
        busy = i;
        if (std::ostream* out = ParsingServerDebug(ts)) *out << "Parsing server " << i << " is still active\n";
      }
    }
    if (busy < 0) return;
    // A server that has gone away would never answer.
    ParsingServerRecord& last = servers[static_cast<size_t>(busy)];
    if (elapsed > waitLimitMilliseconds)
      RAISE_ESCAPED_MESSAGE(ts, "Parsing server " + std::to_string(busy) + " on port " + std::to_string(last.port) +
                                    " is still active after " + std::to_string(elapsed) +
                                    "ms; its results are missing");
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Waiting to terminate parsing server feeder, but there are still active servers....\n";
    if (threadsOnly) {
      const int64_t start = platform::MonotonicMicroseconds() / 1000;
      threadSignal.WaitFor(seen, 100);
      elapsed += platform::MonotonicMicroseconds() / 1000 - start;
      continue;
    }
    SleepMilliseconds(pause);
    elapsed += static_cast<int64_t>(pause);
  }
}

void ParsingServerFeeder::End(ThreadStruct* ts) {
  if (ended) return;
  ended = true;
  bool saidGoodbye = true;
  try {
    if (std::ostream* out = ParsingServerDebug(ts, 'c')) *out << "Waiting for all parsing servers to be idle\n";
    WaitForAllServers(ts);
    if (std::ostream* out = ParsingServerDebug(ts, 'c')) *out << "All parsing servers are now idle\n";
    for (size_t i = 0; i < servers.size(); i++) {
      ParsingServerRecord& server = servers[i];
      if (server.socket == nullptr) continue;
      const char* command = server.spawn ? "QUIT" : "GOODBYE";
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "Sending command to parsing server " << i << ": " << command << "\n";
      SendLineToParsingServer(ts, server.socket, command, std::string("when sent ") + command);
      sstring reply = ExpectParsingServerReply(ts, server.socket, {"200"}, std::string("after ") + command);
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "Got response from parsing server " << i << ": " << reply.text;
      server.socket->Close();
      delete server.socket;
      server.socket = nullptr;
    }
  } catch (...) {
    // Ending is best effort; the build's own result stands.
    ts->ClearError();
    saidGoodbye = false;
  }
  if (!saidGoodbye) {
    // The servers never heard QUIT (a cancel, a lost server): they are stopped, not
    // waited for one after another.
    Abort(ts);
    return;
  }
  if (!threadItemnumMaps.empty())
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Parsing threads kept their items for " << blocksKeepingItems << " blocks, started afresh "
           << restartsAtBound << " times at their bound, and numbered " << fieldsRenumbered
           << " fields afresh; the memo of their items held " << threadItemsMemo.Bytes()
           << " bytes and started afresh " << threadItemsMemo.Restarts() << " times\n";
  if (threadsOnly)
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "The reader handed " << linesHandedWhole << " lines to the parsing threads as read, in "
           << blocksToThreads << " blocks; " << blocksInNewRoom << " blocks after them took new room; "
           << blocksThatWaited << " blocks waited for a thread's room\n";
  EndParsingThreads();
  EndSpawnedProcesses(true);
  SQLTableLoader* loader = mainTableLoader;
  mainTableLoader = nullptr;
  dataForParsingServer.clear();
  pendingLineBytes = 0;
  // The rows the loader still holds are loaded now; a failure here fails the build.
  if (storingStage != nullptr) {
    // The last rows, then the loader's end, on the storing thread while this one waits.
    std::unique_ptr<StoringStage> stage = std::move(storingStage);
    stage->Finish(ts);
  } else if (loader != nullptr) {
    std::unique_ptr<SQLTableLoader> owned(loader);
    owned->Finish(ts);
  }
}

void ParsingServerFeeder::Abort(ThreadStruct* ts) {
  if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "ParsingServerFeeder::Abort()\n";
  for (size_t i = 0; i < servers.size(); i++) {
    ParsingServerRecord& server = servers[i];
    if (std::ostream* out = ParsingServerDebug(ts)) *out << "Aborting parsing server " << i << "\n";
    server.idle = true;
    if (server.socket != nullptr) {
      server.socket->Close();
      delete server.socket;
      server.socket = nullptr;
    }
  }
  // A thread finishes the block in hand; its results are dropped with it. The rows
  // merged and queued are stored, as they would have been by now without the stage.
  if (storingStage != nullptr) storingStage->Abort();
  EndParsingThreads();
  for (ParsingServerRecord& server : servers) server.outstanding = 0;
  dataForParsingServer.clear();
  // The blocks no thread was given are dropped with the results.
  cutBlocks.clear();
  linesInBlock = 0;
  pendingLineBytes = 0;
  wholeLinesRoomOut = false;
  flushWaits = false;
  submissionOrder.clear();
  EndSpawnedProcesses(false);
  ended = true;
}

void ParsingServerFeeder::EndParsingThreads() {
  for (ParsingServerRecord& server : servers) {
    delete server.thread;
    server.thread = nullptr;
  }
  // The rest of the build has no use for them.
  if (spareBlocks != nullptr) spareBlocks->Clear();
}

bool ParsingServerFeeder::CanTake(ParsingServerRecord& server) {
  if (!server.local) return server.idle;
  // A thread holds a block or two besides the one it parses; its results wait for the
  // older blocks of the other threads to be merged.
  return server.thread != nullptr && server.outstanding < static_cast<int64_t>(blocksWaitingPerThread) + 1 &&
         server.thread->CanTake(blocksWaitingPerThread);
}

void ParsingServerFeeder::EndSpawnedProcesses(bool gentle) {
  std::vector<uint32_t> children;
  for (ParsingServerRecord& server : servers) {
    if (server.pid == 0) continue;
    // A server whose connection closed without QUIT ends itself (spawned servers serve
    // one connection); SIGTERM hurries one that is still parsing.
    if (!gentle) kill(static_cast<pid_t>(server.pid), SIGTERM);
    children.push_back(static_cast<uint32_t>(server.pid));
    server.pid = 0;
  }
  // All of them together: the grace period is the servers', not each server's.
  EndSpawnedChildren(children, 10000);
}

void InstallParsingServerFeeder() { SetParsingServerFeederFactory(MakeFeeder); }
