// The debug lines of some categories, caught in a string for a scope: the thread's
// output stream, categories and their parsed state are put back when it ends.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "core/thread_ostream.h"
#include "core/thread_struct.h"

class DebugCapture {
 public:
  // letters: the verbose letters of the categories to catch (e.g. "p" for parsing).
  DebugCapture(ThreadStruct* ts, const char* letters)
      : ts_(ts), savedOutput_(ts->outputStream), savedFlags_(ts->debugFlags), savedParsed_(ts->debugFlagsParsed) {
    ts->GetDebugStream(0);
    ts->outputStream = &trace_;
    ts->debugFlags = 0;
    for (const char* p = letters; *p; p++) ts->debugFlags |= uint64_t{1} << DebugCategoryOfLetter(*p);
    ts->debugFlagsParsed = true;
  }
  ~DebugCapture() { Stop(); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  // Ends the capture before the scope does.
  void Stop() {
    if (ts_ == nullptr) return;
    ts_->outputStream = savedOutput_;
    ts_->debugFlags = savedFlags_;
    ts_->debugFlagsParsed = savedParsed_;
    ts_ = nullptr;
  }
  std::string Text() const { return trace_.str(); }
  // The stream the lines go to, for a test's own marks between them.
  std::ostream& Stream() { return trace_; }

 private:
  ThreadStruct* ts_;
  std::ostringstream trace_;
  std::ostream* savedOutput_;
  uint64_t savedFlags_;
  bool savedParsed_;
};
