// The service frame in the test's own process: control requests and the events they
// give, signals turned into requests on the service's thread, the trace line's limit,
// and how the data folder is found.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "service/my_service.h"
#include "service/nt_service.h"
#include "service_test_support.h"

using namespace service_test;

namespace {

// Drives a CNTService subclass inside the test process and compares everything it records with
// exact lists. The control code table calls Handler directly after MarkRunning, while the signal
// and start-up tests go through ServiceMain, which calls OnInit and then Run before it returns.
// The recorded lists are never cleared, so each case makes its own service. The trace tests read
// back what reaches file descriptor 2, and the data folder tests give FindServiceDataFolder a
// fresh scratch installation folder each time.
class RecordingService : public CNTService {
 public:
  RecordingService() : CNTService("TestService") {}

  // Keeps the event id alone; the type and the three strings are dropped, so the tests say nothing
  // about an event's wording.
  void ReportServiceEvent(ServiceEventType, int eventId, const char*, const char*, const char*) override {
    events.push_back(eventId);
  }
  bool OnInit() override {
    calls.push_back("OnInit");
    return initResult;
  }
  void OnStop() override { calls.push_back("OnStop"); }
  // The result decides whether the code counts as known: in the table below 128 is accepted
  // without an event, while 129 is refused and gives kEventBadControl.
  bool OnUserControl(uint32_t code) override {
    calls.push_back("OnUserControl " + std::to_string(code));
    return code == kServiceControlUserFirst;
  }
  // The state is taken here because ServiceMain has already moved on to kStopped by the time the
  // test can look. Without a body Run returns at once; calling an empty std::function would throw.
  void Run() override {
    calls.push_back("Run");
    stateInRun = Status().currentState;
    if (body) body(*this);
  }

  // Stands in for the start that ServiceMain would make, so that Handler can be tested alone and a
  // stop can be seen to turn IsRunning false.
  void MarkRunning() { running_.store(true); }
  using CNTService::WaitForControl;

  std::vector<int> events;
  std::vector<std::string> calls;
  bool initResult = true;
  ServiceState stateInRun = ServiceState::kStopped;
  std::function<void(RecordingService&)> body;
};

TEST(ServiceFrame, ControlCodesGiveTheirCallsAndEvents) {
  struct Case {
    uint32_t code;
    std::vector<std::string> calls;
    std::vector<int> events;
  };
  // Codes 6 and 127 are reported as bad without reaching OnUserControl; from 128 on the service is
  // asked first. Pause, interrogate and shutdown give neither a call nor an event, and only stop
  // ends the running state.
  const Case cases[] = {
      {kServiceControlStop, {"OnStop"}, {kEventStopped}},
      {kServiceControlPause, {}, {}},
      {kServiceControlInterrogate, {}, {}},
      {kServiceControlShutdown, {}, {}},
      {6, {}, {kEventBadControl}},
      {127, {}, {kEventBadControl}},
      {128, {"OnUserControl 128"}, {}},
      {129, {"OnUserControl 129"}, {kEventBadControl}},
  };
  for (const Case& c : cases) {
    RecordingService service;
    service.MarkRunning();
    service.Handler(c.code);
    EXPECT_EQ(service.calls, c.calls) << c.code;
    EXPECT_EQ(service.events, c.events) << c.code;
    EXPECT_EQ(service.IsRunning(), c.code != kServiceControlStop) << c.code;
  }
  RecordingService stopped;
  stopped.MarkRunning();
  stopped.Handler(kServiceControlStop);
  // Handler alone gets no further than kStopPending; the next test sees kStopped after ServiceMain
  // has returned.
  EXPECT_EQ(stopped.Status().currentState, ServiceState::kStopPending);
}

TEST(ServiceFrame, SignalsBecomeControlRequestsHandledOnTheServiceThread) {
  struct sigaction before;
  // With a null new action sigaction only reads the present one, kept for the comparison at the
  // end.
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);

  RecordingService service;
  service.body = [](RecordingService& s) {
    // raise returns only after the handler has run, so a call made inside the handler would be
    // recorded before "raised". Two equal signals must also give two calls, not one.
    raise(SIGUSR1);
    raise(SIGUSR1);
    // Nothing is handled inside the signal handler itself.
    s.calls.push_back("raised");
    s.WaitForControl(0);
    raise(SIGTERM);
    while (s.IsRunning()) s.WaitForControl(5000);
  };
  service.ServiceMain(0, nullptr);

  // Both user requests come after "raised" and before OnStop, so requests are handled in the order
  // they were raised.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"OnInit", "Run", "raised", "OnUserControl 128",
                                                      "OnUserControl 128", "OnStop"}));
  EXPECT_EQ(service.events, (std::vector<int>{kEventRunning, kEventStopped}));
  EXPECT_EQ(service.stateInRun, ServiceState::kRunning);
  EXPECT_EQ(service.Status().currentState, ServiceState::kStopped);
  EXPECT_EQ(service.ExitCode(), 0);

  // The process's signal handling is as it was.
  struct sigaction after;
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ServiceFrame, FailedInitialisationStopsWithAFailingExitCode) {
  RecordingService service;
  // A false OnInit must keep Run from being called, and the only event is kEventInitFailed, with
  // neither running nor stopped reported.
  service.initResult = false;
  service.ServiceMain(0, nullptr);
  EXPECT_EQ(service.calls, std::vector<std::string>{"OnInit"});
  EXPECT_EQ(service.events, std::vector<int>{kEventInitFailed});
  EXPECT_EQ(service.Status().currentState, ServiceState::kStopped);
  EXPECT_NE(service.ExitCode(), 0);
}

