// Collected-entry built-ins: what the parsing filters of multi-line log formats use to
// gather one event from several lines that share an identifier (the key). Fields are
// set on the entry collected under the key, line by line, and the entry is accepted,
// that is processed like a parsed line, when the line that completes the event
// arrives; an event whose last line never comes is finished by the expiry of the
// collected entries (collected_entries.h).
//
// Regular expressions, field lists, dividers, separators and name maps written as
// literals are prepared once per call node (collected_entry_operands.cpp). Everything
// traced on debug letter f goes through message parameters, which escape it, so log
// text is shown and never run.

#include <cstring>
#include <string>

#include <boost/regex.hpp>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/log_builtins.h"
#include "log_processing/log_processing_builtins.h"
#include "log_processing/collected_entries.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_option_caches.h"
#include "log_processing/log_reading.h"
#include "tarvic/compiled_pattern.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// A trace line on debug letter f with up to three parameters.
void Trace(ThreadStruct* ts, const char* key, const std::string& p1, const std::string& p2 = std::string(),
           const std::string& p3 = std::string(), int parameters = 1) {
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(p1.c_str()));
    if (parameters >= 2) SetErrorParameter(ts, 2, sstring(p2.c_str()));
    if (parameters >= 3) SetErrorParameter(ts, 3, sstring(p3.c_str()));
    WriteTarvicTrace(ts, trace, key);
  }
}

bool Tracing(ThreadStruct* ts) { return ts->GetDebugStream(kTarvicTraceCategory) != nullptr; }

std::string FieldName(ThreadStruct* ts, int64_t n) {
  return get_log_fields_info(ts)->GetFieldInfo(n)->GetName(ts).text;
}

std::string Lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The regular-expression built-ins take their expression (and a field list) only as
// literals, which are compiled once; a computed one is refused rather than matched
// with nothing compiled.
[[noreturn]] void RaiseLiteralNeeded(ThreadStruct* ts, ConfigNode* node, const char* parameter) {
  ConfigNode* type = node->FindDirectSubnode(ts, "type", 4);
  SetErrorParameter(ts, 1, sstring(parameter));
  SetErrorParameter(ts, 2, sstring(type != nullptr ? type->GetStringValue(ts) : "?"));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_LITERAL_PARAMETER_NEEDED");
}

const CompiledPattern& CachedPattern(ThreadStruct* ts, ConfigNode* node, ExpressionCache* cache) {
  if (cache->compiledRegexp == nullptr || cache->freeCompiledRegexp != FreeCompiledPattern)
    RaiseLiteralNeeded(ts, node, "regexp");
  return *static_cast<const CompiledPattern*>(cache->compiledRegexp);
}

// Matches the current line against the call's expression; the groups go to groups.
bool MatchCurrentLine(ThreadStruct* ts, const CompiledPattern& pattern, boost::cmatch* groups) {
  LogEntry* entry = ts->currentLogEntry;
  if (entry == nullptr) {
    SetErrorParameter(ts, 1, sstring("builtins_collected_entries: no current log entry"));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  MutexLockHolder hold(regexMutex);
  return SearchPattern(ts, pattern, entry->GetLine(), entry->GetLineLength(), groups);
}

std::string Group(const boost::cmatch& groups, int64_t n) {
  if (n < 0 || static_cast<size_t>(n) >= groups.size() || !groups[static_cast<int>(n)].matched) return std::string();
  return groups[static_cast<int>(n)].str();
}

// Sets a field of a collected entry, with its trace line.
void SetTracedField(ThreadStruct* ts, const std::string& key, int64_t n, const std::string& value) {
  if (Tracing(ts)) Trace(ts, "$lang_messages.MSG_SETTING_COLLECTED_LOG_FIELD", key, FieldName(ts, n), value, 3);
  SetCollectedField(ts, key.c_str(), n, value.c_str());
}

// Processes the entry collected under key as a log entry; with carryover it stays
// collected for later lines. The thread's current entry and the entry's mark are
// restored however the processing ends.
void AcceptEntry(ThreadStruct* ts, const std::string& key, bool carryover) {
  LogEntry* entry = FindCollectedEntry(ts, key.c_str(), !carryover);
  if (entry == nullptr) {
    Trace(ts, "$lang_messages.MSG_NO_COLLECTED_ENTRY", key);
    return;
  }
  LogEntry* current = ts->currentLogEntry;
  const bool previousMark = entry->takenForAcceptance;
  entry->takenForAcceptance = true;
  ts->currentLogEntry = entry;
  try {
    ProcessLogEntry(ts, entry);
  } catch (...) {
    ts->currentLogEntry = current;
    // Without carryover the entry went back to the pool; one still collected keeps its
    // mark as it was.
    if (carryover) entry->takenForAcceptance = previousMark;
    throw;
  }
  ts->currentLogEntry = current;
  if (carryover) {
    entry->takenForAcceptance = previousMark;
    // The next acceptance computes the date and time from the fields as they are then.
    entry->ClearDateTimeCache(ts);
  }
}

bool CarryoverParameter(ThreadStruct* ts, ConfigNode* node, int n) { return TextParameter(ts, node, n) == "true"; }

// set_collected_field(key, log_field_name, set_value).
ConfigNode* builtin_set_collected_field(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string key = TextParameter(ts, node, 1);
  std::string name = TextParameter(ts, node, 2);
  std::string value = TextParameter(ts, node, 3);
  ExpressionCache* cache = GetExpressionCache(ts, node);
  LogFieldsInfo* info = get_log_fields_info(ts);
  int64_t n = cache->logFieldNumber >= 0 && cache->logFieldNumberStamp == info->generation
                  ? cache->logFieldNumber
                  : FindLogFieldIndex(ts, name.c_str());
  if (n < 0) {
    if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory))
      *trace << "Warning: Not setting collected value for unknown field '" << name << "'\n";
    return new_string_value_node(ts, "");
  }
  SetTracedField(ts, key, n, value);
  return new_string_value_node(ts, "");
}

