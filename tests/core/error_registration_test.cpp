// The lasting record of a registered error: logs.errors, the IPC error files, the task
// log line and the error id, also with several processes registering at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/read_config_file.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/spawn_process.h"
#include "data_directory_support.h"

namespace fs = std::filesystem;

namespace {

// Hands back the text that was thrown, or a marker that equals none of the expected messages, so a
// raise that fails to throw shows up in the comparison. The thread's error stays pending
// afterwards: a caller that wants another record must call ClearError before the next call, or the
// earlier message is thrown again.
std::string RaiseOnce(ThreadStruct* ts, const char* message) {
  try {
    RAISE_MESSAGE(ts, message);
  } catch (const sstring& e) {
    return e.text;
  }
  return "<nothing raised>";
}

// The error list as it is on disk.
ConfigNode* ReadErrorList(ThreadStruct* ts, const fs::path& file) {
  // The node carries the name of the block that encloses the whole file, as the archive read
  // further down does with error_messages_2. The caller owns the result and gives it back with
  // delete_ConfigNode.
  ConfigNode* list = new_ConfigNode_named(ts, nullptr, "error_messages");
  ReadConfigFileAtPath(ts, list, sstring(file.c_str()), file.c_str(), CFG_MODE_FILE);
  return list;
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa". The needle must not be empty, since an empty one matches at every
  // position.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

}  // namespace

TEST(ErrorRegistrationTest, ARegisteredErrorIsRecordedOnceEverywhere) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  // The action and the current profile have to be in place before the raise, because the record
  // and the task log line are expected to carry them.
  config_set_string(ts, c.gs->commandLine, "action", "build_database");
  c.gs->currentProfile = c.gs->root->GetSubnode(ts, "default_profile");
  EXPECT_EQ(RaiseOnce(ts, "Disk is on fire"), "Disk is on fire");
  // A second raise before ClearError throws the first message and records nothing more.
  EXPECT_EQ(RaiseOnce(ts, "second"), "Disk is on fire");
  // The checks below compare files and nodes with the id and traceback held in ts, so they all run
  // before ClearError.
  ASSERT_FALSE(ts->errorId.IsEmpty());

  fs::path listFile = fs::path(dir) / "logs" / "errors" / "error_messages.cfg";
  ConfigNode* list = ReadErrorList(ts, listFile);
  ASSERT_EQ(list->SubnodeCount(), 1);
  ConfigNode* record = list->SubnodeAt(0);
  EXPECT_STREQ(record->GetName(), ts->errorId.text);
  std::vector<std::string> names;
  for (int64_t i = 0; i < record->SubnodeCount(); i++) names.push_back(record->SubnodeAt(i)->GetName());
  std::vector<std::string> expected = {"timestamp", "date_time", "process_id", "database_type", "profile",
                                       "action",    "message",   "traceback",  "skip_escaping"};
  // Comparing whole vectors pins the order of the fields as well as their presence; a field added
  // to the record has to be added to this list at its place.
  EXPECT_EQ(names, expected);
  EXPECT_STREQ(config_get_string(ts, record, "message"), "Disk is on fire");
  EXPECT_STREQ(config_get_string(ts, record, "profile"), "default_profile");
  EXPECT_STREQ(config_get_string(ts, record, "database_type"), "internal_sql");
  EXPECT_STREQ(config_get_string(ts, record, "action"), "build_database");
  EXPECT_EQ(config_get_int(ts, record, "process_id"), getpid());
  // The traceback must survive being written to the cfg file and read back without a changed
  // character.
  EXPECT_EQ(std::string(config_get_string(ts, record, "traceback")), std::string(ts->errorTraceback.text));
  delete_ConfigNode(ts, list);

