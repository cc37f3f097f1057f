/*
 * Expands template text into temporary strings, prints the expanded result, and rewrites a word by
 * configured regular-expression rules. Expansion returns early for empty text and otherwise hands
 * the text to the runtime services; printing sends the result to an installed output function or,
 * without one, to the thread's stream. Rewriting walks the rule list in order, compiling each rule
 * afresh, and stops at the first match. Every call into the expression library is made under
 * regexMutex, which is taken for that call alone.
 */
#include "core/message_expansion.h"

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include <boost/regex.h>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/regex_mutex.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"

namespace {

// Match records offered to a rewrite rule's expression.
constexpr size_t kRewriteMatchRecords = 999;

std::atomic<ResponseOutputFunction> responseOutputFunction{nullptr};

void WriteToThreadOutput(ThreadStruct* ts, const char* text) {
  std::ostream* out = ts->GetDebugStream(0);
  if (out == nullptr) return;
  *out << text;
  out->flush();
}

// A compiled rule expression, freed under the regular-expression lock.
class CompiledRule {
 public:
  CompiledRule() = default;
  ~CompiledRule() {
    // An expression that failed to compile is never passed to regfreeA.
    if (!compiled_) return;
    MutexLockHolder hold(regexMutex);
    boost::regfreeA(&expression_);
  }
  // A copy would free the same compiled expression a second time.
  CompiledRule(const CompiledRule&) = delete;
  CompiledRule& operator=(const CompiledRule&) = delete;

  // Compiles pattern as an extended expression; false when it does not compile.
  bool Compile(ThreadStruct* ts, const char* pattern) {
    MutexLockHolder hold(regexMutex);
    if (boost::regcompA(&expression_, pattern, boost::REG_EXTENDED) != 0) return false;
    compiled_ = true;
    ts->EnsureRegexMatchCapacity(pattern);
    return true;
  }
  bool Match(const char* text, boost::regmatch_t* matches, size_t count) {
    MutexLockHolder hold(regexMutex);
    return boost::regexecA(&expression_, text, count, matches, 0) == 0;
  }

 private:
  boost::regex_tA expression_{};
  bool compiled_ = false;
};

// The replacement with "$0" ... "$9" replaced by the groups of the match. The input's
// own "$" characters travel as byte 1, so text inserted from a group is never read as a
// reference; they become "$" again at the end.
std::string Rewrite(const std::string& input, const std::string& replacement,
                    const boost::regmatch_t* matches) {
  // Byte 1 replaces "$" one for one, so the match offsets taken on the input still fit subject.
  std::string subject = input;
  for (char& c : subject) {
    if (c == '$') c = '\1';
  }
  std::string out = replacement;
  size_t pos = 0;
  while ((pos = out.find('$', pos)) != std::string::npos) {
    if (pos + 1 < out.size() && out[pos + 1] >= '0' && out[pos + 1] <= '9') {
      // Only one digit is read: "$12" is group 1 followed by a literal "2".
      const boost::regmatch_t& m = matches[out[pos + 1] - '0'];
      std::string group;
      // A group that took no part in the match has offset -1 and inserts nothing.
      if (m.rm_so >= 0 && m.rm_eo >= m.rm_so)
        group = subject.substr(static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
      out.replace(pos, 2, group);
      continue;  // the scan goes on at the inserted text, which holds no "$"
    }
    pos++;
  }
  for (char& c : out) {
    if (c == '\1') c = '$';
  }
  return out;
}

}  // namespace

char* ExpandExpressionText(ThreadStruct* ts, const char* text) {
  if (text == nullptr || text[0] == 0) return ts->TempStrdup("");
  // Parsing and evaluating the text is the interpreter's work.
  return GetRuntimeServices().ExpandTemplateText(ts, text);
}

char* ExpandLangExpression(ThreadStruct* ts, const char* text) { return ExpandExpressionText(ts, text); }

char* ExpandLangExpression(ThreadStruct* ts, const sstring& text) {
  return ExpandExpressionText(ts, text.text);
}

void PrintExpandedMessage(ThreadStruct* ts, const char* text) {
  const char* expanded = ExpandExpressionText(ts, text);
  // Loaded once, so the test and the call see the same pointer even if another thread changes it
  // in between.
  ResponseOutputFunction output = responseOutputFunction.load();
  if (output != nullptr) output(ts, expanded);
  else WriteToThreadOutput(ts, expanded);
}

void SetResponseOutputFunction(ResponseOutputFunction function) { responseOutputFunction = function; }

char* ApplyRewriteRules(ThreadStruct* ts, const char* rulesPath, const char* text) {
  ConfigNode* root = ts->gs != nullptr ? ts->gs->root : nullptr;
  if (root == nullptr) RAISE_MESSAGE(ts, "Internal: no configuration root for the rewrite rules");
  ConfigNode* rules = root->GetSubnode(ts, rulesPath);
  const std::string input = text;
  std::vector<boost::regmatch_t> matches(kRewriteMatchRecords);
  const int64_t count = rules->NumNodes(ts);
  // Rules are checked only as they are reached, so a malformed rule behind the matching one raises
  // nothing.
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* rule = rules->GetSubnodeByNumber(ts, i);
    const std::string value = rule->GetStringValue(ts);
    // The first " -> " splits the value, so a pattern cannot contain that sequence itself. For
    // "(.*)y$ -> $1ies" arrow is 6 and the replacement starts at 10; "city" gives group 1 "cit"
    // and the result "cities".
    const size_t arrow = value.find(" -> ");
    if (arrow == std::string::npos) {
      sstring message = sstring("No -> found in ") + EscapeForMessage(rule->GetFilePathname(ts));
      RAISE_MESSAGE(ts, message.text);
    }
    const std::string pattern = value.substr(0, arrow);
    CompiledRule expression;
    if (!expression.Compile(ts, pattern.c_str())) {
      SetErrorParameter(ts, 1, sstring(rulesPath));
      SetErrorParameter(ts, 2, sstring(pattern.c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_REGEXP_IN_RULES");
    }
    if (!expression.Match(input.c_str(), matches.data(), matches.size())) continue;
    // The result is the expanded replacement alone: text outside the match is dropped unless the
    // pattern captures it. The rule "y$ -> ies" would turn "city" into "ies".
    return ts->TempStrdup(Rewrite(input, value.substr(arrow + 4), matches.data()).c_str());
  }
  return ts->TempStrdup(input.c_str());
}
