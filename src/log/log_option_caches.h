// The current profile's log.processing and network options as the thread's option
// caches hold them, brought up to date. Each cache is attached to its group of the
// profile when the thread has none, or when the one it has belongs to a node that is no
// longer the current profile's (another profile, or a freed one).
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
