#include "log/log_option_caches.h"

#include <string>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"

namespace {

// The cache of the profile's group at path (depth: its number of names), reusing the
// thread's one while it still belongs to that group of the current profile.
template <typename Cache>
Cache* ProfileOptions(ThreadStruct* ts, const char* path, int depth, Cache*& cacheSlot, ConfigNode*& nodeSlot,
                      uint64_t& incarnationSlot) {
  ConfigNode* profile = ts->gs->currentProfile;
  ConfigNode* node = nodeSlot;
  // The node is checked before its cache is read: a freed node may already be another
  // one (its memory stays in the pool, so reading these fields is safe).
  bool current = node != nullptr && !node->deleted && node->incarnation == incarnationSlot && profile != nullptr &&
                 node->cache != nullptr && node->cache == cacheSlot;
  if (current) {
    ConfigNode* above = node;
    for (int i = 0; i < depth && above != nullptr; i++) above = above->parentNode;
    current = above == profile;
  }
  Cache* cache;
  if (current) {
    cache = cacheSlot;
  } else {
    if (profile == nullptr) RAISE_MESSAGE(ts, (std::string("Internal: no profile is selected for its ") + path + " options").c_str());
    ConfigTreeLockHolder hold(ts);
    node = profile->GetSubnode(ts, path, false, true, false, true);
    cache = node->cache != nullptr ? dynamic_cast<Cache*>(node->cache) : nullptr;
    if (cache == nullptr) {
      cache = new Cache(ts, node);
      AttachConfigNodeCache(node, cache);
    }
    cacheSlot = cache;
    nodeSlot = node;
    incarnationSlot = node->incarnation;
  }
  cache->RefreshIfStale(ts);
  return cache;
}

}  // namespace

ConfigLogProcessingOptionsCache* GetLogProcessingOptions(ThreadStruct* ts) {
  return ProfileOptions(ts, "log.processing", 2, ts->logProcessingOptionsCache, ts->logProcessingNode,
                        ts->logProcessingNodeIncarnation);
}

ConfigNetworkOptionsCache* GetNetworkOptions(ThreadStruct* ts) {
  return ProfileOptions(ts, "network", 1, ts->networkOptionsCache, ts->networkNode, ts->networkNodeIncarnation);
}

ConfigLogProcessingOutputOptionsCache* GetLogProcessingOutputOptions(ThreadStruct* ts) {
  return ProfileOptions(ts, "log.processing.output", 3, ts->logProcessingOutputOptionsCache,
                        ts->logProcessingOutputNode, ts->logProcessingOutputNodeIncarnation);
}
