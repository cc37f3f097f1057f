// ConfigNodeCache: values computed from one node's subtree, recomputed only when the
// node has changed since. Changes are seen through generation stamps: every node carries
// the stamp of its creation, its last MarkModified and its last value change, and both
// also restamp every ancestor, so a change anywhere below a cached node makes the node's
// stamp newer than the cache's. Stamps come from one process-wide counter
// (NextGenerationStamp), so a cache refreshed on one thread is judged correctly against
// a change made on another.
//
// The node owns its cache (ConfigNode::cache) and destroys it through the virtual
// destructor. Subclasses in other subsystems (the compiled form of Tarvic code, the log
// and database field caches) rely only on cachedNode, generation, RefreshIfStale and
// destruction with the node.
//
// The six option caches below hold the current profile's options that the per-line code
// reads; RefreshConfigCaches attaches them and points the thread context's fields at
// them. Each belongs to the thread that attached it, which keeps using it whenever it
// selects the same profile again.
#pragma once

#include <cstdint>

#include "config/config_node.h"
#include "core/sstring.h"
#include "core/thread_struct.h"

class ThreadStruct;
class ExpressionCache;

// Whether nothing at or below profile has changed since mark was noted with profile's
// stamp: the same node, not freed nor handed out again, with the stamp it had then. A
// change after the stamp was read renews it (the stamp was noted as observed), so an
// equal stamp proves the subtree unchanged; the per-line look-ups then skip their own
// checks of it. A profile never marked, or none, does not hold.
// (Always inline: it is the per-line check of every cached setting, and a large caller
// would otherwise call it.)
__attribute__((always_inline)) inline bool ProfileUnchangedSince(const ProfileStampMark& mark,
                                                                 const ConfigNode* profile) {
  return profile != nullptr && profile == mark.profile && !profile->deleted &&
         profile->incarnation == mark.incarnation && profile->generation.Peek() == mark.stamp;
}

// The stamp to note a look-up with: read, and so noted as observed, before the look-up
// checks what it reaches, so that any change after this read is seen by the next
// ProfileUnchangedSince.
inline uint64_t ProfileStampBefore(const ConfigNode* profile) {
  return profile->generation.load(std::memory_order_acquire);
}

inline void NoteProfileStamp(ProfileStampMark& mark, const ConfigNode* profile, uint64_t stampBefore) {
  mark.profile = profile;
  mark.incarnation = profile->incarnation;
  mark.stamp = stampBefore;
}

class ConfigNodeCache {
 public:
  ConfigNodeCache(ThreadStruct* ts, ConfigNode* node) : cachedNode(node) {}
  virtual ~ConfigNodeCache();
  ConfigNodeCache(const ConfigNodeCache&) = delete;
  ConfigNodeCache& operator=(const ConfigNodeCache&) = delete;

  // Recomputes the cached values from cachedNode. A refresh that changes the node itself
  // (and reads it again) may set generation to the node's stamp it read last, so that its
  // own changes do not make it stale; otherwise it is current as of its start.
  virtual void Refresh(ThreadStruct* ts) = 0;

  // A node this cache holds as its resolved target is being freed: the cache drops it
  // (and resolves again on its next use). Called for each cache in the freed node's
  // referrers list, which the cache joined with AddReferrer; a cache leaves the list
  // when it is destroyed, so an entry never outlives its cache.
  virtual void ForgetResolvedNode(ConfigNode* node) {}

  // The compiled form of Tarvic code when this cache is one (a virtual call, cheaper on
  // the evaluator's hot path than a dynamic_cast); null for every other cache.
  virtual ExpressionCache* AsExpressionCache() { return nullptr; }
  // True in an ExpressionCache alone: lets the evaluator's inlined look-up of a code
  // node's cache tell it apart without the virtual call.
  bool isExpressionCache = false;

  // Refreshes when the node is newer than the last refresh: one comparison when
  // current. The stamp is taken before the refresh, so a change made while the refresh
  // reads the tree is seen next time. In a shared tree the refresh runs under the tree
  // lock, so two threads never refresh one cache at once.
  void RefreshIfStale(ThreadStruct* ts) {
    if (generation < cachedNode->generation.load(std::memory_order_acquire)) RefreshNow(ts);
  }

  // The stale path of RefreshIfStale.
  void RefreshNow(ThreadStruct* ts);

  // Stamp taken at the last refresh; 0 until the first, so the first use refreshes.
  uint64_t generation = 0;
  ConfigNode* cachedNode;
  // The cache this one replaced on the same node. Another thread's context may still
  // point at it, so it lives until the node itself is freed.
  ConfigNodeCache* replacedCache = nullptr;
  // The node whose referrers list holds this cache (null when none), and the cache's
  // place in that list; kept by ConfigNode::AddReferrer and RemoveReferrer.
  ConfigNode* referredNode = nullptr;
  size_t referrerSlot = 0;
};

// Attaches cache to node, replacing (and keeping alive, see replacedCache) the cache the
// node had.
void AttachConfigNodeCache(ConfigNode* node, ConfigNodeCache* cache);

// A cache of one group of profile options, read by one thread only: the thread that
// attached it (another thread selecting the same profile attaches its own).
class ConfigOptionCache : public ConfigNodeCache {
 public:
  ConfigOptionCache(ThreadStruct* ts, ConfigNode* node) : ConfigNodeCache(ts, node), owner(ts) {}

