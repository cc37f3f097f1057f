// thread_streambuf: the stream buffer under a thread's output and debug streams. It
// collects a whole line in a buffer of its own (charged to the memory manager) and
// writes it to standard output under the process-wide output lock, so lines of
// different threads never mix.
//
// Debug lines: ThreadStruct::GetDebugStream(category) answers whether a category is on
// (the stream, or null); ThreadStruct::DebugLine(category) does the same and, when the
// category is on, has already written the line prefixes (time, memory, process,
// subprocess, "[letter]: "), so the caller writes its text and a "\n".
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "core/sstring.h"

class ThreadStruct;
class Mutex;

// The lock every console line is written under.
Mutex& ProcessOutputLock();

// The letters of the debug categories: the letter of category N is character N (the
// "*" at 0 and the "0" at 31 are no categories).
inline constexpr char kDebugCategoryLetters[] = "*wbePgfFpidDslarmnNvtTqQocuhHyU0";
const int kNumDebugCategories = 30;

// The category of every byte, -1 for one that names none: code asks for its categories by
// letter on every line, so the answer is one load (and none for a literal letter).
struct DebugCategoryTable {
  signed char category[256];
};
constexpr DebugCategoryTable MakeDebugCategoryTable() {
  DebugCategoryTable table{};
  for (int c = 0; c < 256; c++) table.category[c] = -1;
  for (int n = 1; n <= kNumDebugCategories; n++)
    table.category[static_cast<unsigned char>(kDebugCategoryLetters[n])] = static_cast<signed char>(n);
  return table;
}
inline constexpr DebugCategoryTable kDebugCategoryTable = MakeDebugCategoryTable();

// The category of a letter, or -1 when the letter names none.
constexpr int DebugCategoryOfLetter(char letter) {
  return kDebugCategoryTable.category[static_cast<unsigned char>(letter)];
}
// The bits of the categories that the verbose letters switch on. "*" stands for every
// category, "0" is accepted and sets nothing. Unknown letters are collected in unknown
// (each once) and set nothing; the result is false when there was one.
bool ParseVerboseLetters(const char* letters, uint64_t& flags, sstring& unknown);

// The process-wide verbose letters given by "-v". Until the configuration tree answers
// command_line.verbose, contexts read their categories from here.
void SetProcessVerboseLetters(const sstring& letters);
void ClearProcessVerboseLetters();

// Whether an unknown verbose letter ends the process (exit status 255, after the line
// "Unknown verbose option: '<letter>'"). Set while a command-line run has not started
// its work, so that a mistyped -v stops it before anything happens; otherwise (a
// server, a worker, a run under way) an unknown letter is reported once and ignored.
void SetUnknownVerboseLetterEndsProcess(bool on);

// Standard output that could not be written. NoteStandardOutputFailure records the error
// number of the first failed write when stream is the process's standard output and has
// failed (call it right after a write or flush). StandardOutputFailure flushes what is
// still buffered and returns the recorded error number (EIO when the stream failed and
// none was recorded), or 0 when everything reached standard output.
void NoteStandardOutputFailure(std::ostream* stream);
int StandardOutputFailure();

// Process-wide switches read by every stream: in CGI mode nothing reaches standard
// output (it carries the HTTP reply); the debug stream (kind 1) writes only in debug
// mode (QUORLIN_DEBUG=1).
void SetProcessCgiMode(bool on);
bool GetProcessCgiMode();
void SetProcessDebugMode(bool on);
bool GetProcessDebugMode();

class thread_streambuf : public std::streambuf {
 public:
  // kind 0: the thread's normal output; kind 1: the debug-mode stream. Lines go to
  // target, the process's standard output stream unless given.
  thread_streambuf(ThreadStruct* ts, int kind, std::ostream* target = nullptr);
  ~thread_streambuf() override;
  thread_streambuf(const thread_streambuf&) = delete;
  thread_streambuf& operator=(const thread_streambuf&) = delete;

  std::ostream* target;
  ThreadStruct* owner;
  int kind;

  int64_t Capacity() const { return capacity; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  // Makes room for n more characters (and a terminator).
  bool Reserve(int64_t n);
  void Append(const char* s, int64_t n);
  void WriteLine(const char* s, int64_t n);

  char* line = nullptr;
  int64_t capacity = 0;
  int64_t used = 0;
  // Set while the line buffer grows: the memory manager may write debug lines on this
  // very stream then; they are kept aside and written after the growth.
  bool growing = false;
  std::string deferred;
};
