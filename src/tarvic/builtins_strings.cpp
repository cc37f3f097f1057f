// Text built-ins: regular-expression and wildcard matching (with the match groups that
// $1, $2 ... read), measuring, cutting, searching, splitting and replacing, ASCII case,
// escapes, MD5 digests, number bases and charsets. Texts are byte strings: lengths and
// positions count bytes.
//
// Patterns are POSIX extended regular expressions, compiled by Boost.Regex. A literal
// pattern is compiled once per call node, when the node's ExpressionCache is prepared;
// a computed one at each call. A compiled expression is only read while matching, so
// the threads that evaluate one node share it without a lock. Matching is bounded:
// Boost stops a match whose work grows past its state limit (catastrophic
// backtracking on a hostile pattern or text) by throwing, and that becomes an error
// naming the pattern instead of a hung process.

#include <boost/regex.hpp>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/charset.h"
#include "core/errors.h"
#include "core/fstring.h"
#include "core/md5.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tarvic/compiled_pattern.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

const char* TruthText(bool b) { return b ? "true" : "false"; }

// Evaluates parameter n and keeps its text (a number's text lives in its node only until
// the next read, so it is copied).
bool HasParameter(ConfigNode* node, int64_t n) { return node->SubnodeCount() > n; }

// A decimal integer read from the start of a text: blanks, an optional sign, digits;
// no digits read as 0; held to the 64-bit range.
int64_t LeadingInteger(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  return static_cast<int64_t>(v);
}

// The pattern compiled by the call node's cache, when the cache compiled one of this kind.
const CompiledPattern* CachedPattern(ConfigNode* node, bool wildcard) {
  ExpressionCache* cache = node->cache != nullptr ? node->cache->AsExpressionCache() : nullptr;
  if (cache == nullptr || cache->compiledRegexp == nullptr ||
      cache->freeCompiledRegexp != FreeCompiledPattern)
    return nullptr;
  auto* pattern = static_cast<const CompiledPattern*>(cache->compiledRegexp);
  return pattern->wildcard == wildcard ? pattern : nullptr;
}

// Cache preparation: a literal pattern parameter (subnode 2) is compiled once.
template <bool Wildcard>
void PreparePattern(ThreadStruct* ts, ExpressionCache* cache) {
  if (cache->compiledRegexp != nullptr && cache->freeCompiledRegexp != nullptr)
    cache->freeCompiledRegexp(cache->compiledRegexp);
  cache->compiledRegexp = nullptr;
  cache->freeCompiledRegexp = nullptr;
  ConfigNode* node = cache->cachedNode;
  if (node->SubnodeCount() < 3) return;
  ConfigNode* parameter = node->SubnodeAt(2);
  if (!IsConstantParameter(ts, parameter)) return;
  std::string text(parameter->GetStringValue(ts));
  std::unique_ptr<CompiledPattern> compiled =
      Wildcard ? CompileWildcard(ts, text.c_str(), true) : CompileRegexp(ts, text.c_str());
  if (!Wildcard) EnsureMatchRoom(ts, *compiled);
  cache->compiledRegexp = compiled.release();
  cache->freeCompiledRegexp = FreeCompiledPattern;
}

