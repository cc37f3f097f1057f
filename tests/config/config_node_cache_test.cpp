// ConfigNodeCache and the profile option caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "config_test_support.h"
#include "core/errors.h"
#include "core/format_value.h"
#include "core/numbers.h"
#include "log/date_time_format_codes.h"

namespace {

// A cache that counts its refreshes.
class CountingCache : public ConfigNodeCache {
 public:
  using ConfigNodeCache::ConfigNodeCache;
  void Refresh(ThreadStruct* ts) override {
    refreshes++;
    value = config_get_string(ts, cachedNode, "value");
  }
  int refreshes = 0;
  std::string value;
};

// A profile with every option the six caches read.
struct ProfileContext : TreeContext {
  ConfigNode* profile;
  ProfileContext() {
    gs->profiles = Add(root, "profiles");
    profile = Add(gs->profiles, "web");
    gs->currentProfile = profile;
    const char* options[][2] = {
        {"log.format.parsing_regular_expression", "^(.*)$"},
        {"log.format.field_separator", " "},
        {"log.format.ignore_newlines_after_log_line_regexp", ""},
        {"log.format.parse_only_with_filters", "false"},
        {"log.format.treat_brackets_as_quotes", "true"},
        {"log.format.common_log_format", "true"},
        {"log.format.ignore_quotes", "false"},
        {"log.format.allow_spaces_in_listed_field_values", "false"},
        {"log.format.allow_newlines_inside_quotes", "false"},
        {"log.format.ignore_format_lines", "true"},
        {"log.format.collected_entry_lifespan", "86400"},
        {"log.format.date_format", "dd/mmm/yyyy"},
        {"log.format.time_format", "h:m:s GMT"},
        {"log.processing.default_log_date_year", "2004"},
        {"log.processing.date_offset", "-3"},
        {"log.processing.look_up_location_with_geoip", "true"},
        {"log.processing.read_block_size", "1M"},
        {"log.processing.thread_data_block_size", "64k"},
        {"network.look_up_ip_numbers", "false"},
        {"network.look_up_ip_numbers_before_filtering", "true"},
        {"network.dns_timeout", "5"},
        {"output.progress_page_interval", "2000"},
        {"database.tuning.build_xref_tables_during_log_processing", "true"},
        {"database.tuning.build_indices_during_log_processing", "false"},
        {"database.tuning.segment_xrefs", "true"},
    };
    for (auto& option : options) config_set_string(ts, profile, option[0], option[1]);
  }
};

}  // namespace

TEST(ConfigNodeCacheTest, RefreshesOnFirstUseAndAfterAChangeBelowOnly) {
  TreeContext c;
  ConfigNode* group = c.Add(c.root, "group");
  ConfigNode* value = c.Add(group, "value", "one");
  auto* cache = new CountingCache(c.ts, group);
  AttachConfigNodeCache(group, cache);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 1);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 1);

  // A sibling tree changing is not a change of this node.
  config_set_string(c.ts, c.root, "elsewhere", "x");
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 1);

  // A change marked below makes it stale once.
  value->AssignString(c.ts, "two");
  value->MarkModified(c.ts, true, false);
  cache->RefreshIfStale(c.ts);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 2);
  EXPECT_EQ(cache->value, "two");

  // So does a plain value change through a setter.
  config_set_integer(c.ts, group, "value", 3);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 3);
  EXPECT_EQ(cache->value, "3");
}

// A cache that only counts its refreshes.
class RefreshCounter : public ConfigNodeCache {
 public:
  using ConfigNodeCache::ConfigNodeCache;
  void Refresh(ThreadStruct*) override { refreshes++; }
  int refreshes = 0;
};

