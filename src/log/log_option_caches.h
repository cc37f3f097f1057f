// The current profile's log.format, log.processing, log.processing.output and network
// options as the thread's option caches hold them, brought up to date. The thread keeps using the cache it last used
// while that cache's group is still the current profile's; otherwise it takes its own
// cache of the current profile's group (never another thread's), attached when it has
// none there.
// Several are asked for every log line: while the profile is unchanged since the thread's
// last full look-up of a group (ProfileUnchangedSince), the getter returns that cache
// inline; otherwise the Check function looks the group up, refreshes its cache and notes
// the profile's stamp.
#pragma once

#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

ConfigLogProcessingOptionsCache* CheckLogProcessingOptions(ThreadStruct* ts);
ConfigNetworkOptionsCache* CheckNetworkOptions(ThreadStruct* ts);
ConfigLogFormatOptionsCache* CheckLogFormatOptions(ThreadStruct* ts);

inline ConfigLogProcessingOptionsCache* GetLogProcessingOptions(ThreadStruct* ts) {
  if (ProfileUnchangedSince(ts->logProcessingMark, ts->gs->currentProfile)) return ts->logProcessingOptionsCache;
  return CheckLogProcessingOptions(ts);
}
inline ConfigNetworkOptionsCache* GetNetworkOptions(ThreadStruct* ts) {
  if (ProfileUnchangedSince(ts->networkMark, ts->gs->currentProfile)) return ts->networkOptionsCache;
  return CheckNetworkOptions(ts);
}
// log.processing.output: the process_logs output's delimiter, date format and empty value.
ConfigLogProcessingOutputOptionsCache* GetLogProcessingOutputOptions(ThreadStruct* ts);
// log.format.
inline ConfigLogFormatOptionsCache* GetLogFormatOptions(ThreadStruct* ts) {
  if (ProfileUnchangedSince(ts->logFormatMark, ts->gs->currentProfile)) return ts->logFormatOptionsCache;
  return CheckLogFormatOptions(ts);
}
