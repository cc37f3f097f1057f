#include "fuzz_support.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_set>
#include <utility>

#include <fuzzer/FuzzedDataProvider.h>

#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "program/runtime_services_install.h"
#include "core/async_io_manager.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_function_map.h"

namespace fs = std::filesystem;

namespace fuzz {

const char* const kStepLimitText = "Internal: fuzzing step limit reached";
const char* const kRefusedText = "Internal: built-in refused while fuzzing";

namespace {

// ---- The scratch data directory ----

struct ScratchData {
  fs::path top;       // the folder made for this process
  fs::path pristine;  // the shipped data directory, copied once, never used
  fs::path working;   // the copy the contexts use
  std::string workingText;
  // Every entry of the working copy: relative path -> size and modification time.
  std::map<std::string, std::pair<uintmax_t, int64_t>> baseline;
};

ScratchData* scratch = nullptr;

std::map<std::string, std::pair<uintmax_t, int64_t>> Listing(const fs::path& folder) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    bool isFile = S_ISREG(st.st_mode);
    int64_t stamp = isFile ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
    entries[fs::relative(it->path(), folder).string()] = {isFile ? static_cast<uintmax_t>(st.st_size) : 0, stamp};
  }
  return entries;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void CopyPristine() {
  std::error_code ec;
  fs::remove_all(scratch->working, ec);
  fs::copy(scratch->pristine, scratch->working, fs::copy_options::recursive);
  scratch->baseline = Listing(scratch->working);
}

void RemoveScratch() {
  if (scratch == nullptr) return;
  std::error_code ec;
  fs::remove_all(scratch->top, ec);
}

// Where scratch folders go: a memory file system when the machine has one (the data
// directory is copied there, and its files put back whenever an input changed them), else
// the temporary folder.
fs::path ScratchParent() {
  std::error_code ec;
  if (getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0)
    return fs::path("/dev/shm");
  return fs::temp_directory_path();
}

// Scratch folders are named quorlin-fuzz-<pid>-XXXXXX. A process that crashed, or that
// libFuzzer ended for a timeout or for running out of memory, leaves its folder behind;
// the next process removes the folders of processes that are gone.
void RemoveScratchOfEndedProcesses() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ScratchParent(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("quorlin-fuzz-", 0) != 0) continue;
    const std::string rest = name.substr(13);
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    if (kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

void MakeScratch() {
  if (scratch != nullptr) return;
  RemoveScratchOfEndedProcesses();
  scratch = new ScratchData();
  std::string templ =
      (ScratchParent() / ("quorlin-fuzz-" + std::to_string(getpid()) + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) Fail("cannot make a scratch folder", strerror(errno));
  scratch->top = templ;
  scratch->pristine = scratch->top / "pristine" / "VedIvuzidarInfo";
  scratch->working = scratch->top / "VedIvuzidarInfo";
  fs::create_directories(scratch->pristine.parent_path());
  fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", scratch->pristine, fs::copy_options::recursive);
  // Two profiles for the options to select: one of this version, one of the previous.
  std::string profile = ReadText(scratch->pristine / "default_profile.cfg");
  size_t first = profile.find("default_profile = {");
  if (first == std::string::npos) Fail("the shipped default profile has an unexpected form");
  profile.replace(first, strlen("default_profile"), "myprof");
  WriteText(scratch->pristine / "profiles" / "myprof.cfg", profile);
  WriteText(scratch->pristine / "profiles" / "oldprof.cfg", "oldprof = { log = { fields = { } } }\r\n");
  scratch->workingText = scratch->working.string();
  CopyPristine();
  atexit(RemoveScratch);
}

// Puts the working copy back when the last input changed anything in it.
// Entries the input added are removed, entries it changed or removed are copied back from
// the pristine copy; the listing is then checked again, and the whole copy is made anew
// when it still differs.
void RestoreIfChanged() {
  if (scratch == nullptr) return;
  auto now = Listing(scratch->working);
  if (now == scratch->baseline) return;
  std::error_code ec;
  bool failed = false;
  for (auto it = now.rbegin(); it != now.rend(); ++it) {
    if (scratch->baseline.count(it->first) == 0) fs::remove_all(scratch->working / it->first, ec);
    failed = failed || ec;
  }
  for (const auto& [path, entry] : scratch->baseline) {
    auto found = now.find(path);
    if (found != now.end() && found->second == entry) continue;
    const fs::path target = scratch->working / path;
    if (entry.second < 0) {
      fs::create_directories(target, ec);
    } else {
      fs::create_directories(target.parent_path(), ec);
      fs::copy_file(scratch->pristine / path, target, fs::copy_options::overwrite_existing, ec);
    }
    failed = failed || ec;
  }
  // The copies carry new modification times: they become the baseline when they match.
  now = Listing(scratch->working);
  bool same = !failed && now.size() == scratch->baseline.size();
  for (auto a = now.begin(), b = scratch->baseline.begin(); same && a != now.end(); ++a, ++b)
    same = a->first == b->first && a->second.first == b->second.first &&
           (a->second.second < 0) == (b->second.second < 0);
  if (!same) {
    CopyPristine();
    return;
  }
  scratch->baseline = now;
}

// ---- Built-ins: counted, and those that reach outside refused ----

// Built-ins that touch files outside the data directory, start processes, use the network,
// send mail, sleep or run whole tasks. Saving nodes is refused too: a node's name chooses
// the file it is saved to.
const char* const kRefusedBuiltins[] = {
    "exec", "read_file", "write_file", "delete_file", "delete_directory", "make_directory", "move_file",
    "copy_files", "open_file", "close_file", "end_of_file", "read_line_from_file", "write_string_to_file",
    "get_directory_contents", "get_log_source_directory_contents", "get_files_matching_log_source",
    "get_file_info", "file_exists", "create_file_lock", "check_file_lock", "acquire_file_lock",
    "release_file_lock", "read_image_from_disk", "write_image_to_disk", "send_email",
    "dns_resolve_hostname_to_ip_address", "connect", "disconnect", "read_from_socket", "write_to_socket",
    "ldap_initialize", "ldap_bind", "ldap_search", "sleep_milliseconds", "build_database", "update_database",
    "run_task", "cancel_task", "generate_report", "erase_database", "verify_database_server_connection",
    "autodetect_log_format", "save_node", "save_changes", "create_profile", "database_sql_query",
    "ssql_query_upload_to_database", "distribute_format_line",
    // Users records: each password costs a slow hash, and the users file is the logins.
    "set_user", "delete_user",
    // Images live until written, so made ones would pile up; image and fileref write
    // pictures and copies into folders that volatile values name.
    "create_image", "image", "fileref"};

TarvicBuiltinHandler originalHandlers[kTarvicBuiltinCount];
bool refused[kTarvicBuiltinCount];
int64_t steps = 0;
int64_t stepLimit = kDefaultStepLimit;

// Built-ins running inside one another now. Recursion that outside text drives must
// stop at a bound with an orderly error long before this depth; deeper nesting is taken
// as unbounded recursion (which would otherwise end in a stack overflow, or be hidden by
// the step limit).
int64_t nesting = 0;
constexpr int64_t kMaxNesting = 3000;

struct NestingLevel {
  NestingLevel() { ++nesting; }
  ~NestingLevel() { --nesting; }
};

template <int N>
ConfigNode* CountedBuiltin(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  NestingLevel level;
  if (nesting > kMaxNesting)
    Fail("built-ins nested deeper than " + std::to_string(kMaxNesting) + " (unbounded recursion)",
         std::string("innermost: ") + GetTarvicBuiltin(N).name);
  if (++steps > stepLimit) RAISE_MESSAGE(ts, kStepLimitText);
  if (refused[N]) RAISE_MESSAGE(ts, kRefusedText);
  return originalHandlers[N](ts, node, flags);
}

template <int... N>
constexpr std::array<TarvicBuiltinHandler, sizeof...(N)> MakeCounted(std::integer_sequence<int, N...>) {
  return {&CountedBuiltin<N>...};
}

const std::array<TarvicBuiltinHandler, kTarvicBuiltinCount> countedHandlers =
    MakeCounted(std::make_integer_sequence<int, kTarvicBuiltinCount>{});

void InstallCountedBuiltins(ThreadStruct* ts) {
  std::vector<TarvicBuiltinHandler>& handlers = ts->tarvicFunctionMap->builtinHandlers;
  if (handlers.size() != static_cast<size_t>(kTarvicBuiltinCount)) Fail("unexpected built-in table size");
  for (int n = 0; n < kTarvicBuiltinCount; n++) {
    // The handlers are the same for every context of the process.
    originalHandlers[n] = handlers[static_cast<size_t>(n)];
    handlers[static_cast<size_t>(n)] = countedHandlers[static_cast<size_t>(n)];
  }
}

// ---- The node pool ----
//
// A context per input gives its wholly free blocks back to the pool's spare list when it
// ends, and the next context takes them before it asks the memory manager; so the pool
// grows only while inputs need more nodes at once than any input before.

// The nodes of ts's pool still in use, named with their parents (the first few).
std::string DescribeNodesInUse(ThreadStruct* ts) {
  std::string text;
  int shown = 0;
  for (void* memory : ts->nodeBlocks) {
    const ConfigNodeBlock* block = static_cast<const ConfigNodeBlock*>(memory);
    const int64_t used = block->first == ts->currentNodeBlock ? ts->nextNodeIndex : block->count;
    for (int64_t i = 0; i < used && shown < 20; i++) {
      ConfigNode* n = block->first + i;
      if (n->deleted) continue;
      text += std::string("\n  '") + n->GetName() + "' = '" + std::string(n->GetStringValue(ts)).substr(0, 60) +
              "' parent '" + (n->parentNode != nullptr ? n->parentNode->GetName() : "(none)") + "' subnodes " +
              std::to_string(n->SubnodeCount());
      shown++;
    }
  }
  return text;
}

// Memory-manager bytes in use, less the pool's blocks (which are never given back).
int64_t ManagedBytesInUse() {
  const int64_t blockBytes = static_cast<int64_t>(sizeof(ConfigNodeBlock) + alignof(ConfigNode) +
                                                  sizeof(ConfigNode) * kConfigNodeBlockSize);
  return MemoryManager::Instance().GetCurrentMemoryUsage() - GetConfigNodePoolStatistics().blocks * blockBytes;
}

}  // namespace

// ---- Process ----

void InitializeProcess() {
  static bool done = false;
  if (done) return;
  done = true;
  // What main installs before it builds its first context.
  init_vocabulary_tables();
  InstallRuntimeServices();
  for (const char* name : kRefusedBuiltins) {
    int number = FindTarvicBuiltin(name);
    if (number >= 0) refused[number] = true;
  }
  MakeScratch();
}

const std::string& ScratchDataDirectory() {
  MakeScratch();
  return scratch->workingText;
}

std::string ScratchFolder(const char* name) {
  MakeScratch();
  const fs::path folder = scratch->top / name;
  fs::create_directories(folder);
  return folder.string();
}

int64_t NodesInUse(ThreadStruct* ts) {
  int64_t carved = static_cast<int64_t>(ts->nodeBlocks.size()) * kConfigNodeBlockSize -
                   (ts->nodeBlockSize - ts->nextNodeIndex);
  return carved - static_cast<int64_t>(ts->freeNodes.size());
}

void Fail(const std::string& what, const std::string& detail) {
  std::cerr << "FUZZ CHECK FAILED: " << what << "\n";
  if (!detail.empty()) std::cerr << detail << "\n";
  std::cerr.flush();
  // abort() runs no exit handlers: the scratch folder goes first.
  RemoveScratch();
  abort();
}

Input ReadInput(const uint8_t* data, size_t size, unsigned selectorCount, size_t maxFields) {
  Input input;
  if (size == 0) {
    input.fields.emplace_back();
    return input;
  }
  input.selector = static_cast<unsigned>(static_cast<uint8_t>(data[0] - '0')) % selectorCount;
  const char* p = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;
  while (input.fields.size() + 1 < maxFields) {
    const char* nul = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (nul == nullptr) break;
    input.fields.emplace_back(p, nul);
    p = nul + 1;
  }
  input.fields.emplace_back(p, end);
  return input;
}

std::vector<std::string> ConsumePeerPieces(FuzzedDataProvider& input) {
  std::vector<size_t> cuts;
  size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; i++) cuts.push_back(input.ConsumeIntegralInRange<size_t>(1, 512));
  std::string stream = input.ConsumeRemainingBytesAsString();
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (at >= stream.size()) break;
    pieces.push_back(stream.substr(at, cut));
    at += cut;
  }
  if (at < stream.size()) pieces.push_back(stream.substr(at));
  return pieces;
}

