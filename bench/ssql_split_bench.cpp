// An aggregating statement over internal_sql tables of 1 M and 10 M rows, run by the
// built program's esq action:
//
//   select page, sum(hits), sum(bytes), count(hits), max(bytes) from t group by page
//   order by 2 desc limit 100
//
// three ways: with split_queries.method "auto" (the program decides from the rows and the
// idle processors whether and over how many subprocesses to split), split over min(8,
// CPUs) subprocesses always, and, as the baseline measured in the same run, in one
// process (volatile.disable_mp_ssql). Every run starts the program once, so all pay the
// same start-up; the printed result rows are compared first. The end of the run prints
// the times and each one's ratio to the one-process time (above 1: faster), with the CPU
// count and the load average.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "core/thread_struct.h"
#include "platform/machine.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const int64_t kSizes[] = {1000000, 10000000};
const char* const kStatement =
    "select page, sum(hits), sum(bytes), count(hits), max(bytes) from TABLE group by page order by 2 desc limit 100";

fs::path scratch;

void BuildTable(ThreadStruct* context, const char* name, int64_t rows) {
  ConfigNode* header = new_ConfigNode_named(context, nullptr, "header");
  const char* columns[][2] = {{"day", "int"}, {"page", "int"}, {"bytes", "int64"}, {"hits", "int"}};
  for (auto& c : columns) {
    ConfigNode* column = new_ConfigNode_child_with_value(context, header, c[0], true, true, "");
    new_ConfigNode_child_with_value(context, column, "field_name", true, true, c[0]);
    new_ConfigNode_child_with_value(context, column, "table_field_type", true, true, c[1]);
  }
  LocalFileTable* table = NewLocalFileTable(context, header, name, false, false, nullptr, false, 0);
  delete_ConfigNode(context, header);
  for (int64_t row = 0; row < rows; row++) {
    uint64_t x = static_cast<uint64_t>(row) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    int64_t values[4] = {row * 365 / rows + 1, static_cast<int64_t>((x % 1000) * ((x >> 10) % 100)) + 1,
                         static_cast<int64_t>((x >> 20) % 200000), static_cast<int64_t>((x >> 40) % 10) + 1};
    for (uint32_t i = 0; i < 4; i++) table->SetIntCell(context, row, i, values[i]);
  }
  release_table(context, table);
  wait_for_async_io_to_finish(context);
}

// Runs the program with the arguments; its standard output, and the wall time.
std::string RunProgram(const std::vector<std::string>& arguments, double& seconds) {
  std::vector<char*> argv;
  std::string program = QUORLIN_CL_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copy = arguments;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::path output = scratch / "out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    fprintf(stderr, "cannot start %s\n", program.c_str());
    exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "the run failed:\n%s\n", text.str().c_str());
    exit(1);
  }
  return text.str();
}

// Profile `name` on the scratch database with the split method (and number, for
// "threads").
void WriteProfile(const fs::path& data, const std::string& name, const std::string& method, int64_t threads) {
  std::ifstream in(data / "default_profile.cfg");
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  text.replace(text.find("default_profile = {"), std::string("default_profile = {").size(), name + " = {");
  text.insert(text.find("type = \"internal_sql\""), "database_directory = \"" + (scratch / "db").string() + "\"\n");
  size_t tuning = text.find("tuning = {") + std::string("tuning = {").size();
  text.insert(tuning, "\nsplit_queries = {\nmethod = \"" + method + "\"\nnumber_of_threads = \"" +
                          std::to_string(threads) + "\"\n}\n");
  std::ofstream(data / "profiles" / (name + ".cfg")) << text;
}

void RemoveScratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

// The best of three wall times of the arguments' run.
double BestOfThree(const std::vector<std::string>& arguments) {
  double best = 1e9, seconds = 0;
  for (int round = 0; round < 3; round++) {
    RunProgram(arguments, seconds);
    best = std::min(best, seconds);
  }
  return best;
}

// The lines of the text, sorted: pages of equal sums may come in either order.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

int main() {
  std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  scratch = templ;
  atexit(RemoveScratch);
  fs::path data = scratch / "VedIvuzidarInfo";
  fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", data, fs::copy_options::recursive);
  set_log_analysis_info_directory(sstring(data.c_str()));
  GlobalsStruct* globals = NewBenchGlobals();
  ThreadStruct* context = new ThreadStruct(globals);
  globals->firstThreadStruct = context;
  ConfigNode* profile = new_ConfigNode_named(context, nullptr, "bench");
  config_set_string(context, profile, "database.options.server.database_directory", (scratch / "db").c_str());
  globals->currentProfile = profile;
  for (int64_t rows : kSizes) BuildTable(context, ("t" + std::to_string(rows)).c_str(), rows);

  int64_t cpus = platform::ProcessorCount();
  int64_t threads = std::min<int64_t>(8, cpus);
  WriteProfile(data, "splitauto", "auto", 0);
  WriteProfile(data, "splitbench", "threads", threads);
  printf("%lld CPUs, %lld idle by the load average at the start\n", static_cast<long long>(cpus),
         static_cast<long long>(platform::IdleProcessorCount()));
  for (int64_t rows : kSizes) {
    std::string statement = kStatement;
    statement.replace(statement.find("TABLE"), 5, "t" + std::to_string(rows));
    auto arguments = [&](const char* profileName) {
      return std::vector<std::string>{"-p", profileName, "-a", "esq", "-sq", statement, "-laid", data.string()};
    };
    std::vector<std::string> split = arguments("splitbench");
    // Always split: the fixed row count from which to split stands for the estimate.
    split.insert(split.end(), {"volatile.split_queries_minimum_rows", "0"});
    std::vector<std::string> automatic = arguments("splitauto");
    std::vector<std::string> single = arguments("splitbench");
    single.insert(single.end(), {"volatile.disable_mp_ssql", "true"});

    // The first runs warm the page cache and check that all give the same rows.
    double seconds = 0;
    std::string singleRows = RunProgram(single, seconds);
    for (const auto* run : {&split, &automatic}) {
      std::string rowsPrinted = RunProgram(*run, seconds);
      if (SortedLines(rowsPrinted) != SortedLines(singleRows) ||
          std::count(rowsPrinted.begin(), rowsPrinted.end(), '\n') < 100) {
        fprintf(stderr, "the split and one-process results differ:\n%s\n---\n%s\n", rowsPrinted.c_str(),
                singleRows.c_str());
        return 1;
      }
    }
    double bestSingle = BestOfThree(single);
    double bestSplit = BestOfThree(split);
    double bestAuto = BestOfThree(automatic);
    printf("%lld rows: baseline one process %7.3f s | split over %lld %7.3f s, ratio %.2f | auto %7.3f s, ratio %.2f\n",
           static_cast<long long>(rows), bestSingle, static_cast<long long>(threads), bestSplit,
           bestSingle / bestSplit, bestAuto, bestSingle / bestAuto);
  }
  return 0;
}