TEST(ConfigNodeCacheTest, SubnodesAddedOrTakenAwayMakeTheCachesAboveStale) {
  TreeContext c;
  ConfigNode* group = c.Add(c.root, "group");
  ConfigNode* list = c.Add(group, "list");
  c.Add(list, "value", "kept");
  auto* cache = new RefreshCounter(c.ts, list);
  AttachConfigNodeCache(list, cache);
  auto* above = new RefreshCounter(c.ts, group);
  AttachConfigNodeCache(group, above);
  int expected = 1;
  // Each change of the list's subnodes, whether or not it is marked for saving.
  const std::function<void()> changes[] = {
      [&] { list->AddSubnode(c.ts, new_ConfigNode_named(c.ts, nullptr, "added")); },
      [&] { list->DeleteNode(c.ts, list->GetSubnode(c.ts, "added")); },
      [&] {
        ConfigNode* taken = list->GetSubnode(c.ts, "value");
        list->RemoveSubnode(c.ts, taken);
        delete_ConfigNode(c.ts, taken);
      },
      [&] { list->AddSubnode(c.ts, new_ConfigNode_named(c.ts, nullptr, "x")); },
      [&] { list->ReplaceSubnode(c.ts, list->GetSubnode(c.ts, "x"), new_ConfigNode_named(c.ts, nullptr, "y")); },
      [&] { list->DeleteAllSubnodes(c.ts); },
  };
  cache->RefreshIfStale(c.ts);
  above->RefreshIfStale(c.ts);
  for (const auto& change : changes) {
    change();
    expected++;
    cache->RefreshIfStale(c.ts);
    above->RefreshIfStale(c.ts);
    EXPECT_EQ(cache->refreshes, expected);
    EXPECT_EQ(above->refreshes, expected);
  }
}

TEST(ConfigNodeCacheTest, ACacheRefreshedOnOneThreadSeesAChangeMadeOnAnother) {
  TreeContext c;
  ConfigNode* group = c.Add(c.root, "group");
  c.Add(group, "value", "one");
  auto* cache = new CountingCache(c.ts, group);
  AttachConfigNodeCache(group, cache);
  cache->RefreshIfStale(c.ts);
  // Another thread with its own context changes the node, then this thread reads again.
  std::thread other([&] {
    ThreadStruct otherTs(c.gs);
    // Take many stamps there first: a per-thread counter would now lag behind.
    for (int i = 0; i < 1000; i++) new_ConfigNode_named(&otherTs, nullptr, "x");
    config_set_string(&otherTs, group, "value", "from the other thread");
  });
  other.join();
  for (int i = 0; i < 5000; i++) new_ConfigNode_named(c.ts, nullptr, "y");
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 2);
  EXPECT_EQ(cache->value, "from the other thread");
}

TEST(ConfigNodeCacheTest, ReplacedCachesStayAliveUntilTheirNodeIsFreed) {
  TreeContext c;
  ConfigNode* group = c.Add(c.root, "group");
  c.Add(group, "value", "one");
  auto* first = new CountingCache(c.ts, group);
  AttachConfigNodeCache(group, first);
  auto* second = new CountingCache(c.ts, group);
  AttachConfigNodeCache(group, second);
  EXPECT_EQ(group->cache, second);
  // The old one is still usable by whoever holds it.
  first->RefreshIfStale(c.ts);
  EXPECT_EQ(first->value, "one");
  c.root->DeleteNode(c.ts, group);  // frees both (checked by the sanitizer build)
}

TEST(OptionCaches, RefreshConfigCachesReadsEveryOption) {
  ProfileContext c;
  RefreshConfigCaches(c.ts);
  ASSERT_NE(c.ts->logFormatOptionsCache, nullptr);
  EXPECT_EQ(c.ts->logFormatOptionsCache->generation, 0u);

  ConfigLogFormatOptionsCache* format = c.ts->logFormatOptionsCache;
  format->RefreshIfStale(c.ts);
  EXPECT_EQ(format->lineParsingExpression, "^(.*)$");
  EXPECT_EQ(format->fieldSeparator, " ");
  EXPECT_TRUE(format->treatBracketsAsQuotes);
  EXPECT_TRUE(format->treatApostrophesAsQuotes);  // absent: true
  EXPECT_TRUE(format->discardExpiredEntries);     // absent: true
  EXPECT_TRUE(format->ignoreFormatLines);
  EXPECT_EQ(format->collectedEntryLifespan, 86400);
  EXPECT_EQ(format->dateFormat, 12);  // alias of d/mmm/yyyy
  EXPECT_EQ(format->timeFormat, 11);  // alias of h:m:s

  ConfigLogProcessingOptionsCache* processing = c.ts->logProcessingOptionsCache;
  processing->RefreshIfStale(c.ts);
  EXPECT_EQ(processing->defaultLogDateYear, "2004");
  EXPECT_EQ(processing->dateOffset, -3);
  EXPECT_EQ(processing->readBlockSize, 1048576u);
  EXPECT_EQ(processing->threadDataBlockSize, 65536u);
  EXPECT_EQ(processing->ignoreRegexpForSkipChecksum, "");

  ConfigNetworkOptionsCache* network = c.ts->networkOptionsCache;
  network->RefreshIfStale(c.ts);
  EXPECT_TRUE(network->lookUpIpNumbersBeforeFiltering);
  EXPECT_EQ(network->dnsTimeout, 5);

  ConfigOutputOptionsCache* output = c.ts->outputOptionsCache;
  output->RefreshIfStale(c.ts);
  EXPECT_EQ(output->progressPageInterval, 2000);
  EXPECT_FALSE(output->useBaseTenForByteDisplay);

  ConfigDatabaseParametersOptionsCache* tuning = c.ts->databaseParametersOptionsCache;
  tuning->RefreshIfStale(c.ts);
  EXPECT_TRUE(tuning->buildXrefTablesDuringLogProcessing);
  EXPECT_FALSE(tuning->buildIndicesDuringLogProcessing);
  EXPECT_TRUE(tuning->segmentXrefs);

  // log.processing.output was missing: created empty, and its cache then needs keys.
  ConfigNode* outputGroup = c.profile->GetSubnode(c.ts, "log.processing.output");
  EXPECT_EQ(outputGroup->SubnodeCount(), 0);
  EXPECT_EQ(c.Raised([&] { c.ts->logProcessingOutputOptionsCache->RefreshIfStale(c.ts); }),
            "Couldn't find node field_delimiter in profiles.web.log.processing.output");
}

