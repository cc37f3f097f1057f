// Operands prepared once per change of a code node, for the collected-entry built-ins:
// compiled regular expressions, the log fields a regular expression's groups go to, the
// divider, separator and field-name maps of listed fields.
//
// Only literal operands are prepared; for any other the prepared value stays empty and
// the handler evaluates the operand when it runs.

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "log/log_builtins.h"
#include "log/log_fields_info.h"
#include "tarvic/compiled_pattern.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"

namespace {

// The named operand of the cache's node, when it is there and literal.
ConfigNode* LiteralOperand(ThreadStruct* ts, ExpressionCache* cache, const char* name) {
  ConfigNode* operand = cache->cachedNode->FindDirectSubnode(ts, name, strlen(name));
  return operand != nullptr && IsConstantParameter(ts, operand) ? operand : nullptr;
}

void DropCompiledRegexp(ExpressionCache* cache) {
  if (cache->compiledRegexp != nullptr && cache->freeCompiledRegexp != nullptr)
    cache->freeCompiledRegexp(cache->compiledRegexp);
  cache->compiledRegexp = nullptr;
  cache->freeCompiledRegexp = nullptr;
}

// Compiles a literal `regexp` operand into the cache (under the process-wide lock of
// regular-expression work); none otherwise.
void PrepareRegexp(ThreadStruct* ts, ExpressionCache* cache) {
  DropCompiledRegexp(cache);
  ConfigNode* operand = LiteralOperand(ts, cache, "regexp");
  if (operand == nullptr) return;
  std::string text(operand->GetStringValue(ts));
  std::unique_ptr<CompiledPattern> compiled;
  {
    MutexLockHolder hold(regexMutex);
    compiled = CompileRegexp(ts, text.c_str());
  }
  EnsureMatchRoom(ts, *compiled);
  cache->compiledRegexp = compiled.release();
  cache->freeCompiledRegexp = FreeCompiledPattern;
}

// The language's name for a field (FIELD_NAME_<name> of the current language module),
// else the name itself. The name is one key, never a path.
std::string FieldNameLabel(ThreadStruct* ts, const std::string& name) {
  ConfigNode* language = ts->gs->currentLanguage;
  if (language == nullptr) return name;
  std::string key = "FIELD_NAME_" + name;
  ConfigNode* found = language->FindDirectSubnode(ts, key.c_str(), key.size());
  return found != nullptr ? std::string(found->GetStringValue(ts)) : name;
}

// collect_fields_using_regexp(regexp, fields): the pattern, and the log field of each
// name of the comma-separated list ("*KEY*" marks the group of the key).
void PrepareCollectFields(ThreadStruct* ts, ExpressionCache* cache) {
  PrepareRegexp(ts, cache);
  ConfigNode* fields = LiteralOperand(ts, cache, "fields");
  if (fields == nullptr) return;
  std::list<sstring> names;
  SplitByString(names, sstring(fields->GetStringValue(ts)), sstring(","));
  std::vector<int64_t> numbers;
  int64_t keyPosition = 0;
  for (const sstring& name : names) {
    if (strcmp(name.text, "*KEY*") == 0) {
      keyPosition = static_cast<int64_t>(numbers.size());
      numbers.push_back(-1);
    } else {
      numbers.push_back(FindLogFieldIndex(ts, FieldNameLabel(ts, name.text).c_str()));
    }
  }
  cache->listedCount = static_cast<int64_t>(numbers.size());
  cache->keyPosition = keyPosition;
  cache->listedLogFields.swap(numbers);
}

// collect_listed_fields(key, namevalueslist, divider, separator, field_names_map).
void PrepareListedFields(ThreadStruct* ts, ExpressionCache* cache) {
  if (ConfigNode* divider = LiteralOperand(ts, cache, "divider")) cache->divider = divider->GetStringValue(ts);
  if (ConfigNode* separator = LiteralOperand(ts, cache, "separator"))
    cache->separator = separator->GetStringValue(ts);
  if (ConfigNode* map = LiteralOperand(ts, cache, "field_names_map"))
    cache->fieldNameMap = ReadFieldNameMap(map->GetStringValue(ts));
}

// collect_listed_fields_using_regexp(regexp, divider, separator, field_names_map).
void PrepareListedFieldsUsingRegexp(ThreadStruct* ts, ExpressionCache* cache) {
  PrepareRegexp(ts, cache);
  PrepareListedFields(ts, cache);
}

// convert_field_map(log_field_name, field_names_map): the map, or the file it names
// ("file:<path>").
void PrepareConvertFieldMap(ThreadStruct* ts, ExpressionCache* cache) {
  ConfigNode* operand = cache->cachedNode->GetSubnode(ts, "field_names_map", false, true, false, false);
  if (!IsConstantParameter(ts, operand)) return;
  std::string text(operand->GetStringValue(ts));
  if (text.compare(0, 5, "file:") == 0) {
    sstring contents;
    ReadWholeFile(ts, contents, text.c_str() + 5);
    text = contents.text;
  }
  cache->fieldNameMap = ReadValueMap(text);
}

}  // namespace

void RegisterCollectedEntryOperandPreparers() {
  SetExpressionCachePreparer(kTarvic_collect_fields_using_regexp, PrepareCollectFields);
  SetExpressionCachePreparer(kTarvic_accept_collected_entry_using_regexp, PrepareRegexp);
  SetExpressionCachePreparer(kTarvic_collect_listed_fields_using_regexp, PrepareListedFieldsUsingRegexp);
  SetExpressionCachePreparer(kTarvic_collect_listed_fields, PrepareListedFields);
  SetExpressionCachePreparer(kTarvic_convert_field_map, PrepareConvertFieldMap);
}
