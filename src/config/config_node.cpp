// The node record, the per-thread pool, names and full names, and the tree operations
// with lookup by dotted path. Values and named access are in config_access.cpp.
#include "config/config_node.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/cfg_deferred.h"
#include "config/config_access.h"
#include "config/config_node_cache.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "config/long_text.h"
#include "config/subnode_lists.h"
#include "core/errors.h"
#include "core/free_block_chain.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "platform/machine.h"

namespace {

std::atomic<uint64_t> generationCounter{1};
std::atomic<ConfigTreeLoader*> installedLoader{nullptr};
// The full-name epoch: cached full names computed in an earlier epoch are computed again.
std::atomic<uint64_t> fullNameEpochCounter{1};

// A stamp for the tree's own bookkeeping (not noted as observed).
uint64_t TakeGenerationStamp() { return generationCounter.fetch_add(1, std::memory_order_acq_rel); }

// Outside text placed into a message that is later expanded as a template is escaped
// so that it is shown, never run.
sstring EscapeForMessage(const char* text, size_t length) {
  return ::EscapeForMessage(sstring(text, static_cast<int64_t>(length)));
}

sstring EscapeForMessage(const char* text) { return EscapeForMessage(text, strlen(text)); }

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

std::atomic<uint64_t> configGenerationObserved{0};

void NoteGenerationObservedSlow(uint64_t stamp) {
  uint64_t seen = configGenerationObserved.load(std::memory_order_relaxed);
  while (seen < stamp && !configGenerationObserved.compare_exchange_weak(seen, stamp, std::memory_order_seq_cst,
                                                                          std::memory_order_relaxed)) {
  }
}

uint64_t NextGenerationStamp() {
  uint64_t stamp = TakeGenerationStamp();
  NoteGenerationObserved(stamp);
  return stamp;
}

uint64_t PeekGenerationStamp() { return generationCounter.load(std::memory_order_acquire); }

// RenewGenerations' walk from node's parent up, for a node whose own stamp has been read
// or is below the floor; observed is the mark RenewGenerations read.
static void RenewGenerationsWalk(ConfigNode* node, uint64_t floor, uint64_t observed) {
  ConfigNode* stop = node->parentNode;
  for (; stop != nullptr; stop = stop->parentNode) {
    uint64_t stamp = stop->generation.Peek();
    if (stamp > observed && stamp >= floor) break;
  }
  uint64_t stamp = stop != nullptr ? stop->generation.Peek() : TakeGenerationStamp();
  for (ConfigNode* n = node; n != stop; n = n->parentNode) n->generation.Set(stamp);
}

// Renews the generation of node and of its ancestors after a change at or below node, so
// that no reader takes any of them for unchanged; floor is a stamp that each of them must
// reach as well (that of a subtree just added to node). The walk stops at the first node
// whose stamp nobody has observed and that reaches the floor: the stamps above it are at
// least as large, so they are unobserved too. The nodes passed take that node's stamp
// (or a new one when the walk reached the top), which keeps stamps non-decreasing
// towards the root.
// Its first step is in line: nearly every renewal is of a node just built or changed,
// whose stamp nobody has read, and ends there.
static inline void RenewGenerations(ConfigNode* node, uint64_t floor) {
  uint64_t observed = configGenerationObserved.load(std::memory_order_seq_cst);
  uint64_t stamp = node->generation.Peek();
  if (stamp > observed && stamp >= floor) return;
  RenewGenerationsWalk(node, floor, observed);
}

// Renews the generations after child (with everything below it) became a subnode of
// parent. The subtree's stamps may be newer than parent's. When nobody has seen them, a
// small subtree takes parent's renewed stamp (its stamps are lowered, which no reader
// can tell, since none recorded them); otherwise parent and its ancestors are raised to
// the subtree's stamp. Growing a chain downwards thus costs the same at every depth. A
// parent near the top of its tree (a tree being built bottom-up, as a parse builds its
// code) is simply raised with its few ancestors: fewer nodes than lowering would visit.
static bool NearTreeTop(const ConfigNode* node) {
  constexpr int kFewAncestors = 4;
  for (int i = 0; i < kFewAncestors; i++) {
    node = node->parentNode;
    if (node == nullptr) return true;
  }
  return false;
}

static void RenewGenerationsForSubtreeBelow(ConfigNode* parent, ConfigNode* child, uint64_t childStamp);

static inline void RenewGenerationsForSubtree(ConfigNode* parent, ConfigNode* child) {
  uint64_t childStamp = child->generation.Peek();
  if (parent->parentNode == nullptr) {
    // A parent at the top of its tree (every add of a parse, which builds its code
    // bottom-up): the renewal below in one step. It keeps a stamp nobody has seen that
    // reaches the subtree's; else it takes the subtree's stamp when nobody has seen that
    // one either (the two may be equal: stamps only must not decrease towards the root),
    // and a new one otherwise.
    const uint64_t observed = configGenerationObserved.load(std::memory_order_seq_cst);
    const uint64_t stamp = parent->generation.Peek();
    if (stamp > observed && stamp >= childStamp) return;
    parent->generation.Set(childStamp > observed ? childStamp : TakeGenerationStamp());
    return;
  }
  RenewGenerationsForSubtreeBelow(parent, child, childStamp);
}

// RenewGenerationsForSubtree for a parent that has a parent itself.
static void RenewGenerationsForSubtreeBelow(ConfigNode* parent, ConfigNode* child, uint64_t childStamp) {
  constexpr size_t kMostNodesLowered = 64;
  if (NearTreeTop(parent) || childStamp <= configGenerationObserved.load(std::memory_order_seq_cst)) {
    RenewGenerations(parent, childStamp);
    return;
  }
  RenewGenerations(parent, 0);
  uint64_t stamp = parent->generation.Peek();
  if (childStamp <= stamp) return;
  // The nodes above the parent's stamp (below one at or under it, all are). On the stack:
  // a parse builds its tree bottom-up, so this runs for nearly every node it adds.
  ConfigNode* newer[kMostNodesLowered];
  size_t count = 0;
  newer[count++] = child;
  for (size_t i = 0; i < count; i++) {
    ConfigNode* node = newer[i];
    for (int64_t j = 0; j < node->SubnodeCount(); j++) {
      ConfigNode* below = node->SubnodeAt(j);
      if (below->generation.Peek() <= stamp) continue;
      if (count == kMostNodesLowered) {
        RenewGenerations(parent, childStamp);
        return;
      }
      newer[count++] = below;
    }
  }
  for (size_t i = 0; i < count; i++) newer[i]->generation.Set(stamp);
}

void ConfigTreeLockHolder::Lock(GlobalsStruct* gs) {
  gs->configTreeLock.Lock();
  lockedGlobals = gs;
}

void ConfigTreeLockHolder::Unlock(GlobalsStruct* gs) { gs->configTreeLock.Unlock(); }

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
  // The list's memory belongs to a slab (NewSubnodeList) and stays there.
  if (nodes != nullptr) nodes->~vector();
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

// DeleteLookupMap where most nodes have no map (every node made, named or freed comes
// here): only the index count is cleared without a call.
static inline void DropLookupIndexes(ConfigNode* node) {
  if (node->lookupMap != nullptr) node->DeleteLookupMap();
  else node->subnodeKeyCount = 0;
}

void ConfigNode::Reinitialize(ThreadStruct* ts) {
  deleted = false;
  // References made to the node's earlier use (or while it was free) name it no more.
  incarnation++;
  // The constructors set the parent; a stale one must not be touched meanwhile.
  parentNode = nullptr;
  isList = false;
  isGroup = false;
  resolutionsBelow.store(false, std::memory_order_relaxed);
  if (cache != nullptr) {
    delete cache;
    cache = nullptr;
  }
  DropLookupIndexes(this);
  isModified = false;
  fileType = CONFIG_FILE_NONE;
  loaded = true;
  generation.Set(TakeGenerationStamp());
  fullNameEpoch = 0;
  scopeNode = nullptr;
  notOwnedByParent = false;
  valueReadBare = false;
  nodeType = CONFIG_NODE_STRING;
  sourceNode = ts->sourceFileNode;
  sourceLine = static_cast<int32_t>(ts->sourceFileLine);
  if (referrers != nullptr) {
    delete referrers;
    referrers = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Pool memory (the ownership rule is described in config_node.h)

namespace {

struct NodePool {
  std::mutex lock;
  std::vector<ConfigNodeBlock*> spareBlocks;
  int64_t blocks = 0;
  int64_t orphanedBlocks = 0;
};

// Never destroyed: contexts may end while the process exits.
NodePool& Pool() {
  static NodePool* pool = new NodePool();
  return *pool;
}

// Gives back the long texts (and the full-name cache) that a free node keeps, each to
// the context whose record it is (another live context takes it back when it next needs
// one or when it ends; a record whose context has ended is let go), so that no record
// stays counted as in use by a context once no node holds it.
void ReleaseNodeTexts(ConfigNode* node) {
  for (fstring** text : {&node->longName, &node->longValue, &node->fullName}) {
    if (*text == nullptr) continue;
    (*text)->Release();
    *text = nullptr;
  }
  if (node->fullName == nullptr) node->fullNameEpoch = 0;
  if (node->longName == nullptr && node->nameText != node->shortName) {
    node->shortName[0] = 0;
    node->nameText = node->shortName;
    node->nameLength = 0;
    node->nameHash = ConfigNameHashOf("", 0);
  }
  if (node->longValue == nullptr && node->nodeType == CONFIG_NODE_STRING && node->valueWord.text != node->shortValue) {
    node->shortValue[0] = 0;
    node->valueWord.text = node->shortValue;
  }
}

// A block whose nodes are all free: ready for the next context that needs one.
void MakeSpare(ConfigNodeBlock* block) {
  for (int64_t i = 0; i < block->constructed; i++) ReleaseNodeTexts(block->first + i);
  std::lock_guard<std::mutex> hold(Pool().lock);
  Pool().spareBlocks.push_back(block);
}

void TakeBackReturnedNodes(ThreadStruct* ts) {
  std::vector<ConfigNode*> returned;
  {
    std::lock_guard<std::mutex> hold(Pool().lock);
    returned.swap(ts->returnedNodes);
    ts->returnedNodeCount.store(0, std::memory_order_relaxed);
  }
  ts->freeNodes.insert(ts->freeNodes.end(), returned.begin(), returned.end());
}

// A freed node of another context's block goes back to that context, or, when the
// context has ended, counts down its orphaned block.
void ReturnForeignNode(ThreadStruct* ts, ConfigNode* node) {
  ReleaseNodeTexts(node);
  ConfigNodeBlock* block = node->poolBlock;
  NodePool& pool = Pool();
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    ThreadStruct* owner = block->owner.load(std::memory_order_relaxed);
    if (owner != nullptr) {
      owner->returnedNodes.push_back(node);
      owner->returnedNodeCount.fetch_add(1, std::memory_order_release);
      return;
    }
    if (--block->nodesInUse > 0) return;
    pool.orphanedBlocks--;
  }
  MakeSpare(block);
}

void ReturnNodeToPool(ThreadStruct* ts, ConfigNode* node) {
  if (node->poolBlock->owner.load(std::memory_order_relaxed) == ts) {
    ts->freeNodes.push_back(node);
  } else {
    ReturnForeignNode(ts, node);
  }
}

}  // namespace

static void TakeNodeBlock(ThreadStruct* ts) {
  NodePool& pool = Pool();
  ConfigNodeBlock* block = nullptr;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    if (!pool.spareBlocks.empty()) {
      block = pool.spareBlocks.back();
      pool.spareBlocks.pop_back();
      block->owner.store(ts, std::memory_order_relaxed);
    }
  }
  if (block == nullptr) {
    const size_t align = alignof(ConfigNode);
    void* memory = MM_ALLOCATE(ts, sizeof(ConfigNodeBlock) + align + sizeof(ConfigNode) * kConfigNodeBlockSize,
                               "ConfigNode pool");
    block = new (memory) ConfigNodeBlock();
    uintptr_t start = reinterpret_cast<uintptr_t>(memory) + sizeof(ConfigNodeBlock);
    start = (start + align - 1) & ~static_cast<uintptr_t>(align - 1);
    ConfigNode* first = reinterpret_cast<ConfigNode*>(start);
    block->first = first;
    block->count = kConfigNodeBlockSize;
    block->owner.store(ts, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.blocks++;
  }
  ts->nodeBlocks.push_back(block);
  ts->currentNodeBlock = block->first;
  ts->nodeBlockSize = block->count;
  ts->nextNodeIndex = 0;
}

namespace {

// Subnode lists are made by the thousand while code is parsed, and a node keeps its list
// while it waits in the pool for its next use, so a list is never given back on its own:
// lists are carved from slabs, one allocation for many. The slabs are kept for the life
// of the process (reachable from here), as the node blocks are. A thread carves from a
// slab of its own; when it ends, what it had not carved goes to the next thread that
// needs lists, so threads that come and go (a server's connections) take no new slab
// each.
constexpr size_t kSubnodeListsPerSlab = 256;

struct SlabRest {
  unsigned char* next = nullptr;
  size_t left = 0;
};

struct SubnodeListSlabs {
  std::mutex lock;
  std::vector<void*> slabs;
  std::vector<SlabRest> rests;  // left by threads that ended
};

SubnodeListSlabs& ListSlabs() {
  static SubnodeListSlabs* slabs = new SubnodeListSlabs();
  return *slabs;
}

// The thread's carving: plain data, so that reaching it costs no call.
thread_local SlabRest listCarving;

// Passes the thread's rest on when the thread ends; made (and so registered to be run)
// when the thread takes its first slab.
struct SubnodeListRestReturn {
  ~SubnodeListRestReturn() {
    if (listCarving.left == 0) return;
    std::lock_guard<std::mutex> hold(ListSlabs().lock);
    ListSlabs().rests.push_back(listCarving);
    listCarving = SlabRest{};
  }
};

// Gives the thread a slab to carve from: the rest of an ended thread's, or a new one.
void TakeSubnodeListSlab(SlabRest& carving) {
  static thread_local SubnodeListRestReturn restReturn;
  (void)restReturn;
  SubnodeListSlabs& slabs = ListSlabs();
  std::lock_guard<std::mutex> hold(slabs.lock);
  if (!slabs.rests.empty()) {
    carving = slabs.rests.back();
    slabs.rests.pop_back();
    return;
  }
  void* slab = ::operator new(sizeof(SubnodeList) * kSubnodeListsPerSlab);
  platform::PrefaultWritableRange(slab, sizeof(SubnodeList) * kSubnodeListsPerSlab);  // carved in order
  slabs.slabs.push_back(slab);
  carving.next = static_cast<unsigned char*>(slab);
  carving.left = kSubnodeListsPerSlab;
}

inline SubnodeList* CarveSubnodeList() {
  SlabRest& carving = listCarving;
  if (carving.left == 0) TakeSubnodeListSlab(carving);
  SubnodeList* list = new (carving.next) SubnodeList();
  carving.next += sizeof(SubnodeList);
  carving.left--;
  return list;
}

}  // namespace

SubnodeList* NewSubnodeList() { return CarveSubnodeList(); }

// The first storage of subnode lists (subnode_lists.h): carved from slabs kept for the
// life of the process, as the lists are. Storage given back goes on the giving thread's
// chain, linked through its first word, and is taken again before anything is carved.
namespace {

constexpr size_t kListStorageBytes = sizeof(ConfigNode*) * kSubnodeListFirstCapacity;
// 32 KiB a slab, whatever the first capacity.
constexpr size_t kListStoragePerSlab = 32768 / kListStorageBytes;

struct StorageCache {
  void* chain = nullptr;  // storage given back
  SlabRest rest;          // storage not carved yet
  bool returnSet = false;  // the thread's end passes the cache on
  bool ended = false;      // the thread is ending: the shared cache serves it
};

struct StorageSlabs {
  std::mutex lock;
  std::vector<void*> slabs;
  void* chain = nullptr;         // given back by threads that ended
  std::vector<SlabRest> rests;  // left by threads that ended
};

StorageSlabs& ListStorageSlabs() {
  static StorageSlabs* slabs = new StorageSlabs();
  return *slabs;
}

thread_local StorageCache storageCache;

// Passes the thread's chain and uncarved rest on when it ends.
struct StorageCacheReturn {
  ~StorageCacheReturn() {
    StorageCache& cache = storageCache;
    StorageSlabs& slabs = ListStorageSlabs();
    std::lock_guard<std::mutex> hold(slabs.lock);
    while (cache.chain != nullptr) {
      void* storage = cache.chain;
      cache.chain = NextFreeBlock(storage, kListStorageBytes);
      PushFreeBlock(slabs.chain, storage, kListStorageBytes);
    }
    if (cache.rest.left > 0) slabs.rests.push_back(cache.rest);
    cache.rest = SlabRest{};
    cache.ended = true;
  }
};

void SetStorageReturn(StorageCache& cache) {
  static thread_local StorageCacheReturn storageReturn;
  (void)storageReturn;
  cache.returnSet = true;
}

// Storage from what ended threads left, or from a new slab (whose rest the thread
// carves next, unless it is ending).
void* TakeSharedStorage(StorageCache& cache) {
  StorageSlabs& slabs = ListStorageSlabs();
  std::lock_guard<std::mutex> hold(slabs.lock);
  if (slabs.chain != nullptr) {
    void* storage = slabs.chain;
    slabs.chain = NextFreeBlock(storage, kListStorageBytes);
    return storage;
  }
  SlabRest rest;
  if (!slabs.rests.empty()) {
    rest = slabs.rests.back();
    slabs.rests.pop_back();
  } else {
    void* slab = ::operator new(kListStorageBytes * kListStoragePerSlab);
    platform::PrefaultWritableRange(slab, kListStorageBytes * kListStoragePerSlab);  // carved in order
    slabs.slabs.push_back(slab);
    rest.next = static_cast<unsigned char*>(slab);
    rest.left = kListStoragePerSlab;
  }
  void* storage = rest.next;
  rest.next += kListStorageBytes;
  rest.left--;
  if (rest.left > 0) {
    if (cache.ended) {
      slabs.rests.push_back(rest);
    } else {
      cache.rest = rest;
    }
  }
  return storage;
}

}  // namespace

void* TakeSubnodeListStorage() {
  StorageCache& cache = storageCache;
  if (cache.chain != nullptr) {
    void* storage = cache.chain;
    cache.chain = NextFreeBlock(storage, kListStorageBytes);
    return storage;
  }
  if (cache.rest.left > 0) {
    void* storage = cache.rest.next;
    cache.rest.next += kListStorageBytes;
    cache.rest.left--;
    return storage;
  }
  if (!cache.returnSet && !cache.ended) SetStorageReturn(cache);
  return TakeSharedStorage(cache);
}

void GiveBackSubnodeListStorage(void* storage) noexcept {
  StorageCache& cache = storageCache;
  if (cache.ended) {
    StorageSlabs& slabs = ListStorageSlabs();
    std::lock_guard<std::mutex> hold(slabs.lock);
    PushFreeBlock(slabs.chain, storage, kListStorageBytes);
    return;
  }
  if (!cache.returnSet) SetStorageReturn(cache);
  PushFreeBlock(cache.chain, storage, kListStorageBytes);
}

int64_t SubnodeListStorageSlabCount() {
  std::lock_guard<std::mutex> hold(ListStorageSlabs().lock);
  return static_cast<int64_t>(ListStorageSlabs().slabs.size());
}

int64_t SubnodeListSlabCount() {
  std::lock_guard<std::mutex> hold(ListSlabs().lock);
  return static_cast<int64_t>(ListSlabs().slabs.size());
}

void MarkResolutionsBelow(ConfigNode* node) {
  for (; node != nullptr && !node->resolutionsBelow.load(std::memory_order_relaxed); node = node->parentNode)
    node->resolutionsBelow.store(true, std::memory_order_relaxed);
}

// A node built in pool memory now: Reinitialize's work, less what the constructor has
// already set (no cache, indexes or referrers to drop, every flag at its default).
static inline void InitializeBuiltNode(ThreadStruct* ts, ConfigNode* node, ConfigNodeBlock* block) {
  node->poolBlock = block;
  node->incarnation = 1;
  node->generation.Set(TakeGenerationStamp());
  node->sourceNode = ts->sourceFileNode;
  node->sourceLine = static_cast<int32_t>(ts->sourceFileLine);
}

// Fresh block memory is asked for this many nodes (64 KiB) at a time: a parse fills a
// block in order, and providing sixteen pages in one call costs about two thirds of
// taking a page fault on each.
constexpr int64_t kNodesPrefaulted = 256;

// The next place of the current block: a place used for the first time gets a node
// built there (built is then true, and the node ready); another holds a node given back
// before, which the caller makes ready with Reinitialize.
static inline ConfigNode* CarveNode(ThreadStruct* ts, bool& built) {
  ConfigNode* node = ts->currentNodeBlock + ts->nextNodeIndex;
  ConfigNodeBlock* block = static_cast<ConfigNodeBlock*>(ts->nodeBlocks.back());
  built = ts->nextNodeIndex >= block->constructed;
  if (built) {
    if (ts->nextNodeIndex % kNodesPrefaulted == 0) {
      const int64_t count = std::min(kNodesPrefaulted, block->count - ts->nextNodeIndex);
      platform::PrefaultWritableRange(node, sizeof(ConfigNode) * static_cast<size_t>(count));
    }
    // Default-initialized: every field has its own initializer, so the node comes out as
    // value-initialization would make it, without first clearing all of its bytes (which
    // the compiler does with a string instruction that costs more than the fields' own
    // stores).
    node = new (node) ConfigNode;
    block->constructed = ts->nextNodeIndex + 1;
  }
  ts->nextNodeIndex++;
  if (built) InitializeBuiltNode(ts, node, block);
  return node;
}

// The rarer ways to a node: a free node, one taken back from other contexts, or the
// first of a new block.
static ConfigNode* TakeNodeSlow(ThreadStruct* ts) {
  if (ts->freeNodes.empty() && ts->returnedNodeCount.load(std::memory_order_acquire) > 0) {
    // Nodes other contexts freed come home before a new block is taken.
    TakeBackReturnedNodes(ts);
  }
  ConfigNode* node;
  if (!ts->freeNodes.empty()) {
    node = ts->freeNodes.back();
    ts->freeNodes.pop_back();
  } else {
    TakeNodeBlock(ts);
    bool built;
    node = CarveNode(ts, built);
    if (built) return node;
  }
  node->Reinitialize(ts);
  return node;
}

// new_ConfigNode; built tells whether the node was built just now in fresh block memory
// (every field then still has its constructor's value but those InitializeBuiltNode set).
static inline ConfigNode* TakeNode(ThreadStruct* ts, bool& built) {
  ConfigNode* node;
  built = false;
  if (!ts->freeNodes.empty()) {
    node = ts->freeNodes.back();
    ts->freeNodes.pop_back();
  } else if (ts->currentNodeBlock != nullptr && ts->nextNodeIndex < ts->nodeBlockSize) {
    // Carved from the current block: nodes others gave back wait until it is used up.
    node = CarveNode(ts, built);
    if (built) return node;
  } else {
    return TakeNodeSlow(ts);
  }
  node->Reinitialize(ts);
  return node;
}

ConfigNode* new_ConfigNode(ThreadStruct* ts) {
  bool built;
  return TakeNode(ts, built);
}

void ReleaseConfigNodePool(ThreadStruct* ts) {
  NodePool& pool = Pool();
  std::vector<ConfigNodeBlock*> spare;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    // From here on nobody returns nodes to this context: they see its blocks ownerless.
    ts->freeNodes.insert(ts->freeNodes.end(), ts->returnedNodes.begin(), ts->returnedNodes.end());
    ts->returnedNodes.clear();
    ts->returnedNodeCount.store(0, std::memory_order_relaxed);
    std::unordered_map<ConfigNodeBlock*, int64_t> freeInBlock;
    for (ConfigNode* node : ts->freeNodes) freeInBlock[node->poolBlock]++;
    for (void* memory : ts->nodeBlocks) {
      ConfigNodeBlock* block = static_cast<ConfigNodeBlock*>(memory);
      int64_t carved = block->first == ts->currentNodeBlock ? ts->nextNodeIndex : block->count;
      int64_t inUse = carved - freeInBlock[block];
      block->owner.store(nullptr, std::memory_order_relaxed);
      if (inUse == 0) {
        spare.push_back(block);
      } else {
        block->nodesInUse = inUse;
        pool.orphanedBlocks++;
      }
    }
  }
  // A free node of an orphaned block keeps no text for the context that will have the
  // block next.
  for (ConfigNode* node : ts->freeNodes) ReleaseNodeTexts(node);
  for (ConfigNodeBlock* block : spare) MakeSpare(block);
  ts->freeNodes.clear();
  ts->freeNodes.shrink_to_fit();
  ts->nodeBlocks.clear();
  ts->currentNodeBlock = nullptr;
  ts->nodeBlockSize = 0;
  ts->nextNodeIndex = 0;
}

ConfigNodePoolStatistics GetConfigNodePoolStatistics() {
  NodePool& pool = Pool();
  std::lock_guard<std::mutex> hold(pool.lock);
  ConfigNodePoolStatistics statistics;
  statistics.blocks = pool.blocks;
  statistics.spareBlocks = static_cast<int64_t>(pool.spareBlocks.size());
  statistics.orphanedBlocks = pool.orphanedBlocks;
  return statistics;
}

// ---------------------------------------------------------------------------
// Deferred code

namespace {
std::atomic<DeferredCodeBuild> deferredCodeBuild{nullptr};
std::atomic<DeferredCodeDrop> deferredCodeDrop{nullptr};
}  // namespace

void SetDeferredCodeHooks(DeferredCodeBuild build, DeferredCodeDrop drop) {
  deferredCodeBuild.store(build);
  deferredCodeDrop.store(drop);
}

// Builds deferred code (the caller holds the tree lock). Only the code layer makes such
// nodes, after installing its hooks.
static void BuildDeferredCode(ThreadStruct* ts, ConfigNode* node) {
  DeferredCodeBuild build = deferredCodeBuild.load();
  if (build == nullptr) RAISE_MESSAGE(ts, "Internal: deferred code without a builder");
  build(ts, node);
}

static void DropDeferredCode(ConfigNode* node) {
  if (DeferredCodeDrop drop = deferredCodeDrop.load()) drop(node);
}

// ---------------------------------------------------------------------------
// Freeing

// The last steps of freeing one node whose subnodes are gone.
static void FinishFreeing(ThreadStruct* ts, ConfigNode* node) {
  DropLookupIndexes(node);
  if (node->fileType == CONFIG_FILE_CFG_DEFERRED) DropDeferredCfgEntries(node);
  if (node->fileType == CONFIG_FILE_DEFERRED_CODE) DropDeferredCode(node);
  if (node->referrers != nullptr) {
    // Each cache that resolved to this node drops it (and is no longer registered).
    std::vector<ConfigNodeCache*>* holders = node->referrers;
    node->referrers = nullptr;
    for (ConfigNodeCache* holder : *holders) {
      holder->referredNode = nullptr;
      holder->ForgetResolvedNode(node);
    }
    delete holders;
  }
  // A cache may hold pointers into other trees; it goes with its node now rather than
  // when the node is next taken.
  if (node->cache != nullptr) {
    ConfigNodeCache* cache = node->cache;
    node->cache = nullptr;
    delete cache;
  }
  node->deleted = true;
  ReturnNodeToPool(ts, node);
}

void delete_ConfigNode(ThreadStruct* ts, ConfigNode* node) {
  if (node->deleted) {
    RAISE_MESSAGE(ts, "Internal: delete_ConfigNode() called on a node which has already been deleted");
  }
  if (node->nodes == nullptr || node->nodes->empty()) {
    FinishFreeing(ts, node);
    return;
  }
  ConfigTreeLockHolder hold(ts);
  // Subnodes first, each with everything below it, then the node; a stack of the nodes
  // whose subnodes are being freed rather than recursion, since a script can build a
  // tree far deeper than a thread's stack could follow.
  struct Level {
    ConfigNode* node;
    size_t next;
  };
  std::vector<Level> levels;
  levels.push_back(Level{node, 0});
  while (!levels.empty()) {
    ConfigNode* current = levels.back().node;
    SubnodeList* subnodes = current->nodes;
    if (subnodes != nullptr && levels.back().next < subnodes->size()) {
      ConfigNode* child = (*subnodes)[levels.back().next++];
      if (child->notOwnedByParent) continue;
      if (child->deleted) {
        RAISE_MESSAGE(ts, "Internal: delete_ConfigNode() called on a node which has already been deleted");
      }
      if (child->nodes == nullptr || child->nodes->empty()) {
        FinishFreeing(ts, child);
      } else {
        levels.push_back(Level{child, 0});
      }
      continue;
    }
    levels.pop_back();
    if (subnodes != nullptr) {
      DropLookupIndexes(current);
      subnodes->clear();
    }
    FinishFreeing(ts, current);
  }
}

void ConfigNode::AddReferrer(ThreadStruct* ts, ConfigNodeCache* holder) {
  if (holder->referredNode == this) return;
  if (holder->referredNode != nullptr) holder->referredNode->RemoveReferrer(holder);
  if (referrers == nullptr) referrers = new std::vector<ConfigNodeCache*>();
  holder->referrerSlot = referrers->size();
  referrers->push_back(holder);
  holder->referredNode = this;
}

void ConfigNode::RemoveReferrer(ConfigNodeCache* holder) {
  if (holder->referredNode != this || referrers == nullptr) return;
  size_t slot = holder->referrerSlot;
  // The last entry takes the place of the one removed.
  ConfigNodeCache* last = referrers->back();
  (*referrers)[slot] = last;
  last->referrerSlot = slot;
  referrers->pop_back();
  holder->referredNode = nullptr;
}

// Sets name and value of a node taken from the pool as the constructors do.
// The hash of the name is worked out here unless the caller knows it (knownHash, else -1).
static inline ConfigNode* BuildNamedNode(ThreadStruct* ts, ConfigNode* parent, const char* name, size_t length,
                                         const char* text, size_t textLength, bool loaded,
                                         int64_t knownHash = -1) {
  bool built;
  ConfigNode* node = TakeNode(ts, built);
  if (built && length <= kConfigNodeInlineText) {
    // Fresh from the constructor: no long texts to give back, the value the empty
    // string of string type, no node value, the name caches unset. What is left of
    // the set-up below is the name, the value's place and the links.
    CopyShortText(node->shortName, name, length);
    node->nameText = node->shortName;
    node->nameLength = static_cast<uint32_t>(length);
    node->nameHash = knownHash >= 0 ? static_cast<uint32_t>(knownHash) : ConfigNameHashOf(node->shortName, length);
    if (textLength == 0) {
      node->valueWord.text = node->shortValue;
    } else {
      node->StoreText(ts, text, textLength);
    }
    node->loaded = loaded;
    node->parentNode = parent;
    return node;
  }
  if (length <= kConfigNodeInlineText && node->SubnodeCount() == 0) {
    // A node just taken has no parent and no subnodes and no other thread can reach it:
    // its name goes in as SetName would put it, without the tree lock, the parent's
    // indexes or the full names below, none of which it has. The parser makes most of its
    // nodes here, one per construct.
    node->StoreInlineName(name, length);
    node->fullNameEpoch = 0;
  } else {
    node->SetName(ts, name, length);
  }
  if (textLength == 0) {
    // The empty value of most new nodes, stored as StoreText stores an empty text.
    node->valueReadBare = false;
    node->shortValue[0] = 0;
    ReleaseFstring(node->longValue);
    node->valueWord.text = node->shortValue;
  } else {
    node->StoreText(ts, text, textLength);
  }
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
  return new_ConfigNode_child_with_value(ts, parent, name, strlen(name), loaded, addToParent, text,
                                         strlen(text));
}

ConfigNode* new_ConfigNode_child_with_value(ThreadStruct* ts, ConfigNode* parent, const char* name,
                                            size_t nameLength, bool loaded, bool addToParent,
                                            const char* text, size_t textLength) {
  ConfigNode* node = BuildNamedNode(ts, parent, name, nameLength, text, textLength, loaded);
  if (addToParent) parent->AddSubnode(ts, node, nullptr, nullptr, false);
  if (node->nameText[0] == 0) RAISE_MESSAGE(ts, "Internal Error: Empty node name");
  return node;
}

ConfigNode* new_ConfigNode_prepared(ThreadStruct* ts, ConfigNode* parent, const PreparedNodeName& name,
                                    const char* text, size_t textLength) {
  ConfigNode* node = BuildNamedNode(ts, parent, name.text, name.length, text, textLength, true, name.hash);
  if (parent == nullptr) return node;
  if (parent->subnodeKeyCount != 0 || parent->lookupMap != nullptr) {
    parent->AddSubnode(ts, node, nullptr, nullptr, false);
    return node;
  }
  // AddSubnode's append at the end of a list without indexes, without its frame.
  ConfigTreeLockHolder hold(ts);
  if (parent->nodes == nullptr) {
    parent->nodes = CarveSubnodeList();
    parent->nodes->reserve(kSubnodeListFirstCapacity);
  }
  parent->nodes->push_back(node);
  if (node->resolutionsBelow.load(std::memory_order_relaxed)) MarkResolutionsBelow(parent);
  RenewGenerationsForSubtree(parent, node);
  node->fullNameEpoch = 0;  // what InvalidateFullNames does for a node without subnodes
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
  return BuildNamedNode(ts, parent, name, length, "", 0, true);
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
    if (longName == nullptr) {
      longName = NewLongText(ts, name, length);
    } else if (name >= longName->buffer && name < longName->buffer + longName->capacity) {
      std::string copy(name, length);
      longName->AssignBytes(copy.c_str(), 0, static_cast<int64_t>(length));
    } else {
      longName->AssignBytes(name, 0, static_cast<int64_t>(length));
    }
    nameText = longName->buffer;
    nameLength = static_cast<uint32_t>(length);
    nameHash = ConfigNameHashOf(nameText, length);
  } else {
    StoreInlineName(name, length);
  }
  // The parent's indexes hold the old name.
  if (parentNode != nullptr) DropLookupIndexes(parentNode);
  InvalidateFullNames();
  // What the parent holds under each name has changed: a cache that reads the parent's
  // subnodes by name (an option group's) or the ancestors' stamps (the per-line
  // look-ups) must see it. One comparison for a node nobody has read a stamp of.
  RenewGenerations(this, 0);
}

