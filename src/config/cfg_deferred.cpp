/*
 * Keeps the text of a plain configuration file and builds its top-level entries only on demand.
 * DeferPlainCfgText checks the whole text with the scan functions, records where each entry lies
 * and files the result in a process-wide map keyed by node. BuildDeferredCfgEntry then builds one
 * entry by name, while BuildAllDeferredCfgEntries builds the rest, restores the order, drops the
 * kept text and marks the node loaded. The mutex protects just the map; the kept file itself is
 * worked on under the tree lock, which both build functions take before they look it up.
 */
#include "config/cfg_deferred.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/cfg_format.h"
#include "config/cfg_plain_scanner.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "core/thread_struct.h"

namespace {

// ---- The check of the plain form ----

bool ScanPlainValue(PlainScanner& scanner, int depth);

// After "{": named entries up to the closing "}".
bool ScanPlainGroup(PlainScanner& scanner, int depth) {
  for (;;) {
    if (scanner.Next() == PlainToken::kCloseGroup) return true;
    // The word must be tested before the next call to Next, which moves the scanner on to the
    // token after it.
    if (!scanner.WordIsPlainName()) return false;
    PlainToken after = scanner.Next();
    if (after == PlainToken::kSemicolon) continue;
    if (after != PlainToken::kEquals || !ScanPlainValue(scanner, depth)) return false;
  }
}

// After "[": values, groups and lists up to the closing "]". An element followed by "=" or
// ";" would be read as a name: not plain.
bool ScanPlainList(PlainScanner& scanner, int depth) {
  PlainToken token = scanner.Next();
  for (;;) {
    switch (token) {
      case PlainToken::kCloseList:
        return true;
      case PlainToken::kWord:
      case PlainToken::kQuoted:
        // The token read here to look for "=" or ";" is already the next element or the closing
        // bracket, so the loop continues without reading another.
        token = scanner.Next();
        if (token == PlainToken::kEquals || token == PlainToken::kSemicolon) return false;
        continue;
      case PlainToken::kOpenGroup:
        if (depth + 1 > kPlainCfgDepth || !ScanPlainGroup(scanner, depth + 1)) return false;
        break;
      case PlainToken::kOpenList:
        if (depth + 1 > kPlainCfgDepth || !ScanPlainList(scanner, depth + 1)) return false;
        break;
      default:
        return false;
    }
    token = scanner.Next();
  }
}

// After "=": a word, a quoted text, a group or a list.
bool ScanPlainValue(PlainScanner& scanner, int depth) {
  switch (scanner.Next()) {
    case PlainToken::kWord:
    case PlainToken::kQuoted:
      return true;
    case PlainToken::kOpenGroup:
      // Top-level entries are scanned at depth 1 and each bracket adds one, so with a limit of 64
      // an entry can open 63 nested brackets. BuildPlainCfgEntry starts at the same depth, so both
      // passes accept the same texts.
      return depth + 1 <= kPlainCfgDepth && ScanPlainGroup(scanner, depth + 1);
    case PlainToken::kOpenList:
      return depth + 1 <= kPlainCfgDepth && ScanPlainList(scanner, depth + 1);
    default:
      return false;
  }
}

// ---- Files waiting ----

struct DeferredCfgFile {
  struct Entry {
    PlainCfgEntry place;
    // Stays set once the entry has been built, even if the node is deleted later, so a deleted
    // entry is not brought back by another lookup.
    ConfigNode* built = nullptr;
    uint64_t incarnation = 0;
  };
  std::string text;
  std::string sourceName;
  int32_t mode = 0;
  // The source position new nodes were given when the file was read (see Reinitialize):
  // an entry built later is given the same.
  ConfigNode* sourceFileNode = nullptr;
  int64_t sourceFileLine = -1;
  std::vector<Entry> entries;
  // The keys point into text, so text must not be changed or moved while this map is in use.
  std::unordered_map<std::string_view, size_t> byName;
};

std::mutex deferredFilesMutex;
std::unordered_map<const ConfigNode*, std::unique_ptr<DeferredCfgFile>>& DeferredFiles() {
  // Allocated once and never deleted, so it remains usable while other static objects are being
  // destroyed at exit.
  static auto* files = new std::unordered_map<const ConfigNode*, std::unique_ptr<DeferredCfgFile>>();
  return *files;
}

DeferredCfgFile* FindDeferred(const ConfigNode* node) {
  // The lock ends with this function, but the returned pointer holds until the file is dropped;
  // callers keep the tree lock while they use it.
  std::lock_guard<std::mutex> lock(deferredFilesMutex);
  auto found = DeferredFiles().find(node);
  return found == DeferredFiles().end() ? nullptr : found->second.get();
}

// Whether node, built for an entry, is still where the entry put it.
bool StillBuiltEntry(ConfigNode* parent, const DeferredCfgFile::Entry& entry) {
  // The pointer alone proves nothing: since the build, the node may have been deleted, given
  // another incarnation or moved under another parent.
  ConfigNode* node = entry.built;
  return node != nullptr && !node->deleted && node->incarnation == entry.incarnation && node->parentNode == parent;
}

void BuildEntry(ThreadStruct* ts, ConfigNode* node, DeferredCfgFile* file, DeferredCfgFile::Entry& entry) {
  // A build can start from a lookup in the middle of other work on this thread, so the thread's
  // own source position is saved and put back on both the normal and the error path.
  ConfigNode* savedSourceNode = ts->sourceFileNode;
  int64_t savedSourceLine = ts->sourceFileLine;
  ts->sourceFileNode = file->sourceFileNode;
  ts->sourceFileLine = file->sourceFileLine;
  try {
    // What the general builder does for a name the group lacks: a new node appended.
    ConfigNode* child =
        new_ConfigNode_named(ts, node, file->text.c_str() + entry.place.nameStart, entry.place.nameLength);
    node->AddSubnode(ts, child, nullptr, nullptr, false);
    // Recorded before the value is read, so if that read throws, a later call does not append a
    // second child of this name.
    entry.built = child;
    entry.incarnation = child->incarnation;
    BuildPlainCfgEntry(ts, child, file->text.c_str() + entry.place.start, entry.place.end - entry.place.start,
                       file->mode);
  } catch (...) {
    ts->sourceFileNode = savedSourceNode;
    ts->sourceFileLine = savedSourceLine;
    throw;
  }
  ts->sourceFileNode = savedSourceNode;
  ts->sourceFileLine = savedSourceLine;
}

thread_local ConfigNode* deferralAllowedFor = nullptr;

}  // namespace

