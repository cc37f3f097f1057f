// thread_streambuf: the stream buffer under a thread's output and debug streams. It
// collects a whole line and writes it to standard output under the process-wide
// output lock, so lines of different threads never mix.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

class ThreadStruct;
class Mutex;

// The lock every console line is written under.
Mutex& ProcessOutputLock();

class thread_streambuf : public std::streambuf {
 public:
  // kind 0: the thread's normal output; kind 1: the debug-mode stream.
  thread_streambuf(ThreadStruct* ts, int kind);
  ~thread_streambuf() override;

  int kind;
  ThreadStruct* ts;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void FlushLine();
  std::string line;
};
