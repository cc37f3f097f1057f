/*
 * Builds and tears down the context that a thread carries through its work, and keeps a few
 * process-wide values behind mutexes. The constructor sets up the streams, match records and token
 * buffer, then lets the runtime services add their part; the destructor hands things back in an
 * order that lets each release still use what remains. In between, the copy buffer and the match
 * records grow on demand. The free functions read and write one lazily created set of shared
 * values, taking the lock that belongs to the value.
 */
#include "core/thread_struct.h"

#include <strings.h>

#include <cstring>
#include <iostream>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/runtime_services.h"
#include "core/thread_ostream.h"

namespace {

const int64_t kCopyBufferSize = 1048576;
// Doubling from here meets kCopyBufferSize exactly: 65536 * 16 = 1048576.
const int64_t kSmallestCopyBuffer = 65536;
// Counted in records, not bytes; the allocation multiplies by the record size.
const int64_t kInitialRegexMatchCapacity = 100;
const int64_t kTokenBufferSize = 50000;

// Each process-wide value has a lock of its own. They are created on first use and
// never destroyed, so threads still running at exit never see a dead lock.
struct ProcessValues {
  Mutex threadCounterLock;
  int64_t threadCounter = 0;
  Mutex dataDirectoryLock;
  sstring dataDirectory;
  bool dataDirectorySet = false;
  Mutex defaultProfileLock;
  sstring defaultProfilePath;
  Mutex activeThreadsLock;
  int64_t activeThreads = 0;
  Mutex requestsProcessedLock;
  int64_t requestsProcessed = 0;
  Mutex tracebackLock;
  sstring tracebackTag;
  sstring lastTraceback;
};

// A function-local static is initialized once even when several threads arrive here together, so
// the first use needs no lock.
ProcessValues& Values() {
  static ProcessValues* values = new ProcessValues();
  return *values;
}

}  // namespace

ThreadStruct::ThreadStruct(GlobalsStruct* globals) : gs(globals) {
  // A context made while another is current does not take its place; the destructor likewise
  // clears the slot only if it holds this context.
  if (CurrentThreadStruct() == nullptr) SetCurrentThreadStruct(this);
  regexMatchCapacity = kInitialRegexMatchCapacity;
  regexMatches = static_cast<RegexMatchRecord*>(MM_ALLOCATE(
      this, sizeof(RegexMatchRecord) * regexMatchCapacity, "regular expression matches"));

  // A std::ostream does not own its buffer, so the context keeps both pointers and the destructor
  // deletes both. Kind 0 carries normal output, kind 1 writes only in debug mode.
  outputBuffer = new thread_streambuf(this, 0);
  debugBuffer = new thread_streambuf(this, 1);
  outputStream = new std::ostream(outputBuffer);
  debugStream = new std::ostream(debugBuffer);
  errorStream = new std::ostringstream();

  handlingError = false;
  errorRegistered = false;
  spareErrorFlag = false;

  {
    // Reading and raising the counter under one lock keeps the numbers distinct; the first context
    // gets 0.
    MutexLockHolder hold(Values().threadCounterLock);
    threadNumber = Values().threadCounter++;
  }

  InitTempStrings();

  tokenBuffer = static_cast<char*>(MM_ALLOCATE(this, kTokenBufferSize, "initializing token buffer"));
  // These are twenty '0' characters, not zero bytes, so they hold no terminator.
  memset(tokenBuffer, '0', 20);
  tokenBufferSize = kTokenBufferSize;

  printErrors = true;
  productLabel = "Quorlin";

  // Comes last, so the service is handed a context whose streams, temporary strings and token
  // buffer already exist.
  GetRuntimeServices().InitThreadBuiltins(this);
}

void ThreadStruct::SetMainTableName(const sstring& name) { mainTableName = name; }

