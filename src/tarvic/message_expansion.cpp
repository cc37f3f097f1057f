#include "tarvic/message_expansion.h"

#include <cstdint>

#include "core/thread_struct.h"
#include "tarvic/code_evaluation.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/node_guard.h"

namespace {

// Built-in tracing (debug category 6) is kept quiet while a message is expanded.
constexpr int kBuiltinTraceCategory = 6;

// Switches one debug category off for a scope and restores it.
class QuietCategory {
 public:
  QuietCategory(ThreadStruct* ts, int category) : ts_(ts), bit_(uint64_t{1} << category) {
    ts_->GetDebugStream(category);  // reads the verbose letters now, not inside the scope
    wasOn_ = (ts_->debugFlags & bit_) != 0;
    ts_->debugFlags &= ~bit_;
  }
  ~QuietCategory() {
    if (wasOn_) ts_->debugFlags |= bit_;
  }
  QuietCategory(const QuietCategory&) = delete;
  QuietCategory& operator=(const QuietCategory&) = delete;

 private:
  ThreadStruct* ts_;
  uint64_t bit_;
  bool wasOn_ = false;
};

}  // namespace

char* ExpandTemplateText(ThreadStruct* ts, const char* text) {
  if (text == nullptr || text[0] == 0) return ts->TempStrdup("");
  QuietCategory quiet(ts, kBuiltinTraceCategory);
  // The code parsed here is freed when the expansion ends, also when it raises (the
  // traceback of such a raise is built while the code still lives). Nothing of the
  // thread may name it afterwards: the interpreter state (current code node, contexts,
  // flags, source position) goes back to what it was, so that a later raise names the
  // code that is really running.
  TarvicStateGuard state(ts);
  // A message is a text of its own: its code nests from the first level, also when the
  // error being worded was raised deep inside the nesting of other code.
  struct OwnNesting {
    ThreadStruct* ts;
    int64_t saved = ts->parseNesting;
    OwnNesting(ThreadStruct* t) : ts(t) { ts->parseNesting = 0; }
    ~OwnNesting() { ts->parseNesting = saved; }
  } nesting(ts);
  try {
    char* expanded;
    {
      // Parse errors in the text name "internal" when the thread parses nothing else; the
      // node lives until the code that carries it is freed.
      TemporaryParseSource source(ts, "internal");
      NodeGuard code(ts, parse_template_text(ts, text, nullptr, nullptr));
      NodeGuard result(ts, EvaluateParsedCode(ts, code.get(), true));
      expanded = ts->TempStrdup(result.get()->GetStringValue(ts));
    }
    state.Restore();
    return expanded;
  } catch (...) {
    state.Restore();
    throw;
  }
}

sstring ExpandRegisteredMessage(ThreadStruct* ts, const sstring& message) {
  // The registration runs inside a raise: the interpreter state that the traceback and a
  // later catcher read stays as the raise left it, which the expansion guarantees.
  return sstring(ExpandTemplateText(ts, message.text));
}
