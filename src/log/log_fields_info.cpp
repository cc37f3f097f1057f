#include "log/log_fields_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "log/database_fields_view.h"

namespace {

// A role recognised by the field's name alone, and where the number goes.
struct NamedRole {
  const char* name;
  int64_t LogFieldsInfo::*role;
};

const NamedRole kNamedRoles[] = {
    {"web_browser", &LogFieldsInfo::webBrowser},
    {"file_type", &LogFieldsInfo::fileType},
    {"worm", &LogFieldsInfo::worm},
    {"screen_depth", &LogFieldsInfo::screenDepth},
    {"screen_dimensions", &LogFieldsInfo::screenDimensions},
    {"operating_system", &LogFieldsInfo::operatingSystem},
    {"spider", &LogFieldsInfo::spider},
    {"domain_description", &LogFieldsInfo::domainDescription},
    {"location", &LogFieldsInfo::location},
    {"country", &LogFieldsInfo::country},
    {"region", &LogFieldsInfo::region},
    {"city", &LogFieldsInfo::city},
    {"organization", &LogFieldsInfo::organization},
    {"isp", &LogFieldsInfo::isp},
    {"domain", &LogFieldsInfo::domain},
    {"referrer_description", &LogFieldsInfo::referrerDescription},
    {"search_engine", &LogFieldsInfo::searchEngine},
    {"search_phrase", &LogFieldsInfo::searchPhrase},
    {"day_of_week", &LogFieldsInfo::dayOfWeek},
    {"hour_of_day", &LogFieldsInfo::hourOfDay},
    {"day_of_year", &LogFieldsInfo::dayOfYear},
    {"week_of_year", &LogFieldsInfo::weekOfYear},
};

// A field that a role makes possible: added with these keys when the role is present.
struct DerivedField {
  const char* name;
  int64_t LogFieldsInfo::*base;
  const char* type;
  const char* dividers;  // null: no hierarchy keys
};

const DerivedField kDerivedFields[] = {
    {"file_type", &LogFieldsInfo::page, "flat", nullptr},
    {"worm", &LogFieldsInfo::page, "flat", nullptr},
    {"screen_depth", &LogFieldsInfo::page, "flat", nullptr},
    {"screen_dimensions", &LogFieldsInfo::page, "flat", nullptr},
    {"web_browser", &LogFieldsInfo::agent, "hierarchical", "/."},
    {"operating_system", &LogFieldsInfo::agent, "flat", nullptr},
    {"spider", &LogFieldsInfo::agent, "flat", nullptr},
    {"domain_description", &LogFieldsInfo::host, "flat", nullptr},
    {"location", &LogFieldsInfo::host, "hierarchical", "/"},
    {"country", &LogFieldsInfo::host, "flat", nullptr},
    {"region", &LogFieldsInfo::host, "flat", nullptr},
    {"city", &LogFieldsInfo::host, "flat", nullptr},
    {"organization", &LogFieldsInfo::host, "flat", nullptr},
    {"isp", &LogFieldsInfo::host, "flat", nullptr},
    {"domain", &LogFieldsInfo::host, "flat", nullptr},
    {"referrer_description", &LogFieldsInfo::url, "flat", nullptr},
    {"search_phrase", &LogFieldsInfo::url, "flat", nullptr},
    {"search_engine", &LogFieldsInfo::url, "flat", nullptr},
};

const char* const kDateTimeDerivedFields[] = {"day_of_week", "hour_of_day", "day_of_year", "week_of_year"};

// The rules of the fields with a derived-field role, in the order in which they win.
struct RoleRule {
  int64_t LogFieldsInfo::*role;
  LogFieldRule rule;
};

const RoleRule kRoleRules[] = {
    {&LogFieldsInfo::hourOfDay, LogFieldRule::kHourOfDay},
    {&LogFieldsInfo::dayOfWeek, LogFieldRule::kDayOfWeek},
    {&LogFieldsInfo::weekOfYear, LogFieldRule::kWeekOrDayOfYear},
    {&LogFieldsInfo::dayOfYear, LogFieldRule::kWeekOrDayOfYear},
    {&LogFieldsInfo::domainDescription, LogFieldRule::kDomainDescription},
    {&LogFieldsInfo::country, LogFieldRule::kLocation},
    {&LogFieldsInfo::region, LogFieldRule::kLocation},
    {&LogFieldsInfo::city, LogFieldRule::kLocation},
    {&LogFieldsInfo::location, LogFieldRule::kLocation},
    {&LogFieldsInfo::organization, LogFieldRule::kOrganization},
    {&LogFieldsInfo::isp, LogFieldRule::kIsp},
    {&LogFieldsInfo::domain, LogFieldRule::kDomain},
    {&LogFieldsInfo::referrerDescription, LogFieldRule::kReferrerDescription},
    {&LogFieldsInfo::searchPhrase, LogFieldRule::kSearch},
    {&LogFieldsInfo::searchEngine, LogFieldRule::kSearch},
    {&LogFieldsInfo::fileType, LogFieldRule::kFileType},
    {&LogFieldsInfo::screenDepth, LogFieldRule::kScreen},
    {&LogFieldsInfo::screenDimensions, LogFieldRule::kScreen},
    {&LogFieldsInfo::spider, LogFieldRule::kSpider},
    {&LogFieldsInfo::worm, LogFieldRule::kWorm},
    {&LogFieldsInfo::operatingSystem, LogFieldRule::kUserAgent},
    {&LogFieldsInfo::webBrowser, LogFieldRule::kUserAgent},
};

// The direct subnode of that name (a name, never a path), or null.
ConfigNode* ChildLogFieldsInfo(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return node->FindDirectSubnode(ts, name, strlen(name));
}

// The value of a key that may be missing.
const char* OptionalText(ThreadStruct* ts, ConfigNode* node, const char* key, const char* fallback) {
  ConfigNode* found = node->GetSubnode(ts, key, false, false, false, true);
  return found != nullptr ? found->GetStringValue(ts) : fallback;
}

// Sets a key of a field node, but only when it does not hold that text already: a
// refresh that adds nothing then changes nothing, so the descriptions settle.
void SetKey(ThreadStruct* ts, ConfigNode* field, const char* key, const char* text) {
  ConfigNode* existing = ChildLogFieldsInfo(ts, field, key);
  if (existing != nullptr && strcmp(existing->GetStringValue(ts), text) == 0) return;
  config_set_key_string(ts, field, key, text);
}

// The field node of that name under fields, created with an empty value when missing.
ConfigNode* GetOrAddField(ThreadStruct* ts, ConfigNode* fields, const char* name) {
  ConfigNode* field = ChildLogFieldsInfo(ts, fields, name);
  if (field == nullptr) {
    field = new_ConfigNode_child(ts, fields, name, true, true);
    field->MarkModified(ts, true, false);
  }
  return field;
}

// Adds (or completes) a derived field: its label, type and base field, and the
// hierarchy keys when it has any; other keys of an existing definition stay.
ConfigNode* AddDerivedField(ThreadStruct* ts, ConfigNode* fields, const char* name, const char* type,
                            const char* dividers, const char* derivedFrom) {
  ConfigNode* field = GetOrAddField(ts, fields, name);
  // The names are the system's own, short: the label is made without an allocation.
  char label[96];
  const int length = snprintf(label, sizeof label, "$lang_stats.field_labels.%s", name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof label)
    SetKey(ts, field, "label", (std::string("$lang_stats.field_labels.") + name).c_str());
  else
    SetKey(ts, field, "label", label);
  SetKey(ts, field, "type", type);
  if (dividers != nullptr) {
    SetKey(ts, field, "hierarchy_dividers", dividers);
    SetKey(ts, field, "leading_divider", "false");
    SetKey(ts, field, "left_to_right", "true");
  }
  SetKey(ts, field, "derived_from_1", derivedFrom);
  return field;
}

LogFieldInfo* FieldInfoOfNode(ThreadStruct* ts, ConfigNode* field) {
  LogFieldInfo* info = field->cache != nullptr ? dynamic_cast<LogFieldInfo*>(field->cache) : nullptr;
  if (info == nullptr) {
    info = new LogFieldInfo(ts, field);
    AttachConfigNodeCache(field, info);
  }
  return info;
}

[[noreturn]] void RaiseNoLogFields(ThreadStruct* ts) { RAISE_MESSAGE(ts, "Can't find node log.fields"); }

// Attaches the descriptions to the current profile's log.fields (reusing the node's own
// when it has them) and records them in the globals object.
LogFieldsInfo* AttachLogFieldsInfo(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigTreeLockHolder hold(ts);
  if (gs->currentProfile == nullptr) RaiseNoLogFields(ts);
  ConfigNode* node = gs->currentProfile->GetSubnode(ts, "log.fields", false, false, false, true);
  if (node == nullptr) RaiseNoLogFields(ts);
  LogFieldsInfo* info = node->cache != nullptr ? dynamic_cast<LogFieldsInfo*>(node->cache) : nullptr;
  if (info == nullptr) {
    info = new LogFieldsInfo(ts, node);
    AttachConfigNodeCache(node, info);
  }
  gs->logFieldsInfo = info;
  gs->logFieldsInfoNode = node;
  gs->logFieldsInfoNodeIncarnation = node->incarnation;
  return info;
}

}  // namespace