// An empty path clears both flags, whatever scratch says: a context without a path is never marked
// scratch.
void ThreadStruct::SetDatabaseInfoPathname(const sstring& path, bool scratch) {
  databaseInfoPathname = path;
  databaseInfoPathnameSet = !path.IsEmpty();
  databaseInfoScratch = databaseInfoPathnameSet && scratch;
}

// Whether name is a family's head, then only digits, then its tail, with letter case ignored in
// head and tail. With head "tmp_" and tail "_x", "TMP_12_X" matches: length 8, head 4, tail 2, so
// positions 4 and 5 are checked. An empty middle, as in "tmp__x", matches too.
bool ThreadStruct::IsScratchTableName(const sstring& name) const {
  int64_t length = static_cast<int64_t>(strlen(name.text));
  for (const std::pair<sstring, sstring>& family : scratchTableNames) {
    int64_t head = static_cast<int64_t>(strlen(family.first.text));
    int64_t tail = static_cast<int64_t>(strlen(family.second.text));
    // The length test keeps head and tail from overlapping in the name, and keeps the tail's start
    // from falling before the text. A family with an empty head matches nothing.
    if (head == 0 || length < head + tail) continue;
    if (strncasecmp(name.text, family.first.text, static_cast<size_t>(head)) != 0 ||
        strncasecmp(name.text + length - tail, family.second.text, static_cast<size_t>(tail)) != 0)
      continue;
    bool digits = true;
    for (int64_t i = head; i < length - tail; i++)
      if (name.text[i] < '0' || name.text[i] > '9') digits = false;
    if (digits) return true;
  }
  return false;
}

void ThreadStruct::SetItemsDirectory(const sstring& path) {
  itemsDirectory = path;
  itemsDirectorySet = !path.IsEmpty();
}

void ThreadStruct::CacheDatabaseFieldTypes() { GetRuntimeServices().CacheDatabaseFieldTypes(this); }

void ThreadStruct::ReleaseDatabaseFilterVariableNodes() {
  if (databaseFilterVariables != nullptr) {
    // databaseFilterVariables may point to one of the nodes deleted below, so it is cleared first
    // rather than left dangling.
    for (ConfigNode* node : databaseFilterVariablesByFilter)
      if (node == databaseFilterVariables) databaseFilterVariables = nullptr;
  }
  for (ConfigNode* node : databaseFilterVariablesByFilter) delete_ConfigNode(this, node);
  databaseFilterVariablesByFilter.clear();
  // A target is deleted only if it is still the node that was recorded (same incarnation, not
  // deleted) and has no parent; a node attached to a tree is left to that tree.
  for (const auto& [node, nodeIncarnation] : databaseFilterVariableTargets)
    if (!node->deleted && node->incarnation == nodeIncarnation && node->parentNode == nullptr)
      delete_ConfigNode(this, node);
  databaseFilterVariableTargets.clear();
}

