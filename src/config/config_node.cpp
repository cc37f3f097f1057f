// The node record, the per-thread pool, names and full names, and the tree operations
// with lookup by dotted path. Values and named access are in config_access.cpp.
#include "config/config_node.h"

#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"

namespace {

std::atomic<uint64_t> generationCounter{1};
std::atomic<ConfigTreeLoader*> installedLoader{nullptr};

// Outside text placed into a message that is later expanded as a template is escaped
// so that it is shown, never run.
sstring EscapeForMessage(const char* text, size_t length) {
  return ::EscapeForMessage(sstring(text, static_cast<int64_t>(length)));
}

sstring EscapeForMessage(const char* text) { return EscapeForMessage(text, strlen(text)); }

[[noreturn]] void RaiseText(ThreadStruct* ts, const sstring& text, const char* file, int line) {
  RaiseMessage(ts, text.text, file, line);
}

#define RAISE_TEXT(ts, text) RaiseText((ts), (text), __FILE__, __LINE__)

[[noreturn]] void RaiseInternalMisc(ThreadStruct* ts, const char* file, int line) {
  SetErrorParameter(ts, 1, sstring(file) + ":" + sstring(std::to_string(line).c_str()));
  RaiseMessage(ts, "$lang_messages.ERROR_INTERNAL_MISC", file, line);
}


bool SegmentIs(const char* segment, size_t length, const char* word) {
  size_t n = strlen(word);
  return length == n && memcmp(segment, word, n) == 0;
}

void ReleaseFstring(fstring*& f) {
  if (f != nullptr) {
    f->Release();
    f = nullptr;
  }
}

// A NUL-terminated copy of a path segment; on the stack for ordinary names.
class SegmentText {
 public:
  SegmentText(const char* text, size_t length) {
    if (length < sizeof(small)) {
      memcpy(small, text, length);
      small[length] = 0;
      pointer = small;
    } else {
      large.assign(text, length);
      pointer = large.c_str();
    }
  }
  const char* c_str() const { return pointer; }

 private:
  char small[128];
  std::string large;
  const char* pointer;
};

}  // namespace

uint64_t NextGenerationStamp() { return generationCounter.fetch_add(1, std::memory_order_acq_rel); }

uint64_t PeekGenerationStamp() { return generationCounter.load(std::memory_order_acquire); }

ConfigTreeLockHolder::ConfigTreeLockHolder(ThreadStruct* ts) : lockedGlobals(nullptr) {
  GlobalsStruct* gs = ts != nullptr ? ts->gs : nullptr;
  if (gs != nullptr && gs->configTreeShared.load(std::memory_order_acquire)) {
    gs->configTreeLock.Lock();
    lockedGlobals = gs;
  }
}

ConfigTreeLockHolder::~ConfigTreeLockHolder() {
  if (lockedGlobals != nullptr) lockedGlobals->configTreeLock.Unlock();
}

ConfigTreeLoader* SetConfigTreeLoader(ConfigTreeLoader* loader) { return installedLoader.exchange(loader); }

ConfigTreeLoader* GetConfigTreeLoader() { return installedLoader.load(); }

// ---------------------------------------------------------------------------
// Data

void Data::SetText(ThreadStruct* ts, const char* text) {
  SetBytes(ts, text, static_cast<int64_t>(strlen(text)));
}

void Data::SetBytes(ThreadStruct* ts, const char* bytes, int64_t length) {
  char* block = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(length) + 1, "allocating Data buffer"));
  if (length > 0) memcpy(block, bytes, static_cast<size_t>(length));
  block[length] = 0;
  if (dataText != nullptr) MM_FREE(dataText);
  dataText = block;
  dataLength = length;
}

// ---------------------------------------------------------------------------
// The record and the pool

ConfigNode::~ConfigNode() {
  delete nodes;
  nodes = nullptr;
  if (cache != nullptr) {
    delete cache;
    cache = nullptr;
  }
  delete lookupMap;
  lookupMap = nullptr;
  delete[] subnodeKeys;
  subnodeKeys = nullptr;
  delete referrers;
  referrers = nullptr;
  if (fullName != nullptr) fullName->Release();
  if (longName != nullptr) longName->Release();
  if (longValue != nullptr) longValue->Release();
}

void ConfigNode::Reinitialize(ThreadStruct* ts) {
  deleted = false;
  // References made to the node's earlier use (or while it was free) name it no more.
  incarnation++;
  // The constructors set the parent; a stale one must not be touched meanwhile.
  parentNode = nullptr;
  isList = false;
  isGroup = false;
  if (cache != nullptr) {
    delete cache;
    cache = nullptr;
  }
  DeleteLookupMap();
  isModified = false;
  fileType = CONFIG_FILE_NONE;
  loaded = true;
  generation.store(NextGenerationStamp(), std::memory_order_release);
  scopeNode = nullptr;
  notOwnedByParent = false;
  nodeType = CONFIG_NODE_STRING;
  sourceNode = ts->sourceFileNode;
  sourceLine = ts->sourceFileLine;
  if (referrers != nullptr) {
    delete referrers;
    referrers = nullptr;
  }
}

