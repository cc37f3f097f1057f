// The file, lock and process built-ins of Tarvic: thin calls into the runtime's file,
// lock and process operations. Handles and lock ids are keys into tables kept here,
// never addresses, so a number that names nothing raises an error and touches nothing.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// Files opened by open_file in this thread, by handle. Handles start at 1 and are never
// reused within the thread, so a stale handle can't reach a later file.
struct OpenFileTable {
  // An entry lives from open_file to close_file, and close_file alone removes it. The table owns
  // the stream in between; the other built-ins only borrow it.
  std::map<uint64_t, FILE*> files;
  // Handle 0 is never given out, so a handle text that reads as 0 finds no entry.
  uint64_t nextHandle = 1;
};
// Each thread has its own table and counter, so no mutex guards them. A handle has meaning only in
// the thread that opened it, because every other thread counts from 1 too.
thread_local OpenFileTable openFiles;

// Lock objects made by create_file_lock; they live until the process ends.
std::mutex lockTableMutex;
// Call it with lockTableMutex held: the map is shared by all threads. It is made on first use and
// never deleted, so no destructor takes the locks away at process exit while another thread still
// uses one.
std::map<uint64_t, std::unique_ptr<FileLock>>& LockTable() {
  static auto* table = new std::map<uint64_t, std::unique_ptr<FileLock>>();
  return *table;
}
// Guarded by lockTableMutex like the table. Ids are shared by the whole process, so a lock made in
// one thread can be acquired or released by its id in another.
uint64_t nextLockId = 1;

// A "\" in a path parameter is a separator written the other way.
std::string SlashPath(std::string path) {
  // Both separators end up as "/": "logs\2024\a.txt" becomes "logs/2024/a.txt".
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Finds the stream for the built-ins that need an open one. The number is looked up in this
// thread's table and a miss raises with the built-in's name, so callers use the result without a
// test.
FILE* FileOfHandle(ThreadStruct* ts, const std::string& text, const char* builtin) {
  auto found = openFiles.files.find(LeadingNumber(text));
  if (found == openFiles.files.end()) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): no open file with handle '" +
                       EscapeForMessage(sstring(text.c_str())).text + "'")
                          .c_str());
  }
  return found->second;
}

// The mutex is held for the look-up alone. The pointer stays good after it is let go, because
// entries are never erased and the map holds the lock through a unique_ptr, so a growing table
// does not move it.
FileLock* LockOfId(ThreadStruct* ts, const std::string& text, const char* builtin) {
  std::lock_guard<std::mutex> hold(lockTableMutex);
  auto found = LockTable().find(LeadingNumber(text));
  if (found == LockTable().end()) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): no file lock with id '" +
                       EscapeForMessage(sstring(text.c_str())).text + "'")
                          .c_str());
  }
  return found->second.get();
}

// The mode is checked in two steps: every "t" is dropped, then what is left must be "r", "w" or
// "a" followed only by "+" or "b". So "rt+" opens as "r+", while "rw" fails at its second letter.
ConfigNode* builtin_open_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = SlashPath(TextParameter(ts, node, 1));
  std::string mode = TextParameter(ts, node, 2);
  // "t" means nothing here; anything but an fopen mode is refused before the open.
  std::string openMode;
  for (char c : mode)
    if (c != 't') openMode += c;
  // The emptiness test comes first: a mode of "" or "t" leaves nothing to open with and is refused
  // like an unknown letter.
  bool valid = !openMode.empty() && (openMode[0] == 'r' || openMode[0] == 'w' || openMode[0] == 'a');
  for (size_t i = 1; valid && i < openMode.size(); i++) valid = openMode[i] == '+' || openMode[i] == 'b';
  if (!valid) {
    RAISE_MESSAGE(ts, (std::string("Invalid mode in open_file(): '") +
                       EscapeForMessage(sstring(mode.c_str())).text + "'")
                          .c_str());
  }
  FILE* file = OpenFileOrFail(ts, path.c_str(), openMode.c_str());
  // Taken only once the open has returned a stream, so an open that raises uses up no handle and
  // leaves no entry.
  uint64_t handle = openFiles.nextHandle++;
  openFiles.files[handle] = file;
  return new_uint64_value_node(ts, handle);
}