// ---------------------------------------------------------------------------
// The descriptions

bool LogFieldsInfo::ReadFields(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  const uint64_t stampBefore = node->generation.load(std::memory_order_acquire);
  const int64_t count = node->NumNodes(ts);

  // Everything is read into new lists first, so a field that cannot be read leaves the
  // descriptions as they were.
  std::vector<LogFieldInfo*> newFields;
  newFields.reserve(static_cast<size_t>(count));
  std::vector<uint8_t> newPlusMeansSpace(static_cast<size_t>(count), 0);
  bool anyPlus = false;
  for (int64_t n = 0; n < count; n++) {
    LogFieldInfo* info = FieldInfoOfNode(ts, node->SubnodeAt(n));
    info->RefreshIfStale(ts);
    newFields.push_back(info);
    newPlusMeansSpace[static_cast<size_t>(n)] = info->plusMeansSpace;
    anyPlus = anyPlus || info->plusMeansSpace;
  }
  descriptionsRead += static_cast<uint64_t>(count);

  // Roles: the first row that fits gives the field its role; a later field with the
  // same role takes it over. Types are compared exactly here, names too.
  for (int64_t LogFieldsInfo::*role : {&LogFieldsInfo::page, &LogFieldsInfo::host, &LogFieldsInfo::url,
                                        &LogFieldsInfo::dateTime, &LogFieldsInfo::date, &LogFieldsInfo::time,
                                        &LogFieldsInfo::agent, &LogFieldsInfo::query})
    this->*role = -1;
  for (const NamedRole& named : kNamedRoles) this->*named.role = -1;
  for (int64_t n = 0; n < count; n++) {
    ConfigNode* field = node->SubnodeAt(n);
    const char* name = field->GetName();
    const char* type = OptionalText(ts, field, "type", "string");
    auto is = [type](const char* text) { return strcmp(type, text) == 0; };
    if (is("page")) page = n;
    else if (is("host")) host = n;
    else if (is("URL") || is("url")) url = n;
    else if (is("date_time") || strcmp(name, "date_time") == 0) dateTime = n;
    else if (is("date") || strcmp(name, "date") == 0) date = n;
    else if (is("time") || strcmp(name, "time") == 0) time = n;
    else if (is("agent")) agent = n;
    else {
      for (const NamedRole& named : kNamedRoles) {
        if (strcmp(name, named.name) == 0) {
          this->*named.role = n;
          break;
        }
      }
    }
    if (strcmp(name, "cs-uri-query") == 0 || strcmp(name, "cs_uri_query") == 0 || strcmp(name, "URL query") == 0)
      query = n;
  }

  std::vector<LogFieldRule> newRules(static_cast<size_t>(count), LogFieldRule::kTokens);
  // Backwards, so that the first row of a field's roles is the one that stays.
  for (size_t i = std::size(kRoleRules); i-- > 0;) {
    int64_t n = this->*kRoleRules[i].role;
    if (n >= 0) newRules[static_cast<size_t>(n)] = kRoleRules[i].rule;
  }
  fields.swap(newFields);
  rules.swap(newRules);
  plusMeansSpace.swap(newPlusMeansSpace);
  anyPlusMeansSpace = anyPlus;

  // The derived fields of the roles present.
  for (const DerivedField& derived : kDerivedFields) {
    int64_t base = this->*derived.base;
    if (base < 0) continue;
    AddDerivedField(ts, node, derived.name, derived.type, derived.dividers, node->SubnodeAt(base)->GetName());
  }
  std::string dateTimeName;
  if (dateTime >= 0) {
    dateTimeName = node->SubnodeAt(dateTime)->GetName();
  } else if (date >= 0 && time >= 0) {
    std::string dateName = node->SubnodeAt(date)->GetName();
    std::string timeName = node->SubnodeAt(time)->GetName();
    ConfigNode* added = AddDerivedField(ts, node, "date_time", "date_time", nullptr, dateName.c_str());
    SetKey(ts, added, "derived_from_2", timeName.c_str());
    node->MarkModified(ts, true, false);
    dateTimeName = "date_time";
  }
  if (!dateTimeName.empty()) {
    ConfigNode* field = ChildLogFieldsInfo(ts, node, dateTimeName.c_str());
    if (strcmp(OptionalText(ts, field, "type", "string"), "date_time") != 0) {
      ConfigNode* named = ChildLogFieldsInfo(ts, node, "date_time");
      if (named != nullptr) SetKey(ts, named, "type", "date_time");
    }
    for (const char* name : kDateTimeDerivedFields)
      AddDerivedField(ts, node, name, "flat", nullptr, dateTimeName.c_str());
  }
  return node->generation.load(std::memory_order_acquire) != stampBefore;
}

