// The web server under slow clients: the built QuorlinCL serves its data directory while
// 200 clients send their header blocks and 200 their bodies a byte a second (each one
// that the server closes at its deadline comes back at once), spread over 80 loopback
// addresses. Beside them a normal client asks, one request after another on a new
// connection each, for a static file and for a small dynamic page (a request-handler
// process); printed are its success rate and its median and 99th-percentile latency,
// beside the same client on the idle server (the baseline). The goal: 100 % success and
// a p99 under a second.
//
// Then static throughput: wrk against the server's static file, beside python3's
// http.server serving the same file (the baseline); the goal is at least ten times its
// requests per second. wrk comes from one address, so the bound on connections per
// address is lifted; and it keeps 32 requests going, as many as the server's 32 workers
// (server.maximum_number_of_threads 16) answer at once: beyond the N + 1 that may wait
// for them, the server sheds requests by closing their connections. Without wrk (Debian
// package wrk) that part says so and is left out.
//
// Arguments: [seconds of each client run, default 20] [seconds of each wrk run, default
// 10] [wrk connections, default 32].

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "served_program_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kPage[] = "<html><body><p>A small dynamic page of the benchmark.</p></body></html>\n";

bool SendAll(int handle, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// 200 slow header senders and 200 slow body senders, each sending one byte a second and
// coming back at once when the server closes it.
class SlowLoad {
 public:
  explicit SlowLoad(uint16_t port) : port(port) {}
  ~SlowLoad() { Stop(); }

  void Start() {
    for (int i = 0; i < 400; i++) clients.push_back({-1, i < 200, 0});
    thread = std::thread([this] { Run(); });
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (Client& client : clients)
      if (client.handle >= 0) close(client.handle);
    clients.clear();
  }
  int64_t Reconnects() const { return reconnects.load(); }

 private:
  struct Client {
    int handle;
    bool header;
    int64_t number;
  };

  void Open(Client& client, size_t index) {
    std::string from = "127.0.3." + std::to_string(1 + index / 5);
    client.handle = ConnectLoopback(port, from.c_str());
    if (client.handle < 0) return;
    SendAll(client.handle, client.header ? "GET /static.html HTTP/1.1\r\nHost: b\r\nX-Slow: "
                                         : "POST /?dp=login HTTP/1.1\r\nHost: b\r\nContent-Length: 100000\r\n\r\n");
  }

  void Run() {
    for (size_t i = 0; i < clients.size(); i++) Open(clients[i], i);
    auto nextByte = Clock::now() + std::chrono::seconds(1);
    while (!stop) {
      std::vector<struct pollfd> entries;
      for (const Client& client : clients) entries.push_back({client.handle, POLLIN, 0});
      int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextByte - Clock::now()).count());
      poll(entries.data(), entries.size(), wait < 0 ? 0 : (wait > 100 ? 100 : wait));
      for (size_t i = 0; i < clients.size(); i++) {
        Client& client = clients[i];
        if (client.handle >= 0 && entries[i].revents == 0) continue;
        // Closed by the server (or never opened): a new one takes its place.
        if (client.handle >= 0) {
          char scratch[4096];
          if (recv(client.handle, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) continue;
          close(client.handle);
          reconnects++;
        }
        Open(client, i);
      }
      if (Clock::now() >= nextByte) {
        for (Client& client : clients)
          if (client.handle >= 0) send(client.handle, client.header ? "a" : "b", 1, MSG_NOSIGNAL);
        nextByte += std::chrono::seconds(1);
      }
    }
  }

  uint16_t port;
  std::vector<Client> clients;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reconnects{0};
};

