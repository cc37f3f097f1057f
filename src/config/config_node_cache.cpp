#include "config/config_node_cache.h"

#include <ctime>
#include <string>

#include "config/config_access.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"

ConfigNodeCache::~ConfigNodeCache() {
  if (referredNode != nullptr) referredNode->RemoveReferrer(this);
  delete replacedCache;
}

void ConfigNodeCache::RefreshNow(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  if (generation >= cachedNode->generation.load(std::memory_order_acquire)) return;
  uint64_t stamp = NextGenerationStamp();
  Refresh(ts);
  // A refresh that changed the node itself and read it again may have marked itself
  // current as of that later state.
  if (generation < stamp) generation = stamp;
}

void AttachConfigNodeCache(ConfigNode* node, ConfigNodeCache* cache) {
  cache->replacedCache = node->cache;
  node->cache = cache;
}

namespace {

ConfigNode* RequiredKey(ThreadStruct* ts, ConfigNode* node, const char* key) {
  return node->GetSubnode(ts, key, false, true, false, true);
}

ConfigNode* OptionalKey(ThreadStruct* ts, ConfigNode* node, const char* key) {
  return node->GetSubnode(ts, key, false, false, false, true);
}

sstring RequiredText(ThreadStruct* ts, ConfigNode* node, const char* key) {
  return sstring(RequiredKey(ts, node, key)->GetStringValue(ts));
}

bool RequiredBool(ThreadStruct* ts, ConfigNode* node, const char* key) {
  return RequiredKey(ts, node, key)->GetBoolValue(ts);
}

bool OptionalBool(ThreadStruct* ts, ConfigNode* node, const char* key, bool fallback) {
  ConfigNode* found = OptionalKey(ts, node, key);
  return found != nullptr ? found->GetBoolValue(ts) : fallback;
}

int64_t RequiredInteger(ThreadStruct* ts, ConfigNode* node, const char* key) {
  return RequiredKey(ts, node, key)->GetIntValue(ts);
}

// The one reading of output.use_base_ten_for_byte_display below an output group.
bool UseBaseTenForByteDisplay(ThreadStruct* ts, ConfigNode* output) {
  return OptionalBool(ts, output, "use_base_ten_for_byte_display", false);
}

// The current profile (which must be set).
ConfigNode* CurrentProfile(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) RAISE_MESSAGE(ts, "Internal: no profile is selected for the option caches");
  return profile;
}

}  // namespace

void ConfigLogFormatOptionsCache::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  lineParsingExpression = RequiredText(ts, node, "parsing_regular_expression");
  fieldSeparator = RequiredText(ts, node, "field_separator");
  ignoreNewlinesAfterLogLineRegexp = RequiredText(ts, node, "ignore_newlines_after_log_line_regexp");
  parseOnlyWithFilters = RequiredBool(ts, node, "parse_only_with_filters");
  treatBracketsAsQuotes = RequiredBool(ts, node, "treat_brackets_as_quotes");
  treatApostrophesAsQuotes = OptionalBool(ts, node, "treat_apostrophes_as_quotes", true);
  commonLogFormat = RequiredBool(ts, node, "common_log_format");
  ignoreQuotes = RequiredBool(ts, node, "ignore_quotes");
  ignoreFormatLines = RequiredBool(ts, node, "ignore_format_lines");
  allowSpacesInListedFieldValues = RequiredBool(ts, node, "allow_spaces_in_listed_field_values");
  allowNewlinesInsideQuotes = RequiredBool(ts, node, "allow_newlines_inside_quotes");
  collectedEntryLifespan = RequiredInteger(ts, node, "collected_entry_lifespan");
  discardExpiredEntries = OptionalBool(ts, node, "discard_expired_entries", true);
  // The format names and their codes are the log subsystem's.
  RuntimeServices& services = GetRuntimeServices();
  dateFormat = services.DateFormatNameToCode(ts, sstring(config_get_string(ts, node, "date_format")));
  timeFormat = services.TimeFormatNameToCode(ts, sstring(config_get_string(ts, node, "time_format")));
}

void ConfigLogProcessingOptionsCache::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  defaultLogDateYear = RequiredText(ts, node, "default_log_date_year");
  dateOffset = RequiredInteger(ts, node, "date_offset");
  lookUpLocationWithGeoip = RequiredBool(ts, node, "look_up_location_with_geoip");
  readBlockSize = static_cast<uint64_t>(RequiredKey(ts, node, "read_block_size")->GetByteSizeValue(ts));
  threadDataBlockSize = static_cast<uint64_t>(RequiredKey(ts, node, "thread_data_block_size")->GetByteSizeValue(ts));
  defaultLogDateYearIsThisYear = defaultLogDateYear == "thisyear";
  if (defaultLogDateYearIsThisYear) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    defaultLogDateYear = sstring(std::to_string(local.tm_year + 1900).c_str());
    // A day of leeway for clocks and time zones that differ from the log's.
    time_t tomorrow = now + 24 * 60 * 60;
    struct tm next;
    localtime_r(&tomorrow, &next);
    latestYearlessDate = (next.tm_year + 1900) * 10000 + (next.tm_mon + 1) * 100 + next.tm_mday;
  }
  ConfigNode* skip = OptionalKey(ts, node, "ignore_regexp_for_skip_checksum");
  ignoreRegexpForSkipChecksum = skip != nullptr ? sstring(skip->GetStringValue(ts)) : sstring();
}