  fs::path ipc = fs::path(dir) / "IPC";
  std::string prefix = "Task-" + std::to_string(getpid()) + "-";
  // The message goes to two files, one under this process's own prefix and one shared name. Each
  // file ends in a newline that the text in memory lacks.
  EXPECT_EQ(ReadFileText(ipc / (prefix + "ErrorMessage")), "Disk is on fire\n");
  EXPECT_EQ(ReadFileText(ipc / "ErrorMessage"), "Disk is on fire\n");
  EXPECT_EQ(ReadFileText(ipc / (prefix + "ErrorID")), std::string(ts->errorId.text) + "\n");
  EXPECT_EQ(ReadFileText(ipc / (prefix + "ErrorTraceback")), std::string(ts->errorTraceback.text) + "\n");
  EXPECT_STREQ(config_get_string(ts, c.gs->volatileRoot, "error_id"), ts->errorId.text);
  EXPECT_STREQ(config_get_string(ts, c.gs->volatileRoot, "error_message"), "Disk is on fire");

  std::string taskLog = ReadFileText(fs::path(dir) / "TaskLog");
  // The tabs on both sides make this match a whole column, not the word inside a message. One hit
  // after two raises shows that the second raise logged nothing.
  EXPECT_EQ(CountOccurrences(taskLog, "\tERROR\t"), 1u);
  EXPECT_NE(taskLog.find("\tERROR\tbuild_database\tdefault_profile\tunknown\t"), std::string::npos) << taskLog;

  // The task stays registered and locked: an error a handler clears does not end it.
  ts->ClearError();
  EXPECT_TRUE(IsFileLocked(ts, (ipc / (prefix + "Lock")).c_str()));

  // The next error is a new record with a new id.
  RaiseOnce(ts, "Another");
  // ClearError ran just above, so this raise registers afresh instead of repeating "Disk is on
  // fire".
  list = ReadErrorList(ts, listFile);
  EXPECT_EQ(list->SubnodeCount(), 2);
  EXPECT_STRNE(list->SubnodeAt(0)->GetName(), list->SubnodeAt(1)->GetName());
  delete_ConfigNode(ts, list);
}

TEST(ErrorRegistrationTest, NoErrorExitIsNeverRecorded) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  // This message is thrown like any other; what sets it apart is that neither the error list nor
  // the task log comes into being.
  EXPECT_EQ(RaiseOnce(c.ts, "No error -- exit"), "No error -- exit");
  EXPECT_FALSE(fs::exists(fs::path(dir) / "logs" / "errors" / "error_messages.cfg"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "TaskLog"));
}

TEST(ErrorRegistrationTest, MessageParametersLiveInTheVolatileNode) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  SetErrorParameter(c.ts, 1, "/a/$path");
  // A dollar sign begins a reference when a message is expanded, so it is stored with a backslash
  // before it: /a/$path becomes /a/\$path.
  EXPECT_STREQ(config_get_string(c.ts, c.gs->volatileRoot, "param1"), "/a/\\$path");
}

TEST(ErrorRegistrationTest, ChildErrorFileOnlyForAProcessIdParent) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  // The parent's id becomes part of a file name, so a value that is not a number must produce no
  // file. The walk below covers the whole scratch directory, not just IPC, to notice one written
  // elsewhere.
  c.gs->volatileRoot->SetSubnodeString(c.ts, "parent_pid", "../../escape");
  RaiseOnce(c.ts, "first");
  c.ts->ClearError();
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path))
    EXPECT_EQ(entry.path().filename().string().find("ChildErrorMessage"), std::string::npos) << entry.path();
  c.gs->volatileRoot->SetSubnodeString(c.ts, "parent_pid", "4242");
  RaiseOnce(c.ts, "second");
  // Unlike the ErrorMessage files this one has no newline at its end, and it names the record so
  // that the parent's side can find it in the list.
  EXPECT_EQ(ReadFileText(fs::path(dir) / "IPC" / "Task-4242-ChildErrorMessage"),
            std::string("second [error_messages node ") + c.ts->errorId.text + "]");
}