// ---- Context ----

namespace {

// Watches the folders of the working copy of the data directory, so that an input which
// changed nothing there costs one read instead of a listing of the whole copy, and one
// that wrote a few files (an error's record: TaskLog, the error list, IPC and lock
// files) has just those put back.
class DataDirectoryWatch {
 public:
  DataDirectoryWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~DataDirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  // Watches every folder of the working copy (again, after the copy was put back).
  void Watch() {
    if (fd_ < 0) return;
    folders_.clear();
    AddWatch(scratch->working, "");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scratch->working, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        AddWatch(it->path(), fs::relative(it->path(), scratch->working).string());
    }
    // The copy stands as it should from here on.
    Drain();
    changed_.clear();
    whole_ = false;
  }
  // Puts back what the input changed in the copy. False when that cannot be told from
  // the events (a watched folder itself went, the events overflowed, nothing can be
  // watched): the caller then compares the whole copy.
  bool PutBack() {
    if (fd_ < 0) return false;
    Drain();
    if (!whole_) {
      for (const std::string& path : changed_) {
        std::error_code ec;
        auto entry = scratch->baseline.find(path);
        const fs::path target = scratch->working / path;
        if (entry == scratch->baseline.end()) {
          fs::remove_all(target, ec);
        } else if (entry->second.second < 0) {
          fs::create_directories(target, ec);
        } else {
          fs::copy_file(scratch->pristine / path, target, fs::copy_options::overwrite_existing, ec);
        }
        if (ec) whole_ = true;
      }
    }
    const bool done = !whole_;
    changed_.clear();
    whole_ = false;
    Drain();  // what putting back did
    changed_.clear();
    whole_ = false;
    return done;
  }

