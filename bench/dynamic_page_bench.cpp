// Latency of a dynamic page: the built QuorlinCL serves a trivial page template, which
// every request has made by a request-handler process of its own (a process start and
// the exchange files in IPC), beside the baseline of the same server sending a static
// file of the same size from WebServerRoot (no process start). wrk asks for each with
// a few connections; printed for both: the median and 99th-percentile latency and the
// requests per second, with wrk's error count. The goal for the page is a median under
// 20 ms.
//
// Needs the Debian package wrk; without it it says so and ends. Arguments: [seconds per
// run, default 20] [connections, default 4].

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char kPage[] = "<html><body><p>A trivial dynamic page of the benchmark.</p></body></html>\n";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

pid_t Spawn(const std::vector<std::string>& arguments, int outputFd, const std::vector<std::string>& extraEnvironment,
            const std::string& folder) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; e++) environment.push_back(*e);
  for (const std::string& e : extraEnvironment) environment.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  }
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

struct WrkFigures {
  double requestsPerSecond = 0;
  std::string p50 = "?";
  std::string p99 = "?";
  long long errors = 0;
};

WrkFigures RunWrk(const std::string& wrk, int port, const std::string& path, int seconds, int connections) {
  int pipeFds[2];
  WrkFigures figures;
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return figures;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  pid_t pid = Spawn({wrk, "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", "--latency",
                     "--timeout", "10s", url},
                    pipeFds[1], {}, "");
  close(pipeFds[1]);
  std::string raw;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0) raw.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  std::istringstream lines(raw);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") words >> figures.requestsPerSecond;
    if (first == "50%") words >> figures.p50;
    if (first == "99%") words >> figures.p99;
    if (first == "Socket" || first == "Non-2xx") {
      std::string word;
      while (words >> word)
        if (!word.empty() && isdigit(static_cast<unsigned char>(word[0]))) figures.errors += std::stoll(word);
    }
  }
  return figures;
}

void Print(const char* name, const WrkFigures& figures) {
  printf("%-34s p50 %-9s p99 %-9s %8.0f requests/s   errors %lld\n", name, figures.p50.c_str(), figures.p99.c_str(),
         figures.requestsPerSecond, figures.errors);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 20;
  int connections = argc > 2 ? atoi(argv[2]) : 4;
  if (seconds <= 0) seconds = 20;
  if (connections <= 0) connections = 4;
  signal(SIGPIPE, SIG_IGN);
  std::string wrk = access("/usr/bin/wrk", X_OK) == 0 ? "/usr/bin/wrk" : "";
  if (wrk.empty()) {
    printf("dynamic_page_bench: skipped: needs the Debian package wrk\n");
    return 0;
  }

  char folderTemplate[] = "/tmp/quorlin-dynamic-page-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) return 1;
  fs::path folder(folderTemplate);
  fs::path program = folder / "QuorlinCL";
  fs::copy_file(QUORLIN_CL_PATH, program);
  fs::path data = folder / "VedIvuzidarInfo";
  fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", data, fs::copy_options::recursive);
  WriteText(data / "system.cfg", "system = {\n  setup_done = true\n}\n");
  // A public page, since logging in is not part of the build yet.
  WriteText(data / "templates" / "login.cfv", kPage);
  WriteText(data / "WebServerRoot" / "static.html", kPage);

  fs::path log = folder / "server.log";
  int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t server = Spawn({program.string()}, logFd, {"WEB_SERVER_PORT=0"}, folder.string());
  close(logFd);
  fs::path portFile = data / "IPC" / "ServerPort";
  for (int i = 0; i < 600 && ReadText(portFile).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int port = atoi(ReadText(portFile).c_str());
  if (port <= 0) {
    printf("dynamic_page_bench: the server did not start:\n%s\n", ReadText(log).c_str());
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    fs::remove_all(folder);
    return 1;
  }

  printf("dynamic_page_bench: %d s per run, %d connections, %zu-byte page\n", seconds, connections, sizeof(kPage) - 1);
  // Warm-up of both (the data directory's files in the page cache).
  RunWrk(wrk, port, "/static.html", 2, connections);
  RunWrk(wrk, port, "/?dp=login", 2, connections);
  WrkFigures baseline = RunWrk(wrk, port, "/static.html", seconds, connections);
  WrkFigures page = RunWrk(wrk, port, "/?dp=login", seconds, connections);
  Print("baseline: static file", baseline);
  Print("dynamic page (handler process)", page);
  printf("goal: dynamic page p50 under 20ms\n");

  WriteText(data / "IPC" / "Terminate", "DIE\n");
  for (int i = 0; i < 300; i++) {
    if (waitpid(server, nullptr, WNOHANG) == server) {
      server = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (server > 0) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  }
  fs::remove_all(folder);
  return 0;
}