TEST(OptionCaches, RefreshFollowsMarkedChangesOnly) {
  ProfileContext c;
  RefreshConfigCaches(c.ts);
  ConfigLogFormatOptionsCache* format = c.ts->logFormatOptionsCache;
  format->RefreshIfStale(c.ts);
  uint64_t stamp = format->generation;
  format->RefreshIfStale(c.ts);
  EXPECT_EQ(format->generation, stamp);  // current: not refreshed again

  config_set_string(c.ts, c.profile, "log.format.field_separator", ",");
  format->RefreshIfStale(c.ts);
  EXPECT_EQ(format->fieldSeparator, ",");
  EXPECT_GT(format->generation, stamp);

  // The bool setter does not mark the node for saving, but the cache still sees it.
  config_clear_modified(c.ts, c.profile, "log");
  config_set_bool(c.ts, c.profile, "log.format.ignore_quotes", true);
  EXPECT_FALSE(c.profile->GetSubnode(c.ts, "log.format.ignore_quotes")->isModified);
  format->RefreshIfStale(c.ts);
  EXPECT_TRUE(format->ignoreQuotes);

  // A change in another group leaves this cache current.
  stamp = format->generation;
  config_set_string(c.ts, c.profile, "network.dns_timeout", "9");
  format->RefreshIfStale(c.ts);
  EXPECT_EQ(format->generation, stamp);
}

TEST(OptionCaches, SpecialValuesAndDefaults) {
  ProfileContext c;
  config_set_string(c.ts, c.profile, "log.processing.default_log_date_year", "thisyear");
  config_set_string(c.ts, c.profile, "log.processing.ignore_regexp_for_skip_checksum", "\\.tmp$");
  config_set_string(c.ts, c.profile, "log.processing.output.field_delimiter", "\\t");
  config_set_string(c.ts, c.profile, "log.processing.output.output_date_time_format", "%Y");
  config_set_string(c.ts, c.profile, "log.processing.output.empty_output_value", "-");
  config_set_string(c.ts, c.profile, "output.use_base_ten_for_byte_display", "true");
  config_set_string(c.ts, c.profile, "log.format.treat_apostrophes_as_quotes", "false");
  ConfigNode* outputGroup = c.profile->GetSubnode(c.ts, "log.processing.output");
  outputGroup->AssignString(c.ts, "group value");
  RefreshConfigCaches(c.ts);
  // An existing log.processing.output is left as it was.
  EXPECT_STREQ(outputGroup->GetStringValue(c.ts), "group value");
  EXPECT_EQ(outputGroup->SubnodeCount(), 3);

  c.ts->logProcessingOptionsCache->RefreshIfStale(c.ts);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(c.ts->logProcessingOptionsCache->defaultLogDateYear, std::to_string(local.tm_year + 1900).c_str());
  EXPECT_EQ(c.ts->logProcessingOptionsCache->ignoreRegexpForSkipChecksum, "\\.tmp$");
  // Base ten from the output options.
  EXPECT_EQ(c.ts->logProcessingOptionsCache->readBlockSize, 1000000u);

  c.ts->logProcessingOutputOptionsCache->RefreshIfStale(c.ts);
  EXPECT_EQ(c.ts->logProcessingOutputOptionsCache->fieldDelimiter, "\t");
  config_set_string(c.ts, c.profile, "log.processing.output.field_delimiter", "\t");
  c.ts->logProcessingOutputOptionsCache->RefreshIfStale(c.ts);
  EXPECT_EQ(c.ts->logProcessingOutputOptionsCache->fieldDelimiter, "\t");

  c.ts->logFormatOptionsCache->RefreshIfStale(c.ts);
  EXPECT_FALSE(c.ts->logFormatOptionsCache->treatApostrophesAsQuotes);
}

