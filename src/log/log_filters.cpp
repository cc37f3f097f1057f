#include "log/log_filters.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"
#include "log/log_option_caches.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/expression_cache.h"
#include "tarvic/node_guard.h"
#include "tarvic/source_place.h"

namespace {

const char kReject[] = "reject";
const char kGotoNextFilter[] = "goto_next_filter";

// ---------------------------------------------------------------------------
// The parsing expression

struct CompiledParsingExpression {
  std::string text;
  boost::regex expression;
};

// The compiled expression this thread matched with last: held, so that asking for the
// same text again takes no lock, and so that it lives on once the globals' list has let
// it go.
thread_local std::shared_ptr<const CompiledParsingExpression> heldParsingExpression;

// The compiled expression of the option text: the one the thread matched with last when
// it was compiled from this text, else the one the globals keep for the text, else
// compiled now (under the globals' lock). A compiled expression is only read while
// matching, so threads share it; the caller's share keeps it alive while it matches, even
// if a later call of its own thread or the bound of the globals' list lets it go.
std::shared_ptr<const CompiledParsingExpression> GetParsingExpression(ThreadStruct* ts, const sstring& text) {
  if (heldParsingExpression != nullptr && heldParsingExpression->text == text.text) return heldParsingExpression;
  GlobalsStruct* gs = ts->gs;
  MutexLockHolder hold(gs->parsingExpressionLock);
  std::vector<std::shared_ptr<const void>>& kept = gs->parsingExpressions;
  for (size_t i = kept.size(); i-- > 0;) {
    if (static_cast<const CompiledParsingExpression*>(kept[i].get())->text != text.text) continue;
    // Moved to the end: the most recently used go last.
    std::rotate(kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                kept.end());
    heldParsingExpression = std::static_pointer_cast<const CompiledParsingExpression>(kept.back());
    return heldParsingExpression;
  }
  auto compiled = std::make_shared<CompiledParsingExpression>();
  compiled->text = text.text;
  try {
    MutexLockHolder regexHold(regexMutex);
    compiled->expression.assign(compiled->text, boost::regex::extended);
  } catch (const std::exception& e) {
    SetErrorParameter(ts, 1, text);
    SetErrorParameter(ts, 2, sstring(e.what()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
  }
  kept.push_back(compiled);
  if (kept.size() > kKeptParsingExpressions) kept.erase(kept.begin());
  heldParsingExpression = compiled;
  return compiled;
}

}  // namespace

size_t CountParsingExpressionGroups(ThreadStruct* ts, const char* text) {
  return GetParsingExpression(ts, sstring(text))->expression.mark_count();
}

namespace {

// ---------------------------------------------------------------------------
// Filter lists and filter code

// The disabled flag of each filter of a list.
std::vector<uint8_t> DisabledFlags(ThreadStruct* ts, ConfigNode* list) {
  std::vector<uint8_t> flags;
  int64_t count = list->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* disabled = list->SubnodeAt(i)->FindDirectSubnode(ts, "disabled", 8);
    flags.push_back(disabled != nullptr && disabled->GetBoolValue(ts) ? 1 : 0);
  }
  return flags;
}

bool ListUnchanged(ConfigNode* list, uint64_t stamp) {
  return list != nullptr && !list->deleted && list->generation.load(std::memory_order_acquire) == stamp;
}

// The checks and the reading of ReadFilterLists, out of line so that its quick path
// needs no frame.
__attribute__((noinline)) void ReadFilterListsChecked(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs->currentProfile;
  ts->logFiltersMark.profile = nullptr;
  if (profile == nullptr) RAISE_MESSAGE(ts, "Internal: no profile is selected for its log filters");
  const uint64_t stamp = ProfileStampBefore(profile);
  ConfigTreeLockHolder hold(ts);
  // The preprocessor is no list with a stamp of its own: the one held stands only while
  // it is still the profile's (one added, removed or replaced is read with the lists).
  ConfigNode* preprocessor = profile->GetSubnode(ts, "log.filter_preprocessor", false, false, false, true);
  if (ts->logFiltersProfile == profile && profile->incarnation == ts->logFiltersProfileIncarnation &&
      preprocessor == ts->logFilterPreprocessor && ListUnchanged(ts->logFilters, ts->logFiltersStamp) &&
      ListUnchanged(ts->logParsingFilters, ts->logParsingFiltersStamp)) {
    NoteProfileStamp(ts->logFiltersMark, profile, stamp);
    return;
  }
  ts->logFiltersProfile = nullptr;
  ConfigNode* filters = profile->GetSubnode(ts, "log.filters", false, true, false, true);
  ConfigNode* parsingFilters = profile->GetSubnode(ts, "log.parsing_filters", false, true, false, true);
  ts->logFilterDisabled = DisabledFlags(ts, filters);
  ts->logParsingFilterDisabled = DisabledFlags(ts, parsingFilters);
  ts->logFilterPreprocessor = preprocessor;
  ts->logFilters = filters;
  ts->logParsingFilters = parsingFilters;
  ts->logFiltersStamp = filters->generation.load(std::memory_order_acquire);
  ts->logParsingFiltersStamp = parsingFilters->generation.load(std::memory_order_acquire);
  ts->logFiltersProfileIncarnation = profile->incarnation;
  ts->logFiltersProfile = profile;
  NoteProfileStamp(ts->logFiltersMark, profile, stamp);
}

// Whether a filter list as read has no filter to run.
bool ListIsEmpty(const ConfigNode* list, const std::vector<uint8_t>& disabled) {
  return disabled.empty() || list->SubnodeCount() == 0;
}

// Reads the profile's filter lists into the thread when they are not those read before.
// Read twice for every log line: lists found current on a profile unchanged since stand
// without the checks.
inline void ReadFilterLists(ThreadStruct* ts) {
  if (!ProfileUnchangedSince(ts->logFiltersMark, ts->gs->currentProfile)) ReadFilterListsChecked(ts);
}

// Evaluates the code of a filter node: parsed once per change of the node, with the
// profile's log field names read as fields of the current entry, and run with the node's
// parent as the place where otherwise unknown names are looked up. A new result node.
ConfigNode* EvaluateFilterCode(ThreadStruct* ts, ConfigNode* node) {
  // The code may change the configuration: the entries' views are checked again after it.
  FilterCodeScope scope;
  ExpressionCache* cache = GetExpressionCache(ts, node);
  SourcePlace place(ts, node);
  ConfigNode* savedContainer = ts->codeContainerNode;
  ts->codeContainerNode = node->parentNode;
  if (cache->compiledTree == nullptr) {
    // The derived fields are in log.fields before the names are matched.
    get_log_fields_info(ts);
    // The parser reads the text in place; a copy keeps it steady.
    sstring text(node->GetStringValue(ts));
    ParseCursor pc(text.text, node, node);
    pc.logFieldMode = 1;
    NodeGuard tree(ts, ParseInfixStatements(ts, &pc));
    if (!tree) tree.reset(new_string_value_node(ts, ""));
    // Checked before the tree is kept, so that code with a stray remainder fails on every
    // line rather than running cut short.
    check_end_of_statements(ts, &pc);
    ConfigTreeLockHolder hold(ts);
    if (cache->compiledTree == nullptr) cache->SetCompiledTree(tree.release());
  }
  ts->tarvicNext = ts->tarvicLast = ts->tarvicReturn = false;
  EvaluationFlags flags;
  ConfigNode* result = evaluate_compiled_node(cache->compiledTree, ts, &flags);
  ts->codeContainerNode = savedContainer;
  return result;
}

bool ResultIs(ThreadStruct* ts, ConfigNode* result, const char* answer) {
  return strcmp(result->GetStringValue(ts), answer) == 0;
}

// An empty expression, or ".*", leaves the fields to the token scanner.
bool ParsingExpressionIsNone(const sstring& text) { return text.IsEmpty() || strcmp(text.text, ".*") == 0; }

}  // namespace

void LogEntry::ApplyParsingExpression(ThreadStruct* ts) {
  if (parsingExpressionApplied) return;
  parsingExpressionApplied = true;
  const sstring& text = FormatOptions(ts)->lineParsingExpression;
  if (ParsingExpressionIsNone(text)) {
    rejectedByParsingExpression = false;
    return;
  }
  const std::shared_ptr<const CompiledParsingExpression> compiled = GetParsingExpression(ts, text);
  EnsureFieldCapacity(ts, slotCount);
  if (ts->GetDebugStream(kParsingDebugCategory) != nullptr) {
    SetErrorParameter(ts, 1, text);
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_MATCHING_WITH_PARSING_REGEXP");
  }
  // Kept per thread, so that matching every line reuses the group array.
  thread_local boost::cmatch groups;
  bool matched;
  try {
    matched = boost::regex_search(static_cast<const char*>(line), static_cast<const char*>(line) + lineLength, groups,
                                 compiled->expression);
  } catch (const std::runtime_error& e) {
    // Boost stops a match whose work grows without bound (a hostile expression or line).
    RAISE_MESSAGE(ts, (sstring("Matching the parsing regular expression '") + EscapeForMessage(text) +
                       "' was stopped because it grew too complex: " + EscapeForMessage(sstring(e.what())))
                          .text);
  }
  if (!matched) {
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_REJECT_REGEXP_NOMATCH");
    rejectedByParsingExpression = true;
    return;
  }
  rejectedByParsingExpression = false;
  const bool debug = ts->GetDebugStream(kParsingDebugCategory) != nullptr;
  LogFieldsInfo* info = debug ? get_log_fields_info(ts) : nullptr;
  for (int64_t i = 0; i < slotCount; i++) {
    size_t group = static_cast<size_t>(i + 1);
    if (group >= groups.size() || !groups[group].matched) continue;
    SetField(ts, i, groups[group].first, static_cast<size_t>(groups[group].length()));
    if (debug && i < info->GetNumberOfFields()) {
      SetErrorParameter(ts, 1, info->GetFieldInfo(i)->GetName(ts));
      SetErrorParameter(ts, 2, sstring(values[i]));
      WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_REGEX_LOG_FORMAT_FIELD");
    }
  }
}

const char* RunFilterPreprocessor(ThreadStruct* ts, LogEntry* entry) {
  ts->currentLogEntry = entry;
  ReadFilterLists(ts);
  ConfigNode* preprocessor = ts->logFilterPreprocessor;
  if (preprocessor == nullptr) return kGotoNextFilter;
  NodeGuard result(ts, EvaluateFilterCode(ts, preprocessor));
  if (ResultIs(ts, result.get(), kReject)) {
    if (ts->GetDebugStream(kFilterDebugCategory) != nullptr) {
      SetErrorParameter(ts, 1, sstring("PREPROCESSOR"));
      WriteLogDebugMessage(ts, kFilterDebugCategory, "$lang_messages.MSG_LOG_FILTER_REJECTED");
    }
    return kReject;
  }
  return kGotoNextFilter;
}

namespace {

// The debug line of a line rejected for its date (kept out of the per-line path).
__attribute__((noinline, cold)) void ReportCorruptDateTime(ThreadStruct* ts, const char* value) {
  SetErrorParameter(ts, 1, sstring(value));
  WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_REJECT_CORRUPT_DATETIME");
}

// Runs the filters of the list in order (the part of RunLogFilters for a list that has
// some, kept out of the per-line path of a profile without filters).
__attribute__((noinline)) const char* RunFilterList(ThreadStruct* ts, ConfigNode* list,
                                                    const std::vector<uint8_t>& disabled, bool parsingPhase,
                                                    bool debug) {
  for (size_t i = 0; i < disabled.size() && static_cast<int64_t>(i) < list->SubnodeCount(); i++) {
    ConfigNode* filter = list->SubnodeAt(static_cast<int64_t>(i));
    if (disabled[i] != 0) {
      if (debug) {
        SetErrorParameter(ts, 1, sstring(std::to_string(i).c_str()));
        WriteLogDebugMessage(ts, kFilterDebugCategory, "$lang_messages.MSG_SKIPPING_DISABLED_FILTER");
      }
      continue;
    }
    if (debug) {
      if (std::ostream* out = ts->DebugLine(kFilterDebugCategory)) *out << "Evaluating filter " << i << "\n";
    }
    if (std::ostream* out = ts->DebugLine(kFilterCodeDebugCategory))
      *out << "Evaluating filter " << i << ": " << filter->GetStringValue(ts) << "\n";
    NodeGuard result(ts, EvaluateFilterCode(ts, filter));
    if (ResultIs(ts, result.get(), kReject)) {
      if (debug) {
        SetErrorParameter(ts, 1, sstring(std::to_string(i).c_str()));
        WriteLogDebugMessage(ts, kFilterDebugCategory, "$lang_messages.MSG_LOG_FILTER_REJECTED");
      }
      return kReject;
    }
    if (ResultIs(ts, result.get(), "done")) break;
  }
  if (!parsingPhase && debug) WriteLogDebugMessage(ts, kFilterDebugCategory, "$lang_messages.MSG_ACCEPTING_FILTER_DEFAULT");
  return kLogFilterAccept;
}

}  // namespace

constinit thread_local FilterLinePlan logFilterLinePlan;

namespace {

__attribute__((noinline)) const FilterLinePlan& TakeFilterLinePlan(ThreadStruct* ts, LogEntry* entry) {
  FilterLinePlan& plan = logFilterLinePlan;
  plan.mark.profile = nullptr;
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) return plan;
  const uint64_t stamp = ProfileStampBefore(profile);
  plan.noParsingExpression = ParsingExpressionIsNone(GetLogFormatOptions(ts)->lineParsingExpression);
  ReadFilterLists(ts);
  plan.filtersCannotApply = plan.noParsingExpression && ts->logFilterPreprocessor == nullptr &&
                            ListIsEmpty(ts->logParsingFilters, ts->logParsingFilterDisabled) &&
                            ListIsEmpty(ts->logFilters, ts->logFilterDisabled);
  LogFieldsInfo* info = get_log_fields_info(ts);
  plan.storedDateTime = info->dateTime >= 0 && entry->DatabaseStoresLogField(ts, info->dateTime) ? info->dateTime : -1;
  NoteProfileStamp(plan.mark, profile, stamp);
  return plan;
}

// The plan, when it holds for the current profile as it is now; null otherwise. When the
// filter lists were just found current (listsHeld, with nothing run since) and the plan
// was taken at the very mark they were found at, that one check of the profile covers
// the plan too.
inline const FilterLinePlan* CurrentFilterLinePlan(ThreadStruct* ts, LogEntry* entry, bool listsHeld) {
  const FilterLinePlan& plan = logFilterLinePlan;
  if (listsHeld && plan.mark == ts->logFiltersMark) return &plan;
  if (ProfileUnchangedSince(plan.mark, ts->gs->currentProfile)) return &plan;
  const FilterLinePlan& taken = TakeFilterLinePlan(ts, entry);
  return taken.mark.profile != nullptr ? &taken : nullptr;
}

}  // namespace