void LogFieldsInfo::Refresh(ThreadStruct* ts) {
  // A second pass finds the fields that the first added, by name, and gives them their
  // roles; it adds nothing, so it is the last.
  if (!ReadFields(ts)) return;
  const uint64_t read = cachedNode->generation.load(std::memory_order_acquire);
  // The node as that pass read it is what the descriptions hold: the fields the first
  // pass added do not make them stale (which would read every field once more at the
  // next use).
  if (!ReadFields(ts)) generation = read;
}

int64_t LogFieldsInfo::FindFieldIndex(ThreadStruct* ts, const char* name) const {
  for (size_t n = 0; n < fields.size(); n++) {
    if (strcmp(fields[n]->cachedNode->GetName(), name) == 0) return static_cast<int64_t>(n);
  }
  return -1;
}

void LogFieldsInfo::BuildTokenMap(ThreadStruct* ts) {
  int64_t highestIndex = 0;
  int64_t highestSubindex = 0;
  // A field takes part with a column position; 999/999 marks a field kept out of the
  // map, and a negative position addresses nothing.
  auto takesPart = [](int64_t index, int64_t subindex) {
    return !(index == 999 && subindex == 999) && index >= 0 && subindex >= 0;
  };
  for (LogFieldInfo* field : fields) {
    int64_t index = field->GetIndex(ts);
    int64_t subindex = field->GetSubindex(ts);
    if (!takesPart(index, subindex)) continue;
    highestIndex = std::max(highestIndex, index);
    highestSubindex = std::max(highestSubindex, subindex);
  }
  const int64_t width = highestIndex + 1;
  std::vector<int64_t> map(static_cast<size_t>(width * (highestSubindex + 1)), -1);
  for (size_t n = 0; n < fields.size(); n++) {
    int64_t index = fields[n]->GetIndex(ts);
    int64_t subindex = fields[n]->GetSubindex(ts);
    if (takesPart(index, subindex)) map[static_cast<size_t>(subindex * width + index)] = static_cast<int64_t>(n);
  }
  std::vector<uint8_t> subindexing(static_cast<size_t>(width), 0);
  for (LogFieldInfo* field : fields) {
    int64_t index = field->GetIndex(ts);
    if (index >= 0 && index <= highestIndex) subindexing[static_cast<size_t>(index)] = field->GetSubindex(ts) != 0;
  }
  ts->tokenMapHighestIndex = highestIndex;
  ts->tokenMapHighestSubindex = highestSubindex;
  ts->tokenMap.swap(map);
  ts->tokenMapSubindexing.swap(subindexing);
  ts->tokenMapGeneration = generation;
}