ConfigNode* builtin_matches_regular_expression(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard subject(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  const char* text = subject->GetStringValue(ts);
  size_t length = strlen(text);
  const CompiledPattern* pattern = CachedPattern(node, false);
  std::unique_ptr<CompiledPattern> computed;
  if (pattern == nullptr) {
    std::string patternText = TextParameter(ts, node, 2);
    computed = CompileRegexp(ts, patternText.c_str());
    pattern = computed.get();
  }
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(text));
    SetErrorParameter(ts, 2, sstring(pattern->shown.c_str()));
    WriteTarvicTrace(ts, trace, "$lang_messages.MSG_MATCHING_REGEXP");
  }
  EnsureMatchRoom(ts, *pattern);
  // Kept per thread so that matching every log line reuses the group array.
  thread_local boost::cmatch groups;
  bool matched = SearchPattern(ts, *pattern, text, length, &groups);
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(TruthText(matched)));
    WriteTarvicTrace(ts, trace, "$lang_messages.MSG_REGULAR_EXPRESSION_MATCHED");
  }
  if (!matched) return new_bool_value_node(ts, false);

  // A failed match leaves the groups of the last successful one; a successful one
  // replaces them all, groups beyond this pattern's unset.
  int64_t capacity = ts->regexMatchCapacity;
  int64_t recorded = static_cast<int64_t>(groups.size());
  if (recorded > capacity) recorded = capacity;
  for (int64_t i = 0; i < capacity; i++) {
    RegexMatchRecord& entry = ts->regexMatches[i];
    if (i < recorded && groups[static_cast<int>(i)].matched) {
      entry.start = groups[static_cast<int>(i)].first - text;
      entry.end = groups[static_cast<int>(i)].second - text;
    } else {
      entry.start = -1;
      entry.end = -1;
    }
  }
  ts->regexGroupCount = recorded;
  if (ts->lastMatchSubject == nullptr) {
    ts->lastMatchSubject = ts->GetFstring(text);
  } else {
    ts->lastMatchSubject->Assign(text);
  }
  if (ts->GetDebugStream(kTarvicTraceCategory) != nullptr) {
    for (int64_t i = 0; i < recorded; i++) {
      const RegexMatchRecord& entry = ts->regexMatches[i];
      if (entry.start < 0) continue;
      std::ostream* trace = ts->DebugLine(kTarvicTraceCategory);
      if (trace == nullptr) break;
      char number[32];
      snprintf(number, sizeof number, "%02" PRId64, i);
      SetErrorParameter(ts, 1, sstring(number));
      SetErrorParameter(ts, 2, sstring(std::string(text + entry.start, static_cast<size_t>(entry.end - entry.start)).c_str()));
      WriteTarvicTrace(ts, trace, "$lang_messages.MSG_SET_DOLLAR_VAR");
    }
  }
  return new_bool_value_node(ts, true);
}

ConfigNode* builtin_matches_wildcard_expression(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard subject(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  const char* text = subject->GetStringValue(ts);
  const CompiledPattern* pattern = CachedPattern(node, true);
  std::unique_ptr<CompiledPattern> computed;
  if (pattern == nullptr) {
    std::string patternText = TextParameter(ts, node, 2);
    computed = CompileWildcard(ts, patternText.c_str(), false);
    pattern = computed.get();
  }
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(text));
    SetErrorParameter(ts, 2, sstring(pattern->shown.c_str()));
    WriteTarvicTrace(ts, trace, "$lang_messages.MSG_MATCHING_WILDCARD_EXPRESSION");
  }
  bool matched = SearchPattern(ts, *pattern, text, strlen(text), nullptr);
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(TruthText(matched)));
    WriteTarvicTrace(ts, trace, "$lang_messages.MSG_WILDCARD_EXPRESSION_MATCHED");
  }
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(text));
    SetErrorParameter(ts, 2, sstring(pattern->shown.c_str()));
    SetErrorParameter(ts, 3, sstring(TruthText(matched)));
    WriteTarvicTrace(ts, trace, "$lang_messages.MSG_MATCHES_WILDCARD_EXPRESSION");
  }
  return new_bool_value_node(ts, matched);
}

// ---- Search and cut ----

ConfigNode* builtin_length(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  return new_string_value_node(ts, IntToText(ts, static_cast<int64_t>(text.size())));
}

// substr(string, start[, length]); a start outside the text is held to it.
ConfigNode* builtin_substr(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  int64_t start = LeadingInteger(TextParameter(ts, node, 2).c_str());
  int64_t size = static_cast<int64_t>(text.size());
  if (start < 0) start = 0;
  if (start > size) start = size;
  int64_t count = size - start;
  if (HasParameter(node, 3)) {
    int64_t length = LeadingInteger(TextParameter(ts, node, 3).c_str());
    if (length <= 0) return new_string_value_node(ts, "");
    if (length < count) count = length;
  }
  return new_string_value_node(ts, text.substr(static_cast<size_t>(start), static_cast<size_t>(count)).c_str());
}

