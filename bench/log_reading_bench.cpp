// Lines per second through the log-reading loop: the sample Apache combined log
// (samples/logs) read as one source in the default profile's 1 MiB blocks, cut into
// lines, parsed by the shipped combined format, filtered, date-checked and accepted into
// a receiver that reads every database field of the row, as the main-table loader will.
// The baseline, measured in the same run, does the same per-line work on the same lines
// without the loop (no blocks, no line cutting, no pool): BM_EntryWorkWithoutLoop. The
// difference is what the loop itself costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "log/log_entry.h"
#include "log/log_filters.h"
#include "log/log_source.h"
#include "log/seen_data.h"
#include "log_bench_support.h"
#include "log_processing/log_reading.h"

namespace {

// The sample joined into one text, one line end after each line.
const std::string& SampleText() {
  static const std::string text = [] {
    std::string joined;
    for (const std::string& line : SampleLines()) joined += line + "\n";
    return joined;
  }();
  return text;
}

// One text as a source of one stream.
class TextLogSource : public LogSource {
 public:
  TextLogSource(ThreadStruct* t, const std::string& text) : LogSource(t), text_(text) {}
  void Open() override { closed = false; }
  int64_t LowLevelRead(LogReadState*, char* buffer, int64_t length) override {
    int64_t n = std::min<int64_t>(static_cast<int64_t>(text_.size() - offset_), length);
    if (n <= 0) {
      ended = true;
      return 0;
    }
    memcpy(buffer, text_.data() + offset_, static_cast<size_t>(n));
    offset_ += static_cast<size_t>(n);
    return n;
  }
  void Close() override { closed = true; }
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override {}
  sstring GetReadingMessage() override { return sstring("Reading the sample"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring(); }
  const char* GetCurrentFileName() override { return "(sample)"; }
  double GetTotalSize() override { return static_cast<double>(text_.size()); }

 private:
  const std::string& text_;
  size_t offset_ = 0;
};

// What the main-table loader reads of a row: every database field's value.
int64_t ReadRow(ThreadStruct* ts, LogEntry* entry, int64_t fieldCount) {
  int64_t characters = 0;
  for (int64_t d = 0; d < fieldCount; d++) characters += entry->GetDatabaseFieldValue(ts, d)[0];
  return characters;
}

class ReadingReceiver : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct* ts, LogEntry* entry) override {
    characters += ReadRow(ts, entry, fieldCount);
    rows++;
  }
  int64_t fieldCount = 0;
  int64_t characters = 0;
  int64_t rows = 0;
};

void ReportSampleLines(benchmark::State& state) {
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(SampleLines().size()), benchmark::Counter::kIsRate);
}

// The baseline: the entry's work for each line of the sample, without the loop.
void BM_EntryWorkWithoutLoop(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  const int64_t fieldCount = get_number_of_database_fields(ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  const std::vector<std::string>& lines = SampleLines();
  LogEntry entry(ts, "");
  int64_t characters = 0;
  int64_t accepted = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      ts->ResetTempStrings();
      entry.SetLine(ts, line.c_str(), line.size());
      if (RunLogFilters(ts, &entry, true)[0] == 'r') continue;
      if (entry.GetDatabaseFieldValue(ts, fields->date_time_dbfieldnum)[0] == 0) continue;
      if (RunLogFilters(ts, &entry, false)[0] == 'r') continue;
      entry.NormalizeHierarchicalValues(ts);
      characters += ReadRow(ts, &entry, fieldCount);
      accepted++;
    }
  }
  benchmark::DoNotOptimize(characters);
  benchmark::DoNotOptimize(accepted);
  ReportSampleLines(state);
}
BENCHMARK(BM_EntryWorkWithoutLoop)->Unit(benchmark::kMillisecond);

void BM_ReadLogIntoReceiver(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  ReadingReceiver receiver;
  receiver.fieldCount = get_number_of_database_fields(ts);
  MainTableRowReceiver* previous = SetMainTableRowReceiver(&receiver);
  const std::string& text = SampleText();
  for (auto _ : state) {
    ForgetSeenDataList();
    ReadLog(ts, new TextLogSource(ts, text), true, false, false);
  }
  SetMainTableRowReceiver(previous);
  ForgetSeenDataList();
  benchmark::DoNotOptimize(receiver.characters);
  state.counters["rows"] = static_cast<double>(receiver.rows) / static_cast<double>(state.iterations());
  ReportSampleLines(state);
}
BENCHMARK(BM_ReadLogIntoReceiver)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
