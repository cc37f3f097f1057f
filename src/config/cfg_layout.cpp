#include "config/cfg_layout.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "core/thread_struct.h"

namespace {

// Groups nested deeper than this are not followed: such a file is written anew.
constexpr int kMaximumLayoutNesting = 200;

// One "name = value", "name ;" or "name = { ... }" of the file, by its tokens.
struct Entry {
  enum Kind { kLeaf, kGroup, kOther };
  std::string name;
  Kind kind = kOther;
  int64_t nameToken = -1;
  int64_t lastToken = -1;
  int64_t valueToken = -1;  // a leaf's value
  int64_t closeToken = -1;  // a group's "}"
  // A group holding nothing but uniquely named entries (no unnamed items, own value,
  // inherit or dotted path): its entries are the node's children one for one.
  bool plain = true;
  std::vector<Entry> children;
};

// Reads the entries from the tokens as the builder would take them.
class EntryReader {
 public:
  explicit EntryReader(CfgParsingContext* tokens) : t_(tokens), count_(tokens->tokenCount) {}

  // The file's one top-level entry; false when the tokens hold anything else.
  bool ReadTop(Entry& top) { return ReadEntry(top) && position_ == count_; }

 private:
  bool Mark(const char* mark) const { return position_ < count_ && t_->IsMark(position_, mark); }
  bool AnyBracket() const { return Mark("{") || Mark("[") || Mark("}") || Mark("]"); }

  // From an opening "{" or "[" to after the bracket that closes it.
  bool SkipBracketed() {
    int64_t level = 0;
    do {
      if (position_ >= count_) return false;
      if (Mark("{") || Mark("[")) level++;
      if (Mark("}") || Mark("]")) level--;
      position_++;
    } while (level > 0);
    return level == 0;
  }

  bool ReadEntry(Entry& entry) {
    if (position_ >= count_ || AnyBracket() || Mark("=") || Mark(";")) return false;
    entry.nameToken = position_;
    entry.name = t_->Token(position_);
    position_++;
    if (Mark(";")) {
      entry.lastToken = position_++;
      return true;
    }
    if (!Mark("=")) return false;
    position_++;
    if (position_ >= count_ || Mark("}") || Mark("]")) return false;
    if (Mark("{")) return ReadGroup(entry);
    if (Mark("[")) {
      if (!SkipBracketed()) return false;
      entry.lastToken = position_ - 1;
      return true;
    }
    entry.kind = Entry::kLeaf;
    entry.valueToken = position_;
    entry.lastToken = position_++;
    return true;
  }

  bool ReadGroup(Entry& entry) {
    if (++depth_ > kMaximumLayoutNesting) return false;
    entry.kind = Entry::kGroup;
    position_++;
    std::set<std::string> names;
    for (;;) {
      if (position_ >= count_) return false;
      if (Mark("}")) {
        entry.closeToken = entry.lastToken = position_++;
        depth_--;
        return true;
      }
      if (Mark("{") || Mark("[")) {
        entry.plain = false;
        if (!SkipBracketed()) return false;
        continue;
      }
      if (Mark("value")) {
        entry.plain = false;
        position_ += 3;  // value = x
        continue;
      }
      Entry child;
      if (!ReadEntry(child)) return false;
      bool oneName = t_->IsLiteral(child.nameToken) || child.name.find('.') == std::string::npos;
      if (!oneName || child.name == "uttl_int" || child.name == "inherit" || !names.insert(child.name).second)
        entry.plain = false;
      entry.children.push_back(std::move(child));
    }
  }