// What the service writes to standard error while f runs.
std::string CapturedStandardError(const std::function<void()>& f) {
  ScratchDir dir;
  std::string path = (dir.path / "stderr.txt").string();
  // Text buffered earlier goes to the real standard error first; otherwise it would land in the
  // captured file.
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 2);
  // Descriptor 2 keeps the file open from here on, so the first descriptor is no longer needed.
  close(fd);
  f();
  // Flushed while descriptor 2 still leads to the file, so that buffered output of f is not sent
  // to the real standard error instead.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return ReadFileText(path);
}

TEST(ServiceFrame, TraceLinesAreCutAt1024Bytes) {
  RecordingService service;
  // The prefix holds the id of the calling thread, which is this one because the lambda runs
  // directly in CapturedStandardError.
  std::string prefix = "[TestService](" + std::to_string(gettid()) + "): ";
  std::string shortLine = CapturedStandardError([&] { service.TraceServiceMessage("code %d", 42); });
  EXPECT_EQ(shortLine, prefix + "code 42\n");

  std::string longText(5000, 'x');
  std::string longLine = CapturedStandardError([&] { service.TraceServiceMessage("%s", longText.c_str()); });
  // The limit counts the prefix and the line end too. With a five-digit thread id the prefix is 22
  // bytes, so 1024 - 1 - 22 = 1001 of the 5000 x's remain.
  ASSERT_EQ(longLine.size(), kMaxTraceLineBytes);
  EXPECT_EQ(longLine.rfind(prefix, 0), 0u);
  EXPECT_EQ(longLine.back(), '\n');
  EXPECT_EQ(longLine.substr(prefix.size(), longLine.size() - prefix.size() - 1),
            std::string(kMaxTraceLineBytes - 1 - prefix.size(), 'x'));

  // A message that just fits is kept whole.
  std::string fits(kMaxTraceLineBytes - 1 - prefix.size(), 'y');
  EXPECT_EQ(CapturedStandardError([&] { service.TraceServiceMessage("%s", fits.c_str()); }), prefix + fits + "\n");
}

TEST(ServiceDataFolder, LocationFileRules) {
  struct Case {
    const char* content;  // null: no location file
    std::string expected;  // relative: under the installation folder
  };
  // Only the first line counts, so an empty one gives the default folder even when a path follows.
  // A trailing slash is dropped, backslashes become slashes, and a relative path is joined to the
  // installation folder without resolving its "..".
  const Case cases[] = {
      {nullptr, "VedIvuzidarInfo"},
      {"/srv/quorlin data\r\n", "/srv/quorlin data"},
      {"/srv/quorlin\n/second/line\n", "/srv/quorlin"},
      {"/srv/quorlin/\r\n", "/srv/quorlin"},
      {"", "VedIvuzidarInfo"},
      {"\r\n", "VedIvuzidarInfo"},
      {"\n/srv/later\n", "VedIvuzidarInfo"},
      {"data/here\n", "data/here"},
      {"..\\shared\\data\r\n", "../shared/data"},
      {"/srv/no-line-end", "/srv/no-line-end"},
  };
  for (const Case& c : cases) {
    ScratchDir install;
    if (c.content != nullptr) WriteText(install.path / "VedIvuzidarInfoDirLoc", c.content);
    ServiceLog log;
    std::string found = FindServiceDataFolder(install.str(), log);
    std::string expected = c.expected[0] == '/' ? c.expected : install.str() + "/" + c.expected;
    EXPECT_EQ(found, expected) << (c.content ? c.content : "(none)");
  }
}

TEST(ServiceDataFolder, EachTrimmedLineEndIsLogged) {
  ScratchDir install;
  WriteText(install.path / "VedIvuzidarInfoDirLoc", "/data\r\n");
  ServiceLog log;
  ASSERT_TRUE(log.Open((install.path / "log.txt").string()));
  FindServiceDataFolder(install.str(), log);
  log.Close();
  std::vector<std::string> lines = Lines(ReadFileText(install.path / "log.txt"));
  // The content is logged before trimming, so its own LF followed by the log's line end makes the
  // empty line. Then LF and CR go one at a time, with the remaining text logged after each.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "vedIvuzidarInfoDirLocPathname: " + install.str() + "/VedIvuzidarInfoDirLoc",
                       "vedIvuzidarInfoDirLocPathname exists; reading it",
                       "Read contents of VedIvuzidarInfoDirLoc: /data\r",
                       "",
                       "Trimmed CR or LF: /data\r",
                       "Trimmed CR or LF: /data",
                       "Final location of VedIvuzidarInfo: /data",
                   }));
}

}  // namespace
