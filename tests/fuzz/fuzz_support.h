// What every fuzz target shares: the process set-up that main does, one globals object and
// thread context per kind of surroundings that every input of the process reuses (what an
// input changed is put back after it, and the whole context is torn down, checked and
// built anew every so many inputs), a scratch copy of the shipped data directory that is
// put back whenever an input changed it, a bound on the Tarvic built-ins an input may run,
// and the reading of an input into a selector and fields.
//
// The set-up lives here alone, so that a change in how a process readies itself (hooks
// that main installs) is made in one place for all targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class GlobalsStruct;
class ThreadStruct;
class ConfigNode;
class FuzzedDataProvider;

namespace fuzz {

// Once per process (LLVMFuzzerInitialize): what main installs before it builds its first
// context, and the scratch data directory.
void InitializeProcess();

// The scratch data directory (a copy of the shipped one, removed at exit).
const std::string& ScratchDataDirectory();
// A folder of the process's own beside the scratch data directory (made on first use,
// removed at exit), for files a target keeps apart from the data directory.
std::string ScratchFolder(const char* name);

// The most Tarvic built-ins one input may run; the next one raises the step-limit error,
// and so does every one after it, so code that catches errors cannot go on. Built-ins
// nested more than 3000 deep are taken as unbounded recursion and fail the input (the
// program must stop such recursion with an orderly error well before).
constexpr int64_t kDefaultStepLimit = 20000;
// The text of the step-limit error (an outside-world built-in raises kRefusedText).
extern const char* const kStepLimitText;
extern const char* const kRefusedText;

enum class Surroundings {
  kBare,           // a root holding volatile and a few plain variables; no data directory
  kDataDirectory,  // the configuration roots of the scratch data directory, as main has them
};

// The globals object and thread context of the process for one input. The context is
// built once per kind of surroundings and kept: each input starts with the tree, the
// thread's interpreter state and the data directory as the context was built. Over the
// data directory, the tree is read once per process and each context built starts from a
// copy of it. The context's output goes nowhere; built-ins that reach outside the process
// (files outside the data directory, processes, sockets, mail, sleeping, saving nodes to
// files named after them) raise kRefusedText; every built-in counts one step. The thread
// serves what anybody may send, as a web request nobody has logged in for: the errors
// inputs raise are shown (the thread's error state and volatile) but not recorded in the
// error list, the task log or the IPC files.
//
// When the input ends, what it may have changed is put back: the thread's interpreter and
// error state, every node of the configuration tree whose generation moved (put back in
// place down to what changed below it, or replaced by a copy of the node as it was built
// when it went; the globals' pointers into the tree renewed), the root's own name and
// value, and the data directory when a file in it changed. Every kTreeCheckInterval-th
// input the tree is compared, node by node, with the tree as built, and any difference
// fails the run: the reset must leave what the next input reads as a fresh context has it.
// Work that no reset can follow (a database opened, the tree's root replaced) and every
// kFullCheckInterval-th input tear the context down and build it anew; a teardown
// requires that the thread's pool holds no node any more and that the memory manager
// holds no more bytes than before the context was built (otherwise it reports the leak
// and aborts, when requireNoLeak). The last context is compared, torn down and checked
// when the process exits, so that a run of one input checks that input. One context lives
// at a time (asking for the other kind tears the first down); the requireNoLeak of its
// first construction holds for it.
// QUORLIN_FUZZ_VERBOSE shows what each reset put back and why a context was built anew;
// QUORLIN_FUZZ_CHECK_EVERY=<n> compares, tears down and checks every n inputs.
class FuzzContext {
 public:
  explicit FuzzContext(Surroundings surroundings, bool requireNoLeak = true,
                       int64_t stepLimit = kDefaultStepLimit);
  ~FuzzContext();
  FuzzContext(const FuzzContext&) = delete;
  FuzzContext& operator=(const FuzzContext&) = delete;

  GlobalsStruct* gs;
  ThreadStruct* ts;

  // Nodes of the thread's pool now in use.
  int64_t NodesInUse() const;
  // Built-ins run so far in this input.
  int64_t Steps() const;
  // Readies the thread after a raised error (message dropped; shown on standard error when
  // QUORLIN_FUZZ_VERBOSE is set).
  void ClearError();
  // The text the last raised error left in the thread's error stream.
  std::string ErrorText() const;

  // The kept context of the surroundings (defined with the support).
  struct Shared;

 private:
  Shared* shared_;
};

// What a target adds to its kept context, before the state that inputs are reset to is
// taken (tables, profiles, nodes the target reads): call it from LLVMFuzzerInitialize.
// Bare surroundings run it each time the context is built; over the data directory it
// runs once per process, on the tree that every context copies, so it may change only
// that tree (and files of its own).
using ContextSetUp = void (*)(ThreadStruct* ts, GlobalsStruct* gs);
void SetContextSetUp(Surroundings surroundings, ContextSetUp setUp);

// Inputs between two comparisons of the kept context's tree with the tree as built, and
// between two full teardowns (QUORLIN_FUZZ_CHECK_EVERY=<n> sets both to n).
constexpr int64_t kTreeCheckInterval = 1000;
constexpr int64_t kFullCheckInterval = 10000;

// Nodes of ts's pool in use (carved minus given back).
int64_t NodesInUse(ThreadStruct* ts);

// Prints "FUZZ CHECK FAILED: <what>" and the detail to standard error and aborts, so that
// libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const std::string& what, const std::string& detail = std::string());

// An input read as a selector and NUL-separated fields. The selector is the first byte
// counted from '0' (so '0', '1', ... pick 0, 1, ... and any byte picks something); the
// rest is cut at NUL bytes into at most maxFields fields (the last one takes the rest,
// NULs included as they are).
struct Input {
  unsigned selector = 0;
  std::vector<std::string> fields;
};
Input ReadInput(const uint8_t* data, size_t size, unsigned selectorCount, size_t maxFields);

// What a peer sends, as the reads of a connection take it: reads from the input up to 16
// cut lengths of 1 to 512 bytes, then takes the rest of the input as the bytes sent, in a
// piece for each cut while they last and one piece for what is left.
std::vector<std::string> ConsumePeerPieces(FuzzedDataProvider& input);

}  // namespace fuzz