void ConfigNode::StoreInlineName(const char* name, size_t length) {
  CopyShortText(shortName, name, length);
  ReleaseFstring(longName);
  nameText = shortName;
  nameLength = static_cast<uint32_t>(length);
  nameHash = ConfigNameHashOf(nameText, length);
}

void ConfigNode::InvalidateFullNames() {
  fullNameEpoch = 0;
  // The names below this node include its name and place: their caches all lapse at once
  // when a new epoch starts, however many there are.
  if (SubnodeCount() > 0) fullNameEpochCounter.fetch_add(1, std::memory_order_acq_rel);
}

const char* ConfigNode::GetFullName(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  uint64_t epoch = fullNameEpochCounter.load(std::memory_order_acquire);
  if (fullName != nullptr && fullNameEpoch == epoch) return fullName->Terminated();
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
    // The earlier text's buffer is reused when it is this thread's: a text computed again
    // for an unchanged place comes out the same, in the same place.
    if (fullName != nullptr && fullName->owner != ts) ReleaseFstring(fullName);
    text = fullName != nullptr ? fullName : ts->GetEmptyFstring();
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
  fullNameEpoch = epoch;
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
  // Room for as many as a subnode list first has: most lists that are searched stay that
  // small, and every key array is fresh memory of the parse.
  size_t capacity =
      subnodeKeyCapacity == 0 ? kSubnodeListFirstCapacity : 2 * static_cast<size_t>(subnodeKeyCapacity);
  if (capacity < count) capacity = count;
  ConfigSubnodeKey* keys = new ConfigSubnodeKey[capacity];
  if (subnodeKeyCount > 0) memcpy(keys, subnodeKeys, sizeof(ConfigSubnodeKey) * subnodeKeyCount);
  delete[] subnodeKeys;
  subnodeKeys = keys;
  subnodeKeyCapacity = static_cast<uint32_t>(capacity);
}