// index(string, substring[, start]): the position from the start of the text, or -1.
ConfigNode* builtin_index(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  std::string needle = TextParameter(ts, node, 2);
  int64_t start = 0;
  if (HasParameter(node, 3)) start = LeadingInteger(TextParameter(ts, node, 3).c_str());
  int64_t size = static_cast<int64_t>(text.size());
  if (start < 0) start = 0;
  if (start > size) return new_int64_value_node(ts, -1);
  size_t found = text.find(needle, static_cast<size_t>(start));
  return new_int64_value_node(ts, found == std::string::npos ? -1 : static_cast<int64_t>(found));
}

ConfigNode* builtin_last_index(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  std::string needle = TextParameter(ts, node, 2);
  size_t found = text.rfind(needle);
  int64_t position = found == std::string::npos ? -1 : static_cast<int64_t>(found);
  return new_string_value_node(ts, IntToText(ts, position));
}

enum class Affix { kStart, kEnd, kAnywhere };

template <Affix Which>
ConfigNode* builtin_affix_test(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string first = TextParameter(ts, node, 1);
  std::string second = TextParameter(ts, node, 2);
  bool result = false;
  const char* key = "";
  switch (Which) {
    case Affix::kStart:
      result = first.compare(0, second.size(), second) == 0 && first.size() >= second.size();
      key = "$lang_messages.MSG_VALUE1_STARTS_WITH_VALUE2";
      break;
    case Affix::kEnd:
      result = first.size() >= second.size() &&
               first.compare(first.size() - second.size(), second.size(), second) == 0;
      key = "$lang_messages.MSG_VALUE1_ENDS_WITH_VALUE2";
      break;
    case Affix::kAnywhere:
      result = first.find(second) != std::string::npos;
      key = "$lang_messages.MSG_VALUE1_CONTAINS_VALUE2";
      break;
  }
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    SetErrorParameter(ts, 1, sstring(first.c_str()));
    SetErrorParameter(ts, 2, sstring(second.c_str()));
    SetErrorParameter(ts, 3, sstring(TruthText(result)));
    WriteTarvicTrace(ts, trace, key);
  }
  return new_bool_value_node(ts, result);
}

// ---- Replacement ----

enum class Occurrence { kAll, kFirst, kLast };

// Every occurrence of needle in text replaced, left to right, without overlap, never
// rescanning replaced text; an empty needle leaves the text as it is. False (result
// untouched) when there is nothing to replace.
bool ReplaceEvery(const std::string& text, const std::string& needle, const std::string& replacement,
                  std::string& result) {
  if (needle.empty()) return false;
  size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  size_t from = 0;
  result.clear();
  result.reserve(text.size() + replacement.size());
  for (; at != std::string::npos; at = text.find(needle, from)) {
    result.append(text, from, at - from).append(replacement);
    from = at + needle.size();
  }
  result.append(text, from, std::string::npos);
  return true;
}

template <Occurrence Which>
ConfigNode* builtin_replace(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  std::string needle = TextParameter(ts, node, 2);
  std::string replacement = TextParameter(ts, node, 3);
  std::string result;
  const char* key = "";
  switch (Which) {
    case Occurrence::kAll:
      // Text without the needle (most text of most escapes) comes back as it is,
      // without a second copy.
      if (!ReplaceEvery(text, needle, replacement, result)) result.swap(text);
      key = "$lang_messages.MSG_REPLACE_ALL";
      break;
    case Occurrence::kFirst:
    case Occurrence::kLast: {
      size_t at = Which == Occurrence::kFirst ? text.find(needle) : text.rfind(needle);
      result = text;
      if (at != std::string::npos) result.replace(at, needle.size(), replacement);
      key = Which == Occurrence::kFirst ? "$lang_messages.MSG_REPLACE_FIRST" : "$lang_messages.MSG_REPLACE_LAST";
      break;
    }
  }
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    if (Which != Occurrence::kAll) {
      ConfigTreeLockHolder hold(ts);
      // Stored escaped like the parameters: the value is only shown.
      config_set_string(ts, ts->gs->volatileRoot, "value", EscapeForMessage(sstring(result.c_str())).text);
    }
    SetErrorParameter(ts, 1, sstring(result.c_str()));
    WriteTarvicTrace(ts, trace, key);
  }
  return new_string_value_node(ts, result.c_str());
}