 private:
  static constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;
  void AddWatch(const fs::path& folder, const std::string& relative) {
    int wd = inotify_add_watch(fd_, folder.c_str(), kEvents);
    if (wd >= 0) folders_[wd] = relative;
  }
  // Reads the pending events into the set of changed paths.
  void Drain() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + event->len;
        if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) {
          whole_ = true;
          continue;
        }
        auto folder = folders_.find(event->wd);
        if (folder == folders_.end() || event->len == 0) continue;
        const std::string name(event->name);
        changed_.insert(folder->second.empty() ? name : folder->second + "/" + name);
      }
    }
  }
  int fd_;
  std::map<int, std::string> folders_;  // watch -> folder relative to the copy
  std::set<std::string> changed_;
  bool whole_ = false;
};

DataDirectoryWatch* dataDirectoryWatch = nullptr;

// Puts back what changed in the scratch data directory since it was last watched.
void PutBackDataDirectory() {
  if (dataDirectoryWatch->PutBack()) return;
  RestoreIfChanged();
  dataDirectoryWatch->Watch();
}

// QUORLIN_FUZZ_VERBOSE: what inputs raise, what each reset puts back, and why a context is
// built anew, on standard error (when reading a crash or a reproducer by hand).
bool Verbose() {
  static const bool verbose = getenv("QUORLIN_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

// QUORLIN_FUZZ_CHECK_EVERY=<n>: the tree compared and the context torn down every n
// inputs.
int64_t CheckEveryOverride() {
  static const int64_t every = [] {
    const char* text = getenv("QUORLIN_FUZZ_CHECK_EVERY");
    int64_t n = text != nullptr ? atoll(text) : 0;
    return n > 0 ? n : 0;
  }();
  return every;
}

int64_t FullCheckInterval() { return CheckEveryOverride() > 0 ? CheckEveryOverride() : kFullCheckInterval; }

int64_t TreeCheckInterval() { return CheckEveryOverride() > 0 ? CheckEveryOverride() : kTreeCheckInterval; }

// The place of node in the tree, as a dotted path, for a report.
std::string PlaceOf(ConfigNode* node) {
  std::string place;
  for (ConfigNode* n = node; n != nullptr; n = n->parentNode) place = n->GetName() + (place.empty() ? "" : "." + place);
  return place;
}

// What differs between the node a and the node b themselves, leaving their subnodes
// aside; null when nothing does.
const char* OwnDifference(ConfigNode* a, ConfigNode* b) {
  if (a->nameLength != b->nameLength || memcmp(a->nameText, b->nameText, a->nameLength) != 0) return "name";
  if (a->nodeType != b->nodeType) return "type";
  if (a->isList != b->isList || a->isGroup != b->isGroup) return "list or group mark";
  if (a->nodeType == CONFIG_NODE_STRING) return strcmp(a->valueWord.text, b->valueWord.text) != 0 ? "value" : nullptr;
  if (a->nodeType == CONFIG_NODE_NODE) {
    ConfigNode* x = a->ReferencedNode();
    ConfigNode* y = b->ReferencedNode();
    const bool same = (x == nullptr) == (y == nullptr) && (x == nullptr || strcmp(x->GetName(), y->GetName()) == 0);
    return same ? nullptr : "node value";
  }
  return a->valueWord.u != b->valueWord.u ? "value" : nullptr;
}

// The first difference between the tree at node and the tree at pristine, in what an
// input reads of a node (name, type, value, list and group marks, subnodes in order);
// empty when there is none. Node values compare by where they lead: to nothing, or to a
// node of the same name.
std::string FirstDifference(ConfigNode* node, ConfigNode* pristine) {
  std::vector<std::pair<ConfigNode*, ConfigNode*>> pending{{node, pristine}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    const char* what = OwnDifference(a, b);
    if (what == nullptr && a->SubnodeCount() != b->SubnodeCount()) what = "number of subnodes";
    if (what != nullptr) return std::string(what) + " of " + PlaceOf(a) + " (as built: " + PlaceOf(b) + ")";
    for (int64_t i = 0; i < a->SubnodeCount(); i++) pending.emplace_back(a->SubnodeAt(i), b->SubnodeAt(i));
  }
  return std::string();
}

// The indexes that lead from the root to node (empty for none; the root itself is a
// path of its own, never asked for).
bool PathFromRoot(ConfigNode* root, ConfigNode* node, std::vector<int64_t>& path) {
  path.clear();
  for (ConfigNode* n = node; n != root; n = n->parentNode) {
    if (n == nullptr || n->deleted) return false;
    ConfigNode* parent = n->parentNode;
    if (parent == nullptr) return false;
    int64_t i = 0;
    while (i < parent->SubnodeCount() && parent->SubnodeAt(i) != n) i++;
    if (i == parent->SubnodeCount()) return false;
    path.push_back(i);
  }
  std::reverse(path.begin(), path.end());
  return true;
}

ConfigNode* FollowPath(ConfigNode* root, const std::vector<int64_t>& path) {
  ConfigNode* n = root;
  for (int64_t i : path) {
    if (i >= n->SubnodeCount()) return nullptr;
    n = n->SubnodeAt(i);
  }
  return n;
}

// Loads every node of the tree, so that reading the configuration changes nothing. The
// root meets the entries of the data directory when they are first asked for: each is
// asked for first.
void LoadWholeTree(ThreadStruct* ts, ConfigNode* top) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch->working, ec)) {
    const std::string name = entry.path().stem().string();
    if (name.empty() || name[0] == '.') continue;
    try {
      (void)top->GetSubnode(ts, name.c_str(), false, false, false, true);
    } catch (const sstring&) {
      // An entry the configuration does not read as a node.
      ts->ClearError();
    }
  }
  std::vector<ConfigNode*> pending{top};
  while (!pending.empty()) {
    ConfigNode* n = pending.back();
    pending.pop_back();
    if (!n->loaded) n->Load(ts);
    for (int64_t i = 0; i < n->SubnodeCount(); i++) pending.push_back(n->SubnodeAt(i));
  }
}

