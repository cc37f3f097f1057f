#include "config/cfg_format.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfg_deferred.h"
#include "config/cfg_plain_scanner.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"

namespace {

const int64_t kInitialStringArea = 100000;
const int64_t kInitialTokenCapacity = 10000;
const int64_t kTokenBufferSlack = 50;
// Nested inherits deeper than this are refused, whatever they copy.
const size_t kMaximumInheritDepth = 64;
const char kUnnamed[] = "uttl_int";
const char kNoValue[] = "_no_value";
const char kCharacter26 = 26;

// Installed by every context that makes its configuration roots, parsing threads among
// them, while other threads parse: an atomic, so that the stores and the reads never race.
std::atomic<OptionPairsFunction> optionPairsFunction{nullptr};

// Set once at start-up: tokens of the test configuration go to the debug stream.
bool ConfigParsingDebug() {
  static const bool on = getenv("QUORLIN_CONFIG_PARSING_DEBUG") != nullptr;
  return on;
}

// Groups and lists nested deeper than this are refused rather than followed down the
// stack until it runs out. The writer opens no more groups than this at once either (the
// written node's own among them), so no group is read deeper than this less one below
// the node the text is read into: brackets nest one level each, but a dotted name
// ("a.b.c = {") makes several levels at once, and those count as well.
const int kMaximumNesting = 1000;
thread_local int nesting = 0;

[[noreturn]] void RaiseNestedTooDeeply(ThreadStruct* ts) {
  RAISE_MESSAGE(ts, "Configuration text nested more than 1000 groups deep");
}

// The groups and lists being read on this thread, innermost last, each with its depth
// below the node the outermost text is read into.
struct OpenGroupDepth {
  ConfigNode* node;
  int depth;
};
thread_local std::vector<OpenGroupDepth> openGroupDepths;

// The depth of node, a group about to be opened or given children: counted from the
// innermost group being read when node lies below it (the levels a dotted name made
// between them included); otherwise (nothing being read, or a path that led out of the
// group) from the top of its tree, which no node it is written from lies above.
int DepthBelowReadNode(ConfigNode* node) {
  if (openGroupDepths.empty()) return 0;
  const OpenGroupDepth& innermost = openGroupDepths.back();
  int steps = 0;
  for (ConfigNode* n = node; n != nullptr; n = n->parentNode, steps++)
    if (n == innermost.node) return innermost.depth + steps;
  return steps - 1;
}

struct NestingLevel {
  NestingLevel(ThreadStruct* ts, ConfigNode* node) {
    int depth = DepthBelowReadNode(node);
    if (nesting >= kMaximumNesting || depth >= kMaximumNesting) RaiseNestedTooDeeply(ts);
    nesting++;
    openGroupDepths.push_back(OpenGroupDepth{node, depth});
  }
  ~NestingLevel() {
    nesting--;
    openGroupDepths.pop_back();
  }
};

// Inherits under way on this thread, outermost first: the nodes being copied.
thread_local std::vector<ConfigNode*> inheritChain;

struct InheritChainEntry {
  explicit InheritChainEntry(ConfigNode* source) { inheritChain.push_back(source); }
  ~InheritChainEntry() { inheritChain.pop_back(); }
};

// A named message parameter (volatile.<name>), escaped like the numbered ones so that
// text from the configuration is shown, never expanded.
void SetErrorParameterByName(ThreadStruct* ts, const char* name, const sstring& value) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->volatileRoot == nullptr) return;
  gs->volatileRoot->SetSubnodeString(ts, name, EscapeForMessage(value).text);
}

// ---- Tokenizer ----

// The token being collected, in the thread's token buffer (which grows as needed).
class TokenCollector {
 public:
  explicit TokenCollector(ThreadStruct* ts) : ts(ts) {}
  // The token (if one is being collected from here on) begins on this line, at this
  // byte of the text.
  void Begins(int64_t line, int64_t offset) {
    if (length == 0 && !quoted && !literal) {
      startLine = line;
      startOffset = offset;
    }
  }
  void Add(char c) {
    if (ts->tokenBufferSize - length < kTokenBufferSlack) {
      int64_t size = ts->tokenBufferSize * 2;
      ts->tokenBuffer = static_cast<char*>(
          MM_REALLOCATE(ts, ts->tokenBuffer, static_cast<size_t>(size), "growing token buffer"));
      ts->tokenBufferSize = size;
    }
    ts->tokenBuffer[length++] = c;
  }
  // Adds n bytes at once.
  void AddRun(const char* run, int64_t n) {
    if (ts->tokenBufferSize - length - n < kTokenBufferSlack) {
      int64_t size = ts->tokenBufferSize * 2;
      while (size - length - n < kTokenBufferSlack) size *= 2;
      ts->tokenBuffer = static_cast<char*>(
          MM_REALLOCATE(ts, ts->tokenBuffer, static_cast<size_t>(size), "growing token buffer"));
      ts->tokenBufferSize = size;
    }
    memcpy(ts->tokenBuffer + length, run, static_cast<size_t>(n));
    length += n;
  }
  // Emits the token when it has text or was quoted (its text ends before byte end);
  // starts the next one.
  void End(CfgParsingContext* context, const char* sourceName, int64_t end) {
    if (length > 0 || quoted) {
      context->AddToken(ts->tokenBuffer, length, literal, startLine, startOffset, end);
      if (ConfigParsingDebug() && strcmp(sourceName, "VedIvuzidarInfo//x.cfg") == 0 &&
          ts->debugStream != nullptr) {
        *ts->debugStream << "[QUORLIN_CONFIG_PARSING_DEBUG]: token: "
                         << std::string(ts->tokenBuffer, static_cast<size_t>(length)) << "\n";
      }
    }
    length = 0;
    quoted = false;
    literal = false;
  }

  ThreadStruct* ts;
  int64_t length = 0;
  bool quoted = false;   // a quote was opened in this token
  bool literal = false;  // part of the token was quoted or escaped
  int64_t startLine = 1;
  int64_t startOffset = 0;
};

