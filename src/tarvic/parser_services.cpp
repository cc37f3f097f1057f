/*
 * Finds a named field's position in the current profile, through a lookup installed at run time
 * or, while none is installed, by scanning the profile's configuration. The two installed pointers
 * are shared by all threads, so they are atomic.
 */
#include "tarvic/parser_services.h"

#include <atomic>
#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

namespace {

std::atomic<FieldNumberFunction> logFieldIndexFunction{nullptr};
std::atomic<FieldNumberFunction> databaseFieldNumberFunction{nullptr};

// The position of the subnode named name among the subnodes of the current profile's
// group at path, or -1.
int64_t FindProfileField(ThreadStruct* ts, const char* path, const char* name) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->currentProfile == nullptr) return -1;
  ConfigNode* fields = gs->currentProfile->GetSubnode(ts, path, false, false, false, true);
  if (fields == nullptr) return -1;
  int64_t count = fields->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    // Case-sensitive, and the first of equal names wins: among date, time, url, "url" gives 2 and
    // "URL" gives -1.
    if (strcmp(fields->GetSubnodeByNumber(ts, i)->GetName(), name) == 0) return i;
  }
  return -1;
}

}  // namespace

int64_t ParserFindLogFieldIndex(ThreadStruct* ts, const char* name) {
  // Loaded once, so that another thread installing null between the test and the call cannot cause
  // a call through null.
  FieldNumberFunction f = logFieldIndexFunction.load();
  return f != nullptr ? f(ts, name) : FindProfileField(ts, "log.fields", name);
}

int64_t ParserFindDatabaseFieldNumber(ThreadStruct* ts, const char* name) {
  FieldNumberFunction f = databaseFieldNumberFunction.load();
  return f != nullptr ? f(ts, name) : FindProfileField(ts, "database.fields", name);
}

FieldNumberFunction SetLogFieldIndexFunction(FieldNumberFunction function) {
  // One atomic step, so each of two concurrent installs gets back exactly the function it
  // replaced.
  return logFieldIndexFunction.exchange(function);
}

FieldNumberFunction SetDatabaseFieldNumberFunction(FieldNumberFunction function) {
  return databaseFieldNumberFunction.exchange(function);
}