ThreadStruct::~ThreadStruct() {
  if (CurrentThreadStruct() == this) SetCurrentThreadStruct(nullptr);
  // A cross-reference build that an error cut short still holds open work tables,
  // which are released while the context can still serve them.
  xrefGroupBuilds.clear();
  // So do the index stores of a database-filter pass that an error cut short.
  databaseFilter.indexBuilders.reset();
  // The objects of later subsystems that the context holds go back through their owners.
  RuntimeServices& services = GetRuntimeServices();
  services.EndThreadDatabase(this);
  services.ReleaseThreadState(this);
  ReleaseDatabaseFilterVariableNodes();
  if (databaseInfo != nullptr) delete_ConfigNode(this, databaseInfo);
  databaseInfo = nullptr;
  if (databaseInfoBaseline != nullptr) delete_ConfigNode(this, databaseInfoBaseline);
  databaseInfoBaseline = nullptr;
  MM_FREE(regexMatches);
  regexMatches = nullptr;

  if (parsingServerFeeder != nullptr) services.EndParsingServerFeeder(this, parsingServerFeeder);
  parsingServerFeeder = nullptr;
  if (parsingServer != nullptr) services.DeleteParsingServer(parsingServer);
  parsingServer = nullptr;

  if (progressMeter != nullptr) services.StopProgressMeter(progressMeter);
  progressMeter = nullptr;

  if (taskLock != nullptr) {
    taskLock->Release();
    delete taskLock;
    taskLock = nullptr;
  }

  for (XrefGroupInfo* info : xrefGroupInfos) services.DeleteXrefGroupInfo(info);
  xrefGroupInfos.clear();
  if (databaseLock != nullptr) {
    databaseLock->Release();
    delete databaseLock;
    databaseLock = nullptr;
  }
  delete profileWriteLock;  // unlocks
  profileWriteLock = nullptr;

  // The subject of the last regular-expression match is a text of this context's own.
  if (lastMatchSubject != nullptr) lastMatchSubject->Release();
  lastMatchSubject = nullptr;
  FreeTempStrings();
  FreeCfgParsingContexts(this);
  MM_FREE(tokenBuffer);
  tokenBuffer = nullptr;

  delete errorStream;
  errorStream = nullptr;
  // Streams replaced by the process's standard output stream are left alone.
  if (outputStream != &std::cout) delete outputStream;
  if (debugStream != &std::cout) delete debugStream;
  outputStream = nullptr;
  debugStream = nullptr;
  // Each buffer goes after the stream that used it. Its destructor writes out a last line that
  // lacks a newline, then frees the line's memory.
  delete outputBuffer;
  delete debugBuffer;
  outputBuffer = nullptr;
  debugBuffer = nullptr;

  // The node pool goes before the fstrings, since free nodes give their texts back.
  ReleaseConfigNodePool(this);
  FreeFstringBlocks();
  for (void* block : workingBlocks) MM_FREE(block);
  workingBlocks.clear();
  MM_FREE(copyBuffer);
  copyBuffer = nullptr;
}

// Returns a buffer of at least want bytes, but never more than kCopyBufferSize, so a caller with
// more to copy must work in pieces. A want of 100000 gives 131072; 3000000 is cut to 1048576.
// Growth does not carry the contents over and invalidates the pointer returned earlier.
char* ThreadStruct::CopyBuffer(int64_t want) {
  if (want > kCopyBufferSize) want = kCopyBufferSize;
  if (copyBuffer != nullptr && copyBufferSize >= want) return copyBuffer;
  // At least 64 kB (a file copy's block), else a power of two up to the most.
  int64_t size = kSmallestCopyBuffer;
  while (size < want) size *= 2;
  if (size > kCopyBufferSize) size = kCopyBufferSize;
  // Allocated before the old buffer is freed, so a refusal that throws leaves the context with its
  // old buffer and size intact.
  char* grown = static_cast<char*>(MM_ALLOCATE(this, size, "thread copy buffer"));
  MM_FREE(copyBuffer);
  copyBuffer = grown;
  copyBufferSize = size;
  return copyBuffer;
}

