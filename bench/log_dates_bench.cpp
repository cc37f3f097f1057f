// Lines per second of log dates: the date and time of every line of the sample Apache
// combined log (samples/logs) made into the date_time value "dd/Mon/yyyy hh:mm:ss" with
// its derived fields (hour of day, day of week, week and day of year), with the shipped
// combined format laid over the default profile:
//   - from the date text alone (the date_time slot set, then the five values read),
//   - the same with a date offset of two hours,
//   - from the whole line (the token scanner finds the date first),
//   - the two normalizers alone.
// The baseline, measured in the same run, reads the same texts with the C library:
// strptime and timegm, then the same five values written with strftime and snprintf.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/normalize_date_time.h"
#include "log_bench_support.h"

namespace {

// The date of each sample line as the combined format's date_time column holds it:
// "17/May/2015:10:05:03" (between the bracket and the zone).
const std::vector<std::string>& SampleDates() {
  static const std::vector<std::string> dates = [] {
    std::vector<std::string> read;
    for (const std::string& line : SampleLines()) {
      size_t open = line.find('[');
      size_t blank = open == std::string::npos ? open : line.find(' ', open);
      if (blank != std::string::npos) read.push_back(line.substr(open + 1, blank - open - 1));
    }
    return read;
  }();
  return dates;
}

struct DateFields {
  int64_t dateTime, hour, weekday, week, day;
  explicit DateFields(ThreadStruct* ts)
      : dateTime(FindLogFieldIndex(ts, "date_time")),
        hour(FindLogFieldIndex(ts, "hour_of_day")),
        weekday(FindLogFieldIndex(ts, "day_of_week")),
        week(FindLogFieldIndex(ts, "week_of_year")),
        day(FindLogFieldIndex(ts, "day_of_year")) {}
  int64_t ReadAll(ThreadStruct* ts, LogEntry& entry) const {
    int64_t characters = 0;
    for (int64_t n : {dateTime, hour, weekday, week, day}) characters += entry.GetFieldValue(ts, n)[0];
    return characters;
  }
};

void RunFromDateText(benchmark::State& state, const char* dateOffset) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  config_set_string(ts, c.profile, "log.processing.date_offset", dateOffset);
  DateFields fields(ts);
  const std::vector<std::string>& dates = SampleDates();
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& date = dates[next++ % dates.size()];
    entry.SetLine(ts, "", 0);
    entry.SetField(ts, fields.dateTime, date.c_str(), date.size());
    characters += fields.ReadAll(ts, entry);
  }
  if (entry.corruptDate) state.SkipWithError("a sample date was read as corrupt");
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}

void BM_DateTimeAndDerivedFieldsFromDateText(benchmark::State& state) { RunFromDateText(state, "0"); }
BENCHMARK(BM_DateTimeAndDerivedFieldsFromDateText);

void BM_DateTimeWithDateOffsetFromDateText(benchmark::State& state) { RunFromDateText(state, "2"); }
BENCHMARK(BM_DateTimeWithDateOffsetFromDateText);

// The baseline: the same date texts through strptime and timegm, and the same five
// values written out.
void BM_StrptimeTimegmBaseline(benchmark::State& state) {
  const std::vector<std::string>& dates = SampleDates();
  size_t next = 0;
  int64_t characters = 0;
  // Room for any int the fields may hold, so that no write can be cut short.
  char dateTime[32], hour[12], weekday[12], week[12], day[12];
  for (auto _ : state) {
    const std::string& date = dates[next++ % dates.size()];
    struct tm fields = {};
    if (strptime(date.c_str(), "%d/%b/%Y:%H:%M:%S", &fields) == nullptr) {
      state.SkipWithError("strptime refused a sample date");
      break;
    }
    time_t seconds = timegm(&fields);
    strftime(dateTime, sizeof dateTime, "%d/%b/%Y %H:%M:%S", &fields);
    snprintf(hour, sizeof hour, "%d", fields.tm_hour);
    snprintf(weekday, sizeof weekday, "%d", fields.tm_wday + 1);
    snprintf(week, sizeof week, "%d", fields.tm_yday / 7 + 1);
    snprintf(day, sizeof day, "%d", fields.tm_yday);
    characters += dateTime[0] + hour[0] + weekday[0] + week[0] + day[0] + static_cast<int64_t>(seconds & 1);
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_StrptimeTimegmBaseline);

void BM_DateTimeAndDerivedFieldsFromWholeLine(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  DateFields fields(ts);
  const std::vector<std::string>& lines = SampleLines();
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& line = lines[next++ % lines.size()];
    entry.SetLine(ts, line.c_str(), line.size());
    characters += fields.ReadAll(ts, entry);
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_DateTimeAndDerivedFieldsFromWholeLine);

void BM_NormalizeDateAndTimeOnly(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  const std::vector<std::string>& dates = SampleDates();
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& date = dates[next++ % dates.size()];
    characters += NormalizeDate(ts, date.c_str(), 1, nullptr)[0];
    characters += NormalizeTime(ts, date.c_str(), 1, nullptr)[0];
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_NormalizeDateAndTimeOnly);

}  // namespace

BENCHMARK_MAIN();