// ---- Writer ----

// The characters a bare word cannot hold: controls, space, DEL and the syntax's own
// characters (with '.' too in a name, where it would split the name into a path). Looked
// up in a table of all 256 byte values: every name and value written passes through.
struct QuotedCharacters {
  bool inValue[256] = {};
  bool inName[256] = {};
  constexpr QuotedCharacters() {
    for (int c = 0; c < 256; c++) inValue[c] = c <= ' ' || c == 127;
    for (const char* p = "#\"'`\\{}[];,="; *p; p++) inValue[static_cast<unsigned char>(*p)] = true;
    for (int c = 0; c < 256; c++) inName[c] = inValue[c];
    inName[static_cast<unsigned char>('.')] = true;
  }
};

constexpr QuotedCharacters kQuotedCharacters;

bool NameNeedsQuotes(const char* name) {
  if (name[0] == 0 || strcmp(name, "value") == 0) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
    if (kQuotedCharacters.inName[*p]) return true;
  return false;
}

bool ValueNeedsQuotes(const char* value) {
  if (value[0] == 0) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; p++)
    if (kQuotedCharacters.inValue[*p]) return true;
  // A bare word that reads back as syntax.
  return false;
}

// Escapes backslash, line feed, carriage return and character 26 (and double quotes
// when the text is to be quoted). The text between two escapes is appended whole.
void AppendEscaped(std::string& out, const char* text, bool escapeQuotes) {
  const char* run = text;
  for (const char* p = text;; p++) {
    const char* escaped;
    switch (*p) {
      case 0:
        out.append(run, static_cast<size_t>(p - run));
        return;
      case '\\':
        escaped = "\\\\";
        break;
      case '\n':
        escaped = "\\n";
        break;
      case '\r':
        escaped = "\\r";
        break;
      case kCharacter26:
        escaped = "\\Z";
        break;
      case '"':
        if (!escapeQuotes) continue;
        escaped = "\\\"";
        break;
      default:
        continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    out.append(escaped, 2);
    run = p + 1;
  }
}

void AppendEncoded(std::string& out, const char* text, bool quote) {
  if (quote) out += '"';
  AppendEscaped(out, text, quote);
  if (quote) out += '"';
}

const char* TypeTag(uint32_t type) {
  static const char* const tags[] = {"(string) ", "(bool) ", "(int) ",   "(uint) ", "(int64) ",
                                     "(uint64) ", "(float) ", "(table) ", "(data) ", "(node) "};
  return type >= 1 && type <= 10 ? tags[type - 1] : "(OTHER) ";
}

struct WriteSettings {
  bool onlyModified;
  bool includeDescriptions;
  uint32_t optionBits;
};

void AppendValue(std::string& out, ThreadStruct* ts, ConfigNode* node, const WriteSettings& s) {
  if (s.optionBits & CFG_WRITE_TYPE_TAGS) out += TypeTag(node->nodeType);
  const char* value = node->GetStringValue(ts);
  bool writtenAsString =
      node->nodeType == CONFIG_NODE_STRING && !(node->valueReadBare && (s.optionBits & CFG_WRITE_AS_READ));
  AppendEncoded(out, value, writtenAsString || ValueNeedsQuotes(value));
}

void AppendIdentity(std::string& out, ConfigNode* node, const WriteSettings& s) {
  if (s.optionBits & CFG_WRITE_IDENTITY)
    out.append("[").append(std::to_string(reinterpret_cast<uintptr_t>(node))).append("]");
  if (s.optionBits & CFG_WRITE_PARENT)
    out.append("[parent=").append(std::to_string(reinterpret_cast<uintptr_t>(node->parentNode))).append("]");
}

// Where a node is written: an element of a list is written without a name; an unnamed
// leaf anywhere else needs its placeholder name, or it would read back as a child name.
enum class WriteContext { kTop, kInGroup, kInList };

// Whether node is written as a group or list ("{ ... }", "[ ... ]") rather than a leaf.
bool WrittenAsGroup(ConfigNode* node) { return node->SubnodeCount() > 0 || node->isList || node->isGroup; }

// A leaf: "name = value", an element of a list, or "name ;" for a node without a value.
void WriteLeaf(std::string& out, ThreadStruct* ts, ConfigNode* node, const std::string& indent,
               const char* name, const WriteSettings& s, WriteContext context) {
  if (!s.includeDescriptions && (strcmp(name, "mintdesc") == 0 || strcmp(name, "shortdesc") == 0))
    return;
  bool unnamed = strcmp(name, kUnnamed) == 0;
  out += indent;
  if (unnamed && context == WriteContext::kInList) {
    AppendValue(out, ts, node, s);
    out += "\r\n";
    return;
  }
  AppendEncoded(out, name, NameNeedsQuotes(name));
  if (!unnamed) AppendIdentity(out, node, s);
  if (node->nodeType == CONFIG_NODE_STRING && strcmp(node->GetStringValue(ts), kNoValue) == 0) {
    out += " ; \r\n";
    return;
  }
  out += " = ";
  AppendValue(out, ts, node, s);
  out += "\r\n";
}

// The opening of a group: its name, the bracket and its own value.
void OpenGroup(std::string& out, ThreadStruct* ts, ConfigNode* node, const std::string& indent,
               const char* name, const WriteSettings& s) {
  out += indent;
  if (strcmp(name, kUnnamed) != 0) {
    AppendEncoded(out, name, NameNeedsQuotes(name));
    AppendIdentity(out, node, s);
    out += " = ";
  }
  out += node->isList ? "[" : "{";
  out += "\r\n";
  const char* value = node->GetStringValue(ts);
  if (value[0] != 0) {
    out += indent;
    out += "  value = ";
    AppendValue(out, ts, node, s);
    out += "\r\n";
  }
}

void CloseGroup(std::string& out, ConfigNode* node, const std::string& indent, const char* name) {
  out += indent;
  out += node->isList ? "]" : "}";
  if (strcmp(name, kUnnamed) != 0) {
    out += " # ";
    AppendEncoded(out, name, NameNeedsQuotes(name));
  }
  out += "\r\n";
}

// Each level below the written node is indented two more spaces up to this many levels;
// deeper ones stand at that indentation. Indenting every level would make the text of a
// deep chain grow with the square of its depth (1000 levels: a megabyte of spaces on its
// opening lines and another on its closing ones), and every read and write of it with
// it. No configuration a person writes nests anywhere near this deep.
constexpr size_t kMostIndentedLevels = 32;

// Writes node and everything below it. Groups nested deeper than the reader accepts are
// refused: their text could not be read back, and a script can build a tree far deeper
// than that. The groups open at a time are kept on a stack rather than in recursion.
void WriteNode(std::string& out, ThreadStruct* ts, ConfigNode* node, const std::string& topIndent,
               const char* name, const WriteSettings& s, WriteContext context) {
  if (s.onlyModified && !node->isModified) return;
  if (!node->loaded) node->Load(ts);
  if (!WrittenAsGroup(node)) {
    WriteLeaf(out, ts, node, topIndent, name, s, context);
    return;
  }
  struct OpenGroupLevel {
    ConfigNode* node;
    const char* name;
    size_t indentLength;
    int64_t next;
  };
  std::string indent = topIndent;
  std::vector<OpenGroupLevel> groups;
  OpenGroup(out, ts, node, indent, name, s);
  groups.push_back(OpenGroupLevel{node, name, indent.size(), 0});
  while (!groups.empty()) {
    OpenGroupLevel& group = groups.back();
    if (group.next >= group.node->SubnodeCount()) {
      indent.resize(group.indentLength);
      CloseGroup(out, group.node, indent, group.name);
      groups.pop_back();
      continue;
    }
    ConfigNode* child = group.node->SubnodeAt(group.next++);
    WriteContext childContext = group.node->isList ? WriteContext::kInList : WriteContext::kInGroup;
    indent.resize(group.indentLength);
    if (groups.size() <= kMostIndentedLevels) indent += "  ";
    if (s.onlyModified && !child->isModified) continue;
    if (!child->loaded) child->Load(ts);
    if (!WrittenAsGroup(child)) {
      WriteLeaf(out, ts, child, indent, child->GetName(), s, childContext);
      continue;
    }
    if (static_cast<int64_t>(groups.size()) >= kMaximumNesting) {
      SetErrorParameter(ts, 1, sstring(node->GetFullName(ts)));
      SetErrorParameter(ts, 2, DecimalText(kMaximumNesting));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_NODE_NESTED_TOO_DEEPLY");
    }
    OpenGroup(out, ts, child, indent, child->GetName(), s);
    groups.push_back(OpenGroupLevel{child, child->GetName(), indent.size(), 0});
  }
}

// ---- Builder ----

bool IsCommandLineMode(int32_t mode) { return mode == CFG_MODE_COMMAND_LINE; }

[[noreturn]] void RaiseEndOfTokens(ThreadStruct* ts, int32_t mode) {
  RAISE_MESSAGE(ts, IsCommandLineMode(mode) ? "$lang_messages.ERROR_UNEXPECTED_END_OF_COMMAND_LINE"
                                            : "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG");
}

[[noreturn]] void RaiseUnterminatedGroup(ThreadStruct* ts) {
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG_UNTERMINATED_CURLY");
}

void MarkIfAsked(ThreadStruct* ts, ConfigNode* node, int32_t mode) {
  if (mode == CFG_MODE_MARK_MODIFIED) node->MarkModified(ts, true, false);
}

// A new unnamed child appended to parent without marking anything.
ConfigNode* NewUnnamedChild(ThreadStruct* ts, ConfigNode* parent) {
  return new_ConfigNode_child(ts, parent, kUnnamed, true, true);
}

bool IsSameOrAncestor(ConfigNode* candidate, ConfigNode* node) {
  for (ConfigNode* n = node; n != nullptr; n = n->parentNode)
    if (n == candidate) return true;
  return false;
}

// True when a dotted path has an empty part ("x.", ".", "a..b", ".x"): a name that
// describes no node.
bool HasEmptyPathPart(const char* path, size_t length) {
  if (length == 0 || path[0] == '.' || path[length - 1] == '.') return true;
  return strstr(path, "..") != nullptr;
}

// The named child of group for a name token: a bare name is a dotted path (resolved
// and created below the group); a quoted or escaped name is one name as it stands. The
// placeholder name of unnamed nodes names no particular child: like every unnamed
// child, it is a new one.
// name: NUL-terminated, length bytes long; line: where it stands in the text, for messages.
ConfigNode* ChildForName(ThreadStruct* ts, ConfigNode* group, const char* name, size_t length, bool literal,
                         int64_t line) {
  if (length == 0 || (!literal && memchr(name, '.', length) != nullptr && HasEmptyPathPart(name, length))) {
    SetErrorParameter(ts, 1, sstring(name));
    SetErrorParameter(ts, 2, DecimalText(line));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_EMPTY_PART_IN_NODE_NAME");
  }
  if (strcmp(name, kUnnamed) == 0) {
    if (!group->loaded) group->Load(ts);
    return NewUnnamedChild(ts, group);
  }
  const bool dotted = memchr(name, '.', length) != nullptr;
  if (!literal && !dotted && group->loaded && group->fileType != CONFIG_FILE_DIRECTORY &&
      (ts->gs == nullptr || group != ts->gs->root)) {
    // A plain name in a group that is read already and probes no folder: what the path
    // lookup below does for it (the child of that name, else a new one appended),
    // without its general steps. Nearly every name of a file takes this way.
    if (DepthBelowReadNode(group) + 1 > kMaximumNesting) RaiseNestedTooDeeply(ts);
    ConfigNode* child = group->FindDirectSubnode(ts, name, length);
    if (child != nullptr) return child;
    child = new_ConfigNode_named(ts, group, name, length);
    group->AddSubnode(ts, child, nullptr, nullptr, false);
    return child;
  }
  if (!literal || !dotted) {
    // Each part but the last names a group on the way: refused before any is made, so
    // that the tree left after the error is one the writer writes. (A part that leads
    // elsewhere, as "root" does, is counted all the same.)
    int64_t parts = 1;
    for (const char* p = name; (p = static_cast<const char*>(memchr(p, '.', length - (p - name)))) != nullptr; p++)
      parts++;
    if (DepthBelowReadNode(group) + parts > kMaximumNesting) RaiseNestedTooDeeply(ts);
    ConfigNode* child = group->ResolveSubnodePath(ts, name, length, false, true, true, false);
    // "a.b = 1" says what "a = { b = 1 }" says: the nodes on the way are groups (a list
    // on the way stays a list).
    if (IsSameOrAncestor(group, child)) {
      for (ConfigNode* n = child->parentNode; n != group; n = n->parentNode)
        if (!n->isList) n->isGroup = true;
    }
    return child;
  }
  if (!group->loaded) group->Load(ts);
  ConfigNode* child = group->FindDirectSubnode(ts, name, length);
  if (child != nullptr) return child;
  child = new_ConfigNode_named(ts, group, name, length);
  group->AddSubnode(ts, child);
  return child;
}

ConfigNode* ChildForName(ThreadStruct* ts, ConfigNode* group, CfgParsingContext* tokens,
                         int64_t position) {
  const char* name = tokens->Token(position);
  return ChildForName(ts, group, name, strlen(name), tokens->IsLiteral(position), tokens->Line(position));
}

// inherit = path inside group: the node at path, written under the group's name and
// read back into the group. A node that contains the group, or one already being
// inherited further out, would copy itself for ever: refused.
void ApplyInherit(ThreadStruct* ts, ConfigNode* group, const char* path) {
  ConfigNode* root = ts->gs != nullptr ? ts->gs->root : nullptr;
  if (root == nullptr) RAISE_MESSAGE(ts, "Internal: inherit without a configuration root");
  ConfigNode* source = root->GetSubnode(ts, path);
  bool cycle = IsSameOrAncestor(source, group) || inheritChain.size() >= kMaximumInheritDepth;
  for (ConfigNode* n : inheritChain)
    if (n == source) cycle = true;
  if (cycle) {
    RAISE_MESSAGE(ts, (sstring("inherit = ") + EscapeForMessage(sstring(path)) + " in " +
                       EscapeForMessage(sstring(group->GetFullName(ts))) +
                       " refers to a node that contains it or is being inherited already; "
                       "inheriting it would never end")
                          .text);
  }
  InheritChainEntry entry(source);
  sstring text = source->ToConfigString(ts, sstring(), false, true, group->GetName(), 0);
  ParseConfigText(ts, group, text.text, "inherited node", CFG_MODE_DEFAULT);
  ConfigNode* label = group->FindDirectSubnode(ts, "_label", 6);
  if (label != nullptr) group->DeleteNode(ts, label);
}

// A text made of one token: a CGI query (which holds "&") is not cut.
void AddWholeTextToken(CfgParsingContext* context, const char* text) {
  size_t length = strlen(text);
  if (length >= 3 && text[0] == '"' && text[length - 2] == '"' && text[length - 1] == ' ') {
    context->AddToken(text + 1, static_cast<int64_t>(length - 3), false);
  } else if (length >= 1 && text[length - 1] == ' ') {
    context->AddToken(text, static_cast<int64_t>(length - 1), false);
  } else {
    context->AddToken(text, static_cast<int64_t>(length), false);
  }
}

}  // namespace