// Takes node out of its parent's subnodes.
void Detach(ThreadStruct* ts, ConfigNode* node) {
  if (node->parentNode != nullptr) node->parentNode->RemoveSubnode(ts, node);
  node->parentNode = nullptr;
}

// Frees the chain of subroutine contexts that starts at context (each holds its caller's
// as its subnode current_context, which it does not own).
void FreeContextChain(ThreadStruct* ts, ConfigNode* context) {
  while (context != nullptr && !context->deleted) {
    ConfigNode* caller = context->FindDirectSubnode(ts, "current_context", 15);
    if (caller != nullptr) Detach(ts, caller);
    Detach(ts, context);
    delete_ConfigNode(ts, context);
    context = caller;
  }
}

// The globals' pointers into the configuration tree.
std::vector<ConfigNode**> MemberSlots(GlobalsStruct* gs) {
  return {&gs->currentProfile, &gs->profiles, &gs->preferences, &gs->languages, &gs->currentLanguage,
          &gs->englishLanguage, &gs->docs, &gs->currentDocs, &gs->englishDocs, &gs->commandLine, &gs->internal,
          &gs->volatileRoot, &gs->templates, &gs->progressTemplates, &gs->schedule, &gs->databaseRoot,
          &gs->actionParameters, &gs->volatileLocal, &gs->currentContext};
}

