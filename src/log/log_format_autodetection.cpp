#include "log/log_format_autodetection.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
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
#include "tarvic/source_place.h"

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

// Parses the code of an autodetection expression into its node's cache, once.
void CompileExpression(ThreadStruct* ts, ConfigNode* node) {
  ExpressionCache* cache = GetExpressionCache(ts, node);
  if (cache->compiledTree != nullptr) return;
  SourcePlace place(ts, node);
  sstring text(node->GetStringValue(ts));
  ParseCursor pc(text.text, node, node);
  NodeGuard tree(ts, ParseInfixStatements(ts, &pc));
  if (!tree) tree.reset(new_string_value_node(ts, ""));
  check_end_of_statements(ts, &pc);
  ConfigTreeLockHolder hold(ts);
  if (cache->compiledTree == nullptr) cache->SetCompiledTree(tree.release());
}

// The index of the "]" that closes the bracket expression opened at text[open]: a "]"
// right after "[" or "[^" is one of its characters, and "[:", "[." and "[=" open a class,
// a collating element or an equivalence class. npos when it is not closed.
size_t BracketEnd(const std::string& text, size_t open) {
  size_t j = open + 1;
  if (j < text.size() && text[j] == '^') j++;
  if (j < text.size() && text[j] == ']') j++;
  for (; j < text.size() && text[j] != ']'; j++) {
    if (text[j] == '[' && j + 1 < text.size() && (text[j + 1] == ':' || text[j + 1] == '.' || text[j + 1] == '=')) {
      size_t close = text.find(std::string(1, text[j + 1]) + "]", j + 2);
      if (close == std::string::npos) return std::string::npos;
      j = close + 1;
    }
  }
  return j < text.size() ? j : std::string::npos;
}

// What the text of a POSIX extended expression tells before any matching: whether every
// match begins at the start of the text ("^" first and no alternative outside
// parentheses, where one without "^" could match anywhere), and the runs of characters
// that every match holds, in their order (plain or escaped characters outside
// parentheses and brackets, none of them repeated or optional), with the longest of them.
// Whatever the text leaves unsure is "not anchored" and no run.
struct ExpressionShape {
  bool anchored = false;
  std::string requiredText;
  std::vector<std::string> requiredRuns;
};

ExpressionShape ShapeOf(const std::string& text) {
  if (text.empty()) return {};
  std::string run, longest;
  std::vector<std::string> runs;
  auto endRun = [&] {
    if (run.size() > longest.size()) longest = run;
    if (!run.empty()) runs.push_back(run);
    run.clear();
  };
  int depth = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    size_t end = i;  // the element's last character
    bool literal = false;
    char value = c;
    if (c == '\\') {
      if (i + 1 >= text.size()) return {};
      end = i + 1;
      value = text[end];
      // Escaped punctuation stands for itself, except the word and text boundaries ("\\<",
      // "\\>", "\\`", "\\'"); an escaped letter or digit may stand for a class.
      literal = ispunct(static_cast<unsigned char>(value)) != 0 && strchr("<>`'", value) == nullptr;
      // A quoted run ("\\Q...\\E") may have its last character repeated by what follows
      // its end: its shape is left unsure.
      if (value == 'Q') return {};
      // The characters a code escape takes are its own, not plain ones: the hexadecimal
      // digits of "\\x41", the octal digits of "\\0101" (and those after a back reference),
      // the letter of "\\cA".
      if (value == 'x') {
        while (end + 1 < text.size() && isxdigit(static_cast<unsigned char>(text[end + 1])) != 0) end++;
      } else if (isdigit(static_cast<unsigned char>(value)) != 0) {
        while (end + 1 < text.size() && isdigit(static_cast<unsigned char>(text[end + 1])) != 0) end++;
      } else if (value == 'c' && end + 1 < text.size()) {
        end++;
      }
    } else if (c == '[') {
      end = BracketEnd(text, i);
      if (end == std::string::npos) return {};
    } else if (c == '{') {
      end = text.find('}', i);
      if (end == std::string::npos) return {};
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (--depth < 0) return {};
    } else if (c == '|') {
      if (depth == 0) return {};
    } else {
      literal = c != '^' && c != '$' && c != '.' && c != '*' && c != '+' && c != '?';
    }
    const char next = end + 1 < text.size() ? text[end + 1] : 0;
    const bool quantified = next == '*' || next == '+' || next == '?' || next == '{';
    if (literal && depth == 0 && !quantified) {
      run += value;
    } else {
      endRun();
    }
    i = end;
  }
  if (depth != 0) return {};
  endRun();
  ExpressionShape shape;
  shape.anchored = text[0] == '^';
  shape.requiredText = longest;
  shape.requiredRuns = std::move(runs);
  return shape;
}

