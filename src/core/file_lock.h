// FileLock: an exclusive or shared lock on byte 0 of a lock file.
// Minimal until the file-lock work lands: it only carries what the context's teardown
// calls.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

class FileLock {
 public:
  FileLock() = default;
  virtual ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  void Release() {}
};
