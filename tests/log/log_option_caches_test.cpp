// The log code's getters of the current profile's option caches.
#include "log/log_option_caches.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node_cache.h"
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