// split(string, divider, result): piece i into subnode i of the result node.
ConfigNode* builtin_split(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  std::string divider = TextParameter(ts, node, 2);
  NodeGuard result(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
  std::list<sstring> pieces;
  SplitByString(pieces, sstring(text.c_str()), sstring(divider.c_str()));
  ConfigTreeLockHolder hold(ts);
  ConfigNode* target;
  if (result->nodeType == CONFIG_NODE_NODE && result->GetNodeValue(ts) != nullptr) {
    target = result->GetNodeValue(ts);
    target->AssignString(ts, "");
  } else {
    std::string path = result->GetStringValue(ts);
    // An empty path would name the root itself and scatter the pieces over it.
    if (path.empty()) RAISE_MESSAGE(ts, "Internal: split() needs the path of a result node");
    target = config_set_string(ts, ts->gs->root, path.c_str(), "");
  }
  int64_t i = 0;
  for (const sstring& piece : pieces) {
    ConfigNode* subnode = target->GetSubnode(ts, IntToText(ts, i), false, false, true, false);
    subnode->AssignString(ts, piece.text);
    subnode->MarkModified(ts, true, false);
    i++;
  }
  return new_string_value_node(ts, "");
}

// ---- Case and characters ----

template <bool Upper>
ConfigNode* builtin_change_case(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  for (char& c : text) {
    if (Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!Upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return new_string_value_node(ts, text.c_str());
}

ConfigNode* builtin_char_to_ascii(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  return new_int64_value_node(ts, text.empty() ? 0 : static_cast<unsigned char>(text[0]));
}

ConfigNode* builtin_ascii_to_char(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  char byte[2] = {static_cast<char>(static_cast<uint64_t>(LeadingInteger(text.c_str())) & 0xff), 0};
  return new_string_value_node(ts, byte);
}

// ---- Escaping and encoding ----

ConfigNode* builtin_escape(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  return new_string_value_node(ts, EscapeExpressionMarkers(sstring(text.c_str())).text);
}

ConfigNode* builtin_hex_escape(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  TextParameter(ts, node, 1);
  RAISE_MESSAGE(ts, "Internal: hex_escape() is deprecated");
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// convert_escapes(message): "%XX" decoded in the evaluated node itself, which is the
// result. "%00" stays as written: a zero byte would silently cut the text short (and
// hide the rest of a name from any later check).
ConfigNode* builtin_convert_escapes(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard message(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  const char* text = message->GetStringValue(ts);
  if (strchr(text, '%') == nullptr) return message.release();
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p == '%') {
      int high = HexDigitValue(p[1]);
      int low = high >= 0 ? HexDigitValue(p[2]) : -1;
      if (low >= 0 && (high | low) != 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        p += 2;
        continue;
      }
    }
    out.push_back(*p);
  }
  message->SetStringValue(ts, out.c_str());
  return message.release();
}

ConfigNode* builtin_md5_digest(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  return new_string_value_node(ts, MD5Hex(text.data(), static_cast<int64_t>(text.size())).text);
}

// convert_base(value, from_base, to_base): hexadecimal (32-bit unsigned) to decimal, or
// decimal (the low 32 bits of a 64-bit number) to lower-case hexadecimal.
ConfigNode* builtin_convert_base(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  int64_t from = LeadingInteger(TextParameter(ts, node, 2).c_str());
  TextParameter(ts, node, 3);  // the target base follows from the source base
  char out[32];
  if (from == 16) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigitValue(p[2]) >= 0) p += 2;
    uint64_t v = 0;
    for (; HexDigitValue(*p) >= 0; p++) {
      v = v * 16 + static_cast<uint64_t>(HexDigitValue(*p));
      if (v > 0xffffffffULL) v = 0xffffffffULL;  // held to the 32-bit range
    }
    snprintf(out, sizeof out, "%" PRIu64, v);
  } else if (from == 10) {
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(LeadingInteger(text.c_str())));
    snprintf(out, sizeof out, "%" PRIx32, low);
  } else {
    RAISE_MESSAGE(ts, "convert_base() currently only supports base 16 to base 10 conversion, and base 10 to "
                      "base 16 conversion");
  }
  return new_string_value_node(ts, out);
}