void ConfigLogProcessingOutputOptionsCache::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  const char* text = RequiredKey(ts, node, "field_delimiter")->GetStringValue(ts);
  // The two characters backslash and "t" stand for a tab.
  std::string delimiter;
  for (const char* p = text; *p; p++) {
    if (p[0] == '\\' && p[1] == 't') {
      delimiter.push_back('\t');
      p++;
    } else {
      delimiter.push_back(*p);
    }
  }
  fieldDelimiter = sstring(delimiter.c_str(), static_cast<int64_t>(delimiter.size()));
  outputDateTimeFormat = RequiredText(ts, node, "output_date_time_format");
  emptyOutputValue = RequiredText(ts, node, "empty_output_value");
}

void ConfigNetworkOptionsCache::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  lookUpIpNumbers = RequiredBool(ts, node, "look_up_ip_numbers");
  lookUpIpNumbersBeforeFiltering = RequiredBool(ts, node, "look_up_ip_numbers_before_filtering");
  dnsTimeout = RequiredInteger(ts, node, "dns_timeout");
}

void ConfigOutputOptionsCache::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  progressPageInterval = RequiredInteger(ts, node, "progress_page_interval");
  useBaseTenForByteDisplay = UseBaseTenForByteDisplay(ts, node);
}

bool ProfileUsesBaseTenForByteDisplay(ThreadStruct* ts) {
  if (ts == nullptr || ts->gs == nullptr || ts->gs->currentProfile == nullptr) return false;
  ConfigTreeLockHolder hold(ts);
  ConfigNode* output = ts->gs->currentProfile->GetSubnode(ts, "output", false, false, false, true);
  if (output == nullptr) return false;
  // Only this thread's own cache: another thread's is refreshed and read by its owner.
  if (auto* cache = FindOwnOptionCache<ConfigOutputOptionsCache>(ts, output)) {
    cache->RefreshIfStale(ts);
    return cache->useBaseTenForByteDisplay;
  }
  return UseBaseTenForByteDisplay(ts, output);
}

void ConfigDatabaseParametersOptionsCache::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  buildXrefTablesDuringLogProcessing = RequiredBool(ts, node, "build_xref_tables_during_log_processing");
  buildIndicesDuringLogProcessing = RequiredBool(ts, node, "build_indices_during_log_processing");
  segmentXrefs = RequiredBool(ts, node, "segment_xrefs");
}

void ConfigLogProcessingOptionsCache::Reselected() {
  if (defaultLogDateYearIsThisYear) generation = 0;
}

// Selecting a profile again (a web request, a task, a profile built line by line) finds
// the caches this thread attached: they are neither attached nor filled anew, and the
// group's list of replaced caches does not grow with each selection.
template <class Cache>
static Cache* AttachOptionCache(ThreadStruct* ts, ConfigNode* profile, const char* path) {
  Cache* own = OwnOptionCache<Cache>(ts, profile->GetSubnode(ts, path, false, true, false, true));
  own->Reselected();
  return own;
}

// As AttachOptionCache, also noting the group (and its incarnation) in the slots the log
// code's getters check, so that they keep using this cache while the group is alive.
template <class Cache>
static Cache* AttachOptionCache(ThreadStruct* ts, ConfigNode* profile, const char* path, ConfigNode*& nodeSlot,
                                uint64_t& incarnationSlot) {
  Cache* own = AttachOptionCache<Cache>(ts, profile, path);
  nodeSlot = own->cachedNode;
  incarnationSlot = own->cachedNode->incarnation;
  return own;
}

void RefreshConfigCaches(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  ConfigNode* profile = CurrentProfile(ts);
  // The caches are taken anew (and a reselected one may be due for a refresh with no
  // change in the profile), so the look-ups check them again.
  ts->logFormatMark = ProfileStampMark();
  ts->logProcessingMark = ProfileStampMark();
  ts->networkMark = ProfileStampMark();
  ts->logProcessingOutputMark = ProfileStampMark();
  ts->logFormatOptionsCache = AttachOptionCache<ConfigLogFormatOptionsCache>(ts, profile, "log.format", ts->logFormatNode,
                                                                             ts->logFormatNodeIncarnation);
  ts->logProcessingOptionsCache = AttachOptionCache<ConfigLogProcessingOptionsCache>(
      ts, profile, "log.processing", ts->logProcessingNode, ts->logProcessingNodeIncarnation);
  ts->networkOptionsCache =
      AttachOptionCache<ConfigNetworkOptionsCache>(ts, profile, "network", ts->networkNode, ts->networkNodeIncarnation);
  ts->outputOptionsCache = AttachOptionCache<ConfigOutputOptionsCache>(ts, profile, "output");
  // An existing group is left as it is; a missing one is made empty.
  profile->GetSubnode(ts, "log.processing.output", false, false, true, true);
  ts->logProcessingOutputOptionsCache = AttachOptionCache<ConfigLogProcessingOutputOptionsCache>(
      ts, profile, "log.processing.output", ts->logProcessingOutputNode, ts->logProcessingOutputNodeIncarnation);
  ts->databaseParametersOptionsCache =
      AttachOptionCache<ConfigDatabaseParametersOptionsCache>(ts, profile, "database.tuning");
}
