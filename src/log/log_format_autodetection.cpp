#include "log/log_format_autodetection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/expression_cache.h"
#include "tarvic/node_guard.h"

namespace {

const char kGenericMark[] = "(Generic)";

// The text of the node at path below format, or null when it is not there.
ConfigNode* OptionalNode(ThreadStruct* ts, ConfigNode* format, const char* path) {
  return format->GetSubnode(ts, path, false, false, false, true);
}

// A format that cannot take part is named to the user (param1 its label or name, param2
// its node name) and left out: the task's warning when a task runs, else a debug line of
// category e.
void WarnUnusableFormat(ThreadStruct* ts, const std::string& shown, const std::string& name, const char* key) {
  SetErrorParameter(ts, 1, sstring(shown.c_str()));
  SetErrorParameter(ts, 2, sstring(name.c_str()));
  sstring text(ExpandLangExpression(ts, key));
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->ReportWarning(ts, sstring("UNUSABLE_LOG_FORMAT"), text);
    return;
  }
  static const int warningCategory = DebugCategoryOfLetter('e');
  if (std::ostream* debug = ts->DebugLine(warningCategory)) *debug << "WARNING: " << text.text << "\n";
}

// The parse context of the thread while code of a format is parsed, put back after.
struct ParseContextGuard {
  ThreadStruct* ts;
  ConfigNode* source;
  int64_t line;
  ParseContextGuard(ThreadStruct* t, ConfigNode* node) : ts(t), source(t->sourceFileNode), line(t->sourceFileLine) {
    ts->sourceFileNode = node;
    ts->sourceFileLine = 1;
  }
  ~ParseContextGuard() {
    ts->sourceFileNode = source;
    ts->sourceFileLine = line;
  }
  ParseContextGuard(const ParseContextGuard&) = delete;
  ParseContextGuard& operator=(const ParseContextGuard&) = delete;
};

// Parses the code of an autodetection expression into its node's cache, once.
void CompileExpression(ThreadStruct* ts, ConfigNode* node) {
  ExpressionCache* cache = GetExpressionCache(ts, node);
  if (cache->compiledTree != nullptr) return;
  ParseContextGuard context(ts, node);
  sstring text(node->GetStringValue(ts));
  ParseCursor pc(text.text, node, node);
  NodeGuard tree(ts, ParseInfixStatements(ts, &pc));
  if (!tree) tree.reset(new_string_value_node(ts, ""));
  check_end_of_statements(ts, &pc);
  ConfigTreeLockHolder hold(ts);
  if (cache->compiledTree == nullptr) cache->SetCompiledTree(tree.release());
}

// The candidate of one format node, or false when the format cannot be used.
bool MakeCandidate(ThreadStruct* ts, ConfigNode* format, FormatCandidate& candidate) {
  candidate.name = format->GetName();
  ConfigNode* label = OptionalNode(ts, format, "log.format.format_label");
  ConfigNode* dataType = OptionalNode(ts, format, "log.miscellaneous.log_data_type");
  if (label == nullptr || dataType == nullptr) {
    WarnUnusableFormat(ts, candidate.name, candidate.name, "$lang_messages.WARNING_LOG_FORMAT_INCOMPLETE");
    return false;
  }
  candidate.label = label->GetStringValue(ts);
  candidate.logDataType = dataType->GetStringValue(ts);
  ConfigNode* regularExpression = OptionalNode(ts, format, "log.format.autodetect_regular_expression");
  ConfigNode* expression = OptionalNode(ts, format, "log.format.autodetect_expression");
  if (regularExpression == nullptr && expression == nullptr) {
    WarnUnusableFormat(ts, candidate.label, candidate.name, "$lang_messages.ERROR_NO_AUTODETECT_FORMAT_FOUND");
    return false;
  }
  ConfigNode* lines = OptionalNode(ts, format, "log.format.autodetect_lines");
  candidate.autodetectLines = lines != nullptr ? lines->GetInt64Value(ts) : 10;
  ConfigNode* broad = OptionalNode(ts, format, "log.format.autodetect_broad");
  candidate.broad = broad != nullptr && broad->GetBoolValue(ts);
  if (regularExpression != nullptr) {
    candidate.byRegularExpression = true;
    std::string text = regularExpression->GetStringValue(ts);
    try {
      candidate.regularExpression = std::make_shared<const boost::regex>(text, boost::regex::extended);
    } catch (const std::exception&) {
      WarnUnusableFormat(ts, candidate.label, candidate.name, "$lang_messages.WARNING_LOG_FORMAT_BAD_AUTODETECT_EXPRESSION");
      return false;
    }
  } else {
    candidate.byRegularExpression = false;
    CompileExpression(ts, expression);
    candidate.expressionNode = expression;
    candidate.expressionNodeIncarnation = expression->incarnation;
  }
  return true;
}

