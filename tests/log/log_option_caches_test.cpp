// The log code's getters of the current profile's option caches.
#include "log/log_option_caches.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node_cache.h"
#include "log/log_fields_info.h"
#include "log/log_test_support.h"

namespace {

// The caches the getters return, in one order.
std::vector<ConfigOptionCache*> GetterCaches(ThreadStruct* ts) {
  return {GetLogFormatOptions(ts), GetLogProcessingOptions(ts), GetNetworkOptions(ts),
          GetLogProcessingOutputOptions(ts)};
}

// The caches the thread selected, in the same order.
std::vector<ConfigOptionCache*> SelectedCaches(ThreadStruct* ts) {
  return {ts->logFormatOptionsCache, ts->logProcessingOptionsCache, ts->networkOptionsCache,
          ts->logProcessingOutputOptionsCache};
}

}  // namespace

class LogOptionCachesTest : public LogProfileTest {};

// Two threads that selected one profile keep reading their own caches after an option
// changed, whichever of them attached last: a cache is refreshed and read by its owner
// without the tree lock, so a thread moved onto another's would race with it.
TEST_F(LogOptionCachesTest, EachThreadReadsItsOwnCachesAfterAnOptionChanged) {
  UseProfile("");
  config_set_string(ts, profile, "log.processing.output.field_delimiter", ",");
  config_set_string(ts, profile, "log.processing.output.output_date_time_format", "");
  config_set_string(ts, profile, "log.processing.output.empty_output_value", "-");
  // The groups the selection attaches caches to beside the log code's.
  config_set_string(ts, profile, "output.progress_page_interval", "2000");
  config_set_string(ts, profile, "database.tuning.segment_xrefs", "false");
  RefreshConfigCaches(ts);
  const std::vector<ConfigOptionCache*> own = SelectedCaches(ts);
  EXPECT_EQ(GetterCaches(ts), own);

  std::promise<void> selected;
  std::promise<void> changed;
  std::shared_future<void> changedSeen = changed.get_future().share();
  std::thread other([&] {
    ThreadStruct otherTs(gs);
    // Its caches now come first on each group.
    RefreshConfigCaches(&otherTs);
    const std::vector<ConfigOptionCache*> its = SelectedCaches(&otherTs);
    selected.set_value();
    changedSeen.wait();
    EXPECT_EQ(GetterCaches(&otherTs), its);
    for (ConfigOptionCache* cache : its) EXPECT_EQ(cache->owner, &otherTs);
    EXPECT_EQ(GetLogProcessingOptions(&otherTs)->defaultLogDateYear, "1999");
    EXPECT_EQ(GetLogFormatOptions(&otherTs)->fieldSeparator, ";");
  });
  selected.get_future().wait();
  config_set_string(ts, profile, "log.processing.default_log_date_year", "1999");
  config_set_string(ts, profile, "log.format.field_separator", ";");
  // Read twice: the second read takes the quick path the first one left.
  for (int read = 0; read < 2; read++) {
    EXPECT_EQ(GetterCaches(ts), own) << read;
    EXPECT_EQ(GetLogProcessingOptions(ts)->defaultLogDateYear, "1999");
    EXPECT_EQ(GetLogFormatOptions(ts)->fieldSeparator, ";");
  }
  for (ConfigOptionCache* cache : own) EXPECT_EQ(cache->owner, ts);
  changed.set_value();
  other.join();
}