// A copy of the tree at original in ts's pool, made as loading made it: besides what
// Clone copies, each node keeps the kind of file it was read from and its source place
// (the file node it came from, now the copy's own), so that tracebacks name the same
// places and the data directory's files stay bound to their nodes. Node values that point
// into the tree point into the copy.
ConfigNode* CopyTree(ThreadStruct* ts, ConfigNode* original) {
  std::map<ConfigNode*, ConfigNode*> copies;
  std::vector<std::pair<ConfigNode*, ConfigNode*>> pending;
  auto copyOne = [&](ConfigNode* from, ConfigNode* parent) {
    ConfigNode* copy = new_ConfigNode_named(ts, nullptr, from->nameText, from->nameLength);
    copy->nodeType = from->nodeType;
    // A node value is set once every node has its copy.
    if (from->nodeType != CONFIG_NODE_NODE) copy->CopyValueFrom(ts, from);
    copy->isList = from->isList;
    copy->isGroup = from->isGroup;
    copy->fileType = from->fileType;
    copy->sourceLine = from->sourceLine;
    copy->notOwnedByParent = from->notOwnedByParent;
    if (parent != nullptr) parent->AddSubnode(ts, copy, nullptr, nullptr, false);
    copies[from] = copy;
    pending.emplace_back(from, copy);
    return copy;
  };
  ConfigNode* top = copyOne(original, nullptr);
  for (size_t next = 0; next < pending.size(); next++) {
    ConfigNode* from = pending[next].first;
    for (int64_t i = 0; i < from->SubnodeCount(); i++) copyOne(from->SubnodeAt(i), pending[next].second);
  }
  for (const auto& [from, copy] : pending) {
    auto source = copies.find(from->sourceNode);
    copy->sourceNode = source != copies.end() ? source->second : nullptr;
    if (from->nodeType == CONFIG_NODE_NODE) {
      auto target = copies.find(from->GetNodeValue(ts));
      copy->SetNodeValue(ts, target != copies.end() ? target->second : nullptr);
    }
  }
  return top;
}

// The configuration tree of the data directory, loaded whole (and given the target's
// additions) once per process, in a context of its own that lasts as long as the
// process: each context over the data directory starts from a copy of it, which costs a
// fraction of reading and parsing every file again.
struct LoadedTree {
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;
  // Where each of the globals' pointers leads from the root (MemberSlots order); none
  // when it points nowhere.
  std::vector<std::optional<std::vector<int64_t>>> paths;
};

LoadedTree* loadedTree = nullptr;

void SilenceOutput(ThreadStruct* ts) {
  // Output and debug lines go nowhere (a stream without a buffer writes nothing).
  delete ts->outputStream;
  ts->outputStream = new std::ostream(nullptr);
  delete ts->debugStream;
  ts->debugStream = new std::ostream(nullptr);
}

void LoadTree(ContextSetUp setUp) {
  loadedTree = new LoadedTree();
  GlobalsStruct* gs = loadedTree->gs = new GlobalsStruct();
  ThreadStruct* ts = loadedTree->ts = new ThreadStruct(gs);
  gs->firstThreadStruct = ts;
  // The contexts of the inputs are the process's own, not this one.
  if (CurrentThreadStruct() == ts) SetCurrentThreadStruct(nullptr);
  SilenceOutput(ts);
  set_log_analysis_info_directory_from_option(ts, sstring(scratch->workingText.c_str()));
  gs->CreateConfigRoots(ts);
  LoadWholeTree(ts, gs->root);
  if (setUp != nullptr) setUp(ts, gs);
  ts->ClearError();
  for (ConfigNode** slot : MemberSlots(gs)) {
    std::vector<int64_t> path;
    if (*slot == nullptr) {
      loadedTree->paths.emplace_back();
    } else if (PathFromRoot(gs->root, *slot, path)) {
      loadedTree->paths.emplace_back(path);
    } else {
      Fail("a pointer of the globals leads outside the configuration tree", (*slot)->GetName());
    }
  }
}

// Gives gs a copy of the loaded tree, and its pointers into it.
void CopyLoadedTree(ThreadStruct* ts, GlobalsStruct* gs) {
  gs->root = CopyTree(ts, loadedTree->gs->root);
  std::vector<ConfigNode**> slots = MemberSlots(gs);
  for (size_t i = 0; i < slots.size(); i++) {
    const auto& path = loadedTree->paths[i];
    *slots[i] = path ? FollowPath(gs->root, *path) : nullptr;
  }
}

void FreeLoadedTree() {
  if (loadedTree == nullptr) return;
  ThreadStruct* ts = loadedTree->ts;
  GlobalsStruct* gs = loadedTree->gs;
  FreeContextChain(ts, gs->currentContext);
  gs->currentContext = nullptr;
  delete_ConfigNode(ts, gs->root);
  gs->root = nullptr;
  delete ts;
  delete gs;
  delete loadedTree;
  loadedTree = nullptr;
}

}  // namespace

// The context kept for one kind of surroundings, with what it was when it was built.
struct FuzzContext::Shared {
  Surroundings surroundings;
  bool requireNoLeak = true;
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;
  int64_t managedBytesBefore = 0;
  int64_t inputs = 0;
  bool inInput = false;

  // A node of the tree as built, with its subnodes: the node, its incarnation (a freed
  // node's memory may hold another node later) and its generation, which moves whenever
  // anything at or below it changes.
  struct Kept {
    ConfigNode* node;
    uint64_t incarnation;
    uint64_t stamp;
    std::vector<Kept> subnodes;
  };
  ConfigNode* root = nullptr;
  std::vector<Kept> topNodes;
  // The root as built, with every top-level node: the loaded tree itself over the data
  // directory (the context's root is a copy of it), else a copy of the context's own.
  ConfigNode* pristineRoot = nullptr;
  // The globals' pointers into the tree, with the path each followed.
  struct Member {
    ConfigNode** slot;
    ConfigNode* value;
    std::vector<int64_t> path;
    bool inTree;
  };
  std::vector<Member> members;
  uint64_t debugFlags = 0;
  bool debugFlagsParsed = false;

  void Build();
  // check: require that the pool and the memory manager are back where they were.
  void TearDown(bool check = true);
  void TakeBaseline();
  // Puts back what an input changed; false when the context must be built anew.
  bool Reset();
  // Fails unless the tree (and the globals' pointers into it) stand as built.
  void CheckTreeAsBuilt() const;
  void ResetThread();
  ConfigNode* Baseline(ConfigNode** slot) const;
  void FreePristineRoot() {
    if (pristineRoot != nullptr && surroundings != Surroundings::kDataDirectory) delete_ConfigNode(ts, pristineRoot);
    pristineRoot = nullptr;
  }
};