TEST(ErrorRegistrationTest, TheThousandthRecordMovesTheOldestFiveHundredAside) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  std::string text = "error_messages = {\r\n";
  for (int i = 0; i < 1000; i++) text += "  old" + std::to_string(i) + " = {\r\n    message = m\r\n  }\r\n";
  text += "}\r\n";
  WriteFileText(fs::path(dir) / "logs" / "errors" / "error_messages.cfg", text);
  // With number 1 already taken, the records moved aside must go to error_messages_2.
  WriteFileText(fs::path(dir) / "logs" / "errors" / "error_messages_1.cfg", "error_messages_1 = {\r\n}\r\n");
  DataDirectoryContext c(dir);
  RaiseOnce(c.ts, "the new one");
  ConfigNode* list = ReadErrorList(c.ts, fs::path(dir) / "logs" / "errors" / "error_messages.cfg");
  // Of old0 to old999 the first 500 move out, which leaves old500 to old999 at positions 0 to 499
  // and the new record at position 500: 501 in all.
  EXPECT_EQ(list->SubnodeCount(), 501);
  EXPECT_STREQ(list->SubnodeAt(0)->GetName(), "old500");
  EXPECT_STREQ(config_get_string(c.ts, list->SubnodeAt(500), "message"), "the new one");
  ConfigNode* archive = new_ConfigNode_named(c.ts, nullptr, "error_messages_2");
  fs::path archiveFile = fs::path(dir) / "logs" / "errors" / "error_messages_2.cfg";
  ReadConfigFileAtPath(c.ts, archive, sstring(archiveFile.c_str()), archiveFile.c_str(), CFG_MODE_FILE);
  EXPECT_EQ(archive->SubnodeCount(), 500);
  EXPECT_STREQ(archive->SubnodeAt(0)->GetName(), "old0");
  EXPECT_STREQ(archive->SubnodeAt(499)->GetName(), "old499");
}

// Several processes register errors at once: no record is lost.
TEST(ErrorRegistrationTest, ConcurrentProcessesLoseNoRecord) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  c.gs->executableName = fs::path(OwnExecutablePath()).filename().c_str();
  std::vector<uint32_t> children;
  for (int i = 0; i < 3; i++) {
    // Each child is this same test program, limited to its helper test and told the data directory
    // and a count of 6.
    std::vector<sstring> args = {sstring("--gtest_filter=ChildHelper.Run"), sstring("--quorlin-child=errors"),
                                 sstring(dir.c_str()), sstring("6")};
    children.push_back(SpawnProcess(c.ts, OwnExecutablePath().c_str(), args, true, false));
  }
  // The parent raises its own errors before it waits for the children, so that its writes can
  // overlap with theirs.
  for (int i = 0; i < 6; i++) {
    RaiseOnce(c.ts, "parent error");
    c.ts->ClearError();
  }
  for (uint32_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ConfigNode* list = ReadErrorList(c.ts, fs::path(dir) / "logs" / "errors" / "error_messages.cfg");
  // Three children and the parent with 6 errors each give 24. The list is read after every child
  // has been waited for, as an earlier read could miss records.
  EXPECT_EQ(list->SubnodeCount(), 24);
  std::set<std::string> ids;
  for (int64_t i = 0; i < list->SubnodeCount(); i++) ids.insert(list->SubnodeAt(i)->GetName());
  // A set drops duplicates, so 24 entries mean that no two processes made the same id.
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_EQ(CountOccurrences(ReadFileText(fs::path(dir) / "TaskLog"), "\tERROR\t"), 24u);
}

