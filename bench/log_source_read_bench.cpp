// Reading log data must not be the bottleneck of a build. A large log (the shared
// combined-format sample repeated to at least 250 MB, written into a temporary folder)
// is read through the local-file source into lines, as the log-reading loop cuts them,
// and the figure is set beside a plain read() loop over the same file in the same run
// (BM_PlainReadLoop, the baseline). The same data gzip-compressed (the sample's .gz
// copies one after another, which decompress to exactly the large log) is read through
// the source beside zcat of that file into a pipe that is read and dropped (BM_ZcatPipe,
// the baseline of the compressed case).
//
// Figures: bytes_per_second of each benchmark (uncompressed bytes throughout); the two
// compressed benchmarks are timed by the wall clock, since zcat works in a process of
// its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "log/grep_log_source.h"
#include "log/seen_data.h"

extern char** environ;

namespace {

constexpr int64_t kTargetSize = 250LL * 1024 * 1024;
// The shipped default profile's log.processing.read_block_size.
constexpr int64_t kBlockSize = 1 << 20;

const char* SamplePath() {
  return QUORLIN_SHARED_LOGS_DIR "/ncsa_combined/elastic_apache_logs_2015.log";
}
const char* CompressedSamplePath() {
  return QUORLIN_SHARED_LOGS_DIR "/ncsa_combined/elastic_apache_logs_2015.log.gz";
}

std::string ReadFileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The large log, made once per run and removed at its end.
class LargeLog {
 public:
  static LargeLog& Get() {
    static LargeLog log;
    return log;
  }
  bool ok() const { return !path.empty(); }
  std::string folder;
  std::string path;
  std::string compressedPath;
  int64_t size = 0;
  std::string problem;