// get_collected_field(key, log_field_name): the field's text, or the empty text when
// nothing is collected under the key.
ConfigNode* builtin_get_collected_field(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string key = TextParameter(ts, node, 1);
  std::string name = TextParameter(ts, node, 2);
  ExpressionCache* cache = GetExpressionCache(ts, node);
  LogFieldsInfo* info = get_log_fields_info(ts);
  int64_t n = cache->logFieldNumber >= 0 && cache->logFieldNumberStamp == info->generation
                  ? cache->logFieldNumber
                  : GetOrCreateLogFieldIndex(ts, name.c_str());
  LogEntry* entry = FindCollectedEntry(ts, key.c_str(), false);
  std::string value = entry != nullptr ? entry->GetFieldValue(ts, n) : "";
  if (Tracing(ts)) Trace(ts, "$lang_messages.MSG_GETTING_COLLECTED_LOG_FIELD", name, key, value, 3);
  return new_string_value_node(ts, value.c_str());
}

// rekey_collected_entry(from, to).
ConfigNode* builtin_rekey_collected_entry(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string from = TextParameter(ts, node, 1);
  std::string to = TextParameter(ts, node, 2);
  if (Tracing(ts)) Trace(ts, "$lang_messages.MSG_REKEYING_LOG_ENTRY", from, to, "", 2);
  RekeyCollectedEntry(ts, from.c_str(), to.c_str());
  return new_string_value_node(ts, "");
}

// accept_collected_entry(key, carryover).
ConfigNode* builtin_accept_collected_entry(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string key = TextParameter(ts, node, 1);
  bool carryover = CarryoverParameter(ts, node, 2);
  AcceptEntry(ts, key, carryover);
  return new_string_value_node(ts, "");
}

// collect_fields_using_regexp(regexp, fields) and
// accept_collected_entry_using_regexp(regexp, carryover).
ConfigNode* CollectOrAcceptByRegexp(ThreadStruct* ts, ConfigNode* node, bool accept) {
  ExpressionCache* cache = GetExpressionCache(ts, node);
  const CompiledPattern& pattern = CachedPattern(ts, node, cache);
  bool carryover = false;
  if (accept) {
    carryover = CarryoverParameter(ts, node, 2);
  } else if (cache->listedLogFields.empty()) {
    RaiseLiteralNeeded(ts, node, "fields");
  }
  if (Tracing(ts)) Trace(ts, "$lang_messages.MSG_MATCHING_LINE_WITH_REGEXP", pattern.shown);
  boost::cmatch groups;
  if (!MatchCurrentLine(ts, pattern, &groups)) {
    Trace(ts, "$lang_messages.MSG_LOG_REGEXP_DID_NOT_MATCH", pattern.shown);
    return new_string_value_node(ts, "");
  }
  Trace(ts, "$lang_messages.MSG_LOG_REGEXP_MATCHED", pattern.shown);
  const int64_t keyPosition = accept ? 0 : cache->keyPosition;
  std::string key = Lowered(Group(groups, keyPosition + 1));
  Trace(ts, "$lang_messages.MSG_GOT_KEY", key);
  if (accept) {
    AcceptEntry(ts, key, carryover);
    return new_string_value_node(ts, "");
  }
  // Copied first: setting a field may prepare other nodes, never this list, but the
  // values are taken from the match before anything runs.
  const std::vector<int64_t> fields = cache->listedLogFields;
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i] < 0) continue;
    SetTracedField(ts, key, fields[i], Group(groups, static_cast<int64_t>(i) + 1));
  }
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_collect_fields_using_regexp(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  return CollectOrAcceptByRegexp(ts, node, false);
}

