// A worker thread's failure reaches the thread it works for as that thread would have
// raised it: the worker's context has no language tree, so the message is expanded by
// the owner, with the worker's parameters.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/carried_error.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/numbers.h"
#include "data_directory_support.h"
#include "database/worker_thread.h"

namespace {

// What the owner raises for the job that failed on the worker.
std::string RaisedForWorkerJob(ThreadStruct* owner, const WorkerThread::Job& job) {
  WorkerThread worker;
  worker.Post(job);
  CarriedError error;
  if (worker.Wait(&error)) return "<the job did not fail>";
  return RaisedText(owner, [&] { RaiseCarriedError(owner, error, __FILE__, __LINE__); });
}

// A job that fails with a message with parameters: a write into a missing folder.
WorkerThread::Job FailingWrite(const ScratchDir& scratch, const std::string& name) {
  std::string path = (scratch.path / "missing" / name).string();
  return [path](ThreadStruct* ts) { WriteWholeFile(ts, sstring("entries"), sstring(path.c_str())); };
}

TEST(WorkerThread, AFailedJobIsRaisedByItsOwnerAsTheOwnerWouldHaveRaisedIt) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  ThreadStruct* owner = c.ts;
  auto writeTo = [&](const std::string& name) { return FailingWrite(scratch, name); };
  struct Case {
    const char* what;
    WorkerThread::Job job;
    std::string expected;  // empty: as the owner raises the job itself
  };
  const Case cases[] = {
      {"a message with parameters (a write that fails)", writeTo("lists.dat"), ""},
      {"a literal text with expression markers",
       [](ThreadStruct* ts) {
         RAISE_MESSAGE(ts, EscapeExpressionMarkers(sstring("Internal: the list $a {= 1 + 1 =} is damaged")).text);
       },
       ""},
      {"a failure outside the error protocol",
       [](ThreadStruct*) { throw std::runtime_error("no memory for {= 1 + 1 =} $a"); },
       "Internal: no memory for {= 1 + 1 =} $a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string expected = k.expected.empty() ? RaisedText(owner, [&] { k.job(owner); }) : k.expected;
    // The owner's own parameters of an earlier error give way to the worker's.
    RaisedText(owner, [&] { writeTo("other.dat")(owner); });
    EXPECT_EQ(RaisedForWorkerJob(owner, k.job), expected);
  }
  std::string written = RaisedForWorkerJob(owner, writeTo("lists.dat"));
  EXPECT_NE(written.find("Could not write file '" + (scratch.path / "missing" / "lists.dat").string() + "'"),
            std::string::npos)
      << written;
}

// A destructor run while the worker's error unwinds, doing what cleanup code may do with
// the thread's error state.
struct ErrorStateTouchedWhileUnwinding {
  enum Touch { kRaiseAndCatch, kRaiseAndClear, kClearThenRaise, kClearOnly };
  ThreadStruct* ts;
  Touch touch;
  std::function<void(ThreadStruct*)> raise;
  ~ErrorStateTouchedWhileUnwinding() {
    if (touch == kClearThenRaise || touch == kClearOnly) ts->ClearError();
    if (touch == kClearOnly) return;
    try {
      raise(ts);
    } catch (const sstring&) {
      if (touch == kRaiseAndClear) ts->ClearError();
    }
  }
};

TEST(WorkerThread, TheOwnerSeesTheFirstErrorWhateverCleanupDidToTheErrorStateMeanwhile) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  ThreadStruct* owner = c.ts;
  auto writeTo = [&](const std::string& name) { return FailingWrite(scratch, name); };
  auto literal = [](ThreadStruct* ts) { RAISE_MESSAGE(ts, "Internal: a later unrelated failure"); };
  const std::string expected = RaisedText(owner, [&] { writeTo("lists.dat")(owner); });
  using Touch = ErrorStateTouchedWhileUnwinding;
  struct Case {
    const char* what;
    Touch::Touch touch;
    std::function<void(ThreadStruct*)> cleanupRaise;
  };
  const Case cases[] = {
      {"an error raised and caught while raising (same key, other parameters)", Touch::kRaiseAndCatch,
       writeTo("other.dat")},
      {"an error raised and caught while raising (a literal)", Touch::kRaiseAndCatch, literal},
      {"an error raised, caught and cleared", Touch::kRaiseAndClear, writeTo("other.dat")},
      {"the error cleared, then a later one raised and caught", Touch::kClearThenRaise, literal},
      {"the error cleared, then a later one with other parameters", Touch::kClearThenRaise, writeTo("other.dat")},
      {"the error cleared", Touch::kClearOnly, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::function<void(ThreadStruct*)> first = writeTo("lists.dat");
    std::function<void(ThreadStruct*)> cleanupRaise = k.cleanupRaise;
    Touch::Touch touch = k.touch;
    std::string raised = RaisedForWorkerJob(owner, [=](ThreadStruct* ts) {
      Touch cleanup{ts, touch, cleanupRaise};
      first(ts);
    });
    EXPECT_EQ(raised, expected);
  }
}

}  // namespace
