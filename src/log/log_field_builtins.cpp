// Log-field built-ins: the log filters' access to the log entry being processed (its
// line, the data it came from and the values of its log fields), and the lookups behind
// the derived web fields (search engine and phrase, browser and operating system, file
// type, worm) for any text. In filter code a bare log field name is parsed as
// get_log_field and an assignment to it as set_log_field.
//
// A literal field name is resolved to the field's number once, when the call node's
// ExpressionCache is prepared (creating the field when the profile lacks it), and again
// by name only after the profile's log field descriptions have changed.

#include <cstring>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "log/derived_web_fields.h"
#include "log/log_builtins.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_source.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// ERROR_INTERNAL_MISC naming this file and line: a log-field built-in ran where no log
// entry is being processed.
[[noreturn]] void RaiseNoCurrentEntry(ThreadStruct* ts, int line) {
  SetErrorParameter(ts, 1, sstring((std::string("builtins_log_fields:") + std::to_string(line)).c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
}

LogEntry* CurrentEntry(ThreadStruct* ts, int line) {
  if (ts->currentLogEntry == nullptr) RaiseNoCurrentEntry(ts, line);
  return ts->currentLogEntry;
}

// The text of the log_field_name parameter (evaluated when it is not a literal).
std::string FieldName(ThreadStruct* ts, ConfigNode* node) {
  NodeGuard name(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  return std::string(name->GetStringValue(ts));
}

// The number of the field that a get_log_field or set_log_field node names.
int64_t FieldNumber(ThreadStruct* ts, ConfigNode* node) {
  ExpressionCache* cache = GetExpressionCache(ts, node);
  LogFieldsInfo* info = get_log_fields_info(ts);
  if (cache->logFieldNumber >= 0 && cache->logFieldNumberStamp == info->generation) return cache->logFieldNumber;
  int64_t n = GetOrCreateLogFieldIndex(ts, FieldName(ts, node).c_str());
  if (IsConstantParameter(ts, PositionalParameter(ts, node, 1))) {
    cache->logFieldNumber = n;
    cache->logFieldNumberStamp = get_log_fields_info(ts)->generation;
  }
  return n;
}

// Traces a field read or write (debug letter f): the name and the value are parameters,
// so the value is shown as it is.
void TraceField(ThreadStruct* ts, const char* key, const std::string& name, const char* value) {
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(name.c_str()));
    SetErrorParameter(ts, 2, sstring(value));
    WriteTarvicTrace(ts, trace, key);
  }
}

// current_log_line(): the line of the entry being processed.
ConfigNode* builtin_current_log_line(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_string_value_node(ts, CurrentEntry(ts, __LINE__)->GetLine());
}

// field_value(field): the value of the named log field in the current entry (the field
// is created when the profile lacks it, and then reads "(empty)").
ConfigNode* builtin_field_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = FieldName(ts, node);
  int64_t n = GetOrCreateLogFieldIndex(ts, name.c_str());
  LogEntry* entry = CurrentEntry(ts, __LINE__);
  const char* value = entry->GetFieldValue(ts, n);
  TraceField(ts, "$lang_messages.MSG_GOT_LOG_FIELD_VALUE", name, value);
  return new_string_value_node(ts, value);
}

// get_log_field(log_field_name): the same through the call node's resolved number.
ConfigNode* builtin_get_log_field(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int64_t n = FieldNumber(ts, node);
  LogEntry* entry = CurrentEntry(ts, __LINE__);
  const char* value = entry->GetFieldValue(ts, n);
  if (ts->GetDebugStream(kTarvicTraceCategory) != nullptr) {
    // The value lives in the entry until it changes; a copy outlives the name's
    // evaluation.
    std::string kept(value);
    TraceField(ts, "$lang_messages.MSG_GOT_LOG_FIELD_VALUE", FieldName(ts, node), kept.c_str());
  }
  return new_string_value_node(ts, value);
}

// set_log_field(log_field_name, set_value): stores the value into the current entry.
ConfigNode* builtin_set_log_field(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  std::string text(value->GetStringValue(ts));
  int64_t n = FieldNumber(ts, node);
  LogEntry* entry = CurrentEntry(ts, __LINE__);
  entry->SetField(ts, n, text.c_str(), text.size());
  if (ts->GetDebugStream(kTarvicTraceCategory) != nullptr)
    TraceField(ts, "$lang_messages.MSG_SET_LOG_FIELD", FieldName(ts, node), text.c_str());
  return new_string_value_node(ts, "");
}

// current_log_pathname(): the log data being read: the pathname a parsing server was
// sent with the block, else the current file of the log source being read.
ConfigNode* builtin_current_log_pathname(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  if (!ts->currentLogPathname.IsEmpty()) return new_string_value_node(ts, ts->currentLogPathname.text);
  if (LogSource* source = ts->gs->currentLogSource) {
    const char* name = source->GetCurrentFileName();
    return new_string_value_node(ts, name != nullptr ? name : "");
  }
  return new_string_value_node(ts, "(unknown -- no log source)");
}

