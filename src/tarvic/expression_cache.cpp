#include "tarvic/expression_cache.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "core/free_block_chain.h"
#include "core/memory_manager.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_function_map.h"


namespace {

std::atomic<ExpressionCachePreparer> preparers[kTarvicBuiltinCount];

// The thread that frees what a cache owns: the running one when there is one (the owner
// may have ended; pool memory outlives it, the free list does not).
ThreadStruct* FreeingThread(ThreadStruct* owner) {
  ThreadStruct* current = CurrentThreadStruct();
  return current != nullptr ? current : owner;
}

// The `type` subnode of a code node, null for a constant: what FindDirectSubnode answers.
// The parser makes `type` a code node's first subnode, and a node too small for a lookup
// map is searched in order, first match first, so a first subnode of that name is the
// answer without the search (nor the name keys it builds for each new node).
ConfigNode* TypeSubnode(ThreadStruct* ts, ConfigNode* node) {
  int64_t count = node->SubnodeCount();
  if (count > 0 && static_cast<size_t>(count) < kConfigNodeLookupMapThreshold && node->lookupMap == nullptr) {
    ConfigNode* first = node->SubnodeAt(0);
    if (first->nameLength == 4 && memcmp(first->nameText, "type", 4) == 0) return first;
  }
  return node->FindDirectSubnode(ts, "type", 4);
}

// The memory of expression caches: slots carved from slabs that are never given back.
// A freed slot goes on the freeing thread's chain (linked through its first word) and is
// taken again before anything is carved; a thread that ends passes its chain and its
// uncarved slots on to the shared chain, which threads take from before they carve a new
// slab. malloc's path for an object of this size on a heap that only grows costs about
// 200 instructions; a slot taken here costs a few.
constexpr size_t kCacheSlotBytes =
    (sizeof(ExpressionCache) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
constexpr size_t kCacheSlotsPerSlab = 64;

struct CacheSlots {
  void* chain = nullptr;            // slots given back
  unsigned char* next = nullptr;    // slots not carved yet
  size_t left = 0;
  bool returnSet = false;  // the thread's end passes the slots on
  bool ended = false;      // the thread is ending: the shared chain serves it
};

struct SharedCacheSlots {
  std::mutex lock;
  std::vector<void*> slabs;
  void* chain = nullptr;  // given back by threads that ended
};

SharedCacheSlots& SharedSlots() {
  static SharedCacheSlots* shared = new SharedCacheSlots();
  return *shared;
}

thread_local CacheSlots cacheSlots;

// Passes the thread's given-back and uncarved slots on when it ends.
struct CacheSlotsReturn {
  ~CacheSlotsReturn() {
    CacheSlots& slots = cacheSlots;
    SharedCacheSlots& shared = SharedSlots();
    std::lock_guard<std::mutex> hold(shared.lock);
    while (slots.chain != nullptr) {
      void* slot = slots.chain;
      slots.chain = NextFreeBlock(slot, kCacheSlotBytes);
      PushFreeBlock(shared.chain, slot, kCacheSlotBytes);
    }
    for (; slots.left > 0; slots.left--, slots.next += kCacheSlotBytes)
      PushFreeBlock(shared.chain, slots.next, kCacheSlotBytes);
    slots.next = nullptr;
    slots.ended = true;
  }
};

void SetCacheSlotsReturn(CacheSlots& slots) {
  static thread_local CacheSlotsReturn slotsReturn;
  (void)slotsReturn;
  slots.returnSet = true;
}

// A slot from what ended threads left, or from a new slab (whose rest the thread carves
// next, or the shared chain takes when the thread is ending).
void* TakeSharedSlot(CacheSlots& slots) {
  SharedCacheSlots& shared = SharedSlots();
  std::lock_guard<std::mutex> hold(shared.lock);
  if (shared.chain != nullptr) {
    void* slot = shared.chain;
    shared.chain = NextFreeBlock(slot, kCacheSlotBytes);
    return slot;
  }
  unsigned char* slab = static_cast<unsigned char*>(::operator new(kCacheSlotBytes * kCacheSlotsPerSlab));
  shared.slabs.push_back(slab);
  if (slots.ended) {
    for (size_t i = 1; i < kCacheSlotsPerSlab; i++)
      PushFreeBlock(shared.chain, slab + i * kCacheSlotBytes, kCacheSlotBytes);
  } else {
    slots.next = slab + kCacheSlotBytes;
    slots.left = kCacheSlotsPerSlab - 1;
  }
  return slab;
}

}  // namespace

void* ExpressionCache::operator new(size_t size) {
  (void)size;  // the class is final: always sizeof(ExpressionCache)
  CacheSlots& slots = cacheSlots;
  if (slots.chain != nullptr) {
    void* slot = slots.chain;
    slots.chain = NextFreeBlock(slot, kCacheSlotBytes);
    return slot;
  }
  if (slots.left > 0) {
    void* slot = slots.next;
    slots.next += kCacheSlotBytes;
    slots.left--;
    return slot;
  }
  if (!slots.returnSet && !slots.ended) SetCacheSlotsReturn(slots);
  return TakeSharedSlot(slots);
}

void ExpressionCache::operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  CacheSlots& slots = cacheSlots;
  if (slots.ended) {
    SharedCacheSlots& shared = SharedSlots();
    std::lock_guard<std::mutex> hold(shared.lock);
    PushFreeBlock(shared.chain, memory, kCacheSlotBytes);
    return;
  }
  if (!slots.returnSet) SetCacheSlotsReturn(slots);
  PushFreeBlock(slots.chain, memory, kCacheSlotBytes);
}

