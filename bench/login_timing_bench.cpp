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

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "served_program_bench_support.h"
#include "web/authentication.h"

namespace fs = std::filesystem;

namespace {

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

  ServedProgram server;
  if (!server.Copy("quorlin-login-timing-bench", QUORLIN_CL_PATH, QUORLIN_SOURCE_DIR)) return 1;
  fs::path data = server.data;
  WriteText(data / "system.cfg", "system = {\n  setup_done = true\n}\n");
  WriteText(data / "users.cfg", "users = {\n  root_admin = {\n    username = \"boss\"\n    password_hash = \"" +
                                    HashPassword("boss-pass") + "\"\n  }\n}\n");
  int status = 0;
  if (!server.Start("login_timing_bench")) {
    status = 1;
  } else {
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    std::vector<double> known;
    std::vector<double> unknown;
    FailedLogin(url, server.folder, "boss");  // warm-up
    // The two kinds take turns, each first every other time.
    for (int i = 0; i < 2 * logins; i++) {
      bool knownName = (i % 2 == 0) == (i / 2 % 2 == 0);
      fs::remove_all(data / "login_failures");
      (knownName ? known : unknown).push_back(FailedLogin(url, server.folder, knownName ? "boss" : "nobody"));
    }
    double baseline = Median(known);
    double figure = Median(unknown);
    printf("login_timing_bench: failed logins, median of %d, %d password-hash rounds\n", logins,
           kDefaultPasswordHashIterations);
    printf("baseline: user name that exists     %8.3f s\n", baseline);
    printf("user name nobody has                %8.3f s\n", figure);
    printf("ratio (nobody / exists)             %8.3f   goal: 0.8 to 1.2\n", figure / baseline);
  }
  server.Stop();
  return status;
}