// get_search_engine_info(url): true when a configured search engine matches the URL;
// volatile.search_engine and volatile.search_phrase then name the engine and the
// phrase. Without a match both keep their values.
ConfigNode* builtin_get_search_engine_info(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string url = TextParameter(ts, node, 1);
  const char* engine = nullptr;
  const char* phrase = nullptr;
  bool converted = false;
  if (!GetSearchEngineAndPhrase(ts, url.c_str(), &engine, &phrase, &converted)) return new_bool_value_node(ts, false);
  std::string name(engine);
  std::string text(phrase);
  for (char& c : text)
    if (c == '+') c = ' ';
  // A phrase converted from the engine's charset was decoded on the way; decoding it
  // again would turn a searched "%41" into "A".
  if (!converted && text.find('%') != std::string::npos) {
    url_decode_in_place(text.data());
    text.resize(strlen(text.c_str()));
  }
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  config_set_string(ts, volatileRoot, "search_engine", name.c_str());
  config_set_string(ts, volatileRoot, "search_phrase", text.c_str());
  return new_bool_value_node(ts, true);
}

// get_user_agent_info(user_agent): the browser, its version, the operating system and
// the spider of the agent in volatile, and web_browser as the web_browser log field has
// it ("type/version", or the spider text for a spider).
ConfigNode* builtin_get_user_agent_info(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string agent = TextParameter(ts, node, 1);
  UserAgentInfo parsed = ParseUserAgent(ts, agent.c_str());
  // The parse gives thread temporaries: copies outlive the settings below.
  std::string browser(parsed.browser), version(parsed.version), system(parsed.operatingSystem),
      spider(parsed.spider);
  std::string webBrowser = spider == DerivedFieldText(ts, "item_descriptions.no_spider")
                               ? browser + "/" + version
                               : std::string(DerivedFieldText(ts, "item_descriptions.spider"));
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  config_set_string(ts, volatileRoot, "browser_type", browser.c_str());
  config_set_string(ts, volatileRoot, "browser_version", version.c_str());
  config_set_string(ts, volatileRoot, "operating_system", system.c_str());
  config_set_string(ts, volatileRoot, "spider", spider.c_str());
  config_set_string(ts, volatileRoot, "web_browser", webBrowser.c_str());
  return new_string_value_node(ts, "");
}

// get_file_type_from_url(url): the page's extension upper-cased, or the no-file-type text.
ConfigNode* builtin_get_file_type_from_url(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string url = TextParameter(ts, node, 1);
  return new_string_value_node(ts, GetFileTypeFromURL(ts, url.c_str()));
}

// get_worm_from_url(url): the label of the first worm the URL shows, or the no-worm text.
ConfigNode* builtin_get_worm_from_url(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string url = TextParameter(ts, node, 1);
  const char* worm = GetWormFromURL(ts, url.c_str());
  return new_string_value_node(ts, worm != nullptr ? worm : DerivedFieldText(ts, "item_descriptions.no_worm"));
}

// Preparation of get_log_field, set_log_field, get_collected_field and
// set_collected_field: a literal log_field_name gives the field's number.
void PrepareLogFieldNumber(ThreadStruct* ts, ExpressionCache* cache) {
  cache->logFieldNumber = -1;
  cache->logFieldNumberStamp = 0;
  ConfigNode* parameter = cache->cachedNode->FindDirectSubnode(ts, "log_field_name", 14);
  if (parameter == nullptr || !IsConstantParameter(ts, parameter)) return;
  std::string name(parameter->GetStringValue(ts));
  cache->logFieldNumber = GetOrCreateLogFieldIndex(ts, name.c_str());
  cache->logFieldNumberStamp = get_log_fields_info(ts)->generation;
}

}  // namespace

void RegisterLogFieldBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_current_log_line] = builtin_current_log_line;
  slots[kTarvic_field_value] = builtin_field_value;
  slots[kTarvic_get_log_field] = builtin_get_log_field;
  slots[kTarvic_set_log_field] = builtin_set_log_field;
  slots[kTarvic_current_log_pathname] = builtin_current_log_pathname;
  slots[kTarvic_get_search_engine_info] = builtin_get_search_engine_info;
  slots[kTarvic_get_user_agent_info] = builtin_get_user_agent_info;
  slots[kTarvic_get_file_type_from_url] = builtin_get_file_type_from_url;
  slots[kTarvic_get_worm_from_url] = builtin_get_worm_from_url;
  for (int n : {kTarvic_get_log_field, kTarvic_set_log_field, kTarvic_get_collected_field, kTarvic_set_collected_field})
    SetExpressionCachePreparer(n, PrepareLogFieldNumber);
}