// The map is rebuilt on demand, so emptying it means dropping it.
void ConfigNode::ResetLookupMap() { DeleteLookupMap(); }

void ConfigLookupMap::reserve(size_t n) {
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  if (capacity > slots.size()) Grow(capacity);
}

void ConfigLookupMap::Grow(size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots);
  slots.assign(capacity, Slot{0, 0, nullptr});
  size_t mask = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.node == nullptr) continue;
    size_t i = slot.hash & mask;
    while (slots[i].node != nullptr) i = (i + 1) & mask;
    slots[i] = slot;
  }
}

void ConfigLookupMap::insert_or_assign(ConfigNode* node) {
  if (2 * (used + 1) > slots.size()) Grow(slots.empty() ? 16 : slots.size() * 2);
  size_t mask = slots.size() - 1;
  const uint32_t hash = node->nameHash;
  const uint32_t length = node->nameLength;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    if (slot.node == nullptr) {
      slot = Slot{hash, length, node};
      used++;
      return;
    }
    if (slot.hash == hash && slot.length == length && memcmp(slot.node->nameText, node->nameText, length) == 0) {
      slot.node = node;
      return;
    }
  }
}

ConfigNode* ConfigLookupMap::find(const char* name, size_t length, uint32_t hash) const {
  if (slots.empty()) return nullptr;
  size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.node == nullptr) return nullptr;
    if (slot.hash == hash && slot.length == length && memcmp(slot.node->nameText, name, length) == 0)
      return slot.node;
  }
}