// The bytes a line that an anchored expression matches can begin with, as the matcher
// answers for each one-byte text (a whole match, or the start of one); byte 0 stands for
// the empty line. False when the matcher gave up.
bool PossibleFirstBytes(const boost::regex& expression, std::bitset<256>& bytes) {
  try {
    const char empty[1] = {0};
    bytes.reset();
    bytes[0] = boost::regex_search(empty, empty, expression);
    for (int b = 1; b < 256; b++) {
      const char one[1] = {static_cast<char>(b)};
      boost::cmatch match;
      bytes[static_cast<size_t>(b)] =
          boost::regex_search(one, one + 1, match, expression,
                              boost::match_default | boost::match_partial | boost::match_continuous);
    }
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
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
      ExpressionShape shape = ShapeOf(text);
      candidate.requiredText = shape.requiredText;
      candidate.requiredRuns = std::move(shape.requiredRuns);
      candidate.firstBytesKnown = shape.anchored && PossibleFirstBytes(*candidate.regularExpression, candidate.firstBytes);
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

// Whether the line holds the runs, in their order and apart: a match holds each where the
// elements before it end, so each run's first place after the one before it is early
// enough.
bool HoldsRunsInOrder(const char* line, const std::vector<std::string>& runs) {
  for (const std::string& run : runs) {
    const char* at = strstr(line, run.c_str());
    if (at == nullptr) return false;
    line = at + run.size();
  }
  return true;
}

bool MatchesRegularExpression(const FormatCandidate& candidate, const char* line, bool oneLine) {
  // The first tests: a line that holds no line end ("^" matches after one too) and begins
  // with no byte a match can begin with does not fit.
  if (candidate.firstBytesKnown && oneLine && !candidate.firstBytes[static_cast<unsigned char>(line[0])]) return false;
  // The second: every match holds the required text, and the other runs around it in
  // their order.
  if (!candidate.requiredText.empty() && strstr(line, candidate.requiredText.c_str()) == nullptr) return false;
  if (candidate.requiredRuns.size() > 1 && !HoldsRunsInOrder(line, candidate.requiredRuns)) return false;
  const boost::regex& expression = *candidate.regularExpression;
  MutexLockHolder hold(regexMutex);
  // The search's own results, kept under the lock for every search: a search without
  // them makes and frees a results list of its own each time, one allocation for each
  // format tried on each line.
  static boost::cmatch results;
  try {
    return boost::regex_search(line, line + strlen(line), results, expression, boost::match_default | boost::match_any);
  } catch (const std::runtime_error&) {
    // Boost gives up on a line that makes the match grow without bound: whatever the
    // line is, it does not show this format.
    return false;
  }
}

// The matcher takes a carriage return and a form feed for line ends too.
bool IsOneLine(const char* line) { return strpbrk(line, "\n\r\f") == nullptr; }

// Puts the line where the formats' expressions read it (volatile.log_data_line). The
// candidates of one line find it there already, unless an expression changed it: then
// nothing is written again.
void SetDataLine(ThreadStruct* ts, const char* line) {
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  if (volatileRoot != nullptr && volatileRoot->loaded) {
    ConfigNode* node = volatileRoot->FindDirectSubnode(ts, "log_data_line", strlen("log_data_line"));
    // Held as a write leaves it: the text, and the node and those above it marked.
    bool held = node != nullptr && node->nodeType == CONFIG_NODE_STRING && strcmp(node->GetStringValue(ts), line) == 0;
    for (ConfigNode* marked = node; held && marked != nullptr; marked = marked->parentNode)
      held = marked->isModified;
    if (held) return;
  }
  config_set_string(ts, volatileRoot, "log_data_line", line);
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
  SetDataLine(ts, line);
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

bool LineFitsRegularExpression(const FormatCandidate& candidate, const char* line) {
  return MatchesRegularExpression(candidate, line, IsOneLine(line));
}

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
  const bool oneLine = IsOneLine(line);
  const size_t matchedBefore = matched->formats.size();
  for (const FormatCandidate& candidate : candidates->formats) {
    if (ts->autodetectLineNumber > candidate.autodetectLines) continue;
    // A format that an earlier line showed is not tested again: the answer would change
    // nothing.
    bool listed = false;
    for (const FormatCandidate& known : matched->formats) listed = listed || known.name == candidate.name;
    if (listed) continue;
    bool fits = candidate.byRegularExpression ? MatchesRegularExpression(candidate, line, oneLine)
                                              : MatchesExpression(ts, candidate, line);
    if (fits) matched->formats.push_back(candidate);
  }
  // The list is kept in the order below after every line: a line that added nothing
  // leaves it as it is.
  if (matched->formats.size() == matchedBefore) return;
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
