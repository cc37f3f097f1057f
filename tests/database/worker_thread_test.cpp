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

TEST(WorkerThread, AFailedJobIsRaisedByItsOwnerAsTheOwnerWouldHaveRaisedIt) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  ThreadStruct* owner = c.ts;
  auto writeTo = [&](const std::string& name) {
    std::string path = (scratch.path / "missing" / name).string();
    return [path](ThreadStruct* ts) { WriteWholeFile(ts, sstring("entries"), sstring(path.c_str())); };
  };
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

}  // namespace
