// QuorlinService with the real QuorlinCL beside it and a copy of the shipped data
// directory: the service starts the program, whose web server answers on its port, and a
// stop ends both the program's supervisor and its serving process, which leaves
// IPC/Killed. Skips while the program cannot serve yet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "service_test_support.h"

using namespace service_test;

namespace {

// A port nothing listens on at the moment (the system picks it).
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// The first bytes of the answer to a plain GET of "/" ("" when nothing answers).
std::string AnswerFrom(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(request) - 1)) {
      char buffer[256];
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// The processes running the executable at path.
std::vector<pid_t> ProcessesRunning(const fs::path& executable) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == executable) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST(ServiceWithRealProgram, StartsTheWebServerAndStopsItCompletely) {
  ScratchDir scratch;
  fs::path install = scratch.path / "install";
  fs::create_directories(install);
  PlaceExecutable(QUORLIN_SERVICE_PATH, install / "QuorlinService");
  PlaceExecutable(QUORLIN_CL_PATH, install / "QuorlinCL");
  fs::path shippedData = fs::path(QUORLIN_CL_PATH).parent_path() / "VedIvuzidarInfo";
  ASSERT_TRUE(fs::is_directory(shippedData)) << shippedData;
  fs::path data = install / "VedIvuzidarInfo";
  fs::copy(shippedData, data, fs::copy_options::recursive);

  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ServiceProcess service({(install / "QuorlinService").string()}, install,
                         {{"WEB_SERVER_PORT", std::to_string(port)}, {"NO_PROGRESS", "1"}}, scratch.path);

  const std::string notYet = "not available in this build yet";
  bool serving = false, unavailable = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        serving = fs::exists(data / "IPC" / "ServerPort");
        unavailable = service.Out().find(notYet) != std::string::npos ||
                      service.Err().find(notYet) != std::string::npos;
        return serving || unavailable || service.HasExited();
      },
      120))
      << "neither a serving program nor its refusal within two minutes\n"
      << service.Out() << service.Err();
  ASSERT_FALSE(service.HasExited()) << service.Out() << service.Err();
  if (!serving) {
    service.Signal(SIGTERM);
    EXPECT_TRUE(service.WaitForExit());
    GTEST_SKIP() << "QuorlinCL cannot serve in this build yet (its web server says \"" << notYet << "\")";
  }

  std::string announced = ReadFileText(data / "IPC" / "ServerPort");
  EXPECT_EQ(std::atoi(announced.c_str()), port) << announced;
  std::string answer;
  EXPECT_TRUE(WaitUntil([&] {
    answer = AnswerFrom(port);
    return !answer.empty();
  }));
  EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
  EXPECT_FALSE(ProcessesRunning(install / "QuorlinCL").empty());

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForExit(120)) << service.Out() << service.Err();
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_TRUE(fs::exists(data / "IPC" / "Killed"));
  // The supervisor was the service's child and was waited for; the serving process ended
  // before it. Request handlers still finishing may take a moment.
  EXPECT_TRUE(WaitUntil([&] { return ProcessesRunning(install / "QuorlinCL").empty(); }))
      << ProcessesRunning(install / "QuorlinCL").size() << " QuorlinCL processes left";
  EXPECT_EQ(Lines(ReadFileText(install / "QuorlinServiceLog.txt")).back(), "Service stopped");
}

}  // namespace