ConfigNode* builtin_accept_collected_entry_using_regexp(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  return CollectOrAcceptByRegexp(ts, node, true);
}

// A field number for a listed name: the name itself, else its normalized form (letters
// and digits lower-cased, anything else "_"); -1 for none.
int64_t ListedFieldNumber(ThreadStruct* ts, const std::string& name) {
  int64_t n = FindLogFieldIndex(ts, name.c_str());
  if (n >= 0) return n;
  std::string normalized = name;
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      c = '_';
    }
  }
  return FindLogFieldIndex(ts, normalized.c_str());
}

// The divider or separator: the prepared literal, else the evaluated parameter.
std::string ListedDelimiter(ThreadStruct* ts, ConfigNode* node, const sstring& prepared, const char* name) {
  if (!prepared.IsEmpty()) return prepared.text;
  ConfigNode* parameter = OptionalParameter(ts, node, name);
  if (parameter == nullptr) return std::string();
  NodeGuard value(ts, EvaluateParameter(ts, parameter));
  return value->GetStringValue(ts);
}

// Sets the fields of the entry under key from a list of name/value pairs: name,
// separator, value, divider, name, ...
void CollectListedFields(ThreadStruct* ts, ConfigNode* node, const std::string& key, const std::string& list) {
  ExpressionCache* cache = GetExpressionCache(ts, node);
  const std::string separator = ListedDelimiter(ts, node, cache->separator, "separator");
  const std::string divider = ListedDelimiter(ts, node, cache->divider, "divider");
  // An empty separator would find itself everywhere; an empty divider ends every value
  // at once. Neither is a list.
  if (separator.empty() || divider.empty()) return;
  std::map<sstring, sstring> computedMap;
  const std::map<sstring, sstring>* nameMap = &cache->fieldNameMap;
  if (cache->fieldNameMap.empty()) {
    if (ConfigNode* parameter = OptionalParameter(ts, node, "field_names_map")) {
      if (!IsConstantParameter(ts, parameter)) {
        NodeGuard value(ts, EvaluateParameter(ts, parameter));
        computedMap = ReadFieldNameMap(value->GetStringValue(ts));
        nameMap = &computedMap;
      }
    }
  }
  const bool spacesInValues = GetLogFormatOptions(ts)->allowSpacesInListedFieldValues;

  size_t at = 0;
  for (;;) {
    size_t sep = list.find(separator, at);
    if (sep == std::string::npos) break;
    std::string name = list.substr(at, sep - at);
    size_t valueStart = sep + separator.size();
    size_t valueEnd;  // npos: to the end of the list
    if (!spacesInValues) {
      valueEnd = list.find(divider, valueStart);
    } else {
      size_t s = list.find(separator, valueStart);
      size_t d = list.find(divider, valueStart);
      if (s != std::string::npos && d != std::string::npos && s < d) s = list.find(separator, d);
      valueEnd = std::string::npos;
      if (s != std::string::npos) {
        // The last divider that lies wholly before the next name's separator.
        size_t back = s >= divider.size() ? list.rfind(divider, s - divider.size()) : std::string::npos;
        if (back != std::string::npos && back >= valueStart) valueEnd = back;
      }
    }
    std::string value =
        list.substr(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart);
    size_t next = valueEnd == std::string::npos ? std::string::npos : valueEnd + divider.size();

    size_t blanks = name.find_first_not_of(' ');
    name = blanks == std::string::npos ? std::string() : name.substr(blanks);
    if (name == "5000") {
      size_t equals = value.find('=');
      if (equals != std::string::npos) {
        name = value.substr(0, equals);
        value = value.substr(equals + 1);
      }
    }
    auto mapped = nameMap->find(sstring(name.c_str()));
    if (mapped != nameMap->end() && !mapped->second.IsEmpty()) name = mapped->second.text;
    if (valueStart < list.size() && list[valueStart] == '"') {
      // A quoted value may hold the divider: it runs to the closing quote.
      size_t close = list.find('"', valueStart + 1);
      value = list.substr(valueStart + 1, close == std::string::npos ? std::string::npos : close - valueStart - 1);
      if (close == std::string::npos || close + 1 >= list.size()) {
        next = std::string::npos;
      } else {
        size_t d = list.find(divider, close + 1);
        next = d == std::string::npos ? std::string::npos : d + divider.size();
      }
    }
    int64_t n = ListedFieldNumber(ts, name);
    if (n >= 0) {
      SetTracedField(ts, key, n, value);
    } else {
      Trace(ts, "$lang_messages.MSG_NO_LOG_FIELD_EXISTS", name);
    }
    if (next == std::string::npos) break;
    at = next;
  }
}

