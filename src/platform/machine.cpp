#include "platform/machine.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

int64_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

int64_t IdleProcessorsFromLoad(const char* loadavg, int64_t processors) {
  if (loadavg == nullptr) return 1;
  char* end = nullptr;
  errno = 0;
  double load = strtod(loadavg, &end);
  if (end == loadavg || errno != 0 || !(load >= 0)) return 1;
  // The caller is one of the running processes the load counts.
  double others = load - 1;
  if (others < 0) others = 0;
  // A load of at least the processor count (infinite, or too large for an integer)
  // leaves one.
  if (others + 0.5 >= static_cast<double>(processors)) return 1;
  int64_t idle = processors - static_cast<int64_t>(others + 0.5);
  return idle < 1 ? 1 : idle;
}

int64_t IdleProcessorCount() {
  char text[128] = {0};
  FILE* f = fopen("/proc/loadavg", "re");
  if (f == nullptr) return 1;
  size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = 0;
  return IdleProcessorsFromLoad(text, ProcessorCount());
}

int64_t ParseCgroupMemoryLimit(const char* text) {
  if (text == nullptr) return -1;
  while (*text == ' ' || *text == '\t') text++;
  if (*text < '0' || *text > '9') return -1;  // "max" or garbage: no limit
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || v == 0) return -1;
  // cgroup v1 reports "no limit" as a huge page-aligned number.
  if (v >= (1ULL << 62)) return -1;
  return static_cast<int64_t>(v);
}

static int64_t ReadCgroupLimit(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char buf[64] = {0};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = 0;
  return ParseCgroupMemoryLimit(buf);
}

int64_t TotalPhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  int64_t total = (pages > 0 && pageSize > 0) ? static_cast<int64_t>(pages) * pageSize
                                              : static_cast<int64_t>(1) << 30;
  const char* limits[] = {"/sys/fs/cgroup/memory.max",
                          "/sys/fs/cgroup/memory/memory.limit_in_bytes"};
  for (const char* path : limits) {
    int64_t limit = ReadCgroupLimit(path);
    if (limit > 0 && limit < total) total = limit;
  }
  return total;
}

int64_t MonotonicMicroseconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t WallClockSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec);
}

void SleepMilliseconds(uint64_t milliseconds) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(milliseconds / 1000);
  req.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

bool ParseProcStatCpuLine(const char* text, uint64_t& total, uint64_t& idle) {
  if (text == nullptr || strncmp(text, "cpu ", 4) != 0) return false;
  // user nice system idle iowait irq softirq steal: the guest times are inside user.
  uint64_t values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const char* p = text + 4;
  int read = 0;
  for (; read < 8; read++) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    if (end == p || errno != 0) break;
    values[read] = static_cast<uint64_t>(value);
    p = end;
  }
  if (read < 4) return false;
  total = 0;
  for (uint64_t value : values) total += value;
  idle = values[3] + values[4];
  return true;
}

namespace {

bool ReadCpuTimes(uint64_t& total, uint64_t& idle) {
  FILE* file = fopen("/proc/stat", "re");
  if (file == nullptr) return false;
  char line[512];
  bool ok = fgets(line, sizeof(line), file) != nullptr && ParseProcStatCpuLine(line, total, idle);
  fclose(file);
  return ok;
}

}  // namespace

double IdleProcessors(uint64_t sampleMilliseconds) {
  uint64_t total0 = 0, idle0 = 0, total1 = 0, idle1 = 0;
  if (!ReadCpuTimes(total0, idle0)) return -1;
  SleepMilliseconds(sampleMilliseconds);
  if (!ReadCpuTimes(total1, idle1) || total1 <= total0) return -1;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) online = 1;
  double idle = static_cast<double>(idle1 - idle0) / static_cast<double>(total1 - total0) * static_cast<double>(online);
  // Only the processors this process may run on count.
  double usable = static_cast<double>(ProcessorCount());
  return idle < usable ? idle : usable;
}

namespace {

// getpid is a system call on every call; temporary names ask for it hundreds of times in
// a small build. The number is kept once read, and forgotten in a child made by fork.
std::atomic<int64_t> knownProcessId{0};

void ForgetProcessId() { knownProcessId.store(0, std::memory_order_relaxed); }

}  // namespace

int64_t ProcessId() {
  int64_t pid = knownProcessId.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool forgottenInChildren = pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0;
  pid = static_cast<int64_t>(getpid());
  if (forgottenInChildren) knownProcessId.store(pid, std::memory_order_relaxed);
  return pid;
}

int64_t CurrentThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

// Linux 5.14 and later; older kernels refuse the unknown advice, which costs one call.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void PrefaultWritableRange(void* start, size_t bytes) {
  if (bytes == 0) return;
  static std::atomic<bool> refused{false};
  if (refused.load(std::memory_order_relaxed)) return;
  static const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(pageSize - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(start) + bytes;
  const int savedErrno = errno;  // a hint leaves no trace for the caller
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    refused.store(true, std::memory_order_relaxed);
  errno = savedErrno;
}

void StartWritingBack(int fd) {
  if (fd < 0) return;
  const int savedErrno = errno;  // a hint leaves no trace for the caller
  // Offset 0 and length 0: the whole file. SYNC_FILE_RANGE_WRITE alone starts the
  // write-back of the pages not already being written and waits for none of them.
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  errno = savedErrno;
}

void RunAgainWithHugePageHeap(char** argv) {
  // The allocator reads its tunables once, as the process starts, from the environment:
  // the only way to set one is a new image. Huge pages give the heap one fault and one
  // translation entry for 2 MB instead of 512 of each: on a virtual machine, where each
  // fault and each missed translation costs several microseconds, a build's or an
  // update's processor time falls by a fifth or more; the kernel zeroes and keeps no
  // more than the heap touches in 2 MB steps. Where the kernel gives no huge pages the
  // advice is refused and nothing changes. A checked build brings its own allocator,
  // which reads no such tunable.
  if (kSanitizerRuntime) return;
  static const char kTunable[] = "glibc.malloc.hugetlb";
  const char* tunables = getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && strstr(tunables, kTunable) != nullptr) return;
  const char* preload = getenv("LD_PRELOAD");
  if (preload != nullptr && strstr(preload, "vgpreload") != nullptr) return;
  std::string value = tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" : std::string();
  value += kTunable;
  value += "=1";
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not run again (no /proc, say): go on as the process is, and leave the environment
  // as it was for the commands this one runs.
  if (tunables != nullptr)
    setenv("GLIBC_TUNABLES", tunables, 1);
  else
    unsetenv("GLIBC_TUNABLES");
}

}  // namespace platform