  // The owner selected the profile again and keeps this cache: what its values take from
  // outside the options (the date of the refresh) is read again.
  virtual void Reselected() {}

  const ThreadStruct* owner;
};

// The cache of class Cache that ts attached to node (the node's first cache or one it
// replaced), or null when ts has none there. The caller holds the tree lock.
template <class Cache>
Cache* FindOwnOptionCache(const ThreadStruct* ts, ConfigNode* node) {
  for (ConfigNodeCache* attached = node->cache; attached != nullptr; attached = attached->replacedCache) {
    auto* own = dynamic_cast<Cache*>(attached);
    if (own != nullptr && own->owner == ts) return own;
  }
  return nullptr;
}

// ts's own cache of class Cache on node, attached now when it has none. A thread never
// takes another thread's cache: that one is refreshed and read by its owner without the
// tree lock. The caller holds the tree lock.
template <class Cache>
Cache* OwnOptionCache(ThreadStruct* ts, ConfigNode* node) {
  Cache* own = FindOwnOptionCache<Cache>(ts, node);
  if (own == nullptr) {
    own = new Cache(ts, node);
    AttachConfigNodeCache(node, own);
  }
  return own;
}

// On the profile's log.format.
class ConfigLogFormatOptionsCache : public ConfigOptionCache {
 public:
  using ConfigOptionCache::ConfigOptionCache;
  void Refresh(ThreadStruct* ts) override;

  sstring lineParsingExpression;
  sstring fieldSeparator;
  sstring ignoreNewlinesAfterLogLineRegexp;
  bool parseOnlyWithFilters = false;
  bool treatBracketsAsQuotes = false;
  bool treatApostrophesAsQuotes = true;
  bool commonLogFormat = false;
  bool ignoreQuotes = false;
  bool allowSpacesInListedFieldValues = false;
  bool allowNewlinesInsideQuotes = false;
  bool ignoreFormatLines = false;
  int64_t collectedEntryLifespan = 0;
  bool discardExpiredEntries = true;
  int32_t dateFormat = 0;
  int32_t timeFormat = 0;
};

// On the profile's log.processing.
class ConfigLogProcessingOptionsCache : public ConfigOptionCache {
 public:
  using ConfigOptionCache::ConfigOptionCache;
  void Refresh(ThreadStruct* ts) override;
  // "thisyear" is read again at the next use.
  void Reselected() override;

  sstring defaultLogDateYear;
  // default_log_date_year was "thisyear": a date without a year is of the last twelve
  // months, so one that would lie after latestYearlessDate (tomorrow's date as yyyymmdd,
  // taken at the refresh) is of the year before.
  bool defaultLogDateYearIsThisYear = false;
  int64_t latestYearlessDate = 0;
  int64_t dateOffset = 0;
  bool lookUpLocationWithGeoip = false;
  uint64_t readBlockSize = 0;
  uint64_t threadDataBlockSize = 0;
  sstring ignoreRegexpForSkipChecksum;
};

// On the profile's log.processing.output.
class ConfigLogProcessingOutputOptionsCache : public ConfigOptionCache {
 public:
  using ConfigOptionCache::ConfigOptionCache;
  void Refresh(ThreadStruct* ts) override;

  sstring fieldDelimiter;
  sstring outputDateTimeFormat;
  sstring emptyOutputValue;
};

// On the profile's network.
class ConfigNetworkOptionsCache : public ConfigOptionCache {
 public:
  using ConfigOptionCache::ConfigOptionCache;
  void Refresh(ThreadStruct* ts) override;

  bool lookUpIpNumbers = false;
  bool lookUpIpNumbersBeforeFiltering = false;
  int64_t dnsTimeout = 0;
};

// On the profile's output.
class ConfigOutputOptionsCache : public ConfigOptionCache {
 public:
  using ConfigOptionCache::ConfigOptionCache;
  void Refresh(ThreadStruct* ts) override;

  int64_t progressPageInterval = 0;
  bool useBaseTenForByteDisplay = false;
};

// On the profile's database.tuning.
class ConfigDatabaseParametersOptionsCache : public ConfigOptionCache {
 public:
  using ConfigOptionCache::ConfigOptionCache;
  void Refresh(ThreadStruct* ts) override;

  bool buildXrefTablesDuringLogProcessing = false;
  bool buildIndicesDuringLogProcessing = false;
  bool segmentXrefs = false;
};

// Whether the current profile shows and reads byte sizes in base ten: its option
// output.use_base_ten_for_byte_display, true by the rule of GetBoolValue ("true" or
// "t"; absent is false). Read through the output options cache attached to the
// profile's output group, refreshed first when stale; before caches are attached,
// straight from the node by the same rule. False without a current profile.
bool ProfileUsesBaseTenForByteDisplay(ThreadStruct* ts);

// Points the thread context at an option cache of each class on its group of the current
// profile (gs->currentProfile, which must be set): the one this thread attached there
// before, when the group still has it (its values follow the options' changes by
// themselves), else a new one attached now. Creates log.processing.output empty when the
// profile lacks it. A missing group raises the lookup error after the earlier caches
// were attached. No cache is refreshed here.
void RefreshConfigCaches(ThreadStruct* ts);