  CfgParsingContext* t_;
  int64_t count_;
  int64_t position_ = 0;
  int depth_ = 0;
};

bool WrittenAsGroupCfgLayout(ConfigNode* node) { return node->SubnodeCount() > 0 || node->isList || node->isGroup; }

// A group (not a list) whose own value is the same in both trees.
bool GroupsAlike(ThreadStruct* ts, ConfigNode* a, ConfigNode* b) {
  return WrittenAsGroupCfgLayout(a) && WrittenAsGroupCfgLayout(b) && !a->isList && !b->isList &&
         strcmp(a->GetStringValue(ts), b->GetStringValue(ts)) == 0;
}

sstring Canonical(ThreadStruct* ts, ConfigNode* node) { return node->ToConfigString(ts, sstring(), false, false, nullptr, 0); }

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The text read into a new parentless node of the name; nullptr when it does not parse.
ConfigNode* ParsedCopy(ThreadStruct* ts, const char* name, const std::string& text) {
  ConfigNode* copy = new_ConfigNode_named(ts, nullptr, name);
  try {
    ParseConfigText(ts, copy, text.c_str(), name, CFG_MODE_FILE);
  } catch (const sstring&) {
    ts->ClearError();
    delete_ConfigNode(ts, copy);
    return nullptr;
  }
  return copy;
}

// The node as its file would read back: what the writer makes of it, read again. Node
// types (an int, a bool) are not written, so two trees that read back alike compare equal.
sstring ReadBack(ThreadStruct* ts, ConfigNode* node) {
  ConfigNode* copy = ParsedCopy(ts, node->GetName(), Canonical(ts, node).text);
  if (copy == nullptr) return sstring("\n(unreadable)");
  sstring text = Canonical(ts, copy);
  delete_ConfigNode(ts, copy);
  return text;
}

// The edits that turn the file's text into one holding the new tree.
class LayoutMerge {
 public:
  LayoutMerge(ThreadStruct* ts, const std::string& text, CfgParsingContext* tokens)
      : ts_(ts), text_(text), t_(tokens) {}

  // False when the top group cannot be kept (its text is then written anew).
  bool MergeGroup(const Entry& entry, ConfigNode* oldNode, ConfigNode* newNode, bool top) {
    std::set<std::string> named;
    for (const Entry& child : entry.children) named.insert(child.name);
    std::string added;
    std::string innerIndent = entry.children.empty() ? IndentBefore(t_->Start(entry.closeToken)) + "  "
                                                     : IndentBefore(t_->Start(entry.children[0].nameToken));
    for (int64_t i = 0; i < newNode->SubnodeCount(); i++) {
      ConfigNode* child = newNode->SubnodeAt(i);
      if (named.count(child->GetName()) == 0)
        added += WithoutCarriageReturns(child->ToConfigString(ts_, sstring(innerIndent.c_str()), false, false, nullptr, 0).text);
    }
    // New entries go on lines of their own before the closing bracket; every entry of
    // the text must be a child of the tree it was read into.
    int64_t close = t_->Start(entry.closeToken);
    bool followed = added.empty() || OnlyBlanksBefore(close);
    for (const Entry& child : entry.children)
      if (oldNode->FindDirectSubnode(ts_, child.name.c_str(), child.name.size()) == nullptr) followed = false;
    if (!followed) {
      if (top) return false;
      Replace(entry, newNode);
      return true;
    }
    for (const Entry& child : entry.children) {
      ConfigNode* now = newNode->FindDirectSubnode(ts_, child.name.c_str(), child.name.size());
      ConfigNode* before = oldNode->FindDirectSubnode(ts_, child.name.c_str(), child.name.size());
      if (now == nullptr) {
        Remove(child);
      } else {
        MergeEntry(child, before, now);
      }
    }
    if (!added.empty()) edits_.push_back(Edit{LineStart(close), LineStart(close), added});
    return true;
  }

  std::string Apply() const {
    std::vector<Edit> edits = edits_;
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::string out;
    int64_t at = 0;
    for (const Edit& edit : edits) {
      if (edit.start < at) return std::string();  // overlapping: the check after refuses
      out.append(text_, static_cast<size_t>(at), static_cast<size_t>(edit.start - at));
      out += edit.replacement;
      at = edit.end;
    }
    out.append(text_, static_cast<size_t>(at), std::string::npos);
    return out;
  }

 private:
  struct Edit {
    int64_t start;
    int64_t end;
    std::string replacement;
  };

  void MergeEntry(const Entry& entry, ConfigNode* before, ConfigNode* now) {
    if (!before->loaded) before->Load(ts_);
    if (!now->loaded) now->Load(ts_);
    if (entry.kind == Entry::kLeaf && !WrittenAsGroupCfgLayout(now)) {
      const char* value = now->GetStringValue(ts_);
      if (strcmp(t_->Token(entry.valueToken), value) == 0) return;
      if (strcmp(value, "_no_value") == 0) {
        Replace(entry, now);
        return;
      }
      // The value keeps its quotes when it had them.
      int64_t start = t_->Start(entry.valueToken);
      char first = text_[static_cast<size_t>(start)];
      bool quoted = first == '"' || first == '\'' || first == '`';
      edits_.push_back(Edit{start, t_->End(entry.valueToken), EncodeCfgValue(value, quoted).text});
      return;
    }
    if (entry.kind == Entry::kGroup && entry.plain && GroupsAlike(ts_, before, now)) {
      MergeGroup(entry, before, now, false);
      return;
    }
    if (Canonical(ts_, before) != ReadBack(ts_, now)) Replace(entry, now);
  }

