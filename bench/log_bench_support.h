// What the log benchmarks share: the lines of the sample Apache combined log
// (samples/logs), a profile reading it with the shipped combined format, and the
// lines-per-second counter.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"

inline const std::vector<std::string>& SampleLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> read;
    std::ifstream in(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
    for (std::string line; std::getline(in, line);) read.push_back(line);
    return read;
  }();
  return lines;
}

// QUORLIN_BENCH_ENTRIES, default 1 million.
inline int64_t EntryCount() {
  const char* text = getenv("QUORLIN_BENCH_ENTRIES");
  long long n = text != nullptr ? atoll(text) : 0;
  return n > 0 ? n : 1000000;
}

// Synthetic entries of the combined format (about 20,000 hosts, 6 x dirs x items pages
// -- 6,000 by default --, 100,000 referrers), the same for every call with the same seed.
inline std::vector<std::string> CombinedLines(int64_t count, uint64_t seed = 12345, int dirs = 20, int items = 50) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun"};
  static const char* const kSections[] = {"news", "sport", "img", "static/js", "blog", "products"};
  static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", "curl/8.0",
                                        "Googlebot/2.1 (+http://www.google.com/bot.html)",
                                        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/119.0"};
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count));
  uint64_t state = seed;
  auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  for (int64_t i = 0; i < count; i++) {
    char line[512];
    snprintf(line, sizeof(line),
             "10.%d.%d.%d - - [%02d/%s/2024:%02d:%02d:%02d +0000] \"GET /%s/%d/item-%d.html HTTP/1.1\" %d %llu "
             "\"http://ref%d.example/p?q=%d\" \"%s\"",
             static_cast<int>(next(4)), static_cast<int>(next(20)), static_cast<int>(next(250)),
             static_cast<int>(next(28) + 1), kMonths[next(6)], static_cast<int>(next(24)), static_cast<int>(next(60)),
             static_cast<int>(next(60)), kSections[next(6)], static_cast<int>(next(static_cast<uint64_t>(dirs))),
             static_cast<int>(next(static_cast<uint64_t>(items))), next(10) == 0 ? 404 : 200, static_cast<unsigned long long>(next(100000)),
             static_cast<int>(next(100)), static_cast<int>(next(1000)), kAgents[next(4)]);
    lines.push_back(line);
  }
  return lines;
}

// EntryCount() such lines, made once.
inline const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = CombinedLines(EntryCount());
  return lines;
}

// Every line through AddMainTableRow into the database's (new) main table, the loader
// released; the thread's temporary strings are given back every 10,000 entries, as the
// log reader does.
// prepare, when given, sees (and may change) each entry before it is added.
inline void AddLinesToMainTable(ThreadStruct* ts, SQLDatabase* db, const std::vector<std::string>& lines,
                                const std::function<void(LogEntry&)>& prepare = nullptr) {
  LogEntry entry(ts);
  int64_t sinceReset = 0;
  for (const std::string& line : lines) {
    entry.SetLine(ts, line.c_str());
    if (prepare) prepare(entry);
    db->AddMainTableRow(ts, &entry);
    if (++sinceReset == 10000) {
      ts->ResetTempStrings();
      sinceReset = 0;
    }
  }
  db->ReleaseTableLoader(ts);
}

// A data directory copied from the shipped one, a context bound to it, and the profile
// "combined": the default profile with the format apache_combined laid over it.
struct CombinedProfile {
  std::filesystem::path folder;
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;
  ConfigNode* profile = nullptr;
  int64_t fieldCount = 12;

  CombinedProfile() {
    namespace fs = std::filesystem;
    folder = fs::temp_directory_path() / ("quorlin-bench-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", folder / "VedIvuzidarInfo", fs::copy_options::recursive);
    gs = NewBenchGlobals();
    ts = new ThreadStruct(gs);
    gs->firstThreadStruct = ts;
    set_log_analysis_info_directory_from_option(ts, sstring((folder / "VedIvuzidarInfo").string().c_str()));
    gs->CreateConfigRoots(ts);
    profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    profile->parentNode = nullptr;
    profile->SetName(ts, "combined");
    sstring text = gs->root->GetSubnode(ts, "log_formats.apache_combined")->ToConfigString(ts, sstring(), false, false, "combined");
    ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
    gs->currentProfile = profile;
    RefreshConfigCaches(ts);
    get_log_fields_info(ts);
  }
  ~CombinedProfile() {
    delete ts;
    delete gs;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  CombinedProfile(const CombinedProfile&) = delete;
  CombinedProfile& operator=(const CombinedProfile&) = delete;
};

inline void ReportLines(benchmark::State& state) {
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