 private:
  LargeLog() {
    std::string sample = ReadFileBytes(SamplePath());
    std::string compressed = ReadFileBytes(CompressedSamplePath());
    if (sample.empty() || compressed.empty()) {
      problem = std::string("the shared sample log is absent or empty: ") + SamplePath() + " and its .gz";
      return;
    }
    std::string templ = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      problem = "no temporary folder";
      return;
    }
    folder = templ;
    std::ofstream out(folder + "/large_access.log", std::ios::binary);
    std::ofstream gz(folder + "/large_access.log.gz", std::ios::binary);
    while (size < kTargetSize) {
      out.write(sample.data(), static_cast<std::streamsize>(sample.size()));
      gz.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
      size += static_cast<int64_t>(sample.size());
    }
    out.close();
    gz.close();
    if (!out || !gz) {
      problem = "the large log could not be written";
      return;
    }
    path = folder + "/large_access.log";
    compressedPath = folder + "/large_access.log.gz";
  }
  ~LargeLog() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

// The local-file source over one file of the large log's folder.
GrepLogSource* NewSource(ThreadStruct* ts, const std::string& file, bool skip) {
  LargeLog& log = LargeLog::Get();
  return new GrepLogSource(ts, sstring(log.folder.c_str()), sstring(file.c_str()), false, false, skip);
}

struct BenchContext {
  GlobalsStruct* gs = new GlobalsStruct();
  ThreadStruct* ts = new ThreadStruct(gs);
  BenchContext() { gs->firstThreadStruct = ts; }
  ~BenchContext() {
    if (gs->currentProfile != nullptr) delete_ConfigNode(ts, gs->currentProfile);
    delete ts;
    delete gs;
  }
};

// Reads the source to its end and cuts the data into lines as the log-reading loop
// does: the block is read behind the kept partial line, line ends are found in it, the
// partial last line moves to the front. Returns the number of lines.
int64_t ReadLines(LogSource* source, std::vector<char>& buffer) {
  int64_t lines = 0;
  int64_t kept = 0;
  source->Open();
  for (;;) {
    int64_t n = source->Read(buffer.data() + kept, kBlockSize - kept - 1);
    if (n <= 0) break;
    char* start = buffer.data();
    char* end = start + kept + n;
    char* line = start;
    for (char* p = line; p < end;) {
      char* lf = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (lf == nullptr) break;
      lines++;
      p = line = lf + 1;
    }
    kept = end - line;
    if (kept > 0) memmove(start, line, static_cast<size_t>(kept));
  }
  source->Close();
  return lines;
}

void BM_PlainReadLoop(benchmark::State& state) {
  LargeLog& log = LargeLog::Get();
  if (!log.ok()) {
    state.SkipWithError(log.problem.c_str());
    return;
  }
  std::vector<char> buffer(kBlockSize);
  for (auto _ : state) {
    int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * log.size);
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Plain UTF-8 data read into lines (target: at least 1 GB/s on one core).
void BM_LogSourceIntoLines(benchmark::State& state) {
  LargeLog& log = LargeLog::Get();
  if (!log.ok()) {
    state.SkipWithError(log.problem.c_str());
    return;
  }
  BenchContext c;
  std::vector<char> buffer(kBlockSize + 1);
  int64_t lines = 0;
  for (auto _ : state) {
    ForgetSeenDataList();
    std::unique_ptr<GrepLogSource> source(NewSource(c.ts, "large_access.log", false));
    lines = ReadLines(source.get(), buffer);
  }
  ForgetSeenDataList();
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(state.iterations() * log.size);
}
BENCHMARK(BM_LogSourceIntoLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// An update of an unchanged log: every byte is recognised as processed and skipped.
void BM_LogSourceSkipUnchanged(benchmark::State& state) {
  LargeLog& log = LargeLog::Get();
  if (!log.ok()) {
    state.SkipWithError(log.problem.c_str());
    return;
  }
  BenchContext c;
  std::vector<char> buffer(kBlockSize + 1);
  ForgetSeenDataList();
  {
    std::unique_ptr<GrepLogSource> first(NewSource(c.ts, "large_access.log", true));
    ReadLines(first.get(), buffer);
  }
  for (auto _ : state) {
    std::unique_ptr<GrepLogSource> again(NewSource(c.ts, "large_access.log", true));
    benchmark::DoNotOptimize(ReadLines(again.get(), buffer));
  }
  ForgetSeenDataList();
  state.SetBytesProcessed(state.iterations() * log.size);
}
BENCHMARK(BM_LogSourceSkipUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// With charset conversion on (Latin-1 into UTF-8 through iconv), for comparison.
void BM_LogSourceConvertedIntoLines(benchmark::State& state) {
  LargeLog& log = LargeLog::Get();
  if (!log.ok()) {
    state.SkipWithError(log.problem.c_str());
    return;
  }
  BenchContext c;
  ConfigNode* profile = new_ConfigNode_named(c.ts, nullptr, "bench_profile");
  profile->SetSubnodeString(c.ts, "log.processing.convert_log_data_charset", "true");
  profile->SetSubnodeString(c.ts, "log.processing.convert_log_data_from_charset", "ISO-8859-1");
  profile->SetSubnodeString(c.ts, "log.processing.convert_log_data_to_charset", "UTF-8");
  c.gs->currentProfile = profile;
  std::vector<char> buffer(kBlockSize + 1);
  for (auto _ : state) {
    ForgetSeenDataList();
    std::unique_ptr<GrepLogSource> source(NewSource(c.ts, "large_access.log", false));
    benchmark::DoNotOptimize(ReadLines(source.get(), buffer));
  }
  ForgetSeenDataList();
  state.SetBytesProcessed(state.iterations() * log.size);
}
BENCHMARK(BM_LogSourceConvertedIntoLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline of the compressed case: zcat of the .gz into a pipe, read and dropped.
void BM_ZcatPipe(benchmark::State& state) {
  LargeLog& log = LargeLog::Get();
  if (!log.ok()) {
    state.SkipWithError(log.problem.c_str());
    return;
  }
  std::vector<char> buffer(kBlockSize);
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string file = log.compressedPath;
    char* argv[] = {const_cast<char*>("zcat"), file.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "zcat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      state.SkipWithError("zcat could not be started");
      return;
    }
    int64_t total = 0;
    for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) total += n;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (total != log.size) {
      state.SkipWithError("zcat gave another size");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * log.size);
}
BENCHMARK(BM_ZcatPipe)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The gzip-compressed log read through the source into lines.
void BM_GzipLogSourceIntoLines(benchmark::State& state) {
  LargeLog& log = LargeLog::Get();
  if (!log.ok()) {
    state.SkipWithError(log.problem.c_str());
    return;
  }
  BenchContext c;
  std::vector<char> buffer(kBlockSize + 1);
  int64_t lines = 0;
  for (auto _ : state) {
    ForgetSeenDataList();
    std::unique_ptr<GrepLogSource> source(NewSource(c.ts, "large_access.log.gz", false));
    lines = ReadLines(source.get(), buffer);
  }
  ForgetSeenDataList();
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(state.iterations() * log.size);
}
BENCHMARK(BM_GzipLogSourceIntoLines)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