// ---------------------------------------------------------------------------
// Database fields

namespace {
DatabaseFieldsView installedDatabaseFieldsView;
}  // namespace

void SetDatabaseFieldsView(const DatabaseFieldsView& view) { installedDatabaseFieldsView = view; }

const DatabaseFieldsView& GetDatabaseFieldsView() { return installedDatabaseFieldsView; }

ConfigNodeCache* FindDatabaseFieldsView(ThreadStruct* ts) {
  return installedDatabaseFieldsView.find != nullptr ? installedDatabaseFieldsView.find(ts) : nullptr;
}

int64_t LogFieldsInfo::GetNumberOfDatabaseFields(ThreadStruct* ts) {
  ConfigNodeCache* fields = FindDatabaseFieldsView(ts);
  return fields != nullptr ? installedDatabaseFieldsView.count(fields) : 0;
}

int64_t LogFieldsInfo::GetLogFieldOfDatabaseField(ThreadStruct* ts, int64_t d) {
  ConfigNodeCache* fields = FindDatabaseFieldsView(ts);
  if (fields == nullptr || d < 0 || d >= installedDatabaseFieldsView.count(fields)) return -1;
  return installedDatabaseFieldsView.logFieldNum(ts, fields, d);
}

int32_t LogFieldsInfo::GetDatabaseFieldType(ThreadStruct* ts, int64_t d) {
  ConfigNodeCache* fields = FindDatabaseFieldsView(ts);
  if (fields == nullptr || d < 0 || d >= installedDatabaseFieldsView.count(fields)) return 0;
  return installedDatabaseFieldsView.type(ts, fields, d);
}

