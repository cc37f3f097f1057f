// Fixed cost of one command-line run: `QuorlinCL -p <profile> -a ud` on a profile whose
// log has nothing new (the goal is under 0.1 s), beside the baseline of starting a
// process that does nothing (/bin/true) and the built program printing its help text,
// all measured in the same run. The profile is made and built once from the shipped
// sample log in a scratch copy of the data directory; each command then runs a number
// of times and the median and best wall times are printed.
//
// Arguments: [runs per command, default 20] [program, default the built QuorlinCL].

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Runs the command with its output to /dev/null; the wall time in seconds, or -1 when
// it could not start or did not end with status 0.
double TimeRun(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

bool Measure(const char* name, const std::vector<std::string>& arguments, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    double t = TimeRun(arguments);
    if (t < 0) {
      printf("%-40s failed\n", name);
      return false;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  printf("%-40s median %8.2f ms   best %8.2f ms\n", name, times[times.size() / 2] * 1000, times.front() * 1000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 20;
  if (runs <= 0) runs = 20;

  char folderTemplate[] = "/tmp/quorlin-startup-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) return 1;
  fs::path folder(folderTemplate);
  fs::path data = folder / "VedIvuzidarInfo";
  fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", data, fs::copy_options::recursive);
  fs::path log = folder / "access.log";
  fs::copy_file(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log", log);
  std::string program = argc > 2 ? argv[2] : QUORLIN_CL_PATH;
  std::vector<std::string> base = {program, "-laid", data.string()};

  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  int result = 0;
  if (TimeRun(with({"-a", "create_profile", "-log", log.string(), "-name", "bench"})) < 0 ||
      TimeRun(with({"-p", "bench", "-a", "bd"})) < 0) {
    printf("startup_bench: could not make and build the profile\n");
    result = 1;
  } else {
    printf("startup_bench: %d runs each\n", runs);
    Measure("baseline: /bin/true", {"/bin/true"}, runs);
    Measure("QuorlinCL --help", with({"--help"}), runs);
    Measure("QuorlinCL -a ud, nothing new", with({"-p", "bench", "-a", "ud"}), runs);
    printf("goal: update with nothing new under 100 ms\n");
  }
  fs::remove_all(folder);
  return result;
}
