// The command, standard-input and subprocess sources read through the log-reading loop
// into a collecting receiver: the same sample gives the same entries as the file source,
// a failing command is an error, and the subprocess reader takes the buffers its parent
// drops, ends on the end marker, and never waits for a parent that is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "core/thread_struct.h"
#include "log/grep_log_source.h"
#include "log/log_entry.h"
#include "log/log_source.h"
#include "log/seen_data.h"
#include "log/stream_log_sources.h"
#include "log/subprocess_log_source.h"
#include "log_processing/log_reading.h"
#include "log_test_support.h"
#include "test_support.h"

namespace {

class LineReceiver : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct*, LogEntry* entry) override { lines.push_back(entry->GetLine()); }
  std::vector<std::string> lines;
};

std::string Combined(const std::string& page) {
  return "192.168.0.7 - - [10/Oct/2000:13:55:36 -0700] \"GET " + page +
         " HTTP/1.0\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"\n";
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Puts a complete file under its final name at once, as the parent of a subprocess
// reader must.
void DropFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temp = path;
  temp += ".partial";
  WriteFile(temp, text);
  std::filesystem::rename(temp, path);
}

class StreamSourceTest : public CombinedProfileTest {
 protected:
  LineReceiver receiver;
  MainTableRowReceiver* previousReceiver = nullptr;
  std::string sample = Combined("/a.html") + Combined("/b.html") + Combined("/c with \"quote\".html");

  void SetUp() override {
    CombinedProfileTest::SetUp();
    previousReceiver = SetMainTableRowReceiver(&receiver);
    config_set_string(ts, profile, "database.options.server.database_directory",
                      (scratch.path / "db").string().c_str());
  }
  void TearDown() override {
    SetMainTableRowReceiver(previousReceiver);
    ts->processLogsInitialized = false;
    ts->processLogsOutput = nullptr;
    ts->parsingServerFeeder = nullptr;
    ForgetSeenDataList();
    CombinedProfileTest::TearDown();
  }

  // The lines of the entries a build would make from the source (the loop owns it).
  std::vector<std::string> Entries(LogSource* source) {
    receiver.lines.clear();
    ReadLog(ts, source, true, false, false);
    return receiver.lines;
  }
  std::vector<std::string> FileSourceEntries(const std::string& name) {
    return Entries(new GrepLogSource(ts, sstring((scratch.path.string() + "/").c_str()), sstring(name.c_str()), false,
                                     false, false));
  }
};

TEST_F(StreamSourceTest, CommandAndStandardInputGiveTheEntriesOfTheFileSource) {
  WriteFile(scratch.path / "sample.log", sample);
  std::vector<std::string> expected = FileSourceEntries("sample.log");
  ASSERT_EQ(expected.size(), 3u);

  std::string command = "cat '" + (scratch.path / "sample.log").string() + "'";
  EXPECT_EQ(Entries(new CommandLogSource(ts, sstring(command.c_str()), false)), expected);

  // Standard input as a pipe whose writer hands over the sample in pieces, then closes.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < sample.size(); at += 50) {
      size_t n = std::min<size_t>(50, sample.size() - at);
      EXPECT_EQ(write(fds[1], sample.data() + at, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  auto* input = new StdinLogSource(ts, false);
  input->input_fd = fds[0];
  std::vector<std::string> fromInput = Entries(input);
  writer.join();
  close(fds[0]);
  EXPECT_EQ(fromInput, expected);
}

TEST_F(StreamSourceTest, ACommandThatFailsIsAnErrorNotAnEmptyLog) {
  struct Case {
    const char* command;
    const char* how;
  };
  for (const Case& c : {Case{"exit 3", "exit status 3"}, Case{"printf 'x\\n'; exit 2", "exit status 2"},
                        Case{"kill -9 $$", "killed by signal 9"},
                        Case{"/nonexistent/program-of-nobody 2>/dev/null", "exit status 127"}}) {
    auto* source = new CommandLogSource(ts, sstring(c.command), false);
    EXPECT_EQ(RaisedMessage(ts, [&] { Entries(source); }), "$lang_messages.ERROR_COMMAND_FAILED") << c.command;
    std::string text = RaisedText(ts, [&] { Entries(new CommandLogSource(ts, sstring(c.command), false)); });
    EXPECT_NE(text.find(c.how), std::string::npos) << text;
    EXPECT_EQ(text.rfind("The command '", 0), 0u) << text;
  }
  // Where an empty log is allowed, a command that succeeds without output is one; a
  // failing command still is not.
  config_set_string(ts, profile, "log.processing.allow_empty_log_source", "true");
  RefreshConfigCaches(ts);
  EXPECT_EQ(RaisedText(ts, [&] { EXPECT_TRUE(Entries(new CommandLogSource(ts, sstring("true"), false)).empty()); }),
            "<nothing raised>");
  EXPECT_EQ(RaisedMessage(ts, [&] { Entries(new CommandLogSource(ts, sstring("false"), false)); }),
            "$lang_messages.ERROR_COMMAND_FAILED");
}

TEST_F(StreamSourceTest, SubprocessReaderTakesEveryBufferAndEndsOnTheEndMarker) {
  std::filesystem::path folder = scratch.path / "buffers";
  std::filesystem::create_directory(folder);
  std::vector<std::string> buffers = {Combined("/1.html") + Combined("/2.html"), Combined("/3.html")};
  // The parent: the next buffer only once the reader has deleted the one before, then
  // the end marker.
  std::thread parent([&] {
    for (const std::string& buffer : buffers) {
      while (std::filesystem::exists(folder / "logdata.log")) std::this_thread::yield();
      DropFile(folder / "logdata.log", buffer);
    }
    while (std::filesystem::exists(folder / "logdata.log")) std::this_thread::yield();
    DropFile(folder / "no_more_log_data", "");
  });
  std::vector<std::string> lines = Entries(new SubprocessLogSource(ts, sstring(folder.string().c_str())));
  parent.join();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("/1.html"), std::string::npos);
  EXPECT_NE(lines[2].find("/3.html"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "logdata.log"));

  // A buffer and the end marker found together: the buffer is read first.
  DropFile(folder / "logdata.log", Combined("/last.html"));
  lines = Entries(new SubprocessLogSource(ts, sstring(folder.string().c_str())));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("/last.html"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "logdata.log"));
}

TEST_F(StreamSourceTest, SubprocessReaderStopsWhenItsParentIsGone) {
  std::filesystem::path folder = scratch.path / "orphan";
  std::filesystem::create_directory(folder);
  // A parent that has ended (and been reaped) before saying that no more data follows.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  auto* source = new SubprocessLogSource(ts, sstring(folder.string().c_str()));
  source->parent_pid = gone;
  EXPECT_EQ(RaisedMessage(ts, [&] { Entries(source); }), "$lang_messages.ERROR_SUBPROCESS_PARENT_GONE");
}

TEST_F(StreamSourceTest, SubprocessCancelFileEndsTheReaderWithCodeZero) {
  std::filesystem::path folder = scratch.path / "cancelled";
  std::filesystem::create_directory(folder);
  WriteFile(folder / "cancel", "");
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SubprocessLogSource source(ts, sstring(folder.string().c_str()));
        char buffer[64];
        source.Open();
        source.LowLevelRead(&source.read_state, buffer, 63);
        _exit(5);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style.c_str());
}

}  // namespace