ConfigNode* builtin_convert_charset(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  std::string from = TextParameter(ts, node, 2);
  std::string to = TextParameter(ts, node, 3);
  return new_string_value_node(ts, ConvertCharset(ts, text.c_str(), from.c_str(), to.c_str()).text);
}

ConfigNode* builtin_local_code_page_to_utf8(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  return new_string_value_node(ts, ANSIToUTF8(text.c_str()).text);
}

ConfigNode* builtin_utf8_to_local_code_page(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  return new_string_value_node(ts, UTF8ToANSI(text.c_str()).text);
}

}  // namespace

void RegisterStringBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_matches_regular_expression] = builtin_matches_regular_expression;
  slots[kTarvic_matches_wildcard_expression] = builtin_matches_wildcard_expression;
  SetExpressionCachePreparer(kTarvic_matches_regular_expression, PreparePattern<false>);
  SetExpressionCachePreparer(kTarvic_matches_wildcard_expression, PreparePattern<true>);
  slots[kTarvic_length] = builtin_length;
  slots[kTarvic_substr] = builtin_substr;
  slots[kTarvic_index] = builtin_index;
  slots[kTarvic_last_index] = builtin_last_index;
  slots[kTarvic_starts_with] = builtin_affix_test<Affix::kStart>;
  slots[kTarvic_ends_with] = builtin_affix_test<Affix::kEnd>;
  slots[kTarvic_contains] = builtin_affix_test<Affix::kAnywhere>;
  slots[kTarvic_replace_all] = builtin_replace<Occurrence::kAll>;
  slots[kTarvic_replace_first] = builtin_replace<Occurrence::kFirst>;
  slots[kTarvic_replace_last] = builtin_replace<Occurrence::kLast>;
  slots[kTarvic_split] = builtin_split;
  slots[kTarvic_lowercase] = builtin_change_case<false>;
  slots[kTarvic_uppercase] = builtin_change_case<true>;
  slots[kTarvic_char_to_ascii] = builtin_char_to_ascii;
  slots[kTarvic_ascii_to_char] = builtin_ascii_to_char;
  slots[kTarvic_escape] = builtin_escape;
  slots[kTarvic_hex_escape] = builtin_hex_escape;
  slots[kTarvic_convert_escapes] = builtin_convert_escapes;
  slots[kTarvic_md5_digest] = builtin_md5_digest;
  slots[kTarvic_convert_base] = builtin_convert_base;
  slots[kTarvic_convert_charset] = builtin_convert_charset;
  slots[kTarvic_convert_local_code_page_to_utf8] = builtin_local_code_page_to_utf8;
  slots[kTarvic_convert_utf8_to_local_code_page] = builtin_utf8_to_local_code_page;
}

void WriteTarvicTrace(ThreadStruct* ts, std::ostream* trace, const char* key) {
  TarvicStateGuard state(ts);
  std::string text;
  try {
    text = ExpandLangExpression(ts, key);
  } catch (const sstring&) {
    ts->ClearError();
    text = std::string(key) + " [" + GetErrorParameter(ts, 1).text + "] [" +
           GetErrorParameter(ts, 2).text + "] [" + GetErrorParameter(ts, 3).text + "]";
  }
  state.Restore();
  *trace << text << "\n";
}