// The per-line look-ups answer at once while the profile is as it was at the last one;
// each change between two reads is seen by the next read, whichever group it is in: the
// group read, a field description added or removed, the profile replaced (its node's
// memory perhaps handed out again), or the caches selected anew.
TEST_F(LogOptionCachesTest, EachReadSeesTheProfileAsItIsNow) {
  // The groups the selection attaches caches to beside the log code's.
  auto addSelectedGroups = [&] {
    config_set_string(ts, profile, "output.progress_page_interval", "2000");
    config_set_string(ts, profile, "database.tuning.segment_xrefs", "false");
    config_set_string(ts, profile, "log.processing.output.output_date_time_format", "");
    config_set_string(ts, profile, "log.processing.output.empty_output_value", "-");
  };
  UseProfile(Field("a", "flat", 0));
  addSelectedGroups();
  config_set_string(ts, profile, "log.processing.default_log_date_year", "2001");
  config_set_string(ts, profile, "log.processing.output.field_delimiter", ",");
  RefreshConfigCaches(ts);
  struct Expected {
    std::string year = "2001", separator = "", delimiter = ",";
    int64_t dnsTimeout = 5, fields = 1;
  } expected;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    // Read three times: the later reads take the quick path the first one left.
    for (int read = 0; read < 3; read++) {
      EXPECT_EQ(GetterCaches(ts), SelectedCaches(ts)) << read;
      EXPECT_EQ(std::string(GetLogProcessingOptions(ts)->defaultLogDateYear.text), expected.year) << read;
      EXPECT_EQ(std::string(GetLogFormatOptions(ts)->fieldSeparator.text), expected.separator) << read;
      EXPECT_EQ(std::string(GetLogProcessingOutputOptions(ts)->fieldDelimiter.text), expected.delimiter) << read;
      EXPECT_EQ(GetNetworkOptions(ts)->dnsTimeout, expected.dnsTimeout) << read;
      EXPECT_EQ(GetNumberOfLogFields(ts), expected.fields) << read;
    }
  };
  check("as selected");
  config_set_string(ts, profile, "log.processing.default_log_date_year", "2002");
  expected.year = "2002";
  check("processing option");
  config_set_string(ts, profile, "log.format.field_separator", ";");
  expected.separator = ";";
  check("format option");
  config_set_string(ts, profile, "network.dns_timeout", "9");
  expected.dnsTimeout = 9;
  check("network option");
  config_set_string(ts, profile, "log.processing.output.field_delimiter", "|");
  expected.delimiter = "|";
  check("output option, three names deep");
  ConfigNode* fields = profile->GetSubnode(ts, "log.fields", false, false, false, true);
  ASSERT_NE(fields, nullptr);
  new_ConfigNode_child(ts, fields, "b", true, true);
  config_set_string(ts, fields, "b.type", "flat");
  config_set_string(ts, fields, "b.index", "1");
  expected.fields = 2;
  check("field description added");
  fields->DeleteNode(ts, fields->GetSubnode(ts, "b", false, false, false, true));
  expected.fields = 1;
  check("field description removed");
  // Each read after another change of the same option.
  for (int year = 2010; year < 2014; year++) {
    config_set_string(ts, profile, "log.processing.default_log_date_year", std::to_string(year).c_str());
    expected.year = std::to_string(year);
    check("processing option again");
  }
  RefreshConfigCaches(ts);
  check("caches selected anew");
  // Another profile in the place of this one, its options not those read before.
  for (int round = 0; round < 3; round++) {
    UseProfile(Field("a", "flat", 0) + Field("b", "flat", 1) + Field("c", "flat", 2));
    addSelectedGroups();
    RefreshConfigCaches(ts);
    config_set_string(ts, profile, "log.processing.default_log_date_year", round == 1 ? "1990" : "1991");
    config_set_string(ts, profile, "log.processing.output.field_delimiter", ",");
    expected = Expected();
    expected.year = round == 1 ? "1990" : "1991";
    expected.fields = 3;
    check("profile replaced");
  }
  UseProfile(Field("a", "flat", 0));
  addSelectedGroups();
  config_set_string(ts, profile, "log.processing.default_log_date_year", "1980");
  config_set_string(ts, profile, "log.processing.output.field_delimiter", ",");
  expected = Expected();
  expected.year = "1980";
  // Not selected anew: the look-ups find the new profile's groups themselves.
  EXPECT_EQ(std::string(GetLogProcessingOptions(ts)->defaultLogDateYear.text), "1980");
  EXPECT_EQ(GetNumberOfLogFields(ts), 1);
  EXPECT_EQ(std::string(GetLogProcessingOptions(ts)->defaultLogDateYear.text), "1980");
  EXPECT_EQ(GetNumberOfLogFields(ts), 1);
}

// A node renamed below the profile (rename_node in a filter, say) is a change the next
// look-up sees: an option whose node now has another's name, a field of a new name.
TEST_F(LogOptionCachesTest, ALookUpSeesANodeRenamedBelowTheProfile) {
  UseProfile(Field("a", "flat", 0));
  config_set_string(ts, profile, "output.progress_page_interval", "2000");
  config_set_string(ts, profile, "database.tuning.segment_xrefs", "false");
  config_set_string(ts, profile, "log.processing.default_log_date_year", "2001");
  config_set_string(ts, profile, "log.processing.next_year", "2002");
  config_set_string(ts, profile, "log.processing.output.field_delimiter", ",");
  config_set_string(ts, profile, "log.processing.output.output_date_time_format", "");
  config_set_string(ts, profile, "log.processing.output.empty_output_value", "-");
  RefreshConfigCaches(ts);
  // Read twice each time: the second read takes the quick path the first one left.
  for (int read = 0; read < 2; read++) {
    EXPECT_EQ(std::string(GetLogProcessingOptions(ts)->defaultLogDateYear.text), "2001") << read;
    EXPECT_EQ(FindLogFieldIndex(ts, "a"), 0) << read;
  }

  ConfigNode* processing = profile->GetSubnode(ts, "log.processing", false, true, false, true);
  processing->GetSubnode(ts, "default_log_date_year", false, true, false, true)->SetName(ts, "last_year");
  processing->GetSubnode(ts, "next_year", false, true, false, true)->SetName(ts, "default_log_date_year");
  for (int read = 0; read < 2; read++)
    EXPECT_EQ(std::string(GetLogProcessingOptions(ts)->defaultLogDateYear.text), "2002") << read;

  profile->GetSubnode(ts, "log.fields.a", false, true, false, true)->SetName(ts, "b");
  for (int read = 0; read < 2; read++) {
    EXPECT_EQ(FindLogFieldIndex(ts, "a"), -1) << read;
    EXPECT_EQ(FindLogFieldIndex(ts, "b"), 0) << read;
  }
}
