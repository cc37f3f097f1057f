#include "tarvic/message_expansion.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "config/config_node.h"
#include "core/mutex.h"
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

// The message templates each thread keeps parsed, by text: an error's wording is parsed
// once, not at every raise. At most kMostKeptTemplates a thread (a text past that is
// parsed for each expansion, as before). The trees and the source node they name are the
// thread's own nodes, freed with its interpreter state (ForgetKeptMessageTemplates).
constexpr size_t kMostKeptTemplates = 256;

struct KeptTemplates {
  ConfigNode* source = nullptr;
  std::unordered_map<std::string, ConfigNode*> trees;
};

Mutex& KeptTemplatesLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

std::unordered_map<const ThreadStruct*, KeptTemplates>& KeptTemplatesOfThreads() {
  static auto* kept = new std::unordered_map<const ThreadStruct*, KeptTemplates>();
  return *kept;
}

// The kept tree of the text, parsed and kept now when there is room; null when it is not
// kept (and then the caller parses it for this expansion only). Kept only while the
// thread parses nothing else: the tree names the thread's own "internal" source node.
ConfigNode* KeptTemplate(ThreadStruct* ts, const char* text) {
  if (ts->sourceFileNode != nullptr) return nullptr;
  KeptTemplates* kept;
  {
    MutexLockHolder hold(KeptTemplatesLock());
    kept = &KeptTemplatesOfThreads()[ts];
    auto found = kept->trees.find(text);
    if (found != kept->trees.end()) return found->second;
    if (kept->trees.size() >= kMostKeptTemplates) return nullptr;
  }
  if (kept->source == nullptr) {
    kept->source = new_string_value_node(ts, "internal");
    kept->source->SetName(ts, "internal");
  }
  ts->sourceFileNode = kept->source;
  ts->sourceFileLine = 1;
  ConfigNode* tree;
  try {
    tree = parse_template_text(ts, text, nullptr, nullptr);
  } catch (...) {
    ts->sourceFileNode = nullptr;
    throw;
  }
  ts->sourceFileNode = nullptr;
  if (tree == nullptr) tree = new_string_value_node(ts, "");
  MutexLockHolder hold(KeptTemplatesLock());
  KeptTemplatesOfThreads()[ts].trees.emplace(text, tree);
  return tree;
}

}  // namespace

void ForgetKeptMessageTemplates(ThreadStruct* ts) {
  KeptTemplates kept;
  {
    MutexLockHolder hold(KeptTemplatesLock());
    auto found = KeptTemplatesOfThreads().find(ts);
    if (found == KeptTemplatesOfThreads().end()) return;
    kept = std::move(found->second);
    KeptTemplatesOfThreads().erase(found);
  }
  for (auto& entry : kept.trees)
    if (!entry.second->deleted) delete_ConfigNode(ts, entry.second);
  if (kept.source != nullptr && !kept.source->deleted) delete_ConfigNode(ts, kept.source);
}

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
    if (ConfigNode* kept = KeptTemplate(ts, text)) {
      NodeGuard result(ts, EvaluateParsedCode(ts, kept, true));
      expanded = ts->TempStrdup(result.get()->GetStringValue(ts));
    } else {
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
