// The current profile's log.processing and network options as the thread's option
// caches hold them, brought up to date. Each cache is attached to its group of the
// profile when the thread has none, or when the one it has belongs to a node that is no
// longer the current profile's (another profile, or a freed one).
#pragma once

class ThreadStruct;
class ConfigLogProcessingOptionsCache;
class ConfigNetworkOptionsCache;

ConfigLogProcessingOptionsCache* GetLogProcessingOptions(ThreadStruct* ts);
ConfigNetworkOptionsCache* GetNetworkOptions(ThreadStruct* ts);