void AllowCfgDeferralFor(ConfigNode* node) { deferralAllowedFor = node; }

bool TakeCfgDeferralAllowance(ConfigNode* node) {
  // The null test matters because an empty allowance is null too and would otherwise match a null
  // node.
  bool allowed = node != nullptr && deferralAllowedFor == node;
  // Cleared even when the node does not match, so an unused allowance cannot carry over to a later
  // load.
  deferralAllowedFor = nullptr;
  return allowed;
}

bool ScanPlainCfgText(const std::string& text, const char* expectedName, std::vector<PlainCfgEntry>* entries) {
  // When the scan fails further on, entries may still hold those found up to that point; they
  // count only if the result is true.
  entries->clear();
  PlainScanner scanner(text);
  if (scanner.Next() != PlainToken::kWord ||
      std::string_view(scanner.text + scanner.start, scanner.end - scanner.start) != expectedName)
    return false;
  if (scanner.Next() != PlainToken::kEquals || scanner.Next() != PlainToken::kOpenGroup) return false;
  for (;;) {
    if (scanner.Next() == PlainToken::kCloseGroup) break;
    if (!scanner.WordIsPlainName()) return false;
    // The end is filled in once the value has been scanned. In "m = { a = 1 }" the entry a gets
    // nameStart 6, nameLength 1, start 6 and end 11, which covers "a = 1".
    PlainCfgEntry entry{scanner.start, scanner.end - scanner.start, scanner.start, 0};
    PlainToken after = scanner.Next();
    if (after != PlainToken::kSemicolon && (after != PlainToken::kEquals || !ScanPlainValue(scanner, 1))) return false;
    entry.end = scanner.end;
    entries->push_back(entry);
  }
  return scanner.Next() == PlainToken::kEnd;
}