  int64_t LineStart(int64_t at) const {
    while (at > 0 && text_[static_cast<size_t>(at - 1)] != '\n') at--;
    return at;
  }
  bool OnlyBlanksBefore(int64_t at) const {
    for (int64_t i = LineStart(at); i < at; i++)
      if (text_[static_cast<size_t>(i)] != ' ' && text_[static_cast<size_t>(i)] != '\t') return false;
    return true;
  }
  std::string IndentBefore(int64_t at) const {
    if (!OnlyBlanksBefore(at)) return std::string();
    int64_t start = LineStart(at);
    return text_.substr(static_cast<size_t>(start), static_cast<size_t>(at - start));
  }

  // The entry written anew where it stood, indented as it was.
  void Replace(const Entry& entry, ConfigNode* node) {
    int64_t start = t_->Start(entry.nameToken);
    std::string indent = IndentBefore(start);
    std::string written =
        WithoutCarriageReturns(node->ToConfigString(ts_, sstring(indent.c_str()), false, false, nullptr, 0).text);
    written.erase(0, indent.size());
    while (!written.empty() && written.back() == '\n') written.pop_back();
    edits_.push_back(Edit{start, t_->End(entry.lastToken), written});
  }

  // The entry goes; with its line, and the comment that ends it, when it stood alone there.
  void Remove(const Entry& entry) {
    int64_t start = t_->Start(entry.nameToken);
    int64_t end = t_->End(entry.lastToken);
    int64_t size = static_cast<int64_t>(text_.size());
    int64_t after = end;
    while (after < size && (text_[static_cast<size_t>(after)] == ' ' || text_[static_cast<size_t>(after)] == '\t')) after++;
    if (after < size && text_[static_cast<size_t>(after)] == '#')
      while (after < size && text_[static_cast<size_t>(after)] != '\n') after++;
    if (OnlyBlanksBefore(start) && (after == size || text_[static_cast<size_t>(after)] == '\n')) {
      edits_.push_back(Edit{LineStart(start), after < size ? after + 1 : after, std::string()});
    } else {
      edits_.push_back(Edit{start, end, std::string()});
    }
  }

  ThreadStruct* ts_;
  const std::string& text_;
  CfgParsingContext* t_;
  std::vector<Edit> edits_;
};

}  // namespace

bool RewriteConfigTextKeepingLayout(ThreadStruct* ts, const std::string& fileText, ConfigNode* node,
                                    std::string& result) {
  if (!node->loaded) node->Load(ts);
  if (!WrittenAsGroupCfgLayout(node) || node->isList) return false;
  CfgParsingContext* tokens = TakeCfgParsingContext(ts);
  ConfigNode* before = nullptr;
  ConfigNode* after = nullptr;
  bool kept = false;
  try {
    int64_t count = 0;
    tokenize_config_text(ts, fileText.c_str(), tokens, count, node->GetName(), false, CFG_MODE_FILE);
    Entry top;
    EntryReader reader(tokens);
    before = ParsedCopy(ts, node->GetName(), fileText);
    if (reader.ReadTop(top) && top.kind == Entry::kGroup && top.plain && top.name == node->GetName() &&
        before != nullptr && GroupsAlike(ts, before, node)) {
      LayoutMerge merge(ts, fileText, tokens);
      if (merge.MergeGroup(top, before, node, true)) {
        result = merge.Apply();
        // Whatever the edits made, the text must read back as the node.
        after = result.empty() ? nullptr : ParsedCopy(ts, node->GetName(), result);
        kept = after != nullptr && Canonical(ts, after) == ReadBack(ts, node);
      }
    }
  } catch (const sstring&) {
    ts->ClearError();
    kept = false;
  }
  if (before != nullptr) delete_ConfigNode(ts, before);
  if (after != nullptr) delete_ConfigNode(ts, after);
  ReturnCfgParsingContext(ts, tokens);
  return kept;
}