const char* RunLogFiltersFully(ThreadStruct* ts, LogEntry* entry, bool parsingPhase) {
  ts->currentLogEntry = entry;
  const bool listsHeld = ProfileUnchangedSince(ts->logFiltersMark, ts->gs->currentProfile);
  if (!listsHeld) ReadFilterListsChecked(ts);
  if (parsingPhase) {
    if (ts->logFilterPreprocessor != nullptr && RunFilterPreprocessor(ts, entry) == kReject) return kReject;
    // (A line that went through a preprocessor takes the general way: its code may have
    // read the options for the line before changing them.)
    const FilterLinePlan* plan =
        ts->logFilterPreprocessor == nullptr ? CurrentFilterLinePlan(ts, entry, listsHeld) : nullptr;
    if (plan != nullptr && plan->noParsingExpression && !entry->parsingExpressionApplied) {
      MarkNoParsingExpressionApplied(entry);
    } else {
      entry->ApplyParsingExpression(ts);
    }
    if (entry->rejectedByParsingExpression) return kReject;
  } else {
    // An entry without a usable date cannot be stored when the database keeps dates.
    const FilterLinePlan* plan = CurrentFilterLinePlan(ts, entry, listsHeld);
    int64_t dateTime;
    if (plan != nullptr) {
      dateTime = plan->storedDateTime;
    } else {
      LogFieldsInfo* info = get_log_fields_info(ts);
      dateTime = info->dateTime >= 0 && entry->DatabaseStoresLogField(ts, info->dateTime) ? info->dateTime : -1;
    }
    if (dateTime >= 0) {
      const char* value = entry->GetFieldValue(ts, dateTime);
      if (StoredDateUnusable(entry, value)) {
        entry->corruptDate = true;
        if (ts->GetDebugStream(kParsingDebugCategory) != nullptr) ReportCorruptDateTime(ts, value);
        return kReject;
      }
    }
  }
  ConfigNode* list = parsingPhase ? ts->logParsingFilters : ts->logFilters;
  const std::vector<uint8_t>& disabled = parsingPhase ? ts->logParsingFilterDisabled : ts->logFilterDisabled;
  const bool debug = ts->GetDebugStream(kFilterDebugCategory) != nullptr;
  // A list without filters accepts at once (with the debug line of the default).
  if (ListIsEmpty(list, disabled) && !debug) return kLogFilterAccept;
  return RunFilterList(ts, list, disabled, parsingPhase, debug);
}
