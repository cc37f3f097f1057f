// The schedule check inside the process: which entries a local time matches, once per
// minute, the reading of schedule.cfg, entries that fail, and the refusals of the action
// run_scheduler_task. The check's clock is a parameter here, so nothing depends on when
// the tests run; starting the runs is replaced by a list of the names started.

#include "control/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/config_lookup.h"
#include "core/file_lock.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Seconds since 1970 of a local time (January: no daylight-saving change near it).
int64_t LocalTime(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

struct tm LocalParts(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

std::string Entry(const std::string& name, const std::string& disabled, const std::string& month,
                  const std::string& day, const std::string& hour, const std::string& minute) {
  return "  " + name + " = {\n    disabled = \"" + disabled + "\"\n    month = \"" + month + "\"\n    day = \"" + day +
         "\"\n    hour = \"" + hour + "\"\n    minute = \"" + minute + "\"\n    actions = {\n    }\n  }\n";
}

class SchedulerTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  std::unique_ptr<DataDirectoryContext> context;
  std::vector<std::string> started;
  int64_t fileStamp = 1700000000;

  ThreadStruct* ts() {
    if (!context) context = std::make_unique<DataDirectoryContext>(data);
    return context->ts;
  }

  // Writes schedule.cfg with a modification time of its own, so that a rewrite is seen
  // as a change however quickly it follows the last one.
  void WriteSchedule(const std::string& entries) {
    fs::path file = fs::path(data) / "schedule.cfg";
    WriteFileText(file, "schedule = {\n" + entries + "}\n");
    struct timespec times[2] = {{fileStamp, 0}, {fileStamp, 0}};
    fileStamp += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  std::vector<std::string> Check(int64_t when) {
    started.clear();
    std::vector<std::string> failed;
    for (const sstring& name : CheckScheduleAt(ts(), when, [this](ThreadStruct*, const sstring& entry) {
           started.push_back(entry.text);
         }))
      failed.push_back(name.text);
    return failed;
  }
};

using Names = std::vector<std::string>;

TEST_F(SchedulerTest, PatternsMatchMonthDayWeekdayHourAndMinute) {
  // 15 January 2024 was a Monday; the 14th a Sunday.
  struct tm monday = LocalParts(LocalTime(2024, 1, 15, 10, 30));
  struct tm sunday = LocalParts(LocalTime(2024, 1, 14, 10, 30));
  struct Case {
    const char* month;
    const char* day;
    const char* hour;
    const char* minute;
    bool onMonday;
    bool onSunday;
  } cases[] = {
      {"*", "*", "*", "*", true, true},
      {"1", "*", "10", "30", true, true},
      {"2", "*", "*", "*", false, false},
      {"*", "monday", "*", "*", true, false},
      {"*", "Monday", "*", "*", true, false},
      {"*", "FRIDAY", "*", "*", false, false},
      {"*", "15", "*", "*", true, false},       // the 15th whatever the weekday
      {"*", "14", "*", "*", false, true},
      {"*", "0", "*", "*", false, true},        // "0" means Sunday
      {"*", "someday", "*", "*", false, true},  // so does an unknown word
      {"*", "*", "11", "*", false, false},
      {"*", "*", "*", "31", false, false},
      {"*", "*", "10", "30", true, true},
  };
  for (const Case& c : cases) {
    std::string text = "e = {\n month = \"" + std::string(c.month) + "\"\n day = \"" + c.day + "\"\n hour = \"" +
                       c.hour + "\"\n minute = \"" + c.minute + "\"\n}\n";
    ConfigNode* entry = new_ConfigNode_named(ts(), nullptr, "e");
    ParseConfigText(ts(), entry, text.c_str(), "test", CFG_MODE_DEFAULT);
    EXPECT_EQ(ScheduleEntryMatches(ts(), entry, monday), c.onMonday) << c.month << " " << c.day << " " << c.hour << " " << c.minute;
    EXPECT_EQ(ScheduleEntryMatches(ts(), entry, sunday), c.onSunday) << c.month << " " << c.day << " " << c.hour << " " << c.minute;
    delete_ConfigNode(ts(), entry);
  }
}

TEST_F(SchedulerTest, AnEntryStartsOnceAtTheFirstCheckOfEachMatchingMinute) {
  WriteSchedule(Entry("hourly", "false", "*", "*", "*", "0") + Entry("never", "t", "*", "*", "*", "*") +
                Entry("always", "yes", "*", "*", "*", "*"));
  EXPECT_EQ(Check(LocalTime(2024, 1, 15, 10, 0, 5)), Names{});
  // "t" disables an entry; "yes" does not.
  EXPECT_EQ(started, (Names{"hourly", "always"}));
  EXPECT_EQ(Check(LocalTime(2024, 1, 15, 10, 0, 40)), Names{});
  EXPECT_EQ(started, Names{});
  Check(LocalTime(2024, 1, 15, 10, 1, 0));
  EXPECT_EQ(started, Names{"always"});
  Check(LocalTime(2024, 1, 15, 11, 0, 59));
  EXPECT_EQ(started, (Names{"hourly", "always"}));
}

TEST_F(SchedulerTest, TheScheduleIsReadAgainOnlyWhileAMinuteLeftNoEntryChecked) {
  // Nothing enabled: the minute stays open, and a change within it is seen.
  WriteSchedule(Entry("off", "true", "*", "*", "*", "*"));
  Check(LocalTime(2024, 1, 15, 10, 0, 5));
  EXPECT_EQ(started, Names{});
  WriteSchedule(Entry("off", "true", "*", "*", "*", "*") + Entry("added", "false", "*", "*", "*", "*"));
  Check(LocalTime(2024, 1, 15, 10, 0, 30));
  EXPECT_EQ(started, Names{"added"});
  // That minute is done now: a further change waits for the next one.
  WriteSchedule(Entry("later", "false", "*", "*", "*", "*"));
  Check(LocalTime(2024, 1, 15, 10, 0, 50));
  EXPECT_EQ(started, Names{});
  Check(LocalTime(2024, 1, 15, 10, 1, 0));
  EXPECT_EQ(started, Names{"later"});
  // A schedule file that is gone leaves the entries read last.
  fs::remove(fs::path(data) / "schedule.cfg");
  Check(LocalTime(2024, 1, 15, 10, 2, 0));
  EXPECT_EQ(started, Names{"later"});
}

// An edit that keeps the size and falls within the same second of the file's times (a
// coarse clock, a quick editor, or an edit that puts the old time back) is seen all the
// same: the schedule is told changed by its text, not by its modification time.
TEST_F(SchedulerTest, AnEditThatKeepsTheFilesSizeAndTimeIsSeen) {
  fs::path file = fs::path(data) / "schedule.cfg";
  auto write = [&](const std::string& entries) {
    WriteFileText(file, "schedule = {\n" + entries + "}\n");
    struct timespec times[2] = {{fileStamp, 0}, {fileStamp, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  write(Entry("first", "false", "*", "*", "*", "*"));
  const auto size = fs::file_size(file);
  Check(LocalTime(2024, 1, 15, 10, 0));
  EXPECT_EQ(started, Names{"first"});
  write(Entry("other", "false", "*", "*", "*", "*"));
  ASSERT_EQ(fs::file_size(file), size);
  Check(LocalTime(2024, 1, 15, 10, 1));
  EXPECT_EQ(started, Names{"other"});
  // Turned off, the same length again.
  write(Entry("others", "true", "*", "*", "*", "*"));
  ASSERT_EQ(fs::file_size(file), size);
  Check(LocalTime(2024, 1, 15, 10, 2));
  EXPECT_EQ(started, Names{});
}

// Another program rewrites preferences.cfg in place, slowly, while the server starts:
// the serving process reads it emptied, and its scheduler would run its whole life with
// no preferences (no session-cache clean-up, which needs the session time-out). Each
// beat reads the file again by its text: the whole file, once written, is what it uses.
// A text that does not parse (a write caught half done) is reported with the parser's
// message, once, and the last good tree stays until the file is mended.
TEST_F(SchedulerTest, PreferencesReadWhileAnotherProgramRewroteThemInPlaceAreReadAgainWhole) {
  const fs::path file = fs::path(data) / "preferences.cfg";
  const std::string whole = ReadFileText(file);
  const std::string timeout = "server_session_timeout = \"3600\"";
  ASSERT_NE(whole.find(timeout), std::string::npos);
  ASSERT_GT(whole.size(), 4096u);
  auto sessionTimeout = [&]() {
    sstring value;
    return LookupConfigValue(ts(), "preferences.security.server_session_timeout", value) ? std::string(value.text)
                                                                                         : std::string("(none)");
  };
  // The slow writer has emptied the file when the process starts and reads it.
  WriteFileText(file, "");
  ASSERT_EQ(sessionTimeout(), "(none)");
  ReadPreferences(ts());
  EXPECT_EQ(sessionTimeout(), "(none)");
  // The writer ends: the next beat reads the whole file.
  WriteFileText(file, whole);
  ReadPreferences(ts());
  EXPECT_EQ(sessionTimeout(), "3600");

  // Caught after a page of the next in-place write: reported, and the good tree stays.
  WriteFileText(file, whole.substr(0, 4096));
  bool raised = false;
  try {
    ReadPreferences(ts());
  } catch (const sstring& error) {
    raised = true;
    // The parser's own message, as a start that reads the cut file gives.
    EXPECT_NE(std::string(error.text).find("The configuration text ended"), std::string::npos) << error.text;
    EXPECT_NE(std::string(error.text).find("preferences.cfg"), std::string::npos) << error.text;
    ts()->ClearError();
  }
  EXPECT_TRUE(raised) << "a cut preferences file was taken without a word";
  EXPECT_EQ(sessionTimeout(), "3600");
  // Reported once, not at every beat.
  EXPECT_NO_THROW(ReadPreferences(ts()));
  // Mended (as a program that writes by rename does), with another time-out.
  std::string mended = whole;
  mended.replace(mended.find(timeout), timeout.size(), "server_session_timeout = \"60\"");
  ReplaceFileText(file, mended);
  ReadPreferences(ts());
  EXPECT_EQ(sessionTimeout(), "60");
}

TEST_F(SchedulerTest, AnOverlayAddedChangedOrRemovedAloneIsTakenAndABrokenOneKeepsTheLastGoodTree) {
  const fs::path overlay = fs::path(data) / "preferences.cfga";
  ASSERT_FALSE(fs::exists(overlay));
  const std::string base = ReadFileText(fs::path(data) / "preferences.cfg");
  auto sessionTimeout = [&]() {
    sstring value;
    return LookupConfigValue(ts(), "preferences.security.server_session_timeout", value) ? std::string(value.text)
                                                                                         : std::string("(none)");
  };
  auto overlayWith = [](const char* timeout) {
    return std::string("preferences = {\n  security = {\n    server_session_timeout = \"") + timeout + "\"\n  }\n}\n";
  };
  ReadPreferences(ts());
  ASSERT_EQ(sessionTimeout(), "3600");
  // preferences.cfg stays as it is throughout: each step below is the overlay's alone.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* expected;
  };
  const Step steps[] = {
      {"added", [&] { WriteFileText(overlay, overlayWith("60")); }, "60"},
      {"changed in place", [&] { WriteFileText(overlay, overlayWith("90")); }, "90"},
      {"replaced by rename", [&] { ReplaceFileText(overlay, overlayWith("120")); }, "120"},
      {"removed", [&] { fs::remove(overlay); }, "3600"},
      {"added again", [&] { WriteFileText(overlay, overlayWith("45")); }, "45"},
  };
  for (const Step& step : steps) {
    step.change();
    ReadPreferences(ts());
    EXPECT_EQ(sessionTimeout(), step.expected) << "overlay " << step.what;
    // Nothing changed since: the next beat keeps the same tree and says nothing.
    EXPECT_NO_THROW(ReadPreferences(ts())) << "overlay " << step.what;
    EXPECT_EQ(sessionTimeout(), step.expected) << "overlay " << step.what;
  }

  // A cut overlay is reported once, with the parser's message naming it; the last good
  // tree (preferences.cfg with the overlay before it) stays.
  WriteFileText(overlay, overlayWith("30").substr(0, 40));
  std::string error = RaisedText(ts(), [&] { ReadPreferences(ts()); });
  EXPECT_NE(error.find("The configuration text ended"), std::string::npos) << error;
  EXPECT_NE(error.find("preferences.cfga"), std::string::npos) << error;
  EXPECT_EQ(sessionTimeout(), "45");
  EXPECT_NO_THROW(ReadPreferences(ts()));
  EXPECT_EQ(sessionTimeout(), "45");
  // A change of preferences.cfg while the overlay stays broken is reported again, and
  // still keeps the last good tree.
  std::string changedBase = base + "\n";
  WriteFileText(fs::path(data) / "preferences.cfg", changedBase);
  EXPECT_NE(RaisedText(ts(), [&] { ReadPreferences(ts()); }).find("preferences.cfga"), std::string::npos);
  EXPECT_EQ(sessionTimeout(), "45");
  // Mended: taken at the next beat.
  ReplaceFileText(overlay, overlayWith("30"));
  ReadPreferences(ts());
  EXPECT_EQ(sessionTimeout(), "30");
  // Removing a broken overlay takes preferences.cfg alone.
  WriteFileText(overlay, "preferences = {\n  security = {\n");
  EXPECT_NE(RaisedText(ts(), [&] { ReadPreferences(ts()); }), "<nothing raised>");
  EXPECT_EQ(sessionTimeout(), "30");
  fs::remove(overlay);
  ReadPreferences(ts());
  EXPECT_EQ(sessionTimeout(), "3600");
}

TEST_F(SchedulerTest, ABrokenEntryIsReportedAndTheOthersStillStart) {
  std::string missingHour =
      "  broken = {\n    disabled = \"false\"\n    month = \"*\"\n    day = \"*\"\n    minute = \"*\"\n  }\n";
  WriteSchedule(Entry("first", "false", "*", "*", "*", "*") + missingHour + Entry("last", "false", "*", "*", "*", "*"));
  EXPECT_EQ(Check(LocalTime(2024, 1, 15, 10, 0)), Names{"broken"});
  EXPECT_EQ(started, (Names{"first", "last"}));
  // Reported once a minute, not at every check.
  EXPECT_EQ(Check(LocalTime(2024, 1, 15, 10, 0, 30)), Names{});
  // A start that fails counts as a failed entry as well.
  WriteSchedule(Entry("first", "false", "*", "*", "*", "*") + Entry("last", "false", "*", "*", "*", "*"));
  std::vector<sstring> failed = CheckScheduleAt(ts(), LocalTime(2024, 1, 15, 10, 1), [](ThreadStruct* t, const sstring& name) {
    if (name == "first") RAISE_MESSAGE(t, "Internal: no start");
  });
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_STREQ(failed[0].text, "first");
  // Both failures are in the task log.
  std::string log = ReadFileText(fs::path(data) / "TaskLog");
  EXPECT_NE(log.find("Internal: no start"), std::string::npos) << log;
  EXPECT_NE(log.find("hour"), std::string::npos) << log;
}

TEST_F(SchedulerTest, AScheduleFileThatDoesNotParseRunsNothingUntilItIsMended) {
  WriteSchedule(Entry("good", "false", "*", "*", "*", "*"));
  Check(LocalTime(2024, 1, 15, 10, 0));
  EXPECT_EQ(started, Names{"good"});
  fs::path file = fs::path(data) / "schedule.cfg";
  WriteFileText(file, "schedule = {\n  good = {\n    disabled = \"false\n");
  struct timespec times[2] = {{fileStamp, 0}, {fileStamp, 0}};
  fileStamp += 10;
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(Check(LocalTime(2024, 1, 15, 10, 1)), Names{"schedule.cfg"});
  EXPECT_EQ(started, Names{});
  // Not read again (nor reported again) while it stays as it is.
  EXPECT_EQ(Check(LocalTime(2024, 1, 15, 10, 2)), Names{});
  EXPECT_EQ(started, Names{});
  WriteSchedule(Entry("good", "false", "*", "*", "*", "*"));
  Check(LocalTime(2024, 1, 15, 10, 3));
  EXPECT_EQ(started, Names{"good"});
}

TEST_F(SchedulerTest, RunSchedulerTaskRefusesAMissingUnknownOrRunningEntry) {
  WriteSchedule(Entry("busy", "false", "*", "*", "*", "*") +
                "  relaxed = {\n    allow_overlap = \"true\"\n    actions = {\n    }\n  }\n");
  ThreadStruct* t = ts();
  EXPECT_EQ(RaisedText(t, [&] { RunSchedulerTaskAction(t); }), "You must specify the task node name with -tnn");
  for (const char* name : {"nothing", "busy.actions"}) {
    config_set_string(t, t->gs->commandLine, "task_node_name", name);
    EXPECT_EQ(RaisedMessage(t, [&] { RunSchedulerTaskAction(t); }), "$lang_messages.ERROR_NO_SUCH_SCHEDULE_ENTRY") << name;
  }

  // An entry whose earlier run still holds its lock is not run beside it.
  FileLock earlier(t, JoinPath(sstring(data.c_str()), "Locks/scheduled_task_busy.lock"), true, false, true);
  config_set_string(t, t->gs->commandLine, "task_node_name", "busy");
  EXPECT_EQ(RaisedMessage(t, [&] { RunSchedulerTaskAction(t); }), "$lang_messages.ERROR_SCHEDULED_TASK_STILL_RUNNING");
  earlier.Release(t);
  EXPECT_EQ(RaisedText(t, [&] { RunSchedulerTaskAction(t); }), "<nothing raised>");

  // Unless the entry allows it.
  FileLock other(t, JoinPath(sstring(data.c_str()), "Locks/scheduled_task_relaxed.lock"), true, false, true);
  config_set_string(t, t->gs->commandLine, "task_node_name", "relaxed");
  EXPECT_EQ(RaisedText(t, [&] { RunSchedulerTaskAction(t); }), "<nothing raised>");
}

}  // namespace
