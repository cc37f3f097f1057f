// What the log benchmarks share: the lines of the sample Apache combined log
// (samples/logs), a profile reading it with the shipped combined format, and the
// lines-per-second counter.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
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