namespace {

FuzzContext::Shared* sharedContexts[2] = {nullptr, nullptr};
ContextSetUp contextSetUps[2] = {nullptr, nullptr};

size_t SurroundingsIndex(Surroundings surroundings) { return surroundings == Surroundings::kDataDirectory ? 1 : 0; }

}  // namespace

void FuzzContext::Shared::Build() {
  // The asynchronous file writer lives for the rest of the process once started: its own
  // context's memory is counted only after the writes queued so far are done.
  wait_for_async_io_to_finish(nullptr);
  managedBytesBefore = ManagedBytesInUse();

  const ContextSetUp setUp = contextSetUps[SurroundingsIndex(surroundings)];
  if (surroundings == Surroundings::kDataDirectory && loadedTree == nullptr) LoadTree(setUp);
  gs = new GlobalsStruct();
  ts = new ThreadStruct(gs);
  gs->firstThreadStruct = ts;
  // Errors an input raises come from text anybody may send, as those of a web request
  // nobody has logged in for: they are shown (the thread's error state, volatile's
  // error_message and error_traceback) but not recorded in the error list, the task log
  // or the IPC files, whose writing under file locks cost more than most inputs.
  ts->anonymousRequest = true;
  SilenceOutput(ts);
  InstallCountedBuiltins(ts);
  if (surroundings == Surroundings::kDataDirectory) {
    set_log_analysis_info_directory_from_option(ts, sstring(scratch->workingText.c_str()));
    CopyLoadedTree(ts, gs);
  } else {
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    for (const char* name : {"a", "b", "c", "n", "x", "y", "v", "i"})
      new_ConfigNode_child_with_value(ts, gs->root, name, true, true, "root value");
    if (setUp != nullptr) setUp(ts, gs);
  }
  TakeBaseline();
}

void SetContextSetUp(Surroundings surroundings, ContextSetUp setUp) {
  contextSetUps[SurroundingsIndex(surroundings)] = setUp;
}

namespace {

// The node and everything below it as it stands now.
FuzzContext::Shared::Kept KeptNode(ConfigNode* node) {
  FuzzContext::Shared::Kept kept{node, node->incarnation, node->generation.load(), {}};
  kept.subnodes.reserve(static_cast<size_t>(node->SubnodeCount()));
  for (int64_t i = 0; i < node->SubnodeCount(); i++) kept.subnodes.push_back(KeptNode(node->SubnodeAt(i)));
  return kept;
}

bool IsSubnode(ConfigNode* parent, ConfigNode* node) {
  for (int64_t i = 0; i < parent->SubnodeCount(); i++)
    if (parent->SubnodeAt(i) == node) return true;
  return false;
}

bool StillThere(ConfigNode* parent, const FuzzContext::Shared::Kept& kept) {
  return IsSubnode(parent, kept.node) && kept.node->incarnation == kept.incarnation;
}

bool PutBackSubnodes(ThreadStruct* ts, ConfigNode* parent, std::vector<FuzzContext::Shared::Kept>& kept,
                     ConfigNode* pristineParent);

// The node's own name, value and marks, as original has them.
void PutBackOwn(ThreadStruct* ts, ConfigNode* node, ConfigNode* original) {
  if (node->nameLength != original->nameLength || memcmp(node->nameText, original->nameText, node->nameLength) != 0)
    node->SetName(ts, original->GetName());
  node->nodeType = original->nodeType;
  node->CopyValueFrom(ts, original);
  node->isList = original->isList;
  node->isGroup = original->isGroup;
}

// A kept node that is still there but changed at or below it: its name, value and marks go
// back, then its subnodes, and it is stamped anew (after them: putting a subnode back
// renews its ancestors' stamps).
void PutBackInPlace(ThreadStruct* ts, FuzzContext::Shared::Kept& kept, ConfigNode* original) {
  ConfigNode* node = kept.node;
  if (Verbose()) std::cerr << "put back: " << PlaceOf(node) << "\n";
  PutBackOwn(ts, node, original);
  PutBackSubnodes(ts, node, kept.subnodes, original);
  kept.stamp = node->generation.load();
}

// Puts parent's subnodes back as kept, at every depth: a subnode the input left alone (its
// stamp unmoved) stays as it is; one that changed and is still there is put back in place,
// down to what changed below it; one that went is replaced by a copy of the pristine
// parent's subnode at the same place; subnodes the input added go. True when anything was
// put back.
//
// Inputs mostly change a few nodes and leave the lists alone: then only those are put
// back, where they stand, and the others keep their place, their stamps and the parent's
// lookup.
bool PutBackSubnodes(ThreadStruct* ts, ConfigNode* parent, std::vector<FuzzContext::Shared::Kept>& kept,
                     ConfigNode* pristineParent) {
  const size_t count = kept.size();
  bool sameList = static_cast<size_t>(parent->SubnodeCount()) == count;
  bool any = !sameList;
  for (size_t i = 0; sameList && i < count; i++) {
    const FuzzContext::Shared::Kept& k = kept[i];
    sameList = parent->SubnodeAt(static_cast<int64_t>(i)) == k.node && k.node->incarnation == k.incarnation;
    any = any || !sameList || k.node->generation.load() != k.stamp;
  }
  if (!any) return false;
  if (sameList) {
    for (size_t i = 0; i < count; i++) {
      FuzzContext::Shared::Kept& k = kept[i];
      if (k.node->generation.load() != k.stamp)
        PutBackInPlace(ts, k, pristineParent->SubnodeAt(static_cast<int64_t>(i)));
    }
    return true;
  }
  // The list itself changed: it is built anew from the kept nodes still there and copies.
  // (What changed is told before the list is built again: adding a node back stamps it.)
  std::vector<bool> there(count), changed(count);
  std::unordered_set<ConfigNode*> staying;
  for (size_t i = 0; i < count; i++) {
    there[i] = StillThere(parent, kept[i]);
    changed[i] = there[i] && kept[i].node->generation.load() != kept[i].stamp;
    if (there[i]) staying.insert(kept[i].node);
  }
  for (int64_t i = parent->SubnodeCount(); i-- > 0;) {
    ConfigNode* node = parent->SubnodeAt(i);
    Detach(ts, node);
    if (staying.count(node) == 0) delete_ConfigNode(ts, node);
  }
  for (size_t i = 0; i < count; i++) {
    ConfigNode* original = pristineParent->SubnodeAt(static_cast<int64_t>(i));
    if (!there[i]) {
      if (Verbose()) std::cerr << "put back: " << PlaceOf(parent) << "." << original->GetName() << "\n";
      ConfigNode* copy = original->Clone(ts);
      copy->parentNode = nullptr;
      parent->AddSubnode(ts, copy);
      kept[i] = KeptNode(copy);
      continue;
    }
    parent->AddSubnode(ts, kept[i].node);
    if (changed[i]) PutBackInPlace(ts, kept[i], original);
  }
  // Adding the subnodes back renewed their stamps.
  for (FuzzContext::Shared::Kept& k : kept) k.stamp = k.node->generation.load();
  return true;
}

}  // namespace