// A record that cannot be written does not replace the error being raised.
TEST(ErrorRegistrationTest, AFailingRecordKeepsTheOriginalErrorAndTraceback) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  // The directory goes after the context is set up and before the raise, so it is the writing of
  // the record that fails.
  fs::remove_all(fs::path(dir) / "logs");  // logs.errors is gone
  // The raise must stay exactly two lines below this one; a line put in between breaks the checks
  // of the source line.
  int line = __LINE__ + 2;
  try {
    RAISE_MESSAGE(c.ts, "the real problem");
  } catch (const sstring& e) {
    EXPECT_STREQ(e.text, "the real problem");
  }
  std::string traceback = c.ts->errorTraceback.text;
  EXPECT_NE(traceback.find("error_registration_test.cpp:" + std::to_string(line)), std::string::npos) << traceback;
  EXPECT_EQ(c.ts->errorSourceLine, line);
  // What could be written was: the IPC files.
  EXPECT_EQ(ReadFileText(fs::path(dir) / "IPC" / "ErrorMessage"), "the real problem\n");
  // The record's own failure leaves the error's message as it was raised.
  EXPECT_EQ(c.ts->errorStream->str(), "the real problem");
}

// A message whose expansion fails (a key the language module lacks) is registered as it
// was raised, with the place of its raise rather than the expansion's.
TEST(ErrorRegistrationTest, AMessageThatCannotBeExpandedKeepsItsOwnPlace) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  // As in the test above, the distance of two lines to the raise is part of the check.
  int line = __LINE__ + 2;
  try {
    RAISE_MESSAGE(c.ts, "$lang_messages.NOT_A_KEY_OF_ANY_LANGUAGE");
  } catch (const sstring& e) {
    EXPECT_STREQ(e.text, "$lang_messages.NOT_A_KEY_OF_ANY_LANGUAGE");
  }
  EXPECT_EQ(c.ts->errorSourceLine, line);
  EXPECT_NE(std::string(c.ts->errorSourceFile.text).find("error_registration_test.cpp"), std::string::npos);
  std::string traceback = c.ts->errorTraceback.text;
  // The newline after the number keeps a longer number that starts with the same digits from
  // matching.
  EXPECT_NE(traceback.find("error_registration_test.cpp:" + std::to_string(line) + "\n"), std::string::npos) << traceback;
  EXPECT_EQ(traceback.find("Tarvic"), std::string::npos) << traceback;
  EXPECT_EQ(c.ts->errorStream->str(), "$lang_messages.NOT_A_KEY_OF_ANY_LANGUAGE");
  // The copy in the volatile node must be the same traceback, not one taken while the expansion
  // failed.
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "error_traceback")), traceback);
  c.ts->ClearError();
}

#include <memory>
#include <thread>

// Threads sharing one tree raise lookup errors (raised while the tree lock is held) and
// plain errors at once: every error is recorded and none waits for ever.
TEST(ErrorRegistrationTest, ThreadsSharingATreeRecordEveryError) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  // The tree is switched to sharing before the threads start.
  c.gs->ShareConfigTree();
  // Worker contexts outlive the nodes they add to the shared tree, as the server's do.
  std::vector<std::unique_ptr<ThreadStruct>> contexts;
  for (int t = 0; t < 3; t++) contexts.push_back(std::make_unique<ThreadStruct>(c.gs));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    // The thread number is captured by value because the loop goes on changing t; what is captured
    // by reference lives until the joins below.
    threads.emplace_back([&, t] {
      ThreadStruct* ts = contexts[static_cast<size_t>(t)].get();
      for (int i = 0; i < 5; i++) {
        try {
          // Threads 0 and 2 look up a node that does not exist and so raise from within the
          // lookup, while thread 1 raises directly.
          if (t % 2 == 0) c.gs->root->GetSubnode(ts, "internal.no_such_node");
          else RAISE_MESSAGE(ts, "plain");
        } catch (const sstring&) {
          // Without this the next turn would throw the same error again and add no record.
          ts->ClearError();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ConfigNode* list = ReadErrorList(c.ts, fs::path(dir) / "logs" / "errors" / "error_messages.cfg");
  // Three threads with five errors each: 10 from lookups and 5 plain ones.
  EXPECT_EQ(list->SubnodeCount(), 15);
  delete_ConfigNode(c.ts, list);
}