// Does its own look-up instead of calling FileOfHandle, because an unknown handle is no error
// here: closing a file a second time only writes a warning to the debug stream.
ConfigNode* builtin_close_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  auto found = openFiles.files.find(LeadingNumber(text));
  if (found == openFiles.files.end()) {
    if (ts->debugStream != nullptr)
      *ts->debugStream << "#### Warning: internal: closing unknown file " << text << "\n";
    return new_string_value_node(ts, "");
  }
  // Copied out first, since the erase ends the iterator's life.
  FILE* file = found->second;
  openFiles.files.erase(found);  // gone from the table even when the close fails
  CloseFile(ts, file);
  return new_string_value_node(ts, "");
}

// The flag is set by a read that hits the end, not by standing at it. With a file holding "a\n",
// the first read returns the line and this is still false; the second read returns an empty text
// and it turns true.
ConfigNode* builtin_end_of_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  FILE* file = FileOfHandle(ts, TextParameter(ts, node, 1), "end_of_file");
  return new_bool_value_node(ts, feof(file) != 0);
}

// The returned line keeps its "\n", so a blank line comes back as "\n" and an empty text means
// that nothing was left. A last line without a line end is returned as it is.
ConfigNode* builtin_read_line_from_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  FILE* file = FileOfHandle(ts, TextParameter(ts, node, 1), "read_line_from_file");
  std::string line;
  for (;;) {
    // Kept as an int: cast to char before the test, a byte of 0xFF could be taken for EOF.
    int c = fgetc(file);
    if (c == EOF) break;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  // EOF from fgetc means either the end or a failure, and ferror tells them apart. The error text
  // is taken before any other call can change errno, and the flag is cleared so that the next read
  // on this handle does not report the old failure again.
  if (ferror(file)) {
    std::string error = strerror(errno);
    clearerr(file);
    RAISE_MESSAGE(ts, (std::string("Error reading line from ") +
                       EscapeForMessage(FileNameOf(ts, file)).text + " (" + error + ")")
                          .c_str());
  }
  return new_string_value_node(ts, line.c_str());
}

ConfigNode* builtin_write_string_to_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  FILE* file = FileOfHandle(ts, TextParameter(ts, node, 1), "write_string_to_file");
  std::string text = TextParameter(ts, node, 2);
  // An empty text writes nothing, but its handle has been checked by then, so a wrong handle still
  // raises.
  if (!text.empty()) WriteBytes(ts, file, text.data(), static_cast<int64_t>(text.size()));
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_read_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = SlashPath(TextParameter(ts, node, 1));
  sstring contents = ReadWholeFileToString(ts, path.c_str());
  return new_string_value_node(ts, contents.text);
}

// Both parameters are evaluated before the disk is touched, so a text that fails to evaluate
// leaves no directory and no file behind.
ConfigNode* builtin_write_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = SlashPath(TextParameter(ts, node, 1));
  std::string text = TextParameter(ts, node, 2);
  // The parent directory has to be there before the write, so a path in a new folder works without
  // a make_directory call.
  MakeParentDirectory(ts, path.c_str(), PermissionsPreference(ts, "server_directory_permissions"));
  WriteWholeFile(ts, sstring(text.c_str()), sstring(path.c_str()));
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_file_exists(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = TextParameter(ts, node, 1);
  // An empty path is false without asking the file system.
  return new_bool_value_node(ts, !path.empty() && FileExists(ts, path.c_str()));
}

