// Reading log data must not be the bottleneck of a build. A large log (the shared
// combined-format sample repeated to at least 250 MB, written into a temporary folder)
// is read through a log source into lines, as the log-reading loop cuts them, and the
// figure is set beside a plain read() loop over the same file in the same run
// (BM_PlainReadLoop, the baseline). The local-file source proper is not part of this
// code yet, so a minimal file-backed source over the base class stands in for it: it
// reads one plain file with read(), and like a local file it may grow, so its
// unfinished last line is held back.
//
// Figures: bytes_per_second of each benchmark.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "log/log_source.h"
#include "log/seen_data.h"

namespace {

constexpr int64_t kTargetSize = 250LL * 1024 * 1024;
// The shipped default profile's log.processing.read_block_size.
constexpr int64_t kBlockSize = 1 << 20;

const char* SamplePath() {
  return QUORLIN_SHARED_LOGS_DIR "/ncsa_combined/elastic_apache_logs_2015.log";
}

// The large log, made once per run and removed at its end.
class LargeLog {
 public:
  static LargeLog& Get() {
    static LargeLog log;
    return log;
  }
  bool ok() const { return !path.empty(); }
  std::string path;
  int64_t size = 0;
  std::string problem;

 private:
  LargeLog() {
    std::ifstream in(SamplePath(), std::ios::binary);
    if (!in) {
      problem = std::string("the shared sample log is absent: ") + SamplePath();
      return;
    }
    std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (sample.empty()) {
      problem = "the shared sample log is empty";
      return;
    }
    std::string templ = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      problem = "no temporary folder";
      return;
    }
    folder = templ;
    std::string file = folder + "/large_access.log";
    std::ofstream out(file, std::ios::binary);
    while (size < kTargetSize) {
      out.write(sample.data(), static_cast<std::streamsize>(sample.size()));
      size += static_cast<int64_t>(sample.size());
    }
    out.close();
    if (!out) {
      problem = "the large log could not be written";
      return;
    }
    path = file;
  }
  ~LargeLog() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  std::string folder;
};

// One plain file read with read(), as a file-reading log source delivers it.
class PlainFileSource : public LogSource {
 public:
  PlainFileSource(ThreadStruct* t, std::string p, bool skip) : LogSource(t), path(std::move(p)) {
    read_state.skip_seen_data = skip;
  }
  ~PlainFileSource() override {
    if (fd >= 0) ::close(fd);
  }
  void Open() override {
    started = false;
    closed = false;
  }
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override {
    if (!started) {
      started = true;
      StartNewFile(ts, path.c_str(), state);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      state->StartFile();
    }
    if (fd < 0) {
      ended = true;
      return 0;
    }
    ssize_t n = ::read(fd, buffer, static_cast<size_t>(length));
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return 0;
    }
    return n;
  }
  void Close() override {
    if (fd >= 0) ::close(fd);
    fd = -1;
    closed = true;
  }
  bool OpenListsMatches() override { return true; }
  void ShowMatches() override { matches.push_back(path.c_str()); }
  sstring GetReadingMessage() override { return sstring(path.c_str()); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring(path.c_str()); }
  const char* GetCurrentFileName() override { return path.c_str(); }
  double GetTotalSize() override { return -1; }
  bool CurrentFileMayGrow() override { return true; }

  std::string path;
  int fd = -1;
  bool started = false;
};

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
    PlainFileSource source(c.ts, log.path, false);
    lines = ReadLines(&source, buffer);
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
    PlainFileSource first(c.ts, log.path, true);
    ReadLines(&first, buffer);
  }
  for (auto _ : state) {
    PlainFileSource again(c.ts, log.path, true);
    benchmark::DoNotOptimize(ReadLines(&again, buffer));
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
    PlainFileSource source(c.ts, log.path, false);
    benchmark::DoNotOptimize(ReadLines(&source, buffer));
  }
  ForgetSeenDataList();
  state.SetBytesProcessed(state.iterations() * log.size);
}
BENCHMARK(BM_LogSourceConvertedIntoLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
