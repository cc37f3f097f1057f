// What the collected log entries need from the log-reading loop, which is built on top
// of them: its pool of log entries, the acceptance of a finished entry and the queue of
// IP-number look-ups. The loop installs its functions once at start-up
// (SetLogProcessingServices). Until then an entry is made with new and given back with
// delete, and accepting an entry or looking up its IP numbers raises "Internal: ... is
// not available yet".
#pragma once

class ThreadStruct;
class LogEntry;

struct LogProcessingServices {
  // An entry from the pool (a new one on an empty line when the pool is empty), and the
  // return of an entry to the pool.
  LogEntry* (*getPooledLogEntry)(ThreadStruct* ts) = nullptr;
  void (*releaseLogEntry)(ThreadStruct* ts, LogEntry* entry) = nullptr;
  // Accepts the entry with the final-phase filters' answer: its values become an output
  // line or a database row. The entry returns to the pool unless the collected entries
  // still hold it (heldByCollectedMap).
  void (*acceptLogEntry)(ThreadStruct* ts, LogEntry* entry, const char* filterResult) = nullptr;
  // Resolves the entry's host fields, or queues a look-up (fieldBeingResolved is then
  // the field waiting); the entry is filtered and accepted once resolved.
  void (*lookUpIPNumbersOfEntry)(ThreadStruct* ts, LogEntry* entry) = nullptr;
};

// Installs the services (process-wide) and returns the ones installed before.
LogProcessingServices SetLogProcessingServices(const LogProcessingServices& services);
const LogProcessingServices& GetLogProcessingServices();
