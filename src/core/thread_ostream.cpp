#include "core/thread_ostream.h"

#include <unistd.h>

#include <cstring>

#include "core/mutex.h"

Mutex& ProcessOutputLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

thread_streambuf::thread_streambuf(ThreadStruct* owner, int k) : kind(k), ts(owner) {}

thread_streambuf::~thread_streambuf() { FlushLine(); }

void thread_streambuf::FlushLine() {
  if (line.empty()) return;
  MutexLockHolder hold(ProcessOutputLock());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n <= 0) break;  // a closed stdout loses the line quietly
    p += n;
    left -= static_cast<size_t>(n);
  }
  line.clear();
}

thread_streambuf::int_type thread_streambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  line.push_back(static_cast<char>(c));
  if (c == '\n') FlushLine();
  return c;
}

std::streamsize thread_streambuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize start = 0;
  for (std::streamsize i = 0; i < n; i++) {
    if (s[i] == '\n') {
      line.append(s + start, static_cast<size_t>(i - start + 1));
      FlushLine();
      start = i + 1;
    }
  }
  line.append(s + start, static_cast<size_t>(n - start));
  return n;
}

int thread_streambuf::sync() {
  FlushLine();
  return 0;
}