// The byte base has one reading: what the output options cache holds is what byte
// sizes are read and shown with, by the one truth rule of the configuration ("true" or
// "t"), before and after the caches are attached and after a change.
TEST(OptionCaches, ByteSizesFollowTheOutputOptionOneWay) {
  struct Case {
    const char* value;  // null: the option is absent
    bool baseTen;
  } cases[] = {{"true", true}, {"t", true}, {"1", false}, {"yes", false}, {"True", false}, {"false", false}, {nullptr, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value != nullptr ? k.value : "(absent)");
    ProfileContext c;
    c.ts->thousandsDivider = ",";
    c.ts->decimalDivider = ".";
    if (k.value != nullptr) config_set_string(c.ts, c.profile, "output.use_base_ten_for_byte_display", k.value);
    for (bool attached : {false, true}) {
      if (attached) {
        RefreshConfigCaches(c.ts);
        c.ts->outputOptionsCache->RefreshIfStale(c.ts);
        EXPECT_EQ(c.ts->outputOptionsCache->useBaseTenForByteDisplay, k.baseTen);
        c.ts->logProcessingOptionsCache->RefreshIfStale(c.ts);
        EXPECT_EQ(c.ts->logProcessingOptionsCache->readBlockSize, k.baseTen ? 1000000u : 1048576u);
      }
      EXPECT_EQ(ProfileUsesBaseTenForByteDisplay(c.ts), k.baseTen);
      EXPECT_EQ(ParseByteSize(c.ts, "3k"), k.baseTen ? 3000 : 3072);
      EXPECT_EQ(c.profile->GetSubnode(c.ts, "log.processing.thread_data_block_size")->GetByteSizeValue(c.ts),
                k.baseTen ? 64000 : 65536);
      EXPECT_STREQ(FormatByteSize(c.ts, 1500).text, k.baseTen ? "1.50 K" : "1.46 K");
    }
    // A change is seen at once through the cache.
    config_set_string(c.ts, c.profile, "output.use_base_ten_for_byte_display", k.baseTen ? "false" : "true");
    EXPECT_EQ(ParseByteSize(c.ts, "3k"), k.baseTen ? 3072 : 3000);
    EXPECT_STREQ(FormatByteSize(c.ts, 1500).text, k.baseTen ? "1.46 K" : "1.50 K");
  }
}

TEST(OptionCaches, MissingGroupsAndUnknownFormats) {
  ProfileContext c;
  c.profile->DeleteNode(c.ts, c.profile->GetSubnode(c.ts, "database"));
  std::string missing = c.Raised([&] { RefreshConfigCaches(c.ts); });
  EXPECT_EQ(missing.rfind("Unknown configuration group \"database\" in node \"profiles.web\"", 0), 0u) << missing;
  // The five before it were attached.
  EXPECT_NE(c.ts->logProcessingOutputOptionsCache, nullptr);
  EXPECT_EQ(c.ts->databaseParametersOptionsCache, nullptr);

  // Format names match in their exact case only; a failed refresh leaves the cache
  // stale, so the next use tries again.
  config_set_string(c.ts, c.profile, "log.format.date_format", "DD/MMM/YYYY");
  ConfigLogFormatOptionsCache* format = c.ts->logFormatOptionsCache;
  EXPECT_EQ(c.Raised([&] { format->RefreshIfStale(c.ts); }), "$lang_messages.ERROR_LOG_DATE_FORMAT");
  EXPECT_EQ(format->generation, 0u);
  config_set_string(c.ts, c.profile, "log.format.date_format", "dd/mmm/yyyy:hh:mm:ss");
  format->RefreshIfStale(c.ts);
  EXPECT_EQ(format->dateFormat, 1);
}