// ---- Parsing context ----

CfgParsingContext::CfgParsingContext(ThreadStruct* ts)
    : stringAreaCapacity(kInitialStringArea),
      stringArea(static_cast<char*>(MM_ALLOCATE(ts, kInitialStringArea, "allocating CFG parsing context"))),
      tokenCapacity(kInitialTokenCapacity),
      tokenOffsets(static_cast<int64_t*>(MM_ALLOCATE(ts, sizeof(int64_t) * kInitialTokenCapacity,
                                                     "allocating CFG parsing context"))),
      tokenLiteral(static_cast<uint8_t*>(MM_ALLOCATE(ts, kInitialTokenCapacity,
                                                     "allocating CFG parsing context"))),
      tokenLines(static_cast<int64_t*>(MM_ALLOCATE(ts, sizeof(int64_t) * kInitialTokenCapacity,
                                                   "allocating CFG parsing context"))),
      tokenStarts(static_cast<int64_t*>(MM_ALLOCATE(ts, sizeof(int64_t) * kInitialTokenCapacity,
                                                    "allocating CFG parsing context"))),
      tokenEnds(static_cast<int64_t*>(MM_ALLOCATE(ts, sizeof(int64_t) * kInitialTokenCapacity,
                                                  "allocating CFG parsing context"))),
      owner(ts) {}