// One request on a new connection; its latency in milliseconds, or -1 when no whole
// "200 OK" reply came within ten seconds.
double TimedRequest(uint16_t port, const std::string& path) {
  auto start = Clock::now();
  int handle = ConnectLoopback(port);
  if (handle < 0) return -1;
  std::string reply;
  bool whole = false;
  if (SendAll(handle, "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")) {
    auto end = start + std::chrono::seconds(10);
    while (Clock::now() < end) {
      struct pollfd entry = {handle, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (poll(&entry, 1, left < 0 ? 0 : left) <= 0) break;
      char chunk[16384];
      ssize_t n = recv(handle, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      reply.append(chunk, static_cast<size_t>(n));
      size_t head = reply.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      size_t at = reply.find("Content-length: ");
      if (at == std::string::npos) at = reply.find("Content-Length: ");
      if (at == std::string::npos || at > head) continue;
      size_t length = std::stoul(reply.substr(at + 16));
      if (reply.size() >= head + 4 + length) {
        whole = true;
        break;
      }
    }
  }
  close(handle);
  if (!whole || reply.compare(0, 15, "HTTP/1.1 200 OK") != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct ClientFigures {
  int64_t asked = 0;
  int64_t answered = 0;
  double p50 = 0;
  double p99 = 0;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// The normal client for the seconds: a static file and the dynamic page in turn.
ClientFigures NormalClient(uint16_t port, int seconds) {
  ClientFigures figures;
  std::vector<double> latencies;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    double ms = TimedRequest(port, figures.asked % 2 == 0 ? "/static.html" : "/?dp=login");
    figures.asked++;
    if (ms >= 0) {
      figures.answered++;
      latencies.push_back(ms);
    }
  }
  figures.p50 = Percentile(latencies, 0.5);
  figures.p99 = Percentile(latencies, 0.99);
  return figures;
}

void PrintClient(const char* name, const ClientFigures& figures) {
  printf("%-40s %6lld requests   success %6.2f %%   p50 %8.1f ms   p99 %8.1f ms\n", name,
         static_cast<long long>(figures.asked),
         figures.asked > 0 ? 100.0 * static_cast<double>(figures.answered) / static_cast<double>(figures.asked) : 0.0,
         figures.p50, figures.p99);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 20;
  int wrkSeconds = argc > 2 ? atoi(argv[2]) : 10;
  int connections = argc > 3 ? atoi(argv[3]) : 32;
  if (seconds <= 0) seconds = 20;
  if (wrkSeconds <= 0) wrkSeconds = 10;
  if (connections <= 0) connections = 32;
  signal(SIGPIPE, SIG_IGN);
  // 400 slow connections and their replacements, on both sides of loopback.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  ServedProgram server;
  if (!server.Copy("quorlin-slow-clients-bench", QUORLIN_CL_PATH, QUORLIN_SOURCE_DIR)) return 1;
  WriteText(server.data / "system.cfg", "system = {\n  setup_done = true\n}\n");
  // wrk's connections all come from 127.0.0.1.
  server.SetPreference("maximum_connections_per_address", "0");
  // A public page, reached without a login.
  WriteText(server.data / "templates" / "login.cfv", kPage);
  std::string file;
  while (file.size() < 2048) file += "<p>0123456789 abcdefghijklmnopqrstuvwxyz</p>\n";
  WriteText(server.data / "WebServerRoot" / "static.html", file);
  if (!server.Start("slow_clients_bench")) {
    server.Stop();
    return 1;
  }
  uint16_t port = static_cast<uint16_t>(server.port);

  printf("slow_clients_bench: %d s per client run; the normal client alternates a 2 KiB static file and a small "
         "dynamic page\n",
         seconds);
  NormalClient(port, 2);  // warm-up
  ClientFigures idle = NormalClient(port, seconds);
  SlowLoad load(port);
  load.Start();
  ClientFigures loaded = NormalClient(port, seconds);
  int64_t reconnects = load.Reconnects();
  load.Stop();
  PrintClient("baseline: normal client, idle server", idle);
  PrintClient("normal client beside 400 slow clients", loaded);
  printf("slow connections closed at their deadlines and opened again: %lld\n", static_cast<long long>(reconnects));
  printf("goal: success 100 %%, p99 under 1000 ms\n\n");

  std::string wrk = access("/usr/bin/wrk", X_OK) == 0 ? "/usr/bin/wrk" : "";
  if (wrk.empty()) {
    printf("static throughput: skipped: needs the Debian package wrk\n");
  } else {
    uint16_t pythonPort = FreePort();
    std::string pythonLog = (server.folder / "python.log").string();
    int pythonFd = open(pythonLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t python = Spawn({"python3", "-m", "http.server", std::to_string(pythonPort), "--bind", "127.0.0.1",
                          "--directory", (server.data / "WebServerRoot").string()},
                         pythonFd, {}, "");
    close(pythonFd);
    for (int i = 0; i < 200 && !PortAnswers(pythonPort); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string path = "/static.html";
    RunWrk(wrk, "http://127.0.0.1:" + std::to_string(port) + path, 2, connections, 4);
    WrkFigures quorlin =
        RunWrk(wrk, "http://127.0.0.1:" + std::to_string(port) + path, wrkSeconds, connections, 4);
    WrkFigures baseline =
        RunWrk(wrk, "http://127.0.0.1:" + std::to_string(pythonPort) + path, wrkSeconds, connections, 4);
    if (python > 0) {
      kill(python, SIGTERM);
      waitpid(python, nullptr, 0);
    }
    printf("static file, wrk %d connections, %d s:\n", connections, wrkSeconds);
    printf("%-40s %10.0f requests/s   p99 %-9s errors %lld\n", "quorlin", quorlin.requestsPerSecond,
           quorlin.p99.c_str(), quorlin.errors);
    printf("%-40s %10.0f requests/s   p99 %-9s errors %lld\n", "baseline: python3 -m http.server",
           baseline.requestsPerSecond, baseline.p99.c_str(), baseline.errors);
    if (baseline.requestsPerSecond > 0)
      printf("quorlin / python3 http.server: %.1fx (goal: at least 10x)\n",
             quorlin.requestsPerSecond / baseline.requestsPerSecond);
  }

  server.Stop();
  return 0;
}