static void TakeNodeBlock(ThreadStruct* ts) {
  // A count word, then the nodes from the next cache-line boundary on.
  const size_t align = alignof(ConfigNode);
  void* block = MM_ALLOCATE(ts, sizeof(int64_t) + align + sizeof(ConfigNode) * kConfigNodeBlockSize,
                            "ConfigNode pool");
  *static_cast<int64_t*>(block) = kConfigNodeBlockSize;
  uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(int64_t);
  start = (start + align - 1) & ~static_cast<uintptr_t>(align - 1);
  ConfigNode* first = reinterpret_cast<ConfigNode*>(start);
  int64_t built = 0;
  try {
    for (; built < kConfigNodeBlockSize; built++) {
      ConfigNode* node = new (first + built) ConfigNode();
      node->ownerThread = ts;
    }
  } catch (...) {
    for (int64_t i = 0; i < built; i++) first[i].~ConfigNode();
    MM_FREE(block);
    throw;
  }
  ts->nodeBlocks.push_back(block);
  ts->currentNodeBlock = first;
  ts->nodeBlockSize = kConfigNodeBlockSize;
  ts->nextNodeIndex = 0;
}

ConfigNode* new_ConfigNode(ThreadStruct* ts) {
  ConfigNode* node;
  if (!ts->freeNodes.empty()) {
    node = ts->freeNodes.back();
    ts->freeNodes.pop_back();
  } else {
    if (ts->currentNodeBlock == nullptr || ts->nextNodeIndex == ts->nodeBlockSize) TakeNodeBlock(ts);
    node = ts->currentNodeBlock + ts->nextNodeIndex;
    ts->nextNodeIndex++;
  }
  node->Reinitialize(ts);
  return node;
}

static void FreeSubnodes(ThreadStruct* ts, ConfigNode* node);

void delete_ConfigNode(ThreadStruct* ts, ConfigNode* node) {
  if (node->deleted) {
    RAISE_MESSAGE(ts, "Internal: delete_ConfigNode() called on a node which has already been deleted");
  }
  if (node->nodes != nullptr) {
    ConfigTreeLockHolder hold(ts);
    FreeSubnodes(ts, node);
  }
  node->DeleteLookupMap();
  if (node->referrers != nullptr) {
    // Pool memory is never given back, so reading a referrer that has since been freed
    // or reused is safe; its cache only drops a pointer equal to this node.
    for (ConfigNode* referrer : *node->referrers) {
      if (referrer->cache != nullptr) referrer->cache->ForgetResolvedNode(node);
    }
    delete node->referrers;
    node->referrers = nullptr;
  }
  // A cache may hold pointers into other trees; it goes with its node now rather than
  // when the node is next taken.
  if (node->cache != nullptr) {
    delete node->cache;
    node->cache = nullptr;
  }
  node->deleted = true;
  ts->freeNodes.push_back(node);
}

void ConfigNode::AddReferrer(ThreadStruct* ts, ConfigNode* referrer) {
  if (referrers == nullptr) referrers = new std::vector<ConfigNode*>();
  for (ConfigNode* r : *referrers)
    if (r == referrer) return;
  referrers->push_back(referrer);
}