CfgParsingContext::~CfgParsingContext() {
  MM_FREE(stringArea);
  MM_FREE(tokenOffsets);
  MM_FREE(tokenLiteral);
  MM_FREE(tokenLines);
  MM_FREE(tokenStarts);
  MM_FREE(tokenEnds);
}

void CfgParsingContext::AddToken(const char* text, int64_t length, bool literal, int64_t line, int64_t start,
                                 int64_t end) {
  while (stringAreaUsed + length + 1 > stringAreaCapacity) {
    // Tokens are kept as offsets, so nothing points into the area when it moves.
    stringAreaCapacity *= 2;
    stringArea = static_cast<char*>(MM_REALLOCATE(owner, stringArea, static_cast<size_t>(stringAreaCapacity),
                                                  "growing CFG parsing context"));
  }
  if (tokenCount == tokenCapacity) {
    tokenCapacity *= 2;
    tokenOffsets = static_cast<int64_t*>(MM_REALLOCATE(
        owner, tokenOffsets, sizeof(int64_t) * static_cast<size_t>(tokenCapacity), "growing CFG parsing context"));
    tokenLiteral = static_cast<uint8_t*>(
        MM_REALLOCATE(owner, tokenLiteral, static_cast<size_t>(tokenCapacity), "growing CFG parsing context"));
    tokenLines = static_cast<int64_t*>(MM_REALLOCATE(
        owner, tokenLines, sizeof(int64_t) * static_cast<size_t>(tokenCapacity), "growing CFG parsing context"));
    tokenStarts = static_cast<int64_t*>(MM_REALLOCATE(
        owner, tokenStarts, sizeof(int64_t) * static_cast<size_t>(tokenCapacity), "growing CFG parsing context"));
    tokenEnds = static_cast<int64_t*>(MM_REALLOCATE(
        owner, tokenEnds, sizeof(int64_t) * static_cast<size_t>(tokenCapacity), "growing CFG parsing context"));
  }
  memcpy(stringArea + stringAreaUsed, text, static_cast<size_t>(length));
  stringArea[stringAreaUsed + length] = 0;
  tokenOffsets[tokenCount] = stringAreaUsed;
  tokenLiteral[tokenCount] = literal ? 1 : 0;
  tokenLines[tokenCount] = line;
  tokenStarts[tokenCount] = start;
  tokenEnds[tokenCount] = end;
  tokenCount++;
  stringAreaUsed += length + 1;
}