// A format cache reads the date and time formats of its own group, whichever profile is
// current when it is refreshed.
TEST(OptionCaches, AFormatCacheReadsItsOwnGroupsFormats) {
  ProfileContext c;
  ConfigNode* other = c.profile->Clone(c.ts);
  other->parentNode = nullptr;
  other->SetName(c.ts, "other");
  c.gs->profiles->AddSubnode(c.ts, other);
  config_set_string(c.ts, other, "log.format.date_format", "yyyy-mm-dd");
  config_set_string(c.ts, other, "log.format.time_format", "yyyy/mm/dd hh:mm:ss");
  RefreshConfigCaches(c.ts);
  ConfigLogFormatOptionsCache* format = c.ts->logFormatOptionsCache;
  c.gs->currentProfile = other;
  format->RefreshIfStale(c.ts);
  EXPECT_EQ(format->dateFormat, 12);
  EXPECT_EQ(format->timeFormat, 11);
}

namespace {

// The six caches a thread context points at.
std::vector<ConfigNodeCache*> SelectedCaches(ThreadStruct* ts) {
  return {ts->logFormatOptionsCache,  ts->logProcessingOptionsCache,       ts->networkOptionsCache,
          ts->outputOptionsCache,     ts->logProcessingOutputOptionsCache, ts->databaseParametersOptionsCache};
}

// How many caches hang on node (the current one and those it replaced).
int AttachedCaches(ConfigNode* node) {
  int n = 0;
  for (ConfigNodeCache* cache = node->cache; cache != nullptr; cache = cache->replacedCache) n++;
  return n;
}

bool Below(ConfigNode* node, ConfigNode* top) {
  for (ConfigNode* above = node->parentNode; above != nullptr; above = above->parentNode)
    if (above == top) return true;
  return false;
}

}  // namespace

// Selecting a profile again keeps the thread's caches and their values (nothing is
// attached or read anew); a changed option, another profile, another thread and a
// profile replaced by a new node each still get the values they should.
TEST(OptionCaches, SelectingAProfileAgainKeepsTheThreadsOwnCaches) {
  ProfileContext c;
  config_set_string(c.ts, c.profile, "log.processing.output.field_delimiter", ",");
  config_set_string(c.ts, c.profile, "log.processing.output.output_date_time_format", "%Y");
  config_set_string(c.ts, c.profile, "log.processing.output.empty_output_value", "-");
  ConfigNode* other = c.profile->Clone(c.ts);
  other->parentNode = nullptr;
  other->SetName(c.ts, "other");
  c.gs->profiles->AddSubnode(c.ts, other);
  config_set_string(c.ts, other, "log.format.field_separator", "\t");
  ConfigNode* format = c.profile->GetSubnode(c.ts, "log.format");

  RefreshConfigCaches(c.ts);
  const std::vector<ConfigNodeCache*> first = SelectedCaches(c.ts);
  for (ConfigNodeCache* cache : first) cache->RefreshIfStale(c.ts);
  const uint64_t stamp = c.ts->logFormatOptionsCache->generation;
  for (int again = 0; again < 3; again++) RefreshConfigCaches(c.ts);
  EXPECT_EQ(SelectedCaches(c.ts), first);
  EXPECT_EQ(AttachedCaches(format), 1);
  c.ts->logFormatOptionsCache->RefreshIfStale(c.ts);
  EXPECT_EQ(c.ts->logFormatOptionsCache->generation, stamp);  // still current: not read again

  // A changed option: the kept cache reads it at its next use.
  config_set_string(c.ts, c.profile, "log.format.field_separator", ";");
  RefreshConfigCaches(c.ts);
  EXPECT_EQ(SelectedCaches(c.ts), first);
  c.ts->logFormatOptionsCache->RefreshIfStale(c.ts);
  EXPECT_EQ(c.ts->logFormatOptionsCache->fieldSeparator, ";");

  // Another profile has caches of its own; coming back finds the first ones again.
  c.gs->currentProfile = other;
  RefreshConfigCaches(c.ts);
  for (ConfigNodeCache* cache : SelectedCaches(c.ts)) {
    EXPECT_EQ(std::find(first.begin(), first.end(), cache), first.end());
    EXPECT_TRUE(Below(cache->cachedNode, other));
  }
  c.ts->logFormatOptionsCache->RefreshIfStale(c.ts);
  EXPECT_EQ(c.ts->logFormatOptionsCache->fieldSeparator, "\t");
  c.gs->currentProfile = c.profile;
  RefreshConfigCaches(c.ts);
  EXPECT_EQ(SelectedCaches(c.ts), first);

  // Another thread selecting the same profile attaches its own, and leaves this one's.
  std::vector<ConfigNodeCache*> others;
  std::thread thread([&] {
    ThreadStruct otherTs(c.gs);
    RefreshConfigCaches(&otherTs);
    others = SelectedCaches(&otherTs);
    otherTs.logFormatOptionsCache->RefreshIfStale(&otherTs);
    EXPECT_EQ(otherTs.logFormatOptionsCache->fieldSeparator, ";");
  });
  thread.join();
  for (ConfigNodeCache* cache : others) EXPECT_EQ(std::find(first.begin(), first.end(), cache), first.end());
  EXPECT_EQ(AttachedCaches(format), 2);
  RefreshConfigCaches(c.ts);
  EXPECT_EQ(SelectedCaches(c.ts), first);

  // A profile put in place as a new node (read again from its file) gets new caches.
  ConfigNode* copy = c.profile->Clone(c.ts);
  copy->parentNode = nullptr;
  config_set_string(c.ts, copy, "log.format.field_separator", "|");
  c.gs->profiles->ReplaceSubnode(c.ts, c.profile, copy);
  delete_ConfigNode(c.ts, c.profile);
  c.gs->currentProfile = copy;
  RefreshConfigCaches(c.ts);
  EXPECT_NE(c.ts->logFormatOptionsCache, first[0]);
  c.ts->logFormatOptionsCache->RefreshIfStale(c.ts);
  EXPECT_EQ(c.ts->logFormatOptionsCache->fieldSeparator, "|");
}

