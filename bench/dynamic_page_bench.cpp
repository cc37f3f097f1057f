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

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "served_program_bench_support.h"

namespace fs = std::filesystem;

namespace {

const char kPage[] = "<html><body><p>A trivial dynamic page of the benchmark.</p></body></html>\n";

WrkFigures RunWrk(const std::string& wrk, int port, const std::string& path, int seconds, int connections) {
  return ::RunWrk(wrk, "http://127.0.0.1:" + std::to_string(port) + path, seconds, connections, 2);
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

  ServedProgram server;
  if (!server.Copy("quorlin-dynamic-page-bench", QUORLIN_CL_PATH, QUORLIN_SOURCE_DIR)) return 1;
  fs::path data = server.data;
  WriteText(data / "system.cfg", "system = {\n  setup_done = true\n}\n");
  // A public page, since logging in is not part of the build yet.
  WriteText(data / "templates" / "login.cfv", kPage);
  WriteText(data / "WebServerRoot" / "static.html", kPage);
  if (!server.Start("dynamic_page_bench")) {
    server.Stop();
    return 1;
  }
  int port = server.port;

  printf("dynamic_page_bench: %d s per run, %d connections, %zu-byte page\n", seconds, connections, sizeof(kPage) - 1);
  // Warm-up of both (the data directory's files in the page cache).
  RunWrk(wrk, port, "/static.html", 2, connections);
  RunWrk(wrk, port, "/?dp=login", 2, connections);
  WrkFigures baseline = RunWrk(wrk, port, "/static.html", seconds, connections);
  WrkFigures page = RunWrk(wrk, port, "/?dp=login", seconds, connections);
  Print("baseline: static file", baseline);
  Print("dynamic page (handler process)", page);
  printf("goal: dynamic page p50 under 20ms\n");

  server.Stop();
  return 0;
}