CfgParsingContext* TakeCfgParsingContext(ThreadStruct* ts) {
  CfgParsingContext* context;
  if (!ts->cfgParsingContexts.empty()) {
    context = ts->cfgParsingContexts.back();
    ts->cfgParsingContexts.pop_back();
  } else {
    context = new CfgParsingContext(ts);
  }
  context->Clear();
  return context;
}

void ReturnCfgParsingContext(ThreadStruct* ts, CfgParsingContext* context) {
  ts->cfgParsingContexts.push_back(context);
}

void FreeCfgParsingContexts(ThreadStruct* ts) {
  for (CfgParsingContext* context : ts->cfgParsingContexts) delete context;
  ts->cfgParsingContexts.clear();
}

// ---- Tokenizer ----

namespace {

// Character classes of the tokenizer: bytes that end a run of plain token text.
enum : uint8_t {
  kBreaksAlways = 1,          // NUL, quotes, "#", blanks and line ends
  kBreaksOutsideCommand = 2,  // ",", "[" and "]" (plain on a command line)
  kBreaksWithEscapes = 4,     // the backslash (plain when escapes are off)
};

struct TokenizerClasses {
  uint8_t of[256] = {};
  constexpr TokenizerClasses() {
    for (unsigned char c : {'\0', '"', '\'', '`', '#', ' ', '\t', '\n', '\r'}) of[c] = kBreaksAlways;
    for (unsigned char c : {',', '[', ']'}) of[c] = kBreaksOutsideCommand;
    of[static_cast<unsigned char>('\\')] = kBreaksWithEscapes;
  }
};
constexpr TokenizerClasses kTokenizerClasses;

}  // namespace

void tokenize_config_text(ThreadStruct* ts, const char* text, CfgParsingContext* context,
                          int64_t& tokenCount, const char* sourceName, bool noEscapes,
                          int32_t mode) {
  TokenCollector token(ts);
  bool commandLine = IsCommandLineMode(mode);
  // Bytes that end a run of plain text here; runs are copied whole, the rest one by one.
  const uint8_t breaks = static_cast<uint8_t>(kBreaksAlways | (commandLine ? 0 : kBreaksOutsideCommand) |
                                              (noEscapes ? 0 : kBreaksWithEscapes));
  const uint8_t* classes = kTokenizerClasses.of;
  char quote = 0;  // the character that opened the quote we are in
  int64_t line = 1;
  int64_t quoteLine = 0;
  for (const char* p = text; *p; p++) {
    char c = *p;
    int64_t at = p - text;
    token.Begins(line, at);
    if (quote != 0 && c != quote && (c != '\\' || noEscapes)) {
      // Inside quotes everything up to the closing quote (or an escape) is text.
      const char* run = p;
      const char stops[4] = {quote, '\n', noEscapes ? '\n' : '\\', 0};
      for (;;) {
        p += strcspn(p, stops);
        if (*p != '\n') break;
        line++;
        p++;
      }
      token.AddRun(run, p - run);
      p--;
      continue;
    }
    if (quote == 0 && (classes[static_cast<unsigned char>(c)] & breaks) == 0) {
      const char* run = p;
      while ((classes[static_cast<unsigned char>(*p)] & breaks) == 0) p++;
      token.AddRun(run, p - run);
      p--;
      continue;
    }
    if (c == '\n') line++;
    if (c == '\\' && !noEscapes) {
      if (p[1] == 0) break;  // a final backslash escapes nothing
      c = *++p;
      if (c == '\n') line++;
      switch (c) {
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'Z':
          c = kCharacter26;
          break;
        default:
          break;
      }
      token.Add(c);
      token.literal = true;
      continue;
    }
    if (quote != 0) {
      // c is the closing quote (other characters were taken as a run above).
      quote = 0;
      token.End(context, sourceName, at + 1);
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
      quoteLine = line;
      token.quoted = true;
      token.literal = true;
      continue;
    }
    if (c == '#') {
      token.End(context, sourceName, at);
      p += strcspn(p + 1, "\n\r");
      continue;  // the line end, if any, separates as a blank
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || (c == ',' && !commandLine)) {
      token.End(context, sourceName, at);
      // The blanks that follow separate nothing more.
      while (p[1] == ' ' || p[1] == '\t' || p[1] == '\n' || p[1] == '\r') {
        p++;
        if (*p == '\n') line++;
      }
      continue;
    }
    if (!commandLine && c == '[') {
      token.Add(c);
      token.End(context, sourceName, at + 1);
      continue;
    }
    if (!commandLine && c == ']') {
      token.End(context, sourceName, at);
      token.Begins(line, at);
      token.Add(c);
      continue;
    }
    token.Add(c);
  }
  if (quote != 0) {
    SetErrorParameter(ts, 1, sstring(sourceName));
    SetErrorParameter(ts, 2, DecimalText(quoteLine));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNTERMINATED_QUOTE");
  }
  token.End(context, sourceName, static_cast<int64_t>(strlen(text)));
  tokenCount = context->tokenCount;
}