int64_t LogFieldsInfo::SourceOfDerivedField(int64_t n) const {
  if (n < 0 || n >= GetNumberOfFields()) return -1;
  switch (GetRule(n)) {
    case LogFieldRule::kUserAgent:
    case LogFieldRule::kSpider: return agent;
    case LogFieldRule::kReferrerDescription:
    case LogFieldRule::kSearch: return url;
    case LogFieldRule::kFileType:
    case LogFieldRule::kWorm: return page;
    case LogFieldRule::kDomainDescription: return host;
    // The locations read the host's text, through a database file that stays the same
    // while LocationAnswerResets() does; a host whose name was looked up is located by
    // its address instead (LogEntry::ipNumberAsRead), which its text does not give.
    case LogFieldRule::kLocation: return host;
    // The hour and the weekday read the date_time text as it is stored, which the date
    // settings have already made.
    case LogFieldRule::kHourOfDay:
    case LogFieldRule::kDayOfWeek: return dateTime;
    // The screen rule reads the query and may change the page.
    default: return -1;
  }
}

// ---------------------------------------------------------------------------
// The current profile's descriptions

// The checks of get_log_fields_info.
LogFieldsInfo* CheckLogFieldsInfo(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  LogFieldsInfo* info = gs->logFieldsInfo;
  ConfigNode* profile = gs->currentProfile;
  ts->logFieldsInfoMark.profile = nullptr;
  const uint64_t stamp = profile != nullptr ? ProfileStampBefore(profile) : 0;
  ConfigNode* node = gs->logFieldsInfoNode;
  // The recorded node is checked before it is read further: a freed node may already be
  // another node (its memory stays in the pool, so reading these fields is safe).
  bool current = info != nullptr && !node->deleted && node->incarnation == gs->logFieldsInfoNodeIncarnation &&
                 node->cache == info && gs->currentProfile != nullptr && node->parentNode != nullptr &&
                 node->parentNode->parentNode == gs->currentProfile;
  if (!current) info = AttachLogFieldsInfo(ts);
  info->RefreshIfStale(ts);
  if (profile != nullptr && profile == gs->currentProfile && info == gs->logFieldsInfo &&
      info->generation >= info->cachedNode->generation.Peek()) {
    NoteProfileStamp(ts->logFieldsInfoMark, profile, stamp);
    ts->logFieldsInfoMarked = info;
  }
  return info;
}