void ConfigNode::RemoveReferrer(ConfigNode* referrer) {
  if (referrers == nullptr) return;
  for (size_t i = 0; i < referrers->size(); i++) {
    if ((*referrers)[i] == referrer) {
      referrers->erase(referrers->begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Sets name and value of a node taken from the pool as the constructors do.
static ConfigNode* BuildNamedNode(ThreadStruct* ts, ConfigNode* parent, const char* name, size_t length,
                                  const char* text, bool loaded) {
  ConfigNode* node = new_ConfigNode(ts);
  node->SetName(ts, name, length);
  node->StoreText(ts, text, strlen(text));
  node->nodeType = CONFIG_NODE_STRING;
  node->nodeValue = nullptr;
  node->loaded = loaded;
  node->parentNode = parent;
  return node;
}

ConfigNode* new_ConfigNode_child(ThreadStruct* ts, ConfigNode* parent, const char* name, bool loaded,
                                 bool addToParent) {
  return new_ConfigNode_child_with_value(ts, parent, name, loaded, addToParent, "");
}

ConfigNode* new_ConfigNode_child_with_value(ThreadStruct* ts, ConfigNode* parent, const char* name,
                                            bool loaded, bool addToParent, const char* text) {
  ConfigNode* node = BuildNamedNode(ts, parent, name, strlen(name), text, loaded);
  if (addToParent) parent->AddSubnode(ts, node, nullptr, nullptr, false);
  if (node->nameText[0] == 0) RAISE_MESSAGE(ts, "Internal Error: Empty node name");
  return node;
}

ConfigNode* new_ConfigNode_named(ThreadStruct* ts, ConfigNode* parent, const char* name) {
  return new_ConfigNode_named(ts, parent, name, strlen(name));
}

ConfigNode* new_ConfigNode_named(ThreadStruct* ts, ConfigNode* parent, const char* name, size_t length) {
  // Checked before a node is taken from the pool, so that a refused name leaves nothing
  // behind. An empty name comes from a path with an empty last part ("a.", "x..").
  if (length == 0) {
    SetErrorParameter(ts, 1, parent != nullptr ? sstring(parent->GetFullName(ts)) + "." : sstring("."));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_EMPTY_NODE_NAME");
  }
  return BuildNamedNode(ts, parent, name, length, "", true);
}

ConfigNode* new_ConfigNode_from_buffer(ThreadStruct* ts, fstring* buffer) {
  ConfigNode* node = new_ConfigNode(ts);
  node->SetName(ts, "untitled");
  if (node->longValue != nullptr && node->longValue != buffer) node->longValue->Release();
  node->longValue = buffer;
  node->nodeType = CONFIG_NODE_STRING;
  node->valueWord.text = buffer->Terminated();
  node->nodeValue = nullptr;
  node->parentNode = nullptr;
  node->loaded = true;
  return node;
}

// ---------------------------------------------------------------------------
// Names

void ConfigNode::SetName(ThreadStruct* ts, const char* name) { SetName(ts, name, strlen(name)); }

void ConfigNode::SetName(ThreadStruct* ts, const char* name, size_t length) {
  if (name == shortName) RAISE_MESSAGE(ts, "Internal: pname=shortName in ConfigNode::SetName()");
  ConfigTreeLockHolder hold(ts);
  if (length > kConfigNodeInlineText) {
    if (longName == nullptr) longName = ts->GetEmptyFstring();
    if (name >= longName->buffer && name < longName->buffer + longName->capacity) {
      std::string copy(name, length);
      longName->AssignBytes(copy.c_str(), 0, static_cast<int64_t>(length));
    } else {
      longName->AssignBytes(name, 0, static_cast<int64_t>(length));
    }
    nameText = longName->buffer;
    nameLength = static_cast<uint32_t>(length);
    nameHash = ConfigNameHashOf(nameText, length);
  } else {
    memmove(shortName, name, length);
    shortName[length] = 0;
    ReleaseFstring(longName);
    nameText = shortName;
    nameLength = static_cast<uint32_t>(length);
    nameHash = ConfigNameHashOf(nameText, length);
  }
  // The parent's indexes hold the old name.
  if (parentNode != nullptr) parentNode->DeleteLookupMap();
  // The full names of the descendants include this name.
  DropDescendantFullNames();
}

void ConfigNode::DropDescendantFullNames() {
  ReleaseFstring(fullName);
  int64_t count = SubnodeCount();
  for (int64_t i = 0; i < count; i++) SubnodeAt(i)->DropDescendantFullNames();
}

const char* ConfigNode::GetFullName(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  if (fullName != nullptr) return fullName->Terminated();
  ConfigNode* root = ts->gs != nullptr ? ts->gs->root : nullptr;
  size_t total = 0;
  size_t count = 0;
  for (ConfigNode* n = this; n != nullptr && n != root; n = n->parentNode) {
    total += n->nameLength;
    count++;
  }
  if (count > 1) total += count - 1;
  // The cache is an fstring of the asking thread's pool, given back by whichever thread
  // later renames or moves the node. In a shared tree that could be another thread, so
  // there every caller gets a temporary string of its own and nothing is cached.
  bool cache = !(ts->gs != nullptr && ts->gs->configTreeShared.load(std::memory_order_relaxed));
  fstring* text = nullptr;
  char* buffer;
  if (cache) {
    text = ts->GetEmptyFstring();
    text->Reserve(total + 1);
    buffer = text->buffer;
  } else {
    buffer = ts->CarveTempString(static_cast<int64_t>(total) + 1);
  }
  size_t end = total;
  for (ConfigNode* n = this; n != nullptr && n != root; n = n->parentNode) {
    size_t length = n->nameLength;
    end -= length;
    memcpy(buffer + end, n->nameText, length);
    if (end > 0) buffer[--end] = '.';
  }
  buffer[total] = 0;
  if (!cache) return buffer;
  text->length = total;
  fullName = text;
  return buffer;
}

bool ConfigNode::IsUnderRoot(ThreadStruct* ts) const {
  ConfigNode* root = ts->gs != nullptr ? ts->gs->root : nullptr;
  if (root == nullptr) return false;
  for (const ConfigNode* n = this; n != nullptr; n = n->parentNode)
    if (n == root) return true;
  return false;
}

sstring ConfigNode::GetCfvPathname(ThreadStruct* ts) {
  sstring relative(GetFullName(ts));
  for (int64_t i = 0; relative.text[i] != 0; i++)
    if (relative.text[i] == '.') relative.text[i] = '/';
  relative += ".cfv";
  return JoinPath(get_log_analysis_info_directory(), relative);
}

sstring ConfigNode::GetFilePathname(ThreadStruct* ts) {
  ConfigNode* root = ts->gs != nullptr ? ts->gs->root : nullptr;
  if (root != nullptr && (this == root || (parentNode != nullptr && parentNode->IsUnderRoot(ts))))
    return GetCfvPathname(ts);
  return sstring(GetFullName(ts));
}

Data* ConfigNode::GetData(ThreadStruct* ts) {
  return nodeType == CONFIG_NODE_DATA ? valueWord.data : nullptr;
}

// ---------------------------------------------------------------------------
// Subnodes

void ConfigNode::DeleteLookupMap() {
  delete lookupMap;
  lookupMap = nullptr;
  // The index array is kept for reuse; a count that no longer matches marks it stale.
  subnodeKeyCount = 0;
}

void ConfigNode::ReserveSubnodeKeys(size_t count) {
  if (count <= subnodeKeyCapacity) return;
  size_t capacity = subnodeKeyCapacity == 0 ? 16 : 2 * static_cast<size_t>(subnodeKeyCapacity);
  if (capacity < count) capacity = count;
  ConfigSubnodeKey* keys = new ConfigSubnodeKey[capacity];
  if (subnodeKeyCount > 0) memcpy(keys, subnodeKeys, sizeof(ConfigSubnodeKey) * subnodeKeyCount);
  delete[] subnodeKeys;
  subnodeKeys = keys;
  subnodeKeyCapacity = static_cast<uint32_t>(capacity);
}

// The map is rebuilt on demand, so emptying it means dropping it.
void ConfigNode::ResetLookupMap() { DeleteLookupMap(); }

void ConfigNode::BuildLookupMap() {
  lookupMap = new ConfigLookupMap();
  lookupMap->reserve(nodes->size());
  // Later entries of the same name replace earlier ones.
  for (ConfigNode* s : *nodes) lookupMap->insert_or_assign(std::string(s->nameText), s);
}

ConfigNode* ConfigNode::FindDirectSubnode(ThreadStruct* ts, const char* name, size_t length) {
  if (nodes == nullptr) return nullptr;
  size_t count = nodes->size();
  if (count == 0) return nullptr;
  if (lookupMap == nullptr && count >= kConfigNodeLookupMapThreshold) BuildLookupMap();
  if (lookupMap != nullptr) {
    auto it = lookupMap->find(std::string_view(name, length));
    return it == lookupMap->end() ? nullptr : it->second;
  }
  if (length == 0) return nullptr;
  uint32_t hash = ConfigNameHashOf(name, length);
  if (subnodeKeyCount != count) {
    subnodeKeyCount = 0;
    ReserveSubnodeKeys(count);
    for (size_t i = 0; i < count; i++) {
      ConfigNode* s = (*nodes)[i];
      subnodeKeys[i] = ConfigSubnodeKey{s->nameHash, s->nameLength, s};
    }
    subnodeKeyCount = static_cast<uint32_t>(count);
  }
  const ConfigSubnodeKey* keys = subnodeKeys;
  for (size_t i = 0; i < count; i++) {
    if (keys[i].hash == hash && keys[i].length == length) {
      ConfigNode* s = keys[i].node;
      if (memcmp(s->nameText, name, length) == 0) return s;
    }
  }
  return nullptr;
}

// Takes every subnode out of node's list (their parentNode is left for the next
// AddSubnode to set) and returns them in order.
static std::vector<ConfigNode*> DetachAllSubnodes(ConfigNode* node) {
  std::vector<ConfigNode*> taken;
  if (node->nodes != nullptr) taken.swap(*node->nodes);
  node->DeleteLookupMap();
  return taken;
}

void ConfigNode::Load(ThreadStruct* ts) {
  if (loaded) return;
  ConfigTreeLockHolder hold(ts);
  if (loaded) return;
  // Set first: a lookup made while the content is read finds the node loaded and does
  // not start a second read.
  loaded = true;
  ConfigTreeLoader* loader = GetConfigTreeLoader();
  if (loader == nullptr) return;
  // The content is read into a stand-in of the same name and place (so the paths, the
  // profile lock and the name check are this node's) that is not in the tree, and moved
  // here only when the whole read succeeded. A read that fails half-way (a syntax error
  // in a file, a bad overlay after a good file) thus adds nothing, and the node stays
  // unloaded: the next access reads the file again from the start and, while it is
  // still bad, raises the same error again rather than seeing half of it or appending
  // it a second time.
  ConfigNode* standIn = new_ConfigNode_named(ts, parentNode, nameText, nameLength);
  standIn->fileType = fileType;
  standIn->isList = isList;
  standIn->isGroup = isGroup;
  if (nodeType == CONFIG_NODE_STRING) standIn->AssignString(ts, GetStringValue(ts));
  // Subnodes made in memory before the first read take part in it as they would have
  // here (a file's text merges into them; a folder listing leaves them alone).
  std::vector<ConfigNode*> earlier = DetachAllSubnodes(this);
  for (ConfigNode* child : earlier) standIn->AddSubnode(ts, child, nullptr, nullptr, false);
  try {
    loader->Load(ts, standIn);
  } catch (...) {
    for (ConfigNode* child : DetachAllSubnodes(standIn)) {
      bool wasHere = false;
      for (ConfigNode* e : earlier) wasHere = wasHere || e == child;
      if (wasHere) {
        AddSubnode(ts, child, nullptr, nullptr, false);
      } else {
        delete_ConfigNode(ts, child);
      }
    }
    delete_ConfigNode(ts, standIn);
    loaded = false;
    throw;
  }
  for (ConfigNode* child : DetachAllSubnodes(standIn)) AddSubnode(ts, child, nullptr, nullptr, false);
  const char* value = standIn->GetStringValue(ts);
  bool valueRead = nodeType == CONFIG_NODE_STRING ? strcmp(value, GetStringValue(ts)) != 0 : value[0] != 0;
  if (valueRead) AssignString(ts, value);
  isList = standIn->isList;
  isGroup = standIn->isGroup;
  delete_ConfigNode(ts, standIn);
}

void ConfigNode::Unload(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  DeleteAllSubnodes(ts);
  loaded = false;
}

int64_t ConfigNode::NumNodes(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  if (!loaded) Load(ts);
  return SubnodeCount();
}

ConfigNode* ConfigNode::GetSubnodeByNumber(ThreadStruct* ts, int64_t index) {
  ConfigTreeLockHolder hold(ts);
  if (!loaded) Load(ts);
  int64_t count = SubnodeCount();
  if (index >= 0 && index < count) return SubnodeAt(index);
  RAISE_TEXT(ts, sstring("Internal: Attempt to get node number ") + std::to_string(index).c_str() +
                     " from node " + GetFullName(ts) + ", which has only " +
                     std::to_string(count).c_str() + " subnodes");
}

ConfigNode* ConfigNode::FirstSubnode(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  if (!loaded) Load(ts);
  iterationIndex = 0;
  if (SubnodeCount() == 0) return nullptr;
  iterationIndex = 1;
  return SubnodeAt(0);
}

ConfigNode* ConfigNode::NextSubnode(ThreadStruct* ts) {
  if (nodes == nullptr || iterationIndex >= nodes->size()) return nullptr;
  return (*nodes)[iterationIndex++];
}

void ConfigNode::AddSubnode(ThreadStruct* ts, ConfigNode* child, ConfigNode* before, ConfigNode* after,
                            bool markModified) {
  ConfigTreeLockHolder hold(ts);
  if (nodes == nullptr) {
    nodes = new std::vector<ConfigNode*>();
    nodes->reserve(16);
  }
  size_t position = nodes->size();
  if (before != nullptr || after != nullptr) {
    if (!loaded) Load(ts);
    for (size_t i = 0; i < nodes->size(); i++) {
      ConfigNode* entry = (*nodes)[i];
      if (before != nullptr && entry == before) {
        position = i;
        break;
      }
      if (after != nullptr && entry == after) {
        position = i + 1;
        break;
      }
    }
  }
  bool keysInStep = subnodeKeyCount == nodes->size() && subnodeKeyCount > 0;
  nodes->insert(nodes->begin() + static_cast<std::ptrdiff_t>(position), child);
  if (keysInStep) {
    ReserveSubnodeKeys(static_cast<size_t>(subnodeKeyCount) + 1);
    memmove(subnodeKeys + position + 1, subnodeKeys + position,
            sizeof(ConfigSubnodeKey) * (subnodeKeyCount - position));
    subnodeKeys[position] = ConfigSubnodeKey{child->nameHash, child->nameLength, child};
    subnodeKeyCount++;
  }
  child->parentNode = this;
  if (markModified) {
    isModified = true;
    generation.store(NextGenerationStamp(), std::memory_order_release);
    if (parentNode != nullptr) parentNode->MarkModified(ts, true, false);
  } else {
    // The caches of this node and above it see the new subnode.
    TouchGeneration();
  }
  // The child (and everything below it) now has a different full name.
  child->DropDescendantFullNames();
  if (lookupMap != nullptr) lookupMap->insert_or_assign(std::string(child->nameText), child);
}

void ConfigNode::RemoveSubnode(ThreadStruct* ts, ConfigNode* child) {
  ConfigTreeLockHolder hold(ts);
  if (nodes == nullptr) return;
  for (size_t i = 0; i < nodes->size(); i++) {
    if ((*nodes)[i] == child) {
      nodes->erase(nodes->begin() + static_cast<std::ptrdiff_t>(i));
      DeleteLookupMap();
      // A cache of this node (or above it) may hold the child: it must see it gone.
      TouchGeneration();
      return;
    }
  }
}

void ConfigNode::ReplaceSubnode(ThreadStruct* ts, ConfigNode* oldNode, ConfigNode* newNode) {
  ConfigTreeLockHolder hold(ts);
  if (nodes == nullptr) return;
  for (size_t i = 0; i < nodes->size(); i++) {
    if ((*nodes)[i] == oldNode) {
      (*nodes)[i] = newNode;
      oldNode->parentNode = nullptr;
      newNode->parentNode = this;
      oldNode->DropDescendantFullNames();
      newNode->DropDescendantFullNames();
      DeleteLookupMap();
      TouchGeneration();
      return;
    }
  }
}

// Frees the owned subnodes and empties the list, without telling anybody: the node is
// itself being freed, or its caller restamps it.
static void FreeSubnodes(ThreadStruct* ts, ConfigNode* node) {
  std::vector<ConfigNode*>* nodes = node->nodes;
  for (size_t i = 0; i < nodes->size(); i++) {
    ConfigNode* s = (*nodes)[i];
    if (!s->notOwnedByParent) delete_ConfigNode(ts, s);
  }
  node->DeleteLookupMap();
  nodes->clear();
}

void ConfigNode::DeleteAllSubnodes(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  if (nodes == nullptr || nodes->empty()) return;
  FreeSubnodes(ts, this);
  TouchGeneration();
}

void ConfigNode::DeleteNode(ThreadStruct* ts, ConfigNode* child) {
  if (child->deleted) {
    RAISE_MESSAGE(ts, "Internal: ConfigNode::DeleteNode() called on a node which has already been deleted");
  }
  ConfigTreeLockHolder hold(ts);
  GlobalsStruct* gs = ts->gs;
  if (gs != nullptr && gs->profiles != nullptr && this == gs->profiles) {
    ConfigTreeLoader* loader = GetConfigTreeLoader();
    if (loader != nullptr) loader->DeleteProfileFiles(ts, child);
    sstring name(child->nameText);
    if (gs->internal != nullptr) {
      ConfigNode* profileName = gs->internal->GetSubnode(ts, "profile_name", false, false, false, true);
      if (profileName != nullptr && name == profileName->GetStringValue(ts)) {
        config_set_string(ts, gs->internal, "profile_name", "");
        if (gs->commandLine != nullptr) config_set_string(ts, gs->commandLine, "profile", "");
      }
      if (name == config_get_string(ts, gs->internal, "config")) config_set_string(ts, gs->internal, "config", "");
    }
  }
  if (nodes == nullptr) return;
  for (size_t i = 0; i < nodes->size(); i++) {
    if ((*nodes)[i] == child) {
      delete_ConfigNode(ts, child);
      nodes->erase(nodes->begin() + static_cast<std::ptrdiff_t>(i));
      DeleteLookupMap();
      TouchGeneration();
      return;
    }
  }
}

void delete_node_by_path(ThreadStruct* ts, const char* path) {
  ConfigNode* node = ts->gs->root->GetSubnode(ts, path, false, true, false, true);
  if (node->parentNode == nullptr) {
    RAISE_TEXT(ts, sstring("Internal: delete_node_by_path() cannot delete the root node \"") +
                       EscapeForMessage(path) + "\"");
  }
  node->parentNode->DeleteNode(ts, node);
}

void ConfigNode::MarkModified(ThreadStruct* ts, bool markParents, bool markSubnodes) {
  ConfigTreeLockHolder hold(ts);
  isModified = true;
  generation.store(NextGenerationStamp(), std::memory_order_release);
  if (markParents) {
    // Each ancestor gets a larger stamp than the node below it.
    for (ConfigNode* p = parentNode; p != nullptr; p = p->parentNode) {
      p->isModified = true;
      p->generation.store(NextGenerationStamp(), std::memory_order_release);
    }
  }
  if (markSubnodes && nodes != nullptr) {
    if (!loaded) Load(ts);
    for (int64_t i = 0; i < SubnodeCount(); i++) SubnodeAt(i)->MarkModified(ts, false, true);
  }
}

void ConfigNode::ClearModified(ThreadStruct* ts, bool recursive) {
  ConfigTreeLockHolder hold(ts);
  isModified = false;
  if (recursive && nodes != nullptr) {
    if (!loaded) Load(ts);
    for (int64_t i = 0; i < SubnodeCount(); i++) SubnodeAt(i)->ClearModified(ts, true);
  }
}

void ConfigNode::TouchGeneration() {
  // A detached node without a cache has nobody to tell: a cache attached later starts
  // stale anyway, and adding the node to a tree is a change of its own.
  if (parentNode == nullptr && cache == nullptr) return;
  uint64_t stamp = NextGenerationStamp();
  for (ConfigNode* n = this; n != nullptr; n = n->parentNode) n->generation.store(stamp, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Lookup by dotted path

namespace {

thread_local int deepSearchNesting = 0;

struct DeepSearchLevel {
  DeepSearchLevel() { deepSearchNesting++; }
  ~DeepSearchLevel() { deepSearchNesting--; }
};

bool StartsWithLang(const char* path, size_t length) {
  return length >= 5 && memcmp(path, "lang_", 5) == 0;
}

// True when a lookup of a name on node may be sent elsewhere (language modules, docs).
bool MayRedirect(GlobalsStruct* gs, ConfigNode* node, const char* name, size_t length) {
  if (gs == nullptr) return false;
  if (node == gs->docs || node == gs->languages) return node != nullptr;
  return (node == gs->root || node == gs->currentLanguage) && StartsWithLang(name, length);
}

}  // namespace

// GetSubnode's redirections, then the path resolved on the node.
static ConfigNode* LookupFrom(ThreadStruct* ts, ConfigNode* node, const char* path, size_t length, bool deep,
                              bool reportError, bool createMissing, bool redirect) {
  GlobalsStruct* gs = ts->gs;
  if (gs != nullptr) {
    ConfigNode* language = gs->currentLanguage;
    if (language != nullptr && (node == gs->root || node == language) && StartsWithLang(path, length)) {
      ConfigNode* found = language->ResolveSubnodePath(ts, path, length, deep, false, createMissing, redirect);
      if (found != nullptr) return found;
      if (gs->englishLanguage != nullptr) {
        found = gs->englishLanguage->ResolveSubnodePath(ts, path, length, deep, false, createMissing, redirect);
        if (found != nullptr) return found;
      }
      return language->ResolveSubnodePath(ts, path, length, deep, reportError, createMissing, redirect);
    }
    if (node == gs->docs && gs->currentDocs != nullptr) {
      ConfigNode* found = gs->currentDocs->ResolveSubnodePath(ts, path, length, deep, false, createMissing, redirect);
      if (found == nullptr && gs->englishDocs != nullptr)
        found = gs->englishDocs->ResolveSubnodePath(ts, path, length, deep, false, createMissing, redirect);
      if (found != nullptr) return found;
    }
  }
  return node->ResolveSubnodePath(ts, path, length, deep, reportError, createMissing, redirect);
}

ConfigNode* ConfigNode::GetSubnode(ThreadStruct* ts, const char* path, bool deep, bool reportError,
                                   bool createMissing, bool redirect) {
  ConfigTreeLockHolder hold(ts);
  return LookupFrom(ts, this, path, strlen(path), deep, reportError, createMissing, redirect);
}

bool ConfigNode::SubnodeExists(ThreadStruct* ts, const char* path) {
  return GetSubnode(ts, path, false, false, false, true) != nullptr;
}

ConfigNode* ConfigNode::ResolveSubnodePath(ThreadStruct* ts, const char* path, size_t length, bool deep,
                                           bool reportError, bool createMissing, bool redirect) {
  GlobalsStruct* gs = ts->gs;
  if (gs != nullptr && redirect && this == gs->languages && gs->currentLanguage != nullptr) {
    ConfigNode* found = LookupFrom(ts, gs->currentLanguage, path, length, deep, false, false, true);
    if (found != nullptr) return found;
    found = ResolveSubnodePath(ts, path, length, deep, false, false, false);
    if (found != nullptr) return found;
    if (gs->englishLanguage != nullptr)
      return LookupFrom(ts, gs->englishLanguage, path, length, deep, reportError, createMissing, redirect);
  }
  if (!loaded) Load(ts);

  const char* dot = static_cast<const char*>(memchr(path, '.', length));
  if (dot == nullptr) return LookupName(ts, path, length, deep, reportError, createMissing, redirect, true);

  const char* first = path;
  size_t firstLength = static_cast<size_t>(dot - path);
  const char* rest = dot + 1;
  size_t restLength = length - firstLength - 1;

  if (SegmentIs(first, firstLength, "*")) {
    // A deep search written with "*" always reports a miss.
    return LookupFrom(ts, this, rest, restLength, true, true, false, true);
  }
  ConfigNode* root = gs != nullptr ? gs->root : nullptr;
  if (this == root && SegmentIs(first, firstLength, "root"))
    return LookupFrom(ts, this, rest, restLength, false, reportError, createMissing, redirect);

  ConfigNode* group;
  if (firstLength == 0) {
    group = parentNode;
  } else {
    // The common case, a plain subnode of a node that redirects nothing, is found
    // directly; anything else takes the whole lookup.
    group = MayRedirect(gs, this, first, firstLength) ? nullptr : FindDirectSubnode(ts, first, firstLength);
    if (group == nullptr) group = LookupFrom(ts, this, first, firstLength, false, false, createMissing, redirect);
  }
  if (group == nullptr && this == root && gs->currentLanguage != nullptr && StartsWithLang(first, firstLength))
    group = LookupFrom(ts, gs->currentLanguage, first, firstLength, false, reportError, createMissing, redirect);
  if (group == nullptr) {
    if (!reportError) return nullptr;
    std::ostringstream identity;
    identity << static_cast<const void*>(this);
    RAISE_TEXT(ts, sstring("Unknown configuration group \"") + EscapeForMessage(first, firstLength) +
                       "\" in node \"" + EscapeForMessage(GetFullName(ts)) + "\" (" + identity.str().c_str() +
                       ")");
  }
  if (!group->loaded) group->Load(ts);
  return LookupFrom(ts, group, rest, restLength, false, reportError, createMissing, redirect);
}

ConfigNode* ConfigNode::LookupName(ThreadStruct* ts, const char* name, size_t length, bool deep,
                                   bool reportError, bool createMissing, bool redirect, bool mayRestore) {
  GlobalsStruct* gs = ts->gs;
  if (deep && deepSearchNesting == 0 && gs != nullptr &&
      ((gs->currentLanguage != nullptr && this == gs->currentLanguage) ||
       (gs->preferences != nullptr && this == gs->preferences) ||
       (gs->currentProfile != nullptr && this == gs->currentProfile) ||
       (gs->internal != nullptr && this == gs->internal))) {
    // Deep search would load the whole module, preferences or profile.
    RaiseInternalMisc(ts, __FILE__, __LINE__);
  }

  ConfigNode* found = FindDirectSubnode(ts, name, length);
  if (found != nullptr) return found;

  ConfigNode* root = gs != nullptr ? gs->root : nullptr;
  ConfigTreeLoader* loader = GetConfigTreeLoader();
  if (loader != nullptr && length > 0 && (fileType == CONFIG_FILE_DIRECTORY || (root != nullptr && this == root))) {
    SegmentText text(name, length);
    found = loader->ProbeDataFolder(ts, this, text.c_str());
    if (found != nullptr) return found;
  }

  if (deep) {
    // Each level's own subnodes (above) before the levels below; a local index, so a
    // caller's iteration of this node is left alone. The refusal above applies where
    // a deep search starts, not to the groups a search from higher up passes through.
    DeepSearchLevel level;
    for (int64_t i = 0; i < SubnodeCount(); i++) {
      found = LookupFrom(ts, SubnodeAt(i), name, length, true, false, false, true);
      if (found != nullptr) return found;
    }
  }

  if (createMissing) {
    ConfigNode* node = new_ConfigNode_named(ts, this, name, length);
    AddSubnode(ts, node, nullptr, nullptr, false);
    return node;
  }
  if (!reportError) return nullptr;

  if (gs != nullptr && gs->profiles != nullptr && this == gs->profiles)
    RAISE_TEXT(ts, sstring("unknown profile '") + EscapeForMessage(name, length) + "'");

  if (mayRestore && loader != nullptr) {
    bool atRoot = root != nullptr && this == root &&
                  (SegmentIs(name, length, "default_profile") || SegmentIs(name, length, "preferences") ||
                   SegmentIs(name, length, "spiders"));
    bool ldap = SegmentIs(name, length, "ldap") && strcmp(GetFullName(ts), "login_plugins") == 0;
    if (atRoot || ldap) {
      SegmentText text(name, length);
      if (loader->RestoreDefaultFile(ts, this, text.c_str()))
        return LookupName(ts, name, length, deep, reportError, false, redirect, false);
    }
  }
  RAISE_TEXT(ts, sstring("Couldn't find node ") + EscapeForMessage(name, length) + " in " +
                     EscapeForMessage(GetFullName(ts)));
}
