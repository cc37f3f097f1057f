// ExpressionCache: the compiled form of one Tarvic code node, kept in the node's cache
// slot and owned by the node. It holds the built-in's number (looked up once from the
// node's `type`), the statement tree parsed from a node whose value is Tarvic source, the
// variable a constant name resolved to, and the data that some built-ins prepare from
// their constant parameters. It is recompiled whenever the node has been modified since
// (the generation rule of ConfigNodeCache): the number is looked up again, the prepared
// data redone and the parsed tree dropped, so changed source is parsed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config_node_cache.h"
#include "core/sstring.h"
#include "core/thread_struct.h"

class ExpressionCache final : public ConfigNodeCache {
 public:
  ExpressionCache(ThreadStruct* ts, ConfigNode* node);
  ~ExpressionCache() override;

  // Every code node gets one at its first run, so a page makes thousands: they come
  // from slabs kept for the life of the process, and a freed one is taken again by
  // the thread that freed it (see expression_cache.cpp).
  static void* operator new(size_t size);
  static void operator delete(void* memory) noexcept;

  void Refresh(ThreadStruct* ts) override;
  void ForgetResolvedNode(ConfigNode* node) override;
  ExpressionCache* AsExpressionCache() override { return this; }

  // Keeps variable as the node this (constant) name node resolves to, registering the
  // name node with the variable so that freeing the variable clears it here.
  void SetResolvedVariable(ThreadStruct* ts, ConfigNode* variable);
  void ClearResolvedVariable();

  // Replaces the parsed tree (the old one is kept until the cache goes, since code may
  // still be running inside it).
  void SetCompiledTree(ConfigNode* tree);

  // Makes the match array hold at least n entries (n + 10 when it grows).
  void ReserveRegexpMatches(ThreadStruct* ts, int64_t n);

  ThreadStruct* owner;
  int32_t functionNumber = -1;
  ConfigNode* compiledTree = nullptr;
  ConfigNode* resolvedVariable = nullptr;

  // Prepared from constant parameters by the built-ins that use them.
  int64_t logFieldNumber = -1;
  // The refresh stamp of the log field descriptions when logFieldNumber was resolved:
  // the number is resolved again by name once the descriptions have changed, since a
  // format read later may have renumbered the fields.
  uint64_t logFieldNumberStamp = 0;
  int32_t columnNumber = -1;
  void* compiledRegexp = nullptr;  // owned by the built-in family that compiles it
  void (*freeCompiledRegexp)(void*) = nullptr;
  int64_t matchCapacity = 0;
  RegexMatchRecord* matches = nullptr;
  int32_t dateFormatCode = 0;
  int32_t timeFormatCode = 0;
  std::vector<int64_t> listedLogFields;
  int64_t listedCount = 0;
  int64_t keyPosition = 0;
  std::map<sstring, sstring> fieldNameMap;
  sstring divider;
  sstring separator;

 private:
  std::vector<ConfigNode*> retiredTrees_;
};

// The ExpressionCache of a code node, created and attached on first use and recompiled
// when stale.
ExpressionCache* GetExpressionCacheSlow(ThreadStruct* ts, ConfigNode* node);
// The node's ExpressionCache when it has one as new as the node (nothing to compile), or
// null.
inline ExpressionCache* CurrentExpressionCache(ConfigNode* node) {
  ConfigNodeCache* attached = node->cache;
  if (attached != nullptr && attached->isExpressionCache &&
      attached->generation >= attached->cachedNode->generation.load(std::memory_order_acquire))
    return static_cast<ExpressionCache*>(attached);
  return nullptr;
}
// GetExpressionCacheSlow, inlined where the node already holds its current cache (nearly
// every time: the evaluator asks for it at every node it meets).
inline ExpressionCache* GetExpressionCache(ThreadStruct* ts, ConfigNode* node) {
  if (ExpressionCache* cache = CurrentExpressionCache(node)) return cache;
  return GetExpressionCacheSlow(ts, node);
}

// The slabs expression caches have been carved from so far (for tests: a thread that
// frees caches and makes as many again takes no new slab).
int64_t ExpressionCacheSlabCount();

// True when a parameter is a literal (no `type`, or `type` "constant"): the parameters
// that compilation prepares.
bool IsConstantParameter(ThreadStruct* ts, ConfigNode* parameter);

// Preparation of a built-in's constant parameters at compile time, installed by the
// built-in families that need one (regular expressions, log fields, filter columns, date
// formats, field maps). Called after the number is known.
using ExpressionCachePreparer = void (*)(ThreadStruct* ts, ExpressionCache* cache);
void SetExpressionCachePreparer(int builtinNumber, ExpressionCachePreparer preparer);

// The name map of the listed-field built-ins: "name=other" entries joined by "|".
std::map<sstring, sstring> ReadFieldNameMap(const std::string& text);
// The value map of convert_field_map: "value->replacement" entries, each replacement
// ending at the next "|" when there is one, else at the line end (a carriage return
// before it dropped), else at the end.
std::map<sstring, sstring> ReadValueMap(const std::string& text);