int64_t GetNumberOfLogFields(ThreadStruct* ts) { return get_log_fields_info(ts)->GetNumberOfFields(); }

int64_t FindLogFieldIndex(ThreadStruct* ts, const char* name) {
  return get_log_fields_info(ts)->FindFieldIndex(ts, name);
}

int64_t FindLogFieldIndexIfProfile(ThreadStruct* ts, const char* name) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->currentProfile == nullptr) return -1;
  if (gs->currentProfile->GetSubnode(ts, "log.fields", false, false, false, true) == nullptr) return -1;
  return FindLogFieldIndex(ts, name);
}

int64_t GetOrCreateLogFieldIndex(ThreadStruct* ts, const char* name) {
  if (strchr(name, '.') != nullptr) {
    RAISE_MESSAGE(ts, (sstring("Log field name '") + EscapeForMessage(sstring(name)) + "' contains a dot (.)").text);
  }
  if (name[0] == 0) RAISE_MESSAGE(ts, "Log field name '' is empty");
  LogFieldsInfo* info = get_log_fields_info(ts);
  int64_t n = info->FindFieldIndex(ts, name);
  if (n >= 0) return n;
  {
    ConfigTreeLockHolder hold(ts);
    GetOrAddField(ts, info->cachedNode, name);
  }
  return FindLogFieldIndex(ts, name);
}

bool IsDateTimeLogField(ThreadStruct* ts, int64_t n) {
  if (n < 0) return false;
  LogFieldsInfo* info = get_log_fields_info(ts);
  if (n >= info->GetNumberOfFields()) return false;
  return info->GetFieldInfo(n)->GetType(ts) == kLogFieldDateTime;
}

int64_t GetLogFieldIndexOfDatabaseField(ThreadStruct* ts, int64_t d) {
  return get_log_fields_info(ts)->GetLogFieldOfDatabaseField(ts, d);
}

// ---------------------------------------------------------------------------
// Names, labels and database fields for the format readers

char* NormalizeLogFieldName(ThreadStruct* ts, const char* text) {
  std::string name(text);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    c = (u < 128 && isalnum(u)) ? static_cast<char>(tolower(u)) : '_';
  }
  size_t first = name.find_first_not_of('_');
  if (first == std::string::npos) return ts->TempStrdup("empty_field");
  size_t last = name.find_last_not_of('_');
  return ts->TempStrdup(name.substr(first, last - first + 1).c_str());
}

char* GetLogFieldLabel(ThreadStruct* ts, const char* name) {
  ConfigNode* labels = ts->gs->root != nullptr
                           ? ts->gs->root->GetSubnode(ts, "lang_stats.field_labels", false, false, false, true)
                           : nullptr;
  if (labels != nullptr && (ChildLogFieldsInfo(ts, labels, name) != nullptr)) {
    return ts->TempConcat2("$lang_stats.field_labels.", name);
  }
  std::string shown(name);
  std::replace(shown.begin(), shown.end(), '_', ' ');
  return ts->TempStrdup(shown.c_str());
}

void CreateDatabaseField(ThreadStruct* ts, const char* name, const char* label, const char* logField,
                         const char* type, const char* displayFormatType, int64_t suppressTop,
                         int64_t suppressBottom, bool alwaysIncludeLeaves) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Internal: no profile is selected for its database fields");
  ConfigTreeLockHolder hold(ts);
  ConfigNode* fields = gs->currentProfile->GetSubnode(ts, "database.fields", false, false, true, true);
  ConfigNode* field = ChildLogFieldsInfo(ts, fields, name);
  if (field == nullptr) field = new_ConfigNode_child(ts, fields, name, true, true);
  config_set_string(ts, field, "label", label);
  config_set_string(ts, field, "type", type);
  config_set_string(ts, field, "log_field", logField);
  if (displayFormatType != nullptr) config_set_string(ts, field, "display_format_type", displayFormatType);
  if (strcmp(type, "string") == 0) {
    config_set_integer(ts, field, "suppress_top", suppressTop);
    config_set_integer(ts, field, "suppress_bottom", suppressBottom);
    config_set_bool(ts, field, "always_include_leaves", alwaysIncludeLeaves);
  }
  field->MarkModified(ts, true, false);
}
