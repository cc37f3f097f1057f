// build_database of a combined-format log with the built QuorlinCL, on one processor
// (the baseline, measured in the same run) and with 1, 2, 4 and 8 parsing servers:
// lines per second and the speed-up over the baseline.
//
//   bench_distributed_parsing_bench [lines] [server counts...]
//
// The default is a small log (100000 lines) so that the run stays short; pass 1000000
// for the full measurement. The log comes from ../shared/tools/gen_combined_log.py.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Prepares a temporary folder with a copy of the data directory, a generated log and a profile
// made by the program, then times one build per variant of that profile. The steps depend on their
// order: the profile text is read once after create_profile has written it, each variant is a
// rewritten copy of that text, and a build names a variant already on disk. Every external step is
// a child process whose output goes to a text file in the folder, which is read back for the
// message when create_profile or a build fails.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Starts the program and blocks until it ends. The first argument must be a path, since
// posix_spawn does not search PATH. Returns the exit code, or -1 if the child could not be started
// or did not exit normally, for example when killed by a signal.
int Run(const std::vector<std::string>& arguments, const fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1, so that errors land in the same file as standard output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Changes the first occurrence only; text without a match stays as it is.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? atol(argv[1]) : 100000;
  std::vector<int> counts;
  for (int i = 2; i < argc; i++) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {1, 2, 4, 8};

  // The process id keeps the folders of simultaneous runs apart.
  fs::path folder = fs::temp_directory_path() / ("quorlin_distributed_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::path data = folder / "VedIvuzidarInfo";
  fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", data, fs::copy_options::recursive);
  fs::path log = folder / "access.log";
  fs::path tool = fs::path(QUORLIN_SOURCE_DIR) / ".." / "shared" / "tools" / "gen_combined_log.py";
  if (Run({"/usr/bin/python3", tool.string(), "-n", std::to_string(lines), "--seed", "7", "-o", log.string()},
          folder / "gen.txt") != 0) {
    fprintf(stderr, "could not generate the log with %s\n", tool.c_str());
    return 1;
  }
  const std::string program = QUORLIN_CL_PATH;
  const std::string laid = data.string();
  if (Run({program, "-a", "create_profile", "-log", log.string(), "-name", "bench", "-laid", laid}, folder / "cp.txt") !=
      0) {
    fprintf(stderr, "create_profile failed: %s\n", ReadText(folder / "cp.txt").c_str());
    return 1;
  }
  std::string profile = ReadText(data / "profiles" / "bench.cfg");
  // The method argument replaces the whole setting, so it can bring further lines with it: for 4
  // servers it also adds number_of_servers = "4".
  auto variant = [&](const std::string& name, const std::string& method) {
    std::string text = profile;
    Replace(text, "bench = {", name + " = {");
    Replace(text, "method = \"auto\"", method);
    Replace(text, "starting_port_auto = \"9987\"", "starting_port_auto = \"0\"");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // build reads it.
    std::ofstream(data / "profiles" / (name + ".cfg")) << text;
  };
  // The wall time includes the start and exit of the program.
  auto build = [&](const std::string& name) {
    auto start = std::chrono::steady_clock::now();
    int code = Run({program, "-p", name, "-a", "bd", "-laid", laid}, folder / (name + ".txt"));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) fprintf(stderr, "build of %s failed: %s\n", name.c_str(), ReadText(folder / (name + ".txt")).c_str());
    return seconds;
  };

  variant("one", "method = \"one_processor\"");
  double baseline = build("one");
  printf("%-28s %10ld lines %8.2f s %12.0f lines/s  (baseline)\n", "one_processor", lines, baseline, lines / baseline);
  for (int n : counts) {
    std::string name = "servers" + std::to_string(n);
    variant(name, "method = \"some_processors\"\n        number_of_servers = \"" + std::to_string(n) + "\"");
    double seconds = build(name);
    // With a baseline of 12 s, a build of 100000 lines in 4 s prints 25000 lines/s and 3.00x.
    printf("%-28s %10ld lines %8.2f s %12.0f lines/s  speed-up %.2fx over one_processor\n",
           (std::to_string(n) + " parsing servers").c_str(), lines, seconds, lines / seconds, baseline / seconds);
  }
  fs::remove_all(folder);
  return 0;
}
