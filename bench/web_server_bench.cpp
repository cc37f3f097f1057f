// Throughput of the web server's serving process: wrk keeps 100 connections busy with
// requests for a 2 KiB page, which a handler in the serving process answers through the
// ordinary response path (SendHeader and Output), with 64 as
// server.maximum_number_of_threads (128 workers). The baseline is nginx serving the same
// bytes as a static file on loopback, started by this program with a configuration and
// prefix of its own in a temporary folder. Printed for both: requests per second, the
// 99th-percentile latency, wrk's error count (socket errors and non-2xx answers) and
// the resident memory; for the Quorlin server also the memory right after the warm-up,
// which must stay where it is.
//
// Then static files: a 40 KiB PNG under WebServerRoot, which the serving process sends
// itself, requested plainly (200 with the file) and with If-None-Match carrying the
// server's own Etag (304 without a body), beside nginx serving the same file with its
// own Etag.
//
// Needs the Debian packages wrk and nginx (nginx-light will do); without them it says so
// and ends. Arguments: [seconds per run, default 60] [connections, default 100].

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "served_program_bench_support.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "core/ipc_files.h"
#include "core/thread_struct.h"
#include "web/http_server.h"
#include "web/server_util.h"

namespace fs = std::filesystem;

namespace {


const std::string& Page() {
  static const std::string page = [] {
    std::string text = "<html><head><title>Quorlin benchmark page</title></head><body>\n";
    while (text.size() < 2048 - 16) text += "<p>0123456789 abcdefghijklmnopqrstuvwxyz</p>\n";
    text.resize(2048 - 15);
    text += "\n</body></html>";
    return text;
  }();
  return page;
}

bool BenchPage(ThreadStruct* ts, const HTTPRequestText& request, PISocket* connection, const sstring& peer) {
  // Everything else (the image) goes on to the static files.
  if (request.headers.compare(0, 15, "GET /page.html ") != 0) return false;
  SendHeader(ts, "200 OK", "text/html", static_cast<int64_t>(Page().size()), true, false);
  ts->Output(Page().c_str());
  return true;
}

const char kImageName[] = "bench.png";

// A 40 KiB PNG-shaped file: the signature, then bytes that do not compress.
const std::string& Image() {
  static const std::string image = [] {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    uint32_t x = 2463534242u;
    while (bytes.size() < 40 * 1024) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes += static_cast<char>(x & 0xff);
    }
    return bytes;
  }();
  return image;
}

void WriteImage(const fs::path& folder) {
  std::ofstream(folder / kImageName, std::ios::binary) << Image();
  fs::permissions(folder / kImageName, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
}

std::string FindProgram(const std::vector<std::string>& candidates) {
  for (const std::string& name : candidates) {
    if (name.find('/') != std::string::npos) {
      if (access(name.c_str(), X_OK) == 0) return name;
      continue;
    }
    const char* path = getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      std::string full = folder + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
  }
  return std::string();
}

// Resident memory of the processes, in KiB.
int64_t ResidentKiB(const std::vector<pid_t>& pids) {
  int64_t total = 0;
  for (pid_t pid : pids) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) total += std::stoll(line.substr(6));
  }
  return total;
}

std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<pid_t> pids{root};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("PPid:", 0) == 0 && std::stol(line.substr(5)) == root) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The Etag header value (quotes included) of the server's answer to a HEAD request for
// the path; "" when there is none.
std::string EtagOf(uint16_t port, const std::string& path) {
  int handle = ConnectLoopback(port);
  std::string reply;
  if (handle >= 0) {
    std::string request = "HEAD " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(handle, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      ssize_t n;
      while ((n = read(handle, chunk, sizeof(chunk))) > 0) reply.append(chunk, static_cast<size_t>(n));
    }
  }
  if (handle >= 0) close(handle);
  std::istringstream lines(reply);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 6 && strncasecmp(line.c_str(), "etag: ", 6) == 0) return line.substr(6);
    if (line.empty()) break;
  }
  return std::string();
}