void FuzzContext::Shared::TakeBaseline() {
  root = gs->root;
  FreePristineRoot();
  if (surroundings == Surroundings::kDataDirectory) {
    pristineRoot = loadedTree->gs->root;
  } else {
    pristineRoot = root->Clone(ts);
    pristineRoot->parentNode = nullptr;
  }
  topNodes.clear();
  for (int64_t i = 0; i < root->SubnodeCount(); i++) topNodes.push_back(KeptNode(root->SubnodeAt(i)));
  members.clear();
  for (ConfigNode** slot : MemberSlots(gs)) {
    Member member{slot, *slot, {}, false};
    member.inTree = *slot != nullptr && PathFromRoot(root, *slot, member.path);
    members.push_back(member);
  }
  debugFlags = ts->debugFlags;
  debugFlagsParsed = ts->debugFlagsParsed;
}

void FuzzContext::Shared::CheckTreeAsBuilt() const {
  const std::string difference = FirstDifference(root, pristineRoot);
  if (!difference.empty())
    Fail("the reset after an input left the tree unlike the one the context was built with",
         difference + "\n(the inputs since the last check; QUORLIN_FUZZ_CHECK_EVERY=1 checks each one)");
  for (const Member& member : members)
    if (*member.slot != member.value) Fail("the reset left a pointer of the globals elsewhere");
}

ConfigNode* FuzzContext::Shared::Baseline(ConfigNode** slot) const {
  for (const Member& member : members)
    if (member.slot == slot) return member.value;
  return nullptr;
}

void FuzzContext::Shared::ResetThread() {
  ts->ClearError();
  // A database an input opened is closed, as the end of a run closes it.
  GetRuntimeServices().EndThreadDatabase(ts);
  ts->ClearError();
  ts->handlingError = false;
  ts->tarvicNext = ts->tarvicLast = ts->tarvicReturn = false;
  ts->contextStack.clear();
  ts->includeStack.clear();
  ts->codeContainerNode = nullptr;
  ts->currentCodeNode = nullptr;
  ts->sourceFileNode = nullptr;
  ts->sourceFileLine = -1;
  ts->evaluationDepth = 0;
  ts->skipEscaping = false;
  ts->debugFlags = debugFlags;
  ts->debugFlagsParsed = debugFlagsParsed;
  ts->optionShortcutMap.clear();
  ts->anonymousRequest = true;
  ReleaseTarvicThreadState(ts);
  ts->ResetTempStrings();
}

bool FuzzContext::Shared::Reset() {
  ResetThread();
  // What no reset can follow; QUORLIN_FUZZ_VERBOSE tells which it was.
  const char* rebuild = nullptr;
  if (gs->root != root || root->deleted) rebuild = "the root was replaced";
  else if (gs->theDatabase != nullptr) rebuild = "a database was opened";
  else if (ts->parseDepth != 0 || ts->parseNesting != 0 || ts->parseLocalContext != nullptr)
    rebuild = "a parse was left unfinished";
  else if (ts->chainOperand != nullptr) rebuild = "an operator chain was left unfinished";
  if (rebuild != nullptr) {
    if (Verbose()) std::cerr << "context built anew: " << rebuild << "\n";
    return false;
  }
  // The chain of subroutine contexts hangs in volatile without being owned by it: when
  // volatile changed, the chain goes first, and the baseline context is copied anew.
  ConfigNode* volatileRoot = Baseline(&gs->volatileRoot);
  for (const Kept& top : topNodes) {
    if (top.node != volatileRoot) continue;
    if (!StillThere(root, top) || top.node->generation.load() != top.stamp ||
        gs->currentContext != Baseline(&gs->currentContext)) {
      FreeContextChain(ts, gs->currentContext);
      gs->currentContext = nullptr;
    }
  }
  // The root itself (a command line that opens with "{" renames the node it is read into).
  if (const char* what = OwnDifference(root, pristineRoot)) {
    if (Verbose()) std::cerr << "put back: the root's own " << what << "\n";
    PutBackOwn(ts, root, pristineRoot);
  }
  if (PutBackSubnodes(ts, root, topNodes, pristineRoot)) {
    for (Member& member : members) {
      if (member.inTree) member.value = FollowPath(root, member.path);
    }
  }
  for (const Member& member : members) *member.slot = member.value;
  if (gs->currentContext != nullptr) gs->currentContext->notOwnedByParent = true;
  return true;
}