int64_t ExpressionCacheSlabCount() {
  std::lock_guard<std::mutex> hold(SharedSlots().lock);
  return static_cast<int64_t>(SharedSlots().slabs.size());
}

void SetExpressionCachePreparer(int builtinNumber, ExpressionCachePreparer preparer) {
  preparers[builtinNumber].store(preparer);
}

ExpressionCache::ExpressionCache(ThreadStruct* ts, ConfigNode* node)
    : ConfigNodeCache(ts, node), owner(ts) {
  isExpressionCache = true;
}

ExpressionCache::~ExpressionCache() {
  ClearResolvedVariable();
  ThreadStruct* ts = FreeingThread(owner);
  if (compiledTree != nullptr) retiredTrees_.push_back(compiledTree);
  compiledTree = nullptr;
  for (ConfigNode* tree : retiredTrees_) {
    if (!tree->deleted) delete_ConfigNode(ts, tree);
  }
  if (compiledRegexp != nullptr && freeCompiledRegexp != nullptr) freeCompiledRegexp(compiledRegexp);
  MM_FREE(matches);
}

void ExpressionCache::Refresh(ThreadStruct* ts) {
  if (ts->tarvicFunctionMap == nullptr) init_tarvic_function_map(ts);
  ConfigNode* type = TypeSubnode(ts, cachedNode);
  if (type == nullptr) {
    functionNumber = kTarvic_constant;
  } else {
    const char* name = type->GetStringValue(ts);
    // A registered name has its own number in every thread's table (filled from the
    // shared one), so the shared table answers it without a copy of the name; only other
    // names go to the thread's table.
    int number = FindTarvicBuiltin(name, strlen(name));
    if (number < 0) {
      sstring unregistered(name);
      auto& numbers = ts->tarvicFunctionMap->builtinNumbers;
      auto it = numbers.find(unregistered);
      if (it != numbers.end()) {
        number = it->second;
      } else {
        // An unknown name runs as a block of statements (and fails without `actions`).
        number = kTarvic_do_all;
        numbers[unregistered] = kTarvic_do_all;
      }
    }
    functionNumber = number;
  }
  if (ExpressionCachePreparer prepare = preparers[functionNumber].load()) prepare(ts, this);
  // Source text that changed is parsed again on its next run.
  SetCompiledTree(nullptr);
}

void ExpressionCache::ForgetResolvedNode(ConfigNode* node) {
  if (resolvedVariable == node) resolvedVariable = nullptr;
}

void ExpressionCache::SetResolvedVariable(ThreadStruct* ts, ConfigNode* variable) {
  if (resolvedVariable == variable) return;
  ClearResolvedVariable();
  resolvedVariable = variable;
  variable->AddReferrer(ts, this);
  MarkResolutionsBelow(cachedNode);
}

void ExpressionCache::ClearResolvedVariable() {
  if (resolvedVariable == nullptr) return;
  resolvedVariable->RemoveReferrer(this);
  resolvedVariable = nullptr;
}

void ExpressionCache::SetCompiledTree(ConfigNode* tree) {
  if (compiledTree != nullptr) retiredTrees_.push_back(compiledTree);
  compiledTree = tree;
}

void ExpressionCache::ReserveRegexpMatches(ThreadStruct* ts, int64_t n) {
  if (matchCapacity >= n) return;
  MM_FREE(matches);
  matches = nullptr;
  matchCapacity = 0;
  matches = static_cast<RegexMatchRecord*>(
      MM_ALLOCATE(ts, sizeof(RegexMatchRecord) * static_cast<size_t>(n + 10), "expression cache matches"));
  matchCapacity = n + 10;
}

ExpressionCache* GetExpressionCacheSlow(ThreadStruct* ts, ConfigNode* node) {
  ExpressionCache* cache = (node->cache != nullptr ? node->cache->AsExpressionCache() : nullptr);
  if (cache == nullptr) {
    // Code in a tree that threads share may be met by two of them at once: the cache is
    // attached under the tree lock (taken only while the tree is shared).
    ConfigTreeLockHolder hold(ts);
    cache = node->cache != nullptr ? node->cache->AsExpressionCache() : nullptr;
    if (cache == nullptr) {
      cache = new ExpressionCache(ts, node);
      AttachConfigNodeCache(node, cache);
    }
  }
  cache->RefreshIfStale(ts);
  return cache;
}

bool IsConstantParameter(ThreadStruct* ts, ConfigNode* parameter) {
  ConfigNode* type = TypeSubnode(ts, parameter);
  return type == nullptr || strcmp(type->GetStringValue(ts), "constant") == 0;
}

std::map<sstring, sstring> ReadFieldNameMap(const std::string& text) {
  std::map<sstring, sstring> map;
  size_t at = 0;
  for (;;) {
    size_t equals = text.find('=', at);
    if (equals == std::string::npos) break;
    size_t bar = text.find('|', equals + 1);
    size_t end = bar == std::string::npos ? text.size() : bar;
    map[sstring(text.substr(at, equals - at).c_str())] = sstring(text.substr(equals + 1, end - equals - 1).c_str());
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return map;
}

std::map<sstring, sstring> ReadValueMap(const std::string& text) {
  std::map<sstring, sstring> map;
  size_t at = 0;
  for (;;) {
    size_t arrow = text.find("->", at);
    if (arrow == std::string::npos) break;
    size_t start = arrow + 2;
    size_t end = text.find('|', start);
    if (end == std::string::npos) end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string value = text.substr(start, end - start);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    map[sstring(text.substr(at, arrow - at).c_str())] = sstring(value.c_str());
    at = next;
    if (at >= text.size()) break;
  }
  return map;
}
