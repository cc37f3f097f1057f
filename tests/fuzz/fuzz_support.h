// What every fuzz target shares: the process set-up that main does, a fresh globals
// object and thread context for each input (torn down and checked afterwards), a scratch
// copy of the shipped data directory that is put back whenever an input changed it, a
// bound on the Tarvic built-ins an input may run, and the reading of an input into a
// selector and fields.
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

// A globals object and its first thread context for one input. The context's output goes
// nowhere; built-ins that reach outside the process (files outside the data directory,
// processes, sockets, mail, sleeping, saving nodes to files named after them) raise
// kRefusedText; every built-in counts one step.
//
// The destructor gives back every node the trees hold, then requires that the thread's
// pool holds no node any more and that the memory manager holds no more bytes than before
// the context was built (otherwise it reports the leak and aborts, when requireNoLeak),
// keeps the pool's blocks for the next context (a thread keeps them for ever, which would
// grow the fuzzing process by one block per input), and puts the data directory back when
// the input changed it.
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
  // Built-ins run so far on this context.
  int64_t Steps() const;
  // Readies the thread after a raised error (message dropped; shown on standard error when
  // QUORLIN_FUZZ_VERBOSE is set).
  void ClearError();
  // The text the last raised error left in the thread's error stream.
  std::string ErrorText() const;

 private:
  bool requireNoLeak_;
  Surroundings surroundings_;
  int64_t managedBytesBefore_ = 0;
};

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