void FuzzContext::Shared::TearDown(bool check) {
  ResetThread();
  ts->chainOperand = nullptr;
  // Give back every node the run's trees and the thread's Tarvic state hold.
  ConfigNode* context = gs->currentContext;
  FreeContextChain(ts, context);
  gs->currentContext = nullptr;
  if (gs->root != nullptr && !gs->root->deleted) delete_ConfigNode(ts, gs->root);
  gs->root = nullptr;
  FreePristineRoot();
  topNodes.clear();
  // The database information the thread keeps (tables read and written) goes with the
  // thread, as its destructor would free it.
  for (ConfigNode** kept : {&ts->databaseInfo, &ts->databaseInfoBaseline}) {
    if (*kept != nullptr && !(*kept)->deleted) delete_ConfigNode(ts, *kept);
    *kept = nullptr;
  }
  ts->databaseInfoLoaded = false;
  ForgetParsedTableInformation(ts);
  int64_t left = fuzz::NodesInUse(ts);
  if (left != 0 && requireNoLeak && check)
    Fail("nodes left in the pool after the inputs' trees were given back",
         std::to_string(left) + " nodes:" + DescribeNodesInUse(ts) +
             "\n(the inputs since the context was built; QUORLIN_FUZZ_CHECK_EVERY=1 checks each one)");
  delete ts;
  delete gs;
  ts = nullptr;
  gs = nullptr;
  wait_for_async_io_to_finish(nullptr);
  // Whatever the inputs allocated through the memory manager is given back with the
  // context, so the next inputs meet the same budget.
  const int64_t managedBytesAfter = ManagedBytesInUse();
  if (requireNoLeak && check && managedBytesAfter != managedBytesBefore) {
    std::ostringstream usage;
    MemoryManager::Instance().PrintMemoryUsageStatistics(usage);
    Fail("memory-manager blocks left after the inputs' context was torn down",
         std::to_string(managedBytesAfter - managedBytesBefore) + " bytes; in use now:\n" + usage.str());
  }
}

namespace {

void TearDownAtExit() {
  bool inInput = false;
  for (FuzzContext::Shared*& shared : sharedContexts) {
    if (shared == nullptr) continue;
    inInput = inInput || shared->inInput;
    if (shared->inInput) continue;
    shared->CheckTreeAsBuilt();
    shared->TearDown();
    delete shared;
    shared = nullptr;
  }
  if (!inInput) FreeLoadedTree();
}

}  // namespace

FuzzContext::FuzzContext(Surroundings surroundings, bool requireNoLeak, int64_t limit) : gs(nullptr), ts(nullptr) {
  InitializeProcess();
  Shared*& shared = sharedContexts[SurroundingsIndex(surroundings)];
  // One context lives at a time: the memory a teardown counts is that context's alone.
  Shared*& other = sharedContexts[1 - SurroundingsIndex(surroundings)];
  if (other != nullptr) {
    other->TearDown();
    delete other;
    other = nullptr;
  }
  if (shared == nullptr) {
    static bool registered = false;
    if (!registered) {
      registered = true;
      atexit(TearDownAtExit);
    }
    shared = new Shared();
    shared->surroundings = surroundings;
    shared->requireNoLeak = requireNoLeak;
    if (surroundings == Surroundings::kDataDirectory && dataDirectoryWatch == nullptr) {
      dataDirectoryWatch = new DataDirectoryWatch();
      dataDirectoryWatch->Watch();
    }
    // Built twice: what the first building starts for the rest of the process is there
    // before the second, which every later teardown is measured against. So is the
    // asynchronous file writer (with a context of its own), which inputs may start.
    shared->Build();
    AsyncIOManager::QueueDelete(shared->ts, sstring((scratch->top / "nothing").c_str()));
    shared->TearDown(false);
    // The data directory the inputs' context is built over is the one every later
    // context is built over: as shipped (the first building leaves lock folders).
    if (surroundings == Surroundings::kDataDirectory) PutBackDataDirectory();
    shared->Build();
    if (surroundings == Surroundings::kDataDirectory) PutBackDataDirectory();
  }
  shared_ = shared;
  shared_->inInput = true;
  gs = shared_->gs;
  ts = shared_->ts;
  steps = 0;
  nesting = 0;
  stepLimit = limit;
}

FuzzContext::~FuzzContext() {
  Shared* shared = shared_;
  steps = 0;
  bool kept = shared->Reset();
  // The files an input changed in the data directory go back as they were. The tree,
  // loaded whole when the context was built, reads no file again.
  if (shared->surroundings == Surroundings::kDataDirectory) PutBackDataDirectory();
  const int64_t inputs = ++shared->inputs;
  const bool rebuild = !kept || inputs % FullCheckInterval() == 0;
  // The reset is what makes the kept context stand for a fresh one: it is checked, so
  // that the context may be built anew seldom.
  if (kept && (rebuild || inputs % TreeCheckInterval() == 0)) shared->CheckTreeAsBuilt();
  if (rebuild) {
    shared->TearDown();
    shared->Build();
    // What building did to the data directory goes back too.
    if (shared->surroundings == Surroundings::kDataDirectory) PutBackDataDirectory();
  }
  shared->inInput = false;
}

int64_t FuzzContext::NodesInUse() const { return fuzz::NodesInUse(ts); }

int64_t FuzzContext::Steps() const { return steps; }

void FuzzContext::ClearError() {
  if (Verbose()) std::cerr << "raised: " << ts->errorMessage << " [" << ErrorText() << "]\n";
  ts->ClearError();
}

std::string FuzzContext::ErrorText() const { return ts->errorStream != nullptr ? ts->errorStream->str() : ""; }

}  // namespace fuzz