// collect_listed_fields(key, namevalueslist, divider, separator, field_names_map).
ConfigNode* builtin_collect_listed_fields(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string key = TextParameter(ts, node, 1);
  std::string list = TextParameter(ts, node, 2);
  CollectListedFields(ts, node, key, list);
  return new_string_value_node(ts, "");
}

// collect_listed_fields_using_regexp(regexp, divider, separator, field_names_map): group
// 1 of the match is the key, group 2 the list.
ConfigNode* builtin_collect_listed_fields_using_regexp(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ExpressionCache* cache = GetExpressionCache(ts, node);
  const CompiledPattern& pattern = CachedPattern(ts, node, cache);
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory))
    *trace << "Matching line with regexp \"" << EscapeForMessage(sstring(pattern.shown.c_str())).text << "\"\n";
  boost::cmatch groups;
  if (!MatchCurrentLine(ts, pattern, &groups)) {
    Trace(ts, "$lang_messages.MSG_FILTER_REGEXP_DID_NOT_MATCH", pattern.shown);
    return new_string_value_node(ts, "");
  }
  Trace(ts, "$lang_messages.MSG_FILTER_REGEXP_MATCHED", pattern.shown);
  std::string key = Lowered(Group(groups, 1));
  std::string list = Group(groups, 2);
  CollectListedFields(ts, node, key, list);
  return new_string_value_node(ts, "");
}

// convert_field_map(log_field_name, field_names_map): the field of the current entry
// replaced by its value in the map, when the map has a non-empty one.
ConfigNode* builtin_convert_field_map(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextParameter(ts, node, 1);
  int64_t n = GetOrCreateLogFieldIndex(ts, name.c_str());
  LogEntry* entry = ts->currentLogEntry;
  if (entry == nullptr) {
    SetErrorParameter(ts, 1, sstring("builtins_collected_entries: no current log entry"));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  ExpressionCache* cache = GetExpressionCache(ts, node);
  std::map<sstring, sstring> computedMap;
  const std::map<sstring, sstring>* map = &cache->fieldNameMap;
  ConfigNode* parameter = RequiredParameter(ts, node, "field_names_map");
  if (!IsConstantParameter(ts, parameter)) {
    // A computed map is read as map text; only a literal may name a map file.
    NodeGuard value(ts, EvaluateParameter(ts, parameter));
    computedMap = ReadValueMap(value->GetStringValue(ts));
    map = &computedMap;
  }
  // Misses are not stored: the map stays the size it was written.
  auto found = map->find(sstring(entry->GetFieldValue(ts, n)));
  if (found == map->end() || found->second.IsEmpty()) return new_string_value_node(ts, "");
  entry->SetFieldChecked(ts, n, found->second.text);
  if (Tracing(ts)) Trace(ts, "$lang_messages.MSG_SET_LOG_FIELD", name, found->second.text, "", 2);
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterCollectedEntryBuiltins(TarvicBuiltinHandler* slots) {
  RegisterCollectedEntryOperandPreparers();
  slots[kTarvic_set_collected_field] = builtin_set_collected_field;
  slots[kTarvic_get_collected_field] = builtin_get_collected_field;
  slots[kTarvic_rekey_collected_entry] = builtin_rekey_collected_entry;
  slots[kTarvic_accept_collected_entry] = builtin_accept_collected_entry;
  slots[kTarvic_accept_collected_entry_using_regexp] = builtin_accept_collected_entry_using_regexp;
  slots[kTarvic_collect_fields_using_regexp] = builtin_collect_fields_using_regexp;
  slots[kTarvic_collect_listed_fields] = builtin_collect_listed_fields;
  slots[kTarvic_collect_listed_fields_using_regexp] = builtin_collect_listed_fields_using_regexp;
  slots[kTarvic_convert_field_map] = builtin_convert_field_map;
}
