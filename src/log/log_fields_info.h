// LogFieldsInfo: the log field descriptions of the current profile (log.fields), with the
// fields that play fixed roles (the page, the host, the date_time ...), the derived
// fields those roles make possible, and the token scanner's (index, subindex) map.
//
// A log field's number is the position of its node in log.fields, from 0; it is the
// slot number in every LogEntry. The object is the log.fields node's cache: it is read
// again whenever anything below log.fields has changed. Reading it adds the derived
// fields of the roles present (file_type, web_browser, country, date_time from a date and
// a time, day_of_week ...) to the profile's log.fields, once.
//
// The functions below work on the current profile of the thread's globals object, and
// refresh the descriptions first.
#pragma once

#include <cstdint>
#include <vector>

#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "log/log_field_info.h"

class ThreadStruct;
class ConfigNode;
class GlobalsStruct;

// What computes a field that nothing has set yet (the first matching role wins).
enum class LogFieldRule : uint8_t {
  kTokens,  // the parsing expression or the token scanner
  kHourOfDay,
  kDayOfWeek,
  kWeekOrDayOfYear,
  kDomainDescription,
  kLocation,  // country, region, city, location
  kOrganization,
  kIsp,
  kDomain,
  kReferrerDescription,
  kSearch,  // search_phrase, search_engine
  kFileType,
  kScreen,  // screen_depth, screen_dimensions
  kSpider,
  kWorm,
  kUserAgent,  // operating_system, web_browser
};

class LogFieldsInfo : public ConfigNodeCache {
 public:
  using ConfigNodeCache::ConfigNodeCache;

  // Reads log.fields: the roles, the field list, the derived fields (added to the
  // profile when missing; then read again), and the calling thread's token map.
  void Refresh(ThreadStruct* ts) override;

  int64_t GetNumberOfFields() const { return static_cast<int64_t>(fields.size()); }
  // Field i, which must be a field number.
  LogFieldInfo* GetFieldInfo(int64_t i) const { return fields[static_cast<size_t>(i)]; }
  // The first field of exactly that name, or -1.
  int64_t FindFieldIndex(ThreadStruct* ts, const char* name) const;
  // The rule that computes field n (a field number).
  LogFieldRule GetRule(int64_t n) const { return rules[static_cast<size_t>(n)]; }

  // Builds the calling thread's token map from the field list and stamps it with this
  // object's generation.
  void BuildTokenMap(ThreadStruct* ts);
  // Builds the calling thread's map when it was built from other descriptions.
  void EnsureTokenMap(ThreadStruct* ts) {
    if (ts->tokenMapGeneration != generation || generation == 0) BuildTokenMap(ts);
  }

  // The current profile's database fields as the database field descriptions give
  // them: the log field behind database field d (its log_field, else its own name,
  // created in log.fields when missing; -1 for a field that a database filter computes
  // or no such database field), and its type code (1 string ... 6 unnormalized_string;
  // 0 when unknown).
  int64_t GetLogFieldOfDatabaseField(ThreadStruct* ts, int64_t d);
  int32_t GetDatabaseFieldType(ThreadStruct* ts, int64_t d);
  int64_t GetNumberOfDatabaseFields(ThreadStruct* ts);
  // The field whose text alone gives field n its value by n's rule (the same text, the
  // same value, while the profile stands), or -1 when n's rule reads anything else.
  int64_t SourceOfDerivedField(int64_t n) const;

  // The field list (owned by the field nodes) and the rule of each field.
  std::vector<LogFieldInfo*> fields;
  std::vector<LogFieldRule> rules;
  // Whether field n's value has "+" for its spaces (plusMeansSpace of its description);
  // anyPlusMeansSpace tells whether any field has.
  bool PlusMeansSpace(int64_t n) const {
    return anyPlusMeansSpace && n >= 0 && n < static_cast<int64_t>(plusMeansSpace.size()) &&
           plusMeansSpace[static_cast<size_t>(n)] != 0;
  }
  bool anyPlusMeansSpace = false;
  std::vector<uint8_t> plusMeansSpace;
  // How many field descriptions the refreshes have read, for the set-up's cost.
  uint64_t descriptionsRead = 0;

  // Field numbers by role; -1 when no field has the role.
  int64_t page = -1, host = -1, url = -1, dateTime = -1, date = -1, time = -1, agent = -1;
  int64_t webBrowser = -1, fileType = -1, worm = -1, screenDepth = -1, screenDimensions = -1;
  int64_t operatingSystem = -1, spider = -1, domainDescription = -1, location = -1;
  int64_t country = -1, region = -1, city = -1, organization = -1, isp = -1, domain = -1;
  int64_t referrerDescription = -1, searchEngine = -1, searchPhrase = -1, dayOfWeek = -1;
  int64_t hourOfDay = -1, dayOfYear = -1, weekOfYear = -1, query = -1;

 private:
  // One pass of the refresh; true when it changed log.fields.
  bool ReadFields(ThreadStruct* ts);
};

// The current profile's descriptions, made and attached to its log.fields on first use
// ("Can't find node log.fields" without one), brought up to date.
// Asked several times for every log line: while the profile is unchanged since the
// thread's last full look-up (ProfileUnchangedSince), the descriptions then found are
// returned inline.
LogFieldsInfo* CheckLogFieldsInfo(ThreadStruct* ts);
inline LogFieldsInfo* get_log_fields_info(ThreadStruct* ts) {
  LogFieldsInfo* info = ts->gs->logFieldsInfo;
  if (info != nullptr && info == ts->logFieldsInfoMarked &&
      ProfileUnchangedSince(ts->logFieldsInfoMark, ts->gs->currentProfile))
    return info;
  return CheckLogFieldsInfo(ts);
}

int64_t GetNumberOfLogFields(ThreadStruct* ts);
// The first log field of exactly that name, or -1.
int64_t FindLogFieldIndex(ThreadStruct* ts, const char* name);
// The same for the Tarvic parser, which may run without a profile: -1 when no profile
// is selected or it has no log.fields.
int64_t FindLogFieldIndexIfProfile(ThreadStruct* ts, const char* name);
// The log field of that name, created (empty, in log.fields) when missing. A name with a
// dot, or an empty one, is refused.
int64_t GetOrCreateLogFieldIndex(ThreadStruct* ts, const char* name);
// True when n is a field whose type is date_time (false for -1).
bool IsDateTimeLogField(ThreadStruct* ts, int64_t n);
// The log field behind database field d (DatabaseFieldInfo::GetLogFieldNum), -1 when it
// has none.
int64_t GetLogFieldIndexOfDatabaseField(ThreadStruct* ts, int64_t d);

// A field name made from any text: ASCII letters and digits kept (lowered), every other
// byte an underscore, leading and trailing underscores dropped; "empty_field" when
// nothing is left. A temporary string.
char* NormalizeLogFieldName(ThreadStruct* ts, const char* text);
// The label of a field: "$lang_stats.field_labels.<name>" when the language has that
// label, else the name with every underscore shown as a space. A temporary string.
char* GetLogFieldLabel(ThreadStruct* ts, const char* name);
// Gets or creates database.fields.<name> (the name is one node name, never a path) and
// sets label, type and log_field, the display format type when given, and for the type
// "string" the suppression numbers and always_include_leaves.
void CreateDatabaseField(ThreadStruct* ts, const char* name, const char* label, const char* logField,
                         const char* type, const char* displayFormatType, int64_t suppressTop,
                         int64_t suppressBottom, bool alwaysIncludeLeaves);