void ConfigNode::BuildLookupMap() {
  lookupMap = new ConfigLookupMap();
  lookupMap->reserve(nodes->size());
  // Later entries of the same name replace earlier ones.
  for (ConfigNode* s : *nodes) lookupMap->insert_or_assign(s);
}

ConfigNode* ConfigNode::FindDirectSubnode(ThreadStruct* ts, const char* name, size_t length, uint32_t hash) {
  if (nodes == nullptr) return nullptr;
  size_t count = nodes->size();
  if (count == 0) return nullptr;
  if (lookupMap == nullptr && count >= kConfigNodeLookupMapThreshold) BuildLookupMap();
  if (lookupMap != nullptr) return lookupMap->find(name, length, hash);
  if (length == 0) return nullptr;
  if (subnodeKeyCount != count) {
    subnodeKeyCount = 0;
    ReserveSubnodeKeys(count);
    for (size_t i = 0; i < count; i++) {
      ConfigNode* s = (*nodes)[i];
      subnodeKeys[i] = ConfigSubnodeKey{s->nameHash, s->nameLength, s};
    }
    subnodeKeyCount = static_cast<uint32_t>(count);
  }
  // Hash and length are compared as one word, four entries a step: a template's loop
  // looks the same names up below the same nodes on every pass, and most entries miss.
  // The first subnode of the name in list order is still the one found.
  static_assert(offsetof(ConfigSubnodeKey, length) == offsetof(ConfigSubnodeKey, hash) + 4,
                "hash and length are read as one word");
  const ConfigSubnodeKey* keys = subnodeKeys;
  const uint32_t wanted[2] = {hash, static_cast<uint32_t>(length)};
  uint64_t word;
  memcpy(&word, wanted, 8);
  auto keyWord = [keys](size_t i) {
    uint64_t w;
    memcpy(&w, &keys[i].hash, 8);
    return w;
  };
  auto matches = [&](size_t i) { return memcmp(keys[i].node->nameText, name, length) == 0; };
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    if (keyWord(i) == word && matches(i)) return keys[i].node;
    if (keyWord(i + 1) == word && matches(i + 1)) return keys[i + 1].node;
    if (keyWord(i + 2) == word && matches(i + 2)) return keys[i + 2].node;
    if (keyWord(i + 3) == word && matches(i + 3)) return keys[i + 3].node;
  }
  for (; i < count; i++)
    if (keyWord(i) == word && matches(i)) return keys[i].node;
  return nullptr;
}