// ---- Builder ----

// Whether a value token is written the way the writer writes a number or bool the
// program set: a bare decimal integer in its shortest form, "true" or "false".
static bool ReadsAsBareNumberOrTruth(const char* text, bool literal) {
  if (literal) return false;
  if (strcmp(text, "true") == 0 || strcmp(text, "false") == 0) return true;
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && (digits[1] != 0 || digits != text)))
    return false;
  for (const char* p = digits; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

void ConfigNode::BuildFromTokens(ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                                 int64_t& position, int32_t mode, bool nameConsumed) {
  if (position >= count) RaiseEndOfTokens(ts, mode);
  if (tokens->IsMark(position, "{") || (!IsCommandLineMode(mode) && tokens->IsMark(position, "["))) {
    SetName(ts, kUnnamed);
  } else if (!nameConsumed) {
    const char* name = tokens->Token(position);
    if (strcmp(name, nameText) != 0) {
      if (!loaded) Load(ts);
      bool optionPairsMode =
          mode == CFG_MODE_DEFAULT || mode == CFG_MODE_COMMAND_LINE || mode == CFG_MODE_CGI;
      if (SubnodeCount() > 0 && optionPairsMode) {
        OptionPairsFunction applyPairs = optionPairsFunction.load(std::memory_order_acquire);
        if (applyPairs == nullptr) RaiseServiceNotAvailable(ts, "ApplyOptionPairs");
        applyPairs(this, ts, tokens, count, position, mode);
        return;
      }
      if (mode == CFG_MODE_RENAME || strcmp(nameText, "_name_placeholder") == 0) {
        SetName(ts, name);
      } else if (mode == CFG_MODE_NO_NAME_CHECK) {
        // accepted as it is; the node keeps its own name
      } else if (mode == CFG_MODE_LOG_FORMAT && strcmp(name, "configuration") == 0) {
        // a log format overlaid onto a profile
      } else {
        SetErrorParameterByName(ts, "expected_name", sstring(nameText));
        sstring found(name);
        found.ReplaceAll(ts, "{=", "{ =");
        SetErrorParameterByName(ts, "found_name", found);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNEXPECTED_NODE_NAME");
      }
    }
    position++;
    BuildAfterName(ts, tokens, count, position, mode);
    return;
  }
  BuildValue(ts, tokens, count, position, mode);
}

void ConfigNode::BuildAfterName(ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                                int64_t& position, int32_t mode) {
  if (position >= count) RaiseEndOfTokens(ts, mode);
  if (tokens->IsMark(position, ";")) {
    AssignString(ts, kNoValue);
    MarkIfAsked(ts, this, mode);
    position++;
    return;
  }
  if (!tokens->IsMark(position, "=")) {
    SetErrorParameterByName(ts, "group_node", sstring(GetFullName(ts)));
    SetErrorParameterByName(ts, "found_token", sstring(tokens->Token(position)));
    RAISE_MESSAGE(ts, "{=lang_messages.ERROR_UNEXPECTED_EQUAL=}");
  }
  position++;
  if (position >= count) RaiseEndOfTokens(ts, mode);
  BuildValue(ts, tokens, count, position, mode);
}

void ConfigNode::AssignReadValue(ThreadStruct* ts, CfgParsingContext* tokens, int64_t position) {
  AssignString(ts, tokens->Token(position));
  valueReadBare = ReadsAsBareNumberOrTruth(tokens->Token(position), tokens->IsLiteral(position));
}

void ConfigNode::BuildValue(ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                            int64_t& position, int32_t mode) {
  if (tokens->IsMark(position, "{")) {
    NestingLevel level(ts, this);
    // The form read last decides whether the node is a group or a list.
    isGroup = true;
    isList = false;
    position++;
    for (;;) {
      if (position >= count) RaiseUnterminatedGroup(ts);
      if (tokens->IsMark(position, "}")) {
        position++;
        return;
      }
      if (tokens->IsMark(position, "{") || tokens->IsMark(position, "[")) {
        ConfigNode* child = NewUnnamedChild(ts, this);
        child->BuildFromTokens(ts, tokens, count, position, mode, true);
        continue;
      }
      if (tokens->IsMark(position, "value")) {
        position++;
        if (position >= count) RaiseUnterminatedGroup(ts);
        if (!tokens->IsMark(position, "=")) {
          SetErrorParameterByName(ts, "subnode_name", sstring("value"));
          SetErrorParameterByName(ts, "token", sstring(tokens->Token(position)));
          RAISE_MESSAGE(ts, "$lang_messages.ERROR_SYNTAX_ERROR_AFTER_NODE_NAME");
        }
        position++;
        if (position >= count) RaiseEndOfTokens(ts, mode);
        AssignReadValue(ts, tokens, position);
        MarkIfAsked(ts, this, mode);
        position++;
        continue;
      }
      if (mode == CFG_MODE_MARK_MODIFIED && ts->gs != nullptr && this == ts->gs->profiles && !loaded)
        Load(ts);
      ConfigNode* child = ChildForName(ts, this, tokens, position);
      position++;
      child->BuildAfterName(ts, tokens, count, position, mode);
    }
  }
  if (tokens->IsMark(position, "[")) {
    NestingLevel level(ts, this);
    isList = true;
    isGroup = false;
    position++;
    for (;;) {
      if (position >= count) RaiseUnterminatedGroup(ts);
      if (tokens->IsMark(position, "]")) {
        position++;
        return;
      }
      // A list may also hold its own value and named children (a node read as a group
      // or a leaf before, then as a list): "value = x", "name = ..." and "name ;" say so.
      // Elements never look like that: the writer quotes an element "=" or ";".
      bool nameFollows = position + 1 < count &&
                         (tokens->IsMark(position + 1, "=") || tokens->IsMark(position + 1, ";"));
      if (nameFollows && tokens->IsMark(position, "value")) {
        if (tokens->IsMark(position + 1, "=")) {
          position += 2;
          if (position >= count) RaiseEndOfTokens(ts, mode);
          AssignReadValue(ts, tokens, position);
          MarkIfAsked(ts, this, mode);
          position++;
          continue;
        }
      } else if (nameFollows && !tokens->IsMark(position, "{") && !tokens->IsMark(position, "[") &&
                 !tokens->IsMark(position, "=") && !tokens->IsMark(position, ";")) {
        ConfigNode* child = ChildForName(ts, this, tokens, position);
        position++;
        child->BuildAfterName(ts, tokens, count, position, mode);
        continue;
      }
      ConfigNode* element = NewUnnamedChild(ts, this);
      element->BuildFromTokens(ts, tokens, count, position, mode, true);
    }
  }
  const char* value = tokens->Token(position);
  AssignReadValue(ts, tokens, position);
  if (strcmp(nameText, "inherit") == 0 && parentNode != nullptr) ApplyInherit(ts, parentNode, value);
  MarkIfAsked(ts, this, mode);
  position++;
}

// ---- The reader of plain texts ----

namespace {

// Thrown inside the plain reader when the text turns out not to be plain.
struct NotPlain {};

// Builds a text in the plain form (config/cfg_deferred.h) straight from its bytes, checking
// the form as it goes: what the tokenizer and the builder above do for such a text, step
// for step, without the token list. A plain text has no dotted, quoted or special names, no
// "value" entries and no elements that look like names, so each step is one the general
// builder takes for it; the steps that depend on the tree (finding or adding a child, the
// nesting bound, the marking of modified nodes) are the same calls. A token the form does
// not allow throws NotPlain.
class PlainBuilder {
 public:
  PlainBuilder(ThreadStruct* ts, const char* text, size_t size, int32_t mode)
      : ts(ts), scanner(text, size), mode(mode) {}

  // The first token: a word, the name of the node the text is read into.
  void Name(const char* expected) {
    if (scanner.Next() != PlainToken::kWord ||
        std::string_view(scanner.text + scanner.start, scanner.end - scanner.start) != expected)
      throw NotPlain();
  }

  // After a name: ";" or "=" and a value; depth is the node's below the text's node.
  void AfterName(ConfigNode* node, int depth) {
    PlainToken token = scanner.Next();
    if (token == PlainToken::kSemicolon) {
      node->AssignString(ts, kNoValue);
      MarkIfAsked(ts, node, mode);
      return;
    }
    if (token != PlainToken::kEquals) throw NotPlain();
    Value(node, scanner.Next(), depth);
  }

  void End() {
    if (scanner.Next() != PlainToken::kEnd) throw NotPlain();
  }

 private:
  void Value(ConfigNode* node, PlainToken token, int depth) {
    if (token == PlainToken::kOpenGroup) {
      if (depth + 1 > kPlainCfgDepth) throw NotPlain();
      NestingLevel level(ts, node);
      node->isGroup = true;
      node->isList = false;
      while (scanner.Next() != PlainToken::kCloseGroup) {
        if (!scanner.WordIsPlainName()) throw NotPlain();
        if (mode == CFG_MODE_MARK_MODIFIED && ts->gs != nullptr && node == ts->gs->profiles && !node->loaded)
          node->Load(ts);
        name.assign(scanner.text + scanner.start, scanner.end - scanner.start);
        ConfigNode* child = ChildForName(ts, node, name.c_str(), name.size(), false, 0);
        AfterName(child, depth + 1);
      }
      return;
    }
    if (token == PlainToken::kOpenList) {
      if (depth + 1 > kPlainCfgDepth) throw NotPlain();
      NestingLevel level(ts, node);
      node->isList = true;
      node->isGroup = false;
      PlainToken element = scanner.Next();
      while (element != PlainToken::kCloseList) {
        bool leaf = element == PlainToken::kWord || element == PlainToken::kQuoted;
        if (!leaf && element != PlainToken::kOpenGroup && element != PlainToken::kOpenList) throw NotPlain();
        ConfigNode* child = NewUnnamedChild(ts, node);
        if (!leaf) child->SetName(ts, kUnnamed);
        Value(child, element, depth + 1);
        element = scanner.Next();
        // An element followed by "=" or ";" is a name to the general builder.
        if (leaf && (element == PlainToken::kEquals || element == PlainToken::kSemicolon)) throw NotPlain();
      }
      return;
    }
    bool literal = token == PlainToken::kQuoted;
    if (literal) {
      Unquote();
    } else if (token == PlainToken::kWord) {
      value.assign(scanner.text + scanner.start, scanner.end - scanner.start);
    } else {
      throw NotPlain();
    }
    node->AssignString(ts, value.c_str());
    node->valueReadBare = ReadsAsBareNumberOrTruth(value.c_str(), literal);
    if (strcmp(node->GetName(), "inherit") == 0 && node->parentNode != nullptr)
      ApplyInherit(ts, node->parentNode, value.c_str());
    MarkIfAsked(ts, node, mode);
  }

  // The quoted token's text, its escapes read as the tokenizer reads them.
  void Unquote() {
    value.clear();
    const char* p = scanner.text + scanner.start + 1;
    const char* end = scanner.text + scanner.end - 1;
    while (p < end) {
      const char* run = p;
      const void* escape = memchr(p, '\\', static_cast<size_t>(end - p));
      p = escape != nullptr ? static_cast<const char*>(escape) : end;
      value.append(run, static_cast<size_t>(p - run));
      if (p == end) break;
      char c = p[1];
      switch (c) {
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'Z': c = kCharacter26; break;
        default: break;
      }
      value += c;
      p += 2;
    }
  }

  ThreadStruct* ts;
  PlainScanner scanner;
  int32_t mode;
  std::string name;
  std::string value;
};

// What the reader adds to an error raised while it reads a named text.
[[noreturn]] void RethrowWithSource(ThreadStruct* ts, const sstring& error, const char* sourceName) {
  if (strcmp(sourceName, "command line") == 0 || strstr(sourceName, "error_messages.cfg") != nullptr) throw;
  sstring where = sstring("\n    Error occurred while reading config '") + EscapeForMessage(sstring(sourceName)) + "'";
  ts->errorMessage += where;
  throw sstring(error + where);
}

}  // namespace

bool TryBuildPlainCfgText(ThreadStruct* ts, ConfigNode* target, const char* text, size_t size, int32_t mode) {
  // Marks reach above the node and a command line or a query reads some bytes otherwise:
  // those are never taken back, so those modes take the general reader. A node with
  // children could not be put back as it was.
  if (mode == CFG_MODE_MARK_MODIFIED || mode == CFG_MODE_COMMAND_LINE || mode == CFG_MODE_CGI ||
      target->SubnodeCount() > 0 || target->fileType == CONFIG_FILE_CFG_DEFERRED ||
      target->nodeType != CONFIG_NODE_STRING)
    return false;
  const bool wasGroup = target->isGroup, wasList = target->isList;
  const bool wasBare = target->valueReadBare, wasModified = target->isModified;
  // A text refused after its first value was read gave that value to the node itself.
  const sstring value(target->GetStringValue(ts));
  sstring errorMessage = ts->errorMessage;
  auto putBack = [&] {
    target->DeleteAllSubnodes(ts);
    target->AssignString(ts, value.text);
    target->isGroup = wasGroup;
    target->isList = wasList;
    target->valueReadBare = wasBare;
    target->isModified = wasModified;
    ts->errorMessage = errorMessage;
  };
  // Not plain, or an error: the nodes made go, and the general reader reads the text from
  // the start (raising, where it raises, what it raises).
  try {
    PlainBuilder builder(ts, text, size, mode);
    builder.Name(target->GetName());
    builder.AfterName(target, 0);
    builder.End();
    return true;
  } catch (const NotPlain&) {
    putBack();
  } catch (const sstring&) {
    putBack();
  }
  return false;
}

void BuildPlainCfgEntry(ThreadStruct* ts, ConfigNode* node, const char* text, size_t size, int32_t mode) {
  PlainBuilder builder(ts, text, size, mode);
  builder.Name(node->GetName());
  try {
    builder.AfterName(node, 1);
  } catch (const NotPlain&) {
    RAISE_MESSAGE(ts, "Internal: an entry of a checked plain text is not plain");
  }
}

// ---- Parsing ----

OptionPairsFunction SetOptionPairsFunction(OptionPairsFunction function) {
  return optionPairsFunction.exchange(function, std::memory_order_acq_rel);
}

void ParseConfigText(ThreadStruct* ts, ConfigNode* target, const char* text,
                     const char* sourceName, int32_t mode) {
  CfgParsingContext* context = TakeCfgParsingContext(ts);
  try {
    int64_t count = 0;
    if (mode == CFG_MODE_CGI && strchr(text, '&') != nullptr) {
      AddWholeTextToken(context, text);
      count = context->tokenCount;
    } else {
      tokenize_config_text(ts, text, context, count, sourceName, false, mode);
    }
    // A text of nothing but blanks and comments describes no node.
    if (count > 0) {
      int64_t position = 0;
      target->BuildFromTokens(ts, context, count, position, mode, false);
    }
  } catch (const sstring& error) {
    ReturnCfgParsingContext(ts, context);
    RethrowWithSource(ts, error, sourceName);
  } catch (...) {
    ReturnCfgParsingContext(ts, context);
    throw;
  }
  ReturnCfgParsingContext(ts, context);
}

void parse_config_sstring(ThreadStruct* ts, ConfigNode* target, const sstring& text,
                          const char* sourceName, int32_t mode) {
  if (text.IsEmpty()) return;
  ParseConfigText(ts, target, text.text, sourceName, mode);
}

void parse_config_text_into_root(ThreadStruct* ts, const sstring& text, const char* sourceName,
                                 int32_t mode) {
  if (text.IsEmpty()) return;
  ParseConfigText(ts, ts->gs->root, text.text, sourceName, mode);
}

// ---- Writer ----

fstring* ConfigNode::WriteConfigText(ThreadStruct* ts, fstring* indent, bool onlyModified,
                                     bool includeDescriptions, const char* nameOverride,
                                     uint32_t optionBits) {
  WriteSettings settings = {onlyModified, includeDescriptions, optionBits};
  std::string out;
  std::string indentText = indent != nullptr ? std::string(indent->Terminated()) : std::string();
  WriteNode(out, ts, this, indentText, nameOverride != nullptr ? nameOverride : nameText, settings,
            WriteContext::kTop);
  fstring* result = ts->GetEmptyFstring();
  result->Reserve(out.size() + 1);
  memcpy(result->buffer, out.data(), out.size());
  result->length = out.size();
  return result;
}

sstring ConfigNode::ToConfigString(ThreadStruct* ts, const sstring& indent, bool onlyModified,
                                   bool includeDescriptions, const char* nameOverride,
                                   uint32_t optionBits) {
  fstring* indentText = ts->GetFstring(indent.text);
  fstring* text = WriteConfigText(ts, indentText, onlyModified, includeDescriptions, nameOverride,
                                  optionBits);
  sstring result(text->Terminated());
  indentText->Release();
  text->Release();
  return result;
}

sstring EncodeCfgName(const char* name) {
  std::string out;
  AppendEncoded(out, name, NameNeedsQuotes(name));
  return sstring(out.c_str());
}

void AppendCfgValue(std::string& out, const char* value, bool alwaysQuote) {
  AppendEncoded(out, value, alwaysQuote || ValueNeedsQuotes(value));
}

sstring EncodeCfgValue(const char* value, bool alwaysQuote) {
  std::string out;
  AppendEncoded(out, value, alwaysQuote || ValueNeedsQuotes(value));
  return sstring(out.c_str());
}
