// How long a failed login takes through the web interface for a user name that exists
// (the baseline: the password is checked against the user's stored hash) and for a name
// nobody has: the two must not tell an asker which names exist. The built QuorlinCL
// serves a copy of the shipped data directory with one user whose password hash has the
// shipped number of rounds; each login is posted by curl from the login form, and the
// counts of failed logins are cleared before each one, so that no delay for earlier
// failures is measured. Printed: the median of 5 of each, and their ratio (goal: within
// 20 %).
//
// Needs curl. Arguments: [logins of each kind, default 5].

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "web/authentication.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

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
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// curl with the arguments; what it printed.
std::string Curl(const std::vector<std::string>& arguments) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string();
  std::vector<std::string> all{"curl", "-sS", "--max-time", "120"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  pid_t pid = Spawn(all, pipeFds[1], {}, "");
  close(pipeFds[1]);
  std::string output;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0) output.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return output;
}

// One failed login from the login form; the seconds the posted login took.
double FailedLogin(const std::string& url, const fs::path& folder, const std::string& username) {
  fs::path jar = folder / "cookies";
  fs::remove(jar);
  std::string form = Curl({"-c", jar.string(), url + "?dp=login"});
  std::smatch found;
  std::regex_search(form, found, std::regex("name=\"cgionly_login_token\" value=\"([0-9a-f]+)\""));
  auto start = std::chrono::steady_clock::now();
  std::string page = Curl({"-b", jar.string(), "--data-urlencode", "cgionly_authusername=" + username,
                           "--data-urlencode", "cgionly_authpassword=not-the-password", "--data-urlencode",
                           "cgionly_login_token=" + found.str(1), url + "?dp=index"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (page.find("id=\"login-error\"") == std::string::npos) printf("login_timing_bench: unexpected answer:\n%s\n", page.c_str());
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int logins = argc > 1 ? atoi(argv[1]) : 5;
  if (logins <= 0) logins = 5;
  signal(SIGPIPE, SIG_IGN);
  if (access("/usr/bin/curl", X_OK) != 0) {
    printf("login_timing_bench: skipped: needs curl\n");
    return 0;
  }
  NewBenchGlobals();

  char folderTemplate[] = "/tmp/quorlin-login-timing-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) return 1;
  fs::path folder(folderTemplate);
  fs::path program = folder / "QuorlinCL";
  fs::copy_file(QUORLIN_CL_PATH, program);
  fs::path data = folder / "VedIvuzidarInfo";
  fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", data, fs::copy_options::recursive);
  WriteText(data / "system.cfg", "system = {\n  setup_done = true\n}\n");
  WriteText(data / "users.cfg", "users = {\n  root_admin = {\n    username = \"boss\"\n    password_hash = \"" +
                                    HashPassword("boss-pass") + "\"\n  }\n}\n");

  fs::path log = folder / "server.log";
  int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t server = Spawn({program.string()}, logFd, {"WEB_SERVER_PORT=0"}, folder.string());
  close(logFd);
  fs::path portFile = data / "IPC" / "ServerPort";
  for (int i = 0; i < 600 && ReadText(portFile).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int port = atoi(ReadText(portFile).c_str());
  int status = 0;
  if (port <= 0) {
    printf("login_timing_bench: the server did not start:\n%s\n", ReadText(log).c_str());
    status = 1;
  } else {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::vector<double> known;
    std::vector<double> unknown;
    FailedLogin(url, folder, "boss");  // warm-up
    for (int i = 0; i < logins; i++) {
      for (auto [name, times] : {std::make_pair("boss", &known), std::make_pair("nobody", &unknown)}) {
        fs::remove_all(data / "login_failures");
        times->push_back(FailedLogin(url, folder, name));
      }
    }
    double baseline = Median(known);
    double figure = Median(unknown);
    printf("login_timing_bench: failed logins, median of %d, %d password-hash rounds\n", logins,
           kDefaultPasswordHashIterations);
    printf("baseline: user name that exists     %8.3f s\n", baseline);
    printf("user name nobody has                %8.3f s\n", figure);
    printf("ratio (nobody / exists)             %8.3f   goal: 0.8 to 1.2\n", figure / baseline);
  }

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
  return status;
}