// Takes every subnode out of node's list (their parentNode is left for the next
// AddSubnode to set) and returns them in order.
static SubnodeList DetachAllSubnodes(ConfigNode* node) {
  SubnodeList taken;
  if (node->nodes != nullptr) taken.swap(*node->nodes);
  node->DeleteLookupMap();
  return taken;
}

void ConfigNode::Load(ThreadStruct* ts) {
  if (loaded) return;
  ConfigTreeLockHolder hold(ts);
  if (loaded) return;
  if (fileType == CONFIG_FILE_DEFERRED_CODE) {
    BuildDeferredCode(ts, this);
    return;
  }
  if (fileType == CONFIG_FILE_CFG_DEFERRED) {
    // Read already: the entries not yet asked for are built now.
    BuildAllDeferredCfgEntries(ts, this);
    return;
  }
  // Whether a lookup of one name started this load (see cfg_deferred.h).
  const bool mayDefer = TakeCfgDeferralAllowance(this);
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
  SubnodeList earlier = DetachAllSubnodes(this);
  for (ConfigNode* child : earlier) standIn->AddSubnode(ts, child, nullptr, nullptr, false);
  try {
    if (mayDefer) AllowCfgDeferralFor(standIn);
    loader->Load(ts, standIn);
    TakeCfgDeferralAllowance(nullptr);
  } catch (...) {
    TakeCfgDeferralAllowance(nullptr);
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
  if (standIn->fileType == CONFIG_FILE_CFG_DEFERRED) {
    // Read and checked whole; its entries wait to be asked for.
    MoveDeferredCfgEntries(standIn, this);
    standIn->fileType = CONFIG_FILE_CFG;
    fileType = CONFIG_FILE_CFG_DEFERRED;
    loaded = false;
  }
  delete_ConfigNode(ts, standIn);
}

void ConfigNode::Unload(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  if (fileType == CONFIG_FILE_DEFERRED_CODE) {
    // Code held in memory: unloading empties it, as it would the tree built.
    DropDeferredCode(this);
    fileType = CONFIG_FILE_NONE;
  }
  if (fileType == CONFIG_FILE_CFG_DEFERRED) {
    DropDeferredCfgEntries(this);
    fileType = CONFIG_FILE_CFG;
  }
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
  RAISE_MESSAGE_TEXT(ts, sstring("Internal: Attempt to get node number ") + std::to_string(index).c_str() +
                             " from node " + GetFullName(ts) + ", which has only " + std::to_string(count).c_str() +
                             " subnodes");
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
  if (before == nullptr && after == nullptr && !markModified && subnodeKeyCount == 0 && lookupMap == nullptr) {
    // At the end of a list without indexes, the stamp renewed (nearly every add a parse
    // or a file read makes): what the general path below does then, without its frame.
    if (nodes == nullptr) {
      nodes = CarveSubnodeList();
      nodes->reserve(kSubnodeListFirstCapacity);
    }
    nodes->push_back(child);
    child->parentNode = this;
    if (child->resolutionsBelow.load(std::memory_order_relaxed)) MarkResolutionsBelow(this);
    RenewGenerationsForSubtree(this, child);
    child->InvalidateFullNames();
    return;
  }
  AddSubnodeLocked(ts, child, before, after, markModified);
}

__attribute__((noinline)) void ConfigNode::AddSubnodeLocked(ThreadStruct* ts, ConfigNode* child,
                                                            ConfigNode* before, ConfigNode* after,
                                                            bool markModified) {
  if (nodes == nullptr) {
    nodes = CarveSubnodeList();
    nodes->reserve(kSubnodeListFirstCapacity);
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
  // At the end (nearly every add) without the general insert's moves.
  if (position == nodes->size()) {
    nodes->push_back(child);
  } else {
    nodes->insert(nodes->begin() + static_cast<std::ptrdiff_t>(position), child);
  }
  if (keysInStep) {
    ReserveSubnodeKeys(static_cast<size_t>(subnodeKeyCount) + 1);
    memmove(subnodeKeys + position + 1, subnodeKeys + position,
            sizeof(ConfigSubnodeKey) * (subnodeKeyCount - position));
    subnodeKeys[position] = ConfigSubnodeKey{child->nameHash, child->nameLength, child};
    subnodeKeyCount++;
  }
  child->parentNode = this;
  if (child->resolutionsBelow.load(std::memory_order_relaxed)) MarkResolutionsBelow(this);
  if (markModified) {
    isModified = true;
    generation.Set(TakeGenerationStamp());
    if (parentNode != nullptr) parentNode->MarkModified(ts, true, false);
  } else {
    RenewGenerationsForSubtree(this, child);
  }
  // The child (and everything below it) now has a different full name.
  child->InvalidateFullNames();
  if (lookupMap != nullptr) lookupMap->insert_or_assign(child);
}

void ConfigNode::RemoveSubnode(ThreadStruct* ts, ConfigNode* child) {
  ConfigTreeLockHolder hold(ts);
  if (fileType == CONFIG_FILE_CFG_DEFERRED || fileType == CONFIG_FILE_DEFERRED_CODE) Load(ts);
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
  if (fileType == CONFIG_FILE_CFG_DEFERRED || fileType == CONFIG_FILE_DEFERRED_CODE) Load(ts);
  if (nodes == nullptr) return;
  for (size_t i = 0; i < nodes->size(); i++) {
    if ((*nodes)[i] == oldNode) {
      (*nodes)[i] = newNode;
      oldNode->parentNode = nullptr;
      newNode->parentNode = this;
      if (newNode->resolutionsBelow.load(std::memory_order_relaxed)) MarkResolutionsBelow(this);
      oldNode->InvalidateFullNames();
      newNode->InvalidateFullNames();
      DeleteLookupMap();
      RenewGenerationsForSubtree(this, newNode);
      return;
    }
  }
}

// Frees the owned subnodes and empties the list, without telling anybody: the node is
// itself being freed, or its caller restamps it.
static void FreeSubnodes(ThreadStruct* ts, ConfigNode* node) {
  SubnodeList* nodes = node->nodes;
  for (size_t i = 0; i < nodes->size(); i++) {
    ConfigNode* s = (*nodes)[i];
    if (!s->notOwnedByParent) delete_ConfigNode(ts, s);
  }
  node->DeleteLookupMap();
  nodes->clear();
}

void ConfigNode::DeleteAllSubnodes(ThreadStruct* ts) {
  ConfigTreeLockHolder hold(ts);
  // Deferred code is built first, so that the node is left as the built tree would be.
  if (fileType == CONFIG_FILE_DEFERRED_CODE) Load(ts);
  if (fileType == CONFIG_FILE_CFG_DEFERRED) {
    // As for a file read whole: the node stays read, and empty.
    DropDeferredCfgEntries(this);
    fileType = CONFIG_FILE_CFG;
    loaded = true;
  }
  if (nodes == nullptr || nodes->empty()) return;
  FreeSubnodes(ts, this);
  TouchGeneration();
}

void ConfigNode::DeleteNode(ThreadStruct* ts, ConfigNode* child) {
  if (child->deleted) {
    RAISE_MESSAGE(ts, "Internal: ConfigNode::DeleteNode() called on a node which has already been deleted");
  }
  ConfigTreeLockHolder hold(ts);
  if (fileType == CONFIG_FILE_CFG_DEFERRED || fileType == CONFIG_FILE_DEFERRED_CODE) Load(ts);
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
    RAISE_MESSAGE_TEXT(
        ts, sstring("Internal: delete_node_by_path() cannot delete the root node \"") + EscapeForMessage(path) + "\"");
  }
  node->parentNode->DeleteNode(ts, node);
}

// Marks every node below top modified, each with a new stamp, those below a node
// before it (so stamps still grow towards the root). A stack rather than recursion:
// a script can build a tree deeper than a thread's stack could follow.
static void MarkSubnodesModified(ThreadStruct* ts, ConfigNode* top) {
  struct Level {
    ConfigNode* node;
    int64_t next;
  };
  std::vector<Level> levels;
  if (!top->loaded) top->Load(ts);
  levels.push_back(Level{top, 0});
  while (!levels.empty()) {
    Level& level = levels.back();
    ConfigNode* current = level.node;
    if (level.next < current->SubnodeCount()) {
      ConfigNode* child = current->SubnodeAt(level.next++);
      if (child->nodes != nullptr) {
        if (!child->loaded) child->Load(ts);
        levels.push_back(Level{child, 0});
      } else {
        child->isModified = true;
        child->generation.Set(TakeGenerationStamp());
      }
      continue;
    }
    levels.pop_back();
    if (current == top) break;
    current->isModified = true;
    current->generation.Set(TakeGenerationStamp());
  }
}

void ConfigNode::MarkModified(ThreadStruct* ts, bool markParents, bool markSubnodes) {
  ConfigTreeLockHolder hold(ts);
  if (markSubnodes && nodes != nullptr) MarkSubnodesModified(ts, this);
  isModified = true;
  generation.Set(TakeGenerationStamp());
  if (markParents) {
    // Each ancestor gets a larger stamp than the node below it.
    for (ConfigNode* p = parentNode; p != nullptr; p = p->parentNode) {
      p->isModified = true;
      p->generation.Set(TakeGenerationStamp());
    }
  } else if (parentNode != nullptr) {
    // Not marked, but the caches above still see the change.
    RenewGenerations(parentNode, generation.Peek());
  }
}

void ConfigNode::ClearModified(ThreadStruct* ts, bool recursive) {
  ConfigTreeLockHolder hold(ts);
  isModified = false;
  if (!recursive || nodes == nullptr) return;
  std::vector<ConfigNode*> pending{this};
  while (!pending.empty()) {
    ConfigNode* current = pending.back();
    pending.pop_back();
    current->isModified = false;
    if (current->nodes == nullptr) continue;
    if (!current->loaded) current->Load(ts);
    for (int64_t i = current->SubnodeCount() - 1; i >= 0; i--) pending.push_back(current->SubnodeAt(i));
  }
}

void ConfigNode::TouchGeneration() {
  // For a new value node, or any node whose stamp nobody has read, this is one
  // comparison.
  RenewGenerations(this, 0);
}

// ---------------------------------------------------------------------------
// Lookup by dotted path

namespace {

thread_local int deepSearchNesting = 0;
// How many levels below its start a deep search ("*." paths) goes; configuration is far
// shallower, and the bound keeps the search well inside the smallest stack a thread has.
constexpr int kMaximumDeepSearchLevels = 200;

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
  ConfigNode* found = LookupFrom(ts, this, path, strlen(path), deep, reportError, createMissing, redirect);
  // Code kept as text is built for whoever asks for its node by name: such a caller reads
  // the node's subnodes directly.
  if (found != nullptr && !found->loaded && found->fileType == CONFIG_FILE_DEFERRED_CODE) found->Load(ts);
  return found;
}

bool ConfigNode::SubnodeExists(ThreadStruct* ts, const char* path) {
  return GetSubnode(ts, path, false, false, false, true) != nullptr;
}

bool ConfigNode::ListDataFolderNames(ThreadStruct* ts, std::unordered_set<std::string>& names) {
  ConfigTreeLockHolder hold(ts);
  GlobalsStruct* gs = ts->gs;
  ConfigTreeLoader* loader = GetConfigTreeLoader();
  if (loader == nullptr || !loaded || fileType != CONFIG_FILE_DIRECTORY) return false;
  // These send some lookups elsewhere (language modules, docs) or take them as paths.
  if (gs != nullptr && (this == gs->root || this == gs->docs || this == gs->languages)) return false;
  return loader->ListDataFolder(ts, this, names);
}

bool ConfigNode::PlainSubnodeExists(ThreadStruct* ts, const char* name,
                                    const std::unordered_set<std::string>* folderNames) {
  size_t length = strlen(name);
  // A plain name: one segment, not sent to a language module, and one a listing shows.
  if (folderNames != nullptr && length > 0 && name[0] != '.' && memchr(name, '.', length) == nullptr &&
      !StartsWithLang(name, length)) {
    ConfigTreeLockHolder hold(ts);
    if (loaded && fileType == CONFIG_FILE_DIRECTORY && FindDirectSubnode(ts, name, length) == nullptr) {
      std::string text(name, length);
      if (folderNames->count(text) == 0 && folderNames->count(text + ".cfv") == 0 &&
          folderNames->count(text + ".cfg") == 0)
        return false;
    }
  }
  return SubnodeExists(ts, name);
}

// True when LookupFrom sends a lookup of path on node elsewhere (language modules, docs).
static bool LookupRedirects(GlobalsStruct* gs, ConfigNode* node, const char* path, size_t length) {
  if (gs == nullptr) return false;
  ConfigNode* language = gs->currentLanguage;
  if (language != nullptr && (node == gs->root || node == language) && StartsWithLang(path, length)) return true;
  return node == gs->docs && gs->currentDocs != nullptr;
}

ConfigNode* ConfigNode::ResolveSubnodePath(ThreadStruct* ts, const char* path, size_t length, bool deep,
                                           bool reportError, bool createMissing, bool redirect) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* root = gs != nullptr ? gs->root : nullptr;
  // One segment of the path per pass. A loop rather than recursion, since a path (made
  // from a full name, say) can have any number of segments; a rest of the path that is
  // to be redirected starts a lookup of its own.
  ConfigNode* node = this;
  for (;;) {
    if (gs != nullptr && redirect && node == gs->languages && gs->currentLanguage != nullptr) {
      ConfigNode* found = LookupFrom(ts, gs->currentLanguage, path, length, deep, false, false, true);
      if (found != nullptr) return found;
      found = node->ResolveSubnodePath(ts, path, length, deep, false, false, false);
      if (found != nullptr) return found;
      if (gs->englishLanguage != nullptr)
        return LookupFrom(ts, gs->englishLanguage, path, length, deep, reportError, createMissing, redirect);
    }
    const char* dot = static_cast<const char*>(memchr(path, '.', length));
    if (!node->loaded) {
      // A language module's file read for this lookup may keep its entries waiting; one
      // whose entries wait builds only the one named, when it has it: its other entries
      // can neither be that name nor lead anywhere else (see cfg_deferred.h), so a name it
      // lacks is missed (or made) as in the file read whole. A deep search takes the whole
      // file.
      if (node->fileType != CONFIG_FILE_CFG_DEFERRED) {
        if (!deep) AllowCfgDeferralFor(node);
        node->Load(ts);
        TakeCfgDeferralAllowance(nullptr);
      }
      size_t segment = dot != nullptr ? static_cast<size_t>(dot - path) : length;
      if (!node->loaded && node->fileType == CONFIG_FILE_CFG_DEFERRED &&
          (deep || !BuildDeferredCfgEntry(ts, node, path, segment)))
        node->Load(ts);
    }
    if (dot == nullptr) return node->LookupName(ts, path, length, deep, reportError, createMissing, redirect, true);

    const char* first = path;
    size_t firstLength = static_cast<size_t>(dot - path);
    path = dot + 1;
    length = length - firstLength - 1;

    if (SegmentIs(first, firstLength, "*")) {
      // A deep search written with "*" always reports a miss.
      deep = true;
      reportError = true;
      createMissing = false;
      redirect = true;
    } else if (node == root && SegmentIs(first, firstLength, "root")) {
      deep = false;
    } else {
      ConfigNode* group;
      if (firstLength == 0) {
        group = node->parentNode;
      } else {
        // The common case, a plain subnode of a node that redirects nothing, is found
        // directly; anything else takes the whole lookup.
        group = MayRedirect(gs, node, first, firstLength) ? nullptr : node->FindDirectSubnode(ts, first, firstLength);
        if (group == nullptr) group = LookupFrom(ts, node, first, firstLength, false, false, createMissing, redirect);
      }
      if (group == nullptr && node == root && gs->currentLanguage != nullptr && StartsWithLang(first, firstLength))
        group = LookupFrom(ts, gs->currentLanguage, first, firstLength, false, reportError, createMissing, redirect);
      if (group == nullptr) {
        if (!reportError) return nullptr;
        std::ostringstream identity;
        identity << static_cast<const void*>(node);
        RAISE_MESSAGE_TEXT(ts, sstring("Unknown configuration group \"") + EscapeForMessage(first, firstLength) +
                                   "\" in node \"" + EscapeForMessage(node->GetFullName(ts)) + "\" (" +
                                   identity.str().c_str() + ")");
      }
      // The rest of the path is one lookup below the group: a language module's file
      // read for it may keep its entries waiting, and one whose entries wait is looked
      // into at the top of the next pass.
      if (!group->loaded && group->fileType != CONFIG_FILE_CFG_DEFERRED) {
        AllowCfgDeferralFor(group);
        group->Load(ts);
        TakeCfgDeferralAllowance(nullptr);
      }
      node = group;
      deep = false;
    }
    if (LookupRedirects(gs, node, path, length))
      return LookupFrom(ts, node, path, length, deep, reportError, createMissing, redirect);
  }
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
    RAISE_INTERNAL_MISC(ts);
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
    if (SubnodeCount() > 0 && deepSearchNesting >= kMaximumDeepSearchLevels) {
      // Each level below takes stack; a script can build a tree deeper than that holds.
      SetErrorParameter(ts, 1, sstring(GetFullName(ts)));
      SetErrorParameter(ts, 2, sstring(std::to_string(kMaximumDeepSearchLevels).c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_NODE_NESTED_TOO_DEEPLY");
    }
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
    RAISE_MESSAGE_TEXT(ts, sstring("unknown profile '") + EscapeForMessage(name, length) + "'");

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
  RAISE_MESSAGE_TEXT(
      ts, sstring("Couldn't find node ") + EscapeForMessage(name, length) + " in " + EscapeForMessage(GetFullName(ts)));
}

// This source's own macros end here (a unity build compiles the next source after it).
