// Facts about the machine and the process, and the clocks, as the rest of the system
// needs them. This is the only place that talks to the operating system for these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Number of processors this process may run on (its CPU affinity set); at least 1.
int64_t ProcessorCount();

// How many processors stood idle, on average, over a sample of the given length (the
// whole machine's idle and waiting time, at most ProcessorCount()); -1 when the system
// does not tell.
double IdleProcessors(uint64_t sampleMilliseconds);
// Reads the summary line of /proc/stat ("cpu  user nice system idle iowait ..."): its
// total time and its idle time (idle and waiting for input). Exposed for tests.
bool ParseProcStatCpuLine(const char* text, uint64_t& total, uint64_t& idle);
// The same at once, without a sample, for a decision that cannot wait: the processor
// count less the one-minute load average (this process counts in the load, so it is not
// taken off). 1 when the load cannot be read.
int64_t IdleProcessorCount();
// The same from the text of /proc/loadavg and the processor count; exposed for tests.
int64_t IdleProcessorsFromLoad(const char* loadavg, int64_t processors);

// Physical memory in bytes, capped by the cgroup memory limit when one is set.
int64_t TotalPhysicalMemory();

// Microseconds from an arbitrary fixed point; monotonic and never wraps.
int64_t MonotonicMicroseconds();

// Seconds since 1970 (UTC), 64-bit.
int64_t WallClockSeconds();

// Sleeps the whole count of milliseconds (restarted after signals).
void SleepMilliseconds(uint64_t milliseconds);

// The process id of this process.
int64_t ProcessId();

// Asks the system to provide, now and in one call, the pages wholly or partly inside
// [start, start + bytes) that are not in memory yet, as writing to each would, so that
// memory about to be filled in order costs one call per range instead of one page fault
// per page. The contents are unchanged. Only a hint: nothing happens when the system
// cannot do it, and the range must lie in memory the caller may write.
void PrefaultWritableRange(void* start, size_t bytes);

// Asks the system to start writing the file's changed pages to the disk now, without
// waiting for them, as its own write-back would start them later: a sync that follows
// finds less left to write. Only a hint, which changes no guarantee: nothing waits for
// the pages, and a write error among them is reported by the sync that follows, as for
// any write-back.
void StartWritingBack(int fd);

// Whether this build runs under a sanitizer, whose runtime brings its own allocator and
// intercepts the calls of every library loaded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitizerRuntime = true;
#else
constexpr bool kSanitizerRuntime = false;
#endif
#else
constexpr bool kSanitizerRuntime = false;
#endif

// Runs the program again, at once, with the C library's allocator told to back its heap
// with huge pages (the tunable glibc.malloc.hugetlb=1), unless the environment already
// names that tunable or the process runs under valgrind (whose tools would not follow
// the new image). Returns only when it did not run it again. Call it first in main,
// before anything allocates or starts a thread.
void RunAgainWithHugePageHeap(char** argv);

// A small number naming the calling thread within the process (the kernel thread id).
int64_t CurrentThreadId();

// Reads a cgroup memory limit file ("max" or a number); returns -1 when there is none.
// Exposed for tests.
int64_t ParseCgroupMemoryLimit(const char* text);

}  // namespace platform