// "thisyear" takes the year of the day the profile is selected: a kept cache reads it
// again at each selection.
TEST(OptionCaches, ThisYearIsReadAgainWhenTheProfileIsSelectedAgain) {
  ProfileContext c;
  config_set_string(c.ts, c.profile, "log.processing.default_log_date_year", "thisyear");
  RefreshConfigCaches(c.ts);
  ConfigLogProcessingOptionsCache* processing = c.ts->logProcessingOptionsCache;
  processing->RefreshIfStale(c.ts);
  const sstring year = processing->defaultLogDateYear;
  const int64_t latest = processing->latestYearlessDate;
  // As if the year had turned since the last refresh.
  processing->defaultLogDateYear = "1999";
  processing->latestYearlessDate = 19990101;
  RefreshConfigCaches(c.ts);
  ASSERT_EQ(c.ts->logProcessingOptionsCache, processing);
  processing->RefreshIfStale(c.ts);
  EXPECT_EQ(processing->defaultLogDateYear, year);
  EXPECT_EQ(processing->latestYearlessDate, latest);

  // A plain year stays as it was read.
  config_set_string(c.ts, c.profile, "log.processing.default_log_date_year", "2004");
  processing->RefreshIfStale(c.ts);
  const uint64_t stamp = processing->generation;
  RefreshConfigCaches(c.ts);
  processing->RefreshIfStale(c.ts);
  EXPECT_EQ(processing->generation, stamp);
}

TEST(DateTimeFormatCodes, NamesAliasesAndErrors) {
  TestContext c;
  EXPECT_EQ(DateFormatNameToCode(c.ts, "dd/mmm/yyyy:hh:mm:ss"), 1);
  EXPECT_EQ(DateFormatNameToCode(c.ts, "mmm dd hh:mm:ss yyyy"), 40);
  EXPECT_EQ(DateFormatNameToCode(c.ts, "yyyy-mm-dd"), 17);
  EXPECT_EQ(DateFormatNameToCode(c.ts, "mmm dd"), 32);
  EXPECT_EQ(TimeFormatNameToCode(c.ts, "yyyy/mm/dd hh:mm:ss"), 4);
  EXPECT_EQ(TimeFormatNameToCode(c.ts, "h:mm:ss GMT"), 11);
  EXPECT_EQ(TimeFormatNameToCode(c.ts, "mmm dd hh:mm:ss yyyy"), 19);
  try {
    DateFormatNameToCode(c.ts, "AUTO");
    FAIL() << "no error";
  } catch (const sstring& e) {
    EXPECT_STREQ(e.text, "$lang_messages.ERROR_LOG_DATE_FORMAT");
    c.ts->ClearError();
  }
  try {
    TimeFormatNameToCode(c.ts, "$hh");
    FAIL() << "no error";
  } catch (const sstring& e) {
    EXPECT_STREQ(e.text, "$lang_messages.ERROR_LOG_TIME_FORMAT");
    EXPECT_STREQ(GetErrorParameter(c.ts, 1).text, "\\$hh");
    c.ts->ClearError();
  }
}
