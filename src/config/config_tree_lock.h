// ConfigTreeLockHolder: holds the globals object's tree lock for a scope when the tree is
// shared between threads, and does nothing otherwise (see the comment at the top of
// config/config_node.h). Tree reads take it at every value they read, so the unshared
// check is in line here: a caller pays a pointer load and a flag test, not two calls.
#pragma once

#include <atomic>

#include "config/globals_struct.h"
#include "core/thread_struct.h"

class ConfigTreeLockHolder {
 public:
  explicit ConfigTreeLockHolder(ThreadStruct* ts) : lockedGlobals(nullptr) {
    GlobalsStruct* gs = ts != nullptr ? ts->gs : nullptr;
    if (gs != nullptr && gs->configTreeShared.load(std::memory_order_acquire)) Lock(gs);
  }
  ~ConfigTreeLockHolder() {
    if (lockedGlobals != nullptr) Unlock(lockedGlobals);
  }
  ConfigTreeLockHolder(const ConfigTreeLockHolder&) = delete;
  ConfigTreeLockHolder& operator=(const ConfigTreeLockHolder&) = delete;

 private:
  // The shared tree's paths, out of line: they are the rare ones in a single-threaded run.
  void Lock(GlobalsStruct* gs);
  static void Unlock(GlobalsStruct* gs);

  GlobalsStruct* lockedGlobals;
};