bool DeferPlainCfgText(ThreadStruct* ts, ConfigNode* node, std::string&& text, const char* sourceName, int32_t mode) {
  // BuildEntry appends without searching for an existing child, so a node that already has
  // children could end up with two of one name.
  if (node->SubnodeCount() > 0) return false;
  std::vector<PlainCfgEntry> places;
  if (!ScanPlainCfgText(text, node->GetName(), &places)) return false;
  auto file = std::make_unique<DeferredCfgFile>();
  // Moved before any name view is taken: a short string keeps its bytes inside the object, and
  // views of the old one would not follow the move.
  file->text = std::move(text);
  file->sourceName = sourceName;
  file->mode = mode;
  file->sourceFileNode = ts->sourceFileNode;
  file->sourceFileLine = ts->sourceFileLine;
  file->entries.reserve(places.size());
  file->byName.reserve(places.size());
  for (const PlainCfgEntry& place : places) {
    std::string_view name(file->text.data() + place.nameStart, place.nameLength);
    // Two entries of one name are merged by the builder: the general reader does that.
    if (!file->byName.emplace(name, file->entries.size()).second) {
      // The caller's text was already moved away, so it is given back before refusing.
      text = std::move(file->text);
      return false;
    }
    file->entries.push_back(DeferredCfgFile::Entry{place});
  }
  // What the builder leaves on the node for "name = { ... }".
  node->isGroup = true;
  node->isList = false;
  node->fileType = CONFIG_FILE_CFG_DEFERRED;
  std::lock_guard<std::mutex> lock(deferredFilesMutex);
  DeferredFiles()[node] = std::move(file);
  return true;
}

bool BuildDeferredCfgEntry(ThreadStruct* ts, ConfigNode* node, const char* name, size_t length) {
  ConfigTreeLockHolder hold(ts);
  DeferredCfgFile* file = FindDeferred(node);
  if (file == nullptr) return false;
  auto found = file->byName.find(std::string_view(name, length));
  // True here means only that the node is a deferred one; the name may still belong to a child
  // that did not come from the file.
  if (found == file->byName.end()) return true;
  DeferredCfgFile::Entry& entry = file->entries[found->second];
  if (entry.built == nullptr) BuildEntry(ts, node, file, entry);
  return true;
}

void BuildAllDeferredCfgEntries(ThreadStruct* ts, ConfigNode* node) {
  ConfigTreeLockHolder hold(ts);
  DeferredCfgFile* file = FindDeferred(node);
  if (file != nullptr) {
    // With a, b and c in the file, a lookup of b and then an added x leave b, x; building the rest
    // gives b, x, a, c, which is reordered to a, b, c, x.
    bool builtBefore = false;
    for (DeferredCfgFile::Entry& entry : file->entries) {
      if (entry.built == nullptr) {
        BuildEntry(ts, node, file, entry);
      } else {
        builtBefore = true;
      }
    }
    // Entries built one at a time went to the end of the list when they were asked for:
    // the file's order is restored, entries first, then whatever else was added meanwhile.
    if (builtBefore && node->nodes != nullptr) {
      SubnodeList ordered;
      ordered.reserve(node->nodes->size());
      std::unordered_set<ConfigNode*> placed;
      for (const DeferredCfgFile::Entry& entry : file->entries) {
        // Entries deleted or moved away since they were built are left out, so they do not
        // reappear in the list.
        if (!StillBuiltEntry(node, entry)) continue;
        ordered.push_back(entry.built);
        placed.insert(entry.built);
      }
      for (ConfigNode* child : *node->nodes)
        if (placed.count(child) == 0) ordered.push_back(child);
      // The copy overwrites the list in place, so it is done only when both hold the same number
      // of nodes. The lookup map goes because it was made for the old order.
      if (ordered.size() == node->nodes->size()) {
        std::copy(ordered.begin(), ordered.end(), node->nodes->begin());
        node->DeleteLookupMap();
      }
    }
    // Reached only if no build threw; otherwise the file stays registered and a later call goes on
    // with the entries not yet built. The file pointer is invalid after this.
    DropDeferredCfgEntries(node);
  }
  node->fileType = CONFIG_FILE_CFG;
  node->loaded = true;
}

void MoveDeferredCfgEntries(ConfigNode* from, ConfigNode* to) {
  std::lock_guard<std::mutex> lock(deferredFilesMutex);
  auto found = DeferredFiles().find(from);
  if (found == DeferredFiles().end()) return;
  // Only the owning pointer moves, so the text stays at its address and the name views into it
  // remain valid.
  std::unique_ptr<DeferredCfgFile> file = std::move(found->second);
  // Erased before the insertion below, which may rehash the map and invalidate the iterator.
  DeferredFiles().erase(found);
  DeferredFiles()[to] = std::move(file);
}

void DropDeferredCfgEntries(ConfigNode* node) {
  std::lock_guard<std::mutex> lock(deferredFilesMutex);
  // Does nothing when the node has no kept file.
  DeferredFiles().erase(node);
}

size_t DeferredCfgFileCount() {
  std::lock_guard<std::mutex> lock(deferredFilesMutex);
  // A file whose entries were all built one by one is still counted until it is dropped.
  return DeferredFiles().size();
}