// Meant to run once per GlobalsStruct: a second call raises an internal error whose parameter 1 is
// this source position.
void ThreadStruct::MarkGlobalsInitialized() {
  if (gs->globalsInitialized) {
    SetErrorParameter(this, 1, sstring(__FILE__) + ":" + sstring(std::to_string(__LINE__).c_str()));
    RAISE_MESSAGE(this, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  gs->globalsInitialized = true;
}

void ThreadStruct::EnsureRegexMatchCapacity(const char* pattern) {
  int64_t patternLength = static_cast<int64_t>(strlen(pattern));
  // A group needs both '(' and ')', so a pattern of up to 200 characters has at most 100 groups
  // and fits the initial 100 records without a count.
  if (patternLength <= 2 * regexMatchCapacity) return;
  int64_t groups = 0;
  // Escaped and non-capturing parentheses count as well, so the result may be too high, which only
  // costs memory.
  for (const char* p = pattern; *p; p++)
    if (*p == '(') groups++;
  if (groups <= regexMatchCapacity) return;
  MM_FREE(regexMatches);
  // Twice the need leaves room for later patterns: 150 groups give 300 records. Earlier match
  // records are not carried over.
  regexMatchCapacity = 2 * groups;
  regexMatches = static_cast<RegexMatchRecord*>(MM_ALLOCATE(
      this, sizeof(RegexMatchRecord) * regexMatchCapacity, "regular expression matches"));
}

// Joins with one slash at the seam: "a/" and "//b" give "a/b". With an empty folder the name comes
// back unchanged, leading slashes included; an empty name leaves "a/".
sstring JoinPath(const sstring& folder, const sstring& name) {
  if (folder.IsEmpty()) return name;
  const char* n = name.text;
  while (*n == '/') n++;
  if (folder.EndsWithChar('/')) return folder + n;
  return folder + "/" + n;
}

void set_log_analysis_info_directory(const sstring& path) {
  MutexLockHolder hold(Values().dataDirectoryLock);
  Values().dataDirectory = path.EndsWithChar('/') ? path : path + "/";
  Values().dataDirectorySet = true;
}

// Takes no lock itself: the caller must hold dataDirectoryLock, since the flag and the path change
// together. The default is a relative path, and a later set call still replaces it.
static void EnsureDataDirectoryDefault() {
  if (!Values().dataDirectorySet) {
    Values().dataDirectory = "VedIvuzidarInfo/";
    Values().dataDirectorySet = true;
  }
}

// The returned string is constructed before the holder releases the lock, so a concurrent set
// cannot change the member during that step.
sstring get_log_analysis_info_directory() {
  MutexLockHolder hold(Values().dataDirectoryLock);
  EnsureDataDirectoryDefault();
  return Values().dataDirectory;
}

const char* get_log_analysis_info_directory_text() {
  MutexLockHolder hold(Values().dataDirectoryLock);
  EnsureDataDirectoryDefault();
  return Values().dataDirectory.text;
}

sstring TemporaryFilesDirectory() { return JoinPath(get_log_analysis_info_directory(), "TemporaryFiles"); }

void set_default_profile_path(const sstring& path) {
  MutexLockHolder hold(Values().defaultProfileLock);
  Values().defaultProfilePath = path;
}

sstring get_default_profile_path() {
  MutexLockHolder hold(Values().defaultProfileLock);
  return Values().defaultProfilePath;
}

void increment_num_active_threads() {
  MutexLockHolder hold(Values().activeThreadsLock);
  Values().activeThreads++;
}

// Nothing stops the count at zero, so each call has to pair with an earlier increment.
void decrement_num_active_threads() {
  MutexLockHolder hold(Values().activeThreadsLock);
  Values().activeThreads--;
}

void increment_num_requests_processed() {
  MutexLockHolder hold(Values().requestsProcessedLock);
  Values().requestsProcessed++;
}

// The tag and the last traceback share a lock but are set by separate calls, so a reader may find
// a new tag beside an older traceback.
void set_traceback_tag(const sstring& tag) {
  MutexLockHolder hold(Values().tracebackLock);
  Values().tracebackTag = tag;
}

sstring get_traceback_tag() {
  MutexLockHolder hold(Values().tracebackLock);
  return Values().tracebackTag;
}

void set_last_traceback(const sstring& traceback) {
  MutexLockHolder hold(Values().tracebackLock);
  Values().lastTraceback = traceback;
}

sstring get_last_traceback() {
  MutexLockHolder hold(Values().tracebackLock);
  return Values().lastTraceback;
}

// The number the next context will get, which is also how many have been numbered so far: 3 after
// contexts 0, 1 and 2. Destroying a context does not lower it.
int64_t get_thread_counter() {
  MutexLockHolder hold(Values().threadCounterLock);
  return Values().threadCounter;
}
