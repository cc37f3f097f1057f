// The current profile's log.format, log.processing, log.processing.output and network
// options as the thread's option caches hold them, brought up to date. The thread keeps using the cache it last used
// while that cache's group is still the current profile's; otherwise it takes its own
// cache of the current profile's group (never another thread's), attached when it has
// none there.
#pragma once

class ThreadStruct;
class ConfigLogProcessingOptionsCache;
class ConfigNetworkOptionsCache;
class ConfigLogProcessingOutputOptionsCache;
class ConfigLogFormatOptionsCache;

ConfigLogProcessingOptionsCache* GetLogProcessingOptions(ThreadStruct* ts);
ConfigNetworkOptionsCache* GetNetworkOptions(ThreadStruct* ts);
// log.processing.output: the process_logs output's delimiter, date format and empty value.
ConfigLogProcessingOutputOptionsCache* GetLogProcessingOutputOptions(ThreadStruct* ts);
// log.format (also declared for the log entry's own files).
ConfigLogFormatOptionsCache* GetLogFormatOptions(ThreadStruct* ts);
