#include "fuzz_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include <fuzzer/FuzzedDataProvider.h>

#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "control/runtime_services_install.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/thread_struct.h"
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

// Scratch folders are named quorlin-fuzz-<pid>-XXXXXX. A process that crashed, or that
// libFuzzer ended for a timeout or for running out of memory, leaves its folder behind;
// the next process removes the folders of processes that are gone.
void RemoveScratchOfEndedProcesses() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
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
      (fs::temp_directory_path() / ("quorlin-fuzz-" + std::to_string(getpid()) + "-XXXXXX")).string();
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

FuzzContext::FuzzContext(Surroundings surroundings, bool requireNoLeak, int64_t limit)
    : gs(nullptr), ts(nullptr), requireNoLeak_(requireNoLeak), surroundings_(surroundings) {
  InitializeProcess();
  managedBytesBefore_ = ManagedBytesInUse();
  gs = new GlobalsStruct();
  ts = new ThreadStruct(gs);
  gs->firstThreadStruct = ts;
  // Output and debug lines go nowhere (a stream without a buffer writes nothing).
  delete ts->outputStream;
  ts->outputStream = new std::ostream(nullptr);
  delete ts->debugStream;
  ts->debugStream = new std::ostream(nullptr);
  steps = 0;
  nesting = 0;
  stepLimit = limit;
  InstallCountedBuiltins(ts);
  if (surroundings == Surroundings::kDataDirectory) {
    set_log_analysis_info_directory_from_option(ts, sstring(scratch->workingText.c_str()));
    gs->CreateConfigRoots(ts);
  } else {
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    for (const char* name : {"a", "b", "c", "n", "x", "y", "v", "i"})
      new_ConfigNode_child_with_value(ts, gs->root, name, true, true, "root value");
  }
}

FuzzContext::~FuzzContext() {
  ts->ClearError();
  ts->tarvicNext = ts->tarvicLast = ts->tarvicReturn = false;
  // Give back every node the run's trees and the thread's Tarvic state hold.
  ReleaseTarvicThreadState(ts);
  ConfigNode* context = gs->currentContext;
  if (gs->root != nullptr && !gs->root->deleted) delete_ConfigNode(ts, gs->root);
  if (context != nullptr && !context->deleted) delete_ConfigNode(ts, context);
  gs->root = nullptr;
  gs->currentContext = nullptr;
  int64_t left = fuzz::NodesInUse(ts);
  if (left != 0 && requireNoLeak_)
    Fail("nodes left in the pool after the input's trees were given back",
         std::to_string(left) + " nodes:" + DescribeNodesInUse(ts));
  delete ts;
  delete gs;
  steps = 0;
  // Whatever the input allocated through the memory manager is given back with its
  // context, so the next input meets the same budget.
  const int64_t managedBytesAfter = ManagedBytesInUse();
  if (requireNoLeak_ && managedBytesAfter != managedBytesBefore_)
    Fail("memory-manager blocks left after the input's context was torn down",
         std::to_string(managedBytesAfter - managedBytesBefore_) + " bytes");
  if (surroundings_ == Surroundings::kDataDirectory) RestoreIfChanged();
}

int64_t FuzzContext::NodesInUse() const { return fuzz::NodesInUse(ts); }

int64_t FuzzContext::Steps() const { return steps; }

void FuzzContext::ClearError() {
  // QUORLIN_FUZZ_VERBOSE shows each error an input raised (when reading a crash or a
  // reproducer by hand).
  static const bool verbose = getenv("QUORLIN_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::cerr << "raised: " << ts->errorMessage << " [" << ErrorText() << "]\n";
  ts->ClearError();
}

std::string FuzzContext::ErrorText() const { return ts->errorStream != nullptr ? ts->errorStream->str() : ""; }

}  // namespace fuzz