ConfigNode* builtin_delete_file(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = SlashPath(TextParameter(ts, node, 1));
  DeleteFileRetrying(ts, path.c_str());
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_make_directory(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = SlashPath(TextParameter(ts, node, 1));
  MakeDirectoryPath(ts, path.c_str(), PermissionsPreference(ts, "database_directory_permissions"));
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_create_file_lock(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = TextParameter(ts, node, 1);
  if (ts->debugStream != nullptr)
    *ts->debugStream << "Creating file lock for " << path << "; exclusive=1\n";
  // Built before the mutex is taken: a constructor that raises leaves no id and no entry, and a
  // slow one does not hold up the other threads' look-ups.
  auto lock = std::make_unique<FileLock>(ts, path.c_str(), true, false, false);
  uint64_t id;
  {
    std::lock_guard<std::mutex> hold(lockTableMutex);
    id = nextLockId++;
    LockTable()[id] = std::move(lock);
  }
  return new_string_value_node(ts, std::to_string(id).c_str());
}

ConfigNode* builtin_acquire_file_lock(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  // LockOfId has released the table mutex by the time Acquire runs, so a thread waiting here does
  // not keep another one from reaching Release.
  LockOfId(ts, TextParameter(ts, node, 1), "acquire_file_lock")->Acquire(ts);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_release_file_lock(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  LockOfId(ts, TextParameter(ts, node, 1), "release_file_lock")->Release(ts);
  return new_string_value_node(ts, "");
}

// Takes a path, not an id, and does not use the lock table.
ConfigNode* builtin_check_file_lock(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = TextParameter(ts, node, 1);
  return new_bool_value_node(ts, IsFileLocked(ts, path.c_str()));
}

// exec(executable, options, wait): the options node's subnodes are the arguments, each
// handed to the child as one argv entry; no shell sees them.
ConfigNode* builtin_exec(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string executable = TextParameter(ts, node, 1);
  std::vector<sstring> arguments;
  {
    NodeGuard options(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
    ConfigNode* list = nullptr;
    // A reference gives its node and a text that is not empty is looked up as a node path. An
    // empty text, or a value of another type, leaves the list null and the child gets no
    // arguments.
    if (options->nodeType == CONFIG_NODE_NODE ||
        (options->nodeType == CONFIG_NODE_STRING && options->GetStringValue(ts)[0] != 0))
      list = options->GetNodeValue(ts);
    if (list != nullptr) {
      // The order of the subnodes is the order of the arguments; their names are not used.
      for (int64_t i = 0; i < list->SubnodeCount(); i++)
        arguments.emplace_back(list->SubnodeAt(i)->GetStringValue(ts));
    }
  }
  bool wait;
  {
    NodeGuard waitValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
    wait = waitValue->GetBoolValue(ts);
  }
  // On Linux this link names the executable of the running process, so an empty name starts this
  // program again.
  if (executable.empty()) executable = "/proc/self/exe";
  uint32_t result = SpawnProcess(ts, executable.c_str(), arguments, false, wait);
  // Kept in a volatile node so that the calling code can read the process id after the call,
  // whether or not it waited.
  config_set_integer(ts, ts->gs->volatileRoot, "last_spawned_process_id",
                 static_cast<int64_t>(ts->lastSpawnedProcessId));
  // With wait, the 32 bits are read as signed, so 4294967295 comes back as -1. Without it the
  // number stays unsigned, and 4294967295 is returned as it is.
  return new_int64_value_node(ts, wait ? static_cast<int32_t>(result) : static_cast<int64_t>(result));
}

// Sleeps the whole count asked for; a negative count sleeps not at all.
ConfigNode* builtin_sleep_milliseconds(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  // Reads the leading digits only: "250ms" sleeps 250 milliseconds, and a text without a number
  // gives 0 and returns at once.
  long long ms = std::strtoll(text.c_str(), nullptr, 10);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return new_string_value_node(ts, "");
}

}  // namespace

// Fills only the slots of this file's built-ins and leaves the others as they are, so the array
// must already be large enough for the highest of these constants.
void RegisterFileBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_open_file] = builtin_open_file;
  slots[kTarvic_close_file] = builtin_close_file;
  slots[kTarvic_end_of_file] = builtin_end_of_file;
  slots[kTarvic_read_line_from_file] = builtin_read_line_from_file;
  slots[kTarvic_write_string_to_file] = builtin_write_string_to_file;
  slots[kTarvic_read_file] = builtin_read_file;
  slots[kTarvic_write_file] = builtin_write_file;
  slots[kTarvic_file_exists] = builtin_file_exists;
  slots[kTarvic_delete_file] = builtin_delete_file;
  slots[kTarvic_make_directory] = builtin_make_directory;
  slots[kTarvic_create_file_lock] = builtin_create_file_lock;
  slots[kTarvic_acquire_file_lock] = builtin_acquire_file_lock;
  slots[kTarvic_release_file_lock] = builtin_release_file_lock;
  slots[kTarvic_check_file_lock] = builtin_check_file_lock;
  slots[kTarvic_exec] = builtin_exec;
  slots[kTarvic_sleep_milliseconds] = builtin_sleep_milliseconds;
}
