// The shipped multi-line format postfix_messages over a small mail log: the lines of
// each message, interleaved with lines of other messages and with lines that belong to
// none, become one entry per message; a message whose last line never comes (still
// deferred) is finished when it has waited longer than the lifespan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node_cache.h"
#include "core/thread_struct.h"
#include "log/grep_log_source.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/seen_data.h"
#include "log_processing/collected_entries.h"
#include "log_processing/log_reading.h"
#include "log_test_support.h"

namespace {

class MessageRecorder : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct* ts, LogEntry* entry) override {
    std::map<std::string, std::string> row;
    for (const char* name : {"date_time", "logging_host", "client_ip", "sender", "size", "recipient", "relay",
                             "status", "dsn", "delay_seconds", "message_id"})
      row[name] = entry->GetFieldValue(ts, FindLogFieldIndex(ts, name));
    rows.push_back(row);
  }
  std::vector<std::map<std::string, std::string>> rows;
};

class PostfixMessagesFormatTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  DataDirectoryContext context{CopyShippedDataDirectory(scratch.path)};
  ThreadStruct* ts = context.ts;
  GlobalsStruct* gs = context.gs;
  ConfigNode* profile = nullptr;
  MessageRecorder recorder;
  MainTableRowReceiver* previousReceiver = nullptr;

  void SetUp() override {
    // A new profile as profile creation makes one: the default profile with the format
    // laid over it.
    profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    profile->parentNode = nullptr;
    profile->SetName(ts, "mail");
    ConfigNode* format = gs->root->GetSubnode(ts, "log_formats.postfix_messages");
    sstring text = format->ToConfigString(ts, sstring(), false, false, "mail");
    ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
    config_set_string(ts, profile, "log.processing.default_log_date_year", "2026");
    config_set_string(ts, profile, "database.options.server.database_directory",
                      (scratch.path / "db").string().c_str());
    // The sample is small: a message waits four lines at most between two of its lines.
    config_set_string(ts, profile, "log.format.collected_entry_lifespan", "4");
    gs->currentProfile = profile;
    RefreshConfigCaches(ts);
    previousReceiver = SetMainTableRowReceiver(&recorder);
  }
  void TearDown() override {
    SetMainTableRowReceiver(previousReceiver);
    ForgetSeenDataList();
    gs->collectedLogEntriesMap.reset();
    gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);
  }
};

TEST_F(PostfixMessagesFormatTest, EachMessageBecomesOneEntry) {
  ReadLog(ts,
          new GrepLogSource(ts, sstring((std::string(QUORLIN_SOURCE_DIR) + "/tests/log/samples/").c_str()), sstring("postfix_messages.log"),
                            false, false, false),
          true, false, false);
  using Row = std::map<std::string, std::string>;
  const std::vector<Row> expected = {
      {{"date_time", "03/Mar/2026 10:15:01"}, {"logging_host", "mx1"}, {"client_ip", "198.51.100.23"},
       {"sender", "alice@example.org"}, {"size", "2345"}, {"recipient", "bob@example.net"}, {"relay", "local"},
       {"status", "sent"}, {"dsn", "2.0.0"}, {"delay_seconds", "0.42"},
       {"message_id", "20260303101501.4F2A@example.org"}},
      // Deferred and never removed: finished by its lifespan, before the bounce below
      // is complete. Submitted locally, it has no client.
      {{"date_time", "03/Mar/2026 10:16:10"}, {"logging_host", "mx1"}, {"client_ip", "(empty)"},
       {"sender", "carol@mx1.example.net"}, {"size", "812"}, {"recipient", "dave@unreachable.example"},
       {"relay", "none"}, {"status", "deferred"}, {"dsn", "4.4.1"}, {"delay_seconds", "30"},
       {"message_id", "20260303101610.9B31@mx1.example.net"}},
      {{"date_time", "03/Mar/2026 10:18:05"}, {"logging_host", "mx1"}, {"client_ip", "198.51.100.40"},
       {"sender", "erin@partner.example"}, {"size", "10240"}, {"recipient", "frank@example.com"},
       {"relay", "mx.example.com[203.0.113.25]:25"}, {"status", "bounced"}, {"dsn", "5.1.1"},
       {"delay_seconds", "1.1"}, {"message_id", "a1b2c3@partner.example"}},
  };
  ASSERT_EQ(recorder.rows.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(recorder.rows[i], expected[i]) << "message " << i;
  // Nothing is left waiting for the next update.
  ASSERT_NE(gs->collectedLogEntriesMap, nullptr);
  EXPECT_TRUE(gs->collectedLogEntriesMap->entries.empty());
  EXPECT_TRUE(gs->logEntryPool.empty());
  // The lines of a message must meet in one process: parsing servers would split them.
  EXPECT_STREQ(profile->GetSubnode(ts, "log.processing.distributed.method")->GetStringValue(ts), "one_processor");
}

// A message still open when the read ends is accepted then (expired entries are kept,
// not discarded); it must not also wait for the next read, which would count it again.
TEST_F(PostfixMessagesFormatTest, AMessageAcceptedAtTheEndOfAReadIsNotAcceptedAgainByTheNext) {
  std::filesystem::path logs = scratch.path / "logs";
  std::filesystem::create_directories(logs);
  {
    std::ofstream first(logs / "first.log");
    first << "Mar  3 10:15:01 mx1 postfix/smtpd[2101]: 4F2A81C0412: client=mail.example.org[198.51.100.23]\n"
             "Mar  3 10:15:01 mx1 postfix/cleanup[2104]: 4F2A81C0412: message-id=<20260303101501.4F2A@example.org>\n"
             "Mar  3 10:15:01 mx1 postfix/qmgr[1502]: 4F2A81C0412: from=<alice@example.org>, size=2345, nrcpt=1 "
             "(queue active)\n";
    std::ofstream second(logs / "second.log");
    second << "Mar  3 10:20:00 mx1 postfix/smtpd[2200]: connect from mail.example.org[198.51.100.23]\n";
  }
  auto read = [&](const char* name) {
    ReadLog(ts, new GrepLogSource(ts, sstring((logs.string() + "/").c_str()), sstring(name), false, false, false),
            true, false, false);
  };
  read("first.log");
  ASSERT_EQ(recorder.rows.size(), 1u);
  EXPECT_EQ(recorder.rows[0]["sender"], "alice@example.org");
  // The open message was finished by the read, and its entry freed with the read's pool:
  // nothing of it outlives the read.
  ASSERT_NE(gs->collectedLogEntriesMap, nullptr);
  EXPECT_TRUE(gs->collectedLogEntriesMap->entries.empty());
  EXPECT_TRUE(gs->logEntryPool.empty());
  read("second.log");
  EXPECT_EQ(recorder.rows.size(), 1u) << "the open message was accepted again by the next read";
}

}  // namespace