// The formats of log_formats, made whole before they are kept, so that an error while
// reading one leaves no list behind.
const LogFormatCandidates* GetCandidates(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->logFormatCandidates) return gs->logFormatCandidates.get();
  auto candidates = std::make_shared<LogFormatCandidates>();
  ConfigNode* formats = gs->root->GetSubnode(ts, "log_formats");
  for (int64_t i = 0; i < formats->NumNodes(ts); i++) {
    FormatCandidate candidate;
    if (!MakeCandidate(ts, formats->GetSubnodeByNumber(ts, i), candidate)) continue;
    if (candidate.autodetectLines > candidates->maxAutodetectLines)
      candidates->maxAutodetectLines = candidate.autodetectLines;
    candidates->formats.push_back(std::move(candidate));
  }
  gs->logFormatCandidates = candidates;
  return candidates.get();
}

bool MatchesRegularExpression(const boost::regex& expression, const char* line) {
  MutexLockHolder hold(regexMutex);
  try {
    return boost::regex_search(line, line + strlen(line), expression, boost::match_default | boost::match_any);
  } catch (const std::runtime_error&) {
    // Boost gives up on a line that makes the match grow without bound: whatever the
    // line is, it does not show this format.
    return false;
  }
}

bool MatchesExpression(ThreadStruct* ts, const FormatCandidate& candidate, const char* line) {
  ConfigNode* node = candidate.expressionNode;
  if (node->deleted || node->incarnation != candidate.expressionNodeIncarnation) {
    // The library was changed since the list was made: the format's node as it now is.
    ConfigNode* formats = ts->gs->root->GetSubnode(ts, "log_formats", false, false, false, true);
    ConfigNode* format =
        formats != nullptr ? formats->FindDirectSubnode(ts, candidate.name.c_str(), candidate.name.size()) : nullptr;
    node = format != nullptr ? OptionalNode(ts, format, "log.format.autodetect_expression") : nullptr;
    if (node == nullptr) return false;
  }
  CompileExpression(ts, node);
  ConfigNode* tree = GetExpressionCache(ts, node)->compiledTree;
  config_set_string(ts, ts->gs->volatileRoot, "log_data_line", line);
  ts->tarvicNext = ts->tarvicLast = ts->tarvicReturn = false;
  EvaluationFlags flags;
  NodeGuard result(ts, evaluate_compiled_node(tree, ts, &flags));
  return result->GetBoolValue(ts);
}

bool IsGeneric(const FormatCandidate& candidate) { return candidate.name.find(kGenericMark) != std::string::npos; }

// How general a format is: 0 for one format's own test, 1 for a broad format, 2 for a
// catch-all.
int Breadth(const FormatCandidate& candidate) { return IsGeneric(candidate) ? 2 : candidate.broad ? 1 : 0; }

}  // namespace

MatchedLogFormats* StartLogFormatDetection(ThreadStruct* ts) {
  ts->gs->autodetectCandidates = std::make_shared<MatchedLogFormats>();
  ts->autodetectLineNumber = 0;
  return ts->gs->autodetectCandidates.get();
}

void AutodetectLogFormat(ThreadStruct* ts, const char* line) {
  GlobalsStruct* gs = ts->gs;
  MatchedLogFormats* matched = gs->autodetectCandidates.get();
  if (matched == nullptr) RAISE_MESSAGE(ts, "Internal: log format detection has not been started");
  const LogFormatCandidates* candidates = GetCandidates(ts);
  ts->autodetectMaxLines = candidates->maxAutodetectLines;
  for (const FormatCandidate& candidate : candidates->formats) {
    if (ts->autodetectLineNumber > candidate.autodetectLines) continue;
    bool fits = candidate.byRegularExpression ? MatchesRegularExpression(*candidate.regularExpression, line)
                                              : MatchesExpression(ts, candidate, line);
    if (!fits) continue;
    bool listed = false;
    for (const FormatCandidate& known : matched->formats) listed = listed || known.name == candidate.name;
    if (!listed) matched->formats.push_back(candidate);
  }
  // A catch-all format gives way to any other format that fits the data; when only
  // catch-alls fit, they stay, so that data is never left without a format.
  bool specific = false;
  for (const FormatCandidate& known : matched->formats) specific = specific || !IsGeneric(known);
  if (matched->formats.size() >= 2 && specific) {
    std::vector<FormatCandidate> kept;
    for (FormatCandidate& known : matched->formats) {
      if (!IsGeneric(known)) kept.push_back(std::move(known));
    }
    matched->formats.swap(kept);
  }
  // The most specific formats first; within each breadth, the order of first match.
  std::stable_sort(matched->formats.begin(), matched->formats.end(),
                   [](const FormatCandidate& a, const FormatCandidate& b) { return Breadth(a) < Breadth(b); });
}
