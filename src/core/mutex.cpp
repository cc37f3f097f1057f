#include "core/mutex.h"

#include "platform/threads.h"

namespace {

struct ThreadStartRecord {
  ThreadStartFunction function;
  void* argument;
};

void ThreadTrampoline(void* p) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(p);
  ThreadStartFunction function = record->function;
  void* argument = record->argument;
  delete record;
  function(argument);
}

}  // namespace

uint32_t StartThread(ThreadStruct* /*ts*/, ThreadStartFunction function, int64_t /*unused*/,
                     void* argument) {
  ThreadStartRecord* record = new ThreadStartRecord{function, argument};
  uint32_t id = platform::StartDetachedThread(ThreadTrampoline, record);
  if (id == 0) delete record;
  return id;
}
