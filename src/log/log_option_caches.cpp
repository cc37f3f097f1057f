#include "log/log_option_caches.h"

#include <string>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"

namespace {

// This thread's cache of the profile's group at path (depth: its number of names),
// reused while the group it was taken from is still that group of the current profile.
// The group's incarnation proves it alive, and with it every cache attached to it (a
// cache lives until its node is freed), so the thread's own cache is read without
// searching and without the tree lock. Once the cache is found current, the profile's
// stamp read before the checks is noted in mark: while the profile keeps it, the getter
// returns the cache without coming here (several are asked for every log line). Out of
// line, so that a getter's quick path needs no frame.
template <typename Cache>
__attribute__((noinline)) Cache* CheckProfileOptions(ThreadStruct* ts, const char* path, int depth, Cache*& cacheSlot,
                                                     ConfigNode*& nodeSlot, uint64_t& incarnationSlot,
                                                     ProfileStampMark& mark) {
  ConfigNode* profile = ts->gs->currentProfile;
  mark.profile = nullptr;
  if (profile == nullptr)
    RAISE_MESSAGE(ts, (std::string("Internal: no profile is selected for its ") + path + " options").c_str());
  const uint64_t stamp = ProfileStampBefore(profile);
  ConfigNode* node = nodeSlot;
  // The node is checked before its cache is read: a freed node may already be another
  // one (its memory stays in the pool, so reading these fields is safe).
  bool current = node != nullptr && !node->deleted && node->incarnation == incarnationSlot && cacheSlot != nullptr;
  if (current) {
    ConfigNode* above = node;
    for (int i = 0; i < depth && above != nullptr; i++) above = above->parentNode;
    current = above == profile;
  }
  if (!current) {
    ConfigTreeLockHolder hold(ts);
    node = profile->GetSubnode(ts, path, false, true, false, true);
    cacheSlot = OwnOptionCache<Cache>(ts, node);
    nodeSlot = node;
    incarnationSlot = node->incarnation;
  }
  cacheSlot->RefreshIfStale(ts);
  if (cacheSlot->generation >= node->generation.Peek()) NoteProfileStamp(mark, profile, stamp);
  return cacheSlot;
}

template <typename Cache>
inline Cache* ProfileOptions(ThreadStruct* ts, const char* path, int depth, Cache*& cacheSlot, ConfigNode*& nodeSlot,
                             uint64_t& incarnationSlot, ProfileStampMark& mark) {
  if (ProfileUnchangedSince(mark, ts->gs->currentProfile)) return cacheSlot;
  return CheckProfileOptions(ts, path, depth, cacheSlot, nodeSlot, incarnationSlot, mark);
}

}  // namespace

ConfigLogProcessingOptionsCache* CheckLogProcessingOptions(ThreadStruct* ts) {
  return CheckProfileOptions(ts, "log.processing", 2, ts->logProcessingOptionsCache, ts->logProcessingNode,
                             ts->logProcessingNodeIncarnation, ts->logProcessingMark);
}

ConfigNetworkOptionsCache* CheckNetworkOptions(ThreadStruct* ts) {
  return CheckProfileOptions(ts, "network", 1, ts->networkOptionsCache, ts->networkNode, ts->networkNodeIncarnation,
                             ts->networkMark);
}

ConfigLogProcessingOutputOptionsCache* GetLogProcessingOutputOptions(ThreadStruct* ts) {
  return ProfileOptions(ts, "log.processing.output", 3, ts->logProcessingOutputOptionsCache,
                        ts->logProcessingOutputNode, ts->logProcessingOutputNodeIncarnation,
                        ts->logProcessingOutputMark);
}

ConfigLogFormatOptionsCache* CheckLogFormatOptions(ThreadStruct* ts) {
  return CheckProfileOptions(ts, "log.format", 2, ts->logFormatOptionsCache, ts->logFormatNode,
                             ts->logFormatNodeIncarnation, ts->logFormatMark);
}