// One wrk run against the path, with an extra request header line when one is given.
WrkFigures RunWrk(const std::string& wrk, uint16_t port, int seconds, int connections,
                  const std::string& path = "/page.html", const std::string& header = "") {
  return ::RunWrk(wrk, "http://127.0.0.1:" + std::to_string(port) + path, seconds, connections, 4, header);
}

// The image runs against one server: a warm-up, then 200 and 304.
struct ImageFigures {
  WrkFigures full;
  WrkFigures notModified;
  std::string etag;
};

ImageFigures RunImage(const std::string& wrk, uint16_t port, int seconds, int connections) {
  ImageFigures figures;
  std::string path = std::string("/") + kImageName;
  figures.etag = EtagOf(port, path);
  RunWrk(wrk, port, seconds / 10 > 2 ? seconds / 10 : 2, connections, path);
  figures.full = RunWrk(wrk, port, seconds, connections, path);
  figures.notModified = RunWrk(wrk, port, seconds, connections, path, "If-None-Match: " + figures.etag);
  return figures;
}

void Print(const char* name, const WrkFigures& figures, const std::string& memory) {
  printf("%-22s %12.0f requests/s   p99 %-9s errors %-6lld %s\n", name, figures.requestsPerSecond, figures.p99.c_str(),
         figures.errors, memory.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  int connections = argc > 2 ? atoi(argv[2]) : 100;
  if (seconds <= 0) seconds = 60;
  if (connections <= 0) connections = 100;
  signal(SIGPIPE, SIG_IGN);
  std::string wrk = FindProgram({"wrk"});
  std::string nginx = FindProgram({"nginx", "/usr/sbin/nginx"});
  if (wrk.empty() || nginx.empty()) {
    printf("web_server_bench: skipped: needs the Debian packages wrk and nginx (%s missing)\n",
           wrk.empty() ? "wrk" : "nginx");
    return 0;
  }

  std::string templ = (fs::temp_directory_path() / "quorlin-web-bench-XXXXXX").string();
  fs::path root = mkdtemp(templ.data());
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);

  // ---- The Quorlin server, in this process ----
  fs::path data = root / "VedIvuzidarInfo";
  fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", data, fs::copy_options::recursive);
  WriteImage(data / "WebServerRoot");
  GlobalsStruct* gs = NewBenchGlobals();
  ThreadStruct* ts = new ThreadStruct(gs);
  gs->firstThreadStruct = ts;
  set_log_analysis_info_directory_from_option(ts, sstring(data.c_str()));
  gs->CreateConfigRoots(ts);
  config_set_string(ts, gs->preferences, "server.server_hostname", "127.0.0.1");
  config_set_string(ts, gs->preferences, "server.maximum_number_of_threads", "64");
  // wrk's connections all come from 127.0.0.1.
  config_set_string(ts, gs->preferences, "server.maximum_connections_per_address", "0");
  SetInProcessRequestHandler(BenchPage);
  int listener = StartListening(ts, 0, false);
  uint16_t quorlinPort = gs->webServerPort;
  BeginServing(ts, listener);
  StartConnectionWorkers(ts);
  ThreadStruct* acceptTs = new ThreadStruct(gs);
  std::thread acceptThread([acceptTs, listener] { AcceptConnections(acceptTs, listener); });

  // A short warm-up (threads, buffers, connections), then the memory it left.
  RunWrk(wrk, quorlinPort, seconds / 10 > 2 ? seconds / 10 : 2, connections);
  int64_t warm = ResidentKiB({getpid()});
  WrkFigures quorlin = RunWrk(wrk, quorlinPort, seconds, connections);
  int64_t after = ResidentKiB({getpid()});
  ImageFigures quorlinImage = RunImage(wrk, quorlinPort, seconds, connections);
  StopServing(ts);
  acceptThread.join();

  // ---- nginx with the same bytes ----
  fs::path html = root / "html";
  fs::create_directories(html);
  fs::permissions(html, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(html / "page.html", std::ios::binary) << Page();
  WriteImage(html);
  fs::permissions(html / "page.html", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
  uint16_t nginxPort = FreePort();
  std::ofstream(root / "nginx.conf") << "daemon off;\nworker_processes auto;\npid " << (root / "nginx.pid").string()
                                     << ";\nerror_log " << (root / "error.log").string()
                                     << ";\nevents { worker_connections 4096; }\n"
                                        "http {\n  access_log off;\n  default_type text/html;\n  server {\n"
                                        "    listen 127.0.0.1:"
                                     << nginxPort << ";\n    root " << html.string() << ";\n  }\n}\n";
  pid_t nginxPid = Spawn({nginx, "-p", root.string(), "-c", (root / "nginx.conf").string(), "-e",
                          (root / "error.log").string()},
                         -1, {}, "");
  WrkFigures baseline;
  ImageFigures nginxImage;
  std::string nginxMemory = "not started";
  if (nginxPid > 0) {
    for (int i = 0; i < 200 && !PortAnswers(nginxPort); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RunWrk(wrk, nginxPort, seconds / 10 > 2 ? seconds / 10 : 2, connections);
    baseline = RunWrk(wrk, nginxPort, seconds, connections);
    nginxImage = RunImage(wrk, nginxPort, seconds, connections);
    nginxMemory = "RSS " + std::to_string(ResidentKiB(ProcessTree(nginxPid)) / 1024) + " MiB (all processes)";
    kill(nginxPid, SIGQUIT);
    waitpid(nginxPid, nullptr, 0);
  }

  printf("web server: %s per page, %d connections, %d s per run, 2 KiB page\n", "one request", connections, seconds);
  Print("quorlin (N = 64)", quorlin,
        "RSS after warm-up " + std::to_string(warm / 1024) + " MiB, at the end " + std::to_string(after / 1024) +
            " MiB");
  Print("nginx (baseline)", baseline, nginxMemory);
  if (baseline.requestsPerSecond > 0)
    printf("quorlin / nginx requests/s: %.2f (target: at least 0.50)\n",
           quorlin.requestsPerSecond / baseline.requestsPerSecond);

  printf("\nstatic file: a 40 KiB PNG, %d connections, %d s per run (Etag quorlin %s, nginx %s)\n", connections, seconds,
         quorlinImage.etag.c_str(), nginxImage.etag.c_str());
  Print("quorlin png 200", quorlinImage.full, "");
  Print("nginx png 200 (base)", nginxImage.full, "");
  if (nginxImage.full.requestsPerSecond > 0)
    printf("quorlin / nginx requests/s, png 200: %.2f (target: at least 0.50)\n",
           quorlinImage.full.requestsPerSecond / nginxImage.full.requestsPerSecond);
  Print("quorlin png 304", quorlinImage.notModified, "");
  Print("nginx png 304 (base)", nginxImage.notModified, "");
  if (nginxImage.notModified.requestsPerSecond > 0)
    printf("quorlin / nginx requests/s, png 304: %.2f (target: at least 0.50)\n",
           quorlinImage.notModified.requestsPerSecond / nginxImage.notModified.requestsPerSecond);
  if (quorlinImage.full.requestsPerSecond == 0 || quorlinImage.notModified.requestsPerSecond == 0)
    printf("wrk said (png 200):\n%s\nwrk said (png 304):\n%s\n", quorlinImage.full.raw.c_str(),
           quorlinImage.notModified.raw.c_str());
  if (quorlin.requestsPerSecond == 0 || getenv("WEB_BENCH_SHOW_WRK") != nullptr) printf("wrk said:\n%s\n", quorlin.raw.c_str());

  SetInProcessRequestHandler(nullptr);
  delete acceptTs;
  fs::remove_all(root);
  return 0;
}
